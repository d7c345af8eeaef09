// Fixture pieces for the fault-injection tests.
// SPDX-License-Identifier: MIT
#include "faults.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <regex>
#include <thread>
#include <gtest/gtest.h>

#include "realTime.h"
#include "sis8300sim.h"
#include "tevraKest.h"

using namespace enginetest;
using sis8300sim::Access;
using sis8300sim::Op;

namespace faulttest {

namespace {
constexpr int patienceMs = 7000;  // longer than the 5 s a thread waits for a free packet

// A lookup that fails marks the test failed but still returns, so callers go on with whatever is
// in n.
streamaccounts::Counts countsOf(const Channel &c)
{
    streamaccounts::Counts n;
    EXPECT_TRUE(streamaccounts::countsOf(static_cast<unsigned>(c.chnl), n));
    return n;
}
}  // namespace

// The two baselines are taken before this host can start a stream, so stopAndAccount() judges only
// what happened since. The channel is kept by reference and must outlive the host.
Host::Host(const Channel &c) : c_(c), since_(c.card->acquisitions()), before_(countsOf(c))
{
    ensureSetup();
    EXPECT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
}

Host::~Host()
{
    freeHeld();
    io_ops.close(1);
}

int Host::start(uint32_t nsamples)
{
    return io_ops.kestIoReq(0, c_.chnl, KESTCMD_STRM, 0, 0, 0, strmCmd(nsamples).data(), nullptr,
                            -1);
}

// Takes over the packet: it goes either to held_, to be freed by freeHeld(), or straight back to
// the library, so the header and data are read before that.
void Host::take(LinkoraPkt p, bool hold)
{
    ++received_;
    const KestReplyRec &r = reply(p);
    EXPECT_EQ(0x02, r.type);
    EXPECT_EQ(c_.chnl, r.chnl);
    // nBytes arrives in network byte order and covers 20 bytes besides the data: for 240 samples
    // it is 1940, leaving 240 * 8 = 1920.
    const size_t bytes = ntohs(r.nBytes) - 20u;
    EXPECT_EQ(c_.digi->count.samples() * 8u, bytes);
    allZero_ += std::all_of(r.data, r.data + bytes, [](uint8_t b) { return b == 0; });
    kinds_.push_back(r.spec[0]);
    if (hold)
        held_.push_back(p);
    else
        io_ops.free(p);
}

bool Host::receive(int n, bool hold, int pauseUs)
{
    for (int i = 0; i < n; ++i) {
        // The timeout applies to each packet, not to the whole call. On a timeout the packets
        // already taken stay counted, and held if asked.
        LinkoraPkt p = recvPkt(patienceMs);
        if (!p)
            return false;
        take(p, hold);
        if (pauseUs)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    return true;
}

bool Host::receiveUntil(const std::function<bool()> &done, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // The short wait lets done() and the deadline be looked at again even when nothing
        // arrives.
        if (LinkoraPkt p = recvPkt(10))
            take(p, false);
    }
    return true;
}

void Host::freeHeld()
{
    for (LinkoraPkt p : held_)
        io_ops.free(p);
    held_.clear();
}

// Stopping comes first, then draining and freeing, since the pool can only be full again once both
// queued and held packets are back. A refused stop returns at once and skips the accounting.
void Host::stopAndAccount()
{
    ASSERT_EQ(0, io_ops.kestIoReq(0, c_.chnl, KESTCMD_STOP, 0, 0, 0,
                                  plainCmd(KESTCMD_STOP).data(), nullptr, -1));
    EXPECT_NE(TevraCommStreaming, streamState(c_.chnl));
    while (LinkoraPkt p = recvPkt(0))
        take(p, false);
    freeHeld();
    streamaccounts::Counts span = streamaccounts::since(countsOf(c_), before_);
    EXPECT_EQ(c_.card->acquisitions() - since_, span.reads);
    EXPECT_EQ(span.reads, span.accounted(static_cast<uint64_t>(received_)));
    EXPECT_EQ(c_.poolSize, freeCount(c_.digi));
    EXPECT_EQ(0u, span.held);
}

void Host::holdWholePool()
{
    ASSERT_EQ(0, start());
    ASSERT_TRUE(receive(c_.poolSize, true));
    // poolWaits is the channel's total, not a difference, so this needs a channel that has never
    // waited for a packet before.
    ASSERT_TRUE(eventually([&] { return statsOf(c_).poolWaits == 1; }));
}

// Three packets prove the stream runs before the fault is set. Clearing the log before injecting
// keeps every injected fault in the count that faulted() takes from it.
void Host::streamThroughFault(const StreamFaultKind &f, int count, int seen)
{
    ASSERT_EQ(0, start());
    ASSERT_TRUE(receive(3));
    c_.card->clearLog();
    c_.card->inject(f.fault, count);
    ASSERT_TRUE(receiveUntil([&] { return faulted(f, *c_.card) >= seen; }));
}

void Host::streamsAgain()
{
    ASSERT_EQ(0, start());
    EXPECT_TRUE(receive(3));
    stopAndAccount();
}

void streamsAndAccounts(const Channel &c)
{
    Host host(c);
    host.streamsAgain();
}

int failedAccesses(const sis8300sim::Card &card, Op op)
{
    int n = 0;
    for (const Access &a : card.log())
        n += a.op == op && a.failed;
    return n;
}

// Short is measured against the default 240 samples, 1920 bytes. A stream started with 64 samples
// reads 512 bytes, so its full reads would count as short too.
int shortReads(const sis8300sim::Card &card)
{
    int n = 0;
    for (const Access &a : card.log())
        n += a.op == Op::Read && !a.failed && a.value < samples * 8;
    return n;
}

// The first field also names the parameterized tests, so it may hold only letters, digits and
// underscores.
const StreamFaultKind shortReadFault{"shortReads", sis8300sim::Fault::ShortRead,
                                     &TevraCommStatsRec::shortReads, 0};
const StreamFaultKind failedReadFault{"failedReads", sis8300sim::Fault::ReadFails,
                                      &TevraCommStatsRec::failedReads, EIO};
const StreamFaultKind refusedArmFault{"refusedArms", sis8300sim::Fault::ArmFails,
                                      &TevraCommStatsRec::refusedArms, 0};

int faulted(const StreamFaultKind &f, const sis8300sim::Card &card)
{
    switch (f.fault) {
    case sis8300sim::Fault::ShortRead: return shortReads(card);
    case sis8300sim::Fault::ArmFails: return failedAccesses(card, Op::Arm);
    default: return failedAccesses(card, Op::Read);
    }
}

std::string repeated(const std::string &line, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += line;
    return out;
}

TevraCommStatsRec statsOf(const Channel &c)
{
    TevraCommStatsRec s;
    EXPECT_EQ(0, tevraCommGetStats(c.chnl, &s));
    return s;
}

std::string literally(const std::string &text)
{
    // Puts a backslash before each special character; $& stands for the matched one. "Config()
    // a.b" becomes "Config\(\) a\.b".
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

sis8300sim::Card *addCard(const std::string &name, const std::string &options)
{
    std::string path = "/dev/sim-" + name;
    EXPECT_EQ(0, sis8300SimAdd(path.c_str(), options.c_str()));
    return sis8300sim::Card::find(path.c_str());
}

// thread_ is the last member declared, so the flags and the count that run() uses exist before the
// thread starts.
StreamReceiver::StreamReceiver(int cpu)
    : thread_(cpu < 0 ? std::thread([this] { run(); })
                      : testsupport::pinnedThread(cpu, 0, [this] { run(); }))
{
}

StreamReceiver::~StreamReceiver()
{
    // After end() the thread is joined or detached, hence no longer joinable, and the socket is
    // not closed a second time here.
    if (thread_.joinable())
        end();
}

void StreamReceiver::run()
{
    while (!done_) {
        if (LinkoraPkt p = io_ops.recv(1, -1)) {
            ++received_;
            io_ops.free(p);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    ended_ = true;
}

bool StreamReceiver::end()
{
    done_ = true;
    io_ops.close(1);
    // join() has no timeout, so ended_ is awaited first; a stuck receive then gives false instead
    // of hanging the test.
    if (!eventually([&] { return ended_.load(); })) {
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

}  // namespace faulttest
