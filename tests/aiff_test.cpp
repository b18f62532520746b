// The AIFF and AIFF-C handlers: agreement with libsndfile both ways, the
// header layouts written, comments, loops, the header rewrite at close, and
// damaged headers that must fail cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::sh;

// Big-endian file images built field by field.
struct be_bytes {
    // Every method appends and returns the same object, so calls chain in file order. Nothing
    // works out a size field: callers pass the sizes, which lets a test write a false one.
    std::string data;
    // Exactly four bytes are copied whatever the string's length, so pass a literal of four
    // characters.
    be_bytes& id(const char* four) { data.append(four, 4); return *this; }
    be_bytes& u8(unsigned v) { data.push_back(char(v)); return *this; }
    // u8 keeps only the low byte, so the second call needs no mask: u16(0x1234) appends 0x12, then
    // 0x34.
    be_bytes& u16(unsigned v) { return u8(v >> 8).u8(v); }
    be_bytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    be_bytes& raw(const std::string& s) { data += s; return *this; }
};

// The caller must make sure that four bytes exist at the offset. The uint8_t casts stop bytes of
// 0x80 and above from sign-extending into the higher ones; 00 00 0F CE gives 4046.
uint32_t be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

unsigned be16(const std::string& s, size_t at)
{
    return unsigned(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]);
}

// 80-bit extended 8000 Hz and 44100 Hz, as the files carry them.
const std::string k_rate_8000("\x40\x0B\xFA\x00\x00\x00\x00\x00\x00\x00", 10);

// The size 18 is 2 + 4 + 2 + 10, so rate must be exactly ten bytes. The default has exponent
// 0x400B - 16383 = 12 and mantissa 0xFA00 / 0x8000 = 1.953125, and 1.953125 * 4096 = 8000. Values
// go in unchecked, so the bad-header cases can pass zeros.
std::string comm_chunk(unsigned channels, uint32_t frames, unsigned bits, const std::string& rate = k_rate_8000)
{
    return be_bytes().id("COMM").u32(18).u16(channels).u32(frames).u16(bits).raw(rate).data;
}

// The extra 8 in the size covers the offset and block size fields, both zero here. No pad byte is
// added, so samples should have an even length if another chunk follows.
std::string ssnd_chunk(const std::string& samples)
{
    return be_bytes().id("SSND").u32(uint32_t(samples.size() + 8)).u32(0).u32(0).raw(samples).data;
}

// The FORM size counts the type and the chunks but not the eight bytes of its own id and size.
std::string form(const char* type, const std::string& chunks)
{
    return be_bytes().id("FORM").u32(uint32_t(chunks.size() + 4)).id(type).raw(chunks).data;
}

// Four big-endian 16-bit samples: 1, -2, 0x1234, -0x8000.
const std::string k_be16("\x00\x01\xFF\xFE\x12\x34\x80\x00", 8);

// Decodes any input the program knows to raw 32-bit samples, so files of different formats can be
// compared as strings. It uses EXPECT because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one; after a failure the caller still gets whatever
// was read.
std::string read_raw_s32(const std::string& path)
{
    zt::scratch_dir dir;
    const zt::run_result r = zt::run("zuv", {path, "-t", "s32", dir.file("o.raw")});
    EXPECT_EQ(r.status, 0) << r.err;
    return zt::read_file(dir.file("o.raw"));
}

// ------------------------------------------------------ libsndfile agreement

struct sndfile_case {
    const char* option;
    const char* extension;
    const char* reference_option;  // how libsndfile writes its decode
};

