// Fault injection for the queue's tests: counts and fails the allocations and mutexes made
// while armed (the test program links with --wrap for these calls).
// SPDX-License-Identifier: MIT
#pragma once

namespace faults {

struct Plan {
    int failMalloc = 0;          // the n-th allocation after arming fails (0: none)
    bool failMutex = false;      // epicsMutexOsiCreate gives NULL
};

void arm(const Plan &plan);  // starts counting from zero
void disarm();

// What was made while armed and is not yet released.
int liveBlocks();
int liveMutexes();

}  // namespace faults
