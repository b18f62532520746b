// The small fixed-header types (avr, cdda, htk, sf, sndr, sndt, wve, gsrt):
// agreement with libsndfile where it knows the type, the headers written,
// the rewrite of counts at close, and damaged headers.
#include "format_check.h"

#include <cstring>

namespace {

using fc::samples_t;

// ------------------------------------------------------ libsndfile agreement

struct sf_case {
    const char* what;
    // File type, sample coding and, where a row sets it, byte order, combined as libsndfile
    // expects them.
    int format;
    unsigned channels;
    int rate;
    unsigned bits;  // the precision the stored samples keep
};

// The float row and one of the 16-bit ircam rows force big-endian data and another row forces
// little-endian, so the reader has to find the order from the file and cannot rely on that of the
// machine.
const sf_case k_sf_cases[] = {
    {"avr 16 stereo", SF_FORMAT_AVR | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 2, 22050, 16},
    {"avr s8", SF_FORMAT_AVR | SF_FORMAT_PCM_S8, 1, 8000, 8},
    {"avr u8", SF_FORMAT_AVR | SF_FORMAT_PCM_U8, 1, 8000, 8},
    {"htk", SF_FORMAT_HTK | SF_FORMAT_PCM_16, 1, 16000, 16},
    {"ircam 16 le", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2, 44100, 16},
    {"ircam 16 be", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 1, 44100, 16},
    {"ircam 32", SF_FORMAT_IRCAM | SF_FORMAT_PCM_32, 3, 48000, 32},
    {"ircam float", SF_FORMAT_IRCAM | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, 2, 32000, 24},
    {"ircam ulaw", SF_FORMAT_IRCAM | SF_FORMAT_ULAW, 1, 8000, 0},
    {"ircam alaw", SF_FORMAT_IRCAM | SF_FORMAT_ALAW, 1, 8000, 0},
    {"wve", SF_FORMAT_WVE | SF_FORMAT_ALAW, 1, 8000, 0},
};

// Gives the file name an ending that matches its type, because read_here() is passed nothing but
// the path. The four types of the table are covered, with wve as the default.
const char* extension_of(int format)
{
    // The mask drops the coding and byte-order bits, which would otherwise keep the cases from
    // matching.
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_AVR: return "avr";
    case SF_FORMAT_HTK: return "htk";
    case SF_FORMAT_IRCAM: return "sf";
    default: return "wve";
    }
}

