// Si5326, AD9510 and ADC models: register files, serial port instructions, reset, calibration
// and the dividers decoded as the chips' data sheets define them.
// SPDX-License-Identifier: MIT
#include "chips.h"

#include <cstddef>

#include "sis8300Regs.h"

namespace sis8300sim {

namespace {

struct RegisterDefault {
    uint8_t addr, value;
};

// Si5326 register values after power-up and after RST_REG.
constexpr RegisterDefault si5326Defaults[] = {
    {0, 0x14},   {1, 0xE4},   {2, 0x42},   {3, 0x05},   {4, 0x92},   {5, 0xED},
    {6, 0x2D},   {7, 0x2A},   {8, 0x00},   {9, 0xC0},   {10, 0x00},  {11, 0x40},
    {16, 0x00},  {17, 0x80},  {18, 0x00},  {19, 0x2C},  {20, 0x3E},  {21, 0xFF},
    {22, 0xDF},  {23, 0x1F},  {24, 0x3F},  {25, 0x20},  {31, 0x00},  {32, 0x00},
    {33, 0x03},  {34, 0x00},  {35, 0x00},  {36, 0x03},  {40, 0xC0},  {41, 0x00},
    {42, 0xF9},  {43, 0x00},  {44, 0x00},  {45, 0x09},  {46, 0x00},  {47, 0x00},
    {48, 0x09},  {55, 0x00},  {128, 0x20}, {129, 0x00}, {130, 0x01}, {131, 0x1F},
    {132, 0x02}, {134, 0x01}, {135, 0xA2}, {136, 0x00}, {137, 0x00}, {138, 0x0F},
    {139, 0xFF}, {142, 0x00}, {143, 0x00},
};

// AD9510 register values after power-up and after a soft reset.
constexpr RegisterDefault ad9510Defaults[] = {
    {0x00, 0x10}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x00}, {0x08, 0x00},
    {0x09, 0x00}, {0x0A, 0x01}, {0x0B, 0x00}, {0x0C, 0x01}, {0x0D, 0x00}, {0x34, 0x01},
    {0x38, 0x01}, {0x3C, 0x08}, {0x3D, 0x08}, {0x3E, 0x08}, {0x3F, 0x08}, {0x40, 0x02},
    {0x41, 0x02}, {0x42, 0x03}, {0x43, 0x02}, {0x45, 0x00}, {0x58, 0x00}, {0x5A, 0x00},
};

template <size_t N>
void loadDefaults(std::array<uint8_t, 256> &reg, const RegisterDefault (&table)[N])
{
    reg.fill(0);
    for (const auto &d : table)
        reg[d.addr] = d.value;
}

constexpr uint64_t transferNs = 4000;          // one 16-bit word on the serial port
constexpr uint64_t referenceHz = card::onBoardClockHz;  // the card's on-board clock feeds CKIN1
constexpr uint64_t foMinHz = 4850000000ull, foMaxHz = 5670000000ull;
// CKOUT runs from 2 kHz to 945 MHz (N1 = N1_HS x NCn_LS of 6 and more), 970 to 1134 MHz (N1 5)
// and 1.2125 to 1.4175 GHz (N1 4): with the VCO in its band only the lower bound is left.
constexpr uint64_t foutMinHz = 2000;
constexpr uint64_t f3MinNarrowHz = 2000, f3MaxNarrowHz = 2000000;
constexpr uint64_t f3MinWideHz = 10000000, f3MaxWideHz = 157500000;
constexpr uint32_t wideN2Marker = si5326::n2Wideband >> 20;  // N2 bits 23..20 of a wideband setting
constexpr unsigned wideN2lsMin = 32, wideN2lsMax = 566;
constexpr unsigned bwselMin = 1, bwselMax = 10;  // codes of the data sheet's bandwidth tables

}  // namespace

Si5326Model::Si5326Model(ChipFaults &faults, bool reference, bool wideband)
    : faults_(faults), reference_(reference), wideband_(wideband), referenceLost_(!reference)
{
    resetRegisters();
}

