// The hardware layer's face for the rest of the library: the register maps of the card and of
// the chips behind its serial ports (registers/, shared with the simulated card), one register
// read, one Si5326 register read and board bring-up.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "ad9510Regs.h"
#include "adcRegs.h"
#include "si5326Regs.h"
#include "sis8300Regs.h"
#include "tevra.h"

namespace card {
// One register read for the library outside the hardware layer (the diagnostics report);
// a failed request is reported and reads 0.
uint32_t read(int fd, unsigned off);
// One Si5326 register's byte through the serial port, busy spells and failed accesses tried
// again as in bring-up (without the card's lock, which the caller holds); false when it could
// not be read.
bool si5326Read(int fd, uint8_t addr, uint8_t *value);

// Board bring-up as tevraSetup makes it (without the card's lock, which the caller holds), and
// what a failed one left on the card: untouched, unclocked (the Si5326 reset and the AD9510s
// held in soft reset), or half set up when even that could not be done.
enum class BringUp { Done, Untouched, Unclocked, HalfSetUp };
BringUp bringUp(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig);
}  // namespace card
