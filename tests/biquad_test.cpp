// The biquad filters through the program: their coefficients against the
// design formulas worked out again in numpy (and against scipy's own designs
// where scipy has the same filter), their output against
// scipy.signal.lfilter, responses measured on an impulse, the arguments they
// take and refuse, the plot scripts, and the headroom they ask of the chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// Probes the interpreter path that run_python uses, so a pass here means the check scripts can
// import what they need. The shell's exit status is 0 only when both imports succeed; callers then
// skip the test instead of failing it.
bool have_scipy()
{
    return system("/usr/bin/python3 -c 'import numpy, scipy.signal' > /dev/null 2>&1") == 0;
}

// A rate as the program's messages and plots print it.
std::string number_text(double value)
{
    // %g keeps six significant digits, so 44100 prints as "44100" while 1234567 would become
    // "1.23457e+06". The rates used in these tests must fit in six digits, since the text is also
    // what the program receives after -r.
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

// Splits on runs of white space with no quoting, so an effect argument can't contain a space.
// Empty text gives an empty vector, and callers that take element 0 rely on the effect text naming
// an effect.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The program on null input at the rate with the effect (its words).
zt::run_result run_on_null(const std::string& effect, double rate,
                           const std::vector<std::string>& options = {})
{
    // The caller's options come first and the effect with its arguments last. The rate stands
    // before the first -n, which is the input; the second -n takes the place of the output file.
    std::vector<std::string> args = options;
    for (const std::string& a : {std::string("-r"), number_text(rate), std::string("-n"), std::string("-n")})
        args.push_back(a);
    for (const auto& w : words(effect))
        args.push_back(w);
    return zt::run("zuv", args);
}

// Divided through by a0, so a0 is 1 and isn't stored. a1 and a2 keep the sign they have in the
// denominator 1 + a1/z + a2/z^2, which is how lfilter and freqz expect them.
struct coefs_t {
    double b0, b1, b2, a1, a2;
};

// The normalised coefficients as the data plot gives them.
coefs_t coefs_of(const std::string& effect, double rate)
{
    const zt::run_result r = run_on_null(effect, rate, {"--plot", "data"});
    EXPECT_NE(r.status, 0) << "a plot request processes nothing";
    std::istringstream in(r.out);
    std::vector<double> values;
    // Lines starting with # are the plot's heading; each other line must be one number. std::stod
    // throws on other text, which fails the calling test. The order is b0 b1 b2 a0 a1 a2, so index
    // 3 is a0 and must read 1.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            values.push_back(std::stod(line));
    EXPECT_EQ(values.size(), 6u) << effect << "\n" << r.out << r.err;
    // The wrong count has already been recorded as a failure. Returning zeros keeps the indexing
    // below inside the vector and lets the caller go on to its other cases.
    if (values.size() != 6)
        return {};
    EXPECT_EQ(values[3], 1);
    return {values[0], values[1], values[2], values[4], values[5]};
}

std::string coefs_text(const coefs_t& c)
{
    char text[200];
    // 17 significant digits bring a double back exactly, so python works on the same values and
    // equal texts mean equal coefficients. A number takes at most 24 characters, so five with
    // their spaces and the terminator need 125 of the 200 bytes.
    snprintf(text, sizeof text, "%.17g %.17g %.17g %.17g %.17g", c.b0, c.b1, c.b2, c.a1, c.a2);
    return text;
}

// Runs a python script on a job file; each output line is a label and a number.
std::vector<std::pair<std::string, double>> run_python(const zt::scratch_dir& dir, const std::string& script,
                                                       const std::string& job)
{
    zt::write_file(dir.file("check.py"), script);
    zt::write_file(dir.file("job.txt"), job);
    // Standard error is merged into the pipe, so a python traceback shows up in the test's output
    // handling instead of being lost. -W ignore keeps library warnings from turning up as extra
    // result lines.
    FILE* pipe = popen(
        ("/usr/bin/python3 -W ignore " + dir.file("check.py") + " " + dir.file("job.txt") + " 2>&1").c_str(),
        "r");
    std::vector<std::pair<std::string, double>> results;
    // An empty result is enough to report the failure, because the callers compare the number of
    // results with the number they expect.
    if (!pipe)
        return results;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // The label may itself contain spaces, so the split is at the last one: "44100 lowpass -1
        // 1000 1e-16" gives the label "44100 lowpass -1 1000" and the value 1e-16. A line without
        // a space can't be a result and fails the test with its text.
        const size_t space = text.rfind(' ');
        if (space == std::string::npos) {
            ADD_FAILURE() << "python: " << text;
            continue;
        }
        results.emplace_back(text.substr(0, space), atof(text.c_str() + space + 1));
    }
    // Catches a script that stopped on an exception after printing some good lines. pclose also
    // waits for the process, so the job's files aren't removed while it still reads them.
    EXPECT_EQ(pclose(pipe), 0);
    return results;
}

// ------------------------------------------------------------ coefficients

// The designs again, from the cookbook formulas (and scipy where it has the
// same filter: the Butterworth sections and the peak and notch designs, which
// are the band-pass and band-reject filters with the unwarped band-width).
const char* const s_design_script = R"(import sys
from math import *
import numpy as np
from scipy import signal

def width(text, units):
    unit = text[-1] if text[-1].isalpha() else units[0]
    value = float(text[:-1] if text[-1].isalpha() else text)
    return (value * 1000, 'h') if unit == 'k' else (value, unit)

def freq(text):
    return float(text[:-1]) * 1000 if text.endswith('k') else float(text)

def alpha(w0, f0, w, unit, A, R):
    s = sin(w0)
    return {'q': lambda: s / (2 * w), 'h': lambda: s * w / (2 * f0),
            'o': lambda: s * sinh(log(2) / 2 * w * w0 / s), 'b': lambda: tan(pi * w / R),
            's': lambda: s / 2 * sqrt((A + 1 / A) * (1 / w - 1) + 2)}[unit]()

