// stats and stat through the program: the tables they print on standard
// error for signals whose figures are known or worked out with numpy, their
// options, and their argument errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// 16-bit raw input at 8000 Hz through one effect to the null output.
struct analysis_run {
    // Owned by the run, so in.raw lasts at least as long as the result a test is checking.
    zt::scratch_dir dir;
    zt::run_result result;

    // Runs the program once during construction, so a test can read result straight away. The type
    // argument tells the program how to read input_bytes: the tests of 16-bit signals leave it at
    // s16, while EncodingGuess passes s8 and u8 to have chosen bytes read in a particular way.
    analysis_run(const std::string& input_bytes, unsigned channels,
                 const std::vector<std::string>& effect, const std::string& type = "s16")
    {
        zt::write_file(dir.file("in.raw"), input_bytes);
        // Order matters here: the format options come before the input file they describe, -n then
        // takes the place of the output file, and the words after it are the effect's name and
        // arguments.
        std::vector<std::string> args = {"-r", "8000", "-c", std::to_string(channels), "-t",
                                         type, dir.file("in.raw"), "-n"};
        args.insert(args.end(), effect.begin(), effect.end());
        result = zt::run("zuv", args);
    }
};

std::string s16_bytes(const std::vector<int16_t>& samples)
{
    return zt::bytes_of(samples);
}

// Starts at +level and changes sign at each sample, so an even n gives a mean of zero:
// square_wave(200, 16384) holds 100 samples at 0.5 and 100 at -0.5. The level must have a negative
// that fits 16 bits, which rules out -32768.
std::vector<int16_t> square_wave(size_t n, int16_t level)
{
    std::vector<int16_t> samples;
    for (size_t i = 0; i < n; ++i)
        samples.push_back(i % 2 ? (int16_t)-level : level);
    return samples;
}

// Runs numpy on the script and returns what it prints.
std::string numpy(const std::string& script)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("s.py"), "import numpy as np\n" + script);
    // Mode "r" captures standard output, so a Python traceback goes to the test's own standard
    // error and not into the returned text.
    FILE* pipe = popen(("/usr/bin/python3 " + dir.file("s.py")).c_str(), "r");
    std::string out;
    char buf[4096];
    // Reads until fread returns 0, so the script has finished writing before pclose waits for its
    // exit status.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    // A failing script marks the test as failed but still returns what it printed; the callers
    // that parse the text then stop on their count of numbers.
    EXPECT_EQ(pclose(pipe), 0) << out;
    return out;
}

// Parsing ends at the first word that is not a number, without an error. Callers therefore assert
// the number of values before they index the result.
std::vector<double> numbers(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> values;
    for (double v; in >> v;)
        values.push_back(v);
    return values;
}

// ------------------------------------------------------------------ stats

TEST(Stats, SquareWaveTableAndPassThrough)
{
    // 200 samples at 8000 Hz last 0.025 s, and a level of 0.5 is 20*log10(0.5) = -6.02 dB. Peak
    // and RMS agree for a square wave, which gives the crest factor of 1. The 100 samples at each
    // extreme add up to a peak count of 200.
    const std::string input = s16_bytes(square_wave(200, 16384));
    analysis_run run(input, 1, {"stats"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // The whole table is compared as one string, so column widths, row order and trailing spaces
    // are part of what is checked.
    EXPECT_EQ(run.result.err,
              "DC offset   0.000000\n"
              "Min level  -0.500000\n"
              "Max level   0.500000\n"
              "Pk lev dB      -6.02\n"
              "RMS lev dB     -6.02\n"
              "RMS Pk dB      -6.02\n"
              "RMS Tr dB      -6.02\n"
              "Crest factor    1.00\n"
              "Flat factor     0.00\n"
              "Pk count         200\n"
              "Bit-depth       1/2 \n"
              "Num samples      200\n"
              "Length s       0.025\n"
              "Scale max   1.000000\n"
              "Window s       0.050\n");

    // The run above discards its audio, so a second one writes to standard output to show that
    // stats hands the samples on unchanged, byte for byte.
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), input);
    const auto copy = zt::run("zuv", {"-r", "8000", "-c", "1", "-t", "s16", dir.file("in.s16"),
                                      "-t", "s16", "-", "stats"});
    EXPECT_EQ(copy.out, input);
}

