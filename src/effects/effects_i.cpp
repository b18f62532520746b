// Helpers shared by the effects: the duration, position, frequency and note
// syntax of their arguments, usage reporting, wave tables, opening a data
// file, and the effects subsystem's start-up and shut-down hooks.
#include "zuv_i.h"

#include "core/json.h"
#include "dsp/dsp.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>

int kwo_usage(zuv_effect_t* effp)
{
    if (effp->handler.usage)
        kwo_effect_fail(effp)("usage: %s", effp->handler.usage);
    else
        kwo_effect_fail(effp)("this effect takes no parameters");
    return ZUV_EOF;
}

int kwo_claim_stdout_for_json(zuv_effect_t* effp)
{
    // One tag for every report, so that several in a chain (or in later
    // chains of the same run) accept each other.
    static const char json_reports[] = "JSON reports";
    const char* user = zuv_globals.stdout_in_use_by;
    if (user && user != json_reports) {
        kwo_effect_fail(effp)("--json: standard output is already in use by `%s'", user);
        return ZUV_EOF;
    }
    zuv_globals.stdout_in_use_by = json_reports;
    return ZUV_SUCCESS;
}

int kwo_finish_json_report(zuv_effect_t* effp, kwo_json_writer& json)
{
    errno = 0;
    if (json.finish())
        return ZUV_SUCCESS;
    kwo_effect_fail(effp)("can't write the JSON report to standard output: %s",
                          errno ? strerror(errno) : "write error");
    return ZUV_EOF;
}

int kwo_effects_init(void)
{
    init_fft_cache();
    return ZUV_SUCCESS;
}

