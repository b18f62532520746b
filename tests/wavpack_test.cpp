// The WavPack handler against the reference wavpack and wvunpack programs:
// exact samples both ways for integer and floating-point files, lossy files,
// seeking, a length patched in at the end, -C, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::internal_of;
using zt::sh;

// A tone with noise on it, different in each channel, spanning most of the
// range of the size.
std::vector<int32_t> source_values(unsigned bits, unsigned channels, size_t frames)
{
    // The seed depends on size and channel count alone, 162 for 16-bit stereo, so a failing case
    // meets the same samples again when it is rerun.
    std::mt19937 gen(bits * 10 + channels);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    // Tone and noise add up to at most 0.95 of this peak, about 31129 of 32767 at 16 bits. That
    // margin keeps the conversion to int32_t in range even at 32 bits.
    const double peak = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
    std::vector<int32_t> v(frames * channels);
    // Samples are interleaved by frame: in stereo, frame 3 of the second channel is element 7.
    // Callers turn a frame position into an index by multiplying it by the channel count.
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            v[f * channels + c] = static_cast<int32_t>(
                std::lround((0.9 * std::sin(f * 0.013 * (c + 1)) + noise(gen)) * peak));
    return v;
}

// Little-endian bytes of the size; 8-bit data unsigned, as in WAV files.
std::string raw_bytes(const std::vector<int32_t>& values, unsigned bits)
{
    return zt::le_bytes(values, bits, true);
}

std::vector<int32_t> raw_values(const std::string& bytes, unsigned bits)
{
    return zt::le_values(bytes, bits, true);
}

samples_t read_all(zuv_format_t* ft)
{
    return zt::read_all(ft, 3000);
}

// Describes headerless input to the wavpack program, since raw bytes carry no layout: 16-bit
// integer stereo gives "--raw-pcm=44100,16s,2,le". The rate is fixed at 44100, which the tests
// expect back.
std::string pcm_layout(unsigned bits, bool floats, unsigned channels)
{
    return "--raw-pcm=44100," + std::to_string(bits) + (floats ? "f" : bits == 8 ? "u" : "s") +
           "," + std::to_string(channels) + ",le";
}

// Both file names are fixed, so a second call in the same directory replaces the earlier result;
// finish with one reference file before making the next. A failed run marks the test as failed but
// still returns the path.
std::string wavpack_encode(const zt::scratch_dir& dir, const std::string& raw, unsigned bits,
                           bool floats, unsigned channels, const std::string& extra = "")
{
    const std::string in = dir.file("src.raw"), out = dir.file("ref.wv");
    zt::write_file(in, raw);
    EXPECT_TRUE(sh("wavpack -q -y " + pcm_layout(bits, floats, channels) + " " + extra + " " + in +
                   " -o " + out));
    return out;
}

// What wvunpack decodes from a file, as raw little-endian bytes.
std::string wvunpack_raw(const std::string& wv)
{
    // A failed run yields an empty string and no test failure of its own, so the caller has to
    // compare the result with data that is known not to be empty.
    const std::string raw = wv + ".raw";
    if (!sh("wvunpack -q -y --raw " + wv + " -o " + raw))
        return "";
    return zt::read_file(raw);
}

std::vector<float> floats_of(const std::string& bytes)
{
    return zt::values_of<float>(bytes);
}

// Floats that a 32-bit sample holds exactly and back: multiples of 2^-23
// of at most full scale, plus the extremes.
std::vector<float> source_floats(size_t count)
{
    // The 24-bit integers stay below 2^23 in magnitude, which a float's 24 significant bits hold
    // exactly; 4194304 becomes 0.5. The count must be at least 2, because the first two elements
    // are overwritten with the extremes.
    std::vector<float> f;
    for (int32_t v : source_values(24, 1, count))
        f.push_back(static_cast<float>(std::ldexp(v, -23)));
    f[0] = 1.0f;
    f[1] = -1.0f;
    return f;
}

// Tests name just the fields they change. The bits field has no effect for ZUV_ENCODING_WAVPACKF,
// where write_wv sets 32.
struct write_options {
    unsigned bits = 16;
    unsigned channels = 2;
    zuv_encoding_t encoding = ZUV_ENCODING_WAVPACK;
    // Counted over all channels, not in frames. A value other than 0 is announced as it stands,
    // even if it disagrees with the samples that follow.
    zuv_uint64_t length = 0;  // 0: the samples' count
};

