// Register map of the SIS8300 card: its 32-bit registers by number, with their bits and values,
// as the hardware layer (src/) and the simulated card (sim/) both use them.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace card {
constexpr unsigned firmwareOptions = 5;   // bit 2: no single-channel mode
constexpr unsigned triggerControl = 16;   // bit 2: acquisitions start on triggers
constexpr unsigned channelEnables = 17;   // bits 9..0: a set bit leaves channel n = bit + 1 out;
                                          // bit 11: triggers come from the trigger input
constexpr unsigned triggerInputs = 19;    // bit 8: the trigger input reaches the card
constexpr unsigned clockSource = 64;
constexpr unsigned ad9510Port = 65;       // serial port of the two AD9510s (ad9510Regs.h)
constexpr unsigned si5326Port = 66;       // serial port of the Si5326 (si5326Regs.h)
constexpr unsigned adcPort = 72;          // serial port of the five ADCs (adcRegs.h)
constexpr unsigned channels = 10;         // digitizer channels 1..10
// Region start of digitizer channel n (1..channels), in 16-sample blocks: registers 288..297.
constexpr unsigned regionStart(unsigned channel) { return 287 + channel; }
constexpr unsigned blockCount = 298;      // 16-sample blocks per channel acquired, minus one
constexpr unsigned pretriggerDelay = 299; // samples kept from before the trigger
constexpr unsigned qspiData = 1024;
constexpr unsigned rtmTrigger = 1029;
constexpr unsigned afeSignatureLow = 1276;   // the AFE firmware's signature, when it is loaded
constexpr unsigned afeSignatureHigh = 1277;

// Bits and values of those registers.
constexpr uint32_t noSingleChannel = 0x4;        // in firmwareOptions
constexpr uint32_t triggerEnable = 0x4;          // in triggerControl
constexpr uint32_t allChannelsOut = 0x3FF;       // in channelEnables: ten channel bits set
constexpr uint32_t externalTrigger = 0x800;      // in channelEnables
constexpr uint32_t triggerInputOn = 0x100;       // in triggerInputs
constexpr uint32_t clockOnBoard = 0x3F;          // clockSource: on-board 250 MHz oscillator
constexpr uint32_t clockSi5326Select = 0x500;    // clockSource bits that select the Si5326
constexpr uint32_t clockSi5326 = clockOnBoard | clockSi5326Select;  // clockSource: Si5326 output
constexpr uint32_t rtmTriggerOn = 0x10;          // in rtmTrigger
constexpr long onBoardClockHz = 250000000;
constexpr unsigned samplesPerBlock = 16;

// The AFE firmware's signature words: "TarnVexo", four characters a register, the first in the
// low byte.
constexpr uint32_t asciiWord(const char *s)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
constexpr uint32_t afeSignatureLowWord = asciiWord("Tarn");
constexpr uint32_t afeSignatureHighWord = asciiWord("Vexo");
}  // namespace card
