/* syscall, sendto, recvfrom and clock_gettime defined ahead of libc's: each call is counted and
 * passed on untouched; one futex call in every few is timed with the calling thread's clock.
 * SPDX-License-Identifier: MIT */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "syscallCount.h"

/* Totals spread over lines of their own, a thread adding to one of them. */
enum { slots = 64, lineBytes = 64, timedEvery = 8, futexArgs = 6 };
/* The pad rounds each slot up to whole lines: seven 8-byte counts take 56 bytes, so 8 are added,
   and threads on different slots do not contend for one line. */
struct Slot {
    struct SyscallCounts c;
    char pad[lineBytes - sizeof(struct SyscallCounts) % lineBytes];
};
static struct Slot totals[slots] __attribute__((aligned(lineBytes)));
static unsigned threadsSeen;
static _Thread_local struct Slot *mine;
static _Thread_local unsigned futexCalls;

/* A thread takes the next slot on its first counted call and keeps it. The 65th thread shares slot
   0 with the first, which is why additions are atomic even though slots are per thread. */
static struct SyscallCounts *counts(void)
{
    if (!mine)
        mine = &totals[__atomic_fetch_add(&threadsSeen, 1, __ATOMIC_RELAXED) % slots];
    return &mine->c;
}

static void add(uint64_t *to, uint64_t n)
{
    __atomic_fetch_add(to, n, __ATOMIC_RELAXED);
}

/* Walks the struct as an array of uint64_t, so every field must keep that type. Slots are read
   while other threads may still be adding, so the totals need not belong to one instant. */
void syscallCounts(struct SyscallCounts *c)
{
    uint64_t *sum = (uint64_t *)c;
    const size_t fields = sizeof *c / sizeof(uint64_t);
    for (size_t f = 0; f < fields; ++f)
        sum[f] = 0;
    for (int i = 0; i < slots; ++i)
        for (size_t f = 0; f < fields; ++f)
            sum[f] += __atomic_load_n((uint64_t *)&totals[i].c + f, __ATOMIC_RELAXED);
}

/* The definition behind name, looked up on its first call. */
static void *next(void **cache, const char *name)
{
    void *fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (!fn) {
        /* RTLD_NEXT skips the definition in this object, which would otherwise call itself.
           Threads racing here look up the same name and store the same address. */
        fn = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

static void *realClock, *realSyscall, *realSendto, *realRecvfrom;

/* Goes straight to the definition behind clock_gettime, so the timing's own clock reads stay out
   of calls. */
static uint64_t threadCpuNs(void)
{
    struct timespec t;
    ((int (*)(clockid_t, struct timespec *))next(&realClock, "clock_gettime"))(
        CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static int isFutex(long number)
{
#if defined(SYS_futex_time64)
    if (number == SYS_futex_time64)
        return 1;
#endif
    return number == SYS_futex;
}

/* A processor-time clock: read through a system call, where the others are read in user space. */
static int isCpuClock(clockid_t id)
{
    /* Linux gives the processor-time clocks of particular processes and threads negative ids. */
    return id == CLOCK_THREAD_CPUTIME_ID || id == CLOCK_PROCESS_CPUTIME_ID || id < 0;
}

int clock_gettime(clockid_t id, struct timespec *tp)
{
    if (isCpuClock(id))
        add(&counts()->calls, 1);
    return ((int (*)(clockid_t, struct timespec *))next(&realClock, "clock_gettime"))(id, tp);
}

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to,
               socklen_t len)
{
    add(&counts()->calls, 1);
    return ((__typeof__(&sendto))next(&realSendto, "sendto"))(fd, buf, n, flags, to, len);
}

ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *from, socklen_t *len)
{
    add(&counts()->calls, 1);
    return ((__typeof__(&recvfrom))next(&realRecvfrom, "recvfrom"))(fd, buf, n, flags, from, len);
}

long syscall(long number, ...)
{
    long a[futexArgs];
    va_list ap;
    va_start(ap, number);
    for (int i = 0; i < futexArgs; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
    long (*real)(long, ...) = (long (*)(long, ...))next(&realSyscall, "syscall");
    struct SyscallCounts *c = counts();
    add(&c->calls, 1);
    if (!isFutex(number))
        return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    /* The mask strips the private and realtime flags, so FUTEX_WAKE_PRIVATE (129) compares as
       FUTEX_WAKE (1). Any other operation is counted as a wait. */
    const int op = (int)a[1] & FUTEX_CMD_MASK;
    const int wake = op == FUTEX_WAKE;
    add(wake ? &c->futexWakes : &c->futexWaits, 1);
    /* Times a thread's futex calls 0, 8, 16 and so on, with waits and wake-ups sharing the one
       count. */
    if (0 != futexCalls++ % timedEvery)
        return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const uint64_t start = threadCpuNs();
    long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    /* The thread's clock stands still while it sleeps, so a long wait adds only the processor time
       spent around the sleep. */
    const uint64_t spent = threadCpuNs() - start;
    add(wake ? &c->timedWakes : &c->timedWaits, 1);
    add(wake ? &c->wakeCpuNs : &c->waitCpuNs, spent);
    return r;
}
