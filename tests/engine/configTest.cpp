// Channel configuration: its refusals, the pool sizes, what it leaves behind, and the whole
// path from an IOC shell script to streamed waveforms.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "engine.h"
#include "iocsh.h"
#include "sis8300sim.h"
#include "scriptFile.h"
#include "stopsThread.h"
#include "tevraCardsPriv.h"
#include "tevraKest.h"


using namespace enginetest;
using testsupport::OutputCapture;

namespace {

// Counts two packets for each mapping of the card, so the result can be set against freeCount: a
// pool of 4 shows up as 2 mappings.
int mappedPackets(const Channel &c) { return static_cast<int>(c.card->mappings().size()) * 2; }

// Asking for 0 or fewer gives 10 packets. An odd number goes up to the next even one, as packets
// come two to a mapping: 1 becomes 2 and 3 becomes 4, while 4 and 20 stay.
TEST(Config, PoolSizesAreRoundedUpToWholePages)
{
    const struct {
        int asked, made;
    } cases[] = {{0, 10}, {-5, 10}, {1, 2}, {3, 4}, {4, 4}, {20, 20}};
    // Each case takes its own channel number and device name, since a number already configured is
    // refused.
    int chnl = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        Channel ch = configure(chnl, "pool" + std::to_string(chnl), "", 0x1, c.asked);
        ++chnl;
        EXPECT_EQ(c.made, freeCount(ch.digi));
        EXPECT_EQ(c.made, mappedPackets(ch));
    }
}

// Channel 24 is the highest number accepted, 25 being refused as too big. The selector comes with
// stray high bits: 0xfff04321 keeps its low 16, 0x4321.
TEST(Config, AChannelIsPublishedComplete)
{
    Channel c = configure(24, "full", "calibration=0", 0xfff04321, 4);
    ASSERT_NE(nullptr, c.digi);
    EXPECT_EQ(24u, c.digi->chnl);
    EXPECT_EQ(0x4321u, c.digi->channelSelector);  // bits above 15 cleared
    // With a kindMax of 0 the thread's step to the next kind finds 0 + 1 > 0 and goes back to 0,
    // so it stays on kind 0 and arms the card once per stream.
    EXPECT_EQ(0, c.digi->kindMax);
    EXPECT_EQ(0u, c.digi->count.samples());
    EXPECT_NE(TevraCommStreaming, streamState(c.chnl));
    EXPECT_STREQ(c.path.c_str(), c.digi->devnam);
    EXPECT_EQ(1u, static_cast<unsigned>(c.card->armedMode()));  // probe, then idle
    EXPECT_EQ(125000000u, c.card->digitizerClockHz());
}

TEST(Config, TheSlowerClockComesFromTheSi5326)
{
    Channel c = configure(1, "109", "", 0x21, 2, 109000000);
    EXPECT_EQ(109000000u, c.card->digitizerClockHz());
    EXPECT_EQ(2, c.digi->kindMax);
}

// One refused call: its arguments and the exact stderr text, newline included. The label what is
// there to name the case in a failure.
struct Refusal {
    const char *what;
    unsigned chnl;
    const char *path;
    unsigned sel;
    unsigned fclk;
    std::string message;
};

