// A simulated SIS8300 card: the driver requests (register access, arm, simulation amplitudes,
// mappings, triggered reads), the card's register behaviour, and the inspection and
// fault-injection face for tests.
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <ostream>

#include "cardImpl.h"
#include "sis8300_defs.h"
#include "sis8300sim.h"
#include "simHooks.h"

#ifndef MAP_FIXED_NOREPLACE  // Linux 4.17, glibc 2.28
// Older C library headers lack the constant while the running kernel may know the flag. A kernel
// that doesn't know it treats the address as a hint, which mapLocked detects by comparing
// addresses.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sis8300sim {

namespace {

// Shared by the cards of the process and read without a card's lock, hence atomic. Relaxed order
// is enough because the number stands alone: nobody uses it to find other data.
std::atomic<uint64_t> latestTriggerNs{0};

int fail(int err)
{
    errno = err;
    return -1;
}

// Faults of these two kinds are matched by register number. For other kinds inject replaces the
// number with kAnyReg, so that arming the same fault twice finds the same slot.
bool isRegisterFault(Fault f)
{
    return f == Fault::RegReadFails || f == Fault::RegWriteFails;
}

// Registers that channelList reads, so a write to one makes the built waveforms stale. The
// pretrigger and block count registers are left out because each read takes them afresh.
bool shapesData(unsigned off)
{
    return off == card::channelEnables ||
           (off >= card::regionStart && off < card::regionStart + card::channels);
}

// The registers triggerSetUp looks at; a write to one must wake the waiting reads. channelEnables
// is also in shapesData, as it holds both channel bits and the external trigger bit.
bool setsUpTrigger(unsigned off)
{
    return off == card::triggerControl || off == card::channelEnables || off == card::triggerInputs;
}

// Index of a mode's slot in waveforms and waveformStale. Idle shares slot 0 with whatever else is
// not listed.
size_t shapeIndex(int mode)
{
    switch (mode) {
    case SIS8300_ARM_BPM:
        return 1;
    case SIS8300_ARM_CAL_RED:
        return 2;
    case SIS8300_ARM_CAL_GRN:
        return 3;
    default:
        return 0;
    }
}

// Nanoseconds between triggers, where 0 means unpaced: reads then need not wait for a trigger
// time. The negated test also turns NaN into 0, and the cap keeps a tiny rate from overflowing the
// conversion to an integer. 14 Hz gives 71428571 ns.
uint64_t periodOf(double hz)
{
    constexpr double longestNs = 1e18;  // some thirty years
    if (!(hz > 0))
        return 0;
    return uint64_t(std::min(1e9 / hz, longestNs));
}

// The time is on CLOCK_MONOTONIC, the clock the timers are created with. A time already past
// expires at once, which triggerChanged relies on; 2500000000 is split into 2 s and 500000000 ns.
void setTimer(int timer, uint64_t absoluteNs)  // 0 disarms
{
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(absoluteNs / 1000000000u);
    spec.it_value.tv_nsec = long(absoluteNs % 1000000000u);
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace

// Same clock as the wait timers, so a deadline computed from this value can go to setTimer
// unchanged.
uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

CardImpl::CardImpl(const char *p, const Options &o)
    : path(p), options(o), si5326(*this, o.reference, o.wideband), accessLog(new Access[logSize])
{
    // Stored directly, since writeRegister ignores writes to the signature registers.
    if (o.afe) {
        regs[card::afeSignatureLo] = card::afeSignature[0];
        regs[card::afeSignatureHi] = card::afeSignature[1];
    }
    periodNs = periodOf(o.rate);
    // Triggers lie at whole periods after this moment until setRate or setTrigger moves the epoch.
    epochNs = monotonicNs();
    waveformStale.fill(true);
    mappings.reserve(256);
}

// ---- requests ----

// The driver serves only descriptors open for reading and writing.
bool CardImpl::openRefused(int flags)
{
    // The access mode is a small number and not a set of flags, so it is masked out and compared
    // whole. No errno is set here; the caller learns of the refusal from the result.
    if ((flags & O_ACCMODE) == O_RDWR)
        return false;
    std::lock_guard lock(mu);
    misused(Misuse::OpenMode);
    record(Op::Open, 0, 0, true);
    return true;
}

// The kernel hands out descriptor numbers again after a close, so each open gets a serial of its
// own. Mappings remember the serial, and one made through an earlier open with the same number is
// not taken for the new one's.
void CardImpl::opened(int fd)
{
    std::lock_guard lock(mu);
    ++openDescriptors;
    opens.push_back({fd, ++openSerial});
    record(Op::Open, 0, uint32_t(fd), false);
}

void CardImpl::closed(int fd)
{
    std::lock_guard lock(mu);
    --openDescriptors;
    opens.erase(std::remove_if(opens.begin(), opens.end(), [fd](const Open &o) { return o.fd == fd; }),
                opens.end());
    record(Op::Close, 0, uint32_t(fd), false);
}

// Serial of the open behind fd, or 0 if this card has no such descriptor open. Takes no lock:
// callers hold mu.
uint64_t CardImpl::openOf(int fd) const
{
    for (const Open &o : opens)
        if (o.fd == fd)
            return o.serial;
    return 0;
}

// Each handler takes mu itself. Locking here as well would deadlock, as the mutex is not
// recursive.
int CardImpl::ioctl(unsigned long request, void *arg)
{
    switch (request) {
    case SIS8300_REG_READ:
        return registerRead(static_cast<sis8300_reg *>(arg));
    case SIS8300_REG_WRITE:
        return registerWrite(static_cast<const sis8300_reg *>(arg));
    case SIS8300_ARM:
        return arm(static_cast<const int32_t *>(arg));
    case SIS8300_SET_SIM:
        return setSim(static_cast<const int32_t *>(arg));
    default:
        return fail(ENOTTY);
    }
}

// Checks run in order: null argument, register range, injected fault, then the access. A request
// refused by the first two therefore uses up no fault count, and an injected failure comes before
// the register is touched.
int CardImpl::registerRead(sis8300_reg *r)
{
    std::lock_guard lock(mu);
    if (!r) {
        record(Op::RegRead, 0, 0, true);
        return fail(EFAULT);
    }
    const unsigned off = r->offset;
    if (off >= card::count) {
        record(Op::RegRead, off, 0, true);
        return fail(EINVAL);
    }
    if (takeRegisterFault(Fault::RegReadFails, off)) {
        portFault(off);
        record(Op::RegRead, off, 0, true);
        return fail(EIO);
    }
    r->data = readRegister(off);
    record(Op::RegRead, off, r->data, false);
    return 0;
}

// Success means that the card took the request, not that the register changed: writeRegister drops
// writes to read-only registers and words that come too soon on a serial port, and the log still
// shows them as not failed.
int CardImpl::registerWrite(const sis8300_reg *r)
{
    std::lock_guard lock(mu);
    if (!r) {
        record(Op::RegWrite, 0, 0, true);
        return fail(EFAULT);
    }
    const unsigned off = r->offset;
    const uint32_t value = r->data;
    if (off >= card::count) {
        record(Op::RegWrite, off, value, true);
        return fail(EINVAL);
    }
    if (takeRegisterFault(Fault::RegWriteFails, off)) {
        portFault(off);
        record(Op::RegWrite, off, value, true);
        return fail(EIO);
    }
    writeRegister(off, value);
    record(Op::RegWrite, off, value, false);
    return 0;
}

// A null, unknown or unsupported mode is refused before the injected fault is considered, and the
// old mode stays in force on failure. The calibration modes need options.calibration.
int CardImpl::arm(const int32_t *requested)
{
    std::lock_guard lock(mu);
    if (!requested) {
        record(Op::Arm, 0, 0, true);
        return fail(EFAULT);
    }
    const int32_t m = *requested;
    const bool calibrationKind = m == SIS8300_ARM_CAL_RED || m == SIS8300_ARM_CAL_GRN;
    const bool known = m == SIS8300_ARM_IDLE || m == SIS8300_ARM_BPM || calibrationKind;
    if (!known || (calibrationKind && !options.calibration)) {
        record(Op::Arm, 0, uint32_t(m), true);
        return fail(EINVAL);
    }
    if (take(Fault::ArmFails)) {
        record(Op::Arm, 0, uint32_t(m), true);
        return fail(EIO);
    }
    // No waveform becomes stale here, because each mode has its own slot, chosen by shapeIndex at
    // the next read.
    mode = m;
    record(Op::Arm, 0, uint32_t(m), false);
    return 0;
}

int CardImpl::setSim(const int32_t *a)
{
    std::lock_guard lock(mu);
    if (!a) {
        record(Op::SetSim, 0, 0, true);
        return fail(EFAULT);
    }
    // The argument must point to four integers. All four shape the waveforms, while the log entry
    // below holds just the first.
    std::copy(a, a + 4, amplitude.begin());
    dataChanged();
    record(Op::SetSim, 0, uint32_t(a[0]), false);
    return 0;
}

void *CardImpl::map(int fd, void *addr, size_t length, int prot, int flags, off_t offset)
{
    std::lock_guard lock(mu);
    return mapLocked(fd, addr, length, prot, flags, offset);
}

// Each mapping is a kernel buffer of its own, shared with the card: a private one is refused.
// A fixed mapping lies where asked, in place of what was there (MAP_FIXED), or fails; addr is
// a hint otherwise, as for mmap.
void *CardImpl::mapLocked(int fd, void *addr, size_t length, int prot, int flags, off_t offset)
{
    // Expects mu held. A mapping must be shared, exactly one page long and at offset 0; these
    // checks come before the injected fault, so a bad request leaves the fault armed. The memory
    // itself is private and anonymous, which suffices because the simulated card writes into it
    // from within the same process.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const int placement = flags & (MAP_FIXED | MAP_FIXED_NOREPLACE);
    int err = 0;
    void *p = MAP_FAILED;
    if (!(flags & MAP_SHARED)) {
        misused(Misuse::PrivateMap);
        err = EINVAL;
    } else if (length != page || offset != 0)
        err = EINVAL;
    else if (take(Fault::MapFails))
        err = ENOMEM;
    else if ((p = simRealMmap(addr, page, prot, MAP_PRIVATE | MAP_ANONYMOUS | placement, -1, 0)) ==
             MAP_FAILED)
        err = errno;
    else if (placement && p != addr) {  // a kernel without MAP_FIXED_NOREPLACE takes it as a hint
        // The kernel put the page elsewhere, so it is given back and the call fails with EEXIST,
        // as on a kernel that knows the flag.
        simRealMunmap(p, page);
        p = MAP_FAILED;
        err = EEXIST;
    }
    record(Op::Map, 0, uint32_t(length), err != 0);
    if (err) {
        // Set after the log entry is made, so that nothing done in between can change what the
        // caller sees.
        errno = err;
        return MAP_FAILED;
    }
    noteMapping(p, page, prot, fd);
    return p;
}

// mapped holds the live mappings sorted by start address, and bufferFault's binary search depends
// on that order. mappings is a history of the addresses handed out; unmappedRange removes nothing
// from it.
void CardImpl::noteMapping(void *p, size_t length, int prot, int fd)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    // Must come before the insertion below, or it would remove the new mapping too.
    unmappedRange(start, length);  // a fixed mapping replaced one of the card's own
    mappings.push_back(p);
    const Mapping m{start, length, (prot & PROT_WRITE) != 0, openOf(fd)};
    mapped.insert(std::upper_bound(mapped.begin(), mapped.end(), m.start,
                                   [](uintptr_t a, const Mapping &x) { return a < x.start; }),
                  m);
}

namespace {

// Both ranges exclude their end, so neighbours don't overlap: a page at 0x1000 and a range
// starting at 0x2000 give false.
bool overlaps(uintptr_t start, size_t length, uintptr_t mapStart, size_t mapLength)
{
    return mapStart < start + length && start < mapStart + mapLength;
}

}  // namespace

bool CardImpl::mapsInto(uintptr_t start, size_t length) const
{
    return std::any_of(mapped.begin(), mapped.end(), [&](const Mapping &m) {
        return overlaps(start, length, m.start, m.length);
    });
}

// An mprotect over the card's pages: a read into a page without PROT_WRITE is then refused, as
// the driver's copy to a write-protected page fails.
void CardImpl::protectedRange(uintptr_t start, size_t length, int prot)
{
    // A mapping is one page and protection changes by whole pages, so touching part of a mapping
    // changes all of it.
    for (Mapping &m : mapped)
        if (overlaps(start, length, m.start, m.length))
            m.writable = (prot & PROT_WRITE) != 0;
}

// An munmap, or another mapping put in place of the card's pages: reads into them are refused.
void CardImpl::unmappedRange(uintptr_t start, size_t length)
{
    // Pages are unmapped whole, so any overlap ends the entire one-page mapping.
    mapped.erase(std::remove_if(mapped.begin(), mapped.end(),
                                [&](const Mapping &m) {
                                    return overlaps(start, length, m.start, m.length);
                                }),
                 mapped.end());
}

// The misuse a read into buf would be, as a zero-copy driver sees it: buf must lie, with all
// its nbytes, in one writable mapping made through the descriptor read. -1: none.
int CardImpl::bufferFault(int fd, const void *buf, size_t nbytes)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(buf);
    // Finds the first mapping that starts after the address. The one before it is the sole
    // candidate to contain the address, as mappings are sorted and do not overlap.
    auto next = std::upper_bound(mapped.begin(), mapped.end(), at,
                                 [](uintptr_t a, const Mapping &x) { return a < x.start; });
    if (next == mapped.begin())
        return int(Misuse::ReadOutsideMaps);
    const Mapping &m = *(next - 1);
    // An address inside a mapping made through another open counts as outside, just like one in no
    // mapping.
    if (at - m.start >= m.length || m.open != openOf(fd))
        return int(Misuse::ReadOutsideMaps);
    // Written as a subtraction so that a huge nbytes cannot wrap around. With a 4096-byte mapping
    // and a buffer 256 bytes into it, 3840 bytes remain, so a read of 4096 is past the end.
    if (nbytes > m.length - (at - m.start))
        return int(Misuse::ReadPastMap);
    if (!m.writable)
        return int(Misuse::ReadOnlyMap);
    return -1;
}

