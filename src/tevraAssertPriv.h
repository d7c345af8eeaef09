/* TEVRA_ASSERT(exp): an invariant whose failure stops the calling thread, in every build.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraAssertPriv_H
#define INC_tevraAssertPriv_H

#include <epicsAssert.h>

#ifdef NDEBUG
/* Release builds define NDEBUG, which makes EPICS's assert a no-op (and leaves epicsAssert
 * undeclared); there the check says what epicsAssert says and suspends the thread through
 * cantProceed. */
#include <cantProceed.h>
#include <epicsThread.h>
#define TEVRA_ASSERT(exp)                                                                    \
    ((exp) ? (void)0                                                                         \
           : cantProceed("A call to 'assert(" #exp ")'\n    by thread '%s' failed in %s line %u.\n", \
                         epicsThreadGetNameSelf(), __FILE__, __LINE__))
#else
#define TEVRA_ASSERT(exp) assert(exp)
#endif

#endif
