// Helpers shared by the tests: running the program, scratch folders and
// capturing library messages.
#ifndef ZUV_TESTUTIL_H
#define ZUV_TESTUTIL_H

#include <chrono>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <cstring>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zuv.h"

namespace zt {

struct run_result {
    int status;       // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs build/<program> (zuv, play, rec, zuvi) with the arguments, no shell involved,
// optionally in another working folder.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdin_data = "", const std::string& cwd = "");

// Runs a program like run(), waits until its standard error shows `ready`
// (so that it is really running, however slow the machine), then sends it each
// signal after its delay in seconds from that moment, and collects its output
// until it ends.
run_result run_with_signals(const std::string& program, const std::vector<std::string>& args,
                            const std::string& ready, const std::vector<std::pair<double, int>>& signals);

// A fresh folder removed with everything in it when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Samples as the bytes of a headerless file in this machine's order, and back.
template <class T>
std::string bytes_of(const std::vector<T>& values)
{
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T>
std::vector<T> values_of(const std::string& bytes)
{
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty())
        memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// A whole stream read through the library in requests of `piece_frames` frames.
std::vector<zuv_sample_t> read_all(zuv_format_t* ft, size_t piece_frames);

// Writes the samples in pieces of `piece_frames` frames; true when every
// sample was taken. The caller closes the stream.
bool write_in_pieces(zuv_format_t* ft, const std::vector<zuv_sample_t>& samples, size_t piece_frames);

// The comments of an open stream, in order.
std::vector<std::string> comments_of(const zuv_format_t* ft);

// Integer values of `bits` bits as internal samples.
template <class T>
std::vector<zuv_sample_t> internal_of(const std::vector<T>& values, unsigned bits)
{
    std::vector<zuv_sample_t> s;
    s.reserve(values.size());
    for (T v : values)
        s.push_back(static_cast<zuv_sample_t>(static_cast<uint32_t>(v) << (32 - bits)));
    return s;
}

// Values of `bits` bits as little-endian bytes, and back; 8-bit data is
// offset to unsigned where `unsigned_8bit` says so (as in WAV files).
std::string le_bytes(const std::vector<int32_t>& values, unsigned bits, bool unsigned_8bit = false);
std::vector<int32_t> le_values(const std::string& bytes, unsigned bits, bool unsigned_8bit = false);

// 16-bit test signals: a sine per channel (channel c at `step` * (c + 1)
// radians a frame, of amplitude `level`) with uniform noise of 0.02 of full
// scale on it, the same for the same seed.
std::vector<int16_t> noisy_tones16(unsigned channels, size_t frames, unsigned seed, double level,
                                   double step);

// Signal-to-noise ratio in dB of a decoding against its source, each decoded
// value divided by `scale` first; over the source's length.
template <class D, class S>
double snr_db(const std::vector<D>& decoded, const std::vector<S>& source, double scale = 1)
{
    double error = 0, signal = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        const double d = decoded[i] / scale - source[i];
        error += d * d;
        signal += static_cast<double>(source[i]) * source[i];
    }
    return 10 * std::log10(signal / error);
}

// Values spread evenly over [-amplitude, amplitude], the same for the same seed.
std::vector<int32_t> uniform_noise32(size_t count, int32_t amplitude, unsigned seed);

// Bytes from a seeded generator, and a copy of some bytes with every
// `step`th one inverted from `from` on: damage for the readers.
std::string noise_bytes(unsigned seed, size_t count);
std::string with_bytes_inverted(std::string bytes, size_t from, size_t step);

// A damaged file: its bytes, and whether reading it must fail.
struct damaged_file {
    const char* name;
    std::string bytes;
    bool must_fail;
};

// Converts each damaged file (named <name>.<extension> in the folder) with
// the program: it never crashes or trips a sanitizer, and where it fails
// (as it must where the case says so) its message names the file.
void expect_orderly_ends(const scratch_dir& dir, const std::vector<damaged_file>& files,
                         const std::string& extension);

// A stereo 16-bit WAV file of noise from the seed (3001 frames at 44100 Hz),
// written by the program itself, for the other tools to read: its path.
std::string noise_wav16(const scratch_dir& dir, uint32_t seed);

// Sets (or, with null, removes) an environment variable while it lives.
class env_var {
public:
    env_var(const char* name, const char* value) : name_(name)
    {
        if (const char* old = getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_var()
    {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    env_var(const env_var&) = delete;
    env_var& operator=(const env_var&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Names of a chain's effects in order, from the reports at -V3 and above.
std::vector<std::string> chain_names(const std::string& err);

// Runs a shell command line (output discarded); true when it succeeds.
bool sh(const std::string& command);
// Whether a program is on the search path (asked once per name).
bool have_program(const std::string& name);
// Skips the current test, saying why, when a program it compares with is missing.
#define ZT_REQUIRE_PROGRAM(name)                                      \
    do {                                                              \
        if (!zt::have_program(name))                                  \
            GTEST_SKIP() << (name) << " is not installed";            \
    } while (0)
// The standard output of a shell command line.
std::string sh_output(const std::string& command);

bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// Collects every message the library emits while it lives, as
// "<level> <subsystem base name>: <text>" lines; restores the handler after.
class message_capture {
public:
    explicit message_capture(unsigned verbosity = 6);
    ~message_capture();
    message_capture(const message_capture&) = delete;
    message_capture& operator=(const message_capture&) = delete;
    const std::vector<std::string>& lines() const;
    bool contains(const std::string& fragment) const;
    void clear();

private:
    zuv_output_message_handler_t saved_handler_;
    unsigned saved_verbosity_;
};

// A free TCP port on the loopback, and whether something answers on it.
int free_loopback_port();
bool accepts_connections(int port);

// A file server on the loopback only, serving one folder, for as long as the object lives.
class http_server {
public:
    explicit http_server(const std::string& folder) : port_(free_loopback_port())
    {
        const std::string port = std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
                   "--directory", folder.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int tries = 0; tries < 200 && !accepts_connections(port_); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~http_server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    bool running() const { return pid_ > 0 && accepts_connections(port_); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

private:
    int port_;
    pid_t pid_ = -1;
};

// The rows of the stats effect's table in a run's messages, by label, each
// split into its value columns (one per channel, then the overall one).
std::map<std::string, std::vector<std::string>> stats_table_rows(const std::string& err);

}  // namespace zt

#endif