void Si5326Model::resetRegisters()
{
    loadDefaults(s_.reg, si5326Defaults);
    const auto reg = s_.reg;
    s_ = Si5326State{};
    s_.reg = reg;
    lockLost_ = true;
}

bool Si5326Model::busyAt(uint64_t nowNs) const
{
    return busyOwed_ || nowNs < busyUntilNs_;
}

namespace {

bool isInstruction(unsigned code)
{
    switch (code) {
    case si5326::setAddress:
    case si5326::writeData:
    case si5326::writeIncrement:
    case si5326::readData:
    case si5326::readIncrement:
        return true;
    default:  // reserved
        return false;
    }
}

}  // namespace

void Si5326Model::charge(Misuse kind, bool underFault)
{
    if (underFault)
        faults_.misusedUnderFault(kind);
    else
        faults_.misused(kind);
}

void Si5326Model::faultHit()
{
    accessDisturbed_ = programmeDisturbed_ = true;
}

void Si5326Model::writePort(uint32_t word, uint64_t nowNs)
{
    const bool idleSeen = idleShown_;
    idleShown_ = false;
    if (nowNs < busyUntilNs_) {  // the port takes no word while it shifts one
        charge(Misuse::Si5326WordLost, accessDisturbed_);
        return;
    }
    if (faults_.active(Fault::Si5326Busy)) {  // nor during an injected busy spell, which may
        faults_.hit(Fault::Si5326Busy);         // begin after an idle reading
        charge(Misuse::Si5326WordLost, accessDisturbed_ || idleSeen);
        return;
    }
    const uint32_t code = word & si5326::instructionBits;
    const bool resetting = nowNs < portReadyNs_;
    const bool valid = (word & ~si5326::wordBits) == 0 && isInstruction(code);
    const bool read =
        valid && !resetting && (code == si5326::readData || code == si5326::readIncrement);
    shownBefore_ = shiftedIn_;
    shiftedIn_ = read ? output_ : 0;  // the data line is driven during read instructions only
    busyUntilNs_ = nowNs + transferNs;
    busyOwed_ = true;
    if (!read) {
        if (readsInRow_ == 1)
            charge(Misuse::Si5326ByteUnread, accessDisturbed_);
        readsInRow_ = 0;
        output_ = 0;
        if (valid && code == si5326::setAddress)  // a chip register access begins
            accessDisturbed_ = false;
    }
    if (resetting) {  // the chip's port does not answer before its reset is over
        charge(Misuse::Si5326WordInReset, accessDisturbed_ || resetDisturbed_);
        return;
    }
    if (!valid) {  // the chip ignores what is no instruction
        charge(Misuse::Si5326NoInstruction, accessDisturbed_);
        return;
    }
    instruction(code, word & si5326::byteBits, nowNs);
}

void Si5326Model::instruction(unsigned code, uint8_t byte, uint64_t nowNs)
{
    switch (code) {
    case si5326::setAddress:
        addr_ = byte;
        break;
    case si5326::writeData:
        s_.reg[addr_] = byte;
        afterWrite(addr_, nowNs);
        break;
    case si5326::writeIncrement:
        s_.reg[addr_] = byte;
        afterWrite(addr_++, nowNs);
        break;
    case si5326::readData:
        output_ = readRegister(addr_, nowNs);
        ++readsInRow_;
        break;
    case si5326::readIncrement:
        output_ = readRegister(addr_++, nowNs);
        ++readsInRow_;
        break;
    }
}

bool Si5326Model::byteAwaitsShifting() const
{
    return readsInRow_ == 1 && !accessDisturbed_;
}

bool Si5326Model::faultAwaitsShifting() const
{
    return readsInRow_ == 1 && accessDisturbed_;
}

// A reading that shows the port busy shows the byte from before the last transfer.
uint32_t Si5326Model::readPort(uint64_t nowNs)
{
    const bool stuck = faults_.take(Fault::Si5326Busy);
    if (stuck)
        faultHit();
    const bool busy = stuck || busyAt(nowNs);
    busyOwed_ = false;
    idleShown_ = !busy;
    return busy ? si5326::portBusy | shownBefore_ : shiftedIn_;
}

