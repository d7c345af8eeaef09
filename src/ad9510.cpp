// The AD9510 clock distribution chips behind card register 65: one chip register write and the
// programme of one instance, in the order of the chip's register map.
// SPDX-License-Identifier: MIT
#include "ad9510Priv.h"

#include <cstdint>
#include <cstdio>

#include "ad9510Regs.h"
#include "sis8300Regs.h"
#include "tevraCardPriv.h"

namespace {

// Values in the programme that stand for the divider settings of clkhl.
constexpr uint16_t cyclesD = 0x100;  // divider cycle counts D
// Both markers lie above 0xFF, so neither can equal a literal register byte in the table.
constexpr uint16_t bypassB = 0x200;  // bypass byte B

struct Ad9510Step {
    uint8_t reg;
    // One value per instance, 16 bits wide so that a marker fits where a byte would.
    uint16_t inst0, inst1;
};

// The steps run top to bottom: the soft reset first, the register update last, after every
// setting. The instances differ only at divider 4, where instance 1 takes fixed values and so
// ignores clkhl.
constexpr Ad9510Step ad9510Programme[] = {
    {ad9510::serialConfig, ad9510::enterSoftReset, ad9510::enterSoftReset},
    {ad9510::serialConfig, ad9510::leaveSoftReset, ad9510::leaveSoftReset},
    {ad9510::regA0, ad9510::regA0Setting, ad9510::regA0Setting},
    {ad9510::lvpeclOutput(0), ad9510::lvpeclSetting, ad9510::lvpeclSetting},
    {ad9510::lvpeclOutput(1), ad9510::lvpeclSetting, ad9510::lvpeclSetting},
    {ad9510::lvpeclOutput(2), ad9510::lvpeclSetting, ad9510::lvpeclSetting},
    {ad9510::lvpeclOutput(3), ad9510::lvpeclSetting, ad9510::lvpeclSetting},
    {ad9510::lvdsOutput(4), ad9510::lvdsSetting, ad9510::lvdsSetting},
    {ad9510::lvdsOutput(5), ad9510::lvdsSetting, ad9510::lvdsSetting},
    {ad9510::lvdsOutput(6), ad9510::lvdsSetting, ad9510::lvdsSetting},
    {ad9510::lvdsOutput(7), ad9510::lvdsSetting, ad9510::lvdsSetting},
    {ad9510::clockInputs, ad9510::clockInputsSetting, ad9510::clockInputsSetting},
    {ad9510::dividerCycles(4), cyclesD, 0x00},
    {ad9510::dividerControl(4), bypassB, ad9510::output4Bypassed},
    {ad9510::dividerCycles(5), cyclesD, cyclesD},
    {ad9510::dividerControl(5), bypassB, bypassB},
    {ad9510::dividerCycles(6), cyclesD, cyclesD},
    {ad9510::dividerControl(6), bypassB, bypassB},
    {ad9510::dividerCycles(7), cyclesD, cyclesD},
    {ad9510::dividerControl(7), bypassB, bypassB},
    {ad9510::functionSync, ad9510::functionSyncSetting, ad9510::functionSyncSetting},
    {ad9510::updateRegisters, ad9510::updateNow, ad9510::updateNow},
};

}  // namespace

bool card::ad9510_wr(int fd, unsigned inst, uint8_t a, uint8_t v)
{
    return writeTried(fd, card::ad9510Port, ad9510::chipWrite(inst, a, v), ad9510PauseUs);
}

bool card::ad9510_setup(int fd, unsigned i, unsigned clkhl)
{
    const bool bypass = clkhl >= ad9510::bypassFrom;
    // For example, clkhl 0x31 gives d = 0x31 and b = 0x00; 0x100 gives d = 0x00 and b =
    // dividerBypass.
    const uint8_t d = bypass ? 0x00 : static_cast<uint8_t>(clkhl);
    const uint8_t b = bypass ? ad9510::dividerBypass : 0x00;
    for (const Ad9510Step &step : ad9510Programme) {
        const uint16_t v = i ? step.inst1 : step.inst0;
        // The markers are compared before the cast, which would turn both 0x100 and 0x200 into
        // 0x00.
        const uint8_t byte = v == cyclesD ? d : v == bypassB ? b : static_cast<uint8_t>(v);
        // The first failure ends the programme: earlier writes stay made, and the later steps, the
        // final update among them, are not sent.
        if (!ad9510_wr(fd, i, step.reg, byte)) {
            fprintf(stderr, "ad9510_setup(): ERROR -- could not write instance %u register 0x%02X\n",
                    i ? 1u : 0u, step.reg);
            return false;
        }
    }
    return true;
}

unsigned card::ad9510Ratio(unsigned clkhl)
{
    // The same threshold as in ad9510_setup; the two must agree for the ratio to match the
    // programmed dividers.
    if (clkhl >= ad9510::bypassFrom)
        return 1;
    // Each nibble adds its value plus one: 0x31 gives 1 + 3 + 2 = 6, and the range runs from 2
    // (0x00) to 32 (0xFF).
    return (clkhl & 0xF) + ((clkhl >> 4) & 0xF) + 2;
}
