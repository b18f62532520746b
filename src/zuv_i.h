// Declarations shared between the library's units.
#ifndef ZUV_I_H
#define ZUV_I_H

#include "zuv.h"

#include <cassert>
#include <climits>
#include <type_traits>

// How a stream's fp was opened (zuv_format_t::io_type).
enum kwo_io_type { kwo_io_file, kwo_io_pipe, kwo_io_url };

#define KWO_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ------------------------------------------------------------------ messages
// Each form stores the caller's subsystem tag, then reports. The tag is the
// caller's source unit, unless the unit speaks for another subsystem: then it
// defines KWO_MESSAGE_TAG to that name before including this header.
#ifndef KWO_MESSAGE_TAG
#define KWO_MESSAGE_TAG __FILE__
#endif

void kwo_fail_impl(const char* fmt, ...) KWO_PRINTF(1, 2);
void kwo_warn_impl(const char* fmt, ...) KWO_PRINTF(1, 2);
void kwo_report_impl(const char* fmt, ...) KWO_PRINTF(1, 2);
void kwo_debug_impl(const char* fmt, ...) KWO_PRINTF(1, 2);
void kwo_debug_more_impl(const char* fmt, ...) KWO_PRINTF(1, 2);
void kwo_debug_most_impl(const char* fmt, ...) KWO_PRINTF(1, 2);

#define kwo_fail zuv_globals.subsystem = KWO_MESSAGE_TAG, kwo_fail_impl
#define kwo_warn zuv_globals.subsystem = KWO_MESSAGE_TAG, kwo_warn_impl
#define kwo_report zuv_globals.subsystem = KWO_MESSAGE_TAG, kwo_report_impl
#define kwo_debug zuv_globals.subsystem = KWO_MESSAGE_TAG, kwo_debug_impl
#define kwo_debug_more zuv_globals.subsystem = KWO_MESSAGE_TAG, kwo_debug_more_impl
#define kwo_debug_most zuv_globals.subsystem = KWO_MESSAGE_TAG, kwo_debug_most_impl

// The same, tagged with an effect's name instead of the source unit.
#define kwo_effect_fail(effp) zuv_globals.subsystem = (effp)->handler.name, kwo_fail_impl
#define kwo_effect_warn(effp) zuv_globals.subsystem = (effp)->handler.name, kwo_warn_impl
#define kwo_effect_report(effp) zuv_globals.subsystem = (effp)->handler.name, kwo_report_impl
#define kwo_effect_debug(effp) zuv_globals.subsystem = (effp)->handler.name, kwo_debug_impl

// The library's default handler: "<unit>: <text>" on standard error.
void kwo_output_message(unsigned level, const char* filename, const char* fmt, va_list ap);

// The next value of the library's quick random generator.
zuv_int32_t kwo_ranqd1(void);

// ---------------------------------------------------------------- allocation
// None of these returns null for a non-zero request: exhaustion ends the
// process with "out of memory" and status 2.

void* kwo_malloc(size_t size);
void* kwo_calloc(size_t n, size_t size);
void* kwo_realloc(void* ptr, size_t newsize);
char* kwo_strdup(const char* s);

template <class T>
T* kwo_valloc(size_t n)
{
    return static_cast<T*>(kwo_calloc(n, sizeof(T)));
}

// ---------------------------------------------------------------------- text

int kwo_strcasecmp(const char* s1, const char* s2);
int kwo_strncasecmp(const char* s1, const char* s2, size_t n);
zuv_bool kwo_strends(const char* str, const char* end);
const char* kwo_find_file_extension(const char* pathname);

struct kwo_enum_item {
    const char* text;
    unsigned value;
};

enum kwo_find_enum_item_flags {
    kwo_find_enum_item_none = 0,
    kwo_find_enum_item_case_sensitive = 1
};

const kwo_enum_item* kwo_find_enum_text(const char* text, const kwo_enum_item* enum_items,
                                        int flags);
const kwo_enum_item* kwo_find_enum_value(unsigned value, const kwo_enum_item* enum_items);
int kwo_enum_option(int c, const char* arg, const kwo_enum_item* items);

