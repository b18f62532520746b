// The file types handed to libsndfile: what this library writes in each
// container reads back bit-exactly both here and in libsndfile, what
// libsndfile writes decodes to libsndfile's own samples, the pseudo type's
// choice of container, comments, seeking, and the failures of streams
// libsndfile can't work on.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;

// A tone per channel with a little noise, exactly representable in `bits`
// (the integer codings) or in a single-precision float.
samples_t test_signal(unsigned channels, size_t frames, unsigned bits)
{
    // Interleaved, and the same on each run since the noise starts from a fixed seed. At least one
    // bit must be kept: with bits = 0 the mask below would shift by 32, which is undefined.
    samples_t s(channels * frames);
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            // The noise term stays within 0.025 of zero, since its top 24 bits are scaled to 0..1
            // and centred. The sum can't exceed 0.625 in size, so the conversion to 32 bits
            // neither clips nor overflows.
            const double x = 0.6 * sin(2 * M_PI * (0.013 + 0.007 * c) * (double)i) +
                             0.05 * ((double)(noise >> 8) / (1 << 24) - 0.5);
            const auto v = (zuv_sample_t)std::lround(x * 2147483647.0);
            // Codings of 32 and 64 bits get 24 significant bits too, so one source serves integers
            // and floats without rounding in either.
            const unsigned keep = std::min(bits, 24u);  // what a float holds at this level
            // Clears the low bits: with 16 kept, 32 - 16 = 16 and the mask removes 0xffff, leaving
            // a multiple of 65536. Masking on the unsigned value keeps the sign bit as it is.
            s[i * channels + c] = (zuv_sample_t)((uint32_t)v & ~((1u << (32 - keep)) - 1));
        }
    }
    return s;
}

// What read_here found in a file. If the open fails, ok stays false and the rest keeps its
// defaults, so callers check ok first. The samples are interleaved, and length counts samples over
// all channels, not frames.
struct opened {
    bool ok = false;
    samples_t samples;
    unsigned channels = 0;
    double rate = 0;
    zuv_encoding_t encoding = ZUV_ENCODING_UNKNOWN;
    unsigned bits = 0;
    zuv_uint64_t length = 0;
    std::vector<std::string> comments;
};

// Reads the whole file through this library. With the default null type the library has to work
// out the file type itself, and the tests of foreign files rely on that. A failed open returns a
// result with ok false rather than stopping the test.
opened read_here(const std::string& path, const char* type = nullptr, const zuv_signalinfo_t* signal = nullptr,
                 const zuv_encodinginfo_t* encoding = nullptr)
{
    opened o;
    zuv_format_t* ft = zuv_open_read(path.c_str(), signal, encoding, type);
    if (!ft)
        return o;
    o.ok = true;
    // The header fields and comments are copied before the handle is closed, as ft can't be used
    // after that.
    o.channels = ft->signal.channels;
    o.rate = ft->signal.rate;
    o.encoding = ft->encoding.encoding;
    o.bits = ft->encoding.bits_per_sample;
    o.length = ft->signal.length;
    o.comments = zt::comments_of(ft);
    zuv_sample_t buf[777];  // no divisor of any block size
    // The request is rounded down to whole frames: 776 samples for stereo, 777 for one or three
    // channels. A read may return fewer, so just the n delivered are appended, and a return of 0
    // ends the loop.
    for (size_t n; (n = zuv_read(ft, buf, 777 - 777 % o.channels)) > 0;)
        o.samples.insert(o.samples.end(), buf, buf + n);
    zuv_close(ft);
    return o;
}

