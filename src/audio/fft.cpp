#include "audio/fft.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/cpus.hpp"

namespace veltrosan::audio {
namespace {

// Radices with butterflies of their own; any other prime up to kMaxRadix runs the generic one.
constexpr std::size_t kMaxRadix = 37;
// From this length on a transform runs as the four-step split.
constexpr std::size_t kFourStepFrom = std::size_t{1} << 16;
// The fewest rows of a four-step split.
constexpr std::size_t kMinRows = 16;
// Columns gathered per block in the column phase of the four-step split.
constexpr std::size_t kBlockColumns = 16;
constexpr std::size_t kMaxThreads = 4;

// Products written out: std::complex's operator* checks every result for NaN on the way.
inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline Complex times_minus_i(Complex a) { return {a.imag(), -a.real()}; }

std::vector<std::size_t> prime_factors(std::size_t n) {
    std::vector<std::size_t> f;
    for (std::size_t p = 2; p * p <= n; ++p) {
        while (n % p == 0) {
            f.push_back(p);
            n /= p;
        }
    }
    if (n > 1) f.push_back(n);
    return f;
}

bool smooth(std::size_t n) {
    const auto f = prime_factors(n);
    return f.empty() || f.back() <= kMaxRadix;
}

// Runs fn(first, last) over [0, count) split among up to kMaxThreads workers, no more than the CPUs
// this process may run on: under a one-CPU mask everything stays on the calling thread.
template <typename Fn>
void parallel_for(std::size_t count, const Fn& fn) {
    const std::size_t workers = std::min<std::size_t>({allowed_cpus(), kMaxThreads, count});
    if (workers <= 1) {
        fn(std::size_t{0}, count);
        return;
    }
    const std::size_t chunk = (count + workers - 1) / workers;
    run_workers(workers, [&](std::size_t w) {
        const std::size_t first = std::min(count, w * chunk);
        const std::size_t last = std::min(count, first + chunk);
        if (first < last) fn(first, last);
    });
}

// Out-of-place mixed-radix decimation in time for lengths whose prime factors are all at most
// kMaxRadix, with the twiddles of every level laid out in the order the butterflies read them.
class Kernel {
public:
    explicit Kernel(std::size_t n) : n_(n) {
        std::vector<std::size_t> primes = prime_factors(n);
        // Pairs of 2 become radix 4, the cheapest butterfly per point.
        std::size_t twos = static_cast<std::size_t>(std::count(primes.begin(), primes.end(), 2));
        for (; twos >= 2; twos -= 2) factors_.push_back(4);
        if (twos == 1) factors_.push_back(2);
        for (std::size_t p : primes) {
            if (p != 2) factors_.push_back(p);
        }
        std::size_t size = n;
        for (std::size_t p : factors_) {
            if (p > kMaxRadix) throw std::logic_error("FFT kernel radix too large");
            const std::size_t m = size / p;
            std::vector<Complex> tw((p - 1) * m);
            for (std::size_t j = 1; j < p; ++j) {
                for (std::size_t k = 0; k < m; ++k) {
                    const double angle = -2.0 * std::numbers::pi * static_cast<double>(j * k) / static_cast<double>(size);
                    tw[(j - 1) * m + k] = {std::cos(angle), std::sin(angle)};
                }
            }
            twiddles_.push_back(std::move(tw));
            std::vector<Complex> roots(p);
            for (std::size_t q = 0; q < p; ++q) {
                const double angle = -2.0 * std::numbers::pi * static_cast<double>(q) / static_cast<double>(p);
                roots[q] = {std::cos(angle), std::sin(angle)};
            }
            roots_.push_back(std::move(roots));
            size = m;
        }
    }

    std::size_t size() const { return n_; }

    // out[k] = sum_j in[j * stride] e^{-2 pi i j k / n}; `out` must not overlap the input.
    void run(const Complex* in, std::size_t stride, Complex* out) const {
        if (n_ == 1) {
            out[0] = in[0];
            return;
        }
        run(in, stride, out, n_, 0);
    }

private:
    void run(const Complex* in, std::size_t stride, Complex* out, std::size_t n, std::size_t level) const {
        const std::size_t p = factors_[level];
        const std::size_t m = n / p;
        if (m == 1) {
            for (std::size_t q = 0; q < p; ++q) out[q] = in[q * stride];
        } else {
            for (std::size_t j = 0; j < p; ++j) run(in + j * stride, stride * p, out + j * m, m, level + 1);
        }
        const Complex* tw = twiddles_[level].data();
        switch (p) {
            case 2:
                for (std::size_t k = 0; k < m; ++k) {
                    const Complex a = out[k], b = mul(out[m + k], tw[k]);
                    out[k] = a + b;
                    out[m + k] = a - b;
                }
                break;
            case 3:
                for (std::size_t k = 0; k < m; ++k) {
                    const Complex y0 = out[k], y1 = mul(out[m + k], tw[k]), y2 = mul(out[2 * m + k], tw[m + k]);
                    const Complex s = y1 + y2;
                    const Complex t = y0 - 0.5 * s;
                    const Complex u = times_minus_i(0.86602540378443864676 * (y1 - y2));
                    out[k] = y0 + s;
                    out[m + k] = t + u;
                    out[2 * m + k] = t - u;
                }
                break;
            case 4:
                for (std::size_t k = 0; k < m; ++k) {
                    const Complex y0 = out[k], y1 = mul(out[m + k], tw[k]), y2 = mul(out[2 * m + k], tw[m + k]),
                                  y3 = mul(out[3 * m + k], tw[2 * m + k]);
                    const Complex a = y0 + y2, b = y0 - y2, c = y1 + y3, d = times_minus_i(y1 - y3);
                    out[k] = a + c;
                    out[m + k] = b + d;
                    out[2 * m + k] = a - c;
                    out[3 * m + k] = b - d;
                }
                break;
            case 5:
                for (std::size_t k = 0; k < m; ++k) {
                    const double c1 = 0.30901699437494742410, c2 = -0.80901699437494742410;  // cos 2pi/5, 4pi/5
                    const double s1 = 0.95105651629515357212, s2 = 0.58778525229247312917;   // sin 2pi/5, 4pi/5
                    const Complex y0 = out[k], y1 = mul(out[m + k], tw[k]), y2 = mul(out[2 * m + k], tw[m + k]),
                                  y3 = mul(out[3 * m + k], tw[2 * m + k]), y4 = mul(out[4 * m + k], tw[3 * m + k]);
                    const Complex a1 = y1 + y4, b1 = y1 - y4, a2 = y2 + y3, b2 = y2 - y3;
                    const Complex t1 = y0 + c1 * a1 + c2 * a2;
                    const Complex t2 = y0 + c2 * a1 + c1 * a2;
                    const Complex u1 = times_minus_i(s1 * b1 + s2 * b2);
                    const Complex u2 = times_minus_i(s2 * b1 - s1 * b2);
                    out[k] = y0 + a1 + a2;
                    out[m + k] = t1 + u1;
                    out[2 * m + k] = t2 + u2;
                    out[3 * m + k] = t2 - u2;
                    out[4 * m + k] = t1 - u1;
                }
                break;
            default:
                generic(out, m, p, level);
        }
    }

    void generic(Complex* out, std::size_t m, std::size_t p, std::size_t level) const {
        const Complex* tw = twiddles_[level].data();
        const Complex* roots = roots_[level].data();
        Complex y[kMaxRadix];
        for (std::size_t k = 0; k < m; ++k) {
            y[0] = out[k];
            for (std::size_t j = 1; j < p; ++j) y[j] = mul(out[j * m + k], tw[(j - 1) * m + k]);
            for (std::size_t q = 0; q < p; ++q) {
                Complex sum = y[0];
                std::size_t r = 0;
                for (std::size_t j = 1; j < p; ++j) {
                    r += q;
                    if (r >= p) r -= p;
                    sum += mul(y[j], roots[r]);
                }
                out[q * m + k] = sum;
            }
        }
    }

