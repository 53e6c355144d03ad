#include "audio/resample.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "audio/fft.hpp"

namespace veltrosan::audio {
namespace {

// Rows for the storage layouts of both long transforms: a common divisor of the two complex
// lengths near the square root of the longer, so that the spectrum is copied row to row. 0 (each
// plan its own layout) when the lengths share no divisor of a useful size.
std::size_t common_rows(std::size_t a, std::size_t b) {
    const std::size_t g = std::gcd(a, b);
    const std::size_t longer = std::max(a, b), shorter = std::min(a, b);
    std::size_t best = 0;
    for (std::size_t d = 1; d * d <= g; ++d) {
        if (g % d != 0) continue;
        for (std::size_t c : {d, g / d}) {
            if (c * c <= longer) best = std::max(best, c);
        }
    }
    return best * best * 64 >= shorter ? best : 0;
}

}  // namespace

std::vector<float> resample(std::vector<float> column, std::size_t m) {
    const std::size_t n = column.size();
    if (n == 0) throw std::invalid_argument("cannot resample a column without samples");
    if (m == 0) return {};

    const std::size_t rows = common_rows(n % 2 == 0 ? n / 2 : n, m % 2 == 0 ? m / 2 : m);
    const RealFft in_fft(n, rows);
    ComplexBuffer in_work(in_fft.work_size());
    in_fft.forward(column, in_work);
    std::vector<float>().swap(column);

    const std::size_t k = std::min(n, m);
    const bool scale_edge = k % 2 == 0 && m != n;
    const double edge_factor = m < n ? 2.0 : 0.5;
    const RealFft out_fft(m, rows);
    ComplexBuffer out_work(out_fft.work_size());
    out_fft.set_spectrum(
        [&](std::size_t bin) -> Complex {
            if (bin > k / 2) return {};
            const Complex v = in_fft.bin(in_work, bin);
            return scale_edge && bin == k / 2 ? v * edge_factor : v;
        },
        out_work);
    ComplexBuffer().swap(in_work);
    std::vector<float> out;
    out.reserve(m);
    advise_huge_pages(out.data(), m * sizeof(float));
    out.resize(m);
    // The unscaled inverse sums m times the normalised one; times m / N leaves a division by N.
    out_fft.inverse(out_work, out, static_cast<double>(n));
    return out;
}

}  // namespace veltrosan::audio
