// The channel record: what configuration sets, and the parts that own the rest (run control,
// packet pool, sample count, counters).
// SPDX-License-Identifier: MIT
#pragma once

#include "epicsThread.h"
#include "tevra.h"
#include "tevraCacheLinePriv.h"
#include "tevraCountPriv.h"
#include "tevraPoolPriv.h"
#include "tevraRunPriv.h"
#include "tevraStatsPriv.h"

// One configured host channel.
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
