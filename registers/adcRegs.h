// Register map of the five ADCs behind the SIS8300's serial port register 72: the port's words
// and the registers the card's bring-up uses.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace adc {
// Command words on card::adcPort: instance << 24 | address << 8 | value, bits 23..16 zero.
constexpr unsigned instances = 5;
constexpr uint32_t reservedBits = 0x00FF0000;

constexpr uint8_t outputMode = 0x14;
constexpr uint8_t clockPhase = 0x16;
constexpr uint8_t outputDelay = 0x17;
constexpr uint8_t deviceUpdate = 0xFF;  // bit 0: transfer the buffered settings
constexpr uint8_t transfer = 0x01;      // in deviceUpdate
// The settings bring-up writes.
constexpr uint8_t outputModeSetting = 0x41;
constexpr uint8_t clockPhaseSetting = 0x00;
constexpr uint8_t outputDelaySetting = 0x00;

constexpr uint32_t command(unsigned instance, uint8_t addr, uint8_t value)
{
    return static_cast<uint32_t>(instance) << 24 | static_cast<uint32_t>(addr) << 8 | value;
}
}  // namespace adc
