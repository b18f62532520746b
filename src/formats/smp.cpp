// Turtle Beach SampleVision files: a 112-byte text header, a sample count,
// 16-bit little-endian mono samples, then a trailer of 8 loops, 8 markers,
// the MIDI note and the rate. The trailer and the count are written at close.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Converts between the library's samples and 16-bit words, keeping its own count of samples
// because a trailer follows them. Reading has to visit the trailer first, since the rate is stored
// there, and then seeks back to the samples; the count in the private record stops reads before
// the trailer. Writing puts down a zero count, adds up what is written, and at close appends the
// trailer before going back to fill in the count. Both directions therefore need a seekable file.
constexpr char k_magic[] = "SOUND SAMPLE DATA ";
constexpr char k_version[] = "2.1 ";
constexpr size_t k_id_bytes = 18, k_version_bytes = 4, k_comments_bytes = 60, k_name_bytes = 30;
constexpr size_t k_header_bytes = k_id_bytes + k_version_bytes + k_comments_bytes + k_name_bytes;
constexpr unsigned k_loops = 8, k_markers = 8;
constexpr size_t k_marker_name_bytes = 10;
// Serves both as the filler for unused loops and markers and as the ceiling in clamp32.
constexpr uint32_t k_none = 0xFFFFFFFF;
constexpr size_t k_chunk = 4096;

struct smp_priv_t {
    zuv_uint64_t NoOfSamps;  // left to read, or written so far
    // Byte offset of the first sample, set by startread and used by seek as its base.
    zuv_uint64_t dataStart;
};

smp_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<smp_priv_t>(ft);
}

// Length of a blank-padded text field without its trailing blanks (and
// without anything after a terminating zero byte).
int trimmed_length(const char* field, size_t size)
{
    // Cutting at a zero byte comes first, so blanks just before it are trimmed too. A field of
    // blanks gives 0. The result is an int because it is passed as a "%.*s" precision.
    size = strnlen(field, size);
    while (size && field[size - 1] == ' ')
        --size;
    return int(size);
}

// A loop as the trailer stores it, with an end position where zuv_loopinfo_t has a length. It is
// filled field by field, since the 11 bytes in the file do not match the padded layout in memory.
struct trailer_loop_t {
    uint32_t start, end;
    uint8_t type;
    uint16_t count;
};

int trailer_eof(zuv_format_t* ft)
{
    return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in SMP trailer");
}

const char* loop_type_text(unsigned type)
{
    switch (type) {
    case 1: return "type:  forward";
    case 0: return "type:  off";
    case 2: return "type:  forward/backward";
    default: return nullptr;
    }
}

