// Checks for calls that stop their thread for good (EPICS cantProceed, failed epicsAssert),
// and waiting for a condition.
// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

// Runs fn in a thread of its own. Success when fn does not return and message (a substring)
// reaches the EPICS error log within timeout seconds; the stopped thread is abandoned, with fn.
::testing::AssertionResult stopsThread(std::function<void()> fn, const std::string &message,
                                       double timeout = 5.0);

// Runs fn in a thread of its own; true when it returned within timeout seconds (else abandoned).
bool returnsWithin(std::function<void()> fn, double timeout);

// Polls cond every millisecond; true as soon as it holds, false after seconds without.
bool eventually(const std::function<bool()> &cond, double seconds = 5.0);

}  // namespace testsupport
