// Stand-in host framework: an SVG picture of a channel's latest waveforms, one panel per data
// kind and one trace per digitizer channel, with labelled axes and a legend.
// SPDX-License-Identifier: MIT
#include "kestHost.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace page {  // geometry in SVG user units
constexpr double width = 960;
constexpr double title = 44;
constexpr double panel = 280;
constexpr double left = 80;
constexpr double right = 190;  // room for the legend
constexpr double top = 30;
constexpr double bottom = 48;
}  // namespace page

constexpr int ticksWanted = 6;
const char *const colours[KEST_HOST_VALUES] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e"};
const char *const kindNames[KEST_HOST_KINDS] = {"BPM (kind 0)", "calibration red (kind 1)",
                                                "calibration green (kind 2)"};

struct Wave {
    int kind;
    size_t samples;
    std::vector<int16_t> values;  // samples x KEST_HOST_VALUES
};

struct Axis {
    double lo, hi, step;
};

// Round tick steps of 1, 2 or 5 times a power of ten covering [lo, hi].
Axis niceAxis(double lo, double hi)
{
    if (hi <= lo) {
        lo -= 1;
        hi += 1;
    }
    double raw = (hi - lo) / ticksWanted;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

// The digitizer channel at position j of the selector; 0 when the list ends there.
unsigned selectorChannel(uint64_t selector, int j)
{
    return static_cast<unsigned>((selector >> (4 * j)) & 0xf);
}

std::vector<int> drawnColumns(uint64_t selector)
{
    std::vector<int> cols;
    for (int j = 0; j < KEST_HOST_VALUES; ++j) {
        if (selector != 0 && selectorChannel(selector, j) == 0)
            break;
        cols.push_back(j);
    }
    return cols;
}

std::string traceName(uint64_t selector, int j)
{
    if (selector == 0)
        return "value " + std::to_string(j);
    return "digitizer ch. " + std::to_string(selectorChannel(selector, j));
}

std::vector<Wave> latestWaves(int chnl)
{
    std::vector<Wave> waves;
    for (int k = 0; k < KEST_HOST_KINDS; ++k) {
        Wave w{k, 0, std::vector<int16_t>(KEST_HOST_MAX_SAMPLES * KEST_HOST_VALUES)};
        w.samples = kestHostWaveform(chnl, k, w.values.data(), KEST_HOST_MAX_SAMPLES);
        if (w.samples > 0)
            waves.push_back(std::move(w));
    }
    return waves;
}

class Panel {
public:
    Panel(FILE *f, double y0, const Wave &w, const std::vector<int> &cols)
        : f_(f), y0_(y0), w_(w), cols_(cols)
    {
        int lo = 0, hi = 0;
        for (size_t i = 0; i < w.samples; ++i)
            for (int j : cols) {
                lo = std::min<int>(lo, w.values[i * KEST_HOST_VALUES + j]);
                hi = std::max<int>(hi, w.values[i * KEST_HOST_VALUES + j]);
            }
        y_ = niceAxis(lo, hi);
        double last = static_cast<double>(std::max<size_t>(w.samples, 2) - 1);
        x_ = niceAxis(0, last);
        x_.lo = 0;
        x_.hi = last;  // the traces reach the right edge
    }

    void draw(uint64_t selector, int chnl)
    {
        frame(chnl);
        xTicks();
        yTicks();
        for (int j : cols_)
            trace(j);
        legend(selector);
    }

private:
    double plotW() const { return page::width - page::left - page::right; }
    double plotH() const { return page::panel - page::top - page::bottom; }
    double px(double x) const { return page::left + (x - x_.lo) / (x_.hi - x_.lo) * plotW(); }
    double py(double y) const
    {
        return y0_ + page::top + (y_.hi - y) / (y_.hi - y_.lo) * plotH();
    }

    void frame(int chnl)
    {
        fprintf(f_, "<text x=\"%g\" y=\"%g\" class=\"panel\">channel %d, %s, %zu samples</text>\n",
                page::left, y0_ + page::top - 10, chnl, kindNames[w_.kind], w_.samples);
        fprintf(f_, "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" class=\"frame\"/>\n",
                page::left, y0_ + page::top, plotW(), plotH());
        fprintf(f_, "<text x=\"%g\" y=\"%g\" class=\"axis\" text-anchor=\"middle\">sample</text>\n",
                page::left + plotW() / 2, y0_ + page::panel - 8);
        double cy = y0_ + page::top + plotH() / 2;
        fprintf(f_,
                "<text x=\"18\" y=\"%g\" class=\"axis\" text-anchor=\"middle\" "
                "transform=\"rotate(-90 18 %g)\">ADC value (counts)</text>\n",
                cy, cy);
    }

    void xTicks()
    {
        for (double x = x_.lo; x <= x_.hi; x += x_.step) {
            fprintf(f_, "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" class=\"grid\"/>\n",
                    px(x), y0_ + page::top, px(x), y0_ + page::top + plotH());
            fprintf(f_, "<text x=\"%.1f\" y=\"%g\" class=\"tick\" text-anchor=\"middle\">%g</text>\n",
                    px(x), y0_ + page::top + plotH() + 16, x);
        }
    }

    void yTicks()
    {
        for (double y = y_.lo; y <= y_.hi + y_.step / 2; y += y_.step) {
            fprintf(f_, "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" class=\"%s\"/>\n",
                    page::left, py(y), page::left + plotW(), py(y),
                    std::fabs(y) < y_.step / 2 ? "zero" : "grid");
            fprintf(f_, "<text x=\"%g\" y=\"%.1f\" class=\"tick\" text-anchor=\"end\">%g</text>\n",
                    page::left - 6, py(y) + 4, std::fabs(y) < y_.step / 2 ? 0.0 : y);
        }
    }

    void trace(int j)
    {
        fprintf(f_, "<polyline class=\"trace\" stroke=\"%s\" points=\"", colours[j]);
        for (size_t i = 0; i < w_.samples; ++i)
            fprintf(f_, "%.1f,%.1f ", px(static_cast<double>(i)),
                    py(w_.values[i * KEST_HOST_VALUES + j]));
        fprintf(f_, "\"/>\n");
    }

    void legend(uint64_t selector)
    {
        double x = page::width - page::right + 16;
        double y = y0_ + page::top + 10;
        for (int j : cols_) {
            fprintf(f_, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"%s\" "
                        "stroke-width=\"3\"/>\n",
                    x, y, x + 24, y, colours[j]);
            fprintf(f_, "<text x=\"%g\" y=\"%g\" class=\"legend\">%s</text>\n", x + 30, y + 4,
                    traceName(selector, j).c_str());
            y += 20;
        }
    }

    FILE *f_;
    double y0_;
    const Wave &w_;
    const std::vector<int> &cols_;
    Axis x_{}, y_{};
};

void writeSvg(FILE *f, int chnl, const std::vector<Wave> &waves, uint64_t selector)
{
    double height = page::title + page::panel * static_cast<double>(waves.size());
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(f,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
            "viewBox=\"0 0 %g %g\" font-family=\"sans-serif\">\n",
            page::width, height, page::width, height);
    fprintf(f, "<style>.frame{fill:none;stroke:#444}.grid{stroke:#ddd}.zero{stroke:#999}"
               ".trace{fill:none;stroke-width:1.5}.tick{font-size:11px;fill:#333}"
               ".axis{font-size:13px}.legend{font-size:13px}.panel{font-size:14px}"
               ".title{font-size:18px;font-weight:bold}</style>\n");
    fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    fprintf(f, "<text x=\"%g\" y=\"28\" class=\"title\">KEST host channel %d: latest waveforms"
               "</text>\n",
            page::left, chnl);
    std::vector<int> cols = drawnColumns(selector);
    double y0 = page::title;
    for (const Wave &w : waves) {
        Panel(f, y0, w, cols).draw(selector, chnl);
        y0 += page::panel;
    }
    fprintf(f, "</svg>\n");
}

}  // namespace

extern "C" int kestHostWriteSvg(int chnl, const char *path, uint64_t selector)
{
    if (!path || !*path) {
        fprintf(stderr, "kestHostWriteSvg: need a file name\n");
        return -1;
    }
    std::vector<Wave> waves = latestWaves(chnl);
    if (waves.empty()) {
        fprintf(stderr, "kestHostWriteSvg: no waveform of channel %d has arrived\n", chnl);
        return -1;
    }
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "kestHostWriteSvg: unable to write %s: %s\n", path, strerror(errno));
        return -1;
    }
    writeSvg(f, chnl, waves, selector);
    if (fclose(f) != 0) {
        fprintf(stderr, "kestHostWriteSvg: unable to write %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}
