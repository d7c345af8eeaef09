// Tests of how a receive waits on an empty queue: it polls only after short waits, takes an
// element that comes during its poll without sleeping, sleeps at once when the queue is quiet,
// keeps its timeouts, and never needs its poll where the producer cannot run meanwhile.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <sched.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "caseName.h"
#include "msgQ.h"
#include "msgQPriv.h"
#include "realTime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned slots = 64;
constexpr unsigned busyElements = 5000;     // enough for a receive to learn the gaps are short
constexpr auto busyGap = std::chrono::microseconds(2);
constexpr int64_t quietCpuNs = 2000000;     // a quiet receive's whole processor time, at most
constexpr int receivePriority = 95;         // as a host's receive thread, above the producers
constexpr int producerPriority = 90;

struct QueueDeleter {
    void operator()(MsgQ q) const { qfini(q); }
};
using Queue = std::unique_ptr<QRec_, QueueDeleter>;

QEl el(uintptr_t i)
{
    return reinterpret_cast<QEl>(i);
}

int64_t threadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void spinFor(std::chrono::nanoseconds d)
{
    for (auto end = Clock::now() + d; Clock::now() < end;) {
    }
}

void sendUntilStored(MsgQ q, uintptr_t i)
{
    QEl e = el(i);
    while (qsend(q, &e) != 0)
        std::this_thread::yield();
}

// The processors this process may run on.
std::vector<int> usableCpus()
{
    cpu_set_t set;
    std::vector<int> cpus;
    if (0 == sched_getaffinity(0, sizeof set, &set))
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    return cpus;
}

// Sends elements 1..n a short gap apart from a thread at the producers' priority on
// producerCpu while the calling thread receives them, so that the calling thread has seen a
// busy queue; every element arrives.
void receiveBusySpell(MsgQ q, unsigned n, int producerCpu)
{
    std::thread producer = testsupport::pinnedThread(producerCpu, producerPriority, [q, n] {
        for (uintptr_t i = 1; i <= n; ++i) {
            sendUntilStored(q, i);
            spinFor(busyGap);
        }
    });
    for (uintptr_t i = 1; i <= n; ++i) {
        QEl e = nullptr;
        ASSERT_EQ(0, qrecv(q, &e));
        ASSERT_EQ(el(i), e);
    }
    producer.join();
}

struct QuietCase {
    const char *name;
    bool busyBefore;  // the receiving thread has just taken a busy spell of elements
    int timeoutMs;
};

class QuietQueue : public testing::TestWithParam<QuietCase> {};

// A receive on an empty queue waits its whole time and spends next to no processor time: a
// thread that has only seen a quiet queue sleeps at once, one that has just seen a busy one
// polls once, for a bounded time, and then sleeps at once again. The busy spell runs as the
// deployment does, the receive above its producer, each on a processor of its own.
TEST_P(QuietQueue, SleepsAtOnceAndCostsNoProcessorTime)
{
    const QuietCase &c = GetParam();
    const std::vector<int> cpus = usableCpus();
    if (c.busyBefore && testsupport::realTimeRefused())
        GTEST_SKIP() << testsupport::realTimeRefused();
    if (c.busyBefore && cpus.size() < 2)
        GTEST_SKIP() << "one processor";
    Queue q(qinit(slots, slots));
    ASSERT_NE(nullptr, q);
    const int priority = c.busyBefore ? receivePriority : 0;
    std::thread receiver = testsupport::pinnedThread(cpus[0], priority, [&] {
        if (c.busyBefore) {
            receiveBusySpell(q.get(), busyElements, cpus[1]);
            ASSERT_GT(qwaits(q.get()).caught, 0u) << "the busy spell never polled";
        }
        for (int round = 0; round < 2; ++round) {
            const QWaits before = qwaits(q.get());
            const int64_t cpuBefore = threadCpuNs();
            const auto start = Clock::now();
            QEl e = el(0xdead);
            EXPECT_EQ(-1, qrecv_timeout(q.get(), &e, c.timeoutMs)) << "round " << round;
            const auto waited = Clock::now() - start;
            const int64_t cpu = threadCpuNs() - cpuBefore;
            const QWaits after = qwaits(q.get());
            EXPECT_EQ(el(0xdead), e);
            EXPECT_GE(waited, std::chrono::milliseconds(c.timeoutMs)) << "round " << round;
            EXPECT_LT(cpu, quietCpuNs) << "round " << round;
            EXPECT_LE(after.polls - before.polls, c.busyBefore && 0 == round ? 1u : 0u)
                << "round " << round;
            EXPECT_GE(after.sleeps - before.sleeps, 1u) << "round " << round;
        }
    });
    receiver.join();
}

