// What the simulated card does with misuse, as the hardware and its driver would, and how it
// counts each kind: the Si5326 serial port and its times, the AD9510 and ADC port spacing,
// reads outside the card's mappings, the block count, the trigger set-up, the pretrigger
// delay, the open mode and the mapping flags.
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "caseName.h"
#include "simCard.h"
#include "sis8300_defs.h"
#include "sis8300sim.h"
#include "stopsThread.h"
#include "tevraArmModes.h"

using namespace sis8300sim;
using testsupport::BlockedRead;
using testsupport::installUsr1;
using testsupport::SimCard;

namespace {

// Drives a simulated card through ordinary open, ioctl, mmap and pread calls, then compares the
// card's misuse counters with what the calls should have caused. The tests build their own
// SimCard, so counts start at zero, and many check one kind together with the total, so that a
// stray count of another kind shows too. Words for register 66 go through Port, which waits until
// the port is idle, or through XactPort, which gives up after ten busy readings and skips the
// word. Chip time either runs by itself or is held and moved on with skipChipTime, which makes the
// timing limits exact. Reads that have to wait for a trigger run in a BlockedRead while the test
// changes the registers.
constexpr unsigned si5326Port = 66, triggerControl = 16, enables = 17, triggerInputs = 19;
constexpr unsigned blockCount = 298, pretrigger = 299;
// Bit 31 of a reading of register 66, set while the port is still shifting a word. The low byte of
// the same reading carries the byte last brought out.
constexpr uint32_t busy = 0x80000000u;

// Asks the card again at each call, so a test can look at the same kind before and after a step.
uint64_t misuse(const SimCard &c, Misuse kind) { return c.card->misuse()[kind]; }

// ---- the Si5326 serial port ----

// Words on register 66, each after the port went idle (unless told not to wait).
struct Port {
    // A reference, so the SimCard has to outlive the Port.
    const SimCard &c;

    // A busy port is read again after a transfer's time, in chip time (which a test may hold).
    uint32_t idleReading() const
    {
        // Bounded so that a port that never goes idle fails the test instead of hanging it: 100000
        // readings with 1000 ns skipped after each busy one give up after 100 ms of chip time. The
        // skip is needed because with chip time held a transfer would never end by itself.
        for (int i = 0; i < 100000; ++i) {
            if (uint32_t v = c.read(si5326Port); !(v & busy))
                return v;
            c.card->skipChipTime(1000);
        }
        ADD_FAILURE() << "the port stays busy";
        // The failure recorded above does not stop the test. The caller gets the busy bit with a
        // low byte of 0.
        return busy;
    }
    void word(uint32_t w) const
    {
        // The wait comes before the write and not after it, so the port may still be shifting this
        // word when word() returns. A raw reading or write made straight afterwards can therefore
        // meet a busy port, which some tests want.
        idleReading();
        ASSERT_EQ(0, c.write(si5326Port, w));
    }
    // Waits for the last word's transfer to end, then keeps the low byte. Taken earlier, it would
    // be the byte of the transfer before.
    uint8_t fetch() const { return uint8_t(idleReading()); }
    uint8_t read(uint8_t addr) const
    {
        // A chip read takes three words: the address, a read word that starts the read, and a
        // second one that shifts the byte out. read(2) sends 0x0002, 0x8000, 0x8000 and takes the
        // low byte of the next idle reading.
        word(addr);
        word(0x8000);
        word(0x8000);
        return fetch();
    }
};

TEST(simMisuseSi5326, AWordWrittenWhileBusyIsLost)
{
    SimCard c;
    Port port{c};
    port.word(0x0002);  // set-address of BWSEL_REG (0x42 after power-up)
    c.card->inject(Fault::Si5326Busy, 1);
    // A raw write, past the idle wait of Port::word. Although the busy spell is injected, the loss
    // counts as the caller's own misuse, since nothing read the port as idle before writing.
    ASSERT_EQ(0, c.write(si5326Port, 0x4055));  // the port is busy
    EXPECT_EQ(1u, misuse(c, Misuse::Si5326WordLost));
    EXPECT_EQ(0x42, c.card->si5326().reg[2]);
    // The data word alone is enough: the lost word left the chip's address at 2, so 0x55 now lands
    // there.
    port.word(0x4055);
    EXPECT_EQ(0x55, c.card->si5326().reg[2]);
    EXPECT_EQ(1u, c.card->misuse().total());
}

TEST(simMisuseSi5326, AReadingWhileBusyShowsTheByteFromBefore)
{
    SimCard c;
    Port port{c};
    EXPECT_EQ(0x42, port.read(2));
    port.word(0x0019);  // N1_HS, 0x20 after power-up
    port.word(0x8000);
    port.word(0x8000);
    // Read raw, because idleReading would wait until the transfer is over and the old byte gone.
    // The first read word brought out 0x00, and that stays visible until the second one's transfer
    // ends.
    const uint32_t during = c.read(si5326Port);
    EXPECT_TRUE(during & busy);
    EXPECT_EQ(0x00, during & 0xFF) << "the byte of the transfer before";
    EXPECT_EQ(0x20, port.fetch());
    EXPECT_EQ(0u, c.card->misuse().total());
}

TEST(simMisuseSi5326, OneReadWordDoesNotBringTheByteOut)
{
    SimCard c;
    Port port{c};
    port.word(0x0002);
    port.word(0x8000);
    EXPECT_EQ(0x00, port.fetch()) << "the chip shifts the byte out with a second read word";
    EXPECT_EQ(1u, misuse(c, Misuse::Si5326ByteUnread)) << "a read still waiting counts";
    // The waiting read was already counted when the counter was looked at, so dropping it must not
    // count it a second time. The two read words that follow then fetch register 4 undisturbed.
    port.word(0x0004);  // the next instruction drops it
    EXPECT_EQ(1u, misuse(c, Misuse::Si5326ByteUnread));
    port.word(0x8000);
    port.word(0x8000);
    EXPECT_EQ(0x92, port.fetch());
    EXPECT_EQ(1u, c.card->misuse().total());
}

TEST(simMisuseSi5326, ReadIncrementShiftsOneByteOutPerWord)
{
    SimCard c;
    Port port{c};
    const uint8_t bytes[] = {0x01, 0x02, 0x03};
    port.word(31);
    for (uint8_t b : bytes)
        port.word(0x6000 | b);  // write with address increment: 31, 32, 33
    // The three incrementing writes moved the address on to 34, so it has to be set back before
    // reading.
    port.word(31);
    std::vector<uint8_t> got;
    // Each 0xA000 word shifts out the byte of the read before it and starts the next one, so the
    // bytes come one word late: three registers take four words and the first fetch is 0x00. The
    // read of register 34 left waiting by the last word counts as no misuse.
    for (int i = 0; i < 4; ++i) {
        port.word(0xA000);
        got.push_back(port.fetch());
    }
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}), got);
    EXPECT_EQ(0u, c.card->misuse().total());
}

