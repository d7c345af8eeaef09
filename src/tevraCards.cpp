// The cards the library works on: each claimed by at most one host channel, and one lock per
// card for its chip sequences. A card is its device number (a character device's), or its
// file's device and inode for anything else.
// SPDX-License-Identifier: MIT
#include "tevraCardsPriv.h"

#include <sys/stat.h>

#include "tevraCommPriv.h"

namespace {

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity &o) const { return dev == o.dev && ino == o.ino; }
};

// false when fd cannot be examined.
bool identify(int fd, Identity *id)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    *id = S_ISCHR(st.st_mode) ? Identity{st.st_rdev, 0} : Identity{st.st_dev, st.st_ino};
    return true;
}

// The cards' locks are std::mutex, not EPICS's: they are of static storage, made at load time
// before EPICS is set up, and only configuration and the clock records' scans take them, never
// a real-time thread that would need EPICS's priority inheritance.
struct Claim {
    bool held;
    Identity card;
};
std::mutex claimsMtx;
Claim claims[TEVRA_COMM_CHANNELS];

// A fixed set of locks, a card's chosen by its identity: bounded, whatever descriptors come.
constexpr size_t lockCount = 16;
std::mutex locks[lockCount];

}  // namespace

bool cards::claim(int fd, unsigned chnl, unsigned *owner)
{
    Identity id{};
    if (!identify(fd, &id))
        return false;
    std::lock_guard<std::mutex> lock(claimsMtx);
    for (unsigned c = 0; c < TEVRA_COMM_CHANNELS; ++c) {
        if (c != chnl && claims[c].held && claims[c].card == id) {
            *owner = c;
            return false;
        }
    }
    claims[chnl] = {true, id};
    return true;
}

void cards::release(unsigned chnl)
{
    std::lock_guard<std::mutex> lock(claimsMtx);
    claims[chnl].held = false;
}

std::mutex &cards::lockOf(int fd)
{
    Identity id{};
    if (!identify(fd, &id))
        return locks[0];
    return locks[(static_cast<size_t>(id.dev) * 31 + static_cast<size_t>(id.ino)) % lockCount];
}
