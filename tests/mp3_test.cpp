// The MP3 handler against the reference lame program: decoding as lame
// --decode does, lengths from the information frame, the headers and tags,
// ID3 tags both ways, -C, seeking, and damaged files.
//
// lame --decode drops the encoder's delay (576 samples) and the decoder's
// (529) by the information frame's account; the reader here hands out every
// decoded sample, so its output runs 1105 samples ahead. The two decoders
// work in different arithmetic (fixed point against floating point) and agree
// to about one step of 16 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::sh;

constexpr size_t lame_decode_offset = 576 + 529;

std::vector<int16_t> source_values(unsigned channels, size_t frames, unsigned seed = 1)
{
    return zt::noisy_tones16(channels, frames, seed, 0.5, 0.021);
}

samples_t read_all(zuv_format_t* ft)
{
    return zt::read_all(ft, 1000);
}

samples_t read_file(const std::string& path, zuv_uint64_t* length = nullptr)
{
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    EXPECT_NE(ft, nullptr) << path;
    if (!ft)
        return {};
    if (length)
        *length = ft->signal.length;
    samples_t all = read_all(ft);
    zuv_close(ft);
    return all;
}

std::string lame_encode(const zt::scratch_dir& dir, const std::string& name,
                        const std::vector<int16_t>& values, unsigned channels, double rate,
                        const std::string& options)
{
    const std::string in = dir.file(name + ".raw"), out = dir.file(name + ".mp3");
    zt::write_file(in, zt::bytes_of(values));
    char khz[32];
    snprintf(khz, sizeof khz, "%g", rate / 1000);
    EXPECT_TRUE(sh("lame --quiet -r -s " + std::string(khz) +
                   " --bitwidth 16 --signed --little-endian -m " + (channels == 1 ? "m " : "j ") +
                   options + " " + in + " " + out + " 2>/dev/null"));
    return out;
}

// lame's own decoding, 16-bit values.
std::vector<int16_t> lame_decode(const std::string& mp3)
{
    const std::string raw = mp3 + ".dec";
    if (!sh("lame --quiet --decode -t " + mp3 + " " + raw + " 2>/dev/null"))
        return {};
    return zt::values_of<int16_t>(zt::read_file(raw));
}

// Largest difference in 16-bit steps between ours, from `offset` on, and
// lame's; 1e9 when ours is too short.
double largest_difference(const samples_t& ours, const std::vector<int16_t>& lame, size_t offset)
{
    if (ours.size() < offset + lame.size())
        return 1e9;
    double worst = 0;
    for (size_t i = 0; i < lame.size(); ++i)
        worst = std::max(worst, std::fabs(ours[offset + i] / 65536.0 - lame[i]));
    return worst;
}

// The 4-byte header of the first audio frame (after an ID3v2 tag).
size_t first_frame(const std::string& file)
{
    size_t at = 0;
    if (file.compare(0, 3, "ID3") == 0)
        at = 10 + (size_t(file[6] & 0x7f) << 21 | size_t(file[7] & 0x7f) << 14 |
                   size_t(file[8] & 0x7f) << 7 | size_t(file[9] & 0x7f));
    while (at + 1 < file.size() &&
           !(uint8_t(file[at]) == 0xFF && (uint8_t(file[at + 1]) & 0xE0) == 0xE0))
        ++at;
    return at;
}

// ------------------------------------------------------------ reading

TEST(Mp3Read, DecodesLameFilesAsLameDoes)
{
    zt::scratch_dir dir;
    const struct {
        const char* name;
        unsigned channels;
        double rate;
        const char* options;
        unsigned frame_samples;
    } cases[] = {
        {"vbr", 2, 44100, "-V2", 1152},
        {"cbr", 2, 44100, "-b 128", 1152},
        {"mono", 1, 44100, "-V5", 1152},
        {"mpeg2", 2, 22050, "-b 64", 576},
        {"mpeg25", 1, 8000, "-b 24", 576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int16_t> values = source_values(c.channels, 40000);
        const std::string mp3 = lame_encode(dir, c.name, values, c.channels, c.rate, c.options);
        zuv_format_t* ft = zuv_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_MP3);
        EXPECT_EQ(ft->signal.channels, c.channels);
        EXPECT_EQ(ft->signal.rate, c.rate);
        EXPECT_EQ(ft->signal.precision, 16u);
        const zuv_uint64_t length = ft->signal.length;
        const samples_t ours = read_all(ft);
        zuv_close(ft);
        // The information frame's count, every frame decoded, none of it silence
        // made up from the information frame itself.
        EXPECT_EQ(ours.size(), length);
        EXPECT_EQ(length % (c.frame_samples * c.channels), 0u);
        const std::vector<int16_t> lame = lame_decode(mp3);
        ASSERT_EQ(lame.size(), values.size());
        EXPECT_LE(largest_difference(ours, lame, lame_decode_offset * c.channels), 1.5);
    }
}

