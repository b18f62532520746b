// Amiga MAUD files of the Toccata sound card: an IFF FORM of type MAUD with
// an MHDR chunk (count, sizes, clock, channels, compression) and the samples
// in MDAT. The header is written again at close with the real count.
#include "zuv_i.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Reads and writes big-endian IFF sound, leaving the sample conversion to the raw routines. On
// reading, chunks are walked in file order until MDAT, where the stream is left at the first
// sample; MHDR has by then set rate, channels and encoding. On writing, a header with a
// provisional count goes out first, the samples are counted as they pass, and closing pads the
// data, rewinds and writes the header again. Both headers come from one function and have the same
// length, so the second covers the first exactly.
constexpr uint32_t k_mhdr_size = 32;
constexpr char k_annotation[] = "file created by ZuV";  // 19 bytes, then a pad byte
// Bytes after the FORM size field besides the samples: 4 for the type, 40 for MHDR, 28 for ANNO
// with its pad byte, and 8 for the MDAT id and size. A change to the annotation changes this sum.
constexpr zuv_uint64_t k_form_overhead = 80;
// Large, yet doubled for 16-bit samples it is 0xFE000000, which with the overhead still fits the
// 32-bit size fields.
constexpr uint32_t k_provisional_count = 0x7F000000;
constexpr zuv_uint64_t k_max32 = 0xFFFFFFFF;

struct maud_priv_t {
    // Samples over all channels, not per channel, as accepted by kwo_rawwrite.
    zuv_uint64_t nsamples;
};

// The terminator lets callers compare with strcmp; false on a short read, which also ends the
// chunk loop.
bool read_id(zuv_format_t* ft, char id[5])
{
    id[4] = '\0';
    return kwo_readbuf(ft, id, 4) == 4;
}

int read_mhdr(zuv_format_t* ft)
{
    uint32_t size, count, frequency, reserved;
    uint16_t bits, bits_after, divisor, channel_info, channels, compression;
    if (kwo_readdw(ft, &size) || size != k_mhdr_size)
        return kwo_fail_eof(ft, ZUV_EHDR, "MAUD: MHDR chunk has bad size");
    if (kwo_readdw(ft, &count) || kwo_readw(ft, &bits) || kwo_readw(ft, &bits_after) ||
        kwo_readdw(ft, &frequency) || kwo_readw(ft, &divisor))
        return ZUV_EOF;
    if (!divisor)
        return kwo_fail_eof(ft, ZUV_EHDR, "MAUD: frequency denominator == 0, failed");
    // Integer division: 44100 over 2 gives 22050, and a remainder is dropped.
    ft->signal.rate = frequency / divisor;
    if (kwo_readw(ft, &channel_info) || kwo_readw(ft, &channels))
        return ZUV_EOF;
    // The two fields must agree: 0 with 1 channel, or 1 with 2 channels.
    if (channel_info > 1 || channels != channel_info + 1u)
        return kwo_fail_eof(ft, ZUV_EFMT, "MAUD: unsupported number of channels in file");
    ft->signal.channels = channels;
    if (kwo_readw(ft, &compression) || kwo_readdw(ft, &reserved) || kwo_readdw(ft, &reserved) ||
        kwo_readdw(ft, &reserved))
        return ZUV_EOF;
    // The stored size and the compression code choose the encoding together; bits_after plays no
    // part.
    if (bits == 8 && compression == 0)
        ft->encoding.encoding = ZUV_ENCODING_UNSIGNED;
    else if (bits == 8 && compression == 2)
        ft->encoding.encoding = ZUV_ENCODING_ALAW;
    else if (bits == 8 && compression == 3)
        ft->encoding.encoding = ZUV_ENCODING_ULAW;
    else if (bits == 16 && compression == 0)
        ft->encoding.encoding = ZUV_ENCODING_SIGN2;
    else
        return kwo_fail_eof(ft, ZUV_EFMT, "MAUD: unsupported compression type detected");
    ft->encoding.bits_per_sample = bits;
    return ZUV_SUCCESS;
}

