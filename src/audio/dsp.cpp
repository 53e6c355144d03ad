/*
 * Computes statistics of float32 windows in double, each loop spreading samples across four
 * accumulators and combining them with sum_lanes. window_moments makes two passes: sums and
 * squares give mean and sum_sq, then squared deviations from that mean give sum_sq_dev. sample_std
 * and the span form of abs_pearson build on those moments, while rms makes a single pass of its
 * own. Samples beyond the last multiple of four are added to lane 0.
 */
#include "audio/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace veltrosan::audio {

namespace {

// Four independent running sums: the passes over an hour of audio are bound by the latency of
// one long chain of additions otherwise. The order of the additions is fixed, so results stay
// reproducible to the last bit.
constexpr std::size_t kLanes = 4;

double sum_lanes(const double (&acc)[kLanes]) { return (acc[0] + acc[1]) + (acc[2] + acc[3]); }

}  // namespace

double WindowMoments::sample_std() const {
    if (n < 2) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(sum_sq_dev / static_cast<double>(n - 1));
}

double WindowMoments::rms() const {
    if (n == 0) return 0.0;
    return std::sqrt(sum_sq / static_cast<double>(n));
}

WindowMoments window_moments(std::span<const float> x) {
    WindowMoments m;
    m.n = x.size();
    if (m.n == 0) return m;
    // Largest multiple of kLanes not above n: for n = 10, whole is 8, and samples 8 and 9 go
    // through the tail loop into lane 0.
    const std::size_t whole = m.n - m.n % kLanes;

    double s[kLanes] = {}, q[kLanes] = {};
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            // Widening to double before squaring keeps v * v from being rounded to float
            // precision.
            const double v = x[i + k];
            s[k] += v;
            q[k] += v * v;
        }
    }
    for (std::size_t i = whole; i < m.n; ++i) {
        const double v = x[i];
        s[0] += v;
        q[0] += v * v;
    }
    // The mean must be final here because the second pass subtracts it from every sample.
    m.mean = sum_lanes(s) / static_cast<double>(m.n);
    m.sum_sq = sum_lanes(q);

    // Deviations from the mean in a second pass: the textbook one-pass formula loses every digit
    // for a quiet signal riding on an offset.
    double d[kLanes] = {};
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            const double v = static_cast<double>(x[i + k]) - m.mean;
            d[k] += v * v;
        }
    }
    for (std::size_t i = whole; i < m.n; ++i) {
        const double v = static_cast<double>(x[i]) - m.mean;
        d[0] += v * v;
    }
    m.sum_sq_dev = sum_lanes(d);
    return m;
}

double sum_centred_products(std::span<const float> x, double mean_x, std::span<const float> y,
                            double mean_y) {
    // Samples of the longer window past the shorter one's length are ignored.
    const std::size_t n = std::min(x.size(), y.size());
    const std::size_t whole = n - n % kLanes;
    double p[kLanes] = {};
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            p[k] += (static_cast<double>(x[i + k]) - mean_x) * (static_cast<double>(y[i + k]) - mean_y);
        }
    }
    for (std::size_t i = whole; i < n; ++i) {
        p[0] += (static_cast<double>(x[i]) - mean_x) * (static_cast<double>(y[i]) - mean_y);
    }
    return sum_lanes(p);
}

std::optional<double> abs_pearson(double sum_xy_dev, double sum_sq_dev_x, double sum_sq_dev_y) {
    const double denominator = std::sqrt(sum_sq_dev_x * sum_sq_dev_y);
    // Written as a negated comparison so a NaN denominator also returns nothing.
    if (!(denominator > 0.0)) return std::nullopt;
    return std::fabs(sum_xy_dev / denominator);
}

std::optional<double> abs_pearson(std::span<const float> x, std::span<const float> y) {
    const WindowMoments mx = window_moments(x);
    const WindowMoments my = window_moments(y);
    return abs_pearson(sum_centred_products(x, mx.mean, y, my.mean), mx.sum_sq_dev, my.sum_sq_dev);
}

double rms(std::span<const float> x) {
    if (x.empty()) return 0.0;
    // Squares only, in one pass: the mean and deviations that window_moments would also compute
    // are not needed here.
    const std::size_t whole = x.size() - x.size() % kLanes;
    double q[kLanes] = {};
    for (std::size_t i = 0; i < whole; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            const double v = x[i + k];
            q[k] += v * v;
        }
    }
    for (std::size_t i = whole; i < x.size(); ++i) {
        const double v = x[i];
        q[0] += v * v;
    }
    return std::sqrt(sum_lanes(q) / static_cast<double>(x.size()));
}

double sample_std(std::span<const float> x) { return window_moments(x).sample_std(); }

std::vector<float> hann_window(std::size_t n) {
    // One point would make span 0 and the cosine argument 0 / 0; zero points leave the loop below
    // unrun and return an empty vector.
    if (n == 1) return {1.0f};
    std::vector<float> h(n);
    // Divisor n - 1 makes both ends 0 and the middle 1: for n = 5 the window is 0, 0.5, 1, 0.5, 0.
    const double span = static_cast<double>(n) - 1.0;
    for (std::size_t k = 0; k < n; ++k) {
        h[k] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / span));
    }
    return h;
}

}  // namespace veltrosan::audio
