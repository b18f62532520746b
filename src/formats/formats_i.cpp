// Services for format handlers: failure records and byte-level helpers.
//
// Every byte a handler moves passes through here, so that the stream's byte,
// nibble and bit order options are applied in one place and tell_off keeps
// the position of streams that cannot seek.
#include "zuv_i.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Puts the code in zuv_errno and the formatted text in zuv_errstr, replacing whatever an earlier
// failure left there. vsnprintf cuts a message that is too long for the buffer and still
// terminates it.
void kwo_fail_errno(zuv_format_t* ft, int zuv_errno, const char* fmt, ...)
{
    va_list ap;
    ft->zuv_errno = zuv_errno;
    va_start(ap, fmt);
    vsnprintf(ft->zuv_errstr, sizeof ft->zuv_errstr, fmt, ap);
    va_end(ap);
}

// Does the same as kwo_fail_errno but returns ZUV_EOF, so a handler can record the failure and
// leave in one statement. It formats the text itself because a variadic function cannot pass its
// "..." on to another one.
int kwo_fail_eof(zuv_format_t* ft, int zuv_errno, const char* fmt, ...)
{
    va_list ap;
    ft->zuv_errno = zuv_errno;
    va_start(ap, fmt);
    vsnprintf(ft->zuv_errstr, sizeof ft->zuv_errstr, fmt, ap);
    va_end(ap);
    return ZUV_EOF;
}

// Accepts a rate that, rounded to the nearest whole number, lies between 1 and largest. With
// largest 65535, a rate of 65535.4 passes (65535.9 < 65536), while 65535.5 and 0.4 are refused. A
// NaN rate fails both comparisons and is refused too.
int kwo_check_write_rate(zuv_format_t* ft, double largest)
{
    const double rate = ft->signal.rate;
    if (rate >= 0.5 && rate + 0.5 < largest + 1)
        return ZUV_SUCCESS;
    return kwo_fail_eof(ft, ZUV_EINVAL, "`%s' files can't hold a sample rate of %gHz", ft->handler.names[0], rate);
}

namespace {

// Bounded scratch space for the helpers that stage bytes (24-bit packing,
// skipping, padding): big enough to keep system calls rare, small enough to
// live on the stack.
constexpr size_t k_chunk_bytes = 16384;

// Mirrors the byte: bit i of the input lands in bit 7 - i of the result, so 0x12 becomes 0x48.
constexpr uint8_t reverse_bits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= (uint8_t)(0x80u >> i);
    return r;
}

constexpr uint8_t swap_nibbles(uint8_t b)
{
    // The shift is done in int, so the cast is what drops the bits pushed above the low byte: 0x12
    // gives 0x121, cut to 0x21.
    return (uint8_t)((b << 4) | (b >> 4));
}

// One table for each combination of the two byte options, indexed by
// reverse_bits + 2 x reverse_nibbles; bits are reversed before the nibbles
// are swapped, on reading and on writing alike.
constexpr std::array<std::array<uint8_t, 256>, 4> make_byte_maps()
{
    std::array<std::array<uint8_t, 256>, 4> maps{};
    for (unsigned which = 0; which < 4; ++which)
        for (unsigned i = 0; i < 256; ++i) {
            // With both options set (which == 3), 0x12 is reversed to 0x48 and then swapped to
            // 0x84. Each of the four maps is its own inverse, 0x84 going back to 0x12, which is
            // why one table can serve both reading and writing.
            uint8_t b = (uint8_t)i;
            if (which & 1)
                b = reverse_bits(b);
            if (which & 2)
                b = swap_nibbles(b);
            maps[which][i] = b;
        }
    return maps;
}

// Built at compile time, so streams share one constant table and there is no start-up order to
// care about.
constexpr auto s_byte_maps = make_byte_maps();

// The map a stream's bytes go through, or none when they are stored as is.
const uint8_t* byte_map(const zuv_format_t* ft)
{
    // An option counts as set when it equals zuv_option_yes; any other value leaves that step out.
    // Index 0 would be the identity table, so nullptr is returned instead and callers skip the
    // pass over the data.
    const unsigned which = (ft->encoding.reverse_bits == zuv_option_yes ? 1u : 0u) |
                           (ft->encoding.reverse_nibbles == zuv_option_yes ? 2u : 0u);
    return which ? s_byte_maps[which].data() : nullptr;
}