// Writes all of s, interleaved, and reports success as one flag: false if the open fails, if fewer
// samples are taken than given, or if the close fails.
bool write_here(const std::string& path, const char* type, const samples_t& s, unsigned channels, double rate,
                zuv_encoding_t encoding, unsigned bits)
{
    // The precision has to be nonzero here, so codings without a fixed sample size (bits = 0) are
    // given 16. The length is the total over all channels.
    zuv_signalinfo_t signal{rate, channels, bits ? bits : 16, s.size(), nullptr};
    zuv_encodinginfo_t enc{};
    // Must come before the two assignments below, as it resets the fields to their defaults.
    zuv_init_encodinginfo(&enc);
    enc.encoding = encoding;
    enc.bits_per_sample = bits;
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &enc, type, nullptr, nullptr);
    if (!ft)
        return false;
    // The write's result is stored first so that the close on the next line runs even after a
    // short write. The close counts as part of the result because headers may be completed there.
    const bool written = zuv_write(ft, s.data(), s.size()) == s.size();
    return zuv_close(ft) == ZUV_SUCCESS && written;
}

// libsndfile's own reading: integer codings as its 32-bit integers, floats
// as doubles turned into samples the way this library turns file floats.
struct reference {
    bool ok = false;
    // Zeroed because libsndfile expects a format of 0 when it opens a file with a header for
    // reading. sf_open then fills in what it found.
    SF_INFO info{};
    samples_t samples;
};

// Gives the independent second opinion the tests compare with. A failed open leaves ok false, and
// the caller can get the cause from sf_strerror(nullptr).
reference read_libsndfile(const std::string& path)
{
    reference r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (!f)
        return r;
    r.ok = true;
    r.samples.resize((size_t)(r.info.frames * r.info.channels));
    const int subtype = r.info.format & SF_FORMAT_SUBMASK;
    // Floats take their own path because sf_read_int by default doesn't scale them: values within
    // +-1.0 would nearly all turn into 0.
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        std::vector<double> d(r.samples.size());
        sf_read_double(f, d.data(), (sf_count_t)d.size());
        zuv_uint64_t clips = 0;
        // A 32-bit file value passes through double unchanged, so casting it back to float gives
        // the value that was in the file. The macros need a clip counter, but its total isn't
        // looked at.
        for (size_t i = 0; i < d.size(); ++i)
            r.samples[i] = subtype == SF_FORMAT_FLOAT ? ZUV_FLOAT_32BIT_TO_SAMPLE((float)d[i], clips)
                                                      : ZUV_FLOAT_64BIT_TO_SAMPLE(d[i], clips);
    } else {
        // Narrower integers arrive in the high bits, so a 16-bit 1 reads as 65536, the same scale
        // as this library's samples.
        sf_read_int(f, r.samples.data(), (sf_count_t)r.samples.size());
    }
    sf_close(f);
    return r;
}

// --------------------------------------------------------- the round trip

struct lossless_case {
    // One combination to write and read back. The type name is passed to the library as it stands,
    // and for "sndfile" the container also decides the extension.
    const char* type;
    zuv_encoding_t encoding;
    unsigned bits;
    int container;  // what libsndfile must find
};

