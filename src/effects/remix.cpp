// remix: builds each output channel as a weighted sum of input channels.
// channels (duplicate or average to a channel count) and oops (out-of-phase
// stereo) reuse its state and flow with output channel lists of their own.
#include "zuv_i.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

// semi shares gain only in output channels where no term has a gain of its own, automatic shares
// it regardless, and manual never does. remix_getopts writes the mode only for -m or -a, so the
// default depends on semi being zero in zeroed private data.
enum remix_mode_t { semi, automatic, manual };

struct in_spec_t {
    unsigned channel_num;  // 0-based input channel
    double multiplier;     // +infinity until the output channel's gains are settled
};

struct out_spec_t {
    char* str;  // the argument text; null when the terms are built directly
    unsigned num_in_channels;
    in_spec_t* in_specs;
};

struct priv_t {
    remix_mode_t mode;
    bool mix_power;
    unsigned num_out_channels;
    // The highest 1-based input channel number that the lists name. parse recomputes it, and
    // remix_start compares it with the real input.
    unsigned min_in_channels;
    out_spec_t* out_specs;
};

// Marks a term written without a gain. The shared gain depends on the number of terms, so
// parse_spec can fill it in only after the whole text has been read.
constexpr double unset_gain = HUGE_VAL;

// Leaves str alone, so the same text can be parsed again. The null pointer and zero count are the
// state from which append_term makes its first allocation.
void release_terms(out_spec_t& spec)
{
    free(spec.in_specs);
    spec.in_specs = nullptr;
    spec.num_in_channels = 0;
}

void append_term(out_spec_t& spec, unsigned channel_num, double multiplier)
{
    // Grow by doubling: the count is a power of two whenever the array is full.
    const unsigned n = spec.num_in_channels;
    // Zero passes this test too, so the first append allocates one slot. Appends at counts 1, 2
    // and 4 then grow the array to 2, 4 and 8, while one at count 3 uses the slot still free.
    if ((n & (n - 1)) == 0)
        spec.in_specs = static_cast<in_spec_t*>(
            kwo_realloc(spec.in_specs, (n ? 2 * (size_t)n : 1) * sizeof(in_spec_t)));
    spec.in_specs[n] = in_spec_t{channel_num, multiplier};
    spec.num_in_channels = n + 1;
}

bool is_one_of(char c, const char* set)
{
    // strchr also finds the terminating null of the set, so without the first test the end of the
    // text would count as a member.
    return c && strchr(set, c);
}

// A channel number as the "%i" conversion reads it (decimal, octal, hex).
bool read_channel(const char*& text, long& value)
{
    char* end;
    value = strtol(text, &end, 0);
    // Zero passes here: parse_term rejects it as the first channel but raises it to 1 at the end
    // of a range. The text pointer moves only on success.
    if (end == text || value < 0 || value > INT_MAX)
        return false;
    text = end;
    return true;
}

// The factor after a gain letter; a missing number leaves the default.
bool read_gain(const char*& text, char letter, double& multiplier)
{
    // With no number, v gives a factor of 1, while p and i get 0 dB, which is 1 and -1. So "2i" is
    // simply channel 2 inverted.
    double number = letter == 'v' ? 1 : 0;
    if (*text && *text != ',') {
        char* end;
        number = strtod(text, &end);
        if (end == text)
            return false;
        text = end;
    }
    if (*text && *text != ',')
        return false;
    // v is a linear factor and p is in decibels, so "p6" gives 10^(6/20), about 1.995. i is the
    // same as p with the sign turned, about -1.995 for "i6".
    multiplier = letter == 'v' ? number : letter == 'p' ? pow(10, number / 20) : -pow(10, number / 20);
    return true;
}

