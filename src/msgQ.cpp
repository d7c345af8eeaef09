// msgQ: a bounded two-priority queue of pointers: two rings that producers and receives use
// without a lock, an EPICS mutex that serialises shuts and inspections, and a
// POSIX semaphore on which receives that found the queue empty sleep until a producer wakes
// them.
// SPDX-License-Identifier: MIT
#include "msgQ.h"
#include "msgQPriv.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <semaphore.h>
#include <time.h>

#include "epicsMutex.h"
#include "errlog.h"
#include "tevraClockPriv.h"

// Fields written by different threads sit on cache lines of their own.
constexpr size_t cacheLine = 64;

// The bytes of a block of a head and n slots of each bytes: false when they exceed a size_t
// (possible only on 32-bit targets).
static bool blockBytes(size_t head, size_t n, size_t each, size_t *bytes)
{
    return !__builtin_mul_overflow(n, each, bytes) && !__builtin_add_overflow(*bytes, head, bytes);
}

// The rings: bounded rings of pointers that many producers put into and many receives take
// from without a lock: each slot carries a sequence number that says whose turn it is, a put
// claims the next position with one compare-and-swap, a get likewise, so the order of the
// claims is the one first-in first-out order. A shut ring refuses every put.
namespace msgq {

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
    alignas(cacheLine) std::atomic<uint64_t> put{0};  // next position to fill, and shutBit
    alignas(cacheLine) std::atomic<uint64_t> get{0};  // next position to take
    alignas(cacheLine) RingSlot slot[1];           // sz slots (at least one allocated)

    RingSlot &at(uint64_t pos) { return slot[pos % sz]; }
};

// A ring of sz slots in one block, or NULL when memory is short. Release it with ringFree.
inline Ring *ringMake(unsigned sz)
{
    const size_t moreSlots = sz ? sz - 1 : 0;  // Ring holds the first
    size_t bytes;
    if (!blockBytes(sizeof(Ring), moreSlots, sizeof(RingSlot), &bytes) ||
        bytes > SIZE_MAX - cacheLine)
        return nullptr;
    bytes = (bytes + cacheLine - 1) / cacheLine * cacheLine;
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

// The wait for a put between its claim and its store. Its producer may run below the taker's
// priority, where a yield would never let it finish: the taker sleeps instead.
constexpr timespec heldPutPause{0, 20000};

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
        nanosleep(&heldPutPause, nullptr);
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

// Spin-then-block: a brief busy wait in front of a blocking call, since a queue that a producer
// is about to fill costs less to poll for a moment than to sleep on and be woken from (a system
// call and a context switch on each side). One polling step tells the processor this is a spin
// loop.
namespace {
void spinPause()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

typedef sem_t SIG;


// The exported FIFO primitive, without a lock: the header and its slots are a single
// allocation. The queue's own rings are msgq::Ring.
struct FifoRec_ {
    unsigned int n;   // elements held
    unsigned int sz;  // capacity in elements
    QEl *h;           // the slot the next put writes
    QEl *t;           // the slot the next get reads
    QEl *e;           // one past the last slot
    unsigned int hw;  // the most elements held at once
    QEl buf[];        // sz slots
};

namespace msgq {

// The receives that sleep on an empty queue and the producers' wake-ups: a word and a semaphore.
// The word's low half counts the receives announced since the last wake-up, its high half
// numbers the wake-ups. A receive announces itself (announce) before its last look at the
// queue, and sleeps on the semaphore only if that look found nothing. The first producer that
// finds a count after storing clears it (a new number, no count) and posts once per receive
// counted (wake); every later producer finds no count and makes no system call. A receive
// that gives up its sleep (an element after all, a shut, a deadline) withdraws: it takes its
// count back while the number is still its own, else a producer counted it and it takes the
// post made for it.
// Invariant: every post is made for one counted receive, and meets one sleep or withdrawal.
// With several receives, one may take a post made for another: it then announces itself anew
// with its old count still standing, and that count has the next wake-up post for the other.
// A withdrawal's wait for its post is therefore bounded, so that a receive with a timeout
// returns; a post that comes after is one spurious wake-up of a later sleep.
// The element (or shut) and the word are each written before the other is read, with a fence
// on both sides, so a receive either finds the element or is counted by its producer.
struct Sleepers {
    static constexpr uint64_t countMask = 0xffffffffu;  // receives announced
    static constexpr uint64_t wakeStep = countMask + 1;  // one wake-up more
    static constexpr int withdrawBoundMs = 10;  // the longest wait for a counted post

    alignas(cacheLine) std::atomic<uint64_t> word{0};
    alignas(cacheLine) SIG sem;  // one post per receive a producer counted

    // After a store or a shut: wakes the receives counted, if any, one post each.
    void wake()
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);  // the element or shut, then word
        uint64_t cur = word.load(std::memory_order_relaxed);
        while (cur & countMask) {
            uint64_t next = (cur & ~countMask) + wakeStep;
            if (word.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
                for (uint64_t n = cur & countMask; n > 0; --n)
                    sem_post(&sem);
                return;
            }
        }
    }

    // A receive about to sleep counts itself; returns the word with its count.
    // Receives announced since the last wake-up.
    unsigned announced() const
    {
        return static_cast<unsigned>(word.load(std::memory_order_acquire) & countMask);
    }

    uint64_t announce()
    {
        uint64_t mine = word.fetch_add(1, std::memory_order_seq_cst) + 1;
        std::atomic_thread_fence(std::memory_order_seq_cst);  // the count, then the queue
        return mine;
    }

    // Sleeps until a post or the deadline (none: no limit); a signal does not end it early.
    // False when the deadline passed.
    bool sleepUntil(const timespec *deadline)
    {
        for (;;) {
            int rc = deadline ? sem_clockwait(&sem, CLOCK_MONOTONIC, deadline) : sem_wait(&sem);
            if (0 == rc)
                return true;
            if (EINTR != errno)
                return false;
        }
    }

    // Takes back an announcement no producer has counted yet; one that a producer counted
    // takes the post on its way, waiting for it at most withdrawBoundMs.
    void withdraw(uint64_t mine)
    {
        uint64_t cur = word.load(std::memory_order_relaxed);
        while (sameWakeUp(cur, mine)) {
            if (word.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed))
                return;
        }
        const timespec bound = tevraclock::monotonicAfterMs(withdrawBoundMs);
        while (0 != sem_clockwait(&sem, CLOCK_MONOTONIC, &bound) && EINTR == errno) {
        }
    }

private:
    static bool sameWakeUp(uint64_t a, uint64_t b)
    {
        return (a & ~countMask) == (b & ~countMask);
    }
};

}  // namespace msgq

