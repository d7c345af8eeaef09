/* Declarations of the EPICS libCom registry calls used by this project. */
#ifndef INC_registry_H
#define INC_registry_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*REGISTRAR)(void);

int registryAdd(void *registryID, const char *name, void *data);
void *registryFind(void *registryID, const char *name);

#ifdef __cplusplus
}
#endif

#endif
