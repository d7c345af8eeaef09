/* A site's host framework for the site-host test: its registry id, its hardware time and one
 * IOC shell command, siteStream CHNL NSAMPLES PACKETS, that streams through the transport
 * "drvTevraCommIO" until PACKETS stream replies of channel CHNL came back, then stops it.
 * SPDX-License-Identifier: MIT */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "drvKestLinkora.h"
#include "drvKestLinkoraIO.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "kestProto.h"
#include "registry.h"

enum { protoVersion = 0x34, streamPort = 14937, flagLittleEndian = 0x01, replyStream = 0x02 };

static const char registryName[] = "drvKestLinkora";
const void *drvKestLinkoraRegistryId = registryName;

DrvKestLinkoraHWTime drvKestLinkoraHWTime(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (DrvKestLinkoraHWTime)(now.tv_sec * 1000000u + now.tv_nsec / 1000);
}

/* A request of chnl + 1 slots, each the size of a stream command; slot chnl holds cmd. */
static int sendCommand(DrvKestLinkoraIO io, int rq, int chnl, const KestStrmCommandRec *cmd)
{
    unsigned char buf[sizeof(KestRequestRec) + 25 * sizeof(KestStrmCommandRec)];
    KestRequestRec *req = (KestRequestRec *)buf;
    int len = (int)(sizeof(KestRequestRec) + (chnl + 1) * sizeof(KestStrmCommandRec));
    memset(buf, 0, sizeof buf);
    req->version = protoVersion;
    req->nCmds = (int8_t)(chnl + 1);
    req->cmdSize = (int8_t)sizeof(KestStrmCommandRec);
    req->xid = htonl(0x5173u);
    memcpy(req->data + chnl * sizeof(KestStrmCommandRec), cmd, sizeof *cmd);
    return io->send(rq, buf, len) == len ? 0 : -1;
}

/* Receives until packets stream replies of chnl came; 0, or -1 at a reply that is not one. */
static int receive(DrvKestLinkoraIO io, int st, int chnl, int nsamples, int packets)
{
    int got = 0;
    while (got < packets) {
        LinkoraPkt pkt = io->recv(st, -1);
        const KestReplyRec *r = pkt ? (const KestReplyRec *)io->bufptr(pkt) : NULL;
        int ok = r && r->version == protoVersion && r->type == replyStream && r->chnl == chnl &&
                 ntohs(r->nBytes) == sizeof(KestReplyRec) + 8 * nsamples;
        if (pkt)
            io->free(pkt);
        if (!ok) {
            printf("siteStream: channel %d: not a stream reply after %d\n", chnl, got);
            return -1;
        }
        ++got;
    }
    printf("siteStream: channel %d: %d stream replies of %d samples\n", chnl, got, nsamples);
    return 0;
}

static void siteStream(int chnl, int nsamples, int packets)
{
    DrvKestLinkoraIO io = (DrvKestLinkoraIO)registryFind((void *)drvKestLinkoraRegistryId,
                                                         "drvTevraCommIO");
    KestStrmCommandRec start = {KESTCMD_STRM, flagLittleEndian, 0, 0, 0, {0}};
    KestStrmCommandRec stop = {KESTCMD_STOP, 0, 0, 0, 0, {0}};
    uint32_t peerIp = 0;
    int peerPort = 0, rq, st;
    if (!io || chnl < 0 || chnl > 24) {
        printf("siteStream: no transport drvTevraCommIO or no channel %d\n", chnl);
        return;
    }
    if (io->setup("", &peerIp, &peerPort) != 0 || (rq = io->open(0)) < 0 ||
        (st = io->open(streamPort)) < 0) {
        printf("siteStream: the transport does not open\n");
        return;
    }
    start.nsamples = htonl((uint32_t)nsamples);
    if (sendCommand(io, rq, chnl, &start) == 0)
        receive(io, st, chnl, nsamples, packets);
    sendCommand(io, rq, chnl, &stop);
    io->close(st);
    io->close(rq);
}

static const iocshArg chnlArg = {"chnl", iocshArgInt};
static const iocshArg samplesArg = {"nsamples", iocshArgInt};
static const iocshArg packetsArg = {"packets", iocshArgInt};
static const iocshArg *const siteStreamArgs[] = {&chnlArg, &samplesArg, &packetsArg};
static const iocshFuncDef siteStreamDef = {"siteStream", 3, siteStreamArgs};

static void siteStreamCall(const iocshArgBuf *args)
{
    siteStream(args[0].ival, args[1].ival, args[2].ival);
}

static void siteHostRegistrar(void)
{
    iocshRegister(&siteStreamDef, siteStreamCall);
}
epicsExportRegistrar(siteHostRegistrar);
