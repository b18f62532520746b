// The Sun/NeXT/DEC AU handler: agreement with libsndfile both ways, the
// header written (byte orders, annotation, the rewrite at close, unknown
// length on a pipe), G.72x data, and damaged headers that must fail cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/g72x.h"
#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::sh;

// Each char passes through uint8_t first; otherwise a byte such as 0xFF could sign-extend and fill
// the higher bytes with ones. The string must hold at least at + 4 bytes, which the callers assert
// on its size beforehand.
uint32_t be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

// The mirror of be32(): the bytes 1C 00 00 00 give 28 here, where be32() would give 0x1C000000.
uint32_t le32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at + 3])) << 24 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 1])) << 8 | uint8_t(s[at]);
}

void put32(std::string& s, uint32_t v, bool big_endian)
{
    // The shifts run 24, 16, 8, 0 for big-endian and 0, 8, 16, 24 for little-endian, and the cast
    // to char keeps the low byte of each.
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (big_endian ? 24 - 8 * i : 8 * i)));
}

// A header as a writer might make it; the fields go in the given order.
std::string au_header(uint32_t header_size, uint32_t data_size, uint32_t code, uint32_t rate = 8000,
                      uint32_t channels = 1, const char* magic = ".snd", bool big_endian = true)
{
    // The explicit count of 4 matters because some magics contain a NUL, at which a plain C-string
    // copy would stop.
    std::string s(magic, 4);
    put32(s, header_size, big_endian);
    put32(s, data_size, big_endian);
    put32(s, code, big_endian);
    put32(s, rate, big_endian);
    put32(s, channels, big_endian);
    // Only sizes from 25 to 4095 get a zero-filled annotation. Below that the string is still 24
    // bytes, and above it the field claims more than is there, so a test can announce 0xFFFFFFFF
    // without building such a header.
    if (header_size > 24 && header_size < 4096)
        s.append(header_size - 24, '\0');
    return s;
}

// Four 16-bit samples in both byte orders: 1, -2, 0x1234, -0x8000.
const std::string k_be16("\x00\x01\xFF\xFE\x12\x34\x80\x00", 8);
// The length is given because the data contains NUL bytes that would otherwise end the string
// early.
const std::string k_le16("\x01\x00\xFE\xFF\x34\x12\x00\x80", 8);
// The same values as library samples, with the 16 bits in the upper half. The last, -0x8000, lands
// exactly on the smallest sample.
const samples_t k_four = {1 << 16, -2 << 16, 0x1234 << 16, ZUV_SAMPLE_MIN};

// Decodes through the zuv program to headerless 32-bit samples, so that files of different formats
// can be compared byte for byte. err, if given, receives the program's error output for tests that
// look for warnings.
std::string read_raw_s32(const std::string& path, std::string* err = nullptr)
{
    zt::scratch_dir dir;
    const zt::run_result r = zt::run("zuv", {path, "-t", "s32", dir.file("o.raw")});
    EXPECT_EQ(r.status, 0) << r.err;
    if (err)
        *err = r.err;
    return zt::read_file(dir.file("o.raw"));
}

// With keep set, the open handle passes to the caller, who must close it after looking at its
// fields. If the open fails, keep is left untouched, so callers start it at nullptr and assert on
// it.
samples_t read_all(const std::string& path, zuv_format_t** keep = nullptr)
{
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (!ft) {
        ADD_FAILURE() << "can't open " << path;
        return {};
    }
    samples_t out;
    // An odd size, so that block boundaries don't fall together with the end of a frame or a code
    // group.
    zuv_sample_t buf[777];
    for (size_t got; (got = zuv_read(ft, buf, 777)) > 0;)
        out.insert(out.end(), buf, buf + got);
    if (keep)
        *keep = ft;
    else
        zuv_close(ft);
    return out;
}

// ------------------------------------------------------ libsndfile agreement

