// The Ogg Vorbis handler against the reference oggenc, oggdec and
// vorbiscomment programs: the same samples as oggdec, chained streams,
// comments both ways, seeking, -C, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::sh;
using zt::sh_output;

// The seed lets the links of a chained file hold different audio, so that playing one link twice
// or in the wrong order can't go unnoticed.
std::vector<int16_t> source_values(unsigned channels, size_t frames, unsigned seed = 1)
{
    return zt::noisy_tones16(channels, frames, seed, 0.6, 0.03);
}

samples_t read_all(zuv_format_t* ft)
{
    return zt::read_all(ft, 1500);
}

// Raw input has no header, so sample size, channels and rate are given as options. The text in
// extra goes into a shell command as it is, and callers must quote values with spaces. A second
// call with the same name replaces both files.
std::string oggenc(const zt::scratch_dir& dir, const std::string& name,
                   const std::vector<int16_t>& values, unsigned channels,
                   const std::string& extra = "")
{
    const std::string in = dir.file(name + ".raw"), out = dir.file(name + ".ogg");
    zt::write_file(in, zt::bytes_of(values));
    EXPECT_TRUE(sh("oggenc -Q -r -B 16 -C " + std::to_string(channels) + " -R 44100 " + extra +
                   " " + in + " -o " + out));
    return out;
}

// oggdec's 16-bit output, read as internal samples.
samples_t oggdec(const std::string& ogg)
{
    // The raw output has no header, so the whole file is samples. If oggdec fails the result is
    // empty, which the comparisons then show as a mismatch. The 16-bit values are scaled to
    // internal samples for exact comparison.
    const std::string raw = ogg + ".raw";
    if (!sh("oggdec -Q -R " + ogg + " -o " + raw))
        return {};
    return zt::internal_of(zt::values_of<int16_t>(zt::read_file(raw)), 16);
}

// ------------------------------------------------------------ reading

