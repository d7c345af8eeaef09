// Packet pool: packets cut from mapped kernel pages, taken with one reference and back on
// their channel's free list when the last reference goes, and the wait for one to come back.
// SPDX-License-Identifier: MIT
#include "cantProceed.h"
#include "epicsAssert.h"
#include "epicsThread.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"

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

}  // namespace

TevraPkt TevraPool::take()
{
    TevraPkt rval = freeList_.pop();
    if (!rval)
        return nullptr;
    TEVRA_ASSERT(0 == rval->digiInfo.refcnt);  // a free packet has no reference
    rval->digiInfo.refcnt.store(1, std::memory_order_relaxed);
    __atomic_store_n(&rval->digiInfo.next, nullptr, __ATOMIC_RELAXED);
    return rval;
}

void TevraPool::add(TevraPkt p)
{
    freeList_.push(p);
    ++size_;
}

// Back on the free list, and the acquisition thread woken if it waits for a packet.
void TevraPool::giveBack(TevraPkt p)
{
    freeList_.push(p);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the packet, then the waiting flag
    if (waiting_.load(std::memory_order_relaxed) &&
        waiting_.exchange(false, std::memory_order_acq_rel))
        wake_.signal();
}

bool TevraPool::beginWait()
{
    waiting_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the flag, then the free list
    if (!freeList_)
        return true;
    waiting_.store(false, std::memory_order_relaxed);
    return false;
}

void TevraPool::wait()
{
    wake_.wait(allocRetrySeconds);
    waiting_.store(false, std::memory_order_relaxed);
}

void TevraPool::endWait()
{
    wake_.signal();
}

void TevraPool::resetWait()
{
    wake_.tryWait();
}

int TevraPool::freeCount() const
{
    int n = 0;
    for (TevraPkt p = freeList_; p && n <= static_cast<int>(size_);
         p = reinterpret_cast<TevraPkt>(FreeList::nextOf(p)))
        ++n;
    return n;
}

LinkoraPkt allocPkt(Tevra digi)
{
    return digi->pool.take();
}

void hdrInitAdd(TevraPkt h, Tevra digi)
{
    if (!FreeList::fits(h))
        cantProceed("Internal error: packet %p not 2048-byte aligned\n", static_cast<void *>(h));
    h->digiInfo.refcnt = 0;
    h->digiInfo.digi = digi;
    digi->pool.add(h);
}

int freeCount(Tevra digi)
{
    return digi->pool.freeCount();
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
        p->digiInfo.digi->pool.giveBack(p);
}

extern "C" TEVRA_API int sisRef(LinkoraPkt pkt)
{
    return asPkt(pkt)->digiInfo.refcnt.load(std::memory_order_relaxed);
}