// A DC offset with a held peak: runs at the extremes make the flat factor,
// and the bit depth follows the lowest bit in use.
TEST(Stats, DcOffsetRunsAndBitDepth)
{
    // Ten samples at 4096, ten at 8192 and eighty more at 4096. The signal never goes below zero,
    // so the minimum level is itself positive: 4096 / 32768 = 0.125.
    std::vector<int16_t> samples(100, 4096);
    for (size_t i = 10; i < 20; ++i)
        samples[i] = 8192;
    analysis_run run(s16_bytes(samples), 1, {"stats"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // Each row label maps to the cells printed after it, as strings. One channel gives one cell,
    // which is why the rows here are compared with one-element vectors.
    auto rows = zt::stats_table_rows(run.result.err);
    // (368640 + 81920) / 100 / 32768 = 0.1375. It is formatted with six decimals, as in the table,
    // so the strings can be compared exactly.
    const double mean = (90 * 4096. + 10 * 8192.) / 100 / 32768;
    char text[32];
    snprintf(text, sizeof text, "%.6f", mean);
    EXPECT_EQ(rows["DC offset"], std::vector<std::string>{text});
    EXPECT_EQ(rows["Min level"], std::vector<std::string>{"0.125000"});
    EXPECT_EQ(rows["Max level"], std::vector<std::string>{"0.250000"});
    // Runs of 10, 80 at the minimum and 10 at the maximum over 100 hits.
    snprintf(text, sizeof text, "%.2f", 20 * log10((10. * 10 + 80 * 80 + 10 * 10) / 100));
    EXPECT_EQ(rows["Flat factor"], std::vector<std::string>{text});
    EXPECT_EQ(rows["Pk count"], std::vector<std::string>{"100"});
    // 4096 and 8192 are bits 28 and 29 of the 32-bit sample: four bits from
    // the top are in use, and a peak of a quarter leaves the top two empty.
    EXPECT_EQ(rows["Bit-depth"], std::vector<std::string>{"2/4"});
}

TEST(Stats, WindowedLevelsOfStereoMatchNumpy)
{
    // The left channel is a 440 Hz sine whose amplitude grows from 0.1 to about 0.8, so its
    // windowed peak and trough lie far apart. The right is a ramp from -7000 to 8960 that repeats
    // every 400 samples, with a mean of 980 / 32768, about 0.03. That difference decides which
    // channel supplies each Overall figure further down.
    const std::string script = R"(
n = 8000
t = np.arange(n)
left = np.round(np.sin(2*np.pi*440*t/8000) * (0.1 + 0.7*t/n) * 32767).astype('<i2')
right = np.round((t % 400 - 200) * 40 + 1000).astype('<i2')
)";
    zt::scratch_dir dir;
    const std::string input = dir.file("in.s16");
    // Stacking on axis 1 interleaves the channels as left, right, left, right, the order of raw
    // stereo. The same script text is run again for the reference, so both sides start from the
    // same rounded 16-bit values.
    numpy(script + "np.stack([left, right], 1).tofile('" + input + "')\n");
    // The window is an exponential average of the squared samples with a time constant of 0.05 s,
    // or 400 samples. Its first five time constants, tc = 2000 values, are dropped because the
    // average starts from zero and would otherwise supply a false trough. Each channel prints
    // eight figures on the way out, in the order of the labels below, with the crest factor last.
    const std::string reference = numpy(script + R"(
m = np.exp(-1/0.05/8000)
tc = int(np.floor(5*0.05*8000 + 0.5))
for ch in (left, right):
    x = ch.astype(np.float64) / 32768
    avg = np.zeros(n); a = 0.0
    for i in range(n):
        a = a*m + x[i]*x[i]*(1-m); avg[i] = a
    win = avg[tc:]
    rms = np.sqrt(np.mean(x*x)); pk = max(-x.min(), x.max())
    print(x.mean(), x.min(), x.max(), 20*np.log10(pk), 20*np.log10(rms),
          10*np.log10(win.max()), 10*np.log10(win.min()), pk/rms)
)");
    const std::vector<double> expected = numbers(reference);
    // Eight figures for each of two channels, with the right channel's starting at index 8.
    ASSERT_EQ(expected.size(), 16u) << reference;

    const auto result = zt::run("zuv", {"-r", "8000", "-c", "2", "-t", "s16", input, "-n", "stats"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The heading is 41 characters long including its newline. It is checked here and then cut
    // off, so that the rows alone reach the parser.
    EXPECT_EQ(result.err.substr(0, 41), "             Overall     Left      Right\n");
    auto rows = zt::stats_table_rows(result.err.substr(41));
    // Must stay in the order in which the numpy script prints its figures, since the row number is
    // also the index into expected.
    const char* labels[] = {"DC offset",  "Min level", "Max level", "Pk lev dB",
                            "RMS lev dB", "RMS Pk dB", "RMS Tr dB"};
    for (size_t row = 0; row < 7; ++row) {
        const auto& values = rows[labels[row]];
        // Three cells: Overall first, then left and right, hence the 1 + ch below.
        ASSERT_EQ(values.size(), 3u) << labels[row];
        // The first three rows are plain levels printed with six decimals, the others dB figures
        // with two. The tolerances are a little wider than the rounding of the last printed digit,
        // which is up to 0.005 for the dB rows.
        for (size_t ch = 0; ch < 2; ++ch)
            EXPECT_NEAR(std::stod(values[1 + ch]), expected[8 * ch + row],
                        row < 3 ? 1e-6 : 0.006)
                << labels[row] << " channel " << ch;
    }
    const auto& crest = rows["Crest factor"];
    ASSERT_EQ(crest.size(), 3u);
    // There is no overall crest factor, so the table prints a dash, which std::stod could not
    // parse.
    EXPECT_EQ(crest[0], "-");
    EXPECT_NEAR(std::stod(crest[1]), expected[7], 0.006);
    EXPECT_NEAR(std::stod(crest[2]), expected[15], 0.006);
    // Overall: the louder left channel has the extremes, the right the larger
    // DC offset.
    EXPECT_EQ(rows["Min level"][0], rows["Min level"][1]);
    EXPECT_EQ(rows["Max level"][0], rows["Max level"][1]);
    EXPECT_EQ(rows["DC offset"][0], rows["DC offset"][2]);
    // The count is of samples in each channel, 8000 and not 16000, and the row has a single cell
    // even for stereo.
    EXPECT_EQ(rows["Num samples"], std::vector<std::string>{"8.00k"});
}

TEST(Stats, ScaleOptionsAndWindow)
{
    struct option_case {
        std::vector<std::string> effect;
        std::string min_level, scale_max, window;
    };
    // The input's minimum is -0.5 throughout, so it shows as -16384 with 16 bits, -4000 in 16-bit
    // hex and 10 when the scale is -20. With both -x 8 and -b 16 the 8-bit hex form is shown, even
    // though -b comes last. The leading spaces belong to the expected text and pin the column
    // width.
    const option_case cases[] = {
        {{"stats", "-b", "16"}, "    -16384", "     32767", "    0.050"},
        {{"stats", "-x", "16"}, "     -4000", "      7fff", "    0.050"},
        {{"stats", "-x", "8", "-b", "16"}, "       -40", "        7f", "    0.050"},
        {{"stats", "-s", "2"}, " -1.000000", "  2.000000", "    0.050"},
        {{"stats", "-s", "-20"}, "  10.00000", " -20.00000", "    0.050"},
        {{"stats", "-w", "0.5"}, " -0.500000", "  1.000000", "    0.500"},
    };
    for (const auto& c : cases) {
        analysis_run run(s16_bytes(square_wave(200, 16384)), 1, c.effect);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        const std::string& err = run.result.err;
        // The newline at the end of the search text makes the value match to the end of its row,
        // so extra digits would not slip through.
        EXPECT_NE(err.find("Min level " + c.min_level + "\n"), std::string::npos)
            << c.effect[1] << "\n"
            << err;
        EXPECT_NE(err.find("Scale max " + c.scale_max + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("Window s   " + c.window + "\n"), std::string::npos) << err;
    }
}

TEST(Stats, EdgeSignals)
{
    // Full negative scale: a mean square of exactly 1 shows no trough.
    analysis_run full(s16_bytes(std::vector<int16_t>(50, INT16_MIN)), 1, {"stats"});
    // The dash stands where a number would, while the peak of the same signal is still printed as
    // 0.00 dB.
    EXPECT_NE(full.result.err.find("RMS Tr dB          -\n"), std::string::npos) << full.result.err;
    EXPECT_NE(full.result.err.find("RMS Pk dB       0.00\n"), std::string::npos);

    // Three channels: numbered columns.
    analysis_run three(s16_bytes(std::vector<int16_t>(30, 100)), 3, {"stats"});
    // Thirty samples make ten frames of three channels. The heading is 51 characters with its two
    // trailing spaces and newline.
    EXPECT_EQ(three.result.err.substr(0, 51),
              "             Overall     Ch1       Ch2       Ch3  \n");

    // Silence: no peak, so minus infinity in dB and a crest factor of 1.
    analysis_run silence(s16_bytes(std::vector<int16_t>(100, 0)), 1, {"stats"});
    EXPECT_NE(silence.result.err.find("RMS lev dB      -inf\n"), std::string::npos);
    EXPECT_NE(silence.result.err.find("Crest factor    1.00\n"), std::string::npos);
    EXPECT_NE(silence.result.err.find("Bit-depth       0/0 \n"), std::string::npos);

    // Empty input is not an error: the exit status stays 0 and a message replaces the table.
    analysis_run empty("", 1, {"stats"});
    EXPECT_EQ(empty.result.status, 0);
    EXPECT_NE(empty.result.err.find("stats: no audio"), std::string::npos);
    EXPECT_EQ(empty.result.err.find("DC offset"), std::string::npos);
}

// Around the warm-up of five windows (2000 samples at 8000 Hz) the windowed
// peak and trough stay at the level of a steady signal: neither jumps to
// -inf or above full scale at the boundary.
TEST(Stats, WindowedLevelsAcrossTheWarmUp)
{
    // One sample short of the warm-up, exactly at it and one past it.
    for (size_t n : {1999, 2000, 2001}) {
        SCOPED_TRACE(n);
        analysis_run steady(s16_bytes(std::vector<int16_t>(n, 1000)), 1, {"stats"});
        const auto rows = zt::stats_table_rows(steady.result.err);
        // The map is const, so rows are read with at(), which throws for a missing label. Checking
        // for the labels first turns a missing table into a readable failure.
        ASSERT_TRUE(rows.count("RMS lev dB") && rows.count("RMS Pk dB") && rows.count("RMS Tr dB"))
            << steady.result.err;
        const double level = std::stod(rows.at("RMS lev dB")[0]);
        // After five time constants an average that started at zero has reached 1 - exp(-5), or
        // 99.3 percent, of the true mean square. That is about 0.03 dB low, well inside the 0.1 dB
        // allowed.
        EXPECT_NEAR(std::stod(rows.at("RMS Pk dB")[0]), level, 0.1) << steady.result.err;
        EXPECT_NEAR(std::stod(rows.at("RMS Tr dB")[0]), level, 0.1) << steady.result.err;
    }
}

TEST(Stats, ArgumentErrors)
{
    const std::string usage = "usage: [-b bits|-x bits|-s scale] [-w window-time]";
    struct error_case {
        std::vector<std::string> args;
        std::string message;
    };
    // The limits are tried from outside on both sides for -b and -w. "16x" shows that trailing
    // characters after a number are refused with the same message as a value out of range.
    const error_case cases[] = {
        {{"-b", "1"}, "parameter `p->scale_bits' must be between 2 and 32"},
        {{"-b", "33"}, "parameter `p->scale_bits' must be between 2 and 32"},
        {{"-b", "16x"}, "parameter `p->scale_bits' must be between 2 and 32"},
        {{"-x", "40"}, "parameter `p->hex_bits' must be between 2 and 32"},
        {{"-s", "100"}, "parameter `p->scale' must be between -99 and 99"},
        {{"-w", "0.001"}, "parameter `p->time_constant' must be between 0.01 and 10"},
        {{"-w", "11"}, "parameter `p->time_constant' must be between 0.01 and 10"},
        {{"-q"}, "invalid option `-q'"},
        {{"left-over"}, usage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> effect = {"stats"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        // The input itself is valid, which leaves the effect's arguments as the cause of the
        // failure.
        analysis_run run(s16_bytes(square_wave(10, 100)), 1, effect);
        EXPECT_EQ(run.result.status, 1) << c.args[0];
        EXPECT_NE(run.result.err.find(c.message), std::string::npos) << run.result.err;
        // The usage line is expected along with the specific message in each case; for the
        // left-over word it is the whole message.
        EXPECT_NE(run.result.err.find(usage), std::string::npos) << run.result.err;
    }
}

// ------------------------------------------------------------------- stat

TEST(Stat, SquareWaveReport)
{
    analysis_run run(s16_bytes(square_wave(200, 16384)), 1, {"stat"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // Alternating +-0.5 at 8000 Hz: every step is 1; the rough frequency is
    // sqrt(199 / 50) * 8000 / 2pi.
    char rough[64];
    // The 199 steps of size 1 give a squared sum of 199, and the 200 samples of 0.5 squared give
    // 50. The result, about 2540.1, is cut to 2540 by the cast, not rounded.
    snprintf(rough, sizeof rough, "Rough   frequency: %12d\n",
             (int)(sqrt(199. / 50) * 8000 / (2 * M_PI)));
    // The peak is 16384 * 65536 = 1073741824 as a 32-bit sample, so the gain up to full scale
    // comes out just under 2 and prints as 2.000.
    const double adjustment = 2147483647. / (2147483647. * (16384. * 65536 / 2147483647.));
    char volume[64];
    snprintf(volume, sizeof volume, "Volume adjustment: %12.3f\n", adjustment);
    EXPECT_EQ(run.result.err, std::string("Samples read:               200\n"
                                          "Length (seconds):      0.025000\n"
                                          "Scaled by:         2147483647.0\n"
                                          "Maximum amplitude:     0.500000\n"
                                          "Minimum amplitude:    -0.500000\n"
                                          "Midline amplitude:     0.000000\n"
                                          "Mean    norm:          0.500000\n"
                                          "Mean    amplitude:     0.000000\n"
                                          "RMS     amplitude:     0.500000\n"
                                          "Maximum delta:         1.000000\n"
                                          "Minimum delta:         0.000000\n"
                                          "Mean    delta:         1.000000\n"
                                          "RMS     delta:         1.000000\n") +
                                  rough + volume + "\nTry: -t raw -e mu-law -b 8 \n");
}

TEST(Stat, Options)
{
    const std::string square = s16_bytes(square_wave(12, 16384));

    // With -v the report shrinks to the bare gain, here 1 / 0.5.
    analysis_run volume_only(square, 1, {"stat", "-v"});
    EXPECT_EQ(volume_only.result.err, "2.000\n");

    // No finite gain brings silence to full scale, so there is no number to print: -v gives the
    // ordinary report instead, without its volume line.
    analysis_run silent_volume(s16_bytes(std::vector<int16_t>(20, 0)), 1, {"stat", "-v"});
    EXPECT_NE(silent_volume.result.err.find("Samples read:                20\n"), std::string::npos);
    EXPECT_EQ(silent_volume.result.err.find("Volume adjustment"), std::string::npos);

    // A ramp 0, 1/4, 1/2 (in 16-bit steps): rms scaling makes the RMS 1.
    std::vector<int16_t> ramp = {0, 8192, 16384, 8192};
    analysis_run rms(s16_bytes(ramp), 1, {"stat", "-rms"});
    // The squares sum to 0.375, so r is about 0.306. Dividing by it lifts the maximum of 0.5 to
    // about 1.633, which shows that this scaling may exceed 1.
    const double r = sqrt((0 + 0.0625 + 0.25 + 0.0625) / 4);
    char line[64];
    snprintf(line, sizeof line, "Scaled by rms:     %12.6f\n", r);
    EXPECT_NE(rms.result.err.find(line), std::string::npos) << rms.result.err;
    EXPECT_NE(rms.result.err.find("RMS     amplitude:     1.000000\n"), std::string::npos);
    snprintf(line, sizeof line, "Maximum amplitude: %12.6f\n", 0.5 / r);
    EXPECT_NE(rms.result.err.find(line), std::string::npos);

    // Half the usual divisor doubles the amplitudes shown, from 0.5 to 1. The volume adjustment
    // stays at 2.000 because it relates to the samples and not to the chosen scale.
    analysis_run scaled(square, 1, {"stat", "-s", "1073741824"});
    EXPECT_NE(scaled.result.err.find("Scaled by:         1073741824.0\n"), std::string::npos);
    EXPECT_NE(scaled.result.err.find("Maximum amplitude:     1.000000\n"), std::string::npos);
    EXPECT_NE(scaled.result.err.find("Volume adjustment:        2.000\n"), std::string::npos);

    // Dump: six samples to a line, sign-extended, then the report.
    analysis_run dump(square, 1, {"stat", "-d"});
    // 16384 becomes 40000000 in hex as a 32-bit sample. Its negative is printed as a 64-bit value,
    // hence the eight leading f digits. Twelve samples fill exactly two such lines.
    const std::string row = "40000000 ffffffffc0000000 40000000 ffffffffc0000000 40000000 "
                            "ffffffffc0000000 \n";
    const std::string start = row + row + "\n\nSamples read:      ";
    // The comparison stops after the report's first label, because the report's own layout is
    // covered by SquareWaveReport.
    EXPECT_EQ(dump.result.err.substr(0, start.size()), start);
}

TEST(Stat, EncodingGuess)
{
    struct guess_case {
        std::string bytes, type, expected;
    };
    // Bytes near the middle of the unsigned range read as signed 8-bit look
    // like full-scale noise at both ends, and the other way round.
    const std::string near_middle = {'\x80', '\x7f', '\x81', '\x7e', '\x82', '\x7d'};
    // Built from a list of characters because the first byte is zero, which would end a plain
    // string literal at once.
    const std::string near_zero = {'\x00', '\xff', '\x01', '\xfe', '\x02', '\xfd'};
    // The last case is steady at 16 / 128 = 0.125, so the gain is 8 and the report ends with the
    // volume line, without a guess. With no samples at all the report ends by calling the input
    // text.
    const guess_case cases[] = {
        {near_middle, "s8", "\nTry: -t raw -e unsigned-integer -b 8 \n"},
        {near_zero, "u8", "\nTry: -t raw -e signed-integer -b 8 \n"},
        {"", "s8", "\nProbably text, not sound\n"},
        {std::string(20, '\x10'), "s8", "Volume adjustment:        8.000\n"},
    };
    for (const auto& c : cases) {
        analysis_run run(c.bytes, 1, {"stat"}, c.type);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        const std::string& err = run.result.err;
        // The expected text is matched against the very end of the report, so a hint following the
        // volume line would also fail the last case.
        EXPECT_EQ(err.substr(err.size() - c.expected.size()), c.expected) << c.type << err;
    }
}

TEST(Stat, PowerSpectrumMatchesNumpy)
{
    zt::scratch_dir dir;
    const std::string input = dir.file("in.s16");
    // 5000 samples: one full block and one zero-padded remainder.
    numpy("t = np.arange(5000)\n"
          "x = np.round(np.sin(2*np.pi*1000*t/8000) * 16000 + 3000*np.cos(2*np.pi*137*t/8000))\n"
          "x.astype('<i2').tofile('" + input + "')\n");
    const auto result =
        zt::run("zuv", {"-r", "8000", "-c", "1", "-t", "s16", input, "-n", "stat", "-freq"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The spectrum comes before the report, so the text is cut at the report's first label and
    // what remains is nothing but number pairs.
    std::vector<double> columns = numbers(result.err.substr(0, result.err.find("Samples read")));
    // Two blocks of 2048 bins, each bin printed as a frequency and a power.
    ASSERT_EQ(columns.size(), 2u * 2 * 2048);
    // Bins are 8000 / 4096 = 1.953125 Hz apart. A stride of 97 samples the frequency column of the
    // first block; the powers are checked in full below.
    for (size_t i = 0; i < 2048; i += 97)
        EXPECT_NEAR(columns[2 * i], i * (8000. / 4096), 1e-3);

    // The second block holds the remaining 904 samples and 8192 - 5000 = 3192 zeros. rfft returns
    // 2049 values for 4096 samples, and the slice drops the last one, at half the sample rate, to
    // match the program's 2048.
    const std::vector<double> expected = numbers(numpy(
        "x = np.fromfile('" + input + "', '<i2').astype(np.float64) / 32768\n"
        "for block in (x[:4096], np.concatenate([x[4096:], np.zeros(8192 - 5000)])):\n"
        "    p = np.abs(np.fft.rfft(block))**2\n"
        "    print(' '.join(repr(v) for v in p[:2048]))\n"));
    ASSERT_EQ(expected.size(), 2u * 2048);
    for (size_t i = 0; i < expected.size(); ++i) {
        const double got = columns[2 * i + 1];
        // The relative part of the tolerance covers the strong bins near the two tones. The fixed
        // 1e-3 is needed for bins close to zero, where a purely relative limit would demand near
        // equality.
        EXPECT_NEAR(got, expected[i], 1e-4 * expected[i] + 1e-3) << "bin " << i % 2048;
    }
}

TEST(Stat, ArgumentErrors)
{
    struct error_case {
        std::vector<std::string> args;
        std::string message;
    };
    // A missing value and a non-numeric one for -s share a message. A word without its dash, such
    // as freq, is reported as an unknown option too, not ignored.
    const error_case cases[] = {
        {{"-s"}, "-s option: invalid argument"},
        {{"-s", "many"}, "-s option: invalid argument"},
        {{"-x"}, "Summary effect: unknown option"},
        {{"freq"}, "Summary effect: unknown option"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> effect = {"stat"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        analysis_run run(s16_bytes(square_wave(10, 100)), 1, effect);
        EXPECT_EQ(run.result.status, 1) << c.args[0];
        // The effect's name is put in front of the message here, so the test also pins which
        // effect reported the error.
        EXPECT_NE(run.result.err.find("stat: " + c.message), std::string::npos)
            << run.result.err;
    }
}

}  // namespace
