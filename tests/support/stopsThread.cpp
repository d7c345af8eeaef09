// Runs a call that may suspend its thread (cantProceed, epicsAssert) where it can be abandoned.
// SPDX-License-Identifier: MIT
#include "stopsThread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "epicsThread.h"
#include "capture.h"
#include "errlog.h"

namespace testsupport {
namespace {

// Runs a call on an EPICS thread and watches from outside whether it comes back. The Job is shared
// by both sides: the new thread sets its flag after the call, and the waiting side polls that
// flag, together with the log text in stopsThread(). Whoever waits deletes the Job once the flag
// is set; otherwise it stays allocated for the thread that may still use it.
struct Job {
    std::function<void()> fn;
    std::atomic<bool> returned{false};
};

void runJob(void *arg)
{
    auto *job = static_cast<Job *>(arg);
    job->fn();
    // The thread's last use of the Job, since the waiting side may delete it as soon as this is
    // set.
    job->returned = true;
}

// Starts fn in an EPICS thread; the Job is leaked on purpose when the thread never returns.
Job *start(std::function<void()> fn)
{
    auto *job = new Job;
    job->fn = std::move(fn);
    epicsThreadMustCreate("testStopper", 50, epicsThreadGetStackSize(epicsThreadStackMedium),
                          runJob, job);
    return job;
}

struct LogWatch {
    std::mutex mtx;
    std::string text;
    static void listener(void *self, const char *message)
    {
        auto *watch = static_cast<LogWatch *>(self);
        std::lock_guard<std::mutex> lock(watch->mtx);
        watch->text += message;
    }
    bool has(const std::string &needle)
    {
        std::lock_guard<std::mutex> lock(mtx);
        return text.find(needle) != std::string::npos;
    }
};

}  // namespace

bool eventually(const std::function<bool()> &cond, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        // Checked after cond, so a condition that already holds succeeds even with a timeout of 0.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

::testing::AssertionResult stopsThread(std::function<void()> fn, const std::string &message,
                                       double timeout)
{
    auto watch = std::make_unique<LogWatch>();
    errlogAddListener(&LogWatch::listener, watch.get());
    Job *job = start(std::move(fn));
    // Flushing on each poll brings queued messages to the watch; an early return also ends the
    // wait.
    bool seen = eventually([&] { errlogFlush(); return watch->has(message) || job->returned; },
                        timeout);
    errlogFlush();
    // Must precede the return, which frees the watch the listener writes to.
    removeErrlogListener(&LogWatch::listener, watch.get());
    // Takes precedence over seen: a call that logs the message but has returned is still a
    // failure.
    if (job->returned) {
        delete job;
        return ::testing::AssertionFailure() << "the call returned; log was: " << watch->text;
    }
    if (!seen)
        return ::testing::AssertionFailure() << "no \"" << message << "\" in the log: " << watch->text;
    return ::testing::AssertionSuccess();
}

bool returnsWithin(std::function<void()> fn, double timeout)
{
    Job *job = start(std::move(fn));
    // After a timeout the call may still be running, so anything fn refers to must outlive it.
    if (!eventually([&] { return job->returned.load(); }, timeout))
        return false;
    delete job;
    return true;
}

}  // namespace testsupport
