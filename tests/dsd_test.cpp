// DSF and DSDIFF: bit-exact round trips, the layouts written (block groups,
// bit order, fill bits, header fields), seeking, and damaged headers.
#include "format_check.h"

namespace {

using fc::samples_t;

// Zero is the negated maximum, not ZUV_SAMPLE_MIN. Whole sample vectors are compared after
// reading, so the readers have to return exactly these two values.
constexpr zuv_sample_t k_one = ZUV_SAMPLE_MAX, k_zero = -ZUV_SAMPLE_MAX;

// Random 1-bit samples, frames x channels.
samples_t bits(size_t frames, unsigned channels, uint32_t seed = 99)
{
    samples_t s(frames * channels);
    for (zuv_sample_t& v : s) {
        // Unsigned overflow is the generator's modulus; the sign comes from a high bit because the
        // low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        v = (seed >> 28) & 1 ? k_one : k_zero;
    }
    return s;
}

// DSF stores the low 32-bit word first.
uint64_t le64(const std::string& s, size_t at)
{
    return uint64_t(fc::le32(s, at + 4)) << 32 | fc::le32(s, at);
}

// DSDIFF stores the high 32-bit word first.
uint64_t be64(const std::string& s, size_t at)
{
    return uint64_t(fc::be32(s, at)) << 32 | fc::be32(s, at + 4);
}

bool write_dsd(const std::string& path, const char* type, unsigned channels, const samples_t& s, double rate = 2822400)
{
    return fc::write_here(path, type, ZUV_ENCODING_DSD, 1, channels, rate, s);
}

TEST(Dsf, StereoOutputIsOneZeroPaddedBlockGroupReadBackExactly)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.dsf");
    // 8193 frames make 1024 full bytes and one more bit per channel, so each 4096-byte block uses
    // 1025 bytes and pads the other 3071.
    const samples_t s = bits(8193, 2);
    ASSERT_TRUE(write_dsd(path, "dsf", 2, s));
    const std::string f = zt::read_file(path);
    // The headers take 28 + 52 + 12 = 92 bytes, followed by one 4096-byte block for each channel.
    ASSERT_EQ(f.size(), 92u + 8192u);
    EXPECT_EQ(f.substr(0, 4), "DSD ");
    EXPECT_EQ(le64(f, 4), 28u);
    EXPECT_EQ(le64(f, 12), f.size());
    // A metadata offset of 0 means the file has no tag.
    EXPECT_EQ(le64(f, 20), 0u);
    EXPECT_EQ(f.substr(28, 4), "fmt ");
    EXPECT_EQ(le64(f, 32), 52u);
    EXPECT_EQ(fc::le32(f, 40), 1u);
    EXPECT_EQ(fc::le32(f, 44), 0u);
    // The channel type comes first and the channel count after it; for stereo both happen to be 2.
    EXPECT_EQ(fc::le32(f, 48), 2u);
    EXPECT_EQ(fc::le32(f, 52), 2u);
    EXPECT_EQ(fc::le32(f, 56), 2822400u);
    EXPECT_EQ(fc::le32(f, 60), 1u);
    // The header counts frames per channel, whereas signal.length below counts samples over all
    // channels, here 16386.
    EXPECT_EQ(le64(f, 64), 8193u);
    EXPECT_EQ(fc::le32(f, 72), 4096u);
    EXPECT_EQ(fc::le32(f, 76), 0u);
    EXPECT_EQ(f.substr(80, 4), "data");
    // A DSF chunk size includes the chunk's own 12-byte header.
    EXPECT_EQ(le64(f, 84), 12u + 8192u);
    // Channel blocks in turn, earliest bit least significant.
    for (unsigned c = 0; c < 2; ++c) {
        unsigned first = 0, last = 0;
        for (unsigned b = 0; b < 8; ++b)
            first |= unsigned(s[b * 2 + c] > 0) << b;
        // Frame 8192 is bit 0 of byte 1024; comparing the whole byte with 0 or 1 also proves that
        // its seven unused bits are zero.
        last = unsigned(s[8192 * 2 + c] > 0);
        EXPECT_EQ(uint8_t(f[92 + c * 4096]), first) << c;
        EXPECT_EQ(uint8_t(f[92 + c * 4096 + 1024]), last) << c;
        EXPECT_EQ(f.substr(92 + c * 4096 + 1025, 4096 - 1025), std::string(4096 - 1025, '\0'));
    }
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.signal.rate, 2822400);
    EXPECT_EQ(back.signal.channels, 2u);
    EXPECT_EQ(back.signal.precision, 1u);
    EXPECT_EQ(back.encoding.encoding, ZUV_ENCODING_DSD);
    // The length comes out without the block padding, since the header's frame count says where
    // the signal ends.
    EXPECT_EQ(back.signal.length, s.size());
    EXPECT_EQ(back.samples, s);
}

