// Packet pool: packets cut from mapped kernel pages, taken with one reference and back on
// their channel's free list when the last reference goes.
// SPDX-License-Identifier: MIT
#include "cantProceed.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraSpin.h"
#include "tevraAssert.h"

namespace {

// Puts a packet whose last reference went back on its channel's free list; mtx held.
void pushFree(Tevra digi, TevraPkt p)
{
    p->digiInfo.next = digi->freeList ? asHdr(digi->freeList) : nullptr;
    digi->freeList = p;
}

}  // namespace

LinkoraPkt allocPkt(Tevra digi)
{
    lockSoon(digi->mtx);
    TevraPkt rval = digi->freeList;
    if (!rval) {
        epicsMutexUnlock(digi->mtx);
        return nullptr;
    }
    digi->freeList = rval->digiInfo.next ? asPkt(rval->digiInfo.next) : nullptr;
    if (0 != rval->digiInfo.refcnt) {
        epicsMutexUnlock(digi->mtx);
        assert(0 == rval->digiInfo.refcnt);
    }
    rval->digiInfo.refcnt = 1;
    rval->digiInfo.next = nullptr;
    epicsMutexUnlock(digi->mtx);
    return rval;
}

void hdrInitAdd(TevraPkt h, Tevra digi)
{
    h->digiInfo.refcnt = 0;
    h->digiInfo.digi = digi;
    pushFree(digi, h);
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
    TevraPkt p = asPkt(raw_pkt);
    Tevra digi = p->digiInfo.digi;
    lockSoon(digi->mtx);
    if (p->digiInfo.refcnt.load(std::memory_order_relaxed) <= 0) {
        epicsMutexUnlock(digi->mtx);  // a free packet: the pool stays as it is
        cantProceed("sis8300_creatref: packet is not allocated\n");
    }
    p->digiInfo.refcnt.fetch_add(1, std::memory_order_relaxed);
    epicsMutexUnlock(digi->mtx);
}

void sis8300_free(LinkoraPkt raw_pkt)
{
    if (!raw_pkt)
        return;
    TevraPkt p = asPkt(raw_pkt);
    Tevra digi = p->digiInfo.digi;
    lockSoon(digi->mtx);
    int left = p->digiInfo.refcnt.load(std::memory_order_relaxed) - 1;
    if (left < 0) {
        epicsMutexUnlock(digi->mtx);  // checked before the count changes: the pool stays sound
        cantProceed("Internal error - packet reference count < 0\n");
    }
    p->digiInfo.refcnt.store(left, std::memory_order_relaxed);
    bool wake = false;
    if (left == 0) {
        pushFree(digi, p);
        wake = digi->poolWaiting;
        digi->poolWaiting = false;
    }
    epicsMutexUnlock(digi->mtx);
    if (wake)
        epicsEventSignal(digi->syncWake);  // the acquisition thread waits for this packet
}

extern "C" TEVRA_API int sisRef(LinkoraPkt pkt)
{
    return asPkt(pkt)->digiInfo.refcnt.load(std::memory_order_relaxed);
}
