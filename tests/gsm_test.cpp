// Headerless GSM 06.10 files: frames and samples as libgsm itself codes and
// decodes them (and libsndfile reads them), the grouping of channels, the
// treatment of a last group cut short, and bad input.
#include <gtest/gtest.h>

#include <gsm.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "speech.h"
#include "testutil.h"
#include "zuv_i.h"

namespace {

using pcm_t = std::vector<int16_t>;

// One GSM 06.10 frame codes 160 samples of one channel into 33 bytes: 260 bits of parameters and a
// 4-bit signature make 264 bits. The file sizes the tests expect all follow from these two
// numbers.
constexpr size_t k_frame = 160;
constexpr size_t k_frame_bytes = 33;

// When the open fails, ok stays false and the other fields keep their defaults, so an empty
// samples alone does not tell a refused file from an empty one.
struct decoded {
    bool ok = false;
    pcm_t samples;  // the 16-bit values behind the internal samples
    double rate = 0;
    zuv_uint64_t length = 0;
};

// A channel count of 0 leaves the choice to the reader, and the tests count on that meaning mono.
// The rate is passed as 0 too, so the 8000 found in the result comes from the reader.
decoded read_gsm(const std::string& path, unsigned channels = 0)
{
    decoded d;
    zuv_signalinfo_t signal{0, channels, 0, 0, nullptr};
    zuv_format_t* ft = zuv_open_read(path.c_str(), &signal, nullptr, "gsm");
    if (!ft)
        return d;
    d.ok = true;
    d.rate = ft->signal.rate;
    d.length = ft->signal.length;
    zuv_sample_t buf[1000];  // no multiple of a group
    // Each request is a whole number of samples per channel, for example 992 for 16 channels. A
    // return of 0 ends the loop.
    for (size_t n; (n = zuv_read(ft, buf, 1000 - 1000 % ft->signal.channels)) > 0;)
        for (size_t i = 0; i < n; ++i) {
            // A decoded 16-bit value sits in the upper half of the 32-bit sample. The lower half
            // must be zero, or the shift below would lose something.
            EXPECT_EQ(buf[i] & 0xFFFF, 0);
            d.samples.push_back((int16_t)(buf[i] >> 16));
        }
    zuv_close(ft);
    return d;
}

// False means that the open, a write or the close failed.
bool write_gsm(const std::string& path, const pcm_t& interleaved, unsigned channels)
{
    // The length counts the samples of all channels together, not those per channel.
    zuv_signalinfo_t signal{8000, channels, 16, interleaved.size(), nullptr};
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, nullptr, "gsm", nullptr, nullptr);
    if (!ft)
        return false;
    std::vector<zuv_sample_t> s(interleaved.size());
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = (zuv_sample_t)((uint32_t)(uint16_t)interleaved[i] << 16);
    // In pieces that are no multiple of a group, as a chain would give them.
    bool written = true;
    // Five channels also make a piece end between the channels of one sample time, since 998
    // leaves 3 over when divided by 5.
    for (size_t at = 0; at < s.size(); at += 998)
        written &= zuv_write(ft, s.data() + at, std::min<size_t>(998, s.size() - at)) ==
                   std::min<size_t>(998, s.size() - at);
    // The close stands first in the condition so that the handle is released even after a short
    // write.
    return zuv_close(ft) == ZUV_SUCCESS && written;
}

// What libgsm makes of interleaved samples: per group, one frame per
// channel, the last group filled with silence.
std::string libgsm_encode(const pcm_t& interleaved, unsigned channels)
{
    // A coder carries state from one frame to the next, so each channel needs its own for the
    // whole length. A shared one would mix the channels' histories.
    std::vector<gsm> coders(channels);
    for (gsm& g : coders)
        g = gsm_create();
    const size_t frames = interleaved.size() / channels;
    std::string bytes;
    for (size_t first = 0; first < frames; first += k_frame) {
        for (unsigned c = 0; c < channels; ++c) {
            // The block is zeroed anew for each frame, which supplies the silence. With 1234
            // samples per channel the eighth group starts at 1120 and has 114 real samples and 46
            // zeros.
            gsm_signal block[k_frame] = {};
            for (size_t i = 0; i < k_frame && first + i < frames; ++i)
                block[i] = interleaved[(first + i) * channels + c];
            gsm_byte frame[k_frame_bytes];
            gsm_encode(coders[c], block, frame);
            bytes.append(reinterpret_cast<char*>(frame), k_frame_bytes);
        }
    }
    for (gsm g : coders)
        gsm_destroy(g);
    return bytes;
}

