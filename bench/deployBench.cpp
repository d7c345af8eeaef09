// The deployment load: N simulated cards, one channel each, triggered at R Hz with staggered or
// synchronous phases, 240 samples per reply, and three paths run one after the other in the same
// process: the floor (each card read by a thread of its own, no hand-over), UDP over loopback
// (the same readers sending each 1940-byte reply to one receiver on 127.0.0.1) and the library
// (its acquisition threads, one host receive thread above them). The cards stamp every read with
// the trigger it served and that trigger's time, so missed acquisitions and trigger-to-host
// latency come from the data itself, not from anybody's counters.
// Usage: deployBench [--quick] [--cards N] [--rate HZ] [--phase staggered|synchronous]
//                    [--seconds S] [--runs K] [--path floor|udp|library]
//   without --rate: 1 kHz and 10 kHz; without --phase: both; figures are medians of K runs;
//   --path runs that path alone (to profile it), without the ratios and targets.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "benchSupport.h"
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
    double p50 = 0, p99 = 0, p999 = 0;  // trigger to host, us
    double switches = 0;    // context switches per packet
};

struct Usage {
    double cpu;
    long switches;
    static Usage now()
    {
        rusage r;
        getrusage(RUSAGE_SELF, &r);
        return {processCpuSeconds(), r.ru_nvcsw + r.ru_nivcsw};
    }
};

// CPU and context switches over one measuring window.
struct Window {
    Usage start, end;
};

// Opens the window after the warm-up and closes it after the load's seconds.
Window measure(const Load &load)
{
    epicsThreadSleep(warmupSeconds);
    Window w;
    w.start = Usage::now();
    measuring = true;
    epicsThreadSleep(load.seconds);
    measuring = false;
    w.end = Usage::now();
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
    f.p50 = s.median * 1e-3;
    f.p99 = s.p99 * 1e-3;
    f.p999 = s.p999 * 1e-3;
    f.switches = double(w.end.switches - w.start.switches) / packets;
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
    Thread receiver("deployUdpRecv", receivePriority, [&] {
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
    Window w = measure(load);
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
    Thread receiver("deployRecv", receivePriority, [&] {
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
    Window w = measure(load);
    for (int c = 0; c < cards.size(); ++c)
        streamStop(cards[c].chnl);
    done = true;
    receiver.join();
    return figures(w, {&seen});
}

enum Path { floorRun, udpRun, libraryRun, paths };
const char *const pathNames[paths] = {"floor: each card read by its own thread",
                                      "UDP loopback, one receiver", "libtevraComm, one receive thread"};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Medians over the runs of each figure of one path, with the delivered share's range.
struct Medians {
    Figures m;
    double deliveredMin = 0, deliveredMax = 0;
};

Medians medians(const std::vector<Figures> &runs)
{
    auto of = [&](double Figures::*field) {
        std::vector<double> v;
        for (const Figures &f : runs)
            v.push_back(f.*field);
        return v;
    };
    Medians r;
    for (double Figures::*field : {&Figures::delivered, &Figures::missed, &Figures::cpuUs,
                                   &Figures::p50, &Figures::p99, &Figures::p999,
                                   &Figures::switches})
        r.m.*field = median(of(field));
    auto d = of(&Figures::delivered);
    r.deliveredMin = *std::min_element(d.begin(), d.end());
    r.deliveredMax = *std::max_element(d.begin(), d.end());
    return r;
}

std::string verdict(bool met, const std::string &by)
{
    return met ? "met" : "MISSED (" + by + ")";
}

void report(const Load &load, const std::vector<Figures> (&runs)[paths])
{
    Medians m[paths];
    bool all = true;
    for (int p = 0; p < paths; ++p) {
        all = all && !runs[p].empty();
        if (!runs[p].empty())
            m[p] = medians(runs[p]);
    }
    printf("\n%d cards x %.0f Hz, %s phases, %.1f s windows, medians of %zu run(s)\n", load.cards,
           load.hz, load.synchronous ? "synchronous" : "staggered", load.seconds,
           runs[all ? 0 : libraryRun].size());
    Table t({"path", "delivered (range)", "missed", "CPU/packet", "p50 / p99 / p99.9 trigger to host",
             "switches/packet", "CPU vs UDP", "CPU vs floor", "p99 vs UDP"});
    const Figures &udp = m[udpRun].m, &floor = m[floorRun].m;
    for (int p = 0; p < paths; ++p) {
        if (runs[p].empty())
            continue;
        const Figures &f = m[p].m;
        t.row({pathNames[p], fmt("%.2f %% (%.1f..%.1f)", f.delivered, m[p].deliveredMin, m[p].deliveredMax),
               fmt("%.0f", f.missed), fmt("%.2f us", f.cpuUs),
               fmt("%.1f / %.1f / %.1f us", f.p50, f.p99, f.p999), fmt("%.2f", f.switches),
               ratio(f.cpuUs / udp.cpuUs), ratio(f.cpuUs / floor.cpuUs), ratio(f.p99 / udp.p99)});
    }
    t.print();
    if (!all)
        return;
    const Figures &lib = m[libraryRun].m;
    printf("targets:\n");
    if (load.hz >= 10000) {
        double behind = floor.delivered - lib.delivered;
        printf("  delivered within 0.1 %% of the floor: %s\n",
               verdict(behind <= 0.1, fmt("%.2f %% behind", behind)).c_str());
        double share = (lib.cpuUs - floor.cpuUs) / (udp.cpuUs - floor.cpuUs);
        printf("  CPU per packet above the floor at most 1/4 of UDP's above it: %.2f us of %.2f us "
               "= %.2f, %s\n",
               lib.cpuUs - floor.cpuUs, udp.cpuUs - floor.cpuUs, share,
               verdict(share <= 0.25, fmt("%.2fx the allowance", share / 0.25)).c_str());
    } else {
        printf("  CPU per packet below UDP's: %.2f us against %.2f us, %s\n", lib.cpuUs, udp.cpuUs,
               verdict(lib.cpuUs < udp.cpuUs, ratio(lib.cpuUs / udp.cpuUs)).c_str());
    }
    printf("  p99 below UDP's: %.1f us against %.1f us, %s\n", lib.p99, udp.p99,
           verdict(lib.p99 < udp.p99, ratio(lib.p99 / udp.p99)).c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = quickMode(argc, argv);
    int n = int(optionValue(argc, argv, "--cards", quick ? 4 : 25));
    double seconds = optionValue(argc, argv, "--seconds", quick ? 0.2 : 2.0);
    int runs = int(optionValue(argc, argv, "--runs", quick ? 1 : 3));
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
    printMachine("Deployment load: simulated cards, one channel each, triggered; 240 samples per "
                 "reply (1920 data bytes, 1940-byte replies); the three paths one after another");
    StampedCards cards(std::min(n, 25), "deploy", packetsPerPool);
    for (double hz : rates)
        for (bool synchronous : phases) {
            Load load{cards.size(), hz, synchronous, seconds};
            std::vector<Figures> figures[paths];
            for (int r = 0; r < runs; ++r) {
                if (only == "all" || only == "floor")
                    figures[floorRun].push_back(floorPath(cards, load));
                if (only == "all" || only == "udp")
                    figures[udpRun].push_back(udpPath(cards, load));
                if (only == "all" || only == "library")
                    figures[libraryRun].push_back(libraryPath(cards, load));
            }
            report(load, figures);
        }
    return 0;
}
