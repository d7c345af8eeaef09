// Channel configuration: tevraCommConfig opens the card, brings up its clocks and ADCs,
// builds the packet pool, starts the acquisition thread and publishes the channel.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cantProceed.h"
#include "sis8300_defs.h"
#include "tevraCardsPriv.h"
#include "tevraChannelsPriv.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraRegsPriv.h"

// The channel table, written here only: an entry is published once, fully built.
std::atomic<Tevra> tevras[TEVRA_COMM_CHANNELS];

namespace {

constexpr int acquisitionPriority = 90;
constexpr int defaultPackets = 10;
constexpr unsigned selectorBits = 0xffff;
// The probe arms the last data kind: a card that takes it has the calibration kinds. Any kind
// that is none arms the idle mode.
constexpr int kindProbe = TEVRA_COMM_KINDS - 1;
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

// The parts' locks and events go with the record.
void freeDigi(Tevra digi)
{
    if (digi->fd >= 0)
        close(digi->fd);
    free(digi->devnam);
    delete digi;
}

// Configuration of a channel runs once at a time: the channel is reserved before its record is
// made, and given up again when that configuration fails (a failed mapping, which stops the
// configuring thread, too), with the card it claimed.
std::atomic<bool> reserved[TEVRA_COMM_CHANNELS];

bool reserve(unsigned chnl)
{
    return !tevras[chnl].load(std::memory_order_acquire) &&
           !reserved[chnl].exchange(true, std::memory_order_acq_rel);
}

void giveUp(unsigned chnl)
{
    cards::release(chnl);
    reserved[chnl].store(false, std::memory_order_release);
}

// Maps pages of kernel buffers and cuts them into free packets until nPkts are made.
void buildPool(Tevra digi, int nPkts, int pageSize)
{
    int perPage = pageSize / static_cast<int>(tevraPktSize);
    for (int made = 0; made < nPkts; made += perPage) {
        void *page = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_SHARED, digi->fd, 0);
        if (page == MAP_FAILED) {
            giveUp(digi->chnl);  // unpublished: the channel may be configured again
            cantProceed("Unable to mmap kernel buffer #%i: %s\n", made, strerror(errno));
        }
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

// The device must be a character device that answers the driver's register requests: a
// regular file would be mapped and read as packets, and a device without the driver's
// requests would stream whatever it reads.
int checkDevice(int fd, const char *devnam)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        fprintf(stderr, "tevraCommConfig() %s is not a character device\n", devnam);
        return -1;
    }
    return 0;
}

// One card serves one host channel: its sample count, channel enables and clock are the
// card's, and a second bring-up would stop the first channel's clock. Checked before the card
// is touched.
int claimCard(Tevra digi, const char *devnam)
{
    unsigned owner = 0;
    if (cards::claim(digi->fd, digi->chnl, &owner))
        return 0;
    fprintf(stderr, "tevraCommConfig() the card at %s already serves linkora Channel %u\n",
            devnam, owner);
    return -1;
}

int answersRegisterRequests(int fd, const char *devnam)
{
    sis8300_reg r{card::firmwareOptions, 0};
    if (ioctl(fd, SIS8300_REG_READ, &r) == 0)
        return 0;
    fprintf(stderr, "tevraCommConfig() %s does not answer register requests: %s\n", devnam,
            strerror(errno));
    return -1;
}

// What a failed bring-up left on the card, for its line.
const char *leftAs(card::BringUp up)
{
    switch (up) {
    case card::BringUp::Unclocked: return "; the card is left unclocked";
    case card::BringUp::HalfSetUp: return "; the card is left half set up, its clock unknown";
    default: return "";
    }
}

// Board bring-up and the probe of the data kinds, under the card lock; false when the bring-up
// failed: a channel on it could never stream.
bool bringUp(Tevra digi, const ClockSetup &clock, const char *devnam)
{
    std::lock_guard<std::mutex> lock(cards::lockOf(digi->fd));
    Si5326ParmsRec parms = clock.parms;
    const card::BringUp up = card::bringUp(digi->fd, clock.si5326 ? &parms : nullptr, clock.clkhl, 1);
    if (up != card::BringUp::Done) {
        fprintf(stderr, "tevraCommConfig() board initialisation of %s failed%s\n", devnam,
                leftAs(up));
        return false;
    }
    digi->kindMax = tevraArm(digi->fd, kindProbe) == 0 ? kindProbe : 0;
    tevraArm(digi->fd, kindIdle);
    return true;
}

// A channel record, or NULL when memory is short. Its locks and events are EPICS's C++ classes,
// which throw where the must-create routines stop the thread: so does this.
Tevra newRecord()
{
    try {
        return new (std::nothrow) TevraRec_{};
    } catch (...) {
        cantProceed("tevraCommConfig() could not create a channel's mutex or event\n");
    }
    return nullptr;
}

// Steps from the record on, for a reserved channel.
int configureClaimed(unsigned linkoraChnl, const char *devnam, Sis8300ChannelSel sel,
                     unsigned fclk, int nPkts, int pageSize)
{
    if (!devnam) {
        fputs("tevraCommConfig() NULL device file name\n", stderr);
        return -1;
    }
    Tevra digi = newRecord();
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
    if (checkDevice(digi->fd, devnam) != 0) {
        freeDigi(digi);
        return -1;
    }
    digi->devnam = strdup(devnam);

    const ClockSetup *clock = findClock(fclk);
    if (!clock) {
        fprintf(stderr, "Unsupported digitizer clock frequency: %d\n", static_cast<int>(fclk));
        freeDigi(digi);
        return -1;
    }
    if (claimCard(digi, devnam) != 0 || answersRegisterRequests(digi->fd, devnam) != 0) {
        freeDigi(digi);
        return -1;
    }
    digi->clockHz = fclk;
    if (!bringUp(digi, *clock, devnam)) {
        freeDigi(digi);
        return -1;
    }

    buildPool(digi, nPkts, pageSize);
    startThread(digi);
    tevras[linkoraChnl].store(digi, std::memory_order_release);
    return 0;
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
    if (!reserve(linkoraChnl)) {
        fprintf(stderr, "linkora Channel %i already configured\n", linkoraChnl);
        return -1;
    }
    int rc = configureClaimed(linkoraChnl, devnam, sel, fclk, nPkts, pageSize);
    if (rc != 0)
        giveUp(linkoraChnl);
    return rc;
}
