// msgQ: a bounded two-priority queue of pointers: two ring buffers (FIFOs, no lock of their
// own) behind one EPICS mutex, and a POSIX semaphore that counts the elements held in both.
// SPDX-License-Identifier: MIT
#include "msgQ.h"
#include "msgQPriv.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <semaphore.h>

#include "epicsMutex.h"
#include "errlog.h"
#include "tevraSpin.h"
#include "tevraAssert.h"

typedef sem_t SIG;

// Every send and receive writes the semaphore; on a cache line of its own it does not take the
// handles, which every call reads, away from the other processor.
constexpr size_t cacheLine = 64;

// One ring buffer: the header and its slots are a single allocation.
struct FifoRec_ {
    unsigned int n;   // elements held
    unsigned int sz;  // capacity in elements
    QEl *h;           // the slot the next put writes
    QEl *t;           // the slot the next get reads
    QEl *e;           // one past the last slot
    unsigned int hw;  // the most elements held at once
    QEl buf[];        // sz slots
};

struct QRec_ {
    Fifo hp;    // high priority
    Fifo lp;    // low priority
    void *mtx;  // epicsMutexId guarding both FIFOs and the three fields below
    int shut;           // sends refused, receives do not wait; read unlocked by countSoon
    unsigned waiters;   // receives registered for a counted wait
    unsigned wakes;     // counts posted by qshut for registered receives, not yet taken
    alignas(cacheLine) SIG sem;  // counts the elements held in both FIFOs
};

typedef struct QRec_ *Q;

namespace {

constexpr long msPerSecond = 1000;
constexpr long nsPerMs = 1000000;
constexpr long nsPerSecond = 1000000000;
constexpr long shutPollNs = 100000;  // how often qshut looks whether its wake-ups were taken
constexpr int shutWaitMs = 1000;      // and for how long at most

epicsMutexId mutexOf(Q q)
{
    return static_cast<epicsMutexId>(q->mtx);
}

// Moves a head or tail pointer one slot on, back to the first slot at the end.
QEl *advance(Fifo f, QEl *p)
{
    ++p;
    return p == f->e ? f->buf : p;
}

// Calls fn on a FIFO's elements, tail to head.
void visit(Fifo f, void (*fn)(QEl e, void *arg), void *arg)
{
    QEl *p = f->t;
    for (unsigned i = 0; i < f->n; ++i, p = advance(f, p))
        fn(*p, arg);
}

// Takes the oldest element, high priority first; mutex held. 0 when one was there.
int getHighFirst(Q q, QEl *e_p)
{
    return 0 == fget(q->hp, e_p) || 0 == fget(q->lp, e_p) ? 0 : -1;
}

// Posts after unlocking: a receiver woken by the post does not then wait for the mutex the
// producer still holds, and producers do not queue on the mutex behind a futex wake. The
// element is stored before its post, so the count never exceeds the elements held.
int qsend_do(Q q, Fifo f, QEl *e_p)
{
    lockSoon(mutexOf(q));
    int rval = q->shut ? -1 : fput(f, e_p);
    epicsMutexUnlock(mutexOf(q));
    if (0 == rval)
        sem_post(&q->sem);
    return rval;
}

// Takes the element that a count taken without registering has reserved, high priority first.
// A count that qshut posted for a registered receive is given back: that receive needs it.
int take(Q q, QEl *e_p)
{
    lockSoon(mutexOf(q));
    int rval = 0 == getHighFirst(q, e_p) ? 0 : q->wakes ? -1 : 1;
    epicsMutexUnlock(mutexOf(q));
    if (-1 == rval)
        sem_post(&q->sem);
    if (1 == rval)
        assert(0 == rval);
    return rval;
}

// After the counted wait of a registered receive: a wake-up that qshut posted comes first
// (-1, nothing taken), else the element the count reserved.
int takeRegistered(Q q, QEl *e_p)
{
    lockSoon(mutexOf(q));
    q->waiters--;
    int rval;
    if (q->wakes) {
        q->wakes--;
        rval = -1;
    } else {
        rval = 0 == getHighFirst(q, e_p) ? 0 : 1;
    }
    epicsMutexUnlock(mutexOf(q));
    if (1 == rval)
        assert(0 == rval);
    return rval;
}

// Takes a count without sleeping, polling for a few microseconds: under load the next element
// is often about to arrive, and a receive that catches it spares itself a sleep and its
// producer the futex wake-up. Not on a shut queue: its counts are the wake-ups of registered
// receives, which a poll would keep taking and giving back.
bool countSoon(Q q)
{
    constexpr int polls = 150;  // about 5 us
    for (int i = 0; i < polls && !__atomic_load_n(&q->shut, __ATOMIC_RELAXED); ++i) {
        int n = 0;
        if (0 == sem_getvalue(&q->sem, &n) && n > 0 && 0 == sem_trywait(&q->sem))
            return true;
        spinPause();
    }
    return false;
}

// Registers a receive that is about to wait; false when the queue is shut (no wait then).
bool registerWait(Q q)
{
    lockSoon(mutexOf(q));
    bool open = !q->shut;
    if (open)
        q->waiters++;
    epicsMutexUnlock(mutexOf(q));
    return open;
}

// A registered receive whose wait ended without a count. Without a wake-up from qshut
// outstanding it unregisters: false. With one, a count is there for it (or on its way back
// from a receive that took it unregistered): true, and it stays registered until it has taken
// that count with takeRegistered. Giving up the wake-up before holding its count would let
// another receive take the count and find the queue empty.
bool awaitsWake(Q q)
{
    epicsMutexLock(mutexOf(q));
    bool woken = q->wakes > 0;
    if (!woken)
        q->waiters--;
    epicsMutexUnlock(mutexOf(q));
    return woken;
}

unsigned wakesOf(Q q)
{
    epicsMutexLock(mutexOf(q));
    unsigned n = q->wakes;
    epicsMutexUnlock(mutexOf(q));
    return n;
}

// The monotonic clock timeout_ms milliseconds from now.
timespec deadlineAfter(int timeout_ms)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += timeout_ms / msPerSecond;
    at.tv_nsec += (timeout_ms % msPerSecond) * nsPerMs;
    if (at.tv_nsec >= nsPerSecond) {
        at.tv_sec += 1;
        at.tv_nsec -= nsPerSecond;
    }
    return at;
}

