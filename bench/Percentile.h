// The q-quantile of a benchmark's samples (0.5 the median, 0.99 the 99th percentile), by the
// sample at that rank; 0 when there are none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qev::bench {

inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace qev::bench
