/* A site's host framework for the site-host test: the packet handle (linkora.h).
 * SPDX-License-Identifier: MIT */
#ifndef LINKORA_H
#define LINKORA_H

typedef void *LinkoraPkt;

#endif
