// splice: joins two parts of the audio at given points with a short
// crossfade, placed where part 2 best matches the end of part 1.
#include "zuv_i.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace {

// Copies the input through until a splice's first held-back frame, gathers the stretch around the
// join in a buffer, crossfades there and sends out what remains, so a splice that is made shortens
// the output. getopts checks only the syntax; start parses the same strings again at the real rate
// and sizes one buffer that the splices use in turn. From then on flow drives the state machine,
// calling make_splice once the buffer is full, and drain runs the same machine without input. stop
// frees the buffer, while the argument strings last until kill because start still needs them.
enum fade_t { Cosine_2, Cosine_4, Triangular };

struct splice_t {
    char* str;
    zuv_uint64_t overlap;  // frames crossfaded
    zuv_uint64_t search;   // frames of part 2 the crossfade may start within
    zuv_uint64_t start;    // first frame held back for this splice
};

// The states follow one another in this order for each splice. Emptying leads back to copying, or
// straight to buffering when the next splice starts at the current input frame.
enum state_t { copying, buffering, emptying };

struct splice_priv_t {
    fade_t fade_type;
    unsigned nsplices;
    splice_t* splices;
    zuv_uint64_t in_pos;  // frames taken in
    // Index of the splice being awaited or worked on; it moves on only when that splice's buffer
    // has been emptied.
    unsigned splices_pos;
    // The fill position while buffering, then the read position while emptying. It counts samples,
    // unlike in_pos and max_buffer_size, so it moves by frames times channels.
    size_t buffer_pos;       // samples
    size_t max_buffer_size;  // frames
    zuv_sample_t* buffer;
    state_t state;
};

// The largest buffer a splice may ask for, in samples: far beyond any
// crossfade a listener needs, and a refusal rather than an allocation that
// cannot succeed.
constexpr zuv_uint64_t k_max_buffer_samples = zuv_uint64_t{1} << 27;

const char* const s_usage_lines[] = {
    "[-h|-t|-q] {position[,excess[,leeway]]}",
    "  -h        Half sine fade (default); constant gain (for correlated audio)",
    "  -t        Triangular (linear) fade; constant gain (for correlated audio)",
    "  -q        Quarter sine fade; constant power (for correlated audio e.g. x-fade)",
    "  position  The length of part 1 (including the excess)",
    "  excess    At the end of part 1 & the start of part2 (default 0.005)",
    "  leeway    Before part2 (default 0.005; set to 0 for cross-fade)",
};

// The buffer holds the last `overlap` frames of part 1, then `search + overlap` frames of part 2,
// so that a full crossfade still fits after the furthest starting point tried.
zuv_uint64_t buffer_frames(const splice_t& s)
{
    return 2 * s.overlap + s.search;
}

// A duration after a comma, doubled; false on bad text or overflow.
bool read_doubled(zuv_rate_t rate, const char** next, zuv_uint64_t* frames)
{
    zuv_uint64_t value;
    // The +1 steps over the comma that the caller has already seen.
    const char* end = kwo_parsesamples(rate, *next + 1, &value, 't');
    if (!end || value > UINT64_MAX / 2)
        return false;
    *frames = 2 * value;
    *next = end;
    return true;
}

