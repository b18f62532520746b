// AMR speech files (the storage format of RFC 4867): a magic text, then
// frames of 20 ms, each starting with a header byte whose frame type gives
// the frame's size. Narrow-band (8000 Hz, read and written) and wide-band
// (16000 Hz, read only) are coded by the OpenCore AMR libraries.
#include "zuv_i.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// The largest frame of either band, header byte included.
constexpr size_t k_max_frame_bytes = 61;
// nb_mode accepts 0 up to this value. The modes match the first eight entries of
// narrow_band::frame_bytes, so speech frames run from 13 bytes at mode 0 to 32 bytes at mode 7.
constexpr unsigned k_max_nb_mode = 7;

// ------------------------------------------------------ the codec libraries

// The functions of each library, bound by the library loader.
struct amr_nb_library_t {
    void* (*Encoder_Interface_init)(int dtx);
    int (*Encoder_Interface_Encode)(void* state, Mode mode, const short* speech, unsigned char* out,
                                    int force_speech);
    void (*Encoder_Interface_exit)(void* state);
    void* (*Decoder_Interface_init)(void);
    void (*Decoder_Interface_Decode)(void* state, const unsigned char* in, short* out, int bfi);
    void (*Decoder_Interface_exit)(void* state);
    // Stays open for as long as the pointers above are in use. Whoever closes it must first let
    // the codec instance go through the matching exit function.
    kwo_dlhandle dl;
};

struct amr_wb_library_t {
    void* (*D_IF_init)(void);
    void (*D_IF_decode)(void* state, const unsigned char* bits, short* synth, int bfi);
    void (*D_IF_exit)(void* state);
    kwo_dlhandle dl;
};

bool bind(amr_nb_library_t& lib)
{
    static const char* const library_names[] = {"libopencore-amrnb", "libopencore-amrnb.so.0", nullptr};
    // The order of the rows is the order of the slots in f: the row at index 3 is taken from f[3]
    // below. The all-null row ends the table. A new function needs a row here, a larger f and a
    // take line with the same index.
    static const kwo_dlfunction_info functions[] = {
        {"Encoder_Interface_init", kwo_as_dlptr(Encoder_Interface_init), nullptr},
        {"Encoder_Interface_Encode", kwo_as_dlptr(Encoder_Interface_Encode), nullptr},
        {"Encoder_Interface_exit", kwo_as_dlptr(Encoder_Interface_exit), nullptr},
        {"Decoder_Interface_init", kwo_as_dlptr(Decoder_Interface_init), nullptr},
        {"Decoder_Interface_Decode", kwo_as_dlptr(Decoder_Interface_Decode), nullptr},
        {"Decoder_Interface_exit", kwo_as_dlptr(Decoder_Interface_exit), nullptr},
        {nullptr, nullptr, nullptr},
    };
    kwo_dlptr f[6];
    // A nonzero result means the library could not be opened. The pointers in lib are then left
    // unset and must not be called.
    if (kwo_open_dllibrary(0, "amr-nb OpenCore library", library_names, functions, f, &lib.dl))
        return false;
    kwo_take_dlptr(lib.Encoder_Interface_init, f[0]);
    kwo_take_dlptr(lib.Encoder_Interface_Encode, f[1]);
    kwo_take_dlptr(lib.Encoder_Interface_exit, f[2]);
    kwo_take_dlptr(lib.Decoder_Interface_init, f[3]);
    kwo_take_dlptr(lib.Decoder_Interface_Decode, f[4]);
    kwo_take_dlptr(lib.Decoder_Interface_exit, f[5]);
    return true;
}

bool bind(amr_wb_library_t& lib)
{
    static const char* const library_names[] = {"libopencore-amrwb", "libopencore-amrwb.so.0", nullptr};
    // As in the narrow-band table, row order fixes the index into f, and the null row ends the
    // list.
    static const kwo_dlfunction_info functions[] = {
        {"D_IF_init", kwo_as_dlptr(D_IF_init), nullptr},
        {"D_IF_decode", kwo_as_dlptr(D_IF_decode), nullptr},
        {"D_IF_exit", kwo_as_dlptr(D_IF_exit), nullptr},
        {nullptr, nullptr, nullptr},
    };
    kwo_dlptr f[3];
    if (kwo_open_dllibrary(0, "amr-wb OpenCore library", library_names, functions, f, &lib.dl))
        return false;
    kwo_take_dlptr(lib.D_IF_init, f[0]);
    kwo_take_dlptr(lib.D_IF_decode, f[1]);
    kwo_take_dlptr(lib.D_IF_exit, f[2]);
    return true;
}

