// Host link and protocol engine: registration and the operations table, the emulated
// sockets, the packet pool, reply headers, the acquisition threads and the request dispatch.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cantProceed.h"
#include "drvKestLinkora.h"
#include "epicsAssert.h"
#include "errlog.h"
#include "iocsh.h"
#include "registry.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"

// ---------------------------------------------------------------------------------------
// Shared state

std::atomic<Tevra> tevras[tevraMaxChannels];
std::atomic<MsgQ> sckq{nullptr};

extern "C" {
TEVRA_API volatile DrvKestLinkoraHWTime digiMinDiff = 0xffffffffu;
TEVRA_API volatile DrvKestLinkoraHWTime digiMaxDiff = 0;
}

const KestDataKind kindMap[3] = {KestDataBpm, KestDataCalRed, KestDataCalGrn};

namespace {

constexpr int requestSocket = 0;
constexpr int streamSocket = 1;
constexpr int requestSocketBit = 1;
constexpr unsigned streamQueueSlots = 62;  // per priority
constexpr double stopRetrySeconds = 1.0;
constexpr double allocRetrySeconds = 5.0;
constexpr double readRetrySeconds = 0.01;  // pause after a read that failed at once
constexpr int acquisitionPriority = 90;
constexpr int defaultPackets = 10;

std::atomic<int> given{0};  // bit 0: the request socket is open

// The request timestamp record as a sequence lock: readers (acquisition threads) never block
// and never see half of one update; writers (request threads) serialise among themselves only.
struct TimestampInfo {
    std::mutex writers;
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> timestampHi{0};
    std::atomic<uint32_t> timestampLo{0};
    std::atomic<uint32_t> xid{0};
} timestampInfo;

}  // namespace

TimestampWords timestampRead()
{
    for (;;) {
        uint32_t before = timestampInfo.seq.load(std::memory_order_acquire);
        TimestampWords ts{timestampInfo.timestampHi.load(std::memory_order_relaxed),
                          timestampInfo.timestampLo.load(std::memory_order_relaxed),
                          timestampInfo.xid.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1) && before == timestampInfo.seq.load(std::memory_order_relaxed))
            return ts;
    }
}

namespace {

template <typename Update> void timestampWrite(Update update)
{
    std::lock_guard<std::mutex> lock(timestampInfo.writers);
    uint32_t seq = timestampInfo.seq.load(std::memory_order_relaxed);
    timestampInfo.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    update();
    timestampInfo.seq.store(seq + 2, std::memory_order_release);
}

}  // namespace

void timestampStore(uint32_t hiNet, uint32_t loNet)
{
    timestampWrite([&] {
        timestampInfo.timestampHi.store(hiNet, std::memory_order_relaxed);
        timestampInfo.timestampLo.store(loNet, std::memory_order_relaxed);
    });
}

void timestampStore(uint32_t hiNet, uint32_t loNet, uint32_t xid)
{
    timestampWrite([&] {
        timestampInfo.timestampHi.store(hiNet, std::memory_order_relaxed);
        timestampInfo.timestampLo.store(loNet, std::memory_order_relaxed);
        timestampInfo.xid.store(xid, std::memory_order_relaxed);
    });
}

// ---------------------------------------------------------------------------------------
// Packet pool

namespace {

TevraPkt asPkt(LinkoraPkt p) { return static_cast<TevraPkt>(p); }
TevraPkt asPkt(TevraPktHdr h) { return reinterpret_cast<TevraPkt>(h); }
TevraPktHdr asHdr(TevraPkt p) { return &p->digiInfo; }

// Puts a packet whose last reference went back on its channel's free list; mtx held.
void pushFree(Tevra digi, TevraPkt p)
{
    p->digiInfo.next = digi->freeList ? asHdr(digi->freeList) : nullptr;
    digi->freeList = p;
}

}  // namespace