    std::size_t n_;
    std::vector<std::size_t> factors_;
    std::vector<std::vector<Complex>> twiddles_;
    std::vector<std::vector<Complex>> roots_;
};

// Scratch of one thread, grown on demand and kept for the next transform.
std::vector<Complex>& scratch(std::size_t n) {
    thread_local std::vector<Complex> buf;
    if (buf.size() < n) buf.resize(n);
    return buf;
}

// The DFT as a convolution with a chirp (Bluestein): X[k] = w[k] sum_j x[j] w[j] conj(w[k - j]) with
// w[j] = e^{-i pi j^2 / n}, the convolution done by a smooth transform of at least 2n - 1 points.
class Bluestein {
public:
    explicit Bluestein(std::size_t n) : n_(n), chirp_(2 * n), conv_(smooth_length(2 * n - 1)) {
        const std::size_t len = conv_.size();
        filter_.assign(len, Complex{});
        std::size_t r = 0;  // j^2 mod 2n
        for (std::size_t j = 0; j < n; ++j) {
            const Complex c = std::conj(chirp_(r));
            filter_[j] = c;
            if (j != 0) filter_[len - j] = c;
            r = (r + 2 * j + 1) % (2 * n);
        }
        conv_.forward(filter_);
        const double scale = 1.0 / static_cast<double>(len);
        for (Complex& v : filter_) v *= scale;
    }

    std::size_t work_size() const { return conv_.size(); }

    // In place; `work` holds work_size() elements.
    void forward(Complex* data, Complex* work_data) const {
        const std::span<Complex> work(work_data, conv_.size());
        std::fill(work.begin() + static_cast<std::ptrdiff_t>(n_), work.end(), Complex{});
        std::size_t r = 0;
        for (std::size_t j = 0; j < n_; ++j) {
            work[j] = mul(data[j], chirp_(r));
            r = (r + 2 * j + 1) % (2 * n_);
        }
        conv_.forward(work);
        for (std::size_t p = 0; p < work.size(); ++p) work[p] = mul(work[p], filter_[p]);
        conv_.inverse(work);
        r = 0;
        for (std::size_t k = 0; k < n_; ++k) {
            data[k] = mul(work[k], chirp_(r));
            r = (r + 2 * k + 1) % (2 * n_);
        }
    }

private:
    // The smallest length of at least `n` made of the factors 2, 3 and 5.
    static std::size_t smooth_length(std::size_t n) {
        std::size_t best = SIZE_MAX;
        for (std::size_t p5 = 1; p5 < best; p5 *= 5) {
            for (std::size_t p35 = p5; p35 < best; p35 *= 3) {
                std::size_t v = p35;
                while (v < n) v *= 2;
                best = std::min(best, v);
            }
        }
        return best;
    }

    std::size_t n_;
    UnitRoots chirp_;
    ComplexFft conv_;
    ComplexBuffer filter_;  // the transformed conjugate chirp over 1 / length, storage order
};

// A transform in natural order for any length, as the rows and columns of a long one: mixed radix
// for smooth lengths (of any size), Bluestein otherwise.
class NaturalFft {
public:
    explicit NaturalFft(std::size_t n)
        : engine_(smooth(n) ? Engine(std::in_place_type<Kernel>, n) : Engine(std::in_place_type<Bluestein>, n)) {}

    std::size_t work_size() const {
        if (const auto* kernel = std::get_if<Kernel>(&engine_)) return kernel->size();
        return std::get<Bluestein>(engine_).work_size();
    }

