// The two AD9510 clock distribution chips as bring-up uses them: one chip register write, the
// programme of one instance, and the division ratio that programme sets.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace card {

// The port has no busy bit: this pause after each of its words spaces them.
constexpr unsigned ad9510PauseUs = 1;

// Writes chip register a of instance inst (any non-zero inst is 1) with the byte v, tried
// again while its request fails, each word followed by the port's pause; false when it never
// went through. Prints only the primitive's lines.
bool ad9510_wr(int fd, unsigned inst, uint8_t a, uint8_t v);

// Programs instance i: dividers from clkhl below 256, bypass from 256 on. false after one line
// when a word could not be written.
bool ad9510_setup(int fd, unsigned i, unsigned clkhl);

// The division ratio that clkhl sets: lo + hi + 2 below 256, else 1 (bypass).
unsigned ad9510Ratio(unsigned clkhl);

}  // namespace card
