/* The KEST protocol's numbers that the host framework's headers leave to their users: protocol
 * version, command limit, stream port, command bits and the stream and simulation flags.
 * C-compatible, shared by the library, the simulated card, the stand-in host and the tests;
 * not installed.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraKest_H
#define INC_tevraKest_H

#define TEVRA_KEST_PROTO_VERSION 0x34 /* ASCII '4' */
#define TEVRA_KEST_STRM_PORT 14937    /* the port that selects the stream socket */
#define TEVRA_KEST_MAX_CMDS 25        /* commands in one request: one per host channel */

/* Command codes live in the low 6 bits of a command's type byte. */
#define TEVRA_KESTCMD_MSK 0x3f
#define TEVRA_KESTCMD_NOP 0
#define TEVRA_KESTCMD_NORPLY 0x40 /* the sender wants no reply */

/* Stream start flags. */
#define TEVRA_KEST_STRM_FLG_LE 0x01    /* little-endian samples */
#define TEVRA_KEST_STRM_FLG_32B 0x02   /* 32-bit samples */
#define TEVRA_KEST_STRM_FLG_CMAJ 0x04  /* column-major data */
#define TEVRA_KEST_STRM_FLG_SCHNL 0x80 /* single-channel mode */

/* Simulation flags. */
#define TEVRA_KEST_SIM_FLG_QUIET 0x01 /* no "Setting SIM" line */

#endif