// Reads every splice at the given rate. With resolve false only the syntax
// is tested; otherwise positions are settled against the input's length and
// the buffer the splices need is worked out. Returns the failing splice's
// index, or nsplices when all are good.
unsigned parse(splice_priv_t& p, zuv_rate_t rate, zuv_uint64_t in_length, bool resolve)
{
    zuv_uint64_t last_seen = 0;
    p.max_buffer_size = 0;
    for (unsigned i = 0; i < p.nsplices; ++i) {
        splice_t& s = p.splices[i];
        const double default_frames = std::trunc(rate * 0.01 + 0.5);
        // Converting a double too large for the integer type is undefined, hence the bound; a rate
        // that is not a number also fails the comparison and gives 0. At 44100 Hz both defaults
        // are 441 frames.
        s.overlap = s.search = default_frames < 1e18 ? static_cast<zuv_uint64_t>(default_frames) : 0;
        // A quarter sine fade does not search unless the argument gives a third field, which
        // overwrites this 0 below.
        if (p.fade_type == Cosine_4)
            s.search = 0;
        zuv_uint64_t position = 0;
        const char* next =
            kwo_parseposition(rate, s.str, resolve ? &position : nullptr, last_seen, in_length, '=');
        if (!next)
            return i;
        last_seen = position;
        if (*next == ',') {
            if (!read_doubled(rate, &next, &s.overlap))
                return i;
            if (*next == ',' && !read_doubled(rate, &next, &s.search))
                return i;
        }
        // Refuses leftover text, and keeps the rounding here and the doubling in buffer_frames
        // from overflowing.
        if (*next != '\0' || s.overlap > UINT64_MAX / 4)
            return i;
        // Rounds to the nearest multiple of 8, with 16 as the least: 441 becomes 440, 444 becomes
        // 448 and 0 becomes 16. The fade therefore never divides by a zero overlap.
        s.overlap = (s.overlap + 4 < 16 ? 16 : s.overlap + 4) & ~zuv_uint64_t{7};
        if (!resolve)
            continue;
        if (i > 0 && position < p.splices[i - 1].start)
            return i;
        // The subtraction below is unsigned and would wrap. Equality is allowed and gives a start
        // of 0.
        if (position < s.overlap)
            return i;
        // With a position of 441000 and an overlap of 440, holding back starts at frame 440560; a
        // search of 441 then makes the buffer 1321 frames.
        s.start = position - s.overlap;
        if (s.search > UINT64_MAX / 4)
            return i;
        if (buffer_frames(s) > p.max_buffer_size)
            p.max_buffer_size = buffer_frames(s);
    }
    return p.nsplices;
}

int kill(zuv_effect_t* effp)
{
    splice_priv_t& p = kwo_priv<splice_priv_t>(effp);
    for (unsigned i = 0; i < p.nsplices && p.splices; ++i)
        free(p.splices[i].str);
    free(p.splices);
    // Cleared along with the count so that a second call finds nothing to free.
    p.splices = nullptr;
    p.nsplices = 0;
    return ZUV_SUCCESS;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    splice_priv_t& p = kwo_priv<splice_priv_t>(effp);
    --argc, ++argv;
    p.fade_type = Cosine_2;
    if (argc && (!strcmp(*argv, "-t") || !strcmp(*argv, "-h") || !strcmp(*argv, "-q"))) {
        p.fade_type = (*argv)[1] == 't' ? Triangular : (*argv)[1] == 'q' ? Cosine_4 : Cosine_2;
        --argc, ++argv;
    }
    p.nsplices = static_cast<unsigned>(argc);
    p.splices = kwo_valloc<splice_t>(p.nsplices);
    for (unsigned i = 0; i < p.nsplices; ++i)
        p.splices[i].str = kwo_strdup(argv[i]);
    // The rate is only a placeholder for the syntax test; start works out the frame counts again
    // at the input's own rate.
    if (parse(p, 1e5, ZUV_UNKNOWN_LEN, false) != p.nsplices)
        return kwo_usage(effp);
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    splice_priv_t& p = kwo_priv<splice_priv_t>(effp);
    const unsigned channels = effp->in_signal.channels;
    const zuv_uint64_t in_length = effp->in_signal.length;
    // The signal's length counts samples over all channels, whereas positions are in frames.
    const zuv_uint64_t frames =
        in_length != ZUV_UNKNOWN_LEN ? in_length / channels : ZUV_UNKNOWN_LEN;
    if (parse(p, effp->in_signal.rate, frames, true) != p.nsplices)
        return kwo_usage(effp);
    if (p.nsplices == 0)
        return ZUV_EFFECT_NULL;
    // Dividing the limit, rather than multiplying the frames, keeps the test itself from
    // overflowing. For stereo the limit is 67108864 frames.
    if (p.max_buffer_size > k_max_buffer_samples / channels) {
        kwo_effect_fail(effp)("excess and leeway too long for the memory a splice may use");
        return ZUV_EOF;
    }
    p.buffer = kwo_valloc<zuv_sample_t>(static_cast<size_t>(p.max_buffer_size) * channels);
    p.in_pos = 0;
    p.splices_pos = 0;
    p.buffer_pos = 0;
    // A splice whose overlap reaches back to the very first frame has nothing to copy before it.
    p.state = p.splices[0].start == 0 ? buffering : copying;
    // How much each splice drops depends on the alignment found in the audio, so the length cannot
    // be known yet.
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    // Halfway through a quarter sine fade both gains are about 0.707, so two equal signals would
    // add up to 1.414 times their level. Scaling the headroom by 0.707 makes room for that peak.
    if (p.fade_type == Cosine_4 && effp->in_signal.mult)
        *effp->in_signal.mult *= std::numbers::sqrt2 / 2;
    return ZUV_SUCCESS;
}