TEST(AuSndfile, FilesWrittenByLibsndfileDecodeAlike)
{
    ZT_REQUIRE_PROGRAM("sndfile-convert");
    struct sf_case {
        const char* option;
        const char* reference_option;  // how libsndfile writes its decode
    };
    // Float files get a float reference, so libsndfile does not turn them into integers itself;
    // both sides then pass through the same conversion in read_raw_s32().
    const sf_case cases[] = {
        {"-pcms8", "-pcm32"}, {"-pcm16", "-pcm32"},   {"-pcm24", "-pcm32"},   {"-pcm32", "-pcm32"},
        {"-ulaw", "-pcm32"},  {"-alaw", "-pcm32"},    {"-float32", "-float32"}, {"-float64", "-float64"},
    };
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 4321);
    for (const char* endian : {"-endian=big", "-endian=little"})
        for (const sf_case& c : cases) {
            SCOPED_TRACE(std::string(c.option) + " " + endian);
            const std::string file = dir.file("x.au"), ref = dir.file("ref.wav");
            ASSERT_TRUE(sh("sndfile-convert " + std::string(endian) + " " + c.option + " " + source + " " + file));
            ASSERT_TRUE(sh("sndfile-convert " + std::string(c.reference_option) + " " + file + " " + ref));
            std::string err;
            const std::string ours = read_raw_s32(file, &err);
            // 3001 frames of two channels at 4 bytes make 24008. Without this check, two equally
            // short outputs would count as agreement.
            EXPECT_EQ(ours.size(), 3001u * 2 * 4);
            EXPECT_EQ(ours, read_raw_s32(ref));
            EXPECT_EQ(err.find("WARN"), std::string::npos) << "its 24-byte header is normal\n" << err;
        }
}

TEST(AuSndfile, FilesWrittenHereReadBackByLibsndfile)
{
    ZT_REQUIRE_PROGRAM("sndfile-convert");
    // lossless marks encodings that keep all 16 bits of the source. For u-law, A-law and 8 bits
    // only the agreement of the two decoders can be asked for.
    struct out_case {
        std::vector<std::string> options;
        const char* reference_option;
        bool lossless;
    };
    const out_case cases[] = {
        {{"-e", "u-law"}, "-pcm32", false},        {{"-e", "a-law"}, "-pcm32", false},
        {{"-e", "signed", "-b", "8"}, "-pcm32", false}, {{"-b", "16"}, "-pcm32", true},
        {{"-b", "24"}, "-pcm32", true},             {{"-b", "32"}, "-pcm32", true},
        {{"-e", "float", "-b", "32"}, "-float32", true}, {{"-e", "float", "-b", "64"}, "-float64", true},
    };
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 4321);
    // The source goes through the same decoding as the results, so the lossless cases can be
    // compared with it directly.
    const std::string source_samples = read_raw_s32(source);
    // Big-endian only: libsndfile does not know the DEC magic of the
    // little-endian files written here.
    for (const out_case& c : cases) {
        std::vector<std::string> args{source};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string file = dir.file("o.au"), ref = dir.file("ref.wav");
        args.push_back(file);
        // Every case has at least two option words, which stand right after the source in args.
        SCOPED_TRACE(args[1] + " " + args[2]);
        const zt::run_result r = zt::run("zuv", args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(sh("sndfile-convert " + std::string(c.reference_option) + " " + file + " " + ref));
        const std::string ours = read_raw_s32(file);
        EXPECT_EQ(ours.size(), 3001u * 2 * 4);
        EXPECT_EQ(ours, read_raw_s32(ref));
        // Agreement with libsndfile alone would miss an error made while writing, since both
        // readers would then decode the same wrong data.
        if (c.lossless) {
            EXPECT_EQ(ours, source_samples);
        }
    }
}

// ------------------------------------------------------------ header layouts

zuv_format_t* open_output(const std::string& path, zuv_encoding_t encoding, unsigned bits, unsigned channels,
                          zuv_uint64_t length = 0, const zuv_oob_t* oob = nullptr, bool little_endian = false)
{
    // Zeroed first, so the fields not set below stay 0. A length of 0 announces nothing.
    zuv_signalinfo_t signal{};
    signal.rate = 8000;
    signal.channels = channels;
    signal.length = length;
    zuv_encodinginfo_t e{};
    zuv_init_encodinginfo(&e);
    e.encoding = encoding;
    e.bits_per_sample = bits;
    // Left as initialised, the setting gives big-endian output; this is what selects the
    // little-endian form.
    if (little_endian)
        e.reverse_bytes = zuv_option_no;
    return zuv_open_write(path.c_str(), &signal, &e, "au", oob, nullptr);
}

