// Tests of the two-priority message queue and its FIFOs: capacity, order across the wrap,
// priority, blocking and timed receives, signals, failures at creation, many threads.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "faults.h"
#include "msgQ.h"
#include "msgQPriv.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Distinct, non-null elements numbered from 1.
QEl el(uintptr_t i)
{
    return reinterpret_cast<QEl>(i);
}

uintptr_t num(QEl e)
{
    return reinterpret_cast<uintptr_t>(e);
}

const QEl untouched = el(0xdead);

struct QueueDeleter {
    void operator()(MsgQ q) const { qfini(q); }
};
using Queue = std::unique_ptr<QRec_, QueueDeleter>;

Queue makeQueue(unsigned lsz, unsigned hsz)
{
    Queue q(qinit(lsz, hsz));
    EXPECT_NE(q, nullptr);
    return q;
}

// Runs one receive in a thread of its own, so the test can watch it block, signal it, and
// see what it returned.
class Receiver {
public:
    explicit Receiver(std::function<int(QEl *)> recv)
        : thread_([this, recv] {
              rval_ = recv(&el_);
              done_ = true;
          })
    {
    }
    ~Receiver()
    {
        if (done_) {
            thread_.join();
        } else {
            ADD_FAILURE() << "receiver still blocked";
            thread_.detach();
        }
    }
    bool done() const { return done_; }
    bool finishesWithin(double seconds) const
    {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done_ && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done_;
    }
    pthread_t handle() { return thread_.native_handle(); }
    int rval() const { return rval_; }
    QEl el() const { return el_; }

private:
    QEl el_ = untouched;
    int rval_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// ---- one bounded lane: a bare FIFO, or the low or the high priority of a queue

enum class Kind { fifo, low, high };

struct LaneCase {
    Kind kind;
    unsigned sz;
};

std::string laneName(const testing::TestParamInfo<LaneCase> &info)
{
    static const char *const kinds[] = {"fifo", "low", "high"};
    return std::string(kinds[static_cast<int>(info.param.kind)]) + std::to_string(info.param.sz);
}

class Lane {
public:
    explicit Lane(const LaneCase &c) : kind_(c.kind)
    {
        if (kind_ == Kind::fifo)
            fifo_ = fini(c.sz);
        else
            queue_ = makeQueue(kind_ == Kind::low ? c.sz : 1, kind_ == Kind::high ? c.sz : 1);
    }
    ~Lane() { free(fifo_); }
    bool made() const { return fifo_ || queue_; }

