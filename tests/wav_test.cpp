// The WAV handler: agreement with libsndfile in both directions for every
// coding, the header forms it writes, damaged and unusual files, comments,
// seeking and failing writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::sh;
using zt::sh_output;

// ------------------------------------------------------------ the tools

std::string quoted(const std::string& s)
{
    // Single quotes keep the spaces in names such as "ima stereo source.wav" from splitting one
    // shell argument into several. The string itself must hold no single quote, since nothing is
    // escaped here.
    return "'" + s + "'";
}

// The static local runs the shell probes once per process, at the first call, and later tests
// reuse the answer. The && chain stops at the first tool that is missing. Python is probed by the
// same absolute path that write_numpy_source runs, so the interpreter checked is the one used.
bool have_libsndfile_tools()
{
    static const bool present = sh("command -v sndfile-convert") && sh("command -v sndfile-metadata-get") &&
                                sh("command -v sndfile-metadata-set") &&
                                sh("/usr/bin/python3 -c 'import numpy, wave'");
    return present;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the test body running. For the same reason it belongs directly in a TEST
// body, before any work is done. The do/while form makes it a single statement that takes a
// semicolon.
#define REQUIRE_LIBSNDFILE_TOOLS()                                                                  \
    do {                                                                                          \
        if (!have_libsndfile_tools())                                                             \
            GTEST_SKIP() << "sndfile-convert, sndfile-metadata-* or /usr/bin/python3 with numpy missing"; \
    } while (0)

// A 32-bit PCM source written by Python's wave module from numpy: a tone per
// channel with some noise, for libsndfile to encode.
void write_numpy_source(const zt::scratch_dir& dir, const std::string& path, unsigned channels, unsigned rate,
                        size_t frames)
{
    // The script is rewritten on each call, so a scratch directory needs no preparation. The
    // generator's fixed seed gives the same noise for the same arguments. A tone of 0.55 plus
    // noise scaled by 0.02 stays well inside full scale, so the conversion to 32-bit integers
    // doesn't overflow.
    zt::write_file(dir.file("source.py"),
                   "import sys, wave, numpy as np\n"
                   "path, channels, rate, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])\n"
                   "t = np.arange(frames)[:, None] / rate\n"
                   "f = 300.0 + 170.0 * np.arange(channels)[None, :]\n"
                   "noise = np.random.default_rng(7).standard_normal((frames, channels))\n"
                   "x = 0.55 * np.sin(2 * np.pi * f * t) + 0.02 * noise\n"
                   "w = wave.open(path, 'wb')\n"
                   "w.setnchannels(channels); w.setsampwidth(4); w.setframerate(rate)\n"
                   "w.writeframes((x * 2147483647).astype('<i4').tobytes())\n"
                   "w.close()\n");
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on, and will then stumble over the missing source file at its next step.
    ASSERT_TRUE(sh("/usr/bin/python3 " + quoted(dir.file("source.py")) + " " + quoted(path) + " " +
                   std::to_string(channels) + " " + std::to_string(rate) + " " + std::to_string(frames)));
}

// What libsndfile decodes from a file: integer codings as 32-bit integers,
// floats as doubles turned into samples by this library's own rules.
samples_t libsndfile_decode(const std::string& path, unsigned float_bits = 0)
{
    // The bytes of this file are taken as samples from offset 0, so it must have no header. The
    // name is derived from the path, so decoding the same path again overwrites the earlier
    // result.
    const std::string raw = path + ".ref.raw";
    const char* as = float_bits ? "-float64" : "-pcm32";
    EXPECT_TRUE(sh(std::string("sndfile-convert ") + as + " " + quoted(path) + " " + quoted(raw))) << path;
    const std::string bytes = zt::read_file(raw);
    samples_t s;
    zuv_uint64_t clips = 0;
    // Float files are always fetched as doubles, and float_bits then picks the conversion. With 32
    // the value is narrowed to float first, so that it passes through the same macro as a 32-bit
    // file would; a double conversion could round differently and break the exact comparison in
    // the callers. The clip count is needed by the macros but not looked at.
    if (float_bits) {
        std::vector<double> d(bytes.size() / 8);
        memcpy(d.data(), bytes.data(), d.size() * 8);
        for (double v : d)
            s.push_back(float_bits == 32 ? ZUV_FLOAT_32BIT_TO_SAMPLE((float)v, clips)
                                         : ZUV_FLOAT_64BIT_TO_SAMPLE(v, clips));
    } else {
        // Four bytes make one sample, and the copy relies on zuv_sample_t being a 32-bit integer
        // in the machine's own byte order. A failed conversion is only an EXPECT, so the result
        // may then be empty; callers compare sizes before they compare contents.
        s.resize(bytes.size() / 4);
        memcpy(s.data(), bytes.data(), s.size() * 4);
    }
    return s;
}

// ------------------------------------------------------ reading and writing

struct decoded {
    // Stays false when zuv_open_read returns null, in which case all the other fields keep their
    // defaults. Tests assert on it first, so that a refused file isn't mistaken for one with no
    // sound.
    bool opened = false;
    samples_t samples;
    double rate = 0;
    unsigned channels = 0;
    zuv_encoding_t encoding = ZUV_ENCODING_UNKNOWN;
    unsigned bits = 0;
    zuv_uint64_t length = 0;
    std::vector<std::string> comments;
    std::string error;
};

// Zero and null mean that the caller has no opinion and the file's own header decides. A test sets
// a field only to override the header: a channel count, a length such as ZUV_IGNORE_LENGTH, or the
// file type.
struct read_options {
    unsigned channels = 0;
    zuv_uint64_t length = 0;
    const char* type = nullptr;
    size_t chunk_frames = 999;  // not a divisor of any block size
};

decoded read_wav(const std::string& path, const read_options& o = {})
{
    decoded d;
    zuv_signalinfo_t signal{0, o.channels, 0, o.length, nullptr};
    zuv_format_t* ft = zuv_open_read(path.c_str(), &signal, nullptr, o.type);
    if (!ft)
        return d;
    d.opened = true;
    // What the header gave is copied out before the first read, and the error text is copied after
    // the last one. All of it lives in the handle, which must not be touched once zuv_close has
    // run.
    d.rate = ft->signal.rate;
    d.channels = ft->signal.channels;
    d.encoding = ft->encoding.encoding;
    d.bits = ft->encoding.bits_per_sample;
    d.length = ft->signal.length;
    d.comments = zt::comments_of(ft);
    // The buffer holds whole frames, 999 for each channel, so a request doesn't end in the middle
    // of a frame. A read of 0 ends the loop both at the end of the sound and after a failure; the
    // two can be told apart only by the error text saved below.
    samples_t buf(o.chunk_frames * d.channels);
    for (size_t n; (n = zuv_read(ft, buf.data(), buf.size())) > 0;)
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + (long)n);
    d.error = ft->zuv_errstr;
    zuv_close(ft);
    return d;
}

struct write_options {
    // The encoding and bits have no defaults, so the case tables must give them first and may
    // leave off the rest. The entries are positional: a field inserted or moved here silently
    // shifts the meaning of every table row below that goes that far.
    zuv_encoding_t encoding;
    unsigned bits;
    unsigned channels = 2;
    double rate = 8000;
    bool announce = true;  // the length is known when the file is opened
    const char* type = "wav";
    zuv_option_t reverse_bytes = zuv_option_default;
    std::vector<std::string> comments = {};
};

zuv_format_t* open_wav_output(const std::string& path, const write_options& o, zuv_uint64_t length)
{
    // The length counts samples over all channels, not frames. When it isn't announced, 0 is
    // passed, which stands for unknown and makes the handler settle the sizes when the file is
    // closed.
    zuv_signalinfo_t signal{o.rate, o.channels, 32, o.announce ? length : 0, nullptr};
    zuv_encodinginfo_t encoding{};
    // The defaults go in first and the fields of the case afterwards; the other way round, the
    // defaults would wipe out what the case asked for.
    zuv_init_encodinginfo(&encoding);
    encoding.encoding = o.encoding;
    encoding.bits_per_sample = o.bits;
    encoding.reverse_bytes = o.reverse_bytes;
    zuv_oob_t oob{};
    // This function owns the comment list. It is built for the open call and deleted right after
    // it, whether or not the open succeeded, so that a null return leaks nothing.
    for (const std::string& c : o.comments)
        zuv_append_comment(&oob.comments, c.c_str());
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &encoding, o.type, &oob, nullptr);
    zuv_delete_comments(&oob.comments);
    return ft;
}