def cookbook(kind, R, f0, w=0, unit='q', gain=0):
    A = 10 ** (gain / 40)
    w0 = 2 * pi * f0 / R
    c, s = cos(w0), sin(w0)
    al = alpha(w0, f0, w, unit, A, R) if w else 0
    r = 2 * sqrt(A) * al
    e = exp(-w0)
    return {
        'lpf': ([(1 - c) / 2, 1 - c, (1 - c) / 2], [1 + al, -2 * c, 1 - al]),
        'hpf': ([(1 + c) / 2, -1 - c, (1 + c) / 2], [1 + al, -2 * c, 1 - al]),
        'bpf': ([al, 0, -al], [1 + al, -2 * c, 1 - al]),
        'csg': ([s / 2, 0, -s / 2], [1 + al, -2 * c, 1 - al]),
        'notch': ([1, -2 * c, 1], [1 + al, -2 * c, 1 - al]),
        'apf': ([1 - al, -2 * c, 1 + al], [1 + al, -2 * c, 1 - al]),
        'peq': ([1 + al * A, -2 * c, 1 - al * A], [1 + al / A, -2 * c, 1 - al / A]),
        'low': ([A * (A + 1 - (A - 1) * c + r), 2 * A * (A - 1 - (A + 1) * c), A * (A + 1 - (A - 1) * c - r)],
                [A + 1 + (A - 1) * c + r, -2 * (A - 1 + (A + 1) * c), A + 1 + (A - 1) * c - r]),
        'high': ([A * (A + 1 + (A - 1) * c + r), -2 * A * (A - 1 + (A + 1) * c), A * (A + 1 + (A - 1) * c - r)],
                 [A + 1 - (A - 1) * c + r, 2 * (A - 1 - (A + 1) * c), A + 1 - (A - 1) * c - r]),
        'lp1': ([1 - e, 0, 0], [1, -e, 0]),
        'hp1': ([(1 + e) / 2, -(1 + e) / 2, 0], [1, -e, 0]),
        'ap1': ([e, -1, 0], [1, -e, 0]),
        'ap2': ([1 - s, -2 * c, 1 + s], [1 + s, -2 * c, 1 - s]),
    }[kind]

def resonator(R, f0, w, unit, noise):
    bw = {'q': f0 / w, 'o': (2 ** w - 1) * f0 * 2 ** (-w / 2)}.get(unit, w)
    a2 = exp(-2 * pi * bw / R)
    a1 = -4 * a2 / (1 + a2) * cos(2 * pi * f0 / R)
    b0 = sqrt(1 - a1 * a1 / (4 * a2)) * (1 - a2)
    if noise:
        b0 = sqrt(((1 + a2) ** 2 - a1 * a1) * (1 - a2) / (1 + a2))
    return [b0, 0, 0], [1, a1, a2]

def riaa(R):
    z, p = {44100: ([-0.2014898, 0.923382], [0.7083149, 0.9924091]),
            48000: ([-0.1766069, 0.932159], [0.7396325, 0.993133]),
            88200: ([-0.1168735, 0.9648312], [0.8590646, 0.9964002]),
            96000: ([-0.1141486, 0.9676817], [0.8699137, 0.9966946])}[R]
    b, a = np.poly(z), np.poly(p)
    _, h = signal.freqz(b, a, [1000], fs=R)
    return b / abs(h[0]), a

def design(R, args):
    name, rest = args[0], args[1:]
    switch = rest[0] if rest and rest[0] in ('-1', '-2', '-n', '-c') else None
    if switch:
        rest = rest[1:]
    if name in ('lowpass', 'highpass'):
        if switch == '-1':
            return cookbook('lp1' if name == 'lowpass' else 'hp1', R, freq(rest[0]))
        if len(rest) == 1:
            return signal.butter(2, freq(rest[0]), 'low' if name == 'lowpass' else 'high', fs=R)
        return cookbook('lpf' if name == 'lowpass' else 'hpf', R, freq(rest[0]), *width(rest[1], 'qohk'))
    if name in ('bandpass', 'bandreject'):
        f0, (w, unit) = freq(rest[0]), width(rest[1], 'hkqob')
        if unit == 'b':
            return (signal.iirpeak if name == 'bandpass' else signal.iirnotch)(f0, f0 / w, fs=R)
        kind = 'notch' if name == 'bandreject' else 'csg' if switch == '-c' else 'bpf'
        return cookbook(kind, R, f0, w, unit)
    if name == 'allpass':
        if switch:
            return cookbook('ap1' if switch == '-1' else 'ap2', R, freq(rest[0]))
        return cookbook('apf', R, freq(rest[0]), *width(rest[1], 'hkqo'))
    if name == 'equalizer':
        return cookbook('peq', R, freq(rest[0]), *width(rest[1], 'qohk'), float(rest[2]))
    if name in ('bass', 'treble'):
        f0 = freq(rest[1]) if len(rest) > 1 else 100 if name == 'bass' else 3000
        w, unit = width(rest[2], 'shkqo') if len(rest) > 2 else (0.5, 's')
        return cookbook('low' if name == 'bass' else 'high', R, f0, w, unit, float(rest[0]))
    if name == 'band':
        f0 = freq(rest[0])
        w, unit = width(rest[1], 'hkqo') if len(rest) > 1 else (f0 / 2, 'h')
        return resonator(R, f0, w, unit, switch == '-n')
    if name == 'deemph':
        f0, w, g = {44100: (5283, 0.4845, -9.477), 48000: (5356, 0.479, -9.62)}[R]
        return cookbook('high', R, f0, w, 's', g)
    if name == 'riaa':
        return riaa(R)
    raise ValueError(name)

for line in open(sys.argv[1]):
    got_text, spec = line.split('|')
    got = np.array([float(v) for v in got_text.split()])
    R, *args = spec.split()
    b, a = design(float(R) if '.' in R else int(R), args)
    b, a = np.array(b, float) / a[0], np.array(a, float) / a[0]
    want = np.array([b[0], b[1], b[2], a[1], a[2]])
    print(spec.strip(), np.max(np.abs(got - want)) / max(1, np.max(np.abs(want))))
)";

