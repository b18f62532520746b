// Audio Interchange files, plain (FORM/AIFF) and the compression-capable
// variant (FORM/AIFC) with uncompressed or floating-point data. One reader
// serves both; samples go through the raw codec, only headers are handled here.
#include "zuv_i.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Markers past this count are skipped by read_mark, not kept.
constexpr unsigned k_max_markers = 32;
constexpr size_t k_marker_name_max = 39;
// An INST chunk has room for one sustain and one release loop.
constexpr unsigned k_max_written_loops = 2;
// Sizes and counts too large for a 32-bit header field are written as this value instead of
// wrapping.
constexpr zuv_uint64_t k_max32 = 0xFFFFFFFF;
// Seconds from 1904-01-01, the files' epoch, to 1970-01-01.
constexpr uint32_t k_epoch_offset = 2082844800u;
// Above this a rate is no audio rate but a damaged header.
constexpr double k_max_rate = 1e9;
constexpr uint32_t k_aifc_version = 0xA2805140u;

// A named position in the sound. INST refers to it by id, and set_loops uses position as a loop's
// start or end.
struct marker_t {
    uint16_t id;
    uint32_t position;
    char name[k_marker_name_max + 1];
};

struct inst_t {
    int8_t base_note, low_note, high_note;
    // The begin and end values are marker ids, not positions, and set_loops looks them up in the
    // MARK list. A mode of 0 means the loop isn't used.
    uint16_t sustain_mode, sustain_begin, sustain_end;
    uint16_t release_mode, release_begin, release_end;
};

// Everything the chunk loop learns before the instance is filled in.
struct header_t {
    uint16_t channels = 0;
    uint32_t frames = 0;
    uint16_t sample_size = 0;
    double rate = 0;
    zuv_encoding_t encoding = ZUV_ENCODING_SIGN2;
    bool little_endian = false;
    bool found_comm = false, found_mark = false, found_inst = false;
    bool found_ssnd = false;  // an empty sound chunk is zero frames, not a missing one

    // Bytes of the SSND chunk after its two fields; the offset bytes are still included.
    zuv_uint64_t data_size = 0;
    // offset is the number of bytes between those fields and the first sample, passed over by
    // skip_offset.
    uint32_t offset = 0, block_size = 0;
    // Set on seekable input only. It can't be 0 once SSND was found, because the FORM header comes
    // first, so startread takes 0 as "no sound data".
    zuv_uint64_t data_position = 0;

    unsigned marker_count = 0;
    marker_t markers[k_max_markers] = {};
    inst_t inst = {};
};

// ------------------------------------------------- 80-bit extended numbers

double read_extended(const uint8_t b[10])
{
    // The number is a sign bit, a 15-bit exponent biased by 16383 and a 64-bit mantissa whose top
    // bit is the integer part. For 44100 the exponent is 0x400E, which is 15 above the bias, and
    // hi is 0xAC440000. ldexp(hi, 15 - 31) then gives 44100, and lo adds the bits 32 places
    // further down.
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    const uint32_t hi = uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5];
    const uint32_t lo = uint32_t(b[6]) << 24 | uint32_t(b[7]) << 16 | uint32_t(b[8]) << 8 | b[9];
    double value;
    if (exponent == 0 && hi == 0 && lo == 0)
        value = 0;
    else if (exponent == 0x7FFF)
        value = HUGE_VAL;
    else
        value = std::ldexp(double(hi), exponent - 16383 - 31) + std::ldexp(double(lo), exponent - 16383 - 63);
    return (b[0] & 0x80) ? -value : value;
}

// The inverse of read_extended, writing the ten bytes big-endian whatever the host's order.
void write_extended(double value, uint8_t b[10])
{
    memset(b, 0, 10);
    int sign = 0;
    if (value < 0) {
        sign = 0x8000;
        value = -value;
    }
    // Zero is ten zero bytes, already in place. Without this return it would get a nonzero
    // exponent below.
    if (value == 0)
        return;
    int exponent;
    uint32_t hi = 0, lo = 0;
    double fraction = std::frexp(value, &exponent);
    if (std::isnan(value) || std::isinf(value) || exponent > 16384) {
        exponent = sign | 0x7FFF;
    } else {
        // frexp gives a fraction from 0.5 up to 1, half the mantissa's 1 up to 2, so the bias is
        // one less than 16383. 44100 is 0.6729... * 2^16, which stores 16 + 16382 = 0x400E.
        exponent += 16382;
        if (exponent < 0) {  // too small for a normal number: denormal
            fraction = std::ldexp(fraction, exponent);
            exponent = 0;
        }
        exponent |= sign;
        // The mantissa is taken out 32 bits at a time. The first step leaves the top half as the
        // integer part, 0xAC440000 for 44100, and the second does the same with the remainder. A
        // double has 53 significant bits, so nothing is lost.
        fraction = std::ldexp(fraction, 32);
        const double hi_part = std::floor(fraction);
        hi = uint32_t(hi_part);
        fraction = std::ldexp(fraction - hi_part, 32);
        lo = uint32_t(std::floor(fraction));
    }
    b[0] = uint8_t(exponent >> 8);
    b[1] = uint8_t(exponent);
    for (int i = 0; i < 4; ++i) {
        b[2 + i] = uint8_t(hi >> (24 - 8 * i));
        b[6 + i] = uint8_t(lo >> (24 - 8 * i));
    }
}

// ------------------------------------------------------------ reading

int unexpected_eof(zuv_format_t* ft, const char* label)
{
    return kwo_fail_eof(ft, -1, "AIFF: Unexpected EOF in %s header", label);
}

// Skips a chunk body; a seekable stream seeks, so a size past the end costs nothing.
int skip(zuv_format_t* ft, zuv_uint64_t n)
{
    // Leaves the stream untouched when there is nothing to skip, so callers may pass a remainder
    // of 0.
    if (!n)
        return ZUV_SUCCESS;
    if (ft->seekable)
        return kwo_seeki(ft, int64_t(n), SEEK_CUR);
    return kwo_skipbytes(ft, size_t(n));
}

