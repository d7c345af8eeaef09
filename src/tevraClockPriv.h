// The library's two clocks, both monotonic: the precise one for waits, deadlines and the time a
// wait took, and a deliberately coarse one (a few milliseconds' resolution) for one-second
// windows, which costs the acquisition thread a fraction of the precise one's read; and the
// one seam through which the hardware layer's chip pauses pass.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <ctime>

namespace tevraclock {

constexpr uint64_t nsPerUs = 1000;
constexpr uint64_t nsPerMs = 1000000;
constexpr uint64_t nsPerSecond = 1000000000;

inline uint64_t nsOf(const timespec &t)
{
    return static_cast<uint64_t>(t.tv_sec) * nsPerSecond + static_cast<uint64_t>(t.tv_nsec);
}

// The precise monotonic clock.
inline timespec monotonicNow()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}
inline uint64_t monotonicNs() { return nsOf(monotonicNow()); }
inline uint64_t monotonicUs() { return monotonicNs() / nsPerUs; }
// The monotonic time, in microseconds, seconds from now.
inline uint64_t monotonicUsAfter(double seconds)
{
    return monotonicUs() + static_cast<uint64_t>(seconds * 1e6);
}

// The monotonic clock ms milliseconds from now (ms not negative), as sem_clockwait takes it.
inline timespec monotonicAfterMs(int ms)
{
    timespec at = monotonicNow();
    at.tv_sec += ms / 1000;
    at.tv_nsec += static_cast<long>(ms % 1000) * static_cast<long>(nsPerMs);
    if (at.tv_nsec >= static_cast<long>(nsPerSecond)) {
        at.tv_sec += 1;
        at.tv_nsec -= static_cast<long>(nsPerSecond);
    }
    return at;
}

// The coarse monotonic clock: cheap to read, a few milliseconds' resolution.
inline uint64_t coarseNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return nsOf(t);
}

// The hardware layer's pauses between chip words (us_sleep): real sleeps, unless a pause is
// installed, which then takes each pause instead (a test has a simulated card's chip clock
// advance by it). Installing nullptr brings the real sleeps back; the one replaced is returned.
using ChipPause = void (*)(unsigned us);
ChipPause setChipPause(ChipPause pause);

}  // namespace tevraclock
