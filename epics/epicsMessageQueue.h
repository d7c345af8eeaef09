/* libCom's message queue, declared for the queue benchmarks only. */
#ifndef INC_epicsMessageQueue_H
#define INC_epicsMessageQueue_H

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a bounded queue that copies messages in and out, so a sender may reuse its buffer after
   sending. */
typedef struct epicsMessageQueueOSD *epicsMessageQueueId;

epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity, unsigned int maximumMessageSize);
void epicsMessageQueueDestroy(epicsMessageQueueId id);
/* Does not wait: a full queue gives -1 at once. */
int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message, unsigned int messageSize);
int epicsMessageQueueReceive(epicsMessageQueueId id, void *message, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
