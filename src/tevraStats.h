// Per-channel counters kept while a channel streams: relaxed atomics, each with one writer (the
// channel's acquisition thread), no lock and no allocation. The thread also closes one-second
// windows of rates and latencies.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drvKestLinkora.h"
#include "tevraCommStats.h"
#include "tevraSeqCount.h"

namespace tevrastats {

constexpr size_t cacheLine = 64;

// A count with a single writer: a plain load and store, no locked read-modify-write.
class Count {
public:
    void add() { v_.store(v_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    uint64_t get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> v_{0};
};

// Counter values a window starts from, and what a window adds up.
struct WindowCounts {
    uint64_t reads, queued, dropped;
};
struct Latency {
    uint32_t count, min, max;
    uint64_t sum;
};

// The latest complete window, published by the thread under a sequence count.
struct Published {
    SeqCount seq;
    std::atomic<uint64_t> endNs{0}, lengthNs{0};
    std::atomic<uint64_t> reads{0}, queued{0}, dropped{0};
    std::atomic<uint32_t> latCount{0}, latMin{0}, latMax{0};
    std::atomic<uint64_t> latSum{0};
};

}  // namespace tevrastats

struct TevraStatsRec {
    // Written by the channel's acquisition thread.
    alignas(tevrastats::cacheLine) tevrastats::Count taken;  // packets taken from the pool
    tevrastats::Count queued[TEVRA_COMM_KINDS];
    tevrastats::Count dropped;
    tevrastats::Count poolWaits;
    tevrastats::Count shortReads;
    tevrastats::Count failedReads;
    tevrastats::Count interruptedReads;  // a signal broke the read: a stop, normally
    tevrastats::Count refusedArms;
    std::atomic<int> lastErrno{0};
    std::atomic<int> armKind{-1};  // data kind last armed; -1 before the first start
    // The open window, the thread's own.
    uint64_t windowStartNs = 0;
    tevrastats::WindowCounts windowFrom{};
    tevrastats::Latency windowLatency{};
    tevrastats::Published last;

    // Set by configuration before the thread exists.
    unsigned poolSize = 0;
    unsigned clockHz = 0;

    // Hooks of the acquisition thread.
    void begin();                         // streaming starts: a fresh window
    void armed(int kind, int rc);         // tevraArm's result
    void incomplete(long got, int err);   // a read returned got bytes, too few; errno err
    void latency(DrvKestLinkoraHWTime t); // trigger-to-read time of a kind-0 read
    void tick();                          // end of a loop turn: closes a window of 1 s
};
