// gain, norm and vol through the program, with the expected samples worked
// out here from the input; the headroom hand-over between a making and a
// reclaiming gain in a chain built in-process; the clipping guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// Both aliases fix the sample type to 32 bits, so the raw input file and the captured output are
// packed and unpacked at the same width.
constexpr auto bytes_of = zt::bytes_of<int32_t>;
constexpr auto samples_of = zt::values_of<int32_t>;
using zt::chain_names;

// This is the positive limit, 2^31 - 1. The negative limit lies one step further out, so code that
// cares about it writes -2147483648 instead of negating this.
constexpr double full_scale = 2147483647.;

// Rounding as the effects do it: halves away from zero, clipped.
int32_t round_clip(double x)
{
    // Rounding comes before clamping, and clamping before the cast, because converting an
    // out-of-range double to int32_t is undefined. For example 2147483647.6 rounds to 2147483648
    // and is then held at 2147483647.
    x = std::round(x);
    return (int32_t)std::clamp(x, -2147483648., full_scale);
}

std::vector<int32_t> scaled(const std::vector<int32_t>& in, double factor)
{
    std::vector<int32_t> out;
    for (int32_t s : in)
        out.push_back(round_clip(s * factor));
    return out;
}

// Converts decibels to an amplitude ratio, hence the division by 20 and not 10: 20 dB gives 10, 6
// dB about 1.9953, and -6 dB about 0.501.
double db(double value)
{
    return std::pow(10., value / 20);
}

// Runs the samples (32-bit raw at 8000 Hz) through the effects to 32-bit raw
// on standard output.
struct level_run {
    // The directory is a member so that its lifetime matches that of the run that reads the input
    // file from it.
    zt::scratch_dir dir;
    zt::run_result result;
    std::vector<int32_t> out;

    // The constructor does the whole run but checks nothing, so a test has to look at
    // result.status itself. Bad-argument tests rely on this to inspect a failed run. The options
    // come first on the command line, ahead of the input's format, and the effects come last,
    // after the output.
    level_run(const std::vector<int32_t>& in, unsigned channels, std::vector<std::string> effects,
              std::vector<std::string> options = {})
    {
        zt::write_file(dir.file("in.s32"), bytes_of(in));
        std::vector<std::string> args = options;
        // The list ends with "-c" so that the channel count pushed next becomes its value.
        // Swapping the two would break the command line.
        for (const char* a : {"-t", "s32", "-r", "8000", "-c"})
            args.push_back(a);
        args.push_back(std::to_string(channels));
        args.push_back(dir.file("in.s32"));
        for (const char* a : {"-t", "s32", "-"})
            args.push_back(a);
        args.insert(args.end(), effects.begin(), effects.end());
        result = zt::run("zuv", args);
        out = samples_of(result.out);
    }
};

// Picks one channel out of interleaved frames: with c = 1 and channels = 2 it takes indices 1, 3,
// 5 and so on. The channel number c counts from 0 and must be below channels, which must not be 0
// or the loop would never advance.
std::vector<int32_t> channel(const std::vector<int32_t>& frames, unsigned c, unsigned channels)
{
    std::vector<int32_t> out;
    for (size_t i = c; i < frames.size(); i += channels)
        out.push_back(frames[i]);
    return out;
}

// The cast makes the multiplication a double one. As int32_t, a sample of 2^30 squared would be
// 2^60 and overflow. The input must not be empty, since the mean would then be 0 / 0.
double rms(const std::vector<int32_t>& samples)
{
    double sum = 0;
    for (int32_t s : samples)
        sum += (double)s * s;
    return std::sqrt(sum / (double)samples.size());
}

// Returns the largest magnitude of either sign, or 0 for no samples. The work is done in 64 bits
// because the magnitude of INT32_MIN is 2^31, which does not fit in 32. That case is reported as
// INT32_MAX, so the result does not tell the two ends of the range apart.
int32_t peak(const std::vector<int32_t>& samples)
{
    int64_t most = 0;
    for (int32_t s : samples)
        most = std::max<int64_t>(most, std::llabs(s));
    return (int32_t)std::min<int64_t>(most, INT32_MAX);
}

// A mono test signal with odd values, peaking at +2^30 and -2^29 (-6 dBFS).
std::vector<int32_t> mono_signal()
{
    // The sine plus its offset stays below 5e8 + 74070, which is less than 2^29 = 536870912. The
    // two values planted below are therefore the true extremes of their signs, and tests can
    // derive normalising factors from them without scanning.
    std::vector<int32_t> v;
    for (int i = 0; i < 3000; ++i)
        v.push_back((int32_t)(std::sin(i * 0.01) * 5e8) + 12345 * (i % 7));
    v[100] = 1 << 30;
    v[200] = -(1 << 29);
    return v;
}

