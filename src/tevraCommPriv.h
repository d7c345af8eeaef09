// Internals of the host link and protocol engine, shared with the tests: the channel record as
// its parts make it, the channel table, the stream queue and the request timestamp record.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "epicsThread.h"
#include "linkora.h"
#include "msgQ.h"
#include "tevra.h"
#include "tevraCacheLinePriv.h"
#include "tevraCommStats.h"
#include "tevraCountPriv.h"
#include "tevraPktPriv.h"
#include "tevraPoolPriv.h"
#include "tevraRunPriv.h"
#include "tevraStatsPriv.h"

// One configured host channel: what configuration set, and the parts that own the rest.
//
// Threads: the configuring thread (tevraCommConfig) builds the record before it is published in
// tevras and writes the fields below only then; after that, request threads start and stop the
// channel (run) and change its sample count (count), the channel's acquisition thread
// (tevraThread.cpp) reads into packets from its pool and writes the counters (stats), and any
// thread gives packets back to the pool. Each part says who writes what and under which lock.
// Locks, in this order: run's runMtx before run's mtx; the count's lock and the card lock
// (cards::lockOf) are never taken with those nor with each other.
// No two records share a cache line, and the pool's free list, which the acquisition thread
// and the host's receive thread write on every packet, has one of its own between the fields
// the thread only reads and the count and counters it writes.
struct alignas(tevraCacheLine) TevraRec_ {
    // Set by the configuring thread, read by all.
    char *devnam;                       // own copy of the device file name
    int fd;                             // open device; -1 until opened
    unsigned chnl;                      // host channel number, its index in tevras
    int kindMax;                        // highest data kind cycled to: 0 or 2
    Sis8300ChannelSel channelSelector;  // the digitizer channels acquired
    unsigned clockHz;                   // the digitizer clock configured
    epicsThreadId tid;                  // the acquisition thread
    TevraRun run;                       // tevraRunPriv.h
    TevraPool pool;                     // tevraPoolPriv.h
    TevraCount count;                   // tevraCountPriv.h
    TevraStatsRec stats;                // tevraStatsPriv.h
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
