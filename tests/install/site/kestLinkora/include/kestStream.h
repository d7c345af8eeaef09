/* A site's host framework for the site-host test: data kinds of a stream reply (kestStream.h).
 * SPDX-License-Identifier: MIT */
#ifndef KESTSTREAM_H
#define KESTSTREAM_H

typedef enum {
    KestDataBpm,
    KestDataCalRed,
    KestDataCalGrn,
    KestDataCavity
} KestDataKind;

#endif
