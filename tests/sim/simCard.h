// Test fixture: a simulated card added under a path of its own, set up for reads and opened,
// with register helpers.
// SPDX-License-Identifier: MIT
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sis8300_defs.h"
#include "sis8300sim.h"
#include "sis8300simCard.h"

namespace simtest {

// A path no other test of the process uses.
inline std::string uniquePath(const char *tag = "card")
{
    static int serial = 0;
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("/dev/sis8300-sim-") + info->test_suite_name() + "." + info->name() + "." +
           tag + std::to_string(++serial);
}

// A card set up for reads of up to readBytes (unless told not to: as it powers up), opened.
struct SimCard {
    static constexpr size_t readBytes = 2048;
    explicit SimCard(const char *options = "rate=0", const char *tag = "card", bool setUp = true)
        : path(uniquePath(tag))
    {
        EXPECT_EQ(0, sis8300SimAdd(path.c_str(), options));
        card = sis8300sim::Card::find(path.c_str());
        fd = ::open(path.c_str(), O_RDWR);
        EXPECT_NE(nullptr, card);
        EXPECT_GE(fd, 0);
        if (card && setUp)
            card->setUpForReads(readBytes);
    }
    ~SimCard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    SimCard(const SimCard &) = delete;
    SimCard &operator=(const SimCard &) = delete;

    int write(unsigned off, uint32_t value) const
    {
        sis8300_reg r{off, value};
        return ::ioctl(fd, SIS8300_REG_WRITE, &r);
    }
    uint32_t read(unsigned off) const
    {
        sis8300_reg r{off, 0xDEADBEEF};
        EXPECT_EQ(0, ::ioctl(fd, SIS8300_REG_READ, &r)) << "register " << off;
        return r.data;
    }
    int arm(int32_t mode) const { return ::ioctl(fd, SIS8300_ARM, &mode); }
    // A page of the card's own, mapped on the descriptor (on first use) as the driver's buffers
    // are: reads fill nothing else.
    uint8_t *page() const
    {
        if (!page_) {
            void *p = ::mmap(nullptr, size_t(getpagesize()), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            EXPECT_NE(MAP_FAILED, p);
            page_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        }
        return page_;
    }
    // One acquisition of n bytes, read into the page and copied out.
    std::vector<uint8_t> acquire(size_t n) const
    {
        uint8_t *p = page();
        EXPECT_EQ(ssize_t(n), p ? pread(fd, p, n, 0) : -1);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>(n);
    }
    int setSim(int32_t a, int32_t b, int32_t c, int32_t d) const
    {
        int32_t ampl[4] = {a, b, c, d};
        return ::ioctl(fd, SIS8300_SET_SIM, ampl);
    }

    std::string path;
    sis8300sim::Card *card = nullptr;
    int fd = -1;

private:
    mutable uint8_t *page_ = nullptr;
};

inline void noop(int) {}

// SIGUSR1 with a handler that does nothing, installed with the flags given (SA_RESTART or 0).
inline void installUsr1(int flags)
{
    struct sigaction sa {};
    sa.sa_handler = noop;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
}

// A read of n bytes into the card's page on a thread of its own.
struct BlockedRead {
    explicit BlockedRead(const SimCard &c, size_t n = 64)
        : bytes(n), buf(c.page()), thread([this, &c] {
              errno = 0;
              result = pread(c.fd, buf, bytes, 0);
              err = errno;
              done = true;
          })
    {
    }
    // Signals the reader until it returns (a signal may come before it blocks).
    void signalUntilDone()
    {
        while (!done) {
            pthread_kill(thread.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        thread.join();
    }
    size_t bytes;
    uint8_t *buf;
    std::atomic<bool> done{false};
    ssize_t result = 0;
    int err = 0;
    std::thread thread;
};

}  // namespace simtest