// ---------------------------------------------------------------- the bands

// What tells the two bands apart; the file operations below are shared.
struct narrow_band {
    using library_t = amr_nb_library_t;
    // The first five characters are the same as in the wide-band text. The sixth, a line feed here
    // and a hyphen there, makes startread turn down a file of the other band.
    static constexpr const char* magic = "#!AMR\n";
    static constexpr size_t magic_bytes = 6;
    // One frame of 20 ms: 0.02 * 8000 = 160 samples. It sizes pcm and is the unit in which samples
    // are decoded and encoded.
    static constexpr unsigned frame_samples = 160;
    static constexpr zuv_rate_t rate = 8000;
    static constexpr zuv_encoding_t encoding = ZUV_ENCODING_AMR_NB;
    static constexpr const char* library_text = "Unable to open amr-nb OpenCore library.";
    // Bytes of a frame by its type, header byte included; 0: no defined size.
    static constexpr uint8_t frame_bytes[16] = {13, 14, 16, 18, 20, 21, 27, 32,
                                                6,  0,  0,  0,  0,  0,  0,  1};

    static void* decoder_init(const library_t& lib) { return lib.Decoder_Interface_init(); }
    static void decode(const library_t& lib, void* state, const uint8_t* frame, short* pcm)
    {
        lib.Decoder_Interface_Decode(state, frame, pcm, 0);
    }
    static void decoder_exit(const library_t& lib, void* state) { lib.Decoder_Interface_exit(state); }
};

struct wide_band {
    using library_t = amr_wb_library_t;
    static constexpr const char* magic = "#!AMR-WB\n";
    static constexpr size_t magic_bytes = 9;
    static constexpr unsigned frame_samples = 320;
    static constexpr zuv_rate_t rate = 16000;
    static constexpr zuv_encoding_t encoding = ZUV_ENCODING_AMR_WB;
    static constexpr const char* library_text = "Unable to open amr-wb OpenCore library.";
    // Type 8, with 61 bytes, is the entry that sets k_max_frame_bytes. Types 14 and 15 consist of
    // the header byte alone, while 11 to 13 have no size and end the reading.
    static constexpr uint8_t frame_bytes[16] = {18, 24, 33, 37, 41, 47, 51, 59,
                                                61, 6,  6,  0,  0,  0,  1,  1};

    static void* decoder_init(const library_t& lib) { return lib.D_IF_init(); }
    static void decode(const library_t& lib, void* state, const uint8_t* frame, short* pcm)
    {
        // The closing 0 is the bad-frame indicator: each frame is handed over as intact.
        lib.D_IF_decode(state, frame, pcm, 0);
    }
    static void decoder_exit(const library_t& lib, void* state) { lib.D_IF_exit(state); }
};

// Private state of one open file, used for reading in either band and for narrow-band writing. The
// handler's priv_size has to be the size for the same Band that its functions pass to priv.
template <class Band>
struct amr_priv_t {
    void* state;    // the codec instance
    unsigned mode;  // narrow-band writing: the codec mode
    // Narrow-band writing uses the same field the other way round, as the number of samples
    // gathered in pcm so far. It therefore starts at 0 there, but at frame_samples for reading.
    size_t pcm_index;  // the next sample of pcm; frame_samples when none is left
    // True while opencore.dl is open and still has to be closed. It is cleared with every close,
    // so that a later stop call does not close the handle again.
    bool loaded_opencore;
    // No function here sets this to false, so the private area has to start out zeroed.
    bool ended;  // a frame of no defined size was met: nothing after it can be found
    typename Band::library_t opencore;
    short pcm[Band::frame_samples];
};

template <class Band>
amr_priv_t<Band>& priv(zuv_format_t* ft)
{
    return kwo_priv<amr_priv_t<Band>>(ft);
}

unsigned frame_type(uint8_t header)
{
    // The type is held in four bits above the lowest three. Header 0x3C shifted right by 3 gives
    // 7, which is a 32-byte frame in narrow band. The mask keeps the result within the 16 entries
    // of frame_bytes.
    return (header >> 3) & 15;
}

// ------------------------------------------------------------------ reading

