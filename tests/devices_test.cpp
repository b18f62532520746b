// The sound-device drivers end to end: playing and recording through a
// PulseAudio server and ALSA PCMs that the tests set up themselves, libao's
// null and file drivers, and the player in a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sndfile.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Relies on the shell's own `command -v`, so the lookup follows PATH. The name goes into the
// command unquoted and must be one plain word.
bool have_program(const std::string& name)
{
    return zt::sh("command -v " + name + " >/dev/null 2>&1");
}

// Polls `done` until it holds or the (generous) limit passes: the tests wait
// for events, never for a fixed time.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s)
{
    // The steady clock is unaffected by changes to the system time, so the limit cannot shrink or
    // stretch.
    const auto until = clock_type::now() + limit;
    while (clock_type::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline: an event that came during the final sleep still counts,
    // and a limit of zero still asks once.
    return done();
}

// A child process with standard input from a file and its outputs into files.
class child {
public:
    // `argv` needs at least the program's name, which is looked up along PATH unless it contains a
    // slash. The constructor returns right after the fork, so a program that cannot be started
    // shows up only as status 127 from wait().
    child(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
          const std::string& err)
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                      e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            // execvp() wants a null-terminated array of mutable pointers. They borrow the strings
            // of `argv`, which stay alive until the new program replaces this one.
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when the exec failed. _exit() skips the exit handlers and the buffered
            // output that the fork copied from the test process; 127 is the shell's status for a
            // command not found.
            _exit(127);
        }
    }
    // SIGKILL cannot be caught, so a test that returns early leaves no process behind. After a
    // successful wait() this does nothing.
    ~child() { stop(SIGKILL); }
    // Two copies would both signal and reap the same process.
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // The exit status (128 + signal for a signal), or -1 when it did not end in time.
    int wait(std::chrono::seconds limit = 20s)
    {
        // Already reaped, or never forked: a repeated call gives the remembered status, which is
        // -1 if there never was a child.
        if (pid_ <= 0)
            return status_;
        int status = 0;
        // With WNOHANG waitpid() returns 0 while the child still runs, so a hung child costs the
        // limit and not the whole test run.
        const bool ended = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        // pid_ is kept here, so that the destructor can still kill a child that outlived the
        // limit.
        if (!ended)
            return -1;
        // Once reaped, the number may be given to another process, so it is forgotten before
        // stop() could signal it.
        pid_ = -1;
        // The shell's convention: a child killed by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    void stop(int signal_number)
    {
        if (pid_ > 0) {
            kill(pid_, signal_number);
            wait();
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A full path into the build folder, so that the programs just built are run and not installed
// ones of the same name.
std::string program(const std::string& name)
{
    return std::string(ZUV_BINARY_DIR) + "/" + name;
}

// Stereo 16-bit samples that never repeat within a few seconds and whose
// first frame is not silent, so that a copy can be found in a recording.
std::vector<int16_t> pattern(size_t frames, uint32_t seed)
{
    // Samples are interleaved, left then right. `frames` must be at least 1, because the first
    // frame is overwritten below.
    std::vector<int16_t> s(frames * 2);
    uint32_t x = seed;
    for (int16_t& v : s) {
        // A linear congruential generator modulo 2^32. Its low bits repeat after short periods,
        // which is why only the upper 16 are used. The same seed gives the same sound on each run.
        x = x * 1664525u + 1013904223u;
        // The upper half, 0 to 65535, is shifted to -32768 to 32767 and then halved, since the
        // cast binds before the division: 65535 becomes 32767 and then 16383. The sound thus stays
        // at half scale.
        v = (int16_t)((int32_t)(x >> 16) - 32768) / 2;
    }
    s[0] = s[1] = 12345;
    return s;
}

// Where `part` starts inside `whole` (frame aligned), or -1.
long find_in(const std::vector<int16_t>& whole, const std::vector<int16_t>& part, size_t from_part = 0)
{
    // Only 16 samples (8 frames) are compared, which makes the search cheap but proves no more
    // than a likely start. Callers compare the rest themselves.
    const size_t key = 16;
    if (part.size() < from_part + key)
        return -1;
    // The step of 2 never matches left samples against right ones. The bound is written as a sum
    // because `whole.size() - key` would wrap around for a short recording. The result counts
    // samples, not frames, and is the place where part[from_part] was found.
    for (size_t i = 0; i + key <= whole.size(); i += 2)
        if (std::equal(part.begin() + (long)from_part, part.begin() + (long)(from_part + key), whole.begin() + (long)i))
            return (long)i;
    return -1;
}

// Samples are interleaved. A rate of 0 with no samples is what read_sound() returns for a file it
// could not open, so the callers' checks fail instead of crashing.
struct sound_file {
    int rate = 0, channels = 0;
    std::vector<int16_t> samples;
};

sound_file read_sound(const std::string& path)
{
    sound_file f;
    // libsndfile expects the format field to be zero when it opens an ordinary file for reading.
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf)
        return f;
    f.rate = info.samplerate;
    f.channels = info.channels;
    // Room for what the header promises, then cut to what was really read, so a header that claims
    // too much shows up as a wrong size: two seconds of stereo at 48000 must give 2 * 96000
    // samples.
    f.samples.resize((size_t)(info.frames * info.channels));
    f.samples.resize((size_t)sf_read_short(sf, f.samples.data(), (sf_count_t)f.samples.size()));
    sf_close(sf);
    return f;
}

// ------------------------------------------------------------- PulseAudio

// A PulseAudio server of the test's own: a null sink whose monitor is the
// default source, a private runtime folder, no other modules.
class pulse_server {
public:
    // Writes the configuration, starts the server and returns once it answers or 20 seconds have
    // passed; callers must check ready(). folder_ is set before the body runs, because socket()
    // builds its path from it.
    explicit pulse_server(const std::string& folder) : folder_(folder)
    {
        // The order of the script matters: the sink has to be loaded before it and its monitor can
        // be made the defaults. Anonymous access is needed because the server runs with another
        // home folder than its clients and so shares no cookie with them.
        zt::write_file(folder + "/default.pa",
                       "load-module module-null-sink sink_name=zuvsink rate=48000 channels=2 format=s16le\n"
                       "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                           socket() + "\n"
                           "set-default-sink zuvsink\n"
                           "set-default-source zuvsink.monitor\n");
        // One rate everywhere, so that nothing is resampled on the way.
        zt::write_file(folder + "/daemon.conf",
                       "default-sample-rate = 48000\nalternate-sample-rate = 48000\n");
        pid_ = fork();
        if (pid_ == 0) {
            // Set after the fork, so only the server sees these folders and the test process keeps
            // its own environment.
            setenv("HOME", folder.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
            setenv("PULSE_CONFIG", (folder + "/daemon.conf").c_str(), 1);
            // SetUp() shows this log when the server does not come up.
            const int log = open((folder + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            // Without daemonizing, the server stays the direct child, so pid_ is the process that
            // kill_now() must hit. A negative idle time keeps it alive while no client is
            // connected, and `-n -F` loads the script above in place of the default one. The cast
            // gives the variadic call a real null pointer as its end mark.
            execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
                   (folder + "/default.pa").c_str(), "--use-pid-file=no", "--disallow-exit",
                   "--disable-shm=yes", static_cast<char*>(nullptr));
            _exit(127);
        }
        // `pactl info` succeeds only after the socket accepts clients. If the server could not be
        // started, this takes the full limit and leaves ready_ false.
        ready_ = wait_for([&] { return zt::sh(pactl("info")); });
    }
    ~pulse_server() { kill_now(); }
    pulse_server(const pulse_server&) = delete;
    pulse_server& operator=(const pulse_server&) = delete;

    bool ready() const { return ready_; }
    std::string socket() const { return folder_ + "/native"; }
    std::string address() const { return "unix:" + socket(); }
    // Only builds the command line; the caller runs it. Output is dropped, so the exit status is
    // all that can be learned from it.
    std::string pactl(const std::string& command) const
    {
        return "pactl -s " + address() + " " + command + " >/dev/null 2>&1";
    }
    // True once the server has a stream of that kind ("sink-inputs", "source-outputs").
    bool has_stream(const std::string& kind) const
    {
        // The short list has one line per stream, so empty output means none. A server that cannot
        // be reached reads as no stream too, which suits callers that poll.
        return !zt::sh_output("pactl -s " + address() + " list short " + kind + " 2>/dev/null").empty();
    }
    // Gives clients no goodbye, which is what the tests of a vanishing server need. Forgetting the
    // pid makes the later call from the destructor do nothing.
    void kill_now()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One server serves the whole suite, since starting it is slow, while each test has its own folder
// and environment. A test that kills its server must therefore start one of its own.
class PulseAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The pointers stay null, and SetUp() then skips each test.
        if (!have_program("pulseaudio") || !have_program("pactl"))
            return;
        folder_ = new zt::scratch_dir;
        server_ = new pulse_server(folder_->path());
    }
    static void TearDownTestSuite()
    {
        // The server goes first: its socket and log lie in the folder. Deleting a null pointer is
        // harmless when nothing was started.
        delete server_;
        delete folder_;
        server_ = nullptr;
        folder_ = nullptr;
    }
    void SetUp() override
    {
        if (!server_)
            GTEST_SKIP() << "no pulseaudio server or pactl on this machine (scripts/setup installs them)";
        ASSERT_TRUE(server_->ready()) << zt::read_file(folder_->file("server.log"));
        // Optional because the address exists only once the server is known to be there. It points
        // the programs under test at the private server and not at the user's.
        address_.emplace("PULSE_SERVER", server_->address().c_str());
    }

    static zt::scratch_dir* folder_;
    static pulse_server* server_;
    std::optional<zt::env_var> address_;
    // A driver or device from the caller's environment would take the choice away from the probe
    // that these tests watch.
    zt::env_var no_driver_{"AUDIODRIVER", nullptr};
    zt::env_var no_device_{"AUDIODEV", nullptr};
    zt::scratch_dir dir_;
};
// Static storage starts out null, which SetUp() takes as no server.
zt::scratch_dir* PulseAudio::folder_;
pulse_server* PulseAudio::server_;

TEST_F(PulseAudio, PlayIsChosenByTheProbeAndReachesTheSinkUnchanged)
{
    // 36000 frames at 48000 Hz are 0.75 seconds, of which the last half second is compared.
    const std::vector<int16_t> sound = pattern(36000, 1);
    zt::write_file(dir_.file("in.raw"), zt::bytes_of(sound));
    child recorder({"parec", "-s", server_->address(), "--device=zuvsink.monitor", "--format=s16le",
                    "--rate=48000", "--channels=2", "--raw", "--latency-msec=20"},
                   "/dev/null", dir_.file("monitor.raw"), dir_.file("parec.err"));
    // A monitor does not replay what has passed, so the recorder must be connected before play
    // starts.
    ASSERT_TRUE(wait_for([&] { return server_->has_stream("source-outputs"); }));

    // A deep buffer on the way in: a loaded machine must not starve the sink into gaps.
    const zt::env_var deep("PULSE_LATENCY_MSEC", "1000");
    const zt::run_result r = zt::run("play", {"-V4", "-t", "s16", "-r", "48000", "-c", "2", dir_.file("in.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("trying format `pulseaudio'"), std::string::npos);
    EXPECT_EQ(r.err.find("trying format `alsa'"), std::string::npos) << "pulseaudio comes first";

    // The server may render the first moments of a new stream twice (it
    // rewinds its sink to start the stream sooner), and the monitor passes on
    // both: from a quarter of a second on, the sink must hear every sample.
    const size_t settled = 2 * 12000;
    const std::vector<int16_t> rest(sound.begin() + (long)settled, sound.end());
    long at = -1;
    std::vector<int16_t> heard;
    // parec is still writing, so the file is read again until the whole stretch has arrived. The
    // result is not needed: the last `heard` and `at` are judged below.
    wait_for([&] {
        heard = zt::values_of<int16_t>(zt::read_file(dir_.file("monitor.raw")));
        at = find_in(heard, rest);
        return at >= 0 && heard.size() >= (size_t)at + rest.size();
    });
    ASSERT_GE(at, 0) << "the played sound never reached the sink";
    ASSERT_GE(heard.size(), (size_t)at + rest.size());
    // find_in() matched 16 samples only; this checks the remaining ones, so a gap or a changed
    // sample later on fails.
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), heard.begin() + at));
}

TEST_F(PulseAudio, RecTakesTwoSecondsFromTheDefaultSource)
{
    // Eight seconds, so that the source cannot run dry while two seconds are recorded.
    const std::vector<int16_t> sound = pattern(48000 * 8, 2);
    zt::write_file(dir_.file("long.raw"), zt::bytes_of(sound));
    child player({"pacat", "-s", server_->address(), "--device=zuvsink", "--format=s16le", "--rate=48000",
                  "--channels=2", "--raw", "--latency-msec=1000"},
                 dir_.file("long.raw"), "/dev/null", dir_.file("pacat.err"));
    ASSERT_TRUE(wait_for([&] { return server_->has_stream("sink-inputs"); }));

    const zt::run_result r = zt::run("rec", {"-q", dir_.file("out.wav"), "trim", "0", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const sound_file got = read_sound(dir_.file("out.wav"));
    EXPECT_EQ(got.rate, 48000);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.samples.size(), 2u * 96000);

    // The recording is a stretch of what pacat played, sample for sample.
    const auto first_sound = std::find_if(got.samples.begin(), got.samples.end(), [](int16_t v) { return v; });
    ASSERT_NE(first_sound, got.samples.end()) << "nothing but silence was recorded";
    // Rounded down to an even index: if the left sample of the first audible frame is zero, the
    // first hit is the right one, say at 7, and the stretch must start at 6 to stay aligned.
    size_t start = (size_t)(first_sound - got.samples.begin()) & ~size_t{1};
    const std::vector<int16_t> tail(got.samples.begin() + (long)start, got.samples.end());
    const long at = find_in(sound, tail);
    ASSERT_GE(at, 0);
    // 48000 interleaved samples are 24000 frames, half a second.
    ASSERT_GT(tail.size(), 48000u) << "less than half a second of the sound was recorded";
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), sound.begin() + at));
}

TEST_F(PulseAudio, WhatTheServerCannotTakeIsBridgedByTheChain)
{
    // PulseAudio takes at most 32 channels, so the sink's own shape is used instead. The null
    // input never ends by itself; trim keeps the run short.
    const zt::run_result r =
        zt::run("zuv", {"-V3", "-r", "768000", "-c", "40", "-n", "-t", "pulseaudio", "zuvsink", "trim", "0", "0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("can't set sample rate 768000; using 48000"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("can't set 40 channels; using 2"), std::string::npos) << r.err;
    const std::vector<std::string> chain = zt::chain_names(r.err);
    EXPECT_NE(std::find(chain.begin(), chain.end(), "rate"), chain.end()) << r.err;
    EXPECT_NE(std::find(chain.begin(), chain.end(), "channels"), chain.end()) << r.err;
}

TEST_F(PulseAudio, UnreachableServerFailsWithStatus2AndLeavesNoRecording)
{
    const zt::env_var nowhere("PULSE_SERVER", ("unix:" + dir_.file("no-server")).c_str());
    // Naming the driver bypasses the probe, so the failure is the driver's own with status 2, and
    // no other driver gets its turn.
    const zt::env_var driver("AUDIODRIVER", "pulseaudio");
    const auto began = clock_type::now();
    const zt::run_result r = zt::run("rec", {dir_.file("out.wav"), "trim", "0", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pulseaudio: can't open source `default'"), std::string::npos) << r.err;
    EXPECT_FALSE(zt::file_exists(dir_.file("out.wav")));

    const zt::run_result p = zt::run("zuv", {"-n", "-t", "pulseaudio", "zuvsink", "trim", "0", "1"});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("pulseaudio: can't open sink `zuvsink'"), std::string::npos) << p.err;
    // Covers both runs together: an unreachable server must be reported at once, not after a long
    // connection timeout.
    EXPECT_LT(clock_type::now() - began, 15s);
}

TEST_F(PulseAudio, AServerThatVanishesMidPlayEndsTheRunWithStatus2)
{
    // Declared before the server, hence destroyed after it, so the folder outlives the process
    // that uses it.
    zt::scratch_dir own;
    pulse_server doomed(own.path());
    ASSERT_TRUE(doomed.ready());
    const zt::env_var address("PULSE_SERVER", doomed.address().c_str());
    // A minute of sound cannot end by itself before the server is killed, so the status must come
    // from the lost connection.
    child play({program("play"), "-V3", "-n", "synth", "60", "sine", "440"}, "/dev/null", dir_.file("out"),
               dir_.file("err"));
    // Past the probe's trial stream: the output is open and playing.
    ASSERT_TRUE(wait_for([&] {
        return zt::read_file(dir_.file("err")).find("Out:") != std::string::npos && doomed.has_stream("sink-inputs");
    }));
    doomed.kill_now();
    EXPECT_EQ(play.wait(), 2) << "play must end, not hang";
    EXPECT_NE(zt::read_file(dir_.file("err")).find("pulseaudio: playing failed"), std::string::npos)
        << zt::read_file(dir_.file("err"));
}

TEST_F(PulseAudio, AServerThatVanishesMidRecordingEndsTheRunWithStatus2)
{
    zt::scratch_dir own;
    pulse_server doomed(own.path());
    ASSERT_TRUE(doomed.ready());
    const zt::env_var address("PULSE_SERVER", doomed.address().c_str());
    // The recording would last a minute, far beyond the time until the kill, so it cannot finish
    // normally first.
    child rec({program("rec"), "-V3", dir_.file("out.wav"), "trim", "0", "60"}, "/dev/null", dir_.file("out"),
              dir_.file("err"));
    ASSERT_TRUE(wait_for([&] {
        return zt::read_file(dir_.file("err")).find("Out:") != std::string::npos && doomed.has_stream("source-outputs");
    }));
    doomed.kill_now();
    EXPECT_EQ(rec.wait(), 2) << "rec must end, not hang";
    EXPECT_NE(zt::read_file(dir_.file("err")).find("pulseaudio: recording failed"), std::string::npos)
        << zt::read_file(dir_.file("err"));
}

// Runs play in a pseudo-terminal (so that it is interactive and shows its
// status line) and lets the test type and signal while it plays.
class terminal_player {
public:
    explicit terminal_player(const std::vector<std::string>& args)
    {
        // The child gets the new terminal as its standard input, output and error; the test keeps
        // the master side, where it reads the screen and types.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>("play")};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program("play").c_str(), argv.data());
            _exit(127);
        }
    }
    ~terminal_player()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // Closed only after the child is gone, so that it never sees its terminal hang up first.
        if (master_ >= 0)
            close(master_);
    }
    terminal_player(const terminal_player&) = delete;
    terminal_player& operator=(const terminal_player&) = delete;

    // Reads what the player shows until `text` has appeared after `from`.
    bool shows(const std::string& text, size_t from = 0)
    {
        // screen_ only ever grows, so a size noted earlier is a valid `from` that hides everything
        // shown before it.
        return wait_for([&] {
            drain();
            return screen_.find(text, from) != std::string::npos;
        });
    }
    // What is written to the master arrives as keyboard input. The odd cast silences the warning
    // about an unused result.
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    // Only for a player that is still running: pid_ must hold its process number.
    void signal(int signal_number) { kill(pid_, signal_number); }
    int wait()
    {
        int status = 0;
        // Draining goes on during the wait. A player blocked on a full terminal buffer would
        // otherwise never reach its end.
        const bool ended = wait_for([&] {
            drain();
            return waitpid(pid_, &status, WNOHANG) == pid_;
        });
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& screen() const { return screen_; }

private:
    void drain()
    {
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        // The zero timeout takes what is there and never blocks. After the player has gone, poll()
        // keeps reporting the hang-up while read() fails, so the break is what ends the loop.
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            screen_.append(buf, (size_t)n);
        }
    }
    int master_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
};

TEST_F(PulseAudio, StatusLineKeysAndInterruptsWorkWhilePlaying)
{
    // A path in an empty folder, so the volume keys find no mixer whatever the machine has.
    const zt::env_var no_mixer("MIXERDEV", dir_.file("no-mixer").c_str());
    // Two null inputs, so that the first interrupt has another one to skip to.
    terminal_player player({"-n", "-n", "synth", "30", "sine", "440"});
    ASSERT_TRUE(player.shows("Out:")) << player.screen();
    EXPECT_TRUE(player.shows("In:"));

    // Without a mixer the volume keys ring the bell.
    const size_t before_key = player.screen().size();
    // Noted before the key is typed, so an earlier bell cannot pass for the answer.
    player.type("V");
    EXPECT_TRUE(player.shows("\a", before_key)) << player.screen();

    // The first interrupt skips to the next input; a terminate request ends the run.
    player.signal(SIGINT);
    EXPECT_TRUE(player.shows("Skipped (Ctrl-C twice to quit).")) << player.screen();
    player.signal(SIGTERM);
    EXPECT_EQ(player.wait(), 0) << player.screen();
    EXPECT_NE(player.screen().find("Aborted."), std::string::npos) << player.screen();
}

// ------------------------------------------------------------------- ALSA

// PCMs of the test's own, defined in the asoundrc of a private home folder:
// playing into a file, recording from one, and a default that cannot open.
class Alsa : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The null slave swallows sound without hardware, while the file plugin copies what is
        // played into played.raw. For capture, `infile` supplies the samples in place of the null
        // device's silence.
        zt::write_file(dir_.file(".asoundrc"),
                       "pcm.zuvout { type file slave.pcm \"null\" file \"" + dir_.file("played.raw") +
                           "\" format \"raw\" }\n"
                           "pcm.zuvin { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                           dir_.file("source.raw") + "\" format \"raw\" }\n");
    }
    // Members are built in this order, so the folder exists when home_ takes its path. ALSA finds
    // .asoundrc through HOME.
    zt::scratch_dir dir_;
    zt::env_var home_{"HOME", dir_.path().c_str()};
    zt::env_var no_driver_{"AUDIODRIVER", nullptr};
    zt::env_var no_device_{"AUDIODEV", nullptr};
};