// Reads the trailer strictly in file order, from the position just after the last sample. Marker
// names, marker positions, smpte and cycle are read only to move past them; the loops, note and
// rate go back to the caller.
int read_trailer(zuv_format_t* ft, trailer_loop_t loops[k_loops], uint8_t& midi_note, uint32_t& rate)
{
    uint16_t reserved;
    if (kwo_readw(ft, &reserved))
        return trailer_eof(ft);
    for (unsigned i = 0; i < k_loops; ++i)
        if (kwo_readdw(ft, &loops[i].start) || kwo_readdw(ft, &loops[i].end) || kwo_readb(ft, &loops[i].type) ||
            kwo_readw(ft, &loops[i].count))
            return trailer_eof(ft);
    for (unsigned i = 0; i < k_markers; ++i) {
        char name[k_marker_name_bytes];
        uint32_t position;
        if (kwo_readbuf(ft, name, sizeof name) != sizeof name || kwo_readdw(ft, &position))
            return trailer_eof(ft);
    }
    uint32_t smpte, cycle;
    if (kwo_readb(ft, &midi_note) || kwo_readdw(ft, &rate) || kwo_readdw(ft, &smpte) || kwo_readdw(ft, &cycle))
        return trailer_eof(ft);
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "SMP input file must be a file, not a pipe");
    char header[k_header_bytes];
    if (kwo_readbuf(ft, header, sizeof header) != sizeof header)
        return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in SMP header");
    // Compares 17 of the 18 bytes, so the final blank of the magic may differ. The version is
    // compared in full.
    if (memcmp(header, k_magic, k_id_bytes - 1))
        return kwo_fail_eof(ft, ZUV_EHDR, "SMP header does not begin with magic word %s", k_magic);
    if (memcmp(header + k_id_bytes, k_version, k_version_bytes))
        return kwo_fail_eof(ft, ZUV_EHDR, "SMP header is not version %s", k_version);
    const char* comments = header + k_id_bytes + k_version_bytes;
    const char* name = comments + k_comments_bytes;
    // Room for the longest case: a 30-byte name, the colon and blank, 60 bytes of comments and the
    // closing zero, 93 in all.
    char text[k_name_bytes + 2 + k_comments_bytes + 1];
    snprintf(text, sizeof text, "%.*s: %.*s", trimmed_length(name, k_name_bytes), name,
             trimmed_length(comments, k_comments_bytes), comments);
    zuv_append_comments(&ft->oob.comments, text);

    uint32_t count;
    if (kwo_readdw(ft, &count))
        return kwo_fail_eof(ft, ZUV_EHDR, "unexpected EOF in SMP header");
    smp_priv_t& p = priv(ft);
    p.dataStart = kwo_tell(ft);
    // Widening before doubling keeps large counts intact: 4294967295 samples are 8589934590 bytes,
    // which 32 bits cannot hold.
    if (kwo_seeki(ft, int64_t(count) * 2, SEEK_CUR))
        return kwo_fail_eof(ft, errno, "SMP unable to seek to trailer");

    trailer_loop_t loops[k_loops];
    uint8_t midi_note;
    uint32_t rate;
    if (read_trailer(ft, loops, midi_note, rate))
        return ZUV_EOF;
    unsigned active = 0;
    for (unsigned i = 0; i < k_loops; ++i) {
        zuv_loopinfo_t& loop = ft->oob.loops[i];
        loop.start = loops[i].start;
        // An end before its start gives length 0 instead of wrapping around. The unused loops
        // stopwrite writes, with start 0xFFFFFFFF and end 0, take this path.
        loop.length = loops[i].end >= loops[i].start ? loops[i].end - loops[i].start : 0;
        loop.type = loops[i].type;
        loop.count = loops[i].count;
        // Counts any nonzero type, including those loop_type_text has no text for.
        active += loops[i].type != 0;
    }
    if (kwo_seeki(ft, int64_t(p.dataStart), SEEK_SET))
        return kwo_fail_eof(ft, errno, "SMP unable to seek back to start of sample data");

    ft->signal.rate = rate;
    ft->signal.channels = 1;
    ft->encoding.encoding = ZUV_ENCODING_SIGN2;
    ft->encoding.bits_per_sample = 16;
    // When the caller asked to ignore the length it becomes 0, while NoOfSamps below still takes
    // the count from the file and bounds the reads.
    ft->signal.length = ft->signal.length == ZUV_IGNORE_LENGTH ? 0 : count;
    ft->data_start = p.dataStart;
    p.NoOfSamps = count;

    kwo_report("SampleVision trailer:");
    for (unsigned i = 0; i < k_loops; ++i) {
        kwo_report("Loop %lu: start: %6d", (unsigned long)i, int(loops[i].start));
        kwo_report(" end:   %6d", int(loops[i].end));
        kwo_report(" count: %6d", int(loops[i].count));
        if (const char* type = loop_type_text(loops[i].type))
            kwo_report("%s", type);
    }
    kwo_report("MIDI Note number: %d", int(midi_note));

    zuv_instrinfo_t& instr = ft->oob.instr;
    instr.nloops = active;
    instr.loopmode = active ? 0x20 : 0;
    instr.MIDInote = instr.MIDIlow = instr.MIDIhi = int8_t(midi_note);
    return ZUV_SUCCESS;
}

size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    smp_priv_t& p = priv(ft);
    uint16_t words[k_chunk];
    size_t done = 0;
    while (done < len && p.NoOfSamps) {
        // The third limit keeps a read from running into the trailer, whose bytes would otherwise
        // be returned as sound.
        const size_t want = size_t(std::min<zuv_uint64_t>({len - done, k_chunk, p.NoOfSamps}));
        const size_t got = kwo_read_w_buf(ft, words, want);
        // Puts the 16 bits at the top of the 32-bit sample: 0x0001 becomes 65536 and 0x8000 the
        // most negative value. The shift is done unsigned so that it cannot overflow an int.
        for (size_t i = 0; i < got; ++i)
            buf[done + i] = zuv_sample_t(uint32_t(words[i]) << 16);
        done += got;
        p.NoOfSamps -= got;
        if (got < want)
            break;
    }
    return done;
}

// The offset counts samples, two bytes each: with dataStart at 116, offset 100 goes to byte 316.
// An offset equal to the length is accepted and leaves nothing to read. The second test keeps the
// byte position within int64_t.
int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    smp_priv_t& p = priv(ft);
    if (offset > ft->signal.length || offset > (zuv_uint64_t(INT64_MAX) - p.dataStart) / 2)
        return kwo_fail_eof(ft, ZUV_EINVAL, "seek past the end of the samples");
    ft->zuv_errno = kwo_seeki(ft, int64_t(p.dataStart + 2 * offset), SEEK_SET);
    // The count left to read changes only when the seek worked, so it stays in step with the file
    // position.
    if (ft->zuv_errno == 0)
        p.NoOfSamps = ft->signal.length - offset;
    return ft->zuv_errno;
}

