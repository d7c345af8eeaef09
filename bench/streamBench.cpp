// End-to-end stream throughput: free-running simulated cards streaming 240-sample (1940-byte)
// replies through the library to a receive thread doing recv, a look at the header and free,
// for 1, 4 and 25 channels; beside it the transport the library replaces (the same replies as
// UDP datagrams over loopback), the floor (the simulated card's own read loop) and the best
// two-thread hand-over of one packet at a time (lock-free single-producer rings).
// Usage: streamBench [--quick] [--pool N] [--library-only]
//   --quick: short windows, for a smoke run; --pool: packets per channel (default 80);
//   --library-only: skip the two baselines; --channels N: only the run with N channels.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "benchSupport.h"
#include "kestProto.h"
#include "sis8300sim.h"
#include "tevraComm.h"
#include "tevraCommStats.h"

using namespace bench;

namespace {

// More than the stream queue's 62 slots plus the one the host holds: a channel whose replies
// the host cannot take fast enough then drops them at the full queue and keeps reading, instead
// of emptying its pool and pausing for 5 s (see --pool).
constexpr int defaultPool = 80;
constexpr int maxChannels = TEVRA_COMM_CHANNELS;
constexpr unsigned triggeredHz = 20000;  // the sustained run: every card triggered at this rate
constexpr const char *poolWait = "tevra: unable to allocate packet; I'll wait";

struct Durations {
    double warmup, window;
};

// What one run delivered over its measuring window.
struct Figures {
    const char *name;
    int channels;
    double seconds = 0;
    uint64_t packets = 0;
    uint64_t acquired = 0;     // reads the cards served (library runs)
    double cpu = 0;            // process CPU seconds
    double receiveCpu = 0;     // CPU seconds of the receive thread
    size_t poolWaits = 0;
    unsigned triggerHz = 0;    // 0: free-running cards
    double rate() const { return packets / seconds; }
    double cpuPerPacketUs() const { return cpu / packets * 1e6; }
    double receiveCpuPerPacketUs() const { return receiveCpu / packets * 1e6; }
};

// Counts delivered packets between two snapshots taken warmup seconds apart and window
// seconds apart; acquired() counts reads served by cards, when there are any.
Figures measure(const char *name, int channels, const Durations &d,
                const std::atomic<uint64_t> &delivered, pthread_t receiver,
                const std::function<uint64_t()> &acquired = [] { return uint64_t(0); })
{
    epicsThreadSleep(d.warmup);
    uint64_t t0 = nowNs(), p0 = delivered.load(), a0 = acquired();
    double c0 = processCpuSeconds(), r0 = threadCpuSeconds(receiver);
    epicsThreadSleep(d.window);
    uint64_t p1 = delivered.load(), a1 = acquired();
    double c1 = processCpuSeconds(), r1 = threadCpuSeconds(receiver);
    Figures f{name, channels};
    f.seconds = (nowNs() - t0) * 1e-9;
    f.packets = p1 - p0;
    f.acquired = a1 - a0;
    f.cpu = c1 - c0;
    f.receiveCpu = r1 - r0;
    return f;
}

// Counter written by one thread only.
void bump(std::atomic<uint64_t> &n) { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

// ---- the floor: the card's own read loop ----

Figures cardReadLoop(const Durations &d)
{
    sis8300SimAdd("/dev/bench-floor", "rate=0 calibration=0");
    sis8300sim::Card::find("/dev/bench-floor")->setUpForReads(dataBytes);
    int fd = open("/dev/bench-floor", O_RDWR);
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> done{false};
    uint8_t *buf = cardPackets(fd, 1).front();
    Thread reader("benchRead", acquisitionPriority, [&] {
        while (!done.load(std::memory_order_relaxed))
            if (pread(fd, buf, dataBytes, 0) == ssize_t(dataBytes))
                bump(reads);
    });
    Figures f = measure("card's own read loop (pread, no library)", 1, d, reads, reader.posix());
    f.receiveCpu = f.cpu;  // one thread does everything
    done = true;
    reader.join();
    close(fd);
    return f;
}

// ---- the transport replaced: UDP datagrams over loopback ----

Figures udpLoopback(const Durations &d)
{
    UdpReceiver link;
    const int rx = link.fd;
    const sockaddr_in addr = link.addr;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);

    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false};
    Thread receiver("benchUdpRecv", receivePriority, [&] {
        alignas(64) uint8_t buf[2048];
        unsigned sum = 0;
        while (!done.load(std::memory_order_relaxed)) {
            if (recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr) != ssize_t(replyBytes))
                continue;
            sum += reinterpret_cast<const KestReplyRec *>(buf)->nBytes;
            bump(received);
        }
        (void)sum;
    });
    Thread sender("benchUdpSend", acquisitionPriority, [&] {
        alignas(64) uint8_t buf[replyBytes] = {};
        writeUdpReplyHeader(buf, 0);
        while (!done.load(std::memory_order_relaxed))
            sendto(tx, buf, sizeof buf, 0, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    });
    Figures f = measure("UDP over loopback (sendto/recvfrom)", 1, d, received, receiver.posix());
    done = true;
    sender.join();
    receiver.join();
    close(tx);
    return f;
}

