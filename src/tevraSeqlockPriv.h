// Seqlocks: a sequence count for data with one writer at a time and readers that never block
// it (the count is odd while the data change, so a reader can tell whether what it read is
// whole), and a double-buffered seqlock, a record kept in two copies under such counts, which a
// reader never waits for.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>

class SeqCount {
public:
    // Makes the changes of update (relaxed stores) visible as one.
    template <typename Update> void write(Update update)
    {
        uint32_t seq = seq_.load(std::memory_order_relaxed);
        seq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        update();
        seq_.store(seq + 2, std::memory_order_release);
    }

    // Runs read (relaxed loads); true when no write overlapped it, so what it read is whole.
    template <typename Read> bool read(Read read) const
    {
        uint32_t before = seq_.load(std::memory_order_acquire);
        read();
        std::atomic_thread_fence(std::memory_order_acquire);
        return !(before & 1) && before == seq_.load(std::memory_order_relaxed);
    }

    // Runs read up to tries times, until it reads whole: true when it did. A reader above the
    // writer's priority on its processor must not wait for it without bound.
    template <typename Read> bool read(Read read, int tries) const
    {
        for (int i = 0; i < tries; ++i)
            if (this->read(read))
                return true;
        return false;
    }

    // Whether a write is under way (the count is odd); relaxed, for a caller that orders it.
    bool writing() const { return seq_.load(std::memory_order_relaxed) & 1; }

private:
    std::atomic<uint32_t> seq_{0};
};

// A double-buffered seqlock: a record of relaxed atomics in two copies. One writer at a time
// fills the copy that is not current and then makes it current, so a reader that preempts a
// writer reads the current copy whole; only a writer that completes updates while one read
// runs can make it retry.
template <typename Slot> class DoubleBufferedSeqlock {
public:
    // fill(next, current) writes the next record into next, from the current one.
    template <typename Fill> void write(Fill fill)
    {
        unsigned cur = current_.load(std::memory_order_relaxed);
        Copy &next = copy_[cur ^ 1];
        next.seq.write([&] { fill(next.slot, copy_[cur].slot); });
        current_.store(cur ^ 1, std::memory_order_release);
    }

    // read(slot) reads the current record, up to tries times: true once it read it whole.
    template <typename Read> bool read(Read read, int tries) const
    {
        for (int i = 0; i < tries; ++i) {
            const Copy &c = copy_[current_.load(std::memory_order_acquire)];
            if (c.seq.read([&] { read(c.slot); }))
                return true;
        }
        return false;
    }

private:
    struct Copy {
        SeqCount seq;
        Slot slot;
    };
    Copy copy_[2];
    std::atomic<unsigned> current_{0};
};