const char* kwo_sigfigs3(double number);
const char* kwo_sigfigs3p(double percentage);

FILE* kwo_tmpfile(void);

// Binding of optional outside-library functions (all are linked in).
typedef void (*kwo_dlptr)(void);
typedef void* kwo_dlhandle;

struct kwo_dlfunction_info {
    const char* name;
    kwo_dlptr static_func;
    kwo_dlptr stub_func;
};

int kwo_open_dllibrary(int show_error_on_failure, const char* library_description,
                       const char* const library_names[], const kwo_dlfunction_info func_infos[],
                       kwo_dlptr selected_funcs[], kwo_dlhandle* pdl);
void kwo_close_dllibrary(kwo_dlhandle dl);

// A function as the binding table holds it, and back into its own type.
template <class F>
kwo_dlptr kwo_as_dlptr(F* f)
{
    return reinterpret_cast<kwo_dlptr>(f);
}

template <class F>
void kwo_take_dlptr(F*& slot, kwo_dlptr f)
{
    slot = reinterpret_cast<F*>(f);
}

// ----------------------------------------------------------- option scanner

enum kwo_option_arg_t {
    kwo_option_arg_none,
    kwo_option_arg_required,
    kwo_option_arg_optional
};

struct kwo_option_t {
    const char* name;
    kwo_option_arg_t has_arg;
    int* flag;
    int val;
};

enum kwo_getopt_flags_t {
    kwo_getopt_flag_none = 0,
    kwo_getopt_flag_opterr = 1,
    kwo_getopt_flag_longonly = 2
};

struct kwo_getopt_t {
    int argc;
    char* const* argv;
    const char* shortopts;
    const kwo_option_t* longopts;
    int flags;
    const char* curpos;
    int ind;
    int opt;
    const char* arg;
    int lngind;
};

void kwo_getopt_init(int argc, char* const* argv, const char* shortopts,
                     const kwo_option_t* longopts, int flags, int first, kwo_getopt_t* state);
int kwo_getopt(kwo_getopt_t* state);

// ------------------------------------------------------------ format layer

// Records why an operation on a stream failed; the open and read paths
// build their messages from it.
void kwo_fail_errno(zuv_format_t* ft, int zuv_errno, const char* fmt, ...) KWO_PRINTF(3, 4);
// The same, returning ZUV_EOF, so that a failing operation is one statement:
//   return kwo_fail_eof(ft, ZUV_EHDR, "missing %s chunk", id);
int kwo_fail_eof(zuv_format_t* ft, int zuv_errno, const char* fmt, ...) KWO_PRINTF(3, 4);
// For a writer whose header holds the rate as a whole number up to `largest`:
// ZUV_SUCCESS when the stream's rate rounds into 1 .. largest, else the
// failure recorded in the stream and ZUV_EOF.
int kwo_check_write_rate(zuv_format_t* ft, double largest);

// A handler's private state, typed. The block is zero-filled and is copied
// bytewise, so the state must be a plain record.
template <class T>
T& kwo_priv(zuv_format_t* ft)
{
    static_assert(std::is_trivially_copyable_v<T>, "private state must be a plain record");
    assert(sizeof(T) <= ft->handler.priv_size);
    return *static_cast<T*>(ft->priv);
}

template <class T>
T& kwo_priv(zuv_effect_t* effp)
{
    static_assert(std::is_trivially_copyable_v<T>, "private state must be a plain record");
    assert(sizeof(T) <= effp->handler.priv_size);
    return *static_cast<T*>(effp->priv);
}

// All comments joined by newlines; the caller frees the text.
char* kwo_cat_comments(const zuv_comments_t comments);

// True for names starting with http:, https: or ftp: (any case).
zuv_bool kwo_is_url(const char* name);
// A stream on the document at url, fetched by the downloader (wget) run as a
// child process without a shell. Null with errno set (and a failure message)
// when the downloader can't be started.
FILE* kwo_open_url(const char* url);
// Closes a stream from kwo_open_url and waits for its child. Returns the
// child's wait status (0 when the download succeeded), or -1.
int kwo_close_pipe_child(FILE* fp);
// Waits for the child of a stream from kwo_open_url that has reached its end
// and returns its wait status (0 when the download succeeded), or -1.
int kwo_url_status(FILE* fp);


