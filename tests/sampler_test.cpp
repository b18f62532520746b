// The sampler and Amiga instrument types: MAUD, SampleVision (with loops
// and markers) and TX16W: layouts written, counts and trailers rewritten at
// close, reading back, and damaged files.
#include "format_check.h"

#include <memory>

namespace {

using fc::samples_t;

// -------------------------------------------------------------------- MAUD

std::string mhdr(uint32_t count, unsigned bits, uint32_t clock, unsigned divisor, unsigned channel_info,
                 unsigned channels, unsigned compression, uint32_t size = 32)
{
    // The body after the size field is 32 bytes whatever `size` says, so a test can pass 30 and
    // get a header whose declared size disagrees with its contents.
    return fc::bytes().str("MHDR").u32(size).u32(count).u16(bits).u16(bits).u32(clock).u16(divisor)
        .u16(channel_info).u16(channels).u16(compression).zeros(12).data;
}

std::string maud(const std::string& chunks)
{
    // The FORM size counts the four bytes of the type "MAUD" as well as the chunks, hence the
    // added 4.
    return fc::bytes().str("FORM").u32(uint32_t(chunks.size() + 4)).str("MAUD").str(chunks).data;
}

std::string mdat(const std::string& bytes)
{
    // No pad byte follows the data, so callers that put a chunk after this one must pass an even
    // number of bytes.
    return fc::bytes().str("MDAT").u32(uint32_t(bytes.size())).str(bytes).data;
}

TEST(Maud, LayoutAndReadingBack)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.maud");
    ASSERT_TRUE(fc::write_here(path, "maud", ZUV_ENCODING_UNSIGNED, 8, 1, 11025, fc::noise(1001, 8)));
    const std::string f = zt::read_file(path);
    // The fixed part is 12 bytes of FORM, 40 of MHDR, 28 of ANNO and 8 of MDAT header, 88
    // together. The odd 1001 data bytes are then padded to an even length.
    ASSERT_EQ(f.size(), 88u + 1001 + 1);
    EXPECT_EQ(f.substr(0, 4), "FORM");
    // The whole file less the 8 bytes of FORM tag and size: 1090 - 8 = 1082, so this outer size
    // includes the pad byte.
    EXPECT_EQ(fc::be32(f, 4), 1082u);
    EXPECT_EQ(f.substr(8, 8), "MAUDMHDR");
    EXPECT_EQ(fc::be32(f, 16), 32u);
    EXPECT_EQ(fc::be32(f, 20), 1001u);
    EXPECT_EQ(fc::be16(f, 24), 8u);
    EXPECT_EQ(fc::be16(f, 26), 8u);
    EXPECT_EQ(fc::be32(f, 28), 11025u);
    EXPECT_EQ(fc::be16(f, 32), 1u);
    EXPECT_EQ(fc::be16(f, 36), 1u);
    // The annotation is 19 (0x13) characters long and takes a zero pad byte that its own size does
    // not count: 8 + 19 + 1 = 28.
    EXPECT_EQ(f.substr(52, 28), std::string("ANNO\0\0\0\x13", 8) + "file created by ZuV" + '\0');
    EXPECT_EQ(f.substr(80, 4), "MDAT");
    // Unlike the FORM size, the MDAT size leaves out the pad byte, so a reader can tell the last
    // sample from the padding.
    EXPECT_EQ(fc::be32(f, 84), 1001u);
    EXPECT_EQ(f.back(), '\0');

