// HCOM: Huffman-coded differences of 8-bit samples in a Macintosh FSSD file.
// Files written here decode bit-exactly at each rate; the layout of a small
// file worked by hand; trees for data with fewer than two distinct
// differences; clipping; damaged headers, trees and data.
#include "format_check.h"
#include "speech.h"
#include "tone_measure.h"

#include <cstring>
#include <sstream>

namespace {

using fc::samples_t;

// Samples an 8-bit unsigned file holds exactly.
samples_t from_bytes(const std::vector<uint8_t>& bytes)
{
    samples_t s;
    // Flipping the top bit turns offset binary into two's complement: 128 becomes 0, 255 becomes
    // 0x7F000000 and 0 becomes the lowest sample. The shift is done unsigned because the top bit
    // may be set.
    for (uint8_t b : bytes)
        s.push_back(zuv_sample_t(uint32_t(b ^ 0x80) << 24));
    return s;
}

// The result keeps the 16 significant bits of the clip, so it is the writer that must round to 8
// bits. That is why the round trip compares with rounded input and not with these values
// themselves.
samples_t speech_8bit(size_t n, double rate)
{
    samples_t s;
    for (int16_t v : zt::speech_clip(n, rate))
        s.push_back(zuv_sample_t(v) * 65536);
    return s;
}

// Prints the signal-to-noise ratio in dB of the second file against the first, both raw
// little-endian 32-bit integers. They become doubles before the subtraction, which could wrap in
// 32 bits.
const char* const k_snr_script = R"(
import sys
import numpy as np
a = np.fromfile(sys.argv[1], dtype='<i4').astype(np.float64)
b = np.fromfile(sys.argv[2], dtype='<i4').astype(np.float64)
print(10 * np.log10(np.sum(a ** 2) / np.sum((a - b) ** 2)))
)";

TEST(Hcom, SpeechRoundTripsBitExactlyAtEachRate)
{
    // The header stores a divisor of 22050 and not a rate. 22050 / 4 is 5512.5, but reading gives
    // the whole number 5512, so the expected rate has a field of its own.
    const struct {
        double rate;
        unsigned divisor;
        double read_rate;
    } cases[] = {{22050, 1, 22050}, {11025, 2, 11025}, {7350, 3, 7350}, {5512.5, 4, 5512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        zt::scratch_dir dir;
        const std::string path = dir.file("s.hcom");
        const samples_t s = speech_8bit(size_t(c.rate / 2), c.rate);
        ASSERT_TRUE(fc::write_here(path, "hcom", ZUV_ENCODING_HCOM, 8, 1, c.rate, s));
        const std::string f = zt::read_file(path);
        // The Mac header takes the first 128 bytes, with the file type at 65, and the data fork
        // starts at 128. Both parts are filled to multiples of 128 bytes.
        EXPECT_EQ(f.substr(65, 4), "FSSD");
        EXPECT_EQ(f.substr(128, 4), "HCOM");
        EXPECT_EQ(fc::be32(f, 144), c.divisor);
        EXPECT_EQ(f.size() % 128, 0u);
        const fc::opened back = fc::read_here(path);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.signal.rate, c.read_rate);
        EXPECT_EQ(back.signal.length, s.size());
        ASSERT_EQ(back.samples.size(), s.size());

        // Decoding is exact: writing what was read gives the same file.
        ASSERT_TRUE(fc::write_here(dir.file("again.hcom"), "hcom", ZUV_ENCODING_HCOM, 8, 1, c.rate, back.samples));
        EXPECT_EQ(zt::read_file(dir.file("again.hcom")), f);
        // Each sample is the input to 8 bits.
        for (size_t i = 0; i < s.size(); ++i)
            ASSERT_EQ(back.samples[i], zuv_sample_t(uint32_t(s[i] + 0x800000) & 0xFF000000u)) << i;

        // Only the ratio needs numpy; the exact comparisons above have already run without it.
        if (zt::have_numpy()) {
            zt::write_file(dir.file("a.i32"), zt::bytes_of(s));
            zt::write_file(dir.file("b.i32"), zt::bytes_of(back.samples));
            zt::write_file(dir.file("snr.py"), k_snr_script);
            std::istringstream out(zt::sh_output("/usr/bin/python3 " + dir.file("snr.py") + " " +
                                                 dir.file("a.i32") + " " + dir.file("b.i32")));
            // Starting from 0 makes the check fail if the script prints nothing.
            double snr = 0;
            out >> snr;
            EXPECT_GE(snr, 30.0);  // the 8-bit rounding's, and nothing more
        }
    }
}

