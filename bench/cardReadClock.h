/* The CPU time threads spend in the card's read: every pread of the process, wherever it is
 * called from (the benchmark's own readers or the library's acquisition threads), timed with the
 * calling thread's CPU clock. Linked into deployBench alone.
 * SPDX-License-Identifier: MIT */
#ifndef INC_cardReadClock_H
#define INC_cardReadClock_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CPU time in ns spent in preads by all threads since the process began; a read still running
 * is counted when it ends. */
uint64_t cardReadCpuNs(void);

#ifdef __cplusplus
}
#endif

#endif
