// The effects engine: creating and settling effects, chains of small test
// effects run through the scheduler with exact checks of what arrives at the
// end, per-channel flows (also in parallel), clip accounting and deletion.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "zuv_i.h"

namespace {

// Any inconsistency a test effect notices while running (it cannot use
// gtest assertions from inside a parallel region).
std::atomic<int> g_faults{0};
// The threads that ran flows of the test effects.
std::mutex g_threads_lock;
std::set<std::thread::id> g_threads;

// Flows of one effect may run on several threads at once, so the insert is made under the lock.
// The set holds a thread once however many blocks it handles, which makes its size a count of
// distinct threads.
void note_thread()
{
    const std::lock_guard<std::mutex> lock(g_threads_lock);
    g_threads.insert(std::this_thread::get_id());
}

// Takes the same lock because await_helper polls this while other threads may still be inserting
// themselves.
size_t threads_seen()
{
    const std::lock_guard<std::mutex> lock(g_threads_lock);
    return g_threads.size();
}

// Restores the library settings a test changes.
// The test effects cost next to nothing: with threads on, every block is
// shared among them at once, however small.
struct settings_guard {
    size_t bufsiz = zuv_globals.bufsiz;
    zuv_bool use_threads = zuv_globals.use_threads;
    double min_parallel = kwo_min_parallel_seconds;
    // The default member initialisers have already run when this body executes, so min_parallel
    // holds the old value and not the 0 set here. A test that wants another minimum assigns it
    // after creating the guard.
    settings_guard() { kwo_min_parallel_seconds = 0; }
    // Being a destructor, this also runs when a failed ASSERT returns early from a test. The
    // OpenMP team size is not among the restored settings; tests set it themselves where they need
    // it.
    ~settings_guard()
    {
        zuv_globals.bufsiz = bufsiz;
        zuv_globals.use_threads = use_threads;
        kwo_min_parallel_seconds = min_parallel;
    }
};

// The length counts samples over all channels, not frames: ten seconds of stereo at 44100 is
// 882000. The mult pointer is stored as given, so what it points to has to outlive the signal.
zuv_signalinfo_t make_signal(double rate, unsigned channels, unsigned precision = 16,
                             zuv_uint64_t length = ZUV_UNKNOWN_LEN, double* mult = nullptr)
{
    return {rate, channels, precision, length, mult};
}

// P has to be the type whose size the handler's table gives, because the assignment writes a whole
// P into the effect's private block. The structs used are plain data, so releasing that block with
// free() is enough. The caller owns the returned record.
template <class P>
zuv_effect_t* make_effect(const zuv_effect_handler_t& handler, const P& init)
{
    zuv_effect_t* effp = zuv_create_effect(&handler);
    kwo_priv<P>(effp) = init;
    return effp;
}

// Adds the effect and releases the caller's record, as the front end does.
int add(zuv_effects_chain_t* chain, zuv_effect_t* effp, zuv_signalinfo_t& signal)
{
    // One signal serves as both input and requested output. The call updates it to what the effect
    // really puts out, so passing the same variable to the next add() chains the signals together.
    const int result = zuv_add_effect(chain, effp, &signal, &signal);
    // After success the chain's slot uses the private block, so it may be freed here only on
    // failure. The record itself is freed either way, since the slot holds its own copy of it.
    if (result != ZUV_SUCCESS)
        free(effp->priv);
    free(effp);
    return result;
}

size_t min_of(size_t a, size_t b)
{
    return a < b ? a : b;
}

// ------------------------------------------------------------- test effects

// Source: an interleaved ramp whose samples hold their own index in the stream.
struct ramp_priv {
    zuv_uint64_t frames;
    // Next frame to produce, in frames and not samples. It never passes the frame count, and it
    // persists between runs, so a stopped run picks up the ramp where it left it.
    zuv_uint64_t pos;
    size_t chunk;  // most frames per call, 0 for no limit
    // Added to the effect's clip count on each drain call, including the last one that yields
    // nothing.
    zuv_uint64_t clips_per_call;
};

// Produces frame k, channel c as k * channels + c, so with two channels frame 5 holds 10 and 11.
// Later checks recover both position and channel from a sample's value alone.
int ramp_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    auto& p = kwo_priv<ramp_priv>(effp);
    const unsigned channels = effp->out_signal.channels;
    // Rounds down to whole frames: room for 17 samples with 3 channels gives 5 frames, 15 samples.
    // Room for less than one frame would give 0, which the return below reports as the end of the
    // stream.
    size_t frames = *osamp / channels;
    if (p.chunk && frames > p.chunk)
        frames = p.chunk;
    // The subtraction cannot wrap, because pos grows only by amounts already limited to what
    // remains.
    frames = min_of(frames, p.frames - p.pos);
    for (size_t k = 0; k < frames; ++k)
        for (unsigned c = 0; c < channels; ++c)
            *obuf++ = (zuv_sample_t)((p.pos + k) * channels + c);
    p.pos += frames;
    effp->clips += p.clips_per_call;
    *osamp = frames * channels;
    // The end is reported by a separate empty call; the call that delivers the last frames still
    // returns success.
    return frames ? ZUV_SUCCESS : ZUV_EOF;
}

// The initialiser is positional: name, usage, flags, getopts, start, flow, drain, stop, kill,
// private size. The other handler tables here follow the same order. The ramp has a drain but no
// flow, as it takes no input.
const zuv_effect_handler_t ramp_handler = {
    "ramp", nullptr, ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_LENGTH, nullptr, nullptr, nullptr,
    ramp_drain, nullptr, nullptr, sizeof(ramp_priv)};

// Sink: records every sample it is given.
struct sink_priv {
    // Not owned. The vector has to live until the chain is deleted.
    std::vector<zuv_sample_t>* out;
    size_t stop_after;  // returns ZUV_EOF once it holds this many, 0 for never
    zuv_uint64_t clips_per_call;
};

// Leaves *isamp as it came, which reports the whole input as taken, and sets the output count to 0
// because nothing follows a sink.
int sink_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t*, size_t* isamp,
              size_t* osamp)
{
    auto& p = kwo_priv<sink_priv>(effp);
    // Input must arrive in whole interleaved frames. A split frame would still be recorded, but it
    // is counted so that the test sees it.
    if (*isamp % effp->in_signal.channels)
        ++g_faults;
    p.out->insert(p.out->end(), ibuf, ibuf + *isamp);
    effp->clips += p.clips_per_call;
    *osamp = 0;
    // The limit counts samples and is checked after the block is stored, so the sink can end up
    // with more: blocks of 40 against a limit of 100 leave it holding 120.
    return p.stop_after && p.out->size() >= p.stop_after ? ZUV_EOF : ZUV_SUCCESS;
}

const zuv_effect_handler_t sink_handler = {
    "sink", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, nullptr, sink_flow, nullptr, nullptr,
    nullptr, sizeof(sink_priv)};

// Per channel: multiplies; can check that each flow sees only its own
// channel of the ramp (sample index modulo channels is the channel).
struct scale_priv {
    int factor;
    // 0 turns the check off. Otherwise it is the channel count, and the effect has to see
    // unchanged ramp values, since any stage that alters them would break the modulo test.
    unsigned check_channels;
};

// While set, flow 0 of a scale effect waits (up to a second) until some
// other thread has run a flow, so that a run with threads shows them at work
// however late the system lets them start.
std::atomic<bool> g_await_helper{false};

// The caller has already noted itself, so a count below 2 means no other thread has run a flow
// yet. The time limit keeps a run without helpers from hanging; the test then fails on the thread
// count instead.
void await_helper()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (threads_seen() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// Multiplies sample by sample, taking in exactly as many as it puts out. It is the one test effect
// that records its thread, so thread counts need a scale stage in the chain.
int scale_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
               size_t* osamp)
{
    auto& p = kwo_priv<scale_priv>(effp);
    note_thread();
    // Once two threads are known the wait returns at once, so later blocks are not held up. With
    // threads off each block would sit out the full second, which is why the flag is raised only
    // for threaded runs.
    if (g_await_helper && effp->flow == 0)
        await_helper();
    // A per-channel effect must have one flow for each input channel, numbered from 0.
    if (effp->flows != effp->in_signal.channels || effp->flow >= effp->flows)
        ++g_faults;
    const size_t n = min_of(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i) {
        // With 3 channels, flow 1 should be given 1, 4, 7 and so on; a sample of another channel
        // means that the split into channels went wrong.
        if (p.check_channels && (size_t)ibuf[i] % p.check_channels != effp->flow)
            ++g_faults;
        obuf[i] = ibuf[i] * p.factor;
    }
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t scale_handler = {
    "scale", nullptr, 0, nullptr, nullptr, scale_flow, nullptr, nullptr, nullptr,
    sizeof(scale_priv)};

// Per channel: every sample twice; a second copy that does not fit waits.
struct doubler_priv {
    // Second copy of a sample whose first copy took the last free output place. Meaningful only
    // while has_held is set.
    zuv_sample_t held;
    int has_held;
};

// With input a, b and room for 3, the output is a, a, b; the second b is held and both inputs
// count as taken. The next call starts with that b, so the order survives any split of the
// buffers.
int doubler_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                 size_t* isamp, size_t* osamp)
{
    auto& p = kwo_priv<doubler_priv>(effp);
    size_t i = 0, o = 0;
    // The held copy goes out before new input is looked at, or the samples would change order.
    if (p.has_held && o < *osamp) {
        obuf[o++] = p.held;
        p.has_held = 0;
    }
    // The has_held test ends the loop as soon as a copy is put aside, and skips it altogether when
    // there was no room even for the held one. There is space for a single held sample, so taking
    // more input would overwrite it.
    while (!p.has_held && i < *isamp && o < *osamp) {
        obuf[o++] = ibuf[i];
        if (o < *osamp) {
            obuf[o++] = ibuf[i];
        } else {
            p.held = ibuf[i];
            p.has_held = 1;
        }
        ++i;
    }
    *isamp = i;
    *osamp = o;
    return ZUV_SUCCESS;
}

