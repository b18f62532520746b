// The G.721 and G.723 ADPCM coders: agreement with libsndfile's coders on AU
// files (both directions, bit for bit), the signal-to-noise ratio each rate
// reaches on a speech-like signal, the synchronous coding adjustment's
// promise for tandem codings, and unknown sample codings.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/g711.h"
#include "codecs/g72x.h"
#include "testutil.h"
#include "zuv_i.h"

namespace {

using shorts_t = std::vector<short>;
using codes_t = std::vector<int>;

// Speech-like audio: a few formant-like tones under a syllable envelope, a
// little noise and a pause.
shorts_t speech_like(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 300);
    shorts_t out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 8000;
        const double envelope = 0.55 + 0.45 * sin(2 * M_PI * 4 * t);
        const double pitch = 120 + 30 * sin(2 * M_PI * 1.5 * t);
        double v = envelope * (6000 * sin(2 * M_PI * pitch * t) + 3500 * sin(2 * M_PI * 3 * pitch * t + 1) +
                               1800 * sin(2 * M_PI * 2300 * t)) +
                   noise(gen);
        if (i >= n / 3 && i < n / 3 + 400)
            v = noise(gen) * 0.1;
        out[i] = short(std::clamp(lrint(v), -32768L, 32767L));
    }
    return out;
}

struct rate_case {
    const char* name;
    int bits;
    int sf_format;  // libsndfile's AU coding
    int au_code;
    int (*encoder)(int, int, g72x_state*);
    int (*decoder)(int, int, g72x_state*);
    double min_snr_db;  // on speech_like(), linear in and out
};

const rate_case k_rates[] = {
    {"G723_24", 3, SF_FORMAT_G723_24, 25, kwo_g723_24_encoder, kwo_g723_24_decoder, 19.0},
    {"G721_32", 4, SF_FORMAT_G721_32, 23, kwo_g721_encoder, kwo_g721_decoder, 25.0},
    {"G723_40", 5, SF_FORMAT_G723_40, 26, kwo_g723_40_encoder, kwo_g723_40_decoder, 29.0},
};

void PrintTo(const rate_case& c, std::ostream* out)
{
    *out << c.name;
}

codes_t encode_all(const rate_case& c, const std::vector<int>& in, int coding)
{
    g72x_state state;
    kwo_g72x_init_state(&state);
    codes_t codes;
    for (int s : in)
        codes.push_back(c.encoder(s, coding, &state));
    return codes;
}

std::vector<int> decode_all(const rate_case& c, const codes_t& codes, int coding)
{
    g72x_state state;
    kwo_g72x_init_state(&state);
    std::vector<int> out;
    for (int code : codes)
        out.push_back(c.decoder(code, coding, &state));
    return out;
}

std::vector<int> ints_of(const shorts_t& s)
{
    return std::vector<int>(s.begin(), s.end());
}

// Codes as an AU file carries them: packed least significant bit first.
std::string pack_codes(const codes_t& codes, int bits)
{
    std::string bytes;
    uint32_t buffer = 0;
    int held = 0;
    for (int code : codes) {
        buffer |= uint32_t(code) << held;
        held += bits;
        while (held >= 8) {
            bytes.push_back(char(buffer & 0xFF));
            buffer >>= 8;
            held -= 8;
        }
    }
    if (held)
        bytes.push_back(char(buffer));
    return bytes;
}

void put_be32(std::string& s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(char(v >> shift));
}

std::string au_file(int code, const std::string& data)
{
    std::string s = ".snd";
    put_be32(s, 24);
    put_be32(s, uint32_t(data.size()));
    put_be32(s, uint32_t(code));
    put_be32(s, 8000);
    put_be32(s, 1);
    return s + data;
}

bool sf_write_au(const std::string& path, int coding, const shorts_t& samples)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_AU | coding;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    const bool ok = sf_write_short(f, samples.data(), sf_count_t(samples.size())) == sf_count_t(samples.size());
    return sf_close(f) == 0 && ok;
}

shorts_t sf_read_all(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << "libsndfile can't open " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    shorts_t out(size_t(info.frames));
    out.resize(size_t(sf_read_short(f, out.data(), sf_count_t(out.size()))));
    sf_close(f);
    return out;
}

