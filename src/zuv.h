// Public interface of the audio library: sample model, stream descriptions,
// settings and messages, format handlers and streams, effects and chains.
#ifndef ZUV_H
#define ZUV_H

#ifdef __cplusplus
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#define ZUV_BEGIN_DECLS extern "C" {
#define ZUV_END_DECLS }
#else
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#define ZUV_BEGIN_DECLS
#define ZUV_END_DECLS

#endif

ZUV_BEGIN_DECLS

/* C names every record through a typedef of the same name. */
typedef struct zuv_encodings_info_t zuv_encodings_info_t;
typedef struct zuv_signalinfo_t zuv_signalinfo_t;
typedef struct zuv_encodinginfo_t zuv_encodinginfo_t;
typedef struct zuv_loopinfo_t zuv_loopinfo_t;
typedef struct zuv_instrinfo_t zuv_instrinfo_t;
typedef struct zuv_oob_t zuv_oob_t;
typedef struct zuv_globals_t zuv_globals_t;
typedef struct zuv_effects_globals_t zuv_effects_globals_t;
typedef struct zuv_version_info_t zuv_version_info_t;
typedef struct zuv_format_handler_t zuv_format_handler_t;
typedef struct zuv_format_tab_t zuv_format_tab_t;
typedef struct zuv_format_t zuv_format_t;
typedef struct zuv_effect_handler_t zuv_effect_handler_t;
typedef struct zuv_effect_t zuv_effect_t;
typedef struct zuv_effects_chain_t zuv_effects_chain_t;

// ---------------------------------------------------------------- sample model

typedef int32_t zuv_int32_t;
typedef uint32_t zuv_uint32_t;
typedef uint64_t zuv_uint64_t;
typedef uint32_t zuv_uint24_t;  // holds a 24-bit value
typedef zuv_int32_t zuv_sample_t;
typedef double zuv_rate_t;
typedef char** zuv_comments_t;  // owned texts, ended by a null entry

#define ZUV_LIB_VERSION_CODE 0x0E0402
#define ZUV_SAMPLE_PRECISION 32
#define ZUV_SAMPLE_MAX ((zuv_sample_t)0x7FFFFFFF)
#define ZUV_SAMPLE_MIN ((zuv_sample_t)(-ZUV_SAMPLE_MAX - 1))

// Length sentinels (samples over all channels).
#define ZUV_UNKNOWN_LEN (~(zuv_uint64_t)0)
#define ZUV_IGNORE_LENGTH (ZUV_UNKNOWN_LEN - 1)

enum zuv_bool { zuv_bool_dummy = -1, zuv_false, zuv_true };
typedef enum zuv_bool zuv_bool;

enum zuv_option_t { zuv_option_no, zuv_option_yes, zuv_option_default };
typedef enum zuv_option_t zuv_option_t;

enum zuv_error_t {
    ZUV_SUCCESS = 0,
    ZUV_EOF = -1,
    ZUV_EHDR = 2000,
    ZUV_EFMT,
    ZUV_ENOMEM,
    ZUV_EPERM,
    ZUV_ENOTSUP,
    ZUV_EINVAL
};
typedef enum zuv_error_t zuv_error_t;