uint32_t Si5326Model::peekPort(uint64_t nowNs) const
{
    const bool busy = faults_.active(Fault::Si5326Busy) || busyAt(nowNs);
    return busy ? si5326::portBusy | shownBefore_ : shiftedIn_;
}

void Si5326Model::afterWrite(uint8_t addr, uint64_t nowNs)
{
    if (addr == si5326::resetControl) {
        const uint8_t v = s_.reg[addr];
        if (v & si5326::rstReg)
            reset(nowNs);
        else if (v & si5326::ical)
            runCalibration(nowNs);
        s_.reg[addr] &= ~(si5326::rstReg | si5326::ical);  // both bits clear themselves
    }
}

// RST_REG: the register file returns to its defaults, the port is deaf for the reset time and
// the inputs count as lost until they have been valid for the validation time. A reset that an
// injected fault brought about also undoes the programme for the fault's account.
void Si5326Model::reset(uint64_t nowNs)
{
    resetRegisters();
    ++resets_;
    resetDisturbed_ = accessDisturbed_;
    programmeDisturbed_ = resetDisturbed_;
    portReadyNs_ = nowNs + si5326time::resetNs;
    inputsValidNs_ = nowNs + si5326time::inputsValidNs;
    lockedNs_ = relockedNs_ = 0;
}

bool Si5326Model::locking(uint64_t nowNs) const
{
    return s_.calibrated && nowNs < lockedNs_;
}

bool Si5326Model::relocking(uint64_t nowNs) const
{
    return s_.calibrated && nowNs < relockedNs_;
}

// A loop that lost its reference is unlocked when the reference comes back, and locks again
// after the lock time.
void Si5326Model::referenceChanged(uint64_t nowNs)
{
    const bool lost = !reference_ || faults_.active(Fault::NoReference);
    if (referenceLost_ && !lost && s_.calibrated)
        relockedNs_ = nowNs + si5326time::lockNs;
    referenceLost_ = lost;
}

// Status flags as registers 129 and 130 show them; a consuming read takes armed faults.
uint8_t Si5326Model::statusByte(bool referenceLost, uint64_t nowNs) const
{
    const bool validating = nowNs < inputsValidNs_;
    const bool losx = !reference_ || referenceLost || validating;
    const bool los2 = validating || (wideband_ && (s_.reg[si5326::control0] & si5326::freeRun));
    return (losx ? si5326::losxInt : 0) | (los2 ? si5326::los2Int : 0);
}

uint8_t Si5326Model::lockByte(bool lockFault, uint64_t nowNs) const
{
    const bool noReference = !reference_ || faults_.active(Fault::NoReference);
    const bool unlocked = lockFault || lockLost_ || noReference || locking(nowNs) || relocking(nowNs);
    return unlocked ? si5326::lolInt : 0;
}

// The first read instruction of a status register before it settled counts; the second word
// of the same read only shifts its byte out. A loss of the reference that a read shows ends
// with that read unless the fault lasts.
uint8_t Si5326Model::readRegister(uint8_t addr, uint64_t nowNs)
{
    const bool first = readsInRow_ == 0;
    if (addr == si5326::losStatus) {
        if (first && nowNs < inputsValidNs_)
            charge(Misuse::Si5326StatusEarly, accessDisturbed_ || resetDisturbed_);
        const bool lostNow = faults_.take(Fault::NoReference);
        referenceLost_ = referenceLost_ || lostNow;
        referenceChanged(nowNs);
        return s_.reg[addr] = statusByte(lostNow, nowNs);
    }
    if (addr == si5326::lolStatus) {
        if (first && locking(nowNs))
            charge(Misuse::Si5326StatusEarly, accessDisturbed_ || calibrationDisturbed_);
        return s_.reg[addr] = lockByte(faults_.take(Fault::NoLock), nowNs);
    }
    return s_.reg[addr];
}

