// The simulated card linked into a program: interposition, driver requests and their errors,
// mappings, acquisition data and its layout, interruptible reads, faults and the access log.
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "simCard.h"
#include "sis8300_defs.h"
#include "sis8300sim.h"
#include "tevraArmModes.h"

using namespace sis8300sim;
using testsupport::BlockedRead;
using testsupport::installUsr1;
using testsupport::SimCard;

namespace {

// Channels with their region starts, programmed as the sample-count set-up does.
using Layout = std::vector<std::pair<unsigned, unsigned>>;

// Register 287 + ch holds a channel's region start, so channel 1 is at 288 and channel 10 at 297.
// In register 17 a set bit turns a channel off: {{1, 0}, {3, 4}} clears bits 0 and 2 of 0x3FF and
// writes 0x3FA, and an empty layout writes 0x3FF, every channel off.
void program(const SimCard &c, const Layout &layout)
{
    uint32_t enables = 0x3FF;
    for (auto [ch, start] : layout) {
        ASSERT_EQ(0, c.write(287 + ch, start));
        enables &= ~(1u << (ch - 1));
    }
    ASSERT_EQ(0, c.write(17, enables));
}

// A sample is 8 bytes, four little-endian 16-bit values, and j is the position in the channel list
// (0 to 3), not the channel number. Sample 2, position 1 is at 2 * 8 + 2 = 18: low byte b[18],
// high byte b[19]. Going through uint16_t keeps the sign of negative values. Nothing checks the
// range, so the caller must stay within b.
int16_t valueAt(const std::vector<uint8_t> &b, size_t sample, size_t j)
{
    const size_t at = sample * 8 + 2 * j;
    return int16_t(uint16_t(b[at] | (b[at + 1] << 8)));
}

std::vector<uint8_t> acquire(const SimCard &c, size_t n = 2048) { return c.acquire(n); }

// The most a value may lie from its nominal level, either way. Two acquired values compared with
// each other may therefore differ by twice this.
constexpr int noise = 3;

TEST(simInterpose, OtherFilesAndDescriptorsAreUntouched)
{
    SimCard c;
    char name[] = "/tmp/simCardTestXXXXXX";
    int tmp = mkstemp(name);
    ASSERT_GE(tmp, 0);
    ASSERT_EQ(5, write(tmp, "hello", 5));
    close(tmp);
    // Emptied here so that the check at the end sees only what the calls on the ordinary file may
    // have added.
    c.card->clearLog();

    int fd = open(name, O_RDONLY);
    ASSERT_GE(fd, 0);
    char got[8] = {};
    EXPECT_EQ(5, pread(fd, got, sizeof got, 0));
    EXPECT_STREQ("hello", got);
    void *m = mmap(nullptr, 5, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(MAP_FAILED, m);
    EXPECT_EQ(0, memcmp(m, "hello", 5));
    munmap(m, 5);
    // The request number is one the card answers, sent to a descriptor that is not a card's: it
    // has to reach the kernel, which knows no such request for a regular file.
    sis8300_reg r{5, 0};
    EXPECT_EQ(-1, ioctl(fd, SIS8300_REG_READ, &r));
    EXPECT_EQ(ENOTTY, errno);  // the file's own answer
    EXPECT_EQ(0, close(fd));
    unlink(name);

    EXPECT_TRUE(c.card->log().empty());
    EXPECT_EQ(-1, open((c.path + "x").c_str(), O_RDWR));  // not a card: the file system's answer
    EXPECT_EQ(ENOENT, errno);
}

TEST(simInterpose, CardDescriptorsAreRealDescriptors)
{
    SimCard c;
    const int second = open(c.path.c_str(), O_RDWR);
    ASSERT_GE(second, 0);
    EXPECT_NE(c.fd, second);
    EXPECT_GE(fcntl(second, F_GETFD), 0);
    EXPECT_EQ(2, c.card->openDescriptors());
    EXPECT_EQ(0, c.write(1029, 7));
    EXPECT_EQ(0, close(second));
    EXPECT_EQ(1, c.card->openDescriptors());

    // The closed number must stay unused until these three checks are done. A file opened in
    // between would usually get the same number, and the calls would then act on it instead of
    // failing with EBADF.
    sis8300_reg r{1029, 0};
    EXPECT_EQ(-1, ioctl(second, SIS8300_REG_READ, &r));
    EXPECT_EQ(EBADF, errno);
    char b[8];
    EXPECT_EQ(-1, pread(second, b, sizeof b, 0));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, close(second));
    EXPECT_EQ(EBADF, errno);

    // Register 1029 was written through the fixture's descriptor and is read through a new one:
    // the registers belong to the card, not to a descriptor.
    const int again = open(c.path.c_str(), O_RDWR);  // the card kept its state
    ASSERT_GE(again, 0);
    r = {1029, 0};
    EXPECT_EQ(0, ioctl(again, SIS8300_REG_READ, &r));
    EXPECT_EQ(7u, r.data);
    close(again);
}

TEST(simInterpose, EveryOpenVariantReachesTheCard)
{
    SimCard c;
    const char *path = c.path.c_str();
    const int fds[] = {open64(path, O_RDWR), openat(AT_FDCWD, path, O_RDWR),
                       openat64(AT_FDCWD, path, O_RDWR), open(path, O_RDWR | O_CLOEXEC)};
    // The fixture's own descriptor and the four just opened.
    EXPECT_EQ(5, c.card->openDescriptors());
    EXPECT_EQ(0, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fds[3], F_GETFD) & FD_CLOEXEC) << "the open flags hold";
    const size_t page = size_t(getpagesize());
    for (int fd : fds) {
        ASSERT_GE(fd, 0);
        void *p = mmap64(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(MAP_FAILED, p);
        EXPECT_EQ(64, pread64(fd, p, 64, 0));
        // The card records where each read wrote. Finding p as the latest address shows that both
        // mmap64 and pread64 reached the card, not only the open.
        EXPECT_EQ(p, c.card->readAddresses().back());
        close(fd);
    }
    EXPECT_EQ(1, c.card->openDescriptors());

    const int dir = open("/dev", O_RDONLY | O_DIRECTORY);  // relative to another directory:
    ASSERT_GE(dir, 0);                                     // the file system's answer
    // Skipping the 5 characters of "/dev/" leaves the bare name. It would lead to the card's path
    // if the directory were taken into account, but only the full path names a card, and the real
    // /dev has no such entry.
    EXPECT_EQ(-1, openat(dir, c.path.c_str() + 5, O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    close(dir);
}

// The stat entry points of programs built against an older glibc.
extern "C" int __xstat(int ver, const char *path, struct stat *buf);
extern "C" int __lxstat(int ver, const char *path, struct stat *buf);
extern "C" int __fxstat(int ver, int fd, struct stat *buf);
extern "C" int __fxstatat(int ver, int dirfd, const char *path, struct stat *buf, int flags);
#if defined(__i386__)
constexpr int statVersion = 3;  // _STAT_VER of 32-bit x86
#else
constexpr int statVersion = 1;  // _STAT_VER of x86-64
#endif

// A stat64 call made into a struct stat: on 32-bit x86 a struct stat64 is the larger one.
int intoStat(struct stat *b, const std::function<int(struct stat64 *)> &call)
{
    // Only the mode and the device number are carried over, the two fields the test compares; the
    // rest of *b stays as the caller left it. They are copied even when the call fails, so the
    // result has to be checked first.
    struct stat64 wide {};
    const int rc = call(&wide);
    b->st_mode = wide.st_mode;
    b->st_rdev = wide.st_rdev;
    return rc;
}

TEST(simInterpose, CardsAreCharacterDevicesToEveryStatCall)
{
    SimCard c, other("rate=0", "other");
    struct stat byPath {};
    ASSERT_EQ(0, stat(c.path.c_str(), &byPath));
    EXPECT_TRUE(S_ISCHR(byPath.st_mode));
    EXPECT_NE(0u, major(byPath.st_rdev));
    struct stat otherCard {};
    ASSERT_EQ(0, stat(other.path.c_str(), &otherCard));
    EXPECT_NE(byPath.st_rdev, otherCard.st_rdev) << "each card is a device of its own";

    // Each entry asks for the same card in another way, by path or by descriptor, and must agree
    // with the plain stat above. The stat64 calls go through intoStat so that all of them fit one
    // signature.
    const std::pair<const char *, std::function<int(struct stat *)>> calls[] = {
        {"lstat", [&](struct stat *b) { return lstat(c.path.c_str(), b); }},
        {"fstat", [&](struct stat *b) { return fstat(c.fd, b); }},
        {"fstatat", [&](struct stat *b) { return fstatat(AT_FDCWD, c.path.c_str(), b, 0); }},
        {"fstatat, empty path", [&](struct stat *b) { return fstatat(c.fd, "", b, AT_EMPTY_PATH); }},
        {"stat64", [&](struct stat *b) { return intoStat(b, [&](struct stat64 *w) { return stat64(c.path.c_str(), w); }); }},
        {"fstat64", [&](struct stat *b) { return intoStat(b, [&](struct stat64 *w) { return fstat64(c.fd, w); }); }},
        {"__xstat", [&](struct stat *b) { return __xstat(statVersion, c.path.c_str(), b); }},
        {"__lxstat", [&](struct stat *b) { return __lxstat(statVersion, c.path.c_str(), b); }},
        {"__fxstat", [&](struct stat *b) { return __fxstat(statVersion, c.fd, b); }},
        {"__fxstatat", [&](struct stat *b) { return __fxstatat(statVersion, AT_FDCWD, c.path.c_str(), b, 0); }},
    };
    for (const auto &[what, call] : calls) {
        // Zeroed for each call, so that one which reports success without filling the structure
        // fails the checks and does not pass on an earlier answer.
        struct stat b {};
        ASSERT_EQ(0, call(&b)) << what;
        EXPECT_TRUE(S_ISCHR(b.st_mode)) << what;
        EXPECT_EQ(byPath.st_rdev, b.st_rdev) << what;
    }
    struct statx x {};
    ASSERT_EQ(0, statx(AT_FDCWD, c.path.c_str(), 0, STATX_TYPE, &x));
    EXPECT_TRUE(S_ISCHR(x.stx_mode));
    EXPECT_EQ(byPath.st_rdev, makedev(x.stx_rdev_major, x.stx_rdev_minor));
    // Cleared so that the descriptor's answer cannot be the path's left over. statx gives the
    // device number in two halves, which makedev joins for the comparison with st_rdev.
    x = {};
    ASSERT_EQ(0, statx(c.fd, "", AT_EMPTY_PATH, STATX_TYPE, &x));
    EXPECT_EQ(byPath.st_rdev, makedev(x.stx_rdev_major, x.stx_rdev_minor));

    struct stat b {};
    EXPECT_EQ(-1, stat((c.path + "x").c_str(), &b)) << "not a card: the file system's answer";
    EXPECT_EQ(ENOENT, errno);
    const int dir = open("/dev", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(-1, fstatat(dir, c.path.c_str() + 5, &b, 0)) << "relative to another directory";
    EXPECT_EQ(0, fstat(dir, &b));
    EXPECT_TRUE(S_ISDIR(b.st_mode)) << "other descriptors are untouched";
    close(dir);
}

// One request and the errno it must fail with. The offset matters only to the register requests
// with an argument; with nullArg set, no structure is passed at all.
struct IoctlCase {
    const char *what;
    unsigned long request;
    bool nullArg;
    uint32_t offset;
    int err;
};

TEST(simRequests, ErrorCodes)
{
    // The second row expects ENOTTY and not EFAULT: an unknown request is refused before its
    // argument is looked at. Offset 4096 is just past the last register, and 0xFFFFFFFF would
    // catch a range check that wraps round in 32 bits.
    const IoctlCase cases[] = {
        {"unknown request", 0xC0087302u, false, 0, ENOTTY},
        {"unknown request, null argument", 0x1234, true, 0, ENOTTY},
        {"register read, null argument", SIS8300_REG_READ, true, 0, EFAULT},
        {"register write, null argument", SIS8300_REG_WRITE, true, 0, EFAULT},
        {"arm, null argument", SIS8300_ARM, true, 0, EFAULT},
        {"simulation, null argument", SIS8300_SET_SIM, true, 0, EFAULT},
        {"read beyond the register file", SIS8300_REG_READ, false, 4096, EINVAL},
        {"write beyond the register file", SIS8300_REG_WRITE, false, 0xFFFFFFFF, EINVAL},
    };
    SimCard c;
    for (const auto &k : cases) {
        sis8300_reg r{k.offset, 0};
        // A call that succeeds need not touch errno, and several rows expect the same code as the
        // row before, so a stale value could hide a wrong one.
        errno = 0;
        EXPECT_EQ(-1, ioctl(c.fd, k.request, k.nullArg ? nullptr : &r)) << k.what;
        EXPECT_EQ(k.err, errno) << k.what;
    }
}

TEST(simRequests, ArmModes)
{
    const struct {
        int32_t mode;
        bool accepted, acceptedWithoutCalibration;
    } cases[] = {
        {1, true, true},   {2, true, true},    {16, true, false}, {17, true, false},
        {0, false, false}, {3, false, false},  {15, false, false}, {18, false, false},
        {-1, false, false},
    };
    SimCard full, plain("rate=0 calibration=0", "nocal");
    for (const auto &k : cases) {
        for (const SimCard *c : {&full, &plain}) {
            const bool ok = c == &full ? k.accepted : k.acceptedWithoutCalibration;
            // A refused mode must leave the armed one alone. The full card takes 1, 2, 16 and 17
            // and then stays at 17 through the refusals; the card without calibration stays at 2
            // from mode 16 on.
            const int before = c->card->armedMode();
            errno = 0;
            EXPECT_EQ(ok ? 0 : -1, c->arm(k.mode)) << "mode " << k.mode;
            EXPECT_EQ(ok ? 0 : EINVAL, errno) << "mode " << k.mode;
            EXPECT_EQ(ok ? k.mode : before, c->card->armedMode()) << "mode " << k.mode;
        }
    }
}

TEST(simRequests, SimulationAmplitudes)
{
    SimCard c;
    // The amplitudes are kept as given, negative or beyond 16 bits (1 << 20 is 1048576): the
    // request neither clips nor refuses them.
    EXPECT_EQ(0, c.setSim(-5, 7, 1 << 20, 0));
    EXPECT_EQ((std::array<int32_t, 4>{-5, 7, 1 << 20, 0}), c.card->amplitudes());
}

TEST(simMappings, EachPageIsNewAndZeroFilled)
{
    SimCard c;
    const size_t page = size_t(getpagesize());
    std::vector<void *> got;
    for (int i = 0; i < 3; ++i) {
        void *p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0);
        ASSERT_NE(MAP_FAILED, p);
        const auto *b = static_cast<const uint8_t *>(p);
        EXPECT_TRUE(std::all_of(b, b + page, [](uint8_t v) { return v == 0; }));
        memset(p, 0x5A, page);  // writable, and no other mapping sees it
        got.push_back(p);
    }
    // The card lists its mappings in the order they were made. None is unmapped during the test,
    // so their addresses must differ.
    EXPECT_EQ(got, c.card->mappings());
    EXPECT_NE(got[0], got[1]);
    // A fourth page, mapped after the others were filled with 0x5A, is zero at its last byte too.
    EXPECT_EQ(0, static_cast<uint8_t *>(
                     mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0))[page - 1]);
}

TEST(simMappings, OtherLengthsAndOffsetsAreRefused)
{
    SimCard c;
    const size_t page = size_t(getpagesize());
    // A mapping is exactly one page at offset 0. Lengths above, below and of zero are refused, and
    // so is a whole page at any other offset tried here.
    const struct {
        size_t length;
        off_t offset;
    } cases[] = {{page * 2, 0}, {page - 1, 0}, {page / 2, 0}, {0, 0}, {page, off_t(page)}};
    for (const auto &k : cases) {
        errno = 0;
        EXPECT_EQ(MAP_FAILED, mmap(nullptr, k.length, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, k.offset))
            << k.length << " at " << k.offset;
        EXPECT_EQ(EINVAL, errno);
    }
    // Refused requests leave no entry in the list of mappings.
    EXPECT_TRUE(c.card->mappings().empty());
    // A count of 1 is used up by one failing call, so the same request succeeds right after it.
    c.card->inject(Fault::MapFails, 1);
    EXPECT_EQ(MAP_FAILED, mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0));
    EXPECT_EQ(ENOMEM, errno);
    EXPECT_NE(MAP_FAILED, mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0));
}

