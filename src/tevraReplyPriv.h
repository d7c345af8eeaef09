// Replies as the host reads them: the stream reply before an acquisition's data and the head
// that it shares with the status reply, stamped from the latest request's timestamp record.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestProto.h"

// The latest request's timestamp words (network order) and transaction id. Request threads
// write them (replyStamp), acquisition threads read them and never wait on a writer; after a
// few torn reads a reader takes the words it read (a reply may then mix two requests' words).
struct TimestampWords {
    uint32_t timestampHi;
    uint32_t timestampLo;
    uint32_t xid;
};
void replyStamp(uint32_t hiNet, uint32_t loNet);                // a request packet's words
void replyStamp(uint32_t hiNet, uint32_t loNet, uint32_t xid);  // a direct command's
TimestampWords timestampRead();

// The head of a reply (stream or status): the fields both write alike. The timestamp words and
// the transaction id come in network order; the length is written in it.
void writeReplyHead(KestReply r, int8_t type, unsigned chnl, uint32_t tsHiNet, uint32_t tsLoNet,
                    uint32_t xid, size_t dataBytes);

// The stream reply's header before dataBytes of data of the kind (0..2) acquired on the host
// channel, stamped with the latest request's words.
void writeStreamReply(KestReply r, unsigned chnl, int kind, size_t dataBytes);
