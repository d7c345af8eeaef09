/* SIS8300 kernel driver: the register-access argument and the request codes.
 * SPDX-License-Identifier: MIT */
#ifndef INC_sis8300_defs_H
#define INC_sis8300_defs_H

#include <stdint.h>
#include <sys/ioctl.h>
#include "tevraStaticAssert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sis8300_reg {
    uint32_t offset; /* register number; registers are 32 bits wide */
    uint32_t data;   /* value to write; value read */
} sis8300_reg;

#define SIS8300_REG_READ _IOWR('s', 0, sis8300_reg)
#define SIS8300_REG_WRITE _IOWR('s', 1, sis8300_reg)
#define SIS8300_ARM _IOWR('s', 3, int32_t)       /* argument: the 32-bit mode */
#define SIS8300_SET_SIM _IOW('s', 17, int32_t[4]) /* argument: amplitudes a, b, c, d */

TEVRA_STATIC_ASSERT(sizeof(sis8300_reg) == 8, "sis8300_reg is 8 bytes");
TEVRA_STATIC_ASSERT(offsetof(sis8300_reg, data) == 4, "data at 4");
TEVRA_STATIC_ASSERT(SIS8300_REG_READ == 0xC0087300u, "register read request code");
TEVRA_STATIC_ASSERT(SIS8300_REG_WRITE == 0xC0087301u, "register write request code");
TEVRA_STATIC_ASSERT(SIS8300_ARM == 0xC0047303u, "arm request code");
TEVRA_STATIC_ASSERT(SIS8300_SET_SIM == 0x40107311u, "simulation request code");

#ifdef __cplusplus
}
#endif

#endif
