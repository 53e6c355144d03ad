#include "audio/resample.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "audio/fft.hpp"

namespace veltrosan::audio {

std::vector<float> resample(std::vector<float> column, std::size_t m) {
    const std::size_t n = column.size();
    if (n == 0) throw std::invalid_argument("cannot resample a column without samples");
    if (m == 0) return {};

    const RealFft in_fft(n);
    ComplexBuffer in_work(in_fft.work_size());
    in_fft.forward(column, in_work);
    std::vector<float>().swap(column);

    const std::size_t k = std::min(n, m);
    const bool scale_edge = k % 2 == 0 && m != n;
    const double edge_factor = m < n ? 2.0 : 0.5;
    const RealFft out_fft(m);
    ComplexBuffer out_work(out_fft.work_size());
    out_fft.set_spectrum(
        [&](std::size_t bin) -> Complex {
            if (bin > k / 2) return {};
            const Complex v = in_fft.bin(in_work, bin);
            return scale_edge && bin == k / 2 ? v * edge_factor : v;
        },
        out_work);
    ComplexBuffer().swap(in_work);
    out_fft.inverse(out_work);

    // The unscaled inverse sums m times the normalised one; times m / N leaves a division by N.
    std::vector<float> out(m);
    const double divisor = static_cast<double>(n);
    for (std::size_t j = 0; j < m; ++j) out[j] = static_cast<float>(out_fft.sample(out_work, j) / divisor);
    return out;
}

void resample_columns(std::vector<std::vector<float>>& columns, std::size_t m) {
    for (auto& column : columns) column = resample(std::move(column), m);
}

}  // namespace veltrosan::audio