// 128, 129, 129, 130: differences 1, 0, 1; value 1 twice, value 0 once.
TEST(Hcom, SmallFileAsWorkedByHand)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.hcom");
    ASSERT_TRUE(fc::write_here(path, "hcom", ZUV_ENCODING_HCOM, 8, 1, 22050, from_bytes({128, 129, 129, 130})));
    const std::string f = zt::read_file(path);
    // The fork's 40 bytes, filled up to 128, follow the 128-byte header.
    ASSERT_EQ(f.size(), 256u);
    EXPECT_EQ(f.substr(0, 3), std::string("\x00\x01" "A", 3));
    // Three dictionary entries of 4 bytes, one 4-byte word of codes, and 24 bytes for the 22-byte
    // HCOM header, a zero byte and the first sample. In the file, the dictionary starts at 150,
    // the first sample is at 163 and the codes run from 164 to 167.
    const size_t fork = 4 * 3 + 4 + 24;
    EXPECT_EQ(fc::be32(f, 83), fork);
    // The count is of samples, not differences: the first sample is stored as it is, so only three
    // of the four have codes.
    EXPECT_EQ(fc::be32(f, 132), 4u);
    EXPECT_EQ(fc::be32(f, 140), 1u);
    EXPECT_EQ(fc::be16(f, 148), 3u);
    // Root {1, 2}; leaf 0 (left, code 0); the value 1 in the copy at 2 (code 1).
    EXPECT_EQ(f.substr(150, 12), std::string("\x00\x01\x00\x02\xff\xff\x00\x00\xff\xff\x00\x01", 12));
    EXPECT_EQ(uint8_t(f[162]), 0);
    EXPECT_EQ(uint8_t(f[163]), 128);
    // Codes 1, 0, 1 from the top bit.
    EXPECT_EQ(fc::be32(f, 164), 0xA0000000u);
    // With a single word of codes, the checksum equals that word.
    EXPECT_EQ(fc::be32(f, 136), 0xA0000000u);
    EXPECT_EQ(f.substr(168), std::string(256 - 168, '\0'));
    const fc::opened back = fc::read_here(path);
    EXPECT_EQ(back.samples, from_bytes({128, 129, 129, 130}));
}

// Data with fewer than two distinct differences still gets a two-leaf tree.
TEST(Hcom, FewDistinctValuesStillDecode)
{
    // In order: no difference at all, only the difference 0, only the difference 1, and a single
    // large step down. None has two distinct values to build a tree from.
    const std::vector<std::vector<uint8_t>> cases = {{7}, {7, 7, 7, 7, 7}, {0, 1, 2, 3, 4, 5}, {200, 100}};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        zt::scratch_dir dir;
        ASSERT_TRUE(fc::write_here(dir.file("o.hcom"), "hcom", ZUV_ENCODING_HCOM, 8, 1, 11025, from_bytes(bytes)));
        const std::string f = zt::read_file(dir.file("o.hcom"));
        // Three entries are a root and two leaves, the smallest tree in which a value has a code
        // of at least one bit.
        EXPECT_EQ(fc::be16(f, 148), 3u);
        const fc::opened back = fc::read_here(dir.file("o.hcom"));
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.samples, from_bytes(bytes));
    }
}

