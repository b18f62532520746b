// Continuously variable slope delta modulation: the filtered coder at both
// bit rates and the unfiltered one on a speech-like clip and on a spoken
// sentence (signal-to-noise ratio, delay and level worked out by numpy),
// the sizes written, clipping, seeking, and the DVMS header with its
// checksum.
#include "format_check.h"
#include "speech.h"
#include "tone_measure.h"

#include <cstring>
#include <iostream>
#include <sstream>

namespace {

using fc::samples_t;

samples_t speech(size_t n, double rate)
{
    samples_t s;
    for (int16_t v : zt::speech_clip(n, rate))
        s.push_back(zuv_sample_t(v) * 65536);
    return s;
}

// Signal-to-noise ratio in dB of a decoded copy against its original, by
// numpy: the original is first band-limited to `low`..`high` Hz (zero-phase,
// 0 for none), the decoded copy is aligned to it at the delay of 0 to 64
// samples that correlates best (positively: a copy of opposite sign does not
// match), and no gain is fitted, so a wrong level costs as much as noise.
// Prints the SNR, the delay and the decoded copy's level against the
// original's (the least-squares gain from original to decoded copy, which
// the copy's noise does not bias).
const char* const k_snr_script = R"(
import sys
import numpy as np
from scipy import signal
a = np.fromfile(sys.argv[1], dtype='<i4').astype(np.float64)
b = np.fromfile(sys.argv[2], dtype='<i4').astype(np.float64)
rate, low, high = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
if high > 0:
    sos = signal.butter(4, [low, high], btype='bandpass', fs=rate, output='sos')
    a = signal.sosfiltfilt(sos, a)
n = min(len(a), len(b)) - 64
delay = max(range(65), key=lambda d: np.dot(a[:n], b[d:d + n]))
x, y = a[:n], b[delay:delay + n]
print(10 * np.log10(np.sum(x ** 2) / np.sum((y - x) ** 2)), delay, np.dot(x, y) / np.dot(x, x))
)";

struct snr_t {
    double db = -1e9, delay = -1, gain = 0;
};

snr_t numpy_snr(const zt::scratch_dir& dir, const samples_t& original, const samples_t& decoded, double rate,
                double low, double high)
{
    zt::write_file(dir.file("a.i32"), zt::bytes_of(original));
    zt::write_file(dir.file("b.i32"), zt::bytes_of(decoded));
    zt::write_file(dir.file("snr.py"), k_snr_script);
    std::ostringstream command;
    command << "/usr/bin/python3 " << dir.file("snr.py") << " " << dir.file("a.i32") << " " << dir.file("b.i32")
            << " " << rate << " " << low << " " << high;
    std::istringstream out(zt::sh_output(command.str()));
    snr_t snr;
    out >> snr.db >> snr.delay >> snr.gain;
    return snr;
}

// A spoken sentence at `rate`, by the speech synthesiser and the rate
// changer; empty where no synthesiser is installed.
samples_t spoken(const zt::scratch_dir& dir, double rate)
{
    const std::string wav = dir.file("spoken.wav");
    if (!zt::sh("espeak-ng -w " + wav + " 'The quick brown fox jumps over the lazy dog. Speech at sixteen "
                "thousand bits a second.'"))
        return {};
    const zt::run_result r = zt::run("zuv", {wav, "-t", "s32", "-c", "1", "-r", std::to_string(int(rate)), "-", "gain", "-n",
                                             "-4"});
    return r.status == 0 ? zt::values_of<zuv_sample_t>(r.out) : samples_t{};
}

struct round_trip_case {
    const char* type;
    double rate;         // the rate asked for on writing and reading: the bit rate
    double sample_rate;  // the samples' rate
    double bit_rate;
    bool spoken;         // the synthesised sentence, else the speech-like clip
    double low, high;    // the band the original is limited to, 0 for the full band
    size_t delay;        // the codec's delay in samples
    double min_snr_db;
};

