// Pitch-synchronous synthesis: one excitation epoch at a time (a pitch
// period of the glottal pulse, or a block of noise), with the parameters
// interpolated to the epoch's start, through the all-pole lattice and the
// de-emphasis.
#include "coder.h"

#include <algorithm>
#include <cmath>

namespace lpc10 {

namespace {

// The voiced excitation pulse.
constexpr std::array<float, 25> pulse = {8,    -16,  26,   -48,  86,  -162, 294, -502, 718,
                                         -728, 184,  672,  -610, -672, 184,  728, 718,  502,
                                         294,  162,  86,   48,   26,   16,   8};
constexpr int noise_epoch = 45;

float lerp(float a, float b, float f)
{
    return a + (b - a) * f;
}

// Power gain of the all-pole filter for white noise.
float noise_power_gain(const rc_array& rc)
{
    float residual = 1;
    for (float k : rc)
        residual *= 1 - k * k;
    return 1 / std::max(residual, 1e-6f);
}

}  // namespace

float synthesiser::noise()
{
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    return (float)seed_ / 2147483648.0f - 1;  // uniform in -1..1
}

void synthesiser::epoch(int len, bool voiced, float rms, const rc_array& rc, float* out)
{
    // Scale the excitation so the filtered epoch has the frame's RMS.
    float gain;
    if (voiced) {
        float pulse_energy = 0;
        for (int i = 0; i < std::min<int>(len, (int)pulse.size()); ++i)
            pulse_energy += pulse[i] * pulse[i];
        gain = rms * std::sqrt((float)len / (pulse_energy * noise_power_gain(rc)));
    } else {
        gain = rms * std::sqrt(3 / noise_power_gain(rc));  // uniform noise has power 1/3
    }
    for (int n = 0; n < len; ++n) {
        float f = gain * (voiced ? (n < (int)pulse.size() ? pulse[n] : 0.0f) : noise());
        // All-pole lattice, highest stage first.
        for (int m = order - 1; m >= 0; --m) {
            f += rc[m] * backward_[m];
            if (m + 1 < order)
                backward_[m + 1] = backward_[m] - rc[m] * f;
        }
        backward_[0] = f;
        deemphasis_ = f + preemphasis * deemphasis_;
        out[n] = deemphasis_;
    }
}

void synthesiser::run(const frame_params& prev, const frame_params& cur, float* out)
{
    int t = carried_;
    while (t < frame_len) {
        const bool voiced = cur.voiced[t < half_len ? 0 : 1];
        // Parameters glide from the last frame's only while the voicing holds.
        const bool glide = prev.voiced[1] == voiced;
        const float f = (float)t / frame_len;
        float rms = cur.rms;
        rc_array rc = cur.rc;
        if (glide) {
            rms = std::exp(lerp(std::log(prev.rms + 1), std::log(cur.rms + 1), f)) - 1;
            for (int i = 0; i < order; ++i)
                rc[i] = lerp(prev.rc[i], cur.rc[i], f);
        }
        int len = noise_epoch;
        if (voiced) {
            const float lag = glide && prev.lag > 0 ? lerp((float)prev.lag, (float)cur.lag, f) : (float)cur.lag;
            len = std::clamp((int)std::lround(lag), min_lag, max_lag);
        }
        epoch(len, voiced, rms, rc, work_.data() + t);
        t += len;
    }
    std::copy(work_.begin(), work_.begin() + frame_len, out);
    carried_ = t - frame_len;
    std::copy(work_.begin() + frame_len, work_.begin() + t, work_.begin());
}

}  // namespace lpc10