struct NotAnInstruction {
    const char *what;
    uint32_t word;
};

// The words are close to valid ones. 0x00014055 has 0x4055 in its low half, which would write 0x55
// to register 2 if the upper bits were simply dropped; the register has to keep its 0x42.
TEST(simMisuseSi5326, WordsThatAreNoInstructionAreIgnored)
{
    const NotAnInstruction cases[] = {
        {"write data with bit 16", 0x00014055},
        {"write data with bit 31", 0x80004055},
        {"set-address with bits 23..16", 0x00FF0004},
        {"reserved instruction 0x20", 0x2055},
        {"reserved instruction 0xC0", 0xC055},
        {"reserved instruction 0x41", 0x4155},
    };
    for (const auto &k : cases) {
        SimCard c;
        Port port{c};
        port.word(0x0002);
        port.word(k.word);
        EXPECT_EQ(1u, misuse(c, Misuse::Si5326NoInstruction)) << k.what;
        EXPECT_EQ(0x42, c.card->si5326().reg[2]) << k.what;
        EXPECT_EQ(0x42, port.read(2)) << k.what << ": the address is still 2";
        EXPECT_EQ(1u, c.card->misuse().total()) << k.what;
    }
}

// ---- the Si5326's times: reset, input validation, lock ----

constexpr uint64_t ms = 1000000;  // ns of chip time

// The chip register writes of the card's 109 MHz settings between its reset and its
// calibration.
constexpr uint8_t settings109MHz[][2] = {
    {2, 0x12},  {4, 0x92},  {25, 0x20}, {31, 0x00}, {32, 0x00}, {33, 0x09}, {34, 0x00},
    {35, 0x00}, {36, 0x09}, {40, 0xC0}, {41, 0x00}, {42, 0xDA}, {43, 0x00}, {44, 0x00},
    {45, 0x09}, {46, 0x00}, {47, 0x00}, {48, 0x09},
};

// Sends the address, then the data word 0x4000 with the value in its low byte. Both wait for an
// idle port, so with chip time held the words themselves move it on a little, in steps of 1000 ns.
void chipWrite(const Port &port, uint8_t addr, uint8_t value)
{
    port.word(addr);
    port.word(0x4000 | value);
}

// The set-up's programme with its pauses as given, in chip time.
void programme109MHz(const SimCard &c, uint64_t afterResetNs, uint64_t afterCalibrationNs)
{
    // Register 136 gets 0x80 to reset the chip and, after the settings, 0x40 to start the
    // calibration. The order matters: words sent before the reset is over are ignored, and the
    // calibration works on whatever the registers hold by then.
    Port port{c};
    chipWrite(port, 136, 0x80);
    c.card->skipChipTime(afterResetNs);
    for (const auto &w : settings109MHz)
        chipWrite(port, w[0], w[1]);
    chipWrite(port, 136, 0x40);
    c.card->skipChipTime(afterCalibrationNs);
}

struct PauseCase {
    const char *what;
    uint64_t afterResetNs, afterCalibrationNs;
    Misuse kind;           // counted once
    // Bit 0 of registers 129 and 130, in that order.
    uint8_t los, lol;      // as read at once after the programme
};

// A card whose chips' clock stands still unless a test moves it on.
class simMisuseSi5326Time : public ::testing::Test {
protected:
    // With the clock held, the pauses are exactly what the test skips plus the port's transfer
    // times, however slowly the test runs.
    void SetUp() override { c.card->holdChipTime(true); }
    SimCard c;
    // Declared after c, which it refers to.
    Port port{c};
};

// The expected bits follow from how long the chip has had. With pauses of 20 and 150 ms some 170
// ms have passed since the reset, enough for the inputs to be valid (los 0), but 150 ms since the
// calibration start is short of the 200 ms lock time (lol 1). In the last two cases the words
// ignored during the reset leave the chip without a lock even after 500 ms.
const PauseCase pauseCases[] = {
    {"no pause after the calibration start", 20 * ms, 0, Misuse::Si5326StatusEarly, 1, 1},
    {"a calibration pause shorter than the lock time", 20 * ms, 150 * ms,
     Misuse::Si5326StatusEarly, 0, 1},
    {"no pause after the reset", 0, 500 * ms, Misuse::Si5326WordInReset, 0, 1},
    {"a pause after the reset shorter than its 10 ms", 9 * ms, 500 * ms,
     Misuse::Si5326WordInReset, 0, 1},
};
// Lets gtest print the case's text when a test fails, instead of the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const PauseCase &k) { return os << k.what; }

// Each pause of the programme shorter than the chip's time is counted as what it brings about.
class simMisuseSi5326Pauses : public simMisuseSi5326Time,
                              public ::testing::WithParamInterface<PauseCase> {};

TEST_P(simMisuseSi5326Pauses, ShorterThanTheChipsTimesAreCounted)
{
    const PauseCase &k = GetParam();
    programme109MHz(c, k.afterResetNs, k.afterCalibrationNs);
    EXPECT_EQ(k.los, port.read(129) & 0x01);
    EXPECT_EQ(k.lol, port.read(130) & 0x01);
    // At least one, not exactly one: without a pause after the reset, word after word counts until
    // the 10 ms are over. Comparing the kind with the total then shows that no other kind was
    // counted.
    EXPECT_LE(1u, misuse(c, k.kind)) << c.card->misuse();
    EXPECT_EQ(misuse(c, k.kind), c.card->misuse().total()) << c.card->misuse();
}

// gtest accepts only letters, digits and underscores in these names, so the free text goes through
// caseName together with its index.
INSTANTIATE_TEST_SUITE_P(simMisuseSi5326Time, simMisuseSi5326Pauses, ::testing::ValuesIn(pauseCases),
                         [](const auto &info) { return testsupport::caseName(info.index, info.param.what); });

