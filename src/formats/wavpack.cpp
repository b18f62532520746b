// WavPack through libwavpack: lossless integer and floating-point audio,
// hybrid lossy files read as they are; all file access goes through the
// stream's byte I/O.
#include "zuv_i.h"

#include <wavpack/wavpack.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Reads and writes WavPack audio by mapping a format handler's calls onto libwavpack, with one
// private record per open stream carrying the state between calls. When reading, startread opens a
// decoder over the io_ callbacks, and read_samples and seek then use it until stopread closes it.
// When writing, startwrite configures an encoder whose finished blocks come back through
// write_block, write_samples feeds it converted samples, and stopwrite flushes it and may rewrite
// the first block. The writing side relies on the record starting zeroed, since a zero size or
// null pointer means nothing is held yet.
struct wavpack_priv_t {
    WavpackContext* codec;
    // Zero until the first block is written, so it also tells write_block whether a copy has been
    // taken.
    zuv_uint32_t first_block_size;
    // Writing: a copy of the first block, patched with the real length at
    // the end; the conversion buffer.
    unsigned char* first_block;
    zuv_int32_t* pack_buffer;
    // Counted in samples, not bytes.
    size_t pack_buffer_size;
    bool floats;
};

// Makes libwavpack scale float data to a full scale of 1.0, which read_samples needs for its
// conversion.
constexpr int normalise_floats = OPEN_NORMALIZE;
// As an unsigned 32-bit value this is -1, which WavpackSetConfiguration takes as a length not
// known in advance.
constexpr zuv_uint32_t unknown_total = 0xFFFFFFFFu;

zuv_format_t* format_of(void* id)
{
    return static_cast<zuv_format_t*>(id);
}

// ----------------------------------------------------------- stream I/O

int32_t io_read_bytes(void* id, void* data, int32_t bcount)
{
    // A negative count would become a huge size_t in the cast below.
    if (bcount <= 0)
        return 0;
    return static_cast<int32_t>(
        kwo_read_b_buf(format_of(id), static_cast<uint8_t*>(data), static_cast<size_t>(bcount)));
}

int32_t io_write_bytes(void* id, void* data, int32_t bcount)
{
    if (bcount <= 0)
        return 0;
    return static_cast<int32_t>(
        kwo_write_b_buf(format_of(id), static_cast<uint8_t*>(data), static_cast<size_t>(bcount)));
}

int64_t io_get_pos(void* id)
{
    return static_cast<int64_t>(kwo_tell(format_of(id)));
}

int io_set_pos_abs(void* id, int64_t pos)
{
    return kwo_seeki(format_of(id), pos, SEEK_SET);
}

int io_set_pos_rel(void* id, int64_t delta, int mode)
{
    return kwo_seeki(format_of(id), delta, mode);
}

int io_push_back_byte(void* id, int c)
{
    return kwo_unreadb(format_of(id), static_cast<unsigned>(c));
}

int64_t io_get_length(void* id)
{
    return static_cast<int64_t>(kwo_filelength(format_of(id)));
}

int io_can_seek(void* id)
{
    return format_of(id)->seekable;
}

// The initialisers are positional, so their order must match the library's struct. The two null
// entries are truncate and close: without a close callback, WavpackCloseFile leaves the underlying
// stream open.
WavpackStreamReader64 io_fns = {
    io_read_bytes, io_write_bytes, io_get_pos, io_set_pos_abs, io_set_pos_rel,
    io_push_back_byte, io_get_length, io_can_seek, nullptr, nullptr,
};

// --------------------------------------------------------------- reading

