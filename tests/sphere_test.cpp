// NIST SPHERE and the text sample format: agreement with libsndfile, the
// header fields written and rewritten, the codings refused, and text files
// checked against numpy's reading of them.
#include "format_check.h"
#include "tone_measure.h"

#include <cstring>
#include <sstream>

namespace {

using fc::samples_t;

// Builds a file image: the magic line and the size line, 8 bytes each, then the fields, end_head
// and NULs up to header_size, then the sound data. The caller's fields must end in newlines, or
// end_head would run into the last one.
std::string sphere(const std::string& fields, const std::string& data = "", unsigned header_size = 1024)
{
    char size[16];
    snprintf(size, sizeof size, "%7u\n", header_size);
    std::string h = std::string("NIST_1A\n") + size + fields + "end_head\n";
    // Without the test, resize would cut off the end of a header whose text is longer than
    // header_size.
    if (h.size() < header_size)
        h.resize(header_size, '\0');
    return h + data;
}

TEST(SphereLibsndfile, FilesDecodeAlikeBothWays)
{
    struct sf_case {
        const char* what;
        int format;
        unsigned channels;
        unsigned bits;
    } cases[] = {
        {"16 le", SF_FORMAT_NIST | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 2, 16},
        {"16 be", SF_FORMAT_NIST | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 1, 16},
        {"8", SF_FORMAT_NIST | SF_FORMAT_PCM_S8, 1, 8},
        {"ulaw", SF_FORMAT_NIST | SF_FORMAT_ULAW, 1, 0},
        {"24", SF_FORMAT_NIST | SF_FORMAT_PCM_24, 2, 24},
        {"32 be", SF_FORMAT_NIST | SF_FORMAT_PCM_32 | SF_ENDIAN_BIG, 1, 32},
    };
    zt::scratch_dir dir;
    for (const sf_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("in.sph");
        // The noise has 32 bits, so the narrower codings lose part of it. The two readers are
        // therefore compared with each other and not with the noise.
        ASSERT_TRUE(fc::sf_write_all(path, c.format, 16000, int(c.channels), fc::noise(c.channels * 999, 32)));
        const fc::opened ours = fc::read_here(path);
        ASSERT_TRUE(ours.ok);
        EXPECT_EQ(ours.signal.rate, 16000);
        // length counts the samples of the channels together: 1998 for two channels.
        EXPECT_EQ(ours.signal.length, c.channels * 999u);
        EXPECT_EQ(fc::as_int32(ours.samples), fc::sf_read_all(path).samples);
    }

    // 24- and 32-bit files are left out: libsndfile takes the length of the
    // byte-order text ("-s2 01") for the sample width.
    struct out_case {
        zuv_encoding_t encoding;
        unsigned bits, channels;
        // One 16-bit case asks for swapped bytes, so that both byte orders are written and then
        // read by libsndfile.
        zuv_option_t reverse;
    } outs[] = {
        {ZUV_ENCODING_SIGN2, 16, 2, zuv_option_no},
        {ZUV_ENCODING_SIGN2, 16, 1, zuv_option_yes},
        {ZUV_ENCODING_SIGN2, 8, 1, zuv_option_no},
        {ZUV_ENCODING_ULAW, 8, 1, zuv_option_no},
    };
    for (const out_case& c : outs) {
        SCOPED_TRACE(std::to_string(c.encoding) + " " + std::to_string(c.bits) + " " + std::to_string(c.reverse));
        const std::string path = dir.file("o.sph");
        zuv_signalinfo_t signal{8000, c.channels, 0, 0, nullptr};
        zuv_encodinginfo_t e{};
        // Sets the defaults, so it has to come before the fields chosen below, or it would
        // overwrite them.
        zuv_init_encodinginfo(&e);
        e.encoding = c.encoding;
        e.bits_per_sample = c.bits;
        e.reverse_bytes = c.reverse;
        zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &e, "sph", nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        const samples_t s = fc::noise(c.channels * 1001, c.bits);
        EXPECT_EQ(zuv_write(ft, s.data(), s.size()), s.size());
        // Closed before the file is read, since the length was not given at open and the sample
        // count goes into the header at close.
        EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
        const fc::sf_view theirs = fc::sf_read_all(path);
        ASSERT_TRUE(theirs.ok);
        EXPECT_EQ(theirs.info.channels, int(c.channels));
        const fc::opened ours = fc::read_here(path);
        EXPECT_EQ(fc::as_int32(ours.samples), theirs.samples);
        // Linear samples must come back exactly. mu-law rounds them, so for it the agreement with
        // libsndfile is the check.
        if (c.encoding == ZUV_ENCODING_SIGN2) {
            EXPECT_EQ(ours.samples, s);
        }
    }
}

TEST(SphereHeader, FieldsInOrderAndCountRewrittenAtClose)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.sph");
    // 2000 samples in two channels are 1000 frames, and sample_count holds the frames. The length
    // is already known at open here.
    ASSERT_TRUE(fc::write_here(path, "sph", ZUV_ENCODING_SIGN2, 16, 2, 8000, fc::noise(2000, 16), 2000));
    std::string f = zt::read_file(path);
    ASSERT_EQ(f.size(), 1024u + 4000);
    const std::string text = "NIST_1A\n   1024\nsample_count -i 1000\nsample_n_bytes -i 2\nchannel_count -i 2\n"
                             "sample_byte_format -s2 01\nsample_rate -i 8000\nsample_coding -s3 pcm\nend_head\n";
    EXPECT_EQ(f.substr(0, text.size()), text);
    EXPECT_EQ(f.substr(text.size(), 1024 - text.size()), std::string(1024 - text.size(), '\0'));