// The filtered coder passes about 500 to 2800 Hz and delays by 19 samples
// at 16000 bit/s, 13 at 32000; the unfiltered one passes the whole band and
// trails its input by one sample. The bounds are the values measured here
// less 1 dB. Filtered, reference limited to 500..2800 Hz: clip 5.1 dB at
// 16000 bit/s and 9.4 dB at 32000, spoken 5.3 and 11.5 dB. Unfiltered, full
// band: clip 8.3 and 11.8 dB, spoken 5.5 and 8.9 dB.
TEST(Cvsd, SpeechRoundTripsReachTheirSnr)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "numpy is not available";
    const round_trip_case cases[] = {
        {"cvsd", 8000, 8000, 16000, false, 500, 2800, 19, 4.1},
        {"cvsd", 32000, 8000, 32000, false, 500, 2800, 13, 8.4},
        {"cvsd", 8000, 8000, 16000, true, 500, 2800, 19, 4.3},
        {"cvsd", 32000, 8000, 32000, true, 500, 2800, 13, 10.5},
        {"cvu", 16000, 16000, 16000, false, 0, 0, 1, 7.3},
        {"cvu", 32000, 32000, 32000, false, 0, 0, 1, 10.8},
        {"cvu", 16000, 16000, 16000, true, 0, 0, 1, 4.5},
        {"cvu", 32000, 32000, 32000, true, 0, 0, 1, 7.9},
    };
    for (const round_trip_case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " at " + std::to_string(c.rate) + (c.spoken ? " spoken" : " clip"));
        zt::scratch_dir dir;
        const std::string path = dir.file("speech.raw");
        const samples_t s = c.spoken ? spoken(dir, c.sample_rate) : speech(size_t(2 * c.sample_rate), c.sample_rate);
        if (s.empty()) {
            std::cout << "no speech synthesiser: " << c.type << " at " << c.rate << " left out\n";
            continue;
        }
        ASSERT_TRUE(fc::write_here(path, c.type, ZUV_ENCODING_CVSD, 1, 1, c.rate, s));
        const size_t samples_per_byte = size_t(8 * c.sample_rate / c.bit_rate);
        EXPECT_EQ(zt::read_file(path).size(), (s.size() + samples_per_byte - 1) / samples_per_byte);
        zuv_signalinfo_t signal{c.rate, 1, 0, 0, nullptr};
        const fc::opened back = fc::read_here(path, c.type, &signal);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.signal.rate, c.sample_rate);
        // Every sample comes back, and the padding of the last byte adds fewer
        // than a byte's worth.
        EXPECT_EQ(back.signal.length, back.samples.size());
        ASSERT_GE(back.samples.size(), s.size());
        EXPECT_LT(back.samples.size(), s.size() + samples_per_byte);
        const snr_t snr = numpy_snr(dir, s, back.samples, c.sample_rate, c.low, c.high);
        std::cout << c.type << " " << c.rate << (c.spoken ? " spoken" : " clip") << ": " << snr.db << " dB, delay "
                  << snr.delay << ", gain " << snr.gain << "\n";
        EXPECT_GE(snr.db, c.min_snr_db);
        EXPECT_EQ(snr.delay, c.delay);
        // Near the original's level, and not turned over.
        EXPECT_GT(snr.gain, 0.6);
        EXPECT_LT(snr.gain, 1.2);
    }
}

// The filtered coder worked in single precision by numpy, with the filter
// tables typed in afresh: the coder's bytes must match it exactly, and the
// decoder's samples too (the low-passed slopes, turned over and scaled by the
// bits a sample takes). Prints "ok" or the first difference.
const char* const k_model_script = R"(
import sys
import numpy as np
f32 = np.float32
pcm = np.fromfile(sys.argv[1], dtype='<i4')
bit_rate = int(sys.argv[2])
coded = np.fromfile(sys.argv[3], dtype=np.uint8)
decoded = np.fromfile(sys.argv[4], dtype='<i4')
half16 = [0.001102, 0.001159, 0.000187, -0.000175, 0.002097, 0.006543, 0.009384, 0.008004, 0.006562, 0.013569,
          0.030745, 0.047053, 0.050491, 0.047388, 0.062171, 0.109115, 0.16712, 0.197144, 0.195471, 0.222098,
          0.354745, 0.599184, 0.849632, 0.956536]