// Counts the whole frames from the position on by stepping over them, and
// returns to the position. A frame type of no defined size ends the count,
// as it ends the reading.
template <class Band>
zuv_uint64_t count_frames(zuv_format_t* ft)
{
    const zuv_uint64_t start = kwo_tell(ft);
    const zuv_uint64_t file_length = kwo_filelength(ft);
    zuv_uint64_t frames = 0;
    for (zuv_uint64_t position = start;;) {
        uint8_t header;
        if (kwo_readbuf(ft, &header, 1) != 1)
            break;
        const unsigned size = Band::frame_bytes[frame_type(header)];
        // A last frame that is cut short is not counted, just as decode_frame drops it. With two
        // 13-byte frames after the 6-byte magic, a length of 32 gives two frames and a length of
        // 31 gives one. The check is needed because a seek past the end need not fail. A file
        // length of 0 is taken as unknown and skips it.
        if (!size || (file_length && position + size > file_length))
            break;
        // The header byte has already been read, so only the rest of the frame is stepped over.
        // Size is at least 1 here, so the subtraction cannot wrap.
        if (kwo_seeki(ft, size - 1, SEEK_CUR)) {
            kwo_fail("seek");
            break;
        }
        position += size;
        ++frames;
    }
    kwo_debug("frames=%lu", (unsigned long)frames);
    // The loop normally stops by running into the end of the file. That condition has to be
    // cleared before decoding starts again from the first frame.
    kwo_clearerr(ft);
    kwo_seeki(ft, (int64_t)start, SEEK_SET);
    return frames;
}

// Checks the magic before loading the library, so a file of another kind fails early. Once the
// library is open, a failure has to close it and clear loaded_opencore before returning. On
// success the position is at the first frame header.
template <class Band>
int startread(zuv_format_t* ft)
{
    amr_priv_t<Band>& p = priv<Band>(ft);
    char magic[Band::magic_bytes];
    if (kwo_readchars(ft, magic, sizeof magic))
        return ZUV_EOF;
    if (memcmp(magic, Band::magic, sizeof magic))
        return kwo_fail_eof(ft, ZUV_EHDR, "invalid magic number");

    if (!bind(p.opencore)) {
        kwo_fail("%s", Band::library_text);
        return kwo_fail_eof(ft, ZUV_EOF, "%s", Band::library_text);
    }
    p.loaded_opencore = true;
    // Marks pcm as used up, so that the first read_samples call decodes a frame instead of handing
    // out unset samples.
    p.pcm_index = Band::frame_samples;
    p.state = Band::decoder_init(p.opencore);
    if (!p.state) {
        kwo_close_dllibrary(p.opencore.dl);
        p.loaded_opencore = false;
        kwo_fail("AMR decoder failed to initialize.");
        return kwo_fail_eof(ft, ZUV_EOF, "AMR decoder failed to initialize.");
    }

    ft->encoding.encoding = Band::encoding;
    ft->encoding.bits_per_sample = 0;
    ft->signal.channels = 1;
    ft->signal.rate = Band::rate;
    // Counting reads through the file and comes back, so it is done only when the input can seek
    // and the caller has not asked for the length to be ignored.
    if (ft->signal.length != ZUV_IGNORE_LENGTH && ft->seekable) {
        const zuv_uint64_t frames = count_frames<Band>(ft);
        // This comes to frames * frame_samples: 50 narrow-band frames give 50 * 0.02 * 8000 =
        // 8000. Since 0.02 has no exact binary form, 0.5 is added before floor to round to the
        // nearest whole number.
        ft->signal.length = (zuv_uint64_t)std::floor((double)frames * 0.02 * Band::rate + 0.5);
    } else {
        ft->signal.length = 0;
    }
    return ZUV_SUCCESS;
}

// Reads and decodes the next frame into pcm; false at the end of the data.
template <class Band>
bool decode_frame(zuv_format_t* ft)
{
    amr_priv_t<Band>& p = priv<Band>(ft);
    // The decoders may look at every bit a frame of its type could hold;
    // what the file did not give stays zero.
    uint8_t frame[k_max_frame_bytes] = {};
    if (p.ended || kwo_readbuf(ft, frame, 1) != 1)
        return false;
    const unsigned size = Band::frame_bytes[frame_type(frame[0])];
    if (!size) {
        // Without a size there is no telling where the next frame starts.
        kwo_warn("`%s': frame type %u has no defined size; the data ends there", ft->filename,
                 frame_type(frame[0]));
        // Without this, the next call would take the byte after the unsized header for a new
        // header.
        p.ended = true;
        return false;
    }
    // For a frame of size 1 this asks for 0 bytes, and the header alone goes to the decoder. An
    // incomplete frame is dropped rather than decoded with its missing part as zeros.
    if (kwo_readbuf(ft, frame + 1, size - 1) != size - 1)
        return false;
    Band::decode(p.opencore, p.state, frame, p.pcm);
    p.pcm_index = 0;
    return true;
}

