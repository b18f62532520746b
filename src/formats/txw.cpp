// Yamaha TX16W sampler files: a 32-byte header whose attack and loop lengths
// also carry the rate, then 12-bit mono samples packed two to three bytes,
// the file padded to a multiple of 256 bytes. The real header is written at
// close, when the length is known.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t k_header_bytes = 32;
constexpr zuv_uint64_t k_max_samples = 0x3FF80;  // 262016
// The shortest sound written: 64 samples of attack plus 64 of loop.
constexpr unsigned k_min_samples = 128;
constexpr uint32_t k_half = 0x1FFC0;  // 131008: the attack of a full sampler
// Both mark tables are indexed by the rate code, so entry 0 is a filler. The marks are even
// because bit 0 of the byte they go into holds bit 16 of a length.
constexpr uint8_t k_attack_marks[4] = {0, 0x06, 0x10, 0xF6};  // by rate code 1, 2, 3
constexpr uint8_t k_loop_marks[4] = {0, 0x52, 0x00, 0x52};

// State of one open file. The held sample serves both directions: in reading it is the decoded
// second half of a group, delivered by the next call; in writing it is a first half waiting for
// its partner.
struct txw_priv_t {
    zuv_uint64_t samples_out;
    zuv_uint64_t bytes_out;  // header included
    zuv_uint64_t rest;       // bytes left to read
    zuv_sample_t odd;        // the held sample
    bool odd_flag;
};

txw_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<txw_priv_t>(ft);
}

// ------------------------------------------------------------------ reading

double rate_from_marks(uint8_t code, uint8_t attack_mark, uint8_t loop_mark)
{
    // Codes 1 to 3 settle the rate alone. With another code the marks in the length fields decide,
    // and if they match no known pair the rate falls back to 33333 Hz.
    switch (code) {
    case 1: return 100000.0 / 3;
    case 2: return 50000;
    case 3: return 50000.0 / 3;
    }
    // Bit 0 belongs to the length, so it is cleared before comparing: 0x11 and 0x01 become 0x10
    // and 0x00, which means 50000 Hz.
    attack_mark &= 0xFE;
    loop_mark &= 0xFE;
    if (attack_mark == 0x10 && loop_mark == 0x00)
        return 50000;
    if (attack_mark == 0xF6 && loop_mark == 0x52)
        return 50000.0 / 3;
    if (attack_mark == 0x06 && loop_mark == 0x52)
        return 100000.0 / 3;
    kwo_debug("Invalid sample rate identifier found %d", int(code));
    return 100000.0 / 3;
}

int startread(zuv_format_t* ft)
{
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "txw input file must be a file, not a pipe");
    const zuv_uint64_t file_bytes = kwo_filelength(ft);
    txw_priv_t& p = priv(ft);
    // The amount to read comes from the file size, not from the attack and loop lengths. A file no
    // longer than the header gives 0 instead of wrapping around.
    p.rest = file_bytes > k_header_bytes ? file_bytes - k_header_bytes : 0;

    uint8_t h[k_header_bytes];
    if (kwo_readbuf(ft, h, sizeof h) != sizeof h)
        return kwo_fail_eof(ft, ZUV_EHDR, "Invalid filetype ID in input file header, != LM8953");
    char filetype[7] = {};
    memcpy(filetype, h, 6);
    kwo_debug("Found header filetype %s", filetype);
    if (strcmp(filetype, "LM8953"))
        return kwo_fail_eof(ft, ZUV_EHDR, "Invalid filetype ID in input file header, != LM8953");
    const uint8_t code = h[23];
    // Each length field has three bytes, and the third carries the rate mark, as put_length writes
    // it.
    const uint8_t* attack = h + 24;
    const uint8_t* loop = h + 27;
    ft->signal.rate = rate_from_marks(code, attack[2], loop[2]);
    kwo_debug("Sample rate = %g", ft->signal.rate);
    ft->signal.channels = 1;
    ft->encoding.encoding = ZUV_ENCODING_SIGN2;
    ft->encoding.bits_per_sample = 12;
    ft->data_start = k_header_bytes;
    if (ft->signal.length == ZUV_IGNORE_LENGTH)
        ft->signal.length = 0;
    return ZUV_SUCCESS;
}

