// Run control: a start releases a channel's acquisition thread, a stop signals it out of its
// read (SIGUSR1, whose action setup installs here) and waits for it to leave its stream.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>

#include "epicsGuard.h"
#include "epicsThread.h"
#include "tevraClockPriv.h"
#include "tevraCommPriv.h"

namespace {

using Guard = epicsGuard<epicsMutex>;

void nullhdl(int) {}

// Whether a signal action is a handler of someone's, not the default or ignoring: setup's
// in-use check and a stop's choice whether it may signal.
bool signalHandled(const struct sigaction &action)
{
    return (action.sa_flags & SA_SIGINFO) ? action.sa_sigaction != nullptr
                                          : action.sa_handler != SIG_DFL;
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
                    signalThread(digis[i]);
        const uint64_t end = tevraclock::monotonicUsAfter(stopRetrySeconds);
        bool all = true;
        for (int i = 0; i < n; ++i) {
            if (acked[i])
                continue;
            uint64_t now = tevraclock::monotonicUs();
            double left = now < end ? static_cast<double>(end - now) / 1e6 : 0.0;
            acked[i] = digis[i]->run.awaitAcknowledgement(left);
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

void TevraRun::awaitStart()
{
    syncStart.wait();
}

// Tells the stopper, unless it gave up waiting (no event then); a channel left in read is idle
// now. A start that came meanwhile keeps the channel streaming.
void TevraRun::acknowledgeStop()
{
    Guard lock(mtx);
    if (syncStop)
        epicsEventSignal(syncStop);
    if (state_.load(std::memory_order_relaxed) == TevraCommLeftInRead)
        state_.store(TevraCommIdle, std::memory_order_release);
}

void TevraRun::start()
{
    Guard run(runMtx);
    Guard lock(mtx);
    if (state_.load(std::memory_order_relaxed) != TevraCommStreaming) {
        state_.store(TevraCommStreaming, std::memory_order_release);
        syncStart.signal();
    }
}

bool TevraRun::beginStop()
{
    runMtx.lock();
    Guard lock(mtx);
    if (state_.load(std::memory_order_relaxed) != TevraCommStreaming) {
        runMtx.unlock();
        return false;
    }
    syncStop = epicsEventMustCreate(epicsEventEmpty);
    state_.store(TevraCommStopping, std::memory_order_release);
    return true;
}

bool TevraRun::awaitAcknowledgement(double seconds)
{
    return epicsEventWaitWithTimeout(syncStop, seconds) == epicsEventWaitOK;
}

// A thread that has not acknowledged is left inside its read.
void TevraRun::finishStop(bool acknowledged)
{
    {
        Guard lock(mtx);
        epicsEventDestroy(syncStop);
        syncStop = nullptr;
        state_.store(acknowledged ? TevraCommIdle : TevraCommLeftInRead,
                     std::memory_order_release);
    }
    runMtx.unlock();
}

// Under its default action SIGUSR1 ends the process, so until setup has installed the
// library's action (or the host its own) a stop does not signal; an ignored signal never
// reaches the read, and a handler installed with SA_RESTART lets the read go on.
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

void signalThread(Tevra digi)
{
    pthread_kill(epicsThreadGetPosixThreadId(digi->tid), SIGUSR1);
}

// EPICS creates its threads with every signal blocked; the stop signal must reach the
// acquisition thread to break its blocked read.
void acceptStopSignal()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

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

void chnlStart(Tevra digi)
{
    digi->run.start();
}

void chnlStop(Tevra digi, int)
{
    chnlStopAll(&digi, 1);
}

// A stopping thread's wait for a free packet ends at once.
void chnlStopAll(Tevra *digis, int n)
{
    Tevra stopping[TEVRA_COMM_CHANNELS];
    bool acked[TEVRA_COMM_CHANNELS] = {};
    int m = 0;
    for (int i = 0; i < n; ++i)
        if (digis[i]->run.beginStop()) {
            digis[i]->pool.endWait();
            stopping[m++] = digis[i];
        }
    awaitStops(stopping, acked, m);
    for (int i = 0; i < m; ++i)
        stopping[i]->run.finishStop(acked[i]);
}