TEST_F(Alsa, PlayedSamplesReachThePcmUnchanged)
{
    const std::vector<int16_t> sound = pattern(30000, 3);
    zt::write_file(dir_.file("in.raw"), zt::bytes_of(sound));
    const zt::run_result r =
        zt::run("zuv", {"-t", "s16", "-r", "44100", "-c", "2", dir_.file("in.raw"), "-t", "alsa", "zuvout"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing whole vectors checks the length too: dither, padding or a lost last buffer would
    // all fail here.
    EXPECT_EQ(zt::values_of<int16_t>(zt::read_file(dir_.file("played.raw"))), sound);

    // The same through play, with the driver and the PCM from the environment.
    const zt::env_var driver("AUDIODRIVER", "alsa");
    const zt::env_var device("AUDIODEV", "zuvout");
    const zt::run_result p = zt::run("play", {"-q", "-t", "s16", "-r", "44100", "-c", "2", dir_.file("in.raw")});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(zt::values_of<int16_t>(zt::read_file(dir_.file("played.raw"))), sound);
}

TEST_F(Alsa, RecReadsTheCapturePcm)
{
    // Two seconds are on offer and one is taken, so the end of the source plays no part.
    const std::vector<int16_t> sound = pattern(48000 * 2, 4);
    zt::write_file(dir_.file("source.raw"), zt::bytes_of(sound));
    const zt::env_var driver("AUDIODRIVER", "alsa");
    const zt::env_var device("AUDIODEV", "zuvin");
    const zt::run_result r = zt::run("rec", {"-q", dir_.file("out.wav"), "trim", "0", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const sound_file got = read_sound(dir_.file("out.wav"));
    EXPECT_EQ(got.rate, 48000);
    EXPECT_EQ(got.channels, 2);
    ASSERT_EQ(got.samples.size(), 96000u);
    EXPECT_TRUE(std::equal(got.samples.begin(), got.samples.end(), sound.begin()));
}

TEST_F(Alsa, AMissingPcmFailsWithStatus2NamingTheDriverQuietly)
{
    const zt::run_result r = zt::run("zuv", {"-n", "-t", "alsa", "nosuchpcm", "trim", "0", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("alsa: can't open PCM `nosuchpcm'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << "the library's own complaints are debug output";
}

// -------------------------------------------------- the default device

// Nothing answers: no server, an ALSA default that cannot open, no OSS device.
class NoDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The `!` replaces the system's definition of the default PCM instead of merging with it.
        zt::write_file(dir_.file(".asoundrc"), "pcm.!default { type hw card 97 }\n");
    }
    // First, because home_, server_ and oss_ are all built from its path.
    zt::scratch_dir dir_;
    zt::env_var home_{"HOME", dir_.path().c_str()};
    zt::env_var server_{"PULSE_SERVER", ("unix:" + dir_.file("no-server")).c_str()};
    zt::env_var oss_{"OSS_AUDIODEV", dir_.file("no-dsp").c_str()};
    zt::env_var no_driver_{"AUDIODRIVER", nullptr};
    zt::env_var no_device_{"AUDIODEV", nullptr};
};

TEST_F(NoDevice, RecFindsNoDefaultDeviceAndNeverTriesLibao)
{
    // libao would play here, but it cannot record.
    zt::write_file(dir_.file(".libao"), "default_driver=null\n");
    const zt::run_result r = zt::run("rec", {dir_.file("out.wav"), "trim", "0", "1"});
    // Status 1, unlike the 2 of a named driver that fails to open: here no driver was found at
    // all, and no output file was begun.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Sorry, there is no default audio device configured"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ALSA lib"), std::string::npos) << r.err;
    EXPECT_FALSE(zt::file_exists(dir_.file("out.wav")));
}

// The trial open hands the driver a real stream shape: libao works out its
// buffer from the sample size, which a zeroed record would make zero.
TEST_F(NoDevice, PlayTriesEveryDriverInTurnAndFallsBackToLibaoLast)
{
    zt::write_file(dir_.file(".libao"), "default_driver=null\n");
    const zt::run_result r = zt::run("play", {"-V4", "-n", "trim", "0", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Carried from one hit to the next, so each name must appear after the one before it. That
    // checks the order and not just the presence; after a miss the later searches fail as well.
    size_t at = 0;
    for (const char* driver : {"pulseaudio", "alsa", "oss", "ao"}) {
        at = r.err.find(std::string("trying format `") + driver + "'", at);
        EXPECT_NE(at, std::string::npos) << driver << " is not tried in its turn";
    }
    EXPECT_NE(r.err.find("`pulseaudio' is not usable: pulseaudio: can't open sink"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'default' (ao)"), std::string::npos) << r.err;
}

// ------------------------------------------------------------------ libao

TEST(Libao, FileDriverWritesWhatWasPlayed)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> sound = pattern(20000, 5);
    zt::write_file(dir.file("in.raw"), zt::bytes_of(sound));
    // The device name holds libao's file driver and the path to write, joined by a colon.
    const zt::run_result r = zt::run(
        "zuv", {"-t", "s16", "-r", "22050", "-c", "2", dir.file("in.raw"), "-t", "ao", "wav:" + dir.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const sound_file got = read_sound(dir.file("out.wav"));
    EXPECT_EQ(got.rate, 22050);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.samples, sound);
}

TEST(Libao, NullDriverCountsClipsAndTakesOneBufferAtATime)
{
    zt::message_capture capture(2);
    zuv_signalinfo_t signal{48000, 1, 16, 0, nullptr};
    // Opened through the library and not by running a program, because the clip count and the
    // handler's return value are visible only here.
    zuv_format_t* ft = zuv_open_write("null", &signal, nullptr, "ao", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Full scale lies above the largest 16-bit value once rounded, so each sample written clips.
    // Two buffers' worth leaves the handler more than it can take in one call.
    std::vector<zuv_sample_t> loud(zuv_globals.bufsiz * 2, ZUV_SAMPLE_MAX);
    EXPECT_EQ(zuv_write(ft, loud.data(), 100), 100u);
    EXPECT_EQ(ft->clips, 100u);
    // One call takes at most a buffer's worth; callers repeat for the rest.
    EXPECT_EQ(ft->handler.write(ft, loud.data(), loud.size()), zuv_globals.bufsiz);
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
}

TEST(Libao, UnknownDriverIsNamed)
{
    // The driver is looked up by name when the output is opened, hence status 2 as for other
    // outputs that fail to open.
    const zt::run_result r = zt::run("zuv", {"-n", "-t", "ao", "nosuchdriver", "trim", "0", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Could not find a ao driver nosuchdriver"), std::string::npos) << r.err;
}

}  // namespace
