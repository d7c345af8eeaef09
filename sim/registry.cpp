// The simulated cards of the process: added by sis8300SimAdd, the SIS8300SIM variable or the
// IOC shell command, found by path on open and by descriptor on every later call.
// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cardImpl.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "sis8300sim.h"
#include "simHooks.h"
#include "tevraEpics.h"

namespace sis8300sim {

namespace {

// Routes intercepted file and mapping calls to the simulated card they concern, using two tables:
// the cards in the order added, and a slot per descriptor number. A hook looks up its card and
// returns 0 if there is none, so that the call is passed on; otherwise it stores the outcome in
// *result and returns 1. An open fills the descriptor's slot and a close empties it, and ioctl,
// mmap and pread depend on it in between. Unmapping, protection changes and fixed mappings are
// matched by address range, under the locks of the cards concerned.
constexpr int maxCards = 64;
constexpr int maxDescriptors = 65536;

// Cards are added under addMutex and never removed, so lookups need no lock.
std::atomic<CardImpl *> cards[maxCards];
// Raised only after the new card's slot is filled, so a reader that loads n may use slots 0 to n-1
// without a null check.
std::atomic<int> cardCount{0};
std::mutex addMutex;
// Indexed by descriptor number; null, the initial state, means the descriptor is not a card's.
std::atomic<CardImpl *> byDescriptor[maxDescriptors];
std::once_flag environmentRead;

void readEnvironment();

void ensureEnvironment()
{
    // A second caller waits here until the first has added the cards. readEnvironment calls
    // addCard and not sis8300SimAdd, which would enter this call_once again from inside it and
    // hang.
    std::call_once(environmentRead, readEnvironment);
}

CardImpl *findCard(const char *path)
{
    if (!path)
        return nullptr;
    ensureEnvironment();
    const int n = cardCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        CardImpl *c = cards[i].load(std::memory_order_acquire);
        if (c->path == path)
            return c;
    }
    return nullptr;
}

// Device numbers of the cards: a major of the range kept for local use, the card's index as minor.
constexpr unsigned deviceMajor = 240;

// The minor is found by searching for the card's slot, so the third card added gets 240:2. It
// stays the same for the life of the process because slots are not reused.
dev_t deviceOf(const CardImpl *c)
{
    const int n = cardCount.load(std::memory_order_acquire);
    int i = 0;
    while (i < n && cards[i].load(std::memory_order_acquire) != c)
        ++i;
    return makedev(deviceMajor, unsigned(i));
}

CardImpl *cardOf(int fd)
{
    // Covers the -1 that callers pass for anonymous mappings as well as numbers beyond the table.
    if (fd < 0 || fd >= maxDescriptors)
        return nullptr;
    return byDescriptor[fd].load(std::memory_order_acquire);
}

// The cards that map part of a range of pages, each locked (so that no read fills its pages
// meanwhile) in the order the cards were added, the one order in which any thread holds more
// than one card's lock; `also` is among them (locked) whatever it maps.
class CardsOver {
public:
    // Asks each card about the range while holding its lock, since another thread could be
    // changing its mappings. The lock of a matching card moves into held_ and lasts as long as
    // this object; that of any other card is released at the end of its turn in the loop.
    CardsOver(const void *addr, size_t length, CardImpl *also = nullptr)
        : start_(reinterpret_cast<uintptr_t>(addr)), length_(pageRounded(length))
    {
        const int n = cardCount.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            CardImpl *c = cards[i].load(std::memory_order_acquire);
            std::unique_lock lock(c->mu);
            if (c == also || c->mapsInto(start_, length_)) {
                held_[count_] = std::move(lock);
                cards_[count_++] = c;
            }
        }
    }
    bool empty() const { return count_ == 0; }
    // f runs with the card's lock held, so it may only call methods that do not take that lock
    // themselves.
    template <typename F> void each(F f) const
    {
        for (int i = 0; i < count_; ++i)
            f(*cards_[i], start_, length_);
    }

private:
    static size_t pageRounded(size_t length)
    {
        // The kernel maps and unmaps whole pages, so a partly covered last page counts: with
        // 4096-byte pages, 1 becomes 4096, 4096 stays and 4097 becomes 8192.
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        return (length + page - 1) / page * page;
    }
    uintptr_t start_;
    size_t length_;
    std::unique_lock<std::mutex> held_[maxCards];
    CardImpl *cards_[maxCards] = {};
    int count_ = 0;
};

