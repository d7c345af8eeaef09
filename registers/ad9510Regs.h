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
constexpr uint32_t chipWrite(unsigned instance, uint8_t addr, uint8_t value)
{
    return (instance ? instance1 : instance0) | static_cast<uint32_t>(addr) << 8 | value;
}
// Other words on the same port are no chip writes: sync control in bits 31 and 28 only. Board
// bring-up writes bit 28 alone, then both.
constexpr uint32_t controlBit28 = 0x10000000;
constexpr uint32_t controlBit31 = 0x80000000;
constexpr uint32_t controlBits = controlBit31 | controlBit28;

// Chip registers.
constexpr uint8_t serialConfig = 0x00;  // soft reset in bit 5
constexpr uint8_t regA0 = 0xA0;         // 0xA0, not 0x0A
// Output n's driver: LVPECL for outputs 0..3, LVDS/CMOS for outputs 4..7.
constexpr uint8_t lvpeclOutput(unsigned n) { return static_cast<uint8_t>(0x3C + n); }
constexpr uint8_t lvdsOutput(unsigned n) { return static_cast<uint8_t>(0x40 + (n - 4)); }
constexpr uint8_t clockInputs = 0x45;
// Output n's divider (n 0..7): its cycle counts, and its bypass and control register.
constexpr uint8_t dividerCycles(unsigned n) { return static_cast<uint8_t>(0x48 + 2 * n); }
constexpr uint8_t dividerControl(unsigned n) { return static_cast<uint8_t>(0x49 + 2 * n); }
constexpr uint8_t functionSync = 0x58;
constexpr uint8_t updateRegisters = 0x5A;  // bit 0: transfer the buffered registers
constexpr unsigned outputs = 8;

// Their fields and values.
constexpr uint8_t softResetBit = 0x20;     // in serialConfig
constexpr uint8_t leaveSoftReset = 0x90;   // serialConfig as bring-up writes it
constexpr uint8_t enterSoftReset = leaveSoftReset | softResetBit;
constexpr uint8_t dividerBypass = 0x80;    // in a divider's control register
constexpr uint8_t updateNow = 0x01;        // in updateRegisters
// The settings bring-up writes.
constexpr uint8_t regA0Setting = 0x01;
constexpr uint8_t lvpeclSetting = 0x0B;        // LVPECL outputs 0..3
constexpr uint8_t lvdsSetting = 0x02;          // LVDS/CMOS outputs 4..7
constexpr uint8_t clockInputsSetting = 0x1D;
constexpr uint8_t functionSyncSetting = 0x22;
constexpr uint8_t output4Bypassed = dividerBypass | 0x40;  // instance 1's output 4, any clkhl
constexpr unsigned bypassFrom = 256;       // a clkhl from here on bypasses the dividers
}  // namespace ad9510
