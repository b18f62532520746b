// A speech-like test clip, noise to go with it, and the measure the speech
// codec tests use.
#ifndef ZUV_TESTS_SPEECH_H
#define ZUV_TESTS_SPEECH_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zt {

// Gaussian-like 16-bit noise (a sum of twelve uniform draws) of the given
// RMS, the same for the same seed.
inline std::vector<int16_t> gaussian_noise16(size_t n, double rms, uint32_t seed)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (int k = 0; k < 12; ++k) {
            seed = seed * 1664525u + 1013904223u;
            sum += seed / 4294967296.0;
        }
        s[i] = (int16_t)std::lround((sum - 6) * rms);
    }
    return s;
}

// Voiced speech in miniature: a pulse train whose pitch glides between 90
// and 170 Hz, shaped by three formant resonators that move, in syllables
// four times a second with short pauses between them.
inline std::vector<int16_t> speech_clip(size_t samples, double rate)
{
    std::vector<double> x(samples);
    double phase = 0, y1[3] = {}, y2[3] = {};
    for (size_t i = 0; i < samples; ++i) {
        const double t = (double)i / rate;
        const double f0 = 130 + 40 * sin(2 * M_PI * 0.7 * t);
        phase += f0 / rate;
        // Without a constant part, which no speech coder keeps.
        const double excitation = (phase >= 1 ? 1.0 : 0.0) - f0 / rate;
        phase -= std::floor(phase);
        const double formants[3] = {550 + 200 * sin(2 * M_PI * 1.3 * t), 1600 + 400 * sin(2 * M_PI * 0.9 * t),
                                    2600};
        double out = 0;
        for (int k = 0; k < 3; ++k) {
            const double r = exp(-M_PI * 90 / rate), w = 2 * M_PI * formants[k] / rate;
            const double y = excitation + 2 * r * cos(w) * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            out += y / (k + 1);
        }
        const double syllable = sin(2 * M_PI * 2 * t);
        x[i] = out * std::max(0.0, syllable * syllable - 0.1);
    }
    double peak = 0;
    for (double v : x)
        peak = std::max(peak, std::fabs(v));
    std::vector<int16_t> clip(samples);
    for (size_t i = 0; i < samples; ++i)
        clip[i] = (int16_t)std::lround(x[i] / peak * 0.6 * 32767);
    return clip;
}

// Signal-to-noise ratio in dB of a decoded copy against the original, at the
// delay (0 to max_delay samples) that suits the decoded copy best.
inline double snr_db(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                     size_t max_delay = 0)
{
    double best = -1e9;
    for (size_t delay = 0; delay <= max_delay; ++delay) {
        double signal = 0, noise = 0;
        for (size_t i = 0; i + delay < decoded.size() && i < original.size(); ++i) {
            const double e = (double)decoded[i + delay] - original[i];
            signal += (double)original[i] * original[i];
            noise += e * e;
        }
        if (noise > 0)
            best = std::max(best, 10 * log10(signal / noise));
    }
    return best;
}

}  // namespace zt

#endif
