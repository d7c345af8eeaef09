// Board bring-up on the simulated card: order of the steps, trigger and clock registers, ADCs,
// firmware checks, the AFE signature, failures inside the sequence and pauses under signals.
// SPDX-License-Identifier: MIT
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "hwSupport.h"
#include "tevra.h"

using namespace hwtest;
using sis8300sim::Fault;
using testsupport::occurrences;

namespace {

// Runs the board bring-up against a simulated SIS8300 card and checks the return code, the printed
// text and the card's register log. Firmware options, register contents and injected faults are
// set before the run, because the sequence reads them as it goes. The log is compared in three
// forms: merged runs for the order of the steps, the words the card took per register for the
// values, and requested writes, which include failed ones. The last two tests run under a stream
// of signals and check minimum durations.
constexpr unsigned firmwareOptions = 5, triggerControl = 16, enables = 17, triggerInputs = 19;
constexpr unsigned clockSource = 64, ad9510Port = 65, adcPort = 72, pretrigger = 299;
constexpr unsigned rtmTrigger = 1029, afeLow = 1276, afeHigh = 1277;
// The first character sits in the lowest byte: 0x54 is T, 0x61 a, 0x72 r and 0x6E n, which reads
// 0x6E726154 as a number.
constexpr uint32_t tarn = 0x6E726154, vexo = 0x6F786556;  // "Tarn", "Vexo" as the card holds them

const std::string onBoardLines = "On-board clock in use: 250000000Hz\n"
                                 "AD9510 divider ratio:          2\n"
                                 "Digitizer clock:       125000000Hz\n";

// Null Si5326 settings select the on-board clock; the external trigger is on unless a test passes
// 0.
SetupRun bringUp(SimCard &sim, int exttrig = 1) { return setUp(sim, nullptr, 0, exttrig); }

TEST(BringUp, StepsInOrder)
{
    SimCard sim = SimCard::poweredUp();
    SetupRun run = bringUp(sim);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.output.err, onBoardLines);
    EXPECT_EQ(run.output.out, "");
    // Runs merge repeated accesses to one register and carry value 0, so this pins the order of
    // the steps, not the data or the number of writes. The list ends at the low AFE register
    // because the high one is read only after a match there.
    EXPECT_EQ(sim.registerRuns(),
              (std::vector<RegAccess>{R(firmwareOptions, 0), W(clockSource, 0),
                                      W(adcPort, 0), W(ad9510Port, 0), W(pretrigger, 0), W(triggerInputs, 0),
                                      W(enables, 0), W(triggerControl, 0), R(afeLow, 0)}));
}

TEST(BringUp, ClockTriggerAndChannelRegisters)
{
    SimCard sim = SimCard::poweredUp();
    bringUp(sim);
    sis8300sim::Card &card = *sim.card;
    EXPECT_EQ(card.reg(clockSource), 0x3Fu);
    // Comparing the whole vector pins the number of writes as well as the value: one write of 0
    // and nothing else.
    EXPECT_EQ(card.writes(pretrigger), std::vector<uint32_t>{0});
    EXPECT_EQ(card.writes(triggerInputs), std::vector<uint32_t>{0x100});
    EXPECT_EQ(card.writes(enables), std::vector<uint32_t>{0xBFF});
    EXPECT_EQ(card.writes(triggerControl), std::vector<uint32_t>{4});
    EXPECT_EQ(sim.writesTo(rtmTrigger), 0);
}

TEST(BringUp, WithoutExternalTriggerRegister19IsLeftAlone)
{
    SimCard sim = SimCard::poweredUp();
    EXPECT_EQ(bringUp(sim, 0).rc, 0);
    EXPECT_EQ(sim.writesTo(triggerInputs), 0);
    // Without the external trigger, bit 11 (0x800) is missing: 0xBFF becomes 0x3FF.
    EXPECT_EQ(sim.card->writes(enables), std::vector<uint32_t>{0x3FF});
}

TEST(BringUp, EveryAdcGetsItsFourWrites)
{
    SimCard sim = SimCard::poweredUp();
    bringUp(sim);
    std::vector<uint32_t> expected;
    // The ADC number goes in bits 24 and up, the chip's register in bits 8 to 15 and its value in
    // the low byte: ADC 2 with 0x1441 gives 0x02001441, which leaves 0x41 in register 0x14.
    for (uint32_t inst = 0; inst < 5; ++inst)
        for (uint32_t low : {0x1441u, 0x1600u, 0x1700u, 0xFF01u})
            expected.push_back(inst << 24 | low);
    EXPECT_EQ(sim.card->writes(adcPort), expected);
    for (int inst = 0; inst < 5; ++inst) {
        EXPECT_EQ(sim.card->adc(inst).writes, 4u) << "ADC " << inst;
        EXPECT_EQ(sim.card->adc(inst).reg[0x14], 0x41) << "ADC " << inst;
    }
}

TEST(BringUp, FirmwareWithoutSingleChannelModeIsLeftUntouched)
{
    SimCard sim = SimCard::poweredUp("singlechannel=0");
    SetupRun run = bringUp(sim);
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.output.err, "ERROR: firmware does not support single-channel mode\n");
    EXPECT_EQ(run.output.out, "");
    // Reads are allowed, since the refusal itself rests on one; a single write fails the test.
    for (const RegAccess &a : sim.registerAccesses())
        EXPECT_EQ(a.kind, 'R') << a;
}

