// The middle of a benchmark's timings, which one slow start or one
// scheduler hiccup does not move as it moves a mean.
#pragma once

#include <algorithm>
#include <vector>

namespace orvbench {

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace orvbench
