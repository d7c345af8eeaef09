/* Where the supported EPICS Base releases (3.14 to 7.0) differ: one spelling for the library,
 * the simulator, the host and the tests. C-compatible; not installed.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraEpics_H
#define INC_tevraEpics_H

#include <epicsVersion.h>

#ifndef VERSION_INT
#define VERSION_INT(V, R, M, P) (((V) << 24) | ((R) << 16) | ((M) << 8) | (P))
#endif
#ifndef EPICS_VERSION_INT
#define EPICS_VERSION_INT \
    VERSION_INT(EPICS_VERSION, EPICS_REVISION, EPICS_MODIFICATION, EPICS_PATCH_LEVEL)
#endif

/* iocshFuncDef has usage text, which help prints, from 7.0.4 on:
 * const iocshFuncDef def = {"name", 2, args TEVRA_IOCSH_USAGE("what it does\n")}; */
#if EPICS_VERSION_INT >= VERSION_INT(7, 0, 4, 0)
#define TEVRA_IOCSH_USAGE(text) , text
#else
#define TEVRA_IOCSH_USAGE(text)
#endif

/* An epicsMutex member, made with where it was made: Base 7.0 built by g++ defines only the
 * constructor with file and line (its header gives g++ defaults for them, and other compilers
 * a plain one that library lacks), 3.14 only the plain one:
 * epicsMutex mtx TEVRA_EPICS_MUTEX_WHERE; */
#if EPICS_VERSION_INT >= VERSION_INT(3, 15, 0, 0)
#define TEVRA_EPICS_MUTEX_WHERE {__FILE__, __LINE__}
#else
#define TEVRA_EPICS_MUTEX_WHERE
#endif

#endif
