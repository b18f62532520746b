// The Creative VOC handler: agreement with libsndfile both ways, the blocks
// written (rate codes, extended and new-format blocks, continuation past the
// 24-bit length, the empty file), every block type read, Creative ADPCM, and
// damaged files that must fail cleanly.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/adpcms.h"
#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::sh;

// Assembles a little-endian field of up to four bytes from a file image. The bytes 2E 01 00 read
// with bytes = 3 give 0x00012E, 302. Indexing is unchecked, so tests assert the size of the image
// before they look into it.
unsigned le(const std::string& s, size_t at, unsigned bytes)
{
    unsigned v = 0;
    // The test runs before the decrement, so the body sees bytes - 1 down to 0, highest byte
    // first, and the unsigned index is never used after it wraps. The uint8_t cast in the body
    // keeps a char of 0x80 or more from being sign-extended over the bytes already gathered.
    for (unsigned i = bytes; i-- > 0;)
        v = v << 8 | uint8_t(s[at + i]);
    return v;
}

// A file image built block by block.
struct voc_bytes {
    // The length 26 has to be given because the image holds a zero byte at offset 21, where a
    // plain C string would end. The last six bytes are three little-endian values, 26, 0x010A and
    // 0x1129, the same ones expect_file_header looks for.
    std::string data = std::string("Creative Voice File\x1a\x1a\x00\x0a\x01\x29\x11", 26);

    // The cast to char keeps just the low eight bits, which the wider writers build on: they pass
    // shifted values down without masking the top part. Returning *this lets a whole file be
    // written as one chain of calls.
    voc_bytes& u8(unsigned v) { data.push_back(char(v)); return *this; }
    voc_bytes& u16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
    voc_bytes& u24(unsigned v) { return u16(v & 0xFFFF).u8(v >> 16); }
    voc_bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    voc_bytes& raw(const std::string& s) { data += s; return *this; }
    // The 24-bit length counts the body alone, not the four bytes of type and length before it. A
    // body longer than 0xFFFFFF would have the top of its length cut off without notice.
    voc_bytes& block(unsigned type, const std::string& body) { return u8(type).u24(unsigned(body.size())).raw(body); }

    // The rate code and format bytes belong to the body, so three samples make a block length of
    // 5.
    voc_bytes& sound(unsigned code, unsigned format, const std::string& samples)
    {
        // The braces choose the initializer-list constructor, giving a string of exactly these two
        // characters. With parentheses the first value would be taken as a repeat count.
        return block(1, std::string{char(code), char(format)} + samples);
    }
    // Twelve bytes stand before the samples and count in the length: rate 4, bits 1, channels 1,
    // format 2 and four zero bytes.
    voc_bytes& new_sound(uint32_t rate, unsigned bits, unsigned channels, unsigned format, const std::string& samples)
    {
        voc_bytes body;
        // A new voc_bytes starts out holding the file signature, which must go before the object
        // can serve as a plain byte builder for the block body.
        body.data.clear();
        body.u32(rate).u8(bits).u8(channels).u16(format).u32(0).raw(samples);
        return block(9, body.data);
    }
    // The period is stored as given, low byte first, and readers are expected to produce that many
    // samples at the rate of the code: silence(4, 131) stands for four.
    voc_bytes& silence(unsigned period, unsigned code)
    {
        return block(3, std::string{char(period & 0xFF), char(period >> 8), char(code)});
    }
    // The terminator is a lone zero type byte with no length after it.
    voc_bytes& end() { return u8(0); }
};

// Reads in requests of the given size until zuv_read returns 0, which happens at an error as well
// as at the end. With keep set, the handle stays open so that the caller can look at its format or
// error, and the caller must close it. If the open fails, *keep is not touched, so callers set it
// to nullptr first and check it afterwards.
samples_t read_all(const std::string& path, size_t request = 777, zuv_format_t** keep = nullptr)
{
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (!ft) {
        ADD_FAILURE() << "can't open " << path;
        return {};
    }
    samples_t out;
    std::vector<zuv_sample_t> buf(request);
    for (size_t got; (got = zuv_read(ft, buf.data(), request)) > 0;)
        out.insert(out.end(), buf.begin(), buf.begin() + long(got));
    if (keep)
        *keep = ft;
    else
        zuv_close(ft);
    return out;
}

