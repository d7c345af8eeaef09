// Chip models behind the card's serial interface registers: the Si5326 clock multiplier (card
// register 66), the two AD9510 clock distribution chips (65) and the five ADCs (72).
// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>

#include "ad9510Regs.h"
#include "adcRegs.h"
#include "si5326Regs.h"

// The inspection face is exported; the card behind it (first named in its friend line) is not.
namespace sis8300sim {
struct __attribute__((visibility("hidden"))) CardImpl;
}
#pragma GCC visibility push(default)
#include "sis8300simCard.h"
#pragma GCC visibility pop

namespace sis8300sim {

// Conditions the card imposes on a chip (options and injected faults), and the misuse the card
// counts.
class ChipFaults {
public:
    virtual bool take(Fault fault) = 0;           // consumes one count of an armed fault
    virtual bool active(Fault fault) const = 0;   // an armed fault, without consuming it
    virtual void hit(Fault fault) = 0;            // an armed fault took effect without a count
    virtual void misused(Misuse kind) = 0;
    virtual void misusedUnderFault(Misuse kind) = 0;  // brought about by an injected fault
protected:
    ~ChipFaults() = default;
};

// Times the chip model keeps, from the Si5326 data sheet:
// - after RST_REG the serial port takes no access for 10 ms (reset to port ready);
// - after a reset the inputs count as lost (LOSX_INT, LOS2_INT set) until a clock has been valid
//   for the validation time: VALTIME (register 19 bits 4..3) as a reset leaves it, 100 ms;
// - after ICAL, LOL_INT stays set for the lock time, which the model takes as 200 ms (the data
//   sheet gives tens of milliseconds typical, more at narrow loop bandwidths; the library's
//   500 ms wait after ICAL covers it); a calibrated loop whose reference comes back after a
//   loss locks again after the same lock time.
namespace si5326time {
constexpr uint64_t msNs = 1000000;  // a millisecond
constexpr uint64_t resetNs = 10 * msNs;
constexpr uint64_t lockNs = 200 * msNs;
constexpr uint64_t inputsValidNs = 100 * msNs;
}  // namespace si5326time

// The serial port transfers one instruction word at a time and is busy meanwhile. The chip
// drives its data line only during a read instruction, with the byte the previous read
// instruction fetched; so a register's byte comes out with a second read word, and the port
// shows it once that transfer is done. Times are the chips' clock, in ns.
class Si5326Model {
public:
    Si5326Model(ChipFaults &faults, bool reference, bool wideband);
    void writePort(uint32_t word, uint64_t nowNs);
    uint32_t readPort(uint64_t nowNs);        // busy bit and the byte last shifted in
    uint32_t peekPort(uint64_t nowNs) const;  // the same, without side effects
    Si5326State state(uint64_t nowNs) const;
    uint64_t outputHz(uint64_t nowNs) const;  // 0 unless locked
    NoClock noClock(uint64_t nowNs) const;    // why there is no output; NoClock::None: locked
    bool byteAwaitsShifting() const;          // a read instruction waits for its second word
    bool faultAwaitsShifting() const;         // ... because an injected fault disturbed the read
    void faultHit();                          // an injected fault disturbed the port
    void referenceChanged(uint64_t nowNs);    // faults changed: the reference may be back

private:
    void resetRegisters();
    void reset(uint64_t nowNs);
    void runCalibration(uint64_t nowNs);
    void decodeSettings();
    bool settingsInRange() const;
    uint8_t readRegister(uint8_t addr, uint64_t nowNs);
    uint8_t statusByte(bool referenceLost, uint64_t nowNs) const;
    uint8_t lockByte(bool lockFault, uint64_t nowNs) const;
    bool locking(uint64_t nowNs) const;       // a calibration's lock time still runs
    bool relocking(uint64_t nowNs) const;     // the lock time after the reference came back
    void afterWrite(uint8_t addr, uint64_t nowNs);
    void instruction(unsigned code, uint8_t byte, uint64_t nowNs);
    bool busyAt(uint64_t nowNs) const;
    void charge(Misuse kind, bool underFault);

    ChipFaults &faults_;
    bool reference_, wideband_;
    Si5326State s_{};
    bool lockLost_ = true;      // decoded at calibration
    uint64_t portReadyNs_ = 0;  // the end of a reset
    uint64_t inputsValidNs_ = 0;
    uint64_t lockedNs_ = 0;     // the end of a calibration's lock time
    bool referenceLost_;        // as last seen: the option, or an injected loss
    uint64_t relockedNs_ = 0;   // the end of the lock time after the reference came back
    uint8_t addr_ = 0;
    uint8_t output_ = 0;        // what the chip shifts out during the next read instruction
    unsigned readsInRow_ = 0;   // read instructions since the last other word
    uint8_t shiftedIn_ = 0;     // the byte of the last transfer, shown once it is done
    uint8_t shownBefore_ = 0;   // the byte shown while the last transfer runs
    uint64_t busyUntilNs_ = 0;
    bool busyOwed_ = false;     // the port shows busy to at least one reading after each word
    bool idleShown_ = false;    // the last reading showed the port idle, and no word came since
    unsigned resets_ = 0;
    // An injected fault hit the port since the chip register access began (its set-address
    // word) and since the last reset: misuse that follows is the fault's, not the caller's.
    bool accessDisturbed_ = false, programmeDisturbed_ = false;
    // The last reset or calibration came from a disturbed access (a byte that a lost address
    // word sent to RST_REG or ICAL): the reset, validation and lock times it began, and what
    // words meet in them, are the fault's however many words later.
    bool resetDisturbed_ = false, calibrationDisturbed_ = false;
};

// A write-only serial port that needs a spacing between words (the AD9510 and ADC ports, 1 us
// as the card's interface gives it): a word sooner after the last one taken is lost.
class SpacedPort {
public:
    static constexpr uint64_t spacingNs = 1000;
    bool take(uint64_t nowNs);

private:
    bool used_ = false;
    uint64_t lastNs_ = 0;
};

class Ad9510Model {
public:
    Ad9510Model();
    void write(uint8_t addr, uint8_t value);
    Ad9510Output output(unsigned n) const;
    Ad9510State state() const;
    bool inSoftReset() const;

private:
    void softResetRegisters();

    std::array<uint8_t, 256> buffered_{}, active_{};
    unsigned updates_ = 0;
};

// The card takes samples from an ADC once its output mode has been set and transferred.
class AdcModel {
public:
    void write(uint8_t addr, uint8_t value);
    void assumeSetUp() { s_.setUp = true; }
    AdcState state() const { return s_; }

private:
    AdcState s_{};
    bool outputModeWritten_ = false;
};

}  // namespace sis8300sim