// libgsm's decoding of whole groups of frames, interleaved.
pcm_t libgsm_decode(const std::string& bytes, unsigned channels)
{
    std::vector<gsm> coders(channels);
    for (gsm& g : coders)
        g = gsm_create();
    pcm_t out;
    // The condition admits whole groups only, so a shorter tail is left out just as the reader is
    // expected to drop it.
    for (size_t at = 0; at + channels * k_frame_bytes <= bytes.size(); at += channels * k_frame_bytes) {
        const size_t base = out.size();
        out.resize(base + channels * k_frame);
        for (unsigned c = 0; c < channels; ++c) {
            gsm_signal block[k_frame];
            gsm_byte frame[k_frame_bytes];
            // gsm_decode takes a pointer to non-const bytes, hence the copy out of the const
            // string.
            memcpy(frame, bytes.data() + at + c * k_frame_bytes, k_frame_bytes);
            EXPECT_EQ(gsm_decode(coders[c], frame, block), 0);
            for (size_t i = 0; i < k_frame; ++i)
                out[base + i * channels + c] = block[i];
        }
    }
    for (gsm g : coders)
        gsm_destroy(g);
    return out;
}

// The right channel is a later stretch of the speech at half the level, so swapped or mixed
// channels cannot pass for correct ones. The right clip is 333 samples longer to keep its shifted
// index in range.
pcm_t stereo_clip(size_t frames)
{
    const pcm_t left = zt::speech_clip(frames, 8000), right = zt::speech_clip(frames + 333, 8000);
    pcm_t both(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        both[2 * i] = left[i];
        both[2 * i + 1] = (int16_t)(right[i + 333] / 2);
    }
    return both;
}

// ---------------------------------------------------------------- the codec

TEST(GsmFiles, WritingCodesTheFramesLibgsmCodes)
{
    zt::scratch_dir dir;
    for (unsigned channels : {1u, 2u, 5u}) {
        SCOPED_TRACE(channels);
        // 1234 is no multiple of 160, so each channel count also exercises a filled last group.
        // With five channels a mono clip is simply dealt out to them in turn, giving 8 groups of 5
        // frames, or 1320 bytes.
        const pcm_t clip = channels == 2 ? stereo_clip(1234) : zt::speech_clip(1234 * channels, 8000);
        const std::string path = dir.file("out" + std::to_string(channels) + ".gsm");
        ASSERT_TRUE(write_gsm(path, clip, channels));
        EXPECT_TRUE(zt::read_file(path) == libgsm_encode(clip, channels));
    }
}

TEST(GsmFiles, ReadingDecodesAsLibgsmAndLibsndfileDo)
{
    zt::scratch_dir dir;
    // 2000 samples per channel are 12.5 frames, so the file holds 13 groups and both decoders
    // return 2080 per channel, filling included.
    const pcm_t stereo = stereo_clip(2000);
    const std::string frames = libgsm_encode(stereo, 2);
    const std::string path = dir.file("in.gsm");
    zt::write_file(path, frames);
    const decoded d = read_gsm(path, 2);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 8000);
    EXPECT_EQ(d.length, 0u);  // the file has no header to tell
    EXPECT_TRUE(d.samples == libgsm_decode(frames, 2));

    // 3200 samples are exactly 20 frames. Nothing is filled, and the decoded length equals that of
    // the clip, which sizes the reference buffer.
    const pcm_t mono = zt::speech_clip(3200, 8000);
    zt::write_file(path, libgsm_encode(mono, 1));
    SF_INFO info{};
    // With a raw format libsndfile has no header to consult, so the coding, channels and rate must
    // all be set before the open.
    info.format = SF_FORMAT_RAW | SF_FORMAT_GSM610;
    info.channels = 1;
    info.samplerate = 8000;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    pcm_t reference(mono.size());
    ASSERT_EQ(sf_read_short(f, reference.data(), (sf_count_t)reference.size()), (sf_count_t)reference.size());
    sf_close(f);
    EXPECT_TRUE(read_gsm(path).samples == reference);
}

