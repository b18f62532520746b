// A reentrant option scanner: all its state is in the caller's record, so the
// front end and each effect can scan their own argument lists. It never
// reorders arguments; scanning stops at the first operand.
#include "zuv_i.h"

#include <cstring>
#include <functional>

namespace {

bool diagnostics_on(const kwo_getopt_t* state)
{
    return (state->flags & kwo_getopt_flag_opterr) != 0;
}

// An option string that starts with ':' asks to tell a missing argument apart
// from an unknown option.
int missing_argument(const kwo_getopt_t* state)
{
    return state->shortopts[0] == ':' ? ':' : '?';
}

// Needs ind below argc; kwo_getopt tests that before it calls.
const char* current_argument(const kwo_getopt_t* state)
{
    return state->argv[state->ind];
}

// Whether the cluster position still points at an unread option character of
// the current argument; the caller may have moved `ind` since the last call.
bool inside_cluster(const char* curpos, const char* cur)
{
    if (!curpos)
        return false;
    // curpos may point into another argument once the caller has moved ind. std::less orders such
    // unrelated pointers consistently, which the plain < operator does not promise.
    const std::less<const char*> before;
    // Both bounds are strict. In "-abc", cur + 1 is 'a', which is never a saved position because
    // short_option stores the one after the character it reads; 'b' and 'c' pass, the terminator
    // does not.
    return before(cur + 1, curpos) && before(curpos, cur + strlen(cur));
}

void end_cluster(kwo_getopt_t* state)
{
    state->curpos = nullptr;
    ++state->ind;
}

// Reads the option character at p and leaves ind on the same argument while the cluster has more.
// With "-ab" and two plain options, the first call returns 'a' and saves the position of 'b'; the
// second returns 'b' and moves ind on. p must not point at the terminator, since strchr would find
// that in shortopts.
int short_option(kwo_getopt_t* state, const char* p)
{
    const char c = *p;
    // Set before the lookup, so that after '?' or ':' the caller can still tell which character
    // was at fault.
    state->opt = static_cast<unsigned char>(c);
    state->curpos = p + 1;
    const bool more_follow = *state->curpos != '\0';
    // In shortopts a ':' marks an argument, so it can't be looked up as an option itself.
    const char* spec = (c == ':') ? nullptr : strchr(state->shortopts, c);

    if (!spec) {
        if (diagnostics_on(state))
            kwo_warn("option `%c' not recognized", c);
        // Only the unknown character is skipped; the rest of its cluster is read by later calls.
        if (!more_follow)
            end_cluster(state);
        return '?';
    }
    if (spec[1] != ':') {
        if (!more_follow)
            end_cluster(state);
        return c;
    }
    // The rest of the argument is the value: "-ofile" gives 'o' the value "file". It has to be
    // taken before end_cluster clears curpos.
    if (more_follow) {
        state->arg = state->curpos;
        end_cluster(state);
        return c;
    }
    // Two colons make the value optional. It counts only when attached, so here arg stays null and
    // the next argument is left for the next call.
    if (spec[2] == ':') {
        end_cluster(state);
        return c;
    }
    state->arg = state->argv[state->ind + 1];
    state->curpos = nullptr;
    // Steps over option and value together. With argc 3 and the option at 2, ind becomes 4, and
    // being past argc shows that the value was missing. A value that starts with '-' is taken as
    // it is.
    state->ind += 2;
    if (state->ind > state->argc) {
        if (diagnostics_on(state))
            kwo_warn("option `%c' requires an argument", c);
        return missing_argument(state);
    }
    return c;
}

// Consumes the argument at ind, and the next one if a required value isn't attached with '='.
// lngind is set only on success, so it stays -1 after an error.
int take_long_option(kwo_getopt_t* state, int index, const char* cur, const char* equals)
{
    const kwo_option_t& option = state->longopts[index];
    ++state->ind;
    if (equals) {
        if (option.has_arg == kwo_option_arg_none) {
            if (diagnostics_on(state))
                kwo_warn("`%s' did not expect an argument from `%s'", option.name, cur);
            return '?';
        }
        // "--name=" yields an empty string, not null.
        state->arg = equals + 1;
    } else if (option.has_arg == kwo_option_arg_required) {
        state->arg = state->argv[state->ind];
        ++state->ind;
        if (state->ind > state->argc) {
            if (diagnostics_on(state))
                kwo_warn("`%s' requires an argument from `%s'", option.name, cur);
            return missing_argument(state);
        }
    }
    state->lngind = index;
    // With a flag pointer, val is stored through it and 0 is returned instead.
    if (option.flag) {
        *option.flag = option.val;
        return 0;
    }
    return option.val;
}

void warn_ambiguous(const kwo_getopt_t* state, const char* cur, const char* name,
                    size_t name_len)
{
    kwo_warn("parameter `%s' is ambiguous:", cur);
    for (const kwo_option_t* option = state->longopts; option->name; ++option)
        if (strncmp(option->name, name, name_len) == 0)
            kwo_warn("parameter `%s' could be `--%s'", cur, option->name);
}

// `name` points just past the dashes. Returns false, leaving `result` alone,
// when a single-dash argument names no long option and is to be read as
// short options instead.
bool long_option(kwo_getopt_t* state, const char* cur, const char* name, bool double_dash,
                 int& result)
{
    const char* equals = strchr(name, '=');
    const size_t name_len = equals ? static_cast<size_t>(equals - name) : strlen(name);
    // "-v" and "-v=3" both have a one-character name and go to the short options, even in
    // long-only mode.
    if (!double_dash && name_len == 1)
        return false;

    int match = -1;
    int matches = 0;
    for (int i = 0; state->longopts[i].name; ++i) {
        const char* candidate = state->longopts[i].name;
        if (strncmp(candidate, name, name_len) != 0)
            continue;
        // An exact name wins at once, even if longer names matched earlier: "--in" picks "in"
        // although "input" came first. Otherwise a prefix is accepted when just one name has it.
        if (strlen(candidate) == name_len) {
            result = take_long_option(state, i, cur, equals);
            return true;
        }
        if (matches++ == 0)
            match = i;
    }
    if (matches == 1) {
        result = take_long_option(state, match, cur, equals);
        return true;
    }
    if (matches > 1) {
        if (diagnostics_on(state))
            warn_ambiguous(state, cur, name, name_len);
        ++state->ind;
        result = '?';
        return true;
    }
    if (!double_dash)
        return false;
    if (diagnostics_on(state))
        kwo_warn("parameter not recognized from `%s'", cur);
    ++state->ind;
    result = '?';
    return true;
}

}  // namespace