// No independent encoder of layers I and II is at hand; frames whose bit
// allocations are all zero are valid frames of silence in both.
TEST(Mp3Read, LayersOneAndTwo)
{
    zt::scratch_dir dir;
    const struct {
        const char* name;
        std::string header;
        size_t frame_bytes;
        unsigned channels, frame_samples;
    } cases[] = {
        {"layer1.mp2", std::string("\xff\xff\x40\xc0", 4), 136, 1, 384},  // 128 kbit/s mono
        {"layer2.mp2", std::string("\xff\xfd\x80\x00", 4), 417, 2, 1152},  // 128 kbit/s stereo
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file;
        for (int i = 0; i < 30; ++i)
            file += c.header + std::string(c.frame_bytes - 4, '\0');
        const std::string path = dir.file(c.name);
        zt::write_file(path, file);
        zuv_uint64_t length = 0;
        const samples_t got = read_file(path, &length);
        EXPECT_EQ(length, 30u * c.frame_samples * c.channels);
        EXPECT_EQ(got, samples_t(length, 0));
    }
}

TEST(Mp3Read, LengthWithoutAnInformationFrame)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> values = source_values(2, 200000);
    for (const char* options : {"-b 128 -t", "-V2 -t"}) {
        SCOPED_TRACE(options);
        const std::string mp3 = lame_encode(dir, "plain", values, 2, 44100, options);
        zuv_uint64_t length = 0;
        const samples_t ours = read_file(mp3, &length);
        // Constant rate: extrapolated from the first headers, within a frame
        // of the truth; variable: every header counted, exact.
        // Without the frame, lame cannot drop the delays: it gives every
        // decoded sample but the decoder's own delay.
        const double stream_samples = static_cast<double>(lame_decode(mp3).size() + 529 * 2);
        EXPECT_NEAR(static_cast<double>(length), stream_samples, 1152 * 2);
        EXPECT_EQ(ours.size(), length);
        if (options[1] == 'V') {
            EXPECT_EQ(length % (1152 * 2), 0u);
        }
    }
}

TEST(Mp3Read, TagsBecomeComments)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> values = source_values(2, 20000);
    const std::string v2 = lame_encode(dir, "v2", values, 2, 44100,
                                       "--id3v2-only --tt 'A title' --ta Someone --tl Album "
                                       "--ty 1999 --tc 'Said here' --tn 3/9 --tg Rock --tv TPOS=2");
    zuv_format_t* ft = zuv_open_read(v2.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(zt::comments_of(ft),
              (std::vector<std::string>{"Title=A title", "Artist=Someone", "Album=Album", "Tracknumber=3/9",
                                        "Year=1999", "Genre=Rock", "Comment=Said here", "Discnumber=2"}));
    zuv_close(ft);

    // A version 1 tag at the end, its genre given by number.
    const std::string v1 =
        lame_encode(dir, "v1", values, 2, 44100, "--id3v1-only --tt Old --tg 17 --tn 4");
    ft = zuv_open_read(v1.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(zt::comments_of(ft), (std::vector<std::string>{"Title=Old", "Tracknumber=4", "Genre=Rock"}));
    // The tag is no audio: the samples are those of the untagged file.
    const samples_t tagged = read_all(ft);
    zuv_close(ft);
    EXPECT_EQ(tagged, read_file(lame_encode(dir, "untagged", values, 2, 44100, "")));
}

TEST(Mp3Read, LeadingZerosAndTagsAreSkipped)
{
    zt::scratch_dir dir;
    const std::string mp3 =
        lame_encode(dir, "tagged", source_values(2, 20000), 2, 44100, "--id3v2-only --tt x");
    const samples_t expected = read_file(mp3);
    const std::string padded = dir.file("padded.mp3");
    zt::write_file(padded, std::string(300, '\0') + zt::read_file(mp3));
    zt::message_capture messages(2);
    const samples_t got = read_file(padded);
    // Without the information frame recognised at the start, it decodes as
    // one frame of silence: the rest is the same.
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.end() - static_cast<long>(expected.size())));
}

