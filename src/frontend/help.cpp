// The front end's help screens, version line and listings of what this build
// can read, write and do.
#include "frontend/frontend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>
#include <sys/utsname.h>
#include <vector>

namespace frontend {

// ---------------------------------------------------------------- listings

bool handler_is_device(const zuv_format_handler_t* h)
{
    // A handler can carry both flags. ZUV_FMT_PHONY then wins, and display_supported_formats
    // leaves its names out of the driver list.
    return (h->flags & ZUV_FMT_DEVICE) && !(h->flags & ZUV_FMT_PHONY);
}

// Writes one line up to verbosity 3 and adds build and system details from 4 on. The line starts
// with fe.myname, so that must be set before any help screen is shown.
void display_zuv_version(FILE* out)
{
    fprintf(out, "%s:      ZuV v%s%s%s\n", fe.myname, zuv_version(), "", "");
    if (zuv_globals.verbosity > 3) {
        const zuv_version_info_t* info = zuv_version_info();
        // A null field means its line is left out, so the number of lines varies between builds.
        if (info->time)
            fprintf(out, "time:     %s\n", info->time);
        if (info->distro)
            fprintf(out, "issue:    %s\n", info->distro);
        utsname uts;
        // uname returns 0 on success. On failure uts holds nothing that can be printed, so the
        // line is dropped.
        if (!uname(&uts))
            fprintf(out, "uname:    %s %s %s %s %s\n", uts.sysname, uts.nodename, uts.release,
                    uts.version, uts.machine);
        if (info->compiler)
            fprintf(out, "compiler: %s\n", info->compiler);
        if (info->arch)
            fprintf(out, "arch:     %s\n", info->arch);
    }
}
namespace {

// Takes the list by value, so sorting leaves the caller's copy as it was. Each name gets a leading
// space and no newline follows; the caller ends the line. The order is by character code, which
// puts capitals before small letters.
void print_sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        printf(" %s", n.c_str());
}

void display_supported_formats()
{
    // The formats are initialised before the table is fetched and walked; keep this order.
    zuv_format_init();
    std::vector<std::string> formats, devices;
    // The table ends at the entry whose fn is null, and each handler's names end at a null
    // pointer. Every alias of a handler is listed, not just its first name.
    for (const zuv_format_tab_t* e = zuv_get_format_fns(); e->fn; ++e) {
        const zuv_format_handler_t* h = e->fn();
        for (const char* const* n = h->names; *n; ++n) {
            // The device test stands alone on purpose of the two lists: a phony device ends up in
            // neither, because the slash test below is reached only by handlers without the device
            // flag. Merging the two conditions would put phony devices among the file formats.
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
    // The playlist types are fixed text, not taken from the handler table, so a change to them has
    // to be made here by hand.
    printf("\nPLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS:");
    print_sorted(devices);
    printf("\n\n");
}

// An effect gets one mark at most, and the order of the tests decides which: one flagged both
// deprecated and experimental shows "*". The symbols must agree with the legend that
// display_supported_effects prints.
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
    // A null function pointer ends the table. A handler without a name has nothing to list and is
    // passed over.
    for (const zuv_effect_fn_t* fn = zuv_get_effect_fns(); *fn; ++fn) {
        const zuv_effect_handler_t* e = (*fn)();
        if (e->name)
            printf(" %s%s", e->name, effect_mark(e->flags));
    }
    printf("\n  * Deprecated effect    + Experimental effect    # LibZuV-only effect\n");
}

// Prints the help for one handler. It needs a non-null names[0]; the remaining names, up to the
// null pointer, are the aliases shown under "Also handles".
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
    // ZUV_FMT_CHANS says that there is a restriction, and the three flags after it say which
    // layouts are allowed; several can be set together.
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
    // The list of rates ends with a zero. A null list means no restriction to report, so no line
    // is printed. The rates come from the handler's writing side.
    if (h->write_rates) {
        printf("Sample-rate restricted to:");
        for (const zuv_rate_t* r = h->write_rates; *r; ++r)
            printf(" %g", *r);
        printf("\n");
    }
    // Either function alone is enough to count as reading, and the same goes for writing below.
    printf("Reads: %s\n", h->startread || h->read ? "yes" : "no");
    if (!h->startwrite && !h->write) {
        printf("Writes: no\n");
    } else if (!h->write_formats) {
        printf("Writes: yes\n");
    } else {
        printf("Writes:\n");
        const zuv_encodings_info_t* info = zuv_get_encodings_info();
        // write_formats is a flat list of groups: an encoding, its sample sizes, then a 0; a 0
        // where an encoding should start ends the list. With {A, 16, 24, 0, B, 0, 0}, the outer
        // loop handles A with 16, 24 and 0, then B with only 0, then stops.
        for (const unsigned* f = h->write_formats; *f;) {
            const zuv_encoding_t e = (zuv_encoding_t)*f++;
            for (;; ++f) {
                const unsigned bits = *f;
                // A precision of 0 leaves the combination out. The closing 0 of a group is tried
                // as well before the loop breaks, so an encoding with no particular sample size
                // can still be shown, without the "-bit" prefix.
                if (unsigned precision = zuv_precision(e, bits)) {
                    printf("  ");
                    if (bits)
                        printf("%2u-bit ", bits);
                    printf("%s (%u-bit precision)\n", info[e].desc, precision);
                }
                if (!bits)
                    break;
            }
            // The inner loop stops on the group's 0; this steps over it to the next encoding or to
            // the final 0. Without it the outer loop would end after the first group.
            ++f;
        }
    }
}

}  // namespace

