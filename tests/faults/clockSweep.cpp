// One fault swept over every position of a bring-up's clock programme: a busy spell of the
// Si5326 port starting at each of its readings, a failed read at each of them, a failed write
// of each word to the clock source, Si5326, AD9510 and ADC registers. At every position the
// channel ends configured at exactly the clock it reports, its chips holding their whole
// programme, or refused with one line naming the step and the card left unclocked.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "faults.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Access;
using sis8300sim::Card;
using sis8300sim::Fault;
using sis8300sim::Op;
using testsupport::OutputCapture;
using testsupport::occurrences;

namespace {

// Runs one bring-up per fault position and accepts two outcomes, a fully programmed card or a
// clean refusal. sweepCases() multiplies the fault table by the two clocks and by the number of
// requests each fault can hit, and configureOn() brings up a fresh card with that fault armed. The
// ranges are the constants at109 and at125, which CleanBringUp compares with the log of a
// faultless run. When the clock programme gains or loses a request, these constants have to
// follow, or the sweep misses positions or tests some where the fault never strikes.
constexpr unsigned clockSource = 64, ad9510Port = 65, si5326Port = 66, adcPort = 72;
constexpr unsigned mhz125 = 125000000, mhz109 = 109000000;

// Requests of a clean bring-up, per clock: the sweeps' ranges (checked below).
struct Positions {
    unsigned fclk;
    int si5326Reads, si5326Words, clockSourceReads, ad9510Words, adcWords;
};
// Fields in order: Si5326 reads and words, clock source reads, AD9510 words, ADC words. The 125
// MHz bring-up never touches the Si5326, so its zeros produce no cases for that chip.
constexpr Positions at109{mhz109, 240, 100, 1, 46, 20};
constexpr Positions at125{mhz125, 0, 0, 1, 46, 20};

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

Configured configureOn(int chnl, const std::string &name, unsigned fclk, Fault fault, int count, int reg,
                int after)
{
    Card *card = addCard(name, "");
    // Armed before the configuration starts, so that "after" counts from the very first matching
    // request of the bring-up.
    card->inject(fault, count, reg, after);
    const std::string path = "/dev/sim-" + name;
    OutputCapture out;
    int rc = tevraCommConfig(chnl, path.c_str(), 0x4321, fclk, poolSize);
    std::string err = out.stderrText();
    // Whatever is left of the fault must not hit requests made after the bring-up, such as those
    // of the checks or the clean-up.
    card->clearFaults();
    return {rc, err, card};
}

TEST(CleanBringUp, MakesTheSweptRequests)
{
    int chnl = 0;
    for (const Positions &p : {at109, at125}) {
        // Each clock gets a channel and a card of its own, because the first channel is still
        // configured when the second is brought up. The count of 0 arms no fault.
        Configured r = configureOn(chnl++, "clean" + std::to_string(p.fclk), p.fclk, Fault::RegReadFails,
                            0, 0, 0);
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(p.si5326Reads, count(*r.card, Op::RegRead, si5326Port)) << p.fclk;
        EXPECT_EQ(p.si5326Words, count(*r.card, Op::RegWrite, si5326Port)) << p.fclk;
        EXPECT_EQ(p.clockSourceReads, count(*r.card, Op::RegRead, clockSource)) << p.fclk;
        EXPECT_EQ(p.ad9510Words, count(*r.card, Op::RegWrite, ad9510Port)) << p.fclk;
        EXPECT_EQ(p.adcWords, count(*r.card, Op::RegWrite, adcPort)) << p.fclk;
    }
}

// The chips hold what a whole bring-up at fclk programs into them.
void holdsTheProgramme(const Card &card, unsigned fclk)
{
    const bool si = fclk == mhz109;
    // The 109 MHz value has bits 8 and 10 set on top of 0x3F.
    EXPECT_EQ(si ? 0x53Fu : 0x3Fu, card.reg(clockSource));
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
        // One update per chip, also when a failed word had to be written again.
        EXPECT_EQ(1u, chip.updates) << "AD9510 " << inst;
        for (auto [reg, value] : ad9510Bytes)
            EXPECT_EQ(value, chip.reg[reg]) << "AD9510 " << inst << " register " << reg;
        for (unsigned out = 4; out < 8; ++out) {
            // At 109 MHz outputs 4 to 7 of both chips pass the clock undivided. At 125 MHz they
            // divide it by 2, except output 4 of chip 1, which is bypassed there too.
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
    // Register contents alone could look right although a word was lost on the way; these counters
    // catch that.
    EXPECT_EQ(0u, card.misuse()[sis8300sim::Misuse::Ad9510WordLost]);
    EXPECT_EQ(0u, card.misuse()[sis8300sim::Misuse::AdcWordLost]);
}

// Only the beginnings of the lines, as the rest depends on the request that failed. A refusal has
// to print exactly one of them.
const char *const stepLines[] = {"si5326_setup(): ERROR -- ", "ad9510_setup(): ERROR -- ",
                                 "adc_setup(): ERROR -- ", "tevraSetup(): ERROR -- "};

struct SweptFault {
    const char *what;
    Fault fault;
    int count;  // requests it hits, one after another
    unsigned reg;
    // Selects the field of Positions that holds the number of positions to sweep. Null stands for
    // a single position, used for the one write to the clock source.
    int Positions::*range;
};

const SweptFault sweptFaults[] = {
    // About 100 us of a busy port: ten readings, as many as one transaction waits.
    {"si5326BusySpell", Fault::Si5326Busy, 10, si5326Port, &Positions::si5326Reads},
    {"si5326ReadFails", Fault::RegReadFails, 1, si5326Port, &Positions::si5326Reads},
    {"si5326WordFails", Fault::RegWriteFails, 1, si5326Port, &Positions::si5326Words},
    {"clockSourceWriteFails", Fault::RegWriteFails, 1, clockSource, nullptr},
    {"clockSourceReadFails", Fault::RegReadFails, 1, clockSource, &Positions::clockSourceReads},
    {"ad9510WordFails", Fault::RegWriteFails, 1, ad9510Port, &Positions::ad9510Words},
    {"adcWordFails", Fault::RegWriteFails, 1, adcPort, &Positions::adcWords},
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
    // c.at requests pass before the fault strikes, so 0 hits the first one.
    Configured r = configureOn(0, "sweep", c.fclk, f.fault, f.count, f.reg, c.at);
    const std::string clockLine =
        "Digitizer clock:       " + std::to_string(c.fclk) + "Hz\n";
    // A position may end either way. What is checked is that the return code, the printed lines
    // and the state of the card agree with each other.
    if (r.rc == 0) {
        ASSERT_NE(nullptr, tevras[0].load());
        EXPECT_EQ(1, occurrences(r.err, clockLine)) << r.err;
        // The printed clock has to be the one the card really runs at, not just the one asked for.
        EXPECT_EQ(c.fclk, r.card->digitizerClockHz());
        holdsTheProgramme(*r.card, c.fclk);
        return;
    }
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(nullptr, tevras[0].load());
    EXPECT_EQ(0, r.card->openDescriptors());
    EXPECT_EQ(0, occurrences(r.err, "Digitizer clock:")) << r.err;
    int stepLineCount = 0;
    // Summed over all prefixes, so two lines from different steps fail just as the same line
    // printed twice does.
    for (const char *line : stepLines)
        stepLineCount += occurrences(r.err, line);
    EXPECT_EQ(1, stepLineCount) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("tevraCommConfig() board initialisation of /dev/sim-sweep failed; the "
                         "card is left unclocked\n"))
        << r.err;
    // A completed programme leaves 0x90 in this register; the value here differs from it only in
    // bit 5, the soft reset.
    for (int inst : {0, 1})  // held in soft reset
        EXPECT_EQ(0xB0, r.card->ad9510(inst).reg[0]) << inst;
    if (c.fclk == mhz109) {
        EXPECT_EQ(0u, r.card->digitizerClockHz());
    }
    // Since refusals pass as well, this output is what shows which positions were refused and at
    // which step.
    std::cout << "refused: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(EveryPosition, ClockSweep, ::testing::ValuesIn(sweepCases()),
                         [](const auto &info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

}  // namespace
