// spectrogram through the program: the PNG read back with an independent
// decoder (PIL), its size for the sizing options, where tones and a chirp
// land in it, the palette options, truncation, standard output and the
// argument and size errors.
#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// What PIL makes of a PNG: size, mode, palette and, for every column of the
// raw picture, the row (counted from the bottom of the band given by
// band_top, its top row from the picture's top, and band_rows) holding the
// largest palette index.
struct png_facts {
    int width = 0, height = 0;
    std::string mode;
    std::vector<int> palette;  // r, g, b, r, g, b ...
    // Row 0 is the lowest row, so within a band the peak row rises with frequency. Stays empty
    // when no band is asked for.
    std::vector<int> peak_rows;
};

// Hands the decoding to a Python script that prints three lines, which have to be read back in the
// same order: size and mode, palette, peak rows. With band_rows left at 0 the pixel scan is
// skipped, which is enough for tests of size or palette.
png_facts read_png(const std::string& path, int band_top = 0, int band_rows = 0)
{
    zt::scratch_dir dir;
    // Picture rows count downwards, so row r of the band is read at top + rows - 1 - r: for a top
    // of 130 and 129 rows, r = 0 reads y 258 and r = 128 reads y 130. On a tie max keeps the first
    // it meets, the lowest row.
    zt::write_file(dir.file("r.py"), "import sys\n"
                                     "from PIL import Image\n"
                                     "im = Image.open(sys.argv[1]); im.load()\n"
                                     "w, h = im.size\n"
                                     "print(w, h, im.mode)\n"
                                     "print(*im.getpalette())\n"
                                     "top, rows = int(sys.argv[2]), int(sys.argv[3])\n"
                                     "px = im.load()\n"
                                     "peaks = []\n"
                                     "for x in range(w if rows else 0):\n"
                                     "    col = [px[x, top + rows - 1 - r] for r in range(rows)]\n"
                                     "    peaks.append(max(range(rows), key=lambda r: col[r]))\n"
                                     "print(*peaks)\n");
    std::istringstream out(zt::sh_output("/usr/bin/python3 " + dir.file("r.py") + " " + path + " " +
                                         std::to_string(band_top) + " " + std::to_string(band_rows)));
    png_facts f;
    std::string line;
    std::getline(out, line);
    std::istringstream(line) >> f.width >> f.height >> f.mode;
    std::getline(out, line);
    std::istringstream pal(line);
    for (int v; pal >> v;)
        f.palette.push_back(v);
    std::getline(out, line);
    std::istringstream peaks(line);
    for (int v; peaks >> v;)
        f.peak_rows.push_back(v);
    return f;
}

// Runs the program twice, once to make the input file and once to draw it. The member order
// matters: png is built from dir, so dir has to be declared first. The picture lies in dir, so a
// test reads it while the object is still alive.
struct spectrogram_run {
    zt::scratch_dir dir;
    zt::run_result result;
    std::string png;

    // Synthesises the input at 8000 Hz (synth arguments), then draws it.
    spectrogram_run(const std::vector<std::string>& synth, const std::vector<std::string>& options,
                    int channels = 1)
        : png(dir.file("out.png"))
    {
        std::vector<std::string> make = {
            "-n", "-r", "8000", "-c", std::to_string(channels), dir.file("in.wav"), "synth"};
        make.insert(make.end(), synth.begin(), synth.end());
        const zt::run_result made = zt::run("zuv", make);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function in a way a
        // constructor does not allow. A failed synthesis is reported and the drawing is still
        // tried.
        EXPECT_EQ(made.status, 0) << made.err;
        std::vector<std::string> args = {dir.file("in.wav"), "-n", "spectrogram", "-o", png};
        args.insert(args.end(), options.begin(), options.end());
        result = zt::run("zuv", args);
    }
};

