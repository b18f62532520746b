// Bad input given to the program as a whole: damaged files of every readable
// type, odd rates and odd command lines. Whatever the input, a run must end
// quickly, with one of the program's own statuses, without a sanitizer report;
// a run that fails must say which file it could not use and leave no output
// behind. Lengths derived from odd rates are also checked in the library.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../fuzz/targets.h"
#include "testutil.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double k_slowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr double k_slowdown = 4;
#else
constexpr double k_slowdown = 1;
#endif
#else
constexpr double k_slowdown = 1;
#endif

// A damaged input has to be turned away within this time.
constexpr double k_reader_limit = 1.0 * k_slowdown;
// Beyond this a run is taken as hung and killed.
constexpr double k_hang_limit = 10.0 * k_slowdown;

struct outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string err;
    double seconds = 0;
    bool killed = false;
};

// Runs the program with a guard: a run still going after k_hang_limit is
// killed, so that one hang fails its own case instead of the whole suite.
outcome run_guarded(const std::vector<std::string>& args, const std::string& folder,
                    const char* zuv_opts = nullptr)
{
    const std::string exe = std::string(ZUV_BINARY_DIR) + "/zuv";
    const std::string err_path = folder + "/stderr.txt";
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_fd, 2);
        if (chdir(folder.c_str()))
            _exit(127);
        if (zuv_opts)
            setenv("ZUV_OPTS", zuv_opts, 1);
        else
            unsetenv("ZUV_OPTS");
        std::vector<char*> argv{const_cast<char*>("zuv")};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    outcome o;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (done == pid)
            break;
        if (o.seconds > k_hang_limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            o.killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.err = zt::read_file(err_path);
    return o;
}

std::string describe(const std::vector<std::string>& args, const outcome& o)
{
    std::string text = "zuv";
    for (const auto& a : args)
        text += " '" + a + "'";
    return text + "\nstatus " + std::to_string(o.status) + " after " + std::to_string(o.seconds) +
           " s" + (o.killed ? " (killed)" : "") + "\n" + o.err;
}

// What every run must show, whatever it was given.
void expect_orderly(const std::vector<std::string>& args, const outcome& o)
{
    EXPECT_FALSE(o.killed) << describe(args, o);
    EXPECT_TRUE(o.status == 0 || o.status == 1 || o.status == 2) << describe(args, o);
    EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << describe(args, o);
    EXPECT_EQ(o.err.find("runtime error"), std::string::npos) << describe(args, o);
}

// --------------------------------------------------------- damaged files

std::string random_bytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = (char)(generator() & 0xFF);
    return bytes;
}

// A short, valid file of the type written by its own handler, or empty when
// the type cannot write one (or writes one it cannot read back: nothing to
// damage then). *header_bytes is where its audio starts.
std::string valid_file(const char* type, const std::string& path, zuv_uint64_t* header_bytes)
{
    zt::message_capture quiet;
    zuv_signalinfo_t signal{8000, 2, 16, 400, nullptr};
    zuv_oob_t oob{};
    zuv_append_comment(&oob.comments, "title=damaged on purpose");
    zuv_format_t* out = zuv_open_write(path.c_str(), &signal, nullptr, type, &oob, nullptr);
    zuv_delete_comments(&oob.comments);
    if (!out)
        return "";
    const zuv_signalinfo_t written = out->signal;
    const zuv_encodinginfo_t encoding = out->encoding;
    std::vector<zuv_sample_t> samples(written.channels * 200);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (zuv_sample_t)((i * 2654435761u) & 0x7FFF0000u);
    zuv_write(out, samples.data(), samples.size());
    if (zuv_close(out) != ZUV_SUCCESS)
        return "";
    // Headerless types need to be told what they hold.
    zuv_format_t* in = zuv_open_read(path.c_str(), &written, &encoding, type);
    if (!in)
        return "";
    *header_bytes = in->data_start;
    zuv_close(in);
    return zt::read_file(path);
}

struct damaged {
    std::string name;
    std::string bytes;
    bool must_fail;  // a reader has no way to take it for audio
};

