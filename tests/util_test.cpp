// Allocation, text helpers, keyword tables, number formatting and temporary files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"
#include "core/json.h"

// Under AddressSanitizer an impossible allocation aborts instead of returning
// null unless the allocator is told otherwise; the exhaustion tests need null.
#if defined(__SANITIZE_ADDRESS__)
#define ZUV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature instead of a predefined macro. The query sits
// in an #if of its own because a preprocessor without __has_feature could not parse the call, even
// behind a defined() test on the same line.
#define ZUV_TEST_ASAN 1
#endif
#endif
#ifdef ZUV_TEST_ASAN
// The sanitizer runtime looks this function up by its exact C name while it starts, so it needs C
// linkage and must stay outside the unnamed namespace below.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------- allocation

TEST(Allocation, ZeroSizedRequestsStillGiveUsableBlocks)
{
    char* one = static_cast<char*>(kwo_malloc(0));
    ASSERT_NE(one, nullptr);
    one[0] = 'x';  // the one byte is ours (the sanitizer build checks)
    free(one);

    unsigned char* zeroed = static_cast<unsigned char*>(kwo_calloc(0, 0));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[0], 0);
    free(zeroed);

    // The argument counts elements, not bytes: the loop reads 64 whole ints and expects the block
    // to arrive zeroed.
    int* ints = kwo_valloc<int>(64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(ints[i], 0);
    free(ints);
}

// One block goes through the three uses of a resize in turn: from null it is allocated, then it
// grows, then size 0 releases it, so nothing is left to free afterwards.
TEST(Allocation, ReallocGrowsFreesAndAllocates)
{
    char* p = static_cast<char*>(kwo_realloc(nullptr, 4));
    ASSERT_NE(p, nullptr);
    // Four bytes take in the terminating null, so the string comparison after the growth to 1 MiB
    // also proves that the end of the old contents was carried over.
    memcpy(p, "abc", 4);
    p = static_cast<char*>(kwo_realloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    // Resizing to nothing frees; a leak or double free shows in the sanitizer build.
    EXPECT_EQ(kwo_realloc(p, 0), nullptr);

    char* copy = kwo_strdup("a copy");
    EXPECT_STREQ(copy, "a copy");
    free(copy);
}

// Held here so that the leak checker sees the block the failed resize keeps.
void* volatile resized_block = nullptr;

// Runs in the child process of a death test. An allocator that wrongly returned would reach the
// exit(0) at the end, and the status 0 would fail the expected 2.
void exhaust(int which)
{
    // The death test matches what the child writes to standard error, so the library's own handler
    // and a verbosity that lets failures through are set here, whatever the process had before.
    zuv_globals.output_message_handler = kwo_output_message;
    zuv_globals.verbosity = 2;
    const size_t huge = std::numeric_limits<size_t>::max();
    switch (which) {
    case 0:
        kwo_malloc(huge);
        break;
    case 1:
        // The product does not fit in size_t. With 64 bits, (2^63 - 1) * 4 wraps to 2^64 - 4,
        // which is itself far too large to allocate, so the request fails whether or not the
        // multiplication is checked.
        kwo_calloc(huge / 2, 4);
        break;
    case 2:
        resized_block = kwo_malloc(16);
        kwo_realloc(resized_block, huge);
        break;
    default:
        kwo_strdup("unreachable");
        break;
    }
    exit(0);
}

// Each EXPECT_EXIT runs its statement in a child process, so neither the exit nor the changed
// globals reach the other tests. The DeathTest suffix makes googletest run this suite ahead of the
// ordinary ones.
TEST(AllocationDeathTest, ExhaustionSaysOutOfMemoryAndExitsWithTwo)
{
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        EXPECT_EXIT(exhaust(which), ::testing::ExitedWithCode(2), "xmalloc: out of memory\n");
    }
}

// -------------------------------------------------------------------- text