// libsndfile writes each file from a WAV source and also decodes it to a reference WAV. The
// program then reads both, so a difference points to the AIFF reading or to the WAV path of the
// reference.
TEST(AiffSndfile, FilesWrittenByLibsndfileDecodeAlike)
{
    ZT_REQUIRE_PROGRAM("sndfile-convert");
    const sndfile_case cases[] = {
        {"-pcm16", "aiff", "-pcm32"}, {"-pcm24", "aiff", "-pcm32"}, {"-pcm32", "aiff", "-pcm32"},
        {"-pcms8", "aiff", "-pcm32"}, {"-float32", "aifc", "-float32"},
    };
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 12345);
    for (const sndfile_case& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string file = dir.file(std::string("x.") + c.extension);
        const std::string ref = dir.file("ref.wav");
        // ASSERT matters here: the file names are reused between cases, and after a failed
        // conversion the comparison could pick up the previous case's output.
        ASSERT_TRUE(sh("sndfile-convert " + std::string(c.option) + " " + source + " " + file));
        ASSERT_TRUE(sh("sndfile-convert " + std::string(c.reference_option) + " " + file + " " + ref));
        const std::string ours = read_raw_s32(file);
        // 3001 stereo frames of four bytes make 24008. Without this check two results that were
        // both empty would count as equal.
        EXPECT_EQ(ours.size(), 3001u * 2 * 4);
        EXPECT_EQ(ours, read_raw_s32(ref));
    }
}

// The opposite direction: the program writes each type and encoding, libsndfile decodes the
// result, and the program's own reading must match that decode.
TEST(AiffSndfile, FilesWrittenHereReadBackByLibsndfile)
{
    ZT_REQUIRE_PROGRAM("sndfile-convert");
    struct out_case {
        const char* type;
        const char* encoding;
        // Sizes stay strings because they go straight onto the command line, which is why they are
        // compared with strcmp below.
        const char* bits;
        const char* reference_option;
    };
    const out_case cases[] = {
        {"aiff", "signed", "8", "-pcm32"},   {"aiff", "signed", "16", "-pcm32"},
        {"aiff", "signed", "24", "-pcm32"},  {"aiff", "signed", "32", "-pcm32"},
        {"aifc", "signed", "16", "-pcm32"},  {"aifc", "float", "32", "-float32"},
        {"aifc", "float", "64", "-float32"},
    };
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 12345);
    for (const out_case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.encoding + " " + c.bits);
        const std::string file = dir.file(std::string("o.") + c.type);
        const std::string ref = dir.file("ref.wav");
        const zt::run_result r = zt::run("zuv", {source, "-e", c.encoding, "-b", c.bits, file});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(sh("sndfile-convert " + std::string(c.reference_option) + " " + file + " " + ref));
        const std::string ours = read_raw_s32(file);
        EXPECT_EQ(ours.size(), 3001u * 2 * 4);
        EXPECT_EQ(ours, read_raw_s32(ref));
        // The source holds 16-bit samples, so 8-bit output cannot give them back and is only
        // compared with libsndfile's decode.
        if (!strcmp(c.bits, "16") || !strcmp(c.bits, "32") || !strcmp(c.bits, "64")) {
            EXPECT_EQ(ours, read_raw_s32(source));  // lossless for these sizes
        }
    }
}

// ------------------------------------------------------------ header layouts

zuv_format_t* open_output(const std::string& path, const char* type, zuv_encoding_t encoding, unsigned bits,
                          unsigned channels, const zuv_oob_t* oob)
{
    // Value-initialised, so the length stays zero. The sample count is never passed in here, so
    // the frame counts the tests find in headers must come from what was written afterwards.
    zuv_signalinfo_t signal{};
    signal.rate = 44100;
    signal.channels = channels;
    zuv_encodinginfo_t e{};
    // Defaults go in first, so that they cannot overwrite the encoding and size chosen by the
    // caller.
    zuv_init_encodinginfo(&e);
    e.encoding = encoding;
    e.bits_per_sample = bits;
    return zuv_open_write(path.c_str(), &signal, &e, type, oob, nullptr);
}

// The samples argument counts over all channels, so 2000 samples in two channels are 1000 frames.
// The result is the whole file as bytes, or an empty string if it could not be opened.
std::string write_frames(const std::string& path, const char* type, zuv_encoding_t encoding, unsigned bits,
                         unsigned channels, size_t samples, const zuv_oob_t* oob = nullptr)
{
    zuv_format_t* ft = open_output(path, type, encoding, bits, channels, oob);
    EXPECT_NE(ft, nullptr);
    // EXPECT does not leave the function, so this check keeps a null handle from reaching
    // zuv_write.
    if (!ft)
        return "";
    // Parentheses are needed: braces would make a vector of two elements instead of this many
    // copies of one value.
    const samples_t s(samples, 1 << 20);
    EXPECT_EQ(zuv_write(ft, s.data(), s.size()), s.size());
    // The file is read only after the close, since the header gets its final sizes there.
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    return zt::read_file(path);
}

