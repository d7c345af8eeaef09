// msgQ: a bounded two-priority queue of pointers: two rings that producers and receives use
// without a lock, an EPICS mutex that serialises shuts and inspections, and a word on which
// receives that found the queue empty sleep (a Linux futex) until a producer or a shut wakes
// them.
// SPDX-License-Identifier: MIT
#include "msgQ.h"
#include "msgQPriv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "epicsMutex.h"
#include "tevraCacheLinePriv.h"
#include "tevraClockPriv.h"

// The bytes of a block of a head and n slots of each bytes: false when they exceed a size_t
// (possible only on 32-bit targets).
static bool blockBytes(size_t head, size_t n, size_t each, size_t *bytes)
{
    return !__builtin_mul_overflow(n, each, bytes) && !__builtin_add_overflow(*bytes, head, bytes);
}

// The rings: bounded rings of pointers that many producers put into and many receives take
// from without a lock: each slot carries a sequence number that says whose turn it is, a put
// claims the next position with one compare-and-swap, a get likewise, so the order of the
// claims is the one first-in first-out order. A shut ring refuses every put. Nobody ever waits
// for a put between its claim and its fill: a receive finds such a slot empty, and the drain of
// a shut ring passes it, leaving the element to its producer.
namespace msgq {

constexpr uint64_t shutBit = uint64_t(1) << 63;  // in the put position: puts refused

// A slot's sequence number for position pos: four numbers per position, so that even a ring
// of one slot tells them apart.
inline uint64_t freeFor(uint64_t pos) { return 4 * pos; }        // pos may fill it
inline uint64_t filledAt(uint64_t pos) { return 4 * pos + 1; }   // pos filled it
inline uint64_t passedAt(uint64_t pos) { return 4 * pos + 2; }   // claimed, a drain passed it

struct RingSlot {
    std::atomic<uint64_t> seq;
    std::atomic<QEl> el;
};

struct Ring {
    unsigned sz;                                  // capacity in elements
    std::atomic<unsigned> high{0};                // the most elements held at once
    alignas(tevraCacheLine) std::atomic<uint64_t> put{0};  // next position to fill, and shutBit
    alignas(tevraCacheLine) std::atomic<uint64_t> get{0};  // next position to take
    alignas(tevraCacheLine) RingSlot slot[1];           // sz slots (at least one allocated)