// Writes through the AU handler, unlike zt::write_file(), which lays down given bytes. length is
// only what gets announced; the count written is samples.size(), and the two may differ on
// purpose. It returns the finished file, or an empty string if the open fails.
std::string write_file(const std::string& path, const samples_t& samples, zuv_encoding_t encoding = ZUV_ENCODING_SIGN2,
                       unsigned bits = 16, zuv_uint64_t length = 0, const zuv_oob_t* oob = nullptr,
                       bool little_endian = false)
{
    zuv_format_t* ft = open_output(path, encoding, bits, 1, length, oob, little_endian);
    // The ASSERT macros need a function returning void, so this one records the failure and then
    // returns by hand.
    EXPECT_NE(ft, nullptr);
    if (!ft)
        return "";
    EXPECT_EQ(zuv_write(ft, samples.data(), samples.size()), samples.size());
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    return zt::read_file(path);
}

TEST(AuHeader, SixteenBitMonoHasTheShortestAnnotation)
{
    zt::scratch_dir dir;
    const std::string f = write_file(dir.file("a.au"), k_four);
    // 24 bytes of fixed fields, 4 of annotation and four 16-bit samples. This is asserted first
    // because the reads below index into the string.
    ASSERT_EQ(f.size(), 28u + 8);
    EXPECT_EQ(f.substr(0, 4), ".snd");
    EXPECT_EQ(be32(f, 4), 28u);
    EXPECT_EQ(be32(f, 8), 8u);
    EXPECT_EQ(be32(f, 12), 3u);
    EXPECT_EQ(be32(f, 16), 8000u);
    EXPECT_EQ(be32(f, 20), 1u);
    EXPECT_EQ(f.substr(24, 4), std::string(4, '\0'));
    EXPECT_EQ(f.substr(28), k_be16);
}

TEST(AuHeader, LittleEndianOutputUsesTheDecMagic)
{
    zt::scratch_dir dir;
    const std::string f = write_file(dir.file("a.au"), k_four, ZUV_ENCODING_SIGN2, 16, 0, nullptr, true);
    ASSERT_EQ(f.size(), 28u + 8);
    // The magic begins with a NUL, so its length has to be given here too.
    EXPECT_EQ(f.substr(0, 4), std::string("\x00\x64\x73\x2E", 4));
    EXPECT_EQ(le32(f, 4), 28u);
    EXPECT_EQ(le32(f, 12), 3u);
    // Checking the samples as well as the fields catches a writer that swaps only the header.
    EXPECT_EQ(f.substr(28), k_le16);
    EXPECT_EQ(read_all(dir.file("a.au")), k_four);
}

TEST(AuHeader, EncodingCodesWritten)
{
    struct code_case {
        zuv_encoding_t encoding;
        unsigned bits;
        uint32_t code;
    };
    const code_case cases[] = {
        {ZUV_ENCODING_ULAW, 8, 1},   {ZUV_ENCODING_SIGN2, 8, 2},  {ZUV_ENCODING_SIGN2, 24, 4},
        {ZUV_ENCODING_SIGN2, 32, 5}, {ZUV_ENCODING_FLOAT, 32, 6}, {ZUV_ENCODING_FLOAT, 64, 7},
        {ZUV_ENCODING_ALAW, 8, 27},
    };
    zt::scratch_dir dir;
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string f = write_file(dir.file("a.au"), k_four, c.encoding, c.bits);
        ASSERT_GE(f.size(), 28u);
        EXPECT_EQ(be32(f, 12), c.code);
        // Four samples at the given width: 24 bits make 12 bytes, u-law makes 4. The size field
        // excludes header and annotation.
        EXPECT_EQ(be32(f, 8), 4 * c.bits / 8);
    }
}

