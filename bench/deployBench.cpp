// The deployment load: N simulated cards, one channel each, triggered at R Hz with staggered or
// synchronous phases, 240 samples per reply, and three paths run one after the other in the same
// process: the floor (each card read by a thread of its own, no hand-over), UDP over loopback
// (the same readers sending each 1940-byte reply to one receiver on 127.0.0.1) and the library
// (its acquisition threads, one host receive thread above them). The cards stamp every read with
// the trigger it served and that trigger's time, so missed acquisitions and trigger-to-host
// latency come from the data itself, not from anybody's counters. Every card read is timed with
// the reading thread's CPU clock (cardReadClock.c), so each path's CPU is also given net of the
// card's own cost, which moves from one window to the next by more than the hand-over costs.
// Usage: deployBench [--quick] [--cards N] [--rate HZ] [--phase staggered|synchronous]
//                    [--seconds S] [--runs K] [--path floor|udp|library]
//   without --rate: 1 kHz and 10 kHz; without --phase: both; K rounds of the three paths in turn,
//   figures and ratios are medians over the rounds with their ranges, each ratio taken within a
//   round; --path runs that path alone (to profile it), without the ratios and targets.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "benchSupport.h"
#include "cardReadClock.h"
#include "syscallCount.h"
#include "kestProto.h"
#include "tevraComm.h"

using namespace bench;
using sis8300sim::ReadStamp;

