// The ADPCM codecs: MS and IMA ADPCM blocks, the nibble coder, and the
// headerless vox and ima types. libsndfile is the independent reference.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/adpcm.h"
#include "codecs/adpcms.h"
#include "codecs/ima_rw.h"
#include "testutil.h"

namespace {

using shorts_t = std::vector<short>;
using bytes_t = std::vector<uint8_t>;

constexpr uint16_t k_tag_ms = 2, k_tag_ima = 0x11;

// Speech-like test audio: tones and noise, a silent stretch and, unless it
// is to be tame, a full-scale square burst that drives the coders to their limits.
shorts_t test_signal(size_t frames, unsigned chans, unsigned seed, bool tame = false)
{
    // A fixed seed makes the signal repeatable: equal arguments give equal samples, so the error
    // limits in the tests are held against the same input on every run.
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 1500);
    shorts_t out(frames * chans);
    for (size_t i = 0; i < frames; ++i) {
        const double t = (double)i / 8000;
        for (unsigned c = 0; c < chans; ++c) {
            double v = 9000 * sin(2 * M_PI * (300 + 170 * c) * t) + 6000 * sin(2 * M_PI * 1234 * t + c) +
                       noise(gen);
            // The silence starts a quarter of the way in and the burst halfway, so 8000 frames
            // have them at 2000 to 2299 and 4000 to 4399. In short signals they overlap and the
            // burst wins because it is set later: with 505 frames the silence gives way at frame
            // 252.
            if (i >= frames / 4 && i < frames / 4 + 300)
                v = 0;
            if (!tame && i >= frames / 2 && i < frames / 2 + 400)
                v = (i / 20) % 2 ? 32767 : -32768;
            // The sum of tones and noise has no upper bound, so it is clamped before the cast to
            // keep a rare peak from wrapping round to the other sign.
            out[i * chans + c] = (short)std::clamp(lrint(v), -32768L, 32767L);
        }
    }
    return out;
}

bytes_t as_bytes(const std::string& text)
{
    return bytes_t(text.begin(), text.end());
}

std::string as_text(const bytes_t& b)
{
    return std::string(b.begin(), b.end());
}

