// The sigma-delta modulator's loop filters, its plain one-decision-per-sample
// loop and its trellis search.
#include "dsp/sdm.h"

#include "zuv_i.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr unsigned k_max_order = 8;
constexpr unsigned k_stage_size = 2 * sdm_max_trellis_num;
constexpr unsigned k_hash_size = 128;
constexpr unsigned k_hist_bytes = sdm_max_trellis_lat / 8;
constexpr unsigned k_default_num = 8;
constexpr unsigned k_default_lat = 1024;
// Full scale maps to about plus or minus one half.
constexpr double k_input_scale = 1.0 / 4294967296.0 + 1.0 / 9223372036854775808.0;
constexpr zuv_sample_t k_one = ZUV_SAMPLE_MAX, k_zero = -ZUV_SAMPLE_MAX;

struct sdm_filter_t {
    double a[k_max_order];  // output weights
    double g[k_max_order];  // resonator feedback
    int32_t order;
    unsigned freq;  // lowest rate the filter is for
    const char* name;
    int trellis_order, trellis_num, trellis_lat;
};

#define SDM_CLANS4_A 1.27879853057675, 0.611303913722028, 0.128497083869344, 0.0093666962142173, 0, 0, 0, 0
#define SDM_SDM4_A 0.870691905361989, 0.356902669565715, 0.0790540396115068, 0.0074992217252051, 0, 0, 0, 0
#define SDM_ORDER4_G 0.000278489536971958, 0, 0.00178576750808173, 0, 0, 0, 0, 0
#define SDM_CLANS8_A                                                                                             \
    1.18730059129261, 0.566733317291325, 0.140117339676942, 0.0187599862200771, 0.00127685506908071,          \
        8.76397405988154e-06, -1.90294986721073e-06, -7.39020160622772e-08
#define SDM_SDM8_A                                                                                               \
    0.744453769826547, 0.269850507860307, 0.0616093616071757, 0.00952771711245796, 0.00102903114196526,       \
        6.63758229311911e-05, 2.91124056073927e-06, -4.29323230577427e-08
#define SDM_ORDER8_G                                                                                             \
    8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0, 0.00222035724073886, 0

// The filters for the higher rates keep the response the 2822400 Hz ones
// have relative to the rate, so their noise notches sit proportionally
// higher and the loop is exactly as stable.
#define SDM_RATE_ROWS(rate)                                                                                      \
    {{SDM_CLANS4_A}, {SDM_ORDER4_G}, 4, rate, "clans-4", 0, 0, 0},                                               \
        {{SDM_SDM4_A}, {SDM_ORDER4_G}, 4, rate, "sdm-4", 0, 0, 0},                                               \
        {{SDM_CLANS8_A}, {SDM_ORDER8_G}, 8, rate, "clans-8", 0, 0, 0},                                           \
        {{SDM_SDM8_A}, {SDM_ORDER8_G}, 8, rate, "sdm-8", 0, 0, 0}

const sdm_filter_t sdm_filters[] = {
    SDM_RATE_ROWS(11289600),
    SDM_RATE_ROWS(5644800),
    SDM_RATE_ROWS(2822400),
};

struct sdm_state_t {
    double state[k_max_order];
    double cost;
    uint32_t path;
    uint8_t next;
    uint8_t hist;
    uint8_t hist_used;
    sdm_state_t* parent;
    sdm_state_t* path_list;
};

struct sdm_trellis_t {
    sdm_state_t sdm[k_stage_size];
    sdm_state_t* act[sdm_max_trellis_num];
};

inline double step_plain(const sdm_filter_t& f, const double* s, double* n, double x, double y)
{
    const double* a = f.a;
    const double* g = f.g;
    n[0] = ((x - y) + s[0]) - g[0] * s[1];
    for (int k = 1; k < 7; ++k)
        n[k] = (s[k] + s[k - 1]) - g[k] * s[k + 1];
    n[7] = (s[7] + s[6]) - g[7] * s[6];
    return ((a[0] * n[0] + a[4] * n[4]) + (a[2] * n[2] + a[6] * n[6])) +
           ((a[1] * n[1] + a[5] * n[5]) + (a[3] * n[3] + a[7] * n[7]));
}

inline double step_trellis(const sdm_filter_t& f, const double* s, double* n, double x, double y)
{
    const double* a = f.a;
    const double* g = f.g;
    n[0] = ((s[0] + x) - g[0] * s[1]) - y;
    for (int k = 1; k < 7; ++k)
        n[k] = (s[k] + s[k - 1]) - g[k] * s[k + 1];
    n[7] = (s[7] + s[6]) - g[7] * s[6];
    const double t0 = (a[4] * n[4] + a[2] * n[2]) + a[6] * n[6];
    const double t1 = (a[5] * n[5] + a[3] * n[3]) + a[7] * n[7];
    return ((a[0] * n[0] + t0) + (t1 + a[1] * n[1])) + x;
}

}  // namespace

