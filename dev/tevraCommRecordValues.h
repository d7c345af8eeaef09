// What devTevraComm knows of a counter beyond the counters table: whether the library keeps it
// for all channels together (INP "@<name>", no channel) and whether it exists yet (a record
// reads it undefined until then). A counter not listed is one channel's and always exists.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstring>

#include "tevraCommStats.h"

namespace tevrarecords {

enum class Scope { Channel, Shared };

struct RecordValue {
    const char *name;
    Scope scope;
    bool (*exists)(const TevraCommStatsRec &);
};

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
    return s.armKind >= 0;
}
inline bool timedLastSecond(const TevraCommStatsRec &s)  // latencies: none without a timed read
{
    return s.latencyCount != 0;
}
inline bool readOnce(const TevraCommStatsRec &s)  // digiMinDiff above digiMaxDiff: no read yet
{
    return s.digiMinDiff <= s.digiMaxDiff;
}

inline constexpr RecordValue recordValues[] = {
    {"samples", Scope::Channel, started},
    {"armKind", Scope::Channel, armed},
    {"latencyMin", Scope::Channel, timedLastSecond},
    {"latencyMean", Scope::Channel, timedLastSecond},
    {"latencyMax", Scope::Channel, timedLastSecond},
    {"digiMinDiff", Scope::Shared, readOnce},
    {"digiMaxDiff", Scope::Shared, readOnce},
    {"queueOpen", Scope::Shared, always},
    {"queueHigh", Scope::Shared, always},
    {"queueLow", Scope::Shared, always},
    {"queueHighMax", Scope::Shared, always},
    {"queueLowMax", Scope::Shared, always},
    {"queueHighSize", Scope::Shared, always},
    {"queueLowSize", Scope::Shared, always},
};

inline constexpr RecordValue channelValue = {nullptr, Scope::Channel, always};

// The entry of the counter called name; channelValue when none lists it.
inline const RecordValue &findRecordValue(const char *name)
{
    for (const RecordValue &v : recordValues)
        if (std::strcmp(v.name, name) == 0)
            return v;
    return channelValue;
}

}  // namespace tevrarecords