// ---- acquisition data ----

TEST(simData, ValuesFollowTheChannelListAndTheAmplitudes)
{
    SimCard c;
    // Channels 1 and 3 take positions 0 and 1 of each sample. Amplitudes go by position, not by
    // channel number: channel 3 gets the second one, -2000, and the third and fourth have no
    // channel to shape.
    program(c, {{1, 0}, {3, 4}});
    ASSERT_EQ(0, c.arm(TEVRA_ARM_IDLE));  // flat at the amplitude
    ASSERT_EQ(0, c.setSim(1000, -2000, 3000, 4000));
    const auto b = acquire(c);
    for (size_t s = 0; s < b.size() / 8; ++s) {
        EXPECT_NEAR(1000, valueAt(b, s, 0), noise);
        EXPECT_NEAR(-2000, valueAt(b, s, 1), noise);
        EXPECT_EQ(0, valueAt(b, s, 2)) << "beyond the list";
        EXPECT_EQ(0, valueAt(b, s, 3)) << "beyond the list";
    }
}

TEST(simData, ChannelOrderIsTheRegionOrder)
{
    SimCard c;
    ASSERT_EQ(0, c.arm(TEVRA_ARM_BPM));
    // Equal amplitudes leave the channel's own waveform as the only difference between the
    // positions, so a column can be recognised after the order has changed.
    ASSERT_EQ(0, c.setSim(10000, 10000, 10000, 10000));
    program(c, {{1, 0}, {3, 8}, {7, 16}});
    const auto forward = acquire(c);
    // Sorted by start, 3 (0), 7 (8) and 1 (16), which moves channel 1 from position 0 to position
    // 2. The tolerance is doubled because both values compared carry noise.
    program(c, {{1, 16}, {3, 0}, {7, 8}});  // now 3, 7, 1
    const auto rotated = acquire(c);
    int differing = 0;
    for (size_t s = 0; s < forward.size() / 8; ++s) {
        EXPECT_NEAR(valueAt(forward, s, 1), valueAt(rotated, s, 0), 2 * noise);  // channel 3
        EXPECT_NEAR(valueAt(forward, s, 2), valueAt(rotated, s, 1), 2 * noise);  // channel 7
        EXPECT_NEAR(valueAt(forward, s, 0), valueAt(rotated, s, 2), 2 * noise);  // channel 1
        EXPECT_EQ(0, valueAt(rotated, s, 3));
        differing += std::abs(valueAt(forward, s, 0) - valueAt(forward, s, 1)) > 100;
    }
    // If the channels had the same waveform, the comparisons above would hold for any order and
    // prove nothing.
    EXPECT_GT(differing, 0) << "channels 1 and 3 must be told apart";
}