struct sdm_t {
    sdm_trellis_t trellis[2];
    sdm_state_t* path_hash[k_hash_size];
    uint8_t hist_free[k_stage_size];
    unsigned hist_fnum;
    uint32_t trellis_mask;
    unsigned trellis_num;
    unsigned trellis_lat;
    unsigned num_cands;
    unsigned pos;
    unsigned pending;
    unsigned draining;
    unsigned idx;
    const sdm_filter_t* filter;
    double prev_y;
    uint64_t conv_fail;
    uint8_t hist[k_stage_size][k_hist_bytes];
};

namespace {

inline unsigned get_bit(const uint8_t* h, unsigned i)
{
    return (h[i / 8] >> (i % 8)) & 1;
}

inline void put_bit(uint8_t* h, unsigned i, unsigned bit)
{
    h[i / 8] = uint8_t((h[i / 8] & ~(1u << (i % 8))) | (bit << (i % 8)));
}

// Inserts s into the sorted list after every entry of cost <= its own
// (strictly lower when before_equal), dropping the last when full.
void list_insert(sdm_state_t** list, unsigned& count, unsigned max, sdm_state_t* s, bool before_equal)
{
    unsigned at = 0;
    while (at < count && (before_equal ? list[at]->cost < s->cost : list[at]->cost <= s->cost))
        ++at;
    if (at >= max)
        return;
    const unsigned last = count < max ? count : max - 1;
    memmove(list + at + 1, list + at, (last - at) * sizeof *list);
    list[at] = s;
    if (count < max)
        ++count;
}

void list_remove(sdm_state_t** list, unsigned& count, sdm_state_t* s)
{
    for (unsigned i = 0; i < count; ++i)
        if (list[i] == s) {
            memmove(list + i, list + i + 1, (count - i - 1) * sizeof *list);
            --count;
            return;
        }
}

zuv_sample_t trellis_step(sdm_t* p, double x)
{
    sdm_trellis_t& c = p->trellis[p->idx];
    sdm_trellis_t& d = p->trellis[p->idx ^ 1];
    const sdm_filter_t& f = *p->filter;
    const unsigned next_pos = p->pos + 1 == p->trellis_lat ? 0 : p->pos + 1;
    const unsigned children = 2 * p->num_cands;

    // Expand every candidate by both decisions.
    for (unsigned i = 0; i < p->num_cands; ++i) {
        sdm_state_t* parent = c.act[i];
        for (unsigned b = 0; b < 2; ++b) {
            sdm_state_t& child = d.sdm[2 * i + b];
            const double e = step_trellis(f, parent->state, child.state, x, b ? 1.0 : -1.0);
            child.cost = e * e + parent->cost;
            child.path = ((parent->path << 1) | b) & p->trellis_mask;
            child.hist = parent->hist;
            child.parent = parent;
            child.next = parent->next;
            child.path_list = nullptr;
        }
        parent->hist_used = 0;
        parent->next = uint8_t(get_bit(p->hist[parent->hist], next_pos));
    }

    unsigned best = 0;
    for (unsigned i = 1; i < children; ++i)
        if (d.sdm[i].cost < d.sdm[best].cost)
            best = i;
    const unsigned best_next = d.sdm[best].next;
    for (unsigned i = 0; i < children; ++i)
        p->path_hash[d.sdm[i].path % k_hash_size] = nullptr;

    // Keep the cheapest candidates that agree with the best on the bit to
    // emit, one per path.
    unsigned kept = 0;
    const unsigned max = p->trellis_num;
    for (unsigned i = 0; i < children; ++i) {
        sdm_state_t* s = &d.sdm[i];
        if (s->next != best_next)
            continue;
        if (kept == max && !(s->cost < d.act[kept - 1]->cost))
            continue;
        sdm_state_t** link = &p->path_hash[s->path % k_hash_size];
        while (*link && (*link)->path != s->path)
            link = &(*link)->path_list;
        sdm_state_t* other = *link;
        if (!other) {
            s->path_list = p->path_hash[s->path % k_hash_size];
            p->path_hash[s->path % k_hash_size] = s;
            list_insert(d.act, kept, max, s, false);
        } else if (s->cost < other->cost) {
            // The cheaper of two equal paths takes the other's place in the chain.
            s->path_list = other->path_list;
            *link = s;
            list_remove(d.act, kept, other);
            list_insert(d.act, kept, max, s, true);
        }
    }

    const sdm_state_t* b = d.act[0];
    const unsigned bit = b->next;
    const double best_cost = b->cost;
    const size_t hist_len = (p->trellis_lat + 7) / 8;
    for (unsigned i = 0; i < kept; ++i) {
        sdm_state_t* s = d.act[i];
        sdm_state_t* parent = s->parent;
        if (parent->hist_used) {
            const uint8_t h = p->hist_free[--p->hist_fnum];
            memcpy(p->hist[h], p->hist[parent->hist], hist_len);
            s->hist = h;
        } else {
            parent->hist_used = 1;
            s->hist = parent->hist;
        }
        s->next = parent->next;
        s->cost -= best_cost;
        put_bit(p->hist[s->hist], p->pos, s->path & 1);
    }
    for (unsigned i = 0; i < p->num_cands; ++i)
        if (!c.act[i]->hist_used)
            p->hist_free[p->hist_fnum++] = c.act[i]->hist;
    if (kept < p->num_cands)
        ++p->conv_fail;

    p->num_cands = kept;
    p->idx ^= 1;
    p->pos = next_pos;
    return bit ? k_one : k_zero;
}

}  // namespace

