// DSDIFF files: 1-bit DSD audio in big-endian chunks with 64-bit sizes
// (FRM8 form of type "DSD "). The sound data interleaves one byte per
// channel; within a byte the earliest bit is the most significant.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Placeholder for sizes not known yet. write_header puts it into the form and data size fields
// while data_size is zero, and startread uses it as the top of the 64-bit range in its wrap check.
constexpr uint64_t k_unknown_size = ~uint64_t(0);
// Channels outside stereo are named "C" plus three digits, so 1000 channels give C000 to C999. One
// more would need five characters and break the four-byte names.
constexpr unsigned k_max_write_channels = 1000;
// Binary 01101001, four ones and four zeros. stopwrite takes its low bits to fill the unused end
// of the last byte.
constexpr uint8_t k_fill_pattern = 0x69;
constexpr zuv_sample_t k_one = ZUV_SAMPLE_MAX;
// The negated maximum keeps the two levels symmetric about zero.
constexpr zuv_sample_t k_zero = -ZUV_SAMPLE_MAX;

// State shared by the handler's calls. When reading, startread fills it, seek moves data_pos and
// bit_pos, and read_samples advances them. When writing, buf collects bits until a byte per
// channel is full, and data_size counts what reached the file so that stopwrite can complete the
// header.
struct dsdiff_t {
    uint16_t num_channels;
    uint32_t sample_rate;
    // Bytes of sound data over all channels together. When writing, zero also tells write_header
    // that the length is still unknown.
    uint64_t data_size;
    uint8_t* buf;  // one byte per channel, owned
    // Reading: bits to skip in the next byte group, nonzero only after a seek into the middle of a
    // byte. Writing: bits already placed in buf, 0 to 7 between calls.
    uint32_t bit_pos;
    uint64_t data_pos;  // bytes of sound data read so far
};

dsdiff_t& priv(zuv_format_t* ft)
{
    return kwo_priv<dsdiff_t>(ft);
}

// Compares exactly four bytes, so id needs no terminator.
bool is_id(const char* id, const char* want)
{
    return !memcmp(id, want, 4);
}

