// Output capture for tests: file-backed redirection of fds 1 and 2 plus an errlog listener.
// SPDX-License-Identifier: MIT
#include "capture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "errlog.h"
#include "tevraEpics.h"

namespace testsupport {
namespace {

// Collects what code under test sends to standard output, standard error and errlog. Descriptors 1
// and 2 are pointed at temporary files that are read back on request, while a listener gathers
// errlog messages in a string. The counter tells the gtest listener below when a failure message
// would otherwise vanish into a capture. Overlapping captures must end in reverse order, because
// each puts back the descriptors it found.
std::atomic<int> activeCaptures{0};

// Echoes assertion failures made while output is captured to the original standard error,
// so that they are still seen.
class FailureEcho : public ::testing::EmptyTestEventListener {
public:
    // Runs during static initialisation, before a test can redirect descriptor 2, so the copy
    // keeps pointing at the original standard error.
    FailureEcho() : fd_(dup(2)) {}
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.failed() || activeCaptures.load() == 0)
            return;
        std::string text = std::string(result.file_name() ? result.file_name() : "?") + ":" +
                           std::to_string(result.line_number()) + ": " + result.summary() + "\n";
        if (write(fd_, text.data(), text.size()) < 0)
            return;
    }

private:
    int fd_;
};

const bool echoInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureEcho);
    return true;
}();

}  // namespace

OutputCapture::OutputCapture() : out_(redirect(1)), err_(redirect(2))
{
    ++activeCaptures;
    // Delivers messages queued earlier while the listener is not yet there, so errlogText() does
    // not report them.
    errlogFlush();
    errlogAddListener(&OutputCapture::listener, this);
}

void removeErrlogListener(errlogListener listener, void *pPrivate)
{
#if EPICS_VERSION_INT >= VERSION_INT(3, 15, 0, 0)
    errlogRemoveListeners(listener, pPrivate);
#else
    (void)pPrivate;  // 3.14 removes a listener by its function alone
    errlogRemoveListener(listener);
#endif
}

OutputCapture::~OutputCapture()
{
    errlogFlush();
    removeErrlogListener(&OutputCapture::listener, this);
    restore(out_);
    restore(err_);
    --activeCaptures;
}

OutputCapture::Redirect OutputCapture::redirect(int fd)
{
    // Text still buffered belongs to the old destination, so it must leave before the descriptor
    // changes.
    fflush(stdout);
    fflush(stderr);
    char name[] = "/tmp/tevraCaptureXXXXXX";
    int file = mkstemp(name);
    if (file < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(name);
    int saved = dup(fd);
    dup2(file, fd);
    return {fd, saved, file};
}

void OutputCapture::restore(Redirect &r)
{
    fflush(stdout);
    fflush(stderr);
    dup2(r.saved, r.fd);
    close(r.saved);
    close(r.file);
}

std::string OutputCapture::contents(Redirect &r)
{
    fflush(stdout);
    fflush(stderr);
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // pread leaves the file offset alone, so later output still lands at the end. 5000 bytes
    // arrive as 4096, then 904, then 0 ends the loop.
    while ((n = pread(r.file, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

void OutputCapture::truncate(Redirect &r)
{
    fflush(stdout);
    fflush(stderr);
    if (ftruncate(r.file, 0) != 0)
        throw std::runtime_error("ftruncate failed");
    // Truncating does not move the offset; without the seek the next write would leave zero bytes
    // before it.
    lseek(r.fd, 0, SEEK_SET);
}

std::string OutputCapture::stdoutText() { return contents(out_); }
std::string OutputCapture::stderrText() { return contents(err_); }

std::string OutputCapture::errlogText()
{
    // Flushed before locking: the listener needs mtx_ too, so a flush made under the lock could
    // wait forever.
    errlogFlush();
    std::lock_guard<std::mutex> lock(mtx_);
    return errlog_;
}

void OutputCapture::clear()
{
    errlogFlush();
    truncate(out_);
    truncate(err_);
    std::lock_guard<std::mutex> lock(mtx_);
    errlog_.clear();
}

void OutputCapture::listener(void *self, const char *message)
{
    auto *capture = static_cast<OutputCapture *>(self);
    std::lock_guard<std::mutex> lock(capture->mtx_);
    capture->errlog_ += message;
}

int occurrences(const std::string &hay, const std::string &needle)
{
    int n = 0;
    // Resumes past each match, so "aa" in "aaaa" counts 2, not 3.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace testsupport
