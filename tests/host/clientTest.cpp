// The host client in the test process against the library and a simulated card: streaming of
// every data kind with the amplitudes set, trigger latency, quiet channel probing, pool counts,
// status replies, and a clean close and reopen.
// SPDX-License-Identifier: MIT
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "drvKestLinkora.h"
#include "epicsThread.h"
#include "kestHost.h"
#include "sis8300sim.h"
#include "sis8300simCard.h"
#include "tevraComm.h"

namespace {

// SetUp adds the simulated card under this name and then configures channel 0 with the same name,
// so both calls have to agree on it.
const char devnam[] = "/dev/sis8300-0";
constexpr unsigned selector = 0x4321;
constexpr int poolSize = 20;

// Waits until cond holds; false after a generous limit (a stuck stream, not a slow one).
bool eventually(const std::function<bool()> &cond, double seconds = 20)
{
    // t adds up only the sleeps, so time spent inside cond() comes on top of the limit.
    for (double t = 0; t < seconds; t += 0.01) {
        if (cond())
            return true;
        epicsThreadSleep(0.01);
    }
    // One last look, as the condition may have come true during the final sleep.
    return cond();
}

// A running count, so callers compare it with a value taken earlier.
uint64_t packets(int chnl, int kind)
{
    KestHostCounts c;
    kestHostGetCounts(&c);
    return c.packets[chnl][kind];
}

// The latency test sets this clock directly against the simulator's trigger times.
uint64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000ull + t.tv_nsec;
}

class HostClient : public ::testing::Test {
protected:
    // The order matters: the card exists before a channel is configured on it, and the host opens
    // last. A failed step here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        pvar_func_tevraCommRegistrar();
        ASSERT_EQ(sis8300SimAdd(devnam, "rate=500"), 0);
        ASSERT_EQ(tevraCommConfig(0, devnam, selector, 125000000, poolSize), 0);
        ASSERT_EQ(kestHostOpen(), 0);
    }
    void TearDown() override { kestHostClose(); }

    // Streams until every kind has brought n packets since the call.
    void streamFor(uint64_t n)
    {
        // The baseline is taken before the start so that the first packets count too. The stream
        // is still running on return.
        uint64_t start[KEST_HOST_KINDS];
        for (int k = 0; k < KEST_HOST_KINDS; ++k)
            start[k] = packets(0, k);
        ASSERT_EQ(kestHostStreamStart(0, 240), 0);
        // The kinds are awaited in turn, each with its own time limit; packets of later kinds keep
        // counting meanwhile.
        for (int k = 0; k < KEST_HOST_KINDS; ++k)
            ASSERT_TRUE(eventually([&] { return packets(0, k) >= start[k] + n; })) << "kind " << k;
    }

    static sis8300sim::Card &card() { return *sis8300sim::Card::find(devnam); }
};

// Values are interleaved, KEST_HOST_VALUES to a sample, and column picks one of them. v must hold
// at least samples * KEST_HOST_VALUES entries.
int peak(const std::vector<int16_t> &v, size_t samples, int column)
{
    int p = 0;
    for (size_t i = 0; i < samples; ++i)
        p = std::max(p, std::abs(v[i * KEST_HOST_VALUES + column]));
    return p;
}

TEST_F(HostClient, streamsEveryKindWithTheAmplitudesSet)
{
    const int amplitude[KEST_HOST_VALUES] = {1000, 2000, 4000, 0};
    ASSERT_EQ(kestHostSetSim(0, amplitude[0], amplitude[1], amplitude[2], amplitude[3], 1), 0);
    streamFor(2);
    for (int k = 0; k < KEST_HOST_KINDS; ++k) {
        std::vector<int16_t> v(KEST_HOST_MAX_SAMPLES * KEST_HOST_VALUES);
        // The buffer has room for the maximum, but the result is the 240 samples that streamFor
        // asked for.
        ASSERT_EQ(kestHostWaveform(0, k, v.data(), KEST_HOST_MAX_SAMPLES), 240u);
        // The tolerance is 5% plus 4: 54 for amplitude 1000, 204 for 4000, and 4 for the value set
        // to zero.
        for (int j = 0; j < KEST_HOST_VALUES; ++j)  // within sampling of the shape and noise
            EXPECT_NEAR(peak(v, 240, j), amplitude[j], amplitude[j] * 0.05 + 4)
                << "kind " << k << " value " << j;
    }
    KestHostCounts c;
    kestHostGetCounts(&c);
    EXPECT_EQ(c.samples[0][0], 240u);
    for (int r = 1; r < KestHostRejectReasons; ++r)
        EXPECT_EQ(c.rejected[r], 0u) << kestHostRejectName(static_cast<KestHostReject>(r));
}