    // Unknown at open: no count; the rewrite at close puts it in.
    zuv_signalinfo_t signal{8000, 1, 8, 0, nullptr};
    zuv_encodinginfo_t e{};
    zuv_init_encodinginfo(&e);
    e.encoding = ZUV_ENCODING_ULAW;
    e.bits_per_sample = 8;
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &e, "sph", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Pushes the header out of the stdio buffer, so that the file can be looked at while it is
    // still open.
    fflush(ft->fp);
    f = zt::read_file(path);
    // 16 is the end of the two 8-byte opening lines, the place of the first field. Without a
    // length that is sample_n_bytes, not sample_count.
    EXPECT_EQ(f.substr(16, 20), "sample_n_bytes -i 1\n");
    EXPECT_NE(f.find("sample_byte_format -s1 1\n"), std::string::npos);
    EXPECT_NE(f.find("sample_coding -s4 ulaw\n"), std::string::npos);
    const samples_t s(77, 0);
    EXPECT_EQ(zuv_write(ft, s.data(), s.size()), 77u);
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    f = zt::read_file(path);
    // The count is now the first field and pushes the others back. The padding takes up the
    // difference, so the header keeps its 1024 bytes and the 77 data bytes stay in place.
    EXPECT_EQ(f.substr(16, 18), "sample_count -i 77");
    EXPECT_EQ(f.size(), 1024u + 77);
}

TEST(SphereRead, FieldsCodingsAndByteOrders)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("in.sph");
    // mu-law named another way, no size given: 8-bit.
    zt::write_file(path, sphere("sample_coding -s6 MU-LAW\nsample_rate -i 8000\nother_field -s3 abc\n",
                                std::string(10, '\xFF')));
    fc::opened o = fc::read_here(path);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.encoding.encoding, ZUV_ENCODING_ULAW);
    EXPECT_EQ(o.encoding.bits_per_sample, 8u);
    EXPECT_EQ(o.signal.rate, 8000);
    // 0xFF is the mu-law code for zero.
    EXPECT_EQ(o.samples, samples_t(10, 0));

    // Defaults: 16000 Hz mono 16-bit; a short header size is honoured.
    zt::write_file(path, sphere("sample_byte_format -s2 10\n", std::string("\x12\x34", 2), 64));
    o = fc::read_here(path);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.signal.rate, 16000);
    // Byte order 10 puts the high byte first, so 12 34 reads as 0x1234, moved to the top half of
    // the 32-bit sample. The data begin at byte 64; a reader that assumed 1024 would find none.
    EXPECT_EQ(o.samples, samples_t{0x1234 << 16});
}

TEST(SphereRead, RefusedHeaders)
{
    struct bad_case {
        // The bad sizes are 10, less than the 16 bytes of the two opening lines, one that is no
        // number, and one far past the end of the file. ajkg is the mark that opens shorten data,
        // so that case has to be caught in the data although its header says pcm.
        std::string bytes;
        const char* message;
    } cases[] = {
        {"NIST_1B\n   1024\n" + std::string(1100, '\0'), "does not begin with magic word `NIST_1A'"},
        {"NIST_1A\n     10\nend_head\n", "Error reading Sphere header"},
        {"NIST_1A\n   abcd\nend_head\n", "Error reading Sphere header"},
        {"NIST_1A\n     64\n" + std::string(100, 'x'), "Error reading Sphere header"},  // no end_head
        {sphere("sample_byte_format -s4 3210\n", std::string(8, '\0')), "sph: unsupported coding `3210'"},
        {sphere("sample_coding -s4 alaw\n", std::string(8, '\0')), "sph: unsupported coding `alaw'"},
        {sphere("sample_coding -s3 pcm\n", "ajkg" + std::string(8, '\0')), "File uses shorten compression"},
        {sphere("sample_n_bytes -i 5\n", std::string(8, '\0')), "unsupported sample size"},
        {"NIST_1A\n4000000\nend_head\n", "Error reading Sphere header"},
    };
    zt::scratch_dir dir;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        fc::expect_refused(dir.file("bad.sph"), c.bytes, c.message, "sph");
    }
}

