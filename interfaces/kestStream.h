/* Host framework: the kinds of waveform a KEST stream reply can carry.
 * SPDX-License-Identifier: MIT */
#ifndef INC_kestStream_H
#define INC_kestStream_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KestDataBpm = 0,
    KestDataCalRed = 1,
    KestDataCalGrn = 2,
    KestDataCavity = 3
} KestDataKind;

#ifdef __cplusplus
}
#endif

#endif