// Gives the internal samples that unsigned 8-bit data should decode to: 0x80 is zero and 0xFF is
// 0x7F000000. The cast matters where char is signed, since 0x90 would otherwise reach the macro as
// a negative number.
samples_t from_u8(const std::string& bytes)
{
    samples_t out;
    for (char c : bytes)
        out.push_back(ZUV_UNSIGNED_TO_SAMPLE(8, uint8_t(c)));
    return out;
}

// Decodes through the command-line program instead of the library calls of read_all. The result is
// the raw bytes, four to a sample, so two files can be compared as strings.
std::string read_raw_s32(const std::string& path)
{
    zt::scratch_dir dir;
    const zt::run_result r = zt::run("zuv", {path, "-t", "s32", dir.file("o.raw")});
    EXPECT_EQ(r.status, 0) << r.err;
    return zt::read_file(dir.file("o.raw"));
}

// Noise sources for libsndfile, written by the program itself.
std::string make_source_wav(const zt::scratch_dir& dir, unsigned channels, const char* rate)
{
    // An odd number of frames makes the mono sample count odd too, which brings out padding to
    // even sizes.
    std::vector<int16_t> values(channels * 3001);
    uint32_t seed = 777;
    // A linear congruential generator with a fixed seed, so each run and each call gives the same
    // noise. The state wraps modulo 2^32, and the upper half is used because the low bits of such
    // a generator repeat after short periods.
    for (int16_t& v : values) {
        seed = seed * 1103515245u + 12345u;
        v = int16_t(seed >> 16);
    }
    // The WAV is named after the channel count, so mono and stereo sources can stand side by side,
    // while a second call with the same count replaces the earlier file, whatever its rate.
    const std::string raw = dir.file("src.raw"), wav = dir.file("src" + std::to_string(channels) + ".wav");
    zt::write_file(raw, zt::bytes_of(values));
    EXPECT_EQ(zt::run("zuv", {"-r", rate, "-c", std::to_string(channels), "-t", "s16", raw, wav}).status, 0);
    return wav;
}

// ------------------------------------------------------ libsndfile agreement

TEST(VocSndfile, FilesWrittenByLibsndfileDecodeAlike)
{
    ZT_REQUIRE_PROGRAM("sndfile-convert");
    zt::scratch_dir dir;
    for (unsigned channels : {1u, 2u}) {
        const std::string source = make_source_wav(dir, channels, "11025");
        for (const char* option : {"-pcm16", "-pcmu8", "-ulaw", "-alaw"}) {
            SCOPED_TRACE(std::string(option) + " " + std::to_string(channels));
            const std::string file = dir.file("x.voc"), ref = dir.file("ref.wav");
            ASSERT_TRUE(sh("sndfile-convert " + std::string(option) + " " + source + " " + file));
            ASSERT_TRUE(sh("sndfile-convert -pcm32 " + file + " " + ref));
            // Its G.711 writer pads an odd count with a sample, which it reads back too.
            const std::string ours = read_raw_s32(file);
            // 3001 frames of four-byte samples are 12004 bytes in mono. The lower bound also keeps
            // the comparison below from passing on two empty results.
            EXPECT_GE(ours.size(), 3001u * channels * 4);
            // Both sides pass through the same program, ours from the VOC file and the reference
            // from a WAV that libsndfile decoded, so a difference points to the VOC decoding.
            EXPECT_EQ(ours, read_raw_s32(ref));
        }
    }
}

struct sf_view {
    // Value-initialised because sf_open wants the format field to be zero when it opens a file for
    // reading.
    SF_INFO info{};
    std::vector<int> samples;
};

sf_view sf_read_all(const std::string& path)
{
    sf_view v;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &v.info);
    if (!f) {
        ADD_FAILURE() << "libsndfile can't open " << path << ": " << sf_strerror(nullptr);
        return v;
    }
    v.samples.resize(size_t(v.info.frames * v.info.channels));
    // Shrinks the vector to the number of items really read. Without this a file shorter than its
    // header claims would end in zeros that look like decoded samples.
    v.samples.resize(size_t(sf_read_int(f, v.samples.data(), sf_count_t(v.samples.size()))));
    sf_close(f);
    return v;
}