// ---------------------------------------------------------------------- text

TEST(TextSamples, WrittenLinesParseAsTimeAndChannelColumns)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.dat");
    samples_t s = fc::noise(3 * 500, 32);
    // The two extremes and the smallest step above zero, 2^-31 of full scale, are where too few
    // printed digits or a sign slip would show first.
    s[0] = ZUV_SAMPLE_MIN;
    s[1] = ZUV_SAMPLE_MAX;
    s[2] = 1;
    ASSERT_TRUE(fc::write_here(path, "dat", ZUV_ENCODING_FLOAT_TEXT, 0, 3, 8000, s));
    const std::string f = zt::read_file(path);
    EXPECT_EQ(f.substr(0, 34), "; Sample Rate 8000\r\n; Channels 3\r\n");
    const fc::opened back = fc::read_here(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.signal.rate, 8000);
    EXPECT_EQ(back.signal.channels, 3u);
    EXPECT_EQ(back.samples, s);  // the printed precision holds every 32-bit sample

    if (!zt::have_numpy())
        GTEST_SKIP() << "/usr/bin/python3 with numpy missing";
    // numpy's reading: each value x 2^31 is the sample, the time is frame / rate.
    const std::string script =
        "import numpy as n; d = n.loadtxt('" + path + "', comments=';');"
        "print(d.shape[0], d.shape[1], int(n.max(n.abs(d[:,0] - n.arange(d.shape[0]) / 8000.0)) < 1e-9),"
        " ' '.join(str(int(round(v * 2**31))) for v in d[:4,1:].flatten()))";
    // The start of the line numpy prints: 500 frames, 4 columns (the time and three channels) and
    // 1 for times within 1e-9 s.
    std::ostringstream expected;
    expected << "500 4 1";
    for (size_t i = 0; i < 12; ++i)
        expected << ' ' << s[i];
    expected << '\n';
    EXPECT_EQ(zt::sh_output("/usr/bin/python3 -c \"" + script + "\""), expected.str());
}

TEST(TextSamples, WholeFramesOnlyClippingAndBadNumbers)
{
    zt::scratch_dir dir;
    const std::string path = dir.file("o.dat");
    zuv_signalinfo_t signal{8000, 2, 0, 0, nullptr};
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, nullptr, "dat", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    const samples_t five(5, 1 << 30);
    // Two whole frames are taken and the fifth sample is left. The next call shows that it was not
    // held over, or one more sample would complete a frame.
    EXPECT_EQ(zuv_write(ft, five.data(), 5), 4u);
    EXPECT_EQ(zuv_write(ft, five.data(), 1), 0u);
    EXPECT_EQ(zuv_close(ft), ZUV_SUCCESS);
    const std::string f = zt::read_file(path);
    // 1 << 30 is half of the full scale 2^31, hence 0.5, and the second frame's time is 1 / 8000
    // s.
    EXPECT_EQ(f.substr(34), "               0              0.5             0.5 \r\n"
                            "        0.000125              0.5             0.5 \r\n");

    zt::write_file(path, "; Sample Rate 100\n; free text\n\n0 1.5 -2\n  ; more\n0.01 0.25 -0.25\n0.02 0.5 oops\n");
    zuv_format_t* in = zuv_open_read(path.c_str(), nullptr, nullptr, "dat");
    ASSERT_NE(in, nullptr);
    // With no Channels line the file counts as mono. Later columns are then ignored, so the -2
    // adds no clip and the word oops does no harm.
    EXPECT_EQ(in->signal.channels, 1u);
    zuv_sample_t buf[8];
    ASSERT_EQ(zuv_read(in, buf, 8), 3u);  // one column: the time, then one value
    EXPECT_EQ(buf[0], ZUV_SAMPLE_MAX);
    EXPECT_EQ(buf[1], 1 << 29);
    EXPECT_EQ(buf[2], 1 << 30);
    EXPECT_EQ(in->clips, 1u);
    zuv_close(in);

    zt::write_file(path, "; Sample Rate 100\n; Channels 2\n0 1.5 -2\n0.01 0.25\n");
    in = zuv_open_read(path.c_str(), nullptr, nullptr, "dat");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(zuv_read(in, buf, 8), 2u);  // the frame before the bad line is kept
    EXPECT_EQ(buf[1], ZUV_SAMPLE_MIN);
    // Both 1.5 and -2 lie outside the range, and each counts as a clip.
    EXPECT_EQ(in->clips, 2u);
    // The short count alone would look like the end of the file; the error text tells the two
    // apart.
    EXPECT_STREQ(in->zuv_errstr, "Unable to read sample.");
    zuv_close(in);
}

}  // namespace
