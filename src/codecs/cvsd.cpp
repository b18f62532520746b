// The filtered CVSD codec: one bit per step, the slope grows while three
// equal bits follow each other; input samples pass through a 16-tap filter
// per bit phase, and the decoded signed slopes through a 48-tap low-pass
// filter taken at 8000 samples a second.
#include "codecs/cvsd.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// State both directions share. The slope size mla_int decays by mla_tc0 at each bit and gains
// mla_tc1 after three equal bits; overload holds those last three bits. phase counts quarters of
// an 8000 Hz sample, so 4 means a whole one.
struct cvsd_common_t {
    unsigned overload;
    float mla_int, mla_tc0, mla_tc1;
    unsigned phase, phase_inc;
    float v_min, v_max;
};

// A ring of the last 48 signed slopes, stored twice 48 places apart, so that the filter can read a
// straight run from any offset without wrapping.
struct cvsd_decode_t {
    float output_filter[96];
    unsigned offset;
};

// recon_int is the running sum of the signed slopes, which the encoder compares with its filtered
// input; input_filter is a doubled ring as in the decoder, 16 samples long.
struct cvsd_encode_t {
    float recon_int;
    float input_filter[32];
    unsigned offset;
};

// The byte in progress, lowest bit first. cnt counts the bits still to take when reading and the
// bits already put in when writing.
struct cvsd_bit_t {
    unsigned char shreg;
    unsigned mask, cnt;
};

struct cvsd_priv_t {
    cvsd_common_t com;
    union {
        cvsd_decode_t dec;
        cvsd_encode_t enc;
    } c;
    cvsd_bit_t bit;
    unsigned bytes_written;
    unsigned cvsd_rate;
};

// Taps 0 to 23 of a 47-tap filter that is the same read from either end; the last value is the
// centre tap.
constexpr float dec_filter_16_half[24] = {
    0.001102f, 0.001159f, 0.000187f, -0.000175f, 0.002097f, 0.006543f, 0.009384f, 0.008004f,
    0.006562f, 0.013569f, 0.030745f, 0.047053f, 0.050491f, 0.047388f, 0.062171f, 0.109115f,
    0.16712f,  0.197144f, 0.195471f, 0.222098f, 0.354745f, 0.599184f, 0.849632f, 0.956536f};
constexpr float dec_filter_32_half[24] = {
    0.00195f,  0.00418f,  0.006331f, 0.007907f, 0.00851f,  0.008342f, 0.008678f, 0.011827f,
    0.020282f, 0.035231f, 0.0552f,   0.075849f, 0.091585f, 0.098745f, 0.099031f, 0.101287f,
    0.120058f, 0.170672f, 0.262333f, 0.392047f, 0.542347f, 0.684488f, 0.786557f, 0.823702f};

constexpr float enc_filter_16_0[16] = {-0.000362f, 0.004648f,  0.001381f,  0.008312f, 0.04149f,  -0.00141f,
                                       0.124061f,  0.247446f,  -0.106761f, -0.236326f, -0.023798f, -0.023506f,
                                       -0.030097f, 0.001493f,  -0.005363f, -0.001672f};
constexpr float enc_filter_32_0[16] = {-0.000289f, 0.002112f,  0.001421f,  0.002235f, 0.021003f,  0.001237f,
                                       0.047132f,  0.129636f,  -0.027328f, -0.126462f, -0.021456f, -0.008069f,
                                       -0.017959f, 0.000301f,  -0.002538f, -0.001278f};
constexpr float enc_filter_32_1[16] = {-1e-05f,    0.002787f,  5.5e-05f,   0.006813f, 0.020249f,  -0.000995f,
                                       0.077912f,  0.11287f,   -0.07698f,  -0.106971f, -0.005096f, -0.015449f,
                                       -0.012591f, 0.000813f,  -0.003003f, -0.000527f};

// The encoder sets have one row per bit of a sample, 2 at 16000 bit/s and 4 at 32000. The last
// entry of a decoder set stays 0.
struct filters_t {
    float dec_16[48], dec_32[48];
    float enc_16[2][16], enc_32[4][16];
};

