/* A site's host framework for the site-host test: the KEST records and command codes
 * (kestProto.h), big-endian on the wire.
 * SPDX-License-Identifier: MIT */
#ifndef KESTPROTO_H
#define KESTPROTO_H

#include <stdint.h>

/* Command codes and record layouts for requests and replies. A request is a header followed by
   nCmds slots of cmdSize bytes, and the sender here uses the channel number as the slot index. */
#define KESTCMD_STRM 2
#define KESTCMD_STOP 4
#define KESTCMD_SIM 5
#define KESTCMD_SQRY 6

typedef struct KestRequestRec_ {
    uint8_t version;
    int8_t nCmds;
    int8_t cmdSize;
    int8_t r1;
    uint32_t timestampHi;
    uint32_t timestampLo;
    uint32_t xid;
    uint32_t r2;
    uint8_t data[0];
} KestRequestRec;

typedef struct KestCommandRec_ {
    int8_t type;
    int8_t sdata[3];
    uint32_t ldata[0];
} KestCommandRec, *KestCommand;

typedef struct KestStrmCommandRec_ {
    int8_t type;
    uint8_t flags;
    uint16_t port;
    uint32_t nsamples;
    uint8_t channels;
    uint8_t reserved[3];
} KestStrmCommandRec;

typedef struct KestSimCommandRec_ {
    int8_t type;
    int8_t flags;
    int8_t sdata[2];
    int32_t a, b, c, d;
} KestSimCommandRec;

typedef struct KestReplyRec_ {
    uint8_t version;
    int8_t type;
    int8_t chnl;
    uint8_t stat;
    uint32_t timestampHi;
    uint32_t timestampLo;
    uint32_t xid;
    /* Counts this 20-byte header as well as the data: 100 samples of 8 bytes give 820. */
    uint16_t nBytes;
    uint8_t spec[2];
    uint8_t data[0];
} KestReplyRec, *KestReply;

#endif
