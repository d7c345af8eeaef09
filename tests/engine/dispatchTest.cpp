// Request dispatch: the checks of a request packet and of single commands, in their order,
// command slots acting on their channels, sample-count programming, stop, simulation, status.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "capture.h"
#include "engine.h"
#include "tevraKest.h"
#include "tevraReplyPriv.h"

using namespace enginetest;
using testsupport::OutputCapture;

namespace {

// Channels added here default to calibration=0, which leaves them kind 0 alone, so a running
// stream arms its card once and arms can be counted. writes298 returns the values the card got at
// 298: a start with n samples writes n / 16 - 1, so 14 for 240 and 7 for 128. The base class stops
// the channels and checks their pools after each test.
class Dispatch : public ChannelTest {
protected:
    Channel &add(int chnl, const std::string &options = "rate=200 calibration=0")
    {
        return ChannelTest::add(chnl, options);
    }
    std::vector<uint32_t> writes298(const Channel &c) { return c.card->writes(298); }
};

// Changes its own copy, so one good request can serve many cases. The position must lie inside b,
// as the index is not checked.
Bytes withByte(Bytes b, size_t at, uint8_t v)
{
    b[at] = v;
    return b;
}

// An empty message stands for a request that is refused without any output.
struct BadRequest {
    const char *what;
    Bytes req;
    std::string message;
};

// Some requests break two rules, to pin which is told first: with version 0x33 and 26 commands it
// is the version, and with 256 samples for an unconfigured channel 2 it is the missing module, not
// the sample count.
TEST_F(Dispatch, BadRequestsAreRefusedWithTheFirstBrokenRulesMessage)
{
    add(0);
    const std::string k = "sis8300_kestIoReq() ";
    const std::string s = "sis8300_send(tevraComm) ";
    // Bytes 0, 1 and 2 are the version, the command count and the command size, the last two read
    // as signed: 0x80 is -128 and 0xf4 is -12. The whole is 20 + 12 = 32 bytes, so a count of 2
    // would need 44 and is refused.
    Bytes start240 = request({strmCmd(240)});
    // Among the sample counts, 0 is a multiple of 16 and so needs a rule of its own. The huge one,
    // 0x20000000 samples of 8 bytes, comes to 2^32 bytes, which is 0 in 32-bit arithmetic, and
    // must still be refused as too many.
    const BadRequest cases[] = {
        {"19 bytes", Bytes(start240.begin(), start240.begin() + 19), ""},
        {"version 0x33", withByte(start240, 0, 0x33), s + "unsupported KEST protocol version\n"},
        {"nCmds 0x80", withByte(start240, 1, 0x80), s + "command numbers < 0 not implemented\n"},
        {"version before count", withByte(withByte(start240, 0, 0x33), 1, 26), s + "unsupported KEST protocol version\n"},
        {"nCmds 26", withByte(start240, 1, 26), s + "max. command number mismatch\n"},
        {"negative cmdSize", withByte(start240, 2, 0xf4), s + "command size < 0 not implemented\n"},
        {"slots beyond the request", withByte(start240, 1, 2), s + "request too short for its commands\n"},
        {"stream start in 8 bytes", request({strmCmd(240)}, 8), s + "command size too small for its command\n"},
        {"simulation in 12 bytes", request({simCmd(1, 2, 3, 4)}, 12), s + "command size too small for its command\n"},
        {"stop in 0 bytes", withByte(request({plainCmd(KESTCMD_STOP)}), 2, 0), s + "command size too small for its command\n"},
        {"stream start cut short", Bytes(start240.begin(), start240.end() - 1), s + "request too short for its commands\n"},
        {"query wanting a reply", request({plainCmd(KESTCMD_SQRY)}), k + "KESTCMD_SQRY with NULL wantReply??\n"},
        {"code 1", request({plainCmd(1)}), k + "does not implement cmd type 1\n"},
        {"type 0x81", request({plainCmd(static_cast<int8_t>(0x81))}), k + "does not implement cmd type -127\n"},
        {"big-endian", request({strmCmd(240, 0x00)}), k + "does not implement big-endian mode\n"},
        {"flags 0x07", request({strmCmd(240, 0x07)}), k + "does not implement 32-bit data nor single-channel mode\n"},
        {"flags 0x03", request({strmCmd(240, 0x03)}), k + "does not implement 32-bit data nor single-channel mode\n"},
        {"flags 0x81", request({strmCmd(240, 0x81)}), k + "does not implement 32-bit data nor single-channel mode\n"},
        {"flags 0x05", request({strmCmd(240, 0x05)}), k + "does not implement col-major data\n"},
        {"250 samples", request({strmCmd(250)}), "sis8300_kestIoReq(STRM) - number of samples MUST be a multiple of 16\n"},
        {"0 samples", request({strmCmd(0)}), "sis8300_kestIoReq(STRM) - number of samples MUST not be 0\n"},
        {"256 samples", request({strmCmd(256)}), "sis8300_kestIoReq(START) - requested too many samples; won't fit\n"},
        {"256 samples, no module", request({plainCmd(0), plainCmd(0), strmCmd(256)}),
         "sis8300_kestIoReq(START) channel #2 -- no module connected\n"},
        {"a huge sample count", request({strmCmd(0x20000000)}), "sis8300_kestIoReq(START) - requested too many samples; won't fit\n"},
    };
    for (const BadRequest &c : cases) {
        SCOPED_TRACE(c.what);
        OutputCapture out;
        Bytes req = c.req;
        EXPECT_EQ(-1, io_ops.send(0, req.data(), static_cast<int>(req.size())));
        EXPECT_EQ(c.message, out.stderrText());
    }
    EXPECT_EQ(0u, writes298(channels[0]).size());  // nothing reached the card
    EXPECT_NE(TevraCommStreaming, streamState(channels[0].chnl));
}

// Bit 0 is set in each accepted value, and 0x08 or 0x40 beside it is let through. Success returns
// the length of the request, 32. Descriptor 1 is the stream socket, which takes no requests.
TEST_F(Dispatch, AcceptedFlagsAndTheRequestSocketOnly)
{
    add(0);
    for (uint8_t flags : {0x01, 0x09, 0x41}) {
        OutputCapture out;
        EXPECT_EQ(32, send(request({strmCmd(16, flags)}))) << int(flags);
        EXPECT_EQ("", out.stderrText());
    }
    OutputCapture out;
    Bytes req = request({strmCmd(16)});
    EXPECT_EQ(-1, io_ops.send(1, req.data(), static_cast<int>(req.size())));
    EXPECT_EQ("sis8300_send(tevraComm) unsupported fd\n", out.stderrText());
}

// Whatever its command size, even a negative one: no slot is read.
TEST_F(Dispatch, AnEmptyRequestOnlyStoresItsTimestamps)
{
    for (uint8_t cmdSize : {0x04, 0xf4}) {
        SCOPED_TRACE(int(cmdSize));
        // Stores known words first, so that the empty request can be seen to replace the
        // timestamps 1 and 2 while the xid stays 0x11223344, not the 0x99999999 of its header.
        io_ops.kestIoReq(0, 0, TEVRA_KESTCMD_NOP, 0x11223344, 1, 2, plainCmd(0).data(), nullptr, -1);
        OutputCapture out;
        EXPECT_EQ(20, send(withByte(request({}, 4, 0xdeadbeef, 0x0badf00d, 0x99999999), 2, cmdSize)));
        EXPECT_EQ("", out.stderrText());
        TimestampWords ts = timestampRead();
        EXPECT_EQ(htonl(0xdeadbeef), ts.timestampHi);
        EXPECT_EQ(htonl(0x0badf00d), ts.timestampLo);
        EXPECT_EQ(0x11223344u, ts.xid);
    }
}

// Stop, no-operation and status query read only their type byte: one-byte slots serve them,
// and the request need not reach the end of its last slot.
TEST_F(Dispatch, CommandsThatReadOnlyTheirTypeFitInOneByte)
{
    Channel &c = add(0);
    // A running stream gives the stop below something to act on.
    ASSERT_EQ(0, io_ops.kestIoReq(0, 0, KESTCMD_STRM, 0, 0, 0, strmCmd(240).data(), nullptr, -1));
    // With a command size of 1, request() keeps just the type byte of each command: 20 + 3 = 23
    // bytes in all.
    Bytes req = request({plainCmd(KESTCMD_STOP), plainCmd(TEVRA_KESTCMD_NOP),
                         plainCmd(KESTCMD_SQRY | TEVRA_KESTCMD_NORPLY)}, 1);
    OutputCapture out;
    EXPECT_EQ(23, send(req));
    EXPECT_NE(TevraCommStreaming, streamState(c.chnl));
    Bytes cutShort = request({plainCmd(KESTCMD_STOP), plainCmd(TEVRA_KESTCMD_NOP)}, 12);
    // Two slots of 12 would end at byte 44; cut to 33, the request ends right after the type byte
    // of its second slot.
    cutShort.resize(20 + 12 + 1);
    EXPECT_EQ(33, send(cutShort));
    EXPECT_EQ("", out.stderrText());
}

// Slot i goes to channel i. Slot 0 starts its channel, slot 1 finds none and ends the request with
// -1, so slot 2 is not reached. What slot 0 did is not undone.
TEST_F(Dispatch, SlotsActOnTheirChannelsAndStopAtTheFirstFailure)
{
    Channel &c0 = add(0);
    Channel &c2 = add(2);
    OutputCapture out;
    EXPECT_EQ(-1, send(request({strmCmd(240), strmCmd(240), strmCmd(240)})));
    EXPECT_EQ("sis8300_kestIoReq(START) channel #1 -- no module connected\n", out.stderrText());
    EXPECT_EQ(TevraCommStreaming, streamState(c0.chnl));
    EXPECT_NE(TevraCommStreaming, streamState(c2.chnl));
    EXPECT_EQ(0u, writes298(c2).size());
}

TEST_F(Dispatch, StartsProgramTheSampleCountOnlyWhenItChanges)
{
    Channel &c = add(0);
    // Drops what bring-up logged, so that the writes and arms counted below belong to the starts.
    c.card->clearLog();
    ASSERT_EQ(32, send(request({strmCmd(240)})));
    EXPECT_EQ(std::vector<uint32_t>{14}, writes298(c));
    EXPECT_EQ(240u, c.digi->count.samples());
    auto arms = [&] {
        int n = 0;
        for (const sis8300sim::Access &a : c.card->log())
            n += a.op == sis8300sim::Op::Arm;
        return n;
    };
    // The channel's thread does the arming, not send, so the arm may come after send has returned.
    ASSERT_TRUE(eventually([&] { return arms() == 1; }));
    // The same count again must neither write 298 nor restart the stream. With kind 0 alone, a
    // second arm would mean a new start.
    ASSERT_EQ(32, send(request({strmCmd(240)})));
    EXPECT_EQ(std::vector<uint32_t>{14}, writes298(c));
    EXPECT_EQ(1, arms());  // not restarted
    ASSERT_EQ(32, send(request({strmCmd(128)})));
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // braces.
    EXPECT_EQ((std::vector<uint32_t>{14, 7}), writes298(c));
    EXPECT_EQ(128u, c.digi->count.samples());
    EXPECT_EQ(TevraCommStreaming, streamState(c.chnl));
}

// These calls go straight to kestIoReq, without the packet checks of send, so the refusals are its
// own. A refused call must also leave the reply pointer null.
TEST_F(Dispatch, DirectCallsAreCheckedBeforeTheyAct)
{
    add(0);
    LinkoraPkt reply = nullptr;
    struct Case {
        int sd, chnl, type;
        bool wantReply;
        std::string message;
    } cases[] = {
        {1, 0, KESTCMD_SQRY, true, "sis8300_kestIoReq() unsupported sd\n"},
        {0, 0, 0x46, true, "sis8300_kestIoReq() does not implement replies other than queries\n"},
        {0, 0, KESTCMD_STRM, true, "sis8300_kestIoReq() does not implement replies other than queries\n"},
        {0, 25, KESTCMD_STOP, false, "sis8300_kestIoReq() channel # too big (25)\n"},
        {0, 5, KESTCMD_SQRY, true, "sis8300_kestIoReq() KESTCMD_SQRY -- no digi connected @5\n"},
        {0, 4, KESTCMD_SIM, false, "sis8300_kestIoReq(SIM) channel #4 -- no module connected\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        OutputCapture out;
        // 20 bytes, the longest command here, so it is long enough for whichever type a case asks
        // for.
        Bytes cmd = simCmd(1, 2, 3, 4);
        EXPECT_EQ(-1, io_ops.kestIoReq(c.sd, c.chnl, c.type, 0, 0, 0, cmd.data(),
                                       c.wantReply ? &reply : nullptr, -1));
        EXPECT_EQ(c.message, out.stderrText());
        EXPECT_EQ(nullptr, reply);
    }
}

// A stop for channel -1 walks up from channel 0 until a number is not configured. Channels 0 and 1
// are stopped, then the gap at 2 ends the walk, so the call returns -1 although it did stop two
// streams; the message names the -1 it was given.
TEST_F(Dispatch, StopOfAllChannelsStopsUpToTheFirstGap)
{
    Channel &c0 = add(0);
    Channel &c1 = add(1);
    add(3);
    ASSERT_EQ(44, send(request({strmCmd(16), strmCmd(16)})));
    OutputCapture out;
    EXPECT_EQ(-1, io_ops.kestIoReq(0, -1, KESTCMD_STOP, 0, 0, 0, plainCmd(4).data(), nullptr, -1));
    EXPECT_EQ("sis8300_kestIoReq(STOP) channel #-1 -- no module connected\n", out.stderrText());
    EXPECT_NE(TevraCommStreaming, streamState(c0.chnl));
    EXPECT_NE(TevraCommStreaming, streamState(c1.chnl));
    // Stopping a channel that is already stopped succeeds.
    EXPECT_EQ(0, io_ops.kestIoReq(0, 1, KESTCMD_STOP, 0, 0, 0, plainCmd(4).data(), nullptr, -1));
}

TEST_F(Dispatch, StatusQueryRepliesFromTheQueriedChannelsPool)
{
    add(3);
    LinkoraPkt reply = nullptr;
    uint32_t xid = 0x01020304;
    // The fixture's list is in the order of add, so index 0 is host channel 3 here.
    int before = freeCount(channels[0].digi);
    ASSERT_EQ(0, io_ops.kestIoReq(0, 3, KESTCMD_SQRY, xid, 0xaabbccdd, 0x11223344, nullptr, &reply, 0));
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(channels[0].digi, static_cast<TevraPkt>(reply)->digiInfo.digi);
    // After version, type and channel come the two timestamp words in network order, the xid, and
    // the length 0x0014, which is the 20 bytes of this reply.
    const uint8_t expected[20] = {0x34, 0x86, 3, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0x11, 0x22,
                                  0x33, 0x44, 0x04, 0x03, 0x02, 0x01, 0x00, 0x14, 0x01, 0x86};
    EXPECT_EQ(0, memcmp(expected, io_ops.bufptr(reply), 20));  // xid bytes as passed (little-endian host)
    EXPECT_EQ(before - 1, freeCount(channels[0].digi));
    io_ops.free(reply);
    EXPECT_EQ(before, freeCount(channels[0].digi));

    // A query that wants no reply succeeds and does nothing, in a request packet too.
    EXPECT_EQ(24, send(request({plainCmd(static_cast<int8_t>(0xc6))})));
    EXPECT_EQ(before, freeCount(channels[0].digi));
}

TEST_F(Dispatch, StatusQueryOnAnEmptyPoolGivesNoPacketAndNoMessage)
{
    Channel &c = add(0);
    // Taking packets until none comes empties the pool, and it stays empty because no stream is
    // running.
    std::vector<LinkoraPkt> held;
    while (LinkoraPkt p = allocPkt(c.digi))
        held.push_back(p);
    // Starts as a non-null pointer, so the null checked below must have been written by the call.
    LinkoraPkt reply = &held;
    OutputCapture out;
    EXPECT_EQ(-1, io_ops.kestIoReq(0, -1, KESTCMD_SQRY, 0, 0, 0, nullptr, &reply, 0));
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ("", out.stderrText());
    // The packets go back before TearDown, which expects a full pool.
    for (LinkoraPkt p : held)
        io_ops.free(p);
}

// Two 20-byte commands and the header make 60 bytes. The quiet flag keeps the second command's
// line out of stdout, yet its amplitudes still reach the card. 40000 is beyond 16 bits signed and
// must arrive whole.
TEST_F(Dispatch, SimulationLoadsTheAmplitudesOfEachChannel)
{
    Channel &c0 = add(0);
    Channel &c1 = add(1);
    OutputCapture out;
    ASSERT_EQ(60, send(request({simCmd(100, -200, 300, 40000), simCmd(1, 2, 3, 4, TEVRA_KEST_SIM_FLG_QUIET)})));
    EXPECT_EQ("Setting SIM:   100  -200   300 40000\n", out.stdoutText());
    EXPECT_EQ((std::array<int32_t, 4>{100, -200, 300, 40000}), c0.card->amplitudes());
    EXPECT_EQ((std::array<int32_t, 4>{1, 2, 3, 4}), c1.card->amplitudes());
}

}  // namespace
