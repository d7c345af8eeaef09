// Runs an IOC that starts Channel Access inside a private network namespace with only its
// loopback up (unshare -n), where the machine allows it, in a given working directory.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace hosttest {

// argv wrapped so that it runs in dir, in a private network where unshare -n works, else as
// it is (its start-up script keeps Channel Access on loopback either way).
std::vector<std::string> inPrivateNetwork(const std::vector<std::string> &argv,
                                          const std::string &dir);

}  // namespace hosttest
