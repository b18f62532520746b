// The format layer: the registry, opening streams of every kind, type
// detection, the choice of output encoding, and the native format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// Zero precision or length means "not given". Tests that leave them out let the opened format or
// its header settle the value.
zuv_signalinfo_t signal_of(double rate, unsigned channels, unsigned precision = 0, zuv_uint64_t length = 0)
{
    return zuv_signalinfo_t{rate, channels, precision, length, nullptr};
}

// Starts from the library's own initialiser, since zeroes alone need not be its defaults, and then
// overrides two members. ZUV_ENCODING_UNKNOWN or zero bits leaves that half of the choice to the
// format.
zuv_encodinginfo_t encoding_of(zuv_encoding_t e, unsigned bits)
{
    zuv_encodinginfo_t enc{};
    zuv_init_encodinginfo(&enc);
    enc.encoding = e;
    enc.bits_per_sample = bits;
    return enc;
}

// ------------------------------------------------------------------ registry

TEST(Registry, FindsWholeNamesIgnoringCase)
{
    // A lookup returns the handler function itself, so aliases can be compared by address: S16 and
    // sw both lead to the handler whose first name is s2.
    EXPECT_EQ(zuv_find_format("S16", zuv_false), kwo_s2_format_fn());
    EXPECT_EQ(zuv_find_format("sw", zuv_false), kwo_s2_format_fn());
    // The second argument says that the name comes from a file extension. Ordinary file types are
    // still found that way; the null device further down is not.
    EXPECT_EQ(zuv_find_format("ZUV", zuv_true), kwo_zuv_format_fn());
    EXPECT_EQ(zuv_find_format("s", zuv_false), nullptr);   // a prefix is not a name
    EXPECT_EQ(zuv_find_format("s16;x", zuv_false), kwo_s2_format_fn());  // parameters after ';' are cut
    EXPECT_EQ(zuv_find_format(nullptr, zuv_false), nullptr);
    // Devices are left out of lookups by extension.
    EXPECT_EQ(zuv_find_format("null", zuv_true), nullptr);
    EXPECT_EQ(zuv_find_format("null", zuv_false), kwo_nul_format_fn());
}

