// G.721 and G.723 ADPCM. The blocks follow the recommendation's structure and
// its fixed-point arithmetic exactly, so that the coded bits interoperate:
// magnitudes in a log domain with 7 fractional bits, predictor products
// formed in the recommendation's small floating format (4-bit exponent,
// 6-bit mantissa), scale factors with 9 fractional bits (y) or 15 (yl).
#include "codecs/g72x.h"

#include "codecs/g711.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace {

// What sets the three rates apart: the quantiser's decision levels and, by
// code, the inverse quantiser's log magnitude, the scale factor multiplier
// W (at the scale of y) and the speed control value F.
struct g72x_rate_t {
    int code_bits;
    const short* levels;
    int level_count;
    const short* dqln;
    const int* w;
    const int* f;
};

// 32 kbit/s: codes 0..7 are positive magnitudes, 8..15 negative ones (15 the
// smallest), as the one's complement of the magnitude.
constexpr short k_721_levels[7] = {-124, 80, 178, 246, 300, 349, 400};
constexpr short k_721_dqln[16] = {-2048, 4, 135, 213, 273, 323, 373, 425,
                                  425, 373, 323, 273, 213, 135, 4, -2048};
constexpr int k_721_w[16] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                             35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
constexpr int k_721_f[16] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00,
                             0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

