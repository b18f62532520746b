// Amiga 8SVX: an IFF FORM whose BODY holds each channel's 8-bit samples as
// one block, channel after channel. Reading seeks between the blocks;
// writing collects each channel in a temporary file and writes the whole
// file front to back at the end, so the output itself never seeks.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Sizes the per-channel arrays below and matches the four CHAN bits that startread looks at.
constexpr unsigned k_max_channels = 4;
constexpr size_t k_piece = 512;
// The header ahead of the samples; the FORM size counts it from offset 8.
constexpr zuv_uint64_t k_form_overhead = 92;
constexpr zuv_uint64_t k_max32 = 0xFFFFFFFF;

struct svx_priv_t {
    zuv_uint64_t nsamples;  // BODY size when reading, samples written when writing
    zuv_uint64_t left;      // samples of all channels not yet read
    zuv_uint64_t ch0_pos;   // file offset of channel 0's next unread byte
    // One piece of each channel, held until all channels are in and can be interleaved.
    int8_t buf[k_max_channels][k_piece];
    // Open from startwrite until stopwrite has copied the channel or an error closes it. Null
    // marks a slot with nothing to close.
    FILE* tmp[k_max_channels];
    bool warned_size;
};

svx_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<svx_priv_t>(ft);
}

// ------------------------------------------------------------------ reading

bool read_id(zuv_format_t* ft, char id[5])
{
    // An id with a NUL byte in it comes out shorter than 4 characters and is refused like a short
    // read.
    return kwo_reads(ft, id, 4) == ZUV_SUCCESS && strlen(id) == 4;
}

// ANNO and NAME: shown while debugging, not kept.
int read_text_chunk(zuv_format_t* ft)
{
    uint32_t size;
    if (kwo_readdw(ft, &size))
        return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");
    // Chunks are padded to an even length, so a size of 5 takes 6 bytes. The sum is 64 bits wide
    // because 0xFFFFFFFF plus its pad byte would wrap to 0 in 32.
    const zuv_uint64_t padded = zuv_uint64_t(size) + (size & 1);
    // The size comes from the file, so it is checked against what the file can hold before the
    // text starts to grow.
    if (!kwo_fits_in_file(ft, padded, 1))
        return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");
    char text[1024];
    zuv_uint64_t n = padded;
    std::string shown;
    while (n) {
        const size_t want = size_t(std::min<zuv_uint64_t>(n, sizeof text));
        if (kwo_readbuf(ft, text, want) != want)
            return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");
        shown.append(text, want);
        n -= want;
    }
    kwo_debug("%s", shown.c_str());
    return ZUV_SUCCESS;
}

int skip_chunk(zuv_format_t* ft)
{
    uint32_t size;
    if (kwo_readdw(ft, &size))
        return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");
    const zuv_uint64_t padded = zuv_uint64_t(size) + (size & 1);
    if (!kwo_fits_in_file(ft, padded, 1) || kwo_seeki(ft, int64_t(padded), SEEK_CUR))
        return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");
    return ZUV_SUCCESS;
}

// Walks the chunks up to BODY and leaves the file position at the first sample. Nothing after BODY
// is looked at, so VHDR and CHAN have to come before it.
int startread(zuv_format_t* ft)
{
    // read_samples jumps between the channel blocks for each piece, which a pipe can't do.
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EINVAL, "8svx input file must be a file, not a pipe");
    char id[5];
    uint32_t form_size;
    if (!read_id(ft, id) || strcmp(id, "FORM"))
        return kwo_fail_eof(ft, ZUV_EHDR, "Header did not begin with magic word `FORM'");
    if (kwo_readdw(ft, &form_size) || !read_id(ft, id) || strcmp(id, "8SVX"))
        return kwo_fail_eof(ft, ZUV_EHDR, "'FORM' chunk does not specify `8SVX' as type");

    // Zero doubles as "no VHDR seen yet": it picks the message when the ids run out and is refused
    // once BODY is found.
    uint16_t rate = 0;
    // A file without a CHAN chunk is mono.
    unsigned channels = 1;
    for (;;) {
        if (!read_id(ft, id)) {
            return kwo_fail_eof(ft, ZUV_EHDR, "%s", rate ? "BODY chunk not found" : "Invalid sample rate");
        }
        if (!strcmp(id, "BODY"))
            break;
        if (!strcmp(id, "VHDR")) {
            uint32_t size;
            uint8_t compression;
            if (kwo_readdw(ft, &size) || size != 20)
                return kwo_fail_eof(ft, ZUV_EHDR, "VHDR chunk has bad size");
            // These reads add up to the 20 bytes checked above: 12 + 2 + 1 + 1 + 4. A change to
            // one has to keep the sum, or the next id is read from the wrong place.
            if (kwo_skipbytes(ft, 12) || kwo_readw(ft, &rate) || kwo_skipbytes(ft, 1) ||
                kwo_readb(ft, &compression) || kwo_skipbytes(ft, 4))
                return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");
            if (compression)
                return kwo_fail_eof(ft, ZUV_EFMT, "Unsupported data compression");
        } else if (!strcmp(id, "ANNO") || !strcmp(id, "NAME")) {
            if (read_text_chunk(ft))
                return ZUV_EOF;
        } else if (!strcmp(id, "CHAN")) {
            uint32_t size, mask;
            if (kwo_readdw(ft, &size) || size != 4 || kwo_readdw(ft, &mask))
                return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");
            // Each of the low four bits stands for one channel: mask 6 gives 2, mask 15 gives 4
            // and mask 2 gives 1, the masks write_header uses.
            channels = unsigned(__builtin_popcount(mask & 0xF));
        } else if (skip_chunk(ft)) {
            return ZUV_EOF;
        }
    }
    if (!rate)
        return kwo_fail_eof(ft, ZUV_EHDR, "Invalid sample rate");
    uint32_t body_size;
    if (kwo_readdw(ft, &body_size))
        return kwo_fail_eof(ft, ZUV_EHDR, "Couldn't read all of header");

    svx_priv_t& p = priv(ft);
    p.nsamples = body_size;
    p.left = body_size;
    p.ch0_pos = kwo_tell(ft);
    ft->data_start = p.ch0_pos;
    ft->encoding.encoding = ZUV_ENCODING_SIGN2;
    ft->encoding.bits_per_sample = 8;
    // At 8 bits a sample is one byte, so the BODY size is also the sample count over all channels.
    ft->signal.length = ft->signal.length == ZUV_IGNORE_LENGTH ? 0 : body_size;
    ft->signal.channels = channels;
    ft->signal.rate = rate;
    return ZUV_SUCCESS;
}