TEST(VocSndfile, FilesWrittenHereReadBackByLibsndfile)
{
    ZT_REQUIRE_PROGRAM("sndfile-convert");
    struct out_case {
        unsigned channels;
        const char* rate;
        const char* bits;
        int expected_rate;  // as libsndfile reads the rate code back
    };
    // The rows reach the different block layouts: a plain sound block for 8-bit mono, an extended
    // block before it for 8-bit stereo, and the new-format block for 16 bits and for the two rates
    // too low for a rate code.
    const out_case cases[] = {
        {1, "8000", "8", 8000},   {2, "22050", "8", 22050}, {1, "44100", "16", 44100},
        {2, "48000", "16", 48000}, {1, "3000", "8", 3000},  {2, "1500", "8", 1500},
    };
    zt::scratch_dir dir;
    for (const out_case& c : cases) {
        SCOPED_TRACE(std::string(c.bits) + " bits, " + c.rate + " Hz, " + std::to_string(c.channels));
        const std::string source = make_source_wav(dir, c.channels, c.rate);
        const std::string file = dir.file("o.voc");
        const zt::run_result r = zt::run("zuv", {source, "-b", c.bits, file});
        ASSERT_EQ(r.status, 0) << r.err;

        const sf_view theirs = sf_read_all(file);
        EXPECT_EQ(theirs.info.channels, int(c.channels));
        // The rate codes hold a rounded divisor, so the rate may come back slightly off. Stereo at
        // 22050 Hz is stored as 59731, which gives 256000000 / 5805 / 2 = 22049.96, or 22049 when
        // truncated.
        EXPECT_NEAR(theirs.info.samplerate, c.expected_rate, 1);
        const samples_t ours = read_all(file);
        ASSERT_EQ(ours.size(), 3001u * c.channels);
        EXPECT_EQ(samples_t(theirs.samples.begin(), theirs.samples.end()), ours);
        // The source has 16 bits, so only the 16-bit files can hold it exactly. For 8-bit output
        // the two readers are compared with each other and not with the source.
        if (!strcmp(c.bits, "16")) {
            EXPECT_EQ(zt::values_of<zuv_sample_t>(read_raw_s32(source)), ours);
        }
    }
}

// ------------------------------------------------------------ writing

std::string write_file(const std::string& path, unsigned bits, unsigned channels, double rate, size_t samples)
{
    zuv_signalinfo_t signal{};
    signal.rate = rate;
    signal.channels = channels;
    zuv_encodinginfo_t e{};
    zuv_init_encodinginfo(&e);
    e.encoding = bits == 8 ? ZUV_ENCODING_UNSIGNED : ZUV_ENCODING_SIGN2;
    e.bits_per_sample = bits;
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &e, "voc", nullptr, nullptr);
    // A fatal ASSERT needs a function returning void, so this helper records the failure and
    // leaves by itself. The empty string it returns then fails the callers' size checks.
    EXPECT_NE(ft, nullptr);
    if (!ft)
        return "";
    samples_t s(samples);
    // For i below 256 all four bytes of the sample equal i, so sample 5 is 0x05050505 and
    // neighbours still differ after reduction to 8 bits. The product is unsigned, so large indexes
    // wrap instead of overflowing a signed type.
    for (size_t i = 0; i < samples; ++i)
        s[i] = zuv_sample_t(uint32_t(i) * 0x01010101u);
    // In pieces of changing size, as a chain gives them.
    for (size_t done = 0, piece = 1; done < samples; done += piece, piece = piece * 3 % 100000 + 1) {
        // The sizes run 1, 4, 13, 40, 121 and so on, which splits stereo frames between calls. The
        // last piece is cut to what remains, and the loop then advances by the cut size, so done
        // ends exactly at samples.
        piece = std::min(piece, samples - done);
        EXPECT_EQ(zuv_write(ft, s.data() + done, piece), piece);
    }
    // The file is read back after the close, so the returned image is the finished one with its
    // block lengths and terminator.
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    return zt::read_file(path);
}

// A failed ASSERT here leaves just this helper and the calling test goes on, which is why the
// tests also assert the full size before they index further into the image.
void expect_file_header(const std::string& f)
{
    ASSERT_GE(f.size(), 26u);
    EXPECT_EQ(f.substr(0, 20), std::string("Creative Voice File\x1a"));
    EXPECT_EQ(le(f, 20, 2), 26u);
    EXPECT_EQ(le(f, 22, 2), 0x010Au);
    EXPECT_EQ(le(f, 24, 2), 0x1129u);
}

