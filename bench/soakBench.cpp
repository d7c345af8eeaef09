// Hours at the deployment load: N simulated cards, one channel each, triggered at R Hz with
// staggered phases, streamed through the library to one host receive thread for a given time.
// Every few seconds the host's counts, the library's counters and the cards' own trigger numbers
// are checked against each other, and every stop of a channel accounts for its streaming span
// exactly: each trigger from the span's first read to its last was received, dropped (stream
// queue full or closed), discarded by a close of the stream socket or never read (no read was
// waiting when it fired), once. Now and then one channel is stopped and started, the stream
// socket is closed and reopened while the channels stream, or every channel is stopped with the
// host not receiving and the socket closed on the packets still queued.
// Prints a line a minute (latency percentiles, RSS, descriptors) and a summary at the end.
// Usage: soakBench [--quick] [--cards N] [--rate HZ] [--seconds S | --minutes M | --hours H]
//                  [--accounting-only] [--svg FILE]
//   default 25 cards x 10 kHz for 10 minutes (--quick: 2 cards x 1 kHz for 3 s, accounting
//   only); exit status 1 when the accounting fails and, without --accounting-only, also when
//   memory or descriptors grew after the warm-up.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "benchSupport.h"
#include "kestProto.h"
#include "soakFigures.h"
#include "streamAccounts.h"
#include "tevraComm.h"
#include "tevraCommStats.h"
#include "tevraKest.h"

using namespace bench;
using sis8300sim::ReadStamp;
using sis8300sim::Served;

namespace {

constexpr int packetsPerPool = 40;     // fewer than the stream queue's 62 slots
// The running checks, and the events (a restart, a close or a stop of every channel): this
// often, or more often in short runs, so that each event comes twice.
constexpr double checkSeconds = 5;
constexpr double eventSeconds = 10;
constexpr double eventsAtLeast = 6;
constexpr double minuteSeconds = 60;
// Memory and descriptors are compared from the end of the warm-up on: a minute, or longer
// where the simulated cards' access logs (65536 entries each, filled a page at a time) take
// longer to fill at the rate, but at most half the run.
constexpr double warmupSeconds = 60;
constexpr double accessLogEntries = 65536;
double warmup(double hz, double seconds)
{
    return std::min(seconds / 2, std::max(warmupSeconds, 1.5 * accessLogEntries / hz));
}
constexpr double quietPauseSeconds = 0.002;  // the host's pause before a close with packets queued
constexpr uint64_t rssSlackBytes = 1 << 20;
constexpr uint64_t none = ~uint64_t(0);
// A running check loads the host's count and the library's counters one after the other while
// packets move: a few may be counted by the host and not yet by the library.
constexpr uint64_t countersSlack = 4;
constexpr size_t maxFailures = 100;  // the first ones tell; a broken count repeats every check

// ---- what the host saw --------------------------------------------------------------------

// One channel's stream as the receive thread sees it: counts of the current span (reset by the
// controller once the channel has stopped and drained) and the latest trigger ever received.
struct Seen {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> first{none}, last{none};  // trigger numbers received in the span
    std::atomic<uint64_t> repeated{0};              // a trigger not after the one before it
    uint64_t latest = none;                         // the receive thread's alone
};

// The host: one receive thread above the acquisition threads, taking every stream packet,
// checking it, noting its trigger and the latency from that trigger into this minute's bins.
class Host {
public:
    explicit Host(int cards) : seen_(size_t(cards))
    {
        thread_ = std::make_unique<Thread>("soakRecv", receivePriority, [this] { receive(); });
    }
    ~Host()
    {
        done_ = true;
        thread_->join();
    }
    Seen &seen(int c) { return seen_[size_t(c)]; }
    uint64_t malformed() const { return malformed_.load(); }

    // The host stops taking packets (and is known to have stopped) or takes them again.
    void pause(bool on)
    {
        paused_ = on;
        while (on && !pausedAck_.load())
            epicsThreadSleep(0.0002);
    }

    // This minute's latencies; the receive thread goes on with the other set of bins.
    Histogram endMinute()
    {
        int was = current_.load();
        current_ = 1 - was;
        while (inUse_.load(std::memory_order_acquire) != 1 - was)
            epicsThreadSleep(0.0002);
        Histogram h = minute_[was];
        minute_[was].clear();
        return h;
    }

private:
    void receive()
    {
        while (!done_.load(std::memory_order_relaxed)) {
            int bins = current_.load();
            inUse_.store(bins, std::memory_order_release);
            if (paused_.load(std::memory_order_relaxed)) {
                pausedAck_ = true;
                epicsThreadSleep(0.0002);
                continue;
            }
            pausedAck_ = false;
            LinkoraPkt pkt = io_ops.recv(1, 100);
            if (!pkt) {
                epicsThreadSleep(0.0002);  // the socket is closed for a moment
                continue;
            }
            note(static_cast<const KestReplyRec *>(io_ops.bufptr(pkt)), minute_[bins]);
            io_ops.free(pkt);
        }
    }

