// Acquisition thread and run control: one thread per channel reads acquisitions into packets,
// writes their stream replies and queues them; start releases it, stop signals it out of its
// read (SIGUSR1, whose action setup installs here) and waits for it.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "drvKestLinkora.h"
#include "msgQPriv.h"
#include "tevraComm.h"
#include "tevraClockPriv.h"
#include "tevraCommPriv.h"
#include "tevraLogPriv.h"

// Smallest and largest trigger-to-read time of any channel since start-up, written here only.
extern "C" {
TEVRA_API volatile DrvKestLinkoraHWTime digiMinDiff = 0xffffffffu;
TEVRA_API volatile DrvKestLinkoraHWTime digiMaxDiff = 0;
}

namespace {

constexpr double stopRetrySeconds = 1.0;
// A count change signals a read again after this long: a signal that landed just before the
// read began is lost.
constexpr double countRetrySeconds = 0.1;
constexpr double readRetrySeconds = 0.01;  // pause after a read that failed at once

// The stream reply's data kind of each kind cycled through.
constexpr KestDataKind kindMap[3] = {KestDataBpm, KestDataCalRed, KestDataCalGrn};
constexpr int8_t replyTypeStream = 0x02;
constexpr uint8_t streamSpecFlag = 0x01;

// The stream reply's header, byte for byte as the host expects it, before its dataBytes of
// data.
void writeStreamReply(KestReply r, unsigned chnl, int kind, size_t dataBytes,
                      const TimestampWords &ts)
{
    writeReplyHead(r, replyTypeStream, chnl, ts.timestampHi, ts.timestampLo, ts.xid, dataBytes);
    r->spec[0] = static_cast<uint8_t>(((kindMap[kind] & 7) << 4) | streamSpecFlag);
    r->spec[1] = 0;
}

// Keeps the smallest and largest hardware time seen after a kind-0 read, across channels.
void noteHWTime(DrvKestLinkoraHWTime t)
{
    DrvKestLinkoraHWTime seen = __atomic_load_n(&digiMaxDiff, __ATOMIC_RELAXED);
    while (t > seen && !__atomic_compare_exchange_n(&digiMaxDiff, &seen, t, true,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    seen = __atomic_load_n(&digiMinDiff, __ATOMIC_RELAXED);
    while (t < seen && !__atomic_compare_exchange_n(&digiMinDiff, &seen, t, true,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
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

// Hands a finished packet to the stream queue; a full queue or a closed stream socket
// drops the acquisition and the packet goes back to the pool. A close that came while the
// packet was being put took it back: it was counted queued, so it counts discarded.
void queueReply(Tevra digi, TevraPkt pkt, int kind)
{
    MsgQ q = sckq.load(std::memory_order_acquire);
    QEl el = pkt;
    Queuing queuing{&digi->stats, kind};
    const int rc = q ? qsendCounted(q, &el, kind == 0, countQueued, &queuing) : -1;
    if (rc > 0) {
        discardQueued(pkt);
    } else if (rc < 0) {
        digi->stats.lostReply();
        sis8300_free(pkt);
    }
}

// Trigger-to-read time after a kind-0 read: the statistics of all channels and of this one.
void noteLatency(Tevra digi, DrvKestLinkoraHWTime t)
{
    noteHWTime(t);
    digi->stats.latency(t);
}

// The read is over: a count change waiting for it may reprogram the card.
void leaveRead(Tevra digi)
{
    digi->inRead.store(false);
    if (digi->countChanges.load() & 1)
        epicsEventSignal(digi->readEnded);
}

// Marks the thread in its read and gives the count the card is programmed with, which no
// change touches until leaveRead. A change under way is waited for first (it holds the
// channel lock until the card is reprogrammed).
size_t enterRead(Tevra digi)
{
    for (;;) {
        digi->inRead.store(true);
        if ((digi->countChanges.load() & 1) == 0)
            return digi->nbytes.load(std::memory_order_relaxed);
        leaveRead(digi);
        epicsMutexLock(digi->mtx);
        epicsMutexUnlock(digi->mtx);
    }
}

void arm(Tevra digi, int kind)
{
    digi->stats.armed(kind, tevraArm(digi->fd, kind));
}

// One acquisition into a fresh packet; false when it produced no reply.
bool acquire(Tevra digi, int kind, ChannelLog &log)
{
    TevraPkt pkt = asPkt(allocPktWait(digi, log));
    if (!pkt)
        return false;
    digi->stats.taken.add();
    const size_t nbytes = enterRead(digi);
    ssize_t got = pread(digi->fd, pkt->pkt.kestrply.data, nbytes, 0);
    int readErrno = errno;
    leaveRead(digi);
    if (kind == 0)
        noteLatency(digi, drvKestLinkoraHWTime());
    bool interrupted = got < 0 && readErrno == EINTR;
    if (got > 0)
        log.readWorked();
    else if (!interrupted)
        log.readFailed(got, readErrno);
    if (got != static_cast<ssize_t>(nbytes)) {
        sis8300_free(pkt);
        digi->stats.incomplete(got, readErrno);
        if (got > 0)
            log.shortRead(got, nbytes);
        else if (!interrupted)
            epicsThreadSleep(readRetrySeconds);  // a failing driver must not spin this thread
        return false;
    }
    writeStreamReply(&pkt->pkt.kestrply, digi->chnl, kind, nbytes, timestampRead());
    queueReply(digi, pkt, kind);
    return true;
}

void nullhdl(int) {}

// Whether a signal action is a handler of someone's, not the default or ignoring: setup's
// in-use check and a stop's choice whether it may signal.
bool signalHandled(const struct sigaction &action)
{
    return (action.sa_flags & SA_SIGINFO) ? action.sa_sigaction != nullptr
                                          : action.sa_handler != SIG_DFL;
}

// Why the stop signal cannot break the thread's read, or nullptr when it can. Under its default
// action SIGUSR1 ends the process, so until setup has installed the library's action (or the
// host its own) a stop does not signal; an ignored signal never reaches the read, and a handler
// installed with SA_RESTART lets the read go on.
const char *unstoppableWhy()
{
    struct sigaction current {};
    sigaction(SIGUSR1, nullptr, &current);
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
        return "SIGUSR1 is ignored";
    if (!signalHandled(current))
        return "the host never called setup";
    if (current.sa_flags & SA_RESTART)
        return "SIGUSR1's handler restarts reads (SA_RESTART)";
    return nullptr;
}

// EPICS creates its threads with every signal blocked; the stop signal must reach this one
// to break its blocked read.
void acceptStopSignal()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

// The stream has ended: tells the stopper, unless it gave up waiting (no event then).
void acknowledgeStop(Tevra digi)
{
    epicsMutexLock(digi->mtx);
    if (epicsEventId ack = digi->syncStop.load(std::memory_order_relaxed))
        epicsEventSignal(ack);
    digi->leftInRead.store(false, std::memory_order_release);
    epicsMutexUnlock(digi->mtx);
}

uint64_t nowUsPlus(double seconds)
{
    return tevraclock::monotonicUs() + static_cast<uint64_t>(seconds * 1e6);
}

// Begins a stop: the channel's runMtx stays held until the stop is finished. False (and
// nothing held) when the channel is idle.
bool beginStop(Tevra digi)
{
    epicsMutexLock(digi->runMtx);
    epicsMutexLock(digi->mtx);
    if (digi->running.load(std::memory_order_relaxed) == 0) {
        epicsMutexUnlock(digi->mtx);
        epicsMutexUnlock(digi->runMtx);
        return false;
    }
    digi->syncStop.store(epicsEventMustCreate(epicsEventEmpty), std::memory_order_relaxed);
    digi->running.store(0, std::memory_order_release);
    epicsMutexUnlock(digi->mtx);
    allocPktWaitEnd(digi);
    return true;
}

// Ends a stop; a thread that has not acknowledged is left inside its read, and says so.
void finishStop(Tevra digi, bool acknowledged)
{
    epicsMutexLock(digi->mtx);
    epicsEventDestroy(digi->syncStop.load(std::memory_order_relaxed));
    digi->syncStop.store(nullptr, std::memory_order_relaxed);
    if (!acknowledged)
        digi->leftInRead.store(true, std::memory_order_release);
    epicsMutexUnlock(digi->mtx);
    epicsMutexUnlock(digi->runMtx);
}

// Waits for the threads of the stops begun, all within the same one-second waits: each wait
// signals every thread not yet acknowledged first. A signal that lands just before a thread
// enters its read is lost, hence the repeats. Where the signal cannot break a read, the stops
// give up after one wait, each with a line; those threads go idle when their reads end.
void awaitStops(Tevra *digis, bool *acked, int n)
{
    for (;;) {
        const char *why = unstoppableWhy();
        if (!why)
            for (int i = 0; i < n; ++i)
                if (!acked[i])
                    pthread_kill(epicsThreadGetPosixThreadId(digis[i]->tid), SIGUSR1);
        const uint64_t end = nowUsPlus(stopRetrySeconds);
        bool all = true;
        for (int i = 0; i < n; ++i) {
            if (acked[i])
                continue;
            uint64_t now = tevraclock::monotonicUs();
            double left = now < end ? static_cast<double>(end - now) / 1e6 : 0.0;
            epicsEventId ack = digis[i]->syncStop.load(std::memory_order_relaxed);
            acked[i] = epicsEventWaitWithTimeout(ack, left) == epicsEventWaitOK;
            all = all && acked[i];
        }
        if (all)
            return;
        if (why) {
            for (int i = 0; i < n; ++i)
                if (!acked[i])
                    fprintf(stderr, "chnlStop(): channel %u could not be stopped: %s\n",
                            digis[i]->chnl, why);
            return;
        }
    }
}

}  // namespace

// Installs the stop signal's action, unless the host uses SIGUSR1 already: no SA_RESTART, so
// that the signal breaks an acquisition thread's blocking read (EINTR).
int sis8300_setup(const char *, uint32_t *, int *)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = nullhdl;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signalled blocking read returns EINTR
    if (sigaction(SIGUSR1, &action, &previous) != 0) {
        fprintf(stderr, "sis8300_setup(): sigaction(SIGUSR1) failed: %s\n", strerror(errno));
        return -1;
    }
    if (signalHandled(previous)) {
        fputs("sis8300_setup(): SIGUSR1 seems to be already in use -- recompile with other signal\n",
              stderr);
        sigaction(SIGUSR1, &previous, nullptr);
    }
    return 0;
}

void chnlThread(void *arg)
{
    Tevra digi = static_cast<Tevra>(arg);
    ChannelLog log(digi->chnl);
    acceptStopSignal();
    for (;;) {
        epicsEventWait(digi->syncStart);
        if (digi->running.load(std::memory_order_acquire) == 0) {
            // Stopped before it began, or a start's wake-up left over: a start that found the
            // thread still in the stream a stop had given up on let that stream go on instead.
            acknowledgeStop(digi);
            continue;
        }
        allocPktWaitReset(digi);  // a wake-up left by a stop of the last stream
        digi->stats.begin();
        arm(digi, 0);
        int kind = 0;
        while (digi->running.load(std::memory_order_acquire) > 0) {
            bool done = acquire(digi, kind, log);
            digi->stats.tick();
            if (!done)
                continue;
            int next = kind + 1 > digi->kindMax ? 0 : kind + 1;
            if (next != kind) {
                arm(digi, next);
                kind = next;
            }
        }
        log.streamEnded();
        acknowledgeStop(digi);
    }
}

// Starts and stops of one channel are serialised by runMtx, held by a stop until the thread
// has acknowledged: a start never revives a stream whose stop still waits, and every stop
// returns with the thread idle.
void chnlStart(Tevra digi)
{
    epicsMutexLock(digi->runMtx);
    epicsMutexLock(digi->mtx);
    if (digi->running.load(std::memory_order_relaxed) == 0) {
        digi->running.store(1, std::memory_order_release);
        epicsEventSignal(digi->syncStart);
    }
    epicsMutexUnlock(digi->mtx);
    epicsMutexUnlock(digi->runMtx);
}

bool chnlReadEnded(Tevra digi)
{
    const uint64_t end = nowUsPlus(stopRetrySeconds);
    epicsEventTryWait(digi->readEnded);  // a word left for the last change
    for (;;) {
        if (!digi->inRead.load())
            return true;
        const char *why = unstoppableWhy();
        const uint64_t now = tevraclock::monotonicUs();
        if (why && now >= end) {
            fprintf(stderr,
                    "sis8300_kestIoReq(START) - sample count not changed: channel %u stays in "
                    "its read: %s\n",
                    digi->chnl, why);
            return false;
        }
        if (!why)
            pthread_kill(epicsThreadGetPosixThreadId(digi->tid), SIGUSR1);
        double wait = why ? static_cast<double>(end - now) / 1e6 : countRetrySeconds;
        epicsEventWaitWithTimeout(digi->readEnded, wait);
    }
}

void chnlStop(Tevra digi, int)
{
    chnlStopAll(&digi, 1);
}

void chnlStopAll(Tevra *digis, int n)
{
    Tevra stopping[TEVRA_COMM_CHANNELS];
    bool acked[TEVRA_COMM_CHANNELS] = {};
    int m = 0;
    for (int i = 0; i < n; ++i)
        if (beginStop(digis[i]))
            stopping[m++] = digis[i];
    awaitStops(stopping, acked, m);
    for (int i = 0; i < m; ++i)
        finishStop(stopping[i], acked[i]);
}
