// Every file type that can write and read: each of its write formats written
// and read back. Lossless codings give back exactly what was written (a type
// that pads its data pads with silence); G.711 gives back on a second pass
// what the first gave; and the information role names each file's type.
#include "format_check.h"

#include <cstring>

namespace {

using fc::samples_t;

struct write_case {
    const zuv_format_handler_t* handler;
    zuv_encoding_t encoding;
    unsigned bits;
};

std::string describe(const write_case& c)
{
    return std::string(c.handler->names[0]) + " " + zuv_get_encodings_info()[c.encoding].name + " " +
           std::to_string(c.bits);
}

// Files on disk, written by a handler and read back by it.
std::vector<write_case> file_type_cases()
{
    std::vector<write_case> cases;
    for (const zuv_format_tab_t* e = zuv_get_format_fns(); e->fn; ++e) {
        const zuv_format_handler_t* h = e->fn();
        const bool reads = h->startread || h->read, writes = h->startwrite || h->write;
        // The libsndfile pseudo-type takes its container from the name: its
        // derived types stand for it here.
        const bool container_from_name = !strcmp(h->names[0], "sndfile");
        if (!reads || !writes || !h->write_formats || (h->flags & (ZUV_FMT_DEVICE | ZUV_FMT_PHONY)) ||
            container_from_name)
            continue;
        for (const unsigned* f = h->write_formats; *f;) {
            const zuv_encoding_t encoding = zuv_encoding_t(*f++);
            if (!*f)
                cases.push_back({h, encoding, 0});
            for (; *f; ++f)
                cases.push_back({h, encoding, *f});
            ++f;
        }
    }
    return cases;
}

unsigned channels_for(const zuv_format_handler_t* h)
{
    if (!(h->flags & ZUV_FMT_CHANS) || (h->flags & ZUV_FMT_STEREO))
        return 2;
    return h->flags & ZUV_FMT_MONO ? 1 : 4;
}

// Bits of each sample that survive the coding, or 0 when it is lossy.
unsigned kept_bits(const write_case& c)
{
    switch (c.encoding) {
    case ZUV_ENCODING_SIGN2:
    case ZUV_ENCODING_UNSIGNED:
    case ZUV_ENCODING_FLAC:
    case ZUV_ENCODING_WAVPACK:
        return c.bits;
    case ZUV_ENCODING_FLOAT:
    case ZUV_ENCODING_WAVPACKF:
        return 24;
    case ZUV_ENCODING_FLOAT_TEXT:
        return 32;
    default:
        return 0;
    }
}

bool is_g711(zuv_encoding_t e)
{
    return e == ZUV_ENCODING_ULAW || e == ZUV_ENCODING_ALAW;
}

// Reads a file back, saying what it holds for the sake of the headerless
// types (a header that says the same is not overridden).
fc::opened read_back(const std::string& path, const write_case& c, double rate, unsigned channels)
{
    zuv_signalinfo_t signal{rate, channels, 0, 0, nullptr};
    zuv_encodinginfo_t e{};
    zuv_init_encodinginfo(&e);
    e.encoding = c.encoding;
    e.bits_per_sample = c.bits;
    return fc::read_here(path, c.handler->names[0], &signal, &e);
}

class RoundTrip : public testing::TestWithParam<write_case> {};

TEST_P(RoundTrip, WrittenFilesReadBack)
{
    const write_case& c = GetParam();
    const bool g711 = is_g711(c.encoding);
    const unsigned kept = kept_bits(c);
    if (!kept && !g711)
        GTEST_SKIP() << "lossy coding";
    zt::scratch_dir dir;
    const std::string path = dir.file(std::string("o.") + c.handler->names[0]);
    const double rate = c.handler->write_rates ? c.handler->write_rates[0] : 8000;
    const unsigned channels = channels_for(c.handler);
    samples_t s = fc::noise(channels * 1000, g711 ? 16 : kept);
    {
        zt::message_capture quiet(1);
        ASSERT_TRUE(fc::write_here(path, c.handler->names[0], c.encoding, c.bits, channels, rate, s));
    }
    fc::opened back = read_back(path, c, rate, channels);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.signal.channels, channels);
    EXPECT_EQ(back.encoding.encoding, c.encoding);
    if (g711) {
        ASSERT_EQ(back.samples.size(), s.size());
        s = back.samples;
        {
            zt::message_capture quiet(1);
            ASSERT_TRUE(fc::write_here(path, c.handler->names[0], c.encoding, c.bits, channels, rate, s));
        }
        back = read_back(path, c, rate, channels);
    }
    ASSERT_GE(back.samples.size(), s.size());
    EXPECT_TRUE(std::equal(s.begin(), s.end(), back.samples.begin()));
    for (size_t i = s.size(); i < back.samples.size(); ++i)
        ASSERT_EQ(back.samples[i], 0) << "padding at " << i;

    // Files that say what they are are named by the information role.
    zuv_format_t* ft = zuv_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (ft) {
        zuv_close(ft);
        const zt::run_result r = zt::run("zuvi", {"-t", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.handler->names[0]) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWritableType, RoundTrip, testing::ValuesIn(file_type_cases()),
                         [](const testing::TestParamInfo<write_case>& info) {
                             std::string name = describe(info.param);
                             for (char& ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name + "_" + std::to_string(info.index);
                         });

}  // namespace
