// dop: 1-bit frames packed sixteen to a 24-bit PCM frame under alternating
// markers; unpacking the output gives the input bits back exactly, and the
// last partial frame is filled with the idle pattern.
#include "format_check.h"

namespace {

// A linear congruential generator wrapping modulo 2^32 supplies the bits, so a given seed repeats
// the same signal on each run. A one is positive full scale and a zero its negation; n counts
// samples over all channels.
fc::samples_t bits(size_t n, uint32_t seed)
{
    fc::samples_t s(n);
    for (zuv_sample_t& v : s) {
        seed = seed * 1664525u + 1013904223u;
        v = (seed >> 27) & 1 ? ZUV_SAMPLE_MAX : -ZUV_SAMPLE_MAX;
    }
    return s;
}

TEST(Dop, PackedFramesUnpackToTheInputBits)
{
    zt::scratch_dir dir;
    // 20 frames need two words, the second with 4 real bits and 12 of idle fill; 16 * 3 fills its
    // words exactly, so no idle bits appear there.
    const struct {
        unsigned channels;
        size_t frames;
    } cases[] = {{2, 20}, {2, 16 * 5000 + 7}, {1, 16 * 3}, {3, 33}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const fc::samples_t in = bits(c.frames * c.channels, unsigned(c.frames));
        const std::string dsf = dir.file("in.dsf"), out = dir.file("out.s24");
        ASSERT_TRUE(fc::write_here(dsf, "dsf", ZUV_ENCODING_DSD, 1, c.channels, 2822400, in));
        // Sixteen bits travel in each word, so the PCM rate has to be 2822400 / 16 = 176400.
        const zt::run_result r = zt::run("zuv", {dsf, "-r", "176400", "-t", "s24", out, "dop"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string b = zt::read_file(out);
        const size_t words = (c.frames + 15) / 16;
        ASSERT_EQ(b.size(), words * c.channels * 3);
        for (size_t w = 0; w < words; ++w)
            for (unsigned ch = 0; ch < c.channels; ++ch) {
                const size_t at = (w * c.channels + ch) * 3;
                // The s24 bytes are little-endian; going through uint8_t keeps a byte of 0x80 or
                // more from sign-extending into the others.
                const uint32_t v = uint8_t(b[at]) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16;
                // The marker follows the word index alone, so all channels of one PCM frame carry
                // the same one.
                ASSERT_EQ(v >> 16, w % 2 ? 0xFAu : 0x05u) << w;
                for (unsigned bit = 0; bit < 16; ++bit) {
                    const size_t frame = w * 16 + bit;
                    // The earliest bit sits highest in the payload: frame 20 is bit 4 of word 1,
                    // found at position 11.
                    const unsigned got = (v >> (15 - bit)) & 1;
                    if (frame < c.frames)
                        ASSERT_EQ(got, unsigned(in[frame * c.channels + ch] > 0)) << frame;
                    else  // idle fill
                        ASSERT_EQ(got, (0x6969u >> (15 - bit)) & 1) << frame;
                }
            }
    }
}

TEST(Dop, RefusesPcmInputAndAWrongRate)
{
    zt::scratch_dir dir;
    const std::string dsf = dir.file("in.dsf");
    ASSERT_TRUE(fc::write_here(dsf, "dsf", ZUV_ENCODING_DSD, 1, 2, 2822400, bits(64, 1)));
    zt::run_result r = zt::run("zuv", {dsf, "-r", "88200", "-t", "s24", dir.file("o.s24"), "dop"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("incorrect output rate, should be 176.4k"), std::string::npos) << r.err;
    // The null input runs at 2822400 and the output at 176400, the pair dop accepts above, which
    // leaves the input's precision as the reason to refuse.
    r = zt::run("zuv", {"-r", "2822400", "-n", "-r", "176400", "-t", "s24", dir.file("o.s24"), "synth", "0.01",
                        "sine", "dop"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("1-bit input required"), std::string::npos) << r.err;
}

}  // namespace
