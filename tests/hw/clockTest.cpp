// The clock chips as the simulated card's models see them: Si5326 parameter checks, programming,
// status verification and the clock-source probe; AD9510 dividers and bypass.
// SPDX-License-Identifier: MIT
#include <algorithm>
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

// Each test powers up a simulated card, runs a bring-up or a probe on it, then checks the words
// that reached these ports. Comparing a port's whole list, not just its chip's final state, also
// shows that nothing extra was sent and in what order the words went.
constexpr unsigned si5326Port = 66, ad9510Port = 65, adcPort = 72;

// Ends the error output of every refused or failed bring-up here. The tests append it to the
// specific message and compare the whole text, so an extra or reordered line fails them.
const std::string failed = "Si5326_setup FAILED\n";
// Printed once when all tries of a register write have found the port busy, not once for each try.
const std::string retries = "si5326_xact: Too many retries -- unable to program the Si5326!\n";
const std::string readFailed = "ERROR: ioctl(SIS8300_REG_READ) failed: Input/output error\n";

// Gives an empty string for n of zero or less. The unreadable-port probe expects times(30,
// readFailed): three tries of ten busy readings, each printing one line.
std::string times(int n, const std::string &line)
{
    std::string s;
    while (n-- > 0)
        s += line;
    return s;
}

// Words a clean 109 MHz programme writes to the Si5326 port: 19 register writes of two, 18
// read-backs of three, the calibration's two, two readings of each status register of three.
constexpr size_t programmeWords = 19 * 2 + 18 * 3 + 2 + 2 * 2 * 3;
// After a failed step the Si5326 is reset and both AD9510s are held in soft reset.
const std::vector<uint32_t> si5326Reset{0x0088, 0x4080};
// The two words differ only in bit 24, which tells the two AD9510s apart. Tests compare this with
// everything written to the port, so a bring-up that failed earlier must not have started on the
// dividers.
const std::vector<uint32_t> ad9510Held{0x400000B0, 0x410000B0};

