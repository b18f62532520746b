// repeat: plays the audio, then replays it a number of times (or endlessly)
// from a temporary file, so that memory stays flat however long it is.
#include "zuv_i.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The top unsigned value is reserved for this, so the largest finite count is one less.
constexpr unsigned k_endless = ~0u;

struct repeat_priv_t {
    unsigned num_repeats;  // k_endless: for ever
    // Replays not yet begun. It stays at k_endless in endless mode.
    unsigned remaining_repeats;
    zuv_uint64_t num_samples;        // held in the file
    zuv_uint64_t remaining_samples;  // of the replay under way
    FILE* tmp_file;
};

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    repeat_priv_t& p = kwo_priv<repeat_priv_t>(effp);
    p.num_repeats = 1;
    if (argc > 2)
        return kwo_usage(effp);
    if (argc == 2 && strcmp(argv[1], "-") == 0) {
        p.num_repeats = k_endless;
    } else if (argc == 2) {
        char* end;
        const double count = strtod(argv[1], &end);
        if (end == argv[1])
            return kwo_usage(effp);
        // Written as a negated range test so that NaN is rejected too. The bound also keeps the
        // conversion to unsigned within range.
        if (*end || !(count >= 0 && count <= k_endless - 1.0)) {
            kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", "num_repeats", 0.,
                                  k_endless - 1.0);
            return kwo_usage(effp);
        }
        // Cuts off any fraction, so "2.7" gives 2 repeats.
        p.num_repeats = static_cast<unsigned>(count);
    }
    return ZUV_SUCCESS;
}

int start(zuv_effect_t* effp)
{
    repeat_priv_t& p = kwo_priv<repeat_priv_t>(effp);
    // Without repeats the audio would pass unchanged, so the effect drops out before a file is
    // created.
    if (p.num_repeats == 0)
        return ZUV_EFFECT_NULL;
    p.tmp_file = kwo_tmpfile();
    if (!p.tmp_file) {
        kwo_effect_fail(effp)("can't create temporary file: %s", strerror(errno));
        return ZUV_EOF;
    }
    p.remaining_repeats = p.num_repeats;
    p.num_samples = p.remaining_samples = 0;

    const zuv_uint64_t in_length = effp->in_signal.length;
    // Counts the first pass as well: 100 samples with 2 repeats give 300. It is widened before
    // adding 1 so the sum cannot wrap.
    const zuv_uint64_t copies = zuv_uint64_t{p.num_repeats} + 1;
    // Dividing the limit instead of multiplying the length avoids overflow, and keeps a real
    // product below the value that means unknown.
    if (in_length == ZUV_UNKNOWN_LEN || p.num_repeats == k_endless ||
        in_length > (ZUV_UNKNOWN_LEN - 1) / copies)
        effp->out_signal.length = ZUV_UNKNOWN_LEN;
    else
        effp->out_signal.length = in_length * copies;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    repeat_priv_t& p = kwo_priv<repeat_priv_t>(effp);
    // Input passes straight through, so both sides move by the same count. The samples are stored
    // as they pass, ready for drain.
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    if (n && fwrite(ibuf, sizeof *ibuf, n, p.tmp_file) != n) {
        kwo_effect_fail(effp)("error writing temporary file: %s", strerror(errno));
        *isamp = *osamp = 0;
        return ZUV_EOF;
    }
    if (n)
        memcpy(obuf, ibuf, n * sizeof *obuf);
    p.num_samples += n;
    *isamp = *osamp = n;
    return ZUV_SUCCESS;
}

// Starts the next replay from the start of the file; false when none is
// left. Nothing held means nothing to replay, endless or not.
bool next_replay(repeat_priv_t& p)
{
    if (p.remaining_repeats == 0 || p.num_samples == 0)
        return false;
    // An endless replay leaves the count alone, so the test above keeps succeeding as long as the
    // file holds samples.
    if (p.num_repeats != k_endless)
        --p.remaining_repeats;
    p.remaining_samples = p.num_samples;
    // Beyond returning to the start, this is the positioning call that C requires between writing
    // and reading on one stream.
    rewind(p.tmp_file);
    return true;
}

// Fills the output from the file, moving into the next replay within the same call. With 6 samples
// held and room for 8, it delivers all 6 and then the first 2 again.
int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    repeat_priv_t& p = kwo_priv<repeat_priv_t>(effp);
    // Rounds down to whole frames: 10 samples of room with 4 channels become 8.
    const size_t room = *osamp - *osamp % effp->in_signal.channels;
    size_t done = 0;
    while (done < room) {
        if (p.remaining_samples == 0 && !next_replay(p))
            break;
        size_t n = room - done;
        if (n > p.remaining_samples)
            n = static_cast<size_t>(p.remaining_samples);
        if (fread(obuf + done, sizeof *obuf, n, p.tmp_file) != n) {
            kwo_effect_fail(effp)("error reading temporary file: %s",
                                  ferror(p.tmp_file) ? strerror(errno) : "premature EOF");
            *osamp = 0;
            return ZUV_EOF;
        }
        done += n;
        p.remaining_samples -= n;
    }
    *osamp = done;
    // Reports the end together with the last samples rather than on a further empty call. An
    // endless repeat ends here only if nothing was held.
    const bool finished = p.remaining_samples == 0 && (p.remaining_repeats == 0 || p.num_samples == 0);
    return finished ? ZUV_EOF : ZUV_SUCCESS;
}

int stop(zuv_effect_t* effp)
{
    repeat_priv_t& p = kwo_priv<repeat_priv_t>(effp);
    if (p.tmp_file)
        fclose(p.tmp_file);
    // Cleared so that a repeated stop does not close the file twice.
    p.tmp_file = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_repeat_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "repeat",
        .usage = "[count (1)]",
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(repeat_priv_t),
    };
    return &handler;
}