TEST(AuHeader, CommentsBecomeTheAnnotationAndComeBack)
{
    zt::scratch_dir dir;
    zuv_oob_t oob{};
    // Zeroed so that the comment list starts out empty before the first append.
    zuv_append_comment(&oob.comments, "title=Sun");
    zuv_append_comment(&oob.comments, "artist=NeXT");
    const std::string f = write_file(dir.file("a.au"), k_four, ZUV_ENCODING_SIGN2, 16, 0, &oob);
    // Only freed once write_file() has closed its handle, which was opened with this list.
    zuv_delete_comments(&oob.comments);
    const std::string text = "title=Sun\nartist=NeXT";  // 21 bytes and a NUL: 24
    ASSERT_EQ(f.size(), 24u + 24 + 8);
    EXPECT_EQ(be32(f, 4), 48u);
    // The three NULs are one terminator and two of padding, which bring 21 bytes to a multiple of
    // four.
    EXPECT_EQ(f.substr(24, text.size() + 3), text + std::string(3, '\0'));

    zuv_format_t* ft = nullptr;
    // The handle is kept because the comments belong to it; they must be checked before
    // zuv_close().
    EXPECT_EQ(read_all(dir.file("a.au"), &ft), k_four);
    ASSERT_NE(ft, nullptr);
    // The newline between the two has to split them again, otherwise a single comment would come
    // back.
    ASSERT_EQ(zuv_num_comments(ft->oob.comments), 2u);
    EXPECT_STREQ(ft->oob.comments[0], "title=Sun");
    EXPECT_STREQ(ft->oob.comments[1], "artist=NeXT");
    zuv_close(ft);
}

// The header is written again at close when the count written differs
// from the one announced, also when nothing was written at all.
TEST(AuHeader, RewrittenWithTheCountWritten)
{
    struct rewrite_case {
        zuv_uint64_t announced;
        size_t written;
        uint32_t data_size;
    };
    // Too many announced, none announced, the right count, and nothing written in two ways. In the
    // last case both counts are 0, so there is no difference to trigger a rewrite and the mark for
    // an unknown size, 0xFFFFFFFF, stays.
    const rewrite_case cases[] = {{1000, 4, 8}, {0, 4, 8}, {4, 4, 8}, {1000, 0, 0}, {0, 0, 0xFFFFFFFF}};
    zt::scratch_dir dir;
    for (const rewrite_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.written) + " written");
        // Takes the first samples of k_four, so written must not exceed 4.
        const std::string f = write_file(dir.file("a.au"), samples_t(k_four.begin(), k_four.begin() + long(c.written)),
                                         ZUV_ENCODING_SIGN2, 16, c.announced);
        ASSERT_EQ(f.size(), 28 + 2 * c.written);
        EXPECT_EQ(be32(f, 8), c.data_size);
    }
}

TEST(AuPipe, UnknownLengthOnAPipeReadsBackWhole)
{
    zt::scratch_dir dir;
    // A ramp that wraps into negative values from index 886 on (886 x 37 = 32782), so both signs
    // occur and the content varies.
    std::vector<int16_t> pcm(2 * 3001);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(i * 37);
    // Raw input from a pipe has no length; the output on a pipe can't be rewound.
    const zt::run_result w = zt::run("zuv", {"-r", "8000", "-c", "2", "-t", "s16", "-", "-t", "au", "-"},
                                     zt::bytes_of(pcm));
    ASSERT_EQ(w.status, 0) << w.err;
    ASSERT_GE(w.out.size(), 28u);
    // The writer doesn't know the size when it sends the header and can't return to it later, so
    // the mark for an unknown size remains.
    EXPECT_EQ(be32(w.out, 8), 0xFFFFFFFFu);
    // The header's own size field says where the data starts, so the check doesn't depend on the
    // annotation's length.
    EXPECT_EQ(w.out.size(), be32(w.out, 4) + 3001u * 2 * 2);

    // From a pipe the length stays unknown and everything is read.
    const zt::run_result r = zt::run("zuv", {"-t", "au", "-", "-t", "s16", "-"}, w.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 3001u * 2 * 2);
    // From a file the length comes from the file's size.
    const std::string path = dir.file("p.au");
    zt::write_file(path, w.out);
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The length counts samples over both channels: 12004 data bytes at 2 bytes each give 6002.
    EXPECT_EQ(ft->signal.length, 3001u * 2);
    zuv_close(ft);
}

// ------------------------------------------------------------ reading

TEST(AuRead, EveryMagicWithItsByteOrder)
{
    struct magic_case {
        const char* magic;
        bool big_endian;
    };
    const magic_case cases[] = {{".snd", true}, {"dns.", false}, {"\0ds.", false}, {".sd\0", true}};
    zt::scratch_dir dir;
    for (const magic_case& c : cases) {
        // Traces the byte order instead of the magic, which may hold a NUL.
        SCOPED_TRACE(c.big_endian);
        const std::string path = dir.file("m.au");
        // Header fields and samples share one byte order, so a reader that guessed it wrongly from
        // the magic would misread both the sizes and the data.
        zt::write_file(path, au_header(24, 8, 3, 8000, 1, c.magic, c.big_endian) + (c.big_endian ? k_be16 : k_le16));
        EXPECT_EQ(read_all(path), k_four);
    }
}

