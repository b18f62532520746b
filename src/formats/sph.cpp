// NIST SPHERE files: a 1024-byte text header of typed fields ("name -type
// value" lines up to "end_head"), then PCM or mu-law samples. The header is
// rewritten at close with the frame count.
#include "zuv_i.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Size of the header as written. It has to be the same in both passes, or the rewrite at close
// would run into the samples or leave a gap before them.
constexpr zuv_uint64_t k_header_bytes = 1024;
// Longer lines are taken in pieces; no field of interest comes near this.
constexpr size_t k_max_line = 4096;
constexpr bool k_machine_big_endian = std::endian::native == std::endian::big;

struct sph_priv_t {
    bool header_written;  // the next header written is the rewrite at close
};

// What the header lines have said so far. A field whose line is absent or malformed keeps the
// default given here. A zero byte count is settled after the last line, because it depends on the
// coding.
struct fields_t {
    unsigned channels = 1;
    unsigned rate = 16000;
    zuv_encoding_t encoding = ZUV_ENCODING_SIGN2;
    unsigned bytes = 0;  // not given
    unsigned long frames = 0;
};

bool starts_with(const char* line, const char* prefix)
{
    return !strncmp(line, prefix, strlen(prefix));
}

int unsupported(zuv_format_t* ft, const char* value)
{
    return kwo_fail_eof(ft, ZUV_EFMT, "sph: unsupported coding `%s'", value);
}

// One header line; lines of other names are ignored.
int parse_line(zuv_format_t* ft, const char* line, fields_t& f)
{
    // The widths in the sscanf formats stay below these array sizes, leaving space for the
    // terminating zero. A change to one needs a check of the other.
    char name[64], type[16], value[128];
    unsigned number;
    unsigned long count;
    // A value is stored once sscanf has converted the name, type and value; a line with fewer
    // parts is passed over without an error.
    if (starts_with(line, "sample_n_bytes")) {
        if (sscanf(line, "%63s %15s %u", name, type, &number) == 3)
            f.bytes = number;
    } else if (starts_with(line, "channel_count")) {
        if (sscanf(line, "%63s %15s %u", name, type, &number) == 3)
            f.channels = number;
    } else if (starts_with(line, "sample_count ")) {
        if (sscanf(line, "%53s %15s %lu", name, type, &count) == 3)
            f.frames = count;
    } else if (starts_with(line, "sample_rate ")) {
        if (sscanf(line, "%53s %15s %u", name, type, &number) == 3)
            f.rate = number;
    } else if (starts_with(line, "sample_coding")) {
        if (sscanf(line, "%63s %15s %127s", name, type, value) == 3) {
            // The mu-law names match in any letter case, but "pcm" must match exactly. A value
            // with something appended, such as "pcm,xyz", is therefore refused rather than read as
            // plain samples.
            if (!kwo_strcasecmp(value, "ulaw") || !kwo_strcasecmp(value, "mu-law"))
                f.encoding = ZUV_ENCODING_ULAW;
            else if (!strcmp(value, "pcm"))
                f.encoding = ZUV_ENCODING_SIGN2;
            else
                return unsupported(ft, value);
        }
    } else if (starts_with(line, "sample_byte_format")) {
        if (sscanf(line, "%53s %15s %127s", name, type, value) == 3) {
            // "01" means least significant byte first and "10" most significant first. The flag
            // says whether that differs from this machine: on a little-endian one "10" sets it to
            // yes and "01" to no. The value "1", for single bytes, leaves it alone.
            if (!strcmp(value, "01"))
                ft->encoding.reverse_bytes = k_machine_big_endian ? zuv_option_yes : zuv_option_no;
            else if (!strcmp(value, "10"))
                ft->encoding.reverse_bytes = k_machine_big_endian ? zuv_option_no : zuv_option_yes;
            else if (strcmp(value, "1"))
                return unsupported(ft, value);
        }
    }
    return ZUV_SUCCESS;
}

int header_error(zuv_format_t* ft)
{
    return kwo_fail_eof(ft, ZUV_EHDR, "Error reading Sphere header");
}

// Shortened data starts with this mark; it cannot be read as samples.
int refuse_shorten(zuv_format_t* ft)
{
    char mark[4];
    // Very short data may give fewer than four bytes, so the seek goes back by the number
    // obtained. The stream is then again at the first sample, and kwo_clearerr drops the
    // end-of-file state a short read may have set.
    const size_t got = kwo_readbuf(ft, mark, sizeof mark);
    if (got && kwo_seeki(ft, -int64_t(got), SEEK_CUR))
        return ZUV_EOF;
    kwo_clearerr(ft);
    if (got == 4 && !memcmp(mark, "ajkg", 4))
        return kwo_fail_eof(ft, ZUV_EFMT, "File uses shorten compression, cannot handle this.");
    return ZUV_SUCCESS;
}

