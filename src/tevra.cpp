// SIS8300 digitizer hardware layer: card register primitives, arming, simulation, QSPI,
// channel selector and sample count, Si5326 and AD9510 programming, ADCs and board bring-up.
// SPDX-License-Identifier: MIT
#include "tevra.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/ioctl.h>

#include "sis8300_defs.h"
#include "tevraCardsPriv.h"
#include "tevraClockPriv.h"
#include "tevraRegsPriv.h"

namespace {

// ---- Register primitives -------------------------------------------------------------------

// One register request; the driver's result, nothing printed.
int regRequest(int fd, unsigned long request, unsigned off, uint32_t *val)
{
    sis8300_reg r{off, *val};
    int rc = ioctl(fd, request, &r);
    *val = r.data;
    return rc;
}

// Reads register off into *val_p; false (after its message) when the request failed.
bool rrd_p(int fd, unsigned off, uint32_t *val_p)
{
    if (regRequest(fd, SIS8300_REG_READ, off, val_p) == 0)
        return true;
    fprintf(stderr, "ERROR: ioctl(SIS8300_REG_READ) failed: %s\n", strerror(errno));
    // A failed read yields 0, and callers carry on with it as if it had been read.
    *val_p = 0;
    return false;
}

uint32_t rrd(int fd, unsigned off)
{
    uint32_t val = 0;
    rrd_p(fd, off, &val);
    return val;
}

// Writes *val_p to register off; false (after its message) when the request failed.
bool rwr_p(int fd, unsigned off, uint32_t *val_p)
{
    uint32_t val = *val_p;
    if (regRequest(fd, SIS8300_REG_WRITE, off, &val) == 0)
        return true;
    fprintf(stderr, "ERROR: ioctl(SIS8300_REG_WRITE) failed: %s\n", strerror(errno));
    return false;
}

void rwr(int fd, unsigned off, uint32_t val)
{
    rwr_p(fd, off, &val);
}

// The pause installed in place of the real sleeps, or nullptr.
std::atomic<tevraclock::ChipPause> installedPause{nullptr};

// Sleeps at least us microseconds: a signal only interrupts nanosleep, which then goes on with
// the time it reports as left.
void sleepUs(unsigned us)
{
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Every pause of the hardware layer: the installed pause, else a real sleep.
void us_sleep(unsigned us)
{
    if (const tevraclock::ChipPause pause = installedPause.load(std::memory_order_acquire))
        pause(us);
    else
        sleepUs(us);
}

constexpr unsigned ms = 1000;  // microseconds

// ---- Digitizer operations ------------------------------------------------------------------

typedef int32_t Ampl_t;
typedef Ampl_t Ampl[4];

constexpr unsigned qspiPauseUs = 2;

// ---- Si5326 --------------------------------------------------------------------------------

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

// One line for a chip register that could not be written or read, after the tries; a port
// that stayed busy says so first.
void si5326Unreachable(Xact x, const char *access, uint8_t addr)
{
    if (x == Xact::Busy)
        fputs("si5326_xact: Too many retries -- unable to program the Si5326!\n", stderr);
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

// True when the record passes every check; else the first failing check's message.
bool si5326ParmsValid(const Si5326ParmsRec &p)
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

// Programs and verifies the Si5326 for a checked record; its output frequency in Hz, or -1.
int64_t si5326_setup(int fd, Si5326Parms p)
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

// ---- Checked card registers ----------------------------------------------------------------

// A bring-up's write or read of a card register whose request failed is made again, in all
// this many times, before its step counts as failed.
constexpr int cardRequestTries = 3;

// Writes word to register reg, pausing pauseUs after each write (the AD9510 and ADC ports have
// no busy bit: the pause spaces their words); false when no write went through.
bool writeTried(int fd, unsigned reg, uint32_t word, unsigned pauseUs = 0)
{
    for (int i = 0; i < cardRequestTries; ++i) {
        const bool sent = rwr_p(fd, reg, &word);
        if (pauseUs)
            us_sleep(pauseUs);
        if (sent)
            return true;
    }
    return false;
}

// Reads register reg into *value; false when no read went through.
bool readTried(int fd, unsigned reg, uint32_t *value)
{
    for (int i = 0; i < cardRequestTries; ++i)
        if (rrd_p(fd, reg, value))
            return true;
    return false;
}

// The line of a bring-up step whose register request failed after its tries.
void cardStepFailed(const char *step, unsigned reg)
{
    fprintf(stderr, "tevraSetup(): ERROR -- could not %s (register %u)\n", step, reg);
}

// ---- AD9510 --------------------------------------------------------------------------------

constexpr unsigned ad9510PauseUs = 1;

bool ad9510_wr(int fd, unsigned inst, unsigned a, unsigned v)
{
    const uint32_t cmd = (inst ? ad9510::instance1 : ad9510::instance0) | (a << 8) | (v & 0xFF);
    return writeTried(fd, card::ad9510Port, cmd, ad9510PauseUs);
}

// Values in the programme that stand for the divider settings of clkhl.
constexpr uint16_t cyclesD = 0x100;  // divider cycle counts D
constexpr uint16_t bypassB = 0x200;  // bypass byte B

struct Ad9510Step {
    uint8_t reg;
    uint16_t inst0, inst1;
};

constexpr Ad9510Step ad9510Programme[] = {
    {ad9510::serialConfig, ad9510::enterSoftReset, ad9510::enterSoftReset},
    {ad9510::serialConfig, ad9510::leaveSoftReset, ad9510::leaveSoftReset},
    {ad9510::regA0, 0x01, 0x01},
    {ad9510::lvpecl0, 0x0B, 0x0B},
    {ad9510::lvpecl1, 0x0B, 0x0B},
    {ad9510::lvpecl2, 0x0B, 0x0B},
    {ad9510::lvpecl3, 0x0B, 0x0B},
    {ad9510::lvds4, 0x02, 0x02},
    {ad9510::lvds5, 0x02, 0x02},
    {ad9510::lvds6, 0x02, 0x02},
    {ad9510::lvds7, 0x02, 0x02},
    {ad9510::clockInputs, 0x1D, 0x1D},
    {ad9510::divider4Cycles, cyclesD, 0x00},
    {ad9510::divider4Control, bypassB, 0xC0},
    {ad9510::divider5Cycles, cyclesD, cyclesD},
    {ad9510::divider5Control, bypassB, bypassB},
    {ad9510::divider6Cycles, cyclesD, cyclesD},
    {ad9510::divider6Control, bypassB, bypassB},
    {ad9510::divider7Cycles, cyclesD, cyclesD},
    {ad9510::divider7Control, bypassB, bypassB},
    {ad9510::functionSync, 0x22, 0x22},
    {ad9510::updateRegisters, 0x01, 0x01},
};

// Programs instance i: dividers D from clkhl below 256, bypass from 256 on. false after one line
// when a word could not be written.
bool ad9510_setup(int fd, unsigned i, unsigned clkhl)
{
    const bool bypass = clkhl >= ad9510::bypassFrom;
    const uint8_t d = bypass ? 0x00 : static_cast<uint8_t>(clkhl);
    const uint8_t b = bypass ? ad9510::dividerBypass : 0x00;
    for (const Ad9510Step &step : ad9510Programme) {
        const uint16_t v = i ? step.inst1 : step.inst0;
        if (!ad9510_wr(fd, i, step.reg, v == cyclesD ? d : v == bypassB ? b : v)) {
            fprintf(stderr, "ad9510_setup(): ERROR -- could not write instance %u register 0x%02X\n",
                    i ? 1u : 0u, step.reg);
            return false;
        }
    }
    return true;
}

// ---- ADCs ----------------------------------------------------------------------------------

constexpr unsigned adcPauseUs = 1;

bool adc_wr(int fd, unsigned inst, unsigned a, unsigned v)
{
    return writeTried(fd, card::adcPort, (inst << 24) | (a << 8) | v, adcPauseUs);
}

struct AdcStep {
    uint8_t reg;
    uint8_t value;
};

constexpr AdcStep adcProgramme[] = {
    {adc::outputMode, 0x41},
    {adc::clockPhase, 0x00},
    {adc::outputDelay, 0x00},
    {adc::deviceUpdate, 0x01},
};

// false after one line when a word could not be written.
bool adc_setup(int fd, unsigned inst)
{
    for (const AdcStep &step : adcProgramme) {
        if (!adc_wr(fd, inst, step.reg, step.value)) {
            fprintf(stderr, "adc_setup(): ERROR -- could not write ADC %u register 0x%02X\n", inst,
                    step.reg);
            return false;
        }
    }
    return true;
}

// ---- Board bring-up ------------------------------------------------------------------------

static_assert(card::afeSignatureLowWord == 0x6E726154 && card::afeSignatureHighWord == 0x6F786556);

constexpr unsigned clkhlKeptFrom = 0x10000;  // without the Si5326 a clkhl from here is replaced by 0
constexpr unsigned adPortPauseUs = 1;

unsigned ad9510Ratio(unsigned clkhl)
{
    if (clkhl >= ad9510::bypassFrom)
        return 1;
    return (clkhl & 0xF) + ((clkhl >> 4) & 0xF) + 2;
}

// Selects the clock source; false after one line when it could not be written. The register is
// written only: nothing says what it reads back.
bool selectClockSource(int fd, uint32_t source)
{
    if (writeTried(fd, card::clockSource, source))
        return true;
    cardStepFailed("select the clock source", card::clockSource);
    return false;
}

// Selects and starts the sampling clock and reports it; its frequency in Hz, or -1.
long startClock(int fd, Si5326Parms si5326_parms)
{
    if (!selectClockSource(fd, si5326_parms ? card::clockSi5326 : card::clockOnBoard))
        return -1;
    if (!si5326_parms) {
        fprintf(stderr, "On-board clock in use: %9ldHz\n", card::onBoardClockHz);
        return card::onBoardClockHz;
    }
    const int32_t fout = static_cast<int32_t>(si5326_setup(fd, si5326_parms));
    if (fout < 0) {
        fputs("Si5326_setup FAILED\n", stderr);
        return -1;
    }
    fprintf(stderr, "Si5326 clock in use:   %9ldHz\n", static_cast<long>(fout));
    return fout;
}

// The ADCs and both AD9510s, which pass the clock on to them; false after the line of the
// word that could not be written.
bool distributeClock(int fd, unsigned clkhl)
{
    for (unsigned inst = 0; inst < adc::instances; ++inst)
        if (!adc_setup(fd, inst))
            return false;
    if (!ad9510_setup(fd, 0, clkhl) || !ad9510_setup(fd, 1, clkhl))
        return false;
    for (uint32_t word : {ad9510::portWordA, ad9510::portWordB}) {
        if (!writeTried(fd, card::ad9510Port, word, adPortPauseUs)) {
            fprintf(stderr, "tevraSetup(): ERROR -- could not write AD9510 port word 0x%08X\n",
                    word);
            return false;
        }
    }
    return true;
}

// After a failed clock step no digitizer may run on a half-made clock: the Si5326, when it was
// being set up, is reset (its dividers and lock gone), and both AD9510s are held in soft reset.
card::BringUp stopClock(int fd, bool si5326Used)
{
    if (si5326Used)
        si5326_put(fd, si5326::resetControl, si5326::rstReg);
    bool held = true;
    for (unsigned inst : {0u, 1u})
        held &= ad9510_wr(fd, inst, ad9510::serialConfig, ad9510::enterSoftReset);
    return held ? card::BringUp::Unclocked : card::BringUp::HalfSetUp;
}

// Triggering, every digitizer channel left out until a sample count is set; false after one
// line when a register could not be written.
bool setUpTrigger(int fd, int exttrig)
{
    struct Word {
        unsigned reg;
        uint32_t value;
    };
    const uint32_t enables = card::allChannelsOut | (exttrig ? card::externalTrigger : 0);
    const Word none{0, 0};
    const Word words[] = {
        {card::pretriggerDelay, 0},
        exttrig ? Word{card::triggerInputs, card::triggerInputOn} : none,
        {card::channelEnables, enables},
        {card::triggerControl, card::triggerEnable},
    };
    for (const Word &w : words) {
        if (w.reg != none.reg && !writeTried(fd, w.reg, w.value)) {
            cardStepFailed("set up the trigger", w.reg);
            return false;
        }
    }
    return true;
}

// Switches the RTM trigger on when the AFE firmware identifies itself (*found); false after one
// line when a register could not be read or written.
bool enableAfeTrigger(int fd, bool *found)
{
    *found = false;
    for (const auto &[reg, signature] :
         {std::pair{card::afeSignatureLow, card::afeSignatureLowWord},
          std::pair{card::afeSignatureHigh, card::afeSignatureHighWord}}) {
        uint32_t word = 0;
        if (!readTried(fd, reg, &word)) {
            cardStepFailed("read the AFE firmware signature", reg);
            return false;
        }
        if (word != signature)
            return true;
    }
    *found = true;
    if (writeTried(fd, card::rtmTrigger, card::rtmTriggerOn))
        return true;
    cardStepFailed("switch the RTM trigger on", card::rtmTrigger);
    return false;
}

// A probe step that could not be made, after its tries.
Si5326Mode probeFailed(Xact x)
{
    if (x == Xact::Busy)
        fputs("si5326_xact: Too many retries -- unable to program the Si5326!\n", stderr);
    return Si5326_Error;
}

// Whether the chip sees its reference, and in which mode it answers: FREE_RUN set for a while,
// then register 0 as it was.
Si5326Mode si5326Probe(int fd)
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

}  // namespace

tevraclock::ChipPause tevraclock::setChipPause(ChipPause pause)
{
    return installedPause.exchange(pause, std::memory_order_acq_rel);
}

uint32_t card::read(int fd, unsigned off)
{
    return rrd(fd, off);
}

bool card::si5326Flag(int fd, uint8_t addr, uint8_t mask, bool *set)
{
    Xact x = Xact::Done;
    const Flag flag = si5326_flag(fd, addr, mask, &x);
    *set = flag == Flag::Set;
    return flag != Flag::Unread;
}

// The clock is reported once the card holds its whole set-up: the digitizer clock line only
// after the ADCs, the AD9510s and the trigger took their words.
card::BringUp card::bringUp(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig)
{
    if (!si5326_parms && clkhl >= clkhlKeptFrom)
        clkhl = 0;
    uint32_t options = 0;
    if (!readTried(fd, card::firmwareOptions, &options)) {
        cardStepFailed("read the firmware options", card::firmwareOptions);
        return BringUp::Untouched;
    }
    if (options & card::noSingleChannel) {
        fputs("ERROR: firmware does not support single-channel mode\n", stderr);
        return BringUp::Untouched;
    }
    // A record that fails its checks leaves the card untouched, its clock source too.
    if (si5326_parms && !si5326ParmsValid(*si5326_parms)) {
        fputs("Si5326_setup FAILED\n", stderr);
        return BringUp::Untouched;
    }
    const long fout = startClock(fd, si5326_parms);
    bool afe = false;
    if (fout < 0 || !distributeClock(fd, clkhl) || !setUpTrigger(fd, exttrig) ||
        !enableAfeTrigger(fd, &afe))
        return stopClock(fd, si5326_parms != nullptr);
    const unsigned rat = ad9510Ratio(clkhl);
    fprintf(stderr, "AD9510 divider ratio:  %9u\n", rat);
    fprintf(stderr, "Digitizer clock:       %9ldHz\n", fout / static_cast<long>(rat));
    if (afe) {
        fputs("VORN AFE Firmware found; enabling RTM Trigger\n", stdout);
        fflush(stdout);
    }
    return BringUp::Done;
}

// ---- Exported operations -------------------------------------------------------------------

extern "C" {

TEVRA_API int tevraArm(int fd, int kind)
{
    int32_t mode = card::armMode(kind);
    return ioctl(fd, SIS8300_ARM, &mode) == 0 ? 0 : -1;
}

TEVRA_API void tevraSetSim(int fd, int32_t a, int32_t b, int32_t c, int32_t d, int quiet)
{
    if (!quiet) {
        printf("Setting SIM: %5d %5d %5d %5d\n", a, b, c, d);
        fflush(stdout);
    }
    Ampl ampl = {a, b, c, d};
    ioctl(fd, SIS8300_SET_SIM, ampl);
}

TEVRA_API int tevraQspiWriteRead(const void *device, int data_out, uint16_t *data_in)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(device));
    if (data_out >= 0) {
        uint32_t out = static_cast<uint32_t>(data_out);
        if (regRequest(fd, SIS8300_REG_WRITE, card::qspiData, &out) != 0)
            return -1;
        us_sleep(qspiPauseUs);
    }
    if (data_in) {
        uint32_t in = 0;
        if (regRequest(fd, SIS8300_REG_READ, card::qspiData, &in) != 0)
            return -1;
        *data_in = static_cast<uint16_t>(in);
    }
    return 0;
}

TEVRA_API int tevraValidateSel(Sis8300ChannelSel sel)
{
    const unsigned len = tevraSelLength(sel);
    for (unsigned i = 0; i < len; ++i) {
        const unsigned n = tevraSelChannel(sel, i);
        if (n > card::channels) {
            fprintf(stderr, "channel # %i in selector pos %i too big (1..10)\n", static_cast<int>(n),
                    static_cast<int>(i));
            return -1;
        }
        for (unsigned j = i + 1; j < len; ++j) {
            if (tevraSelChannel(sel, j) == n) {
                fprintf(stderr, "channel # %i duplicated in selector pos %i\n", static_cast<int>(n),
                        static_cast<int>(j));
                return -1;
            }
        }
    }
    return 0;
}

TEVRA_API int tevraSetCount(int fd, Sis8300ChannelSel channel_selector, unsigned nsmpl)
{
    // A count of 0 would program 0 - 1 blocks, that is 0xFFFFFFFF.
    if (nsmpl == 0 || nsmpl % card::samplesPerBlock != 0)
        return -1;
    if (tevraValidateSel(channel_selector) != 0)
        return -1;
    const uint32_t nblks = nsmpl / card::samplesPerBlock;
    rwr(fd, card::blockCount, nblks - 1);
    uint32_t enables = rrd(fd, card::channelEnables) | card::allChannelsOut;
    uint32_t block = 0;
    const unsigned len = tevraSelLength(channel_selector);
    for (unsigned pos = 0; pos < len; ++pos) {
        const unsigned n = tevraSelChannel(channel_selector, pos);
        rwr(fd, card::regionStart(n), block);
        enables &= ~(1u << (n - 1));
        block += nblks;
    }
    rwr(fd, card::channelEnables, enables);
    return 0;
}

// Board bring-up and the probe take the card's lock: the Si5326 port takes one sequence at a
// time.
TEVRA_API int tevraSetup(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig)
{
    std::lock_guard<std::mutex> lock(cards::lockOf(fd));
    return card::bringUp(fd, si5326_parms, clkhl, exttrig) == card::BringUp::Done ? 0 : -1;
}

TEVRA_API Si5326Mode sis8300ClkDetect(int fd)
{
    std::lock_guard<std::mutex> lock(cards::lockOf(fd));
    return si5326Probe(fd);
}

}  // extern "C"
