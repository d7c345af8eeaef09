// Threads pinned to one processor at a real-time priority.
// SPDX-License-Identifier: MIT
#include "realTime.h"

#include <cstring>

#include <sched.h>

namespace testsupport {

const char *realTimeRefused()
{
    // Probed once, on the first call, and remembered for the process; a throwaway thread takes the
    // priority, so the caller's own scheduling stays unchanged.
    static const char *why = [] {
        bool ok = false;
        std::thread probe([&] {
            sched_param p{};
            p.sched_priority = 1;
            ok = 0 == pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        });
        probe.join();
        return ok ? nullptr : "SCHED_FIFO is not permitted here (it needs root)";
    }();
    return why;
}

int firstCpu()
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
    int cpu = 0;
    // With processors 2 and 3 allowed this stops at 2; the bound keeps the index valid for
    // CPU_ISSET.
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &mine))
        ++cpu;
    return cpu;
}

bool pinThread(pthread_t t, int cpu, int priority)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (0 != pthread_setaffinity_np(t, sizeof one, &one))
        return false;
    sched_param p{};
    p.sched_priority = priority;
    // SCHED_OTHER accepts only priority 0, so 0 selects it. A refusal here leaves the affinity set
    // above in place.
    return 0 == pthread_setschedparam(t, priority ? SCHED_FIFO : SCHED_OTHER, &p);
}

std::thread pinnedThread(int cpu, int priority, std::function<void()> fn)
{
    return std::thread([cpu, priority, fn] {
        // The new thread pins itself, so fn cannot start before the attempt is over.
        pinThread(pthread_self(), cpu, priority);
        fn();
    });
}

}  // namespace testsupport
