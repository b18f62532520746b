// The registered effects, one line each, in the order that listings and
// lookups by name see them. Each line names an effect whose handler getter is
// kwo_<name>_effect_fn; a line looks like
//
//   ZUV_EFFECT(rate)
//
// This file has no include guard on purpose: it is included with ZUV_EFFECT
// defined to expand each line into whatever the includer needs (a declaration,
// a table entry).
#ifndef ZUV_EFFECT
#error "define ZUV_EFFECT(name) before including effects.h"
#endif

ZUV_EFFECT(allpass)
ZUV_EFFECT(band)
ZUV_EFFECT(bandpass)
ZUV_EFFECT(bandreject)
ZUV_EFFECT(bass)
ZUV_EFFECT(biquad)
ZUV_EFFECT(channels)
ZUV_EFFECT(chorus)
ZUV_EFFECT(contrast)
ZUV_EFFECT(dcshift)
ZUV_EFFECT(deemph)
ZUV_EFFECT(delay)
ZUV_EFFECT(dither)
ZUV_EFFECT(divide)
ZUV_EFFECT(earwax)
ZUV_EFFECT(echo)
ZUV_EFFECT(echos)
ZUV_EFFECT(equalizer)
ZUV_EFFECT(fade)
ZUV_EFFECT(fir)
ZUV_EFFECT(firfit)
ZUV_EFFECT(flanger)
ZUV_EFFECT(gain)
ZUV_EFFECT(highpass)
ZUV_EFFECT(hilbert)
ZUV_EFFECT(input)
ZUV_EFFECT(loudness)
ZUV_EFFECT(lowpass)
ZUV_EFFECT(norm)
ZUV_EFFECT(oops)
ZUV_EFFECT(output)
ZUV_EFFECT(overdrive)
ZUV_EFFECT(pad)
ZUV_EFFECT(phaser)
ZUV_EFFECT(remix)
ZUV_EFFECT(repeat)
ZUV_EFFECT(reverse)
ZUV_EFFECT(riaa)
ZUV_EFFECT(sinc)
ZUV_EFFECT(splice)
ZUV_EFFECT(stat)
ZUV_EFFECT(stats)
ZUV_EFFECT(swap)
ZUV_EFFECT(synth)
ZUV_EFFECT(treble)
ZUV_EFFECT(tremolo)
ZUV_EFFECT(trim)
ZUV_EFFECT(vol)
