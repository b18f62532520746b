// The encoder: buffering, analysis of the frame two frames back (so that the
// voicing of the frame after it is known), quantisation and channel coding.
#include "coder.h"
#include "lpc10.h"

#include <algorithm>
#include <cmath>
#include <new>

using namespace lpc10;

namespace {

// Buffer layout, oldest first: the frame before the analysed one (history
// for the covariance method), the analysed frame, the next one (voicing
// look-ahead), the newest (reach of the look-ahead's AMDF lags).
constexpr int buffer_frames = 4;
constexpr int buffer_len = buffer_frames * frame_len;
constexpr int analysed = frame_len;
constexpr int next = 2 * frame_len;
constexpr int newest = 3 * frame_len;

bool majority(bool a, bool b, bool c)
{
    return (a + b + c) >= 2;
}

bool near(int a, int b, float ratio)
{
    return (float)a <= (float)b * ratio && (float)b <= (float)a * ratio;
}

}  // namespace

struct lpc10_encoder_state {
    high_pass hp_filter;
    low_pass lp_filter;
    float last_hp = 0;
    std::array<float, buffer_len> hp{};  // high-passed speech
    std::array<float, buffer_len> pe{};  // and pre-emphasised
    std::array<float, buffer_len> lp{};  // and low-passed
    std::array<float, buffer_len> e{};   // low-passed and inverse-filtered
    std::array<bool, 2> raw_next{};      // decisions for the frame after the analysed one
    bool last_voiced = false;            // smoothed decision for the half before the analysed frame
    int last_lag = 0;                    // the last voiced frame's period, while voicing holds
    int sync = 0;

    void take(const float* speech);
    frame_params analyse();
};

void lpc10_encoder_state::take(const float* speech)
{
    for (std::array<float, buffer_len>* b : {&hp, &pe, &lp, &e})
        std::copy(b->begin() + frame_len, b->end(), b->begin());
    for (int i = 0; i < frame_len; ++i) {
        const float in = std::isnan(speech[i]) ? 0.0f : std::clamp(speech[i], -1.0f, 1.0f);
        const float x = hp_filter.process(in * sample_scale);
        hp[newest + i] = x;
        pe[newest + i] = x - preemphasis * last_hp;
        last_hp = x;
        lp[newest + i] = lp_filter.process(x);
    }
    inverse_filter(lp.data(), e.data(), newest, buffer_len, analysed, newest);
}

frame_params lpc10_encoder_state::analyse()
{
    frame_params p;
    // Voicing: each half decided from its features, then smoothed over the
    // neighbouring halves so that no single half stands alone.
    std::array<bool, 2> raw = raw_next;
    for (int h = 0; h < 2; ++h) {
        const int at = next + h * half_len;
        raw_next[h] = discriminate_voicing(half_frame_features(hp.data() + at, e.data() + at));
    }
    p.voiced[0] = majority(last_voiced, raw[0], raw[1]);
    p.voiced[1] = majority(raw[0], raw[1], raw_next[0]);
    last_voiced = p.voiced[1];

    if (p.voiced[0] || p.voiced[1]) {
        // The next frame's period, where voicing goes on, stands in for the
        // last one at an onset, and overrules a lone period that agrees with
        // neither neighbour while they agree with each other.
        std::array<float, pitch_count> d;
        int next_lag = 0;
        if (raw_next[0] || raw_next[1]) {
            amdf(e.data() + next, frame_len, 4, d);
            next_lag = pitch_lags[choose_pitch(d, last_lag)];
        }
        amdf(e.data() + analysed, frame_len, 4, d);
        p.lag = pitch_lags[choose_pitch(d, last_lag ? last_lag : next_lag)];
        if (last_lag && next_lag && near(last_lag, next_lag, 1.2f) && !near(p.lag, last_lag, 1.25f) &&
            !near(p.lag, next_lag, 1.25f))
            p.lag = pitch_lags[nearest_pitch_index(0.5f * (float)(last_lag + next_lag))];
        last_lag = p.lag;
    } else {
        last_lag = 0;
    }

    // Voiced frames are measured over a whole number of periods in the
    // middle of the frame, so that how many pulses fall in the window does
    // not sway the level or the spectrum.
    int start = analysed, len = frame_len;
    if (p.voiced[0] && p.voiced[1]) {
        len = frame_len / p.lag * p.lag;
        start = analysed + (frame_len - len) / 2;
    }
    analyse_lpc(pe.data() + start, len, p.rc);
    double energy = 0;
    for (int i = start; i < start + len; ++i)
        energy += (double)pe[i] * pe[i];
    p.rms = (float)std::sqrt(energy / len);
    return p;
}

lpc10_encoder_state* kwo_lpc10_create_encoder_state()
{
    return new (std::nothrow) lpc10_encoder_state;
}

void kwo_lpc10_release(lpc10_encoder_state* st)
{
    delete st;
}

int kwo_lpc10_encode(const float* speech, int* bits, lpc10_encoder_state* st)
{
    st->take(speech);
    const frame_params p = st->analyse();
    frame_codes codes;
    codes.pitch = encode_pitch_word(p.voiced, p.lag);
    quantise(p, codes);
    pack_frame(codes, st->sync, bits);
    st->sync ^= 1;
    return 0;
}