// Arms one acquisition of the block count as it stands, waits for its trigger, then stores
// what was acquired, at most the bytes asked for; the rest of the buffer stays as it was. The
// card writes only into its own mappings: a buffer elsewhere, or not wholly in one writable
// mapping of the descriptor, is refused with EFAULT (a bad address for the driver, as when it
// cannot write a user buffer) before anything is armed, and is never written.
ssize_t CardImpl::read(int fd, void *buf, size_t nbytes, off_t offset)
{
    std::unique_lock lock(mu);
    int err = 0;
    uint64_t triggerNs = 0;
    // Taken before the wait, which releases the lock: a block count written meanwhile applies to
    // the next read. Mode, channels and pretrigger delay are looked up after the trigger.
    const uint64_t acquired = acquiredBytes();
    const int misuse = bufferFault(fd, buf, nbytes);
    if (misuse >= 0) {
        misused(Misuse(misuse));
        err = EFAULT;
    } else if (offset != 0)
        err = EINVAL;
    else if (take(Fault::ReadFails))
        err = EIO;
    else
        err = awaitTrigger(lock, triggerNs);
    if (err) {
        record(Op::Read, 0, 0, true);
        return fail(err);
    }
    // A wrong size is counted but still served. With four blocks acquired and three asked for,
    // three are copied; with five asked for, four are copied and the last stays as it was.
    if (acquired != nbytes)
        misused(Misuse::ReadSize);
    size_t n = size_t(std::min<uint64_t>(acquired, nbytes));
    // The fault is consumed after a trigger has come, so a short read still waits like a full one.
    if (take(Fault::ShortRead))
        n /= 2;
    currentWaveform().copyTo(buf, n, random, regs[card::pretrigger]);
    // A read that doesn't fill the request is neither stamped nor counted as an acquisition,
    // although its address and trigger time are noted.
    if (stamping && n == nbytes)
        stamp(buf, n, triggerNs);
    noteRead(buf, n == nbytes, triggerNs);
    record(Op::Read, 0, uint32_t(n), false);
    return ssize_t(n);
}