int startread(zuv_format_t* ft)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    char error[80] = "";
    p.codec = WavpackOpenFileInputEx64(&io_fns, ft, nullptr, error, normalise_floats, 0);
    if (!p.codec)
        return kwo_fail_eof(ft, ZUV_EHDR, "%s", error);

    const int bytes = WavpackGetBytesPerSample(p.codec);
    const int channels = WavpackGetNumChannels(p.codec);
    const bool floats = WavpackGetMode(p.codec) & MODE_FLOAT;
    // Samples must fit the 32-bit slots that read_samples decodes into, and float data is
    // reinterpreted there as 4-byte floats.
    if (bytes < 1 || bytes > 4 || channels < 1 || (floats && bytes != 4)) {
        // WavpackCloseFile returns null, so a later stopread finds nothing left to close.
        p.codec = WavpackCloseFile(p.codec);
        return kwo_fail_eof(ft, ZUV_EFMT, "unsupported WavPack layout: %d channels of %d bytes",
                            channels, bytes);
    }
    p.floats = floats;
    ft->encoding.bits_per_sample = static_cast<unsigned>(bytes) * 8;
    ft->signal.channels = static_cast<unsigned>(channels);
    const uint32_t rate = WavpackGetSampleRate(p.codec);
    // A rate set beforehand that differs from the file's is kept, with a warning; otherwise the
    // file's rate is taken.
    if (rate && ft->signal.rate && ft->signal.rate != rate)
        kwo_warn("`%s': overriding sample rate", ft->filename);
    else
        ft->signal.rate = rate;
    const int64_t frames = WavpackGetNumSamples64(p.codec);
    // The length counts samples over all channels: 1000 stereo frames give 2000. The library
    // reports an unknown length as -1, which is stored as 0.
    ft->signal.length = frames > 0 ? static_cast<zuv_uint64_t>(frames) * ft->signal.channels : 0;
    ft->encoding.encoding = floats ? ZUV_ENCODING_WAVPACKF : ZUV_ENCODING_WAVPACK;
    return ZUV_SUCCESS;
}

// Decodes straight into the caller's buffer and then converts each slot in place, which works
// because both sample types take 32 bits. The return value counts samples, not frames, and is
// smaller than requested when the decoder delivers fewer frames.
size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    const unsigned channels = ft->signal.channels;
    // Only whole frames are requested: 7 samples of stereo ask for 3 frames. The cap keeps the
    // frame count within the library's 32-bit argument.
    const size_t frames_wanted = std::min<size_t>(len / channels, UINT32_MAX / channels);
    auto* values = reinterpret_cast<int32_t*>(buf);
    const size_t n = size_t{WavpackUnpackSamples(p.codec, values, static_cast<uint32_t>(frames_wanted))} *
                     channels;
    if (p.floats) {
        for (size_t i = 0; i < n; ++i) {
            float f;
            // The decoder leaves float bit patterns in integer slots, so the bits are copied
            // rather than the integer converted.
            memcpy(&f, &values[i], sizeof f);
            buf[i] = ZUV_FLOAT_32BIT_TO_SAMPLE(f, ft->clips);
        }
        return n;
    }
    // Integers arrive right-justified and are moved to the top of the 32-bit sample: at 16 bits
    // the shift is 16, and 0x1234 becomes 0x12340000. Shifting as unsigned keeps negative values
    // well defined.
    const unsigned shift = 32 - ft->encoding.bits_per_sample;
    if (shift)
        for (size_t i = 0; i < n; ++i)
            buf[i] = static_cast<zuv_sample_t>(static_cast<zuv_uint32_t>(values[i]) << shift);
    return n;
}

int seek(zuv_format_t* ft, zuv_uint64_t offset)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    // The offset counts samples over all channels, so one inside a frame rounds down to that
    // frame's start.
    const zuv_uint64_t frame = offset / ft->signal.channels;
    if (frame > INT64_MAX)
        return ZUV_EOF;
    return WavpackSeekSample64(p.codec, static_cast<int64_t>(frame)) ? ZUV_SUCCESS : ZUV_EOF;
}

int stopread(zuv_format_t* ft)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    if (p.codec)
        p.codec = WavpackCloseFile(p.codec);
    return ZUV_SUCCESS;
}

// --------------------------------------------------------------- writing

int write_block(void* id, void* data, int32_t bcount)
{
    zuv_format_t* ft = format_of(id);
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    if (bcount <= 0)
        return 1;
    if (!p.first_block_size) {
        p.first_block_size = static_cast<zuv_uint32_t>(bcount);
        p.first_block = static_cast<unsigned char*>(kwo_malloc(static_cast<size_t>(bcount)));
        memcpy(p.first_block, data, static_cast<size_t>(bcount));
    }
    return kwo_writebuf(ft, data, static_cast<size_t>(bcount)) == static_cast<size_t>(bcount);
}

