// Text sample files: optional "; Sample Rate" and "; Channels" comment
// lines, then one line per frame holding the time in seconds and one value
// per channel in the range -1 to 1.
#include "zuv_i.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t k_line_max = 255;

struct dat_priv_t {
    double time;       // of the next frame written
    double step;       // 1 / rate
    char pending[k_line_max + 1];  // the first data line, met while reading the header
    bool has_pending;
};

dat_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<dat_priv_t>(ft);
}

// The next line without its end, cut to k_line_max characters (the rest of a
// longer line is dropped); false at the end of the file.
bool read_line(zuv_format_t* ft, char line[k_line_max + 1])
{
    size_t n = 0;
    bool any = false;
    char c;
    while (kwo_readbuf(ft, &c, 1) == 1) {
        any = true;
        if (c == '\n')
            break;
        if (n < k_line_max && c != '\r')
            line[n++] = c;
    }
    line[n] = '\0';
    return any;
}

// Lines whose first non-blank character is ';' are comments; blank lines are
// passed over the same way.
bool is_comment(const char* line)
{
    const char* p = line + strspn(line, " \t\r\f\v");
    return *p == ';' || *p == '\0';
}

int startread(zuv_format_t* ft)
{
    dat_priv_t& p = priv(ft);
    char line[k_line_max + 1];
    while (read_line(ft, line)) {
        if (!is_comment(line)) {
            memcpy(p.pending, line, sizeof line);
            p.has_pending = true;
            break;
        }
        long rate;
        int channels;
        if (sscanf(line, " ; Sample Rate %ld", &rate) == 1)
            ft->signal.rate = double(rate);
        else if (sscanf(line, " ; Channels %d", &channels) == 1)
            ft->signal.channels = unsigned(channels);
    }
    if (!ft->signal.channels)
        ft->signal.channels = 1;
    ft->encoding.encoding = ZUV_ENCODING_FLOAT_TEXT;
    ft->encoding.bits_per_sample = 0;
    if (ft->signal.length == ZUV_IGNORE_LENGTH)
        ft->signal.length = 0;
    return ZUV_SUCCESS;
}

// The next data line, comments passed over.
bool next_data_line(zuv_format_t* ft, char line[k_line_max + 1])
{
    dat_priv_t& p = priv(ft);
    if (p.has_pending) {
        memcpy(line, p.pending, k_line_max + 1);
        p.has_pending = false;
        return true;
    }
    while (read_line(ft, line))
        if (!is_comment(line))
            return true;
    return false;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t n)
{
    const unsigned channels = ft->signal.channels;
    const size_t frames = n / channels;
    char line[k_line_max + 1];
    size_t done = 0;
    for (; done < frames && next_data_line(ft, line); ++done) {
        char* at = line;
        strtod(at, &at);  // the time
        for (unsigned c = 0; c < channels; ++c) {
            char* end;
            const double value = strtod(at, &end);
            if (end == at) {
                // What came before the bad line is delivered; the bad line is not.
                kwo_fail_errno(ft, ZUV_EOF, "Unable to read sample.");
                return done * channels;
            }
            at = end;
            buf[done * channels + c] = ZUV_FLOAT_64BIT_TO_SAMPLE(value, ft->clips);
        }
    }
    return done * channels;
}

int startwrite(zuv_format_t* ft)
{
    if (kwo_check_write_rate(ft, 4294967295.0))
        return ZUV_EOF;
    dat_priv_t& p = priv(ft);
    p.time = 0;
    p.step = 1.0 / ft->signal.rate;
    char text[128];
    snprintf(text, sizeof text, "; Sample Rate %ld\r\n; Channels %d\r\n", long(ft->signal.rate),
             int(ft->signal.channels));
    if (kwo_writes(ft, text))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write the header lines");
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t n)
{
    dat_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    const size_t frames = n / channels;
    char text[64];
    for (size_t i = 0; i < frames; ++i) {
        snprintf(text, sizeof text, " %15.8g ", p.time);
        if (kwo_writes(ft, text))
            return i * channels;
        for (unsigned c = 0; c < channels; ++c) {
            snprintf(text, sizeof text, " %15.11g", ZUV_SAMPLE_TO_FLOAT_64BIT(buf[i * channels + c]));
            if (kwo_writes(ft, text))
                return i * channels;
        }
        if (kwo_writes(ft, " \r\n"))
            return i * channels;
        p.time += p.step;
    }
    return frames * channels;
}

}  // namespace

const zuv_format_handler_t* kwo_dat_format_fn(void)
{
    static const char* const names[] = {"dat", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_FLOAT_TEXT, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Textual representation of the sampled audio",
        .names = names,
        .startread = startread,
        .read = read_samples,
        .startwrite = startwrite,
        .write = write_samples,
        .write_formats = write_formats,
        .priv_size = sizeof(dat_priv_t),
    };
    return &handler;
}
