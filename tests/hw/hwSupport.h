// Test support of the hardware layer: the simulated card fixture (tests/support) under the
// names its tests use, the output of a call captured, bring-up runs, calls under signals.
// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "simCard.h"
#include "tevra.h"

// Si5326 settings in test names and failure messages.
std::ostream &operator<<(std::ostream &os, const Si5326ParmsRec &p);

namespace hwtest {

using testsupport::R;
using testsupport::RegAccess;
using testsupport::SimCard;
using testsupport::W;

// What a call wrote to standard output and standard error.
struct Output {
    std::string out;
    std::string err;
};
Output captured(const std::function<void()> &fn);

// The card's 109 MHz Si5326 settings, and the AD9510 setting that goes with them.
constexpr Si5326ParmsRec mhz109{250000000, 10, 1, 218, 5, 10, 1, 1};
constexpr unsigned clkhlAllOnes = 0xFFFFFFFF;

// Board bring-up with its result and output; parms NULL for the on-board clock. Its pauses take
// the card's chip time, or real time.
struct SetupRun {
    int rc;
    Output output;
};
enum class Pace { ChipTime, RealTime };
SetupRun setUp(SimCard &sim, const Si5326ParmsRec *parms, unsigned clkhl, int exttrig = 1,
               Pace pace = Pace::ChipTime);

// Runs fn while another thread sends SIGUSR1 (handler without SA_RESTART) to the thread
// running it every few milliseconds; seconds fn took.
double underSignals(const std::function<void()> &fn);

}  // namespace hwtest
