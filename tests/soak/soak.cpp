// Soak: four simulated cards stream, free-running and triggered, for a bounded time while a
// control thread starts, stops, changes sample counts, sets simulation amplitudes, queries
// status and closes and reopens the stream socket (with the channels stopped, and while they
// stream), a second thread starts and stops one channel at the same time as its own, and the
// host sometimes holds its packets and waits in long receives.
// At the end every packet must be back in its pool, every stop must have returned, and each
// card's acquisitions must add up to what the host received and what the library let go.
// Usage: soak [seconds] (default 60). Exit status 0 when every check holds.
// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "epicsEvent.h"
#include "epicsThread.h"
#include "sis8300sim.h"
#include "sis8300simCard.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraChannelsPriv.h"
#include "streamAccounts.h"
#include "tevraCommStats.h"
#include "tevraKest.h"

// Lets sanitizer reports reach the real standard error while the library's is captured.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Threads: the host's receive thread runs above the acquisition threads (EPICS 90, real-time
// as root), so free-running cards cannot starve it; control and watchdog above that.
constexpr unsigned receivePriority = 95;
constexpr unsigned controlPriority = 97;
constexpr unsigned watchdogPriority = 98;
constexpr double stopLimitSeconds = 10.0;
// Pools stay below the stream queue's 62 slots per priority, so a free-running thread whose
// host falls behind runs out of packets and sleeps instead of spinning at real-time priority.
constexpr int freeRunningPool = 60;  // room for the host's wake-up latency
constexpr int triggeredPool = 20;

struct Channel {
    const char *options;
    bool calibration;
    int pool;
    Tevra digi = nullptr;
    sis8300sim::Card *card = nullptr;
    std::atomic<long> delivered{0};
    long discardedAtClose = 0;  // queued when the stream socket closed; freed by the close
};
Channel channels[] = {
    {"rate=0", true, freeRunningPool},
    {"rate=20000 calibration=0", false, triggeredPool},
    {"rate=2000", true, triggeredPool},
    {"rate=500 calibration=0", false, triggeredPool},
};
constexpr int nChannels = sizeof channels / sizeof channels[0];

int realStderr = -1;

[[noreturn]] void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vdprintf(realStderr, fmt, ap);
    va_end(ap);
    _exit(2);
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- KEST requests ------------------------------------------------------------------------

void put32(Bytes &b, size_t at, uint32_t v)
{
    v = htonl(v);
    memcpy(&b[at], &v, 4);
}

Bytes strmCmd(uint32_t nsamples)
{
    Bytes b(12, 0);
    b[0] = KESTCMD_STRM;
    b[1] = TEVRA_KEST_STRM_FLG_LE;
    put32(b, 4, nsamples);
    return b;
}

Bytes simCmd(std::mt19937 &rnd)
{
    Bytes b(20, 0);
    b[0] = KESTCMD_SIM;
    b[1] = TEVRA_KEST_SIM_FLG_QUIET;
    for (int i = 0; i < 4; ++i)
        put32(b, 4 + 4 * i, rnd() % 20000);
    return b;
}

Bytes stopCmd() { return Bytes{KESTCMD_STOP, 0, 0, 0}; }

// A request packet carrying cmd in the slot of channel chnl and no-operations before it.
int sendFor(int chnl, const Bytes &cmd, uint32_t xid)
{
    const size_t cmdSize = 20;
    Bytes r(20 + (chnl + 1) * cmdSize, 0);
    r[0] = TEVRA_KEST_PROTO_VERSION;
    r[1] = static_cast<uint8_t>(chnl + 1);
    r[2] = static_cast<uint8_t>(cmdSize);
    memcpy(&r[12], &xid, 4);
    memcpy(&r[20 + chnl * cmdSize], cmd.data(), cmd.size());
    int len = static_cast<int>(r.size());
    return io_ops.send(0, r.data(), len) == len ? 0 : -1;
}

