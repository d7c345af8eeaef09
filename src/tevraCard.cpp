// The card's register primitives, the hardware layer's pause, and the card operations made of
// single driver requests: arming, the simulation amplitudes, a QSPI exchange.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/ioctl.h>

#include "sis8300_defs.h"
#include "tevra.h"
#include "tevraCardPriv.h"
#include "tevraClockPriv.h"
#include "tevraRegsPriv.h"

namespace {

// One register request; the driver's result, nothing printed.
int regRequest(int fd, unsigned long request, unsigned off, uint32_t *val)
{
    sis8300_reg r{off, *val};
    int rc = ioctl(fd, request, &r);
    *val = r.data;
    return rc;
}

// The pause installed in place of the real sleeps, or nullptr.
std::atomic<tevraclock::ChipPause> installedPause{nullptr};

// Sleeps at least us microseconds: a signal only interrupts nanosleep, which then goes on with
// the time it reports as left.
void sleepUs(unsigned us)
{
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// A bring-up's register request is made this many times in all before its step counts as
// failed.
constexpr int cardRequestTries = 3;

constexpr unsigned qspiPauseUs = 2;

typedef int32_t Ampl_t;
typedef Ampl_t Ampl[4];

}  // namespace

bool card::rrd_p(int fd, unsigned off, uint32_t *val_p)
{
    if (regRequest(fd, SIS8300_REG_READ, off, val_p) == 0)
        return true;
    fprintf(stderr, "ERROR: ioctl(SIS8300_REG_READ) failed: %s\n", strerror(errno));
    // A failed read yields 0, and callers carry on with it as if it had been read.
    *val_p = 0;
    return false;
}

uint32_t card::rrd(int fd, unsigned off)
{
    uint32_t val = 0;
    rrd_p(fd, off, &val);
    return val;
}

bool card::rwr_p(int fd, unsigned off, uint32_t *val_p)
{
    uint32_t val = *val_p;
    if (regRequest(fd, SIS8300_REG_WRITE, off, &val) == 0)
        return true;
    fprintf(stderr, "ERROR: ioctl(SIS8300_REG_WRITE) failed: %s\n", strerror(errno));
    return false;
}

void card::rwr(int fd, unsigned off, uint32_t val)
{
    rwr_p(fd, off, &val);
}

void card::us_sleep(unsigned us)
{
    if (const tevraclock::ChipPause pause = installedPause.load(std::memory_order_acquire))
        pause(us);
    else
        sleepUs(us);
}

tevraclock::ChipPause tevraclock::setChipPause(ChipPause pause)
{
    return installedPause.exchange(pause, std::memory_order_acq_rel);
}

bool card::writeTried(int fd, unsigned reg, uint32_t word, unsigned pauseUs)
{
    for (int i = 0; i < cardRequestTries; ++i) {
        const bool sent = rwr_p(fd, reg, &word);
        if (pauseUs)
            us_sleep(pauseUs);
        if (sent)
            return true;
    }
    return false;
}

bool card::readTried(int fd, unsigned reg, uint32_t *value)
{
    for (int i = 0; i < cardRequestTries; ++i)
        if (rrd_p(fd, reg, value))
            return true;
    return false;
}

void card::cardStepFailed(const char *step, unsigned reg)
{
    fprintf(stderr, "tevraSetup(): ERROR -- could not %s (register %u)\n", step, reg);
}

uint32_t card::read(int fd, unsigned off)
{
    return rrd(fd, off);
}

extern "C" {

TEVRA_API int tevraArm(int fd, int kind)
{
    int32_t mode = card::armMode(kind);
    return ioctl(fd, SIS8300_ARM, &mode) == 0 ? 0 : -1;
}

TEVRA_API void tevraSetSim(int fd, int32_t a, int32_t b, int32_t c, int32_t d, int quiet)
{
    if (!quiet) {
        printf("Setting SIM: %5d %5d %5d %5d\n", a, b, c, d);
        fflush(stdout);
    }
    Ampl ampl = {a, b, c, d};
    ioctl(fd, SIS8300_SET_SIM, ampl);
}

TEVRA_API int tevraQspiWriteRead(const void *device, int data_out, uint16_t *data_in)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(device));
    if (data_out >= 0) {
        uint32_t out = static_cast<uint32_t>(data_out);
        if (regRequest(fd, SIS8300_REG_WRITE, card::qspiData, &out) != 0)
            return -1;
        card::us_sleep(qspiPauseUs);
    }
    if (data_in) {
        uint32_t in = 0;
        if (regRequest(fd, SIS8300_REG_READ, card::qspiData, &in) != 0)
            return -1;
        *data_in = static_cast<uint16_t>(in);
    }
    return 0;
}

}  // extern "C"