// ------------------------------------------------------------ byte-level I/O
// Handlers move bytes only through these. Multi-byte values are exchanged in
// the machine's order; reverse_bytes says the file holds them the other way
// round, reverse_bits and reverse_nibbles apply to the byte forms. tell_off
// counts the bytes moved, the only position a pipe has. Counts are whole
// values; int results are ZUV_SUCCESS or ZUV_EOF unless said otherwise.

size_t kwo_readbuf(zuv_format_t* ft, void* buf, size_t len);
size_t kwo_writebuf(zuv_format_t* ft, const void* buf, size_t len);

size_t kwo_read_b_buf(zuv_format_t* ft, uint8_t* buf, size_t len);
size_t kwo_read_w_buf(zuv_format_t* ft, uint16_t* buf, size_t len);
size_t kwo_read_3_buf(zuv_format_t* ft, zuv_uint24_t* buf, size_t len);
size_t kwo_read_dw_buf(zuv_format_t* ft, uint32_t* buf, size_t len);
size_t kwo_read_qw_buf(zuv_format_t* ft, uint64_t* buf, size_t len);
size_t kwo_read_f_buf(zuv_format_t* ft, float* buf, size_t len);
size_t kwo_read_df_buf(zuv_format_t* ft, double* buf, size_t len);

// These reorder the caller's array in place when the file's order differs.
size_t kwo_write_b_buf(zuv_format_t* ft, uint8_t* buf, size_t len);
size_t kwo_write_w_buf(zuv_format_t* ft, uint16_t* buf, size_t len);
size_t kwo_write_3_buf(zuv_format_t* ft, const zuv_uint24_t* buf, size_t len);
size_t kwo_write_dw_buf(zuv_format_t* ft, uint32_t* buf, size_t len);
size_t kwo_write_qw_buf(zuv_format_t* ft, uint64_t* buf, size_t len);
size_t kwo_write_f_buf(zuv_format_t* ft, float* buf, size_t len);
size_t kwo_write_df_buf(zuv_format_t* ft, double* buf, size_t len);

// A value that does not arrive whole records "premature EOF".
int kwo_readb(zuv_format_t* ft, uint8_t* b);
int kwo_readw(zuv_format_t* ft, uint16_t* w);
int kwo_read3(zuv_format_t* ft, zuv_uint24_t* u3);
int kwo_readdw(zuv_format_t* ft, uint32_t* dw);
int kwo_readqw(zuv_format_t* ft, uint64_t* qw);
int kwo_readf(zuv_format_t* ft, float* f);
int kwo_readdf(zuv_format_t* ft, double* d);
int kwo_writeb(zuv_format_t* ft, unsigned b);
int kwo_writesb(zuv_format_t* ft, int sb);
int kwo_writew(zuv_format_t* ft, unsigned w);
int kwo_writesw(zuv_format_t* ft, int sw);
int kwo_write3(zuv_format_t* ft, unsigned u3);
int kwo_writedw(zuv_format_t* ft, unsigned dw);
int kwo_writeqw(zuv_format_t* ft, uint64_t qw);
int kwo_writef(zuv_format_t* ft, double f);
int kwo_writedf(zuv_format_t* ft, double d);

// Fixed fields and text lines (c holds len + 1); no reordering of bytes.
int kwo_readchars(zuv_format_t* ft, char* chars, size_t len);
int kwo_reads(zuv_format_t* ft, char* c, size_t len);
int kwo_writes(zuv_format_t* ft, const char* text);
int kwo_skipbytes(zuv_format_t* ft, size_t n);
int kwo_padbytes(zuv_format_t* ft, size_t n);

