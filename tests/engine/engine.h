// Fixture pieces for the engine tests: simulated cards, configured channels, KEST requests.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sis8300simCard.h"
#include "stopsThread.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraChannelsPriv.h"
#include "tevraDispatchPriv.h"
#include "tevraSocketPriv.h"
#include "tevraCommStats.h"

namespace enginetest {

// Installs the stop signal's handler once per process.
void ensureSetup();

// A channel configured on a fresh simulated card at /dev/sim-<name>.
struct Channel {
    int chnl;
    std::string path;
    Tevra digi;
    sis8300sim::Card *card;
    int poolSize;  // packets in the pool once configured
};
// Configures it; the card saw no misuse.
Channel configure(int chnl, const std::string &name, const std::string &simOptions,
                  unsigned sel = 0x4321, int nPkts = 20, unsigned fclk = 125000000);

// The card of a channel counted no misuse (sis8300sim::Misuse) so far.
void expectNoMisuse(const Channel &c);

// Host channel chnl's state as its public counters tell it (tevraCommGetStats).
TevraCommState streamState(int chnl);


// KEST commands and requests as bytes on the wire.
using Bytes = std::vector<uint8_t>;
Bytes strmCmd(uint32_t nsamples, uint8_t flags = 0x01, int8_t type = 2);
Bytes simCmd(int32_t a, int32_t b, int32_t c, int32_t d, int8_t flags = 0);
Bytes plainCmd(int8_t type);
Bytes request(const std::vector<Bytes> &cmds, int cmdSize = -1, uint32_t tsHi = 0x01020304,
              uint32_t tsLo = 0x05060708, uint32_t xid = 0xa1b2c3d4);
int send(Bytes req);

// Waits up to timeout_ms for the next stream packet.
LinkoraPkt recvPkt(int timeout_ms = 2000);
const KestReplyRec &reply(LinkoraPkt pkt);

using testsupport::eventually;

// A test with channels on fresh simulated cards and the stream socket open. At its end every
// channel is stopped, the socket closed, every packet must be back in its pool and no card may
// have counted a misuse.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Channel &add(int chnl, const std::string &options, int nPkts = 20, unsigned sel = 0x4321);
    std::vector<Channel> channels;
};

}  // namespace enginetest