TEST(Dsf, ChannelTypeAndMultiBlockRoundTrips)
{
    zt::scratch_dir dir;
    // The type departs from the count above four channels: 5 maps to 6 and 6 to 7. The lengths
    // cover less than one byte, a third group holding only 13 frames, and exactly one full group.
    const struct {
        unsigned channels, type;
        size_t frames;
    } cases[] = {{1, 1, 3}, {4, 4, 4096 * 8 * 2 + 13}, {5, 6, 100}, {6, 7, 4096 * 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string path = dir.file("m.dsf");
        const samples_t s = bits(c.frames, c.channels, c.channels);
        ASSERT_TRUE(write_dsd(path, "dsf", c.channels, s, 5644800));
        const std::string f = zt::read_file(path);
        EXPECT_EQ(fc::le32(f, 48), c.type);
        // Rounds up to whole groups of 32768 frames: 65549 frames take 3 groups, 32768 take 1.
        const size_t groups = (c.frames + 4096 * 8 - 1) / (4096 * 8);
        EXPECT_EQ(f.size(), 92 + groups * 4096 * c.channels);
        EXPECT_EQ(fc::read_here(path).samples, s);
    }
}

TEST(Dsf, SeekingLandsOnTheFrameInsideBlockAndByte)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("s.dsf");
    const samples_t s = bits(4096 * 8 * 3 + 100, 2);
    ASSERT_TRUE(write_dsd(path, "dsf", 2, s));
    // These are a byte boundary, the start, bit 5 of byte 1, bit 5 inside the second block, and a
    // point in the last, partly filled group with only 3 frames left.
    for (zuv_uint64_t frame : {8ull, 0ull, 13ull, 4096ull * 8 + 5, 4096ull * 8 * 3 + 97}) {
        SCOPED_TRACE(frame);
        zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        // Seek offsets count samples over all channels, hence the factor of 2.
        ASSERT_EQ(zuv_seek(ft, frame * 2, SEEK_SET), ZUV_SUCCESS);
        samples_t got;
        zuv_sample_t buf[512];
        size_t n;
        while ((n = zuv_read(ft, buf, 512)) > 0 && got.size() < 4000)
            got.insert(got.end(), buf, buf + n);
        zuv_close(ft);
        // Near the end fewer than 4000 samples remain: frame 98401 of 98404 leaves 6. Reads come
        // in blocks, so got may run past want and only the first want samples are compared.
        const size_t want = std::min<size_t>(s.size() - frame * 2, 4000);
        ASSERT_GE(got.size(), want);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(want), s.begin() + long(frame * 2)));
    }
}

