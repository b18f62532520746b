// The command-line front end: modes, options, file list, effects chains,
// the processing passes and the end-of-run bookkeeping.
#include "frontend/zuv_fe.h"
#include "zuv_i.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------- the state

enum zuv_mode_t { zuv_zuv, zuv_play, zuv_rec, zuv_zuvi };
enum combine_method_t {
    zuv_sequence,
    zuv_concatenate,
    zuv_mix,
    zuv_mix_power,
    zuv_merge,
    zuv_multiply,
    zuv_default
};
enum output_method_t { zuv_single, zuv_multiple };
enum rg_mode_t { RG_off, RG_track, RG_album, RG_default };

struct file_t {
    char* filename;
    const char* filetype;
    zuv_signalinfo_t signal;
    zuv_encodinginfo_t encoding;
    double volume;
    double replay_gain;
    zuv_oob_t oob;
    zuv_bool no_glob;
    zuv_format_t* ft;
    zuv_uint64_t volume_clips;
    rg_mode_t replay_gain_mode;
};

// One effect as written on the command line or in an effects file.
struct user_effarg {
    std::string name;
    std::vector<std::string> argv;
};

const char* myname;
zuv_mode_t zuv_mode = zuv_zuv;
combine_method_t combine_method = zuv_default;
output_method_t output_method = zuv_single;
unsigned long output_count;
rg_mode_t replay_gain_mode = RG_default;
zuv_option_t show_progress = zuv_option_default;
bool uservolume, is_player, is_guarded, do_guarded_norm, no_dither, no_clobber, interactive;
char* norm_level;
char* play_rate_arg;
char* effects_filename;

std::vector<file_t*> files;
size_t input_count;

zuv_signalinfo_t combiner_signal, ofile_signal_options;
zuv_encodinginfo_t combiner_encoding, ofile_encoding_options;
size_t current_input;
zuv_uint64_t input_wide_samples, read_wide_samples, output_samples;
zuv_uint64_t mixing_clips;
bool input_eof, output_eof;
// A stream that failed to read, write or close makes the run a failure.
bool stream_failed;
volatile sig_atomic_t user_abort, user_skip;
zuv_sample_t omax[2], omin[2];

zuv_effects_chain_t* effects_chain;
zuv_effect_t* save_output_eff;
std::vector<zuv_effect_t*> user_efftab;

std::vector<std::vector<user_effarg>> user_effargs;
size_t current_eff_chain, eff_chain_count;
bool very_first_effchain = true;

bool stdin_is_a_tty, success, cleanup_called, reported_zuv_opts;
timeval load_timeofday;
timeval last_sigint;

kwo_getopt_t optstate;
std::string zuv_opts_text;  // words from ZUV_OPTS point into this

file_t* output_file()
{
    return files.back();
}

// ---------------------------------------------------------------- messages

const char* level_word(unsigned level)
{
    switch (level) {
    case 1: return "FAIL";
    case 2: return "WARN";
    case 3: return "INFO";
    default: return "DBUG";
    }
}

void output_message(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    if (zuv_globals.verbosity < level)
        return;
    char base[128];
    zuv_basename(base, sizeof base, filename ? filename : "");
    fprintf(stderr, "%s %s %s: ", myname, level_word(level), base);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void display_zuv_version(FILE* out)
{
    fprintf(out, "%s:      ZuV v%s%s%s\n", myname, zuv_version(), "", "");
    if (zuv_globals.verbosity > 3) {
        const zuv_version_info_t* info = zuv_version_info();
        if (info->time)
            fprintf(out, "time:     %s\n", info->time);
        if (info->distro)
            fprintf(out, "issue:    %s\n", info->distro);
        utsname uts;
        if (!uname(&uts))
            fprintf(out, "uname:    %s %s %s %s %s\n", uts.sysname, uts.nodename, uts.release,
                    uts.version, uts.machine);
        if (info->compiler)
            fprintf(out, "compiler: %s\n", info->compiler);
        if (info->arch)
            fprintf(out, "arch:     %s\n", info->arch);
    }
}

// ---------------------------------------------------------------- listings

bool handler_is_device(const zuv_format_handler_t* h)
{
    return (h->flags & ZUV_FMT_DEVICE) && !(h->flags & ZUV_FMT_PHONY);
}

void print_sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        printf(" %s", n.c_str());
}

void display_supported_formats()
{
    zuv_format_init();
    std::vector<std::string> formats, devices;
    for (const zuv_format_tab_t* e = zuv_get_format_fns(); e->fn; ++e) {
        const zuv_format_handler_t* h = e->fn();
        for (const char* const* n = h->names; *n; ++n) {
            if (h->flags & ZUV_FMT_DEVICE) {
                if (handler_is_device(h))
                    devices.push_back(*n);
            } else if (!strchr(*n, '/')) {
                formats.push_back(*n);
            }
        }
    }
    printf("AUDIO FILE FORMATS:");
    print_sorted(formats);
    printf("\nPLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS:");
    print_sorted(devices);
    printf("\n\n");
}

const char* effect_mark(unsigned flags)
{
    if (flags & ZUV_EFFECT_DEPRECATED)
        return "*";
    if (flags & ZUV_EFFECT_EXPERIMENTAL)
        return "+";
    if (flags & ZUV_EFFECT_INTERNAL)
        return "#";
    return "";
}

void display_supported_effects()
{
    printf("EFFECTS:");
    for (const zuv_effect_fn_t* fn = zuv_get_effect_fns(); *fn; ++fn) {
        const zuv_effect_handler_t* e = (*fn)();
        if (e->name)
            printf(" %s%s", e->name, effect_mark(e->flags));
    }
    printf("\n  * Deprecated effect    + Experimental effect    # LibZuV-only effect\n");
}

void usage_format1(const zuv_format_handler_t* h)
{
    printf("\nFormat: %s\n", h->names[0]);
    printf("Description: %s\n", h->description ? h->description : "");
    if (h->names[1]) {
        printf("Also handles:");
        for (const char* const* n = h->names + 1; *n; ++n)
            printf(" %s", *n);
        printf("\n");
    }
    if (h->flags & ZUV_FMT_CHANS) {
        printf("Channels restricted to:");
        if (h->flags & ZUV_FMT_MONO)
            printf(" mono");
        if (h->flags & ZUV_FMT_STEREO)
            printf(" stereo");
        if (h->flags & ZUV_FMT_QUAD)
            printf(" quad");
        printf("\n");
    }
    if (h->write_rates) {
        printf("Sample-rate restricted to:");
        for (const zuv_rate_t* r = h->write_rates; *r; ++r)
            printf(" %g", *r);
        printf("\n");
    }
    printf("Reads: %s\n", h->startread || h->read ? "yes" : "no");
    if (!h->startwrite && !h->write) {
        printf("Writes: no\n");
    } else if (!h->write_formats) {
        printf("Writes: yes\n");
    } else {
        printf("Writes:\n");
        const zuv_encodings_info_t* info = zuv_get_encodings_info();
        for (const unsigned* f = h->write_formats; *f;) {
            const zuv_encoding_t e = (zuv_encoding_t)*f++;
            for (;; ++f) {
                const unsigned bits = *f;
                if (unsigned precision = zuv_precision(e, bits)) {
                    printf("  ");
                    if (bits)
                        printf("%2u-bit ", bits);
                    printf("%s (%u-bit precision)\n", info[e].desc, precision);
                }
                if (!bits)
                    break;
            }
            ++f;
        }
    }
}

[[noreturn]] void usage(const char* message);

[[noreturn]] void usage_effect(const char* name)
{
    display_zuv_version(stdout);
    printf("\n");
    const bool all = !strcmp(name, "all");
    if (all || zuv_find_effect(name)) {
        printf("Effect usage:\n\n");
        for (const zuv_effect_fn_t* fn = zuv_get_effect_fns(); *fn; ++fn) {
            const zuv_effect_handler_t* e = (*fn)();
            if (!e->name || (!all && kwo_strcasecmp(e->name, name)))
                continue;
            printf("%s %s\n", e->name, e->usage ? e->usage : "");
            if (e->flags & (ZUV_EFFECT_DEPRECATED | ZUV_EFFECT_EXPERIMENTAL | ZUV_EFFECT_INTERNAL))
                printf("\n");
            if (e->flags & ZUV_EFFECT_DEPRECATED)
                printf("`%s' is deprecated\n", e->name);
            if (e->flags & ZUV_EFFECT_EXPERIMENTAL)
                printf("`%s' is experimental/incomplete\n", e->name);
            if (e->flags & ZUV_EFFECT_INTERNAL)
                printf("`%s' is libZuV-only\n", e->name);
            printf("\n\n");
        }
    } else {
        printf("Cannot find an effect called `%s'.\n", name);
        display_supported_effects();
    }
    exit(1);
}

[[noreturn]] void usage_format(const char* name)
{
    display_zuv_version(stdout);
    printf("\n");
    if (!strcmp(name, "all")) {
        for (const zuv_format_tab_t* e = zuv_get_format_fns(); e->fn; ++e)
            if (!(e->fn()->flags & ZUV_FMT_PHONY))
                usage_format1(e->fn());
    } else if (const zuv_format_handler_t* h = zuv_find_format(name, zuv_false)) {
        usage_format1(h);
    } else {
        printf("Cannot find a format called `%s'.\n", name);
        display_supported_formats();
    }
    exit(1);
}

const char* const s_usage_lines[] = {
    "",
    "GLOBAL OPTIONS (gopts) (can be specified at any point before the first effect):",
    "--buffer BYTES           Set the size of all processing buffers (default 8192)",
    "--clobber                Don't prompt to overwrite output file (default)",
    "--combine concatenate    Concatenate all input files (default for zuv, rec)",
    "--combine sequence       Sequence all input files (default for play)",
    "-D, --no-dither          Don't dither automatically",
    "--dft-min NUM            Minimum size (log2) for DFT processing (default 10)",
    "--effects-file FILENAME  File containing effects and options",
    "-G, --guard              Use temporary files to guard against clipping",
    "-h, --help               Display version number and usage information",
    "--help-effect NAME       Show usage of effect NAME, or NAME=all for all",
    "--help-format NAME       Show info on format NAME, or NAME=all for all",
    "--i, --info              Behave as zuvi(1)",
    "--input-buffer BYTES     Override the input buffer size (default: as --buffer)",
    "--no-clobber             Prompt to overwrite output file",
    "-m, --combine mix        Mix multiple input files (instead of concatenating)",
    "--combine mix-power      Mix to equal power (instead of concatenating)",
    "-M, --combine merge      Merge multiple input files (instead of concatenating)",
    "--magic                  Use `magic' file-type detection",
    "--multi-threaded         Enable parallel effects channels processing",
    "--norm                   Guard (see --guard) & normalise",
    "--play-rate-arg ARG      Default `rate' argument for auto-resample with `play'",
    "--plot gnuplot|octave    Generate script to plot response of filter effect",
    "-q, --no-show-progress   Run in quiet mode; opposite of -S",
    "--replay-gain track|album|off  Default: off (zuv, rec), track (play)",
    "-R                       Use default random numbers (same on each run of ZuV)",
    "-S, --show-progress      Display progress while processing audio data",
    "--single-threaded        Disable parallel effects channels processing",
    "--temp DIRECTORY         Specify the directory to use for temporary files",
    "-T, --combine multiply   Multiply samples of corresponding channels from all",
    "                         input files (instead of concatenating)",
    "--version                Display version number of ZuV and exit",
    "-V[LEVEL]                Increment or set verbosity level (default 2); levels:",
    "                           1: failure messages",
    "                           2: warnings",
    "                           3: details of processing",
    "                           4-6: increasing levels of debug messages",
    "FORMAT OPTIONS (fopts):",
    "Input file format options need only be supplied for files that are headerless.",
    "Output files will have the same format as the input file where possible and not",
    "overridden by any of various means including providing output format options.",
    "",
    "-v|--volume FACTOR       Input file volume adjustment factor (real number)",
    "--ignore-length          Ignore input file length given in header; read to EOF",
    "-t|--type FILETYPE       File type of audio",
    "-e|--encoding ENCODING   Set encoding (ENCODING may be one of signed-integer,",
    "                         unsigned-integer, floating-point, mu-law, a-law,",
    "                         ima-adpcm, ms-adpcm, gsm-full-rate)",
    "-b|--bits BITS           Encoded sample size in bits",
    "-N|--reverse-nibbles     Encoded nibble-order",
    "-X|--reverse-bits        Encoded bit-order",
    "--endian little|big|swap Encoded byte-order; swap means opposite to default",
    "-L/-B/-x                 Short options for the above",
    "-c|--channels CHANNELS   Number of channels of audio data; e.g. 2 = stereo",
    "-r|--rate RATE           Sample rate of audio",
    "-C|--compression FACTOR  Compression factor for output format",
    "--add-comment TEXT       Append output file comment",
    "--comment TEXT           Specify comment text for the output file",
    "--comment-file FILENAME  File containing comment text for the output file",
    "--no-glob                Don't `glob' wildcard match the following filename",
    "",
};

