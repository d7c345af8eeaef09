// Channels of the library on a simulated card whose digitizer clock never came up or died: the
// channel streams nothing, the card names the cause, and the library's report says why.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "faults.h"
#include "sis8300_defs.h"
#include "sis8300sim.h"
#include "tevraCommStats.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Fault;
using sis8300sim::NoClock;
using testsupport::OutputCapture;

namespace {

constexpr unsigned mhz125 = 125000000, mhz109 = 109000000;
constexpr unsigned selector = 0x21;
constexpr int quietMs = 1500;  // generous: the cards trigger at 1 kHz

const std::string noReference = "no sample clock: the Si5326 has no reference (LOSX_INT)";
const std::string notLocked = "no sample clock: the Si5326 is not locked (LOL_INT)";
const std::string noAcquisition =
    "no acquisition over the last second: no trigger, or no sample clock";

Channel configureOn(int chnl, const std::string &name, unsigned fclk)
{
    const std::string path = "/dev/sim-dead-" + name;
    EXPECT_EQ(0, sis8300SimAdd(path.c_str(), "rate=1000"));
    OutputCapture quiet;  // bring-up prints its clock lines
    EXPECT_EQ(0, tevraCommConfig(chnl, path.c_str(), selector, fclk, poolSize))
        << quiet.stderrText();
    Tevra digi = tevras[chnl].load();
    Channel c{chnl, path, digi, sis8300sim::Card::find(path.c_str()), digi ? freeCount(digi) : 0};
    expectNoMisuse(c);
    return c;
}

// The lines of the level-0 report that follow channel c's own line, up to the next channel's.
std::string reportedAfter(const Channel &c)
{
    OutputCapture out;
    tevraCommReport(0);
    const std::string text = out.stdoutText();
    const std::string own = std::string(c.chnl < 10 ? "   " : "  ") + std::to_string(c.chnl) +
                            "  " + c.path + " ";
    size_t at = text.find(own);
    if (at == std::string::npos)
        return "(channel missing from the report)\n" + text;
    at = text.find('\n', at) + 1;
    std::string after;
    for (size_t end; at < text.size() && text.compare(at, 6, "      ") == 0; at = end + 1) {
        end = text.find('\n', at);
        after += text.substr(at + 6, end - at - 6) + "\n";
    }
    return after;
}

// A descriptor of the channel's card of its own, as another module of the IOC would open it.
struct OtherOpen {
    explicit OtherOpen(const Channel &c) : fd(open(c.path.c_str(), O_RDWR)) { EXPECT_GE(fd, 0); }
    ~OtherOpen() { close(fd); }
    void write(unsigned off, uint32_t value) const
    {
        sis8300_reg r{off, value};
        EXPECT_EQ(0, ioctl(fd, SIS8300_REG_WRITE, &r));
    }
    const int fd;
};

constexpr unsigned clockSource = 64, ad9510Port = 65;
constexpr uint32_t clockSi5326 = 0x53F;
constexpr uint32_t ad9510SoftReset = 0x400000B0;  // instance 0, serial port configuration

// The 109 MHz settings with NC1_LS and NC2_LS 1048576: an output of 1039 Hz, below the
// Si5326's 2 kHz.
constexpr Si5326ParmsRec outputTooSlow{250000000, 10, 1, 218, 5, 1048576, 1, 1};

void softResetAd9510(const Channel &c) { OtherOpen(c).write(ad9510Port, ad9510SoftReset); }
void loseReference(const Channel &c) { c.card->inject(Fault::NoReference); }

struct DeadClock {
    const char *name;
    unsigned fclk;
    std::function<void(const Channel &)> kill;  // after configuration, before the start
    NoClock why;
    const std::string &reported;
};
void PrintTo(const DeadClock &d, std::ostream *os) { *os << d.name; }

const DeadClock deadClocks[] = {
    {"si5326NeverProgrammed", mhz125,
     [](const Channel &c) { OtherOpen(c).write(clockSource, clockSi5326); },
     NoClock::Si5326Unprogrammed, notLocked},
    {"si5326ResetByAProbe", mhz109,
     [](const Channel &c) {
         OutputCapture quiet;
         EXPECT_EQ(Si5326_WidebandMode, sis8300ClkDetect(OtherOpen(c).fd));
     },
     NoClock::Si5326Reset, notLocked},
    {"si5326WithoutReference", mhz109, loseReference, NoClock::Si5326NoReference, noReference},
    {"si5326Unlocked", mhz109, [](const Channel &c) { c.card->inject(Fault::NoLock); },
     NoClock::Si5326Unlocked, notLocked},
    {"si5326OutputBelowItsRange", mhz109,
     [](const Channel &c) {
         Si5326ParmsRec parms = outputTooSlow;
         OutputCapture out;
         EXPECT_EQ(-1, tevraSetup(OtherOpen(c).fd, &parms, 0xFFFFFFFF, 1));
         EXPECT_NE(std::string::npos,
                   out.stderrText().find("si5326_setup(): ERROR -- Si5326 won't lock\n"))
             << out.stderrText();
         // calibrated twice: a calibration that ends unlocked is made once more
         EXPECT_EQ(2u, c.card->misuse()[sis8300sim::Misuse::Si5326BadSettings]);
         EXPECT_EQ(0u, c.card->si5326().foutHz);
     },
     // the failed set-up then leaves the card unclocked: the Si5326 held in reset
     NoClock::Si5326Reset, notLocked},
    {"ad9510InSoftReset", mhz125, softResetAd9510, NoClock::Ad9510SoftReset, noAcquisition},
};

class DeadClocks : public ::testing::TestWithParam<DeadClock> {};

TEST_P(DeadClocks, NothingIsAcquiredAndTheReportSaysWhy)
{
    const DeadClock &d = GetParam();
    static int next = 0;
    Channel c = configureOn(next++, d.name, d.fclk);
    ASSERT_NE(nullptr, c.digi);
    d.kill(c);
    EXPECT_EQ(d.why, c.card->clock().why) << c.card->clock();
    EXPECT_EQ(0u, c.card->digitizerClockHz());

    Host host(c);
    const uint64_t before = c.card->acquisitions();
    ASSERT_EQ(0, host.start());
    EXPECT_EQ(nullptr, recvPkt(quietMs));
    EXPECT_EQ(before, c.card->acquisitions());
    EXPECT_EQ(d.reported + "\n", reportedAfter(c));
    host.stopAndAccount();
    EXPECT_EQ(0, host.received());
}

INSTANTIATE_TEST_SUITE_P(Causes, DeadClocks, ::testing::ValuesIn(deadClocks),
                         [](const auto &info) { return std::string(info.param.name); });

struct Death {
    const char *name;
    unsigned fclk;
    std::function<void(const Channel &)> kill, revive;
    const std::string &reported;
};
void PrintTo(const Death &d, std::ostream *os) { *os << d.name; }

const Death deaths[] = {
    {"si5326LosesItsReference", mhz109, loseReference,
     [](const Channel &c) { c.card->clearFaults(); }, noReference},
    {"ad9510Reset", mhz125, softResetAd9510,
     [](const Channel &c) { OtherOpen(c).write(ad9510Port, ad9510SoftReset & ~0x20u); },
     noAcquisition},
};

class ClockDeaths : public ::testing::TestWithParam<Death> {};

// Once the clock is gone the card serves no acquisition at all; what the library had read by
// then still arrives, and nothing after it. The report says why once the stream has gone
// without an acquisition for its one-second window (at once when the Si5326 shows it). With the
// clock back the stream goes on.
TEST_P(ClockDeaths, TheStreamStopsAndTheReportSaysWhy)
{
    const Death &d = GetParam();
    static int next = 10;
    Channel c = configureOn(next++, d.name, d.fclk);
    ASSERT_NE(nullptr, c.digi);
    Host host(c);
    ASSERT_EQ(0, host.start());
    ASSERT_TRUE(host.receiveUntil([&] { return statsOf(c).readsPerSecond > 0; }));
    EXPECT_EQ("", reportedAfter(c));
    d.kill(c);
    const uint64_t served = c.card->acquisitions();
    const long received = host.received();
    EXPECT_FALSE(host.receiveUntil([] { return false; }, quietMs / 1000.0));
    EXPECT_EQ(served, c.card->acquisitions());
    EXPECT_LE(host.received() - received, poolSize) << "at most what was read before";
    std::string reported;
    EXPECT_TRUE(eventually([&] { return (reported = reportedAfter(c)) == d.reported + "\n"; }))
        << reported;

    d.revive(c);
    EXPECT_TRUE(host.receive(3));
    host.stopAndAccount();
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockDeaths, ::testing::ValuesIn(deaths),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