// Reads n bytes into text, growing it only as bytes arrive, after checking
// the stream can hold them at all.
bool read_text(zuv_format_t* ft, zuv_uint64_t n, std::string& text)
{
    if (!kwo_fits_in_file(ft, n, 1))
        return false;
    char buf[4096];
    while (n) {
        const size_t want = size_t(std::min<zuv_uint64_t>(n, sizeof buf));
        if (kwo_readbuf(ft, buf, want) != want)
            return false;
        text.append(buf, want);
        n -= want;
    }
    return true;
}

// Body of NAME, AUTH, (c) and ANNO: size, text, pad byte after an odd size.
int read_text_chunk(zuv_format_t* ft, const char* label, std::string& text)
{
    uint32_t size;
    if (kwo_readdw(ft, &size))
        return unexpected_eof(ft, label);
    // 64 bits wide, so that an odd size of 0xFFFFFFFF doesn't wrap to 0 when its pad byte is
    // added.
    const zuv_uint64_t padded = zuv_uint64_t(size) + (size & 1);
    if (!kwo_fits_in_file(ft, padded, 1) || !read_text(ft, size, text))
        return unexpected_eof(ft, label);
    uint8_t pad;
    // The pad byte isn't part of the text but has to be consumed, or the next chunk id would start
    // one byte early.
    if ((size & 1) && kwo_readb(ft, &pad))
        return unexpected_eof(ft, label);
    text = text.c_str();  // an embedded NUL ends the text
    kwo_debug("%-10s   \"%s\"", label, text.c_str());
    return ZUV_SUCCESS;
}

// Reads the format fields into h. They take 18 bytes: 2 for channels, 4 for frames, 2 for sample
// size and 10 for the rate. A larger chunk is the AIFF-C form, which adds a 4-byte compression
// type and a name. The size decides this, not the FORM type, so either kind of file may carry
// either kind of COMM.
int read_comm(zuv_format_t* ft, header_t& h)
{
    uint32_t size;
    uint8_t rate_bytes[10];
    if (kwo_readdw(ft, &size) || kwo_readw(ft, &h.channels) || kwo_readdw(ft, &h.frames) ||
        kwo_readw(ft, &h.sample_size))
        return ZUV_EOF;
    if (kwo_readbuf(ft, rate_bytes, sizeof rate_bytes) != sizeof rate_bytes) {
        h.rate = -1;
        return kwo_fail_eof(ft, -1, "EOF while reading IEEE extended number");
    }
    h.rate = read_extended(rate_bytes);
    h.found_comm = true;
    if (size == 18)
        return ZUV_SUCCESS;
    // 18 + 4 is the least that holds a compression type. The check also keeps size - 22 at the end
    // from wrapping.
    if (size < 22)
        return kwo_fail_eof(ft, ZUV_EHDR, "AIFF header has a COMM chunk too short for its compression type");

    // Zeroed, so the four characters read into it end in a NUL for strcmp.
    char type[5] = {};
    if (kwo_readchars(ft, type, 4))
        return ZUV_EOF;
    // Ordinary samples with their bytes swapped. startread acts on the flag once the chunks are
    // read.
    if (!strcmp(type, "sowt")) {
        h.little_endian = true;
    } else if (!strcmp(type, "fl32") || !strcmp(type, "FL32")) {
        // The type fixes the width, so a COMM that says otherwise contradicts itself and is
        // refused instead of one value being picked.
        if (h.sample_size != 32) {
            return kwo_fail_eof(ft, ZUV_EHDR, "Sample size of %u is not consistent with `fl32' compression type",
                           unsigned(h.sample_size));
        }
        h.encoding = ZUV_ENCODING_FLOAT;
    } else if (!strcmp(type, "fl64") || !strcmp(type, "FL64")) {
        if (h.sample_size != 64) {
            return kwo_fail_eof(ft, ZUV_EHDR, "Sample size of %u is not consistent with `fl64' compression type",
                           unsigned(h.sample_size));
        }
        h.encoding = ZUV_ENCODING_FLOAT;
    } else if (strcmp(type, "NONE") && strcmp(type, "twos")) {
        return kwo_fail_eof(ft, ZUV_EHDR, "Unsupported AIFC compression type `%s'", type);
    }
    // What is left is the compression name. For "not compressed" the chunk is 38 bytes, so 16 are
    // skipped: the count byte, 14 letters and a pad byte.
    return skip(ft, zuv_uint64_t(size) - 22);
}

// Notes where the sound is without reading it. Seekable input moves past the data so that chunks
// behind it are seen too, and startread comes back to data_position. A pipe can't come back, so
// data_follows tells read_chunks to stop with the stream at the sound.
int read_ssnd(zuv_format_t* ft, header_t& h, bool& data_follows)
{
    uint32_t size;
    if (kwo_readdw(ft, &size) || kwo_readdw(ft, &h.offset) || kwo_readdw(ft, &h.block_size))
        return ZUV_EOF;
    // The two fields just read take 8 of the chunk's bytes; a smaller size would wrap in the
    // subtraction below.
    if (size < 8)
        return kwo_fail_eof(ft, ZUV_EHDR, "AIFF header has an SSND chunk too short for its fields");
    h.data_size = zuv_uint64_t(size) - 8;
    h.found_ssnd = true;
    if (!ft->seekable) {
        data_follows = true;
        return ZUV_SUCCESS;
    }
    h.data_position = kwo_tell(ft);
    // data_size keeps the true length, and only the skip includes the pad byte.
    return skip(ft, h.data_size + (h.data_size & 1));
}

