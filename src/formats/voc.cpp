// Creative Technology Sound Blaster voice files: a 26-byte header, then typed
// blocks (sound data, continuation, silence, marker, text, repeat, extended
// information, new-format sound data) up to a terminator. Read: unsigned
// 8-bit, signed 16-bit, A-law, mu-law and the Creative 4-, 3- and 2-bit
// ADPCM; written: unsigned 8-bit or signed 16-bit.
//
// Header and block fields are little-endian whatever byte order the user asks
// for; that order applies to the samples only.
#include "zuv_i.h"

#include "codecs/adpcms.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

constexpr char k_signature[] = "Creative Voice File\x1a";
constexpr size_t k_signature_length = 20;
constexpr unsigned k_first_block_offset = 26;
constexpr unsigned k_version = 0x010A;
constexpr unsigned k_version_check = 0x1129;

enum block_type : uint8_t {
    k_block_terminator = 0,
    k_block_sound = 1,
    k_block_continuation = 2,
    k_block_silence = 3,
    k_block_marker = 4,
    k_block_text = 5,
    k_block_repeat_start = 6,
    k_block_repeat_end = 7,
    k_block_extended = 8,
    k_block_new_sound = 9,
};

// Data format codes.
enum : uint16_t {
    k_format_unsigned8 = 0,
    k_format_adpcm4 = 1,
    k_format_adpcm3 = 2,
    k_format_adpcm2 = 3,
    k_format_signed16 = 4,
    k_format_alaw = 6,
    k_format_ulaw = 7,
    k_format_adpcm16 = 0x200,
};

// The 24-bit block length.
constexpr zuv_uint64_t k_max_block_length = 0xFFFFFF;
// The body bytes before the samples in a sound block (rate code, format)
// and in a new-format block (rate, bits, channels, format, reserved).
constexpr unsigned k_sound_header = 2;
constexpr unsigned k_new_sound_header = 12;

struct voc_priv_t {
    long block_remaining;  // bytes of the block's data left, or samples of silence
    long rate;             // the file's rate code (or time constant, or rate in Hz), -1 until known
    int silent;            // the current block is silence
    long srate;            // unused
    size_t blockseek;      // offset of the first block written
    long samples;          // samples written
    uint16_t format;       // data format code
    int size;              // bits per sample of the data
    uint8_t channels;
    long total_size;  // samples read
    int extended;     // an extended block came before the current data block
    adpcm_t adpcm;    // its sign field is 0 until the coder starts

    // Reading.
    double file_rate;       // the rate the blocks give, in Hz
    bool rate_is_code;      // `rate` is a sound block's 8-bit code
    bool data_seen;         // a data block has set `format` and `size` for the file
    bool data_ended;        // a terminator, the end of the file or a damaged block came
    uint16_t data_format;   // the file's format, size and channels, from its first data block
    int data_size;
    uint8_t data_channels;
    zuv_uint64_t leading_silence;  // samples of silence before the first data block
    zuv_sample_t pending[4];       // samples of the last ADPCM byte not yet delivered
    unsigned pending_next, pending_count;

    // Writing.
    zuv_uint64_t length_at;    // offset of the current block's length field
    unsigned block_header;     // body bytes of the current block before its samples
    zuv_uint64_t block_data;   // sample bytes in the current block
    zuv_uint64_t block_limit;  // sample bytes the current block can hold
    bool block_started;        // a block's length is still to be filled in
    bool first_block_written;
};

voc_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<voc_priv_t>(ft);
}

// ------------------------------------------------- little-endian fields

bool read_le(zuv_format_t* ft, unsigned bytes, uint32_t* value)
{
    uint8_t b[4];
    if (kwo_readbuf(ft, b, bytes) != bytes)
        return false;
    *value = 0;
    for (unsigned i = bytes; i-- > 0;)
        *value = *value << 8 | b[i];
    return true;
}

bool write_le(zuv_format_t* ft, uint32_t value, unsigned bytes)
{
    uint8_t b[4];
    for (unsigned i = 0; i < bytes; ++i)
        b[i] = uint8_t(value >> (8 * i));
    return kwo_writebuf(ft, b, bytes) == bytes;
}

