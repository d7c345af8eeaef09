/* libtevraComm: the SIS8300 card as a KEST digitizer for the drvKestLinkora host framework.
 * What the library exports besides its hardware layer (tevra.h) and queue (msgQ.h).
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraComm_H
#define INC_tevraComm_H

#include "drvKestLinkora.h"
#include "drvKestLinkoraIO.h"
#include "linkora.h"
#include "epicsExport.h"
#include "tevraAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds host channel linkoraChnl (0..24) to the card at devnam: selector sel_in (low 16 bits),
 * sample clock fclk (125000000 or 109000000 Hz), nPkts packet buffers (<= 0: 10) rounded up
 * to whole pages of the card's kernel buffers (two 2048-byte packets to a 4096-byte page).
 * devnam must be a character device that answers the driver's register requests, and a card
 * serves one host channel: a second channel on the same card (by device identity, whatever the
 * path) is refused before the card is touched. 0 on success, -1 on a refused or failed
 * configuration, after its line. A kernel buffer that cannot be mapped, or a page size that is
 * not a multiple of 2048 bytes, stops the calling thread (cantProceed); the channel may then be
 * configured again from another thread. */
TEVRA_API int tevraCommConfig(unsigned linkoraChnl, const char *devnam, unsigned sel_in,
                              unsigned fclk, int nPkts);

/* The operations table, registered as "drvTevraCommIO" under drvKestLinkoraRegistryId. There
 * are two emulated sockets: 0, the request socket, and 1, the stream socket, behind one stream
 * queue for all channels. Messages go to standard error, one line each. Its slots:
 *
 * setup(arg, peer_ip_p, peer_port_p): the arguments are ignored. Installs, for the whole
 *     process, a SIGUSR1 handler that does nothing and does not restart system calls, so that
 *     a stop can break an acquisition thread out of its read. When SIGUSR1 is already handled
 *     or ignored (by an earlier setup too) it says "sis8300_setup(): SIGUSR1 seems to be
 *     already in use -- recompile with other signal" and puts the previous action back. Call it
 *     before the first stop. Does not block. 0; -1 only when sigaction fails (after its line).
 * open(port): port 14937 opens the stream socket, any other port the request
 *     socket. 1 or 0, that socket's descriptor; -1 when it is open already, or when the stream
 *     queue (62 packets per priority) cannot be made. The queue is made at the first open and
 *     kept for the process: a reopen opens it again, empty.
 * close(fd): 0 closes the request socket: 0, or -1 when it was not open. 1 closes the stream
 *     socket: from then on finished packets go back to their pools, a waiting recv returns
 *     NULL, and the packets still queued go back too (counted as discarded); returns 0 without
 *     waiting for any thread, also when the socket was never opened. Any other fd: -1.
 * connect(fd, peer_ip, peer_port): does nothing; 0.
 * send(fd, buf_p, len): fd must be 0. Checks the KEST request of len bytes at buf_p (version
 *     0x34, 0 to 25 commands, each within len and its slot), records its timestamp
 *     for the stream replies, then carries out command i on host channel i, in order, as
 *     kestIoReq with that timestamp, the request's xid and wantReply NULL does, and blocks as
 *     that does (a stop). len, or -1 at the first failure, after its line (none for a len
 *     shorter than the header); a request its checks refuse changes nothing, commands before a
 *     failing one keep their effect.
 * recv(fd, timeout_ms): fd must be 1 ("sis8300_recv() bad socket fd" and NULL otherwise). The
 *     next stream packet, data kind 0 before the others. timeout_ms negative: waits until one
 *     arrives; 0: does not wait; positive: waits at most that many milliseconds. NULL when none
 *     arrived in time, and at once while the stream socket is closed or was never opened; a
 *     close during the wait ends it with NULL, once, even when the socket is opened again and
 *     packets come before the waiting thread runs. The packet is the caller's: read it through
 *     bufptr and give it back with free.
 * bufptr(pkt): the KEST reply in a packet the caller holds. No lock, no check.
 * alloc(fd): says "sis8300_alloc: UNIMPLEMENTED" and returns NULL: packets come only from
 *     recv and status queries.
 * creatref(pkt): one more reference to a packet the caller holds, to be given back with one
 *     more free. NULL, or a packet nobody holds, stops the calling thread (cantProceed) and
 *     leaves the pool as it was.
 * free(pkt): gives back one reference; the last puts the packet on its channel's free list
 *     and wakes the channel's acquisition thread when it waits for one. NULL is ignored. A
 *     packet nobody holds stops the calling thread (cantProceed) before the pool changes.
 *     creatref and free take no lock and never block.
 * kestIoReq(sd, chnl, type, xid, tsHi, tsLo, cmdData, wantReply, timeout_ms): sd must be 0;
 *     timeout_ms is ignored. Records tsHi, tsLo (host order) and xid for the stream replies,
 *     then carries out the command of type (KESTCMD_ code and flag bits) on host channel chnl
 *     (0..24), or, chnl negative, on channels 0 to 24 in order, up to the first one not
 *     configured, which fails the call: that form succeeds only with all 25 configured.
 *     Code 0 does nothing. KESTCMD_STRM (cmdData a KestStrmCommandRec: little-endian
 *     16-bit row-major samples, nsamples a non-zero multiple of 16 that fits a reply)
 *     reprograms the sample count when it changed and starts the channel. KESTCMD_STOP sets
 *     the channel idle, ends a wait for a free packet at once and blocks until the thread is
 *     idle: it signals the thread out of its read every second until it answers, or, with no
 *     SIGUSR1 handler (no setup), waits one second for the read to end and says so.
 *     KESTCMD_SIM (cmdData a KestSimCommandRec) loads the four simulation amplitudes and says
 *     "Setting SIM: a b c d" on standard output unless flag bit 0x01 is set.
 *     KESTCMD_SQRY puts a 20-byte status reply of channel chnl (0 when negative) from its pool
 *     in *wantReply, the caller's to free; with bit 0x40 of type set it does nothing. wantReply
 *     must be NULL for any other command. 0, or -1 after its line (none for a status query
 *     that finds the pool empty; *wantReply is NULL then). */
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