int read_mark(zuv_format_t* ft, header_t& h)
{
    uint32_t size;
    if (kwo_readdw(ft, &size))
        return ZUV_EOF;
    // Too short to hold the marker count. found_mark stays false, so set_loops treats the file as
    // having no markers.
    if (size < 2)
        return skip(ft, size);
    uint16_t count;
    if (kwo_readw(ft, &count))
        return ZUV_EOF;
    zuv_uint64_t left = zuv_uint64_t(size) - 2;
    h.marker_count = std::min<unsigned>(count, k_max_markers);
    // A MARK chunk with a count of 0 is treated like none at all.
    h.found_mark = count != 0;
    unsigned i = 0;
    for (; i < h.marker_count && left > 5; ++i) {
        marker_t& m = h.markers[i];
        uint8_t length;
        if (kwo_readw(ft, &m.id) || kwo_readdw(ft, &m.position) || kwo_readb(ft, &length))
            break;
        left -= 7;
        const size_t name_length = size_t(std::min<zuv_uint64_t>(length, left));
        // The length is one byte, so 255 is the longest name and always fits.
        char name[256];
        if (kwo_readbuf(ft, name, name_length) != name_length)
            return unexpected_eof(ft, "MARK");
        left -= name_length;
        // Names are cut to 39 characters for storage, but the full name has already been read from
        // the stream, so the next marker is still found.
        const size_t kept = std::min(name_length, k_marker_name_max);
        memcpy(m.name, name, kept);
        m.name[kept] = '\0';
        uint8_t pad;
        // The count byte and the name together fill an even number of bytes. An 8-letter name
        // takes 9 with its count, so a pad byte follows; a 7-letter name takes 8 and needs none.
        if (!(length & 1) && left) {
            if (kwo_readb(ft, &pad))
                return unexpected_eof(ft, "MARK");
            --left;
        }
    }
    // The number of markers really read, which is lower than the stated count when the chunk ends
    // early.
    h.marker_count = i;
    // Passes over markers beyond k_max_markers and other remains of the chunk.
    return skip(ft, left);
}

int read_inst(zuv_format_t* ft, header_t& h)
{
    uint32_t size;
    uint8_t bytes[20];
    if (kwo_readdw(ft, &size) || kwo_readbuf(ft, bytes, sizeof bytes) != sizeof bytes)
        return unexpected_eof(ft, "INST");
    // The chunk was read as raw bytes, so 16-bit values are put together here, high byte first,
    // independent of the host. The bytes 0x01 0x02 give 0x0102.
    auto word = [&](int at) { return uint16_t(bytes[at] << 8 | bytes[at + 1]); };
    inst_t& in = h.inst;
    in.base_note = int8_t(bytes[0]);
    in.low_note = int8_t(bytes[2]);
    in.high_note = int8_t(bytes[3]);
    // Each loop takes three words, its mode, begin marker and end marker: bytes 8 to 13 for the
    // sustain loop and 14 to 19 for the release loop.
    in.sustain_mode = word(8);
    in.sustain_begin = word(10);
    in.sustain_end = word(12);
    in.release_mode = word(14);
    in.release_begin = word(16);
    in.release_end = word(18);
    h.found_inst = true;
    return ZUV_SUCCESS;
}

// Joins the texts of the chunk's comments into one string, with nothing put between them.
// Timestamps and marker ids are read to get past them and dropped.
int read_comt(zuv_format_t* ft, std::string& combined)
{
    const char* label = "Comment:";
    uint32_t size;
    uint16_t count;
    if (kwo_readdw(ft, &size) || kwo_readw(ft, &count))
        return unexpected_eof(ft, label);
    // consumed starts at 2 for the count field and follows the bytes taken, so that the end of the
    // chunk can be found whatever the comments held.
    zuv_uint64_t consumed = 2, total_length = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t timestamp;
        uint16_t marker_id, length;
        if (kwo_readdw(ft, &timestamp) || kwo_readw(ft, &marker_id) || kwo_readw(ft, &length))
            return unexpected_eof(ft, label);
        total_length += length;
        // The limit applies to the sum of the comments, not to each one, and is tested before the
        // text is read.
        if (total_length > 65535) {
            return kwo_fail_eof(ft, -1, "AIFF: Comment too long in %s header", label);
        }
        std::string text;
        if (!read_text(ft, length, text))
            return unexpected_eof(ft, label);
        // c_str() stops at the first NUL, so text after one is left out, though its bytes still
        // count as consumed.
        combined += text.c_str();
        // The 8 covers the timestamp, marker id and length. One comment of 5 letters brings
        // consumed to 2 + 8 + 5 + 1 = 16.
        consumed += 8 + zuv_uint64_t(length);
        uint8_t pad;
        if (length & 1) {
            if (kwo_readb(ft, &pad))
                return unexpected_eof(ft, label);
            ++consumed;
        }
    }
    kwo_debug("%-10s   \"%s\"", label, combined.c_str());
    // The comparison guards the unsigned subtraction: if the comments ran to or past the stated
    // size, nothing is skipped.
    return skip(ft, size > consumed ? size - consumed : 0);
}

