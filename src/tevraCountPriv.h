// A channel's sample count: the data bytes each acquisition reads, changed only together with
// the card's programming and never while the acquisition thread is in a read.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "epicsEvent.h"
#include "epicsMutex.h"
#include "tevraEpics.h"
#include "tevraSeqlockPriv.h"

struct TevraRec_;
typedef struct TevraRec_ *Tevra;

// Threads: request threads change the count (one at a time, under mtx, held until the card is
// reprogrammed); the acquisition thread reads with it; snapshots read it unlocked.
//
// Reads and changes exclude each other, each side writing its own flag and then, past a
// sequentially consistent fence, looking at the other's: the thread marks itself in its read
// and reads only if no change is under way (seq even); a change makes seq odd and reprograms
// the card only once the thread is out of its read, breaking the read off with the stop signal
// and waiting on readEnded, which the thread signals when it leaves a read with a change
// waiting. A thread that finds a change under way waits on mtx (EPICS's, which inherits
// priority: the thread runs at real-time priority above the request threads).
constexpr size_t tevraBytesPerSample = 8;

class TevraCount {
public:
    // Samples per acquisition; 0 before the first start.
    unsigned samples() const
    {
        return static_cast<unsigned>(nbytes.load(std::memory_order_relaxed) / tevraBytesPerSample);
    }

    // The acquisition thread's side: the count the card is programmed with, which no change
    // touches until leaveRead.
    size_t enterRead();
    void leaveRead();

    // A start's count for the channel: the card reprogrammed when it changed. 0, or -1 after
    // its line.
    int set(Tevra digi, uint32_t nsamples);

private:
    bool readEnded(Tevra digi);

    epicsMutex mtx TEVRA_EPICS_MUTEX_WHERE;
    SeqCount seq;
    std::atomic<size_t> nbytes{0};  // 0 until the first start
    std::atomic<bool> inRead{false};
    epicsEvent readEndedEvent;
};