// A row's position matters: it sets the channel count (1 + index % 3) and goes into the file name.
// Inserting a row therefore shifts the channel counts of the rows after it. The types "mat" and
// "mat4" share one container, as do "paf" and "fap".
const lossless_case s_lossless[] = {
    {"caf", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_CAF},    {"caf", ZUV_ENCODING_SIGN2, 24, SF_FORMAT_CAF},
    {"caf", ZUV_ENCODING_SIGN2, 32, SF_FORMAT_CAF},    {"caf", ZUV_ENCODING_SIGN2, 8, SF_FORMAT_CAF},
    {"caf", ZUV_ENCODING_FLOAT, 32, SF_FORMAT_CAF},    {"caf", ZUV_ENCODING_FLOAT, 64, SF_FORMAT_CAF},
    {"mat4", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_MAT4},  {"mat4", ZUV_ENCODING_FLOAT, 64, SF_FORMAT_MAT4},
    {"mat", ZUV_ENCODING_SIGN2, 32, SF_FORMAT_MAT4},   {"mat5", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_MAT5},
    {"mat5", ZUV_ENCODING_SIGN2, 32, SF_FORMAT_MAT5},  {"mat5", ZUV_ENCODING_FLOAT, 32, SF_FORMAT_MAT5},
    {"paf", ZUV_ENCODING_SIGN2, 24, SF_FORMAT_PAF},    {"paf", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_PAF},
    {"paf", ZUV_ENCODING_SIGN2, 8, SF_FORMAT_PAF},     {"fap", ZUV_ENCODING_SIGN2, 24, SF_FORMAT_PAF},
    {"fap", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_PAF},    {"w64", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_W64},
    {"w64", ZUV_ENCODING_SIGN2, 24, SF_FORMAT_W64},    {"w64", ZUV_ENCODING_SIGN2, 32, SF_FORMAT_W64},
    {"w64", ZUV_ENCODING_UNSIGNED, 8, SF_FORMAT_W64},  {"w64", ZUV_ENCODING_FLOAT, 32, SF_FORMAT_W64},
    {"w64", ZUV_ENCODING_FLOAT, 64, SF_FORMAT_W64},    {"xi", ZUV_ENCODING_DPCM, 16, SF_FORMAT_XI},
    {"xi", ZUV_ENCODING_DPCM, 8, SF_FORMAT_XI},        {"pvf", ZUV_ENCODING_SIGN2, 32, SF_FORMAT_PVF},
    {"pvf", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_PVF},    {"pvf", ZUV_ENCODING_SIGN2, 8, SF_FORMAT_PVF},
    {"sd2", ZUV_ENCODING_SIGN2, 24, SF_FORMAT_SD2},    {"sd2", ZUV_ENCODING_SIGN2, 16, SF_FORMAT_SD2},
    {"sd2", ZUV_ENCODING_SIGN2, 8, SF_FORMAT_SD2},     {"sndfile", ZUV_ENCODING_SIGN2, 24, SF_FORMAT_AIFF},
    {"sndfile", ZUV_ENCODING_UNSIGNED, 8, SF_FORMAT_WAV},
};

// The pseudo type takes its container from the file name.
std::string file_name_for(const lossless_case& c, size_t index)
{
    // The index keeps names apart when a type occurs in several rows of one scratch directory, as
    // in caf0.caf and caf1.caf. The pseudo type's rows give sndfile31.AIFF and sndfile32.wav, so
    // an upper-case extension is covered as well.
    std::string name = std::string(c.type) + std::to_string(index);
    if (!strcmp(c.type, "sndfile"))
        return name + (c.container == SF_FORMAT_AIFF ? ".AIFF" : ".wav");
    return name + "." + c.type;
}

// Writes each row with this library, then reads it with libsndfile and with this library, and
// compares both with the source. Two readers are needed: an error made alike in this library's
// writing and reading would cancel out in its own round trip.
TEST(SndfileTypes, LosslessCodingsRoundTripBitExactlyHereAndInLibsndfile)
{
    zt::scratch_dir dir;
    for (size_t i = 0; i < std::size(s_lossless); ++i) {
        const lossless_case& c = s_lossless[i];
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.encoding) + "/" + std::to_string(c.bits));
        const unsigned channels = c.container == SF_FORMAT_XI ? 1 : 1 + i % 3;  // instruments are mono
        // The source is cut to the precision the library reports for the coding. Exact equality
        // can be asked for because there are no lower bits to be rounded away.
        const unsigned precision = zuv_precision(c.encoding, c.bits);
        // 1111 isn't a multiple of 10, so the last 24-bit PARIS block is partly filled and the
        // padding below is exercised.
        const samples_t source = test_signal(channels, 1111, precision);
        const std::string path = dir.file(file_name_for(c, i));
        ASSERT_TRUE(write_here(path, c.type, source, channels, 22050, c.encoding, c.bits));

        // 24-bit PARIS data comes in blocks of 10 frames: the last one is
        // filled with silence.
        samples_t expected = source;
        // Rounds the frames up to a multiple of 10: (1111 + 9) / 10 = 112 blocks, or 1120 frames,
        // of which the last 9 are zeros. Dividing by the channels first keeps the rounding in
        // frames.
        if (c.container == SF_FORMAT_PAF && c.bits == 24)
            expected.resize((source.size() / channels + 9) / 10 * 10 * channels, 0);

        const reference ref = read_libsndfile(path);
        ASSERT_TRUE(ref.ok) << sf_strerror(nullptr);
        EXPECT_EQ(ref.info.format & SF_FORMAT_TYPEMASK, c.container);
        EXPECT_EQ(ref.info.channels, (int)channels);
        EXPECT_TRUE(ref.samples == expected);

        // The type is passed on reading too, so that back.encoding and back.bits test the decoding
        // of the header and not the detection of the type.
        const opened back = read_here(path, c.type);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.encoding, c.encoding);
        EXPECT_EQ(back.bits, c.bits);
        EXPECT_EQ(back.channels, channels);
        // Instruments have no rate of their own.
        EXPECT_EQ(back.rate, c.container == SF_FORMAT_XI ? 44100 : 22050);
        // The padding counts as audio: a padded file reports the longer length, since the header
        // doesn't tell it from the source.
        EXPECT_EQ(back.length, expected.size());
        EXPECT_TRUE(back.samples == expected);
    }
}