TEST(VocWrite, MonoEightBitIsOneSoundBlock)
{
    zt::scratch_dir dir;
    const std::string f = write_file(dir.file("m.voc"), 8, 1, 8000, 300);
    expect_file_header(f);
    // Signature, type and length, rate code and format, samples, terminator: 333 bytes. The block
    // length below is 302 because it takes in the rate code and format bytes.
    ASSERT_EQ(f.size(), 26u + 4 + 2 + 300 + 1);
    EXPECT_EQ(uint8_t(f[26]), 1);
    EXPECT_EQ(le(f, 27, 3), 302u);
    EXPECT_EQ(uint8_t(f[30]), 131);  // 256 - 1000000 / 8000
    EXPECT_EQ(uint8_t(f[31]), 0);
    EXPECT_EQ(uint8_t(f.back()), 0);
}

TEST(VocWrite, StereoEightBitHasAnExtendedBlockFirst)
{
    zt::scratch_dir dir;
    const std::string f = write_file(dir.file("s.voc"), 8, 2, 22050, 300);
    expect_file_header(f);
    // The extended block adds eight bytes, four of header and four of body, so the sound block
    // starts at offset 34. The 16-bit rate field covers both channels: 2 * 22050 = 44100, and
    // 65536 - 5804.99 is stored as 59731.
    ASSERT_EQ(f.size(), 26u + 8 + 4 + 2 + 300 + 1);
    EXPECT_EQ(uint8_t(f[26]), 8);
    EXPECT_EQ(le(f, 27, 3), 4u);
    EXPECT_EQ(le(f, 30, 2), 59731u);  // 65536 - 256000000 / 44100
    EXPECT_EQ(uint8_t(f[32]), 0);
    EXPECT_EQ(uint8_t(f[33]), 1);
    EXPECT_EQ(uint8_t(f[34]), 1);
    EXPECT_EQ(le(f, 35, 3), 302u);
    EXPECT_EQ(uint8_t(f[39]), 0);
}

TEST(VocWrite, SixteenBitIsANewFormatBlock)
{
    zt::scratch_dir dir;
    const std::string f = write_file(dir.file("w.voc"), 16, 2, 44100, 300);
    expect_file_header(f);
    // The 300 samples are counted over both channels, that is 150 frames of four bytes, 600 bytes
    // in all. With the twelve bytes of format fields the block length becomes 612.
    ASSERT_EQ(f.size(), 26u + 4 + 12 + 600 + 1);
    EXPECT_EQ(uint8_t(f[26]), 9);
    EXPECT_EQ(le(f, 27, 3), 612u);
    EXPECT_EQ(le(f, 30, 4), 44100u);
    EXPECT_EQ(uint8_t(f[34]), 16);
    EXPECT_EQ(uint8_t(f[35]), 2);
    EXPECT_EQ(le(f, 36, 2), 4u);
    EXPECT_EQ(le(f, 38, 4), 0u);
    EXPECT_EQ(read_all(dir.file("w.voc")).size(), 300u);
}

// Below about 3922 Hz (mono) or 1953 Hz (stereo) the 8-bit rate fields
// would wrap; the new-format block holds any rate.
TEST(VocWrite, RatesTheRateCodesCantHoldUseTheNewFormatBlock)
{
    zt::scratch_dir dir;
    for (unsigned channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        // At 3000 Hz the mono code would be 256 - 333, and at 1500 Hz stereo the extended field
        // would be 65536 - 85333. Both are negative and can't be stored, though the data has only
        // 8 bits.
        const double rate = channels == 1 ? 3000 : 1500;
        const std::string path = dir.file("l.voc");
        const std::string f = write_file(path, 8, channels, rate, 300);
        ASSERT_GE(f.size(), 42u);
        EXPECT_EQ(uint8_t(f[26]), 9);
        EXPECT_EQ(le(f, 27, 3), 312u);
        EXPECT_EQ(le(f, 30, 4), unsigned(rate));
        EXPECT_EQ(uint8_t(f[34]), 8);
        EXPECT_EQ(uint8_t(f[35]), channels);
        EXPECT_EQ(le(f, 36, 2), 0u);
        zuv_format_t* ft = nullptr;
        EXPECT_EQ(read_all(path, 777, &ft).size(), 300u);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->signal.rate, rate);
        EXPECT_EQ(ft->signal.channels, channels);
        zuv_close(ft);
    }
}