// Writes in pieces of 1000 frames; true when every sample was taken and the file closed cleanly.
bool write_wav(const std::string& path, const write_options& o, const samples_t& s)
{
    zuv_format_t* ft = open_wav_output(path, o, s.size());
    if (!ft)
        return false;
    const bool all_taken = zt::write_in_pieces(ft, s, 1000);
    // The close stands first in the condition on purpose. With all_taken in front, a short write
    // would skip the close, leaving the handle open and the header as it was at the start.
    return zuv_close(ft) == ZUV_SUCCESS && all_taken;
}

// A tone per channel with a little noise, its low bits cleared so that a
// coding of `keep_bits` bits holds it exactly.
samples_t test_signal(unsigned channels, size_t frames, unsigned keep_bits = 32, double level = 0.5)
{
    samples_t s(channels * frames);
    // The noise comes from a small generator with a fixed start value, so equal arguments give
    // equal signals. Tests depend on this: they call test_signal a second time to get the expected
    // samples instead of keeping the first result.
    uint32_t noise = 12345;
    // For keep_bits 16 the shift gives 0x10000, less one 0xFFFF, inverted 0xFFFF0000, so the low
    // 16 bits are cleared. Values of 32 and above clear nothing. keep_bits must be at least 1, as
    // 0 would shift a 32-bit number by 32 places, which is undefined.
    const zuv_uint32_t mask = keep_bits >= 32 ? ~0u : ~((1u << (32 - keep_bits)) - 1);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            // The pitch is worked out for 8000 frames a second whatever rate the file will have.
            // In the 44100 cases the same numbers simply play faster, which doesn't matter to
            // comparisons of samples.
            const double tone = level * std::sin(2 * M_PI * (250.0 + 130 * c) * (double)i / 8000);
            // noise >> 8 leaves 24 bits, 0 to 16777215; dividing by 8388608 and taking off 1 gives
            // -1 to just under 1. The peak is thus about level + 0.01, or 0.51 of full scale by
            // default. The level must stay below 0.99, or the cast to a sample could leave the
            // 32-bit range, which is undefined.
            const double v = (tone + 0.01 * ((double)(noise >> 8) / 8388608.0 - 1)) * 2147483648.0;
            // The value goes to the signed type before the unsigned one, because converting a
            // negative double straight to unsigned is undefined. Masking the bit pattern then
            // rounds negative values down rather than towards zero.
            s[i * channels + c] = (zuv_sample_t)((zuv_uint32_t)(zuv_sample_t)v & mask);
        }
    return s;
}

// Signal-to-noise ratio in dB of a decode against the signal that was coded.
double snr_db(const samples_t& original, const samples_t& decoded)
{
    // Only the length both signals share is compared, so a padded last block doesn't count as
    // noise; callers check the lengths themselves. Noise is held to at least 1.0, which keeps the
    // result finite for identical signals. A noise power of a thousandth of the signal's gives 30
    // dB.
    double signal = 0, noise = 0;
    for (size_t i = 0; i < std::min(original.size(), decoded.size()); ++i) {
        const double o = original[i], d = decoded[i];
        signal += o * o;
        noise += (o - d) * (o - d);
    }
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

// ----------------------------------------------------------- file bytes

uint32_t le32_at(const std::string& b, size_t at)
{
    // Each byte goes through uint8_t because plain char may be signed: 0xF4 would otherwise become
    // negative and fill the upper bits with ones. There is no bounds check, so at + 3 must lie
    // inside the string.
    return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 | (uint32_t)(uint8_t)b[at + 2] << 16 |
           (uint32_t)(uint8_t)b[at + 3] << 24;
}

unsigned le16_at(const std::string& b, size_t at)
{
    return (unsigned)(uint8_t)b[at] | (unsigned)(uint8_t)b[at + 1] << 8;
}

std::string le16(unsigned v)
{
    // The brace list makes a string of exactly two characters, so zero bytes are kept, where a C
    // string would end at them. Bits above the sixteenth are dropped.
    return {(char)(v & 0xFF), (char)(v >> 8 & 0xFF)};
}

std::string le32(uint32_t v)
{
    // The low half comes first: 2036, which is 0x7F4, becomes F4 07 00 00.
    return le16(v & 0xFFFF) + le16(v >> 16);
}

std::string be16(unsigned v)
{
    return {(char)(v >> 8 & 0xFF), (char)(v & 0xFF)};
}

std::string be32(uint32_t v)
{
    // The high half comes first: 16000, which is 0x3E80, becomes 00 00 3E 80. Only the RIFX
    // fixture needs this order.
    return be16(v >> 16) + be16(v & 0xFFFF);
}

std::string le64(uint64_t v)
{
    return le32((uint32_t)v) + le32((uint32_t)(v >> 32));
}

// A chunk whose size field says `claimed` whatever its body holds.
std::string chunk_claiming(const std::string& id, uint32_t claimed, const std::string& body)
{
    // No pad byte is added, whatever the body's length, so damaged files come out exactly as
    // spelled out. Callers that want a well-formed chunk go through chunk() instead.
    return id + le32(claimed) + body;
}

std::string chunk(const std::string& id, const std::string& body)
{
    // An odd body gets one zero byte after it that the size field leaves out. A body of 13 bytes
    // is announced as 13 and takes 8 + 13 + 1 = 22 bytes of the file, which keeps the next chunk
    // on an even offset.
    return chunk_claiming(id, (uint32_t)body.size(), body) + (body.size() % 2 ? std::string(1, '\0') : "");
}

std::string fmt_body(unsigned tag, unsigned channels, unsigned rate, unsigned block_align, unsigned bits,
                     const std::string& extension = "")
{
    // Without an extension the body is the 16 bytes of plain PCM. The byte rate is derived, for
    // example 8000 * 2 = 16000, so a block align of 0 also gives a byte rate of 0. An extension
    // must start with its own 16-bit size, which lets the error cases lie about it.
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * block_align) + le16(block_align) + le16(bits) +
           extension;
}

std::string riff(const std::string& chunks, const char* magic = "RIFF")
{
    // The 4 counts the "WAVE" word; the magic and the length field itself are left out. A 24-byte
    // fmt chunk and an empty data chunk give 4 + 24 + 8 = 36.
    return magic + le32((uint32_t)(4 + chunks.size())) + "WAVE" + chunks;
}

std::string riff_claiming(uint32_t riff_length, const std::string& chunks)
{
    return "RIFF" + le32(riff_length) + "WAVE" + chunks;
}

std::string pcm16_frames(size_t count)
{
    // Neighbouring frames differ and the first is 1 rather than 0, so the data isn't plain
    // silence. The count is in 16-bit values, which equals frames only for the mono headers used
    // with it.
    std::string data;
    for (size_t i = 0; i < count; ++i)
        data += le16((unsigned)(i * 97 + 1) & 0xFFFF);
    return data;
}

// The body field is the offset of the first byte after the chunk's header, so the size field sits
// at body - 4, which the block-cutting test relies on to patch it. The size is the claimed one and
// may run past the end of the file.
struct chunk_at {
    std::string id;
    uint32_t size;
    size_t body;
};

// The chunks after "WAVE", walked by their sizes.
std::vector<chunk_at> chunks_of(const std::string& file)
{
    // The walk starts at 12, past the magic, the length and "WAVE". A chunk with an impossible
    // size is still listed, but as the last one, because the next offset then lies beyond the
    // file. Fewer than 8 bytes at the end are ignored.
    std::vector<chunk_at> list;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = le32_at(file, at + 4);
        list.push_back({file.substr(at, 4), size, at + 8});
        // The sum is made in 64 bits. In 32 bits a size of 0xFFFFFFFF plus its pad would wrap to
        // 0, and the walk would go on inside the body of the chunk, reading samples as chunk
        // headers.
        at += 8 + (zuv_uint64_t)size + (size & 1);
    }
    return list;
}

// Returns the first match or null. The pointer leads into the list passed in, so that list must
// outlive it: keep the result of chunks_of in a variable rather than handing over a temporary.
const chunk_at* find(const std::vector<chunk_at>& list, const char* id)
{
    for (const chunk_at& c : list)
        if (c.id == id)
            return &c;
    return nullptr;
}

// ============================================================== libsndfile

