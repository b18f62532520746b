// Declarations shared between the front end's units: the per-file record,
// the program-wide state gathered in one record, and what each unit offers
// the others.
#ifndef ZUV_FRONTEND_H
#define ZUV_FRONTEND_H

// Every message of the front end, whichever unit issues it, speaks for "zuv".
#define KWO_MESSAGE_TAG "zuv"
#include "frontend/zuv_fe.h"
#include "zuv_i.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/time.h>
#include <vector>

namespace frontend {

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

// The program-wide state: one record, so that the units share it without
// depending on each other for it.
struct fe_state_t {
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

    std::vector<file_t*> files;  // the inputs, then the output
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
    double min_headroom = 6.0;  // smallest output headroom seen lately, in dB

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
};

extern fe_state_t fe;

inline file_t* output_file()
{
    return fe.files.back();
}

// Help screens and listings (help.cpp)
bool handler_is_device(const zuv_format_handler_t* h);
void display_zuv_version(FILE* out);
[[noreturn]] void usage_effect(const char* name);
[[noreturn]] void usage_format(const char* name);
[[noreturn]] void usage(const char* message);

// Options and the file list (options.cpp)
void release_file(file_t* f);
bool is_effect_name(const char* word);
void parse_options_and_filenames(int argc, char* argv[]);

// Effects chains on the command line and in effects files (chain_args.cpp)
bool is_pseudo_effect(const char* word);
void add_eff_chain();
void parse_effects(int argc, char* const argv[], int first);
// The chains an effects file's text holds, one chain per line (or more where a
// line has ":", "newfile" or "restart"); the text is refused when it holds a
// NUL byte or its last line is unfinished, or when a line starts with a word
// that names no effect (then in *unknown_name). Exits nothing: the caller
// reports.
enum effects_text_status { effects_text_ok, effects_text_not_text, effects_text_unknown_effect };
using effects_chains_t = std::vector<std::vector<user_effarg>>;
effects_text_status parse_effects_text(const char* text, size_t length, effects_chains_t* chains,
                                       bool* numbered, std::string* unknown_name);
void read_user_effects(const char* filename);

// File details and the information role (info.cpp)
// A time as hh:mm:ss.ss, in one of a few buffers that take turns.
const char* str_time(double seconds);
void display_file_info(zuv_format_t* ft, const file_t* f, bool full);
void display_compact_info(const file_t* f);
void report_file_info(const file_t* f);
int zuvi_main(int argc, char* argv[]);

// The input and output effects (combiner.cpp)
bool is_serial(combine_method_t method);
const zuv_effect_handler_t* input_combiner_effect_fn();
const zuv_effect_handler_t* output_effect_fn();

// Status line, signals and interaction (status.cpp)
double seconds_since(const timeval& then);
void sigint(int signal_number);
int update_status(zuv_bool all_done, void*);
void set_up_interaction();
void restore_terminal();
zuv_bool overwrite_permitted(const char* filename);

}  // namespace frontend

#endif
