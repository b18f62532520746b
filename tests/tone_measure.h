// The frequency of the strongest tone in a stretch of a 32-bit raw file,
// and how much of the stretch's energy it holds, measured with numpy
// independently of the library's own transforms.
#ifndef ZUV_TONE_MEASURE_H
#define ZUV_TONE_MEASURE_H

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace zt {

inline bool have_numpy()
{
    return system("/usr/bin/python3 -c 'import numpy' > /dev/null 2>&1") == 0;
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