bool passed(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// A counted wait until the deadline, which may have passed already (then it only takes a count
// that is there); a signal does not end it early. True when counted.
bool waitUntil(Q q, const timespec &deadline)
{
    while (0 != sem_clockwait(&q->sem, CLOCK_MONOTONIC, &deadline)) {
        if (EINTR != errno)
            return false;
    }
    return true;
}

}  // namespace

QHeld qheld(MsgQ q)
{
    QHeld held{};
    epicsMutexLock(mutexOf(q));
    held.stored = q->hp->n + q->lp->n;
    sem_getvalue(&q->sem, &held.counted);
    epicsMutexUnlock(mutexOf(q));
    return held;
}

extern "C" {

MSGQ_API Fifo fini(unsigned int sz)
{
    if (sz > (SIZE_MAX - sizeof(FifoRec_)) / sizeof(QEl))
        return NULL;
    Fifo f = static_cast<Fifo>(malloc(sizeof(FifoRec_) + sz * sizeof(QEl)));
    if (!f)
        return NULL;
    f->n = 0;
    f->hw = 0;
    f->sz = sz;
    f->h = f->buf;
    f->t = f->buf;
    f->e = f->buf + sz;
    return f;
}

MSGQ_API int fput(Fifo f, QEl *e_p)
{
    if (f->n == f->sz)
        return -1;
    *f->h = *e_p;
    f->h = advance(f, f->h);
    if (++f->n > f->hw)
        f->hw = f->n;
    return 0;
}

MSGQ_API int fget(Fifo f, QEl *e_p)
{
    if (0 == f->n)
        return -1;
    *e_p = *f->t;
    f->t = advance(f, f->t);
    f->n--;
    return 0;
}

MSGQ_API void qfini(MsgQ q)
{
    if (!q)
        return;
    if (q->mtx) {
        epicsMutexDestroy(mutexOf(q));
        sem_destroy(&q->sem);
    }
    free(q->lp);
    free(q->hp);
    free(q);
}

MSGQ_API MsgQ qinit(unsigned int lsz, unsigned int hsz)
{
    Q q = static_cast<Q>(aligned_alloc(alignof(QRec_), sizeof(QRec_)));
    if (!q)
        return NULL;
    q->hp = NULL;
    q->mtx = NULL;
    q->shut = 0;
    q->waiters = 0;
    q->wakes = 0;
    q->lp = fini(lsz);
    if (q->lp)
        q->hp = fini(hsz);
    if (q->hp)
        q->mtx = epicsMutexOsiCreate(__FILE__, __LINE__);
    if (q->mtx) {
        if (0 == sem_init(&q->sem, 0, 0))
            return q;
        errlogPrintf("qini: sem_init failed: %s\n", strerror(errno));
        epicsMutexDestroy(mutexOf(q));
        q->mtx = NULL;
    }
    qfini(q);
    return NULL;
}

MSGQ_API int qsend(MsgQ q, QEl *e_p)
{
    return qsend_do(q, q->lp, e_p);
}

MSGQ_API int qsend_hp(MsgQ q, QEl *e_p)
{
    return qsend_do(q, q->hp, e_p);
}

MSGQ_API int qrecv(MsgQ q, QEl *e_p)
{
    if (0 == sem_trywait(&q->sem) || countSoon(q))
        return take(q, e_p);
    if (!registerWait(q))
        return -1;
    while (0 != sem_wait(&q->sem) && EINTR == errno) {
    }
    return takeRegistered(q, e_p);
}

MSGQ_API int qrecv_timeout(MsgQ q, QEl *e_p, int timeout_ms)
{
    if (timeout_ms < 0)
        return qrecv(q, e_p);
    timespec deadline = deadlineAfter(timeout_ms);
    if (0 == sem_trywait(&q->sem) || (0 != timeout_ms && countSoon(q)))
        return take(q, e_p);
    if (0 == timeout_ms || !registerWait(q))
        return -1;
    if (!waitUntil(q, deadline)) {
        if (!awaitsWake(q))
            return -1;
        while (0 != sem_wait(&q->sem) && EINTR == errno) {
        }
    }
    return takeRegistered(q, e_p);
}

MSGQ_API int qshut(MsgQ q, int shut)
{
    epicsMutexLock(mutexOf(q));
    int was = q->shut;
    __atomic_store_n(&q->shut, shut ? 1 : 0, __ATOMIC_RELAXED);
    unsigned wake = shut ? q->waiters - q->wakes : 0;
    q->wakes += wake;
    epicsMutexUnlock(mutexOf(q));
    for (unsigned i = 0; i < wake; i++)
        sem_post(&q->sem);
    // Every receive woken here leaves at once, and none can start a wait while the queue is
    // shut; only the ones woken are waited for, and at most a second: one that gets no
    // processor for that long takes its wake-up later (a receive on a queue opened again by
    // then may return -1 once).
    const timespec deadline = deadlineAfter(shutWaitMs);
    while (shut && wakesOf(q) > 0 && !passed(deadline)) {
        timespec pause{0, shutPollNs};
        nanosleep(&pause, nullptr);
    }
    return was;
}

MSGQ_API void qvisit(MsgQ q, void (*fn)(QEl e, void *arg), void *arg)
{
    epicsMutexLock(mutexOf(q));
    visit(q->hp, fn, arg);
    visit(q->lp, fn, arg);
    epicsMutexUnlock(mutexOf(q));
}

MSGQ_API void qusage(MsgQ q, QUsageRec *u)
{
    epicsMutexLock(mutexOf(q));
    *u = {q->hp->n, q->lp->n, q->hp->hw, q->lp->hw, q->hp->sz, q->lp->sz, q->shut};
    epicsMutexUnlock(mutexOf(q));
}

}  // extern "C"