void map_bytes(const uint8_t* map, uint8_t* buf, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        buf[i] = map[buf[i]];
}

bool swaps_bytes(const zuv_format_t* ft)
{
    return ft->encoding.reverse_bytes == zuv_option_yes;
}

// These overloads let swap_words and swap_floats pick the right width from the word type alone.
constexpr uint16_t byte_swapped(uint16_t w) { return __builtin_bswap16(w); }
constexpr uint32_t byte_swapped(uint32_t w) { return __builtin_bswap32(w); }
constexpr uint64_t byte_swapped(uint64_t w) { return __builtin_bswap64(w); }

template <class Word>
void swap_words(Word* buf, size_t len)
{
#pragma omp simd
    for (size_t i = 0; i < len; ++i)
        buf[i] = byte_swapped(buf[i]);
}

// Floats are swapped as the integer words of the same size.
template <class Float, class Word>
void swap_floats(Float* buf, size_t len)
{
    static_assert(sizeof(Float) == sizeof(Word));
#pragma omp simd
    for (size_t i = 0; i < len; ++i)
        buf[i] = std::bit_cast<Float>(byte_swapped(std::bit_cast<Word>(buf[i])));
}

// Reads up to len elements and returns how many arrived whole. If 7 bytes come in for 16-bit
// words, the result is 3: the odd byte has been consumed and counted in tell_off, but it is
// neither swapped nor reported.
template <class T, class Swap>
size_t read_array(zuv_format_t* ft, T* buf, size_t len, Swap swap)
{
    const size_t n = kwo_readbuf(ft, buf, len * sizeof(T)) / sizeof(T);
    if (swaps_bytes(ft))
        swap(buf, n);
    return n;
}

// Swaps in the caller's own buffer before writing, so with reverse_bytes set the buffer holds
// swapped values afterwards. A caller that still needs its data must keep a copy. An element
// written in part is not counted in the result.
template <class T, class Swap>
size_t write_array(zuv_format_t* ft, T* buf, size_t len, Swap swap)
{
    if (swaps_bytes(ft))
        swap(buf, len);
    return kwo_writebuf(ft, buf, len * sizeof(T)) / sizeof(T);
}

// A single value that did not arrive: the end of the data unless the stream
// says otherwise, in which case kwo_readbuf has already said why.
int single_read_failed(zuv_format_t* ft)
{
    if (!ferror(ft->fp))
        kwo_fail_errno(ft, errno, "premature EOF");
    return ZUV_EOF;
}

int single_result(size_t moved)
{
    return moved == 1 ? ZUV_SUCCESS : ZUV_EOF;
}

}  // namespace

// ---------------------------------------------------------------- bulk bytes

size_t kwo_readbuf(zuv_format_t* ft, void* buf, size_t len)
{
    // A short count with no stream error is a plain end of data and records nothing here; the
    // caller decides whether that is a failure. tell_off grows by what was really read, even on a
    // short read.
    const size_t n = fread(buf, 1, len, ft->fp);
    if (n != len && ferror(ft->fp))
        kwo_fail_errno(ft, errno, "kwo_readbuf");
    ft->tell_off += n;
    return n;
}

size_t kwo_writebuf(zuv_format_t* ft, const void* buf, size_t len)
{
    if (!len)
        return 0;  // nothing to write, and an empty buffer may have no address
    const size_t n = fwrite(buf, 1, len, ft->fp);
    if (n != len) {
        // errno is recorded before clearerr runs. Once the stream's error flag is cleared,
        // kwo_error no longer shows this failure, so callers have to look at the returned count or
        // at zuv_errno.
        kwo_fail_errno(ft, errno, "error writing output file");
        clearerr(ft->fp);
    }
    ft->tell_off += n;
    return n;
}

// -------------------------------------------------------------------- arrays

size_t kwo_read_b_buf(zuv_format_t* ft, uint8_t* buf, size_t len)
{
    // The bit and nibble map is applied in this call and in kwo_write_b_buf; the word, float and
    // text helpers do not use it. Just the n bytes that arrived are mapped, leaving the rest of
    // buf as it was.
    const size_t n = kwo_readbuf(ft, buf, len);
    if (const uint8_t* map = byte_map(ft))
        map_bytes(map, buf, n);
    return n;
}

