// Whole runs of the program on small headerless files: what reaches the
// output, how inputs combine, and what a failed run leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// Binding one instantiation fixes the parameter type, so a braced list such as s16_bytes({1, 2})
// can be passed without template deduction.
constexpr auto s16_bytes = zt::bytes_of<int16_t>;
constexpr auto s16_samples = zt::values_of<int16_t>;
constexpr auto s32_samples = zt::values_of<int32_t>;

// Each element is computed in int and then narrowed, so callers pick ranges that fit 16 bits:
// ramp(5000, -2500, 1) runs from -2500 to 2499. Distinct neighbouring values make a lost, repeated
// or shifted sample visible.
std::vector<int16_t> ramp(size_t n, int16_t start, int16_t step)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (int16_t)(start + step * (int)i);
    return v;
}

// A headerless file carries neither rate nor channel count, so these options have to stand before
// the input they describe.
const std::vector<std::string> mono8k = {"-r", "8000", "-c", "1"};

// Joins the parts in the order given, which matters because options bind to the file named after
// them: args({mono8k, {a, b}}) becomes -r 8000 -c 1 a b.
std::vector<std::string> args(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(Processing, ConvertsBetweenSampleSizesExactly)
{
    zt::scratch_dir dir;
    // Holds both ends of the 16-bit range beside the smallest steps around zero, where an error of
    // sign or rounding would show first.
    const std::vector<int16_t> in = {0, 1, -1, 32767, -32768, 1234};
    zt::write_file(dir.file("in.s16"), s16_bytes(in));

    zt::run_result r = zt::run("zuv", args({mono8k, {dir.file("in.s16"), dir.file("out.s32")}}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int32_t> out = s32_samples(zt::read_file(dir.file("out.s32")));
    ASSERT_EQ(out.size(), in.size());
    // A 16-bit sample fills the upper half of a 32-bit one: 1 becomes 65536 and -32768 becomes
    // -2147483648, which still fits, so the product cannot overflow.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(out[i], in[i] * 65536) << i;

    // And back again, through standard output.
    r = zt::run("zuv", args({{"-D"}, mono8k, {dir.file("out.s32"), "-t", "s16", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The widened samples have zero low halves, so narrowing them loses nothing and the bytes must
    // match the first input exactly.
    EXPECT_EQ(r.out, s16_bytes(in));
}

TEST(Processing, ReadsTheSameFromFileStandardInputAndCommand)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> in = ramp(5000, -2500, 1);
    zt::write_file(dir.file("in.s16"), s16_bytes(in));
    // Standard output has no file extension to tell the type, so -t s16 has to come before the
    // dash.
    const std::vector<std::string> out = {"-t", "s16", "-"};
    const zt::run_result from_file = zt::run("zuv", args({mono8k, {dir.file("in.s16")}, out}));
    const zt::run_result from_stdin =
        zt::run("zuv", args({mono8k, {"-t", "s16", "-"}, out}), s16_bytes(in));
    // The leading bar makes the program run the rest as a command and read the samples from what
    // it prints.
    const zt::run_result from_command =
        zt::run("zuv", args({mono8k, {"-t", "s16", "|cat " + dir.file("in.s16")}, out}));
    // Only the file run is compared with the original samples; the other two are compared with
    // that run, so a failure here also undermines their checks.
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, s16_bytes(in));
    EXPECT_EQ(from_stdin.out, from_file.out) << from_stdin.err;
    EXPECT_EQ(from_command.out, from_file.out) << from_command.err;
}

TEST(Processing, CombinesInputs)
{
    zt::scratch_dir dir;
    // The lengths differ on purpose, so that padding can be seen: a climbs from 0 to 2997 in 1000
    // samples, while b falls from 100 to -1899 in 2000.
    const std::vector<int16_t> a = ramp(1000, 0, 3), b = ramp(2000, 100, -1);
    zt::write_file(dir.file("a.s16"), s16_bytes(a));
    zt::write_file(dir.file("b.s16"), s16_bytes(b));
    // The rate and channel options are repeated because each set applies only to the next file.
    const std::vector<std::string> inputs = args({mono8k, {dir.file("a.s16")}, mono8k, {dir.file("b.s16")}});

    // Concatenation, the default for files.
    zt::run_result r = zt::run("zuv", args({inputs, {"-t", "s16", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(s16_samples(r.out), expected);

    // Merging into channels; the shorter input pads with silence.
    r = zt::run("zuv", args({{"-M"}, inputs, {"-t", "s16", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> merged = s16_samples(r.out);
    // Two channels of 2000 samples, the longer input's length, interleave to 4000. The fatal check
    // also keeps the indexing below within bounds.
    ASSERT_EQ(merged.size(), 4000u);
    for (size_t i = 0; i < 2000; ++i) {
        // Even positions hold the first input and odd ones the second, so merged[2] is a[1] and
        // merged[3] is b[1].
        EXPECT_EQ(merged[2 * i], i < 1000 ? a[i] : 0) << i;
        EXPECT_EQ(merged[2 * i + 1], b[i]) << i;
    }

    // Mixing without volumes scales each input by a half.
    r = zt::run("zuv", args({{"-m"}, inputs, {"-t", "s32", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int32_t> mixed = s32_samples(r.out);
    ASSERT_EQ(mixed.size(), 2000u);
    for (size_t i = 0; i < 2000; ++i) {
        // Half of a 16-bit sample widened to 32 bits is the sample times 32768. The first pair
        // gives (0 + 100) * 32768 = 3276800. Reading the result as s32 keeps the half steps that
        // 16-bit output would have to round.
        const int32_t expected_sum = ((i < 1000 ? a[i] : 0) + b[i]) * 32768;
        EXPECT_EQ(mixed[i], expected_sum) << i;
    }
}

TEST(Processing, MixesByPowerAndMultiplies)
{
    zt::scratch_dir dir;
    // The pairs cover a plain sum, a cancelling sum, a sum beyond full scale, and silence against
    // a small value.
    const std::vector<int16_t> a = {16384, -16384, 32767, 0}, b = {16384, 16384, 32767, 1000};
    zt::write_file(dir.file("a.s16"), s16_bytes(a));
    zt::write_file(dir.file("b.s16"), s16_bytes(b));
    const std::vector<std::string> inputs = args({mono8k, {dir.file("a.s16")}, mono8k, {dir.file("b.s16")}});

    // Each input at 1/sqrt(2), summed: computed here the way the mixer rounds.
    zt::run_result r = zt::run("zuv", args({{"--combine", "mix-power"}, inputs, {"-t", "s32", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int32_t> got = s32_samples(r.out);
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const double v = 1 / sqrt(2.0);
        // Each input is rounded before the addition, since rounding the sum instead could differ
        // by one unit. For the first pair, 1073741824 / sqrt(2) rounds to 759250125, and the two
        // add up to 1518500250.
        const double x = std::round(a[i] * 65536.0 * v), y = std::round(b[i] * 65536.0 * v);
        // The sum is formed in double so that it can pass the 32-bit limit and be cut to
        // 2147483647; the third pair needs this, at roughly 3.04 billion.
        EXPECT_EQ(got[i], (int32_t)std::min(x + y, 2147483647.0)) << i;
    }
    // Just the pair of 32767s exceeds full scale, hence a count of one.
    EXPECT_NE(r.err.find("mix-combining clipped 1 samples"), std::string::npos) << r.err;

    // Multiplying: each pair of samples as fractions of full scale.
    r = zt::run("zuv", args({{"-T"}, inputs, {"-t", "s32", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    got = s32_samples(r.out);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 1 << 29);     // 0.5 x 0.5 = 0.25
    EXPECT_EQ(got[1], -(1 << 29));  // -0.5 x 0.5
    // Two values just below full scale multiply to a slightly smaller one, 2147352578, so nothing
    // clips here, unlike in the mix.
    EXPECT_EQ(got[2], (int32_t)std::round(32767.0 * 65536 * 32767.0 * 65536 / 2147483648.0));
    EXPECT_EQ(got[3], 0);
}

TEST(Processing, CountsAndReportsClipping)
{
    zt::scratch_dir dir;
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end. Read as little-endian, the samples are 0x7FFFFFFF, 0x80000000 and 0x00010000.
    zt::write_file(dir.file("in.s32"), std::string("\xff\xff\xff\x7f\x00\x00\x00\x80\x00\x00\x01\x00", 12));
    zt::run_result r = zt::run("zuv", args({{"-D"}, mono8k, {dir.file("in.s32"), dir.file("out.s16")}}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The largest 32-bit value would round up to 32768 and is held at 32767. The smallest is
    // exactly -32768 and 0x00010000 is exactly 1, so the report counts one clipped sample, not
    // two.
    EXPECT_EQ(s16_samples(zt::read_file(dir.file("out.s16"))), (std::vector<int16_t>{32767, -32768, 1}));
    EXPECT_NE(r.err.find("output clipped 1 samples; decrease volume?"), std::string::npos) << r.err;

    // Two loud inputs mixed at full volume clip in the mixer.
    const std::vector<int16_t> loud(10, 30000);
    zt::write_file(dir.file("loud.s16"), s16_bytes(loud));
    // The explicit volume of 1 on each input replaces the halving used when no volumes are given.
    // 30000 + 30000 = 60000 is then over the 16-bit limit of 32767 in all ten samples; halved, the
    // sum would have been 30000 and fitted.
    r = zt::run("zuv", args({{"-m"}, mono8k, {"-v", "1", dir.file("loud.s16")}, mono8k,
                             {"-v", "1", dir.file("loud.s16"), "-t", "s16", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("mix-combining clipped 10 samples; decrease volume?"), std::string::npos) << r.err;
}

TEST(Processing, ReportsTheChainAtHigherVerbosity)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), s16_bytes(ramp(100, 0, 1)));
    zt::run_result r = zt::run("zuv", args({{"-V3"}, mono8k, {dir.file("in.s16"), dir.file("out.s16")}}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The match includes the run of spaces between the columns, so a change to the report's layout
    // fails here too.
    EXPECT_NE(r.err.find("INFO zuv: effects chain: input         8000Hz  1 channels"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Input File     : '" + dir.file("in.s16") + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sample Encoding: 16-bit Signed Integer PCM"), std::string::npos) << r.err;
}

TEST(FailedRuns, LeaveNoPartialOutput)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), s16_bytes(ramp(100, 0, 1)));
    // On Linux a directory can be opened for reading and fails only when it is read. The .s16
    // ending gives it a known type, so the run gets past choosing a format.
    mkdir(dir.file("folder.s16").c_str(), 0755);

    // Status 1 goes with an effect refused by name, status 2 with failures met while opening or
    // processing audio. For the resampler, 8000 to 800000000 is a factor of 100000, beyond the
    // 65536 allowed.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {"the library-only effect is refused",
         args({mono8k, {dir.file("in.s16"), dir.file("out.s16"), "input"}}), 1,
         "`input' is a libZuV-only effect"},
        {"an effect that refuses the audio",
         args({mono8k, {dir.file("in.s16"), dir.file("out.s16"), "earwax"}}), 2,
         "works only with stereo audio sampled at 44100Hz"},
        {"a conversion the resampler refuses",
         args({mono8k, {dir.file("in.s16"), "-r", "800000000", dir.file("out.s16")}}), 2,
         "the rates must be within a factor of 65536"},
        {"an input that cannot be read",
         args({mono8k, {dir.file("folder.s16"), dir.file("out.s16")}}), 2, "Is a directory"},
    };
    for (const Case& c : cases) {
        const zt::run_result r = zt::run("zuv", c.args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
        // All cases name the same output, so a file left by one would also fail the cases after
        // it; look at the first failure reported.
        EXPECT_FALSE(zt::file_exists(dir.file("out.s16"))) << c.what;
    }
}

TEST(FailedRuns, WriteFailureIsNotSuccess)
{
    zt::scratch_dir dir;
    // /dev/full is a Linux device on which writes fail for lack of space. These 20000 samples make
    // 40000 bytes, against 20 bytes in the second run, so the error can appear while audio is
    // still flowing.
    zt::write_file(dir.file("in.s16"), s16_bytes(ramp(20000, 0, 1)));
    const zt::run_result r = zt::run("zuv", args({mono8k, {dir.file("in.s16"), "-t", "s16", "/dev/full"}}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;

    // So little that it all waits in the stream's buffer: only the close can fail.
    zt::write_file(dir.file("tiny.s16"), s16_bytes(ramp(10, 0, 1)));
    const zt::run_result tiny = zt::run("zuv", args({mono8k, {dir.file("tiny.s16"), "-t", "s16", "/dev/full"}}));
    EXPECT_EQ(tiny.status, 2) << tiny.err;
    // Here just the word FAIL is required, not the system's reason for the error.
    EXPECT_NE(tiny.err.find("FAIL"), std::string::npos) << tiny.err;
}

TEST(FailedRuns, StandardOutputIsNeverRemoved)
{
    // A file literally named "-" must survive a failed run that wrote to standard output.
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), s16_bytes(ramp(100, 0, 1)));
    // The run below gets this directory as its working directory, so a clean-up that took the
    // output name - for a path would delete exactly this file.
    const std::string cwd_dash = dir.file("-");
    zt::write_file(cwd_dash, "keep");
    const zt::run_result r = zt::run(
        "zuv", {"-r", "8000", "-c", "1", "in.s16", "-t", "s16", "-", "earwax"}, "", dir.path());
    // The earwax effect refuses 8000 Hz mono, which brings the run to its failure path after the
    // output has been named.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(zt::read_file(cwd_dash), "keep");
}

// The library's own source and sink effects, used without the front end.
TEST(LibraryEffects, CopyAStreamThroughAChain)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> in = ramp(9000, -4500, 1);
    zt::write_file(dir.file("in.s16"), s16_bytes(in));
    // Three channels make the 9000 samples 3000 whole frames, so the chain is tried with something
    // other than mono or stereo.
    zuv_signalinfo_t sig{8000, 3, 0, 0, nullptr};
    zuv_format_t* input = zuv_open_read(dir.file("in.s16").c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(input, nullptr);
    zuv_format_t* output =
        zuv_open_write(dir.file("out.s16").c_str(), &input->signal, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(output, nullptr);

    zuv_effects_chain_t* chain = zuv_create_effects_chain(&input->encoding, &output->encoding);
    // Both zuv_add_effect calls take the address of this copy, so whatever they change through it
    // leaves input->signal as it was.
    zuv_signalinfo_t running = input->signal;

    zuv_effect_t* e = zuv_create_effect(zuv_find_effect("input"));
    // The option array carries a format handle disguised as a string. The input effect must refuse
    // a handle opened for writing, and also a missing argument, and still accept the right handle
    // afterwards.
    char* wrong[] = {reinterpret_cast<char*>(output)};
    EXPECT_EQ(zuv_effect_options(e, 1, wrong), ZUV_EOF);
    EXPECT_EQ(zuv_effect_options(e, 0, wrong), ZUV_EOF);
    char* right[] = {reinterpret_cast<char*>(input)};
    ASSERT_EQ(zuv_effect_options(e, 1, right), ZUV_SUCCESS);
    ASSERT_EQ(zuv_add_effect(chain, e, &running, &input->signal), ZUV_SUCCESS);
    // The chain runs after this free, so it must not depend on the caller's effect structure once
    // zuv_add_effect has returned.
    free(e);

    e = zuv_create_effect(zuv_find_effect("output"));
    // The mirror case: a handle opened for reading is no destination for the output effect.
    EXPECT_EQ(zuv_effect_options(e, 1, right), ZUV_EOF);
    char* sink[] = {reinterpret_cast<char*>(output)};
    ASSERT_EQ(zuv_effect_options(e, 1, sink), ZUV_SUCCESS);
    ASSERT_EQ(zuv_add_effect(chain, e, &running, &output->signal), ZUV_SUCCESS);
    free(e);

    EXPECT_EQ(zuv_flow_effects(chain, nullptr, nullptr), ZUV_SUCCESS);
    // The chain goes first because its effects were given the two format handles. The output is
    // closed before its file is read back, since samples may stay buffered until then.
    zuv_delete_effects_chain(chain);
    EXPECT_EQ(zuv_close(output), ZUV_SUCCESS);
    EXPECT_EQ(zuv_close(input), ZUV_SUCCESS);
    EXPECT_EQ(s16_samples(zt::read_file(dir.file("out.s16"))), in);
}

}  // namespace

namespace {

// Every headerless type, in both byte orders, through the native format and back.
TEST(Processing, HeaderlessTypesSurviveTheNativeFormatExactly)
{
    zt::scratch_dir dir;
    // The width decides how many bytes are generated per sample and how large the groups are when
    // the byte order is reversed.
    struct Type {
        const char* name;
        size_t width;
    } types[] = {{"s8", 1}, {"s16", 2}, {"s24", 3}, {"s32", 4}, {"u8", 1}, {"u16", 2}, {"u24", 3},
                 {"u32", 4}, {"ul", 1}, {"al", 1},  {"lu", 1},  {"la", 1},  {"f32", 4}, {"f64", 8}};
    for (const Type& t : types) {
        for (const char* order : {"-L", "-B"}) {
            std::string bytes;
            if (t.width == 4 && t.name[0] == 'f') {
                // Multiples of 128 in sample units: what a 32-bit float holds exactly.
                for (int i = 0; i < 4000; ++i) {
                    // The unsigned product wraps modulo 2^32 and scatters the values over the
                    // whole range. Clearing seven bits leaves at most 24 bits of magnitude, the
                    // precision of a float: for i = 1, -1640531535 becomes -1640531584.
                    const int32_t s = (int32_t)(i * 2654435761u) & ~127;
                    const float f = (float)(s / 2147483648.0);
                    bytes.append(reinterpret_cast<const char*>(&f), 4);
                }
            } else if (t.width == 8) {
                for (int i = 0; i < 4000; ++i) {
                    const int32_t s = (int32_t)(i * 2654435761u);
                    // A double has room for any 32-bit integer divided by a power of two, so no
                    // bits need clearing here.
                    const double d = s / 2147483648.0;
                    bytes.append(reinterpret_cast<const char*>(&d), 8);
                }
            } else {
                // For integer and companded types any byte pattern is a valid sample, so raw bytes
                // serve: 4000 samples, or 2000 stereo frames, whatever the width.
                for (size_t i = 0; i < 4000 * t.width; ++i)
                    bytes += (char)((i * 7919 + 13) >> 3);
            }
            // Single-byte types run under both options too, but have nothing to reverse and must
            // come out the same.
            if (t.width > 1 && !strcmp(order, "-B")) {
                // The same values written the other way round.
                for (size_t i = 0; i + t.width <= bytes.size(); i += t.width)
                    std::reverse(bytes.begin() + (long)i, bytes.begin() + (long)(i + t.width));
            }
            const std::string in = dir.file(std::string("in.") + t.name);
            zt::write_file(in, bytes);
            const std::string native = dir.file("mid.zuv");
            // The byte order stands before the headerless file it describes: before the input
            // here, and before the output in the second run.
            zt::run_result r = zt::run("zuv", {"-r", "8000", "-c", "2", order, in, native});
            ASSERT_EQ(r.status, 0) << t.name << " " << order << "\n" << r.err;
            r = zt::run("zuv", {"-D", native, order, "-t", t.name, "-"});
            ASSERT_EQ(r.status, 0) << t.name << " " << order << "\n" << r.err;
            // A mu-law code for negative zero comes back as positive zero; nothing else may change.
            std::string expected = bytes;
            // The lu codes are the ul codes with their bits reversed: 0x7F turns into 0xFE, while
            // 0xFF reads the same both ways. Hence two patterns to look for and one replacement.
            if (!strcmp(t.name, "ul") || !strcmp(t.name, "lu"))
                for (char& c : expected)
                    if ((unsigned char)c == (!strcmp(t.name, "ul") ? 0x7F : 0xFE))
                        c = (char)(!strcmp(t.name, "ul") ? 0xFF : 0xFF);
            // Used only for the failure message. The scan stops at the shorter length, so an
            // offset equal to that length means one output is a prefix of the other.
            size_t differs = 0;
            while (differs < std::min(r.out.size(), expected.size()) && r.out[differs] == expected[differs])
                ++differs;
            // Comparing inside EXPECT_TRUE keeps up to 32000 bytes of binary data out of the
            // failure text.
            EXPECT_TRUE(r.out == expected) << t.name << " " << order << ": sizes " << r.out.size() << " and "
                                           << expected.size() << ", first difference at byte " << differs;
        }
    }
}

}  // namespace

namespace {

TEST(Inputs, WildcardsPlaylistsAndLiteralNames)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a1.s16"), s16_bytes({1, 2}));
    zt::write_file(dir.file("a2.s16"), s16_bytes({3, 4}));
    // The #EXTM3U line must be skipped as a comment. The first entry has no directory and must be
    // found beside the playlist, while the second is a full path.
    zt::write_file(dir.file("list.m3u"), "#EXTM3U\na2.s16\n" + dir.file("a1.s16") + "\n");

    zt::run_result r = zt::run("zuv", {"-r", "8000", "-c", "1", dir.file("a*.s16"), "-t", "s16", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The matches are joined in name order, a1 before a2.
    EXPECT_EQ(s16_samples(r.out), (std::vector<int16_t>{1, 2, 3, 4}));

    // Per-file options before a playlist apply to each of its entries.
    r = zt::run("zuv", {"-r", "8000", "-c", "1", dir.file("list.m3u"), "-t", "s16", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Entries keep the playlist's order, the reverse of the wildcard's result, so sorting them by
    // name would fail here.
    EXPECT_EQ(s16_samples(r.out), (std::vector<int16_t>{3, 4, 1, 2}));

    // With expansion turned off the pattern is an ordinary file name. No such file exists, so the
    // run fails and the message has to quote the pattern.
    r = zt::run("zuv", {"--no-glob", "-r", "8000", "-c", "1", dir.file("a*.s16"), "-t", "s16", "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("a*.s16"), std::string::npos) << r.err;
}

TEST(Inputs, VolumeAndReplayGain)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), s16_bytes({1000, -2000}));
    zt::run_result r = zt::run("zuv", args({{"-D"}, mono8k, {"-v", "0.5", dir.file("in.s16"), "-t", "s16", "-"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The volume precedes its file as the other input options do, and halves both samples exactly.
    EXPECT_EQ(s16_samples(r.out), (std::vector<int16_t>{500, -1000}));

    // A gain stored with the file is used when asked for (and by default only when playing).
    ASSERT_EQ(zt::run("zuv", args({mono8k, {dir.file("in.s16"), "--comment", "REPLAYGAIN_TRACK_GAIN=-20 dB",
                                            dir.file("rg.zuv")}})).status, 0);
    r = zt::run("zuv", {"-D", "--replay-gain", "track", dir.file("rg.zuv"), "-t", "s16", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A gain of -20 dB is a factor of 10^(-20/20) = 0.1, so 1000 becomes 100 and -2000 becomes
    // -200.
    EXPECT_EQ(s16_samples(r.out), (std::vector<int16_t>{100, -200}));
    r = zt::run("zuv", {"-D", "--replay-gain", "album", dir.file("rg.zuv"), "-t", "s16", "-"});
    EXPECT_EQ(s16_samples(r.out), (std::vector<int16_t>{100, -200}));  // falls back to the track gain
    r = zt::run("zuv", {"-D", dir.file("rg.zuv"), "-t", "s16", "-"});
    EXPECT_EQ(s16_samples(r.out), (std::vector<int16_t>{1000, -2000}));
}

TEST(Outputs, CommentsFollowTheOptions)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), s16_bytes({1, 2}));
    // The carriage return and the blank line are there to be dropped: the expected comments hold
    // neither.
    zt::write_file(dir.file("notes.txt"), "artist=Someone\r\n\ntitle=Song\n");
    // With no option a default comment is written, and an empty --comment suppresses it. An added
    // comment also displaces the default, since this input has none of its own to extend.
    struct Case {
        std::vector<std::string> options;
        std::string comments;
    } cases[] = {
        {{}, "Processed by ZuV\n"},
        {{"--comment", "a=1"}, "a=1\n"},
        {{"--comment", ""}, ""},
        {{"--add-comment", "b=2"}, "b=2\n"},
        {{"--comment-file", dir.file("notes.txt")}, "artist=Someone\ntitle=Song\n"},
    };
    for (const Case& c : cases) {
        // The comment options come between the two file names because they belong to the output.
        std::vector<std::string> a = args({mono8k, {dir.file("in.s16")}, c.options, {dir.file("out.zuv")}});
        ASSERT_EQ(zt::run("zuv", a).status, 0);
        EXPECT_EQ(zt::run("zuvi", {"-a", dir.file("out.zuv")}).out, c.comments) << c.options.size();
    }
    // The input's comments carry over unless replaced.
    zt::run("zuv", args({mono8k, {dir.file("in.s16"), "--comment", "k=v", dir.file("first.zuv")}}));
    zt::run("zuv", {dir.file("first.zuv"), "--add-comment", "more=1", dir.file("second.zuv")});
    // The carried comment comes first and the added one after it, so both content and order are
    // checked.
    EXPECT_EQ(zt::run("zuvi", {"-a", dir.file("second.zuv")}).out, "k=v\nmore=1\n");
}

}  // namespace
