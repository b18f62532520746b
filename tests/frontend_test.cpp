// The program as a whole: roles, exit statuses, output names and the
// bookkeeping around failed runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_fe.h"

namespace {

std::string numbered(const std::string& name, unsigned long count)
{
    char buffer[1024];
    if (!zuv_numbered_name(buffer, sizeof buffer, name.c_str(), count))
        return "<refused>";
    return buffer;
}

TEST(NumberedNames, FollowTheNamingRules)
{
    struct Case {
        const char* name;
        unsigned long count;
        const char* expected;
    } cases[] = {
        {"out.wav", 1, "out001.wav"},
        {"out.wav", 2, "out002.wav"},
        {"out.wav", 1234, "out1234.wav"},
        {"take%n.wav", 1, "take01.wav"},
        {"take%n.wav", 123, "take123.wav"},
        {"t%4n.flac", 7, "t0007.flac"},
        {"a%nb%nc.au", 3, "a03b03c.au"},
        {"out", 5, "out005"},
        {"a%%b.wav", 1, "a%b001.wav"},
        {"a%xb.wav", 1, "axb001.wav"},
        {"a%3xb.wav", 1, "axb001.wav"},
        {"many.dots.here.wav", 9, "many.dots.here009.wav"},
        {"dir.d/out", 1, "dir001.d/out"},
        {"%n", 4, "04"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(numbered(c.name, c.count), c.expected) << c.name;
}

TEST(NumberedNames, RefuseNamesThatDoNotFit)
{
    const std::string almost(1019, 'x');  // 1019 + ".wav" = 1023 characters
    char buffer[1024];
    EXPECT_FALSE(zuv_numbered_name(buffer, sizeof buffer, (almost + ".wav").c_str(), 1));
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(zuv_numbered_name(buffer, sizeof buffer, (std::string(1016, 'x') + ".wav").c_str(), 1));
    EXPECT_EQ(strlen(buffer), 1023u);
    // A wide field asked for by the name itself must not overflow either.
    EXPECT_FALSE(zuv_numbered_name(buffer, 8, "%9n.wav", 1));
    char tiny[1];
    EXPECT_FALSE(zuv_numbered_name(tiny, 0, "a.wav", 1));
}

TEST(WordSplitting, FollowsShellLikeQuoting)
{
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"vol \"0.5\"", {"vol", "0.5"}},
        {"vol 'a b'", {"vol", "a b"}},
        {"vol a\\ b", {"vol", "a b"}},
        {"  lead  and\ttrail  ", {"lead", "and", "trail"}},
        {"x ''", {"x", ""}},
        {"\"say \\\"hi\\\" 'x'\"", {"say \"hi\" 'x'"}},
        {"\"keep \\n\"", {"keep \\n"}},
        {"'back\\slash'", {"back\\slash"}},
        {"end\\", {"end\\"}},
        {"\"open quote runs", {"open quote runs"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        std::vector<char*> words = zuv_strtoargv(text.data());
        std::vector<std::string> got(words.begin(), words.end());
        EXPECT_EQ(got, c.words) << c.text;
    }
}

TEST(Roles, EachNameStartsItsMode)
{
    zt::run_result r = zt::run("zuv", {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ZuV v14.4.2"), std::string::npos) << r.out;

    // Without a configured sound device, play and rec say so.
    r = zt::run("play", {"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("play FAIL zuv: Sorry, there is no default audio device configured"),
              std::string::npos)
        << r.err;
    r = zt::run("rec", {"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rec FAIL"), std::string::npos) << r.err;

    // The information role opens files rather than converting them.
    r = zt::run("zuvi", {"no-such-file.s16"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("zuvi FAIL formats: can't open input"), std::string::npos) << r.err;
    r = zt::run("zuv", {"--info", "no-such-file.s16"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("FAIL formats: can't open input"), std::string::npos) << r.err;
}

TEST(ExitStatus, FollowsTheKindOfFailure)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("present.xyz"), "data");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 1, "Not enough input filenames specified"},
        {{"in.wav"}, 1, "Not enough input filenames specified"},
        {{"-m", "-n", "-n"}, 1, "Not enough input filenames specified"},
        {{"-r", "0", "-n", "-n"}, 1, "Rate value `0' is not a positive number"},
        {{"-r", "8kHz", "-n", "-n"}, 1, "Rate value `8kHz' is not a positive number"},
        {{"-c", "x", "-n", "-n"}, 1, "Channels value `x' is not a positive integer"},
        {{"-L", "-B", "-n", "-n"}, 1, "only one endian option per file is allowed"},
        {{"--buffer", "16", "-n", "-n"}, 1, "Buffer size `16' must be > 16"},
        {{"-Vx", "-n", "-n"}, 1, "Verbosity value `x' is not a non-negative integer"},
        {{"-e", "u", "-n", "-n"}, 1, "is not one of: signed-integer, unsigned-integer"},
        {{"--bogus", "-n", "-n"}, 1, "invalid option"},
        {{"-n", "-v", "2", "-n"}, 1, "-v can be given only for an input file"},
        {{"-C", "5", "-n", "-n"}, 1, "A compression factor can be given only for an output file"},
        {{"-n", "--ignore-length", "-n"}, 1, "--ignore-length can be given only for an input file"},
        {{dir.file("present.xyz"), "-n"}, 2, "no handler for file extension `xyz'"},
        {{dir.file("missing.xyz"), "-n"}, 2, "can't open input file `"},
        {{"-t", "nosuchtype", "in", "-n"}, 2, "no handler for given file type `nosuchtype'"},
        {{"-n", "-t", "nosuchtype", dir.file("out")}, 2, "no handler for given file type"},
        {{"-n", dir.file("noext")}, 2, "can't determine type of"},
        // The information-only shortcut.
        {{"-q", "-n", "-n"}, 0, ""},
    };
    for (const Case& c : cases) {
        zt::run_result r = zt::run("zuv", c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n" << r.err;
    }
}

TEST(Messages, CarryProgramNameLevelAndUnit)
{
    zt::run_result r = zt::run("zuv", {"-r", "-1", "-n", "-n"});
    EXPECT_EQ(r.err.rfind("zuv FAIL zuv: Rate value `-1' is not a positive number", 0), 0u) << r.err;
    // With -V0 even failures are silent, but the status still tells.
    r = zt::run("zuv", {"-V0", "-r", "-1", "-n", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
}

TEST(Usage, HelpExitsCleanlyAndUsageErrorsShowTheSummary)
{
    zt::run_result r = zt::run("zuv", {"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage summary: [gopts] [[fopts] infile]... [fopts] outfile [effect [effopt]]..."),
              std::string::npos);
    EXPECT_NE(r.out.find("AUDIO FILE FORMATS:"), std::string::npos);
    r = zt::run("play", {"-h"});
    EXPECT_NE(r.out.find("[fopts] [effect [effopt]]..."), std::string::npos);
    r = zt::run("zuv", {"--bogus", "-n", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage summary:"), std::string::npos);
}

}  // namespace
