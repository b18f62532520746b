// The option scanner: short clusters, long names and their abbreviations,
// long-only mode, and the diagnostics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// The order matters: "inputs" stands before "in", and "in" before "input", so an exact name has to
// win over a longer one already met. "buffer" and "bits" share a first letter to make an
// abbreviation ambiguous, and "x" is one letter long to compete with a short option. The null name
// ends the table.
const kwo_option_t long_table[] = {
    {"buffer", kwo_option_arg_required, nullptr, 'B'},  // 0
    {"bits", kwo_option_arg_none, nullptr, 'i'},        // 1
    {"level", kwo_option_arg_optional, nullptr, 'L'},   // 2
    {"inputs", kwo_option_arg_none, nullptr, 'I'},      // 3
    {"in", kwo_option_arg_none, nullptr, 'n'},          // 4
    {"input", kwo_option_arg_none, nullptr, 'p'},       // 5
    {"x", kwo_option_arg_none, nullptr, 'X'},           // 6
    {nullptr, kwo_option_arg_none, nullptr, 0},
};

// One scan written as tokens, one per call:
//   "b"       the short option b (`opt` is b), "b=x" with the argument x
//   "B#0"     the long option returned as 'B', entry 0; "B=10#0" with an argument
//   "?q"      '?' with `opt` q ("?" alone when `opt` is 0, as after a long option)
//   ":b"      ':' (missing argument, option string starting with ':')
//   "end@3"   -1, with `ind` then 3 (argv[0] is the program name)
std::string describe(int result, const kwo_getopt_t& state)
{
    if (result == -1)
        return std::string("end@").append(std::to_string(state.ind));
    // A result that is not a printable character is written as a number. That covers the 0
    // returned when an entry stores its value through a flag pointer.
    std::string token = result > ' ' && result < 127 ? std::string(1, static_cast<char>(result))
                                                     : std::to_string(result);
    if ((result == '?' || result == ':') && state.opt)
        token += static_cast<char>(state.opt);
    // Tests for a null pointer, not for an empty string, so "--buffer=" shows as "B=" and differs
    // from having no argument.
    if (state.arg)
        token.append("=").append(state.arg);
    if (state.lngind >= 0)
        token.append("#").append(std::to_string(state.lngind));
    return token;
}

// One complete scan: the token for each call, ending with the "end@" token, and the diagnostics
// issued along the way.
struct scan_result {
    std::vector<std::string> tokens;
    std::vector<std::string> messages;
};

// Runs the scanner from index 1 over a program name plus args. The capture is set up before the
// scanner is initialised, so diagnostics from either step are collected.
scan_result scan(const char* shortopts, const kwo_option_t* longopts, int flags,
                 const std::vector<std::string>& args)
{
    std::vector<std::string> storage{"prog"};
    storage.insert(storage.end(), args.begin(), args.end());
    // These point into the strings of storage, which must not grow from here on, or the pointers
    // would dangle.
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back(a.data());
    // The closing null is not counted in the argc passed below, which comes from storage.size().
    argv.push_back(nullptr);

    zt::message_capture messages;
    kwo_getopt_t state;
    kwo_getopt_init(static_cast<int>(storage.size()), argv.data(), shortopts, longopts, flags, 1,
                    &state);
    scan_result r;
    // The limit turns a scanner that never finishes into a failed comparison, with the "end@"
    // token absent, instead of a hang.
    for (int calls = 0; calls < 20; ++calls) {
        const int result = kwo_getopt(&state);
        r.tokens.push_back(describe(result, state));
        if (result == -1)
            break;
    }
    r.messages = messages.lines();
    return r;
}

struct scan_case {
    const char* what;
    const char* shortopts;
    const kwo_option_t* longopts;
    int flags;
    std::vector<std::string> args;
    std::vector<std::string> tokens;
    std::vector<std::string> messages;  // "2 getopt: " is added in front of each
};

// Without this flag the scanner returns the same results but prints nothing, which the "silent"
// cases check by passing 0.
constexpr int loud = kwo_getopt_flag_opterr;
constexpr int loud_longonly = kwo_getopt_flag_opterr | kwo_getopt_flag_longonly;

// Results and messages are compared as whole lists, so an extra, lacking or reordered diagnostic
// fails a case just as a wrong token does.
void run_cases(const std::vector<scan_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const scan_result r = scan(c.shortopts, c.longopts, c.flags, c.args);
        EXPECT_EQ(r.tokens, c.tokens);
        std::vector<std::string> expected_messages;
        for (const auto& m : c.messages)
            expected_messages.push_back("2 getopt: " + m);
        EXPECT_EQ(r.messages, expected_messages);
    }
}