// The damage every type gets: nothing at all, noise, a header cut short, and
// each word of the header replaced by a size no file can back. Headerless
// types read any bytes as audio, so for them only the orderly end counts.
std::vector<damaged> damaged_versions(const char* type, const std::string& folder)
{
    std::vector<damaged> cases;
    zuv_uint64_t header_bytes = 0;
    const std::string valid = valid_file(type, folder + "/valid", &header_bytes);
    const bool has_header = valid.empty() || header_bytes > 0;
    cases.push_back({"zero-length", "", has_header});
    cases.push_back({"random", random_bytes(4096, 17), has_header});
    if (valid.empty())
        return cases;
    if (header_bytes == 0) {
        cases.push_back({"cut-mid-sample", valid.substr(0, valid.size() / 2 | 1), false});
        return cases;
    }
    cases.push_back({"cut-in-header", valid.substr(0, header_bytes / 2), true});
    cases.push_back({"cut-before-audio", valid.substr(0, header_bytes - 1), false});
    static const char* const lies[] = {"\xFF\xFF\xFF\xFF", "\x7F\xFF\xFF\xFF", "\xFF\xFF\xFF\x7F",
                                       "\0\0\0\0"};
    // Every word of the first 64 bytes, where most fields are; past that, a
    // spread of about 32 more, so that a 1024-byte header does not take a
    // thousand runs of the program.
    const size_t far_step = std::max<size_t>(4, (header_bytes / 32) & ~size_t{3});
    for (size_t offset = 0; offset + 4 <= header_bytes; offset += offset < 64 ? 4 : far_step)
        for (size_t lie = 0; lie < 4; ++lie) {
            std::string bytes = valid;
            bytes.replace(offset, 4, lies[lie], 4);
            cases.push_back({"word-" + std::to_string(offset) + "-lie-" + std::to_string(lie),
                             bytes, false});
        }
    return cases;
}

void check_damaged_input(const char* type, const damaged& c, const std::string& folder)
{
    const std::string in = folder + "/" + c.name, out = folder + "/out.zuv";
    zt::write_file(in, c.bytes);
    unlink(out.c_str());
    const std::vector<std::string> args{"-t", type, in, out};
    const outcome o = run_guarded(args, folder);
    SCOPED_TRACE(std::string(type) + " " + c.name);
    expect_orderly(args, o);
    EXPECT_LT(o.seconds, k_reader_limit) << describe(args, o);
    if (c.must_fail) {
        EXPECT_NE(o.status, 0) << describe(args, o);
    }
    if (o.status != 0) {
        EXPECT_NE(o.err.find(in), std::string::npos) << "the message names the file\n"
                                                      << describe(args, o);
        EXPECT_FALSE(zt::file_exists(out)) << "no output is left\n" << describe(args, o);
    }
    unlink(in.c_str());
}

std::vector<std::string> readable_type_names()
{
    std::vector<std::string> names;
    for (const zuv_format_handler_t* h : zuv_fuzz::readable_handlers())
        names.push_back(h->names[0]);
    return names;
}

// Every type that writes files (devices and the null file left out).
std::vector<std::string> writable_type_names()
{
    std::vector<std::string> names;
    for (const zuv_format_tab_t* entry = zuv_get_format_fns(); entry->fn; ++entry) {
        const zuv_format_handler_t* h = entry->fn();
        if ((h->startwrite || h->write) && !(h->flags & ZUV_FMT_DEVICE))
            names.push_back(h->names[0]);
    }
    return names;
}

class DamagedFiles : public testing::TestWithParam<std::string> {};

TEST_P(DamagedFiles, AreTurnedAwayInAnOrderlyWay)
{
    zt::scratch_dir folder;
    for (const damaged& c : damaged_versions(GetParam().c_str(), folder.path()))
        check_damaged_input(GetParam().c_str(), c, folder.path());
}

INSTANTIATE_TEST_SUITE_P(EveryReadableType, DamagedFiles, testing::ValuesIn(readable_type_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return name;
                         });

// The native format's own size and signal fields, each set to what a hostile
// or broken writer might store. Offsets follow its header layout.
std::string native_file(uint32_t header_size, uint64_t count, double rate, uint32_t channels,
                        uint32_t comment_size, const std::string& comment, size_t samples)
{
    std::string bytes = ".ZuV";
    auto put = [&bytes](const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); };
    put(&header_size, 4);
    put(&count, 8);
    put(&rate, 8);
    put(&channels, 4);
    put(&comment_size, 4);
    bytes += comment;
    bytes.append(samples * 4, '\x11');
    return bytes;
}

