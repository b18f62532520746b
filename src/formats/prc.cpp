// Psion Record files of EPOC devices: a fixed identification header, then
// either 8-bit A-law or IMA ADPCM in frames of at most 800 samples, each
// frame led by its sample and byte counts. Always 8000 Hz mono.
#include "codecs/adpcms.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Reading compares all 41 bytes at once, so a single differing byte rejects the file; writing puts
// the same bytes out unchanged.
const uint8_t k_prc_header[41] = {
    0x37, 0x00, 0x00, 0x10, 0x6D, 0x00, 0x00, 0x10, 0x7E, 0x00, 0x00, 0x10, 0xCF, 0xAC,
    0x08, 0x55, 0x14, 0x00, 0x00, 0x00, 0x04, 0x52, 0x00, 0x00, 0x10, 0x34, 0x00, 0x00,
    0x00, 0x89, 0x00, 0x00, 0x10, 0x25, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x10};
constexpr char k_app_name[] = "record.app";
constexpr uint32_t k_alaw_code = 0;
constexpr uint32_t k_ima_code = 0x100001A1;
// This limits the writer only. The reader takes each frame's size from the frame itself, so longer
// frames are read as well.
constexpr unsigned k_frame_samples = 800;
constexpr uint8_t k_volume = 3;

struct prc_priv_t {
    uint32_t nsamp;   // samples
    uint32_t nbytes;  // bytes of sample data
    uint16_t repeats;
    zuv_uint64_t data_start;
    adpcm_io_t adpcm;
    uint32_t frame_samp;  // samples left in the current ADPCM frame
};

// The block behind this reference belongs to the stream and has the size the handler gives in
// priv_size.
prc_priv_t& priv(zuv_format_t* ft)
{
    return kwo_priv<prc_priv_t>(ft);
}

// The stream's own encoding selects the path in both directions. When reading, startread must set
// it from the header before anything asks here.
bool is_ima(const zuv_format_t* ft)
{
    return ft->encoding.encoding == ZUV_ENCODING_IMA_ADPCM;
}

// ------------------------------------------------- variable-length numbers

// One byte for values below 128, two below 16384, four otherwise; the low
// bits of the first byte tell which.
int read_cardinal(zuv_format_t* ft, uint32_t* value)
{
    uint8_t byte;
    if (kwo_readb(ft, &byte))
        return ZUV_EOF;
    uint32_t v = byte;
    if (!(v & 1)) {
        *value = v >> 1;
        return ZUV_SUCCESS;
    }
    if (kwo_readb(ft, &byte))
        return ZUV_EOF;
    // The first byte is the low one. For 800 the bytes are 0x81 and 0x0C: bit 0 of 0x81 asks for a
    // second byte, v becomes 0x0C81 (3201), bit 1 is clear, and 3201 >> 2 gives 800.
    v |= uint32_t(byte) << 8;
    if (!(v & 2)) {
        *value = v >> 2;
    } else if (!(v & 4)) {
        uint8_t b3, b4;
        if (kwo_readb(ft, &b3) || kwo_readb(ft, &b4))
            return ZUV_EOF;
        *value = (v | uint32_t(b3) << 16 | uint32_t(b4) << 24) >> 3;
    } else {
        *value = v;  // no such form is written; taken as it stands
    }
    return ZUV_SUCCESS;
}

// The tag bits mirror read_cardinal: 0 for one byte, 01 for two, 011 for four. 100 becomes the
// byte 200, and 800 becomes the word 3201. The four-byte form leaves 29 bits for the value; the
// counts written here are at most 800 and stay far below that.
int write_cardinal(zuv_format_t* ft, uint32_t value)
{
    if (value < 0x80)
        return kwo_writeb(ft, value << 1);
    if (value < 0x4000)
        return kwo_writew(ft, (value << 2) | 1);
    return kwo_writedw(ft, (value << 3) | 3);
}

// ------------------------------------------------------------------ reading

