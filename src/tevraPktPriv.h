// Packet buffers: 2048 bytes cut from a mapped kernel page, a pool header in the first 28 bytes
// and the KEST reply from byte 28, its data 16-byte aligned at byte 48.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kestProto.h"
#include "linkora.h"

struct TevraRec_;
typedef struct TevraRec_ *Tevra;

typedef struct TevraPktHdrRec_ *TevraPktHdr;

// Pool header. On 32-bit targets: next at 0, digi at 4, refcnt at 12; with 8-byte pointers
// next at 0, digi at 8, refcnt at 16. Either way it fits before the reply.
typedef struct TevraPktHdrRec_ {
    TevraPktHdr next;  // next free packet; null while allocated
    Tevra digi;        // owning channel, fixed at creation
#if UINTPTR_MAX == 0xffffffffu
    uint32_t reserved;
#endif
    std::atomic<int> refcnt;  // references held; 0 exactly while on the free list
} TevraPktHdrRec;

constexpr size_t tevraPktSize = 2048;
constexpr size_t tevraReplyOffset = 28;
constexpr size_t tevraReplyRoom = tevraPktSize - tevraReplyOffset;  // 2020
constexpr size_t tevraMaxDataBytes = tevraReplyRoom - sizeof(KestReplyRec);  // 2000

typedef struct TevraPktRec_ {
    TevraPktHdrRec digiInfo;
    uint8_t reserved[tevraReplyOffset - sizeof(TevraPktHdrRec)];
    union {
        uint8_t raw[tevraReplyRoom];
        KestReplyRec kestrply;
    } pkt;
} TevraPktRec, *TevraPkt;

static_assert(sizeof(std::atomic<int>) == 4 && std::atomic<int>::is_always_lock_free,
              "refcnt is a plain 32-bit word");
static_assert(sizeof(TevraPktRec) == tevraPktSize, "a packet is 2048 bytes");
static_assert(offsetof(TevraPktRec, digiInfo) == 0, "pool header first");
static_assert(offsetof(TevraPktRec, pkt) == tevraReplyOffset, "reply at byte 28");
static_assert(offsetof(TevraPktRec, pkt.kestrply.data) == 48, "reply data at byte 48");
static_assert(48 % 16 == 0, "reply data 16-byte aligned from the page");
#if UINTPTR_MAX == 0xffffffffu
static_assert(offsetof(TevraPktHdrRec, next) == 0, "next at 0");
static_assert(offsetof(TevraPktHdrRec, digi) == 4, "digi at 4");
static_assert(offsetof(TevraPktHdrRec, refcnt) == 12, "refcnt at 12");
static_assert(sizeof(TevraPktHdrRec) == 16, "the pool header takes 16 bytes");
#else
static_assert(offsetof(TevraPktHdrRec, next) == 0, "next at 0");
static_assert(offsetof(TevraPktHdrRec, digi) == 8, "digi at 8");
static_assert(offsetof(TevraPktHdrRec, refcnt) == 16, "refcnt at 16");
static_assert(sizeof(TevraPktHdrRec) <= tevraReplyOffset, "the pool header fits before the reply");
#endif

// A packet the host holds as a LinkoraPkt: the packet's start.
inline TevraPkt asPkt(LinkoraPkt p) { return static_cast<TevraPkt>(p); }
