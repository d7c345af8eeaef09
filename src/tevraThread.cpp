// Acquisition thread, one per channel: from a start to a stop it reads acquisitions into packets
// from the channel's pool, writes their stream replies and queues them.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <unistd.h>

#include "drvKestLinkora.h"
#include "tevraAPI.h"
#include "tevraCommPriv.h"
#include "tevraLogPriv.h"
#include "tevraReplyPriv.h"
#include "tevraSocketPriv.h"

// Smallest and largest trigger-to-read time of any channel since start-up, written here only.
extern "C" {
TEVRA_API volatile DrvKestLinkoraHWTime digiMinDiff = 0xffffffffu;
TEVRA_API volatile DrvKestLinkoraHWTime digiMaxDiff = 0;
}

namespace {

constexpr double readRetrySeconds = 0.01;  // pause after a read that failed at once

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

// Trigger-to-read time after a kind-0 read: the statistics of all channels and of this one.
void noteLatency(Tevra digi, DrvKestLinkoraHWTime t)
{
    noteHWTime(t);
    digi->stats.latency(t);
}

void arm(Tevra digi, int kind)
{
    digi->stats.armed(kind, tevraArm(digi->fd, kind));
}

// A free packet, or null after a wait for one to come back, for a stop or for a few seconds:
// the wait is told and counted.
TevraPkt takePacket(Tevra digi, ChannelLog &log)
{
    if (TevraPkt pkt = digi->pool.take())
        return pkt;
    if (!digi->pool.beginWait())
        return nullptr;
    log.poolEmpty();
    digi->stats.poolWaitBegins();
    digi->pool.wait();
    digi->stats.poolWaitEnds();
    return nullptr;
}

// One acquisition into a fresh packet; false when it produced no reply.
bool acquire(Tevra digi, int kind, ChannelLog &log)
{
    TevraPkt pkt = takePacket(digi, log);
    if (!pkt)
        return false;
    digi->stats.took();
    const size_t nbytes = digi->count.enterRead();
    ssize_t got = pread(digi->fd, pkt->pkt.kestrply.data, nbytes, 0);
    int readErrno = errno;
    digi->count.leaveRead();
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
    writeStreamReply(&pkt->pkt.kestrply, digi->chnl, kind, nbytes);
    streamSend(pkt, kind);
    return true;
}

}  // namespace

void chnlThread(void *arg)
{
    Tevra digi = static_cast<Tevra>(arg);
    ChannelLog log(digi->chnl);
    acceptStopSignal();
    for (;;) {
        digi->run.awaitStart();
        if (!digi->run.streaming()) {
            // Stopped before it began, or a start's wake-up left over: a start that found the
            // thread still in the stream a stop had given up on let that stream go on instead.
            digi->run.acknowledgeStop();
            continue;
        }
        digi->pool.resetWait();  // a wake-up left by a stop of the last stream
        digi->stats.begin();
        arm(digi, 0);
        int kind = 0;
        while (digi->run.streaming()) {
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
        digi->run.acknowledgeStop();
    }
}