uint64_t CardImpl::acquiredBytes() const
{
    // The register holds the number of blocks minus one. Widening before the addition keeps the
    // largest register value from wrapping to zero blocks.
    return (uint64_t(regs[card::blockCount]) + 1) * card::blockBytes;
}

// Overwrites the start of the sample data with the stamp. A buffer too small for the stamp is left
// alone and not counted in served.
void CardImpl::stamp(void *buf, size_t n, uint64_t triggerNs)
{
    if (n < sizeof(ReadStamp))
        return;
    // acquisitions has not been raised for this read yet, so it is the number of complete reads
    // before it.
    ReadStamp st{acquisitions, triggerNs};
    // Number of whole periods since the epoch: with epoch 1000, period 100 and a trigger at 1300
    // it is 3. Unpaced reads, and triggers before the epoch, have no such number.
    if (periodNs != 0 && triggerNs >= epochNs)
        st.trigger = (triggerNs - epochNs) / periodNs;
    // Copied bytewise, as the buffer need not be aligned for the structure.
    memcpy(buf, &st, sizeof st);
    if (served.reads++ == 0)
        served.first = st.trigger;
    served.last = st.trigger;
}

void CardImpl::noteRead(const void *buf, bool complete, uint64_t triggerNs)
{
    // A ring: readNext counts on without wrapping to the ring's size, and readAddresses() uses it
    // to find the oldest entry still held.
    readAddresses[readNext++ % addressRing] = buf;
    if (complete)
        ++acquisitions;
    lastTriggerNs = triggerNs;
    latestTriggerNs.store(triggerNs, std::memory_order_relaxed);
}

