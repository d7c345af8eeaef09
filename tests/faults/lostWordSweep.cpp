// Words the Si5326 port drops unseen (a busy spell that begins right after an idle reading),
// swept over the 109 MHz bring-up: one lost word anywhere is absorbed; an Si5326 that never
// locks or has no reference is refused whatever single word of its status reads is lost; and
// no pair of lost words ends configured at a clock other than the one reported. The probe and
// the clock state the records show, one word of their status reads lost, still tell the chip
// as it is.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <vector>

#include "capture.h"
#include "chipTime.h"
#include "faults.h"
#include "sis8300_defs.h"
#include "sis8300sim.h"
#include "tevra.h"
#include "tevraComm.h"
#include "tevraCommStats.h"

using namespace faulttest;
using sis8300sim::Access;
using sis8300sim::Card;
using sis8300sim::Fault;
using sis8300sim::Op;
using testsupport::ChipTimeFromCard;
using testsupport::OutputCapture;

namespace {

constexpr unsigned si5326Port = 66, ad9510Port = 65;
constexpr uint32_t readWord = 0x8000;
constexpr uint32_t losStatus = 129, lolStatus = 130;
const Si5326ParmsRec mhz109{250000000, 10, 1, 218, 5, 10, 1, 1};
const std::string clockLine = "Digitizer clock:       109000000Hz\n";

// A card brought up again and again: before each bring-up the test resets its Si5326 and holds
// its AD9510s in soft reset itself, so that no run inherits a clock from the one before.
class Bench {
public:
    Bench(const std::string &name, const std::string &options)
        : card_(*addCard(name, options)), path_("/dev/sim-" + name),
          fd_(open(path_.c_str(), O_RDWR))
    {
    }
    ~Bench() { close(fd_); }

    struct Run {
        int rc;
        std::string err;
        uint64_t clockHz;  // the card's digitizer clock afterwards
        int lostWords;     // words a busy spell dropped
    };
    // A 109 MHz bring-up, the word after the given readings of the Si5326 port (counted from
    // 1; a second no sooner than two readings after the first) dropped.
    Run bringUp(const std::vector<int> &dropAfter, Fault also = Fault::NoLock, bool withAlso = false)
    {
        return losingWords(dropAfter, also, withAlso, [this] {
            Si5326ParmsRec parms = mhz109;
            return tevraSetup(fd_, &parms, 0xFFFFFFFF, 1);
        });
    }
    // The clock-source probe, the words after the given readings dropped; its answer in *mode.
    Run probe(const std::vector<int> &dropAfter, Si5326Mode *mode)
    {
        return losingWords(dropAfter, Fault::NoLock, false, [this, mode] {
            *mode = sis8300ClkDetect(fd_);
            return 0;
        });
    }
    Card &card() { return card_; }

private:
    template <class Sequence>
    Run losingWords(const std::vector<int> &dropAfter, Fault also, bool withAlso, Sequence sequence)
    {
        powerCycle();
        if (withAlso)
            card_.inject(also);
        const uint64_t hitsBefore = card_.injected()[Fault::Si5326Busy];
        if (!dropAfter.empty())
            card_.inject(Fault::Si5326Busy, 1, si5326Port, dropAfter[0]);
        // A card arms one fault of a kind at a time: the second once the first has dropped its
        // word and shown its busy reading, which the library's pause follows at once.
        bool secondArmed = dropAfter.size() < 2;
        auto armSecond = [&] {
            if (secondArmed || card_.injected()[Fault::Si5326Busy] - hitsBefore < 2)
                return;
            card_.inject(Fault::Si5326Busy, 1, si5326Port, dropAfter[1] - dropAfter[0] - 1);
            secondArmed = true;
        };
        Run r{};
        {
            ChipTimeFromCard chipTime(card_, armSecond);
            OutputCapture out;
            r.rc = sequence();
            r.err = out.stderrText();
            r.clockHz = card_.digitizerClockHz();
        }
        // each fault consumes its one busy reading; a hit more is a word it dropped
        r.lostWords = int(card_.injected()[Fault::Si5326Busy] - hitsBefore) - int(dropAfter.size());
        card_.clearFaults();
        return r;
    }
    void portWord(unsigned reg, uint32_t word, uint64_t thenNs)
    {
        card_.holdChipTime(true);
        sis8300_reg r{reg, word};
        ioctl(fd_, SIS8300_REG_WRITE, &r);
        card_.skipChipTime(thenNs);
        card_.holdChipTime(false);
    }
    void powerCycle()
    {
        constexpr uint64_t spacingNs = 20000, resetNs = 20000000;
        portWord(si5326Port, 0x0088, spacingNs);
        portWord(si5326Port, 0x4080, resetNs);
        portWord(ad9510Port, 0x400000B0, spacingNs);
        portWord(ad9510Port, 0x410000B0, spacingNs);
        card_.clearLog();
    }

