// A sequence count for data with one writer at a time and readers that never block it: the
// count is odd while the data change, so a reader can tell whether what it read is whole.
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

private:
    std::atomic<uint32_t> seq_{0};
};