namespace {

uint32_t field(const std::array<uint8_t, 256> &reg, uint8_t first, uint32_t mask)
{
    return ((uint32_t(reg[first]) << 16) | (uint32_t(reg[first + 1]) << 8) | reg[first + 2]) & mask;
}

bool oneOrEven(unsigned n) { return n == 1 || n % 2 == 0; }

}  // namespace

// The dividers and BWSEL as the registers hold them; F3 and Fo from the reference CKIN1 sees.
void Si5326Model::decodeSettings()
{
    const auto &reg = s_.reg;
    s_.bwsel = reg[si5326::bwsel] >> 4;
    s_.n1hs = ((reg[si5326::n1hs] >> 5) & 0x7) + 4;
    s_.nc1ls = field(reg, si5326::nc1ls, 0xFFFFF) + 1;
    s_.nc2ls = field(reg, si5326::nc2ls, 0xFFFFF) + 1;
    const uint32_t n2 = field(reg, si5326::n2, 0xFFFFFF);
    if (wideband_) {  // N2_HS is fixed at 1; the word carries N2_LS itself
        s_.n2hs = 1;
        s_.n2ls = n2 & 0xFFFFF;
    } else {
        s_.n2hs = ((n2 >> 21) & 0x7) + 4;
        s_.n2ls = (n2 & 0xFFFFF) + 1;
    }
    s_.n31 = field(reg, si5326::n31, 0x7FFFF) + 1;
    s_.n32 = field(reg, si5326::n32, 0x7FFFF) + 1;
    s_.f3Hz = reference_ ? referenceHz / s_.n31 : 0;
    s_.foHz = s_.f3Hz * s_.n2hs * s_.n2ls;
}

// The data sheet's ranges of the mode, for both inputs fed the card's reference: NC1_LS and
// NC2_LS 1 or even; N2_LS even (narrowband: at least 2; wideband: 32 to 566, the word marked
// 0xC in bits 23..20); BWSEL a code of the bandwidth tables; F3 of CKIN1 (N31) and CKIN2 (N32)
// equal and in range; the VCO, Fo, within 4.85 to 5.67 GHz; both outputs (Fo / (N1_HS x NCn_LS))
// within CKOUT's range. N1_HS, N2_HS and N3 fill their fields' ranges.
bool Si5326Model::settingsInRange() const
{
    const uint32_t n2 = field(s_.reg, si5326::n2, 0xFFFFFF);
    const bool n2Fits = wideband_ ? (n2 >> 20) == wideN2Marker && s_.n2ls >= wideN2lsMin &&
                                        s_.n2ls <= wideN2lsMax && s_.n2ls % 2 == 0
                                  : s_.n2ls % 2 == 0;
    const uint64_t f3 = referenceHz / s_.n31, f3Second = referenceHz / s_.n32;
    const uint64_t fo = f3 * s_.n2hs * s_.n2ls;
    const uint64_t f3Min = wideband_ ? f3MinWideHz : f3MinNarrowHz;
    const uint64_t f3Max = wideband_ ? f3MaxWideHz : f3MaxNarrowHz;
    auto outputFits = [&](unsigned nc) { return fo / (uint64_t(s_.n1hs) * nc) >= foutMinHz; };
    return n2Fits && oneOrEven(s_.nc1ls) && oneOrEven(s_.nc2ls) && s_.bwsel >= bwselMin &&
           s_.bwsel <= bwselMax && f3 == f3Second && f3 >= f3Min && f3 <= f3Max &&
           fo >= foMinHz && fo <= foMaxHz && outputFits(s_.nc1ls) && outputFits(s_.nc2ls);
}

// ICAL: the settings take effect; the loop locks after the lock time if they are in range.
void Si5326Model::runCalibration(uint64_t nowNs)
{
    s_.calibrated = true;
    calibrationDisturbed_ = accessDisturbed_;
    decodeSettings();
    s_.inRange = settingsInRange();
    if (!s_.inRange)
        charge(Misuse::Si5326BadSettings, programmeDisturbed_ || calibrationDisturbed_);
    lockLost_ = !s_.inRange;
    lockedNs_ = nowNs + si5326time::lockNs;
}

