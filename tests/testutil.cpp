/*
 * Runs programs as child processes and gathers their exit status and output, and supplies the data
 * and checks that tests build around such runs. A run ends in a run_result, whose error text the
 * parsing helpers turn into effect names or table rows. Sample helpers make repeatable tones and
 * noise and convert between values and little-endian bytes. Messages raised inside the test
 * process itself go through a handler that message_capture installs in zuv_globals and its
 * destructor takes out again; the captured lines sit in one list shared by the whole process.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <map>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace zt {

namespace {

// Kept at file level because the handler is a plain function and gets no pointer to the
// message_capture that installed it.
std::vector<std::string> g_captured;
unsigned g_capture_verbosity = 6;

// Stores a message as `level base: text`, so a test can match the level as well as the wording.
// Messages above the wanted level are dropped, a null filename counts as empty, and text beyond
// 2047 characters is cut off.
void capture_handler(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    if (level > g_capture_verbosity)
        return;
    char base[128];
    zuv_basename(base, sizeof base, filename ? filename : "");
    char text[2048];
    vsnprintf(text, sizeof text, fmt, ap);
    g_captured.push_back(std::to_string(level) + " " + base + ": " + text);
}

}  // namespace

// Runs a program from the build directory to its end and returns its status and both outputs. The
// status is -1 if the pipes cannot be made, 127 if the child cannot change directory or start the
// program, and 128 plus the signal number if a signal killed it. There is no time limit.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdin_data, const std::string& cwd)
{
    std::string exe = std::string(ZUV_BINARY_DIR) + "/" + program;
    // A program that fails before reading its input closes the pipe: the
    // write below must then fail, not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        return {-1, "", "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its own copy of the write end of its input, or it would never see
        // end of file there. Descriptors 0 to 2 keep the pipes open.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()))
            _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));  // as a user would type it
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which must not run or be flushed twice.
        _exit(127);
    }
    // The parent gives up the child's ends. While it held a write end of an output pipe, reading
    // that pipe would never report the end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Feed standard input and drain both outputs together so no pipe fills up.
    size_t written = 0;
    // With nothing to send, closing at once lets the child read end of file.
    if (stdin_data.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    } else {
        // A blocking write of input larger than the pipe could stall here while the child stalls
        // on its own full output, and neither would move again.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    run_result r{0, "", ""};
    bool out_open = true, err_open = true;
    while (out_open || err_open || in_pipe[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        // Positions in fds for this round, or -1 for a stream already closed. The set shrinks as
        // streams end, so they are worked out anew each time.
        int io = -1, ie = -1, ii = -1;
        if (out_open) { fds[n] = {out_pipe[0], POLLIN, 0}; io = n++; }
        if (err_open) { fds[n] = {err_pipe[0], POLLIN, 0}; ie = n++; }
        if (in_pipe[1] >= 0) { fds[n] = {in_pipe[1], POLLOUT, 0}; ii = n++; }
        if (poll(fds, n, -1) < 0) {
            // A signal that interrupts the wait is no reason to lose the rest of the output.
            if (errno == EINTR)
                continue;
            break;
        }
        char buf[65536];
        // Any event counts, not only POLLIN: a hang-up must also lead to the read that returns 0
        // and marks the stream as ended.
        if (io >= 0 && fds[io].revents) {
            ssize_t k = read(out_pipe[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, k); else out_open = false;
        }
        if (ie >= 0 && fds[ie].revents) {
            ssize_t k = read(err_pipe[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, k); else err_open = false;
        }
        if (ii >= 0 && fds[ii].revents) {
            ssize_t k = write(in_pipe[1], stdin_data.data() + written, stdin_data.size() - written);
            if (k > 0)
                written += k;
            // EAGAIN means the pipe is full, so the rest waits for the next round. Any other
            // error, such as EPIPE after the child closed its input, counts the rest as written so
            // that the pipe is closed and the loop can finish.
            if (k < 0 && errno != EAGAIN) written = stdin_data.size();
            if (written >= stdin_data.size()) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash by SIGSEGV, signal 11, becomes 139. expect_orderly_ends relies on this when it
    // demands a status below 128.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Starts a program, waits until its error output contains ready, then sends the signals at their
// times in seconds counted from that moment. Output goes to files, not pipes, so the error text
// can be reread while the program runs and neither stream can fill up. The status is coded as in
// run.
run_result run_with_signals(const std::string& program, const std::vector<std::string>& args,
                            const std::string& ready, const std::vector<std::pair<double, int>>& signals)
{
    const std::string exe = std::string(ZUV_BINARY_DIR) + "/" + program;
    char out_name[] = "/tmp/zuvsig.out.XXXXXX", err_name[] = "/tmp/zuvsig.err.XXXXXX";
    const int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // Looks every 10 ms, up to 3000 times, so about 30 seconds at least. If the text never shows
    // up, the signals are sent all the same.
    for (int waited = 0; waited < 3000 && read_file(err_name).find(ready) == std::string::npos; ++waited)
        usleep(10000);
    double elapsed = 0;
    // Times are offsets from the start, not gaps: 0.5 and then 0.8 sleep for 0.5 s and 0.3 s. List
    // them in ascending order, since one that is already past is sent at once.
    for (const auto& [at, sig] : signals) {
        if (at > elapsed)
            usleep((useconds_t)((at - elapsed) * 1e6));
        elapsed = std::max(elapsed, at);
        kill(pid, sig);
    }
    int status = 0;
    // Waits without limit, so the program has to end by itself or through one of the signals.
    waitpid(pid, &status, 0);
    close(out_fd);
    close(err_fd);
    run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out_name),
                 read_file(err_name)};
    unlink(out_name);
    unlink(err_name);
    return r;
}

scratch_dir::scratch_dir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuvtest.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in tmpl. Without a directory no test
    // using it could work, so the process stops here.
    if (!mkdtemp(tmpl.data()))
        std::abort();
    path_ = tmpl;
}

scratch_dir::~scratch_dir()
{
    // The overload with an error code is used because a destructor must not throw; a directory
    // that cannot be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Takes the word after each `effects chain: ` mark, in order of appearance. Repeated names are
// kept, and a name with no space after it runs to the end of the text.
std::vector<std::string> chain_names(const std::string& err)
{
    std::vector<std::string> names;
    const std::string mark = "effects chain: ";
    for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
        const size_t begin = at + mark.size();
        names.push_back(err.substr(begin, err.find(' ', begin) - begin));
    }
    return names;
}

bool sh(const std::string& command)
{
    return system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Asks the shell once for each name and remembers the answer for the life of the process. The name
// is put between single quotes, so it must not contain one.
bool have_program(const std::string& name)
{
    static std::map<std::string, bool> known;
    const auto found = known.find(name);
    if (found != known.end())
        return found->second;
    return known[name] = sh("command -v '" + name + "'");
}

// Returns only standard output. The exit status is dropped, and a command that cannot be started
// gives an empty string.
std::string sh_output(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

bool file_exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; use
// file_exists to tell them apart.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Reads until zuv_read returns 0. Its counts are in samples, so the buffer holds piece_frames
// times the channel count, and piece_frames must be at least 1. Varying it shows whether a reader
// depends on the size of the requests.
std::vector<zuv_sample_t> read_all(zuv_format_t* ft, size_t piece_frames)
{
    std::vector<zuv_sample_t> all, piece(piece_frames * ft->signal.channels);
    for (size_t n; (n = zuv_read(ft, piece.data(), piece.size())) > 0;)
        all.insert(all.end(), piece.begin(), piece.begin() + static_cast<long>(n));
    return all;
}

// Writes samples in blocks of whole frames, the last one possibly shorter. piece_frames must be at
// least 1, or the loop would not advance.
bool write_in_pieces(zuv_format_t* ft, const std::vector<zuv_sample_t>& samples, size_t piece_frames)
{
    bool all_taken = true;
    const size_t piece = piece_frames * ft->signal.channels;
    for (size_t at = 0; at < samples.size(); at += piece) {
        const size_t n = std::min(piece, samples.size() - at);
        // The write stands left of the && so that it still happens after an earlier block came up
        // short.
        all_taken = zuv_write(ft, samples.data() + at, n) == n && all_taken;
    }
    return all_taken;
}

std::vector<std::string> comments_of(const zuv_format_t* ft)
{
    std::vector<std::string> comments;
    for (size_t i = 0, n = zuv_num_comments(ft->oob.comments); i < n; ++i)
        comments.push_back(ft->oob.comments[i]);
    return comments;
}

// Lays out each value in bits / 8 bytes, lowest first: -2 in 16 bits becomes FE FF. Bits above the
// width are lost, so values must fit. With unsigned_8bit, 8-bit values are shifted by 128, so -128
// is stored as 0 and 0 as 128; other widths ignore the flag.
std::string le_bytes(const std::vector<int32_t>& values, unsigned bits, bool unsigned_8bit)
{
    const bool offset = bits == 8 && unsigned_8bit;
    std::string out;
    for (int32_t v : values) {
        const uint32_t u = offset ? static_cast<uint32_t>(v + 128) : static_cast<uint32_t>(v);
        for (unsigned b = 0; b < bits / 8; ++b)
            out.push_back(static_cast<char>(u >> (8 * b)));
    }
    return out;
}

// The inverse of le_bytes; bytes at the end that do not fill a value are ignored.
std::vector<int32_t> le_values(const std::string& bytes, unsigned bits, bool unsigned_8bit)
{
    const unsigned width = bits / 8, spare = 32 - bits;
    std::vector<int32_t> values(bytes.size() / width);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t u = 0;
        for (unsigned b = 0; b < width; ++b)
            u |= uint32_t{static_cast<uint8_t>(bytes[i * width + b])} << (8 * b);
        // The signed case moves the value's top bit to bit 31 and shifts back to spread the sign:
        // for 24 bits, 00FFFFFF becomes FFFFFF00 and then -1.
        if (bits == 8 && unsigned_8bit)
            values[i] = static_cast<int32_t>(u) - 128;
        else
            values[i] = static_cast<int32_t>(u << spare) >> spare;
    }
    return values;
}

// Interleaved samples where channel c carries a sine at c + 1 times step radians per frame, so
// channels can be told apart. The noise adds up to 0.02, so level must not exceed 0.98 if the
// result is to fit in 16 bits.
std::vector<int16_t> noisy_tones16(unsigned channels, size_t frames, unsigned seed, double level,
                                   double step)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> noise(-0.02, 0.02);
    std::vector<int16_t> v(frames * channels);
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            v[f * channels + c] = static_cast<int16_t>(
                std::lround((level * std::sin(f * step * (c + 1)) + noise(gen)) * 32767));
    return v;
}

// Both ends of the range can occur, and amplitude must not be negative. The same seed repeats the
// same values with the same standard library.
std::vector<int32_t> uniform_noise32(size_t count, int32_t amplitude, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int32_t> dist(-amplitude, amplitude);
    std::vector<int32_t> v(count);
    for (auto& s : v)
        s = dist(gen);
    return v;
}

// Takes the low byte of each raw generator value. The standard fixes the output of mt19937, so a
// seed gives the same bytes on every platform.
std::string noise_bytes(unsigned seed, size_t count)
{
    std::mt19937 gen(seed);
    std::string noise(count, '\0');
    for (char& c : noise)
        c = static_cast<char>(gen());
    return noise;
}

// Flips all bits of the bytes at from, from + step and so on, so each one touched surely changes.
// step must be at least 1; a start beyond the end changes nothing.
std::string with_bytes_inverted(std::string bytes, size_t from, size_t step)
{
    for (size_t i = from; i < bytes.size(); i += step)
        bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
}

// Feeds each damaged file to the program, which may accept or refuse it but must not crash or
// trigger a sanitizer report. A refusal has to name the file in its error text, and files marked
// must_fail have to be refused.
void expect_orderly_ends(const scratch_dir& dir, const std::vector<damaged_file>& files,
                         const std::string& extension)
{
    for (const damaged_file& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file(std::string(f.name) + "." + extension);
        write_file(path, f.bytes);
        const run_result r = run("zuv", {path, dir.file("out.s16")});
        EXPECT_LT(r.status, 128) << "crashed";
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        if (f.must_fail || r.status != 0) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        }
    }
}

// Makes a WAV file of 3001 stereo frames by having the program convert raw noise, and returns its
// path. The raw file has no header, so rate, channels and sample type are given as options.
std::string noise_wav16(const scratch_dir& dir, uint32_t seed)
{
    std::vector<int16_t> values(2 * 3001);
    for (int16_t& v : values) {
        // The unsigned arithmetic wraps at 2^32 by definition, so a seed gives the same file
        // everywhere. The upper half is used because the low bits of such a generator repeat after
        // short periods.
        seed = seed * 1103515245u + 12345u;
        v = int16_t(seed >> 16);
    }
    write_file(dir.file("src.raw"), bytes_of(values));
    const std::string wav = dir.file("src.wav");
    EXPECT_EQ(run("zuv", {"-r", "44100", "-c", "2", "-t", "s16", dir.file("src.raw"), wav}).status, 0);
    return wav;
}

// The initialisers save the old handler and verbosity before the body replaces them. All captures
// share one list, so a second object made while the first is alive wipes the first one's lines.
message_capture::message_capture(unsigned verbosity)
    : saved_handler_(zuv_globals.output_message_handler), saved_verbosity_(zuv_globals.verbosity)
{
    g_captured.clear();
    g_capture_verbosity = verbosity;
    zuv_globals.output_message_handler = capture_handler;
    zuv_globals.verbosity = verbosity;
}

message_capture::~message_capture()
{
    zuv_globals.output_message_handler = saved_handler_;
    zuv_globals.verbosity = saved_verbosity_;
}

// Refers to the live list: later messages appear in it, and clear() or a new capture empties it.
const std::vector<std::string>& message_capture::lines() const
{
    return g_captured;
}

bool message_capture::contains(const std::string& fragment) const
{
    for (const auto& l : g_captured)
        if (l.find(fragment) != std::string::npos)
            return true;
    return false;
}

void message_capture::clear()
{
    g_captured.clear();
}

// Binding to port 0 lets the system choose an unused port, and getsockname then tells which. The
// socket is closed so that the program under test can bind the port itself, so it should be used
// soon. Returns -1 on failure.
int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length)) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

// Makes a real connection and closes it at once, so the server sees one client for each successful
// probe.
bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

// Collects the values after each known label, so a line `Min level -0.5 -0.4` gives the row
// {"-0.5", "-0.4"}. Labels contain spaces, which is why they are matched whole at the start of the
// line and not split off as a first word. If the text holds several tables, their values follow
// each other in the same row.
std::map<std::string, std::vector<std::string>> stats_table_rows(const std::string& err)
{
    static const char* const labels[] = {
        "DC offset", "Min level",    "Max level",   "Pk lev dB", "RMS lev dB",
        "RMS Pk dB", "RMS Tr dB",    "Crest factor", "Flat factor", "Pk count",
        "Bit-depth", "Num samples",  "Length s",    "Scale max", "Window s"};
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string label : labels) {
            if (line.compare(0, label.size(), label) != 0)
                continue;
            std::istringstream words(line.substr(label.size()));
            for (std::string word; words >> word;)
                rows[label].push_back(word);
        }
    }
    return rows;
}

}  // namespace zt
