// The library's channel counters under what goes wrong while a channel streams: faulted reads
// and arms, a host that holds packets, a host too slow for the card and one that receives
// nothing; each counter moves by exactly what happened. Also the report that prints them.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "capture.h"
#include "drvSup.h"
#include "faults.h"
#include "tevraCommVersion.h"
#include "tevraCounters.h"
#include "tevraKest.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Fault;
using testsupport::occurrences;
using testsupport::OutputCapture;

extern "C" drvet *pvar_drvet_drvTevraComm;

namespace {

constexpr unsigned queueSlots = 62;  // per priority

struct CountedFault {
    const StreamFaultKind *kind;
    int count;
};
void PrintTo(const CountedFault &c, std::ostream *os) { *os << c.kind->what; }

const CountedFault countedFaults[] = {
    {&shortReadFault, 3},
    {&failedReadFault, 4},
    {&refusedArmFault, 5},
};

class CountedFaults : public ::testing::TestWithParam<CountedFault> {};

TEST_P(CountedFaults, CountsEachFaultOnceAndEveryReadOnce)
{
    const CountedFault &f = GetParam();
    Channel c = configure(0, "counted", "rate=1000");
    Host host(c);
    OutputCapture quiet;
    ASSERT_NO_FATAL_FAILURE(host.streamThroughFault(*f.kind, f.count, f.count));
    ASSERT_TRUE(host.receive(5));
    host.stopAndAccount();

    TevraCommStatsRec s = statsOf(c);
    EXPECT_EQ(static_cast<uint64_t>(f.count), s.*f.kind->counter);
    EXPECT_EQ(f.kind->lastErrno, s.lastErrno);
    EXPECT_EQ(c.card->acquisitions(), s.reads);
    EXPECT_EQ(s.reads, s.queued[0] + s.queued[1] + s.queued[2]);
    EXPECT_EQ(0u, s.dropped);
    EXPECT_LE(s.interruptedReads, 1u);  // the stop's signal, when it found the thread reading
}

INSTANTIATE_TEST_SUITE_P(Faults, CountedFaults, ::testing::ValuesIn(countedFaults),
                         [](const auto &info) { return std::string(info.param.kind->what); });

// A host that keeps every packet: the pool runs dry, each wait for a free packet is counted,
// and the packets show as held by the host, streaming or stopped.
TEST(Counters, AHostThatHoldsPacketsShowsThemHeldAndTheWaitsCounted)
{
    Channel c = configure(0, "holder", "rate=1000");
    Host host(c);
    OutputCapture out;
    ASSERT_NO_FATAL_FAILURE(host.holdWholePool());
    TevraCommStatsRec s = statsOf(c);
    EXPECT_EQ(TevraCommStreaming, s.state);
    EXPECT_EQ(0u, s.poolFree);
    EXPECT_EQ(0u, s.poolQueued);
    EXPECT_EQ(static_cast<unsigned>(c.poolSize), s.poolHeld);

    ASSERT_EQ(0, io_ops.kestIoReq(0, c.chnl, KESTCMD_STOP, 0, 0, 0,
                                  plainCmd(KESTCMD_STOP).data(), nullptr, -1));
    s = statsOf(c);
    EXPECT_EQ(TevraCommIdle, s.state);
    EXPECT_EQ(static_cast<uint64_t>(occurrences(out.stderrText(), "I'll wait")), s.poolWaits);
    EXPECT_EQ(static_cast<unsigned>(c.poolSize), s.poolHeld);
    host.stopAndAccount();
}

// A host that holds the whole pool for a moment: the packets it gives back wake the waiting
// thread at once, not after its five seconds, and the time without a packet is counted.
TEST(Counters, PacketsGivenBackEndTheWaitForOneAndItsTimeIsCounted)
{
    constexpr uint64_t heldUs = 10000;
    Channel c = configure(0, "briefHolder", "rate=20000", 0x4321, 4);
    Host host(c);
    OutputCapture out;
    ASSERT_NO_FATAL_FAILURE(host.holdWholePool());
    std::this_thread::sleep_for(std::chrono::microseconds(heldUs));
    auto givenBack = std::chrono::steady_clock::now();
    host.freeHeld();
    ASSERT_TRUE(host.receive(1));
    EXPECT_LT(std::chrono::steady_clock::now() - givenBack, std::chrono::milliseconds(2500));
    TevraCommStatsRec s = statsOf(c);
    EXPECT_GE(s.poolWaitLongest, heldUs);
    EXPECT_LT(s.poolWaitLongest, 2500000u);
    EXPECT_GE(s.poolWaitTime, s.poolWaitLongest);
    host.stopAndAccount();
}

// Packets still queued when the host closes the stream socket are counted discarded, so that
// every read is accounted for: received, dropped or discarded.
TEST(Counters, PacketsQueuedAtACloseAreCountedDiscarded)
{
    Channel c = configure(0, "discard", "rate=2000");
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    ASSERT_EQ(0, io_ops.kestIoReq(0, c.chnl, KESTCMD_STRM, 0, 0, 0, strmCmd(samples).data(),
                                  nullptr, -1));
    ASSERT_TRUE(eventually([&] { return statsOf(c).poolQueued >= 5; }));
    ASSERT_EQ(0, io_ops.kestIoReq(0, c.chnl, KESTCMD_STOP, 0, 0, 0,
                                  plainCmd(KESTCMD_STOP).data(), nullptr, -1));
    TevraCommStatsRec before = statsOf(c);
    ASSERT_EQ(0, io_ops.close(1));
    TevraCommStatsRec s = statsOf(c);
    EXPECT_EQ(before.poolQueued, s.discarded);
    EXPECT_GT(s.discarded, 0u);
    EXPECT_EQ(s.reads, s.dropped + s.discarded);  // the host received none
    EXPECT_EQ(c.poolSize, freeCount(c.digi));
}

// A status reply the host keeps counts as held too.
TEST(Counters, AStatusReplyTheHostKeepsIsHeld)
{
    Channel c = configure(0, "status", "rate=1000");
    LinkoraPkt status = nullptr;
    ASSERT_EQ(0, io_ops.kestIoReq(0, c.chnl, KESTCMD_SQRY, 7, 0, 0,
                                  plainCmd(KESTCMD_SQRY).data(), &status, -1));
    TevraCommStatsRec s = statsOf(c);
    EXPECT_EQ(1u, s.poolHeld);
    EXPECT_EQ(static_cast<unsigned>(c.poolSize) - 1, s.poolFree);
    io_ops.free(status);
    EXPECT_EQ(0u, statsOf(c).poolHeld);
}

// A host that receives nothing: the stream queue fills at both priorities and acquisitions
// are dropped, while the pool still has packets.
TEST(Counters, AFullQueueDropsAndShowsItsHighWaterMarks)
{
    Channel c = configure(0, "full", "rate=2000", 0x4321, 160);
    Host host(c);
    ASSERT_EQ(0, host.start());
    // Kinds 1 and 2 fill the low priority first, then kind 0 the high one; from then on
    // every acquisition is dropped.
    ASSERT_TRUE(eventually([&] {
        TevraCommStatsRec s = statsOf(c);
        return s.queueHeld[0] == queueSlots && s.dropped > 2 * queueSlots;
    }));
    TevraCommStatsRec s = statsOf(c);
    EXPECT_EQ(1u, s.queueOpen);
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(queueSlots, s.queueHeld[p]);
        EXPECT_EQ(queueSlots, s.queueHigh[p]);
        EXPECT_EQ(queueSlots, s.queueSize[p]);
    }
    EXPECT_EQ(2 * queueSlots, s.poolQueued);
    EXPECT_EQ(0u, s.poolHeld);
    EXPECT_EQ(0u, s.poolWaits);
    host.stopAndAccount();
}

