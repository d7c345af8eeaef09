// Wrappers (ld --wrap) around malloc, aligned_alloc, free and the EPICS mutex calls;
// they pass straight through unless a test has armed them.
// SPDX-License-Identifier: MIT
#include "faults.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "epicsMutex.h"

extern "C" {
// Counts and fails allocations and mutex creations for the queue's tests. The linker sends calls
// to the wrapped names to the __wrap_ functions, and the __real_ names declared here reach the
// originals. Arming stores the plan and clears the counts; from then on the wrappers apply the
// plan and track what is still held. Apart from the armed flag the state is plain data, so wrapped
// calls made while armed must not run concurrently.
void *__real_malloc(size_t size);
void *__real_aligned_alloc(size_t alignment, size_t size);
void __real_free(void *p);
epicsMutexId __real_epicsMutexOsiCreate(const char *file, int line);
void __real_epicsMutexDestroy(epicsMutexId id);
}

namespace faults {
namespace {

constexpr int maxBlocks = 16;

std::atomic<bool> armed{false};
Plan plan;
int mallocs;
void *blocks[maxBlocks];
int mutexes;

void remember(void *p)
{
    for (void *&slot : blocks) {
        if (!slot) {
            slot = p;
            return;
        }
    }
}

void forget(void *p)
{
    for (void *&slot : blocks) {
        if (slot == p)
            slot = nullptr;
    }
}

// An allocation while armed: counted, failed when the plan says so, remembered until freed.
template <typename Allocate>
void *allocation(Allocate allocate)
{
    // Both allocators share this count, which is 1 at the first call, so a plan of 0 never
    // matches. With failMalloc = 2 the first call succeeds, the second returns NULL and later ones
    // succeed again.
    if (++mallocs == plan.failMalloc) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = allocate();
    if (p)
        remember(p);
    return p;
}

}  // namespace

void arm(const Plan &p)
{
    plan = p;
    mallocs = 0;
    mutexes = 0;
    for (void *&slot : blocks)
        slot = nullptr;
    // Set last, so that counting starts from the cleared state.
    armed = true;
}

void disarm()
{
    // The counts stay as they are, so a test can still read them after disarming.
    armed = false;
}

int liveBlocks()
{
    int n = 0;
    for (void *slot : blocks)
        n += slot != nullptr;
    return n;
}

int liveMutexes()
{
    return mutexes;
}

}  // namespace faults

using namespace faults;

extern "C" {

void *__wrap_malloc(size_t size)
{
    if (!armed)
        return __real_malloc(size);
    return allocation([=] { return __real_malloc(size); });
}

void *__wrap_aligned_alloc(size_t alignment, size_t size)
{
    if (!armed)
        return __real_aligned_alloc(alignment, size);
    return allocation([=] { return __real_aligned_alloc(alignment, size); });
}

void __wrap_free(void *p)
{
    if (armed && p)
        forget(p);
    __real_free(p);
}

epicsMutexId __wrap_epicsMutexOsiCreate(const char *file, int line)
{
    if (!armed)
        return __real_epicsMutexOsiCreate(file, line);
    if (plan.failMutex)
        return nullptr;
    epicsMutexId id = __real_epicsMutexOsiCreate(file, line);
    mutexes += id != nullptr;
    return id;
}

void __wrap_epicsMutexDestroy(epicsMutexId id)
{
    if (armed)
        mutexes--;
    __real_epicsMutexDestroy(id);
}

}  // extern "C"
