// Registration: the operations table, the IOC shell command tevraCommConfig and the
// registrar that adds the table to the EPICS registry as "drvTevraCommIO" and shows the version.
// SPDX-License-Identifier: MIT
#include <cstdio>

#include "drvKestLinkora.h"
#include "errlog.h"
#include "iocsh.h"
#include "kestProto.h"
#include "registry.h"
#include "tevraComm.h"
#include "tevraCommPriv.h"
#include "tevraCommStats.h"
#include "tevraDispatchPriv.h"
#include "tevraEpics.h"
#include "tevraKest.h"
#include "tevraReportPriv.h"
#include "tevraSocketPriv.h"

// A request carries one command per host channel, command i for channel i.
static_assert(TEVRA_COMM_CHANNELS == TEVRA_KEST_MAX_CMDS, "one request command per host channel");

extern "C" {
TEVRA_API DrvKestLinkoraIORec io_ops = {
    sis8300_setup, sis8300_open,   sis8300_close,    sis8300_connect, sis8300_send,     sis8300_recv,
    sis8300_bufptr, sis8300_alloc, sis8300_creatref, sis8300_free,    sis8300_kestIoReq,
};
TEVRA_API DrvKestLinkoraIO drvTevraCommIO = &io_ops;
}

namespace {

const iocshArg args[5] = {
    {"linkora channel", iocshArgInt},
    {"sis8300 device file", iocshArgString},
    {"sis8300 digitizer channel selector", iocshArgInt},
    {"digitizer clock frequency (in Hz) - currently only 125MHz or 109MHz supported", iocshArgInt},
    {"number of packet buffers (per channel; optional)", iocshArgInt},
};
const iocshArg *bloatp[5];
const iocshFuncDef tevraCommConfigDesc = {"tevraCommConfig", 5, bloatp TEVRA_IOCSH_USAGE(
    "Binds a host channel to a SIS8300 card: programs its clocks, ADCs and trigger, maps\n"
    "its packet buffers and starts the channel's acquisition thread, idle until started.\n"
    "  tevraCommConfig(0, \"/dev/sis8300-0\", 0x4321, 125000000, 20)\n")};

void tevraCommConfigFunc(const iocshArgBuf *arg)
{
    if (!arg[1].sval) {
        errlogPrintf("tevraCommConfig -- need non-NULL device file name arg\n");
        return;
    }
    if (tevraCommConfig(arg[0].ival, arg[1].sval, arg[2].ival, arg[3].ival, arg[4].ival) != 0)
        errlogPrintf("tevraCommConfig() FAILED for channel %i\n", arg[0].ival);
}

// The version line once per process: an IOC program may run the registrar itself before its
// registerRecordDeviceDriver runs it again.
void tevraCommRegistrar()
{
    static bool shown = (tevraPrintVersion(), fflush(stdout), true);
    (void)shown;
    for (int i = 0; i < 5; ++i)
        bloatp[i] = &args[i];
    iocshRegister(&tevraCommConfigDesc, tevraCommConfigFunc);
    tevraReportRegister();
    registryAdd(const_cast<void *>(drvKestLinkoraRegistryId), "drvTevraCommIO", drvTevraCommIO);
}

}  // namespace

extern "C" {
TEVRA_API REGISTRAR pvar_func_tevraCommRegistrar = tevraCommRegistrar;
}
