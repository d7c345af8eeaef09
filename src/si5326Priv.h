// The Si5326 clock multiplier as bring-up uses it: the settings' checks, programming with
// verification, a reset, and the probe of its reference and mode.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "tevra.h"

namespace card {

// True when the settings pass every check; else false after the first failing check's line.
// Touches no register.
bool si5326ParmsValid(const Si5326ParmsRec &p);

// Programs a checked record: reset, dividers written until the chip holds them all, then
// calibration, reference and lock checked (a calibration that ends unlocked made once more).
// The output frequency in Hz, or -1 after one line.
int64_t si5326_setup(int fd, Si5326Parms p);

// Resets the chip, its dividers and lock gone; a failure goes unreported.
void si5326Reset(int fd);

// Whether the chip sees its reference, and in which mode it answers (sis8300ClkDetect).
Si5326Mode si5326Probe(int fd);

}  // namespace card