// The last n words of v, or all of them when there are fewer: asking for 14 of 2 gives the 2.
// Without the clamp the start would lie before begin(), which is undefined; with it a short list
// just fails its comparison.
std::vector<uint32_t> tail(const std::vector<uint32_t> &v, size_t n)
{
    return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

// ---- Parameter checks ----------------------------------------------------------------------

struct RefusedParms {
    // The initializers run fin, n3, n2h, n2l, n1h, nc, bw, wb. The checks work with F3 = fin / n3
    // and Fo = F3 * n2h * n2l.
    Si5326ParmsRec parms;
    // Only the line of the check that refuses; the test adds the closing failure line itself.
    const char *message;
};
// Lets googletest show the settings of a failing case instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const RefusedParms &c) { return os << c.parms; }

class Si5326Refused : public ::testing::TestWithParam<RefusedParms> {};

TEST_P(Si5326Refused, FirstFailingCheckReportsAndTheChipIsUntouched)
{
    SimCard sim = SimCard::poweredUp();
    SetupRun run = setUp(sim, &GetParam().parms, clkhlAllOnes);
    EXPECT_EQ(run.rc, -1);
    // The whole text is compared, so the first failing check must also be the last one to print.
    EXPECT_EQ(run.output.err, GetParam().message + failed);
    // The checks run before the reset, so a refused set must leave no word here, not even the two
    // of the reset.
    EXPECT_EQ(sim.writesTo(si5326Port), 0);
    // Unlike a failure after programming has begun, a refusal does not put the AD9510s in soft
    // reset either.
    EXPECT_EQ(sim.writesTo(ad9510Port), 0);
}

// Each row breaks a rule at or near its limit, and some break two to fix the order of the checks:
// nc 3 with n1h 2 must report NC, so NC is checked before N1H. The last field selects the limits:
// F3 2500000 is too high with 0, while with 1 even 9999999 is too low. For Fo, 249999999 / 10
// truncates to 24999999, and times 194 that gives 4849999806, just under the lowest accepted
// 4850000000.
INSTANTIATE_TEST_SUITE_P(
    Checks, Si5326Refused,
    ::testing::Values(
        RefusedParms{{250000000, 10, 1, 218, 5, 0, 1, 1}, "si5326_setup: NC divider out of range\n"},
        RefusedParms{{250000000, 10, 1, 218, 5, 1048577, 1, 1}, "si5326_setup: NC divider out of range\n"},
        RefusedParms{{250000000, 10, 1, 218, 5, 3, 1, 1}, "si5326_setup: NC divider must be 1 or even\n"},
        RefusedParms{{250000000, 10, 1, 218, 2, 3, 1, 1}, "si5326_setup: NC divider must be 1 or even\n"},
        RefusedParms{{250000000, 10, 1, 218, 3, 10, 1, 1}, "si5326_setup: N1H divider out of range\n"},
        RefusedParms{{250000000, 10, 1, 218, 12, 10, 1, 1}, "si5326_setup: N1H divider out of range\n"},
        RefusedParms{{250000000, 10, 1, 567, 5, 10, 1, 1}, "si5326_setup: N2L divider out of range\n"},
        RefusedParms{{250000000, 10, 1, 30, 5, 10, 1, 1}, "si5326_setup: N2L divider out of range\n"},
        RefusedParms{{250000000, 10, 1, 33, 5, 10, 1, 1}, "si5326_setup: N2L divider must be even\n"},
        RefusedParms{{250000000, 10, 2, 218, 5, 10, 1, 1}, "si5326_setup: N2H divider out of range\n"},
        RefusedParms{{250000000, 1000, 4, 1, 5, 10, 1, 0}, "si5326_setup: N2L divider out of range\n"},
        RefusedParms{{250000000, 1000, 3, 4850, 5, 10, 1, 0}, "si5326_setup: N2H divider out of range\n"},
        RefusedParms{{250000000, 1000, 12, 4850, 5, 10, 1, 0}, "si5326_setup: N2H divider out of range\n"},
        RefusedParms{{250000000, 0, 1, 218, 5, 10, 1, 1}, "si5326_setup: N3 divider out of range\n"},
        RefusedParms{{250000000, 524289, 1, 218, 5, 10, 1, 1}, "si5326_setup: N3 divider out of range\n"},
        // F3 = fin / n3 truncates before it is checked and printed.
        RefusedParms{{99999999, 10, 1, 500, 5, 10, 1, 1}, "si5326_setup: F3 (9999999) out of range\n"},
        RefusedParms{{157500001, 1, 1, 32, 5, 10, 1, 1}, "si5326_setup: F3 (157500001) out of range\n"},
        RefusedParms{{1999, 1, 5, 500000, 5, 10, 1, 0}, "si5326_setup: F3 (1999) out of range\n"},
        RefusedParms{{250000000, 100, 4, 4850, 5, 10, 1, 0}, "si5326_setup: F3 (2500000) out of range\n"},
        RefusedParms{{249999999, 10, 1, 194, 5, 10, 1, 1}, "si5326_setup: Fo (4849999806) out of range\n"},
        RefusedParms{{105000001, 1, 1, 54, 5, 10, 1, 1}, "si5326_setup: Fo (5670000054) out of range\n"},
        RefusedParms{{250000000, 1000, 4, 4848, 5, 10, 1, 0}, "si5326_setup: Fo (4848000000) out of range\n"}));

// The accepting side of the limits that Si5326Refused tests from outside; a changed limit needs
// both tables changed.
class Si5326Accepted : public ::testing::TestWithParam<Si5326ParmsRec> {};

// Each of these programs the chip in full (about half a second of pauses).
TEST_P(Si5326Accepted, PassesTheChecksAndProgramsTheChip)
{
    SimCard sim = SimCard::poweredUp();
    SetupRun run = setUp(sim, &GetParam(), clkhlAllOnes);
    // Parameter checks print the prefix without parentheses, while later failures print
    // "si5326_setup(): ". This therefore looks at the checks alone, and the return code is left
    // out of the test.
    EXPECT_EQ(occurrences(run.output.err, "si5326_setup: "), 0) << run.output.err;
    std::vector<uint32_t> words = sim.card->writes(si5326Port);
    // Stops the test here when nothing was written, as the two lines below index the list.
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], 0x0088u);
    EXPECT_EQ(words[1], 0x4080u);
}

