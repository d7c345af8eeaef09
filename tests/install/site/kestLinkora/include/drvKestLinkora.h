/* A site's host framework for the site-host test: its registry id and hardware time
 * (drvKestLinkora.h).
 * SPDX-License-Identifier: MIT */
#ifndef DRVKESTLINKORA_H
#define DRVKESTLINKORA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DrvKestLinkoraHWTime;

extern const void *drvKestLinkoraRegistryId;
DrvKestLinkoraHWTime drvKestLinkoraHWTime(void);

#ifdef __cplusplus
}
#endif

#endif
