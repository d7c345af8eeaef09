/* Compile-time layout checks usable from both C (C11) and C++ headers.
 * SPDX-License-Identifier: MIT */
#ifndef INC_kestAssert_H
#define INC_kestAssert_H

#include <stddef.h>

#ifdef __cplusplus
#define KEST_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KEST_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#endif
