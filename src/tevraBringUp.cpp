// Board bring-up: the clock source, the Si5326 or the on-board clock, the ADCs and the AD9510s
// that clock them, the trigger and the AFE's RTM trigger, in that order; and the clock probe.
// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "ad9510Priv.h"
#include "adcPriv.h"
#include "si5326Priv.h"
#include "tevra.h"
#include "tevraCardPriv.h"
#include "tevraCardsPriv.h"
#include "tevraRegsPriv.h"

using card::cardStepFailed;
using card::readTried;
using card::writeTried;

namespace {

static_assert(card::afeSignatureLowWord == 0x6E726154 && card::afeSignatureHighWord == 0x6F786556);

constexpr unsigned clkhlKeptFrom = 0x10000;  // without the Si5326 a clkhl from here is replaced by 0

// Selects the clock source; false after one line when it could not be written. The register is
// written only: nothing says what it reads back.
bool selectClockSource(int fd, uint32_t source)
{
    if (writeTried(fd, card::clockSource, source))
        return true;
    cardStepFailed("select the clock source", card::clockSource);
    return false;
}

// Selects and starts the sampling clock and reports it; its frequency in Hz, or -1.
long startClock(int fd, Si5326Parms si5326_parms)
{
    if (!selectClockSource(fd, si5326_parms ? card::clockSi5326 : card::clockOnBoard))
        return -1;
    if (!si5326_parms) {
        fprintf(stderr, "On-board clock in use: %9ldHz\n", card::onBoardClockHz);
        return card::onBoardClockHz;
    }
    const int32_t fout = static_cast<int32_t>(card::si5326_setup(fd, si5326_parms));
    if (fout < 0) {
        fputs("Si5326_setup FAILED\n", stderr);
        return -1;
    }
    fprintf(stderr, "Si5326 clock in use:   %9ldHz\n", static_cast<long>(fout));
    return fout;
}

// The ADCs and both AD9510s, which pass the clock on to them; false after the line of the
// word that could not be written.
bool distributeClock(int fd, unsigned clkhl)
{
    for (unsigned inst = 0; inst < adc::instances; ++inst)
        if (!card::adc_setup(fd, inst))
            return false;
    if (!card::ad9510_setup(fd, 0, clkhl) || !card::ad9510_setup(fd, 1, clkhl))
        return false;
    for (uint32_t word : {ad9510::controlBit28, ad9510::controlBits}) {
        if (!writeTried(fd, card::ad9510Port, word, card::ad9510PauseUs)) {
            fprintf(stderr, "tevraSetup(): ERROR -- could not write AD9510 port word 0x%08X\n",
                    word);
            return false;
        }
    }
    return true;
}

// After a failed clock step no digitizer may run on a half-made clock: the Si5326, when it was
// being set up, is reset (its dividers and lock gone), and both AD9510s are held in soft reset.
card::BringUp stopClock(int fd, bool si5326Used)
{
    if (si5326Used)
        card::si5326Reset(fd);
    bool held = true;
    for (unsigned inst : {0u, 1u})
        held &= card::ad9510_wr(fd, inst, ad9510::serialConfig, ad9510::enterSoftReset);
    return held ? card::BringUp::Unclocked : card::BringUp::HalfSetUp;
}

// Triggering, every digitizer channel left out until a sample count is set; false after one
// line when a register could not be written.
bool setUpTrigger(int fd, int exttrig)
{
    struct Word {
        unsigned reg;
        uint32_t value;
    };
    const uint32_t enables = card::allChannelsOut | (exttrig ? card::externalTrigger : 0);
    const Word none{0, 0};
    const Word words[] = {
        {card::pretriggerDelay, 0},
        exttrig ? Word{card::triggerInputs, card::triggerInputOn} : none,
        {card::channelEnables, enables},
        {card::triggerControl, card::triggerEnable},
    };
    for (const Word &w : words) {
        if (w.reg != none.reg && !writeTried(fd, w.reg, w.value)) {
            cardStepFailed("set up the trigger", w.reg);
            return false;
        }
    }
    return true;
}

// Switches the RTM trigger on when the AFE firmware identifies itself (*found); false after one
// line when a register could not be read or written.
bool enableAfeTrigger(int fd, bool *found)
{
    *found = false;
    for (const auto &[reg, signature] :
         {std::pair{card::afeSignatureLow, card::afeSignatureLowWord},
          std::pair{card::afeSignatureHigh, card::afeSignatureHighWord}}) {
        uint32_t word = 0;
        if (!readTried(fd, reg, &word)) {
            cardStepFailed("read the AFE firmware signature", reg);
            return false;
        }
        if (word != signature)
            return true;
    }
    *found = true;
    if (writeTried(fd, card::rtmTrigger, card::rtmTriggerOn))
        return true;
    cardStepFailed("switch the RTM trigger on", card::rtmTrigger);
    return false;
}

}  // namespace

// The clock is reported once the card holds its whole set-up: the digitizer clock line only
// after the ADCs, the AD9510s and the trigger took their words.
card::BringUp card::bringUp(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig)
{
    if (!si5326_parms && clkhl >= clkhlKeptFrom)
        clkhl = 0;
    uint32_t options = 0;
    if (!readTried(fd, card::firmwareOptions, &options)) {
        cardStepFailed("read the firmware options", card::firmwareOptions);
        return BringUp::Untouched;
    }
    if (options & card::noSingleChannel) {
        fputs("ERROR: firmware does not support single-channel mode\n", stderr);
        return BringUp::Untouched;
    }
    // A record that fails its checks leaves the card untouched, its clock source too.
    if (si5326_parms && !card::si5326ParmsValid(*si5326_parms)) {
        fputs("Si5326_setup FAILED\n", stderr);
        return BringUp::Untouched;
    }
    const long fout = startClock(fd, si5326_parms);
    bool afe = false;
    if (fout < 0 || !distributeClock(fd, clkhl) || !setUpTrigger(fd, exttrig) ||
        !enableAfeTrigger(fd, &afe))
        return stopClock(fd, si5326_parms != nullptr);
    const unsigned rat = card::ad9510Ratio(clkhl);
    fprintf(stderr, "AD9510 divider ratio:  %9u\n", rat);
    fprintf(stderr, "Digitizer clock:       %9ldHz\n", fout / static_cast<long>(rat));
    if (afe) {
        fputs("VORN AFE Firmware found; enabling RTM Trigger\n", stdout);
        fflush(stdout);
    }
    return BringUp::Done;
}

extern "C" {

// Board bring-up and the probe take the card's lock: the Si5326 port takes one sequence at a
// time.
TEVRA_API int tevraSetup(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig)
{
    std::lock_guard<std::mutex> lock(cards::lockOf(fd));
    return card::bringUp(fd, si5326_parms, clkhl, exttrig) == card::BringUp::Done ? 0 : -1;
}

TEVRA_API Si5326Mode sis8300ClkDetect(int fd)
{
    std::lock_guard<std::mutex> lock(cards::lockOf(fd));
    return card::si5326Probe(fd);
}

}  // extern "C"
