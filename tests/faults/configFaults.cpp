// Faults while a channel is configured: register requests failing inside each chip sequence,
// an Si5326 that is busy, misses its reference or won't lock, a failing mapping and a refused
// arm of the calibration kinds. Each configuration ends configured and streaming (or, on a card
// that never got its trigger set-up, waiting for a trigger), or refused with nothing published
// and nothing left open.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "chipTime.h"
#include "faults.h"
#include "stopsThread.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Access;
using sis8300sim::Card;
using sis8300sim::Fault;
using sis8300sim::kAnyReg;
using sis8300sim::kForever;
using sis8300sim::Op;
using testsupport::ChipTimeFromCard;
using testsupport::OutputCapture;
using testsupport::occurrences;

namespace {

constexpr unsigned selector = 0x4321;
constexpr unsigned mhz125 = 125000000, mhz109 = 109000000;
const std::string writeFailed = "ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n";
const std::string readFailed = "ERROR: ioctl(SIS8300_REG_READ) failed: Input/output error\n";

struct Configured {
    int rc;
    std::string err;
    Channel channel;
};

// Configures channel chnl on a fresh card with a fault armed before its first request (a count
// of 0 arms nothing), capturing what the configuration prints.
Configured configureWith(int chnl, const std::string &name, const std::string &options,
                           unsigned fclk, Fault fault, int count, int reg = kAnyReg,
                           int after = 0)
{
    Card *card = addCard(name, options);
    card->inject(fault, count, reg, after);
    std::string path = "/dev/sim-" + name;
    OutputCapture out;
    int rc = 0;
    {
        ChipTimeFromCard chipTime(*card);
        rc = tevraCommConfig(chnl, path.c_str(), selector, fclk, poolSize);
    }
    std::string err = out.stderrText();
    card->clearFaults();
    Tevra digi = tevras[chnl].load();
    return {rc, err, {chnl, path, digi, card, digi ? freeCount(digi) : 0}};
}

// What the card was told: every request but the register reads, whose number depends on how
// long the Si5326 port stays busy, and the descriptor numbers; without the failed requests
// when only what took effect counts.
struct Told {
    Op op;
    uint32_t reg, value;
    bool operator==(const Told &o) const { return op == o.op && reg == o.reg && value == o.value; }
};
std::vector<Told> told(const Card &card, bool failedToo = true)
{
    std::vector<Told> out;
    for (const Access &a : card.log())
        if (a.op != Op::RegRead && a.op != Op::Open && a.op != Op::Close && (failedToo || !a.failed))
            out.push_back({a.op, a.reg, a.value});
    return out;
}

std::string without(std::string text, const std::string &line)
{
    for (size_t at; (at = text.find(line)) != std::string::npos;)
        text.erase(at, line.size());
    return text;
}

// ---- register requests failing inside the sequences -----------------------------------------

struct RegisterFault {
    const char *sequence;
    unsigned fclk;
    Fault fault;
    int reg;
    int count;
    bool madeAgain;  // a written word: a failed request is made again
};
void PrintTo(const RegisterFault &c, std::ostream *os) { *os << c.sequence; }

const RegisterFault registerFaults[] = {
    {"clockSource", mhz125, Fault::RegWriteFails, 64, 1, true},
    {"adcWords", mhz125, Fault::RegWriteFails, 72, 2, true},
    {"ad9510Words", mhz125, Fault::RegWriteFails, 65, 2, true},
    {"triggerEnables", mhz125, Fault::RegWriteFails, 17, 1, true},
    {"afeSignature", mhz125, Fault::RegReadFails, 1276, 1, false},
    {"si5326Words", mhz109, Fault::RegWriteFails, 66, 1, true},
    {"si5326BusyPoll", mhz109, Fault::RegReadFails, 66, 2, true},
};

class RegisterFaults : public ::testing::TestWithParam<RegisterFault> {};

// The sequence runs to its end: the card is told exactly what a clean bring-up tells it (a
// clock chip's failed word, made again, besides), each failed request writes one line, and
// nothing else changes in what the configuration prints.
TEST_P(RegisterFaults, EachFailureWritesOneLineAndTheSequenceRunsToItsEnd)
{
    const RegisterFault &f = GetParam();
    Configured clean = configureWith(1, "clean", "", f.fclk, f.fault, 0);
    Configured faulty = configureWith(0, "faulty", "", f.fclk, f.fault, f.count, f.reg);
    EXPECT_EQ(0, faulty.rc);
    ASSERT_NE(nullptr, faulty.channel.digi);

    bool writes = f.fault == Fault::RegWriteFails;
    const std::string &line = writes ? writeFailed : readFailed;
    int failures = failedAccesses(*faulty.channel.card, writes ? Op::RegWrite : Op::RegRead);
    EXPECT_EQ(f.count == kForever ? failures : f.count, failures);
    EXPECT_GT(failures, 0);
    EXPECT_EQ(failures, occurrences(faulty.err, line));
    EXPECT_EQ(clean.err, without(faulty.err, line));
    EXPECT_EQ(told(*clean.channel.card), told(*faulty.channel.card, !f.madeAgain));
    streamsAndAccounts(faulty.channel);
}

INSTANTIATE_TEST_SUITE_P(Sequences, RegisterFaults, ::testing::ValuesIn(registerFaults),
                         [](const auto &info) { return std::string(info.param.sequence); });

// ---- the Si5326 of the 109 MHz clock --------------------------------------------------------

const std::string busyLine = "si5326_xact: Too many retries -- unable to program the Si5326!\n";
const std::string setupFailed = "Si5326_setup FAILED\n";
const std::string clockLines = "Si5326 clock in use:   109000000Hz\n"
                               "AD9510 divider ratio:          1\n"
                               "Digitizer clock:       109000000Hz\n";
constexpr uint32_t askLockStatus = 130;  // set-address word of the loss-of-lock register

const std::string refused =
    "tevraCommConfig() board initialisation of /dev/sim-clock failed; the card is left unclocked\n";

struct ClockFault {
    const char *what;
    Fault fault;
    int count;
    bool atStatusRead;    // the fault starts with the first status read, not the first request
    std::string err;
    bool configured;      // else refused: nothing published, the device closed
    int lockQueries;      // times the loss-of-lock register was addressed: two agreeing
                          // readings a calibration, a second calibration when unlocked
};
void PrintTo(const ClockFault &c, std::ostream *os) { *os << c.what; }

const ClockFault clockFaults[] = {
    // Ten busy readings make one transaction give up; its write is made again, silently.
    {"busyOnce", Fault::Si5326Busy, 10, false, clockLines, true, 2},
    // A busy spell as long during a status read: the read is made again.
    {"busyAtStatusRead", Fault::Si5326Busy, 10, true, clockLines, true, 2},
    // The reset's tries give up: one busy line, one naming the register; nothing reached the
    // chip.
    {"busyForever", Fault::Si5326Busy, kForever, false,
     busyLine + "si5326_setup(): ERROR -- could not write register 136\n" + setupFailed + refused,
     false, 0},
    {"noReference", Fault::NoReference, kForever, false,
     "si5326_setup(): ERROR -- missing reference\n" + setupFailed + refused, false, 0},
    {"noLock", Fault::NoLock, kForever, false,
     "si5326_setup(): ERROR -- Si5326 won't lock\n" + setupFailed + refused, false, 4},
};

// Readings of the Si5326 port a clean 109 MHz bring-up makes before its first status read:
// those up to the word that starts the calibration, the programme's last, and one more (a fault
// armed by then would make the port drop that word).
int portReadsBeforeStatus()
{
    Configured clean = configureWith(1, "cleanClock", "", mhz109, Fault::Si5326Busy, 0);
    constexpr uint32_t calibrateWord = 0x4040;
    int reads = 0, before = 0;
    for (const Access &a : clean.channel.card->log()) {
        reads += a.op == Op::RegRead && a.reg == 66;
        if (a.op == Op::RegWrite && a.reg == 66 && a.value == calibrateWord)
            before = reads;
    }
    return before + 1;
}

class ClockFaults : public ::testing::TestWithParam<ClockFault> {};

TEST_P(ClockFaults, TheBringUpReportsAndAFailedOneConfiguresNothing)
{
    const ClockFault &f = GetParam();
    int after = f.atStatusRead ? portReadsBeforeStatus() : 0;
    Configured c = configureWith(0, "clock", "", mhz109, f.fault, f.count, kAnyReg, after);
    EXPECT_EQ(f.err, c.err);
    int lockQueries = 0;
    for (uint32_t word : c.channel.card->writes(66))
        lockQueries += word == askLockStatus;
    EXPECT_EQ(f.lockQueries, lockQueries);
    for (int inst : {0, 1})
        EXPECT_EQ(f.configured, c.channel.card->ad9510(inst).updates > 0) << inst;
    if (!f.configured) {
        EXPECT_EQ(0u, c.channel.card->digitizerClockHz());
        for (int inst : {0, 1})  // held in soft reset
            EXPECT_EQ(0xB0, c.channel.card->ad9510(inst).reg[0]) << inst;
        EXPECT_EQ(-1, c.rc);
        EXPECT_EQ(nullptr, c.channel.digi);
        EXPECT_EQ(0, c.channel.card->openDescriptors());
        return;
    }
    EXPECT_EQ(0, c.rc);
    ASSERT_NE(nullptr, c.channel.digi);
    EXPECT_EQ(mhz109, c.channel.card->digitizerClockHz());
    streamsAndAccounts(c.channel);
}

INSTANTIATE_TEST_SUITE_P(Si5326, ClockFaults, ::testing::ValuesIn(clockFaults),
                         [](const auto &info) { return std::string(info.param.what); });

// A card that takes no write at all: the clock source cannot be selected, and not even the
// AD9510s can be held in reset, which the line says.
TEST(EveryWriteFailing, RefusesAndSaysTheClockIsUnknown)
{
    Configured c = configureWith(0, "nowrite", "", mhz109, Fault::RegWriteFails, kForever);
    EXPECT_EQ(-1, c.rc);
    EXPECT_EQ(nullptr, c.channel.digi);
    EXPECT_EQ(repeated(writeFailed, 3) +
                  "tevraSetup(): ERROR -- could not select the clock source (register 64)\n" +
                  repeated(writeFailed, 3 + 2 * 3) +  // the Si5326 reset, the AD9510 holds
                  "tevraCommConfig() board initialisation of /dev/sim-nowrite failed; the card is "
                  "left half set up, its clock unknown\n",
              c.err);
    EXPECT_EQ(0, c.channel.card->openDescriptors());
}

// ---- one card, one host channel ------------------------------------------------------------

// A second host channel on a card that serves one, with another selector and clock, is refused
// before the card is touched; the first streams on meanwhile at its clock, every packet its
// size and none all zeros.
TEST(SecondChannelOnACard, IsRefusedAndTheFirstStreamsOnUndisturbed)
{
    ensureSetup();
    Channel first = configure(0, "served", "rate=2000", selector, poolSize, mhz109);
    Host host(first);
    ASSERT_EQ(0, host.start());
    ASSERT_TRUE(host.receive(20));
    first.card->clearLog();

    std::atomic<bool> configured{false};
    std::atomic<int> rc{0};
    std::string err;
    std::thread second([&] {
        OutputCapture out;
        rc = tevraCommConfig(1, first.path.c_str(), 0x0021, mhz125, 4);
        err = out.stderrText();
        configured = true;
    });
    long clockDrops = 0;
    while (!configured || host.received() < 220) {
        ASSERT_TRUE(host.receive(1));
        clockDrops += first.card->digitizerClockHz() != mhz109;
    }
    second.join();
    EXPECT_EQ(-1, rc.load());
    EXPECT_EQ("tevraCommConfig() the card at /dev/sim-served already serves linkora Channel 0\n", err);
    EXPECT_EQ(nullptr, tevras[1].load());
    EXPECT_EQ(0, clockDrops);
    EXPECT_EQ(0, host.allZero());
    for (const Access &a : first.card->log())  // the refused configuration only opened and closed
        EXPECT_TRUE(a.op == Op::Read || a.op == Op::Arm || a.op == Op::Open || a.op == Op::Close)
            << int(a.op) << " register " << a.reg;
    EXPECT_EQ(1, first.card->openDescriptors());
    host.stopAndAccount();
}

// ---- mappings -------------------------------------------------------------------------------

TEST(MappingFault, StopsTheConfiguringThreadAndLeavesTheChannelFree)
{
    Card *card = addCard("nomap", "");
    card->inject(Fault::MapFails, 1);
    {
        OutputCapture quiet;
        EXPECT_TRUE(testsupport::stopsThread(
            [] { tevraCommConfig(0, "/dev/sim-nomap", selector, mhz125, poolSize); },
            "Unable to mmap kernel buffer #0: Cannot allocate memory\n"));
    }
    EXPECT_EQ(nullptr, tevras[0].load());
    EXPECT_EQ(1, card->openDescriptors());  // the device stays open, unpublished
    EXPECT_EQ(0u, card->mappings().size());

    Channel again = configure(0, "mapsAgain", "");
    ASSERT_EQ(again.digi, tevras[0].load());
    streamsAndAccounts(again);
}

// ---- the calibration kinds ------------------------------------------------------------------

struct ArmCase {
    const char *what;
    const char *options;
    int armFaults;  // arms refused from the first one on
};
void PrintTo(const ArmCase &c, std::ostream *os) { *os << c.what; }

const ArmCase armCases[] = {
    {"cardWithoutCalibration", "calibration=0", 0},
    {"probeRefusedOnce", "", 1},
};

class CalibrationRefused : public ::testing::TestWithParam<ArmCase> {};

TEST_P(CalibrationRefused, TheChannelStreamsKindZeroOnlyAndArmsOncePerStart)
{
    const ArmCase &a = GetParam();
    Configured c = configureWith(0, "arm", a.options, mhz125, Fault::ArmFails, a.armFaults);
    ASSERT_EQ(0, c.rc);
    ASSERT_NE(nullptr, c.channel.digi);
    EXPECT_EQ(0, c.channel.digi->kindMax);
    EXPECT_EQ(std::string::npos, c.err.find("arm"));  // a refused arm is not reported

    // The probe of the last kind is refused, then the card is armed idle.
    std::vector<std::pair<uint32_t, bool>> probe;
    for (const Access &x : c.channel.card->log())
        if (x.op == Op::Arm)
            probe.push_back({x.value, x.failed});
    EXPECT_EQ((std::vector<std::pair<uint32_t, bool>>{{17, true}, {1, false}}), probe);

    c.channel.card->clearLog();
    Host host(c.channel);
    ASSERT_EQ(0, host.start());
    EXPECT_TRUE(host.receive(6));
    EXPECT_EQ(std::vector<int>(6, 0x01), host.kinds());
    host.stopAndAccount();
    std::vector<uint32_t> modes;
    for (const Access &x : c.channel.card->log())
        if (x.op == Op::Arm)
            modes.push_back(x.value);
    EXPECT_EQ(std::vector<uint32_t>{2}, modes);
}

INSTANTIATE_TEST_SUITE_P(Probe, CalibrationRefused, ::testing::ValuesIn(armCases),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
