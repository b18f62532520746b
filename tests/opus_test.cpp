// The Ogg Opus handler against the reference opusenc, opusdec and opusinfo
// programs: lengths with pre-skip and end trimming, the samples of opusdec,
// channel order, chained streams, comments both ways, seeking, -C and the
// fixed 48000 Hz output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::sh;
using zt::sh_output;

// Every channel its own tone, so a channel in the wrong place shows.
std::vector<int16_t> source_values(unsigned channels, size_t frames, unsigned seed = 1,
                                   double step = 0.004)
{
    return zt::noisy_tones16(channels, frames, seed, 0.5, step);
}

// The fixed second argument is shared by every test here, so all decodings are fetched through the
// same helper in the same way.
samples_t read_all(zuv_format_t* ft)
{
    return zt::read_all(ft, 1500);
}

// Raw input has no header, so bits, rate and channels are all given on the command line. `extra`
// is pasted into a shell command, so callers quote values with spaces themselves. The files are
// named after `name`: a second call with the same name in one directory overwrites the first, as
// the channel loop below does with "ref". A failed encoding is only recorded, and the path is
// returned all the same.
std::string opusenc(const zt::scratch_dir& dir, const std::string& name,
                    const std::vector<int16_t>& values, unsigned channels,
                    const std::string& extra = "")
{
    const std::string in = dir.file(name + ".raw"), out = dir.file(name + ".opus");
    zt::write_file(in, zt::bytes_of(values));
    EXPECT_TRUE(sh("opusenc --quiet --raw --raw-bits 16 --raw-rate 48000 --raw-chan " +
                   std::to_string(channels) + " " + extra + " " + in + " " + out));
    return out;
}

// opusdec's undithered float output at 48000 Hz, read as internal samples:
// a WAV file, whose surround channels opusdec puts in the order of WAV.
samples_t opusdec(const std::string& opus)
{
    const std::string wav = opus + ".wav";
    // A failed run gives an empty vector, which the callers' size checks turn into a test failure.
    if (!sh("opusdec --quiet --float --rate 48000 " + opus + " " + wav))
        return {};
    zuv_format_t* ft = zuv_open_read(wav.c_str(), nullptr, nullptr, "wav");
    if (!ft)
        return {};
    samples_t s = read_all(ft);
    zuv_close(ft);
    return s;
}

// The largest difference between two decodings, in internal units.
double largest_difference(const samples_t& a, const samples_t& b)
{
    // Only the common length is compared, and an empty vector gives 0, so callers check the sizes
    // first. The subtraction is done in double because two samples of opposite sign near full
    // scale would overflow the integer type.
    double most = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        most = std::max(most, std::fabs(static_cast<double>(a[i]) - b[i]));
    return most;
}

// The decoders are the same library code; the float paths may differ in
// rounding only: within 2^-20 of full scale.
constexpr double tolerance = 2048;

// ------------------------------------------------------------ reading