// One term: a channel or range of channels with an optional gain.
bool parse_term(priv_t& p, out_spec_t& spec, const char*& text, unsigned in_channels,
                bool& explicit_gain)
{
    // A missing first number means channel 1: "-3" is channels 1 to 3, and ",2" is channels 1 and
    // 2. The end of the text is not in the set, so an empty last term, as in "2,", fails in
    // read_channel.
    long first = 1;
    if (!is_one_of(*text, "-vpi,")) {
        if (!read_channel(text, first) || first < 1)
            return false;
        if (*text && !is_one_of(*text, "-vpi,"))
            return false;
    }
    long last = first;
    if (*text == '-') {
        ++text;
        // An open range runs to the last input channel, so its extent depends on in_channels and
        // may differ between the check in set_specs and the parse in remix_start.
        if (is_one_of(*text, "vpi,") || !*text) {
            last = in_channels;
        } else {
            if (!read_channel(text, last))
                return false;
            if (*text && !is_one_of(*text, "vpi,"))
                return false;
        }
    }
    // There is no channel 0 to reach from the other end of a range.
    if (last < 1)
        last = 1;
    // Ranges may run backwards. This also serves an open range that begins past the input: "3-"
    // with two inputs becomes 2 to 3, so min_in_channels reaches 3 and remix_start refuses it.
    if (first > last)
        std::swap(first, last);

    double multiplier = unset_gain;
    if (is_one_of(*text, "vpi")) {
        const char letter = *text++;
        if (!read_gain(text, letter, multiplier))
            return false;
        // One explicit gain turns off sharing for the whole output channel in semi mode, not just
        // for this term.
        explicit_gain = true;
    }

    // Channels the input lacks make the start fail, so they need no terms.
    if ((unsigned long)last <= in_channels)
        for (long c = first; c <= last; ++c)
            append_term(spec, (unsigned)(c - 1), multiplier);
    // Recorded even when the terms were left out above, since this is what lets remix_start notice
    // the lacking channels.
    if ((unsigned long)last > p.min_in_channels)
        p.min_in_channels = (unsigned)last;
    return true;
}

// Rebuilds one output channel's terms from its text, in two steps: first the terms, with gains
// where given, then the shared gain for the rest. It can be run again with another input channel
// count.
bool parse_spec(priv_t& p, out_spec_t& spec, unsigned in_channels)
{
    // Terms from an earlier parse must go first, or the new ones would be appended behind them.
    release_terms(spec);
    const char* text = spec.str;
    // A lone "0" leaves the list empty, which remix_flow turns into silence. Within a longer list
    // 0 is an error.
    if (strcmp(text, "0") == 0)
        return true;
    bool explicit_gain = false;
    for (;;) {
        if (!parse_term(p, spec, text, in_channels, explicit_gain))
            return false;
        if (!*text)
            break;
        // parse_term succeeds only with the text at its end or at a comma, so exactly one
        // character is skipped here.
        ++text;  // the ',' before the next term
    }
    const unsigned n = spec.num_in_channels;
    const bool share = p.mode == automatic || (p.mode == semi && !explicit_gain);
    // For "1,2" in semi mode each term gets 0.5, or about 0.707 with -p. For "1,2v0.5" semi gives
    // channel 1 a gain of 1, while automatic gives it 0.5; the explicit 0.5 stays in both. If n is
    // 0 the quotient goes unused, because the loop below has nothing to fill.
    const double shared_gain = !share ? 1 : p.mix_power ? 1 / sqrt((double)n) : 1.0 / n;
    for (unsigned i = 0; i < n; ++i)
        if (spec.in_specs[i].multiplier == unset_gain)
            spec.in_specs[i].multiplier = shared_gain;
    return true;
}

int parse(zuv_effect_t* effp, unsigned in_channels)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    // Must restart from zero, or a range opened against an earlier channel count could leave too
    // high a requirement.
    p.min_in_channels = 0;
    for (unsigned i = 0; i < p.num_out_channels; ++i)
        if (!parse_spec(p, p.out_specs[i], in_channels))
            return kwo_usage(effp);
    return ZUV_SUCCESS;
}

// Takes one text per output channel and checks its syntax.
int set_specs(zuv_effect_t* effp, int count, char* const specs[])
{
    priv_t& p = kwo_priv<priv_t>(effp);
    p.num_out_channels = (unsigned)count;
    p.out_specs = kwo_valloc<out_spec_t>(p.num_out_channels);
    for (int i = 0; i < count; ++i)
        p.out_specs[i].str = kwo_strdup(specs[i]);
    effp->out_signal.channels = p.num_out_channels;
    // remix_start parses again with the real channel count. One input channel is enough here to
    // find bad syntax, and terms beyond it are left out without an error.
    return parse(effp, 1);
}

