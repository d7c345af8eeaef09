// The soak's figures: trigger-to-host latencies binned by the microsecond, one minute's
// figures, and the picture of them over the run.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Latencies in whole microseconds up to about 65 ms, longer ones in one bin; the maximum exactly.
class Histogram {
public:
    Histogram();
    void add(uint64_t ns);
    void merge(const Histogram &other);
    void clear();
    uint64_t count() const { return n_; }
    double percentile(double q) const;  // us: the sample at rank q of the sorted ones
    double maxUs() const { return double(maxNs_) * 1e-3; }

private:
    static constexpr size_t bins = 1 << 16;
    std::vector<uint64_t> count_;  // bins + 1: the last one for longer latencies
    uint64_t n_ = 0, maxNs_ = 0;
};

struct Minute {
    double minutes = 0;  // since the start, at the end of this minute
    uint64_t offered = 0, received = 0, dropped = 0, discarded = 0, neverRead = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // trigger to host, us
    uint64_t rss = 0;
    int fds = 0;
};

// Two panels over the run: per-minute p99 (and p99.9) latency, and RSS. 0, or -1.
int writeSoakSvg(const char *path, const std::vector<Minute> &minutes);

}  // namespace bench