// Half of the commands go through a request packet, half straight to kestIoReq.
int command(int chnl, const Bytes &cmd, std::mt19937 &rnd, uint32_t xid)
{
    if (rnd() % 2)
        return sendFor(chnl, cmd, xid);
    return io_ops.kestIoReq(0, chnl, static_cast<int8_t>(cmd[0]), xid, 0, 0,
                            const_cast<uint8_t *>(cmd.data()), nullptr, -1);
}

// ---- shared state and figures -------------------------------------------------------------

std::atomic<bool> pauseReceive{false}, receivePaused{false}, finishing{false};
std::atomic<bool> quiesce{false}, ending{false};
std::atomic<long> badReplies{0}, extraRefs{0}, holds{0}, reopens{0}, liveReopens{0};
Clock::time_point runStart;
epicsEventId receiveDone;

// What one channel's controller did; read by the main thread once the controller is done.
struct Figures {
    long starts = 0, countChanges = 0, stops = 0, simulations = 0, statusOk = 0,
         statusRefused = 0, shortInjected = 0, refusals = 0;
    double longestStop = 0;
    void add(const Figures &o)
    {
        starts += o.starts, countChanges += o.countChanges, stops += o.stops;
        simulations += o.simulations, statusOk += o.statusOk, statusRefused += o.statusRefused;
        shortInjected += o.shortInjected, refusals += o.refusals;
        longestStop = std::max(longestStop, o.longestStop);
    }
};

// Per controller: its state as the coordinator and the watchdog see it. There is one
// controller per channel, and a racer that starts and stops one channel besides its own.
constexpr int racedChannel = 1;
constexpr int nControllers = nChannels + 1;
struct Control {
    int chnl;
    std::atomic<double> stopSince{0};  // seconds into the run a stop began; 0: none running
    std::atomic<bool> quiet{false};    // stopped and waiting for the coordinator
    epicsEventId done;
    Figures figures;
} control[nControllers];

// ---- the host's receive thread ------------------------------------------------------------

bool validReply(const KestReplyRec &r)
{
    if (r.version != TEVRA_KEST_PROTO_VERSION || r.type != 0x02 || r.chnl < 0 || r.chnl >= nChannels)
        return false;
    unsigned bytes = ntohs(r.nBytes) - 20u;
    if (bytes % 128 != 0 || bytes == 0 || bytes > 1920)
        return false;
    if (!channels[r.chnl].calibration)
        return r.spec[0] == 0x01;
    return r.spec[0] == 0x01 || r.spec[0] == 0x11 || r.spec[0] == 0x21;
}

// Holding periods: the host keeps up to a cap of the packets it receives for a while; now
// and then without a cap, which exhausts the pools until it lets go.
struct Hold {
    Clock::time_point until{};
    size_t cap = 0;
};

Hold nextHold(std::mt19937 &rnd)
{
    Hold h;
    h.until = Clock::now() + std::chrono::milliseconds(20 + rnd() % 200);
    h.cap = rnd() % 20 == 0 ? SIZE_MAX : 1 + rnd() % 15;
    return h;
}

void receiveThread(void *)
{
    std::mt19937 rnd(2);
    std::vector<LinkoraPkt> held;
    held.reserve(freeRunningPool + nChannels * triggeredPool);
    Hold hold;
    Clock::time_point nextHoldAt = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        if (pauseReceive) {
            receivePaused = true;
            epicsThreadSleep(0.001);
            continue;
        }
        receivePaused = false;
        Clock::time_point now = Clock::now();
        bool holding = now < hold.until;
        if (!holding && !held.empty()) {
            for (LinkoraPkt p : held)
                io_ops.free(p);
            held.clear();
        }
        if (!holding && !finishing && now > nextHoldAt) {
            hold = nextHold(rnd);
            nextHoldAt = now + std::chrono::milliseconds(500 + rnd() % 2000);
            ++holds;
        }
        // Now and then a long wait, which a close of the stream socket must end.
        const int waitMs = !finishing && rnd() % 16 == 0 ? 250 : 10;
        const Clock::time_point asked = Clock::now();
        LinkoraPkt p = io_ops.recv(1, waitMs);
        if (!p) {
            if (finishing && held.empty())
                break;
            // A closed socket answers at once: the reopen is waited for without the processor.
            if (since(asked) < waitMs / 1000.0)
                epicsThreadSleep(0.001);
            continue;
        }
        const KestReplyRec &r = *static_cast<const KestReplyRec *>(io_ops.bufptr(p));
        if (!validReply(r))
            ++badReplies;
        else
            ++channels[r.chnl].delivered;
        if (rnd() % 8 == 0) {  // a second owner for a moment
            io_ops.creatref(p);
            io_ops.free(p);
            ++extraRefs;
        }
        if (holding && held.size() < hold.cap)
            held.push_back(p);
        else
            io_ops.free(p);
    }
    epicsEventSignal(receiveDone);
}

