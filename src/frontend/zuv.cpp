// The command-line front end: the entry point, the processing passes (building
// each chain, settling and opening the output) and the end-of-run bookkeeping.
#include "frontend/frontend.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace frontend {

// State of the run, shared by nearly every function here. zuv_main fills it from the command line
// and the opened inputs, then main_loop calls process() once per pass: user effects are created,
// the output signal and encoding are settled, the output is opened, and the chain is built and
// run. Between passes main_loop decides whether the open output carries over or is closed. Steps
// that cannot go on call exit(), and cleanup, registered with atexit, releases what is still
// recorded here, so whatever must be released has to be reachable from this object.
fe_state_t fe;

namespace {

// ---------------------------------------------------------------- messages

const char* level_word(unsigned level)
{
    switch (level) {
    case 1: return "FAIL";
    case 2: return "WARN";
    case 3: return "INFO";
    default: return "DBUG";
    }
}

// Installed in zuv_main as the library's message handler. A message is printed only if verbosity
// is at least its level, so at verbosity 2 the failures and warnings appear and the rest is
// dropped.
void output_message(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    if (zuv_globals.verbosity < level)
        return;
    char base[128];
    zuv_basename(base, sizeof base, filename ? filename : "");
    fprintf(stderr, "%s %s %s: ", fe.myname, level_word(level), base);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

// ----------------------------------------------------------- building

// Clipping-guard states: -1 no guard, 0 guarding, 1 guard gain in place, 2 after dither.
int add_effect(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t* in,
               const zuv_signalinfo_t* out, int* guard);

// Creates an effect by name and appends it through add_effect. False means only that no such
// effect exists, which leaves the choice to the caller; bad options end the run with 1 and a
// failed addition with 2.
bool auto_effect(zuv_effects_chain_t* chain, const char* name, std::vector<std::string> args,
                 zuv_signalinfo_t* signal, int* guard)
{
    const zuv_effect_handler_t* handler = zuv_find_effect(name);
    if (!handler)
        return false;
    zuv_effect_t* effp = zuv_create_effect(handler);
    std::vector<char*> argv;
    // args was taken by value, so these pointers are writable and stay valid until the function
    // returns.
    for (auto& a : args)
        argv.push_back(a.data());
    if (zuv_effect_options(effp, (int)argv.size(), argv.data()) == ZUV_EOF) {
        // The effect is held only by this local pointer, out of reach of cleanup, so it has to be
        // discarded before exit.
        zuv_discard_effect(effp);
        exit(1);
    }
    if (add_effect(chain, effp, signal, &output_file()->ft->signal, guard) != ZUV_SUCCESS) {
        zuv_discard_effect(effp);
        exit(2);
    }
    // Once the effect has been added, only its own block is released. zuv_discard_effect is for
    // effects that did not get into a chain.
    free(effp);
    return true;
}

// Appends one effect, first inserting a gain if the guard state calls for it. With the guard at 0,
// an effect without the GAIN flag gets "gain -h" in front of it and the state becomes 1; a later
// effect with the flag gets "gain -r" in front if headroom was taken, and the state returns to 0.
// Inserted gains come back through here by way of auto_effect.
int add_effect(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t* in,
               const zuv_signalinfo_t* out, int* guard)
{
    const unsigned flags = effp->handler.flags;
    // Passed on for the inserted gain. At -1 none of the branches below applies, so the nested
    // call cannot insert a gain of its own and the recursion stops after one level.
    int no_guard = -1;
    // If there is no gain effect the state stays 0, and the next effect without the flag tries
    // again.
    if (*guard == 0 && !(flags & ZUV_EFFECT_GAIN)) {
        if (auto_effect(chain, "gain", {"-h"}, in, &no_guard))
            *guard = 1;
    } else if (*guard == 1 && (flags & ZUV_EFFECT_GAIN)) {
        // Reclaiming needs headroom that something lowered on the way; with
        // none there is nothing to give back, and gain -r would fail the run.
        const bool reclaimable = in->mult && *in->mult < 1;
        // With nothing to reclaim, the short circuit skips the insertion but still returns the
        // guard to 0, so the next effect without the flag gets fresh headroom.
        if (!reclaimable || auto_effect(chain, "gain", {"-r"}, in, &no_guard))
            *guard = 0;
    } else if (*guard == 2 && !(flags & ZUV_EFFECT_NO_MODIFY)) {
        kwo_warn("%s: effects that modify audio should not follow dither", effp->handler.name);
    }
    return zuv_add_effect(chain, effp, in, out);
}

// A conversion the chain cannot do without the effect is a failure of the run.
void required_effect(zuv_effects_chain_t* chain, const char* name, std::vector<std::string> args,
                     zuv_signalinfo_t* signal, int* guard)
{
    if (!auto_effect(chain, name, std::move(args), signal, guard)) {
        kwo_fail("cannot convert the audio for the output: effect `%s' is not available", name);
        exit(2);
    }
}

// Only playback passes a quality option, either the one chosen by the user or "-l"; otherwise the
// rate effect gets no arguments.
void add_rate(zuv_effects_chain_t* chain, zuv_signalinfo_t* sig, int* guard)
{
    std::vector<std::string> args;
    if (fe.is_player)
        args.push_back(fe.play_rate_arg ? fe.play_rate_arg : "-l");
    required_effect(chain, "rate", args, sig, guard);
}

// Fills fe.user_efftab from the current chain's words, one entry per effect in the same order.
// Nothing joins the chain yet, because settle_output_signal first looks through the table for
// rates, channels and length changes.
void create_user_effects()
{
    const std::vector<user_effarg>& chain = fe.user_effargs[fe.current_eff_chain];
    // The entries of a completed pass are null by now, since add_user_effects frees each one as it
    // is added, so overwriting them loses nothing.
    fe.user_efftab.assign(chain.size(), nullptr);
    for (size_t i = 0; i < chain.size(); ++i) {
        const zuv_effect_handler_t* handler = zuv_find_effect(chain[i].name.c_str());
        if (!handler) {
            kwo_fail("Cannot find an effect called `%s'.", chain[i].name.c_str());
            exit(1);
        }
        if (handler->flags & ZUV_EFFECT_DEPRECATED)
            kwo_warn("effect `%s' is deprecated; see zuv(1) for an alternative", handler->name);
        else if (handler->flags & ZUV_EFFECT_EXPERIMENTAL)
            kwo_warn("effect `%s' is experimental/incomplete", handler->name);
        else if (handler->flags & ZUV_EFFECT_INTERNAL) {
            kwo_fail("`%s' is a libZuV-only effect", handler->name);
            exit(1);
        }
        // Kept in the table at once, so that a run ending here releases it.
        zuv_effect_t* effp = fe.user_efftab[i] = zuv_create_effect(handler);
        // The option parser gets a copy it may write to. The stored words must stay intact,
        // because a chain is parsed again when "restart" returns to it or when the next input
        // needs another pass.
        std::vector<std::string> words = chain[i].argv;
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        if (zuv_effect_options(effp, (int)argv.size(), argv.data()) == ZUV_EOF)
            exit(1);
    }
}

// Adds the table entries from begin up to but not including end. An entry is freed and nulled only
// after it was added; if adding fails, it is still in the table and cleanup discards it.
void add_user_effects(size_t begin, size_t end, zuv_signalinfo_t* sig, int* guard,
                      bool after_dither)
{
    for (size_t i = begin; i < end; ++i) {
        if (add_effect(fe.effects_chain, fe.user_efftab[i], sig, &output_file()->ft->signal, guard) !=
            ZUV_SUCCESS)
            exit(2);
        free(fe.user_efftab[i]);
        fe.user_efftab[i] = nullptr;
        // The first effect of this range is the dither itself, so the state becomes 2 after it and
        // the warning in add_effect can concern only the effects that follow.
        if (after_dither)
            *guard = 2;
    }
}

// Builds the whole chain in a fixed order: input combiner, user effects before dither, channel and
// rate conversion, guard gain, automatic dither, the user's dither with what follows it, and the
// output. Dither comes after the conversions and the gain because changing samples once they are
// dithered would spoil it.
void add_effects(zuv_effects_chain_t* chain)
{
    // A working copy that follows the signal as effects are added; fe.combiner_signal keeps
    // describing what the inputs deliver.
    zuv_signalinfo_t sig = fe.combiner_signal;
    const zuv_signalinfo_t& o = output_file()->ft->signal;
    int guard = fe.is_guarded ? 0 : -1;

    // After moving on to a further effects chain, main_loop has left the first effect in place, so
    // the combiner is created only for an empty chain.
    if (!chain->length) {
        zuv_effect_t* effp = zuv_create_effect(input_combiner_effect_fn());
        if (zuv_add_effect(chain, effp, &sig, &o) != ZUV_SUCCESS)
            exit(2);
        free(effp);
    }

    // The table's size stands for "no dither given". The first call of add_user_effects then takes
    // every effect and the second gets an empty range.
    size_t dither_at = fe.user_efftab.size();
    for (size_t i = 0; i < fe.user_efftab.size(); ++i) {
        if (!strcmp(fe.user_efftab[i]->handler.name, "dither")) {
            dither_at = i;
            break;
        }
    }
    add_user_effects(0, dither_at, &sig, &guard, false);

    // The rate conversion is placed where there are fewer channels to process. Going from 1 to 2
    // channels, it runs on 1 before the channels are added; going from 6 to 2, the channels are
    // reduced first and it runs on 2.
    if (sig.channels < o.channels) {
        if (sig.rate != o.rate)
            add_rate(chain, &sig, &guard);
        if (sig.channels != o.channels)
            required_effect(chain, "channels", {}, &sig, &guard);
    } else if (sig.channels > o.channels) {
        required_effect(chain, "channels", {}, &sig, &guard);
        if (sig.rate != o.rate)
            add_rate(chain, &sig, &guard);
    } else if (sig.rate != o.rate) {
        add_rate(chain, &sig, &guard);
    }

    // Last gain before the output. Normalising always needs it; otherwise it is left out when the
    // multiplier is known to be exactly 1.
    if (fe.is_guarded) {
        int fixed = -1;
        // Decided before the gain goes in: adding it changes sig.mult.
        const bool needs_gain = fe.do_guarded_norm || !sig.mult || *sig.mult != 1;
        bool added = true;
        if (fe.do_guarded_norm) {
            std::vector<std::string> args{"-nh"};
            if (fe.norm_level)
                args.push_back(fe.norm_level);
            added = auto_effect(chain, "gain", args, &sig, &fixed);
        } else if (needs_gain) {
            // A state of 0 means no guard gain is in force, so only headroom is asked for; in any
            // other state the earlier headroom is reclaimed as well.
            added = auto_effect(chain, "gain", {guard == 0 ? "-h" : "-rh"}, &sig, &fixed);
        }
        if (!added)
            kwo_warn("the clipping guard needs the `gain' effect, which is not available");
        else if (needs_gain)
            guard = 1;
    }

    // Dither is added only if the user placed none and did not forbid it, and the output has fewer
    // bits than the chain delivers, 23 at most: 24 to 16 bits is dithered, 32 to 24 is not. The
    // last operand does the adding, so it must stay behind the other tests; the message appears
    // only when the effect was not found.
    if (dither_at == fe.user_efftab.size() && !fe.no_dither && o.precision < sig.precision &&
        o.precision <= 23 && !auto_effect(chain, "dither", {}, &sig, &guard))
        kwo_debug("no `dither' effect available; output is rounded to %u bits", o.precision);

    add_user_effects(dither_at, fe.user_efftab.size(), &sig, &guard, true);

    // An output effect carried over from the previous pass goes back at the end, so the same open
    // file continues. The pointer is cleared because the chain holds the effect from here on, and
    // main_loop reads null as leave to close the file.
    if (fe.save_output_eff) {
        zuv_push_effect_last(chain, fe.save_output_eff);
        fe.save_output_eff = nullptr;
    } else {
        zuv_effect_t* effp = zuv_create_effect(output_effect_fn());
        if (zuv_add_effect(chain, effp, &sig, &o) != ZUV_SUCCESS)
            exit(2);
        free(effp);
    }
}

void report_chain()
{
    for (size_t i = 0; i < fe.effects_chain->length; ++i) {
        const zuv_effect_t* e = fe.effects_chain->effects[i];
        if (zuv_globals.verbosity == 3) {
            kwo_report("effects chain: %-10s %7gHz %2u channels", e->handler.name,
                       e->out_signal.rate, e->out_signal.channels);
        } else if (zuv_globals.verbosity > 3) {
            // The length counts the samples of all channels together, so 882000 samples in 2
            // channels at 44100 Hz are 441000 per channel, or 10 seconds.
            const char* length = e->out_signal.length == ZUV_UNKNOWN_LEN
                ? "unknown length"
                : str_time((double)e->out_signal.length / e->out_signal.channels / e->out_signal.rate);
            kwo_report("effects chain: %-10s %7gHz %2u channels %7s %2u bits %s", e->handler.name,
                       e->out_signal.rate, e->out_signal.channels,
                       (e->handler.flags & ZUV_EFFECT_MULTICHANNEL) ? "(multi)" : "",
                       e->out_signal.precision, length);
        }
    }
}

// -------------------------------------------------------------- one pass

void gather_input_signals()
{
    // Settles the combiner's channels and length for the methods other than sequence, and stops
    // the run if the inputs cannot be combined. Expects every input to have a channel count, which
    // process() has seen to, as lengths are divided by it. One input of length 0 makes the result
    // unknown for good, whatever the others say.
    zuv_uint64_t total_length = 0, max_length_ws = 0;
    unsigned min_channels = UINT_MAX, max_channels = 0, sum_channels = 0;
    unsigned min_rate = UINT_MAX, max_rate = 0;
    // Rates compare as whole numbers; one beyond the range of those counts as the largest.
    auto whole_rate = [](double rate) { return rate < 4294967295.0 ? (unsigned)rate : UINT_MAX; };
    for (size_t i = 0; i < fe.input_count; ++i) {
        const zuv_signalinfo_t& s = fe.files[i]->ft->signal;
        report_file_info(fe.files[i]);
        min_rate = std::min(min_rate, whole_rate(s.rate));
        max_rate = std::max(max_rate, whole_rate(s.rate));
        min_channels = std::min(min_channels, s.channels);
        max_channels = std::max(max_channels, s.channels);
        sum_channels += s.channels;
        if (total_length != ZUV_UNKNOWN_LEN) {
            if (!s.length) {
                total_length = max_length_ws = ZUV_UNKNOWN_LEN;
            } else {
                total_length += s.length;
                max_length_ws = std::max(max_length_ws, s.length / s.channels);
            }
        }
    }
    // The mismatch is reported now but the exit waits until after the channel check, so that one
    // run can show both problems.
    const bool rates_differ = min_rate != max_rate;
    if (rates_differ)
        kwo_fail("Input files must have the same sample-rate");
    if (min_channels != max_channels) {
        if (fe.combine_method == zuv_concatenate) {
            kwo_fail("Input files must have the same # channels");
            exit(1);
        }
        // Merging puts the channels of the inputs side by side, so different counts are normal
        // there.
        if (fe.combine_method != zuv_merge)
            kwo_warn("Input files don't have the same # channels");
    }
    if (rates_differ)
        exit(1);
    // Merged channels add up; otherwise the widest input decides. Concatenation adds the lengths,
    // the other methods take the longest input per channel: merging mono files of 100 and 60
    // samples gives 2 channels and a length of 100 * 2 = 200.
    fe.combiner_signal.channels = fe.combine_method == zuv_merge ? sum_channels : max_channels;
    if (fe.combine_method == zuv_concatenate)
        fe.combiner_signal.length = total_length;
    else
        fe.combiner_signal.length =
            max_length_ws == ZUV_UNKNOWN_LEN ? ZUV_UNKNOWN_LEN : max_length_ws * fe.combiner_signal.channels;
}

// Fills what the user left open in the output encoding from the input's, but uses the result only
// if the output format supports it. Otherwise the user's options go on to zuv_open_write just as
// they were given.
void settle_output_encoding()
{
    file_t* o = output_file();
    o->encoding = fe.ofile_encoding_options;
    zuv_encodinginfo_t candidate = o->encoding;
    if (!candidate.encoding)
        candidate.encoding = fe.combiner_encoding.encoding;
    if (!candidate.bits_per_sample)
        candidate.bits_per_sample = fe.combiner_encoding.bits_per_sample;
    if ((o->filename || o->filetype) &&
        zuv_format_supports_encoding(o->filename, o->filetype, &candidate))
        o->encoding = candidate;
}

// A count scaled between rates; one that no 64-bit count can hold (the rates
// come from headers and may be far apart) is taken as unknown, 0.
zuv_uint64_t countable(double count)
{
    // A NaN fails both comparisons and so gives 0 as well. The upper bound is exclusive because
    // 2^64 is one more than the type can hold, and converting it would be undefined.
    return count >= 0 && count < 0x1p64 ? (zuv_uint64_t)count : 0;
}

// Settles rate and channels in order of preference: the user's options, then the user effect
// nearest the end that sets them, then the combiner. `olen` is in samples per channel and matters
// only while `known` holds.
void settle_output_signal(bool known, zuv_uint64_t olen)
{
    file_t* o = output_file();
    // Starts again from the saved options, because o->signal still holds what the previous pass
    // worked out.
    o->signal = fe.ofile_signal_options;
    for (size_t i = fe.user_efftab.size(); i-- > 0;) {
        if (!o->signal.rate && fe.user_efftab[i]->out_signal.rate)
            o->signal.rate = fe.user_efftab[i]->out_signal.rate;
        if (!o->signal.channels && fe.user_efftab[i]->out_signal.channels)
            o->signal.channels = fe.user_efftab[i]->out_signal.channels;
    }
    // Such an effect changes the duration, so a length worked out from the inputs would no longer
    // be right.
    for (const zuv_effect_t* e : fe.user_efftab)
        if (e->handler.flags & ZUV_EFFECT_LENGTH)
            known = false;
    if (!o->signal.rate)
        o->signal.rate = fe.combiner_signal.rate;
    if (!o->signal.channels)
        o->signal.channels = fe.combiner_signal.channels;
    o->signal.precision = fe.combiner_signal.precision;
    // Scales the length to the new rate and counts all channels: 44100 samples at 44100 Hz become
    // 48000 * 44100 * 2 / 44100 = 96000 for stereo at 48000 Hz. The 0.5 rounds to the nearest
    // count, as countable cuts off the fraction. An unknown length is stored as 0.
    o->signal.length =
        known ? countable(o->signal.rate * (double)olen * o->signal.channels / fe.combiner_signal.rate + 0.5)
              : 0;
}

// The input that is the file at `path` (the same regular file, whatever the
// names or links that lead to it), if any: writing there would destroy it.
const file_t* input_at(const char* path)
{
    struct stat out;
    // If nothing exists at the path yet, or it is a device or pipe, no input can be overwritten
    // there.
    if (stat(path, &out) != 0 || !S_ISREG(out.st_mode))
        return nullptr;
    for (size_t i = 0; i < fe.input_count; ++i) {
        const zuv_format_t* ft = fe.files[i]->ft;
        struct stat in;
        // Device and inode are taken from the open stream, so the comparison holds even if the
        // input has been renamed since it was opened.
        if (ft && ft->fp && fstat(fileno(ft->fp), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return fe.files[i];
    }
    return nullptr;
}

// Opens the output for this pass, with comments, loops and other metadata taken from the first
// input. Needs the settled signal and encoding, and comes before the chain is built, since
// add_effects reads the opened file's signal.
void open_output()
{
    file_t* o = output_file();
    zuv_oob_t oob = fe.files[0]->ft->oob;
    // The structure copy still points at the input's own comments. They are replaced by a
    // duplicate, which can be extended and deleted here without touching the input.
    oob.comments = zuv_copy_comments(fe.files[0]->ft->oob.comments);
    if (!oob.comments && !o->oob.comments) {
        zuv_append_comment(&oob.comments, "Processed by ZuV");
    } else if (o->oob.comments) {
        char** user = o->oob.comments;
        // An empty first comment from the user drops those of the input; without it, the user's
        // are appended to them. The list must have at least one entry, since the first is read
        // unconditionally.
        if (!**user) {
            zuv_delete_comments(&oob.comments);
            ++user;
        }
        for (; *user; ++user)
            zuv_append_comment(&oob.comments, *user);
    }
    // Loop points are positions at the input rate, so they scale with it: from 44100 to 22050 Hz
    // the factor is 0.5 and a start of 44100 becomes 22050.
    for (zuv_loopinfo_t& loop : oob.loops) {
        const double factor = o->signal.rate / fe.combiner_signal.rate;
        loop.start = countable(loop.start * factor);
        loop.length = countable(loop.length * factor);
    }

    std::string name = o->filename;
    if (fe.output_method == zuv_multiple) {
        char buffer[1024];
        if (!zuv_numbered_name(buffer, sizeof buffer, o->filename, ++fe.output_count)) {
            kwo_fail("output file name `%s' is too long for a numbered series", o->filename);
            zuv_delete_comments(&oob.comments);
            exit(2);
        }
        name = buffer;
    }
    // Has to come before zuv_open_write, and to test the numbered name, because that is the one
    // about to be opened.
    if (const file_t* same = input_at(name.c_str())) {
        kwo_fail("output file `%s' is the same file as input file `%s'; nothing was written", name.c_str(),
                 same->filename);
        zuv_delete_comments(&oob.comments);
        exit(2);
    }
    o->ft = zuv_open_write(name.c_str(), &o->signal, &o->encoding, o->filetype, &oob,
                           overwrite_permitted);
    zuv_delete_comments(&oob.comments);
    if (!o->ft)
        exit(2);
    // A default left over from open_inputs is settled here: progress is shown if the output is a
    // device. A device among the inputs has already turned it on.
    if (fe.show_progress == zuv_option_default)
        fe.show_progress = handler_is_device(&o->ft->handler) ? zuv_option_yes : zuv_option_no;
    report_file_info(o);
}

// A trim right after the input on a seekable file: start reading where it starts keeping.
void optimize_trim()
{
    // Effect 0 is the input combiner, so the trim must be effect 1, with nothing in between that
    // has to see the skipped audio. Later passes are ruled out because reading has already moved
    // on from the start.
    if (!fe.very_first_effchain || fe.input_count != 1 || fe.effects_chain->length < 2)
        return;
    zuv_effect_t* trim = fe.effects_chain->effects[1];
    zuv_format_t* input = fe.files[0]->ft;
    if (strcmp(trim->handler.name, "trim") || !input->handler.seek || !input->seekable)
        return;
    const zuv_uint64_t offset = zuv_trim_get_start(trim);
    // If the seek fails, the trim keeps its start and drops the samples itself. If it succeeds,
    // that start must be cleared or the same stretch would be cut twice. The offset counts all
    // channels: 88200 in stereo is 44100 wide samples already passed.
    if (offset && zuv_seek(input, offset, 0) == ZUV_SUCCESS) {
        fe.read_wide_samples = offset / input->signal.channels;
        zuv_trim_clear_start(trim);
        kwo_debug("optimize_trim successful");
    }
}

// Runs one pass, from creating the user effects to the end of the flow. ZUV_SUCCESS lets main_loop
// look for another pass, while ZUV_EOF ends the run.
int process()
{
    create_user_effects();

    for (size_t i = 0; i < fe.input_count; ++i) {
        // An input without a channel count takes it from the first user effect that names an input
        // count, or else is treated as mono. This has to precede every division by the channel
        // count further down.
        zuv_format_t* ft = fe.files[i]->ft;
        if (ft->signal.channels)
            continue;
        for (const zuv_effect_t* e : fe.user_efftab) {
            if (e->in_signal.channels) {
                ft->signal.channels = e->in_signal.channels;
                break;
            }
        }
        if (!ft->signal.channels)
            ft->signal.channels = 1;
    }

    fe.combiner_signal = fe.files[fe.current_input]->ft->signal;
    // In a sequence the inputs are played one after another and each may differ, so only the
    // current one describes the signal and the length stays unknown. The inputs are reported only
    // while the first is current; gather_input_signals does the reporting for the other methods.
    if (fe.combine_method == zuv_sequence) {
        if (!fe.current_input)
            for (size_t i = 0; i < fe.input_count; ++i)
                report_file_info(fe.files[i]);
        fe.combiner_signal.length = ZUV_UNKNOWN_LEN;
    } else {
        gather_input_signals();
    }
    fe.combiner_encoding = fe.files[fe.current_input]->ft->encoding;
    settle_output_encoding();

    bool known = fe.combine_method != zuv_sequence;
    zuv_uint64_t olen = 0;
    for (size_t i = 0; i < fe.input_count; ++i) {
        const zuv_signalinfo_t& s = fe.files[i]->ft->signal;
        if (!s.length)
            known = false;
        const zuv_uint64_t ws = s.length / s.channels;
        // Concatenated inputs add up, while inputs combined side by side last as long as the
        // longest.
        olen = fe.combine_method == zuv_concatenate ? olen + ws : std::max(olen, ws);
    }
    settle_output_signal(known, olen);

    // A saved output effect means the file of the previous pass is still open and is to be
    // continued.
    if (!fe.save_output_eff)
        open_output();

    if (!fe.effects_chain)
        fe.effects_chain = zuv_create_effects_chain(&fe.combiner_encoding, &output_file()->ft->encoding);
    add_effects(fe.effects_chain);
    report_chain();
    optimize_trim();

    set_up_interaction();
    signal(SIGTERM, sigint);
    signal(SIGHUP, sigint);  // a closed terminal ends the run as SIGTERM does, header settled
    signal(SIGINT, sigint);
    if (fe.very_first_effchain)
        kwo_debug("start-up time = %g", seconds_since(fe.load_timeofday));

    const int flow_status = zuv_flow_effects(fe.effects_chain, update_status, nullptr);

    // An input that ended with others still to come is no reason to stop, whatever the flow
    // returned.
    if (fe.input_eof && fe.current_input < fe.input_count)
        return ZUV_SUCCESS;
    if (fe.output_eof)
        return flow_status;
    return fe.current_eff_chain < fe.eff_chain_count ? ZUV_SUCCESS : flow_status;
}

// ------------------------------------------------------------ end of run

bool is_regular_file(const char* path)
{
    // A path that cannot be examined counts as not regular, so the callers leave it alone.
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a partly written output; standard output is never touched.
void remove_partial_output(zuv_format_t* ft)
{
    // The regular-file test keeps a device or pipe that was opened by name from being unlinked.
    if (ft->io_type == kwo_io_file && ft->fp != stdout && strcmp(ft->filename, "-") &&
        is_regular_file(ft->filename))
        unlink(ft->filename);
}

// Releases everything the run holds, called either at the end of zuv_main or through atexit.
// Unless fe.success is set, the output still open is taken as incomplete and removed.
void cleanup()
{
    if (fe.cleanup_called)
        return;
    // Set before any work, so that an exit() from one of the steps below does not start the
    // cleanup over again.
    fe.cleanup_called = true;
    const char* env_opts = getenv("ZUV_OPTS");
    if (!fe.success && !fe.reported_zuv_opts && env_opts && *env_opts)
        kwo_report("used ZUV_OPTS=%s", env_opts);
    // While the command line is still being read, every file but the last is an input.
    const size_t inputs = fe.files.empty() ? 0 : std::max(fe.input_count, fe.files.size() - 1);
    for (size_t i = 0; i < inputs; ++i) {
        if (fe.files[i]->ft)
            zuv_close(fe.files[i]->ft);
        release_file(fe.files[i]);
    }
    if (fe.files.size() > inputs) {
        file_t* o = fe.files.back();
        if (o->ft) {
            // The name is read from the open format, so the file is unlinked before zuv_close ends
            // that.
            if (!fe.success)
                remove_partial_output(o->ft);
            zuv_close(o->ft);
        }
        release_file(o);
    }
    fe.files.clear();
    // Entries left over here were created but never added to the chain; the added ones have been
    // nulled.
    for (zuv_effect_t* e : fe.user_efftab)
        if (e)
            zuv_discard_effect(e);
    fe.user_efftab.clear();
    restore_terminal();
    free(zuv_globals.tmp_path);
    zuv_globals.tmp_path = nullptr;
    free(fe.play_rate_arg);
    free(fe.effects_filename);
    free(fe.norm_level);
    fe.play_rate_arg = fe.effects_filename = fe.norm_level = nullptr;
    zuv_quit();
}

void atexit_cleanup()
{
    if (!fe.cleanup_called)
        cleanup();
}

// Closes the output while the run can still fail because of it.
bool close_output()
{
    // Returns true when nothing is open, so it can be called again without harm. A failure to
    // close counts as a failed output, because buffered data may only be written at that point.
    file_t* o = output_file();
    if (!o->ft)
        return true;
    zuv_format_t* ft = o->ft;
    // The name and whether the file may be removed are noted first, since ft must not be used
    // after zuv_close. Clearing o->ft keeps cleanup from closing it a second time.
    const std::string name = ft->filename;
    const bool removable = ft->io_type == kwo_io_file && ft->fp != stdout && name != "-";
    o->ft = nullptr;
    if (zuv_close(ft) == ZUV_SUCCESS)
        return true;
    if (removable && is_regular_file(name.c_str()))
        unlink(name.c_str());
    return false;
}

// Files that are already closed have no ft and are passed over, which is why zuv_main calls this
// before the last close_output.
void report_clips()
{
    for (size_t i = 0; i < fe.files.size(); ++i) {
        const zuv_format_t* ft = fe.files[i]->ft;
        if (!ft || !ft->clips)
            continue;
        const char* name = handler_is_device(&ft->handler) ? ft->handler.names[0] : ft->filename;
        if (ft->mode == 'r')
            kwo_warn("`%s' input clipped %lu samples", name, (unsigned long)ft->clips);
        else
            kwo_warn("`%s' output clipped %lu samples; decrease volume?", name,
                     (unsigned long)ft->clips);
    }
    if (fe.mixing_clips)
        kwo_warn("mix-combining clipped %lu samples; decrease volume?", (unsigned long)fe.mixing_clips);
    for (const file_t* f : fe.files)
        if (f->volume_clips)
            kwo_warn("`%s' balancing clipped %lu samples; decrease volume?", f->filename,
                     (unsigned long)f->volume_clips);
}

// Turns the default method into a real one and checks the number of inputs. fe.is_player must be
// settled by then.
void settle_combine_method()
{
    size_t minimum = 1;
    switch (fe.combine_method) {
    case zuv_default:
        // Falls through on purpose: a player with a single input ends up with concatenation, which
        // unlike a sequence lets the length be known. Methods other than these two need at least 2
        // inputs.
        fe.combine_method = fe.is_player ? zuv_sequence : zuv_concatenate;
        [[fallthrough]];
    case zuv_sequence:
        if (fe.input_count == 1)
            fe.combine_method = zuv_concatenate;
        break;
    case zuv_concatenate: break;
    default: minimum = 2;
    }
    if (fe.input_count < minimum)
        usage("Not enough input filenames specified");
}

void check_file_options()
{
    for (size_t i = 0; i < fe.input_count; ++i) {
        // HUGE_VAL marks a compression factor, and below a volume, that was not given on the
        // command line.
        if (fe.files[i]->encoding.compression != HUGE_VAL)
            usage("A compression factor can be given only for an output file");
        if (fe.files[i]->oob.comments)
            usage("Comments can be given only for an output file");
    }
    const file_t* o = output_file();
    if (o->volume != HUGE_VAL)
        usage("-v can be given only for an input file;\n\tuse the `gain' or `vol' effect to set the output file volume");
    if (o->signal.length)
        usage("--ignore-length can be given only for an input file");
}

// Opens every input, ending the run with 2 on the first failure.
void open_inputs()
{
    // An interrupt is ignored while files and devices are being opened; zuv_main restores the
    // default once the inputs are ready.
    signal(SIGINT, SIG_IGN);
    // Goes from last to first because, when recording, input 0 takes its signal and encoding from
    // file 1, which must already be open if it is an input.
    for (size_t i = fe.input_count; i-- > 0;) {
        file_t* f = fe.files[i];
        // Without volumes from the user, each input is scaled down so that the mix keeps its
        // level: four inputs get 0.25 each here, and 1 / sqrt(4) = 0.5 each for a power mix.
        if (fe.combine_method == zuv_mix && !fe.uservolume)
            f->volume = 1.0 / fe.input_count;
        if (fe.combine_method == zuv_mix_power && !fe.uservolume)
            f->volume = 1.0 / sqrt((double)fe.input_count);
        if (fe.zuv_mode == zuv_rec && i == 0) {
            // With one input, file 1 is the output and not open yet, so the options given for it
            // are used. With more, file 1 is an open input and its actual format is used.
            if (fe.input_count == 1) {
                f->signal = fe.files[1]->signal;
                f->encoding = fe.files[1]->encoding;
            } else {
                f->signal = fe.files[1]->ft->signal;
                f->encoding = fe.files[1]->ft->encoding;
            }
        }
        f->ft = zuv_open_read(f->filename, &f->signal, &f->encoding, f->filetype);
        if (!f->ft)
            exit(2);
        if (fe.show_progress == zuv_option_default && handler_is_device(&f->ft->handler))
            fe.show_progress = zuv_option_yes;
    }
}

// Returns the text after the prefix, pointing into the comments themselves, or null if there is no
// such entry. Both prefixes are 22 characters long, so one count serves for the comparison and the
// skip.
const char* find_replay_gain(const zuv_comments_t comments, rg_mode_t mode)
{
    const char* prefix = mode == RG_track ? "REPLAYGAIN_TRACK_GAIN=" : "REPLAYGAIN_ALBUM_GAIN=";
    for (char* const* c = comments; c && *c; ++c)
        if (!kwo_strncasecmp(*c, prefix, 22))
            return *c + 22;
    return nullptr;
}

// True only if the first two files both carry the comment with the same text, ignoring case. Both
// must be open, so the caller rules out a single input first.
bool comments_match(const char* id)
{
    const char* a = zuv_find_comment(fe.files[1]->ft->oob.comments, id);
    const char* b = zuv_find_comment(fe.files[0]->ft->oob.comments, id);
    return a && b && !kwo_strcasecmp(a, b);
}

// Picks the kind of replay gain and reads each input's value from its comments. The default
// applies gain only for playback, and per album only if the first two inputs agree in both artist
// and album.
void settle_replay_gain()
{
    if (fe.replay_gain_mode == RG_default) {
        if (!fe.is_player)
            fe.replay_gain_mode = RG_off;
        else if (fe.input_count == 1 || !comments_match("artist"))
            fe.replay_gain_mode = RG_track;
        else
            fe.replay_gain_mode = comments_match("album") ? RG_album : RG_track;
    }
    if (fe.replay_gain_mode == RG_off)
        return;
    for (size_t i = 0; i < fe.input_count; ++i) {
        file_t* f = fe.files[i];
        rg_mode_t mode = fe.replay_gain_mode;
        const char* value = find_replay_gain(f->ft->oob.comments, mode);
        if (!value) {
            // An input lacking the preferred kind falls back to the other, and the kind actually
            // found is recorded with the value.
            mode = mode == RG_track ? RG_album : RG_track;
            value = find_replay_gain(f->ft->oob.comments, mode);
        }
        if (value) {
            // atof stops at the first character that is not part of the number, so "-6.50 dB"
            // gives -6.5.
            f->replay_gain = atof(value);
            f->replay_gain_mode = mode;
        }
    }
}

// Chooses the mode from the name the program was started under, ignoring case; a name that matches
// none of the three means the ordinary mode.
zuv_mode_t mode_from_name(const char* argv0)
{
    char base[6];
    zuv_basename(base, sizeof base, argv0);
    if (!kwo_strcasecmp(base, "play"))
        return zuv_play;
    if (!kwo_strcasecmp(base, "rec"))
        return zuv_rec;
    if (!kwo_strcasecmp(base, "zuvi"))
        return zuv_zuvi;
    return zuv_zuv;
}

// Moves to the chain of the next pass; false when there is none.
bool advance_chain(bool* keep_output)
{
    // Besides moving on, tells through keep_output whether the open file continues. With the
    // chains A, "newfile", B, the step from A passes over "newfile" to B and reports false, so B
    // gets a new file.
    if (++fe.current_eff_chain >= fe.eff_chain_count)
        return false;
    *keep_output = true;
    for (;;) {
        const std::vector<user_effarg>& chain = fe.user_effargs[fe.current_eff_chain];
        if (chain.size() != 1 || !is_pseudo_effect(chain[0].name.c_str()))
            return true;
        if (chain[0].name == "newfile") {
            if (++fe.current_eff_chain >= fe.eff_chain_count)
                return false;
            *keep_output = false;
        } else {
            // The other pseudo effect goes back to the first chain, and the loop then examines
            // that one. keep_output is left alone, so a "newfile" just before it still counts.
            fe.current_eff_chain = 0;
        }
    }
}

// Repeats passes until the flow ends, the user aborts or the inputs run out, preparing the chain
// for the next pass in between.
void main_loop()
{
    for (;;) {
        const int status = process();
        if (status == ZUV_EOF || fe.user_abort || fe.current_input >= fe.input_count)
            break;
        fe.very_first_effchain = false;
        if (fe.input_eof) {
            // The next input gets an entirely new chain, so the output effect goes too. No output
            // is saved then, and the file is closed below.
            zuv_delete_effects(fe.effects_chain);
        } else {
            bool keep_output = false;
            if (!advance_chain(&keep_output))
                break;
            // The output effect has to be taken out before the loop below deletes everything down
            // to the first effect. That one, the input combiner, stays because reading goes on
            // from where it stopped.
            if (keep_output)
                fe.save_output_eff = zuv_pop_effect_last(fe.effects_chain);
            while (fe.effects_chain->length > 1)
                zuv_delete_effect_last(fe.effects_chain);
        }
        // Comes after the effects are deleted, so the output effect is finished with the file
        // before it closes. If the stream has failed, the file is left open for cleanup to remove.
        if (!fe.save_output_eff && !fe.stream_failed && !close_output())
            fe.stream_failed = true;
        fe.input_eof = false;
    }
    if (fe.effects_chain) {
        zuv_delete_effects_chain(fe.effects_chain);
        fe.effects_chain = nullptr;
    }
    if (fe.save_output_eff) {
        zuv_delete_effect(fe.save_output_eff);
        fe.save_output_eff = nullptr;
    }
    fe.user_effargs.clear();
}
}  // namespace

}  // namespace frontend

// -------------------------------------------------------------- numbering

bool zuv_numbered_name(char* buffer, size_t size, const char* name, unsigned long count)
{
    // Builds the name of one file in a series. "%n" becomes the count with at least two digits,
    // "%3n" with at least three, and "%" before another character gives that character alone, so
    // "%%" is a plain percent sign. For count 7, "a%3n.wav" gives "a007.wav", and "out.wav",
    // having no place for the number, gives "out007.wav".
    std::string result;
    const char* dot = strrchr(name, '.');
    const size_t ext_at = dot ? (size_t)(dot - name) : strlen(name);
    bool replaced = false;
    size_t insert_at = std::string::npos;
    for (size_t i = 0; name[i]; ++i) {
        // The dot's position is noted in the result, not in the name, since replacements before it
        // may have changed the length.
        if (i == ext_at)
            insert_at = result.size();
        if (name[i] != '%') {
            result += name[i];
            continue;
        }
        const char next = name[i + 1];
        char digits[32];
        if (next == 'n') {
            snprintf(digits, sizeof digits, "%02lu", count);
            result += digits;
            replaced = true;
            ++i;
        } else if (next >= '1' && next <= '9' && name[i + 2] == 'n') {
            snprintf(digits, sizeof digits, "%0*lu", next - '0', count);
            result += digits;
            replaced = true;
            i += 2;
        } else if (next >= '1' && next <= '9' && name[i + 2]) {
            result += name[i + 2];
            i += 2;
        } else if (next) {
            result += next;
            ++i;
        }
    }
    // Without a dot the loop never reaches ext_at, so the number goes at the end.
    if (insert_at == std::string::npos)
        insert_at = result.size();
    if (!replaced) {
        char digits[32];
        snprintf(digits, sizeof digits, "%03lu", count);
        result.insert(insert_at, digits);
    }
    // The terminating zero needs room as well. A name that does not fit is refused rather than
    // cut, since shortened names could coincide, and the buffer is left empty.
    if (result.size() + 1 > size) {
        if (size)
            buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, result.c_str(), result.size() + 1);
    return true;
}

// --------------------------------------------------------------- main

int zuv_main(int argc, char* argv[])
{
    using namespace frontend;
    // Taken first, so that the start-up time reported in process() covers everything from here on.
    gettimeofday(&fe.load_timeofday, nullptr);
    fe.myname = argv[0];
    // Installed before zuv_init so that its messages can be shown, and after fe.myname, which the
    // handler prints.
    zuv_globals.output_message_handler = output_message;

    fe.zuv_mode = mode_from_name(argv[0]);
    if (fe.zuv_mode == zuv_zuv && argc > 1 && (!strcmp(argv[1], "--i") || !strcmp(argv[1], "--info"))) {
        fe.zuv_mode = zuv_zuvi;
        // Moves the program name over the option and starts the list one later, so "zuv --info
        // a.wav" is handled as "zuv a.wav" in the information mode.
        argv[1] = argv[0];
        ++argv;
        --argc;
    }

    if (zuv_init() != ZUV_SUCCESS)
        return 1;
    // Past a file-size limit a write fails with EFBIG and the run fails
    // cleanly, instead of the process dying with a half-written header.
    signal(SIGXFSZ, SIG_IGN);
    fe.stdin_is_a_tty = isatty(fileno(stdin));
    // isatty sets errno when stdin is not a terminal, which is no error here and must not turn up
    // in a later message.
    errno = 0;
    // From here on each exit() goes through cleanup; the failed zuv_init above returns before
    // there is anything to release.
    atexit(atexit_cleanup);

    if (fe.zuv_mode == zuv_zuvi) {
        const int status = zuvi_main(argc, argv);
        // Set whatever the status is, so cleanup does not treat this mode as a failed conversion.
        fe.success = true;
        exit(status);
    }

    parse_options_and_filenames(argc, argv);
    if (zuv_globals.verbosity > 2)
        display_zuv_version(stderr);

    // The last file named is the output, the others are inputs. With no files the count is 0,
    // which settle_combine_method rejects.
    fe.input_count = fe.files.empty() ? 0 : fe.files.size() - 1;
    if (!fe.files.empty()) {
        const zuv_format_handler_t* h =
            zuv_write_handler(output_file()->filename, output_file()->filetype, nullptr);
        fe.is_player = h && handler_is_device(h);
    }
    // The order matters: the method depends on is_player, opening the inputs depends on the method
    // for their volumes, and replay gain is read from the comments of the opened inputs.
    settle_combine_method();
    check_file_options();
    open_inputs();
    settle_replay_gain();
    signal(SIGINT, SIG_DFL);

    add_eff_chain();
    parse_effects(argc, argv, fe.optstate.ind);
    fe.eff_chain_count = fe.user_effargs.size();

    const file_t* o = output_file();
    // With a null output, no effects and no progress display there is nothing to process, so the
    // inputs are only reported.
    if (fe.show_progress == zuv_option_no && fe.user_effargs[0].empty() && o->filetype &&
        !strcmp(o->filetype, "null")) {
        for (size_t i = 0; i < fe.input_count; ++i)
            report_file_info(fe.files[i]);
        fe.success = true;
        exit(0);
    }

    // Seeds the random generator from the clock so that runs differ, unless repeatable results
    // were asked for.
    if (!zuv_globals.repeatable) {
        timeval now;
        gettimeofday(&now, nullptr);
        zuv_globals.ranqd1 = (zuv_int32_t)(now.tv_sec - now.tv_usec);
    }

    // Saved before the first pass, because settling the output overwrites the file's own signal
    // and encoding each time and has to start again from what the user gave.
    fe.ofile_signal_options = output_file()->signal;
    fe.ofile_encoding_options = output_file()->encoding;

    if (fe.effects_filename)
        read_user_effects(fe.effects_filename);
    // A first chain that is nothing but "newfile" or "restart" has no pass of its own.
    if (fe.user_effargs[0].size() == 1 && is_pseudo_effect(fe.user_effargs[0][0].name.c_str())) {
        // A chain that is the only one is emptied rather than erased, so that user_effargs[0]
        // still exists; an empty chain means a pass without user effects.
        if (fe.user_effargs.size() > 1)
            fe.user_effargs.erase(fe.user_effargs.begin());
        else
            fe.user_effargs[0].clear();
        fe.eff_chain_count = fe.user_effargs.size();
    }

    main_loop();
    report_clips();
    // An effect that could not make what it writes when it stops fails the run.
    if (zuv_effect_stop_failures())
        fe.stream_failed = true;
    // After a failed stream the output stays open so that cleanup removes it.
    if (!fe.stream_failed && !close_output())
        fe.stream_failed = true;

    if (fe.show_progress == zuv_option_yes) {
        if (fe.user_abort)
            fprintf(stderr, "Aborted.\n");
        else if (fe.user_skip && fe.zuv_mode != zuv_rec)
            fprintf(stderr, "Skipped.\n");
        else
            fprintf(stderr, "Done.\n");
    }
    // fe.success is still false, so cleanup, run by exit, removes an output that was left open.
    if (fe.stream_failed)
        exit(2);
    fe.success = true;
    cleanup();
    return 0;
}
