// Helpers for the file-type tests: writing and reading whole files through
// the library and through libsndfile, byte images built field by field, and
// test signals that a given sample size holds exactly.
#ifndef ZUV_FORMAT_CHECK_H
#define ZUV_FORMAT_CHECK_H

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testutil.h"
#include "zuv.h"

namespace fc {

using samples_t = std::vector<zuv_sample_t>;

// Pseudo-random samples that keep only the top `bits` bits, so that a
// lossless store of that size gives them back exactly.
inline samples_t noise(size_t n, unsigned bits, uint32_t seed = 12345)
{
    samples_t s(n);
    const uint32_t mask = bits >= 32 ? ~0u : ~((1u << (32 - bits)) - 1);
    for (zuv_sample_t& v : s) {
        seed = seed * 1103515245u + 12345u;
        v = zuv_sample_t((seed ^ (seed << 13)) & mask);
    }
    return s;
}

struct opened {
    zuv_signalinfo_t signal{};
    zuv_encodinginfo_t encoding{};
    samples_t samples;
    std::vector<std::string> comments;
    bool ok = false;
    std::string error;
};

// Reads a whole file here; `type` forces the type, `signal` and `encoding`
// give overrides. Requests of an odd size check that reads stop where asked.
inline opened read_here(const std::string& path, const char* type = nullptr,
                        const zuv_signalinfo_t* signal = nullptr, const zuv_encodinginfo_t* encoding = nullptr)
{
    opened o;
    zuv_format_t* ft = zuv_open_read(path.c_str(), signal, encoding, type);
    if (!ft)
        return o;
    o.ok = true;
    o.signal = ft->signal;
    o.encoding = ft->encoding;
    for (char** c = ft->oob.comments; c && *c; ++c)
        o.comments.push_back(*c);
    zuv_sample_t buf[1001];
    size_t got;
    while ((got = zuv_read(ft, buf, 1001)) > 0) {
        EXPECT_LE(got, 1001u);
        o.samples.insert(o.samples.end(), buf, buf + got);
    }
    if (ft->zuv_errno)
        o.error = ft->zuv_errstr;
    zuv_close(ft);
    return o;
}

// Writes samples to a file of `type`; true when opening, writing and closing succeed.
inline bool write_here(const std::string& path, const char* type, zuv_encoding_t encoding, unsigned bits,
                       unsigned channels, double rate, const samples_t& samples, zuv_uint64_t length = 0,
                       const zuv_oob_t* oob = nullptr)
{
    zuv_signalinfo_t signal{};
    signal.rate = rate;
    signal.channels = channels;
    signal.length = length;
    zuv_encodinginfo_t e{};
    zuv_init_encodinginfo(&e);
    e.encoding = encoding;
    e.bits_per_sample = bits;
    zuv_format_t* ft = zuv_open_write(path.c_str(), &signal, &e, type, oob, nullptr);
    if (!ft)
        return false;
    const size_t put = zuv_write(ft, samples.data(), samples.size());
    EXPECT_EQ(put, samples.size());
    return zuv_close(ft) == ZUV_SUCCESS && put == samples.size();
}

// libsndfile's view of a file: its signal and every sample as a 32-bit integer.
struct sf_view {
    SF_INFO info{};
    std::vector<int32_t> samples;
    bool ok = false;
};

inline bool is_float_subtype(int format)
{
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

inline sf_view sf_read_all(const std::string& path)
{
    sf_view v;
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &v.info);
    if (!sf)
        return v;
    const size_t total = size_t(v.info.frames) * size_t(v.info.channels);
    if (is_float_subtype(v.info.format)) {
        // libsndfile scales floats to integers only on the double interface.
        std::vector<double> values(total);
        const sf_count_t got = sf_readf_double(sf, values.data(), v.info.frames);
        values.resize(size_t(got) * size_t(v.info.channels));
        for (double d : values)
            v.samples.push_back(int32_t(std::clamp(std::llround(d * 2147483648.0), -2147483648ll, 2147483647ll)));
    } else {
        v.samples.resize(total);
        const sf_count_t got = sf_readf_int(sf, v.samples.data(), v.info.frames);
        v.samples.resize(size_t(got) * size_t(v.info.channels));
    }
    v.ok = true;
    sf_close(sf);
    return v;
}

inline bool sf_write_all(const std::string& path, int format, int rate, int channels, const samples_t& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf)
        return false;
    const sf_count_t frames = sf_count_t(samples.size() / size_t(channels));
    bool ok;
    if (is_float_subtype(format)) {
        std::vector<double> values;
        for (zuv_sample_t v : samples)
            values.push_back(v / 2147483648.0);
        ok = sf_writef_double(sf, values.data(), frames) == frames;
    } else {
        ok = sf_writef_int(sf, samples.data(), frames) == frames;
    }
    return sf_close(sf) == 0 && ok;
}

inline std::vector<int32_t> as_int32(const samples_t& s)
{
    return std::vector<int32_t>(s.begin(), s.end());
}

// File images, one field at a time, in either byte order.
struct bytes {
    std::string data;
    bool big;
    explicit bytes(bool big_endian = true) : big(big_endian) {}
    bytes& str(const std::string& s) { data += s; return *this; }
    bytes& u8(unsigned v) { data.push_back(char(v)); return *this; }
    bytes& u16(unsigned v) { return big ? u8(v >> 8).u8(v) : u8(v).u8(v >> 8); }
    bytes& u32(uint32_t v) { return big ? u16(v >> 16).u16(v & 0xFFFF) : u16(v & 0xFFFF).u16(v >> 16); }
    bytes& zeros(size_t n) { data.append(n, '\0'); return *this; }
};

inline uint32_t be32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

inline unsigned be16(const std::string& s, size_t at)
{
    return unsigned(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]);
}

inline uint32_t le32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at + 3])) << 24 | uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint8_t(s[at]);
}

inline unsigned le16(const std::string& s, size_t at)
{
    return unsigned(uint8_t(s[at + 1])) << 8 | uint8_t(s[at]);
}

// Runs the program on a damaged file: it must fail, name the file and the
// problem, and leave no output.
inline void expect_refused(const std::string& path, const std::string& bytes, const std::string& message,
                           const char* type = nullptr)
{
    zt::write_file(path, bytes);
    const std::string out = path + ".out.wav";
    std::vector<std::string> args;
    if (type)
        args = {"-t", type};
    args.push_back(path);
    args.push_back(out);
    const zt::run_result r = zt::run("zuv", args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_FALSE(zt::file_exists(out));
}

}  // namespace fc

#endif
