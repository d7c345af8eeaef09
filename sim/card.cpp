// A simulated SIS8300 card's driver face: the requests on its descriptors (open, close, register
// access, arm, simulation amplitudes, mappings, reads), its registers and chips behind them, and
// the injected faults and access log those requests meet.
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cardImpl.h"
#include "sis8300_defs.h"
#include "simHooks.h"
#include "tevraArmModes.h"

#ifndef MAP_FIXED_NOREPLACE  // Linux 4.17, glibc 2.28
// Older C library headers lack the constant while the running kernel may know the flag. A kernel
// that doesn't know it treats the address as a hint, which mapLocked detects by comparing
// addresses.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sis8300sim {

namespace {

int fail(int err)
{
    errno = err;
    return -1;
}

bool shapesData(unsigned off)
{
    return off == card::channelEnables ||
           (off >= card::regionStart(1) && off <= card::regionStart(card::channels));
}

// The registers triggerSetUp looks at; a write to one must wake the waiting reads. channelEnables
// is also in shapesData, as it holds both channel bits and the external trigger bit.
bool setsUpTrigger(unsigned off)
{
    return off == card::triggerControl || off == card::channelEnables || off == card::triggerInputs;
}

size_t shapeIndex(int mode)
{
    switch (mode) {
    case TEVRA_ARM_BPM:
        return 1;
    case TEVRA_ARM_CAL_RED:
        return 2;
    case TEVRA_ARM_CAL_GRN:
        return 3;
    default:
        return 0;
    }
}

}  // namespace

CardImpl::CardImpl(const char *p, const Options &o)
    : path(p), options(o), si5326(*this, o.reference, o.wideband), accessLog(new Access[logSize])
{
    if (o.afe) {
        regs[card::afeSignatureLow] = card::afeSignatureLowWord;
        regs[card::afeSignatureHigh] = card::afeSignatureHighWord;
    }
    periodNs = periodOf(o.rate);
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

// A refused request: logged as failed, its error in errno.
int CardImpl::refused(Op op, uint32_t reg, uint32_t value, int err)
{
    record(op, reg, value, true);
    return fail(err);
}

// Why a register request on off is refused: EINVAL beyond the register file, EIO for an
// injected fault (what the Si5326 then sees amiss is the fault's); 0 when it goes ahead.
int CardImpl::registerRefusal(Fault fault, unsigned off)
{
    if (off >= registerCount)
        return EINVAL;
    if (takeRegisterFault(fault, off)) {
        portFault(off);
        return EIO;
    }
    return 0;
}

int CardImpl::registerRead(sis8300_reg *r)
{
    std::lock_guard lock(mu);
    if (!r)
        return refused(Op::RegRead, 0, 0, EFAULT);
    const unsigned off = r->offset;
    if (const int err = registerRefusal(Fault::RegReadFails, off))
        return refused(Op::RegRead, off, 0, err);
    r->data = readRegister(off);
    record(Op::RegRead, off, r->data, false);
    return 0;
}

int CardImpl::registerWrite(const sis8300_reg *r)
{
    std::lock_guard lock(mu);
    if (!r)
        return refused(Op::RegWrite, 0, 0, EFAULT);
    const unsigned off = r->offset;
    const uint32_t value = r->data;
    if (const int err = registerRefusal(Fault::RegWriteFails, off))
        return refused(Op::RegWrite, off, value, err);
    writeRegister(off, value);
    record(Op::RegWrite, off, value, false);
    return 0;
}

int CardImpl::arm(const int32_t *requested)
{
    std::lock_guard lock(mu);
    if (!requested)
        return refused(Op::Arm, 0, 0, EFAULT);
    const int32_t m = *requested;
    const bool calibrationKind = m == TEVRA_ARM_CAL_RED || m == TEVRA_ARM_CAL_GRN;
    const bool known = m == TEVRA_ARM_IDLE || m == TEVRA_ARM_BPM || calibrationKind;
    if (!known || (calibrationKind && !options.calibration))
        return refused(Op::Arm, 0, uint32_t(m), EINVAL);
    if (take(Fault::ArmFails))
        return refused(Op::Arm, 0, uint32_t(m), EIO);
    mode = m;
    record(Op::Arm, 0, uint32_t(m), false);
    return 0;
}

int CardImpl::setSim(const int32_t *a)
{
    std::lock_guard lock(mu);
    if (!a)
        return refused(Op::SetSim, 0, 0, EFAULT);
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
    if (err)
        return refused(Op::Read, 0, 0, err);
    if (acquired != nbytes)
        misused(Misuse::ReadSize);
    size_t n = size_t(std::min<uint64_t>(acquired, nbytes));
    if (take(Fault::ShortRead))
        n /= 2;
    currentWaveform().copyTo(buf, n, random, regs[card::pretriggerDelay]);
    if (stamping && n == nbytes)
        stamp(buf, n, triggerNs);
    noteRead(buf, n == nbytes, triggerNs);
    record(Op::Read, 0, uint32_t(n), false);
    return ssize_t(n);
}

uint64_t CardImpl::acquiredBytes() const
{
    return (uint64_t(regs[card::blockCount]) + 1) * blockBytes;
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
    readAddresses[readNext++ % addressRing] = buf;
    if (complete)
        ++acquisitions;
    triggerServed(triggerNs);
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
    case card::afeSignatureLow:
    case card::afeSignatureHigh:
        return;  // read-only
    case card::si5326Port:
        si5326.writePort(value, chipNowNs());
        return;
    case card::ad9510Port: {
        if (!ad9510Words.take(chipNowNs())) {
            misused(Misuse::Ad9510WordLost);
            return;
        }
        regs[off] = value;
        if ((value & ad9510::chipWriteMask) == ad9510::instance0)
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
        const unsigned inst = value >> 24;
        if (inst < adc::instances && !(value & adc::reservedBits))
            adc[inst].write(uint8_t(value >> 8), uint8_t(value));
        else
            misused(Misuse::AdcWordMalformed);
        return;
    }
    default:
        regs[off] = value;
        if (shapesData(off))
            dataChanged();
        if (setsUpTrigger(off))
            triggerChanged();
    }
}

