// Maxis XA files (read only): a 24-byte little-endian header, then blocks
// holding, for each channel, a predictor byte and 28 4-bit codes of the EA
// ADPCM predictor. The predictor state of each channel runs across blocks.
#include "zuv_i.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned k_block_bytes_per_channel = 15;

// c1 = T[k], c2 = T[k + 4] for the coefficient index k of a block header.
const int k_coefficients[20] = {0, 240, 460, 392, 0, 0, -208, -220, 0, 1, 3, 4, 7, 8, 10, 11, 0, -1, -3, -4};

struct xa_header_t {
    char magic[4];
    uint32_t out_size;
    uint16_t tag;
    uint16_t channels;
    uint32_t sample_rate;
    uint32_t avg_byte_rate;
    uint16_t align;
    uint16_t bits;
};

struct xa_state_t {
    int32_t cur_sample, prev_sample;
    int32_t c1, c2;
    unsigned shift;
};

struct xa_priv_t {
    xa_header_t header;
    xa_state_t* state;  // one per channel, owned
    unsigned block_size;
    unsigned buf_pos;
    bool low_nibble_next;  // a request ended in the second frame of a group
    unsigned channel_next;  // and before this channel's code
    bool cut_block;         // the file ended inside a block
    uint8_t* buf;  // one block, owned
};

xa_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<xa_priv_t>(ft);
}

char printable(char c)
{
    return c >= 32 && c <= 126 ? c : '.';
}

int startread(zuv_format_t* ft)
{
    xa_priv_t& p = priv(ft);
    xa_header_t& h = p.header;
    if (kwo_readbuf(ft, h.magic, 4) != 4 ||
        (memcmp(h.magic, "XA\0\0", 4) && memcmp(h.magic, "XAI\0", 4) && memcmp(h.magic, "XAJ\0", 4)))
        return kwo_fail_eof(ft, ZUV_EHDR, "XA: Header not found");
    if (kwo_readdw(ft, &h.out_size) || kwo_readw(ft, &h.tag) || kwo_readw(ft, &h.channels) ||
        kwo_readdw(ft, &h.sample_rate) || kwo_readdw(ft, &h.avg_byte_rate) || kwo_readw(ft, &h.align) ||
        kwo_readw(ft, &h.bits))
        return ZUV_EOF;

    const uint8_t* m = reinterpret_cast<const uint8_t*>(h.magic);
    kwo_debug("XA Header:");
    kwo_debug(" szID:          %02x %02x %02x %02x  |%c%c%c%c|", m[0], m[1], m[2], m[3], printable(h.magic[0]),
              printable(h.magic[1]), printable(h.magic[2]), printable(h.magic[3]));
    kwo_debug(" dwOutSize:     %u", unsigned(h.out_size));
    kwo_debug(" wTag:          0x%04x", unsigned(h.tag));
    kwo_debug(" wChannels:     %u", unsigned(h.channels));
    kwo_debug(" dwSampleRate:  %u", unsigned(h.sample_rate));
    kwo_debug(" dwAvgByteRate: %u", unsigned(h.avg_byte_rate));
    kwo_debug(" wAlign:        %u", unsigned(h.align));
    kwo_debug(" wBits:         %u", unsigned(h.bits));

    ft->encoding.encoding = ZUV_ENCODING_SIGN2;
    if (ft->encoding.bits_per_sample && ft->encoding.bits_per_sample != h.bits)
        kwo_report("User options overriding size read in .xa header");
    else
        ft->encoding.bits_per_sample = h.bits;
    if (!ft->signal.channels)
        ft->signal.channels = h.channels;
    else if (ft->signal.channels != h.channels)
        kwo_report("User options overriding channels read in .xa header");
    if (ft->signal.rate != 0 && ft->signal.rate != h.sample_rate)
        kwo_report("User options overriding rate read in .xa header");
    else
        ft->signal.rate = h.sample_rate;

    if (ft->encoding.bits_per_sample != 16)
        return kwo_fail_eof(ft, ZUV_EFMT, "%d-bit sample resolution not supported.", int(ft->encoding.bits_per_sample));
    const unsigned channels = ft->signal.channels;
    if (!channels)
        return kwo_fail_eof(ft, ZUV_EHDR, "XA: header has 0 channels");
    if (channels > 65535)
        return kwo_fail_eof(ft, ZUV_EHDR, "XA: invalid channel count %u", channels);

    // Inconsistent fields are reported and corrected, never fatal.
    if (h.bits != 16) {
        kwo_report("Invalid sample resolution %d bits.  Assuming %d bits.", int(h.bits), 16);
        h.bits = 16;
    }
    if (h.align != 2 * channels) {
        kwo_report("Invalid sample alignment value %d.  Assuming %d.", int(h.align), int(2 * channels));
        h.align = uint16_t(2 * channels);
    }
    const uint64_t byte_rate = uint64_t(h.align) * h.sample_rate;
    if (h.avg_byte_rate != byte_rate) {
        kwo_report("Invalid dwAvgByteRate value %d.  Assuming %d.", int(h.avg_byte_rate), int(byte_rate));
        h.avg_byte_rate = uint32_t(byte_rate);
    }

    p.block_size = channels * k_block_bytes_per_channel;
    p.buf = kwo_valloc<uint8_t>(p.block_size);
    p.state = kwo_valloc<xa_state_t>(channels);
    p.buf_pos = p.block_size;
    p.low_nibble_next = false;
    p.channel_next = 0;
    ft->data_start = kwo_tell(ft);
    if (ft->signal.length == ZUV_IGNORE_LENGTH)
        ft->signal.length = 0;
    return ZUV_SUCCESS;
}

