#include "speech/whisper_features.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace veltrosan::speech {
namespace {

using cd = std::complex<double>;

constexpr int kBins = kNFft / 2 + 1;  // 201 frequency bins
constexpr int kHalf = kNFft / 2;      // the real transform runs as a complex one of half the size
constexpr int kPadSeconds = 30;

// Mixed-radix complex FFT of a fixed size built from factors 2, 4 and 5 (200 = 4 * 2 * 5 * 5).
class Fft {
public:
    explicit Fft(int n) : n_(n) {
        int rest = n;
        for (int p : {4, 2, 5, 3}) {
            while (rest % p == 0) {
                factors_.push_back(p);
                rest /= p;
            }
        }
        if (rest != 1) throw std::invalid_argument("FFT size must factor into 2, 3 and 5");
        twiddles_.resize(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) twiddles_[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / n);
    }

    // out[k] = sum_j in[j] e^{-2 pi i j k / n}
    void forward(const cd* in, cd* out) const { run(in, 1, out, n_, 0); }

private:
    void run(const cd* in, int stride, cd* out, int n, std::size_t level) const {
        const int p = factors_[level];
        const int m = n / p;
        if (m == 1) {
            for (int q = 0; q < p; ++q) out[q] = in[q * stride];
        } else {
            for (int j = 0; j < p; ++j) run(in + j * stride, stride * p, out + j * m, m, level + 1);
        }
        const int step = n_ / n;  // twiddle W_n^{jk} is W_N^{jk * step}
        cd y[5];
        for (int k = 0; k < m; ++k) {
            y[0] = out[k];
            for (int j = 1; j < p; ++j) y[j] = out[j * m + k] * twiddles_[(j * k * step) % n_];
            butterfly(y, p, out + k, m);
        }
    }

    // Writes the p-point DFT of y to out[0], out[m], ..., out[(p-1) m].
    void butterfly(const cd* y, int p, cd* out, int m) const {
        switch (p) {
            case 2:
                out[0] = y[0] + y[1];
                out[m] = y[0] - y[1];
                return;
            case 4: {
                const cd a = y[0] + y[2], b = y[0] - y[2], c = y[1] + y[3];
                const cd d = (y[1] - y[3]) * cd(0.0, -1.0);
                out[0] = a + c;
                out[m] = b + d;
                out[2 * m] = a - c;
                out[3 * m] = b - d;
                return;
            }
            default: {
                const int big = n_ / p;  // W_p^{jq} = W_N^{jq * N/p}
                for (int q = 0; q < p; ++q) {
                    cd sum = y[0];
                    for (int j = 1; j < p; ++j) sum += y[j] * twiddles_[(j * q * big) % n_];
                    out[q * m] = sum;
                }
                return;
            }
        }
    }

    int n_;
    std::vector<int> factors_;
    std::vector<cd> twiddles_;
};

// Slaney-style mel scale: linear below 1 kHz, logarithmic above.
double hz_to_mel(double hz) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_hz = 1000.0;
    const double min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    if (hz >= min_log_hz) return min_log_mel + std::log(hz / min_log_hz) / logstep;
    return hz / f_sp;
}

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
    int first = 0;
    std::vector<double> weights;
};

std::vector<MelFilter> make_filters(int n_mels) {
    std::vector<double> points(static_cast<std::size_t>(n_mels) + 2);
    const double top = hz_to_mel(kSampleRate / 2.0);
    for (int i = 0; i < n_mels + 2; ++i) {
        points[i] = mel_to_hz(top * i / (n_mels + 1));
    }
    std::vector<MelFilter> filters(static_cast<std::size_t>(n_mels));
    for (int m = 0; m < n_mels; ++m) {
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
                f.weights.resize(static_cast<std::size_t>(k - f.first + 1), 0.0);
                f.weights.back() = w;
            }
        }
        if (f.first < 0) f.first = 0;
    }
    return filters;
}

const std::vector<MelFilter>& filters_for(int n_mels) {
    static const std::vector<MelFilter> f80 = make_filters(80);
    static const std::vector<MelFilter> f128 = make_filters(128);
    if (n_mels == 80) return f80;
    if (n_mels == 128) return f128;
    throw std::invalid_argument("unsupported number of mel bins: " + std::to_string(n_mels));
}

}  // namespace

