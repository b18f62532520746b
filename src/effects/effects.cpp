// Effects: creating and configuring effect instances, building a chain of
// them, moving samples through the chain, and the registry of effect handlers.
//
// An added effect occupies one slot of the chain: an array of `flows` instance
// records. An effect that handles all channels at once has one flow working on
// interleaved frames; any other effect has one flow per channel, each working
// on one channel's consecutive samples. A slot's output buffer is laid out for
// its successor: interleaved when the successor has one flow, otherwise planar,
// split into `flows` equal regions with channel c's samples in region c.
#include "zuv_i.h"

#include "effects/flow_team.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#define ZUV_EFFECT(name) const zuv_effect_handler_t* kwo_##name##_effect_fn(void);
#include "effects/effects.h"
#undef ZUV_EFFECT

namespace {

const zuv_effect_fn_t s_effect_fns[] = {
#define ZUV_EFFECT(name) kwo_##name##_effect_fn,
#include "effects/effects.h"
#undef ZUV_EFFECT
    nullptr};

// ------------------------------------------------------- default operations

int default_getopts(zuv_effect_t* effp, int argc, char**)
{
    return argc == 1 ? ZUV_SUCCESS : kwo_usage(effp);
}

int default_function(zuv_effect_t*)
{
    return ZUV_SUCCESS;
}

int default_drain(zuv_effect_t*, zuv_sample_t*, size_t* osamp)
{
    *osamp = 0;
    return ZUV_EOF;
}

// ----------------------------------------------------------------- helpers

// Makes room for one more slot; the table grows 8 slots at a time.
void grow_table(zuv_effects_chain_t* chain, const char* caller)
{
    if (chain->length < chain->table_size)
        return;
    chain->table_size += 8;
    kwo_debug("%s: extending effects table, new size = %lu", caller,
              (unsigned long)chain->table_size);
    chain->effects = static_cast<zuv_effect_t**>(
        kwo_realloc(chain->effects, chain->table_size * sizeof *chain->effects));
}

void* copy_priv(const void* priv, size_t size)
{
    void* copy = kwo_malloc(size);
    if (size)
        memcpy(copy, priv, size);
    return copy;
}

size_t pending(const zuv_effect_t* effp)
{
    return effp->oend - effp->obeg;
}

// Interleaved `from` to planar `to`: channel c of frame k goes to region c.
void deinterleave(size_t flows, size_t length, const zuv_sample_t* from, zuv_sample_t* to,
                  size_t bufsiz, size_t offset)
{
    const size_t frames = length / flows;
    const size_t region = bufsiz / flows;
    if (flows == 1) {
        memcpy(to + offset, from, frames * sizeof *to);
        return;
    }
    if (flows == 2) {  // stereo, by far the commonest, in one pass the compiler can widen
        zuv_sample_t* left = to + offset / 2;
        zuv_sample_t* right = to + region + offset / 2;
        for (size_t k = 0; k < frames; ++k) {
            left[k] = from[2 * k];
            right[k] = from[2 * k + 1];
        }
        return;
    }
    for (size_t c = 0; c < flows; ++c) {
        zuv_sample_t* dest = to + c * region + offset / flows;
        for (size_t k = 0; k < frames; ++k)
            dest[k] = from[k * flows + c];
    }
}

// Planar `from` (starting at `offset` counted over all channels) to interleaved `to`.
void interleave(size_t flows, size_t length, const zuv_sample_t* from, size_t bufsiz,
                size_t offset, zuv_sample_t* to)
{
    const size_t frames = length / flows;
    const size_t region = bufsiz / flows;
    if (flows == 1) {
        memcpy(to, from + offset, frames * sizeof *to);
        return;
    }
    if (flows == 2) {
        const zuv_sample_t* left = from + offset / 2;
        const zuv_sample_t* right = from + region + offset / 2;
        for (size_t k = 0; k < frames; ++k) {
            to[2 * k] = left[k];
            to[2 * k + 1] = right[k];
        }
        return;
    }
    for (size_t k = 0; k < frames; ++k)
        for (size_t c = 0; c < flows; ++c)
            *to++ = from[c * region + offset / flows + k];
}

// ------------------------------------------------------------- the scheduler

}  // namespace

// Below this, waking the threads costs about as much as they save.
double kwo_min_parallel_seconds = 15e-6;

namespace {

// What the scheduler learns about each slot while it runs: how long its
// flows take per sample, from the blocks it ran on one thread.
struct slot_cost {
    double seconds = 0;
    size_t samples = 0;
    unsigned measured = 0;  // serial blocks timed so far
    size_t shared = 0;      // blocks shared by a team
};

// The ranges of the counts the flows consumed and produced.
struct flow_counts {
    size_t idone_min = SIZE_MAX, idone_max = 0;
    size_t odone_min = SIZE_MAX, odone_max = 0;
    int failed = 0;

