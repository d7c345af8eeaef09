// Brief busy waits in front of blocking calls: a lock held for a few instructions, or a queue
// that a producer is about to fill, costs less to poll for a moment than to sleep on and be
// woken from (a system call and a context switch on each side).
// SPDX-License-Identifier: MIT
#pragma once

#include "epicsMutex.h"

// One polling step: tells the processor this is a spin loop.
inline void spinPause()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Takes m, trying it a few times before blocking on it: the holders of the queue's and the
// pools' locks hold them for a handful of instructions, and a contended priority-inheriting
// mutex otherwise always sleeps in the kernel.
inline void lockSoon(epicsMutexId m)
{
    constexpr int tries = 64;
    for (int i = 0; i < tries; ++i) {
        if (epicsMutexTryLock(m) == epicsMutexLockOK)
            return;
        spinPause();
    }
    epicsMutexLock(m);
}