    // In place; `work` holds work_size() elements.
    void forward(Complex* data, Complex* work) const {
        if (const auto* kernel = std::get_if<Kernel>(&engine_)) {
            std::copy(data, data + kernel->size(), work);
            kernel->run(work, 1, data);
        } else {
            std::get<Bluestein>(engine_).forward(data, work);
        }
    }

private:
    using Engine = std::variant<Kernel, Bluestein>;
    Engine engine_;
};

// n = n1 * n2 seen as an n1 x n2 row-major matrix: transforms down the columns, twiddles, then
// transforms along the rows. Bin k1 + n1 * k2 ends at row k1, column k2; the inverse walks the
// same steps backwards and so reads that layout and writes natural order.
class FourStep {
public:
    FourStep(std::size_t n, std::size_t n1) : n1_(n1), n2_(n / n1), columns_(n1_), rows_(n2_), roots_(n) {}

    std::size_t position(std::size_t k) const {
        const std::size_t k2 = k / n1_;
        return (k - k2 * n1_) * n2_ + k2;
    }
    std::size_t bin_at(std::size_t p) const {
        const std::size_t k1 = p / n2_;
        return k1 + n1_ * (p - k1 * n2_);
    }

    void forward(Complex* data) const {
        column_phase(data, false);
        row_phase(data, false);
    }

    // The inverse as conj(F(conj(x))): the rows are left conjugated for the column phase.
    void inverse(Complex* data) const {
        row_phase(data, true);
        column_phase(data, true);
    }

private:
    void row_phase(Complex* data, bool conjugate) const {
        parallel_for(n1_, [&](std::size_t first, std::size_t last) {
            ComplexBuffer work(rows_.work_size());
            for (std::size_t r = first; r < last; ++r) {
                Complex* row = data + r * n2_;
                if (conjugate) std::transform(row, row + n2_, row, [](Complex v) { return std::conj(v); });
                rows_.forward(row, work.data());
            }
        });
    }

    // Forward: column transforms, then the twiddles. Inverse: the rows hold conj of their
    // inverse transforms; twiddles, column transforms, conjugated back.
    void column_phase(Complex* data, bool inverse) const {
        const std::size_t blocks = (n2_ + kBlockColumns - 1) / kBlockColumns;
        parallel_for(blocks, [&](std::size_t first, std::size_t last) {
            ComplexBuffer block_data(kBlockColumns * n1_);
            ComplexBuffer work(columns_.work_size());
            Complex* in = block_data.data();
            for (std::size_t block = first; block < last; ++block) {
                const std::size_t c0 = block * kBlockColumns;
                const std::size_t width = std::min(kBlockColumns, n2_ - c0);
                for (std::size_t r = 0; r < n1_; ++r) {
                    const Complex* src = data + r * n2_ + c0;
                    for (std::size_t c = 0; c < width; ++c) {
                        in[c * n1_ + r] = inverse ? mul(src[c], roots_((c0 + c) * r)) : src[c];
                    }
                }
                for (std::size_t c = 0; c < width; ++c) columns_.forward(in + c * n1_, work.data());
                for (std::size_t r = 0; r < n1_; ++r) {
                    Complex* dst = data + r * n2_ + c0;
                    for (std::size_t c = 0; c < width; ++c) {
                        const Complex v = in[c * n1_ + r];
                        dst[c] = inverse ? std::conj(v) : mul(v, roots_((c0 + c) * r));
                    }
                }
            }
        });
    }

    std::size_t n1_, n2_;
    NaturalFft columns_;
    NaturalFft rows_;
    UnitRoots roots_;
};

}  // namespace

// The four-step split of a real signal of n = n1 * n2 points: the column transforms of real
// columns are Hermitian, so only rows 0 to n1 / 2 are kept, and transformed, for about half the
// work and memory of a complex transform. Two real columns share one complex transform. The
// inverse writes its real samples straight to the caller's output.
struct RealFft::RowSplit {
    RowSplit(std::size_t n, std::size_t n1)
        : n1(n1), n2(n / n1), kept(n1 / 2 + 1), columns(n1), rows(n2), roots(n) {}

    std::size_t n1, n2, kept;
    NaturalFft columns;
    NaturalFft rows;
    UnitRoots roots;

