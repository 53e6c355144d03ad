#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

using namespace veltrosan::audio;

namespace {

std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::vector<float> out(n);
    for (auto& v : out) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v = 0.5f * (static_cast<float>(state >> 40) / 16777216.0f * 2.0f - 1.0f);
    }
    return out;
}

// The Fourier method written out with direct sums in long double: spectrum, bins 0..K/2 copied,
// the bin K/2 doubled or halved for even K, inverse of m points over the Hermitian completion
// (imaginary parts of bins 0 and m/2 dropped), times m / N.
std::vector<double> reference(const std::vector<float>& x, std::size_t m) {
    using C = std::complex<long double>;
    const std::size_t n = x.size(), k = std::min(n, m);
    const long double two_pi = 2.0L * std::numbers::pi_v<long double>;
    std::vector<C> y(m / 2 + 1);
    for (std::size_t b = 0; b <= k / 2; ++b) {
        C sum = 0;
        for (std::size_t j = 0; j < n; ++j) sum += static_cast<long double>(x[j]) * std::polar(1.0L, -two_pi * ((j * b) % n) / n);
        y[b] = sum;
    }
    if (k % 2 == 0 && m != n) y[k / 2] *= m < n ? 2.0L : 0.5L;
    std::vector<double> out(m);
    for (std::size_t j = 0; j < m; ++j) {
        long double sum = y[0].real();
        for (std::size_t b = 1; b <= m / 2; ++b) {
            const C term = y[b] * std::polar(1.0L, two_pi * ((j * b) % m) / m);
            sum += (m % 2 == 0 && b == m / 2) ? y[b].real() * std::cos(two_pi * ((j * b) % m) / m) : 2.0L * term.real();
        }
        out[j] = static_cast<double>(sum / m * m / n);
    }
    return out;
}

}  // namespace

TEST(Resample, AgreesWithTheDirectReference) {
    struct Case {
        std::size_t n, m;
    } cases[] = {
        {12, 7},    {16, 10},  {15, 8},    {15, 9},   // down: even/odd N and M, even and odd K
        {10, 16},   {9, 14},   {8, 13},    {9, 23},   // up
        {13, 20},   {13, 6},   {101, 37},  {97, 160},  // prime N (a large prime goes through Bluestein)
        {441, 160}, {800, 1600}, {1, 3}, {2, 1}, {20, 20},
    };
    for (const Case& c : cases) {
        const auto x = noise(c.n, c.n * 31 + c.m);
        const auto got = resample(x, c.m);
        const auto want = reference(x, c.m);
        ASSERT_EQ(got.size(), c.m);
        for (std::size_t j = 0; j < c.m; ++j) {
            ASSERT_NEAR(got[j], want[j], 1e-6) << "N=" << c.n << " M=" << c.m << " j=" << j;
        }
    }
}

// Long columns go through the four-step split and Bluestein on long lengths; a band-limited
// cosine with whole cycles over the column must come back as the same cosine on the new grid.
TEST(Resample, LongColumnsKeepABandLimitedTone) {
    struct Case {
        std::size_t n, m;
    } cases[] = {{441000, 160000}, {2 * 65537, 48001}, {160001, 441001}, {131071, 100003}, {2 * 64 * 4409, 204800}, {128625, 187051}};
    for (const Case& c : cases) {
        const double cycles = 1234.0, phase = 0.4;
        std::vector<float> x(c.n);
        for (std::size_t j = 0; j < c.n; ++j) {
            x[j] = static_cast<float>(0.8 * std::cos(2.0 * std::numbers::pi * cycles * j / c.n + phase));
        }
        // The float32 samples are not exactly the tone, so compare with the tone at float accuracy.
        const auto y = resample(x, c.m);
        ASSERT_EQ(y.size(), c.m);
        double worst = 0.0;
        for (std::size_t j = 0; j < c.m; ++j) {
            const double want = 0.8 * std::cos(2.0 * std::numbers::pi * cycles * j / c.m + phase);
            worst = std::max(worst, std::fabs(y[j] - want));
        }
        EXPECT_LT(worst, 2e-6) << "N=" << c.n << " M=" << c.m;
    }
}

TEST(Resample, EdgeLengths) {
    EXPECT_THROW(resample({}, 10), std::invalid_argument);
    EXPECT_TRUE(resample({0.5f, 0.25f}, 0).empty());
    // One sample holds only the mean: every new sample is that value.
    EXPECT_EQ(resample({0.5f}, 4), std::vector<float>(4, 0.5f));
}
