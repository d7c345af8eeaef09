/* Host framework: the opaque packet handle that travels between host and transport.
 * SPDX-License-Identifier: MIT */
#ifndef INC_linkora_H
#define INC_linkora_H

#ifdef __cplusplus
extern "C" {
#endif

/* The host never looks inside; a transport decides what the handle points to. */
typedef void *LinkoraPkt;

#ifdef __cplusplus
}
#endif

#endif