TEST(simData, AtMostFourChannelsAndNoneWhenAllAreOff)
{
    SimCard c;
    ASSERT_EQ(0, c.arm(TEVRA_ARM_IDLE));
    ASSERT_EQ(0, c.setSim(100, 200, 300, 400));
    program(c, {{10, 5}, {2, 1}, {4, 3}, {6, 2}, {8, 4}});  // first four: 2, 6, 4, 8
    auto b = acquire(c, 64);
    // Channel 6 is second by its start of 2 and reads 200, the second amplitude. Channel 10 was
    // programmed first but has the highest start, 5, so it is the fifth and gets no place in the
    // sample.
    for (size_t j = 0; j < 4; ++j)
        EXPECT_NEAR(100 * (j + 1), valueAt(b, 0, j), noise);
    program(c, {});
    b = acquire(c, 64);
    // Exactly zero, without noise: a position with no channel is not a channel with amplitude 0.
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; }));
}

TEST(simData, ArmedModeShapesTheData)
{
    const struct {
        int32_t mode;
        bool flat, twoLevels;
    } cases[] = {
        {TEVRA_ARM_IDLE, true, false},
        {TEVRA_ARM_BPM, false, false},
        {TEVRA_ARM_CAL_RED, false, true},
        {TEVRA_ARM_CAL_GRN, false, false},
    };
    SimCard c;
    program(c, {{5, 0}});
    ASSERT_EQ(0, c.setSim(8000, 0, 0, 0));
    for (const auto &k : cases) {
        ASSERT_EQ(0, c.arm(k.mode));
        // 1920 bytes, or 240 samples, enough for the waveforms to reach both their extremes.
        const auto b = acquire(c, 60 * 8 * 4);
        int lo = 32767, hi = -32768, levels = 0;
        for (size_t s = 0; s < b.size() / 8; ++s) {
            const int v = valueAt(b, s, 0);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            // Counts the samples at full amplitude of either sign. A flat signal has all 240 there
            // and a lowest value near 8000; a two-level one has all 240 there but goes down to
            // -8000; the other modes reach both extremes and also pass through values in between.
            levels += std::abs(std::abs(v) - 8000) <= noise;
        }
        EXPECT_NEAR(8000, hi, noise) << "mode " << k.mode;
        EXPECT_NEAR(k.flat ? 8000 : -8000, lo, noise) << "mode " << k.mode;
        EXPECT_EQ(k.twoLevels || k.flat, levels == int(b.size() / 8)) << "mode " << k.mode;
    }
}

