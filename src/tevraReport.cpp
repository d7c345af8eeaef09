// The diagnostics report of every configured channel: the IOC shell command tevraCommReport
// and the driver report that dbior prints (driver drvTevraComm), with why a channel acquires
// nothing where the card shows it.
// SPDX-License-Identifier: MIT
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "drvSup.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "tevraChannelsPriv.h"
#include "tevraClockStatePriv.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraCommStats.h"
#include "tevraCommVersion.h"
#include "tevraCounters.h"
#include "tevraEpics.h"
#include "tevraRegsPriv.h"
#include "tevraReportPriv.h"

using tevracounters::ClockDef;
using tevracounters::CounterDef;
using tevracounters::Shown;

namespace {

constexpr double hzPerMHz = 1e6;
// The states as the state record and the counters name them (in lower case).
const char *const stateNames[] = {"idle", "streaming", "stopping", "left in read"};

void printHeader()
{
    epicsStdoutPrintf(
        "chnl  device                clock    state          pkts/s     dropped   drops/s\n");
}

void printSummary(Tevra digi, const TevraCommStatsRec &s)
{
    epicsStdoutPrintf("%4u  %-20s  %3.0f MHz  %-12s  %8.1f  %10" PRIu64 "  %8.1f\n", digi->chnl,
                      digi->devnam ? digi->devnam : "?", digi->clockHz / hzPerMHz,
                      stateNames[s.state], s.queuedPerSecond, s.dropped, s.droppedPerSecond);
}

// ---- why a channel acquires nothing, as far as the card shows it ----

// One line when the channel cannot acquire: the card's clock as its Si5326 shows it, or a
// stream without an acquisition over the last second, for which a missing trigger and a
// missing sample clock look the same to the library. The clock records read the same.
void printTrouble(const TevraCommClockRec &clock)
{
    const char *why = clockstate::troubleText(clock.state);
    if (!why)
        why = clockstate::stallText(clock.stall);
    if (why)
        epicsStdoutPrintf("      %s\n", why);
}

void printCounter(const char *name, Shown shown, double v, const char *meaning)
{
    if (shown == Shown::Rate)
        epicsStdoutPrintf("      %-16s %12.1f  %s\n", name, v, meaning);
    else
        epicsStdoutPrintf("      %-16s %12.0f  %s\n", name, v, meaning);
}

void printRegister(const char *name, unsigned reg, uint32_t value, const char *meaning)
{
    epicsStdoutPrintf("      %-16s %5u  0x%08x  %s\n", name, reg, value, meaning);
}

// The card's registers that a start programs, read back, beside the kind last armed.
void printRegisters(Tevra digi, const TevraCommStatsRec &s)
{
    epicsStdoutPrintf("      %-16s %5s  %-10s  %s\n", "card register", "reg", "value", "meaning");
    uint32_t blocks = card::read(digi->fd, card::blockCount);
    char text[64];
    snprintf(text, sizeof text, "%u samples per digitizer channel",
             (blocks + 1) * card::samplesPerBlock);
    printRegister("blockCount", card::blockCount, blocks, text);
    uint32_t enables = card::read(digi->fd, card::channelEnables);
    printRegister("channelEnables", card::channelEnables, enables,
                  "bit n-1 clear: digitizer channel n acquires");
    const unsigned len = tevraSelLength(digi->channelSelector);
    for (unsigned i = 0; i < len; ++i) {
        const unsigned n = tevraSelChannel(digi->channelSelector, i);
        snprintf(text, sizeof text, "regionStart %u", n);
        printRegister(text, card::regionStart(n), card::read(digi->fd, card::regionStart(n)),
                      "first 16-sample block of its region");
    }
    if (s.armKind >= 0 && s.armKind < TEVRA_COMM_KINDS)
        epicsStdoutPrintf("      armed for data kind %d (mode %d; the driver has no read-back)\n",
                          s.armKind, card::armMode(s.armKind));
    else
        epicsStdoutPrintf("      not armed since configuration\n");
}

void printDetails(Tevra digi, const TevraCommStatsRec &s, const TevraCommClockRec &clock)
{
    epicsStdoutPrintf("      device %s, selector 0x%" PRIx64 ", clock %u Hz\n", digi->devnam,
                      static_cast<uint64_t>(digi->channelSelector), digi->clockHz);
    epicsStdoutPrintf("      %-16s %12s  %s\n", "counter", "value", "meaning");
    for (const CounterDef &c : tevracounters::counters)
        printCounter(c.name, c.shown, c.value(s), c.meaning);
    for (const ClockDef &c : tevracounters::clockValues)
        printCounter(c.name, c.shown, c.value(clock), c.meaning);
}

void printQueue(const TevraCommStatsRec &s)
{
    if (!s.queueOpen) {
        epicsStdoutPrintf("stream queue: closed\n");
        return;
    }
    epicsStdoutPrintf(
        "stream queue: high priority %u of %u held (most %u), low priority %u of %u (most %u)\n",
        s.queueHeld[0], s.queueSize[0], s.queueHigh[0], s.queueHeld[1], s.queueSize[1],
        s.queueHigh[1]);
}

// drvet keeps its entries untyped, as Base 3.14 declares them.
template <typename F> DRVSUPFUN asDrvSupFun(F *f)
{
    return reinterpret_cast<DRVSUPFUN>(reinterpret_cast<void (*)()>(f));
}

long drvTevraCommReport(int level)
{
    tevraCommReport(level);
    return 0;
}

long drvTevraCommInit()
{
    return 0;
}

const iocshArg levelArg = {"level (0: a line per channel, 1: every counter, 2: registers)",
                           iocshArgInt};
const iocshArg *const reportArgs[] = {&levelArg};
const iocshFuncDef reportDef = {"tevraCommReport", 1, reportArgs TEVRA_IOCSH_USAGE(
    "Prints what each configured channel is doing: level 0 one line per channel (device,\n"
    "clock, state, packets/s, drops), 1 every counter, 2 also the card's registers.\n"
    "  tevraCommReport 1\n")};

void reportFunc(const iocshArgBuf *args)
{
    tevraCommReport(args[0].ival);
}

}  // namespace

void tevraPrintVersion()
{
    epicsStdoutPrintf("libtevraComm " TEVRACOMM_SOURCE_VERSION "\n");
}

void tevraReportRegister()
{
    iocshRegister(&reportDef, reportFunc);
}

extern "C" {

TEVRA_API void tevraCommReport(int level)
{
    tevraPrintVersion();
    TevraCommStatsRec s{};
    bool any = false;
    for (unsigned c = 0; c <= static_cast<unsigned>(maxChannel); ++c) {
        Tevra digi = tevras[c].load(std::memory_order_acquire);
        if (!digi || tevraCommGetStats(c, &s) != 0)
            continue;
        if (!any || level > 0)
            printHeader();
        any = true;
        TevraCommClockRec clock{};
        tevraCommGetClock(c, &clock);
        printSummary(digi, s);
        printTrouble(clock);
        if (level > 0)
            printDetails(digi, s, clock);
        if (level > 1)
            printRegisters(digi, s);
    }
    if (!any)
        epicsStdoutPrintf("tevraComm: no channel configured\n");
    else if (level > 0)
        printQueue(s);
    fflush(epicsGetStdout());
}

drvet drvTevraComm = {2, asDrvSupFun(drvTevraCommReport), asDrvSupFun(drvTevraCommInit)};
#pragma GCC visibility push(default)
epicsExportAddress(drvet, drvTevraComm);
#pragma GCC visibility pop

}  // extern "C"