// ---- registers ----

uint32_t CardImpl::firmwareOptions(bool fault) const
{
    // The bit means that the mode is missing. The caller says whether the fault applies, so a
    // driver read can consume it while a peek just looks.
    const bool missing = fault || !options.singleChannel;
    return regs[card::firmwareOptions] | (missing ? card::noSingleChannel : 0);
}

// The driver's view, with side effects: it uses up a fault count and performs a read on the Si5326
// port. Inspection goes through peekRegister instead.
uint32_t CardImpl::readRegister(unsigned off)
{
    switch (off) {
    case card::firmwareOptions:
        return firmwareOptions(take(Fault::NoSingleChannel));
    case card::si5326Port:
        return si5326.readPort(chipNowNs());
    default:
        return regs[off];
    }
}

uint64_t CardImpl::chipNowNs() const
{
    // Time as the chip models and the serial ports see it. It can be held and skipped forward
    // without affecting triggers, which follow monotonicNs directly.
    return (chipTimeHeld ? chipHeldAtNs : monotonicNs()) + chipSkewNs;
}

uint32_t CardImpl::peekRegister(unsigned off) const
{
    switch (off) {
    case card::firmwareOptions:
        return firmwareOptions(active(Fault::NoSingleChannel));
    case card::si5326Port:
        return si5326.peekPort(chipNowNs());
    default:
        return regs[off];
    }
}