// ------------------------------------------------------------ reading

// Bits per sample of each format the reader decodes; 0 for the rest.
int size_of_format(uint16_t format)
{
    switch (format) {
    case k_format_unsigned8:
    case k_format_alaw:
    case k_format_ulaw: return 8;
    case k_format_adpcm4: return 4;
    case k_format_adpcm3: return 3;
    case k_format_adpcm2: return 2;
    case k_format_signed16: return 16;
    default: return 0;
    }
}

zuv_encoding_t encoding_of_format(uint16_t format)
{
    switch (format) {
    case k_format_unsigned8: return ZUV_ENCODING_UNSIGNED;
    case k_format_adpcm4:
    case k_format_adpcm3:
    case k_format_adpcm2: return ZUV_ENCODING_CL_ADPCM;
    case k_format_signed16: return ZUV_ENCODING_SIGN2;
    case k_format_alaw: return ZUV_ENCODING_ALAW;
    case k_format_ulaw: return ZUV_ENCODING_ULAW;
    case k_format_adpcm16: return ZUV_ENCODING_CL_ADPCM16;
    default: return ZUV_ENCODING_UNKNOWN;
    }
}

enum block_result { block_ready, block_end, block_failed };

// Skips the rest of a block's body.
block_result skip_body(zuv_format_t* ft, zuv_uint64_t n)
{
    return kwo_skipbytes(ft, size_t(n)) ? block_end : block_ready;
}

// A rate field must be known and agree with the rate of the blocks before.
block_result check_rate(zuv_format_t* ft, long code)
{
    voc_priv_t& v = priv(ft);
    if (code == 0) {
        kwo_fail_errno(ft, ZUV_EFMT, "Sample rate is zero?");
        return block_failed;
    }
    if (v.rate != -1 && code != v.rate) {
        kwo_fail_errno(ft, ZUV_EFMT, "sample rate codes differ: %ld != %d", v.rate, int(code));
        return block_failed;
    }
    return block_ready;
}

// The format and size of a data block must be ones the reader can decode and,
// after the first data block, the same as there with the same channels: the
// stream has one encoding and one layout.
block_result check_data_format(zuv_format_t* ft)
{
    voc_priv_t& v = priv(ft);
    if (v.format == k_format_adpcm16) {
        kwo_fail_errno(ft, ZUV_EFMT, "Creative 16-bit ADPCM data (VOC format %d) is not supported",
                       int(v.format));
        return block_failed;
    }
    if (!size_of_format(v.format)) {
        kwo_fail_errno(ft, ZUV_EFMT, "Unknown VOC format %d", int(v.format));
        return block_failed;
    }
    if (v.size != size_of_format(v.format)) {
        kwo_fail_errno(ft, ZUV_EFMT, "VOC format %d can't have %d bits per sample", int(v.format), v.size);
        return block_failed;
    }
    if (!v.channels) {
        kwo_fail_errno(ft, ZUV_EFMT, "VOC sound block has no channels");
        return block_failed;
    }
    if (v.data_seen && (v.format != v.data_format || v.size != v.data_size)) {
        kwo_fail_errno(ft, ZUV_EFMT, "VOC data format changes from %d to %d", int(v.data_format),
                       int(v.format));
        return block_failed;
    }
    if (v.data_seen && v.channels != v.data_channels) {
        kwo_fail_errno(ft, ZUV_EFMT, "VOC channel count changes from %u to %u", unsigned(v.data_channels),
                       unsigned(v.channels));
        return block_failed;
    }
    v.data_seen = true;
    v.data_format = v.format;
    v.data_size = v.size;
    v.data_channels = v.channels;
    return block_ready;
}

block_result read_sound_block(zuv_format_t* ft, uint32_t length)
{
    voc_priv_t& v = priv(ft);
    uint32_t code, format;
    if (length < k_sound_header || !read_le(ft, 1, &code) || !read_le(ft, 1, &format))
        return block_end;
    if (!v.extended) {
        if (const block_result r = check_rate(ft, long(code)); r != block_ready)
            return r;
        v.rate = long(code);
        v.rate_is_code = true;
        v.file_rate = 1000000.0 / (256 - long(code));
        v.channels = 1;
    }
    v.format = uint16_t(format);
    v.size = size_of_format(v.format);
    v.extended = 0;
    v.block_remaining = long(length - k_sound_header);
    return check_data_format(ft);
}