    Card &card_;
    std::string path_;
    int fd_;
};

enum class Words { All, OfStatusReads };

// Readings of the Si5326 port in a run's log that a word follows: dropping the word after the
// k-th of them (counted from 1) loses that word. Of the status reads: their set-address and
// read words only.
std::vector<int> wordPositions(const Card &card, Words which)
{
    std::vector<int> positions;
    int readings = 0;
    bool lastWasReading = false, statusRead = false;
    for (const Access &a : card.log()) {
        if (a.reg != si5326Port)
            continue;
        if (a.op == Op::RegRead) {
            ++readings;
            lastWasReading = true;
            continue;
        }
        if (a.value != readWord)
            statusRead = a.value == losStatus || a.value == lolStatus;
        if (lastWasReading && (which == Words::All || statusRead))
            positions.push_back(readings);
        lastWasReading = false;
    }
    return positions;
}

TEST(LostWord, AnySingleOneIsAbsorbed)
{
    Bench bench("single", "");
    ASSERT_EQ(0, bench.bringUp({}).rc);
    const std::vector<int> positions = wordPositions(bench.card(), Words::All);
    ASSERT_EQ(106u, positions.size());
    for (int at : positions) {
        const Bench::Run r = bench.bringUp({at});
        EXPECT_EQ(1, r.lostWords) << at;
        EXPECT_EQ(0, r.rc) << at << "\n" << r.err;
        EXPECT_EQ(109000000u, r.clockHz) << at;
        EXPECT_NE(std::string::npos, r.err.find(clockLine)) << at << "\n" << r.err;
    }
}

struct DeadChip {
    const char *what;
    const char *options;
    bool noLock;
    std::string reason;
};
void PrintTo(const DeadChip &c, std::ostream *os) { *os << c.what; }

const DeadChip deadChips[] = {
    {"neverLocks", "", true, "si5326_setup(): ERROR -- Si5326 won't lock\n"},
    {"noReference", "reference=0", false, "si5326_setup(): ERROR -- missing reference\n"},
};

class StatusReadLosingAWord : public ::testing::TestWithParam<DeadChip> {};

TEST_P(StatusReadLosingAWord, StillRefuses)
{
    const DeadChip &c = GetParam();
    Bench bench(c.what, c.options);
    const Bench::Run clean = bench.bringUp({}, Fault::NoLock, c.noLock);
    ASSERT_EQ(-1, clean.rc);
    const std::vector<int> positions = wordPositions(bench.card(), Words::OfStatusReads);
    ASSERT_FALSE(positions.empty());
    for (int at : positions) {
        const Bench::Run r = bench.bringUp({at}, Fault::NoLock, c.noLock);
        EXPECT_EQ(1, r.lostWords) << at;
        EXPECT_EQ(-1, r.rc) << at;
        EXPECT_EQ(c.reason + "Si5326_setup FAILED\n", r.err) << at;
        EXPECT_EQ(0u, r.clockHz) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, StatusReadLosingAWord, ::testing::ValuesIn(deadChips),
                         [](const auto &info) { return std::string(info.param.what); });

// The probe reads the status flags too: one word of those reads lost, it still tells the chip
// as it is (no reference, narrowband, wideband), never a reference or a mode the chip lacks.
struct ProbedChip {
    const char *what;
    const char *options;
    Si5326Mode mode;
};
void PrintTo(const ProbedChip &c, std::ostream *os) { *os << c.what; }

const ProbedChip probedChips[] = {
    {"wideband", "", Si5326_WidebandMode},
    {"narrowband", "wideband=0", Si5326_NarrowbandMode},
    {"noReference", "reference=0", Si5326_NoReference},
};

class ProbeLosingAWord : public ::testing::TestWithParam<ProbedChip> {};

TEST_P(ProbeLosingAWord, TellsTheChipAsItIs)
{
    const ProbedChip &c = GetParam();
    Bench bench(std::string("probe-") + c.what, c.options);
    Si5326Mode mode = Si5326_Error;
    bench.probe({}, &mode);
    ASSERT_EQ(c.mode, mode);
    const std::vector<int> positions = wordPositions(bench.card(), Words::OfStatusReads);
    ASSERT_FALSE(positions.empty());
    for (int at : positions) {
        mode = Si5326_Error;
        const Bench::Run r = bench.probe({at}, &mode);
        EXPECT_EQ(1, r.lostWords) << at;
        EXPECT_EQ(c.mode, mode) << at << "\n" << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, ProbeLosingAWord, ::testing::ValuesIn(probedChips),
                         [](const auto &info) { return std::string(info.param.what); });

// The clock state the records show, once a configured card's Si5326 lost its reference or its
// lock: one word of its status reads lost, it still says so, never "locked".
struct LostClock {
    const char *what;
    Fault fault;
    TevraCommClockState state;
};
void PrintTo(const LostClock &c, std::ostream *os) { *os << c.what; }

const LostClock lostClocks[] = {
    {"noReference", Fault::NoReference, TevraCommClockNoReference},
    {"notLocked", Fault::NoLock, TevraCommClockNotLocked},
};

struct ClockReading {
    TevraCommClockState state;
    int lostWords;
    Card *card;
};

// Channel chnl at 109 MHz on a card of its own, whose clock then fails as c says: its first
// clock reading, the word after the given reading of the Si5326 port dropped (none for 0).
ClockReading firstReading(int chnl, const LostClock &c, int dropAfter)
{
    const std::string path = "/dev/sim-clockstate-" + std::to_string(chnl);
    EXPECT_EQ(0, sis8300SimAdd(path.c_str(), ""));
    Card &card = *Card::find(path.c_str());
    {
        ChipTimeFromCard chipTime(card);
        OutputCapture quiet;
        EXPECT_EQ(0, tevraCommConfig(chnl, path.c_str(), 0x4321, 109000000, 4)) << quiet.stderrText();
    }
    card.inject(c.fault);
    card.clearLog();
    const uint64_t hitsBefore = card.injected()[Fault::Si5326Busy];
    if (dropAfter)
        card.inject(Fault::Si5326Busy, 1, si5326Port, dropAfter);
    TevraCommClockRec clock{};
    {
        ChipTimeFromCard chipTime(card);
        EXPECT_EQ(0, tevraCommGetClock(unsigned(chnl), &clock));
    }
    const int hits = int(card.injected()[Fault::Si5326Busy] - hitsBefore);
    return {clock.state, dropAfter ? hits - 1 : hits, &card};
}

class ClockStateLosingAWord : public ::testing::TestWithParam<LostClock> {};

TEST_P(ClockStateLosingAWord, NeverShowsLocked)
{
    const LostClock &c = GetParam();
    const ClockReading clean = firstReading(0, c, 0);
    ASSERT_EQ(c.state, clean.state);
    const std::vector<int> positions = wordPositions(*clean.card, Words::OfStatusReads);
    ASSERT_FALSE(positions.empty());
    ASSERT_LT(positions.size(), size_t(TEVRA_COMM_CHANNELS));
    int chnl = 1;
    for (int at : positions) {
        const ClockReading r = firstReading(chnl++, c, at);
        EXPECT_EQ(1, r.lostWords) << at;
        EXPECT_EQ(c.state, r.state) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockStateLosingAWord, ::testing::ValuesIn(lostClocks),
                         [](const auto &info) { return std::string(info.param.what); });

// Every pair of lost words, the first of each pair in its own test, the second at every word
// that the run losing the first makes after it: a run that ends configured runs at the clock it
// reported.
class TwoLostWords : public ::testing::TestWithParam<int> {};

TEST_P(TwoLostWords, NeverConfiguredAtAnotherClock)
{
    Bench bench("pairs", "");
    ASSERT_EQ(0, bench.bringUp({}).rc);
    const std::vector<int> positions = wordPositions(bench.card(), Words::All);
    ASSERT_LT(size_t(GetParam()), positions.size());
    const int first = positions[GetParam()];
    bench.bringUp({first});
    int pairs = 0, configured = 0;
    for (int second : wordPositions(bench.card(), Words::All)) {
        if (second <= first)
            continue;
        const Bench::Run r = bench.bringUp({first, second});
        ++pairs;
        EXPECT_EQ(2, r.lostWords) << first << " " << second;
        if (r.rc != 0)
            continue;
        ++configured;
        EXPECT_EQ(109000000u, r.clockHz) << first << " " << second << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(clockLine)) << r.err;
    }
    std::cout << "word " << GetParam() << " lost, then one of " << pairs << " more: " << configured
              << " configured\n";
}

INSTANTIATE_TEST_SUITE_P(FirstWord, TwoLostWords, ::testing::Range(0, 106));

}  // namespace
