/* A site's host framework for the site-host test: a transport's operations table
 * (drvKestLinkoraIO.h).
 * SPDX-License-Identifier: MIT */
#ifndef DRVKESTLINKORAIO_H
#define DRVKESTLINKORAIO_H

#include <stdint.h>

#include "linkora.h"

/* Table of functions through which a host drives a transport: after setup, open gives descriptors
   for send and recv, bufptr gives the bytes behind a received packet handle, and free hands the
   packet back. The 32-bit layout check expects exactly eleven pointers here. */
typedef struct DrvKestLinkoraIORec_ {
    int (*setup)(const char *arg, uint32_t *peer_ip_p, int *peer_port_p);
    int (*open)(int port);
    int (*close)(int fd);
    int (*connect)(int fd, uint32_t peer_ip, int peer_port);
    int (*send)(int fd, void *buf_p, int len);
    LinkoraPkt (*recv)(int fd, int timeout_ms);
    void *(*bufptr)(LinkoraPkt pkt);
    LinkoraPkt (*alloc)(int fd);
    void (*creatref)(LinkoraPkt pkt);
    void (*free)(LinkoraPkt pkt);
    int (*kestIoReq)(int sd, int chnl, int type, uint32_t xid, uint32_t tsHi, uint32_t tsLo,
                     void *cmdData, LinkoraPkt *wantReply, int timeout_ms);
} DrvKestLinkoraIORec, *DrvKestLinkoraIO;

#endif
