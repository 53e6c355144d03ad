#include "audio/fft.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "support/threads.hpp"

using namespace veltrosan::audio;

namespace {

std::atomic<int> threads_started{0};

}  // namespace

// Every thread of this test program is started through here on its way to the C library, so that
// a test can count the threads a call starts however briefly they live.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    ++threads_started;
    return create(thread, attr, start, arg);
}

namespace {

using LongComplex = std::complex<long double>;

std::vector<Complex> random_signal(std::size_t n, std::uint64_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 7;
    auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    };
    std::vector<Complex> x(n);
    for (auto& v : x) v = {uniform(), uniform()};
    return x;
}

// Bin k of the DFT summed directly in long double, the angle reduced exactly first.
LongComplex direct_bin(const std::vector<Complex>& x, std::size_t k, int sign = -1) {
    const std::size_t n = x.size();
    LongComplex sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const auto r = static_cast<long double>((static_cast<unsigned __int128>(j) * k) % n);
        const long double angle = sign * 2.0L * std::numbers::pi_v<long double> * r / static_cast<long double>(n);
        sum += LongComplex(x[j].real(), x[j].imag()) * LongComplex(std::cos(angle), std::sin(angle));
    }
    return sum;
}

double distance(Complex a, LongComplex b) {
    return static_cast<double>(std::abs(LongComplex(a.real(), a.imag()) - b));
}

// Bins that reach every part of a long spectrum's storage layout.
std::vector<std::size_t> probe_bins(std::size_t n) {
    std::vector<std::size_t> bins{0, 1, 2, n / 2, n - 1, n - 2};
    for (std::size_t i = 1; i <= 10; ++i) bins.push_back(i * n / 11 + i);
    for (auto& b : bins) b %= n;
    return bins;
}

}  // namespace

// Every engine: single-piece mixed radix (2, 3, 4, 5 and generic odd radices), Bluestein for a
// large prime factor, and the four-step split, also as Bluestein's convolution.
TEST(ComplexFft, MatchesDirectSumsForEveryKindOfLength) {
    const std::vector<std::size_t> full{1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 30, 31, 37, 41, 49, 60, 97, 200, 210, 1009};
    // 64 * 4409 and 16 * 65537 split into rows and columns with a large prime factor in the rows.
    const std::vector<std::size_t> probed{65536, 88200, 65537, 2 * 65539, 64 * 4409, 16 * 65537};
    for (std::size_t n : full) {
        const auto x = random_signal(n, n);
        auto y = x;
        const ComplexFft fft(n);
        fft.forward(y);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_LT(distance(y[fft.position(k)], direct_bin(x, k)), 1e-12 * n) << "n=" << n << " k=" << k;
        }
    }
    for (std::size_t n : probed) {
        const auto x = random_signal(n, n);
        auto y = x;
        const ComplexFft fft(n);
        fft.forward(y);
        for (std::size_t k : probe_bins(n)) {
            EXPECT_LT(distance(y[fft.position(k)], direct_bin(x, k)), 1e-9) << "n=" << n << " k=" << k;
        }
    }
}

TEST(ComplexFft, InverseOfForwardGivesTheSamplesTimesLength) {
    for (std::size_t n : {1u, 10u, 41u, 400u, 65536u, 88200u, 65537u, 64u * 4409u}) {
        const auto x = random_signal(n, 3);
        auto y = x;
        const ComplexFft fft(n);
        fft.forward(y);
        fft.inverse(y);
        double worst = 0.0;
        for (std::size_t j = 0; j < n; ++j) worst = std::max(worst, std::abs(y[j] / static_cast<double>(n) - x[j]));
        EXPECT_LT(worst, 1e-12) << "n=" << n;
    }
}

TEST(ComplexFft, LongLengthsKeepTheirOwnStorageOrder) {
    const ComplexFft small(400);
    EXPECT_TRUE(small.natural_order());
    const ComplexFft prime(65537);
    EXPECT_TRUE(prime.natural_order());
    EXPECT_FALSE(ComplexFft(64 * 4409).natural_order());  // rows and columns around a prime factor
    EXPECT_TRUE(ComplexFft(2 * 65539).natural_order());   // too few rows: Bluestein whole
    const ComplexFft longer(65536);
    EXPECT_FALSE(longer.natural_order());
    std::vector<bool> seen(65536, false);
    for (std::size_t k = 0; k < 65536; ++k) seen[longer.position(k)] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 65536);
}

