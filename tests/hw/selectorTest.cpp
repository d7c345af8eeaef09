// Channel selector validation and sample-count programming, checked on the simulated card's
// register accesses.
// SPDX-License-Identifier: MIT
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwSupport.h"
#include "tevra.h"

using namespace hwtest;
using sis8300sim::Fault;

namespace {

// Checks how tevraValidateSel judges a channel selector and which registers tevraSetCount then
// touches. A selector is a list of 4-bit fields read from the lowest up, each a channel from 1 to
// 10, and a 0 field ends it. Tables pair selectors and counts with the expected message or the
// exact register sequence. The closing tests make one register request fail and check that the
// remaining steps still run.
constexpr unsigned enables = 17, blockCount = 298;
// Channels count from 1, so channel 1 has register 288 and channel 10 has 297, just below
// blockCount.
constexpr unsigned regionStart(unsigned channel) { return 287 + channel; }

struct SelCase {
    Sis8300ChannelSel sel;
    const char *message;  // "" when valid
};
std::ostream &operator<<(std::ostream &os, const SelCase &c) { return os << std::hex << "0x" << c.sel; }

class ValidateSel : public ::testing::TestWithParam<SelCase> {};

TEST_P(ValidateSel, ResultAndMessage)
{
    int rc = 0;
    Output o = captured([&] { rc = tevraValidateSel(GetParam().sel); });
    // The message doubles as the expected result: an empty one means 0, any text means -1.
    EXPECT_EQ(rc, *GetParam().message ? -1 : 0);
    EXPECT_EQ(o.err, GetParam().message);
    EXPECT_EQ(o.out, "");
}

// The messages fit a walk that takes one field at a time, judging its range and searching the
// later fields for the same number. In 0x1FFFFFFFFFFFFFF1 the 1 at position 0 therefore meets its
// twin at position 15 before the 15 at position 1 is judged.
INSTANTIATE_TEST_SUITE_P(
    Selectors, ValidateSel,
    ::testing::Values(
        SelCase{0x0, ""}, SelCase{0x321, ""}, SelCase{0xA, ""},
        SelCase{0x102, ""},                        // the list ends at position 1
        SelCase{0xA987654321, ""},                 // all ten channels
        SelCase{0xB1, "channel # 11 in selector pos 1 too big (1..10)\n"},
        SelCase{0xF, "channel # 15 in selector pos 0 too big (1..10)\n"},
        SelCase{0x121, "channel # 1 duplicated in selector pos 2\n"},
        SelCase{0x1F1, "channel # 1 duplicated in selector pos 2\n"},  // found before the 15
        SelCase{0x7000000000000007ULL, ""},        // the 7 at position 15 lies past the end
        // Sixteen fields, none 0: the walk ends after position 15.
        SelCase{0xFFEDCBA987654321ULL, "channel # 11 in selector pos 10 too big (1..10)\n"},
        SelCase{0x1FFFFFFFFFFFFFF1ULL, "channel # 1 duplicated in selector pos 15\n"}));

// enablesBefore is put into register 17 ahead of the call, to show which of its bits survive;
// accesses is compared in order, reads included.
struct CountCase {
    Sis8300ChannelSel sel;
    unsigned nsmpl;
    uint32_t enablesBefore;
    std::vector<RegAccess> accesses;
};
std::ostream &operator<<(std::ostream &os, const CountCase &c)
{
    return os << std::hex << "0x" << c.sel << std::dec << " " << c.nsmpl;
}
class SetCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SetCount, ProgramsBlocksRegionsAndEnables)
{
    const CountCase &c = GetParam();
    SimCard sim = SimCard::poweredUp();
    sim.card->setReg(enables, c.enablesBefore);
    Output o = captured([&] { EXPECT_EQ(tevraSetCount(sim.fd, c.sel, c.nsmpl), 0); });
    EXPECT_EQ(sim.registerAccesses(), c.accesses);
    EXPECT_EQ(o.out + o.err, "");
}