TEST(Getopt, ShortOptions)
{
    // In each case the program name occupies index 0, so two words end at 3. A missing argument
    // moves the index one further than there are words: "-ab" alone ends at 3 although argc is 2.
    // Callers must therefore test for ind being below argc, not for equality. After an unknown
    // letter the scan goes on within the same cluster, as "-aqb" shows.
    run_cases({
        {"separate argument", "ab:", nullptr, loud, {"-ab", "x"}, {"a", "b=x", "end@3"}, {}},
        {"attached argument", "ab:", nullptr, loud, {"-abx"}, {"a", "b=x", "end@2"}, {}},
        {"double dash ends options", "ab:", nullptr, loud, {"-a", "--", "-b"},
         {"a", "end@3"}, {}},
        {"lone dash is an operand", "ab:", nullptr, loud, {"-", "-a"}, {"end@1"}, {}},
        {"word is an operand", "ab:", nullptr, loud, {"word", "-a"}, {"end@1"}, {}},
        {"no arguments", "ab:", nullptr, loud, {}, {"end@1"}, {}},
        {"operands are not permuted", "ab:", nullptr, loud, {"-a", "in.wav", "-a"},
         {"a", "end@2"}, {}},
        {"argument may start with a dash", "ab:", nullptr, loud, {"-b", "-a", "-a"},
         {"b=-a", "a", "end@4"}, {}},
        {"unknown inside a cluster", "ab:", nullptr, loud, {"-aqb", "x"},
         {"a", "?q", "b=x", "end@3"}, {"option `q' not recognized"}},
        {"unknown ends a cluster", "ab:", nullptr, loud, {"-aq", "-a"},
         {"a", "?q", "a", "end@3"}, {"option `q' not recognized"}},
        {"colon is never an option", "a:b", nullptr, loud, {"-:b"}, {"?:", "b", "end@2"},
         {"option `:' not recognized"}},
        {"missing required argument", "ab:", nullptr, loud, {"-ab"}, {"a", "?b", "end@3"},
         {"option `b' requires an argument"}},
        {"missing argument reported as colon", ":ab:", nullptr, loud, {"-b"}, {":b", "end@3"},
         {"option `b' requires an argument"}},
        {"silent without the flag", "ab:", nullptr, 0, {"-q", "-b"}, {"?q", "?b", "end@4"},
         {}},
        {"optional argument attached", "a::b", nullptr, loud, {"-afoo", "-b"},
         {"a=foo", "b", "end@3"}, {}},
        {"optional argument never taken from the next word", "a::b", nullptr, loud,
         {"-a", "foo"}, {"a", "end@2"}, {}},
        {"leading plus is skipped", "+ab:", nullptr, loud, {"-+", "-ab", "1"},
         {"?+", "a", "b=1", "end@4"}, {"option `+' not recognized"}},
        {"leading minus is skipped, colon still seen", "-:b:", nullptr, loud, {"-b"},
         {":b", "end@3"}, {"option `b' requires an argument"}},
        {"double dash word without long table", "ab", nullptr, loud, {"--ab"},
         {"?-", "a", "b", "end@2"}, {"option `-' not recognized"}},
    });
}

TEST(Getopt, LongOptions)
{
    // Errors on long names give a bare "?" without letter or table index, so the message alone
    // identifies the word. "--in" picks entry 4 although "inputs" comes earlier, while "--inp"
    // fits entries 3 and 5 without being either, and both are listed in table order. A required
    // value that is missing again leaves the index one past the words.
    run_cases({
        {"abbreviation with value", "ab:", long_table, loud, {"--buf=10"}, {"B=10#0", "end@2"},
         {}},
        {"value in the next word", "ab:", long_table, loud, {"--buffer", "5", "x"},
         {"B=5#0", "end@3"}, {}},
        {"empty value", "ab:", long_table, loud, {"--buffer="}, {"B=#0", "end@2"}, {}},
        {"ambiguous abbreviation", "ab:", long_table, loud, {"--b", "-a"}, {"?", "a", "end@3"},
         {"parameter `--b' is ambiguous:", "parameter `--b' could be `--buffer'",
          "parameter `--b' could be `--bits'"}},
        {"unexpected value", "ab:", long_table, loud, {"--bits=3", "-a"}, {"?", "a", "end@3"},
         {"`bits' did not expect an argument from `--bits=3'"}},
        {"missing value", "ab:", long_table, loud, {"--buffer"}, {"?", "end@3"},
         {"`buffer' requires an argument from `--buffer'"}},
        {"missing value reported as colon", ":ab:", long_table, loud, {"--buffer"},
         {":", "end@3"}, {"`buffer' requires an argument from `--buffer'"}},
        {"optional value absent", "ab:", long_table, loud, {"--level", "x"},
         {"L#2", "end@2"}, {}},
        {"optional value present", "ab:", long_table, loud, {"--lev=3"}, {"L=3#2", "end@2"},
         {}},
        {"unknown name", "ab:", long_table, loud, {"--nope=1", "-a"}, {"?", "a", "end@3"},
         {"parameter not recognized from `--nope=1'"}},
        {"silent without the flag", "ab:", long_table, 0, {"--nope", "--b", "--bits=1"},
         {"?", "?", "?", "end@4"}, {}},
        {"exact name between longer ones", "", long_table, loud, {"--in"}, {"n#4", "end@2"},
         {}},
        {"exact name after a longer one", "", long_table, loud, {"--input"},
         {"p#5", "end@2"}, {}},
        {"longest name", "", long_table, loud, {"--inputs"}, {"I#3", "end@2"}, {}},
        {"prefix of two without exact match", "", long_table, loud, {"--inp"}, {"?", "end@2"},
         {"parameter `--inp' is ambiguous:", "parameter `--inp' could be `--inputs'",
          "parameter `--inp' could be `--input'"}},
        {"single dash stays short by default", "bi", long_table, loud, {"-bits"},
         {"b", "i", "?t", "?s", "end@2"},
         {"option `t' not recognized", "option `s' not recognized"}},
        {"double dash ends options", "", long_table, loud, {"--", "--bits"}, {"end@2"}, {}},
    });
}

