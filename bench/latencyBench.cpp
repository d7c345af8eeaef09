// Latencies through the library on simulated cards: from a card's trigger to the host's recv
// returning that acquisition (beside the card's own trigger-to-read time), from a stop request
// to its return while the channel is blocked in its read, and the round trip of a status query
// with its reply and free.
// Usage: latencyBench [--quick]   (--quick: small counts, for a smoke run)
// SPDX-License-Identifier: MIT
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "benchSupport.h"
#include "sis8300sim.h"
#include "tevraComm.h"

using namespace bench;

namespace {

constexpr unsigned triggerHz = 20000;
constexpr uint64_t triggerPeriodNs = 1000000000u / triggerHz;
constexpr double stopSettleSeconds = 0.001;  // lets the started thread block in its read
constexpr double stopRetryFallback = 0.5;    // a stop this slow waited for the 1 s retry

struct Counts {
    size_t triggers, stops, queries;
};

double us(double ns) { return ns * 1e-3; }

// Trigger to recv. The card serves one read per trigger and the channel only reads kind 0,
// so packet i is the card's acquisition base + i + 1; when the card has already served the
// next one by the time the host looks, the packet's trigger lies that many periods earlier.
struct TriggerLatency {
    Summary s;
    size_t late = 0;      // the card was ahead when the host looked (estimated from the period)
    uint64_t lost = 0;    // acquisitions that never reached the host
};

TriggerLatency triggerToRecv(const Channel &ch, size_t count)
{
    std::vector<double> ns;
    ns.reserve(count);
    TriggerLatency r;
    uint64_t base = ch.card->acquisitions();
    std::atomic<bool> done{false};
    std::atomic<size_t> collected{0};
    std::atomic<uint64_t> received{0};
    Thread receiver("benchRecv", receivePriority, [&] {
        for (uint64_t i = 0; !done.load(std::memory_order_relaxed);) {
            LinkoraPkt pkt = io_ops.recv(1, 100);
            uint64_t now = nowNs();
            if (!pkt)
                continue;
            received.fetch_add(1, std::memory_order_relaxed);
            if (ns.size() == count) {  // enough: keep freeing until the stream stops
                io_ops.free(pkt);
                continue;
            }
            uint64_t a1 = ch.card->acquisitions();
            uint64_t trigger = ch.card->lastTriggerNs();
            uint64_t a2 = ch.card->acquisitions();
            io_ops.free(pkt);
            uint64_t mine = base + ++i;
            if (a1 != a2 || a1 < mine)
                continue;  // the card moved on while it was asked
            if (a1 > mine) {
                trigger -= (a1 - mine) * triggerPeriodNs;
                ++r.late;
            }
            ns.push_back(double(now - trigger));
            collected.store(ns.size(), std::memory_order_release);
        }
    });
    streamStart(ch.chnl);
    while (collected.load(std::memory_order_acquire) < count)
        epicsThreadSleep(0.01);
    streamStop(ch.chnl);
    epicsThreadSleep(0.05);  // the receiver takes what is still queued
    done = true;
    receiver.join();
    uint64_t acquired = ch.card->acquisitions() - base;
    r.lost = acquired - received.load();
    r.s = summarize(ns);
    return r;
}

// The floor: a thread of the acquisition threads' priority reading the card directly.
Summary cardTriggerToRead(size_t count)
{
    const char *path = "/dev/bench-latency-floor";
    sis8300SimAdd(path, "rate=20000 calibration=0");
    sis8300sim::Card *card = sis8300sim::Card::find(path);
    card->setUpForReads(dataBytes);
    std::vector<double> ns;
    ns.reserve(count);
    Thread reader("benchRead", acquisitionPriority, [&] {
        int fd = open(path, O_RDWR);
        uint8_t *buf = cardPackets(fd, 1).front();
        while (ns.size() < count)
            if (pread(fd, buf, dataBytes, 0) == ssize_t(dataBytes))
                ns.push_back(double(nowNs() - card->lastTriggerNs()));
        close(fd);
    });
    reader.join();
    return summarize(ns);
}

// Stop of a channel blocked in its read: each stop follows a start.
Summary stopLatency(const Channel &ch, size_t count, size_t &fallbacks)
{
    ch.card->holdTrigger(true);
    std::vector<double> ns;
    ns.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        streamStart(ch.chnl);
        epicsThreadSleep(stopSettleSeconds);
        uint64_t t0 = nowNs();
        streamStop(ch.chnl);
        ns.push_back(double(nowNs() - t0));
    }
    ch.card->holdTrigger(false);
    fallbacks = 0;
    for (double v : ns)
        fallbacks += v > stopRetryFallback * 1e9;
    return summarize(ns);
}

// Status query with a reply, then free.
Summary queryRoundTrip(const Channel &ch, size_t count, size_t &failed)
{
    std::vector<double> ns;
    ns.reserve(count);
    failed = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t t0 = nowNs();
        LinkoraPkt reply = statusQuery(ch.chnl);
        io_ops.free(reply);
        ns.push_back(double(nowNs() - t0));
        failed += !reply;
    }
    return summarize(ns);
}

std::vector<std::string> usRow(const char *what, const Summary &s, const char *target,
                               const char *verdict)
{
    return {what, std::to_string(s.n), fmt("%.1f us", us(s.median)), fmt("%.1f us", us(s.p99)),
            fmt("%.1f us", us(s.max)), target, verdict};
}

}  // namespace

int main(int argc, char **argv)
{
    Counts n = quickMode(argc, argv) ? Counts{2000, 20, 1000} : Counts{100000, 1000, 100000};
    becomeController();
    printMachine("Latency: one simulated card triggered at 20 kHz, 240 samples per reply; "
                 "stops of a channel blocked in its read; status queries");
    hostOpen();
    Channel streaming = addChannel(0, "latency", "rate=20000 calibration=0", 40);
    Channel blocked = addChannel(1, "stop", "rate=1000 calibration=0", 40);

    Summary floor = cardTriggerToRead(n.triggers);
    TriggerLatency toRecv = triggerToRecv(streaming, n.triggers);
    size_t fallbacks = 0, failed = 0;
    Summary stop = stopLatency(blocked, n.stops, fallbacks);
    Summary query = queryRoundTrip(blocked, n.queries, failed);

    printf("\n");
    Table t({"latency", "samples", "median", "p99", "max", "target", "verdict"});
    t.row(usRow("card trigger to its own read's return (no library)", floor, "-", "-"));
    t.row(usRow("card trigger to the host's recv returning it", toRecv.s, "median < 20 us",
                us(toRecv.s.median) < 20 ? "met" : "missed"));
    t.row(usRow("stop request of a channel blocked in its read", stop, "median < 1000 us",
                us(stop.median) < 1000 ? "met" : "missed"));
    t.row(usRow("status query with reply, then free", query, "-", "-"));
    t.print();
    printf("\ntrigger to recv: %zu of %zu packets found the card one trigger or more ahead "
           "(their trigger taken from the period); %llu acquisitions not delivered\n",
           toRecv.late, toRecv.s.n, (unsigned long long)toRecv.lost);
    printf("stops that needed the 1 s retry: %zu of %zu; status queries refused: %zu\n", fallbacks,
           stop.n, failed);
    return 0;
}
