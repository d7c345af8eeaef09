// Races a careless or busy host brings about: the stream socket closed and reopened while
// channels stream, starts and stops of one channel from several threads, starts with different
// sample counts at once, stops of threads that wait for a free packet, request timestamps
// written on the acquisition thread's own processor. Nothing hangs, nothing
// held is freed, and every packet comes back.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "stopsThread.h"
#include "faults.h"
#include "msgQPriv.h"
#include "tevraKest.h"

using namespace enginetest;
using namespace faulttest;
using testsupport::OutputCapture;
using testsupport::returnsWithin;

// The counters' published window, which a test writes itself to hold its writer half-way.
struct TevraStatsProbe {
    static tevrastats::Published &window(TevraStatsRec &s) { return s.last; }
};

namespace {

using Clock = std::chrono::steady_clock;

int startChannel(int chnl, uint32_t nsamples = samples)
{
    return io_ops.kestIoReq(0, chnl, KESTCMD_STRM, 0, 0, 0, strmCmd(nsamples).data(), nullptr, -1);
}

int stopChannel(int chnl)
{
    return io_ops.kestIoReq(0, chnl, KESTCMD_STOP, 0, 0, 0, plainCmd(KESTCMD_STOP).data(),
                            nullptr, -1);
}

TEST(Races, TheStreamSocketClosedAndReopenedWhileChannelsStreamLosesNothing)
{
    ensureSetup();
    const char *rates[] = {"rate=10000", "rate=10000 calibration=0", "rate=5000", "rate=20000"};
    std::vector<Channel> chans;
    for (int i = 0; i < 4; ++i)
        chans.push_back(configure(i, "reopen" + std::to_string(i), rates[i]));
    OutputCapture out;  // a pool the host drained for a moment says so
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    StreamReceiver host;
    for (const Channel &c : chans)
        ASSERT_EQ(0, startChannel(c.chnl));
    long rounds = 0;
    for (auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end; ++rounds) {
        ASSERT_EQ(0, io_ops.close(1));
        if (rounds % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
        std::this_thread::sleep_for(std::chrono::microseconds(rounds % 2 ? 50 : 500));
    }
    for (const Channel &c : chans)
        EXPECT_EQ(0, stopChannel(c.chnl));
    ASSERT_TRUE(host.end()) << "a receive waits on after the close";
    EXPECT_GT(host.received(), 0);
    for (const Channel &c : chans)
        EXPECT_EQ(c.poolSize, freeCount(c.digi)) << "channel " << c.chnl;
    for (const Channel &c : chans)
        streamsAndAccounts(c);
    RecordProperty("rounds", static_cast<int>(rounds));
}

// Every read of the channels is accounted for once the queue is empty: received by the host,
// dropped, or discarded by a close.
bool allAccounted(const std::vector<Channel> &chans, const StreamReceiver &host)
{
    return eventually([&] {
        uint64_t reads = 0, accounted = static_cast<uint64_t>(host.received());
        for (const Channel &c : chans) {
            TevraCommStatsRec s = statsOf(c);
            reads += s.reads;
            accounted += s.dropped + s.discarded;
        }
        return reads == accounted;
    });
}

// Closes racing free-running channels' sends: right after each close the stream queue holds
// nothing (every packet queued before it was received or discarded by it, none is left for a
// receive after the reopen), and at every stop reads = received + dropped + discarded.
TEST(Races, TenThousandClosesRacingFreeRunningSendsLeaveNoPacketBehind)
{
    ensureSetup();
    std::vector<Channel> chans;
    for (int i = 0; i < 2; ++i)  // fewer free-running real-time threads than processors
        chans.push_back(configure(i, "freerun" + std::to_string(i), "rate=0"));
    OutputCapture out;
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    StreamReceiver host;
    constexpr int stops = 5, closesPerStop = 2000;
    int leftBehind = 0;
    for (int round = 0; round < stops; ++round) {
        for (const Channel &c : chans)
            ASSERT_EQ(0, startChannel(c.chnl));
        for (int i = 0; i < closesPerStop; ++i) {
            ASSERT_EQ(0, io_ops.close(1));
            leftBehind += qheld(sckq.load()).stored != 0;
            ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
            if (i % 4 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        for (const Channel &c : chans)
            ASSERT_EQ(0, stopChannel(c.chnl));
        ASSERT_EQ(0, io_ops.close(1));
        EXPECT_TRUE(allAccounted(chans, host)) << "at stop " << round;
        ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    }
    EXPECT_EQ(0, leftBehind) << "closes that left packets on the queue";
    ASSERT_TRUE(host.end());
    EXPECT_GT(host.received(), 0);
    for (const Channel &c : chans) {
        EXPECT_EQ(c.poolSize, freeCount(c.digi)) << "channel " << c.chnl;
        EXPECT_GT(statsOf(c).discarded, 0u) << "channel " << c.chnl;
    }
}

// Runs fn pinned to one processor; with the privilege, at a real-time priority, so that it
// keeps every ordinary thread pinned there off that processor while it runs.
std::thread pinnedTo(int cpu, bool realTime, std::function<void()> fn)
{
    return std::thread([cpu, realTime, fn] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        if (realTime) {
            sched_param p{};
            p.sched_priority = 10;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);  // best effort
        }
        fn();
    });
}

// A receive that sleeps through a close and a reopen (kept off the processor meanwhile)
// returns NULL once; every later receive on the open socket blocks until a packet comes.
TEST(Races, AReceiveStarvedThroughACloseReturnsNullOnceAndThenBlocks)
{
    ensureSetup();
    Channel c = configure(0, "starved", "rate=1000");
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    cpu_set_t mine;
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof mine, &mine));
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mine))
        ++cpu;
    std::atomic<long> nulls{0}, got{0};
    std::atomic<bool> done{false};
    std::thread receiver = pinnedTo(cpu, false, [&] {
        while (!done) {
            if (LinkoraPkt p = io_ops.recv(1, -1)) {
                ++got;
                io_ops.free(p);
            } else {
                ++nulls;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it waits in its receive
    std::atomic<bool> hogging{true};
    std::thread hog = pinnedTo(cpu, true, [&] {
        for (auto end = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < end;) {
        }
        hogging = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, io_ops.close(1));
    // NULLs while the socket is closed are right; a loaded machine may run the receiver there
    // before the hog takes its processor. What counts is what it gets on the open socket.
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    const long nullsWhileClosed = nulls.load();  // and at most one receive begun before the open
    hog.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(nulls.load() - nullsWhileClosed, 1);
    ASSERT_EQ(0, startChannel(c.chnl));
    EXPECT_TRUE(eventually([&] { return got.load() >= 20; }));
    EXPECT_EQ(0, stopChannel(c.chnl));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(nulls.load() - nullsWhileClosed, 1) << "receives on the open socket returned NULL";
    done = true;
    io_ops.close(1);
    receiver.join();
    EXPECT_EQ(c.poolSize, freeCount(c.digi));
}

// One thread starts the channel while two stop it, over and over: every call returns, and the
// channel still stops, streams and accounts for every packet.
TEST(Races, StartAndTwoStopsFromThreeThreadsAllReturn)
{
    ensureSetup();
    Channel c = configure(0, "runControl", "rate=20000");
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    StreamReceiver host;
    struct Shared {
        std::atomic<bool> done{false};
        std::atomic<long> calls{0};
        std::atomic<int> returned{0};
    };
    auto shared = std::make_shared<Shared>();
    int chnl = c.chnl;
    auto loop = [shared, chnl](bool start) {
        return [shared, chnl, start] {
            while (!shared->done) {
                if (start)
                    startChannel(chnl);
                else
                    stopChannel(chnl);
                ++shared->calls;
            }
            ++shared->returned;
        };
    };
    std::vector<std::thread> threads;
    for (bool start : {true, false, false})
        threads.emplace_back(loop(start));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    shared->done = true;
    bool allReturned = eventually([&] { return shared->returned.load() == 3; }, 20.0);
    for (std::thread &t : threads)
        allReturned ? t.join() : t.detach();
    ASSERT_TRUE(allReturned) << "a start or stop still waits after " << shared->calls << " calls";
    EXPECT_GT(shared->calls.load(), 100);
    EXPECT_TRUE(returnsWithin([chnl] { stopChannel(chnl); }, 5.0));
    EXPECT_NE(TevraCommStreaming, streamState(c.chnl));
    EXPECT_NE(TevraCommStopping, c.digi->run.state());
    ASSERT_TRUE(host.end());
    EXPECT_EQ(poolSize, freeCount(c.digi));
    streamsAndAccounts(c);
}

// Two starts with different sample counts at once: whichever comes last, the card's block
// count and the bytes the thread reads agree.
TEST(Races, StartsWithDifferentCountsLeaveCardAndLibraryAgreeing)
{
    ensureSetup();
    Channel c = configure(0, "counts", "rate=2000");
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    StreamReceiver host;
    constexpr unsigned blockCount = 298;  // 16-sample blocks per channel, minus one
    constexpr int rounds = 3000;
    std::atomic<int> round{0}, done{0};
    auto racer = [&](uint32_t n) {
        for (int r = 1; r <= rounds; ++r) {
            while (round.load() < r)
                std::this_thread::yield();
            startChannel(c.chnl, n);
            ++done;
        }
    };
    std::thread a(racer, 16), b(racer, 240);
    int disagreed = 0;
    for (int r = 1; r <= rounds; ++r) {
        EXPECT_EQ(0, startChannel(c.chnl, 32));  // both racers have a count to program
        round = r;
        while (done.load() < 2 * r)
            std::this_thread::yield();
        size_t read = c.digi->count.samples() * 8;
        size_t programmed = (c.card->reg(blockCount) + 1) * 16 * 8;
        disagreed += read != programmed;
    }
    a.join();
    b.join();
    EXPECT_EQ(0, disagreed);
    EXPECT_EQ(0, stopChannel(c.chnl));
    ASSERT_TRUE(host.end());
    EXPECT_EQ(poolSize, freeCount(c.digi));
}

// Many count changes while the channel streams: each change waits for the read in flight to
// end (broken off) before it reprograms the card, so the card never sees a read of another
// size than it acquires and counts no misuse at all. Every reply has one of the two sizes and
// data, no read is short, and every read is received, dropped or discarded.
TEST(Races, CountChangesUnderAStreamDeliverOnlyRepliesOfTheCardsCount)
{
    ensureSetup();
    Channel c = configure(0, "recount", "rate=20000");
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    constexpr uint32_t counts[] = {16, 240};
    constexpr int changes = 20000, changesPerReply = 100;
    std::atomic<bool> done{false};
    std::atomic<long> received{0}, wrongSize{0}, allZero{0};
    std::thread host([&] {
        while (!done) {
            LinkoraPkt p = io_ops.recv(1, 10);
            if (!p)
                continue;
            const KestReplyRec &r = reply(p);
            const size_t bytes = ntohs(r.nBytes) - 20u;
            wrongSize += bytes != counts[0] * 8 && bytes != counts[1] * 8;
            allZero += std::all_of(r.data, r.data + bytes, [](uint8_t b) { return b == 0; });
            ++received;
            io_ops.free(p);
        }
    });
    std::string err;
    {
        OutputCapture out;
        for (int i = 0; i < changes; ++i) {
            ASSERT_EQ(0, startChannel(c.chnl, counts[i % 2]));
            if (i % changesPerReply == 0) {  // a reply between, however busy the machine
                const long before = received.load();
                ASSERT_TRUE(eventually([&] { return received.load() > before; }));
            }
        }
        EXPECT_EQ(0, stopChannel(c.chnl));
        err = out.stderrText();
    }
    while (LinkoraPkt p = recvPkt(100)) {  // what is still queued, counted as the host's
        ++received;
        io_ops.free(p);
    }
    done = true;
    host.join();
    EXPECT_EQ(std::string::npos, err.find("incomplete packet read")) << err;
    EXPECT_EQ(0, wrongSize.load());
    EXPECT_EQ(0, allZero.load());
    TevraCommStatsRec s = statsOf(c);
    EXPECT_EQ(s.reads, static_cast<uint64_t>(received.load()) + s.dropped + s.discarded);
    EXPECT_EQ(0u, c.card->misuse().total()) << c.card->misuse();
    EXPECT_EQ(0u, s.shortReads);
    EXPECT_EQ(0u, s.failedReads);
    io_ops.close(1);
    EXPECT_EQ(c.poolSize, freeCount(c.digi));
    std::cout << received.load() << " replies, " << s.dropped << " dropped, "
              << s.interruptedReads << " reads broken off in " << changes << " count changes\n";
}

// A host that never frees: the threads wait for a free packet, and a stop ends that wait at
// once instead of after the five seconds it lasts.
TEST(Races, AStopEndsTheWaitForAFreePacket)
{
    ensureSetup();
    std::vector<Channel> chans;
    for (int i = 0; i < 2; ++i)
        chans.push_back(configure(i, "holder" + std::to_string(i), "rate=2000", 0x4321, 2));
    OutputCapture out;
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    for (const Channel &c : chans)
        ASSERT_EQ(0, startChannel(c.chnl));
    // Each channel's first wait names it.
    auto waiting = [&](int chnl) {
        return "tevra: unable to allocate packet; I'll wait (channel " + std::to_string(chnl) + ")\n";
    };
    ASSERT_TRUE(eventually([&] {
        return testsupport::occurrences(out.stderrText(), waiting(chans[0].chnl)) >= 1 &&
               testsupport::occurrences(out.stderrText(), waiting(chans[1].chnl)) >= 1;
    }));
    for (const Channel &c : chans) {
        int chnl = c.chnl;
        EXPECT_TRUE(returnsWithin([chnl] { stopChannel(chnl); }, 2.5)) << "channel " << chnl;
    }
    io_ops.close(1);  // the host gives everything back
    for (const Channel &c : chans)
        EXPECT_EQ(c.poolSize, freeCount(c.digi));
}

// Keeps the calling thread, and the threads it makes from now on, on the processor it runs on.
void pinToThisProcessor()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
}

// On one processor a request thread that writes timestamps without pause is preempted by the
// real-time acquisition thread in the middle of its updates: the acquisition thread must not
// wait for it, so the stream keeps its pace (2000 packets at 5 kHz take 0.4 s).
TEST(Races, TimestampWritesOnTheAcquisitionProcessorNeverStallTheStream)
{
    ensureSetup();
    pinToThisProcessor();
    Channel c = configure(0, "pinned", "rate=5000 calibration=0", 0x4321, 40);  // inherits it
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    ASSERT_EQ(0, startChannel(c.chnl, 16));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t n = 1; !done; ++n)
            io_ops.kestIoReq(0, 0, TEVRA_KESTCMD_NOP, n, n, n, plainCmd(0).data(), nullptr, -1);
    });
    int received = 0;
    for (auto end = Clock::now() + std::chrono::seconds(15); received < 2000 && Clock::now() < end;)
        if (LinkoraPkt p = recvPkt(100)) {
            ++received;
            io_ops.free(p);
        }
    done = true;
    writer.join();
    EXPECT_EQ(2000, received);
    EXPECT_EQ(0, stopChannel(c.chnl));
    io_ops.close(1);
    EXPECT_EQ(c.poolSize, freeCount(c.digi));
}