size_t kwo_read_w_buf(zuv_format_t* ft, uint16_t* buf, size_t len)
{
    return read_array(ft, buf, len, swap_words<uint16_t>);
}

// Each value is taken with one 4-byte load at its first byte (the spare
// byte after the chunk keeps the last load inside the array, and the array
// starts zeroed so that no load sees an unset byte) and the byte that
// belongs to the next value is dropped.
size_t kwo_read_3_buf(zuv_format_t* ft, zuv_uint24_t* buf, size_t len)
{
    // 16384 / 3 * 3 + 1 is 16384 bytes, which gives chunks of 5461 values. The last load starts at
    // byte 16380 and ends on the spare byte 16383.
    uint8_t bytes[k_chunk_bytes / 3 * 3 + 1] = {};
    constexpr size_t chunk = (sizeof bytes - 1) / 3;
    const bool big_end_first = swaps_bytes(ft);
    size_t done = 0;
    while (done < len) {
        const size_t want = std::min(len - done, chunk);
        // The division drops an incomplete value at the end of the data. got is then below want,
        // which ends the loop.
        const size_t got = kwo_readbuf(ft, bytes, want * 3) / 3;
        zuv_uint24_t* out = buf + done;
        for (size_t i = 0; i < got; ++i) {
            uint32_t v;
            memcpy(&v, bytes + 3 * i, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            // For the bytes 12 34 56 followed by xx, the load gives 0xxx563412 on a little-endian
            // host. Swapping and shifting right by 8 leaves 0x123456, while masking alone leaves
            // 0x563412. The other branch reaches the same two results on a big-endian host.
            out[i] = big_end_first ? __builtin_bswap32(v) >> 8 : v & 0xFFFFFFu;
#else
            out[i] = big_end_first ? v >> 8 : __builtin_bswap32(v) & 0xFFFFFFu;
#endif
        }
        done += got;
        if (got < want)
            break;
    }
    return done;
}

size_t kwo_read_dw_buf(zuv_format_t* ft, uint32_t* buf, size_t len)
{
    return read_array(ft, buf, len, swap_words<uint32_t>);
}

size_t kwo_read_qw_buf(zuv_format_t* ft, uint64_t* buf, size_t len)
{
    return read_array(ft, buf, len, swap_words<uint64_t>);
}

size_t kwo_read_f_buf(zuv_format_t* ft, float* buf, size_t len)
{
    return read_array(ft, buf, len, swap_floats<float, uint32_t>);
}

size_t kwo_read_df_buf(zuv_format_t* ft, double* buf, size_t len)
{
    return read_array(ft, buf, len, swap_floats<double, uint64_t>);
}

size_t kwo_write_b_buf(zuv_format_t* ft, uint8_t* buf, size_t len)
{
    // The map is applied in place, so the caller's buffer is changed just as write_array changes
    // it.
    if (const uint8_t* map = byte_map(ft))
        map_bytes(map, buf, len);
    return kwo_writebuf(ft, buf, len);
}

size_t kwo_write_w_buf(zuv_format_t* ft, uint16_t* buf, size_t len)
{
    return write_array(ft, buf, len, swap_words<uint16_t>);
}

// Packs values into a local buffer, so unlike the other array writers it leaves the caller's data
// alone and can take a const pointer.
size_t kwo_write_3_buf(zuv_format_t* ft, const zuv_uint24_t* buf, size_t len)
{
    uint8_t bytes[k_chunk_bytes / 3 * 3];
    const bool big_end_first = swaps_bytes(ft);
    size_t done = 0;
    while (done < len) {
        const size_t want = std::min(len - done, sizeof bytes / 3);
        const zuv_uint24_t* in = buf + done;
        // The middle byte stays put in either order, so swapping the two outer shifts is enough:
        // 0x123456 goes out as 12 34 56 with the big end first and as 56 34 12 otherwise.
        const unsigned first = big_end_first ? 16 : 0, last = big_end_first ? 0 : 16;
        for (size_t i = 0; i < want; ++i) {
            bytes[3 * i] = (uint8_t)(in[i] >> first);
            bytes[3 * i + 1] = (uint8_t)(in[i] >> 8);
            bytes[3 * i + 2] = (uint8_t)(in[i] >> last);
        }
        const size_t put = kwo_writebuf(ft, bytes, want * 3) / 3;
        done += put;
        if (put < want)
            break;
    }
    return done;
}

size_t kwo_write_dw_buf(zuv_format_t* ft, uint32_t* buf, size_t len)
{
    return write_array(ft, buf, len, swap_words<uint32_t>);
}

size_t kwo_write_qw_buf(zuv_format_t* ft, uint64_t* buf, size_t len)
{
    return write_array(ft, buf, len, swap_words<uint64_t>);
}

size_t kwo_write_f_buf(zuv_format_t* ft, float* buf, size_t len)
{
    return write_array(ft, buf, len, swap_floats<float, uint32_t>);
}

size_t kwo_write_df_buf(zuv_format_t* ft, double* buf, size_t len)
{
    return write_array(ft, buf, len, swap_floats<double, uint64_t>);
}

// ------------------------------------------------------------- single values

int kwo_readb(zuv_format_t* ft, uint8_t* b)
{
    // The single-value readers are array reads of length 1, so they follow the same order options.
    // A value that arrives in part counts as not read.
    return kwo_read_b_buf(ft, b, 1) == 1 ? ZUV_SUCCESS : single_read_failed(ft);
}

int kwo_readw(zuv_format_t* ft, uint16_t* w)
{
    return kwo_read_w_buf(ft, w, 1) == 1 ? ZUV_SUCCESS : single_read_failed(ft);
}

int kwo_read3(zuv_format_t* ft, zuv_uint24_t* u3)
{
    return kwo_read_3_buf(ft, u3, 1) == 1 ? ZUV_SUCCESS : single_read_failed(ft);
}

int kwo_readdw(zuv_format_t* ft, uint32_t* dw)
{
    return kwo_read_dw_buf(ft, dw, 1) == 1 ? ZUV_SUCCESS : single_read_failed(ft);
}

int kwo_readqw(zuv_format_t* ft, uint64_t* qw)
{
    return kwo_read_qw_buf(ft, qw, 1) == 1 ? ZUV_SUCCESS : single_read_failed(ft);
}

int kwo_readf(zuv_format_t* ft, float* f)
{
    return kwo_read_f_buf(ft, f, 1) == 1 ? ZUV_SUCCESS : single_read_failed(ft);
}

int kwo_readdf(zuv_format_t* ft, double* d)
{
    return kwo_read_df_buf(ft, d, 1) == 1 ? ZUV_SUCCESS : single_read_failed(ft);
}

int kwo_writeb(zuv_format_t* ft, unsigned b)
{
    // The value is copied into a local of the exact width because the array writers may alter the
    // buffer they are given.
    uint8_t v = (uint8_t)b;
    return single_result(kwo_write_b_buf(ft, &v, 1));
}

// Conversion to unsigned wraps modulo a power of two, so the low byte keeps the two's complement
// pattern: -1 is written as 0xFF. kwo_writesw relies on the same rule.
int kwo_writesb(zuv_format_t* ft, int sb)
{
    return kwo_writeb(ft, (unsigned)sb);
}

int kwo_writew(zuv_format_t* ft, unsigned w)
{
    uint16_t v = (uint16_t)w;
    return single_result(kwo_write_w_buf(ft, &v, 1));
}

int kwo_writesw(zuv_format_t* ft, int sw)
{
    return kwo_writew(ft, (unsigned)sw);
}

int kwo_write3(zuv_format_t* ft, unsigned u3)
{
    const zuv_uint24_t v = u3 & 0xFFFFFF;
    return single_result(kwo_write_3_buf(ft, &v, 1));
}

int kwo_writedw(zuv_format_t* ft, unsigned dw)
{
    uint32_t v = dw;
    return single_result(kwo_write_dw_buf(ft, &v, 1));
}

int kwo_writeqw(zuv_format_t* ft, uint64_t qw)
{
    // qw is this function's own copy, so the in-place swap cannot reach the caller's variable.
    return single_result(kwo_write_qw_buf(ft, &qw, 1));
}

int kwo_writef(zuv_format_t* ft, double f)
{
    float v = (float)f;
    return single_result(kwo_write_f_buf(ft, &v, 1));
}

int kwo_writedf(zuv_format_t* ft, double d)
{
    return single_result(kwo_write_df_buf(ft, &d, 1));
}

// --------------------------------------------------------- text and padding

int kwo_readchars(zuv_format_t* ft, char* chars, size_t len)
{
    return kwo_readbuf(ft, chars, len) == len ? ZUV_SUCCESS : single_read_failed(ft);
}

// Reads one byte at a time up to a NUL or newline, which is consumed but not stored. c needs room
// for len + 1 bytes because a terminator is added even after len characters. When len is reached
// first, the rest of the line stays unread. Data that ends before a terminator gives ZUV_EOF, with
// the text so far still in c.
int kwo_reads(zuv_format_t* ft, char* c, size_t len)
{
    size_t stored = 0;
    while (stored < len) {
        char in;
        if (kwo_readbuf(ft, &in, 1) != 1) {
            c[stored] = '\0';
            return ZUV_EOF;
        }
        if (in == '\0' || in == '\n')
            break;
        c[stored++] = in;
    }
    c[stored] = '\0';
    return ZUV_SUCCESS;
}

int kwo_writes(zuv_format_t* ft, const char* text)
{
    const size_t len = strlen(text);
    return kwo_writebuf(ft, text, len) == len ? ZUV_SUCCESS : ZUV_EOF;
}

// Skips by reading instead of seeking, so it also works on pipes and keeps tell_off right. If the
// data ends early, the bytes before the end have already been consumed.
int kwo_skipbytes(zuv_format_t* ft, size_t n)
{
    uint8_t discard[k_chunk_bytes];
    while (n) {
        const size_t want = std::min(n, sizeof discard);
        if (kwo_readbuf(ft, discard, want) != want)
            return single_read_failed(ft);
        n -= want;
    }
    return ZUV_SUCCESS;
}

// Zero is zero in every bit and nibble order, so the bytes go out unmapped.
int kwo_padbytes(zuv_format_t* ft, size_t n)
{
    static const uint8_t zeros[k_chunk_bytes] = {};
    while (n) {
        const size_t want = std::min(n, sizeof zeros);
        if (kwo_writebuf(ft, zeros, want) != want)
            return ZUV_EOF;
        n -= want;
    }
    return ZUV_SUCCESS;
}

// -------------------------------------------------------------- stream state

zuv_uint64_t kwo_tell(zuv_format_t* ft)
{
    // The C library's position is preferred because kwo_seeki does not update tell_off when it
    // uses fseeko. The running count serves streams that cannot seek, or a failed ftello.
    if (ft->seekable) {
        const off_t pos = ftello(ft->fp);
        if (pos >= 0)
            return (zuv_uint64_t)pos;
    }
    return ft->tell_off;
}

int kwo_eof(zuv_format_t* ft)
{
    return feof(ft->fp);
}

int kwo_error(zuv_format_t* ft)
{
    return ferror(ft->fp);
}

int kwo_flush(zuv_format_t* ft)
{
    return fflush(ft->fp);
}

void kwo_rewind(zuv_format_t* ft)
{
    // rewind also clears the stream's end-of-file and error flags, but a failure held in zuv_errno
    // stays until something resets it.
    rewind(ft->fp);
    ft->tell_off = 0;
}

void kwo_clearerr(zuv_format_t* ft)
{
    // The message in zuv_errstr is left in place; it is zuv_errno being 0 that says there is no
    // failure.
    clearerr(ft->fp);
    ft->zuv_errno = 0;
}

int kwo_unreadb(zuv_format_t* ft, unsigned b)
{
    // The mask keeps a value such as 0xFFFFFFFF from being taken for EOF, which ungetc would
    // refuse. Standard C promises room for one pushed-back byte. b has to be in its stored form,
    // since a later kwo_readb puts it through the byte map.
    const int result = ungetc((int)(b & 0xFF), ft->fp);
    // The test for zero stops the unsigned counter from wrapping round when a byte is pushed back
    // at the very start.
    if (result != EOF && ft->tell_off)
        --ft->tell_off;
    return result;
}

// Returns 0 for a length that cannot be known (no open file, a pipe, a device) as well as for an
// empty file, so callers treat 0 as unknown. fstat does not see output still waiting in the stdio
// buffer.
zuv_uint64_t kwo_filelength(zuv_format_t* ft)
{
    struct stat st;
    if (!ft->fp)
        return 0;
    const int fd = fileno(ft->fp);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return 0;
    return (zuv_uint64_t)st.st_size;
}

// UINT64_MAX means that the amount left is unknown, not that it is large; kwo_fits_in_file tests
// for it. A position at or past the end gives 0 instead of wrapping below zero.
zuv_uint64_t kwo_bytes_left(zuv_format_t* ft)
{
    const zuv_uint64_t length = ft->seekable ? kwo_filelength(ft) : 0;
    if (!length)
        return UINT64_MAX;
    const zuv_uint64_t position = kwo_tell(ft);
    return position < length ? length - position : 0;
}

// Checks a count, such as one taken from a header, against the data that remains. Dividing avoids
// the overflow that count x item_size could cause: with 10 bytes left and 4-byte items, 2 fit and
// 3 do not. When the amount left is unknown, the test is just that the product fits in size_t.
zuv_bool kwo_fits_in_file(zuv_format_t* ft, zuv_uint64_t count, zuv_uint64_t item_size)
{
    if (!item_size || !count)
        return zuv_true;
    const zuv_uint64_t left = kwo_bytes_left(ft);
    if (left == UINT64_MAX)
        return count <= SIZE_MAX / item_size ? zuv_true : zuv_false;
    return count <= left / item_size ? zuv_true : zuv_false;
}

// For 1000 bytes of 12-bit samples this gives 83 x 8 = 664 from the whole part and 4 x 8 / 12 = 2
// from the remainder, 666 in all. An unknown sample size gives 0.
zuv_uint64_t kwo_samples_in_bytes(zuv_uint64_t bytes, unsigned bits_per_sample)
{
    if (!bits_per_sample)
        return 0;
    // bytes x 8 / bits without letting the product overflow.
    return bytes / bits_per_sample * 8 + bytes % bits_per_sample * 8 / bits_per_sample;
}

// --------------------------------------------------------------- positioning

int kwo_seeki(zuv_format_t* ft, int64_t offset, int whence)
{
    if (ft->seekable) {
        if (fseeko(ft->fp, (off_t)offset, whence) != 0) {
            // errno is saved first because strerror and the formatting may change it, and the same
            // code is also the return value.
            const int code = errno;
            kwo_fail_errno(ft, code, "%s", strerror(code));
            return code;
        }
        ft->zuv_errno = 0;
        return 0;
    }
    // Without seeking, just moves relative to the current position can be done, so SEEK_SET is
    // refused even when the target lies ahead.
    if (whence != SEEK_CUR) {
        kwo_fail_errno(ft, ZUV_EPERM, "file not seekable");
        return ZUV_EPERM;
    }
    // Going forward on a pipe is reading and dropping what lies between.
    uint8_t discard[k_chunk_bytes];
    while (offset > 0) {
        const size_t want = (size_t)std::min<int64_t>(offset, (int64_t)sizeof discard);
        const size_t got = kwo_readbuf(ft, discard, want);
        offset -= (int64_t)got;
        if (got < want)
            break;
    }
    // What is left here is either the part of a forward move that the data did not cover or a
    // negative offset, which the loop never touched.
    if (offset != 0) {
        return kwo_fail_eof(ft, ZUV_EOF, "offset past EOF");
    }
    ft->zuv_errno = 0;
    return 0;
}

// Rounds the sample down to the start of its frame, so that reading resumes on the first channel.
// With 2 channels of 16 bits, sample 5 becomes 4, which is 8 bytes in; after a 44-byte header the
// target is 52. A start inside a byte is refused, as with sample 3 of 4-bit mono at bit 12. The
// refusals made here return ZUV_EOF without recording a message.
int kwo_offset_seek(zuv_format_t* ft, zuv_uint64_t byte_offset, zuv_uint64_t to_sample)
{
    const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
    const unsigned bits = ft->encoding.bits_per_sample;
    const zuv_uint64_t frame_start = to_sample - to_sample % channels;
    if (bits && frame_start > (UINT64_MAX - 7) / bits)
        return ZUV_EOF;
    const zuv_uint64_t offset_bits = frame_start * bits;
    if (offset_bits % 8)
        return ZUV_EOF;
    const zuv_uint64_t target = byte_offset + offset_bits / 8;
    // The first test catches the unsigned sum wrapping round, the second a target that the signed
    // offset of kwo_seeki cannot hold.
    if (target < byte_offset || target > (zuv_uint64_t)INT64_MAX)
        return ZUV_EOF;
    return kwo_seeki(ft, (int64_t)target, SEEK_SET);
}

// -------------------------------------------------------- header completion

void kwo_set_signal_defaults(zuv_format_t* ft)
{
    // Fills in just what is still unset. Precision has to be settled before bits_per_sample, which
    // is copied from it: a caller that gave a precision of 24 and no size gets 24-bit samples.
    if (!ft->signal.rate)
        ft->signal.rate = 48000;
    if (!ft->signal.precision)
        ft->signal.precision = 16;
    if (!ft->signal.channels)
        ft->signal.channels = 2;
    if (!ft->encoding.bits_per_sample)
        ft->encoding.bits_per_sample = ft->signal.precision;
    if (ft->encoding.encoding == ZUV_ENCODING_UNKNOWN)
        ft->encoding.encoding = ZUV_ENCODING_SIGN2;
}

namespace {

// The user's value wins over the header's, with a warning when they differ;
// a header that gives nothing leaves nothing.
template <class T>
void merge_with_user(zuv_format_t* ft, T& instance_value, T header_value, const char* what)
{
    if (header_value && instance_value && instance_value != header_value)
        kwo_warn("`%s': overriding %s", ft->filename, what);
    else
        instance_value = header_value;
}

}  // namespace

// Called by a handler once its header is parsed and the stream stands on the first byte of sample
// data, since that position becomes data_start. num_samples counts the samples of all channels
// together.
int kwo_check_read_params(zuv_format_t* ft, unsigned channels, zuv_rate_t rate,
                          zuv_encoding_t encoding, unsigned bits_per_sample,
                          zuv_uint64_t num_samples, zuv_bool check_length)
{
    // ZUV_IGNORE_LENGTH is a request to distrust the header's count. It becomes 0 here, so the
    // length check below can fill in the number worked out from the file size.
    ft->signal.length = ft->signal.length == ZUV_IGNORE_LENGTH ? 0 : num_samples;

    if (ft->seekable)
        ft->data_start = kwo_tell(ft);

    merge_with_user(ft, ft->signal.channels, channels, "number of channels");
    merge_with_user(ft, ft->signal.rate, rate, "sample rate");
    merge_with_user(ft, ft->encoding.encoding, encoding, "encoding type");

    // The header knows how its samples are stored, whatever the user said.
    if (bits_per_sample && ft->encoding.bits_per_sample &&
        ft->encoding.bits_per_sample != bits_per_sample)
        kwo_warn("`%s': overriding encoding size", ft->filename);
    ft->encoding.bits_per_sample = bits_per_sample;

    if (bits_per_sample && check_length) {
        // A length of 0 means unknown, so the check is skipped for pipes. For a 1044-byte file
        // with data_start 44 and 16-bit samples, 1000 bytes give 500 samples. That number fills a
        // missing length, but a header count that disagrees is kept and only warned about.
        if (const zuv_uint64_t file_length = kwo_filelength(ft)) {
            const zuv_uint64_t data_bytes =
                file_length > ft->data_start ? file_length - ft->data_start : 0;
            const zuv_uint64_t computed = kwo_samples_in_bytes(data_bytes, bits_per_sample);
            if (!ft->signal.length)
                ft->signal.length = computed;
            else if (num_samples != computed)
                kwo_warn("`%s': file header gives the total number of samples as %lu but file "
                         "length indicates the number is in fact %lu",
                         ft->filename, (unsigned long)num_samples, (unsigned long)computed);
        }
    }

    // Runs last because it judges the merged encoding and size: a precision of 0 means that the
    // pair cannot be used.
    if (!zuv_precision(ft->encoding.encoding, ft->encoding.bits_per_sample)) {
        return kwo_fail_eof(ft, EINVAL, "invalid format for this file type");
    }
    return ZUV_SUCCESS;
}