void CardImpl::writeRegister(unsigned off, uint32_t value)
{
    switch (off) {
    case card::firmwareOptions:
    case card::afeSignatureLo:
    case card::afeSignatureHi:
        return;  // read-only
    case card::si5326Port:
        si5326.writePort(value, chipNowNs());
        return;
    case card::ad9510Port: {
        // A word that comes too soon after the last is lost as a whole: the register keeps its old
        // value and no chip sees the word.
        if (!ad9510Words.take(chipNowNs())) {
            misused(Misuse::Ad9510WordLost);
            return;
        }
        regs[off] = value;
        // The mask leaves out bit 24, which picks the instance, and the low 16 bits with address
        // and data. 0x41005A01 is thus a write of 0x01 to register 0x5A of instance 1.
        if ((value & ad9510::chipWriteMask) == ad9510::chipWrite)
            ad9510[(value >> 24) & 1].write(uint8_t(value >> 8), uint8_t(value));
        else if (value & ~ad9510::controlBits)
            misused(Misuse::Ad9510WordMalformed);
        return;  // control words (sync and function pin) leave the chips alone
    }
    case card::adcPort: {
        if (!adcWords.take(chipNowNs())) {
            misused(Misuse::AdcWordLost);
            return;
        }
        regs[off] = value;
        // 0x0200FF01 writes 0x01 to register 0xFF of ADC 2. A malformed word reaches no ADC, but
        // the port register keeps it.
        const unsigned inst = value >> 24;
        if (inst < adcCount && !(value & adc::reservedBits))
            adc[inst].write(uint8_t(value >> 8), uint8_t(value));
        else
            misused(Misuse::AdcWordMalformed);
        return;
    }
    default:
        regs[off] = value;
        if (shapesData(off))
            dataChanged();
        // After the value is stored, so that woken reads find the new set-up.
        if (setsUpTrigger(off))
            triggerChanged();
    }
}

// The ADCs sample with the selected clock as AD9510 instance 0 passes it on; both AD9510s
// clock ADCs, and the card takes samples from all five.
ClockStatus CardImpl::clockStatus() const
{
    // The checks follow the clock's path from source through AD9510s to ADCs, and the first
    // obstacle is the one reported. The instance is -1 where the reason concerns the Si5326 or the
    // clock runs.
    uint64_t hz = card::onBoardClockHz;
    // The complete bit pattern must be set; any other register value counts as the on-board
    // oscillator.
    if ((regs[card::clockSource] & card::clockFromSi5326) == card::clockFromSi5326) {
        const uint64_t now = chipNowNs();
        if (NoClock why = si5326.noClock(now); why != NoClock::None)
            return {0, why, -1};
        hz = si5326.outputHz(now);
    }
    for (unsigned i = 0; i < ad9510.size(); ++i)
        if (ad9510[i].inSoftReset())
            return {0, NoClock::Ad9510SoftReset, int(i)};
    for (unsigned i = 0; i < adcCount; ++i)
        if (!adc[i].state().setUp)
            return {0, NoClock::AdcNotSetUp, int(i)};
    // The AD9510 divides the source: 250 MHz with a ratio of 2 gives 125 MHz.
    return {hz / ad9510[adcClockChip].output(adcClockOutput).ratio, NoClock::None, -1};
}

// ---- faults ----

// A matching request: passes while the slot's `after` lasts, else consumes one count.
bool CardImpl::takeSlot(ArmedFault &f)
{
    // With after 2 and count 1, two matching requests pass, the third is hit, and the slot is then
    // free at count 0. A negative count is not lowered, so it lasts until cleared or replaced.
    // Callers must skip slots with count 0.
    if (f.after > 0) {
        --f.after;
        return false;
    }
    if (f.count > 0)
        --f.count;
    return true;
}

bool CardImpl::takeRegisterFault(Fault fault, unsigned off)
{
    // A slot that lets the request pass doesn't end the search, so a later slot for the same fault
    // can still hit it or count down its own after.
    for (auto &f : faults)
        if (f.count != 0 && f.fault == fault && (f.reg == kAnyReg || unsigned(f.reg) == off) &&
            takeSlot(f)) {
            hit(fault);
            return true;
        }
    return false;
}

bool CardImpl::take(Fault fault)
{
    for (auto &f : faults)
        if (f.count != 0 && f.fault == fault && takeSlot(f)) {
            hit(fault);
            return true;
        }
    return false;
}

// A register request on the Si5326 port failed by injection: what the chip then sees amiss is
// the fault's doing.
void CardImpl::portFault(unsigned off)
{
    if (off == card::si5326Port)
        si5326.faultHit();
}

void CardImpl::hit(Fault fault)
{
    ++injectedCount.hits[size_t(fault)];
}

void CardImpl::misused(Misuse kind)
{
    ++misuseCount[size_t(kind)];
}

// Counted apart from misuseCount, so a test that injects faults can tell their consequences from
// misuse by the driver's user.
void CardImpl::misusedUnderFault(Misuse kind)
{
    ++injectedCount.consequences.count[size_t(kind)];
}

// Tells whether take would hit now, without using up a count or lowering after.
bool CardImpl::active(Fault fault) const
{
    return std::any_of(faults.begin(), faults.end(), [fault](const ArmedFault &f) {
        return f.count != 0 && f.after == 0 && f.fault == fault;
    });
}

