/* A site's SIS8300 driver package for the site-host test: the register-access argument and the
 * request codes (sis8300_defs.h), written out as numbers.
 * SPDX-License-Identifier: MIT */
#ifndef SIS8300_DEFS_H
#define SIS8300_DEFS_H

#include <stdint.h>

typedef struct {
    uint32_t offset;
    uint32_t data;
} sis8300_reg;

#define SIS8300_REG_READ 0xC0087300u
#define SIS8300_REG_WRITE 0xC0087301u
#define SIS8300_ARM 0xC0047303u
#define SIS8300_SET_SIM 0x40107311u

#endif
