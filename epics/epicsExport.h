/* The EPICS export conventions: the registrar variable pvar_func_<name> with C linkage. */
#ifndef INC_epicsExport_H
#define INC_epicsExport_H

#include "registry.h"

#ifndef epicsExportSharedSymbols
#define epicsExportSharedSymbols
#endif

#define epicsShareExtern extern __attribute__((visibility("default")))

#define EPICS_EXPORT_REGISTRAR_VAR(fn) \
    __attribute__((visibility("default"))) REGISTRAR pvar_func_##fn = (REGISTRAR)&fn

#ifdef __cplusplus
#define epicsExportRegistrar(fn) extern "C" { EPICS_EXPORT_REGISTRAR_VAR(fn); }
#else
#define epicsExportRegistrar(fn) EPICS_EXPORT_REGISTRAR_VAR(fn)
#endif

#endif
