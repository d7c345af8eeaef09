// Test fixture: a simulated card added under a path of its own, set up for reads and opened,
// with register helpers.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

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

// A card set up for reads of up to readBytes, opened.
struct SimCard {
    static constexpr size_t readBytes = 2048;
    explicit SimCard(const char *options = "rate=0", const char *tag = "card") : path(uniquePath(tag))
    {
        EXPECT_EQ(0, sis8300SimAdd(path.c_str(), options));
        card = sis8300sim::Card::find(path.c_str());
        fd = ::open(path.c_str(), O_RDWR);
        EXPECT_NE(nullptr, card);
        EXPECT_GE(fd, 0);
        if (card)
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
    int setSim(int32_t a, int32_t b, int32_t c, int32_t d) const
    {
        int32_t ampl[4] = {a, b, c, d};
        return ::ioctl(fd, SIS8300_SET_SIM, ampl);
    }

    std::string path;
    sis8300sim::Card *card = nullptr;
    int fd = -1;
};

}  // namespace simtest