namespace {

constexpr int packetsPerPool = 40;  // fewer than the stream queue's 62 slots
constexpr double warmupSeconds = 0.3;
constexpr double latencyRoom = 1.5;  // latency samples kept: this many times the offered packets

// A measuring window is open while this is set; packets outside it only advance the sequences.
std::atomic<bool> measuring{false};

// What a receiver saw of the stamped reads: written by that receiver's thread alone.
class Recorder {
public:
    Recorder(int cards, double offered) : last_(size_t(cards), noneYet)
    {
        latencies_.reserve(size_t(offered * latencyRoom) + 16);
    }
    void note(int card, const void *data)
    {
        uint64_t now = nowNs();
        ReadStamp st;
        memcpy(&st, data, sizeof st);
        uint64_t &last = last_[size_t(card)];
        bool counted = measuring.load(std::memory_order_relaxed);
        if (counted) {
            ++delivered_;
            if (last != noneYet && st.trigger > last)
                missed_ += st.trigger - last - 1;
            if (latencies_.size() < latencies_.capacity())
                latencies_.push_back(double(now - st.triggerNs));
        }
        last = st.trigger;
    }
    uint64_t delivered() const { return delivered_; }
    uint64_t missed() const { return missed_; }
    const std::vector<double> &latencies() const { return latencies_; }

private:
    static constexpr uint64_t noneYet = ~uint64_t(0);
    std::vector<uint64_t> last_;
    std::vector<double> latencies_;
    uint64_t delivered_ = 0, missed_ = 0;
};

struct Load {
    int cards;
    double hz;
    bool synchronous;
    double seconds;
    double offered() const { return cards * hz * (seconds + warmupSeconds); }
};

// One path's figures over one window.
struct Figures {
    double delivered = 0;  // percent of the triggers
    double missed = 0;
    double cpuUs = 0;       // process CPU per packet
    double readUs = 0;      // of which the card's reads, per packet
    double netUs = 0;       // process CPU per packet net of the card's reads
    double p50 = 0, p99 = 0, p999 = 0;  // trigger to host, us
    double switches = 0;    // context switches per packet
    double receiverUs = 0;  // the receive thread's CPU per packet (no receiver: 0)
    double receiverSleeps = 0;  // the receive thread's sleeps per packet
    double syscalls = 0;    // system calls per packet beside the card's reads (syscallCount.c)
    double futexWakes = 0;  // futex wake-ups per packet
};

// The receive thread of a path, known by its kernel thread id once it runs: its CPU time and
// its sleeps (voluntary context switches) are read from /proc.
class ReceiveThread {
public:
    void mark() { tid_.store(long(syscall(SYS_gettid)), std::memory_order_release); }
    struct Reading {
        double cpuNs = 0, sleeps = 0;
    };
    Reading read() const
    {
        Reading r;
        long tid = tid_.load(std::memory_order_acquire);
        if (tid == 0)
            return r;
        std::string task = "/proc/self/task/" + std::to_string(tid);
        std::ifstream(task + "/schedstat") >> r.cpuNs;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                r.sleeps = std::stod(line.substr(line.find(':') + 1));
        return r;
    }

private:
    std::atomic<long> tid_{0};
};

struct Usage {
    double cpu;
    double readCpu;  // in the card's reads, all threads
    long switches;
    ReceiveThread::Reading receiver;
    SyscallCounts calls;
    static Usage now(const ReceiveThread *rx)
    {
        rusage r;
        getrusage(RUSAGE_SELF, &r);
        Usage u{processCpuSeconds(), cardReadCpuNs() * 1e-9, r.ru_nvcsw + r.ru_nivcsw,
                rx ? rx->read() : ReceiveThread::Reading{}, {}};
        syscallCounts(&u.calls);
        return u;
    }
};

// CPU and context switches over one measuring window.
struct Window {
    Usage start, end;
};

// Opens the window after the warm-up and closes it after the load's seconds; rx: the path's
// receive thread, if it has one.
Window measure(const Load &load, const ReceiveThread *rx = nullptr)
{
    epicsThreadSleep(warmupSeconds);
    Window w;
    w.start = Usage::now(rx);
    measuring = true;
    epicsThreadSleep(load.seconds);
    measuring = false;
    w.end = Usage::now(rx);
    return w;
}

// The figures of a window from what the recorders saw in it; the path has stopped.
Figures figures(const Window &w, const std::vector<const Recorder *> &recorders)
{
    uint64_t delivered = 0, missed = 0;
    std::vector<double> all;
    for (const Recorder *r : recorders) {
        delivered += r->delivered();
        missed += r->missed();
        all.insert(all.end(), r->latencies().begin(), r->latencies().end());
    }
    Summary s = summarize(all);
    Figures f;
    double packets = double(std::max<uint64_t>(delivered, 1));
    f.delivered = 100.0 * double(delivered) / double(std::max<uint64_t>(delivered + missed, 1));
    f.missed = double(missed);
    f.cpuUs = (w.end.cpu - w.start.cpu) / packets * 1e6;
    f.readUs = (w.end.readCpu - w.start.readCpu) / packets * 1e6;
    f.netUs = f.cpuUs - f.readUs;
    f.p50 = s.median * 1e-3;
    f.p99 = s.p99 * 1e-3;
    f.p999 = s.p999 * 1e-3;
    f.switches = double(w.end.switches - w.start.switches) / packets;
    f.receiverUs = (w.end.receiver.cpuNs - w.start.receiver.cpuNs) / packets * 1e-3;
    f.receiverSleeps = (w.end.receiver.sleeps - w.start.receiver.sleeps) / packets;
    f.syscalls = double(w.end.calls.calls - w.start.calls.calls) / packets;
    f.futexWakes = double(w.end.calls.futexWakes - w.start.calls.futexWakes) / packets;
    return f;
}

// One reader per card at the acquisition threads' priority, each reading the card into the
// data area behind a reply header and handing the reply to deliver(card, reply).
class Readers {
public:
    Readers(const StampedCards &cards, const char *name, std::function<void(int, uint8_t *)> deliver)
    {
        for (int c = 0; c < cards.size(); ++c) {
            cards[c].card->setUpForReads(dataBytes);
            std::string thread = std::string(name) + std::to_string(c);
            threads_.push_back(std::make_unique<Thread>(
                thread.c_str(), acquisitionPriority, [this, c, &cards, deliver] {
                    int fd = open(cards[c].path.c_str(), O_RDWR);
                    uint8_t *reply = cardPackets(fd, 1).front();
                    writeUdpReplyHeader(reply, c);
                    uint8_t *data = reply + sizeof(KestReplyRec);
                    while (!done_.load(std::memory_order_relaxed))
                        if (pread(fd, data, dataBytes, 0) == ssize_t(dataBytes))
                            deliver(c, reply);
                    close(fd);
                }));
        }
    }
    void stop()
    {
        done_ = true;
        for (auto &t : threads_)
            t->join();
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::unique_ptr<Thread>> threads_;
};

const void *dataOf(const void *reply)
{
    return static_cast<const KestReplyRec *>(reply)->data;
}

Figures floorPath(const StampedCards &cards, const Load &load)
{
    std::vector<std::unique_ptr<Recorder>> seen;
    std::vector<const Recorder *> all;
    for (int c = 0; c < cards.size(); ++c) {
        seen.push_back(std::make_unique<Recorder>(1, load.offered() / cards.size()));
        all.push_back(seen.back().get());
    }
    cards.trigger(load.hz, load.synchronous);
    Readers readers(cards, "deployRead", [&](int c, uint8_t *reply) {
        seen[size_t(c)]->note(0, dataOf(reply));
    });
    Window w = measure(load);
    readers.stop();
    return figures(w, all);
}

Figures udpPath(const StampedCards &cards, const Load &load)
{
    UdpReceiver link;
    Recorder seen(cards.size(), load.offered());
    std::atomic<bool> done{false};
    ReceiveThread rx;
    Thread receiver("deployUdpRecv", receivePriority, [&] {
        rx.mark();
        alignas(64) uint8_t reply[2048];
        while (!done.load(std::memory_order_relaxed))
            if (recvfrom(link.fd, reply, sizeof reply, 0, nullptr, nullptr) == ssize_t(replyBytes))
                seen.note(reinterpret_cast<KestReplyRec *>(reply)->chnl, dataOf(reply));
    });
    std::vector<int> senders;
    for (int c = 0; c < cards.size(); ++c)
        senders.push_back(socket(AF_INET, SOCK_DGRAM, 0));
    cards.trigger(load.hz, load.synchronous);
    Readers readers(cards, "deployUdp", [&](int c, uint8_t *reply) {
        sendto(senders[size_t(c)], reply, replyBytes, 0,
               reinterpret_cast<const sockaddr *>(&link.addr), sizeof link.addr);
    });
    Window w = measure(load, &rx);
    readers.stop();
    done = true;
    receiver.join();
    for (int s : senders)
        close(s);
    return figures(w, {&seen});
}

Figures libraryPath(const StampedCards &cards, const Load &load)
{
    Recorder seen(cards.size(), load.offered());
    std::atomic<bool> done{false};
    ReceiveThread rx;
    Thread receiver("deployRecv", receivePriority, [&] {
        rx.mark();
        while (!done.load(std::memory_order_relaxed)) {
            LinkoraPkt pkt = io_ops.recv(1, 100);
            if (!pkt)
                continue;
            const void *reply = io_ops.bufptr(pkt);
            seen.note(static_cast<const KestReplyRec *>(reply)->chnl, dataOf(reply));
            io_ops.free(pkt);
        }
    });
    cards.trigger(load.hz, load.synchronous);
    for (int c = 0; c < cards.size(); ++c)
        streamStart(cards[c].chnl);
    Window w = measure(load, &rx);
    for (int c = 0; c < cards.size(); ++c)
        streamStop(cards[c].chnl);
    done = true;
    receiver.join();
    return figures(w, {&seen});
}

enum Path { floorRun, udpRun, libraryRun, paths };
const char *const pathNames[paths] = {"floor: each card read by its own thread",
                                      "UDP loopback, one receiver", "libtevraComm, one receive thread"};
const char *const pathOptions[paths] = {"floor", "udp", "library"};
Figures (*const runPath[paths])(const StampedCards &, const Load &) = {floorPath, udpPath,
                                                                      libraryPath};

// The median of a sample and its range.
struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// "median unit (min..max)"
std::string medianAndRange(const Spread &s, const char *format, const char *unit = "")
{
    return fmt(format, s.median) + unit + " (" + fmt(format, s.min) + ".." + fmt(format, s.max) +
           ")";
}

// One figure of one path over the rounds.
Spread over(const std::vector<Figures> &rounds, double Figures::*field)
{
    std::vector<double> v;
    for (const Figures &f : rounds)
        v.push_back(f.*field);
    return spread(v);
}

// A figure made of the three paths' figures of one round, over the rounds.
Spread perRound(const std::vector<Figures> (&runs)[paths],
                const std::function<double(const Figures &floor, const Figures &udp,
                                           const Figures &lib)> &of)
{
    std::vector<double> v;
    for (size_t r = 0; r < runs[libraryRun].size(); ++r)
        v.push_back(of(runs[floorRun][r], runs[udpRun][r], runs[libraryRun][r]));
    return spread(v);
}

void printTable(const std::vector<Figures> (&runs)[paths])
{
    Table t({"path", "delivered (range)", "missed", "CPU/packet (range)",
             "net of the card's read (range)", "card's read", "receive thread: CPU, sleeps",
             "p50 / p99 / p99.9 trigger to host", "switches/packet"});
    for (int p = 0; p < paths; ++p) {
        const std::vector<Figures> &f = runs[p];
        if (f.empty())
            continue;
        t.row({pathNames[p], medianAndRange(over(f, &Figures::delivered), "%.2f", " %"),
               fmt("%.0f", over(f, &Figures::missed).median),
               medianAndRange(over(f, &Figures::cpuUs), "%.2f", " us"),
               medianAndRange(over(f, &Figures::netUs), "%.2f", " us"),
               fmt("%.2f us", over(f, &Figures::readUs).median),
               p == floorRun ? std::string("-")
                             : fmt("%.2f us, ", over(f, &Figures::receiverUs).median) +
                                   fmt("%.3f", over(f, &Figures::receiverSleeps).median),
               fmt("%.1f / %.1f / %.1f us", over(f, &Figures::p50).median,
                   over(f, &Figures::p99).median, over(f, &Figures::p999).median),
               fmt("%.2f", over(f, &Figures::switches).median)});
    }
    t.print();
}

// CPU above the floor against UDP's above it, within one round.
double shareAboveFloor(double floor, double udp, double lib)
{
    return (lib - floor) / (udp - floor);
}

// What a system call and a sleep cost on this machine, measured before the paths run: the
// processor time of a system call that does nothing (getppid), and of a thread's sleep on a
// futex and of the wake-up that ends it, each taken from the thread's own clock (medians of the
// rounds), the sleeper at the receive threads' priority and the waker at the acquisition
// threads'.
struct MachineCosts {
    double syscallUs = 0, sleepUs = 0, wakeUs = 0;
};
MachineCosts machineCosts;

constexpr int syscallRounds = 20000;
constexpr int sleepRounds = 1000;
constexpr uint64_t asleepNs = 50000;  // the waker lets the sleeper settle into its sleep

long futexCall(std::atomic<uint32_t> *word, int op, uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value, nullptr, nullptr, 0);
}

MachineCosts measureCosts()
{
    MachineCosts m;
    double start = threadCpuSeconds(pthread_self());
    for (int i = 0; i < syscallRounds; ++i)
        (void)getppid();
    m.syscallUs = (threadCpuSeconds(pthread_self()) - start) / syscallRounds * 1e6;
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> asleep{0};
    std::vector<double> sleepCpu(sleepRounds), wakeCpu(sleepRounds);
    Thread sleeper("deployCostSleep", receivePriority, [&] {
        for (uint32_t r = 0; r < sleepRounds; ++r) {
            double before = threadCpuSeconds(pthread_self());
            asleep.store(r + 1, std::memory_order_release);
            while (word.load(std::memory_order_acquire) == r)
                futexCall(&word, FUTEX_WAIT_PRIVATE, r);
            sleepCpu[r] = threadCpuSeconds(pthread_self()) - before;
        }
    });
    Thread waker("deployCostWake", acquisitionPriority, [&] {
        for (uint32_t r = 0; r < sleepRounds; ++r) {
            while (asleep.load(std::memory_order_acquire) != r + 1) {
            }
            for (uint64_t until = nowNs() + asleepNs; nowNs() < until;) {
            }
            double before = threadCpuSeconds(pthread_self());
            word.store(r + 1, std::memory_order_release);
            futexCall(&word, FUTEX_WAKE_PRIVATE, 1);
            wakeCpu[r] = threadCpuSeconds(pthread_self()) - before;
        }
    });
    waker.join();
    sleeper.join();
    m.sleepUs = spread(sleepCpu).median * 1e6;
    m.wakeUs = spread(wakeCpu).median * 1e6;
    return m;
}

// A sleep and its wake-up, on a machine where they cost this much together.
constexpr double elsewhereSleepUs = 3.0;

// The model: a path's CPU above the floor is its receiver's waiting (each sleep and the wake-up
// that ends it, at this machine's cost) plus the hand-over's own work.
double waitingUs(const Figures &f)
{
    return f.receiverSleeps * (machineCosts.sleepUs + machineCosts.wakeUs);
}
double workUs(const Figures &floor, const Figures &f)
{
    return f.netUs - floor.netUs - waitingUs(f);
}
double elsewhereUs(const Figures &floor, const Figures &f)
{
    return workUs(floor, f) + f.receiverSleeps * elsewhereSleepUs;
}

// Per round, from the path's and the floor's figures of that round.
Spread perRoundOf(const std::vector<Figures> (&runs)[paths], int path,
                  const std::function<double(const Figures &floor, const Figures &f)> &of)
{
    return perRound(runs, [&](const Figures &floor, const Figures &udp, const Figures &lib) {
        return of(floor, path == udpRun ? udp : lib);
    });
}

void printCarried(const std::vector<Figures> (&runs)[paths])
{
    printf("what carries to other machines (a system call %.2f us, a sleep %.1f us and its "
           "wake-up %.1f us here):\n",
           machineCosts.syscallUs, machineCosts.sleepUs, machineCosts.wakeUs);
    Table t({"path", "system calls/packet above the floor", "futex wakes per receiver sleep",
             "receiver sleeps/packet", "waiting/packet", "hand-over's work/packet",
             "above the floor at 3 us a sleep"});
    for (int p : {udpRun, libraryRun}) {
        auto of = [&](const std::function<double(const Figures &, const Figures &)> &f) {
            return perRoundOf(runs, p, f);
        };
        t.row({pathNames[p],
               medianAndRange(of([](const Figures &floor, const Figures &f) {
                                  return f.syscalls - floor.syscalls;
                              }),
                              "%.3f"),
               p == udpRun ? std::string("- (in its sendto)")
                           : medianAndRange(of([](const Figures &, const Figures &f) {
                                                return f.receiverSleeps > 0
                                                           ? f.futexWakes / f.receiverSleeps
                                                           : 0;
                                            }),
                                            "%.2f"),
               medianAndRange(over(runs[p], &Figures::receiverSleeps), "%.3f"),
               fmt("%.2f us",
                   of([](const Figures &, const Figures &f) { return waitingUs(f); }).median),
               medianAndRange(of(workUs), "%.2f", " us"),
               medianAndRange(of(elsewhereUs), "%.2f", " us")});
    }
    t.print();
}

std::string verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void printTargets(const Load &load, const std::vector<Figures> (&runs)[paths])
{
    size_t rounds = runs[libraryRun].size();
    bool tenKilohertz = load.hz >= 10000;
    printf("targets (ratios within each round: median (range) of %zu):\n", rounds);
    if (tenKilohertz) {
        Spread behind = perRound(runs, [](const Figures &floor, const Figures &, const Figures &lib) {
            return floor.delivered - lib.delivered;
        });
        printf("  delivered within 0.1 %% of the floor: %s behind, %s\n",
               medianAndRange(behind, "%.2f", " %").c_str(), verdict(behind.median <= 0.1).c_str());
    }
    const double cpuTarget = tenKilohertz ? 0.35 : load.synchronous ? 0.5 : 0.9;
    double Figures::*const cpu[2] = {&Figures::netUs, &Figures::cpuUs};
    const char *const cpuNames[2] = {"net of the card's read", "whole process"};
    for (int k = 0; k < 2; ++k) {
        double Figures::*field = cpu[k];
        Spread r = perRound(runs, [field, tenKilohertz](const Figures &floor, const Figures &udp,
                                                        const Figures &lib) {
            return tenKilohertz ? shareAboveFloor(floor.*field, udp.*field, lib.*field)
                                : lib.*field / udp.*field;
        });
        printf("  CPU per packet%s at most %.2f of UDP's, %s: %s%s\n",
               tenKilohertz ? " above the floor" : "", cpuTarget, cpuNames[k],
               medianAndRange(r, "%.2f").c_str(),
               k == 0 ? (", " + verdict(r.median <= cpuTarget)).c_str() : "");
    }
    Spread elsewhere = perRound(runs, [](const Figures &floor, const Figures &udp,
                                         const Figures &lib) {
        return elsewhereUs(floor, lib) / elsewhereUs(floor, udp);
    });
    printf("  (at 3 us a sleep the model gives the library %s of UDP's CPU above the floor)\n",
           medianAndRange(elsewhere, "%.2f").c_str());
    Spread p99 = perRound(runs, [](const Figures &, const Figures &udp, const Figures &lib) {
        return lib.p99 / udp.p99;
    });
    size_t below = 0;
    for (size_t r = 0; r < rounds; ++r)
        below += runs[libraryRun][r].p99 < runs[udpRun][r].p99;
    const size_t belowNeeded = rounds - rounds / 5;  // 4 of 5
    if (tenKilohertz)
        printf("  p99 at most 0.85 of UDP's, below it in %zu of %zu rounds: %s, medians %.1f us "
               "against %.1f us, below in %zu, %s\n",
               belowNeeded, rounds, medianAndRange(p99, "%.2f").c_str(),
               over(runs[libraryRun], &Figures::p99).median,
               over(runs[udpRun], &Figures::p99).median, below,
               verdict(p99.median <= 0.85 && below >= belowNeeded).c_str());
    else
        printf("  p99 against UDP's: %s, medians %.1f us against %.1f us, below in %zu of %zu\n",
               medianAndRange(p99, "%.2f").c_str(), over(runs[libraryRun], &Figures::p99).median,
               over(runs[udpRun], &Figures::p99).median, below, rounds);
    if (tenKilohertz) {
        Spread calls = perRoundOf(runs, libraryRun, [](const Figures &floor, const Figures &f) {
            return f.syscalls - floor.syscalls;
        });
        printf("  system calls above the floor at most 0.25 a packet: %s, %s\n",
               medianAndRange(calls, "%.3f").c_str(), verdict(calls.median <= 0.25).c_str());
    }
    Spread wakes = perRoundOf(runs, libraryRun, [](const Figures &, const Figures &f) {
        return f.receiverSleeps > 0 ? f.futexWakes / f.receiverSleeps : 1;
    });
    printf("  one futex wake per receiver sleep: %s, %s\n", medianAndRange(wakes, "%.2f").c_str(),
           verdict(wakes.median <= 1.05).c_str());
    Spread sleeps = perRound(runs, [](const Figures &, const Figures &udp, const Figures &lib) {
        return lib.receiverSleeps - udp.receiverSleeps;
    });
    printf("  receiver sleeps per packet no more than UDP's receiver's: %.3f against %.3f, the "
           "library's less UDP's within a round %s, %s\n",
           over(runs[libraryRun], &Figures::receiverSleeps).median,
           over(runs[udpRun], &Figures::receiverSleeps).median,
           medianAndRange(sleeps, "%+.3f").c_str(), verdict(sleeps.median <= 0).c_str());
    fflush(stdout);
}

void report(const Load &load, const std::vector<Figures> (&runs)[paths])
{
    bool all = true;
    size_t rounds = 0;
    for (int p = 0; p < paths; ++p) {
        all = all && !runs[p].empty();
        rounds = std::max(rounds, runs[p].size());
    }
    printf("\n%d cards x %.0f Hz, %s phases, %.1f s windows, medians of %zu round(s), each "
           "running the paths in turn\n",
           load.cards, load.hz, load.synchronous ? "synchronous" : "staggered", load.seconds,
           rounds);
    printTable(runs);
    if (all) {
        printCarried(runs);
        printTargets(load, runs);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = quickMode(argc, argv);
    int n = int(optionValue(argc, argv, "--cards", quick ? 4 : 25));
    double seconds = optionValue(argc, argv, "--seconds", quick ? 0.2 : 2.0);
    int runs = int(optionValue(argc, argv, "--runs", quick ? 1 : 5));
    std::vector<double> rates = {1000, 10000};
    if (hasOption(argc, argv, "--rate") || quick)
        rates = {optionValue(argc, argv, "--rate", 1000)};
    std::string phase = optionText(argc, argv, "--phase", "both");
    std::string only = optionText(argc, argv, "--path", "all");
    std::vector<bool> phases;
    if (phase != "synchronous")
        phases.push_back(false);
    if (phase != "staggered")
        phases.push_back(true);

    becomeController();
    machineCosts = measureCosts();
    printMachine("Deployment load: simulated cards, one channel each, triggered; 240 samples per "
                 "reply (1920 data bytes, 1940-byte replies); the three paths one after another");
    StampedCards cards(std::min(n, 25), "deploy", packetsPerPool);
    for (double hz : rates)
        for (bool synchronous : phases) {
            Load load{cards.size(), hz, synchronous, seconds};
            std::vector<Figures> figures[paths];
            for (int r = 0; r < runs; ++r)
                for (int k = 0; k < paths; ++k) {
                    int p = (r + k) % paths;  // each path first in turn
                    if (only == "all" || only == pathOptions[p])
                        figures[p].push_back(runPath[p](cards, load));
                }
            report(load, figures);
        }
    return 0;
}
