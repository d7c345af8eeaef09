// Stand-in host framework: IOC shell commands that drive the host (streams, simulation
// amplitudes, status queries, statistics, waveform pictures) and its registrar.
// SPDX-License-Identifier: MIT
#include "kestHost.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "epicsExport.h"
#include "tevraEpics.h"
#include "epicsThread.h"
#include "iocsh.h"
#include "tevraCommStats.h"

namespace {

// Puts the host's controls and statistics on the IOC shell. One table pairs each command's iocsh
// definition with its handler and help text; the registrar registers from it and kestHelp prints
// from it. Handlers read their arguments by position and pass the work to the kestHost calls.
// Rates come from the difference between two KestHostCounts snapshots, so kestStats, kestWatch and
// each background thread keep an earlier snapshot of their own. The background print is steered by
// two shared atomics, its period and a generation number.
constexpr double watchPeriod = 1.0;  // seconds between the lines of kestWatch
constexpr double monitorTick = 0.1;  // how quickly the periodic print notices a change
constexpr double shortestRateInterval = 0.5;  // seconds; rates over less are not shown
const char *const kindShort[KEST_HOST_KINDS] = {"bpm", "red", "grn"};

// --- statistics text ---------------------------------------------------------------------

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 255 characters is cut, so longer lines are built by appending several results to a
// string.
std::string format(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A zeroed earlier snapshot has seconds 0 and selects the time since opening, which is how the
// first kestStats gets its interval. Otherwise snapshots at 100 s and 105 s give 5 s.
double interval(const KestHostCounts &now, const KestHostCounts &before)
{
    return before.seconds > 0 ? now.seconds - before.seconds : now.sinceOpen;
}

// Packets gained divided by the interval: 1500 growing to 2000 within 5 s gives 100.0. With no
// time elapsed the result is 0, which avoids a division by zero.
double rate(const KestHostCounts &now, const KestHostCounts &before, int c, int k)
{
    double dt = interval(now, before);
    return dt > 0 ? static_cast<double>(now.packets[c][k] - before.packets[c][k]) / dt : 0.0;
}

uint64_t rejectedTotal(const KestHostCounts &c)
{
    // Index 0 is left out here and in printRejected alike, so the total equals the sum of the
    // reasons listed there.
    uint64_t n = 0;
    for (int r = 1; r < KestHostRejectReasons; ++r)
        n += c.rejected[r];
    return n;
}

// Tells whether any kind has a packet on this channel; the tables and the rate line leave out
// channels without one.
bool seen(const KestHostCounts &c, int chnl)
{
    for (int k = 0; k < KEST_HOST_KINDS; ++k)
        if (c.packets[chnl][k])
            return true;
    return false;
}

std::string latencyText()
{
    // Both values stay uninitialized until the read succeeds, so they are used only after the
    // check.
    uint32_t lo, hi;
    if (kestHostReadLatency(&lo, &hi) != 0)
        return "no reads yet";
    return format("%u..%u us", lo, hi);
}

std::string receiveLatencyText(const KestHostCounts &c)
{
    // A minimum above the maximum marks that nothing was measured. Equal values are a real range
    // and print as, say, 40..40 us.
    if (c.recvLatencyMinUs > c.recvLatencyMaxUs)
        return "none measured";
    return format("%u..%u us", c.recvLatencyMinUs, c.recvLatencyMaxUs);
}

// The transport's own counters when it is libtevraComm, found by name as the latency
// statistics are: a host runs with any transport.
bool transportStats(int chnl, TevraCommStatsRec *s)
{
    using GetStats = int (*)(unsigned, TevraCommStatsRec *);
    // The static makes the lookup run once, on the first call, even when the shell and the
    // background print arrive together. A null result is kept as well, so the library must be
    // loaded before that call.
    static const auto get = reinterpret_cast<GetStats>(dlsym(RTLD_DEFAULT, "tevraCommGetStats"));
    return get && get(static_cast<unsigned>(chnl), s) == 0;
}

// What the transport lost of a channel's acquisitions, for the rate line.
std::string transportLosses(int chnl)
{
    // Without transport counters the result is empty, and the rate line simply lacks this part.
    // The record is read only after a successful query.
    TevraCommStatsRec s;
    if (!transportStats(chnl, &s))
        return "";
    return format(" lib dropped %llu waits %llu", static_cast<unsigned long long>(s.dropped),
                  static_cast<unsigned long long>(s.poolWaits));
}

void printTransport(const KestHostCounts &now)
{
    bool header = false;
    TevraCommStatsRec s;
    for (int c = 0; c < KEST_HOST_CHANNELS; ++c) {
        // The seen test comes first, so the transport is asked only about channels that have
        // delivered packets. The header waits for the first row that passes, so no header appears
        // without rows.
        if (!seen(now, c) || !transportStats(c, &s))
            continue;
        if (!header)
            printf(" chnl  library: read     dropped  drops/s  pool waits  short  failed\n");
        header = true;
        printf(" %4d  %13llu  %10llu  %7.1f  %10llu  %5llu  %6llu\n", c,
               static_cast<unsigned long long>(s.reads),
               static_cast<unsigned long long>(s.dropped), s.droppedPerSecond,
               static_cast<unsigned long long>(s.poolWaits),
               static_cast<unsigned long long>(s.shortReads),
               static_cast<unsigned long long>(s.failedReads));
    }
}

// kestHostRateLine replaces *previous with the snapshot it took, so repeated calls cover adjoining
// intervals without a gap.
void printLine(const char *prefix, KestHostCounts *previous)
{
    char line[1024];
    kestHostRateLine(previous, line, sizeof line);
    printf("%s%s\n", prefix, line);
    fflush(stdout);
}

// Over a very short interval a few packets would give a misleading rate, so a dash stands in for
// it: 0.4 s prints "-", 0.5 s prints a number.
std::string rateText(const KestHostCounts &now, const KestHostCounts &before, int c, int k)
{
    if (interval(now, before) < shortestRateInterval)
        return "-";
    return format("%.1f", rate(now, before, c, k));
}

void printRates(const KestHostCounts &now, const KestHostCounts &before)
{
    printf(" chnl  kind            packets    per s  samples\n");
    for (int c = 0; c < KEST_HOST_CHANNELS; ++c)
        for (int k = 0; k < KEST_HOST_KINDS; ++k)
            if (now.packets[c][k])
                printf(" %4d  %-3s (kind %d)  %10llu  %7s  %7u\n", c, kindShort[k], k,
                       static_cast<unsigned long long>(now.packets[c][k]),
                       rateText(now, before, c, k).c_str(), now.samples[c][k]);
}

void printRejected(const KestHostCounts &now)
{
    printf("packets received %llu, rejected %llu (", static_cast<unsigned long long>(now.received),
           static_cast<unsigned long long>(rejectedTotal(now)));
    for (int r = 1; r < KestHostRejectReasons; ++r)
        printf("%s%s %llu", r > 1 ? ", " : "", kestHostRejectName(static_cast<KestHostReject>(r)),
               static_cast<unsigned long long>(now.rejected[r]));
    printf(")\n");
}

void printPools()
{
    printf("packet pools:");
    bool any = false;
    for (int c = 0; c < KEST_HOST_CHANNELS; ++c) {
        if (!kestHostConfigured(c))
            continue;
        int n = kestHostPoolFree(c);
        // The value -2 stands for a pool that is not counted while its channel streams, so it must
        // not be printed as a number of free packets.
        if (n == -2)
            printf(" ch%d streaming (not counted);", c);
        else
            printf(" ch%d %d free;", c, n);
        any = true;
    }
    printf("%s\n", any ? "" : " no channel configured");
}

// --- commands ----------------------------------------------------------------------------

struct Command {
    // The definition must outlive registration, because iocsh keeps a pointer to it. The help text
    // is held separately so that kestHelp has it even where the Base's definition has no usage
    // field.
    iocshFuncDef def;
    iocshCallFunc func;
    const char *help;
};

// Declared ahead because the command table refers to this handler while its body loops over that
// table.
void helpFunc(const iocshArgBuf *);

void startFunc(const iocshArgBuf *args)
{
    // Checked before the cast to unsigned, which would turn -16 into 4294967280 samples.
    if (args[1].ival < 0) {
        fprintf(stderr, "kestStart: the sample count %d is negative\n", args[1].ival);
        return;
    }
    if (kestHostStreamStart(args[0].ival, static_cast<unsigned>(args[1].ival)) != 0)
        fprintf(stderr, "kestStart: channel %d not started\n", args[0].ival);
}

void stopFunc(const iocshArgBuf *args)
{
    if (kestHostStreamStop(args[0].ival) != 0)
        fprintf(stderr, "kestStop: channel %d not stopped\n", args[0].ival);
}

void simFunc(const iocshArgBuf *args)
{
    if (kestHostSetSim(args[0].ival, args[1].ival, args[2].ival, args[3].ival, args[4].ival, 0) !=
        0)
        fprintf(stderr, "kestSim: amplitudes not set on channel %d\n", args[0].ival);
}

// Dumps the raw bytes in wire order, then the decoded fields. Multi-byte fields are big-endian and
// need ntohl or ntohs. The type is a signed byte, so without the cast a reply type of 0x86 would
// be sign-extended and print as 0xffffff86.
void printReply(const KestReplyRec &r)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&r);
    printf("status reply, %zu bytes:", sizeof r);
    for (size_t i = 0; i < sizeof r; ++i)
        printf(" %02x", b[i]);
    printf("\n  version 0x%02x, type 0x%02x, chnl %d, stat %u, timestamp %u.%09u, xid 0x%08x, "
           "nBytes %u, spec %02x %02x\n",
           r.version, static_cast<uint8_t>(r.type), r.chnl, r.stat, ntohl(r.timestampHi),
           ntohl(r.timestampLo), ntohl(r.xid), ntohs(r.nBytes), r.spec[0], r.spec[1]);
}