TEST(Dsdiff, TwentyStereoFramesFillTheLastGroupAndReadBack)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.dff");
    const samples_t s = bits(20, 2);
    ASSERT_TRUE(write_dsd(path, "dff", 2, s));
    const std::string f = zt::read_file(path);
    // Each channel adds a 4-byte name to the CHNL chunk, so the header grows with the channel
    // count; stereo gives 130 bytes.
    const size_t header = 122 + 4 * 2;
    ASSERT_EQ(f.size(), header + 6);
    EXPECT_EQ(f.substr(0, 4), "FRM8");
    // Unlike DSF, a DSDIFF chunk size leaves out the chunk's own 12-byte header: 130 + 6 - 12 =
    // 124.
    EXPECT_EQ(be64(f, 4), 124u);
    EXPECT_EQ(f.substr(12, 8), "DSD FVER");
    EXPECT_EQ(be64(f, 20), 4u);
    EXPECT_EQ(fc::be32(f, 28), 0x01050000u);
    EXPECT_EQ(f.substr(32, 4), "PROP");
    // The 74 bytes are 4 for the property type, 16 for FS, 22 for CHNL and 32 for CMPR, each with
    // its 12-byte header.
    EXPECT_EQ(be64(f, 36), 74u);
    EXPECT_EQ(f.substr(44, 8), "SND FS  ");
    EXPECT_EQ(be64(f, 52), 4u);
    EXPECT_EQ(fc::be32(f, 60), 2822400u);
    EXPECT_EQ(f.substr(64, 4), "CHNL");
    EXPECT_EQ(be64(f, 68), 10u);
    EXPECT_EQ(fc::be16(f, 76), 2u);
    EXPECT_EQ(f.substr(78, 8), "SLFTSRGT");
    EXPECT_EQ(f.substr(86, 4), "CMPR");
    EXPECT_EQ(be64(f, 90), 20u);
    // The compression name is a counted string: length byte 14, then 14 characters. With the
    // 4-byte code that makes 19, and a zero pads the chunk to an even 20.
    EXPECT_EQ(f.substr(98, 20), std::string("DSD \x0Enot compressed", 19) + '\0');
    EXPECT_EQ(f.substr(118, 4), "DSD ");
    EXPECT_EQ(be64(f, 122), 6u);
    // Earliest bit most significant; the last group's unused low bits from 0x69.
    for (unsigned c = 0; c < 2; ++c) {
        unsigned first = 0, last = 0;
        for (unsigned b = 0; b < 8; ++b)
            first |= unsigned(s[b * 2 + c] > 0) << (7 - b);
        for (unsigned b = 0; b < 4; ++b)
            last |= unsigned(s[(16 + b) * 2 + c] > 0) << (7 - b);
        EXPECT_EQ(uint8_t(f[header + c]), first);
        // The four real bits fill the high half of the byte, so only the low half of 0x69, which
        // is 9, shows through.
        EXPECT_EQ(uint8_t(f[header + 4 + c]), last | 0x09);
    }
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    // No frame count is stored, so the length follows from the bytes: 6 * 8 = 48 samples. The last
    // 8 are fill, which is why only the first 40 are compared with the input.
    EXPECT_EQ(back.signal.length, 48u);
    EXPECT_EQ(back.signal.rate, 2822400);
    ASSERT_EQ(back.samples.size(), 48u);
    EXPECT_EQ(samples_t(back.samples.begin(), back.samples.begin() + 40), s);
}

TEST(Dsdiff, ChannelNamesRoundTripAndSeek)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("m.dff");
    // 8000 frames fill whole bytes, so no fill bits come back and the vectors can be compared
    // entire.
    const samples_t s = bits(8 * 1000, 3);
    ASSERT_TRUE(write_dsd(path, "dff", 3, s));
    const std::string f = zt::read_file(path);
    EXPECT_EQ(f.substr(78, 12), "C000C001C002");
    EXPECT_EQ(fc::read_here(path).samples, s);

    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Frame 805 is bit 5 of byte 100 in its channel, so the seek has to land inside a byte.
    ASSERT_EQ(zuv_seek(ft, 3 * 805, SEEK_SET), ZUV_SUCCESS);
    zuv_sample_t buf[300];
    // Room for 100 frames takes 3 + 12 * 8 = 99; the one frame left cannot hold another whole
    // byte, so a short count here does not mean the end of the data.
    ASSERT_EQ(zuv_read(ft, buf, 300), 297u);  // 99 frames: the rest of byte 100, then whole bytes
    EXPECT_TRUE(std::equal(buf, buf + 297, s.begin() + 3 * 805));
    zuv_close(ft);
}

TEST(Dsdiff, ReadingStopsAtTheEndOfTheSoundData)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("t.dff");
    const samples_t s = bits(64, 2);
    ASSERT_TRUE(write_dsd(path, "dff", 2, s));
    // Another chunk after the sound data, as tagged files have.
    zt::write_file(path, zt::read_file(path) + fc::bytes().str("ID3 ").u32(0).u32(8).str("abcdefgh").data);
    // Vector equality also checks the length: decoding any byte of the appended chunk as sound
    // would add samples.
    EXPECT_EQ(fc::read_here(path).samples, s);
}

TEST(Dsf, TheTagAtTheMetadataOffsetBecomesComments)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("tag.dsf");
    const samples_t s = bits(100, 1);
    ASSERT_TRUE(write_dsd(path, "dsf", 1, s));
    std::string f = zt::read_file(path);
    const uint64_t at = f.size();
    // The frame's size of 6 covers the text encoding byte and the five letters, not its 10-byte
    // header.
    const std::string frame = fc::bytes().str("TIT2").u32(6).u16(0).u8(0).str("Hello").data;
    // An ID3v2 tag stores its size with 7 bits to a byte; at 16 bytes this equals a plain
    // big-endian number, but from 128 on u32 would no longer do.
    f += fc::bytes().str("ID3").u8(3).u8(0).u8(0).u32(uint32_t(frame.size())).str(frame).data;
    // Stores the tag's position, the old end of the file, in the little-endian metadata offset at
    // byte 20.
    for (unsigned i = 0; i < 8; ++i)
        f[20 + i] = char(at >> (8 * i));
    zt::write_file(path, f);
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.comments, std::vector<std::string>{"Title=Hello"});
    EXPECT_EQ(back.samples, s);
}