// The 54 bytes before the samples are 12 for FORM and its type, 26 for COMM and 16 for the start
// of SSND. All the fixed offsets below rest on this layout, with no comment chunk in front of
// COMM.
TEST(AiffHeader, PlainAiffSixteenBitStereo)
{
    zt::scratch_dir dir;
    const std::string f = write_frames(dir.file("a.aiff"), "aiff", ZUV_ENCODING_SIGN2, 16, 2, 2000);
    ASSERT_EQ(f.size(), 54u + 4000);
    EXPECT_EQ(f.substr(0, 4), "FORM");
    // The file has 4054 bytes, less the eight that the FORM size leaves out.
    EXPECT_EQ(be32(f, 4), 4046u);
    EXPECT_EQ(f.substr(12, 4), "COMM");
    EXPECT_EQ(be32(f, 16), 18u);
    EXPECT_EQ(be32(f, 22), 1000u);
    // Exponent 0x400E - 16383 = 15, so the top 16 mantissa bits read as the integer rate: 0xAC44 =
    // 44100. The explicit length 10 is needed because the literal contains zero bytes.
    EXPECT_EQ(f.substr(28, 10), std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10));
    EXPECT_EQ(f.substr(38, 4), "SSND");
    EXPECT_EQ(be32(f, 42), 4008u);
}

// A 12-byte FVER chunk moves COMM to offset 24, its size to 28 and the compression type to 50. The
// name after the type is a counted string, padded when the count byte and text together are odd.
TEST(AiffHeader, AifcCompressionNamesAndPadding)
{
    zt::scratch_dir dir;
    const std::string fl = write_frames(dir.file("f.aifc"), "aifc", ZUV_ENCODING_FLOAT, 32, 1, 10);
    EXPECT_EQ(fl.substr(12, 12), std::string("FVER\0\0\0\x04\xA2\x80\x51\x40", 12));
    // 18 + 4 for the type + 1 for the count + 21 characters = 44. Count and text make 22 bytes, so
    // there is no pad, and SSND starts at 32 + 44 = 76.
    EXPECT_EQ(be32(fl, 28), 44u);
    // The literal is split after the count because a hex escape takes in every hex digit that
    // follows, and would swallow the 3 and 2 of the name.
    EXPECT_EQ(fl.substr(50, 26), std::string("fl32\x15") + "32-bit floating point");
    EXPECT_EQ(fl.substr(76, 4), "SSND");

    const std::string none = write_frames(dir.file("n.aifc"), "aifc", ZUV_ENCODING_SIGN2, 16, 1, 10);
    // Here count and text make 1 + 14 = 15 bytes, so a zero pad is added and is counted in the
    // chunk size: 18 + 4 + 15 + 1 = 38.
    EXPECT_EQ(be32(none, 28), 38u);
    EXPECT_EQ(none.substr(50, 20), std::string("NONE\x0E") + "not compressed" + '\0');
    EXPECT_EQ(none.substr(70, 4), "SSND");
    EXPECT_EQ(none.size(), 86u + 20);
}

TEST(AiffHeader, OddEightBitMonoIsPadded)
{
    zt::scratch_dir dir;
    const std::string f = write_frames(dir.file("a.aiff"), "aiff", ZUV_ENCODING_SIGN2, 8, 1, 7);
    EXPECT_EQ(f.size(), 54u + 8);
    EXPECT_EQ(be32(f, 22), 7u);   // the pad byte follows the odd chunk, outside its size
    // Seven sample bytes plus the eight of offset and block size; the pad is left out.
    EXPECT_EQ(be32(f, 42), 15u);
    EXPECT_EQ(f.back(), '\0');
}

// Samples arrive through a pipe, so their number is unknown when the header is first written. Each
// size checked here can only be right once the end of the input has been reached.
TEST(AiffHeader, UnknownLengthIsRewrittenAtClose)
{
    zt::scratch_dir dir;
    std::vector<int16_t> values(1234, 7);
    const std::string out = dir.file("o.aiff");
    const zt::run_result r =
        zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "1", "-", "--comment", "", out}, zt::bytes_of(values));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string f = zt::read_file(out);
    ASSERT_EQ(f.size(), 54u + 2468);
    // 54 - 8 = 46 header bytes count towards FORM, plus 1234 samples of two bytes each.
    EXPECT_EQ(be32(f, 4), 46u + 2468);
    EXPECT_EQ(be32(f, 22), 1234u);
    EXPECT_EQ(be32(f, 42), 2476u);
}

