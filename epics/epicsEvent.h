/* Declarations of the EPICS libCom event (binary semaphore) calls used by this project. */
#ifndef INC_epicsEvent_H
#define INC_epicsEvent_H

#ifdef __cplusplus
extern "C" {
#endif

/* Declares binary semaphores behind an opaque handle: one thread waits, another triggers. Triggers
   do not add up, so two before a wait release only one wait. */
typedef struct epicsEventOSD *epicsEventId;

typedef enum {
    /* Success is 0, so a plain truth test on a status means failure or timeout. */
    epicsEventOK = 0,
    epicsEventWaitTimeout,
    epicsEventError
} epicsEventStatus;

typedef enum {
    epicsEventEmpty = 0,
    epicsEventFull
} epicsEventInitialState;

epicsEventId epicsEventCreate(epicsEventInitialState initialState);
epicsEventId epicsEventMustCreate(epicsEventInitialState initialState);
void epicsEventDestroy(epicsEventId id);
epicsEventStatus epicsEventTrigger(epicsEventId id);
void epicsEventMustTrigger(epicsEventId id);
epicsEventStatus epicsEventWait(epicsEventId id);
/* timeOut is in seconds. */
epicsEventStatus epicsEventWaitWithTimeout(epicsEventId id, double timeOut);

#define epicsEventSignal(ID) epicsEventMustTrigger(ID)

#ifdef __cplusplus
}
#endif

#endif
