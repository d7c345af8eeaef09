// The channel table: host channel i's record once tevraCommConfig (tevraConfig.cpp) has built
// and published it.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>

#include "tevraCommStats.h"

struct TevraRec_;
typedef struct TevraRec_ *Tevra;

// An entry is published once, fully built, and never cleared: a null entry is a channel not
// configured.
extern std::atomic<Tevra> tevras[TEVRA_COMM_CHANNELS];
constexpr int maxChannel = TEVRA_COMM_CHANNELS - 1;  // host channels 0..maxChannel