TEST(simData, OnlyTheBytesAskedForAreWritten)
{
    SimCard c;
    program(c, {{1, 0}});
    ASSERT_EQ(0, c.setSim(1000, 0, 0, 0));
    uint8_t *p = c.page();
    // The pattern marks bytes the read has not touched. The read starts 8 bytes in and ends at
    // 108, in the middle of a sample, as 100 is 12 samples of 8 bytes and 4 more.
    std::fill_n(p, 256, 0xAA);
    EXPECT_EQ(100, pread(c.fd, p + 8, 100, 0));
    const std::vector<uint8_t> b(p, p + 256);
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 8, [](uint8_t v) { return v == 0xAA; }));
    EXPECT_TRUE(std::all_of(b.begin() + 108, b.end(), [](uint8_t v) { return v == 0xAA; }));
    // Byte 10 is the low byte of position 1 in the first sample. With one channel on it must be 0,
    // which shows that the read wrote there; a byte of position 0 could by chance equal the
    // pattern.
    EXPECT_NE(0xAA, b[8 + 2]);  // position 1 is beyond the list: 0
}

TEST(simData, ReadsWriteWhereTheyAreTold)
{
    SimCard c;
    const size_t page = size_t(getpagesize());
    auto *p = static_cast<uint8_t *>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, c.fd, 0));
    ASSERT_NE(MAP_FAILED, p);
    // The addresses step by one byte, so that p + 29 is odd: the destination needs no alignment,
    // not even that of a 16-bit value.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(1024, pread(c.fd, p + 28 + i, 1024, 0));
    EXPECT_EQ((std::vector<const void *>{p + 28, p + 29, p + 30}), c.card->readAddresses());
    EXPECT_EQ(3u, c.card->acquisitions());
    EXPECT_NE(0u, c.card->lastTriggerNs());
    EXPECT_EQ(c.card->lastTriggerNs(), sis8300SimLastTriggerNs());
    // With the three above, 1103 reads are made, and the list keeps the latest 1024. The last one
    // has i = 1099, and 1099 % 64 = 11 gives its address.
    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(8, pread(c.fd, p + i % 64, 8, 0));
    const auto ring = c.card->readAddresses();
    EXPECT_EQ(1024u, ring.size());
    EXPECT_EQ(p + 1099 % 64, ring.back());
}

