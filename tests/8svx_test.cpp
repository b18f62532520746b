// Amiga 8SVX: agreement with libsndfile both ways, the layout written for
// one, two and four channels, the channel blocks of the body, and damaged
// headers.
#include "format_check.h"

namespace {

using fc::samples_t;

// The chunk holds 20 bytes whatever size claims: three 32-bit counts, the rate, two single bytes
// and a 32-bit volume. Passing 24 therefore makes a header that misstates its own length.
std::string vhdr(unsigned rate, unsigned compression = 0, uint32_t size = 20)
{
    return fc::bytes().str("VHDR").u32(size).u32(0).u32(0).u32(0).u16(rate).u8(1).u8(compression).u32(0x10000).data;
}

std::string chan(uint32_t mask)
{
    return fc::bytes().str("CHAN").u32(4).u32(mask).data;
}

std::string body(const std::string& samples)
{
    return fc::bytes().str("BODY").u32(uint32_t(samples.size())).str(samples).data;
}

// The size counts the four bytes of 8SVX along with the chunks, but not FORM or the size field
// itself, so an empty chunk list gives 4.
std::string form(const std::string& chunks)
{
    return fc::bytes().str("FORM").u32(uint32_t(chunks.size() + 4)).str("8SVX").str(chunks).data;
}

TEST(SvxLibsndfile, ItsFilesDecodeAlikeAndOursReadBackUnchanged)
{
    zt::scratch_dir dir;
    const samples_t mono = fc::noise(3001, 8);
    ASSERT_TRUE(fc::sf_write_all(dir.file("sf.svx"), SF_FORMAT_SVX | SF_FORMAT_PCM_S8, 22050, 1, mono));
    const fc::opened theirs = fc::read_here(dir.file("sf.svx"));
    ASSERT_TRUE(theirs.ok);
    EXPECT_EQ(theirs.signal.rate, 22050);
    EXPECT_EQ(theirs.signal.channels, 1u);
    EXPECT_EQ(theirs.samples, mono);

    // libsndfile takes the body as one interleaved run (and a pad byte as one
    // more sample), so its samples are our channel blocks one after another.
    for (unsigned channels : {1u, 2u, 4u}) {
        SCOPED_TRACE(channels);
        // The frame count is odd, so the mono body of 1001 bytes needs a pad byte, while the 2002
        // and 4004 bytes of the others do not.
        const samples_t s = fc::noise(1001 * channels, 8, channels);
        const std::string path = dir.file("o.8svx");
        ASSERT_TRUE(fc::write_here(path, "8svx", ZUV_ENCODING_SIGN2, 8, channels, 8000, s));
        fc::sf_view v = fc::sf_read_all(path);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(v.info.samplerate, 8000);
        std::vector<int32_t> blocks;
        // Undoes the interleaving: with two channels this takes s[0], s[2] and so on to the end,
        // then s[1], s[3] and so on.
        for (unsigned c = 0; c < channels; ++c)
            for (size_t i = c; i < s.size(); i += channels)
                blocks.push_back(s[i]);
        // The size is checked first because resize would fill a short result with zeros. The cut
        // then drops a pad byte that was read as a sample.
        ASSERT_GE(v.samples.size(), blocks.size());
        v.samples.resize(blocks.size());
        EXPECT_EQ(v.samples, blocks);
        EXPECT_EQ(fc::read_here(path).samples, s);
    }
}

TEST(SvxHeader, LayoutSizesAndPadding)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.8svx");
    ASSERT_TRUE(fc::write_here(path, "8svx", ZUV_ENCODING_SIGN2, 8, 2, 96000, fc::noise(2002, 8)));
    std::string f = zt::read_file(path);
    // 100 bytes precede the samples: 12 for FORM, 28 for VHDR, 40 for the text chunk, 12 for CHAN
    // and 8 for the BODY header.
    ASSERT_EQ(f.size(), 100u + 2002);
    EXPECT_EQ(f.substr(0, 4), "FORM");
    EXPECT_EQ(fc::be32(f, 4), 2094u);
    EXPECT_EQ(f.substr(8, 8), "8SVXVHDR");
    EXPECT_EQ(fc::be32(f, 20), 1001u);  // one-shot frames
    EXPECT_EQ(fc::be16(f, 32), 65535u);  // 96000 Hz does not fit
    EXPECT_EQ(f.substr(48, 32), "File created by Zuvomatic       ");
    EXPECT_EQ(f.substr(80, 4), "CHAN");
    // The mask has one bit set for each channel: 6 for two, and 2 for the mono file below.
    EXPECT_EQ(fc::be32(f, 88), 6u);
    EXPECT_EQ(fc::be32(f, 96), 2002u);

