// The front end's options: global and per-file options from ZUV_OPTS and the
// command line, the file list (wildcards and playlists), and the default device.
#include "frontend/frontend.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <vector>

namespace frontend {

namespace {

// ------------------------------------------------------------ audio devices

const char* const s_device_drivers[] = {"sunau", "oss", "ossdsp", "alsa", "ao",
                                        "sndio", "coreaudio", "pulseaudio", "waveaudio"};

// Returns the device to open for an audio driver: AUDIODEV if it is set, otherwise "default". A
// null type, or a type that is not in the driver table (an ordinary file format, say), gives
// nullptr. Passed on to add_file(), that nullptr becomes the "missing filename" usage error.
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

// Tests whether a driver works by really starting it for output and stopping it again. Returns the
// name passed in when the start succeeded, otherwise nullptr, so the caller can assign the result
// and test it in one step.
const char* try_device(const char* name)
{
    const zuv_format_handler_t* handler = zuv_find_format(name, zuv_false);
    if (!handler)
        return nullptr;
    kwo_debug("Looking for a default device: trying format `%s'", name);
    // Value-initialised, so the error text is empty unless the driver writes one; the debug
    // message below depends on that.
    zuv_format_t ft{};
    ft.filename = const_cast<char*>(device_name(name));
    ft.handler = *handler;
    ft.mode = 'w';
    // A common stream shape: drivers size their buffers from it, so none of it may be zero.
    ft.signal.rate = 48000;
    ft.signal.channels = 2;
    ft.signal.precision = 16;
    ft.encoding.encoding = ZUV_ENCODING_SIGN2;
    ft.encoding.bits_per_sample = 16;
    // The driver's private state, of the size its handler asks for. It belongs to this probe and
    // is freed on success and failure alike.
    ft.priv = kwo_calloc(1, handler->priv_size);
    bool usable = handler->startwrite && handler->startwrite(&ft) == ZUV_SUCCESS;
    // Only a start that succeeded is stopped.
    if (usable && handler->stopwrite)
        handler->stopwrite(&ft);
    if (!usable && *ft.zuv_errstr)
        kwo_debug("`%s' is not usable: %s", name, ft.zuv_errstr);
    free(ft.priv);
    return usable ? name : nullptr;
}

// Picks the driver and returns its device name. The driver is also stored through filetype, which
// callers point at the options they are about to copy: the call sits in add_file()'s argument
// list, so the type is in place before add_file() copies the options.
const char* set_default_device(const char** filetype)
{
    // A type that was already given wins over AUDIODRIVER, and neither of them is probed. Only
    // when both are missing are the drivers tried in turn.
    if (!*filetype)
        *filetype = getenv("AUDIODRIVER");
    if (!*filetype) {
        const char* const probe_order[] = {"coreaudio", "pulseaudio", "alsa", "waveaudio",
                                           "sndio",     "oss",        "sunau", "ao"};
        for (const char* name : probe_order) {
            // "ao" counts only once some file is on the list. In record mode the default device is
            // added first, while the list is still empty, so "ao" is passed over there.
            if (!strcmp(name, "ao") && fe.files.empty())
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
    // Runs after the whole record has been cleared, because the encoding has defaults of its own
    // that are not all zero.
    zuv_init_encodinginfo(&f->encoding);
    // HUGE_VAL stands for "not given". Zero could not, since a volume of 0 is a valid request.
    f->volume = HUGE_VAL;
    f->replay_gain = HUGE_VAL;
}

// Tells whether any per-file option has been set since init_file(). At the end of the command line
// this shows that options are left over with no file name after them. A new per-file option needs
// a test here, or it would be dropped silently when it comes last.
bool file_options_given(const file_t& f)
{
    // Fields whose default is not zero are compared with a freshly initialised record, so the
    // defaults are not repeated here.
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

// Appends a file with a copy of the options gathered so far. The void pointer and the int result
// let zuv_parse_playlist() call it for each entry; 0 tells it to go on. The caller keeps its own
// options and must still clear them.
int add_file(void* opts_p, const char* filename)
{
    const file_t* opts = static_cast<const file_t*>(opts_p);
    // The copy below needs a name, so this counts on usage() ending the program.
    if (!filename)
        usage("missing filename");
    file_t* f = kwo_valloc<file_t>(1);
    *f = *opts;
    // The structure copy shares its pointers with the caller's options. Name and comments are
    // therefore duplicated, and the new record owns both. filetype stays shared, so the text it
    // points to has to outlive the record.
    f->filename = kwo_strdup(filename);
    f->oob.comments = zuv_copy_comments(opts->oob.comments);
    fe.files.push_back(f);
    return 0;
}
}  // namespace

// Counterpart of add_file(): frees the comments and the name that the record owns, then the record
// itself. filetype is left alone because it points to text owned elsewhere. The pointer in
// fe.files is not removed here.
void release_file(file_t* f)
{
    zuv_delete_comments(&f->oob.comments);
    free(f->filename);
    free(f);
}
namespace {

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

// Positions in s_long_options of the entries without a short letter. kwo_getopt() reports those as
// 0 plus an index, and long_option() switches on that index, so both lists must keep the same
// order: "add-comment" is 0 and "dft-min" is 25. A new entry goes into both at the same place,
// ahead of the entries that have a letter.
enum long_option_index {
    opt_add_comment, opt_buffer, opt_combine, opt_comment_file, opt_comment, opt_endian,
    opt_input_buffer, opt_interactive, opt_help_effect, opt_help_format, opt_no_glob, opt_plot,
    opt_replay_gain, opt_version, opt_output, opt_effects_file, opt_temp, opt_single_threaded,
    opt_ignore_length, opt_norm, opt_magic, opt_play_rate_arg, opt_clobber, opt_no_clobber,
    opt_multi_threaded, opt_dft_min
};

// In getopt notation the leading + stops the scan at the first word that is not an option, which
// keeps options tied to the file that follows them. One colon marks a required argument; the two
// after V mark an optional one, which must be attached, as in -V3.
const char s_short_options[] = "+b:c:de:hmnpqr:t:v:xBC:DGLMNRSTV::X";

// Each of these tables ends with a null text, which is where enum_option() stops when it lists the
// valid names.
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

// "u-law" and "mu-law" are two spellings of one encoding.
const kwo_enum_item s_encodings[] = {
    {"signed-integer", ZUV_ENCODING_SIGN2}, {"unsigned-integer", ZUV_ENCODING_UNSIGNED},
    {"floating-point", ZUV_ENCODING_FLOAT}, {"ms-adpcm", ZUV_ENCODING_MS_ADPCM},
    {"ima-adpcm", ZUV_ENCODING_IMA_ADPCM},  {"oki-adpcm", ZUV_ENCODING_OKI_ADPCM},
    {"gsm-full-rate", ZUV_ENCODING_GSM},    {"u-law", ZUV_ENCODING_ULAW},
    {"mu-law", ZUV_ENCODING_ULAW},          {"a-law", ZUV_ENCODING_ALAW},
    {nullptr, 0}};

const kwo_enum_item s_rg_modes[] = {
    {"off", RG_off}, {"track", RG_track}, {"album", RG_album}, {nullptr, 0}};

// Turns an option's text into its value from the table. An unknown text ends the program with a
// message listing every valid name, such as "--plot: `x' is not one of: off, octave, gnuplot,
// data." option_index must be a position in s_long_options, as the message takes the option's name
// from there.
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

// Accepts a whole number above zero with nothing but white space after it. The extra %c catches
// trailing text: "16" converts one item and passes, "16x" converts two and fails, and "0" fails
// the range test. *value may have been overwritten even when the result is false.
bool read_positive_int(const char* arg, int* value)
{
    char dummy;
    return sscanf(arg, "%d %c", value, &dummy) == 1 && *value > 0;
}

// Adds each non-empty line of a text file as a comment. Failure to open or read the file, or too
// much data, ends the program, so a caller that gets control back has the whole file.
void read_comment_file(file_t* f, const char* filename)
{
    FILE* file = fopen(filename, "r");
    if (!file) {
        kwo_fail("Cannot open comment file `%s'", filename);
        exit(1);
    }
    // Comments are short texts; a file that goes on and on (a device, say) is not one.
    constexpr size_t max_bytes = size_t{16} << 20;
    size_t bytes = 0;
    std::string line;
    for (int c; (c = getc(file)) != EOF;) {
        // Counted before the byte is stored, so a file of exactly 16777216 bytes is accepted and
        // the next byte is refused.
        if (++bytes > max_bytes) {
            fclose(file);
            kwo_fail("Comment file `%s' is larger than %zu MiB", filename, max_bytes >> 20);
            exit(1);
        }
        // CR and LF each end a line. A CR LF pair leaves an empty line between the two, and the
        // emptiness test drops it, as it does blank lines.
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                zuv_append_comment(&f->oob.comments, line.c_str());
            line.clear();
        } else {
            line += (char)c;
        }
    }
    // The last line may have no line end.
    if (!line.empty())
        zuv_append_comment(&f->oob.comments, line.c_str());
    // getc() returns EOF for a read error as well as at the end of the file. The error flag tells
    // them apart and has to be read before fclose().
    const bool failed = ferror(file);
    fclose(file);
    if (failed) {
        kwo_fail("Error reading comment file `%s'", filename);
        exit(1);
    }
}

// Records the byte order for one file. Little and big set reverse_bytes to no or yes, while swap
// sets opposite_endian instead.
void set_endian(file_t* f, int which)
{
    // Both fields are tested because either may hold an earlier choice. Repeating the same option
    // is refused too. init_file() clears both, so the next file may have its own.
    if (f->encoding.reverse_bytes != zuv_option_default || f->encoding.opposite_endian)
        usage("only one endian option per file is allowed");
    switch (which) {
    case ENDIAN_little: f->encoding.reverse_bytes = zuv_option_no; break;
    case ENDIAN_big: f->encoding.reverse_bytes = zuv_option_yes; break;
    case ENDIAN_swap: f->encoding.opposite_endian = zuv_true; break;
    }
}

// Reads a buffer size, which must be above 16, so 17 is the smallest accepted. %i also takes
// hexadecimal and octal: "0x2000" gives 8192. Trailing text or a smaller value ends the program.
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

// Handles the long options that have no short letter. Most change settings for the whole run in fe
// or zuv_globals; comments, endian, no-glob and ignore-length change only f, the options of the
// next file.
void long_option(file_t* f, int index, const char* arg)
{
    switch (index) {
    case opt_add_comment:
        if (arg)
            zuv_append_comment(&f->oob.comments, arg);
        break;
    case opt_buffer: read_buffer_size(arg, &zuv_globals.bufsiz); break;
    case opt_combine: fe.combine_method = (combine_method_t)enum_option(arg, index, s_combine_methods); break;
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
    case opt_interactive: fe.interactive = true; break;
    case opt_help_effect: usage_effect(arg);
    case opt_help_format: usage_format(arg);
    case opt_no_glob: f->no_glob = zuv_true; break;
    case opt_plot: zuv_effects_globals.plot = (zuv_plot_t)enum_option(arg, index, s_plot_methods); break;
    case opt_replay_gain: fe.replay_gain_mode = (rg_mode_t)enum_option(arg, index, s_rg_modes); break;
    case opt_version:
        display_zuv_version(stdout);
        exit(0);
    case opt_output: break;
    case opt_effects_file:
        // Strings kept for the whole run are freed and duplicated anew, so the last use of a
        // repeated option wins without a leak. The field must therefore hold either null or heap
        // memory; the same goes for the temporary path, the normalisation level and the play rate
        // argument.
        free(fe.effects_filename);
        fe.effects_filename = kwo_strdup(arg);
        break;
    case opt_temp:
        free(zuv_globals.tmp_path);
        zuv_globals.tmp_path = kwo_strdup(arg);
        break;
    case opt_single_threaded: zuv_globals.use_threads = zuv_false; break;
    case opt_ignore_length: f->signal.length = ZUV_IGNORE_LENGTH; break;
    case opt_norm:
        // --norm switches guarding on as well. Its level is optional, and a later plain --norm
        // clears a level given earlier.
        fe.is_guarded = fe.do_guarded_norm = true;
        free(fe.norm_level);
        fe.norm_level = arg ? kwo_strdup(arg) : nullptr;
        break;
    case opt_magic: zuv_globals.use_magic = zuv_true; break;
    case opt_play_rate_arg:
        free(fe.play_rate_arg);
        fe.play_rate_arg = kwo_strdup(arg);
        break;
    case opt_clobber: fe.no_clobber = false; break;
    case opt_no_clobber: fe.no_clobber = true; break;
    case opt_multi_threaded: zuv_globals.use_threads = zuv_true; break;
    case opt_dft_min: {
        int value;
        char dummy;
        // Both ends are allowed, so 8 and 16 pass and 7 and 17 do not. Hexadecimal is read too:
        // "0xa" is 10.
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
        // Long options that have a letter in the table come back as that letter, so --rate and -r
        // share one case below.
        const int c = kwo_getopt(&fe.optstate);
        const char* arg = fe.optstate.arg;
        int value;
        char dummy;
        double number;
        switch (c) {
        // The end of the options and a file name both give 0. The caller tells them apart by
        // comparing fe.optstate.ind with argc.
        case -1: return 0;
        case 0: long_option(f, fe.optstate.lngind, arg); break;
        case 'm': fe.combine_method = zuv_mix; break;
        case 'M': fe.combine_method = zuv_merge; break;
        case 'T': fe.combine_method = zuv_multiply; break;
        case 'R': zuv_globals.repeatable = zuv_true; break;
        // These letters stand in for a file name, so scanning stops and the caller adds the file
        // with the options collected so far.
        case 'd':
        case 'n':
        case 'p': return c;
        case 'h': usage(nullptr);
        case 'D': fe.no_dither = true; break;
        case 'G': fe.is_guarded = true; break;
        case 'q': fe.show_progress = zuv_option_no; break;
        case 'S': fe.show_progress = zuv_option_yes; break;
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
            // The number of converted items decides. "44100" gives 1 and is used as it is, "44.1k"
            // gives 2 and becomes 44100, and "44.1kx" gives 3 and is refused. Only a lower-case k
            // is accepted.
            const int n = sscanf(arg, "%lf %c %c", &number, &k, &dummy);
            // Written as !(number > 0) so that NaN, for which every comparison is false, is
            // refused as well.
            if (n < 1 || !(number > 0) || !std::isfinite(number) || n == 3 || (n == 2 && k != 'k')) {
                kwo_fail("Rate value `%s' is not a positive number", arg);
                exit(1);
            }
            f->signal.rate = n == 2 ? number * 1000 : number;
            break;
        }
        case 'v':
            // Infinity has to be refused because init_file() uses HUGE_VAL for a volume that was
            // not given.
            if (sscanf(arg, "%lf %c", &number, &dummy) != 1 || !std::isfinite(number)) {
                kwo_fail("Volume value `%s' is not a number", arg);
                exit(1);
            }
            fe.uservolume = true;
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
            // A leading dot is dropped, so ".wav" and "wav" mean the same. The pointer goes into
            // the argument itself, which therefore has to stay in memory as long as the file
            // records.
            f->filetype = arg[0] == '.' ? arg + 1 : arg;
            break;
        case 'e': {
            // -e has no index of its own when it comes in as a short option, yet enum_option()
            // needs one for its message. The search ends because the table has an entry with the
            // letter e.
            int index = 0;
            while (s_long_options[index].val != 'e')
                ++index;
            f->encoding.encoding = (zuv_encoding_t)enum_option(arg, index, s_encodings);
            // These two encodings default to 8 bits, but a size given before -e is kept, and a
            // later -b still replaces the default.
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
            // A bare -V adds one to the level; -V3 sets it to 3, and -V0 is allowed.
            if (!arg) {
                ++zuv_globals.verbosity;
            } else if (sscanf(arg, "%d %c", &value, &dummy) != 1 || value < 0) {
                // Set before the message is printed, so that a low level from an earlier -V does
                // not apply to it.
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

// Expands a pattern and adds every match with the same options. The paths are duplicated by
// add_file(), so the glob result can be released afterwards.
void add_glob_file(file_t* opts, const char* pattern)
{
    glob_t found;
    // GLOB_NOCHECK returns a pattern without matches as it stands. Names that do not exist yet,
    // such as an output file, and special names such as "-" depend on this to get through.
    const int result = glob(pattern, GLOB_TILDE | GLOB_BRACE | GLOB_NOCHECK, nullptr, &found);
    if (result) {
        kwo_fail("glob: %s", strerror(errno));
        exit(1);
    }
    for (size_t i = 0; i < found.gl_pathc; ++i)
        add_file(opts, found.gl_pathv[i]);
    globfree(&found);
}
}  // namespace

// Marks the end of the file list: the first word that names an effect, where a file name or option
// could stand, stops the parsing of files.
bool is_effect_name(const char* word)
{
    return zuv_find_effect(word) != nullptr;
}

// Builds fe.files in command-line order. Options collect in opts until a file name or one of d, n,
// p turns up; the file then gets a copy and opts starts afresh. On return fe.optstate.ind is at
// the first effect name, or at argc when there is none.
void parse_options_and_filenames(int argc, char* argv[])
{
    const char* env_opts = getenv("ZUV_OPTS");
    file_t opts;
    init_file(&opts);

    // Recording reads from the default device, so it becomes the first file, ahead of everything
    // named by the user. The reset then keeps its type from passing to the next file.
    if (fe.zuv_mode == zuv_rec) {
        add_file(&opts, set_default_device(&opts.filetype));
        init_file(&opts);
    }

    if (env_opts && *env_opts) {
        // The text is kept in fe, not in a local variable, because file types taken from it are
        // stored as plain pointers. The program name goes in front because scanning starts at word
        // 1.
        fe.zuv_opts_text = std::string(argv[0]) + " " + env_opts;
        std::vector<char*> words = zuv_strtoargv(fe.zuv_opts_text.data());
        // The array ends with a null pointer, as argv does, and the count passed below leaves it
        // out.
        words.push_back(nullptr);
        kwo_getopt_init((int)words.size() - 1, words.data(), s_short_options, s_long_options,
                        kwo_getopt_flag_opterr, 1, &fe.optstate);
        // A non-zero result means d, n or p, which would add a file; the variable may hold options
        // only. Per-file options found here stay in opts and so apply to the first file on the
        // command line.
        if (parse_gopts_and_fopts(&opts)) {
            kwo_fail("invalid option for ZUV_OPTS");
            exit(1);
        }
    }

    // Starts over on the real command line, again from word 1.
    kwo_getopt_init(argc, argv, s_short_options, s_long_options, kwo_getopt_flag_opterr, 1,
                    &fe.optstate);
    while (fe.optstate.ind < argc && !is_effect_name(argv[fe.optstate.ind])) {
        const int c = parse_gopts_and_fopts(&opts);
        if (c == 'n') {
            // -n fixes the type itself, so a different -t before it is dropped with a warning. The
            // type is set before add_file(), which copies it.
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
            // Only options were left before the end or the first effect. Leaving here skips the
            // reset below, so they remain in opts for the code after the loop.
            if (fe.optstate.ind >= argc || is_effect_name(argv[fe.optstate.ind]))
                break;
            const char* word = argv[fe.optstate.ind++];
            // Each entry of a playlist gets the options that stood before the playlist.
            if (zuv_is_playlist(word)) {
                if (zuv_parse_playlist(add_file, &opts, word) != ZUV_SUCCESS)
                    exit(1);
            } else if (opts.no_glob) {
                add_file(&opts, word);
            } else {
                add_glob_file(&opts, word);
            }
        }
        // The comments are freed first, since init_file() overwrites the pointer to them. The
        // files already added have their own copies.
        zuv_delete_comments(&opts.oob.comments);
        init_file(&opts);
    }

    // Reported only now, when verbosity options on the command line have taken effect.
    if (env_opts && *env_opts) {
        kwo_report("using ZUV_OPTS=%s", env_opts);
        fe.reported_zuv_opts = true;
    }
    // Playing sends its output to the default device, so that is added last and takes any options
    // still waiting in opts.
    if (fe.zuv_mode == zuv_play) {
        add_file(&opts, set_default_device(&opts.filetype));
    } else if (file_options_given(opts)) {
        add_file(&opts, device_name(opts.filetype));
    }
    zuv_delete_comments(&opts.oob.comments);
}

}  // namespace frontend