TEST(FixedHeaderLibsndfile, ItsFilesDecodeToTheSameSamples)
{
    zt::scratch_dir dir;
    for (const sf_case& c : k_sf_cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(std::string("in.") + extension_of(c.format));
        ASSERT_TRUE(fc::sf_write_all(path, c.format, c.rate, int(c.channels), fc::noise(c.channels * 777, 16)));
        // libsndfile's own decoding is the reference, not the noise that went in: ulaw and alaw
        // lose detail when written, and both readers must arrive at the same lossy values.
        const fc::sf_view theirs = fc::sf_read_all(path);
        ASSERT_TRUE(theirs.ok);
        const fc::opened ours = fc::read_here(path);
        ASSERT_TRUE(ours.ok);
        EXPECT_EQ(ours.signal.rate, c.rate);
        EXPECT_EQ(ours.signal.channels, c.channels);
        if ((c.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_AVR) {  // its header's count is not used
            // The length counts samples over all channels, not frames: two channels of 777 frames
            // make 1554.
            EXPECT_EQ(ours.signal.length, 0u + c.channels * 777);
        }
        EXPECT_EQ(fc::as_int32(ours.samples), theirs.samples);
    }
}

TEST(FixedHeaderLibsndfile, OurFilesReadBackUnchanged)
{
    struct out_case {
        const char* type;
        zuv_encoding_t encoding;
        unsigned bits, channels;
        double rate;
    } cases[] = {
        {"avr", ZUV_ENCODING_SIGN2, 16, 2, 22050},   {"avr", ZUV_ENCODING_SIGN2, 8, 1, 8000},
        {"avr", ZUV_ENCODING_UNSIGNED, 8, 1, 8000},  {"htk", ZUV_ENCODING_SIGN2, 16, 1, 16000},
        {"sf", ZUV_ENCODING_SIGN2, 16, 2, 44100},    {"sf", ZUV_ENCODING_SIGN2, 32, 1, 48000},
        {"sf", ZUV_ENCODING_FLOAT, 32, 2, 44100},    {"sf", ZUV_ENCODING_ULAW, 8, 1, 8000},
        {"sf", ZUV_ENCODING_ALAW, 8, 1, 8000},       {"wve", ZUV_ENCODING_ALAW, 8, 1, 8000},
    };
    zt::scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.encoding) + " " + std::to_string(c.bits));
        const std::string path = dir.file(std::string("o.") + c.type);
        // A 32-bit float holds 24 significant bits, so noise with more than that could not come
        // back unchanged.
        const unsigned kept = c.encoding == ZUV_ENCODING_FLOAT ? 24 : c.bits;
        const samples_t s = fc::noise(c.channels * 1001, kept);
        ASSERT_TRUE(fc::write_here(path, c.type, c.encoding, c.bits, c.channels, c.rate, s));
        const fc::sf_view theirs = fc::sf_read_all(path);
        ASSERT_TRUE(theirs.ok);
        EXPECT_EQ(theirs.info.channels, int(c.channels));
        EXPECT_EQ(theirs.info.samplerate, int(c.rate));
        const fc::opened ours = fc::read_here(path);
        // This agreement is required of the ulaw and alaw files as well; the comparison with the
        // source samples below is not.
        EXPECT_EQ(fc::as_int32(ours.samples), theirs.samples);
        // Leaves out the 8-bit ulaw and alaw cases, whose companding discards detail. 8-bit signed
        // and unsigned data are linear and must return exactly.
        if (c.bits > 8 || c.encoding == ZUV_ENCODING_SIGN2 || c.encoding == ZUV_ENCODING_UNSIGNED) {
            EXPECT_EQ(ours.samples, s);
        }
    }
}

// ---------------------------------------------------------- headers written

zuv_format_t* open_writer(const std::string& path, const char* type, double rate, unsigned channels,
                          zuv_uint64_t length = 0, const zuv_oob_t* oob = nullptr)
{
    // The encoding argument of the open call is null, so the format settles its own coding from
    // the type and the 16-bit precision. The caller has to close the handle that comes back.
    zuv_signalinfo_t signal{};
    signal.rate = rate;
    signal.channels = channels;
    signal.precision = 16;
    // Zero stands for a length not known in advance, in which case a correct count in the header
    // can only come from the rewrite at close.
    signal.length = length;
    return zuv_open_write(path.c_str(), &signal, nullptr, type, oob, nullptr);
}

TEST(FixedHeaderWrite, AvrFieldsAndFrameCount)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.avr");
    // The fraction in 22050.4 is there on purpose: the header holds a whole number and must say
    // 22050.
    ASSERT_TRUE(fc::write_here(path, "avr", ZUV_ENCODING_UNSIGNED, 16, 2, 22050.4, fc::noise(600, 16)));
    const std::string f = zt::read_file(path);
    // A header of 128 bytes, then 600 samples of two bytes each.
    ASSERT_EQ(f.size(), 128u + 1200);
    EXPECT_EQ(f.substr(0, 12), std::string("2BIT") + std::string(8, '\0'));
    // The fields are big-endian. Stereo is stored as 0xFFFF rather than as a channel count, and
    // the zero at offset 16 goes with the unsigned coding.
    EXPECT_EQ(fc::be16(f, 12), 0xFFFFu);
    EXPECT_EQ(fc::be16(f, 14), 16u);
    EXPECT_EQ(fc::be16(f, 16), 0u);
    EXPECT_EQ(fc::be16(f, 18), 0xFFFFu);
    EXPECT_EQ(fc::be32(f, 22), 22050u);
    // 600 samples in two channels are 300 frames. The same number must stand at offset 34 too, so
    // both places have to be filled in at close.
    EXPECT_EQ(fc::be32(f, 26), 300u);
    EXPECT_EQ(fc::be32(f, 30), 0u);
    EXPECT_EQ(fc::be32(f, 34), 300u);
    // 38 + 90 = 128, so this covers the remainder of the header up to the first sample.
    EXPECT_EQ(f.substr(38, 90), std::string(90, '\0'));
    // A pipe has no place to put the count.
    const zt::run_result r = zt::run("zuv", {"-r", "8000", "-n", "-t", "avr", "-", "trim", "0", "10s"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("AVR: file is not seekable"), std::string::npos) << r.err;
}