// ---------------------------------------------------- comments, instrument

TEST(AiffMetadata, CommentsRoundTripThroughComt)
{
    zt::scratch_dir dir;
    zuv_oob_t oob{};
    zuv_append_comment(&oob.comments, "Title=one");
    zuv_append_comment(&oob.comments, "Artist=odd");
    // Set only around the write, to get a fixed time stamp, and cleared again because the setting
    // is global and would carry over to later tests in this process.
    zuv_globals.repeatable = zuv_true;
    const std::string f = write_frames(dir.file("c.aiff"), "aiff", ZUV_ENCODING_SIGN2, 16, 1, 4, &oob);
    zuv_globals.repeatable = zuv_false;
    zuv_delete_comments(&oob.comments);
    const std::string text = "Title=one\nArtist=odd";  // 20 bytes
    ASSERT_EQ(f.substr(12, 4), "COMT");
    // 2 for the comment count, 4 for the time stamp, 2 for the marker, 2 for the text length and
    // 20 for the text. Both comments are joined by a newline into one entry.
    EXPECT_EQ(be32(f, 16), 30u);
    // AIFF time stamps count seconds from 1904, which is this many before the Unix epoch, so the
    // stamp stands for Unix time zero.
    EXPECT_EQ(be32(f, 22), 2082844800u);
    EXPECT_EQ(be16(f, 28), 20u);
    EXPECT_EQ(f.substr(30, 20), text);
    // The usual 46, plus the COMT chunk of 8 + 30 bytes, plus four 16-bit samples.
    EXPECT_EQ(be32(f, 4), 46u + 38 + 8);

    zuv_format_t* in = zuv_open_read(dir.file("c.aiff").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in->oob.comments, nullptr);
    // Reading splits the single text at the newline, so the two original comments come back as
    // separate entries.
    EXPECT_STREQ(in->oob.comments[0], "Title=one");
    EXPECT_STREQ(in->oob.comments[1], "Artist=odd");
    EXPECT_EQ(in->signal.length, 4u);
    zuv_close(in);
}

TEST(AiffMetadata, AnnotationBecomesCommentOtherTextIsRead)
{
    zt::scratch_dir dir;
    // The three-byte NAME and one-byte AUTH each get a pad byte that their sizes leave out. A
    // reader that missed it would look for the next chunk id one byte early.
    const std::string chunks = be_bytes().id("NAME").u32(3).raw("abc").u8(0).id("ANNO").u32(4).raw("note")
                                   .id("AUTH").u32(1).raw("x").u8(0).raw(comm_chunk(1, 4, 16))
                                   .raw(ssnd_chunk(k_be16)).data;
    zt::write_file(dir.file("t.aiff"), form("AIFF", chunks));
    zuv_format_t* in = zuv_open_read(dir.file("t.aiff").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in->oob.comments, nullptr);
    EXPECT_STREQ(in->oob.comments[0], "note");
    // The comment list ends with a null pointer, so this shows that the NAME and AUTH texts were
    // not added to it.
    EXPECT_EQ(in->oob.comments[1], nullptr);
    // Twice as many as the file holds, so the read must stop at the end of the sound and return 4.
    samples_t s(8);
    EXPECT_EQ(zuv_read(in, s.data(), s.size()), 4u);
    // Samples fill the top of the 32-bit type, so 16-bit 0x1234 becomes 0x12340000.
    EXPECT_EQ(s[2], zuv_sample_t(0x1234) << 16);
    zuv_close(in);
}