// Hands each chunk to its reader until the stream ends or, on a pipe, the sound begins. On
// seekable input the chunks may come in any order. On a pipe whatever follows SSND isn't seen
// here, so a COMM behind the sound counts as missing and stopread meets the rest.
int read_chunks(zuv_format_t* ft, header_t& h)
{
    for (;;) {
        char id[5] = {};
        if (kwo_readbuf(ft, id, 4) != 4) {
            // Running out of ids is the normal end of a seekable file, and an error only if no
            // sound chunk came before.
            if (h.found_ssnd)
                return ZUV_SUCCESS;
            return kwo_fail_eof(ft, ZUV_EHDR, "Missing SSND chunk in AIFF file");
        }
        int rc = ZUV_SUCCESS;
        bool data_follows = false;
        if (!strcmp(id, "COMM")) {
            rc = read_comm(ft, h);
        } else if (!strcmp(id, "SSND")) {
            rc = read_ssnd(ft, h, data_follows);
        } else if (!strcmp(id, "MARK")) {
            rc = read_mark(ft, h);
        } else if (!strcmp(id, "INST")) {
            rc = read_inst(ft, h);
        } else if (!strcmp(id, "APPL")) {
            uint32_t size;
            rc = kwo_readdw(ft, &size);
            if (!rc)
                rc = skip(ft, zuv_uint64_t(size) + (size & 1));
        } else if (!strcmp(id, "ALCH")) {
            uint32_t ignored, size;
            rc = kwo_readdw(ft, &ignored);
            if (!rc)
                rc = kwo_readdw(ft, &size);
            if (!rc)
                rc = skip(ft, size);
        } else if (!strcmp(id, "ANNO")) {
            std::string text;
            rc = read_text_chunk(ft, "Annotation:", text);
            if (!rc)
                zuv_append_comments(&ft->oob.comments, text.c_str());
        } else if (!strcmp(id, "COMT")) {
            std::string text;
            rc = read_comt(ft, text);
            if (!rc && !text.empty())
                zuv_append_comments(&ft->oob.comments, text.c_str());
        } else if (!strcmp(id, "AUTH") || !strcmp(id, "NAME") || !strcmp(id, "(c) ")) {
            // The first letter is enough here, since the three ids begin with 'A', 'N' and '('.
            const char* label = id[0] == 'A' ? "Author:" : id[0] == 'N' ? "Name:" : "Copyright:";
            std::string text;
            rc = read_text_chunk(ft, label, text);
        } else {
            if (kwo_eof(ft))
                return ZUV_SUCCESS;
            kwo_debug("AIFFstartread: ignoring `%s' chunk", id);
            uint32_t size;
            if (kwo_readdw(ft, &size))
                return h.found_ssnd ? ZUV_SUCCESS : kwo_fail_eof(ft, ZUV_EHDR, "Missing SSND chunk in AIFF file");
            rc = skip(ft, size);
        }
        if (rc) {
            // Some readers return a bare failure without a message. This gives those a general one
            // and leaves a more exact error in place.
            if (!ft->zuv_errno)
                kwo_fail_errno(ft, ZUV_EHDR, "AIFF header ends inside the `%s' chunk", id);
            return ZUV_EOF;
        }
        if (data_follows || kwo_eof(ft))
            return ZUV_SUCCESS;
    }
}

// Zero or absurd rates, no channels or no sample size mean a damaged header.
int check_comm(zuv_format_t* ft, const header_t& h)
{
    // Written as a negated range so that anything outside it fails: zero, negative rates, and the
    // infinity read_extended returns for special exponents.
    if (!(h.rate > 0 && h.rate <= k_max_rate))
        return kwo_fail_eof(ft, ZUV_EHDR, "AIFF header has an invalid sample rate");
    if (!h.channels)
        return kwo_fail_eof(ft, ZUV_EHDR, "AIFF header has 0 channels");
    if (!h.sample_size)
        return kwo_fail_eof(ft, ZUV_EHDR, "AIFF header has a sample size of 0 bits");
    return ZUV_SUCCESS;
}

// Rounds the sample size up to a width the raw codec is set up with: 12 bits are read as 16 and 20
// bits as 24. 64 is accepted for floating-point data only.
int bits_from_comm(zuv_format_t* ft, const header_t& h, unsigned& bits)
{
    const unsigned size = h.sample_size;
    if (size <= 8)
        bits = 8;
    else if (size <= 16)
        bits = 16;
    else if (size <= 24)
        bits = 24;
    else if (size <= 32)
        bits = 32;
    else if (size == 64 && h.encoding == ZUV_ENCODING_FLOAT)
        bits = 64;
    else {
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported sample size in AIFF header: %d", int(size));
    }
    return ZUV_SUCCESS;
}

const char* loop_type_name(unsigned type)
{
    // The 0x40 bit is ignored, so 0x41 is named "forward" just like 1.
    switch (type & ~0x40u) {
    case 1: return "forward";
    case 2: return "forward/backward";
    default: return "off";
    }
}

// Joins the two halves of the loop data: INST says which marker ids bound a loop, MARK says where
// those markers are. Either one alone is of no use, so it is ignored with a debug note.
void set_loops(zuv_format_t* ft, const header_t& h)
{
    if (h.found_mark && !h.found_inst) {
        kwo_debug("Ignoring MARK chunk since no INSTR found.");
        return;
    }
    if (!h.found_mark && h.found_inst) {
        kwo_debug("Ignoring INSTR chunk since no MARK found.");
        return;
    }
    if (!h.found_mark)
        return;
    const inst_t& in = h.inst;
    unsigned sustain_begin = 0, sustain_end = 0, release_begin = 0, release_end = 0;
    // Turns the four marker ids into indexes in h.markers. If an id occurs twice, the later marker
    // is used.
    for (unsigned i = 0; i < h.marker_count; ++i) {
        const uint16_t id = h.markers[i].id;
        if (id == in.sustain_begin) sustain_begin = i;
        if (id == in.sustain_end) sustain_end = i;
        if (id == in.release_begin) release_begin = i;
        if (id == in.release_end) release_end = i;
    }
    zuv_instrinfo_t& instr = ft->oob.instr;
    instr.MIDInote = in.base_note;
    instr.MIDIlow = in.low_note;
    instr.MIDIhi = in.high_note;
    instr.nloops = 0;
    // Fills one loop slot from a pair of marker indexes. With markers at 1000 and 5000 the loop
    // gets start 1000 and length 4000.
    auto make_loop = [&](unsigned index, uint16_t mode, unsigned begin, unsigned end) {
        zuv_loopinfo_t& loop = ft->oob.loops[index];
        loop.type = uint8_t(mode);
        // Mode 0 means no loop: the type is stored, but the slot isn't counted.
        if (!mode)
            return;
        loop.start = h.markers[begin].position;
        loop.length = uint32_t(h.markers[end].position - h.markers[begin].position);
        loop.count = 1;
        // loopmode is shared by both loops, so if both are in use the release loop's mode, set
        // last, is the one kept.
        instr.loopmode = uint8_t(mode | 0x40);
        ++instr.nloops;
    };
    // Slot 0 is the sustain loop and slot 1 the release loop, the order in which write_aiff_header
    // stores them again.
    make_loop(0, in.sustain_mode, sustain_begin, sustain_end);
    make_loop(1, in.release_mode, release_begin, release_end);

    if (instr.nloops) {
        kwo_report("AIFF Loop markers:");
        for (unsigned i = 0; i < 2; ++i) {
            const zuv_loopinfo_t& loop = ft->oob.loops[i];
            if (!loop.count)
                continue;
            kwo_report("Loop %d: start: %6lu", int(i), (unsigned long)loop.start);
            kwo_report(" end:   %6lu", (unsigned long)(loop.start + loop.length));
            kwo_report(" count: %6d", int(loop.count));
            kwo_report(" type:  %s", loop_type_name(loop.type));
        }
    }
    kwo_report("Unity MIDI Note: %d", instr.MIDInote);
    kwo_report("Low   MIDI Note: %d", instr.MIDIlow);
    kwo_report("High  MIDI Note: %d", instr.MIDIhi);
}

