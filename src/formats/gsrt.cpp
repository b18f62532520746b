// Grandstream ring tones: a 512-byte big-endian header (file size in words,
// a checksum that makes all words of the file sum to 0, a time stamp, the
// name "ring.bin", an encoding code), then 8000 Hz mono A-law or mu-law, at
// most 64 KiB in all.
#include "zuv_i.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Wraps a fixed header around samples that pass through unchanged as raw 8-bit codes. On reading,
// startread checks the header, sets the signal parameters and leaves the position at the first
// sample, where the library's raw reader takes over. On writing, startwrite puts out a header with
// a size of 0, write_samples counts the bytes it lets through, and stopwrite uses that count to go
// back and fill in the size and the final checksum. The count is the only state kept between
// calls.
constexpr zuv_uint64_t k_header_bytes = 512;
constexpr zuv_uint64_t k_max_file_bytes = 65536;
constexpr char k_name[] = "ring.bin";
constexpr size_t k_name_field = 16;
constexpr uint32_t k_fixed_field = 0x01000000;

// One row of the code table. startread looks a row up by code and passes its encoding and bits on;
// startwrite goes the other way and finds the code from these two.
struct coding_t {
    uint16_t code;
    const char* name;  // shown when the coding is not supported
    unsigned bits;
    zuv_encoding_t encoding;
};

const coding_t k_codings[] = {
    {0, nullptr, 8, ZUV_ENCODING_ULAW},  {2, "G726", 0, ZUV_ENCODING_UNKNOWN},
    {3, nullptr, 0, ZUV_ENCODING_GSM},   {4, nullptr, 0, ZUV_ENCODING_G723},
    {8, nullptr, 8, ZUV_ENCODING_ALAW},  {9, "G722", 0, ZUV_ENCODING_UNKNOWN},
    {15, "G728", 2, ZUV_ENCODING_UNKNOWN}, {98, "iLBC", 0, ZUV_ENCODING_UNKNOWN},
};

struct gsrt_priv_t {
    zuv_uint64_t bytes_written;  // sample bytes
};

const coding_t* find_coding(uint16_t code)
{
    for (const coding_t& c : k_codings)
        if (c.code == code)
            return &c;
    return nullptr;
}

// The 16-bit sum of `words` words from the position; false when the file
// holds fewer.
bool sum_words(zuv_format_t* ft, zuv_uint64_t words, uint16_t& sum)
{
    // Adds to what the caller already has in sum, wrapping modulo 65536. The fixed block bounds
    // the stack use: 10000 words take reads of 4096, 4096 and 1808.
    uint16_t buf[4096];
    while (words) {
        const size_t want = size_t(words < 4096 ? words : 4096);
        if (kwo_read_w_buf(ft, buf, want) != want)
            return false;
        for (size_t i = 0; i < want; ++i)
            sum = uint16_t(sum + buf[i]);
        words -= want;
    }
    return true;
}

// Expects the position just after the size field and a size of at least 2 words: the size's own
// two words are added from the argument and left out of the count still to read. A wrong sum or an
// early end only warns, so the file can still be opened.
void verify_checksum(zuv_format_t* ft, uint32_t size_in_words)
{
    uint16_t sum = uint16_t((size_in_words >> 16) + (size_in_words & 0xFFFF));
    if (!sum_words(ft, zuv_uint64_t(size_in_words) - 2, sum) || sum)
        kwo_warn("invalid checksum in input file %s", ft->filename);
    // Running into the end of the file leaves that state set; it is cleared so that the reads
    // after the caller's seek are not affected.
    kwo_clearerr(ft);
}