// Walks the chunks until the sound data turns up and leaves the stream at its first byte. Chunks
// behind the sound data are not looked at, so rate and channel count have to come before it.
int startread(zuv_format_t* ft)
{
    dsdiff_t& p = priv(ft);
    char id[4];
    uint64_t form_size, size;
    if (kwo_readbuf(ft, id, 4) != 4 || !is_id(id, "FRM8"))
        return kwo_fail_eof(ft, ZUV_EHDR, "FRM8 tag not found");
    if (kwo_readqw(ft, &form_size))
        return kwo_fail_eof(ft, ZUV_EHDR, "error reading chunk size");
    if (kwo_readbuf(ft, id, 4) != 4 || !is_id(id, "DSD "))
        return kwo_fail_eof(ft, ZUV_EHDR, "DSD tag not found");

    bool found_data = false;
    while (kwo_tell(ft) < form_size) {
        if (kwo_readbuf(ft, id, 4) != 4 || kwo_readqw(ft, &size))
            return kwo_fail_eof(ft, ZUV_EHDR, "read error");
        // Position just after the 12-byte chunk header. The skip is computed from here, so a
        // branch may read as little of the body as it needs.
        const uint64_t body = kwo_tell(ft);
        uint64_t skip_to = 0;  // 0: the body was consumed as wanted
        bool bad_size = false;
        if (is_id(id, "CHNL")) {
            bad_size = size < 4;
            // Just the count is read; the four-byte channel names behind it are passed over by the
            // skip at the end of the loop.
            if (!bad_size && kwo_readw(ft, &p.num_channels))
                return kwo_fail_eof(ft, ZUV_EHDR, "read error");
        } else if (is_id(id, "CMPR")) {
            bad_size = size < 4;
            if (!bad_size) {
                // Reusing id is fine here because the chain of chunk tests has already been
                // decided for this round.
                if (kwo_readbuf(ft, id, 4) != 4)
                    return kwo_fail_eof(ft, ZUV_EHDR, "read error");
                if (!is_id(id, "DSD "))
                    return kwo_fail_eof(ft, ZUV_EHDR, "unsupported compression");
            }
        } else if (is_id(id, "DSD ")) {
            // Any size: a short output (20 stereo frames make 6 bytes) is
            // still sound data, and an empty one is refused below.
            p.data_size = size;
            found_data = true;
            // Leaves without skipping, as the position must stay on the first sound byte:
            // data_start is taken from it.
            break;
        } else if (is_id(id, "FS  ")) {
            bad_size = size < 4;
            if (!bad_size && kwo_readdw(ft, &p.sample_rate))
                return kwo_fail_eof(ft, ZUV_EHDR, "read error");
        } else if (is_id(id, "FVER")) {
            uint32_t version;
            bad_size = size != 4;
            if (!bad_size) {
                if (kwo_readdw(ft, &version))
                    return kwo_fail_eof(ft, ZUV_EHDR, "read error");
                // The major version is the top byte: 0x01050000, which write_header writes, gives
                // 1 and passes.
                if (version >> 24 != 1)
                    return kwo_fail_eof(ft, ZUV_EHDR, "unknown version");
            }
        } else if (is_id(id, "PROP")) {
            bad_size = size < 4;
            if (!bad_size) {
                if (kwo_readbuf(ft, id, 4) != 4)
                    return kwo_fail_eof(ft, ZUV_EHDR, "read error");
                // The sound properties' chunks are read as if they stood at the top.
                if (is_id(id, "SND "))
                    continue;
            }
        }
        if (bad_size) {
            ft->zuv_errno = ZUV_EHDR;
            return ZUV_EOF;
        }
        // A size that would wrap the position around is a damaged header.
        if (size > k_unknown_size - body - 1) {
            ft->zuv_errno = ZUV_EHDR;
            return ZUV_EOF;
        }
        // Bodies of odd size are followed by a pad byte: a body at 100 with size 5 puts the next
        // chunk at 106.
        skip_to = body + size + (size & 1);
        const uint64_t here = kwo_tell(ft);
        // The seek goes forward and is relative, and is left out when the body was read to its
        // end.
        if (skip_to > here && kwo_seeki(ft, int64_t(skip_to - here), SEEK_CUR))
            return kwo_fail_eof(ft, ZUV_EHDR, "read error");
    }
    // A field that no chunk has filled is still zero at this point, so this also catches absent FS
    // and CHNL chunks.
    if (!p.sample_rate || !p.num_channels || !p.data_size)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid file header");
    if (!found_data)
        return kwo_fail_eof(ft, ZUV_EHDR, "unsupported data type");

    // The length is data bytes x 8 frames' worth of samples; a data chunk
    // that claims more than the file holds is cut to what is there.
    const zuv_uint64_t left = kwo_bytes_left(ft);
    // UINT64_MAX is not taken as a real remainder; the size in the header then stands.
    if (left != UINT64_MAX && p.data_size > left) {
        kwo_warn("`%s': sound data chunk of %llu bytes runs past the end of the file", ft->filename,
                 (unsigned long long)p.data_size);
        p.data_size = left;
    }
    // The length passed on below is eight samples per byte, and this keeps that product within 64
    // bits.
    if (p.data_size > UINT64_MAX / 8 - 1)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid file header");
    // Drops an incomplete last group: 1003 bytes of stereo become 1002. data_pos moves in steps of
    // num_channels, so it then meets data_size exactly.
    p.data_size -= p.data_size % p.num_channels;
    p.buf = kwo_valloc<uint8_t>(p.num_channels);
    p.bit_pos = 0;
    p.data_pos = 0;
    if (kwo_check_read_params(ft, p.num_channels, p.sample_rate, ZUV_ENCODING_DSD, 1, p.data_size * 8, zuv_false))
        return ZUV_EOF;
    // Base for the absolute positions that seek computes.
    ft->data_start = kwo_tell(ft);
    return ZUV_SUCCESS;
}

