// Runs that must never destroy what they were given, never call a failure a
// success, and never run away on input that asks for unbounded work.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"

namespace {


uint32_t le32_at(const std::string& b, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | (unsigned char)b[at + i];
    return v;
}

// A second of mono 16-bit noise as a WAV file, written by the program.
std::string make_wav(const zt::scratch_dir& dir, const std::string& name)
{
    std::string raw(16000, '\0');
    uint32_t seed = 99;
    for (char& c : raw) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 24);
    }
    zt::write_file(dir.file("noise.s16"), raw);
    const std::string path = dir.file(name);
    EXPECT_EQ(zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "1", dir.file("noise.s16"), path}).status, 0);
    return path;
}

// The output is the input under another name: refused, and the input is whole.
TEST(DataSafety, OutputThatIsAnInputIsRefused)
{
    zt::scratch_dir dir;
    const std::string in = make_wav(dir, "in.wav");
    const std::string original = zt::read_file(in);
    ASSERT_TRUE(zt::sh("ln -s in.wav '" + dir.file("soft.wav") + "' && ln '" + in + "' '" + dir.file("hard.wav") + "'"));
    for (const char* name : {"in.wav", "soft.wav", "hard.wav"}) {
        SCOPED_TRACE(name);
        const zt::run_result r = zt::run("zuv", {in, dir.file(name)});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("is the same file as input file"), std::string::npos) << r.err;
        EXPECT_EQ(zt::read_file(in), original);
    }
    // Concatenating onto one of the inputs is refused too.
    const std::string other = make_wav(dir, "other.wav");
    EXPECT_EQ(zt::run("zuv", {other, in, dir.file("hard.wav")}).status, 2);
    EXPECT_EQ(zt::read_file(in), original);
}

// A file-size limit makes writes fail: a failed run with a message and no
// output, not a death by signal with a header that claims the whole length.
TEST(DataSafety, FileSizeLimitFailsTheRun)
{
    zt::scratch_dir dir;
    const std::string in = make_wav(dir, "in.wav");
    for (const char* type : {"wav", "aiff", "s16"}) {
        SCOPED_TRACE(type);
        const std::string out = dir.file(std::string("out.") + type);
        const std::string command = "(ulimit -f 4; '" + std::string(ZUV_BINARY_DIR) + "/zuv' '" + in + "' '" +
                                    out + "' 2>'" + dir.file("err") + "'; echo $? > '" + dir.file("status") + "')";
        ASSERT_TRUE(zt::sh(command));
        EXPECT_EQ(zt::read_file(dir.file("status")), "2\n");
        const std::string err = zt::read_file(dir.file("err"));
        EXPECT_NE(err.find("FAIL"), std::string::npos) << err;
        EXPECT_NE(err.find(out), std::string::npos) << err;
        EXPECT_FALSE(zt::file_exists(out));
    }
}