TEST_F(simMisuseSi5326Time, TheSetUpsPausesLockWithoutMisuse)
{
    programme109MHz(c, 20 * ms, 500 * ms);
    EXPECT_EQ(0x00, port.read(129) & 0x01);
    EXPECT_EQ(0x00, port.read(130) & 0x01);
    EXPECT_EQ(109000000u, c.card->si5326().foutHz);
    EXPECT_EQ(0u, c.card->misuse().total()) << c.card->misuse();
}

TEST_F(simMisuseSi5326Time, TheLockTimeRunsFromTheCalibrationStart)
{
    // The state is taken from the card itself and not through the port, because reading the status
    // registers before the lock would count as Si5326StatusEarly. At 199 ms the chip is still
    // unlocked and gives no output; one more millisecond completes the 200 ms. Only then is
    // register 130 read.
    programme109MHz(c, 20 * ms, 199 * ms);
    EXPECT_TRUE(c.card->si5326().lol);
    EXPECT_EQ(0u, c.card->si5326().foutHz);
    c.card->skipChipTime(1 * ms);
    EXPECT_FALSE(c.card->si5326().lol);
    EXPECT_EQ(0x00, port.read(130) & 0x01);
    EXPECT_EQ(0u, c.card->misuse().total()) << c.card->misuse();
}

TEST_F(simMisuseSi5326Time, InputsCountAsLostUntilValidatedAfterAReset)
{
    chipWrite(port, 136, 0x80);
    c.card->skipChipTime(20 * ms);  // the set-up's pause, too short for a probe
    // The reset is over after 10 ms, so the words of this read are taken, but the inputs are not
    // validated yet: bits 0 and 2 still show them as lost and the read counts as early.
    EXPECT_EQ(0x05, port.read(129) & 0x05);
    EXPECT_EQ(1u, misuse(c, Misuse::Si5326StatusEarly));
    // Brings the time since the reset to 100 ms, after which the same bits read as clear and no
    // further early read is counted.
    c.card->skipChipTime(80 * ms);
    EXPECT_EQ(0x00, port.read(129) & 0x05);
    EXPECT_EQ(1u, c.card->misuse().total()) << c.card->misuse();
}

TEST_F(simMisuseSi5326Time, AWordDuringTheResetIsIgnored)
{
    chipWrite(port, 136, 0x80);
    chipWrite(port, 2, 0x55);
    EXPECT_EQ(2u, misuse(c, Misuse::Si5326WordInReset)) << "both words";
    EXPECT_EQ(0x42, c.card->si5326().reg[2]);
    c.card->skipChipTime(10 * ms);
    // The address word has to be sent again as well, because the one sent during the reset was
    // ignored along with its data.
    chipWrite(port, 2, 0x55);
    EXPECT_EQ(0x55, c.card->si5326().reg[2]);
    EXPECT_EQ(2u, c.card->misuse().total()) << c.card->misuse();
}

// ---- the AD9510 and ADC ports' spacing ----

struct SpacingCase {
    const char *what;
    unsigned port;
    uint32_t first, second;
    Misuse kind;
    std::function<uint8_t(const Card &)> secondsByte;  // where the second word's byte lands
};

// The first word opens the spacing and the second one tests it. The gaps of 999 and 1000 ns lie on
// either side of the limit: the word is lost below 1000 ns and taken at exactly 1000 ns.
TEST(simMisusePorts, AWordSoonerThanTheSpacingIsLost)
{
    const SpacingCase cases[] = {
        {"AD9510", 65, 0x40005001, 0x40005221, Misuse::Ad9510WordLost,
         [](const Card &card) {  // buffered: the update makes it visible
             return card.ad9510(0).reg[0x52];
         }},
        {"ADC", 72, 0x03001441, 0x03001655, Misuse::AdcWordLost,
         [](const Card &card) { return card.adc(3).reg[0x16]; }},
    };
    for (const auto &k : cases) {
        for (uint64_t gapNs : {0u, 999u, 1000u}) {
            SimCard c;
            c.card->holdChipTime(true);
            // Puts a full spacing before the first word too, so that only the gap under test can
            // cause a loss.
            c.card->skipChipTime(1000);
            ASSERT_EQ(0, c.write(k.port, k.first));
            c.card->skipChipTime(gapNs);
            ASSERT_EQ(0, c.write(k.port, k.second));
            c.card->skipChipTime(1000);
            // Writes 1 to register 0x5A of AD9510 instance 0. The card shows a buffered byte only
            // after this update, so without it the second AD9510 word would seem lost at any gap.
            // It comes 1000 ns after that word so as not to be lost itself.
            ASSERT_EQ(0, c.write(65, 0x40005A01));  // AD9510 update, on its own port time
            const bool lost = gapNs < 1000;
            // The expected byte is the low byte of the second word, 0x21 for the AD9510 and 0x55
            // for the ADC, or the 0x00 from before when the word was lost.
            EXPECT_EQ(lost ? 0x00 : uint8_t(k.second), k.secondsByte(*c.card)) << k.what << gapNs;
            EXPECT_EQ(lost ? 1u : 0u, misuse(c, k.kind)) << k.what << gapNs;
            EXPECT_EQ(lost ? 1u : 0u, c.card->misuse().total()) << k.what << gapNs;
        }
    }
}

// ---- words the AD9510 and ADC ports do not take ----

struct PortWord {
    const char *what;
    unsigned port;
    uint32_t word;
    bool malformed;
};

