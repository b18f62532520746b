// Tones as 32-bit raw values, run through an effect; the frequency of the
// strongest tone in a stretch of a 32-bit raw file, and how much of the
// stretch's energy it holds, measured with numpy independently of the
// library's own transforms.
#ifndef ZUV_TONE_MEASURE_H
#define ZUV_TONE_MEASURE_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zt {

// One sine per channel, at hz[c], a quarter of full scale, as 32-bit values.
inline std::vector<int32_t> tones_s32(size_t frames, double rate, const std::vector<double>& hz)
{
    std::vector<int32_t> v;
    v.reserve(frames * hz.size());
    for (size_t i = 0; i < frames; ++i)
        for (double f : hz)
            v.push_back((int32_t)(5e8 * std::sin(2 * M_PI * f * (double)i / rate)));
    return v;
}

// 32-bit raw values through the program with an effect, in a scratch folder
// of their own: the run, and the values that came out.
struct s32_effect_run {
    scratch_dir dir;
    run_result result;
    std::vector<int32_t> out;
    size_t frames = 0;  // of the output

    s32_effect_run(const std::vector<int32_t>& in, unsigned channels, double rate,
                   const std::vector<std::string>& effect, const std::vector<std::string>& options = {})
    {
        write_file(dir.file("in.s32"), bytes_of(in));
        std::vector<std::string> args = options;
        for (const std::string& a : {std::string("-t"), std::string("s32"), std::string("-r"),
                                     std::to_string((int)rate), std::string("-c"),
                                     std::to_string(channels), dir.file("in.s32"),
                                     std::string("-t"), std::string("s32"), path()})
            args.push_back(a);
        args.insert(args.end(), effect.begin(), effect.end());
        result = run("zuv", args);
        out = values_of<int32_t>(read_file(path()));
        frames = out.size() / channels;
    }
    std::string path() const { return dir.file("out.s32"); }
};

// Each effect gives the same bytes whether the input comes in the default
// blocks or in tiny ones.
inline void expect_block_size_irrelevant(const std::vector<std::vector<std::string>>& effects,
                                         const std::vector<int32_t>& in, unsigned channels, double rate)
{
    for (const auto& effect : effects) {
        SCOPED_TRACE(testing::PrintToString(effect));
        s32_effect_run whole(in, channels, rate, effect);
        s32_effect_run small(in, channels, rate, effect, {"--buffer", "38"});
        ASSERT_EQ(whole.result.status, 0) << whole.result.err;
        ASSERT_EQ(small.result.status, 0) << small.result.err;
        EXPECT_EQ(read_file(whole.path()), read_file(small.path()));
    }
}

// Whether /usr/bin/python3 has numpy (asked once).
inline bool have_numpy()
{
    static const bool have = system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") == 0;
    return have;
}

struct tone_t {
    double hz;      // peak frequency, interpolated between bins
    double purity;  // share of the energy within four bins of the peak
};

// Hann-windowed spectrum of frames [from, to) of each channel; the peak is
// placed by a parabola through the log magnitudes of its bin and the two
// beside it.
inline const char* const k_tone_script = R"(
import sys
import numpy as np
path, channels, rate, start, stop = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
x = np.fromfile(path, dtype='<i4').astype(np.float64) / 2**31
x = x[:len(x) // channels * channels].reshape(-1, channels)[start:stop]
n = len(x)
for c in range(channels):
    s = np.abs(np.fft.rfft(x[:, c] * np.hanning(n)))
    k = int(np.argmax(s[1:-1])) + 1
    a, b, d = np.log(s[k - 1:k + 2] + 1e-300)
    frac = 0.5 * (a - d) / (a - 2 * b + d)
    e = s ** 2
    print('%.6f %.9f' % ((k + frac) * rate / n, e[max(0, k - 4):k + 5].sum() / e.sum()))
)";

inline std::vector<tone_t> measure_tones(const scratch_dir& dir, const std::string& path,
                                         unsigned channels, double rate, size_t from, size_t to)
{
    write_file(dir.file("tone.py"), k_tone_script);
    std::ostringstream command;
    command << "/usr/bin/python3 " << dir.file("tone.py") << " " << path << " " << channels << " "
            << rate << " " << from << " " << to;
    std::istringstream out(sh_output(command.str()));
    std::vector<tone_t> tones;
    for (tone_t t; out >> t.hz >> t.purity;)
        tones.push_back(t);
    return tones;
}

}  // namespace zt

#endif
