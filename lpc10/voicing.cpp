// Voicing of each half frame: a linear discriminant over the half's level,
// zero-crossing rate, AMDF ratio and spectral tilt.
#include "coder.h"

#include <algorithm>
#include <cmath>

namespace lpc10 {

voicing_features half_frame_features(const float* hp, const float* e)
{
    voicing_features f;
    double energy = 0, lag1 = 0;
    int crossings = 0;
    for (int i = 0; i < half_len; ++i) {
        energy += (double)hp[i] * hp[i];
        if (i) {
            lag1 += (double)hp[i] * hp[i - 1];
            crossings += (hp[i] >= 0) != (hp[i - 1] >= 0);
        }
    }
    f.level_db = (float)(10 * std::log10(energy / half_len + 1e-9));
    f.zero_crossings = (float)crossings;
    f.rc1 = energy > 0 ? (float)(lag1 / energy) : 0;
    std::array<float, pitch_count> d;
    amdf(e, half_len, 2, d);
    const auto [low, high] = std::minmax_element(d.begin(), d.end());
    f.amdf_ratio = *high > 1e-6f ? *low / *high : 1;
    return f;
}

bool discriminate_voicing(const voicing_features& f)
{
    // Below about -60 dB of full scale nothing counts as voiced.
    if (f.level_db < 20 * std::log10(sample_scale) - 60)
        return false;
    const float score = 4.0f * (0.5f - f.amdf_ratio) + 2.5f * (f.rc1 - 0.5f) +
                        0.04f * (20.0f - std::min(f.zero_crossings, 60.0f));
    return score > 0;
}

}  // namespace lpc10