    void merge(const flow_counts& o)
    {
        idone_min = std::min(idone_min, o.idone_min);
        idone_max = std::max(idone_max, o.idone_max);
        odone_min = std::min(odone_min, o.odone_min);
        odone_max = std::max(odone_max, o.odone_max);
        failed |= o.failed;
    }
    bool symmetric() const { return idone_min == idone_max && odone_min == odone_max; }
};

constexpr unsigned k_max_team = 64;

// How far a team has got with the flows of one slot of a row.
struct row_progress {
    std::atomic<unsigned char>* taken;          // one a flow: taken by a member
    alignas(64) std::atomic<unsigned> done{0};  // flows finished
};

struct flow_context {
    zuv_effects_chain_t* chain;
    size_t bufsiz;
    unsigned threads;  // 1 unless flows may run side by side
    slot_cost* costs;  // one per slot
    // For a team working on a row: the counts of each member on each slot
    // of it, and each slot's progress.
    flow_counts* row_counts;
    row_progress* progress;
};

// True when slot n's own layout (one flow or several) differs from the
// layout its successor wants its output in.
bool layout_changes(const zuv_effects_chain_t* chain, size_t n)
{
    const bool single = chain->effects[n]->flows == 1;
    const bool successor_single = n + 1 == chain->length || chain->effects[n + 1]->flows == 1;
    return single != successor_single;
}

size_t successor_flows(const zuv_effects_chain_t* chain, size_t n)
{
    return n + 1 < chain->length ? chain->effects[n + 1]->flows : 1;
}

// Where the flows of a per-channel slot find their input and output.
struct flow_span {
    const zuv_sample_t* ibase;
    zuv_sample_t* obase;
    size_t region;
    size_t ioffset, ooffset;
    size_t ishare, oshare;
};

// The span of per-channel slot n when `fed` samples wait in its predecessor.
flow_span span_for(const flow_context& ctx, size_t n, size_t fed)
{
    zuv_effects_chain_t* chain = ctx.chain;
    zuv_effect_t* effp = chain->effects[n];
    const zuv_effect_t* prev = chain->effects[n - 1];
    const size_t flows = effp->flows;
    return {prev->obuf,
            layout_changes(chain, n) ? chain->il_buf : effp->obuf,
            ctx.bufsiz / flows,
            prev->obeg / flows,
            effp->oend / flows,
            fed / flows,
            (ctx.bufsiz - effp->oend) / flows};
}

// Runs one flow and widens the ranges of the counts consumed and produced.
inline void flow_one(zuv_effect_t* flowp, const flow_span& span, size_t f, flow_counts& counts)
{
    size_t idonec = span.ishare;
    size_t odonec = span.oshare;
    if (flowp->handler.flow(flowp, span.ibase + f * span.region + span.ioffset,
                            span.obase + f * span.region + span.ooffset, &idonec,
                            &odonec) != ZUV_SUCCESS)
        counts.failed = 1;
    counts.idone_min = std::min(counts.idone_min, idonec);
    counts.idone_max = std::max(counts.idone_max, idonec);
    counts.odone_min = std::min(counts.odone_min, odonec);
    counts.odone_max = std::max(counts.odone_max, odonec);
}

// Slot n consumed `idone` samples of its predecessor's output and produced
// `odone`: moves the positions of both.
void advance(const flow_context& ctx, size_t n, size_t idone, size_t odone)
{
    zuv_effect_t* effp = ctx.chain->effects[n];
    zuv_effect_t* prev = ctx.chain->effects[n - 1];
    prev->obeg += idone;
    if (prev->obeg == prev->oend) {
        prev->obeg = prev->oend = 0;
    } else if (pending(prev) < effp->imin) {
        // Too little is left for this effect's next call: move the rest of
        // every region to its start so that the producer can append to it.
        const size_t flows = effp->flows;
        const size_t region = ctx.bufsiz / flows;
        const size_t count = pending(prev) / flows;
        for (size_t f = 0; f < flows; ++f)
            memmove(prev->obuf + f * region, prev->obuf + f * region + prev->obeg / flows,
                    count * sizeof *prev->obuf);
        prev->oend -= prev->obeg;
        prev->obeg = 0;
    }
    effp->oend += odone;
}

// What the flows of per-channel slot n did, taken into the chain: the
// counts checked, the output interleaved for a successor that wants it,
// the positions moved.
int finish_flows(const flow_context& ctx, size_t n, const flow_counts& counts)
{
    zuv_effects_chain_t* chain = ctx.chain;
    zuv_effect_t* effp = chain->effects[n];
    const size_t flows = effp->flows;
    int result = counts.failed ? ZUV_EOF : ZUV_SUCCESS;
    if (!counts.symmetric()) {
        kwo_effect_fail(effp)("flowed asymmetrically!");
        result = ZUV_EOF;
    }
    const size_t idone = flows * counts.idone_max;
    const size_t odone = flows * counts.odone_max;
    if (layout_changes(chain, n))
        interleave(flows, odone, chain->il_buf, ctx.bufsiz, effp->oend, effp->obuf + effp->oend);
    advance(ctx, n, idone, odone);
    return result;
}

// ------------------------------------------------------------------- rows
//
// A row is a run of consecutive per-channel slots. Where a block is worth
// sharing among threads, one job takes it through as much of the row as
// the scheduler would flow one slot after the other: the members take the
// slot's flows one at a time (their own share of an even division first)
// until none is left, and go on to the next slot when all are finished and
// their counts say that the scheduler would. So a team meets once a block
// rather than once a slot, and a member that the system puts aside (or
// that wakes late) holds up no more than the one flow it took. The slots
// take in what their flows did afterwards, in order, as if they had run
// one at a time; each flow keeps its own state, so which thread ran it
// makes no difference to the output.

// The last slot of the row that starts at slot n.
size_t row_end(const zuv_effects_chain_t* chain, size_t n)
{
    size_t last = n;
    while (last + 1 < chain->length && chain->effects[last + 1]->flows == chain->effects[n]->flows)
        ++last;
    return last;
}

// Blocks timed on one thread before the slot's cost is trusted.
constexpr unsigned k_cost_blocks = 4;

// Seconds a sample of slot n costs on one thread; negative while unknown.
double cost_per_sample(const flow_context& ctx, size_t n)
{
    const slot_cost& cost = ctx.costs[n];
    if (cost.measured < k_cost_blocks || !cost.samples)
        return -1;
    return cost.seconds / (double)cost.samples;
}

// The team for a block of per-channel slot n and the slots after it,
// through `*last`: 1 until slot n's cost is known; then as many threads as
// get each at least the minimum work on the row's slots whose costs are
// known, no more than there are flows.
unsigned team_for(const flow_context& ctx, size_t n, size_t* last)
{
    *last = n;
    if (ctx.threads < 2)
        return 1;
    const zuv_effects_chain_t* chain = ctx.chain;
    const size_t flows = chain->effects[n]->flows;
    const unsigned most = (unsigned)std::min<size_t>({ctx.threads, flows, k_max_team});
    const size_t end = row_end(chain, n);
    // The flows of a slot go round the team in rounds: a team no larger
    // than the rounds need, so that no member waits through a round.
    const auto even = [flows](unsigned team) {
        const size_t rounds = (flows + team - 1) / team;
        return (unsigned)((flows + rounds - 1) / rounds);
    };
    if (kwo_min_parallel_seconds <= 0) {
        *last = end;
        return even(most);
    }
    double seconds_per_frame = 0;
    for (size_t s = n; s <= end; ++s) {
        const double cost = cost_per_sample(ctx, s);
        if (cost < 0)
            break;
        seconds_per_frame += cost * (double)flows;
        *last = s;
    }
    if (seconds_per_frame <= 0)
        return 1;
    const double work = seconds_per_frame * (double)(pending(chain->effects[n - 1]) / flows);
    const double fit = work / kwo_min_parallel_seconds;
    return fit >= most ? even(most) : fit >= 2 ? even((unsigned)fit) : 1;
}

// One block through the slots first .. last of a row, shared by a team.
struct row_job {
    const flow_context* ctx;
    size_t first, last;
    size_t source;  // the scheduler's first slot that may still produce
    size_t stages;  // slots that ran, from first on

