// DSF files: 1-bit DSD audio in a little-endian container whose data is
// stored in blocks of block_size bytes per channel, one block per channel in
// turn; within a byte the earliest bit is the least significant. An ID3v2
// tag may follow the data, pointed to from the header.
#include "zuv_i.h"

#include "formats/id3.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>

namespace {

// Four bytes of ID, then three 64-bit fields: size, file size and metadata position.
constexpr uint64_t k_dsd_chunk_size = 28;
// Twelve bytes of ID and size, six 32-bit fields, the 64-bit frame count, the block size and a
// reserved word: 12 + 24 + 8 + 8.
constexpr uint64_t k_fmt_chunk_size = 52;
// The two chunks above, 28 + 52, plus the 12-byte header of the data chunk.
constexpr uint64_t k_header_size = 92;
constexpr uint64_t k_data_offset = 80;  // the data chunk's header begins here
// Bytes per channel, so one block holds 32768 frames.
constexpr uint32_t k_write_block_size = 4096;
// Stands in the header until stopwrite knows the count. startread accepts it and works the count
// out from the data size.
constexpr uint64_t k_unknown_count = ~uint64_t(0);
constexpr unsigned k_max_channels = 6;

constexpr zuv_sample_t k_one = ZUV_SAMPLE_MAX;
constexpr zuv_sample_t k_zero = -ZUV_SAMPLE_MAX;

// State shared by the handler's calls. block holds one group, that is one block for each channel,
// and block_pos and bit_pos point at the same place in each of these blocks. Reading refills the
// group when block_pos reaches block_size; writing flushes it there.
struct dsf_t {
    uint64_t file_size;
    uint64_t metadata;
    uint32_t version, format_id, chan_type, chan_num, sfreq, bps;
    // Frames, that is samples per channel. During writing it counts up from zero once the first
    // header is out.
    uint64_t scount;
    uint32_t block_size;
    // Byte offset at which the next loaded group is entered. seek sets it and load_block uses it
    // once, then resets it to zero.
    uint32_t block_start;
    // Byte index within each channel's block. When reading, a value of block_size means that a
    // group must be loaded first.
    uint32_t block_pos;
    uint32_t bit_pos;
    uint8_t* block;  // chan_num blocks, owned
    // Frames delivered so far, counted from the start of the sound data and reset by seek.
    uint64_t read_samp;
};

dsf_t& priv(zuv_format_t* ft)
{
    return kwo_priv<dsf_t>(ft);
}

// A short read counts as a mismatch, so callers need a single test.
bool read_id(zuv_format_t* ft, const char* id)
{
    char got[4];
    return kwo_readbuf(ft, got, 4) == 4 && !memcmp(got, id, 4);
}

// Reads a header of fixed order and fixed chunk sizes, checks it before allocating the block
// group, and leaves the stream at the first block with the state set so that the first read loads
// it.
int startread(zuv_format_t* ft)
{
    dsf_t& p = priv(ft);
    uint64_t size, data_size;
    uint32_t reserved;
    if (!read_id(ft, "DSD "))
        return kwo_fail_eof(ft, ZUV_EHDR, "DSF signature not found");
    if (kwo_readqw(ft, &size) || size != k_dsd_chunk_size)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid DSD chunk size");
    if (kwo_readqw(ft, &p.file_size) || kwo_readqw(ft, &p.metadata))
        return kwo_fail_eof(ft, ZUV_EHDR, "premature EOF in header");
    if (!read_id(ft, "fmt "))
        return kwo_fail_eof(ft, ZUV_EHDR, "fmt chunk not found");
    if (kwo_readqw(ft, &size) || size != k_fmt_chunk_size)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid fmt chunk size");
    if (kwo_readdw(ft, &p.version) || kwo_readdw(ft, &p.format_id) || kwo_readdw(ft, &p.chan_type) ||
        kwo_readdw(ft, &p.chan_num) || kwo_readdw(ft, &p.sfreq) || kwo_readdw(ft, &p.bps) ||
        kwo_readqw(ft, &p.scount) || kwo_readdw(ft, &p.block_size) || kwo_readdw(ft, &reserved) || reserved) {
        ft->zuv_errno = ZUV_EHDR;
        return ZUV_EOF;
    }
    if (!read_id(ft, "data"))
        return kwo_fail_eof(ft, ZUV_EHDR, "data chunk not found");
    // Sizes are products of header fields: work in 64 bits, which cannot
    // overflow for 32-bit factors, and refuse a block group the file cannot hold.
    const uint64_t group = uint64_t(p.chan_num) * p.block_size;
    // The chunk's size includes its own 12-byte header, so room for one whole group means group +
    // 12.
    if (kwo_readqw(ft, &data_size) || data_size < group + 12)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid data chunk size");
    if (p.version != 1)
        return kwo_fail_eof(ft, ZUV_EHDR, "unknown format version %d", int(p.version));
    if (p.format_id != 0)
        return kwo_fail_eof(ft, ZUV_EFMT, "unknown format ID %d", int(p.format_id));
    // This and the block size test below must come before the division by group, which would be by
    // zero otherwise.
    if (p.chan_num < 1 || p.chan_num > k_max_channels)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid channel count %d", int(p.chan_num));
    if (p.bps != 1)
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported bit depth %d", int(p.bps));
    if (p.block_size == 0)
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid block size 0");
    if (!kwo_fits_in_file(ft, group, 1))
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid data chunk size");

    // Frames the data chunk holds; an unknown count, or one beyond the data,
    // is taken from the data.
    const uint64_t data_frames = (data_size - 12) / group * p.block_size * 8;
    if (p.scount == k_unknown_count || p.scount > data_frames) {
        if (p.scount != k_unknown_count)
            kwo_warn("`%s': header gives %llu frames but the data holds %llu", ft->filename,
                     (unsigned long long)p.scount, (unsigned long long)data_frames);
        p.scount = data_frames;
    }

    p.block = kwo_valloc<uint8_t>(size_t(group));
    // The length is handed over in samples over all channels, while scount is in frames.
    if (kwo_check_read_params(ft, p.chan_num, p.sfreq, ZUV_ENCODING_DSD, 1, p.chan_num * p.scount, zuv_false))
        return ZUV_EOF;
    ft->data_start = k_header_size;
    // The tag's position is absolute and zero means there is none. Without seeking there is no way
    // back to the sound data, so the tag is then left unread.
    if (p.metadata && ft->seekable) {
        // Saved so that the length worked out above stands, whatever reading the tag leaves in the
        // signal.
        const zuv_uint64_t length = ft->signal.length;
        if (!kwo_seeki(ft, int64_t(p.metadata), SEEK_SET))
            kwo_id3_read_tag(ft, zuv_false);
        ft->signal.length = length;
        // Unlike the seek to the tag, this one must succeed: reading goes on from here.
        if (kwo_seeki(ft, int64_t(ft->data_start), SEEK_SET))
            return ZUV_EOF;
    }
    // Trouble with the tag does not count as a failure to open the file.
    ft->zuv_errno = 0;
    // Marks the group as used up, so the first read loads one.
    p.block_pos = p.block_size;
    p.block_start = 0;
    p.bit_pos = 0;
    p.read_samp = 0;
    return ZUV_SUCCESS;
}

// Loads the next block group; false at the end of the data or on a short read.
bool load_block(zuv_format_t* ft, dsf_t& p)
{
    const size_t group = size_t(p.chan_num) * p.block_size;
    if (kwo_readbuf(ft, p.block, group) != group)
        return false;
    // Normally zero; after a seek it is the target's byte within the block.
    p.block_pos = p.block_start;
    p.block_start = 0;
    return true;
}

// Delivers `count` frames from bit p.bit_pos of the current bytes on.
void deliver(dsf_t& p, zuv_sample_t*& out, unsigned count)
{
    const unsigned ch = p.chan_num;
    for (unsigned c = 0; c < ch; ++c) {
        // Channel c's block starts c * block_size bytes into the group.
        const unsigned byte = p.block[size_t(c) * p.block_size + p.block_pos];
        zuv_sample_t* o = out + c;
        // The lowest bit is the earliest frame, hence the shift to the right.
        for (unsigned b = p.bit_pos; b < p.bit_pos + count; ++b, o += ch)
            *o = (byte >> b) & 1 ? k_one : k_zero;
    }
    out += size_t(count) * ch;
}

// Works in whole bytes while at least 8 frames are wanted, and leaves a shorter rest to a later
// call. With 20 frames in the stream, a large request returns 16 frames, the next one finds left
// at 4 and returns those, and the one after returns 0.
size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    dsf_t& p = priv(ft);
    const uint64_t left = p.scount - p.read_samp;
    uint64_t n = std::min<uint64_t>(left, len / p.chan_num);
    zuv_sample_t* out = buf;
    while (n >= 8) {
        // A group is loaded at the moment its first byte is needed, so a read that ends on a block
        // boundary does not touch the next group.
        if (p.block_pos >= p.block_size && !load_block(ft, p))
            break;
        // Fewer than 8 just after a seek into the middle of a byte; from then on reading is
        // aligned.
        const unsigned count = 8 - p.bit_pos;
        deliver(p, out, count);
        p.bit_pos = 0;
        ++p.block_pos;
        n -= count;
    }
    // The stream's last few frames, fewer than a byte.
    if (left < 8 && n > 0 && (p.block_pos < p.block_size || load_block(ft, p))) {
        const unsigned count = unsigned(std::min<uint64_t>(n, 8 - p.bit_pos));
        deliver(p, out, count);
        p.bit_pos += count;
    }
    const size_t done = size_t(out - buf);
    // read_samp is in frames, done in samples over all channels.
    p.read_samp += done / p.chan_num;
    return done;
}

