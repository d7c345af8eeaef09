// Test fixture of the hardware layer: a simulated SIS8300 card opened as the library opens it,
// with its access log in a comparable form and the output of a call captured.
// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sis8300simCard.h"
#include "tevra.h"

// Si5326 settings in test names and failure messages.
std::ostream &operator<<(std::ostream &os, const Si5326ParmsRec &p);

namespace hwtest {

// One register access as the card saw it: 'R'ead or 'W'rite.
struct RegAccess {
    char kind;
    uint32_t reg;
    uint32_t value;
    bool operator==(const RegAccess &o) const
    {
        return kind == o.kind && reg == o.reg && value == o.value;
    }
};
std::ostream &operator<<(std::ostream &os, const RegAccess &a);

RegAccess R(uint32_t reg, uint32_t value);
RegAccess W(uint32_t reg, uint32_t value);

// A card added under a path of its own and opened O_RDWR; the log starts empty.
class SimCard {
public:
    explicit SimCard(const char *options = nullptr);
    ~SimCard();
    SimCard(const SimCard &) = delete;
    SimCard &operator=(const SimCard &) = delete;

    sis8300sim::Card &card() { return *card_; }
    int fd() const { return fd_; }

    std::vector<RegAccess> registerAccesses() const;  // reads and writes, oldest first
    // The registers accessed, with consecutive accesses of the same kind and register merged.
    std::vector<RegAccess> registerRuns() const;       // value fields 0
    int writesTo(unsigned reg) const;                   // register writes requested, failed or not

private:
    std::string path_;
    sis8300sim::Card *card_;
    int fd_;
};

// What a call wrote to standard output and standard error.
struct Output {
    std::string out;
    std::string err;
};
Output captured(const std::function<void()> &fn);

// The card's 109 MHz Si5326 settings, and the AD9510 setting that goes with them.
constexpr Si5326ParmsRec mhz109{250000000, 10, 1, 218, 5, 10, 1, 1};
constexpr unsigned clkhlAllOnes = 0xFFFFFFFF;

// Board bring-up with its result and output; parms NULL for the on-board clock.
struct SetupRun {
    int rc;
    Output output;
};
SetupRun setUp(SimCard &sim, const Si5326ParmsRec *parms, unsigned clkhl, int exttrig = 1);

// Runs fn while another thread sends SIGUSR1 (handler without SA_RESTART) to the thread
// running it every few milliseconds; seconds fn took.
double underSignals(const std::function<void()> &fn);

}  // namespace hwtest
