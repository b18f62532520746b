// AMR speech files: narrow-band round trips in every codec mode, the frames
// the writer lays down, the length a reader counts, frames of no defined
// size, wide-band reading, and bad input.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include "speech.h"
#include "testutil.h"
#include "zuv_i.h"

namespace {

using pcm_t = std::vector<int16_t>;

// Its size, 6, is also where the first frame starts in nb_frame_types(), and the wide-band magic
// differs from the fifth character after "#!", so neither is a prefix of the other.
const std::string k_nb_magic = "#!AMR\n";
const std::string k_wb_magic = "#!AMR-WB\n";

// The defaults describe a failed open. length and samples.size() are kept apart because the tests
// compare what the reader announces with what it then delivers.
struct decoded {
    bool ok = false;
    pcm_t samples;
    double rate = 0;
    unsigned channels = 0;
    zuv_encoding_t encoding = ZUV_ENCODING_UNKNOWN;
    zuv_uint64_t length = 0;
};

// With type left null the library has to find the format itself. The tests name a type when they
// read from a pipe or want to force one band. A refused open comes back as ok == false, without
// failing the test here.
decoded read_amr(const std::string& path, const char* type = nullptr)
{
    decoded d;
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return d;
    d.ok = true;
    d.rate = ft->signal.rate;
    d.channels = ft->signal.channels;
    d.encoding = ft->encoding.encoding;
    // Taken before the first zuv_read(), so it is the count made at opening and owes nothing to
    // the samples decoded below.
    d.length = ft->signal.length;
    // A narrow-band read asks for one frame of 160 samples and 141 of the next, so the remaining
    // 19 must survive until the next call. A wide-band read stops 19 short of its 320.
    zuv_sample_t buf[301];  // no multiple of a frame
    // The first read that gives 0 ends the loop. Samples carry their 16 bits in the upper half, so
    // 0x12340000 is stored as 0x1234.
    for (size_t n; (n = zuv_read(ft, buf, 301)) > 0;)
        for (size_t i = 0; i < n; ++i)
            d.samples.push_back((int16_t)(buf[i] >> 16));
    zuv_close(ft);
    return d;
}

// Writes narrow-band with -C compression (DBL_MAX and beyond: none given).
bool write_nb(const std::string& path, const pcm_t& clip, double compression = HUGE_VAL)
{
    zuv_signalinfo_t signal{8000, 1, 16, clip.size(), nullptr};
    zuv_encodinginfo_t enc{};
    // Must come before compression is set, or the initialiser could overwrite the value the test
    // asks for.
    zuv_init_encodinginfo(&enc);
    enc.compression = compression;
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &enc, "amr-nb", nullptr, nullptr);
    // The tests of bad compression values rely on this return: a refused setting shows up as a
    // failed open.
    if (!ft)
        return false;
    // Each value goes through unsigned types so that no negative number is shifted: -2 becomes
    // 0xFFFE and then 0xFFFE0000.
    std::vector<zuv_sample_t> s(clip.size());
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = (zuv_sample_t)((uint32_t)(uint16_t)clip[i] << 16);
    const bool written = zuv_write(ft, s.data(), s.size()) == s.size();
    // zuv_close() stands first in the condition so that it runs even after a short write; with the
    // operands swapped, the handle would stay open.
    return zuv_close(ft) == ZUV_SUCCESS && written;
}

// The frame types of a file, walked by the sizes of the table.
std::vector<unsigned> nb_frame_types(const std::string& bytes)
{
    // The sizes include the frame's own header byte, because the walk steps from one header to the
    // next. A type 15 frame is nothing but that byte, and 0 marks a type without a size.
    static const size_t sizes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
    std::vector<unsigned> types;
    for (size_t at = k_nb_magic.size(); at < bytes.size();) {
        // The type sits in bits 3 to 6 of the header byte: 0x7c gives 15 and 0x4c gives 9.
        const unsigned type = ((unsigned char)bytes[at] >> 3) & 15;
        types.push_back(type);
        // A size of 0 would leave the position where it is and loop for ever. The type is already
        // in the list by then, so the caller still sees it.
        if (!sizes[type])
            break;
        // A last frame cut short takes the position past the end and is still listed, so the count
        // is of frame headers, not of complete frames.
        at += sizes[type];
    }
    return types;
}

// ------------------------------------------------------------ narrow band

// What the codec library itself makes of a clip: the file of its frames
// (with silence detection on, as the writer has it) and their decoding.
struct opencore_coding {
    std::string file;
    pcm_t decoded;
};

