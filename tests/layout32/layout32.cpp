// Layout check for the 32-bit x86 target: compiled with -m32 by scripts/check-m32.sh, never linked.
// The headers' own static_asserts pin the packet, request and reply layouts; the asserts here
// make sure this really is the 4-byte-pointer build and restate the packet table it must match.
// SPDX-License-Identifier: MIT
#include <cstddef>

#include "drvKestLinkora.h"
#include "drvKestLinkoraIO.h"
#include "kestProto.h"
#include "kestStream.h"
#include "linkora.h"
#include "sis8300_defs.h"

#include "msgQ.h"
#include "tevra.h"
#include "tevraCommPriv.h"
#include "tevraPktPriv.h"

static_assert(sizeof(void *) == 4 && sizeof(size_t) == 4, "compile this with -m32");

// The packet buffer, offset by offset, as the host and the driver see it on the 32-bit target.
static_assert(offsetof(TevraPktRec, digiInfo.next) == 0);
static_assert(offsetof(TevraPktRec, digiInfo.digi) == 4);
static_assert(offsetof(TevraPktRec, digiInfo.refcnt) == 12);
static_assert(sizeof(TevraPktHdrRec) == 16);
static_assert(offsetof(TevraPktRec, pkt) == 28);
static_assert(offsetof(TevraPktRec, pkt.kestrply.data) == 48);
static_assert(sizeof(TevraPktRec) == 2048);
static_assert(sizeof(KestReplyRec) == 20 && sizeof(KestRequestRec) == 20);
static_assert(sizeof(sis8300_reg) == 8);
static_assert(sizeof(DrvKestLinkoraIORec) == 11 * 4, "eleven 4-byte function pointers");
