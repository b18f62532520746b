// Helpers shared by the effects: usage reporting and the effects
// subsystem's start-up and shut-down hooks.
#include "zuv_i.h"

int kwo_usage(zuv_effect_t* effp)
{
    if (effp->handler.usage)
        kwo_effect_fail(effp)("usage: %s", effp->handler.usage);
    else
        kwo_effect_fail(effp)("this effect takes no parameters");
    return ZUV_EOF;
}

int kwo_effects_init(void)
{
    return ZUV_SUCCESS;
}

int kwo_effects_quit(void)
{
    return ZUV_SUCCESS;
}
