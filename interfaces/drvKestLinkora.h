/* Host framework: its registry id for transport tables and its hardware time.
 * SPDX-License-Identifier: MIT */
#ifndef INC_drvKestLinkora_H
#define INC_drvKestLinkora_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DrvKestLinkoraHWTime;

/* Registry id under which transports add their operations tables. */
extern const void *drvKestLinkoraRegistryId;

/* The host's current hardware time; compare values as unsigned numbers. */
DrvKestLinkoraHWTime drvKestLinkoraHWTime(void);

#ifdef __cplusplus
}
#endif

#endif
