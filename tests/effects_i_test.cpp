// The helpers effects use for their arguments: durations, positions, notes
// and frequencies (checked against closed forms of the tuning ratios), usage
// texts, wave tables, and opening an effect's data file.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// At this rate a millisecond is exactly 8 samples, which keeps the expected counts whole numbers.
constexpr double k_rate = 8000;
constexpr zuv_uint64_t k_max = UINT64_MAX;

// --------------------------------------------------------------- durations

struct duration_case {
    const char* text;
    char def;
    std::optional<zuv_uint64_t> samples;  // none: bad text
    const char* rest = "";                // what the returned pointer points at
};

// GoogleTest finds this overload through the type's namespace and uses it to name the failing row;
// without it the struct would be printed as raw bytes.
void PrintTo(const duration_case& c, std::ostream* os)
{
    *os << '"' << c.text << "\" def " << c.def;
}

class duration_test : public ::testing::TestWithParam<duration_case> {};

TEST_P(duration_test, reads_the_count_and_stops_after_it)
{
    const duration_case& c = GetParam();
    // A marker that no row expects, so a failed parse that still wrote a result shows up.
    zuv_uint64_t samples = 12345;
    const char* after = kwo_parsesamples(k_rate, c.text, &samples, c.def);
    if (!c.samples) {
        EXPECT_EQ(after, nullptr);
        EXPECT_EQ(samples, 12345u) << "a failed parse leaves the result alone";
        return;
    }
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(samples, *c.samples);
    // Comparing the remaining text checks where the parser stopped. Rows without a rest expect the
    // whole text to be read.
    EXPECT_STREQ(after, c.rest);
}

// Times are multiplied by 8000 and rounded: 0.0001 s is 0.8 samples and gives 1, and 1:2:3 is 3723
// s. Terms are applied left to right and a difference stops at 0 at once, so 2-5+1 is 1, not 0.
// Exponents belong to sample counts only. The large count 18446744073709549568 is the greatest
// double below 2^64; adding 4096 passes the limit, but subtracting 4096 first leaves room for it.
const duration_case k_durations[] = {
    // bare numbers follow def; a point or colon always means time
    {"8000", 's', 8000},
    {"1.5", 's', 12000},
    {"1:00", 's', 480000},
    {"2t", 's', 16000},
    {"1e3", 's', 1000},
    {"1.5e3", 's', 1500},
    {"100s+0.5", 's', 4100},
    {"2", 't', 16000},
    {"2s", 't', 2},
    {"1e3s", 't', 1000},
    {"0.0001", 't', 1},
    {".5", 's', 4000},
    // hours, minutes and seconds, empty inner fields counting 0
    {"1:2:3", 's', 29784000},
    {"1::2", 's', 28816000},
    {"1:", 's', 480000},
    {"1:30.25t", 's', 722000},
    // sums and saturating differences
    {"1-2", 's', 0},
    {"2-5+1", 's', 1},
    {"5-2+1", 's', 4},
    {"1+ 2", 's', 3},
    {" 1 + 2", 's', 1, " + 2"},
    {"10x", 's', 10, "x"},
    {"1E3", 's', 1, "E3"},
    // bad text
    {"", 's', {}},
    {"   ", 's', {}},
    {"1+", 's', {}},
    {"1-", 't', {}},
    {"+1", 's', {}},
    {"1:2:3:4", 's', {}},
    {":5", 's', {}},
    {"1.5s", 's', {}},
    {"1e3", 't', {}},
    {"1.5e3", 't', {}},
    {"1:e", 's', {}},
    {"1e3t", 's', {}},
    {"1.", 's', {}},
    {"1:00ts", 's', {}},
    {"1.5.3", 's', {}},
    {"e", 's', {}},
    {"s", 't', {}},
    {"t", 't', {}},
    // nothing wraps: counts and sums past 64 bits are bad text
    {"18446744073709549568s", 't', 18446744073709549568u},
    {"18446744073709551616s", 't', {}},
    {"18446744073709549568s+4096s", 't', {}},
    {"18446744073709549568s-4096s+4096s", 't', 18446744073709549568u},
    {"1e30", 's', {}},
    {"1e400", 's', {}},
    {"99999999999999999", 't', {}},
    {"9999999999999999:00:00", 's', {}},
    {"2305843009213693952", 't', {}},
};