void usage(const char* message)
{
    if (zuv_globals.verbosity < 3) {
        display_zuv_version(stdout);
        printf("\n");
    }
    if (message)
        kwo_fail("%s\n", message);
    printf("Usage summary: [gopts] [[fopts] infile]... [fopts]%s [effect [effopt]]...\n\n",
           zuv_mode == zuv_play ? "" : " outfile");
    printf("SPECIAL FILENAMES (infile, outfile):\n"
           "-                        Pipe/redirect input/output (stdin/stdout); may need -t\n"
           "-d, --default-device     Use the default audio device (where available)\n"
           "-n, --null               Use the `null' file handler; e.g. with synth effect\n"
           "-p, --zuv-pipe           Alias for `-t zuv -'\n");
    printf("\nSPECIAL FILENAMES (infile only):\n"
           "\"|program [options] ...\" Pipe input from external program (where supported)\n"
           "http://server/file       Use the given URL as input file (where supported)\n");
    for (const char* line : s_usage_lines)
        printf("%s\n", line);
    display_supported_formats();
    display_supported_effects();
    printf("EFFECT OPTIONS (effopts): effect dependent; see --help-effect\n");
    exit(message ? 1 : 0);
}

// ------------------------------------------------------------ audio devices

const char* const s_device_drivers[] = {"sunau", "oss", "ossdsp", "alsa", "ao",
                                        "sndio", "coreaudio", "pulseaudio", "waveaudio"};

const char* device_name(const char* type)
{
    if (!type)
        return nullptr;
    for (const char* d : s_device_drivers) {
        if (!strcmp(d, type)) {
            const char* dev = getenv("AUDIODEV");
            return dev ? dev : "default";
        }
    }
    return nullptr;
}

const char* try_device(const char* name)
{
    const zuv_format_handler_t* handler = zuv_find_format(name, zuv_false);
    if (!handler)
        return nullptr;
    kwo_debug("Looking for a default device: trying format `%s'", name);
    zuv_format_t ft{};
    ft.filename = const_cast<char*>(device_name(name));
    ft.handler = *handler;
    ft.mode = 'w';
    ft.priv = kwo_calloc(1, handler->priv_size);
    bool usable = handler->startwrite && handler->startwrite(&ft) == ZUV_SUCCESS;
    if (usable && handler->stopwrite)
        handler->stopwrite(&ft);
    free(ft.priv);
    return usable ? name : nullptr;
}

const char* set_default_device(const char** filetype)
{
    if (!*filetype)
        *filetype = getenv("AUDIODRIVER");
    if (!*filetype) {
        const char* const probe_order[] = {"coreaudio", "pulseaudio", "alsa", "waveaudio",
                                           "sndio",     "oss",        "sunau", "ao"};
        for (const char* name : probe_order) {
            if (!strcmp(name, "ao") && files.empty())
                continue;
            if ((*filetype = try_device(name)))
                break;
        }
        if (!*filetype) {
            kwo_fail("Sorry, there is no default audio device configured");
            exit(1);
        }
    }
    return device_name(*filetype);
}

// -------------------------------------------------------------- file records

void init_file(file_t* f)
{
    *f = file_t{};
    zuv_init_encodinginfo(&f->encoding);
    f->volume = HUGE_VAL;
    f->replay_gain = HUGE_VAL;
}

bool file_options_given(const file_t& f)
{
    file_t pristine;
    init_file(&pristine);
    return f.filetype || f.signal.rate || f.signal.channels || f.signal.length ||
           f.encoding.encoding || f.encoding.bits_per_sample ||
           f.encoding.compression != pristine.encoding.compression ||
           f.encoding.reverse_bytes != zuv_option_default ||
           f.encoding.reverse_nibbles != zuv_option_default ||
           f.encoding.reverse_bits != zuv_option_default || f.encoding.opposite_endian ||
           f.volume != pristine.volume || f.oob.comments || f.no_glob;
}

int add_file(void* opts_p, const char* filename)
{
    const file_t* opts = static_cast<const file_t*>(opts_p);
    if (!filename)
        usage("missing filename");
    file_t* f = kwo_valloc<file_t>(1);
    *f = *opts;
    f->filename = kwo_strdup(filename);
    f->oob.comments = zuv_copy_comments(opts->oob.comments);
    files.push_back(f);
    return 0;
}

void release_file(file_t* f)
{
    zuv_delete_comments(&f->oob.comments);
    free(f->filename);
    free(f);
}

// --------------------------------------------------------------- options

const kwo_option_t s_long_options[] = {
    {"add-comment", kwo_option_arg_required, nullptr, 0},
    {"buffer", kwo_option_arg_required, nullptr, 0},
    {"combine", kwo_option_arg_required, nullptr, 0},
    {"comment-file", kwo_option_arg_required, nullptr, 0},
    {"comment", kwo_option_arg_required, nullptr, 0},
    {"endian", kwo_option_arg_required, nullptr, 0},
    {"input-buffer", kwo_option_arg_required, nullptr, 0},
    {"interactive", kwo_option_arg_none, nullptr, 0},
    {"help-effect", kwo_option_arg_required, nullptr, 0},
    {"help-format", kwo_option_arg_required, nullptr, 0},
    {"no-glob", kwo_option_arg_none, nullptr, 0},
    {"plot", kwo_option_arg_required, nullptr, 0},
    {"replay-gain", kwo_option_arg_required, nullptr, 0},
    {"version", kwo_option_arg_none, nullptr, 0},
    {"output", kwo_option_arg_required, nullptr, 0},
    {"effects-file", kwo_option_arg_required, nullptr, 0},
    {"temp", kwo_option_arg_required, nullptr, 0},
    {"single-threaded", kwo_option_arg_none, nullptr, 0},
    {"ignore-length", kwo_option_arg_none, nullptr, 0},
    {"norm", kwo_option_arg_optional, nullptr, 0},
    {"magic", kwo_option_arg_none, nullptr, 0},
    {"play-rate-arg", kwo_option_arg_required, nullptr, 0},
    {"clobber", kwo_option_arg_none, nullptr, 0},
    {"no-clobber", kwo_option_arg_none, nullptr, 0},
    {"multi-threaded", kwo_option_arg_none, nullptr, 0},
    {"dft-min", kwo_option_arg_required, nullptr, 0},
    {"bits", kwo_option_arg_required, nullptr, 'b'},
    {"channels", kwo_option_arg_required, nullptr, 'c'},
    {"compression", kwo_option_arg_required, nullptr, 'C'},
    {"default-device", kwo_option_arg_none, nullptr, 'd'},
    {"no-dither", kwo_option_arg_none, nullptr, 'D'},
    {"encoding", kwo_option_arg_required, nullptr, 'e'},
    {"help", kwo_option_arg_none, nullptr, 'h'},
    {"null", kwo_option_arg_none, nullptr, 'n'},
    {"no-show-progress", kwo_option_arg_none, nullptr, 'q'},
    {"pipe", kwo_option_arg_none, nullptr, 'p'},
    {"rate", kwo_option_arg_required, nullptr, 'r'},
    {"reverse-bits", kwo_option_arg_none, nullptr, 'X'},
    {"reverse-nibbles", kwo_option_arg_none, nullptr, 'N'},
    {"show-progress", kwo_option_arg_none, nullptr, 'S'},
    {"type", kwo_option_arg_required, nullptr, 't'},
    {"volume", kwo_option_arg_required, nullptr, 'v'},
    {"guard", kwo_option_arg_none, nullptr, 'G'},
    {nullptr, kwo_option_arg_none, nullptr, 0},
};

enum long_option_index {
    opt_add_comment, opt_buffer, opt_combine, opt_comment_file, opt_comment, opt_endian,
    opt_input_buffer, opt_interactive, opt_help_effect, opt_help_format, opt_no_glob, opt_plot,
    opt_replay_gain, opt_version, opt_output, opt_effects_file, opt_temp, opt_single_threaded,
    opt_ignore_length, opt_norm, opt_magic, opt_play_rate_arg, opt_clobber, opt_no_clobber,
    opt_multi_threaded, opt_dft_min
};

const char s_short_options[] = "+b:c:de:hmnpqr:t:v:xBC:DGLMNRSTV::X";

const kwo_enum_item s_combine_methods[] = {
    {"sequence", zuv_sequence}, {"concatenate", zuv_concatenate}, {"mix", zuv_mix},
    {"mix-power", zuv_mix_power}, {"merge", zuv_merge}, {"multiply", zuv_multiply},
    {nullptr, 0}};

enum { ENDIAN_little, ENDIAN_big, ENDIAN_swap };
const kwo_enum_item s_endian_options[] = {
    {"little", ENDIAN_little}, {"big", ENDIAN_big}, {"swap", ENDIAN_swap}, {nullptr, 0}};

const kwo_enum_item s_plot_methods[] = {{"off", zuv_plot_off},
                                        {"octave", zuv_plot_octave},
                                        {"gnuplot", zuv_plot_gnuplot},
                                        {"data", zuv_plot_data},
                                        {nullptr, 0}};

const kwo_enum_item s_encodings[] = {
    {"signed-integer", ZUV_ENCODING_SIGN2}, {"unsigned-integer", ZUV_ENCODING_UNSIGNED},
    {"floating-point", ZUV_ENCODING_FLOAT}, {"ms-adpcm", ZUV_ENCODING_MS_ADPCM},
    {"ima-adpcm", ZUV_ENCODING_IMA_ADPCM},  {"oki-adpcm", ZUV_ENCODING_OKI_ADPCM},
    {"gsm-full-rate", ZUV_ENCODING_GSM},    {"u-law", ZUV_ENCODING_ULAW},
    {"mu-law", ZUV_ENCODING_ULAW},          {"a-law", ZUV_ENCODING_ALAW},
    {nullptr, 0}};

const kwo_enum_item s_rg_modes[] = {
    {"off", RG_off}, {"track", RG_track}, {"album", RG_album}, {nullptr, 0}};

unsigned enum_option(const char* arg, int option_index, const kwo_enum_item* items)
{
    if (const kwo_enum_item* p = kwo_find_enum_text(arg, items, kwo_find_enum_item_none))
        return p->value;
    std::string list;
    for (const kwo_enum_item* i = items; i->text; ++i) {
        if (!list.empty())
            list += ", ";
        list += i->text;
    }
    kwo_fail("--%s: `%s' is not one of: %s.", s_long_options[option_index].name, arg, list.c_str());
    exit(1);
}

bool read_positive_int(const char* arg, int* value)
{
    char dummy;
    return sscanf(arg, "%d %c", value, &dummy) == 1 && *value > 0;
}

void read_comment_file(file_t* f, const char* filename)
{
    FILE* file = fopen(filename, "r");
    if (!file) {
        kwo_fail("Cannot open comment file `%s'", filename);
        exit(1);
    }
    std::string line;
    for (int c; (c = getc(file)) != EOF;) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                zuv_append_comment(&f->oob.comments, line.c_str());
            line.clear();
        } else {
            line += (char)c;
        }
    }
    if (!line.empty())
        zuv_append_comment(&f->oob.comments, line.c_str());
    const bool failed = ferror(file);
    fclose(file);
    if (failed) {
        kwo_fail("Error reading comment file `%s'", filename);
        exit(1);
    }
}