sdm_t* sdm_init(const char* filter_name, unsigned freq, unsigned trellis_order, unsigned trellis_num,
                unsigned trellis_latency)
{
    if (trellis_order > sdm_max_trellis_order) {
        kwo_fail("trellis order too high (max %d)", int(sdm_max_trellis_order));
        return nullptr;
    }
    if (trellis_num > sdm_max_trellis_num) {
        kwo_fail("trellis size too high (max %d)", int(sdm_max_trellis_num));
        return nullptr;
    }
    if (trellis_latency > sdm_max_trellis_lat) {
        kwo_fail("trellis latency too high (max %d)", int(sdm_max_trellis_lat));
        return nullptr;
    }
    const sdm_filter_t* filter = nullptr;
    for (const sdm_filter_t& f : sdm_filters)
        if ((!filter_name || !strcmp(filter_name, f.name)) && f.freq <= freq) {
            filter = &f;
            break;
        }
    if (!filter) {
        kwo_fail("invalid filter name `%s'", filter_name ? filter_name : "");
        return nullptr;
    }

    void* mem = std::aligned_alloc(32, (sizeof(sdm_t) + 31) / 32 * 32);
    if (!mem)
        return nullptr;
    memset(mem, 0, sizeof(sdm_t));
    sdm_t* p = static_cast<sdm_t*>(mem);
    p->filter = filter;
    p->prev_y = 0;
    const unsigned order = trellis_order ? trellis_order : unsigned(filter->trellis_order);
    if (!order)
        return p;

    p->trellis_num = trellis_num ? trellis_num : filter->trellis_num ? unsigned(filter->trellis_num) : k_default_num;
    p->trellis_lat = trellis_latency ? trellis_latency
                     : filter->trellis_lat ? unsigned(filter->trellis_lat)
                                           : k_default_lat;
    // A 64-bit shift: an order of 32 keeps all 32 path bits.
    p->trellis_mask = uint32_t((uint64_t(1) << order) - 1);
    for (unsigned i = 0; i < 2 * p->trellis_num; ++i)
        p->hist_free[p->hist_fnum++] = uint8_t(i);
    sdm_state_t& start = p->trellis[0].sdm[0];
    p->trellis[0].act[0] = &start;
    start.hist = p->hist_free[--p->hist_fnum];
    p->num_cands = 1;
    return p;
}

int sdm_process(sdm_t* p, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* ilen, size_t* olen)
{
    const size_t n = *ilen < *olen ? *ilen : *olen;
    if (!p->trellis_mask) {
        const sdm_filter_t& f = *p->filter;
        double y = p->prev_y;
        unsigned idx = p->idx;
        sdm_state_t* st = p->trellis[0].sdm;
        for (size_t i = 0; i < n; ++i) {
            const double x = ibuf[i] * k_input_scale;
            const double v = step_plain(f, st[idx].state, st[idx ^ 1].state, x, y);
            const bool negative = std::signbit(v + x);
            y = negative ? -1.0 : 1.0;
            obuf[i] = negative ? k_zero : k_one;
            idx ^= 1;
        }
        p->prev_y = y;
        p->idx = idx;
        *ilen = *olen = n;
        return ZUV_SUCCESS;
    }
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        const zuv_sample_t bit = trellis_step(p, ibuf[i] * k_input_scale);
        if (p->pending < p->trellis_lat)
            ++p->pending;
        else
            obuf[out++] = bit;
    }
    *ilen = n;
    *olen = out;
    return ZUV_SUCCESS;
}

int sdm_drain(sdm_t* p, zuv_sample_t* obuf, size_t* olen)
{
    if (!p->trellis_mask) {
        *olen = 0;
        return ZUV_SUCCESS;
    }
    if (!p->draining && p->pending < p->trellis_lat) {
        for (unsigned i = p->pending; i < p->trellis_lat; ++i)
            trellis_step(p, 0);
    }
    p->draining = 1;
    const size_t n = *olen < p->pending ? *olen : p->pending;
    p->pending -= unsigned(n);
    for (size_t i = 0; i < n; ++i)
        obuf[i] = trellis_step(p, 0);
    *olen = n;
    return ZUV_SUCCESS;
}

void sdm_close(sdm_t* p)
{
    if (!p)
        return;
    if (p->conv_fail)
        kwo_warn("failed to converge %ld times", long(p->conv_fail));
    std::free(p);
}