#ifdef __cplusplus
enum zuv_encoding_t : unsigned {
#else
enum zuv_encoding_t {
#endif
    ZUV_ENCODING_UNKNOWN,
    ZUV_ENCODING_SIGN2,
    ZUV_ENCODING_UNSIGNED,
    ZUV_ENCODING_FLOAT,
    ZUV_ENCODING_FLOAT_TEXT,
    ZUV_ENCODING_FLAC,
    ZUV_ENCODING_HCOM,
    ZUV_ENCODING_WAVPACK,
    ZUV_ENCODING_WAVPACKF,
    ZUV_ENCODING_ULAW,
    ZUV_ENCODING_ALAW,
    ZUV_ENCODING_G721,
    ZUV_ENCODING_G723,
    ZUV_ENCODING_CL_ADPCM,
    ZUV_ENCODING_CL_ADPCM16,
    ZUV_ENCODING_MS_ADPCM,
    ZUV_ENCODING_IMA_ADPCM,
    ZUV_ENCODING_OKI_ADPCM,
    ZUV_ENCODING_DPCM,
    ZUV_ENCODING_DWVW,
    ZUV_ENCODING_DWVWN,
    ZUV_ENCODING_GSM,
    ZUV_ENCODING_MP3,
    ZUV_ENCODING_VORBIS,
    ZUV_ENCODING_AMR_WB,
    ZUV_ENCODING_AMR_NB,
    ZUV_ENCODING_CVSD,
    ZUV_ENCODING_LPC10,
    ZUV_ENCODING_OPUS,
    ZUV_ENCODING_DSD,
    ZUV_ENCODINGS
};
typedef enum zuv_encoding_t zuv_encoding_t;

enum zuv_encodings_flags_t {
    zuv_encodings_none = 0,
    zuv_encodings_lossy1 = 1,
    zuv_encodings_lossy2 = 2
};
typedef enum zuv_encodings_flags_t zuv_encodings_flags_t;

struct zuv_encodings_info_t {
    zuv_encodings_flags_t flags;
    const char* name;
    const char* desc;
};

struct zuv_signalinfo_t {
    zuv_rate_t rate;
    unsigned channels;
    unsigned precision;
    zuv_uint64_t length;
    double* mult;
};

struct zuv_encodinginfo_t {
    zuv_encoding_t encoding;
    unsigned bits_per_sample;
    double compression;
    zuv_option_t reverse_bytes;
    zuv_option_t reverse_nibbles;
    zuv_option_t reverse_bits;
    zuv_bool opposite_endian;
};

struct zuv_loopinfo_t {
    zuv_uint64_t start;
    zuv_uint64_t length;
    unsigned count;
    unsigned char type;
};

struct zuv_instrinfo_t {
    signed char MIDInote;
    signed char MIDIlow;
    signed char MIDIhi;
    unsigned char loopmode;
    unsigned nloops;
};

#define ZUV_MAX_NLOOPS 8

struct zuv_oob_t {
    zuv_comments_t comments;
    zuv_instrinfo_t instr;
    zuv_loopinfo_t loops[ZUV_MAX_NLOOPS];
};

unsigned zuv_precision(zuv_encoding_t encoding, unsigned bits_per_sample);
void zuv_init_encodinginfo(zuv_encodinginfo_t* e);
const zuv_encodings_info_t* zuv_get_encodings_info(void);

// ------------------------------------------------------- sample conversions
// Each narrowing conversion takes the clip counter of its stream or effect and
// raises it once for every sample that had to be saturated.

// C++ has them as constant expressions outside the C linkage block.
ZUV_END_DECLS
#ifdef __cplusplus
constexpr zuv_sample_t ZUV_SIGNED_TO_SAMPLE(unsigned bits, zuv_int32_t x)
{
    return (zuv_sample_t)((zuv_uint32_t)x << (32 - bits));
}

constexpr zuv_sample_t ZUV_UNSIGNED_TO_SAMPLE(unsigned bits, zuv_uint32_t x)
{
    return (zuv_sample_t)((x << (32 - bits)) ^ 0x80000000u);
}

// Round to nearest (ties upward); only the positive end can overflow.
constexpr zuv_int32_t ZUV_SAMPLE_TO_SIGNED(unsigned bits, zuv_sample_t s, zuv_uint64_t& clips)
{
    if (bits >= 32)
        return s;
    const zuv_int32_t half = (zuv_int32_t)1 << (31 - bits);
    if (s > ZUV_SAMPLE_MAX - half) {
        ++clips;
        return (zuv_int32_t)((1u << (bits - 1)) - 1);
    }
    return (s + half) >> (32 - bits);
}

constexpr zuv_uint32_t ZUV_SAMPLE_TO_UNSIGNED(unsigned bits, zuv_sample_t s, zuv_uint64_t& clips)
{
    if (bits >= 32)
        return (zuv_uint32_t)s ^ 0x80000000u;
    const zuv_uint32_t mask = (bits >= 32) ? ~0u : ((1u << bits) - 1);
    return ((zuv_uint32_t)ZUV_SAMPLE_TO_SIGNED(bits, s, clips) ^ (1u << (bits - 1))) & mask;
}

constexpr double ZUV_SAMPLE_TO_FLOAT_64BIT(zuv_sample_t s)
{
    return s * (1.0 / 2147483648.0);
}

constexpr float ZUV_SAMPLE_TO_FLOAT_32BIT(zuv_sample_t s, zuv_uint64_t& clips)
{
    if (s > 0x7FFFFFBF) {
        ++clips;
        return 1.0f;
    }
    // Adding 64 and clearing the low 7 bits rounds to a multiple of 128,
    // which a 32-bit float holds exactly.
    return (float)((double)((s + 64) & ~127) * (1.0 / 2147483648.0));
}

// Rounds halves away from zero. A value that is not a number gives 0.
constexpr zuv_sample_t ZUV_FLOAT_64BIT_TO_SAMPLE(double d, zuv_uint64_t& clips)
{
    const double x = d * 2147483648.0;
    if (x < 0) {
        if (x <= -2147483648.5) {
            ++clips;
            return ZUV_SAMPLE_MIN;
        }
        return (zuv_sample_t)(x - 0.5);
    }
    if (!(x >= 0))
        return 0;
    if (x >= 2147483647.5) {
        if (x > 2147483648.0)
            ++clips;
        return ZUV_SAMPLE_MAX;
    }
    return (zuv_sample_t)(x + 0.5);
}

// Truncates toward zero. A value that is not a number gives 0.
constexpr zuv_sample_t ZUV_FLOAT_32BIT_TO_SAMPLE(float f, zuv_uint64_t& clips)
{
    const double x = (double)f * 2147483648.0;
    if (x < -2147483648.0) {
        ++clips;
        return ZUV_SAMPLE_MIN;
    }
    if (x >= 2147483648.0) {
        if (x > 2147483648.0)
            ++clips;
        return ZUV_SAMPLE_MAX;
    }
    if (!(x == x))
        return 0;
    return (zuv_sample_t)x;
}

// Rounds a value already in sample units, halves away from zero; not a number gives 0.
constexpr zuv_sample_t ZUV_ROUND_CLIP_COUNT(double x, zuv_uint64_t& clips)
{
    if (x < 0) {
        if (x <= -2147483648.5) {
            ++clips;
            return ZUV_SAMPLE_MIN;
        }
        return (zuv_sample_t)(x - 0.5);
    }
    if (!(x >= 0))
        return 0;
    if (x >= 2147483647.5) {
        ++clips;
        return ZUV_SAMPLE_MAX;
    }
    return (zuv_sample_t)(x + 0.5);
}
#else
/* The same conversions for C: the clip counter is named as an lvalue, as in C++. */

static inline zuv_sample_t zuv_signed_to_sample_(unsigned bits, zuv_int32_t x)
{
    return (zuv_sample_t)((zuv_uint32_t)x << (32 - bits));
}

static inline zuv_sample_t zuv_unsigned_to_sample_(unsigned bits, zuv_uint32_t x)
{
    return (zuv_sample_t)((x << (32 - bits)) ^ 0x80000000u);
}

static inline zuv_int32_t zuv_sample_to_signed_(unsigned bits, zuv_sample_t s, zuv_uint64_t* clips)
{
    zuv_int32_t half;
    if (bits >= 32)
        return s;
    half = (zuv_int32_t)1 << (31 - bits);
    if (s > ZUV_SAMPLE_MAX - half) {
        ++*clips;
        return (zuv_int32_t)((1u << (bits - 1)) - 1);
    }
    return (s + half) >> (32 - bits);
}

static inline zuv_uint32_t zuv_sample_to_unsigned_(unsigned bits, zuv_sample_t s, zuv_uint64_t* clips)
{
    if (bits >= 32)
        return (zuv_uint32_t)s ^ 0x80000000u;
    return ((zuv_uint32_t)zuv_sample_to_signed_(bits, s, clips) ^ (1u << (bits - 1))) &
           ((1u << bits) - 1);
}

static inline double zuv_sample_to_float_64bit_(zuv_sample_t s)
{
    return s * (1.0 / 2147483648.0);
}

static inline float zuv_sample_to_float_32bit_(zuv_sample_t s, zuv_uint64_t* clips)
{
    if (s > 0x7FFFFFBF) {
        ++*clips;
        return 1.0f;
    }
    return (float)((double)((s + 64) & ~127) * (1.0 / 2147483648.0));
}

static inline zuv_sample_t zuv_round_clip_count_(double x, zuv_uint64_t* clips, int count_max)
{
    if (x < 0) {
        if (x <= -2147483648.5) {
            ++*clips;
            return ZUV_SAMPLE_MIN;
        }
        return (zuv_sample_t)(x - 0.5);
    }
    if (!(x >= 0))
        return 0;
    if (x >= 2147483647.5) {
        if (count_max || x > 2147483648.0)
            ++*clips;
        return ZUV_SAMPLE_MAX;
    }
    return (zuv_sample_t)(x + 0.5);
}

static inline zuv_sample_t zuv_float_32bit_to_sample_(float f, zuv_uint64_t* clips)
{
    const double x = (double)f * 2147483648.0;
    if (x < -2147483648.0) {
        ++*clips;
        return ZUV_SAMPLE_MIN;
    }
    if (x >= 2147483648.0) {
        if (x > 2147483648.0)
            ++*clips;
        return ZUV_SAMPLE_MAX;
    }
    if (!(x == x))
        return 0;
    return (zuv_sample_t)x;
}

#define ZUV_SIGNED_TO_SAMPLE(bits, x) zuv_signed_to_sample_((bits), (x))
#define ZUV_UNSIGNED_TO_SAMPLE(bits, x) zuv_unsigned_to_sample_((bits), (x))
#define ZUV_SAMPLE_TO_SIGNED(bits, s, clips) zuv_sample_to_signed_((bits), (s), &(clips))
#define ZUV_SAMPLE_TO_UNSIGNED(bits, s, clips) zuv_sample_to_unsigned_((bits), (s), &(clips))
#define ZUV_SAMPLE_TO_FLOAT_64BIT(s) zuv_sample_to_float_64bit_(s)
#define ZUV_SAMPLE_TO_FLOAT_32BIT(s, clips) zuv_sample_to_float_32bit_((s), &(clips))
#define ZUV_FLOAT_64BIT_TO_SAMPLE(d, clips) zuv_round_clip_count_((d) * 2147483648.0, &(clips), 0)
#define ZUV_FLOAT_32BIT_TO_SAMPLE(f, clips) zuv_float_32bit_to_sample_((f), &(clips))
#define ZUV_ROUND_CLIP_COUNT(x, clips) zuv_round_clip_count_((x), &(clips), 1)

#endif

ZUV_BEGIN_DECLS

// ------------------------------------------------------ globals and messages

typedef void (*zuv_output_message_handler_t)(unsigned level, const char* filename,
                                             const char* fmt, va_list ap);

struct zuv_globals_t {
    unsigned verbosity;
    zuv_output_message_handler_t output_message_handler;
    zuv_bool repeatable;
    size_t bufsiz;
    size_t input_bufsiz;
    zuv_int32_t ranqd1;
    const char* stdin_in_use_by;
    const char* stdout_in_use_by;
    const char* subsystem;
    char* tmp_path;
    zuv_bool use_magic;
    zuv_bool use_threads;
    size_t log2_dft_min_size;
};

enum zuv_plot_t { zuv_plot_off, zuv_plot_octave, zuv_plot_gnuplot, zuv_plot_data };
typedef enum zuv_plot_t zuv_plot_t;

struct zuv_effects_globals_t {
    zuv_plot_t plot;
    zuv_globals_t* global_info;
};

zuv_globals_t* zuv_get_globals(void);
zuv_effects_globals_t* zuv_get_effects_globals(void);
#define zuv_globals (*zuv_get_globals())
#define zuv_effects_globals (*zuv_get_effects_globals())

enum zuv_version_flags_t {
    zuv_version_none = 0,
    zuv_version_have_popen = 1,
    zuv_version_have_magic = 2,
    zuv_version_have_threads = 4,
    zuv_version_have_memopen = 8
};
typedef enum zuv_version_flags_t zuv_version_flags_t;

struct zuv_version_info_t {
    size_t size;
    zuv_version_flags_t flags;
    zuv_uint32_t version_code;
    const char* version;
    const char* version_extra;
    const char* time;
    const char* distro;
    const char* compiler;
    const char* arch;
};

const char* zuv_version(void);
const zuv_version_info_t* zuv_version_info(void);
const char* zuv_strerror(int zuv_errno);
size_t zuv_basename(char* base_buffer, size_t base_buffer_len, const char* filename);
int zuv_init(void);
int zuv_quit(void);

// ---------------------------------------------------------- format handlers

struct zuv_format_t;

typedef int (*zuv_format_handler_startread)(zuv_format_t* ft);
typedef size_t (*zuv_format_handler_read)(zuv_format_t* ft, zuv_sample_t* buf, size_t len);
typedef int (*zuv_format_handler_stopread)(zuv_format_t* ft);
typedef int (*zuv_format_handler_startwrite)(zuv_format_t* ft);
typedef size_t (*zuv_format_handler_write)(zuv_format_t* ft, const zuv_sample_t* buf, size_t len);
typedef int (*zuv_format_handler_stopwrite)(zuv_format_t* ft);
typedef int (*zuv_format_handler_seek)(zuv_format_t* ft, zuv_uint64_t offset);

#define ZUV_FMT_NO_STDIO 0x0001
#define ZUV_FMT_DEVICE 0x0002
#define ZUV_FMT_PHONY 0x0004
#define ZUV_FMT_REWIND 0x0008
#define ZUV_FMT_BIT_REV 0x0010
#define ZUV_FMT_NIB_REV 0x0020
#define ZUV_FMT_ENDIAN 0x0040
#define ZUV_FMT_BIG_ENDIAN 0x0080
#define ZUV_FMT_MONO 0x0100
#define ZUV_FMT_STEREO 0x0200
#define ZUV_FMT_QUAD 0x0400
#define ZUV_FMT_CHANS (ZUV_FMT_MONO | ZUV_FMT_STEREO | ZUV_FMT_QUAD)

struct zuv_format_handler_t {
    zuv_uint32_t zuv_lib_version_code;
    const char* description;
    const char* const* names;
    zuv_uint32_t flags;
    zuv_format_handler_startread startread;
    zuv_format_handler_read read;
    zuv_format_handler_stopread stopread;
    zuv_format_handler_startwrite startwrite;
    zuv_format_handler_write write;
    zuv_format_handler_stopwrite stopwrite;
    zuv_format_handler_seek seek;
    const unsigned* write_formats;
    const zuv_rate_t* write_rates;
    size_t priv_size;
};

typedef const zuv_format_handler_t* (*zuv_format_fn_t)(void);

struct zuv_format_tab_t {
    const char* name;
    zuv_format_fn_t fn;
};

struct zuv_format_t {
    char* filename;
    zuv_signalinfo_t signal;
    zuv_encodinginfo_t encoding;
    char* filetype;
    zuv_oob_t oob;
    zuv_bool seekable;
    char mode;
    zuv_uint64_t olength;
    zuv_uint64_t clips;
    int zuv_errno;
    char zuv_errstr[256];
    FILE* fp;
    int io_type;  // how fp was opened: a file, a pipe or a URL download
    zuv_uint64_t tell_off;
    zuv_uint64_t data_start;
    zuv_format_handler_t handler;
    void* priv;
    char* stream_buffer;  // owned: the buffer behind fp
};

typedef zuv_bool (*zuv_overwrite_permitted_t)(const char* filename);

const zuv_format_tab_t* zuv_get_format_fns(void);
const zuv_format_handler_t* zuv_find_format(const char* name, zuv_bool no_dev);
int zuv_format_init(void);
void zuv_format_quit(void);

zuv_format_t* zuv_open_read(const char* path, const zuv_signalinfo_t* signal,
                            const zuv_encodinginfo_t* encoding, const char* filetype);
zuv_format_t* zuv_open_mem_read(void* buffer, size_t buffer_size, const zuv_signalinfo_t* signal,
                                const zuv_encodinginfo_t* encoding, const char* filetype);
const zuv_format_handler_t* zuv_write_handler(const char* path, const char* filetype,
                                              const char** filetype1);
zuv_bool zuv_format_supports_encoding(const char* path, const char* filetype,
                                      const zuv_encodinginfo_t* encoding);
zuv_format_t* zuv_open_write(const char* path, const zuv_signalinfo_t* signal,
                             const zuv_encodinginfo_t* encoding, const char* filetype,
                             const zuv_oob_t* oob, zuv_overwrite_permitted_t overwrite_permitted);
zuv_format_t* zuv_open_mem_write(void* buffer, size_t buffer_size, const zuv_signalinfo_t* signal,
                                 const zuv_encodinginfo_t* encoding, const char* filetype,
                                 const zuv_oob_t* oob);
zuv_format_t* zuv_open_memstream_write(char** buffer_ptr, size_t* buffer_size_ptr,
                                       const zuv_signalinfo_t* signal,
                                       const zuv_encodinginfo_t* encoding, const char* filetype,
                                       const zuv_oob_t* oob);
size_t zuv_read(zuv_format_t* ft, zuv_sample_t* buf, size_t len);
size_t zuv_write(zuv_format_t* ft, const zuv_sample_t* buf, size_t len);
int zuv_seek(zuv_format_t* ft, zuv_uint64_t offset, int whence);
int zuv_close(zuv_format_t* ft);

// ------------------------------------------------------ comments, playlists

size_t zuv_num_comments(const zuv_comments_t comments);
void zuv_append_comment(zuv_comments_t* comments, const char* comment);
void zuv_append_comments(zuv_comments_t* comments, const char* text);
zuv_comments_t zuv_copy_comments(const zuv_comments_t comments);
void zuv_delete_comments(zuv_comments_t* comments);
const char* zuv_find_comment(const zuv_comments_t comments, const char* id);

typedef int (*zuv_playlist_callback_t)(void* p, const char* filename);
zuv_bool zuv_is_playlist(const char* filename);
int zuv_parse_playlist(zuv_playlist_callback_t callback, void* p, const char* listname);

// ----------------------------------------------------------------- effects

#define ZUV_EFFECT_CHANNELS 0x0001
#define ZUV_EFFECT_RATE 0x0002
#define ZUV_EFFECT_PRECISION 0x0004
#define ZUV_EFFECT_LENGTH 0x0008
#define ZUV_EFFECT_MULTICHANNEL 0x0010
#define ZUV_EFFECT_NULL 0x0020
#define ZUV_EFFECT_DEPRECATED 0x0040
#define ZUV_EFFECT_GAIN 0x0080
#define ZUV_EFFECT_NO_MODIFY 0x0100
#define ZUV_EFFECT_EXPERIMENTAL 0x0200
#define ZUV_EFFECT_INTERNAL 0x0400

struct zuv_effect_t;

typedef int (*zuv_effect_handler_getopts)(zuv_effect_t* effp, int argc, char* argv[]);
typedef int (*zuv_effect_handler_start)(zuv_effect_t* effp);
typedef int (*zuv_effect_handler_flow)(zuv_effect_t* effp, const zuv_sample_t* ibuf,
                                       zuv_sample_t* obuf, size_t* isamp, size_t* osamp);
typedef int (*zuv_effect_handler_drain)(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp);
typedef int (*zuv_effect_handler_stop)(zuv_effect_t* effp);
typedef int (*zuv_effect_handler_kill)(zuv_effect_t* effp);

struct zuv_effect_handler_t {
    const char* name;
    const char* usage;
    unsigned flags;
    zuv_effect_handler_getopts getopts;
    zuv_effect_handler_start start;
    zuv_effect_handler_flow flow;
    zuv_effect_handler_drain drain;
    zuv_effect_handler_stop stop;
    zuv_effect_handler_kill kill;
    size_t priv_size;
};

struct zuv_effect_t {
    zuv_effects_globals_t* global_info;
    zuv_signalinfo_t in_signal;
    zuv_signalinfo_t out_signal;
    const zuv_encodinginfo_t* in_encoding;
    const zuv_encodinginfo_t* out_encoding;
    zuv_effect_handler_t handler;
    zuv_uint64_t clips;
    size_t flows;
    size_t flow;
    void* priv;
    zuv_sample_t* obuf;
    size_t obeg, oend;
    size_t imin;
    // Set by the start of an effect that otherwise runs one instance per
    // channel (no ZUV_EFFECT_MULTICHANNEL), on flow 0, to take all channels
    // at once: the engine then lays out the slot with a single instance
    // working on interleaved frames. Cleared before start; read only from
    // flow 0.
    zuv_bool one_instance;
};

typedef const zuv_effect_handler_t* (*zuv_effect_fn_t)(void);

struct zuv_effects_chain_t {
    zuv_effect_t** effects;
    size_t length;
    zuv_effects_globals_t global_info;
    const zuv_encodinginfo_t* in_enc;
    const zuv_encodinginfo_t* out_enc;
    size_t table_size;
    zuv_sample_t* il_buf;
};

typedef int (*zuv_flow_effects_callback)(zuv_bool all_done, void* client_data);

const zuv_effect_fn_t* zuv_get_effect_fns(void);
const zuv_effect_handler_t* zuv_find_effect(const char* name);
zuv_effect_t* zuv_create_effect(const zuv_effect_handler_t* eh);
// Releases an effect that was created but never added to a chain (or that a
// chain refused): its handler gives back what its arguments took.
void zuv_discard_effect(zuv_effect_t* effp);
int zuv_effect_options(zuv_effect_t* effp, int argc, char* const argv[]);
zuv_effects_chain_t* zuv_create_effects_chain(const zuv_encodinginfo_t* in_enc,
                                              const zuv_encodinginfo_t* out_enc);
void zuv_delete_effects_chain(zuv_effects_chain_t* chain);
int zuv_add_effect(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t* in,
                   const zuv_signalinfo_t* out);
int zuv_flow_effects(zuv_effects_chain_t* chain, zuv_flow_effects_callback callback,
                     void* client_data);
zuv_uint64_t zuv_effects_clips(const zuv_effects_chain_t* chain);
zuv_uint64_t zuv_stop_effect(zuv_effect_t* effp);
// How many effect stops have failed so far (an effect whose product, such as
// a picture written when it stops, could not be made).
unsigned zuv_effect_stop_failures(void);
void zuv_push_effect_last(zuv_effects_chain_t* chain, zuv_effect_t* effp);
zuv_effect_t* zuv_pop_effect_last(zuv_effects_chain_t* chain);
void zuv_delete_effect(zuv_effect_t* effp);
void zuv_delete_effect_last(zuv_effects_chain_t* chain);
void zuv_delete_effects(zuv_effects_chain_t* chain);

// The first position of a trim effect, in samples, and marking it as already reached.
zuv_uint64_t zuv_trim_get_start(zuv_effect_t* effp);
void zuv_trim_clear_start(zuv_effect_t* effp);

ZUV_END_DECLS

#endif
