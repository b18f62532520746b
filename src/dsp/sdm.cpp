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

// Loop filters, searched in this order: the first whose name matches and
// whose rate is at most the input's. Within one rate the clans and sdm rows
// of an order share their resonators g. The 2822400 Hz order-4 and order-8
// rows are hand-tuned; the others come from scripts/sdm_design.py, which
// places the noise zeros in the audio band for each rate.
// clang-format off
const sdm_filter_t sdm_filters[] = {
    {{1.3003889895486616, 0.6441712782361453, 0.11162051542744478, 0.017754555501480952, 0, 0, 0, 0},
     {1.740741406891838e-05, 0, 0.00011168528440923421, 0, 0, 0, 0, 0},
     4, 11289600, "clans-4", 0, 0, 0},
    {{0.8696203315659399, 0.3579796180125654, 0.08023259955082374, 0.008061062236776427, 0, 0, 0, 0},
     {1.740741406891838e-05, 0, 0.00011168528440923421, 0, 0, 0, 0, 0},
     4, 11289600, "sdm-4", 0, 0, 0},
    {{1.2110715299363521, 0.5092157778752755, 0.1321500283841921, 0.014058960379219776, 0.0017291630608024641, 0, 0,
      0},
     {0, 4.366710185552357e-05, 0, 0.00012367571178517622, 0, 0, 0, 0},
     5, 11289600, "clans-5", 0, 0, 0},
    {{0.8402482851323265, 0.3419915265652538, 0.08277701894719235, 0.011779287544809868, 0.0007763866133801427, 0, 0,
      0},
     {0, 4.366710185552357e-05, 0, 0.00012367571178517622, 0, 0, 0, 0},
     5, 11289600, "sdm-5", 0, 0, 0},
    {{1.2412183603010645, 0.5947520088791283, 0.11974233450610527, 0.021314608004723044, 0.001385684494288891,
      0.00013595067816691653, 0, 0},
     {8.57497805948761e-06, 0, 6.584410492905202e-05, 0, 0.00013095648585692479, 0, 0, 0},
     6, 11289600, "clans-6", 0, 0, 0},
    {{0.8086482411760416, 0.3202549110040086, 0.07852766361043574, 0.012465950709099548, 0.0012105694551285385,
      5.508336969236854e-05, 0, 0},
     {8.57497805948761e-06, 0, 6.584410492905202e-05, 0, 0.00013095648585692479, 0, 0, 0},
     6, 11289600, "sdm-6", 0, 0, 0},
    {{1.1846469414081815, 0.5239433966926272, 0.13379935412310648, 0.018335994463426767, 0.002302966169639685,
      0.00011774663570595643, 8.901070243691223e-06, 0},
     {0, 2.480548485324847e-05, 0, 8.281378443642441e-05, 0, 0.00013567201695298837, 0, 0},
     7, 11289600, "clans-7", 0, 0, 0},
    {{0.7758113546221947, 0.2965665689692755, 0.07173282696078062, 0.011786013537336555, 0.0013075454401399642,
      9.095036803945249e-05, 2.949201561600465e-06, 0},
     {0, 2.480548485324847e-05, 0, 8.281378443642441e-05, 0, 0.00013567201695298837, 0, 0},
     7, 11289600, "sdm-7", 0, 0, 0},
    {{1.1565470826737405, 0.5428845684633544, 0.12523978545484196, 0.0207633455275362, 0.002096049444995201,
      0.00018439938892978795, 7.553721096946841e-06, 4.0532248791670077e-07},
     {5.067386116184173e-06, 0, 4.1594017103129116e-05, 0, 9.558738377093185e-05, 0, 0.0001388879946813655, 0},
     8, 11289600, "clans-8", 0, 0, 0},
    {{0.7420728186394783, 0.2723214100604592, 0.06407638247443599, 0.010515550834117345, 0.0012296881116950606,
      9.929616659207755e-05, 5.1195972168285966e-06, 1.2013777570266372e-07},
     {5.067386116184173e-06, 0, 4.1594017103129116e-05, 0, 9.558738377093185e-05, 0, 0.0001388879946813655, 0},
     8, 11289600, "sdm-8", 0, 0, 0},
    {{1.3002969843421268, 0.6436037657773341, 0.11083989843011195, 0.017605408185284336, 0, 0, 0, 0},
     {6.963208048348866e-05, 0, 0.00044684094317886975, 0, 0, 0, 0, 0},
     4, 5644800, "clans-4", 0, 0, 0},
    {{0.8694311852465706, 0.35744085189218383, 0.07989201144281077, 0.00793494861922317, 0, 0, 0, 0},
     {6.963208048348866e-05, 0, 0.00044684094317886975, 0, 0, 0, 0, 0},
     4, 5644800, "sdm-4", 0, 0, 0},
    {{1.2104522548493795, 0.5078085000261185, 0.13170118516907658, 0.01387791350667177, 0.001693649984933507, 0, 0, 0},
     {0, 0.00017468366294760954, 0, 0.0004948252352983852, 0, 0, 0, 0},
     5, 5644800, "clans-5", 0, 0, 0},
    {{0.8400004830620942, 0.34129079057603917, 0.082284380550778, 0.011639442033264566, 0.0007447713787875149, 0, 0,
      0},
     {0, 0.00017468366294760954, 0, 0.0004948252352983852, 0, 0, 0, 0},
     5, 5644800, "sdm-5", 0, 0, 0},
    {{1.2412168072901757, 0.5944911725337717, 0.11915948785970643, 0.02110958291194349, 0.001363936169096956,
      0.00013055980048288542, 0, 0},
     {3.430050048750654e-05, 0, 0.000263411106711303, 0, 0.0005239631671921277, 0, 0, 0},
     6, 5644800, "clans-6", 0, 0, 0},
    {{0.8083425960388428, 0.3193988717703213, 0.07796303990338575, 0.012259038723236346, 0.0011777028713512057,
      5.0130947302214064e-05, 0, 0},
     {3.430050048750654e-05, 0, 0.000263411106711303, 0, 0.0005239631671921277, 0, 0, 0},
     6, 5644800, "sdm-6", 0, 0, 0},
    {{1.1886670882718162, 0.5302321496246386, 0.1303095500014342, 0.01842351793811517, 0.0021977589610933505,
      0.00011677313048598297, 8.05147628038318e-06, 0},
     {0, 9.922686209278777e-05, 0, 0.00033131000954495697, 0, 0.0005428353529544569, 0, 0},
     7, 5644800, "clans-7", 0, 0, 0},
    {{0.7754482863852097, 0.2955606850616696, 0.07106730037332198, 0.011570525102006415, 0.0012579046689913864,
      8.596983602402466e-05, 2.42208575484693e-06, 0},
     {0, 9.922686209278777e-05, 0, 0.00033131000954495697, 0, 0.0005428353529544569, 0, 0},
     7, 5644800, "sdm-7", 0, 0, 0},
    {{1.2032968628343648, 0.5917416050908111, 0.12080641733101352, 0.0229488648887189, 0.001953649025831453,
      0.00020510954053535617, 6.954053186554373e-06, 4.5337449651631396e-07},
     {2.0269749893514572e-05, 0, 0.00016638990977415745, 0, 0.00038242264114907604, 0, 0.0005557063298815343, 0},
     8, 5644800, "clans-8", 0, 0, 0},
    {{0.7416525764614237, 0.27117064070935004, 0.06335405180348948, 0.010267261386400533, 0.00118157864202503,
      9.170064186458493e-05, 4.600952682201979e-06, 8.033927152567277e-08},
     {2.0269749893514572e-05, 0, 0.00016638990977415745, 0, 0.00038242264114907604, 0, 0.0005557063298815343, 0},
     8, 5644800, "sdm-8", 0, 0, 0},
    {{1.27879853057675, 0.611303913722028, 0.128497083869344, 0.0093666962142173, 0, 0, 0, 0},
     {0.000278489536971958, 0, 0.00178576750808173, 0, 0, 0, 0, 0},
     4, 2822400, "clans-4", 0, 0, 0},
    {{0.870691905361989, 0.356902669565715, 0.0790540396115068, 0.0074992217252051, 0, 0, 0, 0},
     {0.000278489536971958, 0, 0.00178576750808173, 0, 0, 0, 0, 0},
     4, 2822400, "sdm-4", 0, 0, 0},
    {{1.209286255509865, 0.5046475676564862, 0.12972559258495275, 0.013406911660356595, 0.0015509314368113395, 0, 0,
      0},
     {0, 0.0006989788308265143, 0, 0.0019812612121687416, 0, 0, 0, 0},
     5, 2822400, "clans-5", 0, 0, 0},
    {{0.8390084268567533, 0.33848565830415994, 0.08031473120630575, 0.011083730440397004, 0.0006210083346900404, 0, 0,
      0},
     {0, 0.0006989788308265143, 0, 0.0019812612121687416, 0, 0, 0, 0},
     5, 2822400, "sdm-5", 0, 0, 0},
    {{1.2412058622398083, 0.5935021943935385, 0.11700353504884983, 0.020345501110486715, 0.0012860695522314315,
      0.00010998253935100702, 0, 0},
     {0.00013721141462898234, 0, 0.0010541997295340326, 0, 0.0020980506953496565, 0, 0, 0},
     6, 2822400, "clans-6", 0, 0, 0},
    {{0.8071189531283842, 0.31597217096853475, 0.07570640398254583, 0.011438966140403342, 0.0010492826142812829,
      3.142004512077236e-05, 0, 0},
     {0.00013721141462898234, 0, 0.0010541997295340326, 0, 0.0020980506953496565, 0, 0, 0},
     6, 2822400, "sdm-6", 0, 0, 0},
    {{1.1776725092177038, 0.5098525514295691, 0.13281687989107918, 0.017012035496198775, 0.0020989955192259675,
      9.622180889953543e-05, 6.281170664421487e-06, 0},
     {0, 0.00039698622785780516, 0, 0.0013261186053522595, 0, 0.002173700694460354, 0, 0},
     7, 2822400, "clans-7", 0, 0, 0},
    {{0.7739947390352508, 0.2915343375483789, 0.0684086495109675, 0.01071809774677975, 0.0010655673769884373,
      6.717371996034904e-05, 5.648738539502367e-07, 0},
     {0, 0.00039698622785780516, 0, 0.0013261186053522595, 0, 0.002173700694460354, 0, 0},
     7, 2822400, "sdm-7", 0, 0, 0},
    {{1.18730059129261, 0.566733317291325, 0.140117339676942, 0.0187599862200771, 0.00127685506908071,
      8.76397405988154e-06, -1.90294986721073e-06, -7.39020160622772e-08},
     {8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0, 0.00222035724073886, 0},
     8, 2822400, "clans-8", 0, 0, 0},
    {{0.744453769826547, 0.269850507860307, 0.0616093616071757, 0.00952771711245796, 0.00102903114196526,
      6.63758229311911e-05, 2.91124056073927e-06, -4.29323230577427e-08},
     {8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0, 0.00222035724073886, 0},
     8, 2822400, "sdm-8", 0, 0, 0},
};
// clang-format on

