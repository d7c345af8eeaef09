// End-to-end stream throughput: free-running simulated cards streaming 240-sample (1940-byte)
// replies through the library to a receive thread doing recv, a look at the header and free,
// for 1, 4 and 25 channels; beside it the transport the library replaces (the same replies as
// UDP datagrams over loopback) and the floor (the simulated card's own read loop).
// Usage: streamBench [--quick] [--pool N] [--library-only]
//   --quick: short windows, for a smoke run; --pool: packets per channel (default 80);
//   --library-only: skip the two baselines; --channels N: only the run with N channels.
#include <arpa/inet.h>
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

using namespace bench;

namespace {

// More than the stream queue's 62 slots plus the one the host holds: a channel whose replies
// the host cannot take fast enough then drops them at the full queue and keeps reading, instead
// of emptying its pool and pausing for 5 s (see --pool).
constexpr int defaultPool = 80;
constexpr int maxChannels = 25;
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
    int fd = open("/dev/bench-floor", O_RDWR);
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> done{false};
    alignas(64) static uint8_t buf[2048];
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
    // A triggered run delivers what its cards offer; only free-running runs meet the targets.
    auto vsUdp = [&](const Figures &f) {
        return udp && !f.triggerHz ? ratio(f.rate() / udp->rate()) : "-";
    };
    auto floorRatio = [&](const Figures &f) {
        return floor && !f.triggerHz ? ratio(floor->rate() / f.rate()) : "-";
    };
    Table t({"path", "channels", "packets/s", "CPU/packet", "receive thread CPU/packet",
             "vs UDP", "card loop / this", "delivered of reads (triggers)", "pool waits"});
    auto row = [&](const Figures &f, std::string waits) {
        auto perPacket = [&](double us) { return f.packets ? fmt("%.2f us", us) : "-"; };
        t.row({f.name, std::to_string(f.channels), perSecond(f.rate()),
               perPacket(f.cpuPerPacketUs()), perPacket(f.receiveCpuPerPacketUs()),
               vsUdp(f), floorRatio(f), delivered(f), waits});
    };
    for (const Figures &f : base)
        row(f, "-");
    for (const Figures &f : lib)
        row(f, std::to_string(f.poolWaits));
    t.print();
    if (!udp)
        return;
    printf("\ntargets: library >= 10x the UDP packet rate; card's own read loop <= 2x the "
           "library's rate\n");
    for (const Figures &f : lib)
        if (!f.triggerHz)
            printf("  %2d channel(s): %s the UDP rate (%s), card loop / library %s (%s)\n",
                   f.channels, vsUdp(f).c_str(), f.rate() >= 10 * udp->rate() ? "met" : "missed",
                   floorRatio(f).c_str(), floor->rate() <= 2 * f.rate() ? "met" : "missed");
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