// On one processor a request thread changes the count without pause under the real-time
// acquisition thread: each change breaks the read off, and the thread waits for the card to be
// reprogrammed blocked (the change holds the sample count's lock), never spinning. Every change
// completes, the stream goes on after them, and the card counts no misuse.
TEST(Races, CountChangesOnTheAcquisitionProcessorAllComplete)
{
    ensureSetup();
    pinToThisProcessor();
    Channel c = configure(1, "pinnedcount", "rate=5000 calibration=0", 0x4321, 40);
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    ASSERT_EQ(0, startChannel(c.chnl, 16));
    constexpr int changes = 2000, afterwards = 100;
    EXPECT_TRUE(returnsWithin(
        [&] {
            for (int i = 0; i < changes; ++i)
                EXPECT_EQ(0, startChannel(c.chnl, i % 2 ? 16 : 32));
        },
        10.0));
    const uint64_t served = c.card->acquisitions();
    for (auto end = Clock::now() + std::chrono::seconds(10);
         c.card->acquisitions() < served + afterwards && Clock::now() < end;)
        if (LinkoraPkt p = recvPkt(100))
            io_ops.free(p);
    EXPECT_LE(served + afterwards, c.card->acquisitions());
    EXPECT_EQ(0, stopChannel(c.chnl));
    io_ops.close(1);
    EXPECT_EQ(c.poolSize, freeCount(c.digi));
    EXPECT_EQ(0u, c.card->misuse().total()) << c.card->misuse();
}