// Values on the limits themselves. For example 250000000 / 10 * 194 is exactly 4850000000 and
// 105000000 * 54 exactly 5670000000, while the refused table has fin one lower and one higher.
// Likewise nc 1048576 passes here and 1048577 is refused there.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Si5326Accepted,
    ::testing::Values(Si5326ParmsRec{250000000, 10, 1, 194, 5, 10, 1, 1},   // Fo 4850000000
                      Si5326ParmsRec{105000000, 1, 1, 54, 5, 10, 1, 1},     // Fo 5670000000
                      Si5326ParmsRec{250000000, 25, 1, 500, 5, 10, 1, 1},   // F3 10000000
                      Si5326ParmsRec{157500000, 1, 1, 32, 5, 10, 1, 1},     // F3 157500000
                      Si5326ParmsRec{2000, 1, 5, 500000, 5, 10, 1, 0},      // F3 2000
                      Si5326ParmsRec{2000000, 1, 5, 500, 5, 10, 1, 0},      // F3 2000000
                      Si5326ParmsRec{250000000, 10, 1, 218, 5, 1, 1, 1},    // nc 1
                      Si5326ParmsRec{250000000, 10, 1, 218, 5, 1048576, 1, 1}));

// ---- Programming and verification ----------------------------------------------------------

TEST(Si5326, The109MHzSettingsLockAndClockTheDigitizers)
{
    SimCard sim = SimCard::poweredUp();
    SetupRun run = setUp(sim, &mhz109, clkhlAllOnes);
    EXPECT_EQ(run.rc, 0);
    // These lines are a success report, although they go to standard error. With clkhlAllOnes the
    // AD9510 ratio is 1, so the digitizers get the Si5326 output undivided.
    EXPECT_EQ(run.output.err, "Si5326 clock in use:   109000000Hz\n"
                              "AD9510 divider ratio:          1\n"
                              "Digitizer clock:       109000000Hz\n");
    sis8300sim::Si5326State chip = sim.card->si5326();
    EXPECT_TRUE(chip.calibrated);
    EXPECT_FALSE(chip.losx);
    EXPECT_FALSE(chip.lol);
    // F3 is fin / n3: 250000000 / 10 = 25000000.
    EXPECT_EQ(chip.f3Hz, 25000000u);
    // Fo is F3 * n2h * n2l: 25000000 * 1 * 218 = 5450000000. This is above 4294967295, so it does
    // not fit in 32 bits.
    EXPECT_EQ(chip.foHz, 5450000000u);
    // The output is Fo / (n1h * nc): 5450000000 / (5 * 10) = 109000000.
    EXPECT_EQ(chip.foutHz, 109000000u);
    EXPECT_EQ(sim.card->digitizerClockHz(), 109000000u);

    // The 18 registers here are as many as the read-backs counted in programmeWords; a register
    // added to the programme changes both.
    const std::vector<std::pair<unsigned, uint8_t>> bytes = {
        {2, 0x12},  {4, 0x92},  {25, 0x20}, {31, 0x00}, {32, 0x00}, {33, 0x09}, {34, 0x00},
        {35, 0x00}, {36, 0x09}, {40, 0xC0}, {41, 0x00}, {42, 0xDA}, {43, 0x00}, {44, 0x00},
        {45, 0x09}, {46, 0x00}, {47, 0x00}, {48, 0x09}};
    for (auto [reg, value] : bytes)
        EXPECT_EQ(chip.reg[reg], value) << "chip register " << reg;

    // The reset and 18 divider writes, the dividers read back, the calibration, each status
    // register read twice, each reading with its own address.
    std::vector<uint32_t> words = sim.card->writes(si5326Port);
    // 38 + 54 + 2 + 12 = 106 words.
    EXPECT_EQ(words.size(), programmeWords);
    // The 19 register writes fill words 0 to 37, so word 38 starts the first read-back: the
    // address of register 2, then the two words that read it.
    EXPECT_EQ(std::vector<uint32_t>(words.begin() + 38, words.begin() + 41),
              (std::vector<uint32_t>{2, 0x8000, 0x8000}));
    // Two calibration words and four readings of three make 14. A register write is an address
    // word, then 0x4000 with the value in the low byte, so 0x0088, 0x4040 writes 0x40 to register
    // 136. The readings are of registers 129 and 130, twice each.
    EXPECT_EQ(tail(words, 14),
              (std::vector<uint32_t>{0x0088, 0x4040, 0x0081, 0x8000, 0x8000, 0x0081, 0x8000,
                                     0x8000, 0x0082, 0x8000, 0x8000, 0x0082, 0x8000, 0x8000}));
    // The right words can still be sent wrongly, for instance while the port is busy; the card
    // counts such misuse separately.
    EXPECT_EQ(sim.card->misuse().total(), 0u) << sim.card->misuse();
}

