// The card's five ADCs as bring-up sets them up.
// SPDX-License-Identifier: MIT
#pragma once

namespace card {

// Sets ADC inst (0..4) up: output mode, clock phase, output delay, then the transfer of those
// settings. false after one line when a word could not be written.
bool adc_setup(int fd, unsigned inst);

}  // namespace card
