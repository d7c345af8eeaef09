/* Stand-in KEST host framework: a client of a transport's operations table that sends KEST
 * requests, receives the stream in a thread of its own and keeps statistics and the latest
 * waveform of every channel and data kind. C interface for IOC programs, tests and tools.
 * SPDX-License-Identifier: MIT */
#ifndef INC_kestHost_H
#define INC_kestHost_H

#include <stddef.h>
#include <stdint.h>

#include "kestProto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEST_HOST_API __attribute__((visibility("default")))

#define KEST_HOST_CHANNELS 25    /* host channels 0..24: one per command of a request */
#define KEST_HOST_KINDS 3       /* data kinds 0..2 */
#define KEST_HOST_ALL (-1)      /* channel argument: every configured channel */
#define KEST_HOST_VALUES 4      /* 16-bit values per sample */
#define KEST_HOST_MAX_DATA 2000 /* data bytes a stream reply can carry */
#define KEST_HOST_MAX_SAMPLES (KEST_HOST_MAX_DATA / (2 * KEST_HOST_VALUES))
#define KEST_HOST_TRANSPORT "drvTevraCommIO"
#define KEST_HOST_RECV_PRIORITY 95 /* above the transports' acquisition threads (90) */

/* Finds the transport in the registry, calls its setup (once per process), opens the request
 * and stream sockets and starts the receive thread. Does nothing when already open.
 * 0, or -1 after one line on stderr. */
KEST_HOST_API int kestHostOpen(void);

/* Stops the streams this host started, drains and stops the receive thread and closes both
 * sockets. Statistics and waveforms stay readable. Does nothing when not open. */
KEST_HOST_API void kestHostClose(void);

KEST_HOST_API int kestHostIsOpen(void);

/* 1 when a digitizer is configured for the host channel, 0 otherwise. Asks the transport with
 * a status query (the transport's complaint about an empty channel is kept off stderr);
 * a channel once found configured stays so. Opens the host when needed. */
KEST_HOST_API int kestHostConfigured(int chnl);

/* Requests through the request socket; chnl is 0..24 or KEST_HOST_ALL for every configured
 * channel, one request each. 0, or -1 when the transport or the host refused (the reason is
 * on stderr). Each opens the host when needed. */
KEST_HOST_API int kestHostStreamStart(int chnl, unsigned nsamples);
KEST_HOST_API int kestHostStreamStop(int chnl);
KEST_HOST_API int kestHostSetSim(int chnl, int32_t a, int32_t b, int32_t c, int32_t d, int quiet);

/* Status query through the transport's kestIoReq asking for a reply: the 20-byte reply header
 * is copied to *reply and the packet is given back. 0, or -1 (empty pool or refused). */
KEST_HOST_API int kestHostQuery(int chnl, KestReplyRec *reply);

/* Status query inside a request packet with the no-reply bit: 0, or -1. */
KEST_HOST_API int kestHostQueryNoReply(int chnl);

/* Free packets in a channel's pool, counted by taking status replies until the pool is empty
 * and giving them all back; only done while the channel does not stream for this host.
 * -1: not configured, -2: streaming (counting would starve its acquisition). */
KEST_HOST_API int kestHostPoolFree(int chnl);

/* Reasons the receive thread rejects a stream packet. */
typedef enum KestHostReject_ {
    KestHostAccepted = 0,
    KestHostBadVersion,  /* version is not 0x34 */
    KestHostBadType,     /* type is not 0x02 (stream data) */
    KestHostBadChannel,  /* chnl outside 0..24 */
    KestHostBadLength,   /* nBytes below 20, above 2020 or not 20 + a multiple of 8 */
    KestHostBadSpec,     /* spec[0] not (kind << 4) | 1 with kind 0..2, or spec[1] not 0 */
    KestHostRejectReasons
} KestHostReject;

/* The checks applied to every stream reply header. */
KEST_HOST_API KestHostReject kestHostCheckReply(const KestReplyRec *reply);
KEST_HOST_API const char *kestHostRejectName(KestHostReject reason);

/* Counters since the host was first opened (never reset). */
typedef struct KestHostCounts_ {
    double seconds;                                           /* monotonic time of the copy */
    double sinceOpen;                                         /* seconds since first opened */
    uint64_t packets[KEST_HOST_CHANNELS][KEST_HOST_KINDS];    /* accepted stream packets */
    uint32_t samples[KEST_HOST_CHANNELS][KEST_HOST_KINDS];    /* samples in the latest one */
    uint64_t received;                                        /* stream packets received */
    uint64_t rejected[KestHostRejectReasons];                 /* by reason; [0] unused */
    uint32_t recvLatencyMinUs, recvLatencyMaxUs; /* trigger to host for kind 0; min > max: none */
} KestHostCounts;

KEST_HOST_API void kestHostGetCounts(KestHostCounts *counts);

/* The transport's trigger-to-read statistics (digiMinDiff, digiMaxDiff) in microseconds.
 * 0, or -1 when the transport does not export them or no kind-0 read happened yet. */
KEST_HOST_API int kestHostReadLatency(uint32_t *minUs, uint32_t *maxUs);

/* Copies the latest waveform of a channel and kind: up to maxSamples samples of
 * KEST_HOST_VALUES little-endian 16-bit values each, as signed numbers. The number of samples
 * copied, 0 when none has arrived. */
KEST_HOST_API size_t kestHostWaveform(int chnl, int kind, int16_t *values, size_t maxSamples);

/* Writes an SVG picture of the latest waveforms of a channel: one panel per data kind that has
 * arrived, one trace per digitizer channel. selector names the digitizer channels of the four
 * values (4-bit fields, first in bits 3..0; 0: unnamed, all four drawn). 0, or -1 after a line
 * on stderr. */
KEST_HOST_API int kestHostWriteSvg(int chnl, const char *path, uint64_t selector);

/* One line of rates per channel and kind since *previous (updated to now), rejected packets
 * and latencies, without a newline, into buf. */
KEST_HOST_API void kestHostRateLine(KestHostCounts *previous, char *buf, size_t size);

/* IOC shell commands of the host (kestHelp lists them); EPICS registrar convention. */
KEST_HOST_API void kestHostRegistrar(void);

#ifdef __cplusplus
}
#endif

#endif
