// Runs a program as a child process, as a user would from a shell, and collects its output.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hosttest {

struct Outcome {
    int status = -1;         // exit status; -1 when it did not exit normally
    bool timedOut = false;   // killed after the time limit
    std::string output;      // standard output and standard error, interleaved as written
};

// argv[0] is the program's path; env entries "NAME=value" are added to the environment.
Outcome runProgram(const std::vector<std::string> &argv,
               const std::vector<std::string> &env = {}, double timeoutSeconds = 60);

// A fresh directory for files a program writes, removed with its contents when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string readFile(const std::string &path);

}  // namespace hosttest
