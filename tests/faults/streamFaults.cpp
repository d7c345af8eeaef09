// Faults while a channel streams: short and failed reads, refused arms, and a host that stops
// freeing packets. The stream goes on, a stop still returns, and every acquisition the card
// served reaches the host.
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "capture.h"
#include "faults.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Fault;
using sis8300sim::kForever;
using sis8300sim::Op;
using testsupport::OutputCapture;

namespace {

struct StreamFault {
    const char *what;
    Fault fault;
    int count;         // kForever: until the test has seen a few, then stopped and cleared
    const char *line;  // what each faulted request writes; empty: nothing
};
void PrintTo(const StreamFault &c, std::ostream *os) { *os << c.what; }

const char shortLine[] = "tevra: incomplete packet read (960 of 1920)\n";

const StreamFault streamFaults[] = {
    {"shortReads", Fault::ShortRead, 3, shortLine},
    {"shortReadsForever", Fault::ShortRead, kForever, shortLine},
    {"failedReads", Fault::ReadFails, 3, ""},
    {"failedReadsForever", Fault::ReadFails, kForever, ""},
    {"refusedArms", Fault::ArmFails, 4, ""},
};

int faulted(const StreamFault &f, const sis8300sim::Card &card)
{
    switch (f.fault) {
    case Fault::ShortRead: return shortReads(card);
    case Fault::ArmFails: return failedAccesses(card, Op::Arm);
    default: return failedAccesses(card, Op::Read);
    }
}

class StreamFaults : public ::testing::TestWithParam<StreamFault> {};

TEST_P(StreamFaults, TheStreamGoesOnAndEveryAcquisitionArrives)
{
    const StreamFault &f = GetParam();
    Channel c = configure(0, "stream", "rate=1000");
    Host host(c);
    ASSERT_EQ(0, host.start());
    ASSERT_TRUE(host.receive(3));
    OutputCapture out;
    c.card->clearLog();
    c.card->inject(f.fault, f.count);
    int seen = f.count == kForever ? 5 : f.count;
    ASSERT_TRUE(host.receiveUntil([&] { return faulted(f, *c.card) >= seen; }));
    if (f.count == kForever) {
        host.stopAndAccount();  // returns while every request fails
        c.card->clearFaults();
        host.streamsAgain();
    } else {
        EXPECT_TRUE(host.receive(5));
        EXPECT_EQ(f.count, faulted(f, *c.card));
        host.stopAndAccount();
    }
    EXPECT_EQ(repeated(f.line, *f.line ? shortReads(*c.card) : 0), out.stderrText());
}

INSTANTIATE_TEST_SUITE_P(Reads, StreamFaults, ::testing::ValuesIn(streamFaults),
                         [](const auto &info) { return std::string(info.param.what); });

// The host holds every packet: the thread reports and waits, a status query finds no packet
// either, and once the host frees them the stream comes back by itself.
TEST(HostFaults, AHostThatStopsFreeingExhaustsThePoolUntilItFrees)
{
    Channel c = configure(0, "holder", "rate=1000");
    Host host(c);
    OutputCapture out;
    ASSERT_EQ(0, host.start());
    ASSERT_TRUE(host.receive(poolSize, true));
    const std::string waiting = "tevra: unable to allocate packet; I'll wait\n";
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
