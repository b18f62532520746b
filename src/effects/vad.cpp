// vad: voice activity detection. Drops the audio until something like
// speech is found, then gives the audio from a little before that point on,
// unchanged. Every channel is measured periodically: its band-limited
// magnitude spectrum less a learned noise spectrum, and the power of a band
// of the cepstrum of that, on a log scale; a smoothed measure reaching the
// trigger level triggers.
#include "zuv_i.h"

#include "dsp/dsp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Holds back recent audio in a ring buffer and measures each channel at a fixed period until its
// smoothed measure reaches the trigger level. Until then flow goes to flow_trigger, which stores
// input, calls measure and gives no output; afterwards it goes to flow_flush, which empties the
// kept part of the ring and then passes input through. start must come first, as it derives all
// sizes from the options and the rate and allocates the buffers that stop frees. Names ending in
// _ws count samples of one channel, those ending in _ns count samples over all channels.
struct chan_t {
    // Scratch space for both transforms in measure; nothing in it is kept between calls.
    double* dftBuf;
    // Holds power, the square of the magnitudes kept in spectrum.
    double* noiseSpectrum;
    double* spectrum;
    // Ring of the latest measuresLen results, indexed by the measuresIndex shared by all channels.
    double* measures;
    double meanMeas;
};

// The option values come from getopts and stay as they are; start derives the remaining fields
// from them and the signal.
struct vad_priv_t {
    double bootTime, noiseTcUp, noiseTcDown, noiseReductionAmount;
    double measureFreq, measureDuration, measureTc, preTriggerTime;
    double hpFilterFreq, lpFilterFreq, hpLifterFreq, lpLifterFreq;
    double triggerTc, triggerLevel, searchTime, gapTime;

    zuv_sample_t* samples;
    // samplesIndex_ns is the write position in the ring before the trigger and the read position
    // after it. flushedLen_ns counts the ring samples already dropped or given out, and gapLen
    // counts measures.
    unsigned dftLen_ws, samplesLen_ns, samplesIndex_ns, flushedLen_ns, gapLen;
    // measureTimer_ns counts down the samples still to come before the next measure.
    unsigned measurePeriod_ns, measuresLen, measuresIndex, measureTimer_ns;
    unsigned measureLen_ws, measureLen_ns;
    unsigned spectrumStart, spectrumEnd, cepstrumStart, cepstrumEnd;
    // bootCount rises from 0 to bootCountMax while the noise is first learned, then stays at -1.
    int bootCountMax, bootCount;
    double noiseTcUpMult, noiseTcDownMult, measureTcMult, triggerMeasTcMult;
    double* spectrumWindow;
    double* cepstrumWindow;
    chan_t* channels;
    int triggered;
};

// The values in brackets repeat the defaults set in getopts, so a change to one needs the other.
const char* const k_usage_lines[] = {
    "[options]",
    "\t-t trigger-level                (7)",
    "\t-T trigger-time-constant        (0.25 s)",
    "\t-s search-time                  (1 s)",
    "\t-g allowed-gap                  (0.25 s)",
    "\t-p pre-trigger-time             (0 s)",
    "Advanced options:",
    "\t-b noise-est-boot-time          (0.35 s)",
    "\t-N noise-est-time-constant-up   (0.1 s)",
    "\t-n noise-est-time-constant-down (0.01 s)",
    "\t-r noise-reduction-amount       (1.35)",
    "\t-f measurement-frequency        (20 Hz)",
    "\t-m measurement-duration         (0.1 s)",
    "\t-M measurement-time-constant    (0.4 s)",
    "\t-h high-pass-filter             (50 Hz)",
    "\t-l low-pass-filter              (6000 Hz)",
    "\t-H high-pass-lifter             (150 Hz)",
    "\t-L low-pass-lifter              (2000 Hz)",
};

const char* usage_text()
{
    static char* usage = nullptr;
    return kwo_usage_lines(&usage, k_usage_lines, sizeof k_usage_lines / sizeof *k_usage_lines);
}

bool number_in_range(zuv_effect_t* effp, const char* text, const char* name, double lo, double hi,
                     double* value)
{
    char* end;
    const double d = std::strtod(text, &end);
    // The whole text must be a number, and both limits are allowed. Writing the range test in the
    // negative also turns away NaN, which fails every comparison.
    if (end == text || *end || !(d >= lo && d <= hi)) {
        kwo_effect_fail(effp)("parameter `%s' must be between %g and %g", name, lo, hi);
        return false;
    }
    *value = d;
    return true;
}

