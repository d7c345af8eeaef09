// Chip time taken from a simulated card: while a ChipTimeFromCard lives, the library's chip
// pauses advance the card's chip clock by their length instead of sleeping, and that clock
// stands still otherwise, so a bring-up's waits on its chips cost no wall time. A test may have
// each pause call it back too (to arm a fault in the middle of a sequence, say).
// For programs linked with the library's objects (its private clock header) and the simulator.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "sis8300simCard.h"
#include "tevraClockPriv.h"

namespace testsupport {

class ChipTimeFromCard {
public:
    explicit ChipTimeFromCard(sis8300sim::Card &card, std::function<void()> onPause = {})
        : card_(card)
    {
        callback() = std::move(onPause);
        card_.holdChipTime(true);
        paced().store(&card_);
        replaced_ = tevraclock::setChipPause(&ChipTimeFromCard::pause);
    }
    ~ChipTimeFromCard()
    {
        tevraclock::setChipPause(replaced_);
        paced().store(nullptr);
        callback() = nullptr;
        card_.holdChipTime(false);
    }
    ChipTimeFromCard(const ChipTimeFromCard &) = delete;
    ChipTimeFromCard &operator=(const ChipTimeFromCard &) = delete;

private:
    static std::atomic<sis8300sim::Card *> &paced()
    {
        static std::atomic<sis8300sim::Card *> card{nullptr};
        return card;
    }
    static std::function<void()> &callback()
    {
        static std::function<void()> onPause;
        return onPause;
    }
    static void pause(unsigned us)
    {
        if (sis8300sim::Card *card = paced().load())
            card->skipChipTime(uint64_t(us) * 1000);
        if (callback())
            callback()();
    }

    sis8300sim::Card &card_;
    tevraclock::ChipPause replaced_;
};

}  // namespace testsupport
