// Small numerical routines over float32 sample windows that several audio stages share: level
// (RMS), sample standard deviation, the magnitude of the Pearson coefficient and the symmetric Hann
// window. Sums are accumulated in double from the exactly widened float32 samples.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace veltrosan::audio {

// The sums behind the one-window measures, gathered in two passes over the window.
struct WindowMoments {
    std::size_t n = 0;
    double mean = 0.0;
    double sum_sq_dev = 0.0;  // sum of (x - mean)^2
    double sum_sq = 0.0;      // sum of x^2

    // sqrt(sum_sq_dev / (n - 1)); NaN for fewer than two samples.
    double sample_std() const;
    // sqrt(sum_sq / n); 0.0 for an empty window.
    double rms() const;
};

WindowMoments window_moments(std::span<const float> x);

// Sum of (x[i] - mean_x) * (y[i] - mean_y) over the common length of the two windows.
double sum_centred_products(std::span<const float> x, double mean_x, std::span<const float> y, double mean_y);

// |sum_xy_dev| / sqrt(sum_sq_dev_x * sum_sq_dev_y), or nothing when that denominator is not
// greater than 0 (a constant window on either side).
std::optional<double> abs_pearson(double sum_xy_dev, double sum_sq_dev_x, double sum_sq_dev_y);
// The same measure taken on two windows of equal length.
std::optional<double> abs_pearson(std::span<const float> x, std::span<const float> y);

// Root mean square level: sqrt(sum x^2 / n); 0.0 for an empty buffer.
double rms(std::span<const float> x);
// Sample standard deviation with divisor n - 1; NaN for fewer than two samples.
double sample_std(std::span<const float> x);

// Symmetric Hann window of n points, h[k] = 0.5 - 0.5 cos(2 pi k / (n - 1)), computed in double
// and stored as float32. One point gives {1.0}; zero points an empty window.
std::vector<float> hann_window(std::size_t n);

}  // namespace veltrosan::audio
