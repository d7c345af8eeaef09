// Calls outside the host's contract: a stop before setup, NULL arguments, a packet freed twice
// or referenced after its free. Each is refused with one line or stops only the calling
// thread; the process lives on and the pool stays as it was.
// SPDX-License-Identifier: MIT
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "faults.h"
#include "stopsThread.h"

using namespace enginetest;
using namespace faulttest;
using testsupport::stopsThread;

namespace {

class Misuse : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a child process: channel 0 streams on a card of its own, one packet received, and setup
// was never called.
Channel streamingWithoutSetup(const std::string &name)
{
    Channel c = configure(0, name, "rate=200");
    io_ops.open(KEST_STRM_PORT);
    if (io_ops.kestIoReq(0, 0, KESTCMD_STRM, 0, 0, 0, strmCmd(samples).data(), nullptr, -1) != 0)
        _exit(1);
    io_ops.free(recvPkt());
    return c;
}

// No setup call in this process: SIGUSR1 still has its default action, which ends the process.
// The stop must not send it; it waits for the thread to leave its read at the next trigger.
TEST_F(Misuse, AStopBeforeSetupLeavesTheProcessAlive)
{
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            Channel c = streamingWithoutSetup("nosetup");
            io_ops.kestIoReq(0, 0, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            io_ops.close(1);
            _exit(c.digi->running == 0 && freeCount(c.digi) == c.poolSize ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without setup a stop cannot break a read: on a card whose trigger stopped it waits a second,
// says which channel could not be stopped, and returns; the thread goes idle after the read.
TEST_F(Misuse, AStopBeforeSetupOnACardWithoutTriggersReturnsAndSaysSo)
{
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            Channel c = streamingWithoutSetup("notriggers");
            c.card->holdTrigger(true);
            eventually([&] {  // no read ends any more: the thread waits in one
                uint64_t served = c.card->acquisitions();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return c.card->acquisitions() == served;
            });
            io_ops.kestIoReq(0, 0, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            fputs("<<returned>>", stderr);
            c.card->holdTrigger(false);
            bool idle = eventually([&] { return c.digi->running == 0 && !c.digi->syncStop; });
            io_ops.close(1);
            _exit(idle && eventually([&] { return freeCount(c.digi) == c.poolSize; }) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        literally("chnlStop(): channel 0 could not be stopped: the host never called setup\n"
                  "<<returned>>"));
}

struct NullCall {
    const char *what;
    std::function<int()> call;
    const char *line;
};
void PrintTo(const NullCall &c, std::ostream *os) { *os << c.what; }

const NullCall nullCalls[] = {
    {"streamStart",
     [] { return io_ops.kestIoReq(0, 0, KESTCMD_STRM, 0, 0, 0, nullptr, nullptr, -1); },
     "sis8300_kestIoReq(STRM) NULL cmdData\n"},
    {"simulation",
     [] { return io_ops.kestIoReq(0, 0, KESTCMD_SIM, 0, 0, 0, nullptr, nullptr, -1); },
     "sis8300_kestIoReq(SIM) NULL cmdData\n"},
    {"send", [] { return io_ops.send(0, nullptr, 20); }, "sis8300_send(tevraComm) NULL buffer\n"},
    {"config",
     [] { return tevraCommConfig(3, nullptr, 0x4321, 125000000, 0) == -1 && !tevras[3] ? -1 : 0; },
     "tevraCommConfig() NULL device file name\n"},
    {"statsOutput", [] { return tevraCommGetStats(0, nullptr); }, ""},
};

class NullArguments : public Misuse, public ::testing::WithParamInterface<NullCall> {};

// Each is refused with exactly its line and -1, in a child process so that a crash fails only
// this case.
TEST_P(NullArguments, AreRefusedWithOneLine)
{
    const NullCall &c = GetParam();
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            configure(0, "null", "rate=200");
            fflush(stderr);
            fputs("<<", stderr);
            int rc = c.call();
            fputs(">>", stderr);
            _exit(rc == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "<<" + literally(c.line) + ">>");
}

INSTANTIATE_TEST_SUITE_P(Calls, NullArguments, ::testing::ValuesIn(nullCalls),
                         [](const auto &info) { return std::string(info.param.what); });

struct PacketMisuse {
    const char *what;
    void (*misuse)(LinkoraPkt p);
    const char *message;
};
void PrintTo(const PacketMisuse &c, std::ostream *os) { *os << c.what; }

const PacketMisuse packetMisuses[] = {
    {"secondFree", [](LinkoraPkt p) { io_ops.free(p); },
     "Internal error - packet reference count < 0\n"},
    {"creatrefAfterFree", [](LinkoraPkt p) { io_ops.creatref(p); },
     "sis8300_creatref: packet is not allocated\n"},
};

class PacketMisuses : public ::testing::TestWithParam<PacketMisuse> {};

// The call stops its thread, found out before anything changed: the packet stays free with no
// reference, so later allocations, the stream and every stop go on as before.
TEST_P(PacketMisuses, StopTheCallerAndLeaveThePoolAsItWas)
{
    const PacketMisuse &m = GetParam();
    Channel c = configure(0, "misuse", "rate=1000");
    {
        Host host(c);
        ASSERT_EQ(0, host.start());
        ASSERT_TRUE(host.receive(3));
        host.stopAndAccount();
    }
    LinkoraPkt p = allocPkt(c.digi);
    io_ops.free(p);
    EXPECT_TRUE(stopsThread([&] { m.misuse(p); }, m.message));
    EXPECT_EQ(0, sisRef(p));
    EXPECT_EQ(poolSize, freeCount(c.digi));
    // In a thread of its own: a broken pool would stop it, or hang a stop.
    EXPECT_TRUE(testsupport::returnsWithin(
        [c] {
            std::vector<LinkoraPkt> all;
            while (LinkoraPkt q = allocPkt(c.digi))
                all.push_back(q);
            EXPECT_EQ(static_cast<size_t>(poolSize), all.size());
            for (LinkoraPkt q : all)
                io_ops.free(q);
            streamsAndAccounts(c);
        },
        30.0));
}

INSTANTIATE_TEST_SUITE_P(Calls, PacketMisuses, ::testing::ValuesIn(packetMisuses),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
