/* libtevraComm: the SIS8300 card as a KEST digitizer for the drvKestLinkora host framework.
 * What the library exports besides its hardware layer (tevra.h) and queue (msgQ.h).
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraComm_H
#define INC_tevraComm_H

#include "drvKestLinkora.h"
#include "drvKestLinkoraIO.h"
#include "linkora.h"
#include "epicsExport.h"
#include "tevra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds host channel linkoraChnl (0..24) to the card at devnam: selector sel_in (low 16 bits),
 * sample clock fclk (125000000 or 109000000 Hz), nPkts packet buffers (<= 0: 10).
 * 0 on success, -1 on a refused or failed configuration. */
TEVRA_API int tevraCommConfig(unsigned linkoraChnl, const char *devnam, unsigned sel_in,
                              unsigned fclk, int nPkts);

/* The operations table, registered as "drvTevraCommIO" under drvKestLinkoraRegistryId. */
TEVRA_API extern DrvKestLinkoraIORec io_ops;
TEVRA_API extern DrvKestLinkoraIO drvTevraCommIO;

/* The registrar: registers the IOC shell command and the table. */
TEVRA_API extern REGISTRAR pvar_func_tevraCommRegistrar;

/* Reference count of a packet, read without a lock. */
TEVRA_API int sisRef(LinkoraPkt pkt);

/* Smallest and largest host hardware time seen right after a read of data kind 0, over all
 * channels; never reset. */
TEVRA_API extern volatile DrvKestLinkoraHWTime digiMinDiff;
TEVRA_API extern volatile DrvKestLinkoraHWTime digiMaxDiff;

#ifdef __cplusplus
}
#endif

#endif