INSTANTIATE_TEST_SUITE_P(rate_8000, duration_test, ::testing::ValuesIn(k_durations));

TEST(duration, huge_fields_and_fractions_are_bad_text_not_undefined)
{
    // 400 nines are beyond the range of a double, so a parser working in doubles sees infinity
    // rather than a merely large number.
    const std::string digits(400, '9');
    zuv_uint64_t samples;
    EXPECT_EQ(kwo_parsesamples(k_rate, (digits + ":00").c_str(), &samples, 's'), nullptr);
    EXPECT_EQ(kwo_parsesamples(k_rate, (digits + "s").c_str(), &samples, 't'), nullptr);
    // With a rate of 0, infinity times the rate is not a number, which slips past a simple "too
    // large" comparison; it must still be refused.
    EXPECT_EQ(kwo_parsesamples(0, (digits + ":00").c_str(), &samples, 's'), nullptr);
    // A long fraction is harmless, unlike a long whole part: 1.999... reads as 2 s, or 16000
    // samples.
    ASSERT_NE(kwo_parsesamples(k_rate, ("1." + digits).c_str(), &samples, 's'), nullptr);
    EXPECT_EQ(samples, 16000u);
}

// Random clock times against the count worked out in whole numbers.
TEST(duration, clock_times_match_whole_number_arithmetic)
{
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        const unsigned h = random() % 100, m = random() % 60, s = random() % 60;
        const unsigned millis = random() % 1000;
        char text[40];
        std::snprintf(text, sizeof text, "%u:%02u:%02u.%03u", h, m, s, millis);
        zuv_uint64_t samples = 0;
        ASSERT_NE(kwo_parsesamples(k_rate, text, &samples, 's'), nullptr) << text;
        // The 60ull makes the sum 64 bits wide before it is multiplied. For 1:02:03.500 it is 3723
        // x 8000 + 500 x 8 = 29788000, without any floating point to hide a rounding error.
        EXPECT_EQ(samples, ((h * 60ull + m) * 60 + s) * 8000 + millis * 8) << text;
    }
}

// --------------------------------------------------------------- positions

constexpr zuv_uint64_t k_latest = 80000;  // 10 s
// The two anchors differ so that a mix-up shows: + counts from k_latest, - back from k_end, and =
// from 0. Thus +10 is 160000 and -10 is 720000.
constexpr zuv_uint64_t k_end = 800000;    // 100 s

struct position_case {
    const char* text;
    char def;
    std::optional<zuv_uint64_t> samples;
};

void PrintTo(const position_case& c, std::ostream* os)
{
    *os << '"' << c.text << "\" def " << c.def;
}

class position_test : public ::testing::TestWithParam<position_case> {};

TEST_P(position_test, counts_from_the_anchor)
{
    const position_case& c = GetParam();
    zuv_uint64_t samples = 12345;
    const char* after = kwo_parseposition(k_rate, c.text, &samples, k_latest, k_end, c.def);
    if (!c.samples) {
        EXPECT_EQ(after, nullptr);
        return;
    }
    ASSERT_NE(after, nullptr);
    // The position rows have no column for remaining text; each good one must be read to its end.
    EXPECT_EQ(*after, '\0');
    EXPECT_EQ(samples, *c.samples);
}

// A leading anchor overrides def, which only serves bare numbers and must itself be one of the
// three anchors. After + or - a second sign may follow: +-2 is 80000 - 16000, --2 is 800000 -
// 16000, and -+2 goes past the end to 816000. After = no sign is allowed. Results before the start
// become 0, as for -200.
const position_case k_positions[] = {
    {"=10", '+', 80000},
    {"+10", '=', 160000},
    {"-10", '=', 720000},
    {"-0", '=', 800000},
    {"+-2", '=', 64000},
    {"-+2", '=', 816000},
    {"--2", '=', 784000},
    {"10", '+', 160000},
    {"10", '=', 80000},
    {"10", '-', 720000},
    {"=2s", '+', 2},
    {"=1-2", '+', 0},
    {"-200", '+', 0},
    {"+-20", '+', 0},
    {"=+2", '+', {}},
    {"=", '+', {}},
    {"10", 'x', {}},
    {"10", '\0', {}},
};

