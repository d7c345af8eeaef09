// Spin-then-block: a brief busy wait in front of a blocking call, since a queue that a producer
// is about to fill costs less to poll for a moment than to sleep on and be woken from (a system
// call and a context switch on each side).
// SPDX-License-Identifier: MIT
#pragma once

// One polling step: tells the processor this is a spin loop.
inline void spinPause()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