block_result read_silence_block(zuv_format_t* ft, uint32_t length)
{
    voc_priv_t& v = priv(ft);
    uint32_t period, code;
    if (length < 3 || !read_le(ft, 2, &period) || !read_le(ft, 1, &code))
        return block_end;
    if (code == 0) {
        kwo_fail_errno(ft, ZUV_EFMT, "Silence sample rate is zero");
        return block_failed;
    }
    long frames = long(period);
    if (v.rate == -1 || long(code) == v.rate) {
        if (v.rate == -1) {
            // Silence first: until data says otherwise, its rate is the file's.
            v.rate = long(code);
            v.rate_is_code = true;
            v.file_rate = 1000000.0 / (256 - long(code));
            v.channels = 1;
        }
    } else if (v.rate_is_code) {
        frames = long(std::floor(double(period) * (256 - long(code)) / (256 - v.rate) + 0.5));
    } else {
        // The data's rate came from an extended or new-format block: stretch
        // by the rates themselves.
        frames = long(std::floor(double(period) * (256 - long(code)) * v.file_rate / 1000000.0 + 0.5));
    }
    v.silent = 1;
    v.block_remaining = frames * std::max<long>(v.channels, 1);
    if (skip_body(ft, length - 3) != block_ready)
        return block_end;
    return block_ready;
}

block_result read_extended_block(zuv_format_t* ft, uint32_t length)
{
    voc_priv_t& v = priv(ft);
    uint32_t constant, pack, mode;
    if (length < 4 || !read_le(ft, 2, &constant) || !read_le(ft, 1, &pack) || !read_le(ft, 1, &mode))
        return block_end;
    v.extended = 1;
    if (const block_result r = check_rate(ft, long(constant)); r != block_ready)
        return r;
    v.rate = long(constant);
    v.rate_is_code = false;
    v.channels = mode ? 2 : 1;
    v.file_rate = 256000000.0 / (65536 - long(constant)) / v.channels;
    return skip_body(ft, length - 4);
}

block_result read_new_sound_block(zuv_format_t* ft, uint32_t length)
{
    voc_priv_t& v = priv(ft);
    uint32_t rate, bits, channels, format, reserved;
    if (length < k_new_sound_header || !read_le(ft, 4, &rate) || !read_le(ft, 1, &bits) ||
        !read_le(ft, 1, &channels) || !read_le(ft, 2, &format) || !read_le(ft, 4, &reserved))
        return block_end;
    // Compared as the field is: a rate beyond a long's range is simply another rate.
    if (const block_result r = check_rate(ft, long(rate)); r != block_ready)
        return r;
    v.rate = long(rate);
    v.rate_is_code = false;
    v.file_rate = double(rate);
    v.size = int(bits);
    v.channels = uint8_t(channels);
    v.format = uint16_t(format);
    v.extended = 0;
    v.block_remaining = long(length - k_new_sound_header);
    return check_data_format(ft);
}

// Reads blocks until one with data or silence is current.
block_result next_block(zuv_format_t* ft)
{
    voc_priv_t& v = priv(ft);
    if (v.data_ended)
        return block_end;
    for (;;) {
        v.silent = 0;
        uint32_t type, length;
        if (!read_le(ft, 1, &type) || type == k_block_terminator || !read_le(ft, 3, &length)) {
            v.data_ended = true;
            v.block_remaining = 0;
            return block_end;
        }
        block_result r = block_end;
        switch (type) {
        case k_block_sound: r = read_sound_block(ft, length); break;
        case k_block_continuation:
            v.block_remaining = long(length);
            r = block_ready;
            break;
        case k_block_silence: r = read_silence_block(ft, length); break;
        case k_block_marker: {
            uint32_t marker;
            if (length < 2 || !read_le(ft, 2, &marker)) {
                r = block_end;
                break;
            }
            kwo_warn("VOC TEXT");
            r = skip_body(ft, length - 2);
            break;
        }
        case k_block_text:
            kwo_warn("VOC TEXT");
            r = skip_body(ft, length);
            break;
        case k_block_repeat_start:
        case k_block_repeat_end:
            kwo_debug("skipping repeat loop");
            r = skip_body(ft, length);
            break;
        case k_block_extended: r = read_extended_block(ft, length); break;
        case k_block_new_sound: r = read_new_sound_block(ft, length); break;
        default:
            kwo_debug("skipping unknown block code %d", int(type));
            r = skip_body(ft, length);
            break;
        }
        if (r != block_ready) {
            v.data_ended = true;
            v.block_remaining = 0;
            v.silent = 0;
            return r;
        }
        const bool holds_something = type == k_block_sound || type == k_block_continuation ||
                                     type == k_block_silence || type == k_block_new_sound;
        if (holds_something)
            return block_ready;
    }
}