TEST(OpusRead, DecodesTheSamplesOfOpusdecToTheExactLength)
{
    zt::scratch_dir dir;
    // Lengths that are no whole number of 20 ms packets: the end is trimmed.
    for (unsigned channels : {1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        // A 20 ms packet at 48000 Hz is 960 frames, and 30011 is 31 packets and 251 frames over,
        // so a reader that hands out whole packets gives too many samples.
        const size_t frames = 30011;
        const std::string opus = opusenc(dir, "ref", source_values(channels, frames), channels);
        const samples_t reference = opusdec(opus);
        // Checked before the reader is opened, so that a failed opusdec cannot pass as a short but
        // matching reference.
        ASSERT_EQ(reference.size(), frames * channels);
        zuv_format_t* ft = zuv_open_read(opus.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_STREQ(ft->filetype, "opus");
        EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_OPUS);
        EXPECT_EQ(ft->signal.channels, channels);
        EXPECT_EQ(ft->signal.rate, 48000);
        // The length counts samples over all channels: 30011 frames of 6 channels are 180066.
        EXPECT_EQ(ft->signal.length, frames * channels);
        const samples_t got = read_all(ft);
        ASSERT_EQ(got.size(), reference.size());
        // With a different tone in each channel this also checks the order: for 3 and 6 channels
        // the reader must deliver the WAV order that the reference has.
        EXPECT_LE(largest_difference(got, reference), tolerance);
        zuv_close(ft);
    }
}

TEST(OpusRead, PreSkipIsHonouredSoTheStartLinesUp)
{
    // The source and the decoding line up sample for sample only when the
    // encoder's delay (the pre-skip) is left out: compare the lag of best fit.
    zt::scratch_dir dir;
    // White noise: its correlation has one sharp peak.
    std::mt19937 gen(7);
    // Peaks of 10000 out of 32767 leave the lossy decoding room to overshoot without clipping.
    std::uniform_int_distribution<int> noise(-10000, 10000);
    std::vector<int16_t> values(20000);
    for (int16_t& v : values)
        v = static_cast<int16_t>(noise(gen));
    const std::string opus = opusenc(dir, "lag", values, 1, "--bitrate 128");
    zuv_format_t* ft = zuv_open_read(opus.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    const samples_t got = read_all(ft);
    zuv_close(ft);
    ASSERT_EQ(got.size(), values.size());
    // Both starting values make a useless decoding fail: with no sum above -1 the lag stays at
    // -1000, and with silence the first sum of 0 wins at -400 and no later one exceeds it.
    int best_lag = -1000;
    double best = -1;
    // If a delay of, say, 312 frames were left in, got[i] would hold values[i - 312] and the best
    // lag would be -312. With i from 1000 to 18999 and lags up to 400 either way, the index stays
    // between 600 and 19399, inside the 20000 values, so no bounds check is needed.
    for (int lag = -400; lag <= 400; ++lag) {
        double sum = 0;
        for (size_t i = 1000; i < 19000; ++i)
            sum += static_cast<double>(got[i]) * values[static_cast<size_t>(static_cast<long>(i) + lag)];
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, 0);
}

TEST(OpusRead, PipedInputHasTheSameSamples)
{
    zt::scratch_dir dir;
    const std::string opus = opusenc(dir, "p", source_values(2, 12345), 2);
    const std::string out = dir.file("p.f32");
    // The input is the output of a command, so the reader cannot seek in it. A command has no file
    // extension to go by, hence the explicit type.
    const zt::run_result r = zt::run("zuv", {"-t", "opus", "|cat " + opus, "-t", "f32", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> values = zt::values_of<float>(zt::read_file(out));
    const samples_t reference = opusdec(opus);
    ASSERT_EQ(values.size(), reference.size());
    samples_t got;
    zuv_uint64_t clips = 0;
    // Floats go back to internal units to be compared with the reference. Their 24 significant
    // bits cost at most 64 units near full scale, far below the tolerance. The macro needs a clip
    // counter, which is not examined.
    for (float f : values)
        got.push_back(ZUV_FLOAT_32BIT_TO_SAMPLE(f, clips));
    EXPECT_LE(largest_difference(got, reference), tolerance);
}

TEST(OpusRead, TakesCommentsOfOpusenc)
{
    zt::scratch_dir dir;
    // The third comment has a second equals sign in its value: only the first one separates key
    // from value. The single quotes are for the shell.
    const std::string opus = opusenc(dir, "tagged", source_values(2, 5000), 2,
                                     "--title 'A tune' --artist Someone --comment 'KEY=a=b'");
    zuv_format_t* ft = zuv_open_read(opus.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    const std::vector<std::string> comments = zt::comments_of(ft);
    // Each wanted comment is searched for, not the whole list compared, since the encoder adds
    // entries of its own.
    for (const char* want : {"title=A tune", "artist=Someone", "KEY=a=b"})
        EXPECT_NE(std::find(comments.begin(), comments.end(), want), comments.end()) << want;
    zuv_close(ft);
}

TEST(OpusRead, ChainedStreamsPlayOneAfterTheOther)
{
    zt::scratch_dir dir;
    const std::string a = opusenc(dir, "a", source_values(2, 20000, 1), 2);
    const std::string b = opusenc(dir, "b", source_values(2, 15001, 2), 2);
    const std::string chain = dir.file("chain.opus");
    // Ogg allows whole streams to be joined end to end, so plain concatenation of two files makes
    // a valid chain.
    zt::write_file(chain, zt::read_file(a) + zt::read_file(b));
    // Each link has its own pre-skip and end trimming, so the expected samples are the two
    // separate decodings joined. A reader that applied them only once would be out of step from
    // the second link on.
    samples_t expected = opusdec(a);
    const samples_t second = opusdec(b);
    expected.insert(expected.end(), second.begin(), second.end());

    zuv_format_t* ft = zuv_open_read(chain.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // 20000 and 15001 frames: the length known at opening already covers both links.
    EXPECT_EQ(ft->signal.length, 35001u * 2);
    const samples_t got = read_all(ft);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_LE(largest_difference(got, expected), tolerance);
    zuv_close(ft);

    // A later link of another layout ends the stream with a warning.
    const std::string mono = opusenc(dir, "m", source_values(1, 15000, 3), 1);
    const std::string mixed = dir.file("mixed.opus");
    zt::write_file(mixed, zt::read_file(a) + zt::read_file(mono));
    // The capture starts before the file is opened, so a warning is caught whether it comes on
    // opening or while reading.
    zt::message_capture messages(2);
    ft = zuv_open_read(mixed.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Reading stops at the end of the stereo link; the mono samples must not be handed out as if
    // they were stereo.
    EXPECT_EQ(read_all(ft).size(), 20000u * 2);
    EXPECT_TRUE(messages.contains("chained stream changes to 1 channels"));
    zuv_close(ft);
}

TEST(OpusRead, SeekLandsOnTheExactSample)
{
    zt::scratch_dir dir;
    const std::string opus = opusenc(dir, "long", source_values(2, 100000, 1, 0.06), 2);
    zuv_format_t* ft = zuv_open_read(opus.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Reading to the end first gives the reference and means that the first seek below starts from
    // an exhausted stream.
    const samples_t expected = read_all(ft);
    ASSERT_EQ(expected.size(), 200000u);
    samples_t got(2 * 8000);
    // The positions go backwards, to the very start and forwards again. The last one is chosen to
    // leave room for a full read: 91950 + 8000 = 99950 of 100000 frames.
    for (size_t frame : {size_t{60000}, size_t{12345}, size_t{0}, size_t{91950}}) {
        ASSERT_EQ(zuv_seek(ft, frame * 2, SEEK_SET), ZUV_SUCCESS) << frame;
        ft->olength = frame * 2;  // the caller keeps the position
        const size_t n = zuv_read(ft, got.data(), got.size());
        ASSERT_EQ(n, got.size()) << frame;
        // The decoder starts over after the seek (its pre-roll) and its
        // values settle on those of a decoding from the start, to 2^-10 of
        // full scale after 6000 frames; one sample off would differ by 6%.
        const samples_t settled(got.end() - 2000, got.end());
        // The last 2000 samples are the frames 7000 to 7999 after the target. For the last
        // position these are the samples 197900 to 199899 of 200000.
        const samples_t want(expected.begin() + static_cast<long>(frame * 2 + n - 2000),
                             expected.begin() + static_cast<long>(frame * 2 + n));
        // 2^21 of a full scale of 2^31 is the 2^-10 named above.
        EXPECT_LE(largest_difference(settled, want), 1 << 21) << frame;
    }
    zuv_close(ft);
}

TEST(OpusRead, InformationDisplay)
{
    zt::scratch_dir dir;
    // The count shown is per channel, 48007 and not 96014, and the seven frames beyond a second
    // vanish in the rounded time.
    const std::string opus = opusenc(dir, "info", source_values(2, 48007), 2, "--title Shown");
    const zt::run_result r = zt::run("zuvi", {opus});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"File Size      :", "Channels       : 2", "Sample Rate    : 48000",
                             "Sample Encoding: Opus", "title=Shown",
                             "Duration       : 00:00:01.00 = 48007 samples"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST(OpusRead, DamagedInputFailsOrEndsCleanly)
{
    zt::scratch_dir dir;
    // Several pages, so half of it still holds whole ones.
    const std::string opus = opusenc(dir, "whole", source_values(2, 100000), 2);
    const std::string bytes = zt::read_file(opus);
    struct Case {
        const char* name;
        std::string data;
        bool opens;
    } cases[] = {
        {"head.opus", bytes.substr(0, 40), false},
        {"cut.opus", bytes.substr(0, bytes.size() / 2), true},
    };
    for (const Case& c : cases) {
        zt::write_file(dir.file(c.name), c.data);
        // Made anew for each case, so a message from one cannot satisfy the check of the next.
        zt::message_capture messages(1);
        zuv_format_t* ft = zuv_open_read(dir.file(c.name).c_str(), nullptr, nullptr, nullptr);
        if (!c.opens) {
            EXPECT_EQ(ft, nullptr) << c.name;
            EXPECT_TRUE(messages.contains("Input not an Ogg Opus audio stream")) << c.name;
            continue;
        }
        ASSERT_NE(ft, nullptr) << c.name;
        const samples_t got = read_all(ft);
        // A cut file still gives the audio of its whole pages, less than the full 200000 samples,
        // and never half a stereo frame.
        EXPECT_GT(got.size(), 0u) << c.name;
        EXPECT_LT(got.size(), 200000u) << c.name;
        EXPECT_EQ(got.size() % 2, 0u) << c.name;
        zuv_close(ft);
    }
}

// ------------------------------------------------------------ writing

TEST(OpusWrite, OpusdecDecodesWhatIsWrittenToTheExactLength)
{
    zt::scratch_dir dir;
    for (unsigned channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        // One frame more than 25 packets of 960, so the writer has to mark the end within a packet
        // for the length to come out exact.
        const size_t frames = 24001;
        const std::vector<int16_t> values = source_values(channels, frames);
        const std::string in = dir.file("in.s16"), out = dir.file("out.opus");
        zt::write_file(in, zt::bytes_of(values));
        const zt::run_result r = zt::run(
            "zuv", {"-r", "48000", "-c", std::to_string(channels), in, "-C", "64", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const samples_t decoded = opusdec(out);
        ASSERT_EQ(decoded.size(), values.size());
        // Lossy, but near the source, channel for channel.
        EXPECT_GT(zt::snr_db(decoded, values, 65536), 15);
    }
}

TEST(OpusWrite, CommentsGoBothWays)
{
    zt::scratch_dir dir;
    const std::string in = dir.file("in.s16"), out = dir.file("out.opus");
    zt::write_file(in, zt::bytes_of(source_values(2, 9600)));
    const zt::run_result r = zt::run("zuv", {"-r", "48000", "-c", "2", in, "--comment",
                                             "TITLE=x=y", "--add-comment", "no key", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = sh_output("opusinfo " + out);
    // The value keeps its second equals sign, a comment without a key gets the key Comment, and
    // the two must stand next to each other in the order given.
    EXPECT_NE(info.find("\tTITLE=x=y\n\tComment=no key\n"), std::string::npos) << info;

    // Read back and written again, the comments stay.
    const std::string again = dir.file("again.opus");
    const zt::run_result copy = zt::run("zuv", {out, again});
    ASSERT_EQ(copy.status, 0) << copy.err;
    zuv_format_t* ft = zuv_open_read(again.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(zt::comments_of(ft), (std::vector<std::string>{"TITLE=x=y", "Comment=no key"}));
    // The second encoding must not lengthen the stream: a pre-skip left in on either pass would
    // show here.
    EXPECT_EQ(ft->signal.length, 9600u * 2);
    zuv_close(ft);
}

TEST(OpusWrite, AnOutputWithoutSamplesIsAnEmptyStream)
{
    zt::scratch_dir dir;
    const std::string in = dir.file("in.s16"), out = dir.file("out.opus");
    zt::write_file(in, "");
    const zt::run_result r = zt::run("zuv", {"-r", "48000", "-c", "2", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // opusinfo fails on a stream whose last page has a wrong position.
    EXPECT_TRUE(sh("opusinfo " + out + " >/dev/null"));
    EXPECT_EQ(opusdec(out).size(), 0u);
}

TEST(OpusWrite, OtherRatesBecome48000)
{
    zt::scratch_dir dir;
    const std::string in = dir.file("in.s16"), out = dir.file("out.opus");
    zt::write_file(in, zt::bytes_of(source_values(1, 44100)));
    const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "1", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("can't encode at 44100Hz; using 48000Hz"), std::string::npos) << r.err;
    // The resampled rate is the one stored in the header, not the 44100 Hz of the input.
    EXPECT_NE(sh_output("opusinfo " + out).find("Original sample rate: 48000 Hz"), std::string::npos);
    zuv_format_t* ft = zuv_open_read(out.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // One second stays one second: 44100 frames become 48000, give or take two for the rate
    // conversion at the ends.
    EXPECT_NEAR(static_cast<double>(ft->signal.length), 48000, 2);
    zuv_close(ft);
}

TEST(OpusWrite, BitRateFromCompression)
{
    zt::scratch_dir dir;
    const std::string in = dir.file("in.s16");
    zt::write_file(in, zt::bytes_of(source_values(2, 96000)));
    struct Case {
        const char* kbits;
        bool works;
    } cases[] = {{"6", true}, {"32", true}, {"128", true}, {"512", true},
                 {"5", false}, {"513", false}};
    for (const Case& c : cases) {
        // A separate name per rate, so that the check for a missing file cannot trip over the
        // output of an earlier case.
        const std::string out = dir.file(std::string("b") + c.kbits + ".opus");
        const zt::run_result r = zt::run("zuv", {"-r", "48000", "-c", "2", in, "-C", c.kbits, out});
        if (!c.works) {
            EXPECT_EQ(r.status, 2) << c.kbits;
            EXPECT_NE(r.err.find("Opus bit rate must be between 6 and 512 kbit/s"), std::string::npos)
                << r.err;
            EXPECT_FALSE(zt::file_exists(out)) << c.kbits;
            continue;
        }
        ASSERT_EQ(r.status, 0) << c.kbits << r.err;
        // Two seconds: the size follows the rate asked for, within a margin.
        const double kbits = std::atof(c.kbits);
        // Bytes to kbit/s over two seconds: 8000 bytes are 32 kbit/s. For a request of 32 the
        // bounds below allow 19.2 to 44, for 6 they allow 3.6 to 11.5; the added 4 matters at low
        // rates, where headers and page overhead weigh most.
        const double got = static_cast<double>(zt::read_file(out).size()) * 8 / 2 / 1000;
        EXPECT_GT(got, kbits * 0.6) << c.kbits;
        EXPECT_LT(got, kbits * 1.25 + 4) << c.kbits;
    }
}

}  // namespace