// ---- racing cases: a table, one fixture ----------------------------------------------------

// Four channels on cards of their own, the stream socket open and a host receiving; with
// streams, every channel streams.
class RacingCases : public ::testing::Test {
public:
    void SetUp() override
    {
        ensureSetup();
        for (int i = 0; i < 4; ++i)
            chans.push_back(configure(i, "racing" + std::to_string(i), "rate=5000", 0x4321, 40));
        ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
        host = std::make_unique<StreamReceiver>();
    }
    void startAll()
    {
        for (const Channel &c : chans)
            ASSERT_EQ(0, startChannel(c.chnl));
    }
    // Stops everything, ends the host (its close discards what is queued) and checks that
    // every channel's reads are what the host received plus what was dropped or discarded.
    void accountAll()
    {
        for (const Channel &c : chans)
            EXPECT_EQ(0, stopChannel(c.chnl));
        ASSERT_TRUE(host->end());
        uint64_t reads = 0, accounted = static_cast<uint64_t>(host->received());
        for (const Channel &c : chans) {
            TevraCommStatsRec s = statsOf(c);
            reads += s.reads;
            accounted += s.dropped + s.discarded;
            EXPECT_EQ(c.poolSize, freeCount(c.digi)) << "channel " << c.chnl;
        }
        EXPECT_EQ(reads, accounted);
    }
    std::vector<Channel> chans;
    std::unique_ptr<StreamReceiver> host;
};