TEST(Si5326, MissingReferenceStopsAfterTheFirstStatusRead)
{
    SimCard sim = SimCard::poweredUp("reference=0");
    SetupRun run = setUp(sim, &mhz109, clkhlAllOnes);
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.output.err, "si5326_setup(): ERROR -- missing reference\n" + failed);
    std::vector<uint32_t> words = sim.card->writes(si5326Port);
    // 106 - 6 + 2 = 102: the two readings of register 130 are never made, and the closing reset
    // adds two words.
    EXPECT_EQ(words.size(), programmeWords - 2 * 3 + 2);
    // Calibration, register 129 read twice, then straight to the reset.
    EXPECT_EQ(tail(words, 10), (std::vector<uint32_t>{0x0088, 0x4040, 0x0081, 0x8000, 0x8000,
                                                      0x0081, 0x8000, 0x8000, 0x0088, 0x4080}));
    // The bring-up stops before it reaches the ADCs, which would have no clock.
    EXPECT_EQ(sim.writesTo(adcPort), 0);
    EXPECT_EQ(sim.card->writes(ad9510Port), ad9510Held);
}

TEST(Si5326, NoLockIsReported)
{
    SimCard sim = SimCard::poweredUp();
    // The fault is given no count, so it must outlast both calibrations.
    sim.card->inject(Fault::NoLock);
    SetupRun run = setUp(sim, &mhz109, clkhlAllOnes);
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.output.err, "si5326_setup(): ERROR -- Si5326 won't lock\n" + failed);
    // Calibrated twice, the programme loaded afresh before the second.
    const std::vector<uint32_t> words = sim.card->writes(si5326Port);
    // Two full programmes and one closing reset: 2 * 106 + 2 = 214. The first failed lock is
    // followed by a new programme, without a reset of its own at the end.
    EXPECT_EQ(words.size(), 2 * programmeWords + 2);
    // 0x4040 is the value word of the calibration and occurs once in each programme, so counting
    // it counts the calibrations.
    EXPECT_EQ(2, std::count(words.begin(), words.end(), 0x4040u));
    // The reset follows a reading of register 130, so here, unlike with a missing reference,
    // register 129 passed and the lock status is what failed.
    EXPECT_EQ(tail(words, 5), (std::vector<uint32_t>{0x0082, 0x8000, 0x8000, 0x0088, 0x4080}));
    EXPECT_EQ(sim.card->writes(ad9510Port), ad9510Held);
    EXPECT_EQ(sim.card->digitizerClockHz(), 0u);
}

