// LPC-10 files and their coder: lengths written and read (a last frame cut
// short is completed with silence), the packing of the 54 bits and the
// layout of the frame, the protection of unvoiced frames, clips and the rate
// of an input, and speech through the coder: its pitch contour and spectral
// envelope as numpy measures them, on a spoken sentence and a synthetic clip.
#include "format_check.h"
#include "speech.h"
#include "tone_measure.h"

#include "lpc10.h"

#include <cmath>
#include <sstream>

namespace {

using fc::samples_t;

constexpr size_t k_frame = 180;
constexpr size_t k_frame_bytes = 7;

samples_t to_samples(const std::vector<int16_t>& pcm)
{
    samples_t s;
    for (int16_t v : pcm)
        s.push_back(zuv_sample_t(v) * 65536);
    return s;
}

std::vector<int16_t> to_pcm(const samples_t& s)
{
    std::vector<int16_t> pcm;
    for (zuv_sample_t v : s)
        pcm.push_back((int16_t)(v >> 16));
    return pcm;
}

bool write_lpc10(const std::string& path, const samples_t& samples)
{
    return fc::write_here(path, "lpc10", ZUV_ENCODING_LPC10, 0, 1, 8000, samples);
}

// ------------------------------------------------------------------ lengths

TEST(Lpc10, LengthsWrittenAndRead)
{
    struct length_case {
        size_t samples_written, bytes, samples_read;
    };
    // A frame begun is completed with silence, never dropped.
    const length_case cases[] = {
        {0, 0, 0}, {1, 7, 180}, {360, 14, 360}, {400, 21, 540}, {8000, 315, 8100},
    };
    zt::scratch_dir dir;
    const samples_t speech = to_samples(zt::speech_clip(8000, 8000));
    for (const length_case& c : cases) {
        const std::string path = dir.file("l.lpc10");
        ASSERT_TRUE(write_lpc10(path, samples_t(speech.begin(), speech.begin() + c.samples_written)));
        EXPECT_EQ(zt::read_file(path).size(), c.bytes) << c.samples_written;
        const fc::opened o = fc::read_here(path);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.samples.size(), c.samples_read) << c.samples_written;
        EXPECT_EQ(o.signal.rate, 8000);
        EXPECT_EQ(o.signal.channels, 1u);
        EXPECT_EQ(o.signal.length, 0u);
        EXPECT_EQ(o.encoding.encoding, ZUV_ENCODING_LPC10);
    }
}

TEST(Lpc10, TrailingPartOfAFrameIsIgnoredOnReading)
{
    zt::scratch_dir dir;
    ASSERT_TRUE(write_lpc10(dir.file("a.lpc10"), to_samples(zt::speech_clip(7920, 8000))));
    const std::string whole = zt::read_file(dir.file("a.lpc10"));
    ASSERT_EQ(whole.size(), 308u);
    for (size_t extra : {1, 6}) {
        zt::write_file(dir.file("b.lpc"), whole + std::string(extra, '\x5a'));
        const fc::opened o = fc::read_here(dir.file("b.lpc"));
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.samples.size(), 7920u) << extra;
        EXPECT_EQ(o.error, "") << extra;
    }
    zt::write_file(dir.file("c.lpc10"), whole.substr(0, 15));
    EXPECT_EQ(fc::read_here(dir.file("c.lpc10")).samples.size(), 360u);
}

// ------------------------------------------------------------ bits and frames

// The file holds the coder's bits, first bit in the top bit of each byte.
TEST(Lpc10, FramesAreTheCodersBitsPackedFromTheTop)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> pcm = zt::speech_clip(20 * k_frame, 8000);
    ASSERT_TRUE(write_lpc10(dir.file("a.lpc10"), to_samples(pcm)));
    const std::string bytes = zt::read_file(dir.file("a.lpc10"));
    ASSERT_EQ(bytes.size(), 20 * k_frame_bytes);

    lpc10_encoder_state* st = kwo_lpc10_create_encoder_state();
    ASSERT_NE(st, nullptr);
    for (size_t f = 0; f < 20; ++f) {
        float speech[k_frame];
        zuv_uint64_t clips = 0;
        for (size_t i = 0; i < k_frame; ++i)
            speech[i] = ZUV_SAMPLE_TO_FLOAT_32BIT(zuv_sample_t(pcm[f * k_frame + i]) * 65536, clips);
        int bits[kwo_lpc10_bits_per_frame];
        kwo_lpc10_encode(speech, bits, st);
        std::string packed(k_frame_bytes, '\0');
        for (int i = 0; i < kwo_lpc10_bits_per_frame; ++i) {
            ASSERT_TRUE(bits[i] == 0 || bits[i] == 1);
            packed[i / 8] = (char)(packed[i / 8] | bits[i] << (7 - i % 8));
        }
        EXPECT_EQ(bytes.substr(f * k_frame_bytes, k_frame_bytes), packed) << "frame " << f;
        EXPECT_EQ(packed[6] & 3, 0);
        // The last bit is the sync bit, alternating from frame to frame.
        EXPECT_EQ(bits[kwo_lpc10_bits_per_frame - 1], (int)(f & 1)) << "frame " << f;
    }
    kwo_lpc10_release(st);
}