// ---- log ----

void CardImpl::record(Op op, uint32_t reg, uint32_t value, bool failed)
{
    // A ring that overwrites its oldest entry once full. logNext counts all entries since the last
    // clearLog, and callers hold mu.
    accessLog[logNext++ % logSize] = Access{op, reg, value, failed};
}

// ---- acquisition data ----

void CardImpl::dataChanged()
{
    // Only marks the waveforms; currentWaveform rebuilds a mode's one when a read next needs it,
    // so a series of register writes costs no repeated building.
    waveformStale.fill(true);
}

// Enabled channels (cleared bits of register 17) in the order of their region starts.
std::array<unsigned, 4> CardImpl::channelList() const
{
    std::array<unsigned, card::channels> order{};
    size_t k = 0;
    for (unsigned n = 1; n <= card::channels; ++n) {
        if (regs[card::channelEnables] & (1u << (n - 1)))
            continue;
        // Insertion sort by region start; the strict comparison keeps equal starts in channel
        // order. With starts 64, 0 and 64 for channels 1 to 3 the order is 2, 1, 3.
        size_t i = k++;
        for (; i > 0 && regs[card::regionStart + order[i - 1] - 1] > regs[card::regionStart + n - 1]; --i)
            order[i] = order[i - 1];
        order[i] = n;
    }
    // At most four channels are passed on, the ones with the lowest starts; unused places stay 0,
    // which is no channel number.
    std::array<unsigned, 4> list{};
    std::copy_n(order.begin(), std::min<size_t>(k, list.size()), list.begin());
    return list;
}

const Waveform &CardImpl::currentWaveform()
{
    const size_t i = shapeIndex(mode);
    if (waveformStale[i]) {
        waveforms[i].build(mode, amplitude, channelList(), random);
        waveformStale[i] = false;
    }
    return waveforms[i];
}

// ---- trigger ----

uint64_t CardImpl::nextTriggerNs(uint64_t nowNs) const
{
    // The first trigger strictly after now: with epoch 1000 and period 100, 1250 gives 1300 and
    // 1300 gives 1400. An epoch in the future gives the epoch plus one period. periodNs must not
    // be 0; awaitTrigger handles unpaced reads before it calls this.
    const uint64_t elapsed = nowNs > epochNs ? nowNs - epochNs : 0;
    return epochNs + (elapsed / periodNs + 1) * periodNs;
}

// Takes a free slot for one waiting read, or returns -1 if all are busy or no timer can be made.
// Timers are created at first use and kept for later waits.
int CardImpl::claimWaiter()
{
    for (size_t i = 0; i < waiters.size(); ++i) {
        Waiter &w = waiters[i];
        if (w.busy)
            continue;
        if (w.timer < 0)
            w.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (w.timer < 0)
            return -1;
        w.busy = true;
        return int(i);
    }
    return -1;
}

// Every waiter recomputes its trigger after a change of rate or hold.
void CardImpl::triggerChanged()
{
    // Needs mu held. A wait compares this number with the one it saw before sleeping, to tell a
    // wake-up by change from a real trigger.
    ++triggerGeneration;
    for (const Waiter &w : waiters)
        if (w.busy)
            setTimer(w.timer, 1);
}

// Acquisitions start on triggers once register 16 enables them; an external trigger (register
// 17 bit 11) reaches the card only through the input that register 19 switches on.
bool CardImpl::triggerSetUp() const
{
    if (!(regs[card::triggerControl] & card::triggerEnable))
        return false;
    return !(regs[card::channelEnables] & card::externalTrigger) ||
           (regs[card::triggerInputs] & card::triggerInputOn);
}