int remix_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    priv_t& p = kwo_priv<priv_t>(effp);
    int i = 1;
    // Consumes the next argument if it is the given word. As the words are tried once each in the
    // order -m, -a, -p, "-p -a" leaves "-a" to be parsed as an output channel, which fails. With
    // "-m -a" the later automatic wins.
    const auto leading = [&](const char* word) {
        if (i < argc && strcmp(argv[i], word) == 0) {
            ++i;
            return true;
        }
        return false;
    };
    if (leading("-m"))
        p.mode = manual;
    if (leading("-a"))
        p.mode = automatic;
    if (leading("-p"))
        p.mix_power = true;
    if (i >= argc) {
        kwo_effect_fail(effp)("must specify at least one output channel");
        return ZUV_EOF;
    }
    return set_specs(effp, argc - i, argv + i);
}

void debug_listing(zuv_effect_t* effp)
{
    // Returns before any text is built when the listing would not be wanted. The channel numbers
    // printed are 0-based, unlike those the user types.
    if (zuv_globals.verbosity < 4)
        return;
    const priv_t& p = kwo_priv<priv_t>(effp);
    char number[64];
    for (unsigned i = 0; i < p.num_out_channels; ++i) {
        snprintf(number, sizeof number, "%i: ", (int)i);
        std::string line = number;
        const out_spec_t& spec = p.out_specs[i];
        for (unsigned j = 0; j < spec.num_in_channels; ++j) {
            snprintf(number, sizeof number, "\t%i %g", (int)spec.in_specs[j].channel_num,
                     spec.in_specs[j].multiplier);
            line += number;
        }
        kwo_effect_debug(effp)("%s", line.c_str());
    }
}

bool is_whole(double x)
{
    return x == floor(x);
}

int remix_start(zuv_effect_t* effp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    // The terms left by getopts were made for a single input channel, so they are rebuilt before
    // anything reads them.
    if (parse(effp, effp->in_signal.channels) != ZUV_SUCCESS)
        return ZUV_EOF;
    if (effp->in_signal.channels < p.min_in_channels) {
        kwo_effect_fail(effp)("too few input channels");
        return ZUV_EOF;
    }
    // The largest sum of absolute gains in any output channel, which is the worst case when all
    // its inputs peak together. Signs are dropped because an inverted input may peak the other
    // way: "1,2i" has gains 1 and -1 and a sum of 2, so the level upstream is halved.
    double max_sum = 0;
    bool all_whole = true;
    for (unsigned i = 0; i < p.num_out_channels; ++i) {
        const out_spec_t& spec = p.out_specs[i];
        double sum = 0;
        for (unsigned j = 0; j < spec.num_in_channels; ++j) {
            sum += fabs(spec.in_specs[j].multiplier);
            all_whole &= is_whole(spec.in_specs[j].multiplier);
        }
        if (sum > max_sum)
            max_sum = sum;
    }
    // Leave headroom upstream so the sums cannot clip.
    if (effp->in_signal.mult && max_sum > 1)
        *effp->in_signal.mult /= max_sum;
    effp->out_signal.channels = p.num_out_channels;
    // Whole multipliers add no fractional bits to integer samples, so the input's precision still
    // holds. One fractional gain in any channel raises it to 32.
    effp->out_signal.precision = all_whole ? effp->in_signal.precision : 32;
    debug_listing(effp);
    return ZUV_SUCCESS;
}

int remix_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
               size_t* osamp)
{
    const priv_t& p = kwo_priv<priv_t>(effp);
    const unsigned in_channels = effp->in_signal.channels, out_channels = p.num_out_channels;
    // Works in whole frames, limited by the scarcer of input and output space. Samples of a
    // partial frame are not reported as consumed.
    const size_t frames = std::min(*osamp / out_channels, *isamp / in_channels);
    for (size_t f = 0; f < frames; ++f, ibuf += in_channels) {
        for (unsigned i = 0; i < out_channels; ++i) {
            const out_spec_t& spec = p.out_specs[i];
            // Summing in double lets intermediate values pass the sample range, so rounding and
            // clipping happen once per output sample. An empty list gives 0.
            double sum = 0;
            for (unsigned j = 0; j < spec.num_in_channels; ++j)
                sum += ibuf[spec.in_specs[j].channel_num] * spec.in_specs[j].multiplier;
            *obuf++ = ZUV_ROUND_CLIP_COUNT(sum, effp->clips);
        }
    }
    *isamp = frames * in_channels;
    *osamp = frames * out_channels;
    return ZUV_SUCCESS;
}