// At most one sample can be waiting per channel, so the first call returns it and the next reports
// the end.
int doubler_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    auto& p = kwo_priv<doubler_priv>(effp);
    size_t o = 0;
    if (p.has_held && *osamp) {
        obuf[o++] = p.held;
        p.has_held = 0;
    }
    *osamp = o;
    return o ? ZUV_SUCCESS : ZUV_EOF;
}

const zuv_effect_handler_t doubler_handler = {
    "doubler", nullptr, 0, nullptr, nullptr, doubler_flow, doubler_drain, nullptr, nullptr,
    sizeof(doubler_priv)};

// Per channel: keeps every second sample, counting across calls.
struct decimator_priv {
    // 0 when the next input sample is to be kept, 1 when it is to be dropped. Kept across calls so
    // that block boundaries do not shift the pattern.
    int phase;
};

int decimator_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                   size_t* isamp, size_t* osamp)
{
    auto& p = kwo_priv<decimator_priv>(effp);
    size_t i = 0, o = 0;
    for (; i < *isamp; ++i) {
        if (p.phase == 0) {
            // Stops before the sample is counted as taken, so it is offered again next time.
            // Samples to be dropped need no room and are still consumed: a, b, c with room for one
            // gives a, takes a and b, and stops at c.
            if (o == *osamp)
                break;
            obuf[o++] = ibuf[i];
        }
        p.phase ^= 1;
    }
    *isamp = i;
    *osamp = o;
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t decimator_handler = {
    "decimator", nullptr, 0, nullptr, nullptr, decimator_flow, nullptr, nullptr, nullptr,
    sizeof(decimator_priv)};

// Per channel: delays by `delay` samples (zeros first) and releases the
// samples it holds when drained.
struct delay_priv {
    // Has to be 1 to 16: 0 would make the modulo below divide by zero, and more would run past the
    // ring.
    size_t delay;
    // The slot that holds the oldest sample, which is also the next to be overwritten.
    size_t pos;
    // Samples still to be released by drain. The ring is always full, counting its initial zeros,
    // so this starts at the delay whatever amount of input arrives.
    size_t left;
    // Zeroed when the effect is made; those zeros are the first `delay` samples of the output.
    zuv_sample_t ring[16];
};

// Runs for each flow on its own private copy, so every channel gets its own count to drain.
int delay_start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<delay_priv>(effp);
    p.left = p.delay;
    return ZUV_SUCCESS;
}

// Swaps each input with the oldest sample in the ring. With a delay of 2, input 1, 2, 3 gives 0,
// 0, 1 and leaves 2 and 3 in the ring, in that order from pos.
int delay_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
               size_t* osamp)
{
    auto& p = kwo_priv<delay_priv>(effp);
    const size_t n = min_of(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i) {
        obuf[i] = p.ring[p.pos];
        p.ring[p.pos] = ibuf[i];
        p.pos = (p.pos + 1) % p.delay;
    }
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

// Continues from pos, where flow left the oldest sample. A small output space spreads the release
// over several calls, and left carries the remainder between them.
int delay_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    auto& p = kwo_priv<delay_priv>(effp);
    const size_t n = min_of(*osamp, p.left);
    for (size_t i = 0; i < n; ++i) {
        obuf[i] = p.ring[p.pos];
        p.pos = (p.pos + 1) % p.delay;
    }
    p.left -= n;
    *osamp = n;
    return n ? ZUV_SUCCESS : ZUV_EOF;
}

const zuv_effect_handler_t delay_handler = {
    "delay", nullptr, ZUV_EFFECT_LENGTH, nullptr, delay_start, delay_flow, delay_drain, nullptr,
    nullptr, sizeof(delay_priv)};

// All channels at once: frame channel c takes the input's channel c + 1.
int rotate_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                size_t* isamp, size_t* osamp)
{
    const unsigned channels = effp->in_signal.channels;
    if (*isamp % channels)
        ++g_faults;
    // Takes the smaller count first and then rounds to frames, so neither buffer is left with part
    // of a frame. With 3 channels the frame 0, 1, 2 comes out as 1, 2, 0.
    const size_t frames = min_of(*isamp, *osamp) / channels;
    for (size_t k = 0; k < frames; ++k)
        for (unsigned c = 0; c < channels; ++c)
            obuf[k * channels + c] = ibuf[k * channels + (c + 1) % channels];
    *isamp = *osamp = frames * channels;
    return ZUV_SUCCESS;
}

// Keeps no state, hence the private size of 0; make_stage creates it without an initial private
// value.
const zuv_effect_handler_t rotate_handler = {
    "rotate", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, nullptr, rotate_flow, nullptr, nullptr,
    nullptr, 0};

// Takes input only in whole blocks (asking for them through imin) and hands
// them on as output space allows; what is left over at the end is lost.
// Per channel, blocks are `block` samples of each channel; all channels at
// once, `block` frames.
struct block_priv {
    size_t block;
    // The part of held still to be put out is [held_beg, held_end). Equal values mean it is empty
    // and a new block may be loaded.
    size_t held_beg, held_end;
    // Room for one block as one call sees it, which for all channels at once means block times
    // channels. block_start refuses anything larger.
    zuv_sample_t held[256];
};

// Samples in one block as seen by a single flow call. Blocks of 2 frames over 6 channels are 12
// samples for the one instance, while a per-channel flow counts just its own samples. With one
// channel both forms give the same number.
size_t block_size(const zuv_effect_t* effp, const block_priv& p)
{
    return effp->flows == 1 ? p.block * effp->in_signal.channels : p.block;
}

int block_start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<block_priv>(effp);
    // Checked before anything runs, because block_flow copies a whole block into held without
    // testing the size again.
    if (block_size(effp, p) > sizeof p.held / sizeof *p.held)
        return ZUV_EOF;
    // The minimum input is counted over all channels, even for per-channel flows: blocks of 3 on 6
    // channels ask for 18. It can be refused when the buffer is too small, and that result becomes
    // the result of the start.
    return kwo_effect_set_imin(effp, p.block * effp->in_signal.channels);
}

// With blocks of 3, 7 samples in and room for 4, it loads and emits the first block, loads the
// second, emits one sample of it and stops: 6 taken, 4 put out, 2 still held.
int block_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
               size_t* osamp)
{
    auto& p = kwo_priv<block_priv>(effp);
    const size_t block = block_size(effp, p);
    // Less than a block breaks the minimum asked for in block_start. It is only counted; the loop
    // below copes by taking nothing.
    if (*isamp < block)
        ++g_faults;
    size_t i = 0, o = 0;
    for (;;) {
        while (p.held_beg < p.held_end && o < *osamp)
            obuf[o++] = p.held[p.held_beg++];
        // Leaves when the output is full, as the held block must go out before another may replace
        // it, or when no whole block of input remains. The unused tail is not reported as taken.
        if (p.held_beg < p.held_end || *isamp - i < block)
            break;
        std::copy(ibuf + i, ibuf + i + block, p.held);
        p.held_beg = 0;
        p.held_end = block;
        i += block;
    }
    *isamp = i;
    *osamp = o;
    return ZUV_SUCCESS;
}

// Releases what is left of the loaded block. Input too short to fill a block was never taken, so
// it cannot appear here, which is why the model rounds lengths down.
int block_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    auto& p = kwo_priv<block_priv>(effp);
    size_t o = 0;
    while (p.held_beg < p.held_end && o < *osamp)
        obuf[o++] = p.held[p.held_beg++];
    *osamp = o;
    return o ? ZUV_SUCCESS : ZUV_EOF;
}

const zuv_effect_handler_t block_handler = {
    "block", nullptr, 0, nullptr, block_start, block_flow, block_drain, nullptr, nullptr,
    sizeof(block_priv)};
// Shares its functions with the per-channel form. Only the flag differs, and block_size follows it
// through the number of flows.
const zuv_effect_handler_t mblock_handler = {
    "mblock", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, block_start, block_flow, block_drain,
    nullptr, nullptr, sizeof(block_priv)};

// ------------------------------------------------- stages and their models

typedef std::vector<std::vector<zuv_sample_t>> planar_t;

enum class kind { scale, doubler, decimator, delay, rotate, block, mblock };

struct stage {
    kind what;
    // The factor for scale, the delay in samples per channel for delay, the block size for block
    // and mblock. The other kinds ignore it.
    int arg;
};

