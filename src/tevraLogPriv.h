// Messages of a channel's acquisition thread: a message that repeats is written at most once a
// second with the count held back, and reads that keep failing are told once, as is their end.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <sys/types.h>

class RepeatedMessage {
public:
    // Writes the message unless one was written less than a second ago; then counts it.
    void say(unsigned chnl, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    // Writes how many were held back since the last one written, if any.
    void flush(unsigned chnl);

private:
    double writtenAt_ = -1;  // monotonic seconds of the last one written; -1: none yet
    unsigned long held_ = 0;
    char last_[160] = "";  // the last one said
};

class ChannelLog {
public:
    explicit ChannelLog(unsigned chnl) : chnl_(chnl) {}
    void poolEmpty();
    void shortRead(ssize_t got, size_t wanted);
    void readFailed(ssize_t got, int err);  // a read that gave nothing, not stopped by a signal
    void readWorked();                      // a read that gave data
    void streamEnded();                     // the counts held back are written

private:
    unsigned chnl_;
    bool failing_ = false;
    RepeatedMessage poolEmpty_, shortRead_;
};
