/* libtevraComm diagnostics: what each configured channel is doing, as counters the library
 * keeps while it streams, and the report that prints them. C-compatible.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraCommStats_H
#define INC_tevraCommStats_H

#include <stdint.h>

#include "drvKestLinkora.h"
#include "tevraAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TEVRA_COMM_CHANNELS 25 /* host channels 0..24 */
#define TEVRA_COMM_KINDS 3     /* data kinds 0..2 */

typedef enum TevraCommState_ {
    TevraCommIdle = 0,      /* the acquisition thread waits for a start */
    TevraCommStreaming = 1, /* it reads, queues and re-arms */
    TevraCommStopping = 2,  /* a stop waits for the thread to leave its read */
    TevraCommLeftInRead = 3 /* a stop gave up waiting: the thread is still inside its read (the
                               stop signal cannot break it) and goes idle when the read ends */
} TevraCommState;

/* One channel's counters. Every snapshot is consistent in itself: reads = queued (all kinds) +
 * dropped, and every queued packet is either received by the host or discarded by a close of
 * the stream socket, so that once the queue is empty reads = received + dropped + discarded.
 * Counts run from configuration on and are never reset; figures
 * "over the last second" cover the acquisition thread's latest complete window of at least one
 * second, and read 0 once that window is more than a second older than its own length.
 * Latencies are in the host's hardware time units (drvKestLinkoraHWTime; microseconds since
 * the trigger with the stand-in host). */
typedef struct TevraCommStatsRec_ {
    uint64_t reads;                      /* complete acquisitions read from the card */
    uint64_t queued[TEVRA_COMM_KINDS];   /* replies put on the stream queue, per data kind */
    uint64_t dropped;                    /* complete acquisitions lost: queue full or closed */
    uint64_t discarded; /* queued when the stream socket closed: freed by the close, never received */
    uint64_t poolWaits;                  /* waits for a free packet (up to 5 s each) */
    uint64_t poolWaitTime; /* microseconds spent waiting for a free packet */
    uint64_t poolWaitLongest; /* the longest such wait, microseconds */
    uint64_t shortReads;                 /* reads that returned part of an acquisition */
    uint64_t failedReads;                /* reads that failed (interruptions aside) */
    int lastErrno;                       /* errno of the latest failed read; 0: none yet */
    uint64_t interruptedReads; /* reads a signal broke off: one per stop or count change, normally */
    uint64_t refusedArms;                /* arm requests the driver refused */
    int armKind;                         /* data kind last armed; -1 before the first start */
    TevraCommState state;
    unsigned samples;                    /* samples per acquisition; 0 before the first start */
    unsigned poolSize;                   /* packets in the channel's pool */
    unsigned poolFree;                   /* on the free list */
    unsigned poolQueued;                 /* on the stream queue */
    unsigned poolHeld;                   /* held by the host (stream and status replies) */
    double readsPerSecond;               /* over the last second */
    double queuedPerSecond;
    double droppedPerSecond;
    uint32_t latencyCount;               /* kind-0 reads timed over the last second */
    DrvKestLinkoraHWTime latencyMin;     /* trigger to read, over the last second */
    DrvKestLinkoraHWTime latencyMax;
    DrvKestLinkoraHWTime latencyMean;
    DrvKestLinkoraHWTime digiMinDiff;    /* the same since start-up, all channels together */
    DrvKestLinkoraHWTime digiMaxDiff;
    unsigned queueOpen;                  /* 1 while the stream socket (and its queue) is open */
    unsigned queueHeld[2];               /* stream queue, all channels: [0] high, [1] low */
    unsigned queueHigh[2];               /* its high-water marks since the socket first opened */
    unsigned queueSize[2];               /* its capacities */
} TevraCommStatsRec, *TevraCommStats;

/* Fills *out for host channel chnl: 0, or -1 when the channel is not configured or out is
 * NULL. Walks the channel's free list and the stream queue while they change, without holding
 * up the streaming path; no counter of a snapshot is below the same counter of an earlier one. */
TEVRA_API int tevraCommGetStats(unsigned chnl, TevraCommStatsRec *out);

/* The sample clock of a channel's card, as its clock-source register and the Si5326's status
 * registers show it. */
typedef enum TevraCommClockState_ {
    TevraCommClockOnBoard = 0,     /* the card runs on its on-board oscillator */
    TevraCommClockLocked = 1,      /* the Si5326 has its reference and is locked */
    TevraCommClockNoReference = 2, /* the Si5326 has no reference (LOSX_INT) */
    TevraCommClockNotLocked = 3,   /* the Si5326 is not locked (LOL_INT) */
    TevraCommClockUnknown = 4      /* the clock source or the Si5326's status could not be read */
} TevraCommClockState;

/* Whether a streaming channel acquired over the last second, and why not where the card shows
 * it. */
typedef enum TevraCommStall_ {
    TevraCommNotStreaming = 0,  /* idle or stopping */
    TevraCommStarting = 1,      /* streaming for less than a second: too soon to tell */
    TevraCommAcquiring = 2,     /* acquisitions over the last second */
    TevraCommNoAcquisition = 3, /* none: no trigger, or no sample clock */
    TevraCommNoSampleClock = 4  /* none, and the Si5326 shows no reference or no lock */
} TevraCommStall;

/* What makes it: register 64 as bring-up set it. */
typedef enum TevraCommClockSource_ {
    TevraCommSourceOnBoard = 0,
    TevraCommSourceSi5326 = 1,
    TevraCommSourceUnknown = 2 /* the register could not be read, or holds neither setting */
} TevraCommClockSource;

typedef struct TevraCommClockRec_ {
    unsigned clockHz; /* the digitizer clock the channel was configured for */
    TevraCommClockSource source;
    TevraCommClockState state;
    TevraCommStall stall;
} TevraCommClockRec;

/* Fills *out for host channel chnl: 0, or -1 when the channel is not configured or out is
 * NULL. The card's registers are read at most once a second per card, under the card lock;
 * calls in between give that reading again. */
TEVRA_API int tevraCommGetClock(unsigned chnl, TevraCommClockRec *out);

/* Prints the report of every configured channel on standard output: level 0 one line per
 * channel, 1 every counter, 2 also the card's registers read back. */
TEVRA_API void tevraCommReport(int level);

#ifdef __cplusplus
}
#endif

#endif
