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

#include "capture.h"
#include "faults.h"
#include "stopsThread.h"
#include "tevraKest.h"

using namespace enginetest;
using namespace faulttest;
using testsupport::stopsThread;

namespace {

class Misuse : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A channel on a card of its own (channel chnl, at /dev/sim-<name>) that streams: one packet
// received.
Channel streamingOn(int chnl, const std::string &name)
{
    Channel c = configure(chnl, name, "rate=200");
    io_ops.open(TEVRA_KEST_STRM_PORT);
    if (io_ops.kestIoReq(0, chnl, KESTCMD_STRM, 0, 0, 0, strmCmd(samples).data(), nullptr, -1) != 0)
        _exit(1);
    io_ops.free(recvPkt());
    return c;
}

// In a child process: channel 0 streams on a card of its own, and setup was never called.
Channel streamingWithoutSetup(const std::string &name)
{
    return streamingOn(0, name);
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
            _exit(streamState(c.chnl) != TevraCommStreaming && freeCount(c.digi) == c.poolSize ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Holds the cards' triggers and waits until their channels' threads wait in reads that no
// trigger ends: no acquisition served for a while.
void holdInRead(const std::vector<Channel> &chans)
{
    for (const Channel &c : chans)
        c.card->holdTrigger(true);
    auto served = [&] {
        uint64_t n = 0;
        for (const Channel &c : chans)
            n += c.card->acquisitions();
        return n;
    };
    eventually([&] {
        uint64_t before = served();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return served() == before;
    });
}

void ignoreStopSignal()
{
    signal(SIGUSR1, SIG_IGN);
}

void restartingStopSignal()
{
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

// What SIGUSR1 does when a host calls setup (or never does), such that a stop cannot break
// the thread's read.
struct Unbreakable {
    const char *what;
    void (*before)();  // disposition of SIGUSR1 before setup; null: setup is never called
    const char *why;
};
void PrintTo(const Unbreakable &c, std::ostream *os) { *os << c.what; }

const Unbreakable unbreakables[] = {
    {"beforeSetup", nullptr, "the host never called setup"},
    {"signalIgnored", ignoreStopSignal, "SIGUSR1 is ignored"},
    {"handlerRestarts", restartingStopSignal, "SIGUSR1's handler restarts reads (SA_RESTART)"},
};

class UnbreakableReads : public Misuse, public ::testing::WithParamInterface<Unbreakable> {};

void arrange(const Unbreakable &u)
{
    if (!u.before)
        return;
    u.before();
    testsupport::OutputCapture quiet;  // setup says the signal is in use
    io_ops.setup(nullptr, nullptr, nullptr);
}

// A stop that cannot break the read on a card whose trigger stopped waits a second, says which
// channel could not be stopped and why, and returns; until the read ends the channel is shown
// left in its read (counters, report), then it goes idle with every packet back.
TEST_P(UnbreakableReads, AStopReturnsWithinItsBoundSaysWhyAndShowsTheChannelInItsRead)
{
    const Unbreakable &u = GetParam();
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            arrange(u);
            Channel c = streamingOn(0, "unbreakable");
            holdInRead({c});
            io_ops.kestIoReq(0, 0, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            fputs("<<returned>>", stderr);
            TevraCommStatsRec s = statsOf(c);
            bool shown = s.state == TevraCommLeftInRead;
            {
                testsupport::OutputCapture report;
                tevraCommReport(0);
                shown = shown && report.stdoutText().find(" left in read ") != std::string::npos;
            }
            c.card->holdTrigger(false);
            bool idle = eventually([&] { return statsOf(c).state == TevraCommIdle; });
            io_ops.close(1);
            _exit(shown && idle && eventually([&] { return freeCount(c.digi) == c.poolSize; })
                      ? 0
                      : 1);
        },
        ::testing::ExitedWithCode(0),
        literally(std::string("chnlStop(): channel 0 could not be stopped: ") + u.why + "\n" +
                  "<<returned>>"));
}

int armsSeen(const sis8300sim::Card &card)
{
    int n = 0;
    for (const sis8300sim::Access &a : card.log())
        n += a.op == sis8300sim::Op::Arm;
    return n;
}

int startWith(uint32_t nsamples)
{
    return io_ops.kestIoReq(0, 0, KESTCMD_STRM, 0, 0, 0, strmCmd(nsamples).data(), nullptr, -1);
}

// A start after a stop that gave up lets the stream the thread is still in go on; the next
// stop ends it, and the thread then waits idle: no arm and no pass of its loop on the idle card.
// Without calibration kinds the thread arms once per stream it begins: once in all here.
TEST_P(UnbreakableReads, AStreamAStartKeptGoingEndsWithTheNextStop)
{
    const Unbreakable &u = GetParam();
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            arrange(u);
            Channel c = configure(0, "keptgoing", "rate=200 calibration=0");
            io_ops.open(TEVRA_KEST_STRM_PORT);
            c.card->clearLog();
            bool ok = startWith(samples) == 0;
            io_ops.free(recvPkt());
            holdInRead({c});
            io_ops.kestIoReq(0, 0, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            ok = ok && startWith(samples) == 0;
            c.card->holdTrigger(false);
            io_ops.free(recvPkt());
            io_ops.kestIoReq(0, 0, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a pass would arm now
            ok = ok && armsSeen(*c.card) == 1 && statsOf(c).state == TevraCommIdle;
            io_ops.close(1);
            _exit(ok && c.card->misuse().total() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        literally(std::string("chnlStop(): channel 0 could not be stopped: ") + u.why + "\n"));
}

// A start with a new count while the thread stays in a read that nothing can break is refused
// with one line after a second: the card keeps its count, so the read that ends later is of
// the size the card acquires.
TEST_P(UnbreakableReads, ANewCountIsRefusedWhileTheThreadStaysInItsRead)
{
    const Unbreakable &u = GetParam();
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            arrange(u);
            Channel c = streamingOn(0, "recount");
            holdInRead({c});
            io_ops.kestIoReq(0, 0, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            constexpr uint32_t other = 16;  // one block
            const uint32_t blocks = c.card->reg(298);
            bool ok = startWith(other) == -1;
            fputs("<<refused>>", stderr);
            ok = ok && c.card->reg(298) == blocks && statsOf(c).samples == samples;
            c.card->holdTrigger(false);
            ok = ok && eventually([&] { return statsOf(c).state == TevraCommIdle; });
            ok = ok && startWith(other) == 0 && c.card->reg(298) == 0;
            io_ops.kestIoReq(0, 0, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            io_ops.close(1);
            _exit(ok && c.card->misuse().total() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        literally(std::string("chnlStop(): channel 0 could not be stopped: ") + u.why + "\n" +
                  "sis8300_kestIoReq(START) - sample count not changed: channel 0 stays in its "
                  "read: " + u.why + "\n<<refused>>"));
}

// The lines of a stop of all channels, channels 0 to n-1 configured: the walk ends at the first
// channel without a card, then each channel left in its read says so.
std::string stopLines(int n, const std::string &why)
{
    std::string lines = "sis8300_kestIoReq(STOP) channel #-1 -- no module connected\n";
    for (int i = 0; i < n; ++i)
        lines += "chnlStop(): channel " + std::to_string(i) + " could not be stopped: " + why + "\n";
    return lines;
}

// A stop of all channels waits for them together: ten channels in reads the stop cannot break
// cost about one second in all, not one each, and each says so.
TEST_P(UnbreakableReads, AStopOfAllChannelsWaitsForThemTogether)
{
    const Unbreakable &u = GetParam();
    constexpr int channels = 10;
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            arrange(u);
            std::vector<Channel> chans;
            for (int i = 0; i < channels; ++i) {  // each held at once: its pool never runs dry
                chans.push_back(streamingOn(i, "all" + std::to_string(i)));
                chans.back().card->holdTrigger(true);
            }
            holdInRead(chans);
            auto from = std::chrono::steady_clock::now();
            io_ops.kestIoReq(0, -1, KESTCMD_STOP, 0, 0, 0, nullptr, nullptr, -1);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from)
                              .count();
            bool shown = true;
            for (const Channel &c : chans)
                shown = shown && statsOf(c).state == TevraCommLeftInRead;
            for (const Channel &c : chans)
                c.card->holdTrigger(false);
            io_ops.close(1);
            _exit(took < channels / 2.0 && shown ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        literally(stopLines(channels, u.why)));
}

INSTANTIATE_TEST_SUITE_P(Dispositions, UnbreakableReads, ::testing::ValuesIn(unbreakables),
                         [](const auto &info) { return std::string(info.param.what); });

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
    ASSERT_NO_FATAL_FAILURE(streamsAndAccounts(c));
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
