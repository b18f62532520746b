// File details as the front end shows them, and the information role (zuvi).
#include "frontend/frontend.h"

#include "core/json.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace frontend {

// The result stays valid for the next 15 calls; the 16th reuses its buffer. Callers can therefore
// put several times in one printf, but must copy a text they want to keep.
const char* str_time(double seconds)
{
    static char buffers[16][50];
    static int next;
    char* text = buffers[next++ % 16];
    // In floating point: a header's rate can make a time of any size.
    const double minutes = std::floor(seconds / 60);
    // For 3725.5 seconds, minutes is 62, which gives 1 hour, 2 minutes and 3725.5 - 3720 = 5.5
    // seconds: "01:02:05.50". The hours have no upper limit, and snprintf cuts a text that would
    // outgrow the 50-byte buffer.
    snprintf(text, 50, "%02.0f:%02.0f:%05.2f", std::floor(minutes / 60), std::fmod(minutes, 60),
             seconds - minutes * 60.0);
    return text;
}

namespace {

// ----------------------------------------------------------- file details


// The average bit rate over the whole file in bits per second; 0 when the
// size, the length, the channels or the rate are not known.
double average_bitrate(zuv_format_t* ft)
{
    // The signal's length counts the samples of all channels together, hence the division by
    // channels as well as by rate. For 882000 samples, 2 channels and 44100 Hz that is 10 seconds;
    // a file of 1764044 bytes then averages 1411235.2 bits per second, headers included. The test
    // for zeros also keeps the divisions defined.
    const zuv_uint64_t bytes = kwo_filelength(ft);
    const zuv_signalinfo_t& s = ft->signal;
    if (!(bytes && s.length && s.channels && s.rate))
        return 0;
    const double secs = (double)s.length / s.channels / s.rate;
    return 8.0 * (double)bytes / secs;
}

// The file's size as a text; with `bitrate`, also its average bit rate when that can be told.
const char* size_and_bitrate(zuv_format_t* ft, const char** bitrate)
{
    const zuv_uint64_t bytes = kwo_filelength(ft);
    // The caller may pass null to get only the size. Otherwise *bitrate is always set, to null
    // when the rate is unknown, so it must be tested before it is printed.
    if (bitrate) {
        const double rate = average_bitrate(ft);
        *bitrate = rate ? kwo_sigfigs3(rate) : nullptr;
    }
    return kwo_sigfigs3((double)bytes);
}
}  // namespace