    void note(const KestReplyRec *reply, Histogram &bins)
    {
        uint64_t now = nowNs();
        if (reply->chnl < 0 || size_t(reply->chnl) >= seen_.size() ||
            reply->nBytes != htons(replyBytes)) {
            ++malformed_;
            return;
        }
        ReadStamp st;
        memcpy(&st, reply->data, sizeof st);
        bins.add(now - st.triggerNs);
        Seen &s = seen_[size_t(reply->chnl)];
        if (s.latest != none && st.trigger <= s.latest)
            ++s.repeated;
        s.latest = st.trigger;
        if (s.first.load(std::memory_order_relaxed) == none)
            s.first = st.trigger;
        s.last = st.trigger;
        s.received.fetch_add(1, std::memory_order_relaxed);
    }

    std::vector<Seen> seen_;
    std::atomic<uint64_t> malformed_{0};
    std::atomic<bool> done_{false}, paused_{false}, pausedAck_{false};
    std::atomic<int> current_{0}, inUse_{0};
    Histogram minute_[2];
    std::unique_ptr<Thread> thread_;
};

// ---- what the library counts --------------------------------------------------------------

using streamaccounts::Counts;

Counts library(int chnl) { return streamaccounts::countsOf(unsigned(chnl)); }

// ---- accounting ---------------------------------------------------------------------------

// Acquisitions of accounted spans (or, for a running span, as far as they can be told yet).
struct Tally {
    uint64_t offered = 0, reads = 0, received = 0, dropped = 0, discarded = 0, neverRead = 0;
    void add(const Tally &t)
    {
        offered += t.offered, reads += t.reads, received += t.received, dropped += t.dropped;
        discarded += t.discarded, neverRead += t.neverRead;
    }
};

// One channel's current span: the library's counts when it began, the packets a close found
// queued with the channel stopped, and whether the socket was closed while it streamed.
struct Span {
    Counts base;
    uint64_t queuedAtClose = 0;
    bool liveClose = false;
};

class Accounts {
public:
    Accounts(const StampedCards &cards, Host &host) : cards_(cards), host_(host)
    {
        for (int c = 0; c < cards.size(); ++c)
            spans_.push_back({library(c)});
    }

    // A running check: counts only grow, and whatever the host and the library count of the
    // current span lies within what the card served.
    void check(int c)
    {
        Seen &seen = host_.seen(c);
        uint64_t received = seen.received.load();
        Counts lib = library(c);
        Served card = cards_[c].card->served();
        const Span &span = spans_[size_t(c)];
        Tally t = counted(span, lib);
        if (lib.reads < span.base.reads || lib.dropped < span.base.dropped ||
            lib.discarded < span.base.discarded)
            fail(c, "a library counter went back");
        if (t.reads > card.reads)
            fail(c, "the library counted more reads than the card served");
        uint64_t accounted = streamaccounts::since(lib, span.base).accounted(received);
        if (accounted > t.reads + countersSlack)
            fail(c, "received, dropped and discarded add up to more than the reads");
        if (t.reads > accounted + lib.size)
            fail(c, "more acquisitions in flight than the pool holds");
        checkSeen(c, card);
    }

    // Ends channel c's span once it has stopped and its packets are back: every trigger the
    // card served in it counted once.
    void close(int c)
    {
        waitDrained(c);
        Seen &seen = host_.seen(c);
        Span &span = spans_[size_t(c)];
        Served card = cards_[c].card->takeServed();
        checkSeen(c, card);
        Counts lib = library(c);
        Tally t = counted(span, lib);
        t.offered = card.reads ? card.last - card.first + 1 : 0;
        t.neverRead = t.offered - card.reads;
        t.received = seen.received.exchange(0);
        seen.first = none;
        seen.last = none;
        if (t.reads != card.reads)
            fail(c, fmt("the library counted %llu reads, the card served %llu",
                        (unsigned long long)t.reads, (unsigned long long)card.reads));
        uint64_t counted = streamaccounts::since(lib, span.base).accounted(t.received);
        if (counted > t.reads)
            fail(c, fmt("%llu acquisitions counted twice", (unsigned long long)(counted - t.reads)));
        if (counted < t.reads)
            fail(c, fmt("%llu acquisitions unaccounted for", (unsigned long long)(t.reads - counted)));
        if (span.liveClose ? t.discarded < span.queuedAtClose : t.discarded != span.queuedAtClose)
            fail(c, fmt("the library counted %llu discarded, the close found %llu queued",
                        (unsigned long long)t.discarded, (unsigned long long)span.queuedAtClose));
        total_.add(t);
        span = Span{lib};
    }