// Needs the stream to stand right after SSND's fields: startread has just sought there, and a pipe
// was left there by read_chunks.
int skip_offset(zuv_format_t* ft, const header_t& h)
{
    if (h.block_size)
        kwo_warn("AIFF header has invalid blocksize.  Ignoring but expect a premature EOF");
    if (!kwo_fits_in_file(ft, h.offset, 1) || kwo_skipbytes(ft, h.offset)) {
        return kwo_fail_eof(ft, errno ? errno : ZUV_EHDR, "unexpected EOF while skipping AIFF offset");
    }
    return ZUV_SUCCESS;
}

// Reads the chunks into h, puts the stream at the first sample, and only then settles the format.
// Sample data itself is left to kwo_rawread.
int startread(zuv_format_t* ft)
{
    char magic[5] = {};
    if (kwo_readbuf(ft, magic, 4) != 4 || strcmp(magic, "FORM"))
        return kwo_fail_eof(ft, ZUV_EHDR, "AIFF header does not begin with magic word `FORM'");
    uint32_t form_size;
    char type[5] = {};
    if (kwo_readdw(ft, &form_size) || kwo_readbuf(ft, type, 4) != 4 ||
        (strcmp(type, "AIFF") && strcmp(type, "AIFC")))
        return kwo_fail_eof(ft, ZUV_EHDR, "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type");

    header_t h;
    if (read_chunks(ft, h))
        return ZUV_EOF;
    if (ft->seekable) {
        if (h.data_position < 1)
            return kwo_fail_eof(ft, ZUV_EHDR, "AIFF: no sound data on input file");
        if (kwo_seeki(ft, int64_t(h.data_position), SEEK_SET))
            return ZUV_EOF;
    }
    if (skip_offset(ft, h))
        return ZUV_EOF;

    unsigned bits = 0;
    if (h.found_comm) {
        if (check_comm(ft, h) || bits_from_comm(ft, h, bits))
            return ZUV_EOF;
    } else {
        // Without COMM the format has to come from the user, and all four values are needed.
        // h.channels and h.rate stay 0 in this case and are passed on as such.
        if (!ft->signal.channels || !ft->signal.rate || !ft->encoding.encoding ||
            !ft->encoding.bits_per_sample) {
            kwo_report("You must specify # channels, sample rate, signed/unsigned,");
            kwo_report("and 8/16 on the command line.");
            return kwo_fail_eof(ft, ZUV_EFMT, "Bogus AIFF file: no COMM section.");
        }
        bits = ft->encoding.bits_per_sample;
    }
    // The setting is flipped, not set, because its meaning depends on the host: big-endian samples
    // need reversing on a little-endian machine, so `sowt' ones there need none, and the other way
    // round on a big-endian machine.
    if (h.little_endian)
        ft->encoding.reverse_bytes =
            ft->encoding.reverse_bytes == zuv_option_yes ? zuv_option_no : zuv_option_yes;

    const unsigned bytes_per_sample = (bits + 7) / 8;
    // An offset as large as the data leaves no samples; the comparison keeps the subtraction from
    // wrapping.
    const zuv_uint64_t data = h.data_size > h.offset ? h.data_size - h.offset : 0;
    // Counted over all channels and taken from the sound chunk's size, not from COMM's frame
    // count. An SSND size of 4008 with offset 0 holds 4000 bytes, which is 2000 samples of 16
    // bits.
    const zuv_uint64_t samples = data / bytes_per_sample;

    set_loops(ft, h);
    return kwo_check_read_params(ft, h.channels, h.rate, h.found_comm ? h.encoding : ZUV_ENCODING_UNKNOWN,
                                 bits, samples, zuv_false);
}