zuv_uint64_t kwo_tell(zuv_format_t* ft);
int kwo_eof(zuv_format_t* ft);
int kwo_error(zuv_format_t* ft);
int kwo_flush(zuv_format_t* ft);
void kwo_rewind(zuv_format_t* ft);
void kwo_clearerr(zuv_format_t* ft);
int kwo_unreadb(zuv_format_t* ft, unsigned b);

// Size of a regular file; 0 for anything else.
zuv_uint64_t kwo_filelength(zuv_format_t* ft);
// Bytes from the position to the end of a regular file; UINT64_MAX when
// the stream cannot tell (pipes, memory streams).
zuv_uint64_t kwo_bytes_left(zuv_format_t* ft);
// Whether count items of item_size bytes, a size a header asks for, can be
// in what is left of the stream; check before sizing a buffer or a read.
zuv_bool kwo_fits_in_file(zuv_format_t* ft, zuv_uint64_t count, zuv_uint64_t item_size);
// bytes x 8 / bits_per_sample, exact in 64 bits; 0 for size 0.
zuv_uint64_t kwo_samples_in_bytes(zuv_uint64_t bytes, unsigned bits_per_sample);

// whence as for fseek. Pipes can only go forward, by reading. Returns 0 or
// the code it recorded.
int kwo_seeki(zuv_format_t* ft, int64_t offset, int whence);
// Positions at sample to_sample (rounded down to a frame) of data starting
// at byte_offset; ZUV_EOF when that falls inside a byte.
int kwo_offset_seek(zuv_format_t* ft, zuv_uint64_t byte_offset, zuv_uint64_t to_sample);

// Device defaults for whatever is still 0: 48000 Hz, 2 channels, 16-bit signed.
void kwo_set_signal_defaults(zuv_format_t* ft);
// Ends a header reader: merges the header's values (0 = not given) with the
// user's, records data_start, works out or checks the length.
int kwo_check_read_params(zuv_format_t* ft, unsigned channels, zuv_rate_t rate,
                          zuv_encoding_t encoding, unsigned bits_per_sample,
                          zuv_uint64_t num_samples, zuv_bool check_length);

// -------------------------------------------------------------- raw codec
// Sample operations for data stored as a plain run of fixed-size values,
// chosen by the stream's encoding and bits_per_sample.

size_t kwo_rawread(zuv_format_t* ft, zuv_sample_t* buf, size_t nsamp);
size_t kwo_rawwrite(zuv_format_t* ft, const zuv_sample_t* buf, size_t nsamp);
int kwo_rawseek(zuv_format_t* ft, zuv_uint64_t offset);
// Defaults for headerless data; encoding and size 0 leave those alone.
int kwo_rawstart(zuv_format_t* ft, zuv_bool default_rate, zuv_bool default_channels,
                 zuv_bool default_length, zuv_encoding_t encoding, unsigned size);

// The file types, in the registry's order.
#define ZUV_FORMAT(name) const zuv_format_handler_t* kwo_##name##_format_fn(void);
#include "formats/formats.h"
#undef ZUV_FORMAT

// ----------------------------------------------------------------- effects

int kwo_flow_copy(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                  size_t* isamp, size_t* osamp);
int kwo_effect_set_imin(zuv_effect_t* effp, size_t imin);

// With use_threads on, the work (in seconds) that each thread must get from
// one block of a per-channel effect and the per-channel effects right after
// it before the block is shared among threads; smaller blocks run on one
// thread. At 0 every block with more than one flow is shared at once,
// without first timing the effects.
extern double kwo_min_parallel_seconds;
int kwo_usage(zuv_effect_t* effp);
// Takes standard output for an effect's JSON report. Reports share it with
// each other, each printing its own document; an output that already carries
// something else (the audio, a picture) makes the effect fail with a message.
int kwo_claim_stdout_for_json(zuv_effect_t* effp);
// Ends an effect's JSON report; a report that did not all reach standard
// output fails the effect with a message (ZUV_EOF), so the run cannot pass.
class kwo_json_writer;
int kwo_finish_json_report(zuv_effect_t* effp, kwo_json_writer& json);
int kwo_effects_init(void);
int kwo_effects_quit(void);

