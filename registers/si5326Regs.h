// Register map of the Si5326 clock multiplier behind the SIS8300's serial port register 66: the
// port's instruction words, and the chip's registers and fields as its data sheet names them.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace si5326 {
// Port words on card::si5326Port: bits 31..16 zero, the instruction in bits 15..8, the address
// or data byte in bits 7..0. Read back, bit 31 shows the port busy, bits 7..0 the byte read.
constexpr uint32_t setAddress = 0x0000;      // | chip register address
constexpr uint32_t writeData = 0x4000;       // | data byte
constexpr uint32_t writeIncrement = 0x6000;  // | data byte; the address then counts up
constexpr uint32_t readData = 0x8000;
constexpr uint32_t readIncrement = 0xA000;   // the address then counts up
constexpr uint32_t wordBits = 0xFFFF;        // instruction and byte
constexpr uint32_t instructionBits = 0xFF00;
constexpr uint32_t byteBits = 0x00FF;
constexpr uint32_t portBusy = 0x80000000;

// Chip registers.
constexpr uint8_t control0 = 0;         // FREE_RUN in bit 6
constexpr uint8_t bwsel = 2;            // BWSEL_REG in bits 7..4
constexpr uint8_t autosel = 4;          // AUTOSEL_REG, HIST_DEL
constexpr uint8_t n1hs = 25;            // N1_HS in bits 7..5
constexpr uint8_t nc1ls = 31;           // NC1_LS: 20 bits in 31..33, most significant first
constexpr uint8_t nc2ls = 34;           // NC2_LS: 20 bits in 34..36
constexpr uint8_t n2 = 40;              // N2_HS and N2_LS: 24 bits in 40..42
constexpr uint8_t n31 = 43;             // N31: 19 bits in 43..45
constexpr uint8_t n32 = 46;             // N32: 19 bits in 46..48
constexpr uint8_t losStatus = 129;      // LOSX_INT in bit 0, LOS2_INT in bit 2
constexpr uint8_t lolStatus = 130;      // LOL_INT in bit 0
constexpr uint8_t resetControl = 136;   // RST_REG in bit 7, ICAL in bit 6

// Their fields and values.
constexpr uint8_t freeRun = 0x40;        // in control0
constexpr uint8_t bwselLowNibble = 0x02; // in bwsel, below BWSEL_REG
constexpr uint8_t autoselValue = 0x92;
constexpr uint8_t losxInt = 0x01;        // in losStatus
constexpr uint8_t los2Int = 0x04;        // in losStatus
constexpr uint8_t lolInt = 0x01;         // in lolStatus
constexpr uint8_t rstReg = 0x80;         // in resetControl
constexpr uint8_t ical = 0x40;           // in resetControl
constexpr uint32_t n2Wideband = 0xC00000;  // N2 word of wideband mode: this | N2_LS
}  // namespace si5326