int read_anno(zuv_format_t* ft)
{
    uint32_t size;
    if (kwo_readdw(ft, &size))
        return ZUV_EOF;
    // IFF chunks are padded to an even length, so a size of 19 takes 20 bytes. The sum is 64-bit
    // so that the largest odd size cannot wrap to 0.
    const zuv_uint64_t padded = zuv_uint64_t(size) + (size & 1);
    std::string text;
    char piece[1024];
    for (zuv_uint64_t left = padded; left;) {
        const size_t want = size_t(std::min<zuv_uint64_t>(left, sizeof piece));
        // Checked before each piece, so a size beyond the file fails early and the text grows only
        // by bytes really read.
        if (!kwo_fits_in_file(ft, left, 1) || kwo_readbuf(ft, piece, want) != want)
            return kwo_fail_eof(ft, ZUV_EOF, "MAUD: Unexpected EOF in ANNO header");
        text.append(piece, want);
        left -= want;
    }
    kwo_debug("%s", text.c_str());
    return ZUV_SUCCESS;
}

int startread(zuv_format_t* ft)
{
    // No encoding is given here, since read_mhdr takes it from the file.
    if (kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0))
        return ZUV_EOF;
    char id[5];
    uint32_t size;
    if (!read_id(ft, id) || strcmp(id, "FORM"))
        return kwo_fail_eof(ft, ZUV_EHDR, "MAUD: header does not begin with magic word `FORM'");
    if (kwo_readdw(ft, &size) || !read_id(ft, id) || strcmp(id, "MAUD"))
        return kwo_fail_eof(ft, ZUV_EHDR, "MAUD: `FORM' chunk does not specify `MAUD' as type");
    while (read_id(ft, id)) {
        int result = ZUV_SUCCESS;
        if (!strcmp(id, "MHDR")) {
            result = read_mhdr(ft);
        } else if (!strcmp(id, "ANNO")) {
            result = read_anno(ft);
        } else if (!strcmp(id, "MDAT")) {
            if (kwo_readdw(ft, &size))
                return ZUV_EOF;
            // Samples begin right after the size field, whose value is not used to set the length.
            ft->data_start = kwo_tell(ft);
            if (ft->signal.length == ZUV_IGNORE_LENGTH)
                ft->signal.length = 0;
            return ZUV_SUCCESS;
        } else {
            if (kwo_readdw(ft, &size))
                break;
            const zuv_uint64_t padded = zuv_uint64_t(size) + (size & 1);
            // A chunk that cannot be skipped leaves the loop and is reported as a missing MDAT.
            if (!kwo_fits_in_file(ft, padded, 1) || kwo_seeki(ft, int64_t(padded), SEEK_CUR))
                break;
        }
        if (result)
            return ZUV_EOF;
    }
    return kwo_fail_eof(ft, ZUV_EFMT, "MAUD: MDAT chunk not found");
}

unsigned bytes_per_sample(const zuv_format_t* ft)
{
    return ft->encoding.encoding == ZUV_ENCODING_SIGN2 ? 2 : 1;
}

