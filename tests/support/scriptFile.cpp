// A temporary IOC shell script for tests.
// SPDX-License-Identifier: MIT
#include "scriptFile.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

ScriptFile::ScriptFile(const std::string &text)
{
    char name[] = "/tmp/tevraScriptXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
}

ScriptFile::~ScriptFile()
{
    unlink(path_.c_str());
}

}  // namespace testsupport
