/* Declarations of the EPICS libCom mutex calls used by this project (libCom 3.14 .. 7.0). */
#ifndef INC_epicsMutex_H
#define INC_epicsMutex_H

#ifdef __cplusplus
extern "C" {
#endif

/* Declares recursive mutexes behind an opaque handle; the owning thread may lock again but must
   unlock as many times. */
typedef struct epicsMutexParm *epicsMutexId;

typedef enum {
    epicsMutexLockOK = 0,
    epicsMutexLockTimeout,
    epicsMutexLockError
} epicsMutexLockStatus;

epicsMutexId epicsMutexOsiCreate(const char *pFileName, int lineno);
epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno);
void epicsMutexDestroy(epicsMutexId id);
epicsMutexLockStatus epicsMutexLock(epicsMutexId id);
void epicsMutexUnlock(epicsMutexId id);

/* Macros, so that __FILE__ and __LINE__ name the caller's place and not this header. */
#define epicsMutexCreate() epicsMutexOsiCreate(__FILE__, __LINE__)
#define epicsMutexMustCreate() epicsMutexOsiMustCreate(__FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