// Fills buf with whole interleaved frames; n counts samples of all channels. In a stereo BODY of
// 2000 bytes each block is 1000 long, so channel 1's next byte lies 1000 after ch0_pos. A request
// for 1500 samples gives 750 frames, read as pieces of 512 and 238, after which ch0_pos has moved
// by 750 and left is 500.
size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t n)
{
    svx_priv_t& p = priv(ft);
    // Keeps the divisions below away from zero and the index within buf, whatever count the signal
    // carries.
    const unsigned channels = std::clamp(ft->signal.channels, 1u, k_max_channels);
    const zuv_uint64_t frames = std::min<zuv_uint64_t>(p.left / channels, n / channels);
    const zuv_uint64_t block = p.nsamples / channels;
    zuv_uint64_t done = 0;
    while (done < frames) {
        const size_t piece = size_t(std::min<zuv_uint64_t>(frames - done, k_piece));
        for (unsigned c = 0; c < channels; ++c) {
            const zuv_uint64_t at = p.ch0_pos + c * block;
            // On a failure the frames of earlier pieces are still returned. left and ch0_pos have
            // not moved for the failed piece, since they change only after every channel of it was
            // read.
            if (at > zuv_uint64_t(INT64_MAX) || kwo_seeki(ft, int64_t(at), SEEK_SET) ||
                kwo_readbuf(ft, p.buf[c], piece) != piece)
                return size_t(done * channels);
        }
        zuv_sample_t* out = buf + done * channels;
        // The byte becomes the top 8 bits of the sample, so 0x80 turns into 0x80000000, the most
        // negative value. Going through unsigned types keeps the sign from spreading and avoids
        // shifting a negative number.
        for (size_t i = 0; i < piece; ++i)
            for (unsigned c = 0; c < channels; ++c)
                *out++ = zuv_sample_t(uint32_t(uint8_t(p.buf[c][i])) << 24);
        p.left -= zuv_uint64_t(channels) * piece;
        p.ch0_pos += piece;
        done += piece;
    }
    return size_t(frames * channels);
}

// ------------------------------------------------------------------ writing

void close_temporaries(svx_priv_t& p)
{
    for (FILE*& f : p.tmp)
        if (f) {
            fclose(f);
            // f refers to the slot itself, so clearing it lets a later call pass over this file
            // instead of closing it twice.
            f = nullptr;
        }
}

int startwrite(zuv_format_t* ft)
{
    svx_priv_t& p = priv(ft);
    for (unsigned c = 0; c < ft->signal.channels && c < k_max_channels; ++c) {
        p.tmp[c] = kwo_tmpfile();
        if (!p.tmp[c]) {
            // Saved first because fclose may change errno.
            const int code = errno;
            close_temporaries(p);
            return kwo_fail_eof(ft, code, "Can't open channel output file");
        }
    }
    p.nsamples = 0;
    return ZUV_SUCCESS;
}

