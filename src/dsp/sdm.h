// The sigma-delta modulator: PCM in, 1-bit decisions out as full-scale
// samples (bit 1 as ZUV_SAMPLE_MAX, bit 0 as -ZUV_SAMPLE_MAX). A plain mode
// makes one decision per sample from a noise-shaping loop filter; a trellis
// mode searches candidate bit sequences and emits each decision a fixed
// number of samples later.
#ifndef ZUV_SDM_H
#define ZUV_SDM_H

#include "zuv.h"

#include <cstddef>

struct sdm_t;

constexpr unsigned sdm_max_trellis_order = 32;
constexpr unsigned sdm_max_trellis_num = 32;
constexpr unsigned sdm_max_trellis_lat = 2048;

// filter_name absent takes the first filter for the rate; trellis settings
// of 0 take the filter's defaults (order 0: the plain mode). Absent, after a
// failure message, when the settings or the name are refused.
sdm_t* sdm_init(const char* filter_name, unsigned freq, unsigned trellis_order, unsigned trellis_num,
                unsigned trellis_latency);
int sdm_process(sdm_t* p, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* ilen, size_t* olen);
int sdm_drain(sdm_t* p, zuv_sample_t* obuf, size_t* olen);
void sdm_close(sdm_t* p);

#endif
