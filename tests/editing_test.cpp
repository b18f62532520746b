// trim, pad and fade through the program, and the effects chains that use
// them: several chains, numbered output files, effects files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// A mono 16-bit file at 100 Hz whose sample n is n, so positions read off the values.
struct counting_file {
    zt::scratch_dir dir;
    std::string path;
    // Writes raw samples in the machine's own byte order. The loop counts in an int16_t, so
    // seconds must not exceed 327: at 328 the limit would be 32800, which n can never reach, and
    // the loop would not end. The longest file here is 60 s, or 6000 samples.
    explicit counting_file(int seconds)
    {
        std::string bytes;
        for (int16_t n = 0; n < seconds * 100; ++n)
            bytes.append(reinterpret_cast<const char*>(&n), 2);
        path = dir.file("in.s16");
        zt::write_file(path, bytes);
    }
};

// Returns whatever samples came out and leaves judging the exit status to the caller, who gets it
// through result. The raw input has no header, so rate and channels are spelled out, and its type
// is left to the .s16 name.
std::vector<int16_t> run_to_samples(const counting_file& in, std::vector<std::string> effects,
                                    zt::run_result* result = nullptr)
{
    // Without dither, so that the values are the effects' own.
    std::vector<std::string> args = {"-D", "-r", "100", "-c", "1", in.path, "-t", "s16", "-"};
    args.insert(args.end(), effects.begin(), effects.end());
    const zt::run_result r = zt::run("zuv", args);
    if (result)
        *result = r;
    std::vector<int16_t> out(r.out.size() / 2);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!out.empty())
        memcpy(out.data(), r.out.data(), out.size() * 2);
    return out;
}

// The end is left out, as with iterators: 10 s to 15 s at 100 Hz is range(1000, 1500), 500
// samples.
std::vector<int16_t> range(int from, int to)
{
    std::vector<int16_t> v;
    for (int n = from; n < to; ++n)
        v.push_back((int16_t)n);
    return v;
}

