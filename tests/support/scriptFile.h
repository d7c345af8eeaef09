// A temporary IOC shell script for tests: written on construction, removed on destruction.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace testsupport {

class ScriptFile {
public:
    explicit ScriptFile(const std::string &text);
    ~ScriptFile();
    ScriptFile(const ScriptFile &) = delete;
    ScriptFile &operator=(const ScriptFile &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testsupport