// Prints the long panel for an open file. `f` may be null, as it is from zuvi1, and then the gain
// and volume lines are left out; `full` adds the byte, nibble and bit order.
void display_file_info(zuv_format_t* ft, const file_t* f, bool full)
{
    // In the information role the panel is the program's result and goes to standard output. In
    // the other roles it goes to standard error, as standard output may be carrying audio.
    FILE* out = fe.zuv_mode == zuv_zuvi ? stdout : stderr;
    fprintf(out, "\n%s: '%s'", ft->mode == 'r' ? "Input File     " : "Output File    ", ft->filename);
    const char* ext = kwo_find_file_extension(ft->filename);
    bool ext_matches = false;
    // A name without an extension gives a null ext, which ends the loop at once and counts as no
    // match. The handler's first name is then added in brackets, so a file "song.dat" read by a
    // handler named "wav" shows "(wav)".
    for (const char* const* n = ft->handler.names; ext && *n; ++n)
        ext_matches |= !kwo_strcasecmp(*n, ext);
    if (!ext_matches)
        fprintf(out, " (%s)", ft->handler.names[0]);
    fprintf(out, "\n");
    fprintf(out, "Channels       : %u\nSample Rate    : %g\nPrecision      : %u-bit\n",
            ft->signal.channels, ft->signal.rate, ft->signal.precision);
    if (ft->signal.length && ft->signal.channels && ft->signal.rate) {
        // Samples per channel. A CD sector holds 588 of them at 44100 Hz, or 75 sectors per
        // second, so 441000 samples at 44100 Hz are 10 seconds and 750 sectors. At any other rate
        // the sector count is only an equivalent, which "~" marks in place of "=".
        const zuv_uint64_t ws = ft->signal.length / ft->signal.channels;
        fprintf(out, "Duration       : %s = %lu samples %c %g CDDA sectors\n",
                str_time((double)ws / ft->signal.rate), (unsigned long)ws,
                ft->signal.rate == 44100 ? '=' : '~', (double)ws / ft->signal.rate * 44100 / 588);
        if (ft->mode == 'r') {
            // Filled in by size_and_bitrate while the arguments of the next fprintf are evaluated,
            // so it can be read only in a later statement.
            const char* bitrate;
            fprintf(out, "File Size      : %s\n", size_and_bitrate(ft, &bitrate));
            if (bitrate)
                fprintf(out, "Bit Rate       : %s\n", bitrate);
        }
    }
    // Encoding 0 means not known, and the whole line is left out. An unknown sample size leaves
    // `bits` empty, so the description stands alone.
    if (ft->encoding.encoding) {
        char bits[16] = "";
        if (ft->encoding.bits_per_sample)
            snprintf(bits, sizeof bits, "%u-bit ", ft->encoding.bits_per_sample);
        fprintf(out, "Sample Encoding: %s%s\n", bits,
                zuv_get_encodings_info()[ft->encoding.encoding].desc);
    }
    if (full) {
        // Samples of one byte have no byte order, so the line appears for wider ones, or where the
        // handler is flagged with ZUV_FMT_ENDIAN.
        if (ft->encoding.bits_per_sample > 8 || (ft->handler.flags & ZUV_FMT_ENDIAN))
            fprintf(out, "Endian Type    : %s\n", ft->encoding.reverse_bytes ? "big" : "little");
        if (ft->encoding.bits_per_sample)
            fprintf(out, "Reverse Nibbles: %s\nReverse Bits   : %s\n",
                    ft->encoding.reverse_nibbles ? "yes" : "no",
                    ft->encoding.reverse_bits ? "yes" : "no");
    }
    if (f) {
        // HUGE_VAL marks a gain or volume that was not given; 0 can't serve for that, since 0 dB
        // is a real gain.
        if (f->replay_gain != HUGE_VAL)
            fprintf(out, "Replay gain    : %+g dB (%s)\n", f->replay_gain,
                    f->replay_gain_mode == RG_album ? "album" : "track");
        if (f->volume != HUGE_VAL)
            fprintf(out, "Level adjust   : %g (linear gain)\n", f->volume);
    }
    if (!(ft->handler.flags & ZUV_FMT_DEVICE) && ft->oob.comments) {
        // A single comment is quoted on the label's own line; several follow the label, one per
        // line. An empty list prints nothing.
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
    // The file must already be open, as everything here is read through f->ft. Field widths differ
    // from line to line so that the colons of the right-hand labels fall in one column: 12 + 10
    // characters before "Bit Rate:", 12 + 14 before "Info:", 25 before "Track:" and 24 before
    // "Artist:" all put the colon in column 31. Changing a label means changing its width.
    zuv_format_t* ft = f->ft;
    FILE* out = stderr;
    auto comment = [&](const char* id) { return zuv_find_comment(ft->oob.comments, id); };
    fprintf(out, "\n");
    if (ft->filename[0]) {
        fprintf(out, "%s:", ft->filename);
        // "-" and a device name don't tell the format, so the handler's name is added for them.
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
    // The first of these comments that exists is shown, in this order of preference, and the
    // others are ignored.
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
        // The total is looked up only when there is a track number, since " of N" means nothing
        // alone.
        if (const char* total = comment("Tracktotal"))
            fprintf(out, " of %s", total);
    }
    fprintf(out, "\n");
    snprintf(text, sizeof text, "Samplerate: %gHz", ft->signal.rate);
    fprintf(out, "%-25s", text);
    if (const char* album = comment("Album"))
        fprintf(out, "Album: %s", album);
    fprintf(out, "\n");
    // HUGE_VAL means that no replay gain applies to this input.
    if (f->replay_gain == HUGE_VAL) {
        snprintf(text, sizeof text, "Replaygain: off");
    } else {
        snprintf(text, sizeof text, "%s gain: %+.1fdB", f->replay_gain_mode == RG_album ? "album" : "track",
                 f->replay_gain);
        // The label was written in small letters by the format above; this turns "album gain:
        // -3.2dB" into "Album gain: -3.2dB". The cast keeps toupper's argument within the range it
        // accepts.
        text[0] = (char)toupper((unsigned char)text[0]);
    }
    fprintf(out, "%-24s", text);
    if (const char* artist = comment("Artist"))
        fprintf(out, "Artist: %s", artist);
    fprintf(out, "\n");
    // All three are needed to work out a time; a zero in either divisor would spoil the division.
    const bool known = ft->signal.length && ft->signal.channels && ft->signal.rate;
    fprintf(out, "  Duration: %-13s",
            known ? str_time((double)ft->signal.length / ft->signal.channels / ft->signal.rate) : "unknown");
    if (const char* title = comment("Title"))
        fprintf(out, "Title: %s", title);
    fprintf(out, "\n\n");
}

// Shows the full panel from verbosity 3 up and does nothing below that.
void report_file_info(const file_t* f)
{
    if (zuv_globals.verbosity > 2)
        display_file_info(f->ft, f, true);
}
namespace {

// ------------------------------------------------------- information mode

enum zuvi_t {
    // The order is tied to the option string in zuvi_main: a letter's position there plus one is
    // its value here. "t" at position 0 gives Type and "a" at position 10 gives Annotation. Full
    // is 0 and has no letter; it is what you get without options.
    Full, Type, Rate, Channels, Samples, Duration, Duration_secs, Bits, Bitrate, Precision,
    Encoding, Annotation
};

// Running total over the files, with two special values: -1 means no total is wanted, and -2 that
// a file of unknown length has made the total unknown. It is in samples per channel for -s and
// otherwise in seconds.
double zuvi_total = -1;
// Counts the files that could be opened, including those named in playlists.
size_t zuvi_file_count;

// Status 0 is used when zuvi is run without arguments, 1 after an option that it doesn't know.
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

// Prints the chosen property of one file and adds the file to the total. Returns 1 if the file
// fails to open or close, so that callers can sum the results as a count of failures.
int zuvi1(zuvi_t type, const char* filename)
{
    zuv_format_t* ft = zuv_open_read(filename, nullptr, nullptr, nullptr);
    if (!ft)
        return 1;
    // Treating 0 channels as 1, and a rate under 1 as 1 below, keeps both divisions defined for a
    // file that lacks them.
    const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
    const zuv_uint64_t ws = ft->signal.length / channels;
    const double secs = (double)ws / std::max(1.0, ft->signal.rate);
    ++zuvi_file_count;
    // Once the total is -2 this test fails for each later file, so the total stays unknown instead
    // of growing again from a partial sum.
    if (zuvi_total >= 0) {
        if (!ws)
            zuvi_total = -2;
        else
            zuvi_total += type == Samples ? (double)ws : secs;
    }
    // Compared with -1 and not with "below 0": after a file of unknown length the total is -2, but
    // a total was still asked for, so single values stay hidden.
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
        // Called only for the bit rate it stores; the size it returns is not used.
        size_and_bitrate(ft, &bitrate);
        printf("%s\n", bitrate ? bitrate : "0");
        break;
    }
    case Precision: printf("%u\n", ft->signal.precision); break;
    case Encoding: printf("%s\n", zuv_get_encodings_info()[ft->encoding.encoding].desc); break;
    case Annotation:
        // The list itself may be null, and otherwise ends at a null pointer.
        for (char* const* c = ft->oob.comments; c && *c; ++c)
            printf("%s\n", *c);
        break;
    }
    return zuv_close(ft) == ZUV_SUCCESS ? 0 : 1;
}