TEST(simData, BadReadArguments)
{
    SimCard c;
    // Volatile keeps the compiler from seeing a constant null pointer in the call, about which it
    // could warn.
    void *volatile none = nullptr;
    EXPECT_EQ(-1, pread(c.fd, none, 16, 0));
    EXPECT_EQ(EFAULT, errno);
    EXPECT_EQ(-1, pread(c.fd, c.page(), 16, 8));
    EXPECT_EQ(EINVAL, errno);
    // Both reads are turned down for their arguments before an acquisition is counted.
    EXPECT_EQ(0u, c.card->acquisitions());
}

// ---- interruptible reads ----

// A read waiting for a trigger that does not come: held, or one far too slow to wait for.
struct NoTriggerCase {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits and underscores.
    const char *name;
    // Called on the opened card before the reader starts, so that no trigger can serve the read
    // first.
    void (*stop)(sis8300sim::Card &card);
};
// Lets the test library print a case by its name where it would otherwise show the bytes of the
// structure.
std::ostream &operator<<(std::ostream &os, const NoTriggerCase &k) { return os << k.name; }

const NoTriggerCase noTriggerCases[] = {
    {"AHeldRead", [](sis8300sim::Card &card) { card.holdTrigger(true); }},
    {"AReadOnAFarTooSlowTrigger", [](sis8300sim::Card &card) { card.setRate(1e-6); }},
};