// Checks only the lower limit, since the useful upper limit depends on the rate; start rejects
// bands that turn out empty.
bool frequency_at_least(const char* text, double lo, double* value)
{
    const char* end;
    const double f = kwo_parse_frequency(text, &end);
    if (*end || !(f >= lo))
        return false;
    *value = f;
    return true;
}

int getopts(zuv_effect_t* effp, int argc, char* argv[])
{
    vad_priv_t& p = kwo_priv<vad_priv_t>(effp);
    p.bootTime = .35;
    p.noiseTcUp = .1;
    p.noiseTcDown = .01;
    p.noiseReductionAmount = 1.35;
    p.measureFreq = 20;
    // Gives 0.1 s, twice the 0.05 s between measures, so neighbouring windows overlap by half. It
    // is worked out before the options are read: -f alone changes the period but not this
    // duration.
    p.measureDuration = 2 / p.measureFreq;
    p.measureTc = .4;
    p.hpFilterFreq = 50;
    p.lpFilterFreq = 6000;
    p.hpLifterFreq = 150;
    p.lpLifterFreq = 2000;
    p.triggerTc = .25;
    p.triggerLevel = 7;
    p.searchTime = 1;
    p.gapTime = .25;

    struct numeric_t {
        char option;
        const char* name;
        double* field;
        double lo, hi;
    };
    // Each row points straight at the field it fills, and the limits are inclusive. A new option
    // needs a row here or in frequencies, and its letter in the option string below.
    const numeric_t numeric[] = {
        {'b', "p->bootTime", &p.bootTime, .1, 10},
        {'N', "p->noiseTcUp", &p.noiseTcUp, .1, 10},
        {'n', "p->noiseTcDown", &p.noiseTcDown, .001, .1},
        {'r', "p->noiseReductionAmount", &p.noiseReductionAmount, 0, 2},
        {'f', "p->measureFreq", &p.measureFreq, 5, 50},
        {'m', "p->measureDuration", &p.measureDuration, .01, 1},
        {'M', "p->measureTc", &p.measureTc, .1, 1},
        {'T', "p->triggerTc", &p.triggerTc, .01, 1},
        {'t', "p->triggerLevel", &p.triggerLevel, 0, 20},
        {'s', "p->searchTime", &p.searchTime, .1, 4},
        {'g', "p->gapTime", &p.gapTime, .1, 1},
        {'p', "p->preTriggerTime", &p.preTriggerTime, 0, 4},
    };
    struct frequency_t {
        char option;
        double* field;
        double lo;
    };
    const frequency_t frequencies[] = {
        {'h', &p.hpFilterFreq, 10},
        {'l', &p.lpFilterFreq, 1000},
        {'H', &p.hpLifterFreq, 10},
        {'L', &p.lpLifterFreq, 1000},
    };

    kwo_getopt_t optstate;
    kwo_getopt_init(argc, argv, "+b:N:n:r:f:m:M:h:l:H:L:T:t:s:g:p:", nullptr, kwo_getopt_flag_none,
                    1, &optstate);
    for (int c; (c = kwo_getopt(&optstate)) != -1;) {
        bool known = false;
        for (const numeric_t& n : numeric)
            if (c == n.option) {
                if (!number_in_range(effp, optstate.arg, n.name, n.lo, n.hi, n.field))
                    return kwo_usage(effp);
                known = true;
            }
        for (const frequency_t& f : frequencies)
            if (c == f.option) {
                if (!frequency_at_least(optstate.arg, f.lo, f.field))
                    return kwo_usage(effp);
                known = true;
            }
        // Reached when neither table knows the returned character.
        if (!known) {
            kwo_effect_fail(effp)("invalid option `-%c'", optstate.opt);
            return kwo_usage(effp);
        }
    }
    if (optstate.ind < argc)
        return kwo_usage(effp);
    return ZUV_SUCCESS;
}

// A count of the form "integer part of (x + 0.5)" that must fit.
bool rounded_count(double x, unsigned* count)
{
    const double v = std::trunc(x + 0.5);
    // Keeps the conversion to unsigned within range; NaN and infinity fail the test too.
    if (!(v >= 0 && v < 1e9))
        return false;
    *count = static_cast<unsigned>(v);
    return true;
}

