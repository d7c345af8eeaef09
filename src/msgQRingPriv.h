// A bounded ring of pointers that many producers put into and many receives take from
// without a lock: each slot carries a sequence number that says whose turn it is, a put claims
// the next position with one compare-and-swap, a get likewise, so the order of the claims is
// the one first-in first-out order. A shut ring refuses every put.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sched.h>

#include "msgQ.h"

namespace msgq {

constexpr size_t ringLine = 64;
constexpr uint64_t shutBit = uint64_t(1) << 63;  // in the put position: puts refused

struct RingSlot {
    // Twice the position whose put may fill the slot; plus one once it is filled (so that even
    // a ring of one slot tells full from free).
    std::atomic<uint64_t> seq;
    std::atomic<QEl> el;
};

struct Ring {
    unsigned sz;                                  // capacity in elements
    std::atomic<unsigned> high{0};                // the most elements held at once
    alignas(ringLine) std::atomic<uint64_t> put{0};  // next position to fill, and shutBit
    alignas(ringLine) std::atomic<uint64_t> get{0};  // next position to take
    alignas(ringLine) RingSlot slot[1];           // sz slots (at least one allocated)

    RingSlot &at(uint64_t pos) { return slot[pos % sz]; }
};

// A ring of sz slots in one block, or NULL when memory is short. Release it with ringFree.
inline Ring *ringMake(unsigned sz)
{
    size_t slots = sz ? sz : 1;
    if (slots > (SIZE_MAX - sizeof(Ring)) / sizeof(RingSlot))
        return nullptr;
    size_t bytes = sizeof(Ring) + (slots - 1) * sizeof(RingSlot);
    bytes = (bytes + ringLine - 1) / ringLine * ringLine;
    void *mem = aligned_alloc(alignof(Ring), bytes);
    if (!mem)
        return nullptr;
    Ring *r = new (mem) Ring;
    r->sz = sz;
    for (unsigned i = 0; i < sz; ++i) {
        new (&r->slot[i]) RingSlot;
        r->slot[i].seq.store(2 * uint64_t(i), std::memory_order_relaxed);
        r->slot[i].el.store(nullptr, std::memory_order_relaxed);
    }
    return r;
}

inline void ringFree(Ring *r)
{
    free(r);
}

inline uint64_t positionOf(uint64_t put)
{
    return put & ~shutBit;
}

// Puts e: 0, or -1 when the ring is full or shut. stored(arg) runs once the slot is claimed and
// before any get can take the element.
inline int ringPut(Ring *r, QEl e, void (*stored)(void *), void *arg)
{
    if (0 == r->sz)
        return -1;
    uint64_t pos = r->put.load(std::memory_order_relaxed);
    RingSlot *s;
    for (;;) {
        if (pos & shutBit)
            return -1;
        s = &r->at(pos);
        int64_t turn = int64_t(s->seq.load(std::memory_order_acquire) - 2 * pos);
        if (0 == turn) {
            if (r->put.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (turn < 0) {
            return -1;  // the slot still holds the element put one round ago: full
        } else {
            pos = r->put.load(std::memory_order_relaxed);
        }
    }
    if (stored)
        stored(arg);
    s->el.store(e, std::memory_order_relaxed);
    s->seq.store(2 * pos + 1, std::memory_order_release);
    unsigned held = unsigned(pos + 1 - r->get.load(std::memory_order_relaxed));
    unsigned high = r->high.load(std::memory_order_relaxed);
    while (held > high && held <= r->sz &&
           !r->high.compare_exchange_weak(high, held, std::memory_order_relaxed)) {
    }
    return 0;
}

// Takes the oldest element: true when there was one ready. A put that has claimed its slot
// but not yet filled it holds back the elements behind it (false) until it is done.
inline bool ringGet(Ring *r, QEl *e_p)
{
    if (0 == r->sz)
        return false;
    uint64_t pos = r->get.load(std::memory_order_relaxed);
    RingSlot *s;
    for (;;) {
        s = &r->at(pos);
        int64_t turn = int64_t(s->seq.load(std::memory_order_acquire) - (2 * pos + 1));
        if (0 == turn) {
            if (r->get.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (turn < 0) {
            return false;
        } else {
            pos = r->get.load(std::memory_order_relaxed);
        }
    }
    *e_p = s->el.load(std::memory_order_relaxed);
    s->seq.store(2 * (pos + r->sz), std::memory_order_release);
    return true;
}

// Takes the oldest element of a shut ring, waiting for a put that claimed its slot before the
// shut to fill it: true when there was one.
inline bool ringGetHeld(Ring *r, QEl *e_p)
{
    for (;;) {
        if (ringGet(r, e_p))
            return true;
        uint64_t end = positionOf(r->put.load(std::memory_order_acquire));
        if (r->get.load(std::memory_order_acquire) >= end)
            return false;
        sched_yield();  // a put between its claim and its store
    }
}

inline void ringShut(Ring *r, bool shut)
{
    if (shut)
        r->put.fetch_or(shutBit, std::memory_order_acq_rel);
    else
        r->put.fetch_and(~shutBit, std::memory_order_acq_rel);
}

// Elements claimed and not yet taken, and of them the ones ready, from one reading of the
// positions; exact while no put or get runs.
struct RingCount {
    unsigned held, ready;
};
inline RingCount ringCount(Ring *r)
{
    uint64_t from = r->get.load(std::memory_order_acquire);
    uint64_t to = positionOf(r->put.load(std::memory_order_acquire));
    RingCount c{0, 0};
    for (uint64_t pos = from; pos < to && c.held < r->sz; ++pos, ++c.held)
        c.ready += r->at(pos).seq.load(std::memory_order_acquire) == 2 * pos + 1;
    return c;
}

// Calls fn on each element ready, oldest first; for inspection while the ring is in use.
inline void ringVisit(Ring *r, void (*fn)(QEl e, void *arg), void *arg)
{
    uint64_t from = r->get.load(std::memory_order_acquire);
    uint64_t to = positionOf(r->put.load(std::memory_order_acquire));
    for (uint64_t pos = from; pos < to && pos - from < r->sz; ++pos) {
        RingSlot &s = r->at(pos);
        if (s.seq.load(std::memory_order_acquire) != 2 * pos + 1)
            continue;
        QEl e = s.el.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.seq.load(std::memory_order_relaxed) == 2 * pos + 1)  // not taken meanwhile
            fn(e, arg);
    }
}

}  // namespace msgq