zuv_sample_t from_12_bits(unsigned v)
{
    // Puts the 12 bits at the top of the sample, so bit 11 becomes the sign: 0x800 gives the most
    // negative value.
    return zuv_sample_t(uint32_t(v) << 20);
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    txw_priv_t& p = priv(ft);
    size_t done = 0;
    // The second sample of the last group read waits for the next request.
    if (len && p.odd_flag) {
        buf[done++] = p.odd;
        p.odd_flag = false;
    }
    uint8_t bytes[3 * 1024];
    while (done < len && p.rest >= 3) {
        // Rounds up to whole groups: a request for 5 samples reads 3 groups, and the sixth sample
        // is held. The count is also limited by the bytes left and by the buffer, and is at least
        // 1 here.
        const size_t pairs = std::min<zuv_uint64_t>({(len - done + 1) / 2, p.rest / 3, sizeof bytes / 3});
        const size_t got = kwo_readbuf(ft, bytes, 3 * pairs) / 3;
        for (size_t i = 0; i < got; ++i) {
            const uint8_t* b = bytes + 3 * i;
            // The middle byte holds the low four bits of both samples, the first one's in its
            // upper half. Bytes 0x12 0x3A 0xBC give 0x123 and 0xBCA.
            buf[done++] = from_12_bits(unsigned(b[0]) << 4 | b[1] >> 4);
            const zuv_sample_t second = from_12_bits(unsigned(b[2]) << 4 | (b[1] & 0x0F));
            if (done < len) {
                buf[done++] = second;
            } else {
                p.odd = second;
                p.odd_flag = true;
            }
        }
        p.rest -= 3 * got;
        if (got < pairs)
            break;
    }
    return done;
}

// ------------------------------------------------------------------ writing

int startwrite(zuv_format_t* ft)
{
    // Seeking is needed because stopwrite returns to the start to fill in the header space
    // reserved here.
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "Output .txw file must be a file, not a pipe");
    kwo_debug("tx16w selected output");
    if (kwo_padbytes(ft, k_header_bytes))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write TX16W header");
    txw_priv_t& p = priv(ft);
    p.bytes_out = k_header_bytes;
    p.samples_out = 0;
    return ZUV_SUCCESS;
}

unsigned to_12_bits(zuv_sample_t s)
{
    // The unsigned cast prevents sign extension, so -1 gives 0xFFF. The low 20 bits are dropped
    // without rounding.
    return uint32_t(s) >> 20;
}

// Packs two samples in the layout read_samples unpacks. The counters move on only after a complete
// write, and stopwrite derives the lengths and the padding from them.
bool write_pair(zuv_format_t* ft, txw_priv_t& p, zuv_sample_t first, zuv_sample_t second)
{
    const unsigned a = to_12_bits(first), b = to_12_bits(second);
    const uint8_t bytes[3] = {uint8_t(a >> 4), uint8_t((a & 0x0F) << 4 | (b & 0x0F)), uint8_t(b >> 4)};
    if (kwo_writebuf(ft, bytes, 3) != 3)
        return false;
    p.samples_out += 2;
    p.bytes_out += 3;
    return true;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    txw_priv_t& p = priv(ft);
    // The held sample already has a place reserved: with 262014 written and one held, one more
    // fits. As the limit is even, the silent partner stopwrite may add can't exceed it.
    const zuv_uint64_t room = k_max_samples - p.samples_out - (p.odd_flag ? 1 : 0);
    if (len > room)
        len = size_t(room);
    size_t taken = 0;
    // The held sample precedes this buffer, so it goes out first. If that fails it stays held and
    // nothing from the buffer is counted as taken.
    if (p.odd_flag && len) {
        if (!write_pair(ft, p, p.odd, buf[0]))
            return 0;
        p.odd_flag = false;
        taken = 1;
    }
    for (; taken + 1 < len; taken += 2)
        if (!write_pair(ft, p, buf[taken], buf[taken + 1]))
            return taken;
    // A last unpaired sample is reported as taken although it reaches the file with the next call
    // or in stopwrite.
    if (taken < len) {
        p.odd = buf[taken++];
        p.odd_flag = true;
    }
    return taken;
}

