/* The SIS8300 driver's arm modes, the values its arm request takes: idle and one per data kind.
 * C-compatible, shared by the library, the simulated card and the tests; not installed.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraArmModes_H
#define INC_tevraArmModes_H

#define TEVRA_ARM_IDLE 1
#define TEVRA_ARM_BPM 2      /* KestDataBpm */
#define TEVRA_ARM_CAL_RED 16 /* KestDataCalRed */
#define TEVRA_ARM_CAL_GRN 17 /* KestDataCalGrn */

#endif
