// Stream accounting from a channel's public counters.
// SPDX-License-Identifier: MIT
#include "streamAccounts.h"

namespace streamaccounts {

// When the snapshot fails, out keeps whatever the caller had in it.
bool countsOf(unsigned chnl, Counts &out)
{
    TevraCommStatsRec s{};
    if (tevraCommGetStats(chnl, &s) != 0)
        return false;
    out.reads = s.reads;
    out.dropped = s.dropped;
    out.discarded = s.discarded;
    out.queued = s.poolQueued;
    out.held = s.poolHeld;
    out.free = s.poolFree;
    out.size = s.poolSize;
    out.state = s.state;
    return true;
}

Counts countsOf(unsigned chnl)
{
    Counts c;
    // The result can be ignored, as failure leaves c at its defaults.
    countsOf(chnl, c);
    return c;
}

Counts since(const Counts &now, const Counts &base)
{
    Counts d = now;
    // base must be the same channel's earlier snapshot: the subtraction is unsigned, so 3 - 5
    // would wrap to a huge count.
    d.reads = now.reads - base.reads;
    d.dropped = now.dropped - base.dropped;
    d.discarded = now.discarded - base.discarded;
    return d;
}

}  // namespace streamaccounts
