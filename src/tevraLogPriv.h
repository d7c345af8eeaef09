// Messages of a channel's acquisition thread: a message that repeats is written at most once a
// second with the count held back, and reads that keep failing are told once, as is their end.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "tevraClockPriv.h"

class RepeatedMessage {
public:
    // Writes the message unless one was written less than a second ago; then counts it.
    void say(unsigned chnl, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(last_, sizeof last_, fmt, ap);
        va_end(ap);
        double now = monotonicSeconds();
        if (writtenAt_ >= 0 && now - writtenAt_ < repeatSeconds) {
            ++held_;
            return;
        }
        flush(chnl);
        fputs(last_, stderr);
        writtenAt_ = now;
    }

    // Writes how many were held back since the last one written, if any.
    void flush(unsigned chnl)
    {
        if (held_)
            fprintf(stderr, "tevra: channel %u: %lu more of: %s", chnl, held_, last_);
        held_ = 0;
    }

private:
    static constexpr double repeatSeconds = 1.0;
    static double monotonicSeconds()
    {
        return static_cast<double>(tevraclock::monotonicNs()) / tevraclock::nsPerSecond;
    }

    double writtenAt_ = -1;  // monotonic seconds of the last one written; -1: none yet
    unsigned long held_ = 0;
    char last_[160] = "";  // the last one said
};

class ChannelLog {
public:
    explicit ChannelLog(unsigned chnl) : chnl_(chnl) {}

    void poolEmpty()
    {
        poolEmpty_.say(chnl_, "tevra: unable to allocate packet; I'll wait (channel %u)\n", chnl_);
    }

    void shortRead(ssize_t got, size_t wanted)
    {
        shortRead_.say(chnl_, "tevra: incomplete packet read (%d of %d)\n", static_cast<int>(got),
                       static_cast<int>(wanted));
    }

    // A read that gave nothing, not stopped by a signal.
    void readFailed(ssize_t got, int err)
    {
        if (!failing_)
            fprintf(stderr, "tevra: channel %u: reads failing: %s\n", chnl_,
                    got < 0 ? strerror(err) : "no data");
        failing_ = true;
    }

    // A read that gave data.
    void readWorked()
    {
        if (failing_)
            fprintf(stderr, "tevra: channel %u: reads recovered\n", chnl_);
        failing_ = false;
    }

    // The stream has ended: the counts held back are written.
    void streamEnded()
    {
        poolEmpty_.flush(chnl_);
        shortRead_.flush(chnl_);
    }

private:
    unsigned chnl_;
    bool failing_ = false;
    RepeatedMessage poolEmpty_, shortRead_;
};
