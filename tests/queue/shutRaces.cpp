// Tests of the queue's shut against sends and receives caught at their worst moments: a send
// held between taking its slot and filling it while the queue is shut and drained, and a
// receive kept off its processor by a higher-priority thread that shuts, reopens, receives
// and sends.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "msgQ.h"
#include "msgQPriv.h"
#include "realTime.h"
#include "stopsThread.h"

namespace {

using testsupport::eventually;
using testsupport::returnsWithin;

QEl el(uintptr_t i)
{
    return reinterpret_cast<QEl>(i);
}

const QEl untouched = el(0xdead);

struct QueueDeleter {
    void operator()(MsgQ q) const { qfini(q); }
};
using Queue = std::unique_ptr<QRec_, QueueDeleter>;

// A send held inside qsendCounted once it has its slot and before it fills it, as a producer
// preempted there is; it goes on when released.
class HeldSend {
public:
    HeldSend(MsgQ q, QEl e, bool high)
        : thread_([this, q, e, high] {
              QEl mine = e;
              result_ = qsendCounted(q, &mine, high, hold, this);
              done_ = true;
          })
    {
        std::unique_lock<std::mutex> lock(mtx_);
        cv_.wait(lock, [this] { return claimed_; });
    }
    ~HeldSend()
    {
        if (thread_.joinable())
            finish();
    }
    // Lets the send fill its slot; its result.
    int finish()
    {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
        return result_;
    }

private:
    static void hold(void *arg)
    {
        auto *self = static_cast<HeldSend *>(arg);
        std::unique_lock<std::mutex> lock(self->mtx_);
        self->claimed_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [self] { return self->released_; });
    }

    std::mutex mtx_;
    std::condition_variable cv_;
    bool claimed_ = false, released_ = false;
    std::atomic<bool> done_{false};
    int result_ = 0;
    std::thread thread_;
};

// Everything a drain of the shut queue takes, in order, or nothing when it did not return.
std::vector<uintptr_t> drain(MsgQ q, bool *returned)
{
    auto got = std::make_shared<std::vector<uintptr_t>>();
    *returned = returnsWithin(
        [q, got] {
            QEl e;
            while (0 == qtake(q, &e))
                got->push_back(reinterpret_cast<uintptr_t>(e));
        },
        5.0);
    return *returned ? *got : std::vector<uintptr_t>{};
}

constexpr unsigned ringSlots = 4;
enum class First { drain, fill };

struct HeldCase {
    unsigned position;  // puts and gets made before, so the held slot is at every ring index
    First first;
};

std::string heldName(const HeldCase &c)
{
    return std::string(c.first == First::drain ? "drainFirst" : "fillFirst") + "_at" +
           std::to_string(c.position);
}

void PrintTo(const HeldCase &c, std::ostream *os)
{
    *os << heldName(c);
}

class HeldSendAtShut : public testing::TestWithParam<HeldCase> {};

// A: stored before; B: held between its slot and its fill; C (high) and D (low): stored behind
// it. The queue is shut. Drained first, the drain returns at once with A, C, D, passing B,
// whose send then gives B back (1): nothing is left, and the queue, opened again, passes its
// elements in order through every slot, B never among them. Filled first, B's send stored it
// (0) and the drain takes A, B, C, D.
TEST_P(HeldSendAtShut, TheDrainNeverWaitsAndTheElementIsTakenOrGivenBackOnce)
{
    const HeldCase c = GetParam();
    Queue q(qinit(ringSlots, ringSlots));
    ASSERT_NE(q, nullptr);
    QEl e;
    for (unsigned i = 0; i < c.position; ++i) {
        e = el(100 + i);
        ASSERT_EQ(0, qsend_hp(q.get(), &e));
        ASSERT_EQ(0, qrecv(q.get(), &e));
    }
    QEl a = el(1), cEl = el(3), d = el(4);
    ASSERT_EQ(0, qsend_hp(q.get(), &a));
    HeldSend b(q.get(), el(2), true);
    ASSERT_EQ(0, qsend_hp(q.get(), &cEl));
    ASSERT_EQ(0, qsend(q.get(), &d));
    ASSERT_EQ(0, qshut(q.get(), 1));

    bool returned = false;
    if (c.first == First::drain) {
        std::vector<uintptr_t> got = drain(q.get(), &returned);
        ASSERT_TRUE(returned) << "the drain waits for the held send";
        EXPECT_EQ(got, (std::vector<uintptr_t>{1, 3, 4}));
        EXPECT_EQ(0u, qheld(q.get()).stored);
        EXPECT_EQ(1, b.finish()) << "the held send gives its element back";
        EXPECT_EQ(0u, qheld(q.get()).stored);
        EXPECT_EQ(1, qshut(q.get(), 0));
        for (uintptr_t i = 0; i < 2 * ringSlots; ++i) {
            e = el(200 + i);
            ASSERT_EQ(0, qsend_hp(q.get(), &e)) << "round " << i;
            e = untouched;
            ASSERT_EQ(0, qrecv_timeout(q.get(), &e, 0)) << "round " << i;
            EXPECT_EQ(el(200 + i), e);
        }
    } else {
        EXPECT_EQ(0, b.finish()) << "a send that had its slot before the shut stores";
        std::vector<uintptr_t> got = drain(q.get(), &returned);
        ASSERT_TRUE(returned);
        EXPECT_EQ(got, (std::vector<uintptr_t>{1, 2, 3, 4}));
    }
    EXPECT_EQ(0u, qheld(q.get()).stored);
}

