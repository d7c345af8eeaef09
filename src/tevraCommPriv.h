// Internals of the host link and protocol engine, shared with the tests: the channel record,
// the channel table, the packet pool, run control and the request timestamp record.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "epicsEvent.h"
#include "epicsMutex.h"
#include "epicsThread.h"
#include "kestProto.h"
#include "kestStream.h"
#include "linkora.h"
#include "msgQ.h"
#include "tevra.h"
#include "tevraCommStats.h"
#include "tevraPktPriv.h"
#include "tevraStatsPriv.h"

// Records and their busiest fields start cache lines of their own, so that what one thread
// writes does not take away from another processor what it only reads: the free list, written
// by the acquisition thread and the host's receive thread on every packet, sits alone between
// the fields the acquisition thread reads on every packet; no two records share a line.
constexpr size_t tevraCacheLine = 64;

// One configured host channel.
//
// Threads: the configuring thread (tevraCommConfig) writes every field before the record is
// published in tevras; after that, the host's request threads start and stop the channel and
// program its sample count (tevraDispatch.cpp, tevraThread.cpp), the channel's acquisition
// thread reads into packets and writes the counters (tevraThread.cpp, tevraStats.cpp), and the
// host's receive thread gives packets back (tevraPool.cpp); anyone may read a snapshot.
//
// Locks, in this order: runMtx before mtx; the card lock (cards::lockOf) is never taken with
// either. runMtx gives one start or stop of the channel at a time and is held by a stop until
// the thread has acknowledged it. mtx guards the writes of running, syncStop, leftInRead and of
// the sample count (nbytes with countChanges), and is held by a count change until the card
// is reprogrammed; the acquisition thread takes it only to acknowledge a stop and to wait for a
// count being programmed. The packet pool takes no lock:
// the free list and the reference counts are atomics, and poolWaiting with syncWake make the
// thread's wait for a free packet (tevraPool.cpp).
struct alignas(tevraCacheLine) TevraRec_ {
    // Set by the configuring thread, read by all.
    char *devnam;                          // own copy of the device file name
    int fd;                                // open device; -1 until opened
    unsigned chnl;                         // host channel number, its index in tevras
    epicsMutexId mtx;                      // guards run-state changes and the sample count
    // Run state: written under runMtx and mtx by request threads; read unlocked by the
    // acquisition thread and by snapshots.
    std::atomic<int> running;              // 1 while streaming
    epicsEventId syncStart;                // a start releases the idle thread
    std::atomic<epicsEventId> syncStop;    // set only while a stop waits for the thread
    epicsMutexId runMtx;                   // one start or stop of the channel at a time
    // Waited on by the acquisition thread for a free packet; signalled by whoever gives a
    // packet back (when poolWaiting) and by a stop.
    epicsEventId syncWake;
    // Set by a stop that gave up, cleared by the thread's acknowledgement, both under mtx.
    std::atomic<bool> leftInRead;          // the thread is still in its read
    // Free packets, taken by the acquisition thread (and a status reply's request thread),
    // given back by any thread, all unlocked.
    alignas(tevraCacheLine) FreeList freeList;
    std::atomic<bool> poolWaiting;         // set by the thread while it waits for a free packet
    alignas(tevraCacheLine) epicsThreadId tid;  // the acquisition thread
    // The sample count, written by request threads under mtx and read unlocked by the
    // acquisition thread: nbytes is data bytes per acquisition (8 per sample); countChanges is
    // odd while the card's count is being changed, even once nbytes is the card's. Reads and
    // changes exclude each other (sequentially consistent, each side writes its own flag and
    // then looks at the other's): the thread sets inRead and reads only if countChanges is
    // even; a change makes countChanges odd and reprograms the card only once inRead is clear,
    // breaking the read off with the stop signal and waiting on readEnded, which the thread
    // signals when it leaves a read with a change waiting.
    std::atomic<size_t> nbytes;
    std::atomic<uint64_t> countChanges;
    std::atomic<bool> inRead;
    epicsEventId readEnded;
    // Set by the configuring thread, read by all.
    int kindMax;                           // highest data kind cycled to: 0 or 2
    Sis8300ChannelSel channelSelector;     // the digitizer channels acquired
    TevraStatsRec stats;                   // what the channel did; its writers are listed there
};