void statusFunc(const iocshArgBuf *args)
{
    int chnl = args[0].ival;
    // Only 0 selects the query without a reply; any other value waits for a reply record and
    // decodes it.
    if (args[1].ival == 0) {
        if (kestHostQueryNoReply(chnl) == 0)
            printf("status query without reply on channel %d accepted\n", chnl);
        else
            fprintf(stderr, "kestStatus: query without reply refused on channel %d\n", chnl);
        return;
    }
    KestReplyRec reply;
    if (kestHostQuery(chnl, &reply) != 0) {
        fprintf(stderr, "kestStatus: no status reply from channel %d\n", chnl);
        return;
    }
    printReply(reply);
    fflush(stdout);
}

void statsFunc(const iocshArgBuf *)
{
    static KestHostCounts before;  // the previous kestStats, for the rates
    KestHostCounts now;
    // Rates, packet counts and rejects below all use this one snapshot, so they agree with each
    // other even while packets keep arriving.
    kestHostGetCounts(&now);
    printf("KEST host statistics after %.1f s (rates over the last %.1f s)\n", now.sinceOpen,
           interval(now, before));
    printRates(now, before);
    printTransport(now);
    printRejected(now);
    printPools();
    printf("latency trigger to read (digiMinDiff..digiMaxDiff): %s\n", latencyText().c_str());
    printf("latency trigger to host, kind 0: %s\n", receiveLatencyText(now).c_str());
    fflush(stdout);
    // Stored last, because the rates above still need the older snapshot.
    before = now;
}

