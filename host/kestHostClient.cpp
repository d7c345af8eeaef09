// Stand-in host framework: the client of a transport's operations table. Sends KEST requests on
// the request socket, receives the stream in a real-time thread, checks and counts every reply
// and keeps the latest waveform of each channel and data kind.
// SPDX-License-Identifier: MIT
#include "kestHost.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drvKestLinkora.h"
#include "drvKestLinkoraIO.h"
#include "epicsEvent.h"
#include "epicsThread.h"
#include "kestHostTime.h"
#include "registry.h"
#include "tevraKest.h"

// Requests go out under one mutex, req_, while the stream comes in on a thread that does not take
// it; the two sides share only atomics and the waveform buffers under wave_. The request paths
// call open() themselves; it finds the transport, sets it up once and starts the receive thread. A
// received packet must pass kestHostCheckReply before its header fields index an array. close()
// stops the streams first, then lets the receive thread drain and leave before the sockets go. The
// C functions at the end expose the single Host object.
static_assert(KEST_HOST_CHANNELS == TEVRA_KEST_MAX_CMDS, "one host channel per command of a request");

namespace {

constexpr int recvTimeoutMs = 100;       // the receive thread looks at its stop flag this often
constexpr double rxStopTimeout = 5.0;    // seconds to wait for the receive thread to finish
constexpr int cmdSlot = sizeof(KestSimCommandRec);  // room for the largest command
constexpr size_t maxPoolCount = 1 << 16;  // bound of the pool count (pools are far smaller)
constexpr uint8_t streamType = KESTCMD_STRM;

// Used for intervals only: the monotonic clock does not jump when the wall clock is set.
double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// Lock-free minimum. A failed exchange reloads cur, so the loop ends once v is stored or another
// thread has stored something as low. With m at 50, v = 30 is stored and v = 60 changes nothing.
void updateMin(std::atomic<uint32_t> &m, uint32_t v)
{
    uint32_t cur = m.load(std::memory_order_relaxed);
    while (v < cur && !m.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void updateMax(std::atomic<uint32_t> &m, uint32_t v)
{
    uint32_t cur = m.load(std::memory_order_relaxed);
    while (v > cur && !m.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

bool validChannel(int chnl)
{
    return chnl >= 0 && chnl < KEST_HOST_CHANNELS;
}

// Mask in configured_ and streaming_. chnl must already be checked: 0..24 fits the 32 bits, while
// a negative shift would be undefined.
uint32_t bit(int chnl)
{
    return 1u << chnl;
}

// Keeps the transport's complaint about an unconfigured channel off stderr while channels are
// probed: fd 2 goes to a pipe, and every other line is passed on afterwards.
class StderrFilter {
public:
    // Keeps the pointer, so dropped must outlive the filter. Flushing first sends text buffered
    // earlier to the real stderr. When the pipe cannot be made, saved_ stays -1 and the destructor
    // leaves fd 2 alone.
    explicit StderrFilter(const char *dropped) : dropped_(dropped)
    {
        fflush(stderr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        saved_ = dup(2);
        dup2(p[1], 2);
        close(p[1]);
        read_ = p[0];
        // The destructor reads until nothing is left; without this it would block if some other
        // process still held a copy of the write end.
        fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    ~StderrFilter()
    {
        if (saved_ < 0)
            return;
        // Must come before fd 2 is restored, so that text still buffered goes into the pipe and is
        // filtered like the rest.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string text;
        char buf[1024];
        ssize_t n;
        while ((n = read(read_, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(read_);
        forward(text);
    }
    StderrFilter(const StderrFilter &) = delete;
    StderrFilter &operator=(const StderrFilter &) = delete;

private:
    // Cuts after each newline and keeps an unfinished last line: "a\nb" gives "a\n" (end = 2),
    // then "b" (end = text.size() = 3).
    void forward(const std::string &text) const
    {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(at, end - at);
            if (line.find(dropped_) == std::string::npos)
                fputs(line.c_str(), stderr);
            at = end;
        }
    }
    const char *dropped_;
    int saved_ = -1;
    int read_ = -1;
};

// req_ is not recursive. open, close, configured, forChannels and poolFree take it themselves, so
// none of them may be called with it held; probe, sendCommand, ioReq, stamp and doStop rely on the
// caller holding it.
class Host {
public:
    int open();
    void close();
    bool isOpen() const { return open_.load(); }

    bool configured(int chnl);
    int start(int chnl, unsigned nsamples);
    int stop(int chnl);
    int setSim(int chnl, const int32_t amp[4], int quiet);
    int query(int chnl, KestReplyRec *reply);
    int queryNoReply(int chnl);
    int poolFree(int chnl);

    void counts(KestHostCounts *c);
    size_t waveform(int chnl, int kind, int16_t *values, size_t maxSamples);

private:
    template <class Fn> int forChannels(int chnl, const char *what, Fn fn);
    bool probe(int chnl);
    int sendCommand(int chnl, const void *cmd, size_t size);
    int ioReq(int chnl, int type, void *cmd, LinkoraPkt *reply);
    void stamp(uint32_t &tsHi, uint32_t &tsLo, uint32_t &xid);
    int doStop(int chnl);

    static void rxThread(void *self) { static_cast<Host *>(self)->receive(); }
    void receive();
    void take(LinkoraPkt pkt);

    std::mutex req_;  // one request at a time; guards open and close
    DrvKestLinkoraIO io_ = nullptr;
    // Outlives close(), so that a reopened host does not run the transport's setup again.
    bool setupDone_ = false;
    int reqFd_ = -1;
    int strmFd_ = -1;
    uint32_t xid_ = 0;
    // Atomic because isOpen() reads it without req_.
    std::atomic<bool> open_{false};
    std::atomic<bool> quit_{false};
    // Signalled by the receive thread as its last step; close() waits on it before it closes the
    // sockets.
    epicsEventId rxExited_ = nullptr;
    // One bit per channel, set once the channel has proved configured and not cleared again.
    std::atomic<uint32_t> configured_{0};
    // One bit per channel whose start request this host sent with success; close() stops exactly
    // these.
    std::atomic<uint32_t> streaming_{0};

    // 0 until the first successful open; later opens keep it, so sinceOpen spans closed periods
    // too.
    double firstOpen_ = 0;
    std::atomic<uint64_t> packets_[KEST_HOST_CHANNELS][KEST_HOST_KINDS] = {};
    std::atomic<uint32_t> samples_[KEST_HOST_CHANNELS][KEST_HOST_KINDS] = {};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> rejected_[KestHostRejectReasons] = {};
    // Starts above latMax_, so min > max tells a reader that no latency has been measured.
    std::atomic<uint32_t> latMin_{UINT32_MAX};
    std::atomic<uint32_t> latMax_{0};

    std::mutex wave_;  // the latest waveforms
    // Sample bytes as received, low byte first; samples_ says how many are valid.
    uint8_t waves_[KEST_HOST_CHANNELS][KEST_HOST_KINDS][KEST_HOST_MAX_DATA] = {};
};

Host host;

// A failed open can be repeated: the transport found and its finished setup are kept, and a socket
// that did open is closed again.
int Host::open()
{
    std::lock_guard<std::mutex> lock(req_);
    if (open_)
        return 0;
    if (!io_)
        io_ = static_cast<DrvKestLinkoraIO>(
            registryFind(const_cast<void *>(drvKestLinkoraRegistryId), KEST_HOST_TRANSPORT));
    if (!io_) {
        fprintf(stderr, "kestHost: no transport \"%s\" in the registry (has its registrar run?)\n",
                KEST_HOST_TRANSPORT);
        return -1;
    }
    if (!setupDone_) {
        if (io_->setup(nullptr, nullptr, nullptr) != 0) {
            fprintf(stderr, "kestHost: transport setup failed\n");
            return -1;
        }
        setupDone_ = true;
    }
    reqFd_ = io_->open(0);
    strmFd_ = io_->open(TEVRA_KEST_STRM_PORT);
    if (reqFd_ < 0 || strmFd_ < 0) {
        fprintf(stderr, "kestHost: unable to open the %s socket\n",
                reqFd_ < 0 ? "request" : "stream");
        if (reqFd_ >= 0)
            io_->close(reqFd_);
        if (strmFd_ >= 0)
            io_->close(strmFd_);
        reqFd_ = strmFd_ = -1;
        return -1;
    }
    if (firstOpen_ == 0)
        firstOpen_ = monotonicSeconds();
    // Must precede the thread's creation: still true from an earlier close, it would end the new
    // thread at its first empty receive.
    quit_ = false;
    rxExited_ = epicsEventMustCreate(epicsEventEmpty);
    // The thread reads io_, strmFd_ and rxExited_ without a lock, so all three must be set by now
    // and stay unchanged until it has left.
    epicsThreadMustCreate("kestHostRx", KEST_HOST_RECV_PRIORITY,
                          epicsThreadGetStackSize(epicsThreadStackMedium), &Host::rxThread, this);
    open_ = true;
    return 0;
}

void Host::close()
{
    std::lock_guard<std::mutex> lock(req_);
    if (!open_)
        return;
    for (int c = 0; c < KEST_HOST_CHANNELS; ++c)
        if (streaming_ & bit(c))
            doStop(c);
    // The receive thread drains what the stopped channels queued, then leaves.
    quit_ = true;
    // On a timeout the thread may still be using the socket and the event, so both are kept and
    // open_ stays true; a later close() waits again.
    if (epicsEventWaitWithTimeout(rxExited_, rxStopTimeout) != epicsEventWaitOK) {
        fprintf(stderr, "kestHost: receive thread did not stop; stream socket left open\n");
        return;
    }
    epicsEventDestroy(rxExited_);
    rxExited_ = nullptr;
    io_->close(strmFd_);
    io_->close(reqFd_);
    reqFd_ = strmFd_ = -1;
    open_ = false;
}

void Host::receive()
{
    for (;;) {
        // Tells a real timeout from an immediate NULL: less than 100 * 0.5e-3 = 0.05 s after
        // asking counts as early and costs a sleep of 0.1 s.
        double asked = monotonicSeconds();
        LinkoraPkt pkt = io_->recv(strmFd_, recvTimeoutMs);
        if (pkt) {
            take(pkt);
            io_->free(pkt);
            continue;
        }
        // Looked at only when no packet came, so whatever is queued is taken before the thread
        // leaves.
        if (quit_)
            break;
        // An early NULL (no stream queue) must not spin at real-time priority.
        if (monotonicSeconds() - asked < recvTimeoutMs * 0.5e-3)
            epicsThreadSleep(recvTimeoutMs * 1e-3);
    }
    epicsEventSignal(rxExited_);
}

// Runs on the receive thread and only borrows the packet; receive() frees it afterwards, accepted
// or not. received_ counts rejected packets too.
void Host::take(LinkoraPkt pkt)
{
    auto *reply = static_cast<const KestReplyRec *>(io_->bufptr(pkt));
    received_.fetch_add(1, std::memory_order_relaxed);
    KestHostReject reason = kestHostCheckReply(reply);
    if (reason != KestHostAccepted) {
        rejected_[reason].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The header check has bounded all three values. For example spec[0] = 0x21 gives kind 2, and
    // nBytes = 2020 gives n = 2000 bytes, which is 250 samples.
    int chnl = reply->chnl;
    int kind = reply->spec[0] >> 4;
    size_t n = ntohs(reply->nBytes) - sizeof(KestReplyRec);
    {
        // Bytes and sample count change under one lock, so waveform() cannot pair a new count with
        // old data. A shorter packet leaves old bytes behind it, which the count hides.
        std::lock_guard<std::mutex> lock(wave_);
        memcpy(waves_[chnl][kind], reply->data, n);
        samples_[chnl][kind].store(static_cast<uint32_t>(n / (2 * KEST_HOST_VALUES)),
                                   std::memory_order_relaxed);
    }
    packets_[chnl][kind].fetch_add(1, std::memory_order_relaxed);
    // Here the hardware time is itself the latency, so it is recorded without subtracting
    // anything.
    if (kind == 0 && kestHostTimeIsLatency()) {
        uint32_t lat = drvKestLinkoraHWTime();
        updateMin(latMin_, lat);
        updateMax(latMax_, lat);
    }
}

// The times come back in host byte order but xid in network order: sendCommand converts only the
// times. The increment needs req_ held; the first xid is 1.
void Host::stamp(uint32_t &tsHi, uint32_t &tsLo, uint32_t &xid)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tsHi = static_cast<uint32_t>(now.tv_sec);
    tsLo = static_cast<uint32_t>(now.tv_nsec);
    xid = htonl(++xid_);
}

// One request packet whose slot chnl carries the command; the slots before it are no-ops.
int Host::sendCommand(int chnl, const void *cmd, size_t size)
{
    // The zero fill is what makes the slots before chnl no-ops. There is room for all 25 slots,
    // but only those up to chnl are sent.
    std::array<uint8_t, sizeof(KestRequestRec) + TEVRA_KEST_MAX_CMDS * cmdSlot> buf{};
    auto *req = reinterpret_cast<KestRequestRec *>(buf.data());
    uint32_t tsHi, tsLo, xid;
    stamp(tsHi, tsLo, xid);
    req->version = TEVRA_KEST_PROTO_VERSION;
    req->nCmds = static_cast<int8_t>(chnl + 1);
    req->cmdSize = cmdSlot;
    req->timestampHi = htonl(tsHi);
    req->timestampLo = htonl(tsLo);
    req->xid = xid;
    // size must not exceed cmdSlot. For channel 3, nCmds is 4, the command starts at data + 3 *
    // cmdSlot and the packet is the header plus 4 slots long.
    memcpy(req->data + chnl * cmdSlot, cmd, size);
    int len = static_cast<int>(sizeof(KestRequestRec) + (chnl + 1) * cmdSlot);
    return io_->send(reqFd_, buf.data(), len) == len ? 0 : -1;
}

// Direct call into the transport instead of a request packet. A packet handed back through reply
// is the caller's to free.
int Host::ioReq(int chnl, int type, void *cmd, LinkoraPkt *reply)
{
    uint32_t tsHi, tsLo, xid;
    stamp(tsHi, tsLo, xid);
    return io_->kestIoReq(reqFd_, chnl, type, xid, tsHi, tsLo, cmd, reply, -1);
}

// A status reply means a configured channel; so does an empty pool (the reply set to NULL).
bool Host::probe(int chnl)
{
    KestCommandRec cmd{};
    cmd.type = KESTCMD_SQRY;
    // Its address marks a reply pointer the transport did not write. A refusal that leaves it in
    // place is thus distinct from an empty pool, which sets NULL.
    static char untouched;
    LinkoraPkt pkt = &untouched;
    if (ioReq(chnl, KESTCMD_SQRY, &cmd, &pkt) == 0) {
        io_->free(pkt);
        return true;
    }
    return pkt == nullptr;
}

bool Host::configured(int chnl)
{
    // open() locks req_ itself, so it has to run before the lock below.
    if (!validChannel(chnl) || open() != 0)
        return false;
    if (configured_ & bit(chnl))
        return true;
    // Declared before the filter, so fd 2 is restored while req_ is still held. Two overlapping
    // filters could save and restore each other's pipe.
    std::lock_guard<std::mutex> lock(req_);
    StderrFilter quiet("no digi connected @");
    if (probe(chnl))
        configured_ |= bit(chnl);
    return configured_ & bit(chnl);
}

// Runs fn on one channel, or on every configured channel for KEST_HOST_ALL.
template <class Fn> int Host::forChannels(int chnl, const char *what, Fn fn)
{
    if (chnl != KEST_HOST_ALL && !validChannel(chnl)) {
        fprintf(stderr, "kestHost %s: channel %d is not 0..24 (or -1 for every configured one)\n",
                what, chnl);
        return -1;
    }
    if (open() != 0)
        return -1;
    if (chnl != KEST_HOST_ALL) {
        std::lock_guard<std::mutex> lock(req_);
        return fn(chnl);
    }
    // Collected before req_ is taken, because configured() locks it for each probe.
    std::vector<int> chnls;
    for (int c = 0; c < KEST_HOST_CHANNELS; ++c)
        if (configured(c))
            chnls.push_back(c);
    if (chnls.empty()) {
        fprintf(stderr, "kestHost %s: no channel is configured\n", what);
        return -1;
    }
    std::lock_guard<std::mutex> lock(req_);
    // A failing channel does not keep the others from their request; it only turns the result into
    // -1.
    int result = 0;
    for (int c : chnls)
        if (fn(c) != 0)
            result = -1;
    return result;
}

int Host::start(int chnl, unsigned nsamples)
{
    return forChannels(chnl, "start", [this, nsamples](int c) {
        KestStrmCommandRec cmd{};
        cmd.type = KESTCMD_STRM;
        // Asks for little-endian samples, the byte order waveform() decodes.
        cmd.flags = TEVRA_KEST_STRM_FLG_LE;
        cmd.nsamples = htonl(nsamples);
        if (sendCommand(c, &cmd, sizeof cmd) != 0)
            return -1;
        // Set only after the transport took the request. A channel that accepts a start needs no
        // probe later, hence the second bit.
        streaming_ |= bit(c);
        configured_ |= bit(c);
        return 0;
    });
}

// The bit is cleared only after a successful send, so close() tries a failed stop again.
int Host::doStop(int chnl)
{
    KestCommandRec cmd{};
    cmd.type = KESTCMD_STOP;
    if (sendCommand(chnl, &cmd, sizeof cmd) != 0)
        return -1;
    streaming_ &= ~bit(chnl);
    return 0;
}

int Host::stop(int chnl)
{
    return forChannels(chnl, "stop", [this](int c) { return doStop(c); });
}

int Host::setSim(int chnl, const int32_t amp[4], int quiet)
{
    return forChannels(chnl, "sim", [&](int c) {
        KestSimCommandRec cmd{};
        cmd.type = KESTCMD_SIM;
        cmd.flags = quiet ? TEVRA_KEST_SIM_FLG_QUIET : 0;
        // The casts keep the bit pattern of negative amplitudes: -2 becomes 0xFFFFFFFE and travels
        // as FF FF FF FE.
        cmd.a = static_cast<int32_t>(htonl(static_cast<uint32_t>(amp[0])));
        cmd.b = static_cast<int32_t>(htonl(static_cast<uint32_t>(amp[1])));
        cmd.c = static_cast<int32_t>(htonl(static_cast<uint32_t>(amp[2])));
        cmd.d = static_cast<int32_t>(htonl(static_cast<uint32_t>(amp[3])));
        return sendCommand(c, &cmd, sizeof cmd);
    });
}

// Only the header is copied, and the packet goes back to its pool at once. With KEST_HOST_ALL each
// channel overwrites *reply, leaving that of the last one to answer.
int Host::query(int chnl, KestReplyRec *reply)
{
    return forChannels(chnl, "status", [&](int c) {
        KestCommandRec cmd{};
        cmd.type = KESTCMD_SQRY;
        LinkoraPkt pkt = nullptr;
        // Success with a NULL packet means the pool was empty, so there is no header to copy.
        if (ioReq(c, KESTCMD_SQRY, &cmd, &pkt) != 0 || !pkt)
            return -1;
        memcpy(reply, io_->bufptr(pkt), sizeof *reply);
        io_->free(pkt);
        configured_ |= bit(c);
        return 0;
    });
}

int Host::queryNoReply(int chnl)
{
    return forChannels(chnl, "status", [this](int c) {
        KestCommandRec cmd{};
        cmd.type = static_cast<int8_t>(KESTCMD_SQRY | TEVRA_KESTCMD_NORPLY);
        return sendCommand(c, &cmd, sizeof cmd);
    });
}

int Host::poolFree(int chnl)
{
    if (!configured(chnl))
        return -1;
    // Held for the whole count, so that no start from this host can meet an emptied pool.
    std::lock_guard<std::mutex> lock(req_);
    if (streaming_ & bit(chnl))
        return -2;
    // Packets are kept until the count is over; one freed earlier could be handed out and counted
    // again.
    std::vector<LinkoraPkt> taken;
    KestCommandRec cmd{};
    cmd.type = KESTCMD_SQRY;
    LinkoraPkt pkt = nullptr;
    while (taken.size() < maxPoolCount && ioReq(chnl, KESTCMD_SQRY, &cmd, &pkt) == 0 && pkt)
        taken.push_back(pkt);
    for (LinkoraPkt p : taken)
        io_->free(p);
    return static_cast<int>(taken.size());
}

// Each counter is loaded by itself while the receive thread runs on, so totals may differ by
// packets in progress.
void Host::counts(KestHostCounts *c)
{
    memset(c, 0, sizeof *c);
    c->seconds = monotonicSeconds();
    for (int ch = 0; ch < KEST_HOST_CHANNELS; ++ch)
        for (int k = 0; k < KEST_HOST_KINDS; ++k) {
            c->packets[ch][k] = packets_[ch][k].load(std::memory_order_relaxed);
            c->samples[ch][k] = samples_[ch][k].load(std::memory_order_relaxed);
        }
    c->received = received_.load(std::memory_order_relaxed);
    for (int r = 0; r < KestHostRejectReasons; ++r)
        c->rejected[r] = rejected_[r].load(std::memory_order_relaxed);
    c->recvLatencyMinUs = latMin_.load(std::memory_order_relaxed);
    c->recvLatencyMaxUs = latMax_.load(std::memory_order_relaxed);
    c->sinceOpen = firstOpen_ == 0 ? 0 : c->seconds - firstOpen_;
}

// values needs room for four numbers per sample, up to maxSamples samples. A bad channel or kind
// gives 0, just as one without data does.
size_t Host::waveform(int chnl, int kind, int16_t *values, size_t maxSamples)
{
    if (!validChannel(chnl) || kind < 0 || kind >= KEST_HOST_KINDS)
        return 0;
    std::lock_guard<std::mutex> lock(wave_);
    size_t n = std::min<size_t>(samples_[chnl][kind].load(std::memory_order_relaxed), maxSamples);
    const uint8_t *src = waves_[chnl][kind];
    // Assembled byte by byte, so the host's own byte order does not matter: FE FF becomes 0xFFFE,
    // stored as -2.
    for (size_t i = 0; i < n * KEST_HOST_VALUES; ++i)
        values[i] = static_cast<int16_t>(src[2 * i] | src[2 * i + 1] << 8);
    return n;
}

// The transport's statistics are optional symbols: a host runs with any transport.
const volatile uint32_t *transportStatistic(const char *name)
{
    return static_cast<const volatile uint32_t *>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

extern "C" {

int kestHostOpen(void)
{
    return host.open();
}

void kestHostClose(void)
{
    host.close();
}

int kestHostIsOpen(void)
{
    return host.isOpen();
}

int kestHostConfigured(int chnl)
{
    return host.configured(chnl);
}

int kestHostStreamStart(int chnl, unsigned nsamples)
{
    return host.start(chnl, nsamples);
}

int kestHostStreamStop(int chnl)
{
    return host.stop(chnl);
}

int kestHostSetSim(int chnl, int32_t a, int32_t b, int32_t c, int32_t d, int quiet)
{
    const int32_t amp[4] = {a, b, c, d};
    return host.setSim(chnl, amp, quiet);
}

int kestHostQuery(int chnl, KestReplyRec *reply)
{
    return host.query(chnl, reply);
}

int kestHostQueryNoReply(int chnl)
{
    return host.queryNoReply(chnl);
}

int kestHostPoolFree(int chnl)
{
    return host.poolFree(chnl);
}

// take() indexes arrays with chnl and kind and copies nBytes - 20 bytes unchecked, so loosening a
// test here needs a matching change there.
KestHostReject kestHostCheckReply(const KestReplyRec *reply)
{
    if (reply->version != TEVRA_KEST_PROTO_VERSION)
        return KestHostBadVersion;
    if (static_cast<uint8_t>(reply->type) != streamType)
        return KestHostBadType;
    if (!validChannel(reply->chnl))
        return KestHostBadChannel;
    unsigned n = ntohs(reply->nBytes);
    // The lower bound is tested first, since n - 20 would wrap around below it. 20 passes with no
    // samples, 28 with one; 30 fails because 10 is not a multiple of 8.
    if (n < sizeof(KestReplyRec) || n > sizeof(KestReplyRec) + KEST_HOST_MAX_DATA ||
        (n - sizeof(KestReplyRec)) % (2 * KEST_HOST_VALUES) != 0)
        return KestHostBadLength;
    // 0x01, 0x11 and 0x21 pass; 0x31 fails on its kind, 0x20 on its low four bits.
    if ((reply->spec[0] & 0x0f) != 0x01 || (reply->spec[0] >> 4) >= KEST_HOST_KINDS ||
        reply->spec[1] != 0)
        return KestHostBadSpec;
    return KestHostAccepted;
}

const char *kestHostRejectName(KestHostReject reason)
{
    // Must stay in the order of KestHostReject, whose values index it.
    static const char *const names[KestHostRejectReasons] = {
        "accepted", "version", "type", "channel", "length", "spec"};
    return reason >= 0 && reason < KestHostRejectReasons ? names[reason] : "unknown";
}

void kestHostGetCounts(KestHostCounts *counts)
{
    host.counts(counts);
}

int kestHostReadLatency(uint32_t *minUs, uint32_t *maxUs)
{
    const volatile uint32_t *lo = transportStatistic("digiMinDiff");
    const volatile uint32_t *hi = transportStatistic("digiMaxDiff");
    if (!lo || !hi)
        return -1;
    // The transport updates them atomically from its acquisition threads.
    uint32_t min = __atomic_load_n(lo, __ATOMIC_RELAXED);
    uint32_t max = __atomic_load_n(hi, __ATOMIC_RELAXED);
    // No read has happened yet; the caller's variables are left untouched.
    if (min > max)
        return -1;
    *minUs = min;
    *maxUs = max;
    return 0;
}

size_t kestHostWaveform(int chnl, int kind, int16_t *values, size_t maxSamples)
{
    return host.waveform(chnl, kind, values, maxSamples);
}

}  // extern "C"