void release_encoder(wavpack_priv_t& p)
{
    if (p.codec)
        p.codec = WavpackCloseFile(p.codec);
    free(p.first_block);
    p.first_block = nullptr;
    free(p.pack_buffer);
    p.pack_buffer = nullptr;
    p.pack_buffer_size = 0;
}

// Bits follow the WAVE speaker order: mono is front centre (4), stereo is front left and right
// (3), and other counts take the lowest bits, so 6 channels give 0x3F. From 32 up all bits are
// set, because shifting a 32-bit value by 32 is undefined.
zuv_int32_t channel_mask(unsigned channels)
{
    if (channels == 1)
        return 4;
    if (channels == 2)
        return 3;
    return channels >= 32 ? -1 : static_cast<zuv_int32_t>((zuv_uint32_t{1} << channels) - 1);
}

// -C: 0 to 3 choose the effort (fast, normal, high, very high: the default);
// a bit rate from 24 to 9600 kbit/s makes a lossy (hybrid) file.
bool set_compression(double c, WavpackConfig& config)
{
    // Only infinity passes this test, and it selects the default effort.
    if (c > DBL_MAX) {
        config.flags |= CONFIG_VERY_HIGH_FLAG;
        return true;
    }
    static const int effort_flags[] = {CONFIG_FAST_FLAG, 0, CONFIG_HIGH_FLAG,
                                       CONFIG_VERY_HIGH_FLAG};
    // Fractions such as 1.5 match no effort level and are refused, as is NaN, which fails every
    // comparison here.
    if (c >= 0 && c <= 3 && c == std::floor(c)) {
        config.flags |= effort_flags[static_cast<int>(c)];
        return true;
    }
    if (c >= 24 && c <= 9600) {
        // CONFIG_BITRATE_KBPS makes the library read the bitrate as kbit/s instead of bits per
        // sample.
        config.flags |= CONFIG_HYBRID_FLAG | CONFIG_BITRATE_KBPS | CONFIG_HIGH_FLAG;
        config.bitrate = static_cast<float>(c);
        return true;
    }
    return false;
}

int startwrite(zuv_format_t* ft)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    const unsigned channels = ft->signal.channels;
    p.floats = ft->encoding.encoding == ZUV_ENCODING_WAVPACKF;
    const unsigned bits = p.floats ? 32 : ft->encoding.bits_per_sample;

    WavpackConfig config;
    memset(&config, 0, sizeof config);
    if (!set_compression(ft->encoding.compression, config))
        return kwo_fail_eof(ft, ZUV_EINVAL,
                            "WavPack compression must be 0 to 3 (fast to very high), or a bit rate "
                            "from 24 to 9600 kbit/s for a lossy file");
    const double rate = std::floor(ft->signal.rate + 0.5);
    // The rate test is negated so that NaN is refused too; the upper limit keeps the cast to
    // int32_t in range. These checks precede opening the encoder, so failing them leaves nothing
    // to release.
    if (!(rate >= 1 && rate <= INT32_MAX) || channels < 1 || channels > 4096)
        return kwo_fail_eof(ft, ZUV_EINVAL, "WavPack can't encode %u channels at %gHz", channels,
                            ft->signal.rate);

    // The null argument means no correction stream, so a hybrid file consists of its lossy blocks
    // alone.
    p.codec = WavpackOpenFileOutput(write_block, ft, nullptr);
    config.bits_per_sample = static_cast<int>(bits);
    config.bytes_per_sample = static_cast<int>(bits / 8);
    // Floats are stored as fractions of full scale, as the reader expects.
    if (p.floats)
        config.float_norm_exp = 127;
    config.channel_mask = channel_mask(channels);
    config.num_channels = static_cast<int>(channels);
    config.sample_rate = static_cast<int32_t>(rate);
    const zuv_uint64_t frames = ft->signal.length / channels;
    // A length of zero, or one too large for 32 bits, is declared unknown and left for stopwrite
    // to settle.
    const zuv_uint32_t total =
        frames >= 1 && frames <= unknown_total ? static_cast<zuv_uint32_t>(frames) : unknown_total;
    if (!WavpackSetConfiguration(p.codec, &config, total)) {
        // The message belongs to the codec, so it must be reported before release_encoder closes
        // it.
        kwo_fail_errno(ft, ZUV_EHDR, "%s", WavpackGetErrorMessage(p.codec));
        release_encoder(p);
        return ZUV_EOF;
    }
    if (!WavpackPackInit(p.codec)) {
        kwo_fail_errno(ft, ZUV_EHDR, "%s", WavpackGetErrorMessage(p.codec));
        release_encoder(p);
        return ZUV_EOF;
    }
    ft->signal.precision = p.floats ? 25 : bits;
    return ZUV_SUCCESS;
}

