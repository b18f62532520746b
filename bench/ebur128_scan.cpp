// A loudness scanner built on libebur128 alone, the peer of r128 in
// bench/r128.sh:
//
//   ebur128_scan FILE
//
// reads FILE with libsndfile and prints the same figures r128 does (the
// windowed maxima read ten times a second, as r128 reads them), so that the
// two do the same work.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <ebur128.h>
#include <sndfile.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: ebur128_scan FILE\n");
        return 1;
    }
    SF_INFO info{};
    SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
    if (!in) {
        fprintf(stderr, "ebur128_scan: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 2;
    }
    const unsigned channels = (unsigned)info.channels;
    ebur128_state* st = ebur128_init(channels, (unsigned long)info.samplerate,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S |
                                         EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    if (!st) {
        fprintf(stderr, "ebur128_scan: can't measure this\n");
        return 2;
    }
    const sf_count_t update = std::max(1, (info.samplerate + 5) / 10);
    std::vector<float> block((size_t)update * channels);
    double momentary_max = -HUGE_VAL, short_term_max = -HUGE_VAL, v;
    for (sf_count_t got; (got = sf_readf_float(in, block.data(), update)) > 0;) {
        ebur128_add_frames_float(st, block.data(), (size_t)got);
        if (ebur128_loudness_momentary(st, &v) == EBUR128_SUCCESS)
            momentary_max = std::max(momentary_max, v);
        if (ebur128_loudness_shortterm(st, &v) == EBUR128_SUCCESS)
            short_term_max = std::max(short_term_max, v);
    }
    double integrated, range, true_peak = 0, sample_peak = 0;
    ebur128_loudness_global(st, &integrated);
    ebur128_loudness_range(st, &range);
    for (unsigned c = 0; c < channels; ++c) {
        ebur128_true_peak(st, c, &v);
        true_peak = std::max(true_peak, v);
        ebur128_sample_peak(st, c, &v);
        sample_peak = std::max(sample_peak, v);
    }
    printf("Integrated loudness %7.1f LUFS\nLoudness range      %7.1f LU\n"
           "True peak           %7.1f dBTP\nSample peak         %7.1f dBFS\n"
           "Momentary max       %7.1f LUFS\nShort-term max      %7.1f LUFS\n",
           integrated, range, 20 * log10(true_peak), 20 * log10(sample_peak), momentary_max,
           short_term_max);
    ebur128_destroy(&st);
    sf_close(in);
    return 0;
}