// ------------------------------------------------------ JSON information
// One object per file with every property the single options print, as
// numbers where they are numbers; what is not known is null. A file that
// fails gets an object with its name and the reason, so that the array still
// has one object per file, in order.

// The first failure reported while a file is opened or closed, for the
// object of that file; every message still goes to standard error as usual.
std::string first_failure;
// The handler that was in place before zuvi_json put in remember_failure. It does the actual
// printing and may be null.
zuv_output_message_handler_t message_printer;

void remember_failure(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    // Level 1 is the level of failure messages. Only the first is kept for each file, as later
    // ones often just follow from it.
    if (level == 1 && first_failure.empty()) {
        va_list copy;
        // Formatting uses up a va_list, and message_printer still needs `ap`, so the text is made
        // from a copy. Longer messages are cut at 1023 characters here but are passed on whole.
        va_copy(copy, ap);
        char text[1024];
        vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        first_failure = text;
    }
    if (message_printer)
        message_printer(level, filename, fmt, ap);
}

void json_failure(kwo_json_writer& json, const char* fallback)
{
    // The fallback is for a failure that came without any message.
    json.key("error").value(first_failure.empty() ? fallback : first_failure.c_str());
}

// The size in bytes of a regular file; null for a pipe or a device, whose
// size is not known.
void json_size(kwo_json_writer& json, zuv_format_t* ft)
{
    struct stat st;
    json.key("size");
    // A handler may have no stdio stream, so fp is tested before fileno uses it.
    if (ft->fp && fstat(fileno(ft->fp), &st) == 0 && S_ISREG(st.st_mode))
        json.value(kwo_filelength(ft));
    else
        json.null();
}

