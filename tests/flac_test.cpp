// The FLAC handler, checked against the reference flac and metaflac programs:
// exact samples both ways, compression levels, comments, the seek table,
// seeking, pipes and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

using samples_t = std::vector<zuv_sample_t>;
using zt::internal_of;
using zt::read_all;
using zt::sh;
using zt::sh_output;

// A tone with noise on it, different in each channel, filling the whole
// range of the size: compressible, yet never constant.
std::vector<int32_t> source_values(unsigned bits, unsigned channels, size_t frames)
{
    // The seed comes from the layout alone (1602 for 16 bits and 2 channels), so each call with
    // the same layout and length gives the same values and a failure can be repeated.
    std::mt19937 gen(bits * 100 + channels);
    // Full scale for the size: 32768 for 16 bits, which allows values from -32768 to 32767.
    const double peak = std::ldexp(1.0, static_cast<int>(bits) - 1);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::vector<int32_t> v(frames * channels);
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c) {
            // The tone reaches 0.9 and the noise adds at most 0.05, so x stays within 0.95 of full
            // scale. The clamp below keeps the top at peak - 1, since the positive side is one
            // step shorter. Channel c turns c + 1 times as fast as the first, so swapped channels
            // would show.
            const double x = 0.9 * std::sin(f * 0.01 * (c + 1)) + noise(gen);
            v[f * channels + c] =
                static_cast<int32_t>(std::lround(std::fmin(std::fmax(x * peak, -peak), peak - 1)));
        }
    return v;
}

// Signed little-endian bytes of the given size, as the flac program reads
// and writes raw data.
std::string raw_bytes(const std::vector<int32_t>& values, unsigned bits)
{
    return zt::le_bytes(values, bits);
}

std::vector<int32_t> raw_values(const std::string& bytes, unsigned bits)
{
    return zt::le_values(bytes, bits);
}

// Shared by encoding and decoding, so both directions agree on byte order and sign; raw data has
// no header that could tell the program either.
const std::string raw_format = "--force-raw-format --endian=little --sign=signed";

// Encodes the values with the reference program and returns the path of the result. `extra` goes
// into a shell command as it stands, so text with spaces needs its own quotes.
std::string flac_encode(const zt::scratch_dir& dir, const std::vector<int32_t>& values,
                        unsigned bits, unsigned channels, const std::string& extra = "")
{
    // Both names are fixed: a second call with the same directory replaces the earlier file, so
    // finish with one result before asking for the next.
    const std::string raw = dir.file("src.raw"), flac = dir.file("ref.flac");
    zt::write_file(raw, raw_bytes(values, bits));
    EXPECT_TRUE(sh("flac -f -s " + raw_format + " --channels=" + std::to_string(channels) +
                   " --bps=" + std::to_string(bits) + " --sample-rate=44100 " + extra + " -o " +
                   flac + " " + raw));
    return flac;
}

// What the flac program decodes from a file; empty when it refuses it.
std::vector<int32_t> flac_decode(const std::string& flac, unsigned bits)
{
    const std::string raw = flac + ".decoded";
    // The tests compare the result with values that are not empty, so a refused file fails the
    // comparison without a separate check.
    if (!sh("flac -d -f -s " + raw_format + " -o " + raw + " " + flac))
        return {};
    return raw_values(zt::read_file(raw), bits);
}

// Tests fill this by position, as in {16, 1}, as well as by name, so the order of the members
// matters: bits first, then channels.
struct write_options {
    unsigned bits = 16;
    unsigned channels = 2;
    double rate = 44100;
    std::vector<std::string> comments = {};
};

// Writes through the library in pieces of 1000 frames; the stream's clip count
// goes to *clips.
bool write_flac(const std::string& path, const write_options& o, const samples_t& s,
                zuv_uint64_t* clips = nullptr)
{
    // The length counts the samples of all channels together, which is the size of the interleaved
    // vector, not the number of frames.
    zuv_signalinfo_t signal{o.rate, o.channels, 32, s.size(), nullptr};
    zuv_encodinginfo_t encoding{};
    zuv_init_encodinginfo(&encoding);
    encoding.encoding = ZUV_ENCODING_FLAC;
    encoding.bits_per_sample = o.bits;
    zuv_oob_t oob{};
    for (const std::string& c : o.comments)
        zuv_append_comment(&oob.comments, c.c_str());
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &encoding, "flac", &oob, nullptr);
    // Released before the check for null so that a failed open frees the list too. Nothing below
    // may use oob.comments again.
    zuv_delete_comments(&oob.comments);
    if (!ft)
        return false;
    const bool all_taken = zt::write_in_pieces(ft, s, 1000);
    // The count has to be fetched before the close, after which ft may no longer be touched.
    if (clips)
        *clips = ft->clips;
    // The close stands first in the condition so that it runs even after a short write; with the
    // operands swapped, a failed write would leave the stream open.
    return zuv_close(ft) == ZUV_SUCCESS && all_taken;
}