// Runs fn in a thread over and over until the returned stopper is called.
class Repeating {
public:
    explicit Repeating(std::function<void()> fn)
        : thread_([this, fn] {
              while (!done_)
                  fn();
          })
    {
    }
    ~Repeating() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

constexpr double raceSeconds = 2.0;

// Closes of the stream socket while another thread reopens it as fast as it can: a close waits
// for no receive and no producer, so every one returns.
void closeWhileReopening(RacingCases &)
{
    Repeating reopener([] { io_ops.open(TEVRA_KEST_STRM_PORT); });
    EXPECT_TRUE(returnsWithin(
        [] {
            for (auto end = Clock::now() + std::chrono::duration<double>(raceSeconds);
                 Clock::now() < end;)
                io_ops.close(1);
        },
        20.0))
        << "a close waits on";
    reopener.stop();
    io_ops.open(TEVRA_KEST_STRM_PORT);
}

// Every snapshot taken while streams start, stop, close and reopen agrees with itself: reads
// are the replies queued plus the acquisitions dropped, and no more were discarded than queued.
void snapshotsUnderChurn(RacingCases &rig)
{
    std::atomic<long> snapshots{0}, disagreeing{0};
    std::vector<int> chnls;
    for (const Channel &c : rig.chans)
        chnls.push_back(c.chnl);
    {
        Repeating reader([&] {
            for (int chnl : chnls) {
                TevraCommStatsRec s;
                ASSERT_EQ(0, tevraCommGetStats(chnl, &s));
                uint64_t queued = s.queued[0] + s.queued[1] + s.queued[2];
                disagreeing += s.reads != queued + s.dropped || s.discarded > queued;
                ++snapshots;
            }
        });
        Repeating churn([&] {
            for (int chnl : chnls) {
                stopChannel(chnl);
                startChannel(chnl);
            }
            io_ops.close(1);
            io_ops.open(TEVRA_KEST_STRM_PORT);
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(raceSeconds));
    }
    EXPECT_GT(snapshots.load(), 1000);
    EXPECT_EQ(0, disagreeing.load()) << "of " << snapshots.load() << " snapshots";
}

// Channels of one card configured from four threads at once: one serves the card, with a
// whole bring-up (its 109 MHz clock, no word to its Si5326 lost); the others are refused, each
// with one line naming it.
void oneCardFromFourThreads(RacingCases &)
{
    sis8300sim::Card *card = addCard("shared", "");
    std::vector<std::thread> configurers;
    std::atomic<int> configured{0}, served{-1};
    OutputCapture out;
    for (int chnl = 4; chnl < 8; ++chnl)
        configurers.emplace_back([&, chnl] {
            if (tevraCommConfig(chnl, "/dev/sim-shared", 0x4321, 109000000, 4) == 0) {
                ++configured;
                served = chnl;
            }
        });
    for (std::thread &t : configurers)
        t.join();
    ASSERT_EQ(1, configured.load());
    const std::string refusal = "tevraCommConfig() the card at /dev/sim-shared already serves "
                                "linkora Channel " + std::to_string(served.load()) + "\n";
    EXPECT_EQ(3, testsupport::occurrences(out.stderrText(), refusal)) << out.stderrText();
    EXPECT_EQ(109000000u, card->digitizerClockHz());
    EXPECT_EQ(0u, card->misuse().total()) << card->misuse();
}

// A snapshot taken while the channel's thread publishes its window, preempted half-way (here
// the test stands in for the thread, whose read waits for a trigger that does not come): the
// reader takes the last whole window instead of waiting for the writer.
void snapshotWhileAWindowIsPublished(RacingCases &rig)
{
    const Channel &c = rig.chans[0];
    ASSERT_EQ(0, startChannel(c.chnl));
    c.card->holdTrigger(true);
    ASSERT_TRUE(eventually([&] {  // no read ends any more: the thread waits in one
        uint64_t served = c.card->acquisitions();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return c.card->acquisitions() == served;
    }));
    bool returned = false;
    TevraStatsProbe::window(c.digi->stats).write([&](tevrastats::WindowSlot &, const tevrastats::WindowSlot &) {
        int chnl = c.chnl;
        returned = returnsWithin(
            [chnl] {
                TevraCommStatsRec s;
                tevraCommGetStats(chnl, &s);
            },
            5.0);
    });
    EXPECT_TRUE(returned) << "the snapshot waits for the window's writer";
    c.card->holdTrigger(false);
}

struct RacingCase {
    const char *what;
    bool streams;
    void (*race)(RacingCases &);
};
void PrintTo(const RacingCase &c, std::ostream *os) { *os << c.what; }

const RacingCase racingCases[] = {
    {"closesWhileReopening", false, closeWhileReopening},
    {"closesWhileReopeningUnderStreams", true, closeWhileReopening},
    {"snapshotsUnderChurn", true, snapshotsUnderChurn},
    {"oneCardFromFourThreads", true, oneCardFromFourThreads},
    {"snapshotWhileAWindowIsPublished", false, snapshotWhileAWindowIsPublished},
};

class RacingTable : public RacingCases, public ::testing::WithParamInterface<RacingCase> {};

TEST_P(RacingTable, EndsWithEveryReadAccountedFor)
{
    const RacingCase &r = GetParam();
    if (r.streams)
        startAll();
    r.race(*this);
    accountAll();
    for (const Channel &c : chans)
        streamsAndAccounts(c);
}

INSTANTIATE_TEST_SUITE_P(Races, RacingTable, ::testing::ValuesIn(racingCases),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