    std::size_t work_size() const { return kept * n2; }
    std::size_t bin_at(std::size_t p) const {
        const std::size_t k1 = p / n2;
        return k1 + n1 * (p - k1 * n2);
    }
    // Bin k, k <= n / 2; rows beyond n1 / 2 are read from their mirror rows.
    Complex bin(const Complex* work, std::size_t k) const {
        const std::size_t k2 = k / n1, k1 = k - k2 * n1;
        if (k1 < kept) return work[k1 * n2 + k2];
        return std::conj(work[(n1 - k1) * n2 + (n2 - 1 - k2)]);
    }

    template <typename T>
    void forward(const T* x, Complex* work) const {
        for_column_blocks([&](std::size_t c0, std::size_t width, Complex* block, Complex* sub) {
            const std::size_t pairs = (width + 1) / 2;
            for (std::size_t r = 0; r < n1; ++r) {
                const T* src = x + r * n2 + c0;
                for (std::size_t q = 0; q < pairs; ++q) {
                    const double im = 2 * q + 1 < width ? static_cast<double>(src[2 * q + 1]) : 0.0;
                    block[q * n1 + r] = {static_cast<double>(src[2 * q]), im};
                }
            }
            for (std::size_t q = 0; q < pairs; ++q) columns.forward(block + q * n1, sub);
            for (std::size_t k1 = 0; k1 < kept; ++k1) {
                Complex* dst = work + k1 * n2 + c0;
                for (std::size_t q = 0; q < pairs; ++q) {
                    const Complex z = block[q * n1 + k1];
                    const Complex zc = std::conj(block[q * n1 + (n1 - k1) % n1]);
                    const std::size_t c = 2 * q;
                    dst[c] = mul(0.5 * (z + zc), roots((c0 + c) * k1));
                    if (c + 1 < width) dst[c + 1] = mul(times_minus_i(0.5 * (z - zc)), roots((c0 + c + 1) * k1));
                }
            }
        });
        parallel_for(kept, [&](std::size_t first, std::size_t last) {
            ComplexBuffer sub(rows.work_size());
            for (std::size_t k1 = first; k1 < last; ++k1) rows.forward(work + k1 * n2, sub.data());
        });
    }