// Internal samples rounded to the file's size (those that would round past
// the largest value clipped to it), or as fractions of full scale.
void narrow(zuv_format_t* ft, const zuv_sample_t* buf, size_t len, zuv_int32_t* out)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    if (p.floats) {
        for (size_t i = 0; i < len; ++i) {
            // Dividing by 2^31 maps 0x40000000 to 0.5 and the most negative sample to -1.0. The
            // float's bits are then stored in an integer slot, the form in which
            // WavpackPackSamples takes float data.
            const auto f = static_cast<float>(buf[i] * (1.0 / 2147483648.0));
            memcpy(&out[i], &f, sizeof f);
        }
        return;
    }
    const unsigned bits = ft->encoding.bits_per_sample;
    for (size_t i = 0; i < len; ++i)
        out[i] = ZUV_SAMPLE_TO_SIGNED(bits, buf[i], ft->clips);
}

size_t write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    const unsigned channels = ft->signal.channels;
    // Samples past the last whole frame are not consumed: 5 stereo samples encode 4, and the
    // return value tells the caller so.
    len = len / channels * channels;
    // The buffer only grows, and is reused across calls until release_encoder frees it.
    if (len > p.pack_buffer_size) {
        p.pack_buffer =
            static_cast<zuv_int32_t*>(kwo_realloc(p.pack_buffer, len * sizeof(zuv_int32_t)));
        p.pack_buffer_size = len;
    }
    narrow(ft, buf, len, p.pack_buffer);
    if (!WavpackPackSamples(p.codec, p.pack_buffer, static_cast<uint32_t>(len / channels)))
        return 0;
    return len;
}

int stopwrite(zuv_format_t* ft)
{
    wavpack_priv_t& p = kwo_priv<wavpack_priv_t>(ft);
    // Flushing must come first: it sends out samples the encoder still holds, and in a short file
    // that may produce the very first block.
    if (!WavpackFlushSamples(p.codec)) {
        kwo_fail_errno(ft, ZUV_EINVAL, "%s", WavpackGetErrorMessage(p.codec));
        release_encoder(p);
        return ZUV_EOF;
    }
    // A length unknown at the start is patched into the first block.
    if (ft->seekable && WavpackGetNumSamples64(p.codec) != WavpackGetSampleIndex64(p.codec) &&
        p.first_block_size >= 4 && memcmp(p.first_block, "wvpk", 4) == 0) {
        WavpackUpdateNumSamples(p.codec, p.first_block);
        // The patched copy has the same size as the original, so overwriting at offset 0 leaves
        // the later blocks in place. Failure here only warns, as the audio itself is already
        // written.
        if (kwo_seeki(ft, 0, SEEK_SET) ||
            kwo_writebuf(ft, p.first_block, p.first_block_size) != p.first_block_size)
            kwo_warn("`%s': could not record the length in the first block", ft->filename);
    }
    release_encoder(p);
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_format_handler_t* kwo_wavpack_format_fn(void)
{
    static const char* const names[] = {"wv", nullptr};
    // Each encoding is followed by its allowed sample sizes and a 0; a final 0 in place of an
    // encoding ends the table.
    static const unsigned write_formats[] = {ZUV_ENCODING_WAVPACK, 8, 16, 24, 32, 0,
                                             ZUV_ENCODING_WAVPACKF, 32, 0, 0};
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "Lossless, lossy, and hybrid audio compression",
        .names = names,
        .startread = startread,
        .read = read_samples,
        .stopread = stopread,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_formats,
        .priv_size = sizeof(wavpack_priv_t),
    };
    return &handler;
}