// The comparison is exact, so the effect has to round the product the way round_clip does. At 6 dB
// the largest sample, 2^30, becomes about 2142396600, still inside the range, so no case here
// depends on clipping.
TEST(Gain, FixedGainInDecibels)
{
    const std::vector<int32_t> in = mono_signal();
    for (const char* gain : {"0", "6", "-3", "-10.5", "1e-3"}) {
        SCOPED_TRACE(gain);
        level_run r(in, 1, {"gain", gain});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.out, scaled(in, db(atof(gain))));
    }
}

// Runs the program directly because level_run feeds 32-bit input, and here the input has to be 16
// bits wide for a change of precision to show. A gain of 0 dB, given or by default, must report 16
// bits. A fractional gain, normalising, and the limiter even at 0 dB must report 32.
TEST(Gain, KeepsInputPrecisionOnlyForWholeFactors)
{
    zt::scratch_dir dir;
    // 200 bytes make 100 mono samples. Both bytes of a sample are equal, so the byte order does
    // not matter.
    zt::write_file(dir.file("in.s16"), std::string(200, '\x11'));
    struct Case {
        std::vector<std::string> effect;
        std::string bits;
    } cases[] = {
        {{"gain", "0"}, "16 bits"},
        {{"gain"}, "16 bits"},
        {{"gain", "0.5"}, "32 bits"},
        {{"gain", "-n"}, "32 bits"},
        {{"gain", "-l", "0"}, "32 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect.back());
        std::vector<std::string> args = {"-V4", "-r", "8000", "-c", "1", dir.file("in.s16"),
                                         "-t", "s32", "-"};
        args.insert(args.end(), c.effect.begin(), c.effect.end());
        const zt::run_result r = zt::run("zuv", args);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t at = r.err.find("effects chain: gain");
        ASSERT_NE(at, std::string::npos) << r.err;
        // The search is confined to the rest of the gain's own line, as the same words in another
        // line would otherwise satisfy it. If no newline follows, the count is huge and substr
        // stops at the end of the text.
        EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(c.bits), std::string::npos)
            << r.err;
    }
}

TEST(Gain, ClippingIsCountedAndReported)
{
    std::vector<int32_t> in = mono_signal();
    // These are the samples meant to clip. The largest of the others, 2^30, stays in range at 6
    // dB, which is what makes the count of 2 in the message exact.
    in[10] = INT32_MAX;
    in[20] = INT32_MIN;
    level_run r(in, 1, {"gain", "6"});
    ASSERT_EQ(r.result.status, 0);
    EXPECT_EQ(r.out, scaled(in, db(6)));
    // Only the two full-scale samples fall outside (6 dB is a little under 2).
    EXPECT_NE(r.result.err.find("gain clipped 2 samples; decrease volume?"), std::string::npos)
        << r.result.err;
}