unsigned CardImpl::adcClockRatio(unsigned inst) const
{
    const AdcClockSource &from = adcClockSources[inst];
    return ad9510[from.chip].output(from.output).ratio;
}

// The ADCs sample with the selected clock as their AD9510 outputs pass it on; the card takes
// samples from all five, together, so they need one clock.
ClockStatus CardImpl::clockStatus() const
{
    uint64_t hz = card::onBoardClockHz;
    if ((regs[card::clockSource] & card::clockSi5326Select) == card::clockSi5326Select) {
        const uint64_t now = chipNowNs();
        if (NoClock why = si5326.noClock(now); why != NoClock::None)
            return {0, why, -1};
        hz = si5326.outputHz(now);
    }
    for (unsigned i = 0; i < ad9510.size(); ++i)
        if (ad9510[i].inSoftReset())
            return {0, NoClock::Ad9510SoftReset, int(i)};
    for (unsigned i = 0; i < adc::instances; ++i)
        if (!adc[i].state().setUp)
            return {0, NoClock::AdcNotSetUp, int(i)};
    const unsigned ratio = adcClockRatio(0);
    for (unsigned i = 1; i < adc::instances; ++i)
        if (adcClockRatio(i) != ratio)
            return {0, NoClock::AdcClocksDiffer, int(i)};
    return {hz / ratio, NoClock::None, -1};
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
        size_t i = k++;
        for (; i > 0 && regs[card::regionStart(order[i - 1])] > regs[card::regionStart(n)]; --i)
            order[i] = order[i - 1];
        order[i] = n;
    }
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

}  // namespace sis8300sim

