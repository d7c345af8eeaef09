// Replies as the host reads them: the request timestamp record they are stamped from, their
// common head and the stream reply's header.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <atomic>
#include <mutex>

#include "kestStream.h"
#include "tevraCommStats.h"
#include "tevraKest.h"
#include "tevraReplyPriv.h"
#include "tevraSeqlockPriv.h"

namespace {

// The request timestamp record, a double-buffered seqlock. Writers (request threads) serialise
// among themselves; readers (real-time acquisition threads) never wait on one.
struct TimestampSlot {
    std::atomic<uint32_t> timestampHi{0};
    std::atomic<uint32_t> timestampLo{0};
    std::atomic<uint32_t> xid{0};
};
struct TimestampInfo {
    // std::mutex, not EPICS's: static storage made at load time before EPICS is set up, and
    // only request threads take it; the real-time readers never do.
    std::mutex writers;
    DoubleBufferedSeqlock<TimestampSlot> words;
} timestampInfo;

constexpr int timestampReadTries = 8;

TimestampWords wordsOf(const TimestampSlot &s)
{
    return {s.timestampHi.load(std::memory_order_relaxed),
            s.timestampLo.load(std::memory_order_relaxed), s.xid.load(std::memory_order_relaxed)};
}

// Writes the next record: the current one changed by update.
template <typename Update> void timestampWrite(Update update)
{
    std::lock_guard<std::mutex> lock(timestampInfo.writers);
    timestampInfo.words.write([&](TimestampSlot &next, const TimestampSlot &cur) {
        TimestampWords words = wordsOf(cur);
        update(words);
        next.timestampHi.store(words.timestampHi, std::memory_order_relaxed);
        next.timestampLo.store(words.timestampLo, std::memory_order_relaxed);
        next.xid.store(words.xid, std::memory_order_relaxed);
    });
}

// The stream reply's data kind of each kind cycled through.
constexpr KestDataKind kindMap[TEVRA_COMM_KINDS] = {KestDataBpm, KestDataCalRed, KestDataCalGrn};
constexpr int8_t replyTypeStream = 0x02;
constexpr uint8_t streamSpecFlag = 0x01;

}  // namespace

void replyStamp(uint32_t hiNet, uint32_t loNet)
{
    timestampWrite([&](TimestampWords &w) {
        w.timestampHi = hiNet;
        w.timestampLo = loNet;
    });
}

void replyStamp(uint32_t hiNet, uint32_t loNet, uint32_t xid)
{
    timestampWrite([&](TimestampWords &w) { w = {hiNet, loNet, xid}; });
}

TimestampWords timestampRead()
{
    TimestampWords ts{};
    timestampInfo.words.read([&](const TimestampSlot &s) { ts = wordsOf(s); }, timestampReadTries);
    return ts;
}

void writeReplyHead(KestReply r, int8_t type, unsigned chnl, uint32_t tsHiNet, uint32_t tsLoNet,
                    uint32_t xid, size_t dataBytes)
{
    r->version = TEVRA_KEST_PROTO_VERSION;
    r->type = type;
    r->chnl = static_cast<int8_t>(chnl & 0xff);
    r->stat = 0;
    r->timestampHi = tsHiNet;
    r->timestampLo = tsLoNet;
    r->xid = xid;
    r->nBytes = htons(static_cast<uint16_t>(dataBytes + sizeof(KestReplyRec)));
}

void writeStreamReply(KestReply r, unsigned chnl, int kind, size_t dataBytes)
{
    const TimestampWords ts = timestampRead();
    writeReplyHead(r, replyTypeStream, chnl, ts.timestampHi, ts.timestampLo, ts.xid, dataBytes);
    r->spec[0] = static_cast<uint8_t>(((kindMap[kind] & 7) << 4) | streamSpecFlag);
    r->spec[1] = 0;
}