LogMel log_mel_spectrogram(std::span<const float> audio, int n_mels) {
    const auto& filters = filters_for(n_mels);
    static const Fft fft(kHalf);
    static const std::vector<double> window = [] {
        std::vector<double> w(kNFft);
        for (int n = 0; n < kNFft; ++n) w[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kNFft);
        return w;
    }();
    static const std::vector<cd> split = [] {  // e^{-2 pi i k / n_fft}, for the real-input unpacking
        std::vector<cd> s(kHalf + 1);
        for (int k = 0; k <= kHalf; ++k) s[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / kNFft);
        return s;
    }();

    const auto length = static_cast<std::int64_t>(audio.size());
    LogMel mel;
    mel.n_mels = n_mels;
    mel.n_frames = length / kHopLength;
    mel.values.assign(static_cast<std::size_t>(n_mels) * static_cast<std::size_t>(mel.n_frames), 0.0f);

    // Frames of the padded signal: the content frames plus the padding frames whose window still
    // reaches into the audio; every later one is silent and clamps to 1e-10.
    const std::int64_t padded_frames = (length + std::int64_t{kPadSeconds} * kSampleRate) / kHopLength;
    const std::int64_t touching = std::min(padded_frames, (length + kNFft / 2 + kHopLength - 1) / kHopLength);
    double max_log = -10.0;

    auto sample = [&](std::int64_t i) -> double {
        if (i < 0) i = -i;  // reflection at the start (the edge sample itself is not repeated)
        return i < length ? static_cast<double>(audio[static_cast<std::size_t>(i)]) : 0.0;
    };

    cd packed[kHalf];
    cd spectrum[kHalf];
    double power[kBins];
    std::vector<double> frame_logs(static_cast<std::size_t>(n_mels));
    for (std::int64_t t = 0; t < touching; ++t) {
        const std::int64_t base = t * kHopLength - kNFft / 2;
        if (base >= 0 && base + kNFft <= length) {
            const float* x = audio.data() + base;
            for (int n = 0; n < kHalf; ++n) {
                packed[n] = cd(x[2 * n] * window[2 * n], x[2 * n + 1] * window[2 * n + 1]);
            }
        } else {
            for (int n = 0; n < kHalf; ++n) {
                packed[n] = cd(sample(base + 2 * n) * window[2 * n], sample(base + 2 * n + 1) * window[2 * n + 1]);
            }
        }
        fft.forward(packed, spectrum);
        // Even and odd halves of the real transform from the packed complex one.
        for (int k = 0; k <= kHalf; ++k) {
            const cd zk = spectrum[k % kHalf];
            const cd zr = std::conj(spectrum[(kHalf - k) % kHalf]);
            const cd even = 0.5 * (zk + zr);
            const cd odd = cd(0.0, -0.5) * (zk - zr);
            const cd x = even + split[k] * odd;
            power[k] = std::norm(x);
        }
        for (int m = 0; m < n_mels; ++m) {
            const MelFilter& f = filters[m];
            double sum = 0.0;
            for (std::size_t j = 0; j < f.weights.size(); ++j) sum += f.weights[j] * power[f.first + j];
            const double lg = std::log10(std::max(sum, 1e-10));
            max_log = std::max(max_log, lg);
            frame_logs[m] = lg;
        }
        if (t < mel.n_frames) {
            for (int m = 0; m < n_mels; ++m) {
                mel.values[static_cast<std::size_t>(m * mel.n_frames + t)] = static_cast<float>(frame_logs[m]);
            }
        }
    }
    const double floor = max_log - 8.0;
    for (float& v : mel.values) v = static_cast<float>((std::max(static_cast<double>(v), floor) + 4.0) / 4.0);
    return mel;
}

void copy_mel_window(const LogMel& mel, std::int64_t start, std::int64_t count, std::int64_t width, float* out) {
    if (start < 0 || count < 0 || count > width || start + count > mel.n_frames) {
        throw std::out_of_range("mel window outside the features");
    }
    for (int m = 0; m < mel.n_mels; ++m) {
        const float* row = mel.values.data() + m * mel.n_frames + start;
        float* dst = out + m * width;
        std::copy(row, row + count, dst);
        std::fill(dst + count, dst + width, 0.0f);
    }
}

}  // namespace veltrosan::speech