struct foreign_case {
    // The encoding, bits and magic are what must be found, while the options and extension drive
    // the tool. float_bits is 0 for everything but floats, where it repeats the width and makes
    // libsndfile_decode fetch doubles. GSM has no whole number of bits per sample, hence its 0.
    const char* name;
    const char* options;    // sndfile-convert's encoding and byte order
    const char* extension;  // chooses the container: wav, wavex (extensible) or rf64
    unsigned channels;
    unsigned rate;
    zuv_encoding_t encoding;
    unsigned bits;
    unsigned float_bits;
    const char* magic;
};

const foreign_case s_foreign_cases[] = {
    {"pcm16", "-pcm16", "wav", 2, 8000, ZUV_ENCODING_SIGN2, 16, 0, "RIFF"},
    {"pcm24", "-pcm24", "wav", 2, 44100, ZUV_ENCODING_SIGN2, 24, 0, "RIFF"},
    {"pcm32", "-pcm32", "wav", 1, 48000, ZUV_ENCODING_SIGN2, 32, 0, "RIFF"},
    {"pcmu8", "-pcmu8", "wav", 3, 8000, ZUV_ENCODING_UNSIGNED, 8, 0, "RIFF"},
    {"float32", "-float32", "wav", 2, 8000, ZUV_ENCODING_FLOAT, 32, 32, "RIFF"},
    {"float64", "-float64", "wav", 1, 8000, ZUV_ENCODING_FLOAT, 64, 64, "RIFF"},
    {"ulaw", "-ulaw", "wav", 2, 8000, ZUV_ENCODING_ULAW, 8, 0, "RIFF"},
    {"alaw", "-alaw", "wav", 1, 8000, ZUV_ENCODING_ALAW, 8, 0, "RIFF"},
    {"ima stereo", "-ima-adpcm", "wav", 2, 8000, ZUV_ENCODING_IMA_ADPCM, 4, 0, "RIFF"},
    {"ima mono 44k", "-ima-adpcm", "wav", 1, 44100, ZUV_ENCODING_IMA_ADPCM, 4, 0, "RIFF"},
    {"ms stereo", "-ms-adpcm", "wav", 2, 8000, ZUV_ENCODING_MS_ADPCM, 4, 0, "RIFF"},
    {"ms mono 44k", "-ms-adpcm", "wav", 1, 44100, ZUV_ENCODING_MS_ADPCM, 4, 0, "RIFF"},
    {"gsm", "-gsm610", "wav", 1, 8000, ZUV_ENCODING_GSM, 0, 0, "RIFF"},
    {"rifx", "-pcm16 -endian=big", "wav", 2, 8000, ZUV_ENCODING_SIGN2, 16, 0, "RIFX"},
    {"rifx pcm24", "-pcm24 -endian=big", "wav", 1, 8000, ZUV_ENCODING_SIGN2, 24, 0, "RIFX"},
    {"extensible", "-pcm24", "wavex", 6, 48000, ZUV_ENCODING_SIGN2, 24, 0, "RIFF"},
    {"rf64", "-pcm16", "rf64", 2, 8000, ZUV_ENCODING_SIGN2, 16, 0, "RF64"},
    {"rf64 float", "-float32", "rf64", 1, 8000, ZUV_ENCODING_FLOAT, 32, 32, "RF64"},
};

TEST(WavLibsndfile, FilesItWritesDecodeToItsOwnSamples)
{
    REQUIRE_LIBSNDFILE_TOOLS();
    zt::scratch_dir dir;
    zt::message_capture quiet(1);  // float files without an fmt extension are warned about
    for (const foreign_case& c : s_foreign_cases) {
        SCOPED_TRACE(c.name);
        // The word "source" in the name keeps the input apart from the encoded file, which would
        // otherwise have the same path wherever the case's extension is wav too.
        const std::string source = dir.file(std::string(c.name) + " source.wav");
        const std::string encoded = dir.file(std::string(c.name) + "." + c.extension);
        // 4321 frames fill no whole number of blocks of 320, 500, 505 or 2036 frames, the sizes
        // checked in the header test, so block codings have to deal with a partly filled last
        // block.
        write_numpy_source(dir, source, c.channels, c.rate, 4321);
        ASSERT_TRUE(sh(std::string("sndfile-convert ") + c.options + " " + quoted(source) + " " + quoted(encoded)));
        // This makes sure that the tool really produced the container the case is about. Had it
        // ignored the byte order or the extension, the rest would quietly test a plain RIFF file
        // again.
        ASSERT_EQ(zt::read_file(encoded).substr(0, 4), c.magic);

        const decoded d = read_wav(encoded);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.encoding, c.encoding);
        EXPECT_EQ(d.bits, c.bits);
        const samples_t reference = libsndfile_decode(encoded, c.float_bits);
        // libsndfile decodes a block coding to the end of its last block; the
        // fact chunk, which this reader follows, may end the sound sooner.
        const size_t sound = 4321u * c.channels;
        EXPECT_EQ(d.length, d.samples.size());
        // This has to be fatal: std::equal below steps through the reference for as many samples
        // as were decoded here, and would run off its end if the reference were shorter.
        ASSERT_LE(d.samples.size(), reference.size());
        ASSERT_GE(d.samples.size(), sound);
        EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), reference.begin()));
    }
}

// For lossless rows, keep_bits must not exceed what the coding can hold, or exact equality can't
// be met. A 32-bit float has 24 significant bits plus a sign, which is why its row says 25 and not
// 32. min_snr_db is looked at only when lossless is false.
struct own_case {
    const char* name;
    write_options options;
    unsigned keep_bits;  // the signal's precision: all of it survives a lossless coding
    bool lossless;
    double min_snr_db;   // for the lossy codings, against the signal coded
};

const own_case s_own_cases[] = {
    {"pcm16", {ZUV_ENCODING_SIGN2, 16}, 16, true, 0},
    {"pcm24 unknown length", {ZUV_ENCODING_SIGN2, 24, 2, 8000, false}, 24, true, 0},
    {"pcm32 6 channels", {ZUV_ENCODING_SIGN2, 32, 6}, 32, true, 0},
    {"u8 mono", {ZUV_ENCODING_UNSIGNED, 8, 1}, 8, true, 0},
    {"float32", {ZUV_ENCODING_FLOAT, 32, 2}, 25, true, 0},
    {"float64 unknown length", {ZUV_ENCODING_FLOAT, 64, 1, 8000, false}, 32, true, 0},
    {"pcm16 rifx", {ZUV_ENCODING_SIGN2, 16, 2, 8000, true, "wav", zuv_option_yes}, 16, true, 0},
    {"pcm24 wavpcm", {ZUV_ENCODING_SIGN2, 24, 2, 8000, true, "wavpcm"}, 24, true, 0},
    {"pcm16 amb", {ZUV_ENCODING_SIGN2, 16, 4, 8000, true, "amb"}, 16, true, 0},
    {"ulaw", {ZUV_ENCODING_ULAW, 8, 2}, 32, false, 30},
    {"alaw", {ZUV_ENCODING_ALAW, 8, 1}, 32, false, 30},
    {"ima stereo", {ZUV_ENCODING_IMA_ADPCM, 4, 2}, 32, false, 25},
    {"ima mono unknown length", {ZUV_ENCODING_IMA_ADPCM, 4, 1, 8000, false}, 32, false, 25},
    {"ms stereo", {ZUV_ENCODING_MS_ADPCM, 4, 2}, 32, false, 25},
    {"ms mono 44k unknown length", {ZUV_ENCODING_MS_ADPCM, 4, 1, 44100, false}, 32, false, 25},
    {"gsm", {ZUV_ENCODING_GSM, 0, 1}, 32, false, 10},
    {"gsm unknown length", {ZUV_ENCODING_GSM, 0, 1, 8000, false}, 32, false, 10},
};