TEST(VocWrite, NothingWrittenLeavesTheSignatureWhole)
{
    zt::scratch_dir dir;
    const std::string f = write_file(dir.file("e.voc"), 16, 1, 8000, 0);
    expect_file_header(f);
    // The header check above has settled the first 26 bytes, so this comparison fixes the rest:
    // one zero terminator, 27 bytes in all, and no block with an empty body.
    EXPECT_EQ(f, f.substr(0, 26) + std::string(1, '\0'));
}

// Past 16 MiB the 3-byte length can't count the data: it goes on in a
// continuation block, starting on a whole frame.
TEST(VocWrite, DataBeyondTheBlockLengthContinues)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("big.voc");
    // A frame is four bytes here, so this is 4194303 + 1000 frames, or 16781212 bytes, a little
    // more than one block can count.
    const size_t frames = (0xFFFFFF / 4) + 1000;
    const std::string f = write_file(path, 16, 2, 8000, 2 * frames);
    // Twelve bytes of the block length go to the format fields, and the division drops the part of
    // a frame left over: 16777203 becomes 16777200. The continuation then carries 16781212 -
    // 16777200 = 4012 bytes, which is 1003 whole frames.
    const unsigned first_data = (0xFFFFFF - 12) / 4 * 4;
    ASSERT_EQ(f.size(), 26u + 4 + 12 + 4 * frames + 4 + 1);
    EXPECT_EQ(uint8_t(f[26]), 9);
    EXPECT_EQ(le(f, 27, 3), 12 + first_data);
    const size_t second = 26 + 4 + 12 + first_data;
    EXPECT_EQ(uint8_t(f[second]), 2);
    EXPECT_EQ(le(f, second + 1, 3), 4 * frames - first_data);
    EXPECT_EQ(uint8_t(f.back()), 0);

    const samples_t ours = read_all(path, 65536);
    ASSERT_EQ(ours.size(), 2 * frames);
    // The odd step visits both channels in turn. The expected value is the written sample rounded
    // to 16 bits by adding half a step: sample 4099 was 0x13131303 and reads back as 0x1313.
    // ASSERT stops at the first mismatch instead of reporting thousands.
    for (size_t i = 0; i < ours.size(); i += 4099)
        ASSERT_EQ(ours[i], ZUV_SIGNED_TO_SAMPLE(16, int16_t((uint32_t(i) * 0x01010101u + 0x8000) >> 16))) << i;
    // (libsndfile reads no further than the first block's header: it takes
    // the rest of the file for samples, continuation header and terminator
    // included, so it is no reference here.)
}

TEST(VocWrite, PipeOutputIsRefused)
{
    zt::scratch_dir dir;
    const std::string source = make_source_wav(dir, 1, "8000");
    const zt::run_result r = zt::run("zuv", {source, "-t", "voc", "-"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Output .voc file must be a file, not a pipe"), std::string::npos) << r.err;
    // The refusal has to come before a single byte goes out, or the next program in a pipe would
    // receive the start of a broken file.
    EXPECT_TRUE(r.out.empty());
}

// ------------------------------------------------------------ reading

TEST(VocRead, EveryBlockTypeInOneFile)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("all.voc");
    // The lengths are spelled out as for the strings with zero bytes further down, where the
    // constructor would otherwise stop early.
    const std::string first("\x10\x20\x30", 3), second("\x40\x50", 2), third("\xF0", 1);
    zt::write_file(path, voc_bytes()
                             .sound(131, 0, first)
                             .block(5, "a text")
                             .block(4, std::string("\x07\x00", 2))  // marker 7
                             .block(6, std::string("\xFF\xFF", 2))
                             .block(2, second)
                             .block(7, "")
                             .block(0x42, "unknown")
                             .silence(4, 131)  // 4 samples at the data's rate
                             .block(2, third)
                             .end()
                             .raw("trailing bytes are not read")
                             .data);
    zt::message_capture messages(6);
    // Text, marker and repeat blocks give no samples, so the first continuation follows directly
    // on the sound block. The second one comes after the silence and must still be decoded in the
    // sound block's format.
    samples_t expected = from_u8(first + second);
    expected.insert(expected.end(), 4, 0);
    const samples_t tail = from_u8(third);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(read_all(path), expected);
    EXPECT_TRUE(messages.contains("VOC TEXT"));
    EXPECT_TRUE(messages.contains("skipping repeat loop"));
    EXPECT_TRUE(messages.contains("skipping unknown block code 66"));
}

TEST(VocRead, SilenceAtAnotherRateIsStretchedToTheDatas)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("s.voc");
    // Silence at 4000 Hz (code 6) in 8000 Hz data (code 131): 100 become 200.
    zt::write_file(path, voc_bytes().sound(131, 0, "\x81").silence(100, 6).end().data);
    zuv_format_t* ft = nullptr;
    const samples_t s = read_all(path, 777, &ft);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 8000);
    // Code 6 means 1000000 / 250 = 4000 Hz and code 131 means 1000000 / 125 = 8000 Hz, so the
    // silence doubles to 200 samples, and the one data sample before it makes 201.
    EXPECT_EQ(s.size(), 201u);
    zuv_close(ft);
}