// Blocks the shell for about one second per line. The snapshot taken before the loop gives the
// first line a full interval; a count of zero or less prints nothing.
void watchFunc(const iocshArgBuf *args)
{
    KestHostCounts previous;
    kestHostGetCounts(&previous);
    for (int i = 0; i < args[0].ival; ++i) {
        epicsThreadSleep(watchPeriod);
        printLine("", &previous);
    }
}

std::atomic<double> monitorPeriod{0};
// Each monitor thread carries the number it was started with and ends once this one differs, so no
// handle or join is needed.
std::atomic<unsigned> monitorGeneration{0};

void monitorThread(void *arg)
{
    // The number travels inside the pointer argument itself, so there is no allocation to share or
    // free.
    auto generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    KestHostCounts previous;
    kestHostGetCounts(&previous);
    double waited = 0;
    while (generation == monitorGeneration.load()) {
        epicsThreadSleep(monitorTick);
        waited += monitorTick;
        // Half a tick of tolerance absorbs rounding: ten additions of 0.1 give slightly less than
        // 1.0, and a period of 1 s would otherwise print at the eleventh tick.
        if (waited + monitorTick / 2 >= monitorPeriod.load()) {
            printLine("kest: ", &previous);
            waited = 0;
        }
    }
}

void monitorFunc(const iocshArgBuf *args)
{
    double period = args[0].dval;
    unsigned generation = ++monitorGeneration;  // ends the running print, if any
    // Stored before the new thread is created, since that thread reads it. A period of zero or
    // less stops here, with the old print already told to end.
    monitorPeriod = period;
    if (period <= 0)
        return;
    epicsThreadMustCreate("kestMonitor", epicsThreadPriorityLow,
                          epicsThreadGetStackSize(epicsThreadStackSmall), monitorThread,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(generation)));
}

