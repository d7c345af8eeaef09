// The inspection and fault-injection face of the simulated SIS8300 cards, for tests: the card's
// registers, access log, chips, acquisitions and mappings read under its lock, faults armed,
// trigger and chip time steered, and misuse and clock states named.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <ostream>
#include <utility>

#include "cardImpl.h"

namespace sis8300sim {

namespace {

// These two kinds are armed for one register; inject stores the other kinds under kAnyReg.
bool isRegisterFault(Fault f)
{
    return f == Fault::RegReadFails || f == Fault::RegWriteFails;
}

}  // namespace

// Bring-up's trigger set-up, digitizer channel 1 alone at block 0, and the block count for
// bytes (rounded up to whole blocks).
void CardImpl::setUpForReads(size_t bytes)
{
    // Rounds up: blockBytes + 1 bytes give 2 blocks. Zero bytes would give 0, so the minimum of 1
    // keeps blocks - 1 below from wrapping.
    const uint64_t blocks = std::max<uint64_t>(1, (bytes + blockBytes - 1) / blockBytes);
    writeRegister(card::clockSource, card::clockOnBoard);
    for (AdcModel &a : adc)
        a.assumeSetUp();
    // triggerSetUp() tests this enable and, since the external trigger is selected below, the
    // trigger input as well; without both, a read waits and counts as ReadUntriggered.
    writeRegister(card::triggerControl, card::triggerEnable);
    writeRegister(card::triggerInputs, card::triggerInputOn);
    writeRegister(card::regionStart(1), 0);
    // A set channel bit takes that channel out, so clearing bit 0 leaves channel 1 as the one
    // acquired.
    writeRegister(card::channelEnables, (card::externalTrigger | card::allChannelsOut) & ~1u);
    // The register holds the number of blocks less one: a single block is written as 0.
    writeRegister(card::blockCount, uint32_t(blocks - 1));
    writeRegister(card::pretriggerDelay, 0);
}

// ---- the inspection face: each call runs under the card's lock ----

namespace {

// The auto return type drops references, so f's result is copied out before the lock is released.
// The mutex is not recursive: f must not call a Card method that locks again, or it deadlocks.
template <typename F>
auto underLock(const Card *card, F f)
{
    const CardImpl &c = CardImpl::of(card);
    std::lock_guard lock(c.mu);
    return f(c);
}

// Overload for changes, picked when the calling Card method is not const; the same rule against
// locking again holds.
template <typename F>
auto underLock(Card *card, F f)
{
    CardImpl &c = CardImpl::of(card);
    std::lock_guard lock(c.mu);
    return f(c);
}

// The last entries of a ring of size entries, next counting every one written, oldest first.
template <typename T, typename Ring>
std::vector<T> lastOf(const Ring &ring, uint64_t next, size_t size)
{
    // With size 4 and next 6, n is 4 and i runs from 2 to 5, reading slots 2, 3, 0, 1. Before the
    // ring has filled, n is next and reading starts at slot 0.
    const uint64_t n = std::min<uint64_t>(next, size);
    std::vector<T> out;
    out.reserve(n);
    for (uint64_t i = next - n; i < next; ++i)
        out.push_back(ring[i % size]);
    return out;
}

}  // namespace

uint32_t Card::reg(unsigned off) const
{
    // Goes through the const peekRegister, not readRegister, which may change the card's state. An
    // offset beyond the register file gives 0.
    return underLock(this, [off](const CardImpl &c) {
        return off < CardImpl::registerCount ? c.peekRegister(off) : 0;
    });
}

void Card::setReg(unsigned off, uint32_t value)
{
    // Stores straight into the register file, bypassing writeRegister; an offset out of range is
    // ignored.
    underLock(this, [off, value](CardImpl &c) {
        if (off < CardImpl::registerCount) {
            c.regs[off] = value;
            c.dataChanged();
        }
    });
}

std::vector<Access> Card::log() const
{
    return underLock(this, [](const CardImpl &c) {
        return lastOf<Access>(c.accessLog, c.logNext, CardImpl::logSize);
    });
}

std::vector<uint32_t> Card::writes(unsigned off) const
{
    std::vector<uint32_t> out;
    // log() takes the lock itself and returns a copy, so this loop runs unlocked and must not be
    // wrapped in underLock. Writes that have dropped out of the ring are missing from the result.
    for (const Access &a : log())
        if (a.op == Op::RegWrite && a.reg == off && !a.failed)
            out.push_back(a.value);
    return out;
}

void Card::clearLog()
{
    // Resetting the counter is enough: lastOf counts back from it, so the old entries left in the
    // array are not reached.
    underLock(this, [](CardImpl &c) { c.logNext = 0; });
}

// A fault of the same kind (and register) is re-armed in its slot; otherwise a free slot takes
// it, or the last when none is free.
void Card::inject(Fault fault, int count, int reg, int after)
{
    // A count of 0 marks a free slot, so it cannot arm anything; a fault already armed stays as it
    // is.
    if (count == 0)
        return;
    // Dropping reg for the other kinds makes a second inject of the same kind find its slot
    // whatever reg was passed.
    const int r = isRegisterFault(fault) ? reg : kAnyReg;
    underLock(this, [&](CardImpl &c) {
        auto same = [&](const CardImpl::ArmedFault &f) {
            return f.count != 0 && f.fault == fault && f.reg == r;
        };
        auto slot = std::find_if(c.faults.begin(), c.faults.end(), same);
        if (slot == c.faults.end())
            slot = std::find_if(c.faults.begin(), c.faults.end(),
                                [](const CardImpl::ArmedFault &f) { return f.count == 0; });
        // With all slots taken, the fault armed in the last one is lost.
        if (slot == c.faults.end())
            slot = c.faults.end() - 1;
        *slot = {fault, count < 0 ? kForever : count, r, std::max(after, 0)};
        // Told only after the slot is filled, so that a fault lookup made from here already finds
        // the new fault.
        c.si5326.referenceChanged(c.chipNowNs());
    });
}

void Card::clearFaults()
{
    underLock(this, [](CardImpl &c) {
        // A value-initialised slot has count 0, which means free.
        c.faults.fill({});
        c.si5326.referenceChanged(c.chipNowNs());
    });
}

MisuseCounts Card::misuse() const
{
    return underLock(this, [](const CardImpl &c) {
        MisuseCounts m{c.misuseCount};
        // The byte still waiting is added to the copy alone. The stored count stays unchanged, so
        // repeated calls do not add it up.
        m.count[size_t(Misuse::Si5326ByteUnread)] += c.si5326.byteAwaitsShifting();
        return m;
    });
}

InjectedCounts Card::injected() const
{
    return underLock(this, [](const CardImpl &c) {
        InjectedCounts i = c.injectedCount;
        // As in misuse(), the pending byte goes into the returned copy only, here among the
        // consequences of injected faults.
        i.consequences.count[size_t(Misuse::Si5326ByteUnread)] += c.si5326.faultAwaitsShifting();
        return i;
    });
}

void Card::setUpForReads(size_t bytes)
{
    underLock(this, [bytes](CardImpl &c) { c.setUpForReads(bytes); });
}

void Card::skipChipTime(uint64_t ns)
{
    // Skips add up, and holdChipTime adjusts the same offset.
    underLock(this, [ns](CardImpl &c) { c.chipSkewNs += ns; });
}

void Card::holdChipTime(bool hold)
{
    underLock(this, [hold](CardImpl &c) {
        // A second hold would overwrite the time of the first, and a second release would subtract
        // the held span twice.
        if (hold == c.chipTimeHeld)
            return;
        const uint64_t now = monotonicNs();
        // Held at 100 and released at 130, the skew drops by 30, so monotonic time plus skew is
        // again what it was at 100. The skew may wrap below zero; unsigned addition still gives
        // the right sum.
        if (hold)
            c.chipHeldAtNs = now;
        else
            c.chipSkewNs -= now - c.chipHeldAtNs;  // the clock goes on from where it stood
        c.chipTimeHeld = hold;
    });
}

Si5326State Card::si5326() const
{
    return underLock(this, [](const CardImpl &c) { return c.si5326.state(c.chipNowNs()); });
}

Ad9510State Card::ad9510(int inst) const
{
    // Any non-zero inst selects the second chip, so the index stays in range.
    return underLock(this, [inst](const CardImpl &c) { return c.ad9510[inst ? 1 : 0].state(); });
}

AdcState Card::adc(int inst) const
{
    return underLock(this, [inst](const CardImpl &c) {
        // The sign is tested before the cast; an instance out of range gives a default AdcState.
        return inst >= 0 && unsigned(inst) < adc::instances ? c.adc[inst].state() : AdcState{};
    });
}

ClockStatus Card::clock() const
{
    return underLock(this, [](const CardImpl &c) { return c.clockStatus(); });
}

uint64_t Card::digitizerClockHz() const
{
    return clock().hz;
}

int Card::armedMode() const
{
    return underLock(this, [](const CardImpl &c) { return c.mode; });
}

std::array<int32_t, 4> Card::amplitudes() const
{
    return underLock(this, [](const CardImpl &c) { return c.amplitude; });
}

uint64_t Card::acquisitions() const
{
    return underLock(this, [](const CardImpl &c) { return c.acquisitions; });
}

std::vector<void *> Card::mappings() const
{
    return underLock(this, [](const CardImpl &c) { return c.mappings; });
}

std::vector<const void *> Card::readAddresses() const
{
    return underLock(this, [](const CardImpl &c) {
        return lastOf<const void *>(c.readAddresses, c.readNext, CardImpl::addressRing);
    });
}

// With the epoch at the present moment, the first trigger comes one full period from now: 1 ms at
// 1000 Hz.
void Card::setRate(double hz) { setTrigger(hz, monotonicNs()); }

void Card::setTrigger(double hz, uint64_t epochNs)
{
    // Triggers fall on whole periods after the epoch, the first one period after it: epoch 1000
    // and period 10 give 1030 at time 1025. A rate that is zero, negative or NaN gives period 0,
    // free-running. triggerChanged() comes last because it wakes the waiting reads, which then
    // recompute from these values.
    underLock(this, [hz, epochNs](CardImpl &c) {
        c.periodNs = periodOf(hz);
        c.epochNs = epochNs;
        c.triggerChanged();
    });
}

void Card::stampReads(bool on)
{
    underLock(this, [on](CardImpl &c) { c.stamping = on; });
}

Served Card::served() const
{
    return underLock(this, [](const CardImpl &c) { return c.served; });
}

Served Card::takeServed()
{
    // Fetching and resetting under one lock means no read served in between is lost or counted
    // twice.
    return underLock(this, [](CardImpl &c) { return std::exchange(c.served, Served{}); });
}

void Card::holdTrigger(bool hold)
{
    // The wake-up is needed both ways: on a hold, waiting reads disarm their timers, and on
    // release they set them again.
    underLock(this, [hold](CardImpl &c) {
        c.held = hold;
        c.triggerChanged();
    });
}

uint64_t Card::lastTriggerNs() const
{
    return underLock(this, [](const CardImpl &c) { return c.lastTriggerNs; });
}

int Card::openDescriptors() const
{
    return underLock(this, [](const CardImpl &c) { return c.openDescriptors; });
}

// ---- names of misuse and clock states ----

const char *misuseName(Misuse kind)
{
    // There is no default case; a value without a case falls through to "?".
    switch (kind) {
    case Misuse::Si5326WordLost: return "Si5326 word lost";
    case Misuse::Si5326NoInstruction: return "Si5326 word not an instruction";
    case Misuse::Si5326ByteUnread: return "Si5326 byte not shifted out";
    case Misuse::ReadSize: return "read size not the acquisition's";
    case Misuse::ReadUntriggered: return "read without trigger set-up";
    case Misuse::OpenMode: return "open not for reading and writing";
    case Misuse::PrivateMap: return "private mapping";
    case Misuse::Si5326WordInReset: return "Si5326 word during its reset";
    case Misuse::Si5326StatusEarly: return "Si5326 status read before it settled";
    case Misuse::Si5326BadSettings: return "Si5326 calibrated on settings out of range";
    case Misuse::Ad9510WordLost: return "AD9510 word too soon after the last";
    case Misuse::AdcWordLost: return "ADC word too soon after the last";
    case Misuse::ReadOutsideMaps: return "read into a buffer outside the descriptor's mappings";
    case Misuse::ReadPastMap: return "read past the end of its mapping";
    case Misuse::ReadOnlyMap: return "read into a mapping without write access";
    case Misuse::Ad9510WordMalformed: return "AD9510 word neither a chip write nor a control word";
    case Misuse::AdcWordMalformed: return "ADC word for no ADC or with bits 23..16 set";
    }
    return "?";
}

const char *noClockName(NoClock why)
{
    switch (why) {
    case NoClock::None: return "clock running";
    case NoClock::Si5326Unprogrammed: return "Si5326 not calibrated since power-up";
    case NoClock::Si5326Reset: return "Si5326 reset and not calibrated since";
    case NoClock::Si5326NoReference: return "Si5326 without its reference";
    case NoClock::Si5326OutOfRange: return "Si5326 calibrated on settings it cannot lock to";
    case NoClock::Si5326Locking: return "Si5326 still locking (calibrated, or its reference back)";
    case NoClock::Si5326Unlocked: return "Si5326 unlocked";
    case NoClock::Ad9510SoftReset: return "AD9510 in soft reset";
    case NoClock::AdcNotSetUp: return "ADC not set up";
    case NoClock::AdcClocksDiffer: return "ADC clocked unlike ADC 0";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, const ClockStatus &c)
{
    if (c.why == NoClock::None)
        return os << c.hz << " Hz";
    os << "no digitizer clock: " << noClockName(c.why);
    // A negative chip means the state belongs to no numbered instance, and the suffix is left out.
    // Otherwise the text ends as in "AD9510 in soft reset (instance 1)".
    return c.chip >= 0 ? os << " (instance " << c.chip << ")" : os;
}

uint64_t MisuseCounts::total() const
{
    uint64_t n = 0;
    for (uint64_t k : count)
        n += k;
    return n;
}

std::ostream &operator<<(std::ostream &os, const MisuseCounts &m)
{
    const char *sep = "";
    for (size_t k = 0; k < misuseKinds; ++k) {
        if (m.count[k] == 0)
            continue;
        os << sep << misuseName(Misuse(k)) << ": " << m.count[k];
        sep = ", ";
    }
    // sep stays empty until a count has been printed, so it also tells whether there was any
    // misuse to list.
    return os << (*sep ? "" : "no misuse");
}

}  // namespace sis8300sim