// Turns one byte per channel into up to eight frames at a time and delivers no part of a group it
// could not finish. A stereo request for 40 samples is 20 frames, so two groups are read and 32
// samples returned; fewer than 8 frames of room gives 0.
size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    dsdiff_t& p = priv(ft);
    const unsigned ch = p.num_channels;
    size_t frames = len / ch;
    zuv_sample_t* out = buf;
    // Reading ends with the sound data chunk: what follows it is other chunks.
    while (frames >= 8 && p.data_pos < p.data_size) {
        if (kwo_readbuf(ft, p.buf, ch) != ch)
            break;
        p.data_pos += ch;
        // Eight, except for the first group after a seek: with bit_pos 5 the group yields 3
        // frames.
        const unsigned count = 8 - p.bit_pos;
        for (unsigned c = 0; c < ch; ++c) {
            const unsigned byte = p.buf[c];
            zuv_sample_t* o = out + c;
            // Shifting left by b brings bit b, counted from the top, to the 0x80 place. Stepping o
            // by ch interleaves the channels.
            for (unsigned b = p.bit_pos; b < 8; ++b, o += ch)
                *o = (byte << b) & 0x80 ? k_one : k_zero;
        }
        p.bit_pos = 0;
        out += size_t(count) * ch;
        frames -= count;
    }
    return size_t(out - buf);
}

int stopread(zuv_format_t* ft)
{
    dsdiff_t& p = priv(ft);
    free(p.buf);
    p.buf = nullptr;
    return ZUV_SUCCESS;
}

// Takes an offset in samples over all channels. For stereo, offset 42 is frame 21, in byte group
// 2: the stream goes to data_start + 4 and bit_pos becomes 5. An offset at the very end is
// accepted, and the next read returns 0.
int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    dsdiff_t& p = priv(ft);
    const uint64_t f = offset / p.num_channels;
    const uint64_t at = f / 8 * p.num_channels;
    if (at > p.data_size)
        return ZUV_EOF;
    if (kwo_seeki(ft, int64_t(ft->data_start + at), SEEK_SET))
        return ZUV_EOF;
    // The state changes after the seek has worked, so a refused seek leaves data_pos and bit_pos
    // as they were.
    p.data_pos = at;
    p.bit_pos = unsigned(f % 8);
    return ZUV_SUCCESS;
}

// Called twice: by startwrite with data_size zero, then by stopwrite over the same bytes with the
// real sizes. Its length depends on the channel count alone, which must not change in between, or
// the second header would not end where the sound data begins.
int write_header(zuv_format_t* ft, const dsdiff_t& p)
{
    const unsigned ch = p.num_channels;
    // The 110 bytes are 4 for the form type, 16 for FVER, 12 + 66 for PROP without its channel
    // names, and 12 for the sound data header. Stereo adds 8 for the names, 118 in all.
    const uint64_t form_size = p.data_size ? p.data_size + 4 * uint64_t(ch) + 110 : k_unknown_size;
    const uint64_t data_size = p.data_size ? p.data_size : k_unknown_size;
    // The 66 in PROP's size is 4 for "SND ", 16 for FS, 14 for CHNL without names and 32 for CMPR.
    // Changing one of these chunks means changing both 66 and 110.
    if (kwo_writes(ft, "FRM8") || kwo_writeqw(ft, form_size) || kwo_writes(ft, "DSD ") ||
        kwo_writes(ft, "FVER") || kwo_writeqw(ft, 4) || kwo_writedw(ft, 0x01050000) ||
        kwo_writes(ft, "PROP") || kwo_writeqw(ft, 4 * uint64_t(ch) + 66) || kwo_writes(ft, "SND ") ||
        kwo_writes(ft, "FS  ") || kwo_writeqw(ft, 4) || kwo_writedw(ft, p.sample_rate) ||
        kwo_writes(ft, "CHNL") || kwo_writeqw(ft, 4 * uint64_t(ch) + 2) || kwo_writew(ft, ch))
        return kwo_fail_eof(ft, ZUV_EOF, "write error");
    for (unsigned c = 0; c < ch; ++c) {
        char name[16];
        if (ch == 2)
            snprintf(name, sizeof name, "%s", c ? "SRGT" : "SLFT");
        else
            snprintf(name, sizeof name, "C%03u", c);
        if (kwo_writebuf(ft, name, 4) != 4)
            return kwo_fail_eof(ft, ZUV_EOF, "write error");
    }
    // The 14 is the length of the text "not compressed" behind it; the closing zero brings 4 + 1 +
    // 14 up to an even 20.
    static const char compression[20] = {'D', 'S', 'D', ' ', 14, 'n', 'o', 't', ' ', 'c', 'o', 'm', 'p',
                                         'r', 'e', 's', 's', 'e', 'd', 0};
    if (kwo_writes(ft, "CMPR") || kwo_writeqw(ft, sizeof compression) ||
        kwo_writebuf(ft, compression, sizeof compression) != sizeof compression || kwo_writes(ft, "DSD ") ||
        kwo_writeqw(ft, data_size))
        return kwo_fail_eof(ft, ZUV_EOF, "write error");
    return ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    dsdiff_t& p = priv(ft);
    if (ft->signal.channels > k_max_write_channels)
        return kwo_fail_eof(ft, ZUV_EFMT, "too many channels");
    // The bound is the largest value the 32-bit rate field can hold, so the conversion below fits.
    if (kwo_check_write_rate(ft, 4294967295.0))
        return ZUV_EOF;
    p.num_channels = uint16_t(ft->signal.channels);
    p.sample_rate = uint32_t(ft->signal.rate);
    p.data_size = 0;
    p.bit_pos = 0;
    p.buf = kwo_valloc<uint8_t>(p.num_channels);
    // write_samples sets bits by OR, so buf has to start out zero.
    memset(p.buf, 0, p.num_channels);
    return write_header(ft, p);
}