void set_endian(file_t* f, int which)
{
    if (f->encoding.reverse_bytes != zuv_option_default || f->encoding.opposite_endian)
        usage("only one endian option per file is allowed");
    switch (which) {
    case ENDIAN_little: f->encoding.reverse_bytes = zuv_option_no; break;
    case ENDIAN_big: f->encoding.reverse_bytes = zuv_option_yes; break;
    case ENDIAN_swap: f->encoding.opposite_endian = zuv_true; break;
    }
}

bool read_buffer_size(const char* arg, size_t* size)
{
    int value;
    char dummy;
    if (sscanf(arg, "%i %c", &value, &dummy) != 1 || value <= 16) {
        kwo_fail("Buffer size `%s' must be > %d", arg, 16);
        exit(1);
    }
    *size = (size_t)value;
    return true;
}

void long_option(file_t* f, int index, const char* arg)
{
    switch (index) {
    case opt_add_comment:
        if (arg)
            zuv_append_comment(&f->oob.comments, arg);
        break;
    case opt_buffer: read_buffer_size(arg, &zuv_globals.bufsiz); break;
    case opt_combine: combine_method = (combine_method_t)enum_option(arg, index, s_combine_methods); break;
    case opt_comment_file:
        zuv_append_comment(&f->oob.comments, "");
        read_comment_file(f, arg);
        break;
    case opt_comment:
        zuv_append_comment(&f->oob.comments, "");
        if (*arg)
            zuv_append_comment(&f->oob.comments, arg);
        break;
    case opt_endian: set_endian(f, (int)enum_option(arg, index, s_endian_options)); break;
    case opt_input_buffer: read_buffer_size(arg, &zuv_globals.input_bufsiz); break;
    case opt_interactive: interactive = true; break;
    case opt_help_effect: usage_effect(arg);
    case opt_help_format: usage_format(arg);
    case opt_no_glob: f->no_glob = zuv_true; break;
    case opt_plot: zuv_effects_globals.plot = (zuv_plot_t)enum_option(arg, index, s_plot_methods); break;
    case opt_replay_gain: replay_gain_mode = (rg_mode_t)enum_option(arg, index, s_rg_modes); break;
    case opt_version:
        display_zuv_version(stdout);
        exit(0);
    case opt_output: break;
    case opt_effects_file:
        free(effects_filename);
        effects_filename = kwo_strdup(arg);
        break;
    case opt_temp:
        free(zuv_globals.tmp_path);
        zuv_globals.tmp_path = kwo_strdup(arg);
        break;
    case opt_single_threaded: zuv_globals.use_threads = zuv_false; break;
    case opt_ignore_length: f->signal.length = ZUV_IGNORE_LENGTH; break;
    case opt_norm:
        is_guarded = do_guarded_norm = true;
        free(norm_level);
        norm_level = arg ? kwo_strdup(arg) : nullptr;
        break;
    case opt_magic: zuv_globals.use_magic = zuv_true; break;
    case opt_play_rate_arg:
        free(play_rate_arg);
        play_rate_arg = kwo_strdup(arg);
        break;
    case opt_clobber: no_clobber = false; break;
    case opt_no_clobber: no_clobber = true; break;
    case opt_multi_threaded: zuv_globals.use_threads = zuv_true; break;
    case opt_dft_min: {
        int value;
        char dummy;
        if (sscanf(arg, "%i %c", &value, &dummy) != 1 || value < 8 || value > 16) {
            kwo_fail("Min DFT size must be in range 8 to 16");
            exit(1);
        }
        zuv_globals.log2_dft_min_size = (size_t)value;
        break;
    }
    }
}

// Scans options until a file name, the end, or one of the file letters d, n, p.
int parse_gopts_and_fopts(file_t* f)
{
    for (;;) {
        const int c = kwo_getopt(&optstate);
        const char* arg = optstate.arg;
        int value;
        char dummy;
        double number;
        switch (c) {
        case -1: return 0;
        case 0: long_option(f, optstate.lngind, arg); break;
        case 'm': combine_method = zuv_mix; break;
        case 'M': combine_method = zuv_merge; break;
        case 'T': combine_method = zuv_multiply; break;
        case 'R': zuv_globals.repeatable = zuv_true; break;
        case 'd':
        case 'n':
        case 'p': return c;
        case 'h': usage(nullptr);
        case 'D': no_dither = true; break;
        case 'G': is_guarded = true; break;
        case 'q': show_progress = zuv_option_no; break;
        case 'S': show_progress = zuv_option_yes; break;
        case 'b':
            if (!read_positive_int(arg, &value)) {
                kwo_fail("Bits value `%s' is not a positive integer", arg);
                exit(1);
            }
            f->encoding.bits_per_sample = (unsigned)value;
            break;
        case 'c':
            if (!read_positive_int(arg, &value)) {
                kwo_fail("Channels value `%s' is not a positive integer", arg);
                exit(1);
            }
            f->signal.channels = (unsigned)value;
            break;
        case 'r': {
            char k = 0;
            const int n = sscanf(arg, "%lf %c %c", &number, &k, &dummy);
            if (n < 1 || number <= 0 || n == 3 || (n == 2 && k != 'k')) {
                kwo_fail("Rate value `%s' is not a positive number", arg);
                exit(1);
            }
            f->signal.rate = n == 2 ? number * 1000 : number;
            break;
        }
        case 'v':
            if (sscanf(arg, "%lf %c", &number, &dummy) != 1) {
                kwo_fail("Volume value `%s' is not a number", arg);
                exit(1);
            }
            uservolume = true;
            if (number < 0)
                kwo_report("Volume adjustment is negative; this will result in a phase change");
            f->volume = number;
            break;
        case 'C':
            if (sscanf(arg, "%lf %c", &number, &dummy) != 1) {
                kwo_fail("Compression value `%s' is not a number", arg);
                exit(1);
            }
            f->encoding.compression = number;
            break;
        case 't':
            f->filetype = arg[0] == '.' ? arg + 1 : arg;
            break;
        case 'e': {
            int index = 0;
            while (s_long_options[index].val != 'e')
                ++index;
            f->encoding.encoding = (zuv_encoding_t)enum_option(arg, index, s_encodings);
            if ((f->encoding.encoding == ZUV_ENCODING_ULAW || f->encoding.encoding == ZUV_ENCODING_ALAW) &&
                !f->encoding.bits_per_sample)
                f->encoding.bits_per_sample = 8;
            break;
        }
        case 'L': set_endian(f, ENDIAN_little); break;
        case 'B': set_endian(f, ENDIAN_big); break;
        case 'x': set_endian(f, ENDIAN_swap); break;
        case 'N': f->encoding.reverse_nibbles = zuv_option_yes; break;
        case 'X': f->encoding.reverse_bits = zuv_option_yes; break;
        case 'V':
            if (!arg) {
                ++zuv_globals.verbosity;
            } else if (sscanf(arg, "%d %c", &value, &dummy) != 1 || value < 0) {
                zuv_globals.verbosity = 2;
                kwo_fail("Verbosity value `%s' is not a non-negative integer", arg);
                exit(1);
            } else {
                zuv_globals.verbosity = (unsigned)value;
            }
            break;
        default: usage("invalid option");
        }
    }
}

void add_glob_file(file_t* opts, const char* pattern)
{
    glob_t found;
    const int result = glob(pattern, GLOB_TILDE | GLOB_BRACE | GLOB_NOCHECK, nullptr, &found);
    if (result) {
        kwo_fail("glob: %s", strerror(errno));
        exit(1);
    }
    for (size_t i = 0; i < found.gl_pathc; ++i)
        add_file(opts, found.gl_pathv[i]);
    globfree(&found);
}

bool is_effect_name(const char* word)
{
    return zuv_find_effect(word) != nullptr;
}

void parse_options_and_filenames(int argc, char* argv[])
{
    const char* env_opts = getenv("ZUV_OPTS");
    file_t opts;
    init_file(&opts);

    if (zuv_mode == zuv_rec) {
        add_file(&opts, set_default_device(&opts.filetype));
        init_file(&opts);
    }

    if (env_opts && *env_opts) {
        zuv_opts_text = std::string(argv[0]) + " " + env_opts;
        std::vector<char*> words = zuv_strtoargv(zuv_opts_text.data());
        words.push_back(nullptr);
        kwo_getopt_init((int)words.size() - 1, words.data(), s_short_options, s_long_options,
                        kwo_getopt_flag_opterr, 1, &optstate);
        if (parse_gopts_and_fopts(&opts)) {
            kwo_fail("invalid option for ZUV_OPTS");
            exit(1);
        }
    }

    kwo_getopt_init(argc, argv, s_short_options, s_long_options, kwo_getopt_flag_opterr, 1,
                    &optstate);
    while (optstate.ind < argc && !is_effect_name(argv[optstate.ind])) {
        const int c = parse_gopts_and_fopts(&opts);
        if (c == 'n') {
            if (opts.filetype && strcmp(opts.filetype, "null"))
                kwo_warn("ignoring `-t %s'.", opts.filetype);
            opts.filetype = "null";
            add_file(&opts, "");
        } else if (c == 'd') {
            add_file(&opts, set_default_device(&opts.filetype));
        } else if (c == 'p') {
            if (opts.filetype && strcmp(opts.filetype, "zuv"))
                kwo_warn("ignoring `-t %s'.", opts.filetype);
            opts.filetype = "zuv";
            add_file(&opts, "-");
        } else {
            if (optstate.ind >= argc || is_effect_name(argv[optstate.ind]))
                break;
            const char* word = argv[optstate.ind++];
            if (zuv_is_playlist(word)) {
                if (zuv_parse_playlist(add_file, &opts, word) != ZUV_SUCCESS)
                    exit(1);
            } else if (opts.no_glob) {
                add_file(&opts, word);
            } else {
                add_glob_file(&opts, word);
            }
        }
        zuv_delete_comments(&opts.oob.comments);
        init_file(&opts);
    }

    if (env_opts && *env_opts) {
        kwo_report("using ZUV_OPTS=%s", env_opts);
        reported_zuv_opts = true;
    }
    if (zuv_mode == zuv_play) {
        add_file(&opts, set_default_device(&opts.filetype));
    } else if (file_options_given(opts)) {
        add_file(&opts, device_name(opts.filetype));
    }
    zuv_delete_comments(&opts.oob.comments);
}

// --------------------------------------------------------- effects chains

bool is_pseudo_effect(const char* word)
{
    return !strcmp(word, ":") || !strcmp(word, "newfile") || !strcmp(word, "restart");
}

void add_eff_chain()
{
    user_effargs.emplace_back();
}

// Stores the effect words argv[first ..] into chains, starting with the one being filled.
void parse_effects(int argc, char* const argv[], int first)
{
    for (int i = first; i < argc;) {
        const char* word = argv[i];
        std::vector<user_effarg>& chain = user_effargs.back();
        bool close_chain = false;
        if (!strcmp(word, ":")) {
            if (!chain.empty())
                add_eff_chain();
            ++i;
            continue;
        }
        if (!strcmp(word, "newfile") || !strcmp(word, "restart")) {
            if (!chain.empty()) {
                add_eff_chain();
                continue;
            }
            if (word[0] == 'n')
                output_method = zuv_multiple;
            close_chain = true;
        }
        user_effarg entry;
        entry.name = argv[i++];
        while (i < argc && !is_effect_name(argv[i]) && !is_pseudo_effect(argv[i]))
            entry.argv.emplace_back(argv[i++]);
        user_effargs.back().push_back(std::move(entry));
        if (close_chain)
            add_eff_chain();
    }
}