    flow_counts& counts(size_t n, unsigned t, unsigned team)
    {
        return ctx->row_counts[(n - first) * team + t];
    }
};

// Whether the scheduler, having flowed slot n with these counts, would flow
// slot n + 1 next: slot n produced something and gave the next enough.
bool row_goes_on(const row_job& job, size_t n, const flow_counts& counts)
{
    if (counts.failed || !counts.symmetric() || counts.odone_max == 0 || n + 1 == job.source)
        return false;
    const zuv_effect_t* effp = job.ctx->chain->effects[n];
    const size_t fed = pending(effp) + effp->flows * counts.odone_max;
    return fed >= job.ctx->chain->effects[n + 1]->imin;
}

void run_row_member(void* arg, unsigned t, unsigned team)
{
    row_job& job = *static_cast<row_job*>(arg);
    const flow_context& ctx = *job.ctx;
    zuv_effects_chain_t* chain = ctx.chain;
    size_t fed = pending(chain->effects[job.first - 1]);
    size_t n = job.first;
    for (;; ++n) {
        zuv_effect_t* effp = chain->effects[n];
        const unsigned flows = (unsigned)effp->flows;
        const flow_span span = span_for(ctx, n, fed);
        flow_counts& counts = job.counts(n, t, team);
        row_progress& progress = ctx.progress[n];
        // Each member first takes the flows it would have in an even
        // division, so that a channel stays with one thread (and its data
        // in that thread's cache) through the row, then any left over.
        const size_t own = flows * t / team;
        for (unsigned k = 0; k < flows; ++k) {
            const size_t f = (own + k) % flows;
            if (progress.taken[f].exchange(1, std::memory_order_relaxed))
                continue;
            flow_one(&effp[f], span, f, counts);
            if (progress.done.fetch_add(1, std::memory_order_acq_rel) + 1 == flows)
                progress.done.notify_all();
        }
        if (n == job.last)
            break;
        kwo_team::await_value(progress.done, flows);
        // Every member reaches the same decision from the same counts.
        flow_counts all;
        for (unsigned u = 0; u < team; ++u)
            all.merge(job.counts(n, u, team));
        if (!row_goes_on(job, n, all))
            break;
        fed = pending(effp) + effp->flows * all.odone_max;
    }
    if (t == 0)
        job.stages = n - job.first + 1;
}

// Runs one block through the row from slot n with a team; returns how many
// slots ran. Their counts are in ctx.row_counts, slot by slot.
size_t run_row(const flow_context& ctx, size_t n, size_t last, size_t source, unsigned team)
{
    for (size_t s = n; s <= last; ++s) {
        for (size_t f = 0; f < ctx.chain->effects[s]->flows; ++f)
            ctx.progress[s].taken[f].store(0, std::memory_order_relaxed);
        ctx.progress[s].done.store(0, std::memory_order_relaxed);
        for (unsigned t = 0; t < team; ++t)
            ctx.row_counts[(s - n) * team + t] = flow_counts{};
    }
    row_job job{&ctx, n, last, source, 0};
    kwo_team::run(team, run_row_member, &job);
    for (size_t s = n; s < n + job.stages; ++s)
        ++ctx.costs[s].shared;
    return job.stages;
}

flow_counts row_counts_of(const flow_context& ctx, size_t stage, unsigned team)
{
    flow_counts all;
    for (unsigned t = 0; t < team; ++t)
        all.merge(ctx.row_counts[stage * team + t]);
    return all;
}

// ------------------------------------------------------------- one slot

int flow_effect(const flow_context& ctx, size_t n)
{
    zuv_effects_chain_t* chain = ctx.chain;
    zuv_effect_t* effp = chain->effects[n];
    zuv_effect_t* prev = chain->effects[n - 1];
    const size_t bufsiz = ctx.bufsiz;
    size_t idone = pending(prev);

    if (effp->flows > 1) {
        const flow_span span = span_for(ctx, n, idone);
        // Timed while the slot's cost is being learnt.
        slot_cost& cost = ctx.costs[n];
        const bool timed = ctx.threads > 1 && cost.measured < k_cost_blocks && span.ishare;
        const auto begin =
            timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        flow_counts counts;
        for (size_t f = 0; f < effp->flows; ++f)
            flow_one(&effp[f], span, f, counts);
        if (timed) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
            cost.seconds += took.count();
            cost.samples += effp->flows * span.ishare;
            ++cost.measured;
        }
        return finish_flows(ctx, n, counts);
    }