INSTANTIATE_TEST_SUITE_P(latest_10s_end_100s, position_test, ::testing::ValuesIn(k_positions));

TEST(position, unknown_end_can_only_be_named)
{
    zuv_uint64_t samples = 0;
    const char* text = "-0";
    // The exact text -0 names the end, so it succeeds even with an unknown length and hands the
    // unknown value on as the result.
    EXPECT_EQ(kwo_parseposition(k_rate, text, &samples, k_latest, ZUV_UNKNOWN_LEN, '='), text + 2);
    EXPECT_EQ(samples, ZUV_UNKNOWN_LEN);
    // Nothing else can be counted from an unknown end, not even other spellings of zero such as
    // -00 or -0s. The bare 1 fails too, because def makes it count from the end.
    for (const char* other : {"-1", "-0.5", "-00", "-0+1", "-0s", "- 0", "1"})
        EXPECT_EQ(kwo_parseposition(k_rate, other, &samples, k_latest, ZUV_UNKNOWN_LEN, '-'),
                  nullptr)
            << other;
    // Counting from the latest position does not involve the end, so an unknown length is no
    // obstacle.
    ASSERT_NE(kwo_parseposition(k_rate, "+5", &samples, k_latest, ZUV_UNKNOWN_LEN, '='), nullptr);
    EXPECT_EQ(samples, k_latest + 40000);
}

// The anchor leaves room for exactly 100 samples: +100s reaches the 64-bit maximum, while +1 means
// 8000 samples and is refused. Going backwards by 8000 gives k_max - 8100.
TEST(position, sums_past_64_bits_are_bad_text)
{
    zuv_uint64_t samples = 0;
    EXPECT_EQ(kwo_parseposition(k_rate, "+1", &samples, k_max - 100, k_end, '='), nullptr);
    ASSERT_NE(kwo_parseposition(k_rate, "+100s", &samples, k_max - 100, k_end, '='), nullptr);
    EXPECT_EQ(samples, k_max);
    ASSERT_NE(kwo_parseposition(k_rate, "+-1", &samples, k_max - 100, k_end, '='), nullptr);
    EXPECT_EQ(samples, k_max - 8100);
}

// A null result pointer is allowed, and the returned pointer alone tells whether the text is well
// formed. Even -0 and -1 pass with an unknown length, since no position is worked out. The last
// check has good text but s, which is not an anchor.
TEST(position, syntax_check_needs_no_rate_or_length)
{
    for (const char* good : {"-1", "=1:00", "+-2", "10", "-0"})
        EXPECT_NE(kwo_parseposition(0, good, nullptr, 0, ZUV_UNKNOWN_LEN, '+'), nullptr) << good;
    for (const char* bad : {"1:2:3:4", "x", "=", "+1-", "1.5s"})
        EXPECT_EQ(kwo_parseposition(0, bad, nullptr, 0, ZUV_UNKNOWN_LEN, '+'), nullptr) << bad;
    EXPECT_EQ(kwo_parseposition(0, "1", nullptr, 0, 0, 's'), nullptr);
}

