// The speexdsp resampler as a command, for comparing rate with it:
//
//   speex_resample QUALITY RATE IN OUT
//
// reads IN with libsndfile, resamples it to RATE Hz at speexdsp's QUALITY
// (0 to 10) and writes OUT in IN's format. The resampler's delay is skipped
// at the start and flushed at the end, so the output is time-aligned and as
// long as the input times the ratio.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sndfile.h>
#include <speex/speex_resampler.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: speex_resample QUALITY RATE IN OUT\n");
        return 1;
    }
    const int quality = atoi(argv[1]);
    const int out_rate = atoi(argv[2]);
    SF_INFO in_info{};
    SNDFILE* in = sf_open(argv[3], SFM_READ, &in_info);
    if (!in) {
        fprintf(stderr, "speex_resample: %s: %s\n", argv[3], sf_strerror(nullptr));
        return 2;
    }
    SF_INFO out_info = in_info;
    out_info.samplerate = out_rate;
    SNDFILE* out = sf_open(argv[4], SFM_WRITE, &out_info);
    if (!out) {
        fprintf(stderr, "speex_resample: %s: %s\n", argv[4], sf_strerror(nullptr));
        return 2;
    }
    const unsigned channels = (unsigned)in_info.channels;
    int error = 0;
    SpeexResamplerState* st =
        speex_resampler_init(channels, (spx_uint32_t)in_info.samplerate, (spx_uint32_t)out_rate,
                             quality, &error);
    if (!st) {
        fprintf(stderr, "speex_resample: %s\n", speex_resampler_strerror(error));
        return 2;
    }
    speex_resampler_skip_zeros(st);

    const spx_uint32_t block = 8192;
    std::vector<float> ibuf(block * channels), obuf(block * channels * 8 + 1024 * channels);
    const sf_count_t expected =
        (sf_count_t)((double)in_info.frames * out_rate / in_info.samplerate + 0.5);
    sf_count_t written = 0;
    int flush = speex_resampler_get_input_latency(st);
    for (;;) {
        spx_uint32_t got = (spx_uint32_t)sf_readf_float(in, ibuf.data(), block);
        if (got == 0 && flush > 0) {  // zeros push the last samples out
            got = (spx_uint32_t)std::min<int>(flush, (int)block);
            std::fill(ibuf.begin(), ibuf.begin() + got * channels, 0.f);
            flush -= (int)got;
        } else if (got == 0) {
            break;
        }
        spx_uint32_t in_len = got, out_len = (spx_uint32_t)(obuf.size() / channels);
        speex_resampler_process_interleaved_float(st, ibuf.data(), &in_len, obuf.data(), &out_len);
        const sf_count_t keep = std::min<sf_count_t>(out_len, expected - written);
        if (keep > 0)
            written += sf_writef_float(out, obuf.data(), keep);
    }
    speex_resampler_destroy(st);
    sf_close(out);
    sf_close(in);
    return 0;
}