    const bool il_change = layout_changes(chain, n);
    size_t odone = bufsiz - effp->oend;
    int result = ZUV_SUCCESS;
    idone -= idone % effp->in_signal.channels;
    zuv_sample_t* out = il_change ? chain->il_buf : effp->obuf + effp->oend;
    if (effp->handler.flow(effp, prev->obuf + prev->obeg, out, &idone, &odone) != ZUV_SUCCESS)
        result = ZUV_EOF;
    if (odone % effp->out_signal.channels != 0) {
        kwo_effect_fail(effp)("multi-channel effect flowed asymmetrically!");
        result = ZUV_EOF;
    }
    if (il_change)
        deinterleave(successor_flows(chain, n), odone, chain->il_buf, effp->obuf, bufsiz,
                     effp->oend);
    advance(ctx, n, idone, odone);
    return result;
}

// Returns ZUV_EOF when the slot has nothing more to give.
int drain_effect(const flow_context& ctx, size_t n)
{
    zuv_effects_chain_t* chain = ctx.chain;
    zuv_effect_t* effp = chain->effects[n];
    const size_t bufsiz = ctx.bufsiz;
    const bool il_change = layout_changes(chain, n);
    size_t odone = bufsiz - effp->oend;
    int result = ZUV_SUCCESS;

    if (effp->flows == 1) {
        zuv_sample_t* out = il_change ? chain->il_buf : effp->obuf + effp->oend;
        if (effp->handler.drain(effp, out, &odone) != ZUV_SUCCESS)
            result = ZUV_EOF;
        if (odone % effp->out_signal.channels != 0) {
            kwo_effect_fail(effp)("multi-channel effect drained asymmetrically!");
            result = ZUV_EOF;
        }
        if (il_change)
            deinterleave(successor_flows(chain, n), odone, chain->il_buf, effp->obuf, bufsiz,
                         effp->oend);
    } else {
        const size_t flows = effp->flows;
        const size_t region = bufsiz / flows;
        const size_t ooffset = effp->oend / flows;
        const size_t oshare = odone / flows;
        zuv_sample_t* obase = il_change ? chain->il_buf : effp->obuf;
        size_t count = 0;
        for (size_t f = 0; f < flows; ++f) {
            size_t odonec = oshare;
            if (effp[f].handler.drain(&effp[f], obase + f * region + ooffset, &odonec) !=
                ZUV_SUCCESS)
                result = ZUV_EOF;
            if (f && odonec != count) {
                kwo_effect_fail(effp)("drained asymmetrically!");
                result = ZUV_EOF;
            }
            count = odonec;
        }
        odone = flows * count;
        if (il_change)
            interleave(flows, odone, chain->il_buf, bufsiz, effp->oend, effp->obuf + effp->oend);
    }

    if (odone == 0)
        result = ZUV_EOF;
    effp->oend += odone;
    return result;
}