// Short random texts over the syntax's alphabet: no crash or undefined
// behaviour, results inside the text, a successful parse reads the same
// from its own prefix, and the syntax check accepts whatever a real parse
// accepts.
TEST(position, random_texts_give_consistent_results)
{
    static const char alphabet[] = "0123456789:.ets+-= \tE";
    std::mt19937 random(2024);
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string text(random() % 11, ' ');
        // The index stops short of the literal's closing zero byte, which would otherwise end some
        // texts early.
        for (char& c : text)
            c = alphabet[random() % (sizeof alphabet - 1)];
        // These pointers stay good only while text is unchanged, so it is filled before they are
        // taken.
        const char* begin = text.c_str();
        const char* end = begin + text.size();

        const char def = random() % 2 ? 's' : 't';
        zuv_uint64_t samples = 0;
        const char* after = kwo_parsesamples(k_rate, begin, &samples, def);
        if (after) {
            ++accepted;
            ASSERT_TRUE(after >= begin && after <= end) << text;
            // Cutting the text off where the parser stopped must not change the reading: if 10x
            // gives 10 with x left over, then 10 alone has to give the same count and be used up.
            const std::string prefix(begin, after);
            zuv_uint64_t again = 0;
            ASSERT_EQ(kwo_parsesamples(k_rate, prefix.c_str(), &again, def),
                      prefix.c_str() + prefix.size())
                << text;
            ASSERT_EQ(again, samples) << text;
        }

        static const char anchors[] = "+-=";
        const char anchor = anchors[random() % 3];
        // About one round in four has an unknown end, so that path is exercised as well.
        const zuv_uint64_t length = random() % 4 ? k_end : ZUV_UNKNOWN_LEN;
        const char* position = kwo_parseposition(k_rate, begin, &samples, k_latest, length, anchor);
        const char* syntax = kwo_parseposition(0, begin, nullptr, 0, 0, anchor);
        ASSERT_TRUE(!syntax || (syntax >= begin && syntax <= end)) << text;
        // The check goes one way only. The syntax check may accept what the real parse refuses,
        // such as -1 when the length is unknown.
        if (position) {
            ASSERT_EQ(syntax, position) << text;
        }
    }
    // If the parser refused everything, the checks above would never run and the test would pass
    // without proving anything.
    EXPECT_GT(accepted, 1000);
}

// ------------------------------------------------------ notes and frequencies

struct note_case {
    const char* text;
    int note;
    const char* rest = "";
};

TEST(note, names_give_semitones_from_a4)
{
    // Octave numbers change at C, not at A, so C4 is 9 below A4 and C5 is 3 above it. A name
    // without a number means octave 4. Only one sharp or flat is taken: C## gives -8 and leaves
    // the second # unread.
    const note_case cases[] = {
        {"A4", 0},   {"A", 0},     {"C4", -9},  {"C5", 3},     {"Bb3", -11},
        {"F#", -3},  {"G", -2},    {"B", 2},    {"Ab0", -49},  {"Cb", -10},
        {"E9", 55},  {"C##", -8, "#"}, {"C4x", -9, "x"}, {"Db#", -8, "#"},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(kwo_parse_note(c.text, &end), c.note) << c.text;
        EXPECT_STREQ(end, c.rest) << c.text;
    }
    // Names are upper case only. INT_MAX marks failure because negative numbers are ordinary
    // notes, and the end pointer, compared here as an address, must be back at the start of the
    // text.
    for (const char* other : {"a", "H", "", "4", "b"}) {
        const char* end = nullptr;
        EXPECT_EQ(kwo_parse_note(other, &end), INT_MAX) << other;
        EXPECT_EQ(end, other);
    }
}

struct frequency_case {
    const char* text;
    int key;
    double hz;  // -1: bad text
    const char* rest = "";
};

// The first step of the just scale. Fractions of a step are spaced geometrically, so half a
// semitone is the square root of this ratio.
const double k_just_semitone = 16.0 / 15;

