// The program as a whole: roles, exit statuses, output names and the
// bookkeeping around failed runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "frontend/zuv_fe.h"

namespace {

// Folds the result and the buffer into one string so that the table can compare both at once; a
// refusal becomes text that no row expects.
std::string numbered(const std::string& name, unsigned long count)
{
    char buffer[1024];
    if (!zuv_numbered_name(buffer, sizeof buffer, name.c_str(), count))
        return "<refused>";
    return buffer;
}

TEST(NumberedNames, FollowTheNamingRules)
{
    // Without %n the number gets at least three digits and goes before the last dot of the whole
    // path, even one in a directory name, or at the end if there is none. %n pads to two digits
    // and %4n to four, and longer numbers are not cut. %% gives one percent sign, and another
    // letter after % stays while the percent sign and width vanish.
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
    // The three digits make it 1019 + 3 + 4 = 1026 characters, too many for 1024 bytes.
    EXPECT_FALSE(zuv_numbered_name(buffer, sizeof buffer, (almost + ".wav").c_str(), 1));
    // A refusal leaves an empty string rather than a shortened name, which could be taken for a
    // different file.
    EXPECT_STREQ(buffer, "");
    // The longest name that fits: 1016 + 3 + 4 = 1023 characters and the terminator fill the
    // buffer exactly.
    EXPECT_TRUE(zuv_numbered_name(buffer, sizeof buffer, (std::string(1016, 'x') + ".wav").c_str(), 1));
    EXPECT_EQ(strlen(buffer), 1023u);
    // A wide field asked for by the name itself must not overflow either.
    EXPECT_FALSE(zuv_numbered_name(buffer, 8, "%9n.wav", 1));
    // With a size of 0 there is no room even for the terminator, so the empty string left by other
    // refusals is not possible here.
    char tiny[1];
    EXPECT_FALSE(zuv_numbered_name(tiny, 0, "a.wav", 1));
}

TEST(WordSplitting, FollowsShellLikeQuoting)
{
    // Single quotes keep everything as it is. Double quotes let a backslash escape a quote, but \n
    // stays two characters. Outside quotes a backslash takes the next character literally, and at
    // the very end it stands for itself. Touching pieces join into one word, an empty pair of
    // quotes is a word of its own, and an open quote runs to the end.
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
        // The splitter takes writable text and returns bare pointers, so each row gets its own
        // copy, which lives until the words have been turned into strings.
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

    // Without a sound device that answers, play and rec say so: no server,
    // an ALSA default that cannot open, no OSS device.
    zt::scratch_dir home;
    zt::write_file(home.file(".asoundrc"), "pcm.!default { type hw card 97 }\n");
    // Copied into a string before setenv, since the pointer from getenv may no longer be valid
    // once the variable changes.
    const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    // Names a socket that does not exist, so a sound server running on the test machine is not
    // reached.
    setenv("PULSE_SERVER", ("unix:" + home.file("no-server")).c_str(), 1);
    setenv("OSS_AUDIODEV", home.file("no-dsp").c_str(), 1);
    r = zt::run("play", {"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("play FAIL zuv: Sorry, there is no default audio device configured"),
              std::string::npos)
        << r.err;
    r = zt::run("rec", {"-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rec FAIL"), std::string::npos) << r.err;
    // The environment is shared with later tests and their child processes, so it is put back
    // before going on.
    setenv("HOME", old_home.c_str(), 1);
    unsetenv("PULSE_SERVER");
    unsetenv("OSS_AUDIODEV");

    // The information role opens files rather than converting them.
    r = zt::run("zuvi", {"no-such-file.s16"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("zuvi FAIL formats: can't open input"), std::string::npos) << r.err;
    // The option on the ordinary program name must lead to the same mode as the separate name,
    // down to the failure on opening.
    r = zt::run("zuv", {"--info", "no-such-file.s16"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("FAIL formats: can't open input"), std::string::npos) << r.err;
}

TEST(ExitStatus, FollowsTheKindOfFailure)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("present.xyz"), "data");
    // The explicit length of 7 keeps the zero byte in the file; it is what marks the file as not
    // being text.
    zt::write_file(dir.file("nul"), std::string("vol 1\0\n", 7));
    zt::write_file(dir.file("no-lf"), "trim 0 0.001");
    zt::write_file(dir.file("bad-effect"), "volx 2\n");
    // The empty first line and the indentation have to be skipped before the effect name is found
    // and refused.
    zt::write_file(dir.file("internal"), "\n  output 'quoted arg'\n");
    // Status 1 stands for a mistake in the options or effects and 2 for a file that cannot be
    // opened or given a type. A missing file is reported as such before its unknown extension
    // matters. Buffer sizes may be hexadecimal: 0x10 is 16 and fails the same limit as 16 does.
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
        {{"-b", "0", "-n", "-n"}, 1, "Bits value `0' is not a positive integer"},
        {{"-v", "x", "-n", "-n"}, 1, "Volume value `x' is not a number"},
        {{"-C", "x", "-n", "-n"}, 1, "Compression value `x' is not a number"},
        {{"--dft-min", "7", "-n", "-n"}, 1, "Min DFT size must be in range 8 to 16"},
        {{"--input-buffer", "0x10", "-n", "-n"}, 1, "Buffer size `0x10' must be > 16"},
        {{"--combine", "mixx", "-n", "-n"}, 1, "--combine: `mixx' is not one of: sequence, concatenate, mix, mix-power, merge, multiply."},
        {{"--plot", "x", "-n", "-n"}, 1, "--plot: `x' is not one of: off, octave, gnuplot, data."},
        {{"--endian", "middle", "-n", "-n"}, 1, "--endian: `middle' is not one of: little, big, swap."},
        {{"--replay-gain", "x", "-n", "-n"}, 1, "--replay-gain: `x' is not one of: off, track, album."},
        {{"--comment-file", dir.file("none"), "-n", "-n"}, 1, "Cannot open comment file `"},
        {{"-n", "-n", "-t", "s16"}, 1, "missing filename"},
        {{"--effects-file", dir.file("none"), "-n", "-n"}, 1, "Cannot open effects file `"},
        {{"--effects-file", dir.file("nul"), "-n", "-n"}, 1, "(not a text file?)"},
        {{"--effects-file", dir.file("no-lf"), "-n", "-n"}, 0, ""},  // a last line without its line feed
        {{"--effects-file", dir.file("bad-effect"), "-n", "-n"}, 1, "Cannot find an effect called `volx'."},
        {{"--effects-file", dir.file("internal"), "-n", "-n"}, 1, "`output' is a libZuV-only effect"},
        {{"-n", "-n", "input"}, 1, "`input' is a libZuV-only effect"},
        // The information-only shortcut.
        {{"-q", "-n", "-n"}, 0, ""},
    };
    for (const Case& c : cases) {
        zt::run_result r = zt::run("zuv", c.args);
        // The arguments are joined only to tell in a failure report which row it was.
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
        // An empty message is found in any string, so the rows that succeed check the status
        // alone.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n" << r.err;
    }
}

TEST(ExitStatus, EnvironmentOptionsAreCheckedToo)
{
    // The child process inherits this variable. -n is accepted on the command line but refused
    // here, where it does not count as an option.
    setenv("ZUV_OPTS", "-n", 1);
    zt::run_result r = zt::run("zuv", {"-n", "-n"});
    // Removed before the checks so that no later run in this process starts with it.
    unsetenv("ZUV_OPTS");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid option for ZUV_OPTS"), std::string::npos) << r.err;

    setenv("ZUV_OPTS", "-V3 --buffer 0x1000", 1);
    r = zt::run("zuv", {"-q", "-n", "-n"});
    unsetenv("ZUV_OPTS");
    EXPECT_EQ(r.status, 0) << r.err;
    // The line has level INFO and shows up because the variable itself contains -V3, so its
    // options must be in force before it is reported. The -q on the command line does not hide it.
    EXPECT_NE(r.err.find("INFO zuv: using ZUV_OPTS=-V3 --buffer 0x1000"), std::string::npos) << r.err;
}

TEST(Messages, CarryProgramNameLevelAndUnit)
{
    zt::run_result r = zt::run("zuv", {"-r", "-1", "-n", "-n"});
    // rfind with position 0 tests for a prefix, so the failure has to be the very first thing
    // printed, ahead of other output.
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
    // Under this name there is no output file to give, so the summary goes from the file options
    // straight to the effects.
    r = zt::run("play", {"-h"});
    EXPECT_NE(r.out.find("[fopts] [effect [effopt]]..."), std::string::npos);
    // The summary goes to standard output even after an error, while the message about the bad
    // option goes to standard error.
    r = zt::run("zuv", {"--bogus", "-n", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Usage summary:"), std::string::npos);
}

}  // namespace

namespace {

TEST(StatusLine, ShowsProgressOnlyWhenAskedOrPlaying)
{
    zt::scratch_dir dir;
    // 400000 bytes are 200000 16-bit samples, or 100000 per channel, which last 12.5 s at 8000 Hz.
    // The times and the count of 100k in the status lines below come from this.
    zt::write_file(dir.file("in.s16"), std::string(400000, '\x01'));
    const std::vector<std::string> convert = {"-r", "8000", "-c", "2", dir.file("in.s16"), dir.file("out.s16")};
    std::vector<std::string> shown = convert;
    shown.insert(shown.begin(), "-S");
    zt::run_result r = zt::run("zuv", shown);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first status line, before anything has been read: the whole 12.5 s are still shown as
    // remaining.
    EXPECT_NE(r.err.find("\rIn:0.00% 00:00:00.00 [00:00:12.50] Out:0     [      |      ]        Clip:0    "),
              std::string::npos)
        << r.err;
    // The last line has to show the finished state, so a final update is needed even if the
    // previous one was very recent.
    EXPECT_NE(r.err.find("\rIn:100%  00:00:12.50 [00:00:00.00] Out:100k "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Done.\n"), std::string::npos);

    // Without -S a plain conversion shows no status line; -q then has nothing to remove and must
    // not bring one up either.
    r = zt::run("zuv", convert);
    EXPECT_EQ(r.err.find("In:"), std::string::npos) << r.err;
    std::vector<std::string> quiet = convert;
    quiet.insert(quiet.begin(), "-q");
    r = zt::run("zuv", quiet);
    EXPECT_EQ(r.err.find("In:"), std::string::npos) << r.err;
}

TEST(Interrupts, SkipThenAbort)
{
    zt::scratch_dir dir;
    // Null inputs never end by themselves, so only the interrupts end the run.
    const std::vector<std::string> endless = {"-S", "-c", "1", "-n", "-c", "1", "-n", "-t", "s16", "/dev/null"};
    // The helper is given the text "In:", which -S puts on the screen once the run is under way.
    // Interrupts 1.3 s apart count as two single ones, each skipping one of the two inputs, so the
    // second ends the run.
    zt::run_result r = zt::run_with_signals("zuv", endless, "In:", {{0.1, SIGINT}, {1.4, SIGINT}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Skipped (Ctrl-C twice to quit)."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Skipped.\n"), std::string::npos) << r.err;

    // Only 0.05 s apart, the two interrupts count as a pair and abort the run instead of skipping
    // twice. The exit status is 0 in both cases.
    r = zt::run_with_signals("zuv", endless, "In:", {{0.1, SIGINT}, {0.15, SIGINT}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Aborted.\n"), std::string::npos) << r.err;

    // SIGTERM always aborts; the output written so far stays.
    const std::vector<std::string> to_file = {"-S", "-c", "1", "-n", "-c", "1", "-n", dir.file("out.s16")};
    r = zt::run_with_signals("zuv", to_file, "In:", {{0.02, SIGTERM}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Aborted.\n"), std::string::npos) << r.err;
    EXPECT_TRUE(zt::file_exists(dir.file("out.s16")));
}

// An interrupt reaches the thread that runs the chain however busy the
// others in its team are, and the run stops with its output settled.
TEST(Interrupts, StopRunOfSharedFlows)
{
    zt::scratch_dir dir;
    // Six channels through four filters and a dither give the threads plenty to do. With a single
    // input there is no next one to skip to, and one interrupt is expected to end in "Aborted.".
    std::vector<std::string> args = {"-S", "--multi-threaded", "-c", "6", "-n", "-b", "16",
                                     dir.file("out.wav")};
    for (const char* f : {"highpass", "lowpass", "highpass", "lowpass"})
        args.insert(args.end(), {f, std::string(f) == "highpass" ? "100" : "5000"});
    args.insert(args.end(), {"dither", "-s"});
    // Delays of 0, 0.05 and 0.1 s let the interrupt arrive at different stages of the run.
    for (int i = 0; i < 3; ++i) {
        const zt::run_result r = zt::run_with_signals("zuv", args, "In:", {{0.05 * i, SIGINT}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Aborted.\n"), std::string::npos) << r.err;
        // A minimal PCM header takes 12 + 24 + 8 = 44 bytes, so a file no larger than that could
        // not contain samples.
        EXPECT_GT(zt::read_file(dir.file("out.wav")).size(), 44u);
    }
}

TEST(Overwriting, NoClobberRefusesWithoutATerminal)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), std::string(100, '\x01'));
    zt::write_file(dir.file("out.s16"), "keep");
    zt::run_result r =
        zt::run("zuv", {"--no-clobber", "-r", "8000", "-c", "1", dir.file("in.s16"), dir.file("out.s16")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Output file `" + dir.file("out.s16") + "' already exists"), std::string::npos);
    EXPECT_NE(r.err.find("permission to overwrite"), std::string::npos);
    // Status and messages alone would not show a file that was emptied before the refusal, so its
    // content is compared too.
    EXPECT_EQ(zt::read_file(dir.file("out.s16")), "keep");
    // Without --no-clobber the file is replaced without a question, and -V3 makes the notice about
    // it visible.
    r = zt::run("zuv", {"-V3", "-r", "8000", "-c", "1", dir.file("in.s16"), dir.file("out.s16")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Overwriting `" + dir.file("out.s16") + "'"), std::string::npos);
}

TEST(InfoMode, PrintsEachPropertyAndTotals)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a.s16"), std::string(44100 * 2 * 2 * 10, '\0'));  // 10 s stereo
    zt::write_file(dir.file("b.s16"), std::string(48000 * 2 * 5, '\0'));      // 5 s mono
    ASSERT_EQ(zt::run("zuv", {"-r", "44100", "-c", "2", dir.file("a.s16"), "--comment", "x=1",
                              "--add-comment", "y=2", dir.file("a.zuv")}).status, 0);
    ASSERT_EQ(zt::run("zuv", {"-r", "48000", "-c", "1", dir.file("b.s16"), dir.file("b.zuv")}).status, 0);
    const std::string a = dir.file("a.zuv"), b = dir.file("b.zuv");

    // Sample counts are per channel, and with -T the sum has decimals: 441000 + 240000 =
    // 681000.000000. The native file stores 32 bits although the source had 16. That gives 44100 *
    // 2 * 32 = 2822400 bits per second, shown as 2.82M.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-t", a}, "zuv\n"},
        {{"-r", a}, "44100\n"},
        {{"-c", a}, "2\n"},
        {{"-s", a}, "441000\n"},
        {{"-d", a, b}, "00:00:10.00\n00:00:05.00\n"},
        {{"-T", "-d", a, b}, "00:00:15.00\n"},
        {{"-D", b}, "5.000000\n"},
        {{"-T", "-s", a, b}, "681000.000000\n"},
        {{"-b", a}, "32\n"},
        {{"-p", a}, "32\n"},
        {{"-e", a}, "Signed Integer PCM\n"},
        {{"-a", a}, "x=1\ny=2\n"},
        {{"-B", a}, "2.82M\n"},
    };
    for (const Case& c : cases) {
        const zt::run_result r = zt::run("zuvi", c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }

    zt::run_result r = zt::run("zuvi", {a, b});
    // A CD has 75 sectors per second, so 10 s are 750. The second file gets 5 * 75 = 375 with ~ in
    // place of =, as its rate of 48000 Hz is not that of a CD.
    EXPECT_NE(r.out.find("Duration       : 00:00:10.00 = 441000 samples = 750 CDDA sectors\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Duration       : 00:00:05.00 = 240000 samples ~ 375 CDDA sectors\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Comments       : \nx=1\ny=2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total Duration of 2 files: 00:00:15.00\n"), std::string::npos) << r.out;
    // The total line is for several files and must not appear for one.
    r = zt::run("zuvi", {a});
    EXPECT_EQ(r.out.find("Total Duration"), std::string::npos);

    r = zt::run("zuvi", {"-T", "-r", a});
    // Compared as a whole, so nothing else may go to standard error, not even a line feed after
    // the message.
    EXPECT_EQ(r.err, "zuvi: ignoring -T; n/a with other given option");
    EXPECT_EQ(r.out, "44100\n");
    r = zt::run("zuvi", {a, dir.file("missing.zuv")});
    // The status counts the files that failed: one here, and two for the playlist below, whose
    // first entry can be opened.
    EXPECT_EQ(r.status, 1);
    // A playlist's entries that fail count as files given on the command line.
    zt::write_file(dir.file("list.m3u"), a + "\n" + dir.file("gone.zuv") + "\n" + dir.file("lost.zuv") + "\n");
    for (const char* option : {"-D", "--json"}) {
        r = zt::run("zuvi", {option, dir.file("list.m3u")});
        EXPECT_EQ(r.status, 2) << option << "\n" << r.err;
    }
    // No arguments at all print the usage with status 0, while an unknown option counts as a
    // failure.
    r = zt::run("zuvi", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: zuvi [-V[level]] [-T]"), std::string::npos);
    r = zt::run("zuvi", {"-x", a});
    EXPECT_EQ(r.status, 1);
}

}  // namespace

namespace {

TEST(Help, ListsFormatsAndEffects)
{
    zt::run_result r = zt::run("zuv", {"--help-effect", "trim"});
    // The status is 1 even though the effect exists and its usage is printed.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Effect usage:\n\ntrim {position}\n"), std::string::npos) << r.out;
    r = zt::run("zuv", {"--help-effect", "all"});
    EXPECT_NE(r.out.find("input \n\n`input' is libZuV-only\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fade [ type ] fade-in-length"), std::string::npos);
    r = zt::run("zuv", {"--help-effect", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Cannot find an effect called `nosuch'.\nEFFECTS: "), std::string::npos) << r.out;
    // The # marks effects that only the library can use; the footnote checked below explains the
    // signs.
    EXPECT_NE(r.out.find(" input# "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" output# "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  * Deprecated effect    + Experimental effect    # LibZuV-only effect\n"),
              std::string::npos);

    // sw is an alias, so the help must show the main name s2 and list the other names under it.
    r = zt::run("zuv", {"--help-format", "sw"});
    // The version line, then one empty line that starts the format's help.
    EXPECT_EQ(r.out.find("\n\nFormat: s2\n"), r.out.find('\n')) << r.out;
    EXPECT_NE(r.out.find("\nFormat: s2\nDescription: Raw audio\nAlso handles: s16 sw\nReads: yes\n"
                         "Writes:\n  16-bit Signed Integer PCM (16-bit precision)\n"),
              std::string::npos)
        << r.out;
    r = zt::run("zuv", {"--help-format", "sln"});
    EXPECT_NE(r.out.find("Channels restricted to: mono\nSample-rate restricted to: 8000\n"), std::string::npos)
        << r.out;

    r = zt::run("zuv", {"-h"});
    // Every name of every file type, sorted; the null pseudo-type is no file format.
    const size_t at = r.out.find("AUDIO FILE FORMATS: ");
    // Stops the test here if the line is missing, since substr would throw on a position of npos.
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cut down to this one line, because the device drivers are printed further down and would
    // upset the checks for names that must be absent.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    std::vector<std::string> listed;
    std::istringstream words(line.substr(strlen("AUDIO FILE FORMATS: ")));
    for (std::string word; words >> word;)
        listed.push_back(word);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << line;
    // Includes aliases such as s16 and sw, which belong to one handler and still have to be listed
    // separately.
    for (const char* name : {"s1", "s16", "s2", "s24", "s3", "s32", "s4", "s8", "sb", "sl", "sln", "sou", "sw"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name << " in " << line;
    EXPECT_EQ(line.find("null"), std::string::npos) << line;
    // Drivers only there, sorted, every name; the phony null type is none.
    EXPECT_NE(r.out.find("PLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS: alsa ao oss ossdsp pulseaudio\n"),
              std::string::npos)
        << r.out;
    for (const char* driver : {" alsa", " ao ", " ossdsp", " pulseaudio"})
        EXPECT_EQ(line.find(driver), std::string::npos) << driver << " in " << line;
}

TEST(Devices, DefaultsComeFromTheEnvironment)
{
    // play is given no output, so both the driver and the device must come from these variables.
    // The device path in the error below proves that they were used.
    setenv("AUDIODRIVER", "oss", 1);
    setenv("AUDIODEV", "/dev/dsp7", 1);
    zt::run_result r = zt::run("play", {"-n"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("open failed for device: /dev/dsp7"), std::string::npos) << r.err;

    setenv("AUDIODRIVER", "wav", 1);
    r = zt::run("play", {"-n"});
    // wav is a file type and not a driver. AUDIODEV is still set but does not serve as its file
    // name, so the run fails on the missing name with status 1, not on opening with 2.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("missing filename"), std::string::npos) << r.err;
    unsetenv("AUDIODRIVER");
    unsetenv("AUDIODEV");
}

}  // namespace