// Bit positions in a frame of the pitch and voicing word and of the RMS
// level's highest bit.
constexpr int k_pitch_bits[] = {3, 8, 14, 26, 30, 41, 46};
constexpr int k_rms_top_bit = 25;

std::vector<std::array<int, 54>> encode_all(const std::vector<float>& speech)
{
    lpc10_encoder_state* st = kwo_lpc10_create_encoder_state();
    std::vector<std::array<int, 54>> frames(speech.size() / k_frame);
    for (size_t f = 0; f < frames.size(); ++f)
        kwo_lpc10_encode(speech.data() + f * k_frame, frames[f].data(), st);
    kwo_lpc10_release(st);
    return frames;
}

std::vector<float> decode_all(const std::vector<std::array<int, 54>>& frames)
{
    lpc10_decoder_state* st = kwo_lpc10_create_decoder_state();
    std::vector<float> speech(frames.size() * k_frame);
    for (size_t f = 0; f < frames.size(); ++f)
        kwo_lpc10_decode(frames[f].data(), speech.data() + f * k_frame, st);
    kwo_lpc10_release(st);
    return speech;
}

// Noise, loud and quiet in turn from frame to frame.
std::vector<float> noise(size_t frames)
{
    std::vector<float> x(frames * k_frame);
    uint32_t seed = 99;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = (i / k_frame % 2 ? 0.3f : 0.05f) * ((float)(seed >> 8) / 8388608.0f - 1);
    }
    return x;
}

// Noise is unvoiced: a pitch word of 0, and a single wrong bit among the
// protected high bits is put right, so the decoder's output does not change.
TEST(Lpc10, UnvoicedFramesCorrectASingleBitError)
{
    const std::vector<std::array<int, 54>> frames = encode_all(noise(30));
    for (size_t f = 4; f < frames.size(); ++f)
        for (int b : k_pitch_bits)
            ASSERT_EQ(frames[f][b], 0) << "frame " << f;
    const std::vector<float> clean = decode_all(frames);
    std::vector<std::array<int, 54>> damaged = frames;
    for (size_t f = 5; f < frames.size(); f += 3)
        damaged[f][k_rms_top_bit] ^= 1;
    EXPECT_EQ(decode_all(damaged), clean);
    // Two wrong bits are beyond correction: the last frame's level stands in.
    damaged[10][k_rms_top_bit - 5] ^= 1;
    damaged[10][k_rms_top_bit] ^= 1;
    const std::vector<float> repaired = decode_all(damaged);
    EXPECT_NE(repaired, clean);
    for (float v : repaired)
        ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 4);
}

// Random bits, as a damaged channel gives them, still make bounded speech.
TEST(Lpc10, RandomFramesDecodeToBoundedSpeech)
{
    std::vector<std::array<int, 54>> frames(400);
    uint32_t seed = 7;
    for (auto& frame : frames)
        for (int& bit : frame) {
            seed = seed * 1664525u + 1013904223u;
            bit = (int)(seed >> 31);
        }
    for (float v : decode_all(frames))
        ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 16);
}

// --------------------------------------------------------- clips and rates