void plotFunc(const iocshArgBuf *args)
{
    // Keeps the low 16 bits, so 0x54321 becomes 0x4321. A result of 0 makes the picture label
    // traces by position instead of by digitizer channel.
    uint64_t selector = static_cast<uint32_t>(args[2].ival) & 0xffff;
    // No message on failure here, because kestHostWriteSvg reports its own errors.
    if (kestHostWriteSvg(args[0].ival, args[1].sval, selector) == 0)
        printf("waveforms of channel %d written to %s\n", args[0].ival, args[1].sval);
    fflush(stdout);
}

void closeFunc(const iocshArgBuf *)
{
    kestHostClose();
}

const iocshArg chnlArg = {"channel (-1: every configured one)", iocshArgInt};
const iocshArg oneChnlArg = {"channel", iocshArgInt};
const iocshArg samplesArg = {"samples per packet (a multiple of 16, at most 240)", iocshArgInt};
const iocshArg ampArgs[4] = {{"amplitude a", iocshArgInt},
                             {"amplitude b", iocshArgInt},
                             {"amplitude c", iocshArgInt},
                             {"amplitude d", iocshArgInt}};
const iocshArg replyArg = {"reply (1: ask for one, 0: none)", iocshArgInt};
const iocshArg secondsArg = {"seconds", iocshArgInt};
const iocshArg periodArg = {"period in seconds (0: off)", iocshArgDouble};
const iocshArg fileArg = {"SVG file name", iocshArgString};
const iocshArg selArg = {"selector naming the traces (optional, e.g. 0x4321)", iocshArgInt};

// C++ allows no empty array, so a null entry fills it; with nargs 0 it is not read.
const iocshArg *const noArgs[] = {nullptr};
const iocshArg *const startArgs[] = {&chnlArg, &samplesArg};
const iocshArg *const stopArgs[] = {&chnlArg};
const iocshArg *const simArgs[] = {&chnlArg, &ampArgs[0], &ampArgs[1], &ampArgs[2], &ampArgs[3]};
const iocshArg *const statusArgs[] = {&oneChnlArg, &replyArg};
const iocshArg *const watchArgs[] = {&secondsArg};
const iocshArg *const monitorArgs[] = {&periodArg};
const iocshArg *const plotArgs[] = {&oneChnlArg, &fileArg, &selArg};