    ASSERT_TRUE(fc::write_here(path, "8svx", ZUV_ENCODING_SIGN2, 8, 1, 8000, fc::noise(1001, 8)));
    f = zt::read_file(path);
    ASSERT_EQ(f.size(), 100u + 1001 + 1);
    // The pad byte counts towards the FORM size, 1102 - 8 = 1094.
    EXPECT_EQ(fc::be32(f, 4), 1094u);
    EXPECT_EQ(fc::be32(f, 88), 2u);
    EXPECT_EQ(f.back(), '\0');
}

TEST(SvxRead, ChannelsComeFromTheMaskAndTheirBlocks)
{
    zt::scratch_dir dir;
    // 300 stereo frames: channel 0 counts up from 0, channel 1 down from -1.
    std::string stereo;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 300; ++i)
            stereo.push_back(char(c ? -1 - (i % 100) : i % 100));
    const std::string path = dir.file("s.8svx");
    // NAME has three bytes of data and one of padding. A reader that skipped only the three would
    // look for CHAN one byte too early.
    zt::write_file(path, form(vhdr(11025) + fc::bytes().str("NAME").u32(3).str("abc").u8(0).data + chan(6) +
                              body(stereo)));
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.channels, 2u);
    EXPECT_EQ(ft->signal.length, 600u);
    samples_t buf(8192);
    ASSERT_EQ(zuv_read(ft, buf.data(), buf.size()), 600u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(buf[2 * i], zuv_sample_t(i % 100) << 24);
        EXPECT_EQ(buf[2 * i + 1], zuv_sample_t(uint32_t(-1 - (i % 100)) << 24));
    }
    zuv_close(ft);

    // Every sample is the same here, so this checks the channel count, the total and the scaling,
    // but not the order of the blocks.
    zt::write_file(path, form(vhdr(8000) + chan(15) + body(std::string(40, '\x10'))));
    const fc::opened quad = fc::read_here(path);
    ASSERT_TRUE(quad.ok);
    EXPECT_EQ(quad.signal.channels, 4u);
    EXPECT_EQ(quad.samples, samples_t(40, 0x10 << 24));
}

TEST(SvxBadInput, RefusedWithTheFileAndTheReasonNamed)
{
    const std::string data(16, '\1');
    // Each case spoils one thing in an otherwise plain file. With the body first, no rate is known
    // yet when BODY is met, hence the same message as for a file with no header at all.
    struct bad_case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"not iff", "RIFF" + form(vhdr(8000) + body(data)).substr(4), "did not begin with magic word `FORM'"},
        {"other form", fc::bytes().str("FORM").u32(4).str("AIFF").data, "does not specify `8SVX'"},
        {"body first", form(body(data) + vhdr(8000)), "Invalid sample rate"},
        {"compressed", form(vhdr(8000, 1) + body(data)), "Unsupported data compression"},
        {"bad vhdr", form(vhdr(8000, 0, 24) + body(data)), "VHDR chunk has bad size"},
        {"no body", form(vhdr(8000)), "BODY chunk not found"},
        {"no header", form(""), "Invalid sample rate"},
        {"huge anno", form(vhdr(8000) + fc::bytes().str("ANNO").u32(0xFFFFFFFF).data), "Couldn't read all"},
        {"bad chan", form(vhdr(8000) + fc::bytes().str("CHAN").u32(8).u32(3).u32(0).data + body(data)),
         "Couldn't read all"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        fc::expect_refused(dir.file("bad.8svx"), c.bytes, c.message, "8svx");
    }
    // The bytes form a valid file, so only their arrival on standard input can cause this refusal.
    const zt::run_result r = zt::run("zuv", {"-t", "8svx", "-", "-n"}, form(vhdr(8000) + body(data)));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("8svx input file must be a file, not a pipe"), std::string::npos) << r.err;
}

}  // namespace
