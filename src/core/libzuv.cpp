// Library-wide settings, the message facility, error texts and version.
#include "zuv_i.h"

#include <algorithm>
#include <cstring>
#include <sys/types.h>

namespace {

// The one settings record of the process; zuv_get_globals hands out its address, so a change takes
// effect at the next read. The values are matched to fields by position and must follow the order
// of the struct's declaration.
zuv_globals_t s_globals = {
    2,                   // verbosity
    kwo_output_message,  // output_message_handler
    zuv_false,           // repeatable
    8192,                // bufsiz
    0,                   // input_bufsiz
    0,                   // ranqd1
    nullptr,             // stdin_in_use_by
    nullptr,             // stdout_in_use_by
    nullptr,             // subsystem
    nullptr,             // tmp_path
    zuv_false,           // use_magic
    zuv_false,           // use_threads
    10,                  // log2_dft_min_size
};

// Points at s_globals, so settings reached through the effects record are the same ones, not a
// copy.
zuv_effects_globals_t s_effects_globals = {zuv_plot_off, &s_globals};

// A row carries no encoding number, so its position is all that identifies it: keep the rows in
// step with the encoding enumeration. A missing row would still compile, shifting those after it
// and leaving a zero-filled one at the end.
const zuv_encodings_info_t s_encodings_info[ZUV_ENCODINGS] = {
    {zuv_encodings_none, "n/a", "Unknown or not applicable"},
    {zuv_encodings_none, "Signed PCM", "Signed Integer PCM"},
    {zuv_encodings_none, "Unsigned PCM", "Unsigned Integer PCM"},
    {zuv_encodings_none, "F.P. PCM", "Floating Point PCM"},
    {zuv_encodings_none, "F.P. PCM", "Floating Point (text) PCM"},
    {zuv_encodings_none, "FLAC", "FLAC"},
    {zuv_encodings_none, "HCOM", "HCOM"},
    {zuv_encodings_none, "WavPack", "WavPack"},
    {zuv_encodings_none, "F.P. WavPack", "Floating Point WavPack"},
    {zuv_encodings_lossy1, "u-law", "u-law"},
    {zuv_encodings_lossy1, "A-law", "A-law"},
    {zuv_encodings_lossy1, "G.721 ADPCM", "G.721 ADPCM"},
    {zuv_encodings_lossy1, "G.723 ADPCM", "G.723 ADPCM"},
    {zuv_encodings_lossy1, "CL ADPCM (8)", "CL ADPCM (from 8-bit)"},
    {zuv_encodings_lossy1, "CL ADPCM (16)", "CL ADPCM (from 16-bit)"},
    {zuv_encodings_lossy1, "MS ADPCM", "MS ADPCM"},
    {zuv_encodings_lossy1, "IMA ADPCM", "IMA ADPCM"},
    {zuv_encodings_lossy1, "OKI ADPCM", "OKI ADPCM"},
    {zuv_encodings_lossy1, "DPCM", "DPCM"},
    {zuv_encodings_none, "DWVW", "DWVW"},
    {zuv_encodings_none, "DWVWN", "DWVWN"},
    {zuv_encodings_lossy2, "GSM", "GSM"},
    {zuv_encodings_lossy2, "MPEG audio", "MPEG audio (layer I, II or III)"},
    {zuv_encodings_lossy2, "Vorbis", "Vorbis"},
    {zuv_encodings_lossy2, "AMR-WB", "AMR-WB"},
    {zuv_encodings_lossy2, "AMR-NB", "AMR-NB"},
    {zuv_encodings_lossy2, "CVSD", "CVSD"},
    {zuv_encodings_lossy2, "LPC10", "LPC10"},
    {zuv_encodings_lossy2, "Opus", "Opus"},
    {zuv_encodings_none, "DSD", "Direct Stream Digital"},
};

// Indexed by error code minus ZUV_EHDR, so the order must follow the codes up to ZUV_EINVAL.
const char* const s_error_texts[] = {
    "Invalid Audio Header",    "Unsupported data format", "Can't allocate memory",
    "Operation not permitted", "Operation not supported", "Invalid argument",
};

// Forwards messages of every level; the comparison with verbosity is made in kwo_output_message,
// so a handler installed in its place must do its own filtering. A null handler silences
// everything.
void emit(unsigned level, const char* fmt, va_list ap)
{
    if (s_globals.output_message_handler)
        s_globals.output_message_handler(level, s_globals.subsystem, fmt, ap);
}

}  // namespace

zuv_globals_t* zuv_get_globals(void)
{
    return &s_globals;
}

zuv_effects_globals_t* zuv_get_effects_globals(void)
{
    return &s_effects_globals;
}

const zuv_encodings_info_t* zuv_get_encodings_info(void)
{
    return s_encodings_info;
}

