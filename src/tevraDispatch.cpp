// Request dispatch: a KEST request packet or direct command checked, its timestamp recorded
// for the replies and each command slot carried out on its channel.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "kestProto.h"
#include "tevraChannelsPriv.h"
#include "tevraCommPriv.h"
#include "tevraDispatchPriv.h"
#include "tevraKest.h"
#include "tevraReplyPriv.h"
#include "tevraSocketPriv.h"

namespace {

// The library's view of a request buffer: the header and the first command.
union KestReqU {
    uint8_t raw[24];
    struct {
        KestRequestRec hdr;
        KestCommandRec cmd;
    } req;
};
static_assert(sizeof(KestReqU) == 24, "request view is 24 bytes");

constexpr int8_t noReplyBit = TEVRA_KESTCMD_NORPLY;

struct ChannelRange {
    int first;
    int last;
};

// Bytes of its slot a command reads: the record of a stream start or a simulation; only the
// type byte of any other command.
size_t commandBytes(int8_t type)
{
    switch (type & TEVRA_KESTCMD_MSK) {
    case KESTCMD_STRM: return sizeof(KestStrmCommandRec);
    case KESTCMD_SIM: return sizeof(KestSimCommandRec);
    default: return sizeof(type);
    }
}

// Refuses, before any command is carried out, a request whose commands would read beyond the
// request or beyond their slots. A request without commands reads no slot.
int checkSlots(const uint8_t *buf, int len, int nCmds, int cmdSize)
{
    auto refuse = [](const char *why) {
        fprintf(stderr, "sis8300_send(tevraComm) %s\n", why);
        return -1;
    };
    if (nCmds == 0)
        return 0;
    if (cmdSize < 0)
        return refuse("command size < 0 not implemented");
    const size_t bytes = static_cast<size_t>(len);
    for (int i = 0; i < nCmds; ++i) {
        size_t at = sizeof(KestRequestRec) + static_cast<size_t>(i) * cmdSize;
        if (at >= bytes)
            return refuse("request too short for its commands");
        size_t need = commandBytes(static_cast<int8_t>(buf[at]));
        if (static_cast<size_t>(cmdSize) < need)
            return refuse("command size too small for its command");
        if (at + need > bytes)
            return refuse("request too short for its commands");
    }
    return 0;
}

// Visits the channels of a range in order; the first unconfigured one ends the walk.
template <typename Act> int walk(ChannelRange range, int chnl, const char *cmdName, Act act)
{
    for (int c = range.first; c <= range.last; ++c) {
        Tevra digi = tevras[c].load(std::memory_order_acquire);
        if (!digi) {
            fprintf(stderr, "sis8300_kestIoReq(%s) channel #%i -- no module connected\n", cmdName,
                    chnl);
            return -1;
        }
        if (act(digi) != 0)
            return -1;
    }
    return 0;
}

// The sample count first: a start that cannot program it does not start the channel.
int startChannel(Tevra digi, uint32_t nsamples)
{
    if (digi->count.set(digi, nsamples) != 0)
        return -1;
    if (!digi->run.streaming())
        chnlStart(digi);
    return 0;
}

// A command that carries a record needs one.
bool hasRecord(const void *cmdData, const char *cmdName)
{
    if (!cmdData)
        fprintf(stderr, "sis8300_kestIoReq(%s) NULL cmdData\n", cmdName);
    return cmdData != nullptr;
}

int streamStart(ChannelRange range, int chnl, const void *cmdData)
{
    if (!hasRecord(cmdData, "STRM"))
        return -1;
    KestStrmCommandRec cmd;
    memcpy(&cmd, cmdData, sizeof cmd);
    uint32_t nsamples = ntohl(cmd.nsamples);
    if (cmd.flags & (TEVRA_KEST_STRM_FLG_SCHNL | TEVRA_KEST_STRM_FLG_32B)) {
        fputs("sis8300_kestIoReq() does not implement 32-bit data nor single-channel mode\n", stderr);
        return -1;
    }
    if (!(cmd.flags & TEVRA_KEST_STRM_FLG_LE)) {
        fputs("sis8300_kestIoReq() does not implement big-endian mode\n", stderr);
        return -1;
    }
    if (cmd.flags & TEVRA_KEST_STRM_FLG_CMAJ) {
        fputs("sis8300_kestIoReq() does not implement col-major data\n", stderr);
        return -1;
    }
    if (nsamples % 16 != 0) {
        fputs("sis8300_kestIoReq(STRM) - number of samples MUST be a multiple of 16\n", stderr);
        return -1;
    }
    if (nsamples == 0) {
        fputs("sis8300_kestIoReq(STRM) - number of samples MUST not be 0\n", stderr);
        return -1;
    }
    return walk(range, chnl, "START",
                [&](Tevra digi) { return startChannel(digi, nsamples); });
}

// The channels of the range are stopped together, so that a stop of all of them waits about
// as long as a stop of one.
int streamStop(ChannelRange range, int chnl)
{
    Tevra digis[TEVRA_COMM_CHANNELS];
    int n = 0;
    int rc = walk(range, chnl, "STOP", [&](Tevra digi) {
        digis[n++] = digi;
        return 0;
    });
    chnlStopAll(digis, n);
    return rc;
}

int simulate(ChannelRange range, int chnl, const void *cmdData)
{
    if (!hasRecord(cmdData, "SIM"))
        return -1;
    KestSimCommandRec cmd;
    memcpy(&cmd, cmdData, sizeof cmd);
    int32_t a = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.a)));
    int32_t b = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.b)));
    int32_t c = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.c)));
    int32_t d = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.d)));
    int quiet = cmd.flags & TEVRA_KEST_SIM_FLG_QUIET;
    return walk(range, chnl, "SIM", [&](Tevra digi) {
        tevraSetSim(digi->fd, a, b, c, d, quiet);
        return 0;
    });
}