struct QRec_ {
    msgq::Ring *hp;  // high priority
    msgq::Ring *lp;  // low priority
    void *mtx;       // epicsMutexId: one shut, or one inspection, at a time
    std::atomic<int> shut{0};        // sends refused, receives do not wait
    std::atomic<unsigned> shuts{0};  // shuts so far: a receive that sees it change returns
    msgq::Sleepers sleepers;        // the receives asleep and their wake-ups
};

typedef struct QRec_ *Q;

namespace {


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

// Takes the oldest element, high priority first: true when there was one.
bool take(Q q, QEl *e_p)
{
    return msgq::ringGet(q->hp, e_p) || msgq::ringGet(q->lp, e_p);
}

// The spin of spin-then-block: polls for an element for a few microseconds before a receive
// blocks; under load the next element is often about to arrive, and catching it spares a sleep
// and a producer's wake-up.
bool spinTake(Q q, QEl *e_p)
{
    constexpr int polls = 150;  // about 5 us
    for (int i = 0; i < polls && !q->shut.load(std::memory_order_relaxed); ++i) {
        if (take(q, e_p))
            return true;
        spinPause();
    }
    return false;
}

// A receive: takes an element, or sleeps until one arrives, the deadline passes (none: no
// limit) or the queue is shut. A shut queue still gives what it holds; a receive ends with
// -1 when it finds the queue shut and empty, or a shut came while it waited, even if the queue
// was opened again since. Each sleep is announced anew, and woken by the post made for it.
int receive(Q q, QEl *e_p, const timespec *deadline)
{
    const unsigned shutsBefore = q->shuts.load(std::memory_order_acquire);
    auto ended = [&] {
        return q->shut.load(std::memory_order_acquire) ||
               q->shuts.load(std::memory_order_acquire) != shutsBefore;
    };
    if (take(q, e_p) || spinTake(q, e_p))
        return 0;
    for (;;) {
        uint64_t mine = q->sleepers.announce();
        int rval = take(q, e_p) ? 0 : ended() ? -1 : 1;
        if (1 == rval) {
            if (q->sleepers.sleepUntil(deadline))
                continue;
            rval = -1;  // the deadline passed: one more look after the withdrawal
        }
        q->sleepers.withdraw(mine);
        if (-1 == rval && !ended() && take(q, e_p))
            rval = 0;
        return rval;
    }
}

// Stores *e_p unless the queue is shut or the ring full; stored(arg) runs before any receive
// can take the element.
int send(Q q, msgq::Ring *r, QEl *e_p, void (*stored)(void *), void *arg)
{
    int rval = msgq::ringPut(r, *e_p, stored, arg);
    if (0 == rval)
        q->sleepers.wake();
    return rval;
}

}  // namespace

QHeld qheld(MsgQ q)
{
    msgq::RingCount hp = msgq::ringCount(q->hp), lp = msgq::ringCount(q->lp);
    return {hp.held + lp.held, static_cast<int>(hp.ready + lp.ready)};
}

