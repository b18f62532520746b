// The OSS driver against a stand-in device: a regular file whose descriptor
// answers the sound-device requests as a card would (which formats it has,
// the channels and rate it settles on), so that what the driver writes and
// reads can be checked byte for byte. Also its failures on real paths.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <sys/stat.h>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

#ifndef AFMT_S32_LE
#define AFMT_S32_LE 0x00001000
#define AFMT_S32_BE 0x00002000
#endif

// How the stand-in card answers.
struct card_t {
    ino_t inode = 0;  // the file that acts as the card; 0: none
    int formats = AFMT_U8 | AFMT_S16_LE | AFMT_S16_BE | AFMT_S32_LE;
    int stereo_answer = -1;  // -1: takes what it is asked
    int speed_answer = 0;    // 0: takes what it is asked
    int format_set = 0;      // the format the driver settled on
};
card_t g_card;

bool is_card(int fd)
{
    struct stat st;
    return g_card.inode && fstat(fd, &st) == 0 && st.st_ino == g_card.inode;
}

}  // namespace

// Every ioctl of this program passes here; those on the stand-in card are
// answered, the rest go on to the system.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (is_card(fd)) {
        int* value = static_cast<int*>(arg);
        switch (request) {
        case SNDCTL_DSP_RESET:
        case SNDCTL_DSP_SYNC:
            return 0;
        case SNDCTL_DSP_GETFMTS:
            *value = g_card.formats;
            return 0;
        case SNDCTL_DSP_SETFMT:
            if (!(*value & g_card.formats))
                *value = AFMT_U8;
            g_card.format_set = *value;
            return 0;
        case SNDCTL_DSP_STEREO:
            if (g_card.stereo_answer >= 0)
                *value = g_card.stereo_answer;
            return 0;
        case SNDCTL_DSP_SPEED:
            if (g_card.speed_answer)
                *value = g_card.speed_answer;
            return 0;
        default:
            errno = EINVAL;
            return -1;
        }
    }
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static const ioctl_fn system_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return system_ioctl(fd, request, arg);
}

namespace {

class Oss : public ::testing::Test {
protected:
    void SetUp() override
    {
        zt::write_file(card_path_, "");
        struct stat st;
        ASSERT_EQ(stat(card_path_.c_str(), &st), 0);
        g_card = card_t{};
        g_card.inode = st.st_ino;
    }
    void TearDown() override { g_card = card_t{}; }

    zuv_format_t* open_for_playing(double rate, unsigned channels, unsigned bits,
                                   zuv_option_t reverse_bytes = zuv_option_default)
    {
        zuv_signalinfo_t signal{rate, channels, bits, 0, nullptr};
        zuv_encodinginfo_t encoding{};
        encoding.encoding = ZUV_ENCODING_SIGN2;
        encoding.bits_per_sample = bits;
        encoding.reverse_bytes = reverse_bytes;
        return zuv_open_write(card_path_.c_str(), &signal, &encoding, "oss", nullptr, nullptr);
    }
    std::string card_bytes() const { return zt::read_file(card_path_); }

    zt::scratch_dir dir_;
    std::string card_path_ = dir_.file("dsp");
    zt::message_capture capture_{3};
};

TEST_F(Oss, SettlesChannelsAndRateAsTheCardAnswers)
{
    struct {
        unsigned channels;
        int stereo_answer;
        double rate;
        int speed_answer;
        unsigned want_channels;
        double want_rate;
    } cases[] = {
        {6, -1, 44100, 0, 2, 44100},      // more than two are reduced to two
        {2, 0, 44100, 44101, 1, 44100},   // a mono card makes the stream mono; 1 Hz off is kept
        {1, -1, 44100, 48000, 1, 48000},  // a card far off its rate changes the stream's
    };
    for (const auto& c : cases) {
        g_card.stereo_answer = c.stereo_answer;
        g_card.speed_answer = c.speed_answer;
        zuv_format_t* ft = open_for_playing(c.rate, c.channels, 16);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->signal.channels, c.want_channels) << c.channels;
        EXPECT_EQ(ft->signal.rate, c.want_rate) << c.speed_answer;
        EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    }
}