int stopread(zuv_format_t* ft)
{
    dsf_t& p = priv(ft);
    free(p.block);
    p.block = nullptr;
    return ZUV_SUCCESS;
}

// Positions the stream at the group holding the target and notes the place inside it. For stereo
// with blocks of 4096, offset 80042 is frame 40021, byte 5002 and bit 5: the stream goes to 92 +
// 8192 = 8284, and block_start becomes 906.
int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    dsf_t& p = priv(ft);
    const uint64_t f = offset / p.chan_num;
    if (f > p.scount)
        return ZUV_EOF;
    const uint64_t byte = f / 8;
    const uint64_t at = ft->data_start + byte / p.block_size * p.block_size * p.chan_num;
    if (kwo_seeki(ft, int64_t(at), SEEK_SET))
        return ZUV_EOF;
    p.block_start = uint32_t(byte % p.block_size);
    p.bit_pos = unsigned(f % 8);
    p.read_samp = f;
    // Discards the loaded group, so the next read loads the target's and picks up block_start.
    p.block_pos = p.block_size;
    return ZUV_SUCCESS;
}

// Writes the same 92 bytes each time, so stopwrite can put the final header over the one from
// startwrite.
int write_header(zuv_format_t* ft, const dsf_t& p)
{
    // Counts the data chunk's own header: with file_size at 92, before any sound is written, it
    // comes to 12.
    const uint64_t data_size = p.file_size - k_data_offset;
    if (kwo_writes(ft, "DSD ") || kwo_writeqw(ft, k_dsd_chunk_size) || kwo_writeqw(ft, p.file_size) ||
        kwo_writeqw(ft, p.metadata) || kwo_writes(ft, "fmt ") || kwo_writeqw(ft, k_fmt_chunk_size) ||
        kwo_writedw(ft, p.version) || kwo_writedw(ft, p.format_id) || kwo_writedw(ft, p.chan_type) ||
        kwo_writedw(ft, p.chan_num) || kwo_writedw(ft, p.sfreq) || kwo_writedw(ft, p.bps) ||
        kwo_writeqw(ft, p.scount) || kwo_writedw(ft, p.block_size) || kwo_writedw(ft, 0) ||
        kwo_writes(ft, "data") || kwo_writeqw(ft, data_size))
        return kwo_fail_eof(ft, ZUV_EOF, "write error");
    return ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    dsf_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    if (channels < 1 || channels > k_max_channels)
        return kwo_fail_eof(ft, ZUV_EFMT, "invalid channel count %u", channels);
    if (kwo_check_write_rate(ft, 4294967295.0))
        return ZUV_EOF;
    p.version = 1;
    p.format_id = 0;
    p.chan_num = channels;
    // One to four channels use their count as the type; 5 becomes 6 and 6 becomes 7.
    p.chan_type = channels > 4 ? channels + 1 : channels;
    p.sfreq = uint32_t(ft->signal.rate);
    p.bps = ft->encoding.bits_per_sample;
    p.block_size = k_write_block_size;
    p.block = kwo_valloc<uint8_t>(size_t(channels) * p.block_size);
    // write_samples sets bits by OR, and the unused end of the last group goes out as zeros.
    memset(p.block, 0, size_t(channels) * p.block_size);
    // These values are for the first header, which is written before the length is known. scount
    // must be set to zero after that, as it then becomes the running count.
    p.scount = k_unknown_count;
    p.file_size = k_header_size;
    p.metadata = 0;
    if (write_header(ft, p))
        return ZUV_EOF;
    p.scount = 0;
    p.block_pos = 0;
    p.bit_pos = 0;
    return ZUV_SUCCESS;
}