// ---- the best two-thread hand-over: lock-free single-producer rings ----

// A bounded ring with one producer and one consumer: each side writes only its own index, on
// a cache line of its own, and rereads the other's only when its copy says full or empty.
template <size_t slots>
class SpscRing {
public:
    bool push(void *p)
    {
        size_t h = head_.load(std::memory_order_relaxed);
        if (h - tailSeen_ == slots && h - (tailSeen_ = tail_.load(std::memory_order_acquire)) == slots)
            return false;
        buf_[h % slots] = p;
        head_.store(h + 1, std::memory_order_release);
        return true;
    }
    void *pop()
    {
        size_t t = tail_.load(std::memory_order_relaxed);
        if (t == headSeen_ && t == (headSeen_ = head_.load(std::memory_order_acquire)))
            return nullptr;
        void *p = buf_[t % slots];
        tail_.store(t + 1, std::memory_order_release);
        return p;
    }

private:
    alignas(64) std::atomic<size_t> head_{0};
    size_t tailSeen_ = 0;  // the producer's copy
    alignas(64) std::atomic<size_t> tail_{0};
    size_t headSeen_ = 0;  // the consumer's copy
    alignas(64) void *buf_[slots];
};

// Waits a little without a system call; a real-time thread that spins must still let a
// lower-priority thread on its core run now and then.
void backOff(unsigned &idle)
{
    constexpr unsigned spinsBeforeSleep = 4096;
    if (++idle < spinsBeforeSleep) {
        __builtin_ia32_pause();
        return;
    }
    idle = 0;
    timespec pause{0, 1000};
    nanosleep(&pause, nullptr);
}

// The acquisition thread reads the free-running card into a packet of a fixed pool and passes
// its address on a ring; the receive thread takes it, looks at its header and passes it back
// on a second ring. No lock and no system call but the read: the best a hand-over of one
// packet per call between two threads does here.
Figures handOver(const Durations &d)
{
    constexpr size_t ringSlots = 64, packets = 80;
    sis8300SimAdd("/dev/bench-handover", "rate=0 calibration=0");
    sis8300sim::Card::find("/dev/bench-handover")->setUpForReads(dataBytes);
    int fd = open("/dev/bench-handover", O_RDWR);
    const std::vector<uint8_t *> pool = cardPackets(fd, packets);
    auto full = std::make_unique<SpscRing<ringSlots>>();
    auto empty = std::make_unique<SpscRing<packets>>();
    for (uint8_t *p : pool) {
        writeUdpReplyHeader(p, 0);
        empty->push(p);
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false};
    Thread receiver("benchRingRecv", receivePriority, [&] {
        unsigned sum = 0, idle = 0;
        while (!done.load(std::memory_order_relaxed)) {
            auto *p = static_cast<const uint8_t *>(full->pop());
            if (!p) {
                backOff(idle);
                continue;
            }
            idle = 0;
            sum += reinterpret_cast<const KestReplyRec *>(p)->nBytes;
            empty->push(const_cast<uint8_t *>(p));
            bump(received);
        }
        (void)sum;
    });
    Thread reader("benchRingRead", acquisitionPriority, [&] {
        unsigned idle = 0;
        while (!done.load(std::memory_order_relaxed)) {
            auto *p = static_cast<uint8_t *>(empty->pop());
            if (!p) {
                backOff(idle);
                continue;
            }
            if (pread(fd, p + sizeof(KestReplyRec), dataBytes, 0) != ssize_t(dataBytes) ||
                !full->push(p))
                empty->push(p);  // the acquisition is dropped, as at a full stream queue
        }
    });
    Figures f = measure("two threads, lock-free rings (best hand-over)", 1, d, received,
                        receiver.posix());
    done = true;
    reader.join();
    receiver.join();
    close(fd);
    return f;
}

// ---- the library ----

class LibraryRuns {
public:
    explicit LibraryRuns(int packetsPerPool)
    {
        hostOpen();
        for (int c = 0; c < maxChannels; ++c)
            channels_.push_back(
                addChannel(c, "stream" + std::to_string(c), "rate=0 calibration=0", packetsPerPool));
        receiver_ = std::make_unique<Thread>("benchRecv", receivePriority, [this] { receive(); });
    }
    ~LibraryRuns()
    {
        done_ = true;
        receiver_->join();
    }

