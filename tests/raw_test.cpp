// The byte I/O layer, the raw sample codec and the headerless file types.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "codecs/g711.h"
#include "formats/raw.h"
#include "testutil.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using bytes_t = std::vector<uint8_t>;

// Short names keep the positional initialisers in the tables below readable. The tables rely on
// dflt behaving like machine byte order: an s2 stream opened with it stores 0x12340000 as 34 12,
// while yes gives 12 34.
constexpr zuv_option_t no = zuv_option_no, yes = zuv_option_yes, dflt = zuv_option_default;

std::string as_text(const bytes_t& b)
{
    return std::string(b.begin(), b.end());
}

// Going through uint8_t keeps bytes of 0x80 and above positive, so they compare equal to literals
// such as 0xFF and the same vector can hold data for write_values.
bytes_t file_bytes(const std::string& path)
{
    const std::string text = zt::read_file(path);
    return bytes_t(text.begin(), text.end());
}

// Dumps the memory of the vector as it is, so T must be a plain value type and multi-byte values
// land in machine order. The tests depend on that order being little-endian: the Python scripts
// read these files back as '<i4' or as native 16-bit values.
template <class T>
void write_values(const std::string& path, const std::vector<T>& values)
{
    zt::write_file(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
}

// How a test opens a stream: a forced type and the user's options.
struct stream_spec {
    // The fields are filled by position throughout the tables, so their order is part of every
    // initialiser. A {} given for encoding yields the enumerator with value zero, not the default
    // member initialiser, which applies just to trailing fields that are left out.
    const char* type;
    zuv_encoding_t encoding = ZUV_ENCODING_UNKNOWN;
    // Zero means no size was asked for, so the forced type picks its own; "raw" has none to pick
    // and needs both encoding and bits.
    unsigned bits = 0;
    zuv_option_t reverse_bytes = dflt;
    zuv_option_t reverse_bits = dflt;
    zuv_option_t reverse_nibbles = dflt;
    unsigned channels = 1;
    double rate = 8000;
};

// The library's initialiser must run before the assignments, so that nothing taken from the spec
// can be overwritten by a default.
zuv_encodinginfo_t encoding_of(const stream_spec& s)
{
    zuv_encodinginfo_t e{};
    zuv_init_encodinginfo(&e);
    e.encoding = s.encoding;
    e.bits_per_sample = s.bits;
    e.reverse_bytes = s.reverse_bytes;
    e.reverse_bits = s.reverse_bits;
    e.reverse_nibbles = s.reverse_nibbles;
    return e;
}

// Writes the samples through the library; returns the clips it counted.
zuv_uint64_t write_stream(const std::string& path, const stream_spec& s, const samples_t& samples)
{
    // The samples handed over are full 32-bit values, hence the precision of 32. The length of 0
    // leaves the number of samples unstated.
    const zuv_signalinfo_t signal{s.rate, s.channels, 32, 0, nullptr};
    const zuv_encodinginfo_t encoding = encoding_of(s);
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &encoding, s.type, nullptr, nullptr);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so the failure is recorded by hand and a clip count of 0 goes back to a test that carries
    // on.
    if (!ft) {
        ADD_FAILURE() << "cannot open " << s.type << " output";
        return 0;
    }
    // Requests and results count single samples over all channels, not frames: the stereo round
    // trip below passes 18002 for 9001 frames.
    EXPECT_EQ(zuv_write(ft, samples.data(), samples.size()), samples.size()) << s.type;
    // The counter lives in the instance, so it has to be copied before zuv_close ends that
    // instance's life.
    const zuv_uint64_t clips = ft->clips;
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    return clips;
}

// Returns null when the open fails, and the caller must check. On success the caller owns the
// instance and has to close it. Precision and length are left at 0 for the type to supply.
zuv_format_t* open_stream(const std::string& path, const stream_spec& s)
{
    const zuv_signalinfo_t signal{s.rate, s.channels, 0, 0, nullptr};
    const zuv_encodinginfo_t encoding = encoding_of(s);
    return zuv_open_read(path.c_str(), &signal, &encoding, s.type);
}

// Everything a stream holds, asked for in one request larger than the rest.
samples_t read_all(zuv_format_t* ft, size_t expected_at_most)
{
    // The 100 extra places let a reader that delivers too much show up as a longer result instead
    // of being cut to the expected size. With 7 expected, 107 are requested, and the vector is
    // then shrunk to the count really delivered.
    samples_t out(expected_at_most + 100);
    out.resize(zuv_read(ft, out.data(), out.size()));
    return out;
}

// A failed open records a test failure and returns an empty vector without touching *clips, so a
// caller that wants to notice this should start its counter at a value it does not expect.
samples_t read_stream(const std::string& path, const stream_spec& s, size_t at_most,
                      zuv_uint64_t* clips = nullptr)
{
    zuv_format_t* ft = open_stream(path, s);
    if (!ft) {
        ADD_FAILURE() << "cannot open " << s.type << " input";
        return {};
    }
    samples_t out = read_all(ft, at_most);
    if (clips)
        *clips = ft->clips;
    zuv_close(ft);
    return out;
}

// An instance over an open stream, as the open functions leave it, for
// driving the byte layer directly.
class byte_stream {
public:
    // Takes ownership of fp. The flag has to match how the stream was made, because it decides
    // both what ft reports as seekable and whether the destructor uses pclose or fclose.
    explicit byte_stream(FILE* fp, bool is_pipe = false) : is_pipe_(is_pipe)
    {
        ft.fp = fp;
        ft.seekable = is_pipe ? zuv_false : zuv_true;
        // ft points into this very object, so a byte_stream must not be copied or moved: the copy
        // would keep the old name pointer, and both destructors would close the same FILE. The
        // name is what shows up as `stream' in the expected messages.
        ft.filename = name_;
        ft.mode = 'r';
        ft.signal.channels = 1;
        // Set outright to no because no open function runs here to settle a default. Tests that
        // want another order change these fields afterwards.
        ft.encoding.reverse_bytes = ft.encoding.reverse_bits = ft.encoding.reverse_nibbles = no;
    }
    // A seekable stream holding the bytes, positioned at the start.
    static FILE* holding(const bytes_t& bytes)
    {
        FILE* fp = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), fp);
        // Stdio requires a positioning call between writing and reading on one stream; this one
        // also flushes the bytes and puts the first read at offset 0.
        rewind(fp);
        return fp;
    }
    ~byte_stream()
    {
        // Closing a null FILE pointer is undefined, so a stream that could not be opened is left
        // alone. For a pipe, pclose also waits for the child process to finish.
        if (ft.fp)
            is_pipe_ ? pclose(ft.fp) : fclose(ft.fp);
    }
    // Reads the whole file with plain stdio calls, which leaves ft.tell_off as the byte layer last
    // set it. The position ends up at the end of the file, so a test may go on writing and call
    // this again to see the old bytes followed by the new ones.
    bytes_t contents()
    {
        // Bytes still in the stdio buffer must reach the file before it is read back.
        fflush(ft.fp);
        rewind(ft.fp);
        bytes_t out;
        // c is an int so that a stored 0xFF stays distinct from EOF. Running into the end of file
        // is also what permits the next operation on the stream to be a write without another
        // seek.
        for (int c; (c = fgetc(ft.fp)) != EOF;)
            out.push_back((uint8_t)c);
        return out;
    }
    zuv_format_t ft{};

private:
    char name_[8] = "stream";
    bool is_pipe_;
};

// The fixed seed gives the same sequence on each run, so a failure can be repeated. Each call
// returns a fresh generator; two tests that use it start from identical values.
std::mt19937 seeded_generator()
{
    return std::mt19937(20240611u);
}

}  // namespace

// ============================================================ byte layer