half32 = [0.00195, 0.00418, 0.006331, 0.007907, 0.00851, 0.008342, 0.008678, 0.011827, 0.020282, 0.035231, 0.0552,
          0.075849, 0.091585, 0.098745, 0.099031, 0.101287, 0.120058, 0.170672, 0.262333, 0.392047, 0.542347,
          0.684488, 0.786557, 0.823702]
e16 = [-0.000362, 0.004648, 0.001381, 0.008312, 0.04149, -0.00141, 0.124061, 0.247446, -0.106761, -0.236326,
       -0.023798, -0.023506, -0.030097, 0.001493, -0.005363, -0.001672]
e32a = [-0.000289, 0.002112, 0.001421, 0.002235, 0.021003, 0.001237, 0.047132, 0.129636, -0.027328, -0.126462,
        -0.021456, -0.008069, -0.017959, 0.000301, -0.002538, -0.001278]
e32b = [-1e-05, 0.002787, 5.5e-05, 0.006813, 0.020249, -0.000995, 0.077912, 0.11287, -0.07698, -0.106971, -0.005096,
        -0.015449, -0.012591, 0.000813, -0.003003, -0.000527]
mirror = lambda h: [-v for v in reversed(h)]
enc = [e16, mirror(e16)] if bit_rate == 16000 else [e32a, e32b, mirror(e32b), mirror(e32a)]
enc = [[f32(v) for v in h] for h in enc]
half = half16 if bit_rate == 16000 else half32
dec = [f32(v) for v in half]
per_sample = bit_rate // 8000
tc0 = f32(np.exp(-200.0 / bit_rate))
tc1 = (f32(1) - tc0) * f32(0.1)

def step(mla, run, b):
    mla = mla * tc0
    run = ((run << 1) | b) & 7
    if run in (0, 7):
        mla = mla + tc1
    return mla, run

bits, history, recon, mla, run = [], [f32(0)] * 16, f32(0), f32(0), 5
for x in pcm:
    history = [f32(float(x) / 2 ** 31)] + history[:15]
    for phase in range(per_sample):
        h = enc[phase]
        acc = f32(0)
        for k in range(16):
            acc = acc + history[k] * h[k]
        b = 1 if recon < acc else 0
        mla, run = step(mla, run, b)
        recon = recon + mla if b else recon - mla
        bits.append(b)
bits += [0] * (-len(bits) % 8)
want = np.packbits(np.array(bits, dtype=np.uint8).reshape(-1, 8)[:, ::-1], axis=1).ravel()
if not np.array_equal(want, coded):
    i = int(np.argmax(want[:len(coded)] != coded[:len(want)])) if len(want) == len(coded) else -1
    print('bytes differ at', i, len(want), len(coded))
    sys.exit()

slopes, mla, run, out = [f32(0)] * 47, f32(0), 5, []
for n, byte in enumerate(coded):
    for i in range(8):
        b = (int(byte) >> i) & 1
        mla, run = step(mla, run, b)
        slopes = [mla if b else -mla] + slopes[:46]
        if (8 * n + i + 1) % per_sample == 0:
            v = f32(0)
            for k in range(23):
                v = v + (slopes[k] + slopes[46 - k]) * dec[k]
            v = v + slopes[23] * dec[23]
            out.append(int(np.clip(float(-per_sample * v) * 2 ** 31, -2 ** 31, 2 ** 31 - 1)))
out = np.array(out, dtype=np.int64)
if len(out) != len(decoded) or not np.array_equal(out, decoded):
    i = int(np.argmax(out[:len(decoded)] != decoded[:len(out)]))
    print('samples differ at', i, len(out), len(decoded))
    sys.exit()
print('ok')
)";

