// The chip models behind card registers 66 (Si5326), 65 (AD9510) and 72 (ADCs), and the
// digitizer clock that results, driven with the words the chips' serial ports take.
// SPDX-License-Identifier: MIT
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "simCard.h"
#include "stopsThread.h"

using namespace sis8300sim;
using testsupport::BlockedRead;
using testsupport::installUsr1;
using testsupport::SimCard;

namespace {

// A test writes words to these card registers as a driver would, then compares two views of the
// result: the model's decoded state (si5326, ad9510, adc, clock) and what the chip's own port
// reads back. The value in register 64 picks the path to the digitizer clock: with 0x3F the
// AD9510s divide a 250 MHz input, with 0x53F they divide the Si5326's output. The ADCs come last
// and must be set up before there is a clock. Waits are spent in chip time, so most pauses cost no
// real time.
constexpr unsigned si5326Port = 66, ad9510Port = 65, adcPort = 72, clockSource = 64;
// The flag is the top bit of the word read back; the low byte of the same word carries the data of
// a read instruction.
constexpr uint32_t busy = 0x80000000u;

// The bare 1000 passed to skipChipTime elsewhere is in the same unit, so it is one microsecond.
constexpr uint64_t ms = 1000000;  // ns of chip time

// The Si5326 serial port: every word waits for the port to be idle, reading it again after a
// transfer's time in chip time (which a test may hold); a reset and a calibration are followed
// by the library's pauses (the probe's 200 ms, the 500 ms of the set-up) in chip time.
struct Si5326Port {
    // Held by reference, so the card must outlive the port object.
    const SimCard &c;

