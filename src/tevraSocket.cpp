// The emulated sockets (request socket 0, stream socket 1 behind the stream queue), the hand-over
// of finished stream packets to that queue, and the table entries that do nothing.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kestProto.h"
#include "msgQPriv.h"
#include "tevraCommPriv.h"
#include "tevraKest.h"
#include "tevraSocketPriv.h"

// The stream socket's queue: made at its first open (under streamSocketMtx), never freed.
std::atomic<MsgQ> sckq{nullptr};

namespace {

constexpr int requestSocketBit = 1;
constexpr unsigned streamQueueSlots = 62;  // per priority

std::atomic<int> given{0};  // bit 0: the request socket is open
// One open or close of the stream socket at a time. A close holds it while it shuts the queue
// and takes what it holds, so the queue's own lock is taken inside it, never the other way
// round. std::mutex, not EPICS's: static storage made at load time before EPICS is set up, and
// only host threads that open or close take it, never an acquisition thread.
std::mutex streamSocketMtx;

// A packet counted queued that a close took from the queue, or passed before it was in its
// slot: back to its pool, counted discarded.
void discardQueued(LinkoraPkt pkt)
{
    asPkt(pkt)->digiInfo.digi->stats.discardedOne();
    sis8300_free(pkt);
}

struct Queuing {
    TevraStatsRec *stats;
    int kind;
};

void countQueued(void *arg)
{
    auto *q = static_cast<Queuing *>(arg);
    q->stats->stored(q->kind);
}

}  // namespace

void streamSend(LinkoraPkt pkt, int kind)
{
    MsgQ q = sckq.load(std::memory_order_acquire);
    QEl el = pkt;
    Queuing queuing{&asPkt(pkt)->digiInfo.digi->stats, kind};
    const int rc = q ? qsendCounted(q, &el, kind == 0, countQueued, &queuing) : -1;
    if (rc > 0) {
        discardQueued(pkt);
    } else if (rc < 0) {
        queuing.stats->lostReply();
        sis8300_free(pkt);
    }
}

// The stream queue is made at the first open and lives for the whole process: closing shuts
// it, so that no producer or receiver can ever hold a queue that is gone.
int sis8300_open(int port)
{
    if (port != TEVRA_KEST_STRM_PORT)
        return (given.fetch_or(requestSocketBit) & requestSocketBit) ? -1 : requestSocket;
    std::lock_guard<std::mutex> lock(streamSocketMtx);
    if (MsgQ q = sckq.load(std::memory_order_acquire))
        return qshut(q, 0) ? streamSocket : -1;
    MsgQ q = qinit(streamQueueSlots, streamQueueSlots);
    if (!q)
        return -1;
    sckq.store(q, std::memory_order_release);
    return streamSocket;
}

// Closing the stream socket refuses every later packet (it goes back to its pool), makes a
// waiting receive return NULL, and returns every packet still queued to its pool, counted:
// once the queue is shut nothing more is stored, so the close takes all that it holds, and
// none of it is left for a receive after a reopen. It waits for no acquisition thread: a
// packet whose send had its slot but had not filled it is passed, and that thread gives it
// back itself, counted the same way.
int sis8300_close(int fd)
{
    if (fd == requestSocket)
        return (given.fetch_and(~requestSocketBit) & requestSocketBit) ? 0 : -1;
    if (fd != streamSocket)
        return -1;
    std::lock_guard<std::mutex> lock(streamSocketMtx);
    if (MsgQ q = sckq.load(std::memory_order_acquire)) {
        qshut(q, 1);
        QEl el;
        while (qtake(q, &el) == 0)
            discardQueued(el);
    }
    return 0;
}

int sis8300_connect(int, uint32_t, int) { return 0; }

LinkoraPkt sis8300_recv(int fd, int timeout_ms)
{
    if (fd != streamSocket) {
        fputs("sis8300_recv() bad socket fd\n", stderr);
        return nullptr;
    }
    MsgQ q = sckq.load(std::memory_order_acquire);
    if (!q)
        return nullptr;
    QEl el = nullptr;
    if (qrecv_timeout(q, &el, timeout_ms) != 0)
        return nullptr;  // nothing in time, or the socket is closed
    return el;
}

LinkoraPkt sis8300_alloc(int)
{
    fputs("sis8300_alloc: UNIMPLEMENTED\n", stderr);
    return nullptr;
}