TEST(VocRead, LeadingSilenceTakesTheFormatOfTheDataAfterIt)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("s.voc");
    const std::string pcm("\x34\x12\xCC\xED", 4);  // 0x1234, -0x1234
    zt::write_file(path, voc_bytes().silence(3, 131).sound(131, 4, pcm).end().data);
    zuv_format_t* ft = nullptr;
    // Requests of two samples make the three silent ones end in the middle of a request, at the
    // change from silence to data.
    const samples_t s = read_all(path, 2, &ft);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_SIGN2);
    EXPECT_EQ(ft->encoding.bits_per_sample, 16u);
    // The negative value is multiplied and not shifted, because shifting a negative number left is
    // undefined before C++20.
    EXPECT_EQ(s, (samples_t{0, 0, 0, 0x1234 << 16, -0x1234 * 65536}));
    zuv_close(ft);
}

TEST(VocRead, NewFormatBlocksOfEveryDecodedFormat)
{
    struct format_case {
        unsigned bits, format;
        std::string data;
        samples_t expected;
        zuv_encoding_t encoding;
    };
    // The G.711 values are on a 16-bit scale and moved up by 16 bits. In u-law 0x80 is the largest
    // positive value, 32124, and 0x7F is zero; A-law has no zero, so 0xD5 and 0x55 are the
    // smallest steps, 8 and -8.
    const format_case cases[] = {
        {8, 0, "\x80\xFF", {0, 0x7F << 24}, ZUV_ENCODING_UNSIGNED},
        {16, 4, std::string("\x00\x80\xFF\x7F", 4), {ZUV_SAMPLE_MIN, 0x7FFF << 16}, ZUV_ENCODING_SIGN2},
        {8, 7, "\x80\x7F", {32124 << 16, 0}, ZUV_ENCODING_ULAW},
        {8, 6, "\xD5\x55", {8 << 16, -8 * 65536}, ZUV_ENCODING_ALAW},
    };
    zt::scratch_dir dir;
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path = dir.file("n.voc");
        zt::write_file(path, voc_bytes().new_sound(11025, c.bits, 1, c.format, c.data).end().data);
        zuv_format_t* ft = nullptr;
        EXPECT_EQ(read_all(path, 777, &ft), c.expected);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->encoding.encoding, c.encoding);
        EXPECT_EQ(ft->signal.rate, 11025);
        zuv_close(ft);
    }
}

