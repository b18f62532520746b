// Library settings, messages, error texts and version information.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// The expected values are compared with the live globals, not a fresh copy, so this holds only
// while nothing earlier in the process has changed these settings.
TEST(Globals, StartWithTheirDefaults)
{
    const zuv_globals_t& g = zuv_globals;
    EXPECT_EQ(g.verbosity, 2u);
    EXPECT_EQ(g.bufsiz, 8192u);
    EXPECT_EQ(g.input_bufsiz, 0u);
    EXPECT_EQ(g.log2_dft_min_size, 10u);
    EXPECT_EQ(g.use_threads, zuv_false);
    EXPECT_EQ(g.use_magic, zuv_false);
    EXPECT_EQ(g.repeatable, zuv_false);
    EXPECT_EQ(g.output_message_handler, kwo_output_message);
    EXPECT_EQ(zuv_effects_globals.plot, zuv_plot_off);
    EXPECT_EQ(zuv_effects_globals.global_info, &zuv_globals);
}

TEST(Messages, AreFilteredByVerbosityAndTaggedWithTheUnit)
{
    zt::message_capture capture(2);
    kwo_report("hidden");
    kwo_warn("shown %d", 7);
    kwo_fail("failed");
    // With verbosity 2 the report is dropped. Each captured line starts with its message's level,
    // 2 for a warning and 1 for a failure, then the unit and the text.
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0], "2 libzuv_test: shown 7");
    EXPECT_EQ(capture.lines()[1], "1 libzuv_test: failed");
    // The tag stays set after the call.
    EXPECT_NE(strstr(zuv_globals.subsystem, "libzuv_test"), nullptr);

    capture.clear();
    // The _impl calls tag a message with whatever subsystem already holds, so it is set by hand
    // here. A path loses its directory and extension, while a bare name such as "vol" passes
    // unchanged.
    zuv_globals.subsystem = "a/b/effects.cpp";
    kwo_warn_impl("engine");
    zuv_globals.subsystem = "vol";
    kwo_warn_impl("effect");
    EXPECT_EQ(capture.lines()[0], "2 effects: engine");
    EXPECT_EQ(capture.lines()[1], "2 vol: effect");
}

TEST(Messages, DefaultHandlerWritesUnitAndText)
{
    ::testing::internal::CaptureStderr();
    zuv_globals.subsystem = "src/formats.cpp";
    zuv_globals.verbosity = 2;
    kwo_warn_impl("`%s': overriding sample rate.", "x.wav");
    kwo_report_impl("not shown");
    const unsigned saved = zuv_globals.verbosity;
    // At verbosity 0 even a failure, level 1, is suppressed.
    zuv_globals.verbosity = 0;
    kwo_fail_impl("silent");
    zuv_globals.verbosity = saved;
    zuv_output_message_handler_t handler = zuv_globals.output_message_handler;
    // Verbosity is back at 2 by now, so only the null handler can account for the silence. The
    // handler is put back afterwards because later tests share these globals.
    zuv_globals.output_message_handler = nullptr;
    kwo_fail_impl("discarded");
    zuv_globals.output_message_handler = handler;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "formats: `x.wav': overriding sample rate.\n");
}

TEST(Basename, StripsDirectoryAndExtension)
{
    char buf[128];
    // Four bytes hold three characters and the terminator, so "formats" is cut to "for" and the
    // result is the length stored, not the full length.
    EXPECT_EQ(zuv_basename(buf, 4, "a/b/formats.c"), 3u);
    EXPECT_STREQ(buf, "for");
    EXPECT_EQ(zuv_basename(buf, sizeof buf, "name"), 4u);
    EXPECT_STREQ(buf, "name");
    EXPECT_EQ(zuv_basename(buf, sizeof buf, "dir/"), 0u);
    EXPECT_STREQ(buf, "");
    // Only the last extension is removed.
    EXPECT_EQ(zuv_basename(buf, sizeof buf, "x.tar.gz"), 5u);
    EXPECT_STREQ(buf, "x.tar");
    EXPECT_EQ(zuv_basename(nullptr, 10, "x"), 0u);
    EXPECT_EQ(zuv_basename(buf, 0, "x"), 0u);
}

TEST(Errors, HaveTheirTexts)
{
    EXPECT_STREQ(zuv_strerror(ZUV_EHDR), "Invalid Audio Header");
    EXPECT_STREQ(zuv_strerror(2004), "Operation not supported");
    EXPECT_STREQ(zuv_strerror(ZUV_EINVAL), "Invalid argument");
    EXPECT_STREQ(zuv_strerror(2006), "Unknown error");
    // A system errno value gets the C library's own text.
    EXPECT_STREQ(zuv_strerror(22), strerror(22));
}

TEST(Version, ReportsNumbersAndBuild)
{
    EXPECT_STREQ(zuv_version(), "14.4.2");
    const zuv_version_info_t* info = zuv_version_info();
    EXPECT_EQ(info->size, sizeof(zuv_version_info_t));
    // One byte for each part: 0x0E is 14, then 04 and 02, giving 14.4.2.
    EXPECT_EQ(info->version_code, 0x0E0402u);
    EXPECT_EQ((int)info->flags, 15);
    EXPECT_STREQ(info->version, "14.4.2");
    EXPECT_EQ(info->version_extra, nullptr);
    EXPECT_STREQ(info->arch, "1288 48 88 L OMP");
    EXPECT_NE(info->compiler, nullptr);
}

TEST(Random, FollowsTheLinearCongruence)
{
    // From a state of 0 the product vanishes and the first result is the increment alone. The
    // second is computed unsigned so that it wraps before the cast to signed.
    zuv_globals.ranqd1 = 0;
    EXPECT_EQ(kwo_ranqd1(), 1013904223);
    EXPECT_EQ(kwo_ranqd1(), (zuv_int32_t)(1013904223u * 1664525u + 1013904223u));
}

TEST(Library, InitialisesAndQuits)
{
    EXPECT_EQ(zuv_init(), ZUV_SUCCESS);
    EXPECT_EQ(zuv_quit(), ZUV_SUCCESS);
}

}  // namespace