// The counters of a snapshot that only ever grow.
constexpr uint64_t TevraCommStatsRec::*growing[] = {
    &TevraCommStatsRec::reads,        &TevraCommStatsRec::dropped,
    &TevraCommStatsRec::discarded,    &TevraCommStatsRec::poolWaits,
    &TevraCommStatsRec::poolWaitTime, &TevraCommStatsRec::shortReads,
    &TevraCommStatsRec::failedReads,  &TevraCommStatsRec::interruptedReads,
    &TevraCommStatsRec::refusedArms,
};

// Counters that went down from one snapshot to the next.
int fallen(const TevraCommStatsRec &before, const TevraCommStatsRec &now)
{
    int n = 0;
    for (auto counter : growing)
        n += now.*counter < before.*counter;
    for (int k = 0; k < TEVRA_COMM_KINDS; ++k)
        n += now.queued[k] < before.queued[k];
    return n;
}

// A free-running card, a queue that is full most of the time (so replies are refused), a
// host that closes and reopens the stream socket: snapshots taken all the while by two readers
// never show a counter below what the same reader saw before.
TEST(Counters, NoSnapshotShowsACounterBelowAnEarlierOne)
{
    Channel c = configure(0, "monotonic", "rate=0", 0x4321, 160);
    Host host(c);
    ASSERT_EQ(0, host.start());
    std::atomic<bool> done{false};
    std::atomic<long> snapshots{0}, falls{0};
    auto reader = [&] {
        TevraCommStatsRec before = statsOf(c);
        while (!done) {
            TevraCommStatsRec now = statsOf(c);
            falls += fallen(before, now);
            before = now;
            ++snapshots;
        }
    };
    std::thread a(reader), b(reader);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < end;) {
        ASSERT_TRUE(host.receive(40));
        io_ops.close(1);
        io_ops.open(TEVRA_KEST_STRM_PORT);
    }
    done = true;
    a.join();
    b.join();
    TevraCommStatsRec s = statsOf(c);
    EXPECT_GT(s.dropped, 0u);
    EXPECT_GT(s.discarded, 0u);
    EXPECT_GT(snapshots.load(), 1000);
    EXPECT_EQ(0, falls.load()) << "of " << snapshots.load() << " snapshots";
    host.stopAndAccount();
}