// Gives the significant bits of a sample when an encoding stores it in the given number of bits. 0
// means that the pair isn't valid, so callers can use this as a validity test too.
unsigned zuv_precision(zuv_encoding_t encoding, unsigned bits)
{
    const bool byte_multiple = bits == 8 || bits == 16 || bits == 24 || bits == 32;
    switch (encoding) {
    case ZUV_ENCODING_SIGN2:
        return bits <= 32 ? bits : 0;
    case ZUV_ENCODING_UNSIGNED:
    case ZUV_ENCODING_FLAC:
    case ZUV_ENCODING_WAVPACK:
        return byte_multiple ? bits : 0;
    case ZUV_ENCODING_FLOAT:
    case ZUV_ENCODING_WAVPACKF:
        // A 32-bit float has a 24-bit significand, counting the implied bit, and a sign: 25. A
        // 64-bit one has 53 and a sign: 54.
        return bits == 32 ? 25 : bits == 64 ? 54 : 0;
    case ZUV_ENCODING_FLOAT_TEXT:
        // Text has no fixed sample size, so only 0 bits is accepted; the precision is that of a
        // 64-bit float.
        return bits == 0 ? 54 : 0;
    case ZUV_ENCODING_HCOM:
        return bits == 8 ? 8 : 0;
    case ZUV_ENCODING_ULAW:
        // Here and for A-law the result is the width of the linear range that the 8-bit codes
        // expand to, not the stored size.
        return bits == 8 ? 14 : 0;
    case ZUV_ENCODING_ALAW:
        return bits == 8 ? 13 : 0;
    case ZUV_ENCODING_G721:
    case ZUV_ENCODING_OKI_ADPCM:
        return bits == 4 ? 12 : 0;
    case ZUV_ENCODING_G723:
        return bits == 3 ? 8 : bits == 5 ? 14 : 0;
    case ZUV_ENCODING_CL_ADPCM:
        return bits ? 8 : 0;
    case ZUV_ENCODING_CL_ADPCM16:
    case ZUV_ENCODING_IMA_ADPCM:
        return bits == 4 ? 13 : 0;
    case ZUV_ENCODING_MS_ADPCM:
        return bits == 4 ? 14 : 0;
    case ZUV_ENCODING_DPCM:
    case ZUV_ENCODING_DWVW:
    case ZUV_ENCODING_DSD:
        // Passed through unchecked; 0 bits therefore gives 0, as for an invalid pair.
        return bits;
    case ZUV_ENCODING_DWVWN:
    case ZUV_ENCODING_GSM:
    case ZUV_ENCODING_VORBIS:
    case ZUV_ENCODING_AMR_WB:
    case ZUV_ENCODING_AMR_NB:
    case ZUV_ENCODING_LPC10:
    case ZUV_ENCODING_OPUS:
        // These have no fixed number of bits per sample, so 0 is the one valid size and any other
        // is refused.
        return bits == 0 ? 16 : 0;
    case ZUV_ENCODING_CVSD:
        return bits == 1 ? 16 : 0;
    default:
        return 0;
    }
}

void zuv_init_encodinginfo(zuv_encodinginfo_t* e)
{
    e->reverse_bytes = zuv_option_default;
    e->reverse_nibbles = zuv_option_default;
    e->reverse_bits = zuv_option_default;
    // HUGE_VAL, an infinity with IEEE doubles, is the starting value here, so a test for an
    // untouched setting must compare with it and not with 0.
    e->compression = HUGE_VAL;
}

// ------------------------------------------------------------------ messages

size_t zuv_basename(char* base_buffer, size_t base_buffer_len, const char* filename)
{
    // A zero length must be refused here, or base_buffer_len - 1 below would wrap round to a huge
    // limit.
    if (!base_buffer || !base_buffer_len)
        return 0;
    const char* slash = strrchr(filename, '/');
    const char* base = slash ? slash + 1 : filename;
    // Searched for only after the last slash, so a dot in a directory name doesn't count.
    // "a.d/x.tar.gz" gives "x.tar", and ".rc" gives an empty string.
    const char* dot = strrchr(base, '.');
    size_t len = dot ? (size_t)(dot - base) : strlen(base);
    // Keeps one byte for the terminator. The returned length is that of the shortened text, so a
    // caller can't detect the cut from it.
    if (len > base_buffer_len - 1)
        len = base_buffer_len - 1;
    memcpy(base_buffer, base, len);
    base_buffer[len] = '\0';
    return len;
}

