// The message queue's face inside the library and for its tests, beside the exported one: a
// send that counts the element before any receive can take it, a take that never waits, and
// what the queue holds.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "msgQ.h"

// As qsend_hp (high non-zero) or qsend; stored(arg) runs once the element has its slot and
// before any receive can take it, so that what counts it never lags behind the receive or a
// close that discards it. stored must be short and must not call the queue.
// 0: stored. -1: refused (full or shut), stored did not run. 1: stored ran, but the queue was
// shut and drained (qtake) before the element was in its slot: the element is the caller's
// again, counted as stored and taken back by that close, never received.
int qsendCounted(MsgQ q, QEl *e_p, int high, void (*stored)(void *), void *arg);

// Takes the oldest element, high priority first, without waiting: 0, or -1 when the queue
// holds nothing ready. On a shut queue it also takes what lies behind a send that had its slot
// before the shut and has not filled it: it passes that slot, and that send gives its element
// back to its caller (qsendCounted's 1) instead of storing it. So once qtake has returned -1
// on a shut queue, nothing sent before the shut is left in it or ever reaches a receive, and
// no thread waited for another: not the drain for a send, not a send for the drain.
int qtake(MsgQ q, QEl *e_p);

struct QHeld {
    unsigned stored;  // elements in both FIFOs
    int ready;        // of them, the ones a receive can take now (filled, not being filled)
};
QHeld qheld(MsgQ q);

// Receives announced to sleep and not yet woken: with one receive, 1 once it waits. For tests
// that must act only while a receive waits.
unsigned qsleeping(MsgQ q);

// What the receives of a queue did when they found it empty, since its creation: sleeps on the
// sleep word, the system calls of the producers' and shuts' wake-ups (made only while a receive
// is on its way into the kernel's wait), polls before a sleep and the polls that took an element
// (and so spared a sleep). Read while the queue works.
struct QWaits {
    uint64_t sleeps, wakes, polls, caught;
};
QWaits qwaits(MsgQ q);
