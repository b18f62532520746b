// Psion Record (A-law and framed IMA ADPCM) and Maxis XA: the frames and
// header written, agreement of the framed ADPCM with the headerless IMA
// coder, the XA predictor, and damaged headers.
#include "format_check.h"

#include <cmath>
#include <cstring>

namespace {

using fc::samples_t;

// The length of 41 is explicit because the literal holds zero bytes; built without it, the string
// would stop after its first byte.
const std::string k_prc_id("\x37\x00\x00\x10\x6D\x00\x00\x10\x7E\x00\x00\x10\xCF\xAC\x08\x55\x14\x00\x00\x00\x04"
                           "\x52\x00\x00\x10\x34\x00\x00\x00\x89\x00\x00\x10\x25\x00\x00\x00\x7E\x00\x00\x10",
                           41);

std::string prc_header(uint32_t samples, uint32_t encoding, unsigned volume = 3, const std::string& name = "*record.app")
{
    // Adds up to 72 bytes: 41 + 11 for the name, then 20 for the fields, which puts samples at 52,
    // encoding at 56 and volume at 62. A substitute name must also have 11 characters or the later
    // offsets move.
    return k_prc_id + name + fc::bytes(false).u32(samples).u32(encoding).u16(0).u8(volume).u8(0).u32(0).u32(0).data;
}

// Clearing the low 16 bits leaves values a 16-bit coder can take without rounding. At 0.05 radians
// a step, one cycle lasts about 126 samples.
samples_t tone(size_t n, double amplitude = 0.5)
{
    samples_t s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = zuv_sample_t(std::lround(amplitude * 2147483647.0 * std::sin(0.05 * double(i)))) & ~0xFFFF;
    return s;
}

TEST(PsionRecord, ImaFramesAsWritten)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.prc");
    const samples_t s = tone(1000);
    ASSERT_TRUE(fc::write_here(path, "prc", ZUV_ENCODING_IMA_ADPCM, 4, 1, 8000, s));
    const std::string f = zt::read_file(path);
    // The 1000 samples split into frames of 800 and 200, and two 4-bit codes share a byte, giving
    // 400 and 100 bytes. The first frame has 8 bytes in front and the second 7, so the file is 587
    // bytes long.
    ASSERT_EQ(f.size(), 72u + 8 + 400 + 7 + 100);
    EXPECT_EQ(f.substr(0, 41), k_prc_id);
    EXPECT_EQ(f.substr(41, 11), "*record.app");
    EXPECT_EQ(fc::le32(f, 52), 1000u);
    EXPECT_EQ(fc::le32(f, 56), 0x100001A1u);
    EXPECT_EQ(f[62], 3);
    // This field counts everything after the 72-byte header, frame prefixes included: 515 bytes.
    EXPECT_EQ(fc::le32(f, 68), 8u + 400 + 7 + 100);
    EXPECT_EQ(f.substr(72, 4), "\x81\x0C\x51\x06");
    EXPECT_EQ(fc::le32(f, 76), 800u);
    const size_t second = 72 + 8 + 400;
    EXPECT_EQ(f.substr(second, 3), "\x21\x03\xD0");
    EXPECT_EQ(fc::le32(f, second + 3), 200u);

    // Each frame's codes are a headerless IMA stream of their own.
    samples_t expected;
    // Decoding each piece from a fresh start and joining the results proves that the coder's state
    // is reset between frames; state carried over would change the last 200 samples.
    for (const auto& [at, bytes] : {std::pair<size_t, size_t>{80, 400}, {second + 7, 100}}) {
        zt::write_file(dir.file("frame.ima"), f.substr(at, bytes));
        zuv_signalinfo_t signal{8000, 1, 0, 0, nullptr};
        const fc::opened frame = fc::read_here(dir.file("frame.ima"), "ima", &signal);
        expected.insert(expected.end(), frame.samples.begin(), frame.samples.end());
    }
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.signal.length, 1000u);
    EXPECT_EQ(back.encoding.encoding, ZUV_ENCODING_IMA_ADPCM);
    EXPECT_EQ(back.samples, expected);
    // The ratio of signal power to error power must exceed 20 dB, meaning the error has less than
    // a hundredth of the tone's power. This catches a coder that agrees with itself but follows
    // the input badly.
    double error = 0, power = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        error += std::pow(double(back.samples[i]) - s[i], 2);
        power += std::pow(double(s[i]), 2);
    }
    EXPECT_GT(10 * std::log10(power / error), 20);  // the coder follows the tone

    zuv_format_t* in = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    // Seeking is refused for the framed coding, and the refusal must not disturb the position: the
    // reads below still start with the first frame.
    EXPECT_NE(zuv_seek(in, 100, 0), ZUV_SUCCESS);
    zuv_sample_t buf[1000];
    EXPECT_EQ(zuv_read(in, buf, 1000), 800u);  // a read never crosses a frame
    EXPECT_EQ(zuv_read(in, buf, 1000), 200u);
    zuv_close(in);
}

