// Stand-in host framework: an SVG picture of a channel's latest waveforms, one panel per data
// kind and one trace per digitizer channel, with labelled axes and a legend.
// SPDX-License-Identifier: MIT
#include "kestHost.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestHostChart.h"
#include "tevra.h"

namespace {

// Draws the latest waveforms of a channel into an SVG file. For each data kind the samples are
// copied out of the host, split from interleaved rows into one trace per drawn column, and
// gathered into a panel; kinds without data give no panel. The selector decides which columns are
// drawn and how they are named.
const char *const kindNames[KEST_HOST_KINDS] = {"BPM (kind 0)", "calibration red (kind 1)",
                                                "calibration green (kind 2)"};

std::vector<int> drawnColumns(uint64_t selector)
{
    std::vector<int> cols;
    for (int j = 0; j < KEST_HOST_VALUES; ++j) {
        // The first zero entry ends the list, so columns after it are not drawn even if their own
        // entry is nonzero. A selector of 0 draws every column.
        if (selector != 0 && tevraSelChannel(selector, j) == 0)
            break;
        cols.push_back(j);
    }
    return cols;
}

std::string traceName(uint64_t selector, int j)
{
    if (selector == 0)
        return "value " + std::to_string(j);
    return "digitizer ch. " + std::to_string(tevraSelChannel(selector, j));
}

// A panel of the latest waveform of one kind, when one has arrived.
bool wavePanel(int chnl, int kind, uint64_t selector, kestChart::Panel &p)
{
    // Sized for the longest waveform, so the sample limit passed below matches the space
    // available.
    std::vector<int16_t> values(KEST_HOST_MAX_SAMPLES * KEST_HOST_VALUES);
    size_t samples = kestHostWaveform(chnl, kind, values.data(), KEST_HOST_MAX_SAMPLES);
    if (samples == 0)
        return false;
    p.title = "channel " + std::to_string(chnl) + ", " + kindNames[kind] + ", " +
              std::to_string(samples) + " samples";
    p.xLabel = "sample";
    p.yLabel = "ADC value (counts)";
    for (size_t i = 0; i < samples; ++i)
        p.x.push_back(static_cast<double>(i));
    for (int j : drawnColumns(selector)) {
        kestChart::Trace t{traceName(selector, j), {}};
        for (size_t i = 0; i < samples; ++i)
            t.y.push_back(values[i * KEST_HOST_VALUES + j]);
        p.traces.push_back(std::move(t));
    }
    return true;
}

}  // namespace

extern "C" int kestHostWriteSvg(int chnl, const char *path, uint64_t selector)
{
    if (!path || !*path) {
        fprintf(stderr, "kestHostWriteSvg: need a file name\n");
        return -1;
    }
    std::vector<kestChart::Panel> panels;
    for (int k = 0; k < KEST_HOST_KINDS; ++k) {
        kestChart::Panel p;
        if (wavePanel(chnl, k, selector, p))
            panels.push_back(std::move(p));
    }
    // One kind with data is enough for a picture; with none, the file is not written.
    if (panels.empty()) {
        fprintf(stderr, "kestHostWriteSvg: no waveform of channel %d has arrived\n", chnl);
        return -1;
    }
    std::string title = "KEST host channel " + std::to_string(chnl) + ": latest waveforms";
    if (kestChart::write(path, title, panels) != 0) {
        fprintf(stderr, "kestHostWriteSvg: unable to write %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}