TEST(Getopt, LongOnlyMode)
{
    // A word with a single dash is tried as a long name first and as a cluster of short options if
    // no name fits: "-bi" means "bits", while "-xyz" gives x, y and z. A single letter stays a
    // short option, so "-x" gives x and "--x" is needed for table entry 6. An ambiguous name is an
    // error and is not retried as a cluster.
    run_cases({
        {"single dash long name", "bxyz", long_table, loud_longonly, {"-buffer", "5"},
         {"B=5#0", "end@3"}, {}},
        {"single dash abbreviation with value", "bxyz", long_table, loud_longonly,
         {"-bu=7"}, {"B=7#0", "end@2"}, {}},
        {"one letter is a short option", "bxyz", long_table, loud_longonly, {"-b", "-x"},
         {"b", "x", "end@3"}, {}},
        {"no long name falls back to a cluster", "bxyz", long_table, loud_longonly, {"-xyz"},
         {"x", "y", "z", "end@2"}, {}},
        {"one letter is short even when it is a long name too", "bxyz", long_table,
         loud_longonly, {"-x"}, {"x", "end@2"}, {}},
        {"single dash abbreviation", "bxyz", long_table, loud_longonly, {"-bi"},
         {"i#1", "end@2"}, {}},
        {"ambiguous does not fall back", "bxyz", long_table, loud_longonly, {"-inp", "-b"},
         {"?", "b", "end@3"},
         {"parameter `-inp' is ambiguous:", "parameter `-inp' could be `--inputs'",
          "parameter `-inp' could be `--input'"}},
        {"equals right after the dash is short", "bxyz", long_table, loud_longonly, {"-=b"},
         {"?=", "b", "end@2"}, {"option `=' not recognized"}},
        {"double dash still long", "bxyz", long_table, loud_longonly, {"--x"},
         {"X#6", "end@2"}, {}},
    });
}

TEST(Getopt, FlagReceivesTheValue)
{
    int verbose = 0;
    // An entry with a flag pointer makes the scanner store the value there and return 0, whereas
    // one with a null pointer returns the value itself. Hence the tokens "0#1" and "q#0".
    const kwo_option_t with_flag[] = {
        {"quiet", kwo_option_arg_none, nullptr, 'q'},
        {"verbose", kwo_option_arg_none, &verbose, 7},
        {nullptr, kwo_option_arg_none, nullptr, 0},
    };
    const scan_result r = scan("", with_flag, loud, {"--verb", "--quiet"});
    EXPECT_EQ(r.tokens, (std::vector<std::string>{"0#1", "q#0", "end@3"}));
    EXPECT_EQ(verbose, 7);
}

TEST(Getopt, InitState)
{
    // Arrays, not string literals, because argv takes pointers to writable characters.
    char prog[] = "prog", a[] = "-a", word[] = "w";
    char* argv[] = {prog, a, word, nullptr};
    kwo_getopt_t state;
    // Starts at index 0, which the scan() helper never does. The leading "+" is dropped during
    // initialisation, so the stored option string is just "a".
    kwo_getopt_init(3, argv, "+a", nullptr, kwo_getopt_flag_none, 0, &state);
    EXPECT_STREQ(state.shortopts, "a");
    EXPECT_EQ(state.ind, 0);
    EXPECT_EQ(state.opt, '?');
    EXPECT_EQ(state.arg, nullptr);
    EXPECT_EQ(state.curpos, nullptr);
    EXPECT_EQ(state.lngind, -1);
    // Starting at 0 reads the program name as an operand.
    EXPECT_EQ(kwo_getopt(&state), -1);
    // Finding an operand does not advance the index, so it still points at the word that stopped
    // the scan.
    EXPECT_EQ(state.ind, 0);
    EXPECT_EQ(state.opt, 0);

    // A caller may move on by itself between calls, even out of a cluster.
    char cluster[] = "-aa";
    char* argv2[] = {prog, cluster, a, nullptr};
    kwo_getopt_init(3, argv2, "a", nullptr, kwo_getopt_flag_none, 1, &state);
    EXPECT_EQ(kwo_getopt(&state), 'a');
    // The first call stopped halfway through "-aa". Moving the index must make the scanner drop
    // the second letter and start afresh at the next word. Both would return 'a', so the final
    // index of 3 and the -1 after it are what tell them apart.
    state.ind = 2;
    EXPECT_EQ(kwo_getopt(&state), 'a');
    EXPECT_EQ(state.ind, 3);
    EXPECT_EQ(kwo_getopt(&state), -1);
}

}  // namespace
