/* Declarations of the EPICS IOC shell calls and types used by this project. */
#ifndef INC_iocsh_H
#define INC_iocsh_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    iocshArgInt,
    iocshArgDouble,
    iocshArgString,
    iocshArgPdbbase,
    iocshArgArgv,
    iocshArgPersistentString
} iocshArgType;

typedef union iocshArgBuf {
    int ival;
    double dval;
    char *sval;
    void *vval;
    struct {
        int ac;
        char **av;
    } aval;
} iocshArgBuf;

typedef struct iocshArg {
    const char *name;
    iocshArgType type;
} iocshArg;

/* 7.0.3.1 has no usage field and never reads past arg, so this shape works on all releases. */
typedef struct iocshFuncDef {
    const char *name;
    int nargs;
    const iocshArg *const *arg;
} iocshFuncDef;

typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);
int iocsh(const char *pathname);
int iocshCmd(const char *cmd);
int iocshLoad(const char *pathname, const char *macros);

#ifdef __cplusplus
}
#endif

#endif
