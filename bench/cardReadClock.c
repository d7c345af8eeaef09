/* pread defined ahead of the simulated cards' and libc's: each call is passed on to the next
 * definition (dlsym RTLD_NEXT) untouched and timed with the calling thread's CPU clock.
 * SPDX-License-Identifier: MIT */
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include "cardReadClock.h"

/* glibc's fortified variants, declared by its headers only under _FORTIFY_SOURCE. */
ssize_t __pread_chk(int fd, void *buf, size_t nbytes, off_t offset, size_t buflen);
ssize_t __pread64_chk(int fd, void *buf, size_t nbytes, off64_t offset, size_t buflen);

/* Totals spread over lines of their own, a thread adding to one of them, so that the readers do
 * not share one cache line. */
enum { slots = 64, lineBytes = 64 };
struct Slot {
    uint64_t cpuNs;
    char pad[lineBytes - sizeof(uint64_t)];
};
static struct Slot totals[slots] __attribute__((aligned(lineBytes)));
static unsigned threadsSeen;
static _Thread_local struct Slot *mine;

static uint64_t threadCpuNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void count(uint64_t startNs)
{
    uint64_t spent = threadCpuNs() - startNs;
    if (!mine)
        mine = &totals[__atomic_fetch_add(&threadsSeen, 1, __ATOMIC_RELAXED) % slots];
    __atomic_fetch_add(&mine->cpuNs, spent, __ATOMIC_RELAXED);
}

uint64_t cardReadCpuNs(void)
{
    uint64_t sum = 0;
    for (int i = 0; i < slots; ++i)
        sum += __atomic_load_n(&totals[i].cpuNs, __ATOMIC_RELAXED);
    return sum;
}

/* The entry points defined here, and the definitions behind them, each looked up on its first
 * call (calls made before this program's constructors ran work too). */
enum Entry { plain, large, plainChecked, largeChecked, entries };
static const char *const entryNames[entries] = {"pread", "pread64", "__pread_chk",
                                                "__pread64_chk"};
static void *behind[entries];

static void *next(enum Entry entry)
{
    void *fn = __atomic_load_n(&behind[entry], __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = dlsym(RTLD_NEXT, entryNames[entry]);
        __atomic_store_n(&behind[entry], fn, __ATOMIC_RELEASE);
    }
    return fn;
}

/* Each entry point: the clock, the definition behind it, the clock. */
#define TIMED(name, entry, ...)                                          \
    {                                                                    \
        uint64_t start = threadCpuNs();                                  \
        ssize_t r = ((__typeof__(&name))next(entry))(__VA_ARGS__);       \
        count(start);                                                    \
        return r;                                                        \
    }

ssize_t pread(int fd, void *buf, size_t nbytes, off_t offset)
TIMED(pread, plain, fd, buf, nbytes, offset)

ssize_t pread64(int fd, void *buf, size_t nbytes, off64_t offset)
TIMED(pread64, large, fd, buf, nbytes, offset)

ssize_t __pread_chk(int fd, void *buf, size_t nbytes, off_t offset, size_t buflen)
TIMED(__pread_chk, plainChecked, fd, buf, nbytes, offset, buflen)

ssize_t __pread64_chk(int fd, void *buf, size_t nbytes, off64_t offset, size_t buflen)
TIMED(__pread64_chk, largeChecked, fd, buf, nbytes, offset, buflen)