TEST(Mp3Read, SeekLandsOnTheRequestedSample)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> values = source_values(2, 44100 * 8);
    // Variable rate counts every frame; constant rate jumps by file position.
    for (const char* options : {"-V4", "-b 160"}) {
        SCOPED_TRACE(options);
        const std::string mp3 = lame_encode(dir, "long", values, 2, 44100, options);
        const samples_t expected = read_file(mp3);
        zuv_format_t* ft = zuv_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        samples_t got(2000);
        for (size_t frame : {size_t{300000}, size_t{100}, size_t{1152 * 70 + 5}, size_t{5000}}) {
            ASSERT_EQ(zuv_seek(ft, frame * 2, SEEK_SET), ZUV_SUCCESS) << frame;
            ASSERT_EQ(zuv_read(ft, got.data(), got.size()), got.size()) << frame;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + static_cast<long>(frame * 2)))
                << frame;
        }
        zuv_close(ft);
    }
}

TEST(Mp3Read, InformationDisplay)
{
    zt::scratch_dir dir;
    const std::string mp3 =
        lame_encode(dir, "info", source_values(1, 22050), 1, 22050, "-V4 --tt Shown");
    const zt::run_result r = zt::run("zuvi", {mp3});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"Channels       : 1", "Sample Rate    : 22050", "Precision      : 16-bit",
                             "Sample Encoding: MPEG audio (layer I, II or III)", "Title=Shown",
                             "Duration       : 00:00:01.07 = 23616 samples"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST(Mp3Read, TrimSeeksInTheFile)
{
    zt::scratch_dir dir;
    const std::string mp3 = lame_encode(dir, "long", source_values(2, 44100 * 6), 2, 44100, "-V3");
    const std::string whole = dir.file("whole.s16"), cut = dir.file("cut.s16");
    ASSERT_EQ(zt::run("zuv", {mp3, whole}).status, 0);
    const zt::run_result r = zt::run("zuv", {"-V4", mp3, cut, "trim", "4", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("optimize_trim successful"), std::string::npos) << r.err;
    const std::string all = zt::read_file(whole);
    ASSERT_GE(all.size(), 4u * 44100 * 4 + 22050 * 4);
    EXPECT_TRUE(zt::read_file(cut) == all.substr(4 * 44100 * 4, 22050 * 4));
}

// ------------------------------------------------------------ writing

std::string write_input(const zt::scratch_dir& dir, const std::vector<int16_t>& values)
{
    const std::string in = dir.file("in.s16");
    zt::write_file(in, zt::bytes_of(values));
    return in;
}

TEST(Mp3Write, ConstantAndVariableRatesDecodeInLame)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> values = source_values(2, 44100 * 2);
    const std::string in = write_input(dir, values);
    const struct {
        const char* c;
        unsigned bitrate_index;  // of the first audio frame; 0: variable
        bool info_frame;
    } cases[] = {{"128", 9, false}, {"128.2", 9, false}, {"-4.2", 0, true}, {"0", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.c);
        const std::string out = dir.file("out.mp3");
        const zt::run_result r = zt::run("zuv", {"-V3", "-r", "44100", "-c", "2", in, "-C", c.c, out});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file = zt::read_file(out);
        const size_t frame = first_frame(file);
        ASSERT_LT(frame + 40, file.size());
        EXPECT_EQ(file.compare(frame + 36, 4, "Xing") == 0, c.info_frame);
        if (c.bitrate_index) {
            EXPECT_EQ(uint8_t(file[frame + 2]) >> 4, c.bitrate_index);
        }
        const std::vector<int16_t> decoded = lame_decode(out);
        if (c.info_frame) {
            // The information frame tells lame the delay and padding: exact length.
            EXPECT_EQ(decoded.size(), values.size());
        } else {
            ASSERT_GE(decoded.size(), values.size() + lame_decode_offset * 2 - 1152 * 2);
        }
        const size_t skip = c.info_frame ? 0 : (lame_decode_offset - 529) * 2;
        EXPECT_GT(zt::snr_db(std::vector<int16_t>(decoded.begin() + static_cast<long>(skip), decoded.end()),
                             values),
                  15);
    }
    EXPECT_NE(zt::run("zuv", {"-V3", "-r", "44100", "-c", "2", in, "-C", "-4.2", dir.file("q.mp3")})
                  .err.find("lame_set_quality(2)"),
              std::string::npos);
}

TEST(Mp3Write, CommentsBecomeId3TagsWithTheRealLength)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> values = source_values(2, 30000);
    const std::string in = write_input(dir, values);
    const std::string out = dir.file("tagged.mp3");
    // Read from a pipe, the length is unknown when the tag is first written.
    const zt::run_result r = zt::run(
        "zuv", {"-V4", "-t", "s16", "-r", "44100", "-c", "2", "-", "--comment", "Title=A title",
                "--add-comment", "Artist=Someone", "--add-comment", "Album=Album", "--add-comment",
                "Year=2001", "--add-comment", "Tracknumber=7", "--add-comment", "Genre=Jazz",
                "--add-comment", "Comment=Said", "--add-comment", "Discnumber=1", out},
        zt::read_file(in));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Rewrote Id3v2 tag"), std::string::npos) << r.err;
    const std::string file = zt::read_file(out);
    EXPECT_EQ(file.compare(0, 3, "ID3"), 0);
    EXPECT_NE(file.find("TLEN"), std::string::npos);
    // The frames as another reader sees them: identifier, then the text.
    for (const char* frame : {"TIT2", "TPE1", "TALB", "TYER", "TRCK", "TCON", "COMM", "TPOS"})
        EXPECT_NE(file.find(frame), std::string::npos) << frame;
    EXPECT_NE(file.find("A title"), std::string::npos);

    zuv_format_t* ft = zuv_open_read(out.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(zt::comments_of(ft),
              (std::vector<std::string>{"Title=A title", "Artist=Someone", "Album=Album", "Tracknumber=7",
                                        "Year=2001", "Genre=Jazz", "Comment=Said", "Discnumber=1"}));
    // The tag's length in milliseconds is the input's.
    EXPECT_NEAR(static_cast<double>(ft->signal.length), static_cast<double>(values.size()), 2 * 45);
    zuv_close(ft);
    EXPECT_EQ(lame_decode(out).size() % 2, 0u);
}

TEST(Mp3Write, RefusedAndWarnedCases)
{
    zt::scratch_dir dir;
    const std::string in = write_input(dir, source_values(2, 4410));
    zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "-t", "mp2", dir.file("x.mp2")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("ZuV was compiled without MP2 encoding support"), std::string::npos) << r.err;
    EXPECT_FALSE(zt::file_exists(dir.file("x.mp2")));

    r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "-C", "-2", "-t", "mp3", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("unable to write VBR tag because we can't seek"), std::string::npos) << r.err;

    r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "-C", "-12", dir.file("bad.mp3")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("lame_set_VBR_q(12) failed (should be between 0 and 9)"), std::string::npos)
        << r.err;
}