TEST(FixedHeaderWrite, CddaFillsTheLastSector)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.cdda");
    // 2000 samples take 4000 bytes. Sectors hold 2352 bytes, so the file must grow to two of them,
    // 4704 bytes, with 704 zero bytes at the end.
    const samples_t s = fc::noise(2000, 16);
    ASSERT_TRUE(fc::write_here(path, "cdda", ZUV_ENCODING_SIGN2, 16, 2, 44100, s));
    const std::string f = zt::read_file(path);
    ASSERT_EQ(f.size(), 4704u);
    EXPECT_EQ(f.substr(4000), std::string(704, '\0'));
    // Audio starts at byte 0 with the high byte first. The cast to unsigned before the shift keeps
    // a negative sample from spreading its sign into the upper bits.
    EXPECT_EQ(fc::be16(f, 0), uint32_t(s[0]) >> 16);
    const fc::opened back = fc::read_here(path);
    EXPECT_EQ(back.signal.rate, 44100);
    EXPECT_EQ(back.signal.channels, 2u);
    // The padding cannot be told from audio, so it is read back as samples: 4704 / 2 = 2352. For
    // that reason only the first 2000 are compared.
    ASSERT_EQ(back.samples.size(), 2352u);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), back.samples.begin()));
}

TEST(FixedHeaderWrite, HtkPeriodAndLengthRewrite)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.htk");
    {
        zt::message_capture messages(2);
        zuv_format_t* ft = open_writer(path, "htk", 16000, 1);
        ASSERT_NE(ft, nullptr);
        // The header stores the sample period in units of 100 ns. 10000000 / 16000 is exactly 625,
        // so there must be no rounding warning.
        EXPECT_TRUE(messages.lines().empty());
        const samples_t s = fc::noise(100, 16);
        EXPECT_EQ(zuv_write(ft, s.data(), s.size()), 100u);
        EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    }
    std::string f = zt::read_file(path);
    // Twelve bytes of header and 100 samples of two bytes.
    ASSERT_EQ(f.size(), 212u);
    EXPECT_EQ(fc::be32(f, 0), 100u);  // rewritten at close
    EXPECT_EQ(fc::be32(f, 4), 625u);
    EXPECT_EQ(fc::be16(f, 8), 2u);
    EXPECT_EQ(fc::be16(f, 10), 0u);
    {
        zt::message_capture messages(2);
        // Announces 50 samples and then writes none, to show that the count in the finished file
        // is the one really written and not the one promised.
        zuv_format_t* ft = open_writer(path, "htk", 44100, 1, 50);
        ASSERT_NE(ft, nullptr);
        EXPECT_TRUE(messages.contains("rounding sample period 226.757370 (x 100ns) to nearest integer"));
        EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);  // nothing written: the count becomes 0
    }
    f = zt::read_file(path);
    EXPECT_EQ(fc::be32(f, 0), 0u);
    // 10000000 / 44100 is 226.757, stored as the nearest whole period, 227.
    EXPECT_EQ(fc::be32(f, 4), 227u);
}