    void queuedAtClose(int c, unsigned packets) { spans_[size_t(c)].queuedAtClose += packets; }
    void closedWhileStreaming()
    {
        for (Span &s : spans_)
            s.liveClose = true;
    }

    // Accounted spans and, as far as they can be told, the running ones.
    Tally sofar() const
    {
        Tally t = total_;
        for (int c = 0; c < cards_.size(); ++c) {
            Served card = cards_[c].card->served();
            Counts lib = library(c);
            const Span &span = spans_[size_t(c)];
            Tally r = counted(span, lib);
            r.offered = card.reads ? card.last - card.first + 1 : 0;
            r.neverRead = r.offered - card.reads;
            r.received = host_.seen(c).received.load();
            t.add(r);
        }
        return t;
    }
    const Tally &total() const { return total_; }
    const std::vector<std::string> &failures() const { return failures_; }
    void fail(const std::string &what)
    {
        if (failures_.size() < maxFailures)
            failures_.push_back(what);
    }

private:
    // What the library counted of a span so far.
    static Tally counted(const Span &span, const Counts &lib)
    {
        Counts d = streamaccounts::since(lib, span.base);
        Tally t;
        t.reads = d.reads;
        t.dropped = d.dropped;
        t.discarded = d.discarded;
        return t;
    }

    void fail(int c, const std::string &what) { fail(fmt("channel %d: %s", c, what.c_str())); }

    // The triggers the host received in a span lie within what the card served, in order.
    void checkSeen(int c, const Served &card)
    {
        Seen &seen = host_.seen(c);
        uint64_t first = seen.first.load(), last = seen.last.load();
        if (seen.repeated.load() != 0)
            fail(c, "a trigger received twice or out of order");
        if (first != none && (card.reads == 0 || first < card.first || last > card.last))
            fail(c, "a trigger received that the card did not serve in this span");
    }

    // The channel's packets have left the stream queue and the host's hands.
    void waitDrained(int c)
    {
        for (int i = 0; i < 10000; ++i) {
            Counts lib = library(c);
            if (lib.queued == 0 && lib.held == 0)
                return;
            epicsThreadSleep(0.001);
        }
        fail(c, "its packets never came back from the stream queue");
    }

    const StampedCards &cards_;
    Host &host_;
    std::vector<Span> spans_;
    Tally total_;
    std::vector<std::string> failures_;
};

// ---- the process ---------------------------------------------------------------------------

struct Process {
    uint64_t rss;
    int fds;
};

Process process()
{
    Process p{0, 0};
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        if (fscanf(f, "%lu %lu", &size, &resident) == 2)
            p.rss = uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
        fclose(f);
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            p.fds += e->d_name[0] != '.';
        closedir(d);
        --p.fds;  // the directory's own
    }
    return p;
}

double mib(uint64_t bytes) { return double(bytes) / (1 << 20); }

// ---- the load and its events --------------------------------------------------------------

class Soak {
public:
    Soak(int cards, double hz) : cards_(cards, "soak", packetsPerPool), host_(cards), accounts_(cards_, host_)
    {
        cards_.trigger(hz, false);
    }

    void startAll()
    {
        for (int c = 0; c < cards_.size(); ++c)
            start(c);
    }
    void stopAll()
    {
        for (int c = 0; c < cards_.size(); ++c)
            stop(c);
    }
    void accountAll()
    {
        for (int c = 0; c < cards_.size(); ++c)
            accounts_.close(c);
    }

    void checkAll()
    {
        for (int c = 0; c < cards_.size(); ++c)
            accounts_.check(c);
        if (host_.malformed())
            accounts_.fail(fmt("%llu malformed stream packets", (unsigned long long)host_.malformed()));
    }

    // The events in turn: one channel stopped and started, the stream socket closed and
    // reopened while streaming, every channel stopped and the socket closed on queued packets.
    void event()
    {
        switch (events_++ % 3) {
        case 0: restartOne(); break;
        case 1: closeWhileStreaming(); break;
        default: closeQuiet(); break;
        }
    }