LinkoraPkt allocPkt(Tevra digi)
{
    epicsMutexLock(digi->mtx);
    TevraPkt rval = digi->freeList;
    if (!rval) {
        epicsMutexUnlock(digi->mtx);
        return nullptr;
    }
    digi->freeList = rval->digiInfo.next ? asPkt(rval->digiInfo.next) : nullptr;
    if (0 != rval->digiInfo.refcnt) {
        epicsMutexUnlock(digi->mtx);
        epicsAssert(__FILE__, __LINE__, "0 == rval->digiInfo.refcnt", epicsAssertAuthor);
    }
    rval->digiInfo.refcnt = 1;
    rval->digiInfo.next = nullptr;
    epicsMutexUnlock(digi->mtx);
    return rval;
}

void hdrInitAdd(TevraPkt h, Tevra digi)
{
    h->digiInfo.refcnt = 0;
    h->digiInfo.digi = digi;
    pushFree(digi, h);
}

namespace {

void *sis8300_bufptr(LinkoraPkt pkt)
{
    return static_cast<char *>(pkt) + tevraReplyOffset;
}

void sis8300_creatref(LinkoraPkt raw_pkt)
{
    if (!raw_pkt)
        cantProceed("NULL pointer passed to sis8300_creatref!\n");
    TevraPkt p = asPkt(raw_pkt);
    Tevra digi = p->digiInfo.digi;
    epicsMutexLock(digi->mtx);
    p->digiInfo.refcnt.fetch_add(1, std::memory_order_relaxed);
    epicsMutexUnlock(digi->mtx);
}

void sis8300_free(LinkoraPkt raw_pkt)
{
    if (!raw_pkt)
        return;
    TevraPkt p = asPkt(raw_pkt);
    Tevra digi = p->digiInfo.digi;
    epicsMutexLock(digi->mtx);
    int left = p->digiInfo.refcnt.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left < 0) {
        epicsMutexUnlock(digi->mtx);
        cantProceed("Internal error - packet reference count < 0\n");
    }
    if (left == 0)
        pushFree(digi, p);
    epicsMutexUnlock(digi->mtx);
}

}  // namespace

