// Shared state of the host link: the channel table, the stream queue, the timing statistics
// and the most recent request's timestamp.
// SPDX-License-Identifier: MIT
#include <mutex>

#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraSeqCount.h"

// Shared state

std::atomic<Tevra> tevras[tevraMaxChannels];
std::atomic<MsgQ> sckq{nullptr};

extern "C" {
TEVRA_API volatile DrvKestLinkoraHWTime digiMinDiff = 0xffffffffu;
TEVRA_API volatile DrvKestLinkoraHWTime digiMaxDiff = 0;
}

const KestDataKind kindMap[3] = {KestDataBpm, KestDataCalRed, KestDataCalGrn};

namespace {

// The request timestamp record in two slots, each a sequence lock. Writers (request threads)
// serialise among themselves, fill the slot that is not current and then make it current;
// readers (real-time acquisition threads) read the current slot. A writer preempted on the
// reader's own processor is busy with the other slot, so a reader never waits on one; only a
// writer that keeps completing updates during a read can make it retry, and after a few
// retries the reader takes the words it read (a reply may then mix two requests' words).
struct TimestampSlot {
    SeqCount seq;
    std::atomic<uint32_t> timestampHi{0};
    std::atomic<uint32_t> timestampLo{0};
    std::atomic<uint32_t> xid{0};
};
struct TimestampInfo {
    std::mutex writers;
    TimestampSlot slot[2];
    std::atomic<unsigned> current{0};
} timestampInfo;

constexpr int timestampReadTries = 8;

TimestampWords wordsOf(const TimestampSlot &s)
{
    return {s.timestampHi.load(std::memory_order_relaxed),
            s.timestampLo.load(std::memory_order_relaxed), s.xid.load(std::memory_order_relaxed)};
}

// Writes the next record: the current one changed by update, into the other slot.
template <typename Update> void timestampWrite(Update update)
{
    std::lock_guard<std::mutex> lock(timestampInfo.writers);
    unsigned cur = timestampInfo.current.load(std::memory_order_relaxed);
    TimestampWords words = wordsOf(timestampInfo.slot[cur]);
    update(words);
    TimestampSlot &next = timestampInfo.slot[cur ^ 1];
    next.seq.write([&] {
        next.timestampHi.store(words.timestampHi, std::memory_order_relaxed);
        next.timestampLo.store(words.timestampLo, std::memory_order_relaxed);
        next.xid.store(words.xid, std::memory_order_relaxed);
    });
    timestampInfo.current.store(cur ^ 1, std::memory_order_release);
}

}  // namespace

TimestampWords timestampRead()
{
    TimestampWords ts{};
    for (int i = 0; i < timestampReadTries; ++i) {
        unsigned cur = timestampInfo.current.load(std::memory_order_acquire);
        const TimestampSlot &s = timestampInfo.slot[cur];
        if (s.seq.read([&] { ts = wordsOf(s); }))
            break;
    }
    return ts;
}

void timestampStore(uint32_t hiNet, uint32_t loNet)
{
    timestampWrite([&](TimestampWords &w) {
        w.timestampHi = hiNet;
        w.timestampLo = loNet;
    });
}

void timestampStore(uint32_t hiNet, uint32_t loNet, uint32_t xid)
{
    timestampWrite([&](TimestampWords &w) { w = {hiNet, loNet, xid}; });
}