int start(zuv_effect_t* effp)
{
    vad_priv_t& p = kwo_priv<vad_priv_t>(effp);
    const double rate = effp->in_signal.rate;
    const unsigned ch = effp->in_signal.channels;

    unsigned pre_ws, period_ws;
    // A window needs at least two samples, and a period of 0 would stop the timer from ever
    // advancing properly between measures.
    if (!rounded_count(rate * p.measureDuration, &p.measureLen_ws) ||
        !rounded_count(rate / p.measureFreq, &period_ws) ||
        !rounded_count(p.preTriggerTime * rate, &pre_ws) || p.measureLen_ws < 2 ||
        period_ws == 0) {
        kwo_effect_fail(effp)("the sample rate %g does not suit the measurement settings", rate);
        return ZUV_EOF;
    }
    p.measureLen_ns = ch * p.measureLen_ws;
    // Rounds the window up to a power of two for the transform. At 48000 Hz the default window of
    // 4800 samples gives 8192.
    for (p.dftLen_ws = 16; p.dftLen_ws < p.measureLen_ws; p.dftLen_ws <<= 1) {
    }
    kwo_effect_debug(effp)("dftLen_ws=%u measureLen_ws=%u", p.dftLen_ws, p.measureLen_ws);

    p.measurePeriod_ns = ch * period_ws;
    p.measuresLen = static_cast<unsigned>(std::ceil(p.measureFreq * p.searchTime));
    // Room for the pre-trigger time, one window and the whole search time. In stereo at 48000 Hz
    // the defaults give 0 + 9600 + 4800 * 20 = 105600. Each term is a multiple of the channel
    // count, so frames never straddle the end of the ring. The sum is made in double so that it
    // can be checked before it is narrowed.
    const double samples_len = static_cast<double>(ch) * pre_ws + p.measureLen_ns +
                               static_cast<double>(p.measurePeriod_ns) * p.measuresLen;
    if (samples_len > 1e9) {
        kwo_effect_fail(effp)("the sample rate %g does not suit the measurement settings", rate);
        return ZUV_EOF;
    }
    p.samplesLen_ns = static_cast<unsigned>(samples_len);
    // The result needs no check: the option limits allow at most 50 * 1 measures. The defaults
    // give 5.
    rounded_count(p.measureFreq * p.gapTime, &p.gapLen);

    // Turns the filter frequencies into bins: at 48000 Hz with 8192 points, 50 Hz gives 9 and 6000
    // Hz gives 1024. Bin 0 is always left out, and the end is capped at half the transform length
    // so that measure reads pairs within its buffer.
    p.spectrumStart = static_cast<unsigned>(std::max(1.0, std::trunc(p.hpFilterFreq / rate * p.dftLen_ws + .5)));
    p.spectrumEnd = static_cast<unsigned>(
        std::min<double>(p.dftLen_ws / 2, std::trunc(p.lpFilterFreq / rate * p.dftLen_ws + .5)));
    if (p.spectrumStart + 2 > p.spectrumEnd) {
        kwo_effect_fail(effp)("the high-pass filter (%g Hz) leaves no spectrum below the low-pass "
                              "filter (%g Hz) at this sample rate",
                              p.hpFilterFreq, p.lpFilterFreq);
        return ZUV_EOF;
    }
    // Lifter frequencies are turned into positions by division, so the low-pass value sets the
    // start and the high-pass value the end. At 48000 Hz the defaults give 12 to 160. The cap
    // matches the number of pairs in the second transform, which has half the length of the first.
    p.cepstrumStart = static_cast<unsigned>(std::ceil(rate / 2 / p.lpLifterFreq));
    p.cepstrumEnd = static_cast<unsigned>(
        std::min<double>(std::floor(rate / 2 / p.hpLifterFreq), p.dftLen_ws / 4));
    if (p.cepstrumStart >= p.cepstrumEnd) {
        kwo_effect_fail(effp)("the lifter range (%g Hz to %g Hz) is empty at this sample rate",
                              p.hpLifterFreq, p.lpLifterFreq);
        return ZUV_EOF;
    }

    // Allocation waits until all settings have passed, so the error returns above leave no buffers
    // behind.
    p.samples = kwo_valloc<zuv_sample_t>(p.samplesLen_ns);
    p.channels = kwo_valloc<chan_t>(ch);
    for (unsigned i = 0; i < ch; ++i) {
        chan_t& c = p.channels[i];
        c.dftBuf = kwo_valloc<double>(p.dftLen_ws);
        c.spectrum = kwo_valloc<double>(p.dftLen_ws);
        c.noiseSpectrum = kwo_valloc<double>(p.dftLen_ws);
        c.measures = kwo_valloc<double>(p.measuresLen);
    }

    p.spectrumWindow = kwo_valloc<double>(p.measureLen_ws);
    // Scales samples down by 2^31, and by the square root of the window length so that the level
    // of noise does not grow with a longer window.
    for (unsigned i = 0; i < p.measureLen_ws; ++i)
        p.spectrumWindow[i] = 2.0 / 2147483648.0 / std::sqrt(static_cast<double>(p.measureLen_ws));
    kwo_apply_hann(p.spectrumWindow, static_cast<int>(p.measureLen_ws));

    const unsigned bins = p.spectrumEnd - p.spectrumStart;
    p.cepstrumWindow = kwo_valloc<double>(bins);
    for (unsigned i = 0; i < bins; ++i)
        p.cepstrumWindow[i] = 2 / std::sqrt(static_cast<double>(bins));
    kwo_apply_hann(p.cepstrumWindow, static_cast<int>(bins));

    // Time constants become decay factors per measure; a larger factor means slower change. At 20
    // measures a second, the default 0.1 s gives exp(-0.5), about 0.61, and 0.01 s gives exp(-5),
    // about 0.007.
    p.noiseTcUpMult = std::exp(-1 / (p.noiseTcUp * p.measureFreq));
    p.noiseTcDownMult = std::exp(-1 / (p.noiseTcDown * p.measureFreq));
    p.measureTcMult = std::exp(-1 / (p.measureTc * p.measureFreq));
    p.triggerMeasTcMult = std::exp(-1 / (p.triggerTc * p.measureFreq));

    // The default 0.35 * 20 - 0.5 is cut to 6, so counts 0 to 6 make seven learning measures.
    p.bootCountMax = static_cast<int>(p.bootTime * p.measureFreq - .5);
    p.bootCount = 0;
    // The first measure waits for a full window of input; later ones follow at measurePeriod_ns.
    p.measureTimer_ns = p.measureLen_ns;
    p.samplesIndex_ns = p.flushedLen_ns = p.measuresIndex = 0;
    p.triggered = 0;
    // How much is dropped depends on where the trigger falls.
    effp->out_signal.length = ZUV_UNKNOWN_LEN;
    return ZUV_SUCCESS;
}

