/* Simulated SIS8300 cards: a stand-in for the kernel driver and the card, taking open, ioctl,
 * mmap, pread and close for the device paths added here and passing everything else on.
 * SPDX-License-Identifier: MIT */
#ifndef INC_sis8300sim_H
#define INC_sis8300sim_H

#include "epicsExport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIS8300SIM_API __attribute__((visibility("default")))

/* Adds one simulated card at path (compared as an exact string) for the rest of the process.
 * options: NULL or "key=value" words separated by spaces; keys and defaults:
 *   rate=HZ (1000; 0 free-running), calibration=0|1 (1), reference=0|1 (1),
 *   wideband=0|1 (1), afe=0|1 (0), singlechannel=0|1 (1).
 * 0 on success; -1 with one line on stderr, and nothing added, for a path already added,
 * an unknown key or a bad value. */
SIS8300SIM_API int sis8300SimAdd(const char *path, const char *options);

/* CLOCK_MONOTONIC time in ns of the latest trigger served by any simulated card; 0 before
 * the first. Lets a host measure trigger-to-read latency. */
SIS8300SIM_API unsigned long long sis8300SimLastTriggerNs(void);

/* The registrar of the IOC shell command sis8300SimAdd (path, options). */
SIS8300SIM_API extern REGISTRAR pvar_func_sis8300SimRegistrar;

#ifdef __cplusplus
}
#endif

#endif