TEST(Gain, NormalisesThePeakToFullScaleOrALevel)
{
    const std::vector<int32_t> in = mono_signal();
    // The smaller of the two signs' headroom decides. The positive peak allows (2^31 - 1) / 2^30,
    // just under 2, and the negative one 2^31 / 2^29 = 4, so the factor is just under 2.
    const double to_full_scale = std::min(full_scale / (1 << 30), 2147483648. / (1 << 29));
    struct Case {
        std::vector<std::string> effect;
        double factor;
    } cases[] = {
        {{"gain", "-n"}, to_full_scale},
        {{"gain", "-n", "-3"}, to_full_scale * db(-3)},
        {{"gain", "-n", "-l"}, to_full_scale},  // the limiter with a factor of 1 is nearly linear
        {{"norm"}, to_full_scale},
        {{"norm", "-3"}, to_full_scale * db(-3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect.size() > 1 ? c.effect[0] + " " + c.effect.back() : c.effect[0]);
        level_run r(in, 1, c.effect);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        ASSERT_EQ(r.out.size(), in.size());
        const std::vector<int32_t> want = scaled(in, c.factor);
        // One step of tolerance covers a factor that is reached by a slightly different
        // calculation, and the slight bend of the limiter in the -l case.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(r.out[i], want[i], 1) << "sample " << i;
    }
    // The exact values pin the factor (2^31 - 1) / 2^30. Sample 100 lands on 2^31 - 1 precisely.
    // Sample 200 becomes -1073741823.5, which rounds away from zero to -2^30.
    level_run peak_doubled(in, 1, {"gain", "-n"});
    EXPECT_EQ(peak_doubled.out[100], INT32_MAX);
    EXPECT_EQ(peak_doubled.out[200], -(1 << 30));
}

// Stereo frames whose channels peak at 0.25 and 0.5 of full scale.
std::vector<int32_t> stereo_peaks(double first, double second)
{
    std::vector<int32_t> v;
    for (int i = 0; i < 2000; ++i) {
        // The phase runs to just under 6 radians, far enough to pass both the crest and the
        // trough. The sampled peaks, further cut by the truncating casts, fall slightly short of
        // the given levels, so tests measure them with peak().
        const double x = std::sin(i * 0.003);
        v.push_back((int32_t)(x * first * full_scale));
        v.push_back((int32_t)(x * second * full_scale));
    }
    return v;
}

// With peaks near 0.25 and 0.5, -e has to double the left channel and leave the right one alone.
// With -en each channel gets its own factor and both reach full scale. With -n alone the common
// factor of about 2 keeps the left at half the level of the right.
TEST(Gain, EqualisesChannelPeaksOrNormalisesEachChannel)
{
    const std::vector<int32_t> in = stereo_peaks(0.25, 0.5);
    const std::vector<int32_t> left = channel(in, 0, 2), right = channel(in, 1, 2);
    const double left_peak = peak(left) / full_scale, right_peak = peak(right) / full_scale;

    level_run equalised(in, 2, {"gain", "-e"});
    ASSERT_EQ(equalised.result.status, 0) << equalised.result.err;
    const std::vector<int32_t> want_left = scaled(left, right_peak / left_peak);
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_NEAR(channel(equalised.out, 0, 2)[i], want_left[i], 1) << i;
        ASSERT_NEAR(channel(equalised.out, 1, 2)[i], right[i], 1) << i;
    }

    level_run each(in, 2, {"gain", "-en"});
    ASSERT_EQ(each.result.status, 0) << each.result.err;
    EXPECT_NEAR(peak(channel(each.out, 0, 2)), full_scale, 2);
    EXPECT_NEAR(peak(channel(each.out, 1, 2)), full_scale, 2);

    // Without -e both channels share one factor.
    level_run joint(in, 2, {"gain", "-n"});
    // The tolerance is wider here because the input was truncated to whole steps, and the common
    // factor of about 2 doubles that loss in the left channel.
    EXPECT_NEAR(peak(channel(joint.out, 0, 2)), full_scale / 2, 4);
    EXPECT_NEAR(peak(channel(joint.out, 1, 2)), full_scale, 2);
}

// Left: quiet with one spike (high crest factor); right: a steady louder tone.
std::vector<int32_t> unbalanced()
{
    // The left channel has an RMS of about 1.65e7 and the right about 5.66e8, so balancing asks
    // for a factor of about 34 on the left. The tone then peaks near 6.9e8 and still fits, while
    // the spike of 2^29 would go far beyond full scale. That leaves exactly one sample to clip.
    std::vector<int32_t> v;
    for (int i = 0; i < 4000; ++i) {
        v.push_back((int32_t)(std::sin(i * 0.02) * 2e7));
        v.push_back((int32_t)(std::sin(i * 0.013) * 8e8));
    }
    // Index 2 * 1000 is the left sample of frame 1000, since even indices belong to the left
    // channel.
    v[2 * 1000] = 1 << 29;
    return v;
}

// The same input goes through both kinds of balancing. With -B the quiet channel is raised by the
// full factor and its spike clips. With -b both channels are scaled down together until the spike
// just fits: the left ends up about 4 times its level and the right at about 0.12 of its own.
TEST(Gain, BalancesChannelRms)
{
    const std::vector<int32_t> in = unbalanced();
    const double right_rms = rms(channel(in, 1, 2));

    level_run loose(in, 2, {"gain", "-B"});
    ASSERT_EQ(loose.result.status, 0) << loose.result.err;
    EXPECT_EQ(channel(loose.out, 1, 2), channel(in, 1, 2));  // the louder one stays as it was
    EXPECT_EQ(peak(channel(loose.out, 0, 2)), INT32_MAX);    // the spike clips
    EXPECT_NE(loose.result.err.find("gain clipped 1 samples"), std::string::npos)
        << loose.result.err;
    // The expectation goes through scaled(), so the spike is clipped here as well and needs no
    // special case in the loop.
    const std::vector<int32_t> want = scaled(channel(in, 0, 2), right_rms / rms(channel(in, 0, 2)));
    const std::vector<int32_t> got = channel(loose.out, 0, 2);
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1) << i;

    level_run guarded(in, 2, {"gain", "-b"});
    ASSERT_EQ(guarded.result.status, 0) << guarded.result.err;
    EXPECT_EQ(guarded.result.err.find("clipped"), std::string::npos) << guarded.result.err;
    const std::vector<int32_t> left = channel(guarded.out, 0, 2), right = channel(guarded.out, 1, 2);
    // The ratio of the two RMS values is the point of -b: lowering the level to avoid clipping
    // must hit both channels equally, or the balance would be lost again.
    EXPECT_NEAR(rms(left) / rms(right), 1, 1e-6);
    EXPECT_NEAR(peak(left), full_scale, 2);
    EXPECT_LT(peak(right), peak(channel(in, 1, 2)));

    // Without clipping the peak need not be lowered: -b changes nothing then.
    const std::vector<int32_t> mild_in = stereo_peaks(0.2, 0.4);
    // The quieter channel is doubled from 0.2 to 0.4, far below full scale. So the louder one must
    // come back bit for bit.
    level_run mild(mild_in, 2, {"gain", "-b"});
    EXPECT_NEAR(peak(channel(mild.out, 0, 2)), peak(channel(mild_in, 1, 2)), 2);
    EXPECT_EQ(channel(mild.out, 1, 2), channel(mild_in, 1, 2));

    // Normalising after balancing makes the two variants agree. They also equal plain -b on this
    // input, because there the spike has already been brought to full scale.
    level_run bn(in, 2, {"gain", "-B", "-n"}), bn2(in, 2, {"gain", "-bn"});
    EXPECT_EQ(bn.out, bn2.out);
    EXPECT_EQ(bn.out, guarded.out);
}