// Writes the group whole, however little of it is filled, since the layout has no short blocks. It
// is cleared for the next round once the write has worked.
bool flush_group(zuv_format_t* ft, dsf_t& p)
{
    const size_t group = size_t(p.chan_num) * p.block_size;
    if (kwo_writebuf(ft, p.block, group) != group)
        return false;
    memset(p.block, 0, group);
    p.block_pos = 0;
    return true;
}

// Fills the current byte of each channel's block, then moves on by one byte, flushing the group
// when its blocks are full. Partly filled bytes and groups carry over between calls.
size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    dsf_t& p = priv(ft);
    const unsigned ch = p.chan_num;
    const size_t frames = len / ch;
    size_t f = 0;
    while (f < frames) {
        // As many frames as the current byte has room for.
        const unsigned count = unsigned(std::min<size_t>(8 - p.bit_pos, frames - f));
        for (unsigned c = 0; c < ch; ++c) {
            const zuv_sample_t* in = buf + f * ch + c;
            unsigned bits = 0;
            for (unsigned b = 0; b < count; ++b, in += ch)
                bits |= unsigned(*in > 0) << (p.bit_pos + b);
            p.block[size_t(c) * p.block_size + p.block_pos] |= uint8_t(bits);
        }
        f += count;
        p.bit_pos += count;
        if (p.bit_pos == 8) {
            p.bit_pos = 0;
            if (++p.block_pos == p.block_size && !flush_group(ft, p)) {
                // The group's frames never reached the file.
                const size_t lost = std::min<size_t>(f, size_t(p.block_size) * 8);
                p.scount += f - lost;
                return (f - lost) * ch;
            }
        }
    }
    p.scount += frames;
    return frames * ch;
}

