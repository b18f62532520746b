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

ZUV_EFFECT(channels)
ZUV_EFFECT(chorus)
ZUV_EFFECT(contrast)
ZUV_EFFECT(dcshift)
ZUV_EFFECT(delay)
ZUV_EFFECT(dither)
ZUV_EFFECT(divide)
ZUV_EFFECT(earwax)
ZUV_EFFECT(echo)
ZUV_EFFECT(echos)
ZUV_EFFECT(fade)
ZUV_EFFECT(flanger)
ZUV_EFFECT(gain)
ZUV_EFFECT(input)
ZUV_EFFECT(norm)
ZUV_EFFECT(oops)
ZUV_EFFECT(output)
ZUV_EFFECT(overdrive)
ZUV_EFFECT(pad)
ZUV_EFFECT(phaser)
ZUV_EFFECT(remix)
ZUV_EFFECT(repeat)
ZUV_EFFECT(reverse)
ZUV_EFFECT(splice)
ZUV_EFFECT(stat)
ZUV_EFFECT(stats)
ZUV_EFFECT(swap)
ZUV_EFFECT(synth)
ZUV_EFFECT(tremolo)
ZUV_EFFECT(trim)
ZUV_EFFECT(vol)