extern "C" TEVRA_API int sisRef(LinkoraPkt pkt)
{
    return asPkt(pkt)->digiInfo.refcnt.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Reply headers

namespace {

constexpr int8_t replyTypeStream = 0x02;
constexpr int8_t replyTypeStatus = static_cast<int8_t>(0x86);
constexpr uint8_t streamSpecFlag = 0x01;
constexpr uint8_t statusSpec[2] = {0x01, 0x86};

void writeReplyHead(KestReply r, int8_t type, unsigned chnl, uint32_t tsHiNet,
                    uint32_t tsLoNet, uint32_t xid, size_t dataBytes)
{
    r->version = KEST_PROTO_VERSION;
    r->type = type;
    r->chnl = static_cast<int8_t>(chnl & 0xff);
    r->stat = 0;
    r->timestampHi = tsHiNet;
    r->timestampLo = tsLoNet;
    r->xid = xid;
    r->nBytes = htons(static_cast<uint16_t>(dataBytes + sizeof(KestReplyRec)));
}

}  // namespace

void writeStreamReply(KestReply r, unsigned chnl, int kind, size_t dataBytes,
                      const TimestampWords &ts)
{
    writeReplyHead(r, replyTypeStream, chnl, ts.timestampHi, ts.timestampLo, ts.xid, dataBytes);
    r->spec[0] = static_cast<uint8_t>(((kindMap[kind] & 7) << 4) | streamSpecFlag);
    r->spec[1] = 0;
}

void writeStatusReply(KestReply r, unsigned chnl, uint32_t tsHiNet, uint32_t tsLoNet,
                      uint32_t xid)
{
    writeReplyHead(r, replyTypeStatus, chnl, tsHiNet, tsLoNet, xid, 0);
    r->spec[0] = statusSpec[0];
    r->spec[1] = statusSpec[1];
}

// ---------------------------------------------------------------------------------------
// Acquisition thread and run control

namespace {

// Keeps the smallest and largest hardware time seen after a kind-0 read, across channels.
void noteHWTime(DrvKestLinkoraHWTime t)
{
    DrvKestLinkoraHWTime seen = __atomic_load_n(&digiMaxDiff, __ATOMIC_RELAXED);
    while (t > seen && !__atomic_compare_exchange_n(&digiMaxDiff, &seen, t, true,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    seen = __atomic_load_n(&digiMinDiff, __ATOMIC_RELAXED);
    while (t < seen && !__atomic_compare_exchange_n(&digiMinDiff, &seen, t, true,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Hands a finished packet to the stream queue; a full queue or a closed stream socket
// drops the acquisition and the packet goes back to the pool.
void queueReply(TevraPkt pkt, int kind)
{
    MsgQ q = sckq.load(std::memory_order_acquire);
    QEl el = pkt;
    int rc = !q ? -1 : kind == 0 ? qsend_hp(q, &el) : qsend(q, &el);
    if (rc != 0)
        sis8300_free(pkt);
}

// One acquisition into a fresh packet; false when it produced no reply.
bool acquire(Tevra digi, int kind)
{
    TevraPkt pkt = asPkt(allocPkt(digi));
    if (!pkt) {
        fputs("tevra: unable to allocate packet; I'll wait\n", stderr);
        epicsThreadSleep(allocRetrySeconds);
        return false;
    }
    size_t nbytes = digi->nbytes.load(std::memory_order_acquire);
    ssize_t got = pread(digi->fd, pkt->pkt.kestrply.data, nbytes, 0);
    int readErrno = errno;
    if (kind == 0)
        noteHWTime(drvKestLinkoraHWTime());
    if (got != static_cast<ssize_t>(nbytes)) {
        sis8300_free(pkt);
        if (got > 0)
            fprintf(stderr, "tevra: incomplete packet read (%d of %d)\n", static_cast<int>(got),
                    static_cast<int>(nbytes));
        else if (!(got < 0 && readErrno == EINTR))
            epicsThreadSleep(readRetrySeconds);  // a failing driver must not spin this thread
        return false;
    }
    writeStreamReply(&pkt->pkt.kestrply, digi->chnl, kind, nbytes, timestampRead());
    queueReply(pkt, kind);
    return true;
}

// EPICS creates its threads with every signal blocked; the stop signal must reach this one
// to break its blocked read.
void acceptStopSignal()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

}  // namespace

void chnlThread(void *arg)
{
    Tevra digi = static_cast<Tevra>(arg);
    acceptStopSignal();
    for (;;) {
        epicsEventWait(digi->syncStart);
        tevraArm(digi->fd, 0);
        int kind = 0;
        while (digi->running.load(std::memory_order_acquire) > 0) {
            if (!acquire(digi, kind))
                continue;
            int next = kind + 1 > digi->kindMax ? 0 : kind + 1;
            if (next != kind) {
                tevraArm(digi->fd, next);
                kind = next;
            }
        }
        epicsEventSignal(digi->syncStop.load(std::memory_order_acquire));
    }
}

void chnlStart(Tevra digi)
{
    epicsMutexLock(digi->mtx);
    if (digi->running.load(std::memory_order_relaxed) == 0) {
        digi->running.store(1, std::memory_order_release);
        epicsEventSignal(digi->syncStart);
    }
    epicsMutexUnlock(digi->mtx);
}

void chnlStop(Tevra digi, int)
{
    epicsMutexLock(digi->mtx);
    if (digi->running.load(std::memory_order_relaxed) == 0) {
        epicsMutexUnlock(digi->mtx);
        return;
    }
    epicsEventId ack = epicsEventMustCreate(epicsEventEmpty);
    digi->syncStop.store(ack, std::memory_order_relaxed);
    digi->running.store(0, std::memory_order_release);
    epicsMutexUnlock(digi->mtx);

    // A signal that lands just before the thread enters its read is lost: signal again.
    do {
        pthread_kill(epicsThreadGetPosixThreadId(digi->tid), SIGUSR1);
    } while (epicsEventWaitWithTimeout(ack, stopRetrySeconds) != epicsEventOK);

    epicsMutexLock(digi->mtx);
    epicsEventDestroy(ack);
    digi->syncStop.store(nullptr, std::memory_order_relaxed);
    epicsMutexUnlock(digi->mtx);
}

// ---------------------------------------------------------------------------------------
// Sockets, setup and the no-op table entries

namespace {

void nullhdl(int) {}

int sis8300_setup(const char *, uint32_t *, int *)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = nullhdl;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signalled blocking read returns EINTR
    if (sigaction(SIGUSR1, &action, &previous) != 0) {
        fprintf(stderr, "sis8300_setup(): sigaction(SIGUSR1) failed: %s\n", strerror(errno));
        return -1;
    }
    bool inUse = (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction != nullptr
                                                   : previous.sa_handler != SIG_DFL;
    if (inUse) {
        fputs("sis8300_setup(): SIGUSR1 seems to be already in use -- recompile with other signal\n",
              stderr);
        sigaction(SIGUSR1, &previous, nullptr);
    }
    return 0;
}

int sis8300_open(int port)
{
    if (port == KEST_STRM_PORT) {
        if (sckq.load(std::memory_order_acquire))
            return -1;
        MsgQ q = qinit(streamQueueSlots, streamQueueSlots);
        if (!q)
            return -1;
        MsgQ none = nullptr;
        if (!sckq.compare_exchange_strong(none, q, std::memory_order_acq_rel)) {
            qfini(q);
            return -1;
        }
        return streamSocket;
    }
    if (given.fetch_or(requestSocketBit) & requestSocketBit)
        return -1;
    return requestSocket;
}

int sis8300_close(int fd)
{
    if (fd == requestSocket)
        return (given.fetch_and(~requestSocketBit) & requestSocketBit) ? 0 : -1;
    if (fd != streamSocket)
        return -1;
    MsgQ q = sckq.exchange(nullptr, std::memory_order_acq_rel);
    if (q) {
        // Packets still queued go back to their pools instead of being lost with the queue.
        QEl el;
        while (qrecv_timeout(q, &el, 0) == 0)
            sis8300_free(el);
    }
    qfini(q);
    return 0;
}

int sis8300_connect(int, uint32_t, int) { return 0; }

LinkoraPkt sis8300_recv(int fd, int timeout_ms)
{
    if (fd != streamSocket) {
        fputs("sis8300_recv() bad socket fd\n", stderr);
        return nullptr;
    }
    MsgQ q = sckq.load(std::memory_order_acquire);
    if (!q)
        return nullptr;
    QEl el = nullptr;
    if (timeout_ms < 0)
        qrecv(q, &el);
    else if (qrecv_timeout(q, &el, timeout_ms) != 0)
        return nullptr;
    return el;
}

LinkoraPkt sis8300_alloc(int)
{
    fputs("sis8300_alloc: UNIMPLEMENTED\n", stderr);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Request dispatch

namespace {

// The library's view of a request buffer: the header and the first command.
union KestReqU {
    uint8_t raw[24];
    struct {
        KestRequestRec hdr;
        KestCommandRec cmd;
    } req;
};
static_assert(sizeof(KestReqU) == 24, "request view is 24 bytes");

constexpr int maxChannel = tevraMaxChannels - 1;
constexpr int8_t noReplyBit = KESTCMD_NORPLY;

struct ChannelRange {
    int first;
    int last;
};

// Size of the command record a slot carries, by its command code.
size_t commandBytes(int8_t type)
{
    switch (type & KESTCMD_MSK) {
    case KESTCMD_STRM: return sizeof(KestStrmCommandRec);
    case KESTCMD_SIM: return sizeof(KestSimCommandRec);
    default: return sizeof(KestCommandRec);
    }
}

// Refuses a request whose command slots do not lie inside it or are too small for the
// commands they carry, before any command is carried out.
int checkSlots(const uint8_t *buf, int len, int nCmds, int cmdSize)
{
    if (cmdSize < 0) {
        fputs("sis8300_send(tevraComm) command size < 0 not implemented\n", stderr);
        return -1;
    }
    if (sizeof(KestRequestRec) + static_cast<size_t>(nCmds) * cmdSize > static_cast<size_t>(len)) {
        fputs("sis8300_send(tevraComm) request too short for its commands\n", stderr);
        return -1;
    }
    for (int i = 0; i < nCmds; ++i) {
        const uint8_t *slot = buf + sizeof(KestRequestRec) + static_cast<size_t>(i) * cmdSize;
        if (static_cast<size_t>(cmdSize) < sizeof(KestCommandRec) ||
            static_cast<size_t>(cmdSize) < commandBytes(static_cast<int8_t>(slot[0]))) {
            fputs("sis8300_send(tevraComm) command size too small for its command\n", stderr);
            return -1;
        }
    }
    return 0;
}

// Visits the channels of a range in order; the first unconfigured one ends the walk.
template <typename Act> int walk(ChannelRange range, int chnl, const char *cmdName, Act act)
{
    for (int c = range.first; c <= range.last; ++c) {
        Tevra digi = tevras[c].load(std::memory_order_acquire);
        if (!digi) {
            fprintf(stderr, "sis8300_kestIoReq(%s) channel #%i -- no module connected\n", cmdName,
                    chnl);
            return -1;
        }
        if (act(digi) != 0)
            return -1;
    }
    return 0;
}

int startChannel(Tevra digi, uint32_t nsamples, uint64_t bytes)
{
    if (bytes != digi->nbytes.load(std::memory_order_relaxed)) {
        if (bytes > tevraMaxDataBytes) {
            fputs("sis8300_kestIoReq(START) - requested too many samples; won't fit\n", stderr);
            return -1;
        }
        epicsMutexLock(digi->mtx);
        int rc = tevraSetCount(digi->fd, digi->channelSelector, nsamples);
        epicsMutexUnlock(digi->mtx);
        if (rc != 0) {
            fputs("sis8300_kestIoReq(START) - setting sample count failed\n", stderr);
            return -1;
        }
        digi->nbytes.store(bytes, std::memory_order_release);
    }
    if (digi->running.load(std::memory_order_acquire) == 0)
        chnlStart(digi);
    return 0;
}

int streamStart(ChannelRange range, int chnl, const void *cmdData)
{
    KestStrmCommandRec cmd;
    memcpy(&cmd, cmdData, sizeof cmd);
    uint32_t nsamples = ntohl(cmd.nsamples);
    uint64_t bytes = static_cast<uint64_t>(nsamples) * 8;
    if (cmd.flags & (KEST_STRM_FLG_SCHNL | KEST_STRM_FLG_32B)) {
        fputs("sis8300_kestIoReq() does not implement 32-bit data nor single-channel mode\n", stderr);
        return -1;
    }
    if (!(cmd.flags & KEST_STRM_FLG_LE)) {
        fputs("sis8300_kestIoReq() does not implement big-endian mode\n", stderr);
        return -1;
    }
    if (cmd.flags & KEST_STRM_FLG_CMAJ) {
        fputs("sis8300_kestIoReq() does not implement col-major data\n", stderr);
        return -1;
    }
    if (nsamples % 16 != 0) {
        fputs("sis8300_kestIoReq(STRM) - number of samples MUST be a multiple of 16\n", stderr);
        return -1;
    }
    if (nsamples == 0) {
        fputs("sis8300_kestIoReq(STRM) - number of samples MUST not be 0\n", stderr);
        return -1;
    }
    return walk(range, chnl, "START",
                [&](Tevra digi) { return startChannel(digi, nsamples, bytes); });
}

int streamStop(ChannelRange range, int chnl)
{
    return walk(range, chnl, "STOP", [](Tevra digi) {
        chnlStop(digi, 0);
        return 0;
    });
}

int simulate(ChannelRange range, int chnl, const void *cmdData)
{
    KestSimCommandRec cmd;
    memcpy(&cmd, cmdData, sizeof cmd);
    int32_t a = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.a)));
    int32_t b = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.b)));
    int32_t c = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.c)));
    int32_t d = static_cast<int32_t>(ntohl(static_cast<uint32_t>(cmd.d)));
    int quiet = cmd.flags & KEST_SIM_FLG_QUIET;
    return walk(range, chnl, "SIM", [&](Tevra digi) {
        tevraSetSim(digi->fd, a, b, c, d, quiet);
        return 0;
    });
}