// Walks a channel's free list: every packet belongs to the channel and holds no reference.
int freePackets(int c, bool *sound = nullptr)
{
    Tevra digi = channels[c].digi;
    int n = 0;
    for (TevraPkt p = digi->pool.top(); p && n <= channels[c].pool;
         p = reinterpret_cast<TevraPkt>(p->digiInfo.next), ++n)
        if (sound)
            *sound &= p->digiInfo.digi == digi && p->digiInfo.refcnt.load() == 0;
    return n;
}

// The channel's state as its public counters tell it.
TevraCommState stateOf(int c)
{
    streamaccounts::Counts s;
    if (!streamaccounts::countsOf(c, s))
        die("soak: FAILED: no counters for channel %d\n", c);
    return s.state;
}

// ---- control ------------------------------------------------------------------------------

// A stop returns with the channel idle, unless the racer may have started it again since.
int stopTimed(Control &ctl, std::mt19937 &rnd, uint32_t xid)
{
    int chnl = ctl.chnl;
    double t0 = since(runStart);
    ctl.stopSince = t0;
    int rc = command(chnl, stopCmd(), rnd, xid);
    ctl.stopSince = 0;
    ctl.figures.longestStop = std::max(ctl.figures.longestStop, since(runStart) - t0);
    ++ctl.figures.stops;
    if (chnl != racedChannel && stateOf(chnl) == TevraCommStreaming)
        die("soak: FAILED: channel %d still streams after its stop returned\n", chnl);
    return rc;
}

void statusQuery(Control &ctl, uint32_t xid)
{
    int chnl = ctl.chnl;
    Figures &fig = ctl.figures;
    LinkoraPkt reply = nullptr;
    if (io_ops.kestIoReq(0, chnl, KESTCMD_SQRY, xid, 0, 0, Bytes{KESTCMD_SQRY, 0, 0, 0}.data(),
                         &reply, -1) != 0) {
        ++fig.statusRefused;  // an exhausted pool: no packet for the caller
        if (reply)
            die("soak: FAILED: a refused status query left a packet with the caller\n");
        return;
    }
    const KestReplyRec &r = *static_cast<const KestReplyRec *>(io_ops.bufptr(reply));
    if (r.chnl != chnl || ntohs(r.nBytes) != 20 || r.xid != xid)
        ++badReplies;
    io_ops.free(reply);
    ++fig.statusOk;
}

// One random action on a channel: start (often with a new sample count), stop, simulation
// amplitudes, status query or an armed short read.
void act(Control &ctl, std::mt19937 &rnd, uint32_t &nsamples, uint32_t xid)
{
    int c = ctl.chnl;
    Figures &fig = ctl.figures;
    unsigned pick = rnd() % 100;
    if (pick < 35) {
        uint32_t n = 16 * (1 + rnd() % 15);
        fig.countChanges += nsamples != 0 && n != nsamples;
        nsamples = n;
        fig.refusals += command(c, strmCmd(n), rnd, xid) != 0;
        ++fig.starts;
    } else if (pick < 55) {
        fig.refusals += stopTimed(ctl, rnd, xid) != 0;
    } else if (pick < 70) {
        fig.refusals += command(c, simCmd(rnd), rnd, xid) != 0;
        ++fig.simulations;
    } else if (pick < 90) {
        statusQuery(ctl, xid);
    } else if (pick < 93) {
        channels[c].card->inject(sis8300sim::Fault::ShortRead, 1);
        ++fig.shortInjected;
    }
}