TEST(GsmFiles, RoundTripOfSpeechKeepsItsShape)
{
    zt::scratch_dir dir;
    const pcm_t clip = zt::speech_clip(16000, 8000);
    const std::string path = dir.file("clip.gsm");
    ASSERT_TRUE(write_gsm(path, clip, 1));
    EXPECT_EQ(zt::read_file(path).size(), 100 * k_frame_bytes);
    const decoded d = read_gsm(path);
    ASSERT_EQ(d.samples.size(), clip.size());
    // The codec is lossy, so the samples are held to a signal-to-noise ratio and not to equality.
    // The clip is 100 whole frames, which is why the sizes can match exactly.
    EXPECT_GT(zt::snr_db(clip, d.samples), 10.0);
}

// ---------------------------------------------------------------- grouping

TEST(GsmFiles, LastGroupIsFilledWithSilence)
{
    zt::scratch_dir dir;
    // 200 samples per channel fill one group and 40 samples of a second. The other 120 are silence
    // that reading gives back, so 640 samples return where 400 were written.
    const pcm_t clip = stereo_clip(200);
    const std::string path = dir.file("short.gsm");
    ASSERT_TRUE(write_gsm(path, clip, 2));
    const std::string bytes = zt::read_file(path);
    ASSERT_EQ(bytes.size(), 132u);  // two groups of two frames

    pcm_t padded = clip;
    padded.resize(2 * 320, 0);
    EXPECT_TRUE(bytes == libgsm_encode(padded, 2));
    EXPECT_EQ(read_gsm(path, 2).samples.size(), 640u);
}

TEST(GsmFiles, PartialLastGroupIsDroppedWithAWarning)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("cut.gsm");
    const std::string frames = libgsm_encode(zt::speech_clip(480, 8000), 1);
    zt::write_file(path, frames + "x");  // 100 bytes: three frames and one byte
    zt::message_capture messages(2);
    const decoded d = read_gsm(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.samples.size(), 480u);
    EXPECT_TRUE(messages.contains("1 bytes at the end are less than a GSM frame for each channel; dropped"));

    // Of a stereo file, a lone frame of the first channel is such a remainder too.
    zt::write_file(path, frames);
    // Without this, text from the first read could satisfy the check on the second.
    messages.clear();
    // The 99 bytes hold one stereo group of 66, which is 320 samples, and 33 bytes that have no
    // partner frame.
    EXPECT_EQ(read_gsm(path, 2).samples.size(), 320u);
    EXPECT_TRUE(messages.contains("33 bytes at the end"));
}

// --------------------------------------------------------------- bad input

TEST(GsmFiles, TooManyChannelsFailBeforeAnyCoderIsMade)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.gsm");
    // One frame for each of 17 channels. The same bytes open with 16 channels below, so it is the
    // count and not the data that is refused.
    zt::write_file(path, libgsm_encode(zt::speech_clip(160 * 17, 8000), 17));
    zt::message_capture messages(1);
    EXPECT_FALSE(read_gsm(path, 17).ok);
    EXPECT_TRUE(messages.contains("gsm: channels(17) must be in 1-16"));
    EXPECT_TRUE(read_gsm(path, 16).ok);
}

TEST(GsmFiles, DataThatIsNoGsmFailsTheRun)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("noise.gsm");
    // A GSM frame has 0xD in the high four bits of its first byte; here they are 1.
    zt::write_file(path, std::string(33 * 4, '\x11'));  // no frame starts with the GSM signature
    const zt::run_result r = zt::run("zuv", {path, dir.file("out.wav")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("error during GSM decode"), std::string::npos) << r.err;
    // A failed run must not leave a partial output file behind.
    EXPECT_FALSE(zt::file_exists(dir.file("out.wav")));

    // No data at all is an empty input, not a failure.
    zt::write_file(path, "");
    EXPECT_EQ(zt::run("zuv", {path, dir.file("out.wav")}).status, 0);
}

}  // namespace
