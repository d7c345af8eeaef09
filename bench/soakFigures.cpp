// The soak's figures: latency bins and the picture of the minutes (the host's chart writer).
// SPDX-License-Identifier: MIT
#include "soakFigures.h"

#include <algorithm>

#include "kestHostChart.h"

namespace bench {

// Each latency is counted in a bin, so memory stays fixed however long the run, and percentiles
// come from a walk over the counts; index bins, the extra slot, takes whatever is too long for the
// others.
Histogram::Histogram() : count_(bins + 1, 0) {}

void Histogram::add(uint64_t ns)
{
    // Division truncates: 1999 ns lands in bin 1, and 65536000 ns or more in the last.
    ++count_[std::min<uint64_t>(ns / 1000, bins)];
    ++n_;
    maxNs_ = std::max(maxNs_, ns);
}

void Histogram::merge(const Histogram &other)
{
    // Runs through index bins itself, so the long latencies are merged too.
    for (size_t i = 0; i <= bins; ++i)
        count_[i] += other.count_[i];
    n_ += other.n_;
    maxNs_ = std::max(maxNs_, other.maxNs_);
}

void Histogram::clear()
{
    std::fill(count_.begin(), count_.end(), 0);
    n_ = 0;
    maxNs_ = 0;
}

double Histogram::percentile(double q) const
{
    if (n_ == 0)
        return 0;
    // Zero-based rank, q being a fraction from 0 to 1: 1000 samples at 0.5 give rank 500; the
    // clamp keeps q = 1 on the last sample.
    uint64_t rank = std::min<uint64_t>(n_ - 1, uint64_t(q * double(n_)));
    uint64_t below = 0;
    for (size_t i = 0; i < bins; ++i) {
        below += count_[i];
        if (below > rank)
            return std::min(double(i), maxUs());
    }
    // The rank lies among the long latencies, whose bin has no upper edge, so the maximum stands
    // in.
    return maxUs();
}

int writeSoakSvg(const char *path, const std::vector<Minute> &minutes)
{
    kestChart::Panel latency{"trigger to host, per minute", "minutes", "latency (us)", {}, {}};
    kestChart::Panel memory{"resident memory", "minutes", "RSS (MiB)", {}, {}};
    kestChart::Trace p99{"p99", {}}, p999{"p99.9", {}}, rss{"RSS", {}};
    for (const Minute &m : minutes) {
        latency.x.push_back(m.minutes);
        p99.y.push_back(m.p99);
        p999.y.push_back(m.p999);
        rss.y.push_back(double(m.rss) / (1 << 20));
    }
    memory.x = latency.x;
    // Traces are copied into the panels, so this must follow the loop that fills them.
    latency.traces = {p99, p999};
    memory.traces = {rss};
    return kestChart::write(path, "soak at the deployment load", {latency, memory});
}

}  // namespace bench