// The clip is taken by value because it is padded here; the caller's copy stays as it was for the
// later comparison.
opencore_coding opencore_round_trip(pcm_t clip, unsigned mode)
{
    // Rounds up to whole frames of 160: 1000 samples become 1120, while 8000 stay 8000.
    clip.resize((clip.size() + 159) / 160 * 160, 0);
    opencore_coding c{k_nb_magic, {}};
    // One encoder and one decoder serve the whole clip, since both carry state from frame to
    // frame. Starting afresh inside the loop would give other bytes and samples.
    void* encoder = Encoder_Interface_init(1);
    void* decoder = Decoder_Interface_init();
    for (size_t at = 0; at < clip.size(); at += 160) {
        unsigned char frame[64];
        // The return value is the number of bytes this frame took, which changes when a pause is
        // coded, so only that many are appended. The buffer of 64 exceeds the longest narrow-band
        // frame, 32.
        const int bytes = Encoder_Interface_Encode(encoder, (Mode)mode, clip.data() + at, frame, 1);
        c.file.append(reinterpret_cast<char*>(frame), (size_t)bytes);
        short out[160];
        // The final 0 marks the frame as received intact, so the decoder doesn't conceal it.
        Decoder_Interface_Decode(decoder, frame, out, 0);
        c.decoded.insert(c.decoded.end(), out, out + 160);
    }
    Encoder_Interface_exit(encoder);
    Decoder_Interface_exit(decoder);
    return c;
}

TEST(AmrNb, EveryModeCodesAndDecodesAsTheCodecLibraryDoes)
{
    zt::scratch_dir dir;
    const pcm_t clip = zt::speech_clip(8000, 8000);  // 50 frames
    for (unsigned mode = 0; mode < 8; ++mode) {
        SCOPED_TRACE(mode);
        const std::string path = dir.file("mode" + std::to_string(mode) + ".amr");
        ASSERT_TRUE(write_nb(path, clip, mode));
        const std::string bytes = zt::read_file(path);
        ASSERT_EQ(bytes.substr(0, 6), k_nb_magic);
        const std::vector<unsigned> types = nb_frame_types(bytes);
        ASSERT_EQ(types.size(), 50u);
        // Speech in the asked mode; the pauses may go as comfort-noise frames.
        size_t speech = 0;
        // Type 8 is comfort noise and type 15 carries no data. Both may replace speech in any
        // mode, so a strict comparison with the mode would fail on pauses.
        for (unsigned type : types) {
            EXPECT_TRUE(type == mode || type == 8 || type == 15) << type;
            speech += type == mode;
        }
        // At least 41 of the 50 frames must be speech, so a writer that put out mostly pause
        // frames can't pass.
        EXPECT_GT(speech, 40u);
        const opencore_coding reference = opencore_round_trip(clip, mode);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files.
        EXPECT_TRUE(bytes == reference.file);

        const decoded d = read_amr(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.encoding, ZUV_ENCODING_AMR_NB);
        EXPECT_EQ(d.rate, 8000);
        EXPECT_EQ(d.length, 8000u);
        EXPECT_TRUE(d.samples == reference.decoded);
        // A code-excited coder keeps the waveform only roughly, about 40
        // samples late; on this clip the modes differ little.
        EXPECT_GT(zt::snr_db(clip, d.samples, 60), 3.0);
    }
}

TEST(AmrNb, CompressionChoosesAWholeModeNumber)
{
    zt::scratch_dir dir;
    const pcm_t clip = zt::speech_clip(1000, 8000);  // 6.25 frames: the last is filled with silence
    ASSERT_TRUE(write_nb(dir.file("default.amr"), clip));
    // With no compression given the writer falls back to mode 0, and 1000 samples need seven
    // frames.
    const std::vector<unsigned> types = nb_frame_types(zt::read_file(dir.file("default.amr")));
    EXPECT_EQ(types.size(), 7u);
    EXPECT_EQ(types.front(), 0u);
    EXPECT_EQ(read_amr(dir.file("default.amr")).samples.size(), 7 * 160u);

    zt::message_capture messages(1);
    // One value that is not whole, one just above the range and one below it.
    for (double bad : {7.5, 8.0, -1.0}) {
        SCOPED_TRACE(bad);
        // Without this, the message of an earlier value could satisfy the check for a later one.
        messages.clear();
        EXPECT_FALSE(write_nb(dir.file("bad.amr"), clip, bad));
        EXPECT_TRUE(messages.contains("compression level must be a whole number from 0 to 7"));
        EXPECT_FALSE(zt::file_exists(dir.file("bad.amr")));
    }
}