// Creative ADPCM: a reference byte, then codes from the top of each byte
// down; any request size gives the same samples.
TEST(VocRead, CreativeAdpcmOfEachWidth)
{
    struct adpcm_case {
        unsigned format, bits, row;
        // Splits one data byte into codes, first in time first. Upper bits are left in place, so
        // the comparison counts on kwo_adpcm_decode using only the low bits of a code.
        std::vector<int> (*codes)(uint8_t);
    };
    // For 0x17 the 4-bit row gives 1 and 7, and the 2-bit row gives 0, 1, 1, 3. The 3-bit row
    // gives 0, 5 and 6: its last code has just two bits left in the byte, and the shift fills the
    // missing low bit with zero.
    const adpcm_case cases[] = {
        {1, 4, kwo_adpcm_cl4, [](uint8_t u) { return std::vector<int>{u >> 4, u}; }},
        {2, 3, kwo_adpcm_cl3, [](uint8_t u) { return std::vector<int>{u >> 5, u >> 2, u << 1}; }},
        {3, 2, kwo_adpcm_cl2, [](uint8_t u) { return std::vector<int>{u >> 6, u >> 4, u >> 2, u}; }},
    };
    const std::string data("\x90\x17\xE4\x5B\xA2\x3C\xFF\x00\x81", 9);
    zt::scratch_dir dir;
    for (const adpcm_case& c : cases) {
        SCOPED_TRACE(c.bits);
        adpcm_t coder;
        // The reference byte sets the predictor on a 16-bit scale: 0x90 * 256 - 32768 = 4096. It
        // is also the first sample of the output, so the loop below starts at byte 1, and the
        // eight bytes left give 17, 25 or 33 samples in all.
        kwo_adpcm_init(&coder, c.row, uint8_t(data[0]) * 256 - 32768);
        samples_t expected{ZUV_UNSIGNED_TO_SAMPLE(8, uint8_t(data[0]))};
        for (size_t i = 1; i < data.size(); ++i)
            for (int code : c.codes(uint8_t(data[i])))
                expected.push_back(kwo_adpcm_decode(code, &coder) << 16);

        const std::string path = dir.file("a.voc");
        // Split over a sound block and a continuation.
        zt::write_file(path, voc_bytes().sound(131, c.format, data.substr(0, 4)).block(2, data.substr(4)).end().data);
        zuv_format_t* ft = nullptr;
        EXPECT_EQ(read_all(path, 777, &ft), expected);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_CL_ADPCM);
        EXPECT_EQ(ft->encoding.bits_per_sample, c.bits);
        zuv_close(ft);
        // These requests can end inside a byte, which holds two to four codes, so the decoder must
        // keep the remaining codes and its state for the next read.
        for (size_t request : {1, 2, 5})
            EXPECT_EQ(read_all(path, request), expected) << request;
    }
}

TEST(VocRead, TruncatedDataWarnsAndKeepsWhatIsThere)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("t.voc");
    const std::string whole = voc_bytes().sound(131, 0, std::string(100, '\x90')).end().data;
    // Dropping 51 bytes removes the terminator and 50 of the 100 samples, while the block header
    // still announces them all.
    zt::write_file(path, whole.substr(0, whole.size() - 51));
    zt::message_capture messages(2);
    EXPECT_EQ(read_all(path), from_u8(std::string(50, '\x90')));
    EXPECT_TRUE(messages.contains("VOC input: short file"));
}

TEST(VocRead, DamagedFilesFailCleanly)
{
    struct bad_case {
        std::string bytes;
        const char* message;
    };
    const std::string pcm = "\x80\x80";
    // Each entry breaks one thing. In the last one the extended block has a rate field of zero and
    // the sound block after it a usable code, and the zero must still be reported, as the extended
    // block's rate takes precedence.
    const bad_case cases[] = {
        {voc_bytes().data.substr(0, 12), "unexpected EOF in VOC header"},
        {"Creative Noise File" + voc_bytes().data.substr(19), "VOC file header incorrect"},
        {voc_bytes().end().data, "Input .voc file had no sound!"},
        {voc_bytes().block(5, "only text").end().data, "Input .voc file had no sound!"},
        {voc_bytes().sound(0, 0, pcm).end().data, "Sample rate is zero?"},
        {voc_bytes().silence(10, 0).end().data, "Silence sample rate is zero"},
        {voc_bytes().new_sound(0, 16, 1, 4, pcm).end().data, "Sample rate is zero?"},
        {voc_bytes().new_sound(8000, 0, 1, 4, pcm).end().data, "VOC format 4 can't have 0 bits per sample"},
        {voc_bytes().new_sound(8000, 8, 1, 4, pcm).end().data, "VOC format 4 can't have 8 bits per sample"},
        {voc_bytes().new_sound(8000, 8, 1, 5, pcm).end().data, "Unknown VOC format 5"},
        {voc_bytes().sound(131, 9, pcm).end().data, "Unknown VOC format 9"},
        {voc_bytes().new_sound(8000, 4, 1, 0x200, pcm).end().data, "Creative 16-bit ADPCM"},
        {voc_bytes().new_sound(8000, 16, 0, 4, pcm).end().data, "no channels"},
        {voc_bytes().block(8, std::string("\x00\x00\x00\x00", 4)).sound(1, 0, pcm).end().data, "Sample rate is zero?"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = dir.file("bad.voc");
        zt::write_file(path, c.bytes);
        // A fresh capture for each case, so a message left from an earlier file can't satisfy the
        // check.
        zt::message_capture messages(2);
        // The type is named so that a file with a damaged signature still reaches the VOC handler
        // instead of failing at type detection.
        zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, "voc");
        EXPECT_EQ(ft, nullptr);
        if (ft)
            zuv_close(ft);
        EXPECT_TRUE(messages.contains(c.message)) << (messages.lines().empty() ? "" : messages.lines()[0]);
        EXPECT_TRUE(messages.contains(path));
    }
}

