// The sample count: a start's new count programmed on the card once the acquisition thread is
// out of its read, and the thread's reads with the count the card has.
// SPDX-License-Identifier: MIT
#include <cstdio>

#include "epicsGuard.h"
#include "tevraClockPriv.h"
#include "tevraCommPriv.h"

namespace {

// A count change signals a read again after this long: a signal that landed just before the
// read began is lost.
constexpr double countRetrySeconds = 0.1;

}  // namespace

size_t TevraCount::enterRead()
{
    for (;;) {
        inRead.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);  // the flag, then the sequence
        size_t n = 0;
        if (seq.read([&] { n = nbytes.load(std::memory_order_relaxed); }))
            return n;
        leaveRead();
        epicsGuard<epicsMutex> change(mtx);  // held by the change until the card has its count
    }
}

void TevraCount::leaveRead()
{
    inRead.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the flag, then the sequence
    if (seq.writing())
        readEndedEvent.signal();
}

// For a change under way: true once the thread is out of its read, broken off with the stop
// signal if need be; false after one line when the signal cannot break it and it does not end
// within a second by itself.
bool TevraCount::readEnded(Tevra digi)
{
    const uint64_t end = tevraclock::monotonicUsAfter(stopRetrySeconds);
    readEndedEvent.tryWait();  // a word left for the last change
    for (;;) {
        if (!inRead.load(std::memory_order_relaxed))
            return true;
        const char *why = unstoppableWhy();
        const uint64_t now = tevraclock::monotonicUs();
        if (why && now >= end) {
            fprintf(stderr,
                    "sis8300_kestIoReq(START) - sample count not changed: channel %u stays in "
                    "its read: %s\n",
                    digi->chnl, why);
            return false;
        }
        if (!why)
            signalThread(digi);
        double wait = why ? static_cast<double>(end - now) / 1e6 : countRetrySeconds;
        readEndedEvent.wait(wait);
    }
}

// The card's count and the bytes read change together, under mtx, so starts racing with
// different counts leave the two agreeing, and no read is ever made of a size the card is not
// programmed for.
int TevraCount::set(Tevra digi, uint32_t nsamples)
{
    const uint64_t bytes = static_cast<uint64_t>(nsamples) * tevraBytesPerSample;
    if (bytes == nbytes.load(std::memory_order_relaxed))
        return 0;
    if (bytes > tevraMaxDataBytes) {
        fputs("sis8300_kestIoReq(START) - requested too many samples; won't fit\n", stderr);
        return -1;
    }
    bool held = true, set = true;
    {
        epicsGuard<epicsMutex> lock(mtx);
        if (bytes != nbytes.load(std::memory_order_relaxed)) {
            seq.write([&] {
                std::atomic_thread_fence(std::memory_order_seq_cst);  // the sequence, then the flag
                held = readEnded(digi);
                set = held && tevraSetCount(digi->fd, digi->channelSelector, nsamples) == 0;
                if (set)
                    nbytes.store(bytes, std::memory_order_relaxed);
            });
        }
    }
    if (held && !set)
        fputs("sis8300_kestIoReq(START) - setting sample count failed\n", stderr);
    return set ? 0 : -1;
}
