// Heap use while streaming: counts every allocation and release the process makes while four
// free-running channels stream to a receive thread, through malloc and friends defined here
// ahead of libc's; the first call stacks that allocate are printed with their source lines.
// Usage: allocBench [--quick]   (--quick: half a second instead of 10 s, for a smoke run)
// SPDX-License-Identifier: MIT
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <new>

#include "benchSupport.h"
#include "kestProto.h"
#include "tevraComm.h"

extern "C" {
// Replaces the C and C++ allocation functions with wrappers that count a call and then forward it
// to glibc's __libc_ entry points, so a wrapper never ends up calling itself. The main thread
// first proves that the hook is in use, then starts the streams and the receive thread, and sets
// the counting flag only for the measuring window, which keeps setup and teardown out of the
// totals. Stack addresses are resolved after the window closes, because that work allocates too.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {

constexpr int stacksKept = 8;
constexpr int stackDepth = 16;

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> releases{0};
std::atomic<int> stacksTaken{0};
void *stacks[stacksKept][stackDepth];
int stackSizes[stacksKept];
// Set while this thread is inside backtrace, so allocations made there are neither counted nor
// traced in turn; other threads go on counting.
thread_local bool inHook = false;

void noteAllocation()
{
    if (!counting.load(std::memory_order_relaxed) || inHook)
        return;
    allocations.fetch_add(1, std::memory_order_relaxed);
    // Each counted allocation takes a ticket, so two threads never write the same slot. The ticket
    // grows past the array: after 12 allocations it reads 12 while slots 0 to 7 are filled.
    int slot = stacksTaken.fetch_add(1, std::memory_order_relaxed);
    if (slot >= stacksKept)
        return;
    inHook = true;
    stackSizes[slot] = backtrace(stacks[slot], stackDepth);
    inHook = false;
}

void noteRelease(void *p)
{
    // free(NULL) releases nothing and is not counted. A realloc adds to allocations only, so the
    // two totals need not match.
    if (p && counting.load(std::memory_order_relaxed) && !inHook)
        releases.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void *malloc(size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size)
{
    noteAllocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size)
{
    noteAllocation();
    return __libc_realloc(p, size);
}
void *memalign(size_t alignment, size_t size)
{
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size)
{
    // Going through memalign counts the call once. Failure is reported by the return value, and
    // out is left untouched.
    void *p = memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void *p)
{
    noteRelease(p);
    __libc_free(p);
}
}

void *operator new(size_t size)
{
    // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for
    // one byte.
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

using namespace bench;

namespace {

constexpr int channels = 4;
constexpr int packetsPerPool = 80;

// One frame as object file, function and source line (addr2line runs after counting ended).
void printFrame(void *addr)
{
    Dl_info info{};
    if (!dladdr(addr, &info) || !info.dli_fname) {
        printf("      %p\n", addr);
        return;
    }
    // A stack holds return addresses, which point past the call; one byte back falls inside the
    // call instruction, so addr2line names the calling line and not the one after it.
    uintptr_t offset = uintptr_t(addr) - uintptr_t(info.dli_fbase) - 1;
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "addr2line -f -C -p -e '%s' 0x%lx 2>/dev/null", info.dli_fname,
             (unsigned long)offset);
    char where[512] = "";
    if (FILE *p = popen(cmd, "r")) {
        if (!fgets(where, sizeof where, p))
            where[0] = 0;
        pclose(p);
    }
    where[strcspn(where, "\n")] = 0;
    printf("      %s+0x%lx  %s\n", info.dli_fname, (unsigned long)offset, where);
}

void printStacks()
{
    int n = std::min(stacksTaken.load(), stacksKept);
    for (int i = 0; i < n; ++i) {
        printf("  allocation %d:\n", i + 1);
        for (int f = 2; f < stackSizes[i]; ++f)  // past the hook and malloc
            printFrame(stacks[i][f]);
    }
}

// One known allocation counted by the hook, then the counters cleared: proof that the hook is
// the malloc this process uses. Another thread of the process (one of EPICS's own) may allocate
// meanwhile, and is counted too.
bool hookSeesAllocations()
{
    counting = true;
    void *volatile p = malloc(16);
    free(p);
    counting = false;
    bool seen = allocations.load() >= 1 && releases.load() >= 1;
    allocations = 0;
    releases = 0;
    stacksTaken = 0;
    return seen;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = quickMode(argc, argv) ? 0.5 : 10.0;
    becomeController();
    printMachine("Heap allocations while 4 free-running channels stream (240 samples per reply) "
                 "to a receive thread doing recv, a look at the header and free");
    void *warm[1];
    backtrace(warm, 1);  // loads what backtrace needs before counting starts
    if (!hookSeesAllocations()) {
        printf("the allocation hook is not in use; nothing to count\n");
        return 1;
    }

    hostOpen();
    std::vector<Channel> streams;
    for (int c = 0; c < channels; ++c)
        streams.push_back(
            addChannel(c, "alloc" + std::to_string(c), "rate=0 calibration=0", packetsPerPool));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    Thread receiver("benchRecv", receivePriority, [&] {
        while (!done.load(std::memory_order_relaxed)) {
            // Index 1 is what opening the stream port returned in hostOpen. A null packet leads
            // back to the loop test, so the thread can notice done when no data comes.
            LinkoraPkt pkt = io_ops.recv(1, 100);
            if (!pkt)
                continue;
            // volatile keeps the header load in the program although the value is not used.
            volatile uint16_t n = static_cast<const KestReplyRec *>(io_ops.bufptr(pkt))->nBytes;
            (void)n;
            io_ops.free(pkt);
            received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int c = 0; c < channels; ++c)
        streamStart(c);
    // Lets allocations made while the streams start up pass before the window opens.
    epicsThreadSleep(0.2);

    uint64_t before = received.load();
    counting = true;
    epicsThreadSleep(seconds);
    counting = false;
    uint64_t packets = received.load() - before;

    for (const Channel &ch : streams)
        ch.card->setRate(stoppingRateHz);
    for (const Channel &ch : streams)
        streamStop(ch.chnl);
    // Set after the stops, so the receiver keeps taking and freeing packets while the streams wind
    // down.
    done = true;
    receiver.join();

    printf("\n");
    Table t({"window", "packets received", "allocations", "releases", "target"});
    t.row({fmt("%.1f s", seconds), std::to_string(packets), std::to_string(allocations.load()),
           std::to_string(releases.load()), allocations.load() == 0 ? "zero: met" : "zero: missed"});
    t.print();
    if (stacksTaken.load() > 0) {
        printf("\nwhere the first allocations came from:\n");
        printStacks();
    }
    return 0;
}
