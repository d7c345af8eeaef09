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

// The request timestamp record in two copies (SeqSlots). Writers (request threads) serialise
// among themselves; readers (real-time acquisition threads) never wait on one, and after a few
// torn reads a reader takes the words it read (a reply may then mix two requests' words).
struct TimestampSlot {
    std::atomic<uint32_t> timestampHi{0};
    std::atomic<uint32_t> timestampLo{0};
    std::atomic<uint32_t> xid{0};
};
struct TimestampInfo {
    std::mutex writers;
    SeqSlots<TimestampSlot> words;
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

}  // namespace

TimestampWords timestampRead()
{
    TimestampWords ts{};
    timestampInfo.words.read([&](const TimestampSlot &s) { ts = wordsOf(s); }, timestampReadTries);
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