TEST(ByteLayer, SingleValuesInBothByteOrders)
{
    struct row {
        const char* what;
        int (*write)(zuv_format_t*);
        // Machine order is spelled out here as little-endian, least significant byte first, so the
        // table holds on little-endian hosts only.
        bytes_t machine_order, reversed;
    };
    // The floating-point rows follow from the IEEE encodings: 0.5 is 0x3F000000 as a float and
    // 0x3FE0000000000000 as a double. The one-byte row has the same bytes on both sides, since
    // there is nothing to reorder.
    const row rows[] = {
        {"w", [](zuv_format_t* ft) { return kwo_writew(ft, 0x1234); }, {0x34, 0x12}, {0x12, 0x34}},
        {"sw", [](zuv_format_t* ft) { return kwo_writesw(ft, -2); }, {0xFE, 0xFF}, {0xFF, 0xFE}},
        {"3", [](zuv_format_t* ft) { return kwo_write3(ft, 0x123456); }, {0x56, 0x34, 0x12}, {0x12, 0x34, 0x56}},
        {"dw", [](zuv_format_t* ft) { return kwo_writedw(ft, 0x12345678); }, {0x78, 0x56, 0x34, 0x12},
         {0x12, 0x34, 0x56, 0x78}},
        {"qw", [](zuv_format_t* ft) { return kwo_writeqw(ft, 0x0102030405060708ull); },
         {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"f", [](zuv_format_t* ft) { return kwo_writef(ft, 0.5); }, {0, 0, 0, 0x3F}, {0x3F, 0, 0, 0}},
        {"df", [](zuv_format_t* ft) { return kwo_writedf(ft, 0.5); }, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F},
         {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
        {"sb", [](zuv_format_t* ft) { return kwo_writesb(ft, -1); }, {0xFF}, {0xFF}},
    };
    for (const row& r : rows)
        for (const bool reversed : {false, true}) {
            // A new file for each pass starts tell_off at 0, so the check at the end of the loop
            // can compare it directly with the size of one value.
            byte_stream s(tmpfile());
            s.ft.encoding.reverse_bytes = reversed ? yes : no;
            EXPECT_EQ(r.write(&s.ft), ZUV_SUCCESS);
            EXPECT_EQ(s.contents(), reversed ? r.reversed : r.machine_order) << r.what << " reversed " << reversed;
            // The write functions keep their own byte count, which must advance by the full width
            // of the value in either order: 2 for "w", 3 for "3", 8 for "df".
            EXPECT_EQ(s.ft.tell_off, r.machine_order.size());
        }
}

TEST(ByteLayer, ReadersUndoTheFileOrder)
{
    // Four values back to back: a 2-byte word, a 3-byte integer, an 8-byte double and one last
    // byte of 0x01, 14 bytes in all. The reads below must follow this order, as each starts where
    // the one before stopped.
    byte_stream s(byte_stream::holding({0x12, 0x34, 0x12, 0x34, 0x56, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x01}));
    // On a little-endian machine, reversing means that the file is big-endian, so 12 34 reads as
    // 0x1234 and 3F E0 followed by zeros as 0.5.
    s.ft.encoding.reverse_bytes = yes;
    uint16_t w;
    zuv_uint24_t u3;
    double d;
    ASSERT_EQ(kwo_readw(&s.ft, &w), ZUV_SUCCESS);
    ASSERT_EQ(kwo_read3(&s.ft, &u3), ZUV_SUCCESS);
    ASSERT_EQ(kwo_readdf(&s.ft, &d), ZUV_SUCCESS);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(u3, 0x123456u);
    EXPECT_EQ(d, 0.5);

    // Bits are reversed first (0x80), then the nibbles swapped.
    s.ft.encoding.reverse_bits = s.ft.encoding.reverse_nibbles = yes;
    uint8_t b;
    ASSERT_EQ(kwo_readb(&s.ft, &b), ZUV_SUCCESS);
    EXPECT_EQ(b, 0x08);
}

// Bit and nibble reversal work within a byte. 0x12 is 0001 0010, which mirrors to 0100 1000, or
// 0x48, and swaps its halves to 0x21. With both options on, 0x01 becomes 0x80 and then 0x08.
TEST(ByteLayer, ByteOrderOptionsOnWriting)
{
    struct row {
        zuv_option_t bits, nibbles;
        uint8_t in, out;
    };
    for (const row& r : {row{yes, no, 0x12, 0x48}, row{no, yes, 0x12, 0x21}, row{yes, yes, 0x01, 0x08},
                         row{no, no, 0x12, 0x12}}) {
        byte_stream s(tmpfile());
        s.ft.encoding.reverse_bits = r.bits;
        s.ft.encoding.reverse_nibbles = r.nibbles;
        // Two equal bytes show that the conversion covers the whole buffer and not just its first
        // element.
        uint8_t buf[2] = {r.in, r.in};
        EXPECT_EQ(kwo_write_b_buf(&s.ft, buf, 2), 2u);
        EXPECT_EQ(s.contents(), (bytes_t{r.out, r.out}));
        // Padding stays zero whatever the order.
        EXPECT_EQ(kwo_padbytes(&s.ft, 3), ZUV_SUCCESS);
        // The padding lands behind the data because contents() left the stream at its end, giving
        // 2 + 3 bytes. The first two must be unchanged by the later call.
        EXPECT_EQ(s.contents(), (bytes_t{r.out, r.out, 0, 0, 0}));
    }
}

TEST(ByteLayer, ShortReadsConsumeWhatIsThereAndSayPrematureEof)
{
    // The first word takes AA BB. The second finds only CC, consumes it and reports the end of
    // file, so the offset is 3 and not 2.
    byte_stream s(byte_stream::holding({0xAA, 0xBB, 0xCC}));
    uint16_t w;
    ASSERT_EQ(kwo_readw(&s.ft, &w), ZUV_SUCCESS);
    EXPECT_EQ(kwo_readw(&s.ft, &w), ZUV_EOF);
    EXPECT_STREQ(s.ft.zuv_errstr, "premature EOF");
    EXPECT_EQ(s.ft.tell_off, 3u);
    EXPECT_TRUE(kwo_eof(&s.ft));

    // Arrays drop a trailing partial value.
    byte_stream t(byte_stream::holding({1, 0, 2, 0, 3}));
    uint16_t words[4] = {};
    // Five bytes hold two whole words and a half. The result counts whole values, but the odd byte
    // has been consumed as well, which is why tell_off is 5 and not 4.
    EXPECT_EQ(kwo_read_w_buf(&t.ft, words, 4), 2u);
    EXPECT_EQ(t.ft.tell_off, 5u);

    byte_stream u(byte_stream::holding({'a', 'b'}));
    char chars[4];
    EXPECT_EQ(kwo_readchars(&u.ft, chars, 4), ZUV_EOF);
    EXPECT_STREQ(u.ft.zuv_errstr, "premature EOF");
    byte_stream v(byte_stream::holding({1, 2, 3}));
    // Skipping obeys the same rule as reading: two of the three bytes can be skipped, after which
    // a request for two more meets the end with just one left.
    EXPECT_EQ(kwo_skipbytes(&v.ft, 2), ZUV_SUCCESS);
    EXPECT_EQ(kwo_skipbytes(&v.ft, 2), ZUV_EOF);
}

// Lines end at a newline, at the length limit or at the end of the file. The first call stops at 4
// characters and leaves the rest of the line; the second picks up "ef" and swallows the newline
// without storing it; the third delivers "xy" and still returns ZUV_EOF, so the buffer is worth
// looking at even then.
TEST(ByteLayer, TextLines)
{
    const std::string text = "abcdef\nxy";
    byte_stream s(byte_stream::holding(bytes_t(text.begin(), text.end())));
    // The limit passed to kwo_reads does not include the terminating zero, so a limit of 4 needs
    // room for 5 characters.
    char line[5];
    EXPECT_EQ(kwo_reads(&s.ft, line, 4), ZUV_SUCCESS);
    EXPECT_STREQ(line, "abcd");
    EXPECT_EQ(kwo_reads(&s.ft, line, 4), ZUV_SUCCESS);
    EXPECT_STREQ(line, "ef");
    EXPECT_EQ(kwo_reads(&s.ft, line, 4), ZUV_EOF);
    EXPECT_STREQ(line, "xy");

    byte_stream out(tmpfile());
    EXPECT_EQ(kwo_writes(&out.ft, "hello"), ZUV_SUCCESS);
    EXPECT_EQ(as_text(out.contents()), "hello");
}

TEST(ByteLayer, PipesOnlySeekForward)
{
    // Five bytes through a real pipe. Forward moves have to consume data, and each step below
    // builds on the position left by the one before.
    byte_stream s(popen("printf abcde", "r"), true);
    // An absolute seek is refused even to offset 0, where the stream already stands.
    EXPECT_EQ(kwo_seeki(&s.ft, 0, SEEK_SET), ZUV_EPERM);
    EXPECT_STREQ(s.ft.zuv_errstr, "file not seekable");
    // A relative forward move works by reading bytes away, here 'a' and 'b'. The success also
    // resets the error number left by the refused seek, which the next line checks.
    EXPECT_EQ(kwo_seeki(&s.ft, 2, SEEK_CUR), 0);
    EXPECT_EQ(s.ft.zuv_errno, 0);
    EXPECT_EQ(kwo_tell(&s.ft), 2u);
    uint8_t b;
    ASSERT_EQ(kwo_readb(&s.ft, &b), ZUV_SUCCESS);
    EXPECT_EQ(b, 'c');
    // Pushing the byte back steps the reported offset back too, from 3 to 2, so that position and
    // data stay in line.
    EXPECT_EQ(kwo_unreadb(&s.ft, b), 'c');
    EXPECT_EQ(kwo_tell(&s.ft), 2u);
    // Only c, d and e remain, so the move fails after consuming them. The offset is then 5, the
    // number of bytes that really came through, not 12.
    EXPECT_EQ(kwo_seeki(&s.ft, 10, SEEK_CUR), ZUV_EOF);
    EXPECT_STREQ(s.ft.zuv_errstr, "offset past EOF");
    EXPECT_EQ(kwo_tell(&s.ft), 5u);
    // The length of a pipe cannot be known, and 0 stands for that.
    EXPECT_EQ(kwo_filelength(&s.ft), 0u);
}

TEST(ByteLayer, SeekingFilesBySample)
{
    bytes_t data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)i;
    byte_stream s(byte_stream::holding(data));
    EXPECT_EQ(kwo_filelength(&s.ft), 64u);
    EXPECT_EQ(kwo_seeki(&s.ft, 10, SEEK_SET), 0);
    EXPECT_EQ(kwo_tell(&s.ft), 10u);

    // 24-bit stereo, sample 7 is in frame 3: 18 bytes past the data.
    s.ft.signal.channels = 2;
    s.ft.encoding.bits_per_sample = 24;
    // Arguments are the byte offset of the data and a sample number. The target is rounded down to
    // a whole frame: 7 / 2 gives frame 3, frames are 2 x 3 = 6 bytes long, and 5 + 18 = 23.
    // Without the rounding it would be 5 + 21 = 26, in the middle of a frame.
    EXPECT_EQ(kwo_offset_seek(&s.ft, 5, 7), 0);
    EXPECT_EQ(kwo_tell(&s.ft), 23u);

    // Sample 3 of 4-bit mono data starts inside a byte.
    s.ft.signal.channels = 1;
    s.ft.encoding.bits_per_sample = 4;
    // Three samples of 4 bits are 12 bits, or one and a half bytes, which is no position a file
    // can have. The call fails before moving, so the offset stays 23. Four samples make 2 whole
    // bytes and succeed.
    EXPECT_EQ(kwo_offset_seek(&s.ft, 0, 3), ZUV_EOF);
    EXPECT_EQ(kwo_tell(&s.ft), 23u);
    EXPECT_EQ(kwo_offset_seek(&s.ft, 0, 4), 0);
    EXPECT_EQ(kwo_tell(&s.ft), 2u);

    // An offset whose byte position cannot be represented fails cleanly.
    s.ft.encoding.bits_per_sample = 64;
    // About 2^62 samples of 8 bytes each come to 2^65 bytes, beyond 64 bits. The failure must
    // again leave the position untouched instead of going to a wrapped offset.
    EXPECT_EQ(kwo_offset_seek(&s.ft, 0, UINT64_MAX / 4), ZUV_EOF);
    EXPECT_EQ(kwo_tell(&s.ft), 2u);

    kwo_rewind(&s.ft);
    // Rewinding has to reset the byte counter as well as the stream, since both are used to work
    // out positions.
    EXPECT_EQ(s.ft.tell_off, 0u);
    EXPECT_EQ(kwo_tell(&s.ft), 0u);
}

TEST(ByteLayer, WriteFailureIsRecorded)
{
    // On Linux, writes to this device fail with ENOSPC, which gives a write error without filling
    // a disk.
    FILE* fp = fopen("/dev/full", "wb");
    ASSERT_NE(fp, nullptr);
    // Without buffering the error occurs in the write call itself. With a buffer the two bytes
    // would be accepted and the failure would surface only at a later flush or close.
    setvbuf(fp, nullptr, _IONBF, 0);
    byte_stream s(fp);
    EXPECT_EQ(kwo_writew(&s.ft, 1), ZUV_EOF);
    EXPECT_STREQ(s.ft.zuv_errstr, "error writing output file");
    EXPECT_EQ(s.ft.zuv_errno, ENOSPC);
    // The failure is kept in zuv_errno and zuv_errstr; by now kwo_error no longer reports an error
    // on the stream.
    EXPECT_FALSE(kwo_error(&s.ft));
    s.ft.encoding.encoding = ZUV_ENCODING_SIGN2;
    s.ft.encoding.bits_per_sample = 16;
    const samples_t samples(100, 0);
    // The raw writer returns the samples that reached the file, so a device that takes nothing
    // gives 0 and not the 100 requested.
    EXPECT_EQ(kwo_rawwrite(&s.ft, samples.data(), samples.size()), 0u);
}

TEST(ByteLayer, SizesFromHeadersAreCheckedAgainstTheFile)
{
    byte_stream s(byte_stream::holding(bytes_t(100)));
    ASSERT_EQ(kwo_seeki(&s.ft, 20, SEEK_SET), 0);
    // The bytes left are counted from the current position, 100 - 20 = 80. Forty items of 2 bytes
    // fill them exactly and still fit; 41 items need 82 and do not.
    EXPECT_EQ(kwo_bytes_left(&s.ft), 80u);
    EXPECT_TRUE(kwo_fits_in_file(&s.ft, 40, 2));
    EXPECT_FALSE(kwo_fits_in_file(&s.ft, 41, 2));
    // count x size would wrap around in 64 bits.
    EXPECT_FALSE(kwo_fits_in_file(&s.ft, 1ull << 62, 8));
    EXPECT_FALSE(kwo_fits_in_file(&s.ft, UINT64_MAX, 3));

    byte_stream p(popen("printf ab", "r"), true);
    // With no length to go by, a pipe reports the largest possible number of bytes left. Any
    // product that fits in 64 bits is then accepted, such as 1000 x 4, while one that overflows is
    // still refused.
    EXPECT_EQ(kwo_bytes_left(&p.ft), UINT64_MAX);
    EXPECT_TRUE(kwo_fits_in_file(&p.ft, 1000, 4));
    EXPECT_FALSE(kwo_fits_in_file(&p.ft, UINT64_MAX / 2, 4));

    // Large enough that multiplying by 8 to get bits overflows 64 bits. The expected value is
    // therefore computed in 128-bit arithmetic, and the function must give the same result without
    // wrapping.
    const zuv_uint64_t huge = (1ull << 62) + 5;
    EXPECT_EQ(kwo_samples_in_bytes(huge, 24), (zuv_uint64_t)((unsigned __int128)huge * 8 / 24));
    // Ten bytes are 80 bits, which hold three 24-bit samples with 8 bits left over. The line after
    // it shows that a size of zero bits yields 0 instead of a division by zero.
    EXPECT_EQ(kwo_samples_in_bytes(10, 24), 3u);
    EXPECT_EQ(kwo_samples_in_bytes(10, 0), 0u);
}

// ============================================================= header merge

class CheckReadParams : public ::testing::Test {
protected:
    // A 100-byte file whose 20-byte header has just been read.
    CheckReadParams() : s(byte_stream::holding(bytes_t(100))) { kwo_seeki(&s.ft, 20, SEEK_SET); }
    // Passes the header's values to kwo_check_read_params. What the user asked for is whatever the
    // test stored in s.ft before the call, and the merged result replaces it there, so a second
    // call in one test starts from the outcome of the first.
    int check(unsigned channels, zuv_rate_t rate, zuv_encoding_t encoding, unsigned bits,
              zuv_uint64_t samples, bool check_length = true)
    {
        return kwo_check_read_params(&s.ft, channels, rate, encoding, bits, samples,
                                     check_length ? zuv_true : zuv_false);
    }
    byte_stream s;
    zt::message_capture messages{6};
};

TEST_F(CheckReadParams, HeaderFillsInAndComputesTheLength)
{
    // byte_stream sets one channel, which would count as a value given by the user and override
    // the header's 2. Clearing it leaves every field open for the header to fill.
    s.ft.signal.channels = 0;
    EXPECT_EQ(check(2, 44100, ZUV_ENCODING_SIGN2, 16, 0), ZUV_SUCCESS);
    EXPECT_EQ(s.ft.data_start, 20u);
    EXPECT_EQ(s.ft.signal.channels, 2u);
    EXPECT_EQ(s.ft.signal.rate, 44100);
    EXPECT_EQ(s.ft.encoding.encoding, ZUV_ENCODING_SIGN2);
    // The header gives no length, so it comes from the file: 80 bytes after the header at 2 bytes
    // each are 40 samples. The count covers both channels together, which makes 20 stereo frames.
    EXPECT_EQ(s.ft.signal.length, 40u);
    EXPECT_TRUE(messages.lines().empty());
}

TEST_F(CheckReadParams, UserValuesWinWithWarningsButTheHeaderSizeStays)
{
    s.ft.signal.channels = 1;
    s.ft.signal.rate = 8000;
    s.ft.encoding.encoding = ZUV_ENCODING_UNSIGNED;
    s.ft.encoding.bits_per_sample = 24;
    // The header's count of 40 matches the file size, so no length message joins the four override
    // warnings compared below.
    EXPECT_EQ(check(2, 44100, ZUV_ENCODING_SIGN2, 16, 40), ZUV_SUCCESS);
    EXPECT_EQ(s.ft.signal.channels, 1u);
    EXPECT_EQ(s.ft.signal.rate, 8000);
    EXPECT_EQ(s.ft.encoding.encoding, ZUV_ENCODING_UNSIGNED);
    // The sample size is the exception to the user's precedence. The warning is issued, yet the 16
    // bits of the header remain although 24 were asked for.
    EXPECT_EQ(s.ft.encoding.bits_per_sample, 16u);
    EXPECT_EQ(messages.lines(), (std::vector<std::string>{
                                    "2 formats_i: `stream': overriding number of channels",
                                    "2 formats_i: `stream': overriding sample rate",
                                    "2 formats_i: `stream': overriding encoding type",
                                    "2 formats_i: `stream': overriding encoding size",
                                }));
}

TEST_F(CheckReadParams, LengthAgainstTheFileSize)
{
    // The header claims 1000 samples where the 80 bytes left hold 40. The mismatch is reported,
    // but the header's number is kept. The single channel already set in s.ft equals the header's.
    EXPECT_EQ(check(1, 8000, ZUV_ENCODING_SIGN2, 16, 1000), ZUV_SUCCESS);
    EXPECT_EQ(s.ft.signal.length, 1000u);
    EXPECT_TRUE(messages.contains("`stream': file header gives the total number of samples as 1000 but "
                                  "file length indicates the number is in fact 40"));

    // Stored as the user's length, this value makes the call discard the header's 1000 and use the
    // 40 worked out from the file.
    s.ft.signal.length = ZUV_IGNORE_LENGTH;
    EXPECT_EQ(check(1, 8000, ZUV_ENCODING_SIGN2, 16, 1000), ZUV_SUCCESS);
    EXPECT_EQ(s.ft.signal.length, 40u);

    // Without the check the header's word stands, unknown included.
    EXPECT_EQ(check(1, 8000, ZUV_ENCODING_SIGN2, 16, 0, false), ZUV_SUCCESS);
    // The length was 40 when the call began, so 0 shows that the header's value was stored and not
    // skipped.
    EXPECT_EQ(s.ft.signal.length, 0u);
}

TEST_F(CheckReadParams, DataStartBeyondTheEndGivesNoSamples)
{
    // Stdio allows a position past the end of a file, so the seek succeeds and becomes the data
    // start. The bytes left must then come out as 0; a plain unsigned 100 - 150 would wrap to an
    // enormous length.
    kwo_seeki(&s.ft, 150, SEEK_SET);
    EXPECT_EQ(check(1, 8000, ZUV_ENCODING_SIGN2, 16, 0), ZUV_SUCCESS);
    EXPECT_EQ(s.ft.data_start, 150u);
    EXPECT_EQ(s.ft.signal.length, 0u);
}

TEST_F(CheckReadParams, UnusableEncodingFails)
{
    // Twelve-bit unsigned is not a usable combination of encoding and size, so the merged settings
    // are rejected even though each field was filled in.
    EXPECT_EQ(check(1, 8000, ZUV_ENCODING_UNSIGNED, 12, 0), ZUV_EOF);
    EXPECT_EQ(s.ft.zuv_errno, EINVAL);
    EXPECT_STREQ(s.ft.zuv_errstr, "invalid format for this file type");
}

TEST(SignalDefaults, FillOnlyWhatIsMissing)
{
    zuv_format_t ft{};
    // One field is set beforehand to a value that must survive; the others are zero and so count
    // as missing.
    ft.signal.channels = 1;
    kwo_set_signal_defaults(&ft);
    EXPECT_EQ(ft.signal.rate, 48000);
    EXPECT_EQ(ft.signal.channels, 1u);
    EXPECT_EQ(ft.signal.precision, 16u);
    EXPECT_EQ(ft.encoding.bits_per_sample, 16u);
    EXPECT_EQ(ft.encoding.encoding, ZUV_ENCODING_SIGN2);
}

// ============================================================== raw codec

namespace {

// Samples that every form of the given precision stores exactly: random
// values with the dropped bits cleared, plus both ends of the range.
samples_t exact_samples(size_t n, unsigned kept_bits, std::mt19937& gen)
{
    // Clears the bits that the stored form cannot keep. For 24 kept bits the mask is ~((1 << 8) -
    // 1) = 0xFFFFFF00, for 8 it is 0xFF000000. kept_bits must not be 0, since a shift by 32 is
    // undefined; G.711 cases, which use 0, go to g711_samples instead.
    const zuv_uint32_t mask = kept_bits >= 32 ? ~0u : ~((1u << (32 - kept_bits)) - 1);
    samples_t out(n);
    for (auto& s : out)
        s = (zuv_sample_t)(gen() & mask);
    // Fixed values take the first three places, so n must be at least 3. The minimum needs no mask
    // as its low bits are zero. The maximum does: at 8 bits it becomes 0x7F000000, the highest
    // value that is stored without clipping.
    out[0] = ZUV_SAMPLE_MIN;
    out[1] = (zuv_sample_t)(0x7FFFFFFFu & mask);
    out[2] = 0;
    return out;
}

// Draws samples from the decoder's own table, since a logarithmic code reproduces exactly only the
// values it can decode to. The 16-bit value goes to the top half of the sample, and the shift is
// done unsigned because shifting a negative number left is not portable: -8 becomes 0xFFF80000.
samples_t g711_samples(size_t n, const std::array<int16_t, 256>& expansion, std::mt19937& gen)
{
    samples_t out(n);
    for (auto& s : out)
        s = (zuv_sample_t)((zuv_uint32_t)(int32_t)expansion[gen() & 0xFF] << 16);
    return out;
}

struct lossless_case {
    stream_spec spec;
    // Bytes per sample in the file, used to check the file size after writing.
    unsigned stored_bytes;
    unsigned kept_bits;  // 0: G.711, exact only for decoded codes
};

std::string describe(const stream_spec& s)
{
    return std::string(s.type) + " enc " + std::to_string(s.encoding) + " bits " + std::to_string(s.bits) +
           " rev bytes/bits/nibbles " + std::to_string(s.reverse_bytes) + std::to_string(s.reverse_bits) +
           std::to_string(s.reverse_nibbles);
}

}  // namespace

TEST(RawCodec, LosslessRoundTripsThroughEveryType)
{
    // A float keeps 24 bits because that is the width of its significand, while a double holds all
    // 32 bits of a sample. The companded types carry 0 to select samples taken from the decoding
    // tables.
    std::vector<lossless_case> cases = {
        {{"s1"}, 1, 8},   {{"s2"}, 2, 16},  {{"s3"}, 3, 24},  {{"s4"}, 4, 32}, {{"u1"}, 1, 8},
        {{"u2"}, 2, 16},  {{"u3"}, 3, 24},  {{"u4"}, 4, 32},  {{"f4"}, 4, 24}, {{"f8"}, 8, 32},
        {{"al"}, 1, 0},   {{"la"}, 1, 0},   {{"ul"}, 1, 0},   {{"lu"}, 1, 0},  {{"sln"}, 2, 16},
    };
    // "raw" implies nothing about its contents, so each encoding and size it supports is listed
    // with both given explicitly.
    for (unsigned bits : {8u, 16u, 24u, 32u})
        for (zuv_encoding_t e : {ZUV_ENCODING_SIGN2, ZUV_ENCODING_UNSIGNED})
            cases.push_back({{"raw", e, bits}, bits / 8, bits});
    cases.push_back({{"raw", ZUV_ENCODING_FLOAT, 32}, 4, 24});
    cases.push_back({{"raw", ZUV_ENCODING_FLOAT, 64}, 8, 32});
    cases.push_back({{"raw", ZUV_ENCODING_ULAW, 8}, 1, 0});
    cases.push_back({{"raw", ZUV_ENCODING_ALAW, 8}, 1, 0});

    zt::scratch_dir dir;
    // As stereo this makes 9001 whole frames; sln takes the same 18002 samples as mono.
    std::mt19937 gen = seeded_generator();
    // Odd, and larger than the codec's staging chunks for every size.
    const size_t n = 2 * 9001;
    for (const lossless_case& c : cases) {
        // Pass 0 uses the default order, pass 1 reverses bytes, and pass 2 reverses both bits and
        // nibbles. Writing and reading use the same spec, so each reversal has to undo itself.
        for (int order = 0; order < 3; ++order) {
            stream_spec spec = c.spec;
            spec.channels = 2;
            if (order == 1)
                spec.reverse_bytes = yes;
            if (order == 2)
                spec.reverse_bits = spec.reverse_nibbles = yes;
            // sln is mono only, and a request for two channels would be changed with a message.
            // The comparison is made through std::string so that it looks at the characters and
            // not at the pointers.
            if (spec.type == std::string("sln"))
                spec.channels = 1;
            SCOPED_TRACE(describe(spec));
            const std::string type = spec.type;
            const bool alaw = type == "al" || type == "la" || spec.encoding == ZUV_ENCODING_ALAW;
            // The table has to match the encoding, since values decoded from A-law are in general
            // not exact in mu-law. The encoding field is checked too because "raw" does not reveal
            // the law by its name.
            const samples_t samples = c.kept_bits ? exact_samples(n, c.kept_bits, gen)
                                                  : g711_samples(n, alaw ? kwo_alaw2linear16 : kwo_ulaw2linear16, gen);
            const std::string path = dir.file("round-trip");
            zt::message_capture quiet(0);
            EXPECT_EQ(write_stream(path, spec, samples), 0u);
            EXPECT_EQ(file_bytes(path).size(), n * c.stored_bytes);
            // Starts at 1 so that the final check proves the reader's count was really stored; if
            // the open fails, read_stream leaves this variable as it is.
            zuv_uint64_t read_clips = 1;
            // Compares samples, not codes, so it makes no difference that mu-law has two codes
            // which both decode to 0.
            EXPECT_EQ(read_stream(path, spec, n, &read_clips), samples);
            EXPECT_EQ(read_clips, 0u);
        }
    }
}

namespace {

// What one sample becomes in the file, the clips that costs, and whether
// reading those bytes gives the sample back.
struct stored_case {
    stream_spec spec;
    zuv_sample_t sample;
    bytes_t bytes;
    unsigned clips;
    // False where the value had to be rounded or clipped. An A-law 0 is one such case: it is
    // stored as 0xD5, which decodes to 8 << 16.
    bool reads_back;
};

}  // namespace

// Narrow integers are rounded by adding half a step before the low bits are dropped. For 8 bits
// the half step is 0x00800000: 0x7F7FFFFF becomes 0x7FFFFFFF and stores 0x7F, while 0x7F800000
// would pass the top of the range, so it stores 0x7F and counts a clip. The minimum has nothing
// above it to overflow into. Unsigned forms are the signed ones with the top bit inverted, so 0 is
// stored as 0x80.
TEST(RawCodec, StoredFormsRoundingAndClipping)
{
    const zuv_sample_t max = ZUV_SAMPLE_MAX, min = ZUV_SAMPLE_MIN;
    // Multiplied and not shifted, because this code expands to a negative value.
    const zuv_sample_t ulaw_1 = kwo_ulaw2linear16[0x01] * 65536;
    // The pairs of neighbouring samples mark where clipping starts for each form. The step is
    // 0x40000 for mu-law and 0x80000 for A-law, so adding half of it overflows from 0x7FFE0000 and
    // 0x7FFC0000 upward. For f4, 0x7FFFFFBF still rounds down to the largest float below 1.0, and
    // the maximum goes to 1.0 and counts as a clip. The bit-reversed types hold the mirrored code,
    // 0xD5 in al being 0xAB in la.
    const stored_case cases[] = {
        // 8 bits: ties round upward, only the top clips.
        {{"s1"}, 0x12000000, {0x12}, 0, true},
        {{"s1"}, 0x7F7FFFFF, {0x7F}, 0, false},
        {{"s1"}, 0x7F800000, {0x7F}, 1, false},
        {{"s1"}, min, {0x80}, 0, true},
        {{"s1"}, 0x00800000, {0x01}, 0, false},
        {{"s1"}, -0x00800000, {0x00}, 0, false},
        {{"s1", {}, 0, dflt, yes}, 0x12000000, {0x48}, 0, true},
        {{"s1", {}, 0, dflt, no, yes}, 0x12000000, {0x21}, 0, true},
        {{"s1", {}, 0, dflt, yes, yes}, 0x01000000, {0x08}, 0, true},
        {{"u1"}, 0, {0x80}, 0, true},
        {{"u1"}, min, {0x00}, 0, true},
        {{"u1"}, 0x7F000000, {0xFF}, 0, true},
        // 16 bits.
        {{"s2"}, 0x12340000, {0x34, 0x12}, 0, true},
        {{"s2", {}, 0, yes}, 0x12340000, {0x12, 0x34}, 0, true},
        {{"s2"}, max, {0xFF, 0x7F}, 1, false},
        {{"u2"}, 0, {0x00, 0x80}, 0, true},
        {{"u2"}, 0x12340000, {0x34, 0x92}, 0, true},
        {{"u2"}, max, {0xFF, 0xFF}, 1, false},
        {{"u2"}, min, {0x00, 0x00}, 0, true},
        {{"sln"}, 0x12340000, {0x34, 0x12}, 0, true},
        {{"sln", {}, 0, yes}, 0x12340000, {0x12, 0x34}, 0, true},
        // 24 bits.
        {{"s3"}, 0x12345600, {0x56, 0x34, 0x12}, 0, true},
        {{"s3", {}, 0, yes}, 0x12345600, {0x12, 0x34, 0x56}, 0, true},
        {{"s3"}, 0x7FFFFF7F, {0xFF, 0xFF, 0x7F}, 0, false},
        {{"s3"}, 0x7FFFFF80, {0xFF, 0xFF, 0x7F}, 1, false},
        {{"s3"}, min, {0x00, 0x00, 0x80}, 0, true},
        {{"u3"}, 0x12345600, {0x56, 0x34, 0x92}, 0, true},
        {{"u3", {}, 0, yes}, max, {0xFF, 0xFF, 0xFF}, 1, false},
        // 32 bits never clip.
        {{"s4"}, 0x12345678, {0x78, 0x56, 0x34, 0x12}, 0, true},
        {{"s4", {}, 0, yes}, 0x12345678, {0x12, 0x34, 0x56, 0x78}, 0, true},
        {{"s4"}, max, {0xFF, 0xFF, 0xFF, 0x7F}, 0, true},
        {{"u4"}, 0x12345678, {0x78, 0x56, 0x34, 0x92}, 0, true},
        {{"u4", {}, 0, yes}, min, {0x00, 0x00, 0x00, 0x00}, 0, true},
        // Floats: +1.0 lies one step above the largest sample.
        {{"f4"}, 0x40000000, {0, 0, 0, 0x3F}, 0, true},
        {{"f4", {}, 0, yes}, 0x40000000, {0x3F, 0, 0, 0}, 0, true},
        {{"f4"}, max, {0, 0, 0x80, 0x3F}, 1, false},
        {{"f4"}, 0x7FFFFFBF, {0xFF, 0xFF, 0x7F, 0x3F}, 0, false},
        {{"f4"}, min, {0, 0, 0x80, 0xBF}, 0, true},
        {{"f8"}, 0x40000000, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 0, true},
        {{"f8", {}, 0, yes}, 0x40000000, {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}, 0, true},
        {{"f8"}, max, {0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xEF, 0x3F}, 0, true},
        // G.711.
        {{"al"}, 0, {0xD5}, 0, false},
        {{"al"}, 8 << 16, {0xD5}, 0, true},
        {{"la"}, 8 << 16, {0xAB}, 0, true},
        {{"al"}, 0x7FFBFFFF, {0xAA}, 0, false},
        {{"al"}, 0x7FFC0000, {0xAA}, 1, false},
        {{"al"}, min, {0x2A}, 0, false},
        {{"ul"}, 0, {0xFF}, 0, true},
        {{"ul"}, ulaw_1, {0x01}, 0, true},
        {{"lu"}, ulaw_1, {0x80}, 0, true},
        {{"ul"}, 0x7FFDFFFF, {0x80}, 0, false},
        {{"ul"}, 0x7FFE0000, {0x80}, 1, false},
        {{"ul"}, min, {0x00}, 0, false},
    };
    zt::scratch_dir dir;
    const std::string path = dir.file("one");
    zt::message_capture quiet(0);
    for (const stored_case& c : cases) {
        SCOPED_TRACE(describe(c.spec) + " sample " + std::to_string(c.sample));
        // Each case overwrites the same file with a single sample, so the bytes compared next are
        // the complete stored form.
        EXPECT_EQ(write_stream(path, c.spec, {c.sample}), c.clips);
        EXPECT_EQ(file_bytes(path), c.bytes);
        if (c.reads_back) {
            EXPECT_EQ(read_stream(path, c.spec, 1), samples_t{c.sample});
        }
    }
}

TEST(RawCodec, FloatsBeyondFullScaleClipAndNotANumberReadsAsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const double dnan = std::numeric_limits<double>::quiet_NaN();
    zt::scratch_dir dir;
    write_values(dir.file("f4"), std::vector<float>{1.5f, -1.5f, 1.0f, -1.0f, nan, 0.5f, -0.75f});
    // 1 - 2^-32 is exact in a double. Scaled by 2^31 it lands on 2147483647.5, right between two
    // sample values, and so shows which way halves are rounded.
    const double half_step_below_one = 1.0 - std::ldexp(1.0, -32);
    write_values(dir.file("f8"), std::vector<double>{1.0000001, 1.0, -1.0, -1.0000000003, dnan, 0.25,
                                                     -half_step_below_one});
    zuv_uint64_t clips = 0;
    // Only 1.5 and -1.5 count as clips. Exactly 1.0 is one step above the largest sample and is
    // lowered to it without being counted, -1.0 is the minimum itself, and the NaN gives 0 with no
    // clip.
    EXPECT_EQ(read_stream(dir.file("f4"), {"f4"}, 7, &clips),
              (samples_t{ZUV_SAMPLE_MAX, ZUV_SAMPLE_MIN, ZUV_SAMPLE_MAX, ZUV_SAMPLE_MIN, 0, 0x40000000,
                         -0x60000000}));
    EXPECT_EQ(clips, 2u);
    // The last is -2147483647.5 in sample units: halves go away from zero.
    EXPECT_EQ(read_stream(dir.file("f8"), {"f8"}, 7, &clips),
              (samples_t{ZUV_SAMPLE_MAX, ZUV_SAMPLE_MAX, ZUV_SAMPLE_MIN, ZUV_SAMPLE_MIN, 0, 0x20000000,
                         ZUV_SAMPLE_MIN}));
    // The two clips are 1.0000001 and -1.0000000003. The latter is about -2147483648.64 in sample
    // units, more than half a step below the minimum. The last value reaches the minimum by
    // ordinary rounding and is not counted.
    EXPECT_EQ(clips, 2u);
}

// The size decides which message appears: 12 bits is refused whatever the encoding, whereas 16
// bits is a known size that does not go with float or mu-law.
TEST(RawCodec, UnsupportedSizeOrEncodingFailsEveryCall)
{
    byte_stream s(byte_stream::holding(bytes_t(16, 0x11)));
    samples_t buf(8);
    struct row {
        zuv_encoding_t encoding;
        unsigned bits;
        const char* text;
    };
    for (const row& r : {row{ZUV_ENCODING_SIGN2, 12, "this handler does not support this data size"},
                         row{ZUV_ENCODING_FLOAT, 16, "this encoding is not supported for this data size"},
                         row{ZUV_ENCODING_ULAW, 16, "this encoding is not supported for this data size"}}) {
        s.ft.encoding.encoding = r.encoding;
        s.ft.encoding.bits_per_sample = r.bits;
        // Cleared before each call, so that the code checked afterwards must come from that call
        // and not from the previous row.
        s.ft.zuv_errno = 0;
        EXPECT_EQ(kwo_rawread(&s.ft, buf.data(), buf.size()), 0u);
        EXPECT_EQ(s.ft.zuv_errno, ZUV_EFMT);
        EXPECT_STREQ(s.ft.zuv_errstr, r.text);
        s.ft.zuv_errno = 0;
        EXPECT_EQ(kwo_rawwrite(&s.ft, buf.data(), buf.size()), 0u);
        EXPECT_STREQ(s.ft.zuv_errstr, r.text);
    }
    // All the rejected calls must fail before touching the stream; otherwise the position would
    // have moved from 0.
    EXPECT_EQ(kwo_tell(&s.ft), 0u);

    // A valid pair and nothing asked: nothing read.
    s.ft.encoding.encoding = ZUV_ENCODING_SIGN2;
    s.ft.encoding.bits_per_sample = 16;
    EXPECT_EQ(kwo_rawread(&s.ft, buf.data(), 0), 0u);
    EXPECT_EQ(kwo_tell(&s.ft), 0u);
}

TEST(RawCodec, SeekLandsOnTheFrame)
{
    zt::scratch_dir dir;
    samples_t ramp(200);
    // Each sample holds its own index in the upper 16 bits, so the value read after a seek tells
    // exactly where the reader landed. The values are exact at 24 bits, in a double and in 16
    // bits.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (zuv_sample_t)(i << 16);
    struct row {
        stream_spec spec;
        zuv_uint64_t to;
        // The expected value is the start of the frame that contains the target: sample 7 of a
        // stereo stream gives 6, and sample 100 with three channels gives 99.
        zuv_sample_t first;
    };
    const row rows[] = {
        {{"raw", ZUV_ENCODING_SIGN2, 24, dflt, dflt, dflt, 2}, 7, 6 << 16},
        {{"raw", ZUV_ENCODING_FLOAT, 64, yes, dflt, dflt, 3}, 100, 99 << 16},
        {{"raw", ZUV_ENCODING_ULAW, 8}, 0, 0},
        {{"sln"}, 5, 5 << 16},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(describe(r.spec));
        const std::string path = dir.file("seek");
        write_stream(path, r.spec, ramp);
        zuv_format_t* ft = open_stream(path, r.spec);
        ASSERT_NE(ft, nullptr);
        samples_t first(3);
        // Reading first moves the stream off its start, so the row that seeks to 0 also has to do
        // real work.
        ASSERT_EQ(zuv_read(ft, first.data(), 3), 3u);
        EXPECT_EQ(zuv_seek(ft, r.to, 0), ZUV_SUCCESS);
        // -1 is not an expected value in any row, so a read that stores nothing cannot pass by
        // accident.
        zuv_sample_t next = -1;
        EXPECT_EQ(zuv_read(ft, &next, 1), 1u);
        EXPECT_EQ(next, r.first);
        zuv_close(ft);
    }

    // The fixed-size variants have no seek.
    write_stream(dir.file("s2"), {"s2"}, ramp);
    zuv_format_t* ft = open_stream(dir.file("s2"), {"s2"});
    ASSERT_NE(ft, nullptr);
    // The type has no seek handler, and the request must fail instead of being carried out by some
    // general fallback.
    EXPECT_EQ(zuv_seek(ft, 4, 0), ZUV_EOF);
    zuv_close(ft);
}

TEST(RawCodec, SeekCountsFromTheDataStart)
{
    // Four bytes of stand-off come before three big-endian words, 1, 2 and 3. Sample 2 starts at 4
    // + 2 x 2 = 8, where 00 03 is stored; a seek that ignored data_start would land on byte 4 and
    // read 1.
    byte_stream s(byte_stream::holding({9, 9, 9, 9, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}));
    s.ft.data_start = 4;
    s.ft.encoding.encoding = ZUV_ENCODING_SIGN2;
    s.ft.encoding.bits_per_sample = 16;
    s.ft.encoding.reverse_bytes = yes;
    ASSERT_EQ(kwo_rawseek(&s.ft, 2), ZUV_SUCCESS);
    zuv_sample_t next;
    ASSERT_EQ(kwo_rawread(&s.ft, &next, 1), 1u);
    EXPECT_EQ(next, 3 << 16);
}

// ==================================================================== G.711

TEST(G711, PublishedValues)
{
    // Expansion, in the 16-bit scale.
    EXPECT_EQ(kwo_ulaw2linear16[0x00], -32124);
    EXPECT_EQ(kwo_ulaw2linear16[0x80], 32124);
    // Mu-law has a positive and a negative zero, 0xFF and 0x7F, and both expand to 0.
    EXPECT_EQ(kwo_ulaw2linear16[0xFF], 0);
    EXPECT_EQ(kwo_ulaw2linear16[0x7F], 0);
    EXPECT_EQ(kwo_ulaw2linear16[0x7E], -8);
    EXPECT_EQ(kwo_ulaw2linear16[0xEF], 132);
    EXPECT_EQ(kwo_alaw2linear16[0x00], -5504);
    // A-law has no code for zero: the smallest values it can express are -8 and 8.
    EXPECT_EQ(kwo_alaw2linear16[0x55], -8);
    EXPECT_EQ(kwo_alaw2linear16[0xD5], 8);
    EXPECT_EQ(kwo_alaw2linear16[0xAA], 32256);
    EXPECT_EQ(kwo_alaw2linear16[0x2A], -32256);
    EXPECT_EQ(kwo_alaw2linear16[0x80], 5504);
    // Compression.
    EXPECT_EQ(kwo_14linear2ulaw[8192], 0xFF);
    // The compression tables are indexed by the linear value plus half the table size. For mu-law
    // 8192 is zero, 8191 is -1, 0 the most negative value and 16383 the most positive. The A-law
    // table works the same way around 4096.
    EXPECT_EQ(kwo_14linear2ulaw[8191], 0x7E);
    EXPECT_EQ(kwo_14linear2ulaw[0], 0x00);
    EXPECT_EQ(kwo_14linear2ulaw[16383], 0x80);
    EXPECT_EQ(kwo_13linear2alaw[4096], 0xD5);
    EXPECT_EQ(kwo_13linear2alaw[4095], 0x55);
    EXPECT_EQ(kwo_13linear2alaw[8191], 0xAA);
    EXPECT_EQ(kwo_13linear2alaw[0], 0x2A);
}

// Starts from a file with each of the 256 codes once, decodes it and encodes the result. Since the
// file is compared byte by byte, a code that shared its decoded value with another would show up,
// as the one mu-law exception below does.
TEST(G711, EveryCodeSurvivesDecodingAndEncoding)
{
    zt::scratch_dir dir;
    for (const char* type : {"al", "ul"}) {
        bytes_t codes(256);
        for (unsigned c = 0; c < 256; ++c)
            codes[c] = (uint8_t)c;
        write_values(dir.file(type), codes);
        const samples_t decoded = read_stream(dir.file(type), {type}, 256);
        ASSERT_EQ(decoded.size(), 256u);
        write_stream(dir.file("again"), {type}, decoded);
        // mu-law has two codes for zero; the encoder uses the positive one.
        if (type[0] == 'u')
            codes[0x7F] = 0xFF;
        EXPECT_EQ(file_bytes(dir.file("again")), codes) << type;
    }
}

namespace {

// An .au header before 256 G.711 codes, for libsndfile to decode.
bytes_t au_file(uint32_t encoding)
{
    // After the magic come five 32-bit fields, written most significant byte first by the shifts
    // from 24 down to 0. The first is the offset of the data, 4 + 5 x 4 = 24, followed by the data
    // size, encoding, rate and channel count.
    bytes_t out = {'.', 's', 'n', 'd'};
    for (uint32_t field : {24u, 256u, encoding, 8000u, 1u})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back((uint8_t)(field >> shift));
    for (unsigned c = 0; c < 256; ++c)
        out.push_back((uint8_t)c);
    return out;
}

}  // namespace

TEST(G711, DecodingAgreesWithLibsndfile)
{
    // The tool is optional, so its absence skips the test. The shell's exit status is what tells
    // whether it was found.
    if (system("command -v sndfile-convert > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "sndfile-convert is not installed";
    zt::scratch_dir dir;
    struct row {
        const char* type;
        uint32_t au_encoding;
        // A reference, so each row uses the library's table itself and not a copy.
        const std::array<int16_t, 256>& table;
    };
    for (const row& r : {row{"ul", 1, kwo_ulaw2linear16}, row{"al", 27, kwo_alaw2linear16}}) {
        write_values(dir.file("in.au"), au_file(r.au_encoding));
        const std::string command = "sndfile-convert -pcm16 -endian=little " + dir.file("in.au") + " " +
                                    dir.file("out.raw") + " > /dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0);
        const bytes_t pcm = file_bytes(dir.file("out.raw"));
        // 256 codes at 2 bytes each. The check is fatal because the loop below indexes pcm without
        // testing its size.
        ASSERT_EQ(pcm.size(), 512u);
        // The low byte comes first. The cast to int16_t restores the sign: bytes 84 82 combine to
        // 0x8284, which is 33412 as an int and -32124 as a 16-bit value.
        for (unsigned c = 0; c < 256; ++c)
            EXPECT_EQ((int16_t)(pcm[2 * c] | pcm[2 * c + 1] << 8), r.table[c]) << r.type << " code " << c;
    }
}

TEST(G711, TablesAgreeWithPythonAudioop)
{
    // Importing the module is tried first because not every Python installation has audioop. Only
    // the exit status matters here, so all output is dropped.
    if (system("/usr/bin/python3 -W ignore -c 'import audioop' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with audioop is not available";
    zt::scratch_dir dir;
    // The scripts compare whole files, so these dumps check the table lengths as well as their
    // contents: 16384 entries for mu-law and 8192 for A-law. The 16-bit tables are written in
    // machine order, the one audioop uses.
    write_values(dir.file("ulaw_enc"), std::vector<uint8_t>(kwo_14linear2ulaw.begin(), kwo_14linear2ulaw.end()));
    write_values(dir.file("alaw_enc"), std::vector<uint8_t>(kwo_13linear2alaw.begin(), kwo_13linear2alaw.end()));
    write_values(dir.file("ulaw_dec"), std::vector<int16_t>(kwo_ulaw2linear16.begin(), kwo_ulaw2linear16.end()));
    write_values(dir.file("alaw_dec"), std::vector<int16_t>(kwo_alaw2linear16.begin(), kwo_alaw2linear16.end()));
    // audioop compresses 16-bit values after dropping 2 (mu-law) or 3 (A-law) bits.
    const std::string script = R"(
import audioop, struct, sys
d = sys.argv[1]
def rd(n): return open(d + '/' + n, 'rb').read()
lin14 = struct.pack('<16384h', *[(v - 8192) * 4 for v in range(16384)])
lin13 = struct.pack('<8192h', *[(v - 4096) * 8 for v in range(8192)])
codes = bytes(range(256))
ok = (audioop.lin2ulaw(lin14, 2) == rd('ulaw_enc') and audioop.lin2alaw(lin13, 2) == rd('alaw_enc')
      and audioop.ulaw2lin(codes, 2) == rd('ulaw_dec') and audioop.alaw2lin(codes, 2) == rd('alaw_dec'))
print('agree' if ok else 'differ')
)";
    zt::write_file(dir.file("check.py"), script);
    // Error output goes into the result file too, so a crash of the script appears in the failure
    // message. For the same reason warnings are switched off, since a single extra line would
    // break the exact comparison below.
    const std::string command = "/usr/bin/python3 -W ignore " + dir.file("check.py") + " " + dir.path() + " > " +
                                dir.file("result") + " 2>&1";
    system(command.c_str());
    EXPECT_EQ(zt::read_file(dir.file("result")), "agree\n");
}

// ====================================================== independent check

namespace {

struct numpy_case {
    // Serves as the stem of the case's four data files and as the first field of its manifest
    // line. It must be unique and free of spaces, because the script splits that line at white
    // space.
    const char* name;
    const char* type;
    const char* kind;  // s, u, f, ulaw, alaw
    unsigned bits;
    // Becomes reverse_bytes in the stream spec, which is the same thing only on a little-endian
    // host.
    bool big_endian;
};

// Values around every rounding and clipping threshold, then random ones.
samples_t probing_samples(size_t n, std::mt19937& gen)
{
    // Pairs of neighbours around the clipping thresholds come first: 0x7FFF7FFF and 0x7FFF8000 for
    // 16 bits, 0x7FFFFF7F and 0x7FFFFF80 for 24, 0x7FFFFFBF and 0x7FFFFFC0 for float. The small
    // values of both signs are half steps, where rounding of negative numbers is easy to get
    // wrong. The list is not shortened, so n has to be at least its length.
    samples_t out = {ZUV_SAMPLE_MIN, ZUV_SAMPLE_MAX, 0, -1, 1, 0x7FFF7FFF, 0x7FFF8000, 0x7F7FFFFF,
                     0x7F800000, 0x7FFFFF7F, 0x7FFFFF80, 0x7FFFFFBF, 0x7FFFFFC0, 0x7FFDFFFF,
                     0x7FFE0000, 0x7FFBFFFF, 0x7FFC0000, 0x8000, -0x8000, 0x800000, -0x800000,
                     0x80, -0x80, 0x40, -0x40, 0x20000, -0x20000, 0x40000, -0x40000};
    while (out.size() < n) {
        // A raw 32-bit random value covers the full sample range. For the half-step values its
        // lower 16 bits are replaced by 0x8000, the midpoint between two 16-bit samples.
        const zuv_sample_t r = (zuv_sample_t)gen();
        // Every fourth value sits exactly on a half step of some size.
        out.push_back(out.size() % 4 ? r : (zuv_sample_t)((zuv_uint32_t)r & ~0xFFFFu) | 0x8000);
    }
    return out;
}

// Stored values to read: random bytes, or for floats mostly in-range values
// with the specials mixed in.
bytes_t probing_stored(const numpy_case& c, size_t n, std::mt19937& gen)
{
    const size_t size = c.bits / 8;
    bytes_t out(n * size);
    for (auto& b : out)
        b = (uint8_t)gen();
    // Any byte pattern is a valid integer or G.711 value, so random bytes are enough for those
    // kinds.
    if (c.kind[0] != 'f')
        return out;
    // The range goes beyond full scale on both sides, so about one value in six has to clip.
    std::uniform_real_distribution<double> level(-1.2, 1.2);
    // 0.9999999997671694 is 1 - 2^-32, the half step just below full scale, and 1e-40 is too small
    // for a normal float. Some values change when narrowed for the 32-bit cases: -1.0000000003
    // becomes exactly -1.0 there.
    const double specials[] = {1.0, -1.0, 0.0, -0.0, std::nan(""), INFINITY, -INFINITY, 1.0000001,
                               -1.0000000003, 0.9999999997671694, 1e-40};
    for (size_t i = 0; i < n; ++i) {
        // Every sixteenth value keeps its random bits, which brings in NaNs and extreme exponents
        // that the distribution does not produce. The first such index is 15, past the end of the
        // specials, so none of those is lost.
        if (i % 16 == 15)
            continue;  // random bits
        const double v = i < std::size(specials) ? specials[i] : level(gen);
        // The value is taken apart with memcpy in machine order, and then its bytes are stored in
        // reverse for big-endian cases.
        uint8_t value[8];
        if (size == 4) {
            const float f = (float)v;
            memcpy(value, &f, 4);
        } else {
            memcpy(value, &v, 8);
        }
        for (size_t k = 0; k < size; ++k)
            out[i * size + k] = c.big_endian ? value[size - 1 - k] : value[k];
    }
    return out;
}

// Recomputes both directions for each manifest line. encode turns .samples into the bytes and clip
// count expected of .written; decode does the same for .stored and .read. The rules differ by
// size: 32-bit floats are truncated on reading, while doubles round halves away from zero, and a
// value of exactly 1.0 is lowered to the maximum without counting as a clip. Disagreements are
// collected in a list, so one run names all failing cases; an empty list prints "all agree".
const char* const s_numpy_script = R"(
import sys, audioop
import numpy as np
d = sys.argv[1]
MIN, MAX = -2**31, 2**31 - 1
def load(n, dt): return np.fromfile(d + '/' + n, dtype=dt)
def ints(raw, bits, be):
    if bits == 24:
        b = raw.reshape(-1, 3).astype(np.int64)
        if be: b = b[:, ::-1]
        return b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16
    dt = {8: 'u1', 16: 'u2', 32: 'u4'}[bits]
    return raw.view(('>' if be else '<') + dt).astype(np.int64)
def pack(v, bits, be):
    v = np.asarray(v, dtype=np.int64) & ((1 << bits) - 1)
    if bits == 24:
        b = np.stack([v & 255, v >> 8 & 255, v >> 16], axis=1).astype(np.uint8)
        return (b[:, ::-1] if be else b).tobytes()
    return v.astype(('>' if be else '<') + {8: 'u1', 16: 'u2', 32: 'u4'}[bits]).tobytes()
def to_int32(v): return ((np.asarray(v, dtype=np.int64) + 2**31) % 2**32 - 2**31)
def encode(kind, bits, be, s):
    s = s.astype(np.int64)
    if kind in 'su':
        if bits == 32: v, clips = s, 0
        else:
            h = 1 << (31 - bits)
            clip = s > MAX - h
            v, clips = np.where(clip, (1 << (bits - 1)) - 1, (s + h) >> (32 - bits)), int(clip.sum())
        if kind == 'u': v = v ^ (1 << (bits - 1))
        return pack(v, bits, be), clips
    if kind == 'f':
        e = ('>' if be else '<') + ('f4' if bits == 32 else 'f8')
        if bits == 64: return (s / 2.0**31).astype(e).tobytes(), 0
        clip = s > 0x7FFFFFBF
        return np.where(clip, 1.0, ((s + 64) & ~127) / 2.0**31).astype(e).tobytes(), int(clip.sum())
    top, shift, lin2, scale = ((16383, 18, audioop.lin2ulaw, 4) if kind == 'ulaw' else (8191, 19, audioop.lin2alaw, 8))
    clip = s > (0x7FFDFFFF if kind == 'ulaw' else 0x7FFBFFFF)
    idx = np.where(clip, top, (s + 2**31 + (1 << (shift - 1))) >> shift)
    lin = ((idx - (top + 1) // 2) * scale).astype('<i2')
    return lin2(lin.tobytes(), 2), int(clip.sum())
def decode(kind, bits, be, raw):
    if kind in 'su':
        v = ints(raw, bits, be) << (32 - bits)
        if kind == 'u': v = v ^ 0x80000000
        return to_int32(v), 0
    if kind == 'f':
        x = raw.view(('>' if be else '<') + ('f4' if bits == 32 else 'f8')).astype(np.float64) * 2.0**31
        with np.errstate(all='ignore'):
            if bits == 32:
                r = np.trunc(x)
                r = np.where(x >= 2.0**31, MAX, r); r = np.where(x < -2.0**31, MIN, r)
                clips = int((x < -2.0**31).sum() + (x > 2.0**31).sum())
            else:
                r = np.where(x < 0, np.trunc(x - 0.5), np.trunc(x + 0.5))
                r = np.where(x >= 2147483647.5, MAX, r); r = np.where(x <= -2147483648.5, MIN, r)
                clips = int((x <= -2147483648.5).sum() + (x > 2.0**31).sum())
            r = np.where(np.isnan(x), 0, r)
        return r.astype(np.int64), clips
    lin = (audioop.ulaw2lin if kind == 'ulaw' else audioop.alaw2lin)(raw.tobytes(), 2)
    return np.frombuffer(lin, dtype='<i2').astype(np.int64) << 16, 0
bad = []
for line in open(d + '/manifest'):
    name, kind, bits, be, wclips, rclips = line.split()
    bits, be = int(bits), be == 'be'
    want, clips = encode(kind, bits, be, load(name + '.samples', '<i4'))
    if open(d + '/' + name + '.written', 'rb').read() != want: bad.append(name + ' written bytes')
    if clips != int(wclips): bad.append('%s write clips %s, expected %d' % (name, wclips, clips))
    want, clips = decode(kind, bits, be, load(name + '.stored', 'u1'))
    got = load(name + '.read', '<i4').astype(np.int64)
    if len(got) != len(want) or (got != want).any(): bad.append(name + ' read samples')
    if clips != int(rclips): bad.append('%s read clips %s, expected %d' % (name, rclips, clips))
print('\n'.join(bad) if bad else 'all agree')
)";

}  // namespace

// Both directions of every converter against numpy's own arithmetic (and
// audioop's G.711), on values at every threshold and random ones.
TEST(RawCodec, AgreesWithNumpy)
{
    if (system("/usr/bin/python3 -W ignore -c 'import numpy, audioop' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
    const numpy_case cases[] = {
        {"s1", "s1", "s", 8, false},       {"u1", "u1", "u", 8, false},       {"s2", "s2", "s", 16, false},
        {"s2be", "s2", "s", 16, true},     {"u2be", "u2", "u", 16, true},     {"s3", "s3", "s", 24, false},
        {"s3be", "s3", "s", 24, true},     {"u3", "u3", "u", 24, false},      {"s4be", "s4", "s", 32, true},
        {"u4", "u4", "u", 32, false},      {"f4", "f4", "f", 32, false},      {"f4be", "f4", "f", 32, true},
        {"f8", "f8", "f", 64, false},      {"f8be", "f8", "f", 64, true},     {"ul", "ul", "ulaw", 8, false},
        {"al", "al", "alaw", 8, false},
    };
    zt::scratch_dir dir;
    // One generator serves all cases in turn, so each gets different data. Inserting or reordering
    // a case therefore changes the values seen by those after it.
    std::mt19937 gen = seeded_generator();
    const size_t n = 50000;
    std::string manifest;
    for (const numpy_case& c : cases) {
        // States the byte order as yes or no instead of leaving it to the default, so the files
        // agree with the "be" or "le" in the manifest.
        const stream_spec spec{c.type, {}, 0, c.big_endian ? yes : no};
        const std::string base = dir.file(c.name);
        const samples_t samples = probing_samples(n, gen);
        write_values(base + ".samples", samples);
        const zuv_uint64_t write_clips = write_stream(base + ".written", spec, samples);

        // Reading starts from separately generated bytes, not from the file just written, so an
        // error shared by writer and reader cannot cancel out. It also reaches stored values that
        // the writer does not produce, such as NaN.
        write_values(base + ".stored", probing_stored(c, n, gen));
        zuv_uint64_t read_clips = 0;
        write_values(base + ".read", read_stream(base + ".stored", spec, n, &read_clips));

        // The script unpacks exactly these six fields in this order: name, kind, bits, byte order,
        // write clips, read clips.
        manifest += std::string(c.name) + " " + c.kind + " " + std::to_string(c.bits) + " " +
                    (c.big_endian ? "be" : "le") + " " + std::to_string(write_clips) + " " +
                    std::to_string(read_clips) + "\n";
    }
    zt::write_file(dir.file("manifest"), manifest);
    zt::write_file(dir.file("check.py"), s_numpy_script);
    const std::string command = "/usr/bin/python3 -W ignore " + dir.file("check.py") + " " + dir.path() + " > " +
                                dir.file("result") + " 2>&1";
    // The exit status is not needed: if the script fails or finds differences, the result file
    // contains something other than the expected line and the comparison prints it.
    system(command.c_str());
    EXPECT_EQ(zt::read_file(dir.file("result")), "all agree\n");
}

// ======================================================= headerless types

TEST(Headerless, MissingRateAndChannelsDefaultWithWarnings)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a.s2"), std::string(10, '\0'));
    zt::message_capture messages(6);
    // With no type given, the extension .s2 selects it. The type supplies encoding and size, and
    // the missing rate and channel count fall back to 8000 and 1. Ten bytes at 2 bytes per sample
    // give the length of 5.
    zuv_format_t* ft = zuv_open_read(dir.file("a.s2").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.rate, 8000);
    EXPECT_EQ(ft->signal.channels, 1u);
    EXPECT_EQ(ft->signal.precision, 16u);
    EXPECT_EQ(ft->signal.length, 5u);
    EXPECT_TRUE(messages.contains("2 raw: `" + dir.file("a.s2") + "': sample rate not specified; trying 8kHz"));
    EXPECT_TRUE(messages.contains("2 raw: `" + dir.file("a.s2") + "': # channels not specified; trying mono"));
    zuv_close(ft);
}

// Unlike the types that fix their format, "raw" does not guess. Each open below supplies one of
// the two required parts and must fail for want of the other.
TEST(Headerless, RawNeedsEncodingAndRate)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a.raw"), std::string(10, '\0'));
    zt::message_capture messages(1);
    const zuv_signalinfo_t rate_only{8000, 0, 0, 0, nullptr};
    EXPECT_EQ(zuv_open_read(dir.file("a.raw").c_str(), &rate_only, nullptr, nullptr), nullptr);
    EXPECT_TRUE(messages.contains("data encoding or sample size was not specified"));
    // Drops the messages of the first attempt, so the next check can be met only by the second
    // one.
    messages.clear();

    zuv_encodinginfo_t signed16{};
    zuv_init_encodinginfo(&signed16);
    signed16.encoding = ZUV_ENCODING_SIGN2;
    signed16.bits_per_sample = 16;
    EXPECT_EQ(zuv_open_read(dir.file("a.raw").c_str(), nullptr, &signed16, nullptr), nullptr);
    EXPECT_TRUE(messages.contains("sampling rate was not specified"));
}

TEST(Headerless, LengthComesFromTheFileAndPartialValuesAreDropped)
{
    zt::scratch_dir dir;
    // The length is given explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    zt::write_file(dir.file("five"), std::string("\x01\x00\x02\x00\x03", 5));
    zt::write_file(dir.file("ten"), std::string(10, '\x7F'));
    zuv_format_t* ft = open_stream(dir.file("five"), {"s2"});
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, 2u);
    samples_t got(3);
    // Calls the handler directly, so the limit comes from the data and not from the length known
    // to zuv_read. Three samples are requested, two whole ones are returned, and the leftover
    // fifth byte is consumed as well, leaving the position at 5.
    EXPECT_EQ(ft->handler.read(ft, got.data(), 3), 2u);
    EXPECT_EQ(got[1], 2 << 16);
    EXPECT_EQ(kwo_tell(ft), 5u);
    zuv_close(ft);

    ft = open_stream(dir.file("ten"), {"u3"});
    ASSERT_NE(ft, nullptr);
    // Ten bytes hold three 24-bit samples; the tenth byte is not counted.
    EXPECT_EQ(ft->signal.length, 3u);
    zuv_close(ft);

    // A length to be ignored has nothing to ignore here.
    const zuv_signalinfo_t ignore{8000, 1, 0, ZUV_IGNORE_LENGTH, nullptr};
    ft = zuv_open_read(dir.file("ten").c_str(), &ignore, nullptr, "s1");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, 10u);
    zuv_close(ft);
}

TEST(Headerless, UserOptionsOverrideTheTypeWithAReport)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a"), std::string("\x00\x80\xFF\x7F", 4));
    zt::message_capture messages(6);
    const stream_spec unsigned16{"s2", ZUV_ENCODING_UNSIGNED};
    // Read as unsigned 16-bit, the words are 0x8000 and 0x7FFF. The first is the midpoint and
    // gives 0, the second lies one step below and gives -0x10000. As signed values they would be
    // the two ends of the range.
    EXPECT_EQ(read_stream(dir.file("a"), unsigned16, 2), (samples_t{0, -0x10000}));
    EXPECT_TRUE(messages.contains("3 raw: `" + dir.file("a") + "': Format options overriding file-type encoding"));
    const stream_spec bytes8{"s2", {}, 8};
    // With the size overridden to 8 bits the same four bytes yield four samples instead of two.
    EXPECT_EQ(read_stream(dir.file("a"), bytes8, 4).size(), 4u);
    EXPECT_TRUE(messages.contains("3 raw: `" + dir.file("a") + "': Format options overriding file-type sample-size"));
}

TEST(Headerless, ReadsFromAPipe)
{
    zt::scratch_dir dir;
    samples_t ramp(30000);
    // Steps of one 24-bit unit make neighbouring samples differ only in the lowest stored byte,
    // and they are exact in s3. The 90000 bytes exceed the usual 64 KiB Linux pipe buffer, so they
    // cannot all be waiting at once.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (zuv_sample_t)(i << 8);
    write_stream(dir.file("ramp"), {"s3"}, ramp);
    // A leading bar makes the rest of the name a command whose output is read.
    zuv_format_t* ft = open_stream("|cat " + dir.file("ramp"), {"s3"});
    ASSERT_NE(ft, nullptr);
    EXPECT_FALSE(ft->seekable);
    // The size of the data is unknown here, so the length stays 0 and read_all must rely on the
    // end of the stream.
    EXPECT_EQ(ft->signal.length, 0u);
    EXPECT_EQ(read_all(ft, ramp.size()), ramp);
    zuv_close(ft);
}

TEST(Headerless, SlnIsTelephonyAudio)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("call.sln");
    zt::message_capture messages(6);
    const zuv_signalinfo_t signal{44100, 2, 16, 0, nullptr};
    // The type comes from the extension. sln has a fixed rate and channel count, so the request
    // for 44100 Hz stereo is not refused but changed to 8000 Hz mono with a message for each
    // change, and the opened instance shows the values in effect.
    zuv_format_t* out = zuv_open_write(path.c_str(), &signal, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->signal.rate, 8000);
    EXPECT_EQ(out->signal.channels, 1u);
    EXPECT_EQ(out->encoding.encoding, ZUV_ENCODING_SIGN2);
    EXPECT_EQ(out->encoding.bits_per_sample, 16u);
    EXPECT_TRUE(messages.contains("sln can't encode at 44100Hz; using 8000Hz"));
    EXPECT_TRUE(messages.contains("sln can't encode stereo; setting channels to 1"));
    const samples_t samples = {0x12340000, -0x10000};
    EXPECT_EQ(zuv_write(out, samples.data(), 2), 2u);
    zuv_close(out);
    EXPECT_EQ(file_bytes(path), (bytes_t{0x34, 0x12, 0xFF, 0xFF}));

    // Removes the messages from writing, so the final check for an empty list covers reading
    // alone.
    messages.clear();
    zuv_format_t* in = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->signal.rate, 8000);
    EXPECT_EQ(in->signal.channels, 1u);
    EXPECT_EQ(in->signal.precision, 16u);
    // The length is left unknown although the file is seekable, in contrast to the s2 file above,
    // which had its length worked out.
    EXPECT_EQ(in->signal.length, 0u);
    EXPECT_EQ(read_all(in, 2), samples);
    zuv_close(in);
    EXPECT_TRUE(messages.lines().empty());

    // Given values take precedence over the type's, with the usual warning.
    const zuv_signalinfo_t stereo{0, 2, 0, 0, nullptr};
    in = zuv_open_read(path.c_str(), &stereo, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->signal.channels, 2u);
    EXPECT_TRUE(messages.contains("overriding number of channels"));
    zuv_close(in);
}