// Stores the pointers without copying, so argv and both option tables must outlive the state.
// Scanning starts at argv[first]; pass 1 to skip a program name.
void kwo_getopt_init(int argc, char* const* argv, const char* shortopts,
                     const kwo_option_t* longopts, int flags, int first, kwo_getopt_t* state)
{
    assert(argc >= 0);
    assert(argv);
    assert(shortopts);
    assert(first >= 0 && first <= argc);
    assert(state);
    state->argc = argc;
    state->argv = argv;
    // The scanner never permutes, so the ordering prefixes mean nothing here.
    state->shortopts = shortopts + (shortopts[0] == '+' || shortopts[0] == '-');
    state->longopts = longopts;
    state->flags = flags;
    state->curpos = nullptr;
    state->ind = first;
    state->opt = '?';
    state->arg = nullptr;
    state->lngind = -1;
}

// Returns the next option's character or val, 0 when a flag was set, '?' or ':' on an error, and
// -1 at the end, when ind is the index of the first operand.
int kwo_getopt(kwo_getopt_t* state)
{
    assert(state);
    assert(state->argc >= 0);
    assert(state->argv);
    assert(state->shortopts);
    // argc + 1 is valid here: a missing value leaves ind there, and the next call then returns -1.
    assert(state->ind >= 0 && state->ind <= state->argc + 1);

    state->opt = 0;
    state->arg = nullptr;
    state->lngind = -1;

    const char* cur = state->ind < state->argc ? current_argument(state) : nullptr;
    // A lone "-" is an operand, so ind stays on it.
    if (!cur || cur[0] != '-' || cur[1] == '\0') {
        state->curpos = nullptr;
        return -1;
    }
    if (strcmp(cur, "--") == 0) {
        state->curpos = nullptr;
        ++state->ind;
        return -1;
    }

    // Has to come before the long options: in long-only mode, the rest of a half-read cluster
    // would otherwise be tried as a long name.
    if (inside_cluster(state->curpos, cur))
        return short_option(state, state->curpos);
    state->curpos = nullptr;

    int result = '?';
    if (!state->longopts)
        return short_option(state, cur + 1);
    if (cur[1] == '-') {
        // With two dashes long_option always returns true and sets result, so its return value
        // isn't needed.
        long_option(state, cur, cur + 2, true, result);
        return result;
    }
    // "-=" would give an empty name, which is a prefix of every long option.
    if ((state->flags & kwo_getopt_flag_longonly) && cur[1] != '=' &&
        long_option(state, cur, cur + 1, false, result))
        return result;
    return short_option(state, cur + 1);
}