// Sum of squared differences between the end of part 1 and the stretch of
// part 2 starting at frame `overlap + i` of the buffer.
double difference(const zuv_sample_t* buffer, size_t samples, size_t offset)
{
    double sum = 0;
    for (size_t k = 0; k < samples; ++k) {
        // Converted before subtracting, as the difference of two integer samples of opposite sign
        // may not fit their type.
        const double d = static_cast<double>(buffer[k]) - buffer[offset + k];
        sum += d * d;
    }
    return sum;
}

// Chooses the alignment, crossfades in place and returns the buffer frame
// the output resumes at.
size_t make_splice(zuv_effect_t* effp, splice_priv_t& p)
{
    const splice_t& s = p.splices[p.splices_pos];
    const size_t channels = effp->in_signal.channels;
    const size_t overlap = static_cast<size_t>(s.overlap);
    const size_t samples = overlap * channels;
    size_t best = 0;
    double best_difference = 0;
    // The cost grows with search times overlap. With a search of 0 the loop does not run and part
    // 2 is taken from its first frame.
    for (size_t i = 0; i < s.search; ++i) {
        const double d = difference(p.buffer, samples, (overlap + i) * channels);
        // The strict comparison keeps the earliest of equally good alignments.
        if (i == 0 || d < best_difference)
            best = i, best_difference = d;
    }
    // Everything before this frame is dropped from the output. With an overlap of 440 and a best
    // offset of 100 it is 540, so a buffer of 1321 frames yields 781. Being at least `overlap`, it
    // also keeps the writes to part 2 clear of the part 1 frames still to be read.
    const size_t k = best + overlap;
    zuv_sample_t* part2 = p.buffer + k * channels;
    const zuv_sample_t* part1 = p.buffer;
    zuv_uint64_t clips = effp->clips;
    // At j = 0 the gains are 0 and 1, so the first faded frame equals the first held-back frame
    // and carries on from the audio already copied.
    for (size_t j = 0; j < overlap; ++j) {
        double in, out;
        switch (p.fade_type) {
        case Cosine_4:
            in = std::sin(j * std::numbers::pi / (2.0 * overlap));
            out = std::cos(j * std::numbers::pi / (2.0 * overlap));
            break;
        case Triangular:
            in = static_cast<double>(j) / overlap;
            out = 1 - in;
            break;
        case Cosine_2:
        default:
            in = 0.5 - 0.5 * std::cos(j * std::numbers::pi / overlap);
            out = 1 - in;
            break;
        }
        for (size_t c = 0; c < channels; ++c) {
            const size_t at = j * channels + c;
            part2[at] = ZUV_ROUND_CLIP_COUNT(part2[at] * in + part1[at] * out, clips);
        }
    }
    effp->clips = clips;
    return k;
}

bool splice_starts_here(const splice_priv_t& p)
{
    // The index is tested first because it equals nsplices once the last splice is done. The exact
    // match on the position relies on copying to stop right at the start frame.
    return p.splices_pos < p.nsplices && p.in_pos == p.splices[p.splices_pos].start;
}