TEST(frequency, equal_temperament_just_intonation_and_plain_hz)
{
    const int equal = INT_MAX;
    // A key of INT_MAX selects equal temperament; any other key is the semitone from A4 on which
    // the just scale starts. That starting note is itself tempered: on key 2, %9 is 7 steps above
    // B, so B's tempered pitch times 1.5. On key 0, E lies 7 steps above the A below and gives 220
    // x 1.5 = 330. Values that overflow to infinity, such as 1e308k, count as bad text.
    const frequency_case cases[] = {
        {"%12", equal, 880},
        {"%-12", equal, 220},
        {"A", equal, 440},
        {"C4", equal, 440 * std::pow(2, -9 / 12.0)},
        {"C#5", equal, 440 * std::pow(2, 4 / 12.0)},
        {"%12x", equal, 880, "x"},
        {"440", equal, 440},
        {"2k", equal, 2000},
        {"1.5kHz", equal, 1500, "Hz"},
        {"0", equal, 0},
        {"-0", equal, 0},
        // just intonation on A: a fifth, a fifth below, between semitones
        {"%7", 0, 660},
        {"E", 0, 330},
        {"%12", 0, 880},
        {"%0.5", 0, 440 * std::sqrt(k_just_semitone)},
        {"%-0.5", 0, 440 / std::sqrt(k_just_semitone)},
        {"%-11", 0, 220 * k_just_semitone},
        // on B the scale starts on the tempered B
        {"%2", 2, 440 * std::pow(2, 2 / 12.0)},
        {"%9", 2, 440 * std::pow(2, 2 / 12.0) * 1.5},
        {"%-10", -10, 440 * std::pow(2, -10 / 12.0)},
        // plain numbers never pass as notes in this scale
        {"440", 0, 440},
        // bad text
        {"-5", equal, -1},
        {"%", equal, -1},
        {"%x", equal, -1},
        {"", equal, -1},
        {"k", equal, -1},
        {"nan", equal, -1},
        {"inf", equal, -1},
        {"-inf", equal, -1},
        {"%nan", 0, -1},
        {"%inf", equal, -1},
        {"1e400", equal, -1},
        {"1e308k", equal, -1},
        {"%1e6", equal, -1},
        {"%1e300", 0, -1},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        const double hz = kwo_parse_frequency_k(c.text, &end, c.key);
        // For bad text only the return value is checked, not where the end pointer is left.
        if (c.hz < 0) {
            EXPECT_EQ(hz, -1) << c.text;
            continue;
        }
        // The tolerance is relative, so for an expected 0 it shrinks to nothing and the result has
        // to be exact.
        EXPECT_NEAR(hz, c.hz, c.hz * 1e-12) << c.text << " key " << c.key;
        // Minus zero compares equal to zero and would pass the check above, yet the text -0 has to
        // give a positive zero.
        EXPECT_FALSE(std::signbit(hz)) << c.text;
        EXPECT_STREQ(end, c.rest) << c.text;
    }
    // The form without a key uses equal temperament and accepts a null end pointer. An octave is a
    // factor of exactly 2, hence the exact comparison.
    EXPECT_EQ(kwo_parse_frequency("%12", nullptr), 880);
}

TEST(frequency, random_texts_give_an_error_or_a_finite_frequency)
{
    static const char alphabet[] = "0123456789.%kABCDEFG#be-+ ";
    std::mt19937 random(99);
    for (int i = 0; i < 100000; ++i) {
        std::string text(random() % 9, ' ');
        for (char& c : text)
            c = alphabet[random() % (sizeof alphabet - 1)];
        // Half the rounds use equal temperament, the others a key from -12 to 12. The cast comes
        // before the subtraction because the generator's type is unsigned and would wrap instead
        // of going negative.
        const int key = random() % 2 ? INT_MAX : static_cast<int>(random() % 25) - 12;
        const char* end = nullptr;
        const double hz = kwo_parse_frequency_k(text.c_str(), &end, key);
        ASSERT_TRUE(hz == -1 || (std::isfinite(hz) && hz >= 0)) << text << " gave " << hz;
        // This holds for refused texts too: the end pointer is set on every path and never leaves
        // the text.
        ASSERT_TRUE(end >= text.c_str() && end <= text.c_str() + text.size()) << text;
    }
}

// ------------------------------------------------------------------- usage

TEST(usage_lines, joins_once_and_keeps_the_text)
{
    static const char* const lines[] = {"[-a] [gain]", "-a\t Use the thing", "gain\t In dB"};
    static const char* const other[] = {"else"};
    // The pointer has to start out null, which marks the text as not yet built.
    char* usage = nullptr;
    const char* first = kwo_usage_lines(&usage, lines, 3);
    EXPECT_STREQ(first, "[-a] [gain]\n-a\t Use the thing\ngain\t In dB");
    EXPECT_EQ(first, usage);
    // The second call gets different lines, but returns the first text at the same address, so the
    // lines are joined once and then reused.
    EXPECT_EQ(kwo_usage_lines(&usage, other, 1), first);
    EXPECT_STREQ(usage, "[-a] [gain]\n-a\t Use the thing\ngain\t In dB");
    // The joined text is a single heap block that the holder of the pointer releases with free.
    free(usage);

    char* single = nullptr;
    EXPECT_STREQ(kwo_usage_lines(&single, other, 1), "else");
    free(single);
}

