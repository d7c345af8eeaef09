// Per-channel counters kept while a channel streams: relaxed atomics, each with one writer (the
// channel's acquisition thread), no lock and no allocation. The thread also closes one-second
// windows of rates and latencies.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drvKestLinkora.h"
#include "tevraCacheLinePriv.h"
#include "tevraCommStats.h"
#include "tevraSeqlockPriv.h"

namespace tevrastats {

// A count with a single writer: a plain load and store, no locked read-modify-write.
class Count {
public:
    void add(uint64_t n = 1) { set(get() + n); }
    void raiseTo(uint64_t n)  // as a maximum
    {
        if (n > get())
            set(n);
    }
    uint64_t get() const { return v_.load(std::memory_order_relaxed); }

private:
    void set(uint64_t n) { v_.store(n, std::memory_order_relaxed); }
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

// The latest complete window, published by the thread as a double-buffered seqlock.
struct WindowSlot {
    std::atomic<uint64_t> endNs{0}, lengthNs{0};
    std::atomic<uint64_t> reads{0}, queued{0}, dropped{0};
    std::atomic<uint32_t> latCount{0}, latMin{0}, latMax{0};
    std::atomic<uint64_t> latSum{0};
};
using Published = DoubleBufferedSeqlock<WindowSlot>;

}  // namespace tevrastats

// A channel's counters; only their own calls touch their fields.
class TevraStatsRec {
public:
    // Hooks of the acquisition thread.
    void begin();                         // streaming starts: a fresh window
    void took() { taken.add(); }          // a packet taken from the pool for a read
    void armed(int kind, int rc);         // tevraArm's result
    void stored(int kind);                // a reply is stored on the stream queue
    void lostReply();                     // a reply the queue refused, or with no queue
    void poolWaitBegins();                // a wait for a free packet begins
    void poolWaitEnds();                  // and ends: its time is counted
    void incomplete(long got, int err);   // a read returned got bytes, too few; errno err
    void latency(DrvKestLinkoraHWTime t); // trigger-to-read time of a kind-0 read
    void tick();                          // end of a loop turn: closes a window of 1 s

    // A queued packet a close took back (any thread).
    void discardedOne() { discarded.fetch_add(1, std::memory_order_release); }
    uint64_t began() const { return beganNs.load(std::memory_order_relaxed); }
    // A snapshot's counters and outcomes, and the rates and latencies of the latest window.
    void fill(TevraCommStatsRec *out) const;
    void fillWindow(TevraCommStatsRec *out) const;
    uint64_t inThread() const;  // packets the thread took and has not yet let go

private:
    friend struct TevraStatsProbe;  // tests: holds the window's writer half-way

    // Written by the channel's acquisition thread.
    alignas(tevraCacheLine) tevrastats::Count taken;  // packets taken from the pool
    // Every counter only grows, and reads is the sum of queued and dropped. A reply counts
    // queued once the queue is sure to store it and before anyone can take it from there, so
    // no snapshot sees it received or discarded before it is counted.
    tevrastats::Count queued[TEVRA_COMM_KINDS];
    tevrastats::Count dropped;
    tevrastats::Count poolWaits;
    tevrastats::Count poolWaitUs;         // time spent waiting for a free packet
    tevrastats::Count poolWaitLongestUs;
    tevrastats::Count shortReads;
    tevrastats::Count failedReads;
    tevrastats::Count interruptedReads;  // a signal broke the read: a stop or a count change
    tevrastats::Count refusedArms;
    std::atomic<int> lastErrno{0};
    std::atomic<int> armKind{-1};  // data kind last armed; -1 before the first start
    std::atomic<uint64_t> beganNs{0};  // when the latest stream began, on the coarse clock
    // Written by whoever closes the stream socket (closes are serialised), and by the thread
    // for a packet a close passed while it was being put.
    std::atomic<uint64_t> discarded{0};  // queued packets a close freed
    // The thread's own: when its current wait for a free packet began, and the open window.
    uint64_t poolWaitFromUs = 0;
    uint64_t windowStartNs = 0;
    tevrastats::WindowCounts windowFrom{};
    tevrastats::Latency windowLatency{};
    tevrastats::Published last;
};