    struct out_case {
        zuv_encoding_t encoding;
        unsigned bits, channels, compression;
    } cases[] = {
        {ZUV_ENCODING_SIGN2, 16, 2, 0},
        {ZUV_ENCODING_UNSIGNED, 8, 2, 0},
        {ZUV_ENCODING_ALAW, 8, 1, 2},
        {ZUV_ENCODING_ULAW, 8, 1, 3},
    };
    for (const out_case& c : cases) {
        SCOPED_TRACE(c.compression);
        const samples_t s = fc::noise(c.channels * 500, c.bits);
        ASSERT_TRUE(fc::write_here(path, "maud", c.encoding, c.bits, c.channels, 8000, s));
        const std::string g = zt::read_file(path);
        // The channel information field holds 0 for mono and 1 for stereo, next to the plain
        // channel count at offset 36.
        EXPECT_EQ(fc::be16(g, 34), c.channels - 1);
        EXPECT_EQ(fc::be16(g, 38), c.compression);
        const fc::opened back = fc::read_here(path);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.signal.channels, c.channels);
        EXPECT_EQ(back.encoding.encoding, c.encoding);
        ASSERT_EQ(back.samples.size(), s.size());
        // Linear samples must come back bit for bit. A-law and u-law round the noise to their
        // nearest codes, so the samples read back are written once more and must then be stable.
        if (c.compression == 0) {
            EXPECT_EQ(back.samples, s);
        } else {  // G.711: a second pass changes nothing
            ASSERT_TRUE(fc::write_here(path, "maud", c.encoding, c.bits, 1, 8000, back.samples));
            EXPECT_EQ(fc::read_here(path).samples, back.samples);
        }
    }
}

