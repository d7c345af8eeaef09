// The hardware layer's sequences against the simulated card, which counts every misuse the
// hardware would punish (Si5326 words lost, malformed or half-read; reads of another size than
// the block count, or without a trigger set-up): none may count one.
// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwSupport.h"
#include "tevra.h"

using namespace hwtest;

namespace {

struct Sequence {
    const char *what;
    const char *options;
    std::function<void(SimCard &)> run;
};
void PrintTo(const Sequence &s, std::ostream *os) { *os << s.what; }

// One acquisition of nsmpl samples read as the library reads it: into a page mapped on the
// card's descriptor, behind where a reply header goes.
void readMapped(SimCard &sim, unsigned nsmpl)
{
    const size_t page = size_t(getpagesize());
    auto *buf = static_cast<uint8_t *>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, sim.fd, 0));
    ASSERT_NE(buf, MAP_FAILED);
    EXPECT_EQ(pread(sim.fd, buf + 48, nsmpl * 8, 0), ssize_t(nsmpl * 8));
}

// Bring-up, then one acquisition of nsmpl samples on the given channels.
void acquire(SimCard &sim, const Si5326ParmsRec *parms, unsigned clkhl, Sis8300ChannelSel sel,
             unsigned nsmpl)
{
    ASSERT_EQ(setUp(sim, parms, clkhl).rc, 0);
    ASSERT_EQ(tevraSetCount(sim.fd, sel, nsmpl), 0);
    ASSERT_EQ(tevraArm(sim.fd, 0), 0);
    readMapped(sim, nsmpl);
}

const Sequence sequences[] = {
    {"on-board clock bring-up", nullptr, [](SimCard &s) { setUp(s, nullptr, 0); }},
    {"109 MHz bring-up", nullptr, [](SimCard &s) { setUp(s, &mhz109, clkhlAllOnes); }},
    {"bring-up without external trigger", nullptr, [](SimCard &s) { setUp(s, nullptr, 0, 0); }},
    {"bring-up on a card missing its reference", "reference=0",
     [](SimCard &s) { setUp(s, &mhz109, clkhlAllOnes); }},
    {"probe, wideband chip", nullptr, [](SimCard &s) { sis8300ClkDetect(s.fd); }},
    {"probe, narrowband chip", "wideband=0", [](SimCard &s) { sis8300ClkDetect(s.fd); }},
    {"probe, no reference", "reference=0", [](SimCard &s) { sis8300ClkDetect(s.fd); }},
    {"probe after a 109 MHz bring-up", nullptr,
     [](SimCard &s) {
         setUp(s, &mhz109, clkhlAllOnes);
         sis8300ClkDetect(s.fd);
     }},
    {"240 samples of four channels", nullptr,
     [](SimCard &s) { acquire(s, nullptr, 0, 0x4321, 240); }},
    {"16 samples of channel 10 at 109 MHz", nullptr,
     [](SimCard &s) { acquire(s, &mhz109, clkhlAllOnes, 0xA, 16); }},
    {"a new count, then its acquisition", nullptr,
     [](SimCard &s) {
         acquire(s, nullptr, 0, 0x21, 64);
         ASSERT_EQ(tevraSetCount(s.fd, 0x21, 128), 0);
         readMapped(s, 128);
     }},
    {"arming, amplitudes and a QSPI exchange", nullptr,
     [](SimCard &s) {
         for (int kind : {-1, 0, 1, 2})
             tevraArm(s.fd, kind);
         tevraSetSim(s.fd, 1, 2, 3, 4, 1);
         uint16_t in = 0;
         tevraQspiWriteRead(reinterpret_cast<const void *>(intptr_t{s.fd}), 0x1234, &in);
     }},
};

class Conformance : public ::testing::TestWithParam<Sequence> {};

TEST_P(Conformance, TheCardCountsNoMisuse)
{
    SimCard sim = SimCard::poweredUp(GetParam().options);
    captured([&] { GetParam().run(sim); });
    EXPECT_EQ(sim.card->misuse().total(), 0u) << sim.card->misuse();
}

INSTANTIATE_TEST_SUITE_P(Sequences, Conformance, ::testing::ValuesIn(sequences));

}  // namespace
