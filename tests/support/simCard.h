// Test fixture of the simulated card: a card added under a path of its own and opened as the
// library opens it, with its register requests, acquisitions, access log in a comparable form,
// and reads blocked on it under signals.
// SPDX-License-Identifier: MIT
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sis8300simCard.h"

namespace testsupport {

// A path no other card of the process has, named after the running test.
std::string uniquePath(const char *tag = "card");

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

// A card added under a path of its own and opened O_RDWR, its access log then cleared; set up
// for reads of up to readBytes unless told not to (then as it powers up). A card that cannot be
// added or opened fails the test (std::runtime_error).
struct SimCard {
    static constexpr size_t readBytes = 2048;
    explicit SimCard(const char *options = "rate=0", const char *tag = "card", bool setUp = true);
    // As it powers up, with the card's own default options unless given: as the hardware
    // layer's tests meet it.
    static SimCard poweredUp(const char *options = nullptr) { return SimCard(options, "hw", false); }
    ~SimCard();
    SimCard(const SimCard &) = delete;
    SimCard &operator=(const SimCard &) = delete;

    // Register requests on the descriptor: write's result; read fails the test unless it
    // succeeds.
    int write(unsigned off, uint32_t value) const;
    uint32_t read(unsigned off) const;
    int arm(int32_t mode) const;
    int setSim(int32_t a, int32_t b, int32_t c, int32_t d) const;
    // A page of the card's own, mapped on the descriptor (on first use) as the driver's buffers
    // are: reads fill nothing else.
    uint8_t *page() const;
    // One acquisition of n bytes, read into the page and copied out.
    std::vector<uint8_t> acquire(size_t n) const;

    std::vector<RegAccess> registerAccesses() const;  // reads and writes, oldest first
    // The registers accessed, with consecutive accesses of the same kind and register merged.
    std::vector<RegAccess> registerRuns() const;       // value fields 0
    int writesTo(unsigned reg) const;                   // register writes requested, failed or not

    std::string path;
    sis8300sim::Card *card = nullptr;
    int fd = -1;

private:
    mutable uint8_t *page_ = nullptr;
};

// SIGUSR1 with a handler that does nothing, installed with the flags given (SA_RESTART or 0).
void installUsr1(int flags);

// A read of n bytes into the card's page on a thread of its own.
struct BlockedRead {
    explicit BlockedRead(const SimCard &c, size_t n = 64);
    // Signals the reader until it returns (a signal may come before it blocks).
    void signalUntilDone();

    size_t bytes;
    uint8_t *buf;
    std::atomic<bool> done{false};
    ssize_t result = 0;
    int err = 0;
    std::thread thread;
};

}  // namespace testsupport