TEST(Maud, ClockDivisorGivesTheRateAndBadHeadersAreRefused)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.maud");
    // The ANNO chunk of 3 bytes and the unknown XTRA chunk of 1 byte both have odd sizes and a pad
    // byte. A reader that forgot to skip the pad would look for the next chunk name one byte early
    // and miss MHDR or MDAT.
    zt::write_file(path, maud(fc::bytes().str("ANNO").u32(3).str("hey").u8(0).data + mhdr(2, 16, 44100, 2, 0, 1, 0) +
                              fc::bytes().str("XTRA").u32(1).u8(0).u8(0).data + mdat(std::string("\x12\x34\xFF\xFF", 4))));
    const fc::opened o = fc::read_here(path);
    ASSERT_TRUE(o.ok);
    // The rate is the clock over the divisor: 44100 / 2 = 22050.
    EXPECT_EQ(o.signal.rate, 22050);
    EXPECT_EQ(o.samples, (samples_t{0x1234 << 16, -1 << 16}));

    // Each entry breaks one thing in an otherwise plausible file. Two are mismatches rather than
    // bad values: channel information 1 (stereo) with a channel count of 1, and compression 2
    // (A-law) with 16-bit samples. The last ANNO claims 0x7FFFFFFF bytes but holds three, so
    // skipping it must end in an error.
    struct bad_case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"FORN" + maud(mdat("")).substr(4), "MAUD: header does not begin with magic word `FORM'"},
        {fc::bytes().str("FORM").u32(4).str("MAUX").data, "MAUD: `FORM' chunk does not specify `MAUD' as type"},
        {maud(mhdr(2, 16, 8000, 1, 0, 1, 0, 30) + mdat("abcd")), "MAUD: MHDR chunk has bad size"},
        {maud(mhdr(2, 16, 8000, 0, 0, 1, 0) + mdat("abcd")), "MAUD: frequency denominator == 0, failed"},
        {maud(mhdr(2, 16, 8000, 1, 2, 3, 0) + mdat("abcd")), "MAUD: unsupported number of channels in file"},
        {maud(mhdr(2, 16, 8000, 1, 1, 1, 0) + mdat("abcd")), "MAUD: unsupported number of channels in file"},
        {maud(mhdr(2, 16, 8000, 1, 0, 1, 2) + mdat("abcd")), "MAUD: unsupported compression type detected"},
        {maud(mhdr(2, 16, 8000, 1, 0, 1, 0)), "MAUD: MDAT chunk not found"},
        {maud(fc::bytes().str("ANNO").u32(0x7FFFFFFF).str("abc").data), "MAUD: Unexpected EOF in ANNO header"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        fc::expect_refused(dir.file("bad.maud"), c.bytes, c.message, "maud");
    }
    // The output goes to standard output, which is a pipe here and can't be rewound to fill in the
    // sizes, so the run must fail with status 2.
    const zt::run_result r = zt::run("zuv", {"-r", "8000", "-n", "-t", "maud", "-", "trim", "0", "10s"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Output .maud file must be a file, not a pipe"), std::string::npos) << r.err;
}

// ------------------------------------------------------------- SampleVision

std::string smp_file(const std::string& name, const std::string& comments, const std::vector<int16_t>& samples,
                     const std::string& loops, uint8_t midi_note, uint32_t rate)
{
    // The false selects little-endian fields, where the MAUD builders above use the big-endian
    // default.
    fc::bytes b(false);
    std::string n = name, c = comments;
    // Resizing pads with blanks and also cuts longer text, so the header stays at 18 + 4 + 60 + 30
    // + 4 = 116 bytes. The offsets 82 (name) and 112 (sample count) used below rest on that.
    n.resize(30, ' ');
    c.resize(60, ' ');
    b.str("SOUND SAMPLE DATA ").str("2.1 ").str(c).str(n).u32(uint32_t(samples.size()));
    for (int16_t v : samples)
        b.u16(uint16_t(v));
    // Two zero bytes separate the samples from the trailer, and `loops` must bring exactly 8
    // entries of 11 bytes for the markers to land where the reader expects them.
    b.u16(0).str(loops);
    for (int i = 0; i < 8; ++i)
        b.str("marker    ").u32(0xFFFFFFFF);
    // The 13-byte tail: MIDI note, rate, and two more 32-bit fields.
    b.u8(midi_note).u32(rate).u32(0).u32(0xFFFFFFFF);
    return b.data;
}

std::string no_loops()
{
    fc::bytes b(false);
    // A start of 0xFFFFFFFF marks a slot as unused. Each entry is start, end, type and count: 4 +
    // 4 + 1 + 2 = 11 bytes.
    for (int i = 0; i < 8; ++i)
        b.u32(0xFFFFFFFF).u32(0).u8(0).u16(0);
    return b.data;
}

TEST(SampleVision, ReadsHeaderTrailerAndSeeks)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.smp");
    std::vector<int16_t> values(5000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int16_t(i * 13);
    fc::bytes loops(false);
    // Two loops in use, then six empty slots to make up the eight. The second has a count of 0 and
    // must still be counted as a loop.
    loops.u32(100).u32(600).u8(1).u16(3).u32(700).u32(900).u8(2).u16(0);
    for (int i = 2; i < 8; ++i)
        loops.u32(0xFFFFFFFF).u32(0).u8(0).u16(0);
    zt::write_file(path, smp_file("piano", "", values, loops.data, 64, 22050));

    zt::message_capture messages(3);
    zuv_format_t* in = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in->oob.comments, nullptr);
    // The trailing blanks of the name are dropped and it is joined to the comment by a colon and a
    // space. Nothing follows here because the comment field is all blanks.
    EXPECT_STREQ(in->oob.comments[0], "piano: ");
    EXPECT_EQ(in->signal.rate, 22050);
    EXPECT_EQ(in->signal.length, 5000u);
    EXPECT_EQ(in->oob.loops[0].start, 100u);
    // The file stores the end of a loop but the library keeps its length: 600 - 100 = 500.
    EXPECT_EQ(in->oob.loops[0].length, 500u);
    EXPECT_EQ(in->oob.loops[0].count, 3u);
    EXPECT_EQ(in->oob.loops[1].type, 2);
    EXPECT_EQ(in->oob.instr.nloops, 2u);
    EXPECT_EQ(in->oob.instr.loopmode, 0x20);
    EXPECT_EQ(in->oob.instr.MIDInote, 64);
    EXPECT_TRUE(messages.contains("Loop 1: start:    700"));
    EXPECT_TRUE(messages.contains("type:  forward/backward"));
    EXPECT_TRUE(messages.contains("MIDI Note number: 64"));

    // Opening has already visited the trailer at the end of the file, so this also shows that
    // reading resumes at the right place among the samples. The buffer has room for 6000, but 5000
    // - 1000 = 4000 remain.
    ASSERT_EQ(zuv_seek(in, 1000, 0), ZUV_SUCCESS);
    std::vector<zuv_sample_t> rest(6000);
    ASSERT_EQ(zuv_read(in, rest.data(), rest.size()), 4000u);  // the trailer is not read as samples
    EXPECT_EQ(rest[0], zuv_sample_t(uint32_t(uint16_t(1000 * 13)) << 16));
    zuv_close(in);
}