shorts_t shorts_of(const std::string& pcm)
{
    // An odd byte at the end is dropped. The samples are copied in the byte order of the machine,
    // as pcm_of() does in the other direction.
    shorts_t out(pcm.size() / 2);
    memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

std::string pcm_of(const shorts_t& s)
{
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// ------------------------------------------------------------- libsndfile

bool sf_write_file(const std::string& path, int format, unsigned chans, const shorts_t& samples)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = (int)chans;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    // Counts whole frames only, so samples should hold a multiple of chans values.
    const sf_count_t frames = (sf_count_t)(samples.size() / chans);
    // Its raw VOX writer counts a lone last sample as two.
    const bool ok = sf_writef_short(f, samples.data(), frames) >= frames;
    // The close stands on the left of the test so that it runs even after a failed write. Its
    // result matters too, since it is what completes the file.
    return sf_close(f) == 0 && ok;
}

// Everything libsndfile decodes from a file; format 0 lets it find out.
shorts_t sf_read_file(const std::string& path, int format = 0)
{
    SF_INFO info{};
    // A format is passed for headerless files, where nothing in the file could tell the rate or
    // the channel count. With format 0 the fields stay zero and the library fills them in from the
    // header.
    if (format) {
        info.format = format;
        info.samplerate = 8000;
        info.channels = 1;
    }
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        // The failure is recorded without ending the test, and the empty result then fails the
        // caller's comparison.
        ADD_FAILURE() << "libsndfile can't open " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    shorts_t out((size_t)info.frames * info.channels);
    // The announced frame count only sizes the buffer. The result is cut to what was really
    // delivered, so a short read shows as a size mismatch and not as trailing zeros.
    out.resize((size_t)sf_readf_short(f, out.data(), info.frames) * info.channels);
    sf_close(f);
    return out;
}

constexpr int k_sf_vox = SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM;

// --------------------------------------------------------- WAV containers

unsigned le16(const bytes_t& b, size_t at)
{
    // Low byte first: 0x34 followed by 0x12 gives 0x1234. The caller must make sure that both
    // bytes exist.
    return b[at] | b[at + 1] << 8;
}

uint32_t le32(const bytes_t& b, size_t at)
{
    return le16(b, at) | (uint32_t)le16(b, at + 2) << 16;
}

void put16(bytes_t& b, unsigned v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(bytes_t& b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// The block coding of a WAV file: its format fields and its data chunk.
struct adpcm_wav {
    // blockAlign is the size in bytes of one block with all its channels, while samplesPerBlock
    // counts frames. A stereo MS block of 512 bytes therefore has 500 samples per block, the same
    // as a mono one of 256.
    unsigned tag = 0, chans = 0, blockAlign = 0, samplesPerBlock = 0;
    shorts_t coefs;  // MS ADPCM: nCoef pairs
    bytes_t data;
};

adpcm_wav parse_wav(const bytes_t& file)
{
    adpcm_wav w;
    if (file.size() < 12 || memcmp(file.data(), "RIFF", 4) || memcmp(file.data() + 8, "WAVE", 4)) {
        ADD_FAILURE() << "not a WAV file";
        return w;
    }
    // Chunks start after the 12 bytes of RIFF, size and WAVE. The walk ends when fewer than the 8
    // bytes of a chunk header are left.
    for (size_t at = 12; at + 8 <= file.size();) {
        const std::string id(file.begin() + (long)at, file.begin() + (long)at + 4);
        // Clipped to the rest of the file, so a data chunk that claims more than is there yields
        // the bytes that exist.
        const size_t size = std::min<size_t>(le32(file, at + 4), file.size() - at - 8);
        const size_t body = at + 8;
        if (id == "fmt ") {
            w.tag = le16(file, body);
            w.chans = le16(file, body + 2);
            w.blockAlign = le16(file, body + 12);
            // The 16 common bytes and the 2-byte length of the extra fields come before this one.
            // For MS ADPCM it is followed by the number of pairs at 20 and the pairs themselves
            // from 22 on.
            w.samplesPerBlock = le16(file, body + 18);
            if (w.tag == k_tag_ms) {
                const unsigned n = le16(file, body + 20);
                for (unsigned i = 0; i < 2 * n; ++i)
                    w.coefs.push_back((short)le16(file, body + 22 + 2 * i));
            }
        } else if (id == "data") {
            w.data.assign(file.begin() + (long)body, file.begin() + (long)(body + size));
        }
        // Chunks begin at even offsets, so an odd size is followed by a pad byte that the size
        // leaves out.
        at = body + size + size % 2;
    }
    return w;
}

bytes_t make_wav(const adpcm_wav& w, size_t frames)
{
    bytes_t fmt;
    put16(fmt, w.tag);
    put16(fmt, w.chans);
    put32(fmt, 8000);
    // Average bytes per second, rounded to nearest: 8000 * 256 / 500 = 4096 for mono MS, and 8000
    // * 256 / 505 = 4055.4, written as 4055, for mono IMA.
    put32(fmt, (uint32_t)(8000.0 * w.blockAlign / w.samplesPerBlock + 0.5));
    put16(fmt, w.blockAlign);
    put16(fmt, 4);
    if (w.tag == k_tag_ms) {
        // 32 extra bytes follow: two for the samples per block, two for the number of pairs and 7
        // * 4 for the pairs. The count of 7 has to match the table written by the loop.
        put16(fmt, 32);
        put16(fmt, w.samplesPerBlock);
        put16(fmt, 7);
        for (const auto& pair : kwo_ms_adpcm_i_coef) {
            put16(fmt, (uint16_t)pair[0]);
            put16(fmt, (uint16_t)pair[1]);
        }
    } else {
        put16(fmt, 2);
        put16(fmt, w.samplesPerBlock);
    }
    bytes_t out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    auto chunk = [&out](const char* id, const bytes_t& body) {
        for (int i = 0; i < 4; ++i)
            out.push_back((uint8_t)id[i]);
        put32(out, (uint32_t)body.size());
        for (uint8_t b : body)
            out.push_back(b);
        // The pad byte is added after the size was written, so the size field still tells the true
        // length, as parse_wav() expects.
        if (body.size() % 2)
            out.push_back(0);
    };
    chunk("fmt ", fmt);
    bytes_t fact;
    // The real number of frames, without the silence that fills the last block. The blocks alone
    // could not tell the two apart.
    put32(fact, (uint32_t)frames);
    chunk("fact", fact);
    chunk("data", w.data);
    // The size can only be filled in once all chunks are in place. It leaves out the 8 bytes of
    // RIFF and of the field itself.
    const uint32_t riff = (uint32_t)out.size() - 8;
    memcpy(out.data() + 4, &riff, 4);
    return out;
}

// ------------------------------------------------------ the block codecs

size_t frames_in_block(const adpcm_wav& w, size_t bytes)
{
    // A data length of 0 asks about a single block of the given size, and a last argument of 0
    // sets no upper limit on its frames.
    return w.tag == k_tag_ms ? kwo_ms_adpcm_samples_in(0, w.chans, bytes, 0)
                             : kwo_ima_samples_in(0, w.chans, bytes, 0);
}

// Decodes every block of the data, a short last one with the frames its
// bytes hold. Each block is copied to a buffer of exactly its size, so a
// decoder reading past what it was given shows under the address sanitizer.
shorts_t decode_blocks(const adpcm_wav& w)
{
    shorts_t out;
    for (size_t at = 0; at < w.data.size(); at += w.blockAlign) {
        const size_t bytes = std::min<size_t>(w.blockAlign, w.data.size() - at);
        // Both limits are needed: a full block may have room for more frames than the header
        // announces, and a short last one holds fewer than samplesPerBlock.
        const size_t frames = std::min<size_t>(w.samplesPerBlock, frames_in_block(w, bytes));
        // What is left is smaller than a block header and holds no frame. Only the last piece can
        // be that short in a well-formed file.
        if (!frames)
            break;
        const bytes_t block(w.data.begin() + (long)at, w.data.begin() + (long)(at + bytes));
        shorts_t decoded(frames * w.chans);
        if (w.tag == k_tag_ms) {
            // The decoder returns a message when it finds something wrong and null otherwise. IMA
            // blocks are different: their decoder returns nothing and its warnings go through the
            // message system.
            EXPECT_EQ(kwo_ms_adpcm_block_expand_i(w.chans, (int)w.coefs.size() / 2, w.coefs.data(), block.data(),
                                                  decoded.data(), (int)frames),
                      nullptr);
        } else {
            kwo_ima_block_expand_i(w.chans, block.data(), decoded.data(), (int)frames);
        }
        out.insert(out.end(), decoded.begin(), decoded.end());
    }
    return out;
}

// Codes the samples into blocks the way a WAV writer does: the encoder state
// carried from block to block, the last block filled up with silence.
adpcm_wav encode_blocks(uint16_t tag, unsigned chans, const shorts_t& samples, int ima_search = 9)
{
    adpcm_wav w;
    w.tag = tag;
    w.chans = chans;
    w.blockAlign = 256 * chans;
    // blockAlign, tag and chans have to be set before this call, which reads them. With 256 bytes
    // per channel it gives 500 frames for MS and 505 for IMA.
    w.samplesPerBlock = (unsigned)frames_in_block(w, w.blockAlign);
    w.coefs.assign(&kwo_ms_adpcm_i_coef[0][0], &kwo_ms_adpcm_i_coef[0][0] + 14);
    kwo_ima_init_table();
    // One value per channel, the MS delta or the IMA step index. It lives outside the loop because
    // each block starts from where the one before it ended.
    std::vector<int> state(chans, 0);
    const size_t per_block = (size_t)w.samplesPerBlock * chans;
    for (size_t at = 0; at < samples.size(); at += per_block) {
        // Starts as silence and is then overwritten as far as samples remain. 6007 mono frames
        // make 13 MS blocks, the last with 7 real frames and 493 zeros.
        shorts_t block(per_block, 0);
        std::copy(samples.begin() + (long)at, samples.begin() + (long)std::min(samples.size(), at + per_block),
                  block.begin());
        // Filled with a value other than zero, so that a byte the encoder fails to write does not
        // pass for a coded silence.
        bytes_t coded(w.blockAlign, 0xEE);
        if (tag == k_tag_ms) {
            EXPECT_EQ(kwo_ms_adpcm_block_mash_i(chans, block.data(), (int)w.samplesPerBlock, state.data(),
                                                coded.data(), (int)w.blockAlign),
                      nullptr);
        } else {
            kwo_ima_block_mash_i(chans, block.data(), (int)w.samplesPerBlock, state.data(), coded.data(),
                                 ima_search);
        }
        w.data.insert(w.data.end(), coded.begin(), coded.end());
    }
    return w;
}

// Root-mean-square difference over the common length.
double rms_error(const shorts_t& a, const shorts_t& b)
{
    // Only the common length is compared and an empty side gives 0, the best possible result. A
    // decoder that stops early does not show up here, so lengths have to be checked separately.
    const size_t n = std::min(a.size(), b.size());
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
    return n ? sqrt(sum / (double)n) : 0;
}

shorts_t head(const shorts_t& s, size_t n)
{
    // Gives fewer than n samples when s is shorter, so callers that need exactly n check the size
    // of the result.
    return shorts_t(s.begin(), s.begin() + (long)std::min(n, s.size()));
}

const char* codec_name(uint16_t tag)
{
    return tag == k_tag_ms ? "MS ADPCM" : "IMA ADPCM";
}

// ----------------------------------------------------- the nibble coder

// What the nibble coder makes of a run of bytes, high nibble first.
shorts_t nibble_decode(const bytes_t& bytes, int type)
{
    adpcm_t coder;
    // The coder starts from sample 0 and keeps its state over the whole run, so the result depends
    // on where the run begins. Byte 0x7F gives code 7 first and then code 15.
    kwo_adpcm_init(&coder, type, 0);
    shorts_t out;
    for (uint8_t b : bytes) {
        out.push_back((short)kwo_adpcm_decode(b >> 4, &coder));
        out.push_back((short)kwo_adpcm_decode(b & 0x0F, &coder));
    }
    return out;
}

zt::run_result zuv(const std::vector<std::string>& args)
{
    return zt::run("zuv", args);
}

}  // namespace

// ====================================================== block arithmetic

TEST(AdpcmBlocks, FramesAndBytesPerBlock)
{
    // A data of 0 asks for the frames in one block of align bytes, and a per_block of 0 means no
    // cap.
    struct row {
        bool ms;
        size_t data, chans, align, per_block, frames;
    };
    // An MS header takes 7 bytes per channel and holds two frames, then each byte holds two
    // samples: 2 + (256 - 7) * 2 = 500 for mono. An IMA header takes 4 bytes per channel and holds
    // one frame, then every 4 bytes per channel hold eight: 1 + 252 / 4 * 8 = 505. Incomplete IMA
    // groups count for nothing, so 7 mono bytes still give 1 frame.
    const row rows[] = {
        // One block of a given size.
        {true, 0, 1, 256, 0, 500},   {true, 0, 2, 512, 0, 500},   {true, 0, 1, 1024, 0, 2036},
        {true, 0, 1, 6, 0, 0},       {true, 0, 1, 7, 0, 2},       {true, 0, 3, 20, 0, 0},
        {false, 0, 1, 256, 0, 505},  {false, 0, 2, 512, 0, 505},  {false, 0, 1, 3, 0, 0},
        {false, 0, 1, 4, 0, 1},      {false, 0, 1, 7, 0, 1},      {false, 0, 1, 8, 0, 9},
        {false, 0, 1, 12, 0, 17},
        // Whole blocks and a short last one: what its bytes hold, capped, nothing under a header.
        {true, 1000, 1, 256, 500, 1500 + 2 * 232 + 2 - 14},
        {true, 256 * 3 + 6, 1, 256, 500, 1500},
        {true, 256 * 3 + 7, 1, 256, 500, 1502},
        {true, 256 * 2 + 255, 1, 256, 400, 1200},
        {false, 512 * 2 + 8, 2, 512, 505, 1011},
        {false, 512 * 2 + 7, 2, 512, 505, 1010},
        {false, 512 * 2 + 511, 2, 512, 505, 1010 + 497},
        // Nothing to divide by.
        {true, 1000, 1, 0, 500, 0},  {false, 1000, 0, 256, 505, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.ms ? "MS" : "IMA") + " data " + std::to_string(r.data) + " chans " +
                     std::to_string(r.chans) + " align " + std::to_string(r.align));
        EXPECT_EQ(r.ms ? kwo_ms_adpcm_samples_in(r.data, r.chans, r.align, r.per_block)
                       : kwo_ima_samples_in(r.data, r.chans, r.align, r.per_block),
                  r.frames);
    }
    EXPECT_EQ(kwo_ms_adpcm_bytes_per_block(1, 500), 256u);
    EXPECT_EQ(kwo_ms_adpcm_bytes_per_block(2, 500), 512u);
    EXPECT_EQ(kwo_ms_adpcm_bytes_per_block(1, 2), 7u);
    // Three frames in three channels need 21 header bytes and, for the third frame, three nibbles
    // rounded up to 2 bytes.
    EXPECT_EQ(kwo_ms_adpcm_bytes_per_block(3, 3), 23u);
    EXPECT_EQ(kwo_ima_bytes_per_block(2, 505), 512u);
    EXPECT_EQ(kwo_ima_bytes_per_block(1, 1), 4u);
    EXPECT_EQ(kwo_ima_bytes_per_block(1, 9), 8u);
    // Every block size holds exactly the frames it is said to.
    for (size_t chans = 1; chans <= 4; ++chans)
        for (size_t align = 7 * chans; align < 400; ++align) {
            // The loop starts at the smallest block that has room for the MS header, so ms is at
            // least 2 here. The two checks then pin the count from both sides: ms frames fit, and
            // one more would not.
            const size_t ms = kwo_ms_adpcm_samples_in(0, chans, align, 0);
            EXPECT_LE(kwo_ms_adpcm_bytes_per_block(chans, ms), align);
            EXPECT_GT(kwo_ms_adpcm_bytes_per_block(chans, ms + 1), align) << chans << " " << align;
            const size_t ima = kwo_ima_samples_in(0, chans, align, 0);
            EXPECT_LE(kwo_ima_bytes_per_block(chans, ima), align);
        }
}

// ============================================ block codecs vs libsndfile

TEST(AdpcmBlocks, DecodingEqualsLibsndfile)
{
    zt::scratch_dir dir;
    struct row {
        uint16_t tag;
        int sf_format;
        unsigned chans;
        size_t frames;
    };
    const row rows[] = {
        {k_tag_ms, SF_FORMAT_MS_ADPCM, 1, 5000},   {k_tag_ms, SF_FORMAT_MS_ADPCM, 2, 4321},
        {k_tag_ima, SF_FORMAT_IMA_ADPCM, 1, 5000}, {k_tag_ima, SF_FORMAT_IMA_ADPCM, 2, 4321},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(codec_name(r.tag)) + ", " + std::to_string(r.chans) + " channels");
        const std::string path = dir.file("lib.wav");
        // Not tame, so the square burst is part of the input and the decoders have to agree on
        // clipped samples as well.
        ASSERT_TRUE(sf_write_file(path, SF_FORMAT_WAV | r.sf_format, r.chans, test_signal(r.frames, r.chans, 7)));
        // libsndfile may count the silence that fills up the last block.
        const shorts_t reference = head(sf_read_file(path), r.frames * r.chans);
        ASSERT_EQ(reference.size(), r.frames * r.chans);

        const adpcm_wav w = parse_wav(as_bytes(zt::read_file(path)));
        ASSERT_EQ(w.tag, r.tag);
        ASSERT_EQ(w.chans, r.chans);
        const shorts_t ours = decode_blocks(w);
        ASSERT_GE(ours.size(), reference.size());
        EXPECT_EQ(head(ours, reference.size()), reference);

        // A file cut short inside a block: its last block yields what its bytes hold.
        adpcm_wav cut = w;
        // One whole block and a third of the next. For mono MS blocks of 256 bytes that keeps 341,
        // and the 85 bytes left over hold 2 + 78 * 2 = 158 frames, 658 in all.
        const size_t keep = w.blockAlign + w.blockAlign / 3;
        cut.data.resize(keep);
        const size_t frames = r.tag == k_tag_ms
                                  ? kwo_ms_adpcm_samples_in(keep, r.chans, w.blockAlign, w.samplesPerBlock)
                                  : kwo_ima_samples_in(keep, r.chans, w.blockAlign, w.samplesPerBlock);
        // Makes sure that the cut block contributes something, or the comparison below would cover
        // whole blocks only.
        EXPECT_GT(frames, (size_t)w.samplesPerBlock);
        const shorts_t partial = decode_blocks(cut);
        // Two separate counts have to meet: the one for the whole data length, and the sum that
        // decode_blocks() reaches block by block.
        EXPECT_EQ(partial.size(), frames * r.chans);
        EXPECT_EQ(partial, head(reference, frames * r.chans));
    }
}