int statusQuery(ChannelRange range, int type, uint32_t xid, uint32_t tsHiNet, uint32_t tsLoNet,
                LinkoraPkt *wantReply)
{
    if (type & noReplyBit)
        return 0;
    if (!wantReply) {
        fputs("sis8300_kestIoReq() KESTCMD_SQRY with NULL wantReply??\n", stderr);
        return -1;
    }
    Tevra digi = tevras[range.first].load(std::memory_order_acquire);
    if (!digi) {
        fprintf(stderr, "sis8300_kestIoReq() KESTCMD_SQRY -- no digi connected @%i\n", range.first);
        return -1;
    }
    TevraPkt pkt = asPkt(allocPkt(digi));
    *wantReply = pkt;
    if (!pkt)
        return -1;
    writeStatusReply(&pkt->pkt.kestrply, range.first, tsHiNet, tsLoNet, xid);
    return 0;
}

int sis8300_kestIoReq(int sd, int chnl, int type, uint32_t xid, uint32_t tsHi, uint32_t tsLo,
                      void *cmdData, LinkoraPkt *wantReply, int)
{
    if (sd != requestSocket) {
        fputs("sis8300_kestIoReq() unsupported sd\n", stderr);
        return -1;
    }
    if (wantReply && type != KESTCMD_SQRY) {
        fputs("sis8300_kestIoReq() does not implement replies other than queries\n", stderr);
        return -1;
    }
    if (chnl > maxChannel) {
        fprintf(stderr, "sis8300_kestIoReq() channel # too big (%i)\n", chnl);
        return -1;
    }
    ChannelRange range = chnl < 0 ? ChannelRange{0, maxChannel} : ChannelRange{chnl, chnl};
    uint32_t tsHiNet = htonl(tsHi);
    uint32_t tsLoNet = htonl(tsLo);
    timestampStore(tsHiNet, tsLoNet, xid);

    switch (type & KESTCMD_MSK) {
    case KESTCMD_NOP: return 0;
    case KESTCMD_STRM: return streamStart(range, chnl, cmdData);
    case KESTCMD_STOP: return streamStop(range, chnl);
    case KESTCMD_SIM: return simulate(range, chnl, cmdData);
    case KESTCMD_SQRY: return statusQuery(range, type, xid, tsHiNet, tsLoNet, wantReply);
    default:
        fprintf(stderr, "sis8300_kestIoReq() does not implement cmd type %i\n", type);
        return -1;
    }
}