// The cases also pin the order of the checks. Selector 0xb1 is read from its low digit: position 0
// holds 1 and position 1 holds 11, above 10. In 0x121 the 1 at position 2 repeats position 0, and
// this is what gets reported although channel 99 is too big as well, so the selector is checked
// before the number.
TEST(Config, RefusalsLeaveNothingBehind)
{
    ASSERT_EQ(0, sis8300SimAdd("/dev/sim-refused", ""));
    sis8300sim::Card *card = sis8300sim::Card::find("/dev/sim-refused");
    const Refusal cases[] = {
        {"selector too big", 0, "/dev/sim-refused", 0xb1, 125000000, "channel # 11 in selector pos 1 too big (1..10)\n"},
        {"selector first", 99, "/dev/sim-refused", 0x121, 125000000, "channel # 1 duplicated in selector pos 2\n"},
        {"channel 25", 25, "/dev/sim-refused", 0x1, 125000000, "Channel number too big\n"},
        {"channel -1", static_cast<unsigned>(-1), "/dev/sim-refused", 0x1, 125000000, "Channel number too big\n"},
        {"no device", 0, "/dev/sim-none", 0x1, 125000000, "Unable to open /dev/sim-none: No such file or directory\n"},
        {"100 MHz", 0, "/dev/sim-refused", 0x1, 100000000, "Unsupported digitizer clock frequency: 100000000\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that the log read below holds this call's accesses alone.
        card->clearLog();
        OutputCapture out;
        EXPECT_EQ(-1, tevraCommConfig(c.chnl, c.path, c.sel, c.fclk, 4));
        EXPECT_EQ(c.message, out.stderrText());
        EXPECT_EQ(0, card->openDescriptors());
        for (const sis8300sim::Access &a : card->log())  // the board was not touched
            EXPECT_TRUE(a.op == sis8300sim::Op::Open || a.op == sis8300sim::Op::Close);
    }
    // Looks at the whole table, so it can hold just in a process where no channel has been
    // configured yet.
    for (const auto &entry : tevras)
        EXPECT_EQ(nullptr, entry.load());
}

// The second call names the same card but another selector and pool size, 8 against 4, so that
// whatever it overwrote would show below. The first channel must then still stream.
TEST(Config, ASecondConfigurationIsRefusedAndTheFirstStaysIntact)
{
    Channel first = configure(5, "twice", "rate=500", 0x1, 4);
    OutputCapture out;
    EXPECT_EQ(-1, tevraCommConfig(5, first.path.c_str(), 0x2, 125000000, 8));
    EXPECT_EQ("linkora Channel 5 already configured\n", out.stderrText());
    EXPECT_EQ(first.digi, tevras[5].load());
    EXPECT_EQ(4, freeCount(first.digi));
    EXPECT_EQ(0x1u, first.digi->channelSelector);
    EXPECT_EQ(1, first.card->openDescriptors());

    ensureSetup();
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    ASSERT_EQ(0, io_ops.kestIoReq(0, 5, KESTCMD_STRM, 0, 0, 0, strmCmd(16).data(), nullptr, -1));
    LinkoraPkt p = recvPkt();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(5, reply(p).chnl);
    io_ops.free(p);
    chnlStop(first.digi, 0);
    io_ops.close(1);
}

// A card that cannot stream is no channel: the failure is told, nothing is left open.
TEST(Config, AFailedBringUpIsRefusedAndLeavesNothing)
{
    ASSERT_EQ(0, sis8300SimAdd("/dev/sim-nosingle", "singlechannel=0"));
    OutputCapture out;
    EXPECT_EQ(-1, tevraCommConfig(0, "/dev/sim-nosingle", 0x1, 125000000, 2));
    // The cause comes first and the refusal naming the device second; the comparison needs both,
    // in this order.
    EXPECT_EQ("ERROR: firmware does not support single-channel mode\n"
              "tevraCommConfig() board initialisation of /dev/sim-nosingle failed\n",
              out.stderrText());
    EXPECT_EQ(nullptr, tevras[0].load());
    EXPECT_EQ(0, sis8300sim::Card::find("/dev/sim-nosingle")->openDescriptors());
}

// Unlike the refusals above, a failed mapping does not come back as -1: it stops the calling
// thread, so the call is run under stopsThread, which gets the message to expect.
TEST(Config, AFailingMappingStopsTheConfiguringThread)
{
    ASSERT_EQ(0, sis8300SimAdd("/dev/sim-nomap", ""));
    sis8300sim::Card::find("/dev/sim-nomap")->inject(sis8300sim::Fault::MapFails, 1);
    EXPECT_TRUE(testsupport::stopsThread(
        [] {
            testsupport::OutputCapture quiet;
            tevraCommConfig(0, "/dev/sim-nomap", 0x1, 125000000, 4);
        },
        "Unable to mmap kernel buffer #0: Cannot allocate memory\n"));
    EXPECT_EQ(nullptr, tevras[0].load());
}

// Peak of |value j| over the samples of a reply.
int peak(const KestReplyRec &r, int j)
{
    // A reply is 20 header bytes and then 8 bytes per sample, four 16-bit values: 1940 bytes give
    // (1940 - 20) / 8 = 240 samples. With no samples the peak is 0.
    int n = (ntohs(r.nBytes) - 20) / 8, top = 0;
    for (int s = 0; s < n; ++s) {
        int16_t v;
        memcpy(&v, r.data + s * 8 + j * 2, 2);
        // Taken as an int, the magnitude of -32768 is 32768, which an int16_t could not hold.
        top = std::max(top, std::abs(static_cast<int>(v)));
    }
    return top;
}

TEST(EndToEnd, FromAStartUpScriptToWaveformsAndBack)
{
    // The registrars run before iocsh, because the script uses the two commands they bring into
    // the shell.
    pvar_func_sis8300SimRegistrar();
    pvar_func_tevraCommRegistrar();
    testsupport::ScriptFile script("sis8300SimAdd /dev/sim-e2e rate=500\n"
                                   "tevraCommConfig(0, \"/dev/sim-e2e\", 0x4321, 125000000, 20)\n");
    {
        OutputCapture out;
        EXPECT_EQ(0, iocsh(script.path().c_str()));
        EXPECT_NE(std::string::npos, out.stderrText().find("Digitizer clock:       125000000Hz\n"));
    }
    Tevra digi = tevras[0].load();
    ASSERT_NE(nullptr, digi);

    ASSERT_EQ(0, io_ops.setup(nullptr, nullptr, nullptr));
    ASSERT_EQ(0, io_ops.open(0));
    ASSERT_EQ(1, io_ops.open(TEVRA_KEST_STRM_PORT));
    {
        OutputCapture quiet;
        ASSERT_EQ(40, send(request({simCmd(12000, 6000, 3000, 0)})));
    }
    // 20 header bytes and a 12-byte command make the 32 returned. The timestamp and xid given here
    // are looked for in each reply below.
    ASSERT_EQ(32, send(request({strmCmd(240)}, 12, 0x10203040, 0x50607080, 0x12345678)));
    // The card cycles through the three kinds; kind 0 goes at high priority, so a host that
    // falls behind gets it first: receive until each kind came three times.
    int kinds[3] = {};
    constexpr int enough = 3, most = 60;
    // Nine packets are the least that can satisfy this; the limit of 60 ends the loop if one kind
    // stays away.
    for (int i = 0; i < most && std::min({kinds[0], kinds[1], kinds[2]}) < enough; ++i) {
        LinkoraPkt p = recvPkt();
        ASSERT_NE(nullptr, p);
        const KestReplyRec &r = reply(p);
        EXPECT_EQ(0x34, r.version);
        EXPECT_EQ(0x02, r.type);
        EXPECT_EQ(0, r.chnl);
        EXPECT_EQ(htonl(0x10203040), r.timestampHi);
        EXPECT_EQ(0x12345678u, r.xid);
        EXPECT_EQ(1940, ntohs(r.nBytes));
        // The high four bits of spec[0] are the kind, 0 to 2, so 0x01 below is a kind-0 reply.
        ++kinds[r.spec[0] >> 4];
        if (r.spec[0] == 0x01) {  // the amplitudes set come back, channel by channel
            EXPECT_GT(peak(r, 0), peak(r, 1));
            EXPECT_GT(peak(r, 1), peak(r, 2));
            EXPECT_GT(peak(r, 2), peak(r, 3));
        }
        io_ops.free(p);
    }
    EXPECT_GE(kinds[0], enough);
    EXPECT_GE(kinds[1], enough);
    EXPECT_GE(kinds[2], enough);
    ASSERT_EQ(24, send(request({plainCmd(KESTCMD_STOP)})));
    EXPECT_NE(TevraCommStreaming, streamState(0));
    // Replies queued before the stop are still out of the pool. They are taken without waiting and
    // freed, so that the count below can reach the full 20.
    while (LinkoraPkt p = recvPkt(0))
        io_ops.free(p);
    EXPECT_EQ(20, freeCount(digi));
    EXPECT_EQ(0, io_ops.close(1));
    EXPECT_EQ(0, io_ops.close(0));
    expectNoMisuse({0, "/dev/sim-e2e", digi, sis8300sim::Card::find("/dev/sim-e2e"), 20});
}

}  // namespace

