// Faults while a channel streams: short and failed reads, refused arms, and a host that stops
// freeing packets. The stream goes on, a stop still returns, and every acquisition the card
// served reaches the host.
// SPDX-License-Identifier: MIT
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "capture.h"
#include "faults.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Fault;
using sis8300sim::kForever;
using testsupport::OutputCapture;

namespace {

struct StreamFault {
    const StreamFaultKind *kind;
    int count;  // kForever: until the test has seen a few, then stopped and cleared
};
std::string nameOf(const StreamFault &f)
{
    return f.kind->what + std::string(f.count == kForever ? "Forever" : "");
}
void PrintTo(const StreamFault &c, std::ostream *os) { *os << nameOf(c); }

const std::string shortLine = "tevra: incomplete packet read (960 of 1920)\n";
const std::string failingLine = "tevra: channel 0: reads failing: Input/output error\n";
const std::string recoveredLine = "tevra: channel 0: reads recovered\n";

const StreamFault streamFaults[] = {
    {&shortReadFault, 3},
    {&shortReadFault, kForever},
    {&failedReadFault, 3},
    {&failedReadFault, kForever},
    {&refusedArmFault, 4},
};

// What a stream's faults wrote: the short-read lines written, those held back as counted by
// the lines that say so, and every other line but the waits for a free packet of a host that
// a busy machine held up for a moment.
struct Tally {
    long written = 0, held = 0;
    std::string other;
};
Tally tally(const std::string &err)
{
    const std::string waitLine = "tevra: unable to allocate packet; I'll wait (channel 0)\n";
    Tally t;
    size_t at = 0;
    for (size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = err.substr(at, end + 1 - at);
        long n = 0;
        char tail[128] = "";
        bool held = sscanf(line.c_str(), "tevra: channel 0: %ld more of: %127[^\n]", &n, tail) == 2;
        std::string of = held ? tail + std::string("\n") : line;
        if (of == shortLine && held)
            t.held += n;
        else if (of == shortLine)
            ++t.written;
        else if (of != waitLine)
            t.other += line;
    }
    return t;
}

class StreamFaults : public ::testing::TestWithParam<StreamFault> {};

TEST_P(StreamFaults, TheStreamGoesOnAndEveryAcquisitionArrives)
{
    const StreamFault &f = GetParam();
    Channel c = configure(0, "stream", "rate=1000");
    Host host(c);
    OutputCapture out;
    int seen = f.count == kForever ? 5 : f.count;
    ASSERT_NO_FATAL_FAILURE(host.streamThroughFault(*f.kind, f.count, seen));
    if (f.count == kForever) {
        host.stopAndAccount();  // returns while every request fails
        c.card->clearFaults();
        host.streamsAgain();
    } else {
        EXPECT_TRUE(host.receive(5));
        EXPECT_EQ(f.count, faulted(*f.kind, *c.card));
        host.stopAndAccount();
    }
    // Every short read is written or counted as held back (they all came within a second);
    // failing reads are told when they start and when they end.
    Tally t = tally(out.stderrText());
    EXPECT_EQ(shortReads(*c.card), t.written + t.held);
    EXPECT_EQ(shortReads(*c.card) > 0, t.written == 1);
    EXPECT_EQ(f.kind->fault == Fault::ReadFails ? failingLine + recoveredLine : "", t.other);
}

// A short read on every trigger at 2 kHz: one line a second at most, and the lines that say
// how many were held back account for all the others.
TEST(LogFlood, AShortReadOnEveryTriggerIsWrittenAtMostOnceASecond)
{
    Channel c = configure(0, "flood", "rate=2000");
    Host host(c);
    OutputCapture out;
    c.card->inject(Fault::ShortRead, kForever);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, host.start());
    ASSERT_TRUE(host.receiveUntil([&] { return shortReads(*c.card) >= 4000; }, 20.0));
    host.stopAndAccount();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.card->clearFaults();
    Tally t = tally(out.stderrText());
    EXPECT_EQ(shortReads(*c.card), t.written + t.held);
    EXPECT_LE(t.written, 1 + static_cast<long>(seconds));
    EXPECT_EQ("", t.other);
}

INSTANTIATE_TEST_SUITE_P(Reads, StreamFaults, ::testing::ValuesIn(streamFaults),
                         [](const auto &info) { return nameOf(info.param); });

// The host holds every packet: the thread reports and waits, a status query finds no packet
// either, and once the host frees them the stream comes back by itself.
TEST(HostFaults, AHostThatStopsFreeingExhaustsThePoolUntilItFrees)
{
    Channel c = configure(0, "holder", "rate=1000");
    Host host(c);
    OutputCapture out;
    ASSERT_NO_FATAL_FAILURE(host.holdWholePool());
    const std::string waiting = "tevra: unable to allocate packet; I'll wait (channel 0)\n";
    ASSERT_TRUE(eventually([&] { return !out.stderrText().empty(); }));
    EXPECT_EQ(waiting, out.stderrText());

    int anything = 0;
    LinkoraPkt status = &anything;
    EXPECT_EQ(-1, io_ops.kestIoReq(0, c.chnl, KESTCMD_SQRY, 7, 0, 0,
                                   plainCmd(KESTCMD_SQRY).data(), &status, -1));
    EXPECT_EQ(nullptr, status);
    EXPECT_EQ(waiting, out.stderrText());  // silent

    host.freeHeld();
    EXPECT_TRUE(host.receive(3));
    host.stopAndAccount();
    EXPECT_EQ(0, io_ops.kestIoReq(0, c.chnl, KESTCMD_SQRY, 7, 0, 0,
                                  plainCmd(KESTCMD_SQRY).data(), &status, -1));
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(poolSize - 1, freeCount(c.digi));
    io_ops.free(status);
    EXPECT_EQ(poolSize, freeCount(c.digi));
}

}  // namespace