int startread(zuv_format_t* ft)
{
    char signature[k_signature_length];
    if (kwo_readbuf(ft, signature, sizeof signature) != sizeof signature)
        return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in VOC header");
    if (memcmp(signature, k_signature, k_signature_length - 1))
        return kwo_fail_eof(ft, ZUV_EHDR, "VOC file header incorrect");
    uint32_t offset;
    if (!read_le(ft, 2, &offset))
        return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in VOC header");
    const uint32_t read_so_far = k_signature_length + 2;
    if (offset > read_so_far && kwo_skipbytes(ft, offset - read_so_far))
        return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in VOC header");

    voc_priv_t& v = priv(ft);
    v.rate = -1;
    v.block_remaining = 0;
    v.total_size = 0;
    v.extended = 0;
    v.channels = 1;
    // Silence before the first data block can't tell how the data is
    // stored: read on to the data, and deliver the silence first.
    block_result r;
    zuv_uint64_t leading_frames = 0;
    while ((r = next_block(ft)) == block_ready && v.silent)
        leading_frames += zuv_uint64_t(v.block_remaining) / std::max<unsigned>(v.channels, 1);
    if (r == block_failed)
        return ZUV_EOF;
    if (v.rate == -1)
        return kwo_fail_eof(ft, ZUV_EOF, "Input .voc file had no sound!");
    v.leading_silence = leading_frames * std::max<unsigned>(v.channels, 1);

    v.size = size_of_format(v.format);
    return kwo_check_read_params(ft, v.channels, v.file_rate, encoding_of_format(v.format), unsigned(v.size), 0,
                                 zuv_false);
}

// Decodes one ADPCM byte into v.pending.
void decode_adpcm_byte(voc_priv_t& v, uint8_t u)
{
    int codes[4];
    unsigned n = 0;
    switch (v.size) {
    case 4:
        codes[n++] = u >> 4;
        codes[n++] = u;
        break;
    case 3:
        codes[n++] = u >> 5;
        codes[n++] = u >> 2;
        codes[n++] = u << 1;
        break;
    default:
        codes[n++] = u >> 6;
        codes[n++] = u >> 4;
        codes[n++] = u >> 2;
        codes[n++] = u;
        break;
    }
    for (unsigned i = 0; i < n; ++i)
        v.pending[i] = ZUV_SIGNED_TO_SAMPLE(16, kwo_adpcm_decode(codes[i], &v.adpcm));
    v.pending_next = 0;
    v.pending_count = n;
}

size_t deliver_pending(voc_priv_t& v, zuv_sample_t* buf, size_t len)
{
    size_t n = 0;
    while (n < len && v.pending_next < v.pending_count)
        buf[n++] = v.pending[v.pending_next++];
    return n;
}