namespace {

// A card is its device, whatever path opened it: a character device by its device number, any
// other file by its device and inode. A channel's claim holds until it gives the card up.
TEST(CardClaims, KnowACardByItsIdentityNotItsPath)
{
    // An array and not a literal, because mkstemp writes the name it chose over the X characters.
    char file[] = "/tmp/tevraClaimXXXXXX";
    const int made = mkstemp(file);
    ASSERT_GE(made, 0);
    // Skipping 5 characters drops "/tmp/", so this spells the same file by another path.
    const std::string other = std::string("/tmp/../tmp/./") + (file + 5);
    const struct {
        const char *first, *second;
    } cases[] = {{"/dev/null", "/dev/../dev/./null"}, {file, other.c_str()}};
    for (const auto &c : cases) {
        const int a = open(c.first, O_RDONLY), b = open(c.second, O_RDONLY);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // Preset to a number that neither claimant has, so the 3 found after the refused claim
        // must have come from claim.
        unsigned owner = 99;
        EXPECT_TRUE(cards::claim(a, 3, &owner)) << c.first;
        EXPECT_FALSE(cards::claim(b, 4, &owner)) << c.second;
        EXPECT_EQ(3u, owner) << c.second;
        EXPECT_EQ(&cards::lockOf(a), &cards::lockOf(b)) << c.second;
        cards::release(3);
        // The release named the channel and not a descriptor; after it the other descriptor can
        // claim the same card.
        EXPECT_TRUE(cards::claim(b, 4, &owner)) << c.second;
        cards::release(4);
        close(a);
        close(b);
    }
    close(made);
    unlink(file);
}

}  // namespace