// Each case's effect text is used twice: the program turns it into coefficients, and the python
// script parses the same text and designs the filter on its own. A new case therefore needs its
// effect name and width unit to be known to design() in the script as well.
TEST(BiquadDesign, CoefficientsFollowTheFormulas)
{
    if (!have_scipy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is not available";
    // The rows cover the width units each filter takes, the switches, the k suffix and the
    // defaults. The rate-bound effects deemph and riaa appear at the rates for which the script
    // holds a table entry; another rate would raise a KeyError there.
    const struct {
        double rate;
        const char* effect;
    } cases[] = {
        {44100, "lowpass 1000"},
        {48000, "lowpass -2 5k"},
        {8000, "lowpass 3999"},
        {44100, "lowpass 1000 2q"},
        {44100, "lowpass 1000 1o"},
        {44100, "lowpass 1000 300h"},
        {96000, "lowpass 1000 0.3k"},
        {44100, "lowpass -1 1000"},
        {44100, "highpass 1000"},
        {22050, "highpass 50 0.5q"},
        {44100, "highpass -1 30"},
        {44100, "bandpass 1000 200"},
        {44100, "bandpass 1000 0.2k"},
        {44100, "bandpass 1000 200b"},
        {44100, "bandpass -c 2000 1q"},
        {48000, "bandpass 440 0.5o"},
        {44100, "bandreject 1000 100"},
        {44100, "bandreject 60 3b"},
        {48000, "bandreject 12000 4q"},
        {44100, "allpass 1000 1q"},
        {44100, "allpass 500 2o"},
        {44100, "allpass -1 1000"},
        {44100, "allpass -2 1000"},
        {44100, "equalizer 3000 2q -6"},
        {48000, "equalizer 100 1o 12"},
        {44100, "equalizer 8000 500h 3.5"},
        {44100, "bass 6"},
        {44100, "bass -10 200 1s"},
        {44100, "bass 3 80 0.7q"},
        {48000, "treble -6"},
        {44100, "treble 9 5000 0.3"},
        {44100, "treble 2 10000 1o"},
        {44100, "band 1000 100"},
        {44100, "band -n 1000 100"},
        {44100, "band 440"},
        {44100, "band 2000 2q"},
        {44100, "band -n 300 1o"},
        {44100, "deemph"},
        {48000, "deemph"},
        {44100, "riaa"},
        {48000, "riaa"},
        {88200, "riaa"},
        {96000, "riaa"},
    };
    std::string job;
    // A job line reads "b0 b1 b2 a1 a2 | 44100 lowpass 1000". The script splits it at the bar,
    // then takes the first word of the second half as the rate and the rest as the effect.
    for (const auto& c : cases)
        job += coefs_text(coefs_of(c.effect, c.rate)) + " | " + number_text(c.rate) + " " + c.effect + "\n";
    zt::scratch_dir dir;
    const auto results = run_python(dir, s_design_script, job);
    // Without this count, a script that printed too few lines would pass, because the loop below
    // only looks at the results that came.
    EXPECT_EQ(results.size(), std::size(cases));
    // The error is the largest coefficient difference divided by the largest expected coefficient,
    // or by 1 if that is smaller. The limit of 1e-12 leaves room for rounding in double
    // arithmetic, but not for a different formula or constant.
    for (const auto& [label, error] : results)
        EXPECT_LT(error, 1e-12) << label;
}

// -------------------------------------------------------------- the output

// Deterministic noise and tones, a different mix on each channel, a quarter
// of full scale at most.
std::vector<int32_t> test_signal(size_t frames, unsigned channels, double rate)
{
    // The generator starts afresh on each call, so two calls with the same arguments give the same
    // samples and a failure can be repeated.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> noise(-1, 1);
    std::vector<int32_t> out;
    // Samples are interleaved: frame i, channel c lands at index i * channels + c. The low tone is
    // 220, 720 or 1220 Hz for channels 0, 1 and 2, the 3100 Hz tone is shifted by c radians and
    // the noise is drawn per sample, so mixed-up channels can't go unnoticed.
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            const double t = (double)i / rate;
            const double x = 0.4 * std::sin(2 * M_PI * (220 + 500 * c) * t) +
                             0.3 * std::sin(2 * M_PI * 3100 * t + c) + 0.3 * noise(gen);
            // The weights 0.4 + 0.3 + 0.3 bound |x| by 1, so no sample exceeds 2^29 = 536870912, a
            // quarter of 2^31. That leaves 12 dB for filters that boost.
            out.push_back((int32_t)(x * (1 << 29)));
        }
    return out;
}

// Prints two lines per job line, worst then clipped, and the test reads them as pairs. The limits
// ending in .5 mark values that would round outside 32 bits; rounding is half away from zero.
// axis=0 gives each channel its own filter state, and an output of the wrong length counts as an
// error of 1e99 instead of stopping the script.
const char* const s_lfilter_script = R"(import sys
import numpy as np
from scipy import signal
for line in open(sys.argv[1]):
    name, inp, out, channels, b0, b1, b2, a1, a2 = line.split('|')
    channels = int(channels)
    x = np.fromfile(inp, '<i4').astype(float).reshape(-1, channels)
    y = signal.lfilter([float(b0), float(b1), float(b2)], [1, float(a1), float(a2)], x, axis=0)
    clipped = np.count_nonzero((y >= 2147483647.5) | (y <= -2147483648.5))
    y = np.clip(np.sign(y) * np.floor(np.abs(y) + 0.5), -2147483648, 2147483647)
    got = np.fromfile(out, '<i4').astype(float).reshape(-1, channels)
    worst = np.max(np.abs(got - y)) if got.shape == y.shape else 1e99
    print(name, 'worst', worst)
    print(name, 'clipped', clipped)
)";

