// Pieces shared by the benchmarks.
// SPDX-License-Identifier: MIT
#include "benchSupport.h"

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "kestProto.h"
#include "sis8300sim.h"
#include "tevraComm.h"
#include "tevraKest.h"

namespace bench {

// Gives the benchmarks option parsing, clocks, joinable threads, statistics, tables and a host
// that drives io_ops on simulated cards. A benchmark calls hostOpen first, then addChannel for
// each card, and streamStart, streamStop and statusQuery send their commands through request.
// Set-up swaps descriptors 1 and 2 of the whole process to keep library messages out of the
// results, so the order of flushes and swaps matters. Set-up failures that are checked end the
// process with exit(1).
bool quickMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (0 == strcmp(argv[i], "--quick"))
            return true;
    return false;
}

bool hasOption(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (0 == strcmp(argv[i], name))
            return true;
    return false;
}

const char *optionText(int argc, char **argv, const char *name, const char *otherwise)
{
    // Stopping one short of argc keeps argv[i + 1] a real word, so an option given last without a
    // value yields otherwise. The next word is taken as it stands, even if it is itself an option.
    for (int i = 1; i + 1 < argc; ++i)
        if (0 == strcmp(argv[i], name))
            return argv[i + 1];
    return otherwise;
}

double optionValue(int argc, char **argv, const char *name, double otherwise)
{
    const char *text = optionText(argc, argv, name, nullptr);
    return text ? atof(text) : otherwise;
}

namespace {
uint64_t ns(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    // The cast comes before the multiplication so that it runs in 64 bits: 5 s and 20 ns give
    // 5000000020.
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}
}  // namespace

uint64_t nowNs() { return ns(CLOCK_MONOTONIC); }

double processCpuSeconds() { return ns(CLOCK_PROCESS_CPUTIME_ID) * 1e-9; }

double threadCpuSeconds(pthread_t thread)
{
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return 0;
    return ns(clock) * 1e-9;
}

void becomeController()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // refused unless privileged
}

// ---- threads ----

Thread::Thread(const char *name, unsigned priority, std::function<void()> body)
    : body_(std::move(body)), done_(epicsEventMustCreate(epicsEventEmpty))
{
    // The new thread may run before this constructor returns, which is why body_ and done_ are set
    // up first. id_ may still be unassigned then, so body must not count on posix().
    id_ = epicsThreadMustCreate(name, priority, epicsThreadGetStackSize(epicsThreadStackMedium),
                                run, this);
}

Thread::~Thread()
{
    // The thread uses body_ and done_ through its pointer to this object, so it has to finish
    // before either goes away.
    join();
    epicsEventDestroy(done_);
}

void Thread::run(void *self)
{
    auto *t = static_cast<Thread *>(self);
    t->body_();
    // The signal releases the joiner, which may destroy the object at once; nothing after it may
    // touch t.
    epicsEventSignal(t->done_);
}

pthread_t Thread::posix() const { return epicsThreadGetPosixThreadId(id_); }

void Thread::join()
{
    // The wait consumes the event, so a second one would block for good. joined_ lets the
    // destructor follow an explicit join().
    if (!joined_)
        epicsEventWait(done_);
    joined_ = true;
}

Machine machine()
{
    Machine m{};
    m.online = int(sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t set;
    m.usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : m.online;
    int policy = SCHED_OTHER;
    // The policy is read inside a thread EPICS created, because the caller's own may already have
    // been changed by becomeController(). The join must come before policy is used, as the probe
    // writes it by reference.
    Thread probe("benchProbe", acquisitionPriority, [&] {
        sched_param param;
        pthread_getschedparam(pthread_self(), &policy, &param);
    });
    probe.join();
    m.realTime = policy == SCHED_FIFO;
    return m;
}

void printMachine(const char *what)
{
    Machine m = machine();
    printf("%s\n", what);
    printf("machine: %d cores online, %d usable by this run (CI machines have 2); "
           "EPICS priorities %s\n",
           m.online, m.usable,
           m.realTime ? "are real-time (SCHED_FIFO): acquisition threads at 90, "
                        "receive threads at 95"
                      : "are not real-time here (not root): all threads share the cores");
}

// ---- summaries and tables ----

Summary summarize(std::vector<double> &values)
{
    Summary s;
    s.n = values.size();
    // An empty sample keeps the zeros; going on would wrap size() - 1 and read a missing last
    // element.
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    // Takes an element of the sorted sample without interpolating: of 10 values the median is
    // index 5, and both p99 and p99.9 are index 9.
    auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * values.size()))]; };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.p999 = at(0.999);
    s.max = values.back();
    return s;
}