TEST(AuRead, ShortHeadersAndShortAnnotations)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("h.au");
    {
        // Each block has its own capture, so that messages from one header can't count for the
        // other.
        zt::message_capture messages(2);
        zt::write_file(path, au_header(24, 8, 3) + k_be16);
        EXPECT_EQ(read_all(path), k_four);
        // The text after << is evaluated only on failure, when there is at least one line, so
        // index 0 exists.
        EXPECT_TRUE(messages.lines().empty()) << messages.lines()[0];
    }
    {
        zt::message_capture messages(2);
        // Two bytes of annotation are fewer than the usual four. The reader complains but must
        // still start the data at byte 26, or the samples would be shifted.
        zt::write_file(path, au_header(26, 8, 3) + k_be16);
        EXPECT_EQ(read_all(path), k_four);
        EXPECT_TRUE(messages.contains("header size 26 is too small"));
    }
}

TEST(AuRead, DamagedHeadersFailCleanly)
{
    struct bad_case {
        std::string bytes;
        const char* message;
    };
    // The first case swaps only the magic, and the next ones vary one field at a time. The last
    // two cut the file short: one inside the annotation it announces, the other after 14 bytes, in
    // the middle of the encoding field.
    const bad_case cases[] = {
        {"RIFF" + au_header(24, 8, 3).substr(4) + k_be16, "can't find Sun/NeXT/DEC identifier"},
        {au_header(20, 8, 3) + k_be16, "header size 20 is too small"},
        {au_header(24, 8, 0) + k_be16, "unsupported encoding `Unspecified' (0)"},
        {au_header(24, 8, 8) + k_be16, "unsupported encoding `Fragmented sampled data' (0x8)"},
        {au_header(24, 8, 24) + k_be16, "unsupported encoding `G.722 ADPCM' (0x18)"},
        {au_header(24, 8, 1000) + k_be16, "unsupported encoding `Unknown' (0x3e8)"},
        // Annotations that reach past the end of the file, up to a size that
        // wraps a 32-bit "size + 1".
        {au_header(0xFFFFFFFF, 8, 3) + k_be16, "header size 4294967295 is larger than the file"},
        {au_header(0x80000000, 8, 3) + k_be16, "larger than the file"},
        {au_header(60, 8, 3).substr(0, 40), "larger than the file"},
        {au_header(24, 8, 3).substr(0, 14), "premature EOF"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = dir.file("bad.au");
        zt::write_file(path, c.bytes);
        zt::message_capture messages(2);
        // The type is named so that even the file with a foreign magic reaches the AU handler and
        // draws its message.
        zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, "au");
        EXPECT_EQ(ft, nullptr);
        if (ft)
            zuv_close(ft);
        EXPECT_TRUE(messages.contains(c.message)) << (messages.lines().empty() ? "" : messages.lines()[0]);
        EXPECT_TRUE(messages.contains(path));
    }
}

// ------------------------------------------------------------ G.72x data

TEST(AuG72x, FourBitG721TakesTheLowNibbleFirstAndCannotSeek)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("g.au");
    // The first pair, 7 and 3, is packed as 0x37, so reading the high nibble first would give 3
    // before 7.
    const int codes[] = {7, 3, 12, 15, 0, 9};
    std::string data;
    for (int i = 0; i < 6; i += 2)
        data.push_back(char(codes[i] | codes[i + 1] << 4));
    // A header of 32 bytes puts 8 bytes of annotation before the codes, which must not be decoded
    // as data.
    zt::write_file(path, au_header(32, uint32_t(data.size()), 23) + data);

    // The expected samples come from the codec itself, fed the codes in order from a fresh state.
    // The decoder adapts as it goes, so one misplaced code can disturb the samples that follow
    // too.
    g72x_state state;
    kwo_g72x_init_state(&state);
    samples_t expected;
    for (int code : codes)
        expected.push_back(kwo_g721_decoder(code, KWO_G72X_LINEAR, &state) << 16);

    zuv_format_t* ft = nullptr;
    EXPECT_EQ(read_all(path, &ft), expected);
    ASSERT_NE(ft, nullptr);
    // Three bytes hold six codes of 4 bits.
    EXPECT_EQ(ft->signal.length, 6u);
    EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_G721);
    EXPECT_EQ(ft->encoding.bits_per_sample, 4u);
    // Each sample depends on the decoder state left by the codes before it, so a jump to a
    // position would have no state to go on from.
    EXPECT_EQ(zuv_seek(ft, 2, 0), ZUV_EOF);
    zuv_close(ft);
}

