// The program's one discrete Fourier transform, for every length: the resampler's transforms of a
// whole recording and the speech features' short frames. Small prime factors run as mixed-radix
// butterflies, a large prime factor through Bluestein's algorithm, and long transforms as a
// four-step split over threads, so that any length costs O(n log n). Everything is computed in
// double precision.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace veltrosan::audio {

using Complex = std::complex<double>;

// Blocks for the long buffers of whole-recording transforms. From kLargeBlock bytes on they are
// aligned to 2 MiB and advised for transparent huge pages, which spares most of the page faults
// of the first touch; smaller blocks come from the ordinary heap.
inline constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
void* allocate_block(std::size_t bytes);
void free_block(void* block, std::size_t bytes) noexcept;

template <typename T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
    friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
};

using ComplexBuffer = std::vector<Complex, BlockAllocator<Complex>>;

// e^{-2 pi i r / n} for 0 <= r < n from two tables of about sqrt(n) entries each: accurate to a
// few units in the last place without a table of n entries.
class UnitRoots {
public:
    explicit UnitRoots(std::size_t n);
    Complex operator()(std::size_t r) const {
        const Complex a = coarse_[r >> shift_], b = fine_[r & (fine_.size() - 1)];
        return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
    }

private:
    unsigned shift_;                // the fine table holds 2^shift_ entries
    std::vector<Complex> coarse_;
    std::vector<Complex> fine_;
};

// A plan for complex transforms of one length n >= 1. Plans are immutable: one plan may run in
// several threads at once.
//
// Long transforms keep their bins in a storage order of their own, which saves a transposition
// of the whole buffer: forward() stores bin k at position(k), and inverse() reads that layout.
// Element-wise products of two spectra of one plan need no reordering at all.
class ComplexFft {
public:
    explicit ComplexFft(std::size_t n);
    ~ComplexFft();
    ComplexFft(ComplexFft&&) noexcept;
    ComplexFft& operator=(ComplexFft&&) noexcept;

    std::size_t size() const;
    // True when position(k) == k for every bin.
    bool natural_order() const;
    std::size_t position(std::size_t k) const;

    // In place: X[k] = sum_j x[j] e^{-2 pi i j k / n}, bin k stored at position(k).
    void forward(std::span<Complex> data) const;
    // In place and unscaled: x[j] = sum_k X[k] e^{+2 pi i j k / n} from a spectrum in storage order;
    // the samples come out in natural order.
    void inverse(std::span<Complex> data) const;

    struct Plan;

private:
    friend class RealFft;
    // forward() of samples that `load` writes into the buffer the transform reads first; saves a
    // copy for the short transforms that run out of place.
    template <typename Load>
    void forward_loaded(const Load& load, std::span<Complex> data) const;

    std::unique_ptr<const Plan> plan_;
};

// Transforms of n real samples through a complex plan of n / 2 points (even n) or n points (odd
// n). The caller owns the work buffer of work_size() elements that holds the packed samples or
// the spectrum between the calls, so a long transform needs no second buffer.
class RealFft {
public:
    explicit RealFft(std::size_t n);

    std::size_t size() const { return n_; }
    std::size_t work_size() const { return half_ ? n_ / 2 : n_; }

    // Transforms `samples` (n values) into `work`; read the bins with bin().
    void forward(std::span<const float> samples, std::span<Complex> work) const;
    void forward(std::span<const double> samples, std::span<Complex> work) const;
    // Bin k (0 <= k <= n / 2) of the spectrum that forward() left in `work`.
    Complex bin(std::span<const Complex> work, std::size_t k) const;

    // Fills `work` from the one-sided spectrum `bins(k)`, 0 <= k <= n / 2, in the layout inverse()
    // reads. The imaginary parts of bin 0 and of bin n / 2 (even n) do not count.
    template <typename Bins>
    void set_spectrum(Bins&& bins, std::span<Complex> work) const;
    // Transforms the spectrum in `work` back: sample(work, j) is then the unscaled sum
    // sum_k Y[k] e^{2 pi i j k / n} over the Hermitian completion of the bins.
    void inverse(std::span<Complex> work) const;
    double sample(std::span<const Complex> work, std::size_t j) const {
        return half_ ? (j % 2 == 0 ? work[j / 2].real() : work[j / 2].imag()) : work[j].real();
    }

private:
    void check_work(std::span<const Complex> work) const;
    // e^{-2 pi i k / n} for the split of the half-length spectrum.
    Complex split_twiddle(std::size_t k) const { return split_(k); }

    std::size_t n_;
    bool half_;
    ComplexFft fft_;
    UnitRoots split_;
};

template <typename Bins>
void RealFft::set_spectrum(Bins&& bins, std::span<Complex> work) const {
    check_work(work);
    if (!half_) {
        // The full Hermitian spectrum of n points, written in the plan's storage order.
        for (std::size_t k = 0; k <= n_ / 2; ++k) {
            const Complex y = bins(k);
            work[fft_.position(k)] = k == 0 ? Complex(y.real(), 0.0) : y;
            if (k != 0) work[fft_.position(n_ - k)] = std::conj(y);
        }
    } else {
        // Even n: the spectrum of the n / 2 complex points z[j] = x[2j] + i x[2j + 1], built from
        // the pairs Y[k], Y[n/2 - k]: Z[k] = E[k] + i O[k] with E the spectrum of the even samples
        // and O that of the odd ones, both doubled so that the half-length inverse sums to the
        // full-length one.
        const std::size_t h = n_ / 2;
        for (std::size_t k = 0; k <= h / 2; ++k) {
            const std::size_t c = h - k;
            Complex yk = bins(k);
            Complex yc = bins(c);
            if (k == 0) {
                yk = Complex(yk.real(), 0.0);
                yc = Complex(yc.real(), 0.0);
            }
            const Complex ek = yk + std::conj(yc);
            const Complex ok = (yk - std::conj(yc)) * std::conj(split_twiddle(k));
            work[fft_.position(k % h)] = ek + Complex(-ok.imag(), ok.real());
            if (c != k && c != h) {
                const Complex ec = yc + std::conj(yk);
                const Complex oc = (yc - std::conj(yk)) * std::conj(split_twiddle(c));
                work[fft_.position(c)] = ec + Complex(-oc.imag(), oc.real());
            }
        }
    }
}

}  // namespace veltrosan::audio