// Shows one effect, or each named effect for "all", then ends the program. The status is 1 even
// when the effect was found.
[[noreturn]] void usage_effect(const char* name)
{
    display_zuv_version(stdout);
    printf("\n");
    const bool all = !strcmp(name, "all");
    // The lookup only decides between help and the "cannot find" text. The handlers to print are
    // picked again in the loop, which serves a single name and "all" alike.
    if (all || zuv_find_effect(name)) {
        printf("Effect usage:\n\n");
        for (const zuv_effect_fn_t* fn = zuv_get_effect_fns(); *fn; ++fn) {
            const zuv_effect_handler_t* e = (*fn)();
            // kwo_strcasecmp gives nonzero for different names, so a single effect is matched
            // without regard to case, while the word "all" itself must be in small letters.
            if (!e->name || (!all && kwo_strcasecmp(e->name, name)))
                continue;
            printf("%s %s\n", e->name, e->usage ? e->usage : "");
            // One empty line sets the notes apart from the usage text, printed only if at least
            // one note follows. The notes don't exclude each other, unlike the marks in
            // effect_mark.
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
    display_zuv_version(stdout);  // each format's help starts with its own empty line
    if (!strcmp(name, "all")) {
        // Phony handlers are skipped only in this full listing. Asked for by name, whatever
        // zuv_find_format returns is shown.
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
namespace {

// One element per screen line, in screen order. usage adds the newline, so the elements carry
// none, and an empty string gives an empty line. The loop there takes the array's own length, so
// lines can be added or removed freely.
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
}  // namespace

// The full help screen, which ends the program. With a message it reports a usage error and exits
// with 1; with null it is plain requested help and exits with 0.
[[noreturn]] void usage(const char* message)
{
    // From verbosity 3 up the version line is not printed here.
    if (zuv_globals.verbosity < 3) {
        display_zuv_version(stdout);
        printf("\n");
    }
    // The message goes in as an argument to "%s", so a percent sign in it is printed as it stands.
    if (message)
        kwo_fail("%s\n", message);
    // When playing, the output is not named on the command line, so "outfile" is dropped from the
    // summary.
    printf("Usage summary: [gopts] [[fopts] infile]... [fopts]%s [effect [effopt]]...\n\n",
           fe.zuv_mode == zuv_play ? "" : " outfile");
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

}  // namespace frontend