TEST(SampleVision, WritesTrailerCountAndLoops)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.smp");
    const samples_t s = fc::noise(777, 16);
    // The rate has a fraction on purpose: the trailer keeps whole hertz, and 44100.7 must be
    // stored as 44100.
    ASSERT_TRUE(fc::write_here(path, "smp", ZUV_ENCODING_SIGN2, 16, 1, 44100.7, s));
    std::string f = zt::read_file(path);
    // Header, 16-bit samples, two separating bytes, eight loops of 11 bytes, eight markers of 14
    // and the 13-byte tail.
    ASSERT_EQ(f.size(), 116u + 2 * 777 + 2 + 8 * 11 + 8 * 14 + 13);
    EXPECT_EQ(f.substr(0, 22), "SOUND SAMPLE DATA 2.1 ");
    // With no comment given, a default text is stored. It is padded with blanks to 59 characters
    // and the 60th byte is zero.
    EXPECT_EQ(f.substr(22, 60), std::string("Converted using Zuv.") + std::string(39, ' ') + '\0');
    EXPECT_EQ(fc::le32(f, 112), 777u);
    const size_t trailer = 116 + 2 * 777 + 2;
    EXPECT_EQ(f.substr(trailer, 8 * 11), no_loops());
    EXPECT_EQ(f.substr(trailer + 88, 14), std::string("          \xFF\xFF\xFF\xFF", 14));
    const size_t tail = trailer + 88 + 8 * 14;
    EXPECT_EQ(uint8_t(f[tail]), 60);
    EXPECT_EQ(fc::le32(f, tail + 1), 44100u);
    EXPECT_EQ(fc::le32(f, tail + 9), 0xFFFFFFFFu);
    EXPECT_EQ(fc::read_here(path).samples, s);

    zuv_oob_t oob{};
    zuv_append_comment(&oob.comments, "a name longer than thirty characters");
    // Slot 2 is filled while slots 0 and 1 stay empty, so the loop must keep its position in the
    // file and the count of loops must still come out as 1. The values are start 10, length 20,
    // count 4 and type 1.
    oob.loops[2] = {10, 20, 4, 1};
    ASSERT_TRUE(fc::write_here(path, "smp", ZUV_ENCODING_SIGN2, 16, 1, 8000, s, 0, &oob));
    // The comments must outlive the write that uses them, so they are released after it.
    zuv_delete_comments(&oob.comments);
    f = zt::read_file(path);
    EXPECT_EQ(f.substr(82, 30), "a name longer than thirty char");
    zuv_format_t* in = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->oob.loops[2].start, 10u);
    EXPECT_EQ(in->oob.loops[2].length, 20u);
    EXPECT_EQ(in->oob.loops[2].count, 4u);
    EXPECT_EQ(in->oob.instr.nloops, 1u);
    zuv_close(in);
}

