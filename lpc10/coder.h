// What the coder's units share: the frame's parameters as the analysis finds
// them and the synthesis uses them, their coded form, and the steps between.
#ifndef ZUV_LPC10_CODER_H
#define ZUV_LPC10_CODER_H

#include <array>
#include <cstdint>

namespace lpc10 {

constexpr int frame_len = 180;
constexpr int half_len = frame_len / 2;
constexpr int order = 10;
constexpr int frame_bits = 54;
constexpr int pitch_count = 60;      // lags the pitch code can carry
constexpr int min_lag = 20, max_lag = 156;
// Samples in -1..1 are worked on at this scale, which the RMS table assumes.
constexpr float sample_scale = 4096.0f;
constexpr float preemphasis = 0.9375f;

using rc_array = std::array<float, order>;

// One frame's parameters. Reflection coefficients follow the predictor
// x[n] ~ sum a[i] x[n-i]: the first is positive for low-pass spectra.
struct frame_params {
    std::array<bool, 2> voiced{};  // each half of the frame
    int lag = 0;                   // pitch period in samples; 0 when not voiced
    float rms = 0;                 // of the pre-emphasised speech, at sample_scale
    rc_array rc{};
};

// The frame as quantiser indices: what the 54 bits carry.
struct frame_codes {
    int pitch = 0;  // 7-bit pitch and voicing word
    int rms = 0;    // 5 bits
    std::array<int, order> rc{};
};

// ---- pitch and voicing words, RMS and reflection coefficient quantisers
extern const std::array<int, pitch_count> pitch_lags;
extern const std::array<int, pitch_count> pitch_words;
constexpr int unvoiced_word = 0;     // both halves unvoiced
constexpr int transition_word = 127; // the halves differ
constexpr std::array<int, order> rc_bits = {5, 5, 5, 5, 4, 4, 4, 4, 3, 2};

int nearest_pitch_index(float lag);
int encode_pitch_word(const std::array<bool, 2>& voiced, int lag);
// Quantises, including the protection of unvoiced frames; codes' pitch word
// must already be set.
void quantise(const frame_params& p, frame_codes& codes);
float rms_level(int index);
float rc_level(int coefficient, int index);
bool carries_all_coefficients(int pitch_word);

// ---- error protection of unvoiced frames (Hamming (8,4))
int hamming_parity(int nibble);
// Corrects the nibble from its parity; returns false when two bits are wrong.
bool hamming_correct(int& nibble, int parity);

// ---- bit order of the channel
void pack_frame(const frame_codes& codes, int sync, int* bits);
void unpack_frame(const int* bits, frame_codes& codes);

// ---- analysis
// Fourth-order Butterworth high-pass at 100 Hz: no hum or constant part
// reaches the analysis.
class high_pass {
public:
    high_pass();
    float process(float x);

private:
    struct section {
        float b0, b1, b2, a1, a2;
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    std::array<section, 2> sections_{};
};

// Linear-phase low-pass at 800 Hz for the pitch search.
class low_pass {
public:
    static constexpr int taps = 31;
    low_pass();
    float process(float x);

private:
    std::array<float, taps> coefficients_{};
    std::array<float, taps> history_{};
    int at_ = 0;
};

// Reflection coefficients of the window x[0..n) by the covariance method,
// x[-order..-1] being its history; falls back to the autocorrelation method
// when the covariance solution is not a stable filter.
void analyse_lpc(const float* x, int n, rc_array& rc);
// Reflection coefficients from autocorrelations r[0..p] (Levinson); returns
// the remaining prediction error power.
double levinson(const double* r, int p, float* rc);

// ---- pitch
// Average magnitude difference of e[0..len) against e[lag..lag+len), for
// every lag of the pitch table, summed over every step-th sample.
void amdf(const float* e, int len, int step, std::array<float, pitch_count>& out);
// Index into the pitch table of the period the AMDF shows, leaning towards
// the previous frame's period (0: none).
int choose_pitch(const std::array<float, pitch_count>& d, int previous_lag);
// Second-order inverse filter of the low-passed speech, which flattens its
// first formant before the AMDF.
void inverse_filter(const float* lp, float* e, int from, int to, int window_from, int window_to);

// ---- voicing
struct voicing_features {
    float level_db = 0;        // RMS of the high-passed speech, dB at sample_scale
    float zero_crossings = 0;  // per half frame
    float amdf_ratio = 1;      // AMDF minimum over its maximum
    float rc1 = 0;             // first reflection coefficient (no pre-emphasis)
};
// Features of the half frame starting at hp[0] and e[0]; e must reach
// half_len + max_lag samples further.
voicing_features half_frame_features(const float* hp, const float* e);
bool discriminate_voicing(const voicing_features& f);

// ---- synthesis
class synthesiser {
public:
    // Speech for one frame's time, the parameters moving from prev to cur.
    void run(const frame_params& prev, const frame_params& cur, float* out);

private:
    void epoch(int len, bool voiced, float rms, const rc_array& rc, float* out);
    float noise();

    std::array<float, max_lag + frame_len> work_{};
    int carried_ = 0;                     // samples in work_ made for the next frame
    std::array<float, order> backward_{};  // lattice state
    float deemphasis_ = 0;
    uint32_t seed_ = 0x2545f491u;
};

}  // namespace lpc10

#endif
