// The card's sample clock as the records and the report see it: what tevraCommGetClock gives,
// and the report's words for it.
// SPDX-License-Identifier: MIT
#pragma once

#include "tevraCommStats.h"

namespace clockstate {

// Why the card's clock stops a channel, as the report says it; nullptr when it does not.
const char *troubleText(TevraCommClockState state);
// Why a streaming channel acquired nothing over the last second; nullptr when it did or is not
// streaming (a missing sample clock the clock's own line says).
const char *stallText(TevraCommStall stall);

}  // namespace clockstate
