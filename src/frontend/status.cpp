// The status line, interrupts, the keys of interactive play, and asking before
// overwriting.
#include "devices/oss_mixer.h"
#include "frontend/frontend.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <sys/time.h>
#include <unistd.h>

namespace frontend {

namespace {

// ---------------------------------------------------- signals and progress

termios original_termios;
// True while the terminal runs with changed settings and original_termios holds the ones to put
// back.
bool original_termios_saved;
// Both start at zero, so the first check of each finds its interval long past.
timeval status_timer, headroom_timer;
}  // namespace

double seconds_since(const timeval& then)
{
    timeval now;
    gettimeofday(&now, nullptr);
    return (double)(now.tv_sec - then.tv_sec) + (now.tv_usec - then.tv_usec) * 1e-6;
}
namespace {

// True when at least `secs` have passed since *then, which is then restamped
// (and also when always_reset asks for it).
bool since(timeval* then, double secs, bool always_reset)
{
    timeval now;
    gettimeofday(&now, nullptr);
    const long long whole = now.tv_sec - then->tv_sec;
    // The whole seconds settle long gaps; short ones are compared in microseconds, so 0.1 s means
    // 100000.
    const bool passed = whole > (long long)ceil(secs) ||
                        whole * 1000000LL + (now.tv_usec - then->tv_usec) >= (long long)(secs * 1000000);
    if (passed || always_reset)
        *then = now;
    return passed;
}
}  // namespace

// Signal handler that only sets flags for the processing code to act on. An interrupt skips to the
// next input when there are several, played one after another with progress shown, and the last
// one was at least a second ago. Otherwise it aborts, so two quick presses stop the program.
void sigint(int signal_number)
{
    const bool late_enough = !fe.last_sigint.tv_sec || seconds_since(fe.last_sigint) >= 1;
    gettimeofday(&fe.last_sigint, nullptr);
    if (fe.input_count > 1 && signal_number == SIGINT && fe.show_progress == zuv_option_yes &&
        is_serial(fe.combine_method) && late_enough) {
        // Some systems reset a handler once it has run, so it is installed again for the next
        // interrupt.
        signal(SIGINT, sigint);
        fe.user_skip = 1;
    } else {
        fe.user_abort = 1;
    }
}

// Returns the meter text for one channel and resets its peaks, so each call covers the time since
// the previous one. Steps are 2 dB wide: a peak of 0.5 is about -6.02 dB, floor(20.98) is 20, and
// level 10 is five bars. From -1 dB up, the mark "!" appears.
const char* vu(int channel)
{
    static const char* const texts[2][14] = {
        {"", "-", "=", "-=", "==", "-==", "===", "-===", "====", "-====", "=====", "-=====",
         "======", "!====="},
        {"", "-", "=", "=-", "==", "==-", "===", "===-", "====", "====-", "=====", "=====-",
         "======", "=====!"}};
    const double peak = std::max(fe.omax[channel] / 2147483647.0, fe.omin[channel] / -2147483648.0);
    const double dB = 20 * log10(peak);
    int level = 0;
    // Silence gives a dB value of minus infinity, which must not be converted to int.
    if (peak > 0) {
        const int i = (int)floor(dB + 27);
        level = i > 25 ? 13 : i < -1 ? 0 : i / 2;
    }
    fe.omax[channel] = fe.omin[channel] = 0;
    // The smallest headroom is held for 3 seconds, then gives way to the current one, so a short
    // peak stays readable.
    if (fe.min_headroom > -dB) {
        fe.min_headroom = -dB;
        gettimeofday(&headroom_timer, nullptr);
    } else if (since(&headroom_timer, 3, false)) {
        fe.min_headroom = -dB;
    }
    return texts[channel][level];
}
namespace {

// Sums clipping from mixing, from each file and its volume change, and from the effects. A file
// that has no open handle yet, or a missing chain, counts as zero.
zuv_uint64_t total_clips()
{
    zuv_uint64_t clips = fe.mixing_clips;
    for (const file_t* f : fe.files)
        clips += (f->ft ? f->ft->clips : 0) + f->volume_clips;
    return clips + (fe.effects_chain ? zuv_effects_clips(fe.effects_chain) : 0);
}

void print_status_line()
{
    // A rate not yet known becomes 1, which avoids a division by zero.
    const double rate = fe.combiner_signal.rate ? fe.combiner_signal.rate : 1;
    const bool known = fe.input_wide_samples != 0;
    const double read = (double)fe.read_wide_samples;
    const double percentage = known ? std::max(0.0, read * 100 / (double)fe.input_wide_samples) : 0;
    const double left = known ? std::max(0.0, ((double)fe.input_wide_samples - read) / rate) : 0;
    // Each meter is read just once because vu() clears the peaks, and before the headroom, which
    // vu() updates.
    const char* right_meter = vu(1);
    const char* left_meter = vu(0);
    char headroom[16] = "      ";
    // Shown only below 6 dB, cut to tenths: 2.35 gives "Hd:2.3". The blanks above have the same
    // width, so the line does not shift.
    if (fe.min_headroom < 6) {
        const unsigned tenths = (unsigned)(fe.min_headroom * 10);
        snprintf(headroom, sizeof headroom, "Hd:%u.%u", tenths / 10, tenths % 10);
    }
    fprintf(stderr, "\rIn:%-5s %s [%s] Out:%-5s [%6s|%-6s] %s Clip:%-5s", kwo_sigfigs3p(percentage),
            str_time(read / rate), str_time(left), kwo_sigfigs3((double)fe.output_samples), left_meter,
            right_meter, headroom, kwo_sigfigs3((double)total_clips()));
}

// A volume key: the mixer moves, or the terminal beeps.
void adjust_volume(int delta)
{
    int before = -1, after = -1;  // stay -1 when the mixer cannot be read
    const bool changed = kwo_oss_mixer_adjust(delta, &before, &after);
    if (before >= 0)
        kwo_debug("%04x %04x", (unsigned)before, (unsigned)after);
    if (!changed)
        fputc('\a', stderr);
}

// Handles every key already typed and returns as soon as none is waiting; the zero timeout keeps
// it from holding up the audio.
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
}  // namespace

// Progress callback. It redraws the line at most every 0.1 s, but draws the final one regardless
// and ends it with a newline. An abort requested by sigint() becomes ZUV_EOF here, which tells the
// caller to stop.
int update_status(zuv_bool all_done, void*)
{
    if (fe.interactive)
        read_keys();
    const bool showing = fe.show_progress == zuv_option_yes;
    if (all_done || fe.user_abort) {
        if (showing) {
            print_status_line();
            fputc('\n', stderr);
        }
    } else {
        if (!showing || !since(&status_timer, 0.1, false))
            return ZUV_SUCCESS;
        print_status_line();
    }
    return fe.user_abort ? ZUV_EOF : ZUV_SUCCESS;
}

void set_up_interaction()
{
    if (fe.stdin_is_a_tty && fe.show_progress == zuv_option_yes && fe.is_player && !fe.interactive) {
        kwo_debug("automatically entering interactive mode");
        fe.interactive = true;
    }
    if (!fe.interactive)
        return;
    if (!fe.stdin_is_a_tty) {
        kwo_warn("Standard input has to be a terminal for interactive mode");
        fe.interactive = false;
        return;
    }
    // Saved only once; a second save would record the changed settings as the original ones.
    if (!original_termios_saved && tcgetattr(fileno(stdin), &original_termios) == 0) {
        original_termios_saved = true;
        termios changed = original_termios;
        // Keys arrive without Enter and are not echoed. ISIG is left as it was, so Ctrl-C still
        // raises the interrupt.
        changed.c_lflag &= ~(ICANON | ECHO);
        changed.c_cc[VMIN] = 0;
        changed.c_cc[VTIME] = 0;
        tcsetattr(fileno(stdin), TCSANOW, &changed);
    }
}

// Does nothing unless the settings were changed, so it can be called on any exit path and more
// than once.
void restore_terminal()
{
    if (original_termios_saved) {
        tcsetattr(fileno(stdin), TCSANOW, &original_termios);
        original_termios_saved = false;
    }
}

zuv_bool overwrite_permitted(const char* filename)
{
    if (!fe.no_clobber) {
        kwo_report("Overwriting `%s'", filename);
        return zuv_true;
    }
    kwo_warn("Output file `%s' already exists", filename);
    // Without a terminal there is nobody to ask, so the file is kept.
    if (!fe.stdin_is_a_tty)
        return zuv_false;
    for (;;) {
        fprintf(stderr, "%s zuv: overwrite `%s' (y/n)? ", fe.myname, filename);
        int c;
        do
            c = getchar();
        while (c == ' ' || c == '\t');
        // The rest of the line is discarded, so only the first non-blank character counts: "yes"
        // is y, and a bare Enter asks again.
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

}  // namespace frontend