// A piped input still holds whatever follows the sound data.
int stopread(zuv_format_t* ft)
{
    // read_chunks has already gone through the chunks behind the sound in this case.
    if (ft->seekable)
        return ZUV_SUCCESS;
    for (;;) {
        char id[5] = {};
        uint32_t size;
        // The end of the stream shows as a short id or size, which ends the loop without an error.
        if (kwo_readbuf(ft, id, 4) != 4 || kwo_readdw(ft, &size))
            break;
        kwo_warn("Ignoring AIFF tail chunk: `%s', %u bytes long", id, unsigned(size));
        if (!strcmp(id, "MARK") || !strcmp(id, "INST"))
            kwo_warn("       You're stripping MIDI/loop info!");
        if (kwo_skipbytes(ft, size))
            break;
    }
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------ writing

unsigned bytes_per_sample(const zuv_format_t* ft)
{
    return (ft->encoding.bits_per_sample + 7) / 8;
}

zuv_uint64_t frame_bytes(const zuv_format_t* ft, zuv_uint64_t frames)
{
    // frames is 64 bits wide and comes first, so the whole product is worked out in 64 bits.
    return frames * bytes_per_sample(ft) * ft->signal.channels;
}

// A frame count for the first header, written before the length is known. It stands for just under
// 0x7F000000 bytes of sound: 16-bit stereo has 4 bytes to a frame, which gives 532676608 frames.
// The stopwrite functions replace it if the output can seek.
uint32_t provisional_frames(const zuv_format_t* ft)
{
    return uint32_t(0x7F000000u / (bytes_per_sample(ft) * ft->signal.channels));
}

// Writes the 18 bytes that both kinds of COMM begin with. comm_size is passed in because the
// AIFF-C form goes on with its type and name, which the caller must write straight afterwards.
void write_comm_common(zuv_format_t* ft, uint32_t comm_size, zuv_uint64_t frames)
{
    uint8_t rate[10];
    write_extended(ft->signal.rate, rate);
    kwo_writes(ft, "COMM");
    kwo_writedw(ft, comm_size);
    kwo_writew(ft, ft->signal.channels);
    kwo_writedw(ft, unsigned(std::min(frames, k_max32)));
    kwo_writew(ft, ft->encoding.bits_per_sample);
    kwo_writebuf(ft, rate, sizeof rate);
}

void write_ssnd(zuv_format_t* ft, zuv_uint64_t frames)
{
    kwo_writes(ft, "SSND");
    // The 8 stands for the two zero fields below, offset and block size, the same 8 that read_ssnd
    // takes off.
    kwo_writedw(ft, unsigned(std::min(frame_bytes(ft, frames) + 8, k_max32)));
    kwo_writedw(ft, 0);
    kwo_writedw(ft, 0);
}

// The comments as the one text a COMT chunk holds ("" for none).
std::string comment_text(const zuv_format_t* ft)
{
    if (!ft->oob.comments)
        return {};
    char* text = kwo_cat_comments(ft->oob.comments);
    std::string result = text;
    // The joined text belongs to the caller, so it is freed once the string has its copy.
    free(text);
    return result;
}

// Bytes of the COMT chunk for `text`, header included; 0 for no text.
zuv_uint64_t comment_chunk_bytes(const std::string& text)
{
    // The 18 is made up of 8 for the id and size, 2 for the comment count and 8 for the record's
    // time, marker and length. "hello" takes 18 + 5 + 1 = 24. This has to agree with
    // write_comment_chunk, or the FORM size will be off.
    return text.empty() ? 0 : 18 + text.size() + (text.size() & 1);
}

// The time a comment carries: the build-reproducibility convention's
// SOURCE_DATE_EPOCH when it is set, so that the same input gives the same
// file; none with -R; else now.
uint32_t comment_time()
{
    if (zuv_globals.repeatable)
        return 0;
    if (const char* epoch = getenv("SOURCE_DATE_EPOCH")) {
        char* end;
        const unsigned long long seconds = strtoull(epoch, &end, 10);
        // The value counts only if the whole text is a number; "12x" or an empty setting falls
        // through to the clock. The cap of 2212122495 leaves room for the caller to add
        // k_epoch_offset without wrapping.
        if (end != epoch && !*end)
            return uint32_t(std::min<unsigned long long>(seconds, 0xFFFFFFFFull - k_epoch_offset));
    }
    return uint32_t(time(nullptr));
}

// One comment record holding the text exactly: its length counts the text
// only, and a zero pad byte follows an odd text.
void write_comment_chunk(zuv_format_t* ft, const std::string& text)
{
    if (text.empty())
        return;
    const size_t padded_length = text.size() + (text.size() & 1);
    kwo_writes(ft, "COMT");
    // The 10 is the comment count and the record's three fields; the id and size aren't part of a
    // chunk's size.
    kwo_writedw(ft, unsigned(padded_length + 10));
    kwo_writew(ft, 1);
    kwo_writedw(ft, comment_time() + k_epoch_offset);
    kwo_writew(ft, 0);
    kwo_writew(ft, unsigned(text.size()));
    kwo_writebuf(ft, text.data(), text.size());
    if (text.size() & 1)
        kwo_writeb(ft, 0);
}

// A comment record's length is 16 bits wide: a longer text cannot be kept
// exactly, so it is refused rather than cut.
int check_comment_length(zuv_format_t* ft)
{
    // start_writing calls this before the header goes out, so a refused comment leaves no
    // half-written file header behind.
    const std::string text = comment_text(ft);
    if (text.size() > 65535)
        return kwo_fail_eof(ft, ZUV_EINVAL, "AIFF comments hold at most 65535 bytes, not %zu", text.size());
    return ZUV_SUCCESS;
}

// total is everything after the FORM id and size, the type included. If it doesn't fit 32 bits the
// header gets the largest value and the caller's warning is shown.
void write_form(zuv_format_t* ft, zuv_uint64_t total, const char* type, const char* warning)
{
    kwo_writes(ft, "FORM");
    if (total > k_max32) {
        kwo_warn("%s", warning);
        total = k_max32;
    }
    kwo_writedw(ft, unsigned(total));
    kwo_writes(ft, type);
}

// Writes everything ahead of the samples. SSND has to be last, since the raw writer puts the sound
// directly behind it. header_size has to equal the bytes written after the FORM size, so a change
// to a chunk below must be made there too.
int write_aiff_header(zuv_format_t* ft, zuv_uint64_t frames)
{
    const unsigned bits = ft->encoding.bits_per_sample;
    if (ft->encoding.encoding != ZUV_ENCODING_SIGN2 || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported output encoding/size for AIFF header");

    zuv_instrinfo_t& instr = ft->oob.instr;
    // Changes the count in ft itself, so the header written at the end finds the same number of
    // loops.
    if (instr.nloops > k_max_written_loops)
        instr.nloops = k_max_written_loops;
    const unsigned loops = instr.nloops;

    // 46 is the type (4), COMM (8 + 18) and SSND without its sound (8 + 8). Loops add a MARK chunk
    // of 10 + 16 per loop and an INST chunk of 28, which gives 84 + 16 per loop: 100 for one loop,
    // 116 for two.
    zuv_uint64_t header_size = loops ? 84 + 16 * loops : 46;
    const std::string text = comment_text(ft);
    header_size += comment_chunk_bytes(text);

    write_form(ft, frame_bytes(ft, frames) + header_size, "AIFF", "file size too big for accurate AIFF header");
    write_comment_chunk(ft, text);

    write_comm_common(ft, 18, frames);

    if (loops) {
        kwo_writes(ft, "MARK");
        kwo_writedw(ft, 2 + 16 * loops);
        kwo_writew(ft, 2 * loops);
        for (unsigned i = 0; i < loops; ++i) {
            const zuv_loopinfo_t& loop = ft->oob.loops[i];
            // Each loop gets two markers of 8 bytes, an id, a position and an empty name. Begin
            // markers have ids 1 and 2, end markers 3 and 4, and INST below refers to them by
            // these numbers.
            kwo_writew(ft, i + 1);
            kwo_writedw(ft, unsigned(std::min(loop.start, k_max32)));
            // An empty name is a count byte of 0 and its pad byte, written here as one word.
            kwo_writew(ft, 0);
            kwo_writew(ft, i + 3);
            kwo_writedw(ft, unsigned(std::min(loop.start + loop.length, k_max32)));
            kwo_writew(ft, 0);
        }
        kwo_writes(ft, "INST");
        kwo_writedw(ft, 20);
        // The eight bytes from here to the first loop word must keep their order: read_inst finds
        // the base, low and high notes at bytes 0, 2 and 3, and the loops from byte 8.
        kwo_writeb(ft, uint8_t(instr.MIDInote));
        kwo_writeb(ft, 0);
        kwo_writeb(ft, uint8_t(instr.MIDIlow));
        kwo_writeb(ft, uint8_t(instr.MIDIhi));
        kwo_writeb(ft, 1);
        kwo_writeb(ft, 127);
        kwo_writew(ft, 0);
        // Sustain loop: its type, then marker 1 as the beginning and marker 3 as the end.
        kwo_writew(ft, ft->oob.loops[0].type);
        kwo_writew(ft, 1);
        kwo_writew(ft, 3);
        if (loops == 2) {
            kwo_writew(ft, ft->oob.loops[1].type);
            kwo_writew(ft, 2);
            kwo_writew(ft, 4);
        } else {
            // With a single loop the release loop gets mode 0, which set_loops reads as unused.
            kwo_writew(ft, 0);
            kwo_writew(ft, 0);
            kwo_writew(ft, 0);
        }
    }

    write_ssnd(ft, frames);
    // The writes above aren't checked one by one; the stream's error state is tested once for all
    // of them.
    return kwo_error(ft) ? kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write AIFF header") : ZUV_SUCCESS;
}

// Like write_aiff_header, but adds FVER and extends COMM with a compression type and its name. The
// type is settled first, because the name's length goes into both the COMM and the FORM size.
int write_aifc_header(zuv_format_t* ft, zuv_uint64_t frames, bool sowt)
{
    const unsigned bits = ft->encoding.bits_per_sample;
    const char* type;
    const char* name;
    zuv_uint64_t header_size;
    const bool pcm = ft->encoding.encoding == ZUV_ENCODING_SIGN2 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (pcm && sowt) {
        type = "sowt";
        name = "";
    } else if (pcm) {
        type = "NONE";
        name = "not compressed";
    } else if (ft->encoding.encoding == ZUV_ENCODING_FLOAT && bits == 32) {
        type = "fl32";
        name = "32-bit floating point";
    } else if (ft->encoding.encoding == ZUV_ENCODING_FLOAT && bits == 64) {
        type = "fl64";
        name = "64-bit floating point";
    } else {
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported output encoding/size for AIFC header");
    }
    const size_t name_length = strlen(name);
    // FVER, COMM with the type and its name as a padded pascal string, SSND's fields.
    const unsigned comm_size = unsigned(18 + 4 + 1 + name_length + !(name_length & 1));
    // The FORM type, FVER, COMM's id and size, its body, and SSND without its sound. For "not
    // compressed" the body is 18 + 4 + 1 + 14 + 1 = 38, which makes 78.
    header_size = 4 + 12 + 8 + comm_size + 16;
    const std::string text = comment_text(ft);
    header_size += comment_chunk_bytes(text);

    write_form(ft, frame_bytes(ft, frames) + header_size, "AIFC", "file size too big for accurate AIFC header");
    kwo_writes(ft, "FVER");
    kwo_writedw(ft, 4);
    kwo_writedw(ft, k_aifc_version);
    write_comment_chunk(ft, text);
    write_comm_common(ft, comm_size, frames);
    kwo_writes(ft, type);
    // The name is stored with a leading count byte, which read_comm skips along with the name.
    kwo_writeb(ft, unsigned(name_length));
    kwo_writes(ft, name);
    if (!(name_length & 1))  // the count byte and the name fill a whole number of words
        kwo_writeb(ft, 0);
    write_ssnd(ft, frames);
    return kwo_error(ft) ? kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write AIFC header") : ZUV_SUCCESS;
}

int start_raw(zuv_format_t* ft)
{
    // What this reader takes back is what may be written.
    if (!(ft->signal.rate > 0 && ft->signal.rate <= k_max_rate))
        return kwo_fail_eof(ft, ZUV_EINVAL, "AIFF files here hold sample rates up to %gHz, not %gHz", k_max_rate,
                            ft->signal.rate);
    return kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0);
}

bool is_pcm(const zuv_format_t* ft)
{
    return ft->encoding.encoding == ZUV_ENCODING_SIGN2;
}

// Whether the samples go out least significant byte first (-L, -x).
bool samples_little_endian(const zuv_format_t* ft)
{
    const bool reversed = ft->encoding.reverse_bytes == zuv_option_yes;
    // Samples leave in the host's order unless reversed. A little-endian host without reversal
    // gives true, and with it false; a big-endian host gives the opposite.
    return (std::endian::native == std::endian::little) != reversed;
}

// Header fields are big-endian whatever order the samples take; the stream's
// byte order goes back to the samples' when the header is done.
class big_endian_fields {
public:
    explicit big_endian_fields(zuv_format_t* ft) : ft_(ft), saved_(ft->encoding.reverse_bytes)
    {
        // Reversing is needed on a little-endian host and must be off on a big-endian one,
        // whatever the samples' own setting was.
        ft->encoding.reverse_bytes = std::endian::native == std::endian::little ? zuv_option_yes : zuv_option_no;
    }
    ~big_endian_fields() { ft_->encoding.reverse_bytes = saved_; }
    // Not copyable, because each copy would put the saved order back when it goes out of scope.
    big_endian_fields(const big_endian_fields&) = delete;
    big_endian_fields& operator=(const big_endian_fields&) = delete;

private:
    zuv_format_t* ft_;
    zuv_option_t saved_;
};

// Plain AIFF has big-endian samples only; little-endian ones make the file
// AIFF-C with `sowt' samples.
int write_header(zuv_format_t* ft, zuv_uint64_t frames, bool aifc)
{
    // Must be worked out before the next line: once fields has switched the stream to big-endian,
    // samples_little_endian would return false and `sowt' would never be chosen.
    const bool sowt = samples_little_endian(ft) && is_pcm(ft);
    big_endian_fields fields(ft);
    // Used both at the start and for the rewrite, so both headers are of the same kind. They must
    // also have the same length, since the second is laid over the first and the samples follow
    // directly. Comments, loops and encoding therefore have to stay as they were while the file is
    // written.
    return aifc || sowt ? write_aifc_header(ft, frames, sowt) : write_aiff_header(ft, frames);
}

int start_writing(zuv_format_t* ft, bool aifc)
{
    // Both checks come before the first header byte, so an unusable rate or comment fails before a
    // header is written.
    if (start_raw(ft) || check_comment_length(ft))
        return ZUV_EOF;
    if (samples_little_endian(ft)) {
        // `sowt' covers integer samples only, so there is no type under which little-endian
        // floating-point data could be labelled.
        if (!is_pcm(ft))
            return kwo_fail_eof(ft, ZUV_EFMT, "AIFF-C holds floating-point samples big-endian only");
        if (!aifc)
            kwo_warn("AIFF holds big-endian samples only: writing AIFF-C with little-endian (`sowt') samples");
    }
    return write_header(ft, provisional_frames(ft), aifc);
}

int aiff_startwrite(zuv_format_t* ft)
{
    return start_writing(ft, false);
}

int aifc_startwrite(zuv_format_t* ft)
{
    return start_writing(ft, true);
}

// What the stopwrite functions do next. keep_header isn't a failure by itself: the file is then
// complete apart from its provisional lengths.
enum rewrite_t { rewrite_header, keep_header, rewrite_failed };

// Pads odd 8-bit mono data to a whole word and rewinds for the true header.
// A stream that cannot seek (a pipe) keeps the header as first written: the
// sound is all there, and readers take it to the end of the stream.
rewrite_t prepare_rewrite(zuv_format_t* ft, const char* rewind_failure)
{
    // Only one-byte frames can leave an odd number of bytes when the sample count is odd; 8-bit
    // stereo always fills whole words. The byte must be written before the rewind, while the
    // stream is still at the end of the sound.
    if ((ft->olength & 1) && ft->encoding.bits_per_sample == 8 && ft->signal.channels == 1) {
        const zuv_sample_t zero = 0;
        kwo_rawwrite(ft, &zero, 1);
    }
    if (!ft->seekable) {
        kwo_warn("Length in output AIFF header will be wrong since can't seek to fix it");
        return keep_header;
    }
    if (kwo_seeki(ft, 0, SEEK_SET)) {
        kwo_fail_errno(ft, errno, "%s", rewind_failure);
        return rewrite_failed;
    }
    return rewrite_header;
}

int aiff_stopwrite(zuv_format_t* ft)
{
    switch (prepare_rewrite(ft, "can't rewind output file to rewrite AIFF header")) {
    // olength counts samples of all channels, so 2000 stereo samples make 1000 frames. The true
    // count replaces the provisional one.
    case rewrite_header: return write_header(ft, ft->olength / ft->signal.channels, false);
    // With no header to rewrite, this is the last chance to report a write that failed earlier.
    case keep_header: return kwo_error(ft) ? kwo_fail_eof(ft, errno, "write error") : ZUV_SUCCESS;
    case rewrite_failed: break;
    }
    return ZUV_EOF;
}

int aifc_stopwrite(zuv_format_t* ft)
{
    switch (prepare_rewrite(ft, "can't rewind output file to rewrite AIFC header")) {
    case rewrite_header: return write_header(ft, ft->olength / ft->signal.channels, true);
    case keep_header: return kwo_error(ft) ? kwo_fail_eof(ft, errno, "write error") : ZUV_SUCCESS;
    case rewrite_failed: break;
    }
    return ZUV_EOF;
}

}  // namespace