TEST(Lpc10, FullScaleInputIsClippedAndCounted)
{
    zt::scratch_dir dir;
    samples_t s(k_frame, 0);
    s[3] = ZUV_SAMPLE_MAX;
    s[7] = ZUV_SAMPLE_MIN;
    zuv_signalinfo_t signal{8000, 1, 16, 0, nullptr};
    zuv_format_t* ft = zuv_open_write(dir.file("a.lpc10").c_str(), &signal, nullptr, "lpc10", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    ASSERT_EQ(zuv_write(ft, s.data(), s.size()), s.size());
    EXPECT_EQ(ft->clips, 1u);
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
}

TEST(Lpc10, ReadingAtAnotherRateKeepsItWithAWarning)
{
    zt::scratch_dir dir;
    ASSERT_TRUE(write_lpc10(dir.file("a.lpc10"), to_samples(zt::speech_clip(360, 8000))));
    zt::message_capture capture(2);
    zuv_signalinfo_t signal{11025, 0, 0, 0, nullptr};
    const fc::opened o = fc::read_here(dir.file("a.lpc10"), nullptr, &signal);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.signal.rate, 11025);
    EXPECT_EQ(o.samples.size(), 360u);
    EXPECT_TRUE(capture.contains("overriding sample rate")) << ::testing::PrintToString(capture.lines());
}

// ---------------------------------------------------------------- quality

// Aligns the decoded copy with the original (the coder's delay, found from
// the energy contours and refined on the envelopes), then on frames of 40 ms
// every 10 ms within 30 dB of the loudest: the pitch by autocorrelation of
// the centre-clipped frame where both copies show it clearly periodic, and the distance between their
// 10th-order LPC cepstra (16 coefficients, in dB). Prints the delay, the
// frames compared for pitch, the median relative pitch error, the share of
// those frames within 10 %, and the mean cepstral distance.
const char* const k_quality_script = R"(
import sys
import numpy as np

a = np.fromfile(sys.argv[1], np.int16).astype(float)
b = np.fromfile(sys.argv[2], np.int16).astype(float)
win, hop = 320, 80

def frames(x):
    n = (len(x) - win) // hop + 1
    return np.stack([x[i * hop:i * hop + win] for i in range(max(n, 0))])

def log_energy(x):
    f = frames(x)
    return 10 * np.log10(np.mean(f * f, axis=1) + 1)

def shifted(d):
    n = min(len(a), len(b) - d)
    return a[:n], b[d:d + n]

ea = log_energy(a)
def contour_match(d):
    x, y = shifted(d)
    return np.corrcoef(log_energy(x), log_energy(y))[0, 1]
coarse = max(range(0, 1200, 40), key=contour_match)
def env(x):
    return np.convolve(np.abs(x), np.ones(40) / 40, 'same')
def envelope_match(d):
    x, y = shifted(d)
    return np.corrcoef(env(x), env(y))[0, 1]
delay = max(range(max(0, coarse - 60), coarse + 61), key=envelope_match)
a, b = shifted(delay)

fa, fb = frames(a), frames(b)
ea = 10 * np.log10(np.mean(fa * fa, axis=1) + 1)
active = ea > ea.max() - 30

def f0(frame):
    x = frame - frame.mean()
    # Centre clipping takes the formants out of the autocorrelation.
    c = 0.3 * np.max(np.abs(x))
    x = np.where(x > c, x - c, np.where(x < -c, x + c, 0))
    r = np.correlate(x, x, 'full')[win - 1:]
    if r[0] <= 0:
        return 0.0, 0.0
    r = r / r[0]
    k = 20 + int(np.argmax(r[20:161]))
    peak = r[k]
    # The period itself rather than a multiple of it, where it is nearly as strong.
    for div in (3, 2):
        j = int(round(k / div))
        if j >= 21:
            lo = max(20, j - 2)
            jj = lo + int(np.argmax(r[lo:j + 3]))
            if r[jj] > 0.85 * peak:
                k, peak = jj, r[jj]
                break
    y0, y1, y2 = r[k - 1], r[k], r[k + 1]
    den = y0 - 2 * y1 + y2
    shift = 0.5 * (y0 - y2) / den if den != 0 else 0
    return 8000 / (k + shift), peak

pa = np.array([f0(f) for f in fa])
pb = np.array([f0(f) for f in fb])
voiced = active & (pa[:, 1] > 0.5) & (pb[:, 1] > 0.5)
err = np.abs(pb[voiced, 0] - pa[voiced, 0]) / pa[voiced, 0]