// A port that never reads idle takes no word: the reset's tries give up with one busy line and
// one naming the register, and the card is left unclocked.
TEST(Si5326, PortThatStaysBusyFailsAtTheFirstStep)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::Si5326Busy);
    SetupRun run = setUp(sim, &mhz109, clkhlAllOnes);
    EXPECT_EQ(run.rc, -1);
    // Register 136 is 0x88, the address in the first reset word. The busy line appears only once,
    // so the clean-up after the failure must not print a second one.
    EXPECT_EQ(run.output.err,
              retries + "si5326_setup(): ERROR -- could not write register 136\n" + failed);
    EXPECT_EQ(sim.writesTo(si5326Port), 0);
    // The AD9510s have their own port and must be held in reset even when the Si5326 cannot be
    // reached.
    EXPECT_EQ(sim.card->writes(ad9510Port), ad9510Held);
}

// A busy reading that failed proves nothing: the port counts as busy, no word is sent.
TEST(Si5326, PortThatCannotBeReadIsBusy)
{
    SimCard sim = SimCard::poweredUp();
    // Only reads of the Si5326 port fail, for the whole test; other registers stay readable.
    sim.card->inject(Fault::RegReadFails, sis8300sim::kForever, si5326Port);
    SetupRun run = setUp(sim, &mhz109, clkhlAllOnes);
    EXPECT_EQ(run.rc, -1);
    // Occurrences are counted instead of comparing the whole text, because each failed reading
    // adds a line of its own.
    EXPECT_EQ(occurrences(run.output.err, retries), 1);
    EXPECT_EQ(occurrences(run.output.err, "si5326_setup(): ERROR -- could not write register 136\n"), 1);
    EXPECT_EQ(occurrences(run.output.err, failed), 1);
    EXPECT_EQ(sim.writesTo(si5326Port), 0);
    EXPECT_EQ(sim.card->writes(ad9510Port), ad9510Held);
}

// ---- Probe ---------------------------------------------------------------------------------

TEST(Probe, WidebandChipAndRegister0Restored)
{
    SimCard sim = SimCard::poweredUp();
    // Taken before the probe, as the value it has to put back.
    const uint8_t reg0 = sim.card->si5326().reg[0];
    EXPECT_EQ(sis8300ClkDetect(sim.fd), Si5326_WidebandMode);
    EXPECT_EQ(sim.card->si5326().reg[0], reg0);
    std::vector<uint32_t> words = sim.card->writes(si5326Port);
    // Putting register 0 back is the last thing the probe does: its address, then 0x4000 with the
    // saved byte.
    EXPECT_EQ(tail(words, 2), (std::vector<uint32_t>{0x0000, 0x4000u | reg0}));
}

TEST(Probe, NarrowbandChip)
{
    SimCard sim = SimCard::poweredUp("wideband=0");
    EXPECT_EQ(sis8300ClkDetect(sim.fd), Si5326_NarrowbandMode);
}

// The reset, then the status register read twice, each reading with its own set-address word,
// the two agreeing: nothing more.
TEST(Probe, NoReferenceAfterResetAndTwoAgreeingReads)
{
    SimCard sim = SimCard::poweredUp("reference=0");
    EXPECT_EQ(sis8300ClkDetect(sim.fd), Si5326_NoReference);
    // The whole list is compared, so without a reference the probe must end before it writes
    // register 0.
    EXPECT_EQ(sim.card->writes(si5326Port),
              (std::vector<uint32_t>{0x0088, 0x4080, 0x0081, 0x8000, 0x8000, 0x0081, 0x8000,
                                     0x8000}));
}

TEST(Probe, BusyPortIsAnError)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::Si5326Busy);
    // Starts as a value the test does not expect, so that a call that sets nothing cannot pass.
    Si5326Mode mode = Si5326_NoReference;
    Output o = captured([&] { mode = sis8300ClkDetect(sim.fd); });
    EXPECT_EQ(mode, Si5326_Error);
    EXPECT_EQ(o.err, retries);  // the reset write, after its tries
    EXPECT_EQ(sim.writesTo(si5326Port), 0);
}