TEST_F(HostClient, hardwareTimeIsTheDelaySinceTheLatestTrigger)
{
    streamFor(1);
    for (;;) {
        uint64_t before = monotonicNs();
        uint64_t t1 = sis8300SimLastTriggerNs();
        uint32_t h = drvKestLinkoraHWTime();
        uint64_t t2 = sis8300SimLastTriggerNs();
        uint64_t after = monotonicNs();
        // Equal readings on both sides of the call pin h to one trigger. If t1 were later than
        // before, the unsigned difference below would wrap. Example: t1 = 5000000, before =
        // 5250900 and after = 5300100 ns allow h from 250 to 300 us.
        if (t1 != t2 || t1 > before)
            continue;  // a trigger in between: try again
        EXPECT_GE(h, (before - t1) / 1000);
        EXPECT_LE(h, (after - t1) / 1000);
        break;
    }
    uint32_t lo, hi;
    ASSERT_EQ(kestHostReadLatency(&lo, &hi), 0);
    EXPECT_LE(lo, hi);
    KestHostCounts c;
    kestHostGetCounts(&c);
    EXPECT_LE(c.recvLatencyMinUs, c.recvLatencyMaxUs);
}

TEST_F(HostClient, findsConfiguredChannelsQuietly)
{
    // Capture starts after SetUp, so only output of the three probes counts.
    testsupport::OutputCapture out;
    EXPECT_TRUE(kestHostConfigured(0));
    EXPECT_FALSE(kestHostConfigured(1));
    EXPECT_FALSE(kestHostConfigured(25));
    EXPECT_EQ(out.stderrText(), "");
}

TEST_F(HostClient, allChannelsMeansEveryConfiguredChannel)
{
    ASSERT_EQ(kestHostSetSim(KEST_HOST_ALL, 1, 2, 3, 4, 1), 0);
    EXPECT_EQ(card().amplitudes(), (std::array<int32_t, 4>{1, 2, 3, 4}));
    uint64_t before = packets(0, 0);
    ASSERT_EQ(kestHostStreamStart(KEST_HOST_ALL, 240), 0);
    EXPECT_TRUE(eventually([&] { return packets(0, 0) > before; }));
    EXPECT_EQ(kestHostStreamStop(KEST_HOST_ALL), 0);
}

TEST_F(HostClient, countsThePoolOnlyWhileIdle)
{
    EXPECT_EQ(kestHostPoolFree(0), poolSize);
    streamFor(1);
    // While the channel streams the count is refused with -2; an unconfigured channel gives -1
    // below.
    EXPECT_EQ(kestHostPoolFree(0), -2);
    ASSERT_EQ(kestHostStreamStop(0), 0);
    // Polled, so packets still on their way back when the stop returns don't fail the test.
    EXPECT_TRUE(eventually([] { return kestHostPoolFree(0) == poolSize; }));
    EXPECT_EQ(kestHostPoolFree(1), -1);
}

TEST_F(HostClient, statusReplyComesFromTheChannelAndGoesBack)
{
    KestReplyRec r;
    ASSERT_EQ(kestHostQuery(0, &r), 0);
    // Compared as raw bytes, which checks the layout in memory whatever the host's byte order.
    const auto *b = reinterpret_cast<const uint8_t *>(&r);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x34, 0x86, 0x00, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(b + 16, b + 20), (std::vector<uint8_t>{0x00, 0x14, 0x01, 0x86}));
    // A full pool shows that the query gave its reply packet back.
    EXPECT_EQ(kestHostPoolFree(0), poolSize);
    EXPECT_EQ(kestHostQueryNoReply(0), 0);
    testsupport::OutputCapture out;
    EXPECT_EQ(kestHostQuery(1, &r), -1);
    EXPECT_NE(out.stderrText().find("no digi connected @1"), std::string::npos);
}

TEST_F(HostClient, closeStopsTheStreamAndReopenStreamsAgain)
{
    streamFor(1);
    kestHostClose();
    EXPECT_FALSE(kestHostIsOpen());
    uint64_t served = card().acquisitions();
    // At rate=500 a card still running would make about 150 acquisitions in this time.
    epicsThreadSleep(0.3);
    EXPECT_EQ(card().acquisitions(), served) << "the card still acquires after close";
    EXPECT_EQ(kestHostPoolFree(0), poolSize);  // reopens; every packet is back
    streamFor(1);
}

}  // namespace
