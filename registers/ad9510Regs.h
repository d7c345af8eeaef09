// Register map of the two AD9510 clock distribution chips behind the SIS8300's serial port
// register 65: the port's words, and the chips' registers and fields as their data sheet names
// them.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace ad9510 {
// Chip register write words on card::ad9510Port: instance | address << 8 | data, bits 23..16
// zero.
constexpr uint32_t instance0 = 0x40000000;
constexpr uint32_t instance1 = 0x41000000;
constexpr uint32_t chipWriteMask = 0xFEFF0000;  // the bits that make a word a chip write
// Other words on the same port are no chip writes: sync control in bits 31 and 28 only. Board
// bring-up writes these two.
constexpr uint32_t controlBits = 0x90000000;
constexpr uint32_t portWordA = 0x10000000;
constexpr uint32_t portWordB = 0x90000000;

// Chip registers.
constexpr uint8_t serialConfig = 0x00;  // soft reset in bit 5
constexpr uint8_t regA0 = 0xA0;         // written 0x01 by bring-up; 0xA0, not 0x0A
constexpr uint8_t lvpecl0 = 0x3C, lvpecl1 = 0x3D, lvpecl2 = 0x3E, lvpecl3 = 0x3F;
constexpr uint8_t lvds4 = 0x40, lvds5 = 0x41, lvds6 = 0x42, lvds7 = 0x43;
constexpr uint8_t clockInputs = 0x45;
// Output n's divider: its cycle counts at dividerBase + 2n, its control register next.
constexpr uint8_t dividerBase = 0x48;
constexpr uint8_t divider4Cycles = 0x50, divider4Control = 0x51;
constexpr uint8_t divider5Cycles = 0x52, divider5Control = 0x53;
constexpr uint8_t divider6Cycles = 0x54, divider6Control = 0x55;
constexpr uint8_t divider7Cycles = 0x56, divider7Control = 0x57;
constexpr uint8_t functionSync = 0x58;
constexpr uint8_t updateRegisters = 0x5A;  // bit 0: transfer the buffered registers
constexpr unsigned outputs = 8;

// Their fields and values.
constexpr uint8_t softResetBit = 0x20;     // in serialConfig
constexpr uint8_t leaveSoftReset = 0x90;   // serialConfig as bring-up writes it
constexpr uint8_t enterSoftReset = leaveSoftReset | softResetBit;
constexpr uint8_t dividerBypass = 0x80;    // in a divider's control register
constexpr uint8_t updateNow = 0x01;        // in updateRegisters
constexpr unsigned bypassFrom = 256;       // a clkhl from here on bypasses the dividers
}  // namespace ad9510