// ---- options ----

struct Flag {
    const char *key;
    bool Options::*field;
};
constexpr Flag flags[] = {
    {"calibration", &Options::calibration}, {"reference", &Options::reference},
    {"wideband", &Options::wideband},       {"afe", &Options::afe},
    {"singlechannel", &Options::singleChannel},
};

// Leaves rate untouched on failure. Requiring digits throughout refuses the signs and leading
// blanks that strtoull would take.
bool parseRate(const std::string &text, unsigned &rate)
{
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch); }))
        return false;
    // Ten digits at most cannot overflow 64 bits, so the range test below is enough: 4294967295
    // passes, 4294967296 is refused.
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull)
        return false;
    rate = unsigned(v);
    return true;
}

// One key=value word; false after printing the reason.
bool parseWord(const std::string &word, Options &o)
{
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    // known and good are kept apart to choose the message: "foo=1" is an unknown option, while
    // "afe", "afe=" and "afe=2" are bad values of a known one.
    bool known = key == "rate";
    bool good = known && eq != std::string::npos && parseRate(value, o.rate);
    for (const Flag &f : flags) {
        if (key != f.key)
            continue;
        known = true;
        good = eq != std::string::npos && (value == "0" || value == "1");
        if (good)
            o.*f.field = value == "1";
    }
    if (!known)
        std::fprintf(stderr, "sis8300SimAdd: unknown option '%s'\n", word.c_str());
    else if (!good)
        std::fprintf(stderr, "sis8300SimAdd: bad value in '%s'\n", word.c_str());
    return known && good;
}

// Words are applied to o as they are read, so a repeated key takes its last value, and after a
// failure o may be partly changed and must be dropped. Null or blank text leaves the defaults.
bool parseOptions(const char *text, Options &o)
{
    if (!text)
        return true;
    const char *p = text;
    while (*p) {
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        const char *end = p;
        while (*end && !std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        // Trailing blanks leave an empty word at the end of the text, which is skipped.
        if (end > p && !parseWord(std::string(p, end), o))
            return false;
        p = end;
    }
    return true;
}

int addCard(const char *path, const char *optionText)
{
    if (!path || !*path) {
        std::fprintf(stderr, "sis8300SimAdd: no device path\n");
        return -1;
    }
    Options o;
    if (!parseOptions(optionText, o))
        return -1;
    // Held from the duplicate check to the new count, so two threads cannot add the same path
    // twice or take the same slot. The loads below can be relaxed because every store to these
    // tables happens under this mutex.
    std::lock_guard lock(addMutex);
    const int n = cardCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        if (cards[i].load(std::memory_order_relaxed)->path == path) {
            std::fprintf(stderr, "sis8300SimAdd: %s already added\n", path);
            return -1;
        }
    }
    if (n == maxCards) {
        std::fprintf(stderr, "sis8300SimAdd: no room for %s (at most %d cards)\n", path, maxCards);
        return -1;
    }
    // The release stores, slot first and count second, make the finished card visible to lookups
    // that run without the mutex.
    cards[n].store(new CardImpl(path, o), std::memory_order_release);
    cardCount.store(n + 1, std::memory_order_release);
    return 0;
}

