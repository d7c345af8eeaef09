// Run control of a channel: its run state, the start that releases the acquisition thread, the
// stop that waits for it to leave its stream, and the stop signal that breaks a blocked read.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>

#include "epicsEvent.h"
#include "epicsMutex.h"
#include "tevraEpics.h"
#include "tevraCommStats.h"

struct TevraRec_;
typedef struct TevraRec_ *Tevra;

// The state is written by request threads under both locks and read without a lock by the
// acquisition thread and by snapshots: streaming (the thread reads, queues and re-arms),
// stopping (a stop waits for its acknowledgement), idle, or left in read (a stop gave up
// waiting; the thread goes idle when its read ends). A start of a channel left in read streams
// again: the thread goes on with the stream it is in.
//
// Locks, in this order: runMtx, then mtx; the sample count's lock and the card lock are never
// taken with either. runMtx gives one start or stop of the channel at a time and is held by a
// stop until the thread has acknowledged or the stop gave up, so a start never revives a stream
// whose stop still waits. chnlStopAll holds the runMtx of every channel it stops at once,
// taken in the order of its caller's list; the request dispatch lists channels in ascending
// order, so two stops of overlapping ranges take them in one order. mtx guards the state and
// the stop's acknowledgement event against the thread's acknowledgement, and is never held
// while anyone waits.
//
// The mutexes are EPICS's, which inherit priority: the thread that acknowledges runs at real-
// time priority and waits for whichever request thread holds mtx.
class TevraRun {
public:
    TevraCommState state() const { return state_.load(std::memory_order_acquire); }
    bool streaming() const { return state() == TevraCommStreaming; }

    // The acquisition thread's side.
    void awaitStart();       // the thread is idle until a start (or a start's wake-up left over)
    void acknowledgeStop();  // the thread has left its stream

    // The request threads' side (tevraRun.cpp's chnlStart and chnlStopAll).
    void start();
    // Begins a stop: runMtx stays held until finishStop. False (and nothing held) when the
    // channel is not streaming.
    bool beginStop();
    bool awaitAcknowledgement(double seconds);  // true once the thread acknowledged the stop
    void finishStop(bool acknowledged);

private:
    std::atomic<TevraCommState> state_{TevraCommIdle};
    epicsEvent syncStart;                // a start releases the idle thread
    epicsEventId syncStop = nullptr;     // the thread's acknowledgement; only while a stop waits
    epicsMutex runMtx TEVRA_EPICS_MUTEX_WHERE;
    epicsMutex mtx TEVRA_EPICS_MUTEX_WHERE;
};

void chnlThread(void *arg);  // the channel's acquisition thread (tevraThread.cpp)
void chnlStart(Tevra digi);
void chnlStop(Tevra digi, int val);
void chnlStopAll(Tevra *digis, int n);  // stops n channels (at most all) together

// Why the stop signal cannot break the thread's read (no handler, ignored, or restarting
// reads), or nullptr when it can.
const char *unstoppableWhy();
void signalThread(Tevra digi);  // SIGUSR1 to the channel's thread, out of its read
void acceptStopSignal();        // on the acquisition thread: unblocks SIGUSR1
// The operations table's set-up entry: installs the stop signal's action, unless the host uses
// SIGUSR1 already (then it says so and leaves the host's). -1 when it cannot be installed.
int sis8300_setup(const char *, uint32_t *, int *);
// Seconds between two signals of a thread that has not left its read yet.
constexpr double stopRetrySeconds = 1.0;