TEST(AuG72x, ThreeBitCodesSpanBytesLeastSignificantFirst)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("g.au");
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 0};
    uint32_t packed = 0;
    // Code i starts at bit 3 x i, so the third one takes bits 6 to 8 and crosses from the first
    // byte into the second. Eight codes fill 24 bits exactly, with none left over.
    for (int i = 0; i < 8; ++i)
        packed |= uint32_t(codes[i]) << (3 * i);
    // The lowest byte goes first; for these codes it is 1 + 16 + 192 = 0xD1.
    const std::string data{char(packed), char(packed >> 8), char(packed >> 16)};
    zt::write_file(path, au_header(24, 3, 25) + data);

    g72x_state state;
    kwo_g72x_init_state(&state);
    samples_t expected;
    for (int code : codes)
        expected.push_back(kwo_g723_24_decoder(code, KWO_G72X_LINEAR, &state) << 16);
    EXPECT_EQ(read_all(path), expected);
}

// Nonsense codes can reconstruct beyond 16 bits; they clip, counted.
TEST(AuG72x, OutOfRangeReconstructionsClip)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("g.au");
    std::string data;
    // A fixed seed gives the same bytes in every run, so whether clipping occurs doesn't vary
    // between runs.
    uint32_t seed = 99;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        data.push_back(char(seed >> 24));
    }
    zt::write_file(path, au_header(24, uint32_t(data.size()), 26) + data);
    zuv_format_t* ft = nullptr;
    const samples_t s = read_all(path, &ft);
    ASSERT_NE(ft, nullptr);
    // Codes of 5 bits: 20000 bytes hold 32000 of them, with no bits left over.
    EXPECT_EQ(s.size(), data.size() * 8 / 5);
    // Clipped samples have to be whole 16-bit values as well: the low half stays zero even at the
    // limits.
    for (zuv_sample_t v : s)
        ASSERT_EQ(v & 0xFFFF, 0);
    // Read before the close, since the counter is part of the handle.
    EXPECT_GT(ft->clips, 0u);
    zuv_close(ft);
}

TEST(AuInfo, TypeEncodingBitsAndPrecision)
{
    // bits is the stored width of a code and precision the resolution of what it decodes to, so
    // u-law has 8 and 14.
    struct info_case {
        uint32_t code;
        const char* encoding;
        const char* bits;
        const char* precision;
    };
    const info_case cases[] = {
        {23, "G.721 ADPCM", "4", "12"}, {25, "G.723 ADPCM", "3", "8"},   {26, "G.723 ADPCM", "5", "14"},
        {1, "u-law", "8", "14"},        {27, "A-law", "8", "13"},       {3, "Signed Integer PCM", "16", "16"},
        {6, "Floating Point PCM", "32", "25"},
    };
    zt::scratch_dir dir;
    for (const info_case& c : cases) {
        SCOPED_TRACE(c.code);
        // The .snd suffix must still be reported as type au.
        const std::string path = dir.file("i.snd");
        zt::write_file(path, au_header(24, 64, c.code) + std::string(64, '\x55'));
        // Runs zuvi once per field, so a failure points to a single option. Its exit status is
        // checked here, along with the text it returns.
        const auto field = [&](const char* option) {
            const zt::run_result r = zt::run("zuvi", {option, path});
            EXPECT_EQ(r.status, 0) << r.err;
            return r.out;
        };
        EXPECT_EQ(field("-t"), "au\n");
        EXPECT_EQ(field("-e"), std::string(c.encoding) + "\n");
        EXPECT_EQ(field("-b"), std::string(c.bits) + "\n");
        EXPECT_EQ(field("-p"), std::string(c.precision) + "\n");
    }
}

}  // namespace