    int put(QEl e)
    {
        switch (kind_) {
        case Kind::fifo: return fput(fifo_, &e);
        case Kind::low: return qsend(queue_.get(), &e);
        case Kind::high: return qsend_hp(queue_.get(), &e);
        }
        return -1;
    }
    // Takes an element that is there (a queue waits for it).
    int take(QEl *e) { return fifo_ ? fget(fifo_, e) : qrecv(queue_.get(), e); }
    // Takes an element without waiting for one.
    int poll(QEl *e) { return fifo_ ? fget(fifo_, e) : qrecv_timeout(queue_.get(), e, 0); }

private:
    Kind kind_;
    Fifo fifo_ = nullptr;
    Queue queue_;
};

class LaneTest : public testing::TestWithParam<LaneCase> {};

TEST_P(LaneTest, HoldsCapacityThenRefusesAndKeepsWhatItHas)
{
    Lane lane(GetParam());
    ASSERT_TRUE(lane.made());
    const unsigned sz = GetParam().sz;
    for (unsigned i = 1; i <= sz; i++)
        ASSERT_EQ(lane.put(el(i)), 0) << "put " << i;
    EXPECT_EQ(lane.put(el(sz + 1)), -1);
    EXPECT_EQ(lane.put(el(sz + 2)), -1);
    for (unsigned i = 1; i <= sz; i++) {
        QEl e = untouched;
        ASSERT_EQ(lane.take(&e), 0);
        EXPECT_EQ(num(e), i);
    }
    QEl e = untouched;
    EXPECT_EQ(lane.poll(&e), -1);
    EXPECT_EQ(e, untouched);
}

TEST_P(LaneTest, KeepsOrderAcrossTheWrapRoundAfterRound)
{
    Lane lane(GetParam());
    ASSERT_TRUE(lane.made());
    const unsigned sz = GetParam().sz;
    uintptr_t next_in = 1;
    uintptr_t next_out = 1;
    // Batches of 1..sz elements move the head and tail over every slot many times.
    for (unsigned round = 0; round < 7 * sz; round++) {
        unsigned batch = 1 + round % sz;
        for (unsigned i = 0; i < batch; i++)
            ASSERT_EQ(lane.put(el(next_in++)), 0);
        for (unsigned i = 0; i < batch; i++) {
            QEl e = untouched;
            ASSERT_EQ(lane.take(&e), 0);
            ASSERT_EQ(num(e), next_out++) << "round " << round;
        }
    }
    QEl e = untouched;
    EXPECT_EQ(lane.poll(&e), -1);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneTest,
                         testing::Values(LaneCase{Kind::fifo, 0}, LaneCase{Kind::fifo, 1},
                                         LaneCase{Kind::fifo, 5}, LaneCase{Kind::low, 0},
                                         LaneCase{Kind::low, 1}, LaneCase{Kind::low, 62},
                                         LaneCase{Kind::high, 0}, LaneCase{Kind::high, 3},
                                         LaneCase{Kind::high, 62}),
                         laneName);

TEST(Fifo, GetOnEmptyLeavesTheElementAlone)
{
    Fifo f = fini(2);
    ASSERT_NE(f, nullptr);
    QEl e = untouched;
    EXPECT_EQ(fget(f, &e), -1);
    EXPECT_EQ(e, untouched);
    ASSERT_EQ(fput(f, &e), 0);
    QEl out = nullptr;
    EXPECT_EQ(fget(f, &out), 0);
    EXPECT_EQ(fget(f, &out), -1);
    EXPECT_EQ(out, untouched);
    free(f);
}

// ---- scripts of puts ("L7": qsend, "H7": qsend_hp; lower case: the put is refused) and
// receives (">7": expects 7)

void runScript(MsgQ q, const char *text)
{
    std::istringstream script(text);
    std::string step;
    while (script >> step) {
        QEl e = el(std::stoul(step.substr(1)));
        switch (step[0]) {
        case 'L': ASSERT_EQ(qsend(q, &e), 0) << step; break;
        case 'H': ASSERT_EQ(qsend_hp(q, &e), 0) << step; break;
        case 'l': ASSERT_EQ(qsend(q, &e), -1) << step; break;
        case 'h': ASSERT_EQ(qsend_hp(q, &e), -1) << step; break;
        case '>': {
            QEl got = untouched;
            ASSERT_EQ(qrecv(q, &got), 0);
            EXPECT_EQ(got, e) << step;
            break;
        }
        default: FAIL() << "bad step " << step;
        }
    }
}

class Priority : public testing::TestWithParam<const char *> {};

TEST_P(Priority, HighFirstThenEachPriorityInOrder)
{
    Queue q = makeQueue(8, 8);
    runScript(q.get(), GetParam());
    QEl e = untouched;
    EXPECT_EQ(qrecv_timeout(q.get(), &e, 0), -1);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Priority,
                         testing::Values("L1 L2 H3 >3 >1 >2",
                                         "H1 L2 H3 L4 >1 >3 >2 >4",
                                         "L1 L2 >1 H3 >3 >2",
                                         "L1 L2 L3 L4 H5 H6 >5 L7 >6 >1 H8 >8 >2 >3 >4 >7"));

// The usage figures after a script on a queue of 4 low and 3 high-priority slots, and the
// elements a visit finds, in the order they will be received.
struct UsageCase {
    const char *script;
    unsigned hpHeld, lpHeld, hpHigh, lpHigh;
    const char *visited;
};
const UsageCase usageCases[] = {
    {"", 0, 0, 0, 0, ""},
    {"L1 L2 H3", 1, 2, 1, 2, "312"},
    {"L1 L2 H3 >3 >1 >2", 0, 0, 1, 2, ""},
    {"H1 H2 H3 h4 >1 >2 >3 H4", 1, 0, 3, 0, "4"},
    {"L1 L2 L3 L4 l5 >1 L6", 0, 4, 0, 4, "2346"},
};

void noteVisit(QEl e, void *arg)
{
    *static_cast<std::string *>(arg) += std::to_string(num(e));
}

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, CountsWhatIsHeldAndTheMostEverHeldAndVisitsItInOrder)
{
    const UsageCase &c = GetParam();
    Queue q = makeQueue(4, 3);
    runScript(q.get(), c.script);
    QUsageRec u;
    qusage(q.get(), &u);
    EXPECT_EQ(c.hpHeld, u.hpHeld);
    EXPECT_EQ(c.lpHeld, u.lpHeld);
    EXPECT_EQ(c.hpHigh, u.hpHigh);
    EXPECT_EQ(c.lpHigh, u.lpHigh);
    EXPECT_EQ(3u, u.hpSize);
    EXPECT_EQ(4u, u.lpSize);
    std::string visited;
    qvisit(q.get(), noteVisit, &visited);
    EXPECT_EQ(c.visited, visited);
}

