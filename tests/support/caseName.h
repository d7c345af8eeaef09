// Names for the cases of a parameterised test, built from a description of each case.
// SPDX-License-Identifier: MIT
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace testsupport {

// "case<index>_" followed by the letters and digits of text.
inline std::string caseName(size_t index, const char *text)
{
    std::string name = "case" + std::to_string(index) + "_";
    for (const char *c = text; *c; ++c)
        if (isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

}  // namespace testsupport