const filters_t& filters()
{
    static const filters_t f = [] {
        filters_t t{};
        for (int k = 0; k < 24; ++k) {
            // k = 0 fills taps 0 and 46, k = 23 fills the centre tap twice with the same value.
            t.dec_16[k] = t.dec_16[46 - k] = dec_filter_16_half[k];
            t.dec_32[k] = t.dec_32[46 - k] = dec_filter_32_half[k];
        }
        for (int k = 0; k < 16; ++k) {
            t.enc_16[0][k] = enc_filter_16_0[k];
            t.enc_16[1][k] = -enc_filter_16_0[15 - k];
            t.enc_32[0][k] = enc_filter_32_0[k];
            t.enc_32[1][k] = enc_filter_32_1[k];
            t.enc_32[2][k] = -enc_filter_32_1[15 - k];
            t.enc_32[3][k] = -enc_filter_32_0[15 - k];
        }
        return t;
    }();
    return f;
}

cvsd_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<cvsd_priv_t>(ft);
}

// Shared by reading and writing, for the debug lines.
unsigned s_debug_count;

int common_start(zuv_format_t* ft)
{
    cvsd_priv_t& p = priv(ft);
    // The incoming sample rate field serves as the wanted bit rate: 8000 gives 16000 bit/s, 32000
    // gives 32000. It must be read before the next line sets it to the 8000 samples a second the
    // codec delivers.
    p.cvsd_rate = ft->signal.rate <= 24000 ? 16000 : 32000;
    ft->signal.rate = 8000;
    ft->signal.channels = 1;
    const zuv_uint64_t given_length = ft->signal.length;
    if (kwo_rawstart(ft, zuv_true, zuv_false, zuv_true, ZUV_ENCODING_CVSD, 1) != ZUV_SUCCESS)
        return ZUV_EOF;
    // Binary 101, neither all ones nor all zeros, so the first bit cannot make the slope grow.
    p.com.overload = 5;
    p.com.mla_int = 0;
    // Decay per bit with a time constant of 1/200 second at either rate; at 16000 bit/s the factor
    // is exp(-0.0125), about 0.9876.
    p.com.mla_tc0 = (float)exp(-200.0 / p.cvsd_rate);
    p.com.phase_inc = 32000 / p.cvsd_rate;
    p.bit.cnt = 0;
    p.bit.shreg = 0;
    p.bit.mask = 1;
    p.bytes_written = 0;
    // The extremes start crossed over, so the first value between -1 and 1 sets both.
    p.com.v_min = 1;
    p.com.v_max = -1;
    // Without a given length the data's size says it; a sample takes
    // 4 / phase_inc bits, so a byte holds 2 x phase_inc samples.
    if (ft->mode == 'r' && (given_length == 0 || given_length == ZUV_IGNORE_LENGTH)) {
        const zuv_uint64_t bytes = kwo_bytes_left(ft);
        // At 16000 bit/s 1000 bytes give 1000 * 2 * 2 = 4000 samples. A result of UINT64_MAX
        // leaves the length at 0 instead of overflowing the product.
        ft->signal.length = bytes == UINT64_MAX ? 0 : bytes * 2 * p.com.phase_inc;
    }
    kwo_report("cvsd: bit rate %dbit/s, bits from %s", int(p.cvsd_rate),
               ft->encoding.reverse_bits == zuv_option_yes ? "msb to lsb" : "lsb to msb");
    return ZUV_SUCCESS;
}

// The encoder's input filters differentiate (each phase's taps sum to zero
// and the phases mirror each other with a change of sign) and share a
// sample's level among the bits it is coded in; the slopes differentiate once
// more. The decoder's low-pass of the slopes therefore gives the input in the
// band of about 500 to 2800 Hz, delayed by a fixed number of samples, but
// turned over and at one part in the number of bits a sample takes: the
// sample is that output negated and multiplied by the number of bits.
float output_gain(const cvsd_priv_t& p)
{
    return -float(p.cvsd_rate / 8000);
}

zuv_sample_t to_sample(float v, zuv_uint64_t& clips)
{
    // Double holds the scaled value exactly. Full scale 1.0 lands on 2147483648, one above the
    // largest sample, so it counts as a clip; testing before the cast matters because converting
    // an out-of-range value is undefined.
    const double scaled = double(v) * 2147483648.0;
    if (scaled >= 2147483648.0 || scaled < -2147483648.0) {
        ++clips;
        return scaled > 0 ? ZUV_SAMPLE_MAX : ZUV_SAMPLE_MIN;
    }
    return zuv_sample_t(scaled);
}

}  // namespace