TEST(Spectrogram, DefaultAndRequestedSizes)
{
    // Without -r the surroundings of the picture take 144 columns and 78 rows: 944 - 800 and 591 -
    // 513. -Y 300 acts as an upper limit, met by 257 rows, the largest power of two plus one below
    // it.
    struct {
        std::vector<std::string> options;
        int width, height;
    } cases[] = {
        {{}, 944, 591},               // 800 columns, 513 rows
        {{"-t", "title"}, 944, 611},  // a title adds 20 rows
        {{"-r"}, 800, 513},           // raw: the columns and rows only
        {{"-x", "300", "-y", "129", "-r"}, 300, 129},
        {{"-X", "20", "-y", "65", "-r"}, 200, 65},    // 10 s at 20 pixels/s
        {{"-d", "20", "-Y", "300", "-r"}, 400, 257},  // half of 800 columns for 10 of 20 s
    };
    for (const auto& c : cases) {
        spectrogram_run run({"10", "sine", "1000"}, c.options);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        const png_facts f = read_png(run.png);
        EXPECT_EQ(f.width, c.width) << c.options.size();
        EXPECT_EQ(f.height, c.height) << c.options.size();
        EXPECT_EQ(f.mode, "P");
    }
}

TEST(Spectrogram, ToneIsAHorizontalLineAtItsFrequencyRow)
{
    // 129 rows span 0 to 4000 Hz with a power-of-two transform, 130 with the
    // direct one: the row is frequency / 4000 x (rows - 1).
    struct {
        const char* y;
        double freq;
    } cases[] = {{"129", 1000}, {"129", 3000}, {"130", 1000}, {"257", 625}};
    for (const auto& c : cases) {
        spectrogram_run run({"2", "sine", std::to_string(c.freq)}, {"-r", "-x", "100", "-y", c.y});
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        const int rows = atoi(c.y);
        const png_facts f = read_png(run.png, 0, rows);
        ASSERT_EQ(f.height, rows);
        ASSERT_EQ(f.peak_rows.size(), 100u);
        // Adding .5 rounds to the nearest row. 1000 Hz in 129 rows is .25 x 128 = 32; in 130 rows
        // it is 32.25, again 32; 625 Hz in 257 rows is 40.
        const int expected = (int)(c.freq / 4000 * (rows - 1) + .5);
        // Two columns at either end are left out, since the transform there may reach past the
        // tone. Adding 2 to x, not taking it from the size, keeps the unsigned value from
        // wrapping.
        for (size_t x = 2; x + 2 < f.peak_rows.size(); ++x)
            ASSERT_EQ(f.peak_rows[x], expected) << c.y << " " << c.freq << " column " << x;
    }
}

