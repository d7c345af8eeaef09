// Register access and the card operations built straight on it: arming, simulation amplitudes
// and the QSPI exchange, as the simulated card sees them.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "hwSupport.h"
#include "tevra.h"

using namespace hwtest;
using sis8300sim::Fault;

namespace {

const void *device(const SimCard &sim) { return reinterpret_cast<const void *>(intptr_t{sim.fd}); }

struct ArmCase {
    int kind;
    int mode;
};
std::ostream &operator<<(std::ostream &os, const ArmCase &c) { return os << "kind " << c.kind; }
class ArmTest : public ::testing::TestWithParam<ArmCase> {};

TEST_P(ArmTest, ArmsTheModeOfTheDataKind)
{
    SimCard sim = SimCard::poweredUp();
    Output o = captured([&] { EXPECT_EQ(tevraArm(sim.fd, GetParam().kind), 0); });
    EXPECT_EQ(sim.card->armedMode(), GetParam().mode);
    EXPECT_EQ(o.out + o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArmTest,
                         ::testing::Values(ArmCase{0, 2}, ArmCase{1, 16}, ArmCase{2, 17},
                                           ArmCase{-1, 1}, ArmCase{3, 1}));

TEST(Arm, CalibrationKindRefusedByCardWithoutCalibration)
{
    SimCard sim = SimCard::poweredUp("calibration=0");
    errno = 0;
    EXPECT_EQ(tevraArm(sim.fd, 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tevraArm(sim.fd, 0), 0);
    EXPECT_EQ(sim.card->armedMode(), 2);
}

TEST(Arm, DriverFailureReportedOnlyByResult)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::ArmFails, 1);
    Output o = captured([&] {
        errno = 0;
        EXPECT_EQ(tevraArm(sim.fd, 0), -1);
        EXPECT_EQ(errno, EIO);
    });
    EXPECT_EQ(o.out + o.err, "");
}

TEST(SetSim, PrintsTheAmplitudesAndLoadsThem)
{
    SimCard sim = SimCard::poweredUp();
    Output o = captured([&] { tevraSetSim(sim.fd, 1, -2, 32767, -32768, 0); });
    EXPECT_EQ(o.out, "Setting SIM:     1    -2 32767 -32768\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(sim.card->amplitudes(), (std::array<int32_t, 4>{1, -2, 32767, -32768}));
}

TEST(SetSim, QuietLoadsWithoutPrinting)
{
    SimCard sim = SimCard::poweredUp();
    Output o = captured([&] { tevraSetSim(sim.fd, 100, 200, 300, 400, 1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(sim.card->amplitudes(), (std::array<int32_t, 4>{100, 200, 300, 400}));
}

constexpr unsigned qspi = 1024;

TEST(Qspi, NothingToDoTouchesNoRegister)
{
    SimCard sim = SimCard::poweredUp();
    EXPECT_EQ(tevraQspiWriteRead(device(sim), -1, nullptr), 0);
    EXPECT_TRUE(sim.registerAccesses().empty());
}

TEST(Qspi, ZeroIsWrittenWithoutReading)
{
    SimCard sim = SimCard::poweredUp();
    EXPECT_EQ(tevraQspiWriteRead(device(sim), 0, nullptr), 0);
    EXPECT_EQ(sim.registerAccesses(), std::vector<RegAccess>{W(qspi, 0)});
}

TEST(Qspi, ReadOnlyDeliversTheLow16Bits)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->setReg(qspi, 0x12345678);
    uint16_t v = 0;
    EXPECT_EQ(tevraQspiWriteRead(device(sim), -1, &v), 0);
    EXPECT_EQ(v, 0x5678);
    EXPECT_EQ(sim.registerAccesses(), std::vector<RegAccess>{R(qspi, 0x12345678)});
}

TEST(Qspi, WriteThenReadWritesTheWholeWord)
{
    SimCard sim = SimCard::poweredUp();
    uint16_t v = 0;
    EXPECT_EQ(tevraQspiWriteRead(device(sim), 0x1ABCD, &v), 0);
    std::vector<RegAccess> seen = sim.registerAccesses();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], W(qspi, 0x1ABCD));
    EXPECT_EQ(seen[1].kind, 'R');
    EXPECT_EQ(seen[1].reg, qspi);
    EXPECT_EQ(v, seen[1].value & 0xFFFF);
}

TEST(Qspi, FailedWriteEndsTheExchangeSilently)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::RegWriteFails, 1, qspi);
    uint16_t v = 0x1111;
    Output o = captured([&] { EXPECT_EQ(tevraQspiWriteRead(device(sim), 5, &v), -1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(v, 0x1111);
    EXPECT_EQ(sim.registerAccesses().size(), 1u);  // the failed write, no read after it
}

TEST(Qspi, FailedReadLeavesTheValue)
{
    SimCard sim = SimCard::poweredUp();
    sim.card->inject(Fault::RegReadFails, 1, qspi);
    uint16_t v = 0x1111;
    Output o = captured([&] { EXPECT_EQ(tevraQspiWriteRead(device(sim), -1, &v), -1); });
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(v, 0x1111);
}

}  // namespace