TEST(usage, names_the_effect)
{
    zt::message_capture messages;
    // The braces zero the whole struct, so the fields not set here are null or 0. Both calls
    // return ZUV_EOF, with or without a usage text; only the message differs.
    zuv_effect_t effect{};
    effect.handler.name = "thing";
    effect.handler.usage = "[-x] level";
    EXPECT_EQ(kwo_usage(&effect), ZUV_EOF);
    effect.handler.usage = nullptr;
    EXPECT_EQ(kwo_usage(&effect), ZUV_EOF);
    EXPECT_TRUE(messages.contains("thing: usage: [-x] level"));
    EXPECT_TRUE(messages.contains("thing: this effect takes no parameters"));
}

// ------------------------------------------------------------- wave tables

template <class T, size_t N>
void expect_table(const T (&table)[N], const std::array<double, N>& expected, const char* what)
{
    // N is deduced from both the table and the expected values, so a length mismatch does not
    // compile.
    for (size_t i = 0; i < N; ++i)
        EXPECT_NEAR(table[i], expected[i], 1e-6) << what << " [" << i << "]";
}

TEST(wave_table, sine_and_triangle_with_phases)
{
    const double pi = std::acos(-1.0);
    double sine[4];
    kwo_generate_wave_table(ZUV_WAVE_SINE, ZUV_DOUBLE, sine, 4, -1, 1, 0);
    expect_table(sine, {0, 1, 0, -1}, "sine");
    kwo_generate_wave_table(ZUV_WAVE_SINE, ZUV_DOUBLE, sine, 4, -1, 1, pi);
    expect_table(sine, {0, -1, 0, 1}, "sine, phase pi");
    // A phase of -pi starts the table at -1, as 3 pi / 2 would, and does not match the row for pi.
    // Changing how negative phases are handled would show up here.
    kwo_generate_wave_table(ZUV_WAVE_SINE, ZUV_DOUBLE, sine, 4, -1, 1, -pi);
    expect_table(sine, {-1, 0, 1, 0}, "sine, phase -pi");
    // 9 pi is four whole turns beyond pi, so the table has to equal the one for pi.
    kwo_generate_wave_table(ZUV_WAVE_SINE, ZUV_DOUBLE, sine, 4, -1, 1, 9 * pi);
    expect_table(sine, {0, -1, 0, 1}, "sine, phase 9 pi");

    float triangle[8];
    kwo_generate_wave_table(ZUV_WAVE_TRIANGLE, ZUV_FLOAT, triangle, 8, 0, 1, 0);
    expect_table(triangle, {0.5, 0.75, 1, 0.75, 0.5, 0.25, 0, 0.25}, "triangle");
    // A quarter turn of 8 entries is 2, so the table is the previous one starting from its third
    // entry.
    kwo_generate_wave_table(ZUV_WAVE_TRIANGLE, ZUV_FLOAT, triangle, 8, 0, 1, pi / 2);
    expect_table(triangle, {1, 0.75, 0.5, 0.25, 0, 0.25, 0.5, 0.75}, "triangle, phase pi/2");
}

TEST(wave_table, integer_tables_round_half_away_from_zero)
{
    int16_t shorts[4];
    // The peaks fall on 2.5 and -2.5, exactly between two integers, and must go outwards to 3 and
    // -3.
    kwo_generate_wave_table(ZUV_WAVE_TRIANGLE, ZUV_SHORT, shorts, 4, -2.5, 2.5, 0);
    EXPECT_EQ(shorts[0], 0);
    EXPECT_EQ(shorts[1], 3);
    EXPECT_EQ(shorts[2], 0);
    EXPECT_EQ(shorts[3], -3);

    int32_t ints[4];
    // The limits are the widest symmetric ones for 32 bits, so rounding at the peaks must not step
    // past them.
    kwo_generate_wave_table(ZUV_WAVE_SINE, ZUV_INT, ints, 4, -2147483647.0, 2147483647.0, 0);
    EXPECT_EQ(ints[0], 0);
    EXPECT_EQ(ints[1], 2147483647);
    EXPECT_EQ(ints[3], -2147483647);
}