// The default handler: one line on stderr, prefixed with the base name, so "src/flac.c" prints as
// "flac: ...". A null filename leaves just ": " as the prefix.
void kwo_output_message(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    if (s_globals.verbosity < level)
        return;
    char base[128];
    zuv_basename(base, sizeof base, filename ? filename : "");
    fprintf(stderr, "%s: ", base);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

// Defines a variadic function that forwards its arguments at a fixed level. The handler uses up
// ap, so nothing may read from it after emit.
#define KWO_MESSAGE_ENTRY(name, level) \
    void name(const char* fmt, ...)    \
    {                                  \
        va_list ap;                    \
        va_start(ap, fmt);             \
        emit(level, fmt, ap);          \
        va_end(ap);                    \
    }

// A message is printed when its level is at most the verbosity: with the default of 2, failures
// and warnings show and the rest are dropped.
KWO_MESSAGE_ENTRY(kwo_fail_impl, 1)
KWO_MESSAGE_ENTRY(kwo_warn_impl, 2)
KWO_MESSAGE_ENTRY(kwo_report_impl, 3)
KWO_MESSAGE_ENTRY(kwo_debug_impl, 4)
KWO_MESSAGE_ENTRY(kwo_debug_more_impl, 5)
KWO_MESSAGE_ENTRY(kwo_debug_most_impl, 6)

zuv_int32_t kwo_ranqd1(void)
{
    // Computed unsigned because the product is meant to wrap modulo 2^32, which would be undefined
    // for signed integers. From the initial state 0 the first result is 1013904223; the same
    // starting state always gives the same sequence.
    s_globals.ranqd1 = (zuv_int32_t)(1664525u * (zuv_uint32_t)s_globals.ranqd1 + 1013904223u);
    return s_globals.ranqd1;
}

// -------------------------------------------------------------------- errors

const char* zuv_strerror(int zuv_errno)
{
    // Codes below the library's own range, 0 included, are taken as system errno values.
    if (zuv_errno < ZUV_EHDR)
        return strerror(zuv_errno);
    if (zuv_errno <= ZUV_EINVAL)
        return s_error_texts[zuv_errno - ZUV_EHDR];
    return "Unknown error";
}

// ------------------------------------------------------------------- version

const char* zuv_version(void)
{
    // Built on the first call and reused, so the pointer stays valid and must not be freed. Each
    // part of the version is one byte: a code of 0x010203 would read "1.2.3".
    static char text[20];
    if (!text[0])
        snprintf(text, sizeof text, "%d.%d.%d", (ZUV_LIB_VERSION_CODE >> 16) & 0xff,
                 (ZUV_LIB_VERSION_CODE >> 8) & 0xff, ZUV_LIB_VERSION_CODE & 0xff);
    return text;
}

#ifndef ZUV_COMPILER
// The build can define this beforehand; it must be a string literal or another constant
// expression, as it initializes a static record.
#define ZUV_COMPILER "unknown compiler"
#endif

const zuv_version_info_t* zuv_version_info(void)
{
    static char arch[30];
    // version and arch start null and are filled in by the first call; the other two null fields
    // stay null. The date and time are those of compiling this source, not of linking the library.
    static zuv_version_info_t info = {
        sizeof(zuv_version_info_t),
        (zuv_version_flags_t)(zuv_version_have_popen | zuv_version_have_magic |
                              zuv_version_have_threads | zuv_version_have_memopen),
        ZUV_LIB_VERSION_CODE,
        nullptr,
        nullptr,
        __DATE__ " " __TIME__,
        nullptr,
        ZUV_COMPILER,
        nullptr,
    };
    if (!info.version)
        info.version = zuv_version();
    if (!info.arch) {
        char text[64];
        // Packs type sizes into digits, then a fixed 'L' and the threads mark. On a typical 64-bit
        // Linux system this gives "1288 48 88 L OMP".
        snprintf(text, sizeof text, "%lu%lu%lu%lu %lu%lu %lu%lu %c %s", (unsigned long)sizeof(char),
                 (unsigned long)sizeof(short), (unsigned long)sizeof(long),
                 (unsigned long)sizeof(off_t), (unsigned long)sizeof(float),
                 (unsigned long)sizeof(double), (unsigned long)sizeof(void*),
                 (unsigned long)sizeof(void (*)(void)), 'L',
                 (info.flags & zuv_version_have_threads) ? "OMP" : "");
        // Cuts the text to 29 characters, leaving room for the terminator in arch.
        const size_t n = std::min(strlen(text), sizeof arch - 1);
        memcpy(arch, text, n);
        arch[n] = '\0';
        info.arch = arch;
    }
    return &info;
}

// -------------------------------------------------------------- init / quit

int zuv_init(void)
{
    return kwo_effects_init();
}

int zuv_quit(void)
{
    // Formats are shut down before effects; the caller gets only the result of the effects
    // shutdown.
    zuv_format_quit();
    return kwo_effects_quit();
}
