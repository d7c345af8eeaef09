// SVG pictures of stacked panels of line traces with labelled axes and a legend: the stand-in
// host's waveform pictures and the benchmarks' figures over time. C++ inside the project only.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace kestChart {

struct Trace {
    std::string name;        // in the legend
    std::vector<double> y;   // one value per x of the panel
};

struct Panel {
    std::string title, xLabel, yLabel;
    std::vector<double> x;   // ascending
    std::vector<Trace> traces;
};

// Writes the panels one above the other under a title. 0, or -1 with errno set.
int write(const char *path, const std::string &title, const std::vector<Panel> &panels);

}  // namespace kestChart