// Returns a fresh effect with its starting state. The caller owns it until it is passed to add(),
// which releases the record.
zuv_effect_t* make_stage(const stage& s)
{
    switch (s.what) {
    case kind::scale:
        return make_effect(scale_handler, scale_priv{s.arg, 0});
    case kind::doubler:
        return make_effect(doubler_handler, doubler_priv{});
    case kind::decimator:
        return make_effect(decimator_handler, decimator_priv{});
    case kind::delay:
        // The count to drain is left at 0 here because delay_start sets it from the delay.
        return make_effect(delay_handler, delay_priv{(size_t)s.arg, 0, 0, {}});
    case kind::rotate:
        return zuv_create_effect(&rotate_handler);
    case kind::block:
        return make_effect(block_handler, block_priv{(size_t)s.arg, 0, 0, {}});
    case kind::mblock:
        return make_effect(mblock_handler, block_priv{(size_t)s.arg, 0, 0, {}});
    }
    // The switch handles each kind, so this is reached only for a value outside the enum.
    return nullptr;
}

// Says what a stage must do to the whole stream, worked out on complete channels with no buffers,
// calls or held state. Agreement with a real run therefore shows that the way the stream was cut
// into blocks made no difference.
void model_stage(const stage& s, planar_t& ch)
{
    const size_t channels = ch.size();
    switch (s.what) {
    case kind::scale:
        for (auto& c : ch)
            for (auto& x : c)
                x *= s.arg;
        break;
    case kind::doubler:
        for (auto& c : ch) {
            std::vector<zuv_sample_t> d;
            for (auto x : c)
                d.insert(d.end(), {x, x});
            c = d;
        }
        break;
    case kind::decimator:
        for (auto& c : ch) {
            std::vector<zuv_sample_t> d;
            // Keeps indices 0, 2, 4 and so on, matching a decimator whose phase starts at 0. An
            // odd length rounds up: 5 samples leave 3.
            for (size_t i = 0; i < c.size(); i += 2)
                d.push_back(c[i]);
            c = d;
        }
        break;
    case kind::delay:
        // The channel grows by the delay: the zeros come first, and no input is lost because the
        // effect releases its ring when drained.
        for (auto& c : ch)
            c.insert(c.begin(), (size_t)s.arg, 0);
        break;
    case kind::rotate: {
        // Built in a separate copy, because each channel reads its neighbour and writing in place
        // would overwrite channel 0 before the last one needs it.
        planar_t r(channels);
        for (size_t c = 0; c < channels; ++c)
            r[c] = ch[(c + 1) % channels];
        ch = r;
        break;
    }
    case kind::block:
    case kind::mblock:
        // Rounds down to whole blocks: 700 samples in blocks of 3 become 699. Both block forms
        // lose the same tail, as mblock counts in frames.
        for (auto& c : ch)
            c.resize(c.size() / s.arg * s.arg);
        break;
    }
}

// Starts from the same ramp that ramp_drain makes, applies the stages channel by channel and
// interleaves the result. Needs at least one channel. The length of channel 0 stands for them all,
// since each stage changes every channel's length alike.
std::vector<zuv_sample_t> model_chain(unsigned channels, size_t frames,
                                      const std::vector<stage>& stages)
{
    planar_t ch(channels);
    for (size_t k = 0; k < frames; ++k)
        for (unsigned c = 0; c < channels; ++c)
            ch[c].push_back((zuv_sample_t)(k * channels + c));
    for (const auto& s : stages)
        model_stage(s, ch);
    std::vector<zuv_sample_t> out;
    for (size_t k = 0; k < ch[0].size(); ++k)
        for (unsigned c = 0; c < channels; ++c)
            out.push_back(ch[c][k]);
    return out;
}

// A chain: ramp source, the stages, a recording sink.
struct test_chain {
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    // The sink appends here through a pointer, so the object must stay where it is; copying is
    // disabled below.
    std::vector<zuv_sample_t> received;
    // The signal after the effect added last. Each add() reads and updates it, so effects have to
    // be added in the order the samples pass through them.
    zuv_signalinfo_t signal;

    // Leaves the sink out, so that a test can append further effects first and then call
    // add_sink().
    test_chain(unsigned channels, size_t frames, size_t chunk, const std::vector<stage>& stages)
        : signal(make_signal(48000, channels, 16, frames * channels))
    {
        add_source(frames, chunk, 0);
        for (const auto& s : stages)
            EXPECT_EQ(add(chain, make_stage(s), signal), ZUV_SUCCESS);
    }
    // Starts with an empty chain, for tests that add the source themselves.
    explicit test_chain(unsigned channels) : signal(make_signal(48000, channels)) {}
    // Runs before the members are destroyed, so the chain and its sink are gone while the received
    // vector still exists.
    ~test_chain() { zuv_delete_effects_chain(chain); }
    test_chain(const test_chain&) = delete;
    test_chain& operator=(const test_chain&) = delete;

    void add_source(size_t frames, size_t chunk, zuv_uint64_t clips)
    {
        EXPECT_EQ(add(chain, make_effect(ramp_handler, ramp_priv{frames, 0, chunk, clips}), signal),
                  ZUV_SUCCESS);
    }
    void add_sink(size_t stop_after = 0, zuv_uint64_t clips = 0)
    {
        EXPECT_EQ(add(chain, make_effect(sink_handler, sink_priv{&received, stop_after, clips}),
                      signal),
                  ZUV_SUCCESS);
    }
    // Can be called again after a callback stopped the run; the effects and their buffers keep
    // their state in the chain.
    int run(zuv_flow_effects_callback callback = nullptr, void* data = nullptr)
    {
        return zuv_flow_effects(chain, callback, data);
    }
};

// ------------------------------------------------------------------ registry

TEST(EffectRegistry, LooksUpNamesIgnoringCase)
{
    const zuv_effect_fn_t* fns = zuv_get_effect_fns();
    ASSERT_NE(fns, nullptr);
    size_t count = 0;
    // The table ends with a null entry, which is what bounds this loop.
    while (fns[count])
        ++count;
    EXPECT_GE(count, 2u);
    const zuv_effect_handler_t* input = zuv_find_effect("input");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(zuv_find_effect("INPUT"), input);
    EXPECT_EQ(input->flags, (unsigned)(ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_INTERNAL));
    // "inp" is the start of a real name, so this also shows that abbreviations are not accepted.
    for (const char* name : {"inp", "no-such-effect", ""})
        EXPECT_EQ(zuv_find_effect(name), nullptr) << name;
}

// ------------------------------------------------------ creation and options

struct opts_priv {
    int argc;
    char argv0[16];
    char argv1[16];
};

// Copies the arguments into its private block instead of keeping the pointers. Long texts are cut
// to fit the arrays, and a missing first option is recorded as an empty text.
int opts_getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    auto& p = kwo_priv<opts_priv>(effp);
    p.argc = argc;
    snprintf(p.argv0, sizeof p.argv0, "%s", argv[0]);
    snprintf(p.argv1, sizeof p.argv1, "%s", argc > 1 ? argv[1] : "");
    return ZUV_SUCCESS;
}

// A handler that supplies nothing but a name and a private size must still be usable: every
// operation can be called, and the private block starts as zeros.
TEST(EffectCreate, MissingOperationsGetDefaults)
{
    const zuv_effect_handler_t bare = {"bare", nullptr, 0, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, 24};
    zuv_effect_t* effp = zuv_create_effect(&bare);
    EXPECT_EQ(effp->global_info, zuv_get_effects_globals());
    ASSERT_NE(effp->priv, nullptr);
    EXPECT_EQ(std::string(24, '\0'), std::string(static_cast<char*>(effp->priv), 24));
    EXPECT_EQ(effp->handler.start(effp), ZUV_SUCCESS);
    EXPECT_EQ(effp->handler.stop(effp), ZUV_SUCCESS);
    EXPECT_EQ(effp->handler.kill(effp), ZUV_SUCCESS);

    // The default flow copies as much as the smaller side allows. With 5 samples in and room for
    // 3, both counts come back as 3 and the last two outputs keep their zeros.
    zuv_sample_t in[5] = {1, 2, 3, 4, 5}, out[5] = {};
    size_t isamp = 5, osamp = 3;
    EXPECT_EQ(effp->handler.flow(effp, in, out, &isamp, &osamp), ZUV_SUCCESS);
    EXPECT_EQ(isamp, 3u);
    EXPECT_EQ(osamp, 3u);
    EXPECT_EQ(std::vector<zuv_sample_t>(out, out + 5), (std::vector<zuv_sample_t>{1, 2, 3, 0, 0}));

    osamp = 5;
    EXPECT_EQ(effp->handler.drain(effp, out, &osamp), ZUV_EOF);
    EXPECT_EQ(osamp, 0u);

    zt::message_capture messages;
    EXPECT_EQ(zuv_effect_options(effp, 0, nullptr), ZUV_SUCCESS);
    EXPECT_TRUE(messages.lines().empty());
    char arg[] = "x";
    char* args[] = {arg};
    EXPECT_EQ(zuv_effect_options(effp, 1, args), ZUV_EOF);
    EXPECT_EQ(messages.lines(), std::vector<std::string>{"1 bare: this effect takes no parameters"});

    // The effect carries its own copy of the handler, so this changes the message for this effect
    // and leaves the const table as it was.
    effp->handler.usage = "[-n] level";
    messages.clear();
    EXPECT_EQ(zuv_effect_options(effp, 1, args), ZUV_EOF);
    EXPECT_EQ(messages.lines(), std::vector<std::string>{"1 bare: usage: [-n] level"});
    // The effect never joined a chain, so both the private block and the record are released here.
    free(effp->priv);
    free(effp);
}

