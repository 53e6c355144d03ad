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
// Advises the whole 2 MiB pages inside [data, data + bytes) for transparent huge pages. Called on
// a freshly reserved long buffer before its first touch, it spares that buffer most page faults.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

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
    // `rows` asks a long transform for that many rows in its storage layout (bin k1 + rows * k2 at
    // row k1, column k2); two plans with equal rows keep equal bins in equal rows, so copying
    // from one spectrum into the other streams. Ignored when it does not divide n.
    explicit ComplexFft(std::size_t n, std::size_t rows = 0);
    ~ComplexFft();
    ComplexFft(ComplexFft&&) noexcept;
    ComplexFft& operator=(ComplexFft&&) noexcept;

    std::size_t size() const;
    // True when position(k) == k for every bin.
    bool natural_order() const;
    std::size_t position(std::size_t k) const;
    // The bin stored at position p.
    std::size_t bin_at(std::size_t p) const;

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

// Transforms of n real samples through a complex plan of n / 2 points (even n), or for odd n
// through a four-step split that keeps only the rows a real signal needs (long lengths) or a
// complex plan of n points (short ones). The caller owns the work buffer of work_size() elements,
// about n / 2 for every long length, that holds the spectrum between the calls.
class RealFft {
public:
    // `rows` as for the complex plan of n / 2 (even n) or n (odd n) points.
    explicit RealFft(std::size_t n, std::size_t rows = 0);
    ~RealFft();

    std::size_t size() const { return n_; }
    std::size_t work_size() const;

    // Transforms `samples` (n values) into `work`; read the bins with bin().
    void forward(std::span<const float> samples, std::span<Complex> work) const;
    void forward(std::span<const double> samples, std::span<Complex> work) const;
    // Bin k (0 <= k <= n / 2) of the spectrum that forward() left in `work`.
    Complex bin(std::span<const Complex> work, std::size_t k) const;
    // All bins 0 to n / 2 into `bins` (n / 2 + 1 elements), for short frames read whole.
    void spectrum(std::span<const Complex> work, std::span<Complex> bins) const;

    // Fills `work` from the one-sided spectrum `bins(k)`, 0 <= k <= n / 2, in the layout inverse()
    // reads. The imaginary parts of bin 0 and of bin n / 2 (even n) do not count.
    template <typename Bins>
    void set_spectrum(Bins&& bins, std::span<Complex> work) const;
    // Transforms the spectrum in `work` back (work is used up): out[j] is then the unscaled sum
    // sum_k Y[k] e^{2 pi i j k / n} over the Hermitian completion of the bins, divided by
    // `divisor`.
    void inverse(std::span<Complex> work, std::span<double> out, double divisor = 1.0) const;
    void inverse(std::span<Complex> work, std::span<float> out, double divisor = 1.0) const;

    struct RowSplit;

private:
    void check_work(std::span<const Complex> work) const;
    // e^{-2 pi i k / n} for the split of the half-length spectrum.
    Complex split_twiddle(std::size_t k) const { return split_(k); }
    // The bin kept at work position p (odd n).
    std::size_t bin_at(std::size_t p) const;
    template <typename T>
    void forward_any(std::span<const T> samples, std::span<Complex> work) const;
    template <typename T>
    void inverse_any(std::span<Complex> work, std::span<T> out, double divisor) const;

    std::size_t n_;
    bool half_;
    std::unique_ptr<const RowSplit> rows_;  // long odd lengths
    ComplexFft fft_;                        // the other lengths (one point when unused)
    UnitRoots split_;
};

template <typename Bins>
void RealFft::set_spectrum(Bins&& bins, std::span<Complex> work) const {
    check_work(work);
    // Filled in storage order, so that the writes stream; each position asks for the bins it needs.
    auto y = [&](std::size_t k) {
        const Complex v = bins(k);
        return k == 0 || (half_ && 2 * k == n_) ? Complex(v.real(), 0.0) : v;
    };
    if (!half_) {
        // Odd n: the bins of the Hermitian spectrum that the layout keeps.
        for (std::size_t p = 0; p < work.size(); ++p) {
            const std::size_t k = bin_at(p);
            work[p] = k <= n_ / 2 ? y(k) : std::conj(y(n_ - k));
        }
        return;
    }
    // Even n: the spectrum of the n / 2 complex points z[j] = x[2j] + i x[2j + 1], built from the
    // pairs Y[k], Y[n/2 - k]: Z[k] = E[k] + i O[k] with E the spectrum of the even samples and O
    // that of the odd ones, both doubled so that the half-length inverse sums to the full one.
    const std::size_t h = n_ / 2;
    for (std::size_t p = 0; p < h; ++p) {
        const std::size_t k = fft_.bin_at(p);
        const Complex yk = y(k);
        const Complex yc = std::conj(y(h - k));
        const Complex e = yk + yc;
        const Complex o = (yk - yc) * std::conj(split_twiddle(k));
        work[p] = e + Complex(-o.imag(), o.real());
    }
}

}  // namespace veltrosan::audio
