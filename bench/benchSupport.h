// Pieces shared by the benchmarks: clocks, real-time threads, the machine's core count, a host
// driving the library's operations table on simulated cards, summaries and printed tables.
// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "epicsEvent.h"
#include "epicsThread.h"
#include "linkora.h"
#include "sis8300simCard.h"

namespace bench {

// Priorities, EPICS numbering: the library's acquisition threads run at 90; a host's receive
// thread runs above them, and the benchmark's own controller above everything it measures.
constexpr unsigned acquisitionPriority = 90;
constexpr unsigned receivePriority = 95;
constexpr unsigned controlPriority = 99;

constexpr unsigned samplesPerReply = 240;              // 1920 data bytes
constexpr unsigned dataBytes = samplesPerReply * 8;
constexpr unsigned replyBytes = dataBytes + 20;        // 1940 bytes with the reply header

// Command-line switch shared by all benchmarks: --quick runs tiny counts (a smoke run).
bool quickMode(int argc, char **argv);
bool hasOption(int argc, char **argv, const char *name);
// The word after name, or otherwise when name is not given.
const char *optionText(int argc, char **argv, const char *name, const char *otherwise);
double optionValue(int argc, char **argv, const char *name, double otherwise);

uint64_t nowNs();                 // CLOCK_MONOTONIC
double processCpuSeconds();       // CPU time of the whole process
double threadCpuSeconds(pthread_t thread);

// Makes the calling thread the controller: real-time above everything measured, when allowed.
void becomeController();

// Cores this run may use, and whether EPICS priorities became real-time scheduling.
struct Machine {
    int online;    // nproc
    int usable;    // in this process's affinity mask (taskset narrows it)
    bool realTime; // a thread created at an EPICS priority runs SCHED_FIFO
};
Machine machine();
void printMachine(const char *what);

// An EPICS thread running body once; the destructor waits for it to end.
class Thread {
public:
    Thread(const char *name, unsigned priority, std::function<void()> body);
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    pthread_t posix() const;
    void join();

private:
    static void run(void *self);
    std::function<void()> body_;
    epicsEventId done_;
    epicsThreadId id_;
    bool joined_ = false;
};

// A single-use countdown, as C++20's std::latch: wait() blocks until count_down() has been called
// as often as the count says.
class Latch {
public:
    explicit Latch(unsigned count) : count_(count) {}
    void count_down()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0 && --count_ == 0)
            zero_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        zero_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    unsigned count_;
};

// Free-running channels at real-time priority never block: with more of them than cores, one
// may never run again and so never see its stop. Their cards are slowed to this trigger rate
// before they are stopped, so every acquisition thread blocks in its reads and gets its turn.
constexpr double stoppingRateHz = 1000;

// Median, 99th and 99.9th percentiles and maximum of a sample (sorted in place).
struct Summary {
    size_t n = 0;
    double median = 0, p99 = 0, p999 = 0, max = 0;
};
Summary summarize(std::vector<double> &values);

// A table printed with aligned columns.
class Table {
public:
    explicit Table(std::vector<std::string> headers);
    void row(std::vector<std::string> cells);
    void print() const;

private:
    std::vector<std::vector<std::string>> rows_;
};
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string perSecond(double rate);    // "1.23 M/s"
std::string ratio(double r);           // "12.3x"

// Everything written to stderr while one exists goes to memory instead; text() ends it.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();
    static size_t count(const std::string &text, const char *line);

private:
    int saved_ = -1;
    int mem_ = -1;
};

// A UDP socket bound to an ephemeral port on 127.0.0.1, with a receive buffer big enough for
// bursts and receives that give up after 100 ms (so a receiver sees its stop flag).
struct UdpReceiver {
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver &) = delete;
    UdpReceiver &operator=(const UdpReceiver &) = delete;
    int fd;
    sockaddr_in addr;  // where senders send
};

// The reply header a network digitizer puts in front of its data: stream data of host
// channel chnl with dataBytes behind it.
void writeUdpReplyHeader(void *reply, int chnl);

// count 2048-byte packets cut from pages mapped on a card's descriptor, two to a page, as the
// library's pool is: the card fills no other buffer.
constexpr size_t packetBytes = 2048;
std::vector<uint8_t *> cardPackets(int fd, size_t count);

// The host side: the library's table, set up once with both sockets open.
void hostOpen();

// A host channel configured on a fresh simulated card /dev/bench-<name>.
struct Channel {
    int chnl;
    std::string path;
    sis8300sim::Card *card;
};
Channel addChannel(int chnl, const std::string &name, const char *simOptions, int nPkts);

// Simulated cards /dev/bench-<name><c>, host channel c each, every read stamped with the trigger
// it served (240 samples per read), pools of nPkts packets; the host is opened first.
class StampedCards {
public:
    StampedCards(int n, const char *name, int nPkts);
    int size() const { return int(channels_.size()); }
    const Channel &operator[](int c) const { return channels_[size_t(c)]; }

    // Every card triggered at hz from a common epoch a little ahead, each a fraction of a
    // period later than the one before unless synchronous.
    void trigger(double hz, bool synchronous) const;

private:
    std::vector<Channel> channels_;
};

// Commands through kestIoReq; 0 on success.
int streamStart(int chnl, unsigned nsamples = samplesPerReply);
int streamStop(int chnl);
// A status query with a reply: the packet, which the caller frees, or NULL.
LinkoraPkt statusQuery(int chnl);

}  // namespace bench
