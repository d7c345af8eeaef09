// Throughput of msgQ against libCom's epicsMessageQueue and epicsRingPointer: producers pass
// pointers to one consumer; prints messages per second for each and msgQ's ratios. Threads run
// at the library's priorities (producers as acquisition threads, the consumer as the host's
// receive thread above them), and msgQ's producers use both priorities as an acquisition thread
// cycling through three data kinds does: the first of every three at high priority.
// Usage: msgQBench [--quick]   (--quick: a small count, for a smoke run)
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "benchSupport.h"
#include "epicsMessageQueue.h"
#include "epicsMutex.h"
#include "epicsRingPointer.h"
#include "epicsVersion.h"
#include "msgQ.h"

namespace {

constexpr unsigned capacity = 1024;
constexpr uintptr_t kinds = 3;  // data kinds an acquisition cycles through; kind 0 is urgent

// A real-time thread waiting for another must let the lower priorities on its core run.
void waitALittle()
{
    timespec pause{0, 1000};
    nanosleep(&pause, nullptr);
}

// One way of passing pointers; send may refuse when full (urgent: the first data kind),
// receive waits for one.
class Transport {
public:
    virtual ~Transport() = default;
    virtual bool send(void *p, bool urgent) = 0;
    virtual void *receive() = 0;
};

class MsgQTransport : public Transport {
public:
    MsgQTransport() : q_(qinit(capacity, capacity)) {}
    ~MsgQTransport() override { qfini(q_); }
    bool send(void *p, bool urgent) override { return 0 == (urgent ? qsend_hp : qsend)(q_, &p); }
    void *receive() override
    {
        void *p = nullptr;
        qrecv(q_, &p);
        return p;
    }

private:
    MsgQ q_;
};

class MessageQueueTransport : public Transport {
public:
    MessageQueueTransport() : q_(epicsMessageQueueCreate(capacity, sizeof(void *))) {}
    ~MessageQueueTransport() override { epicsMessageQueueDestroy(q_); }
    bool send(void *p, bool) override { return 0 == epicsMessageQueueTrySend(q_, &p, sizeof p); }
    void *receive() override
    {
        void *p = nullptr;
        epicsMessageQueueReceive(q_, &p, sizeof p);
        return p;
    }

private:
    epicsMessageQueueId q_;
};

// Several producers share a locked ring: libCom's own (a spin lock) from Base 3.15 on, the
// lock-free ring behind a mutex on Base 3.14, which has no locked ring.
#if EPICS_VERSION == 3 && EPICS_REVISION < 15
#define RING_LOCKED_BY_MUTEX
const char *const lockedRing = " (mutex)";
#else
const char *const lockedRing = " (locked)";
#endif

// Never blocks: the consumer yields while the ring is empty.
class RingTransport : public Transport {
public:
#ifdef RING_LOCKED_BY_MUTEX
    explicit RingTransport(bool locked)
        : ring_(epicsRingPointerCreate(capacity)), lock_(locked ? epicsMutexMustCreate() : nullptr)
    {
    }
#else
    explicit RingTransport(bool locked)
        : ring_(locked ? epicsRingPointerLockedCreate(capacity) : epicsRingPointerCreate(capacity))
    {
    }
#endif
    ~RingTransport() override
    {
        epicsRingPointerDelete(ring_);
        if (lock_)
            epicsMutexDestroy(lock_);
    }
    bool send(void *p, bool) override
    {
        if (!lock_)
            return epicsRingPointerPush(ring_, p);
        epicsMutexMustLock(lock_);
        bool stored = epicsRingPointerPush(ring_, p);
        epicsMutexUnlock(lock_);
        return stored;
    }
    void *receive() override
    {
        void *p;
        while (!(p = epicsRingPointerPop(ring_)))
            waitALittle();
        return p;
    }

private:
    epicsRingPointerId ring_;
    epicsMutexId lock_ = nullptr;
};

enum class Kind { msgQ, messageQueue, ring };
const char *const kindNames[] = {"msgQ", "epicsMessageQueue", "epicsRingPointer"};

std::unique_ptr<Transport> make(Kind kind, unsigned producers)
{
    switch (kind) {
    case Kind::msgQ: return std::make_unique<MsgQTransport>();
    case Kind::messageQueue: return std::make_unique<MessageQueueTransport>();
    case Kind::ring: return std::make_unique<RingTransport>(producers > 1);
    }
    return nullptr;
}

// One run: messages per second, or 0 when what arrived is not what was sent.
double run(Kind kind, unsigned producers, uintptr_t count)
{
    auto t = make(kind, producers);
    const uintptr_t each = count / producers;
    const uintptr_t total = each * producers;
    // Blocking start signals: a poller at a higher priority would starve the producers on a
    // machine with as few cores as polling threads.
    bench::Latch ready(producers), go(1);
    uintptr_t sum = 0;

    bench::Thread consumer("msgQRecv", bench::receivePriority, [&] {
        for (uintptr_t i = 0; i < total; i++)
            sum += reinterpret_cast<uintptr_t>(t->receive());
    });
    std::vector<std::unique_ptr<bench::Thread>> senders;
    for (unsigned p = 0; p < producers; p++) {
        senders.push_back(std::make_unique<bench::Thread>("msgQSend", bench::acquisitionPriority, [&, p] {
            ready.count_down();
            go.wait();
            for (uintptr_t i = 1 + p * each; i <= (p + 1) * each; i++)
                while (!t->send(reinterpret_cast<void *>(i), i % kinds == 0))
                    waitALittle();
        }));
    }
    ready.wait();
    auto start = std::chrono::steady_clock::now();
    go.count_down();
    for (auto &s : senders)
        s->join();
    consumer.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return sum == total * (total + 1) / 2 ? total / took.count() : 0;
}

// Best of a few runs, which is the least disturbed by other load on the machine.
double best(Kind kind, unsigned producers, uintptr_t count, int runs)
{
    double rate = 0;
    for (int i = 0; i < runs; i++) {
        double r = run(kind, producers, count);
        if (r == 0)
            return 0;
        rate = std::max(rate, r);
    }
    return rate;
}

bool report(unsigned producers, uintptr_t count, int runs)
{
    std::printf("%u producer%s, 1 consumer, %lu pointers, best of %d\n", producers,
                producers > 1 ? "s" : "", static_cast<unsigned long>(count), runs);
    double rates[3];
    for (Kind kind : {Kind::msgQ, Kind::messageQueue, Kind::ring}) {
        int k = static_cast<int>(kind);
        rates[k] = best(kind, producers, count, runs);
        const char *suffix = kind == Kind::ring ? (producers > 1 ? lockedRing : " (lock-free)") : "";
        if (rates[k] == 0) {
            std::printf("  %s%s: elements lost or corrupted\n", kindNames[k], suffix);
            return false;
        }
        std::printf("  %-20s %10.3f M msg/s%s\n", kindNames[k], rates[k] / 1e6, suffix);
    }
    for (Kind other : {Kind::messageQueue, Kind::ring}) {
        int k = static_cast<int>(other);
        std::printf("  msgQ / %-18s %6.2f\n", kindNames[k], rates[0] / rates[k]);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = bench::quickMode(argc, argv);
    bench::becomeController();
    bench::printMachine("msgQ against libCom's queues: producers at 90, one consumer at 95");
    uintptr_t count = quick ? 20000 : 1000000;
    int runs = quick ? 1 : 3;
    bool ok = true;
    for (unsigned producers : {1u, 4u, 25u})
        ok = report(producers, count, runs) && ok;
    return ok ? 0 : 1;
}
