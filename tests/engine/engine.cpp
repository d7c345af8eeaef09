// Fixture pieces for the engine tests.
// SPDX-License-Identifier: MIT
#include "engine.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "capture.h"
#include "sis8300sim.h"
#include "tevraKest.h"

namespace enginetest {

// The static local runs setup on the first call and keeps the outcome, which later calls just
// check. A failed ASSERT returns from this function alone; the caller carries on.
void ensureSetup()
{
    static bool done = [] {
        testsupport::OutputCapture quiet;
        return io_ops.setup(nullptr, nullptr, nullptr) == 0;
    }();
    ASSERT_TRUE(done);
}

// Failures are recorded with EXPECT, as ASSERT cannot be used in a function that returns a value,
// so a caller may get a null digi with a poolSize of 0. The size is counted from the pool and not
// taken from nPkts, because the pool may be rounded up: 3 gives 4.
Channel configure(int chnl, const std::string &name, const std::string &simOptions, unsigned sel,
                  int nPkts, unsigned fclk)
{
    std::string path = "/dev/sim-" + name;
    EXPECT_EQ(0, sis8300SimAdd(path.c_str(), simOptions.c_str()));
    testsupport::OutputCapture quiet;  // bring-up prints its clock lines
    EXPECT_EQ(0, tevraCommConfig(chnl, path.c_str(), sel, fclk, nPkts)) << quiet.stderrText();
    Tevra digi = tevras[chnl].load();
    Channel c{chnl, path, digi, sis8300sim::Card::find(path.c_str()), digi ? freeCount(digi) : 0};
    expectNoMisuse(c);
    return c;
}

// A null card is skipped, so a channel whose card was not found can still be passed.
void expectNoMisuse(const Channel &c)
{
    if (c.card) {
        EXPECT_EQ(0u, c.card->misuse().total()) << c.path << ": " << c.card->misuse();
    }
}

TevraCommState streamState(int chnl)
{
    TevraCommStatsRec s{};
    EXPECT_EQ(0, tevraCommGetStats(static_cast<unsigned>(chnl), &s));
    return s.state;
}

void ChannelTest::SetUp()
{
    ensureSetup();
    channels.reserve(TEVRA_COMM_CHANNELS);  // add() hands out references
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
}

// Streams stop first, because a running thread keeps taking packets and the counts would not
// settle. A packet that a test did not free shows up here as a short pool.
void ChannelTest::TearDown()
{
    for (const Channel &c : channels)
        chnlStop(c.digi, 0);
    io_ops.close(1);  // what is still queued goes back to its pool
    for (const Channel &c : channels) {
        EXPECT_EQ(c.poolSize, freeCount(c.digi)) << "channel " << c.chnl;
        expectNoMisuse(c);
    }
}

Channel &ChannelTest::add(int chnl, const std::string &options, int nPkts, unsigned sel)
{
    channels.push_back(configure(chnl, "chan" + std::to_string(chnl), options, sel, nPkts));
    return channels.back();
}

namespace {
// Stores v in network byte order, through memcpy because the position need not be aligned; four
// bytes must remain from there.
void put32(Bytes &b, size_t at, uint32_t v)
{
    uint32_t net = htonl(v);
    memcpy(&b[at], &net, 4);
}
}  // namespace

Bytes strmCmd(uint32_t nsamples, uint8_t flags, int8_t type)
{
    Bytes b(12, 0);
    b[0] = static_cast<uint8_t>(type);
    b[1] = flags;
    put32(b, 4, nsamples);
    return b;
}

Bytes simCmd(int32_t a, int32_t b, int32_t c, int32_t d, int8_t flags)
{
    Bytes r(20, 0);
    r[0] = KESTCMD_SIM;
    r[1] = static_cast<uint8_t>(flags);
    put32(r, 4, a);
    put32(r, 8, b);
    put32(r, 12, c);
    put32(r, 16, d);
    return r;
}

Bytes plainCmd(int8_t type) { return Bytes{static_cast<uint8_t>(type), 0, 0, 0}; }

Bytes request(const std::vector<Bytes> &cmds, int cmdSize, uint32_t tsHi, uint32_t tsLo,
              uint32_t xid)
{
    // Without a given size, slots fit the longest command and are at least 4 bytes; shorter
    // commands are padded with zeros. A given size may be smaller and then cuts the commands,
    // which the size tests rely on.
    if (cmdSize < 0) {
        cmdSize = 4;
        for (const Bytes &c : cmds)
            cmdSize = std::max(cmdSize, static_cast<int>(c.size()));
    }
    Bytes r(20 + cmds.size() * cmdSize, 0);
    r[0] = TEVRA_KEST_PROTO_VERSION;
    r[1] = static_cast<uint8_t>(cmds.size());
    r[2] = static_cast<uint8_t>(cmdSize);
    put32(r, 4, tsHi);
    put32(r, 8, tsLo);
    // Copied without a byte swap, since replies are expected to bring the same bytes back.
    memcpy(&r[12], &xid, 4);
    for (size_t i = 0; i < cmds.size(); ++i)
        memcpy(&r[20 + i * cmdSize], cmds[i].data(), std::min<size_t>(cmds[i].size(), cmdSize));
    return r;
}

int send(Bytes req) { return io_ops.send(0, req.data(), static_cast<int>(req.size())); }

LinkoraPkt recvPkt(int timeout_ms) { return io_ops.recv(1, timeout_ms); }

// The reference points into the packet's own buffer, so it must not be used once the packet is
// freed.
const KestReplyRec &reply(LinkoraPkt pkt)
{
    return *static_cast<const KestReplyRec *>(io_ops.bufptr(pkt));
}


}  // namespace enginetest