// Hands out what is left in pcm and decodes another frame whenever it runs dry. A first
// narrow-band call for 500 samples takes 160, 160, 160 and 20, leaving pcm_index at 20 for the
// next call. Fewer than len samples come back only when decode_frame finds no further frame.
template <class Band>
size_t read_samples(zuv_format_t* ft, zuv_sample_t* buf, size_t len)
{
    amr_priv_t<Band>& p = priv<Band>(ft);
    size_t done = 0;
    while (done < len) {
        if (p.pcm_index >= Band::frame_samples && !decode_frame<Band>(ft)) {
            p.pcm_index = Band::frame_samples;
            break;
        }
        // After the check above, pcm_index is below frame_samples, so take is at least 1 and the
        // loop moves on.
        const size_t take = std::min(len - done, Band::frame_samples - p.pcm_index);
        for (size_t i = 0; i < take; ++i)
            buf[done + i] = ZUV_SIGNED_TO_SAMPLE(16, p.pcm[p.pcm_index + i]);
        p.pcm_index += take;
        done += take;
    }
    return done;
}

// The decoder is released before the library is closed, because its exit function lives in that
// library. Clearing both fields makes a second call do nothing.
template <class Band>
int stopread(zuv_format_t* ft)
{
    amr_priv_t<Band>& p = priv<Band>(ft);
    if (p.state)
        Band::decoder_exit(p.opencore, p.state);
    p.state = nullptr;
    if (p.loaded_opencore)
        kwo_close_dllibrary(p.opencore.dl);
    p.loaded_opencore = false;
    return ZUV_SUCCESS;
}

// ------------------------------------------------------ narrow-band writing

using nb_priv_t = amr_priv_t<narrow_band>;

// The mode asked for with -C, 0 when none was given; -1 for a bad one.
int nb_mode(double compression)
{
    // Infinity, the one value above DBL_MAX, stands for no mode given.
    if (compression > DBL_MAX)
        return 0;
    // The range test is written as a negation so that NaN, for which every comparison is false, is
    // refused too. 7 passes, 7.5 and -1 fail the range, and 3.5 fails the floor test.
    if (!(compression >= 0 && compression <= k_max_nb_mode) || compression != std::floor(compression))
        return -1;
    return (int)compression;
}

// Shared by nb_stopwrite and the failed header write in nb_startwrite. As in stopread, the
// instance has to go before the library that holds its exit function.
void release_encoder(nb_priv_t& p)
{
    if (p.state)
        p.opencore.Encoder_Interface_exit(p.state);
    p.state = nullptr;
    if (p.loaded_opencore)
        kwo_close_dllibrary(p.opencore.dl);
    p.loaded_opencore = false;
}

