// The channel counters by name: what the report prints at level 1 and what records read
// through INP "@<channel> <name>". One table for both.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstring>

#include "tevraCommStats.h"

namespace tevracounters {

// Ties a text name to a function that pulls one number out of a TevraCommStatsRec. A caller looks
// a row up with findCounter, or walks the table, then passes its own record to the row's value
// function and prints the double as Shown tells it. No statistics are held here and the table is
// constant, so lookups need no lock.
enum class Shown { Count, Rate, Code };  // integer, per second with one decimal, signed code

// value is a plain function pointer, so it can carry no state and must take everything from the
// record passed in. Every field comes back as a double, which holds integers exactly up to 2^53.
struct CounterDef {
    const char *name;
    Shown shown;
    double (*value)(const TevraCommStatsRec &);
    const char *meaning;
};

// expr must be written in terms of s, the lambda's parameter, and shown is a bare enumerator name.
// The lambda captures nothing, which lets it convert to the function pointer: the queuedRed row
// becomes a function returning s.queued[1] as a double, marked Shown::Count.
#define TEVRA_COUNTER(name, shown, expr, meaning) \
    {name, Shown::shown, [](const TevraCommStatsRec &s) { return static_cast<double>(expr); }, \
     meaning}

// Names must stay unique, since a lookup stops at the first match. Row names and field names
// differ in places: queueHigh reads queueHeld[0], while the field queueHigh[0] feeds queueHighMax.
inline constexpr CounterDef counters[] = {
    TEVRA_COUNTER("state", Code, s.state, "0 idle, 1 streaming, 2 stopping, 3 left in read"),
    TEVRA_COUNTER("samples", Count, s.samples, "samples per acquisition"),
    TEVRA_COUNTER("reads", Count, s.reads, "complete acquisitions read"),
    TEVRA_COUNTER("queuedBpm", Count, s.queued[0], "kind 0 replies queued to the host"),
    TEVRA_COUNTER("queuedRed", Count, s.queued[1], "kind 1 replies queued to the host"),
    TEVRA_COUNTER("queuedGrn", Count, s.queued[2], "kind 2 replies queued to the host"),
    TEVRA_COUNTER("dropped", Count, s.dropped, "acquisitions lost: queue full or closed"),
    TEVRA_COUNTER("poolWaits", Count, s.poolWaits, "waits for a free packet"),
    TEVRA_COUNTER("shortReads", Count, s.shortReads, "reads that gave part of an acquisition"),
    TEVRA_COUNTER("failedReads", Count, s.failedReads, "reads that failed"),
    TEVRA_COUNTER("lastErrno", Code, s.lastErrno, "errno of the latest failed read"),
    TEVRA_COUNTER("interruptedReads", Count, s.interruptedReads, "reads broken off by a stop"),
    TEVRA_COUNTER("refusedArms", Count, s.refusedArms, "arm requests the driver refused"),
    TEVRA_COUNTER("armKind", Code, s.armKind, "data kind last armed (-1: none yet)"),
    TEVRA_COUNTER("poolSize", Count, s.poolSize, "packets in the pool"),
    TEVRA_COUNTER("poolFree", Count, s.poolFree, "packets free"),
    TEVRA_COUNTER("poolQueued", Count, s.poolQueued, "packets on the stream queue"),
    TEVRA_COUNTER("poolHeld", Count, s.poolHeld, "packets held by the host"),
    TEVRA_COUNTER("readRate", Rate, s.readsPerSecond, "acquisitions read per second"),
    TEVRA_COUNTER("queuedRate", Rate, s.queuedPerSecond, "replies queued per second"),
    TEVRA_COUNTER("dropRate", Rate, s.droppedPerSecond, "acquisitions dropped per second"),
    TEVRA_COUNTER("latencyCount", Count, s.latencyCount, "kind 0 reads timed, last second"),
    TEVRA_COUNTER("latencyMin", Count, s.latencyMin, "trigger to read, minimum, last second"),
    TEVRA_COUNTER("latencyMean", Count, s.latencyMean, "trigger to read, mean, last second"),
    TEVRA_COUNTER("latencyMax", Count, s.latencyMax, "trigger to read, maximum, last second"),
    TEVRA_COUNTER("digiMinDiff", Count, s.digiMinDiff, "trigger to read, minimum, all channels"),
    TEVRA_COUNTER("digiMaxDiff", Count, s.digiMaxDiff, "trigger to read, maximum, all channels"),
    TEVRA_COUNTER("queueHigh", Count, s.queueHeld[0], "stream queue, high priority, held"),
    TEVRA_COUNTER("queueLow", Count, s.queueHeld[1], "stream queue, low priority, held"),
    TEVRA_COUNTER("queueHighMax", Count, s.queueHigh[0], "stream queue, high priority, most held"),
    TEVRA_COUNTER("queueLowMax", Count, s.queueHigh[1], "stream queue, low priority, most held"),
    TEVRA_COUNTER("queueOpen", Code, s.queueOpen, "stream queue open (1) or closed (0)"),
    TEVRA_COUNTER("queueHighSize", Count, s.queueSize[0], "stream queue, high priority, capacity"),
    TEVRA_COUNTER("queueLowSize", Count, s.queueSize[1], "stream queue, low priority, capacity"),
    TEVRA_COUNTER("discarded", Count, s.discarded, "queued, freed by a close of the stream"),
    TEVRA_COUNTER("poolWaitTime", Count, s.poolWaitTime, "microseconds without a free packet"),
    TEVRA_COUNTER("poolWaitLongest", Count, s.poolWaitLongest, "longest such wait, microseconds"),
};

#undef TEVRA_COUNTER

// Compares whole names, case included, so name must be a non-null, terminated string. The result
// points into the table and stays valid for the life of the program.
inline const CounterDef *findCounter(const char *name)
{
    // Taken by reference, because the address of c is returned; a copy would leave it dangling.
    for (const CounterDef &c : counters)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    // An unknown name gives null, so callers must test before using the row.
    return nullptr;
}

}  // namespace tevracounters
