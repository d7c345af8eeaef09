// The card's sample clock for records and the report: its clock-source register and the
// Si5326's status flags, read under the card lock at most once a second per card whoever asks,
// and whether a streaming channel acquired over the last second. Reads only: no probe, no
// reset, no write to the chip.
// SPDX-License-Identifier: MIT
#include <cstdint>
#include <mutex>

#include "tevraCardsPriv.h"
#include "tevraChannelsPriv.h"
#include "tevraClockPriv.h"
#include "tevraClockStatePriv.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraRegsPriv.h"

namespace {

using tevraclock::nsPerMs;
using tevraclock::nsPerSecond;

// A reading serves for a second. Records scanned once a second come a little early now and
// then: a reading that old is taken as due, so that each scan pass sees a fresh one.
constexpr uint64_t readingLifeNs = nsPerSecond - 50 * nsPerMs;
constexpr uint64_t startingNs = nsPerSecond;  // a stream younger than this is too young to judge

struct Reading {
    // Taken before the card lock, and with no other; std::mutex as the card lock (static
    // storage, no real-time thread takes it).
    std::mutex mtx;
    bool taken = false;
    uint64_t atNs = 0;
    TevraCommClockSource source = TevraCommSourceUnknown;
    TevraCommClockState state = TevraCommClockUnknown;
};
Reading readings[TEVRA_COMM_CHANNELS];  // one channel to a card

// The Si5326's flags, in the order that names the first cause: no reference, then no lock.
TevraCommClockState si5326State(int fd)
{
    bool los = false, lol = false;
    const bool losRead = card::si5326Flag(fd, si5326::losStatus, si5326::losxInt, &los);
    if (losRead && los)
        return TevraCommClockNoReference;
    const bool lolRead = card::si5326Flag(fd, si5326::lolStatus, si5326::lolInt, &lol);
    if (lolRead && lol)
        return TevraCommClockNotLocked;
    if (!losRead || !lolRead)
        return TevraCommClockUnknown;
    return TevraCommClockLocked;
}

// The card's clock now, under the card lock, so no bring-up or clock probe interleaves.
void readCard(int fd, Reading *r)
{
    std::lock_guard<std::mutex> lock(cards::lockOf(fd));
    const uint32_t source = card::read(fd, card::clockSource);
    if (source == card::clockOnBoard) {
        r->source = TevraCommSourceOnBoard;
        r->state = TevraCommClockOnBoard;
    } else if (source == card::clockSi5326) {
        r->source = TevraCommSourceSi5326;
        r->state = si5326State(fd);
    } else {
        r->source = TevraCommSourceUnknown;
        r->state = TevraCommClockUnknown;
    }
}

void fillClock(Tevra digi, TevraCommClockRec *out)
{
    Reading &r = readings[digi->chnl];
    std::lock_guard<std::mutex> lock(r.mtx);
    const uint64_t now = tevraclock::monotonicNs();
    if (!r.taken || now - r.atNs >= readingLifeNs) {
        readCard(digi->fd, &r);
        r.taken = true;
        r.atNs = now;
    }
    out->source = r.source;
    out->state = r.state;
}

TevraCommStall stallOf(Tevra digi, const TevraCommStatsRec &s, TevraCommClockState clock)
{
    if (s.state != TevraCommStreaming)
        return TevraCommNotStreaming;
    const uint64_t began = digi->stats.began();
    if (tevraclock::coarseNs() - began < startingNs)
        return TevraCommStarting;
    if (s.readsPerSecond > 0)
        return TevraCommAcquiring;
    const bool noClock = clock == TevraCommClockNoReference || clock == TevraCommClockNotLocked;
    return noClock ? TevraCommNoSampleClock : TevraCommNoAcquisition;
}

}  // namespace

const char *clockstate::troubleText(TevraCommClockState state)
{
    switch (state) {
    case TevraCommClockNoReference: return "no sample clock: the Si5326 has no reference (LOSX_INT)";
    case TevraCommClockNotLocked: return "no sample clock: the Si5326 is not locked (LOL_INT)";
    case TevraCommClockUnknown: return "the Si5326's status could not be read";
    default: return nullptr;
    }
}

const char *clockstate::stallText(TevraCommStall stall)
{
    if (stall == TevraCommNoAcquisition)
        return "no acquisition over the last second: no trigger, or no sample clock";
    return nullptr;
}

extern "C" TEVRA_API int tevraCommGetClock(unsigned chnl, TevraCommClockRec *out)
{
    TevraCommStatsRec s;
    if (!out || tevraCommGetStats(chnl, &s) != 0)
        return -1;
    Tevra digi = tevras[chnl].load(std::memory_order_acquire);
    out->clockHz = digi->clockHz;
    fillClock(digi, out);
    out->stall = stallOf(digi, s, out->state);
    return 0;
}