struct sdm_state_t {
    double state[k_max_order];
    double cost;
    uint32_t path;
    uint8_t next;
    uint8_t hist;
    uint8_t hist_used;
};

struct sdm_trellis_t {
    sdm_state_t sdm[k_stage_size];
    sdm_state_t* act[sdm_max_trellis_num];
};

// Two doubles handled as one value: the step below works on neighbouring
// pairs of integrators, as two-lane vector arithmetic where the machine has
// it. Each lane's operations are the scalar ones, so the result is the same.
typedef double pair_t __attribute__((vector_size(16)));

inline pair_t load_pair(const double* v)
{
    pair_t r;
    memcpy(&r, v, sizeof r);
    return r;
}

inline void store_pair(double* v, pair_t r)
{
    memcpy(v, &r, sizeof r);
}

// One step of the loop filter from state s into n with input x and the
// previous decision y; returns the weighted sum of the new state, which
// with x added is what the quantiser sees. The integrators go in pairs
// (0, 1), (2, 3), (4, 5), (6, 7), each updated as
// (s[k] + s[k - 1]) - g[k] s[k + 1] with x - y standing in for s[-1] and
// s6 for s[8]; the sum is grouped as ((a0 n0 + a4 n4) + (a2 n2 + a6 n6)) +
// ((a1 n1 + a5 n5) + (a3 n3 + a7 n7)), the even terms in one lane and the
// odd in the other. The pairs stay in registers from update to sum.
inline double step_plain(const sdm_filter_t& f, const double* s, double* n, double x, double y)
{
    const double* a = f.a;
    const double* g = f.g;
    const pair_t n01 = (load_pair(s) + pair_t{x - y, s[0]}) - load_pair(g) * load_pair(s + 1);
    const pair_t n23 = (load_pair(s + 2) + load_pair(s + 1)) - load_pair(g + 2) * load_pair(s + 3);
    const pair_t n45 = (load_pair(s + 4) + load_pair(s + 3)) - load_pair(g + 4) * load_pair(s + 5);
    const pair_t n67 = (load_pair(s + 6) + load_pair(s + 5)) - load_pair(g + 6) * pair_t{s[7], s[6]};
    store_pair(n, n01);
    store_pair(n + 2, n23);
    store_pair(n + 4, n45);
    store_pair(n + 6, n67);
    const pair_t sum =
        (load_pair(a) * n01 + load_pair(a + 4) * n45) + (load_pair(a + 2) * n23 + load_pair(a + 6) * n67);
    return sum[0] + sum[1];
}

}  // namespace