// Blocks in read() on a timerfd, so a signal handler without SA_RESTART interrupts the wait
// (EINTR) and one with SA_RESTART lets it go on, as with a driver's interruptible wait. A
// trigger while the digitizer clock does not run acquires nothing: the wait goes on, looking at
// the clock again every clockPollNs, until the first trigger with the clock running.
int CardImpl::awaitTrigger(std::unique_lock<std::mutex> &lock, uint64_t &triggerNs)
{
    constexpr uint64_t clockPollNs = 10000000;
    const bool setUp = triggerSetUp();
    // An unpaced read with everything running needs neither a slot nor a timer.
    if (!held && setUp && periodNs == 0 && clockRuns()) {
        triggerNs = monotonicNs();
        return 0;
    }
    // Counted once per read. The read then waits all the same, until the set-up is completed or a
    // signal ends the wait.
    if (!setUp)
        misused(Misuse::ReadUntriggered);
    const int slot = claimWaiter();
    if (slot < 0)
        return EAGAIN;
    const int timer = waiters[slot].timer;
    int err = 0;
    for (;;) {
        const uint64_t generation = triggerGeneration;
        const uint64_t now = monotonicNs();
        const bool waits = held || !triggerSetUp();
        const bool clocked = clockRuns();
        if (!waits && clocked && periodNs == 0) {
            triggerNs = now;
            break;
        }
        // Held or not set up leaves the timer disarmed, so that a call of triggerChanged has to
        // wake the read; a stopped clock is polled; otherwise the next trigger is awaited.
        const uint64_t deadline = waits ? 0 : !clocked ? now + clockPollNs : nextTriggerNs(now);
        // Set while the lock is still held. After the unlock, a change by triggerChanged would
        // otherwise be overwritten by this older deadline.
        setTimer(timer, deadline);
        lock.unlock();
        uint64_t expirations;
        const bool woke = ::read(timer, &expirations, sizeof expirations) == sizeof expirations;
        // errno is saved before the lock is taken again.
        err = woke ? 0 : errno;
        lock.lock();
        if (err)
            break;
        // Something may have changed during the sleep. The trigger still counts if its time has
        // passed; if not, the loop computes a new deadline.
        const bool triggered =
            !waits && clocked && (generation == triggerGeneration || monotonicNs() >= deadline);
        // The clock may have stopped during the wait, in which case this trigger acquires nothing.
        // The time reported is the trigger's own, not the later moment of waking.
        if (triggered && clockRuns()) {
            triggerNs = deadline;
            err = 0;
            break;
        }
    }
    // Reached on success and on error alike, so an interrupted read gives its slot back too.
    waiters[slot].busy = false;
    return err;
}

// Bring-up's trigger set-up, digitizer channel 1 alone at block 0, and the block count for
// bytes (rounded up to whole blocks).
void CardImpl::setUpForReads(size_t bytes)
{
    // Zero bytes still give one block, the least the register can express, and one byte more than
    // a block gives two.
    const uint64_t blocks = std::max<uint64_t>(1, (bytes + card::blockBytes - 1) / card::blockBytes);
    // writeRegister makes the waveforms stale and wakes waiting reads as a driver request would,
    // but nothing enters the access log.
    writeRegister(card::clockSource, card::onBoardClock);
    for (AdcModel &a : adc)
        a.assumeSetUp();
    writeRegister(card::triggerControl, card::triggerEnable);
    writeRegister(card::triggerInputs, card::triggerInputOn);
    writeRegister(card::regionStart, 0);
    // Channel bits 9..0 become 0x3FE: the cleared bit 0 lets channel 1 in and the others stay out.
    // Bit 11 selects the external trigger, which needs the input switched on above.
    writeRegister(card::channelEnables, (card::externalTrigger | 0x3FF) & ~1u);
    writeRegister(card::blockCount, uint32_t(blocks - 1));
    writeRegister(card::pretrigger, 0);
}

// ---- the inspection face ----

uint32_t Card::reg(unsigned off) const
{
    // Peeks: no fault is consumed, no port read takes place and nothing is logged. A register out
    // of range gives 0.
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return off < card::count ? c.peekRegister(off) : 0;
}

// Stores past writeRegister, so it can set the read-only registers too, and the chip models get no
// word from it.
void Card::setReg(unsigned off, uint32_t value)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    if (off < card::count) {
        c.regs[off] = value;
        c.dataChanged();
    }
}

std::vector<Access> Card::log() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    // The entries still in the ring, oldest first. In a ring of 4 after 6 entries, numbers 2 to 5
    // are read from places 2, 3, 0 and 1.
    const uint64_t n = std::min<uint64_t>(c.logNext, CardImpl::logSize);
    std::vector<Access> out;
    out.reserve(n);
    for (uint64_t i = c.logNext - n; i < c.logNext; ++i)
        out.push_back(c.accessLog[i % CardImpl::logSize]);
    return out;
}

std::vector<uint32_t> Card::writes(unsigned off) const
{
    std::vector<uint32_t> out;
    // log() takes the lock and returns a copy, so this method must not lock itself. Writes that
    // have left the ring are missing.
    for (const Access &a : log())
        if (a.op == Op::RegWrite && a.reg == off && !a.failed)
            out.push_back(a.value);
    return out;
}

void Card::clearLog()
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    c.logNext = 0;
}

// Arming a fault that is still armed for the same register replaces its count and after instead of
// adding to them. A count of 0 changes nothing, and a negative one lasts until clearFaults or a
// new injection.
void Card::inject(Fault fault, int count, int reg, int after)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    if (count == 0)
        return;
    const int r = isRegisterFault(fault) ? reg : kAnyReg;
    auto same = [&](const CardImpl::ArmedFault &f) {
        return f.count != 0 && f.fault == fault && f.reg == r;
    };
    auto slot = std::find_if(c.faults.begin(), c.faults.end(), same);
    if (slot == c.faults.end())
        slot = std::find_if(c.faults.begin(), c.faults.end(),
                            [](const CardImpl::ArmedFault &f) { return f.count == 0; });
    // With no slot free, the last one is given up for the new fault.
    if (slot == c.faults.end())
        slot = c.faults.end() - 1;
    *slot = {fault, count < 0 ? kForever : count, r, std::max(after, 0)};
}