TEST(Headerless, NamesAndRecords)
{
    struct row {
        const char* name;
        const char* primary;
        zuv_uint32_t flags;
    };
    // Several names lead to one handler, and the row gives the first name in that handler's list.
    // "SB" is in upper case to show that the lookup ignores case.
    const row rows[] = {
        {"raw", "raw", 0},  {"s8", "s1", 0},   {"SB", "s1", 0},    {"s16", "s2", 0}, {"sw", "s2", 0},
        {"s24", "s3", 0},   {"s32", "s4", 0},  {"sl", "s4", 0},    {"u8", "u1", 0},  {"ub", "u1", 0},
        {"sou", "u1", 0},   {"fssd", "u1", 0}, {"u16", "u2", 0},   {"uw", "u2", 0},  {"u24", "u3", 0},
        {"u32", "u4", 0},   {"f32", "f4", 0},  {"f64", "f8", 0},   {"al", "al", 0},  {"ul", "ul", 0},
        {"la", "la", ZUV_FMT_BIT_REV},        {"lu", "lu", ZUV_FMT_BIT_REV},
        {"sln", "sln", ZUV_FMT_ENDIAN | ZUV_FMT_MONO},
    };
    for (const row& r : rows) {
        const zuv_format_handler_t* h = zuv_find_format(r.name, zuv_true);
        ASSERT_NE(h, nullptr) << r.name;
        EXPECT_STREQ(h->names[0], r.primary);
        EXPECT_EQ(h->flags, r.flags) << r.name;
        const bool is_raw = !strcmp(r.primary, "raw"), is_sln = !strcmp(r.primary, "sln");
        EXPECT_STREQ(h->description, is_raw ? "Raw PCM, mu-law, or A-law"
                                     : is_sln ? "Asterisk PBX headerless format"
                                              : "Raw audio");
        // Only these two types can seek, which matches the seek tests above: raw and sln land on a
        // frame, while s2 returns ZUV_EOF.
        EXPECT_EQ(h->seek != nullptr, is_raw || is_sln) << r.name;
        // sln does without a function at the start of writing; its fixed rate and channel count
        // are already in force when the open returns.
        EXPECT_EQ(h->startwrite != nullptr, !is_sln) << r.name;
    }
}