TEST(Hcom, FullScaleClips)
{
    zt::scratch_dir dir;
    zuv_signalinfo_t signal{22050, 1, 0, 0, nullptr};
    zuv_encodinginfo_t e{};
    zuv_init_encodinginfo(&e);
    zuv_format_t* ft = zuv_open_write(dir.file("c.hcom").c_str(), &signal, &e, "hcom", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Rounding adds half an 8-bit step, 0x800000. The maximum then overflows and counts as a clip,
    // while 0x7F7FFFFF reaches exactly 0x7FFFFFFF and still gives 255 without one. Hence one clip,
    // though two samples read back as 255.
    const zuv_sample_t s[] = {ZUV_SAMPLE_MAX, 0x7F7FFFFF, 0, ZUV_SAMPLE_MIN};
    EXPECT_EQ(zuv_write(ft, s, 4), 4u);
    // The count lives in the open handle, so it is read before the close.
    EXPECT_EQ(ft->clips, 1u);
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    EXPECT_EQ(fc::read_here(dir.file("c.hcom")).samples, from_bytes({255, 255, 128, 0}));
}

// Gives the file whose layout is worked out by hand above, so the tests below can damage a known
// field by its offset.
std::string small_file()
{
    zt::scratch_dir dir;
    EXPECT_TRUE(fc::write_here(dir.file("o.hcom"), "hcom", ZUV_ENCODING_HCOM, 8, 1, 22050,
                               from_bytes({128, 129, 129, 130})));
    return zt::read_file(dir.file("o.hcom"));
}

// Overwrites in place, so later offsets stay valid as long as the new bytes end within the file.
// The string is taken by value, which leaves the caller's copy whole for the next case.
std::string with(std::string f, size_t at, const std::string& bytes)
{
    f.replace(at, bytes.size(), bytes);
    return f;
}

TEST(Hcom, DamagedHeadersAreRefused)
{
    const std::string f = small_file();
    // Strings with zero bytes need an explicit length, or they would end at the first zero. With
    // three entries the valid indexes are 0 to 2, so 3 is refused, and so is 0xFFFE, since only
    // 0xFFFF marks a leaf. That mark in entry 0 makes the root itself a leaf, leaving no codes.
    // The cut at 60 falls before the file type, the one at 155 inside the dictionary.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {f.substr(0, 60), "Mac header type is not FSSD"},
        {with(f, 65, "FSSE"), "Mac header type is not FSSD"},
        {with(f, 128, "HCON"), "Mac data fork is not HCOM"},
        {with(f, 140, std::string("\0\0\0\2", 4)), "Bad compression type in HCOM header"},
        {with(f, 144, std::string("\0\0\0\5", 4)), "Bad sampling rate divisor in HCOM header"},
        {with(f, 144, std::string("\0\0\0\0", 4)), "Bad sampling rate divisor in HCOM header"},
        {with(f, 148, std::string("\x02\x00", 2)), "HCOM dictionary has 512 entries, not 1 to 511"},
        {with(f, 150, std::string("\x00\x03", 2)), "HCOM dictionary entry 0 points outside its 3 entries"},
        {with(f, 152, std::string("\xff\xfe", 2)), "HCOM dictionary entry 0 points outside its 3 entries"},
        {with(f, 150, std::string("\xff\xff", 2)), "HCOM dictionary has no codes"},
        {f.substr(0, 155), "unexpected EOF in HCOM header"},
    };
    zt::scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fc::expect_refused(dir.file("bad.hcom"), c.bytes, c.message);
    }
}

TEST(Hcom, DamagedDataFailsAtClose)
{
    const std::string f = small_file();
    zt::scratch_dir dir;
    const std::string path = dir.file("d.hcom");
    // More samples than the codes hold.
    zt::write_file(path, with(f, 132, std::string("\0\0\0\x40", 4)).substr(0, 168));
    // The count now claims 64 samples, but one word has only 32 bits of codes. The cut at 168 also
    // removes the zero filling, whose 88 bytes could otherwise be decoded as further samples.
    EXPECT_EQ(fc::read_here(path).error, "unexpected EOF in HCOM data");
    // A different checksum, and a file closed after reading part of it; the
    // handler's own stop operation shows the text the close fails with.
    const struct {
        std::string bytes;
        // Reading all 4 samples leaves the checksum as the only thing wrong; reading 2 leaves half
        // the data of an undamaged file.
        size_t read;
        const char* message;
    } cases[] = {
        {with(f, 136, std::string("\xA0\0\0\1", 4)), 4, "checksum error in HCOM data"},
        {f, 2, "not all HCOM data read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        zt::write_file(path, c.bytes);
        zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        zuv_sample_t buf[8];
        EXPECT_EQ(zuv_read(ft, buf, c.read), c.read);
        EXPECT_EQ(ft->handler.stopread(ft), ZUV_EOF);
        // Text and code belong to the handle, so they are checked before zuv_close, whose result
        // tells only that it failed.
        EXPECT_STREQ(ft->zuv_errstr, c.message);
        EXPECT_EQ(ft->zuv_errno, ZUV_EFMT);
        EXPECT_EQ(zuv_close(ft), ZUV_EOF);
    }
}

}  // namespace