NoClock Si5326Model::noClock(uint64_t nowNs) const
{
    if (!s_.calibrated)
        return resets_ ? NoClock::Si5326Reset : NoClock::Si5326Unprogrammed;
    if (!reference_ || faults_.active(Fault::NoReference))
        return NoClock::Si5326NoReference;
    if (!s_.inRange)
        return NoClock::Si5326OutOfRange;
    if (locking(nowNs) || relocking(nowNs))
        return NoClock::Si5326Locking;
    if (faults_.active(Fault::NoLock))
        return NoClock::Si5326Unlocked;
    return NoClock::None;
}

uint64_t Si5326Model::outputHz(uint64_t nowNs) const
{
    if (noClock(nowNs) != NoClock::None)
        return 0;
    return s_.foHz / (uint64_t(s_.n1hs) * s_.nc1ls);
}

Si5326State Si5326Model::state(uint64_t nowNs) const
{
    Si5326State s = s_;
    s.reg[si5326::losStatus] = statusByte(faults_.active(Fault::NoReference), nowNs);
    s.reg[si5326::lolStatus] = lockByte(faults_.active(Fault::NoLock), nowNs);
    s.losx = s.reg[si5326::losStatus] & si5326::losxInt;
    s.los2 = s.reg[si5326::losStatus] & si5326::los2Int;
    s.lol = s.reg[si5326::lolStatus] & si5326::lolInt;
    s.foutHz = outputHz(nowNs);
    return s;
}

bool SpacedPort::take(uint64_t nowNs)
{
    if (used_ && nowNs - lastNs_ < spacingNs)
        return false;
    used_ = true;
    lastNs_ = nowNs;
    return true;
}

Ad9510Model::Ad9510Model()
{
    softResetRegisters();
}

void Ad9510Model::softResetRegisters()
{
    loadDefaults(buffered_, ad9510Defaults);
    active_ = buffered_;
    updates_ = 0;
}

// The serial port configuration acts at once; other registers are buffered until an update.
void Ad9510Model::write(uint8_t addr, uint8_t value)
{
    if (addr == ad9510::serialConfig) {
        if (value & ad9510::softResetBit)
            softResetRegisters();
        buffered_[addr] = active_[addr] = value;
        return;
    }
    if (active_[ad9510::serialConfig] & ad9510::softResetBit)
        return;  // held in reset
    if (addr == ad9510::updateRegisters) {
        if (value & ad9510::updateNow) {
            active_ = buffered_;
            ++updates_;
        }
        return;  // the update bit clears itself
    }
    buffered_[addr] = value;
}

Ad9510Output Ad9510Model::output(unsigned n) const
{
    const uint8_t counts = active_[ad9510::dividerCycles(n)];
    const uint8_t control = active_[ad9510::dividerControl(n)];
    if (control & ad9510::dividerBypass)
        return {true, 1};
    return {false, unsigned(counts >> 4) + (counts & 0xF) + 2};  // high and low cycles, each + 1
}

bool Ad9510Model::inSoftReset() const
{
    return active_[ad9510::serialConfig] & ad9510::softResetBit;
}

Ad9510State Ad9510Model::state() const
{
    Ad9510State s{};
    s.reg = active_;
    s.updates = updates_;
    s.softReset = inSoftReset();
    for (unsigned n = 0; n < ad9510::outputs; ++n)
        s.out[n] = output(n);
    return s;
}

void AdcModel::write(uint8_t addr, uint8_t value)
{
    s_.reg[addr] = value;
    ++s_.writes;
    if (addr == adc::outputMode)
        outputModeWritten_ = true;
    else if (addr == adc::deviceUpdate && (value & adc::transfer) && outputModeWritten_)
        s_.setUp = true;
}

}  // namespace sis8300sim