// Channel table (tevraConfig.cpp): an entry is published once, fully built, and never cleared.
extern std::atomic<Tevra> tevras[TEVRA_COMM_CHANNELS];

// The stream socket's queue (tevraSocket.cpp): made at its first open, shut while the socket
// is closed.
extern std::atomic<MsgQ> sckq;
// A packet counted queued that a close took from the queue, or passed before it was in its
// slot: back to its pool, counted discarded.
void discardQueued(LinkoraPkt pkt);

// Most recent request's timestamp words (network order) and transaction id, written by the
// request dispatch (tevraDispatch.cpp), read by the acquisition threads.
struct TimestampWords {
    uint32_t timestampHi;
    uint32_t timestampLo;
    uint32_t xid;
};
TimestampWords timestampRead();  // never waits on a writer

// Packet pool (tevraPool.cpp).
LinkoraPkt allocPkt(Tevra digi);  // a free packet with one reference, or NULL
class ChannelLog;
// The acquisition thread's take: a free packet, or NULL after a wait for one to come back,
// for a stop (allocPktWaitEnd) or for a few seconds.
LinkoraPkt allocPktWait(Tevra digi, ChannelLog &log);
void allocPktWaitEnd(Tevra digi);    // ends the thread's wait: a stop
void allocPktWaitReset(Tevra digi);  // drops a wake-up left by the last stop, at a start
void hdrInitAdd(TevraPkt h, Tevra digi);

// Packets on a channel's free list (for inspection: exact while no packet comes or goes).
inline int freeCount(Tevra digi)
{
    int n = 0;
    for (TevraPkt p = digi->freeList; p && n <= static_cast<int>(digi->stats.poolSize);
         p = reinterpret_cast<TevraPkt>(FreeList::nextOf(p)))
        ++n;
    return n;
}

// Acquisition thread and run control.
void chnlThread(void *arg);
void chnlStart(Tevra digi);
void chnlStop(Tevra digi, int val);
void chnlStopAll(Tevra *digis, int n);  // stops n channels (at most all) together
// For a count change (countChanges odd, mtx held): true once the thread is out of its read,
// broken off with the stop signal if need be; false after one line when the signal cannot
// break it and it does not end within a second by itself.
bool chnlReadEnded(Tevra digi);

// Registers the IOC shell command tevraCommReport.
void tevraReportRegister();
void tevraPrintVersion();  // one line: "libtevraComm <version>"

// The emulated sockets' descriptors.
constexpr int requestSocket = 0;
constexpr int streamSocket = 1;
constexpr int maxChannel = TEVRA_COMM_CHANNELS - 1;  // host channels 0..maxChannel

inline TevraPkt asPkt(LinkoraPkt p) { return static_cast<TevraPkt>(p); }
inline TevraPkt asPkt(TevraPktHdr h) { return reinterpret_cast<TevraPkt>(h); }
inline TevraPktHdr asHdr(TevraPkt p) { return &p->digiInfo; }

// The operations table's entries, not exported.
int sis8300_setup(const char *, uint32_t *, int *);
int sis8300_open(int port);
int sis8300_close(int fd);
int sis8300_connect(int, uint32_t, int);
int sis8300_send(int fd, void *buf_p, int len);
LinkoraPkt sis8300_recv(int fd, int timeout_ms);
void *sis8300_bufptr(LinkoraPkt pkt);
LinkoraPkt sis8300_alloc(int);
void sis8300_creatref(LinkoraPkt raw_pkt);
void sis8300_free(LinkoraPkt raw_pkt);
int sis8300_kestIoReq(int sd, int chnl, int type, uint32_t xid, uint32_t tsHi, uint32_t tsLo,
                      void *cmdData, LinkoraPkt *wantReply, int);