struct sdm_t {
    sdm_trellis_t trellis[2];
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
    // Each candidate's next filter state, shared by both of its children.
    double stepped[sdm_max_trellis_num][k_max_order];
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

zuv_sample_t trellis_step(sdm_t* p, double x)
{
    sdm_trellis_t& c = p->trellis[p->idx];
    sdm_trellis_t& d = p->trellis[p->idx ^ 1];
    const sdm_filter_t& f = *p->filter;
    const unsigned next_pos = p->pos + 1 == p->trellis_lat ? 0 : p->pos + 1;
    const unsigned parents = p->num_cands;
    const unsigned children = 2 * parents;

    // Expand every candidate by both decisions. The filter runs the same
    // recursion as the plain loop: the state advances with the candidate's
    // own last decision, and a child is scored by its quantisation error,
    // the distance between its decision and what the quantiser sees. The
    // children live in these arrays; only the kept ones become records.
    double cost[k_stage_size];
    uint32_t path[k_stage_size];
    uint8_t emits[sdm_max_trellis_num] = {};  // the bit each parent's children would emit
    for (unsigned i = 0; i < parents; ++i) {
        sdm_state_t* parent = c.act[i];
        const double y = parent->path & 1 ? 1.0 : -1.0;
        const double v = step_plain(f, parent->state, p->stepped[i], x, y) + x;
        cost[2 * i] = (v + 1.0) * (v + 1.0) + parent->cost;
        cost[2 * i + 1] = (v - 1.0) * (v - 1.0) + parent->cost;
        path[2 * i] = (parent->path << 1) & p->trellis_mask;
        path[2 * i + 1] = ((parent->path << 1) | 1) & p->trellis_mask;
        emits[i] = parent->next;
        parent->hist_used = 0;
        parent->next = uint8_t(get_bit(p->hist[parent->hist], next_pos));
    }
    unsigned best = 0;
    double best_cost = cost[0];
    for (unsigned j = 1; j < children; ++j) {
        const bool lower = cost[j] < best_cost;
        best = lower ? j : best;
        best_cost = lower ? cost[j] : best_cost;
    }
    const unsigned best_next = emits[best / 2];

    // Of the children that agree with the best on the bit to emit, one per
    // path: the cheapest, the first in child order on ties. Two children
    // share a path only when they make the same decision and their parents'
    // paths differ in the top bit alone; the parents' paths are distinct, so
    // a parent has at most one such twin, found by hashing the parents.
    bool alive[k_stage_size];
    for (unsigned j = 0; j < children; ++j)
        alive[j] = emits[j / 2] == best_next;
    constexpr uint8_t none = 0xff;
    uint8_t bucket[k_hash_size], chain[sdm_max_trellis_num];
    memset(bucket, none, sizeof bucket);
    const uint32_t low = p->trellis_mask >> 1;
    for (unsigned i = 0; i < parents; ++i) {
        const uint32_t key = c.act[i]->path & low;
        uint8_t& head = bucket[key % k_hash_size];
        unsigned twin = head;
        while (twin != none && (c.act[twin]->path & low) != key)
            twin = chain[twin];
        if (twin == none) {
            chain[i] = head;
            head = uint8_t(i);
            continue;
        }
        for (unsigned b = 0; b < 2; ++b) {
            const unsigned first = 2 * twin + b, second = 2 * i + b;
            if (alive[first] && alive[second])
                alive[cost[second] < cost[first] ? first : second] = false;
        }
    }

    // The cheapest of those, sorted by cost (child order on ties). Each
    // parent's better child comes first: in parent order those are nearly
    // sorted already, and most worse children then fail the first test.
    const unsigned max = p->trellis_num;
    double kept_cost[sdm_max_trellis_num];
    uint8_t kept_child[sdm_max_trellis_num] = {};
    unsigned kept = 0;
    for (unsigned pass = 0; pass < 2; ++pass)
        for (unsigned i = 0; i < parents; ++i) {
            const unsigned j = 2 * i + ((cost[2 * i + 1] < cost[2 * i]) ^ pass);
            const double cj = cost[j];
            if (!alive[j] || (kept == max && !(cj < kept_cost[max - 1])))
                continue;
            unsigned at = kept < max ? kept++ : max - 1;
            for (; at > 0 && (kept_cost[at - 1] > cj || (kept_cost[at - 1] == cj && kept_child[at - 1] > j));
                 --at) {
                kept_cost[at] = kept_cost[at - 1];
                kept_child[at] = kept_child[at - 1];
            }
            kept_cost[at] = cj;
            kept_child[at] = uint8_t(j);
        }

    // The kept children become the next stage's candidates, their costs
    // relative to the best. A parent's history goes to its first kept
    // child and is copied for a second.
    const unsigned bit = emits[kept_child[0] / 2];
    const size_t hist_len = (p->trellis_lat + 7) / 8;
    for (unsigned i = 0; i < kept; ++i) {
        const unsigned j = kept_child[i];
        sdm_state_t* parent = c.act[j / 2];
        sdm_state_t* s = &d.sdm[i];
        memcpy(s->state, p->stepped[j / 2], sizeof s->state);
        s->cost = kept_cost[i] - kept_cost[0];
        s->path = path[j];
        if (parent->hist_used) {
            const uint8_t h = p->hist_free[--p->hist_fnum];
            memcpy(p->hist[h], p->hist[parent->hist], hist_len);
            s->hist = h;
        } else {
            parent->hist_used = 1;
            s->hist = parent->hist;
        }
        s->next = parent->next;
        put_bit(p->hist[s->hist], p->pos, j & 1);
        d.act[i] = s;
    }
    for (unsigned i = 0; i < parents; ++i)
        if (!c.act[i]->hist_used)
            p->hist_free[p->hist_fnum++] = c.act[i]->hist;
    if (kept < parents)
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

    p->trellis_num = trellis_num           ? trellis_num
                     : filter->trellis_num ? unsigned(filter->trellis_num)
                                           : k_default_num;
    p->trellis_lat = trellis_latency       ? trellis_latency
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