// SIS8300SIM: path[?options][;path[?options]...], option words separated by '&' or spaces.
void readEnvironment()
{
    const char *env = std::getenv("SIS8300SIM");
    if (!env)
        return;
    const std::string all(env);
    size_t start = 0;
    // Ends once start passes the size: "a;b" gives entries at 0 and 2, then start is 4. A trailing
    // ';' gives one empty entry, skipped below.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        std::string entry = all.substr(start, end - start);
        const size_t first = entry.find_first_not_of(" \t");
        const size_t last = entry.find_last_not_of(" \t");
        // Only the outer blanks go; one before the '?' stays part of the path.
        entry = first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
        if (!entry.empty()) {
            const size_t q = entry.find('?');
            std::string options = q == std::string::npos ? std::string() : entry.substr(q + 1);
            std::replace(options.begin(), options.end(), '&', ' ');
            // "/dev/x?rate=0&afe=1" arrives here as "/dev/x" and "rate=0 afe=1". The result is not
            // checked: a refused entry prints its reason and the following ones are still added.
            addCard(entry.substr(0, q).c_str(), options.c_str());
        }
        start = end + 1;
    }
}

// Runs when the object is loaded, possibly before dynamic initializers. The tables, mutex and once
// flag it touches are ready by then, being zero- or constant-initialized.
__attribute__((constructor)) void readEnvironmentAtLoad()
{
    ensureEnvironment();
}

// ---- the IOC shell command ----

const iocshArg addArgPath = {"device path", iocshArgString};
const iocshArg addArgOptions = {"options", iocshArgString};
const iocshArg *const addArgs[] = {&addArgPath, &addArgOptions};
const iocshFuncDef addDef = {"sis8300SimAdd", 2, addArgs TEVRA_IOCSH_USAGE(
    "Adds a simulated SIS8300 card at a device path, options \"key=value ...\":\n"
    "rate=HZ calibration=0|1 reference=0|1 wideband=0|1 afe=0|1 singlechannel=0|1\n")};

void addCall(const iocshArgBuf *args)
{
    // An argument left out in the shell arrives as null: without a path the add is refused,
    // without options the defaults hold.
    sis8300SimAdd(args[0].sval, args[1].sval);
}

void sis8300SimRegistrar()
{
    iocshRegister(&addDef, addCall);
}

}  // namespace

Card *Card::find(const char *path)
{
    return findCard(path);
}

}  // namespace sis8300sim

using namespace sis8300sim;

extern "C" {
epicsExportRegistrar(sis8300SimRegistrar);
}

extern "C" int sis8300SimAdd(const char *path, const char *options)
{
    // Cards from the environment come first, so they take the lower device numbers, and adding one
    // of their paths again is refused as a duplicate.
    ensureEnvironment();
    return addCard(path, options);
}

// ---- hooks for the interposed entry points ----

// A card's descriptor. Where a device file lies at the card's path it is opened as the card's
// driver would be, so that the kernel's permission check on that file decides; elsewhere the
// descriptor is one of /dev/null.
namespace {
// Only the access mode and O_CLOEXEC reach the real open; flags such as O_CREAT or O_TRUNC are
// dropped. /dev/null is opened read-write whatever was asked, leaving a wrong mode for openRefused
// to judge.
int cardDescriptor(const char *path, int flags)
{
    const int cloexec = flags & O_CLOEXEC;
    if (simRealIsDevice(path))
        return simRealOpen(path, (flags & O_ACCMODE) | cloexec, 0);
    return simRealOpen("/dev/null", O_RDWR | cloexec, 0);
}
}  // namespace

extern "C" int simOpen(const char *path, int flags, int *result)
{
    CardImpl *c = findCard(path);
    if (!c)
        return 0;
    int fd = cardDescriptor(path, flags);
    // errno is still the one the real open set.
    if (fd < 0) {
        *result = -1;
        return 1;
    }
    if (c->openRefused(flags)) {
        // Closed before errno is set, as close may change errno itself.
        simRealClose(fd);
        errno = EACCES;
        *result = -1;
        return 1;
    }
    // Later calls could not find a card for a number outside the table, so the open fails as if
    // the process had run out of descriptors; 65535 is the highest accepted.
    if (fd >= maxDescriptors) {
        simRealClose(fd);
        errno = EMFILE;
        fd = -1;
    }
    if (fd >= 0) {
        byDescriptor[fd].store(c, std::memory_order_release);
        c->opened(fd);
    }
    *result = fd;
    return 1;
}