// Samples come in blocks of 16 and the register takes the block count less one: 64 samples are 4
// blocks, written as 3. Each further channel's region starts that many blocks on, so 0x31 gives 0
// and 4. In register 17 the low ten bits are rebuilt with the selected channels' bits clear and
// the higher bits are kept: 0x3FF without bits 0 and 2 is 0x3FA, and with the old 0x800 it is
// 0xBFA.
INSTANTIATE_TEST_SUITE_P(
    Counts, SetCount,
    ::testing::Values(
        // selector 0x31, 64 samples, register 17 reading 0x800
        CountCase{0x31, 64, 0x800,
                  {W(blockCount, 3), R(enables, 0x800), W(regionStart(1), 0), W(regionStart(3), 4),
                   W(enables, 0xBFA)}},
        CountCase{0x321, 240, 0x0,
                  {W(blockCount, 14), R(enables, 0), W(regionStart(1), 0), W(regionStart(2), 15),
                   W(regionStart(3), 30), W(enables, 0x3F8)}},
        CountCase{0x102, 64, 0x3FF,
                  {W(blockCount, 3), R(enables, 0x3FF), W(regionStart(2), 0), W(enables, 0x3FD)}},
        CountCase{0x0, 16, 0xFFFFF000u,
                  {W(blockCount, 0), R(enables, 0xFFFFF000u), W(enables, 0xFFFFF3FFu)}},
        CountCase{0xA, 16, 0x5,
                  {W(blockCount, 0), R(enables, 0x5), W(regionStart(10), 0), W(enables, 0x1FF)}}));

struct RefusedCase {
    Sis8300ChannelSel sel;
    unsigned nsmpl;
    const char *message;
};
std::ostream &operator<<(std::ostream &os, const RefusedCase &c)
{
    return os << std::hex << "0x" << c.sel << std::dec << " " << c.nsmpl;
}
class SetCountRefused : public ::testing::TestWithParam<RefusedCase> {};

// A refusal comes before the first register request, so the card keeps its earlier set-up.
TEST_P(SetCountRefused, TouchesNoRegister)
{
    SimCard sim = SimCard::poweredUp();
    int rc = 0;
    Output o = captured([&] { rc = tevraSetCount(sim.fd, GetParam().sel, GetParam().nsmpl); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(o.err, GetParam().message);
    EXPECT_TRUE(sim.registerAccesses().empty());
}

// A count that is zero or no multiple of 16 is refused without a message; a bad selector brings
// the text of tevraValidateSel.
INSTANTIATE_TEST_SUITE_P(
    Refused, SetCountRefused,
    ::testing::Values(RefusedCase{0x21, 24, ""}, RefusedCase{0x21, 8, ""},
                      RefusedCase{0x21, 0, ""},  // 0 - 1 blocks would wrap
                      RefusedCase{0xB1, 24, ""},  // the count is checked first
                      RefusedCase{0x121, 64, "channel # 1 duplicated in selector pos 2\n"},
                      RefusedCase{0xFFEDCBA987654321ULL, 64,
                                  "channel # 11 in selector pos 10 too big (1..10)\n"}));

// The result stays 0 although the block count was not written, so only standard error tells of the
// failure. 32 samples are 2 blocks, hence channel 2 starts at 2.
TEST(SetCountFaults, FailedWriteIsReportedAndTheSequenceGoesOn)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::RegWriteFails, 1, blockCount);
    int rc = -1;
    Output o = captured([&] { rc = tevraSetCount(sim.fd, 0x21, 32); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.err, "ERROR: ioctl(SIS8300_REG_WRITE) failed: Input/output error\n");
    EXPECT_EQ(sim.card->writes(regionStart(1)), std::vector<uint32_t>{0});
    EXPECT_EQ(sim.card->writes(regionStart(2)), std::vector<uint32_t>{2});
    // Only the channel bits matter here: 0x3FF with bits 0 and 1 clear is 0x3FC.
    EXPECT_EQ(sim.card->reg(enables) & 0x3FF, 0x3FCu);
}

// The failed read stands for 0, so the preset 0x800 is lost: the write is 0x3FE where a good read
// would have led to 0xBFE.
TEST(SetCountFaults, FailedReadOfTheEnablesYieldsZero)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->setReg(enables, 0x800);
    sim.card->inject(Fault::RegReadFails, 1, enables);
    int rc = -1;
    Output o = captured([&] { rc = tevraSetCount(sim.fd, 0x1, 16); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(o.err, "ERROR: ioctl(SIS8300_REG_READ) failed: Input/output error\n");
    EXPECT_EQ(sim.card->writes(enables), std::vector<uint32_t>{0x3FE});
}

}  // namespace
