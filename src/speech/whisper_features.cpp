/*
 * Computes a log-mel spectrogram of mono float audio and copies fixed-width windows out of it.
 * Filter banks for 80 or 128 mel bins are built once per process and kept as sparse triangular
 * runs. log_mel_spectrogram frames the signal with a periodic Hann window and takes power spectra
 * through a shared real FFT. It then applies the filters and log10, possibly across several
 * threads. Finally it clamps every value to 8 decades below the loudest frame and rescales.
 * copy_mel_window slices frames of that result into a zero-padded buffer of the encoder's width.
 */
#include "speech/whisper_features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/fft.hpp"
#include "core/cpus.hpp"

namespace veltrosan::speech {
namespace {

constexpr int kBins = kNFft / 2 + 1;  // 201 frequency bins
constexpr int kPadSeconds = 30;

// Slaney-style mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double hz) {
    // 1000 Hz maps to 15 mel at 200/3 Hz per mel; above that, each factor of 6.4 in frequency adds
    // 27 mel, so 6400 Hz gives 42 mel.
    const double f_sp = 200.0 / 3.0;
    const double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    if (hz >= min_log_hz) return min_log_mel + std::log(hz / min_log_hz) / logstep;
    return hz / f_sp;
}

// Exact inverse of hz_to_mel, switching at 15 mel, so 42 mel returns 6400 Hz.
double mel_to_hz(double mel) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    if (mel >= min_log_mel) return min_log_hz * std::exp(logstep * (mel - min_log_mel));
    return f_sp * mel;
}

// One triangular filter, area-normalised, kept as its non-zero run of bins.
struct MelFilter {
    // Index of the first bin with non-zero weight; when no bin falls inside the triangle, it is 0
    // and weights stays empty, so the filter sums to 0 and clamps to -10.
    int first = 0;
    std::vector<double> weights;
};

std::vector<MelFilter> make_filters(int n_mels) {
    // Builds n_mels + 2 edge frequencies spaced evenly in mel from 0 up to the Nyquist frequency;
    // filter m rises from edge m to edge m + 1 and falls back to zero at edge m + 2.
    std::vector<double> points(static_cast<std::size_t>(n_mels) + 2);
    const double top = hz_to_mel(kSampleRate / 2.0);
    for (int i = 0; i < n_mels + 2; ++i) {
        points[i] = mel_to_hz(top * i / (n_mels + 1));
    }
    std::vector<MelFilter> filters(static_cast<std::size_t>(n_mels));
    for (int m = 0; m < n_mels; ++m) {
        // Scales each triangle by 2 over its base width in Hz, so every filter has the same area
        // however wide it is.
        const double enorm = 2.0 / (points[m + 2] - points[m]);
        const double lower_width = points[m + 1] - points[m];
        const double upper_width = points[m + 2] - points[m + 1];
        MelFilter& f = filters[m];
        f.first = -1;
        for (int k = 0; k < kBins; ++k) {
            const double freq = k * static_cast<double>(kSampleRate) / kNFft;
            const double lower = (freq - points[m]) / lower_width;
            const double upper = (points[m + 2] - freq) / upper_width;
            // The filter bank is float32 in the model's own tooling; keep that rounding.
            const double w = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
            if (w > 0.0) {
                if (f.first < 0) f.first = k;
                // A triangle's non-zero bins are contiguous, so this grows the run by one weight
                // at a time from first.
                f.weights.resize(static_cast<std::size_t>(k - f.first + 1), 0.0);
                f.weights.back() = w;
            }
        }
        if (f.first < 0) f.first = 0;
    }
    return filters;
}

// Both banks are built on the first call, whichever size that call asks for, and are shared
// read-only afterwards; any size other than 80 or 128 throws std::invalid_argument.
const std::vector<MelFilter>& filters_for(int n_mels) {
    static const std::vector<MelFilter> f80 = make_filters(80);
    static const std::vector<MelFilter> f128 = make_filters(128);
    if (n_mels == 80) return f80;
    if (n_mels == 128) return f128;
    throw std::invalid_argument("unsupported number of mel bins: " + std::to_string(n_mels));
}

}  // namespace