INSTANTIATE_TEST_SUITE_P(
    Pace, QuietQueue,
    testing::Values(QuietCase{"FreshThread", false, 300}, QuietCase{"AfterABusySpell", true, 300},
                    QuietCase{"AfterABusySpellTimeoutShorterThanAPoll", true, 1}),
    [](const testing::TestParamInfo<QuietCase> &info) {
        return testsupport::caseName(info.index, info.param.name);
    });

// With the receive above its producer, each on a processor of its own, and elements a short
// gap apart: the receive polls rather than sleeps, and an element sent while it polls is taken
// by that poll, without a sleep or a wake-up.
TEST(Pace, ABusyQueueIsTakenWithoutASleep)
{
    if (const char *why = testsupport::realTimeRefused())
        GTEST_SKIP() << why;
    const std::vector<int> cpus = usableCpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "one processor";
    constexpr unsigned duringPolls = 2000;
    Queue q(qinit(slots, slots));
    ASSERT_NE(nullptr, q);
    std::thread receiver = testsupport::pinnedThread(cpus[0], receivePriority, [&] {
        for (uintptr_t i = 1; i <= busyElements + duringPolls; ++i) {
            QEl e = nullptr;
            ASSERT_EQ(0, qrecv(q.get(), &e));
            ASSERT_EQ(el(i), e);
        }
    });
    // After a busy spell, each element goes as soon as a new poll begins, and a short gap after
    // the one before at the latest.
    QWaits start{};
    std::thread producer = testsupport::pinnedThread(cpus[1], producerPriority, [&] {
        for (uintptr_t i = 1; i <= busyElements; ++i) {
            sendUntilStored(q.get(), i);
            spinFor(busyGap);
        }
        start = qwaits(q.get());
        uint64_t polls = start.polls;
        for (uintptr_t i = busyElements + 1; i <= busyElements + duringPolls; ++i) {
            const auto latest = Clock::now() + busyGap;
            while (qwaits(q.get()).polls == polls && Clock::now() < latest) {
            }
            polls = qwaits(q.get()).polls;
            sendUntilStored(q.get(), i);
        }
    });
    producer.join();
    receiver.join();
    const QWaits end = qwaits(q.get());
    const uint64_t polls = end.polls - start.polls, caught = end.caught - start.caught;
    EXPECT_GE(polls, duringPolls / 2);
    EXPECT_GE(caught, polls * 9 / 10);
    // A receive that slept would sleep for each element; a poll that misses (the producer's
    // processor taken from it for a while, as on a crowded machine or under a sanitizer) makes
    // the receives after it sleep until short waits are seen again.
    EXPECT_LE(end.sleeps - start.sleeps, duringPolls / 10);
}

// On one processor, with the receive above its producer, no poll can ever see the producer's
// element: every element still arrives, in order, and a missed poll makes
// the receives after it sleep at once, so most receives do not poll at all.
TEST(Pace, OnOneProcessorThePollIsNeverNeeded)
{
    if (const char *why = testsupport::realTimeRefused())
        GTEST_SKIP() << why;
    constexpr unsigned elements = 2000;
    Queue q(qinit(slots, slots));
    ASSERT_NE(nullptr, q);
    const int cpu = testsupport::firstCpu();
    std::thread receiver = testsupport::pinnedThread(cpu, receivePriority, [&] {
        for (uintptr_t i = 1; i <= elements; ++i) {
            QEl e = nullptr;
            ASSERT_EQ(0, qrecv(q.get(), &e));
            ASSERT_EQ(el(i), e);
        }
    });
    std::thread producer = testsupport::pinnedThread(cpu, producerPriority, [&] {
        for (uintptr_t i = 1; i <= elements; ++i) {
            sendUntilStored(q.get(), i);
            spinFor(busyGap);
        }
    });
    producer.join();
    receiver.join();
    const QWaits w = qwaits(q.get());
    EXPECT_EQ(0u, w.caught);
    EXPECT_LT(w.polls, elements / 2);
}

}  // namespace