TEST(WavLibsndfile, ReadsFilesWrittenHere)
{
    REQUIRE_LIBSNDFILE_TOOLS();
    zt::scratch_dir dir;
    for (const own_case& c : s_own_cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".wav");
        const samples_t original = test_signal(c.options.channels, 4321, c.keep_bits);
        ASSERT_TRUE(write_wav(path, c.options, original));

        const decoded here = read_wav(path);
        ASSERT_TRUE(here.opened);
        // Floats are converted with the width they were stored in, all other codings as integers.
        // Passing a width for an integer coding would send it through the float conversion and
        // compare differently scaled samples.
        const samples_t there = libsndfile_decode(path, c.options.encoding == ZUV_ENCODING_FLOAT ? c.options.bits : 0);
        if (c.lossless) {
            // For a lossless coding both readers must return the very samples written, so there is
            // no padding and no tolerance. An error shared by this writer and this reader would
            // show up in the second comparison, which uses the other library.
            EXPECT_TRUE(here.samples == original);
            EXPECT_TRUE(there == original);
        } else {
            // Both decoders see the same blocks; this one stops where the
            // fact chunk says the sound ends, libsndfile at the last block's end.
            ASSERT_LE(here.samples.size(), there.size());
            EXPECT_TRUE(std::equal(here.samples.begin(), here.samples.end(), there.begin()));
            // The sound may not come out shorter than it went in. Since snr_db looks only at the
            // shared length, a truncated decode would pass the quality check without this line.
            EXPECT_GE(here.samples.size(), original.size());
            EXPECT_GT(snr_db(original, here.samples), c.min_snr_db);
        }
    }
}

TEST(WavLibsndfile, CommentsGoBothWays)
{
    REQUIRE_LIBSNDFILE_TOOLS();
    zt::scratch_dir dir;
    const std::string theirs = dir.file("theirs.wav"), ours = dir.file("ours.wav");
    write_numpy_source(dir, dir.file("source.wav"), 1, 8000, 500);
    ASSERT_TRUE(sh("sndfile-convert -pcm16 " + quoted(dir.file("source.wav")) + " " + quoted(theirs)));
    ASSERT_TRUE(sh("sndfile-metadata-set --str-title 'A title' --str-artist 'Some One' --str-comment 'odd length' " +
                   quoted(theirs)));
    const decoded d = read_wav(theirs);
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.samples.size(), 500u);
    // A comment of the general kind comes back as bare text, while title and artist get a key in
    // front. The comparison also fixes the order and that nothing else is reported.
    EXPECT_EQ(d.comments, (std::vector<std::string>{"Title=A title", "Artist=Some One", "odd length"}));

    // The four comments take different ways. "artist" is matched whatever its case and comes back
    // as "Artist"; IKEY names the chunk directly and comes back under the readable key "Keywords";
    // the text without a key is dropped, being the program's automatic one.
    const write_options o{ZUV_ENCODING_SIGN2, 16, 1, 8000, true, "wav", zuv_option_default,
                          {"Title=Tone", "artist=Me", "Processed by ZuV", "IKEY=k1"}};
    ASSERT_TRUE(write_wav(ours, o, test_signal(1, 300, 16)));
    const std::string bytes = zt::read_file(ours);
    EXPECT_EQ(le32_at(bytes, 4) + 8, bytes.size());  // the RIFF length covers the trailing LIST
    const std::string meta = sh_output("sndfile-metadata-get --str-title --str-artist --str-comment " + quoted(ours));
    EXPECT_NE(meta.find("Tone"), std::string::npos) << meta;
    EXPECT_NE(meta.find("Me"), std::string::npos) << meta;
    EXPECT_EQ(meta.find("Processed by ZuV"), std::string::npos) << meta;  // the automatic comment stays out
    const decoded back = read_wav(ours);
    EXPECT_EQ(back.comments, (std::vector<std::string>{"Title=Tone", "Artist=Me", "Keywords=k1"}));
    EXPECT_EQ(back.samples.size(), 300u);
}

// ============================================================ header forms

TEST(WavHeader, FormsWritten)
{
    zt::scratch_dir dir;
    struct header_case {
        const char* name;
        write_options options;
        size_t frames;
        unsigned fmt_length;
        bool fact;
        unsigned block_align;
        unsigned samples_per_block;  // 0: not in the header
        uint32_t mask;               // extensible only
        bool ambisonic;
    };
    // The fmt lengths add up from 16 bytes of plain PCM, 2 for an extension size and the extension
    // itself: 18 + 2 = 20 for IMA and GSM, 18 + 22 = 40 for extensible, 18 + 32 = 50 for MS. MS
    // mono in 256 bytes has a 7-byte block header and two frames a byte after it: 2 + 249 * 2 =
    // 500. IMA stereo in 512 bytes gives 1 + 504 = 505.
    const header_case cases[] = {
        {"mono 16", {ZUV_ENCODING_SIGN2, 16, 1}, 1000, 16, false, 2, 0, 0, false},
        {"stereo 24", {ZUV_ENCODING_SIGN2, 24, 2}, 10, 40, true, 6, 0, 0x3, false},
        {"wavpcm stereo 24", {ZUV_ENCODING_SIGN2, 24, 2, 8000, true, "wavpcm"}, 10, 16, false, 6, 0, 0, false},
        {"amb quad", {ZUV_ENCODING_SIGN2, 16, 4, 8000, true, "amb"}, 10, 40, true, 8, 0, 0, true},
        {"amb stereo", {ZUV_ENCODING_SIGN2, 16, 2, 8000, true, "amb"}, 10, 16, false, 4, 0, 0, false},
        {"5.1", {ZUV_ENCODING_SIGN2, 16, 6}, 10, 40, true, 12, 0, 0x3F, false},
        {"float", {ZUV_ENCODING_FLOAT, 32, 1}, 10, 18, true, 4, 0, 0, false},
        {"ms 44100", {ZUV_ENCODING_MS_ADPCM, 4, 1, 44100}, 3000, 50, true, 1024, 2036, 0, false},
        {"ms 8000", {ZUV_ENCODING_MS_ADPCM, 4, 1, 8000}, 3000, 50, true, 256, 500, 0, false},
        {"ms 16 channels 176400", {ZUV_ENCODING_MS_ADPCM, 4, 16, 176400}, 300, 50, true, 61440, 7668, 0, false},
        {"ima stereo", {ZUV_ENCODING_IMA_ADPCM, 4, 2}, 3000, 20, true, 512, 505, 0, false},
        {"gsm", {ZUV_ENCODING_GSM, 0, 1}, 1000, 20, true, 65, 320, 0, false},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("out.wav");
        const samples_t s = test_signal(c.options.channels, c.frames, 16);
        ASSERT_TRUE(write_wav(path, c.options, s));
        const std::string b = zt::read_file(path);
        const auto list = chunks_of(b);
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        EXPECT_EQ(le32_at(b, 4) + 8, b.size());
        EXPECT_EQ(list[0].id, "fmt ");
        EXPECT_EQ(list[0].size, c.fmt_length);
        EXPECT_EQ(find(list, "fact") != nullptr, c.fact);
        const size_t fmt = list[0].body;
        // Offset 12 in the fmt body follows the tag, the channels, the rate and the byte rate (2 +
        // 2 + 4 + 4). After the block align come the bits at 14 and the extension size at 16, so
        // the first extension field, frames per block, is at 18.
        EXPECT_EQ(le16_at(b, fmt + 12), c.block_align);
        if (c.samples_per_block) {
            EXPECT_EQ(le16_at(b, fmt + 18), c.samples_per_block);
        }
        // Extensible headers hold the valid bits at 18, the speaker mask at 20 and the subformat
        // from 24. Its first two bytes carry the coding's tag; the 14 after them tell ambisonic
        // from ordinary sound. The explicit length 14 is needed because the strings contain zero
        // bytes and one starts with them.
        if (c.fmt_length == 40) {
            EXPECT_EQ(le16_at(b, fmt), 0xFFFEu);
            EXPECT_EQ(le32_at(b, fmt + 20), c.mask);
            const std::string ambisonic("\x00\x00\x21\x07\xD3\x11\x86\x44\xC8\xC1\xCA\x00\x00\x00", 14);
            const std::string pcm("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
            EXPECT_EQ(b.substr(fmt + 26, 14), c.ambisonic ? ambisonic : pcm);
        }
        const chunk_at* data = find(list, "data");
        ASSERT_NE(data, nullptr);
        // The data chunk, with its pad, must be the last thing in the file. No comments were
        // given, so nothing may follow.
        EXPECT_EQ(data->body + data->size + (data->size & 1), b.size());
        // Every coding reads back the frames it was given (block codings pad the last block).
        const decoded d = read_wav(path);
        EXPECT_GE(d.samples.size(), s.size());
    }
}

TEST(WavHeader, PlainPcmOfKnownLengthHasTheClassicHeader)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("a.wav");
    ASSERT_TRUE(write_wav(path, {ZUV_ENCODING_SIGN2, 16, 1}, test_signal(1, 1000, 16)));
    const std::string b = zt::read_file(path);
    // 44 is 12 for the RIFF header, 8 + 16 for fmt and 8 for the data header. The RIFF length
    // leaves out its first 8 bytes: 2044 - 8 = 2036. Offsets 36 and 40 used below are the data
    // chunk's name and size.
    ASSERT_EQ(b.size(), 44u + 2000);
    EXPECT_EQ(b.substr(0, 16), std::string("RIFF") + le32(2036) + "WAVEfmt ");
    EXPECT_EQ(b.substr(36, 8), "data" + le32(2000));

    // An odd data length is padded; the pad counts in the RIFF length only.
    ASSERT_TRUE(write_wav(path, {ZUV_ENCODING_UNSIGNED, 8, 1}, test_signal(1, 3, 8)));
    const std::string odd = zt::read_file(path);
    ASSERT_EQ(odd.size(), 44u + 3 + 1);
    // Three sample bytes plus one pad make a file of 48 bytes, so the RIFF length is 40, while the
    // data size stays 3.
    EXPECT_EQ(le32_at(odd, 4), 40u);
    EXPECT_EQ(le32_at(odd, 40), 3u);
}