// Each channel has a controller of its own, as its stops may wait for a thread that sleeps
// on an empty pool; it stops its channel and waits while the coordinator reopens the socket.
void controllerThread(void *arg)
{
    int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Control &ctl = control[i];
    int c = ctl.chnl;
    std::mt19937 rnd(100 + i);
    uint32_t nsamples = 0, xid = i << 24;
    while (!ending) {
        if (quiesce) {
            ctl.figures.refusals += stopTimed(ctl, rnd, ++xid) != 0;
            ctl.quiet = true;
            while (quiesce)
                epicsThreadSleep(0.001);
            ctl.quiet = false;
            continue;
        }
        epicsThreadSleep(0.001 * (1 + rnd() % 20));
        act(ctl, rnd, nsamples, ++xid);
    }
    ctl.figures.refusals += stopTimed(ctl, rnd, ++xid) != 0;
    channels[c].card->clearFaults();  // a short read still armed on a stopped card never happens
    epicsEventSignal(ctl.done);
}

// With every channel stopped and no receive waiting, the packets still queued go back to their
// pools with the close: their number is what the free lists grow by. Half of the time the host
// stops receiving a little before the channels stop, so that the close finds packets queued.
void reopenStreamSocket(std::mt19937 &rnd)
{
    bool early = rnd() % 2;
    if (early) {
        pauseReceive = true;
        epicsThreadSleep(0.001 * (rnd() % 10));
    }
    quiesce = true;
    for (Control &ctl : control)
        while (!ctl.quiet)
            epicsThreadSleep(0.001);
    pauseReceive = true;
    while (!receivePaused)
        epicsThreadSleep(0.001);
    int before[nChannels];
    for (int c = 0; c < nChannels; ++c)
        before[c] = freePackets(c);
    if (io_ops.close(1) != 0 || io_ops.open(TEVRA_KEST_STRM_PORT) != 1)
        die("soak: FAILED: the stream socket did not close and reopen\n");
    for (int c = 0; c < nChannels; ++c)
        channels[c].discardedAtClose += freePackets(c) - before[c];
    ++reopens;
    pauseReceive = false;
    quiesce = false;
}

// While the channels stream and the host receives: whatever is queued or finished while the
// socket is closed goes back to the pools, counted with what the library let go.
void reopenLive(std::mt19937 &rnd)
{
    if (io_ops.close(1) != 0)
        die("soak: FAILED: the stream socket did not close\n");
    epicsThreadSleep(0.001 * (rnd() % 5));
    if (io_ops.open(TEVRA_KEST_STRM_PORT) != 1)
        die("soak: FAILED: the stream socket did not reopen\n");
    ++liveReopens;
}

struct ControlArgs {
    double seconds;
    epicsEventId done;
};

// The coordinator: reopens the stream socket every one to four seconds until the time is up,
// then waits for every controller to stop its channel.
void coordinatorThread(void *arg)
{
    ControlArgs *args = static_cast<ControlArgs *>(arg);
    double seconds = args->seconds;
    std::mt19937 rnd(1);
    double nextReopen = 1.0 + (rnd() % 3000) / 1000.0;
    while (since(runStart) < seconds) {
        epicsThreadSleep(0.01);
        if (rnd() % 10 == 0)
            reopenLive(rnd);
        if (since(runStart) > nextReopen) {
            reopenStreamSocket(rnd);
            nextReopen = since(runStart) + 1.0 + (rnd() % 3000) / 1000.0;
        }
    }
    ending = true;
    for (Control &ctl : control)
        epicsEventWait(ctl.done);
    epicsEventSignal(args->done);
}