void read_user_effects(const char* filename)
{
    FILE* file = fopen(filename, "r");
    user_effargs.clear();
    current_eff_chain = 0;
    add_eff_chain();
    if (!file) {
        kwo_fail("Cannot open effects file `%s': %s", filename, strerror(errno));
        exit(1);
    }
    kwo_report("Reading effects from file `%s'", filename);

    bool last_was_colon = false, any_effects = false;
    std::string line;
    for (;;) {
        line.clear();
        int c;
        while ((c = getc(file)) != EOF && c != '\n') {
            if (c == '\0') {
                kwo_fail("Error reading effects file `%s' (not a text file?)", filename);
                exit(1);
            }
            line += (char)c;
        }
        if (ferror(file)) {
            kwo_fail("Error reading effects file `%s': %s", filename, strerror(errno));
            exit(1);
        }
        if (c == EOF) {
            if (!line.empty()) {
                kwo_fail("Error reading effects file `%s' (not a text file?)", filename);
                exit(1);
            }
            break;
        }
        std::vector<char*> words = zuv_strtoargv(line.data());
        if (words.empty()) {
            last_was_colon = false;
            continue;
        }
        if (!is_effect_name(words[0]) && !is_pseudo_effect(words[0])) {
            kwo_fail("Cannot find an effect called `%s'.", words[0]);
            exit(1);
        }
        parse_effects((int)words.size(), words.data(), 0);
        if (!user_effargs.back().empty())
            add_eff_chain();
        any_effects = true;
        last_was_colon = words.size() == 1 && !strcmp(words[0], ":");
    }
    fclose(file);

    // The chain being filled counts only after a lone ":" or when the file held nothing.
    if (!last_was_colon && any_effects && user_effargs.size() > 1)
        user_effargs.pop_back();
    eff_chain_count = user_effargs.size();
}

// ----------------------------------------------------------- file details

const char* str_time(double seconds)
{
    static char buffers[16][50];
    static int next;
    char* text = buffers[next++ % 16];
    // In floating point: a header's rate can make a time of any size.
    const double minutes = std::floor(seconds / 60);
    snprintf(text, 50, "%02.0f:%02.0f:%05.2f", std::floor(minutes / 60), std::fmod(minutes, 60),
             seconds - minutes * 60.0);
    return text;
}

// The file's size as a text; with `bitrate`, also its average bit rate when that can be told.
const char* size_and_bitrate(zuv_format_t* ft, const char** bitrate)
{
    const zuv_uint64_t bytes = kwo_filelength(ft);
    if (bitrate) {
        *bitrate = nullptr;
        const zuv_signalinfo_t& s = ft->signal;
        if (bytes && s.length && s.channels && s.rate) {
            const double secs = (double)s.length / s.channels / s.rate;
            *bitrate = kwo_sigfigs3(8.0 * (double)bytes / secs);
        }
    }
    return kwo_sigfigs3((double)bytes);
}

void display_file_info(zuv_format_t* ft, const file_t* f, bool full)
{
    FILE* out = zuv_mode == zuv_zuvi ? stdout : stderr;
    fprintf(out, "\n%s: '%s'", ft->mode == 'r' ? "Input File     " : "Output File    ", ft->filename);
    const char* ext = kwo_find_file_extension(ft->filename);
    bool ext_matches = false;
    for (const char* const* n = ft->handler.names; ext && *n; ++n)
        ext_matches |= !kwo_strcasecmp(*n, ext);
    if (!ext_matches)
        fprintf(out, " (%s)", ft->handler.names[0]);
    fprintf(out, "\n");
    fprintf(out, "Channels       : %u\nSample Rate    : %g\nPrecision      : %u-bit\n",
            ft->signal.channels, ft->signal.rate, ft->signal.precision);
    if (ft->signal.length && ft->signal.channels && ft->signal.rate) {
        const zuv_uint64_t ws = ft->signal.length / ft->signal.channels;
        fprintf(out, "Duration       : %s = %lu samples %c %g CDDA sectors\n",
                str_time((double)ws / ft->signal.rate), (unsigned long)ws,
                ft->signal.rate == 44100 ? '=' : '~', (double)ws / ft->signal.rate * 44100 / 588);
        if (ft->mode == 'r') {
            const char* bitrate;
            fprintf(out, "File Size      : %s\n", size_and_bitrate(ft, &bitrate));
            if (bitrate)
                fprintf(out, "Bit Rate       : %s\n", bitrate);
        }
    }
    if (ft->encoding.encoding) {
        char bits[16] = "";
        if (ft->encoding.bits_per_sample)
            snprintf(bits, sizeof bits, "%u-bit ", ft->encoding.bits_per_sample);
        fprintf(out, "Sample Encoding: %s%s\n", bits,
                zuv_get_encodings_info()[ft->encoding.encoding].desc);
    }
    if (full) {
        if (ft->encoding.bits_per_sample > 8 || (ft->handler.flags & ZUV_FMT_ENDIAN))
            fprintf(out, "Endian Type    : %s\n", ft->encoding.reverse_bytes ? "big" : "little");
        if (ft->encoding.bits_per_sample)
            fprintf(out, "Reverse Nibbles: %s\nReverse Bits   : %s\n",
                    ft->encoding.reverse_nibbles ? "yes" : "no",
                    ft->encoding.reverse_bits ? "yes" : "no");
    }
    if (f) {
        if (f->replay_gain != HUGE_VAL)
            fprintf(out, "Replay gain    : %+g dB (%s)\n", f->replay_gain,
                    f->replay_gain_mode == RG_album ? "album" : "track");
        if (f->volume != HUGE_VAL)
            fprintf(out, "Level adjust   : %g (linear gain)\n", f->volume);
    }
    if (!(ft->handler.flags & ZUV_FMT_DEVICE) && ft->oob.comments) {
        const size_t n = zuv_num_comments(ft->oob.comments);
        if (n == 1) {
            fprintf(out, "Comment        : '%s'\n", ft->oob.comments[0]);
        } else if (n > 1) {
            fprintf(out, "Comments       : \n");
            for (size_t i = 0; i < n; ++i)
                fprintf(out, "%s\n", ft->oob.comments[i]);
        }
    }
    fprintf(out, "\n");
}

// The short panel shown for each input while playing to a sound device.
void display_compact_info(const file_t* f)
{
    zuv_format_t* ft = f->ft;
    FILE* out = stderr;
    auto comment = [&](const char* id) { return zuv_find_comment(ft->oob.comments, id); };
    fprintf(out, "\n");
    if (ft->filename[0]) {
        fprintf(out, "%s:", ft->filename);
        if (!strcmp(ft->filename, "-") || (ft->handler.flags & ZUV_FMT_DEVICE))
            fprintf(out, " (%s)", ft->handler.names[0]);
        fprintf(out, "\n\n");
    }
    const char* bitrate;
    fprintf(out, " File Size: %-10s", size_and_bitrate(ft, &bitrate));
    if (bitrate)
        fprintf(out, "Bit Rate: %s", bitrate);
    fprintf(out, "\n");
    fprintf(out, "  Encoding: %-14s", zuv_get_encodings_info()[ft->encoding.encoding].name);
    for (const char* id : {"Comment", "Description", "Year"}) {
        if (const char* text = comment(id)) {
            fprintf(out, "Info: %s", text);
            break;
        }
    }
    fprintf(out, "\n");
    char text[64];
    snprintf(text, sizeof text, "  Channels: %u @ %u-bit", ft->signal.channels, ft->signal.precision);
    fprintf(out, "%-25s", text);
    if (const char* track = comment("Tracknumber")) {
        fprintf(out, "Track: %s", track);
        if (const char* total = comment("Tracktotal"))
            fprintf(out, " of %s", total);
    }
    fprintf(out, "\n");
    snprintf(text, sizeof text, "Samplerate: %gHz", ft->signal.rate);
    fprintf(out, "%-25s", text);
    if (const char* album = comment("Album"))
        fprintf(out, "Album: %s", album);
    fprintf(out, "\n");
    if (f->replay_gain == HUGE_VAL) {
        snprintf(text, sizeof text, "Replaygain: off");
    } else {
        snprintf(text, sizeof text, "%s gain: %+.1fdB", f->replay_gain_mode == RG_album ? "album" : "track",
                 f->replay_gain);
        text[0] = (char)toupper((unsigned char)text[0]);
    }
    fprintf(out, "%-24s", text);
    if (const char* artist = comment("Artist"))
        fprintf(out, "Artist: %s", artist);
    fprintf(out, "\n");
    const bool known = ft->signal.length && ft->signal.channels && ft->signal.rate;
    fprintf(out, "  Duration: %-13s",
            known ? str_time((double)ft->signal.length / ft->signal.channels / ft->signal.rate) : "unknown");
    if (const char* title = comment("Title"))
        fprintf(out, "Title: %s", title);
    fprintf(out, "\n\n");
}

void report_file_info(const file_t* f)
{
    if (zuv_globals.verbosity > 2)
        display_file_info(f->ft, f, true);
}

// ------------------------------------------------------- the input effect

struct input_combiner_t {
    zuv_sample_t** ibuf;  // one block per input, for the mixing methods
    size_t* ilen;         // frames read from each input in the current block
};

bool is_serial(combine_method_t method)
{
    return method <= zuv_concatenate;
}

void progress_to_next_input_file(file_t* f, zuv_effect_t* effp)
{
    if (user_skip) {
        user_skip = 0;
        fprintf(stderr, "\nSkipped (Ctrl-C twice to quit).\n");
    }
    read_wide_samples = 0;
    input_wide_samples = f->ft->signal.length / f->ft->signal.channels;
    if (show_progress == zuv_option_yes &&
        (zuv_globals.verbosity < 3 || (is_serial(combine_method) && input_count > 1))) {
        if (is_player && zuv_globals.verbosity < 3)
            display_compact_info(f);
        else
            display_file_info(f->ft, f, false);
    }
    if (f->volume == HUGE_VAL)
        f->volume = 1;
    if (f->replay_gain != HUGE_VAL)
        f->volume *= pow(10.0, f->replay_gain / 20);
    if (effp && f->volume != floor(f->volume))
        effp->out_signal.precision = ZUV_SAMPLE_PRECISION;
    errno = 0;
    f->ft->zuv_errno = 0;
}

size_t zuv_read_wide(zuv_format_t* ft, zuv_sample_t* buf, size_t max)
{
    const size_t frames = max / combiner_signal.channels;
    const size_t got = zuv_read(ft, buf, frames * ft->signal.channels);
    if (!got && ft->zuv_errno) {
        kwo_fail("`%s' %s: %s", ft->filename, ft->zuv_errstr, zuv_strerror(ft->zuv_errno));
        stream_failed = true;
    }
    return got / ft->signal.channels;
}

void balance_input(zuv_sample_t* buf, size_t ws, file_t* f)
{
    if (f->volume == 1)
        return;
    const size_t n = ws * f->ft->signal.channels;
    for (size_t i = 0; i < n; ++i)
        buf[i] = ZUV_ROUND_CLIP_COUNT(buf[i] * f->volume, f->volume_clips);
}

int combiner_start(zuv_effect_t* effp)
{
    input_combiner_t& z = kwo_priv<input_combiner_t>(effp);
    if (is_serial(combine_method)) {
        progress_to_next_input_file(files[current_input], effp);
    } else {
        z.ibuf = kwo_valloc<zuv_sample_t*>(input_count);
        zuv_uint64_t longest = 0;
        for (size_t i = 0; i < input_count; ++i) {
            z.ibuf[i] = kwo_valloc<zuv_sample_t>(zuv_globals.bufsiz);
            progress_to_next_input_file(files[i], effp);
            const zuv_uint64_t ws = files[i]->ft->signal.length / files[i]->ft->signal.channels;
            if (ws > longest)
                longest = ws;
        }
        input_wide_samples = longest;
    }
    z.ilen = kwo_valloc<size_t>(input_count);
    return ZUV_SUCCESS;
}

bool can_segue(size_t i)
{
    const zuv_signalinfo_t& a = files[i]->ft->signal;
    const zuv_signalinfo_t& b = files[i - 1]->ft->signal;
    return a.channels == b.channels && a.rate == b.rate;
}

