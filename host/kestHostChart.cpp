// SVG pictures of stacked panels of line traces: axes with round ticks, a zero line, a legend.
// SPDX-License-Identifier: MIT
#include "kestHostChart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestChart {
namespace {

namespace page {  // geometry in SVG user units
// The margins leave a plot area of 960 - 80 - 190 = 690 by 280 - 30 - 48 = 202 units in each
// panel.
constexpr double width = 960;
constexpr double title = 44;
constexpr double panel = 280;
constexpr double left = 80;
constexpr double right = 190;  // room for the legend
constexpr double top = 30;
constexpr double bottom = 48;
}  // namespace page

// A target for the spacing, not an exact count: the step is rounded up from a sixth of the range,
// and rounding the ends outwards can add ticks.
constexpr int ticksWanted = 6;
const char *const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e"};
constexpr size_t nColours = sizeof colours / sizeof colours[0];

struct Axis {
    double lo, hi, step;
};

// Round tick steps of 1, 2 or 5 times a power of ten covering [lo, hi].
Axis niceAxis(double lo, double hi)
{
    // A flat range, such as a panel of zeros, is widened by one on both sides; otherwise raw would
    // be 0 and have no finite logarithm.
    if (hi <= lo) {
        lo -= 1;
        hi += 1;
    }
    // For -300..900 raw is 200 and mag 100. The factor 1 falls short and 2 fits, so the step is
    // 200 and the axis runs from -400 to 1000.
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

// Draws one panel whose top edge lies at y0. The constructor fixes both scales from the data, and
// the drawing methods map through them with px() and py(). The panel is held by reference and must
// outlive the object.
class Drawing {
public:
    Drawing(FILE *f, double y0, const Panel &p) : f_(f), y0_(y0), p_(p)
    {
        double lo = 0, hi = 0;  // the zero line is always in the picture
        for (const Trace &t : p.traces)
            for (double v : t.y) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        y_ = niceAxis(lo, hi);
        double first = p.x.empty() ? 0 : p.x.front();
        // With fewer than two x values the axis is given a width of 1, so that px() has something
        // to divide by. Front and back serve as the extremes because x is ascending.
        double last = p.x.size() < 2 ? first + 1 : p.x.back();
        // Just the step of this axis is kept. For x from 0 to 249 the step is 50, and the axis
        // ends at 249 instead of 250.
        x_ = niceAxis(first, last);
        x_.lo = first;
        x_.hi = last;  // the traces reach both edges
    }

    // SVG paints in document order, so the grid has to be written before the traces that lie on
    // top of it.
    void draw()
    {
        frame();
        xTicks();
        yTicks();
        for (size_t j = 0; j < p_.traces.size(); ++j)
            trace(j);
        legend();
    }

private:
    double plotW() const { return page::width - page::left - page::right; }
    double plotH() const { return page::panel - page::top - page::bottom; }
    double px(double x) const { return page::left + (x - x_.lo) / (x_.hi - x_.lo) * plotW(); }
    // SVG's y grows downwards, so the distance is taken from the top value: y_.hi lands on the
    // upper edge of the frame and y_.lo 202 units below it.
    double py(double y) const
    {
        return y0_ + page::top + (y_.hi - y) / (y_.hi - y_.lo) * plotH();
    }

    void frame()
    {
        fprintf(f_, "<text x=\"%g\" y=\"%g\" class=\"panel\">%s</text>\n", page::left,
                y0_ + page::top - 10, p_.title.c_str());
        fprintf(f_, "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" class=\"frame\"/>\n",
                page::left, y0_ + page::top, plotW(), plotH());
        fprintf(f_, "<text x=\"%g\" y=\"%g\" class=\"axis\" text-anchor=\"middle\">%s</text>\n",
                page::left + plotW() / 2, y0_ + page::panel - 8, p_.xLabel.c_str());
        double cy = y0_ + page::top + plotH() / 2;
        fprintf(f_,
                "<text x=\"18\" y=\"%g\" class=\"axis\" text-anchor=\"middle\" "
                "transform=\"rotate(-90 18 %g)\">%s</text>\n",
                cy, cy, p_.yLabel.c_str());
    }

    void xTicks()
    {
        // x_.lo is the first data value, not a round number, so ticks begin at the first multiple
        // of the step at or above it. The tiny tolerance keeps a last tick that repeated addition
        // has pushed just past the end.
        for (double x = std::ceil(x_.lo / x_.step) * x_.step; x <= x_.hi + x_.step * 1e-9;
             x += x_.step) {
            fprintf(f_, "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" class=\"grid\"/>\n",
                    px(x), y0_ + page::top, px(x), y0_ + page::top + plotH());
            fprintf(f_, "<text x=\"%.1f\" y=\"%g\" class=\"tick\" text-anchor=\"middle\">%g</text>\n",
                    px(x), y0_ + page::top + plotH() + 16, x);
        }
    }

    void yTicks()
    {
        // Both ends are multiples of the step, so half a step of slack secures the top tick
        // against rounding without letting in another.
        for (double y = y_.lo; y <= y_.hi + y_.step / 2; y += y_.step) {
            // Adding steps up from a negative start may miss zero by a tiny remainder. Anything
            // within half a step therefore counts as the zero line, and its label is printed as a
            // plain 0.
            fprintf(f_, "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" class=\"%s\"/>\n",
                    page::left, py(y), page::left + plotW(), py(y),
                    std::fabs(y) < y_.step / 2 ? "zero" : "grid");
            fprintf(f_, "<text x=\"%g\" y=\"%.1f\" class=\"tick\" text-anchor=\"end\">%g</text>\n",
                    page::left - 6, py(y) + 4, std::fabs(y) < y_.step / 2 ? 0.0 : y);
        }
    }

    void trace(size_t j)
    {
        const Trace &t = p_.traces[j];
        fprintf(f_, "<polyline class=\"trace\" stroke=\"%s\" points=\"", colours[j % nColours]);
        // The shorter of the two vectors ends the trace, so surplus values on either side are
        // ignored.
        for (size_t i = 0; i < t.y.size() && i < p_.x.size(); ++i)
            fprintf(f_, "%.1f,%.1f ", px(p_.x[i]), py(t.y[i]));
        fprintf(f_, "\"/>\n");
    }

    // Uses the same colour index as trace(), so line and name agree; the colours repeat from the
    // fifth trace on.
    void legend()
    {
        double x = page::width - page::right + 16;
        double y = y0_ + page::top + 10;
        for (size_t j = 0; j < p_.traces.size(); ++j) {
            fprintf(f_, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"%s\" "
                        "stroke-width=\"3\"/>\n",
                    x, y, x + 24, y, colours[j % nColours]);
            fprintf(f_, "<text x=\"%g\" y=\"%g\" class=\"legend\">%s</text>\n", x + 30, y + 4,
                    p_.traces[j].name.c_str());
            y += 20;
        }
    }

    FILE *f_;
    double y0_;
    const Panel &p_;
    Axis x_{}, y_{};
};

void writeTo(FILE *f, const std::string &title, const std::vector<Panel> &panels)
{
    // Two panels, for example, give 44 + 2 * 280 = 604 units.
    double height = page::title + page::panel * static_cast<double>(panels.size());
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
    fprintf(f, "<text x=\"%g\" y=\"28\" class=\"title\">%s</text>\n", page::left, title.c_str());
    double y0 = page::title;
    for (const Panel &p : panels) {
        Drawing(f, y0, p).draw();
        y0 += page::panel;
    }
    fprintf(f, "</svg>\n");
}

}  // namespace

int write(const char *path, const std::string &title, const std::vector<Panel> &panels)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return -1;
    writeTo(f, title, panels);
    // The error flag must be read while the stream is still open. fclose() flushes what is
    // buffered and can itself fail, and it stands first in the expression so that the file is
    // closed after a write error too.
    bool failed = ferror(f) != 0;
    return fclose(f) == 0 && !failed ? 0 : -1;
}

}  // namespace kestChart
