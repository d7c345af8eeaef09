// Register maps of the SIS8300 card and of the chips behind its serial interfaces, as the
// hardware layer uses them. Card registers are 32-bit register numbers; chip registers are bytes.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "tevra.h"

namespace card {
constexpr unsigned firmwareOptions = 5;    // bit 2: no single-channel mode
constexpr unsigned triggerControl = 16;
constexpr unsigned channelEnables = 17;    // bit n-1 set: channel n left out; bit 11 external trigger
constexpr unsigned triggerInputs = 19;
constexpr unsigned clockSource = 64;
constexpr unsigned ad9510Port = 65;
constexpr unsigned si5326Port = 66;
constexpr unsigned adcPort = 72;
constexpr unsigned regionStartBase = 287;  // region start of digitizer channel n is at 287 + n
constexpr unsigned blockCount = 298;       // 16-sample blocks per channel, minus one
constexpr unsigned pretriggerDelay = 299;
constexpr unsigned qspiData = 1024;
constexpr unsigned rtmTrigger = 1029;
constexpr unsigned afeSignatureLow = 1276;
constexpr unsigned afeSignatureHigh = 1277;

// Bits and values of those registers.
constexpr uint32_t noSingleChannel = 0x4;        // in firmwareOptions
constexpr uint32_t allChannelsOut = 0x3FF;       // in channelEnables: ten channel bits set
constexpr uint32_t externalTrigger = 0x800;      // in channelEnables
constexpr uint32_t triggerInputsExternal = 0x100;
constexpr uint32_t triggerControlValue = 4;
constexpr uint32_t clockSi5326 = 0x53F;          // clockSource: Si5326 output
constexpr uint32_t clockOnBoard = 0x3F;          // clockSource: on-board 250 MHz oscillator
constexpr uint32_t rtmTriggerOn = 0x10;
constexpr long onBoardClockHz = 250000000;

constexpr unsigned regionStart(unsigned channel) { return regionStartBase + channel; }
constexpr unsigned samplesPerBlock = 16;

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

namespace si5326 {
// Serial port words on card::si5326Port.
constexpr uint32_t setAddress = 0x0000;  // | chip register address
constexpr uint32_t writeData = 0x4000;   // | data byte
constexpr uint32_t readData = 0x8000;
constexpr uint32_t portBusy = 0x80000000;

// Chip registers and their fields.
constexpr uint8_t control0 = 0;    // FREE_RUN
constexpr uint8_t bwsel = 2;       // BWSEL_REG in bits 7..4
constexpr uint8_t autosel = 4;     // AUTOSEL_REG, HIST_DEL
constexpr uint8_t n1hs = 25;       // N1_HS in bits 7..5
constexpr uint8_t nc1ls = 31;      // NC1_LS, three bytes from here, most significant first
constexpr uint8_t nc2ls = 34;      // NC2_LS
constexpr uint8_t n2 = 40;         // N2_HS and N2_LS, three bytes
constexpr uint8_t n31 = 43;        // N31, three bytes
constexpr uint8_t n32 = 46;        // N32
constexpr uint8_t losStatus = 129; // LOSX_INT, LOS2_INT
constexpr uint8_t lolStatus = 130; // LOL_INT
constexpr uint8_t reset = 136;     // RST_REG, ICAL

constexpr uint8_t freeRun = 0x40;
constexpr uint8_t bwselLowNibble = 0x02;
constexpr uint8_t autoselValue = 0x92;
constexpr uint8_t losxInt = 0x01;
constexpr uint8_t los2Int = 0x04;
constexpr uint8_t lolInt = 0x01;
constexpr uint8_t rstReg = 0x80;
constexpr uint8_t ical = 0x40;
constexpr uint32_t n2Wideband = 0xC00000;  // N2 word of wideband mode: this | N2_LS
}  // namespace si5326

namespace ad9510 {
// Chip register write words on card::ad9510Port: instance | address << 8 | data.
constexpr uint32_t instance0 = 0x40000000;
constexpr uint32_t instance1 = 0x41000000;
// Other words of board bring-up on the same card register; not chip writes.
constexpr uint32_t portWordA = 0x10000000;
constexpr uint32_t portWordB = 0x90000000;

constexpr uint8_t serialConfig = 0x00;
constexpr uint8_t regA0 = 0xA0;  // written 0x01 by bring-up; 0xA0, not 0x0A
constexpr uint8_t lvpecl0 = 0x3C, lvpecl1 = 0x3D, lvpecl2 = 0x3E, lvpecl3 = 0x3F;
constexpr uint8_t lvds4 = 0x40, lvds5 = 0x41, lvds6 = 0x42, lvds7 = 0x43;
constexpr uint8_t clockInputs = 0x45;
constexpr uint8_t divider4Cycles = 0x50, divider4Control = 0x51;
constexpr uint8_t divider5Cycles = 0x52, divider5Control = 0x53;
constexpr uint8_t divider6Cycles = 0x54, divider6Control = 0x55;
constexpr uint8_t divider7Cycles = 0x56, divider7Control = 0x57;
constexpr uint8_t functionSync = 0x58;
constexpr uint8_t updateRegisters = 0x5A;

constexpr uint8_t softReset = 0xB0;     // serialConfig with the soft reset bit
constexpr uint8_t noSoftReset = 0x90;
constexpr uint8_t dividerBypass = 0x80; // in a dividerNControl register
constexpr unsigned bypassFrom = 256;    // a clkhl from here on bypasses the dividers
}  // namespace ad9510

namespace adc {
// Command words on card::adcPort: instance << 24 | address << 8 | value.
constexpr unsigned instances = 5;
constexpr uint8_t outputMode = 0x14;
constexpr uint8_t clockPhase = 0x16;
constexpr uint8_t outputDelay = 0x17;
constexpr uint8_t deviceUpdate = 0xFF;
}  // namespace adc
