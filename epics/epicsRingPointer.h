/* libCom's pointer ring, declared for the queue benchmarks only. */
#ifndef INC_epicsRingPointer_H
#define INC_epicsRingPointer_H

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a fixed-size ring that passes bare pointers; what they point to stays the caller's to
   manage. */
typedef void *epicsRingPointerId;

epicsRingPointerId epicsRingPointerCreate(int size);
epicsRingPointerId epicsRingPointerLockedCreate(int size);
int epicsRingPointerPush(epicsRingPointerId id, void *p);
/* Null means empty, so a null pointer cannot be told apart as an entry. */
void *epicsRingPointerPop(epicsRingPointerId id);
void epicsRingPointerDelete(epicsRingPointerId id);

#ifdef __cplusplus
}
#endif

#endif