// A malformed word is counted and reaches no chip; the words bring-up writes count nothing.
TEST(simMisusePorts, MalformedWordsAreCountedAndReachNoChip)
{
    const PortWord cases[] = {
        {"ADC instance 5", 72, 0x05001441, true},
        {"ADC instance 255", 72, 0xFF001441, true},
        {"ADC word with bits 23..16", 72, 0x00011441, true},
        {"ADC instance 4", 72, 0x04001441, false},
        {"AD9510 top byte 0x42", 65, 0x42005001, true},
        {"AD9510 chip write with bits 23..16", 65, 0x40015001, true},
        {"AD9510 chip write bit with bit 28", 65, 0x50005001, true},
        {"AD9510 bit 29", 65, 0x20000000, true},
        {"AD9510 instance 1 chip write", 65, 0x41005001, false},
        {"AD9510 control word 0x10000000", 65, 0x10000000, false},
        {"AD9510 control word 0x90000000", 65, 0x90000000, false},
    };
    for (const auto &k : cases) {
        SimCard c;
        // The chips' states are copied before anything is sent and compared with later, so the
        // test does not depend on what the registers hold after power-up.
        std::vector<AdcState> adcs;
        for (int i = 0; i < 5; ++i)
            adcs.push_back(c.card->adc(i));
        const Ad9510State ad0 = c.card->ad9510(0), ad1 = c.card->ad9510(1);
        c.card->holdChipTime(true);
        // The updates go to both AD9510 instances so that a malformed word that had got into
        // either one's buffer would become visible. 0x42005001, for example, would leave 0x01 in
        // register 0x50 if its top byte were taken for a valid instance. The pause before each
        // word keeps WordLost out of the total.
        for (auto [port, word] : {std::pair{k.port, k.word}, {65u, 0x40005A01u}, {65u, 0x41005A01u}}) {
            c.card->skipChipTime(1000);  // the ports' spacing
            ASSERT_EQ(0, c.write(port, word)) << k.what;  // the word, then updates of both AD9510s
        }
        const Misuse kind = k.port == 72 ? Misuse::AdcWordMalformed : Misuse::Ad9510WordMalformed;
        EXPECT_EQ(k.malformed ? 1u : 0u, misuse(c, kind)) << k.what;
        EXPECT_EQ(k.malformed ? 1u : 0u, c.card->misuse().total()) << k.what << ": " << c.card->misuse();
        // Well-formed words may change a chip, so for them only the counts are checked.
        if (!k.malformed)
            continue;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(adcs[size_t(i)].writes, c.card->adc(i).writes) << k.what << ", ADC " << i;
        EXPECT_EQ(ad0.reg[0x50], c.card->ad9510(0).reg[0x50]) << k.what;
        EXPECT_EQ(ad1.reg[0x50], c.card->ad9510(1).reg[0x50]) << k.what;
    }
}

// ---- faults the card injects are not the caller's misuse ----

// The Si5326 transaction of a driver: the port polled up to ten times until idle, the word
// sent, or skipped when the port stays busy. A failed busy reading yields 0 (idle), as the
// library takes it.
struct XactPort {
    const SimCard &c;
    bool idle() const
    {
        // Ten readings and no more: an injected busy spell of 10 uses up the whole poll and makes
        // the next word be skipped, while the word after it goes through again. A failed ioctl is
        // taken for idle, which lets a word in while the port is still shifting.
        for (int i = 0; i < 10; ++i) {
            sis8300_reg r{si5326Port, 0};
            if (ioctl(c.fd, SIS8300_REG_READ, &r) != 0 || !(r.data & busy))
                return true;
            c.card->skipChipTime(1000);
        }
        return false;
    }
    void word(uint32_t w) const
    {
        // A skipped word is not reported, and neither is a failed write. The caller carries on as
        // if the word had arrived, and the injected cases are built on that.
        if (idle())
            c.write(si5326Port, w);
    }
    void chipWrite(uint8_t addr, uint8_t value) const
    {
        word(addr);
        word(0x4000 | value);
    }
};

// A byte sent to RST_REG with bit 7 set because a busy spell skipped its address word: the
// chip resets, which its caller cannot know.
void misdirectedReset(const SimCard &c, const XactPort &x)
{
    // Leaves the chip's address at 136 without resetting it, since 0x00 has bit 7 clear. The two
    // words after the injection are meant to put 0x92 into register 4; with the first one skipped,
    // 0x92 goes to register 136, and its bit 7 starts the reset.
    x.chipWrite(136, 0x00);
    c.card->inject(Fault::Si5326Busy, 10);
    x.word(0x0004);  // skipped: the next byte goes to register 136
    x.word(0x4092);
}

// The fault is what the test injects; the consequence is the kind of misuse it leads to, expected
// among the injected counts and not among the caller's.
struct InjectedCase {
    const char *what;
    Fault fault;
    Misuse consequence;
    std::function<void(const SimCard &, const XactPort &)> run;
};