TEST(FixedHeaderWrite, IrcamMagicByOrderAndCommentBlock)
{
    zt::scratch_dir dir;
    zuv_oob_t oob{};
    // The comment list is released with zuv_delete_comments() once both byte orders are done, and
    // the same oob is then filled again for the long comment.
    zuv_append_comment(&oob.comments, "abc");
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        const std::string path = dir.file("o.sf");
        zuv_signalinfo_t signal{};
        signal.rate = 8000;
        signal.channels = 1;
        zuv_encodinginfo_t e{};
        zuv_init_encodinginfo(&e);
        e.encoding = ZUV_ENCODING_SIGN2;
        e.bits_per_sample = 16;
        // Relative to the machine, not absolute: "yes" gives big-endian data only on a
        // little-endian host, and the expected bytes below depend on it.
        e.reverse_bytes = big ? zuv_option_yes : zuv_option_no;  // this machine is little-endian
        zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &e, "sf", &oob, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
        const std::string f = zt::read_file(path);
        // No samples are written, so the file consists of the header alone.
        ASSERT_EQ(f.size(), 1024u);
        // The third byte of the identifier tells the byte order, 2 for big and 1 for little. The
        // explicit length keeps the zero byte inside the string.
        EXPECT_EQ(f.substr(0, 4), big ? std::string("\x64\xA3\x02\x00", 4) : std::string("\x64\xA3\x01\x00", 4));
        // The first block follows the identifier, rate, channel count and coding, four bytes each.
        const size_t at = 16;
        // A block starts with its type, 2 for a comment, and its size, both 16 bits in the file's
        // own byte order. The size of 4 for "abc" includes the terminating zero.
        EXPECT_EQ(big ? fc::be16(f, at) : fc::le16(f, at), 2u);
        EXPECT_EQ(big ? fc::be16(f, at + 2) : fc::le16(f, at + 2), 4u);
        EXPECT_EQ(f.substr(at + 4, 4), std::string("abc\0", 4));
        EXPECT_EQ(f.substr(at + 8), std::string(1024 - at - 8, '\0'));
        const fc::opened back = fc::read_here(path);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.comments, std::vector<std::string>{"abc"});
    }
    zuv_delete_comments(&oob.comments);

    // A comment too long for the header is cut; the header stays 1024 bytes.
    zuv_append_comment(&oob.comments, std::string(1200, 'c').c_str());
    const std::string path = dir.file("long.sf");
    ASSERT_TRUE(fc::write_here(path, "sf", ZUV_ENCODING_SIGN2, 16, 1, 8000, fc::noise(4, 16), 0, &oob));
    zuv_delete_comments(&oob.comments);
    const std::string f = zt::read_file(path);
    ASSERT_EQ(f.size(), 1024u + 8);
    // The cut text is 999 characters and a zero. With the 16 fixed bytes and 4 bytes of block
    // header it ends at byte 1020, inside the 1024.
    EXPECT_EQ(fc::le16(f, 18), 1000u);
    EXPECT_EQ(f.substr(20, 1000), std::string(999, 'c') + '\0');
    // Reading the samples back shows that they still begin right after the 1024 bytes, whatever
    // the comment's length.
    EXPECT_EQ(fc::read_here(path).samples, fc::noise(4, 16));
}