size_t drain_serial(zuv_sample_t* obuf, size_t max)
{
    for (;;) {
        if (!user_skip) {
            file_t* f = files[current_input];
            const size_t ws = zuv_read_wide(f->ft, obuf, max);
            if (ws) {
                balance_input(obuf, ws, f);
                return ws;
            }
        }
        if (++current_input >= input_count)
            return 0;
        if (combine_method == zuv_sequence && !can_segue(current_input)) {
            input_eof = true;
            return 0;
        }
        progress_to_next_input_file(files[current_input], nullptr);
    }
}

size_t drain_combined(input_combiner_t& z, zuv_sample_t* obuf, size_t max)
{
    size_t olen = 0;
    for (size_t i = 0; i < input_count; ++i) {
        z.ilen[i] = zuv_read_wide(files[i]->ft, z.ibuf[i], max);
        balance_input(z.ibuf[i], z.ilen[i], files[i]);
        if (z.ilen[i] > olen)
            olen = z.ilen[i];
    }
    const unsigned C = combiner_signal.channels;
    for (size_t w = 0; w < olen; ++w) {
        zuv_sample_t* out = obuf + w * C;
        if (combine_method == zuv_merge) {
            size_t s = 0;
            for (size_t i = 0; i < input_count; ++i) {
                const unsigned ic = files[i]->ft->signal.channels;
                for (unsigned c = 0; c < ic; ++c, ++s)
                    out[s] = w < z.ilen[i] ? z.ibuf[i][w * ic + c] : 0;
            }
            continue;
        }
        for (unsigned s = 0; s < C; ++s) {
            double value = 0;
            for (size_t i = 0; i < input_count; ++i) {
                const unsigned ic = files[i]->ft->signal.channels;
                const double sample = (w < z.ilen[i] && s < ic) ? z.ibuf[i][w * ic + s] : 0;
                if (combine_method == zuv_multiply)
                    value = i ? ZUV_ROUND_CLIP_COUNT(value * sample / 2147483648.0, mixing_clips)
                              : sample;
                else if (w < z.ilen[i] && s < ic)
                    value = ZUV_ROUND_CLIP_COUNT(value + sample, mixing_clips);
            }
            out[s] = (zuv_sample_t)value;
        }
    }
    if (!olen) {
        input_eof = true;
        current_input = input_count;
    }
    return olen;
}