// Refuses a chain that could not make progress or would divide by zero:
// every slot needs at least one flow and one channel, and room in the buffer
// for one sample per flow and one whole frame.
int check_chain(const zuv_effects_chain_t* chain, size_t bufsiz)
{
    for (size_t e = 0; e < chain->length; ++e) {
        const zuv_effect_t* effp = chain->effects[e];
        const bool has_input = e > 0;
        if (effp->flows == 0 || effp->out_signal.channels == 0 ||
            (has_input && effp->in_signal.channels == 0)) {
            kwo_effect_fail(effp)("no channels to process");
            return ZUV_EOF;
        }
        size_t needed = effp->flows;
        if (effp->out_signal.channels > needed)
            needed = effp->out_signal.channels;
        if (has_input && effp->in_signal.channels > needed)
            needed = effp->in_signal.channels;
        if (bufsiz < needed) {
            kwo_effect_fail(effp)("zuv_bufsiz not big enough");
            return ZUV_EOF;
        }
    }
    return ZUV_SUCCESS;
}

void swap_with_il_buf(zuv_effects_chain_t* chain, zuv_effect_t* effp)
{
    zuv_sample_t* t = chain->il_buf;
    chain->il_buf = effp->obuf;
    effp->obuf = t;
}

}  // namespace

// ------------------------------------------------------------------ registry

const zuv_effect_fn_t* zuv_get_effect_fns(void)
{
    return s_effect_fns;
}

const zuv_effect_handler_t* zuv_find_effect(const char* name)
{
    if (!name)
        return nullptr;
    for (const zuv_effect_fn_t* fn = s_effect_fns; *fn; ++fn) {
        const zuv_effect_handler_t* eh = (*fn)();
        if (eh && eh->name && !kwo_strcasecmp(eh->name, name))
            return eh;
    }
    return nullptr;
}

// ------------------------------------------------------------------ creation

zuv_effect_t* zuv_create_effect(const zuv_effect_handler_t* eh)
{
    zuv_effect_t* effp = kwo_valloc<zuv_effect_t>(1);
    effp->global_info = &zuv_effects_globals;
    effp->handler = *eh;
    if (!effp->handler.getopts)
        effp->handler.getopts = default_getopts;
    if (!effp->handler.start)
        effp->handler.start = default_function;
    if (!effp->handler.flow)
        effp->handler.flow = kwo_flow_copy;
    if (!effp->handler.drain)
        effp->handler.drain = default_drain;
    if (!effp->handler.stop)
        effp->handler.stop = default_function;
    if (!effp->handler.kill)
        effp->handler.kill = default_function;
    effp->priv = kwo_calloc(1, effp->handler.priv_size);
    return effp;
}

void zuv_discard_effect(zuv_effect_t* effp)
{
    effp->handler.kill(effp);
    free(effp->priv);
    free(effp);
}

int kwo_flow_copy(zuv_effect_t*, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
                  size_t* osamp)
{
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    if (len)
        memcpy(obuf, ibuf, len * sizeof *obuf);
    *isamp = *osamp = len;
    return ZUV_SUCCESS;
}

