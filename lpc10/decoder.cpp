// The decoder: channel decoding with its error handling, one frame of
// look-ahead to settle voicing transitions and damaged pitch words, then
// synthesis.
#include "coder.h"
#include "lpc10.h"

#include <algorithm>
#include <new>

using namespace lpc10;

namespace {

// A decoded frame and what the look-ahead still has to settle.
struct received_frame {
    frame_params p;
    bool transition = false;     // the halves differ; which is voiced is settled later
    bool pitch_damaged = false;  // the pitch word was no valid word nor one bit from one
};

int bit_count(int v)
{
    int n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

int median3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Reads the pitch word into voicing and period: a valid word, else the
// nearest valid one, else a damaged voiced frame whose period the
// neighbours will decide.
void read_pitch_word(int word, received_frame& f)
{
    if (word == unvoiced_word)
        return;
    if (word == transition_word) {
        f.transition = true;
        return;
    }
    int best = -1, best_distance = 8, ties = 0;  // -1 and -2 stand for the two voicing words
    for (int i = -2; i < pitch_count; ++i) {
        const int candidate = i == -1 ? unvoiced_word : i == -2 ? transition_word : pitch_words[i];
        const int distance = bit_count(word ^ candidate);
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
            ties = 0;
        } else if (distance == best_distance) {
            ++ties;
        }
    }
    if (best == -1 && !ties)
        return;
    if (best == -2 && !ties) {
        f.transition = true;
        return;
    }
    f.p.voiced = {true, true};
    f.p.lag = pitch_lags[std::max(best, 0)];
    f.pitch_damaged = ties > 0 || best < 0;
}

}  // namespace

struct lpc10_decoder_state {
    synthesiser synth;
    received_frame older, current, newest;  // newest is the look-ahead
    frame_codes last_codes;                 // for repairing what protection cannot correct
    int last_voiced_lag = 60;

    received_frame receive(const int* bits);
    void settle_current();
};

received_frame lpc10_decoder_state::receive(const int* bits)
{
    frame_codes codes;
    unpack_frame(bits, codes);
    received_frame f;
    read_pitch_word(codes.pitch, f);
    const bool all_coefficients = f.transition || f.p.voiced[0];
    if (!all_coefficients) {
        // Correct the protected high bits; what cannot be corrected repeats
        // the last frame's value.
        const int last_parity = codes.rc[8] << 1 | (codes.rc[9] & 1);
        int* fields[5] = {&codes.rc[0], &codes.rc[1], &codes.rc[2], &codes.rms, &codes.rc[3]};
        const int parities[5] = {codes.rc[4], codes.rc[5], codes.rc[6], codes.rc[7], last_parity};
        const int repeats[5] = {last_codes.rc[0], last_codes.rc[1], last_codes.rc[2], last_codes.rms,
                                last_codes.rc[3]};
        for (int i = 0; i < 5; ++i) {
            int nibble = (*fields[i] >> 1) & 15;
            if (hamming_correct(nibble, parities[i]))
                *fields[i] = nibble << 1 | (*fields[i] & 1);
            else
                *fields[i] = repeats[i];
        }
        for (int i = 4; i < order; ++i)
            codes.rc[i] = 0;
    }
    f.p.rms = rms_level(codes.rms);
    const int coded = all_coefficients ? order : 4;
    for (int i = 0; i < coded; ++i)
        f.p.rc[i] = rc_level(i, codes.rc[i]);
    last_codes = codes;
    return f;
}

void lpc10_decoder_state::settle_current()
{
    received_frame& f = current;
    if (f.transition) {
        // The first half carries on from the last frame, the second changes.
        const bool first = older.p.voiced[1];
        f.p.voiced = {first, !first};
        if (first)
            f.p.lag = older.p.lag > 0 ? older.p.lag : last_voiced_lag;
        else
            f.p.lag = newest.p.lag > 0 && !newest.pitch_damaged ? newest.p.lag : last_voiced_lag;
    } else if (f.pitch_damaged && older.p.lag > 0 && newest.p.lag > 0) {
        f.p.lag = median3(older.p.lag, f.p.lag, newest.p.lag);
    } else if (f.pitch_damaged) {
        f.p.lag = last_voiced_lag;
    }
    if (f.p.lag > 0)
        last_voiced_lag = f.p.lag;
}

lpc10_decoder_state* kwo_lpc10_create_decoder_state()
{
    return new (std::nothrow) lpc10_decoder_state;
}

void kwo_lpc10_release(lpc10_decoder_state* st)
{
    delete st;
}

int kwo_lpc10_decode(const int* bits, float* speech, lpc10_decoder_state* st)
{
    st->older = st->current;
    st->current = st->newest;
    st->newest = st->receive(bits);
    st->settle_current();
    st->synth.run(st->older.p, st->current.p, speech);
    for (int i = 0; i < frame_len; ++i)
        speech[i] /= sample_scale;
    return 0;
}