INSTANTIATE_TEST_SUITE_P(Scripts, Usage, testing::ValuesIn(usageCases));

// ---- blocking and timed receives

TEST(Receive, OnAQueueWhosePutsWereAllRefusedBlocksUntilAPutSucceeds)
{
    Queue q = makeQueue(0, 1);
    Receiver r([&](QEl *e) { return qrecv(q.get(), e); });
    QEl refused = el(1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(qsend(q.get(), &refused), -1);
    EXPECT_FALSE(r.finishesWithin(0.1));
    QEl e = el(2);
    ASSERT_EQ(qsend_hp(q.get(), &e), 0);
    ASSERT_TRUE(r.finishesWithin(10));
    EXPECT_EQ(r.rval(), 0);
    EXPECT_EQ(r.el(), el(2));
}

TEST(Receive, OnAZeroCapacityQueueWaitsItsTimeAndFindsNothing)
{
    Queue q = makeQueue(0, 0);
    QEl e = el(1);
    EXPECT_EQ(qsend(q.get(), &e), -1);
    EXPECT_EQ(qsend_hp(q.get(), &e), -1);
    QEl out = untouched;
    EXPECT_EQ(qrecv_timeout(q.get(), &out, 50), -1);
    EXPECT_EQ(out, untouched);
}

struct TimedCase {
    int timeout_ms;
    bool present;  // an element is queued before the call
};

class TimedReceive : public testing::TestWithParam<TimedCase> {};

TEST_P(TimedReceive, ReturnsAnElementOrMinusOneAfterTheWholeWait)
{
    const TimedCase c = GetParam();
    Queue q = makeQueue(2, 2);
    if (c.present) {
        QEl e = el(5);
        ASSERT_EQ(qsend(q.get(), &e), 0);
    }
    QEl out = untouched;
    auto start = Clock::now();
    int rval = qrecv_timeout(q.get(), &out, c.timeout_ms);
    Millis waited = Clock::now() - start;
    if (c.present) {
        EXPECT_EQ(rval, 0);
        EXPECT_EQ(out, el(5));
    } else {
        EXPECT_EQ(rval, -1);
        EXPECT_EQ(out, untouched);
        EXPECT_GE(waited.count(), c.timeout_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedReceive,
                         testing::Values(TimedCase{0, false}, TimedCase{50, false},
                                         TimedCase{1100, false}, TimedCase{0, true},
                                         TimedCase{50, true}));

// ---- signals: SIGUSR1 with a handler installed without SA_RESTART, as the library uses it

std::atomic<int> signalsCaught{0};

void onSignal(int)
{
    signalsCaught++;
}

class Signals : public testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &saved_), 0);
        signalsCaught = 0;
    }
    void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

    // Signals the receiver for a while; it must still be waiting afterwards.
    void pester(Receiver &r)
    {
        for (int i = 0; i < 50 && !r.done(); i++) {
            pthread_kill(r.handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(r.done()) << "a signal ended the wait";
    }

    // After the receiver is done: the signals did reach it (a thread sanitizer may hold a
    // handler back until the wait returns).
    static void expectSignalsCaught() { EXPECT_GT(signalsCaught.load(), 0); }

    struct sigaction saved_ = {};
};

struct BlockingCase {
    const char *name;
    int (*recv)(MsgQ q, QEl *e_p);
};

void PrintTo(const BlockingCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignalledReceive : public Signals, public testing::WithParamInterface<BlockingCase> {};

TEST_P(SignalledReceive, KeepsWaitingAndReturnsTheElementPutLater)
{
    Queue q = makeQueue(2, 2);
    Receiver r([&](QEl *e) { return GetParam().recv(q.get(), e); });
    pester(r);
    QEl e = el(7);
    ASSERT_EQ(qsend(q.get(), &e), 0);
    ASSERT_TRUE(r.finishesWithin(10));
    EXPECT_EQ(r.rval(), 0);
    EXPECT_EQ(r.el(), el(7));
    expectSignalsCaught();
}

INSTANTIATE_TEST_SUITE_P(
    Receives, SignalledReceive,
    testing::Values(BlockingCase{"qrecv", qrecv},
                    BlockingCase{"timeoutLong",
                                 [](MsgQ q, QEl *e) { return qrecv_timeout(q, e, 60000); }},
                    BlockingCase{"timeoutNegative",
                                 [](MsgQ q, QEl *e) { return qrecv_timeout(q, e, -1); }}),
    [](const testing::TestParamInfo<BlockingCase> &info) { return info.param.name; });

TEST_F(Signals, TimedReceiveStillWaitsItsWholeTime)
{
    Queue q = makeQueue(2, 2);
    constexpr int timeout_ms = 300;
    Millis waited{};
    Receiver r([&](QEl *e) {
        auto start = Clock::now();
        int rval = qrecv_timeout(q.get(), e, timeout_ms);
        waited = Clock::now() - start;
        return rval;
    });
    pester(r);
    ASSERT_TRUE(r.finishesWithin(10));
    EXPECT_EQ(r.rval(), -1);
    EXPECT_EQ(r.el(), untouched);
    EXPECT_GE(waited.count(), timeout_ms);
    expectSignalsCaught();
}

// ---- shutting a queue

// Receives that wait when the queue is shut return -1, whatever kind of wait they are in.
TEST(Shut, WakesEveryWaitingReceiveAndRefusesSends)
{
    Queue q = makeQueue(2, 2);
    std::vector<std::unique_ptr<Receiver>> waiting;
    for (int timeout : {-1, -1, 60000})
        waiting.push_back(std::make_unique<Receiver>(
            [&, timeout](QEl *e) { return qrecv_timeout(q.get(), e, timeout); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all three now wait
    EXPECT_EQ(qshut(q.get(), 1), 0);
    for (auto &r : waiting) {
        ASSERT_TRUE(r->finishesWithin(10));
        EXPECT_EQ(r->rval(), -1);
        EXPECT_EQ(r->el(), untouched);
    }
    QEl e = el(1);
    EXPECT_EQ(qsend(q.get(), &e), -1);
    EXPECT_EQ(qsend_hp(q.get(), &e), -1);
    QHeld held = qheld(q.get());
    EXPECT_EQ(held.stored, 0u);
    EXPECT_EQ(held.ready, 0);
}

// A shut queue still gives what it held, without waiting; opened again it works as before.
TEST(Shut, ReceivesTakeWhatIsHeldWithoutWaitingUntilOpenedAgain)
{
    Queue q = makeQueue(2, 2);
    QEl low = el(1), high = el(2);
    ASSERT_EQ(qsend(q.get(), &low), 0);
    ASSERT_EQ(qsend_hp(q.get(), &high), 0);
    EXPECT_EQ(qshut(q.get(), 1), 0);
    EXPECT_EQ(qshut(q.get(), 1), 1);
    QEl out = untouched;
    EXPECT_EQ(qrecv(q.get(), &out), 0);
    EXPECT_EQ(out, el(2));
    EXPECT_EQ(qrecv_timeout(q.get(), &out, 60000), 0);
    EXPECT_EQ(out, el(1));
    out = untouched;
    EXPECT_EQ(qrecv(q.get(), &out), -1);
    EXPECT_EQ(qrecv_timeout(q.get(), &out, 60000), -1);
    EXPECT_EQ(out, untouched);

    EXPECT_EQ(qshut(q.get(), 0), 1);
    Receiver r([&](QEl *e) { return qrecv(q.get(), e); });
    EXPECT_FALSE(r.finishesWithin(0.05));
    QEl later = el(3);
    ASSERT_EQ(qsend(q.get(), &later), 0);
    ASSERT_TRUE(r.finishesWithin(10));
    EXPECT_EQ(r.rval(), 0);
    EXPECT_EQ(r.el(), el(3));
}

// Shut and opened again over and over while producers and receivers run: every element a send
// stored is received exactly once, the receivers never hang, and the count matches at the end.
TEST(Shut, RepeatedShutsLoseNothingAndLeaveTheCountRight)
{
    constexpr unsigned producers = 2;
    constexpr unsigned consumers = 3;
    constexpr uintptr_t perProducer = 20000;
    Queue q = makeQueue(8, 8);
    std::atomic<bool> done{false};
    std::vector<std::vector<uintptr_t>> stored(producers), got(consumers + 1);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < consumers; c++)
        threads.emplace_back([&, c] {
            QEl e;
            while (!done)
                if (0 == qrecv_timeout(q.get(), &e, c == 0 ? -1 : 1 + c))
                    got[c].push_back(num(e));
        });
    for (unsigned p = 0; p < producers; p++)
        threads.emplace_back([&, p] {
            for (uintptr_t i = 0; i < perProducer; i++) {
                QEl e = el(1 + p * perProducer + i);
                // The last one is sent until it is stored: on a loaded machine the shutter may
                // have kept the queue shut through every other send.
                bool last = i + 1 == perProducer;
                int rc;
                while (0 != (rc = (i % 2 ? qsend : qsend_hp)(q.get(), &e)) && last)
                    std::this_thread::yield();
                if (0 == rc)
                    stored[p].push_back(num(e));
            }
        });
    std::thread shutter([&] {
        while (!done) {
            qshut(q.get(), 1);
            QEl e;
            while (0 == qrecv_timeout(q.get(), &e, 0))
                got[consumers].push_back(num(e));
            qshut(q.get(), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (unsigned p = 0; p < producers; p++)
        threads[consumers + p].join();
    done = true;
    shutter.join();
    qshut(q.get(), 1);  // wakes a receiver still waiting
    for (unsigned c = 0; c < consumers; c++)
        threads[c].join();
    QEl e;
    while (0 == qrecv_timeout(q.get(), &e, 0))
        got[consumers].push_back(num(e));

    std::vector<int> seen(producers * perProducer + 1, 0);
    size_t nStored = 0;
    for (const auto &list : stored)
        for (uintptr_t n : list)
            seen.at(n)++, nStored++;
    for (const auto &list : got)
        for (uintptr_t n : list)
            seen.at(n)--;
    for (uintptr_t n = 1; n < seen.size(); n++)
        ASSERT_EQ(seen[n], 0) << "element " << n;
    EXPECT_GT(nStored, 0u);
    QHeld left = qheld(q.get());
    EXPECT_EQ(left.stored, 0u);
    EXPECT_EQ(left.ready, 0);
}

// A receive waiting when the queue is shut returns -1 even when the queue is opened again
// before it ran; the next receive on the open queue waits for an element, as often as it is
// tried, and never returns empty-handed.
TEST(Shut, AReceiveWaitingAcrossAShutAndAReopenReturnsOnceAndTheNextOneWaits)
{
    Queue q = makeQueue(2, 2);
    for (int round = 0; round < 20; ++round) {
        Receiver waiting([&](QEl *e) { return qrecv(q.get(), e); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (qsleeping(q.get()) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(1u, qsleeping(q.get())) << "the receive never waited";
        qshut(q.get(), 1);
        qshut(q.get(), 0);
        ASSERT_TRUE(waiting.finishesWithin(10));
        EXPECT_EQ(waiting.rval(), -1);
        EXPECT_EQ(waiting.el(), untouched);
        Receiver next([&](QEl *e) { return qrecv(q.get(), e); });
        EXPECT_FALSE(next.finishesWithin(0.02));
        QEl e = el(round + 1);
        ASSERT_EQ(qsend(q.get(), &e), 0);
        ASSERT_TRUE(next.finishesWithin(10));
        EXPECT_EQ(next.rval(), 0);
        EXPECT_EQ(next.el(), el(round + 1));
    }
}

// Many producers on both priorities against one receiver, with the queue shut, emptied and
// opened again over and over in between: right after each emptying the queue holds nothing,
// every element stored is received or taken by the emptying exactly once, and the receiver
// gets each producer's elements of one priority in the order they were sent.
TEST(Shut, ManyProducersAgainstOneReceiverWithShutsInBetween)
{
    constexpr unsigned producers = 8;
    constexpr unsigned minShuts = 300;     // producers send until there were as many shuts
    constexpr uintptr_t span = 1 << 20;  // element numbers: producer * span + i + 1
    Queue q = makeQueue(16, 16);
    std::atomic<bool> sent{false}, done{false}, receivedAny{false};
    std::vector<std::vector<uintptr_t>> stored(producers);
    std::vector<uintptr_t> received, drained;
    std::atomic<unsigned> shuts{0};
    std::thread receiver([&] {
        QEl e;
        while (!done)
            if (0 == qrecv(q.get(), &e)) {
                received.push_back(num(e));
                receivedAny = true;
            }
    });
    // Each producer numbers the elements it stored, and goes on until both the shuts and the
    // receiver have had their turn: on a crowded machine the threads' turns, not a count of
    // tries, decide when that is.
    std::vector<std::thread> sending;
    for (unsigned p = 0; p < producers; p++)
        sending.emplace_back([&, p] {
            for (uintptr_t i = 0; i + 1 < span && (shuts < minShuts || !receivedAny);) {
                QEl e = el(p * span + i + 1);
                if (0 == (i % 3 ? qsend : qsend_hp)(q.get(), &e)) {
                    stored[p].push_back(num(e));
                    i++;
                }
            }
        });
    unsigned leftBehind = 0;
    std::thread shutter([&] {
        while (!sent) {
            qshut(q.get(), 1);
            QEl e;
            while (0 == qtake(q.get(), &e))
                drained.push_back(num(e));
            leftBehind += qheld(q.get()).stored != 0;
            ++shuts;
            qshut(q.get(), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (auto &t : sending)
        t.join();
    sent = true;
    shutter.join();
    done = true;
    qshut(q.get(), 1);  // ends the receiver's wait
    receiver.join();
    QEl e;
    while (0 == qtake(q.get(), &e))
        drained.push_back(num(e));

    EXPECT_EQ(leftBehind, 0u) << "of " << shuts.load() << " shuts";
    std::vector<int> seen(producers * span + 1, 0);
    for (const auto &list : stored)
        for (uintptr_t n : list)
            seen.at(n)++;
    for (const auto *list : {&received, &drained})
        for (uintptr_t n : *list)
            seen.at(n)--;
    for (uintptr_t n = 1; n < seen.size(); n++)
        ASSERT_EQ(seen[n], 0) << "element " << n;
    std::vector<uintptr_t> last(2 * producers, 0);
    for (uintptr_t n : received) {
        uintptr_t i = (n - 1) % span;
        uintptr_t lane = (n - 1) / span * 2 + (i % 3 ? 1 : 0);
        ASSERT_LT(last[lane], n) << "element " << n << " after " << last[lane];
        last[lane] = n;
    }
    EXPECT_GT(received.size(), 0u);
}

// A shut's take meets a put that claimed its slot before the shut and has not filled it. With
// both on one processor and the taker at the higher real-time priority, the take must not wait
// for the producer (a yield there never lets a lower priority run): it passes the slot and
// returns, and the put then takes its element back.
TEST(Shut, ATakeDoesNotWaitForALowerPriorityPutInFlightOnOneProcessor)
{
    constexpr int producerPriority = 10, takerPriority = 20;
    constexpr double limitSeconds = 10;
    if (geteuid() != 0)
        GTEST_SKIP() << "real-time priorities need root";
    cpu_set_t mine, one;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &one);
            break;
        }
    auto realTimeOn = [&](int priority) {
        sched_param p{};
        p.sched_priority = priority;
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
               pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    };
    Queue q = makeQueue(2, 2);
    sem_t claimed;
    ASSERT_EQ(0, sem_init(&claimed, 0, 0));
    std::atomic<bool> realTime{true}, takerOn{false};
    int sent = -1;
    Receiver taker([&](QEl *e) {
        realTime = realTime && realTimeOn(takerPriority);
        takerOn = true;  // from here the producer runs on this processor only while we wait
        while (sem_wait(&claimed) != 0) {
        }
        qshut(q.get(), 1);
        return qtake(q.get(), e);
    });
    while (!takerOn)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread producer([&] {
        realTime = realTime && realTimeOn(producerPriority);
        QEl e = el(1);
        // Between the claim and the store: wakes the taker, which takes this processor at once.
        sent = qsendCounted(q.get(), &e, 1, [](void *s) { sem_post(static_cast<sem_t *>(s)); },
                            &claimed);
    });
    if (!taker.finishesWithin(limitSeconds)) {
        // The taker keeps the processor for ever: nothing else of this process can be trusted.
        fprintf(stderr, "FAILED: a take on a shut queue still waits for the put after %.0f s\n",
                limitSeconds);
        _exit(1);
    }
    producer.join();
    sem_destroy(&claimed);
    ASSERT_TRUE(realTime) << "could not run at real-time priorities on one processor";
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(taker.rval(), -1);
}

// ---- creation and destruction

TEST(Queue, FiniOfNullDoesNothing)
{
    qfini(nullptr);
}

struct CreationCase {
    const char *name;
    faults::Plan plan;
    bool made;
};

void PrintTo(const CreationCase &c, std::ostream *os)
{
    *os << c.name;
}

class Creation : public testing::TestWithParam<CreationCase> {};

TEST_P(Creation, FailsAtAnyStepWithoutLeavingAnythingBehind)
{
    const CreationCase c = GetParam();
    testsupport::OutputCapture capture;
    faults::arm(c.plan);
    MsgQ q = qinit(4, 4);
    int blocks = faults::liveBlocks();
    int mutexes = faults::liveMutexes();
    qfini(q);
    faults::disarm();

    EXPECT_EQ(q != nullptr, c.made);
    if (c.made) {
        EXPECT_EQ(blocks, 3) << "the record and one block per FIFO";
        EXPECT_EQ(mutexes, 1);
    } else {
        EXPECT_EQ(blocks, 0);
        EXPECT_EQ(mutexes, 0);
    }
    EXPECT_EQ(faults::liveBlocks(), 0);
    EXPECT_EQ(faults::liveMutexes(), 0);
    EXPECT_EQ(capture.errlogText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Creation,
    testing::Values(CreationCase{"healthy", {}, true},
                    CreationCase{"record", {.failMalloc = 1}, false},
                    CreationCase{"lowFifo", {.failMalloc = 2}, false},
                    CreationCase{"highFifo", {.failMalloc = 3}, false},
                    CreationCase{"mutex", {.failMutex = true}, false}),
    [](const testing::TestParamInfo<CreationCase> &info) { return info.param.name; });

// ---- many threads

// A producer that finds its FIFO full tries again until the element is stored.
void putUntilStored(MsgQ q, QEl e, int (*send)(MsgQ, QEl *))
{
    while (0 != send(q, &e))
        std::this_thread::yield();
}

TEST(Queue, ManyProducersAndConsumersPassEveryElementExactlyOnce)
{
    constexpr unsigned producers = 3;
    constexpr unsigned consumers = 3;
    constexpr uintptr_t perProducer = 20000;
    Queue q = makeQueue(16, 16);

    std::vector<std::vector<uintptr_t>> got(consumers);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < consumers; c++) {
        threads.emplace_back([&, c] {
            QEl e;
            while (0 == qrecv(q.get(), &e) && e != nullptr)
                got[c].push_back(num(e));
        });
    }
    auto putAll = [&](QEl e, int (*send)(MsgQ, QEl *)) { putUntilStored(q.get(), e, send); };
    std::vector<std::thread> sending;
    for (unsigned p = 0; p < producers; p++) {
        sending.emplace_back([&, p] {
            for (uintptr_t i = 0; i < perProducer; i++)
                putAll(el(1 + p * perProducer + i), i % 2 ? qsend : qsend_hp);
        });
    }
    for (auto &t : sending)
        t.join();
    // Every real element went in before these, so each consumer stops after the last.
    for (unsigned c = 0; c < consumers; c++)
        putAll(nullptr, qsend);
    for (auto &t : threads)
        t.join();

    std::vector<int> seen(producers * perProducer + 1, 0);
    for (const auto &list : got)
        for (uintptr_t n : list)
            seen.at(n)++;
    for (uintptr_t n = 1; n < seen.size(); n++)
        ASSERT_EQ(seen[n], 1) << "element " << n;
    QEl e = untouched;
    EXPECT_EQ(qrecv_timeout(q.get(), &e, 0), -1);
}

// With producers on both priorities racing receivers (and refused puts on the small FIFOs),
// each receive sees each producer's elements in the order it sent them: each priority is first
// in, first out however the puts and takes interleave. At the end nothing is left.
TEST(Queue, EveryReceiveSeesEachProducersElementsInTheirOrder)
{
    constexpr unsigned producersPerPriority = 2;
    constexpr unsigned consumers = 2;
    constexpr uintptr_t perProducer = 20000;
    constexpr unsigned producers = 2 * producersPerPriority;
    Queue q = makeQueue(4, 4);

    std::vector<std::vector<uintptr_t>> last(consumers, std::vector<uintptr_t>(producers, 0));
    std::vector<unsigned> outOfOrder(consumers, 0), received(consumers, 0);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < consumers; c++) {
        threads.emplace_back([&, c] {
            QEl e;
            while (0 == qrecv(q.get(), &e) && e != nullptr) {
                const uintptr_t v = reinterpret_cast<uintptr_t>(e) - 1;
                const unsigned p = unsigned(v / perProducer);
                const uintptr_t seq = v % perProducer + 1;  // from 1
                outOfOrder[c] += seq <= last[c][p];
                last[c][p] = seq;
                received[c]++;
            }
        });
    }
    std::vector<std::thread> sending;
    for (unsigned p = 0; p < producers; p++) {
        sending.emplace_back([&, p] {
            for (uintptr_t i = 0; i < perProducer; i++)
                putUntilStored(q.get(), el(1 + p * perProducer + i), p % 2 ? qsend : qsend_hp);
        });
    }
    for (auto &t : sending)
        t.join();
    for (unsigned c = 0; c < consumers; c++)
        putUntilStored(q.get(), nullptr, qsend);
    for (auto &t : threads)
        t.join();

    for (unsigned c = 0; c < consumers; c++)
        EXPECT_EQ(0u, outOfOrder[c]) << "receive " << c;
    EXPECT_EQ(producers * perProducer, received[0] + received[1]);
    QHeld left = qheld(q.get());
    EXPECT_EQ(left.stored, 0u);
    EXPECT_EQ(left.ready, 0);
}

}  // namespace

namespace {

// Several receives with timeouts sleep on the same word and are woken together. Each must
// still return once its timeout passes, also after the producers have stopped.
TEST(Queue, ReceivesWithTimeoutsAllReturnWhenTheProducersStop)
{
    constexpr unsigned receivers = 4, producers = 4;
    constexpr uintptr_t perProducer = 20000;
    constexpr int rounds = 20;
    Queue q = makeQueue(8, 8);
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<unsigned> returned{0};
        std::vector<std::thread> receiving;
        for (unsigned r = 0; r < receivers; ++r) {
            receiving.emplace_back([&] {
                QEl e;
                while (!stop)
                    qrecv_timeout(q.get(), &e, 1);
                ++returned;
            });
        }
        std::vector<std::thread> sending;
        for (unsigned p = 0; p < producers; ++p) {
            sending.emplace_back([&, p] {
                for (uintptr_t i = 0; i < perProducer; ++i)
                    putUntilStored(q.get(), el(1 + i), p % 2 ? qsend : qsend_hp);
            });
        }
        for (auto &t : sending)
            t.join();
        stop = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (returned < receivers && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(receivers, returned.load()) << "in round " << round;  // a receive that hangs
        for (auto &t : receiving)
            t.join();
    }
}

}  // namespace