TEST(Probe, UnreadableStatusIsAnError)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::RegReadFails, sis8300sim::kForever, si5326Port);
    Si5326Mode mode = Si5326_NoReference;
    Output o = captured([&] { mode = sis8300ClkDetect(sim.fd); });
    EXPECT_EQ(mode, Si5326_Error);
    // Every busy reading of the reset write's three tries fails: no word is sent.
    EXPECT_EQ(o.err, times(30, readFailed) + retries);
    EXPECT_EQ(sim.writesTo(si5326Port), 0);
}

// The words of the probe's first status read: set-address 129 and the two read words, after
// the two of the reset. A failed write is reported and the probe goes on.
class ProbeStatusWordFails : public ::testing::TestWithParam<int> {};

TEST_P(ProbeStatusWordFails, IsReportedAndTheProbeGoesOn)
{
    SimCard sim = SimCard::poweredUp();
    // One write fails after 2 + n good ones. The 2 passes over the reset; n = 0 then hits the
    // address word, 1 and 2 the read words.
    sim.card->inject(Fault::RegWriteFails, 1, si5326Port, 2 + GetParam());
    Si5326Mode mode = Si5326_Error;
    Output o = captured([&] { mode = sis8300ClkDetect(sim.fd); });
    // The lost word must not change the answer, only add the one error line checked below.
    EXPECT_EQ(mode, Si5326_WidebandMode);
    EXPECT_EQ(o.err, "ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n");
}

// Range leaves out its end, so the cases are 0, 1 and 2, one for each word of the reading.
INSTANTIATE_TEST_SUITE_P(Words, ProbeStatusWordFails, ::testing::Range(0, 3));

// Ten busy readings make one transaction give up; the write is made again, and the probe goes
// on with no message.
TEST(Probe, BusySpellIsOutlastedSilently)
{
    SimCard sim = SimCard::poweredUp();
    // Exactly the readings of one transaction, so the first try fails and the second finds the
    // port idle.
    sim.card->inject(Fault::Si5326Busy, 10);
    Si5326Mode mode = Si5326_Error;
    Output o = captured([&] { mode = sis8300ClkDetect(sim.fd); });
    EXPECT_EQ(mode, Si5326_WidebandMode);
    EXPECT_EQ(o.err, "");
    std::vector<RegAccess> seen = sim.registerAccesses();
    // Ten busy readings and at least one access after them, so the loop below stays within the
    // list.
    ASSERT_GE(seen.size(), 11u);
    // All ten come before any write: no word may go out while the port reads busy.
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(seen[i].kind, 'R') << "access " << i;
    std::vector<uint32_t> words = sim.card->writes(si5326Port);
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 2), si5326Reset);
}

// ---- AD9510 --------------------------------------------------------------------------------

struct DividerCase {
    unsigned clkhl;
    // Follows bit 8 of the clkhl in use: set in 0x100, 0x1FF and 0xFFFF, clear in 0x21 and 0xFF.
    bool bypass;
    // Without bypass this is the sum of the two low hex digits of clkhl, each plus one: 0x21 gives
    // 3 + 2 = 5. With bypass it is 1, whatever the digits.
    unsigned ratio;
    // 250000000 divided by ratio, for example 250000000 / 32 = 7812500.
    uint64_t digitizerHz;
    const char *lines;  // ratio and digitizer clock lines
};
std::ostream &operator<<(std::ostream &os, const DividerCase &c) { return os << std::hex << c.clkhl; }

class Ad9510Divider : public ::testing::TestWithParam<DividerCase> {};