TEST(BringUp, AfeFirmwareSwitchesTheRtmTriggerOn)
{
    SimCard sim = SimCard::poweredUp("afe=1");
    SetupRun run = bringUp(sim);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.output.out, "VORN AFE Firmware found; enabling RTM Trigger\n");
    EXPECT_EQ(sim.card->writes(rtmTrigger), std::vector<uint32_t>{0x10});
}

// An AFE signature that must not count, and whether the high register should be read at all: only
// a matching low word leads to that read.
struct HalfSignature {
    uint32_t low, high;
    bool highRead;
};
std::ostream &operator<<(std::ostream &os, const HalfSignature &c)
{
    return os << std::hex << "0x" << c.low << " 0x" << c.high;
}
class AfeHalfPresent : public ::testing::TestWithParam<HalfSignature> {};

TEST_P(AfeHalfPresent, NoLineAndNoRtmTrigger)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->setReg(afeLow, GetParam().low);
    sim.card->setReg(afeHigh, GetParam().high);
    SetupRun run = bringUp(sim);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.output.out, "");
    EXPECT_EQ(sim.writesTo(rtmTrigger), 0);
    bool highRead = false;
    for (const RegAccess &a : sim.registerAccesses())
        highRead |= a.kind == 'R' && a.reg == afeHigh;
    EXPECT_EQ(highRead, GetParam().highRead);
}

INSTANTIATE_TEST_SUITE_P(Signatures, AfeHalfPresent,
                         ::testing::Values(HalfSignature{tarn, 0, true},
                                           HalfSignature{tarn, tarn, true},
                                           HalfSignature{0, vexo, false},
                                           HalfSignature{vexo, tarn, false}));

// A port word whose write failed is written again; the clock is reported once the chips hold
// it.
TEST(BringUp, FailingPortWordIsReportedOnceAndWrittenAgain)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::RegWriteFails, 1, ad9510Port);
    SetupRun run = bringUp(sim);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.output.err, "On-board clock in use: 250000000Hz\n"
                              "ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n"
                              "AD9510 divider ratio:          2\n"
                              "Digitizer clock:       125000000Hz\n");
    EXPECT_EQ(sim.writesTo(ad9510Port), 47);  // the soft reset twice, failed and made again
    // One fewer than the requests, because the failed write is not among the words the card took.
    EXPECT_EQ(sim.card->writes(ad9510Port).size(), 46u);
    EXPECT_EQ(sim.card->ad9510(0).updates, 1u);
    EXPECT_EQ(sim.card->writes(triggerControl), std::vector<uint32_t>{4});
}

// A failed read of the firmware options is made again: the firmware's answer decides, and a
// register that never answers refuses the card untouched.
TEST(BringUp, FailedFirmwareReadIsMadeAgain)
{
    const std::string readFailed = "ERROR: ioctl(SIS8300_REG_READ) failed: Input/output error\n";
    struct Case {
        const char *options;
        int failures;
        int rc;
        std::string err;
    };
    // The register gets three tries in all: two failures still bring the board up, three end the
    // setup with -1, and an answer without single-channel mode after one failure is final.
    const Case cases[] = {
        {"singlechannel=0", 1, -1,
         readFailed + "ERROR: firmware does not support single-channel mode\n"},
        {"", 2, 0, readFailed + readFailed + onBoardLines},
        {"", 3, -1,
         readFailed + readFailed + readFailed +
             "tevraSetup(): ERROR -- could not read the firmware options (register 5)\n"},
    };
    for (const Case &c : cases) {
        SimCard sim = SimCard::poweredUp(c.options);
        sim.card->inject(Fault::RegReadFails, c.failures, firmwareOptions);
        SetupRun run = bringUp(sim);
        EXPECT_EQ(run.rc, c.rc) << c.options << " " << c.failures;
        EXPECT_EQ(run.output.err, c.err) << c.options << " " << c.failures;
        if (c.rc != 0) {
            EXPECT_EQ(sim.writesTo(clockSource), 0);
        }
    }
}

// ---- Pauses under signals ------------------------------------------------------------------

TEST(Pauses, ProbeIsNotShortenedBySignals)
{
    SimCard sim = SimCard::poweredUp();
    Si5326Mode mode = Si5326_Error;
    double took = underSignals([&] { mode = sis8300ClkDetect(sim.fd); });
    EXPECT_EQ(mode, Si5326_WidebandMode);
    // The pauses add up to 0.41 s; a sleep cut short by a signal and not resumed would come in
    // under that.
    EXPECT_GE(took, 0.200 + 0.200 + 0.010);
}

TEST(Pauses, Si5326SetupIsNotShortenedBySignals)
{
    SimCard sim = SimCard::poweredUp();
    SetupRun run{};
    double took =
        underSignals([&] { run = setUp(sim, &mhz109, clkhlAllOnes, 1, Pace::RealTime); });
    EXPECT_EQ(run.rc, 0) << run.output.err;
    EXPECT_EQ(sim.card->digitizerClockHz(), 109000000u);
    EXPECT_GE(took, 0.020 + 0.500);
}

}  // namespace