// Creative ADPCM from the current block: a reference byte at the very start
// of the data, then one byte gives 2, 3 or 4 samples.
size_t read_adpcm(zuv_format_t* ft, zuv_sample_t* buf, size_t len, bool* short_file)
{
    voc_priv_t& v = priv(ft);
    uint8_t u;
    if (!v.adpcm.setup.sign) {
        if (kwo_read_b_buf(ft, &u, 1) != 1) {
            *short_file = true;
            return 0;
        }
        --v.block_remaining;
        kwo_adpcm_init(&v.adpcm, 6 - v.size, u * 256 - 32768);
        buf[0] = ZUV_UNSIGNED_TO_SAMPLE(8, u);
        return 1;
    }
    const size_t per_byte = size_t(9 / v.size);
    uint8_t bytes[4096];
    const size_t want = std::min({size_t(v.block_remaining), (len + per_byte - 1) / per_byte, sizeof bytes});
    const size_t got = kwo_read_b_buf(ft, bytes, want);
    v.block_remaining -= long(got);
    *short_file = got < want;
    size_t done = 0;
    for (size_t k = 0; k < got; ++k) {
        decode_adpcm_byte(v, bytes[k]);
        done += deliver_pending(v, buf + done, len - done);
    }
    return done;
}

// PCM and G.711 from the current block, whole samples only.
size_t read_pcm(zuv_format_t* ft, zuv_sample_t* buf, size_t len, bool* short_file)
{
    voc_priv_t& v = priv(ft);
    const size_t bytes_per_sample = size_t(v.size / 8);
    const size_t want = std::min(len, size_t(v.block_remaining) / bytes_per_sample);
    if (!want) {
        // Less than a sample left in the block: it can't be decoded.
        if (kwo_skipbytes(ft, size_t(v.block_remaining)))
            *short_file = true;
        v.block_remaining = 0;
        return 0;
    }
    const size_t got = kwo_rawread(ft, buf, want);
    v.block_remaining -= long(got * bytes_per_sample);
    *short_file = got < want;
    return got;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    voc_priv_t& v = priv(ft);
    size_t done = size_t(std::min<zuv_uint64_t>(v.leading_silence, len));
    std::fill_n(buf, done, 0);
    v.leading_silence -= done;
    done += deliver_pending(v, buf + done, len - done);
    while (done < len) {
        if (v.block_remaining <= 0) {
            v.block_remaining = 0;
            if (next_block(ft) != block_ready)
                break;
            continue;
        }
        if (v.silent) {
            const size_t n = std::min(len - done, size_t(v.block_remaining));
            std::fill_n(buf + done, n, 0);
            v.block_remaining -= long(n);
            done += n;
            continue;
        }
        bool short_file = false;
        done += v.size <= 4 ? read_adpcm(ft, buf + done, len - done, &short_file)
                            : read_pcm(ft, buf + done, len - done, &short_file);
        if (short_file) {
            kwo_warn("VOC input: short file");
            v.block_remaining = 0;
            v.data_ended = true;
            break;
        }
    }
    v.total_size += long(done);
    return done;
}

// ------------------------------------------------------------ writing

int startwrite(zuv_format_t* ft)
{
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "Output .voc file must be a file, not a pipe");
    kwo_writebuf(ft, k_signature, k_signature_length);
    write_le(ft, k_first_block_offset, 2);
    write_le(ft, k_version, 2);
    write_le(ft, k_version_check, 2);
    if (kwo_error(ft))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write VOC header");
    priv(ft).samples = 0;
    return ZUV_SUCCESS;
}

// A block header whose 24-bit length is patched when the block is complete;
// header_bytes of its body are written here.
void begin_block(zuv_format_t* ft, block_type type, unsigned header_bytes)
{
    voc_priv_t& v = priv(ft);
    write_le(ft, type, 1);
    v.length_at = kwo_tell(ft);
    write_le(ft, 0, 3);
    v.block_header = header_bytes;
    v.block_data = 0;
    // Whole frames only, so that a continuation starts on a frame.
    const zuv_uint64_t frame_bytes = zuv_uint64_t(ft->encoding.bits_per_sample / 8) * ft->signal.channels;
    v.block_limit = (k_max_block_length - header_bytes) / frame_bytes * frame_bytes;
    v.block_started = true;
}

// The sound block's rate code, and the extended block's time constant for
// stereo; out of range (0) when the field can't hold the rate.
unsigned rate_code(double rate)
{
    const double code = std::floor(256 - 1000000.0 / rate + 0.5);
    return code >= 1 && code <= 255 ? unsigned(code) : 0;
}