TEST(FixedHeaderWrite, SoundToolAndSounderHeaders)
{
    zt::scratch_dir dir;
    zuv_oob_t oob{};
    // Longer than the 96-byte text field of the header, so that the cut can be seen.
    zuv_append_comment(&oob.comments, std::string(120, 'x').c_str());
    const std::string sndt = dir.file("o.sndt");
    ASSERT_TRUE(fc::write_here(sndt, "sndt", ZUV_ENCODING_UNSIGNED, 8, 1, 11025, fc::noise(77, 8), 0, &oob));
    zuv_delete_comments(&oob.comments);
    std::string f = zt::read_file(sndt);
    // 28 bytes of fields and 96 of text make the 124-byte header; the 77 samples take one byte
    // each.
    ASSERT_EQ(f.size(), 124u + 77);
    EXPECT_EQ(f.substr(0, 8), std::string("SOUND\x1a\0\0", 8));
    // These fields are little-endian, unlike those of avr and htk. The sample count is repeated at
    // offset 16.
    EXPECT_EQ(fc::le32(f, 8), 77u);
    EXPECT_EQ(fc::le32(f, 12), 0u);
    EXPECT_EQ(fc::le32(f, 16), 77u);
    EXPECT_EQ(fc::le16(f, 20), 11025u);
    EXPECT_EQ(fc::le16(f, 24), 10u);
    // 95 characters are kept, so that the last byte of the field remains a terminating zero.
    EXPECT_EQ(f.substr(28, 96), std::string(95, 'x') + '\0');
    const fc::opened back = fc::read_here(sndt);
    EXPECT_EQ(back.comments, std::vector<std::string>{std::string(95, 'x')});
    EXPECT_EQ(back.samples, fc::noise(77, 8));

    const std::string sndr = dir.file("o.sndr");
    ASSERT_TRUE(fc::write_here(sndr, "sndr", ZUV_ENCODING_UNSIGNED, 8, 1, 70000, fc::noise(10, 8)));
    f = zt::read_file(sndr);
    // The rate field has 16 bits. 70000 does not fit and is stored as the largest value, 0xFFFF;
    // letting it wrap would give 4464.
    EXPECT_EQ(f.substr(0, 8), std::string("\0\0\xFF\xFF\x0A\0\x04\0", 8));
}

TEST(FixedHeaderWrite, WveCountAtClose)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.wve");
    zuv_format_t* ft = open_writer(path, "wve", 8000, 1);
    ASSERT_NE(ft, nullptr);
    const samples_t s(33, 1 << 24);
    EXPECT_EQ(zuv_write(ft, s.data(), s.size()), 33u);
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    const std::string f = zt::read_file(path);
    // A 32-byte header and one alaw byte per sample.
    ASSERT_EQ(f.size(), 32u + 33);
    EXPECT_EQ(f.substr(0, 18), std::string("ALawSoundFile**\0\x0F\x10", 18));
    // open_writer() gave no length, so the 33 can only have been put here once the samples were
    // counted.
    EXPECT_EQ(fc::be32(f, 18), 33u);
    EXPECT_EQ(f.substr(22, 10), std::string("\0\0\0\x01\0\0\0\0\0\0", 10));
}

// The 16-bit big-endian words of a file summed modulo 2^16.
unsigned word_sum(const std::string& f)
{
    // A last odd byte would be left out, which does not matter for gsrt files because they are
    // padded to whole words.
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < f.size(); i += 2)
        sum += fc::be16(f, i);
    return sum & 0xFFFF;
}

