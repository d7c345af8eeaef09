// The emulated request and stream sockets: open and close rules, receive, priorities, timeouts.
// SPDX-License-Identifier: MIT
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "capture.h"
#include "engine.h"
#include "stopsThread.h"
#include "tevraKest.h"

using namespace enginetest;
using testsupport::OutputCapture;

namespace {

// Exercises the two emulated sockets, descriptor 0 for requests and 1 for the stream, with the
// test itself as the sender: it takes packets from a channel's pool, queues them on sckq and reads
// them back with recv. The stream queue lives from open to close, and packets left in it at close
// return to their pool. Both sockets are shared by the whole process, so each test closes what it
// opened. A recv timeout of -1 waits without limit, 0 only polls, and a positive one is in
// milliseconds.
TEST(Sockets, AnyPortButTheStreamPortOpensTheRequestSocket)
{
    // The list includes both neighbours of the stream port, 14937. The 0 that open returns is the
    // request socket's descriptor, not just a success code.
    for (int port : {0, -1, 1, 14936, 14938, 65535}) {
        EXPECT_EQ(0, io_ops.open(port)) << port;
        EXPECT_EQ(-1, io_ops.open(port)) << port;
        EXPECT_EQ(0, io_ops.close(0));
        EXPECT_EQ(-1, io_ops.close(0));
    }
}

TEST(Sockets, StreamSocketOpensOnceAndClosesAlways)
{
    // Unlike the request socket, closing a stream socket that is not open succeeds.
    EXPECT_EQ(0, io_ops.close(1));  // never opened
    EXPECT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    EXPECT_EQ(-1, io_ops.open(TEVRA_KEST_STRM_PORT));
    EXPECT_EQ(0, io_ops.close(1));
    EXPECT_EQ(0, io_ops.close(1));
    EXPECT_EQ(-1, io_ops.close(2));
    EXPECT_EQ(-1, io_ops.close(-1));
}

TEST(Sockets, ReceiveChecksTheDescriptorAndTheOpenQueue)
{
    OutputCapture out;
    // With the unlimited timeout this call would hang if a closed socket were treated as an empty
    // queue.
    EXPECT_EQ(nullptr, io_ops.recv(1, -1));  // stream socket closed: at once, silently
    EXPECT_EQ("", out.stderrText());
    EXPECT_EQ(nullptr, io_ops.recv(0, -1));
    EXPECT_EQ("sis8300_recv() bad socket fd\n", out.stderrText());
}

TEST(Sockets, FiniteTimeoutReturnsNullWhenNothingArrives)
{
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    EXPECT_EQ(nullptr, io_ops.recv(1, 0));
    EXPECT_EQ(nullptr, io_ops.recv(1, 20));
    io_ops.close(1);
}

TEST(Sockets, HighPriorityPacketsComeFirst)
{
    Channel ch = configure(0, "priority", "rate=0", 0x1, 4);
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    QEl a = allocPkt(ch.digi), b = allocPkt(ch.digi), c = allocPkt(ch.digi);
    qsend(sckq, &a);
    qsend(sckq, &b);
    // Sent in the order a, b, c but received as c, a, b: high priority overtakes, and equal
    // priorities keep their order.
    qsend_hp(sckq, &c);
    EXPECT_EQ(c, io_ops.recv(1, -1));
    EXPECT_EQ(a, io_ops.recv(1, -1));
    EXPECT_EQ(b, io_ops.recv(1, 10));
    for (QEl p : {a, b, c})
        io_ops.free(p);
    io_ops.close(1);
}

TEST(Sockets, ReopenedStreamSocketBlocksUntilANewPacket)
{
    Channel ch = configure(0, "reopen", "rate=0", 0x1, 2);
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    QEl el = allocPkt(ch.digi);
    qsend(sckq, &el);
    ASSERT_EQ(0, io_ops.close(1));
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));

    std::atomic<LinkoraPkt> got{nullptr};
    std::thread receiver([&] { got = io_ops.recv(1, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Because got starts as null, this cannot tell a waiting receive from one that already
    // returned NULL; the comparison with fresh after the join does.
    EXPECT_EQ(nullptr, got.load());  // still waiting: the old packet went with the old queue
    QEl fresh = allocPkt(ch.digi);
    el = fresh;
    qsend(sckq, &el);
    receiver.join();
    EXPECT_EQ(fresh, got.load());
    io_ops.free(fresh);
    io_ops.close(1);
    // Both packets are back: the first through close, the second through the free above.
    EXPECT_EQ(2, freeCount(ch.digi));
}

// A receive that waits when the stream socket closes returns NULL, whether or not the socket
// is opened again before that receive gets to run.
TEST(Sockets, AReceiveWaitingAtCloseReturnsNull)
{
    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "closed and reopened" : "closed");
        ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
        std::atomic<bool> returned{false};
        // Starts at a non-null address that is no packet, so a null seen later can only have come
        // from recv.
        std::atomic<LinkoraPkt> got{&returned};
        std::thread receiver([&] {
            got = io_ops.recv(1, -1);
            // Set after got, so whoever sees true also sees the result of the receive.
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned.load());
        EXPECT_EQ(0, io_ops.close(1));
        if (reopen) {
            EXPECT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
        }
        // Polls with a limit first, since a join would hang the whole run if the receive never
        // returned.
        if (!eventually([&] { return returned.load(); })) {
            ADD_FAILURE() << "the receive still waits";
            receiver.detach();
            return;
        }
        receiver.join();
        EXPECT_EQ(nullptr, got.load());
        io_ops.close(1);
    }
}

TEST(Sockets, ClosingTheStreamSocketReturnsQueuedPacketsToTheirPool)
{
    ensureSetup();
    Channel ch = configure(0, "close", "rate=0", 0x1, 4);
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    for (int i = 0; i < 3; ++i) {
        QEl el = allocPkt(ch.digi);
        qsend(sckq, &el);
    }
    // Three of the four packets are queued, leaving one free.
    EXPECT_EQ(1, freeCount(ch.digi));
    EXPECT_EQ(0, io_ops.close(1));
    EXPECT_EQ(4, freeCount(ch.digi));
}

}  // namespace