// Called at open and at close, with the stream at the start of the file. Sizes too large for 32
// bits are held at the maximum instead of wrapping.
int write_header(zuv_format_t* ft, zuv_uint64_t nsamples)
{
    const zuv_encoding_t encoding = ft->encoding.encoding;
    const zuv_uint64_t data_bytes = nsamples * bytes_per_sample(ft);
    // Only one-byte samples can make the data odd. Five A-law samples give an MDAT size of 5 and a
    // FORM size of 86, because the pad byte counts in the FORM but not in its chunk.
    const zuv_uint64_t pad = bytes_per_sample(ft) == 1 ? (nsamples & 1) : 0;
    const unsigned stored_bits = encoding == ZUV_ENCODING_SIGN2 ? 16 : 8;
    // A-law and mu-law bytes expand to 16 bits, so only unsigned data declares 8 here.
    const unsigned decompressed_bits = encoding == ZUV_ENCODING_UNSIGNED ? 8 : 16;
    const unsigned compression = encoding == ZUV_ENCODING_ALAW ? 2 : encoding == ZUV_ENCODING_ULAW ? 3 : 0;
    kwo_writes(ft, "FORM");
    kwo_writedw(ft, unsigned(std::min(data_bytes + k_form_overhead + pad, k_max32)));
    kwo_writes(ft, "MAUD");
    kwo_writes(ft, "MHDR");
    kwo_writedw(ft, k_mhdr_size);
    kwo_writedw(ft, unsigned(std::min(nsamples, k_max32)));
    kwo_writew(ft, stored_bits);
    kwo_writew(ft, decompressed_bits);
    kwo_writedw(ft, unsigned(std::floor(ft->signal.rate + 0.5)));
    // The denominator of the rate, so the rounded frequency before it is the rate itself.
    kwo_writew(ft, 1);
    kwo_writew(ft, ft->signal.channels == 2 ? 1 : 0);
    kwo_writew(ft, ft->signal.channels);
    kwo_writew(ft, compression);
    kwo_padbytes(ft, 12);
    kwo_writes(ft, "ANNO");
    kwo_writedw(ft, sizeof k_annotation - 1);
    kwo_writebuf(ft, k_annotation, sizeof k_annotation);  // the terminator is the pad byte
    kwo_writes(ft, "MDAT");
    kwo_writedw(ft, unsigned(std::min(data_bytes, k_max32)));
    // The writes above are not checked singly; the stream's error state is tested once for them
    // all.
    return kwo_error(ft) ? kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write MAUD header") : ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    // Keeps the rate within the 32-bit frequency field.
    if (kwo_check_write_rate(ft, 4294967295.0))
        return ZUV_EOF;
    if (kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0))
        return ZUV_EOF;
    // Closing must seek back to the header, so a pipe is refused before anything of it is written.
    if (!ft->seekable)
        return kwo_fail_eof(ft, ZUV_EOF, "Output .maud file must be a file, not a pipe");
    if (write_header(ft, k_provisional_count))
        return ZUV_EOF;
    kwo_priv<maud_priv_t>(ft).nsamples = 0;
    return ZUV_SUCCESS;
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    const size_t put = kwo_rawwrite(ft, buf, len);
    // Counts what was written, not what was asked for, so a short write still leaves a true count
    // for the header.
    kwo_priv<maud_priv_t>(ft).nsamples += put;
    return put;
}

int stopwrite(zuv_format_t* ft)
{
    const zuv_uint64_t nsamples = kwo_priv<maud_priv_t>(ft).nsamples;
    // The pad byte must go out while the stream is still at the end of the samples, before the
    // rewind.
    if (bytes_per_sample(ft) == 1 && (nsamples & 1) && kwo_writeb(ft, 0))
        return kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "error writing output file");
    if (kwo_seeki(ft, 0, SEEK_SET))
        return kwo_fail_eof(ft, errno, "can't rewind output file to rewrite MAUD header");
    return write_header(ft, nsamples);
}

}  // namespace

const zuv_format_handler_t* kwo_maud_format_fn(void)
{
    static const char* const names[] = {"maud", nullptr};
    // Each encoding is followed by its sizes in bits and a 0; a final 0 ends the list.
    static const unsigned write_formats[] = {
        ZUV_ENCODING_SIGN2, 16, 0,
        ZUV_ENCODING_UNSIGNED, 8, 0,
        ZUV_ENCODING_ULAW, 8, 0,
        ZUV_ENCODING_ALAW, 8, 0,
        0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Used with the \u2018Toccata\u2019 sound-card on the Amiga",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_BIG_ENDIAN | ZUV_FMT_MONO | ZUV_FMT_STEREO,
        .startread = startread,
        .read = kwo_rawread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .write_formats = write_formats,
        .priv_size = sizeof(maud_priv_t),
    };
    return &handler;
}
