// Inspection and fault injection of simulated SIS8300 cards, for tests, benchmarks and tools.
// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace sis8300sim {

// One driver request as the card saw it.
enum class Op { Open, Close, RegRead, RegWrite, Arm, SetSim, Map, Read };
struct Access {
    Op op;
    uint32_t reg;    // register number (RegRead, RegWrite), 0 otherwise
    uint32_t value;  // data read or written, arm mode, bytes read, first amplitude
    bool failed;     // the request failed (fault injected or refused)
};

enum class Fault {
    RegReadFails,     // SIS8300_REG_READ fails with EIO
    RegWriteFails,    // SIS8300_REG_WRITE fails with EIO
    ArmFails,         // SIS8300_ARM fails with EIO
    MapFails,         // mmap fails with ENOMEM
    ReadFails,        // pread fails at once with EIO
    ShortRead,        // pread completes with half of the bytes asked for
    Si5326Busy,       // the Si5326 serial port (register 66) stays busy
    NoReference,      // the Si5326 loses its input clock
    NoLock,           // the Si5326 loop never locks
    NoSingleChannel,  // firmware without single-channel mode (register 5 bit 2)
};
constexpr size_t faultKinds = 10;
constexpr int kAnyReg = -1;   // a register fault hits every register
constexpr int kForever = -1;  // a fault stays until cleared

// Misuse that the card (or its driver) answers as the hardware would, counted per kind.
enum class Misuse {
    Si5326WordLost,       // a word written to register 66 while a transfer runs: dropped
    Si5326NoInstruction,  // a register-66 word with bits 31..16 set or a reserved instruction:
                          // the chip ignores it
    Si5326ByteUnread,     // a read instruction whose byte the chip never shifted out: no
                          // second read word before the next instruction (or yet)
    ReadSize,             // a read for another size than the block count acquires: it returns
                          // what was acquired, at most the size asked for
    ReadUntriggered,      // a read while the trigger is not set up: it waits for it
    OpenMode,             // an open not for reading and writing: refused (EACCES)
    PrivateMap,           // a mapping without MAP_SHARED: refused (EINVAL)
    Si5326WordInReset,    // a register-66 word while the Si5326 resets: the chip ignores it
    Si5326StatusEarly,    // a read of register 129 before the inputs' validation time after a
                          // reset, or of 130 before a calibration's lock time: it shows them lost
    Si5326BadSettings,    // a calibration on dividers or BWSEL outside the data sheet's ranges,
                          // or a VCO out of band: the loop never locks
    Ad9510WordLost,       // a register-65 word sooner than the port's spacing after the last
    AdcWordLost,          // a register-72 word sooner than the port's spacing after the last
    ReadOutsideMaps,      // a read into a buffer in no mapping of the descriptor read: refused
                          // (EFAULT), nothing written
    ReadPastMap,          // a read running past the end of its buffer's mapping: refused (EFAULT)
    ReadOnlyMap,          // a read into a mapping without PROT_WRITE (at the mapping or by a
                          // later mprotect): refused (EFAULT)
    Ad9510WordMalformed,  // a register-65 word neither a chip write (0x40 or 0x41 in bits
                          // 31..24, bits 23..16 zero) nor a control word (bits 31 and 28 only)
    AdcWordMalformed,     // a register-72 word for no ADC (bits 31..24 above 4) or with bits
                          // 23..16 set: the ADCs ignore it
};
constexpr size_t misuseKinds = 17;
const char *misuseName(Misuse kind);

struct MisuseCounts {
    std::array<uint64_t, misuseKinds> count{};
    uint64_t operator[](Misuse kind) const { return count[size_t(kind)]; }
    uint64_t total() const;
};
std::ostream &operator<<(std::ostream &os, const MisuseCounts &m);  // the kinds seen, by name

// Injected faults that took effect (each consumed count, and each word a busy spell dropped),
// and what would have been misuse had an injected fault not brought it about (a read the
// port's injected busy spell broke off, say): Card::misuse() leaves these out.
struct InjectedCounts {
    std::array<uint64_t, faultKinds> hits{};
    MisuseCounts consequences;
    uint64_t operator[](Fault kind) const { return hits[size_t(kind)]; }
};

// Why the card has no digitizer clock, so that it acquires nothing: reads wait, as on a card
// whose ADCs get no sample clock, until the clock runs.
enum class NoClock {
    None,                // the clock runs
    Si5326Unprogrammed,  // clock source the Si5326, not calibrated since power-up
    Si5326Reset,         // ... reset (RST_REG) and not calibrated since
    Si5326NoReference,   // ... without its input clock (option reference=0 or Fault::NoReference)
    Si5326OutOfRange,    // ... calibrated on settings it cannot lock to
    Si5326Locking,       // ... its lock time after the calibration, or after its reference
                         //     came back, still runs
    Si5326Unlocked,      // ... lost its lock (Fault::NoLock)
    Ad9510SoftReset,     // an AD9510 held in soft reset (register 0x00 bit 5)
    AdcNotSetUp,         // an ADC whose output mode was never set and transferred
    AdcClocksDiffer,     // an ADC clocked at another ratio than ADC 0 (the AD9510 outputs that
                         // clock them disagree): the card cannot take their samples together
};
const char *noClockName(NoClock why);