extern "C" int simClose(int fd, int *result)
{
    // The slot is emptied before the real close, because the kernel may hand the number to another
    // thread's open straight afterwards and that open's slot must not be wiped. With exchange,
    // only one of two simultaneous closes reaches the card.
    CardImpl *c = fd >= 0 && fd < maxDescriptors ? byDescriptor[fd].exchange(nullptr) : nullptr;
    if (!c)
        return 0;
    c->closed(fd);
    *result = simRealClose(fd);
    return 1;
}

extern "C" int simIoctl(int fd, unsigned long request, void *arg, int *result)
{
    CardImpl *c = cardOf(fd);
    if (!c)
        return 0;
    *result = c->ioctl(request, arg);
    return 1;
}

// A fixed mapping replaces whatever lay in its range, a card's pages too: those cards forget
// them.
extern "C" int simMmap(void *addr, size_t length, int prot, int flags, int fd, int64_t offset,
                       void **result)
{
    CardImpl *c = cardOf(fd);
    // Without MAP_FIXED the kernel does not replace existing mappings, so no other card needs to
    // be locked or told.
    if (!(flags & MAP_FIXED)) {
        if (c)
            *result = c->map(fd, addr, length, prot, flags, offset);
        return c != nullptr;
    }
    // Passing c locks it even if it maps nothing in the range, which is why mapLocked is called
    // below instead of map.
    const CardsOver over(addr, length, c);
    if (over.empty())
        return 0;
    *result = c ? c->mapLocked(fd, addr, length, prot, flags, offset)
                : simRealMmap(addr, length, prot, flags, fd, offset);
    // A failed call tells the cards nothing. The mapping card is skipped, since the range now
    // holds its own new pages.
    if (*result != MAP_FAILED)
        over.each([c](CardImpl &other, uintptr_t start, size_t n) {
            if (&other != c)
                other.unmappedRange(start, n);
        });
    return 1;
}

extern "C" int simMprotect(void *addr, size_t length, int prot, int *result)
{
    // The locks span the system call and the update of the cards' records, so a read cannot run
    // between the two and act on the old protection.
    const CardsOver over(addr, length);
    if (over.empty())
        return 0;
    *result = simRealMprotect(addr, length, prot);
    if (*result == 0)
        over.each([prot](CardImpl &c, uintptr_t start, size_t n) { c.protectedRange(start, n, prot); });
    return 1;
}

extern "C" int simMunmap(void *addr, size_t length, int *result)
{
    // The range may cover pages of several cards, or only part of one card's mapping; each card
    // concerned gets the whole rounded range.
    const CardsOver over(addr, length);
    if (over.empty())
        return 0;
    *result = simRealMunmap(addr, length);
    if (*result == 0)
        over.each([](CardImpl &c, uintptr_t start, size_t n) { c.unmappedRange(start, n); });
    return 1;
}

extern "C" int simPread(int fd, void *buf, size_t nbytes, int64_t offset, ssize_t *result)
{
    // No registry lock is held during the read, so a read waiting for its trigger does not hold up
    // lookups or adds.
    CardImpl *c = cardOf(fd);
    if (!c)
        return 0;
    *result = c->read(fd, buf, nbytes, offset);
    return 1;
}

extern "C" int simDeviceOfPath(const char *path, dev_t *device)
{
    // A null path finds no card, so the call is passed on.
    const CardImpl *c = findCard(path);
    if (!c)
        return 0;
    *device = deviceOf(c);
    return 1;
}

extern "C" int simDeviceOfDescriptor(int fd, dev_t *device)
{
    const CardImpl *c = cardOf(fd);
    if (!c)
        return 0;
    *device = deviceOf(c);
    return 1;
}