// ------------------------------------------------------------ bad input

TEST(Mp3BadInput, DamagedFilesEndInAnOrderlyWay)
{
    zt::scratch_dir dir;
    const std::string mp3 =
        lame_encode(dir, "good", source_values(2, 60000), 2, 44100, "-V2 --id3v2-only --tt x");
    const std::string good = zt::read_file(mp3);
    std::string huge_tag = good;  // a tag size far beyond the file
    huge_tag[6] = 0x7f;
    std::string huge_count = good;  // an information frame counting 2^32 - 1 frames
    const size_t mark = huge_count.find("Xing");
    ASSERT_NE(mark, std::string::npos);
    huge_count.replace(mark + 8, 4, "\xff\xff\xff\xff", 4);
    zt::expect_orderly_ends(dir,
                            {
                                {"cut_in_audio", good.substr(0, good.size() / 2), false},
                                {"cut_in_tag", good.substr(0, 12), true},
                                {"huge_tag", huge_tag, false},
                                {"huge_count", huge_count, false},
                                {"bits_flipped", zt::with_bytes_inverted(good, 3000, 701), false},
                                {"noise", zt::noise_bytes(9, 20000), false},
                                {"zeros", std::string(5000, '\0'), true},
                                {"empty", "", true},
                            },
                            "mp3");
    const zt::run_result r = zt::run("zuv", {dir.file("zeros.mp3"), dir.file("out.s16")});
    EXPECT_NE(r.err.find("No valid MP3 frame found"), std::string::npos) << r.err;

    // The impossible frame count gives way to counting the frames.
    zuv_uint64_t length = 0;
    const samples_t got = read_file(dir.file("huge_count.mp3"), &length);
    EXPECT_EQ(length, got.size());
    EXPECT_EQ(length, read_file(mp3).size());
}

}  // namespace