TEST(EffectCreate, OptionsSeeTheNameFirst)
{
    const zuv_effect_handler_t h = {"opts", nullptr, 0, opts_getopts, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, sizeof(opts_priv)};
    zuv_effect_t* effp = zuv_create_effect(&h);
    char a1[] = "3dB", a2[] = "q";
    char* args[] = {a1, a2};
    EXPECT_EQ(zuv_effect_options(effp, 2, args), ZUV_SUCCESS);
    const auto& p = kwo_priv<opts_priv>(effp);
    // Two options were given; the name in front makes three, as argv[0] does for a program.
    EXPECT_EQ(p.argc, 3);
    EXPECT_STREQ(p.argv0, "opts");
    EXPECT_STREQ(p.argv1, "3dB");
    free(effp->priv);
    free(effp);
}

TEST(EffectCreate, SetIminRefusesMoreThanOneFlowsShare)
{
    settings_guard guard;
    zuv_globals.bufsiz = 8192;
    const zuv_effect_handler_t h = {"needy", nullptr, 0, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0};
    zuv_effect_t* effp = zuv_create_effect(&h);
    // Set by hand, as no chain has settled this effect. Two flows share the buffer of 8192, so
    // 4096 is the largest minimum that can be granted.
    effp->flows = 2;
    zt::message_capture messages;
    EXPECT_EQ(kwo_effect_set_imin(effp, 4096), ZUV_SUCCESS);
    EXPECT_EQ(effp->imin, 4096u);
    EXPECT_TRUE(messages.lines().empty());
    EXPECT_EQ(kwo_effect_set_imin(effp, 4097), ZUV_EOF);
    // A refused request leaves the earlier minimum in place.
    EXPECT_EQ(effp->imin, 4096u);
    EXPECT_EQ(messages.lines(), std::vector<std::string>{"1 needy: zuv_bufsiz not big enough"});
    free(effp->priv);
    free(effp);
}

// ------------------------------------------------------------------- adding

struct settle_case {
    const char* what;
    unsigned flags;
    // The signal arriving at the effect, and the one it asks for. The flags decide which fields of
    // the second are honoured.
    zuv_signalinfo_t in, out;
    // From here on the fields are the expected results, compared with the settled effect and the
    // updated signal.
    double out_rate;
    unsigned out_channels, out_precision;
    zuv_uint64_t out_length;
    size_t flows;
};

double g_mult_in = 0.5, g_mult_out = 0.25;

// Lengths scale with rate and channels: 882000 * 48000 / 44100 = 960000, and 1001 samples give
// 1089.52, rounded to 1090. Going from 2 to 6 channels first drops the odd sample of 882001, then
// gives 441000 * 6. Precision becomes 32 unless a flag keeps the input's or the effect's own. A
// multi-channel effect has one flow, the others one per channel.
const settle_case settle_cases[] = {
    {"rate: 10 s of stereo 44100 -> 48000", ZUV_EFFECT_RATE, make_signal(44100, 2, 16, 882000),
     make_signal(48000, 2), 48000, 2, 32, 960000, 2},
    {"rate: length rounds to nearest", ZUV_EFFECT_RATE, make_signal(44100, 1, 16, 1001),
     make_signal(48000, 1), 48000, 1, 32, 1090, 1},
    {"rate: unknown length stays unknown", ZUV_EFFECT_RATE, make_signal(44100, 2),
     make_signal(48000, 2), 48000, 2, 32, ZUV_UNKNOWN_LEN, 2},
    {"no rate flag forces the input rate", 0, make_signal(44100, 2, 16, 882000),
     make_signal(48000, 6), 44100, 2, 32, 882000, 2},
    {"channels: length scales by out/in channels", ZUV_EFFECT_CHANNELS | ZUV_EFFECT_MULTICHANNEL,
     make_signal(44100, 2, 16, 882001), make_signal(0, 6), 44100, 6, 32, 882000 / 2 * 6, 1},
    {"channels and rate together", ZUV_EFFECT_CHANNELS | ZUV_EFFECT_RATE | ZUV_EFFECT_MULTICHANNEL,
     make_signal(44100, 2, 16, 882000), make_signal(48000, 1), 48000, 1, 32, 480000, 1},
    {"length flag keeps the effect's own length", ZUV_EFFECT_LENGTH | ZUV_EFFECT_RATE,
     make_signal(44100, 2, 16, 882000), make_signal(48000, 2, 16, 1234), 48000, 2, 32, 1234, 2},
    {"no-modify keeps the input precision", ZUV_EFFECT_NO_MODIFY, make_signal(8000, 1, 16, 10),
     make_signal(8000, 1, 24), 8000, 1, 16, 10, 1},
    {"precision flag keeps the effect's own precision", ZUV_EFFECT_PRECISION,
     make_signal(8000, 3, 24, 30), make_signal(8000, 3, 16), 8000, 3, 16, 30, 3},
};

class EffectSettle : public ::testing::TestWithParam<settle_case> {};

TEST_P(EffectSettle, OutputSignalFollowsTheFlags)
{
    const settle_case& c = GetParam();
    const zuv_effect_handler_t h = {"settle", nullptr, c.flags, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0};
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    zuv_effect_t* effp = zuv_create_effect(&h);
    // A copy, because adding the effect overwrites it with the output signal while the case itself
    // is const.
    zuv_signalinfo_t in = c.in;
    ASSERT_EQ(zuv_add_effect(chain, effp, &in, &c.out), ZUV_SUCCESS) << c.what;
    // The slot has its own copy of the record, so it can be inspected after this.
    free(effp);
    ASSERT_EQ(chain->length, 1u);
    const zuv_effect_t* added = chain->effects[0];
    EXPECT_EQ(added->out_signal.rate, c.out_rate) << c.what;
    EXPECT_EQ(added->out_signal.channels, c.out_channels) << c.what;
    EXPECT_EQ(added->out_signal.precision, c.out_precision) << c.what;
    EXPECT_EQ(added->out_signal.length, c.out_length) << c.what;
    EXPECT_EQ(added->flows, c.flows) << c.what;
    // The caller's signal must now match the slot's output, ready for the next effect.
    EXPECT_EQ(in.rate, c.out_rate) << c.what;
    EXPECT_EQ(in.channels, c.out_channels) << c.what;
    EXPECT_EQ(in.precision, c.out_precision) << c.what;
    EXPECT_EQ(in.length, c.out_length) << c.what;
    EXPECT_EQ(added->global_info, &chain->global_info);
    zuv_delete_effects_chain(chain);
}

INSTANTIATE_TEST_SUITE_P(Cases, EffectSettle, ::testing::ValuesIn(settle_cases));

// With the gain flag the caller's signal takes its mult from the requested output; without it the
// input's pointer passes through. The pointers themselves are compared, not the values behind
// them.
TEST(EffectAdd, MultPassesUnlessTheEffectChangesGain)
{
    for (unsigned flags : {0u, (unsigned)ZUV_EFFECT_GAIN}) {
        const zuv_effect_handler_t h = {"m", nullptr, flags | ZUV_EFFECT_MULTICHANNEL, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, 0};
        zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
        zuv_signalinfo_t in = make_signal(8000, 1, 16, 10, &g_mult_in);
        const zuv_signalinfo_t out = make_signal(8000, 1, 16, 10, &g_mult_out);
        zuv_effect_t* effp = zuv_create_effect(&h);
        zt::message_capture messages;
        ASSERT_EQ(zuv_add_effect(chain, effp, &in, &out), ZUV_SUCCESS);
        free(effp);
        EXPECT_EQ(in.mult, flags ? &g_mult_out : &g_mult_in);
        EXPECT_EQ(chain->effects[0]->in_signal.mult, &g_mult_in);
        EXPECT_TRUE(messages.contains("4 m: mult=0.5"));
        zuv_delete_effects_chain(chain);
    }
}

// Per channel: records what each flow saw when it started.
struct flowcheck_priv {
    int value;  // set before adding, as getopts would
    int seen_value;
    size_t seen_flow;
    int saw_mult;
    int lower_flows;
    unsigned seen_precision;
};