TEST(Cvsd, CoderAndDecoderMatchASinglePrecisionModel)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "numpy is not available";
    for (const double rate : {8000.0, 32000.0}) {
        SCOPED_TRACE(rate);
        zt::scratch_dir dir;
        const std::string path = dir.file("s.cvsd");
        // An odd count of samples leaves a partial last byte at both rates.
        const samples_t s = speech(1501, 8000);
        ASSERT_TRUE(fc::write_here(path, "cvsd", ZUV_ENCODING_CVSD, 1, 1, rate, s));
        zuv_signalinfo_t signal{rate, 1, 0, 0, nullptr};
        const fc::opened back = fc::read_here(path, "cvsd", &signal);
        ASSERT_TRUE(back.ok);
        zt::write_file(dir.file("in.i32"), zt::bytes_of(s));
        zt::write_file(dir.file("out.i32"), zt::bytes_of(back.samples));
        zt::write_file(dir.file("model.py"), k_model_script);
        const int bit_rate = rate > 24000 ? 32000 : 16000;
        EXPECT_EQ(zt::sh_output("/usr/bin/python3 " + dir.file("model.py") + " " + dir.file("in.i32") + " " +
                                std::to_string(bit_rate) + " " + path + " " + dir.file("out.i32")),
                  "ok\n");
    }
}

// Runs of equal bits drive the decoder beyond full scale: the samples clip
// to the end of the range (ones to the bottom, zeros to the top) and are
// counted.
TEST(Cvsd, DecodedValuesBeyondFullScaleClip)
{
    for (const auto& [byte, end] : {std::pair{'\xff', ZUV_SAMPLE_MIN}, std::pair{'\0', ZUV_SAMPLE_MAX}}) {
        SCOPED_TRACE(int(uint8_t(byte)));
        zt::scratch_dir dir;
        const std::string path = dir.file("run.cvsd");
        zt::write_file(path, std::string(400, byte));
        zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, "cvsd");
        ASSERT_NE(ft, nullptr);
        samples_t s(1600);
        ASSERT_EQ(zuv_read(ft, s.data(), s.size()), s.size());
        EXPECT_GT(ft->clips, 1000u);
        EXPECT_EQ(s.back(), end);
        zuv_close(ft);
    }
}

// 12 bits of data: the filtered coder completes its last byte, and so does
// the unfiltered one (its bits moved to where a reader takes them first).
TEST(Cvsd, LastPartialByteIsWritten)
{
    zt::scratch_dir dir;
    const samples_t up(12, 1 << 30);
    ASSERT_TRUE(fc::write_here(dir.file("a.cvsd"), "cvsd", ZUV_ENCODING_CVSD, 1, 1, 8000, samples_t(6, 1 << 30)));
    EXPECT_EQ(zt::read_file(dir.file("a.cvsd")).size(), 2u);
    ASSERT_TRUE(fc::write_here(dir.file("a.cvu"), "cvu", ZUV_ENCODING_CVSD, 1, 1, 8000, up));
    const std::string f = zt::read_file(dir.file("a.cvu"));
    ASSERT_EQ(f.size(), 2u);
    // A rising input gives rising bits: all twelve are ones, the padding zero.
    EXPECT_EQ(uint8_t(f[0]), 0xFF);
    EXPECT_EQ(uint8_t(f[1]), 0x0F);
}

// A seek lands on the byte that starts the sample: after a read that ended
// inside a byte, decoding goes on as a file cut there decodes, for the
// filtered coder at both bit rates and for the unfiltered one.
TEST(Cvsd, SeekGoesToTheSamplesByte)
{
    const struct {
        const char* type;
        double rate;
        size_t per_byte;  // samples a byte holds
    } cases[] = {{"cvsd", 8000, 4}, {"cvsd", 32000, 2}, {"cvu", 16000, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " at " + std::to_string(c.rate));
        zt::scratch_dir dir;
        const std::string path = dir.file("s.raw"), cut_path = dir.file("cut.raw");
        ASSERT_TRUE(fc::write_here(path, c.type, ZUV_ENCODING_CVSD, 1, 1, c.rate, speech(2000, 8000)));
        const size_t to = 800, total = zt::read_file(path).size() * c.per_byte;
        zt::write_file(cut_path, zt::read_file(path).substr(to / c.per_byte));
        zuv_signalinfo_t signal{c.rate, 1, 0, 0, nullptr};
        const fc::opened cut = fc::read_here(cut_path, c.type, &signal);
        zuv_format_t* ft = zuv_open_read(path.c_str(), &signal, nullptr, c.type);
        ASSERT_NE(ft, nullptr);
        samples_t after(total);
        ASSERT_EQ(zuv_read(ft, after.data(), 3), 3u);
        EXPECT_EQ(zuv_seek(ft, to + 1, 0), ZUV_EOF);
        // Refused, not failed: a reader that falls back to reading must not
        // find the stream marked as broken at its end.
        EXPECT_EQ(ft->zuv_errno, 0);
        ASSERT_EQ(zuv_seek(ft, to, 0), ZUV_SUCCESS);
        after.resize(zuv_read(ft, after.data(), after.size()));
        zuv_close(ft);
        EXPECT_EQ(after.size(), total - to);
        EXPECT_EQ(after, cut.samples);
    }
}

