// The channel selector's check and the sample count it programs: the block count, the channels'
// memory regions back to back in selector order, and the channel enables.
// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstdio>

#include "sis8300Regs.h"
#include "tevra.h"
#include "tevraCardPriv.h"

extern "C" {

TEVRA_API int tevraValidateSel(Sis8300ChannelSel sel)
{
    const unsigned len = tevraSelLength(sel);
    for (unsigned i = 0; i < len; ++i) {
        const unsigned n = tevraSelChannel(sel, i);
        if (n > card::channels) {
            fprintf(stderr, "channel # %i in selector pos %i too big (1..10)\n", static_cast<int>(n),
                    static_cast<int>(i));
            return -1;
        }
        for (unsigned j = i + 1; j < len; ++j) {
            if (tevraSelChannel(sel, j) == n) {
                fprintf(stderr, "channel # %i duplicated in selector pos %i\n", static_cast<int>(n),
                        static_cast<int>(j));
                return -1;
            }
        }
    }
    return 0;
}

TEVRA_API int tevraSetCount(int fd, Sis8300ChannelSel channel_selector, unsigned nsmpl)
{
    // A count of 0 would program 0 - 1 blocks, that is 0xFFFFFFFF.
    if (nsmpl == 0 || nsmpl % card::samplesPerBlock != 0)
        return -1;
    if (tevraValidateSel(channel_selector) != 0)
        return -1;
    const uint32_t nblks = nsmpl / card::samplesPerBlock;
    card::rwr(fd, card::blockCount, nblks - 1);
    uint32_t enables = card::rrd(fd, card::channelEnables) | card::allChannelsOut;
    uint32_t block = 0;
    const unsigned len = tevraSelLength(channel_selector);
    for (unsigned pos = 0; pos < len; ++pos) {
        const unsigned n = tevraSelChannel(channel_selector, pos);
        card::rwr(fd, card::regionStart(n), block);
        enables &= ~(1u << (n - 1));
        block += nblks;
    }
    card::rwr(fd, card::channelEnables, enables);
    return 0;
}

}  // extern "C"