// help prints the description too on Bases that keep usage text.
#define KEST_COMMAND(name, nargs, args, func, help) \
    {{name, nargs, args TEVRA_IOCSH_USAGE(help "\n")}, func, help}

// Each argument count must match the length of its array, since iocsh and kestHelp both read that
// many entries, and the array's order must match the indexes its handler uses.
const Command commands[] = {
    KEST_COMMAND("kestHelp", 0, noArgs, helpFunc, "list the KEST host commands"),
    KEST_COMMAND("kestStart", 2, startArgs, startFunc, "start streaming with a sample count"),
    KEST_COMMAND("kestStop", 1, stopArgs, stopFunc, "stop streaming"),
    KEST_COMMAND("kestSim", 5, simArgs, simFunc, "set the four simulation amplitudes"),
    KEST_COMMAND("kestStatus", 2, statusArgs, statusFunc, "status query; prints the reply decoded"),
    KEST_COMMAND("kestStats", 0, noArgs, statsFunc,
     "packets and rates per channel and kind, rejects, pools, latencies"),
    KEST_COMMAND("kestWatch", 1, watchArgs, watchFunc, "print a statistics line every second, N times"),
    KEST_COMMAND("kestMonitor", 1, monitorArgs, monitorFunc,
     "print a statistics line periodically in the background (0: off)"),
    KEST_COMMAND("kestPlot", 3, plotArgs, plotFunc, "write the latest waveforms of a channel as SVG"),
    KEST_COMMAND("kestClose", 0, noArgs, closeFunc, "stop the streams, close the host's sockets"),
};

void helpFunc(const iocshArgBuf *)
{
    printf("KEST host commands (channel -1 means every configured channel):\n");
    for (const Command &c : commands) {
        std::string usage = c.def.name;
        for (int i = 0; i < c.def.nargs; ++i)
            usage += std::string(" <") + c.def.arg[i]->name + ">";
        printf("  %s\n      %s\n", usage.c_str(), c.help);
    }
    fflush(stdout);
}

}  // namespace

extern "C" {

// The caller owns *previous, which must be a valid snapshot; a zeroed one yields rates since
// opening. It is overwritten only after the text is built from it.
void kestHostRateLine(KestHostCounts *previous, char *buf, size_t size)
{
    KestHostCounts now;
    kestHostGetCounts(&now);
    std::string line;
    for (int c = 0; c < KEST_HOST_CHANNELS; ++c) {
        if (!seen(now, c))
            continue;
        line += format("ch%d", c);
        for (int k = 0; k < KEST_HOST_KINDS; ++k)
            line += format(" %s %s/s", kindShort[k], rateText(now, *previous, c, k).c_str());
        // A finished channel part reads like "ch0 bpm 100.0/s red 0.0/s grn 0.0/s lib dropped 0
        // waits 0 | ".
        line += transportLosses(c) + " | ";
    }
    if (line.empty())
        line = "no stream packets | ";
    line += format("received %llu, rejected %llu | read latency %s",
                   static_cast<unsigned long long>(now.received),
                   static_cast<unsigned long long>(rejectedTotal(now)), latencyText().c_str());
    // Cuts the line to the caller's buffer and ends it with a null character whenever size is not
    // zero.
    snprintf(buf, size, "%s", line.c_str());
    *previous = now;
}

void kestHostRegistrar(void)
{
    // Iterates by reference, because iocsh needs the address of the definition in the static table
    // and not that of a loop copy.
    for (const Command &c : commands)
        iocshRegister(&c.def, c.func);
}

// The EPICS registrar export: an IOC finds pvar_func_<name> by name.
KEST_HOST_API REGISTRAR pvar_func_kestHostRegistrar = kestHostRegistrar;

}  // extern "C"