int startwrite(zuv_format_t* ft)
{
    // The limit is the largest value of the 32-bit rate field that stopwrite fills in.
    if (kwo_check_write_rate(ft, 4294967295.0))
        return ZUV_EOF;
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "Output .smp file must be a file, not a pipe");
    char header[k_header_bytes];
    memcpy(header, k_magic, k_id_bytes);
    memcpy(header + k_id_bytes, k_version, k_version_bytes);
    char* comments = header + k_id_bytes + k_version_bytes;
    snprintf(comments, k_comments_bytes, "%-59s", "Converted using Zuv.");
    char* name = comments + k_comments_bytes;
    // The name field is blank-padded and needs no closing zero, so joined comments may fill all 30
    // bytes; anything longer is cut.
    memset(name, ' ', k_name_bytes);
    if (char* joined = kwo_cat_comments(ft->oob.comments)) {
        memcpy(name, joined, std::min(strlen(joined), k_name_bytes));
        free(joined);
    }
    if (kwo_writebuf(ft, header, sizeof header) != sizeof header)
        return kwo_fail_eof(ft, errno, "SMP: Can't write header completely");
    // Holds the place of the sample count, right after the 112-byte text header, until stopwrite
    // returns to it.
    if (kwo_writedw(ft, 0))
        return kwo_fail_eof(ft, errno, "SMP: Can't write header completely");
    priv(ft).NoOfSamps = 0;
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    uint16_t words[k_chunk];
    size_t done = 0;
    while (done < len) {
        const size_t n = std::min(len - done, k_chunk);
        for (size_t i = 0; i < n; ++i)
            words[i] = uint16_t(ZUV_SAMPLE_TO_SIGNED(16, buf[done + i], ft->clips));
        const size_t put = kwo_write_w_buf(ft, words, n);
        done += put;
        if (put < n)
            break;
    }
    // Adds only the samples really written, so after a short write the stored count still matches
    // the data.
    priv(ft).NoOfSamps += done;
    return done;
}

// Values too large for 32 bits stick at 4294967295; a plain cast would turn 5000000000 into
// 705032704.
unsigned clamp32(zuv_uint64_t v)
{
    return unsigned(std::min<zuv_uint64_t>(v, k_none));
}

// Expects the file position to be just after the last sample, so the trailer has to be written
// before the seek back to the count.
int stopwrite(zuv_format_t* ft)
{
    const smp_priv_t& p = priv(ft);
    kwo_writew(ft, 0);
    for (unsigned i = 0; i < k_loops; ++i) {
        const zuv_loopinfo_t& loop = ft->oob.loops[i];
        if (loop.type) {
            kwo_writedw(ft, clamp32(loop.start));
            kwo_writedw(ft, clamp32(loop.start + loop.length));
            kwo_writeb(ft, loop.type);
            kwo_writew(ft, loop.count);
        } else {
            kwo_writedw(ft, k_none);
            kwo_writedw(ft, 0);
            kwo_writeb(ft, 0);
            kwo_writew(ft, 0);
        }
    }
    // A failed marker name ends the markers and skips the note and rate. The sample count is still
    // stored after that, and the failure is returned at the end.
    bool marker_failed = false;
    for (unsigned i = 0; i < k_markers && !marker_failed; ++i) {
        marker_failed = kwo_writebuf(ft, "          ", k_marker_name_bytes) != k_marker_name_bytes;
        if (marker_failed)
            kwo_fail_errno(ft, ZUV_EHDR, "EOF in SMP");
        else
            kwo_writedw(ft, k_none);
    }
    if (!marker_failed) {
        kwo_writeb(ft, 60);
        // The field holds whole numbers, so a fraction is dropped: 22050.5 is stored as 22050.
        kwo_writedw(ft, unsigned(ft->signal.rate));
        kwo_writedw(ft, 0);
        kwo_writedw(ft, k_none);
    }
    if (kwo_seeki(ft, int64_t(k_header_bytes), SEEK_SET))
        return kwo_fail_eof(ft, errno, "SMP unable to seek back to save size");
    if (kwo_writedw(ft, clamp32(p.NoOfSamps)))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "SMP: can't write the sample count");
    return marker_failed ? ZUV_EOF : ZUV_SUCCESS;
}

}  // namespace

// Uses its own read, write and seek functions in place of the raw ones, as these maintain
// NoOfSamps. The priv_size entry must match the record that priv() returns.
const zuv_format_handler_t* kwo_smp_format_fn(void)
{
    static const char* const names[] = {"smp", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 16, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Turtle Beach SampleVision",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = read_samples,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(smp_priv_t),
    };
    return &handler;
}