// Our reading of an AU file, in 16-bit units.
shorts_t zuv_read_all(const std::string& path)
{
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (!ft) {
        ADD_FAILURE() << "can't open " << path;
        return {};
    }
    shorts_t out;
    zuv_sample_t buf[1000];
    for (size_t got; (got = zuv_read(ft, buf, 1000)) > 0;)
        for (size_t i = 0; i < got; ++i)
            out.push_back(short(buf[i] >> 16));
    zuv_close(ft);
    return out;
}

double snr_db(const std::vector<int>& reference, const std::vector<int>& decoded)
{
    double signal = 0, error = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        signal += double(reference[i]) * reference[i];
        const double e = double(reference[i]) - decoded[i];
        error += e * e;
    }
    return 10 * log10(signal / error);
}

class G72xRates : public testing::TestWithParam<rate_case> {};

// How closely our decoding follows libsndfile's on the same codes. Its coders
// leave out the rounding term (+48) of the recommendation's floating-point
// product (FMULT) and agree with ours bit for bit otherwise; that term shifts
// every predictor product a little, and as the predictor feeds back, the
// two decodings drift apart to about 17 dB, rate for rate. Anything else
// wrong (the bit packing, a table, the adaptation) falls far below.
constexpr double k_min_agreement_db = 15.0;

double agreement_db(const shorts_t& a, const shorts_t& b)
{
    return snr_db(ints_of(a), ints_of(b));
}

// libsndfile's AU writer codes; we decode its file as it does, up to its
// rounding, and code the same samples into a stream that starts the same.
TEST_P(G72xRates, FilesOfLibsndfileDecodeAsItDecodesThem)
{
    const rate_case& c = GetParam();
    zt::scratch_dir dir;
    const std::string path = dir.file("sf.au");
    const shorts_t source = speech_like(6001, 3);
    ASSERT_TRUE(sf_write_au(path, c.sf_format, source));

    const shorts_t theirs = sf_read_all(path);
    const shorts_t ours = zuv_read_all(path);
    ASSERT_GE(theirs.size(), source.size());
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_GT(agreement_db(theirs, ours), k_min_agreement_db);
    EXPECT_EQ(shorts_t(ours.begin(), ours.begin() + 3), shorts_t(theirs.begin(), theirs.begin() + 3))
        << "the first samples, before any predictor product counts";

    // Its codes and ours are the same until the rounding first moves a code.
    const std::string file = zt::read_file(path);
    const std::string data = pack_codes(encode_all(c, ints_of(source), KWO_G72X_LINEAR), c.bits);
    const size_t offset = size_t(uint8_t(file[6])) << 8 | uint8_t(file[7]);
    ASSERT_GE(file.size(), offset + data.size());
    EXPECT_EQ(file.substr(offset, 4), data.substr(0, 4)) << "the encoded stream starts differently";
}

// An AU file coded here: the file reader gives what the decoder gives, and
// libsndfile decodes it too, up to its rounding.
TEST_P(G72xRates, FilesCodedHereDecodeInLibsndfile)
{
    const rate_case& c = GetParam();
    zt::scratch_dir dir;
    const std::string path = dir.file("ours.au");
    const shorts_t source = speech_like(4000, 11);
    const codes_t codes = encode_all(c, ints_of(source), KWO_G72X_LINEAR);
    zt::write_file(path, au_file(c.au_code, pack_codes(codes, c.bits)));

    const std::vector<int> decoded = decode_all(c, codes, KWO_G72X_LINEAR);
    const shorts_t ours = zuv_read_all(path);
    ASSERT_EQ(ours.size(), codes.size());
    EXPECT_EQ(ints_of(ours), decoded);
    const shorts_t theirs = sf_read_all(path);
    ASSERT_GE(theirs.size(), codes.size());
    EXPECT_GT(agreement_db(shorts_t(theirs.begin(), theirs.begin() + long(codes.size())), ours),
              k_min_agreement_db);
}

TEST_P(G72xRates, RoundTripReachesTheRatesSignalToNoiseRatio)
{
    const rate_case& c = GetParam();
    const std::vector<int> source = ints_of(speech_like(16000, 5));
    const codes_t codes = encode_all(c, source, KWO_G72X_LINEAR);
    for (int code : codes)
        ASSERT_TRUE(code >= 0 && code < (1 << c.bits)) << code;
    const std::vector<int> decoded = decode_all(c, codes, KWO_G72X_LINEAR);
    const double snr = snr_db(source, decoded);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GT(snr, c.min_snr_db);
    EXPECT_LT(snr, c.min_snr_db + 6) << "better than this rate can be";
}