TEST(AdpcmBlocks, LibsndfileDecodesOurBlocks)
{
    zt::scratch_dir dir;
    struct row {
        uint16_t tag;
        int sf_format;
        unsigned chans;
        // Passed on to the IMA encoder. 0 keeps the carried step index, while 9 lets it look for a
        // better one. The MS encoder takes no such argument.
        int ima_search;
    };
    const row rows[] = {
        {k_tag_ms, SF_FORMAT_MS_ADPCM, 1, 0},   {k_tag_ms, SF_FORMAT_MS_ADPCM, 2, 0},
        {k_tag_ima, SF_FORMAT_IMA_ADPCM, 1, 9}, {k_tag_ima, SF_FORMAT_IMA_ADPCM, 2, 9},
        {k_tag_ima, SF_FORMAT_IMA_ADPCM, 1, 0},
    };
    // Not a multiple of 500 or 505, so the last block is partly filler in both codecs and has to
    // be trimmed before comparing.
    const size_t frames = 6007;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(codec_name(r.tag)) + ", " + std::to_string(r.chans) + " channels, search " +
                     std::to_string(r.ima_search));
        // Tame, because the error limits below are meant for speech-like sound. A full-scale
        // square wave would swamp them with the slow recovery of the coder.
        const shorts_t input = test_signal(frames, r.chans, 11, true);
        const adpcm_wav w = encode_blocks(r.tag, r.chans, input, r.ima_search);
        const std::string ours_path = dir.file("ours.wav");
        zt::write_file(ours_path, as_text(make_wav(w, frames)));
        const shorts_t by_libsndfile = head(sf_read_file(ours_path), input.size());
        ASSERT_EQ(by_libsndfile.size(), input.size());
        // Bit for bit what our own decoder makes of the blocks.
        EXPECT_EQ(by_libsndfile, head(decode_blocks(w), input.size()));

        // As close to the input as libsndfile's own encoder gets.
        const std::string lib_path = dir.file("lib.wav");
        ASSERT_TRUE(sf_write_file(lib_path, SF_FORMAT_WAV | r.sf_format, r.chans, input));
        const double ours = rms_error(by_libsndfile, input);
        const double theirs = rms_error(head(sf_read_file(lib_path), input.size()), input);
        // The relative limit allows 5 percent over the other encoder. The absolute one below
        // catches the case where both come out badly.
        EXPECT_LT(ours, 1.05 * theirs) << "ours " << ours << ", libsndfile " << theirs;
        EXPECT_LT(ours, 800);
    }
}