struct layout {
    unsigned bits;
    unsigned channels;
};

// Used for reading and writing alike; the writing test adds 8-bit layouts of its own.
const layout layouts[] = {{16, 1}, {16, 2}, {16, 6}, {24, 1}, {24, 2}, {24, 6}};

// ------------------------------------------------------------ reading

TEST(FlacRead, DecodesFilesOfTheFlacProgramExactly)
{
    zt::scratch_dir dir;
    const size_t frames = 20000;  // several blocks and a short last one
    for (const layout& l : layouts) {
        SCOPED_TRACE(std::to_string(l.bits) + " bits, " + std::to_string(l.channels) + " channels");
        const std::vector<int32_t> values = source_values(l.bits, l.channels, frames);
        const std::string flac = flac_encode(dir, values, l.bits, l.channels);
        // Requests smaller than a block leave parts of it for the next read.
        for (size_t piece : {size_t{1000}, size_t{8192}}) {
            zuv_format_t* ft = zuv_open_read(flac.c_str(), nullptr, nullptr, nullptr);
            ASSERT_NE(ft, nullptr);
            EXPECT_EQ(ft->signal.rate, 44100);
            EXPECT_EQ(ft->signal.channels, l.channels);
            EXPECT_EQ(ft->signal.precision, l.bits);
            // Length is in samples, not frames: 20000 frames of 6 channels give 120000.
            EXPECT_EQ(ft->signal.length, frames * l.channels);
            EXPECT_EQ(ft->encoding.encoding, ZUV_ENCODING_FLAC);
            // Values are compared after scaling to the library's sample range, so both the
            // decoding and the placing of the bits in the sample are checked.
            EXPECT_EQ(read_all(ft, piece), internal_of(values, l.bits)) << "piece " << piece;
            EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
        }
    }
}

TEST(FlacRead, SeekLandsOnTheSampleInsideABlock)
{
    zt::scratch_dir dir;
    const std::vector<int32_t> values = source_values(16, 2, 30000);
    const std::string flac = flac_encode(dir, values, 16, 2);
    const samples_t expected = internal_of(values, 16);
    zuv_format_t* ft = zuv_open_read(flac.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The order gives a jump forward, one back and one to the last frame. None is a multiple of
    // 4096: 12345 is 3 * 4096 + 57, so with blocks of that size the decoder has to drop the first
    // 57 frames of a block.
    for (size_t frame : {size_t{12345}, size_t{77}, size_t{29999}}) {
        // The offset counts samples, hence the factor 2 for stereo; an odd offset would start on
        // the second channel.
        ASSERT_EQ(zuv_seek(ft, frame * 2, SEEK_SET), ZUV_SUCCESS);
        samples_t got(200);
        const size_t n = zuv_read(ft, got.data(), got.size());
        // Near the end fewer than 200 samples remain: from frame 29999 of 30000 only 60000 - 59998
        // = 2 are left.
        const size_t want = std::min<size_t>(200, expected.size() - frame * 2);
        ASSERT_EQ(n, want) << "frame " << frame;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n),
                               expected.begin() + static_cast<long>(frame * 2)))
            << "frame " << frame;
    }
    zuv_close(ft);
}