TEST(WavHeader, RewrittenAtCloseWhenTheLengthWasWrongOrUnknown)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("a.wav");

    // Announced 1000 frames, given 600.
    zuv_format_t* ft = open_wav_output(path, {ZUV_ENCODING_SIGN2, 16, 1}, 1000);
    ASSERT_NE(ft, nullptr);
    const samples_t s = test_signal(1, 600, 16);
    ASSERT_EQ(zuv_write(ft, s.data(), s.size()), s.size());
    ASSERT_EQ(zuv_close(ft), ZUV_SUCCESS);
    std::string b = zt::read_file(path);
    ASSERT_EQ(b.size(), 44u + 1200);
    EXPECT_EQ(le32_at(b, 4), 36u + 1200);
    EXPECT_EQ(le32_at(b, 40), 1200u);

    // Unknown length on a file: room is kept for 64-bit sizes, which a small
    // file does not need, so it stays a RIFF file with a JUNK chunk.
    write_options unknown{ZUV_ENCODING_SIGN2, 16, 2, 8000, false};
    ASSERT_TRUE(write_wav(path, unknown, test_signal(2, 600, 16)));
    b = zt::read_file(path);
    const auto list = chunks_of(b);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(list[0].id, "JUNK");
    // 28 bytes is just what the body of a ds64 chunk takes: three 64-bit sizes and a 32-bit table
    // count. The reserved chunk can thus be turned into one in place without moving the fmt chunk
    // or the data.
    EXPECT_EQ(list[0].size, 28u);
    EXPECT_EQ(list[1].id, "fmt ");
    EXPECT_EQ(list[2].id, "data");
    EXPECT_EQ(list[2].size, 2400u);
    EXPECT_EQ(le32_at(b, 4) + 8, b.size());
    EXPECT_EQ(read_wav(path).samples, test_signal(2, 600, 16));

    // A length known to need 64-bit sizes gets them from the start; the
    // rewrite keeps the form and puts the real sizes in the ds64 chunk.
    zuv_format_t* big = open_wav_output(path, {ZUV_ENCODING_SIGN2, 32, 2}, 2 * 600000000ull);
    ASSERT_NE(big, nullptr);
    const samples_t few = test_signal(2, 100);
    ASSERT_EQ(zuv_write(big, few.data(), few.size()), few.size());
    ASSERT_EQ(zuv_close(big), ZUV_SUCCESS);
    b = zt::read_file(path);
    EXPECT_EQ(b.substr(0, 4), "RF64");
    const auto rf64 = chunks_of(b);
    ASSERT_EQ(rf64[0].id, "ds64");
    // Reading the low 32 bits of each 64-bit field is enough, since the real sizes are tiny: 100
    // frames * 2 channels * 4 bytes = 800.
    EXPECT_EQ(le32_at(b, rf64[0].body) + 8, b.size());  // the 64-bit RIFF size
    EXPECT_EQ(le32_at(b, rf64[0].body + 8), 800u);      // the 64-bit data size
    EXPECT_EQ(le32_at(b, rf64[0].body + 16), 100u);     // the 64-bit frame count
    EXPECT_EQ(read_wav(path).samples, few);
    // The cross-check is optional here so that the rest of the test still runs on machines without
    // the tools, where the skip macro would drop all of it.
    if (have_libsndfile_tools()) {
        EXPECT_EQ(libsndfile_decode(path), few);
    }

    // The fact chunk of a coded file counts the frames really written.
    unknown.encoding = ZUV_ENCODING_IMA_ADPCM;
    unknown.bits = 4;
    ASSERT_TRUE(write_wav(path, unknown, test_signal(2, 1234, 16)));
    b = zt::read_file(path);
    const auto coded = chunks_of(b);
    const chunk_at* fact = find(coded, "fact");
    ASSERT_NE(fact, nullptr);
    EXPECT_EQ(le32_at(b, fact->body), 1234u);
    ASSERT_NE(find(coded, "data"), nullptr);
    // 1234 frames at 505 a block need three blocks of 512 bytes, the last one padded. The fact
    // chunk still says 1234, which lets a reader drop the padding.
    EXPECT_EQ(find(coded, "data")->size, 3u * 512);
}

TEST(WavHeader, PipeKeepsPlaceholdersWithAWarning)
{
    zt::scratch_dir dir;
    // The signal keeps 16 bits, so cutting each sample down to its upper half for the raw input
    // loses nothing, and the decode at the end can be compared exactly.
    const samples_t s = test_signal(2, 5000, 16);
    std::string raw;
    for (zuv_sample_t v : s)
        raw += le16((unsigned)(v >> 16) & 0xFFFF);
    const zt::run_result r =
        zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "2", "-", "-t", "wav", "-"}, raw);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Length in output .wav header will be wrong since can't seek to fix it"), std::string::npos)
        << r.err;
    const auto list = chunks_of(r.out);
    const chunk_at* data = find(list, "data");
    ASSERT_NE(data, nullptr);
    // This is 0x7FFFF000, the same data size as in the "pipe placeholder" fixture of the
    // damaged-files test, where it must be read without a warning. Writer and reader have to agree
    // on it, so changing the value means changing both.
    EXPECT_EQ(data->size, 2147479552u);
    // Nothing follows the data, whose end a reader can't know.
    EXPECT_EQ(find(list, "LIST"), nullptr);

    zt::write_file(dir.file("piped.wav"), r.out);
    const decoded d = read_wav(dir.file("piped.wav"));
    EXPECT_EQ(d.length, 0u);  // the placeholder is not taken for a length
    EXPECT_TRUE(d.samples == s);
    EXPECT_TRUE(d.comments.empty());
}