    // n channels streaming; triggerHz 0: free-running cards, else each triggered at that rate.
    Figures run(const char *name, int n, const Durations &d, unsigned triggerHz = 0)
    {
        StderrCapture messages;  // pool waits, counted below
        for (int c = 0; c < n; ++c) {
            channels_[size_t(c)].card->setRate(triggerHz);
            streamStart(c);
        }
        Figures f = measure(name, n, d, delivered_, receiver_->posix(), [&] {
            uint64_t sum = 0;
            for (int c = 0; c < n; ++c)
                sum += channels_[size_t(c)].card->acquisitions();
            return sum;
        });
        for (int c = 0; c < n; ++c)
            channels_[size_t(c)].card->setRate(stoppingRateHz);
        for (int c = 0; c < n; ++c)
            streamStop(c);
        f.poolWaits = StderrCapture::count(messages.text(), poolWait);
        f.triggerHz = triggerHz;
        if (triggerHz)  // triggers nobody waited for are not acquisitions: count the offered ones
            f.acquired = uint64_t(double(n) * triggerHz * f.seconds);
        return f;
    }

private:
    // The host's receive thread: recv, read the header, free.
    void receive()
    {
        unsigned sum = 0;
        while (!done_.load(std::memory_order_relaxed)) {
            LinkoraPkt pkt = io_ops.recv(1, 100);
            if (!pkt)
                continue;
            const auto *r = static_cast<const KestReplyRec *>(io_ops.bufptr(pkt));
            sum += r->nBytes + uint8_t(r->chnl);
            io_ops.free(pkt);
            bump(delivered_);
        }
        (void)sum;
    }

    std::vector<Channel> channels_;
    std::atomic<uint64_t> delivered_{0};
    std::atomic<bool> done_{false};
    std::unique_ptr<Thread> receiver_;
};

std::string delivered(const Figures &f)
{
    if (!f.acquired)
        return "-";
    return fmt(f.triggerHz ? "(%.1f%%)" : "%.1f%%", 100.0 * f.packets / f.acquired);
}

// Rates with ratios to the baselines, when they ran, and the verdict on the targets.
void printTable(const std::vector<Figures> &base, const std::vector<Figures> &lib)
{
    const Figures *floor = base.empty() ? nullptr : &base[0];
    const Figures *udp = base.empty() ? nullptr : &base[1];
    const Figures *ring = base.empty() ? nullptr : &base[2];
    // A triggered run delivers what its cards offer; only free-running runs meet the targets.
    auto against = [&](const Figures *b, const Figures &f) {
        return b && !f.triggerHz ? ratio(f.rate() / b->rate()) : "-";
    };
    auto floorRatio = [&](const Figures &f) {
        return floor && !f.triggerHz ? ratio(floor->rate() / f.rate()) : "-";
    };
    Table t({"path", "channels", "packets/s", "CPU/packet", "receive thread CPU/packet",
             "vs UDP", "vs hand-over", "card loop / this", "delivered of reads (triggers)",
             "pool waits"});
    auto row = [&](const Figures &f, std::string waits) {
        auto perPacket = [&](double us) { return f.packets ? fmt("%.2f us", us) : "-"; };
        t.row({f.name, std::to_string(f.channels), perSecond(f.rate()),
               perPacket(f.cpuPerPacketUs()), perPacket(f.receiveCpuPerPacketUs()),
               against(udp, f), against(ring, f), floorRatio(f), delivered(f), waits});
    };
    for (const Figures &f : base)
        row(f, "-");
    for (const Figures &f : lib)
        row(f, std::to_string(f.poolWaits));
    t.print();
    if (!udp)
        return;
    printf("\ntargets, one free-running channel: library >= 10x the UDP packet rate and >= half "
           "the best two-thread hand-over\n");
    for (const Figures &f : lib)
        if (!f.triggerHz && f.channels == 1)
            printf("  %s the UDP rate (%s), %s the hand-over's (%s)\n", against(udp, f).c_str(),
                   f.rate() >= 10 * udp->rate() ? "met" : "missed", against(ring, f).c_str(),
                   2 * f.rate() >= ring->rate() ? "met" : "missed");
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = quickMode(argc, argv);
    int packetsPerPool = int(optionValue(argc, argv, "--pool", defaultPool));
    bool baselines = !hasOption(argc, argv, "--library-only");
    int only = int(optionValue(argc, argv, "--channels", 0));
    Durations d = quick ? Durations{0.05, 0.2} : Durations{0.5, 3.0};
    becomeController();
    printMachine("Stream throughput: 240 samples per reply (1920 data bytes, 1940-byte replies), "
                 "free-running simulated cards (rate=0)");
    printf("window: %.1f s after %.1f s of warm-up per run; pools of %d packets per channel\n\n",
           d.window, d.warmup, packetsPerPool);

    std::vector<Figures> base;
    if (baselines) {
        base.push_back(cardReadLoop(d));
        base.push_back(udpLoopback(d));
        base.push_back(handOver(d));
    }
    std::vector<Figures> lib;
    {
        LibraryRuns library(packetsPerPool);
        for (int n : {1, 4, 25})
            if (!only || n == only)
                lib.push_back(library.run("libtevraComm recv+free", n, d));
        if (!only || only == maxChannels)
            lib.push_back(library.run("libtevraComm recv+free, cards triggered at 20 kHz",
                                      maxChannels, d, triggeredHz));
    }
    printTable(base, lib);
    return 0;
}