TEST(simMisuseInjected, WhatAnInjectedFaultBringsAboutIsCountedAsInjected)
{
    const InjectedCase cases[] = {
        {"a busy spell skips the second read word", Fault::Si5326Busy, Misuse::Si5326ByteUnread,
         [](const SimCard &c, const XactPort &x) {
             x.word(0x0002);
             x.word(0x8000);
             // The second read word is skipped, so the address word that follows finds the byte
             // still in the chip and drops it unread.
             c.card->inject(Fault::Si5326Busy, 10);
             x.word(0x8000);
             x.word(0x0004);
         }},
        {"a failed write of the second read word", Fault::RegWriteFails, Misuse::Si5326ByteUnread,
         [](const SimCard &c, const XactPort &x) {
             x.word(0x0002);
             x.word(0x8000);
             c.card->inject(Fault::RegWriteFails, 1, si5326Port);
             x.word(0x8000);
             x.word(0x0004);
         }},
        {"a busy reading that failed lets a word in while the port shifts", Fault::RegReadFails,
         Misuse::Si5326WordLost,
         [](const SimCard &c, const XactPort &x) {
             // With chip time held, the transfer of the address word cannot end by itself. The
             // failed reading passes for idle, and the data word is written while the port is
             // still shifting.
             c.card->holdChipTime(true);
             x.word(0x0002);
             c.card->inject(Fault::RegReadFails, 1, si5326Port);
             x.word(0x4012);
         }},
        {"a busy spell beginning after an idle reading", Fault::Si5326Busy, Misuse::Si5326WordLost,
         [](const SimCard &c, const XactPort &x) {
             c.card->holdChipTime(true);
             x.word(0x0002);
             c.card->skipChipTime(10000);  // the transfer is over
             // After two readings: the first after a word shows busy, the second idle.
             c.card->inject(Fault::Si5326Busy, 1, kAnyReg, 2);
             x.word(0x4012);
         }},
        {"a busy spell skips a divider byte: calibrated on settings out of range",
         Fault::Si5326Busy, Misuse::Si5326BadSettings,
         [](const SimCard &c, const XactPort &x) {
             x.chipWrite(136, 0x80);
             c.card->skipChipTime(20 * ms);
             for (const auto &w : settings109MHz) {
                 // The spell is injected between the two words of register 42, so the address
                 // arrives and only the data word 0x40DA is skipped. The loop then goes on
                 // normally with register 43.
                 x.word(w[0]);
                 if (w[0] == 42)  // N2_LS's low byte stays 0xF9: odd
                     c.card->inject(Fault::Si5326Busy, 10);
                 x.word(0x4000 | w[1]);
             }
             x.chipWrite(136, 0x40);
         }},
        {"a word during the reset a misdirected byte began", Fault::Si5326Busy,
         Misuse::Si5326WordInReset,
         [](const SimCard &c, const XactPort &x) {
             misdirectedReset(c, x);
             x.word(0x0019);
         }},
        {"a status read before the inputs' validation after that reset", Fault::Si5326Busy,
         Misuse::Si5326StatusEarly,
         [](const SimCard &c, const XactPort &x) {
             misdirectedReset(c, x);
             // Past the 10 ms of the reset, so the words are taken, but well before the inputs are
             // validated. The words that follow read register 129, and that early status read is
             // the one consequence expected.
             c.card->skipChipTime(20 * ms);
             for (uint32_t w : {0x0081u, 0x8000u, 0x8000u})
                 x.word(w);
         }},
        {"a calibration on the defaults that reset left", Fault::Si5326Busy,
         Misuse::Si5326BadSettings,
         [](const SimCard &c, const XactPort &x) {
             misdirectedReset(c, x);
             // Again past the reset, so that the calibration start itself is taken and not counted
             // as a word during the reset.
             c.card->skipChipTime(20 * ms);
             x.chipWrite(136, 0x40);
         }},
    };
    for (const auto &k : cases) {
        SimCard c;
        XactPort x{c};
        k.run(c, x);
        const InjectedCounts injected = c.card->injected();
        EXPECT_EQ(0u, c.card->misuse().total()) << k.what << ": " << c.card->misuse();
        EXPECT_EQ(1u, injected.consequences[k.consequence]) << k.what << ": " << injected.consequences;
        EXPECT_EQ(1u, injected.consequences.total()) << k.what << ": " << injected.consequences;
        // At least one hit, since a busy spell of 10 is hit by reading after reading while its
        // consequence is counted once.
        EXPECT_LE(1u, injected[k.fault]) << k.what;
    }
}

TEST(simMisuseInjected, InjectedFaultsCountTheirHits)
{
    SimCard c;
    // The number is how many calls the fault hits: the first two arms fail and the third succeeds.
    c.card->inject(Fault::ArmFails, 2);
    c.card->inject(Fault::ShortRead, 1);
    EXPECT_EQ(-1, c.arm(2));
    EXPECT_EQ(-1, c.arm(2));
    EXPECT_EQ(0, c.arm(2));
    // Half of the 64 bytes asked for come back, which counts as the injected short read. Asking
    // for 64 bytes when 2048 are acquired is the caller's doing and goes to the misuse counts, so
    // one call shows in both.
    EXPECT_EQ(32, pread(c.fd, c.page(), 64, 0));
    const InjectedCounts injected = c.card->injected();
    EXPECT_EQ(2u, injected[Fault::ArmFails]);
    EXPECT_EQ(1u, injected[Fault::ShortRead]);
    EXPECT_EQ(0u, injected[Fault::MapFails]);
    EXPECT_EQ(1u, c.card->misuse().total()) << "the 64 bytes asked of a 2048-byte acquisition";
}

// ---- reads fill the card's own mappings only ----

struct BufferCase {
    const char *what;
    Misuse kind;
    // The buffer of a read of 1920 bytes, given the page of the descriptor read and a second
    // descriptor of the card.
    std::function<uint8_t *(const SimCard &, int)> buffer;
};