// Notes what the flow sees and then changes it, so that a later flow set up from an already
// started one would give itself away: with a value of 42 it would report 142, and a precision of
// 24.
int flowcheck_start(zuv_effect_t* effp)
{
    auto& p = kwo_priv<flowcheck_priv>(effp);
    p.seen_value = p.value;
    p.value += 100;  // later flows must not see this
    p.seen_flow = effp->flow;
    p.seen_precision = effp->out_signal.precision;
    effp->out_signal.precision = 24;  // nor this
    p.saw_mult = effp->in_signal.mult != nullptr;
    // Lowering the number of flows from flow 0 asks for the effect to run as a single instance.
    if (p.lower_flows && effp->flow == 0)
        effp->flows = 1;
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t flowcheck_handler = {
    "flowcheck", nullptr, 0, nullptr, flowcheck_start, nullptr, nullptr, nullptr, nullptr,
    sizeof(flowcheck_priv)};

TEST(EffectAdd, EachFlowStartsFromTheStateBeforeStart)
{
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    zuv_signalinfo_t in = make_signal(8000, 3, 16, 30, &g_mult_in);
    ASSERT_EQ(add(chain, make_effect(flowcheck_handler, flowcheck_priv{42, 0, 0, 0, 0, 0}), in),
              ZUV_SUCCESS);
    const zuv_effect_t* slot = chain->effects[0];
    ASSERT_EQ(slot->flows, 3u);
    for (size_t f = 0; f < 3; ++f) {
        // A slot is an array of records, one for each flow, and each has its own private block.
        const auto& p = *static_cast<const flowcheck_priv*>(slot[f].priv);
        EXPECT_EQ(slot[f].flow, f);
        EXPECT_EQ(p.seen_flow, f);
        EXPECT_EQ(p.seen_value, 42) << "flow " << f;
        // 32 is the settled precision for an effect without flags, which shows that the 24 written
        // by an earlier start did not carry over.
        EXPECT_EQ(p.seen_precision, 32u) << "flow " << f;
        // Only the first flow is given the mult pointer; the others must see null.
        EXPECT_EQ(p.saw_mult, f == 0) << "flow " << f;
        EXPECT_EQ(slot[f].in_signal.mult, f == 0 ? &g_mult_in : nullptr);
        for (size_t g = 0; g < f; ++g)
            EXPECT_NE(slot[f].priv, slot[g].priv);
    }
    zuv_delete_effects_chain(chain);
}

TEST(EffectAdd, StartMayRunAPerChannelEffectAsOneInstance)
{
    test_chain t(2, 50, 0, {});
    // The fifth value sets lower_flows. The effect has no flow function of its own, so the default
    // copy runs on the interleaved stream.
    ASSERT_EQ(add(t.chain, make_effect(flowcheck_handler, flowcheck_priv{1, 0, 0, 0, 1, 0}), t.signal),
              ZUV_SUCCESS);
    EXPECT_EQ(t.chain->effects[1]->flows, 1u);
    ASSERT_EQ(add(t.chain, make_stage({kind::scale, 2}), t.signal), ZUV_SUCCESS);
    t.add_sink();
    EXPECT_EQ(t.run(), ZUV_SUCCESS);
    // The flow check passes samples unchanged, so the model lists just the scale stage. That stage
    // still runs per channel after a single-instance effect.
    EXPECT_EQ(t.received, model_chain(2, 50, {{kind::scale, 2}}));
}

// Shared by the tests that count calls, each of which resets the counters it checks before the
// part it measures.
int g_kills = 0, g_stops = 0;

int count_kill(zuv_effect_t*)
{
    ++g_kills;
    return ZUV_SUCCESS;
}

int count_stop(zuv_effect_t*)
{
    ++g_stops;
    return ZUV_SUCCESS;
}

// Reports that the effect has nothing to do as configured, so it should be left out of the chain.
int null_start(zuv_effect_t*)
{
    return ZUV_EFFECT_NULL;
}

TEST(EffectAdd, NullEffectLeavesChainAndSignalUnchanged)
{
    const zuv_effect_handler_t h = {"nothing", nullptr, ZUV_EFFECT_RATE | ZUV_EFFECT_CHANNELS,
                                    nullptr, null_start, nullptr, nullptr, count_stop,
                                    count_kill, 8};
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    zuv_signalinfo_t in = make_signal(44100, 2, 16, 882000);
    const zuv_signalinfo_t out = make_signal(48000, 1);
    zuv_effect_t* effp = zuv_create_effect(&h);
    g_kills = g_stops = 0;
    zt::message_capture messages(3);
    EXPECT_EQ(zuv_add_effect(chain, effp, &in, &out), ZUV_SUCCESS);
    EXPECT_EQ(messages.lines(),
              std::vector<std::string>{"3 nothing: has no effect in this configuration"});
    // The private block has already been released and cleared, so only the record is left to free.
    EXPECT_EQ(effp->priv, nullptr);
    free(effp);
    EXPECT_EQ(chain->length, 0u);
    // The handler has the rate and channel flags and asks for 48000 mono, so an unchanged signal
    // shows that the settled output was not passed on.
    EXPECT_EQ(in.rate, 44100);
    EXPECT_EQ(in.channels, 2u);
    EXPECT_EQ(in.length, 882000u);
    EXPECT_EQ(g_kills, 1);
    EXPECT_EQ(g_stops, 0);
    zuv_delete_effects_chain(chain);
}

// Succeeds for flows 0 and 1, so the failure comes when part of a four-channel effect has already
// started.
int fail_on_flow2_start(zuv_effect_t* effp)
{
    return effp->flow == 2 ? ZUV_EOF : ZUV_SUCCESS;
}

TEST(EffectAdd, FailedStartAddsNothing)
{
    settings_guard guard;
    zuv_globals.bufsiz = 8192;
    const zuv_effect_handler_t later = {"later", nullptr, 0, nullptr, fail_on_flow2_start,
                                        nullptr, nullptr, count_stop, nullptr, 16};
    const zuv_effect_handler_t greedy = {"block", nullptr, 0, nullptr, block_start, nullptr,
                                         nullptr, nullptr, nullptr, sizeof(block_priv)};
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    zuv_signalinfo_t in = make_signal(8000, 4, 16, 400);

    g_stops = 0;
    EXPECT_EQ(add(chain, zuv_create_effect(&later), in), ZUV_EOF);
    EXPECT_EQ(g_stops, 1);  // flow 1 had started and is stopped again
    EXPECT_EQ(chain->length, 0u);

    zt::message_capture messages;
    // Blocks of 10 samples on each of four channels ask for 40, more than 100 / 4.
    zuv_globals.bufsiz = 100;
    EXPECT_EQ(add(chain, make_effect(greedy, block_priv{10, 0, 0, {}}), in), ZUV_EOF);
    EXPECT_EQ(chain->length, 0u);
    EXPECT_EQ(messages.lines(), std::vector<std::string>{"1 block: zuv_bufsiz not big enough"});
    // A failed add must leave the caller's signal usable for the next effect.
    EXPECT_EQ(in.channels, 4u);

    // With no channels there is no flow to run and no frame size to divide by, so adding has to be
    // refused.
    zuv_signalinfo_t none = make_signal(8000, 0);
    messages.clear();
    EXPECT_EQ(add(chain, zuv_create_effect(&later), none), ZUV_EOF);
    EXPECT_EQ(messages.lines(), std::vector<std::string>{"1 later: no channels to process"});
    zuv_delete_effects_chain(chain);
}

TEST(EffectAdd, TableGrowsByEight)
{
    const zuv_effect_handler_t h = {"pass", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, 0};
    zuv_effects_chain_t* chain = zuv_create_effects_chain(nullptr, nullptr);
    zuv_signalinfo_t in = make_signal(8000, 1);
    zt::message_capture messages;
    // The ninth effect is the one that no longer fits the first table of 8 and makes it grow to
    // 16.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(add(chain, zuv_create_effect(&h), in), ZUV_SUCCESS);
    EXPECT_EQ(chain->length, 9u);
    EXPECT_EQ(chain->table_size, 16u);
    EXPECT_EQ(messages.lines(),
              (std::vector<std::string>{
                  "4 effects: zuv_add_effect: extending effects table, new size = 8",
                  "4 effects: zuv_add_effect: extending effects table, new size = 16"}));

    zuv_effects_chain_t* other = zuv_create_effects_chain(nullptr, nullptr);
    EXPECT_EQ(zuv_pop_effect_last(other), nullptr);
    messages.clear();
    // Popping from one end and pushing on the other reverses the order, which does not matter here
    // as the effects are identical. Each slot changes owner and is released by the chain that
    // holds it last.
    for (int i = 0; i < 8; ++i)
        zuv_push_effect_last(other, zuv_pop_effect_last(chain));
    EXPECT_EQ(chain->length, 1u);
    EXPECT_EQ(other->length, 8u);
    zuv_push_effect_last(other, zuv_pop_effect_last(chain));
    EXPECT_EQ(other->table_size, 16u);
    EXPECT_EQ(messages.lines(),
              (std::vector<std::string>{
                  "4 effects: zuv_push_effect_last: extending effects table, new size = 8",
                  "4 effects: zuv_push_effect_last: extending effects table, new size = 16"}));
    zuv_delete_effect_last(other);
    EXPECT_EQ(other->length, 8u);
    zuv_delete_effects(other);
    EXPECT_EQ(other->length, 0u);
    zuv_delete_effects_chain(other);
    zuv_delete_effects_chain(chain);
}

// ------------------------------------------------------------ running chains

struct run_case {
    size_t bufsiz;
    unsigned channels;
    bool threads;
    // Most frames the source hands out per call, 0 for no limit. Small values make blocks arrive
    // partly filled.
    size_t chunk;
};

// GoogleTest needs unique names made of letters, digits and underscores, so each field that tells
// cases apart appears in the name.
std::string run_case_name(const ::testing::TestParamInfo<run_case>& info)
{
    const run_case& c = info.param;
    return "buf" + std::to_string(c.bufsiz) + "_ch" + std::to_string(c.channels) +
           (c.threads ? "_threads" : "_serial") + "_chunk" + std::to_string(c.chunk);
}

// A buffer of 17 is not a multiple of 2, 3 or 6, so whole frames leave part of it unused, while 24
// divides evenly by all of them. The first loops give 64 cases.
std::vector<run_case> run_cases()
{
    std::vector<run_case> cases;
    for (size_t bufsiz : {17, 24, 100, 8192})
        for (unsigned channels : {1, 2, 3, 6})
            for (bool threads : {false, true})
                for (size_t chunk : {0, 7})
                    cases.push_back({bufsiz, channels, threads, chunk});
    // With 32 channels one frame no longer fits a buffer of 17 or 24, so these four cases use
    // larger ones.
    for (size_t bufsiz : {1000, 8192})
        for (bool threads : {false, true})
            cases.push_back({bufsiz, 32, threads, 5});
    return cases;
}

// Stages in an order that changes between one instance and per-channel flows
// in both directions, with effects that grow, shrink, hold back and block.
std::vector<stage> stages_for(const run_case& c)
{
    // Reads the buffer size from the globals, so the fixture must have set it first. The block
    // stages join only where their minimum input can be granted, and the model is built from the
    // same list.
    std::vector<stage> stages = {{kind::doubler, 0}, {kind::rotate, 0},  {kind::delay, 5},
                                 {kind::decimator, 0}, {kind::scale, -3}};
    const size_t block = 3, mblock = 2;
    // Per-channel flows share the buffer, so one flow's share must hold the minimum over all
    // channels. For 24 samples and 2 channels that is 12 >= 6 and the stage is added; with 3
    // channels 8 < 9 and it is left out.
    if (zuv_globals.bufsiz / c.channels >= block * c.channels)
        stages.push_back({kind::block, (int)block});
    // A single instance may use the whole buffer: 17 samples are enough for 2 frames of 6
    // channels, which is 12.
    if (zuv_globals.bufsiz >= mblock * c.channels)
        stages.push_back({kind::mblock, (int)mblock});
    stages.push_back({kind::delay, 2});
    return stages;
}

class EffectChain : public ::testing::TestWithParam<run_case> {
protected:
    void SetUp() override
    {
        // Set before any chain is built, because adding an effect already checks its minimum input
        // against the buffer size.
        zuv_globals.bufsiz = GetParam().bufsiz;
        zuv_globals.use_threads = GetParam().threads ? zuv_true : zuv_false;
        omp_set_num_threads(4);
        g_faults = 0;
    }
    // Constructed with the fixture, before SetUp changes the settings, so it holds the original
    // values and restores them after each case.
    settings_guard guard_;
};

TEST_P(EffectChain, SinkReceivesExactlyTheModelledSamples)
{
    const run_case& c = GetParam();
    const size_t frames = 700;
    const std::vector<stage> stages = stages_for(c);
    test_chain t(c.channels, frames, c.chunk, {});
    // Factor 1 leaves the samples alone, so the model does not list this stage. It sits directly
    // behind the source because its channel check needs untouched ramp values.
    ASSERT_EQ(add(t.chain, make_effect(scale_handler, scale_priv{1, c.channels}), t.signal),
              ZUV_SUCCESS);
    for (const auto& s : stages)
        ASSERT_EQ(add(t.chain, make_stage(s), t.signal), ZUV_SUCCESS);
    t.add_sink();
    EXPECT_EQ(t.run(), ZUV_SUCCESS);
    // The faults are read after the run, back on the test's own thread, where assertions may be
    // used.
    EXPECT_EQ(g_faults.load(), 0);
    const auto expected = model_chain(c.channels, frames, stages);
    // Comparing the sizes first ends the test with a short message rather than a dump of two long
    // vectors.
    ASSERT_EQ(t.received.size(), expected.size());
    EXPECT_EQ(t.received, expected);
}

// Stops a run after `steps` scheduling steps; with `grow`, each later run
// is let go one step further than the one before.
struct stopper {
    int steps = 1;
    bool grow = false;
    // Calls since the last stop, not over the whole life of the object, so that each run is
    // measured on its own.
    int calls = 0;
    bool done = false;
};

// With grow set, the first run stops at its first call, the second at its second, and so on.
// Returning 0 lets the run continue and 1 stops it.
int stop_after(zuv_bool all_done, void* data)
{
    auto* s = static_cast<stopper*>(data);
    ++s->calls;
    if (all_done) {
        s->done = true;
        return 0;
    }
    if (s->calls < s->steps)
        return 0;
    // Reset before stopping, as the same object is handed to the next run.
    s->calls = 0;
    if (s->grow)
        ++s->steps;
    return 1;
}

TEST_P(EffectChain, StoppingAndRunningAgainLosesNothing)
{
    const run_case& c = GetParam();
    const size_t frames = 200;
    const std::vector<stage> stages = stages_for(c);
    test_chain t(c.channels, frames, c.chunk, stages);
    t.add_sink();
    stopper s;
    // A run begins again at the last effect, so a fixed limit of one step might never reach the
    // source. Growing the limit stops the chain at many different points and still lets it finish.
    s.grow = true;
    int runs = 0;
    // The bound on the number of runs turns a chain that makes no progress into a failure instead
    // of an endless loop.
    while (!s.done && runs < 100000) {
        const int result = t.run(stop_after, &s);
        ++runs;
        EXPECT_EQ(result, s.done ? ZUV_SUCCESS : ZUV_EOF);
    }
    EXPECT_TRUE(s.done);
    EXPECT_GT(runs, 1);
    EXPECT_EQ(g_faults.load(), 0);
    EXPECT_EQ(t.received, model_chain(c.channels, frames, stages));
}

INSTANTIATE_TEST_SUITE_P(Layouts, EffectChain, ::testing::ValuesIn(run_cases()), run_case_name);

TEST(EffectThreads, ParallelFlowsGiveTheSameBytes)
{
    settings_guard guard;
    zuv_globals.bufsiz = 8192;
    omp_set_num_threads(4);
    const std::vector<stage> stages = {{kind::scale, 3}, {kind::delay, 7}, {kind::doubler, 0},
                                       {kind::decimator, 0}, {kind::delay, 3}};
    std::vector<zuv_sample_t> results[2];
    for (bool threads : {false, true}) {
        zuv_globals.use_threads = threads ? zuv_true : zuv_false;
        {
            // Threads noted by earlier runs must not count for this one.
            const std::lock_guard<std::mutex> lock(g_threads_lock);
            g_threads.clear();
        }
        test_chain t(6, 20000, 0, stages);
        t.add_sink();
        // Raised just around the threaded run, so that flow 0 gives a helper time to appear and
        // the count below does not depend on how quickly threads start.
        g_await_helper = threads;
        EXPECT_EQ(t.run(), ZUV_SUCCESS);
        g_await_helper = false;
        EXPECT_EQ(threads_seen() > 1, threads);
        results[threads] = t.received;
    }
    // Two empty results would be equal as well, so this makes the comparison mean something.
    ASSERT_FALSE(results[0].empty());
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], model_chain(6, 20000, stages));
}