Table::Table(std::vector<std::string> headers) { rows_.push_back(std::move(headers)); }

void Table::row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

void Table::print() const
{
    std::vector<size_t> width;
    for (const auto &r : rows_)
        for (size_t i = 0; i < r.size(); ++i) {
            // Rows may differ in length; the width list only grows, and new columns start at 0.
            width.resize(std::max(width.size(), r.size()));
            width[i] = std::max(width[i], r[i].size());
        }
    for (size_t k = 0; k < rows_.size(); ++k) {
        std::string line = "|";
        for (size_t i = 0; i < width.size(); ++i) {
            std::string cell = i < rows_[k].size() ? rows_[k][i] : "";
            line += " " + cell + std::string(width[i] - cell.size(), ' ') + " |";
        }
        printf("%s\n", line.c_str());
        if (k == 0) {
            // Two extra dashes per column cover the blanks around each cell, so a column 4 wide
            // gets 6.
            std::string rule = "|";
            for (size_t w : width)
                rule += std::string(w + 2, '-') + "|";
            printf("%s\n", rule.c_str());
        }
    }
    fflush(stdout);
}

std::string fmt(const char *format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    // Text longer than 255 characters is cut to fit buf.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string perSecond(double rate)
{
    // 2500000 prints as "2.50 M/s" and 250000 as "250 k/s".
    if (rate >= 1e6)
        return fmt("%.2f M/s", rate * 1e-6);
    return fmt("%.0f k/s", rate * 1e-3);
}

// A division by zero upstream arrives as infinity or NaN and prints as a dash.
std::string ratio(double r) { return std::isfinite(r) ? fmt("%.2fx", r) : "-"; }

// ---- stderr capture ----

StderrCapture::StderrCapture()
{
    // Text buffered before the capture must reach the real stderr, not the memory file.
    fflush(stderr);
    mem_ = memfd_create("benchStderr", 0);
    saved_ = dup(2);
    dup2(mem_, 2);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text()
{
    // Already ended: the destructor calls text() again after an explicit call, and gets nothing.
    if (saved_ < 0)
        return {};
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    // The duplicated descriptors share one file position, which the captured writes left at the
    // end.
    lseek(mem_, 0, SEEK_SET);
    while ((n = read(mem_, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(mem_);
    return out;
}

size_t StderrCapture::count(const std::string &text, const char *line)
{
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// ---- UDP over loopback ----

UdpReceiver::UdpReceiver() : fd(socket(AF_INET, SOCK_DGRAM, 0)), addr{}
{
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tick{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // The port was left 0 for the kernel to choose; this reads the chosen one back into addr for
    // the senders.
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
}

UdpReceiver::~UdpReceiver() { close(fd); }

void writeUdpReplyHeader(void *reply, int chnl)
{
    auto *r = static_cast<KestReplyRec *>(reply);
    *r = KestReplyRec{};
    r->version = TEVRA_KEST_PROTO_VERSION;
    r->type = 2;
    r->chnl = int8_t(chnl);
    // The length is in network byte order and includes the 20-byte header.
    r->nBytes = htons(replyBytes);
}

std::vector<uint8_t *> cardPackets(int fd, size_t count)
{
    const size_t page = size_t(getpagesize());
    std::vector<uint8_t *> packets;
    while (packets.size() < count) {
        // Each pass makes a new mapping, which is never unmapped here, so the packets outlive this
        // call. With 4096-byte pages, 3 packets take two mappings and leave half of the second
        // unused.
        void *p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            fprintf(stderr, "bench: a card page did not map: %s\n", strerror(errno));
            exit(1);
        }
        for (size_t at = 0; at + packetBytes <= page && packets.size() < count; at += packetBytes)
            packets.push_back(static_cast<uint8_t *>(p) + at);
    }
    return packets;
}

// ---- the host side ----

namespace {
constexpr uint32_t benchXid = 0x62656e63;  // "benc"
constexpr unsigned clock125MHz = 125000000;
constexpr unsigned fourChannels = 0x4321;  // digitizer channels 1 to 4

int request(int chnl, int type, void *cmd, LinkoraPkt *reply)
{
    uint64_t t = nowNs();
    // The 64-bit time travels as its high and low 32-bit halves.
    return io_ops.kestIoReq(0, chnl, type, benchXid, uint32_t(t >> 32), uint32_t(t), cmd, reply,
                            -1);
}
}  // namespace

void hostOpen()
{
    // The static initializer runs once, and later calls reuse its result. The capture ends with
    // the lambda, so the message below reaches the real stderr.
    static bool opened = [] {
        StderrCapture quiet;
        return io_ops.setup(nullptr, nullptr, nullptr) == 0 && io_ops.open(0) == 0 &&
               io_ops.open(TEVRA_KEST_STRM_PORT) == 1;
    }();
    if (!opened) {
        fprintf(stderr, "bench: the library's sockets did not open\n");
        exit(1);
    }
}

Channel addChannel(int chnl, const std::string &name, const char *simOptions, int nPkts)
{
    std::string path = "/dev/bench-" + name;
    if (sis8300SimAdd(path.c_str(), simOptions) != 0)
        exit(1);
    // Pending output must leave before descriptor 1 points at /dev/null, or it would be lost.
    fflush(stdout);
    int savedOut = dup(1);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);  // bring-up prints its clock lines
    int rc;
    {
        StderrCapture quiet;
        rc = tevraCommConfig(unsigned(chnl), path.c_str(), fourChannels, clock125MHz, nPkts);
        if (rc != 0) {
            // text() also puts stderr back, so it must run before the message is printed.
            std::string why = quiet.text();
            fprintf(stderr, "bench: configuring channel %d failed:\n%s", chnl, why.c_str());
        }
    }
    // Flushed while descriptor 1 is still /dev/null; otherwise buffered bring-up lines would
    // appear after the restore.
    fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    close(devNull);
    if (rc != 0)
        exit(1);
    return {chnl, path, sis8300sim::Card::find(path.c_str())};
}

StampedCards::StampedCards(int n, const char *name, int nPkts)
{
    hostOpen();
    for (int c = 0; c < n; ++c) {
        channels_.push_back(addChannel(c, name + std::to_string(c), "rate=1000 calibration=0", nPkts));
        channels_.back().card->stampReads(true);
    }
}

void StampedCards::trigger(double hz, bool synchronous) const
{
    const uint64_t periodNs = uint64_t(1e9 / hz);
    const uint64_t epoch = nowNs() + periodNs;
    for (int c = 0; c < size(); ++c) {
        // With 4 cards at 1000 Hz the period is 1000000 ns and the staggered phases are 0, 250000,
        // 500000 and 750000 ns.
        uint64_t phase = synchronous ? 0 : periodNs * uint64_t(c) / uint64_t(size());
        channels_[size_t(c)].card->setTrigger(hz, epoch + phase);
    }
}

int streamStart(int chnl, unsigned nsamples)
{
    KestStrmCommandRec cmd{};
    cmd.type = KESTCMD_STRM;
    cmd.flags = TEVRA_KEST_STRM_FLG_LE;
    cmd.nsamples = htonl(nsamples);
    return request(chnl, KESTCMD_STRM, &cmd, nullptr);
}

int streamStop(int chnl)
{
    KestCommandRec cmd{};
    cmd.type = KESTCMD_STOP;
    return request(chnl, KESTCMD_STOP, &cmd, nullptr);
}

LinkoraPkt statusQuery(int chnl)
{
    KestCommandRec cmd{};
    cmd.type = KESTCMD_SQRY;
    LinkoraPkt reply = nullptr;
    return request(chnl, KESTCMD_SQRY, &cmd, &reply) == 0 ? reply : nullptr;
}

}  // namespace bench