TEST(VorbisRead, DecodesTheSamplesOfOggdec)
{
    zt::scratch_dir dir;
    for (unsigned channels : {1u, 2u, 3u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::string ogg = oggenc(dir, "ref", source_values(channels, 30011), channels);
        const samples_t reference = oggdec(ogg);
        zuv_format_t* ft = zuv_open_read(ogg.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_VORBIS);
        EXPECT_EQ(ft->signal.channels, channels);
        EXPECT_EQ(ft->signal.rate, 44100);
        EXPECT_EQ(ft->signal.precision, 16u);
        // The length counts samples over all channels, 90033 for three. The frame count is no
        // multiple of a Vorbis block, so the end of the last block has to be trimmed.
        EXPECT_EQ(ft->signal.length, 30011u * channels);
        EXPECT_EQ(read_all(ft), reference);
        zuv_close(ft);
    }
}

TEST(VorbisRead, TakesCommentsOfOggenc)
{
    zt::scratch_dir dir;
    const std::string ogg = oggenc(dir, "tagged", source_values(2, 5000), 2,
                                   "-t 'A tune' -a Someone -c 'KEY=a=b'");
    zuv_format_t* ft = zuv_open_read(ogg.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The order is the one oggenc writes, with the -c comment ahead of title and artist. Only the
    // first equals sign separates name and value, so the value of KEY is a=b.
    EXPECT_EQ(zt::comments_of(ft), (std::vector<std::string>{"KEY=a=b", "title=A tune", "artist=Someone"}));
    zuv_close(ft);
}

TEST(VorbisRead, ChainedStreamsPlayOneAfterTheOther)
{
    zt::scratch_dir dir;
    const std::string a = oggenc(dir, "a", source_values(2, 20000, 1), 2);
    const std::string b = oggenc(dir, "b", source_values(2, 15000, 2), 2);
    const std::string chain = dir.file("chain.ogg");
    // Ogg allows whole streams to be joined end to end, so plain concatenation makes a valid
    // chained file. Its length must cover both links, 35000 frames or 70000 samples.
    zt::write_file(chain, zt::read_file(a) + zt::read_file(b));
    samples_t expected = oggdec(a);
    const samples_t second = oggdec(b);
    expected.insert(expected.end(), second.begin(), second.end());

    zuv_format_t* ft = zuv_open_read(chain.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, 35000u * 2);
    EXPECT_EQ(read_all(ft), expected);
    zuv_close(ft);

    // A later link of another layout ends the stream with a warning.
    const std::string mono = oggenc(dir, "m", source_values(1, 15000, 3), 1);
    const std::string mixed = dir.file("mixed.ogg");
    zt::write_file(mixed, zt::read_file(a) + zt::read_file(mono));
    // Set up before the file is opened, so the warning is caught whether it comes at the open or
    // during the reads. Both links run at 44100 Hz, so the channel count alone makes the second
    // one unusable.
    zt::message_capture messages(2);
    ft = zuv_open_read(mixed.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(read_all(ft), oggdec(a));
    EXPECT_TRUE(messages.contains("chained stream changes to 44100 Hz, 1 channels")) << messages.lines().size();
    zuv_close(ft);
}

TEST(VorbisRead, SeekLandsOnTheExactSample)
{
    zt::scratch_dir dir;
    const std::string ogg = oggenc(dir, "long", source_values(2, 100000), 2);
    const samples_t expected = oggdec(ogg);
    zuv_format_t* ft = zuv_open_read(ogg.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    samples_t got(300);
    // Part of a buffer is decoded before the first seek: it must not leak through.
    ASSERT_EQ(zuv_read(ft, got.data(), got.size()), got.size());
    // One jump forward, one back and one close to the end. Offsets are in samples, hence the
    // factor 2. From frame 99900 just 100 frames remain, so the read must return 200 samples and
    // not 300.
    for (size_t frame : {size_t{60000}, size_t{12345}, size_t{99900}}) {
        ASSERT_EQ(zuv_seek(ft, frame * 2, SEEK_SET), ZUV_SUCCESS);
        const size_t n = zuv_read(ft, got.data(), got.size());
        ASSERT_EQ(n, std::min<size_t>(300, expected.size() - frame * 2)) << frame;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n),
                               expected.begin() + static_cast<long>(frame * 2)))
            << frame;
    }
    zuv_close(ft);
}

TEST(VorbisRead, InformationDisplay)
{
    zt::scratch_dir dir;
    const std::string ogg = oggenc(dir, "info", source_values(2, 44100), 2, "-t Shown");
    const zt::run_result r = zt::run("zuvi", {ogg});
    ASSERT_EQ(r.status, 0) << r.err;
    // The duration line counts frames, not samples over all channels: 44100 stereo frames are one
    // second.
    for (const char* line : {"Channels       : 2", "Sample Rate    : 44100", "Precision      : 16-bit",
                             "Sample Encoding: Vorbis", "title=Shown",
                             "Duration       : 00:00:01.00 = 44100 samples"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// ------------------------------------------------------------ writing

TEST(VorbisWrite, OggdecDecodesWhatIsWrittenWithItsComments)
{
    zt::scratch_dir dir;
    const std::vector<int16_t> values = source_values(2, 44100);
    const std::string in = dir.file("in.s16"), out = dir.file("out.ogg");
    zt::write_file(in, zt::bytes_of(values));
    const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "--comment",
                                             "TITLE=x=y", "--add-comment", "no key", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // A comment is split at its first equals sign, so the value here is x=y. Text without any
    // equals sign is stored under the name Comment, since a Vorbis comment needs a name.
    EXPECT_EQ(sh_output("vorbiscomment -l " + out), "TITLE=x=y\nComment=no key\n");
    const samples_t decoded = oggdec(out);
    // The coding is lossy in values but not in length. The sizes must agree before the samples can
    // be compared one by one.
    ASSERT_EQ(decoded.size(), values.size());
    // Lossy, but close to the source at the default quality.
    EXPECT_GT(zt::snr_db(decoded, values, 65536), 20);
}

TEST(VorbisWrite, QualityRangeAndStreamSerials)
{
    zt::scratch_dir dir;
    const std::string in = dir.file("in.s16");
    zt::write_file(in, zt::bytes_of(source_values(1, 44100)));
    std::vector<size_t> sizes;
    for (const char* q : {"-1", "3", "10"}) {
        const std::string out = dir.file(std::string("q") + q + ".ogg");
        const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "1", in, "-C", q, out});
        ASSERT_EQ(r.status, 0) << q << r.err;
        EXPECT_EQ(oggdec(out).size(), 44100u) << q;
        sizes.push_back(zt::read_file(out).size());
    }
    // All three files hold the same input, so a larger size shows that the quality setting reached
    // the encoder.
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
    // Both values lie half a step outside the ends accepted above, so they test the limits
    // themselves.
    for (const char* bad : {"10.5", "-1.5"}) {
        const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "1", in, "-C", bad,
                                                 dir.file("bad.ogg")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Vorbis compression quality nust be between -1 and 10"),
                  std::string::npos) << r.err;
    }

    // Two outputs of one process get different serial numbers.
    zuv_signalinfo_t signal{44100, 1, 16, 0, nullptr};
    std::string first, second;
    for (std::string* bytes : {&first, &second}) {
        char* buffer = nullptr;
        size_t size = 0;
        zuv_format_t* ft = zuv_open_memstream_write(&buffer, &size, &signal, nullptr, "vorbis", nullptr);
        ASSERT_NE(ft, nullptr);
        // The buffer and its size are taken after the close, when the stream is complete. No
        // samples are written, so what it holds comes from opening and closing alone. The caller
        // owns the buffer and frees it after copying.
        zuv_close(ft);
        bytes->assign(buffer, size);
        free(buffer);
    }
    // In an Ogg page header the serial number fills bytes 14 to 17, after the capture pattern,
    // version, flags and granule position. The size checks keep substr within the data.
    ASSERT_GT(first.size(), 18u);
    ASSERT_GT(second.size(), 18u);
    EXPECT_NE(first.substr(14, 4), second.substr(14, 4));
}

// ------------------------------------------------------------ bad input

TEST(VorbisBadInput, DamagedFilesFailCleanlyOrDecodeWhatIsThere)
{
    zt::scratch_dir dir;
    const std::string ogg = oggenc(dir, "good", source_values(2, 60000), 2);
    const std::string good = zt::read_file(ogg);
    const std::string noise = zt::noise_bytes(5, 20000);
    // The first Ogg page takes 58 bytes, 28 of page header and 30 of identification packet. A cut
    // at 100 therefore falls in the headers after it, and 40 good bytes end inside that first
    // packet.
    zt::expect_orderly_ends(dir,
                            {
                                {"cut_in_audio", good.substr(0, good.size() / 2), false},
                                {"bits_flipped", zt::with_bytes_inverted(good, 5000, 1499), false},
                                {"cut_in_header", good.substr(0, 100), true},
                                {"marker_then_noise", good.substr(0, 40) + noise, true},
                                {"noise", noise, true},
                            },
                            "ogg");
    // A file cut in its audio gives what lies before the cut, as oggdec does.
    const std::string cut = dir.file("cut_in_audio.ogg");
    zuv_format_t* ft = zuv_open_read(cut.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    const samples_t got = read_all(ft);
    zuv_close(ft);
    // Guards the comparison below, which two empty results would also pass.
    EXPECT_GT(got.size(), 10000u);
    EXPECT_EQ(got, oggdec(cut));
}

}  // namespace
