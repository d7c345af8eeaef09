// The packet pool: packets cut from mapped kernel pages, LIFO allocation, reference counting
// and the fatal paths of a broken count.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <set>

#include "engine.h"
#include "stopsThread.h"

using namespace enginetest;
using testsupport::stopsThread;

namespace {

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
    EXPECT_EQ(static_cast<char *>(pages.back()) + 2048, first);
    std::set<char *> got{static_cast<char *>(first)};
    for (int i = 1; i < 6; ++i)
        got.insert(static_cast<char *>(allocPkt(ch.digi)));
    EXPECT_EQ(expected, got);
    EXPECT_EQ(nullptr, allocPkt(ch.digi));

    io_ops.free(first);
    EXPECT_EQ(first, allocPkt(ch.digi));
}

TEST_F(Pool, ReferencesKeepAPacketUntilTheLastFree)
{
    LinkoraPkt p = allocPkt(ch.digi);
    EXPECT_EQ(1, sisRef(p));
    EXPECT_EQ(static_cast<char *>(p) + 28, io_ops.bufptr(p));
    io_ops.creatref(p);
    EXPECT_EQ(2, sisRef(p));
    io_ops.free(p);
    EXPECT_EQ(5, freeCount(ch.digi));
    io_ops.free(p);
    EXPECT_EQ(0, sisRef(p));
    EXPECT_EQ(6, freeCount(ch.digi));
    io_ops.free(nullptr);  // ignored
    EXPECT_EQ(6, freeCount(ch.digi));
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
