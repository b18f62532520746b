// What other device drivers share with the ALSA driver.
#ifndef ZUV_ALSA_H
#define ZUV_ALSA_H

// Sends the ALSA library's own complaints (printed straight to standard error
// otherwise, for every PCM name its configuration cannot resolve) to the
// debug messages. Drivers that may reach ALSA underneath call it too.
void kwo_alsa_quiet_library(void);

#endif