TEST(FixedHeaderWrite, RingToneChecksumPaddingAndLimit)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.gsrt");
    // A global switch that affects later writers too, so it is put back right after this file.
    // With it set, the field at offset 10 must read 1970 and not vary with the clock.
    zuv_globals.repeatable = zuv_true;
    ASSERT_TRUE(fc::write_here(path, "gsrt", ZUV_ENCODING_ULAW, 8, 1, 8000, fc::noise(101, 8)));
    zuv_globals.repeatable = zuv_false;
    std::string f = zt::read_file(path);
    // 512 bytes of header, 101 samples and one zero byte that makes the length even. That is 307
    // words of 16 bits, the number stored at offset 0.
    ASSERT_EQ(f.size(), 614u);
    EXPECT_EQ(fc::be32(f, 0), 307u);
    // The checksum in the header is chosen so that the words of the whole file, itself included,
    // add up to zero modulo 2^16.
    EXPECT_EQ(word_sum(f), 0u);
    EXPECT_EQ(fc::be32(f, 6), 0x01000000u);
    EXPECT_EQ(fc::be16(f, 10), 1970u);
    EXPECT_EQ(f.substr(12, 4), std::string("\x01\x01\0\0", 4));
    EXPECT_EQ(f.substr(16, 16), std::string("ring.bin") + std::string(8, '\0'));
    EXPECT_EQ(fc::be16(f, 32), 0u);
    EXPECT_EQ(f.back(), '\0');
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.encoding.encoding, ZUV_ENCODING_ULAW);
    EXPECT_EQ(back.signal.length, 102u);  // the pad byte is part of the words counted

    zt::message_capture messages(2);
    zuv_format_t* ft = open_writer(path, "gsrt", 8000, 1);
    ASSERT_NE(ft, nullptr);
    // The whole file may take 65536 bytes, which leaves 65024 for audio after the header. The
    // first block fits, the second is cut to the remaining 30024 samples and the third is refused
    // entirely.
    const samples_t block(35000, 1 << 20);
    EXPECT_EQ(zuv_write(ft, block.data(), block.size()), 35000u);
    EXPECT_EQ(zuv_write(ft, block.data(), block.size()), 65024u - 35000);
    EXPECT_EQ(zuv_write(ft, block.data(), block.size()), 0u);
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    size_t warnings = 0;
    for (const std::string& line : messages.lines())
        warnings += line.find("audio truncated") != std::string::npos;
    // One warning for each write that came up short, the partial one and the empty one.
    EXPECT_EQ(warnings, 2u);
    f = zt::read_file(path);
    EXPECT_EQ(f.size(), 65536u);
    EXPECT_EQ(fc::be32(f, 0), 32768u);
    // The checksum has to hold for a truncated file as well, so it must be computed from what was
    // really stored.
    EXPECT_EQ(word_sum(f), 0u);
}

// ----------------------------------------------------------------- reading

std::string htk_header(uint32_t count, uint32_t period, unsigned bytes, unsigned kind)
{
    return fc::bytes().u32(count).u32(period).u16(bytes).u16(kind).data;
}

std::string ircam_header(const std::string& magic, bool big, float rate, uint32_t channels, uint32_t code,
                         const std::string& blocks = "")
{
    // The float is copied bit for bit into an integer so that it can be written in either byte
    // order; a conversion would store the rounded number instead of its representation.
    uint32_t rate_bits;
    memcpy(&rate_bits, &rate, 4);
    std::string h = magic + fc::bytes(big).u32(rate_bits).u32(channels).u32(code).str(blocks).data;
    // Pads the header to its fixed size, but would also cut longer blocks. A case that needs
    // blocks beyond 1024 bytes has to build its bytes by hand.
    h.resize(1024, '\0');
    return h;
}

std::string ring_header(unsigned code, const std::string& name = "ring.bin", uint32_t size_in_words = 0)
{
    // The size and the 16-bit field after it, which the reader checks as a checksum, are zero
    // unless a size is passed. These fields fill 16 bytes, the name is padded up to byte 32, the
    // coding follows there, and audio starts at 512.
    std::string h = fc::bytes().u32(size_in_words).u16(0).u32(0x01000000).u16(2000).u8(1).u8(1).u8(0).u8(0).data;
    h += name;
    h.resize(32, '\0');
    h += fc::bytes().u16(code).data;
    h.resize(512, '\0');
    return h;
}

TEST(FixedHeaderRead, IrcamOrderFromItsMagic)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("le.sf");
    // A comment block padded with zeros and then a block of type 7. The first must come back as
    // "note" without its padding; the second must be stepped over and not show up as a comment.
    const std::string block = fc::bytes(false).u16(2).u16(8).str(std::string("note\0\0\0\0", 8)).u16(7).u16(2).str("xx").data;
    zt::write_file(path, ircam_header(std::string("\x00\x02\xA3\x64", 4), false, 11025, 1, 2, block) +
                             std::string("\x01\x02", 2));
    zt::message_capture messages(3);
    const fc::opened o = fc::read_here(path);
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(messages.contains("found little-endian Sun identifier"));
    EXPECT_EQ(o.signal.rate, 11025);
    EXPECT_EQ(o.comments, std::vector<std::string>{"note"});
    // The bytes 01 02 read low byte first give 0x0201; the wrong order would give 0x0102.
    EXPECT_EQ(o.samples, samples_t{0x0201 << 16});
}