int sis8300_send(int fd, void *buf_p, int len)
{
    if (fd != requestSocket) {
        fputs("sis8300_send(tevraComm) unsupported fd\n", stderr);
        return -1;
    }
    if (len < static_cast<int>(sizeof(KestRequestRec)))
        return -1;
    const uint8_t *buf = static_cast<const uint8_t *>(buf_p);
    KestReqU u;
    memcpy(u.raw, buf, sizeof(KestRequestRec));
    const KestRequestRec &hdr = u.req.hdr;
    if (hdr.version != KEST_PROTO_VERSION) {
        fputs("sis8300_send(tevraComm) unsupported KEST protocol version\n", stderr);
        return -1;
    }
    int nCmds = hdr.nCmds;
    int cmdSize = hdr.cmdSize;
    if (nCmds < 0) {
        fputs("sis8300_send(tevraComm) command numbers < 0 not implemented\n", stderr);
        return -1;
    }
    if (nCmds > KEST_MAX_CMDS) {
        fputs("sis8300_send(tevraComm) max. command number mismatch\n", stderr);
        return -1;
    }
    if (checkSlots(buf, len, nCmds, cmdSize) != 0)
        return -1;
    timestampStore(hdr.timestampHi, hdr.timestampLo);
    for (int i = 0; i < nCmds; ++i) {
        const uint8_t *slot = buf + sizeof(KestRequestRec) + static_cast<size_t>(i) * cmdSize;
        int type = static_cast<int8_t>(slot[0]);
        if (sis8300_kestIoReq(requestSocket, i, type, hdr.xid, ntohl(hdr.timestampHi),
                              ntohl(hdr.timestampLo), const_cast<uint8_t *>(slot), nullptr, -1) != 0)
            return -1;
    }
    return len;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Channel configuration

namespace {

constexpr unsigned selectorBits = 0xffff;
constexpr int kindProbe = 2;
constexpr int kindIdle = -1;

struct ClockSetup {
    unsigned fclk;
    bool si5326;           // the Si5326 makes the clock
    Si5326ParmsRec parms;  // its dividers
    unsigned clkhl;        // AD9510 divider setting
};

// 125 MHz: on-board 250 MHz divided by 2. 109 MHz: 250 MHz / 10 x 1 x 218 / (5 x 10), bypassed.
constexpr ClockSetup clockSetups[] = {
    {125000000, false, {}, 0},
    {109000000, true, {250000000, 10, 1, 218, 5, 10, 1, 1}, 0xffffffffu},
};

const ClockSetup *findClock(unsigned fclk)
{
    for (const ClockSetup &c : clockSetups)
        if (c.fclk == fclk)
            return &c;
    return nullptr;
}

void freeDigi(Tevra digi)
{
    if (digi->mtx)
        epicsMutexDestroy(digi->mtx);
    if (digi->syncStart)
        epicsEventDestroy(digi->syncStart);
    if (digi->fd >= 0)
        close(digi->fd);
    free(digi->devnam);
    delete digi;
}

// Maps pages of kernel buffers and cuts them into free packets until nPkts are made.
void buildPool(Tevra digi, int nPkts, int pageSize)
{
    int perPage = pageSize / static_cast<int>(tevraPktSize);
    for (int made = 0; made < nPkts; made += perPage) {
        void *page = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_SHARED, digi->fd, 0);
        if (page == MAP_FAILED)
            cantProceed("Unable to mmap kernel buffer #%i: %s\n", made, strerror(errno));
        for (int i = 0; i < perPage; ++i)
            hdrInitAdd(new (static_cast<char *>(page) + i * tevraPktSize) TevraPktRec, digi);
    }
}

void startThread(Tevra digi)
{
    char name[32];
    snprintf(name, sizeof name, "sis8300-%d", digi->chnl);
    digi->tid = epicsThreadMustCreate(name, acquisitionPriority,
                                      epicsThreadGetStackSize(epicsThreadStackMedium), chnlThread,
                                      digi);
}

}  // namespace

