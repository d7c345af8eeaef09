// The stream socket closed from a thread of any real-time priority on the acquisition threads'
// processor while channels stream, and a receive starved through a close, through the
// operations table: no close waits on a thread it keeps off the processor, every read is
// accounted for, and the starved receive returns NULL once.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "capture.h"
#include "faults.h"
#include "msgQPriv.h"
#include "realTime.h"
#include "tevraKest.h"

using namespace enginetest;
using namespace faulttest;

namespace {

constexpr int closeCycles = 10000;
constexpr double stuckSeconds = 60.0;  // far beyond what the cycles take

// The real-time priority of a channel's acquisition thread; 0 when it is an ordinary thread.
int acquisitionPriority(const Channel &c)
{
    int policy;
    sched_param p{};
    pthread_getschedparam(epicsThreadGetPosixThreadId(c.digi->tid), &policy, &p);
    return SCHED_FIFO == policy ? p.sched_priority : 0;
}

int startStream(int chnl)
{
    return io_ops.kestIoReq(0, chnl, KESTCMD_STRM, 0, 0, 0, strmCmd(samples).data(), nullptr, -1);
}

// Another processor than cpu that this thread may run on, or -1.
int otherCpu(int cpu)
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (i != cpu && CPU_ISSET(i, &mine))
            return i;
    return -1;
}

// The closer's priority against the acquisition threads' (above, equal, below), and the cards.
// A thread above the closer that never blocks keeps it off the processor whatever the queue
// does, so only the closer above the channels faces free-running cards; at and below their
// priority the cards trigger at 5 kHz, and the closer runs while the channels wait for a
// trigger: two channels' reads then keep the processor busy only part of the time, also where
// a sanitizer or a crowded machine makes each read several times slower.
struct CloserCase {
    const char *name;
    int abovePriority;  // the closer's priority minus the channels'; 99 - theirs for "above"
    const char *card;
};

void PrintTo(const CloserCase &c, std::ostream *os)
{
    *os << c.name;
}

const CloserCase closers[] = {
    {"at99", 99, "rate=0"},
    {"atTheirPriority", 0, "rate=5000"},
    {"belowThem", -10, "rate=5000"},
};

class PinnedCloser : public testing::TestWithParam<CloserCase> {};

TEST_P(PinnedCloser, TenThousandClosesNeverGetStuckAndEveryReadIsAccounted)
{
    const CloserCase &k = GetParam();
    if (const char *why = testsupport::realTimeRefused())
        GTEST_SKIP() << why;
    const int cpu = testsupport::firstCpu(), hostCpu = otherCpu(cpu);
    if (hostCpu < 0)
        GTEST_SKIP() << "needs two processors";
    ensureSetup();
    const int report = dup(STDERR_FILENO);  // past the capture, for a closer that is stuck
    testsupport::OutputCapture out;
    std::vector<Channel> chans;
    for (int i = 0; i < 2; ++i)
        chans.push_back(configure(i, std::string("pinned") + k.name + std::to_string(i), k.card));
    const int theirs = acquisitionPriority(chans[0]);
    ASSERT_GT(theirs, 0) << "the acquisition threads are not real-time";
    for (const Channel &c : chans)
        ASSERT_TRUE(testsupport::pinThread(epicsThreadGetPosixThreadId(c.digi->tid), cpu, theirs));
    const int closerPriority = k.abovePriority == 99 ? 99 : theirs + k.abovePriority;

    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    StreamReceiver host(hostCpu);
    for (const Channel &c : chans)
        ASSERT_EQ(0, startStream(c.chnl));
    std::atomic<int> cycles{0};
    std::thread closer = testsupport::pinnedThread(cpu, closerPriority, [&] {
        for (int i = 0; i < closeCycles; ++i) {
            io_ops.close(1);
            io_ops.open(TEVRA_KEST_STRM_PORT);
            ++cycles;
            std::this_thread::sleep_for(std::chrono::microseconds(20));  // the channels run
        }
    });
    if (!eventually([&] { return cycles.load() == closeCycles; }, stuckSeconds)) {
        dprintf(report, "the closer at priority %d is stuck after %d closes\n", closerPriority,
                cycles.load());
        std::_Exit(EXIT_FAILURE);  // it keeps its processor: nothing else can end it
    }
    closer.join();
    close(report);
    for (const Channel &c : chans)
        chnlStop(c.digi, 0);
    ASSERT_TRUE(host.end());
    const long received = host.received();
    uint64_t reads = 0, accounted = static_cast<uint64_t>(received);
    for (const Channel &c : chans) {
        TevraCommStatsRec s = statsOf(c);
        reads += s.reads;
        accounted += s.dropped + s.discarded;
        EXPECT_EQ(c.poolSize, freeCount(c.digi)) << "channel " << c.chnl;
    }
    EXPECT_EQ(reads, accounted) << "reads = received + dropped + discarded";
    EXPECT_GT(received, 0);
}

INSTANTIATE_TEST_SUITE_P(Priorities, PinnedCloser, testing::ValuesIn(closers),
                         [](const testing::TestParamInfo<CloserCase> &info) {
                             return info.param.name;
                         });

constexpr int starvedPriority = 10;  // the host's receive thread, waiting at the close
constexpr int closerPriority = 20;   // a thread that closes, reopens and receives meanwhile
constexpr int starvedRuns = 100;
constexpr int closerWaitMs = 5000;  // its receive, ended by the channel's first packet

// The host's receive thread waits; a higher-priority thread on its processor closes the stream
// socket, reopens it and waits in a receive of its own before the first can run. The first
// returns NULL in every run, and the packet that comes once the channel streams goes to the
// receive that waited on the open socket.
TEST(StarvedReceive, ThroughACloseAndAReopenReturnsNullOnceThroughTheTable)
{
    if (const char *why = testsupport::realTimeRefused())
        GTEST_SKIP() << why;
    ensureSetup();
    const int cpu = testsupport::firstCpu();
    Channel c = configure(0, "starvedTable", "rate=5000");
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    int nulls = 0;
    for (int run = 0; run < starvedRuns; ++run) {
        ASSERT_EQ(0, io_ops.close(1));  // nothing left from the run before
        ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
        std::atomic<bool> returned{false};
        LinkoraPkt starvedGot = nullptr, closerGot = nullptr;
        std::thread starved = testsupport::pinnedThread(cpu, starvedPriority, [&] {
            starvedGot = io_ops.recv(1, -1);
            returned = true;
        });
        ASSERT_TRUE(eventually([&] { return qsleeping(sckq.load()) == 1; })) << "run " << run;
        std::thread closer = testsupport::pinnedThread(cpu, closerPriority, [&] {
            io_ops.close(1);
            io_ops.open(TEVRA_KEST_STRM_PORT);
            closerGot = io_ops.recv(1, closerWaitMs);
        });
        const bool inTime = eventually([&] { return returned.load(); }, 10.0);
        EXPECT_EQ(0, startStream(c.chnl));
        closer.join();
        chnlStop(c.digi, 0);
        if (!inTime)
            io_ops.close(1);  // lets it go, to fail
        starved.join();
        ASSERT_TRUE(inTime) << "run " << run << ": the receive waiting at the close slept on";
        nulls += nullptr == starvedGot;
        if (starvedGot)
            io_ops.free(starvedGot);
        ASSERT_NE(nullptr, closerGot) << "run " << run;
        io_ops.free(closerGot);
    }
    EXPECT_EQ(starvedRuns, nulls);
    ASSERT_EQ(0, io_ops.close(1));
    EXPECT_EQ(c.poolSize, freeCount(c.digi));
}

}  // namespace