bool write_wv(const std::string& path, const write_options& o, const samples_t& s)
{
    zuv_signalinfo_t signal{44100, o.channels, 32, o.length ? o.length : s.size(), nullptr};
    zuv_encodinginfo_t encoding{};
    zuv_init_encodinginfo(&encoding);
    encoding.encoding = o.encoding;
    encoding.bits_per_sample = o.encoding == ZUV_ENCODING_WAVPACKF ? 32 : o.bits;
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &encoding, "wv", nullptr, nullptr);
    if (!ft)
        return false;
    const bool all_taken = zt::write_in_pieces(ft, s, 1000);
    // The close comes first in the condition so that it runs even when some samples were not
    // taken; with the operands swapped, a short write would leave the handle open.
    return zuv_close(ft) == ZUV_SUCCESS && all_taken;
}

// ------------------------------------------------------------ reading

TEST(WavpackRead, DecodesFilesOfTheWavpackProgramExactly)
{
    zt::scratch_dir dir;
    const struct {
        unsigned bits, channels;
        const char* options;
    } cases[] = {{16, 2, ""}, {24, 2, "-hh"}, {8, 1, "-f"}, {32, 2, ""}, {16, 6, ""},
                 {16, 2, "-b3"} /* lossy: compared with what wvunpack makes of it */};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) +
                     " channels " + c.options);
        const std::vector<int32_t> values = source_values(c.bits, c.channels, 30000);
        const std::string wv =
            wavpack_encode(dir, raw_bytes(values, c.bits), c.bits, false, c.channels, c.options);
        // The reference is what wvunpack decodes, not the source, so that the lossy case can be
        // held to an exact result too.
        const std::vector<int32_t> reference = raw_values(wvunpack_raw(wv), c.bits);
        zuv_format_t* ft = zuv_open_read(wv.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_WAVPACK);
        EXPECT_EQ(ft->signal.precision, c.bits);
        EXPECT_EQ(ft->signal.channels, c.channels);
        EXPECT_EQ(ft->signal.rate, 44100);
        // The length counts samples of all channels together: 30000 frames of six channels are
        // 180000.
        EXPECT_EQ(ft->signal.length, values.size());
        EXPECT_EQ(read_all(ft), internal_of(reference, c.bits));
        // Files made without options must also give back the source itself, which shows that the
        // reference decoding is right and not merely equal to the one here.
        if (!*c.options) {
            EXPECT_EQ(reference, values);
        }
        zuv_close(ft);
    }
}

TEST(WavpackRead, FloatFilesReadAsFractionsOfFullScale)
{
    zt::scratch_dir dir;
    std::vector<float> floats = source_floats(20000);
    // Beyond full scale clips (and is counted); not a number reads as 0.
    floats[2] = 1.5f;
    floats[3] = -2.0f;
    floats[4] = std::nanf("");
    const std::string wv = wavpack_encode(dir, zt::bytes_of(floats), 32, true, 2);
    zuv_format_t* ft = zuv_open_read(wv.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_WAVPACKF);
    EXPECT_EQ(ft->signal.precision, 25u);
    const samples_t got = read_all(ft);
    ASSERT_EQ(got.size(), floats.size());
    // 1.0 times 2^31 is 2147483648, one more than a 32-bit sample can hold, so it reads as the
    // maximum. -1.0 fits exactly as the minimum.
    EXPECT_EQ(got[0], ZUV_SAMPLE_MAX);
    EXPECT_EQ(got[1], ZUV_SAMPLE_MIN);
    EXPECT_EQ(got[2], ZUV_SAMPLE_MAX);
    EXPECT_EQ(got[3], ZUV_SAMPLE_MIN);
    EXPECT_EQ(got[4], 0);
    // The remaining values are multiples of 2^-23, so scaling by 2^31 gives whole multiples of 256
    // and the cast loses nothing; 0.5 becomes 1073741824.
    for (size_t i = 5; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<zuv_sample_t>(std::ldexp(floats[i], 31))) << i;
    // Only 1.5 and -2.0 count as clipped. Reading 1.0 as the maximum, or not a number as 0, must
    // leave the counter alone.
    EXPECT_EQ(ft->clips, 2u);
    zuv_close(ft);
}