// The limiter's curve, as the effect's documentation gives it.
int32_t soft_limited(double x, double factor)
{
    const double limiter = (1 - 1 / factor) / full_scale;
    // Zero has to be handled first, as the formula divides by x.
    if (x == 0)
        return 0;
    // Adding or subtracting 0.5 before the truncating cast rounds to the nearest step on both
    // sides of zero.
    return (int32_t)(x < 0 ? 1 / (1 / x - limiter) - 0.5 : 1 / (limiter + 1 / x) + 0.5);
}

TEST(Gain, LimiterReachesFullScaleWithoutClipping)
{
    std::vector<int32_t> in = mono_signal();
    in[10] = INT32_MAX;
    // INT32_MIN + 1 is the exact mirror of INT32_MAX, so both ends reach the limit of the curve
    // with the same magnitude.
    in[20] = INT32_MIN + 1;
    level_run r(in, 1, {"gain", "-l", "6"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.err.find("clipped"), std::string::npos) << r.result.err;
    ASSERT_EQ(r.out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], soft_limited(in[i] * db(6), db(6))) << i;
    EXPECT_EQ(r.out[10], INT32_MAX);
    EXPECT_EQ(r.out[20], INT32_MIN + 1);
    // Small values are almost only multiplied.
    EXPECT_NEAR(r.out[1] / (in[1] * db(6)), 1, 0.01);
}

// In-process chain pieces: a source of fixed frames, a filter-like stage that
// asks the gain before it for headroom and boosts by the same amount, a sink.
struct source_priv {
    const std::vector<int32_t>* samples;
    size_t pos;
};

// On entry *osamp is the room in obuf, on return the number of samples written. Once the samples
// are used up, a call delivers 0 and reports the end of the audio.
int source_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    auto& p = kwo_priv<source_priv>(effp);
    const size_t n = std::min(*osamp, p.samples->size() - p.pos);
    std::copy_n(p.samples->data() + p.pos, n, obuf);
    p.pos += n;
    *osamp = n;
    return n ? ZUV_SUCCESS : ZUV_EOF;
}

// Has a drain function but no flow function: as the first effect in the chain it produces audio
// without being fed any.
const zuv_effect_handler_t source_handler = {
    "source", nullptr, ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_LENGTH, nullptr, nullptr, nullptr,
    source_drain, nullptr, nullptr, sizeof(source_priv)};

struct boost_priv {
    double factor;
};

// Dividing the shared multiplier is how the boost asks for headroom: a boost of 4 turns a
// multiplier of 1 into 0.25. The gain ahead of it is to apply that and so cancel the boost in
// advance. Without a multiplier there is nobody to ask, and the samples are simply boosted.
int boost_start(zuv_effect_t* effp)
{
    if (effp->in_signal.mult)
        *effp->in_signal.mult /= kwo_priv<boost_priv>(effp).factor;
    return ZUV_SUCCESS;
}