int startread(zuv_format_t* ft)
{
    prc_priv_t& p = priv(ft);
    uint8_t id[sizeof k_prc_header];
    if (kwo_readbuf(ft, id, sizeof id) != sizeof id || memcmp(id, k_prc_header, sizeof id))
        return kwo_fail_eof(ft, ZUV_EHDR, "Not a Psion Record file");
    kwo_debug("Found Psion Record header");

    uint8_t length_byte;
    if (kwo_readb(ft, &length_byte))
        return ZUV_EOF;
    // The byte holds four times the name's length plus 2, so 0x2A (42) leaves remainder 2 and
    // gives 42 / 4 = 10 characters.
    if (length_byte % 4 != 2)
        return kwo_fail_eof(ft, ZUV_EHDR, "Invalid length byte for application name string %d", int(length_byte));
    // The largest byte that passes the check is 254, which gives 63 characters, so the zeroed
    // buffer keeps a terminating null for the message below.
    char name[64] = {};
    const size_t name_length = length_byte / 4;
    if (kwo_readchars(ft, name, name_length))
        return ZUV_EOF;
    if (kwo_strncasecmp(name, k_app_name, name_length))
        return kwo_fail_eof(ft, ZUV_EHDR, "Invalid application name string %.63s", name);

    uint32_t encoding, time_between, nbytes;
    uint8_t volume, unused;
    if (kwo_readdw(ft, &p.nsamp))
        return ZUV_EOF;
    kwo_debug("Number of samples: %d", int(p.nsamp));
    if (kwo_readdw(ft, &encoding))
        return ZUV_EOF;
    kwo_debug("Encoding of samples: %x", unsigned(encoding));
    if (encoding == k_alaw_code)
        ft->encoding.encoding = ZUV_ENCODING_ALAW;
    else if (encoding == k_ima_code)
        ft->encoding.encoding = ZUV_ENCODING_IMA_ADPCM;
    else
        return kwo_fail_eof(ft, ZUV_EHDR, "Unrecognised encoding");
    if (kwo_readw(ft, &p.repeats))
        return ZUV_EOF;
    kwo_debug("Repeats: %d", int(p.repeats));
    if (kwo_readb(ft, &volume))
        return ZUV_EOF;
    kwo_debug("Volume: %d", int(volume));
    // An odd volume is no reason to refuse the file: the value is only reported and never applied
    // to the samples.
    if (volume < 1 || volume > 5)
        kwo_warn("Volume %d outside range 1..5", int(volume));
    if (kwo_readb(ft, &unused) || kwo_readdw(ft, &time_between))
        return ZUV_EOF;
    kwo_debug("Time between repeats (usec): %u", unsigned(time_between));
    if (kwo_readdw(ft, &nbytes))
        return ZUV_EOF;
    p.nbytes = nbytes;
    kwo_debug("Number of bytes in samples list: %u", unsigned(nbytes));

    // A rate of 0 means none was given, so only a conflicting request is reported before 8000
    // replaces it.
    if (ft->signal.rate != 0 && ft->signal.rate != 8000)
        kwo_report("PRC only supports 8 kHz; overriding.");
    if (ft->signal.channels > 1)
        kwo_report("PRC only supports 1 channel; overriding.");
    ft->signal.rate = 8000;
    ft->signal.channels = 1;

    // The position is taken once the last header field has been read, so that seek can count A-law
    // offsets from the first sample byte.
    p.data_start = kwo_tell(ft);
    ft->data_start = p.data_start;
    int result;
    if (is_ima(ft)) {
        p.frame_samp = 0;
        result = kwo_adpcm_ima_start(ft, &p.adpcm);
    } else {
        // kwo_rawread picks its converter by size and encoding together, and the size 0 passed to
        // kwo_rawstart leaves this field alone, so it has to be set here.
        ft->encoding.bits_per_sample = 8;
        result = kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0);
    }
    ft->signal.length = ft->signal.length == ZUV_IGNORE_LENGTH ? 0 : p.nsamp;
    return result;
}

