// Fixture pieces for the fault-injection tests: a host that receives one channel's stream and
// counts it, and the check that a channel still streams and gets every packet back.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "streamAccounts.h"
#include "tevraCommStats.h"

namespace faulttest {

constexpr uint32_t samples = 240;  // 1920 data bytes per acquisition
constexpr int poolSize = 20;

// A fault the card makes in a stream's reads or arms, and the library's counter of it.
struct StreamFaultKind {
    const char *what;
    sis8300sim::Fault fault;
    uint64_t TevraCommStatsRec::*counter;
    int lastErrno;  // the latest failed read's errno once it has happened
};
extern const StreamFaultKind shortReadFault, failedReadFault, refusedArmFault;
// How often the card has made it: short reads, failed reads or failed arms in its log.
int faulted(const StreamFaultKind &f, const sis8300sim::Card &card);

// The host's receive thread of the stream socket, for any number of channels: takes and frees
// packets until ended; a receive on the closed socket returns at once, so it then pauses a
// little. On processor cpu when one is given.
class StreamReceiver {
public:
    explicit StreamReceiver(int cpu = -1);
    ~StreamReceiver();
    // Ends the thread: a receive still waiting returns when the socket closes. False when it
    // did not end (the thread is left behind).
    bool end();
    long received() const { return received_; }

private:
    void run();
    std::atomic<bool> done_{false}, ended_{false};
    std::atomic<long> received_{0};
    std::thread thread_;
};

// The host side of one channel's stream, through the operations table.
class Host {
public:
    explicit Host(const enginetest::Channel &c);  // opens the stream socket
    ~Host();                                      // frees what it holds, closes the socket

    int start(uint32_t nsamples = samples);  // the start request's result
    // Receives n packets, checking each header; frees them unless held, pausing pauseUs after
    // each (a slow host). False on a timeout.
    bool receive(int n, bool hold = false, int pauseUs = 0);
    // Receives and frees whatever comes until done() holds; false when it did not in time.
    bool receiveUntil(const std::function<bool()> &done, double seconds = 10.0);
    void freeHeld();
    // Starts the stream and holds every packet of the pool: the acquisition thread runs out
    // and waits for a free one (its wait counted).
    void holdWholePool();
    // Starts the stream and receives a few packets; then has the card make fault f count times
    // (kForever: until cleared), its log cleared first, and receives until it made seen of them.
    void streamThroughFault(const StreamFaultKind &f, int count, int seen);
    // Stops the channel, takes what is still queued, and checks that every acquisition the
    // card served since this host opened was counted read by the library and either reached
    // this host or was counted dropped or discarded, and that every packet is back in the pool.
    void stopAndAccount();
    // Starts again, receives a few packets, stops and accounts: the channel is still usable.
    void streamsAgain();

    const std::vector<int> &kinds() const { return kinds_; }  // spec[0] of each packet
    long received() const { return received_; }
    long allZero() const { return allZero_; }  // packets whose data were all zeros

private:
    void take(LinkoraPkt p, bool hold);

    const enginetest::Channel &c_;
    uint64_t since_;
    streamaccounts::Counts before_;  // the library's counters when this host opened
    long received_ = 0;
    long allZero_ = 0;
    std::vector<LinkoraPkt> held_;
    std::vector<int> kinds_;
};

// A channel that is still usable: it streams, stops and gets every packet back.
void streamsAndAccounts(const enginetest::Channel &c);

// Driver requests of one kind the card saw fail, and reads that came back short.
int failedAccesses(const sis8300sim::Card &card, sis8300sim::Op op);
int shortReads(const sis8300sim::Card &card);

std::string repeated(const std::string &line, int n);

// The library's counters of a configured channel.
TevraCommStatsRec statsOf(const enginetest::Channel &c);

// A regular expression that matches text literally (a death test's expected output).
std::string literally(const std::string &text);
constexpr unsigned childLimitSeconds = 20;  // a child process that hangs is ended by SIGALRM

// Adds a card at /dev/sim-<name>, with nothing configured on it.
sis8300sim::Card *addCard(const std::string &name, const std::string &options);

}  // namespace faulttest