TEST(SampleVision, BadFilesAreRefused)
{
    const std::vector<int16_t> two{1, 2};
    const std::string good = smp_file("x", "y", two, no_loops(), 60, 8000);
    // The cuts are placed by offset. 100 bytes end inside the name field. Taking 150 bytes off the
    // 335-byte file leaves 185, which ends inside the loop table at 122 to 210. A count of
    // 0x7FFFFFFF puts the trailer far beyond the end of the file.
    struct bad_case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {good.substr(0, 100), "unexpected EOF in SMP header"},
        {"SOUND SAMPLE DATB" + good.substr(17), "SMP header does not begin with magic word SOUND SAMPLE DATA "},
        {good.substr(0, 18) + "2.0 " + good.substr(22), "SMP header is not version 2.1 "},
        {good.substr(0, good.size() - 150), "unexpected EOF in SMP trailer"},
        {good.substr(0, 112) + "\xFF\xFF\xFF\x7F" + good.substr(116), "unexpected EOF in SMP trailer"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        fc::expect_refused(dir.file("bad.smp"), c.bytes, c.message, "smp");
    }
    // The piped file is the good one, so the pipe is the one reason left for the refusal.
    const zt::run_result r = zt::run("zuv", {"-t", "smp", "-", "-n"}, good);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("SMP input file must be a file, not a pipe"), std::string::npos) << r.err;
}

// ------------------------------------------------------------------- TX16W

struct txw_header {
    // The two lengths are in samples and 17 bits wide. The marks are the upper seven bits of the
    // byte that also holds bit 16 of a length.
    unsigned code, attack, loop;
    uint8_t attack_mark, loop_mark;
};

txw_header header_of(const std::string& f)
{
    // Reads the low 16 bits; bit 16 comes from the low bit of the third byte. A length of 131008
    // is 0x1FFC0, stored as C0 FF and a set low bit, so with mark 0xF6 the third byte is 0xF7.
    auto three = [&](size_t at) { return unsigned(uint8_t(f[at])) | unsigned(uint8_t(f[at + 1])) << 8; };
    return {unsigned(uint8_t(f[23])), three(24) | (unsigned(uint8_t(f[26])) & 1) << 16,
            three(27) | (unsigned(uint8_t(f[29])) & 1) << 16, uint8_t(uint8_t(f[26]) & 0xFE),
            uint8_t(uint8_t(f[29]) & 0xFE)};
}

TEST(Tx16w, LengthsAndRateCodesAsWritten)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.txw");
    ASSERT_TRUE(fc::write_here(path, "txw", ZUV_ENCODING_SIGN2, 12, 1, 50000, fc::noise(3, 12)));
    std::string f = zt::read_file(path);
    // Three samples are raised to the smallest lengths, 64 for the attack and 64 for the loop.
    // These 128 samples pack into 192 bytes, and with the 32-byte header the file is filled up to
    // 256.
    ASSERT_EQ(f.size(), 256u);
    EXPECT_EQ(f.substr(0, 6), "LM8953");
    EXPECT_EQ(f.substr(16, 7), std::string("\0\0\x7F\x7F\x7F\x7F\xC9", 7));
    txw_header h = header_of(f);
    EXPECT_EQ(h.code, 2u);
    EXPECT_EQ(h.attack, 64u);
    EXPECT_EQ(h.loop, 64u);
    EXPECT_EQ(h.attack_mark, 0x10);
    EXPECT_EQ(h.loop_mark, 0x00);

    const samples_t s = fc::noise(200000, 12);
    ASSERT_TRUE(fc::write_here(path, "txw", ZUV_ENCODING_SIGN2, 12, 1, 50000.0 / 3, s));
    f = zt::read_file(path);
    EXPECT_EQ(f.size() % 256, 0u);
    h = header_of(f);
    EXPECT_EQ(h.code, 3u);
    // The attack part takes at most 131008 samples and the loop part the rest: 200000 - 131008 =
    // 68992.
    EXPECT_EQ(h.attack, 131008u);
    EXPECT_EQ(h.loop, 68992u);
    EXPECT_EQ(h.attack_mark, 0xF6);
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_NEAR(back.signal.rate, 50000.0 / 3, 1e-9);
    // The file is made of whole 256-byte blocks, so a reader may return more samples than were
    // written; any extra ones must be silence.
    ASSERT_GE(back.samples.size(), s.size());
    EXPECT_EQ(samples_t(back.samples.begin(), back.samples.begin() + long(s.size())), s);
    for (size_t i = s.size(); i < back.samples.size(); ++i)
        ASSERT_EQ(back.samples[i], 0) << i;

    // Beyond the sampler's memory: cut, with one warning at the end.
    zt::message_capture messages(2);
    zuv_signalinfo_t signal{100000.0 / 3, 1, 12, 0, nullptr};
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, nullptr, "txw", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    const samples_t many(150001, 1 << 24);
    EXPECT_EQ(zuv_write(ft, many.data(), many.size()), 150001u);
    // Both parts full hold 2 x 131008 = 262016 samples, so the second call takes just the 112015
    // that still fit. The odd 150001 also splits a packed pair of samples between the two calls.
    EXPECT_EQ(zuv_write(ft, many.data(), many.size()), 262016u - 150001);
    // Cutting the sound is a warning, not an error: closing still succeeds and the header has to
    // be complete.
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    EXPECT_TRUE(messages.contains("Sound too large for TX16W. Truncating, Loop Off"));
    f = zt::read_file(path);
    h = header_of(f);
    EXPECT_EQ(h.code, 1u);
    EXPECT_EQ(h.attack, 131008u);
    EXPECT_EQ(h.loop, 131008u);
    EXPECT_EQ(h.attack_mark, 0x06);
    EXPECT_EQ(h.loop_mark, 0x52);
}

