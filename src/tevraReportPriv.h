// The report (tevraReport.cpp): the IOC shell command and the version line the registrar uses.
// SPDX-License-Identifier: MIT
#pragma once

void tevraReportRegister();  // registers the IOC shell command tevraCommReport
void tevraPrintVersion();    // one line: "libtevraComm <version>"
