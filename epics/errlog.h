/* Declarations of the EPICS libCom error-log calls used by this project. */
#ifndef INC_errlog_H
#define INC_errlog_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*errlogListener)(void *pPrivate, const char *message);

int errlogPrintf(const char *pformat, ...) __attribute__((format(printf, 1, 2)));
void errlogFlush(void);
void errlogAddListener(errlogListener listener, void *pPrivate);
int errlogRemoveListeners(errlogListener listener, void *pPrivate);

#ifdef __cplusplus
}
#endif

#endif