TEST(DamagedNativeFiles, LyingFieldsAreRefusedWithTheirFileNamed)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"header-size-wraps", native_file(0xFFFFFFF4u, 0, 8000, 1, 0, "", 8), "invalid zuv file format header"},
        {"comment-size-wraps", native_file(28 + 8, 0, 8000, 1, 0xFFFFFFF8u, "a=b", 8), "invalid zuv file format header"},
        {"comment-beyond-file", native_file(28 + 1000, 0, 8000, 1, 1000, "a=b", 8), "invalid zuv file format header"},
        {"channels-huge", native_file(28, 0, 8000, 70000, 0, "", 8), "invalid zuv file format header"},
        {"rate-zero", native_file(28, 0, 0, 1, 0, "", 8), "sampling rate was not specified"},
        {"rate-negative", native_file(28, 0, -8000, 1, 0, "", 8), "invalid sampling rate"},
        {"rate-infinite", native_file(28, 0, inf, 1, 0, "", 8), "invalid sampling rate"},
        {"rate-nan", native_file(28, 0, nan, 1, 0, "", 8), "invalid sampling rate"},
    };
    zt::scratch_dir folder;
    for (const Case& c : cases) {
        const std::string in = folder.file(c.name), out = folder.file("out.zuv");
        zt::write_file(in, c.bytes);
        unlink(out.c_str());
        const std::vector<std::string> args{in, out};
        const outcome o = run_guarded(args, folder.path());
        expect_orderly(args, o);
        EXPECT_EQ(o.status, 2) << describe(args, o);
        EXPECT_LT(o.seconds, k_reader_limit) << describe(args, o);
        EXPECT_NE(o.err.find(in), std::string::npos) << describe(args, o);
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << describe(args, o);
        EXPECT_FALSE(zt::file_exists(out)) << describe(args, o);
    }
}

// Rates that a header may state and the reader accepts (finite, above 0),
// but far from any usual one: times and lengths derived from them must not
// overflow anywhere on the way through the program.
TEST(OddHeaderRates, PassThroughTheProgramInAnOrderlyWay)
{
    zt::scratch_dir folder;
    const std::string out = folder.file("out.zuv");
    for (const double rate : {1e-300, 1e-3, 4e9, 1e300}) {
        const std::string in = folder.file("in.zuv");
        zt::write_file(in, native_file(28, 0, rate, 2, 0, "", 100));
        std::vector<std::vector<std::string>> commands = {
            {"--i", in},
            {"-S", in, out},
            {in, "-n"},
            {in, out, "trim", "0", "0.5"},
            {in, out, "trim", "0.1", "-0.1"},
            {in, out, "fade", "0.1"},
            {in, out, "pad", "0.001@0"},
            {in, "-r", "8000", out},
        };
        // Every writer gets the odd rate too: a header's size fields derive from it.
        for (const std::string& type : writable_type_names())
            commands.push_back({in, "-t", type, out});
        for (const auto& args : commands) {
            unlink(out.c_str());
            const outcome o = run_guarded(args, folder.path());
            SCOPED_TRACE("rate " + std::to_string(rate));
            expect_orderly(args, o);
            EXPECT_LT(o.seconds, k_reader_limit) << describe(args, o);
        }
    }
}

// A rate-changing effect that takes the rate far from the input's.
int far_rate_start(zuv_effect_t* effp)
{
    effp->out_signal.rate = 1e300;
    return ZUV_SUCCESS;
}

TEST(OddRates, LengthsThatNoCountHoldsBecomeUnknown)
{
    // In the chain: the length after a rate change.
    const zuv_effect_handler_t far_rate = {"far-rate", nullptr, ZUV_EFFECT_RATE, nullptr,
                                           far_rate_start, nullptr, nullptr, nullptr, nullptr, 0};
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    zuv_signalinfo_t signal{8000, 1, 32, 1000, nullptr};
    const zuv_signalinfo_t out = signal;
    zuv_effect_t* effp = zuv_create_effect(&far_rate);
    ASSERT_EQ(zuv_add_effect(chain, effp, &signal, &out), ZUV_SUCCESS);
    free(effp);
    EXPECT_EQ(signal.length, ZUV_UNKNOWN_LEN);
    zuv_delete_effects_chain(chain);

    // At the output: the expected length at the only rate the type writes.
    zt::message_capture quiet;
    char* bytes = nullptr;
    size_t size = 0;
    const zuv_signalinfo_t tiny_rate{1e-300, 1, 16, 1000, nullptr};
    zuv_format_t* ft = zuv_open_memstream_write(&bytes, &size, &tiny_rate, nullptr, "sln", nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 8000);
    EXPECT_EQ(ft->signal.length, 0u);
    zuv_close(ft);
    free(bytes);
}

