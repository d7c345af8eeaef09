// The packet pool: packets cut from mapped kernel pages, LIFO allocation, reference counting
// and the fatal paths of a broken count.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine.h"
#include "stopsThread.h"

using namespace enginetest;
using testsupport::stopsThread;

namespace {

// Exercises the packet pool of one channel directly, with allocPkt on one side and io_ops.free on
// the other. Each test starts from six free packets on three pages and no stream running, so the
// counts are exact. Unlike ChannelTest, this fixture does not check that packets are returned, and
// some tests keep theirs.
class Pool : public ::testing::Test {
protected:
    void SetUp() override { ch = configure(2, "pool", "rate=0", 0x21, 6); }
    Channel ch;
};

TEST_F(Pool, PacketsAreCutFromTheMappedPagesAndHandedOutLastFirst)
{
    std::vector<void *> pages = ch.card->mappings();
    ASSERT_EQ(3u, pages.size());
    std::set<char *> expected;
    for (void *page : pages)
        for (int i = 0; i < 2; ++i)
            expected.insert(static_cast<char *>(page) + i * 2048);

    LinkoraPkt first = allocPkt(ch.digi);
    // The second half of the last page was put on the list last, so it comes out first.
    EXPECT_EQ(static_cast<char *>(pages.back()) + 2048, first);
    std::set<char *> got{static_cast<char *>(first)};
    for (int i = 1; i < 6; ++i)
        got.insert(static_cast<char *>(allocPkt(ch.digi)));
    EXPECT_EQ(expected, got);
    // Six packets are out; an empty pool answers with null instead of waiting.
    EXPECT_EQ(nullptr, allocPkt(ch.digi));

    io_ops.free(first);
    EXPECT_EQ(first, allocPkt(ch.digi));
}

TEST_F(Pool, ReferencesKeepAPacketUntilTheLastFree)
{
    LinkoraPkt p = allocPkt(ch.digi);
    EXPECT_EQ(1, sisRef(p));
    // The payload starts 28 bytes into the packet, after the pool's own header.
    EXPECT_EQ(static_cast<char *>(p) + 28, io_ops.bufptr(p));
    io_ops.creatref(p);
    EXPECT_EQ(2, sisRef(p));
    io_ops.free(p);
    // One reference is left, so the packet is still missing from the list.
    EXPECT_EQ(5, freeCount(ch.digi));
    io_ops.free(p);
    EXPECT_EQ(0, sisRef(p));
    EXPECT_EQ(6, freeCount(ch.digi));
    io_ops.free(nullptr);  // ignored
    EXPECT_EQ(6, freeCount(ch.digi));
}

// What a debugger or the driver sees in a packet's first bytes on the card's 32-bit platform:
// the free list's link at 0, the owning channel at 4, the reference count at 12, each as the
// pool reports it. (With 8-byte pointers their place before the reply is the module's own.)
TEST_F(Pool, OnFourBytePointersTheHeaderSitsAtTheOffsetsOfThePacketTable)
{
    if (sizeof(void *) != 4)
        GTEST_SKIP() << "the packet table's offsets are those of 4-byte pointers";
    auto word = [](LinkoraPkt p, size_t at) {
        uint32_t w;
        memcpy(&w, static_cast<char *>(p) + at, sizeof w);
        return uintptr_t{w};
    };
    LinkoraPkt a = allocPkt(ch.digi), b = allocPkt(ch.digi);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ch.digi), word(a, 4));
    EXPECT_EQ(0u, word(a, 0)) << "no link while allocated";
    io_ops.creatref(a);
    EXPECT_EQ(uintptr_t(sisRef(a)), word(a, 12));
    io_ops.free(b);
    io_ops.free(a);
    io_ops.free(a);
    EXPECT_EQ(0u, word(a, 12));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b), word(a, 0)) << "a free packet links the next";
}

TEST_F(Pool, CreatrefOfNullStopsTheCaller)
{
    EXPECT_TRUE(stopsThread([] { io_ops.creatref(nullptr); },
                            "NULL pointer passed to sis8300_creatref!\n"));
}

TEST_F(Pool, FreeingMoreThanHeldStopsTheCallerAndKeepsTheChannelUsable)
{
    LinkoraPkt p = allocPkt(ch.digi);
    io_ops.free(p);
    // The packet already has a count of 0, so this free is one too many.
    EXPECT_TRUE(stopsThread([p] { io_ops.free(p); },
                            "Internal error - packet reference count < 0\n"));
    EXPECT_EQ(6, freeCount(ch.digi));  // not put back twice: checked before the count changed
}

TEST_F(Pool, AFreePacketWithReferencesFailsTheAllocationAssertion)
{
    TevraPkt top = ch.digi->pool.top();
    top->digiInfo.refcnt = 3;
    EXPECT_TRUE(stopsThread([this] { allocPkt(ch.digi); }, "0 == rval->digiInfo.refcnt"));
    EXPECT_NE(nullptr, allocPkt(ch.digi));  // the rest of the free list still gives packets
}

}  // namespace
