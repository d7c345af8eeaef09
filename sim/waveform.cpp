// Acquisition data: per digitizer channel a periodic shape chosen by the armed mode (flat when
// idle, a sine for beam position data, a square and a triangle for the two calibration kinds),
// scaled by the simulation amplitude of its position and overlaid with a little noise.
// SPDX-License-Identifier: MIT
#include "waveform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sis8300_defs.h"
#include "tevraArmModes.h"

namespace sis8300sim {

namespace {

constexpr int noiseCounts = 3;      // uniform noise of +-3 counts
constexpr size_t channelLag = Waveform::period / 10;  // samples between successive channels

double shape(int mode, double phase)  // phase in [0, 1)
{
    switch (mode) {
    case TEVRA_ARM_BPM:
        return std::sin(2 * M_PI * phase);
    case TEVRA_ARM_CAL_RED:
        return phase < 0.5 ? 1.0 : -1.0;
    case TEVRA_ARM_CAL_GRN:
        return phase < 0.5 ? 4 * phase - 1 : 3 - 4 * phase;
    default:  // idle or not armed yet: flat at the amplitude
        return 1.0;
    }
}

int16_t clampSample(double v)
{
    return int16_t(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

uint32_t nextRandom(uint32_t &state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

Waveform::Waveform() : bytes_(new uint8_t[samples * sampleBytes]()) {}

void Waveform::build(int mode, const std::array<int32_t, 4> &amplitude,
                     const std::array<unsigned, 4> &channels, uint32_t &random)
{
    for (size_t j = 0; j < 4; ++j) {
        std::array<double, period> cycle{};
        if (channels[j] != 0) {
            for (size_t s = 0; s < period; ++s) {
                const size_t at = (s + channelLag * (channels[j] - 1)) % period;
                const double phase = double(at) / period;
                cycle[s] = amplitude[j] * shape(mode, phase);
            }
        }
        for (size_t s = 0; s < samples; ++s) {
            int16_t v = 0;
            if (channels[j] != 0) {
                const int noise = int(nextRandom(random) % (2 * noiseCounts + 1)) - noiseCounts;
                v = clampSample(cycle[s % period] + noise);
            }
            uint8_t *p = &bytes_[s * sampleBytes + 2 * j];
            p[0] = uint8_t(uint16_t(v) & 0xFF);
            p[1] = uint8_t(uint16_t(v) >> 8);
        }
    }
}

void Waveform::copyTo(void *dst, size_t n, uint32_t &random, uint32_t lead) const
{
    constexpr size_t total = samples * sampleBytes;
    constexpr size_t periodBytes = period * sampleBytes;
    const size_t shift = (period - lead % period) % period * sampleBytes;
    auto *out = static_cast<uint8_t *>(dst);
    if (n <= total / 2) {
        const size_t start = (nextRandom(random) % (samples / 2 / period)) * periodBytes + shift;
        std::memcpy(out, &bytes_[start], n);
        return;
    }
    constexpr size_t wholePeriods = total - periodBytes;  // room for the shift
    for (size_t done = 0; done < n;) {
        const size_t chunk = std::min(wholePeriods, n - done);
        std::memcpy(out + done, &bytes_[shift], chunk);
        done += chunk;
    }
}

}  // namespace sis8300sim
