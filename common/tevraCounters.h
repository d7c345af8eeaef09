// The channel counters by name, one table for all who name them: what the report prints at
// level 1 and what records read through INP "@<channel> <name>" or, for a value the library
// keeps for all channels together, INP "@<name>". A record reads a value undefined until it
// exists. The card's sample clock of a channel is read by name too (clockValues). Shared by
// the library, the device support and the tests; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstring>

#include "tevraCommStats.h"

namespace tevracounters {

// Maps counter names to the code that takes their values out of a TevraCommStatsRec snapshot. A
// reader looks a name up with findCounter, fills a snapshot, then calls the entry's value and
// exists on it; the table is constant and holds no state of its own. devTevraComm splits this in
// two: it keeps the entry's address at record initialisation and calls both functions at each
// read. Scope decides whether an INP without a channel number is accepted, and Shown tells how the
// value is to be printed.
enum class Shown { Count, Rate, Code };  // integer, per second with one decimal, signed code
// A Shared name may still carry a channel: "0 queueOpen" reads channel 0's copy, while "queueOpen"
// alone takes the first channel that gives a snapshot. devTevraComm refuses a Channel name without
// a number.
enum class Scope { Channel, Shared };     // one channel's, or the same for all channels

// Whether a value exists yet in a snapshot.
inline bool always(const TevraCommStatsRec &)
{
    return true;
}
inline bool started(const TevraCommStatsRec &s)  // samples: 0 before the first start
{
    return s.samples != 0;
}
inline bool armed(const TevraCommStatsRec &s)  // armKind: -1 before the first start
{
    // Kind 0 is a real kind, so the test is for a negative value and not for zero.
    return s.armKind >= 0;
}
inline bool timedLastSecond(const TevraCommStatsRec &s)  // latencies: none without a timed read
{
    // Can turn false again: once latencyCount is back at 0, the three latencies go undefined while
    // latencyCount itself still reads as a plain 0.
    return s.latencyCount != 0;
}
inline bool readOnce(const TevraCommStatsRec &s)  // digiMinDiff above digiMaxDiff: no read yet
{
    // Equal bounds count as a value: 40 and 40 exist, 41 and 40 do not.
    return s.digiMinDiff <= s.digiMaxDiff;
}

// TEVRA_COUNTER fills the fields by position, so their order must be the same here and in the
// macro.
struct CounterDef {
    const char *name;
    Shown shown;
    Scope scope;
    // devTevraComm calls value first and sets UDF from exists afterwards, so value must be
    // callable on a snapshot for which exists is false.
    bool (*exists)(const TevraCommStatsRec &);
    // A double holds integers exactly up to 2^53. A longin then keeps the low 32 bits of the whole
    // part: 4294967297 reads as 1, and a rate of 12.7 as 12.
    double (*value)(const TevraCommStatsRec &);
    const char *meaning;
};

// Rows write shown and scope bare because the macro puts Shown:: and Scope:: before them, and expr
// must call the snapshot s, the lambda's parameter. The lambda captures nothing, which lets it
// convert to a plain function pointer.
#define TEVRA_COUNTER(name, shown, scope, exists, expr, meaning)                         \
    {name, Shown::shown, Scope::scope, exists,                                           \
     [](const TevraCommStatsRec &s) { return static_cast<double>(expr); }, meaning}

inline constexpr CounterDef counters[] = {
    TEVRA_COUNTER("state", Code, Channel, always, s.state,
                  "0 idle, 1 streaming, 2 stopping, 3 left in read"),
    TEVRA_COUNTER("samples", Count, Channel, started, s.samples,
                  "samples per acquisition"),
    TEVRA_COUNTER("reads", Count, Channel, always, s.reads,
                  "complete acquisitions read"),
    TEVRA_COUNTER("queuedBpm", Count, Channel, always, s.queued[0],
                  "kind 0 replies queued to the host"),
    TEVRA_COUNTER("queuedRed", Count, Channel, always, s.queued[1],
                  "kind 1 replies queued to the host"),
    TEVRA_COUNTER("queuedGrn", Count, Channel, always, s.queued[2],
                  "kind 2 replies queued to the host"),
    TEVRA_COUNTER("dropped", Count, Channel, always, s.dropped,
                  "acquisitions lost: queue full or closed"),
    TEVRA_COUNTER("poolWaits", Count, Channel, always, s.poolWaits,
                  "waits for a free packet"),
    TEVRA_COUNTER("shortReads", Count, Channel, always, s.shortReads,
                  "reads that gave part of an acquisition"),
    TEVRA_COUNTER("failedReads", Count, Channel, always, s.failedReads,
                  "reads that failed"),
    TEVRA_COUNTER("lastErrno", Code, Channel, always, s.lastErrno,
                  "errno of the latest failed read"),
    TEVRA_COUNTER("interruptedReads", Count, Channel, always, s.interruptedReads,
                  "reads broken off: a stop or a new count"),
    TEVRA_COUNTER("refusedArms", Count, Channel, always, s.refusedArms,
                  "arm requests the driver refused"),
    TEVRA_COUNTER("armKind", Code, Channel, armed, s.armKind,
                  "data kind last armed (-1: none yet)"),
    TEVRA_COUNTER("poolSize", Count, Channel, always, s.poolSize,
                  "packets in the pool"),
    TEVRA_COUNTER("poolFree", Count, Channel, always, s.poolFree,
                  "packets free"),
    TEVRA_COUNTER("poolQueued", Count, Channel, always, s.poolQueued,
                  "packets on the stream queue"),
    TEVRA_COUNTER("poolHeld", Count, Channel, always, s.poolHeld,
                  "packets held by the host"),
    TEVRA_COUNTER("readRate", Rate, Channel, always, s.readsPerSecond,
                  "acquisitions read per second"),
    TEVRA_COUNTER("queuedRate", Rate, Channel, always, s.queuedPerSecond,
                  "replies queued per second"),
    TEVRA_COUNTER("dropRate", Rate, Channel, always, s.droppedPerSecond,
                  "acquisitions dropped per second"),
    TEVRA_COUNTER("latencyCount", Count, Channel, always, s.latencyCount,
                  "kind 0 reads timed, last second"),
    TEVRA_COUNTER("latencyMin", Count, Channel, timedLastSecond, s.latencyMin,
                  "trigger to read, minimum, last second"),
    TEVRA_COUNTER("latencyMean", Count, Channel, timedLastSecond, s.latencyMean,
                  "trigger to read, mean, last second"),
    TEVRA_COUNTER("latencyMax", Count, Channel, timedLastSecond, s.latencyMax,
                  "trigger to read, maximum, last second"),
    TEVRA_COUNTER("digiMinDiff", Count, Shared, readOnce, s.digiMinDiff,
                  "trigger to read, minimum, all channels"),
    TEVRA_COUNTER("digiMaxDiff", Count, Shared, readOnce, s.digiMaxDiff,
                  "trigger to read, maximum, all channels"),
    TEVRA_COUNTER("queueHigh", Count, Shared, always, s.queueHeld[0],
                  "stream queue, high priority, held"),
    TEVRA_COUNTER("queueLow", Count, Shared, always, s.queueHeld[1],
                  "stream queue, low priority, held"),
    TEVRA_COUNTER("queueHighMax", Count, Shared, always, s.queueHigh[0],
                  "stream queue, high priority, most held"),
    TEVRA_COUNTER("queueLowMax", Count, Shared, always, s.queueHigh[1],
                  "stream queue, low priority, most held"),
    TEVRA_COUNTER("queueOpen", Code, Shared, always, s.queueOpen,
                  "stream queue open (1) or closed (0)"),
    TEVRA_COUNTER("queueHighSize", Count, Shared, always, s.queueSize[0],
                  "stream queue, high priority, capacity"),
    TEVRA_COUNTER("queueLowSize", Count, Shared, always, s.queueSize[1],
                  "stream queue, low priority, capacity"),
    TEVRA_COUNTER("discarded", Count, Channel, always, s.discarded,
                  "queued, freed by a close of the stream"),
    TEVRA_COUNTER("poolWaitTime", Count, Channel, always, s.poolWaitTime,
                  "microseconds without a free packet"),
    TEVRA_COUNTER("poolWaitLongest", Count, Channel, always, s.poolWaitLongest,
                  "longest such wait, microseconds"),
};

#undef TEVRA_COUNTER

// The card's sample clock of a channel, read by name as the counters are (INP "@<channel>
// <name>"); the report prints them after the counters at level 1.
struct ClockDef {
    const char *name;
    Shown shown;
    double (*value)(const TevraCommClockRec &);
    const char *meaning;
};

#define TEVRA_CLOCK_VALUE(name, shown, expr, meaning)                                     \
    {name, Shown::shown, [](const TevraCommClockRec &c) { return static_cast<double>(expr); }, \
     meaning}

inline constexpr ClockDef clockValues[] = {
    TEVRA_CLOCK_VALUE("clockHz", Count, c.clockHz, "digitizer clock, Hz"),
    TEVRA_CLOCK_VALUE("clockSource", Code, c.source, "0 on-board, 1 Si5326, 2 unknown"),
    TEVRA_CLOCK_VALUE("clockState", Code, c.state,
                      "0 on-board, 1 locked, 2 no reference, 3 not locked, 4 unknown"),
    TEVRA_CLOCK_VALUE("stall", Code, c.stall,
                      "0 not streaming, 1 starting, 2 acquiring, 3 none, 4 no clock"),
};

#undef TEVRA_CLOCK_VALUE

inline const ClockDef *findClockValue(const char *name)
{
    for (const ClockDef &c : clockValues)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// The match is exact and case-sensitive. The result points into the constant table, so it stays
// valid for the whole run and must not be freed.
inline const CounterDef *findCounter(const char *name)
{
    // The first match wins, so a second row with the same name would never be found.
    for (const CounterDef &c : counters)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

}  // namespace tevracounters