// 24 kbit/s.
constexpr short k_723_24_levels[3] = {8, 218, 331};
constexpr short k_723_24_dqln[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int k_723_24_w[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int k_723_24_f[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

// 40 kbit/s.
constexpr short k_723_40_levels[15] = {-122, -16, 68, 139, 198, 250, 298, 339,
                                       378, 413, 445, 475, 502, 527, 552};
constexpr short k_723_40_dqln[32] = {-2048, -66, 28, 104, 169, 224, 274, 318,
                                     358, 395, 429, 459, 488, 514, 539, 566,
                                     566, 539, 514, 488, 459, 429, 395, 358,
                                     318, 274, 224, 169, 104, 28, -66, -2048};
constexpr int k_723_40_w[32] = {448, 448, 768, 1248, 1280, 1312, 1856, 3200,
                                4512, 5728, 7008, 8960, 11456, 14080, 16928, 22272,
                                22272, 16928, 14080, 11456, 8960, 7008, 5728, 4512,
                                3200, 1856, 1312, 1280, 1248, 768, 448, 448};
constexpr int k_723_40_f[32] = {0, 0, 0, 0, 0, 0x200, 0x200, 0x200,
                                0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
                                0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200,
                                0x200, 0x200, 0x200, 0, 0, 0, 0, 0};

constexpr g72x_rate_t k_g721 = {4, k_721_levels, 7, k_721_dqln, k_721_w, k_721_f};
constexpr g72x_rate_t k_g723_24 = {3, k_723_24_levels, 3, k_723_24_dqln, k_723_24_w, k_723_24_f};
constexpr g72x_rate_t k_g723_40 = {5, k_723_40_levels, 15, k_723_40_dqln, k_723_40_w, k_723_40_f};

// Limits of the scale factors and of the second pole coefficient.
constexpr int k_yu_min = 544, k_yu_max = 5120;
constexpr int k_a2_limit = 12288;

// Bits needed for a non-negative value, at most 15: the exponent of the
// floating format and of the log conversion.
int exponent_of(int magnitude)
{
    return std::min(int(std::bit_width(unsigned(magnitude))), 15);
}

// A value in the floating format: sign, 4-bit exponent, 6-bit mantissa with
// its leading one; a negative value is the positive code minus 0x400. Zero
// is mantissa 32 with exponent 0.
short to_float_format(int magnitude, bool negative)
{
    const int exponent = magnitude ? exponent_of(magnitude) : 0;
    const int mantissa = magnitude ? (magnitude << 6) >> exponent : 32;
    return short((exponent << 6) + mantissa - (negative ? 0x400 : 0));
}

// FMULT: a predictor coefficient (16-bit, 14 fractional bits, here already
// taken to 14 bits) times a value in the floating format.
int fmult(int an, int srn)
{
    const int anmag = an > 0 ? an : (-an) & 0x1FFF;
    const int anexp = exponent_of(anmag) - 6;
    const int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
    const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    const int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;
    const int product = wanexp >= 0 ? (wanmant << wanexp) & 0x7FFF : wanmant >> -wanexp;
    return (an ^ srn) < 0 ? -product : product;
}

// Limits a value to what the 14-bit (mu-law) or 13-bit (A-law) G.711 tables take.
uint8_t ulaw_of_linear14(int value)
{
    return kwo_14linear2ulaw[size_t(std::clamp(value, -8192, 8191) + 8192)];
}

uint8_t alaw_of_linear13(int value)
{
    return kwo_13linear2alaw[size_t(std::clamp(value, -4096, 4095) + 4096)];
}

// The PCM byte one step lower or higher in value. Both mu-law zeros sit on
// the same step and a step onto zero keeps the starting sign; A-law has no
// zero. The ends saturate.
uint8_t ulaw_step(uint8_t code, bool lower)
{
    // Rank in value order: 0x00 (most negative) .. 0x7F (-0) = 127 = 0xFF (+0) .. 0x80 = 254.
    const bool positive = code & 0x80;
    const int rank = positive ? 127 + (0xFF - code) : code;
    const int next = std::clamp(rank + (lower ? -1 : 1), 0, 254);
    if (next == 127)
        return positive ? 0xFF : 0x7F;
    return uint8_t(next < 127 ? next : 0xFF - (next - 127));
}

uint8_t alaw_step(uint8_t code, bool lower)
{
    // With the even bits restored, bit 7 is the sign (set: positive) and the
    // rest the magnitude.
    const int a = code ^ 0x55;
    const int rank = (a & 0x80) ? 128 + (a & 0x7F) : 0x7F - a;
    const int next = std::clamp(rank + (lower ? -1 : 1), 0, 255);
    const int restored = next >= 128 ? 0x80 | (next - 128) : 0x7F - next;
    return uint8_t(restored ^ 0x55);
}

// The synchronous coding adjustment shared by both laws: sp is the PCM byte
// for the reconstruction and slx its expansion at the coder's scale.
int tandem_adjust(uint8_t sp, int slx, int se, int y, int i, int sign, const short* levels,
                  uint8_t (*step)(uint8_t, bool))
{
    const int id = kwo_g72x_quantize(slx - se, y, levels, sign - 1);
    if (id == i)
        return sp;
    // Flipping the sign bit orders the codes by the difference they stand for.
    const int im = i ^ sign, imx = id ^ sign;
    return step(sp, imx > im);
}

struct prediction_t {
    int sez;  // zero section's estimate
    int se;   // whole signal estimate
    int y;    // quantiser scale factor
};

prediction_t predict(const g72x_state* state)
{
    const int sezi = kwo_g72x_predictor_zero(state);
    return {sezi >> 1, (sezi + kwo_g72x_predictor_pole(state)) >> 1, kwo_g72x_step_size(state)};
}

// The reconstruction after code i and the state's adaptation to it; returns sr.
int reconstruct_and_adapt(const g72x_rate_t& rate, int i, const prediction_t& p, g72x_state* state)
{
    const int sign = 1 << (rate.code_bits - 1);
    const int dq = kwo_g72x_reconstruct(i & sign, rate.dqln[i], p.y);
    const int sr = dq < 0 ? p.se - (dq & 0x7FFF) : p.se + dq;
    const int dqsez = sr + p.sez - p.se;
    kwo_g72x_update(rate.code_bits, p.y, rate.w[i], rate.f[i], dq, sr, dqsez, state);
    return sr;
}

int encode(const g72x_rate_t& rate, int sl, int in_coding, g72x_state* state)
{
    switch (in_coding) {
    case KWO_G72X_ULAW: sl = kwo_ulaw2linear16[size_t(sl & 0xFF)] >> 2; break;
    case KWO_G72X_ALAW: sl = kwo_alaw2linear16[size_t(sl & 0xFF)] >> 2; break;
    case KWO_G72X_LINEAR: sl >>= 2; break;
    default: return -1;
    }
    const prediction_t p = predict(state);
    const int i = kwo_g72x_quantize(sl - p.se, p.y, rate.levels, rate.level_count);
    reconstruct_and_adapt(rate, i, p, state);
    return i;
}

int decode(const g72x_rate_t& rate, int code, int out_coding, g72x_state* state)
{
    if (out_coding != KWO_G72X_ULAW && out_coding != KWO_G72X_ALAW && out_coding != KWO_G72X_LINEAR)
        return -1;
    const int i = code & ((1 << rate.code_bits) - 1);
    const prediction_t p = predict(state);
    const int sr = reconstruct_and_adapt(rate, i, p, state);
    const int sign = 1 << (rate.code_bits - 1);
    switch (out_coding) {
    case KWO_G72X_ULAW: return kwo_g72x_tandem_adjust_ulaw(sr, p.se, p.y, i, sign, rate.levels);
    case KWO_G72X_ALAW: return kwo_g72x_tandem_adjust_alaw(sr, p.se, p.y, i, sign, rate.levels);
    default: return sr * 4;  // sr has a 14-bit range
    }
}

}  // namespace

void kwo_g72x_init_state(g72x_state* state)
{
    *state = g72x_state{};
    state->yl = 34816;
    state->yu = 544;
    for (short& dq : state->dq)
        dq = 32;
    for (short& sr : state->sr)
        sr = 32;
}

int kwo_g72x_predictor_zero(const g72x_state* state)
{
    int sezi = 0;
    for (int n = 0; n < 6; ++n)
        sezi += fmult(state->b[n] >> 2, state->dq[n]);
    return sezi;
}

int kwo_g72x_predictor_pole(const g72x_state* state)
{
    return fmult(state->a[1] >> 2, state->sr[1]) + fmult(state->a[0] >> 2, state->sr[0]);
}

int kwo_g72x_step_size(const g72x_state* state)
{
    if (state->ap >= 256)
        return state->yu;
    int y = int(state->yl >> 6);
    const int difference = state->yu - y;
    const int al = state->ap >> 2;
    if (difference > 0)
        y += (difference * al) >> 6;
    else if (difference < 0)
        y += (difference * al + 0x3F) >> 6;
    return y;
}

int kwo_g72x_quantize(int d, int y, const short* levels, int size)
{
    // LOG: |d| as exponent and 7-bit mantissa; SUBTB: less the scale.
    const int dqm = std::abs(d);
    const int exponent = exponent_of(dqm >> 1);
    const int mantissa = ((dqm << 7) >> exponent) & 0x7F;
    const int dln = (exponent << 7) + mantissa - (y >> 2);
    // QUAN: the magnitude is the number of levels at or below dln.
    const int i = int(std::upper_bound(levels, levels + size, dln) - levels);
    if (d < 0)
        return (size << 1) + 1 - i;
    // A positive zero is coded as the negative one: the all-zero code is never sent.
    return i ? i : (size << 1) + 1;
}

int kwo_g72x_reconstruct(int sign, int dqln, int y)
{
    const int dql = dqln + (y >> 2);  // ADDA
    if (dql < 0)
        return sign ? -0x8000 : 0;
    // ANTILOG: 4-bit exponent, 7-bit mantissa with its leading one restored.
    const int dex = (dql >> 7) & 15;
    const int dqt = 128 + (dql & 127);
    const int dq = dex <= 14 ? (dqt << 7) >> (14 - dex) : (dqt << 8) & 0x7FFF;
    return sign ? dq - 0x8000 : dq;
}

void kwo_g72x_update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez,
                     g72x_state* state)
{
    const int pk0 = dqsez < 0 ? 1 : 0;
    const int mag = dq & 0x7FFF;

    // TRANS: a large difference while the tone detector is set is a transition.
    const int ylint = int(state->yl >> 15);
    const int ylfrac = int(state->yl >> 10) & 0x1F;
    const int thr2 = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
    const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    const bool transition = state->td != 0 && mag > dqthr;

    // FUNCTW, FILTD, LIMB: the fast scale factor; FILTE: the slow one.
    state->yu = short(std::clamp(y + ((wi - y) >> 5), k_yu_min, k_yu_max));
    state->yl += state->yu + ((-state->yl) >> 6);

    int a2p = 0;
    if (transition) {
        // A modem signal: the predictor starts again.
        for (short& a : state->a)
            a = 0;
        for (short& b : state->b)
            b = 0;
    } else {
        const int pks1 = pk0 ^ state->pk[0];

        // UPA2, LIMC: second pole.
        a2p = state->a[1] - (state->a[1] >> 7);
        if (dqsez != 0) {
            const int fa1 = pks1 ? state->a[0] : -state->a[0];
            if (fa1 < -8191)
                a2p -= 0x100;
            else if (fa1 > 8191)
                a2p += 0xFF;
            else
                a2p += fa1 >> 5;
            if (pk0 ^ state->pk[1]) {
                if (a2p <= -12160)
                    a2p = -k_a2_limit;
                else if (a2p >= 12416)
                    a2p = k_a2_limit;
                else
                    a2p -= 0x80;
            } else if (a2p <= -12416) {
                a2p = -k_a2_limit;
            } else if (a2p >= 12160) {
                a2p = k_a2_limit;
            } else {
                a2p += 0x80;
            }
        }
        state->a[1] = short(a2p);

        // UPA1, LIMD: first pole, bounded by the second.
        int a1 = state->a[0] - (state->a[0] >> 8);
        if (dqsez != 0)
            a1 += pks1 ? -192 : 192;
        const int a1ul = 15360 - a2p;
        state->a[0] = short(std::clamp(a1, -a1ul, a1ul));

        // UPB: zeros, leaking faster at 40 kbit/s.
        const int leak = code_size == 5 ? 9 : 8;
        for (int n = 0; n < 6; ++n) {
            int b = state->b[n] - (state->b[n] >> leak);
            if (mag)
                b += (dq ^ state->dq[n]) >= 0 ? 128 : -128;
            state->b[n] = short(b);  // the recommendation's 16-bit register
        }
    }

    // FLOAT A and B, DELAY: the newest difference and reconstruction.
    for (int n = 5; n > 0; --n)
        state->dq[n] = state->dq[n - 1];
    state->dq[0] = to_float_format(mag, dq < 0);
    state->sr[1] = state->sr[0];
    if (sr > -32768)
        state->sr[0] = to_float_format(std::abs(sr), sr < 0);
    else
        state->sr[0] = to_float_format(0, true);
    state->pk[1] = state->pk[0];
    state->pk[0] = short(pk0);

    // TONE: a strongly negative second pole suggests a modem's tone.
    state->td = !transition && a2p < -11776 ? 1 : 0;

    // FILTA, FILTB, SUBTC, FILTC: adaptation speed.
    state->dms = short(state->dms + ((fi - state->dms) >> 5));
    state->dml = short(state->dml + (((fi << 2) - state->dml) >> 7));
    if (transition)
        state->ap = 256;
    else if (y < 1536 || state->td == 1 ||
             std::abs((state->dms << 2) - state->dml) >= (state->dml >> 3))
        state->ap = short(state->ap + ((0x200 - state->ap) >> 4));
    else
        state->ap = short(state->ap + ((-state->ap) >> 4));
}

int kwo_g72x_tandem_adjust_ulaw(int sr, int se, int y, int i, int sign, const short* levels)
{
    if (sr <= -32768)
        sr = 0;
    const uint8_t sp = ulaw_of_linear14(sr);
    return tandem_adjust(sp, kwo_ulaw2linear16[sp] >> 2, se, y, i, sign, levels, ulaw_step);
}

int kwo_g72x_tandem_adjust_alaw(int sr, int se, int y, int i, int sign, const short* levels)
{
    if (sr <= -32768)
        sr = -1;
    const uint8_t sp = alaw_of_linear13(sr >> 1);
    return tandem_adjust(sp, kwo_alaw2linear16[sp] >> 2, se, y, i, sign, levels, alaw_step);
}

int kwo_g721_encoder(int sl, int in_coding, g72x_state* state)
{
    return encode(k_g721, sl, in_coding, state);
}

int kwo_g723_24_encoder(int sl, int in_coding, g72x_state* state)
{
    return encode(k_g723_24, sl, in_coding, state);
}

int kwo_g723_40_encoder(int sl, int in_coding, g72x_state* state)
{
    return encode(k_g723_40, sl, in_coding, state);
}

int kwo_g721_decoder(int code, int out_coding, g72x_state* state)
{
    return decode(k_g721, code, out_coding, state);
}

int kwo_g723_24_decoder(int code, int out_coding, g72x_state* state)
{
    return decode(k_g723_24, code, out_coding, state);
}

int kwo_g723_40_decoder(int code, int out_coding, g72x_state* state)
{
    return decode(k_g723_40, code, out_coding, state);
}
