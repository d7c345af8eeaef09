// Threads pinned to one processor at a real-time priority, for tests of what a thread of one
// priority may wait for from a thread of another.
// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <thread>

#include <pthread.h>

namespace testsupport {

// Why this process may not schedule threads SCHED_FIFO, or nullptr when it may.
const char *realTimeRefused();

// The first processor the calling thread may run on.
int firstCpu();

// Pins thread t to cpu at SCHED_FIFO priority (0: an ordinary thread); false when refused.
bool pinThread(pthread_t t, int cpu, int priority);

// Runs fn in a new thread pinned to cpu at SCHED_FIFO priority (0: ordinary), set before fn
// starts.
std::thread pinnedThread(int cpu, int priority, std::function<void()> fn);

}  // namespace testsupport