// Flushes the open group, then writes the header again with the final sizes. scount keeps the
// exact number of frames, so a reader can tell them from the zeros that fill the last blocks.
int stopwrite(zuv_format_t* ft)
{
    dsf_t& p = priv(ft);
    int result = ZUV_SUCCESS;
    if ((p.block_pos || p.bit_pos) && !flush_group(ft, p))
        result = kwo_fail_eof(ft, errno, "write error");
    if (result == ZUV_SUCCESS) {
        // Must come after the flush and before the seek, while the position is still the end of
        // the file. For 20 stereo frames it is 92 + 8192 = 8284.
        p.file_size = kwo_tell(ft);
        if (kwo_seeki(ft, 0, SEEK_SET))
            result = kwo_fail_eof(ft, ZUV_EOF, "error rewinding output to update header");
        else
            result = write_header(ft, p);
    }
    free(p.block);
    p.block = nullptr;
    return result;
}

}  // namespace

// The handler is static, so the returned pointer stays good for the whole run. priv_size has to
// match the type that priv() returns.
const zuv_format_handler_t* kwo_dsf_format_fn(void)
{
    static const char* const names[] = {"dsf", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_DSD, 1, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Container for DSD data",
        .names = names,
        .flags = ZUV_FMT_ENDIAN,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(dsf_t),
    };
    return &handler;
}
