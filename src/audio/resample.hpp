// Fourier-method resampling of whole recordings: the real spectrum of a column is cut or padded
// to the new length and transformed back, exactly periodic band-limited interpolation without a
// window. Works one column at a time in O(n log n) for any lengths.
#pragma once

#include <cstddef>
#include <vector>

namespace veltrosan::audio {

// Resamples N samples to m: the one-sided spectrum of the column (N / 2 + 1 bins) gives bins 0 to
// K / 2 of an otherwise zero spectrum of m / 2 + 1 bins, K = min(N, m); for even K bin K / 2 is
// doubled when m < N and halved when m > N; the inverse transform of m points is scaled by m / N
// and stored as float32. The column is taken by value and released once its spectrum is made, so
// a caller that moves it in holds at most one column's spectra at a time.
// Throws std::invalid_argument for an empty column; m = 0 gives an empty result.
std::vector<float> resample(std::vector<float> column, std::size_t m);

}  // namespace veltrosan::audio