TEST(PsionRecord, AlawIsPlainAndSeeks)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.prc");
    samples_t s = tone(301);
    ASSERT_TRUE(fc::write_here(path, "prc", ZUV_ENCODING_ALAW, 8, 1, 8000, s));
    const std::string f = zt::read_file(path);
    // A-law takes one byte per sample and has no frames, so an odd count such as 301 needs no
    // padding.
    ASSERT_EQ(f.size(), 72u + 301);
    EXPECT_EQ(fc::le32(f, 52), 301u);
    EXPECT_EQ(fc::le32(f, 56), 0u);
    EXPECT_EQ(fc::le32(f, 68), 301u);

    // The same A-law bytes as a headerless file give the same samples.
    zt::write_file(dir.file("a.al"), f.substr(72));
    zuv_signalinfo_t signal{8000, 1, 0, 0, nullptr};
    const fc::opened plain = fc::read_here(dir.file("a.al"), "al", &signal);
    zt::message_capture messages(3);
    // The caller asks for a rate and channel count the format cannot have. The open still
    // succeeds, with a message for each value replaced.
    zuv_signalinfo_t user{16000, 2, 0, 0, nullptr};
    zuv_format_t* in = zuv_open_read(path.c_str(), &user, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(messages.contains("PRC only supports 8 kHz; overriding."));
    EXPECT_TRUE(messages.contains("PRC only supports 1 channel; overriding."));
    EXPECT_EQ(in->signal.rate, 8000);
    EXPECT_EQ(in->signal.channels, 1u);
    // Positions count from zero, so 300 is the last of 301 samples, and a request for four returns
    // one.
    ASSERT_EQ(zuv_seek(in, 300, 0), ZUV_SUCCESS);
    zuv_sample_t last[4];
    ASSERT_EQ(zuv_read(in, last, 4), 1u);
    EXPECT_EQ(last[0], plain.samples[300]);
    zuv_close(in);
}

TEST(PsionRecord, DamagedHeaders)
{
    // Each case damages one part of the header: the identification, the byte before the name ('+'
    // is code 43), the name itself, and the encoding number.
    struct bad_case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {std::string(80, 'x'), "Not a Psion Record file"},
        {prc_header(0, 0, 3, "+record.app"), "Invalid length byte for application name string 43"},
        {prc_header(0, 0, 3, "*recorD.apX"), "Invalid application name string recorD.apX"},
        {prc_header(0, 7), "Unrecognised encoding"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        fc::expect_refused(dir.file("bad.prc"), c.bytes, c.message, "prc");
    }
    zt::message_capture messages(2);
    // An out-of-range volume draws a warning and nothing more. The header's last field is zero
    // here, yet both data bytes must still be read.
    zt::write_file(dir.file("v.prc"), prc_header(2, 0, 9) + "\x55\x55");
    const fc::opened loud = fc::read_here(dir.file("v.prc"));
    EXPECT_TRUE(loud.ok);
    EXPECT_TRUE(messages.contains("Volume 9 outside range 1..5"));
    EXPECT_EQ(loud.samples.size(), 2u);
}

// -------------------------------------------------------------------- XA

std::string xa_header(const char* magic, unsigned channels, uint32_t rate, unsigned align, unsigned bits,
                      uint32_t byte_rate)
{
    // Four bytes are taken by count, so the zero bytes in magic words such as XA\0\0 are kept. The
    // byte rate is the last parameter but is written before the alignment; the whole header takes
    // 24 bytes.
    return std::string(magic, 4) + fc::bytes(false).u32(0).u16(1).u16(channels).u32(rate).u32(byte_rate).u16(align)
                                       .u16(bits).data;
}

// The predictor as the format describes it, sample by sample.
struct reference_xa {
    int cur = 0, prev = 0;
    int next(int code, int c1, int c2, int shift)
    {
        // Moving the 4-bit code to the top of the word lets the right shift below extend its sign.
        // The shift is done unsigned because codes of 8 and above reach the sign bit.
        const int placed = int(uint32_t(code) << 28);
        // The coefficients are in 1/256ths, and adding 128 rounds before the final shift. From
        // silence, code 1 with shift 20 gives (256 + 128) >> 8 = 1.
        int v = ((placed >> shift) + cur * c1 + prev * c2 + 128) >> 8;
        // The value is limited before it is stored, so later predictions build on the clamped
        // sample.
        v = std::max(-32768, std::min(32767, v));
        prev = cur;
        cur = v;
        return v;
    }
};