// The sample count, byte count and list length that lead an ADPCM frame.
bool read_frame_header(zuv_format_t* ft, prc_priv_t& p)
{
    uint32_t samples, bytes, list_length;
    if (read_cardinal(ft, &samples))
        return false;
    kwo_debug("frame length %d", int(samples));
    if (read_cardinal(ft, &bytes))
        return false;
    kwo_debug("compressed length %d", int(bytes));
    if (kwo_readdw(ft, &list_length))
        return false;
    kwo_debug("list length %d", int(list_length));
    // Each frame is decoded from a fresh ADPCM state, matching the reset that write_samples does
    // before encoding one. The byte count and list length are read to move past them and are
    // otherwise only logged.
    kwo_adpcm_reset(&p.adpcm, ZUV_ENCODING_IMA_ADPCM);
    p.frame_samp = samples;
    return true;
}

// An ADPCM call never crosses a frame boundary: with 800 samples left, a request for 1000 returns
// 800 and the next call reads the following header. Frames that announce no samples are skipped by
// the loop.
size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    if (!is_ima(ft))
        return kwo_rawread(ft, buf, len);
    prc_priv_t& p = priv(ft);
    while (!p.frame_samp) {
        if (!read_frame_header(ft, p)) {
            kwo_clearerr(ft);  // the end of the frames is the end of the data
            return 0;
        }
    }
    const size_t wanted = std::min<size_t>(len, p.frame_samp);
    const size_t got = kwo_adpcm_read(ft, &p.adpcm, buf, wanted);
    p.frame_samp -= uint32_t(got);
    kwo_debug("samples left in this frame: %d", int(p.frame_samp));
    if (got < wanted)
        p.frame_samp = 0;  // the frame was cut short: look for the next one
    return got;
}

int stopread(zuv_format_t* ft)
{
    return is_ima(ft) ? kwo_adpcm_stopread(ft, &priv(ft).adpcm) : ZUV_SUCCESS;
}

// Only A-law can seek. ADPCM frames carry their own headers, of varying length, and restart the
// decoder, so a sample offset does not translate directly into a byte position.
int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    if (is_ima(ft))
        return kwo_fail_eof(ft, ZUV_ENOTSUP, "seeking is not possible in Psion Record ADPCM");
    return kwo_offset_seek(ft, priv(ft).data_start, offset);
}

// ------------------------------------------------------------------ writing

int write_header(zuv_format_t* ft)
{
    const prc_priv_t& p = priv(ft);
    kwo_debug("Number of samples: %d", int(p.nsamp));
    kwo_debug("Number of bytes: %d", int(p.nbytes));
    // Runs once before the data with zero counts and again from stopwrite with the real ones. The
    // layout has the same length both times, so the second pass must keep it or it would spill
    // into the samples. Single results are not checked; the stream's error state is tested once at
    // the end.
    kwo_writebuf(ft, k_prc_header, sizeof k_prc_header);
    kwo_writes(ft, "\x2A");  // (10 x 4) + 2: the length of the name that follows
    kwo_writes(ft, k_app_name);
    kwo_writedw(ft, p.nsamp);
    kwo_writedw(ft, is_ima(ft) ? k_ima_code : k_alaw_code);
    kwo_writew(ft, 0);  // repeats
    kwo_writeb(ft, k_volume);
    kwo_writeb(ft, 0);
    kwo_writedw(ft, 0);  // time between repeats
    kwo_writedw(ft, p.nbytes);
    return kwo_error(ft) ? kwo_fail_eof(ft, errno ? errno : ZUV_EOF, "can't write Psion Record header")
                         : ZUV_SUCCESS;
}

