// Reply headers: the stream and status replies, written byte for byte as the host expects.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>

#include "tevraCommPriv.h"

namespace {

// The stream reply's data kind of each kind cycled through.
constexpr KestDataKind kindMap[3] = {KestDataBpm, KestDataCalRed, KestDataCalGrn};

constexpr int8_t replyTypeStream = 0x02;
constexpr int8_t replyTypeStatus = static_cast<int8_t>(0x86);
constexpr uint8_t streamSpecFlag = 0x01;
constexpr uint8_t statusSpec[2] = {0x01, 0x86};

void writeReplyHead(KestReply r, int8_t type, unsigned chnl, uint32_t tsHiNet,
                    uint32_t tsLoNet, uint32_t xid, size_t dataBytes)
{
    r->version = KEST_PROTO_VERSION;
    r->type = type;
    r->chnl = static_cast<int8_t>(chnl & 0xff);
    r->stat = 0;
    r->timestampHi = tsHiNet;
    r->timestampLo = tsLoNet;
    r->xid = xid;
    r->nBytes = htons(static_cast<uint16_t>(dataBytes + sizeof(KestReplyRec)));
}

}  // namespace

void writeStreamReply(KestReply r, unsigned chnl, int kind, size_t dataBytes,
                      const TimestampWords &ts)
{
    writeReplyHead(r, replyTypeStream, chnl, ts.timestampHi, ts.timestampLo, ts.xid, dataBytes);
    r->spec[0] = static_cast<uint8_t>(((kindMap[kind] & 7) << 4) | streamSpecFlag);
    r->spec[1] = 0;
}

void writeStatusReply(KestReply r, unsigned chnl, uint32_t tsHiNet, uint32_t tsLoNet,
                      uint32_t xid)
{
    writeReplyHead(r, replyTypeStatus, chnl, tsHiNet, tsLoNet, xid, 0);
    r->spec[0] = statusSpec[0];
    r->spec[1] = statusSpec[1];
}
