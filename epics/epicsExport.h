/* The EPICS export conventions: the registrar variable pvar_func_<name> with C linkage. */
#ifndef INC_epicsExport_H
#define INC_epicsExport_H

#include "registry.h"

#ifndef epicsExportSharedSymbols
#define epicsExportSharedSymbols
#endif

#define epicsShareExtern extern __attribute__((visibility("default")))

#ifdef __cplusplus
#define EPICS_EXPORT_C extern "C"
#else
#define EPICS_EXPORT_C
#endif

#define epicsExportRegistrar(fn) \
    EPICS_EXPORT_C __attribute__((visibility("default"))) REGISTRAR pvar_func_##fn = (REGISTRAR)&fn

#endif