void Card::clearFaults()
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    c.faults.fill({});
}

MisuseCounts Card::misuse() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    MisuseCounts m{c.misuseCount};
    // A byte still waiting in the chip is added to the copy alone, so repeated calls don't add it
    // up and it disappears if the byte is shifted out later.
    m.count[size_t(Misuse::Si5326ByteUnread)] += c.si5326.byteAwaitsShifting();
    return m;
}

InjectedCounts Card::injected() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    InjectedCounts i = c.injectedCount;
    // Same as in misuse(), for a waiting byte that is put down to an injected fault.
    i.consequences.count[size_t(Misuse::Si5326ByteUnread)] += c.si5326.faultAwaitsShifting();
    return i;
}

void Card::setUpForReads(size_t bytes)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    c.setUpForReads(bytes);
}

void Card::skipChipTime(uint64_t ns)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    c.chipSkewNs += ns;
}

void Card::holdChipTime(bool hold)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    // Holding twice would otherwise move the held time forward, and releasing twice would subtract
    // a span again.
    if (hold == c.chipTimeHeld)
        return;
    // Held at 100 and released at 150, the skew falls by 50, so chip time goes on from 100. Time
    // skipped during the hold is kept.
    const uint64_t now = monotonicNs();
    if (hold)
        c.chipHeldAtNs = now;
    else
        c.chipSkewNs -= now - c.chipHeldAtNs;  // the clock goes on from where it stood
    c.chipTimeHeld = hold;
}

Si5326State Card::si5326() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.si5326.state(c.chipNowNs());
}

Ad9510State Card::ad9510(int inst) const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.ad9510[inst ? 1 : 0].state();
}

AdcState Card::adc(int inst) const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    // An instance out of range gives a default state instead of an access past the array.
    return inst >= 0 && unsigned(inst) < adcCount ? c.adc[inst].state() : AdcState{};
}

ClockStatus Card::clock() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.clockStatus();
}

uint64_t Card::digitizerClockHz() const
{
    // 0 when no clock runs; clock() also tells why.
    return clock().hz;
}

int Card::armedMode() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.mode;
}

std::array<int32_t, 4> Card::amplitudes() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.amplitude;
}

uint64_t Card::acquisitions() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.acquisitions;
}

std::vector<void *> Card::mappings() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.mappings;
}

std::vector<const void *> Card::readAddresses() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    const uint64_t n = std::min<uint64_t>(c.readNext, CardImpl::addressRing);
    std::vector<const void *> out;
    out.reserve(n);
    for (uint64_t i = c.readNext - n; i < c.readNext; ++i)
        out.push_back(c.readAddresses[i % CardImpl::addressRing]);
    return out;
}

// The epoch is now, so the first trigger comes one full period later.
void Card::setRate(double hz) { setTrigger(hz, monotonicNs()); }

// Cards given the same rate and epoch trigger at the same times. A rate that is not positive makes
// reads unpaced.
void Card::setTrigger(double hz, uint64_t epochNs)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    c.periodNs = periodOf(hz);
    c.epochNs = epochNs;
    c.triggerChanged();
}

void Card::stampReads(bool on)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    c.stamping = on;
}

Served Card::served() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.served;
}

Served Card::takeServed()
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    // Copied and reset under one lock, so a read that ends in between is not lost from the counts.
    Served s = c.served;
    c.served = Served{};
    return s;
}

void Card::holdTrigger(bool hold)
{
    auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    c.held = hold;
    // Wakes waiting reads both ways: on release they compute a trigger, on hold they drop the one
    // they were waiting for.
    c.triggerChanged();
}

uint64_t Card::lastTriggerNs() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.lastTriggerNs;
}

int Card::openDescriptors() const
{
    const auto &c = CardImpl::of(this);
    std::lock_guard lock(c.mu);
    return c.openDescriptors;
}

const char *misuseName(Misuse kind)
{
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
    // Reached for a value outside the enumeration. The switch has no default, which lets compilers
    // warn when a new kind lacks its name.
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
    case NoClock::Si5326Locking: return "Si5326 still locking after its calibration";
    case NoClock::Si5326Unlocked: return "Si5326 unlocked";
    case NoClock::Ad9510SoftReset: return "AD9510 in soft reset";
    case NoClock::AdcNotSetUp: return "ADC not set up";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, const ClockStatus &c)
{
    if (c.why == NoClock::None)
        return os << c.hz << " Hz";
    os << "no digitizer clock: " << noClockName(c.why);
    // Reasons that concern no numbered chip carry -1 and print no instance.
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
    // sep is still empty if no kind was printed, so it doubles as the sign that there was nothing
    // to report.
    return os << (*sep ? "" : "no misuse");
}

}  // namespace sis8300sim

// With several cards, this is the trigger of the read served last on whichever card. It needs no
// card object and takes no lock.
extern "C" unsigned long long sis8300SimLastTriggerNs(void)
{
    return sis8300sim::latestTriggerNs.load(std::memory_order_relaxed);
}
