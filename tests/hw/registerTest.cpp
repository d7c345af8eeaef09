// Register access and the card operations built straight on it: arming, simulation amplitudes
// and the QSPI exchange, as the simulated card sees them.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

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
constexpr uint32_t anyValue = 0xFFFFFFFF;  // an expected read whose value the card chooses
constexpr uint16_t untouched = 0x1111;

// One QSPI exchange: data -1 writes nothing, a value pointer asks for the read back. Every
// exchange is silent; a value read is its register's low 16 bits, else the value is untouched.
struct QspiCase {
    const char *name;
    int data;
    bool readBack;
    uint32_t preset;       // the register before the exchange (setReg), or anyValue: left alone
    bool faulted;          // one failing request of the kind below on the register
    Fault fault;
    int rc;
    std::vector<RegAccess> accesses;  // as the card saw them, failed ones too
};
std::ostream &operator<<(std::ostream &os, const QspiCase &c) { return os << c.name; }

const QspiCase qspiCases[] = {
    {"NothingToDoTouchesNoRegister", -1, false, anyValue, false, Fault::RegReadFails, 0, {}},
    {"ZeroIsWrittenWithoutReading", 0, false, anyValue, false, Fault::RegReadFails, 0,
     {W(qspi, 0)}},
    {"ReadOnlyDeliversTheLow16Bits", -1, true, 0x12345678, false, Fault::RegReadFails, 0,
     {R(qspi, 0x12345678)}},
    {"WriteThenReadWritesTheWholeWord", 0x1ABCD, true, anyValue, false, Fault::RegReadFails, 0,
     {W(qspi, 0x1ABCD), R(qspi, anyValue)}},
    {"FailedWriteEndsTheExchangeSilently", 5, true, anyValue, true, Fault::RegWriteFails, -1,
     {W(qspi, 5)}},  // the failed write, no read after it
    {"FailedReadLeavesTheValue", -1, true, anyValue, true, Fault::RegReadFails, -1, {R(qspi, 0)}},
};

class QspiTest : public ::testing::TestWithParam<QspiCase> {};

TEST_P(QspiTest, ExchangesAsTheCardSeesIt)
{
    const QspiCase &c = GetParam();
    SimCard sim = SimCard::poweredUp();
    if (c.preset != anyValue)
        sim.card->setReg(qspi, c.preset);
    if (c.faulted)
        sim.card->inject(c.fault, 1, qspi);
    uint16_t v = untouched;
    Output o = captured(
        [&] { EXPECT_EQ(tevraQspiWriteRead(device(sim), c.data, c.readBack ? &v : nullptr), c.rc); });
    EXPECT_EQ(o.out + o.err, "");
    const std::vector<RegAccess> seen = sim.registerAccesses();
    ASSERT_EQ(seen.size(), c.accesses.size()) << ::testing::PrintToString(seen);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].kind, c.accesses[i].kind) << i;
        EXPECT_EQ(seen[i].reg, c.accesses[i].reg) << i;
        if (c.accesses[i].value != anyValue) {
            EXPECT_EQ(seen[i].value, c.accesses[i].value) << i;
        }
    }
    if (c.readBack && c.rc == 0)
        EXPECT_EQ(v, seen.back().value & 0xFFFF);
    else
        EXPECT_EQ(v, untouched);
}

INSTANTIATE_TEST_SUITE_P(Qspi, QspiTest, ::testing::ValuesIn(qspiCases),
                         [](const ::testing::TestParamInfo<QspiCase> &i) { return std::string(i.param.name); });

}  // namespace
