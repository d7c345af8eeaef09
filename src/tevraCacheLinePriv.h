// The processor's cache line: records and their busiest fields start one of their own, so that
// what one thread writes does not take away from another processor a line it only reads.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

constexpr size_t tevraCacheLine = 64;