// A host that takes a millisecond per packet from a 2 kHz card gets about half of them; the
// rest are counted dropped, at a rate the last second shows.
TEST(Counters, ASlowHostLosesWhatTheDropCounterCounts)
{
    Channel c = configure(0, "slow", "rate=2000", 0x4321, 160);
    Host host(c);
    ASSERT_EQ(0, host.start());
    ASSERT_TRUE(host.receive(1500, false, 1000));
    TevraCommStatsRec s = statsOf(c);
    EXPECT_GT(s.dropped, 0u);
    EXPECT_GT(s.droppedPerSecond, 0.0);
    host.stopAndAccount();
}

// While streaming the last second's rates and latencies are there, within the all-channel
// extremes; idle, they read 0.
TEST(Counters, RatesAndLatenciesCoverTheLastSecondWhileStreaming)
{
    Channel c = configure(0, "rates", "rate=1000");
    Host host(c);
    ASSERT_EQ(0, host.start());
    ASSERT_TRUE(host.receiveUntil([&] { return statsOf(c).latencyCount > 0; }));
    TevraCommStatsRec s = statsOf(c);
    EXPECT_EQ(240u, s.samples);
    EXPECT_GT(s.readsPerSecond, 0.0);
    EXPECT_EQ(s.readsPerSecond, s.queuedPerSecond);
    EXPECT_LE(s.digiMinDiff, s.latencyMin);
    EXPECT_LE(s.latencyMin, s.latencyMean);
    EXPECT_LE(s.latencyMean, s.latencyMax);
    EXPECT_LE(s.latencyMax, s.digiMaxDiff);
    host.stopAndAccount();
    s = statsOf(c);
    EXPECT_EQ(0.0, s.readsPerSecond);
    EXPECT_EQ(0u, s.latencyCount);
}

TEST(Counters, OnlyConfiguredChannelsHaveThem)
{
    configure(1, "one", "rate=1000");
    TevraCommStatsRec s;
    EXPECT_EQ(0, tevraCommGetStats(1, &s));
    EXPECT_EQ(20u, s.poolSize);
    EXPECT_EQ(TevraCommIdle, s.state);
    EXPECT_EQ(-1, s.armKind);
    EXPECT_EQ(0u, s.queueOpen);
    for (unsigned chnl : {0u, 2u, 24u, 25u, 0xffffffffu})
        EXPECT_EQ(-1, tevraCommGetStats(chnl, &s)) << chnl;
}

// ---- the report -------------------------------------------------------------------------

std::string report(int level)
{
    OutputCapture out;
    tevraCommReport(level);
    return out.stdoutText();
}

const std::string versionLine = "libtevraComm " TEVRACOMM_SOURCE_VERSION "\n";

TEST(Report, WithoutChannelsSaysSo)
{
    EXPECT_EQ(versionLine + "tevraComm: no channel configured\n", report(0));
}

TEST(Report, LevelZeroIsOneLinePerChannel)
{
    configure(0, "zero", "rate=1000");
    configure(3, "three", "rate=1000");
    std::string text = report(0);
    EXPECT_EQ(0u, text.find(versionLine)) << text;
    EXPECT_EQ(4, occurrences(text, "\n")) << text;  // the version, the header and two channels
    EXPECT_NE(std::string::npos, text.find("   0  /dev/sim-zero  ")) << text;
    EXPECT_NE(std::string::npos, text.find("   3  /dev/sim-three ")) << text;
    EXPECT_EQ(2, occurrences(text, "125 MHz  idle")) << text;
}

TEST(Report, LevelOneListsEveryCounterAndTheQueue)
{
    configure(0, "one", "rate=1000");
    std::string text = report(1);
    for (const auto &counter : tevracounters::counters)
        EXPECT_EQ(1, occurrences(text, std::string("      ") + counter.name + " ")) << counter.name;
    EXPECT_NE(std::string::npos, text.find("stream queue: closed\n")) << text;
}

TEST(Report, LevelTwoReadsBackTheProgrammedRegisters)
{
    Channel c = configure(0, "two", "rate=1000", 0x31);
    Host host(c);
    ASSERT_EQ(0, host.start(64));
    ASSERT_TRUE(host.receive(3));
    host.stopAndAccount();
    std::string text = report(2);
    EXPECT_NE(std::string::npos, text.find("blockCount         298  0x00000003  64 samples"))
        << text;
    EXPECT_NE(std::string::npos, text.find("regionStart 1      288  0x00000000")) << text;
    EXPECT_NE(std::string::npos, text.find("regionStart 3      290  0x00000004")) << text;
    EXPECT_NE(std::string::npos, text.find("armed for data kind ")) << text;
}

TEST(Report, TheDriverReportPrintsTheSame)
{
    configure(0, "drv", "rate=1000");
    std::string direct = report(1);
    OutputCapture out;
    ASSERT_NE(nullptr, pvar_drvet_drvTevraComm);
    auto reportFn = reinterpret_cast<long (*)(int)>(
        reinterpret_cast<void (*)()>(pvar_drvet_drvTevraComm->report));
    EXPECT_EQ(0, reportFn(1));
    EXPECT_EQ(direct, out.stdoutText());
}

}  // namespace
