// The hardware layer's face for the rest of the library: the register maps of the card and of
// the chips behind its serial ports (registers/, shared with the simulated card), the arm mode
// of each data kind, one register read, one Si5326 register read and board bring-up.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "ad9510Regs.h"
#include "adcRegs.h"
#include "si5326Regs.h"
#include "sis8300Regs.h"
#include "sis8300_defs.h"
#include "tevra.h"
#include "tevraArmModes.h"

namespace card {
// The driver's arm mode for data kind 0, 1 or 2; the idle mode for any other kind.
constexpr int32_t armMode(int kind)
{
    switch (kind) {
    case 0: return TEVRA_ARM_BPM;
    case 1: return TEVRA_ARM_CAL_RED;
    case 2: return TEVRA_ARM_CAL_GRN;
    default: return TEVRA_ARM_IDLE;
    }
}

// One register read for the library outside the hardware layer (the diagnostics report);
// a failed request is reported and reads 0.
uint32_t read(int fd, unsigned off);
// One Si5326 status flag (bits mask of register addr) as bring-up checks it: whole readings,
// each with its own set-address word, until two agree, so that a word the port lost cannot
// flip it; busy spells and failed accesses tried again (without the card's lock, which the
// caller holds). False when it could not be read, else the flag in *set. Prints nothing.
bool si5326Flag(int fd, uint8_t addr, uint8_t mask, bool *set);

// Board bring-up as tevraSetup makes it (without the card's lock, which the caller holds), and
// what a failed one left on the card: untouched, unclocked (the Si5326 reset and the AD9510s
// held in soft reset), or half set up when even that could not be done.
enum class BringUp { Done, Untouched, Unclocked, HalfSetUp };
BringUp bringUp(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig);
}  // namespace card