TEST(FixedHeaderRead, RingToneCodings)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("r.gsrt");
    // The size is right, (512 + 100) / 2 = 306 words, but the checksum field stays zero. This
    // leads to a warning and does not keep the file from opening.
    zt::write_file(path, ring_header(3, "ring.bin", 306) + std::string(100, '\x55'));
    {
        zt::message_capture messages(2);
        zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);  // GSM: the header opens, no samples come
        EXPECT_TRUE(messages.contains("invalid checksum in input file " + path));
        zuv_sample_t buf[16];
        EXPECT_EQ(zuv_read(ft, buf, 16), 0u);
        zuv_close(ft);
    }
    zt::message_capture messages(3);
    zt::write_file(path, ring_header(9) + std::string(100, '\x55'));
    // Coding 9 is refused when the file is opened, whereas coding 3 above opens and then delivers
    // no samples.
    EXPECT_EQ(zuv_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(messages.contains("unsupported encoding: G722"));
}

TEST(FixedHeaderRead, DamagedHeadersAreRefused)
{
    // The length argument is needed because the identifier ends in a zero byte, where a plain C
    // string would stop.
    const std::string be_magic("\x64\xA3\x02\x00", 4);
    // Each row breaks one thing and otherwise stays plausible, so the expected message points to a
    // single check. HTK kinds are octal: 0106 is kind 6 with a qualifier bit, hence a name in the
    // message, while 077 has none. The row with a block size of 0xFFFF supplies 70000 bytes after
    // it, so the refusal comes from the header's own limit and not from the end of the file.
    struct bad_case {
        const char* type;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"avr", "2BIX" + std::string(140, '\0'), "AVR: unknown header"},
        {"avr", fc::bytes().str("2BIT").zeros(8).u16(0).u16(12).data + std::string(120, '\0'),
         "AVR: unsupported sample resolution"},
        {"htk", htk_header(10, 625, 2, 0106) + std::string(20, '\0'),
         "unsupported HTK type `Mel-frequency cepstral' (0106)"},
        {"htk", htk_header(10, 625, 2, 077) + std::string(20, '\0'), "unsupported HTK type `Unknown' (077)"},
        {"htk", htk_header(10, 0, 2, 0) + std::string(20, '\0'), "sample period of 0"},
        {"sf", std::string("\x64\xA3\x09\x00", 4) + std::string(1100, '\0'), "sf: can't find IRCAM identifier"},
        {"sf", ircam_header(be_magic, true, 8000, 1, 5), "sf: unsupported encoding 0x5)"},
        {"sf", ircam_header(be_magic, true, 8000, 1, 2).substr(0, 16) + fc::bytes().u16(7).u16(0xFFFF).data +
                   std::string(70000, 'a'),
         "header blocks run past"},
        {"sndr", fc::bytes(false).u16(1).u16(8000).u16(10).u16(4).data + "abcd", "invalid Sounder header"},
        {"sndt", std::string("SOUNX\x1a") + std::string(200, '\0'), "can't find SoundTool identifier"},
        {"wve", std::string("ALawSoundFile**\0\x0f\x11", 18) + std::string(20, '\0'), "can't find Psion identifier"},
        {"gsrt", ring_header(8, "ring.bix"), "gsrt: invalid file name in header"},
        {"gsrt", ring_header(77), "invalid format for this file type"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        // The type is handed over as well as being the file's ending, since several rows damage
        // the very identifier by which a file could be recognised.
        fc::expect_refused(dir.file(std::string("bad.") + c.type), c.bytes, c.message, c.type);
    }
}

}  // namespace
