/* msgQ: a bounded, thread-safe queue of pointers made of a high-priority and a low-priority
 * FIFO. Producers never wait: a put into a full FIFO is refused and the element stays the
 * caller's. Consumers block until an element is present and always take from the
 * high-priority FIFO first; each FIFO is first in, first out.
 * All memory is allocated at creation; sends and receives allocate nothing.
 * SPDX-License-Identifier: MIT */
#ifndef INC_msgQ_H
#define INC_msgQ_H

#include "tevraAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *QEl;               /* one element, copied in and out by value */
typedef struct QRec_ *MsgQ;      /* a two-priority queue */
typedef struct FifoRec_ *Fifo;   /* one ring buffer, without a lock */

/* A queue with lsz low-priority and hsz high-priority slots (note the order), or NULL when
 * memory or a mutex is short; nothing is leaked on failure. */
TEVRA_API MsgQ qinit(unsigned int lsz, unsigned int hsz);

/* Destroys q (NULL is accepted). No other thread may be inside a call on q; elements still
 * held are dropped without being released. */
TEVRA_API void qfini(MsgQ q);

/* Stores *e_p at low (qsend) or high (qsend_hp) priority: 0, or -1 when that FIFO is full or
 * the queue is shut (the element stays the caller's). Never waits. */
TEVRA_API int qsend(MsgQ q, QEl *e_p);
TEVRA_API int qsend_hp(MsgQ q, QEl *e_p);

/* Blocks until an element is present and writes it to *e_p; 0. A wait interrupted by a signal
 * waits again; on an open queue it returns only with an element. -1 (*e_p untouched) when the
 * queue is shut and holds nothing, or is shut while this receive waits. */
TEVRA_API int qrecv(MsgQ q, QEl *e_p);

/* As qrecv, waiting at most timeout_ms milliseconds (0: do not wait; negative: no limit, as
 * qrecv): 0 when an element was written to *e_p; -1 (*e_p untouched) only when none arrived
 * in that time, or the queue is shut as for qrecv. */
TEVRA_API int qrecv_timeout(MsgQ q, QEl *e_p, int timeout_ms);

/* shut non-zero: from now on sends are refused and receives take what is held without waiting;
 * every receive waiting now returns -1. shut 0: the queue works as before again. Returns at
 * once, with the previous state (1 shut, 0 not): it never waits for a send or a receive.
 *
 * A receive and a shut, in every order:
 * - a receive that finds the queue shut when it begins takes an element held, or returns -1;
 * - a receive that waits when the queue is shut returns -1, once, whatever runs first after the
 *   shut and however long it cannot run: a reopen, other receives (waiting or not), sends. It
 *   never returns an element stored after the shut; the receives after it wait as usual;
 * - a receive that took its element as the shut came returns it (0).
 * A send and a shut: a send that had its slot before the shut stores its element (0), one that
 * comes after it is refused (-1). Elements stored before a shut stay until received. */
TEVRA_API int qshut(MsgQ q, int shut);

/* How full a queue is: elements held now and the most held at once since its creation, per
 * priority, beside the capacities and whether it is shut. Read while sends and receives go
 * on, which it never holds up: exact while none runs. */
typedef struct QUsageRec_ {
    unsigned int hpHeld, lpHeld;  /* elements held now */
    unsigned int hpHigh, lpHigh;  /* high-water marks */
    unsigned int hpSize, lpSize;  /* capacities */
    int shut;                     /* 1 while shut (qshut) */
} QUsageRec;
TEVRA_API void qusage(MsgQ q, QUsageRec *u);

/* Calls fn(element, arg) for every element held, high priority first, each in the order it
 * will be received; fn must not call the queue. For inspection: sends and receives go on
 * meanwhile, so an element may be received while fn looks at it. */
TEVRA_API void qvisit(MsgQ q, void (*fn)(QEl e, void *arg), void *arg);

/* FIFO primitives, exported for other modules of the IOC; the queue itself does not use them
 * (its two priorities are lock-free rings of its own). They take no lock: callers serialise
 * their calls on one FIFO themselves. fini: a FIFO of sz slots, or NULL when memory is short;
 * release it with free().
 * fput: 0 stored, -1 full. fget: 0 taken, -1 empty (*e_p untouched). */
TEVRA_API Fifo fini(unsigned int sz);
TEVRA_API int fput(Fifo f, QEl *e_p);
TEVRA_API int fget(Fifo f, QEl *e_p);

#ifdef __cplusplus
}
#endif

#endif
