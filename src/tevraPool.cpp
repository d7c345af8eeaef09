// Packet pool: packets cut from mapped kernel pages, taken with one reference and back on
// their channel's free list when the last reference goes, and the acquisition thread's wait
// for a free packet. No lock: the free list is swapped whole (tevraPktPriv.h), reference
// counts change by compare-and-swap.
// SPDX-License-Identifier: MIT
#include "cantProceed.h"
#include "epicsAssert.h"
#include "epicsThread.h"
#include "tevraComm.h"
#include "tevraClockPriv.h"
#include "tevraCommPriv.h"
#include "tevraLogPriv.h"

// TEVRA_ASSERT(exp): an invariant whose failure stops the calling thread, in every build.
#ifdef NDEBUG
// Release builds define NDEBUG, which makes EPICS's assert a no-op (and leaves epicsAssert
// undeclared); there the check says what epicsAssert says and suspends the thread through
// cantProceed.
#define TEVRA_ASSERT(exp)                                                                    \
    ((exp) ? (void)0                                                                         \
           : cantProceed("A call to 'assert(" #exp ")'\n    by thread '%s' failed in %s line %u.\n", \
                         epicsThreadGetNameSelf(), __FILE__, __LINE__))
#else
#define TEVRA_ASSERT(exp) assert(exp)
#endif

namespace {

constexpr double allocRetrySeconds = 5.0;

// A packet whose last reference went: back on the free list, and the acquisition thread woken
// if it waits for one.
void giveBack(Tevra digi, TevraPkt p)
{
    digi->freeList.push(p);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the packet, then the waiting flag
    if (digi->poolWaiting.load(std::memory_order_relaxed) &&
        digi->poolWaiting.exchange(false, std::memory_order_acq_rel))
        epicsEventSignal(digi->syncWake);
}

// Adds by (+1 or -1) to a packet's reference count, which must be positive: checked before the
// count changes, so that a call on a free packet stops the caller with message and leaves the
// pool as it is. Returns the count before the change.
int changeRefs(TevraPkt p, int by, std::memory_order order, const char *message)
{
    std::atomic<int> &refcnt = p->digiInfo.refcnt;
    int held = refcnt.load(std::memory_order_relaxed);
    do {
        if (held <= 0)
            cantProceed("%s", message);
    } while (!refcnt.compare_exchange_weak(held, held + by, order));
    return held;
}

// The pool is empty: waits until a packet comes back (giveBack wakes the thread), a stop
// (allocPktWaitEnd), or allocRetrySeconds, and counts the time. No wait when a packet came
// back meanwhile. The flag and the free list are each written before the other is read
// (a fence on both sides), so a packet given back is either seen here or wakes the wait.
void awaitPacket(Tevra digi, ChannelLog &log)
{
    digi->poolWaiting.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the flag, then the free list
    if (digi->freeList) {
        digi->poolWaiting.store(false, std::memory_order_relaxed);
        return;
    }
    log.poolEmpty();
    digi->stats.poolWaits.add();
    uint64_t from = tevraclock::monotonicUs();
    epicsEventWaitWithTimeout(digi->syncWake, allocRetrySeconds);
    digi->poolWaiting.store(false, std::memory_order_relaxed);
    digi->stats.waitedUs(tevraclock::monotonicUs() - from);
}

}  // namespace

LinkoraPkt allocPktWait(Tevra digi, ChannelLog &log)
{
    LinkoraPkt p = allocPkt(digi);
    if (!p)
        awaitPacket(digi, log);
    return p;
}

void allocPktWaitEnd(Tevra digi)
{
    epicsEventSignal(digi->syncWake);
}

void allocPktWaitReset(Tevra digi)
{
    epicsEventTryWait(digi->syncWake);
}

LinkoraPkt allocPkt(Tevra digi)
{
    TevraPkt rval = digi->freeList.pop();
    if (!rval)
        return nullptr;
    TEVRA_ASSERT(0 == rval->digiInfo.refcnt);  // a free packet has no reference
    rval->digiInfo.refcnt.store(1, std::memory_order_relaxed);
    __atomic_store_n(&rval->digiInfo.next, nullptr, __ATOMIC_RELAXED);
    return rval;
}

void hdrInitAdd(TevraPkt h, Tevra digi)
{
    if (!FreeList::fits(h))
        cantProceed("Internal error: packet %p not 2048-byte aligned\n", static_cast<void *>(h));
    h->digiInfo.refcnt = 0;
    h->digiInfo.digi = digi;
    digi->freeList.push(h);
    ++digi->stats.poolSize;
}

void *sis8300_bufptr(LinkoraPkt pkt)
{
    return static_cast<char *>(pkt) + tevraReplyOffset;
}

void sis8300_creatref(LinkoraPkt raw_pkt)
{
    if (!raw_pkt)
        cantProceed("NULL pointer passed to sis8300_creatref!\n");
    changeRefs(asPkt(raw_pkt), +1, std::memory_order_relaxed,
               "sis8300_creatref: packet is not allocated\n");
}

void sis8300_free(LinkoraPkt raw_pkt)
{
    if (!raw_pkt)
        return;
    TevraPkt p = asPkt(raw_pkt);
    if (changeRefs(p, -1, std::memory_order_acq_rel,
                   "Internal error - packet reference count < 0\n") == 1)
        giveBack(p->digiInfo.digi, p);
}

extern "C" TEVRA_API int sisRef(LinkoraPkt pkt)
{
    return asPkt(pkt)->digiInfo.refcnt.load(std::memory_order_relaxed);
}