// Long odd lengths keep only the rows 0..n1/2 of their split: about half a complex transform.
TEST(RealFft, LongOddLengthsNeedAboutHalfTheWork) {
    EXPECT_EQ(RealFft(128625).work_size(), std::size_t{172} * 375);  // 343 rows of 375, 172 kept
    EXPECT_EQ(RealFft(131071).work_size(), std::size_t{131071});     // a prime: no rows to keep
    EXPECT_EQ(RealFft(262144).work_size(), std::size_t{131072});
}

TEST(RealFft, BinsAndInverseMatchDirectSums) {
    // 3 * 5^3 * 7^3 and 17 * 11003 are long odd lengths split into the rows a real signal needs.
    for (std::size_t n : {1u, 2u, 3u, 8u, 9u, 400u, 401u, 1018u, 262144u, 131074u, 128625u, 187051u}) {
        const auto noise = random_signal(n, n + 1);
        std::vector<float> x(n);
        std::vector<Complex> xc(n);
        for (std::size_t j = 0; j < n; ++j) {
            x[j] = static_cast<float>(noise[j].real());
            xc[j] = {x[j], 0.0};
        }
        const RealFft fft(n);
        std::vector<Complex> work(fft.work_size());
        fft.forward(x, work);
        const bool full = n <= 1018;
        std::vector<std::size_t> bins;
        for (std::size_t k = 0; k <= n / 2; ++k) {
            if (full || k < 3 || k > n / 2 - 3 || k % 9973 == 0) bins.push_back(k);
        }
        for (std::size_t k : bins) EXPECT_LT(distance(fft.bin(work, k), direct_bin(xc, k)), 1e-9) << n << " " << k;
        if (full) {
            std::vector<Complex> whole(n / 2 + 1);
            fft.spectrum(work, whole);
            for (std::size_t k = 0; k <= n / 2; ++k) EXPECT_EQ(whole[k], fft.bin(work, k)) << n << " " << k;
        }

        // Back from the spectrum, with imaginary parts on bins 0 and n / 2 that must not count.
        const auto spectrum = random_signal(n / 2 + 1, 5);
        fft.set_spectrum([&](std::size_t k) { return spectrum[k]; }, work);
        std::vector<double> samples(n);
        fft.inverse(work, samples);
        std::vector<Complex> hermitian(n);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            hermitian[k] = spectrum[k];
            if (k != 0) hermitian[n - k] = std::conj(spectrum[k]);
        }
        hermitian[0] = {spectrum[0].real(), 0.0};
        if (n % 2 == 0) hermitian[n / 2] = {spectrum[n / 2].real(), 0.0};
        for (std::size_t j : {std::size_t{0}, n / 3, n / 2, n - 1}) {
            EXPECT_LT(std::abs(samples[j] - static_cast<double>(direct_bin(hermitian, j, +1).real())), 1e-9)
                << n << " " << j;
        }
    }
}

// Long transforms, complex and real, spread their work over threads, never over more than the CPUs
// the process may run on: on one CPU they start none.
TEST(Fft, LongTransformsStartThreadsOnlyForTheCpusTheProcessMayUse) {
    const std::size_t n = std::size_t{1} << 18;  // a four-step split of the complex plan
    const std::size_t odd = 128625;              // a real split into rows, 172 of 343 kept
    const ComplexFft complex_plan(n);
    const RealFft real_plan(odd);
    auto x = random_signal(n, 5);
    const auto noise = random_signal(odd, 6);
    std::vector<float> samples(odd);
    for (std::size_t j = 0; j < odd; ++j) samples[j] = static_cast<float>(noise[j].real());
    std::vector<Complex> work(real_plan.work_size());
    std::vector<float> back(odd);
    const auto transforms = [&] {
        const int before = threads_started.load();
        complex_plan.forward(x);
        complex_plan.inverse(x);
        real_plan.forward(samples, work);
        real_plan.inverse(work, std::span<float>(back));
        return threads_started.load() - before;
    };
    {
        veltrosan::testing::ConfineToCpus one(1);
        EXPECT_EQ(transforms(), 0);
    }
    veltrosan::testing::ConfineToCpus two(2);
    if (two.count() < 2) GTEST_SKIP() << "this machine lets the tests use one CPU only";
    EXPECT_GT(transforms(), 0);  // the count sees the threads of a split
}
