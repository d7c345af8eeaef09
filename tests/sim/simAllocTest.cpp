// Driver requests on a simulated card allocate nothing: reads, arms, register accesses and
// chip words, so that a host streaming from it can count its own allocations. This program
// counts every malloc-family call of the process.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "simCard.h"
#include "sis8300_defs.h"
#include "tevraArmModes.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// Relaxed order is enough for the count, as no other data is handed between threads through it.
std::atomic<long> allocations{0};
}

extern "C" {
// Defined in the program, these take the place of the C library's functions for the whole process.
// Each passes its call on under the __libc_ name, because calling malloc here would recurse
// without end.
void *malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
// Errors come back as the result, not in errno: a null block gives ENOMEM.
int posix_memalign(void **p, size_t align, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    *p = __libc_memalign(align, n);
    return *p ? 0 : ENOMEM;
}
void free(void *p)
{
    __libc_free(p);
}
}

namespace {

using testsupport::SimCard;

// The modes go round with i % 3, so 20 reads end on i = 19, the red calibration. A failed ASSERT
// leaves only this function, and the caller still compares the counts.
void stream(const SimCard &c, uint8_t *buf, int reads)
{
    static const int32_t modes[] = {TEVRA_ARM_BPM, TEVRA_ARM_CAL_RED, TEVRA_ARM_CAL_GRN};
    for (int i = 0; i < reads; ++i) {
        ASSERT_EQ(0, c.arm(modes[i % 3]));
        ASSERT_EQ(2048, pread(c.fd, buf, 2048, 0));
        ASSERT_EQ(0, c.write(17, 0x3FC));
        c.read(5);
        c.read(66);
        ASSERT_EQ(0, c.write(66, 0x0088));
        ASSERT_EQ(0, c.write(65, 0x40005A01));
        ASSERT_EQ(0, c.write(72, 0x01001441));
    }
}

TEST(simAlloc, StreamingRequestsDoNotAllocate)
{
    SimCard freeRunning("rate=0", "free"), timed("rate=5000", "timed");
    for (const SimCard *c : {&freeRunning, &timed}) {
        ASSERT_EQ(0, c->setSim(100, 200, 300, 400));
        uint8_t *buf = c->page();
        // Taken after page() has made its mapping, so that what the set-up allocates is not
        // charged to the requests.
        const long before = allocations.load();
        ASSERT_GT(before, 0) << "the count sees the allocations of the set-up";
        stream(*c, buf, c == &timed ? 20 : 3000);
        EXPECT_EQ(before, allocations.load()) << c->path;
    }
}

}  // namespace
