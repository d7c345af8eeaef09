// Request dispatch (tevraDispatch.cpp): the operations table's entries that carry out the
// host's requests on the channels.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "linkora.h"

// A KEST request packet on the request socket: checked whole, then its command i carried out on
// channel i; its length, or -1 when refused or when a command failed.
int sis8300_send(int fd, void *buf_p, int len);
// One command on channel chnl, or on every channel for -1, its timestamps (host order) and
// transaction id stamped on the replies that follow; a status query's reply comes back in
// *wantReply. 0, or -1 when refused or when the command failed.
int sis8300_kestIoReq(int sd, int chnl, int type, uint32_t xid, uint32_t tsHi, uint32_t tsLo,
                      void *cmdData, LinkoraPkt *wantReply, int);
