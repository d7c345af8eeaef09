// Output capture for tests: file-backed redirection of fds 1 and 2 plus an errlog listener.
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "errlog.h"

namespace testsupport {

OutputCapture::OutputCapture() : out_(redirect(1)), err_(redirect(2))
{
    errlogFlush();
    errlogAddListener(&OutputCapture::listener, this);
}

OutputCapture::~OutputCapture()
{
    errlogFlush();
    errlogRemoveListeners(&OutputCapture::listener, this);
    restore(out_);
    restore(err_);
}

OutputCapture::Redirect OutputCapture::redirect(int fd)
{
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
    lseek(r.fd, 0, SEEK_SET);
}

std::string OutputCapture::stdoutText() { return contents(out_); }
std::string OutputCapture::stderrText() { return contents(err_); }

std::string OutputCapture::errlogText()
{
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
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace testsupport