TEST(AdpcmBlocks, LibsndfileAgreesOnFullScaleNoise)
{
    // Codes at their extremes, deltas and step indices at their limits.
    zt::scratch_dir dir;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> any(-32768, 32767);
    for (uint16_t tag : {k_tag_ms, k_tag_ima}) {
        SCOPED_TRACE(codec_name(tag));
        for (unsigned chans : {1u, 2u}) {
            // Noise, a square wave, and a pulse train that drives the MS delta
            // past what a block header can hold.
            shorts_t input(3000 * chans);
            for (size_t i = 0; i < input.size(); ++i) {
                const size_t frame = i / chans;
                // Each pattern lasts 500 frames, so 3000 frames go through all three twice. The
                // square wave changes sign every 3 frames, and the pulse train is at the top for
                // one frame in eight and at the bottom for the rest.
                switch (frame / 500 % 3) {
                case 0: input[i] = (short)any(gen); break;
                case 1: input[i] = frame / 3 % 2 ? 32767 : -32768; break;
                default: input[i] = frame % 8 ? -32768 : 32767; break;
                }
            }
            const adpcm_wav w = encode_blocks(tag, chans, input);
            zt::write_file(dir.file("noise.wav"), as_text(make_wav(w, 3000)));
            // Only the two decoders are compared, not the input, since coding noise this loud
            // loses too much for any error limit to mean something.
            EXPECT_EQ(head(sf_read_file(dir.file("noise.wav")), input.size()),
                      head(decode_blocks(w), input.size()));
        }
    }
}

// ========================================================== MS ADPCM

TEST(MsAdpcm, EncoderChoosesThePredictorAndDelta)
{
    struct row {
        const char* name;
        short (*sample)(int i);
        // The delta left by an earlier block, which the encoder takes as its starting point. The
        // smallest delta is 16, so a carried 0 becomes 16.
        int carried;
        int pair, start_delta;
    };
    const row rows[] = {
        // Every pair is exact on silence: the first is kept, and so is the carried delta.
        {"silence", [](int) -> short { return 0; }, 100, 0, 100},
        {"silence from nothing", [](int) -> short { return 0; }, 0, 0, 16},
        // Several pairs predict a constant exactly; the first of them wins.
        {"constant", [](int) -> short { return 1000; }, 16, 0, 16},
        // Only the second pair follows a straight line exactly.
        {"ramp", [](int i) -> short { return (short)(50 * i - 12000); }, 16, 1, 16},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        shorts_t block(500);
        for (int i = 0; i < 500; ++i)
            block[i] = r.sample(i);
        int state = r.carried;
        bytes_t coded(256);
        ASSERT_EQ(kwo_ms_adpcm_block_mash_i(1, block.data(), 500, &state, coded.data(), 256), nullptr);
        // A mono header is the predictor in byte 0, the delta in bytes 1 and 2, then the second
        // frame and last the first frame. The two frames are stored newest first, hence block[1]
        // before block[0].
        EXPECT_EQ(coded[0], r.pair);
        EXPECT_EQ((short)le16(coded, 1), r.start_delta);
        EXPECT_EQ((short)le16(coded, 3), block[1]);
        EXPECT_EQ((short)le16(coded, 5), block[0]);
        shorts_t decoded(500);
        ASSERT_EQ(kwo_ms_adpcm_block_expand_i(1, 7, &kwo_ms_adpcm_i_coef[0][0], coded.data(), decoded.data(), 500),
                  nullptr);
        // Exact equality is possible only because the chosen pair predicts these signals without
        // error, which leaves nothing for the codes to correct.
        EXPECT_EQ(decoded, block);
        // The state now holds the delta for the next block, and it must not fall below the minimum
        // even after 500 perfect predictions.
        EXPECT_GE(state, 16);
    }
}

