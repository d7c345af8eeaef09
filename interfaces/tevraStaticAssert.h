/* tevraStaticAssert.h: the module's own compile-time check, usable from C (C11) and C++ headers;
 * the stand-in headers beside it check their layouts with it. Installed in every build.
 * SPDX-License-Identifier: MIT */
#ifndef INC_tevraStaticAssert_H
#define INC_tevraStaticAssert_H

#include <stddef.h>

#ifdef __cplusplus
#define TEVRA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TEVRA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif
