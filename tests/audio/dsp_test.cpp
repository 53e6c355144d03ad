#include "audio/dsp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace veltrosan::audio;

TEST(WindowMoments, KnownSums) {
    struct Case {
        std::vector<float> x;
        double mean, sum_sq_dev, sum_sq;
    };
    // Lengths below, at and above the four-lane stride, so that the tail loop counts too.
    const std::vector<Case> cases = {
        {{2.0f}, 2.0, 0.0, 4.0},
        {{1.0f, 2.0f, 3.0f, 4.0f}, 2.5, 5.0, 30.0},
        {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, 3.0, 10.0, 55.0},
        {{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f}, -1.0 / 7.0, 7.0 - 1.0 / 7.0, 7.0},
    };
    for (const auto& c : cases) {
        const WindowMoments m = window_moments(c.x);
        EXPECT_EQ(m.n, c.x.size());
        EXPECT_DOUBLE_EQ(m.mean, c.mean);
        EXPECT_DOUBLE_EQ(m.sum_sq_dev, c.sum_sq_dev);
        EXPECT_DOUBLE_EQ(m.sum_sq, c.sum_sq);
        EXPECT_DOUBLE_EQ(m.rms(), std::sqrt(c.sum_sq / static_cast<double>(c.x.size())));
        EXPECT_DOUBLE_EQ(rms(c.x), m.rms());
    }
    EXPECT_DOUBLE_EQ(sample_std(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}), std::sqrt(2.5));
}

TEST(WindowMoments, DegenerateWindows) {
    EXPECT_TRUE(std::isnan(sample_std(std::vector<float>{0.5f})));
    EXPECT_TRUE(std::isnan(sample_std(std::vector<float>{})));
    EXPECT_EQ(rms(std::vector<float>{}), 0.0);
    EXPECT_EQ(window_moments(std::vector<float>{}).rms(), 0.0);
    EXPECT_EQ(sample_std(std::vector<float>(100, 0.25f)), 0.0);
}

TEST(WindowMoments, QuietSignalOnLargeOffsetKeepsItsDeviation) {
    // A deviation of about 0.001 on an offset of 1000: subtracting the squared mean from the
    // mean square would cancel every significant digit.
    std::vector<float> x;
    for (int i = 0; i < 1001; ++i)
        x.push_back(i % 2 == 0 ? 1000.0f + 0.0009765625f : 1000.0f - 0.0009765625f);
    long double mean = 0;
    for (float v : x) mean += v;
    mean /= x.size();
    long double ssd = 0;
    for (float v : x) ssd += (v - mean) * (v - mean);
    const double want = std::sqrt(static_cast<double>(ssd / (x.size() - 1)));
    EXPECT_NEAR(sample_std(x), want, want * 1e-9);
}

TEST(AbsPearson, CopiesAndDegenerateDenominators) {
    const std::vector<float> x = {0.1f, -0.4f, 0.25f, 0.9f, -0.3f, 0.05f};
    std::vector<float> inverted, shifted;
    for (float v : x) {
        inverted.push_back(-v);
        shifted.push_back(v + 3.0f);
    }
    EXPECT_EQ(abs_pearson(x, x), 1.0);
    EXPECT_EQ(abs_pearson(x, inverted), 1.0);
    EXPECT_NEAR(*abs_pearson(x, shifted), 1.0, 1e-6);

    // Orthogonal sign patterns: zero, not a missing value.
    EXPECT_EQ(abs_pearson(std::vector<float>{1, -1, 1, -1}, std::vector<float>{1, 1, -1, -1}), 0.0);
    // A constant window has no deviation: no coefficient at all.
    EXPECT_FALSE(abs_pearson(x, std::vector<float>(x.size(), 0.7f)).has_value());
    EXPECT_FALSE(abs_pearson(std::vector<float>(6, 0.0f), x).has_value());
    EXPECT_FALSE(abs_pearson(1.0, 0.0, 4.0).has_value());
    EXPECT_FALSE(abs_pearson(1.0, std::nan(""), 4.0).has_value());

    // A hand-computed value: x = 1..4, y = 1, 3, 2, 4 gives 4 / sqrt(5 * 5).
    EXPECT_DOUBLE_EQ(*abs_pearson(std::vector<float>{1, 2, 3, 4}, std::vector<float>{1, 3, 2, 4}), 0.8);
    EXPECT_DOUBLE_EQ(*abs_pearson(-4.0, 5.0, 5.0), 0.8);
}

TEST(HannWindow, SymmetricPoints) {
    EXPECT_TRUE(hann_window(0).empty());
    EXPECT_EQ(hann_window(1), std::vector<float>{1.0f});
    EXPECT_EQ(hann_window(2), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(hann_window(5), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f}));

    const std::vector<float> h = hann_window(1600);
    ASSERT_EQ(h.size(), 1600u);
    EXPECT_EQ(h.front(), 0.0f);
    EXPECT_EQ(h.back(), 0.0f);
    for (std::size_t k = 0; k < h.size(); ++k) {
        EXPECT_NEAR(h[k], h[h.size() - 1 - k], 1e-7) << k;
        const double want = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / 1599.0);
        ASSERT_EQ(h[k], static_cast<float>(want)) << k;
    }
    // An even length has no centre point: the two middle points fall just short of 1.
    EXPECT_LT(h[799], 1.0f);
    EXPECT_NEAR(h[799], 1.0, 1e-6);
    EXPECT_EQ(hann_window(1601)[800], 1.0f);
}
