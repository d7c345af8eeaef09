// A channel's packet pool: its free list, its size, and the acquisition thread's wait for a
// packet to come back; the entries that take packets from it and fill it.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>

#include "epicsEvent.h"
#include "linkora.h"
#include "tevraCacheLinePriv.h"
#include "tevraPktPriv.h"

// A channel's free packets without a lock: a last-in first-out list threaded through the
// packets' next fields, whose top and a tag share one word changed by compare-and-swap. The
// tag changes with every change of the list, so a swap prepared before another thread took the
// top packet and put it back (the same top again) fails instead of linking a stale next.
class FreeList {
public:
    // Packets are 2048-byte aligned (cut from mapped pages): their addresses lose nothing
    // shifted by these bits, and the word has room for the tag above them.
    static constexpr unsigned alignBits = 11;
    static constexpr unsigned addressBits = sizeof(void *) == 4 ? 32 : 47;
    static bool fits(const void *p)
    {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return (a & ((uintptr_t(1) << alignBits) - 1)) == 0 &&
               (uint64_t(a) >> addressBits) == 0;
    }

    // The top packet, or null: for inspection (the list may change meanwhile).
    operator TevraPkt() const { return topOf(word_.load(std::memory_order_acquire)); }

    // Takes the top packet, or null when the list is empty.
    TevraPkt pop()
    {
        uint64_t w = word_.load(std::memory_order_acquire);
        for (;;) {
            TevraPkt p = topOf(w);
            if (!p)
                return nullptr;
            TevraPktHdr next = nextOf(p);
            if (word_.compare_exchange_weak(w, pack(next, w), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return p;
        }
    }

    // Puts p on top.
    void push(TevraPkt p)
    {
        uint64_t w = word_.load(std::memory_order_relaxed);
        do {
            TevraPkt top = topOf(w);
            __atomic_store_n(&p->digiInfo.next, top ? &top->digiInfo : nullptr, __ATOMIC_RELAXED);
        } while (!word_.compare_exchange_weak(w, pack(&p->digiInfo, w), std::memory_order_seq_cst,
                                              std::memory_order_relaxed));
    }

    // The packet after p on the list (read while the list may change).
    static TevraPktHdr nextOf(TevraPkt p)
    {
        return __atomic_load_n(&p->digiInfo.next, __ATOMIC_RELAXED);
    }

private:
    static constexpr unsigned topBits = addressBits - alignBits;
    static constexpr uint64_t topMask = (uint64_t(1) << topBits) - 1;

    static TevraPkt topOf(uint64_t w)
    {
        return reinterpret_cast<TevraPkt>(static_cast<uintptr_t>((w & topMask) << alignBits));
    }
    // The word with top t and the tag after w's.
    static uint64_t pack(TevraPktHdr t, uint64_t w)
    {
        uint64_t top = uint64_t(reinterpret_cast<uintptr_t>(t)) >> alignBits;
        return top | ((w & ~topMask) + (topMask + 1));
    }

    std::atomic<uint64_t> word_{0};
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the free list's word swaps lock-free");

// Threads: configuration fills the pool before the channel's thread exists; after that the
// acquisition thread (and a status query's request thread) takes packets, any thread gives them
// back, and the thread waits for one when none is free, woken by the packet that comes back
// or by a stop. No lock: the free list is swapped whole, reference counts change by
// compare-and-swap, and the waiting flag and the free list are each written before the other is
// read, so a packet given back is either seen by the thread or wakes its wait.
class TevraPool {
public:
    TevraPkt take();                    // a free packet with one reference, or null
    void add(TevraPkt p);               // a new free packet, at configuration
    void giveBack(TevraPkt p);          // its last reference went
    // The acquisition thread's wait when take found the pool empty: beginWait says that it
    // waits, false (no wait) when a packet came back meanwhile; wait then waits until a packet
    // comes back, a stop ends the wait, or a few seconds pass.
    bool beginWait();
    void wait();
    void endWait();                     // a stop: ends the thread's wait at once
    void resetWait();                   // a start: drops a wake-up left by the last stop
    unsigned size() const { return size_; }
    int freeCount() const;              // exact while no packet comes or goes
    TevraPkt top() const { return freeList_; }  // for inspection

private:
    alignas(tevraCacheLine) FreeList freeList_;
    std::atomic<bool> waiting_{false};  // set by the thread while it waits for a free packet
    epicsEvent wake_;                   // its wait: signalled when waiting_, and by a stop
    unsigned size_ = 0;                 // set by configuration
};

LinkoraPkt allocPkt(Tevra digi);  // a free packet of the channel with one reference, or NULL
// A packet made from pool memory, given to the channel as free (configuration, before the
// channel's thread exists).
void hdrInitAdd(TevraPkt h, Tevra digi);
int freeCount(Tevra digi);  // packets on the channel's free list, for inspection

// The operations table's packet entries: the reply inside a packet, another reference to it,
// and a reference given back (the last returns the packet to its pool).
void *sis8300_bufptr(LinkoraPkt pkt);
void sis8300_creatref(LinkoraPkt raw_pkt);
void sis8300_free(LinkoraPkt raw_pkt);