const zuv_format_handler_t* kwo_aiff_format_fn(void)
{
    static const char* const names[] = {"aiff", "aif", nullptr};
    // An encoding followed by its sizes up to a 0, with another 0 to end the list. These are the
    // sizes write_aiff_header accepts, so a size added here needs support there.
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 32, 24, 16, 8, 0, 0};
    // Only the headers are handled in this file's functions; reading, writing and seeking in the
    // sound use the raw codec directly.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "AIFF files used on Apple IIc/IIgs and SGI",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN,
        .startread = startread,
        .read = kwo_rawread,
        .stopread = stopread,
        .startwrite = aiff_startwrite,
        .write = kwo_rawwrite,
        .stopwrite = aiff_stopwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
    };
    return &handler;
}

const zuv_format_handler_t* kwo_aifc_format_fn(void)
{
    static const char* const names[] = {"aifc", "aiffc", nullptr};
    // Two groups, each an encoding with its sizes up to a 0, then the closing 0. They match the
    // cases write_aifc_header has a compression type for.
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 32, 24, 16, 8, 0,
        ZUV_ENCODING_FLOAT, 32, 64, 0,
        0};
    // Reading is the same as for plain AIFF, since startread accepts both FORM types. Only the
    // start and end of writing differ, by asking for the AIFF-C header.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "AIFF-C (not compressed), defined in DAVIC 1.4 Part 9 Annex B",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN,
        .startread = startread,
        .read = kwo_rawread,
        .stopread = stopread,
        .startwrite = aifc_startwrite,
        .write = kwo_rawwrite,
        .stopwrite = aifc_stopwrite,
        .seek = kwo_rawseek,
        .write_formats = write_formats,
    };
    return &handler;
}
