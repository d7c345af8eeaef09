// Channel counters: the acquisition thread's window of rates and latencies, and the snapshot
// that tevraCommGetStats gives anyone who asks.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <utility>

#include "tevraChannelsPriv.h"
#include "tevraClockPriv.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraCommStats.h"
#include "tevraSocketPriv.h"

using namespace tevrastats;

namespace {

using tevraclock::nsPerSecond;
constexpr uint64_t windowNs = nsPerSecond;

// One-second windows run on the coarse clock.
uint64_t nowNs()
{
    return tevraclock::coarseNs();
}

// What became of the channel's complete reads, each counter read once: reads is their sum.
struct Outcomes {
    uint64_t queued[TEVRA_COMM_KINDS];
    uint64_t dropped;

    uint64_t queuedTotal() const
    {
        uint64_t n = 0;
        for (uint64_t q : queued)
            n += q;
        return n;
    }
    uint64_t reads() const { return queuedTotal() + dropped; }
};

Outcomes outcomesOf(const Count (&queued)[TEVRA_COMM_KINDS], const Count &dropped)
{
    Outcomes o{};
    for (int k = 0; k < TEVRA_COMM_KINDS; ++k)
        o.queued[k] = queued[k].get();
    o.dropped = dropped.get();
    return o;
}

WindowCounts countsNow(const Count (&queued)[TEVRA_COMM_KINDS], const Count &dropped)
{
    const Outcomes o = outcomesOf(queued, dropped);
    return {o.reads(), o.queuedTotal(), o.dropped};
}

constexpr Latency noLatency{0, UINT32_MAX, 0, 0};

constexpr int readTries = 8;  // as the timestamp reader: whole after a few, or given up

// The window's figures, in the copy readers are not directed to.
void publish(Published &p, uint64_t end, uint64_t length, const WindowCounts &d,
             const Latency &lat)
{
    p.write([&](WindowSlot &w, const WindowSlot &) {
        w.endNs.store(end, std::memory_order_relaxed);
        w.lengthNs.store(length, std::memory_order_relaxed);
        w.reads.store(d.reads, std::memory_order_relaxed);
        w.queued.store(d.queued, std::memory_order_relaxed);
        w.dropped.store(d.dropped, std::memory_order_relaxed);
        w.latCount.store(lat.count, std::memory_order_relaxed);
        w.latMin.store(lat.min, std::memory_order_relaxed);
        w.latMax.store(lat.max, std::memory_order_relaxed);
        w.latSum.store(lat.sum, std::memory_order_relaxed);
    });
}

struct WindowCopy {
    uint64_t endNs, lengthNs;
    WindowCounts d;
    Latency lat;
};

// The latest window; none (length 0) when every try overlapped a new one being published.
WindowCopy readPublished(const Published &p)
{
    WindowCopy w{};
    bool whole = p.read(
        [&](const WindowSlot &s) {
            w = {s.endNs.load(std::memory_order_relaxed),
                 s.lengthNs.load(std::memory_order_relaxed),
                 {s.reads.load(std::memory_order_relaxed), s.queued.load(std::memory_order_relaxed),
                  s.dropped.load(std::memory_order_relaxed)},
                 {s.latCount.load(std::memory_order_relaxed),
                  s.latMin.load(std::memory_order_relaxed), s.latMax.load(std::memory_order_relaxed),
                  s.latSum.load(std::memory_order_relaxed)}};
        },
        readTries);
    return whole ? w : WindowCopy{};
}

// Rates and latencies of the latest window, none once it is older than itself plus a second.
void windowFigures(const Published &last, TevraCommStatsRec *out)
{
    WindowCopy w = readPublished(last);
    uint64_t now = nowNs();
    if (w.lengthNs == 0 || now > w.endNs + w.lengthNs + windowNs)
        return;
    double seconds = static_cast<double>(w.lengthNs) / nsPerSecond;
    out->readsPerSecond = static_cast<double>(w.d.reads) / seconds;
    out->queuedPerSecond = static_cast<double>(w.d.queued) / seconds;
    out->droppedPerSecond = static_cast<double>(w.d.dropped) / seconds;
    if (w.lat.count == 0)
        return;
    out->latencyCount = w.lat.count;
    out->latencyMin = w.lat.min;
    out->latencyMax = w.lat.max;
    out->latencyMean = static_cast<DrvKestLinkoraHWTime>(w.lat.sum / w.lat.count);
}

unsigned clampTo(int64_t n, int64_t lo, int64_t hi)
{
    return static_cast<unsigned>(n < lo ? lo : n > hi ? hi : n);
}

void countOwn(QEl e, void *arg)
{
    auto *own = static_cast<std::pair<Tevra, int64_t> *>(arg);
    own->second += asPkt(e)->digiInfo.digi == own->first;
}

// The channel's packets on the stream queue, which holds only stream packets.
int64_t onQueue(Tevra digi)
{
    MsgQ q = sckq.load(std::memory_order_acquire);
    std::pair<Tevra, int64_t> own{digi, 0};
    if (q)
        qvisit(q, countOwn, &own);
    return own.second;
}

// Where the packets are: free, on the stream queue, in the thread's hands, or with the host.
// The counts are read one by one while they move, so each share is kept within the pool.
void fillPool(Tevra digi, TevraCommStatsRec *out)
{
    int64_t inThread = static_cast<int64_t>(digi->stats.inThread());
    int64_t size = digi->pool.size();
    out->poolSize = digi->pool.size();
    out->poolFree = clampTo(digi->pool.freeCount(), 0, size);
    out->poolQueued = clampTo(onQueue(digi), 0, size - out->poolFree);
    int64_t rest = size - out->poolFree - out->poolQueued;
    out->poolHeld = clampTo(rest - clampTo(inThread, 0, 1), 0, rest);
}

void fillQueue(TevraCommStatsRec *out)
{
    // The queue, once made, lives for the whole process; a closed socket shuts it.
    MsgQ q = sckq.load(std::memory_order_acquire);
    if (!q)
        return;
    QUsageRec u;
    qusage(q, &u);
    out->queueOpen = !u.shut;
    out->queueHeld[0] = u.hpHeld;
    out->queueHeld[1] = u.lpHeld;
    out->queueHigh[0] = u.hpHigh;
    out->queueHigh[1] = u.lpHigh;
    out->queueSize[0] = u.hpSize;
    out->queueSize[1] = u.lpSize;
}

}  // namespace

