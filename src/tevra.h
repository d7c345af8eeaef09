/* SIS8300 digitizer hardware layer: arming, simulation, QSPI, channel selector (its decoding
 * inline), sample count, board bring-up, the Si5326 clock probe; calls take an open device.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevra_H
#define INC_tevra_H

#include <stdint.h>

#include "tevraAPI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ordered list of digitizer channel numbers (1..10) in 4-bit fields, position 0 in bits 3..0.
 * The list ends at the first field holding 0; a channel occurs at most once. */
typedef uint64_t Sis8300ChannelSel;

#define SIS8300_SEL_POSITIONS 16 /* 4-bit fields in a selector */

/* The field at position pos (0..15) of sel: a digitizer channel number, or 0 where the list
 * ends. */
static inline unsigned tevraSelChannel(Sis8300ChannelSel sel, unsigned pos)
{
    return (unsigned)(sel >> (4 * pos)) & 0xF;
}

/* The number of channels in sel: the fields before the first one holding 0. */
static inline unsigned tevraSelLength(Sis8300ChannelSel sel)
{
    unsigned n = 0;
    while (n < SIS8300_SEL_POSITIONS && tevraSelChannel(sel, n) != 0)
        ++n;
    return n;
}

/* Si5326 divider settings; frequencies in Hz. */
typedef struct Si5326Parms_ {
    unsigned fin; /* input clock */
    unsigned n3;  /* input divider (N31 and N32) */
    unsigned n2h; /* feedback divider, high-speed part */
    unsigned n2l; /* feedback divider, low-speed part */
    unsigned n1h; /* output divider, high-speed part */
    unsigned nc;  /* output divider, low-speed part (NC1_LS and NC2_LS) */
    unsigned bw;  /* loop bandwidth code, bits 3..0 */
    int wb;       /* non-zero: wideband mode */
} Si5326ParmsRec, *Si5326Parms;

typedef enum Si5326Mode_ {
    Si5326_Error = -1,
    Si5326_NoReference = 0,
    Si5326_NarrowbandMode = 1,
    Si5326_WidebandMode = 2
} Si5326Mode;

/* Arms the card for data kind 0, 1 or 2 (any other kind arms the idle mode).
 * 0, or -1 with errno as the driver left it. Prints nothing. */
TEVRA_API int tevraArm(int fd, int kind);

/* Loads the four simulation amplitudes; prints them unless quiet. */
TEVRA_API void tevraSetSim(int fd, int32_t a, int32_t b, int32_t c, int32_t d, int quiet);

/* One exchange on the QSPI data register: writes data_out when it is >= 0, then reads the
 * low 16 bits into *data_in when data_in is not NULL. device carries the descriptor.
 * 0, or -1 when a register request fails. */
TEVRA_API int tevraQspiWriteRead(const void *device, int data_out, uint16_t *data_in);

/* 0 when sel is a valid selector; -1 after one message on stderr otherwise. */
TEVRA_API int tevraValidateSel(Sis8300ChannelSel sel);

/* Programs nsmpl samples per digitizer channel, the channels' memory regions back to back in
 * selector order and the channel enables. -1 (no register touched) when nsmpl is 0 or not a
 * multiple of 16 or the selector is invalid; 0 otherwise. */
TEVRA_API int tevraSetCount(int fd, Sis8300ChannelSel channel_selector, unsigned nsmpl);

/* Board bring-up: clock source (on-board 250 MHz when si5326_parms is NULL, else the Si5326),
 * AD9510 divider clkhl (below 256: ratio lo+hi+2; from 256 up: bypass; without the Si5326 a
 * clkhl from 0x10000 up is taken as 0), ADCs, trigger. A register request that fails is made
 * again, a few times; the Si5326's dividers are read back, its status flags read until two
 * readings agree, and a calibration that ends unlocked is made once more. -1 after its lines
 * (one naming the step) when the firmware lacks single-channel mode or its options cannot be
 * read (the card untouched), the Si5326 settings fail their checks (untouched too), the Si5326
 * has no reference or won't lock, or a step's register still fails (the Si5326 then reset and
 * both AD9510s held in soft reset); 0 otherwise, the clock lines printed. */
TEVRA_API int tevraSetup(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig);

/* Probes whether the Si5326 sees its reference and which mode it answers to.
 * Si5326_Error when a status reading could not be fetched from the chip. */
TEVRA_API Si5326Mode sis8300ClkDetect(int fd);

#ifdef __cplusplus
}
#endif

#endif