int combiner_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    input_combiner_t& z = kwo_priv<input_combiner_t>(effp);
    const size_t olen = is_serial(combine_method) ? drain_serial(obuf, *osamp)
                                                  : drain_combined(z, obuf, *osamp);
    read_wide_samples += olen;
    *osamp = olen * combiner_signal.channels;
    if (!*osamp) {
        input_eof = true;
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

int combiner_stop(zuv_effect_t* effp)
{
    input_combiner_t& z = kwo_priv<input_combiner_t>(effp);
    if (z.ibuf) {
        for (size_t i = 0; i < input_count; ++i)
            free(z.ibuf[i]);
        free(z.ibuf);
    }
    free(z.ilen);
    z = input_combiner_t{};
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t* input_combiner_effect_fn()
{
    static const zuv_effect_handler_t handler = {
        "input", nullptr, ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY, nullptr, combiner_start,
        nullptr, combiner_drain, combiner_stop, nullptr, sizeof(input_combiner_t)};
    return &handler;
}

// ------------------------------------------------------ the output effect

int ostart(zuv_effect_t* effp)
{
    const unsigned prec = effp->out_signal.precision;
    if (effp->in_signal.mult && prec < effp->in_signal.precision)
        *effp->in_signal.mult *= 1 - ldexp(1, 31 - (int)prec) / 2147483647;
    return ZUV_SUCCESS;
}

void track_peaks(const zuv_sample_t* ibuf, size_t len, unsigned channels)
{
    for (size_t i = 0; i < len; i += channels) {
        const zuv_sample_t left = ibuf[i];
        const zuv_sample_t right = channels > 1 ? ibuf[i + 1] : left;
        omax[0] = std::max(omax[0], left);
        omin[0] = std::min(omin[0], left);
        omax[1] = std::max(omax[1], right);
        omin[1] = std::min(omin[1], right);
    }
}

int output_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t*, size_t* isamp,
                size_t* osamp)
{
    zuv_format_t* ft = output_file()->ft;
    if (show_progress == zuv_option_yes)
        track_peaks(ibuf, *isamp, effp->out_signal.channels);
    const size_t written = zuv_write(ft, ibuf, *isamp);
    output_samples += written / ft->signal.channels;
    *osamp = 0;
    output_eof = written != *isamp;
    if (output_eof) {
        if (ft->zuv_errno)
            kwo_fail("`%s' %s: %s", ft->filename, ft->zuv_errstr, zuv_strerror(ft->zuv_errno));
        stream_failed = true;
        return ZUV_EOF;
    }
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t* output_effect_fn()
{
    static const zuv_effect_handler_t handler = {
        "output", nullptr,
        ZUV_EFFECT_PRECISION | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY, nullptr, ostart,
        output_flow, nullptr, nullptr, nullptr, 0};
    return &handler;
}

// ---------------------------------------------------- signals and progress

termios original_termios;
bool original_termios_saved;
timeval status_timer, headroom_timer;
double min_headroom = 6.0;

double seconds_since(const timeval& then)
{
    timeval now;
    gettimeofday(&now, nullptr);
    return (double)(now.tv_sec - then.tv_sec) + (now.tv_usec - then.tv_usec) * 1e-6;
}

// True when at least `secs` have passed since *then, which is then restamped
// (and also when always_reset asks for it).
bool since(timeval* then, double secs, bool always_reset)
{
    timeval now;
    gettimeofday(&now, nullptr);
    const long long whole = now.tv_sec - then->tv_sec;
    const bool passed = whole > (long long)ceil(secs) ||
                        whole * 1000000LL + (now.tv_usec - then->tv_usec) >= (long long)(secs * 1000000);
    if (passed || always_reset)
        *then = now;
    return passed;
}

void sigint(int signal_number)
{
    const bool late_enough = !last_sigint.tv_sec || seconds_since(last_sigint) >= 1;
    gettimeofday(&last_sigint, nullptr);
    if (input_count > 1 && signal_number == SIGINT && show_progress == zuv_option_yes &&
        is_serial(combine_method) && late_enough) {
        signal(SIGINT, sigint);
        user_skip = 1;
    } else {
        user_abort = 1;
    }
}

const char* vu(int channel)
{
    static const char* const texts[2][14] = {
        {"", "-", "=", "-=", "==", "-==", "===", "-===", "====", "-====", "=====", "-=====",
         "======", "!====="},
        {"", "-", "=", "=-", "==", "==-", "===", "===-", "====", "====-", "=====", "=====-",
         "======", "=====!"}};
    const double peak = std::max(omax[channel] / 2147483647.0, omin[channel] / -2147483648.0);
    const double dB = 20 * log10(peak);
    int level = 0;
    if (peak > 0) {
        const int i = (int)floor(dB + 27);
        level = i > 25 ? 13 : i < -1 ? 0 : i / 2;
    }
    omax[channel] = omin[channel] = 0;
    if (min_headroom > -dB) {
        min_headroom = -dB;
        gettimeofday(&headroom_timer, nullptr);
    } else if (since(&headroom_timer, 3, false)) {
        min_headroom = -dB;
    }
    return texts[channel][level];
}

zuv_uint64_t total_clips()
{
    zuv_uint64_t clips = mixing_clips;
    for (const file_t* f : files)
        clips += (f->ft ? f->ft->clips : 0) + f->volume_clips;
    return clips + (effects_chain ? zuv_effects_clips(effects_chain) : 0);
}

void print_status_line()
{
    const double rate = combiner_signal.rate ? combiner_signal.rate : 1;
    const bool known = input_wide_samples != 0;
    const double read = (double)read_wide_samples;
    const double percentage = known ? std::max(0.0, read * 100 / (double)input_wide_samples) : 0;
    const double left = known ? std::max(0.0, ((double)input_wide_samples - read) / rate) : 0;
    const char* right_meter = vu(1);
    const char* left_meter = vu(0);
    char headroom[16] = "      ";
    if (min_headroom < 6) {
        const unsigned tenths = (unsigned)(min_headroom * 10);
        snprintf(headroom, sizeof headroom, "Hd:%u.%u", tenths / 10, tenths % 10);
    }
    fprintf(stderr, "\rIn:%-5s %s [%s] Out:%-5s [%6s|%-6s] %s Clip:%-5s", kwo_sigfigs3p(percentage),
            str_time(read / rate), str_time(left), kwo_sigfigs3((double)output_samples), left_meter,
            right_meter, headroom, kwo_sigfigs3((double)total_clips()));
}

void adjust_volume(int delta)
{
    const char* mixer = getenv("MIXERDEV");
    const int fd = open(mixer ? mixer : "/dev/mixer", O_RDWR);
    bool changed = false;
    int level;
    if (fd >= 0 && ioctl(fd, MIXER_READ(SOUND_MIXER_PCM), &level) == 0) {
        const int left = level & 0xff, right = (level >> 8) & 0xff;
        if (delta < 0)
            delta = std::max(delta, -std::min(left, right));
        else
            delta = std::min(delta, 100 - std::max(left, right));
        const int new_level = level + delta * 257;
        kwo_debug("%04x %04x", (unsigned)level, (unsigned)new_level);
        int value = new_level;
        changed = new_level != level && ioctl(fd, MIXER_WRITE(SOUND_MIXER_PCM), &value) == 0;
    }
    if (fd >= 0)
        close(fd);
    if (!changed)
        fputc('\a', stderr);
}

void read_keys()
{
    for (;;) {
        pollfd p{fileno(stdin), POLLIN, 0};
        char key;
        if (poll(&p, 1, 0) <= 0 || read(fileno(stdin), &key, 1) != 1)
            return;
        if (key == 'V')
            adjust_volume(+7);
        else if (key == 'v')
            adjust_volume(-7);
    }
}

int update_status(zuv_bool all_done, void*)
{
    if (interactive)
        read_keys();
    const bool showing = show_progress == zuv_option_yes;
    if (all_done || user_abort) {
        if (showing) {
            print_status_line();
            fputc('\n', stderr);
        }
    } else {
        if (!showing || !since(&status_timer, 0.1, false))
            return ZUV_SUCCESS;
        print_status_line();
    }
    return user_abort ? ZUV_EOF : ZUV_SUCCESS;
}

void set_up_interaction()
{
    if (stdin_is_a_tty && show_progress == zuv_option_yes && is_player && !interactive) {
        kwo_debug("automatically entering interactive mode");
        interactive = true;
    }
    if (!interactive)
        return;
    if (!stdin_is_a_tty) {
        kwo_warn("Standard input has to be a terminal for interactive mode");
        interactive = false;
        return;
    }
    if (!original_termios_saved && tcgetattr(fileno(stdin), &original_termios) == 0) {
        original_termios_saved = true;
        termios changed = original_termios;
        changed.c_lflag &= ~(ICANON | ECHO);
        changed.c_cc[VMIN] = 0;
        changed.c_cc[VTIME] = 0;
        tcsetattr(fileno(stdin), TCSANOW, &changed);
    }
}

void restore_terminal()
{
    if (original_termios_saved) {
        tcsetattr(fileno(stdin), TCSANOW, &original_termios);
        original_termios_saved = false;
    }
}

zuv_bool overwrite_permitted(const char* filename)
{
    if (!no_clobber) {
        kwo_report("Overwriting `%s'", filename);
        return zuv_true;
    }
    kwo_warn("Output file `%s' already exists", filename);
    if (!stdin_is_a_tty)
        return zuv_false;
    for (;;) {
        fprintf(stderr, "%s zuv: overwrite `%s' (y/n)? ", myname, filename);
        int c;
        do
            c = getchar();
        while (c == ' ' || c == '\t');
        int rest = c;
        while (rest != '\n' && rest != EOF)
            rest = getchar();
        if (c == EOF)
            return zuv_false;  // nobody left to answer
        if (c == 'y' || c == 'Y')
            return zuv_true;
        if (c == 'n' || c == 'N')
            return zuv_false;
    }
}

// ----------------------------------------------------------- building

// Clipping-guard states: -1 no guard, 0 guarding, 1 guard gain in place, 2 after dither.
int add_effect(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t* in,
               const zuv_signalinfo_t* out, int* guard);

// An effect that is not (or not yet) in the chain: its handler gives back
// what its arguments took, then the record goes.
void discard_effect(zuv_effect_t* effp)
{
    effp->handler.kill(effp);
    free(effp->priv);
    free(effp);
}

bool auto_effect(zuv_effects_chain_t* chain, const char* name, std::vector<std::string> args,
                 zuv_signalinfo_t* signal, int* guard)
{
    const zuv_effect_handler_t* handler = zuv_find_effect(name);
    if (!handler)
        return false;
    zuv_effect_t* effp = zuv_create_effect(handler);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    if (zuv_effect_options(effp, (int)argv.size(), argv.data()) == ZUV_EOF) {
        discard_effect(effp);
        exit(1);
    }
    if (add_effect(chain, effp, signal, &output_file()->ft->signal, guard) != ZUV_SUCCESS) {
        discard_effect(effp);
        exit(2);
    }
    free(effp);
    return true;
}

int add_effect(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t* in,
               const zuv_signalinfo_t* out, int* guard)
{
    const unsigned flags = effp->handler.flags;
    int no_guard = -1;
    if (*guard == 0 && !(flags & ZUV_EFFECT_GAIN)) {
        if (auto_effect(chain, "gain", {"-h"}, in, &no_guard))
            *guard = 1;
    } else if (*guard == 1 && (flags & ZUV_EFFECT_GAIN)) {
        // Reclaiming needs headroom that something lowered on the way; with
        // none there is nothing to give back, and gain -r would fail the run.
        const bool reclaimable = in->mult && *in->mult < 1;
        if (!reclaimable || auto_effect(chain, "gain", {"-r"}, in, &no_guard))
            *guard = 0;
    } else if (*guard == 2 && !(flags & ZUV_EFFECT_NO_MODIFY)) {
        kwo_warn("%s: effects that modify audio should not follow dither", effp->handler.name);
    }
    return zuv_add_effect(chain, effp, in, out);
}

// A conversion the chain cannot do without the effect is a failure of the run.
void required_effect(zuv_effects_chain_t* chain, const char* name, std::vector<std::string> args,
                     zuv_signalinfo_t* signal, int* guard)
{
    if (!auto_effect(chain, name, std::move(args), signal, guard)) {
        kwo_fail("cannot convert the audio for the output: effect `%s' is not available", name);
        exit(2);
    }
}

void add_rate(zuv_effects_chain_t* chain, zuv_signalinfo_t* sig, int* guard)
{
    std::vector<std::string> args;
    if (is_player)
        args.push_back(play_rate_arg ? play_rate_arg : "-l");
    required_effect(chain, "rate", args, sig, guard);
}

void create_user_effects()
{
    const std::vector<user_effarg>& chain = user_effargs[current_eff_chain];
    user_efftab.assign(chain.size(), nullptr);
    for (size_t i = 0; i < chain.size(); ++i) {
        const zuv_effect_handler_t* handler = zuv_find_effect(chain[i].name.c_str());
        if (!handler) {
            kwo_fail("Cannot find an effect called `%s'.", chain[i].name.c_str());
            exit(1);
        }
        if (handler->flags & ZUV_EFFECT_DEPRECATED)
            kwo_warn("effect `%s' is deprecated; see zuv(1) for an alternative", handler->name);
        else if (handler->flags & ZUV_EFFECT_EXPERIMENTAL)
            kwo_warn("effect `%s' is experimental/incomplete", handler->name);
        else if (handler->flags & ZUV_EFFECT_INTERNAL) {
            kwo_fail("`%s' is a libZuV-only effect", handler->name);
            exit(1);
        }
        // Kept in the table at once, so that a run ending here releases it.
        zuv_effect_t* effp = user_efftab[i] = zuv_create_effect(handler);
        std::vector<std::string> words = chain[i].argv;
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        if (zuv_effect_options(effp, (int)argv.size(), argv.data()) == ZUV_EOF)
            exit(1);
    }
}

void add_user_effects(size_t begin, size_t end, zuv_signalinfo_t* sig, int* guard,
                      bool after_dither)
{
    for (size_t i = begin; i < end; ++i) {
        if (add_effect(effects_chain, user_efftab[i], sig, &output_file()->ft->signal, guard) !=
            ZUV_SUCCESS)
            exit(2);
        free(user_efftab[i]);
        user_efftab[i] = nullptr;
        if (after_dither)
            *guard = 2;
    }
}

void add_effects(zuv_effects_chain_t* chain)
{
    zuv_signalinfo_t sig = combiner_signal;
    const zuv_signalinfo_t& o = output_file()->ft->signal;
    int guard = is_guarded ? 0 : -1;

    if (!chain->length) {
        zuv_effect_t* effp = zuv_create_effect(input_combiner_effect_fn());
        if (zuv_add_effect(chain, effp, &sig, &o) != ZUV_SUCCESS)
            exit(2);
        free(effp);
    }

    size_t dither_at = user_efftab.size();
    for (size_t i = 0; i < user_efftab.size(); ++i) {
        if (!strcmp(user_efftab[i]->handler.name, "dither")) {
            dither_at = i;
            break;
        }
    }
    add_user_effects(0, dither_at, &sig, &guard, false);

    if (sig.channels < o.channels) {
        if (sig.rate != o.rate)
            add_rate(chain, &sig, &guard);
        if (sig.channels != o.channels)
            required_effect(chain, "channels", {}, &sig, &guard);
    } else if (sig.channels > o.channels) {
        required_effect(chain, "channels", {}, &sig, &guard);
        if (sig.rate != o.rate)
            add_rate(chain, &sig, &guard);
    } else if (sig.rate != o.rate) {
        add_rate(chain, &sig, &guard);
    }

    if (is_guarded) {
        int fixed = -1;
        bool added = false;
        if (do_guarded_norm) {
            std::vector<std::string> args{"-nh"};
            if (norm_level)
                args.push_back(norm_level);
            added = auto_effect(chain, "gain", args, &sig, &fixed);
        } else if (!sig.mult || *sig.mult != 1) {
            added = auto_effect(chain, "gain", {guard == 0 ? "-h" : "-rh"}, &sig, &fixed);
        } else {
            added = true;
        }
        if (!added)
            kwo_warn("the clipping guard needs the `gain' effect, which is not available");
        else if (do_guarded_norm || !sig.mult || *sig.mult != 1)
            guard = 1;
    }

    if (dither_at == user_efftab.size() && !no_dither && o.precision < sig.precision &&
        o.precision <= 23 && !auto_effect(chain, "dither", {}, &sig, &guard))
        kwo_debug("no `dither' effect available; output is rounded to %u bits", o.precision);

    add_user_effects(dither_at, user_efftab.size(), &sig, &guard, true);

    if (save_output_eff) {
        zuv_push_effect_last(chain, save_output_eff);
        save_output_eff = nullptr;
    } else {
        zuv_effect_t* effp = zuv_create_effect(output_effect_fn());
        if (zuv_add_effect(chain, effp, &sig, &o) != ZUV_SUCCESS)
            exit(2);
        free(effp);
    }
}

void report_chain()
{
    for (size_t i = 0; i < effects_chain->length; ++i) {
        const zuv_effect_t* e = effects_chain->effects[i];
        if (zuv_globals.verbosity == 3) {
            kwo_report("effects chain: %-10s %7gHz %2u channels", e->handler.name,
                       e->out_signal.rate, e->out_signal.channels);
        } else if (zuv_globals.verbosity > 3) {
            const char* length = e->out_signal.length == ZUV_UNKNOWN_LEN
                ? "unknown length"
                : str_time((double)e->out_signal.length / e->out_signal.channels / e->out_signal.rate);
            kwo_report("effects chain: %-10s %7gHz %2u channels %7s %2u bits %s", e->handler.name,
                       e->out_signal.rate, e->out_signal.channels,
                       (e->handler.flags & ZUV_EFFECT_MULTICHANNEL) ? "(multi)" : "",
                       e->out_signal.precision, length);
        }
    }
}

// -------------------------------------------------------------- one pass

void gather_input_signals()
{
    zuv_uint64_t total_length = 0, max_length_ws = 0;
    unsigned min_channels = UINT_MAX, max_channels = 0, sum_channels = 0;
    unsigned min_rate = UINT_MAX, max_rate = 0;
    // Rates compare as whole numbers; one beyond the range of those counts as the largest.
    auto whole_rate = [](double rate) { return rate < 4294967295.0 ? (unsigned)rate : UINT_MAX; };
    for (size_t i = 0; i < input_count; ++i) {
        const zuv_signalinfo_t& s = files[i]->ft->signal;
        report_file_info(files[i]);
        min_rate = std::min(min_rate, whole_rate(s.rate));
        max_rate = std::max(max_rate, whole_rate(s.rate));
        min_channels = std::min(min_channels, s.channels);
        max_channels = std::max(max_channels, s.channels);
        sum_channels += s.channels;
        if (total_length != ZUV_UNKNOWN_LEN) {
            if (!s.length) {
                total_length = max_length_ws = ZUV_UNKNOWN_LEN;
            } else {
                total_length += s.length;
                max_length_ws = std::max(max_length_ws, s.length / s.channels);
            }
        }
    }
    const bool rates_differ = min_rate != max_rate;
    if (rates_differ)
        kwo_fail("Input files must have the same sample-rate");
    if (min_channels != max_channels) {
        if (combine_method == zuv_concatenate) {
            kwo_fail("Input files must have the same # channels");
            exit(1);
        }
        if (combine_method != zuv_merge)
            kwo_warn("Input files don't have the same # channels");
    }
    if (rates_differ)
        exit(1);
    combiner_signal.channels = combine_method == zuv_merge ? sum_channels : max_channels;
    if (combine_method == zuv_concatenate)
        combiner_signal.length = total_length;
    else
        combiner_signal.length =
            max_length_ws == ZUV_UNKNOWN_LEN ? ZUV_UNKNOWN_LEN : max_length_ws * combiner_signal.channels;
}

void settle_output_encoding()
{
    file_t* o = output_file();
    o->encoding = ofile_encoding_options;
    zuv_encodinginfo_t candidate = o->encoding;
    if (!candidate.encoding)
        candidate.encoding = combiner_encoding.encoding;
    if (!candidate.bits_per_sample)
        candidate.bits_per_sample = combiner_encoding.bits_per_sample;
    if ((o->filename || o->filetype) &&
        zuv_format_supports_encoding(o->filename, o->filetype, &candidate))
        o->encoding = candidate;
}

// A count scaled between rates; one that no 64-bit count can hold (the rates
// come from headers and may be far apart) is taken as unknown, 0.
zuv_uint64_t countable(double count)
{
    return count >= 0 && count < 0x1p64 ? (zuv_uint64_t)count : 0;
}

void settle_output_signal(bool known, zuv_uint64_t olen)
{
    file_t* o = output_file();
    o->signal = ofile_signal_options;
    for (size_t i = user_efftab.size(); i-- > 0;) {
        if (!o->signal.rate && user_efftab[i]->out_signal.rate)
            o->signal.rate = user_efftab[i]->out_signal.rate;
        if (!o->signal.channels && user_efftab[i]->out_signal.channels)
            o->signal.channels = user_efftab[i]->out_signal.channels;
    }
    for (const zuv_effect_t* e : user_efftab)
        if (e->handler.flags & ZUV_EFFECT_LENGTH)
            known = false;
    if (!o->signal.rate)
        o->signal.rate = combiner_signal.rate;
    if (!o->signal.channels)
        o->signal.channels = combiner_signal.channels;
    o->signal.precision = combiner_signal.precision;
    o->signal.length =
        known ? countable(o->signal.rate * (double)olen * o->signal.channels / combiner_signal.rate + 0.5)
              : 0;
}

void open_output()
{
    file_t* o = output_file();
    zuv_oob_t oob = files[0]->ft->oob;
    oob.comments = zuv_copy_comments(files[0]->ft->oob.comments);
    if (!oob.comments && !o->oob.comments) {
        zuv_append_comment(&oob.comments, "Processed by ZuV");
    } else if (o->oob.comments) {
        char** user = o->oob.comments;
        if (!**user) {
            zuv_delete_comments(&oob.comments);
            ++user;
        }
        for (; *user; ++user)
            zuv_append_comment(&oob.comments, *user);
    }
    for (zuv_loopinfo_t& loop : oob.loops) {
        const double factor = o->signal.rate / combiner_signal.rate;
        loop.start = countable(loop.start * factor);
        loop.length = countable(loop.length * factor);
    }

    std::string name = o->filename;
    if (output_method == zuv_multiple) {
        char buffer[1024];
        if (!zuv_numbered_name(buffer, sizeof buffer, o->filename, ++output_count)) {
            kwo_fail("output file name `%s' is too long for a numbered series", o->filename);
            zuv_delete_comments(&oob.comments);
            exit(2);
        }
        name = buffer;
    }
    o->ft = zuv_open_write(name.c_str(), &o->signal, &o->encoding, o->filetype, &oob,
                           overwrite_permitted);
    zuv_delete_comments(&oob.comments);
    if (!o->ft)
        exit(2);
    if (show_progress == zuv_option_default)
        show_progress = handler_is_device(&o->ft->handler) ? zuv_option_yes : zuv_option_no;
    report_file_info(o);
}

// A trim right after the input on a seekable file: start reading where it starts keeping.
void optimize_trim()
{
    if (!very_first_effchain || input_count != 1 || effects_chain->length < 2)
        return;
    zuv_effect_t* trim = effects_chain->effects[1];
    zuv_format_t* input = files[0]->ft;
    if (strcmp(trim->handler.name, "trim") || !input->handler.seek || !input->seekable)
        return;
    const zuv_uint64_t offset = zuv_trim_get_start(trim);
    if (offset && zuv_seek(input, offset, 0) == ZUV_SUCCESS) {
        read_wide_samples = offset / input->signal.channels;
        zuv_trim_clear_start(trim);
        kwo_debug("optimize_trim successful");
    }
}

int process()
{
    create_user_effects();

    for (size_t i = 0; i < input_count; ++i) {
        zuv_format_t* ft = files[i]->ft;
        if (ft->signal.channels)
            continue;
        for (const zuv_effect_t* e : user_efftab) {
            if (e->in_signal.channels) {
                ft->signal.channels = e->in_signal.channels;
                break;
            }
        }
        if (!ft->signal.channels)
            ft->signal.channels = 1;
    }

    combiner_signal = files[current_input]->ft->signal;
    if (combine_method == zuv_sequence) {
        if (!current_input)
            for (size_t i = 0; i < input_count; ++i)
                report_file_info(files[i]);
        combiner_signal.length = ZUV_UNKNOWN_LEN;
    } else {
        gather_input_signals();
    }
    combiner_encoding = files[current_input]->ft->encoding;
    settle_output_encoding();

    bool known = combine_method != zuv_sequence;
    zuv_uint64_t olen = 0;
    for (size_t i = 0; i < input_count; ++i) {
        const zuv_signalinfo_t& s = files[i]->ft->signal;
        if (!s.length)
            known = false;
        const zuv_uint64_t ws = s.length / s.channels;
        olen = combine_method == zuv_concatenate ? olen + ws : std::max(olen, ws);
    }
    settle_output_signal(known, olen);

    if (!save_output_eff)
        open_output();

    if (!effects_chain)
        effects_chain = zuv_create_effects_chain(&combiner_encoding, &output_file()->ft->encoding);
    add_effects(effects_chain);
    report_chain();
    optimize_trim();

    set_up_interaction();
    signal(SIGTERM, sigint);
    signal(SIGINT, sigint);
    if (very_first_effchain)
        kwo_debug("start-up time = %g", seconds_since(load_timeofday));

    const int flow_status = zuv_flow_effects(effects_chain, update_status, nullptr);

    if (input_eof && current_input < input_count)
        return ZUV_SUCCESS;
    if (output_eof)
        return flow_status;
    return current_eff_chain < eff_chain_count ? ZUV_SUCCESS : flow_status;
}

// ------------------------------------------------------------ end of run

bool is_regular_file(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a partly written output; standard output is never touched.
void remove_partial_output(zuv_format_t* ft)
{
    if (ft->io_type == kwo_io_file && ft->fp != stdout && strcmp(ft->filename, "-") &&
        is_regular_file(ft->filename))
        unlink(ft->filename);
}

void cleanup()
{
    if (cleanup_called)
        return;
    cleanup_called = true;
    const char* env_opts = getenv("ZUV_OPTS");
    if (!success && !reported_zuv_opts && env_opts && *env_opts)
        kwo_report("used ZUV_OPTS=%s", env_opts);
    // While the command line is still being read, every file but the last is an input.
    const size_t inputs = files.empty() ? 0 : std::max(input_count, files.size() - 1);
    for (size_t i = 0; i < inputs; ++i) {
        if (files[i]->ft)
            zuv_close(files[i]->ft);
        release_file(files[i]);
    }
    if (files.size() > inputs) {
        file_t* o = files.back();
        if (o->ft) {
            if (!success)
                remove_partial_output(o->ft);
            zuv_close(o->ft);
        }
        release_file(o);
    }
    files.clear();
    for (zuv_effect_t* e : user_efftab)
        if (e)
            discard_effect(e);
    user_efftab.clear();
    restore_terminal();
    free(zuv_globals.tmp_path);
    zuv_globals.tmp_path = nullptr;
    free(play_rate_arg);
    free(effects_filename);
    free(norm_level);
    play_rate_arg = effects_filename = norm_level = nullptr;
    zuv_quit();
}

void atexit_cleanup()
{
    if (!cleanup_called)
        cleanup();
}

// Closes the output while the run can still fail because of it.
bool close_output()
{
    file_t* o = output_file();
    if (!o->ft)
        return true;
    zuv_format_t* ft = o->ft;
    const std::string name = ft->filename;
    const bool removable = ft->io_type == kwo_io_file && ft->fp != stdout && name != "-";
    o->ft = nullptr;
    if (zuv_close(ft) == ZUV_SUCCESS)
        return true;
    if (removable && is_regular_file(name.c_str()))
        unlink(name.c_str());
    return false;
}

void report_clips()
{
    for (size_t i = 0; i < files.size(); ++i) {
        const zuv_format_t* ft = files[i]->ft;
        if (!ft || !ft->clips)
            continue;
        const char* name = handler_is_device(&ft->handler) ? ft->handler.names[0] : ft->filename;
        if (ft->mode == 'r')
            kwo_warn("`%s' input clipped %lu samples", name, (unsigned long)ft->clips);
        else
            kwo_warn("`%s' output clipped %lu samples; decrease volume?", name,
                     (unsigned long)ft->clips);
    }
    if (mixing_clips)
        kwo_warn("mix-combining clipped %lu samples; decrease volume?", (unsigned long)mixing_clips);
    for (const file_t* f : files)
        if (f->volume_clips)
            kwo_warn("`%s' balancing clipped %lu samples; decrease volume?", f->filename,
                     (unsigned long)f->volume_clips);
}

void settle_combine_method()
{
    size_t minimum = 1;
    switch (combine_method) {
    case zuv_default:
        combine_method = is_player ? zuv_sequence : zuv_concatenate;
        [[fallthrough]];
    case zuv_sequence:
        if (input_count == 1)
            combine_method = zuv_concatenate;
        break;
    case zuv_concatenate: break;
    default: minimum = 2;
    }
    if (input_count < minimum)
        usage("Not enough input filenames specified");
}

void check_file_options()
{
    for (size_t i = 0; i < input_count; ++i) {
        if (files[i]->encoding.compression != HUGE_VAL)
            usage("A compression factor can be given only for an output file");
        if (files[i]->oob.comments)
            usage("Comments can be given only for an output file");
    }
    const file_t* o = output_file();
    if (o->volume != HUGE_VAL)
        usage("-v can be given only for an input file;\n\tuse the `gain' or `vol' effect to set the output file volume");
    if (o->signal.length)
        usage("--ignore-length can be given only for an input file");
}

void open_inputs()
{
    signal(SIGINT, SIG_IGN);
    for (size_t i = input_count; i-- > 0;) {
        file_t* f = files[i];
        if (combine_method == zuv_mix && !uservolume)
            f->volume = 1.0 / input_count;
        if (combine_method == zuv_mix_power && !uservolume)
            f->volume = 1.0 / sqrt((double)input_count);
        if (zuv_mode == zuv_rec && i == 0) {
            if (input_count == 1) {
                f->signal = files[1]->signal;
                f->encoding = files[1]->encoding;
            } else {
                f->signal = files[1]->ft->signal;
                f->encoding = files[1]->ft->encoding;
            }
        }
        f->ft = zuv_open_read(f->filename, &f->signal, &f->encoding, f->filetype);
        if (!f->ft)
            exit(2);
        if (show_progress == zuv_option_default && handler_is_device(&f->ft->handler))
            show_progress = zuv_option_yes;
    }
}

const char* find_replay_gain(const zuv_comments_t comments, rg_mode_t mode)
{
    const char* prefix = mode == RG_track ? "REPLAYGAIN_TRACK_GAIN=" : "REPLAYGAIN_ALBUM_GAIN=";
    for (char* const* c = comments; c && *c; ++c)
        if (!kwo_strncasecmp(*c, prefix, 22))
            return *c + 22;
    return nullptr;
}

bool comments_match(const char* id)
{
    const char* a = zuv_find_comment(files[1]->ft->oob.comments, id);
    const char* b = zuv_find_comment(files[0]->ft->oob.comments, id);
    return a && b && !kwo_strcasecmp(a, b);
}

void settle_replay_gain()
{
    if (replay_gain_mode == RG_default) {
        if (!is_player)
            replay_gain_mode = RG_off;
        else if (input_count == 1 || !comments_match("artist"))
            replay_gain_mode = RG_track;
        else
            replay_gain_mode = comments_match("album") ? RG_album : RG_track;
    }
    if (replay_gain_mode == RG_off)
        return;
    for (size_t i = 0; i < input_count; ++i) {
        file_t* f = files[i];
        rg_mode_t mode = replay_gain_mode;
        const char* value = find_replay_gain(f->ft->oob.comments, mode);
        if (!value) {
            mode = mode == RG_track ? RG_album : RG_track;
            value = find_replay_gain(f->ft->oob.comments, mode);
        }
        if (value) {
            f->replay_gain = atof(value);
            f->replay_gain_mode = mode;
        }
    }
}

zuv_mode_t mode_from_name(const char* argv0)
{
    char base[6];
    zuv_basename(base, sizeof base, argv0);
    if (!kwo_strcasecmp(base, "play"))
        return zuv_play;
    if (!kwo_strcasecmp(base, "rec"))
        return zuv_rec;
    if (!kwo_strcasecmp(base, "zuvi"))
        return zuv_zuvi;
    return zuv_zuv;
}

// ------------------------------------------------------- information mode

enum zuvi_t {
    Full, Type, Rate, Channels, Samples, Duration, Duration_secs, Bits, Bitrate, Precision,
    Encoding, Annotation
};

double zuvi_total = -1;
size_t zuvi_file_count;

[[noreturn]] void zuvi_usage(int status)
{
    display_zuv_version(stdout);
    printf("\nUsage: zuvi [-V[level]] [-T] [-t|-r|-c|-s|-d|-D|-b|-B|-p|-e|-a] infile1 ...\n\n"
           "-V[n]\tIncrement or set verbosity level (default is 2)\n"
           "-T\tWith -s, -d or -D, display the total across all given files\n\n"
           "-t\tShow detected file-type\n-r\tShow sample-rate\n-c\tShow number of channels\n");
    printf("-s\tShow number of samples (0 if unavailable)\n"
           "-d\tShow duration in hours, minutes and seconds (0 if unavailable)\n"
           "-D\tShow duration in seconds (0 if unavailable)\n"
           "-b\tShow number of bits per sample (0 if not applicable)\n"
           "-B\tShow the bitrate averaged over the whole file (0 if unavailable)\n"
           "-p\tShow estimated sample precision in bits\n"
           "-e\tShow the name of the audio encoding\n"
           "-a\tShow file comments (annotations) if available\n\n"
           "With no options, as much information as is available is shown for\n"
           "each given file.\n");
    exit(status);
}

int zuvi1(zuvi_t type, const char* filename)
{
    zuv_format_t* ft = zuv_open_read(filename, nullptr, nullptr, nullptr);
    if (!ft)
        return 1;
    const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
    const zuv_uint64_t ws = ft->signal.length / channels;
    const double secs = (double)ws / std::max(1.0, ft->signal.rate);
    ++zuvi_file_count;
    if (zuvi_total >= 0) {
        if (!ws)
            zuvi_total = -2;
        else
            zuvi_total += type == Samples ? (double)ws : secs;
    }
    const bool no_total = zuvi_total == -1;
    switch (type) {
    case Full: display_file_info(ft, nullptr, false); break;
    case Type: printf("%s\n", ft->filetype); break;
    case Rate: printf("%g\n", ft->signal.rate); break;
    case Channels: printf("%u\n", ft->signal.channels); break;
    case Samples:
        if (no_total)
            printf("%lu\n", (unsigned long)ws);
        break;
    case Duration:
        if (no_total)
            printf("%s\n", str_time(secs));
        break;
    case Duration_secs:
        if (no_total)
            printf("%f\n", secs);
        break;
    case Bits: printf("%u\n", ft->encoding.bits_per_sample); break;
    case Bitrate: {
        const char* bitrate;
        size_and_bitrate(ft, &bitrate);
        printf("%s\n", bitrate ? bitrate : "0");
        break;
    }
    case Precision: printf("%u\n", ft->signal.precision); break;
    case Encoding: printf("%s\n", zuv_get_encodings_info()[ft->encoding.encoding].desc); break;
    case Annotation:
        for (char* const* c = ft->oob.comments; c && *c; ++c)
            printf("%s\n", *c);
        break;
    }
    return zuv_close(ft) == ZUV_SUCCESS ? 0 : 1;
}

int zuvi_playlist_entry(void* type, const char* filename)
{
    zuvi1(*static_cast<zuvi_t*>(type), filename);
    return 0;
}

int zuvi_main(int argc, char* argv[])
{
    if (argc <= 1)
        zuvi_usage(0);
    const char options[] = "trcsdDbBpea?TV::";
    zuvi_t type = Full;
    bool totals = false;
    kwo_getopt_t state;
    kwo_getopt_init(argc, argv, options, nullptr, kwo_getopt_flag_opterr, 1, &state);
    for (int c; (c = kwo_getopt(&state)) != -1;) {
        if (c == 'V') {
            int value;
            char dummy;
            if (!state.arg) {
                ++zuv_globals.verbosity;
            } else if (sscanf(state.arg, "%d %c", &value, &dummy) != 1 || value < 0) {
                zuv_globals.verbosity = 2;
                kwo_fail("Verbosity value `%s' is not a non-negative integer", state.arg);
                exit(1);
            } else {
                zuv_globals.verbosity = (unsigned)value;
            }
        } else if (c == 'T') {
            totals = true;
        } else if (const char* at = strchr(options, c); at && c != '?' && c != ':') {
            type = (zuvi_t)(at - options + 1);
        } else {
            zuvi_usage(1);
        }
    }
    if (type == Full)
        totals = true;
    else if (totals && type != Samples && type != Duration && type != Duration_secs) {
        fprintf(stderr, "zuvi: ignoring -T; n/a with other given option");
        totals = false;
    }
    zuvi_total = totals ? 0 : -1;

    int status = 0;
    for (int i = state.ind; i < argc; ++i) {
        if (zuv_is_playlist(argv[i])) {
            if (zuv_parse_playlist(zuvi_playlist_entry, &type, argv[i]) != ZUV_SUCCESS)
                ++status;
        } else {
            status += zuvi1(type, argv[i]);
        }
    }
    if (type == Full) {
        if (zuvi_file_count > 1 && zuvi_total > 0)
            printf("Total Duration of %u files: %s\n", (unsigned)zuvi_file_count, str_time(zuvi_total));
    } else if (totals) {
        if (zuvi_total < 0)
            printf("0\n");
        else if (type == Duration)
            printf("%s\n", str_time(zuvi_total));
        else
            printf("%f\n", zuvi_total);
    }
    return status;
}

// Moves to the chain of the next pass; false when there is none.
bool advance_chain(bool* keep_output)
{
    if (++current_eff_chain >= eff_chain_count)
        return false;
    *keep_output = true;
    for (;;) {
        const std::vector<user_effarg>& chain = user_effargs[current_eff_chain];
        if (chain.size() != 1 || !is_pseudo_effect(chain[0].name.c_str()))
            return true;
        if (chain[0].name == "newfile") {
            if (++current_eff_chain >= eff_chain_count)
                return false;
            *keep_output = false;
        } else {
            current_eff_chain = 0;
        }
    }
}

void main_loop()
{
    for (;;) {
        const int status = process();
        if (status == ZUV_EOF || user_abort || current_input >= input_count)
            break;
        very_first_effchain = false;
        if (input_eof) {
            zuv_delete_effects(effects_chain);
        } else {
            bool keep_output = false;
            if (!advance_chain(&keep_output))
                break;
            if (keep_output)
                save_output_eff = zuv_pop_effect_last(effects_chain);
            while (effects_chain->length > 1)
                zuv_delete_effect_last(effects_chain);
        }
        if (!save_output_eff && !stream_failed && !close_output())
            stream_failed = true;
        input_eof = false;
    }
    if (effects_chain) {
        zuv_delete_effects_chain(effects_chain);
        effects_chain = nullptr;
    }
    if (save_output_eff) {
        zuv_delete_effect(save_output_eff);
        save_output_eff = nullptr;
    }
    user_effargs.clear();
}

}  // namespace

// -------------------------------------------------------------- numbering

bool zuv_numbered_name(char* buffer, size_t size, const char* name, unsigned long count)
{
    std::string result;
    const char* dot = strrchr(name, '.');
    const size_t ext_at = dot ? (size_t)(dot - name) : strlen(name);
    bool replaced = false;
    size_t insert_at = std::string::npos;
    for (size_t i = 0; name[i]; ++i) {
        if (i == ext_at)
            insert_at = result.size();
        if (name[i] != '%') {
            result += name[i];
            continue;
        }
        const char next = name[i + 1];
        char digits[32];
        if (next == 'n') {
            snprintf(digits, sizeof digits, "%02lu", count);
            result += digits;
            replaced = true;
            ++i;
        } else if (next >= '1' && next <= '9' && name[i + 2] == 'n') {
            snprintf(digits, sizeof digits, "%0*lu", next - '0', count);
            result += digits;
            replaced = true;
            i += 2;
        } else if (next >= '1' && next <= '9' && name[i + 2]) {
            result += name[i + 2];
            i += 2;
        } else if (next) {
            result += next;
            ++i;
        }
    }
    if (insert_at == std::string::npos)
        insert_at = result.size();
    if (!replaced) {
        char digits[32];
        snprintf(digits, sizeof digits, "%03lu", count);
        result.insert(insert_at, digits);
    }
    if (result.size() + 1 > size) {
        if (size)
            buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, result.c_str(), result.size() + 1);
    return true;
}

// ------------------------------------------------------------ word split

std::vector<char*> zuv_strtoargv(char* text)
{
    std::vector<char*> words;
    char* in = text;
    while (*in) {
        while (*in && isspace((unsigned char)*in))
            ++in;
        if (!*in)
            break;
        char* word = in;
        char* out = in;
        char quote = 0;
        for (; *in && (quote || !isspace((unsigned char)*in)); ++in) {
            if (quote == '\'') {
                if (*in == '\'')
                    quote = 0;
                else
                    *out++ = *in;
            } else if (quote == '"') {
                if (*in == '\\' && in[1] == '"')
                    *out++ = *++in;
                else if (*in == '"')
                    quote = 0;
                else
                    *out++ = *in;
            } else if (*in == '\'' || *in == '"') {
                quote = *in;
            } else if (*in == '\\' && in[1]) {
                *out++ = *++in;
            } else {
                *out++ = *in;
            }
        }
        const bool more = *in != '\0';
        if (more)
            ++in;
        *out = '\0';
        words.push_back(word);
        if (!more)
            break;
    }
    return words;
}

// --------------------------------------------------------------- main

int zuv_main(int argc, char* argv[])
{
    gettimeofday(&load_timeofday, nullptr);
    myname = argv[0];
    zuv_globals.output_message_handler = output_message;

    zuv_mode = mode_from_name(argv[0]);
    if (zuv_mode == zuv_zuv && argc > 1 && (!strcmp(argv[1], "--i") || !strcmp(argv[1], "--info"))) {
        zuv_mode = zuv_zuvi;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }

    if (zuv_init() != ZUV_SUCCESS)
        return 1;
    stdin_is_a_tty = isatty(fileno(stdin));
    errno = 0;
    atexit(atexit_cleanup);

    if (zuv_mode == zuv_zuvi) {
        const int status = zuvi_main(argc, argv);
        success = true;
        exit(status);
    }

    parse_options_and_filenames(argc, argv);
    if (zuv_globals.verbosity > 2)
        display_zuv_version(stderr);

    input_count = files.empty() ? 0 : files.size() - 1;
    if (!files.empty()) {
        const zuv_format_handler_t* h =
            zuv_write_handler(output_file()->filename, output_file()->filetype, nullptr);
        is_player = h && handler_is_device(h);
    }
    settle_combine_method();
    check_file_options();
    open_inputs();
    settle_replay_gain();
    signal(SIGINT, SIG_DFL);

    add_eff_chain();
    parse_effects(argc, argv, optstate.ind);
    eff_chain_count = user_effargs.size();

    const file_t* o = output_file();
    if (show_progress == zuv_option_no && user_effargs[0].empty() && o->filetype &&
        !strcmp(o->filetype, "null")) {
        for (size_t i = 0; i < input_count; ++i)
            report_file_info(files[i]);
        success = true;
        exit(0);
    }

    if (!zuv_globals.repeatable) {
        timeval now;
        gettimeofday(&now, nullptr);
        zuv_globals.ranqd1 = (zuv_int32_t)(now.tv_sec - now.tv_usec);
    }

    ofile_signal_options = output_file()->signal;
    ofile_encoding_options = output_file()->encoding;

    if (effects_filename)
        read_user_effects(effects_filename);
    // A first chain that is nothing but "newfile" or "restart" has no pass of its own.
    if (user_effargs[0].size() == 1 && is_pseudo_effect(user_effargs[0][0].name.c_str())) {
        if (user_effargs.size() > 1)
            user_effargs.erase(user_effargs.begin());
        else
            user_effargs[0].clear();
        eff_chain_count = user_effargs.size();
    }

    main_loop();
    report_clips();
    // After a failed stream the output stays open so that cleanup removes it.
    if (!stream_failed && !close_output())
        stream_failed = true;

    if (show_progress == zuv_option_yes) {
        if (user_abort)
            fprintf(stderr, "Aborted.\n");
        else if (user_skip && zuv_mode != zuv_rec)
            fprintf(stderr, "Skipped.\n");
        else
            fprintf(stderr, "Done.\n");
    }
    if (stream_failed)
        exit(2);
    success = true;
    cleanup();
    return 0;
}
