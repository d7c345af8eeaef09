// One fault swept over every position of a bring-up: a busy spell of the Si5326 port starting
// at each of its readings, failed reads at each of them, failed writes of each word to the
// clock source, Si5326, AD9510 and ADC registers and to each trigger register. Each fault
// states its outcome: one the retries absorb ends configured at exactly the clock it reports,
// the card and its chips holding the whole set-up of a clean bring-up; one that outlasts the
// retries is refused with one line naming the step and the card left unclocked. Chip time is
// the simulated card's: the bring-up's pauses cost no wall time.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "chipTime.h"
#include "faults.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Access;
using sis8300sim::Card;
using sis8300sim::Fault;
using sis8300sim::Op;
using testsupport::ChipTimeFromCard;
using testsupport::OutputCapture;
using testsupport::occurrences;

namespace {

constexpr unsigned clockSource = 64, ad9510Port = 65, si5326Port = 66, adcPort = 72;
constexpr unsigned triggerControl = 16, channelEnables = 17, triggerInputs = 19;
constexpr unsigned pretriggerDelay = 299, rtmTrigger = 1029, afeSignatureLow = 1276,
                   afeSignatureHigh = 1277;
constexpr unsigned mhz125 = 125000000, mhz109 = 109000000;

// Requests of a clean bring-up, per clock: the sweeps' ranges (checked below).
struct Positions {
    unsigned fclk;
    int si5326Reads, si5326Words, clockSourceReads, ad9510Words, adcWords;
};
constexpr Positions at109{mhz109, 256, 106, 0, 46, 20};
constexpr Positions at125{mhz125, 0, 0, 0, 46, 20};

int count(const Card &card, Op op, unsigned reg)
{
    int n = 0;
    // The comparison adds 1 or 0. Failed requests count too, since the log entry's failed flag is
    // not looked at.
    for (const Access &a : card.log())
        n += a.op == op && a.reg == reg;
    return n;
}

struct Configured {
    int rc;
    std::string err;
    Card *card;
};

// Configures channel chnl at fclk on a new card with options, the fault armed, on the card's
// chip time.
Configured configureOn(int chnl, const std::string &name, const std::string &options,
                       unsigned fclk, Fault fault, int count, int reg, int after)
{
    Card *card = addCard(name, options);
    card->inject(fault, count, reg, after);
    const std::string path = "/dev/sim-" + name;
    ChipTimeFromCard chipTime(*card);
    OutputCapture out;
    int rc = tevraCommConfig(chnl, path.c_str(), 0x4321, fclk, poolSize);
    std::string err = out.stderrText();
    card->clearFaults();
    return {rc, err, card};
}

TEST(CleanBringUp, MakesTheSweptRequests)
{
    int chnl = 0;
    for (const Positions &p : {at109, at125}) {
        Configured r = configureOn(chnl++, "clean" + std::to_string(p.fclk), "", p.fclk,
                                   Fault::RegReadFails, 0, 0, 0);
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(p.si5326Reads, count(*r.card, Op::RegRead, si5326Port)) << p.fclk;
        EXPECT_EQ(p.si5326Words, count(*r.card, Op::RegWrite, si5326Port)) << p.fclk;
        EXPECT_EQ(p.clockSourceReads, count(*r.card, Op::RegRead, clockSource)) << p.fclk;
        EXPECT_EQ(p.ad9510Words, count(*r.card, Op::RegWrite, ad9510Port)) << p.fclk;
        EXPECT_EQ(p.adcWords, count(*r.card, Op::RegWrite, adcPort)) << p.fclk;
    }
}

// The card and its chips hold what a whole bring-up at fclk programs into them.
void holdsTheProgramme(const Card &card, unsigned fclk, bool afe)
{
    const bool si = fclk == mhz109;
    const std::vector<std::pair<unsigned, uint32_t>> cardWords = {
        {clockSource, si ? 0x53Fu : 0x3Fu}, {pretriggerDelay, 0},  {triggerInputs, 0x100},
        {channelEnables, 0xBFF},           {triggerControl, 4}, {rtmTrigger, afe ? 0x10u : 0}};
    for (auto [reg, value] : cardWords)
        EXPECT_EQ(value, card.reg(reg)) << "register " << reg;
    if (si) {
        const sis8300sim::Si5326State chip = card.si5326();
        const std::vector<std::pair<unsigned, uint8_t>> bytes = {
            {2, 0x12},  {4, 0x92},  {25, 0x20}, {31, 0x00}, {32, 0x00}, {33, 0x09},
            {34, 0x00}, {35, 0x00}, {36, 0x09}, {40, 0xC0}, {41, 0x00}, {42, 0xDA},
            {43, 0x00}, {44, 0x00}, {45, 0x09}, {46, 0x00}, {47, 0x00}, {48, 0x09}};
        for (auto [reg, value] : bytes)
            EXPECT_EQ(value, chip.reg[reg]) << "Si5326 register " << reg;
        EXPECT_TRUE(chip.calibrated);
        EXPECT_FALSE(chip.lol);
    }
    const std::vector<std::pair<unsigned, uint8_t>> ad9510Bytes = {
        {0x00, 0x90}, {0xA0, 0x01}, {0x3C, 0x0B}, {0x3D, 0x0B}, {0x3E, 0x0B}, {0x3F, 0x0B},
        {0x40, 0x02}, {0x41, 0x02}, {0x42, 0x02}, {0x43, 0x02}, {0x45, 0x1D}, {0x58, 0x22}};
    for (int inst : {0, 1}) {
        const sis8300sim::Ad9510State chip = card.ad9510(inst);
        EXPECT_EQ(1u, chip.updates) << "AD9510 " << inst;
        for (auto [reg, value] : ad9510Bytes)
            EXPECT_EQ(value, chip.reg[reg]) << "AD9510 " << inst << " register " << reg;
        for (unsigned out = 4; out < 8; ++out) {
            const bool bypass = si || (inst == 1 && out == 4);
            EXPECT_EQ(bypass, chip.out[out].bypass) << "AD9510 " << inst << " output " << out;
            EXPECT_EQ(bypass ? 1u : 2u, chip.out[out].ratio) << "AD9510 " << inst << " output " << out;
        }
    }
    for (int inst = 0; inst < 5; ++inst) {
        const sis8300sim::AdcState adc = card.adc(inst);
        for (auto [reg, value] : {std::pair<unsigned, uint8_t>{0x14, 0x41}, {0x16, 0x00},
                                  {0x17, 0x00}, {0xFF, 0x01}})
            EXPECT_EQ(value, adc.reg[reg]) << "ADC " << inst << " register " << reg;
    }
    EXPECT_EQ(0u, card.misuse()[sis8300sim::Misuse::Ad9510WordLost]);
    EXPECT_EQ(0u, card.misuse()[sis8300sim::Misuse::AdcWordLost]);
}

// Only the beginnings of the lines, as the rest depends on the request that failed. A refusal has
// to print exactly one of them.
const char *const stepLines[] = {"si5326_setup(): ERROR -- ", "ad9510_setup(): ERROR -- ",
                                 "adc_setup(): ERROR -- ", "tevraSetup(): ERROR -- "};

enum class Outcome { Configured, Refused };

struct SweptFault {
    const char *what;
    Fault fault;
    int count;  // requests it hits, one after another
    unsigned reg;
    int Positions::*range;  // nullptr: the register's one request
    Outcome outcome;        // what the retries make of it at every position
    const char *options = "";
};

// A register request that failed is made three times in all; a chip register access that met
// a busy port (ten readings) or a failing request, three times too.
constexpr int tries = 3, busyReadings = 10;

const SweptFault sweptFaults[] = {
    // About 100 us of a busy port: ten readings, as many as one transaction waits.
    {"si5326BusySpell", Fault::Si5326Busy, busyReadings, si5326Port, &Positions::si5326Reads,
     Outcome::Configured},
    {"si5326BusyPastTries", Fault::Si5326Busy, tries * busyReadings, si5326Port,
     &Positions::si5326Reads, Outcome::Refused},
    {"si5326ReadFails", Fault::RegReadFails, 1, si5326Port, &Positions::si5326Reads,
     Outcome::Configured},
    {"si5326ReadsFailPastTries", Fault::RegReadFails, tries * busyReadings, si5326Port,
     &Positions::si5326Reads, Outcome::Refused},
    {"si5326WordFails", Fault::RegWriteFails, 1, si5326Port, &Positions::si5326Words,
     Outcome::Configured},
    {"si5326WordFailsPastTries", Fault::RegWriteFails, tries, si5326Port, &Positions::si5326Words,
     Outcome::Refused},
    {"ad9510WordFails", Fault::RegWriteFails, 1, ad9510Port, &Positions::ad9510Words,
     Outcome::Configured},
    {"ad9510WordFailsPastTries", Fault::RegWriteFails, tries, ad9510Port, &Positions::ad9510Words,
     Outcome::Refused},
    {"adcWordFails", Fault::RegWriteFails, 1, adcPort, &Positions::adcWords, Outcome::Configured},
    {"adcWordFailsPastTries", Fault::RegWriteFails, tries, adcPort, &Positions::adcWords,
     Outcome::Refused},
    {"clockSourceWriteFails", Fault::RegWriteFails, 1, clockSource, nullptr, Outcome::Configured},
    {"clockSourceWriteFailsPastTries", Fault::RegWriteFails, tries, clockSource, nullptr,
     Outcome::Refused},
    {"pretriggerDelayWriteFails", Fault::RegWriteFails, 1, pretriggerDelay, nullptr,
     Outcome::Configured},
    {"pretriggerDelayWriteFailsPastTries", Fault::RegWriteFails, tries, pretriggerDelay, nullptr,
     Outcome::Refused},
    {"triggerInputsWriteFails", Fault::RegWriteFails, 1, triggerInputs, nullptr,
     Outcome::Configured},
    {"triggerInputsWriteFailsPastTries", Fault::RegWriteFails, tries, triggerInputs, nullptr,
     Outcome::Refused},
    {"channelEnablesWriteFails", Fault::RegWriteFails, 1, channelEnables, nullptr,
     Outcome::Configured},
    {"channelEnablesWriteFailsPastTries", Fault::RegWriteFails, tries, channelEnables, nullptr,
     Outcome::Refused},
    {"triggerControlWriteFails", Fault::RegWriteFails, 1, triggerControl, nullptr,
     Outcome::Configured},
    {"triggerControlWriteFailsPastTries", Fault::RegWriteFails, tries, triggerControl, nullptr,
     Outcome::Refused},
    {"afeSignatureReadFails", Fault::RegReadFails, 1, afeSignatureLow, nullptr,
     Outcome::Configured, "afe=1"},
    {"afeSignatureReadsFailPastTries", Fault::RegReadFails, tries, afeSignatureHigh, nullptr,
     Outcome::Refused, "afe=1"},
    {"rtmTriggerWriteFails", Fault::RegWriteFails, 1, rtmTrigger, nullptr, Outcome::Configured,
     "afe=1"},
    {"rtmTriggerWriteFailsPastTries", Fault::RegWriteFails, tries, rtmTrigger, nullptr,
     Outcome::Refused, "afe=1"},
};

struct SweepCase {
    const SweptFault *fault;
    unsigned fclk;
    int at;  // requests of the kind the fault hits that pass before it
};
// The text becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores. For example, position 17 of a failed read at 109 MHz gives
// si5326ReadFails_109MHz_17.
std::ostream &operator<<(std::ostream &os, const SweepCase &c)
{
    return os << c.fault->what << "_" << c.fclk / 1000000 << "MHz_" << c.at;
}

std::vector<SweepCase> sweepCases()
{
    std::vector<SweepCase> cases;
    for (const SweptFault &f : sweptFaults)
        for (const Positions &p : {at109, at125}) {
            // The 109 MHz clock yields 240 + 240 + 100 + 1 + 1 + 46 + 20 = 648 cases and the 125
            // MHz clock 1 + 1 + 46 + 20 = 68, together 716. The cases keep pointers into
            // sweptFaults, which lives as long as the program.
            const int n = f.range ? p.*(f.range) : 1;
            for (int at = 0; at < n; ++at)
                cases.push_back({&f, p.fclk, at});
        }
    return cases;
}

class ClockSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ClockSweep, ConfiguredAtTheReportedClockOrRefusedWithOneLine)
{
    const SweepCase &c = GetParam();
    const SweptFault &f = *c.fault;
    Configured r = configureOn(0, "sweep", f.options, c.fclk, f.fault, f.count, f.reg, c.at);
    EXPECT_GT(r.card->injected()[f.fault], 0u) << "the fault never hit";
    const std::string clockLine =
        "Digitizer clock:       " + std::to_string(c.fclk) + "Hz\n";
    if (f.outcome == Outcome::Configured) {
        ASSERT_EQ(0, r.rc) << r.err;
        ASSERT_NE(nullptr, tevras[0].load());
        EXPECT_EQ(1, occurrences(r.err, clockLine)) << r.err;
        EXPECT_EQ(c.fclk, r.card->digitizerClockHz());
        holdsTheProgramme(*r.card, c.fclk, std::string(f.options) == "afe=1");
        return;
    }
    ASSERT_EQ(-1, r.rc) << r.err;
    EXPECT_EQ(nullptr, tevras[0].load());
    EXPECT_EQ(0, r.card->openDescriptors());
    EXPECT_EQ(0, occurrences(r.err, "Digitizer clock:")) << r.err;
    int stepLineCount = 0;
    for (const char *line : stepLines)
        stepLineCount += occurrences(r.err, line);
    EXPECT_EQ(1, stepLineCount) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("tevraCommConfig() board initialisation of /dev/sim-sweep failed; the "
                         "card is left unclocked\n"))
        << r.err;
    for (int inst : {0, 1})  // held in soft reset
        EXPECT_EQ(0xB0, r.card->ad9510(inst).reg[0]) << inst;
    if (c.fclk == mhz109) {
        EXPECT_EQ(0u, r.card->digitizerClockHz());
    }
    std::cout << "refused: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(EveryPosition, ClockSweep, ::testing::ValuesIn(sweepCases()),
                         [](const auto &info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

}  // namespace