// Handles as many samples as both buffers allow and reports the same count for input and output.
// Results go through round_clip, so missing headroom would show up as flattened peaks in the final
// output.
int boost_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
               size_t* osamp)
{
    const size_t n = std::min(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i)
        obuf[i] = round_clip(ibuf[i] * kwo_priv<boost_priv>(effp).factor);
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t boost_handler = {
    "boost", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, boost_start, boost_flow, nullptr, nullptr,
    nullptr, sizeof(boost_priv)};

struct sink_priv {
    std::vector<int32_t>* out;
};

// Takes everything offered by leaving *isamp as it is, and sets *osamp to 0 because nothing is
// passed on. The samples are appended to the vector that headroom_chain returns.
int sink_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t*, size_t* isamp,
              size_t* osamp)
{
    kwo_priv<sink_priv>(effp).out->insert(kwo_priv<sink_priv>(effp).out->end(), ibuf, ibuf + *isamp);
    *osamp = 0;
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t sink_handler = {
    "sink", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, nullptr, sink_flow, nullptr, nullptr,
    nullptr, sizeof(sink_priv)};

// Adds the program's own gain effect, configured from command-line words without the effect's name
// in front. args is taken by value so that argv can point into writable strings that last for the
// call. The result of adding is returned and left to the caller to check.
int add_gain(zuv_effects_chain_t* chain, zuv_signalinfo_t& signal, std::vector<std::string> args)
{
    zuv_effect_t* effp = zuv_create_effect(zuv_find_effect("gain"));
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    EXPECT_EQ(zuv_effect_options(effp, (int)argv.size(), argv.data()), ZUV_SUCCESS);
    // The same signal serves as input and output description, so what one effect changes in it is
    // seen by the next one added.
    const int result = zuv_add_effect(chain, effp, &signal, &signal);
    free(effp);
    return result;
}

// Counterpart of add_gain for the handlers defined above, which have no options to parse. It
// returns void because ASSERT_EQ needs that, and a failure leaves this function but not the
// caller.
template <class P>
void add_own(zuv_effects_chain_t* chain, zuv_signalinfo_t& signal,
             const zuv_effect_handler_t& handler, const P& init)
{
    zuv_effect_t* effp = zuv_create_effect(&handler);
    // The private data must be in place before the effect joins the chain, as boost_start already
    // reads the factor.
    kwo_priv<P>(effp) = init;
    ASSERT_EQ(zuv_add_effect(chain, effp, &signal, &signal), ZUV_SUCCESS);
    free(effp);
}

// source, gain -h, boost, gain -r, sink.
std::vector<int32_t> headroom_chain(const std::vector<int32_t>& in, double boost)
{
    std::vector<int32_t> out;
    zuv_signalinfo_t signal = {8000, 1, 32, in.size(), nullptr};
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    add_own(chain, signal, source_handler, source_priv{&in, 0});
    EXPECT_EQ(add_gain(chain, signal, {"-h"}), ZUV_SUCCESS);
    add_own(chain, signal, boost_handler, boost_priv{boost});
    EXPECT_EQ(add_gain(chain, signal, {"-r"}), ZUV_SUCCESS);
    add_own(chain, signal, sink_handler, sink_priv{&out});
    EXPECT_EQ(zuv_flow_effects(chain, nullptr, nullptr), ZUV_SUCCESS);
    zuv_delete_effects_chain(chain);
    return out;
}

// Follows a peak of 0.4 through the chain. With boost 2 it goes to 0.2, back to 0.4, and the
// reclaim doubles it to 0.8. With boost 4 it goes to 0.1 and back to 0.4, where the wanted factor
// of 4 would give 1.6, so the reclaim has to stop at full scale.
TEST(GainHeadroom, LaterGainReclaimsWhatTheAudioAllows)
{
    std::vector<int32_t> in;
    for (int i = 0; i < 20000; ++i)
        in.push_back((int32_t)(std::sin(i * 0.001) * 0.4 * full_scale));

    // Boost 2 on a 0.4 peak: the headroom taken first is all given back.
    {
        // Each block has its own capture, so messages from one run cannot satisfy or spoil the
        // check in the other.
        zt::message_capture messages(3);
        const std::vector<int32_t> out = headroom_chain(in, 2);
        ASSERT_EQ(out.size(), in.size());
        // Halving can be off by 0.5, the boost doubles that to 1 and the reclaim to 2, and the
        // last rounding adds up to 0.5. That makes 2.5 at most, hence a tolerance of 3.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(out[i], in[i] * 2., 3) << i;
        EXPECT_FALSE(messages.contains("not reclaimed"));
    }
    // Boost 4: the peak is back at 0.4 after the boost, so only a factor of
    // 2.5 of the 4 can come back, and the shortfall is reported.
    {
        zt::message_capture messages(3);
        const std::vector<int32_t> out = headroom_chain(in, 4);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_NEAR(peak(out), full_scale, 8);
        int32_t most = INT32_MIN, least = INT32_MAX;
        for (int32_t s : in) {
            // Repeats the rounding of the first gain and of the boost, because the extremes after
            // the boost can differ from those of the input: a sample of 5 becomes 1 and then 4.
            const int32_t boosted = round_clip(round_clip(s * 0.25) * 4.);
            most = std::max(most, boosted);
            least = std::min(least, boosted);
        }
        // The tighter of the two signs limits the factor. Dividing by the negative least makes the
        // second ratio positive too.
        const double allowed = std::min(full_scale / most, -2147483648. / least);
        char expected[64];
        // The text must match digit for digit, so it is formatted here with three significant
        // digits. With about 2.5 allowed out of 4 the shortfall is a factor of 1.6, or about 4.08
        // dB.
        snprintf(expected, sizeof expected, "%.3gdB not reclaimed", 20 * std::log10(4 / allowed));
        EXPECT_TRUE(messages.contains(expected)) << expected;
    }
}

// The options themselves parse, and the refusal comes from the state of the chain. That is why the
// status is 2 here, against 1 for the argument errors below.
TEST(GainHeadroom, ReclaimNeedsHeadroomTakenBefore)
{
    level_run r(mono_signal(), 1, {"gain", "-r"});
    EXPECT_EQ(r.result.status, 2);
    EXPECT_NE(r.result.err.find("gain: can't reclaim headroom"), std::string::npos)
        << r.result.err;
}

TEST(LevelArguments, BadArgumentsGiveUsageAndStatusOne)
{
    // Conflicting options must be caught whether given as separate words (-e -b) or as a cluster
    // (-Br), and they print no usage text. A cluster with an unknown letter names that letter
    // alone. For vol, the limiter gain is refused at 0, at 1, and together with a gain below 1.
    struct Case {
        std::vector<std::string> effect;
        const char* message;  // fragment expected on standard error
        bool usage;           // whether the usage text follows
    } cases[] = {
        {{"gain", "-x"}, "invalid option `-x'", true},
        {{"gain", "-nq", "3"}, "invalid option `-q'", true},
        {{"gain", "-e", "-b"}, "only one of -e, -B, -b, -r may be given", false},
        {{"gain", "-Br"}, "only one of -e, -B, -b, -r may be given", false},
        {{"gain", "-n", "-r"}, "only one of -n, -r may be given", false},
        {{"gain", "-lh"}, "only one of -l, -h may be given", false},
        {{"gain", "3dB"}, "parameter `fixed_gain' must be between -inf and inf", true},
        {{"gain", "loud"}, "usage: [-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]", true},
        {{"gain", "1", "2"}, "usage: [-e|-b|-B|-r]", true},
        {{"gain", "1", "-n"}, "usage: [-e|-b|-B|-r]", true},
        {{"norm", "1", "2"}, "usage: [level]", true},
        {{"norm", "-x"}, "invalid option `-x'", true},
        {{"vol"}, "usage: GAIN [TYPE [LIMITERGAIN]]", true},
        {{"vol", "x"}, "usage: GAIN", true},
        {{"vol", "2", "decibel"}, "usage: GAIN", true},
        {{"vol", "2dBx"}, "usage: GAIN", true},
        {{"vol", "2", "dB", "x"}, "usage: GAIN", true},
        {{"vol", "0.5", "amplitude", "0.05"}, "usage: GAIN", true},
        {{"vol", "2", "amplitude", "1"}, "usage: GAIN", true},
        {{"vol", "2", "amplitude", "0"}, "usage: GAIN", true},
        {{"vol", "2", "amplitude", "0.1x"}, "usage: GAIN", true},
        {{"vol", "2", "amplitude", "0.1", "3"}, "usage: GAIN", true},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& w : c.effect)
            name += w + " ";
        SCOPED_TRACE(name);
        level_run r({1, 2, 3}, 1, c.effect);
        EXPECT_EQ(r.result.status, 1);
        EXPECT_NE(r.result.err.find(c.message), std::string::npos) << r.result.err;
        // Compares in both directions: usage text that appears where none is expected fails the
        // case as well.
        EXPECT_EQ(r.result.err.find("usage:") != std::string::npos, c.usage) << r.result.err;
    }
}

