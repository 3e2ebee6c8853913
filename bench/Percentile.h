#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvane::bench {

// The p-th percentile (0..100) by nearest rank, or -1 for no values.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace corvane::bench
