// Continuously variable slope delta modulation: the filtered coder at both
// bit rates and the unfiltered one on a speech-like clip (the signal-to-noise
// ratio worked out by numpy), the sizes written, and the DVMS header with
// its checksum.
#include "format_check.h"
#include "speech.h"
#include "tone_measure.h"

#include <cstring>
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

// The best signal-to-noise ratio in dB of decoded against original over
// delays of 0 to 64 samples, by numpy, after scaling the decoded copy by the
// least-squares gain (the filtered decoder's level differs from its input's).
// The gain is printed too.
const char* const k_snr_script = R"(
import sys
import numpy as np
a = np.fromfile(sys.argv[1], dtype='<i4').astype(np.float64)
b = np.fromfile(sys.argv[2], dtype='<i4').astype(np.float64)
best = -1e9
for d in range(65):
    n = min(len(a), len(b) - d)
    x, y = a[:n], b[d:d + n]
    g = np.dot(x, y) / np.dot(y, y)
    snr = 10 * np.log10(np.sum(x ** 2) / np.sum((g * y - x) ** 2))
    if snr > best:
        best, gain = snr, g
print(best, gain)
)";

struct snr_t {
    double db = -1e9, gain = 0;
};

snr_t numpy_snr(const zt::scratch_dir& dir, const samples_t& original, const samples_t& decoded)
{
    zt::write_file(dir.file("a.i32"), zt::bytes_of(original));
    zt::write_file(dir.file("b.i32"), zt::bytes_of(decoded));
    zt::write_file(dir.file("snr.py"), k_snr_script);
    std::istringstream out(zt::sh_output("/usr/bin/python3 " + dir.file("snr.py") + " " + dir.file("a.i32") +
                                         " " + dir.file("b.i32")));
    snr_t snr;
    out >> snr.db >> snr.gain;
    return snr;
}

struct round_trip_case {
    const char* type;
    double rate;          // the rate asked for on writing and reading
    double sample_rate;   // the samples' rate
    size_t bytes_per_second;
    double min_snr_db;
    bool same_polarity;  // the filtered decoder's output is of opposite sign
};

TEST(Cvsd, SpeechRoundTripsReachTheirSnr)
{
    if (!zt::have_numpy())
        GTEST_SKIP() << "numpy is not available";
    const round_trip_case cases[] = {
        {"cvsd", 8000, 8000, 2000, 5.5, false},
        {"cvsd", 32000, 8000, 4000, 5.5, false},
        {"cvu", 32000, 32000, 4000, 10.5, true},
    };
    for (const round_trip_case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " at " + std::to_string(c.rate));
        zt::scratch_dir dir;
        const std::string path = dir.file("speech.raw");
        const samples_t s = speech(size_t(c.sample_rate), c.sample_rate);
        ASSERT_TRUE(fc::write_here(path, c.type, ZUV_ENCODING_CVSD, 1, 1, c.rate, s));
        EXPECT_EQ(zt::read_file(path).size(), c.bytes_per_second);
        zuv_signalinfo_t signal{c.rate, 1, 0, 0, nullptr};
        const fc::opened back = fc::read_here(path, c.type, &signal);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.signal.rate, c.sample_rate);
        EXPECT_EQ(back.signal.length, s.size());
        ASSERT_EQ(back.samples.size(), s.size());
        const snr_t snr = numpy_snr(dir, s, back.samples);
        EXPECT_GE(snr.db, c.min_snr_db);
        EXPECT_EQ(snr.gain > 0, c.same_polarity) << snr.gain;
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

// A seek lands on the byte that starts the sample: decoding goes on as a
// file cut there decodes, at both bit rates.
TEST(Cvsd, SeekGoesToTheSamplesByte)
{
    for (const double rate : {8000.0, 32000.0}) {
        SCOPED_TRACE(rate);
        zt::scratch_dir dir;
        const std::string path = dir.file("s.cvsd");
        ASSERT_TRUE(fc::write_here(path, "cvsd", ZUV_ENCODING_CVSD, 1, 1, rate, speech(2000, 8000)));
        const size_t per_byte = rate > 24000 ? 2 : 4, to = 800;
        zt::write_file(dir.file("cut.cvsd"), zt::read_file(path).substr(to / per_byte));
        zuv_signalinfo_t signal{rate, 1, 0, 0, nullptr};
        const fc::opened cut = fc::read_here(dir.file("cut.cvsd"), "cvsd", &signal);
        zuv_format_t* ft = zuv_open_read(path.c_str(), &signal, nullptr, "cvsd");
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(zuv_seek(ft, to + 1, 0), ZUV_EOF);
        ASSERT_EQ(zuv_seek(ft, to, 0), ZUV_SUCCESS);
        samples_t after(2000);
        after.resize(zuv_read(ft, after.data(), after.size()));
        zuv_close(ft);
        EXPECT_EQ(after, cut.samples);
        EXPECT_EQ(after.size(), 2000 - to);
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