TEST(LevelArguments, GainUsageListsEveryOption)
{
    level_run r({1}, 1, {"gain", "-?"});
    // Some fragments run across a line break, so they check the order of neighbouring lines
    // besides their wording.
    for (const char* line :
         {"-e\t Equalise channels: peak to that with max peak;\n",
          "\t   Note -Bn = -bn\n", "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0\n",
          "\t   present, is subject to reclaim by a subsequent gain -r\ngain-dB\t Apply gain in dB"})
        EXPECT_NE(r.result.err.find(line), std::string::npos) << line;
}

TEST(Vol, AmplitudePowerAndDecibelForms)
{
    const std::vector<int32_t> in = mono_signal();
    // The type may be abbreviated, attached to the number, or written in capitals. A power value
    // is turned into an amplitude by its square root with the sign kept: 4 gives 2, and -4 gives
    // -2.
    struct Case {
        std::vector<std::string> effect;
        double factor;
    } cases[] = {
        {{"vol", "2"}, 2},
        {{"vol", "-1"}, -1},
        {{"vol", "0.3", "amp"}, 0.3},
        {{"vol", "6dB"}, db(6)},
        {{"vol", "6", "dB"}, db(6)},
        {{"vol", "-4.5", "DB"}, db(-4.5)},
        {{"vol", "4", "power"}, 2},
        {{"vol", "-4", "p"}, -2},
        {{"vol", "0.5power"}, std::sqrt(0.5)},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& w : c.effect)
            name += w + " ";
        SCOPED_TRACE(name);
        level_run r(in, 1, c.effect);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.out, scaled(in, c.factor));
    }
}