// Runs that end early still give back what they held: the files named so
// far, effects that got their arguments, effects whose start failed.
TEST(OddCommandLines, FailedRunsReleaseWhatTheyHeld)
{
    zt::scratch_dir folder;
    const std::string in = folder.file("in.zuv"), out = folder.file("out.zuv");
    zt::write_file(in, native_file(28, 0, 8000, 1, 0, "", 100));
    const std::vector<std::vector<std::string>> commands = {
        {in, in, "-c", "0", out},
        {"-V", in, in, "--comment-file", "/nonexistent", out},
        {in, out, "trim", "x"},
        {in, out, "trim", "0.1", "-0.1"},
        {in, out, "pad", "1@-5", "fade", "x"},
        {in, out, "fade", "0.001", "trim", "=5", "=1"},
        {in, out, "reverse", "repeat", "earwax"},
        {in, out, "delay", "1", "x"},
        {in, out, "splice", "-q", "1", "x"},
        {in, out, "delay", "0.1", "chorus", "0.5", "0.9", "10", "0.4", "1", "2", "-s"},
    };
    for (const auto& args : commands) {
        const outcome o = run_guarded(args, folder.path());
        expect_orderly(args, o);
        EXPECT_NE(o.status, 0) << describe(args, o);
    }
}

// ------------------------------------------------------------ command lines

// Option values a user (or a script gone wrong) might give; each list is one
// option's, so that combinations stay meaningful.
const std::vector<std::vector<std::string>>& option_atoms()
{
    static const std::vector<std::vector<std::string>> atoms = {
        {"-r", "0"}, {"-r", "nan"}, {"-r", "inf"}, {"-r", "-1"}, {"-r", "1e-300"},
        {"-r", "1e300"}, {"-r", "44.1k"}, {"-r", "k"}, {"-r", "8000x"},
        {"-c", "0"}, {"-c", "65536"}, {"-c", "3000"}, {"-c", "-1"}, {"-c", "2x"},
        {"-b", "0"}, {"-b", "7"}, {"-b", "64"}, {"-b", "99999999999"},
        {"-e", "nonsense"}, {"-e", "floating-point"}, {"-e", "mu-law"}, {"-e", "signed-integer"},
        {"-t", "nonsense"}, {"-t", "raw"}, {"-t", "zuv"}, {"-t", "wav"}, {"-t", ""}, {"-t", "."},
        {"--buffer", "16"}, {"--buffer", "17"}, {"--buffer", "99999999999"}, {"--buffer", "0x7fffffff"},
        {"--input-buffer", "17"}, {"--input-buffer", "-5"},
        {"-V", "99999999999"}, {"-V-1"}, {"-V9"},
        {"-v", "nan"}, {"-v", "1e308"}, {"-C", "nan"},
        {"--plot", "nonsense"}, {"--dft-min", "100"}, {"--combine", "nonsense"},
        {"--endian", "nonsense"}, {"-L", "-B"}, {"--replay-gain", "nonsense"},
        {"--effects-file", "/nonexistent/effects"}, {"--comment-file", "/nonexistent/comments"},
        {"--comment", ""}, {"--add-comment", std::string(20000, 'c')},
        {"--ignore-length"}, {"-x"}, {"-N", "-X"}, {"-D"}, {"-G"},
        {"--no-such-option"}, {"--b"}, {"-"}, {"--"},
    };
    return atoms;
}

