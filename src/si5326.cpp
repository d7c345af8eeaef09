// The Si5326 clock multiplier behind card register 66: its port transactions, the programme of
// a checked record and its verification, the status flags, the probe.
// SPDX-License-Identifier: MIT
#include "si5326Priv.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "tevraCardPriv.h"
#include "tevraRegsPriv.h"

using card::ms;
using card::rrd_p;
using card::rwr_p;
using card::us_sleep;

namespace {

using RegOp = bool (*)(int fd, unsigned off, uint32_t *v_p);

constexpr int si5326Retries = 10;
constexpr unsigned si5326BusyPauseUs = 10;
// A chip register write or read that met a busy or failing port is made again, in all this
// many times, before its step counts as failed.
constexpr int si5326Tries = 3;

enum class Xact { Done, Failed, Busy };

// Waits for the serial port to be idle, then runs op once: Done, or Failed when its register
// access failed (reported by the primitive). A busy reading that failed proves nothing and
// counts as busy. Busy: the port stayed busy and op did not run.
Xact si5326_xact(RegOp op, int fd, unsigned off, uint32_t *v_p)
{
    for (int retries = 0; retries < si5326Retries; ++retries) {
        uint32_t port = 0;
        if (rrd_p(fd, off, &port) && !(port & si5326::portBusy))
            return op(fd, off, v_p) ? Xact::Done : Xact::Failed;
        us_sleep(si5326BusyPauseUs);
    }
    return Xact::Busy;
}

Xact si5326_send(int fd, uint32_t word)
{
    return si5326_xact(rwr_p, fd, card::si5326Port, &word);
}

// Writes a chip register once: the data word only after its address word went out, or it
// would land in the register addressed before.
Xact si5326_wr(int fd, uint8_t addr, uint8_t val)
{
    Xact x = si5326_send(fd, si5326::setAddress | addr);
    return x == Xact::Done ? si5326_send(fd, si5326::writeData | val) : x;
}

// Reads a chip register once into *word, the chip's byte in bits 7..0: set address, two read
// words, fetch. Each word only after the one before went out; a fetch that shows the port busy
// holds no byte of this read.
Xact si5326_rd(int fd, uint8_t addr, uint32_t *word)
{
    Xact x = si5326_send(fd, si5326::setAddress | addr);
    if (x == Xact::Done)
        x = si5326_send(fd, si5326::readData);
    if (x == Xact::Done)
        x = si5326_send(fd, si5326::readData);
    uint32_t fetched = 0;
    if (x == Xact::Done)
        x = si5326_xact(rrd_p, fd, card::si5326Port, &fetched);
    if (x == Xact::Done && (fetched & si5326::portBusy))
        x = Xact::Busy;
    if (x == Xact::Done)
        *word = fetched;
    return x;
}

// Makes a write or read again while it meets a busy or failing port; its last result.
template <typename Once> Xact si5326Tried(Once once)
{
    Xact x = Xact::Failed;
    for (int i = 0; i < si5326Tries && x != Xact::Done; ++i)
        x = once();
    return x;
}

Xact si5326_put(int fd, uint8_t addr, uint8_t val)
{
    return si5326Tried([&] { return si5326_wr(fd, addr, val); });
}

Xact si5326_get(int fd, uint8_t addr, uint32_t *word)
{
    return si5326Tried([&] { return si5326_rd(fd, addr, word); });
}

// The line of a port that stayed busy through every try of a transaction.
void reportBusy(Xact x)
{
    if (x == Xact::Busy)
        fputs("si5326_xact: Too many retries -- unable to program the Si5326!\n", stderr);
}

// One line for a chip register that could not be written or read, after the tries; a port
// that stayed busy says so first.
void si5326Unreachable(Xact x, const char *access, uint8_t addr)
{
    reportBusy(x);
    fprintf(stderr, "si5326_setup(): ERROR -- could not %s register %u\n", access, addr);
}

struct Si5326Limits {
    unsigned n2lmin, n2lmax, n2hmin, n2hmax, f3min, f3max;
};
constexpr Si5326Limits narrowbandLimits{2, 0x100000, 4, 11, 2000, 2000000};
constexpr Si5326Limits widebandLimits{32, 566, 1, 1, 10000000, 157500000};
constexpr unsigned ncmin = 1, ncmax = 0x100000;
constexpr unsigned n1hmin = 4, n1hmax = 11;
constexpr unsigned n3min = 1, n3max = 0x80000;
constexpr uint64_t fomin = 4850000000ULL, fomax = 5670000000ULL;

unsigned f3Of(const Si5326ParmsRec &p) { return p.fin / p.n3; }
uint64_t foOf(const Si5326ParmsRec &p) { return static_cast<uint64_t>(f3Of(p)) * p.n2h * p.n2l; }

struct ChipStep {
    uint8_t reg;
    uint8_t value;
    unsigned pauseUs;  // after the write
    bool held;         // the chip keeps the byte (RST_REG and ICAL clear themselves)
};

constexpr uint8_t byte2(uint32_t v) { return static_cast<uint8_t>(v >> 16); }
constexpr uint8_t byte1(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
constexpr uint8_t byte0(uint32_t v) { return static_cast<uint8_t>(v); }

constexpr size_t si5326Steps = 20;
using Si5326Programme = std::array<ChipStep, si5326Steps>;

// The chip programme for a checked record: reset, dividers, calibration. Only the divider
// words depend on the record; they are formed here.
Si5326Programme si5326Programme(const Si5326ParmsRec &p)
{
    namespace s = si5326;
    const uint32_t ncWord = p.nc - 1;
    const uint32_t n3Word = p.n3 - 1;
    const uint32_t n2Word = p.wb ? (p.n2l | s::n2Wideband) : (((p.n2h - 4) << 21) | (p.n2l - 1));
    const uint8_t bwselByte = static_cast<uint8_t>(((p.bw & 0xF) << 4) | s::bwselLowNibble);
    const uint8_t n1hsByte = static_cast<uint8_t>((p.n1h - 4) << 5);
    const uint8_t ncHigh = static_cast<uint8_t>(byte2(ncWord) & 0xF);
    return {{
        {s::resetControl, s::rstReg, 20 * ms, false},
        {s::bwsel, bwselByte, 0, true},
        {s::autosel, s::autoselValue, 0, true},
        {s::n1hs, n1hsByte, 0, true},
        {s::nc1ls, ncHigh, 0, true},
        {s::nc1ls + 1, byte1(ncWord), 0, true},
        {s::nc1ls + 2, byte0(ncWord), 0, true},
        {s::nc2ls, ncHigh, 0, true},
        {s::nc2ls + 1, byte1(ncWord), 0, true},
        {s::nc2ls + 2, byte0(ncWord), 0, true},
        {s::n2, byte2(n2Word), 0, true},
        {s::n2 + 1, byte1(n2Word), 0, true},
        {s::n2 + 2, byte0(n2Word), 0, true},
        {s::n31, byte2(n3Word), 0, true},
        {s::n31 + 1, byte1(n3Word), 0, true},
        {s::n31 + 2, byte0(n3Word), 0, true},
        {s::n32, byte2(n3Word), 0, true},
        {s::n32 + 1, byte1(n3Word), 0, true},
        {s::n32 + 2, byte0(n3Word), 0, true},
        {s::resetControl, s::ical, 500 * ms, false},
    }};
}

// Writes one step and makes its pause; false after its line when it could not be written.
bool si5326Step(int fd, const ChipStep &step)
{
    const Xact x = si5326_put(fd, step.reg, step.value);
    if (x != Xact::Done) {
        si5326Unreachable(x, "write", step.reg);
        return false;
    }
    if (step.pauseUs)
        us_sleep(step.pauseUs);
    return true;
}

// Whether the chip holds every held step's byte; *wrong is the first that it does not hold,
// with the byte it showed in *seen. false after its line when a register could not be read.
bool si5326Holds(int fd, const Si5326Programme &programme, const ChipStep **wrong, uint8_t *seen)
{
    *wrong = nullptr;
    for (const ChipStep &step : programme) {
        if (!step.held)
            continue;
        uint32_t word = 0;
        const Xact x = si5326_get(fd, step.reg, &word);
        if (x != Xact::Done) {
            si5326Unreachable(x, "read back", step.reg);
            return false;
        }
        if (static_cast<uint8_t>(word) != step.value) {
            *wrong = &step;
            *seen = static_cast<uint8_t>(word);
            return true;
        }
    }
    return true;
}

// Resets the chip and writes its dividers until it holds them all (a word the port dropped is
// found by reading them back), at most si5326Tries times; false after one line.
bool si5326Load(int fd, const Si5326Programme &programme)
{
    const ChipStep *wrong = nullptr;
    uint8_t seen = 0;
    for (int i = 0; i < si5326Tries; ++i) {
        for (size_t s = 0; s + 1 < programme.size(); ++s)  // all but the calibration
            if (!si5326Step(fd, programme[s]))
                return false;
        if (!si5326Holds(fd, programme, &wrong, &seen))
            return false;
        if (!wrong)
            return true;
    }
    fprintf(stderr, "si5326_setup(): ERROR -- register %u holds 0x%02X, not 0x%02X\n", wrong->reg,
            seen, wrong->value);
    return false;
}

// Readings of a status flag, each a whole read with its own set-address word. A word the port
// dropped unseen leaves a reading with the byte 0x00 or that of the register addressed before,
// which read as "reference present" or "locked"; such a word spoils one reading only, so the
// flag is taken once two readings agree on it.
constexpr int statusReadings = 3;

enum class Flag { Set, Clear, Unread };

// A status flag of the chip (bits mask of register addr), two readings agreeing; prints
// nothing. Unread when a reading could not be made (*x its result) or no two readings agreed
// (*x Done).
Flag si5326_flag(int fd, uint8_t addr, uint8_t mask, Xact *x)
{
    std::array<bool, statusReadings> set{};
    for (int n = 0; n < statusReadings; ++n) {
        uint32_t word = 0;
        if ((*x = si5326_get(fd, addr, &word)) != Xact::Done)
            return Flag::Unread;
        set[n] = (word & mask) != 0;
        for (int m = 0; m < n; ++m)
            if (set[m] == set[n])
                return set[n] ? Flag::Set : Flag::Clear;
    }
    return Flag::Unread;
}

// A status flag after programming; Unread after one line.
Flag si5326StatusFlag(int fd, uint8_t addr, uint8_t mask)
{
    Xact x = Xact::Done;
    const Flag flag = si5326_flag(fd, addr, mask, &x);
    if (flag != Flag::Unread)
        return flag;
    if (x != Xact::Done)
        si5326Unreachable(x, "read", addr);
    else
        fprintf(stderr, "si5326_setup(): ERROR -- register %u reads differently each time\n",
                addr);
    return Flag::Unread;
}

// A calibration that ends unlocked is made once more, on a programme loaded again: a
// calibration word the port dropped unseen starts none, and its data byte, without its address,
// lands in the register addressed before. Only a chip unlocked after both won't lock.
constexpr int calibrations = 2;

enum class Lock { Locked, Unlocked, Failed };

// Calibrates the loaded programme and checks reference and lock; Failed after one line.
Lock si5326Calibrate(int fd, const Si5326Programme &programme)
{
    if (!si5326Step(fd, programme.back()))
        return Lock::Failed;
    const Flag lost = si5326StatusFlag(fd, si5326::losStatus, si5326::losxInt);
    if (lost == Flag::Unread)
        return Lock::Failed;
    if (lost == Flag::Set) {
        fputs("si5326_setup(): ERROR -- missing reference\n", stderr);
        return Lock::Failed;
    }
    switch (si5326StatusFlag(fd, si5326::lolStatus, si5326::lolInt)) {
    case Flag::Clear: return Lock::Locked;
    case Flag::Set: return Lock::Unlocked;
    default: return Lock::Failed;
    }
}

// A probe step that could not be made, after its tries.
Si5326Mode probeFailed(Xact x)
{
    reportBusy(x);
    return Si5326_Error;
}

}  // namespace

bool card::si5326ParmsValid(const Si5326ParmsRec &p)
{
    const Si5326Limits &lim = p.wb ? widebandLimits : narrowbandLimits;
    const char *failure = nullptr;
    if (p.nc < ncmin || p.nc > ncmax)
        failure = "si5326_setup: NC divider out of range\n";
    else if (p.nc > 1 && p.nc % 2)
        failure = "si5326_setup: NC divider must be 1 or even\n";
    else if (p.n1h < n1hmin || p.n1h > n1hmax)
        failure = "si5326_setup: N1H divider out of range\n";
    else if (p.n2l < lim.n2lmin || p.n2l > lim.n2lmax)
        failure = "si5326_setup: N2L divider out of range\n";
    else if (p.n2l % 2)
        failure = "si5326_setup: N2L divider must be even\n";
    else if (p.n2h < lim.n2hmin || p.n2h > lim.n2hmax)
        failure = "si5326_setup: N2H divider out of range\n";
    else if (p.n3 < n3min || p.n3 > n3max)
        failure = "si5326_setup: N3 divider out of range\n";
    if (failure) {
        fputs(failure, stderr);
        return false;
    }
    unsigned f3 = f3Of(p);
    if (f3 < lim.f3min || f3 > lim.f3max) {
        fprintf(stderr, "si5326_setup: F3 (%d) out of range\n", static_cast<int>(f3));
        return false;
    }
    uint64_t fo = foOf(p);
    if (fo < fomin || fo > fomax) {
        fprintf(stderr, "si5326_setup: Fo (%lld) out of range\n", static_cast<long long>(fo));
        return false;
    }
    return true;
}

int64_t card::si5326_setup(int fd, Si5326Parms p)
{
    const Si5326Programme programme = si5326Programme(*p);
    Lock lock = Lock::Unlocked;
    for (int i = 0; i < calibrations && lock == Lock::Unlocked; ++i) {
        if (!si5326Load(fd, programme))
            return -1;
        lock = si5326Calibrate(fd, programme);
    }
    if (lock == Lock::Unlocked)
        fputs("si5326_setup(): ERROR -- Si5326 won't lock\n", stderr);
    if (lock != Lock::Locked)
        return -1;
    const uint32_t outputDivider = p->n1h * p->nc;
    return static_cast<int64_t>(foOf(*p) / outputDivider);
}

void card::si5326Reset(int fd)
{
    si5326_put(fd, si5326::resetControl, si5326::rstReg);
}

bool card::si5326Flag(int fd, uint8_t addr, uint8_t mask, bool *set)
{
    Xact x = Xact::Done;
    const Flag flag = si5326_flag(fd, addr, mask, &x);
    *set = flag == Flag::Set;
    return flag != Flag::Unread;
}

// FREE_RUN set for a while, then register 0 as it was.
Si5326Mode card::si5326Probe(int fd)
{
    namespace s = si5326;
    Xact x = si5326_put(fd, s::resetControl, s::rstReg);
    if (x != Xact::Done)
        return probeFailed(x);
    us_sleep(200 * ms);
    switch (si5326_flag(fd, s::losStatus, s::losxInt, &x)) {
    case Flag::Unread: return probeFailed(x);
    case Flag::Set: return Si5326_NoReference;
    case Flag::Clear: break;
    }
    uint32_t old0 = 0;
    if ((x = si5326_get(fd, s::control0, &old0)) != Xact::Done)
        return probeFailed(x);
    const uint8_t old = static_cast<uint8_t>(old0);
    if ((x = si5326_put(fd, s::control0, old | s::freeRun)) != Xact::Done)
        return probeFailed(x);
    us_sleep(200 * ms);
    Xact status = Xact::Done;
    const Flag wideband = si5326_flag(fd, s::losStatus, s::los2Int, &status);
    x = si5326_put(fd, s::control0, old);
    if (wideband == Flag::Unread)
        return probeFailed(status);
    if (x != Xact::Done)
        return probeFailed(x);
    us_sleep(10 * ms);
    return wideband == Flag::Set ? Si5326_WidebandMode : Si5326_NarrowbandMode;
}
