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

/* Loads the four simulation amplitudes; prints them unless quiet. The request's result is not
 * looked at: a failed one goes unseen. */
TEVRA_API void tevraSetSim(int fd, int32_t a, int32_t b, int32_t c, int32_t d, int quiet);

/* One exchange on the QSPI data register: writes data_out when it is >= 0, then reads the
 * low 16 bits into *data_in when data_in is not NULL. device carries the descriptor.
 * 0, or -1 when a register request fails. */
TEVRA_API int tevraQspiWriteRead(const void *device, int data_out, uint16_t *data_in);

/* 0 when sel is a valid selector; -1 after one message on stderr otherwise. */
TEVRA_API int tevraValidateSel(Sis8300ChannelSel sel);

/* Programs nsmpl samples per digitizer channel, the channels' memory regions back to back in
 * selector order and the channel enables. -1 (no register touched) when nsmpl is 0 or not a
 * multiple of 16 or the selector is invalid; 0 otherwise, also when a register request failed
 * (each prints its line and the sequence goes on). Takes no lock: the caller serialises. */
TEVRA_API int tevraSetCount(int fd, Sis8300ChannelSel channel_selector, unsigned nsmpl);

/* Board bring-up under the card's lock (the one the probe takes): firmware check, clock source
 * (on-board 250 MHz when si5326_parms is NULL, else the Si5326, programmed), ADCs, both AD9510s
 * with divider clkhl (below 256: ratio lo+hi+2; from 256 up: bypass; without the Si5326 a clkhl
 * from 0x10000 up is taken as 0) and their two port words, trigger, and the RTM trigger when
 * the AFE firmware is found. A card register request that fails is made again, a few times;
 * the Si5326's port words wait out its busy bit, its dividers are read back and written again
 * until it holds them, its status flags are read until two readings agree, and a calibration
 * that ends unlocked is made once more on a programme loaded again.
 * -1 after its lines, the card untouched, when the firmware options cannot be read or lack
 * single-channel mode, or the Si5326 settings fail their checks. -1 after its lines, the
 * Si5326 (when used) reset and both AD9510s held in soft reset as far as those words go
 * through, when the clock source cannot be
 * selected, the Si5326 cannot be reached ("si5326_xact: Too many retries" first when its port
 * stayed busy), does not hold its dividers, has no reference or won't lock, or an ADC word, an
 * AD9510 word, a trigger register or the AFE signature or RTM trigger register still fails.
 * 0 otherwise, after the clock lines on stderr (and the AFE line on stdout). */
TEVRA_API int tevraSetup(int fd, Si5326Parms si5326_parms, unsigned clkhl, int exttrig);

/* Probes whether the Si5326 sees its reference and which mode it answers to, under the card's
 * lock; leaves the chip reset, register 0 as it was. Each status flag is read until two
 * readings agree. Si5326_Error when a chip register could not be written or read after its
 * tries ("si5326_xact: Too many retries" first when the port stayed busy) or no two readings
 * agreed; prints nothing else. */
TEVRA_API Si5326Mode sis8300ClkDetect(int fd);

#ifdef __cplusplus
}
#endif

#endif