int startwrite(zuv_format_t* ft)
{
    prc_priv_t& p = priv(ft);
    const int started = is_ima(ft) ? kwo_adpcm_ima_start(ft, &p.adpcm)
                                   : kwo_rawstart(ft, zuv_false, zuv_false, zuv_false, ZUV_ENCODING_UNKNOWN, 0);
    if (started)
        return ZUV_EOF;
    p.nsamp = 0;
    p.nbytes = 0;
    if (p.repeats == 0)
        p.repeats = 1;
    if (write_header(ft))
        return ZUV_EOF;
    // stopwrite subtracts this position to get the size of the data, so it is taken only after the
    // header is out.
    p.data_start = kwo_tell(ft);
    return ZUV_SUCCESS;
}

// Nothing is carried over between calls: 2000 ADPCM samples become frames of 800, 800 and 400, and
// the next call opens a new frame however short the last one was.
size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    prc_priv_t& p = priv(ft);
    if (!is_ima(ft)) {
        const size_t put = kwo_rawwrite(ft, buf, len);
        p.nsamp += uint32_t(put);
        return put;
    }
    size_t done = 0;
    while (done < len) {
        const uint32_t n = uint32_t(std::min<size_t>(len - done, k_frame_samples));
        // Two samples share a byte, with an odd one rounded up, plus 4: 800 samples announce 404
        // bytes and 5 samples announce 7. The frame's counts go out before its data, so n must be
        // settled first.
        if (write_cardinal(ft, n) || write_cardinal(ft, (n + 1) / 2 + 4) || kwo_writedw(ft, n))
            break;
        kwo_debug("list length %lu", (unsigned long)n);
        kwo_adpcm_reset(&p.adpcm, ZUV_ENCODING_IMA_ADPCM);
        const size_t put = kwo_adpcm_write(ft, &p.adpcm, buf + done, n);
        // The codec is flushed before the next frame header goes straight to the stream. If that
        // fails, the frame is left out of the sample count.
        if (kwo_adpcm_flush(ft, &p.adpcm))
            break;
        done += put;
        if (put < n)
            break;
    }
    p.nsamp += uint32_t(done);
    return done;
}

// The codec is stopped first so that its last bytes are counted in the position. For ADPCM the
// resulting byte count includes the frame headers as well as the samples.
int stopwrite(zuv_format_t* ft)
{
    prc_priv_t& p = priv(ft);
    const int flushed = is_ima(ft) ? kwo_adpcm_stopwrite(ft, &p.adpcm) : ZUV_SUCCESS;
    if (flushed)
        return ZUV_EOF;
    const zuv_uint64_t position = kwo_tell(ft);
    // The comparison keeps the unsigned subtraction from wrapping round if the position is not
    // past the start of the data.
    p.nbytes = uint32_t(position > p.data_start ? position - p.data_start : 0);
    // Without seeking, the zero counts from startwrite stay in the header; this is a warning and
    // not a failure, as the samples are already written.
    if (!ft->seekable) {
        kwo_warn("Header will have invalid file length since file is not seekable");
        return ZUV_SUCCESS;
    }
    if (kwo_seeki(ft, 0, SEEK_SET))
        return kwo_fail_eof(ft, errno, "Can't rewind output file to rewrite Psion header.");
    return write_header(ft);
}

}  // namespace

const zuv_format_handler_t* kwo_prc_format_fn(void)
{
    static const char* const names[] = {"prc", nullptr};
    // Each encoding is followed by its sizes and a 0, and a further 0 ends the list: A-law at 8
    // bits, IMA ADPCM at 4.
    static const unsigned write_formats[] = {ZUV_ENCODING_ALAW, 8, 0, ZUV_ENCODING_IMA_ADPCM, 4, 0, 0};
    static const zuv_rate_t write_rates[] = {8000, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Psion Record; used in EPOC devices (Series 5, Revo and similar)",
        .names = names,
        .flags = ZUV_FMT_ENDIAN | ZUV_FMT_MONO,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(prc_priv_t),
    };
    return &handler;
}
