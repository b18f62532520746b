// chorus, flanger and phaser through the program, checked against models
// of their formulas written independently in numpy (sweep tables included),
// the sweep rate measured on a tone, and the argument errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"
#include "tone_measure.h"

namespace {

using samples_t = std::vector<int32_t>;
// The element type is fixed at 32 bits because these bytes are read back twice, by the program as
// "-t s32" and by the script as '<i4'; both would misread any other width.
constexpr auto bytes_of = zt::bytes_of<int32_t>;

// The models. Each reads the input, runs the effect's formulas as the
// descriptions give them, and compares with the program's output.
const char* const k_models = R"(
import sys
import numpy as np
from math import pi, floor

f32 = np.float32

def table(shape, n, lo, hi, phase, kind):
    off = int(phase / (2 * pi) * n + 0.5)
    p = (np.arange(n) + off) % n
    r = hi - lo
    if shape == 'sine':
        v = (1 + np.sin(2 * pi * p / n)) / 2 * r + lo
    else:
        q = (4 * p) // n
        x = 2.0 * p / n
        v = np.where(q == 0, (x + 0.5) * r + lo, np.where(q == 3, (x - 1.5) * r + lo, (1.5 - x) * r + lo))
    if kind == 'int':
        return [int(t) for t in np.where(v < 0, np.ceil(v - 0.5), np.floor(v + 0.5))]
    return [float(t) for t in v.astype(np.float32)]

def round_clip(x):
    if x >= 2147483647.5: return 2147483647
    if x <= -2147483648.5: return -2147483648
    return int(x + 0.5) if x >= 0 else int(x - 0.5)

def clip24(x):
    t = int(float(x))
    return max(-8388608, min(8388607, t)) * 256

def chorus(x, rate, a):
    gin, gout = f32(a[0]), f32(a[1])
    voices = []
    for k in range(2, len(a), 5):
        d, dec, sp, dp = f32(a[k]), f32(a[k + 1]), f32(a[k + 2]), f32(a[k + 3])
        s = int(float(d + dp) * rate / 1000)
        ds = int(float(dp) * rate / 1000)
        n = int(rate / float(sp))
        if a[k + 4] == '-s':
            t = table('sine', n, s - 1 - 2 * ds, s - 1, 0, 'int')
        else:
            t = table('triangle', n, s - 1 - 2 * ds, s - 1, 3 * pi / 2, 'int')
        voices.append([s, t, dec, n, 0])
    m = max(v[0] for v in voices)
    buf = [f32(0)] * m
    counter = 0
    out = []
    for xi in list(x) + [0] * m:
        i = f32(xi) / f32(256)
        o = i * gin
        for v in voices:
            o = f32(o + buf[(m + counter - v[1][v[4]]) % m] * v[2])
        out.append(clip24(o * gout))
        buf[counter] = i
        counter = (counter + 1) % m
        for v in voices:
            v[4] = (v[4] + 1) % v[3]
    return out

def flanger(x, rate, channels, a):
    delay, depth, regen, width, speed = [float(t) for t in a[:5]]
    shape, phase, interp = a[5], float(a[6]), a[7]
    regen /= 100; width /= 100; phase /= 100; delay /= 1000; depth /= 1000
    in_gain = 1 / (1 + width)
    delay_gain = width / (1 + width) * (1 - abs(regen))
    n = int((delay + depth) * rate + 0.5) + 2
    lfo_n = int(rate / speed)
    lfo = table(shape, lfo_n, floor(delay * rate + 0.5), n - 2, 3 * pi / 2, 'float')
    bufs = [[0.0] * n for c in range(channels)]
    last = [0.0] * channels
    pos = lfo_pos = 0
    out = []
    for f in range(len(x) // channels):
        pos = (pos + n - 1) % n
        for c in range(channels):
            d = lfo[(int(c * phase * lfo_n + 0.5) + lfo_pos) % lfo_n]
            k = int(d); fr = d - k
            s = float(x[f * channels + c])
            line = bufs[c]
            line[pos] = last[c] * regen + s
            y0, y1, y2 = line[(pos + k) % n], line[(pos + k + 1) % n], line[(pos + k + 2) % n]
            if interp == 'linear':
                delayed = y0 + fr * (y1 - y0)
            else:
                aa = y1 - y0; b = (y2 - y0) * 0.5
                delayed = y0 + fr * (2 * aa - b + (b - aa) * fr)
            last[c] = delayed
            out.append(round_clip(s * in_gain + delayed * delay_gain))
        lfo_pos = (lfo_pos + 1) % lfo_n
    return out

def phaser(x, rate, a):
    gin, gout, delay, decay, speed = [float(t) for t in a[:5]]
    shape = 'triangle' if a[5] == '-t' else 'sine'
    n = int(0.001 * delay * rate + 0.5)
    mod_n = int(rate / speed + 0.5)
    mod = table(shape, mod_n, 1, n, pi / 2, 'int')
    buf = [0.0] * n
    dpos = mpos = 0
    out = []
    for s in x:
        v = buf[(dpos + mod[mpos]) % n]
        mpos = (mpos + 1) % mod_n
        dpos = (dpos + 1) % n
        v = v * decay + float(s) * gin
        buf[dpos] = v
        out.append(round_clip(v * gout))
    return out

# The strongest modulation of the level of a steady tone, in Hz: the RMS in
# windows of one period of the tone, then the peak of its spectrum.
def sweep_rate(y, rate, tone):
    w = int(rate / tone)
    env = np.sqrt((y[: len(y) // w * w].reshape(-1, w) ** 2).mean(axis=1))
    env = env - env.mean()
    spectrum = np.abs(np.fft.rfft(env * np.hanning(len(env))))
    hz = np.fft.rfftfreq(len(env), w / rate)
    return hz[1 + np.argmax(spectrum[1:])]

task, effect, rate, channels = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
x = np.fromfile(sys.argv[5], dtype='<i4')
y = np.fromfile(sys.argv[6], dtype='<i4')
a = sys.argv[7:]
if task == 'rate':
    print('rate=%g' % sweep_rate(y[::channels].astype(np.float64), rate, float(a[0])))
else:
    if effect == 'chorus': m = chorus(x, rate, a)
    elif effect == 'flanger': m = flanger(x, rate, channels, a)
    else:
        m = np.zeros(len(x), dtype=np.int64)
        for c in range(channels):
            m[c::channels] = phaser(x[c::channels], rate, a)
    m = np.array(m, dtype=np.int64)
    if len(m) != len(y):
        print('length %d, model %d' % (len(y), len(m)))
    else:
        d = np.abs(m - y.astype(np.int64))
        print('maxdiff=%d differing=%d' % (d.max(), (d > 0).sum()))
)";

// A tone plus a slower one, loud enough to exercise the 24-bit scale and
// the rounding, with a click to show the delays.
samples_t test_signal(size_t frames, unsigned channels)
{
    // Samples are interleaved, frame by frame. At worst the parts add up to 6e8 + 3e8 + 5e8 =
    // 1.4e9, which stays below the int32_t limit of 2147483647, so raising an amplitude needs that
    // sum checked again. The channel number shifts the phase of the first sine and multiplies the
    // frequency of the second, so channels that get swapped or mixed show up as differences.
    samples_t v;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back((int32_t)(6e8 * std::sin(i * 0.05 + c) + 3e8 * std::sin(i * 0.0031 * (c + 1))) +
                        (i == 100 ? 500000000 : 0));
    return v;
}

// A sine of `hz`, the same in each channel and starting at zero. Its amplitude of 8e8 is about
// 0.37 of full scale, which leaves room for a delayed copy to add to it.
samples_t tone(size_t frames, unsigned channels, double hz, double rate)
{
    samples_t v;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back((int32_t)(8e8 * std::sin(2 * M_PI * hz * i / rate)));
    return v;
}

// One comparison of the program with a model. The file names inside the directory are fixed, so a
// second check on the same object would overwrite the files of the first; the tests therefore make
// a new object for each case.
struct model_run {
    zt::scratch_dir dir;
    // The run of zuv alone, set by check; what the script prints is check's return value.
    zt::run_result result;

    // Runs the effect on the samples (32-bit raw at `rate`), then the check
    // script with the task and its arguments; returns the script's output.
    std::string check(const samples_t& in, unsigned channels, int rate,
                      const std::vector<std::string>& effect, const std::string& task,
                      const std::vector<std::string>& model_args)
    {
        // Raw samples carry no header, so the rate, channel count and sample type have to be given
        // as options as well.
        zt::write_file(dir.file("in.s32"), bytes_of(in));
        // Position matters here: the options before the input name describe the input, the second
        // "-t s32" describes the output, and the effect with its arguments follows the output
        // name.
        std::vector<std::string> args = {"-t", "s32", "-r", std::to_string(rate), "-c",
                                         std::to_string(channels), dir.file("in.s32"),
                                         "-t", "s32", dir.file("out.s32")};
        args.insert(args.end(), effect.begin(), effect.end());
        result = zt::run("zuv", args);
        // This text cannot match the "maxdiff=" or "rate=" patterns the callers scan for, so a
        // failed run fails the test and shows the program's own message.
        if (result.status != 0)
            return "the program failed: " + result.err;
        zt::write_file(dir.file("model.py"), k_models);
        // The order has to match the script's sys.argv: task, effect name, rate, channels, input,
        // output, then the model's arguments from index 7 on. The words are joined by blanks for a
        // shell without quoting, so none of them may hold a blank or a shell special character.
        std::string command = "/usr/bin/python3 " + dir.file("model.py") + " " + task + " " + effect[0] +
                              " " + std::to_string(rate) + " " + std::to_string(channels) + " " +
                              dir.file("in.s32") + " " + dir.file("out.s32");
        // Only effect[0] reaches the script, not the effect's own arguments. The model's list is
        // separate, so a test can run the effect with its defaults and spell those out for the
        // model.
        for (const std::string& a : model_args)
            command += " " + a;
        return zt::sh_output(command);
    }
};

// Within one step of the 24-bit scale where the model rounds differently
// (single precision, or a table entry that falls on a half), and mostly exact.
void expect_close(const std::string& report, int tolerance, size_t frames)
{
    // The scan is what tells a real comparison from other reports: "length 6000, model 6456" or an
    // error text fills in neither number and is shown as the failure. The ASSERT leaves only this
    // helper, so a caller's loop goes on to its next case.
    int maxdiff = -1, differing = -1;
    ASSERT_EQ(sscanf(report.c_str(), "maxdiff=%d differing=%d", &maxdiff, &differing), 2) << report;
    // The tolerance counts steps of the 32-bit samples. One step of the 24-bit scale is 256 of
    // them, hence 256 for chorus, whose model multiplies by 256 at the end, and 1 for flanger and
    // phaser.
    EXPECT_LE(maxdiff, tolerance) << report;
    // At most one sample in a hundred may differ, so 6000 allows 60. Despite its name, `frames` is
    // given as frames times channels: 5000 stereo frames are passed as 10000.
    EXPECT_LE((size_t)differing, frames / 100) << report;
}

TEST(ChorusModel, VoicesFollowTheirSweeps)
{
    // Without numpy the model cannot run, and the test is reported as skipped instead of failed.
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    // After the two gains, each voice takes five values: delay, decay, speed, depth and wave. The
    // second case has two voices with different waves. In the first, a sweep lasts 8000 / 0.25 =
    // 32000 samples, so only its beginning is compared; the last, at 4.5 Hz, goes through more
    // than three sweeps.
    const std::vector<std::vector<std::string>> cases = {
        {"0.7", "0.9", "55", "0.4", "0.25", "2", "-t"},
        {"0.5", "0.9", "25", "0.6", "2", "4", "-s", "70", "0.3", "0.7", "8", "-t"},
        {"0.9", "1", "40", "1", "4.5", "10", "-s"},
    };
    for (const auto& args : cases) {
        // The first voice's delay differs in each case and so names the one that failed.
        SCOPED_TRACE(args[2]);
        model_run run;
        std::vector<std::string> effect = {"chorus"};
        effect.insert(effect.end(), args.begin(), args.end());
        const std::string report = run.check(test_signal(6000, 1), 1, 8000, effect, "model", args);
        expect_close(report, 256, 6000);
    }
}

// Each voice brings a click back after its delay, give or take its depth,
// whichever the wave.
TEST(ChorusModel, AClickComesBackAroundEachVoicesDelay)
{
    for (const char* wave : {"-s", "-t"}) {
        SCOPED_TRACE(wave);
        samples_t in(2000, 0);
        // Half of full scale, followed by silence, so that a non-zero sample after the first can
        // only be an echo.
        in[0] = 1 << 30;
        model_run run;
        zt::write_file(run.dir.file("in.s32"), bytes_of(in));
        // This test runs the program directly and reads the samples from its standard output. No
        // script is involved, so it needs no numpy and still checks the delays where the model
        // tests are skipped.
        const zt::run_result r = zt::run("zuv", {"-t", "s32", "-r", "8000", "-c", "1", run.dir.file("in.s32"), "-t",
                                                 "s32", "-", "chorus", "0.5", "1", "50", "0.5", "0.25", "2", wave,
                                                 "30", "0.5", "0.25", "1", wave});
        ASSERT_EQ(r.status, 0) << r.err;
        const samples_t out = zt::values_of<int32_t>(r.out);
        std::vector<size_t> echoes;
        // Index 0 is left out because it holds the direct sound of the click. The model feeds only
        // the input into the delay line, so a voice returns the click once and does not repeat it.
        for (size_t i = 1; i < out.size(); ++i)
            if (out[i])
                echoes.push_back(i);
        // This has to be an ASSERT, since the lines below index both entries.
        ASSERT_EQ(echoes.size(), 2u);
        // Echoes come in order of time, so the 30 ms voice is first although it is given second.
        // At 8000 Hz a millisecond is 8 samples: 240 expected, give or take 8 for the depth and 1
        // more. The extra one is needed: by the model's table the triangle starts at its shortest
        // delay, 31 * 8 - 1 - 16 = 231, exactly 9 below 240.
        EXPECT_NEAR((double)echoes[0], 30 * 8, 1 * 8 + 1);
        EXPECT_NEAR((double)echoes[1], 50 * 8, 2 * 8 + 1);
    }
}

TEST(FlangerModel, EveryShapeInterpolationAndPhase)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    // The values are delay, depth, regen, width, speed, shape, phase and interpolation. Together
    // the cases cover both shapes, both interpolations, and regen that is zero, negative and
    // positive. At 10 Hz a sweep is 800 frames, so the last case wraps around its table several
    // times.
    const std::vector<std::vector<std::string>> cases = {
        {"0", "2", "0", "71", "0.5", "sine", "25", "linear"},
        {"5", "8", "-60", "100", "3", "triangle", "40", "quadratic"},
        {"30", "10", "95", "30", "10", "sine", "0", "quadratic"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        model_run run;
        std::vector<std::string> effect = {"flanger"};
        effect.insert(effect.end(), args.begin(), args.end());
        const std::string report = run.check(test_signal(5000, 2), 2, 8000, effect, "model", args);
        expect_close(report, 1, 10000);
    }
    // No arguments are the first case's defaults; four channels are the most.
    model_run defaults;
    // With a phase of 25 and a table of 8000 / 0.5 = 16000 entries, the four channels read it 0,
    // 4000, 8000 and 12000 entries ahead.
    expect_close(defaults.check(test_signal(3000, 4), 4, 8000, {"flanger"}, "model",
                                {"0", "2", "0", "71", "0.5", "sine", "25", "linear"}),
                 1, 12000);
    model_run shape_only;
    // The program accepts shortened words and lets the numbers before them be left out. The model
    // compares with the full 'sine' and 'linear' and takes any other word as the other choice, so
    // its list must be complete and spelled in full.
    expect_close(shape_only.check(test_signal(3000, 1), 1, 8000, {"flanger", "tri", "quad"}, "model",
                                  {"0", "2", "0", "71", "0.5", "triangle", "25", "quadratic"}),
                 1, 3000);
}

TEST(PhaserModel, SweepsTheDelayLine)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    // The last case is the smallest delay line: 0.1 ms at 8000 Hz is 0.8 of a sample, rounded to
    // 1, so the sweep has nowhere to move. With a decay of 0 the output is then just the input
    // times both gains.
    const std::vector<std::vector<std::string>> cases = {
        {"0.4", "0.74", "3", "0.4", "0.5", "-s"},
        {"0.6", "1", "5", "0.8", "2", "-t"},
        {"1", "0.5", "0.1", "0", "0.1", "-s"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[2]);
        model_run run;
        std::vector<std::string> effect = {"phaser"};
        effect.insert(effect.end(), args.begin(), args.end());
        const std::string report = run.check(test_signal(6000, 1), 1, 8000, effect, "model", args);
        expect_close(report, 1, 6000);
    }
    model_run defaults;
    // The script runs the phaser model on each channel separately, so this also checks that the
    // program keeps no state in common between channels.
    expect_close(defaults.check(test_signal(6000, 2), 2, 8000, {"phaser"}, "model",
                                {"0.4", "0.74", "3", "0.4", "0.5", "-s"}),
                 1, 12000);
}

TEST(ModulationRate, ALowToneSwellsAtTheSweepRate)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    // Tones low enough that each sweep moves the delayed copy through less
    // than half a period of them: the level then rises and falls once per sweep.
    const struct {
        // `speed` repeats the speed among the effect's arguments and has to be changed along with
        // it. As an example of the limit above, a chorus depth of 2 ms sweeps the delay over 4 ms,
        // less than the 5 ms of half a period at 100 Hz.
        std::vector<std::string> effect;
        double tone, speed;
    } cases[] = {
        {{"chorus", "0.5", "0.9", "43", "0.9", "2", "2", "-s"}, 100, 2},
        {{"chorus", "0.5", "0.9", "43", "0.9", "0.75", "2", "-t"}, 100, 0.75},
        {{"flanger", "0", "2", "0", "100", "3"}, 200, 3},
        {{"flanger", "0", "2", "50", "100", "1.25", "triangle"}, 200, 1.25},
        {{"phaser", "0.5", "1", "3", "0.5", "1.5"}, 100, 1.5},
        {{"phaser", "0.5", "1", "3", "0.5", "0.5", "-t"}, 100, 0.5},
    };
    for (const auto& c : cases) {
        // The last argument is added because each effect appears twice.
        SCOPED_TRACE(c.effect[0] + " " + c.effect.back());
        model_run run;
        // 64000 samples at 8000 Hz are 8 seconds, which puts the lines of the script's spectrum
        // about 1/8 = 0.125 Hz apart. The tolerance of 0.13 below is just over one line; a shorter
        // tone would need a wider one.
        const std::string report =
            run.check(tone(64000, 1, c.tone, 8000), 1, 8000, c.effect, "rate", {std::to_string(c.tone)});
        double measured = 0;
        ASSERT_EQ(sscanf(report.c_str(), "rate=%lf", &measured), 1) << report;
        EXPECT_NEAR(measured, c.speed, 0.13) << report;
    }
}

// --------------------------------------------------------------- arguments

struct argument_case {
    // The effect's name followed by its arguments. The exit status has to match exactly, while the
    // message may stand anywhere in the error output.
    std::vector<std::string> args;
    int status;
    const char* message;
};

// Channels and rate can be set because some refusals depend on the input. For instance, chorus
// with 25 ms of delay and 2 ms of depth at 20 Hz comes to 27 * 20 / 1000 = 0.54, cut to 0 samples.
void expect_messages(const std::vector<argument_case>& cases, unsigned channels = 1, int rate = 44100)
{
    for (const auto& c : cases) {
        // The null file serves as input and output, so the cases need no files, and trim stands
        // before the effect to limit the input for cases that are accepted.
        std::vector<std::string> args = {"-r", std::to_string(rate), "-c", std::to_string(channels), "-n", "-n",
                                         "trim", "0", "10s"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const zt::run_result r = zt::run("zuv", args);
        // These are EXPECTs so that one wrong case does not hide the rest; the expected message is
        // printed to tell which it was.
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    }
}

TEST(ModulationArguments, ChorusRefusesWithItsMessages)
{
    const char* usage = "chorus: usage: gain-in gain-out delay decay speed depth [ -s | -t ]";
    // Eight complete voices of five words each. The list is well formed at 3 + 8 * 5 = 43 words,
    // so the number of voices is what gets refused and not the usage.
    std::vector<std::string> eight = {"chorus", "0.5", "0.9"};
    for (int i = 0; i < 8; ++i)
        eight.insert(eight.end(), {"50", "0.1", "1", "2", "-s"});
    // Texts are matched letter for letter, so new wording in the program has to be repeated here.
    // Each out-of-range case puts a single value outside its limits, which ties the message to one
    // check. Chorus exits with 1 for a malformed list or too many voices, and with 2 for a bad
    // value.
    expect_messages({
        {{"chorus", "0.7", "0.9", "55", "0.4", "0.25", "2"}, 1, usage},
        {{"chorus", "0.7", "0.9", "55", "0.4", "0.25", "2", "-q"}, 1, usage},
        {eight, 1, "chorus: to many delays, use less than 7 delays"},
        {{"chorus", "-1", "0.9", "55", "0.4", "0.25", "2", "-s"}, 2, "chorus: gain-in must be positive!"},
        {{"chorus", "1.5", "0.9", "55", "0.4", "0.25", "2", "-s"}, 2, "chorus: gain-in must be less than 1.0!"},
        {{"chorus", "0.5", "-1", "55", "0.4", "0.25", "2", "-s"}, 2, "chorus: gain-out must be positive!"},
        {{"chorus", "0.5", "0.9", "10", "0.4", "0.25", "2", "-s"}, 2, "chorus: delay must be more than 20.0 msec!"},
        {{"chorus", "0.5", "0.9", "110", "0.4", "0.25", "2", "-s"}, 2, "chorus: delay must be less than 100.0 msec!"},
        {{"chorus", "0.5", "0.9", "55", "0.4", "0.05", "2", "-s"}, 2, "chorus: speed must be more than 0.1 Hz!"},
        {{"chorus", "0.5", "0.9", "55", "0.4", "6", "2", "-s"}, 2, "chorus: speed must be less than 5.0 Hz!"},
        {{"chorus", "0.5", "0.9", "55", "0.4", "1", "-2", "-s"}, 2, "chorus: delay must be more positive!"},
        {{"chorus", "0.5", "0.9", "55", "0.4", "1", "12", "-s"}, 2, "chorus: delay must be less than 10.0 msec!"},
        {{"chorus", "0.5", "0.9", "55", "-0.4", "1", "2", "-s"}, 2, "chorus: decay must be positive!"},
        {{"chorus", "0.5", "0.9", "55", "1.4", "1", "2", "-s"}, 2, "chorus: decay must be less that 1.0!"},
        {{"chorus", "0.9", "0.9", "55", "0.4", "0.25", "2", "-t"}, 0,
         "chorus: warning >>> gain-out can cause saturation or clipping of output <<<"},
    });
    // At 20 Hz the delay comes to no sample at all.
    expect_messages({{{"chorus", "0.5", "0.9", "25", "0.4", "1", "2", "-s"}, 2,
                      "chorus: delay too short to hold a sample at this rate"}},
                    1, 20);
}

TEST(ModulationArguments, FlangerAndPhaserRefuseWithTheirMessages)
{
    // Here a bad value gives status 1, unlike in chorus, and 2 is left for what depends on the
    // input, such as the channel count or a delay below one sample. Numbers may be left out before
    // a word, so the 101 after "sine" is taken as the phase, but the order of the words is fixed:
    // "lin" before "sine" is a usage error.
    expect_messages({
        {{"flanger", "5", "x"}, 1, "flanger: usage: [delay depth regen width speed shape phase interp]"},
        {{"flanger", "40"}, 1, "flanger: parameter `delay_min' must be between 0 and 30"},
        {{"flanger", "0", "2", "-96"}, 1, "flanger: parameter `feedback_gain' must be between -95 and 95"},
        {{"flanger", "0", "2", "0", "71", "0.05"}, 1, "flanger: parameter `speed' must be between 0.1 and 10"},
        {{"flanger", "sine", "101"}, 1, "flanger: parameter `channel_phase' must be between 0 and 100"},
        {{"flanger", "2ms"}, 1, "flanger: parameter `delay_min' must be between 0 and 30"},
        {{"flanger", "lin", "sine"}, 1, "flanger: usage:"},
        {{"phaser", "0.4", "0.74", "3", "0.4", "0.5", "-x"}, 1,
         "phaser: usage: gain-in gain-out delay decay speed [ -s | -t ]"},
        {{"phaser", "0.4", "0.74", "6"}, 1, "phaser: parameter `delay_ms' must be between 0 and 5"},
        {{"phaser", "0.4", "0.74", "3", "0.4", "0.5", "-s", "-t"}, 1, "phaser: usage:"},
        {{"phaser", "0.4", "0.74", "0"}, 2, "phaser: delay of 0ms is shorter than a sample"},
    });
    expect_messages({{{"flanger"}, 2, "flanger: Can not operate with more than 4 channels"}}, 6);

    // The higher verbosity makes the effect print the values it derived, which are then compared.
    const zt::run_result accepted = zt::run(
        "zuv", {"-V4", "-r", "44100", "-c", "2", "-n", "-n", "trim", "0", "10s", "flanger", "0", "2", "0", "71",
                "0.5", "triangle", "25", "quadratic"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    // The numbers follow from the arguments: 2 ms at 44100 Hz is 88.2, rounded to 88, plus 2 gives
    // 90; 44100 / 0.5 gives 88200; and a width of 71 gives 1 / 1.71 = 0.584795.
    for (const char* line : {"flanger: parameters:", "shape = TRIANGLE", "interp= QUADRATIC",
                             "delay_buf_length=90 lfo_length=88200", "in_gain=0.584795"})
        EXPECT_NE(accepted.err.find(line), std::string::npos) << line << "\n" << accepted.err;

    // Both warnings have to come from the same run, and the run still has to succeed.
    const zt::run_result warned =
        zt::run("zuv", {"-r", "44100", "-n", "-n", "trim", "0", "10s", "phaser", "0.9", "0.74", "3", "0.5"});
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.err.find("phaser: warning: gain-in might cause clipping"), std::string::npos) << warned.err;
    EXPECT_NE(warned.err.find("phaser: warning: gain-out might cause clipping"), std::string::npos) << warned.err;
    // The counterpart: the phaser's defaults must not set off a warning.
    const zt::run_result quiet = zt::run("zuv", {"-r", "44100", "-n", "-n", "trim", "0", "10s", "phaser"});
    EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.err;
}

}  // namespace