class simTriggerSignal : public ::testing::TestWithParam<NoTriggerCase> {};

TEST_P(simTriggerSignal, Interrupts)
{
    // Without SA_RESTART a signal makes the blocked read return with EINTR. The handler must be in
    // place before the first signal, as the default action of SIGUSR1 ends the process.
    installUsr1(0);
    SimCard c("rate=1000");
    GetParam().stop(*c.card);
    BlockedRead r(c);
    // Sends signals again and again, since one that arrives before the reader blocks interrupts
    // nothing, and joins the thread. Only after that are result and err read, which are not
    // atomic.
    r.signalUntilDone();
    EXPECT_EQ(-1, r.result);
    EXPECT_EQ(EINTR, r.err);
    EXPECT_EQ(0u, c.card->acquisitions());
}

INSTANTIATE_TEST_SUITE_P(simTrigger, simTriggerSignal, ::testing::ValuesIn(noTriggerCases),
                         [](const ::testing::TestParamInfo<NoTriggerCase> &i) { return std::string(i.param.name); });

TEST(simTrigger, WithSaRestartTheReadWaitsOnForItsTrigger)
{
    installUsr1(SA_RESTART);
    SimCard c("rate=1000");
    c.card->holdTrigger(true);
    BlockedRead r(c);
    // At 1000 triggers a second, the 50 ms of signals would have served the read many times over,
    // so only the held trigger keeps it waiting.
    for (int i = 0; i < 5; ++i) {
        pthread_kill(r.thread.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(r.done);
    EXPECT_EQ(0, c.write(16, 4));  // register access while a read waits on the same card
    EXPECT_EQ(4u, c.read(16));
    c.card->holdTrigger(false);
    // The release of the trigger lets the read finish; joining makes its result visible here. The
    // interrupted waits must add no acquisitions of their own.
    r.thread.join();
    EXPECT_EQ(ssize_t(r.bytes), r.result);
    EXPECT_EQ(1u, c.card->acquisitions());
}

TEST(simTrigger, CardsStreamAtOnce)
{
    SimCard free1("rate=0", "a"), free2("rate=0", "b"), timed("rate=2000", "c");
    std::vector<std::thread> readers;
    // One reader for each card: page() maps on first use without a lock, so two threads must not
    // share a fixture here. The lambda copies the pointer, because c changes with the next turn of
    // the loop.
    for (const SimCard *c : {&free1, &free2, &timed}) {
        readers.emplace_back([c] {
            const int n = c->card == nullptr ? 0 : 50;
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(2048, pread(c->fd, c->page(), 2048, 0));
        });
    }
    // Register writes to a card that another thread is reading from, so that both kinds of request
    // overlap on it.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, free1.write(299, uint32_t(i)));
    for (auto &t : readers)
        t.join();
    for (const SimCard *c : {&free1, &free2, &timed})
        EXPECT_EQ(50u, c->card->acquisitions());
}

// A stamped read names the trigger it served: whole periods after the epoch, at that time.
TEST(simTrigger, StampedReadsNameTheirTriggerFromTheEpoch)
{
    SimCard c("rate=0");
    constexpr uint64_t periodNs = 1000000;  // 1 kHz
    const uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count();
    // One and a half periods ahead, so the epoch is still to come at the first read. Trigger 1
    // falls one period after it, 2.5 ms after now.
    const uint64_t epoch = now + 3 * periodNs / 2;
    c.card->setTrigger(1000, epoch);
    c.card->stampReads(true);
    ReadStamp first{}, second{};
    std::vector<uint8_t> b = acquire(c, 64);
    // The stamp takes the place of the first bytes of the data. It is copied out since a byte
    // buffer is not a ReadStamp object.
    memcpy(&first, b.data(), sizeof first);
    b = acquire(c, 64);
    memcpy(&second, b.data(), sizeof second);
    EXPECT_GE(first.trigger, 1u);  // the epoch itself lies ahead: the first trigger is after it
    EXPECT_EQ(epoch + first.trigger * periodNs, first.triggerNs);
    // Only later, not the very next: a reader held up between its reads may miss triggers, and the
    // stamp's number then jumps.
    EXPECT_GT(second.trigger, first.trigger);
    EXPECT_EQ(epoch + second.trigger * periodNs, second.triggerNs);
    EXPECT_EQ(second.triggerNs, c.card->lastTriggerNs());
}

// The served span names the first and last trigger its stamped reads served; taking it begins
// a new one, and an unstamped read is not in it.
TEST(simTrigger, ServedSpansCountStampedReadsAndTheirTriggers)
{
    SimCard c("rate=0");
    c.card->setTrigger(2000, 0);
    // Made before stamping is turned on, so it must not count as served.
    acquire(c, 64);
    EXPECT_EQ(0u, c.card->served().reads);
    c.card->stampReads(true);
    ReadStamp st[3];
    for (ReadStamp &s : st)
        memcpy(&s, acquire(c, 64).data(), sizeof s);
    // takeServed returns the span and starts an empty one, while served only looks at it. The
    // order matters: the check for zero reads below holds because of the take.
    sis8300sim::Served span = c.card->takeServed();
    EXPECT_EQ(3u, span.reads);
    EXPECT_EQ(st[0].trigger, span.first);
    EXPECT_EQ(st[2].trigger, span.last);
    EXPECT_EQ(0u, c.card->served().reads);
    memcpy(&st[0], acquire(c, 64).data(), sizeof st[0]);
    span = c.card->served();
    EXPECT_EQ(1u, span.reads);
    // With a single read in the span, first and last are the same trigger.
    EXPECT_EQ(st[0].trigger, span.first);
    EXPECT_EQ(st[0].trigger, span.last);
}

// Free-running, the stamp counts the reads before it; a read too short for a stamp, and reads
// after stamping is turned off, carry the data alone (all zero with every channel off).
TEST(simTrigger, StampsCountFreeRunningReadsAndSkipShortOnes)
{
    SimCard c("rate=0");
    // With every channel off the data is exactly zero, so any other byte in a read can only come
    // from a stamp.
    program(c, {});
    auto zero = [](const std::vector<uint8_t> &b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
    };
    EXPECT_TRUE(zero(acquire(c, 64)));
    c.card->stampReads(true);
    // The unstamped read above counts as well: one read came before the first stamped one, which
    // therefore carries 1, and the next carries 2.
    for (uint64_t n : {1u, 2u}) {
        ReadStamp st{};
        std::vector<uint8_t> b = acquire(c, 64);
        memcpy(&st, b.data(), sizeof st);
        EXPECT_EQ(n, st.trigger);
        EXPECT_EQ(c.card->lastTriggerNs(), st.triggerNs);
        EXPECT_TRUE(zero({b.begin() + sizeof st, b.end()}));
    }
    // One byte short of a stamp: the read gets none, not even the part that would fit.
    EXPECT_TRUE(zero(acquire(c, sizeof(ReadStamp) - 1)));
    c.card->stampReads(false);
    EXPECT_TRUE(zero(acquire(c, 64)));
}

// ---- faults and log ----

TEST(simFaults, RequestsFailForTheirCount)
{
    SimCard c;
    // The arguments after the fault are the number of failures and the register they apply to: two
    // failing reads of register 5, while register 6 answers as before.
    c.card->inject(Fault::RegReadFails, 2, 5);
    sis8300_reg r{6, 0};
    EXPECT_EQ(0, ioctl(c.fd, SIS8300_REG_READ, &r)) << "another register";
    for (int i = 0; i < 2; ++i) {
        // The value is set beforehand to show that a failed read leaves the caller's structure
        // alone.
        r = {5, 0x1234};
        EXPECT_EQ(-1, ioctl(c.fd, SIS8300_REG_READ, &r));
        EXPECT_EQ(EIO, errno);
        EXPECT_EQ(0x1234u, r.data);
    }
    r = {5, 0};
    EXPECT_EQ(0, ioctl(c.fd, SIS8300_REG_READ, &r));

    c.card->inject(Fault::RegWriteFails);  // every register, until cleared
    for (unsigned off : {16u, 17u, 1029u}) {
        EXPECT_EQ(-1, c.write(off, 1));
        EXPECT_EQ(EIO, errno);
    }
    c.card->clearFaults();
    EXPECT_EQ(0, c.write(16, 1));
    EXPECT_EQ((std::vector<uint32_t>{1}), c.card->writes(16)) << "failed writes changed nothing";

    // The last argument lets that many matching writes through first. The write to 17 is not
    // counted, 2 and 3 pass, 4 is the one failure, and 5 passes again.
    c.card->inject(Fault::RegWriteFails, 1, 16, 2);  // after two writes to register 16
    EXPECT_EQ(0, c.write(17, 1)) << "another register does not count";
    EXPECT_EQ(0, c.write(16, 2));
    EXPECT_EQ(0, c.write(16, 3));
    EXPECT_EQ(-1, c.write(16, 4));
    EXPECT_EQ(0, c.write(16, 5));

    c.card->inject(Fault::ArmFails, 1);
    EXPECT_EQ(-1, c.arm(2));
    EXPECT_EQ(EIO, errno);
    // Still 0, as no mode has been armed on this card and the failed request armed none.
    EXPECT_EQ(0, c.card->armedMode());
    EXPECT_EQ(0, c.arm(2));

    uint8_t *b = c.page();
    c.card->inject(Fault::ReadFails, 1);
    EXPECT_EQ(-1, pread(c.fd, b, 64, 0));
    EXPECT_EQ(EIO, errno);
    // A short read delivers half of what was asked, 32 of 64 bytes. Neither it nor the failed read
    // counts as an acquisition, so the last of the three reads is the only one counted.
    c.card->inject(Fault::ShortRead, 1);
    EXPECT_EQ(32, pread(c.fd, b, 64, 0));
    EXPECT_EQ(64, pread(c.fd, b, 64, 0));
    EXPECT_EQ(1u, c.card->acquisitions());
}

TEST(simLog, RecordsEveryRequestInOrder)
{
    SimCard c;
    uint8_t *b = c.page();
    // Cleared after the page is mapped, so that the log starts with the first write below.
    c.card->clearLog();
    EXPECT_EQ(0, c.write(298, 3));
    EXPECT_EQ(0, c.write(298, 4));
    c.read(298);
    c.card->inject(Fault::RegWriteFails, 1);
    EXPECT_EQ(-1, c.write(298, 9));
    EXPECT_EQ(0, c.arm(17));
    EXPECT_EQ(0, c.setSim(11, 0, 0, 0));
    EXPECT_EQ(24, pread(c.fd, b, 24, 0));
    // Operation, register, value and whether it failed. The value is what was written or read
    // back, the mode for an arm, the first amplitude for a simulation request and the byte count
    // for a read. The failed write is logged with its 9, but writes() leaves it out.
    const std::vector<std::tuple<Op, uint32_t, uint32_t, bool>> expected = {
        {Op::RegWrite, 298, 3, false}, {Op::RegWrite, 298, 4, false}, {Op::RegRead, 298, 4, false},
        {Op::RegWrite, 298, 9, true},  {Op::Arm, 0, 17, false},       {Op::SetSim, 0, 11, false},
        {Op::Read, 0, 24, false},
    };
    std::vector<std::tuple<Op, uint32_t, uint32_t, bool>> got;
    for (const Access &a : c.card->log())
        got.emplace_back(a.op, a.reg, a.value, a.failed);
    EXPECT_EQ(expected, got);
    EXPECT_EQ((std::vector<uint32_t>{3, 4}), c.card->writes(298));
}

// ---- register behaviour ----

TEST(simRegisters, FirmwareOptionsAndSignature)
{
    SimCard plain, noSingle("rate=0 singlechannel=0", "nosingle"), afe("rate=0 afe=1", "afe");
    // Bit 0x4 of register 5 is set when the single-channel firmware is absent, so the card with
    // the default options reads 0 there.
    EXPECT_EQ(0u, plain.read(5) & 0x4);
    EXPECT_EQ(0x4u, noSingle.read(5) & 0x4);
    EXPECT_EQ(0u, plain.read(1276));
    EXPECT_EQ(0x6E726154u, afe.read(1276));
    EXPECT_EQ(0x6F786556u, afe.read(1277));
    // The write succeeds as a request and changes nothing, so a caller gets no error from it.
    EXPECT_EQ(0, afe.write(1277, 0));  // read-only
    EXPECT_EQ(0x6F786556u, afe.read(1277));
    // The fault shows the bit for one read of register 5; the stored options do not change, and
    // the next read has it clear again.
    plain.card->inject(Fault::NoSingleChannel, 1);
    EXPECT_EQ(0x4u, plain.read(5) & 0x4);
    EXPECT_EQ(0u, plain.read(5) & 0x4);
}

TEST(simRegisters, PlainRegistersKeepTheirValues)
{
    SimCard c;
    for (unsigned off : {16u, 17u, 19u, 64u, 288u, 297u, 298u, 299u, 1024u, 1029u}) {
        // The offset is in the low bits, 17 giving 0xA5000011, so the value left from the register
        // before cannot pass for this one's.
        EXPECT_EQ(0, c.write(off, 0xA5000000u | off));
        EXPECT_EQ(0xA5000000u | off, c.read(off));
        EXPECT_EQ(0xA5000000u | off, c.card->reg(off));
    }
    c.card->clearLog();
    c.card->setReg(1029, 3);  // backdoor: no log
    EXPECT_EQ(3u, c.card->reg(1029));
    EXPECT_TRUE(c.card->log().empty());
}

}  // namespace