// Writes that fail must not be counted as written.
TEST(WavWrite, FailingWritesAreNotReportedAsDone)
{
    // On Linux this device can be opened like a file, but writes to it fail for lack of space.
    // That brings out write errors without filling a disk.
    if (!zt::file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const write_options cases[] = {
        {ZUV_ENCODING_SIGN2, 16, 2},
        {ZUV_ENCODING_IMA_ADPCM, 4, 2},
        {ZUV_ENCODING_MS_ADPCM, 4, 1},
        {ZUV_ENCODING_GSM, 0, 1},
    };
    // The signal is long because output may be buffered: early calls can succeed while nothing has
    // reached the device. It has to outlast those buffers even for the codings that shrink the
    // sound most. Mono cases simply read the same array as one channel.
    const samples_t s = test_signal(2, 400000);
    for (const write_options& o : cases) {
        SCOPED_TRACE(o.encoding);
        zt::message_capture capture(1);
        zuv_format_t* ft = open_wav_output("/dev/full", o, 0);
        ASSERT_NE(ft, nullptr);
        const size_t piece = 4000 * o.channels;
        size_t accepted = 0, offered = 0;
        bool refused = false;
        // The loop stops at the first short count. If the array ran out first, refused would stay
        // false and the test would fail, as every write was then reported as done.
        for (size_t at = 0; at + piece <= s.size() && !refused; at += piece) {
            const size_t n = zuv_write(ft, s.data() + at, piece);
            refused = n < piece;
            accepted += n;
            offered += piece;
        }
        EXPECT_TRUE(refused);
        EXPECT_LT(accepted, offered);
        // The close has to report the failure as well, because a caller that ignores the counts
        // would otherwise take the file for complete.
        EXPECT_NE(zuv_close(ft), ZUV_SUCCESS);
    }
}

// ====================================================== unusual input files

struct fixture_case {
    const char* name;
    std::string bytes;
    size_t frames;           // mono 16-bit frames expected
    const char* warning;     // expected in the messages, or null for none at warning level
};

TEST(WavRead, DamagedAndStreamedFilesDecodeWhatIsThere)
{
    zt::scratch_dir dir;
    const std::string fmt = chunk("fmt ", fmt_body(1, 1, 8000, 2, 16));
    // The counts follow from whole 2-byte frames. In "cut inside a frame", 5 frames and a stray
    // byte make 11 bytes where 20 are claimed, and 5 frames come out. In the RF64 cases the data
    // chunk says 0xFFFFFFFF and the ds64 chunk gives 60 bytes for 30 frames. Where ds64 claims 32
    // bytes its body still has 28, so fmt must be found right after those.
    const fixture_case cases[] = {
        {"data claims more than the file holds",
         riff(fmt + chunk_claiming("data", 100000, pcm16_frames(50))), 50, "Premature EOF on .wav input file"},
        {"sizes zero", riff_claiming(0, fmt + chunk_claiming("data", 0, pcm16_frames(70))), 70,
         "streaming placeholder"},
        {"sizes all ones", riff_claiming(0xFFFFFFFF, fmt + chunk_claiming("data", 0xFFFFFFFF, pcm16_frames(70))),
         70, "streaming placeholder"},
        {"pipe placeholder", riff_claiming(0x7FFFF024, fmt + chunk_claiming("data", 0x7FFFF000, pcm16_frames(70))),
         70, nullptr},
        {"unknown chunks before fmt",
         riff(chunk("bext", std::string(13, 'x')) + chunk("JUNK", std::string(28, '\0')) + fmt +
              chunk("data", pcm16_frames(40))),
         40, nullptr},
        {"empty data", riff(fmt + chunk("data", "")), 0, nullptr},
        {"cut inside a frame", riff(fmt + chunk_claiming("data", 20, pcm16_frames(5) + "\x01")), 5,
         "Premature EOF on .wav input file"},
        {"LIST before the data",
         riff(fmt + chunk("LIST", "INFO" + chunk("INAM", std::string("x\0", 2))) + chunk("data", pcm16_frames(30))),
         30, nullptr},
        {"ICRD longer than 254 ends the comment scan",
         riff(fmt + chunk("data", pcm16_frames(30)) + chunk("LIST", "INFO" + chunk("ICRD", std::string(255, 'y')))),
         30, "Possible buffer overflow hack attack (ICRD)!"},
        {"RF64 with its size in ds64",
         riff(chunk("ds64", le64(0) + le64(60) + le64(30) + le32(0)) + fmt +
                  chunk_claiming("data", 0xFFFFFFFF, pcm16_frames(30)),
              "RF64"),
         30, nullptr},
        {"RF64 with a ds64 chunk claiming 32 bytes",
         riff(chunk_claiming("ds64", 32, le64(0) + le64(40) + le64(20) + le32(0)) + fmt +
                  chunk_claiming("data", 0xFFFFFFFF, pcm16_frames(20)),
              "RF64"),
         20, nullptr},
        {"RIFX",
         "RIFX" + be32(40) + "WAVEfmt " + be32(16) + be16(1) + be16(1) + be32(8000) + be32(16000) + be16(2) + be16(16) +
             "data" + be32(4) + "\x12\x34\xab\xcd",
         2, nullptr},
    };
    for (const fixture_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f.wav");
        zt::write_file(path, c.bytes);
        zt::message_capture capture(2);
        const decoded d = read_wav(path);
        ASSERT_TRUE(d.opened) << (capture.lines().empty() ? "" : capture.lines().back());
        EXPECT_EQ(d.samples.size(), c.frames);
        if (c.warning)
            EXPECT_TRUE(capture.contains(c.warning));
        else
            EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    }
    // Big-endian samples come out in their own order.
    zt::write_file(dir.file("x.wav"), cases[std::size(cases) - 1].bytes);
    EXPECT_EQ(read_wav(dir.file("x.wav")).samples, (samples_t{0x12340000, (zuv_sample_t)0xabcd0000}));
}

TEST(WavRead, HeaderErrorsAreRefusedCleanly)
{
    zt::scratch_dir dir;
    const std::string data = chunk("data", pcm16_frames(8));
    struct error_case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // A consistent MS extension apart from one value: 32 bytes follow the size, namely 2 for the
    // frames per block, 2 for the coefficient count and 28 for seven pairs of 16-bit coefficients.
    // The 1 in it is the fault under test, as a block of 256 bytes holds far more than one frame.
    const std::string ms_ext = le16(32) + le16(1) + le16(7) + std::string(28, '\0');
    // Each header should be wrong in one respect only. The checks run in some order, so a second
    // mistake could trigger another message first and the row would no longer test what its name
    // says. The block sizes and extensions are therefore filled in properly wherever they aren't
    // the point.
    const error_case cases[] = {
        {"not RIFF", "RIFS" + le32(4) + "WAVE", "WAVE: RIFF header not found"},
        {"not WAVE", "RIFF" + le32(4) + "AVI ", "WAVE header not found"},
        {"no fmt", riff(data), "WAVE chunk fmt not found"},
        {"short fmt", riff(chunk("fmt ", std::string(10, '\0')) + data), "WAVE file fmt chunk is too short"},
        {"no data", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16))), "Could not find data chunk."},
        {"float of 0 bits", riff(chunk("fmt ", fmt_body(3, 1, 8000, 4, 0, le16(0))) + data), "0 bits per sample"},
        {"A-law of 0 bits", riff(chunk("fmt ", fmt_body(6, 1, 8000, 1, 0)) + data), "0 bits per sample"},
        {"mu-law of 0 bits", riff(chunk("fmt ", fmt_body(7, 1, 8000, 1, 0)) + data), "0 bits per sample"},
        {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 2, 16)) + data), "0 channels"},
        {"IMA ADPCM of block align 0", riff(chunk("fmt ", fmt_body(0x11, 1, 8000, 0, 4, le16(2) + le16(505))) + data),
         "block align 0"},
        {"PCM of 0 bits", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 0)) + data), "Sorry, don't understand .wav size"},
        {"MS ADPCM of 1 frame a block", riff(chunk("fmt ", fmt_body(2, 1, 8000, 256, 4, ms_ext)) + data),
         "samplesPerBlock(1) incompatible with blockAlign(256)"},
        {"MS ADPCM block too small",
         riff(chunk("fmt ", fmt_body(2, 1, 8000, 16, 4, le16(32) + le16(500) + le16(7) + std::string(28, '\0'))) +
              data),
         "samplesPerBlock(500) incompatible with blockAlign(16)"},
        {"MS ADPCM with 3 coefficients",
         riff(chunk("fmt ", fmt_body(2, 1, 8000, 256, 4, le16(32) + le16(500) + le16(3) + std::string(28, '\0'))) +
              data),
         "ADPCM file nCoefs (0003) makes no sense"},
        {"IMA ADPCM of 0 frames a block", riff(chunk("fmt ", fmt_body(0x11, 1, 8000, 256, 4, le16(2) + le16(0))) + data),
         "samplesPerBlock(0) incompatible with blockAlign(256)"},
        {"IMA ADPCM without its extension", riff(chunk("fmt ", fmt_body(0x11, 1, 8000, 256, 4, le16(0))) + data),
         "format[IMA ADPCM]: expects wExtSize >= 2"},
        {"GSM of 127 channels", riff(chunk("fmt ", fmt_body(0x31, 127, 8000, 65, 0, le16(2) + le16(320))) + data),
         "expects 1 channel, not 127"},
        {"GSM of the wrong block", riff(chunk("fmt ", fmt_body(0x31, 1, 8000, 64, 0, le16(2) + le16(320))) + data),
         "format[GSM 6.10]: expects blockAlign(64) = 65"},
        {"extension longer than the chunk",
         riff(chunk("fmt ", fmt_body(0x11, 1, 8000, 256, 4, le16(40) + le16(505))) + data),
         "wExtSize inconsistent with wFmtLen"},
        {"MP3", riff(chunk("fmt ", fmt_body(0x55, 1, 8000, 1, 0, le16(0))) + data),
         "WAV file encoding `MP3' is not supported"},
        {"unknown tag", riff(chunk("fmt ", fmt_body(0x1234, 1, 8000, 2, 16, le16(0))) + data),
         "Unknown WAV file encoding (type 1234)"},
        {"official unknown", riff(chunk("fmt ", fmt_body(0, 1, 8000, 2, 16)) + data), "Microsoft Official Unknown"},
        {"padded extensible",
         riff(chunk("fmt ", fmt_body(0xFFFE, 1, 8000, 4, 32,
                                     le16(22) + le16(24) + le32(4) + le16(1) + std::string(14, '\0'))) +
              data),
         "padded samples"},
        {"RF64 chunk of unknown size", riff(chunk("ds64", le64(0) + le64(16) + le64(8) + le32(0)) +
                                            chunk_claiming("bext", 0xFFFFFFFF, "") + data, "RF64"),
         "WAVE chunk fmt not found"},
        {"chunk past the end", riff(chunk_claiming("bext", 0x7FFFFFF0, "xx")), "WAVE chunk fmt not found"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.wav");
        zt::write_file(path, c.bytes);
        zt::message_capture capture(1);
        read_options o;
        // Naming the type sends even a file without the RIFF magic to the WAV handler, so that the
        // refusal and its message come from there.
        o.type = "wav";
        EXPECT_FALSE(read_wav(path, o).opened);
        EXPECT_TRUE(capture.contains(c.message)) << (capture.lines().empty() ? "" : capture.lines().back());
    }
}

