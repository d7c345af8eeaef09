// Streaming: the acquisition thread's data kinds, reply headers, zero-copy data, drops,
// pool exhaustion, the stop handshake, and a stress run over several channels.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <utility>

#include "capture.h"
#include "engine.h"
#include "tevraKest.h"

using namespace enginetest;
using sis8300sim::Op;
using testsupport::OutputCapture;

namespace {

class Stream : public ChannelTest {
protected:
    void start(int chnl, uint32_t nsamples = 240)
    {
        std::vector<Bytes> cmds(chnl + 1, plainCmd(TEVRA_KESTCMD_NOP));
        cmds[chnl] = strmCmd(nsamples);
        ASSERT_EQ(static_cast<int>(request(cmds).size()), send(request(cmds)));
    }
    // Receives n packets, frees them and returns their spec[0] bytes.
    std::vector<int> kinds(int n)
    {
        std::vector<int> spec;
        for (int i = 0; i < n; ++i) {
            LinkoraPkt p = recvPkt();
            if (!p)
                break;
            spec.push_back(reply(p).spec[0]);
            io_ops.free(p);
        }
        return spec;
    }
    // Receives every packet queued from a card that stamps its reads, frees them and returns
    // their data kind bytes in the order of the triggers they served: kind 0 travels at high
    // priority, so a receive that falls behind the card takes a kind-0 packet ahead of others
    // queued before it.
    std::vector<int> queuedKindsByTrigger()
    {
        std::vector<std::pair<uint64_t, int>> got;
        while (LinkoraPkt p = recvPkt(0)) {
            sis8300sim::ReadStamp stamp;
            memcpy(&stamp, reply(p).data, sizeof stamp);
            got.emplace_back(stamp.trigger, reply(p).spec[0]);
            io_ops.free(p);
        }
        std::sort(got.begin(), got.end());
        std::vector<int> spec;
        for (const auto &g : got)
            spec.push_back(g.second);
        return spec;
    }
    std::vector<uint32_t> armModes(const Channel &c)
    {
        std::vector<uint32_t> modes;
        for (const sis8300sim::Access &a : c.card->log())
            if (a.op == Op::Arm)
                modes.push_back(a.value);
        return modes;
    }
};

TEST_F(Stream, StatisticsStartUntouched)
{
    // With these starting values the minimum exceeds the maximum, so the comparison at the end can
    // pass only after streaming has updated them.
    EXPECT_EQ(0xffffffffu, digiMinDiff);
    EXPECT_EQ(0u, digiMaxDiff);
    add(0, "rate=500");
    start(0);
    kinds(2);
    EXPECT_LE(digiMinDiff, digiMaxDiff);
}

TEST_F(Stream, KindZeroComesFirstAndOvertakesTheOtherKinds)
{
    Channel &c = add(0, "rate=500");
    c.card->clearLog();
    start(0);
    // Nothing is received meanwhile, so the packets pile up in the queue. With three kinds in
    // turn, acquisitions 1, 4 and 7 are kind 0, which gives the three leading packets expected
    // below.
    ASSERT_TRUE(eventually([&] { return c.card->acquisitions() >= 7; }));
    chnlStop(c.digi, 0);
    EXPECT_EQ(2u, armModes(c).front());
    std::vector<int> spec;
    while (LinkoraPkt p = recvPkt(0)) {
        spec.push_back(reply(p).spec[0]);
        io_ops.free(p);
    }
    ASSERT_GE(spec.size(), 7u);
    // Kind 0 travels at high priority: every queued kind-0 packet comes out before the others.
    auto firstOther = std::find_if(spec.begin(), spec.end(), [](int s) { return s != 0x01; });
    EXPECT_GE(firstOther - spec.begin(), 3);
    // No kind-0 packet may turn up behind the first packet of another kind.
    EXPECT_TRUE(std::all_of(firstOther, spec.end(), [](int s) { return s != 0x01; }));
}

TEST_F(Stream, CalibrationKindsCycleAndAShortReadRepeatsItsKind)
{
    Channel &c = add(0, "rate=200");
    EXPECT_EQ(2, c.digi->kindMax);
    c.card->clearLog();
    c.card->inject(sis8300sim::Fault::ShortRead, 1);
    c.card->stampReads(true);
    OutputCapture out;
    start(0);
    ASSERT_TRUE(eventually([&] { return c.card->acquisitions() >= 6; }));  // one of them short
    chnlStop(c.digi, 0);
    std::vector<int> spec = queuedKindsByTrigger();
    ASSERT_GE(spec.size(), 5u);
    spec.resize(5);
    EXPECT_EQ((std::vector<int>{0x01, 0x11, 0x21, 0x01, 0x11}), spec);
    EXPECT_EQ("tevra: incomplete packet read (960 of 1920)\n", out.stderrText());
    std::vector<uint32_t> modes = armModes(c);
    ASSERT_GE(modes.size(), 4u);
    EXPECT_EQ((std::vector<uint32_t>{2, 16, 17, 2}), std::vector<uint32_t>(modes.begin(), modes.begin() + 4));
}

TEST_F(Stream, WithoutCalibrationEveryPacketIsKindZeroAndTheCardIsArmedOncePerStart)
{
    Channel &c = add(0, "rate=500 calibration=0");
    EXPECT_EQ(0, c.digi->kindMax);
    c.card->clearLog();
    start(0);
    EXPECT_EQ(std::vector<int>(6, 0x01), kinds(6));
    // Six packets but one arm: with a single kind the mode does not change between packets.
    EXPECT_EQ(std::vector<uint32_t>{2}, armModes(c));
    chnlStop(c.digi, 0);
    // Empties the queue of the first run, so the packets received after the second start belong to
    // that start.
    while (LinkoraPkt p = recvPkt(0))
        io_ops.free(p);
    start(0);
    kinds(2);
    EXPECT_EQ((std::vector<uint32_t>{2, 2}), armModes(c));
}

TEST_F(Stream, ReplyHeaderAndDataAreTheCardsOwnBytes)
{
    Channel &c = add(7, "rate=500 calibration=0");
    start(7);
    LinkoraPkt p = recvPkt();
    ASSERT_NE(nullptr, p);
    const uint8_t *r = static_cast<const uint8_t *>(io_ops.bufptr(p));
    // Byte 2 is the channel. Bytes 4 to 11 are the start request's two timestamp words in network
    // order, 0x01020304 first, and bytes 12 to 15 are its transaction id.
    const uint8_t head[] = {0x34, 0x02, 7, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                            0xa1, 0xb2, 0xc3, 0xd4, 0x07, 0x94, 0x01, 0x00};
    uint32_t xid = 0xa1b2c3d4;  // sent in host order, echoed byte for byte
    memcpy(const_cast<uint8_t *>(head) + 12, &xid, 4);
    EXPECT_EQ(0, memcmp(head, r, sizeof head));
    std::vector<const void *> reads = c.card->readAddresses();
    // The card read straight to the address behind the 20-byte header of this very packet, so the
    // samples were not copied on the way.
    EXPECT_NE(reads.end(), std::find(reads.begin(), reads.end(), r + 20));
    io_ops.free(p);
}

TEST_F(Stream, AFullQueueDropsThePacketBackToThePool)
{
    Channel &c = add(0, "rate=2000 calibration=0", 80);
    start(0);
    // The queue takes 62 packets, so at least 13 of these 75 find it full.
    ASSERT_TRUE(eventually([&] { return c.card->acquisitions() >= 75; }));
    // At most 62 packets are queued and one is being filled, which leaves 17 of 80. If dropped
    // packets leaked, 75 acquisitions would leave no more than 5.
    EXPECT_GE(freeCount(c.digi), 80 - 62 - 1);
    int received = 0;
    chnlStop(c.digi, 0);
    while (LinkoraPkt p = recvPkt(0)) {
        ++received;
        io_ops.free(p);
    }
    EXPECT_EQ(62, received);
}

TEST_F(Stream, AnExhaustedPoolWaitsAndRecoversWhenTheHostFrees)
{
    // Two packets are soon both queued, and the thread has none left to fill until the host frees
    // one.
    Channel &c = add(0, "rate=1000 calibration=0", 2);
    OutputCapture out;
    start(0);
    ASSERT_TRUE(eventually([&] { return out.stderrText().size() > 0; }));
    EXPECT_EQ("tevra: unable to allocate packet; I'll wait (channel 0)\n", out.stderrText());
    // Taken before the host frees anything, so a higher count afterwards proves that the thread
    // resumed.
    uint64_t before = c.card->acquisitions();
    kinds(2);  // the host frees what it held
    EXPECT_TRUE(eventually([&] { return c.card->acquisitions() > before; }, 7.0));
    EXPECT_EQ(1u, kinds(1).size());
}

TEST_F(Stream, StopReleasesABlockedReadAndALaterStartBeginsWithKindZero)
{
    Channel &c = add(0, "rate=200");
    start(0);
    kinds(2);
    // Keeps the next read from completing, so the stop below has to break into a blocked read.
    c.card->holdTrigger(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread now waits in its read
    auto t0 = std::chrono::steady_clock::now();
    chnlStop(c.digi, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_NE(TevraCommStreaming, streamState(c.chnl));
    while (LinkoraPkt p = recvPkt(0))
        io_ops.free(p);

    // Without triggers the restarted channel would never deliver the packet awaited below.
    c.card->holdTrigger(false);
    io_ops.kestIoReq(0, 0, KESTCMD_STRM, 0, 0, 0, strmCmd(240).data(), nullptr, -1);
    // The stop came in the middle of the cycle, yet the new run begins with kind 0 again. If no
    // packet comes, at() throws and fails the test.
    EXPECT_EQ(0x01, kinds(1).at(0));
}

TEST_F(Stream, StopOfAnIdleChannelReturnsAtOnce)
{
    Channel &c = add(0, "rate=200");
    c.card->clearLog();
    auto t0 = std::chrono::steady_clock::now();
    chnlStop(c.digi, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_NE(TevraCommStopping, c.digi->run.state());
}

TEST_F(Stream, PacketsFinishedWithTheStreamSocketClosedGoBackToThePool)
{
    Channel &c = add(0, "rate=2000 calibration=0", 4);
    io_ops.close(1);
    start(0);
    ASSERT_TRUE(eventually([&] { return c.card->acquisitions() >= 20; }));  // more than the pool
    chnlStop(c.digi, 0);
    EXPECT_EQ(4, freeCount(c.digi));
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
}

// Every reply carries the timestamp words and transaction id of one request, never half of
// one and half of the next, while requests keep arriving.
TEST_F(Stream, RepliesNeverMixTwoRequestsStamps)
{
    add(0, "rate=5000 calibration=0", 20);
    std::atomic<bool> done{false};
    std::thread requests([&] {
        for (uint32_t n = 1; !done; ++n) {
            io_ops.kestIoReq(0, 0, TEVRA_KESTCMD_NOP, n, n, n, plainCmd(0).data(), nullptr, -1);
            std::this_thread::yield();
        }
    });
    start(0, 16);
    int checked = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (checked < 500 && std::chrono::steady_clock::now() < end) {
        LinkoraPkt p = recvPkt();
        if (!p)
            continue;  // the host fell behind and the pool ran dry for a while
        const KestReplyRec &r = reply(p);
        uint32_t hi = ntohl(r.timestampHi), lo = ntohl(r.timestampLo), xid = r.xid;
        io_ops.free(p);
        if (hi == 0x01020304)
            continue;  // the start request's own stamps
        ASSERT_EQ(hi, lo);
        ASSERT_EQ(hi, xid);
        ++checked;
    }
    done = true;
    requests.join();
    EXPECT_EQ(500, checked);
}

// Several channels stream into one queue while starts, stops and extra references hit them;
// between bursts, with every channel stopped and no receive waiting, the stream socket is closed
// with packets still queued and reopened. Every packet must end up back in its pool.
TEST_F(Stream, StressEveryPacketComesBack)
{
    constexpr int nChannels = 3;
    for (int i = 0; i < nChannels; ++i)
        add(i, "rate=3000", 12);
    std::atomic<bool> pause{false}, paused{false}, done{false};
    std::atomic<long> delivered{0};
    std::thread consumer([&] {
        std::mt19937 rnd(7);
        while (!done) {
            if (pause) {
                paused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            paused = false;
            LinkoraPkt p = io_ops.recv(1, 5);
            if (!p)
                continue;
            ++delivered;
            if (rnd() % 4 == 0) {
                io_ops.creatref(p);
                io_ops.free(p);
            }
            io_ops.free(p);
        }
    });
    std::mt19937 rnd(11);
    for (int burst = 0; burst < 4; ++burst) {
        std::vector<Bytes> cmds;
        for (int i = 0; i < nChannels; ++i)
            cmds.push_back(strmCmd(16 * (1 + rnd() % 15)));
        ASSERT_GT(send(request(cmds)), 0);
        for (int step = 0; step < 20; ++step) {
            int chnl = static_cast<int>(rnd() % nChannels);
            Bytes cmd = rnd() % 2 ? plainCmd(KESTCMD_STOP) : strmCmd(16 * (1 + rnd() % 15));
            io_ops.kestIoReq(0, chnl, cmd[0], 0, 0, 0, cmd.data(), nullptr, -1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < nChannels; ++i)
            ASSERT_EQ(0, io_ops.kestIoReq(0, i, KESTCMD_STOP, 0, 0, 0, plainCmd(4).data(), nullptr, -1));
        pause = true;
        ASSERT_TRUE(eventually([&] { return paused.load(); }));
        ASSERT_EQ(0, io_ops.close(1));
        ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
        pause = false;
    }
    done = true;
    consumer.join();
    EXPECT_GT(delivered.load(), 0);
}

}  // namespace