extern "C" TEVRA_API int tevraCommConfig(unsigned linkoraChnl, const char *devnam, unsigned sel_in,
                                         unsigned fclk, int nPkts)
{
    if (nPkts <= 0)
        nPkts = defaultPackets;
    Sis8300ChannelSel sel = sel_in & selectorBits;
    if (tevraValidateSel(sel) != 0)
        return -1;
    int pageSize = getpagesize();
    if (pageSize % static_cast<int>(tevraPktSize) != 0)
        cantProceed("Internal error: unexpected page size %d - not a multiple of packet size %d\n",
                    pageSize, static_cast<int>(tevraPktSize));
    if (linkoraChnl > static_cast<unsigned>(maxChannel)) {
        fputs("Channel number too big\n", stderr);
        return -1;
    }
    if (tevras[linkoraChnl].load(std::memory_order_acquire)) {
        fprintf(stderr, "linkora Channel %i already configured\n", linkoraChnl);
        return -1;
    }
    Tevra digi = new (std::nothrow) TevraRec_{};
    if (!digi) {
        fputs("Out of memory\n", stderr);
        return -1;
    }
    digi->fd = -1;
    digi->channelSelector = sel;
    digi->chnl = linkoraChnl;
    digi->fd = open(devnam, O_RDWR);
    if (digi->fd < 0) {
        fprintf(stderr, "Unable to open %s: %s\n", devnam, strerror(errno));
        freeDigi(digi);
        return -1;
    }
    digi->devnam = strdup(devnam);
    digi->mtx = epicsMutexOsiMustCreate(__FILE__, __LINE__);
    digi->running = 0;
    digi->syncStart = epicsEventMustCreate(epicsEventEmpty);
    digi->syncStop = nullptr;

    const ClockSetup *clock = findClock(fclk);
    if (!clock) {
        fprintf(stderr, "Unsupported digitizer clock frequency: %d\n", static_cast<int>(fclk));
        freeDigi(digi);
        return -1;
    }
    Si5326ParmsRec parms = clock->parms;
    tevraSetup(digi->fd, clock->si5326 ? &parms : nullptr, clock->clkhl, 1);

    digi->kindMax = tevraArm(digi->fd, kindProbe) == 0 ? kindProbe : 0;
    tevraArm(digi->fd, kindIdle);
    digi->nbytes = 0;

    buildPool(digi, nPkts, pageSize);
    startThread(digi);
    tevras[linkoraChnl].store(digi, std::memory_order_release);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Registration

extern "C" {
TEVRA_API DrvKestLinkoraIORec io_ops = {
    sis8300_setup, sis8300_open,   sis8300_close,    sis8300_connect, sis8300_send,     sis8300_recv,
    sis8300_bufptr, sis8300_alloc, sis8300_creatref, sis8300_free,    sis8300_kestIoReq,
};
TEVRA_API DrvKestLinkoraIO drvTevraCommIO = &io_ops;
}

namespace {

const iocshArg args[5] = {
    {"linkora channel", iocshArgInt},
    {"sis8300 device file", iocshArgString},
    {"sis8300 digitizer channel selector", iocshArgInt},
    {"digitizer clock frequency (in Hz) - currently only 125MHz or 109MHz supported", iocshArgInt},
    {"number of packet buffers (per channel; optional)", iocshArgInt},
};
const iocshArg *bloatp[5];
const iocshFuncDef tevraCommConfigDesc = {"tevraCommConfig", 5, bloatp};

void tevraCommConfigFunc(const iocshArgBuf *arg)
{
    if (!arg[1].sval) {
        errlogPrintf("tevraCommConfig -- need non-NULL device file name arg\n");
        return;
    }
    if (tevraCommConfig(arg[0].ival, arg[1].sval, arg[2].ival, arg[3].ival, arg[4].ival) != 0)
        errlogPrintf("tevraCommConfig() FAILED for channel %i\n", arg[0].ival);
}

void tevraCommRegistrar()
{
    for (int i = 0; i < 5; ++i)
        bloatp[i] = &args[i];
    iocshRegister(&tevraCommConfigDesc, tevraCommConfigFunc);
    registryAdd(const_cast<void *>(drvKestLinkoraRegistryId), "drvTevraCommIO", drvTevraCommIO);
}

}  // namespace

extern "C" {
TEVRA_API REGISTRAR pvar_func_tevraCommRegistrar = tevraCommRegistrar;
}
