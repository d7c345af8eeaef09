// The host library on its own (no transport, no simulator): its checks of stream reply headers,
// its hardware time as a plain clock, and its refusal to run without a transport.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <time.h>

#include <cstring>

#include <gtest/gtest.h>

#include "capture.h"
#include "caseName.h"
#include "drvKestLinkora.h"
#include "kestHost.h"

namespace {

// Checks stream reply headers by starting from one that is accepted and letting each case spoil a
// single field before kestHostCheckReply names the reason. The remaining tests call the library's
// clock and its open, start, close and latency functions, and expect that no transport is
// registered in this program. Linking one in would break them.
KestReplyRec goodReply()
{
    // Zeroing everything first matters: spec[1] must be 0 for the header to be accepted.
    KestReplyRec r{};
    r.version = 0x34;
    r.type = 0x02;
    r.chnl = 3;
    // A 20-byte header and 240 samples of 8 bytes, 1940 in network byte order.
    r.nBytes = htons(20 + 240 * 8);
    // The high half is the data kind, here 2, and the low half must not be 0.
    r.spec[0] = 0x21;
    return r;
}

struct ReplyCase {
    const char *what;
    // A plain function pointer, so the lambdas in the table may not capture anything.
    void (*change)(KestReplyRec &);
    KestHostReject reason;
};

void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.what;
}

class ReplyCheck : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCheck, classifiesTheHeader)
{
    KestReplyRec r = goodReply();
    GetParam().change(r);
    EXPECT_EQ(kestHostCheckReply(&r), GetParam().reason) << GetParam().what;
}

// Lengths sit around the limits: 20 is a bare header, 19 is shorter than one, 24 leaves half an
// 8-byte sample, and 2028 = 20 + 251 * 8 has whole samples but is too long. 1940 stored without
// htons reads as 0x9407 = 37895 on a little-endian host.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReplyCheck,
    ::testing::Values(
        ReplyCase{"a 240-sample calibration green packet", [](KestReplyRec &) {}, KestHostAccepted},
        ReplyCase{"kind 0", [](KestReplyRec &r) { r.spec[0] = 0x01; }, KestHostAccepted},
        ReplyCase{"no data", [](KestReplyRec &r) { r.nBytes = htons(20); }, KestHostAccepted},
        ReplyCase{"channel 24", [](KestReplyRec &r) { r.chnl = 24; }, KestHostAccepted},
        ReplyCase{"version 0x33", [](KestReplyRec &r) { r.version = 0x33; }, KestHostBadVersion},
        ReplyCase{"a status reply", [](KestReplyRec &r) { r.type = int8_t(0x86); }, KestHostBadType},
        ReplyCase{"channel 25", [](KestReplyRec &r) { r.chnl = 25; }, KestHostBadChannel},
        ReplyCase{"channel -1", [](KestReplyRec &r) { r.chnl = -1; }, KestHostBadChannel},
        ReplyCase{"nBytes 19", [](KestReplyRec &r) { r.nBytes = htons(19); }, KestHostBadLength},
        ReplyCase{"nBytes 2028", [](KestReplyRec &r) { r.nBytes = htons(2028); },
                  KestHostBadLength},
        ReplyCase{"half a sample", [](KestReplyRec &r) { r.nBytes = htons(24); },
                  KestHostBadLength},
        ReplyCase{"nBytes little-endian", [](KestReplyRec &r) { r.nBytes = 1940; },
                  KestHostBadLength},
        ReplyCase{"kind 3", [](KestReplyRec &r) { r.spec[0] = 0x31; }, KestHostBadSpec},
        ReplyCase{"low bits 0", [](KestReplyRec &r) { r.spec[0] = 0x10; }, KestHostBadSpec},
        ReplyCase{"spec[1] set", [](KestReplyRec &r) { r.spec[1] = 0x86; }, KestHostBadSpec}),
    [](const auto &info) { return testsupport::caseName(info.index, info.param.what); });

// Cut to 32 bits, so the value wraps about every 71.6 minutes. The 64-bit factor keeps the seconds
// from overflowing before the cut.
uint32_t monotonicUs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint32_t>(t.tv_sec * 1000000ull + t.tv_nsec / 1000);
}

TEST(HostTime, isAMicrosecondClockWithoutASimulatedCard)
{
    // The library's reading must fall between the two. With before 0xFFFFFFF0, t 5 and after 0x10,
    // the differences are 21 and 32; a t earlier than before would give a huge difference and
    // fail.
    uint32_t before = monotonicUs();
    uint32_t t = drvKestLinkoraHWTime();
    uint32_t after = monotonicUs();
    EXPECT_LE(t - before, after - before);  // unsigned: also right across a wrap
}

TEST(HostTime, registryIdIsStable)
{
    EXPECT_NE(drvKestLinkoraRegistryId, nullptr);
    EXPECT_EQ(drvKestLinkoraRegistryId, drvKestLinkoraRegistryId);
}

TEST(HostWithoutTransport, refusesWithAMessage)
{
    // Must exist before the calls, whose messages it collects; open and start each print one,
    // hence the count of 2.
    testsupport::OutputCapture out;
    EXPECT_EQ(kestHostOpen(), -1);
    EXPECT_EQ(kestHostStreamStart(0, 240), -1);
    EXPECT_FALSE(kestHostIsOpen());
    EXPECT_EQ(testsupport::occurrences(out.stderrText(),
                                       "kestHost: no transport \"drvTevraCommIO\" in the registry"),
              2);
    kestHostClose();  // nothing to close: no effect
}

TEST(HostWithoutTransport, readLatencyIsUnknown)
{
    // 7 is a marker: a failed call has to leave lo as it was.
    uint32_t lo = 7, hi = 7;
    EXPECT_EQ(kestHostReadLatency(&lo, &hi), -1);
    EXPECT_EQ(lo, 7u);
}

}  // namespace
