// The OSS mixer's PCM volume, as the keys of interactive play change it.
#ifndef ZUV_OSS_MIXER_H
#define ZUV_OSS_MIXER_H

// Moves both channels of the PCM volume of the mixer (MIXERDEV, or /dev/mixer)
// by `delta` percent, stopping at 0 and 100. Returns false when there is no
// mixer or the level could not move; the levels before and after, as the mixer
// packs them (left in the low byte, right in the next), go to *before and *after.
bool kwo_oss_mixer_adjust(int delta, int* before, int* after);

#endif