int kwo_effects_quit(void)
{
    clear_fft_cache();
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------ durations

namespace {

constexpr double k_two_to_64 = 18446744073709551616.0;
// Every character a term of a duration can hold.
constexpr const char* k_term_chars = "0123456789:.ets";

bool is_term_char(char c)
{
    return c != '\0' && std::strchr(k_term_chars, c) != nullptr;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One term of a duration: the characters [begin, end).
struct term_t {
    const char* begin;
    const char* end;

    bool has(char c) const { return std::memchr(begin, c, end - begin) != nullptr; }
    char last() const { return end[-1]; }
};

// A whole, non-negative count from a value already free of its fraction;
// false (rather than a wrapped or undefined count) when it does not fit.
bool to_count(double value, zuv_uint64_t* count)
{
    if (!(value >= 0 && value < k_two_to_64))
        return false;
    *count = static_cast<zuv_uint64_t>(value);
    return true;
}

// A decimal number that must span [begin, end) exactly. The bounded,
// locale-free reader keeps it from straying past the term (as into an
// exponent "E3" that follows it).
bool read_number(const char* begin, const char* end, double* value)
{
    if (begin == end)
        return false;
    const auto [stop, error] = std::from_chars(begin, end, *value);
    return error == std::errc() && stop == end;
}

const char* skip_digits(const char* p, const char* end)
{
    while (p < end && is_digit(*p))
        ++p;
    return p;
}

// A count of samples: a number, possibly with an exponent, rounded to the
// nearest whole sample, optionally followed by "s".
bool read_sample_count(const term_t& term, zuv_uint64_t* count)
{
    const char* number_end = term.last() == 's' ? term.end - 1 : term.end;
    double value;
    return read_number(term.begin, number_end, &value) && to_count(std::trunc(value + 0.5), count);
}

// hh:mm:ss.frac with hours, minutes and the fraction optional, optionally
// followed by "t". The count is kept whole after every step, so that a
// fractional rate rounds the same way however the time is written.
bool read_time(zuv_rate_t rate, const term_t& term, zuv_uint64_t* count)
{
    const char* p = term.begin;
    double whole = 0;
    if (*p != '.') {
        for (int field = 0; field < 3; ++field) {
            const char* digits_end = skip_digits(p, term.end);
            double value = 0;
            if (digits_end == p ? field == 0 : !read_number(p, digits_end, &value))
                return false;
            whole = std::trunc(whole * 60 + value * rate);
            if (!(whole < k_two_to_64))
                return false;
            p = digits_end;
            if (field == 2 || p == term.end || *p != ':')
                break;
            ++p;
        }
    }
    if (p < term.end && *p == '.') {
        const char* fraction_end = skip_digits(p + 1, term.end);
        double fraction;
        if (!read_number(p, fraction_end, &fraction))
            return false;
        whole = std::trunc(whole + fraction * rate + 0.5);
        p = fraction_end;
    }
    if (p < term.end && *p == 't')
        ++p;
    return p == term.end && to_count(whole, count);
}

// Which of the two forms a term is written in: a colon or a point makes it
// a time, "s" or "t" at its end decides for a plain number, and def decides
// when there is neither. An exponent only belongs to sample counts.
bool read_term(zuv_rate_t rate, const term_t& term, char def, zuv_uint64_t* count)
{
    const bool has_exponent = term.has('e');
    if (term.has(':'))
        return !has_exponent && read_time(rate, term, count);
    if (term.has('.') && !has_exponent)
        return read_time(rate, term, count);
    if (term.last() != 't' && (term.last() == 's' || def != 't'))
        return read_sample_count(term, count);
    return !has_exponent && read_time(rate, term, count);
}

// Terms joined by "+" and "-", combined into *samples: the first with
// combine, each later one with the sign before it. Subtraction stops at 0;
// a sum beyond 64 bits is bad text.
const char* parse_duration(zuv_rate_t rate, const char* text, zuv_uint64_t* samples, char def,
                           char combine)
{
    for (;;) {
        while (*text == ' ' || *text == '\t')
            ++text;
        term_t term{text, text};
        while (is_term_char(*term.end))
            ++term.end;
        zuv_uint64_t count;
        if (term.begin == term.end || !read_term(rate, term, def, &count))
            return nullptr;
        if (combine == '+') {
            if (count > UINT64_MAX - *samples)
                return nullptr;
            *samples += count;
        } else {
            *samples = count < *samples ? *samples - count : 0;
        }
        text = term.end;
        if (*text != '+' && *text != '-')
            return text;
        combine = *text++;
    }
}

bool is_anchor(char c)
{
    return c == '+' || c == '-' || c == '=';
}

// The end of audio of unknown length can only be named, as "-0".
const char* parse_unknown_end(const char* text, zuv_uint64_t* samples)
{
    if (text[0] != '0' || is_term_char(text[1]) || text[1] == '+' || text[1] == '-')
        return nullptr;
    *samples = ZUV_UNKNOWN_LEN;
    return text + 1;
}

}  // namespace

const char* kwo_parsesamples(zuv_rate_t rate, const char* text, zuv_uint64_t* samples, char def)
{
    zuv_uint64_t value = 0;
    const char* after = parse_duration(rate, text, &value, def, '+');
    if (after)
        *samples = value;
    return after;
}

const char* kwo_parseposition(zuv_rate_t rate, const char* text, zuv_uint64_t* samples,
                              zuv_uint64_t latest, zuv_uint64_t end, char def)
{
    if (!is_anchor(def))
        return nullptr;
    char anchor = def;
    if (is_anchor(*text))
        anchor = *text++;
    char combine = '+';
    if (anchor != '=') {
        combine = anchor;
        if (*text == '+' || *text == '-')
            combine = *text++;
    }

    // Starting from 0 with the same combine reads every text a real start
    // would accept (and at most a few more), whatever latest and end are.
    if (!samples) {
        zuv_uint64_t scratch = 0;
        return parse_duration(0, text, &scratch, 't', combine);
    }
    if (anchor == '-' && end == ZUV_UNKNOWN_LEN)
        return parse_unknown_end(text, samples);

    zuv_uint64_t value = anchor == '=' ? 0 : anchor == '+' ? latest : end;
    const char* after = parse_duration(rate, text, &value, 't', combine);
    if (after)
        *samples = value;
    return after;
}

// ---------------------------------------------------- notes and frequencies

namespace {

// Octave fractions (log2 units) of the just scale's steps above its key.
const std::array<double, 13>& just_intonation()
{
    static const std::array<double, 13> steps = [] {
        static const double ratios[][2] = {{16, 15}, {9, 8}, {6, 5}, {5, 4}, {4, 3}, {7, 5}};
        std::array<double, 13> j{};
        for (int i = 1; i <= 6; ++i)
            j[i] = std::log2(ratios[i - 1][0] / ratios[i - 1][1]);
        for (int i = 7; i <= 12; ++i)
            j[i] = 1 - j[12 - i];
        return j;
    }();
    return steps;
}

// A note's frequency; fractional notes lie between their neighbours on the
// log scale. Works in floating point throughout, so that no note, however
// far out, makes an integer overflow.
double calc_note_freq(double note, int key)
{
    if (key == INT_MAX)
        return 440 * std::exp2(note / 12);
    const auto& j = just_intonation();
    const double m = std::floor(note);
    double step = std::fmod(m - key, 12.0);
    if (step < 0)
        step += 12;
    const int k = static_cast<int>(step);
    const double exponent = (m - step) / 12 + j[k] + (j[k + 1] - j[k]) * (note - m);
    return 440 * std::exp2(exponent);
}

}  // namespace

int kwo_parse_note(const char* text, const char** end_ptr)
{
    // Semitones from A for A to G, within the octave that runs from C up.
    static const int steps[] = {0, 2, -9, -7, -5, -4, -2};
    const char* p = text;
    if (*p < 'A' || *p > 'G') {
        if (end_ptr)
            *end_ptr = text;
        return INT_MAX;
    }
    int note = steps[*p++ - 'A'];
    if (*p == 'b')
        --note, ++p;
    else if (*p == '#')
        ++note, ++p;
    if (is_digit(*p))
        note += (*p++ - '0' - 4) * 12;
    if (end_ptr)
        *end_ptr = p;
    return note;
}

double kwo_parse_frequency_k(const char* text, const char** end_ptr, int key)
{
    const char* unused_end;
    if (!end_ptr)
        end_ptr = &unused_end;
    char* number_end;
    double frequency;
    if (*text == '%') {
        const double semitones = std::strtod(text + 1, &number_end);
        *end_ptr = number_end;
        if (number_end == text + 1 || !std::isfinite(semitones))
            return -1;
        frequency = calc_note_freq(semitones, key);
    } else if (*text >= 'A' && *text <= 'G') {
        frequency = calc_note_freq(kwo_parse_note(text, end_ptr), key);
    } else {
        frequency = std::strtod(text, &number_end);
        *end_ptr = number_end;
        if (number_end == text)
            return -1;
        if (*number_end == 'k') {
            frequency *= 1000;
            *end_ptr = number_end + 1;
        }
    }
    if (!std::isfinite(frequency) || frequency < 0)
        return -1;
    return frequency + 0.0;  // no "-0"
}

double kwo_parse_frequency(const char* text, const char** end_ptr)
{
    return kwo_parse_frequency_k(text, end_ptr, INT_MAX);
}

// ------------------------------------------------------------------ usage

const char* kwo_usage_lines(char** usage, const char* const lines[], size_t n)
{
    if (*usage)
        return *usage;
    size_t length = 0;
    for (size_t i = 0; i < n; ++i)
        length += std::strlen(lines[i]) + 1;
    char* text = static_cast<char*>(kwo_malloc(length ? length : 1));
    char* p = text;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            *p++ = '\n';
        const size_t line_length = std::strlen(lines[i]);
        std::memcpy(p, lines[i], line_length);
        p += line_length;
    }
    *p = '\0';
    *usage = text;
    return text;
}

// ------------------------------------------------------------ wave tables

namespace {

const kwo_enum_item s_kwo_wave_enum[] = {
    {"SINE", ZUV_WAVE_SINE},
    {"TRIANGLE", ZUV_WAVE_TRIANGLE},
    {nullptr, 0},
};

// The table index the phase starts at, in [0, table_size).
size_t phase_offset(double phase, size_t table_size)
{
    const double offset = std::trunc(phase / (2 * std::numbers::pi) * table_size + 0.5);
    if (!std::isfinite(offset))
        return 0;
    double wrapped = std::fmod(offset, static_cast<double>(table_size));
    if (wrapped < 0)
        wrapped += table_size;
    const auto index = static_cast<size_t>(wrapped);
    return index < table_size ? index : 0;
}

// The wave at index p of table_size, between min and min + range.
double wave_value(kwo_wave_t wave_type, size_t p, size_t table_size, double min, double range)
{
    switch (wave_type) {
    case ZUV_WAVE_SINE:
        return (1 + std::sin(2 * std::numbers::pi * p / table_size)) / 2 * range + min;
    case ZUV_WAVE_TRIANGLE: {
        const size_t quarter = 4 * p / table_size;
        const double x = 2.0 * p / table_size;
        if (quarter == 0)
            return (x + 0.5) * range + min;
        if (quarter == 3)
            return (x - 1.5) * range + min;
        return (1.5 - x) * range + min;
    }
    }
    return min;
}

// Rounded half away from zero; values beyond 64 bits stop at its limits, the
// caller keeps the low bits it has room for.
int64_t round_to_integer(double value)
{
    const double rounded = std::trunc(value < 0 ? value - 0.5 : value + 0.5);
    if (std::isnan(rounded))
        return 0;
    if (rounded <= -9223372036854775808.0)
        return INT64_MIN;
    if (rounded >= 9223372036854775808.0)
        return INT64_MAX;
    return static_cast<int64_t>(rounded);
}

void store_value(zuv_data_t data_type, void* table, size_t t, double value)
{
    switch (data_type) {
    case ZUV_SHORT:
        static_cast<int16_t*>(table)[t] = static_cast<int16_t>(round_to_integer(value));
        break;
    case ZUV_INT:
        static_cast<int32_t*>(table)[t] = static_cast<int32_t>(round_to_integer(value));
        break;
    case ZUV_FLOAT:
        static_cast<float*>(table)[t] = static_cast<float>(value);
        break;
    case ZUV_DOUBLE:
        static_cast<double*>(table)[t] = value;
        break;
    }
}

}  // namespace

const kwo_enum_item* kwo_get_wave_enum(void)
{
    return s_kwo_wave_enum;
}

void kwo_generate_wave_table(kwo_wave_t wave_type, zuv_data_t data_type, void* table,
                             size_t table_size, double min, double max, double phase)
{
    if (table_size == 0)
        return;
    const size_t offset = phase_offset(phase, table_size);
    const double range = max - min;
    for (size_t t = 0; t < table_size; ++t) {
        const size_t p = (t + offset) % table_size;
        store_value(data_type, table, t, wave_value(wave_type, p, table_size, min, range));
    }
}

// --------------------------------------------------- optional parameters

kwo_param_t kwo_optional_number(zuv_effect_t* effp, const char* word, const char* name, double lo,
                                double hi, double* value)
{
    char* end;
    const double number = std::strtod(word, &end);
    if (end == word)
        return kwo_param_absent;
    if (*end || !(number >= lo && number <= hi)) {
        kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", name, lo, hi);
        return kwo_param_bad;
    }
    *value = number;
    return kwo_param_taken;
}

int kwo_whole_factor_getopts(zuv_effect_t* effp, int argc, char* argv[], double max,
                             unsigned* factor)
{
    *factor = 2;
    if (argc > 2)
        return kwo_usage(effp);
    if (argc == 2) {
        char* end;
        const double value = std::strtod(argv[1], &end);
        if (end == argv[1] || value != std::floor(value))
            return kwo_usage(effp);
        if (*end || value < 1 || value > max) {
            kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", "factor", 1., max);
            return kwo_usage(effp);
        }
        *factor = (unsigned)value;
    }
    return ZUV_SUCCESS;
}

// -------------------------------------------------------------- data files

FILE* kwo_open_input_file(zuv_effect_t* effp, const char* filename, zuv_bool text_mode)
{
    if (!filename || std::strcmp(filename, "-") == 0) {
        if (zuv_globals.stdin_in_use_by) {
            kwo_effect_fail(effp)("stdin already in use by `%s'", zuv_globals.stdin_in_use_by);
            return nullptr;
        }
        zuv_globals.stdin_in_use_by = effp->handler.name;
        return stdin;
    }
    FILE* file = std::fopen(filename, text_mode ? "r" : "rb");
    if (!file) {
        const int error = errno;
        kwo_effect_fail(effp)("couldn't open file %s: %s", filename, std::strerror(error));
    }
    return file;
}
