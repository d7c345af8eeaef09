// Races a careless or busy host brings about: the stream socket closed and reopened while
// channels stream. Nothing hangs, nothing held is freed, and every packet comes back.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "faults.h"

using namespace enginetest;
using namespace faulttest;
using testsupport::OutputCapture;

namespace {

using Clock = std::chrono::steady_clock;

int startChannel(int chnl, uint32_t nsamples = samples)
{
    return io_ops.kestIoReq(0, chnl, KESTCMD_STRM, 0, 0, 0, strmCmd(nsamples).data(), nullptr, -1);
}

int stopChannel(int chnl)
{
    return io_ops.kestIoReq(0, chnl, KESTCMD_STOP, 0, 0, 0, plainCmd(KESTCMD_STOP).data(),
                            nullptr, -1);
}

// The host's receive thread: takes and frees packets until told to end; a receive on the
// closed socket returns at once, so it then pauses a little.
class Receiver {
public:
    Receiver()
        : thread_([this] {
              while (!done_) {
                  if (LinkoraPkt p = io_ops.recv(1, -1)) {
                      ++received_;
                      io_ops.free(p);
                  } else {
                      std::this_thread::sleep_for(std::chrono::microseconds(100));
                  }
              }
              ended_ = true;
          })
    {
    }
    // Ends the thread: a receive still waiting returns when the socket closes.
    bool end()
    {
        done_ = true;
        io_ops.close(1);
        if (!eventually([&] { return ended_.load(); })) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }
    long received() const { return received_; }

private:
    std::atomic<bool> done_{false}, ended_{false};
    std::atomic<long> received_{0};
    std::thread thread_;
};

TEST(Races, TheStreamSocketClosedAndReopenedWhileChannelsStreamLosesNothing)
{
    ensureSetup();
    const char *rates[] = {"rate=10000", "rate=10000 calibration=0", "rate=5000", "rate=20000"};
    std::vector<Channel> chans;
    for (int i = 0; i < 4; ++i)
        chans.push_back(configure(i, "reopen" + std::to_string(i), rates[i]));
    OutputCapture out;  // a pool the host drained for a moment says so
    ASSERT_EQ(1, io_ops.open(KEST_STRM_PORT));
    Receiver host;
    for (const Channel &c : chans)
        ASSERT_EQ(0, startChannel(c.chnl));
    long rounds = 0;
    for (auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end; ++rounds) {
        ASSERT_EQ(0, io_ops.close(1));
        if (rounds % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(1, io_ops.open(KEST_STRM_PORT));
        std::this_thread::sleep_for(std::chrono::microseconds(rounds % 2 ? 50 : 500));
    }
    for (const Channel &c : chans)
        EXPECT_EQ(0, stopChannel(c.chnl));
    ASSERT_TRUE(host.end()) << "a receive waits on after the close";
    EXPECT_GT(host.received(), 0);
    for (const Channel &c : chans)
        EXPECT_EQ(c.poolSize, freeCount(c.digi)) << "channel " << c.chnl;
    for (const Channel &c : chans)
        streamsAndAccounts(c);
    RecordProperty("rounds", static_cast<int>(rounds));
}

}  // namespace
