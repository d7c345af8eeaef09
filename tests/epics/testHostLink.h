/* A host of the tests run by EPICS make's runtests: finds the transport's operations table in
 * the registry and sends it KEST requests of one command, as drvKestLinkora does.
 * SPDX-License-Identifier: MIT */
#ifndef INC_testHostLink_H
#define INC_testHostLink_H

#include <stdint.h>

#include "drvKestLinkoraIO.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TEST_HOST_STREAM_PORT 14937  /* the port that opens the stream socket */
#define TEST_HOST_REQUEST_PORT 0     /* any other port opens the request socket */
#define TEST_HOST_REQUEST_FD 0
#define TEST_HOST_STREAM_FD 1
#define TEST_HOST_VERSION 0x34       /* protocol version of requests and replies */
#define TEST_HOST_STRM_LE 0x01       /* stream flags: 16-bit little-endian, row-major */
#define TEST_HOST_NO_REPLY 0x40      /* command type bit: the sender wants no reply */

/* Runs the transport's registrar, then the table registered under the host's registry id
 * with the key "drvTevraCommIO" (NULL when there is none). */
DrvKestLinkoraIO testHostTransport(void);

/* The request header's timestamp words (host order) and transaction id (bytes as sent). */
typedef struct TestHostStampRec_ {
    uint32_t tsHi;
    uint32_t tsLo;
    uint8_t xid[4];
} TestHostStampRec;

/* Sends one request on the request socket whose command slot 0 (host channel 0) is the
 * cmdSize bytes at cmd: 1 when the table's send took it whole (its result the request's
 * length), 0 when it refused it. */
int testHostSent(DrvKestLinkoraIO io, const TestHostStampRec *stamp, const void *cmd,
                 int cmdSize);

/* The 16-bit big-endian number at p. */
unsigned testHostBe16(const uint8_t *p);

#ifdef __cplusplus
}
#endif

#endif