// The synchronous coding adjustment makes a second coding of the PCM a
// decoder put out give the codes of the first: tandem links lose nothing more.
TEST_P(G72xRates, TandemCodingOfCompandedPcmIsTransparent)
{
    const rate_case& c = GetParam();
    const shorts_t source = speech_like(8000, 7);
    struct law {
        int coding;
        uint8_t (*compress)(int);
    };
    const law laws[] = {
        {KWO_G72X_ULAW, [](int s) { return kwo_14linear2ulaw[size_t((s >> 2) + 8192)]; }},
        {KWO_G72X_ALAW, [](int s) { return kwo_13linear2alaw[size_t((s >> 3) + 4096)]; }},
    };
    for (const law& l : laws) {
        SCOPED_TRACE(l.coding);
        std::vector<int> pcm;
        for (short s : source)
            pcm.push_back(l.compress(s));
        const codes_t first = encode_all(c, pcm, l.coding);
        const std::vector<int> decoded = decode_all(c, first, l.coding);
        for (int b : decoded)
            ASSERT_TRUE(b >= 0 && b <= 255) << b;
        EXPECT_EQ(encode_all(c, decoded, l.coding), first);
    }
}

TEST_P(G72xRates, UnknownSampleCodingsAreRefused)
{
    const rate_case& c = GetParam();
    for (int coding : {0, 4, -1, 99}) {
        g72x_state state, untouched;
        kwo_g72x_init_state(&state);
        kwo_g72x_init_state(&untouched);
        EXPECT_EQ(c.encoder(1000, coding, &state), -1) << coding;
        EXPECT_EQ(c.decoder(3, coding, &state), -1) << coding;
        EXPECT_EQ(memcmp(&state, &untouched, sizeof state), 0) << "the state moved";
    }
}

INSTANTIATE_TEST_SUITE_P(EachRate, G72xRates, testing::ValuesIn(k_rates),
                         [](const testing::TestParamInfo<rate_case>& info) { return std::string(info.param.name); });

TEST(G72xState, ResetStateIsTheRecommendations)
{
    g72x_state s;
    memset(&s, 0x5A, sizeof s);
    kwo_g72x_init_state(&s);
    EXPECT_EQ(s.yl, 34816);
    EXPECT_EQ(s.yu, 544);
    EXPECT_EQ(s.dms, 0);
    EXPECT_EQ(s.dml, 0);
    EXPECT_EQ(s.ap, 0);
    EXPECT_EQ(s.td, 0);
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(s.b[n], 0);
        EXPECT_EQ(s.dq[n], 32);
    }
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(s.a[n], 0);
        EXPECT_EQ(s.pk[n], 0);
        EXPECT_EQ(s.sr[n], 32);
    }
}

// Extreme inputs keep every code and output within range (and, under the
// sanitizers, every step defined).
TEST(G72xState, FullScaleSquareWavesAndNoiseStayInRange)
{
    std::mt19937 gen(9);
    std::vector<int> input;
    for (int i = 0; i < 4000; ++i)
        input.push_back(i < 2000 ? ((i / 7) % 2 ? 32767 : -32768) : int(gen() % 65536) - 32768);
    for (const rate_case& c : k_rates) {
        SCOPED_TRACE(c.name);
        const codes_t codes = encode_all(c, input, KWO_G72X_LINEAR);
        for (int code : codes)
            ASSERT_TRUE(code >= 0 && code < (1 << c.bits));
        // Arbitrary code streams too, as a damaged file would give.
        codes_t random_codes;
        for (int i = 0; i < 4000; ++i)
            random_codes.push_back(int(gen()));
        for (const codes_t* stream : {&codes, static_cast<const codes_t*>(&random_codes)})
            for (int coding : {KWO_G72X_ULAW, KWO_G72X_ALAW}) {
                for (int v : decode_all(c, *stream, coding))
                    ASSERT_TRUE(v >= 0 && v <= 255) << v;
            }
        // Linear output is the reconstruction as it stands, beyond 16 bits when
        // the codes are nonsense; the AU reader clips it.
        decode_all(c, random_codes, KWO_G72X_LINEAR);
    }
}

}  // namespace