TEST(MsAdpcm, UnknownPredictorsAndImpossibleBlocksAreReported)
{
    const shorts_t input = test_signal(500, 2, 3);
    int state[2] = {0, 0};
    bytes_t coded(512);
    ASSERT_EQ(kwo_ms_adpcm_block_mash_i(2, input.data(), 500, state, coded.data(), 512), nullptr);
    const short* coef = &kwo_ms_adpcm_i_coef[0][0];

    // A predictor index past the file's table decodes with the first pair.
    bytes_t bad = coded, first = coded;
    // Stereo blocks begin with one predictor byte per channel, so this changes channel 1 alone.
    // Seven pairs have the indices 0 to 6, which makes 7 the first one outside.
    bad[1] = 7;
    first[1] = 0;
    shorts_t from_bad(1000), from_first(1000);
    // Unlike the refusals further down, this message comes with a complete decode, so callers
    // can't take every non-null result to mean that there is no output.
    EXPECT_STREQ(kwo_ms_adpcm_block_expand_i(2, 7, coef, bad.data(), from_bad.data(), 500),
                 "MSADPCM bpred >= nCoef, arbitrarily using 0\n");
    EXPECT_EQ(kwo_ms_adpcm_block_expand_i(2, 7, coef, first.data(), from_first.data(), 500), nullptr);
    EXPECT_EQ(from_bad, from_first);

    // Fewer than the two header frames, or a block too small for its frames,
    // is refused without touching the output.
    shorts_t untouched(1000, 0x1234);
    // The header always stores two frames, so 1 is the largest count that must be refused. 0 and a
    // negative count cover callers that computed it wrongly.
    for (int n : {1, 0, -5}) {
        EXPECT_NE(kwo_ms_adpcm_block_expand_i(2, 7, coef, coded.data(), untouched.data(), n), nullptr) << n;
        bytes_t out(512, 0xAB);
        EXPECT_NE(kwo_ms_adpcm_block_mash_i(2, input.data(), n, state, out.data(), 512), nullptr) << n;
        EXPECT_EQ(out, bytes_t(512, 0xAB));
    }
    // With no pairs at all there is no first pair to fall back on, so this is refused, not merely
    // reported.
    EXPECT_NE(kwo_ms_adpcm_block_expand_i(2, 0, coef, coded.data(), untouched.data(), 500), nullptr);
    EXPECT_EQ(untouched, shorts_t(1000, 0x1234));
    // 500 stereo frames need 512 bytes. The buffer is truly one byte short, so a write that went
    // ahead regardless would run past its end.
    bytes_t small(511, 0xAB);
    EXPECT_NE(kwo_ms_adpcm_block_mash_i(2, input.data(), 500, state, small.data(), 511), nullptr);
    EXPECT_EQ(small, bytes_t(511, 0xAB));
}

TEST(AdpcmBlocks, ManyChannelsUseOnlyTheCallersBuffers)
{
    // Far more channels than a WAV file may have, in buffers of exactly the
    // size one block needs; each channel codes as it would alone.
    const unsigned chans = 40;
    for (uint16_t tag : {k_tag_ms, k_tag_ima}) {
        SCOPED_TRACE(codec_name(tag));
        // Small blocks that still hold more than a header. 33 IMA frames are the one in the header
        // and four full groups of eight, so no group is left partly filled.
        const int frames = tag == k_tag_ms ? 40 : 33;
        const bool ms = tag == k_tag_ms;
        // Encodes and decodes one block with every state starting at zero. That makes the run with
        // 40 channels comparable with 40 runs of one channel each.
        auto code = [&](unsigned n_chans, const shorts_t& input) {
            const size_t bytes = ms ? kwo_ms_adpcm_bytes_per_block(n_chans, (size_t)frames)
                                    : kwo_ima_bytes_per_block(n_chans, (size_t)frames);
            std::vector<int> state(n_chans, 0);
            bytes_t coded(bytes);
            shorts_t decoded((size_t)frames * n_chans);
            if (ms) {
                EXPECT_EQ(kwo_ms_adpcm_block_mash_i(n_chans, input.data(), frames, state.data(), coded.data(),
                                                    (int)bytes),
                          nullptr);
                EXPECT_EQ(kwo_ms_adpcm_block_expand_i(n_chans, 7, &kwo_ms_adpcm_i_coef[0][0], coded.data(),
                                                      decoded.data(), frames),
                          nullptr);
            } else {
                kwo_ima_block_mash_i(n_chans, input.data(), frames, state.data(), coded.data(), 9);
                kwo_ima_block_expand_i(n_chans, coded.data(), decoded.data(), frames);
            }
            return decoded;
        };
        const shorts_t input = test_signal((size_t)frames, chans, 9);
        const shorts_t decoded = code(chans, input);
        for (unsigned c = 0; c < chans; ++c) {
            shorts_t alone, decoded_channel;
            for (int i = 0; i < frames; ++i) {
                alone.push_back(input[(size_t)i * chans + c]);
                decoded_channel.push_back(decoded[(size_t)i * chans + c]);
            }
            // A channel that picked up the state, predictor or nibbles of another would differ
            // from its own mono run.
            EXPECT_EQ(decoded_channel, code(1, alone)) << "channel " << c;
        }
    }
}

// ========================================================= IMA ADPCM

TEST(ImaAdpcm, HeaderIndexOutOfRangeIsWarnedAndReadAsZero)
{
    const shorts_t input = test_signal(505, 1, 4);
    int state = 30;
    bytes_t coded(256);
    kwo_ima_block_mash_i(1, input.data(), 505, &state, coded.data(), 0);
    bytes_t bad = coded, zero = coded;
    // Byte 2 of a mono block is the starting step index. Valid values run from 0 to 88, so 89 is
    // the first one out of range.
    bad[2] = 89;
    zero[2] = 0;
    shorts_t from_bad(505), from_zero(505);
    // Has to exist before the decode, since it can only collect messages that are issued during
    // its lifetime.
    zt::message_capture messages;
    kwo_ima_block_expand_i(1, bad.data(), from_bad.data(), 505);
    EXPECT_TRUE(messages.contains("IMA_ADPCM block ch0 initial-state (89) out of range"));
    kwo_ima_block_expand_i(1, zero.data(), from_zero.data(), 505);
    EXPECT_EQ(from_bad, from_zero);

    // One buffer per channel gives the same samples.
    const shorts_t stereo = test_signal(505, 2, 4);
    int states[2] = {0, 0};
    bytes_t block(512);
    kwo_ima_block_mash_i(2, stereo.data(), 505, states, block.data(), 9);
    shorts_t interleaved(1010), left(505), right(505);
    short* channels[] = {left.data(), right.data()};
    kwo_ima_block_expand_i(2, block.data(), interleaved.data(), 505);
    // Same block, but each channel goes to its own buffer without gaps, so frame i of the left
    // channel is left[i] here and interleaved[2 * i] above.
    kwo_ima_block_expand_m(2, block.data(), channels, 505);
    for (size_t i = 0; i < 505; ++i) {
        EXPECT_EQ(left[i], interleaved[2 * i]);
        EXPECT_EQ(right[i], interleaved[2 * i + 1]);
    }
}