TEST(FlacRead, TrimSeeksInTheFile)
{
    zt::scratch_dir dir;
    const size_t rate = 44100;
    const std::vector<int32_t> values = source_values(16, 2, 12 * rate);
    const std::string flac = flac_encode(dir, values, 16, 2);
    const std::string out = dir.file("cut.s16");
    const zt::run_result r = zt::run("zuv", {"-V4", flac, out, "trim", "10", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The samples would be the same if the start were read and thrown away, so only this message
    // shows that the trim was done by seeking.
    EXPECT_NE(r.err.find("optimize_trim successful"), std::string::npos) << r.err;
    // Second 10 up to second 11, in stereo samples: indexes 882000 to 970199.
    const std::vector<int32_t> cut(values.begin() + 10 * rate * 2, values.begin() + 11 * rate * 2);
    EXPECT_EQ(raw_values(zt::read_file(out), 16), cut);
}

TEST(FlacRead, TakesCommentsOfTheFlacProgram)
{
    zt::scratch_dir dir;
    const std::string flac =
        flac_encode(dir, source_values(16, 1, 5000), 16, 1, "-T 'TITLE=A tune' -T ARTIST=Someone");
    zuv_format_t* ft = zuv_open_read(flac.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // A Vorbis comment block also carries a vendor string; the count of two shows that it is not
    // passed on as a comment.
    ASSERT_EQ(zuv_num_comments(ft->oob.comments), 2u);
    EXPECT_STREQ(ft->oob.comments[0], "TITLE=A tune");
    EXPECT_STREQ(ft->oob.comments[1], "ARTIST=Someone");
    zuv_close(ft);
}

// The metadata blocks of a FLAC file after its marker: offset and size of each,
// header included.
std::vector<std::pair<size_t, size_t>> metadata_blocks(const std::string& file)
{
    std::vector<std::pair<size_t, size_t>> blocks;
    // Skips the four bytes of the "fLaC" marker.
    size_t at = 4;
    // Stops after the block flagged as last, or when no whole header is left. The size of a block
    // is not checked against the end of the file.
    for (bool last = false; !last && at + 4 <= file.size();) {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed, which
        // would spoil the size put together below. `at` is captured by reference, so the lambda
        // follows the current block.
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(file[at + i]); };
        last = byte(0) & 0x80;
        // The length is 24 bits, high byte first, and leaves out the 4-byte header: bytes 0, 1, 2
        // mean 258, so the block takes 262 bytes.
        const size_t size = 4 + (size_t{byte(1)} << 16 | size_t{byte(2)} << 8 | byte(3));
        blocks.emplace_back(at, size);
        at += size;
    }
    return blocks;
}

TEST(FlacRead, KeepsTheFirstOfTwoCommentBlocks)
{
    zt::scratch_dir dir;
    const std::string first = flac_encode(dir, source_values(16, 1, 5000), 16, 1,
                                          "--no-padding --no-seektable -T KEEP=1");
    std::string file = zt::read_file(first);
    // STREAMINFO, then the comment block last: append a copy with another text.
    const auto blocks = metadata_blocks(file);
    // Holds only because padding and the seek table were switched off above; a further block would
    // make blocks[1] an unsure choice.
    ASSERT_EQ(blocks.size(), 2u);
    const auto [at, size] = blocks[1];
    std::string second = file.substr(at, size);
    const size_t key = second.find("KEEP=1");
    ASSERT_NE(key, std::string::npos);
    // The new text has the same six characters in length, so the sizes stored in the copied block
    // stay right.
    second.replace(key, 6, "DROP=2");
    // Clears the "last block" flag on the original. The copy was taken before this and keeps its
    // flag, so it now ends the metadata; without this step a reader would take the copy for audio.
    file[at] = static_cast<char>(file[at] & 0x7f);
    file.insert(at + size, second);
    const std::string path = dir.file("two.flac");
    zt::write_file(path, file);

    zt::message_capture messages(2);
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    ASSERT_EQ(zuv_num_comments(ft->oob.comments), 1u);
    EXPECT_STREQ(ft->oob.comments[0], "KEEP=1");
    EXPECT_TRUE(messages.contains("multiple Vorbis comment block ignored"));
    zuv_close(ft);
}

// ------------------------------------------------------------ writing

TEST(FlacWrite, FlacProgramDecodesWhatIsWrittenExactly)
{
    zt::scratch_dir dir;
    const std::vector<layout> with_8_bits = {{8, 1}, {8, 2}};
    std::vector<layout> all(std::begin(layouts), std::end(layouts));
    all.insert(all.end(), with_8_bits.begin(), with_8_bits.end());
    for (const layout& l : all) {
        SCOPED_TRACE(std::to_string(l.bits) + " bits, " + std::to_string(l.channels) + " channels");
        const std::vector<int32_t> values = source_values(l.bits, l.channels, 20000);
        const std::string path = dir.file("out.flac");
        ASSERT_TRUE(write_flac(path, {l.bits, l.channels}, internal_of(values, l.bits)));
        EXPECT_TRUE(sh("flac -t -s " + path));  // checks the MD5 sum too
        EXPECT_EQ(flac_decode(path, l.bits), values);
    }
}

TEST(FlacWrite, RoundsToTheFileSizeAndCountsClips)
{
    zt::scratch_dir dir;
    // One 16-bit step is 0x10000 here, so 0x8000 is half a step and rounds up to 1, while 0x7FFF
    // rounds down to 0. 0x7FFF8000 is 32767.5 steps and would round to 32768, so it clips;
    // 0x7FFF7FFF lies just under the half and does not.
    const samples_t in = {ZUV_SAMPLE_MAX, 0x7FFF8000, 0x7FFF7FFF, ZUV_SAMPLE_MIN, 0x8000, 0x7FFF};
    const std::vector<int32_t> expected = {32767, 32767, 32767, -32768, 1, 0};
    const std::string path = dir.file("round.flac");
    zuv_uint64_t clips = 0;
    ASSERT_TRUE(write_flac(path, {16, 1}, in, &clips));
    // The largest sample and 0x7FFF8000 clip; the smallest is exactly -32768 and fits.
    EXPECT_EQ(clips, 2u);
    EXPECT_EQ(flac_decode(path, 16), expected);
}

TEST(FlacWrite, EveryCompressionLevelIsLossless)
{
    zt::scratch_dir dir;
    const std::vector<int32_t> values = source_values(16, 2, 50000);
    const std::string in = dir.file("in.s16");
    zt::write_file(in, raw_bytes(values, 16));
    std::vector<size_t> sizes;
    for (int level = 0; level <= 8; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string out = dir.file("c" + std::to_string(level) + ".flac");
        // Options apply to the file named after them: rate and channels describe the raw input,
        // and -C belongs to the output.
        const zt::run_result r =
            zt::run("zuv", {"-r", "44100", "-c", "2", in, "-C", std::to_string(level), out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(flac_decode(out, 16), values);
        sizes.push_back(zt::read_file(out).size());
    }
    // Only the two ends are compared, as a higher level need not beat its neighbour on a given
    // signal.
    EXPECT_GT(sizes.front(), sizes.back());

    // One value above the range, one that is not whole and one below zero.
    for (const char* bad : {"9", "5.5", "-1"}) {
        const zt::run_result r = zt::run("zuv", {"-r", "44100", "-c", "2", in, "-C", bad,
                                                 dir.file("bad.flac")});
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_NE(r.err.find("FLAC compression level must be a whole number from 0 to 8"),
                  std::string::npos)
            << r.err;
    }
}

TEST(FlacWrite, CommentsReachMetaflac)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("tagged.flac");
    ASSERT_TRUE(write_flac(path, {.comments = {"ARTIST=Me", "no key here", "TITLE=x=y"}},
                           internal_of(source_values(16, 2, 3000), 16)));
    // A comment without "=" gets the key "Comment", as Vorbis comments must have one. In
    // "TITLE=x=y" the first "=" ends the key and the second belongs to the value.
    EXPECT_EQ(sh_output("metaflac --export-tags-to=- " + path),
              "ARTIST=Me\nComment=no key here\nTITLE=x=y\n");
}

TEST(FlacWrite, SeekTableHasAPointEveryTenSeconds)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("minute.flac");
    // One minute of stereo silence with the default options.
    ASSERT_TRUE(write_flac(path, {}, samples_t(44100 * 60 * 2)));
    const std::string table = sh_output("metaflac --list --block-type=SEEKTABLE " + path);
    // Sixty seconds at one point per ten give six, numbered from 0; the loop below checks the five
    // after the start.
    EXPECT_NE(table.find("seek points: 6"), std::string::npos) << table;
    // The encoder moves each point back to the start of the block holding it.
    for (unsigned k = 1; k <= 5; ++k) {
        const std::string label = "point " + std::to_string(k) + ": sample_number=";
        const size_t at = table.find(label);
        ASSERT_NE(at, std::string::npos) << table;
        // std::stoull stops at the first character that is no digit, so the rest of the table may
        // follow the number.
        const unsigned long long sample = std::stoull(table.substr(at + label.size()));
        EXPECT_LE(sample, k * 441000ull) << table;
        // With blocks of 4096 frames, the point for 441000 falls to 107 * 4096 = 438272, and
        // 438272 + 4096 = 442368 lies past the target. A point a whole block too early would fail
        // here.
        EXPECT_GT(sample + 4096, k * 441000ull) << table;
    }
}

TEST(FlacWrite, NonStandardRateIsReportedAndStillDecodes)
{
    zt::scratch_dir dir;
    const std::vector<int32_t> values = source_values(16, 1, 11025);
    const std::string in = dir.file("in.s16"), out = dir.file("odd.flac");
    zt::write_file(in, raw_bytes(values, 16));
    const zt::run_result r = zt::run("zuv", {"-V3", "-r", "11025", "-c", "1", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("non-standard rate; output may not be streamable"), std::string::npos);
    EXPECT_EQ(flac_decode(out, 16), values);
}

TEST(FlacWrite, WritesToAPipe)
{
    zt::scratch_dir dir;
    const std::vector<int32_t> values = source_values(24, 2, 30000);
    const std::string in = dir.file("in.s24");
    zt::write_file(in, raw_bytes(values, 24));
    // The name in.s24 tells the type of the input, but "-" has no extension, so -t has to name the
    // output type. An encoder cannot go back in a pipe to complete the header, and the result must
    // decode all the same.
    const zt::run_result r = zt::run("zuv", {"-r", "48000", "-c", "2", in, "-t", "flac", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string piped = dir.file("piped.flac");
    zt::write_file(piped, r.out);
    EXPECT_EQ(flac_decode(piped, 24), values);
}

// ------------------------------------------------------------ bad input

TEST(FlacBadInput, DamagedFilesFailCleanly)
{
    zt::scratch_dir dir;
    const std::string good =
        zt::read_file(flac_encode(dir, source_values(16, 2, 40000), 16, 2, "--no-padding"));
    const std::string noise = zt::noise_bytes(7, 20000);
    // Marker, block header and STREAMINFO take 4 + 4 + 34 = 42 bytes, so a cut at 30 falls inside
    // STREAMINFO.
    zt::expect_orderly_ends(dir,
                            {
                                {"cut_in_header", good.substr(0, 30), true},
                                {"marker_then_noise", "fLaC" + noise, true},
                                {"noise", noise, true},
                                {"empty", "", true},
                            },
                            "flac");
}

// A stream cut short in its audio is decoded as far as it goes, with a
// warning, as a truncated WAV is; input with no frame in it ends the search.
TEST(FlacBadInput, TruncatedAudioDecodesWhatIsThere)
{
    zt::scratch_dir dir;
    const std::string good =
        zt::read_file(flac_encode(dir, source_values(16, 2, 40000), 16, 2, "--no-padding"));
    const std::string path = dir.file("cut.flac");
    zt::write_file(path, good.substr(0, good.size() / 2));
    const zt::run_result r = zt::run("zuv", {path, "-t", "s16", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    // Two channels of 16 bits make 4 bytes a frame.
    const size_t frames = r.out.size() / 4;
    // The bounds are wide because half the bytes need not hold exactly half the frames; they only
    // require a good part of the audio, but not all of it.
    EXPECT_GT(frames, 10000u);
    EXPECT_LT(frames, 40000u);

    // /dev/zero never ends, so the search for a frame must give up by itself or this run would not
    // return.
    const zt::run_result zeros = zt::run("zuv", {"-t", "flac", "/dev/zero", "-n"});
    EXPECT_EQ(zeros.status, 2);
    EXPECT_NE(zeros.err.find("no FLAC frame found"), std::string::npos) << zeros.err;
}

// Under a file-size limit the encoder's writes fail: that is a failed run
// (not a death by signal, not a success), and the undecodable file goes.
TEST(FlacWrite, FailedWritesFailTheRun)
{
    zt::scratch_dir dir;
    const std::string out = dir.file("out.flac");
    // The limit is set in the shell that runs the command, so it covers zuv's output but not later
    // tests. Random samples hardly compress, so 400000 bytes of them far exceed it. The pipeline's
    // status is that of zuv, its last command; a death by signal would show as more than 128 and
    // fail the test for 2.
    const std::string command = "ulimit -f 8; head -c 400000 /dev/urandom | " + std::string(ZUV_BINARY_DIR) +
                                "/zuv -t s16 -r 8000 -c 1 - '" + out + "' 2>/dev/null; test $? -eq 2";
    EXPECT_TRUE(zt::sh(command));
    EXPECT_FALSE(zt::file_exists(out));
}

}  // namespace