// The measure of one channel over its latest measureLen_ws frames, which
// begin at sample index_ns of the buffer.
double measure(vad_priv_t& p, chan_t& c, size_t index_ns, unsigned step_ns)
{
    double* buf = c.dftBuf;
    unsigned i = 0;
    // Stepping by the channel count stays on one channel, even across the end of the ring, because
    // the ring length is a multiple of that count.
    for (; i < p.measureLen_ws; ++i, index_ns = (index_ns + step_ns) % p.samplesLen_ns)
        buf[i] = p.samples[index_ns] * p.spectrumWindow[i];
    // Pads the window with zeros up to the transform length.
    std::memset(buf + i, 0, (p.dftLen_ws - i) * sizeof *buf);
    kwo_safe_rdft(static_cast<int>(p.dftLen_ws), 1, buf);

    std::memset(buf, 0, p.spectrumStart * sizeof *buf);
    // Works in place: bin i is written to slot i after its pair at 2i and 2i + 1 has been read. As
    // i starts at 1 or more and rises, no unread pair is overwritten.
    for (i = p.spectrumStart; i < p.spectrumEnd; ++i) {
        double d = std::hypot(buf[2 * i], buf[2 * i + 1]);
        // While learning, this makes a plain average: the factors 0, 1/2, 2/3 weigh all spectra so
        // far equally, and the first one replaces whatever was there. Afterwards it is a decaying
        // average.
        double mult = p.bootCount >= 0 ? p.bootCount / (1. + p.bootCount) : p.measureTcMult;
        c.spectrum[i] = c.spectrum[i] * mult + d * (1 - mult);
        d = c.spectrum[i] * c.spectrum[i];
        // While learning, the noise is simply set to the current power. Later it follows a rise
        // and a fall at separate speeds; with the defaults it drops almost at once but climbs more
        // slowly, so a burst of sound is not taken for noise straight away.
        mult = p.bootCount >= 0            ? 0
               : d > c.noiseSpectrum[i]    ? p.noiseTcUpMult
                                           : p.noiseTcDownMult;
        c.noiseSpectrum[i] = c.noiseSpectrum[i] * mult + d * (1 - mult);
        // Bins below the scaled noise become 0 instead of giving the root of a negative number.
        // With the default amount of 1.35, this empties every bin while learning.
        d = std::sqrt(std::max(0.0, d - p.noiseReductionAmount * c.noiseSpectrum[i]));
        buf[i] = d * p.cepstrumWindow[i - p.spectrumStart];
    }
    // The slots above the band still hold values of the first transform and must be cleared before
    // the second one reads them.
    std::memset(buf + i, 0, (p.dftLen_ws / 2 - i) * sizeof *buf);
    kwo_safe_rdft(static_cast<int>(p.dftLen_ws / 2), 1, buf);

    double result = 0;
    for (i = p.cepstrumStart; i < p.cepstrumEnd; ++i)
        result += buf[2 * i] * buf[2 * i] + buf[2 * i + 1] * buf[2 * i + 1];
    // An empty spectrum gives the logarithm of 0, minus infinity, which the next line turns into
    // 0. flow_trigger looks for exactly that 0 when it searches for the start of the sound.
    result = std::log(result / (p.cepstrumEnd - p.cepstrumStart)) + 21;
    return result > 0 ? result : 0;
}

