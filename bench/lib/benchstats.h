#pragma once

// Shared by the benchmarks: a monotonic clock, quantiles of samples and their tail as a file
// that gnuplot draws. Header only, so that each benchmark stays one target.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Index of the sample at quantile q of n sorted samples (nearest rank); n must be above 0.
inline std::size_t rank(double q, std::size_t n)
{
    const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
    return std::min(n - 1, r == 0 ? 0 : r - 1);
}

// Nearest-rank quantile of sorted samples; 0 for none.
inline double quantile(const std::vector<double> &sorted, double q)
{
    return sorted.empty() ? 0.0 : sorted[rank(q, sorted.size())];
}

struct Quantiles
{
    double median = 0;
    double p99 = 0;
    double max = 0;
    double mean = 0;
};

inline Quantiles summarise(std::vector<double> samples)
{
    Quantiles s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (const double v : samples)
        sum += v;
    s.mean = sum / static_cast<double>(samples.size());
    s.median = quantile(samples, 0.5);
    s.p99 = quantile(samples, 0.99);
    s.max = samples.back();
    return s;
}

// Writes "value share" rows: the share of samples at or above value, from the smallest out to the
// single largest sample, log-spaced, so that a log-scaled plot shows the tail at every depth.
inline bool writeTail(const std::string &path, std::vector<double> samples)
{
    FILE *out = std::fopen(path.c_str(), "w");
    if (!out)
        return false;
    std::sort(samples.begin(), samples.end());
    const double n = static_cast<double>(samples.size());
    std::size_t lastIndex = samples.size();
    for (int k = 0; !samples.empty(); ++k) {
        const double share = std::pow(10.0, -k / 20.0);
        if (share * n < 1.0)
            break;
        const auto index = static_cast<std::size_t>(n - share * n);
        if (index != lastIndex)
            std::fprintf(out, "%.3f %.3e\n", samples[index], (n - static_cast<double>(index)) / n);
        lastIndex = index;
    }
    if (!samples.empty())
        std::fprintf(out, "%.3f %.3e\n", samples.back(), 1.0 / n);
    return std::fclose(out) == 0;
}

} // namespace bench