TEST(Registry, InitialisesOnceAlsoAfterAFailedLookup)
{
    // Each case runs in a freshly started process so that the registry starts unmarked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The verdict has to leave the child process through its exit status: 0 only if the first call
    // succeeds and the second reports ZUV_EOF.
    EXPECT_EXIT(
        {
            const int first = zuv_format_init();
            const int second = zuv_format_init();
            exit(first == ZUV_SUCCESS && second == ZUV_EOF ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A lookup that finds nothing has still initialised the registry on its way, so the explicit
    // call after it must already get ZUV_EOF.
    EXPECT_EXIT(
        {
            zuv_find_format("no-such-type", zuv_false);
            exit(zuv_format_init() == ZUV_EOF ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Registry, TableIsInLookupOrder)
{
    std::vector<std::string> names;
    // The table has no count; an entry with a null fn ends it. Only the first name of each handler
    // is collected, so aliases play no part in the order.
    for (const zuv_format_tab_t* e = zuv_get_format_fns(); e->fn; ++e)
        names.push_back(e->fn()->names[0]);
    // The rows present so far, in their places of the full table.
    const std::vector<std::string> full_order = {
        "aifc", "aiff", "al", "au", "avr", "cdda", "cvsd", "cvu", "dat", "dff", "dsf", "dvms", "f4", "f8",
        "gsrt", "hcom", "htk", "ima", "la", "lu", "maud", "null", "prc", "raw", "s1", "s2", "s3", "s4", "sf",
        "sln", "smp", "sndr", "sndt", "zuv", "sph", "8svx", "txw", "u1", "u2", "u3", "u4", "ul", "voc", "vox",
        "wav", "wve", "xa", "amr-nb", "amr-wb", "ao", "flac", "gsm", "lpc10", "mp3", "ossdsp", "sndfile",
        "caf", "fap", "mat4", "mat5", "paf", "pvf", "sd2", "w64", "xi", "vorbis", "opus", "wv", "alsa", "pulseaudio"};
    // Checks that names is a subsequence of full_order in one forward pass. From null at index 21
    // the search for raw steps over prc and stops at 23. A name that belongs earlier is not met
    // again, so the index runs to the end and the check fails for it and for the names after it.
    size_t at = 0;
    for (const std::string& name : names) {
        while (at < full_order.size() && full_order[at] != name)
            ++at;
        EXPECT_LT(at, full_order.size()) << name << " is out of order or unknown";
    }
    // The order check alone would pass for an empty table, so these four must be there by name.
    for (const char* present : {"null", "raw", "zuv", "s2"})
        EXPECT_NE(std::find(names.begin(), names.end(), present), names.end()) << present;
}

// --------------------------------------------------------------- null file

TEST(NullFile, ReadsEndlessSilenceAndSwallowsOutput)
{
    // Opened at level 3 because the message about the default rate is a level 3 one; captured
    // lines start with that number.
    zt::message_capture capture(3);
    zuv_format_t* in = zuv_open_read("", nullptr, nullptr, "null");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->signal.rate, 48000);
    EXPECT_EQ(in->signal.precision, 32u);
    EXPECT_EQ(in->signal.channels, 0u);  // a phony type gets no default channel count
    EXPECT_TRUE(capture.contains("3 nulfile: sample rate not specified; using 48000"));
    // Filled with 7 so that the zero checked at the last position can only have been written by
    // the reader.
    std::vector<zuv_sample_t> buf(100000, 7);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(zuv_read(in, buf.data(), buf.size()), buf.size());
    // Looks at the last of the 100000 samples, which also shows that the reader filled the whole
    // buffer and not just its start.
    EXPECT_EQ(buf[99999], 0);
    EXPECT_EQ(zuv_close(in), ZUV_SUCCESS);

    zuv_signalinfo_t sig = signal_of(8000, 1);
    // Bits are given without an encoding. For null input the requested size becomes the precision,
    // 16 here against the 32 above where nothing was asked for.
    zuv_encodinginfo_t bits16 = encoding_of(ZUV_ENCODING_UNKNOWN, 16);
    in = zuv_open_read("", &sig, &bits16, "null");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->signal.precision, 16u);
    zuv_close(in);

    // A caller's length limits it.
    sig.length = 10;
    in = zuv_open_read("", &sig, nullptr, "null");
    // The request is for 100000 samples, but the length of 10 cuts it short. The next read returns
    // 0, which is how the end of the input shows.
    EXPECT_EQ(zuv_read(in, buf.data(), buf.size()), 10u);
    EXPECT_EQ(zuv_read(in, buf.data(), buf.size()), 0u);
    zuv_close(in);

    // It accepts any encoding and creates no file, whatever the path.
    zt::scratch_dir dir;
    sig = signal_of(8000, 1, 16);
    zuv_encodinginfo_t ulaw = encoding_of(ZUV_ENCODING_ULAW, 8);
    zuv_format_t* out = zuv_open_write(dir.file("x").c_str(), &sig, &ulaw, "null", nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    // u-law is kept exactly as requested, with no fallback to another encoding as the raw type
    // does for requests it cannot meet.
    EXPECT_EQ(out->encoding.encoding, ZUV_ENCODING_ULAW);
    EXPECT_EQ(zuv_write(out, buf.data(), 500), 500u);
    EXPECT_EQ(zuv_close(out), ZUV_SUCCESS);
    EXPECT_FALSE(zt::file_exists(dir.file("x")));
}

// ------------------------------------------------------------- type detection

TEST(Detection, ContentWinsOverExtension)
{
    zt::scratch_dir dir;
    const std::vector<zuv_sample_t> samples = {1, -2, 3, -4};
    zuv_signalinfo_t sig = signal_of(8000, 2, 32);
    // The explicit type overrides the extension when writing, which leaves a file whose name says
    // s16 and whose content is native.
    zuv_format_t* out = zuv_open_write(dir.file("x.s16").c_str(), &sig, nullptr, "zuv", nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    zuv_write(out, samples.data(), samples.size());
    zuv_close(out);

    zt::message_capture capture(3);
    // Neither type nor signal is passed, so the type has to come from the content, and the rate
    // and channels from the header found there.
    zuv_format_t* in = zuv_open_read(dir.file("x.s16").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(capture.contains("3 formats: detected file format type `zuv'"));
    EXPECT_STREQ(in->filetype, "zuv");
    zuv_close(in);

    // A forced type skips detection.
    capture.clear();
    in = zuv_open_read(dir.file("x.s16").c_str(), &sig, nullptr, "s32");
    ASSERT_NE(in, nullptr);
    // The file still starts with the native identifier, so the missing message shows that the
    // forced type kept detection from running.
    EXPECT_FALSE(capture.contains("detected"));
    zuv_close(in);
}

TEST(Detection, RulesNeedTheirBytesAtTheirOffsets)
{
    zt::scratch_dir dir;
    // Rows place marks at chosen offsets. The AMR-WB mark counts at offset 0 but not behind 16
    // filler bytes, where the extension decides. In the Ogg rows "vorbis" sits at 4 + 25 = 29 and
    // "OpusHead" at 4 + 24 = 28. The same eight bytes open as sndr under .snd but as s16 under
    // .s16, so that rule needs the extension too.
    struct Case {
        // Rows with zero bytes pass an explicit length to std::string; a bare literal would end at
        // its first zero.
        std::string bytes;
        const char* name;
        // When set, the open must fail and report this text. When null, the open must succeed with
        // the type below.
        const char* message;
        const char* type = "s16";  // what opens when there is no message
    } cases[] = {
        {std::string("#!AMR-WB\n", 9) + "x", "a.s16", nullptr, "amr-wb"},
        {std::string(16, 'p') + "#!AMR-WB\n", "b.s16", nullptr},
        {std::string("OggS") + std::string(25, '\0') + "vorbis", "c.au", "Input not an Ogg Vorbis audio stream"},
        {std::string("\0\0\x05\x06\x07\x08\x09\0", 8), "d.snd", nullptr, "sndr"},
        {std::string("\0\0\x05\x06\x07\x08\x09\0", 8), "e.s16", nullptr},
        {std::string("OggS") + std::string(24, '\0') + "OpusHead", "f.s16",
         "Input not an Ogg Opus audio stream"},
    };
    for (const Case& c : cases) {
        zt::write_file(dir.file(c.name), c.bytes);
        zt::message_capture capture(1);
        // Headerless s16 rows need a rate and channel count from the caller, so each row gets
        // them; without these a correct fallback to the extension could fail for another reason.
        zuv_signalinfo_t sig = signal_of(8000, 1);
        zuv_format_t* in = zuv_open_read(dir.file(c.name).c_str(), &sig, nullptr, nullptr);
        if (c.message) {
            EXPECT_EQ(in, nullptr) << c.name;
            EXPECT_TRUE(capture.contains(c.message)) << c.name;
        } else {
            ASSERT_NE(in, nullptr) << c.name;
            EXPECT_STREQ(in->filetype, c.type);
            zuv_close(in);
        }
    }
}

TEST(Detection, ContentSniffingLibraryWhenAskedFor)
{
    zt::scratch_dir dir;
    // MPEG audio frame headers, which the built-in rules do not know.
    std::string frames;
    // The zeros bring each frame to 4 + 413 = 417 bytes, so the headers repeat at a fixed step, as
    // consecutive frames do.
    for (int i = 0; i < 6; ++i)
        frames += std::string("\xff\xfb\x90\x64", 4) + std::string(413, '\0');
    zt::write_file(dir.file("a.s16"), frames);
    // The options and the extension claim 8000 Hz mono raw data, on purpose at odds with the
    // content, so the result tells which of the two was believed.
    const std::vector<std::string> args = {"-r", "8000", "-c", "1", dir.file("a.s16"), "-n"};
    std::vector<std::string> with_magic = args;
    with_magic.insert(with_magic.begin(), "--magic");
    // Inserted last at the front, so -V3 comes before --magic and both before the file options.
    // The detection report is printed only at this verbosity.
    with_magic.insert(with_magic.begin(), "-V3");
    zt::run_result r = zt::run("zuv", with_magic);
    // The MIME type reaches the MPEG audio reader, whose frames say 44100 Hz stereo.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("detected file format type `audio/mpeg; charset=binary'"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("can't set sample rate 8000; using 44100"), std::string::npos) << r.err;
    // Without it the extension decides.
    std::vector<std::string> quiet = args;
    quiet.insert(quiet.begin(), "-q");
    r = zt::run("zuv", quiet);
    // Read as raw s16, the same bytes are just samples at the given 8000 Hz, so the run succeeds
    // here as well.
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Detection, PipesKeepTheBytesTheyWereSniffedFrom)
{
    zt::scratch_dir dir;
    std::vector<zuv_sample_t> samples(3000);
    // The product is cut to its low 32 bits, which scatters the values over the whole sample
    // range. A lost, repeated or shifted block would then show up in the comparison.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (zuv_sample_t)(i * 2654435761u);
    zuv_signalinfo_t sig = signal_of(11025, 3, 32);
    zuv_format_t* out = zuv_open_write(dir.file("in.zuv").c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    zuv_write(out, samples.data(), samples.size());
    zuv_close(out);

    zt::message_capture capture(3);
    // A leading | makes the rest of the name a command whose output is read, so the reader gets a
    // real pipe that cannot be rewound.
    const std::string command = "|cat " + dir.file("in.zuv");
    zuv_format_t* in = zuv_open_read(command.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(capture.contains("detected file format type `zuv'"));
    EXPECT_EQ(in->signal.rate, 11025);
    std::vector<zuv_sample_t> back(4000);
    // Detection has already taken bytes from the pipe. The full count of 3000, and the equality
    // below, hold only if those bytes are handed on to the reader. The buffer has room for 4000 so
    // that surplus samples would be noticed.
    EXPECT_EQ(zuv_read(in, back.data(), back.size()), samples.size());
    // Drops the unused tail first, as vectors of different sizes never compare equal.
    back.resize(samples.size());
    EXPECT_EQ(back, samples);
    zuv_close(in);

    // Raw data from a command is taken to be the native format.
    capture.clear();
    zt::write_file(dir.file("noise.bin"), std::string(1000, 'z'));
    const std::string raw_command = "|cat " + dir.file("noise.bin");
    // Opening fails in two steps, each with its message: the fallback to the native type is
    // announced, then the native reader rejects the z bytes for want of its identifier.
    EXPECT_EQ(zuv_open_read(raw_command.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(capture.contains("assuming input pipe `" + raw_command + "' has file-type `zuv'"));
    EXPECT_TRUE(capture.contains("can't find zuv file format identifier"));
}

// ------------------------------------------------------------- input streams

TEST(Inputs, StandardInputServesOneReader)
{
    // In a freshly started process, so that standard input is still free.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first stream stays open while the second is tried, because standard input is refused
    // only while something holds it. The message names the holder, and the exit status carries the
    // combined result out of the child.
    EXPECT_EXIT(
        {
            zt::message_capture capture(1);
            zuv_signalinfo_t sig = signal_of(8000, 1);
            zuv_format_t* first = zuv_open_read("-", &sig, nullptr, "s16");
            zuv_format_t* second = zuv_open_read("-", &sig, nullptr, "s16");
            const bool ok = first && !second &&
                            capture.contains("`-' (stdin) already in use by `audio input'");
            if (first)
                zuv_close(first);
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Inputs, RefuseUnusableSignalsFromHeaders)
{
    zt::scratch_dir dir;
    struct Case {
        const char* what;
        double rate;
        uint32_t channels;
        const char* message;
    } cases[] = {
        {"infinite rate", INFINITY, 1, "invalid sampling rate"},
        {"negative rate", -8000, 1, "invalid sampling rate"},
        {"not a number", NAN, 1, "invalid sampling rate"},
        {"zero rate", 0, 1, "sampling rate was not specified"},
        {"too many channels", 8000, 70000, "invalid zuv file format header"},
    };
    for (const Case& c : cases) {
        // The header is put together by hand so that it can hold values which a normal open for
        // writing would not produce.
        std::string header(".ZuV", 4);
        auto put = [&](const void* p, size_t n) { header.append(static_cast<const char*>(p), n); };
        // The size field leaves out the identifier in front of it: 4 (size) + 8 (count) + 8 (rate)
        // + 4 (channels) + 4 (comment length) = 28 bytes.
        const uint32_t h = 28, zero32 = 0;
        const uint64_t count = 0;
        put(&h, 4);
        put(&count, 8);
        put(&c.rate, 8);
        put(&c.channels, 4);
        put(&zero32, 4);
        // The zeros after the header stand for sample data, so that a refusal comes from the field
        // under test and not from a file that ends too early.
        zt::write_file(dir.file("bad.zuv"), header + std::string(64, '\0'));
        zt::message_capture capture(1);
        EXPECT_EQ(zuv_open_read(dir.file("bad.zuv").c_str(), nullptr, nullptr, nullptr), nullptr) << c.what;
        EXPECT_TRUE(capture.contains(c.message)) << c.what;
    }
}

TEST(Inputs, ReadFromMemory)
{
    std::string bytes;
    // Two channels of two samples each, laid out in the machine's own byte order, which is what
    // s16 reads by default.
    for (int16_t v : {1, -1, 300, -300})
        bytes.append(reinterpret_cast<const char*>(&v), 2);
    zuv_signalinfo_t sig = signal_of(8000, 2);
    zuv_format_t* in = zuv_open_mem_read(bytes.data(), bytes.size(), &sig, nullptr, "s16");
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->filename, "");
    EXPECT_EQ(in->seekable, zuv_false);
    zuv_sample_t buf[8];
    // Reads count single samples, not one per channel group: 8 bytes of 16-bit data give 4,
    // although 8 were asked for.
    ASSERT_EQ(zuv_read(in, buf, 8), 4u);
    // Narrower samples fill the upper bits of the 32-bit sample, so 300 arrives as 300 * 65536 =
    // 19660800.
    EXPECT_EQ(buf[2], 300 << 16);
    EXPECT_EQ(zuv_seek(in, 0, 0), ZUV_EOF);  // memory streams do not seek
    zuv_close(in);
}

TEST(Inputs, LengthFromTheHeaderLimitsReading)
{
    zt::scratch_dir dir;
    std::vector<zuv_sample_t> samples(1200, 5);
    // The last argument announces 1000 samples. The vector is longer only so that it can serve
    // both the write and the reads.
    zuv_signalinfo_t sig = signal_of(8000, 1, 32, 1000);
    zuv_format_t* out = zuv_open_write(dir.file("a.zuv").c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    zuv_write(out, samples.data(), 1000);
    zuv_close(out);
    zuv_format_t* in = zuv_open_read(dir.file("a.zuv").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(zuv_read(in, samples.data(), 990), 990u);
    // 1000 - 990 = 10 samples are left of the announced length, so a request for 100 gives just
    // those.
    EXPECT_EQ(zuv_read(in, samples.data(), 100), 10u);
    // Even a distance of 0 is refused with whence 1, while an offset from the start, whence 0, is
    // accepted.
    EXPECT_EQ(zuv_seek(in, 0, 1), ZUV_EOF);
    EXPECT_EQ(zuv_seek(in, 500, 0), ZUV_SUCCESS);
    zuv_close(in);
}

TEST(Inputs, ComeFromUrls)
{
    // Asks the shell whether the downloader exists, and skips the test where it does not, since
    // opening a URL depends on it.
    if (system("command -v wget >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "wget is not installed";
    // A proxy set in the environment would otherwise get the requests meant for the local server.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    zt::scratch_dir site;
    std::string bytes;
    // Gives 1000 samples from -500 to 499, so the first and last values below also show that
    // nothing was cut from either end.
    for (int16_t v = -500; v < 500; ++v)
        bytes.append(reinterpret_cast<const char*>(&v), 2);
    zt::write_file(site.file("a.s16"), bytes);
    zuv_signalinfo_t sig = signal_of(8000, 1);
    // Declared outside the block because the URL is used again after the server, which lives only
    // inside it, has stopped.
    std::string url;
    {
        zt::http_server server(site.path());
        ASSERT_TRUE(server.running());
        url = server.url("a.s16");
        zuv_format_t* in = zuv_open_read(url.c_str(), &sig, nullptr, nullptr);
        ASSERT_NE(in, nullptr);
        std::vector<zuv_sample_t> buf(2000);
        ASSERT_EQ(zuv_read(in, buf.data(), buf.size()), 1000u);
        // Written as a product because shifting a negative value left is undefined before C++20.
        EXPECT_EQ(buf[0], -500 * 65536);
        EXPECT_EQ(buf[999], 499 * 65536);
        zuv_close(in);
    }
    // With the server gone the same URL yields nothing, and the run says so.
    zt::scratch_dir dir;
    const zt::run_result r =
        zt::run("zuv", {"-r", "8000", "-c", "1", url, dir.file("out.s16")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("download"), std::string::npos) << r.err;
    // The input has to be opened before the output is created, or a failed download would leave an
    // empty file behind.
    EXPECT_FALSE(zt::file_exists(dir.file("out.s16")));
}

// A server that accepts and then says nothing (or stops halfway) fails the
// download in seconds, not after minutes of retries.
TEST(Inputs, StalledDownloadsFailSoon)
{
    if (system("command -v wget >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "wget is not installed";
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    zt::scratch_dir dir;
    const int port = zt::free_loopback_port();
    // The script promises 100000 bytes, sends 1000 and then goes silent. It keeps each connection
    // in held because Python would close a socket that nothing refers to, and the client would see
    // an ordinary end instead of a stall.
    const std::string script =
        "import socket,time\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(8)\n"
        "held=[]\n"
        "while True:\n"
        "    c,_=s.accept(); c.recv(4096)\n"
        "    c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n' + b'\\0' * 1000)\n"
        "    held.append(c)\n";
    zt::write_file(dir.file("stall.py"), script);
    const pid_t server = fork();
    if (server == 0) {
        execlp("python3", "python3", dir.file("stall.py").c_str(), static_cast<char*>(nullptr));
        // Reached only if python3 could not be started. _exit skips the exit handlers and buffered
        // output that the child shares with the test program.
        _exit(127);
    }
    // Waits until the script listens, at most 200 * 50 ms = 10 s, so that the download does not
    // meet a port that is still closed.
    for (int tries = 0; tries < 200 && !zt::accepts_connections(port); ++tries)
        usleep(50000);
    // The clock starts only after the wait for the server, so a slow Python start does not count
    // against the limit.
    const auto started = std::chrono::steady_clock::now();
    const zt::run_result r = zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "1",
                                             "http://127.0.0.1:" + std::to_string(port) + "/a.s16", "-n"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The script loops forever and has to be killed; waitpid then collects it so that no zombie
    // process remains.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_LT(seconds, 60) << "the downloader kept retrying";
}

// ------------------------------------------------------------------ outputs

struct choice {
    const char* type;
    unsigned precision;
    zuv_encoding_t encoding;
    unsigned bits;
    zuv_encoding_t chosen_encoding;
    unsigned chosen_bits;
    // May be less than the size in bits: u-law keeps 14 bits of precision in 8, and 64-bit float
    // reports the 54 that were asked for.
    unsigned chosen_precision;
    // Null means that the choice must be made without a message at level 2 or below.
    const char* warning;
};

TEST(Outputs, ChooseEncodingAndSizeFromTheTypesList)
{
    // With nothing requested, the smallest listed size that holds the precision wins: 24 takes 24
    // bits, 25 goes up to 32, and 54 exceeds the integer sizes and takes 64-bit float. A requested
    // size beats the precision, so 14 with 8 bits asked for drops to 8. Requests the type cannot
    // meet fall back with a warning and keep what they can, as u-law at 16 bits stays u-law at 8.
    const choice cases[] = {
        {"raw", 16, ZUV_ENCODING_UNKNOWN, 0, ZUV_ENCODING_SIGN2, 16, 16, nullptr},
        {"raw", 24, ZUV_ENCODING_UNKNOWN, 0, ZUV_ENCODING_SIGN2, 24, 24, nullptr},
        {"raw", 25, ZUV_ENCODING_UNKNOWN, 0, ZUV_ENCODING_SIGN2, 32, 32, nullptr},
        {"raw", 54, ZUV_ENCODING_UNKNOWN, 0, ZUV_ENCODING_FLOAT, 64, 54, nullptr},
        {"raw", 8, ZUV_ENCODING_UNKNOWN, 0, ZUV_ENCODING_SIGN2, 8, 8, nullptr},
        {"raw", 14, ZUV_ENCODING_UNKNOWN, 8, ZUV_ENCODING_SIGN2, 8, 8, nullptr},
        {"raw", 32, ZUV_ENCODING_UNSIGNED, 0, ZUV_ENCODING_UNSIGNED, 32, 32, nullptr},
        {"raw", 16, ZUV_ENCODING_UNSIGNED, 0, ZUV_ENCODING_UNSIGNED, 16, 16, nullptr},
        {"raw", 16, ZUV_ENCODING_ULAW, 16, ZUV_ENCODING_ULAW, 8, 14, "raw can't encode u-law to 16-bit"},
        {"raw", 16, ZUV_ENCODING_GSM, 0, ZUV_ENCODING_SIGN2, 16, 16, "raw can't encode GSM"},
        {"raw", 16, ZUV_ENCODING_UNKNOWN, 12, ZUV_ENCODING_SIGN2, 16, 16, "raw can't encode to 12-bit"},
        {"s1", 16, ZUV_ENCODING_UNKNOWN, 0, ZUV_ENCODING_SIGN2, 8, 8, nullptr},
        {"ul", 16, ZUV_ENCODING_UNKNOWN, 0, ZUV_ENCODING_ULAW, 8, 14, nullptr},
    };
    for (const choice& c : cases) {
        zt::message_capture capture(2);
        char* buffer = nullptr;
        size_t size = 0;
        zuv_signalinfo_t sig = signal_of(8000, 1, c.precision);
        zuv_encodinginfo_t enc = encoding_of(c.encoding, c.bits);
        zuv_format_t* out = zuv_open_memstream_write(&buffer, &size, &sig, &enc, c.type, nullptr);
        ASSERT_NE(out, nullptr) << c.type;
        EXPECT_EQ(out->encoding.encoding, c.chosen_encoding) << c.type << " " << c.precision;
        EXPECT_EQ(out->encoding.bits_per_sample, c.chosen_bits) << c.type << " " << c.precision;
        EXPECT_EQ(out->signal.precision, c.chosen_precision) << c.type << " " << c.precision;
        if (c.warning)
            EXPECT_TRUE(capture.contains(c.warning)) << c.warning;
        else
            EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];
        // The buffer belongs to the test in the end, but the stream may still write to it until it
        // is closed, so free comes second.
        zuv_close(out);
        free(buffer);
    }
}

TEST(Outputs, SettleRateChannelsAndLength)
{
    zt::message_capture capture(2);
    char* buffer = nullptr;
    size_t size = 0;
    // The length counts the samples of both channels, so 88200 is 44100 * 2, one second. Settling
    // scales it by rate and channels: 88200 * 8000 / 44100 / 2 = 8000.
    zuv_signalinfo_t sig = signal_of(44100, 2, 16, 88200);
    zuv_format_t* out = zuv_open_memstream_write(&buffer, &size, &sig, nullptr, "sln", nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->signal.rate, 8000);
    EXPECT_EQ(out->signal.channels, 1u);
    EXPECT_EQ(out->signal.length, 8000u);  // one second, now mono at 8000 Hz
    EXPECT_TRUE(capture.contains("sln can't encode at 44100Hz; using 8000Hz"));
    EXPECT_TRUE(capture.contains("sln can't encode stereo; setting channels to 1"));
    zuv_close(out);
    free(buffer);

    // Zero rate and channels mean "not given". Here an output gets one channel as a default,
    // unlike the phony null type, which leaves the count at 0.
    sig = signal_of(0, 0, 16);
    out = zuv_open_memstream_write(&buffer, &size, &sig, nullptr, "s16", nullptr);
    EXPECT_EQ(out->signal.rate, 48000);
    EXPECT_EQ(out->signal.channels, 1u);
    zuv_close(out);
    free(buffer);
}

TEST(Outputs, WriteIntoMemory)
{
    // The lower 16 bits are zero, so the conversion is exact: the values become 1, -2 and 32767,
    // stored low byte first as 01 00, fe ff and ff 7f.
    const zuv_sample_t samples[] = {0x10000, -0x20000, 0x7FFF0000};
    char fixed[16] = {};
    zuv_signalinfo_t sig = signal_of(8000, 1, 16);
    zuv_format_t* out = zuv_open_mem_write(fixed, sizeof fixed, &sig, nullptr, "s16", nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(zuv_write(out, samples, 3), 3u);
    EXPECT_EQ(zuv_close(out), ZUV_SUCCESS);
    EXPECT_EQ(std::string(fixed, 6), std::string("\x01\x00\xfe\xff\xff\x7f", 6));

    char* grown = nullptr;
    size_t size = 0;
    out = zuv_open_memstream_write(&grown, &size, &sig, nullptr, "s16", nullptr);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 1000; ++i)
        zuv_write(out, samples, 3);
    // The close flushes the stream, so size and grown are settled only after it. 1000 writes of
    // three 2-byte samples make 6000 bytes, the last three starting at 5994.
    EXPECT_EQ(zuv_close(out), ZUV_SUCCESS);
    EXPECT_EQ(size, 6000u);
    EXPECT_EQ(std::string(grown + 5994, 6), std::string(fixed, 6));
    free(grown);
}

TEST(Outputs, RefusedOverwriteLeavesTheFileAlone)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("keep.s16"), "original");
    zuv_signalinfo_t sig = signal_of(8000, 1, 16);
    zt::message_capture capture(1);
    // Stands in for a user who answers no. The question has to come before the file is opened for
    // writing, since that would already empty it.
    auto refuse = [](const char*) { return zuv_false; };
    EXPECT_EQ(zuv_open_write(dir.file("keep.s16").c_str(), &sig, nullptr, nullptr, nullptr, refuse), nullptr);
    EXPECT_TRUE(capture.contains("permission to overwrite `" + dir.file("keep.s16") + "' denied"));
    EXPECT_EQ(zt::read_file(dir.file("keep.s16")), "original");
}

// ------------------------------------------------------------ native format

std::string native_file(zt::scratch_dir& dir, const char* name, const std::vector<const char*>& comments,
                        zuv_uint64_t length, size_t written, const zuv_encodinginfo_t* enc = nullptr)
{
    // Builds a native file and returns its bytes. length is what the header announces at open and
    // written is what follows, kept apart so that the two can disagree.
    zuv_oob_t oob{};
    for (const char* c : comments)
        zuv_append_comment(&oob.comments, c);
    // The half in 22050.5 would be lost if the rate passed through an integer on its way into or
    // out of the header.
    zuv_signalinfo_t sig = signal_of(22050.5, 2, 32, length);
    zuv_format_t* out = zuv_open_write(dir.file(name).c_str(), &sig, enc, "zuv", &oob, nullptr);
    zuv_delete_comments(&oob.comments);
    std::vector<zuv_sample_t> samples(written);
    // The unsigned arithmetic wraps, and the cast turns it into -40000, -32081 and so on, crossing
    // zero at index 6, so both signs are covered.
    for (size_t i = 0; i < written; ++i)
        samples[i] = (zuv_sample_t)(i * 7919u - 40000u);
    zuv_write(out, samples.data(), samples.size());
    zuv_close(out);
    // Read back only after the close, which puts the final sample count into the header.
    return zt::read_file(dir.file(name));
}

// memcpy is used because the bytes need not be aligned for a direct load. The value is taken in
// the machine's byte order, and the caller must make sure that 4 bytes exist at offset.
uint32_t u32_at(const std::string& bytes, size_t offset)
{
    uint32_t v;
    memcpy(&v, bytes.data() + offset, 4);
    return v;
}

uint64_t u64_at(const std::string& bytes, size_t offset)
{
    uint64_t v;
    memcpy(&v, bytes.data() + offset, 8);
    return v;
}

TEST(NativeFormat, HeaderLayoutFollowsTheComments)
{
    zt::scratch_dir dir;
    std::string bytes = native_file(dir, "a.zuv", {}, 4, 4);
    EXPECT_EQ(bytes.substr(0, 4), ".ZuV");
    EXPECT_EQ(u32_at(bytes, 4), 28u);
    // 4 bytes of identifier and the 28 counted in the size field make 32, followed by 4 samples of
    // 4 bytes each.
    EXPECT_EQ(bytes.size(), 32u + 16);

    bytes = native_file(dir, "b.zuv", {"abcde"}, 4, 4);
    // The text is padded to a multiple of four, so five characters take 8 bytes and 28 + 8 = 36.
    // The length field at offset 28 keeps the true 5, which lets a reader drop the padding.
    EXPECT_EQ(u32_at(bytes, 4), 36u);
    EXPECT_EQ(u32_at(bytes, 28), 5u);
    EXPECT_EQ(bytes.substr(32, 8), std::string("abcde\0\0\0", 8));

    bytes = native_file(dir, "c.zuv", {"a=1", "b=2"}, 4, 4);
    EXPECT_EQ(u32_at(bytes, 4), 36u);
    // Comments are joined by one line feed, 3 + 1 + 3 = 7 bytes padded to 8. The reader must split
    // them again into the two that were stored.
    EXPECT_EQ(bytes.substr(32, 7), "a=1\nb=2");
    zuv_format_t* in = zuv_open_read(dir.file("c.zuv").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(zuv_num_comments(in->oob.comments), 2u);
    EXPECT_STREQ(in->oob.comments[1], "b=2");
    EXPECT_EQ(in->signal.rate, 22050.5);
    EXPECT_EQ(in->signal.channels, 2u);
    zuv_close(in);
}

TEST(NativeFormat, HeaderIsRewrittenWithTheTrueLength)
{
    zt::scratch_dir dir;
    std::string bytes = native_file(dir, "short.zuv", {}, 1000, 600);
    // 1000 samples were announced but 600 written, so the count at offset 8 has to be corrected on
    // closing.
    EXPECT_EQ(u64_at(bytes, 8), 600u);
    bytes = native_file(dir, "unknown.zuv", {"x"}, 0, 10);
    EXPECT_EQ(u64_at(bytes, 8), 10u);

    // On a pipe the header keeps what was known at open, and no warning is given.
    const zt::run_result r = zt::run("zuv", {dir.file("unknown.zuv"), "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("can't seek"), std::string::npos) << r.err;
    // The input's header already gave the length when the output was opened, so 10 is right here
    // although nothing can be rewritten.
    EXPECT_EQ(u64_at(r.out, 8), 10u);
}

TEST(NativeFormat, OppositeByteOrderReadsBackTheSame)
{
    zt::scratch_dir dir;
    zuv_encodinginfo_t swap{};
    zuv_init_encodinginfo(&swap);
    swap.opposite_endian = zuv_true;
    const std::string bytes = native_file(dir, "be.zuv", {"k=v"}, 0, 50, &swap);
    // The identifier is stored as one swapped 4-byte word, so .ZuV appears reversed. That is what
    // tells a reader to swap the other fields and the samples.
    EXPECT_EQ(bytes.substr(0, 4), "VuZ.");
    native_file(dir, "le.zuv", {"k=v"}, 0, 50);

    zt::message_capture capture(3);
    zuv_format_t* be = zuv_open_read(dir.file("be.zuv").c_str(), nullptr, nullptr, nullptr);
    zuv_format_t* le = zuv_open_read(dir.file("le.zuv").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(be, nullptr);
    ASSERT_NE(le, nullptr);
    EXPECT_TRUE(capture.contains("3 zuv-fmt: file is opposite endian"));
    EXPECT_EQ(be->signal.rate, le->signal.rate);
    EXPECT_EQ(be->signal.length, 50u);
    // Both vectors start as zeroes and are longer than the 50 samples, so the parts that are not
    // read are equal and whole vectors can be compared.
    std::vector<zuv_sample_t> a(64), b(64);
    EXPECT_EQ(zuv_read(be, a.data(), 64), 50u);
    EXPECT_EQ(zuv_read(le, b.data(), 64), 50u);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(be->oob.comments[0], "k=v");
    zuv_close(be);
    zuv_close(le);
}

TEST(NativeFormat, LyingHeadersAreRefused)
{
    zt::scratch_dir dir;
    // The text "abc" takes 4 bytes with padding, so this header gives its size as 28 + 4 = 32 and
    // its comment length as 3. The patches below work from these values.
    const std::string good = native_file(dir, "good.zuv", {"abc"}, 0, 8);
    // Changes one 32-bit field in a fresh copy, so each row differs from a valid file only in what
    // it names.
    auto patched = [&](size_t offset, uint32_t value) {
        std::string b = good;
        memcpy(b.data() + offset, &value, 4);
        return b;
    };
    // Size 30 leaves 2 bytes for a 3-byte comment, and a comment of 9 needs 37 of 32. 0xFFFFFFF0 +
    // 28 wraps to 12 in 32 bits and would slip past a check done at that width. The huge pair
    // agrees with itself, since 0xFFFFFFE0 + 28 = 0xFFFFFFFC, so only the sheer size of the claim
    // gives it away.
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"header size 30", patched(4, 30), "invalid zuv file format header"},
        {"comments larger than the header", patched(28, 9), "invalid zuv file format header"},
        {"comment size that wraps", patched(28, 0xFFFFFFF0u), "invalid zuv file format header"},
        {"huge header and comments", patched(28, 0xFFFFFFE0u).replace(4, 4, std::string("\xfc\xff\xff\xff", 4)),
         "invalid zuv file format header"},
        {"no magic", "RIFX" + good.substr(4), "can't find zuv file format identifier"},
        {"cut inside the header", good.substr(0, 20), "premature EOF"},
        {"empty", "", "premature EOF"},
    };
    for (const Case& c : cases) {
        zt::write_file(dir.file("bad.zuv"), c.bytes);
        zt::message_capture capture(1);
        EXPECT_EQ(zuv_open_read(dir.file("bad.zuv").c_str(), nullptr, nullptr, nullptr), nullptr) << c.what;
        EXPECT_TRUE(capture.contains(c.message)) << c.what << ": " << (capture.lines().empty() ? "" : capture.lines()[0]);
    }

    // The same lies arriving through a pipe must not make the reader allocate what the header claims.
    std::string liar = patched(28, 0xFFFFFFE0u);
    liar.replace(4, 4, std::string("\xfc\xff\xff\xff", 4));
    zt::write_file(dir.file("liar.zuv"), liar);
    // A pipe has no file size to hold the claim against, and the forced type sends the header to
    // the native reader without detection.
    const zt::run_result r = zt::run("zuv", {"-t", "zuv", "|cat " + dir.file("liar.zuv"), "-n"});
    EXPECT_EQ(r.status, 2) << r.err;
}

}  // namespace
