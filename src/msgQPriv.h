// Inspection of a message queue for the tests: what it holds and what its semaphore counts,
// read together under its mutex. Not part of the queue's exported face.
// SPDX-License-Identifier: MIT
#pragma once

#include "msgQ.h"

struct QHeld {
    unsigned stored;  // elements in both FIFOs
    int counted;      // the semaphore's count
};
QHeld qheld(MsgQ q);