// The mode is checked before the library is loaded, and the magic is written last, so a failed
// setup puts nothing in the file.
int nb_startwrite(zuv_format_t* ft)
{
    nb_priv_t& p = priv<narrow_band>(ft);
    const int mode = nb_mode(ft->encoding.compression);
    if (mode < 0)
        return kwo_fail_eof(ft, ZUV_EINVAL, "compression level must be a whole number from 0 to %i",
                            (int)k_max_nb_mode);
    p.mode = (unsigned)mode;

    if (!bind(p.opencore)) {
        kwo_fail("%s", narrow_band::library_text);
        return kwo_fail_eof(ft, ZUV_EOF, "%s", narrow_band::library_text);
    }
    p.loaded_opencore = true;
    // Discontinuous transmission on: silence costs only the small SID frames.
    p.state = p.opencore.Encoder_Interface_init(1);
    if (!p.state) {
        kwo_close_dllibrary(p.opencore.dl);
        p.loaded_opencore = false;
        kwo_fail("AMR encoder failed to initialize.");
        return kwo_fail_eof(ft, ZUV_EOF, "AMR encoder failed to initialize.");
    }
    // For writing, 0 means that no samples are waiting yet.
    p.pcm_index = 0;
    if (kwo_writes(ft, narrow_band::magic)) {
        release_encoder(p);
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

// Codes the frame in pcm and writes it.
int nb_encode_frame(zuv_format_t* ft)
{
    nb_priv_t& p = priv<narrow_band>(ft);
    // Room to spare: the largest narrow-band frame is 32 bytes.
    unsigned char coded[k_max_frame_bytes];
    const int bytes = p.opencore.Encoder_Interface_Encode(p.state, (Mode)p.mode, p.pcm, coded, 1);
    // This has to come before the casts to size_t below, which would turn a negative result into a
    // huge length.
    if (bytes <= 0)
        return kwo_fail_eof(ft, ZUV_EFMT, "AMR encoding failed");
    // Cleared so that an old error is not reported as the cause. If the write fails without
    // setting errno, EIO is given instead.
    errno = 0;
    if (kwo_writebuf(ft, coded, (size_t)bytes) != (size_t)bytes)
        return kwo_fail_eof(ft, errno ? errno : EIO, "write error");
    return ZUV_SUCCESS;
}

// Gathers samples in pcm and codes each full frame. From an empty buffer, 200 samples write one
// frame and leave 40 waiting for the next call or for nb_stopwrite. If a frame fails the result is
// 0, even when earlier frames of the same call were written.
size_t nb_write_samples(zuv_format_t* ft, const zuv_sample_t* buf, size_t len)
{
    nb_priv_t& p = priv<narrow_band>(ft);
    for (size_t done = 0; done < len;) {
        const size_t take = std::min(len - done, narrow_band::frame_samples - p.pcm_index);
        for (size_t i = 0; i < take; ++i)
            p.pcm[p.pcm_index + i] = (short)ZUV_SAMPLE_TO_SIGNED(16, buf[done + i], ft->clips);
        p.pcm_index += take;
        done += take;
        if (p.pcm_index == narrow_band::frame_samples) {
            // Reset before the frame is coded, so that after a failure nb_stopwrite finds nothing
            // waiting and does not code the same samples again.
            p.pcm_index = 0;
            if (nb_encode_frame(ft))
                return 0;
        }
    }
    return len;
}

int nb_stopwrite(zuv_format_t* ft)
{
    nb_priv_t& p = priv<narrow_band>(ft);
    int result = ZUV_SUCCESS;
    // A started frame is filled up with silence, since the encoder takes whole frames: 40 waiting
    // samples get 120 zeros. With nothing waiting no frame is added, so empty input leaves just
    // the magic in the file.
    if (p.pcm_index) {
        std::fill(p.pcm + p.pcm_index, p.pcm + narrow_band::frame_samples, (short)0);
        result = nb_encode_frame(ft);
    }
    // Done whether or not the last frame could be written; its result is still passed on.
    release_encoder(p);
    return result;
}

// Refuses every attempt to write wide-band, which is why the wide-band handler needs no write or
// stopwrite function.
int wb_startwrite(zuv_format_t* ft)
{
    return kwo_fail_eof(ft, ZUV_EOF, "ZuV was compiled without AMR-WB encoding support.");
}

}  // namespace

const zuv_format_handler_t* kwo_amr_nb_format_fn(void)
{
    static const char* const names[] = {"amr-nb", "anb", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_AMR_NB, 0, 0};
    // The encoder gets 160 samples per 20 ms frame, which is right only at 8000 Hz. nb_startwrite
    // does not check the rate itself. The 0 ends the list.
    static const zuv_rate_t write_rates[] = {8000, 0};
    // Static, so the returned pointer stays valid after the call. The template argument has to be
    // the same band in the read functions and in priv_size.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "3GPP Adaptive Multi Rate Narrow-Band (AMR-NB) lossy speech compressor",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = startread<narrow_band>,
        .read = read_samples<narrow_band>,
        .stopread = stopread<narrow_band>,
        .startwrite = nb_startwrite,
        .write = nb_write_samples,
        .stopwrite = nb_stopwrite,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(amr_priv_t<narrow_band>),
    };
    return &handler;
}

const zuv_format_handler_t* kwo_amr_wb_format_fn(void)
{
    static const char* const names[] = {"amr-wb", "awb", nullptr};
    static const unsigned write_formats[] = {ZUV_ENCODING_AMR_WB, 0, 0};
    static const zuv_rate_t write_rates[] = {16000, 0};
    // The write and stopwrite members are left out and so are null.
    static const zuv_format_handler_t handler = {
        .zuv_lib_version_code = ZUV_LIB_VERSION_CODE,
        .description = "3GPP Adaptive Multi Rate Wide-Band (AMR-WB) lossy speech compressor",
        .names = names,
        .flags = ZUV_FMT_MONO,
        .startread = startread<wide_band>,
        .read = read_samples<wide_band>,
        .stopread = stopread<wide_band>,
        .startwrite = wb_startwrite,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = sizeof(amr_priv_t<wide_band>),
    };
    return &handler;
}