zuv_sample_t decode(xa_state_t& s, unsigned code)
{
    const int32_t placed = int32_t(uint32_t(code) << 28);
    int32_t v = ((placed >> s.shift) + s.cur_sample * s.c1 + s.prev_sample * s.c2 + 128) >> 8;
    v = std::clamp(v, -32768, 32767);
    s.prev_sample = s.cur_sample;
    s.cur_sample = v;
    return zuv_sample_t(uint32_t(v) << 16);
}

// Reads the next block and takes each channel's predictor from its header byte.
int load_block(zuv_format_t* ft, xa_priv_t& p, bool delivered_any)
{
    const size_t got = kwo_readbuf(ft, p.buf, p.block_size);
    if (got < p.block_size) {
        if (ferror(ft->fp))
            return kwo_fail_eof(ft, ZUV_EOF, "read error on input stream");
        // A clean end between blocks is the end of the data; a block cut
        // short is reported once everything before it has been delivered.
        p.cut_block = p.cut_block || got;
        if (p.cut_block && !delivered_any)
            kwo_fail_errno(ft, ZUV_EOF, "Premature EOF on .xa input file");
        return ZUV_EOF;
    }
    const unsigned channels = p.block_size / k_block_bytes_per_channel;
    for (unsigned c = 0; c < channels; ++c) {
        const unsigned k = p.buf[c] >> 4;
        xa_state_t& s = p.state[c];
        s.c1 = k_coefficients[k];
        s.c2 = k_coefficients[k + 4];
        s.shift = (p.buf[c] & 0x0F) + 8;
    }
    p.buf_pos = channels;
    return ZUV_SUCCESS;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    xa_priv_t& p = priv(ft);
    const unsigned channels = p.block_size / k_block_bytes_per_channel;
    size_t done = 0;
    while (done < len) {
        if (p.buf_pos >= p.block_size) {
            if (load_block(ft, p, done > 0))
                return ft->zuv_errno && !done ? 0 : done;
        }
        // A group gives two frames: the high nibbles, then the low ones; a
        // request may end inside either and resumes there.
        const uint8_t* group = p.buf + p.buf_pos;
        for (int half = p.low_nibble_next ? 1 : 0; half < 2; ++half) {
            for (unsigned c = p.channel_next; c < channels; ++c) {
                if (done == len) {
                    p.channel_next = c;
                    p.low_nibble_next = half == 1;
                    return done;
                }
                const unsigned code = half ? group[c] & 0x0F : group[c] >> 4;
                buf[done++] = decode(p.state[c], code);
            }
            p.channel_next = 0;
        }
        p.low_nibble_next = false;
        p.buf_pos += channels;
    }
    return done;
}

int stopread(zuv_format_t* ft)
{
    xa_priv_t& p = priv(ft);
    free(p.buf);
    free(p.state);
    p.buf = nullptr;
    p.state = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_xa_format_fn(void)
{
    static const char* const names[] = {"xa", nullptr};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "16-bit ADPCM audio files used by Maxis games",
        .names = names,
        .flags = ZUV_FMT_ENDIAN,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .priv_size = sizeof(xa_priv_t),
    };
    return &handler;
}