// Checks the magic line, takes the header size from the second line, then feeds lines to
// parse_line until "end_head". Running out of declared header before that line is an error.
int startread(zuv_format_t* ft)
{
    char line[k_max_line + 1];
    if (kwo_reads(ft, line, 8) || strncmp(line, "NIST_1A", 7))
        return kwo_fail_eof(ft, ZUV_EHDR, "Sphere header does not begin with magic word `NIST_1A'");
    if (kwo_reads(ft, line, 8))
        return header_error(ft);
    char* end;
    const unsigned long header_size = strtoul(line, &end, 10);
    // The first two lines take 16 bytes, so a smaller size can't be right. The test on end catches
    // a line with no digits.
    if (end == line || header_size < 16)
        return header_error(ft);

    fields_t f;
    // Bytes of header still to come, with the two 8-byte lines already taken off: a size of 1024
    // leaves 1008. The clamp keeps the value within the signed type.
    int64_t left = int64_t(std::min<unsigned long>(header_size, INT64_MAX)) - 16;
    for (;;) {
        if (left <= 0)
            return header_error(ft);
        // Limiting the read to what is left keeps a line from running past the declared header
        // into the samples.
        if (kwo_reads(ft, line, size_t(std::min<int64_t>(left, k_max_line))))
            return header_error(ft);
        // The added 1 accounts for the line's newline, which is not in the string.
        left -= int64_t(strlen(line)) + 1;
        if (starts_with(line, "end_head"))
            break;
        if (parse_line(ft, line, f))
            return ZUV_EOF;
    }
    // Done after the loop because the coding line may come after the others. Mu-law takes one byte
    // per sample and PCM is assumed to have two.
    if (!f.bytes)
        f.bytes = f.encoding == ZUV_ENCODING_ULAW ? 1 : 2;
    if (f.bytes > 4)
        return kwo_fail_eof(ft, ZUV_EFMT, "sph: unsupported sample size of %u bytes", f.bytes);
    // Skips the padding after "end_head", so that reading starts where the declared size says the
    // samples do.
    if (left > 0 && (!kwo_fits_in_file(ft, zuv_uint64_t(left), 1) || kwo_skipbytes(ft, size_t(left))))
        return header_error(ft);
    // The test has to step back over the bytes it reads, so it is left out for a pipe.
    if (ft->seekable && refuse_shorten(ft))
        return ZUV_EOF;

    const zuv_uint64_t frames = f.frames;
    // The file counts frames while the library counts samples: 1000 stereo frames give 2000. A
    // product too big for 64 bits becomes 0, the same as a header without a count. Testing the
    // channels first avoids a division by zero.
    const zuv_uint64_t samples = f.channels && frames > UINT64_MAX / f.channels ? 0 : frames * f.channels;
    return kwo_check_read_params(ft, f.channels, f.rate, f.encoding, f.bytes * 8, samples, zuv_true);
}

int write_header(zuv_format_t* ft)
{
    // The rate is later converted to a 32-bit unsigned integer, so larger rates are refused before
    // anything is written.
    if (kwo_check_write_rate(ft, 4294967295.0))
        return ZUV_EOF;
    sph_priv_t& p = kwo_priv<sph_priv_t>(ft);
    const zuv_uint64_t samples = p.header_written ? ft->olength : ft->signal.length;
    p.header_written = true;
    const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
    const zuv_uint64_t frames = samples / channels;
    const unsigned bytes = ft->encoding.bits_per_sample / 8;
    // Combines the swap flag with the machine's order: swapping on a little-endian machine gives
    // big-endian data, and swapping on a big-endian one gives little-endian data.
    const bool big = (ft->encoding.reverse_bytes == zuv_option_yes) != k_machine_big_endian;

    std::string h = "NIST_1A\n   1024\n";
    char field[128];
    // An unknown length leaves the line out, and startread then falls back to a count of 0.
    if (frames) {
        snprintf(field, sizeof field, "sample_count -i %lu\n", (unsigned long)frames);
        h += field;
    }
    snprintf(field, sizeof field, "sample_n_bytes -i %d\n", int(bytes));
    h += field;
    snprintf(field, sizeof field, "channel_count -i %d\n", int(channels));
    h += field;
    if (bytes == 1)
        h += "sample_byte_format -s1 1\n";
    else
        h += big ? "sample_byte_format -s2 10\n" : "sample_byte_format -s2 01\n";
    snprintf(field, sizeof field, "sample_rate -i %u\n", unsigned(std::floor(ft->signal.rate + 0.5)));
    h += field;
    h += ft->encoding.encoding == ZUV_ENCODING_ULAW ? "sample_coding -s4 ulaw\n" : "sample_coding -s3 pcm\n";
    h += "end_head\n";
    // Zero bytes fill the text up to the 1024 bytes announced in its second line. The count line
    // may appear or grow in the rewrite without moving the samples.
    h.resize(k_header_bytes, '\0');
    if (kwo_writebuf(ft, h.data(), h.size()) != h.size())
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write Sphere header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_sphere_format_fn(void)
{
    static const char* const names[] = {"sph", "nist", nullptr};
    // Each group is an encoding followed by its sample sizes and a 0; a further 0 ends the table.
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 8, 16, 24, 32, 0,
        ZUV_ENCODING_ULAW, 8, 0,
        0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "SPeech HEader Resources; defined by NIST",
        .names = names,
        .flags = ZUV_FMT_REWIND,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = write_header,
        .write = kwo_rawwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
        .priv_size = sizeof(sph_priv_t),
    };
    return &handler;
}
