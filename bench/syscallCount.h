/* The system calls of the process that the hand-over makes beside the card's read: calls made
 * through syscall() (futex waits and wake-ups among them), sendto and recvfrom, and reads of the
 * processor-time clocks (a system call each; the monotonic clock is not). Each is passed on to
 * the definition behind it (dlsym RTLD_NEXT); one futex call in every few is also timed with
 * the calling thread's processor clock. Linked into deployBench alone.
 * SPDX-License-Identifier: MIT */
#ifndef INC_syscallCount_H
#define INC_syscallCount_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SyscallCounts {
    uint64_t calls;                 /* every call counted, futex calls included */
    uint64_t futexWaits, futexWakes;
    uint64_t timedWaits, waitCpuNs; /* the futex waits timed, and their processor time */
    uint64_t timedWakes, wakeCpuNs; /* the same for wake-ups */
};

/* Totals over all threads since the process began. */
void syscallCounts(struct SyscallCounts *c);

#ifdef __cplusplus
}
#endif

#endif