// After the trigger: the kept part of the buffer, then the input as it comes.
int flow_flush(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
               size_t* osamp)
{
    vad_priv_t& p = kwo_priv<vad_priv_t>(effp);
    const size_t ch = effp->in_signal.channels;
    const size_t space = *osamp - *osamp % ch;
    // What is left in the ring may lie in two pieces: from the read position to the end, then from
    // the beginning.
    const size_t odone = std::min<size_t>(p.samplesLen_ns - p.flushedLen_ns, space);
    const size_t odone1 = std::min<size_t>(odone, p.samplesLen_ns - p.samplesIndex_ns);
    std::memcpy(obuf, p.samples + p.samplesIndex_ns, odone1 * sizeof *obuf);
    p.samplesIndex_ns += static_cast<unsigned>(odone1);
    if (p.samplesIndex_ns == p.samplesLen_ns) {
        std::memcpy(obuf + odone1, p.samples, (odone - odone1) * sizeof *obuf);
        p.samplesIndex_ns = static_cast<unsigned>(odone - odone1);
    }
    p.flushedLen_ns += static_cast<unsigned>(odone);
    size_t out = odone;
    // Input is accepted only once the ring is empty, which keeps the audio in order. Until then
    // the caller is told that none was used.
    if (p.flushedLen_ns == p.samplesLen_ns) {
        size_t rest = space - odone;
        *isamp -= *isamp % ch;
        // drain passes no input, so there is nothing to copy.
        if (ibuf)
            kwo_flow_copy(effp, ibuf, obuf + odone, isamp, &rest);
        else
            *isamp = rest = 0;
        out += rest;
    } else {
        *isamp = 0;
    }
    *osamp = out;
    return ZUV_SUCCESS;
}

