// Stream accounting shared by the fault tests, the soak and the soak bench: a channel's public
// counters, what they count over a span, and the balance every read must keep.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "tevraCommStats.h"

namespace streamaccounts {

// What the library counts of one channel's stream, from its public counters.
struct Counts {
    uint64_t reads = 0, dropped = 0, discarded = 0;
    unsigned queued = 0, held = 0, free = 0, size = 0;  // the pool's packets
    TevraCommState state = TevraCommIdle;

    // Once the stream queue is empty every read was received by the host, dropped (queue full
    // or closed) or discarded (queued when the stream socket closed), once: the reads that
    // received packets account for.
    uint64_t accounted(uint64_t received) const { return received + dropped + discarded; }
};

// The counters of host channel chnl; false when it is not configured.
bool countsOf(unsigned chnl, Counts &out);
Counts countsOf(unsigned chnl);  // zeros when it is not configured

// The reads, drops and discards counted since base (the pool's figures and state as now).
Counts since(const Counts &now, const Counts &base);

}  // namespace streamaccounts