int startread(zuv_format_t* ft)
{
    uint32_t size_in_words;
    if (kwo_readdw(ft, &size_in_words))
        return ZUV_EOF;
    // A size below the header's own gives no length; the file's size tells it then.
    const zuv_uint64_t length =
        zuv_uint64_t(size_in_words) * 2 > k_header_bytes ? zuv_uint64_t(size_in_words) * 2 - k_header_bytes : 0;
    // The check reads through the file, so it needs one that can seek. Going back to offset 4
    // restores the position after the size field, and the code below works the same with or
    // without the check.
    if (size_in_words > 1 && ft->seekable) {
        verify_checksum(ft, size_in_words);
        if (kwo_seeki(ft, 4, SEEK_SET))
            return ZUV_EOF;
    }
    char name[k_name_field];
    uint16_t code;
    // The checksum (2 bytes), the fixed field (4) and the time stamp (6) are passed over, which
    // puts the name at offset 16 and the code at 32.
    if (kwo_skipbytes(ft, 12) || kwo_readchars(ft, name, sizeof name))
        return ZUV_EOF;
    // Just the 8 characters of the name are compared; the other 8 bytes of the field may hold
    // anything.
    if (memcmp(name, k_name, 8))
        return kwo_fail_eof(ft, ZUV_EHDR, "gsrt: invalid file name in header");
    if (kwo_readw(ft, &code))
        return ZUV_EOF;
    const coding_t* coding = find_coding(code);
    if (coding && coding->name)
        kwo_report("unsupported encoding: %s", coding->name);
    // The GSM and G723 rows have an encoding but count as unreadable too, since the raw reader
    // serves A-law and mu-law alone.
    const bool readable = coding && (coding->encoding == ZUV_ENCODING_ALAW || coding->encoding == ZUV_ENCODING_ULAW);
    if (!readable)
        ft->handler.read = nullptr;  // the header can be shown, but there are no samples to give
    // So far 4 + 12 + 16 + 2 = 34 bytes are consumed; this skip ends at offset 512, on the first
    // sample.
    if (kwo_skipbytes(ft, size_t(k_header_bytes - 34)))
        return ZUV_EOF;
    return kwo_check_read_params(ft, 1, 8000, coding ? coding->encoding : ZUV_ENCODING_UNKNOWN,
                                 coding ? coding->bits : 0, length, zuv_true);
}

// Gives word i of the zero-padded name field as it stands in the file, high byte first: word 0 is
// 'r' and 'i', 0x7269, and words 4 to 7 are 0.
uint16_t name_word(size_t i)
{
    const size_t at = 2 * i;
    const uint8_t hi = at < sizeof k_name - 1 ? uint8_t(k_name[at]) : 0;
    const uint8_t lo = at + 1 < sizeof k_name - 1 ? uint8_t(k_name[at + 1]) : 0;
    return uint16_t(hi << 8 | lo);
}

int startwrite(zuv_format_t* ft)
{
    uint16_t code = 0;
    for (const coding_t& c : k_codings)
        if (c.encoding == ft->encoding.encoding && c.bits == ft->encoding.bits_per_sample)
            code = c.code;
    // Repeatable output takes time 0 in UTC, 1970-01-01 00:00, so that neither the clock nor the
    // time zone changes the bytes written.
    const time_t now = zuv_globals.repeatable ? 0 : time(nullptr);
    struct tm t;
    if (zuv_globals.repeatable)
        gmtime_r(&now, &t);
    else
        localtime_r(&now, &t);
    const unsigned year = unsigned(t.tm_year + 1900), month = unsigned(t.tm_mon + 1);
    const unsigned day = unsigned(t.tm_mday), hour = unsigned(t.tm_hour), minute = unsigned(t.tm_min);

    // Chosen so that the header's words sum to 0 while the size field is 0.
    unsigned sum = (k_fixed_field >> 16) + year + (month << 8 | day) + (hour << 8 | minute) + code;
    for (size_t i = 0; i < k_name_field / 2; ++i)
        sum += name_word(i);
    // Cutting the negated sum to 16 bits gives its complement modulo 65536, the same modulus
    // sum_words uses.
    const uint16_t checksum = uint16_t(-sum);

    char name[k_name_field] = {};
    memcpy(name, k_name, sizeof k_name - 1);
    // Fields and widths must match the sum above, where month and day, and hour and minute, each
    // pair up as one word. The results are not tested one by one; the error state is asked once
    // after the last write.
    kwo_writedw(ft, 0);
    kwo_writew(ft, checksum);
    kwo_writedw(ft, k_fixed_field);
    kwo_writew(ft, year);
    kwo_writeb(ft, month);
    kwo_writeb(ft, day);
    kwo_writeb(ft, hour);
    kwo_writeb(ft, minute);
    kwo_writebuf(ft, name, sizeof name);
    kwo_writew(ft, code);
    kwo_padbytes(ft, size_t(k_header_bytes - 34));
    if (kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "gsrt: can't write header");
    return ZUV_SUCCESS;
}