// Plain samples do not need the block size: a header that leaves it 0 reads,
// with a warning, as libsndfile reads it.
TEST(WavRead, PcmWithBlockAlignZeroReads)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("zero.wav");
    std::string samples;
    for (int i = 0; i < 8; ++i)
        samples += le16((unsigned)(i * 1000));
    zt::write_file(path, riff(chunk("fmt ", fmt_body(1, 1, 8000, 0, 16)) + chunk("data", samples)));
    zt::message_capture capture(2);
    read_options o;
    o.type = "wav";
    const decoded d = read_wav(path, o);
    ASSERT_TRUE(d.opened);
    ASSERT_EQ(d.samples.size(), 8u);
    // The last value is 7 * 1000, and 16-bit samples fill the upper half of a 32-bit one, hence
    // the factor 65536.
    EXPECT_EQ(d.samples[7], 7000 * 65536);
    EXPECT_TRUE(capture.contains("block align 0"));
}

// A coded file whose last block is short: whole when the header says so,
// cut when the header promised more.
TEST(WavRead, ShortLastBlockIsDecoded)
{
    zt::scratch_dir dir;
    // The cut values start with the block header, 8 bytes for IMA stereo, 7 a channel for MS. IMA
    // stereo then goes in groups of 8 bytes for 8 frames: ten groups and 3 loose bytes, which are
    // dropped, give 1 + 80 frames. MS holds two samples a byte, so 100 bytes are 200 mono frames
    // and 101 bytes are 101 stereo frames, besides the 2 in the header.
    struct block_case {
        const char* name;
        write_options options;
        size_t cut;              // bytes kept of the last block
        size_t frames_of_cut;    // what those bytes hold
    };
    const block_case cases[] = {
        {"ima stereo", {ZUV_ENCODING_IMA_ADPCM, 4, 2}, 8 + 8 * 10 + 3, 1 + 8 * 10},
        {"ms mono", {ZUV_ENCODING_MS_ADPCM, 4, 1}, 7 + 100, 2 + 200},
        {"ms stereo", {ZUV_ENCODING_MS_ADPCM, 4, 2}, 14 + 101, 2 + 101},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("full.wav");
        ASSERT_TRUE(write_wav(path, c.options, test_signal(c.options.channels, 3000)));
        const std::string full = zt::read_file(path);
        // The uncut file's decode is the yardstick, not the original signal, because these codings
        // are lossy and only the decoded values can be matched exactly.
        const decoded whole = read_wav(path);
        const auto list = chunks_of(full);
        const chunk_at* data = find(list, "data");
        const unsigned block_align = le16_at(full, list[0].body + 12);
        const unsigned per_block = le16_at(full, list[0].body + 18);
        const size_t blocks = data->size / block_align;
        ASSERT_GE(blocks, 3u);
        // The cut falls in the last block but one, which was filled with real sound, rather than
        // in the padded last block. For IMA stereo 3000 frames make 6 blocks, so 4 whole ones and
        // the piece stay: 4 * 505 + 81 = 2101 frames. At least 3 blocks are needed so that a whole
        // one precedes the cut.
        const size_t kept = (blocks - 2) * block_align + c.cut;
        const size_t frames = (blocks - 2) * per_block + c.frames_of_cut;
        const samples_t expected(whole.samples.begin(), whole.samples.begin() + (long)(frames * c.options.channels));

        std::string cut = full.substr(0, data->body + kept);
        // Both passes patch the same string, at the data chunk's size field 4 bytes before its
        // body. Each pass sets the field afresh, so their order doesn't matter. The RIFF length
        // and the fact chunk keep the values of the uncut file, and the sound must still end with
        // the data.
        for (bool header_agrees : {true, false}) {
            SCOPED_TRACE(header_agrees ? "header gives the cut length" : "header gives the whole length");
            if (header_agrees)
                cut.replace(data->body - 4, 4, le32((uint32_t)kept));
            else
                cut.replace(data->body - 4, 4, le32(data->size));
            zt::write_file(dir.file("cut.wav"), cut);
            zt::message_capture capture(2);
            const decoded d = read_wav(dir.file("cut.wav"));
            ASSERT_TRUE(d.opened);
            EXPECT_TRUE(d.samples == expected) << d.samples.size() << " vs " << expected.size();
            EXPECT_EQ(capture.contains("Premature EOF on .wav input file"), !header_agrees);
        }
    }

    // A GSM block cut short can't be decoded: dropped with its own warning.
    const std::string path = dir.file("gsm.wav");
    // 960 frames are three blocks of 65 bytes, 195 in all, so a pad byte follows. Taking 20 bytes
    // off the file removes the pad and 19 bytes of the last block, leaving 46, and the two whole
    // blocks give 640 samples.
    ASSERT_TRUE(write_wav(path, {ZUV_ENCODING_GSM, 0, 1}, test_signal(1, 960)));
    const std::string full = zt::read_file(path);
    zt::write_file(path, full.substr(0, full.size() - 20));
    zt::message_capture capture(2);
    EXPECT_EQ(read_wav(path).samples.size(), 640u);
    EXPECT_TRUE(capture.contains("invalid wav gsm frame size: 46 bytes"));
}

TEST(WavRead, UserChannelCountSizesTheDecoder)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("a.wav");
    for (zuv_encoding_t e : {ZUV_ENCODING_IMA_ADPCM, ZUV_ENCODING_MS_ADPCM}) {
        SCOPED_TRACE(e);
        ASSERT_TRUE(write_wav(path, {e, 4, 2}, test_signal(2, 2000)));
        read_options fewer;
        // The caller's count takes the place of the 2 in the header. One channel still fits the
        // block, so the file opens, though only the count and the presence of samples are checked,
        // since the sound is laid out for two. Eight channels would need larger block headers and
        // must be refused at the open.
        fewer.channels = 1;
        const decoded one = read_wav(path, fewer);
        ASSERT_TRUE(one.opened);
        EXPECT_EQ(one.channels, 1u);
        EXPECT_FALSE(one.samples.empty());
        read_options more;
        more.channels = 8;
        zt::message_capture capture(1);
        EXPECT_FALSE(read_wav(path, more).opened);  // the blocks can't hold 8 channels
        EXPECT_TRUE(capture.contains("incompatible with blockAlign"));
    }
}

TEST(WavRead, IgnoreLengthReadsToTheEnd)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("a.wav");
    // The header claims 20 bytes, or 10 frames, while 25 frames are there. The same file thus
    // shows both ways of reading: to the stated length, and on to the end of the file with the
    // length reported as 0, unknown.
    zt::write_file(path, riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + chunk_claiming("data", 20, pcm16_frames(25))));
    const decoded by_header = read_wav(path);
    EXPECT_EQ(by_header.length, 10u);
    EXPECT_EQ(by_header.samples.size(), 10u);
    read_options ignore;
    ignore.length = ZUV_IGNORE_LENGTH;
    const decoded to_end = read_wav(path, ignore);
    EXPECT_EQ(to_end.length, 0u);
    EXPECT_EQ(to_end.samples.size(), 25u);
}

