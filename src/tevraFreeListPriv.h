// A channel's free packets without a lock: a last-in first-out list threaded through the
// packets' next fields, whose top and a tag share one word changed by compare-and-swap. The
// tag changes with every change of the list, so a swap prepared before another thread took the
// top packet and put it back (the same top again) fails instead of linking a stale next.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>

#include "tevraPktPriv.h"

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