// Maps one page from offset 0 of the descriptor. A failed mapping fails the test without stopping
// it and gives null, so callers check the pointer before using it.
uint8_t *mapOn(int fd, int prot)
{
    void *p = mmap(nullptr, size_t(getpagesize()), prot, MAP_SHARED, fd, 0);
    EXPECT_NE(MAP_FAILED, p);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// A read of 1920 bytes into buf is refused (EFAULT) and counted as misuse of the kind given,
// the card's only one.
void expectRefused(const SimCard &c, uint8_t *buf, Misuse kind, const char *what)
{
    // Cleared first, so that an EFAULT left over from an earlier case cannot pass for this one.
    // The check on the total needs a card without any misuse so far, so this is called once per
    // card.
    errno = 0;
    EXPECT_EQ(-1, pread(c.fd, buf, 1920, 0)) << what;
    EXPECT_EQ(EFAULT, errno) << what;
    EXPECT_EQ(1u, misuse(c, kind)) << what;
    EXPECT_EQ(1u, c.card->misuse().total()) << what << ": " << c.card->misuse();
}

TEST(simMisuseReads, ABufferOutsideTheDescriptorsWritableMappingsIsRefused)
{
    // Static, so that the lambda can return it without a capture and still convert to the type of
    // the field.
    static uint8_t own[2048];
    const size_t page = size_t(getpagesize());
    // The two ReadPastMap cases start inside the page and end outside it. Starting 1919 bytes
    // before the end, a read of 1920 runs over by a single byte; starting at offset 3000 of a
    // 4096-byte page, only 1096 bytes fit.
    const BufferCase cases[] = {
        {"a buffer of the program's own", Misuse::ReadOutsideMaps,
         [](const SimCard &, int) { return own; }},
        {"running past the mapping's end", Misuse::ReadPastMap,
         [page](const SimCard &c, int) { return c.page() + page - 1919; }},
        {"at page offset 3000", Misuse::ReadPastMap,
         [](const SimCard &c, int) { return c.page() + 3000; }},
        {"a PROT_READ mapping", Misuse::ReadOnlyMap,
         [](const SimCard &c, int) { return mapOn(c.fd, PROT_READ); }},
        {"a mapping of another descriptor of the card", Misuse::ReadOutsideMaps,
         [](const SimCard &, int other) { return mapOn(other, PROT_READ | PROT_WRITE); }},
    };
    for (const auto &k : cases) {
        SimCard c;
        const int other = open(c.path.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        c.card->setUpForReads(1920);
        uint8_t *buf = k.buffer(c, other);
        ASSERT_NE(nullptr, buf) << k.what;
        const bool writable = k.kind != Misuse::ReadOnlyMap;
        // How much of the buffer the test may touch itself: 1919 bytes in the first ReadPastMap
        // case, and the full 1920 where the buffer does not run past its page. Filling more could
        // fault in the test.
        const size_t inside = std::min<size_t>(1920, k.kind == Misuse::ReadPastMap
                                                         ? page - size_t(buf - c.page())
                                                         : 1920);
        // The test cannot write to the PROT_READ page either, so that page gets no pattern and the
        // check below runs over an empty range.
        if (writable)
            std::fill_n(buf, inside, 0xAA);
        expectRefused(c, buf, k.kind, k.what);
        // The refusal comes before any data is taken: no acquisition is used up and no read
        // address is recorded.
        EXPECT_EQ(0u, c.card->acquisitions()) << k.what;
        EXPECT_TRUE(c.card->readAddresses().empty()) << k.what;
        EXPECT_TRUE(std::all_of(buf, buf + (writable ? inside : 0), [](uint8_t v) { return v == 0xAA; }))
            << k.what << ": nothing written";
        close(other);
    }
}

// A page of the card's changed after its mapping: the card notices, and a read into it fails
// as the driver's copy would (EFAULT), with nothing written and no signal.
struct PageChange {
    const char *what;
    Misuse kind;
    std::function<void(uint8_t *page, size_t size)> change;
    bool writable;  // the page can still be written (its contents checked)
};

TEST(simMisuseReads, APageProtectedOrReplacedAfterItsMappingIsRefused)
{
    const PageChange cases[] = {
        {"mprotect PROT_READ", Misuse::ReadOnlyMap,
         [](uint8_t *p, size_t n) { ASSERT_EQ(0, mprotect(p, n, PROT_READ)); }, false},
        {"mprotect PROT_NONE", Misuse::ReadOnlyMap,
         [](uint8_t *p, size_t n) { ASSERT_EQ(0, mprotect(p, n, PROT_NONE)); }, false},
        {"mprotect of a range beginning a page before", Misuse::ReadOnlyMap,
         [](uint8_t *p, size_t n) {
             // the page before is the program's own when it is mapped at all
             if (mprotect(p - n, 2 * n, PROT_READ) != 0) {
                 // mprotect fails when part of its range is not mapped. The card's page is then
                 // protected alone, so the case ends with a read-only page either way.
                 ASSERT_EQ(0, mprotect(p, n, PROT_READ));
             }
         },
         false},
        {"munmap", Misuse::ReadOutsideMaps, [](uint8_t *p, size_t n) { ASSERT_EQ(0, munmap(p, n)); },
         false},
        {"an anonymous MAP_FIXED mapping in its place", Misuse::ReadOutsideMaps,
         [](uint8_t *p, size_t n) {
             // The address stays the same and can be written, but the memory is no longer the
             // card's. A card that only remembered the address from its own mmap would still fill
             // it.
             ASSERT_EQ(p, mmap(p, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0));
         },
         true},
    };
    const size_t page = size_t(getpagesize());
    for (const auto &k : cases) {
        SimCard c;
        c.card->setUpForReads(1920);
        uint8_t *p = mapOn(c.fd, PROT_READ | PROT_WRITE);
        ASSERT_NE(nullptr, p);
        // Shows that the page was served before the change, so the refusal afterwards is due to
        // the change alone. It is also the one acquisition expected at the end; the refused read
        // adds none.
        ASSERT_EQ(1920, pread(c.fd, p, 1920, 0)) << k.what;
        k.change(p, page);
        if (k.writable)
            std::fill_n(p, page, 0xAA);
        expectRefused(c, p, k.kind, k.what);
        EXPECT_EQ(1u, c.card->acquisitions()) << k.what;
        if (k.writable) {
            EXPECT_TRUE(std::all_of(p, p + page, [](uint8_t v) { return v == 0xAA; })) << k.what;
        }
    }
}

// The refusal depends on the protection at the time of the read and not on the one given to mmap.
// The first read is counted, the second is served, and the count stays at one.
TEST(simMisuseReads, APageMadeWritableAgainIsServed)
{
    SimCard c;
    c.card->setUpForReads(1920);
    uint8_t *p = mapOn(c.fd, PROT_READ);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(-1, pread(c.fd, p, 1920, 0));
    ASSERT_EQ(0, mprotect(p, size_t(getpagesize()), PROT_READ | PROT_WRITE));
    EXPECT_EQ(1920, pread(c.fd, p, 1920, 0));
    EXPECT_EQ(1u, misuse(c, Misuse::ReadOnlyMap));
}

// ---- fixed mappings ----

// Two pages of address space of the test's own, no access.
uint8_t *reserveTwoPages()
{
    // PROT_NONE holds the address range without making it usable, so that the fixed mappings are
    // tried at places known to be taken by the test itself.
    void *p = mmap(nullptr, 2 * size_t(getpagesize()), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, p);
    return static_cast<uint8_t *>(p);
}

TEST(simMisuseMaps, AFixedMappingLiesWhereAskedOrFails)
{
    const size_t page = size_t(getpagesize());
    SimCard c;
    c.card->setUpForReads(1920);
    uint8_t *room = reserveTwoPages();
    uint8_t *at = room + page;
    EXPECT_EQ(at, mmap(at, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, c.fd, 0));
    EXPECT_EQ(1920, pread(c.fd, at, 1920, 0)) << "the card fills it";
    EXPECT_EQ((std::vector<void *>{at}), c.card->mappings());

    errno = 0;
    // The refused mappings must leave nothing behind: a card that ignored the flags and mapped at
    // some other place would show up as a second entry in mappings().
    EXPECT_EQ(MAP_FAILED, mmap(room + 1, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, c.fd, 0));
    EXPECT_EQ(EINVAL, errno) << "not page-aligned";
    errno = 0;
    EXPECT_EQ(MAP_FAILED,
              mmap(room, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, c.fd, 0));
    EXPECT_EQ(EEXIST, errno) << "the page is the test's";
    EXPECT_EQ(1u, c.card->mappings().size()) << "no mapping made elsewhere";

    // MAP_FIXED_NOREPLACE succeeds only where nothing is mapped, so the same call that gave EEXIST
    // goes through once the test gives up its page.
    ASSERT_EQ(0, munmap(room, page));
    EXPECT_EQ(room, mmap(room, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, c.fd, 0));
    EXPECT_EQ(1920, pread(c.fd, room, 1920, 0));

    EXPECT_EQ(at, mmap(at, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, c.fd, 0))
        << "in place of its own";
    EXPECT_EQ(1920, pread(c.fd, at, 1920, 0));
    EXPECT_EQ(0u, c.card->misuse().total()) << c.card->misuse();
}

TEST(simMisuseMaps, AFixedMappingInPlaceOfAnotherCardsPageTakesItFromThatCard)
{
    SimCard first("rate=0", "first"), second("rate=0", "second");
    first.card->setUpForReads(1920);
    second.card->setUpForReads(1920);
    uint8_t *p = mapOn(first.fd, PROT_READ | PROT_WRITE);
    ASSERT_NE(nullptr, p);
    // The same address now belongs to the second card. A read on the first card's descriptor has
    // to be refused from here on and is counted on the first card, while the second serves it with
    // no misuse.
    EXPECT_EQ(p, mmap(p, size_t(getpagesize()), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, second.fd, 0));
    EXPECT_EQ(1920, pread(second.fd, p, 1920, 0));
    errno = 0;
    EXPECT_EQ(-1, pread(first.fd, p, 1920, 0));
    EXPECT_EQ(EFAULT, errno);
    EXPECT_EQ(1u, misuse(first, Misuse::ReadOutsideMaps));
    EXPECT_EQ(0u, second.card->misuse().total()) << second.card->misuse();
}

TEST(simMisuseReads, AReadEndingAtTheMappingsEndIsServed)
{
    SimCard c;
    c.card->setUpForReads(1920);
    const size_t page = size_t(getpagesize());
    // The last byte lands on the last byte of the page. Together with the case that starts one
    // byte later and is refused, this fixes the limit exactly.
    EXPECT_EQ(1920, pread(c.fd, c.page() + page - 1920, 1920, 0));
    EXPECT_EQ(0u, c.card->misuse().total()) << c.card->misuse();
}

// ---- the block count ----

struct BlockCase {
    // The register holds the number of blocks less one, and a block is 128 bytes, or 16 samples of
    // 8 bytes: 14 stands for 15 * 128 = 1920 bytes.
    uint32_t blocksMinusOne;
    // A read returns the smaller of what was asked and what was acquired. With 0 in the register,
    // 2000 asked gives 128; with 14, 64 asked gives 64.
    size_t asked, returned;
};

TEST(simMisuseBlocks, AReadReturnsWhatTheBlockCountAcquired)
{
    const BlockCase cases[] = {
        {0, 128, 128},     // 16 samples
        {0, 2000, 128},    // 2000 bytes asked of a card set for 16 samples
        {14, 1920, 1920},  // 240 samples
        {14, 64, 64},      // fewer asked than acquired: what fits
        {15, 1920, 1920},
        {1, 100, 100},
    };
    for (const auto &k : cases) {
        SimCard c;
        ASSERT_EQ(0, c.write(blockCount, k.blocksMinusOne));
        uint8_t *p = c.page();
        std::fill_n(p, 2048, 0xAA);
        EXPECT_EQ(ssize_t(k.returned), pread(c.fd, p, k.asked, 0)) << k.asked;
        const std::vector<uint8_t> b(p, p + 2048);
        EXPECT_TRUE(std::all_of(b.begin() + ssize_t(k.returned), b.end(),
                                [](uint8_t v) { return v == 0xAA; }))
            << "the rest of the buffer is left as it was";
        const bool matches = (k.blocksMinusOne + 1) * 128 == k.asked;
        // Either direction counts, too much asked or too little. The case with 15 in the register
        // acquires 2048 bytes, so asking 1920 is counted although it gets all 1920.
        EXPECT_EQ(matches ? 0u : 1u, misuse(c, Misuse::ReadSize)) << k.asked;
        // A read that comes back shorter than asked is not counted as an acquisition, while one
        // that asked for less than was acquired is.
        EXPECT_EQ(k.returned == k.asked ? 1u : 0u, c.card->acquisitions()) << k.asked;
    }
}

// True once a read waits for a trigger that is not set up: the card counted it.
bool waitsForTrigger(const SimCard &c, const BlockedRead &r, uint64_t count = 1)
{
    // The counter goes up when the read starts to wait, so it shows that the other thread has
    // really reached the card. The count given is the card's total of such waits so far, including
    // this one.
    return testsupport::eventually([&] { return misuse(c, Misuse::ReadUntriggered) == count; }) &&
           !r.done;
}

TEST(simMisuseBlocks, AReadTakesTheBlockCountAsItStoodWhenItBegan)
{
    SimCard c;
    ASSERT_EQ(0, c.write(blockCount, 0));
    ASSERT_EQ(0, c.write(triggerControl, 0));
    BlockedRead r(c, 128);
    // Without this wait the new block count could be written before the read began, and the test
    // would then prove nothing.
    ASSERT_TRUE(waitsForTrigger(c, r));
    ASSERT_EQ(0, c.write(blockCount, 14));  // for the next acquisition
    ASSERT_EQ(0, c.write(triggerControl, 4));
    // The result may be looked at only after the join, when the reading thread is done with it.
    r.thread.join();
    EXPECT_EQ(128, r.result);
    EXPECT_EQ(0u, misuse(c, Misuse::ReadSize));
}

// ---- the trigger set-up ----

struct TriggerCase {
    const char *what;
    uint32_t control, enables, inputs;
    bool triggers;
};

TEST(simMisuseTrigger, AnAcquisitionWaitsForTheTriggerSetUp)
{
    // Reads that get no trigger are ended by a signal and must come back with EINTR. The handler
    // has to be in place before the first of them, as SIGUSR1 without one ends the process.
    installUsr1(0);
    // The internal and external settings differ in bit 11 of the enables (0x3FE and 0xBFE). The
    // external trigger also needs bit 8 of the inputs, and both need the 4 in the control
    // register.
    const TriggerCase cases[] = {
        {"trigger not enabled", 0, 0x3FE, 0x100, false},
        {"internal trigger", 4, 0x3FE, 0, true},
        {"external trigger, input off", 4, 0xBFE, 0, false},
        {"external trigger, input on", 4, 0xBFE, 0x100, true},
        {"external trigger, input on, not enabled", 0, 0xBFE, 0x100, false},
    };
    for (const auto &k : cases) {
        SimCard c;
        ASSERT_EQ(0, c.write(triggerControl, k.control));
        ASSERT_EQ(0, c.write(enables, k.enables));
        ASSERT_EQ(0, c.write(triggerInputs, k.inputs));
        BlockedRead r(c, SimCard::readBytes);
        if (k.triggers) {
            r.thread.join();
            EXPECT_EQ(ssize_t(SimCard::readBytes), r.result) << k.what;
        } else {
            EXPECT_TRUE(waitsForTrigger(c, r)) << k.what;
            r.signalUntilDone();
            EXPECT_EQ(-1, r.result) << k.what;
            EXPECT_EQ(EINTR, r.err) << k.what;
        }
        // A read interrupted while waiting keeps its one count and uses up no acquisition.
        EXPECT_EQ(k.triggers ? 0u : 1u, misuse(c, Misuse::ReadUntriggered)) << k.what;
        EXPECT_EQ(k.triggers ? 1u : 0u, c.card->acquisitions()) << k.what;
    }
}

TEST(simMisuseTrigger, AWaitingReadCompletesOnceTheTriggerIsSetUp)
{
    SimCard c;  // free-running
    ASSERT_EQ(0, c.write(triggerControl, 0));
    BlockedRead r(c, SimCard::readBytes);
    ASSERT_TRUE(waitsForTrigger(c, r));
    ASSERT_EQ(0, c.write(triggerControl, 4));
    r.thread.join();
    EXPECT_EQ(ssize_t(SimCard::readBytes), r.result);
    // Still one after the read has completed: the wait is counted once, at its start, and not
    // again when the trigger arrives.
    EXPECT_EQ(1u, misuse(c, Misuse::ReadUntriggered));
}

// ---- the pretrigger delay ----

int16_t valueAt(const std::vector<uint8_t> &b, size_t sample)
{
    // The first two of the sample's eight bytes, low byte first, read as a signed number: 0x18,
    // 0xFC gives 0xFC18, which is -1000.
    return int16_t(uint16_t(b[sample * 8] | (b[sample * 8 + 1] << 8)));
}

TEST(simMisusePretrigger, TheDataStartThatManySamplesBeforeTheTrigger)
{
    SimCard c;
    ASSERT_EQ(0, c.arm(TEVRA_ARM_BPM));
    ASSERT_EQ(0, c.setSim(10000, 0, 0, 0));
    constexpr size_t n = 1024, delay = 7;
    // The delay is written before the read starts, since it has to hold for that acquisition. The
    // 1024 bytes are 128 samples.
    auto acquire = [&](uint32_t samples) {
        EXPECT_EQ(0, c.write(pretrigger, samples));
        return c.acquire(n);
    };
    const auto base = acquire(0), delayed = acquire(delay), period = acquire(60);
    // With a delay of 7 the data start 7 samples earlier, so sample 0 of the base turns up as
    // sample 7; s runs to 120 to keep s + 7 below 128. A delay of 60 is a whole period of the
    // signal and brings the same values back to the same places. The values come from separate
    // acquisitions, so they may differ by up to 6.
    for (size_t s = 0; s + delay < n / 8; ++s) {
        EXPECT_NEAR(valueAt(base, s), valueAt(delayed, s + delay), 6) << s;
        EXPECT_NEAR(valueAt(base, s), valueAt(period, s), 6) << "a whole period: " << s;
    }
}

// ---- the driver: open mode and mapping flags ----

TEST(simMisuseDriver, OnlyReadWriteOpensAreServed)
{
    SimCard c;
    const char *path = c.path.c_str();
    // The four opens are made while the array is filled, through open, open64 and openat, so that
    // the mode is checked whichever call a program uses.
    const struct {
        const char *what;
        int fd;
    } opens[] = {
        {"O_RDONLY", open(path, O_RDONLY)},
        {"O_WRONLY", open(path, O_WRONLY)},
        {"open64 O_RDONLY", open64(path, O_RDONLY)},
        {"openat O_RDONLY", openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC)},
    };
    for (const auto &k : opens)
        EXPECT_EQ(-1, k.fd) << k.what;
    // errno is tested on an open of its own, because the ones above overwrite each other's. That
    // makes five refused opens, and the descriptor of the SimCard stays the only one open.
    errno = 0;
    EXPECT_EQ(-1, open(path, O_RDONLY));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(5u, misuse(c, Misuse::OpenMode));
    EXPECT_EQ(1, c.card->openDescriptors());
}

TEST(simMisuseDriver, PrivateMappingsAreRefused)
{
    SimCard c;
    const size_t page = size_t(getpagesize());
    errno = 0;
    EXPECT_EQ(MAP_FAILED, mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE, c.fd, 0));
    EXPECT_EQ(EINVAL, errno);
    // The 64-bit call is a separate entry point and has to be refused and counted as well, hence
    // the two.
    EXPECT_EQ(MAP_FAILED, mmap64(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE, c.fd, 0));
    EXPECT_EQ(2u, misuse(c, Misuse::PrivateMap));
    EXPECT_TRUE(c.card->mappings().empty());
    EXPECT_NE(MAP_FAILED, mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0));
    EXPECT_EQ(2u, c.card->misuse().total());
}

// ---- the counts ----

TEST(simMisuseCounts, PrintTheKindsSeen)
{
    SimCard c;
    std::ostringstream none;
    none << c.card->misuse();
    EXPECT_EQ("no misuse", none.str());
    EXPECT_EQ(-1, open(c.path.c_str(), O_RDONLY));
    EXPECT_EQ(64, pread(c.fd, c.page(), 64, 0));
    std::ostringstream some;
    some << c.card->misuse();
    // The kinds come out in a fixed order and not in the order they happened: the open was refused
    // first but is printed last. Kinds with a count of zero are left out.
    EXPECT_EQ("read size not the acquisition's: 1, open not for reading and writing: 1", some.str());
    EXPECT_EQ(2u, c.card->misuse().total());
}

}  // namespace