// The program filters real sample files, then coefs_of asks it for the coefficients of the same
// effect at the same rate, and lfilter applies those to the same input. This checks the arithmetic
// of the filter run; whether the coefficients are right is the business of the design test.
TEST(BiquadFlow, OutputMatchesLfilterOnEveryChannel)
{
    if (!have_scipy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is not available";
    zt::scratch_dir dir;
    const double rate = 44100;
    const unsigned channels = 2;
    const std::vector<int32_t> in = test_signal(30000, channels, rate);
    std::vector<int32_t> loud = in;
    // Three times the quarter-scale signal is at most 1610612736, still below 2147483647, so the
    // multiplication can't overflow and the input itself isn't clipped. Only the 20 dB bass boost
    // pushes the result over the limit.
    for (int32_t& s : loud)
        s *= 3;
    zt::write_file(dir.file("in.s32"), zt::bytes_of(in));
    zt::write_file(dir.file("loud.s32"), zt::bytes_of(loud));
    const struct {
        const char* effect;
        const char* input;
        bool clips;
    } cases[] = {
        {"lowpass 1000", "in", false},
        {"highpass -1 300", "in", false},
        {"bandpass -c 2000 1q", "in", false},
        {"bandreject 3100 50", "in", false},
        {"allpass 1000 1o", "in", false},
        {"equalizer 3000 2q -6", "in", false},
        {"bass 6", "in", false},
        {"treble -6", "in", false},
        {"band -n 1000 100", "in", false},
        {"deemph", "in", false},
        {"riaa", "in", false},
        {"biquad 0.5 0.2 0.1 1 -0.3 0.2", "in", false},
        {"biquad 1 -1.9 0.95 2 -1.5 0.7", "in", false},
        {"bass 20", "loud", true},
    };
    std::string job;
    std::vector<double> reported_clips;
    for (const auto& c : cases) {
        // reported_clips grows by one at the end of each round, so the files are out0.s32,
        // out1.s32 and so on. They need separate names because the script reads them all after the
        // loop has ended.
        const std::string out = dir.file("out" + std::to_string(reported_clips.size()) + ".s32");
        // The files are bare samples without a header, so type, rate and channels have to be given
        // before the input name. The output gets its own -t s32, and the effect's words follow it.
        std::vector<std::string> args = {
            "-t", "s32", "-r", "44100", "-c", "2", dir.file(std::string(c.input) + ".s32"), "-t", "s32", out};
        for (const auto& w : words(c.effect))
            args.push_back(w);
        const zt::run_result r = zt::run("zuv", args);
        // A failed run may leave no output file, and the script would stop on it, so the test ends
        // here with the program's own message.
        ASSERT_EQ(r.status, 0) << c.effect << "\n" << r.err;
        const std::string said = words(c.effect)[0] + " clipped ";
        const size_t at = r.err.find(said);
        // A filter that should fit must run in complete silence, not just without a clip message,
        // so an unexpected warning fails the case too.
        if (c.clips)
            EXPECT_NE(at, std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "") << c.effect;
        // The number follows directly after "bass clipped ", and atof stops at the first character
        // that isn't part of it. With no message the count is 0; the npos test has to come first,
        // as npos plus an offset would point to nowhere useful.
        reported_clips.push_back(at == std::string::npos ? 0 : atof(r.err.c_str() + at + said.size()));
        const coefs_t k = coefs_of(c.effect, rate);
        char tail[200];
        snprintf(tail, sizeof tail, "|%.17g|%.17g|%.17g|%.17g|%.17g\n", k.b0, k.b1, k.b2, k.a1, k.a2);
        // The nine fields must keep the order in which the script unpacks them: name, input,
        // output, channels, then b0 b1 b2 a1 a2. The newline comes from tail.
        job += std::string(c.effect) + "|" + dir.file(std::string(c.input) + ".s32") + "|" + out + "|" +
               std::to_string(channels) + tail;
    }
    const auto results = run_python(dir, s_lfilter_script, job);
    // Must stop the test when it fails, because the loop below indexes two results per case
    // without checking again.
    ASSERT_EQ(results.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [worst_label, worst] = results[2 * i];
        const auto& [clipped_label, clipped] = results[2 * i + 1];
        // Comparing the label proves that result 2 * i really belongs to case i before its numbers
        // are trusted for that case.
        EXPECT_EQ(worst_label, std::string(cases[i].effect) + " worst");
        // A difference of one step is allowed, since a value close to a half may round either way
        // after tiny differences in the order of the additions.
        EXPECT_LE(worst, 1) << worst_label << ": more than 1 LSB from lfilter";
        // The program's own clip count must equal lfilter's exactly. The next check then makes
        // sure that the loud case did clip, so that it can't pass with 0 on both sides.
        EXPECT_EQ(clipped, reported_clips[i]) << clipped_label;
        EXPECT_EQ(clipped > 0, cases[i].clips) << clipped_label;
    }
}

// Each channel keeps its own delay line however the blocks fall and however
// many threads run the channels.
TEST(BiquadFlow, BlocksAndThreadsDoNotChangeTheOutput)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s32"), zt::bytes_of(test_signal(20000, 3, 48000)));
    // Runs the same two-filter chain with extra program options in front and returns the raw
    // output, which goes to standard output because the output name is "-". Two filters in a row
    // mean that two sets of delay lines have to survive each block boundary.
    auto run = [&](std::vector<std::string> options) {
        std::vector<std::string> args = options;
        for (const char* a : {"-t", "s32", "-r", "48000", "-c", "3"})
            args.push_back(a);
        args.push_back(dir.file("in.s32"));
        for (const char* a : {"-t", "s32", "-", "equalizer", "1000", "1q", "-8", "lowpass", "5000"})
            args.push_back(a);
        const zt::run_result r = zt::run("zuv", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string reference = run({});
    // 20000 frames of 3 channels at 4 bytes are 240000 bytes. Checking the size first keeps the
    // comparisons below from succeeding on outputs that are equally empty or cut short.
    EXPECT_EQ(reference.size(), 20000u * 3 * 4);
    // 99 divides neither the 20000 frames, the 60000 samples nor the 240000 bytes, so the signal
    // can't fall into whole blocks of that size. The output must match byte for byte, with no
    // tolerance.
    EXPECT_EQ(run({"--buffer", "99"}), reference);
    EXPECT_EQ(run({"--multi-threaded"}), reference);
}

// ------------------------------------------------------------ the responses

// |H| in dB at the frequencies of a job line, from the impulse response the
// program gives; "noise" is the noise power gain.
const char* const s_response_script = R"(import sys
import numpy as np
for line in open(sys.argv[1]):
    label, path, rate, *freqs = line.split('|')
    h = np.fromfile(path, '<i4').astype(float) / 2 ** 28
    n = np.arange(len(h))
    for f in freqs:
        f = f.strip()
        if f == 'noise':
            print(label, f, 10 * np.log10(np.sum(h * h)))
        else:
            H = np.sum(h * np.exp(-2j * np.pi * float(f) * n / float(rate)))
            print(label, f, 20 * np.log10(abs(H)))
)";

// The analog de-emphasis of 50 and 15 microseconds.
double deemph_db(double f)
{
    const double w = 2 * M_PI * f;
    // The squared magnitude of one zero at 15 us over one pole at 50 us, hence 10 and not 20 times
    // the logarithm. At 1000 Hz w is 6283.2, the ratio is 1.00888 / 1.09870 = 0.9183 and the
    // result is -0.37 dB; at 16000 Hz it is -9.04 dB.
    return 10 * std::log10((1 + std::pow(w * 15e-6, 2)) / (1 + std::pow(w * 50e-6, 2)));
}

TEST(BiquadResponse, MeasuredOnAnImpulse)
{
    if (!have_scipy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is not available";
    // One point of a response and the range it must lie in, both ends included. freq stays a
    // string because it goes unchanged into the job line and into the label that comes back. A low
    // of -99 or -999 means that only the upper limit really matters, as in a stop band.
    struct check {
        std::string freq;  // Hz, or "noise"
        double low, high;  // dB
    };
    // Half power, -3.01 dB: the gain of a second-order Butterworth filter at its corner frequency,
    // which is what lowpass and highpass give when no width is named.
    const double cutoff = -10 * std::log10(2.);
    const struct {
        const char* effect;
        double rate;
        // The ranges follow from the designs. With -c the band-pass peaks at its Q, so "bandpass
        // -c 1000 2q" must show 20 * log10(2) = 6.02 dB at the centre, while the plain form stays
        // at 0 dB there. For band -n it is the total noise power that must come out as 0 dB.
        std::vector<check> checks;
    } cases[] = {
        {"lowpass 1000",
         44100,
         {{"1000", cutoff - .01, cutoff + .01}, {"100", -.01, .01}, {"10000", -99, -40}}},
        {"highpass 1000",
         44100,
         {{"1000", cutoff - .01, cutoff + .01}, {"10000", -.05, .05}, {"100", -99, -35}}},
        {"lowpass -1 1000", 44100, {{"0", -.01, .01}, {"1000", -3.1, -2.9}}},
        {"highpass -1 1000", 44100, {{"22050", -.01, .01}, {"1000", -3.3, -2.7}, {"10", -99, -35}}},
        {"bandpass 1000 200", 44100, {{"1000", -.01, .01}, {"100", -99, -20}}},
        {"bandpass -c 1000 2q", 44100, {{"1000", 6.01, 6.03}}},
        {"bandreject 1000 100", 44100, {{"1000", -999, -60}, {"100", -.05, .05}, {"10000", -.05, .05}}},
        {"allpass 1000 1q", 44100, {{"100", -.01, .01}, {"1000", -.01, .01}, {"10000", -.01, .01}}},
        {"allpass -1 300", 44100, {{"300", -.01, .01}, {"3000", -.01, .01}}},
        {"equalizer 3000 2q -6", 44100, {{"3000", -6.01, -5.99}, {"100", -.05, .05}, {"20000", -.1, .1}}},
        {"equalizer 500 1o 9", 48000, {{"500", 8.99, 9.01}, {"20", -.1, .1}}},
        {"bass 6", 44100, {{"0", 5.99, 6.01}, {"10000", -.01, .01}}},
        {"treble -6", 44100, {{"22050", -6.01, -5.99}, {"0", -.01, .01}}},
        {"band 1000 100", 44100, {{"1000", -.1, .1}, {"5000", -99, -25}}},
        {"band -n 1000 100", 44100, {{"noise", -.01, .01}}},
        // The standard curve is +13.09 dB at 100 Hz and -13.73 dB at 10 kHz.
        {"riaa",
         44100,
         {{"1000", -.01, .01}, {"0", 19.85, 19.95}, {"100", 12.6, 13.6}, {"10000", -14.2, -13.2}}},
        {"riaa", 96000, {{"1000", -.01, .01}, {"100", 12.6, 13.6}, {"10000", -14.2, -13.2}}},
        {"deemph",
         44100,
         {{"1000", deemph_db(1000) - .1, deemph_db(1000) + .1},
          {"5000", deemph_db(5000) - .2, deemph_db(5000) + .2},
          {"16000", deemph_db(16000) - .3, deemph_db(16000) + .3}}},
        {"deemph",
         48000,
         {{"1000", deemph_db(1000) - .1, deemph_db(1000) + .1},
          {"16000", deemph_db(16000) - .3, deemph_db(16000) + .3}}},
    };
    zt::scratch_dir dir;
    std::vector<int32_t> impulse(16384, 0);
    // An eighth of full scale, so a response sample may reach eight times the impulse before it
    // clips. The script divides by the same 2^28 to get the unit impulse response; the two must
    // change together.
    impulse[0] = 1 << 28;
    zt::write_file(dir.file("impulse.s32"), zt::bytes_of(impulse));
    std::string job;
    std::vector<std::pair<std::string, check>> expected;
    for (const auto& c : cases) {
        const std::string label = std::string(c.effect) + "@" + number_text(c.rate);
        // expected grows by the number of checks in each case, so the names run 0, 3, 6, 8 and so
        // on. They stay unique as long as every case has at least one check.
        const std::string out = dir.file(std::to_string(expected.size()) + ".s32");
        std::vector<std::string> args = {
            "-t", "s32", "-r", number_text(c.rate), "-c", "1", dir.file("impulse.s32"), "-t", "s32", out};
        for (const auto& w : words(c.effect))
            args.push_back(w);
        const zt::run_result r = zt::run("zuv", args);
        ASSERT_EQ(r.status, 0) << label << "\n" << r.err;
        // std::to_string writes the rate as "44100.000000", which python's float() reads without
        // trouble. Each check then adds its frequency as a further field of the same line.
        job += label + "|" + out + "|" + std::to_string(c.rate);
        for (const check& k : c.checks) {
            job += "|" + k.freq;
            // Predicts the label the script will print: "lowpass 1000@44100" and the frequency
            // "1000" come back as "lowpass 1000@44100 1000". The order of the checks is thereby
            // the order of the results.
            expected.emplace_back(label + " " + k.freq, k);
        }
        job += "\n";
    }
    const auto results = run_python(dir, s_response_script, job);
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < results.size(); ++i) {
        // Ties each measured value to its own check, so a lost or swapped line shows as a label
        // mismatch and not as a puzzling gain.
        EXPECT_EQ(results[i].first, expected[i].first);
        EXPECT_GE(results[i].second, expected[i].second.low) << results[i].first;
        EXPECT_LE(results[i].second, expected[i].second.high) << results[i].first;
    }
}

// ------------------------------------------------------------ the arguments

TEST(BiquadArguments, ReachTheEffectOrAreRefused)
{
    const std::string nyquist = "frequency must be less than half the sample-rate (Nyquist rate)";
    const struct {
        const char* effect;
        double rate;
        // In these rows status 1 goes with arguments the effect can't take, and 2 with ones that
        // fail only at the given rate or once the coefficients are worked out, such as "bass
        // 10000". biquad with no arguments at all also ends with 2.
        int status;
        std::string message;  // a part of standard error; empty: nothing said
    } cases[] = {
        // Negative numbers and switches after the name reach the effect.
        {"equalizer 3000 2q -6", 44100, 0, ""},
        {"treble -6", 44100, 0, ""},
        {"lowpass -1 2000", 44100, 0, ""},
        {"highpass -2 2000 0.5q", 44100, 0, ""},
        {"bass -3.5 1k 2o", 44100, 0, ""},
        {"band -n C5", 44100, 0, ""},
        {"lowpass %12", 44100, 0, ""},
        {"bandpass 1000 20b", 44100, 0, ""},
        {"lowpass 22050", 44100, 0, ""},
        {"lowpass 30000", 44100, 2, nyquist},
        {"band 5000", 8000, 2, nyquist},
        {"allpass -2 20k", 8000, 2, nyquist},
        {"deemph", 32000, 2, "sample rate must be 44100 (audio-CD) or 48000 (DAT)"},
        {"riaa", 22050, 2, "Sample rate must be 44.1k, 48k, 88.2k, or 96k"},
        {"biquad 1 0 0 0 0 0", 44100, 1, "the coefficient a0 must not be 0"},
        {"biquad", 44100, 2, "usage: b0 b1 b2 a0 a1 a2"},
        {"biquad 1 0 0 1 0", 44100, 1, "usage: b0 b1 b2 a0 a1 a2"},
        {"biquad 1 0 0 1 0 x", 44100, 1, "usage: b0 b1 b2 a0 a1 a2"},
        {"biquad 1 0 0 1 0 0.5x", 44100, 1, "usage: b0 b1 b2 a0 a1 a2"},
        {"biquad 1 0 0 1 0 nan", 44100, 1, "usage: b0 b1 b2 a0 a1 a2"},
        {"biquad 1e300 0 0 1e-300 0 0", 44100, 2, "no usable filter"},
        {"bass 6 100 1.5s", 44100, 1, "usage: gain [frequency(100)"},
        {"bass 6 100 1.5q", 44100, 0, ""},
        {"bass 10000", 44100, 2, "no usable filter"},
        {"bass inf", 44100, 1, "usage: gain"},
        {"treble 3dB", 44100, 1, "usage: gain [frequency(3000)"},
        {"equalizer 1000 1q nan", 44100, 1, "usage: frequency width[q|o|h|k] gain"},
        {"equalizer 1000 1s 3", 44100, 1, "usage: frequency width[q|o|h|k] gain"},
        {"equalizer 1000 1q", 44100, 1, "usage: frequency width[q|o|h|k] gain"},
        {"lowpass", 44100, 1, "usage: [-1|-2] frequency"},
        {"lowpass 1000 0", 44100, 1, "usage: [-1|-2] frequency"},
        {"lowpass 1000 -1", 44100, 1, "usage: [-1|-2] frequency"},
        {"lowpass 1000 2qq", 44100, 1, "usage: [-1|-2] frequency"},
        {"lowpass 1000 inf", 44100, 1, "usage: [-1|-2] frequency"},
        {"lowpass 1000x", 44100, 1, "usage: [-1|-2] frequency"},
        {"lowpass 0", 44100, 1, "usage: [-1|-2] frequency"},
        {"lowpass -1 1000 2", 44100, 1, "usage: [-1|-2] frequency"},
        {"highpass 1000 1b", 44100, 1, "usage: [-1|-2] frequency"},
        {"bandpass 1000 1s", 44100, 1, "usage: [-c] frequency"},
        {"bandpass 1000", 44100, 1, "usage: [-c] frequency"},
        {"bandreject 1000 2x", 44100, 1, "usage: frequency width"},
        {"allpass 1000", 44100, 1, "usage: frequency width"},
        {"band 1000 100 5", 44100, 1, "usage: [-n] center"},
        {"band 1000 -n", 44100, 1, "usage: [-n] center"},
        {"deemph 1", 44100, 1, "this effect takes no parameters"},
        {"riaa x", 44100, 1, "this effect takes no parameters"},
        {"band 1000 1e6", 8000, 2, "no usable filter"},
    };
    zt::scratch_dir dir;
    // The samples are only something to feed in. They were made for 8000 Hz but are read at each
    // row's own rate, which doesn't matter because this test never looks at the output's contents.
    zt::write_file(dir.file("in.s32"), zt::bytes_of(test_signal(500, 1, 8000)));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.effect) + " at " + std::to_string(c.rate));
        std::vector<std::string> args = {"-t",
                                         "s32",
                                         "-r",
                                         number_text(c.rate),
                                         "-c",
                                         "1",
                                         dir.file("in.s32"),
                                         "-t",
                                         "s32",
                                         dir.file("out.s32")};
        for (const auto& w : words(c.effect))
            args.push_back(w);
        // Removes what an earlier row wrote, so that the file test at the end of the loop speaks
        // about this run alone.
        unlink(dir.file("out.s32").c_str());
        const zt::run_result r = zt::run("zuv", args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.message.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Ties the output file to the status: a run that succeeds must have created it, and a
        // refused one must not have touched the disk under that name.
        EXPECT_EQ(zt::file_exists(dir.file("out.s32")), c.status == 0);
    }
}