// Joins two stretches end to end. The left one is taken by value, so appending to it leaves the
// caller's vector alone.
std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Trim, KeepsTheStretchesBetweenPositions)
{
    counting_file in(60);
    // Positions alternate between where keeping starts and where it stops. With 0, =10, =20, =30
    // the stretch from 10 s to 20 s is dropped, as is all after 30 s. A plain number counts from
    // the position before it, = from the start, a leading minus from the end (-5 gives sample
    // 5500), and an s suffix counts samples.
    struct Case {
        std::vector<std::string> args;
        std::vector<int16_t> kept;
    } cases[] = {
        {{"10"}, range(1000, 6000)},
        {{"10", "5"}, range(1000, 1500)},
        {{"0", "=10", "=20", "=30"}, range(0, 1000) + range(2000, 3000)},
        {{"-5"}, range(5500, 6000)},
        {{"0:10", "1.5"}, range(1000, 1150)},
        {{"100s", "20s"}, range(100, 120)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> effect = {"trim"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        zt::run_result r;
        EXPECT_EQ(run_to_samples(in, effect, &r), c.kept) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(Trim, ReportsBadPositions)
{
    counting_file in(60);
    zt::run_result r;
    // Both positions parse, but the second lies at 3 s, before the first at 5 s. That is found
    // later than bad text and ends with status 2, where text that can't be read gives 1 and the
    // usage line.
    run_to_samples(in, {"trim", "5", "=3"}, &r);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("trim: Position 1 is behind the following position."), std::string::npos) << r.err;

    run_to_samples(in, {"trim", "x"}, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error parsing position 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: {position}"), std::string::npos) << r.err;

    // A start beyond the end is no error: the output is empty, the status stays 0, and only the
    // two warnings tell.
    EXPECT_TRUE(run_to_samples(in, {"trim", "=70"}, &r).empty());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Start position is after expected end of audio."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Last 1 position(s) not reached."), std::string::npos) << r.err;

    // trim 0 has nothing to do and leaves the chain.
    EXPECT_EQ(run_to_samples(in, {"-V3", "trim", "0"}, &r), range(0, 6000));
    // The samples would be the same had trim merely copied them, so the message is what shows that
    // it was skipped.
    EXPECT_NE(r.err.find("trim: has no effect in this configuration"), std::string::npos) << r.err;
}

TEST(Trim, SeeksPastTheStartOfASeekableInput)
{
    counting_file in(60);
    // Calls the program directly because -V4 and the explicit raw format have to precede the input
    // name, where run_to_samples takes no options.
    zt::run_result r = zt::run("zuv", {"-V4", "-t", "raw", "-e", "signed", "-b", "16", "-r", "100", "-c", "1",
                                       in.path, "-t", "s16", "-", "trim", "50", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Reading and discarding the first 50 s would give the same samples; this message is the sign
    // that the program seeked instead.
    EXPECT_NE(r.err.find("optimize_trim successful"), std::string::npos) << r.err;
    std::vector<int16_t> out(r.out.size() / 2);
    if (!out.empty())
        memcpy(out.data(), r.out.data(), out.size() * 2);
    EXPECT_EQ(out, range(5000, 5200));
}

TEST(Pad, InsertsSilence)
{
    counting_file in(6);
    const std::vector<int16_t> silence(100, 0);
    // Each pad is a length, optionally with the input position it goes to; without one, the first
    // goes before the audio and the last after it. In 0.5@+1 the position counts from the previous
    // one, so it lands at input sample 200. The %4 form fills up to a multiple of 4 s when used at
    // the end: 600 samples become 800.
    struct Case {
        std::vector<std::string> args;
        std::vector<int16_t> out;
    } cases[] = {
        {{"1"}, silence + range(0, 600)},
        {{"0", "1"}, range(0, 600) + silence},
        {{"1@5"}, range(0, 500) + silence + range(500, 600)},
        {{"0.5@1", "0.5@+1"}, range(0, 100) + std::vector<int16_t>(50, 0) + range(100, 200) +
                                  std::vector<int16_t>(50, 0) + range(200, 600)},
        {{"%4"}, range(0, 600)},
        {{"0", "%4"}, range(0, 600) + std::vector<int16_t>(200, 0)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> effect = {"pad"};
        effect.insert(effect.end(), c.args.begin(), c.args.end());
        zt::run_result r;
        EXPECT_EQ(run_to_samples(in, effect, &r), c.out) << c.args[0] << "\n" << r.err;
    }
    zt::run_result r;
    run_to_samples(in, {"pad", "1@70"}, &r);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pad position after end of audio"), std::string::npos) << r.err;
}

TEST(Fade, ShapesTheEndsAndCuts)
{
    counting_file in(15);
    zt::run_result r;
    // A linear fade-in over 1 s multiplies sample n (n < 100) by n/100.
    std::vector<int16_t> out = run_to_samples(in, {"fade", "t", "1"}, &r);
    ASSERT_EQ(out.size(), 1500u) << r.err;
    for (int n = 0; n < 100; ++n) {
        // The expected value is worked out on a 32-bit scale, truncated there, then rounded to 16
        // bits by adding half a step before the shift. For n = 15 that is 15 x 0.15 = 2.25, or
        // 147456; adding 32768 and shifting gives 2.
        const int32_t faded = (int32_t)(n * 65536.0 * (n / 100.0));
        EXPECT_EQ(out[n], (int16_t)((faded + 32768) >> 16)) << n;
    }
    EXPECT_EQ(out[100], 100);

    // Fade in over 1 s, out from 8 s to 10 s, cut at 10 s.
    out = run_to_samples(in, {"fade", "q", "1", "10", "2"}, &r);
    ASSERT_EQ(out.size(), 1000u) << r.err;
    // Sample 500 lies between the two fades and must be untouched. For sample 950, inside the
    // fade-out, only bounds are checked, so the exact curve is not pinned here.
    EXPECT_EQ(out[500], 500);
    EXPECT_LT(out[950], 950);
    EXPECT_GT(out[950], 0);

    // A stop past the end pads with silence.
    out = run_to_samples(in, {"fade", "t", "1", "20"}, &r);
    EXPECT_EQ(out.size(), 2000u);
    EXPECT_NE(r.err.find("End time past end of audio. Padding with silence"), std::string::npos) << r.err;

    // The fade-in ends at 5 s, but a 6 s fade-out that stops at 10 s has to begin at 4 s.
    run_to_samples(in, {"fade", "h", "5", "10", "6"}, &r);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("fade-out overlaps fade-in"), std::string::npos) << r.err;
}

TEST(Fade, NeedsALengthToFadeOutAtTheEnd)
{
    counting_file in(3);
    // Input from a pipe has no known length, and a stop of 0 means the end of the audio, so there
    // is nothing to count the fade-out back from.
    const zt::run_result r =
        zt::run("zuv", {"-t", "s16", "-r", "100", "-c", "1", "|cat " + in.path, "-n", "fade", "1", "0"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot fade out: audio length is neither known nor given"), std::string::npos) << r.err;
}

// ------------------------------------------------------------ chains

std::vector<int16_t> samples_of(const std::string& path)
{
    const std::string bytes = zt::read_file(path);
    std::vector<int16_t> v(bytes.size() / 2);
    if (!v.empty())
        memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

TEST(Chains, NewfileWritesNumberedFilesAndColonContinuesTheSameOne)
{
    counting_file in(10);
    const std::string out = in.dir.file("part.s16");
    // One round uses 1 + 2 + 0.5 s, or 350 samples, and writes two files, the second joined from
    // two chains by the colon. The third round therefore starts at sample 700, and its second
    // chain opens part006 at sample 800.
    const zt::run_result r = zt::run("zuv", {"-r", "100", "-c", "1", in.path, out, "trim", "0", "1", "newfile",
                                             "trim", "0", "2", ":", "trim", "0", "0.5", "newfile", "restart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(samples_of(in.dir.file("part001.s16")), range(0, 100));
    EXPECT_EQ(samples_of(in.dir.file("part002.s16")), range(100, 300) + range(300, 350));
    // "restart" goes back to the first chain for the rest of the input.
    EXPECT_EQ(samples_of(in.dir.file("part003.s16")), range(350, 450));
    EXPECT_EQ(samples_of(in.dir.file("part004.s16")), range(450, 650) + range(650, 700));
    EXPECT_TRUE(zt::file_exists(in.dir.file("part006.s16")));
    EXPECT_FALSE(zt::file_exists(out));
}

TEST(Chains, EffectsFileBehavesLikeTheCommandLine)
{
    counting_file in(10);
    const std::string file = in.dir.file("chain.txt");
    // Covers both kinds of quotes and a blank line. The line break between the two effects does
    // the work of the colon on the command line.
    zt::write_file(file, "trim \"0.5\" '1'\n\ntrim 0 1\n");
    const zt::run_result from_file =
        zt::run("zuv", {"--effects-file", file, "-r", "100", "-c", "1", in.path, "-t", "s16", "-"});
    const zt::run_result from_args = zt::run(
        "zuv", {"-r", "100", "-c", "1", in.path, "-t", "s16", "-", "trim", "0.5", "1", ":", "trim", "0", "1"});
    ASSERT_EQ(from_args.status, 0) << from_args.err;
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, from_args.out);
    std::vector<int16_t> out(from_args.out.size() / 2);
    if (!out.empty())
        memcpy(out.data(), from_args.out.data(), out.size() * 2);
    // Equal outputs could still be equally wrong, so the samples are checked too: the second chain
    // starts at 150, where the first stopped reading.
    EXPECT_EQ(out, range(50, 150) + range(150, 250));
}

TEST(Chains, WordsThatNameNoEffectAreArguments)
{
    counting_file in(2);
    zt::run_result r;
    // Since foo names no effect it becomes trim's second position, and the complaint is about
    // position 2, not about an unknown effect.
    run_to_samples(in, {"trim", "0", "foo"}, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error parsing position 2"), std::string::npos) << r.err;
}

}  // namespace