// A later block that contradicts the first ends the data with its reason;
// the program fails and names it.
TEST(VocRead, ContradictingLaterBlocksEndTheData)
{
    struct later_case {
        std::string bytes;
        const char* message;
    };
    const std::string pcm(50, '\x90');
    const later_case cases[] = {
        {voc_bytes().sound(131, 0, pcm).sound(156, 0, pcm).end().data, "sample rate codes differ: 131 != 156"},
        {voc_bytes().sound(131, 0, pcm).sound(131, 4, pcm).end().data, "VOC data format changes from 0 to 4"},
        {voc_bytes().new_sound(8000, 8, 1, 0, pcm).new_sound(8000, 8, 2, 0, pcm).end().data,
         "VOC channel count changes from 1 to 2"},
    };
    zt::scratch_dir dir;
    for (const later_case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = dir.file("later.voc");
        zt::write_file(path, c.bytes);
        {
            zt::message_capture messages(2);
            zuv_format_t* ft = nullptr;
            // The 50 samples before the contradicting block must all arrive. The read then ends
            // with 0 just as at a normal end, so the reason can be found only in the handle's
            // error fields, which is why the handle is kept.
            EXPECT_EQ(read_all(path, 777, &ft).size(), pcm.size());
            ASSERT_NE(ft, nullptr);
            EXPECT_NE(ft->zuv_errno, 0);
            EXPECT_NE(std::string(ft->zuv_errstr).find(c.message), std::string::npos) << ft->zuv_errstr;
            zuv_close(ft);
        }
        const zt::run_result r = zt::run("zuv", {path, "-t", "u8", dir.file("o.raw")});
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(VocInfo, TypeEncodingBitsAndPrecision)
{
    struct info_case {
        std::string bytes;
        const char* encoding;
        const char* bits;
        const char* precision;
    };
    const std::string d(8, '\x90');
    const info_case cases[] = {
        {voc_bytes().sound(131, 0, d).end().data, "Unsigned Integer PCM", "8", "8"},
        {voc_bytes().new_sound(8000, 16, 1, 4, d).end().data, "Signed Integer PCM", "16", "16"},
        {voc_bytes().new_sound(8000, 8, 1, 7, d).end().data, "u-law", "8", "14"},
        {voc_bytes().new_sound(8000, 8, 1, 6, d).end().data, "A-law", "8", "13"},
        {voc_bytes().sound(131, 1, d).end().data, "CL ADPCM (from 8-bit)", "4", "8"},
        {voc_bytes().sound(131, 2, d).end().data, "CL ADPCM (from 8-bit)", "3", "8"},
        {voc_bytes().sound(131, 3, d).end().data, "CL ADPCM (from 8-bit)", "2", "8"},
    };
    zt::scratch_dir dir;
    for (const info_case& c : cases) {
        SCOPED_TRACE(c.encoding);
        const std::string path = dir.file("i.voc");
        zt::write_file(path, c.bytes);
        // Runs zuvi once for each field. The option prints that field alone with a newline, so the
        // whole output can be compared and extra text would show up.
        const auto field = [&](const char* option) {
            const zt::run_result r = zt::run("zuvi", {option, path});
            EXPECT_EQ(r.status, 0) << r.err;
            return r.out;
        };
        EXPECT_EQ(field("-t"), "voc\n");
        EXPECT_EQ(field("-e"), std::string(c.encoding) + "\n");
        EXPECT_EQ(field("-b"), std::string(c.bits) + "\n");
        EXPECT_EQ(field("-p"), std::string(c.precision) + "\n");
    }
}

}  // namespace
