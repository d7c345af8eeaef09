// Acquisition data of a simulated card, precomputed whenever the armed mode, the amplitudes or
// the channel layout change, so that a read is a copy.
// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sis8300sim {

class Waveform {
public:
    static constexpr size_t period = 60;           // samples per period of every shape
    static constexpr size_t samples = period * 136;  // precomputed samples, four values each
    static constexpr size_t sampleBytes = 8;

    Waveform();

    // channels[j]: the digitizer channel (1..10) behind value j, or 0 (values stay 0).
    void build(int mode, const std::array<int32_t, 4> &amplitude,
               const std::array<unsigned, 4> &channels, uint32_t &random);

    // Fills n bytes at dst starting lead samples before a whole period picked by random: the
    // signal is the same on every read with the same lead, the noise varies.
    void copyTo(void *dst, size_t n, uint32_t &random, uint32_t lead) const;

private:
    std::unique_ptr<uint8_t[]> bytes_;  // little-endian int16 values
};

uint32_t nextRandom(uint32_t &state);  // xorshift32

}  // namespace sis8300sim
