/* Stand-in host framework, inside: what its hardware time measures.
 * SPDX-License-Identifier: MIT */
#ifndef INC_kestHostTime_H
#define INC_kestHostTime_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when drvKestLinkoraHWTime() gives the delay since a simulated card's latest trigger,
 * 0 when it is a plain clock. */
int kestHostTimeIsLatency(void);

#ifdef __cplusplus
}
#endif

#endif