// ------------------------------------------------------- effect arguments
// Parsers return a pointer just past what they read, or null on bad text
// (they print nothing: the effect shows its usage). Results that would not
// fit in 64 bits count as bad text.

// A duration: terms such as 8000, 100s, 1.5, 2t, 1:02:03.5 joined by + or -
// (a difference below 0 gives 0). def is the unit of bare numbers: 's' for
// samples, 't' for time. *samples is written only on success.
const char* kwo_parsesamples(zuv_rate_t rate, const char* text, zuv_uint64_t* samples, char def);
// A position: "=" counts from the start, "+" from latest, "-" back from end
// (ZUV_UNKNOWN_LEN when unknown: then only "-0" is accepted); def is the
// anchor of text without one. Null samples checks the syntax only.
const char* kwo_parseposition(zuv_rate_t rate, const char* text, zuv_uint64_t* samples,
                              zuv_uint64_t latest, zuv_uint64_t end, char def);
// Hz (optionally "k" for kHz), a note name or "%" and semitones from A4;
// -1 for bad text. key is the just-intonation key in semitones from A, or
// INT_MAX for equal temperament.
double kwo_parse_frequency_k(const char* text, const char** end_ptr, int key);
// The same in equal temperament.
double kwo_parse_frequency(const char* text, const char** end_ptr);
// A note name (C4, Bb3, F#) in semitones from A4; INT_MAX when the text does
// not start with one.
int kwo_parse_note(const char* text, const char** end_ptr);

// The n lines joined by line feeds, built on the first call and kept in
// *usage (the same text is returned from then on).
const char* kwo_usage_lines(char** usage, const char* const lines[], size_t n);

enum zuv_data_t { ZUV_SHORT, ZUV_INT, ZUV_FLOAT, ZUV_DOUBLE };
enum kwo_wave_t { ZUV_WAVE_SINE, ZUV_WAVE_TRIANGLE };
// "SINE" and "TRIANGLE", for kwo_find_enum_text.
const kwo_enum_item* kwo_get_wave_enum(void);
// One period of the wave between min and max, starting phase radians in;
// table holds table_size values of data_type.
void kwo_generate_wave_table(kwo_wave_t wave_type, zuv_data_t data_type, void* table,
                             size_t table_size, double min, double max, double phase);

// One optional parameter of the effects whose parameters are all optional
// and taken in a fixed order (flanger, phaser, contrast, overdrive): a word
// from whose start no number can be read is not this parameter's (it keeps
// its default and the word goes on to the next one); a number outside
// [lo, hi] or followed by more text is reported as "parameter `name' must be
// between lo and hi" (the caller then shows its usage).
enum kwo_param_t { kwo_param_absent, kwo_param_taken, kwo_param_bad };
kwo_param_t kwo_optional_number(zuv_effect_t* effp, const char* word, const char* name, double lo,
                                double hi, double* value);

// The arguments of the effects that take one optional whole factor (from 1
// to max, 2 when absent): a word that is no whole number gets the usage; a
// factor out of range or followed by more text is reported, then the usage.
int kwo_whole_factor_getopts(zuv_effect_t* effp, int argc, char* argv[], double max,
                             unsigned* factor);

// A value on the 24-bit scale of the delay-line effects (echo, echos,
// chorus) as a sample: truncated toward zero, clipped to 24 bits (each clip
// counted), then moved up to 32 bits.
inline zuv_sample_t kwo_24bit_to_sample(double value, zuv_uint64_t& clips)
{
    if (value >= 8388608.0) {
        ++clips;
        return 8388607 * 256;
    }
    if (value <= -8388609.0) {
        ++clips;
        return ZUV_SAMPLE_MIN;
    }
    if (!(value == value))
        return 0;
    return static_cast<zuv_sample_t>(value) * 256;
}

// The file an effect reads its data from ("-" or null: standard input, which
// only one user may claim). Null after reporting a failure.
FILE* kwo_open_input_file(zuv_effect_t* effp, const char* filename, zuv_bool text_mode);

#endif