int remix_kill(zuv_effect_t* effp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    // channels knows its count before it has any output channel lists.
    for (unsigned i = 0; p.out_specs && i < p.num_out_channels; ++i) {
        free(p.out_specs[i].str);
        free(p.out_specs[i].in_specs);
    }
    free(p.out_specs);
    // Clears the pointers and counts along with the options, so a repeated call finds nothing to
    // free.
    p = priv_t{};
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------- channels

int channels_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    priv_t& p = kwo_priv<priv_t>(effp);
    // Leaves num_out_channels at 0, which tells channels_start to take the count from the output
    // signal.
    if (argc == 1)
        return ZUV_SUCCESS;
    if (argc != 2)
        return kwo_usage(effp);
    char* end;
    const long count = strtol(argv[1], &end, 10);
    // No stream carries more channels than this, and the count sizes the channel tables.
    if (end == argv[1] || *end || count < 1 || count > 65535)
        return kwo_usage(effp);
    p.num_out_channels = (unsigned)count;
    effp->out_signal.channels = p.num_out_channels;
    return ZUV_SUCCESS;
}

int channels_start(zuv_effect_t* effp)
{
    priv_t& p = kwo_priv<priv_t>(effp);
    const unsigned in = effp->in_signal.channels;
    const unsigned n = p.num_out_channels ? p.num_out_channels : effp->out_signal.channels;
    // Nothing to do when the count is unknown or unchanged. This comes before the allocation, so
    // out_specs stays null for remix_kill.
    if (n == 0 || n == in)
        return ZUV_EFFECT_NULL;
    p.num_out_channels = n;
    // append_term builds on the count and pointer already in each entry, so the entries must start
    // out zeroed.
    p.out_specs = kwo_valloc<out_spec_t>(n);
    if (n > in) {
        // Extra outputs repeat the inputs in turn: from 2 to 5 channels the sources are 0, 1, 0,
        // 1, 0. The gain of 1 keeps the samples unchanged, hence the input's precision below.
        for (unsigned j = 0; j < n; ++j)
            append_term(p.out_specs[j], j % in, 1);
    } else {
        // Output channel i averages input channels i, i + n, i + 2n ...
        for (unsigned i = 0; i < n; ++i) {
            // The number of inputs the inner loop will visit, rounded up. From 5 to 2 channels,
            // output 0 averages the 3 inputs 0, 2 and 4, and output 1 the 2 inputs 1 and 3. The
            // gains add up to 1, so no headroom is needed.
            const unsigned count = (in - i + n - 1) / n;
            for (unsigned c = i; c < in; c += n)
                append_term(p.out_specs[i], c, 1.0 / count);
        }
    }
    effp->out_signal.channels = n;
    effp->out_signal.precision = n > in ? effp->in_signal.precision : 32;
    debug_listing(effp);
    return ZUV_SUCCESS;
}

// ----------------------------------------------------------------- oops

int oops_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    (void)argv;
    if (argc != 1)
        return kwo_usage(effp);
    // Both outputs get input 1 minus input 2. The i is an explicit gain, so in the default semi
    // mode channel 1 keeps a gain of 1 instead of 0.5. A writable array is used because set_specs
    // takes pointers to non-const char.
    static char difference[] = "1,2i";
    char* const specs[] = {difference, difference};
    return set_specs(effp, 2, specs);
}

}  // namespace

const zuv_effect_handler_t* kwo_remix_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "remix",
        .usage = "[-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>",
        .flags = ZUV_EFFECT_CHANNELS | ZUV_EFFECT_PRECISION | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_GAIN,
        .getopts = remix_getopts,
        .start = remix_start,
        .flow = remix_flow,
        .kill = remix_kill,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}

const zuv_effect_handler_t* kwo_channels_effect_fn(void)
{
    // Shares remix's flow, kill and private data size, so channels_start must leave priv_t in the
    // form those functions expect. The gain flag is dropped because channels_start does not touch
    // the upstream level.
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_remix_effect_fn();
        h.name = "channels";
        h.usage = "number";
        h.flags &= ~ZUV_EFFECT_GAIN;
        h.getopts = channels_getopts;
        h.start = channels_start;
        return h;
    }();
    return &handler;
}

const zuv_effect_handler_t* kwo_oops_effect_fn(void)
{
    // Only the argument parsing differs from remix. remix_start still runs, parses the fixed lists
    // again and sets the headroom.
    static const zuv_effect_handler_t handler = [] {
        zuv_effect_handler_t h = *kwo_remix_effect_fn();
        h.name = "oops";
        h.usage = nullptr;
        h.getopts = oops_getopts;
        return h;
    }();
    return &handler;
}