w = np.hamming(win)
def cepstrum(frame, p=10, nc=16):
    x = frame * w
    r = np.array([np.dot(x[:win - k], x[k:]) for k in range(p + 1)])
    r[0] *= 1.0001
    a_ = np.zeros(p + 1)
    e = r[0]
    for m in range(1, p + 1):
        k = (r[m] - np.dot(a_[1:m], r[m - 1:0:-1])) / e
        prev = a_.copy()
        a_[m] = k
        a_[1:m] = prev[1:m] - k * prev[m - 1:0:-1]
        e *= 1 - k * k
    c = np.zeros(nc + 1)
    for m in range(1, nc + 1):
        c[m] = (a_[m] if m <= p else 0) + sum((k / m) * c[k] * a_[m - k] for k in range(max(1, m - p), m))
    return c[1:]

ca = np.array([cepstrum(f) for f in fa[active]])
cb = np.array([cepstrum(f) for f in fb[active]])
cd = 10 / np.log(10) * np.sqrt(2 * np.sum((ca - cb) ** 2, axis=1))
print(delay, int(voiced.sum()), float(np.median(err)) if len(err) else 1.0,
      float(np.mean(err < 0.1)) if len(err) else 0.0, float(np.mean(cd)))
)";

struct quality_t {
    size_t delay = 0, pitch_frames = 0;
    double median_pitch_error = 1, share_within_10_percent = 0, cepstral_distance_db = 1e9;
};

quality_t measure_round_trip(const std::vector<int16_t>& pcm)
{
    zt::scratch_dir dir;
    EXPECT_TRUE(write_lpc10(dir.file("a.lpc10"), to_samples(pcm)));
    const fc::opened o = fc::read_here(dir.file("a.lpc10"));
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.samples.size(), (pcm.size() + k_frame - 1) / k_frame * k_frame);
    zt::write_file(dir.file("a.s16"), zt::bytes_of(pcm));
    zt::write_file(dir.file("b.s16"), zt::bytes_of(to_pcm(o.samples)));
    zt::write_file(dir.file("q.py"), k_quality_script);
    std::istringstream out(zt::sh_output("/usr/bin/python3 " + dir.file("q.py") + " " + dir.file("a.s16") + " " +
                                         dir.file("b.s16")));
    quality_t q;
    out >> q.delay >> q.pitch_frames >> q.median_pitch_error >> q.share_within_10_percent >>
        q.cepstral_distance_db;
    return q;
}

void expect_speech_kept(const quality_t& q, size_t min_pitch_frames, double max_cepstral_distance_db)
{
    // The coder's own delay: two frames in the encoder, one in the decoder,
    // and up to a pitch period more in the synthesis.
    EXPECT_GE(q.delay, 3 * k_frame);
    EXPECT_LE(q.delay, 4 * k_frame + 160);
    EXPECT_GE(q.pitch_frames, min_pitch_frames);
    // Pitch on frames both copies show voiced: the median error within 3 %
    // (measured below 1 %; the coded periods are up to 5 % apart), and more
    // than 85 % of those frames within 10 % (measured 95 and 99 %).
    EXPECT_LT(q.median_pitch_error, 0.03);
    EXPECT_GT(q.share_within_10_percent, 0.85);
    EXPECT_LT(q.cepstral_distance_db, max_cepstral_distance_db);
}

TEST(Lpc10, SpokenSentenceKeepsItsPitchAndEnvelope)
{
    ZT_REQUIRE_PROGRAM("espeak-ng");
    if (!zt::have_numpy())
        GTEST_SKIP() << "numpy is not available";
    zt::scratch_dir dir;
    const std::string wav = dir.file("speech.wav");
    ASSERT_TRUE(zt::sh("espeak-ng -w " + wav +
                       " 'The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore.'"));
    const zt::run_result r = zt::run("zuv", {wav, "-t", "s16", "-r", "8000", "-c", "1", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> pcm = zt::values_of<int16_t>(r.out);
    ASSERT_GT(pcm.size(), 4 * 8000u);
    const quality_t q = measure_round_trip(pcm);
    // Mean LPC cepstral distance measured at 2.5 dB.
    expect_speech_kept(q, 60, 3.2);
}

TEST(Lpc10, SyntheticSpeechKeepsItsPitchAndEnvelope)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "numpy is not available";
    const quality_t q = measure_round_trip(zt::speech_clip(4 * 8000, 8000));
    // Mean LPC cepstral distance measured at 2.3 dB.
    expect_speech_kept(q, 100, 3.0);
}

}  // namespace
