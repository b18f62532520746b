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
ZUV_EFFECT(dither)
ZUV_EFFECT(downsample)
ZUV_EFFECT(fade)
ZUV_EFFECT(gain)
ZUV_EFFECT(input)
ZUV_EFFECT(norm)
ZUV_EFFECT(oops)
ZUV_EFFECT(output)
ZUV_EFFECT(pad)
ZUV_EFFECT(rate)
ZUV_EFFECT(remix)
ZUV_EFFECT(speed)
ZUV_EFFECT(stat)
ZUV_EFFECT(stats)
ZUV_EFFECT(swap)
ZUV_EFFECT(synth)
ZUV_EFFECT(tremolo)
ZUV_EFFECT(trim)
ZUV_EFFECT(upsample)
ZUV_EFFECT(vol)
