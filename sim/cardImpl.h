// One simulated SIS8300 card: its register file, the chip models behind the serial interface
// registers, arming, simulation amplitudes, mappings, triggered reads, access log and faults.
// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chips.h"
#include "sis8300Regs.h"
#include "sis8300_defs.h"
#include "waveform.h"

namespace sis8300sim {

// The card's clock wiring: the AD9510 instance and output that clock each ADC. Both chips
// clock ADCs, each on outputs that follow the divider setting (output 4 of instance 1, always in
// bypass, clocks none).
struct AdcClockSource {
    unsigned chip, output;
};
constexpr AdcClockSource adcClockSources[adc::instances] = {{0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 5}};

struct Options {
    unsigned rate = 1000;  // triggers per second; 0 free-running
    bool calibration = true, reference = true, wideband = true, afe = false, singleChannel = true;
};

struct CardImpl final : Card, ChipFaults {
    CardImpl(const char *path, const Options &options);

    static CardImpl &of(Card *c) { return *static_cast<CardImpl *>(c); }
    static const CardImpl &of(const Card *c) { return *static_cast<const CardImpl *>(c); }

    // Driver requests on a descriptor of this card; failures set errno.
    bool openRefused(int flags);  // true (counted and logged) for an open not O_RDWR
    void opened(int fd);
    void closed(int fd);
    int ioctl(unsigned long request, void *arg);
    void *map(int fd, void *addr, size_t length, int prot, int flags, off_t offset);
    ssize_t read(int fd, void *buf, size_t nbytes, off_t offset);

    bool take(Fault fault) override;
    bool active(Fault fault) const override;
    void hit(Fault fault) override;
    void misused(Misuse kind) override;
    void misusedUnderFault(Misuse kind) override;

    // Changes of the address space that may touch the card's mappings, with mu held by the
    // caller: whether the card maps part of [start, start + length), and what becomes of them.
    bool mapsInto(uintptr_t start, size_t length) const;
    void protectedRange(uintptr_t start, size_t length, int prot);
    void unmappedRange(uintptr_t start, size_t length);

    // The register file: requests beyond it fail (EINVAL). Registers not modelled otherwise
    // (QSPI data, RTM trigger, ...) are plain: a read gives the value last written.
    static constexpr unsigned registerCount = 4096;
    static constexpr uint64_t blockBytes = card::samplesPerBlock * 8;  // of four 16-bit values

    const std::string path;
    const Options options;

    // Everything below is guarded by mu, which is never held while a read waits.
    mutable std::mutex mu;

    int refused(Op op, uint32_t reg, uint32_t value, int err);
    int registerRefusal(Fault fault, unsigned off);
    int registerRead(sis8300_reg *r);
    int registerWrite(const sis8300_reg *r);
    int arm(const int32_t *mode);
    int setSim(const int32_t *amplitude);
    uint32_t readRegister(unsigned off);
    uint32_t peekRegister(unsigned off) const;
    void writeRegister(unsigned off, uint32_t value);
    uint32_t firmwareOptions(bool fault) const;
    bool takeRegisterFault(Fault fault, unsigned off);
    void record(Op op, uint32_t reg, uint32_t value, bool failed);
    std::array<unsigned, 4> channelList() const;
    const Waveform &currentWaveform();
    void dataChanged();
    int awaitTrigger(std::unique_lock<std::mutex> &lock, uint64_t &triggerNs);
    uint64_t nextTriggerNs(uint64_t nowNs) const;
    void triggerChanged();
    bool triggerSetUp() const;
    uint64_t acquiredBytes() const;
    void setUpForReads(size_t bytes);
    int claimWaiter();
    void noteRead(const void *buf, bool complete, uint64_t triggerNs);
    void triggerServed(uint64_t triggerNs);  // the latest trigger a read was served on
    uint64_t openOf(int fd) const;
    int bufferFault(int fd, const void *buf, size_t nbytes);
    uint64_t chipNowNs() const;
    void stamp(void *buf, size_t n, uint64_t triggerNs);
    ClockStatus clockStatus() const;
    unsigned adcClockRatio(unsigned inst) const;  // the divider of ADC inst's clock
    bool clockRuns() const { return clockStatus().why == NoClock::None; }
    void *mapLocked(int fd, void *addr, size_t length, int prot, int flags, off_t offset);
    void noteMapping(void *p, size_t length, int prot, int fd);
    void portFault(unsigned off);

    std::array<uint32_t, registerCount> regs{};
    Si5326Model si5326;
    std::array<Ad9510Model, 2> ad9510;
    std::array<AdcModel, adc::instances> adc;
    SpacedPort ad9510Words, adcWords;
    uint64_t chipSkewNs = 0;
    bool chipTimeHeld = false;
    uint64_t chipHeldAtNs = 0;  // monotonic time at which the chips' clock was held

    static constexpr size_t logSize = 65536;
    std::unique_ptr<Access[]> accessLog;
    uint64_t logNext = 0;

    struct ArmedFault {
        Fault fault;
        int count;  // 0: free slot; kForever: until cleared
        int reg;
        int after;  // matching requests still to pass before the fault hits
    };
    std::array<ArmedFault, 16> faults{};
    static bool takeSlot(ArmedFault &f);

    int mode = 0;
    std::array<int32_t, 4> amplitude{};
    static constexpr size_t shapes = 4;  // flat, beam position, red and green calibration
    std::array<Waveform, shapes> waveforms;
    std::array<bool, shapes> waveformStale{};
    uint32_t random = 0x2545F491;

    uint64_t acquisitions = 0;
    std::vector<void *> mappings;
    // Each mapping with the open it was made through, by start address; reads fill only these.
    struct Mapping {
        uintptr_t start;
        size_t length;
        bool writable;
        uint64_t open;
    };
    std::vector<Mapping> mapped;
    struct Open {
        int fd;
        uint64_t serial;  // an open of its own, though a closed descriptor's number comes again
    };
    std::vector<Open> opens;
    uint64_t openSerial = 0;
    static constexpr size_t addressRing = 1024;
    std::array<const void *, addressRing> readAddresses{};
    uint64_t readNext = 0;

    bool stamping = false;
    Served served{};
    uint64_t periodNs = 0;  // 0 free-running
    uint64_t epochNs = 0;
    bool held = false;
    uint64_t triggerGeneration = 0;
    uint64_t lastTriggerNs = 0;
    struct Waiter {
        int timer = -1;  // a timerfd, made on first use, kept for the card's life
        bool busy = false;
    };
    std::array<Waiter, 32> waiters{};  // reads waiting at once; one more fails with EAGAIN
    int openDescriptors = 0;
    std::array<uint64_t, misuseKinds> misuseCount{};
    InjectedCounts injectedCount{};
};

uint64_t monotonicNs();
uint64_t periodOf(double hz);  // trigger period in ns; 0 (free-running) for no positive rate

}  // namespace sis8300sim
