// The cards the library works on, known by their device identity, not the path that opened
// them: which host channel a card serves, and the card lock, under which a bring-up or a clock
// probe runs its whole chip sequence.
// SPDX-License-Identifier: MIT
#pragma once

#include <mutex>

namespace cards {

// Claims the card open on fd for host channel chnl: true, or false with the channel that
// already serves it in *owner. A channel holds one claim; a new one replaces its old.
bool claim(int fd, unsigned chnl, unsigned *owner);
// The channel gives its card up (its configuration failed).
void release(unsigned chnl);

// The card's lock for a whole chip sequence; cards may share one, never a card two.
std::mutex &lockOf(int fd);

}  // namespace cards
