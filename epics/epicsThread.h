/* Declarations of the EPICS libCom thread calls used by this project. */
#ifndef INC_epicsThread_H
#define INC_epicsThread_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares thread creation, sleep, identity and suspension; a thread starts in an EPICSTHREADFUNC
   that receives parm unchanged. */
typedef struct epicsThreadOSD *epicsThreadId;
typedef void (*EPICSTHREADFUNC)(void *parm);

typedef enum {
    epicsThreadStackSmall = 0,
    epicsThreadStackMedium,
    epicsThreadStackBig
} epicsThreadStackSizeClass;

/* EPICS priorities run from 0 to 99, higher being more urgent, and are not the system's own
   numbers. */
#define epicsThreadPriorityMax 99
#define epicsThreadPriorityMin 0
#define epicsThreadPriorityHigh 90
#define epicsThreadPriorityMedium 50
#define epicsThreadPriorityLow 10

epicsThreadId epicsThreadMustCreate(const char *name, unsigned int priority,
                                    unsigned int stackSize, EPICSTHREADFUNC funptr,
                                    void *parm);
/* Turns a size class into the byte count that epicsThreadMustCreate takes as stackSize; the enum
   value itself is no size. */
unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size);
void epicsThreadSleep(double seconds);
epicsThreadId epicsThreadGetIdSelf(void);
const char *epicsThreadGetNameSelf(void);
pthread_t epicsThreadGetPosixThreadId(epicsThreadId id);
void epicsThreadSuspendSelf(void);

#ifdef __cplusplus
}
#endif

#endif
