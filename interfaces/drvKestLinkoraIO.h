/* Host framework: the operations table through which the host reaches a transport.
 * SPDX-License-Identifier: MIT */
#ifndef INC_drvKestLinkoraIO_H
#define INC_drvKestLinkoraIO_H

#include <stdint.h>
#include "linkora.h"
#include "tevraStaticAssert.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gathers a transport's operations into one table of function pointers. Sockets are passed as int
   descriptors and packets as LinkoraPkt handles, which recv and alloc return and bufptr, creatref
   and free accept. */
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

/* With 8-byte pointers the table takes 88 bytes. An added or removed slot breaks the build, but
   two swapped slots keep the size and go unnoticed. */
TEVRA_STATIC_ASSERT(sizeof(DrvKestLinkoraIORec) == 11 * sizeof(void (*)(void)),
                    "the operations table has eleven slots");

#ifdef __cplusplus
}
#endif

#endif
