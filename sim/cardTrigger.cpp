// A simulated SIS8300 card's trigger timing: triggers at the card's rate from its epoch, held
// or free-running, the waits of reads for them, and the latest trigger served.
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "cardImpl.h"
#include "sis8300sim.h"

namespace sis8300sim {

namespace {

std::atomic<uint64_t> latestTriggerNs{0};

void setTimer(int timer, uint64_t absoluteNs)  // 0 disarms
{
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(absoluteNs / 1000000000u);
    spec.it_value.tv_nsec = long(absoluteNs % 1000000000u);
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace

uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t periodOf(double hz)
{
    constexpr double longestNs = 1e18;  // some thirty years
    if (!(hz > 0))
        return 0;
    return uint64_t(std::min(1e9 / hz, longestNs));
}

uint64_t CardImpl::nextTriggerNs(uint64_t nowNs) const
{
    const uint64_t elapsed = nowNs > epochNs ? nowNs - epochNs : 0;
    return epochNs + (elapsed / periodNs + 1) * periodNs;
}

int CardImpl::claimWaiter()
{
    for (size_t i = 0; i < waiters.size(); ++i) {
        Waiter &w = waiters[i];
        if (w.busy)
            continue;
        if (w.timer < 0)
            w.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (w.timer < 0)
            return -1;
        w.busy = true;
        return int(i);
    }
    return -1;
}

// Every waiter recomputes its trigger after a change of rate or hold.
void CardImpl::triggerChanged()
{
    ++triggerGeneration;
    for (const Waiter &w : waiters)
        if (w.busy)
            setTimer(w.timer, 1);
}

// Acquisitions start on triggers once register 16 enables them; an external trigger (register
// 17 bit 11) reaches the card only through the input that register 19 switches on.
bool CardImpl::triggerSetUp() const
{
    if (!(regs[card::triggerControl] & card::triggerEnable))
        return false;
    return !(regs[card::channelEnables] & card::externalTrigger) ||
           (regs[card::triggerInputs] & card::triggerInputOn);
}

// Blocks in read() on a timerfd, so a signal handler without SA_RESTART interrupts the wait
// (EINTR) and one with SA_RESTART lets it go on, as with a driver's interruptible wait. A
// trigger while the digitizer clock does not run acquires nothing: the wait goes on, looking at
// the clock again every clockPollNs, until the first trigger with the clock running.
int CardImpl::awaitTrigger(std::unique_lock<std::mutex> &lock, uint64_t &triggerNs)
{
    constexpr uint64_t clockPollNs = 10000000;
    const bool setUp = triggerSetUp();
    if (!held && setUp && periodNs == 0 && clockRuns()) {
        triggerNs = monotonicNs();
        return 0;
    }
    if (!setUp)
        misused(Misuse::ReadUntriggered);
    const int slot = claimWaiter();
    if (slot < 0)
        return EAGAIN;
    const int timer = waiters[slot].timer;
    int err = 0;
    for (;;) {
        const uint64_t generation = triggerGeneration;
        const uint64_t now = monotonicNs();
        const bool waits = held || !triggerSetUp();
        const bool clocked = clockRuns();
        if (!waits && clocked && periodNs == 0) {
            triggerNs = now;
            break;
        }
        const uint64_t deadline = waits ? 0 : !clocked ? now + clockPollNs : nextTriggerNs(now);
        setTimer(timer, deadline);
        lock.unlock();
        uint64_t expirations;
        const bool woke = ::read(timer, &expirations, sizeof expirations) == sizeof expirations;
        err = woke ? 0 : errno;
        lock.lock();
        if (err)
            break;
        const bool triggered =
            !waits && clocked && (generation == triggerGeneration || monotonicNs() >= deadline);
        if (triggered && clockRuns()) {
            triggerNs = deadline;
            err = 0;
            break;
        }
    }
    waiters[slot].busy = false;
    return err;
}

void CardImpl::triggerServed(uint64_t triggerNs)
{
    lastTriggerNs = triggerNs;
    latestTriggerNs.store(triggerNs, std::memory_order_relaxed);
}

}  // namespace sis8300sim

extern "C" unsigned long long sis8300SimLastTriggerNs(void)
{
    return sis8300sim::latestTriggerNs.load(std::memory_order_relaxed);
}