TEST(Spectrogram, LevelIsInDecibelsOfFullScale)
{
    // A sine 20 dB below full scale peaks at -20 dBFS (or at the -Z maximum
    // less 20), whatever the window.
    zt::scratch_dir dir;
    ASSERT_EQ(
        zt::run("zuv", {"-n", "-r", "8000", dir.file("in.wav"), "synth", "2", "sine", "1000", "gain", "-20"})
            .status,
        0);
    for (const char* window : {"Hann", "Rectangular", "Kaiser"}) {
        // -V4 raises the verbosity so that the measured maximum is printed among the messages,
        // where the test looks for it.
        const zt::run_result r = zt::run("zuv", {"-V4", dir.file("in.wav"), "-n", "spectrogram", "-y", "129",
                                                 "-w", window, "-o", dir.file("out.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t at = r.err.find("signal-max=");
        ASSERT_NE(at, std::string::npos) << r.err;
        // 11 is the length of "signal-max=", so atof starts on the number and stops at the first
        // character that is not part of it. The windows differ in gain, so one expected value for
        // the three holds only if that gain is divided out.
        EXPECT_NEAR(atof(r.err.c_str() + at + 11), -20, .05) << window;
    }
}

TEST(Spectrogram, ChirpIsADiagonal)
{
    spectrogram_run run({"4", "sine", "200:3800"}, {"-r", "-x", "200", "-y", "129"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const png_facts f = read_png(run.png, 0, 129);
    ASSERT_EQ(f.peak_rows.size(), 200u);
    for (size_t x = 5; x < 195; ++x) {
        // Frequency at the middle of the column: column 100 is 200 + 3600 x 100.5 / 200 = 2009 Hz,
        // row 64.3. A column covers 18 Hz and a row 31.25 Hz, so the tolerance of 2 rows is 62.5
        // Hz.
        const double freq = 200 + 3600 * (x + .5) / 200;
        EXPECT_NEAR(f.peak_rows[x], freq / 4000 * 128, 2) << "column " << x;
    }
}

TEST(Spectrogram, ChannelsAreBandsFirstAtTheTop)
{
    spectrogram_run run({"2", "sine", "1000", "sine", "3000"}, {"-r", "-x", "100", "-y", "129"}, 2);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // Two bands of 129 rows with one row between them: 129 + 1 + 129 = 259.
    EXPECT_EQ(read_png(run.png).height, 2 * 130 - 1);
    EXPECT_EQ(read_png(run.png, 0, 129).peak_rows[50], 32);    // first channel, 1000 Hz
    // The second band starts at row 130, past the first band and the dividing row. 3000 Hz is .75
    // x 128 = row 96.
    EXPECT_EQ(read_png(run.png, 130, 129).peak_rows[50], 96);  // second, 3000 Hz

    // Channels drawn in parallel flows (the direct transform's table shared)
    // give the same picture.
    const std::string one = run.dir.file("one.png"), many = run.dir.file("many.png");
    // 130 rows choose the direct transform, and without -r the comparison covers the surroundings
    // of the bands as well.
    for (const auto& [threads, png] : {std::pair{"--single-threaded", one}, {"--multi-threaded", many}})
        ASSERT_EQ(zt::run("zuv", {threads, run.dir.file("in.wav"), "-n", "spectrogram", "-y", "130", "-x",
                                  "100", "-o", png})
                      .status,
                  0);
    // Byte for byte, so the PNG must not hold anything that varies between the runs, such as a
    // time or its own name.
    EXPECT_EQ(zt::read_file(one), zt::read_file(many));
}

TEST(Spectrogram, Palettes)
{
    const auto palette_of = [](const std::vector<std::string>& options) {
        spectrogram_run run({"1", "sine", "1000"}, options);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        return read_png(run.png).palette;
    };
    const std::vector<int> dark = palette_of({"-r"});
    ASSERT_EQ(dark.size(), 3u * 255);  // 4 fixed colours and 251 spectrum points
    EXPECT_EQ(std::vector<int>(dark.begin(), dark.begin() + 12),
              (std::vector<int>{0, 0, 0, 255, 255, 255, 191, 191, 191, 127, 127, 127}));
    EXPECT_EQ(std::vector<int>(dark.begin() + 12, dark.begin() + 15), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(std::vector<int>(dark.end() - 3, dark.end()), (std::vector<int>{255, 255, 255}));

    // A light background reverses the spectrum colours.
    const std::vector<int> light = palette_of({"-r", "-l"});
    ASSERT_EQ(light.size(), dark.size());
    EXPECT_EQ(std::vector<int>(light.begin(), light.begin() + 3), (std::vector<int>{221, 216, 208}));
    // Mirrored about the middle: light colour 4 equals dark colour 254, and light 254 equals dark
    // 4. The four fixed colours take no part in the reversal.
    for (int i = 0; i < 251; ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(light[3 * (4 + i) + k], dark[3 * (4 + 250 - i) + k]) << i;

    // -p 2 swaps red and green of the default colours.
    const std::vector<int> swapped = palette_of({"-r", "-p", "2"});
    for (int i = 4; i < 255; ++i) {
        ASSERT_EQ(swapped[3 * i], dark[3 * i + 1]) << i;
        ASSERT_EQ(swapped[3 * i + 1], dark[3 * i]) << i;
        ASSERT_EQ(swapped[3 * i + 2], dark[3 * i + 2]) << i;
    }

    // Monochrome is a grey ramp; -q sets the number of steps; -A limits it.
    const std::vector<int> grey = palette_of({"-r", "-m", "-q", "10"});
    // -q 10 gives 12 points, two more than asked for, and the 4 fixed colours make it 16. The
    // default of 251 points fits the same rule with the largest -q, 249.
    ASSERT_EQ(grey.size(), 3u * 16);
    for (int i = 0; i < 12; ++i) {
        // Twelve points from 0 to 255, rounded to the nearest: point 1 is 255 / 11 = 23.18, so 23,
        // and point 11 is 255.
        const int v = (int)(255. * i / 11 + .5);
        EXPECT_EQ(std::vector<int>(grey.begin() + 3 * (4 + i), grey.begin() + 3 * (5 + i)),
                  (std::vector<int>{v, v, v}));
    }
    EXPECT_EQ(palette_of({"-r", "-A"}).size(), 3u * (169 + 4));
}

TEST(Spectrogram, TruncationIsReportedOnceAndMinusTStopsTheChain)
{
    zt::scratch_dir dir;
    ASSERT_EQ(
        zt::run("zuv", {"-n", "-r", "8000", "-c", "2", dir.file("in.wav"), "synth", "4", "sine", "1000"})
            .status,
        0);
    // 100 columns at 50 a second hold 2 s, half of the 4 s input, so the picture has to be cut.
    const zt::run_result full = zt::run("zuv", {"-V3", dir.file("in.wav"), "-n", "spectrogram", "-o",
                                                dir.file("a.png"), "-x", "100", "-X", "50", "-r"});
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(read_png(dir.file("a.png")).width, 100);
    const std::string report = "PNG truncated at 2 seconds";
    // The input has two channels, so a report made per channel would be found a second time.
    const size_t at = full.err.find(report);
    EXPECT_NE(at, std::string::npos) << full.err;
    // If the first search found nothing, at + 1 wraps to 0 and this search finds nothing either,
    // so just the check above fails.
    EXPECT_EQ(full.err.find(report, at + 1), std::string::npos) << full.err;

    // With -T the chain ends at the truncation: the output holds about 2 s.
    const zt::run_result cut =
        zt::run("zuv", {dir.file("in.wav"), "-t", "s16", dir.file("out.raw"), "spectrogram", "-o",
                        dir.file("b.png"), "-x", "100", "-X", "50", "-T"});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const size_t frames = zt::read_file(dir.file("out.raw")).size() / 4;
    // A frame is two channels of two bytes, and 2 s at 8000 Hz is 16000 frames. The room up to
    // 18000 allows for a block already under way at the cut.
    EXPECT_GE(frames, 16000u);
    EXPECT_LT(frames, 18000u);
    // Not raw this time, so 100 columns plus the 144 around them.
    EXPECT_EQ(read_png(dir.file("b.png")).width, 244);
}

TEST(Spectrogram, WritesToStandardOutput)
{
    zt::scratch_dir dir;
    const zt::run_result r = zt::run("zuv", {"-n", "-r", "8000", "-n", "synth", "1", "sine", "440",
                                             "spectrogram", "-o", "-", "-r", "-x", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    zt::write_file(dir.file("s.png"), r.out);
    const png_facts f = read_png(dir.file("s.png"));
    EXPECT_EQ(f.width, 100);
    EXPECT_EQ(f.height, 513);

    const zt::run_result twice = zt::run("zuv", {"-n", "-r", "8000", "-n", "synth", "1", "sine", "440",
                                                 "spectrogram", "-o", "-", "spectrogram", "-o", "-"});
    EXPECT_NE(twice.status, 0);
    EXPECT_NE(twice.err.find("stdout already in use by `spectrogram'"), std::string::npos) << twice.err;
}

TEST(Spectrogram, ArgumentErrors)
{
    struct {
        // Some values lie just past a limit or get through a plain number parser: 250 is one above
        // 249, nan and inf do parse as numbers, and 129x has a valid number in front.
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"-x", "800", "-X", "10", "-d", "5"}, "only two of -x, -X, -d may be given"},
        {{"-y", "129", "-Y", "300"}, "only one of -y, -Y may be given"},
        {{"-x", "50"}, "parameter `p->x_size0' must be between 100 and 200000"},
        {{"-z", "nan"}, "parameter `p->dB_range' must be between 20 and 180"},
        {{"-W", "inf"}, "parameter `p->window_adjust' must be between -10 and 10"},
        {{"-q", "250"}, "parameter `p->spectrum_points' must be between 0 and 249"},
        {{"-y", "129x"}, "parameter `p->y_size' must be between 64 and 1200"},
        {{"-w", "Nuttall"}, "usage: [options]"},
        {{"-d", "abc"}, "usage: [options]"},
        {{"-k"}, "invalid option `-k'"},
        {{"extra"}, "usage: [options]"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-n", "-r",   "8000", "-n",         "synth",
                                         "1",  "sine", "440",  "spectrogram"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const zt::run_result r = zt::run("zuv", args);
        // 1 is the status for refused arguments; RefusedAtStart expects 2, for faults found after
        // the arguments were accepted.
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Spectrogram, VeryShortInputGetsOneSamplePerColumn)
{
    // 800 columns for 0.05 s would be 16000 a second, more than the rate.
    zt::scratch_dir dir;
    // 0.05 s at 4000 Hz is 200 samples, a quarter of the default 800 columns.
    ASSERT_EQ(zt::run("zuv", {"-n", "-r", "4000", dir.file("in.wav"), "synth", "0.05", "sine", "440"}).status,
              0);
    const zt::run_result r =
        zt::run("zuv", {dir.file("in.wav"), "-n", "spectrogram", "-r", "-o", dir.file("s.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(read_png(dir.file("s.png")).width, 200, 1);  // one for each of the 200 samples
}

TEST(Spectrogram, RefusedAtStart)
{
    zt::scratch_dir dir;
    ASSERT_EQ(zt::run("zuv", {"-n", "-r", "4000", dir.file("in.wav"), "synth", "1", "sine", "440"}).status,
              0);
    struct {
        // These values pass the argument checks, 200000 being the upper limit of -x, and fail when
        // set against the input, against each other or against the file system.
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        // More pixels per second than samples: a hop of no samples.
        {{"-X", "5000", "-o", dir.file("a.png")}, "pixels per second is more than the sample rate"},
        {{"-x", "200000", "-Y", "2050", "-o", dir.file("b.png")}, "is too large"},
        {{"-o", dir.file("no/such/folder.png")}, "failed to create"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {dir.file("in.wav"), "-n", "spectrogram"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const zt::run_result r = zt::run("zuv", args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The refusal has to come before the output is created, or a useless file would be left
    // behind.
    EXPECT_FALSE(zt::file_exists(dir.file("a.png")));

    // A start position counted from the end needs the input's length.
    const zt::run_result r = zt::run(
        "zuv",
        {"-t", "s16", "-r", "8000", "-c", "1", "-", "-n", "spectrogram", "-S", "-1", "-o", dir.file("c.png")},
        std::string(16000, '\0'));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("-S option: audio length is unknown"), std::string::npos) << r.err;
}

TEST(Spectrogram, FailedWriteFailsTheRun)
{
    struct stat st;
    // /dev/full opens like a file and fails writes for want of space. Systems without it skip the
    // test, and the type check keeps an ordinary file of that name from counting.
    if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "no /dev/full";
    const zt::run_result to_file = zt::run(
        "zuv", {"-n", "-r", "8000", "-n", "synth", "1", "sine", "440", "spectrogram", "-o", "/dev/full"});
    EXPECT_EQ(to_file.status, 2);
    EXPECT_NE(to_file.err.find("failed to write `/dev/full': No space left on device"), std::string::npos)
        << to_file.err;
    // Asked again because a clean-up that deletes the output after a failed write would, given
    // enough rights, take the device node away.
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));  // never removed

    // The same through standard output: the shell sees the failure.
    EXPECT_FALSE(zt::sh("(" + std::string(ZUV_BINARY_DIR) +
                        "/zuv -n -r 8000 -n synth 1 sine 440 spectrogram -o - >/dev/full)"));
}

// The first input is built from a 2 s sine: trim keeps its first second and pad puts one second of
// silence in front. With -S 1 the picture starts where the tone does.
TEST(Spectrogram, StartPositionAndWindows)
{
    // One second of silence then a tone: starting at 1 s, every column shows it.
    spectrogram_run run({"2", "sine", "1000", "trim", "0", "1", "pad", "1@0"},
                        {"-r", "-y", "129", "-S", "1", "-x", "100"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const png_facts f = read_png(run.png, 0, 129);
    ASSERT_EQ(f.peak_rows.size(), 100u);
    for (size_t x = 1; x + 1 < f.peak_rows.size(); ++x)
        EXPECT_EQ(f.peak_rows[x], 32) << x;

    // Window names are matched without regard to case and may be shortened, as rect shows next to
    // Rectangular above.
    for (const char* window : {"hamming", "Bartlett", "rect", "kaiser", "dolph"}) {
        spectrogram_run w({"1", "sine", "1000"},
                          {"-r", "-y", "129", "-x", "100", "-w", window, "-W", "3", "-s"});
        ASSERT_EQ(w.result.status, 0) << window << w.result.err;
        EXPECT_EQ(read_png(w.png, 0, 129).peak_rows[50], 32) << window;
    }
}

}  // namespace
