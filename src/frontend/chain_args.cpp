// Effects chains as written on the command line or in an effects file: split
// into chains at ":", "newfile" and "restart", each effect a name and its words.
#include "frontend/frontend.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace frontend {

// --------------------------------------------------------- effects chains

bool is_pseudo_effect(const char* word)
{
    return !strcmp(word, ":") || !strcmp(word, "newfile") || !strcmp(word, "restart");
}

void add_eff_chain()
{
    fe.user_effargs.emplace_back();
}

namespace {

// Stores the effect words argv[first ..] into chains, starting with the last
// one (the one being filled). A "newfile" sets *numbered: the outputs become a
// numbered series.
void split_into_chains(int argc, char* const argv[], int first, effects_chains_t& chains, bool* numbered)
{
    // Needs at least one chain in chains, since back() is the one being filled. With effects a and
    // b, "a : : b" gives [a] [b], and "a newfile b" gives [a] [newfile] [b].
    for (int i = first; i < argc;) {
        const char* word = argv[i];
        bool close_chain = false;
        if (!strcmp(word, ":")) {
            // An empty chain is reused, so repeated or leading colons add no empty chains.
            if (!chains.back().empty())
                chains.emplace_back();
            ++i;
            continue;
        }
        if (!strcmp(word, "newfile") || !strcmp(word, "restart")) {
            // A pseudo-effect has to stand alone in its chain. The index is not advanced here, so
            // the same word comes round again and then finds an empty chain.
            if (!chains.back().empty()) {
                chains.emplace_back();
                continue;
            }
            if (word[0] == 'n')
                *numbered = true;
            close_chain = true;
        }
        user_effarg entry;
        entry.name = argv[i++];
        // Words up to the next effect name or pseudo-effect are arguments, so an argument spelled
        // like an effect name starts a new effect. The first word is taken as a name unchecked.
        while (i < argc && !is_effect_name(argv[i]) && !is_pseudo_effect(argv[i]))
            entry.argv.emplace_back(argv[i++]);
        chains.back().push_back(std::move(entry));
        if (close_chain)
            chains.emplace_back();
    }
}

}  // namespace

void parse_effects(int argc, char* const argv[], int first)
{
    bool numbered = false;
    // Adds to the chains already there, so user_effargs must not be empty at this point.
    split_into_chains(argc, argv, first, fe.user_effargs, &numbered);
    if (numbered)
        fe.output_method = zuv_multiple;
}

effects_text_status parse_effects_text(const char* text, size_t length, effects_chains_t* chains,
                                       bool* numbered, std::string* unknown_name)
{
    chains->assign(1, {});
    *numbered = false;
    bool last_was_colon = false, any_effects = false;
    for (size_t pos = 0; pos < length;) {
        const char* newline = static_cast<const char*>(memchr(text + pos, '\n', length - pos));
        if (!newline || memchr(text + pos, '\0', (size_t)(newline - text) - pos))
            return effects_text_not_text;  // an unfinished last line, or not text at all
        // zuv_strtoargv cuts the line up in place and its words point into it, so it works on a
        // copy and leaves the text untouched.
        std::string line(text + pos, newline);
        pos = (size_t)(newline - text) + 1;
        std::vector<char*> words = zuv_strtoargv(line.data());
        if (words.empty()) {
            last_was_colon = false;
            continue;
        }
        // Checking the first word is enough: any later word that is not a name becomes an
        // argument.
        if (!is_effect_name(words[0]) && !is_pseudo_effect(words[0])) {
            *unknown_name = words[0];
            return effects_text_unknown_effect;
        }
        split_into_chains((int)words.size(), words.data(), 0, *chains, numbered);
        // The end of a line also ends its chain, so effects on separate lines never share one.
        if (!chains->back().empty())
            chains->emplace_back();
        any_effects = true;
        // A blank line clears this again. "a" alone leaves [a], while "a" followed by a line with
        // just ":" leaves [a] and an empty chain.
        last_was_colon = words.size() == 1 && !strcmp(words[0], ":");
    }
    // The chain being filled counts only after a lone ":" or when the text held nothing.
    if (!last_was_colon && any_effects && chains->size() > 1)
        chains->pop_back();
    return effects_text_ok;
}

void read_user_effects(const char* filename)
{
    // Chains from an earlier source are dropped and counting restarts at the first one. Any
    // failure below ends the program.
    fe.user_effargs.assign(1, {});
    fe.current_eff_chain = 0;
    FILE* file = fopen(filename, "r");
    if (!file) {
        kwo_fail("Cannot open effects file `%s': %s", filename, strerror(errno));
        exit(1);
    }
    kwo_report("Reading effects from file `%s'", filename);
    std::string text;
    char block[4096];
    for (size_t got; (got = fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, got);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    if (ferror(file)) {
        kwo_fail("Error reading effects file `%s': %s", filename, strerror(errno));
        exit(1);
    }
    fclose(file);

    bool numbered = false;
    std::string unknown_name;
    switch (parse_effects_text(text.data(), text.size(), &fe.user_effargs, &numbered, &unknown_name)) {
    case effects_text_ok: break;
    case effects_text_not_text:
        kwo_fail("Error reading effects file `%s' (not a text file?)", filename);
        exit(1);
    case effects_text_unknown_effect:
        kwo_fail("Cannot find an effect called `%s'.", unknown_name.c_str());
        exit(1);
    }
    if (numbered)
        fe.output_method = zuv_multiple;
    fe.eff_chain_count = fe.user_effargs.size();
}
}  // namespace frontend

// ------------------------------------------------------------ word split

std::vector<char*> zuv_strtoargv(char* text)
{
    std::vector<char*> words;
    char* in = text;
    while (*in) {
        while (*in && isspace((unsigned char)*in))
            ++in;
        if (!*in)
            break;
        char* word = in;
        char* out = in;
        char quote = 0;
        // Blanks inside quotes do not end a word, and an unclosed quote runs to the end of the
        // text.
        for (; *in && (quote || !isspace((unsigned char)*in)); ++in) {
            if (quote == '\'') {
                if (*in == '\'')
                    quote = 0;
                else
                    *out++ = *in;
            } else if (quote == '"') {
                // Within double quotes a backslash escapes a double quote and nothing else; before
                // other characters it is kept.
                if (*in == '\\' && in[1] == '"')
                    *out++ = *++in;
                else if (*in == '"')
                    quote = 0;
                else
                    *out++ = *in;
            } else if (*in == '\'' || *in == '"') {
                // The quote mark is dropped but the word goes on, so ab"c d"e is the single word
                // "abc de".
                quote = *in;
            } else if (*in == '\\' && in[1]) {
                *out++ = *++in;
            } else {
                *out++ = *in;
            }
        }
        // Must be read before the terminator is written: without quotes or escapes out equals in,
        // and the NUL would look like the end of the text.
        const bool more = *in != '\0';
        if (more)
            ++in;
        *out = '\0';
        // An empty pair of quotes still yields a word, of length zero.
        words.push_back(word);
        if (!more)
            break;
    }
    return words;
}