    RingSlot &at(uint64_t pos) { return slot[pos % sz]; }
};

// A ring of sz slots in one block, or NULL when memory is short. Release it with ringFree.
inline Ring *ringMake(unsigned sz)
{
    const size_t moreSlots = sz ? sz - 1 : 0;  // Ring holds the first
    size_t bytes;
    if (!blockBytes(sizeof(Ring), moreSlots, sizeof(RingSlot), &bytes) ||
        bytes > SIZE_MAX - tevraCacheLine)
        return nullptr;
    bytes = (bytes + tevraCacheLine - 1) / tevraCacheLine * tevraCacheLine;
    void *mem = aligned_alloc(alignof(Ring), bytes);
    if (!mem)
        return nullptr;
    Ring *r = new (mem) Ring;
    r->sz = sz;
    for (unsigned i = 0; i < sz; ++i) {
        new (&r->slot[i]) RingSlot;
        r->slot[i].seq.store(freeFor(i), std::memory_order_relaxed);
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

// What a put did with its element.
enum PutResult {
    putStored = 0,
    putRefused = -1,    // full or shut: nothing counted
    putGivenBack = 1,   // counted, then a drain passed its slot: the element is the caller's
};

// Claims the next position: its slot, or nullptr when the ring is full or shut.
inline RingSlot *ringClaim(Ring *r, uint64_t *pos_p)
{
    uint64_t pos = r->put.load(std::memory_order_relaxed);
    for (;;) {
        if (pos & shutBit)
            return nullptr;
        RingSlot *s = &r->at(pos);
        int64_t turn = int64_t(s->seq.load(std::memory_order_acquire) - freeFor(pos));
        if (0 == turn) {
            if (r->put.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                *pos_p = pos;
                return s;
            }
        } else if (turn < 0) {
            return nullptr;  // the slot still holds the element of one round ago: full
        } else {
            pos = r->put.load(std::memory_order_relaxed);
        }
    }
}

inline void noteHeld(Ring *r, uint64_t pos)
{
    unsigned held = unsigned(pos + 1 - r->get.load(std::memory_order_relaxed));
    unsigned high = r->high.load(std::memory_order_relaxed);
    while (held > high && held <= r->sz &&
           !r->high.compare_exchange_weak(high, held, std::memory_order_relaxed)) {
    }
}

// Puts e. stored(arg) runs once the slot is claimed and before any get can take the element.
// The fill is one compare-and-swap against a drain that may pass the slot meanwhile: whoever
// comes second sees the other's mark, so the element is either taken or given back, once.
inline PutResult ringPut(Ring *r, QEl e, void (*stored)(void *), void *arg)
{
    if (0 == r->sz)
        return putRefused;
    uint64_t pos;
    RingSlot *s = ringClaim(r, &pos);
    if (!s)
        return putRefused;
    if (stored)
        stored(arg);
    s->el.store(e, std::memory_order_relaxed);
    uint64_t expected = freeFor(pos);
    if (!s->seq.compare_exchange_strong(expected, filledAt(pos), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        s->seq.store(freeFor(pos + r->sz), std::memory_order_release);  // the slot's next round
        return putGivenBack;
    }
    noteHeld(r, pos);
    return putStored;
}

// Takes the element at pos, whose get the caller has claimed and which is filled.
inline QEl ringRelease(Ring *r, RingSlot *s, uint64_t pos)
{
    QEl e = s->el.load(std::memory_order_relaxed);
    s->seq.store(freeFor(pos + r->sz), std::memory_order_release);
    return e;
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
        int64_t turn = int64_t(s->seq.load(std::memory_order_acquire) - filledAt(pos));
        if (0 == turn) {
            if (r->get.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (turn < 0) {
            return false;
        } else {
            pos = r->get.load(std::memory_order_relaxed);
        }
    }
    *e_p = ringRelease(r, s, pos);
    return true;
}

// Takes the oldest element of a shut ring, also from behind puts that claimed their slots
// before the shut and have not filled them: such a slot is passed (marked, and left to its
// put, which takes its element back). True when there was an element; once false, the ring
// holds nothing that was put before the shut. On an open ring, as ringGet.
inline bool ringDrain(Ring *r, QEl *e_p)
{
    const uint64_t putWord = r->put.load(std::memory_order_acquire);
    if (0 == r->sz || !(putWord & shutBit))
        return ringGet(r, e_p);
    const uint64_t end = positionOf(putWord);  // no claims while shut
    uint64_t pos = r->get.load(std::memory_order_relaxed);
    while (pos < end) {
        RingSlot *s = &r->at(pos);
        uint64_t seq = s->seq.load(std::memory_order_acquire);
        if (seq != freeFor(pos) && seq != filledAt(pos)) {
            pos = r->get.load(std::memory_order_relaxed);  // another receive took pos
            continue;
        }
        if (!r->get.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
            continue;
        uint64_t expected = freeFor(pos);
        if (!s->seq.compare_exchange_strong(expected, passedAt(pos), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
            *e_p = ringRelease(r, s, pos);  // filled meanwhile
            return true;
        }
        ++pos;
    }
    return false;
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
        c.ready += r->at(pos).seq.load(std::memory_order_acquire) == filledAt(pos);
    return c;
}

// Calls fn on each element ready, oldest first; for inspection while the ring is in use.
inline void ringVisit(Ring *r, void (*fn)(QEl e, void *arg), void *arg)
{
    uint64_t from = r->get.load(std::memory_order_acquire);
    uint64_t to = positionOf(r->put.load(std::memory_order_acquire));
    for (uint64_t pos = from; pos < to && pos - from < r->sz; ++pos) {
        RingSlot &s = r->at(pos);
        if (s.seq.load(std::memory_order_acquire) != filledAt(pos))
            continue;
        QEl e = s.el.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.seq.load(std::memory_order_relaxed) == filledAt(pos))  // not taken meanwhile
            fn(e, arg);
    }
}

}  // namespace msgq

// One step of a receive's poll tells the processor this is a spin loop.
namespace {
void spinPause()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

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

// The kernel's wait on a word, private to the process: sleeps while *word holds expected, until
// a wake of the word, a signal or the absolute monotonic deadline (none: no limit). False only
// when the deadline passed.
#if defined(SYS_futex_time64)
constexpr long futexCall = sizeof(timespec::tv_sec) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long futexCall = SYS_futex;
#endif
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

// How a wait on the word ended.
enum WaitEnd {
    waitWoken,     // slept and was woken
    waitReturned,  // did not sleep (the word had changed) or a signal came
    waitLate,      // the deadline passed
};

inline WaitEnd futexWait(std::atomic<uint32_t> *word, uint32_t expected, const timespec *deadline)
{
    if (0 == syscall(futexCall, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_BITSET_PRIVATE,
                     expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY))
        return waitWoken;
    return ETIMEDOUT == errno ? waitLate : waitReturned;
}

inline void futexWakeAll(std::atomic<uint32_t> *word)
{
    syscall(futexCall, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

// The receives that sleep on an empty queue and their wake-ups: a count word and a sleep word.
// The count word's low half counts the receives announced since the last wake-up, its high half
// numbers the wake-ups. A receive reads the sleep word, then announces itself (announce) before
// its last look at the queue, and sleeps only if that look found nothing and the sleep word
// still holds what it read. The first producer (or shut) that finds a count after storing
// clears it (a new number, no count), then changes the sleep word and wakes every receive
// asleep on it (wake); every later producer finds no count and makes no system call.
// A wake-up is a change of the sleep word, not a token that one receive takes: no receive can
// take another's, and a receive that cannot run for a while (starved, preempted) finds its
// wake-up whenever it runs, whatever ran meanwhile. A receive that was counted was counted
// before the wake-up that cleared its count changed the sleep word, so it never sleeps through
// that change. A receive that ends a sleep without being counted (an element after all, a shut,
// a deadline, a signal) withdraws: it takes its count back while the number is still its own.
// The element (or shut) and the count word are each written before the other is read, with a
// fence on both sides, so a receive either finds the element or is counted by its producer.
// The wake-up's system call reaches only receives already on their way into the kernel's wait
// (inWait): a counted receive that found its element in its last look never got there, and
// costs its producer no call. A receive counts itself into inWait, then reads the sleep word
// once more; the producer changes the sleep word, then reads inWait: either the producer sees
// the receive on its way (and wakes it), or the receive sees the change (and does not sleep).
struct Sleepers {
    static constexpr uint64_t countMask = 0xffffffffu;  // receives announced
    static constexpr uint64_t wakeStep = countMask + 1;  // one wake-up more

    alignas(tevraCacheLine) std::atomic<uint64_t> word{0};
    alignas(tevraCacheLine) std::atomic<uint32_t> sleep{0};  // changed by every wake-up
    std::atomic<uint32_t> inWait{0};                     // receives on their way into a sleep
    std::atomic<uint64_t> wakes{0};                      // futex wake calls
    std::atomic<uint64_t> wokeAt{0};                     // when the last began (monotonic ns)

    // A receive's announcement: its count word and the sleep word it read before it.
    struct Sleep {
        uint64_t mine;
        uint32_t seen;
    };

    // After a store or a shut: wakes the receives counted, if any.
    void wake()
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);  // the element or shut, then word
        uint64_t cur = word.load(std::memory_order_relaxed);
        while (cur & countMask) {
            uint64_t next = (cur & ~countMask) + wakeStep;
            if (word.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
                wokeAt.store(tevraclock::monotonicNs(), std::memory_order_relaxed);
                sleep.fetch_add(1, std::memory_order_seq_cst);
                if (0 == inWait.load(std::memory_order_seq_cst))
                    return;
                wakes.fetch_add(1, std::memory_order_relaxed);
                futexWakeAll(&sleep);
                return;
            }
        }
    }

    // Receives announced since the last wake-up.
    unsigned announced() const
    {
        return static_cast<unsigned>(word.load(std::memory_order_acquire) & countMask);
    }

    // A receive about to sleep counts itself.
    Sleep announce()
    {
        Sleep s;
        s.seen = sleep.load(std::memory_order_seq_cst);
        s.mine = word.fetch_add(1, std::memory_order_seq_cst) + 1;
        std::atomic_thread_fence(std::memory_order_seq_cst);  // the count, then the queue
        return s;
    }

    // Sleeps until a wake-up after the announcement, a signal or the deadline (none: no
    // limit).
    WaitEnd sleepUntil(const Sleep &s, const timespec *deadline)
    {
        inWait.fetch_add(1, std::memory_order_seq_cst);
        const WaitEnd end = s.seen == sleep.load(std::memory_order_seq_cst)
                                ? futexWait(&sleep, s.seen, deadline)
                                : waitReturned;
        inWait.fetch_sub(1, std::memory_order_release);
        return end;
    }

    // Takes back an announcement no wake-up has counted yet.
    void withdraw(const Sleep &s)
    {
        uint64_t cur = word.load(std::memory_order_relaxed);
        while (sameWakeUp(cur, s.mine)) {
            if (word.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed))
                return;
        }
    }

private:
    static bool sameWakeUp(uint64_t a, uint64_t b)
    {
        return (a & ~countMask) == (b & ~countMask);
    }
};

// How long a receive that finds the queue empty polls before it sleeps, kept per receiving
// thread. A sleep costs the thread a system call and a context switch each way (and the
// producer that ends it a wake-up); a poll costs the time it runs. So a receive polls only while
// the waits it has seen lately (from finding the queue empty to the element's arrival) are
// shorter than its own sleeps cost, and then for at most that cost, so that a poll that misses
// costs no more than the sleep it could have spared. A poll that misses shows the queue has
// gone quiet: the receives after it sleep at once until short waits are seen again. A thread
// that has seen no short wait, or has not yet measured a sleep, does not poll. The poll is never
// needed: a receive that stops polling sleeps as it would have, and is woken as it would have
// been.
constexpr int64_t maxPollNs = 100000;             // no poll lasts longer, whatever a sleep costs
constexpr int64_t quietNs = 2 * maxPollNs;        // a wait this long or longer: the queue is quiet
constexpr int64_t averageWeight = 4;              // a new figure moves an average by a quarter
constexpr unsigned sleepSampling = 8;             // one sleep in so many is timed (two clock calls)
constexpr unsigned pollsPerClockRead = 16;        // polling steps between two looks at the clock

inline int64_t threadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(tevraclock::nsOf(t));
}

class Pace {
public:
    // How long the next poll may last: 0, sleep at once.
    int64_t pollNs() const
    {
        return sleepNs_ && waitNs_ < sleepNs_ ? std::min(sleepNs_, maxPollNs) : 0;
    }
    // A receive that found the queue empty took an element after ns.
    void waited(int64_t ns) { waitNs_ += (std::min(ns, quietNs) - waitNs_) / averageWeight; }
    // A poll found nothing in its time.
    void quiet() { waitNs_ = quietNs; }
    // Whether the sleep about to begin is to be timed.
    bool timesSleep() { return 0 == sleeps_++ % sleepSampling; }
    // A timed sleep cost the thread cpuNs of its processor time.
    void slept(int64_t cpuNs)
    {
        sleepNs_ = sleepNs_ ? sleepNs_ + (cpuNs - sleepNs_) / averageWeight : cpuNs;
    }

private:
    int64_t waitNs_ = quietNs;  // recent waits, each counted as at most quietNs
    int64_t sleepNs_ = 0;       // recent sleeps' processor time; 0: none timed yet
    unsigned sleeps_ = 0;
};

thread_local Pace pace;

}  // namespace msgq

struct QRec_ {
    msgq::Ring *hp;  // high priority
    msgq::Ring *lp;  // low priority
    void *mtx;       // epicsMutexId: one shut, or one inspection, at a time
    std::atomic<int> shut{0};        // sends refused, receives do not wait
    std::atomic<unsigned> shuts{0};  // shuts so far: a receive that sees it change returns
    msgq::Sleepers sleepers;        // the receives asleep and their wake-ups
    // What the receives did when they found the queue empty, written by them alone.
    alignas(tevraCacheLine) std::atomic<uint64_t> sleeps{0};  // waits on the sleep word
    std::atomic<uint64_t> polls{0};                      // polls before a sleep
    std::atomic<uint64_t> caught{0};                     // of them, the ones that took an element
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

void count(std::atomic<uint64_t> &counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Polls for an element for at most boundNs from startNs, and not past the deadline (none: no
// limit): true when it took one. It gives up at a shut, which the sleep path reports.
bool poll(Q q, QEl *e_p, int64_t startNs, int64_t boundNs, const timespec *deadline)
{
    int64_t endNs = startNs + boundNs;
    if (deadline)
        endNs = std::min(endNs, static_cast<int64_t>(tevraclock::nsOf(*deadline)));
    count(q->polls);
    do {
        for (unsigned i = 0; i < msgq::pollsPerClockRead; ++i) {
            if (q->shut.load(std::memory_order_relaxed))
                return false;
            if (take(q, e_p)) {
                count(q->caught);
                return true;
            }
            spinPause();
        }
    } while (static_cast<int64_t>(tevraclock::monotonicNs()) < endNs);
    return false;
}

// Sleeps until a wake-up, a signal or the deadline, timing the sleep for this thread's pace now
// and then.
msgq::WaitEnd sleep(Q q, const msgq::Sleepers::Sleep &mine, const timespec *deadline)
{
    count(q->sleeps);
    if (!msgq::pace.timesSleep())
        return q->sleepers.sleepUntil(mine, deadline);
    const int64_t before = msgq::threadCpuNs();
    msgq::WaitEnd end = q->sleepers.sleepUntil(mine, deadline);
    if (msgq::waitWoken == end)
        msgq::pace.slept(msgq::threadCpuNs() - before);
    return end;
}

// A receive: takes an element, or sleeps until one arrives, the deadline passes (none: no
// limit) or the queue is shut. A shut queue still gives what it holds to a receive that finds
// it shut on arrival; a receive that has announced a sleep ends with -1 once a shut came since
// it began, even if the queue was opened again and holds new elements: it looks for the shut
// before it looks for an element. Each sleep is announced anew, and ended by a wake-up.
// A receive that finds the queue empty may poll first, as this thread's pace says.
int receive(Q q, QEl *e_p, const timespec *deadline)
{
    const unsigned shutsBefore = q->shuts.load(std::memory_order_acquire);
    auto ended = [&] {
        return q->shut.load(std::memory_order_acquire) ||
               q->shuts.load(std::memory_order_acquire) != shutsBefore;
    };
    if (take(q, e_p))
        return 0;
    msgq::Pace &pace = msgq::pace;
    const int64_t emptyAt = static_cast<int64_t>(tevraclock::monotonicNs());
    // The wait is up to the element's arrival: the wake-up that ended a sleep, not the return
    // from it, which comes a wake-up's latency later.
    auto took = [&](bool slept) {
        int64_t at = static_cast<int64_t>(tevraclock::monotonicNs());
        const int64_t woke =
            static_cast<int64_t>(q->sleepers.wokeAt.load(std::memory_order_relaxed));
        if (slept && woke > emptyAt)
            at = std::min(at, woke);
        pace.waited(at - emptyAt);
        return 0;
    };
    if (const int64_t bound = pace.pollNs()) {
        if (poll(q, e_p, emptyAt, bound, deadline))
            return took(false);
        pace.quiet();
    }
    for (bool slept = false;; slept = true) {
        const msgq::Sleepers::Sleep mine = q->sleepers.announce();
        int rval = ended() ? -1 : take(q, e_p) ? 0 : 1;
        bool late = 1 == rval && msgq::waitLate == sleep(q, mine, deadline);
        q->sleepers.withdraw(mine);
        if (late)  // the deadline passed: one more look after the withdrawal
            return !ended() && take(q, e_p) ? took(true) : -1;
        if (0 == rval)
            return took(slept);
        if (1 != rval)
            return rval;
    }
}

// Stores *e_p unless the queue is shut or the ring full (see msgq::PutResult); stored(arg)
// runs before any receive can take the element.
int send(Q q, msgq::Ring *r, QEl *e_p, void (*stored)(void *), void *arg)
{
    msgq::PutResult rval = msgq::ringPut(r, *e_p, stored, arg);
    if (msgq::putStored == rval)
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

QWaits qwaits(MsgQ q)
{
    return {q->sleeps.load(std::memory_order_relaxed),
            q->sleepers.wakes.load(std::memory_order_relaxed),
            q->polls.load(std::memory_order_relaxed), q->caught.load(std::memory_order_relaxed)};
}

int qsendCounted(MsgQ q, QEl *e_p, int high, void (*stored)(void *), void *arg)
{
    return send(q, high ? q->hp : q->lp, e_p, stored, arg);
}

int qtake(MsgQ q, QEl *e_p)
{
    return msgq::ringDrain(q->hp, e_p) || msgq::ringDrain(q->lp, e_p) ? 0 : -1;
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
    if (q->mtx)
        epicsMutexDestroy(mutexOf(q));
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
        q->mtx = epicsMutexCreate();
    if (q->mtx)
        return q;
    qfini(q);
    return NULL;
}

TEVRA_API int qsend(MsgQ q, QEl *e_p)
{
    return msgq::putStored == send(q, q->lp, e_p, nullptr, nullptr) ? 0 : -1;
}

TEVRA_API int qsend_hp(MsgQ q, QEl *e_p)
{
    return msgq::putStored == send(q, q->hp, e_p, nullptr, nullptr) ? 0 : -1;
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