// Blocks that give each thread less than the minimum work stay on the
// calling thread, with the same result.
TEST(EffectThreads, SmallWorkStaysOnOneThread)
{
    settings_guard guard;
    zuv_globals.bufsiz = 8192;
    zuv_globals.use_threads = zuv_true;
    // Set after the guard, whose constructor puts the minimum at 0. No block here comes near this
    // much work, so sharing is never worthwhile even though threads are on.
    kwo_min_parallel_seconds = 1e9;
    omp_set_num_threads(4);
    {
        const std::lock_guard<std::mutex> lock(g_threads_lock);
        g_threads.clear();
    }
    const std::vector<stage> stages = {{kind::scale, 3}, {kind::delay, 7}};
    test_chain t(6, 20000, 0, stages);
    t.add_sink();
    EXPECT_EQ(t.run(), ZUV_SUCCESS);
    // The scale stage notes its thread for each flow, so one entry means that all six channels ran
    // on the same thread.
    EXPECT_EQ(threads_seen(), 1u);
    EXPECT_EQ(t.received, model_chain(6, 20000, stages));
}

// The program with a row of real per-channel effects (two biquads and the
// shaped dither, each channel with its own state and noise): the same bytes
// on one thread and on teams of two and three.
TEST(EffectThreads, ProgramGivesTheSameBytesOnAnyNumberOfThreads)
{
    zt::scratch_dir dir;
    const unsigned channels = 4;
    std::vector<int32_t> in(60000 * channels);
    // A fixed seed and a simple recurrence give the same noise on every run of the test, with no
    // input file to keep.
    uint32_t x = 12345;
    for (auto& v : in) {
        x = 1664525u * x + 1013904223u;
        // Clearing the low four bits makes the division by 4 exact. The quarter scale leaves
        // headroom for the filters, whose equalizer adds 4 dB.
        v = (int32_t)(x & 0xfffffff0u) / 4;
    }
    zt::write_file(dir.file("in.s32"), zt::bytes_of(in));
    auto run = [&](const char* threads, std::vector<std::string> options) {
        // Set for the program started below, which reads its OpenMP team size from the
        // environment.
        zt::env_var team("OMP_NUM_THREADS", threads);
        std::vector<std::string> args = {"-R"};
        args.insert(args.end(), options.begin(), options.end());
        // "@in" is replaced by the path of the scratch file, as that is known only at run time.
        for (const char* a : {"-t", "s32", "-r", "44100", "-c", "4", "@in", "-t", "s16", "-",
                              "highpass", "30", "equalizer", "1000", "1q", "4", "dither", "-s"})
            args.push_back(!strcmp(a, "@in") ? dir.file("in.s32") : a);
        const zt::run_result r = zt::run("zuv", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string reference = run("2", {});
    // Each 32-bit input sample becomes one 16-bit output sample, so 240000 samples should give
    // 480000 bytes.
    ASSERT_EQ(reference.size(), in.size() * 2);
    EXPECT_EQ(run("2", {"--multi-threaded"}), reference);
    EXPECT_EQ(run("3", {"--multi-threaded"}), reference);
}

// Once a run is over, the threads that shared its blocks sleep: the
// process uses next to no processor time while it waits.
TEST(EffectThreads, IdleThreadsUseNoProcessorTime)
{
    settings_guard guard;
    zuv_globals.bufsiz = 8192;
    zuv_globals.use_threads = zuv_true;
    omp_set_num_threads(4);
    test_chain t(6, 100000, 0, {{kind::scale, 3}, {kind::delay, 7}, {kind::scale, 2}});
    t.add_sink();
    ASSERT_EQ(t.run(), ZUV_SUCCESS);
    // This clock adds up the time of all threads in the process, so a helper that spins shows up
    // even while the calling thread sleeps.
    auto cpu_seconds = [] {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
    };
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // One spinning thread would use about 0.2 s during the pause. The limit of a tenth of that
    // leaves room for ordinary background work.
    EXPECT_LT(cpu_seconds() - before, 0.02) << "threads kept spinning after the run";
}

// A per-channel effect that asks, from its start, for all channels at once.
int joined_start(zuv_effect_t* effp)
{
    // The handler lacks the multi-channel flag, so without this the effect would be split into one
    // flow per channel.
    effp->one_instance = zuv_true;
    return ZUV_SUCCESS;
}

// Negates each sample, after checking that position i within the call carries channel i %
// channels. This relies on each call starting at a frame boundary and on ramp values that no
// earlier stage has changed.
int joined_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
                size_t* osamp)
{
    const unsigned channels = effp->in_signal.channels;
    const size_t n = min_of(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i) {
        if ((size_t)ibuf[i] % channels != i % channels)  // not interleaved frames
            ++g_faults;
        obuf[i] = -ibuf[i];
    }
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

TEST(EffectThreads, EffectCanAskForOneInstanceOnInterleavedFrames)
{
    settings_guard guard;
    const zuv_effect_handler_t joined_handler = {
        "joined", nullptr, 0, nullptr, joined_start, joined_flow, nullptr, nullptr, nullptr, 0};
    for (bool threads : {false, true}) {
        zuv_globals.use_threads = threads ? zuv_true : zuv_false;
        g_faults = 0;
        // A per-channel stage with factor 1 comes first, so the samples have to be interleaved
        // again before the joined effect sees them, with their values intact.
        test_chain t(4, 3000, 0, {{kind::scale, 1}});
        ASSERT_EQ(add(t.chain, zuv_create_effect(&joined_handler), t.signal), ZUV_SUCCESS);
        ASSERT_EQ(add(t.chain, make_stage({kind::scale, 3}), t.signal), ZUV_SUCCESS);
        EXPECT_EQ(t.chain->effects[2]->flows, 1u);
        EXPECT_EQ(t.chain->effects[3]->flows, 4u);
        t.add_sink();
        EXPECT_EQ(t.run(), ZUV_SUCCESS);
        EXPECT_EQ(g_faults.load(), 0);
        // Negated by the joined effect and tripled by the per-channel stage behind it, so index i
        // arrives as -3 * i.
        std::vector<zuv_sample_t> expected;
        for (zuv_sample_t i = 0; i < 3000 * 4; ++i)
            expected.push_back(-3 * i);
        EXPECT_EQ(t.received, expected);
    }
}

TEST(EffectRun, CallbackStoppingAtOnceEndsAfterOneStep)
{
    test_chain t(2, 100, 0, {{kind::scale, 2}});
    t.add_sink();
    int calls = 0;
    // A captureless lambda converts to the plain function pointer the callback needs; the counter
    // travels through the data pointer.
    auto stop_at_once = [](zuv_bool, void* data) {
        ++*static_cast<int*>(data);
        return 1;
    };
    EXPECT_EQ(t.run(stop_at_once, &calls), ZUV_EOF);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(t.received.empty());
    // The run starts at the last effect, so the source was not reached.
    EXPECT_EQ(static_cast<ramp_priv*>(t.chain->effects[0]->priv)->pos, 0u);
}

TEST(EffectRun, PendingOutputIsKeptInterleavedBetweenRuns)
{
    settings_guard guard;
    zuv_globals.bufsiz = 64;
    test_chain t(2, 100, 0, {{kind::scale, 2}});
    t.add_sink();
    stopper s;
    s.steps = 3;  // sink, scale, then the source's first block
    ASSERT_EQ(t.run(stop_after, &s), ZUV_EOF);
    const zuv_effect_t* source = t.chain->effects[0];
    // The source filled the whole buffer with 32 stereo frames, and nothing behind it has taken
    // any yet.
    ASSERT_EQ(source->oend - source->obeg, 64u);
    for (size_t i = source->obeg; i < source->oend; ++i)
        ASSERT_EQ(source->obuf[i], (zuv_sample_t)i);
    // The second run has no callback and must deliver the pending block first, then the rest, with
    // nothing lost or repeated.
    EXPECT_EQ(t.run(), ZUV_SUCCESS);
    EXPECT_EQ(t.received, model_chain(2, 100, {{kind::scale, 2}}));
}

// The front end keeps the output effect across chains by detaching it and
// appending it again; output left in the slot before it must still be there
// and in the right order, also when that slot ran per channel.
TEST(EffectRun, OutputOfTheLastEffectWaitsForALaterSuccessor)
{
    settings_guard guard;
    zuv_globals.bufsiz = 64;
    for (bool threads : {false, true}) {
        zuv_globals.use_threads = threads ? zuv_true : zuv_false;
        test_chain t(2, 15, 0, {{kind::rotate, 0}, {kind::scale, 2}});
        // There is no sink yet, so the 30 samples, which fit the buffer of 64, stay in the last
        // effect's output until the next run.
        EXPECT_EQ(t.run(), ZUV_SUCCESS);
        t.add_sink();
        EXPECT_EQ(t.run(), ZUV_SUCCESS);
        EXPECT_EQ(t.received, model_chain(2, 15, {{kind::rotate, 0}, {kind::scale, 2}}));
    }
}

TEST(EffectRun, SmallerBufferDropsWhatNoLongerFits)
{
    settings_guard guard;
    zuv_globals.bufsiz = 64;
    test_chain t(2, 100, 0, {});
    t.add_sink();
    stopper s;
    s.steps = 2;  // sink, then the source's first block
    ASSERT_EQ(t.run(stop_after, &s), ZUV_EOF);
    // Shrunk while the source still holds 64 samples, twice what the new buffer can take, so that
    // pending output has to go.
    zuv_globals.bufsiz = 32;
    zt::message_capture messages(2);
    EXPECT_EQ(t.run(), ZUV_SUCCESS);
    EXPECT_EQ(messages.lines(),
              std::vector<std::string>{"2 ramp: buffer size insufficient; buffered samples were dropped"});
    // The first 32 frames were dropped; the rest of the ramp follows.
    std::vector<zuv_sample_t> expected;
    // The 64 dropped samples are values 0 to 63, and the source carries on from its own position,
    // so the received stream starts at 64.
    for (zuv_sample_t i = 64; i < 200; ++i)
        expected.push_back(i);
    EXPECT_EQ(t.received, expected);
}

// All channels at once: passes `limit` samples, then refuses more.
struct limit_priv {
    // Counts samples over all channels. The value should be a multiple of the channel count so
    // that the last frame stays whole.
    size_t left;
};

int limit_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
               size_t* osamp)
{
    auto& p = kwo_priv<limit_priv>(effp);
    const size_t n = min_of(min_of(*isamp, *osamp), p.left);
    std::copy(ibuf, ibuf + n, obuf);
    p.left -= n;
    *isamp = *osamp = n;
    // Reports the end in the same call that delivers the last samples, so the caller has to use
    // the output of a call that returns ZUV_EOF.
    return p.left ? ZUV_SUCCESS : ZUV_EOF;
}

const zuv_effect_handler_t limit_handler = {
    "limit", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, nullptr, limit_flow, nullptr, nullptr,
    nullptr, sizeof(limit_priv)};

TEST(EffectRun, EndOfAMiddleEffectDrainsTheRestAndFails)
{
    settings_guard guard;
    zuv_globals.bufsiz = 50;
    test_chain t(2, 1000, 0, {});
    ASSERT_EQ(add(t.chain, make_effect(limit_handler, limit_priv{120}), t.signal), ZUV_SUCCESS);
    ASSERT_EQ(add(t.chain, make_stage({kind::delay, 3}), t.signal), ZUV_SUCCESS);
    t.add_sink();
    EXPECT_EQ(t.run(), ZUV_EOF);
    // A delay of 3 on each of two channels gives 6 zeros. The 120 samples let through follow
    // complete, as the delay behind the ended effect is still drained.
    std::vector<zuv_sample_t> expected(6, 0);
    for (zuv_sample_t i = 0; i < 120; ++i)
        expected.push_back(i);
    EXPECT_EQ(t.received, expected);
}

TEST(EffectRun, EndOfTheLastEffectStopsAtOnce)
{
    settings_guard guard;
    zuv_globals.bufsiz = 40;
    test_chain t(2, 1000, 0, {});
    t.add_sink(100);
    stopper s;
    // Far more steps than the run can need, so the callback never stops it and serves to record
    // whether the chain reported being done.
    s.steps = 1 << 30;
    EXPECT_EQ(t.run(stop_after, &s), ZUV_EOF);
    EXPECT_FALSE(s.done);
    // Blocks of 40 bring the sink to 40, 80 and then 120, the first total that reaches its limit
    // of 100.
    EXPECT_EQ(t.received.size(), 120u);
}

// Misbehaving effects: counts that break frames or differ between flows.
int odd_multi_flow(zuv_effect_t*, const zuv_sample_t*, zuv_sample_t* obuf, size_t* isamp,
                   size_t* osamp)
{
    // Three samples cannot form whole frames on two channels. The input count is left alone, so
    // the whole input is reported as taken.
    std::fill(obuf, obuf + 3, 0);
    *osamp = 3;
    (void)isamp;
    return ZUV_SUCCESS;
}

int odd_multi_drain(zuv_effect_t*, zuv_sample_t* obuf, size_t* osamp)
{
    std::fill(obuf, obuf + 3, 0);
    *osamp = 3;
    return ZUV_SUCCESS;
}

int uneven_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
                size_t* osamp)
{
    // An ordinary copy first, after which flow 1 reports one sample less than it was given room
    // for, so that the two channels no longer match.
    kwo_flow_copy(effp, ibuf, obuf, isamp, osamp);
    if (effp->flow == 1 && *osamp)
        --*osamp;
    return ZUV_SUCCESS;
}