std::string dsf_header(uint32_t channels, uint32_t block, uint32_t bps = 1, uint32_t format_id = 0,
                       uint32_t version = 1, uint64_t data = 0)
{
    // Builds little-endian fields, unlike the default used for DSDIFF and ID3.
    fc::bytes b(false);
    b.str("DSD ").u32(28).u32(0).u32(0).u32(0).u32(0).u32(0);
    b.str("fmt ").u32(52).u32(0).u32(version).u32(format_id).u32(channels).u32(channels).u32(2822400).u32(bps);
    b.u32(8).u32(0).u32(block).u32(0);
    // A data argument of 0 selects the size that fits one block group. The product is taken in 64
    // bits because 6 channels of 0xFFFFFFF0 bytes overflow 32.
    const uint64_t size = data ? data : uint64_t(channels) * block + 12;
    b.str("data").u32(uint32_t(size)).u32(uint32_t(size >> 32));
    // The body is capped at 65536 bytes, so the huge block case does not make the test itself
    // build gigabytes.
    return b.data + std::string(size_t(std::min<uint64_t>(uint64_t(channels) * block, 1 << 16)), 'U');
}

std::string dff_file(const std::string& prop_type, const std::string& cmpr, uint64_t data = 2)
{
    fc::bytes b;
    // One channel at a valid rate, leaving the property type and the compression code as the
    // values a caller varies.
    std::string props = fc::bytes().str("FS  ").u32(0).u32(4).u32(2822400).data +
                        fc::bytes().str("CHNL").u32(0).u32(6).u16(1).str("C000").data +
                        fc::bytes().str("CMPR").u32(0).u32(4).str(cmpr).data;
    b.str("FRM8").u32(0).u32(uint32_t(4 + 20 + props.size() + 16 + 12 + data)).str("DSD ");
    b.str("PROP").u32(0).u32(uint32_t(4 + props.size())).str(prop_type).str(props);
    b.str("DSD ").u32(0).u32(uint32_t(data)).zeros(size_t(data));
    return b.data;
}

TEST(DsdDamage, HeadersAreRefusedNamingTheFile)
{
    zt::scratch_dir dir;
    // Each row spoils one property of a header and expects the message for that property. The
    // substr(4) rows swap only the four signature bytes; the short row declares 100 data bytes
    // where one group needs 8192.
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"sig.dsf", "DSX " + dsf_header(1, 4096).substr(4), "DSF signature not found"},
        {"block0.dsf", dsf_header(1, 0), "invalid block size 0"},
        {"chans.dsf", dsf_header(7, 16), "invalid channel count 7"},
        {"bps.dsf", dsf_header(1, 16, 8), "unsupported bit depth 8"},
        {"id.dsf", dsf_header(1, 16, 1, 1), "unknown format ID 1"},
        {"version.dsf", dsf_header(1, 16, 1, 0, 2), "unknown format version 2"},
        {"short.dsf", dsf_header(2, 4096, 1, 0, 1, 100), "invalid data chunk size"},
        // A block group far larger than the file is no reason to allocate it.
        {"huge.dsf", dsf_header(6, 0xFFFFFFF0u), "invalid data chunk size"},
        {"frm8.dff", "FORM" + dff_file("SND ", "DSD ").substr(4), "FRM8 tag not found"},
        {"prop.dff", dff_file("XYZ ", "DSD "), "invalid file header"},
        {"dst.dff", dff_file("SND ", "DST "), "unsupported compression"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fc::expect_refused(dir.file(c.name), c.bytes, c.message);
    }
}

TEST(DsdDamage, TruncatedDataChunksReadWhatIsThere)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("cut.dff");
    const samples_t s = bits(800, 2);
    ASSERT_TRUE(write_dsd(path, "dff", 2, s));
    const std::string f = zt::read_file(path);
    // The sound data is 200 bytes, 100 per channel. Cutting 100 leaves 800 samples, or 400 frames,
    // while the header still declares 200 bytes, so the length has to come from what the file
    // really holds.
    zt::write_file(path, f.substr(0, f.size() - 100));
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.signal.length, (200u - 100u) * 8u);
    EXPECT_EQ(back.samples, samples_t(s.begin(), s.begin() + 800));
}

}  // namespace