// Adds the members to an object that the caller has begun and will end. It stays open so that
// zuvi1_json can still add "error" if closing fails.
void json_properties(kwo_json_writer& json, zuv_format_t* ft)
{
    const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
    const zuv_uint64_t ws = ft->signal.length / channels;
    json.key("file").value(ft->filename);
    json.key("type").value(ft->filetype);
    json.key("rate").value(ft->signal.rate);
    json.key("channels").value(ft->signal.channels);
    json.key("samples");
    if (ws)
        json.value(ws);
    else
        json.null();
    json.key("duration");
    if (ws)
        json.value((double)ws / std::max(1.0, ft->signal.rate));
    else
        json.null();
    json.key("bits").value(ft->encoding.bits_per_sample);
    json.key("precision").value(ft->signal.precision);
    json.key("encoding").value(zuv_get_encodings_info()[ft->encoding.encoding].desc);
    json_size(json, ft);
    json.key("bitrate");
    if (const double bitrate = average_bitrate(ft))
        json.value(bitrate);
    else
        json.null();
    json.key("comments").begin_array();
    for (char* const* c = ft->oob.comments; c && *c; ++c)
        json.value(*c);
    json.end_array();
}

// Returns 0 on success, 1 when the file failed to open or to close.
int zuvi1_json(kwo_json_writer& json, const char* filename)
{
    // Cleared for each file, or a failure of the previous file would be given as the reason for
    // this one.
    first_failure.clear();
    zuv_format_t* ft = zuv_open_read(filename, nullptr, nullptr, nullptr);
    json.begin_object();
    if (!ft) {
        json.key("file").value(filename);
        json_failure(json, "cannot open the file");
        json.end_object();
        return 1;
    }
    json_properties(json, ft);
    // The file is closed before its object ends, since a failure to close belongs in the same
    // object, next to the properties already written.
    const bool closed = zuv_close(ft) == ZUV_SUCCESS;
    if (!closed)
        json_failure(json, "cannot close the file");
    json.end_object();
    return closed ? 0 : 1;
}

// A playlist's entries, each shown as a file given on the command line (as
// text, or into `json` when there is one) and counted among the failures.
struct zuvi_entries_t {
    // Read only when `json` is null; zuvi_json passes Full merely to fill the field.
    zuvi_t type;
    kwo_json_writer* json;
    int failures;
};

// The callback for zuv_parse_playlist. It returns 0 even for an entry that failed, and records
// that in list.failures; the parser's own result is checked separately by the callers.
int zuvi_playlist_entry(void* entries, const char* filename)
{
    zuvi_entries_t& list = *static_cast<zuvi_entries_t*>(entries);
    list.failures += list.json ? zuvi1_json(*list.json, filename) : zuvi1(list.type, filename);
    return 0;
}

int zuvi_json(int first, int argc, char* argv[])
{
    // The old handler is saved before the new one is installed, because remember_failure passes
    // messages on through message_printer.
    message_printer = zuv_globals.output_message_handler;
    zuv_globals.output_message_handler = remember_failure;
    kwo_json_writer json;
    json.begin_array();
    int status = 0;
    for (int i = first; i < argc; ++i) {
        if (zuv_is_playlist(argv[i])) {
            first_failure.clear();
            zuvi_entries_t entries{Full, &json, 0};
            const int parsed = zuv_parse_playlist(zuvi_playlist_entry, &entries, argv[i]);
            status += entries.failures;
            // A playlist that can't be read gets an object of its own, after those of any entries
            // already shown, and counts as one more failure: one bad entry plus this adds 2 to the
            // status.
            if (parsed != ZUV_SUCCESS) {
                ++status;
                json.begin_object();
                json.key("file").value(argv[i]);
                json_failure(json, "cannot read the playlist");
                json.end_object();
            }
        } else {
            status += zuvi1_json(json, argv[i]);
        }
    }
    json.end_array();
    zuv_globals.output_message_handler = message_printer;
    // Cleared so that an error left over from reading files is not given as the reason. If finish
    // fails without setting errno, the text falls back to "write error".
    errno = 0;
    if (!json.finish()) {
        // A report cut short must not pass for a whole one.
        kwo_fail("can't write the report to standard output: %s",
                 errno ? strerror(errno) : "write error");
        ++status;
    }
    return std::min(status, 255);
}
}  // namespace