// Each loop is written as two markers, its start and its end, and the reader has to turn the end
// back into a length: 100 + 500 = 600 on disk, 500 again in memory.
TEST(AiffMetadata, LoopsRoundTripThroughMarkAndInst)
{
    zt::scratch_dir dir;
    zuv_oob_t oob{};
    oob.instr = {60, 10, 100, 0x41, 2};
    oob.loops[0] = {100, 500, 1, 1};
    oob.loops[1] = {700, 50, 1, 2};
    const std::string f = write_frames(dir.file("l.aiff"), "aiff", ZUV_ENCODING_SIGN2, 16, 1, 1000, &oob);
    // An empty result from a failed write ends the test here, before any offsets are used.
    ASSERT_GT(f.size(), 200u);
    const size_t mark = f.find("MARK");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(be16(f, mark + 8), 4u);
    EXPECT_EQ(be16(f, mark + 10), 1u);
    EXPECT_EQ(be32(f, mark + 12), 100u);
    // The first marker takes 8 bytes from offset 10: id, position and an empty padded name. The
    // second in the file has id 3, not 2, and is the end of the first loop.
    EXPECT_EQ(be16(f, mark + 18), 3u);
    EXPECT_EQ(be32(f, mark + 20), 600u);

    // Must exist before the file is opened, because the loop descriptions checked below are
    // reported while the header is read.
    zt::message_capture messages;
    zuv_format_t* in = zuv_open_read(dir.file("l.aiff").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->oob.instr.MIDInote, 60);
    EXPECT_EQ(in->oob.instr.MIDIlow, 10);
    EXPECT_EQ(in->oob.instr.MIDIhi, 100);
    EXPECT_EQ(in->oob.instr.nloops, 2u);
    EXPECT_EQ(in->oob.loops[0].start, 100u);
    EXPECT_EQ(in->oob.loops[0].length, 500u);
    EXPECT_EQ(in->oob.loops[0].type, 1);
    EXPECT_EQ(in->oob.loops[1].start, 700u);
    EXPECT_EQ(in->oob.loops[1].length, 50u);
    // Differs on purpose from the 0x41 set above: the loop mode does not come back as it was
    // given.
    EXPECT_EQ(in->oob.instr.loopmode, 0x42);
    EXPECT_TRUE(messages.contains(" type:  forward"));
    EXPECT_TRUE(messages.contains(" type:  forward/backward"));
    EXPECT_TRUE(messages.contains("Unity MIDI Note: 60"));
    zuv_close(in);
}

// ------------------------------------------------------------- reading forms

TEST(AiffRead, SowtAndOddSampleSizes)
{
    zt::scratch_dir dir;
    // The size 24 is the plain 18 plus four for the type and two for an empty name with its pad.
    const std::string sowt_comm = be_bytes().id("COMM").u32(24).u16(1).u32(4).u16(16).raw(k_rate_8000)
                                      .id("sowt").u8(0).u8(0).data;
    const std::string le16("\x01\x00\xFE\xFF\x34\x12\x00\x80", 8);
    zt::write_file(dir.file("s.aifc"), form("AIFC", sowt_comm + ssnd_chunk(le16)));
    // 12-bit samples are stored in two bytes. The -2 expected below shows that all 16 bits are
    // read, since dropping the low four would change 0xFFFE.
    zt::write_file(dir.file("b.aiff"), form("AIFF", comm_chunk(1, 4, 12) + ssnd_chunk(k_be16)));
    const std::string expected = read_raw_s32(dir.file("b.aiff"));
    const std::vector<int32_t> v = zt::values_of<int32_t>(expected);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[1], -2 << 16);
    EXPECT_EQ(v[3], INT32_MIN);
    EXPECT_EQ(read_raw_s32(dir.file("s.aifc")), expected);
}

