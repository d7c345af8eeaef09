/* Stand-in host framework: its registry id for transport tables and its hardware time. */
#include <time.h>

#include "drvKestLinkora.h"

static const char registryKey[] = "drvKestLinkora";

const void *drvKestLinkoraRegistryId = registryKey;

/* Microseconds of CLOCK_MONOTONIC, wrapping at 32 bits. */
DrvKestLinkoraHWTime drvKestLinkoraHWTime(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (DrvKestLinkoraHWTime)(now.tv_sec * 1000000ull + now.tv_nsec / 1000);
}