std::vector<HeldCase> heldCases()
{
    std::vector<HeldCase> cases;
    for (First first : {First::drain, First::fill})
        for (unsigned pos = 0; pos < 2 * ringSlots; ++pos)
            cases.push_back({pos, first});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPosition, HeldSendAtShut, testing::ValuesIn(heldCases()),
                         [](const testing::TestParamInfo<HeldCase> &info) {
                             return heldName(info.param);
                         });

// ---- a receive starved through a shut

constexpr int starvedPriority = 10;  // the receive that waits at the shut
constexpr int shutterPriority = 20;  // the thread that shuts and goes on, on the same processor
constexpr int runs = 100;
constexpr int waitMs = 5000;  // a receive of the shutting thread, ended by the element sent

// What the shutting thread does after the shut, while the starved receive cannot run; it
// returns the elements it received. The starved receive runs once it waits or ends.
struct AfterShut {
    const char *name;
    std::function<std::vector<uintptr_t>(MsgQ)> script;
    std::vector<uintptr_t> gets;  // what the shutting thread receives
    std::vector<uintptr_t> left;  // what the queue holds at the end
};

void PrintTo(const AfterShut &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uintptr_t sentLater = 7;    // sent by the test once the starved receive returned
constexpr uintptr_t sentByShutter = 8;

std::vector<uintptr_t> waitOnce(MsgQ q)
{
    QEl e = untouched;
    if (0 == qrecv_timeout(q, &e, waitMs))
        return {reinterpret_cast<uintptr_t>(e)};
    return {};
}

void sendOne(MsgQ q, uintptr_t n)
{
    QEl e = el(n);
    EXPECT_EQ(0, qsend(q, &e));
}

const AfterShut afterShut[] = {
    {"reopenThenReceive",
     [](MsgQ q) {
         qshut(q, 0);
         return waitOnce(q);
     },
     {sentLater}, {}},
    {"reopenThenSend",
     [](MsgQ q) {
         qshut(q, 0);
         sendOne(q, sentByShutter);
         return std::vector<uintptr_t>{};
     },
     {}, {sentByShutter}},
    {"reopenSendReceiveThenReceive",
     [](MsgQ q) {
         qshut(q, 0);
         sendOne(q, sentByShutter);
         std::vector<uintptr_t> got = waitOnce(q);
         std::vector<uintptr_t> more = waitOnce(q);
         got.insert(got.end(), more.begin(), more.end());
         return got;
     },
     {sentByShutter, sentLater}, {}},
    {"receiveWhileShutThenReopenAndReceive",
     [](MsgQ q) {
         QEl e = untouched;
         EXPECT_EQ(-1, qrecv(q, &e));
         qshut(q, 0);
         return waitOnce(q);
     },
     {sentLater}, {}},
};

class StarvedReceive : public testing::TestWithParam<AfterShut> {};

// The receive waits; a higher-priority thread on its processor shuts the queue and carries on
// (its script) before the receive can run. The receive returns -1 once, in every run, with
// nothing taken; what the other thread receives and what the queue keeps are exactly what was
// sent after the shut.
TEST_P(StarvedReceive, ReturnsMinusOnceWhateverRunsFirstAfterTheShut)
{
    if (const char *why = testsupport::realTimeRefused())
        GTEST_SKIP() << why;
    const AfterShut &c = GetParam();
    const int cpu = testsupport::firstCpu();
    Queue q(qinit(4, 4));
    ASSERT_NE(q, nullptr);
    for (int run = 0; run < runs; ++run) {
        std::atomic<int> starvedRc{1};
        QEl starvedEl = untouched;
        std::thread starved = testsupport::pinnedThread(cpu, starvedPriority, [&] {
            starvedRc = qrecv(q.get(), &starvedEl);
        });
        ASSERT_TRUE(eventually([&] { return qsleeping(q.get()) == 1; })) << "run " << run;
        std::vector<uintptr_t> gets;
        std::thread shutter = testsupport::pinnedThread(cpu, shutterPriority, [&] {
            qshut(q.get(), 1);
            gets = c.script(q.get());
        });
        bool returned = eventually([&] { return starvedRc != 1; }, 10.0);
        if (!returned) {
            qshut(q.get(), 1);  // let both go, then fail
            qshut(q.get(), 0);
        }
        if (!c.gets.empty() && c.gets.back() == sentLater)
            sendOne(q.get(), sentLater);
        shutter.join();
        starved.join();
        ASSERT_TRUE(returned) << "run " << run << ": the starved receive slept on";
        ASSERT_EQ(-1, starvedRc.load()) << "run " << run;
        ASSERT_EQ(untouched, starvedEl) << "run " << run;
        ASSERT_EQ(c.gets, gets) << "run " << run;
        std::vector<uintptr_t> left;
        QEl e;
        while (0 == qrecv_timeout(q.get(), &e, 0))
            left.push_back(reinterpret_cast<uintptr_t>(e));
        ASSERT_EQ(c.left, left) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, StarvedReceive, testing::ValuesIn(afterShut),
                         [](const testing::TestParamInfo<AfterShut> &info) {
                             return info.param.name;
                         });

}  // namespace
