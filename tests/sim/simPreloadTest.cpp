// The simulator preloaded into an unchanged program: cards from SIS8300SIM, requests, mappings
// and one acquisition in a child process built without the simulator.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Runs a separate program with the simulator in LD_PRELOAD and judges it by its output and wait
// status. The child gets the same two card paths in every run, so the list that runChild puts into
// SIS8300SIM decides whether its opens succeed.
struct ChildRun {
    std::string output;
    int status;
};

ChildRun runChild(const std::string &cards)
{
    // The single quotes keep the shell from acting on the ; and & in the card list, which
    // therefore must not contain a single quote itself. 2>&1 brings the simulator's messages into
    // the same output.
    const std::string cmd = std::string("env LD_PRELOAD='") + SIM_LIBRARY + "' SIS8300SIM='" + cards +
                            "' " + PRELOAD_CHILD + " /dev/sis8300-pre-0 /dev/sis8300-pre-1 " +
                            std::to_string(O_RDWR) + " 64 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ChildRun r{"", -1};
    if (!p)
        return r;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        r.output += buf;
    r.status = pclose(p);
    return r;
}

TEST(simPreload, UnchangedProgramReadsAnAcquisition)
{
    const ChildRun r = runChild("/dev/sis8300-pre-0?rate=0&afe=1; /dev/sis8300-pre-1?rate=0 calibration=0");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(0, WEXITSTATUS(r.status)) << r.output;
    int value = 0;
    // sscanf matches from the start of the output, so a message printed ahead of the result fails
    // here too.
    ASSERT_EQ(1, sscanf(r.output.c_str(), "acquired 128 bytes, first value %d", &value)) << r.output;
    // 1234 is the amplitude the child sets for the channel it reads.
    EXPECT_NEAR(1234, value, 3);
}

TEST(simPreload, BadEntriesAreReportedAndSkipped)
{
    // The good card after the empty and the bad entry must still be added, or the child fails.
    const ChildRun r = runChild("/dev/sis8300-pre-0?rate=0&afe=1;;/dev/sis8300-bad?bogus=1;"
                           "/dev/sis8300-pre-1?rate=0&calibration=0");
    EXPECT_EQ(0, WEXITSTATUS(r.status)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("sis8300SimAdd: unknown option 'bogus=1'\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("acquired 128 bytes")) << r.output;
}

TEST(simPreload, WithoutTheCardsTheProgramSeesNoDevice)
{
    const ChildRun r = runChild("");
    EXPECT_NE(0, WEXITSTATUS(r.status)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("FAILED: open (No such file or directory)")) << r.output;
}

}  // namespace