TEST(MaxisXa, DecodesBlocksWithThePredictor)
{
    zt::scratch_dir dir;
    // Stereo, two blocks: header bytes 0x24 (c1 460, c2 -208, shift 12) and
    // 0x0C (c1 0, c2 0, shift 20) for the first, 0x1A and 0x31 for the second.
    std::string blocks;
    // A fixed seed makes the pseudo-random codes the same on every run, so a mismatch can be
    // reproduced.
    uint32_t seed = 7;
    const uint8_t headers[2][2] = {{0x24, 0x0C}, {0x1A, 0x31}};
    for (const auto& h : headers) {
        blocks.push_back(char(h[0]));
        blocks.push_back(char(h[1]));
        for (int i = 0; i < 28; ++i) {
            seed = seed * 1103515245u + 12345u;
            blocks.push_back(char(seed >> 24));
        }
    }
    const std::string path = dir.file("s.xa");
    zt::write_file(path, xa_header("XAJ\0", 2, 22050, 4, 16, 88200) + blocks);

    // Indexed by the high half of a header byte, while the low half plus 8 is the shift. So 0x1A
    // selects 240 and 0 with shift 18, and 0x31 selects 392 and -220 with shift 9.
    static const int c1s[] = {0, 240, 460, 392}, c2s[] = {0, 0, -208, -220};
    samples_t expected;
    // One predictor per channel, declared outside the block loop because its history runs on from
    // one block into the next.
    reference_xa ref[2];
    for (int b = 0; b < 2; ++b) {
        const uint8_t* block = reinterpret_cast<const uint8_t*>(blocks.data()) + 30 * b;
        for (int g = 0; g < 14; ++g)
            for (int half = 0; half < 2; ++half)
                for (int c = 0; c < 2; ++c) {
                    // After the two header bytes the channels alternate byte by byte, high half
                    // first. A group of two bytes therefore yields four interleaved samples, and a
                    // 30-byte block yields 56.
                    const uint8_t byte = block[2 + 2 * g + c];
                    const int k = block[c] >> 4, shift = (block[c] & 0x0F) + 8;
                    const int code = half ? byte & 0x0F : byte >> 4;
                    expected.push_back(ref[c].next(code, c1s[k], c2s[k], shift) * 65536);
                }
    }
    const fc::opened o = fc::read_here(path);  // requests of 1001 end inside groups
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.signal.rate, 22050);
    EXPECT_EQ(o.signal.channels, 2u);
    EXPECT_EQ(o.samples, expected);

    // Requests of odd sizes resume inside a group.
    zuv_format_t* in = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    samples_t pieces;
    zuv_sample_t buf[3];
    // Groups hold four samples, so reads of three keep stopping inside one. The 112 samples arrive
    // as 37 full reads and a last one of a single sample.
    for (size_t got; (got = zuv_read(in, buf, 3)) > 0;)
        pieces.insert(pieces.end(), buf, buf + got);
    EXPECT_EQ(pieces, expected);
    EXPECT_EQ(in->zuv_errno, 0);  // the end after the last whole block is no failure
    zuv_close(in);

    // Mono, 15 bytes a block, 28 samples each; a cut block is a premature end.
    zt::write_file(path, xa_header("XA\0\0", 1, 8000, 2, 16, 16000) + blocks.substr(0, 15 * 3 + 5));
    in = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    zuv_sample_t mono[200];
    // Three whole blocks of 28 samples make 84. The five bytes left over are no block, so the next
    // read returns nothing and the error text is set.
    EXPECT_EQ(zuv_read(in, mono, 200), 84u);
    EXPECT_EQ(zuv_read(in, mono, 200), 0u);
    EXPECT_STREQ(in->zuv_errstr, "Premature EOF on .xa input file");
    zuv_close(in);
}

TEST(MaxisXa, HeaderChecksAndCorrections)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("h.xa");
    // For two 16-bit channels the alignment should be 4 and the byte rate 8000 * 4 = 32000. Both
    // wrong values are replaced with a message, and the 30 zero bytes still decode as one stereo
    // block of 56 samples.
    zt::write_file(path, xa_header("XAI\0", 2, 8000, 7, 16, 1) + std::string(30, '\0'));
    zt::message_capture messages(3);
    const fc::opened o = fc::read_here(path);
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(messages.contains("Invalid sample alignment value 7.  Assuming 4."));
    EXPECT_TRUE(messages.contains("Invalid dwAvgByteRate value 1.  Assuming 32000."));
    EXPECT_EQ(o.samples.size(), 56u);

    // Unlike the alignment and byte rate, these faults cannot be corrected from the other fields,
    // so the open must fail. The zero-channel header has matching zeros for both of those.
    struct bad_case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"XAB" + std::string(40, '\0'), "XA: Header not found"},
        {xa_header("XA\0\0", 1, 8000, 2, 8, 16000), "8-bit sample resolution not supported."},
        {xa_header("XA\0\0", 0, 8000, 0, 16, 0) + std::string(30, '\0'), "XA: header has 0 channels"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        fc::expect_refused(dir.file("bad.xa"), c.bytes, c.message, "xa");
    }
}

}  // namespace
