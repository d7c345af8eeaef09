// The card's register primitives and the hardware layer's one pause, as the chip sequences and
// bring-up use them: single requests, and the checked ones of a bring-up step.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace card {

// Reads register off into *val_p; false (after its message) when the request failed, *val_p
// then 0.
bool rrd_p(int fd, unsigned off, uint32_t *val_p);
// Register off, or 0 (after its message) when the request failed.
uint32_t rrd(int fd, unsigned off);
// Writes *val_p to register off; false (after its message) when the request failed.
bool rwr_p(int fd, unsigned off, uint32_t *val_p);
void rwr(int fd, unsigned off, uint32_t val);

// Every pause of the hardware layer, at least us microseconds: the pause installed through
// tevraclock::setChipPause, else a real sleep that a signal does not shorten.
void us_sleep(unsigned us);
constexpr unsigned ms = 1000;  // a millisecond in us_sleep's microseconds

// A bring-up's write or read whose request failed is made again, a few times in all. Writes
// word to register reg, pausing pauseUs after each write (the AD9510 and ADC ports have no busy
// bit: the pause spaces their words); false when no write went through.
bool writeTried(int fd, unsigned reg, uint32_t word, unsigned pauseUs = 0);
// Reads register reg into *value; false when no read went through.
bool readTried(int fd, unsigned reg, uint32_t *value);
// The line of a bring-up step whose register request failed after its tries.
void cardStepFailed(const char *step, unsigned reg);

}  // namespace card
