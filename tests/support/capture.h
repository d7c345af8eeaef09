// Test fixture pieces: capture of standard output, standard error and the EPICS error log.
// SPDX-License-Identifier: MIT
#pragma once

#include <mutex>
#include <string>

#include "errlog.h"

namespace testsupport {

// Removes an errlog listener on every supported EPICS Base.
void removeErrlogListener(errlogListener listener, void *pPrivate);

// Redirects file descriptors 1 and 2 to files for its lifetime and listens to errlog.
// Texts are read back at any time; errlogText() flushes errlog first.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    std::string stdoutText();
    std::string stderrText();
    std::string errlogText();
    void clear();  // forget everything captured so far

private:
    struct Redirect {
        int fd;
        int saved;
        int file;
    };
    static Redirect redirect(int fd);
    static void restore(Redirect &r);
    static std::string contents(Redirect &r);
    static void truncate(Redirect &r);
    static void listener(void *self, const char *message);

    Redirect out_;
    Redirect err_;
    std::mutex mtx_;
    std::string errlog_;
};

// Counts the non-overlapping occurrences of needle in hay.
int occurrences(const std::string &hay, const std::string &needle);

}  // namespace testsupport