TEST_F(Oss, WritesSixteenBitsInTheCardsOrderWithoutCountingClips)
{
    const std::vector<zuv_sample_t> samples = {ZUV_SAMPLE_MAX, 0x12340000, -0x12340000, 0};
    zuv_format_t* ft = open_for_playing(8000, 1, 16);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(g_card.format_set, AFMT_S16_LE);
    EXPECT_EQ(zuv_write(ft, samples.data(), samples.size()), samples.size());
    EXPECT_EQ(ft->clips, 0u) << "the driver clips quietly";
    zuv_close(ft);
    EXPECT_EQ(card_bytes(), std::string("\xff\x7f\x34\x12\xcc\xed\x00\x00", 8));

    // A card with big-endian words only: the driver swaps.
    g_card.formats = AFMT_S16_BE;
    ft = open_for_playing(8000, 1, 16);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(g_card.format_set, AFMT_S16_BE);
    EXPECT_EQ(ft->encoding.reverse_bytes, zuv_option_yes);
    zuv_write(ft, samples.data(), samples.size());
    zuv_close(ft);
    EXPECT_EQ(card_bytes(), std::string("\x7f\xff\x12\x34\xed\xcc\x00\x00", 8));
}

TEST_F(Oss, FormatsTheCardLacksFallBack)
{
    // Bytes on a card without them become words ...
    g_card.formats = AFMT_S16_LE;
    zuv_signalinfo_t signal{8000, 1, 8, 0, nullptr};
    zuv_encodinginfo_t encoding{};
    encoding.encoding = ZUV_ENCODING_UNSIGNED;
    encoding.bits_per_sample = 8;
    zuv_format_t* ft = zuv_open_write(card_path_.c_str(), &signal, &encoding, "oss", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.bits_per_sample, 16u);
    EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_SIGN2);
    EXPECT_TRUE(capture_.contains("OSS driver doesn't like unsigned bytes"));
    zuv_close(ft);

    // ... and words on a card with bytes only become bytes, 0 at 128.
    g_card.formats = AFMT_U8;
    ft = open_for_playing(8000, 1, 16);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.bits_per_sample, 8u);
    EXPECT_TRUE(capture_.contains("Forcing to unsigned bytes"));
    const std::vector<zuv_sample_t> samples = {0, ZUV_SAMPLE_MAX, ZUV_SAMPLE_MIN};
    zuv_write(ft, samples.data(), samples.size());
    zuv_close(ft);
    EXPECT_EQ(card_bytes(), std::string("\x80\xff\x00", 3));
}

TEST_F(Oss, RecordsWhatTheCardDelivers)
{
    zt::write_file(card_path_, std::string("\x00\x01\xff\x7f\x00\x80", 6));
    zuv_signalinfo_t signal{8000, 1, 0, 0, nullptr};
    zuv_format_t* ft = zuv_open_read(card_path_.c_str(), &signal, nullptr, "oss");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.bits_per_sample, 16u);
    std::vector<zuv_sample_t> got(8);
    ASSERT_EQ(zuv_read(ft, got.data(), got.size()), 3u);
    EXPECT_EQ(got[0], 0x01000000);
    EXPECT_EQ(got[1], 0x7fff0000);
    EXPECT_EQ(got[2], ZUV_SAMPLE_MIN);
    zuv_close(ft);
}

TEST(OssDevice, MissingDeviceFailsCleanly)
{
    zt::scratch_dir dir;
    const zt::env_var device("OSS_AUDIODEV", dir.file("dsp").c_str());
    zt::message_capture capture(3);
    zuv_signalinfo_t signal{48000, 2, 16, 0, nullptr};
    EXPECT_EQ(zuv_open_write("default", &signal, nullptr, "oss", nullptr, nullptr), nullptr);
    EXPECT_TRUE(capture.contains("Using device name from OSS_AUDIODEV environment variable: " + dir.file("dsp")));
    EXPECT_TRUE(capture.contains("open failed for device: " + dir.file("dsp")));

    const zt::run_result r = zt::run("zuv", {"-n", "-t", "ossdsp", "-d", "trim", "0", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("open failed for device"), std::string::npos) << r.err;
}

TEST(OssDevice, AFileThatIsNoSoundDeviceIsRefused)
{
    zt::message_capture capture(3);
    zuv_signalinfo_t signal{8000, 6, 16, 0, nullptr};
    zuv_format_t* ft = zuv_open_read("/dev/null", &signal, nullptr, "oss");
    EXPECT_EQ(ft, nullptr);
    EXPECT_TRUE(capture.contains("Using user-specified device name: /dev/null"));
    EXPECT_TRUE(capture.contains("Unable to reset OSS device /dev/null. Possibly accessing an invalid file/device"));
}

}  // namespace
