/* Stand-in host framework: its registry id for transport tables and its hardware time, in
 * microseconds since the latest trigger of a simulated card (when one is loaded).
 * SPDX-License-Identifier: MIT */
#ifndef _GNU_SOURCE /* EPICS make defines it */
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include "drvKestLinkora.h"
#include "kestHostTime.h"

static const char registryKey[] = "drvKestLinkora";

#define EXPORTED __attribute__((visibility("default")))

EXPORTED const void *drvKestLinkoraRegistryId = registryKey;

typedef unsigned long long (*LastTriggerFn)(void);

static LastTriggerFn lastTrigger;
static pthread_once_t lookedUp = PTHREAD_ONCE_INIT;

/* The simulator is optional: linked in, preloaded or absent. */
static void findSimulator(void)
{
    lastTrigger = (LastTriggerFn)dlsym(RTLD_DEFAULT, "sis8300SimLastTriggerNs");
}

static unsigned long long monotonicNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ull + now.tv_nsec;
}

/* With a simulated card: microseconds since its latest trigger (0 before the first), so a
 * transport that samples the time right after a read measures trigger-to-read latency.
 * Without one: CLOCK_MONOTONIC in microseconds, wrapping at 32 bits. */
EXPORTED DrvKestLinkoraHWTime drvKestLinkoraHWTime(void)
{
    pthread_once(&lookedUp, findSimulator);
    if (!lastTrigger)
        return (DrvKestLinkoraHWTime)(monotonicNs() / 1000);
    unsigned long long trigger = lastTrigger();
    if (trigger == 0)
        return 0;
    unsigned long long now = monotonicNs();
    return (DrvKestLinkoraHWTime)(now > trigger ? (now - trigger) / 1000 : 0);
}

int kestHostTimeIsLatency(void)
{
    pthread_once(&lookedUp, findSimulator);
    return lastTrigger != NULL;
}