// The state machine over whole frames; with no input (draining) a full
// buffer is still spliced and emptied.
int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    splice_priv_t& p = kwo_priv<splice_priv_t>(effp);
    const size_t channels = effp->in_signal.channels;
    const size_t iframes = *isamp / channels, oframes = *osamp / channels;
    size_t idone = 0, odone = 0;
    // Goes on until a pass neither moves frames nor changes state, which lets one call cross
    // several states and use up as much input or output space as it can.
    for (bool progress = true; progress;) {
        progress = false;
        if (p.state == copying) {
            if (splice_starts_here(p)) {
                p.state = buffering;
                progress = true;
                continue;
            }
            size_t n = iframes - idone < oframes - odone ? iframes - idone : oframes - odone;
            // Cuts the copy short at the splice's start, so that no frame meant for the buffer
            // goes straight to the output.
            if (p.splices_pos < p.nsplices && p.splices[p.splices_pos].start - p.in_pos < n)
                n = static_cast<size_t>(p.splices[p.splices_pos].start - p.in_pos);
            if (n) {
                memcpy(obuf + odone * channels, ibuf + idone * channels,
                       n * channels * sizeof *obuf);
                idone += n, odone += n, p.in_pos += n;
                progress = true;
            }
        } else if (p.state == buffering) {
            const size_t full = static_cast<size_t>(buffer_frames(p.splices[p.splices_pos])) * channels;
            if (p.buffer_pos == full) {
                // Turns the fill position into the read position: emptying begins at the
                // crossfade, past the frames that are dropped.
                p.buffer_pos = make_splice(effp, p) * channels;
                p.state = emptying;
                progress = true;
                continue;
            }
            size_t n = (full - p.buffer_pos) / channels;
            if (n > iframes - idone)
                n = iframes - idone;
            // While draining, the input pointer is null and no frames are offered, so n is 0 and
            // the copy is skipped.
            if (n) {
                memcpy(p.buffer + p.buffer_pos, ibuf + idone * channels,
                       n * channels * sizeof *ibuf);
                p.buffer_pos += n * channels, idone += n, p.in_pos += n;
                progress = true;
            }
        } else {
            const size_t full = static_cast<size_t>(buffer_frames(p.splices[p.splices_pos])) * channels;
            if (p.buffer_pos == full) {
                p.buffer_pos = 0;
                // Advanced only now, since the size of the buffer being emptied is taken from the
                // current splice.
                ++p.splices_pos;
                p.state = splice_starts_here(p) ? buffering : copying;
                progress = true;
                continue;
            }
            size_t n = (full - p.buffer_pos) / channels;
            if (n > oframes - odone)
                n = oframes - odone;
            if (n) {
                memcpy(obuf + odone * channels, p.buffer + p.buffer_pos, n * channels * sizeof *obuf);
                p.buffer_pos += n * channels, odone += n;
                progress = true;
            }
        }
    }
    *isamp = idone * channels;
    *osamp = odone * channels;
    return ZUV_SUCCESS;
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    size_t isamp = 0;
    return flow(effp, nullptr, obuf, &isamp, osamp);
}

int stop(zuv_effect_t* effp)
{
    splice_priv_t& p = kwo_priv<splice_priv_t>(effp);
    // splices_pos counts the splices carried through to an emptied buffer, so the difference is
    // the number left undone.
    if (p.splices_pos != p.nsplices)
        kwo_effect_warn(effp)("Input audio too short; splices not made: %u", p.nsplices - p.splices_pos);
    free(p.buffer);
    p.buffer = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_splice_effect_fn(void)
{
    // Static, like the handler, which is built on the first call and must stay valid after the
    // function returns.
    static char* usage;
    static const zuv_effect_handler_t handler = {
        .name = "splice",
        .usage = kwo_usage_lines(&usage, s_usage_lines, sizeof s_usage_lines / sizeof *s_usage_lines),
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(splice_priv_t),
    };
    return &handler;
}
