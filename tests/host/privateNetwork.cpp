// A private network namespace for IOC runs: unshare -n, loopback up, then the program.
// SPDX-License-Identifier: MIT
#include "privateNetwork.h"

#include "runProgram.h"

namespace hosttest {

namespace {

const char unshare[] = "/usr/bin/unshare";
const char shell[] = "/bin/sh";
const char loopbackUp[] = "ip link set lo up";

bool privateNetworkWorks()
{
    static const bool works =
        runProgram({unshare, "-n", shell, "-c", loopbackUp}, {}, 10).status == 0;
    return works;
}

}  // namespace

std::vector<std::string> inPrivateNetwork(const std::vector<std::string> &argv,
                                          const std::string &dir)
{
    std::vector<std::string> wrapped;
    std::string run = "cd \"$0\" && exec \"$@\"";
    if (privateNetworkWorks()) {
        wrapped = {unshare, "-n"};
        run = std::string(loopbackUp) + " && " + run;
    }
    wrapped.insert(wrapped.end(), {shell, "-c", run, dir});
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace hosttest