// Packs samples into bits, carrying an unfinished byte over to the next call in buf and bit_pos.
// Returns the samples accepted, fewer than asked for if a write fails.
size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    dsdiff_t& p = priv(ft);
    const unsigned ch = p.num_channels;
    const size_t frames = len / ch;
    size_t f = 0;
    while (f < frames) {
        // As many frames as the open byte can take. With bit_pos 5 and 20 frames to write, the
        // rounds take 3, 8, 8 and 1.
        const unsigned count = unsigned(std::min<size_t>(8 - p.bit_pos, frames - f));
        for (unsigned c = 0; c < ch; ++c) {
            const zuv_sample_t* in = buf + f * ch + c;
            unsigned bits = 0;
            for (unsigned b = 0; b < count; ++b, in += ch)
                bits |= unsigned(*in > 0) << (7 - p.bit_pos - b);
            p.buf[c] |= uint8_t(bits);
        }
        p.bit_pos += count;
        if (p.bit_pos == 8) {
            if (kwo_writebuf(ft, p.buf, ch) != ch) {
                // This group's frames did not reach the file.
                const size_t lost = std::min<size_t>(f, 8 - count);
                // f has not been advanced for the current group, so its frames are not reported as
                // written.
                return (f - lost) * ch;
            }
            // Counted after the write succeeded, so the final header covers what is in the file.
            p.data_size += ch;
            memset(p.buf, 0, ch);
            p.bit_pos = 0;
        }
        f += count;
    }
    return frames * ch;
}

// Pads and writes the open byte, then goes back to fill in the sizes. The output has to be able to
// seek for that; otherwise the call reports an error. buf is freed either way.
int stopwrite(zuv_format_t* ft)
{
    dsdiff_t& p = priv(ft);
    const unsigned ch = p.num_channels;
    int result = ZUV_SUCCESS;
    if (p.bit_pos) {
        // The mask keeps the free low bits. After 20 stereo frames bit_pos is 4, so the fill is
        // 0x69 & 0x0F = 9, and the file gets its third group, 6 bytes in all.
        const uint8_t fill = uint8_t(k_fill_pattern & ((1u << (8 - p.bit_pos)) - 1));
        for (unsigned c = 0; c < ch; ++c)
            p.buf[c] |= fill;
        if (kwo_writebuf(ft, p.buf, ch) != ch)
            result = kwo_fail_eof(ft, errno, "write error");
        else
            p.data_size += ch;
    }
    // After a failed write the header is left alone and the first error is the one returned.
    if (result == ZUV_SUCCESS) {
        if (kwo_seeki(ft, 0, SEEK_SET))
            result = kwo_fail_eof(ft, ZUV_EOF, "error rewinding output to update header");
        else
            result = write_header(ft, p);
    }
    free(p.buf);
    p.buf = nullptr;
    return result;
}

}  // namespace

// The handler is static, so the returned pointer stays good for the whole run. priv_size has to
// match the type that priv() returns, since the calls above keep their state there.
const zuv_format_handler_t* kwo_dff_format_fn(void)
{
    static const char* const names[] = {"dff", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_DSD, 1, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Direct Stream Digital Interchange File Format (DSDIFF)",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(dsdiff_t),
    };
    return &handler;
}
