/* Broken invariants stop the calling thread in every build. Include it last: it redefines assert.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraAssert_H
#define INC_tevraAssert_H

#include <epicsAssert.h>

#ifdef NDEBUG
/* Release builds define NDEBUG, which makes EPICS's assert a no-op (and leaves epicsAssert
 * undeclared); the library's invariant checks must still stop the thread there, so they say
 * what epicsAssert says and suspend the thread through cantProceed. */
#include <cantProceed.h>
#include <epicsThread.h>
#undef assert
#define assert(exp)                                                                 \
    ((exp) ? (void)0                                                                \
           : cantProceed("A call to 'assert(" #exp ")'\n    by thread '%s' failed in %s line %u.\n", \
                         epicsThreadGetNameSelf(), __FILE__, __LINE__))
#endif

#endif