int uneven_drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    // Flow 1 yields one sample where the other flow yields two, on every call and without ever
    // reporting an end.
    const size_t n = effp->flow == 1 ? 1 : 2;
    std::fill(obuf, obuf + n, 0);
    *osamp = n;
    return ZUV_SUCCESS;
}

// A flow failure fails the run; a drain failure only ends the effect.
struct asymmetry_case {
    const char* message;
    int run_result;
    zuv_effect_handler_t handler;
};

// Each handler misbehaves in one operation and leaves the other to its default, so a case fails
// either while flowing or while draining. Both multi-channel cases break the frame, and both
// per-channel cases make the flows differ.
const asymmetry_case asymmetry_cases[] = {
    {"1 odd: multi-channel effect flowed asymmetrically!", ZUV_EOF,
     {"odd", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, nullptr, odd_multi_flow, nullptr,
      nullptr, nullptr, 0}},
    {"1 odd: multi-channel effect drained asymmetrically!", ZUV_SUCCESS,
     {"odd", nullptr, ZUV_EFFECT_MULTICHANNEL, nullptr, nullptr, nullptr, odd_multi_drain,
      nullptr, nullptr, 0}},
    {"1 uneven: flowed asymmetrically!", ZUV_EOF,
     {"uneven", nullptr, 0, nullptr, nullptr, uneven_flow, nullptr, nullptr, nullptr, 0}},
    {"1 uneven: drained asymmetrically!", ZUV_SUCCESS,
     {"uneven", nullptr, 0, nullptr, nullptr, nullptr, uneven_drain, nullptr, nullptr, 0}},
};

