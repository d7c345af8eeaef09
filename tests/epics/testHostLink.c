/* A host of the tests run by EPICS make's runtests: the registry look-up and requests of one
 * command, built byte by byte as they travel.
 * SPDX-License-Identifier: MIT */
#include "testHostLink.h"

#include <arpa/inet.h>
#include <string.h>

#include "drvKestLinkora.h"
#include "kestProto.h"
#include "registry.h"
#include "tevraComm.h"

enum { testHostMaxCommand = 32 };

DrvKestLinkoraIO testHostTransport(void)
{
    pvar_func_tevraCommRegistrar();
    return (DrvKestLinkoraIO)registryFind((void *)drvKestLinkoraRegistryId, "drvTevraCommIO");
}

int testHostSent(DrvKestLinkoraIO io, const TestHostStampRec *stamp, const void *cmd,
                 int cmdSize)
{
    union {
        KestRequestRec hdr;
        uint8_t raw[sizeof(KestRequestRec) + testHostMaxCommand];
    } req;
    const int len = (int)sizeof(KestRequestRec) + cmdSize;
    uint32_t word;

    if (cmdSize < 0 || cmdSize > testHostMaxCommand)
        return 0;
    memset(&req, 0, sizeof req);
    req.hdr.version = TEST_HOST_VERSION;
    req.hdr.nCmds = 1;
    req.hdr.cmdSize = (int8_t)cmdSize;
    req.hdr.timestampHi = htonl(stamp->tsHi);
    req.hdr.timestampLo = htonl(stamp->tsLo);
    memcpy(&word, stamp->xid, sizeof word);
    req.hdr.xid = word;
    memcpy(req.raw + sizeof(KestRequestRec), cmd, (size_t)cmdSize);
    return io->send(TEST_HOST_REQUEST_FD, &req, len) == len;
}

unsigned testHostBe16(const uint8_t *p)
{
    return (unsigned)p[0] << 8 | p[1];
}