int zuv_effect_options(zuv_effect_t* effp, int argc, char* const argv[])
{
    if (argc < 0)
        argc = 0;
    char** argv2 = static_cast<char**>(kwo_malloc((argc + 2) * sizeof *argv2));
    argv2[0] = const_cast<char*>(effp->handler.name);
    for (int i = 0; i < argc; ++i)
        argv2[i + 1] = argv[i];
    argv2[argc + 1] = nullptr;
    const int result = effp->handler.getopts(effp, argc + 1, argv2);
    free(argv2);
    return result;
}

zuv_effects_chain_t* zuv_create_effects_chain(const zuv_encodinginfo_t* in_enc,
                                              const zuv_encodinginfo_t* out_enc)
{
    zuv_effects_chain_t* chain = kwo_valloc<zuv_effects_chain_t>(1);
    chain->global_info = zuv_effects_globals;
    chain->in_enc = in_enc;
    chain->out_enc = out_enc;
    return chain;
}

int kwo_effect_set_imin(zuv_effect_t* effp, size_t imin)
{
    if (effp->flows == 0 || zuv_globals.bufsiz / effp->flows < imin) {
        kwo_effect_fail(effp)("zuv_bufsiz not big enough");
        return ZUV_EOF;
    }
    effp->imin = imin;
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------------- adding

// On failure the caller keeps the record and its private state as `start`
// left them; everything else made here is released.
// Buffers hold at least this many frames of the widest signal in a chain:
// with very many channels the configured size would not hold even one.
constexpr size_t k_min_buffer_frames = 8;

// Grows the buffer size (before the effect starts and sizes its own buffers
// from it) so that a signal of `channels` channels fits a few frames; the
// channel count is bounded, so this is too.
void make_room_for_frames(size_t channels)
{
    const size_t needed = channels * k_min_buffer_frames;
    if (zuv_globals.bufsiz < needed) {
        kwo_debug("buffer size raised from %zu to %zu samples for %zu channels", zuv_globals.bufsiz, needed,
                  channels);
        zuv_globals.bufsiz = needed;
    }
}

int zuv_add_effect(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t* in,
                   const zuv_signalinfo_t* out)
{
    const unsigned flags = effp->handler.flags;

    effp->global_info = &chain->global_info;
    effp->in_signal = *in;
    effp->out_signal = *out;
    effp->in_encoding = chain->in_enc;
    effp->out_encoding = chain->out_enc;
    if (!(flags & ZUV_EFFECT_CHANNELS))
        effp->out_signal.channels = in->channels;
    if (!(flags & ZUV_EFFECT_RATE))
        effp->out_signal.rate = in->rate;
    if (!(flags & ZUV_EFFECT_PRECISION))
        effp->out_signal.precision =
            (flags & ZUV_EFFECT_NO_MODIFY) ? in->precision : ZUV_SAMPLE_PRECISION;
    if (!(flags & ZUV_EFFECT_GAIN))
        effp->out_signal.mult = in->mult;

    effp->flows = (flags & ZUV_EFFECT_MULTICHANNEL) ? 1 : effp->in_signal.channels;
    effp->clips = 0;
    effp->imin = 0;
    effp->one_instance = zuv_false;
    if (effp->flows == 0) {
        kwo_effect_fail(effp)("no channels to process");
        return ZUV_EOF;
    }
    make_room_for_frames(std::max(effp->in_signal.channels, effp->out_signal.channels));

    // Further flows start from the state as it is now, after the arguments
    // were parsed and before flow 0's start changed anything.
    zuv_effect_t saved = *effp;
    saved.priv = copy_priv(effp->priv, effp->handler.priv_size);

    const int started = effp->handler.start(effp);
    if (started == ZUV_EFFECT_NULL) {
        kwo_effect_report(effp)("has no effect in this configuration");
        free(saved.priv);
        effp->handler.kill(effp);
        free(effp->priv);
        effp->priv = nullptr;
        return ZUV_SUCCESS;
    }
    if (started != ZUV_SUCCESS) {
        free(saved.priv);
        return ZUV_EOF;
    }
    if (effp->one_instance != zuv_false)
        effp->flows = 1;
    if (in->mult)
        kwo_effect_debug(effp)("mult=%g", *in->mult);

    if (!(flags & ZUV_EFFECT_LENGTH)) {
        effp->out_signal.length = in->length;
        if (effp->out_signal.length != ZUV_UNKNOWN_LEN) {
            if ((flags & ZUV_EFFECT_CHANNELS) && in->channels)
                effp->out_signal.length =
                    effp->out_signal.length / in->channels * effp->out_signal.channels;
            if ((flags & ZUV_EFFECT_RATE) && in->rate > 0) {
                // A rate far enough from the input's gives a count no
                // 64-bit length can hold: then the length is unknown.
                const double scaled =
                    (double)effp->out_signal.length / in->rate * effp->out_signal.rate + .5;
                effp->out_signal.length =
                    scaled >= 0 && scaled < 0x1p64 ? (zuv_uint64_t)scaled : ZUV_UNKNOWN_LEN;
            }
        }
    }
    *in = effp->out_signal;

    grow_table(chain, "zuv_add_effect");
    const size_t flows = effp->flows ? effp->flows : 1;
    zuv_effect_t* slot = kwo_valloc<zuv_effect_t>(flows);
    slot[0] = *effp;

    for (size_t f = 1; f < flows; ++f) {
        zuv_effect_t* flowp = &slot[f];
        *flowp = saved;
        flowp->in_signal.mult = nullptr;  // only the first flow applies the multiplier
        flowp->flow = f;
        flowp->priv = copy_priv(saved.priv, saved.handler.priv_size);
        if (flowp->handler.start(flowp) != ZUV_SUCCESS) {
            for (size_t g = 1; g < f; ++g) {
                slot[g].handler.stop(&slot[g]);
                free(slot[g].priv);
            }
            free(flowp->priv);
            free(slot);
            free(saved.priv);
            return ZUV_EOF;
        }
    }
    free(saved.priv);
    chain->effects[chain->length++] = slot;
    return ZUV_SUCCESS;
}

// ------------------------------------------------------------------ running

int zuv_flow_effects(zuv_effects_chain_t* chain, zuv_flow_effects_callback callback,
                     void* client_data)
{
    std::vector<slot_cost> costs(chain->length);
    const unsigned threads =
        zuv_globals.use_threads != zuv_false
            ? (unsigned)std::clamp(omp_get_max_threads(), 1, (int)k_max_team)
            : 1;
    std::vector<flow_counts> row_counts(threads > 1 ? chain->length * threads : 0);
    std::vector<row_progress> progress(threads > 1 ? chain->length : 0);
    size_t all_flows = 0;
    for (size_t e = 0; e < progress.size(); ++e)
        all_flows += chain->effects[e]->flows;
    std::unique_ptr<std::atomic<unsigned char>[]> taken(
        new std::atomic<unsigned char>[all_flows ? all_flows : 1]);
    for (size_t e = 0, first = 0; e < progress.size(); first += chain->effects[e++]->flows)
        progress[e].taken = taken.get() + first;
    const flow_context ctx = {chain,          zuv_globals.bufsiz, threads, costs.data(),
                              row_counts.data(), progress.data()};
    const size_t bufsiz = ctx.bufsiz;
    const size_t length = chain->length;

    if (check_chain(chain, bufsiz) != ZUV_SUCCESS)
        return ZUV_EOF;

    size_t max_flows = 0;
    for (size_t e = 0; e < length; ++e) {
        zuv_effect_t* effp = chain->effects[e];
        effp->obuf =
            static_cast<zuv_sample_t*>(kwo_realloc(effp->obuf, bufsiz * sizeof *effp->obuf));
        if (effp->oend > bufsiz) {
            kwo_effect_warn(effp)("buffer size insufficient; buffered samples were dropped");
            effp->obeg = effp->oend = 0;
        }
        if (effp->flows > max_flows)
            max_flows = effp->flows;
    }
    chain->il_buf = max_flows > 1 ? kwo_valloc<zuv_sample_t>(bufsiz) : nullptr;

    // Output left over from an earlier run is kept interleaved; put it back
    // into planar form where the successor runs per channel.
    for (size_t e = 0; e + 1 < length; ++e) {
        zuv_effect_t* effp = chain->effects[e];
        if (pending(effp) && chain->effects[e + 1]->flows > 1) {
            swap_with_il_buf(chain, effp);
            deinterleave(chain->effects[e + 1]->flows, pending(effp), chain->il_buf + effp->obeg,
                         effp->obuf, bufsiz, effp->obeg);
        }
    }

    int status = ZUV_SUCCESS;
    size_t source = 0;
    bool draining = true;
    bool stopped = false;  // the callback asked to stop while a row was taken in
    size_t e = length ? length - 1 : 0;
    while (source < length) {
        size_t before = e < length ? pending(chain->effects[e]) : 0;
        const bool has_input =
            e > 0 && e < length && pending(chain->effects[e - 1]) >= chain->effects[e]->imin;
        if (e == source && (draining || !has_input)) {
            if (drain_effect(ctx, e) == ZUV_EOF) {
                ++source;
                draining = false;
            }
        } else if (has_input) {
            size_t last = e;
            unsigned team = chain->effects[e]->flows > 1 ? team_for(ctx, e, &last) : 1;
            if (team > 1)
                team = kwo_team::reserve(team);
            int result;
            if (team > 1) {
                const size_t stages = run_row(ctx, e, last, source, team);
                // Each slot of the row before the last that ran gave the
                // next its input: the scheduler moved on to the next one.
                for (size_t s = 0; s + 1 < stages; ++s, ++e) {
                    finish_flows(ctx, e, row_counts_of(ctx, s, team));
                    if (!stopped && callback && callback(zuv_false, client_data))
                        stopped = true;
                }
                before = pending(chain->effects[e]);
                result = finish_flows(ctx, e, row_counts_of(ctx, stages - 1, team));
            } else {
                result = flow_effect(ctx, e);
            }
            if (result == ZUV_EOF) {
                status = ZUV_EOF;
                if (e == length - 1)
                    break;
                source = e;
                draining = true;
            }
        }
        if (e < length && pending(chain->effects[e]) > before)
            ++e;
        else if (e == source)
            draining = true;
        else if (e < source)
            e = source;
        else
            --e;
        if (stopped ||
            (callback && callback(source == length ? zuv_true : zuv_false, client_data))) {
            status = ZUV_EOF;
            break;
        }
    }

    for (size_t n = 0; n < length; ++n)
        if (costs[n].samples)
            kwo_effect_debug(chain->effects[n])(
                "%.2f ns a sample on one thread; %zu blocks shared among threads",
                1e9 * costs[n].seconds / (double)costs[n].samples, costs[n].shared);
    for (size_t n = 0; n + 1 < length; ++n) {
        zuv_effect_t* effp = chain->effects[n];
        if (pending(effp) && chain->effects[n + 1]->flows > 1) {
            swap_with_il_buf(chain, effp);
            interleave(chain->effects[n + 1]->flows, pending(effp), chain->il_buf, bufsiz,
                       effp->obeg, effp->obuf + effp->obeg);
        }
    }
    free(chain->il_buf);
    chain->il_buf = nullptr;
    return status;
}

zuv_uint64_t zuv_effects_clips(const zuv_effects_chain_t* chain)
{
    zuv_uint64_t clips = 0;
    for (size_t e = 1; e + 1 < chain->length; ++e)
        for (size_t f = 0; f < chain->effects[e]->flows; ++f)
            clips += chain->effects[e][f].clips;
    return clips;
}

// --------------------------------------------------------- stop and delete

namespace {
unsigned s_stop_failures;
}

unsigned zuv_effect_stop_failures(void)
{
    return s_stop_failures;
}

zuv_uint64_t zuv_stop_effect(zuv_effect_t* effp)
{
    zuv_uint64_t clips = 0;
    for (size_t f = 0; f < effp->flows; ++f) {
        if (effp[f].handler.stop(&effp[f]) != ZUV_SUCCESS)
            ++s_stop_failures;
        clips += effp[f].clips;
    }
    return clips;
}

void zuv_push_effect_last(zuv_effects_chain_t* chain, zuv_effect_t* effp)
{
    grow_table(chain, "zuv_push_effect_last");
    chain->effects[chain->length++] = effp;
}

zuv_effect_t* zuv_pop_effect_last(zuv_effects_chain_t* chain)
{
    if (chain->length == 0)
        return nullptr;
    zuv_effect_t* effp = chain->effects[--chain->length];
    chain->effects[chain->length] = nullptr;
    return effp;
}

void zuv_delete_effect(zuv_effect_t* effp)
{
    const zuv_uint64_t clips = zuv_stop_effect(effp);
    if (clips != 0)
        kwo_effect_warn(effp)("%s clipped %lu samples; decrease volume?", effp->handler.name,
                              (unsigned long)clips);
    if (effp->obeg != effp->oend) {
        const unsigned channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
        kwo_effect_debug(effp)("output buffer still held %lu samples; dropped.",
                               (unsigned long)(pending(effp) / channels));
    }
    effp->handler.kill(effp);
    for (size_t f = 0; f < effp->flows; ++f)
        free(effp[f].priv);
    free(effp->obuf);
    free(effp);
}

void zuv_delete_effect_last(zuv_effects_chain_t* chain)
{
    if (chain->length == 0)
        return;
    zuv_delete_effect(zuv_pop_effect_last(chain));
}

void zuv_delete_effects(zuv_effects_chain_t* chain)
{
    for (size_t e = 0; e < chain->length; ++e) {
        zuv_delete_effect(chain->effects[e]);
        chain->effects[e] = nullptr;
    }
    chain->length = 0;
}

void zuv_delete_effects_chain(zuv_effects_chain_t* chain)
{
    if (!chain)
        return;
    zuv_delete_effects(chain);
    free(chain->effects);
    free(chain);
}