// A hang-up ends the run as SIGTERM does: the output's header is settled.
TEST(DataSafety, HangUpSettlesTheOutput)
{
    zt::scratch_dir dir;
    const std::string out = dir.file("out.wav");
    const zt::run_result r =
        zt::run_with_signals("zuv", {"-S", "-r", "8000", "-c", "1", "-n", out}, "In:", {{0.05, SIGHUP}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = zt::read_file(out);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(le32_at(bytes, 4) + 8, bytes.size());
}

// Failures reported as failures, whatever their number or their depth.
TEST(DataSafety, FailuresAreNeverSuccess)
{
    zt::scratch_dir dir;
    std::vector<std::string> missing;
    for (int i = 0; i < 256; ++i)
        missing.push_back(dir.file("missing" + std::to_string(i) + ".wav"));
    EXPECT_NE(zt::run("zuvi", missing).status, 0);

    const std::string in = make_wav(dir, "in.wav");
    zt::write_file(dir.file("top.m3u"), "in.wav\nnot-there.m3u\n");
    const zt::run_result r = zt::run("zuv", {dir.file("top.m3u"), "-n"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("not-there.m3u"), std::string::npos) << r.err;
}

// Numbers that are not numbers are refused with the usage, status 1.
TEST(DataSafety, NotNumbersAreRefused)
{
    zt::scratch_dir dir;
    const std::string in = make_wav(dir, "in.wav");
    const std::vector<std::vector<std::string>> cases = {
        {"-r", "nan", in, "-n"},  {"-r", "inf", in, "-n"},     {"-v", "inf", in, "-n"},
        {"-v", "nan", in, "-n"},  {in, "-n", "gain", "nan"},   {in, "-n", "gain", "inf"},
        {in, "-n", "vol", "nan"}, {in, "-n", "norm", "nan"},   {"-n", "-n", "synth", "-1", "sine"},
        {"-n", "-n", "synth", "nan", "sine"}, {"-n", "-n", "synth", "-0.5", "sine"},
        {"-n", "-n", "synth", "1", "nan", "sine"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(zt::run("zuv", args).status, 1);
    }
}

// Input that asks for unbounded work is refused early.
TEST(DataSafety, RunawayInputsAreBounded)
{
    zt::scratch_dir dir;
    // Sixteen levels of lists of three lists: 3^15 entries from a few bytes.
    for (int level = 0; level < 16; ++level) {
        std::string text;
        for (int i = 0; i < 3; ++i)
            text += level < 15 ? "l" + std::to_string(level + 1) + ".m3u\n" : "a.wav\n";
        zt::write_file(dir.file("l" + std::to_string(level) + ".m3u"), text);
    }
    zt::run_result r = zt::run("zuv", {dir.file("l0.m3u"), "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("more than 100000 entries"), std::string::npos) << r.err;

    r = zt::run("zuv", {"--comment-file", "/dev/zero", "-n", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("larger than"), std::string::npos) << r.err;
}

// Very many channels: the buffers grow to hold a few frames, and the whole
// signal comes through (the automatic dither with one flow per channel too).
TEST(DataSafety, ManyChannelsFitTheBuffers)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("one.s16"), std::string(8, '\x10'));  // 4 mono frames
    std::vector<std::string> remix = {"-t", "s16", "-r", "8000", "-c", "1", dir.file("one.s16"), "-t", "s16", "-",
                                      "remix"};
    remix.insert(remix.end(), 9000, "1");
    zt::run_result r = zt::run("zuv", remix);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.out.size(), 4u * 9000 * 2);

    zt::write_file(dir.file("wide.s16"), std::string(2 * 65535 * 2, '\x10'));  // 2 frames
    r = zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "65535", dir.file("wide.s16"), "-t", "s8", "-"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.out.size(), 2u * 65535);
    EXPECT_EQ(r.err.find("not big enough"), std::string::npos);
}

// A rate from a header far beyond any real one still runs through the
// analysis without an undefined conversion.
TEST(DataSafety, AbsurdRatesReachStatsSafely)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("r.s16"), std::string(400, '\x07'));
    const zt::run_result r = zt::run("zuv", {"-t", "s16", "-r", "1e300", "-c", "2", dir.file("r.s16"), "-n", "stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("RMS lev dB"), std::string::npos) << r.err;
}

// A WAV rate field holds whole hertz from 1 up: a rate that would write 0 is refused.
TEST(DataSafety, WritersRefuseWhatTheirFormatCannotHold)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), std::string(200, '\x01'));
    const zt::run_result r = zt::run("zuv", {"-t", "s16", "-r", "0.5", "-c", "1", dir.file("in.s16"), dir.file("o.wav")});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(zt::file_exists(dir.file("o.wav")));
}

}  // namespace

namespace {

// Running out of memory while the output is being opened leaves no file.
TEST(DataSafety, OutOfMemoryLeavesNoOutput)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under a small address-space limit";
#endif
    zt::scratch_dir dir;
    const std::string in = make_wav(dir, "in.wav");
    for (const char* type : {"wav", "flac", "aiff"}) {
        SCOPED_TRACE(type);
        const std::string out = dir.file(std::string("out.") + type);
        const std::string command = "(ulimit -v 200000; '" + std::string(ZUV_BINARY_DIR) + "/zuv' --buffer 100000000 '" +
                                    in + "' '" + out + "'; echo $? > '" + dir.file("status") + "')";
        ASSERT_TRUE(zt::sh(command));
        EXPECT_EQ(zt::read_file(dir.file("status")), "2\n");
        EXPECT_FALSE(zt::file_exists(out));
    }
}

}  // namespace

namespace {

// An output that fails to open is removed only when it is a regular file
// this run created: never a device or what a link to one leads to.
TEST(DataSafety, FailedOpensLeaveDevicesAlone)
{
    zt::scratch_dir dir;
    const std::string in = make_wav(dir, "in.wav");
    const std::string link = dir.file("device");
    ASSERT_TRUE(zt::sh("ln -s /dev/null '" + link + "'"));
    const zt::run_result r = zt::run("zuv", {in, "-t", "flac", "-r", "700000", link});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(zt::sh("test -L '" + link + "' && test -c /dev/null"));
}

}  // namespace
