// Wrong devices and configurations that race: a regular file, a character device without the
// driver's requests and a card that answers no register request are refused with one line,
// nothing published and nothing left open; the same channel configured from two threads at
// once is configured once.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "faults.h"

using namespace enginetest;
using namespace faulttest;
using sis8300sim::Fault;
using sis8300sim::kForever;
using testsupport::OutputCapture;
using testsupport::occurrences;

namespace {

constexpr unsigned selector = 0x4321, mhz125 = 125000000;
constexpr unsigned firmwareOptions = 5;  // the register the bring-up reads first

// Descriptors this process has open.
int openDescriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// EPICS threads of that name, from the thread list EPICS shows (every Base has it).
int threadsNamed(const std::string &name)
{
    OutputCapture shown;
    epicsThreadShowAll(0);
    std::istringstream lines(shown.stdoutText());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        n += words >> first && first == name;
    }
    return n;
}

// A regular file of the given size in the working directory; the same path in the death
// test's child, which runs the test again.
class TempFile {
public:
    TempFile(const std::string &name, size_t bytes)
    {
        char cwd[4096];
        path_ = std::string(getcwd(cwd, sizeof cwd) ? cwd : "/tmp") + "/" + name;
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, static_cast<off_t>(bytes)));
        close(fd);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct WrongDevice {
    const char *what;
    // Makes the device (in the child process) and gives its path and the refusal's reason.
    std::function<std::string(std::string &reason)> make;
};
void PrintTo(const WrongDevice &c, std::ostream *os) { *os << c.what; }

std::string simCardFailingReads(int count, std::string &reason)
{
    addCard("deaf", "")->inject(Fault::RegReadFails, count, firmwareOptions);
    reason = "does not answer register requests: " + std::string(strerror(EIO));
    return "/dev/sim-deaf";
}

const WrongDevice wrongDevices[] = {
    {"emptyFile",
     [](std::string &reason) {
         static TempFile f("emptyFile", 0);
         reason = "is not a character device";
         return f.path();
     }},
    {"mebibyteFile",
     [](std::string &reason) {
         static TempFile f("mebibyteFile", 1 << 20);
         reason = "is not a character device";
         return f.path();
     }},
    {"devZero",
     [](std::string &reason) {
         reason = "does not answer register requests: " + std::string(strerror(ENOTTY));
         return std::string("/dev/zero");
     }},
    {"cardFailingItsFirstRead", [](std::string &reason) { return simCardFailingReads(1, reason); }},
    {"cardFailingEveryRead",
     [](std::string &reason) { return simCardFailingReads(kForever, reason); }},
};

class WrongDevices : public ::testing::TestWithParam<WrongDevice> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a child process, as a wrong device used to kill or hang it: the configuration returns -1
// after exactly one line, publishes nothing, starts no thread and leaves no descriptor open;
// the channel can then be configured on a real card.
TEST_P(WrongDevices, AreRefusedWithOneLineAndLeaveNothingBehind)
{
    const WrongDevice &d = GetParam();
    std::string reason;
    std::string path = d.make(reason);
    std::string line = "tevraCommConfig() " + path + " " + reason + "\n";
    EXPECT_EXIT(
        {
            alarm(childLimitSeconds);
            int fds = openDescriptors();
            fputs("<<", stderr);
            int rc = tevraCommConfig(0, path.c_str(), selector, mhz125, poolSize);
            fputs(">>", stderr);
            bool clean = rc == -1 && !tevras[0].load() && threadsNamed("sis8300-0") == 0 &&
                         openDescriptors() == fds;
            Channel c = configure(0, "real", "rate=1000");
            _exit(clean && c.digi ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "<<" + literally(line) + ">>");
}

INSTANTIATE_TEST_SUITE_P(Devices, WrongDevices, ::testing::ValuesIn(wrongDevices),
                         [](const auto &info) { return std::string(info.param.what); });

// Two threads configure each channel at the same moment: one configures it, the other gets the
// "already configured" refusal; one thread and one open descriptor per card.
TEST(ConcurrentConfiguration, ConfiguresEachChannelOnce)
{
    constexpr int nChannels = 6;
    std::vector<sis8300sim::Card *> cards;
    for (int c = 0; c < nChannels; ++c)
        cards.push_back(addCard("twice" + std::to_string(c), "rate=1000"));
    OutputCapture out;
    for (int c = 0; c < nChannels; ++c) {
        std::string path = "/dev/sim-twice" + std::to_string(c);
        std::atomic<int> ready{0};
        int rc[2];
        auto configurer = [&](int i) {
            ++ready;
            while (ready < 2) {
            }
            rc[i] = tevraCommConfig(c, path.c_str(), selector, mhz125, poolSize);
        };
        std::thread a(configurer, 0), b(configurer, 1);
        a.join();
        b.join();
        EXPECT_EQ(-1, rc[0] + rc[1]) << "channel " << c;
        EXPECT_EQ(1, cards[c]->openDescriptors()) << "channel " << c;
        // A new thread puts itself on EPICS's thread list once it first runs.
        const std::string name = "sis8300-" + std::to_string(c);
        EXPECT_TRUE(eventually([&] { return threadsNamed(name) > 0; })) << "channel " << c;
        EXPECT_EQ(1, threadsNamed(name)) << "channel " << c;
    }
    std::string err = out.stderrText();
    for (int c = 0; c < nChannels; ++c)
        EXPECT_EQ(1, occurrences(err, "linkora Channel " + std::to_string(c) + " already configured\n"));
    for (int c = 0; c < nChannels; ++c) {
        Tevra digi = tevras[c].load();
        ASSERT_NE(nullptr, digi);
        streamsAndAccounts({c, "/dev/sim-twice" + std::to_string(c), digi, cards[c], poolSize});
    }
}

}  // namespace