int kwo_cvsdstartread(zuv_format_t* ft)
{
    if (common_start(ft) != ZUV_SUCCESS)
        return ZUV_EOF;
    cvsd_priv_t& p = priv(ft);
    p.com.phase = 0;
    // With this gain the slope settles at 0.1 when the bits stay equal: 0.1 * mla_tc0 + 0.1 * (1 -
    // mla_tc0) = 0.1 again.
    p.com.mla_tc1 = (1 - p.com.mla_tc0) * 0.1f;
    memset(p.c.dec.output_filter, 0, sizeof p.c.dec.output_filter);
    p.c.dec.offset = 47;
    return ZUV_SUCCESS;
}

size_t kwo_cvsdread(zuv_format_t* ft, zuv_sample_t* buf, size_t nsamp)
{
    cvsd_priv_t& p = priv(ft);
    const float* f = p.cvsd_rate < 24000 ? filters().dec_16 : filters().dec_32;
    size_t done = 0;
    while (done < nsamp) {
        // A fresh byte is fetched when its first bit is needed. If the data ends inside a sample,
        // that sample is not returned.
        if (!p.bit.cnt) {
            if (kwo_read_b_buf(ft, &p.bit.shreg, 1) != 1)
                break;
            p.bit.cnt = 8;
            p.bit.mask = 1;
        }
        const unsigned b = (p.bit.shreg & p.bit.mask) ? 1 : 0;
        p.bit.cnt--;
        p.bit.mask <<= 1;

        // Decay, then history, then growth: the writer takes the same steps in the same order,
        // which keeps its slope equal to the one rebuilt here.
        p.com.mla_int *= p.com.mla_tc0;
        p.com.overload = ((p.com.overload << 1) | b) & 7;
        if (p.com.overload == 0 || p.com.overload == 7)
            p.com.mla_int += p.com.mla_tc1;

        p.c.dec.offset = p.c.dec.offset ? p.c.dec.offset - 1 : 47;
        const float slope = b ? p.com.mla_int : -p.com.mla_int;
        p.c.dec.output_filter[p.c.dec.offset] = slope;
        p.c.dec.output_filter[p.c.dec.offset + 48] = slope;

        p.com.phase += p.com.phase_inc;
        if (p.com.phase >= 4) {
            const float* s = p.c.dec.output_filter + p.c.dec.offset;
            float v = 0;
            // Taps k and 46 - k are equal, so the two slopes are added first and multiplied once;
            // the centre tap stands alone below, and the oldest of the 48 slopes is not used.
            for (int k = 0; k < 23; ++k)
                v += (s[k] + s[46 - k]) * f[k];
            v += s[23] * f[23];
            const float decoded = output_gain(p) * v;
            kwo_debug_more("input %d %f\n", int(s_debug_count), double(slope));
            kwo_debug_more("recon %d %f\n", int(s_debug_count), double(decoded));
            ++s_debug_count;
            if (decoded > p.com.v_max)
                p.com.v_max = decoded;
            if (decoded < p.com.v_min)
                p.com.v_min = decoded;
            buf[done++] = to_sample(decoded, ft->clips);
            p.com.phase &= 3;
        }
    }
    return done;
}

// A byte holds 2 x phase_inc samples: a seek goes to the byte that starts
// the sample and decodes on from the state a fresh read starts in. A sample
// inside a byte is refused without marking the stream failed, as for raw
// data: the caller may read up to it instead.
int kwo_cvsdseek(zuv_format_t* ft, zuv_uint64_t offset)
{
    cvsd_priv_t& p = priv(ft);
    const unsigned per_byte = 2 * p.com.phase_inc;
    // At 16000 bit/s a byte holds 4 samples: offset 4000 goes to byte 1000, 4002 is refused. The
    // second test keeps the sum with data_start within int64_t.
    if (offset % per_byte || offset / per_byte > zuv_uint64_t(INT64_MAX) - ft->data_start)
        return ZUV_EOF;
    if (kwo_seeki(ft, int64_t(ft->data_start + offset / per_byte), SEEK_SET) != ZUV_SUCCESS)
        return ZUV_EOF;
    // Reset after the seek has succeeded, so a refused or failed one leaves the decoder as it was.
    // The slope that led up to this point is unknown, so it builds up from 0 and the first samples
    // can differ from those of a straight read.
    p.com.overload = 5;
    p.com.mla_int = 0;
    p.com.phase = 0;
    p.bit.cnt = 0;
    p.bit.shreg = 0;
    p.bit.mask = 1;
    memset(p.c.dec.output_filter, 0, sizeof p.c.dec.output_filter);
    p.c.dec.offset = 47;
    return ZUV_SUCCESS;
}