void put_length(uint8_t* at, uint32_t value, uint8_t mark)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    // Lengths stay below 0x20000, so the shifted value is 0 or 1 and fits beside the even mark.
    // Length 0x1FFC0 with mark 0xF6 is stored as C0 FF F7.
    at[2] = uint8_t((value >> 16) + mark);
}

// Completes the last pair, splits the length into attack and loop, pads the file and writes the
// header last. The padding must precede the seek, since it belongs at the end of the data.
int stopwrite(zuv_format_t* ft)
{
    txw_priv_t& p = priv(ft);
    if (p.odd_flag) {
        if (!write_pair(ft, p, p.odd, 0))
            return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "error writing output file");
        p.odd_flag = false;
    }
    kwo_debug("tx16w:output finished");
    const double rate = ft->signal.rate;
    // Picks the nearest of the three rates by thresholds: 16667 Hz gives code 3, 33333 Hz code 1
    // and 50000 Hz code 2.
    const unsigned code = rate < 24000 ? 3 : rate < 41000 ? 1 : 2;
    const zuv_uint64_t n = p.samples_out;
    uint32_t attack, loop;
    if (n > k_max_samples - 1) {
        kwo_warn("Sound too large for TX16W. Truncating, Loop Off");
        attack = loop = k_half;
    } else if (n < k_min_samples) {
        // The loop tests the live counter because n keeps the count from before the padding.
        while (p.samples_out < k_min_samples)
            if (!write_pair(ft, p, 0, 0))
                return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "error writing output file");
        attack = loop = 64;
    } else if (n < k_half) {
        // The loop is the last 64 samples and the attack the rest: 1000 samples split into 936 and
        // 64.
        attack = uint32_t(n - 64);
        loop = 64;
    } else if (n - k_half >= 64) {
        // The attack is at its largest and the loop takes the remainder: 200000 samples split into
        // 131008 and 68992.
        attack = k_half;
        loop = uint32_t(n - k_half);
    } else {
        // A full attack would leave a loop shorter than 64, so the attack gives up 64 samples:
        // 131010 splits into 130944 and 66.
        attack = 0x1FF80;
        loop = uint32_t(n - 0x1FF80);
    }
    // The count includes the header: 128 samples make 192 + 32 = 224 bytes, so 32 are added. An
    // exact multiple gets none.
    if (const zuv_uint64_t tail = p.bytes_out % 256; tail && kwo_padbytes(ft, size_t(256 - tail)))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "error writing output file");

    uint8_t h[k_header_bytes] = {};
    memcpy(h, "LM8953", 6);
    const uint8_t aeg[6] = {0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    memcpy(h + 16, aeg, sizeof aeg);
    h[22] = 0xC9;
    h[23] = uint8_t(code);
    put_length(h + 24, attack, k_attack_marks[code]);
    put_length(h + 27, loop, k_loop_marks[code]);
    if (kwo_seeki(ft, 0, SEEK_SET) || kwo_writebuf(ft, h, sizeof h) != sizeof h)
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write TX16W header");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_txw_format_fn(void)
{
    static const char* const names[] = {"txw", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 12, 0, 0};
    // The three rates that stopwrite's codes stand for, ended by 0.
    static const zuv_rate_t write_rates[] = {50000.0 / 3, 100000.0 / 3, 50000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Yamaha TX-16W sampler",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = startread,
        .read = read_samples,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(txw_priv_t),
    };
    return &handler;
}