const std::vector<std::vector<std::string>>& effect_tails()
{
    static const std::vector<std::vector<std::string>> tails = {
        {},
        {"trim", "0", "0.001"},
        {"trim", "1e300"},
        {"trim", "=-5"},
        {"pad", "0.001@0"},
        {"pad", "%"},
        {"fade", "0.001"},
        {"fade", "q", "x"},
        {"sinc", "-1k-"},
        {"sinc", "-n", "32767", "-t", "1", "1"},
        {"sinc", "-b", "256", "-M", "100-200"},
        {"fir", "/nonexistent/coefs"},
        {"fir", "1e308", "1e308", "-1e308"},
        {"firfit", "/nonexistent/knots"},
        {"hilbert", "-n", "99999999999"},
        {"loudness", "nan"},
        {"lowpass", "30000"},
        {"equalizer", "1000", "1q", "nan"},
        {"bass", "1e4"},
        {"band", "-n", "1000", "1e9"},
        {"biquad", "1", "0", "0", "0", "0", "0"},
        {"biquad", "1", "-2", "1", "1", "-2.1", "1.2"},
        {"riaa"},
        {":", "trim", "0"},
        {"newfile"},
        {"no-such-effect"},
        {"reverse"},
        {"repeat", "1e300"},
        {"delay", "1e300"},
        {"delay", "0.001", "-0"},
        {"splice", "0,0,0"},
        {"splice", "1e300"},
        {"echo", "1", "1", "1e30", "1"},
        {"echos", "nan", "1", "1", "1"},
        {"chorus", "nan", "nan", "nan", "nan", "nan", "nan", "-s"},
        {"flanger", "nan"},
        {"phaser", "1e300"},
        {"dcshift", "nan", "nan"},
        {"overdrive", "inf"},
        {"contrast", "-0"},
        {"earwax"},
        {"divide"},
    };
    return tails;
}

TEST(OddCommandLines, EndInAnOrderlyWay)
{
    zt::scratch_dir folder;
    const std::string in = folder.file("in.zuv"), out = folder.file("out.zuv");
    const std::string binary = folder.file("binary");
    zt::write_file(binary, random_bytes(3000, 5));
    {
        zuv_signalinfo_t signal{8000, 2, 32, 0, nullptr};
        zuv_format_t* ft = zuv_open_write(in.c_str(), &signal, nullptr, "zuv", nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        const std::vector<zuv_sample_t> samples(800, 1 << 20);
        zuv_write(ft, samples.data(), samples.size());
        zuv_close(ft);
    }
    std::vector<std::vector<std::string>> atoms = option_atoms();
    atoms.push_back({"--effects-file", binary});
    atoms.push_back({"--comment-file", binary});

    // Each option value once before the input and once before the output,
    // then combinations drawn from a fixed sequence (so that a failure can be
    // rerun), each with some effects after the output.
    std::mt19937 pick(2024);
    const size_t singles = 2 * atoms.size();
    for (size_t round = 0; round < singles + 150; ++round) {
        std::vector<std::string> before_input, before_output;
        if (round < atoms.size()) {
            before_input = atoms[round];
        } else if (round < singles) {
            before_output = atoms[round - atoms.size()];
        } else {
            for (int n = (int)(pick() % 3); n >= 0; --n)
                for (const auto& word : atoms[pick() % atoms.size()])
                    before_input.push_back(word);
            for (int n = (int)(pick() % 3); n > 0; --n)
                for (const auto& word : atoms[pick() % atoms.size()])
                    before_output.push_back(word);
        }
        std::vector<std::string> args = before_input;
        args.push_back(in);
        args.insert(args.end(), before_output.begin(), before_output.end());
        args.push_back(out);
        for (const auto& word : effect_tails()[pick() % effect_tails().size()])
            args.push_back(word);
        unlink(out.c_str());
        const outcome o = run_guarded(args, folder.path());
        expect_orderly(args, o);
        if (o.status != 0) {
            EXPECT_FALSE(o.err.empty()) << "a failed run says why\n" << describe(args, o);
            EXPECT_FALSE(zt::file_exists(out)) << "no output is left\n" << describe(args, o);
        }
    }
}

TEST(OddCommandLines, DefaultOptionsFromTheEnvironmentEndInAnOrderlyWay)
{
    zt::scratch_dir folder;
    const std::string in = folder.file("in.zuv"), out = folder.file("out.zuv");
    {
        zuv_signalinfo_t signal{8000, 1, 32, 0, nullptr};
        zuv_format_t* ft = zuv_open_write(in.c_str(), &signal, nullptr, "zuv", nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        const std::vector<zuv_sample_t> samples(100, 0);
        zuv_write(ft, samples.data(), samples.size());
        zuv_close(ft);
    }
    for (const char* opts : {"-r", "--buffer 17 -V", "'unterminated", "\"", "\\", "-t", "file-name",
                             "-c 0 -r nan", "--effects-file", "-- -x", "   "}) {
        const std::vector<std::string> args{in, out};
        const outcome o = run_guarded(args, folder.path(), opts);
        SCOPED_TRACE(std::string("ZUV_OPTS=") + opts);
        expect_orderly(args, o);
    }
}

}  // namespace
