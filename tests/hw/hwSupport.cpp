// Test support of the hardware layer: output capture, bring-up runs, calls under signals.
// SPDX-License-Identifier: MIT
#include "hwSupport.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "capture.h"
#include "chipTime.h"

// Prints the fields in the order of the tables' initializers, so a failing case can be found by
// its text.
std::ostream &operator<<(std::ostream &os, const Si5326ParmsRec &p)
{
    return os << "fin " << p.fin << " n3 " << p.n3 << " n2h " << p.n2h << " n2l " << p.n2l << " n1h "
              << p.n1h << " nc " << p.nc << " bw " << p.bw << " wb " << p.wb;
}

namespace hwtest {

// The texts are read while capture still exists; it ends only on return.
Output captured(const std::function<void()> &fn)
{
    testsupport::OutputCapture capture;
    fn();
    return {capture.stdoutText(), capture.stderrText()};
}

SetupRun setUp(SimCard &sim, const Si5326ParmsRec *parms, unsigned clkhl, int exttrig, Pace pace)
{
    // tevraSetup gets a copy, so the caller's constant settings stay out of its reach.
    Si5326ParmsRec copy = parms ? *parms : Si5326ParmsRec{};
    // Declared outside the if, so that chip time lasts through the bring-up.
    std::optional<testsupport::ChipTimeFromCard> chipTime;
    if (pace == Pace::ChipTime)
        chipTime.emplace(*sim.card);
    int rc = 0;
    Output o = captured([&] { rc = tevraSetup(sim.fd, parms ? &copy : nullptr, clkhl, exttrig); });
    return {rc, o};
}

namespace {
// An empty handler, not SIG_IGN, because an ignored signal would not interrupt a sleep.
void ignoreSignal(int) {}
}  // namespace

double underSignals(const std::function<void()> &fn)
{
    struct sigaction sa {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: interrupted sleeps return EINTR
    // Must come before the thread starts: by default SIGUSR1 ends the process.
    sigaction(SIGUSR1, &sa, nullptr);

    std::atomic<bool> done{false};
    const pthread_t target = pthread_self();
    std::thread signaller([&] {
        while (!done) {
            // Sent to the thread that runs fn, not to the process, where another thread could take
            // it.
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Set before the join, which would otherwise wait forever.
    done = true;
    signaller.join();
    return took.count();
}

}  // namespace hwtest
