// Adding simulated cards: option parsing, refused additions, and the IOC shell command.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "capture.h"
#include "iocsh.h"
#include "registry.h"
#include "simCard.h"
#include "sis8300_defs.h"
#include "sis8300sim.h"
#include "tevraArmModes.h"


using namespace sis8300sim;
using testsupport::OutputCapture;

namespace {

struct OptionCase {
    const char *options;
    bool accepted;
};

class simOptions : public ::testing::TestWithParam<OptionCase> {};

// Each case takes a path of its own, since a path that already has a card is refused whatever its
// options say.
TEST_P(simOptions, AcceptedOrRefusedWithOneLine)
{
    const OptionCase &k = GetParam();
    const std::string path = testsupport::uniquePath();
    OutputCapture out;
    EXPECT_EQ(k.accepted ? 0 : -1, sis8300SimAdd(path.c_str(), k.options));
    const std::string err = out.stderrText();
    if (k.accepted) {
        EXPECT_EQ("", err);
        EXPECT_NE(nullptr, Card::find(path.c_str()));
    } else {
        // A refusal prints exactly one line, and finding the command's name at position 0 means
        // nothing comes before it.
        EXPECT_EQ(1, testsupport::occurrences(err, "\n")) << err;
        EXPECT_EQ(0u, err.find("sis8300SimAdd: ")) << err;
        EXPECT_EQ(nullptr, Card::find(path.c_str())) << "nothing added";
    }
}

// The rate limits sit on either side of 32 bits: 4294967295 is the largest value that fits,
// 4294967296 is one too many. Null, empty and blank strings all count as no options. In "rate=5
// bogus" the valid first option does not save the call: no card is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, simOptions,
    ::testing::Values(
        OptionCase{nullptr, true}, OptionCase{"", true}, OptionCase{"   ", true},
        OptionCase{"rate=0", true}, OptionCase{"rate=4294967295", true},
        OptionCase{"  rate=5   afe=1 ", true},
        OptionCase{"calibration=0 reference=0 wideband=0 afe=1 singlechannel=0", true},
        OptionCase{"calibration=1 reference=1 wideband=1 afe=0 singlechannel=1 rate=1000", true},
        OptionCase{"rate=4294967296", false}, OptionCase{"rate=-1", false},
        OptionCase{"rate=+5", false}, OptionCase{"rate=1e3", false}, OptionCase{"rate=", false},
        OptionCase{"rate", false}, OptionCase{"afe=2", false}, OptionCase{"afe=true", false},
        OptionCase{"wideband=", false}, OptionCase{"bogus=1", false},
        OptionCase{"rate=5 bogus", false}, OptionCase{"rate=5&afe=1", false},
        OptionCase{"Rate=5", false}));

TEST(simAdd, DefaultsGiveAHealthyCard)
{
    testsupport::SimCard c(nullptr);
    EXPECT_EQ(0, c.arm(TEVRA_ARM_CAL_GRN));
    EXPECT_EQ(0u, c.read(5) & 0x4);
    // Register 1276 reads 0 without afe=1; the next test relies on this to tell two cards apart.
    EXPECT_EQ(0u, c.read(1276));
    EXPECT_FALSE(c.card->si5326().losx);
}

TEST(simAdd, PathsAreAddedOnce)
{
    const std::string path = testsupport::uniquePath();
    ASSERT_EQ(0, sis8300SimAdd(path.c_str(), "afe=1"));
    OutputCapture out;
    // The options differ from the first call's on purpose: had this call replaced the card,
    // register 1276 would read 0 instead of 0x6E726154.
    EXPECT_EQ(-1, sis8300SimAdd(path.c_str(), "rate=0"));
    EXPECT_EQ(-1, sis8300SimAdd(nullptr, nullptr));
    EXPECT_EQ(-1, sis8300SimAdd("", nullptr));
    EXPECT_EQ(3, testsupport::occurrences(out.stderrText(), "\n")) << out.stderrText();
    EXPECT_EQ(0x6E726154u, Card::find(path.c_str())->reg(1276)) << "the first card stays";
}

TEST(simAdd, IocShellCommand)
{
    // The registrar has to run first, as it makes the command known to the shell.
    pvar_func_sis8300SimRegistrar();
    const std::string path = testsupport::uniquePath();
    // The quotes keep both options in one argument; the shell would otherwise split them at the
    // space.
    EXPECT_EQ(0, iocshCmd(("sis8300SimAdd " + path + " \"rate=0 afe=1\"").c_str()));
    Card *card = Card::find(path.c_str());
    ASSERT_NE(nullptr, card);
    EXPECT_EQ(0x6F786556u, card->reg(1277));
}

}  // namespace