std::string dvms_header(unsigned srate, bool good_checksum = true)
{
    std::string h(120, '\0');
    memcpy(&h[0], "speech.dvms", 11);
    h[26] = 4;  // Length
    h[30] = char(srate & 0xFF);
    h[31] = char(srate >> 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 117; ++i)
        sum += uint8_t(h[i]);
    if (!good_checksum)
        ++sum;
    h[118] = char(sum & 0xFF);
    h[119] = char((sum >> 8) & 0xFF);
    return h;
}

TEST(Dvms, HeaderWrittenAndRewritten)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.dvms");
    zuv_globals.repeatable = zuv_true;
    ASSERT_TRUE(fc::write_here(path, "dvms", ZUV_ENCODING_CVSD, 1, 1, 8000, speech(4000, 8000)));
    zuv_globals.repeatable = zuv_false;
    const std::string f = zt::read_file(path);
    ASSERT_EQ(f.size(), 120u + 1000);
    EXPECT_EQ(f.substr(0, 13), path.substr(0, 13));
    EXPECT_EQ(f[13], '\0');
    EXPECT_EQ(fc::le32(f, 18), 0u);
    EXPECT_EQ(fc::le32(f, 26), 1000u);
    EXPECT_EQ(fc::le16(f, 30), 160u);
    unsigned sum = 0;
    for (size_t i = 0; i < 117; ++i)
        sum += uint8_t(f[i]);
    EXPECT_EQ(fc::le16(f, 118), sum & 0xFFFF);

    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.signal.rate, 8000);
    EXPECT_EQ(back.samples.size(), 4000u);
    EXPECT_EQ(back.signal.length, 4000u);
}

// The header's Srate picks the bit rate: 240 and above is 32000 bit/s, whose
// bytes hold 2 samples each, else 16000 bit/s, 4 samples a byte.
TEST(Dvms, RateFromHeader)
{
    const struct {
        unsigned srate;
        size_t samples;
        const char* debug;
    } cases[] = {
        {320, 200, "DVMS rate 32000bit/s using 32000bit/s deviation 0%"},
        {239, 400, "DVMS rate 23900bit/s using 16000bit/s deviation -49.375%"},
        {160, 400, "DVMS rate 16000bit/s using 16000bit/s deviation 0%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.srate);
        zt::scratch_dir dir;
        const std::string path = dir.file("i.dvms");
        zt::write_file(path, dvms_header(c.srate) + std::string(100, '\x55'));
        zt::message_capture capture(6);
        const fc::opened back = fc::read_here(path, "dvms");
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.samples.size(), c.samples);
        EXPECT_EQ(back.signal.length, c.samples);
        EXPECT_TRUE(capture.contains(c.debug));
        EXPECT_TRUE(capture.contains("  filename  \"speech.dvms\""));
    }
}

TEST(Dvms, DamagedHeadersAreRefused)
{
    zt::scratch_dir dir;
    {
        zt::message_capture capture(3);
        zt::write_file(dir.file("bad.dvms"), dvms_header(160, false) + std::string(10, '\0'));
        EXPECT_FALSE(fc::read_here(dir.file("bad.dvms"), "dvms").ok);
        const unsigned good = fc::le16(dvms_header(160), 118);
        EXPECT_TRUE(capture.contains("DVMS header checksum error, read " + std::to_string(good + 1) +
                                     ", calculated " + std::to_string(good)));
    }
    fc::expect_refused(dir.file("bad.dvms"), dvms_header(160, false), "unable to read DVMS header", "dvms");
    fc::expect_refused(dir.file("short.dvms"), dvms_header(160).substr(0, 119), "unable to read DVMS header",
                       "dvms");
}

}  // namespace
