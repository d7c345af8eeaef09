// The emulated sockets (tevraSocket.cpp): the request socket, and the stream socket whose
// queue carries the acquisition threads' packets to the host's receive.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>

#include "linkora.h"
#include "msgQ.h"

constexpr int requestSocket = 0;
constexpr int streamSocket = 1;

// The stream socket's queue: made at its first open, shut while the socket is closed, never
// freed. Its lock is taken inside the socket's own (a close shuts it and empties it), never the
// other way round.
extern std::atomic<MsgQ> sckq;

// Hands a finished stream packet of data kind 0..2 to the host, kind 0 at high priority, and
// counts it queued on its channel. A full queue or a closed stream socket refuses it: counted
// lost, back to its pool. A close that took it back meanwhile: counted discarded, back to its
// pool.
void streamSend(LinkoraPkt pkt, int kind);

// The operations table's socket entries.
int sis8300_open(int port);
int sis8300_close(int fd);
int sis8300_connect(int, uint32_t, int);
LinkoraPkt sis8300_recv(int fd, int timeout_ms);
LinkoraPkt sis8300_alloc(int);