TEST(SndfileTypes, ParisByteOrderFollowsTheTypeName)
{
    zt::scratch_dir dir;
    const samples_t s = test_signal(1, 100, 16);
    ASSERT_TRUE(write_here(dir.file("big.paf"), "paf", s, 1, 8000, ZUV_ENCODING_SIGN2, 16));
    ASSERT_TRUE(write_here(dir.file("little.fap"), "fap", s, 1, 8000, ZUV_ENCODING_SIGN2, 16));
    // The two markers are the same four bytes in opposite order, so the position of the space
    // shows the byte order of the file.
    EXPECT_EQ(zt::read_file(dir.file("big.paf")).substr(0, 4), " paf");
    EXPECT_EQ(zt::read_file(dir.file("little.fap")).substr(0, 4), "fap ");
}

// ------------------------------------------------- files libsndfile writes

struct foreign_case {
    // A file for libsndfile to write, with the encoding and size this library must report for it.
    // The size is 0 for GSM, which codes blocks of samples and has no whole number of bits for
    // each.
    const char* extension;
    int format;
    zuv_encoding_t encoding;
    unsigned bits;
};

// Lossy codings belong here and not in s_lossless, because these files are compared with
// libsndfile's decoding and not with the source.
const foreign_case s_foreign[] = {
    {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, ZUV_ENCODING_SIGN2, 16},
    {"caf", SF_FORMAT_CAF | SF_FORMAT_ULAW, ZUV_ENCODING_ULAW, 8},
    {"caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, ZUV_ENCODING_FLOAT, 32},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, ZUV_ENCODING_SIGN2, 24},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_IMA_ADPCM, ZUV_ENCODING_IMA_ADPCM, 4},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_MS_ADPCM, ZUV_ENCODING_MS_ADPCM, 4},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_GSM610, ZUV_ENCODING_GSM, 0},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_DOUBLE, ZUV_ENCODING_FLOAT, 64},
    {"mat4", SF_FORMAT_MAT4 | SF_FORMAT_PCM_32, ZUV_ENCODING_SIGN2, 32},
    {"mat5", SF_FORMAT_MAT5 | SF_FORMAT_PCM_U8, ZUV_ENCODING_UNSIGNED, 8},
    {"paf", SF_FORMAT_PAF | SF_ENDIAN_BIG | SF_FORMAT_PCM_24, ZUV_ENCODING_SIGN2, 24},
    {"fap", SF_FORMAT_PAF | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_S8, ZUV_ENCODING_SIGN2, 8},
    {"pvf", SF_FORMAT_PVF | SF_FORMAT_PCM_16, ZUV_ENCODING_SIGN2, 16},
    {"sd2", SF_FORMAT_SD2 | SF_FORMAT_PCM_24, ZUV_ENCODING_SIGN2, 24},
    {"xi", SF_FORMAT_XI | SF_FORMAT_DPCM_16, ZUV_ENCODING_DPCM, 16},
    {"xi", SF_FORMAT_XI | SF_FORMAT_DPCM_8, ZUV_ENCODING_DPCM, 8},
};

// The counterpart of write_here that bypasses this library. It returns false for a failed open, a
// short write or a failed close.
bool write_libsndfile(const std::string& path, int format, unsigned channels, const samples_t& s)
{
    SF_INFO info{};
    info.format = format;
    info.channels = (int)channels;
    info.samplerate = 11025;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    // Without this command the integers would go into a float file unscaled, as values up to about
    // 1.3e9 instead of within +-1.0, and would clip when read back.
    const int subtype = format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE)
        sf_command(f, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
    const bool written = sf_write_int(f, s.data(), (sf_count_t)s.size()) == (sf_count_t)s.size();
    // sf_close stands first so that the file is closed even if the write was short.
    return sf_close(f) == 0 && written;
}

// Both readers decode the same bytes, so the samples have to agree exactly even where the coding
// lost something. No type is given to read_here, which makes this a test of the detection as well.
TEST(SndfileTypes, FilesLibsndfileWritesDecodeToItsOwnSamples)
{
    zt::scratch_dir dir;
    for (size_t i = 0; i < std::size(s_foreign); ++i) {
        const foreign_case& c = s_foreign[i];
        SCOPED_TRACE(std::string(c.extension) + " " + std::to_string(c.format));
        // libsndfile takes GSM 6.10 and XI files with one channel only; the open for writing would
        // fail with two.
        const bool mono_only = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_GSM610 ||
                               (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_XI;
        const unsigned channels = mono_only ? 1 : 1 + i % 2;
        const std::string path = dir.file("foreign" + std::to_string(i) + "." + c.extension);
        // Asking for 32 bits leaves 24 significant ones, more than the 16-bit and lossy codings
        // keep. The result can't be checked against this signal, just against libsndfile's
        // reading.
        ASSERT_TRUE(write_libsndfile(path, c.format, channels, test_signal(channels, 2000, 32)))
            << sf_strerror(nullptr);
        const reference ref = read_libsndfile(path);
        ASSERT_TRUE(ref.ok);

        const opened here = read_here(path);
        ASSERT_TRUE(here.ok);
        EXPECT_EQ(here.channels, channels);
        EXPECT_EQ(here.rate, (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_XI ? 44100 : 11025);
        EXPECT_EQ(here.encoding, c.encoding);
        EXPECT_EQ(here.bits, c.bits);
        // Compared with what libsndfile counts, not with 2000 frames, so that frames a block
        // coding adds at the end don't matter.
        EXPECT_EQ(here.length, ref.samples.size());
        EXPECT_TRUE(here.samples == ref.samples);
    }
}

// Writes a small file of each type and has the zuvi program name it. The output must be the name
// and a newline, nothing more, so "paf" and "fap" have to be told apart by byte order.
TEST(SndfileTypes, InfoNamesEachType)
{
    zt::scratch_dir dir;
    const samples_t s = test_signal(1, 300, 16);
    for (const char* type : {"caf", "mat4", "mat5", "paf", "fap", "w64", "pvf", "sd2"}) {
        const std::string path = dir.file(std::string("named.") + type);
        ASSERT_TRUE(write_here(path, type, s, 1, 8000, ZUV_ENCODING_SIGN2, 16)) << type;
        const zt::run_result r = zt::run("zuvi", {"-t", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(type) + "\n");
    }
    const std::string xi = dir.file("named.xi");
    // Kept out of the loop above because instruments hold DPCM, not the signed integers used
    // there.
    ASSERT_TRUE(write_here(xi, "xi", s, 1, 8000, ZUV_ENCODING_DPCM, 16));
    EXPECT_EQ(zt::run("zuvi", {"-t", xi}).out, "xi\n");
}

// --------------------------------------------------- the pseudo type's ways

TEST(SndfilePseudoType, ContainerComesFromTheExtensionInAnyCase)
{
    zt::scratch_dir dir;
    const samples_t s = test_signal(2, 500, 16);
    const std::string path = dir.file("out.W64");
    // The coding has to survive along with the container: the check below compares the complete
    // format word, not just its type part.
    ASSERT_TRUE(write_here(path, "sndfile", s, 2, 8000, ZUV_ENCODING_SIGN2, 16));
    const reference ref = read_libsndfile(path);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.info.format, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    EXPECT_TRUE(ref.samples == s);

    // No container of that name: nothing libsndfile could write.
    zt::message_capture messages(1);
    // The write must fail at the open, where the message about the encoding appears, instead of
    // choosing some other container.
    EXPECT_FALSE(write_here(dir.file("out.nonsense"), "sndfile", s, 2, 8000, ZUV_ENCODING_SIGN2, 16));
    EXPECT_TRUE(messages.contains("cannot find a usable output encoding"));
}

TEST(SndfilePseudoType, CodingTheContainerCannotHoldFallsBackWithAWarning)
{
    zt::scratch_dir dir;
    const samples_t s = test_signal(1, 500, 16);
    const std::string path = dir.file("out.aiff");
    zt::message_capture messages(2);
    // AIFF has no MS ADPCM. The write must still succeed, with the warning as the sign that
    // another coding was used.
    ASSERT_TRUE(write_here(path, "sndfile", s, 1, 8000, ZUV_ENCODING_MS_ADPCM, 4));
    EXPECT_TRUE(messages.contains("cannot use desired output encoding, choosing default"));
    const reference ref = read_libsndfile(path);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    // Exact although the coding changed, because the source was cut to 16 bits and the fallback is
    // 16-bit PCM.
    EXPECT_TRUE(ref.samples == s);
}

TEST(SndfilePseudoType, HeaderlessInputWithoutARateIsTakenAt8000)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> values = {0, 1000, -1000, 32767, -32768, 7};
    const std::string path = dir.file("data.raw");
    zt::write_file(path, zt::bytes_of(values));
    zuv_encodinginfo_t enc{};
    zuv_init_encodinginfo(&enc);
    enc.encoding = ZUV_ENCODING_SIGN2;
    enc.bits_per_sample = 16;
    zt::message_capture messages(2);
    // Only the encoding is given. The null signal leaves both rate and channels open, so the
    // library has to fill in 8000 and 1.
    const opened o = read_here(path, "sndfile", nullptr, &enc);
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(messages.contains("sample rate not specified; trying 8kHz"));
    EXPECT_EQ(o.rate, 8000);
    EXPECT_EQ(o.channels, 1u);
    ASSERT_EQ(o.samples.size(), values.size());
    // 16-bit values land in the high half of a sample: 1000 becomes 65536000, and -32768 becomes
    // -2147483648, the lowest value a sample can hold.
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(o.samples[i], values[i] * 65536);
}

// ------------------------------------------------- comments and positions

TEST(SndfileTypes, LibsndfileStringsBecomeComments)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("tagged.caf");
    SF_INFO info{};
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    info.channels = 1;
    info.samplerate = 8000;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f);
    sf_set_string(f, SF_STR_TITLE, "A title");
    sf_set_string(f, SF_STR_ARTIST, "Someone");
    const samples_t s = test_signal(1, 100, 16);
    sf_write_int(f, s.data(), (sf_count_t)s.size());
    sf_close(f);

    const opened o = read_here(path);
    ASSERT_TRUE(o.ok);
    // The order is compared too: title before artist, each as a name, an equals sign and the text.
    EXPECT_EQ(o.comments, (std::vector<std::string>{"Title=A title", "Artist=Someone"}));
}

TEST(SndfileTypes, SeekLandsOnTheRequestedFrame)
{
    zt::scratch_dir dir;
    const samples_t s = test_signal(2, 3000, 24);
    const std::string path = dir.file("seek.w64");
    ASSERT_TRUE(write_here(path, "w64", s, 2, 8000, ZUV_ENCODING_SIGN2, 24));
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(ft);
    // The first target lies beyond anything read so far; the other two go back behind the read
    // position, so samples still buffered from the previous read would show up as a mismatch.
    for (size_t frame : {2500u, 17u, 0u}) {
        // Offsets count samples over both channels: frame 2500 is sample 5000. The 20 samples read
        // next are 10 frames, which stay within the 3000 of the file.
        ASSERT_EQ(zuv_seek(ft, frame * 2, 0), ZUV_SUCCESS);
        zuv_sample_t buf[20];
        ASSERT_EQ(zuv_read(ft, buf, 20), 20u);
        EXPECT_TRUE(std::equal(buf, buf + 20, s.begin() + (long)frame * 2)) << frame;
    }
    zuv_close(ft);
}

// --------------------------------------------------------------- failures

TEST(SndfileFailures, StreamsThatCannotSeekAreRefusedNotCorrupted)
{
    zt::scratch_dir dir;
    const std::string input = dir.file("in.caf");
    ASSERT_TRUE(write_here(input, "caf", test_signal(1, 400, 16), 1, 8000, ZUV_ENCODING_SIGN2, 16));

    // Written to a pipe, the header could not be completed at the end.
    const zt::run_result w = zt::run("zuv", {input, "-t", "caf", "-"});
    EXPECT_EQ(w.status, 2);
    EXPECT_NE(w.err.find("can only be written to an output that can seek"), std::string::npos) << w.err;

    // The same valid file, now fed through standard input, so the refusal can't come from its
    // contents. No output may be left behind either.
    const zt::run_result r =
        zt::run("zuv", {"-t", "caf", "-", dir.file("out.wav")}, zt::read_file(input));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("can only be read from an input that can seek"), std::string::npos) << r.err;
    EXPECT_FALSE(zt::file_exists(dir.file("out.wav")));
}

