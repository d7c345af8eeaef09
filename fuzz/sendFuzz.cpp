// libFuzzer target: arbitrary bytes as a request packet on the request socket, with three
// channels configured on simulated cards and the stream socket open. A receive thread frees
// whatever streams; after each input every channel is stopped and must be idle again with its
// whole pool, and the request buffer must be as it was sent.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "epicsThread.h"
#include "sis8300sim.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraChannelsPriv.h"
#include "tevraKest.h"

namespace {

struct SimCard {
    const char *path;
    const char *options;  // triggered: the acquisition threads block between reads
    unsigned sel;
};
constexpr SimCard cards[] = {
    {"/dev/fuzz-0", "rate=5000", 0x4321},
    {"/dev/fuzz-1", "rate=10000 calibration=0", 0x21},
    {"/dev/fuzz-2", "rate=2000", 0xA},
};
constexpr int nChannels = sizeof cards / sizeof cards[0];
// Room for the receive thread to fall behind by a few milliseconds: a pool that runs dry makes
// its thread pause 5 s, and a stop then waits as long. Below the queue's 62 slots per priority.
constexpr int poolSize = 40;
constexpr unsigned receivePriority = 95;  // above the acquisition threads
constexpr auto drainLimit = std::chrono::seconds(5);

void (*stopHandler)(int);

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "sendFuzz: %s\n", what);
    abort();
}

// The host's receive thread: frees every packet as it arrives.
void receiveThread(void *)
{
    for (;;)
        if (LinkoraPkt p = io_ops.recv(1, -1))
            io_ops.free(p);
}

bool poolsWhole()
{
    for (int c = 0; c < nChannels; ++c)
        if (freeCount(tevras[c].load()) != poolSize)
            return false;
    return true;
}

void configure()
{
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);  // the bring-up's clock lines
    for (int c = 0; c < nChannels; ++c)
        if (sis8300SimAdd(cards[c].path, cards[c].options) != 0 ||
            tevraCommConfig(c, cards[c].path, cards[c].sel, 125000000, poolSize) != 0)
            fail("a channel did not configure");
    dup2(saved, 2);
    close(null);
    close(saved);
}

// libFuzzer takes SIGUSR1 for itself unless told not to; the library's stops need it.
void checkStopSignal()
{
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    if (now.sa_handler != stopHandler || (now.sa_flags & SA_RESTART))
        fail("SIGUSR1 is not the library's: run with -handle_usr1=0");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (io_ops.setup(nullptr, nullptr, nullptr) != 0)
        fail("setup failed");
    struct sigaction installed {};
    sigaction(SIGUSR1, nullptr, &installed);
    stopHandler = installed.sa_handler;
    configure();
    if (io_ops.open(0) != 0 || io_ops.open(TEVRA_KEST_STRM_PORT) != 1)
        fail("the sockets did not open");
    epicsThreadMustCreate("fuzzReceive", receivePriority,
                          epicsThreadGetStackSize(epicsThreadStackMedium), receiveThread, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool checked = (checkStopSignal(), true);
    (void)checked;
    std::vector<uint8_t> request(data, data + size);
    io_ops.send(0, request.data(), static_cast<int>(size));
    if (size && memcmp(request.data(), data, size) != 0)
        fail("send wrote into the request");

    uint8_t stop[4] = {KESTCMD_STOP, 0, 0, 0};
    for (int c = 0; c < nChannels; ++c) {
        io_ops.kestIoReq(0, c, KESTCMD_STOP, 0, 0, 0, stop, nullptr, -1);
        if (tevras[c].load()->run.streaming())
            fail("a channel still streams after its stop");
    }
    auto end = std::chrono::steady_clock::now() + drainLimit;
    while (!poolsWhole()) {
        if (std::chrono::steady_clock::now() > end)
            fail("packets did not come back to their pools");
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return 0;
}