// Deals the interleaved samples out to the channel files by i % channels, which relies on buf
// starting at a frame boundary.
size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    svx_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    // The FORM size is 32 bits: stop before it would wrap.
    const zuv_uint64_t room = k_max32 - k_form_overhead - 1 - p.nsamples;
    // The 1 taken off room leaves space for the pad byte after an odd BODY. An empty file has room
    // for 4294967202 samples.
    if (len > room) {
        if (!p.warned_size) {
            kwo_warn("file size too big for 8SVX header; audio truncated");
            p.warned_size = true;
        }
        // Cut to whole frames: with 4 channels a room of 4294967202 becomes 4294967200.
        len = size_t(room - room % channels);
    }
    for (size_t i = 0; i < len; ++i) {
        const int v = ZUV_SAMPLE_TO_SIGNED(8, buf[i], ft->clips);
        if (putc(uint8_t(v), p.tmp[i % channels]) == EOF) {
            kwo_fail_errno(ft, errno, "Can't write channel output file");
            // Only complete frames count. If stereo fails at i = 7, len becomes 6, and the byte
            // already written for channel 0 is passed over later because stopwrite copies by
            // nsamples.
            len = i - i % channels;
            break;
        }
    }
    p.nsamples += len;
    return len;
}

int write_header(zuv_format_t* ft)
{
    const svx_priv_t& p = priv(ft);
    const unsigned channels = ft->signal.channels;
    char anno[33];
    // Padded with blanks to exactly 32 characters; the 33rd byte is the NUL, which isn't written.
    snprintf(anno, sizeof anno, "%-32s", "File created by Zuvomatic");
    // The rate field is 16 bits wide, so 96000 is stored as 65535 instead of wrapping.
    const double rate = std::min(std::floor(ft->signal.rate + 0.5), 65535.0);
    kwo_writes(ft, "FORM");
    // The overhead is 4 for the type, 28 for VHDR, 40 for ANNO, 12 for CHAN and 8 for BODY's id
    // and size, 92 in all. With 1001 samples the FORM size is 1001 + 92 + 1 = 1094. A chunk added
    // or resized here must change k_form_overhead too.
    kwo_writedw(ft, unsigned(p.nsamples + k_form_overhead + (p.nsamples & 1)));
    kwo_writes(ft, "8SVX");
    kwo_writes(ft, "VHDR");
    kwo_writedw(ft, 20);
    kwo_writedw(ft, unsigned(p.nsamples / channels));
    kwo_writedw(ft, 0);
    kwo_writedw(ft, 0);
    kwo_writew(ft, unsigned(rate));
    kwo_writeb(ft, 1);
    kwo_writeb(ft, 0);
    kwo_writew(ft, 1);
    kwo_writew(ft, 0);
    kwo_writes(ft, "ANNO");
    kwo_writedw(ft, 32);
    kwo_writebuf(ft, anno, 32);
    kwo_writes(ft, "CHAN");
    kwo_writedw(ft, 4);
    kwo_writedw(ft, channels == 2 ? 6 : channels == 4 ? 15 : 2);
    kwo_writes(ft, "BODY");
    // The true size without the pad byte, which counts towards FORM only.
    kwo_writedw(ft, unsigned(p.nsamples));
    return kwo_error(ft) ? ZUV_EOF : ZUV_SUCCESS;
}

// Produces the whole output: the header, now that nsamples is final, then each channel file as one
// block. Because the order is strictly front to back, the output may be a pipe.
int stopwrite(zuv_format_t* ft)
{
    svx_priv_t& p = priv(ft);
    if (write_header(ft)) {
        close_temporaries(p);
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write 8SVX header");
    }
    for (unsigned c = 0; c < ft->signal.channels && c < k_max_channels; ++c) {
        if (fseeko(p.tmp[c], 0, SEEK_SET)) {
            const int code = errno;
            close_temporaries(p);
            return kwo_fail_eof(ft, code, "Can't rewind channel output file %lu", (unsigned long)c);
        }
        // Exactly one block each: a frame cut short by a failed write is left out.
        char piece[k_piece];
        zuv_uint64_t block = p.nsamples / ft->signal.channels;
        size_t got;
        while (block && (got = fread(piece, 1, size_t(std::min<zuv_uint64_t>(block, sizeof piece)), p.tmp[c])) > 0) {
            block -= got;
            if (kwo_writebuf(ft, piece, got) != got) {
                close_temporaries(p);
                return kwo_fail_eof(ft, errno, "Can't write channel output file %lu", (unsigned long)c);
            }
        }
        fclose(p.tmp[c]);
        // Cleared at once, so that an error in a later channel doesn't close this file again.
        p.tmp[c] = nullptr;
    }
    if ((p.nsamples & 1) && kwo_writeb(ft, 0))
        return kwo_fail_eof(ft, errno, "error writing output file");
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_svx_format_fn(void)
{
    static const char* const names[] = {"8svx", nullptr};
    // An encoding, its sample sizes up to a 0, and a further 0 to end the list.
    static const unsigned write_formats[] = {ZUV_ENCODING_SIGN2, 8, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Amiga audio format (a subformat of the Interchange File Format)",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_MONO | ZUV_FMT_STEREO | ZUV_FMT_QUAD,
        .startread = startread,
        .read = read_samples,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .priv_size = sizeof(svx_priv_t),
    };
    return &handler;
}