int zuvi_main(int argc, char* argv[])
{
    if (argc <= 1)
        zuvi_usage(0);
    // The first eleven letters must keep the order of zuvi_t. "?", "T" and "V::" come after them
    // and have no enumerator; the two colons make the argument of -V optional.
    const char options[] = "trcsdDbBpea?TV::";
    // Above any character code, so the long option can't be confused with a letter.
    enum { json_option = 256 };
    static const kwo_option_t long_options[] = {
        {"json", kwo_option_arg_none, nullptr, json_option},
        {nullptr, kwo_option_arg_none, nullptr, 0},
    };
    zuvi_t type = Full;
    bool totals = false, json = false;
    char property_letter = 0;  // the last of -t ... -a or -T, refused with --json
    kwo_getopt_t state;
    kwo_getopt_init(argc, argv, options, long_options, kwo_getopt_flag_opterr, 1, &state);
    for (int c; (c = kwo_getopt(&state)) != -1;) {
        if (c == json_option) {
            json = true;
        } else if (c == 'V') {
            int value;
            char dummy;
            // A bare -V raises the level by one. With an argument, "%d %c" must match exactly one
            // item: "3" does, while "3x" matches two and "x" none, so both are refused.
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
            property_letter = 'T';
        } else if (const char* at = strchr(options, c); at && c != '?' && c != ':') {
            // Position in the option string plus one: "d" at position 4 gives 5, Duration. When
            // several letters are given, the last one wins. "?" is excluded above although it is
            // in the string, so it leads to the usage text.
            type = (zuvi_t)(at - options + 1);
            property_letter = (char)c;
        } else {
            zuvi_usage(1);
        }
    }
    if (json) {
        if (property_letter) {
            kwo_fail("--json shows every property and takes no -%c", property_letter);
            exit(1);
        }
        return zuvi_json(state.ind, argc, argv);
    }
    // Without options, the total duration is gathered too, and is printed at the end if there was
    // more than one file.
    if (type == Full)
        totals = true;
    else if (totals && type != Samples && type != Duration && type != Duration_secs) {
        fprintf(stderr, "zuvi: ignoring -T; n/a with other given option");
        totals = false;
    }
    // Must be set before the first file is read, since zuvi1 both adds to it and uses it to decide
    // whether to print single values.
    zuvi_total = totals ? 0 : -1;

    int status = 0;
    for (int i = state.ind; i < argc; ++i) {
        if (zuv_is_playlist(argv[i])) {
            zuvi_entries_t entries{type, nullptr, 0};
            // Counts a playlist that can't be read in addition to its entries that failed.
            if (zuv_parse_playlist(zuvi_playlist_entry, &entries, argv[i]) != ZUV_SUCCESS)
                ++status;
            status += entries.failures;
        } else {
            status += zuvi1(type, argv[i]);
        }
    }
    if (type == Full) {
        // A total of -2 fails this test, so with a file of unknown length the line is left out
        // rather than showing a partial sum.
        if (zuvi_file_count > 1 && zuvi_total > 0)
            printf("Total Duration of %u files: %s\n", (unsigned)zuvi_file_count, str_time(zuvi_total));
    } else if (totals) {
        // Here the total was asked for explicitly, so an unknown one is printed as 0, as the usage
        // text says.
        if (zuvi_total < 0)
            printf("0\n");
        else if (type == Duration)
            printf("%s\n", str_time(zuvi_total));
        else
            printf("%f\n", zuvi_total);
    }
    // The count of failures, as far as an exit status can hold it: a
    // multiple of 256 must not read as success.
    return std::min(status, 255);
}

}  // namespace frontend
