// Shared state of the host link: the channel table, the stream queue, the timing statistics
// and the most recent request's timestamp.
#include <mutex>

#include "tevraComm.h"
#include "tevraCommPriv.h"

// Shared state

std::atomic<Tevra> tevras[tevraMaxChannels];
std::atomic<MsgQ> sckq{nullptr};

extern "C" {
TEVRA_API volatile DrvKestLinkoraHWTime digiMinDiff = 0xffffffffu;
TEVRA_API volatile DrvKestLinkoraHWTime digiMaxDiff = 0;
}

const KestDataKind kindMap[3] = {KestDataBpm, KestDataCalRed, KestDataCalGrn};

namespace {

// The request timestamp record as a sequence lock: readers (acquisition threads) never block
// and never see half of one update; writers (request threads) serialise among themselves only.
struct TimestampInfo {
    std::mutex writers;
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> timestampHi{0};
    std::atomic<uint32_t> timestampLo{0};
    std::atomic<uint32_t> xid{0};
} timestampInfo;

}  // namespace

TimestampWords timestampRead()
{
    for (;;) {
        uint32_t before = timestampInfo.seq.load(std::memory_order_acquire);
        TimestampWords ts{timestampInfo.timestampHi.load(std::memory_order_relaxed),
                          timestampInfo.timestampLo.load(std::memory_order_relaxed),
                          timestampInfo.xid.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1) && before == timestampInfo.seq.load(std::memory_order_relaxed))
            return ts;
    }
}

namespace {

template <typename Update> void timestampWrite(Update update)
{
    std::lock_guard<std::mutex> lock(timestampInfo.writers);
    uint32_t seq = timestampInfo.seq.load(std::memory_order_relaxed);
    timestampInfo.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    update();
    timestampInfo.seq.store(seq + 2, std::memory_order_release);
}

}  // namespace

void timestampStore(uint32_t hiNet, uint32_t loNet)
{
    timestampWrite([&] {
        timestampInfo.timestampHi.store(hiNet, std::memory_order_relaxed);
        timestampInfo.timestampLo.store(loNet, std::memory_order_relaxed);
    });
}

void timestampStore(uint32_t hiNet, uint32_t loNet, uint32_t xid)
{
    timestampWrite([&] {
        timestampInfo.timestampHi.store(hiNet, std::memory_order_relaxed);
        timestampInfo.timestampLo.store(loNet, std::memory_order_relaxed);
        timestampInfo.xid.store(xid, std::memory_order_relaxed);
    });
}