TEST(AmrNb, LengthIsCountedOnFilesButNotOnPipes)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("clip.amr");
    ASSERT_TRUE(write_nb(path, zt::speech_clip(8000, 8000), 7));
    EXPECT_EQ(read_amr(path).length, 8000u);

    // The leading bar runs a command and reads its output, which can't be rewound to count frames.
    // The length is then 0, meaning unknown, yet all samples must arrive.
    const decoded piped = read_amr("|cat '" + path + "'", "amr-nb");
    ASSERT_TRUE(piped.ok);
    EXPECT_EQ(piped.length, 0u);
    EXPECT_EQ(piped.samples.size(), 8000u);

    // A last frame cut short is neither counted nor decoded.
    const std::string whole = zt::read_file(path);
    // Even a comfort-noise frame of 6 bytes would keep one byte after this cut, so exactly one
    // frame is left incomplete and 49 x 160 = 7840 samples remain.
    zt::write_file(path, whole.substr(0, whole.size() - 5));
    const decoded cut = read_amr(path);
    EXPECT_EQ(cut.length, 49 * 160u);
    EXPECT_EQ(cut.samples.size(), 49 * 160u);
}

TEST(AmrNb, NoDataFrameIsOneByteAndStillDecodes)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("nodata.amr");
    zt::write_file(path, k_nb_magic + std::string(2, '\x7c'));  // two frames of type 15
    const decoded d = read_amr(path);
    ASSERT_TRUE(d.ok);
    // Two bytes of data count as two full frames, 2 x 160, although they hold no speech
    // parameters.
    EXPECT_EQ(d.length, 320u);
    EXPECT_EQ(d.samples.size(), 320u);
}

// ------------------------------------------------------------- both bands

TEST(AmrFiles, FrameTypesOfNoDefinedSizeEndTheData)
{
    zt::scratch_dir dir;
    const struct {
        const char* name;
        std::string magic;
        char no_data;   // a frame of type 15
        char sizeless;  // a type whose size entry is 0
        size_t frame_samples;
    } cases[] = {
        {"narrow", k_nb_magic, '\x7c', '\x4c', 160},  // type 9
        {"wide", k_wb_magic, '\x7c', '\x5c', 320},    // type 11
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".amr");
        // One good frame, one without a size, then 40 good ones as bait: a reader that skipped the
        // bad byte would return more than one frame's samples.
        zt::write_file(path, c.magic + c.no_data + c.sizeless + std::string(40, c.no_data));
        const decoded d = read_amr(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.length, c.frame_samples);  // the count stops there too
        EXPECT_EQ(d.samples.size(), c.frame_samples);

        // With no length to stop at, reading meets the frame and says so.
        zt::message_capture messages(2);
        const decoded piped = read_amr("|cat '" + path + "'", c.name[0] == 'n' ? "amr-nb" : "amr-wb");
        EXPECT_EQ(piped.samples.size(), c.frame_samples);
        EXPECT_TRUE(messages.contains("has no defined size; the data ends there"));
    }
}

TEST(AmrFiles, WrongMagicIsAHeaderError)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("bad.amr");
    zt::message_capture messages(1);
    // The first string is wrong in its fifth character; the second ends before the magic is
    // complete.
    for (const std::string& bytes : {std::string("#!AMX\n\x7c"), std::string("#!AM")}) {
        zt::write_file(path, bytes);
        messages.clear();
        EXPECT_FALSE(read_amr(path, "amr-nb").ok);
        EXPECT_TRUE(messages.contains(path));
    }
    zt::write_file(path, k_nb_magic + std::string(10, '\x7c'));
    // Naming the type forces the wide-band reader onto a valid narrow-band file, so only its own
    // check of the magic can refuse it.
    EXPECT_FALSE(read_amr(path, "amr-wb").ok);
    EXPECT_TRUE(messages.contains("invalid magic number"));
}

TEST(AmrWb, ReadsAt16000AndRefusesToWrite)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.awb");
    zt::write_file(path, k_wb_magic + std::string(3, '\x7c'));
    const decoded d = read_amr(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.encoding, ZUV_ENCODING_AMR_WB);
    EXPECT_EQ(d.rate, 16000);
    EXPECT_EQ(d.channels, 1u);
    // Three frames of 320 samples each, twice the narrow-band count because the rate is doubled.
    EXPECT_EQ(d.length, 960u);
    EXPECT_EQ(d.samples.size(), 960u);

    const zt::run_result r = zt::run("zuv", {"-n", "-r", "16000", "-t", "amr-wb", dir.file("out.awb"), "trim", "0", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ZuV was compiled without AMR-WB encoding support."), std::string::npos) << r.err;
    // The refusal must come without leaving an output file behind.
    EXPECT_FALSE(zt::file_exists(dir.file("out.awb")));
}

TEST(AmrFiles, InfoNamesBothBands)
{
    zt::scratch_dir dir;
    zt::write_file(dir.file("a.amr"), k_nb_magic + std::string(5, '\x7c'));
    // Both files end in .amr, so the magic alone can tell the bands apart.
    zt::write_file(dir.file("b.amr"), k_wb_magic + std::string(5, '\x7c'));
    EXPECT_EQ(zt::run("zuvi", {"-t", dir.file("a.amr")}).out, "amr-nb\n");
    EXPECT_EQ(zt::run("zuvi", {"-t", dir.file("b.amr")}).out, "amr-wb\n");
}

}  // namespace
