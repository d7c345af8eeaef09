// The five ADCs behind card register 72: the command words of their set-up, each followed by
// the port's pause.
// SPDX-License-Identifier: MIT
#include "adcPriv.h"

#include <cstdint>
#include <cstdio>

#include "adcRegs.h"
#include "sis8300Regs.h"
#include "tevraCardPriv.h"

namespace {

constexpr unsigned adcPauseUs = 1;

bool adc_wr(int fd, unsigned inst, uint8_t a, uint8_t v)
{
    return card::writeTried(fd, card::adcPort, adc::command(inst, a, v), adcPauseUs);
}

struct AdcStep {
    uint8_t reg;
    uint8_t value;
};

constexpr AdcStep adcProgramme[] = {
    {adc::outputMode, adc::outputModeSetting},
    {adc::clockPhase, adc::clockPhaseSetting},
    {adc::outputDelay, adc::outputDelaySetting},
    {adc::deviceUpdate, adc::transfer},
};

}  // namespace

bool card::adc_setup(int fd, unsigned inst)
{
    for (const AdcStep &step : adcProgramme) {
        if (!adc_wr(fd, inst, step.reg, step.value)) {
            fprintf(stderr, "adc_setup(): ERROR -- could not write ADC %u register 0x%02X\n", inst,
                    step.reg);
            return false;
        }
    }
    return true;
}
