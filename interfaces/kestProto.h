/* Host framework: KEST request and reply records as they travel on the wire.
 * Multi-byte fields are big-endian; the records are packed by construction (no padding).
 * SPDX-License-Identifier: MIT */
#ifndef INC_kestProto_H
#define INC_kestProto_H

#include <stdint.h>
#include "tevraStaticAssert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes: the low 6 bits of a command's type byte. */
#define KESTCMD_STRM 2
#define KESTCMD_STOP 4
#define KESTCMD_SIM 5
#define KESTCMD_SQRY 6

/* The struct covers only the header, so a whole request takes 20 + nCmds * cmdSize bytes: three
   12-byte slots make 56. Both counts are signed, so a wire byte of 0x80 or more reads as negative
   and must be ruled out before sizes are computed. */
typedef struct KestRequestRec_ {
    uint8_t version;
    int8_t nCmds;
    int8_t cmdSize;
    int8_t r1;
    /* Two 32-bit halves, because a single uint64_t at offset 4 would be moved to 8 wherever that
       type aligns to 8 bytes. */
    uint32_t timestampHi;
    uint32_t timestampLo;
    uint32_t xid;
    uint32_t r2;
    uint8_t data[0]; /* nCmds slots of cmdSize bytes */
} KestRequestRec;

/* Head shared by the command layouts below: type is the first byte in each, so it can be read
   before the layout is known. Mask it first: 0x82 is negative as int8_t, but 0x82 & 0x3F gives 2,
   KESTCMD_STRM. */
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
    /* Names the tail bytes that the 4-byte alignment of nsamples would otherwise add as padding. */
    uint8_t r[3];
} KestStrmCommandRec;

typedef struct KestSimCommandRec_ {
    int8_t type;
    int8_t flags;
    /* Fills bytes 2 and 3 so that a starts on a 4-byte boundary without hidden padding. */
    int8_t sdata[2];
    int32_t a;
    int32_t b;
    int32_t c;
    int32_t d;
} KestSimCommandRec;

typedef struct KestReplyRec_ {
    uint8_t version;
    int8_t type;
    int8_t chnl;
    uint8_t stat;
    uint32_t timestampHi;
    uint32_t timestampLo;
    uint32_t xid;
    /* Sixteen bits wide, so it can't express more than 65535. */
    uint16_t nBytes;
    uint8_t spec[2];
    uint8_t data[0];
} KestReplyRec, *KestReply;

/* These checks stop the build when an edit shifts a field on the wire; they can't catch a missing
   byte-order conversion. */
TEVRA_STATIC_ASSERT(sizeof(KestRequestRec) == 20, "KEST request header is 20 bytes");
TEVRA_STATIC_ASSERT(offsetof(KestRequestRec, timestampHi) == 4, "timestampHi at 4");
TEVRA_STATIC_ASSERT(offsetof(KestRequestRec, timestampLo) == 8, "timestampLo at 8");
TEVRA_STATIC_ASSERT(offsetof(KestRequestRec, xid) == 12, "xid at 12");
TEVRA_STATIC_ASSERT(offsetof(KestRequestRec, data) == 20, "commands at 20");
TEVRA_STATIC_ASSERT(sizeof(KestCommandRec) == 4, "command head is 4 bytes");
TEVRA_STATIC_ASSERT(offsetof(KestCommandRec, ldata) == 4, "command words at 4");
TEVRA_STATIC_ASSERT(sizeof(KestStrmCommandRec) == 12, "stream command is 12 bytes");
TEVRA_STATIC_ASSERT(offsetof(KestStrmCommandRec, flags) == 1, "flags at 1");
TEVRA_STATIC_ASSERT(offsetof(KestStrmCommandRec, port) == 2, "port at 2");
TEVRA_STATIC_ASSERT(offsetof(KestStrmCommandRec, nsamples) == 4, "nsamples at 4");
TEVRA_STATIC_ASSERT(offsetof(KestStrmCommandRec, channels) == 8, "channels at 8");
TEVRA_STATIC_ASSERT(sizeof(KestSimCommandRec) == 20, "simulation command is 20 bytes");
TEVRA_STATIC_ASSERT(offsetof(KestSimCommandRec, a) == 4, "a at 4");
TEVRA_STATIC_ASSERT(offsetof(KestSimCommandRec, d) == 16, "d at 16");
TEVRA_STATIC_ASSERT(sizeof(KestReplyRec) == 20, "KEST reply header is 20 bytes");
TEVRA_STATIC_ASSERT(offsetof(KestReplyRec, chnl) == 2, "chnl at 2");
TEVRA_STATIC_ASSERT(offsetof(KestReplyRec, stat) == 3, "stat at 3");
TEVRA_STATIC_ASSERT(offsetof(KestReplyRec, timestampHi) == 4, "reply timestampHi at 4");
/* Same offset as xid in the request header. */
TEVRA_STATIC_ASSERT(offsetof(KestReplyRec, xid) == 12, "reply xid at 12");
TEVRA_STATIC_ASSERT(offsetof(KestReplyRec, nBytes) == 16, "nBytes at 16");
TEVRA_STATIC_ASSERT(offsetof(KestReplyRec, spec) == 18, "spec at 18");
TEVRA_STATIC_ASSERT(offsetof(KestReplyRec, data) == 20, "reply data at 20");

#ifdef __cplusplus
}
#endif

#endif
