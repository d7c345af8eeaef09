// The message queue's face inside the library and for its tests, beside the exported one: a
// send that counts the element before any receive can take it, a take that never waits, and
// what the queue holds.
// SPDX-License-Identifier: MIT
#pragma once

#include "msgQ.h"

// As qsend_hp (high non-zero) or qsend; stored(arg) runs once the element is sure to be
// stored and before any receive can take it, so that what counts it never lags behind the
// receive or a close that discards it. stored must be short and must not call the queue.
int qsendCounted(MsgQ q, QEl *e_p, int high, void (*stored)(void *), void *arg);

// Takes the oldest element, high priority first, without waiting, also from a shut queue:
// 0, or -1 when the queue holds nothing.
int qtake(MsgQ q, QEl *e_p);

struct QHeld {
    unsigned stored;  // elements in both FIFOs
    int counted;      // of them, the ones a receive can take now
};
QHeld qheld(MsgQ q);

// Receives announced to sleep and not yet woken: with one receive, 1 once it waits. For tests
// that must act only while a receive waits.
unsigned qsleeping(MsgQ q);