unsigned time_constant(double rate, unsigned channels)
{
    const double constant = std::floor(65536 - 256000000.0 / (rate * channels) + 0.5);
    return constant >= 1 && constant <= 65535 ? unsigned(constant) : 0;
}

void write_new_sound_header(zuv_format_t* ft, unsigned format)
{
    begin_block(ft, k_block_new_sound, k_new_sound_header);
    write_le(ft, uint32_t(std::clamp(std::floor(ft->signal.rate + 0.5), 0.0, 4294967295.0)), 4);
    write_le(ft, ft->encoding.bits_per_sample, 1);
    write_le(ft, ft->signal.channels, 1);
    write_le(ft, format, 2);
    write_le(ft, 0, 4);
}

// The first block: a sound block (after an extended block for stereo) while
// 8-bit rates fit their fields, a new-format block for 16 bits and for
// 8-bit rates too low or too high for those fields.
void write_first_block_header(zuv_format_t* ft)
{
    voc_priv_t& v = priv(ft);
    v.blockseek = size_t(kwo_tell(ft));
    const double rate = ft->signal.rate;
    const unsigned channels = ft->signal.channels;
    if (ft->encoding.bits_per_sample != 8) {
        write_new_sound_header(ft, k_format_signed16);
        return;
    }
    const unsigned code = rate_code(rate);
    const unsigned constant = channels > 1 ? time_constant(rate, channels) : 0;
    if (channels > 1 && constant && code) {
        write_le(ft, k_block_extended, 1);
        write_le(ft, 4, 3);
        write_le(ft, constant, 2);
        write_le(ft, 0, 1);  // pack: unpacked 8-bit
        write_le(ft, 1, 1);  // mode: stereo
    } else if (channels > 1 || !code) {
        write_new_sound_header(ft, k_format_unsigned8);
        return;
    }
    begin_block(ft, k_block_sound, k_sound_header);
    write_le(ft, code, 1);
    write_le(ft, k_format_unsigned8, 1);
}

// Fills in the current block's length and returns to the end of the file.
int patch_block_length(zuv_format_t* ft)
{
    voc_priv_t& v = priv(ft);
    const zuv_uint64_t end = kwo_tell(ft);
    if (kwo_seeki(ft, int64_t(v.length_at), SEEK_SET) || !write_le(ft, uint32_t(v.block_header + v.block_data), 3) ||
        kwo_seeki(ft, int64_t(end), SEEK_SET))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write VOC block length");
    v.block_started = false;
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    voc_priv_t& v = priv(ft);
    if (!len)
        return 0;
    if (!v.first_block_written) {
        write_first_block_header(ft);
        v.first_block_written = true;
        if (kwo_error(ft)) {
            kwo_fail_errno(ft, errno ? errno : ZUV_EOF, "can't write VOC block header");
            return 0;
        }
    }
    const size_t bytes_per_sample = ft->encoding.bits_per_sample / 8;
    size_t done = 0;
    while (done < len) {
        if (v.block_data >= v.block_limit) {
            // The 24-bit length is full: the data goes on in a continuation block.
            if (patch_block_length(ft))
                break;
            begin_block(ft, k_block_continuation, 0);
        }
        const size_t n = std::min<zuv_uint64_t>(len - done, (v.block_limit - v.block_data) / bytes_per_sample);
        const size_t put = kwo_rawwrite(ft, buf + done, n);
        v.block_data += put * bytes_per_sample;
        v.samples += long(put);
        done += put;
        if (put < n)
            break;
    }
    return done;
}

int stopwrite(zuv_format_t* ft)
{
    voc_priv_t& v = priv(ft);
    if (!write_le(ft, k_block_terminator, 1))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write VOC terminator");
    if (v.block_started) {
        // The terminator stays after the data: patch, then it is the end again.
        return patch_block_length(ft);
    }
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_voc_format_fn(void)
{
    static const char* const names[] = {"voc", nullptr};
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 0,
        ZUV_ENCODING_UNSIGNED, 8, 0,
        0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Creative Technology Sound Blaster format",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_MONO | ZUV_FMT_STEREO,
        .startread = startread,
        .read = read_samples,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .priv_size = sizeof(voc_priv_t),
    };
    return &handler;
}