TEST(Tx16w, OddRequestsHoldTheSecondSampleAndRateMarks)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.txw");
    std::string f = "LM8953" + std::string(10, '\0') + std::string("\0\0\x7F\x7F\x7F\x7F\xC9", 7);
    // With the length bit masked off, the marks are 0x10 and 0x00, the pair written for 50000 Hz
    // above. Code 0 names no rate itself, so the marks have to decide.
    f += std::string("\0\x40\0\x11\x40\0\x01\0\0", 9);  // code 0, marks 0x11 and 0x01
    // Three bytes carry two samples: 12 34 56 gives 0x123, then 0x564, whose high eight bits are
    // the third byte and whose low four come from the middle one.
    f += std::string("\x12\x34\x56\x80\x0F\xFF\x7F\xF0\x00", 9);
    zt::write_file(path, f);
    zuv_format_t* in = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->signal.rate, 50000);
    EXPECT_EQ(in->encoding.bits_per_sample, 12u);
    samples_t got;
    // The first request takes 0x123 and leaves 0x564 waiting for the second, which ends on a full
    // pair. The third again leaves half a pair, and the last asks for 5 but finds just that one
    // sample.
    for (size_t want : {1, 3, 1, 5}) {
        // Exactly the size asked for: a sample written past it is a fault the sanitizer sees.
        std::unique_ptr<zuv_sample_t[]> buf(new zuv_sample_t[want]);
        const size_t n = zuv_read(in, buf.get(), want);
        ASSERT_LE(n, want);
        got.insert(got.end(), buf.get(), buf.get() + n);
    }
    zuv_close(in);
    // A shift by 20 puts 12 bits at the top of a 32-bit sample. Values with the top bit set are
    // shifted as unsigned and then converted, which keeps the shift from overflowing a signed int.
    const samples_t expected = {0x123 << 20, 0x564 << 20, int(0x800u << 20), int(0xFFFu << 20), int(0x7FFu << 20),
                                0x000 << 20};
    EXPECT_EQ(got, expected);

    // A wrong last character and a file shorter than the six-byte name must end in the same
    // message.
    struct bad_case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"LM8954" + std::string(40, '\0'), "Invalid filetype ID in input file header, != LM8953"},
        {"LM89", "Invalid filetype ID in input file header, != LM8953"},
    };
    for (const bad_case& c : cases)
        fc::expect_refused(dir.file("bad.txw"), c.bytes, c.message, "txw");
    // The same bytes opened by name above, so being piped is what makes them fail.
    const zt::run_result r = zt::run("zuv", {"-t", "txw", "-", "-n"}, f);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("txw input file must be a file, not a pipe"), std::string::npos) << r.err;
}

}  // namespace