    // Gives up after 100000 polls of 1000 ns, which is 100 ms of chip time. The register is read
    // before time is skipped, so a port that is already idle costs no chip time.
    bool waitIdle() const
    {
        for (int i = 0; i < 100000; ++i) {
            if (!(c.read(si5326Port) & busy))
                return true;
            // Skipping moves chip time even while it is held; otherwise a busy port would never
            // become idle in the tests that hold it.
            c.card->skipChipTime(1000);
        }
        return false;
    }
    // Waits before the word but not after it, so the port is left busy on return. A failed ASSERT
    // leaves only this function: the caller goes on with its next word, and the test is marked as
    // failed.
    void word(uint32_t w) const
    {
        ASSERT_TRUE(waitIdle());
        ASSERT_EQ(0, c.write(si5326Port, w));
    }
    // A register write takes two words, the address and then 0x4000 with the value: write(136,
    // 0x40) sends 0x0088 and 0x4040.
    void write(uint8_t addr, uint8_t value) const
    {
        word(addr);
        word(0x4000 | value);
        // Of register 136 only the top two bits call for a pause, and 0x80 takes precedence if
        // both are set. The 500 ms after a calibration outlast the 200 ms lock time, so a loop
        // that can lock has done so on return. Tests that need the time before the lock send the
        // two words through word() instead.
        if (addr == 136 && (value & 0xC0))
            c.card->skipChipTime(value & 0x80 ? 200 * ms : 500 * ms);
    }
    // The byte of a read instruction comes out with the second read word.
    uint8_t read(uint8_t addr) const
    {
        word(addr);
        word(0x8000);
        word(0x8000);
        EXPECT_TRUE(waitIdle());
        // The port has to be idle before this read, or the byte may not be there yet; the cast
        // drops the busy flag and the other upper bits.
        return uint8_t(c.read(si5326Port));
    }
};

struct Step {
    uint8_t addr, value;
};

// The 109 MHz settings (fin 250 MHz, N3 10, wideband N2_LS 218, N1_HS 5, NC 10, BWSEL 1) as
// the bytes written to the chip, calibration last.
constexpr Step record109MHz[] = {
    {136, 0x80}, {2, 0x12},  {4, 0x92},  {25, 0x20}, {31, 0x00}, {32, 0x00}, {33, 0x09},
    {34, 0x00},  {35, 0x00}, {36, 0x09}, {40, 0xC0}, {41, 0x00}, {42, 0xDA}, {43, 0x00},
    {44, 0x00},  {45, 0x09}, {46, 0x00}, {47, 0x00}, {48, 0x09}, {136, 0x40},
};

// Narrowband settings: N3 125 (F3 2 MHz), N2_HS 10, N2_LS 272 (Fo 5.44 GHz), N1_HS 5, NC 10.
constexpr Step recordNarrow[] = {
    {136, 0x80}, {2, 0x12},  {4, 0x92},  {25, 0x20}, {31, 0x00}, {32, 0x00}, {33, 0x09},
    {34, 0x00},  {35, 0x00}, {36, 0x09}, {40, 0xC0}, {41, 0x01}, {42, 0x0F}, {43, 0x00},
    {44, 0x00},  {45, 0x7C}, {46, 0x00}, {47, 0x00}, {48, 0x7C}, {136, 0x40},
};

// N comes from the array, so this takes the constexpr tables only; settings held in a vector are
// written by a loop at the place of use. The order of the steps is kept, which matters because the
// calibration has to follow the settings it judges.
template <size_t N>
void programme(const Si5326Port &port, const Step (&steps)[N])
{
    for (const Step &s : steps)
        port.write(s.addr, s.value);
}

TEST(simSi5326, The109MHzSettingsDecodeAndLock)
{
    SimCard c;
    Si5326Port port{c};
    programme(port, record109MHz);
    const Si5326State s = c.card->si5326();
    EXPECT_TRUE(s.calibrated);
    EXPECT_EQ(5u, s.n1hs);
    EXPECT_EQ(10u, s.nc1ls);
    EXPECT_EQ(10u, s.nc2ls);
    // Register 40 holds 0xC0 in both tables, yet here N2_HS decodes as 1: a wideband loop does not
    // use the factor of 10 that the narrowband settings get from the same byte.
    EXPECT_EQ(1u, s.n2hs);
    // Wideband N2_LS is the register value itself, 0xDA = 218. The narrowband table stores one
    // less than the divider, 0x010F = 271 for 272, as N3 does in both tables (0x09 for 10).
    EXPECT_EQ(218u, s.n2ls);
    EXPECT_EQ(10u, s.n31);
    EXPECT_EQ(10u, s.n32);
    EXPECT_EQ(1u, s.bwsel);
    // The chain is 250 MHz / 10 = 25 MHz, times 218 = 5450 MHz, then / 5 / 10 = 109 MHz.
    EXPECT_EQ(25000000u, s.f3Hz);
    EXPECT_EQ(5450000000u, s.foHz);
    EXPECT_EQ(109000000u, s.foutHz);
    EXPECT_FALSE(s.losx);
    EXPECT_FALSE(s.lol);
    // Bit 0 of register 129 follows losx, and bit 0 of register 130 follows lol.
    EXPECT_EQ(0x00, port.read(129) & 0x01);
    EXPECT_EQ(0x00, port.read(130) & 0x01);
    EXPECT_EQ(0x12, port.read(2));
    EXPECT_EQ(0x00, s.reg[136]) << "RST_REG and ICAL clear themselves";
}

TEST(simSi5326, EachWordLeavesThePortBusyForAWhile)
{
    SimCard c;
    Si5326Port port{c};
    ASSERT_TRUE(port.waitIdle());
    // Written straight to the card, as the next read must find the port still busy with this word.
    ASSERT_EQ(0, c.write(si5326Port, 0x0002));
    EXPECT_TRUE(c.read(si5326Port) & busy);
    EXPECT_TRUE(port.waitIdle());
    // The port is idle by now, so the three busy reads that follow can come only from the fault,
    // which is used up one read at a time.
    c.card->inject(Fault::Si5326Busy, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(c.read(si5326Port) & busy);
    EXPECT_TRUE(port.waitIdle());
}

TEST(simSi5326, ResetRestoresTheRegisterFile)
{
    SimCard c;
    Si5326Port port{c};
    programme(port, record109MHz);
    // Registers 2 and 42 were programmed to 0x12 and 0xDA, so they show the restore. Registers 4
    // and 25 were programmed with their default values, and register 0 was not written at all.
    const uint8_t defaults[][2] = {{0, 0x14}, {2, 0x42}, {4, 0x92}, {25, 0x20}, {42, 0xF9}};
    port.write(136, 0x80);
    const Si5326State s = c.card->si5326();
    EXPECT_FALSE(s.calibrated);
    EXPECT_TRUE(s.lol);
    EXPECT_EQ(0u, s.foutHz);
    for (const auto &d : defaults) {
        EXPECT_EQ(d[1], s.reg[d[0]]) << "register " << int(d[0]);
        // The same byte is fetched through the serial port, which checks the read path as well as
        // the model's state.
        EXPECT_EQ(d[1], port.read(d[0])) << "register " << int(d[0]);
    }
    EXPECT_EQ(0x01, port.read(130) & 0x01) << "not locked before a calibration";
}

// One run of settings on one card. The steps are not owned: they point into tables and vectors at
// namespace scope, which last until the tests have run.
struct LockCase {
    const char *what;
    const char *options;
    const Step *steps;
    size_t count;
    uint64_t foutHz;          // 0: no lock
    bool badSettings = false;  // counted as a calibration on settings out of range
};

class simSi5326Lock : public ::testing::TestWithParam<LockCase> {};

// Settings out of range and a loop that merely cannot lock both give 0 Hz; the misuse count tells
// them apart. Without a reference the 109 MHz settings are still in range and no misuse is
// counted.
TEST_P(simSi5326Lock, LocksOnlyOnSettingsOfItsMode)
{
    const LockCase &k = GetParam();
    SimCard c(k.options);
    Si5326Port port{c};
    for (size_t i = 0; i < k.count; ++i)
        port.write(k.steps[i].addr, k.steps[i].value);
    EXPECT_EQ(k.foutHz, c.card->si5326().foutHz);
    EXPECT_EQ(k.foutHz ? 0 : 1, port.read(130) & 0x01);
    // The case with 19 steps stops before the calibration, so there is no verdict on its settings
    // to compare.
    if (k.count == std::size(record109MHz)) {  // calibrated
        EXPECT_EQ(!k.badSettings, c.card->si5326().inRange);
    }
    EXPECT_EQ(k.badSettings ? 1u : 0u, c.card->misuse()[Misuse::Si5326BadSettings]);
    // The total shows that no other kind of misuse was counted beside the expected one.
    EXPECT_EQ(k.badSettings ? 1u : 0u, c.card->misuse().total()) << c.card->misuse();
}

// Wideband settings with F3 25 MHz and N2_LS n: Fo = 25 MHz * n.
std::vector<Step> widebandWithN2(unsigned n2ls)
{
    std::vector<Step> s(std::begin(record109MHz), std::end(record109MHz));
    // Elements 11 and 12 are registers 41 and 42, the high and low byte of N2_LS, so a change in
    // the order of record109MHz has to be followed here. Wideband N2_LS is stored as it is: 194
    // becomes 0x00, 0xC2.
    s[11].value = uint8_t(n2ls >> 8);
    s[12].value = uint8_t(n2ls);
    return s;
}
// Fo is 4850, 4800, 5650 and 5700 MHz. The values of N2_LS are all even, so that a refusal is due
// to Fo and not to an odd divider.
const auto fo4850 = widebandWithN2(194), fo4800 = widebandWithN2(192), fo5650 = widebandWithN2(226),
           fo5700 = widebandWithN2(228);

// The 109 MHz settings with one register's byte changed.
std::vector<Step> with109MHz(uint8_t addr, uint8_t value)
{
    std::vector<Step> s(std::begin(record109MHz), std::end(record109MHz));
    // Every step with this address is changed, and an address not in the table changes nothing.
    // Register 136 occurs twice, so passing it would alter the reset as well as the calibration.
    for (Step &step : s)
        if (step.addr == addr)
            step.value = value;
    return s;
}
// The 109 MHz settings with NC1_LS nc1 and NC2_LS nc2: outputs of Fo / (5 x nc).
std::vector<Step> withNc(uint32_t nc1, uint32_t nc2)
{
    std::vector<Step> s(std::begin(record109MHz), std::end(record109MHz));
    for (Step &step : s)
        if (step.addr >= 31 && step.addr <= 36) {
            // Registers 31 to 33 hold NC1_LS and 34 to 36 NC2_LS, each as one less than the
            // divider.
            const uint32_t word = (step.addr < 34 ? nc1 : nc2) - 1;
            // The high byte comes first: the shift is 16, 8, 0 over each group of three. For
            // 545000 the stored word is 544999 = 0x0850E7, written as 0x08, 0x50, 0xE7.
            step.value = uint8_t(word >> (8 * (2 - (step.addr - 31) % 3)));
        }
    return s;
}
// Fo / 5 is 1090 MHz. Divided by 545000 it gives exactly 2000 Hz; by 545002, the next even
// divider, it gives 1999.99 Hz, which counts as 1999 and so falls just below the limit.
const auto nc1048576 = withNc(1048576, 1048576),  // 1039 Hz, below CKOUT's 2 kHz
    nc1At2kHz = withNc(545000, 10),               // 2000 Hz
    nc1Below2kHz = withNc(545002, 10),            // 1999 Hz
    nc2Below2kHz = withNc(10, 545002),
    nc2Odd = with109MHz(36, 0x02),           // NC2_LS 3: neither 1 nor even
    nc2Two = with109MHz(36, 0x01),           // NC2_LS 2
    n32Other = with109MHz(48, 0x13),         // N32 20: F3 of CKIN2 12.5 MHz, not CKIN1's 25 MHz
    bwsel0 = with109MHz(2, 0x02), bwsel15 = with109MHz(2, 0xF2), bwsel10 = with109MHz(2, 0xA2),
    n2lsOdd = with109MHz(42, 0xDB);          // wideband N2_LS 219

// A count of 20 is the whole table and 19 leaves off the calibration. The expected frequency is
// that of output 1: with NC2_LS 2 the second output runs at 545 MHz while 109 MHz is reported.
// Both outputs must be in range, though, as output 2 at 1999 Hz stops the lock with output 1 still
// at 109 MHz. The narrowband case is 2 MHz x 10 x 272 / 50 = 108.8 MHz.
INSTANTIATE_TEST_SUITE_P(
    Cases, simSi5326Lock,
    ::testing::Values(
        LockCase{"wideband settings, wideband chip", "rate=0", record109MHz, 20, 109000000},
        LockCase{"wideband settings, narrowband chip", "rate=0 wideband=0", record109MHz, 20, 0, true},
        LockCase{"narrowband settings, narrowband chip", "rate=0 wideband=0", recordNarrow, 20, 108800000},
        LockCase{"narrowband settings, wideband chip", "rate=0", recordNarrow, 20, 0, true},
        LockCase{"no reference", "rate=0 reference=0", record109MHz, 20, 0},
        LockCase{"Fo at its lower bound", "rate=0", fo4850.data(), 20, 97000000},
        LockCase{"Fo below its lower bound", "rate=0", fo4800.data(), 20, 0, true},
        LockCase{"Fo near its upper bound", "rate=0", fo5650.data(), 20, 113000000},
        LockCase{"Fo above its upper bound", "rate=0", fo5700.data(), 20, 0, true},
        LockCase{"no calibration", "rate=0", record109MHz, 19, 0},
        LockCase{"NC2_LS odd", "rate=0", nc2Odd.data(), 20, 0, true},
        LockCase{"NC2_LS 2, NC1_LS 10", "rate=0", nc2Two.data(), 20, 109000000},
        LockCase{"N32 unlike N31", "rate=0", n32Other.data(), 20, 0, true},
        LockCase{"BWSEL 0", "rate=0", bwsel0.data(), 20, 0, true},
        LockCase{"BWSEL 15", "rate=0", bwsel15.data(), 20, 0, true},
        LockCase{"BWSEL 10", "rate=0", bwsel10.data(), 20, 109000000},
        LockCase{"wideband N2_LS odd", "rate=0", n2lsOdd.data(), 20, 0, true},
        LockCase{"NC 1048576: outputs of 1039 Hz", "rate=0", nc1048576.data(), 20, 0, true},
        LockCase{"output 1 at 2000 Hz", "rate=0", nc1At2kHz.data(), 20, 2000},
        LockCase{"output 1 at 1999 Hz", "rate=0", nc1Below2kHz.data(), 20, 0, true},
        LockCase{"output 2 at 1999 Hz", "rate=0", nc2Below2kHz.data(), 20, 0, true}));

TEST(simSi5326, MissingReferenceShowsAsLosx)
{
    SimCard missing("rate=0 reference=0", "missing"), present;
    EXPECT_EQ(0x01, Si5326Port{missing}.read(129) & 0x01);
    EXPECT_TRUE(missing.card->si5326().losx);
    Si5326Port port{present};
    EXPECT_EQ(0x00, port.read(129) & 0x01);
    // A count of 1 lasts for one read of the status register, though that read takes several
    // accesses to the port; the second read of 129 is clear again.
    present.card->inject(Fault::NoReference, 1);
    EXPECT_EQ(0x01, port.read(129) & 0x01);
    EXPECT_EQ(0x00, port.read(129) & 0x01);
}

TEST(simSi5326, NoLockFaultShowsAsLol)
{
    SimCard c;
    Si5326Port port{c};
    programme(port, record109MHz);
    c.card->inject(Fault::NoLock, 1);
    // Looking at the state through si5326() does not use up the fault. The first read of register
    // 130 does, and the second finds the loop locked at once, with no new lock time.
    EXPECT_TRUE(c.card->si5326().lol);
    EXPECT_EQ(0x01, port.read(130) & 0x01);
    EXPECT_EQ(0x00, port.read(130) & 0x01);
}

// A calibrated loop that lost its reference is unlocked when the reference comes back, and has
// its clock again only after the lock time, in chip time; reading its status meanwhile is no
// misuse.
TEST(simSi5326, AReturningReferenceLocksAgainAfterTheLockTime)
{
    // Both ways of losing the reference must end in the same relocking. In the second, giveBack is
    // itself the status read that uses up the fault.
    const struct {
        const char *what;
        std::function<void(const SimCard &, const Si5326Port &)> lose, giveBack;
    } cases[] = {
        {"a loss until the fault is cleared",
         [](const SimCard &c, const Si5326Port &) { c.card->inject(Fault::NoReference); },
         [](const SimCard &c, const Si5326Port &) { c.card->clearFaults(); }},
        {"a loss that one status read shows",
         [](const SimCard &c, const Si5326Port &) { c.card->inject(Fault::NoReference, 1); },
         [](const SimCard &, const Si5326Port &port) {
             EXPECT_EQ(0x01, port.read(129) & 0x01);
         }},
    };
    constexpr uint64_t lockTime = 200 * ms;
    for (const auto &k : cases) {
        SimCard c;
        // Puts the Si5326 in the clock path; without it clock() would not depend on the loop's
        // state.
        ASSERT_EQ(0, c.write(clockSource, 0x53F));
        Si5326Port port{c};
        programme(port, record109MHz);
        // Held only after the loop has locked, so that from here the lock time passes by
        // skipChipTime alone and not with the speed of the test machine.
        c.card->holdChipTime(true);
        ASSERT_EQ(NoClock::None, c.card->clock().why) << k.what;
        k.lose(c, port);
        EXPECT_EQ(NoClock::Si5326NoReference, c.card->clock().why) << k.what;
        k.giveBack(c, port);
        EXPECT_EQ(NoClock::Si5326Locking, c.card->clock().why) << k.what;
        EXPECT_EQ(0x01, port.read(130) & 0x01) << k.what << ": LOL_INT while it locks";
        // Polling the port for register 130 has already moved chip time by some microseconds, so
        // the checks sit 1 ms either side of the lock time, at about 199 and 201 ms.
        c.card->skipChipTime(lockTime - 1 * ms);
        EXPECT_EQ(NoClock::Si5326Locking, c.card->clock().why) << k.what;
        EXPECT_EQ(0u, c.card->si5326().foutHz) << k.what;
        c.card->skipChipTime(2 * ms);
        EXPECT_EQ(NoClock::None, c.card->clock().why) << k.what;
        EXPECT_EQ(109000000u, c.card->si5326().foutHz) << k.what;
        EXPECT_EQ(0x00, port.read(130) & 0x01) << k.what;
        EXPECT_EQ(0u, c.card->misuse().total()) << k.what << ": " << c.card->misuse();
    }
}

TEST(simSi5326, FreeRunShowsLos2OnlyInWidebandMode)
{
    for (const char *options : {"rate=0", "rate=0 wideband=0"}) {
        SimCard c(options);
        Si5326Port port{c};
        port.write(136, 0x80);
        // The reset gives register 0 a known value, 0x14. Only bit 0x40 is added to it and the old
        // byte is put back afterwards, so the other bits cannot cause the change in register 129.
        const uint8_t old0 = port.read(0);
        EXPECT_EQ(0x00, port.read(129) & 0x04) << options;
        port.write(0, old0 | 0x40);
        const bool wide = std::string(options) == "rate=0";
        EXPECT_EQ(wide ? 0x04 : 0x00, port.read(129) & 0x04) << options;
        port.write(0, old0);
        EXPECT_EQ(0x00, port.read(129) & 0x04) << options;
    }
}

// ---- AD9510 ----

// A word on the AD9510 or ADC port, then the port's spacing in chip time.
void portWord(const SimCard &c, unsigned port, uint32_t w)
{
    ASSERT_EQ(0, c.write(port, w));
    c.card->skipChipTime(1000);
}

// The top byte selects the instance, then come the register address and the value: instance 1,
// register 0x5A, value 0x01 is 0x41005A01.
uint32_t ad9510Word(int inst, uint8_t addr, uint8_t value)
{
    return (inst ? 0x41000000u : 0x40000000u) | (uint32_t(addr) << 8) | value;
}

// Soft reset, then divider bytes D and B on outputs 4..7, then the update.
void programAd9510(const SimCard &c, int inst, uint8_t d, uint8_t b, bool update = true)
{
    portWord(c, ad9510Port, ad9510Word(inst, 0x00, 0xB0));
    // 0xB0 sets the soft reset bit 0x20 and 0x90 clears it. Stopping after the first word leaves
    // the chip in reset and the card without a clock.
    portWord(c, ad9510Port, ad9510Word(inst, 0x00, 0x90));
    // Each output has a pair of registers, D at the even address and B after it: 0x50 and 0x51 for
    // output 4, up to 0x56 and 0x57 for output 7.
    for (uint8_t addr = 0x50; addr < 0x58; addr += 2) {
        portWord(c, ad9510Port, ad9510Word(inst, addr, d));
        portWord(c, ad9510Port, ad9510Word(inst, addr + 1, b));
    }
    if (update) {
        portWord(c, ad9510Port, ad9510Word(inst, 0x5A, 0x01));
    }
}

TEST(simAd9510, DividerRatiosAndBypass)
{
    // The ratio is the sum of the two halves of D plus 2: 0x21 gives 2 + 1 + 2 = 5 and 0xFF gives
    // 15 + 15 + 2 = 32. Bit 0x80 of B bypasses the divider, and D then has no effect.
    const struct {
        uint8_t d, b;
        bool bypass;
        unsigned ratio;
    } cases[] = {{0x00, 0x00, false, 2}, {0x21, 0x00, false, 5}, {0xFF, 0x00, false, 32},
                 {0x00, 0x80, true, 1},  {0xFF, 0x80, true, 1}};
    SimCard c;
    for (const auto &k : cases) {
        programAd9510(c, 0, k.d, k.b);
        const Ad9510State s = c.card->ad9510(0);
        for (unsigned out = 4; out < 8; ++out) {
            EXPECT_EQ(k.bypass, s.out[out].bypass) << "D " << int(k.d) << " output " << out;
            EXPECT_EQ(k.ratio, s.out[out].ratio) << "D " << int(k.d) << " output " << out;
        }
        // One card serves all the cases, and the count is still 1 because the soft reset in
        // programAd9510 sets it back to 0.
        EXPECT_EQ(1u, s.updates);
    }
}

TEST(simAd9510, SettingsTakeEffectOnUpdateOnly)
{
    SimCard c;
    programAd9510(c, 1, 0x21, 0x00, false);
    EXPECT_EQ(2u, c.card->ad9510(1).out[5].ratio) << "buffered, not yet active";
    EXPECT_EQ(0u, c.card->ad9510(1).updates);
    portWord(c, ad9510Port, ad9510Word(1, 0x5A, 0x01));
    EXPECT_EQ(5u, c.card->ad9510(1).out[5].ratio);
    EXPECT_EQ(0x21, c.card->ad9510(1).reg[0x52]);
    EXPECT_EQ(2u, c.card->ad9510(0).out[5].ratio) << "the other instance is untouched";

    portWord(c, ad9510Port, ad9510Word(1, 0x00, 0xB0));  // soft reset
    EXPECT_EQ(2u, c.card->ad9510(1).out[5].ratio);
    EXPECT_EQ(0u, c.card->ad9510(1).updates);
}

TEST(simAd9510, OtherWordsLeaveTheChipsAlone)
{
    SimCard c;
    programAd9510(c, 0, 0x21, 0x00);
    const auto before0 = c.card->ad9510(0).reg, before1 = c.card->ad9510(1).reg;
    // The top byte of these words is neither 0x40 nor 0x41, so they address neither instance. The
    // card still logs them as written, which the end of the test checks.
    for (uint32_t w : {0x10000000u, 0x90000000u})
        portWord(c, ad9510Port, w);
    EXPECT_EQ(before0, c.card->ad9510(0).reg);
    EXPECT_EQ(before1, c.card->ad9510(1).reg);
    const auto words = c.card->writes(ad9510Port);
    // Guards the end() - 2 below, which would be undefined on a shorter log.
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ((std::vector<uint32_t>{0x10000000u, 0x90000000u}),
              std::vector<uint32_t>(words.end() - 2, words.end()));
}

// Both instances with divider bytes D and B on outputs 4..7, and instance 1's output 4 in
// bypass as bring-up leaves it.
void programBoth(const SimCard &c, uint8_t d, uint8_t b)
{
    programAd9510(c, 0, d, b);
    // Instance 1 is left without its update so that the change to output 4 below takes effect
    // together with the rest, by a single update. That output's bypass (0xC0 includes bit 0x80)
    // does not count as a difference between the ADC clocks.
    programAd9510(c, 1, d, b, false);
    portWord(c, ad9510Port, ad9510Word(1, 0x50, 0x00));
    portWord(c, ad9510Port, ad9510Word(1, 0x51, 0xC0));
    portWord(c, ad9510Port, ad9510Word(1, 0x5A, 0x01));
}

// ---- ADCs and the digitizer clock ----

TEST(simAdc, WordsReachTheirInstance)
{
    SimCard c;
    // The top byte is the ADC, followed by register and value: ADC 2, register 0x14, value 0x41.
    portWord(c, adcPort, 0x02001441);
    portWord(c, adcPort, 0x0200FF01);
    portWord(c, adcPort, 0x05001441);  // no sixth ADC
    EXPECT_EQ(0x41, c.card->adc(2).reg[0x14]);
    EXPECT_EQ(0x01, c.card->adc(2).reg[0xFF]);
    EXPECT_EQ(2u, c.card->adc(2).writes);
    for (int inst : {0, 1, 3, 4})
        EXPECT_EQ(0u, c.card->adc(inst).writes) << inst;
}

TEST(simClock, DigitizerClockFollowsSourceAndDivider)
{
    SimCard c;
    ASSERT_EQ(0, c.write(clockSource, 0x3F));
    programBoth(c, 0x00, 0x00);
    EXPECT_EQ(125000000u, c.card->digitizerClockHz());
    programBoth(c, 0x00, 0x80);
    EXPECT_EQ(250000000u, c.card->digitizerClockHz());

    ASSERT_EQ(0, c.write(clockSource, 0x53F));
    EXPECT_EQ(0u, c.card->digitizerClockHz()) << "the Si5326 has no output yet";
    Si5326Port port{c};
    programme(port, record109MHz);
    // The dividers are still in bypass from the step before the source was changed, so the
    // Si5326's 109 MHz arrives undivided; dividing by 5 then gives 21.8 MHz.
    EXPECT_EQ(109000000u, c.card->digitizerClockHz());
    programBoth(c, 0x21, 0x00);
    EXPECT_EQ(109000000u / 5, c.card->digitizerClockHz());
}

// ADCs 0 to 3 take their clock from AD9510 instance 0, ADC 4 from instance 1: the dividers of
// both set the clock, and chips that disagree leave the card without one, naming ADC 4.
TEST(simClock, BothAd9510sClockTheAdcs)
{
    const struct {
        uint8_t d0, d1;
        uint64_t hz;
        NoClock why;
    } cases[] = {
        {0x00, 0x00, 125000000, NoClock::None},
        {0x21, 0x21, 50000000, NoClock::None},
        {0x21, 0x00, 0, NoClock::AdcClocksDiffer},
        {0x00, 0x21, 0, NoClock::AdcClocksDiffer},
    };
    for (const auto &k : cases) {
        SimCard c;
        programAd9510(c, 0, k.d0, 0x00);
        programAd9510(c, 1, k.d1, 0x00);
        const ClockStatus clock = c.card->clock();
        EXPECT_EQ(k.hz, clock.hz) << int(k.d0) << " " << int(k.d1) << ": " << clock;
        EXPECT_EQ(k.why, clock.why) << int(k.d0) << " " << int(k.d1);
        // The chip is -1 when no single instance is to blame, here because the clock runs.
        EXPECT_EQ(k.hz ? -1 : 4, clock.chip) << int(k.d0) << " " << int(k.d1);
    }
}

// ---- no digitizer clock, no acquisition ----

// Bring-up's ADC words (output mode, transfer) to every ADC but `except`, then the trigger
// set-up for reads of SimCard::readBytes with digitizer channel 1: a card as it powers up.
void setUpAdcsBut(const SimCard &c, int except, std::vector<uint32_t> exceptWords = {})
{
    for (uint32_t inst = 0; inst < 5; ++inst) {
        // Register 0x14 gets 0x41, then register 0xFF gets 0x01. An ADC counts as set up only
        // after both, and the excepted one gets exceptWords instead, by default nothing. With
        // except = -1 no ADC is left out.
        std::vector<uint32_t> words{0x1441, 0xFF01};
        if (int(inst) == except)
            words = exceptWords;
        for (uint32_t w : words)
            portWord(c, adcPort, inst << 24 | w);
    }
    ASSERT_EQ(0, c.write(16, 4));
    ASSERT_EQ(0, c.write(17, 0x3FE));
    // The register takes the number of 128-byte blocks less one.
    ASSERT_EQ(0, c.write(298, SimCard::readBytes / 128 - 1));
}

struct ClockCase {
    const char *what;
    const char *options;
    bool setUp;  // the fixture's set-up for reads, ADCs included
    // Takes the clock away from a running card. Where setUp is false there is no clock to begin
    // with, and this does an incomplete set-up instead.
    std::function<void(const SimCard &)> kill;
    NoClock why;
    int chip;
    Misuse misuse = Misuse(-1);  // the one misuse the case makes, if any
};

const ClockCase clockCases[] = {
    {"clock source the Si5326, never programmed", "rate=0", true,
     [](const SimCard &c) { ASSERT_EQ(0, c.write(clockSource, 0x53F)); },
     NoClock::Si5326Unprogrammed, -1},
    {"the Si5326 reset after its calibration", "rate=0", true,
     [](const SimCard &c) {
         ASSERT_EQ(0, c.write(clockSource, 0x53F));
         programme(Si5326Port{c}, record109MHz);
         Si5326Port{c}.write(136, 0x80);
     },
     NoClock::Si5326Reset, -1},
    {"the Si5326 without its reference", "rate=0 reference=0", true,
     [](const SimCard &c) {
         ASSERT_EQ(0, c.write(clockSource, 0x53F));
         programme(Si5326Port{c}, record109MHz);
     },
     NoClock::Si5326NoReference, -1},
    {"the Si5326 on outputs of 1039 Hz", "rate=0", true,
     [](const SimCard &c) {
         ASSERT_EQ(0, c.write(clockSource, 0x53F));
         // These settings are a vector, which programme does not take.
         for (const Step &st : nc1048576)
             Si5326Port{c}.write(st.addr, st.value);
     },
     NoClock::Si5326OutOfRange, -1, Misuse::Si5326BadSettings},
    {"the Si5326 within its lock time", "rate=0", true,
     [](const SimCard &c) {
         ASSERT_EQ(0, c.write(clockSource, 0x53F));
         programme(Si5326Port{c}, record109MHz);
         Si5326Port{c}.word(136);
         // Sent as bare words because write() would skip 500 ms and so pass the lock time.
         Si5326Port{c}.word(0x4040);  // a second calibration, with no pause after it
         // The test sleeps 300 ms of real time with the read waiting, longer than the 200 ms lock
         // time, so chip time must stand still for the loop to stay unlocked.
         c.card->holdChipTime(true);
     },
     NoClock::Si5326Locking, -1},
    {"the Si5326 unlocked", "rate=0", true,
     [](const SimCard &c) {
         ASSERT_EQ(0, c.write(clockSource, 0x53F));
         programme(Si5326Port{c}, record109MHz);
         // Without a count the fault stays, so repeated looks at the clock do not use it up.
         c.card->inject(Fault::NoLock);
     },
     NoClock::Si5326Unlocked, -1},
    {"AD9510 0 in soft reset", "rate=0", true,
     [](const SimCard &c) { portWord(c, ad9510Port, ad9510Word(0, 0x00, 0xB0)); },
     NoClock::Ad9510SoftReset, 0},
    {"AD9510 1 in soft reset", "rate=0", true,
     [](const SimCard &c) { portWord(c, ad9510Port, ad9510Word(1, 0x00, 0xB0)); },
     NoClock::Ad9510SoftReset, 1},
    {"AD9510 1 dividing by 5, AD9510 0 by 2", "rate=0", true,
     [](const SimCard &c) { programAd9510(c, 1, 0x21, 0x00); }, NoClock::AdcClocksDiffer, 4},
    {"ADC 3 never written", "rate=0", false, [](const SimCard &c) { setUpAdcsBut(c, 3); },
     NoClock::AdcNotSetUp, 3},
    {"ADC 0 output mode, no transfer", "rate=0", false,
     [](const SimCard &c) { setUpAdcsBut(c, 0, {0x1441}); }, NoClock::AdcNotSetUp, 0},
    {"ADC 4 transfer, no output mode", "rate=0", false,
     [](const SimCard &c) { setUpAdcsBut(c, 4, {0xFF01}); }, NoClock::AdcNotSetUp, 4},
};

// A read on a free-running card without its digitizer clock waits (a signal breaks it off:
// EINTR) and acquires nothing; the card names the cause.
TEST(simClock, WithoutTheDigitizerClockReadsWaitAndTheCardSaysWhy)
{
    // Has to come before any read is signalled, as SIGUSR1 ends the process by default.
    installUsr1(0);
    for (const auto &k : clockCases) {
        SimCard c(k.options, "clock", k.setUp);
        if (k.setUp) {
            // Shows that the card had a clock, so its absence afterwards is the work of kill.
            EXPECT_EQ(125000000u, c.card->digitizerClockHz()) << k.what << ": before";
        }
        k.kill(c);
        const ClockStatus clock = c.card->clock();
        EXPECT_EQ(k.why, clock.why) << k.what << ": " << clock;
        EXPECT_EQ(k.chip, clock.chip) << k.what;
        EXPECT_EQ(0u, clock.hz) << k.what;
        BlockedRead r(c, SimCard::readBytes);
        // Gives a read that wrongly goes ahead the time to finish and be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(r.done) << k.what;
        r.signalUntilDone();
        EXPECT_EQ(-1, r.result) << k.what;
        EXPECT_EQ(EINTR, r.err) << k.what;
        EXPECT_EQ(0u, c.card->acquisitions()) << k.what;
        const bool misused = k.misuse != Misuse(-1);
        EXPECT_EQ(misused ? 1u : 0u, c.card->misuse().total()) << k.what << ": " << c.card->misuse();
        if (misused) {
            EXPECT_EQ(1u, c.card->misuse()[k.misuse]) << k.what;
        }
    }
}

TEST(simClock, APowerUpCardHasNoClockUntilItsAdcsAreSetUp)
{
    SimCard c("rate=0", "card", false);
    EXPECT_EQ(NoClock::AdcNotSetUp, c.card->clock().why);
    std::ostringstream text;
    text << c.card->clock();
    EXPECT_EQ("no digitizer clock: ADC not set up (instance 0)", text.str());
    setUpAdcsBut(c, -1);
    EXPECT_EQ(125000000u, c.card->digitizerClockHz());
    std::ostringstream running;
    running << c.card->clock();
    EXPECT_EQ("125000000 Hz", running.str());
}

// A waiting read acquires at the first trigger after the clock comes up: here once the lock
// time after a calibration has passed.
TEST(simClock, AWaitingReadCompletesOnceTheSi5326Locks)
{
    SimCard c;
    ASSERT_EQ(0, c.write(clockSource, 0x53F));
    Si5326Port port{c};
    // Leaves out the calibration alone; the test is on address and value because the reset at the
    // start goes to register 136 too.
    for (const Step &st : record109MHz)
        if (st.addr != 136 || st.value != 0x40)
            port.write(st.addr, st.value);
    port.word(136);
    port.word(0x4040);
    // Held before the read starts, so that the lock cannot come until the skip below. The read
    // then returns only because the clock came up while it was waiting.
    c.card->holdChipTime(true);
    EXPECT_EQ(NoClock::Si5326Locking, c.card->clock().why);
    BlockedRead r(c, SimCard::readBytes);
    c.card->skipChipTime(200 * ms);
    r.thread.join();
    EXPECT_EQ(ssize_t(SimCard::readBytes), r.result);
    // The AD9510s were not programmed here, so they divide by 2: 54.5 MHz.
    EXPECT_EQ(109000000u / 2, c.card->digitizerClockHz()) << "the AD9510's power-up divider";
    EXPECT_EQ(0u, c.card->misuse().total()) << c.card->misuse();
}

}  // namespace