TEST(WavpackRead, SeekLandsOnTheExactSample)
{
    zt::scratch_dir dir;
    const std::vector<int32_t> values = source_values(16, 2, 100000);
    const std::string wv = wavpack_encode(dir, raw_bytes(values, 16), 16, false, 2);
    const samples_t expected = internal_of(values, 16);
    zuv_format_t* ft = zuv_open_read(wv.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The order makes the reader jump forward, back almost to the start, forward again, and then
    // close to the end. From frame 99990 only 10 frames are left, so that read must return 20
    // samples instead of 400.
    for (size_t frame : {size_t{77777}, size_t{3}, size_t{50001}, size_t{99990}}) {
        // Offsets are in samples, so the frame is multiplied by the two channels; an odd offset
        // would start in the middle of a frame.
        ASSERT_EQ(zuv_seek(ft, frame * 2, SEEK_SET), ZUV_SUCCESS);
        samples_t got(400);
        const size_t n = zuv_read(ft, got.data(), got.size());
        ASSERT_EQ(n, std::min<size_t>(400, expected.size() - frame * 2)) << frame;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n),
                               expected.begin() + static_cast<long>(frame * 2)))
            << frame;
    }
    zuv_close(ft);

    // The leading trim seeks instead of decoding what it drops.
    const std::string out = dir.file("cut.s16");
    const zt::run_result r = zt::run("zuv", {"-V4", wv, out, "trim", "50000s", "1000s"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Correct samples alone would not tell a seek from decoding and dropping, so the message is
    // checked as well.
    EXPECT_NE(r.err.find("optimize_trim successful"), std::string::npos) << r.err;
    // Trim counts per channel while the vector is interleaved: skipping 50000 and keeping 1000
    // selects elements 100000 up to 102000.
    EXPECT_EQ(raw_values(zt::read_file(out), 16),
              std::vector<int32_t>(values.begin() + 100000, values.begin() + 102000));
}

TEST(WavpackRead, InformationDisplay)
{
    zt::scratch_dir dir;
    const std::string wv = wavpack_encode(dir, zt::bytes_of(source_floats(44100)), 32, true, 1);
    const zt::run_result r = zt::run("zuvi", {wv});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"Channels       : 1", "Sample Rate    : 44100", "Precision      : 25-bit",
                             "Sample Encoding: 32-bit Floating Point WavPack",
                             "Duration       : 00:00:01.00 = 44100 samples"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// ------------------------------------------------------------ writing

TEST(WavpackWrite, IntegerRoundTripsAreExact)
{
    zt::scratch_dir dir;
    for (unsigned bits : {8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const std::vector<int32_t> values = source_values(bits, 2, 20000);
        const std::string path = dir.file("out.wv");
        ASSERT_TRUE(write_wv(path, {.bits = bits}, internal_of(values, bits)));
        // The file is first verified by wvunpack, then decoded by it, and last read back here. The
        // outside program matters because a writer and reader with the same mistake would still
        // agree with each other.
        EXPECT_TRUE(sh("wvunpack -q -v " + path));
        EXPECT_EQ(raw_values(wvunpack_raw(path), bits), values);
        zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(read_all(ft), internal_of(values, bits));
        zuv_close(ft);
    }
}

TEST(WavpackWrite, FloatRoundTripIsExact)
{
    zt::scratch_dir dir;
    const std::vector<float> floats = source_floats(20000);
    samples_t internal;
    zuv_uint64_t clips = 0;
    for (float f : floats)
        internal.push_back(ZUV_FLOAT_32BIT_TO_SAMPLE(f, clips));
    const std::string path = dir.file("float.wv");
    ASSERT_TRUE(write_wv(path, {.encoding = ZUV_ENCODING_WAVPACKF}, internal));
    // 1.0 went in as 2147483647, and dividing that by 2^31 needs more digits than a float's 24
    // significant bits, so it rounds to 1.0 again. The comparison can therefore demand equality
    // without a tolerance.
    std::vector<float> decoded = floats_of(wvunpack_raw(path));
    ASSERT_EQ(decoded.size(), floats.size());
    // Full scale is one step short of 1.0 inside, which a float rounds back up.
    EXPECT_EQ(decoded, floats);

    // And a float file of the wavpack program through a conversion here.
    const std::string ref = wavpack_encode(dir, zt::bytes_of(floats), 32, true, 2);
    const std::string copy = dir.file("copy.wv");
    zuv_format_t* in = zuv_open_read(ref.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    const samples_t read = read_all(in);
    zuv_close(in);
    ASSERT_TRUE(write_wv(copy, {.encoding = ZUV_ENCODING_WAVPACKF}, read));
    EXPECT_EQ(floats_of(wvunpack_raw(copy)), floats);
}

TEST(WavpackWrite, UnknownLengthIsPatchedIntoTheFirstBlock)
{
    zt::scratch_dir dir;
    const std::vector<int32_t> values = source_values(24, 2, 30000);
    const std::string path = dir.file("unknown.wv");
    // Announced as far longer than what comes: the count is corrected at the end.
    ASSERT_TRUE(write_wv(path, {.bits = 24, .length = 10000000}, internal_of(values, 24)));
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // 10000000 samples were announced and 60000 written, so the smaller number can only come from
    // a correction made after the audio.
    EXPECT_EQ(ft->signal.length, values.size());
    zuv_close(ft);
    EXPECT_EQ(raw_values(wvunpack_raw(path), 24), values);

    // Through a pipe there is no going back: the reader finds the end itself.
    const std::string in = dir.file("in.s24");
    zt::write_file(in, raw_bytes(values, 24));
    // Standard output has no file name to take a type from, hence the explicit -t. The raw input
    // likewise needs its rate and channel count given.
    const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "-t", "wv", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string piped = dir.file("piped.wv");
    zt::write_file(piped, r.out);
    EXPECT_EQ(raw_values(wvunpack_raw(piped), 24), values);
}

TEST(WavpackWrite, CompressionOption)
{
    zt::scratch_dir dir;
    const std::vector<int32_t> values = source_values(16, 2, 44100);
    const std::string in = dir.file("in.s16");
    zt::write_file(in, raw_bytes(values, 16));
    for (const char* effort : {"0", "1", "2", "3"}) {
        // Each effort gets its own file because c3.wv is needed again below as the yardstick for
        // the lossy size.
        const std::string out = dir.file(std::string("c") + effort + ".wv");
        const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "-C", effort, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(raw_values(wvunpack_raw(out), 16), values) << effort;
    }
    // A bit rate makes a lossy file, much smaller and close to the source.
    const std::string lossy = dir.file("lossy.wv");
    ASSERT_EQ(zt::run("zuv", {"-r", "44100", "-c", "2", in, "-C", "256", lossy}).status, 0);
    const std::vector<int32_t> decoded = raw_values(wvunpack_raw(lossy), 16);
    ASSERT_EQ(decoded.size(), values.size());
    EXPECT_GT(zt::snr_db(decoded, values), 30);
    // Cross-multiplied to stay in integers: the lossy file must be smaller than two thirds of the
    // one made at effort 3.
    EXPECT_LT(zt::read_file(lossy).size() * 3, zt::read_file(dir.file("c3.wv")).size() * 2);

    // Efforts end at 3, and 256 is taken as a bit rate, so 4 belongs to neither. The others are a
    // fraction, a negative number and a value that is too large.
    for (const char* bad : {"4", "1.5", "-1", "10000"}) {
        const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "-C", bad,
                                                 dir.file("bad.wv")});
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_NE(r.err.find("WavPack compression must be"), std::string::npos) << r.err;
    }
}

// ------------------------------------------------------------ bad input

TEST(WavpackBadInput, DamagedFilesFailCleanlyOrDecodeWhatIsThere)
{
    zt::scratch_dir dir;
    const std::string good = zt::read_file(
        wavpack_encode(dir, raw_bytes(source_values(16, 2, 60000), 16), 16, false, 2));
    // The same noise is used with and without the marker, so those two inputs differ only in the
    // four leading bytes.
    const std::string noise = zt::noise_bytes(3, 20000);
    // The flag is true for the three inputs with no audio to decode. A WavPack block header takes
    // 32 bytes, so the cut at 20 ends inside the first one, whereas half a file still holds whole
    // blocks.
    zt::expect_orderly_ends(dir,
                            {
                                {"cut_in_audio", good.substr(0, good.size() / 2), false},
                                {"bits_flipped", zt::with_bytes_inverted(good, 200, 997), false},
                                {"cut_in_header", good.substr(0, 20), true},
                                {"marker_then_noise", "wvpk" + noise, true},
                                {"noise", noise, true},
                            },
                            "wv");
}

}  // namespace