TEST(ImaAdpcm, SearchedStartingIndexCodesBetter)
{
    kwo_ima_init_table();
    struct row {
        const char* name;
        shorts_t block;
        int carried;
    };
    shorts_t silence(505, 0), loud = test_signal(505, 1, 8);
    // Tripled and clamped, which makes steep jumps from the start. A step index of 0 has to climb
    // for many samples before it can follow them.
    for (short& s : loud)
        s = (short)std::clamp(s * 3, -32768, 32767);
    // Each carried index is the worst fit for its block: the largest steps for silence, and the
    // smallest for loud sound.
    const row rows[] = {{"silence from the top", silence, 88}, {"loud from the bottom", loud, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        double error[2];
        int index[2];
        // Slot 0 of both arrays keeps the result without a search and slot 1 the one with it. The
        // state is set anew each time, so the second run does not profit from the first.
        for (int opt : {0, 9}) {
            int state = r.carried;
            bytes_t coded(256);
            kwo_ima_block_mash_i(1, r.block.data(), 505, &state, coded.data(), opt);
            index[opt ? 1 : 0] = coded[2];
            shorts_t decoded(505);
            kwo_ima_block_expand_i(1, coded.data(), decoded.data(), 505);
            error[opt ? 1 : 0] = rms_error(decoded, r.block);
        }
        // Without a search the carried index goes into the block header unchanged.
        EXPECT_EQ(index[0], r.carried);
        EXPECT_NE(index[1], r.carried);
        EXPECT_LT(error[1], error[0]);
    }
    // Silence from the top keeps searching downwards past the first window.
    int state = 88;
    bytes_t coded(256);
    kwo_ima_block_mash_i(1, silence.data(), 505, &state, coded.data(), 9);
    // Had the search stopped within nine steps of the carried index, the result would be 79 or
    // more.
    EXPECT_LT(coded[2], 88 - 9);
}

TEST(AdpcmBlocks, AnyBytesDecodeWithoutOverflow)
{
    // Garbage blocks with wild coefficients, deltas and indices: the
    // sanitizers see every step.
    std::mt19937 gen(17);
    std::uniform_int_distribution<int> byte(0, 255);
    zt::message_capture quiet(0);
    for (int round = 0; round < 400; ++round) {
        const unsigned chans = 1 + round % 3;
        // Between 1 and 256 pairs. The predictors set below run from 0 to 7, so tables with fewer
        // than eight pairs can also meet the fallback to the first one, which is why the returned
        // message is not checked.
        const int n_coef = 1 + byte(gen);
        shorts_t coefs(2 * (size_t)n_coef);
        for (short& c : coefs)
            c = (short)(byte(gen) << 8 | byte(gen));
        // The first pair is forced to the ends of the 16-bit range, with equal signs in odd rounds
        // and opposite ones in even rounds, so that the sums of products get as large as they can.
        coefs[0] = -32768;
        coefs[1] = round % 2 ? -32768 : 32767;
        const int frames = 2 + byte(gen) * 2;
        // Exactly the size the frame count needs, so that a read beyond the block leaves the
        // allocation and is noticed.
        bytes_t block(kwo_ms_adpcm_bytes_per_block(chans, (size_t)frames));
        for (uint8_t& b : block)
            b = (uint8_t)byte(gen);
        for (unsigned c = 0; c < chans; ++c)
            block[c] = (uint8_t)(byte(gen) % 8);
        shorts_t out((size_t)frames * chans);
        kwo_ms_adpcm_block_expand_i(chans, n_coef, coefs.data(), block.data(), out.data(), frames);

        bytes_t ima(kwo_ima_bytes_per_block(chans, (size_t)frames));
        for (uint8_t& b : ima)
            b = (uint8_t)byte(gen);
        kwo_ima_block_expand_i(chans, ima.data(), out.data(), frames);
    }
    for (int type = 0; type < 5; ++type) {
        adpcm_t coder;
        // Starts right at a limit. The first run of codes is the negative one, so the types that
        // start at -32768 are pushed beyond it at once.
        kwo_adpcm_init(&coder, type, type == 2 ? 32767 : -32768);
        for (int i = 0; i < 20000; ++i) {
            // Long runs of the largest codes of either sign, then anything.
            const int code = i < 10000 ? ((i / 500) % 2 ? 0x7 : 0xF) : byte(gen);
            const int s = kwo_adpcm_decode(code, &coder);
            ASSERT_GE(s, -32768);
            ASSERT_LE(s, 32767);
            // The step index selects an entry in a table, so leaving this range would mean a read
            // outside it.
            ASSERT_GE(coder.step_index, 0);
            ASSERT_LE(coder.step_index, coder.setup.max_step_index);
        }
        // Proves that the codes really pushed the output beyond 16 bits. Otherwise the range
        // checks above could pass without ever being put to the test.
        EXPECT_GT(coder.errors, 0) << "type " << type;
        kwo_adpcm_init(&coder, type, 0);
        // Inputs far outside 16 bits must not overflow the encoder's difference. The sign is the
        // top bit of a code, so twice its value is one more than the largest code.
        for (int s : {INT32_MIN, INT32_MAX, -32768, 32767, 0, 123456})
            EXPECT_LT(kwo_adpcm_encode(s, &coder), 2 * coder.setup.sign);
    }
}

// ======================================================= nibble coder

TEST(NibbleCoder, DecoderFollowsTheEncoder)
{
    const shorts_t input = test_signal(4000, 1, 21, true);
    struct row {
        int type;
        int bits;
        // Limits grow as the codes get shorter, since fewer bits leave a coarser choice of steps:
        // 900 for 4-bit IMA, but 3800 for 2 bits.
        double max_rms;
    };
    const row rows[] = {{kwo_adpcm_ima, 4, 900}, {kwo_adpcm_oki, 4, 800}, {kwo_adpcm_cl4, 4, 1300},
                        {kwo_adpcm_cl3, 3, 2300}, {kwo_adpcm_cl2, 2, 3800}};
    for (const row& r : rows) {
        SCOPED_TRACE("type " + std::to_string(r.type));
        // Three separate coders, because each call changes the state. Sharing one between the
        // plain and the masked decode would advance it twice per sample.
        adpcm_t encoder, decoder, masked;
        kwo_adpcm_init(&encoder, r.type, 0);
        kwo_adpcm_init(&decoder, r.type, 0);
        kwo_adpcm_init(&masked, r.type, 0);
        shorts_t decoded;
        for (short s : input) {
            const int code = kwo_adpcm_encode(s, &encoder);
            ASSERT_LT(code, 1 << r.bits);
            decoded.push_back((short)kwo_adpcm_decode(code, &decoder));
            // The encoder works out what the decoder will output and codes the next difference
            // against that. If the two ever disagreed, the error would carry on through all later
            // samples.
            ASSERT_EQ(decoded.back(), encoder.last_output);
            // Bits above the code's own are not looked at.
            ASSERT_EQ(kwo_adpcm_decode(code | (0xFF << r.bits), &masked), decoded.back());
        }
        EXPECT_LT(rms_error(decoded, input), r.max_rms);
        if (r.type == kwo_adpcm_oki) {
            for (short s : decoded) {
                // Output moves in steps of 16, as 12-bit samples scaled to 16 bits. The upper
                // limit 32767 is the one value off that grid, while -32768 is a multiple of 16
                // itself.
                if (s != 32767) {
                    ASSERT_EQ(s % 16, 0) << s;
                }
            }
        }
    }
}

TEST(NibbleCoder, OkiDecodingEqualsLibsndfileForAnyBytes)
{
    zt::scratch_dir dir;
    std::mt19937 gen(99);
    std::uniform_int_distribution<int> byte(0, 255);
    // 600 of the largest positive code, then 600 of the largest negative one, so both limits are
    // reached before the random part starts.
    bytes_t bytes(300, 0x77);
    bytes.insert(bytes.end(), 300, 0xFF);
    for (int i = 0; i < 6000; ++i)
        bytes.push_back((uint8_t)byte(gen));
    zt::write_file(dir.file("any.vox"), as_text(bytes));
    EXPECT_EQ(nibble_decode(bytes, kwo_adpcm_oki), sf_read_file(dir.file("any.vox"), k_sf_vox));
}

// ====================================================== vox and ima files

TEST(VoxFormat, HandlerRecords)
{
    struct row {
        const char* name;
        const char* description;
        zuv_encoding_t encoding;
    };
    for (const row& r : {row{"vox", "Raw OKI/Dialogic ADPCM", ZUV_ENCODING_OKI_ADPCM},
                         row{"ima", "Raw IMA ADPCM", ZUV_ENCODING_IMA_ADPCM}}) {
        const zuv_format_handler_t* h = zuv_find_format(r.name, zuv_true);
        ASSERT_NE(h, nullptr) << r.name;
        EXPECT_STREQ(h->names[0], r.name);
        EXPECT_STREQ(h->description, r.description);
        EXPECT_EQ(h->flags, (zuv_uint32_t)ZUV_FMT_MONO);
        // One encoding, its only sample size of 4 bits, and a 0 that ends the list.
        EXPECT_EQ(h->write_formats[0], (unsigned)r.encoding);
        EXPECT_EQ(h->write_formats[1], 4u);
        EXPECT_EQ(h->write_formats[2], 0u);
        EXPECT_TRUE(h->startread && h->read && h->stopread && h->startwrite && h->write && h->stopwrite && h->seek);
    }
}

TEST(VoxFormat, ProgramAndLibsndfileAgree)
{
    zt::scratch_dir dir;
    const shorts_t input = test_signal(8001, 1, 31);
    zt::write_file(dir.file("in.s16"), pcm_of(input));

    // Ours written, both decoding: the same samples; an odd count ends in an empty low nibble.
    ASSERT_EQ(zuv({"-r", "8000", "-c", "1", dir.file("in.s16"), dir.file("ours.vox")}).status, 0);
    const bytes_t ours = as_bytes(zt::read_file(dir.file("ours.vox")));
    // Two samples share a byte, so 8001 round up to 4001 bytes. Decoding therefore gives 8002
    // samples, the last from the empty nibble.
    ASSERT_EQ(ours.size(), 4001u);
    EXPECT_EQ(ours.back() & 0x0F, 0);
    // No rate is given on purpose: a headerless file can't supply one, so the program has to say
    // which one it assumes.
    const zt::run_result back = zuv({dir.file("ours.vox"), "-b", "16", dir.file("ours.s16")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("sample rate not specified; trying 8kHz"), std::string::npos);
    const shorts_t decoded = shorts_of(zt::read_file(dir.file("ours.s16")));
    EXPECT_EQ(decoded, sf_read_file(dir.file("ours.vox"), k_sf_vox));
    // Decoding with the coder alone separates the two layers: a mismatch here but not above would
    // point at the file handling.
    EXPECT_EQ(decoded, nibble_decode(ours, kwo_adpcm_oki));

    // As close to the input as libsndfile's own encoder gets.
    ASSERT_TRUE(sf_write_file(dir.file("lib.vox"), k_sf_vox, 1, input));
    const shorts_t theirs = sf_read_file(dir.file("lib.vox"), k_sf_vox);
    // The limit is relative, since the input has a full-scale burst that no 4-bit coder follows
    // closely.
    EXPECT_LT(rms_error(decoded, input), 1.2 * rms_error(theirs, input));

    // Theirs written, ours decoding.
    ASSERT_EQ(zuv({"-r", "8000", dir.file("lib.vox"), "-b", "16", dir.file("lib.s16")}).status, 0);
    EXPECT_EQ(shorts_of(zt::read_file(dir.file("lib.s16"))), theirs);
}

TEST(VoxFormat, SeekingLandsOnTheSample)
{
    zt::scratch_dir dir;
    const shorts_t input = test_signal(6000, 1, 41);
    ASSERT_TRUE(sf_write_file(dir.file("in.vox"), k_sf_vox, 1, input));
    const bytes_t bytes = as_bytes(zt::read_file(dir.file("in.vox")));
    const shorts_t whole = nibble_decode(bytes, kwo_adpcm_oki);
    ASSERT_EQ(whole.size(), 6000u);

    // A leading trim on an even sample seeks: decoding starts afresh at that byte.
    ASSERT_EQ(zuv({"-r", "8000", dir.file("in.vox"), dir.file("even.s16"), "trim", "1000s"}).status, 0);
    // Sample 1000 starts at byte 500. A file that begins there is what a decoder with fresh state
    // sees, so its decode is the expected result, not the matching part of whole.
    zt::write_file(dir.file("tail.vox"), as_text(bytes_t(bytes.begin() + 500, bytes.end())));
    EXPECT_EQ(shorts_of(zt::read_file(dir.file("even.s16"))), sf_read_file(dir.file("tail.vox"), k_sf_vox));
    // An odd one can't seek into a byte: the samples are read and dropped.
    ASSERT_EQ(zuv({"-r", "8000", dir.file("in.vox"), dir.file("odd.s16"), "trim", "1001s"}).status, 0);
    // Nothing was skipped unread, so the state is right and the samples equal the end of the full
    // decode.
    EXPECT_EQ(shorts_of(zt::read_file(dir.file("odd.s16"))), shorts_t(whole.begin() + 1001, whole.end()));

    // Through the library: a nibble held back by an odd read is dropped by
    // the seek, and the coder carries on from where it was.
    const zuv_signalinfo_t signal{8000, 1, 0, 0, nullptr};
    zuv_format_t* ft = zuv_open_read(dir.file("in.vox").c_str(), &signal, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, 6000u);
    std::vector<zuv_sample_t> got(3);
    // Three samples use up one byte and half of the next, whose low nibble now waits for the next
    // read.
    ASSERT_EQ(zuv_read(ft, got.data(), 3), 3u);
    // Refused because sample 1001 is in the middle of a byte. The seek that follows must still
    // work after this failure.
    EXPECT_EQ(zuv_seek(ft, 1001, 0), ZUV_EOF);
    ASSERT_EQ(zuv_seek(ft, 1000, 0), ZUV_SUCCESS);
    got.assign(6000, 0);
    got.resize(zuv_read(ft, got.data(), got.size()));
    zuv_close(ft);
    adpcm_t coder;
    kwo_adpcm_init(&coder, kwo_adpcm_oki, 0);
    // Repeats the three decodes done before the seek, high, low, high, so that the reference coder
    // holds the same state when it goes on at byte 500.
    for (int i = 0; i < 3; ++i)
        kwo_adpcm_decode(i % 2 ? bytes[i / 2] & 0x0F : bytes[i / 2] >> 4, &coder);
    std::vector<zuv_sample_t> expected;
    for (size_t i = 500; i < bytes.size(); ++i)
        for (int code : {bytes[i] >> 4, bytes[i] & 0x0F})
            expected.push_back((zuv_sample_t)((uint32_t)kwo_adpcm_decode(code, &coder) << 16));
    EXPECT_EQ(got, expected);
}

TEST(VoxFormat, OddSizedReadsDeliverEverySampleOnce)
{
    zt::scratch_dir dir;
    ASSERT_TRUE(sf_write_file(dir.file("in.vox"), k_sf_vox, 1, test_signal(1001, 1, 51)));
    const shorts_t reference = sf_read_file(dir.file("in.vox"), k_sf_vox);
    const zuv_signalinfo_t signal{8000, 1, 0, 0, nullptr};
    zuv_format_t* ft = zuv_open_read(dir.file("in.vox").c_str(), &signal, nullptr, "vox");
    ASSERT_NE(ft, nullptr);
    shorts_t got;
    // Seven is odd, so every full read ends inside a byte and the next one has to begin with the
    // nibble kept from it. A lost or repeated nibble would throw off all samples after it.
    zuv_sample_t buf[7];
    for (size_t n; (n = zuv_read(ft, buf, 7)) > 0;)
        for (size_t i = 0; i < n; ++i)
            got.push_back((short)(buf[i] >> 16));
    zuv_close(ft);
    EXPECT_EQ(got, reference);
}

TEST(VoxFormat, OvershootsAreCountedAndReported)
{
    zt::scratch_dir dir;
    // 400 times the largest positive code drives the output to its upper limit and keeps it there.
    const bytes_t bytes(200, 0x77);
    zt::write_file(dir.file("loud.vox"), as_text(bytes));
    adpcm_t coder;
    kwo_adpcm_init(&coder, kwo_adpcm_oki, 0);
    for (uint8_t b : bytes) {
        kwo_adpcm_decode(b >> 4, &coder);
        kwo_adpcm_decode(b & 0x0F, &coder);
    }
    ASSERT_GT(coder.errors, 0);
    const zt::run_result r = zuv({"-r", "8000", dir.file("loud.vox"), "-n"});
    // Overshoots are only a warning: the file still counts as read successfully.
    EXPECT_EQ(r.status, 0);
    // The expected count comes from a coder run over the same bytes, so the number itself is
    // checked and not just that a message appears.
    EXPECT_NE(r.err.find("ADPCM state errors: " + std::to_string(coder.errors)), std::string::npos) << r.err;
}

TEST(ImaFormat, RoundTripThroughTheProgram)
{
    zt::scratch_dir dir;
    const shorts_t input = test_signal(5001, 1, 61, true);
    zt::write_file(dir.file("in.s16"), pcm_of(input));
    // The type is named because the extension raw does not select this format.
    ASSERT_EQ(zuv({"-r", "8000", "-c", "1", dir.file("in.s16"), "-t", "ima", dir.file("out.raw")}).status, 0);
    const bytes_t bytes = as_bytes(zt::read_file(dir.file("out.raw")));
    // 5001 samples at two to a byte, rounded up. The unused low nibble of the last byte is zero.
    ASSERT_EQ(bytes.size(), 2501u);
    EXPECT_EQ(bytes.back() & 0x0F, 0);
    ASSERT_EQ(zuv({"-r", "8000", "-t", "ima", dir.file("out.raw"), dir.file("back.s16")}).status, 0);
    const shorts_t decoded = shorts_of(zt::read_file(dir.file("back.s16")));
    EXPECT_EQ(decoded, nibble_decode(bytes, kwo_adpcm_ima));
    EXPECT_LT(rms_error(decoded, input), 900);
}

TEST(VoxFormat, FailedWritesAreNotReportedAsWritten)
{
    std::vector<char> room(1000);
    const zuv_signalinfo_t signal{8000, 1, 16, 0, nullptr};
    zuv_format_t* ft = zuv_open_mem_write(room.data(), room.size(), &signal, nullptr, "vox", nullptr);
    ASSERT_NE(ft, nullptr);
    // 100000 samples would need 50000 bytes, fifty times the room there is.
    const std::vector<zuv_sample_t> samples(100000, 1 << 20);
    const size_t written = zuv_write(ft, samples.data(), samples.size());
    // 1000 bytes hold at most 2000 samples, so a larger count would claim data that never reached
    // the buffer.
    EXPECT_LE(written, 2 * room.size());
    EXPECT_NE(ft->zuv_errno, 0);
    zuv_close(ft);

    zt::scratch_dir dir;
    zt::write_file(dir.file("in.s16"), pcm_of(test_signal(100000, 1, 3)));
    // On Linux every write to this device fails as if the disk were full. The type has to be
    // given, since the name has no extension to go by.
    const zt::run_result r = zuv({"-r", "8000", "-c", "1", dir.file("in.s16"), "-t", "vox", "/dev/full"});
    EXPECT_NE(r.status, 0);
}
