// Messages of a channel's acquisition thread, limited so that a fault on every trigger cannot
// flood the IOC's log, and a card that stops answering is told about.
// SPDX-License-Identifier: MIT
#include "tevraLogPriv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tevraClockPriv.h"

namespace {

// Limits output in two ways: RepeatedMessage spaces its text by time, while ChannelLog's failing_
// flag writes only when reads change between failing and working. Counts held back come out with
// the next message written, or through streamEnded. Nothing here locks.
constexpr double repeatSeconds = 1.0;

double monotonicSeconds()
{
    return static_cast<double>(tevraclock::monotonicNs()) / tevraclock::nsPerSecond;
}

}  // namespace

void RepeatedMessage::say(unsigned chnl, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(last_, sizeof last_, fmt, ap);
    va_end(ap);
    double now = monotonicSeconds();
    // Said at 0.0, 0.4, 0.9 and 1.2 s, the first is written, two are held, and the fourth writes
    // "2 more of" before itself.
    if (writtenAt_ >= 0 && now - writtenAt_ < repeatSeconds) {
        ++held_;
        return;
    }
    flush(chnl);
    fputs(last_, stderr);
    writtenAt_ = now;
}

void RepeatedMessage::flush(unsigned chnl)
{
    if (held_)
        fprintf(stderr, "tevra: channel %u: %lu more of: %s", chnl, held_, last_);
    held_ = 0;
}

void ChannelLog::poolEmpty()
{
    poolEmpty_.say(chnl_, "tevra: unable to allocate packet; I'll wait (channel %u)\n", chnl_);
}

void ChannelLog::shortRead(ssize_t got, size_t wanted)
{
    shortRead_.say(chnl_, "tevra: incomplete packet read (%d of %d)\n", static_cast<int>(got),
                   static_cast<int>(wanted));
}

void ChannelLog::readFailed(ssize_t got, int err)
{
    // err is consulted only when got is negative; a read of zero bytes sets no errno.
    if (!failing_)
        fprintf(stderr, "tevra: channel %u: reads failing: %s\n", chnl_,
                got < 0 ? strerror(err) : "no data");
    failing_ = true;
}

void ChannelLog::readWorked()
{
    if (failing_)
        fprintf(stderr, "tevra: channel %u: reads recovered\n", chnl_);
    failing_ = false;
}

void ChannelLog::streamEnded()
{
    poolEmpty_.flush(chnl_);
    shortRead_.flush(chnl_);
}