int kwo_cvsdstopread(zuv_format_t* ft)
{
    cvsd_priv_t& p = priv(ft);
    kwo_debug("cvsd: min value %f, max value %f", double(p.com.v_min), double(p.com.v_max));
    return ZUV_SUCCESS;
}

int kwo_cvsdstartwrite(zuv_format_t* ft)
{
    if (common_start(ft) != ZUV_SUCCESS)
        return ZUV_EOF;
    cvsd_priv_t& p = priv(ft);
    p.com.phase = 4;
    p.com.mla_tc1 = (1 - p.com.mla_tc0) * 0.1f;
    memset(p.c.enc.input_filter, 0, sizeof p.c.enc.input_filter);
    p.c.enc.recon_int = 0;
    p.c.enc.offset = 15;
    return ZUV_SUCCESS;
}

size_t kwo_cvsdwrite(zuv_format_t* ft, const zuv_sample_t* buf, size_t nsamp)
{
    cvsd_priv_t& p = priv(ft);
    const filters_t& fs = filters();
    size_t done = 0;
    for (;;) {
        // A new sample is due. When the input has run out the phase stays above 3, and the next
        // call picks up at this same point.
        if (p.com.phase > 3) {
            if (done >= nsamp)
                return done;
            p.c.enc.offset = p.c.enc.offset ? p.c.enc.offset - 1 : 15;
            const float x = float(double(buf[done++]) / 2147483648.0);
            p.c.enc.input_filter[p.c.enc.offset] = x;
            p.c.enc.input_filter[p.c.enc.offset + 16] = x;
        }
        // At 16000 bit/s the phases 4 and 2 pick rows 0 and 1; at 32000 the phases 4, 1, 2, 3 pick
        // rows 0 to 3. Each bit of a sample thus sees the same 16 inputs through another filter.
        const float* f = p.cvsd_rate < 24000 ? fs.enc_16[(p.com.phase >> 1) & 1] : fs.enc_32[p.com.phase & 3];
        p.com.phase &= 3;
        float x = 0;
        for (int k = 0; k < 16; ++k)
            x += p.c.enc.input_filter[p.c.enc.offset + k] * f[k];

        p.com.mla_int *= p.com.mla_tc0;
        // The bit says whether the running sum lies below the target. It is decided before the
        // slope changes, because the bit itself feeds the overload history that sets the slope.
        const unsigned b = p.c.enc.recon_int < x ? 1 : 0;
        p.com.overload = ((p.com.overload << 1) & 7) | b;
        if (p.com.overload == 0 || p.com.overload == 7)
            p.com.mla_int += p.com.mla_tc1;
        if (p.com.mla_int > p.com.v_max)
            p.com.v_max = p.com.mla_int;
        if (p.com.mla_int < p.com.v_min)
            p.com.v_min = p.com.mla_int;
        if (b) {
            p.bit.shreg = (unsigned char)(p.bit.shreg | p.bit.mask);
            p.c.enc.recon_int = p.com.mla_int + p.c.enc.recon_int;
        } else {
            p.c.enc.recon_int = p.c.enc.recon_int - p.com.mla_int;
        }
        if (++p.bit.cnt > 7) {
            if (kwo_writebuf(ft, &p.bit.shreg, 1) != 1)
                return done;
            p.bytes_written++;
            p.bit.cnt = 0;
            p.bit.shreg = 0;
            p.bit.mask = 1;
        } else {
            p.bit.mask <<= 1;
        }
        p.com.phase += p.com.phase_inc;
        kwo_debug_more("input %d %f\n", int(s_debug_count), double(x));
        kwo_debug_more("recon %d %f\n", int(s_debug_count), double(p.c.enc.recon_int));
        ++s_debug_count;
    }
}