LogMel log_mel_spectrogram(std::span<const float> audio, int n_mels, int threads) {
    const auto& filters = filters_for(n_mels);
    static const audio::RealFft fft(kNFft);
    // Periodic Hann window: the cosine divides by kNFft rather than kNFft - 1.
    static const std::vector<double> window = [] {
        std::vector<double> w(kNFft);
        for (int n = 0; n < kNFft; ++n) w[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kNFft);
        return w;
    }();
    const auto length = static_cast<std::int64_t>(audio.size());
    LogMel mel;
    mel.n_mels = n_mels;
    // Only whole hops of the audio become output columns; frames computed beyond them contribute
    // only to the maximum.
    mel.n_frames = length / kHopLength;
    mel.values.assign(static_cast<std::size_t>(n_mels) * static_cast<std::size_t>(mel.n_frames), 0.0f);

    // Frames of the padded signal: the content frames plus the padding frames whose window still
    // reaches into the audio; every later one is silent and clamps to 1e-10.
    const std::int64_t padded_frames = (length + std::int64_t{kPadSeconds} * kSampleRate) / kHopLength;
    // Frame t starts at t * kHopLength - kNFft / 2, so it reaches the audio while that start is
    // below length; the rounded-up division counts exactly those frames.
    const std::int64_t touching = std::min(padded_frames, (length + kNFft / 2 + kHopLength - 1) / kHopLength);
    auto sample = [&](std::int64_t i) -> double {
        if (i < 0) i = -i;  // reflection at the start (the edge sample itself is not repeated)
        return i < length ? static_cast<double>(audio[static_cast<std::size_t>(i)]) : 0.0;
    };

    // Log10 mel energies of frames [first, last); returns their largest value.
    auto frames = [&](std::int64_t first, std::int64_t last) {
        double frame[kNFft];
        audio::Complex work[kNFft / 2];
        audio::Complex bins[kBins];
        double power[kBins];
        // The clamp keeps every log value at least -10, so starting here leaves the maximum
        // unchanged and stands in for the silent frames that are never computed.
        double top = -10.0;  // silent frames of the padding
        for (std::int64_t t = first; t < last; ++t) {
            const std::int64_t base = t * kHopLength - kNFft / 2;
            // Fast path for frames wholly inside the audio; frames at the edges go through sample
            // for reflection at the start and zero fill at the end.
            if (base >= 0 && base + kNFft <= length) {
                const float* x = audio.data() + base;
                for (int n = 0; n < kNFft; ++n) frame[n] = x[n] * window[n];
            } else {
                for (int n = 0; n < kNFft; ++n) frame[n] = sample(base + n) * window[n];
            }
            fft.forward(frame, work);
            fft.spectrum(work, bins);
            for (int k = 0; k < kBins; ++k) power[k] = std::norm(bins[k]);
            for (int m = 0; m < n_mels; ++m) {
                const MelFilter& f = filters[m];
                double sum = 0.0;
                for (std::size_t j = 0; j < f.weights.size(); ++j) sum += f.weights[j] * power[f.first + j];
                const double lg = std::log10(std::max(sum, 1e-10));
                top = std::max(top, lg);
                if (t < mel.n_frames) mel.values[static_cast<std::size_t>(m * mel.n_frames + t)] = static_cast<float>(lg);
            }
        }
        return top;
    };

    // Long recordings are split over threads by frame ranges; each range writes its own columns.
    const std::int64_t per_thread = 6000;
    // Example: 30000 touching frames and 8 allowed CPUs give min(8, 5) = 5 workers of 6000 frames
    // each; fewer than 12000 frames always stay on the calling thread.
    const int workers = static_cast<int>(std::clamp<std::int64_t>(
        std::min<std::int64_t>(threads > 0 ? threads : static_cast<std::int64_t>(allowed_cpus()),
                               touching / per_thread),
        1, 16));
    double max_log = -10.0;
    if (workers == 1) {
        max_log = frames(0, touching);
    } else {
        std::vector<double> tops(static_cast<std::size_t>(workers), -10.0);
        std::vector<std::thread> pool;
        const std::int64_t chunk = (touching + workers - 1) / workers;
        for (int w = 0; w < workers; ++w) {
            const std::int64_t first = w * chunk, last = std::min(touching, first + chunk);
            // Each worker writes only the columns of its own range and its own slot of tops, so no
            // locking is needed.
            pool.emplace_back([&, w, first, last] { tops[w] = frames(first, last); });
        }
        for (auto& th : pool) th.join();
        for (double v : tops) max_log = std::max(max_log, v);
    }
    // Keeps 8 decades of range below the loudest frame, then maps each value to (v + 4) / 4: with
    // a maximum of 2, the floor -6 becomes -0.5 and 2 becomes 1.5.
    const double floor = max_log - 8.0;
    for (float& v : mel.values) v = static_cast<float>((std::max(static_cast<double>(v), floor) + 4.0) / 4.0);
    return mel;
}

void copy_mel_window(const LogMel& mel, std::int64_t start, std::int64_t count, std::int64_t width, float* out) {
    // out must hold n_mels rows of width floats each; the range check throws std::out_of_range
    // before anything is written.
    if (start < 0 || count < 0 || count > width || start + count > mel.n_frames) {
        throw std::out_of_range("mel window outside the features");
    }
    for (int m = 0; m < mel.n_mels; ++m) {
        const float* row = mel.values.data() + m * mel.n_frames + start;
        float* dst = out + m * width;
        std::copy(row, row + count, dst);
        // Columns past count are set to zero in the scaled units; for example, count 1200 of width
        // 3000 leaves columns 1200 to 2999 zero.
        std::fill(dst + count, dst + width, 0.0f);
    }
}

}  // namespace veltrosan::speech
