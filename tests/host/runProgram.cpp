// Child-process runner for the host tests: fork, exec, one pipe for both output streams.
// SPDX-License-Identifier: MIT
#include "runProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace hosttest {

namespace {

// Runs a program in a forked child and gathers both its output streams through one pipe until the
// pipe closes or the deadline passes. Times come from the monotonic clock, so setting the system
// time does not move a deadline. Scratch directories and a file reader complete the helpers.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

[[noreturn]] void execChild(const std::vector<std::string> &argv,
                            const std::vector<std::string> &env, int out)
{
    // The copies made by dup2 stay open across exec, while the pipe's own descriptors are
    // close-on-exec.
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // putenv keeps the pointer it is given, hence the copy.
    for (const std::string &e : env)
        putenv(strdup(e.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // No PATH search, so argv[0] must be a path.
    execv(args[0], args.data());
    // Skips the exit handlers and buffers inherited from the parent.
    _exit(127);
}

}  // namespace

Outcome runProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               double timeoutSeconds)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        execChild(argv, env, p[1]);
    }
    // Without this the parent would hold a write end and never see end of file.
    close(p[1]);
    Outcome run;
    double deadline = now() + timeoutSeconds;
    char buf[4096];
    for (;;) {
        int left = static_cast<int>((deadline - now()) * 1000);
        pollfd pfd{p[0], POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) == 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int wstatus = 0;
    // Also reaps a killed child, whose status stays -1.
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    return run;
}

ScratchDir::ScratchDir()
{
    char name[] = "/tmp/hostScratchXXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace hosttest