class EffectAsymmetry : public ::testing::TestWithParam<asymmetry_case> {};

// Between per-channel effects, so that with threads the misbehaving one sits
// inside a row the team takes through at once: what follows it must get
// exactly what it gets on one thread.
TEST_P(EffectAsymmetry, IsReportedAndEndsTheEffect)
{
    settings_guard guard;
    zuv_globals.bufsiz = 64;
    // Two threads match the two channels, so each flow can have a thread of its own.
    omp_set_num_threads(2);
    std::vector<zuv_sample_t> received[2];
    for (bool threads : {false, true}) {
        zuv_globals.use_threads = threads ? zuv_true : zuv_false;
        test_chain t(2, 100, 0, {{kind::scale, 3}});
        ASSERT_EQ(add(t.chain, zuv_create_effect(&GetParam().handler), t.signal), ZUV_SUCCESS);
        ASSERT_EQ(add(t.chain, make_stage({kind::delay, 2}), t.signal), ZUV_SUCCESS);
        t.add_sink();
        zt::message_capture messages(1);
        // The misbehaving drains never end on their own: only the failure ends them.
        EXPECT_EQ(t.run(), GetParam().run_result);
        EXPECT_TRUE(messages.contains(GetParam().message)) << GetParam().message;
        received[threads] = t.received;
    }
    // The delay stage and, in the drain cases, the normal samples still have to reach the sink, so
    // an empty result would mean that good output was thrown away.
    EXPECT_FALSE(received[0].empty());
    EXPECT_EQ(received[1], received[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, EffectAsymmetry, ::testing::ValuesIn(asymmetry_cases));

TEST(EffectRun, RefusesBuffersTooSmallForAFrame)
{
    settings_guard guard;
    zuv_globals.use_threads = zuv_true;
    // A frame of 32 channels needs 32 samples, so neither size can hold one.
    for (size_t bufsiz : {(size_t)0, (size_t)24}) {
        zuv_globals.bufsiz = 8192;
        test_chain t(32, 100, 0, {{kind::scale, 1}});
        t.add_sink();
        // Lowered only after the chain was built with the normal size, so that the check made by
        // the run itself is what refuses.
        zuv_globals.bufsiz = bufsiz;
        zt::message_capture messages(1);
        EXPECT_EQ(t.run(), ZUV_EOF);
        EXPECT_TRUE(t.received.empty());
        EXPECT_EQ(messages.lines(), std::vector<std::string>{"1 ramp: zuv_bufsiz not big enough"});
    }
}

// ------------------------------------------------------ clips and deletion

struct clipper_priv {
    // The highest value let through; there is no lower limit.
    zuv_sample_t ceiling;
};

int clipper_flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf,
                 size_t* isamp, size_t* osamp)
{
    auto& p = kwo_priv<clipper_priv>(effp);
    const size_t n = min_of(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i) {
        obuf[i] = ibuf[i];
        if (obuf[i] > p.ceiling) {
            obuf[i] = p.ceiling;
            // Each flow counts in its own record, so flows on different threads do not share a
            // counter.
            ++effp->clips;
        }
    }
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

const zuv_effect_handler_t clipper_handler = {
    "clipper", nullptr, 0, nullptr, nullptr, clipper_flow, nullptr, count_stop, count_kill,
    sizeof(clipper_priv)};

TEST(EffectClips, CountsMiddleEffectsAndWarnsOnDeletion)
{
    settings_guard guard;
    zuv_globals.bufsiz = 100;
    // Built without channels and without a source; the signal is replaced on the next line, before
    // anything is added, so that the source can have its own clip count.
    test_chain t(0);
    t.signal = make_signal(8000, 2, 16, 200);
    t.add_source(100, 0, 5);
    // The source is the only effect and counts as the first one, whose clips are left out of the
    // total. The same goes for the sink, the last one.
    EXPECT_EQ(zuv_effects_clips(t.chain), 0u);
    ASSERT_EQ(add(t.chain, make_effect(clipper_handler, clipper_priv{149}), t.signal), ZUV_SUCCESS);
    t.add_sink(0, 7);
    EXPECT_EQ(zuv_effects_clips(t.chain), 0u);
    ASSERT_EQ(t.run(), ZUV_SUCCESS);
    // Samples 150..199 clip: 25 in each channel's flow.
    EXPECT_EQ(t.chain->effects[1][0].clips, 25u);
    EXPECT_EQ(t.chain->effects[1][1].clips, 25u);
    // The 5 and 7 clips per call reported by source and sink are not part of this sum.
    EXPECT_EQ(zuv_effects_clips(t.chain), 50u);

    g_stops = g_kills = 0;
    // Stops each flow of the effect and returns the sum of their clips, 25 + 25.
    EXPECT_EQ(zuv_stop_effect(t.chain->effects[1]), 50u);
    EXPECT_EQ(g_stops, 2);
    zt::message_capture messages(2);
    zuv_delete_effect_last(t.chain);  // the sink
    zuv_delete_effect_last(t.chain);  // the clipper
    zuv_delete_effect_last(t.chain);  // the source
    // Deleting the clipper stops its two flows again, on top of the two stops above. The kill that
    // follows is made once for the effect, not once per flow.
    EXPECT_EQ(g_stops, 4);
    EXPECT_EQ(g_kills, 1);
    ASSERT_EQ(messages.lines().size(), 3u);
    // rfind with position 0 tests whether the text begins this way. The number is left open
    // because it depends on how many calls the run made.
    EXPECT_EQ(messages.lines()[0].rfind("2 sink: sink clipped ", 0), 0u) << messages.lines()[0];
    EXPECT_EQ(messages.lines()[1], "2 clipper: clipper clipped 50 samples; decrease volume?");
    EXPECT_EQ(messages.lines()[2].rfind("2 ramp: ramp clipped ", 0), 0u) << messages.lines()[2];
}

TEST(EffectDelete, ReportsDroppedOutput)
{
    settings_guard guard;
    zuv_globals.bufsiz = 64;
    test_chain t(2, 100, 0, {{kind::scale, 1}});
    t.add_sink();
    stopper s;
    s.steps = 3;  // sink, scale, then the source's first block
    ASSERT_EQ(t.run(stop_after, &s), ZUV_EOF);
    zt::message_capture messages;
    zuv_delete_effects(t.chain);
    EXPECT_EQ(t.chain->length, 0u);
    // The buffer holds 64 samples over two channels; the message counts them per channel, which
    // gives 32.
    EXPECT_EQ(messages.lines(),
              std::vector<std::string>{"4 ramp: output buffer still held 32 samples; dropped."});
}

}  // namespace
