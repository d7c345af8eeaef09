// Test fixture of the hardware layer: simulated card, access log view, output capture, signals.
// SPDX-License-Identifier: MIT
#include "simCard.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "capture.h"
#include "sis8300sim.h"

// Gives each test a simulated card of its own and views of that card's access log. The SimCard
// constructor registers a card, looks up its object and opens its path; driver calls then use the
// descriptor while checks read the log through registerAccesses, registerRuns and writesTo. The
// free functions run such calls with their output captured or under a stream of signals.
std::ostream &operator<<(std::ostream &os, const Si5326ParmsRec &p)
{
    return os << "fin " << p.fin << " n3 " << p.n3 << " n2h " << p.n2h << " n2l " << p.n2l << " n1h "
              << p.n1h << " nc " << p.nc << " bw " << p.bw << " wb " << p.wb;
}

namespace hwtest {

std::ostream &operator<<(std::ostream &os, const RegAccess &a)
{
    // Goes back to decimal, or later numbers on the same stream would print in hex.
    return os << a.kind << "(" << a.reg << ", 0x" << std::hex << a.value << std::dec << ")";
}

RegAccess R(uint32_t reg, uint32_t value) { return {'R', reg, value}; }
RegAccess W(uint32_t reg, uint32_t value) { return {'W', reg, value}; }

SimCard::SimCard(const char *options)
{
    // Process id and counter together keep paths apart, both between cards of one process and
    // between test processes running side by side.
    static std::atomic<int> cards{0};
    path_ = "/dev/sis8300-hw" + std::to_string(getpid()) + "-" + std::to_string(cards++);
    if (sis8300SimAdd(path_.c_str(), options) != 0)
        throw std::runtime_error("sis8300SimAdd failed for " + path_);
    card_ = sis8300sim::Card::find(path_.c_str());
    fd_ = open(path_.c_str(), O_RDWR);
    if (!card_ || fd_ < 0)
        throw std::runtime_error("simulated card " + path_ + " does not open");
    // Drops anything logged so far, so that tests see only the accesses they cause.
    card_->clearLog();
}

SimCard::~SimCard() { close(fd_); }

std::vector<RegAccess> SimCard::registerAccesses() const
{
    std::vector<RegAccess> out;
    for (const sis8300sim::Access &a : card_->log()) {
        if (a.op == sis8300sim::Op::RegRead)
            out.push_back(R(a.reg, a.value));
        else if (a.op == sis8300sim::Op::RegWrite)
            out.push_back(W(a.reg, a.value));
    }
    return out;
}

// Clearing the value first makes neighbours equal when kind and register match: W(65, 1), W(65,
// 2), R(64, 5) becomes W(65, 0), R(64, 0). A register visited again later starts a new run.
std::vector<RegAccess> SimCard::registerRuns() const
{
    std::vector<RegAccess> runs;
    for (RegAccess a : registerAccesses()) {
        a.value = 0;
        if (runs.empty() || !(runs.back() == a))
            runs.push_back(a);
    }
    return runs;
}

int SimCard::writesTo(unsigned reg) const
{
    int n = 0;
    // Adds 1 for each logged write request to reg, whether or not the write succeeded.
    for (const sis8300sim::Access &a : card_->log())
        n += a.op == sis8300sim::Op::RegWrite && a.reg == reg;
    return n;
}

Output captured(const std::function<void()> &fn)
{
    testsupport::OutputCapture capture;
    fn();
    return {capture.stdoutText(), capture.stderrText()};
}

SetupRun setUp(SimCard &sim, const Si5326ParmsRec *parms, unsigned clkhl, int exttrig)
{
    // The copy gives tevraSetup a pointer to non-const settings without exposing the caller's.
    Si5326ParmsRec copy = parms ? *parms : Si5326ParmsRec{};
    int rc = 0;
    Output o = captured([&] { rc = tevraSetup(sim.fd(), parms ? &copy : nullptr, clkhl, exttrig); });
    return {rc, o};
}

namespace {
void ignoreSignal(int) {}
}  // namespace

double underSignals(const std::function<void()> &fn)
{
    struct sigaction sa {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: interrupted sleeps return EINTR
    sigaction(SIGUSR1, &sa, nullptr);

    std::atomic<bool> done{false};
    const pthread_t target = pthread_self();
    std::thread signaller([&] {
        while (!done) {
            // Aimed at the calling thread, because a signal delivered to this one would not
            // interrupt fn's sleeps.
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    fn();
    // Taken before the join, so the signaller's last sleep does not count.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    done = true;
    signaller.join();
    return took.count();
}

}  // namespace hwtest