TEST(WavRead, Seeking)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("a.wav");
    // The same path is written anew for each coding, so the lambda opens whatever is there at that
    // moment. The previous handle is closed before the file is replaced.
    auto open = [&]() { return zuv_open_read(path.c_str(), nullptr, nullptr, nullptr); };
    samples_t buf(64);

    // PCM: to the frame holding the sample, counting what is left from there.
    const samples_t s = test_signal(2, 1000, 16);
    ASSERT_TRUE(write_wav(path, {ZUV_ENCODING_SIGN2, 16, 2}, s));
    zuv_format_t* ft = open();
    ASSERT_EQ(zuv_read(ft, buf.data(), 64), 64u);
    // The offset counts samples over both channels. 1501 is the second sample of frame 750, so the
    // position falls back to 1500 and the channels stay in step. The read before it makes sure
    // that seeking also works once decoding has begun.
    ASSERT_EQ(zuv_seek(ft, 1501, SEEK_SET), ZUV_SUCCESS);
    ASSERT_EQ(zuv_read(ft, buf.data(), 4), 4u);
    EXPECT_EQ(buf[0], s[1500]);
    EXPECT_EQ(buf[3], s[1503]);
    size_t rest = 0;
    for (size_t n; (n = zuv_read(ft, buf.data(), 64));)
        rest += n;
    // Samples 1500 to 1503 were just read, so 496 of 2000 remain. A count not reset by the seek
    // would end too soon or run past the sound.
    EXPECT_EQ(rest, 2000u - 1504);
    zuv_close(ft);

    // GSM: to the very sample asked for.
    ASSERT_TRUE(write_wav(path, {ZUV_ENCODING_GSM, 0, 1}, test_signal(1, 1600)));
    ft = open();
    // Sample 700 lies 60 samples into the third block of 320, so the decoder has to enter that
    // block and drop what comes before. The 1600 samples fill exactly five blocks, so no padding
    // blurs the count of 900.
    ASSERT_EQ(zuv_seek(ft, 700, SEEK_SET), ZUV_SUCCESS);
    rest = 0;
    for (size_t n; (n = zuv_read(ft, buf.data(), 64));)
        rest += n;
    EXPECT_EQ(rest, 1600u - 700);
    zuv_close(ft);

    // ADPCM blocks can't be entered in the middle.
    ASSERT_TRUE(write_wav(path, {ZUV_ENCODING_IMA_ADPCM, 4, 1}, test_signal(1, 1600)));
    ft = open();
    EXPECT_NE(zuv_seek(ft, 700, SEEK_SET), ZUV_SUCCESS);
    // The error code and text are kept in the handle, so they have to be checked before it is
    // closed.
    EXPECT_EQ(ft->zuv_errno, ZUV_ENOTSUP);
    EXPECT_STREQ(ft->zuv_errstr, "seeking not supported with this encoding");
    zuv_close(ft);
}

}  // namespace

// ====================================================== the program's output

// What `zuv` writes: the classic layout for a plain conversion, the comments
// the user gave after the data where the header can count them, and never a
// trailing chunk on a pipe, where readers would take it for sound.
TEST(WavProgram, WritesTheLayoutAndOnlyTheCommentsGiven)
{
    REQUIRE_LIBSNDFILE_TOOLS();
    zt::scratch_dir dir;
    // 2000 equal bytes are 1000 mono frames of 16 bits. With both bytes of a sample the same, the
    // result doesn't depend on the byte order of the raw format.
    const std::string raw(2000, '\x11');
    const std::string in = dir.file("in.wav");
    ASSERT_EQ(zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "1", "-", in}, raw).status, 0);

    const std::string plain = dir.file("plain.wav");
    ASSERT_EQ(zt::run("zuv", {in, plain}).status, 0);
    const std::string p = zt::read_file(plain);
    ASSERT_EQ(p.size(), 2044u);
    EXPECT_EQ(le32_at(p, 4), 2036u);
    // Read to the end of the file: nothing but the 1000 samples is there.
    const zt::run_result ignoring = zt::run("zuv", {"--ignore-length", plain, "-t", "s16", "-"});
    EXPECT_EQ(ignoring.out, raw);

    const std::string commented = dir.file("commented.wav");
    ASSERT_EQ(zt::run("zuv", {in, "--comment", "a note", commented}).status, 0);
    const std::string c = zt::read_file(commented);
    const auto list = chunks_of(c);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().id, "LIST");                   // after the data
    EXPECT_EQ(le32_at(c, 4) + 8, c.size());               // and counted
    EXPECT_EQ(sh_output("sndfile-info " + quoted(commented) + " | grep -c 'Frames *: 1000'"), "1\n");
    EXPECT_EQ(zt::run("zuvi", {"-a", commented}).out, "a note\n");

    // On a pipe the length is unknown and nothing follows the data.
    const zt::run_result piped = zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "1", "-", "--comment", "x",
                                                 "-t", "wav", "-"}, raw);
    ASSERT_EQ(piped.status, 0);
    // 44 bytes of header mean that no room for 64-bit sizes was kept, unlike for a file of unknown
    // length, as a pipe can't be rewound to use it. The comment given is left out without making
    // the run fail.
    ASSERT_EQ(piped.out.size(), 44u + 2000);
    EXPECT_EQ(piped.out.substr(36, 4), "data");
}

namespace {

// A block coding pads its last block; the fact chunk written with the data
// gives the true length, and reading follows it.
TEST(WavProgram, BlockCodingsReadBackTheirTrueLength)
{
    zt::scratch_dir dir;
    const size_t frames = 4321;
    // The size is for 4321 stereo frames of 16 bits, 17284 bytes. The same bytes read as mono are
    // 8642 frames, which is why the expected count is divided by the channels. Neither number
    // fills whole blocks.
    const std::string raw(frames * 2 * 2, '\x21');
    zt::write_file(dir.file("in.s16"), raw);
    for (const char* coding : {"ima-adpcm", "ms-adpcm"}) {
        for (const char* channels : {"1", "2"}) {
            SCOPED_TRACE(std::string(coding) + " " + channels);
            const std::string out = dir.file("coded.wav");
            const std::string count = std::to_string(frames * 2 / std::stoul(channels));
            ASSERT_EQ(zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", channels, dir.file("in.s16"), "-e", coding,
                                      out}).status,
                      0);
            const zt::run_result back = zt::run("zuv", {out, "-t", "s16", "-"});
            // Only the sizes are compared because the codings are lossy. Padding decoded as sound
            // would make the output longer than the input.
            EXPECT_EQ(back.out.size(), raw.size());
            EXPECT_EQ(zt::run("zuvi", {"-s", out}).out, count + "\n");
        }
    }
}

}  // namespace

namespace {

// Big-endian files keep the plain PCM tag for wide samples, so that RIFX
// readers (libsndfile among them) take them.
TEST(WavProgram, RifxWideSamplesArePlainPcm)
{
    REQUIRE_LIBSNDFILE_TOOLS();
    zt::scratch_dir dir;
    std::string raw;
    for (int i = 0; i < 400; ++i)
        raw += le16((unsigned)(i * 97) & 0xFFFF);
    zt::write_file(dir.file("in.s16"), raw);
    const std::string out = dir.file("rifx.wav");
    ASSERT_EQ(zt::run("zuv", {"-t", "s16", "-r", "8000", "-c", "2", dir.file("in.s16"), "-B", "-b", "24", out}).status, 0);
    const std::string bytes = zt::read_file(out);
    EXPECT_EQ(bytes.substr(0, 4), "RIFX");
    // Offset 20 is the start of the fmt body, after 12 bytes of RIFF header and 8 of chunk header.
    // The length 2 is spelled out because the string begins with a zero byte.
    EXPECT_EQ(bytes.substr(20, 2), std::string("\0\1", 2));  // the plain PCM tag, big-endian
    EXPECT_EQ(sh_output("sndfile-info " + quoted(out) + " | grep -c 'Frames *: 200'"), "1\n");
    // 24 bits hold every 16-bit value exactly, so the way back must give the input byte for byte.
    EXPECT_EQ(zt::run("zuv", {out, "-D", "-b", "16", "-t", "s16", "-"}).out, raw);
}

}  // namespace