// Each sample is one byte, so at most 65536 - 512 = 65024 fit. With 65000 written and 100 offered,
// 24 go out and the short count tells the caller that the rest was dropped.
size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    gsrt_priv_t& p = kwo_priv<gsrt_priv_t>(ft);
    const zuv_uint64_t room = k_max_file_bytes - k_header_bytes - p.bytes_written;
    if (len > room) {
        kwo_warn("audio truncated");
        len = size_t(room);
    }
    const size_t put = kwo_rawwrite(ft, buf, len);
    p.bytes_written += put;
    return put;
}

void warn_unspecified_length(zuv_format_t* ft)
{
    kwo_warn("can't seek in output file `%s'; length in file header will be unspecified", ft->filename);
}

int stopwrite(zuv_format_t* ft)
{
    const gsrt_priv_t& p = kwo_priv<gsrt_priv_t>(ft);
    // The sizes and sums count 16-bit words, so an odd number of samples gets a zero byte, also
    // when the output cannot seek.
    if ((p.bytes_written & 1) && kwo_writeb(ft, 0))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "error writing output file");
    if (!ft->seekable) {
        warn_unspecified_length(ft);
        return ZUV_SUCCESS;
    }
    // bytes_written leaves out the padding byte, so it is added again: 1001 sample bytes make 512
    // + 1001 + 1 = 1514 bytes, or 757 words.
    const zuv_uint64_t file_bytes = k_header_bytes + p.bytes_written + (p.bytes_written & 1);
    const uint32_t size_in_words = uint32_t(file_bytes / 2);
    uint16_t header_checksum;
    uint16_t sum = uint16_t(size_in_words + (size_in_words >> 16));
    // All reading back comes before the first change to the header. If a step fails, the header
    // from startwrite stays as it was, with size 0, and closing still succeeds with a warning.
    if (kwo_flush(ft) || kwo_seeki(ft, 4, SEEK_SET) || kwo_readw(ft, &header_checksum) ||
        kwo_seeki(ft, int64_t(k_header_bytes), SEEK_SET) || !sum_words(ft, (file_bytes - k_header_bytes) / 2, sum) ||
        kwo_seeki(ft, 0, SEEK_SET)) {
        kwo_clearerr(ft);
        warn_unspecified_length(ft);
        return ZUV_SUCCESS;
    }
    // The old checksum is the negated sum of the other header words, so subtracting it adds them
    // without reading them again. With an old checksum of 0x1000 they sum to 0xF000; if size and
    // samples sum to 0x0300, the new checksum is 0x0D00 and the total wraps to 0.
    sum = uint16_t(sum - header_checksum);
    if (kwo_writedw(ft, size_in_words) || kwo_writew(ft, uint16_t(-sum)))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "gsrt: can't rewrite header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_gsrt_format_fn(void)
{
    static const char* const names[] = {"gsrt", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_ALAW, 8, 0, ZUV_ENCODING_ULAW, 8, 0, 0};
    static const zuv_rate_t write_rates[] = {8000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Grandstream ring tone",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(gsrt_priv_t),
    };
    return &handler;
}