// Shelves and peaks of 0 dB are left out of the chain; a unit suffix of k
// means the same band in Hz.
TEST(BiquadArguments, FiltersThatDoNothingLeaveTheChain)
{
    for (const char* effect : {"bass 0", "treble 0 5000", "equalizer 1000 1q 0"}) {
        // trim 0 0.01 limits the run to a hundredth of a second and also gives the chain one
        // effect that must stay. -V3 makes the program report the chain, from which chain_names
        // reads the list.
        const zt::run_result r = run_on_null(std::string("trim 0 0.01 ") + effect, 44100, {"-V3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(words(effect)[0] + ": has no effect in this configuration"), std::string::npos)
            << r.err;
        EXPECT_EQ(zt::chain_names(r.err), (std::vector<std::string>{"input", "trim", "output"}));
    }
    const coefs_t hz = coefs_of("bandpass 1000 200", 44100);
    const coefs_t khz = coefs_of("bandpass 1000 0.2k", 44100);
    EXPECT_EQ(coefs_text(hz), coefs_text(khz));
    // Compares the whole plot and not just the numbers, so the title must agree too: 0.2k has to
    // be shown as the same width in Hz as 200.
    EXPECT_EQ(run_on_null("bandpass 1000 0.2k", 44100, {"--plot", "data"}).out,
              run_on_null("bandpass 1000 200", 44100, {"--plot", "data"}).out);
}

// ---------------------------------------------------------------- the plots

std::string format(const char* fmt, ...) KWO_PRINTF(1, 2);
// Builds the expected scripts. vsnprintf cuts the text at 4095 characters, so a longer script
// would need a larger buffer here to match. A percent sign meant for the script itself has to be
// doubled in the format.
std::string format(const char* fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

TEST(BiquadPlot, ScriptsDescribeTheFilterAndNothingIsProcessed)
{
    // The coefficients come from the data plot and are printed again with %.15e below. The data
    // plot must therefore carry enough digits to give the same text as the scripts, which print
    // them in that form.
    const coefs_t k = coefs_of("equalizer 3000 2q -6", 44100);
    const zt::run_result octave = run_on_null("equalizer 3000 2q -6", 44100, {"--plot", "octave"});
    EXPECT_EQ(octave.out, format("%% GNU Octave file (may also work with MATLAB(R) )\n"
                                 "Fs=44100;minF=10;maxF=Fs/2;\n"
                                 "sweepF=logspace(log10(minF),log10(maxF),200);\n"
                                 "[h,w]=freqz([%.15e %.15e %.15e],[1 %.15e %.15e],sweepF,Fs);\n"
                                 "semilogx(w,20*log10(h))\n"
                                 "title('ZuV effect: equalizer gain=-6 frequency=3000 Q=2 (rate=44100)')\n"
                                 "xlabel('Frequency (Hz)')\nylabel('Amplitude Response (dB)')\n"
                                 "axis([minF maxF -35 25])\ngrid on\ndisp('Hit return to continue')\npause\n",
                                 k.b0, k.b1, k.b2, k.a1, k.a2));
    // H(f) is the magnitude written without complex numbers: |b0 + b1/z + b2/z^2|^2 on the unit
    // circle is b0^2 + b1^2 + b2^2 + 2(b0b1 + b1b2)cos(w) + 2b0b2cos(2w). The denominator is the
    // same with 1, a1 and a2, and w is f*o.
    const zt::run_result gnuplot = run_on_null("equalizer 3000 2q -6", 44100, {"--plot", "gnuplot"});
    EXPECT_EQ(gnuplot.out,
              format("# gnuplot file\n"
                     "set title 'ZuV effect: equalizer gain=-6 frequency=3000 Q=2 (rate=44100)'\n"
                     "set xlabel 'Frequency (Hz)'\nset ylabel 'Amplitude Response (dB)'\n"
                     "Fs=44100\nb0=%.15e; b1=%.15e; b2=%.15e; a1=%.15e; a2=%.15e\no=2*pi/Fs\n"
                     "H(f)=sqrt((b0*b0+b1*b1+b2*b2+2.*(b0*b1+b1*b2)*cos(f*o)+2.*(b0*b2)*cos(2.*f*o))"
                     "/(1.+a1*a1+a2*a2+2.*(a1+a1*a2)*cos(f*o)+2.*a2*cos(2.*f*o)))\n"
                     "set logscale x\nset samples 250\nset grid xtics ytics\nset key off\n"
                     "plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\n"
                     "pause -1 'Hit return to continue'\n",
                     k.b0, k.b1, k.b2, k.a1, k.a2));
    // Fixes the exact status for a plot request, where coefs_of only asks that it isn't 0.
    for (const zt::run_result* r : {&octave, &gnuplot})
        EXPECT_EQ(r->status, 2) << r->err;

    // The width's name and the rate as the titles give them.
    EXPECT_NE(run_on_null("bandpass 1000 1.5o", 8000, {"--plot", "data"})
                  .out.find("# ZuV effect: bandpass gain=0 frequency=1000 band-width(octaves)=1.5 "
                            "(rate=8000)\n# IIR filter\n# rate: 8000\n"),
              std::string::npos);
    EXPECT_NE(
        run_on_null("bass 6", 22050, {"--plot", "data"}).out.find("bass gain=6 frequency=100 slope=0.5"),
        std::string::npos);

    // A plot request leaves no output file behind.
    zt::scratch_dir dir;
    // The runs above use null files, so this one names a real input and output to show that the
    // program stops after the script and before it creates the output.
    zt::write_file(dir.file("in.s32"), zt::bytes_of(test_signal(100, 1, 8000)));
    const zt::run_result r = zt::run("zuv", {"--plot", "gnuplot", "-t", "s32", "-r", "8000", "-c", "1",
                                             dir.file("in.s32"), dir.file("out.wav"), "lowpass", "1000"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("# gnuplot file"), std::string::npos);
    EXPECT_FALSE(zt::file_exists(dir.file("out.wav")));
}

// The gnuplot script's H(f), evaluated as the expression it is, is the
// filter's magnitude response.
TEST(BiquadPlot, GnuplotResponseIsTheFiltersMagnitude)
{
    if (!have_scipy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy and scipy is not available";
    std::string job;
    for (const char* effect : {"lowpass 1000 2q", "treble -6", "band -n 1000 100", "riaa"}) {
        const zt::run_result r = run_on_null(effect, 44100, {"--plot", "gnuplot"});
        std::istringstream in(r.out);
        std::string assignments, response;
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 only looks at the start of the line. The script's other lines,
            // such as Fs= and the plot command, are left out, and the python side supplies Fs, o
            // and f itself.
            if (line.rfind("b0=", 0) == 0)
                assignments = line;
            // Drops the five characters of "H(f)=" and keeps the bare expression, which happens to
            // be valid python as well.
            if (line.rfind("H(f)=", 0) == 0)
                response = line.substr(5);
        }
        const coefs_t k = coefs_of(effect, 44100);
        job += std::string(effect) + "|" + assignments + "|" + response + "|" + coefs_text(k) + "\n";
    }
    zt::scratch_dir dir;
    // Spaces are removed from the assignments because python refuses an indented line once the
    // semicolons have become line breaks. sqrt and cos are mapped to numpy's versions, so one eval
    // works on all five frequencies at once. The printed value is the largest difference in dB
    // from freqz.
    const auto results = run_python(dir, R"(import sys
from math import *
import numpy as np
from scipy import signal
for line in open(sys.argv[1]):
    name, assignments, response, coefs = line.split('|')
    b0, b1, b2, a1, a2 = [float(v) for v in coefs.split()]
    f = np.array([20., 100., 1000., 5000., 20000.])
    _, h = signal.freqz([b0, b1, b2], [1, a1, a2], f, fs=44100)
    env = {'pi': pi, 'sqrt': np.sqrt, 'cos': np.cos, 'Fs': 44100.}
    exec(assignments.replace(';', '\n').replace(' ', ''), env)
    env['o'] = 2 * pi / 44100
    env['f'] = f
    print(name, np.max(np.abs(20 * np.log10(eval(response, env)) - 20 * np.log10(np.abs(h)))))
)",
                                    job);
    // One line per effect in the list above; the count has to change along with that list.
    EXPECT_EQ(results.size(), 4u);
    for (const auto& [label, worst_db] : results)
        EXPECT_LT(worst_db, 1e-6) << label;
}

// gnuplot itself reads the scripts without complaint (on a text terminal;
// the closing pause returns at the end of its input).
TEST(BiquadPlot, GnuplotAcceptsTheScripts)
{
    // Asks the shell whether the command exists, so machines without gnuplot skip the test.
    if (system("command -v gnuplot > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    zt::scratch_dir dir;
    for (const char* effect : {"lowpass -1 1000", "bandpass 1000 1.5o", "bass 6", "riaa", "deemph",
                               "biquad 1 -1.9 0.95 2 -1.5 0.7"}) {
        SCOPED_TRACE(effect);
        zt::write_file(dir.file("plot.gp"), run_on_null(effect, 44100, {"--plot", "gnuplot"}).out);
        // The order of the redirections matters: standard error is first sent to where the output
        // is caught, and only then is standard output thrown away. The drawn plot disappears and
        // the complaints remain, followed by gnuplot's exit status from the echo.
        const std::string said = zt::sh_output("gnuplot -e 'set terminal dumb' " + dir.file("plot.gp") +
                                               " < /dev/null 2>&1 > /dev/null; echo status=$?");
        EXPECT_NE(said.find("status=0"), std::string::npos) << said;
        // gnuplot names the script line in its messages, so this also catches a warning that
        // leaves the exit status at 0.
        EXPECT_EQ(said.find("line "), std::string::npos) << said;
    }
}

// ------------------------------------------------------------- the headroom

// The chain's gain multiplier, as an effect before the filter handed it over,
// after the filter was added for the channels.
double headroom_after(const std::string& effect, double rate, unsigned channels)
{
    double mult = 1;
    // mult sits on this function's stack and the signal only points to it, so the chain has to be
    // deleted before the function returns. It starts at 1, meaning that no headroom has been asked
    // for yet.
    zuv_signalinfo_t signal = {rate, channels, 32, ZUV_UNKNOWN_LEN, &mult};
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    std::vector<std::string> w = words(effect);
    zuv_effect_t* effp = zuv_create_effect(zuv_find_effect(w[0].c_str()));
    std::vector<char*> argv;
    // The pointers lead into the strings of w, so w must not change while argv is in use. The name
    // in w[0] is left out, since the options function gets the arguments alone.
    for (size_t i = 1; i < w.size(); ++i)
        argv.push_back(w[i].data());
    EXPECT_EQ(zuv_effect_options(effp, (int)argv.size(), argv.data()), ZUV_SUCCESS);
    // The options must be set before this call, because the multiplier depends on them. The same
    // signal is passed as input and output, as the filter changes neither rate nor channels.
    EXPECT_EQ(zuv_add_effect(chain, effp, &signal, &signal), ZUV_SUCCESS);
    EXPECT_EQ(signal.mult, &mult) << "the multiplier passes on to later effects";
    // The block is freed before the chain is deleted, so the chain must not need effp any more
    // once zuv_add_effect has returned.
    free(effp);
    zuv_delete_effects_chain(chain);
    return mult;
}

TEST(BiquadHeadroom, BoostingFiltersAskForTheirGain)
{
    // A boost of 6 dB asks for 10^(-6/20) = 0.501 and one of 12 dB for 0.251, whatever the number
    // of channels: it is applied once and not once per channel. Cuts and the plain pass filters
    // leave the multiplier at 1.
    EXPECT_DOUBLE_EQ(headroom_after("bass 6", 44100, 2), std::pow(10., -6. / 20));
    EXPECT_DOUBLE_EQ(headroom_after("equalizer 1000 1q 12", 44100, 1), std::pow(10., -12. / 20));
    EXPECT_DOUBLE_EQ(headroom_after("treble -6", 44100, 2), 1);
    EXPECT_DOUBLE_EQ(headroom_after("lowpass 1000", 44100, 2), 1);
    EXPECT_DOUBLE_EQ(headroom_after("band 1000 100", 44100, 2), 1);

    // band -n: by the ratio of its b0 to the plain resonator's.
    const double ratio = coefs_of("band 1000 100", 44100).b0 / coefs_of("band -n 1000 100", 44100).b0;
    EXPECT_NEAR(headroom_after("band -n 1000 100", 44100, 3), ratio, 1e-12);

    // riaa: by its gain at DC, reported at debug level.
    const coefs_t k = coefs_of("riaa", 44100);
    // At DC z is 1, so the response is the sum of the b coefficients over the sum of the a
    // coefficients, a0 = 1 included. For riaa this is near 9.9, which makes the expected
    // multiplier about 0.1.
    const double dc = (k.b0 + k.b1 + k.b2) / (1 + k.a1 + k.a2);
    EXPECT_NEAR(headroom_after("riaa", 44100, 2), 1 / dc, 1e-12);
    // Checks the gain against a fixed figure, because the line above would also hold for a wrong
    // filter whose multiplier matched its own coefficients.
    EXPECT_NEAR(20 * std::log10(dc), 19.9, 0.05);
    const zt::run_result r = run_on_null("riaa", 44100, {"-V4", "--plot", "data"});
    // The heading and coefficients go to standard output, while the message is looked for on
    // standard error. It has to agree to the six decimals of %f.
    EXPECT_NE(r.err.find(format("riaa: gain=%f", 20 * std::log10(dc))), std::string::npos) << r.err;
}

}  // namespace