struct ClockStatus {
    uint64_t hz;  // the sample clock of the ADCs; 0 when why is not NoClock::None
    NoClock why;
    int chip;     // the AD9510 or ADC instance named by why; -1 for the others
};
std::ostream &operator<<(std::ostream &os, const ClockStatus &c);  // "109000000 Hz", or the cause

struct Si5326State {
    std::array<uint8_t, 256> reg;  // the chip's register file
    bool calibrated;               // a calibration ran since the last reset
    bool losx, los2, lol;          // flags as registers 129 and 130 show them
    unsigned n1hs, nc1ls, nc2ls, n2hs, n2ls, n31, n32, bwsel;  // dividers as decoded
    uint64_t f3Hz, foHz, foutHz;   // phase detector, oscillator and output frequency (0: none)
    bool inRange;                  // the last calibration's settings were within range
};

struct Ad9510Output {
    bool bypass;
    unsigned ratio;  // 1 in bypass
};
struct Ad9510State {
    std::array<uint8_t, 256> reg;  // registers as latched by the last update write
    unsigned updates;              // update-registers writes since the last soft reset
    std::array<Ad9510Output, 8> out;
    bool softReset;                // held in soft reset: no output
};

struct AdcState {
    std::array<uint8_t, 256> reg;
    unsigned writes;
    bool setUp;  // output mode set and transferred since power-up: the card takes its samples
};

// What a stamped read writes over the start of its data: which trigger it served (periods
// since the trigger epoch; reads served so far when free-running) and when that trigger fired.
struct ReadStamp {
    uint64_t trigger;
    uint64_t triggerNs;  // CLOCK_MONOTONIC
};

// The triggers complete stamped reads served over a span of time: how many reads, and the
// trigger numbers of the first and the last (both 0 without a read).
struct Served {
    uint64_t reads;
    uint64_t first, last;
};

class Card {
public:
    // The card added at path, or nullptr.
    static Card *find(const char *path);

    // Register file and access log (the last 65536 requests, oldest first).
    uint32_t reg(unsigned off) const;
    void setReg(unsigned off, uint32_t value);  // backdoor: no log, no side effects
    std::vector<Access> log() const;
    std::vector<uint32_t> writes(unsigned off) const;  // values written to a register, in order
    void clearLog();

    // Faults: each hits the next count matching requests (kForever: until cleared), once the
    // first `after` matching requests have passed.
    void inject(Fault fault, int count = kForever, int reg = kAnyReg, int after = 0);
    void clearFaults();

    // Misuse counted since the card was added; injected faults and their consequences.
    MisuseCounts misuse() const;
    InjectedCounts injected() const;

    // The chips' clock jumps ns ahead (triggers keep real time): a test driving the chips'
    // ports itself lets a reset, a lock time or a port spacing pass without sleeping.
    void skipChipTime(uint64_t ns);
    // While held, the chips' clock stands still but for skipChipTime: a test's own pace does
    // not count.
    void holdChipTime(bool hold);

    // Chips and the resulting clock.
    Si5326State si5326() const;
    Ad9510State ad9510(int inst) const;
    AdcState adc(int inst) const;
    ClockStatus clock() const;
    uint64_t digitizerClockHz() const;  // clock().hz

    // Acquisition.
    int armedMode() const;                   // 0 before the first arm
    std::array<int32_t, 4> amplitudes() const;
    uint64_t acquisitions() const;           // reads that delivered data
    std::vector<void *> mappings() const;    // every buffer mapped, in order
    std::vector<const void *> readAddresses() const;  // where the last reads wrote (at most 1024)
    void setRate(double hz);                 // trigger rate; 0: free-running
    // Triggers at epochNs (CLOCK_MONOTONIC) plus whole periods: cards given one epoch trigger
    // together, epochs a fraction of a period apart stagger them.
    void setTrigger(double hz, uint64_t epochNs);
    // While on, every complete read of at least a ReadStamp's size begins with one instead of
    // its first two samples.
    void stampReads(bool on);
    Served served() const;                   // since the card was added or the last takeServed
    Served takeServed();                     // the same, and a new span begins
    void holdTrigger(bool hold);             // while held, reads wait until a signal
    // Sets the card up as board bring-up (on-board clock, ADCs set up) and a sample count of
    // bytes / 8 (rounded up to whole blocks of 16) would, with digitizer channel 1 alone: for
    // programs that read it directly.
    void setUpForReads(size_t bytes);
    uint64_t lastTriggerNs() const;          // CLOCK_MONOTONIC ns of the latest trigger
    int openDescriptors() const;

private:
    Card() = default;
    friend struct CardImpl;
};

}  // namespace sis8300sim