int kwo_cvsdstopwrite(zuv_format_t* ft)
{
    cvsd_priv_t& p = priv(ft);
    // A last partial byte goes out with its unused high bits 0. The decoder cannot tell them from
    // coded bits, so it turns them into slopes too.
    if (p.bit.cnt) {
        if (kwo_writebuf(ft, &p.bit.shreg, 1) != 1)
            return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "%s", strerror(errno));
        p.bytes_written++;
    }
    kwo_debug("cvsd: min slope %f, max slope %f", double(p.com.v_min), double(p.com.v_max));
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------------ DVMS

namespace {

constexpr size_t k_dvms_header_size = 120;

unsigned get16(const uint8_t* h, size_t at)
{
    return unsigned(h[at]) | unsigned(h[at + 1]) << 8;
}

uint32_t get32(const uint8_t* h, size_t at)
{
    return uint32_t(get16(h, at)) | uint32_t(get16(h, at + 2)) << 16;
}

void put16(uint8_t* h, size_t at, unsigned v)
{
    h[at] = uint8_t(v);
    h[at + 1] = uint8_t(v >> 8);
}

void put32(uint8_t* h, size_t at, uint32_t v)
{
    put16(h, at, v & 0xFFFF);
    put16(h, at + 2, v >> 16);
}

// Relies on cvsd_rate and bytes_written, so common_start must have run; before any data is coded
// the length field comes out as 0.
void make_header(zuv_format_t* ft, uint8_t* h)
{
    cvsd_priv_t& p = priv(ft);
    // Clearing first also ends the strings: at most 13 characters of the name are copied into the
    // 14 bytes before the next field, so a zero is left after them.
    memset(h, 0, k_dvms_header_size);
    if (ft->filename)
        strncpy(reinterpret_cast<char*>(h), ft->filename, 13);
    put32(h, 18, zuv_globals.repeatable ? 0 : uint32_t(time(nullptr)));
    put32(h, 26, p.bytes_written);
    put16(h, 30, p.cvsd_rate / 100);
    if (char* info = kwo_cat_comments(ft->oob.comments)) {
        strncpy(reinterpret_cast<char*>(h) + 38, info, 15);
        free(info);
    }
    put16(h, 118, kwo_dvms_checksum(h));
}

// Rewinds by itself, so the same call serves for the first header and for the rewrite at the end.
// It leaves the file just past the 120 header bytes, where the coded data starts.
int write_header(zuv_format_t* ft)
{
    uint8_t h[k_dvms_header_size];
    make_header(ft, h);
    if (kwo_seeki(ft, 0, SEEK_SET) != ZUV_SUCCESS) {
        kwo_report("seek failed\n: %s", strerror(errno));
        return ZUV_EOF;
    }
    if (kwo_writebuf(ft, h, sizeof h) != sizeof h) {
        kwo_report("%s", strerror(errno));
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

}  // namespace

// Leaves out the checksum field itself. 117 bytes of at most 255 add up to 29835, so the sum fits
// the 16-bit field.
unsigned kwo_dvms_checksum(const uint8_t header[120])
{
    unsigned sum = 0;
    for (size_t i = 0; i < 117; ++i)
        sum += header[i];
    return sum & 0xFFFF;
}

int kwo_dvmsstartread(zuv_format_t* ft)
{
    uint8_t h[k_dvms_header_size];
    if (kwo_readbuf(ft, h, sizeof h) != sizeof h)
        return kwo_fail_eof(ft, ZUV_EHDR, "unable to read DVMS header");
    const unsigned crc = get16(h, 118), sum = kwo_dvms_checksum(h);
    if (crc != sum) {
        kwo_report("DVMS header checksum error, read %u, calculated %u", crc, sum);
        return kwo_fail_eof(ft, ZUV_EHDR, "unable to read DVMS header");
    }
    const time_t when = time_t(get32(h, 18));
    char when_text[64] = "";
    if (const struct tm* tm = localtime(&when))
        strftime(when_text, sizeof when_text, "%a %b %e %H:%M:%S %Y", tm);
    kwo_debug("DVMS header of source file \"%s\":", ft->filename ? ft->filename : "");
    // The precision bounds the print to the field, which a file need not end with a zero.
    kwo_debug("  filename  \"%.14s\"", reinterpret_cast<const char*>(h));
    kwo_debug("  id        0x%x", get16(h, 14));
    kwo_debug("  state     0x%x", get16(h, 16));
    kwo_debug("  time      %s", when_text);
    kwo_debug("  usender   %u", get16(h, 22));
    kwo_debug("  ureceiver %u", get16(h, 24));
    kwo_debug("  length    %lu", (unsigned long)get32(h, 26));
    kwo_debug("  srate     %u", get16(h, 30));
    kwo_debug("  days      %u", get16(h, 32));
    kwo_debug("  custom1   %u", get16(h, 34));
    kwo_debug("  custom2   %u", get16(h, 36));
    kwo_debug("  info      \"%.16s\"", reinterpret_cast<const char*>(h) + 38);
    const unsigned srate = get16(h, 30);
    // 240 stands for 24000 bit/s, halfway between the two supported rates. A header with 120 is
    // decoded at 16000, and the line below reports a deviation of 25%.
    const int chosen = srate >= 240 ? 32000 : 16000;
    ft->signal.rate = chosen;
    kwo_debug("DVMS rate %dbit/s using %gbit/s deviation %g%%", int(srate * 100), double(chosen),
              100.0 * (chosen - double(srate) * 100) / chosen);
    // The header's length is of the coded data, not of the samples: the
    // data's size says it.
    ft->signal.length = 0;
    return kwo_cvsdstartread(ft);
}

int kwo_dvmsstartwrite(zuv_format_t* ft)
{
    // Comes before the header, which needs the rate and the zeroed byte count set here.
    if (kwo_cvsdstartwrite(ft) != ZUV_SUCCESS)
        return ZUV_EOF;
    if (ft->seekable) {
        if (write_header(ft) != ZUV_SUCCESS)
            return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "cannot write DVMS header");
    } else {
        uint8_t h[k_dvms_header_size];
        make_header(ft, h);
        if (kwo_writebuf(ft, h, sizeof h) != sizeof h) {
            kwo_report("%s", strerror(errno));
            return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "cannot write DVMS header");
        }
        kwo_warn("Length in output .DVMS header will wrong since can't seek to fix it");
    }
    return ZUV_SUCCESS;
}