// A pipe cannot be searched ahead for chunks behind the samples, so a MARK found there is reported
// and dropped, while the run still succeeds with all four samples.
TEST(AiffRead, PipedInputWarnsAboutTrailingChunks)
{
    zt::scratch_dir dir;
    const std::string file = form("AIFF", comm_chunk(1, 4, 16) + ssnd_chunk(k_be16) +
                                              be_bytes().id("MARK").u32(2).u16(0).data);
    const zt::run_result r = zt::run("zuv", {"-t", "aiff", "-", "-t", "s16", dir.file("o.raw")}, file);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Ignoring AIFF tail chunk: `MARK', 2 bytes long"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stripping MIDI/loop info"), std::string::npos);
    EXPECT_EQ(zt::read_file(dir.file("o.raw")).size(), 8u);
}

// -------------------------------------------------------------- bad headers

TEST(AiffBadInput, FailsCleanlyWithMessage)
{
    const std::string nan_rate("\x7F\xFF\xC0\x00\x00\x00\x00\x00\x00\x00", 10);
    const std::string zero_rate(10, '\0');
    // Exponent 0x407F - 16383 = 128 with a mantissa of exactly one gives 2^128, which is finite as
    // a double but above the largest float.
    const std::string huge_rate("\x40\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10);
    const std::string good = form("AIFF", comm_chunk(1, 4, 16) + ssnd_chunk(k_be16));
    struct bad_case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // The huge sizes declare far more text than the file holds, and adding one to 0xFFFFFFFF in 32
    // bits gives zero. The truncated file stops two bytes into the sample rate. Most of the other
    // cases spoil one field of an otherwise good file.
    const bad_case cases[] = {
        {"truncated", good.substr(0, 30), ""},
        {"no form", "RIFF" + good.substr(4), "does not begin with magic word `FORM'"},
        {"huge text", form("AIFF", be_bytes().id("ANNO").u32(0xFFFFFFF0u).raw("abc").data + comm_chunk(1, 4, 16) +
                                       ssnd_chunk(k_be16)),
         "Unexpected EOF in Annotation: header"},
        {"huge name", form("AIFF", be_bytes().id("NAME").u32(0xFFFFFFFFu).raw("abc").data), "Name:"},
        {"huge comment", form("AIFF", be_bytes().id("COMT").u32(20).u16(1).u32(0).u16(0).u16(0xFFFF).data),
         "Comment:"},
        {"no channels", form("AIFF", comm_chunk(0, 4, 16) + ssnd_chunk(k_be16)), "0 channels"},
        {"no bits", form("AIFF", comm_chunk(1, 4, 0) + ssnd_chunk(k_be16)), "0 bits"},
        {"rate 0", form("AIFF", comm_chunk(1, 4, 16, zero_rate) + ssnd_chunk(k_be16)), "invalid sample rate"},
        {"rate NaN", form("AIFF", comm_chunk(1, 4, 16, nan_rate) + ssnd_chunk(k_be16)), "invalid sample rate"},
        {"rate 2^128", form("AIFF", comm_chunk(1, 4, 16, huge_rate) + ssnd_chunk(k_be16)), "invalid sample rate"},
        {"64-bit integer", form("AIFF", comm_chunk(1, 4, 64) + ssnd_chunk(k_be16)), "unsupported sample size"},
        {"no ssnd", form("AIFF", comm_chunk(1, 4, 16)), "Missing SSND chunk"},
        {"odd compression", form("AIFC", be_bytes().id("COMM").u32(24).u16(1).u32(4).u16(16).raw(k_rate_8000)
                                             .id("ima4").u16(0).data + ssnd_chunk(k_be16)),
         "Unsupported AIFC compression type `ima4'"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.aiff");
        zt::write_file(path, c.bytes);
        // Each case runs from a file and from a pipe, since only the file can be sought in; both
        // must fail with the same message. The pipe has no extension, so its type is named.
        for (bool piped : {false, true}) {
            const zt::run_result r = piped ? zt::run("zuv", {"-t", "aiff", "-", "-n"}, c.bytes)
                                           : zt::run("zuv", {path, "-n"});
            EXPECT_NE(r.status, 0);
            // By shell convention a status of 128 or more means death by a signal, so an orderly
            // error exit must stay below it.
            EXPECT_LT(r.status, 128) << "crashed";
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

}  // namespace

namespace {

// ----------------------------------------------- byte order and exactness

// Headers are big-endian whatever the samples are; little-endian samples make
// AIFF-C `sowt', which this program and libsndfile read back exactly.
TEST(AiffWrite, LittleEndianRequestsGiveSowt)
{
    if (!zt::have_program("sndfile-convert"))
        GTEST_SKIP() << "sndfile-convert is not installed";
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 12345);
    const std::string expected = read_raw_s32(source);
    // Different spellings of the same wish. Plain AIFF has no field for a compression type, so
    // even the requests for aiff must produce an AIFC form.
    const std::vector<std::vector<std::string>> requests = {
        {"-t", "aifc", "-L"}, {"-t", "aiff", "-L"}, {"-t", "aiff", "-x"}, {"-t", "aifc", "--endian", "little"}};
    for (const auto& request : requests) {
        SCOPED_TRACE(request[1] + " " + request[2]);
        const std::string out = dir.file("out.aif");
        // The request goes between the two file names so that its options apply to the output and
        // not to the source.
        std::vector<std::string> args = {source};
        args.insert(args.end(), request.begin(), request.end());
        args.push_back(out);
        const zt::run_result r = zt::run("zuv", args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = zt::read_file(out);
        EXPECT_EQ(bytes.substr(0, 4), "FORM");
        EXPECT_EQ(be32(bytes, 4) + 8, bytes.size());  // a big-endian length
        EXPECT_EQ(bytes.substr(8, 4), "AIFC");
        EXPECT_NE(bytes.find("sowt"), std::string::npos);
        EXPECT_EQ(read_raw_s32(out), expected);
        ASSERT_TRUE(zt::sh("sndfile-convert -pcm16 '" + out + "' '" + dir.file("back.wav") + "'"));
        EXPECT_EQ(read_raw_s32(dir.file("back.wav")), expected);
    }
}

// Comments come back exactly (odd lengths get a pad byte, not a space), in
// AIFF-C too; a text too long for the 16-bit length is refused, not cut.
TEST(AiffWrite, CommentsAreExact)
{
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 12345);
    for (const char* type : {"aiff", "aifc"}) {
        SCOPED_TRACE(type);
        const std::string out = dir.file(std::string("c.") + type);
        ASSERT_EQ(zt::run("zuv", {source, "--comment", "odd", out}).status, 0);
        EXPECT_EQ(zt::run("zuvi", {"-a", out}).out, "odd\n");
        const std::string long_text(70000, 'x');
        // The path still holds the file from the successful run above, so the check below also
        // shows that a refused run leaves no earlier output behind.
        const zt::run_result r = zt::run("zuv", {source, "--comment", long_text, out});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("at most 65535 bytes"), std::string::npos) << r.err;
        EXPECT_FALSE(zt::file_exists(out));
    }
}

// With SOURCE_DATE_EPOCH set, two runs give the same bytes.
TEST(AiffWrite, ReproducibleWithSourceDateEpoch)
{
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 12345);
    // Set in this process for the child runs to inherit, and removed afterwards so that later
    // tests do not see it.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    ASSERT_EQ(zt::run("zuv", {source, "--comment", "c", dir.file("a.aiff")}).status, 0);
    // Time stamps have a resolution of one second, so without the wait two runs could match by
    // chance.
    sleep(1);
    ASSERT_EQ(zt::run("zuv", {source, "--comment", "c", dir.file("b.aiff")}).status, 0);
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(zt::read_file(dir.file("a.aiff")), zt::read_file(dir.file("b.aiff")));
    const std::string a = zt::read_file(dir.file("a.aiff"));
    // The stamp follows the id, the size and the comment count: 4 + 4 + 2 = 10. The sum,
    // 3782844800, fits only as an unsigned 32-bit value.
    EXPECT_EQ(be32(a, a.find("COMT") + 10), 1700000000u + 2082844800u);
}

// Whatever the writer makes, the reader takes: an empty sound is zero frames;
// a rate the reader would refuse is refused when writing.
TEST(AiffWrite, ReaderTakesWhatTheWriterMakes)
{
    zt::scratch_dir dir;
    const std::string source = zt::noise_wav16(dir, 12345);
    for (const char* type : {"aiff", "aifc"}) {
        SCOPED_TRACE(type);
        const std::string empty = dir.file(std::string("e.") + type);
        // Trimming ten seconds goes past the end of the short source, so no samples reach the
        // output.
        ASSERT_EQ(zt::run("zuv", {source, empty, "trim", "10"}).status, 0);
        const zt::run_result back = zt::run("zuv", {empty, "-t", "s16", "-"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(back.out.empty());
    }
    // Input from /dev/null is empty, but the loop above shows that an empty sound is accepted, so
    // the refusal is down to the rate.
    const zt::run_result fast = zt::run("zuv", {"-r", "2e9", "-t", "s16", "-c", "1", "/dev/null", dir.file("f.aiff")});
    EXPECT_EQ(fast.status, 2);
    EXPECT_FALSE(zt::file_exists(dir.file("f.aiff")));
}

}  // namespace