TEST(SndfileFailures, DamagedFilesFailNamingTheFile)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.caf");
    ASSERT_TRUE(write_here(path, "caf", test_signal(1, 400, 16), 1, 8000, ZUV_ENCODING_SIGN2, 16));
    const std::string whole = zt::read_file(path);
    // The damaged cases are made from a valid file. Its first 30 bytes end within the description
    // chunk, which takes up bytes 8 to 51 of a CAF file, so the format is incomplete.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut in the header", whole.substr(0, 30)},
        {"not audio", std::string(600, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = dir.file("bad.caf");
        zt::write_file(bad, c.bytes);
        // The type is forced, so even the empty file reaches the CAF reader instead of failing in
        // the detection. The bad file is rewritten for each case.
        const zt::run_result r = zt::run("zuv", {"-t", "caf", bad, dir.file("out.wav")});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
        EXPECT_FALSE(zt::file_exists(dir.file("out.wav")));
    }
}

TEST(SndfileFailures, AWriteThatFailsFailsTheRunAndRemovesTheOutput)
{
    zt::scratch_dir dir;
    const std::string input = dir.file("in.wav");
    // 20000 stereo frames of 16 bits are 80000 bytes, well over the limit of 16 blocks whether the
    // shell counts them as 512 or 1024 bytes. This input is written before the limit is set, which
    // applies to the shell below and its children.
    ASSERT_TRUE(write_here(input, "wav", test_signal(2, 20000, 16), 2, 8000, ZUV_ENCODING_SIGN2, 16));
    // A file size limit makes the writes fail (the signal it raises is ignored).
    const std::string output = dir.file("out.w64");
    const std::string zuv = std::string(ZUV_BINARY_DIR) + "/zuv";
    const std::string status =
        zt::sh_output("trap '' XFSZ; ulimit -f 16; '" + zuv + "' -q '" + input + "' '" + output + "' 2>/dev/null; echo $?");
    // An ignored signal stays ignored in the program the shell starts, so the write returns an
    // error there. Had the signal ended the program, the shell would print a status above 128
    // instead of 2.
    EXPECT_EQ(status, "2\n");
    EXPECT_FALSE(zt::file_exists(output));
}

}  // namespace