TEST(Vol, UnityGainLeavesTheChain)
{
    for (const char* unity : {"1", "0dB", "1 power"}) {
        SCOPED_TRACE(unity);
        std::vector<std::string> effect = {"vol", unity};
        // "1 power" is just a label for the trace; the program must get the number and the type as
        // two words.
        if (!strcmp(unity, "1 power"))
            effect = {"vol", "1", "power"};
        level_run r(mono_signal(), 1, effect, {"-V3"});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_NE(r.result.err.find("vol: has no effect in this configuration"), std::string::npos)
            << r.result.err;
        EXPECT_EQ(chain_names(r.result.err), (std::vector<std::string>{"input", "output"}));
        // mono_signal() yields the same samples on every call, so the output can be compared with
        // a freshly made copy.
        EXPECT_EQ(r.out, mono_signal());
    }
}

TEST(Vol, LimiterBendsPeaksToFullScale)
{
    const double gain = 2, limiter_gain = 0.05;
    // The point where the plain gain and the flatter line meet: 2 * s = full_scale - 0.05 *
    // (full_scale - s) gives s = 0.95 / 1.95 of full scale, about 0.487. Starting the bend there
    // leaves no jump in the curve.
    const double threshold = (1 - limiter_gain) * full_scale / (gain - limiter_gain);
    // The first channel passes the threshold in both directions and the second, peaking at 0.3,
    // stays below it, so bent and straight samples alternate.
    std::vector<int32_t> in = stereo_peaks(1, 0.3);
    in[0] = INT32_MAX;
    in[2] = INT32_MIN;
    std::vector<int32_t> want;
    size_t bent = 0;
    for (int32_t s : in) {
        double y = gain * s;
        if (s > threshold) {
            y = full_scale - limiter_gain * (full_scale - s);
            ++bent;
        } else if (s < -threshold) {
            // For INT32_MIN the sum full_scale + s is -1, which gives -2147483647.05 and rounds to
            // -2147483647.
            y = std::max(-(full_scale - limiter_gain * (full_scale + s)), -2147483648.);
            ++bent;
        }
        want.push_back(round_clip(y));
    }
    // Makes sure the input really exercises the bend; otherwise the comparison would prove little
    // about the limiter.
    ASSERT_GT(bent, 100u);

    level_run r(in, 2, {"vol", "2", "amplitude", "0.05"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.out[0], INT32_MAX);
    EXPECT_EQ(r.result.err.find("clipped"), std::string::npos) << r.result.err;
    // The count covers both channels, and the cast drops the fraction: about 1400 bent samples out
    // of 4000 are reported as 35 percent.
    const std::string report = "vol: limited " + std::to_string(bent) + " values (" +
        std::to_string((int)(bent * 100. / (double)in.size())) + " percent).";
    EXPECT_NE(r.result.err.find(report), std::string::npos) << r.result.err;

    // Without the limiter the same gain clips.
    level_run hard(in, 2, {"vol", "2"});
    EXPECT_NE(hard.result.err.find("vol clipped"), std::string::npos) << hard.result.err;
}

// The front end's clipping guard, now that gain exists.
struct guard_run {
    zt::scratch_dir dir;
    zt::run_result result;
    std::vector<int16_t> out;

    // in: 32-bit samples; narrow: given as 16-bit samples instead.
    guard_run(const std::vector<int32_t>& in, std::vector<std::string> options,
              std::vector<std::string> effects, bool narrow = false)
    {
        std::string bytes = bytes_of(in);
        if (narrow) {
            std::vector<int16_t> top;
            // Keeps the upper 16 bits, so the narrow file holds the same signal at the output's
            // own precision.
            for (int32_t s : in)
                top.push_back((int16_t)(s >> 16));
            bytes.assign(reinterpret_cast<const char*>(top.data()), top.size() * 2);
        }
        zt::write_file(dir.file("in.raw"), bytes);
        std::vector<std::string> args = {"-V4"};
        args.insert(args.end(), options.begin(), options.end());
        for (const char* a : {"-t", narrow ? "s16" : "s32", "-r", "8000", "-c", "1"})
            args.push_back(a);
        args.push_back(dir.file("in.raw"));
        for (const char* a : {"-t", "s16", "-"})
            args.push_back(a);
        args.insert(args.end(), effects.begin(), effects.end());
        result = zt::run("zuv", args);
        out.resize(result.out.size() / 2);
        // An empty vector may have a null data pointer, which memcpy must not be given, even for 0
        // bytes.
        if (!out.empty())
            memcpy(out.data(), result.out.data(), out.size() * 2);
    }
};

// Whole 16-bit steps across the range, full scale at both ends.
std::vector<int32_t> ramp()
{
    std::vector<int32_t> v;
    // Adding 32768 puts each value exactly between two 16-bit steps, where rounding is most easily
    // wrong: for i = 3, adding half a step and shifting by 16 gives 4.
    for (int i = -16000; i < 16000; i += 7)
        v.push_back(i * 65536 + 32768);
    v.push_back(INT32_MAX);
    v.push_back(INT32_MIN);
    return v;
}

TEST(ClippingGuard, AttenuatesForTheOutputRounding)
{
    const std::vector<int32_t> in = ramp();
    // -D keeps the dither effect out of the chain, so the output samples can be predicted exactly.
    guard_run r(in, {"-G", "-D"}, {});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(chain_names(r.result.err), (std::vector<std::string>{"input", "gain", "output"}));
    // Room for rounding to 16 bits: 1 - 2^15 / (2^31 - 1) of the level.
    const double factor = 1 - std::ldexp(1, 15) / full_scale;
    ASSERT_EQ(r.out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const int32_t level = round_clip(in[i] * factor);
        // Adding half a step cannot overflow thanks to the factor: INT32_MAX is lowered to
        // 2147450879, and adding 32768 gives 2147483647 again, which shifts down to 32767.
        ASSERT_EQ(r.out[i], (int16_t)((level + 32768) >> 16)) << i;
    }
    EXPECT_EQ(r.result.err.find("clipped"), std::string::npos) << r.result.err;
    // Without the guard INT32_MAX would round up to 32768, one beyond the 16-bit range. INT32_MIN
    // becomes -32768, which fits, so one sample is reported.
    guard_run unguarded(in, {"-D"}, {});
    EXPECT_NE(unguarded.result.err.find("clipped 1 samples"), std::string::npos)
        << unguarded.result.err;

    // 16 bits in and out need no room: the guard's gain passes the samples as they are.
    guard_run same(in, {"-G"}, {}, true);
    ASSERT_EQ(same.result.status, 0) << same.result.err;
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(same.out[i], (int16_t)(in[i] >> 16)) << i;
}

TEST(ClippingGuard, NormIsGuardedNormalisation)
{
    std::vector<int32_t> in;
    for (int i = 0; i < 4000; ++i)
        in.push_back((int32_t)(std::sin(i * 0.01) * 5e8));
    for (const char* option : {"--norm", "--norm=-6"}) {
        SCOPED_TRACE(option);
        guard_run r(in, {option, "-D"}, {});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(chain_names(r.result.err), (std::vector<std::string>{"input", "gain", "output"}));
        const double level = strchr(option, '=') ? db(-6) : 1;
        int most = 0;
        for (int16_t s : r.out)
            most = std::max(most, std::abs((int)s));
        EXPECT_NEAR(most, 32767 * level, 2);
        EXPECT_EQ(r.result.err.find("clipped"), std::string::npos) << r.result.err;
    }
}

TEST(ClippingGuard, GainEffectsSwitchTheGuard)
{
    // None of the effect lists names gain, so every gain in an expected chain was put there by the
    // guard, and its position shows where the guard acted.
    struct Case {
        std::vector<std::string> effects;
        std::vector<std::string> chain;
    } cases[] = {
        // A gain effect first needs nothing in front; trim then gets the
        // headroom gain, and the running multiplier is 1 at the end, so no
        // further gain follows.
        {{"vol", "0.5", "trim", "0", "0.1"}, {"input", "vol", "gain", "trim", "output"}},
        {{"trim", "0", "0.1"}, {"input", "gain", "trim", "output"}},
        // A gain effect at the end leaves no multiplier: the guard adds its
        // own headroom gain after it.
        {{"vol", "0.5"}, {"input", "vol", "gain", "output"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effects[0] + " ... " + c.effects.back());
        guard_run r(ramp(), {"-G", "-D"}, c.effects);
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(chain_names(r.result.err), c.chain);
    }
    // A gain effect after a guarded stretch gets a reclaiming gain in front of
    // it only when something in between took headroom; with nothing to take
    // back the guard just moves on (a reclaiming gain would refuse the chain).
    guard_run r(ramp(), {"-G", "-D"}, {"trim", "0", "0.1", "vol", "0.5"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(chain_names(r.result.err),
              (std::vector<std::string>{"input", "gain", "trim", "vol", "gain", "output"}));
}

// The headroom gain the guard adds before the automatic dither counts as
// guarding: the dither does not get a second one.
TEST(ClippingGuard, OneGainBeforeTheAutomaticDither)
{
    // -D is left out on purpose, so that the automatic dither joins the chain.
    guard_run r(ramp(), {"-G"}, {"vol", "0.5"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(chain_names(r.result.err), (std::vector<std::string>{"input", "vol", "gain", "dither", "output"}));
}

}  // namespace
