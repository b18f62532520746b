// The OSS mixer's PCM volume, as the keys of interactive play change it.
#include "devices/oss_mixer.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/soundcard.h>
#include <unistd.h>

// Reads the packed level, limits the step so that neither channel leaves 0 to 100, and writes the
// result back, filling *before and *after once the read succeeds.
bool kwo_oss_mixer_adjust(int delta, int* before, int* after)
{
    const char* mixer = getenv("MIXERDEV");
    const int fd = open(mixer ? mixer : "/dev/mixer", O_RDWR);
    if (fd < 0)
        return false;
    bool changed = false;
    int level;
    if (ioctl(fd, MIXER_READ(SOUND_MIXER_PCM), &level) == 0) {
        const int left = level & 0xff, right = (level >> 8) & 0xff;
        if (delta < 0)
            delta = std::max(delta, -std::min(left, right));
        else
            delta = std::min(delta, 100 - std::max(left, right));
        // 257 is 0x101, so delta lands in both bytes; with channels at 90 and 95, a delta of 10
        // was cut to 5 and gives 95 and 100.
        const int new_level = level + delta * 257;
        *before = level;
        *after = new_level;
        int value = new_level;
        changed = new_level != level && ioctl(fd, MIXER_WRITE(SOUND_MIXER_PCM), &value) == 0;
    }
    close(fd);
    return changed;
}