TEST(Text, CaseInsensitiveComparison)
{
    EXPECT_EQ(kwo_strcasecmp("WaVe", "wave"), 0);
    EXPECT_LT(kwo_strcasecmp("abc", "ABD"), 0);
    EXPECT_GT(kwo_strcasecmp("abd", "ABC"), 0);
    // A string that is a prefix of the other sorts first, whatever the case of the letters they
    // share.
    EXPECT_LT(kwo_strcasecmp("ab", "ABC"), 0);
    EXPECT_GT(kwo_strcasecmp("abc", "AB"), 0);
    EXPECT_EQ(kwo_strcasecmp("", ""), 0);
    // Letters fold to lower case as in the standard comparison, so '[' (between
    // 'Z' and 'a') sorts before both A and a.
    EXPECT_LT(kwo_strcasecmp("[", "A"), 0);
    EXPECT_LT(kwo_strcasecmp("[", "a"), 0);
    EXPECT_NE(kwo_strcasecmp("\xC9", "\xE9"), 0);  // no folding beyond ASCII

    // The limit ends the comparison after "RIFF"; with 5 the differing 'x' and 'a' come into it. A
    // limit past both ends stops at the terminators, and a limit of 0 makes any two strings equal.
    EXPECT_EQ(kwo_strncasecmp("RIFFxyz", "riffabc", 4), 0);
    EXPECT_NE(kwo_strncasecmp("RIFFxyz", "riffabc", 5), 0);
    EXPECT_EQ(kwo_strncasecmp("ab", "AB", 10), 0);
    EXPECT_LT(kwo_strncasecmp("a", "AB", 10), 0);
    EXPECT_EQ(kwo_strncasecmp("x", "y", 0), 0);
}