unsigned qsleeping(MsgQ q)
{
    return q->sleepers.announced();
}

int qsendCounted(MsgQ q, QEl *e_p, int high, void (*stored)(void *), void *arg)
{
    return send(q, high ? q->hp : q->lp, e_p, stored, arg);
}

int qtake(MsgQ q, QEl *e_p)
{
    return msgq::ringGetHeld(q->hp, e_p) || msgq::ringGetHeld(q->lp, e_p) ? 0 : -1;
}

extern "C" {

TEVRA_API Fifo fini(unsigned int sz)
{
    size_t bytes;
    if (!blockBytes(sizeof(FifoRec_), sz, sizeof(QEl), &bytes))
        return NULL;
    Fifo f = static_cast<Fifo>(malloc(bytes));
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

TEVRA_API int fput(Fifo f, QEl *e_p)
{
    if (f->n == f->sz)
        return -1;
    *f->h = *e_p;
    f->h = advance(f, f->h);
    if (++f->n > f->hw)
        f->hw = f->n;
    return 0;
}

TEVRA_API int fget(Fifo f, QEl *e_p)
{
    if (0 == f->n)
        return -1;
    *e_p = *f->t;
    f->t = advance(f, f->t);
    f->n--;
    return 0;
}

TEVRA_API void qfini(MsgQ q)
{
    if (!q)
        return;
    if (q->mtx) {
        epicsMutexDestroy(mutexOf(q));
        sem_destroy(&q->sleepers.sem);
    }
    msgq::ringFree(q->lp);
    msgq::ringFree(q->hp);
    q->~QRec_();
    free(q);
}

TEVRA_API MsgQ qinit(unsigned int lsz, unsigned int hsz)
{
    void *mem = aligned_alloc(alignof(QRec_), sizeof(QRec_));
    if (!mem)
        return NULL;
    Q q = new (mem) QRec_;
    q->hp = NULL;
    q->mtx = NULL;
    q->lp = msgq::ringMake(lsz);
    if (q->lp)
        q->hp = msgq::ringMake(hsz);
    if (q->hp)
        q->mtx = epicsMutexOsiCreate(__FILE__, __LINE__);
    if (q->mtx) {
        if (0 == sem_init(&q->sleepers.sem, 0, 0))
            return q;
        errlogPrintf("qini: sem_init failed: %s\n", strerror(errno));
        epicsMutexDestroy(mutexOf(q));
        q->mtx = NULL;
    }
    qfini(q);
    return NULL;
}

TEVRA_API int qsend(MsgQ q, QEl *e_p)
{
    return send(q, q->lp, e_p, nullptr, nullptr);
}

TEVRA_API int qsend_hp(MsgQ q, QEl *e_p)
{
    return send(q, q->hp, e_p, nullptr, nullptr);
}

TEVRA_API int qrecv(MsgQ q, QEl *e_p)
{
    return receive(q, e_p, nullptr);
}

TEVRA_API int qrecv_timeout(MsgQ q, QEl *e_p, int timeout_ms)
{
    if (timeout_ms < 0)
        return receive(q, e_p, nullptr);
    if (0 == timeout_ms)
        return take(q, e_p) ? 0 : -1;
    const timespec deadline = tevraclock::monotonicAfterMs(timeout_ms);
    return receive(q, e_p, &deadline);
}

TEVRA_API int qshut(MsgQ q, int shut)
{
    epicsMutexLock(mutexOf(q));
    int was = q->shut.load(std::memory_order_relaxed);
    msgq::ringShut(q->hp, shut);
    msgq::ringShut(q->lp, shut);
    q->shut.store(shut ? 1 : 0, std::memory_order_release);
    if (shut)
        q->shuts.fetch_add(1, std::memory_order_release);
    epicsMutexUnlock(mutexOf(q));
    if (shut)
        q->sleepers.wake();  // every receive asleep wakes, sees the shut and returns
    return was;
}

TEVRA_API void qvisit(MsgQ q, void (*fn)(QEl e, void *arg), void *arg)
{
    epicsMutexLock(mutexOf(q));
    msgq::ringVisit(q->hp, fn, arg);
    msgq::ringVisit(q->lp, fn, arg);
    epicsMutexUnlock(mutexOf(q));
}

TEVRA_API void qusage(MsgQ q, QUsageRec *u)
{
    epicsMutexLock(mutexOf(q));
    *u = {msgq::ringCount(q->hp).held,
          msgq::ringCount(q->lp).held,
          q->hp->high.load(std::memory_order_relaxed),
          q->lp->high.load(std::memory_order_relaxed),
          q->hp->sz,
          q->lp->sz,
          q->shut.load(std::memory_order_relaxed)};
    epicsMutexUnlock(mutexOf(q));
}

}  // extern "C"