TEST_P(Ad9510Divider, OnBoardClockThroughTheDivider)
{
    const DividerCase &c = GetParam();
    SimCard sim = SimCard::poweredUp();
    // Null settings select the on-board clock, so the AD9510 dividers alone decide the digitizer
    // clock.
    SetupRun run = setUp(sim, nullptr, c.clkhl);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.output.err, std::string("On-board clock in use: 250000000Hz\n") + c.lines);
    EXPECT_EQ(sim.card->digitizerClockHz(), c.digitizerHz);
    for (int inst = 0; inst < 2; ++inst) {
        sis8300sim::Ad9510State chip = sim.card->ad9510(inst);
        // Outputs 5 to 7 are set alike on both chips. Output 4 is checked apart below, since it
        // follows clkhl on instance 0 only.
        for (int out = 5; out < 8; ++out) {
            EXPECT_EQ(chip.out[out].bypass, c.bypass) << "instance " << inst << " output " << out;
            EXPECT_EQ(chip.out[out].ratio, c.ratio) << "instance " << inst << " output " << out;
        }
    }
    EXPECT_EQ(sim.card->ad9510(0).out[4].ratio, c.ratio);
    EXPECT_TRUE(sim.card->ad9510(1).out[4].bypass);  // always, whatever clkhl

    std::vector<uint32_t> words = sim.card->writes(ad9510Port);
    EXPECT_EQ(words.size(), 22u * 2 + 2);
    // These two words must come last, after all the divider settings.
    EXPECT_EQ(tail(words, 2), (std::vector<uint32_t>{0x10000000, 0x90000000}));
    // The bring-up only writes to the AD9510s and never reads them back, so a wrong setting shows
    // only in the simulated chip's state.
    for (const RegAccess &a : sim.registerAccesses())
        EXPECT_FALSE(a.kind == 'R' && a.reg == ad9510Port);
}

// The rows pair clkhl values on both sides of a rule: 0xFF gives the largest ratio, 16 + 16 = 32,
// and 0x100 the bypass; 0xFFFF is used as given, and 0x10000 is not.
INSTANTIATE_TEST_SUITE_P(
    Clkhl, Ad9510Divider,
    ::testing::Values(
        DividerCase{0, false, 2, 125000000,
                    "AD9510 divider ratio:          2\nDigitizer clock:       125000000Hz\n"},
        // Without Si5326 settings a clkhl from 0x10000 on is replaced by 0.
        DividerCase{clkhlAllOnes, false, 2, 125000000,
                    "AD9510 divider ratio:          2\nDigitizer clock:       125000000Hz\n"},
        DividerCase{0x10000, false, 2, 125000000,
                    "AD9510 divider ratio:          2\nDigitizer clock:       125000000Hz\n"},
        DividerCase{0xFFFF, true, 1, 250000000,
                    "AD9510 divider ratio:          1\nDigitizer clock:       250000000Hz\n"},
        DividerCase{0x100, true, 1, 250000000,
                    "AD9510 divider ratio:          1\nDigitizer clock:       250000000Hz\n"},
        DividerCase{0x1FF, true, 1, 250000000,
                    "AD9510 divider ratio:          1\nDigitizer clock:       250000000Hz\n"},
        DividerCase{0x21, false, 5, 50000000,
                    "AD9510 divider ratio:          5\nDigitizer clock:        50000000Hz\n"},
        DividerCase{0xFF, false, 32, 7812500,
                    "AD9510 divider ratio:         32\nDigitizer clock:         7812500Hz\n"}));

// Both runs use one card, so the divide-by-5 of the first is still loaded when the second asks for
// bypass. Anything left over would show as 50000000 Hz.
TEST(Ad9510, SecondSetupReplacesTheFirst)
{
    SimCard sim = SimCard::poweredUp();
    setUp(sim, nullptr, 0x21);
    setUp(sim, nullptr, 0x100);
    EXPECT_TRUE(sim.card->ad9510(0).out[5].bypass);
    EXPECT_EQ(sim.card->digitizerClockHz(), 250000000u);
}

}  // namespace