TEST(Text, Ends)
{
    // The comparison is case-sensitive, an empty ending fits every string, and an ending longer
    // than the string is refused rather than compared from before its start.
    struct {
        const char* str;
        const char* end;
        bool expected;
    } const cases[] = {
        {"song.wav", ".wav", true},  {"song.wav", ".WAV", false}, {"song.wav", "", true},
        {"", "", true},              {"wav", "song.wav", false},  {"song.wav", "song.wav", true},
        {"song.wavx", ".wav", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kwo_strends(c.str, c.end) == zuv_true, c.expected) << c.str << " / " << c.end;
}

TEST(Text, FileExtension)
{
    // Only a dot after the last slash counts, and the last such dot wins. A leading dot counts
    // too, so ".profile" has an extension, and a trailing dot gives an empty extension, which is
    // not the same as none.
    struct {
        const char* path;
        const char* extension;  // null: none
    } const cases[] = {
        {"song.wav", "wav"},         {"a/b.c/song.tar.gz", "gz"}, {"dir.d/file", nullptr},
        {".profile", "profile"},     {"name.", ""},               {"plain", nullptr},
        {"dir/", nullptr},           {"", nullptr},               {"/x/.hidden.au", "au"},
    };
    for (const auto& c : cases) {
        const char* got = kwo_find_file_extension(c.path);
        if (!c.extension)
            EXPECT_EQ(got, nullptr) << c.path;
        else
            EXPECT_STREQ(got, c.extension) << c.path;
    }
}

// ------------------------------------------------------------ enumerations

const kwo_enum_item sides[] = {{"left", 1}, {"lower", 2}, {"right", 3}, {nullptr, 0}};
// Both texts stand for the value 1, so a prefix that fits both is not ambiguous and the first
// entry is taken.
const kwo_enum_item synonyms[] = {{"b", 1}, {"bb", 1}, {nullptr, 0}};
// The ambiguity between "mono" and "mode" is found before the exact "mo".
const kwo_enum_item early_ambiguity[] = {{"mono", 1}, {"mode", 2}, {"mo", 3}, {nullptr, 0}};
// For "g", the prefix match on "gain" is replaced by the exact entry at index 1 before "guess",
// with its different value, is reached. For "ga", "gainer" also fits but has the same value as
// "gain", so index 0 stands.
const kwo_enum_item aliases[] = {{"gain", 1}, {"g", 1}, {"guess", 2}, {"gainer", 1}, {nullptr, 0}};

// Text may be shortened to a prefix as long as the entries it fits share one value; an exact match
// ends the search, but only if no conflict came earlier in the table. An empty text is a prefix of
// everything, so it fails in the first table and finds index 0 in the synonyms.
TEST(Enumeration, FindText)
{
    struct {
        const char* text;
        const kwo_enum_item* table;
        int flags;
        int expected_index;  // -1: absent
    } const cases[] = {
        {"L", sides, kwo_find_enum_item_none, -1},  // left or lower
        {"le", sides, kwo_find_enum_item_none, 0},
        {"LO", sides, kwo_find_enum_item_none, 1},
        {"RIGHT", sides, kwo_find_enum_item_none, 2},
        {"LEFT", sides, kwo_find_enum_item_case_sensitive, -1},
        {"left", sides, kwo_find_enum_item_case_sensitive, 0},
        {"lefty", sides, kwo_find_enum_item_none, -1},
        {"x", sides, kwo_find_enum_item_none, -1},
        {"", sides, kwo_find_enum_item_none, -1},
        {"b", synonyms, kwo_find_enum_item_none, 0},
        {"", synonyms, kwo_find_enum_item_none, 0},
        {"bb", synonyms, kwo_find_enum_item_none, 1},
        {"mo", early_ambiguity, kwo_find_enum_item_none, -1},
        {"mon", early_ambiguity, kwo_find_enum_item_none, 0},
        {"ga", aliases, kwo_find_enum_item_none, 0},      // gain and gainer are one value
        {"g", aliases, kwo_find_enum_item_none, 1},       // exact
        {"gai", aliases, kwo_find_enum_item_none, 0},
        {"gu", aliases, kwo_find_enum_item_none, 2},
    };
    for (const auto& c : cases) {
        // The result points into the table itself, so comparing addresses checks which entry was
        // chosen, not just its value: aliases with equal values stay distinguishable.
        const kwo_enum_item* got = kwo_find_enum_text(c.text, c.table, c.flags);
        const kwo_enum_item* expected = c.expected_index < 0 ? nullptr : &c.table[c.expected_index];
        EXPECT_EQ(got, expected) << "`" << c.text << "' flags " << c.flags;
    }
}

// Where several entries share a value, the first is returned, so table order decides which name a
// value is shown under.
TEST(Enumeration, FindValue)
{
    EXPECT_EQ(kwo_find_enum_value(1, aliases), &aliases[0]);
    EXPECT_EQ(kwo_find_enum_value(2, aliases), &aliases[2]);
    EXPECT_EQ(kwo_find_enum_value(9, aliases), nullptr);
}

TEST(Enumeration, OptionReportsTheChoices)
{
    const kwo_enum_item ab[] = {{"a", 10}, {"b", 20}, {nullptr, 0}};
    zt::message_capture messages;
    EXPECT_EQ(kwo_enum_option('t', "B", ab), 20);
    EXPECT_TRUE(messages.lines().empty());

    // An unknown choice returns the largest int, 2147483647, so no table entry may use that value
    // if callers are to tell the two apart.
    EXPECT_EQ(kwo_enum_option('t', "x", ab), 2147483647);
    ASSERT_EQ(messages.lines().size(), 1u);
    EXPECT_EQ(messages.lines()[0], "1 util: -t: `x' is not one of: a, b.");
}

// -------------------------------------------------------- number formatting

TEST(NumberFormatting, SigFigs3)
{
    // Whole numbers below 1000 print plainly, larger ones take a suffix for each factor of 1000.
    // Rounding comes before the suffix is chosen: 999999 becomes 1.00M, not 1000k. Y is the last
    // suffix, so 1e26 is still 100Y while 1e27 falls back to an exponent.
    struct {
        double number;
        const char* text;
    } const cases[] = {
        {0, "0"},           {5, "5"},           {12.5, "12.5"},       {100, "100"},
        {999, "999"},       {1000, "1.00k"},    {1234, "1.23k"},      {12345, "12.3k"},
        {123456, "123k"},   {1234567, "1.23M"}, {999999, "1.00M"},    {0.5, "0.500"},
        {44100, "44.1k"},   {1411200, "1.41M"}, {2.5e9, "2.50G"},     {1e24, "1.00Y"},
        {1e26, "100Y"},     {1e27, "1.00e+27"}, {1e-5, "1.00e-05"},   {0.001, "0.00100"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(kwo_sigfigs3(c.number), c.text) << c.number;
}

// Nine characters and the terminator are the most a result may take. "1.00e+300" just fits, but a
// negative number with a three-digit exponent would need ten characters in full, so it cannot come
// out whole.
TEST(NumberFormatting, SigFigs3NeverOverflowsItsBuffer)
{
    const double hostile[] = {
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),      std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(), -5, -1234.5, 4294967296.0 * 1e6,
    };
    for (double number : hostile) {
        const char* text = kwo_sigfigs3(number);
        EXPECT_LT(strlen(text), 10u) << number;
    }
    EXPECT_STREQ(kwo_sigfigs3(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_STREQ(kwo_sigfigs3(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_STREQ(kwo_sigfigs3(1e300), "1.00e+300");
    // The short form of whole numbers does not extend to negative ones: 5 prints as "5" but -5
    // keeps its two decimals.
    EXPECT_STREQ(kwo_sigfigs3(-5), "-5.00");

    // The percent sign takes one of the nine places: 123456 still fits in exponent form, while the
    // largest double would need ten characters.
    for (double percentage : {-1e300, std::numeric_limits<double>::max(), 123456.0})
        EXPECT_LT(strlen(kwo_sigfigs3p(percentage)), 10u) << percentage;
    EXPECT_STREQ(kwo_sigfigs3p(std::numeric_limits<double>::quiet_NaN()), "nan%");
}

TEST(NumberFormatting, SigFigs3Percent)
{
    // Unlike the plain form, whole numbers keep their trailing zeros here, so 5 gives 5.00%.
    // Rounding can add a digit before the point: 99.99 gives 100%.
    struct {
        double percentage;
        const char* text;
    } const cases[] = {
        {5, "5.00%"}, {12.34, "12.3%"}, {100, "100%"}, {0, "0.00%"}, {1.234, "1.23%"},
        {99.99, "100%"}, {250.4, "250%"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(kwo_sigfigs3p(c.percentage), c.text) << c.percentage;
}

// Results live in static buffers used in rotation. The pointers are gathered first and read only
// afterwards, so a buffer reused too early would show a later number's text. The interleaved calls
// also show that the two functions do not use up each other's sixteen.
TEST(NumberFormatting, SixteenResultsLiveAtOnce)
{
    std::vector<const char*> figures, percents;
    for (int i = 0; i < 16; ++i) {
        figures.push_back(kwo_sigfigs3(1000.0 * (i + 1)));
        percents.push_back(kwo_sigfigs3p(i + 1));
    }
    for (int i = 0; i < 16; ++i) {
        // Three figures leave two decimals up to 9 and one from 10 on: i = 8 gives 9.00k and i = 9
        // gives 10.0k.
        EXPECT_EQ(figures[i], std::to_string(i + 1) + (i < 9 ? ".00k" : ".0k"));
        EXPECT_EQ(percents[i], std::to_string(i + 1) + (i < 9 ? ".00%" : ".0%"));
    }
    // The seventeenth result reuses the first buffer.
    EXPECT_EQ(kwo_sigfigs3(7), figures[0]);
    // The old pointer now reads the new text, so a caller must copy any result it keeps for longer
    // than sixteen calls.
    EXPECT_STREQ(figures[0], "7");
    EXPECT_EQ(kwo_sigfigs3p(7), percents[0]);
}

// ---------------------------------------------------------- temporary files

class TmpFile : public ::testing::Test {
protected:
    void SetUp() override { saved_ = zuv_globals.tmp_path; }
    // googletest calls this even when an ASSERT has ended the test early, so the global path is
    // put back and the copy freed on every way out.
    void TearDown() override
    {
        free(owned_);
        zuv_globals.tmp_path = saved_;
    }
    // The global holds a bare pointer, so the fixture keeps its own copy alive until the next call
    // or the end of the test. Null is passed on as null, meaning no folder is set.
    void use_tmp_path(const char* path)
    {
        free(owned_);
        owned_ = path ? kwo_strdup(path) : nullptr;
        zuv_globals.tmp_path = owned_;
    }
    void use_tmp_path(const std::string& path) { use_tmp_path(path.c_str()); }

private:
    // Borrowed from the global and handed back as it was; it is never freed here, unlike owned_.
    char* saved_ = nullptr;
    char* owned_ = nullptr;
};

// A failed ASSERT returns from this helper only, not from the test that called it, which is why
// callers check the pointer again before closing the file.
void expect_read_write(FILE* file)
{
    ASSERT_NE(file, nullptr);
    const std::string data(10000, 'z');
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
    // C requires repositioning between writing and reading on the same stream; this also goes back
    // to the start of the data.
    rewind(file);
    std::string back(data.size(), '\0');
    ASSERT_EQ(fread(back.data(), 1, back.size(), file), back.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(fgetc(file), EOF);
}

bool folder_empty(const std::string& path)
{
    return fs::is_empty(path);
}

TEST_F(TmpFile, InFolderIsUnlinkedAndWorks)
{
    zt::scratch_dir dir;
    use_tmp_path(dir.path());
    zt::message_capture messages;
    FILE* file = kwo_tmpfile();
    ASSERT_NE(file, nullptr);
    // The file is still open here, so its name must already have been removed: the data then
    // disappears on close, or if the program dies.
    EXPECT_TRUE(folder_empty(dir.path()));
    expect_read_write(file);
    fclose(file);
    EXPECT_TRUE(folder_empty(dir.path()));
    ASSERT_EQ(messages.lines().size(), 1u);
    // The message is this prefix, the six characters mkstemp puts in place of its XXXXXX, and the
    // suffix. The random part cannot be predicted, so the start, the end and the total length are
    // checked separately.
    const std::string expected = "4 libzuv_i: mkstemp, name=" + dir.path() + "/libZuV.tmp.";
    EXPECT_EQ(messages.lines()[0].rfind(expected, 0), 0u) << messages.lines()[0];
    EXPECT_TRUE(kwo_strends(messages.lines()[0].c_str(), " (unlinked)"));
    EXPECT_EQ(messages.lines()[0].size(), expected.size() + 6 + strlen(" (unlinked)"));
}

TEST_F(TmpFile, LongFolderName)
{
    zt::scratch_dir dir;
    // Eight levels of 201 characters add 1608 to the path, while each name stays under the usual
    // limit of 255. A fixed buffer of a few hundred bytes for the name would not hold it.
    std::string deep = dir.path();
    for (int i = 0; i < 8; ++i)
        deep += "/" + std::string(200, 'a' + i);
    fs::create_directories(deep);
    use_tmp_path(deep);
    FILE* file = kwo_tmpfile();
    expect_read_write(file);
    if (file)
        fclose(file);
    EXPECT_TRUE(folder_empty(deep));
}

// A folder that was asked for but cannot be used is an error; there is no silent fallback to the
// anonymous file that an unset folder gets.
TEST_F(TmpFile, UnusableFolderGivesNull)
{
    zt::scratch_dir dir;
    use_tmp_path(dir.file("missing"));
    EXPECT_EQ(kwo_tmpfile(), nullptr);
    // Longer than any path the system accepts.
    use_tmp_path(dir.path() + "/" + std::string(8000, 'x'));
    EXPECT_EQ(kwo_tmpfile(), nullptr);
}

TEST_F(TmpFile, NoFolderUsesAnonymousFile)
{
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        zt::message_capture messages;
        use_tmp_path(path);
        FILE* file = kwo_tmpfile();
        expect_read_write(file);
        if (file)
            fclose(file);
        EXPECT_EQ(messages.lines(), std::vector<std::string>{"4 libzuv_i: tmpfile()"});
    }
}

// ------------------------------------------------------ optional functions

int real_function_called = 0;
int stub_function_called = 0;
// The tests tell these two apart by address alone, and their differing bodies keep them distinct
// even where identical functions are merged.
void real_function() { ++real_function_called; }
void stub_function() { ++stub_function_called; }

TEST(OptionalFunctions, LinkedOrStandIn)
{
    const kwo_dlfunction_info infos[] = {
        {"encode", real_function, stub_function},
        {"flush", nullptr, stub_function},
        {nullptr, nullptr, nullptr},
    };
    kwo_dlptr selected[2] = {};
    // Starts as a non-null value so that the null expected below proves the call wrote to it. The
    // close at the end must then accept a null handle.
    kwo_dlhandle dl = &dl;
    EXPECT_EQ(kwo_open_dllibrary(1, "codec library", nullptr, infos, selected, &dl), 0);
    EXPECT_EQ(dl, nullptr);
    ASSERT_EQ(selected[0], real_function);
    ASSERT_EQ(selected[1], stub_function);
    kwo_close_dllibrary(dl);
}

TEST(OptionalFunctions, MissingFunctionClearsEverySlot)
{
    // "tag" has neither function, so the whole call fails, although the rows on both sides of it
    // could be filled.
    const kwo_dlfunction_info infos[] = {
        {"encode", real_function, nullptr},
        {"tag", nullptr, nullptr},
        {"flush", nullptr, stub_function},
        {nullptr, nullptr, nullptr},
    };
    const std::string text =
        "Unable to load codec library (static) function \"tag\". (Dynamic library support not "
        "configured.)";
    for (int show_error : {1, 0}) {
        zt::message_capture messages;
        // Every slot starts filled, so finding null in all three shows that the slots before and
        // after the missing function were cleared too, and no caller can use half a set.
        kwo_dlptr selected[3] = {stub_function, stub_function, stub_function};
        kwo_dlhandle dl = &dl;
        EXPECT_EQ(kwo_open_dllibrary(show_error, "codec library", nullptr, infos, selected, &dl),
                  1);
        EXPECT_EQ(dl, nullptr);
        for (kwo_dlptr f : selected)
            EXPECT_EQ(f, nullptr);
        // The flag changes only the level of the message, from 1 to 3; the text, the return value
        // and the cleared slots stay the same.
        const std::string level = show_error ? "1 " : "3 ";
        EXPECT_EQ(messages.lines(),
                  std::vector<std::string>{level + "libzuv_i: " + text});
    }
}

}  // namespace

// ------------------------------------------------------------------- JSON

namespace {

// The writer is finished and destroyed in its inner scope before the file is rewound. The
// character is read into an int so that a byte of 0xFF is not taken for EOF.
std::string json_of(void (*write)(kwo_json_writer&), bool pretty)
{
    std::FILE* f = std::tmpfile();
    {
        kwo_json_writer json(f, pretty);
        write(json);
        json.finish();
    }
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

void nested_report(kwo_json_writer& json)
{
    json.begin_object();
    json.key("file").value("a \"q\"\\b\n\x01.wav");
    json.key("rate").value(44100);
    json.key("level").value(-0.1);
    // JSON has no way to write an infinity, so this must come out as null.
    json.key("floor").value(-HUGE_VAL);
    json.key("third").value(1.0 / 3);
    // This is 2^64 - 1, which a double cannot hold exactly: the writer has to keep integers apart
    // from floating-point values, and unsigned from signed.
    json.key("big").value(std::uint64_t{18446744073709551615u});
    json.key("ok").value(true);
    json.key("empty").begin_array();
    json.end_array();
    json.key("channels").begin_array();
    json.begin_object();
    json.key("n").value(1);
    json.end_object();
    json.begin_object();
    json.end_object();
    json.end_array();
    json.end_object();
}

}  // namespace

TEST(Json, WritesWhatAParserReadsBack)
{
    const std::string compact = json_of(nested_report, false);
    EXPECT_EQ(compact,
              "{\"file\":\"a \\\"q\\\"\\\\b\\n\\u0001.wav\",\"rate\":44100,\"level\":-0.1,"
              "\"floor\":null,\"third\":0.3333333333333333,\"big\":18446744073709551615,"
              "\"ok\":true,\"empty\":[],\"channels\":[{\"n\":1},{}]}\n");
    // The indented form is the same document.
    const std::string pretty = json_of(nested_report, true);
    EXPECT_NE(pretty, compact);
    std::string squeezed;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        // A quote after a backslash is part of the text and does not end the string. This holds as
        // long as no string in the report ends in a backslash, since its escaped form would stand
        // right before the closing quote.
        if (c == '"' && (i == 0 || pretty[i - 1] != '\\'))
            in_string = !in_string;
        // Blanks are dropped only between tokens; those inside strings, as in the file name,
        // belong to the document.
        if (in_string || (c != ' ' && c != '\n'))
            squeezed += c;
    }
    // The squeezing also removed the newline that ends the document, so it is added back before
    // comparing.
    EXPECT_EQ(squeezed + "\n", compact);
}

TEST(Json, NumbersReadBackExactly)
{
    // Includes the smallest negative subnormal and values without a finite binary form; equality
    // is exact, so the writer must give enough digits for each.
    for (const double number : {0.1, 1.0 / 3, 2.0 / 3, 1e300, -5e-324, 0.0, 12345.678901234567}) {
        std::FILE* f = std::tmpfile();
        {
            kwo_json_writer json(f, false);
            json.value(number);
        }
        std::rewind(f);
        char text[64] = {};
        ASSERT_TRUE(std::fgets(text, sizeof text, f));
        std::fclose(f);
        EXPECT_EQ(std::strtod(text, nullptr), number) << text;
    }
}

// A document must be UTF-8: well-formed sequences pass as they are, and every
// byte of anything else (Latin-1 text, a cut sequence, overlong forms,
// surrogates, past U+10FFFF) becomes the replacement character.
TEST(Json, TextThatIsNotUtf8BecomesReplacementCharacters)
{
    const struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \x7f", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \x7f\""},
        {"caf\xe9", "\"caf\\ufffd\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},
        {"\x80x", "\"\\ufffdx\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xf5", "\"\\ufffd\""},
        {"\xe9\"", "\"\\ufffd\\\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kwo_json_quote(c.text), c.quoted) << c.text;
}
