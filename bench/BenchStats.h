#pragma once
// Figures of a benchmark's rounds.

#include <algorithm>
#include <vector>

namespace vbbench {

// The middle round (the upper middle of an even count); 0 without rounds.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The highest round; 0 without rounds.
inline double best(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

}  // namespace vbbench