int flow_trigger(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
                 size_t* osamp)
{
    vad_priv_t& p = kwo_priv<vad_priv_t>(effp);
    const unsigned ch = effp->in_signal.channels;
    const size_t ilen = *isamp - *isamp % ch;
    size_t idone = 0;
    unsigned keep = 0;  // measures to keep before the trigger
    bool triggered = false;

    while (idone < ilen && !triggered) {
        // Reaches exactly 0, as both starting values are multiples of the channel count.
        p.measureTimer_ns -= ch;
        const unsigned frame = p.samplesIndex_ns;
        std::memcpy(p.samples + frame, ibuf + idone, ch * sizeof *ibuf);
        p.samplesIndex_ns += ch;
        idone += ch;
        if (p.measureTimer_ns == 0) {
            // This channel's latest measureLen_ws frames, the one just stored last.
            const size_t first = (frame + p.samplesLen_ns - p.measureLen_ns + ch) % p.samplesLen_ns;
            // All channels are measured even after one has triggered, so that keep ends up as the
            // longest lead any of them asks for.
            for (unsigned i = 0; i < ch; ++i) {
                chan_t& c = p.channels[i];
                const double meas = measure(p, c, (first + i) % p.samplesLen_ns, ch);
                c.measures[p.measuresIndex] = meas;
                c.meanMeas = c.meanMeas * p.triggerMeasTcMult + meas * (1 - p.triggerMeasTcMult);
                if (c.meanMeas >= p.triggerLevel) {
                    triggered = true;
                    const unsigned n = p.measuresLen;
                    // Walks back from the newest measure, j being its age; n stands for nothing
                    // found. A loud measure moves the start back if it lies within gapLen of the
                    // last loud one, and the first 0 before it then marks the start. With a gap of
                    // 5 and measures 9, 8, 3, 9, 4, 0, 0 from newest to oldest, loud ones are
                    // found at ages 0, 1 and 3, and the 0 at age 5 makes jZero 5.
                    unsigned k = p.measuresIndex, jTrigger = n, jZero = n, j;
                    for (j = 0; j < n; ++j, k = (k + n - 1) % n) {
                        if (c.measures[k] >= p.triggerLevel && j <= jTrigger + p.gapLen)
                            jZero = jTrigger = j;
                        else if (c.measures[k] == 0 && jTrigger >= jZero)
                            jZero = j;
                    }
                    keep = std::max(keep, std::min(jZero, n));
                }
                zuv_globals.subsystem = effp->handler.name;
                kwo_debug_more_impl("%12g %12g %u", meas, c.meanMeas, keep);
            }
        }
        if (p.samplesIndex_ns == p.samplesLen_ns)
            p.samplesIndex_ns = 0;
        // The shared counters move once per measure, after all channels have used them.
        if (p.measureTimer_ns == 0) {
            p.measureTimer_ns = p.measurePeriod_ns;
            p.measuresIndex = (p.measuresIndex + 1) % p.measuresLen;
            if (p.bootCount >= 0)
                p.bootCount = p.bootCount == p.bootCountMax ? -1 : p.bootCount + 1;
        }
    }
    if (!triggered) {
        *isamp = idone;
        *osamp = 0;
        return ZUV_SUCCESS;
    }
    p.triggered = 1;
    // Skips the oldest part of the ring but keeps the pre-trigger time, one window and keep
    // periods. With 20 measures, keep 5 and a period of 4800, 72000 of 105600 samples are skipped
    // and 33600 kept, 0.35 s in stereo at 48000 Hz.
    p.flushedLen_ns = (p.measuresLen - keep) * p.measurePeriod_ns;
    // The write position is also that of the oldest sample, so moving it on by the skipped length
    // gives the place to read from.
    p.samplesIndex_ns = (p.samplesIndex_ns + p.flushedLen_ns) % p.samplesLen_ns;
    size_t rest = ilen - idone;
    flow_flush(effp, ibuf + idone, obuf, &rest, osamp);
    *isamp = idone + rest;
    return ZUV_SUCCESS;
}

int flow(zuv_effect_t* effp, const zuv_sample_t* ibuf, zuv_sample_t* obuf, size_t* isamp,
         size_t* osamp)
{
    // The switch is one-way: once triggered, later silence is passed through too, until start runs
    // again.
    if (kwo_priv<vad_priv_t>(effp).triggered)
        return flow_flush(effp, ibuf, obuf, isamp, osamp);
    return flow_trigger(effp, ibuf, obuf, isamp, osamp);
}

int drain(zuv_effect_t* effp, zuv_sample_t* obuf, size_t* osamp)
{
    vad_priv_t& p = kwo_priv<vad_priv_t>(effp);
    size_t isamp = 0;
    // Without a trigger the held audio is discarded, so input with nothing found gives no output.
    if (!p.triggered) {
        *osamp = 0;
        return ZUV_EOF;
    }
    flow_flush(effp, nullptr, obuf, &isamp, osamp);
    // Success asks for another call, as the ring may hold more than one output buffer; an empty
    // result ends it.
    return *osamp ? ZUV_SUCCESS : ZUV_EOF;
}

int stop(zuv_effect_t* effp)
{
    vad_priv_t& p = kwo_priv<vad_priv_t>(effp);
    if (p.channels)
        for (unsigned i = 0; i < effp->in_signal.channels; ++i) {
            chan_t& c = p.channels[i];
            free(c.dftBuf);
            free(c.spectrum);
            free(c.noiseSpectrum);
            free(c.measures);
        }
    free(p.channels);
    free(p.cepstrumWindow);
    free(p.spectrumWindow);
    free(p.samples);
    // Cleared so that a repeated stop skips the channels and frees only null pointers.
    p.channels = nullptr;
    p.cepstrumWindow = p.spectrumWindow = nullptr;
    p.samples = nullptr;
    return ZUV_SUCCESS;
}

}  // namespace

const zuv_effect_handler_t* kwo_vad_effect_fn(void)
{
    static const zuv_effect_handler_t handler = {
        .name = "vad",
        .usage = usage_text(),
        .flags = ZUV_EFFECT_LENGTH | ZUV_EFFECT_MULTICHANNEL | ZUV_EFFECT_NO_MODIFY,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .priv_size = sizeof(vad_priv_t),
    };
    return &handler;
}