void TevraStatsRec::begin()
{
    windowStartNs = nowNs();
    beganNs.store(windowStartNs, std::memory_order_relaxed);
    windowFrom = countsNow(queued, dropped);
    windowLatency = noLatency;
}

void TevraStatsRec::armed(int kind, int rc)
{
    armKind.store(kind, std::memory_order_relaxed);
    if (rc != 0)
        refusedArms.add();
}

void TevraStatsRec::stored(int kind)
{
    queued[kind].add();
}

void TevraStatsRec::lostReply()
{
    dropped.add();
}

void TevraStatsRec::poolWaitBegins()
{
    poolWaits.add();
    poolWaitFromUs = tevraclock::monotonicUs();
}

void TevraStatsRec::poolWaitEnds()
{
    const uint64_t us = tevraclock::monotonicUs() - poolWaitFromUs;
    poolWaitUs.add(us);
    poolWaitLongestUs.raiseTo(us);
}

void TevraStatsRec::incomplete(long got, int err)
{
    if (got > 0) {
        shortReads.add();
        return;
    }
    if (got == 0)
        err = 0;  // no error: the driver delivered nothing
    if (err == EINTR) {
        interruptedReads.add();
        return;
    }
    failedReads.add();
    if (err != 0)
        lastErrno.store(err, std::memory_order_relaxed);
}

void TevraStatsRec::latency(DrvKestLinkoraHWTime t)
{
    Latency &l = windowLatency;
    ++l.count;
    l.sum += t;
    if (t < l.min)
        l.min = t;
    if (t > l.max)
        l.max = t;
}

void TevraStatsRec::tick()
{
    uint64_t now = nowNs();
    if (now - windowStartNs < windowNs)
        return;
    WindowCounts c = countsNow(queued, dropped);
    WindowCounts d{c.reads - windowFrom.reads, c.queued - windowFrom.queued,
                   c.dropped - windowFrom.dropped};
    publish(last, now, now - windowStartNs, d, windowLatency);
    windowStartNs = now;
    windowFrom = c;
    windowLatency = noLatency;
}

uint64_t TevraStatsRec::inThread() const
{
    uint64_t leftThread = outcomesOf(queued, dropped).reads() + shortReads.get() +
                          failedReads.get() + interruptedReads.get();
    return taken.get() - leftThread;
}

// Outcomes: discarded, read first, never exceeds the replies counted queued. Each counter only
// grows, so no snapshot is below an earlier one.
void TevraStatsRec::fill(TevraCommStatsRec *out) const
{
    out->discarded = discarded.load(std::memory_order_acquire);
    const Outcomes o = outcomesOf(queued, dropped);
    for (int k = 0; k < TEVRA_COMM_KINDS; ++k)
        out->queued[k] = o.queued[k];
    out->dropped = o.dropped;
    out->reads = o.reads();
    out->poolWaits = poolWaits.get();
    out->poolWaitTime = poolWaitUs.get();
    out->poolWaitLongest = poolWaitLongestUs.get();
    out->shortReads = shortReads.get();
    out->failedReads = failedReads.get();
    out->lastErrno = lastErrno.load(std::memory_order_relaxed);
    out->interruptedReads = interruptedReads.get();
    out->refusedArms = refusedArms.get();
    out->armKind = armKind.load(std::memory_order_relaxed);
}

void TevraStatsRec::fillWindow(TevraCommStatsRec *out) const
{
    windowFigures(last, out);
}

extern "C" TEVRA_API int tevraCommGetStats(unsigned chnl, TevraCommStatsRec *out)
{
    if (chnl > static_cast<unsigned>(maxChannel) || !out)
        return -1;
    Tevra digi = tevras[chnl].load(std::memory_order_acquire);
    if (!digi)
        return -1;
    *out = TevraCommStatsRec{};
    digi->stats.fill(out);
    out->state = digi->run.state();
    out->samples = digi->count.samples();
    fillPool(digi, out);
    if (out->state != TevraCommIdle)
        digi->stats.fillWindow(out);
    out->digiMinDiff = __atomic_load_n(&digiMinDiff, __ATOMIC_RELAXED);
    out->digiMaxDiff = __atomic_load_n(&digiMaxDiff, __ATOMIC_RELAXED);
    fillQueue(out);
    return 0;
}