    // Stops every channel and accounts for their last spans; every packet must be back.
    void finish()
    {
        stopAll();
        accountAll();
        for (int c = 0; c < cards_.size(); ++c) {
            Counts lib = library(c);
            if (lib.free != lib.size)
                accounts_.fail(fmt("channel %d: %u of %u packets back in the pool", c, lib.free, lib.size));
        }
        checkAll();
    }

    Host &host() { return host_; }
    Accounts &accounts() { return accounts_; }
    unsigned restarts = 0, liveCloses = 0, quietCloses = 0;

private:
    void start(int c)
    {
        if (streamStart(cards_[c].chnl) != 0)
            accounts_.fail(fmt("channel %d: a start was refused", c));
    }
    void stop(int c)
    {
        if (streamStop(cards_[c].chnl) != 0)
            accounts_.fail(fmt("channel %d: a stop was refused", c));
    }

    void restartOne()
    {
        int c = int(restarts++ % unsigned(cards_.size()));
        stop(c);
        accounts_.close(c);
        start(c);
    }

    void closeWhileStreaming()
    {
        accounts_.closedWhileStreaming();
        if (io_ops.close(1) != 0)
            accounts_.fail("the stream socket did not close");
        epicsThreadSleep(0.001);
        reopen();
        ++liveCloses;
    }

    // With the host not receiving, the channels stop with packets queued; the close frees
    // them, each one discarded.
    void closeQuiet()
    {
        host_.pause(true);
        epicsThreadSleep(quietPauseSeconds);
        stopAll();
        for (int c = 0; c < cards_.size(); ++c)
            accounts_.queuedAtClose(c, library(c).queued);
        if (io_ops.close(1) != 0)
            accounts_.fail("the stream socket did not close");
        reopen();
        host_.pause(false);
        accountAll();
        startAll();
        ++quietCloses;
    }

    void reopen()
    {
        if (io_ops.open(TEVRA_KEST_STRM_PORT) != 1)
            accounts_.fail("the stream socket did not reopen");
    }

    StampedCards cards_;
    Host host_;
    Accounts accounts_;
    unsigned events_ = 0;
};

// ---- figures ------------------------------------------------------------------------------

struct Options {
    int cards;
    double hz, seconds;
    bool accountingOnly;
    const char *svg;
};

Options options(int argc, char **argv)
{
    bool quick = quickMode(argc, argv);
    Options o;
    o.cards = std::min(25, std::max(1, int(optionValue(argc, argv, "--cards", quick ? 2 : 25))));
    o.hz = optionValue(argc, argv, "--rate", quick ? 1000 : 10000);
    o.seconds = optionValue(argc, argv, "--seconds", 0);
    o.seconds += 60 * optionValue(argc, argv, "--minutes", 0);
    o.seconds += 3600 * optionValue(argc, argv, "--hours", 0);
    if (o.seconds <= 0)
        o.seconds = quick ? 3 : 600;
    o.accountingOnly = quick || hasOption(argc, argv, "--accounting-only");
    o.svg = optionText(argc, argv, "--svg", nullptr);
    return o;
}

void printMinute(const Minute &m)
{
    printf("%6.1f  %10llu %10llu %8llu %8llu %8llu   %6.0f %7.0f %7.0f %7.0f   %7.1f %4d\n",
           m.minutes, (unsigned long long)m.offered, (unsigned long long)m.received,
           (unsigned long long)m.dropped, (unsigned long long)m.discarded,
           (unsigned long long)m.neverRead, m.p50, m.p99, m.p999, m.max, mib(m.rss), m.fds);
    fflush(stdout);
}

// One minute's figures from the running totals at its start and end.
Minute minute(double minutes, const Tally &from, const Tally &to, const Histogram &h, Process p)
{
    Minute m;
    m.minutes = minutes;
    m.offered = to.offered - from.offered;
    m.received = to.received - from.received;
    m.dropped = to.dropped - from.dropped;
    m.discarded = to.discarded - from.discarded;
    m.neverRead = to.neverRead - from.neverRead;
    m.p50 = h.percentile(0.5);
    m.p99 = h.percentile(0.99);
    m.p999 = h.percentile(0.999);
    m.max = h.maxUs();
    m.rss = p.rss;
    m.fds = p.fds;
    return m;
}

double percent(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0; }