// A stop that does not return within the limit, or a run that never ends, fails at once.
void watchdogThread(void *arg)
{
    double seconds = static_cast<ControlArgs *>(arg)->seconds;
    for (;;) {
        epicsThreadSleep(0.1);
        double now = since(runStart);
        for (const Control &ctl : control) {
            double started = ctl.stopSince;
            if (started != 0 && now - started > stopLimitSeconds)
                die("soak: FAILED: a stop of channel %d has not returned after %.0f s\n", ctl.chnl,
                    stopLimitSeconds);
        }
        if (now > seconds + 120)
            die("soak: FAILED: the run did not end\n");
    }
}

void spawn(const char *name, unsigned priority, EPICSTHREADFUNC fn, void *arg)
{
    epicsThreadMustCreate(name, priority, epicsThreadGetStackSize(epicsThreadStackMedium), fn, arg);
}

// ---- the end ------------------------------------------------------------------------------

// Counts the lines of the captured standard error that are none of the expected ones; a line
// telling how many of a message were held back counts as that many of them.
struct Messages {
    long poolWaits = 0, shortReads = 0, other = 0;
    bool count(const char *line, long n)
    {
        int got, wanted;
        unsigned chnl;
        char end;
        if (sscanf(line, "tevra: unable to allocate packet; I'll wait (channel %u%c", &chnl, &end) == 2 &&
            end == ')')
            poolWaits += n;
        else if (sscanf(line, "tevra: incomplete packet read (%d of %d)", &got, &wanted) == 2)
            shortReads += n;
        else
            return false;
        return true;
    }
};
Messages readMessages(FILE *captured)
{
    Messages m;
    fflush(stderr);
    rewind(captured);
    char line[512];
    while (fgets(line, sizeof line, captured)) {
        int chnl, at = 0;
        long held;
        bool known = sscanf(line, "tevra: channel %d: %ld more of: %n", &chnl, &held, &at) == 2 && at
                         ? m.count(line + at, held)
                         : m.count(line, 1);
        if (!known) {
            ++m.other;
            dprintf(realStderr, "soak: unexpected message: %s", line);
        }
    }
    return m;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 60.0;
    if (!(seconds > 0)) {
        fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    realStderr = dup(2);
    if (__sanitizer_set_report_fd)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(realStderr)));
    FILE *captured = tmpfile();
    if (!captured || dup2(fileno(captured), 2) < 0)
        die("soak: cannot capture standard error\n");

    if (io_ops.setup(nullptr, nullptr, nullptr) != 0)
        die("soak: setup failed\n");
    for (int c = 0; c < nChannels; ++c) {
        std::string path = "/dev/soak-" + std::to_string(c);
        if (sis8300SimAdd(path.c_str(), channels[c].options) != 0 ||
            tevraCommConfig(c, path.c_str(), 0x4321, 125000000, channels[c].pool) != 0)
            die("soak: channel %d did not configure\n", c);
        channels[c].digi = tevras[c].load();
        channels[c].card = sis8300sim::Card::find(path.c_str());
    }
    fflush(stderr);
    if (ftruncate(fileno(captured), 0) != 0)  // the bring-up's clock lines
        die("soak: cannot capture standard error\n");
    rewind(captured);
    if (io_ops.open(0) != 0 || io_ops.open(TEVRA_KEST_STRM_PORT) != 1)
        die("soak: the sockets did not open\n");

    receiveDone = epicsEventMustCreate(epicsEventEmpty);
    ControlArgs args{seconds, epicsEventMustCreate(epicsEventEmpty)};
    runStart = Clock::now();
    spawn("soakWatchdog", watchdogPriority, watchdogThread, &args);
    spawn("soakReceive", receivePriority, receiveThread, nullptr);
    for (int i = 0; i < nControllers; ++i) {
        control[i].chnl = i < nChannels ? i : racedChannel;
        control[i].done = epicsEventMustCreate(epicsEventEmpty);
        std::string name = i < nChannels ? "soakControl-" + std::to_string(i) : "soakRacer";
        spawn(name.c_str(), controlPriority, controllerThread,
              reinterpret_cast<void *>(static_cast<intptr_t>(i)));
    }
    spawn("soakCoordinator", controlPriority, coordinatorThread, &args);
    epicsEventWait(args.done);
    finishing = true;
    epicsEventWait(receiveDone);
    double elapsed = since(runStart);
    io_ops.close(1);
    io_ops.close(0);

    std::vector<std::string> failures;
    long acquisitions = 0, delivered = 0, discarded = 0, dropped = 0;
    printf("soak: %.1f s, %d channels\n", elapsed, nChannels);
    printf("  %-7s %-24s %12s %12s %10s %8s %9s\n", "channel", "card", "acquisitions",
           "delivered", "at close", "let go", "free");
    for (int c = 0; c < nChannels; ++c) {
        Channel &ch = channels[c];
        bool sound = true;
        int free = freePackets(c, &sound);
        long a = static_cast<long>(ch.card->acquisitions());
        long d = ch.delivered.load();
        long q = a - d - ch.discardedAtClose;  // let go by the library: the queue was full
        printf("  %-7d %-24s %12ld %12ld %10ld %8ld %5d/%-3d\n", c, ch.options, a, d,
               ch.discardedAtClose, q, free, ch.pool);
        acquisitions += a;
        delivered += d;
        discarded += ch.discardedAtClose;
        dropped += q;
        if (free != ch.pool || !sound)
            failures.push_back("channel " + std::to_string(c) + ": " + std::to_string(free) +
                               " of " + std::to_string(ch.pool) + " packets back in the pool" +
                               (sound ? "" : ", a free packet holds a reference"));
        if (q < 0)
            failures.push_back("channel " + std::to_string(c) + ": more packets delivered than acquired");
        streamaccounts::Counts s;
        if (!streamaccounts::countsOf(c, s) || s.reads != s.accounted(static_cast<uint64_t>(d)))
            failures.push_back("channel " + std::to_string(c) + ": its counters do not add up: reads " +
                               std::to_string(s.reads) + " != delivered " + std::to_string(d) +
                               " + dropped " + std::to_string(s.dropped) + " + discarded " +
                               std::to_string(s.discarded));
        TevraCommState state = stateOf(c);
        if (state == TevraCommStreaming || state == TevraCommStopping)
            failures.push_back("channel " + std::to_string(c) + " did not end idle");
    }
    Messages m = readMessages(captured);
    Figures figures;
    for (const Control &ctl : control)
        figures.add(ctl.figures);
    printf("  acquisitions %ld = delivered %ld + discarded at close %ld + let go (queue full or closed) %ld\n",
           acquisitions, delivered, discarded, dropped);
    printf("  starts %ld (sample count changes %ld), stops %ld (longest %.3f s), simulations %ld\n",
           figures.starts, figures.countChanges, figures.stops, figures.longestStop,
           figures.simulations);
    printf("  status queries %ld answered, %ld refused (pool empty); stream socket reopened %ld times"
           " stopped, %ld streaming\n",
           figures.statusOk, figures.statusRefused, reopens.load(), liveReopens.load());
    printf("  host held its packets %ld times, took %ld extra references; pool waits reported %ld\n",
           holds.load(), extraRefs.load(), m.poolWaits);
    printf("  short reads injected %ld, reported %ld\n", figures.shortInjected, m.shortReads);
    if (badReplies)
        failures.push_back(std::to_string(badReplies.load()) + " malformed replies");
    if (figures.refusals)
        failures.push_back(std::to_string(figures.refusals) + " requests refused");
    // Besides the injected ones, a read whose sample count changed between the thread taking
    // its byte count and the card starting the acquisition comes back short.
    if (m.shortReads > figures.shortInjected + figures.countChanges)
        failures.push_back("more short reads reported than injected and sample counts changed");
    if (m.other)
        failures.push_back(std::to_string(m.other) + " unexpected messages");
    if (delivered == 0)
        failures.push_back("nothing was delivered");
    for (const std::string &f : failures)
        printf("  FAILED: %s\n", f.c_str());
    printf("soak: %s\n", failures.empty() ? "OK" : "FAILED");
    fflush(stdout);
    _exit(failures.empty() ? 0 : 1);  // acquisition threads live on; do not run destructors
}