    // The inverse as conj(F(conj(.))) on rows and on the completed Hermitian columns.
    template <typename T>
    void inverse(Complex* work, T* out, double divisor) const {
        parallel_for(kept, [&](std::size_t first, std::size_t last) {
            ComplexBuffer sub(rows.work_size());
            for (std::size_t k1 = first; k1 < last; ++k1) {
                Complex* row = work + k1 * n2;
                std::transform(row, row + n2, row, [](Complex v) { return std::conj(v); });
                rows.forward(row, sub.data());  // the row now holds conj of its inverse
            }
        });
        for_column_blocks([&](std::size_t c0, std::size_t width, Complex* block, Complex* sub) {
            const std::size_t pairs = (width + 1) / 2;
            for (std::size_t q = 0; q < pairs; ++q) {
                const std::size_t a = c0 + 2 * q;
                const bool has_b = 2 * q + 1 < width;
                Complex* col = block + q * n1;
                // conj(C_a + i C_b) over the full column, with C[n1 - k1] = conj(C[k1]).
                for (std::size_t k1 = 0; k1 < kept; ++k1) {
                    const Complex ca = std::conj(mul(work[k1 * n2 + a], roots(a * k1)));
                    const Complex cb = has_b ? std::conj(mul(work[k1 * n2 + a + 1], roots((a + 1) * k1))) : Complex{};
                    col[k1] = std::conj(ca + Complex(-cb.imag(), cb.real()));
                    if (k1 != 0 && n1 - k1 >= kept) {
                        const Complex ma = std::conj(ca), mb = std::conj(cb);
                        col[n1 - k1] = std::conj(ma + Complex(-mb.imag(), mb.real()));
                    }
                }
                columns.forward(col, sub);
            }
            for (std::size_t r = 0; r < n1; ++r) {
                T* dst = out + r * n2 + c0;
                for (std::size_t q = 0; q < pairs; ++q) {
                    const Complex t = block[q * n1 + r];  // conj of (x_a + i x_b)
                    dst[2 * q] = static_cast<T>(t.real() / divisor);
                    if (2 * q + 1 < width) dst[2 * q + 1] = static_cast<T>(-t.imag() / divisor);
                }
            }
        });
    }

private:
    // Runs fn(first column, width, block, sub-transform work) over blocks of columns in threads.
    template <typename Fn>
    void for_column_blocks(const Fn& fn) const {
        const std::size_t blocks = (n2 + kBlockColumns - 1) / kBlockColumns;
        parallel_for(blocks, [&](std::size_t first, std::size_t last) {
            ComplexBuffer block(kBlockColumns / 2 * n1);
            ComplexBuffer sub(columns.work_size());
            for (std::size_t b = first; b < last; ++b) {
                const std::size_t c0 = b * kBlockColumns;
                fn(c0, std::min(kBlockColumns, n2 - c0), block.data(), sub.data());
            }
        });
    }
};

namespace {

// The divisor of n nearest to sqrt(n) from below.
std::size_t square_split(std::size_t n) {
    const auto primes = prime_factors(n);
    std::vector<std::size_t> divisors{1};
    for (std::size_t i = 0; i < primes.size();) {
        std::size_t j = i;
        while (j < primes.size() && primes[j] == primes[i]) ++j;
        const std::size_t count = divisors.size();
        std::size_t power = 1;
        for (std::size_t e = i; e < j; ++e) {
            power *= primes[i];
            for (std::size_t d = 0; d < count; ++d) divisors.push_back(divisors[d] * power);
        }
        i = j;
    }
    std::size_t best = 1;
    for (std::size_t d : divisors) {
        if (d * d <= n) best = std::max(best, d);
    }
    return best;
}

// Rows of the four-step split of a long length: the requested rows when they divide n, else the
// divisor nearest to sqrt(n); 0 when the length is short or has too few rows to share out (too
// large a prime factor).
std::size_t split_rows(std::size_t n, std::size_t rows) {
    if (n < kFourStepFrom) return 0;
    const bool usable = rows >= kMinRows && n % rows == 0 && n / rows >= 2;
    const std::size_t n1 = usable ? rows : square_split(n);
    return n1 >= kMinRows ? n1 : 0;
}

}  // namespace

struct ComplexFft::Plan {
    std::size_t n;
    std::variant<Kernel, FourStep, Bluestein> engine;
};

namespace {

ComplexFft::Plan make_plan(std::size_t n, std::size_t rows) {
    if (n == 0) throw std::invalid_argument("FFT length must be at least 1");
    // A long length splits into rows and columns when it has enough rows to share out; only a
    // length with too large a prime factor for that takes Bluestein whole.
    if (const std::size_t n1 = split_rows(n, rows)) return {n, FourStep(n, n1)};
    if (!smooth(n)) return {n, Bluestein(n)};
    return {n, Kernel(n)};
}

}  // namespace

ComplexFft::ComplexFft(std::size_t n, std::size_t rows) : plan_(std::make_unique<const Plan>(make_plan(n, rows))) {}
ComplexFft::~ComplexFft() = default;
ComplexFft::ComplexFft(ComplexFft&&) noexcept = default;
ComplexFft& ComplexFft::operator=(ComplexFft&&) noexcept = default;

std::size_t ComplexFft::size() const { return plan_->n; }

bool ComplexFft::natural_order() const { return !std::holds_alternative<FourStep>(plan_->engine); }

std::size_t ComplexFft::position(std::size_t k) const {
    if (const auto* four = std::get_if<FourStep>(&plan_->engine)) return four->position(k);
    return k;
}

std::size_t ComplexFft::bin_at(std::size_t p) const {
    if (const auto* four = std::get_if<FourStep>(&plan_->engine)) return four->bin_at(p);
    return p;
}

template <typename Load>
void ComplexFft::forward_loaded(const Load& load, std::span<Complex> data) const {
    if (data.size() != plan_->n) throw std::invalid_argument("FFT buffer of the wrong length");
    if (const auto* kernel = std::get_if<Kernel>(&plan_->engine)) {
        std::vector<Complex>& tmp = scratch(plan_->n);
        load(tmp.data());
        kernel->run(tmp.data(), 1, data.data());
        return;
    }
    load(data.data());
    if (const auto* four = std::get_if<FourStep>(&plan_->engine)) {
        four->forward(data.data());
        return;
    }
    const Bluestein& bluestein = std::get<Bluestein>(plan_->engine);
    ComplexBuffer work(bluestein.work_size());
    bluestein.forward(data.data(), work.data());
}

void ComplexFft::forward(std::span<Complex> data) const {
    forward_loaded([&](Complex* dst) { std::copy(data.begin(), data.end(), dst); }, data);
}

void ComplexFft::inverse(std::span<Complex> data) const {
    if (data.size() != plan_->n) throw std::invalid_argument("FFT buffer of the wrong length");
    if (const auto* four = std::get_if<FourStep>(&plan_->engine)) {
        four->inverse(data.data());
        return;
    }
    for (Complex& v : data) v = std::conj(v);
    forward(data);
    for (Complex& v : data) v = std::conj(v);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t rounded_block(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* allocate_block(std::size_t bytes) {
    if (bytes < kLargeBlock) return ::operator new(bytes);
    // A fresh mapping trimmed to a 2 MiB boundary, so that the whole block can take huge pages.
    const std::size_t size = rounded_block(bytes);
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + size;
    const std::uintptr_t end = start + size + kHugePage;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    // Only advice: a system without transparent huge pages ignores it.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
    if (bytes < kLargeBlock) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = (start + bytes) / kHugePage * kHugePage;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void free_block(void* block, std::size_t bytes) noexcept {
    if (bytes < kLargeBlock) {
        ::operator delete(block);
    } else {
        munmap(block, rounded_block(bytes));
    }
}

UnitRoots::UnitRoots(std::size_t n) : shift_(0) {
    while ((std::size_t{1} << (2 * shift_)) < n) ++shift_;
    auto root = [n](std::size_t r) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(r) / static_cast<double>(n);
        return Complex{std::cos(angle), std::sin(angle)};
    };
    for (std::size_t a = 0; (a << shift_) <= n; ++a) coarse_.push_back(root(a << shift_));
    for (std::size_t b = 0; b < (std::size_t{1} << shift_); ++b) fine_.push_back(root(b));
}

namespace {

std::size_t odd_split_rows(std::size_t n, std::size_t rows) { return n % 2 == 1 ? split_rows(n, rows) : 0; }

}  // namespace

RealFft::RealFft(std::size_t n, std::size_t rows)
    : n_(n),
      half_(n % 2 == 0),
      rows_(odd_split_rows(n, rows) ? std::make_unique<const RowSplit>(n, odd_split_rows(n, rows)) : nullptr),
      fft_(rows_ ? 1 : half_ ? n / 2 : n, rows),
      split_(std::max<std::size_t>(n, 1)) {}

RealFft::~RealFft() = default;

std::size_t RealFft::work_size() const {
    if (rows_) return rows_->work_size();
    return half_ ? n_ / 2 : n_;
}

std::size_t RealFft::bin_at(std::size_t p) const { return rows_ ? rows_->bin_at(p) : fft_.bin_at(p); }

void RealFft::check_work(std::span<const Complex> work) const {
    if (work.size() != work_size()) throw std::invalid_argument("real FFT work buffer of the wrong length");
}

namespace {

// Packs real samples for the complex plan: pairs x[2j] + i x[2j + 1] for even n, else x[j] + 0i.
template <typename T>
void load_real(std::span<const T> samples, Complex* dst, std::size_t count, bool half) {
    if (half) {
        for (std::size_t j = 0; j < count; ++j) {
            dst[j] = {static_cast<double>(samples[2 * j]), static_cast<double>(samples[2 * j + 1])};
        }
    } else {
        for (std::size_t j = 0; j < count; ++j) dst[j] = {static_cast<double>(samples[j]), 0.0};
    }
}

}  // namespace

template <typename T>
void RealFft::forward_any(std::span<const T> samples, std::span<Complex> work) const {
    check_work(work);
    if (samples.size() != n_) throw std::invalid_argument("real FFT input of the wrong length");
    if (rows_) {
        rows_->forward(samples.data(), work.data());
        return;
    }
    fft_.forward_loaded([&](Complex* dst) { load_real(samples, dst, work.size(), half_); }, work);
}

void RealFft::forward(std::span<const float> samples, std::span<Complex> work) const { forward_any(samples, work); }
void RealFft::forward(std::span<const double> samples, std::span<Complex> work) const { forward_any(samples, work); }

Complex RealFft::bin(std::span<const Complex> work, std::size_t k) const {
    if (rows_) return rows_->bin(work.data(), k);
    if (!half_) return work[fft_.position(k)];
    // Z = E + i O from the packed even and odd samples; X[k] = E[k] + e^{-2 pi i k / n} O[k].
    const std::size_t h = n_ / 2;
    const bool edge = k == 0 || k == h;  // both read Z[0]
    const Complex zk = work[fft_.position(edge ? 0 : k)];
    const Complex zc = std::conj(work[fft_.position(edge ? 0 : h - k)]);
    const Complex even = 0.5 * (zk + zc);
    const Complex odd = times_minus_i(0.5 * (zk - zc));
    return even + mul(split_twiddle(k), odd);
}

void RealFft::spectrum(std::span<const Complex> work, std::span<Complex> bins) const {
    check_work(work);
    if (bins.size() != n_ / 2 + 1) throw std::invalid_argument("real FFT spectrum of the wrong length");
    if (!half_ || !fft_.natural_order()) {
        for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = bin(work, k);
        return;
    }
    // The split of bin(), with the natural order's plain indices, spelt out in real and imaginary
    // parts (the same operations in the same order): built from complex temporaries, the loop
    // went through the stack and stalled on every bin.
    const std::size_t h = n_ / 2;
    const double* z = reinterpret_cast<const double*>(work.data());
    double* out = reinterpret_cast<double*>(bins.data());
    for (std::size_t k = 0; k <= h; ++k) {
        const std::size_t a = k == h ? 0 : k, b = k == 0 ? 0 : h - k;
        const double ar = z[2 * a], ai = z[2 * a + 1], br = z[2 * b], bi = z[2 * b + 1];
        const double even_r = 0.5 * (ar + br), even_i = 0.5 * (ai - bi);
        const double odd_r = 0.5 * (ai + bi), odd_i = -(0.5 * (ar - br));
        const Complex t = split_twiddle(k);
        out[2 * k] = even_r + (t.real() * odd_r - t.imag() * odd_i);
        out[2 * k + 1] = even_i + (t.real() * odd_i + t.imag() * odd_r);
    }
}

template <typename T>
void RealFft::inverse_any(std::span<Complex> work, std::span<T> out, double divisor) const {
    check_work(work);
    if (out.size() != n_) throw std::invalid_argument("real FFT output of the wrong length");
    if (rows_) {
        rows_->inverse(work.data(), out.data(), divisor);
        return;
    }
    fft_.inverse(work);
    if (half_) {
        for (std::size_t j = 0; j < n_ / 2; ++j) {
            out[2 * j] = static_cast<T>(work[j].real() / divisor);
            out[2 * j + 1] = static_cast<T>(work[j].imag() / divisor);
        }
    } else {
        for (std::size_t j = 0; j < n_; ++j) out[j] = static_cast<T>(work[j].real() / divisor);
    }
}

void RealFft::inverse(std::span<Complex> work, std::span<double> out, double divisor) const {
    inverse_any(work, out, divisor);
}

void RealFft::inverse(std::span<Complex> work, std::span<float> out, double divisor) const {
    inverse_any(work, out, divisor);
}

}  // namespace veltrosan::audio