void summary(const Tally &t, const Histogram &all, Process start, Process warm, Process end,
             double seconds, const Soak &soak)
{
    auto n = [](uint64_t v) { return (unsigned long long)v; };
    printf("\nsoak: %.0f s; stream socket closed while streaming %u times, with the channels "
           "stopped %u times; %u single-channel restarts\n",
           seconds, soak.liveCloses, soak.quietCloses, soak.restarts);
    printf("  offered      %12llu  (triggers from each streaming span's first read to its last)\n",
           n(t.offered));
    printf("  received     %12llu  %8.4f %%\n", n(t.received), percent(t.received, t.offered));
    printf("  dropped      %12llu  %8.4f %%  (stream queue full or closed)\n", n(t.dropped),
           percent(t.dropped, t.offered));
    printf("  discarded    %12llu  %8.4f %%  (queued when the stream socket closed)\n",
           n(t.discarded), percent(t.discarded, t.offered));
    printf("  never read   %12llu  %8.4f %%  (no read waiting at the trigger)\n", n(t.neverRead),
           percent(t.neverRead, t.offered));
    printf("  read by the library %llu = received + dropped + discarded; offered = read + never read\n",
           n(t.reads));
    printf("  trigger to host: p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us over %llu packets\n",
           all.percentile(0.5), all.percentile(0.99), all.percentile(0.999), all.maxUs(),
           n(all.count()));
    printf("  RSS: %.1f MiB at the start, %.1f MiB after the warm-up, %.1f MiB at the end\n",
           mib(start.rss), mib(warm.rss), mib(end.rss));
    printf("  open descriptors: %d at the start, %d after the warm-up, %d at the end\n", start.fds,
           warm.fds, end.fds);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o = options(argc, argv);
    becomeController();
    printMachine(fmt("Soak: %d simulated cards x %.0f Hz, staggered, 240 samples per reply, for "
                     "%.0f s",
                     o.cards, o.hz, o.seconds)
                     .c_str());
    Process start = process();
    Soak soak(o.cards, o.hz);
    soak.startAll();
    printf("%6s  %10s %10s %8s %8s %8s   %6s %7s %7s %7s   %7s %4s\n", "minute", "offered",
           "received", "dropped", "discard", "notread", "p50us", "p99us", "p99.9us", "maxus",
           "RSS MiB", "fds");

    const uint64_t t0 = nowNs();
    auto elapsed = [&] { return double(nowNs() - t0) * 1e-9; };
    const double eventEvery = std::min(eventSeconds, o.seconds / (eventsAtLeast + 0.5));
    const double checkEvery = std::min(checkSeconds, eventEvery / 2);
    double nextCheck = checkEvery, nextEvent = eventEvery, nextMinute = minuteSeconds;
    Process warm = start;
    bool warmTaken = false;
    Tally minuteStart;
    Histogram all;
    std::vector<Minute> minutes;
    auto endMinute = [&](double at) {
        Histogram h = soak.host().endMinute();
        all.merge(h);
        Tally now = soak.accounts().sofar();
        minutes.push_back(minute(at / 60, minuteStart, now, h, process()));
        printMinute(minutes.back());
        minuteStart = now;
    };
    const double warmedUp = warmup(o.hz, o.seconds);
    for (double t = elapsed(); t < o.seconds; t = elapsed()) {
        epicsThreadSleep(0.05);
        if (!warmTaken && t >= warmedUp) {
            warm = process();
            warmTaken = true;
        }
        if (t >= nextCheck) {
            soak.checkAll();
            nextCheck += checkEvery;
        }
        if (t >= nextEvent) {
            soak.event();
            nextEvent += eventEvery;
        }
        if (t >= nextMinute) {
            endMinute(t);
            nextMinute += minuteSeconds;
        }
    }
    soak.finish();
    double seconds = elapsed();
    if (seconds - (nextMinute - minuteSeconds) > 1)
        endMinute(seconds);
    Process end = process();
    summary(soak.accounts().total(), all, start, warm, end, seconds, soak);

    std::vector<std::string> failures = soak.accounts().failures();
    if (!o.accountingOnly) {
        if (end.fds != warm.fds)
            failures.push_back(fmt("open descriptors went from %d to %d", warm.fds, end.fds));
        if (end.rss > warm.rss + rssSlackBytes)
            failures.push_back(fmt("RSS grew from %.1f to %.1f MiB", mib(warm.rss), mib(end.rss)));
    }
    if (o.svg && writeSoakSvg(o.svg, minutes) != 0)
        failures.push_back(fmt("could not write %s", o.svg));
    for (const std::string &f : failures)
        printf("  FAILED: %s\n", f.c_str());
    printf("soak: %s\n", failures.empty() ? "every acquisition accounted for" : "FAILED");
    fflush(stdout);
    _exit(failures.empty() ? 0 : 1);  // acquisition threads live on; no destructors
}