constexpr int8_t replyTypeStatus = static_cast<int8_t>(0x86);
constexpr uint8_t statusSpec[2] = {0x01, 0x86};

// The status reply: a header without data, byte for byte as the host expects it.
void writeStatusReply(KestReply r, unsigned chnl, uint32_t tsHiNet, uint32_t tsLoNet,
                      uint32_t xid)
{
    writeReplyHead(r, replyTypeStatus, chnl, tsHiNet, tsLoNet, xid, 0);
    r->spec[0] = statusSpec[0];
    r->spec[1] = statusSpec[1];
}

int statusQuery(ChannelRange range, int type, uint32_t xid, uint32_t tsHiNet, uint32_t tsLoNet,
                LinkoraPkt *wantReply)
{
    if (type & noReplyBit)
        return 0;
    if (!wantReply) {
        fputs("sis8300_kestIoReq() KESTCMD_SQRY with NULL wantReply??\n", stderr);
        return -1;
    }
    Tevra digi = tevras[range.first].load(std::memory_order_acquire);
    if (!digi) {
        fprintf(stderr, "sis8300_kestIoReq() KESTCMD_SQRY -- no digi connected @%i\n", range.first);
        return -1;
    }
    TevraPkt pkt = asPkt(allocPkt(digi));
    *wantReply = pkt;
    if (!pkt)
        return -1;
    writeStatusReply(&pkt->pkt.kestrply, range.first, tsHiNet, tsLoNet, xid);
    return 0;
}

}  // namespace

int sis8300_kestIoReq(int sd, int chnl, int type, uint32_t xid, uint32_t tsHi, uint32_t tsLo,
                      void *cmdData, LinkoraPkt *wantReply, int)
{
    if (sd != requestSocket) {
        fputs("sis8300_kestIoReq() unsupported sd\n", stderr);
        return -1;
    }
    if (wantReply && type != KESTCMD_SQRY) {
        fputs("sis8300_kestIoReq() does not implement replies other than queries\n", stderr);
        return -1;
    }
    if (chnl > maxChannel) {
        fprintf(stderr, "sis8300_kestIoReq() channel # too big (%i)\n", chnl);
        return -1;
    }
    ChannelRange range = chnl < 0 ? ChannelRange{0, maxChannel} : ChannelRange{chnl, chnl};
    uint32_t tsHiNet = htonl(tsHi);
    uint32_t tsLoNet = htonl(tsLo);
    replyStamp(tsHiNet, tsLoNet, xid);

    switch (type & TEVRA_KESTCMD_MSK) {
    case TEVRA_KESTCMD_NOP: return 0;
    case KESTCMD_STRM: return streamStart(range, chnl, cmdData);
    case KESTCMD_STOP: return streamStop(range, chnl);
    case KESTCMD_SIM: return simulate(range, chnl, cmdData);
    case KESTCMD_SQRY: return statusQuery(range, type, xid, tsHiNet, tsLoNet, wantReply);
    default:
        fprintf(stderr, "sis8300_kestIoReq() does not implement cmd type %i\n", type);
        return -1;
    }
}

int sis8300_send(int fd, void *buf_p, int len)
{
    if (fd != requestSocket) {
        fputs("sis8300_send(tevraComm) unsupported fd\n", stderr);
        return -1;
    }
    if (!buf_p) {
        fputs("sis8300_send(tevraComm) NULL buffer\n", stderr);
        return -1;
    }
    if (len < static_cast<int>(sizeof(KestRequestRec)))
        return -1;
    const uint8_t *buf = static_cast<const uint8_t *>(buf_p);
    KestReqU u;
    memcpy(u.raw, buf, sizeof(KestRequestRec));
    const KestRequestRec &hdr = u.req.hdr;
    if (hdr.version != TEVRA_KEST_PROTO_VERSION) {
        fputs("sis8300_send(tevraComm) unsupported KEST protocol version\n", stderr);
        return -1;
    }
    int nCmds = hdr.nCmds;
    int cmdSize = hdr.cmdSize;
    if (nCmds < 0) {
        fputs("sis8300_send(tevraComm) command numbers < 0 not implemented\n", stderr);
        return -1;
    }
    if (nCmds > TEVRA_KEST_MAX_CMDS) {
        fputs("sis8300_send(tevraComm) max. command number mismatch\n", stderr);
        return -1;
    }
    if (checkSlots(buf, len, nCmds, cmdSize) != 0)
        return -1;
    replyStamp(hdr.timestampHi, hdr.timestampLo);
    for (int i = 0; i < nCmds; ++i) {
        const uint8_t *slot = buf + sizeof(KestRequestRec) + static_cast<size_t>(i) * cmdSize;
        int type = static_cast<int8_t>(slot[0]);
        if (sis8300_kestIoReq(requestSocket, i, type, hdr.xid, ntohl(hdr.timestampHi),
                              ntohl(hdr.timestampLo), const_cast<uint8_t *>(slot), nullptr, -1) != 0)
            return -1;
    }
    return len;
}