int kwo_dvmsstopwrite(zuv_format_t* ft)
{
    // Comes first, since it may write one more byte; the header written below must hold the final
    // count.
    if (kwo_cvsdstopwrite(ft) != ZUV_SUCCESS)
        return ZUV_EOF;
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "File not seekable");
    if (kwo_seeki(ft, 0, SEEK_SET) != ZUV_SUCCESS)
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "Can't rewind output file to rewrite DVMS header.");
    if (write_header(ft) != ZUV_SUCCESS)
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "cannot write DVMS header");
    return ZUV_SUCCESS;
}

// ----------------------------------------------------------- handlers

const zuv_format_handler_t* kwo_cvsd_format_fn(void)
{
    static const char* const names[] = {"cvsd", "cvs", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_CVSD, 1, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Headerless MIL Std 188 113 Continuously Variable Slope Delta modulation",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = kwo_cvsdstartread,
        .read = kwo_cvsdread,
        .stopread = kwo_cvsdstopread,
        .startwrite = kwo_cvsdstartwrite,
        .write = kwo_cvsdwrite,
        .stopwrite = kwo_cvsdstopwrite,
        .seek = kwo_cvsdseek,
        .write_formats = write_formats,
        .priv_size = sizeof(cvsd_priv_t),
    };
    return &handler;
}

const zuv_format_handler_t* kwo_dvms_format_fn(void)
{
    static const char* const names[] = {"dvms", "vms", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_CVSD, 1, 0, 0};
    // Shares the sample reading and writing of the cvsd handler, differing in the header work at
    // start and stop, and sets no seek function. priv_size must be that of cvsd_priv_t, since the
    // shared functions take the private state as that type.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "MIL Std 188 113 Continuously Variable Slope Delta modulation with header",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = kwo_dvmsstartread,
        .read = kwo_cvsdread,
        .stopread = kwo_cvsdstopread,
        .startwrite = kwo_dvmsstartwrite,
        .write = kwo_cvsdwrite,
        .stopwrite = kwo_dvmsstopwrite,
        .write_formats = write_formats,
        .priv_size = sizeof(cvsd_priv_t),
    };
    return &handler;
}