TEST(wave_table, shapes_are_found_by_name)
{
    // Shapes can be shortened, as tri for triangle, and case does not matter, as SINE shows; an
    // unknown name gives null.
    const kwo_enum_item* item = kwo_find_enum_text("tri", kwo_get_wave_enum(), 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->value, unsigned(ZUV_WAVE_TRIANGLE));
    item = kwo_find_enum_text("SINE", kwo_get_wave_enum(), 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->value, unsigned(ZUV_WAVE_SINE));
    EXPECT_EQ(kwo_find_enum_text("square", kwo_get_wave_enum(), 0), nullptr);
}

// -------------------------------------------------------------- data files

// Gives standard input back to nobody, whatever a test left.
struct stdin_guard {
    // Being a destructor, this also runs when an assertion ends the test early. Otherwise the
    // global would still name a user, and later tests in the same process would find standard
    // input taken.
    ~stdin_guard() { zuv_globals.stdin_in_use_by = nullptr; }
};

zuv_effect_t named_effect(const char* name)
{
    zuv_effect_t effect{};
    effect.handler.name = name;
    return effect;
}

TEST(input_file, standard_input_has_one_user)
{
    stdin_guard guard;
    zt::message_capture messages;
    zuv_effect_t first = named_effect("noisered");
    zuv_effect_t second = named_effect("fir");
    // Both "-" and a null name ask for standard input, and the first effect to do so is recorded
    // by name as its user.
    EXPECT_EQ(kwo_open_input_file(&first, "-", zuv_false), stdin);
    EXPECT_STREQ(zuv_globals.stdin_in_use_by, "noisered");
    EXPECT_EQ(kwo_open_input_file(&second, "-", zuv_false), nullptr);
    EXPECT_EQ(kwo_open_input_file(&second, nullptr, zuv_true), nullptr);
    EXPECT_TRUE(messages.contains("fir: stdin already in use by `noisered'"));
    // A refused request must not change the recorded user.
    EXPECT_STREQ(zuv_globals.stdin_in_use_by, "noisered");

    // Clearing the global is all it takes to release standard input, after which the other effect
    // can claim it.
    zuv_globals.stdin_in_use_by = nullptr;
    EXPECT_EQ(kwo_open_input_file(&second, nullptr, zuv_true), stdin);
    EXPECT_STREQ(zuv_globals.stdin_in_use_by, "fir");
}

TEST(input_file, opens_the_named_file_or_says_why_not)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("profile.txt");
    zt::write_file(path, "Channel 0: 1.5\n");
    zuv_effect_t effect = named_effect("noisered");

    // The same line has to come back in both modes, so the flag must not affect plain text read
    // this way.
    for (zuv_bool text_mode : {zuv_false, zuv_true}) {
        FILE* file = kwo_open_input_file(&effect, path.c_str(), text_mode);
        ASSERT_NE(file, nullptr);
        char line[32] = {};
        ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
        EXPECT_STREQ(line, "Channel 0: 1.5\n");
        std::fclose(file);
    }
    // Opening a named file must not mark standard input as used. This also relies on earlier tests
    // having cleared the global.
    EXPECT_EQ(zuv_globals.stdin_in_use_by, nullptr);

    zt::message_capture messages;
    const std::string missing = dir.file("missing");
    // The message has to carry both the path and the system's own reason, which here is the
    // standard text for a file that does not exist.
    EXPECT_EQ(kwo_open_input_file(&effect, missing.c_str(), zuv_false), nullptr);
    EXPECT_TRUE(messages.contains("noisered: couldn't open file " + missing +
                                  ": No such file or directory"));
}

}  // namespace
