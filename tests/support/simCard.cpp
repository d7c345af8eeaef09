// Test fixture of the simulated card: adding and opening it, its requests, its log, blocked reads.
// SPDX-License-Identifier: MIT
#include "simCard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sis8300_defs.h"
#include "sis8300sim.h"

namespace testsupport {

// Gives each test a simulated card under its own path and turns the card's log into values that
// tests can compare. The constructor adds, finds and opens the card, and the request methods then
// go through that one descriptor. Reads fill a page mapped on first use, which both acquire() and
// BlockedRead share. BlockedRead runs its read on a second thread, so installUsr1() has to come
// before signalUntilDone().
std::string uniquePath(const char *tag)
{
    static std::atomic<int> serial{0};
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name()
                                  : "pid" + std::to_string(getpid());
    return "/dev/sis8300-sim-" + test + "." + tag + std::to_string(++serial);
}

std::ostream &operator<<(std::ostream &os, const RegAccess &a)
{
    // Register in decimal, value in hex, such as R(16, 0x1f); std::dec puts the stream back for
    // whatever is printed next.
    return os << a.kind << "(" << a.reg << ", 0x" << std::hex << a.value << std::dec << ")";
}

RegAccess R(uint32_t reg, uint32_t value) { return {'R', reg, value}; }
RegAccess W(uint32_t reg, uint32_t value) { return {'W', reg, value}; }

SimCard::SimCard(const char *options, const char *tag, bool setUp) : path(uniquePath(tag))
{
    if (sis8300SimAdd(path.c_str(), options) != 0)
        throw std::runtime_error("sis8300SimAdd failed for " + path);
    card = sis8300sim::Card::find(path.c_str());
    fd = ::open(path.c_str(), O_RDWR);
    if (!card || fd < 0)
        throw std::runtime_error("simulated card " + path + " does not open");
    if (setUp)
        card->setUpForReads(readBytes);
    // Comes last, so the log starts with the test's own accesses and not those of opening or
    // setup.
    card->clearLog();
}

SimCard::~SimCard()
{
    if (fd >= 0)
        ::close(fd);
}

int SimCard::write(unsigned off, uint32_t value) const
{
    sis8300_reg r{off, value};
    return ::ioctl(fd, SIS8300_REG_WRITE, &r);
}

uint32_t SimCard::read(unsigned off) const
{
    // The preset value is what the caller sees if the request fails without filling the field.
    sis8300_reg r{off, 0xDEADBEEF};
    EXPECT_EQ(0, ::ioctl(fd, SIS8300_REG_READ, &r)) << "register " << off;
    return r.data;
}

int SimCard::arm(int32_t mode) const { return ::ioctl(fd, SIS8300_ARM, &mode); }

int SimCard::setSim(int32_t a, int32_t b, int32_t c, int32_t d) const
{
    int32_t ampl[4] = {a, b, c, d};
    return ::ioctl(fd, SIS8300_SET_SIM, ampl);
}

uint8_t *SimCard::page() const
{
    // A failed mapping leaves page_ null, so the caller gets null and the next call tries again.
    if (!page_) {
        void *p = ::mmap(nullptr, size_t(getpagesize()), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(MAP_FAILED, p);
        page_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    return page_;
}

std::vector<uint8_t> SimCard::acquire(size_t n) const
{
    uint8_t *p = page();
    // n must fit in the one mapped page. Without a page, -1 makes the check fail and the caller
    // still gets n bytes, all zero.
    EXPECT_EQ(ssize_t(n), p ? pread(fd, p, n, 0) : -1);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>(n);
}

std::vector<RegAccess> SimCard::registerAccesses() const
{
    std::vector<RegAccess> out;
    for (const sis8300sim::Access &a : card->log()) {
        if (a.op == sis8300sim::Op::RegRead)
            out.push_back(R(a.reg, a.value));
        else if (a.op == sis8300sim::Op::RegWrite)
            out.push_back(W(a.reg, a.value));
    }
    return out;
}

std::vector<RegAccess> SimCard::registerRuns() const
{
    std::vector<RegAccess> runs;
    for (RegAccess a : registerAccesses()) {
        // Cleared before comparing, so only kind and register decide: R(16, 1), R(16, 0), W(17, 5)
        // become R(16, 0), W(17, 0).
        a.value = 0;
        if (runs.empty() || !(runs.back() == a))
            runs.push_back(a);
    }
    return runs;
}

int SimCard::writesTo(unsigned reg) const
{
    int n = 0;
    for (const sis8300sim::Access &a : card->log())
        n += a.op == sis8300sim::Op::RegWrite && a.reg == reg;
    return n;
}

namespace {
void noop(int) {}
}  // namespace

void installUsr1(int flags)
{
    struct sigaction sa {};
    // A real handler is needed: the default action would end the process, and an ignored signal
    // would not interrupt a blocked call.
    sa.sa_handler = noop;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
}

BlockedRead::BlockedRead(const SimCard &c, size_t n)
    : bytes(n), buf(c.page()), thread([this, &c] {
          errno = 0;
          result = pread(c.fd, buf, bytes, 0);
          // errno belongs to the reader thread, so it is saved there, and before done announces
          // the results.
          err = errno;
          done = true;
      })
{
}

void BlockedRead::signalUntilDone()
{
    while (!done) {
        // The thread is not joined until the loop ends, so its handle stays valid even if it has
        // just finished.
        pthread_kill(thread.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread.join();
}

}  // namespace testsupport
