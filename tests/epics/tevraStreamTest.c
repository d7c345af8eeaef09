/* A channel on a simulated card through the C interface alone: configure it, set simulation
 * amplitudes, start a stream, check the reply's bytes and samples, query the status, stop.
 * SPDX-License-Identifier: MIT */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "epicsUnitTest.h"
#include "testMain.h"
#include "kestProto.h"
#include "sis8300sim.h"
#include "testHostLink.h"
#include "tevraComm.h"

#define CARD "/dev/sis8300-runtests"
enum {
    selector = 0x21,          /* digitizer channels 1 and 2: sample values 0 and 1 */
    clockHz = 125000000,
    packets = 8,
    samples = 240,            /* the largest stream: 1920 data bytes */
    replyBytes = 20 + samples * 8,
    ampA = 1000,
    ampB = -2000,
    noise = 3,                /* the simulated card's noise, in counts */
    recvTimeoutMs = 5000,
    maxPackets = 16,          /* packets looked at for the first beam position one */
    kindBpm = 0x01            /* spec[0] of a beam position reply */
};

static const TestHostStampRec stamp = {0x01020304, 0x05060708, {0xde, 0xad, 0xbe, 0xef}};

static int16_t sampleValue(const uint8_t *data, int sample, int value)
{
    const uint8_t *p = data + sample * 8 + value * 2;
    return (int16_t)(p[0] | p[1] << 8);
}

/* The header every reply to this stamp carries: version, channel 0, timestamps, xid. */
static int stampedHeader(const uint8_t *r, int type)
{
    uint8_t ts[8];
    uint32_t hi = htonl(stamp.tsHi), lo = htonl(stamp.tsLo);
    memcpy(ts, &hi, 4);
    memcpy(ts + 4, &lo, 4);
    return r[0] == TEST_HOST_VERSION && r[1] == (uint8_t)type && r[2] == 0 && r[3] == 0 &&
           memcmp(r + 4, ts, 8) == 0 && memcmp(r + 12, stamp.xid, 4) == 0;
}

/* Samples as the card makes them for the amplitudes set: values 0 and 1 a waveform that
 * reaches close to its amplitude, values 2 and 3 (no channel there) zero. */
static void checkSamples(const uint8_t *data)
{
    int s, peakA = 0, peakB = 0, bounded = 1, zeros = 1;
    for (s = 0; s < samples; s++) {
        int a = abs(sampleValue(data, s, 0)), b = abs(sampleValue(data, s, 1));
        bounded &= a <= ampA + noise && b <= -ampB + noise;
        zeros &= sampleValue(data, s, 2) == 0 && sampleValue(data, s, 3) == 0;
        if (a > peakA) peakA = a;
        if (b > peakB) peakB = b;
    }
    testOk(bounded, "values 0 and 1 within their amplitudes");
    testOk(peakA > ampA * 9 / 10 && peakB > -ampB * 9 / 10, "peaks %d and %d reach the amplitudes",
           peakA, peakB);
    testOk(zeros, "values 2 and 3 are zero");
}

/* The first beam position packet of the stream, the others given back; NULL if none came. */
static LinkoraPkt firstBpmPacket(DrvKestLinkoraIO io, int *allStamped)
{
    int i;
    *allStamped = 1;
    for (i = 0; i < maxPackets; i++) {
        LinkoraPkt pkt = io->recv(TEST_HOST_STREAM_FD, recvTimeoutMs);
        const uint8_t *r;
        if (!pkt)
            return NULL;
        r = io->bufptr(pkt);
        *allStamped &= stampedHeader(r, KESTCMD_STRM) && testHostBe16(r + 16) == replyBytes &&
                       r[19] == 0;
        if (r[18] == kindBpm)
            return pkt;
        io->free(pkt);
    }
    return NULL;
}

static void checkStream(DrvKestLinkoraIO io)
{
    KestSimCommandRec sim = {KESTCMD_SIM, 0, {0, 0}, (int32_t)htonl(ampA),
                             (int32_t)htonl((uint32_t)ampB), 0, 0};
    KestStrmCommandRec strm = {KESTCMD_STRM, TEST_HOST_STRM_LE, 0, htonl(samples), 0, {0, 0, 0}};
    LinkoraPkt pkt;
    int stamped;

    testOk(testHostSent(io, &stamp, &sim, sizeof sim), "simulation amplitudes accepted");
    testOk(testHostSent(io, &stamp, &strm, sizeof strm), "stream of %d samples started",
           samples);
    pkt = firstBpmPacket(io, &stamped);
    testOk(pkt != NULL, "a beam position packet arrived");
    testOk(stamped, "every packet carries the request's stamp and %d bytes", replyBytes);
    if (!pkt) {
        testSkip(3, "no packet");
        return;
    }
    checkSamples((const uint8_t *)io->bufptr(pkt) + sizeof(KestReplyRec));
    io->free(pkt);
}

static void checkStatus(DrvKestLinkoraIO io)
{
    static const uint8_t tail[] = {0x00, 0x14, 0x01, 0x86};  /* nBytes 20, spec */
    KestCommandRec query = {KESTCMD_SQRY, {0, 0, 0}};
    LinkoraPkt reply = NULL;
    uint32_t xid;
    int rc;

    memcpy(&xid, stamp.xid, sizeof xid);
    rc = io->kestIoReq(TEST_HOST_REQUEST_FD, 0, KESTCMD_SQRY, xid, stamp.tsHi, stamp.tsLo, &query,
                       &reply, -1);
    testOk(rc == 0 && reply != NULL, "status query answered");
    if (!reply) {
        testSkip(1, "no status reply");
        return;
    }
    testOk(stampedHeader(io->bufptr(reply), 0x86) &&
               memcmp((uint8_t *)io->bufptr(reply) + 16, tail, sizeof tail) == 0,
           "status reply: 20 bytes, the query's stamp");
    io->free(reply);
}

/* Stop, then give back what the stream left queued: the channel answers again. */
static void checkStop(DrvKestLinkoraIO io)
{
    KestCommandRec stop = {KESTCMD_STOP, {0, 0, 0}};
    LinkoraPkt pkt;
    testOk(testHostSent(io, &stamp, &stop, sizeof stop), "stream stopped");
    while ((pkt = io->recv(TEST_HOST_STREAM_FD, 0)) != NULL)
        io->free(pkt);
}

MAIN(tevraStreamTest)
{
    DrvKestLinkoraIO io;

    testPlan(14);
    io = testHostTransport();
    if (!io)
        testAbort("\"drvTevraCommIO\" not in the registry");
    testOk(sis8300SimAdd(CARD, "rate=1000") == 0, "simulated card at " CARD);
    testOk(tevraCommConfig(0, CARD, selector, clockHz, packets) == 0, "host channel 0 configured");
    testOk(io->setup(NULL, NULL, NULL) == 0, "setup");
    testOk(io->open(TEST_HOST_STREAM_PORT) == TEST_HOST_STREAM_FD &&
               io->open(TEST_HOST_REQUEST_PORT) == TEST_HOST_REQUEST_FD,
           "sockets open");
    checkStream(io);
    checkStop(io);
    checkStatus(io);
    return testDone();
}
