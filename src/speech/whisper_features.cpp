#include "speech/whisper_features.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrosan::speech {
namespace {

constexpr int kBins = kNFft / 2 + 1;  // 201 frequency bins
constexpr int kHalf = kNFft / 2;      // the real transform runs as a complex one of half the size
constexpr int kPadSeconds = 30;

struct Cx {
    double re, im;
};

inline Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(double s, Cx a) { return {s * a.re, s * a.im}; }
inline Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx times_minus_i(Cx a) { return {a.im, -a.re}; }

// Mixed-radix complex FFT of a fixed size built from factors 4, 2 and 5 (200 = 4 * 2 * 5 * 5), with
// the twiddle factors of every level laid out in the order the butterflies read them.
class Fft {
public:
    explicit Fft(int n) : n_(n) {
        int rest = n;
        for (int p : {4, 2, 5}) {
            while (rest % p == 0) {
                factors_.push_back(p);
                rest /= p;
            }
        }
        if (rest != 1) throw std::invalid_argument("FFT size must factor into 2 and 5");
        int size = n;
        for (int p : factors_) {
            const int m = size / p;
            std::vector<Cx> tw(static_cast<std::size_t>((p - 1) * m));
            for (int j = 1; j < p; ++j) {
                for (int k = 0; k < m; ++k) {
                    const double angle = -2.0 * std::numbers::pi * j * k / size;
                    tw[static_cast<std::size_t>((j - 1) * m + k)] = {std::cos(angle), std::sin(angle)};
                }
            }
            twiddles_.push_back(std::move(tw));
            size = m;
        }
    }

    // out[k] = sum_j in[j] e^{-2 pi i j k / n}
    void forward(const Cx* in, Cx* out) const { run(in, 1, out, n_, 0); }

private:
    void run(const Cx* in, int stride, Cx* out, int n, std::size_t level) const {
        const int p = factors_[level];
        const int m = n / p;
        if (m == 1) {
            for (int q = 0; q < p; ++q) out[q] = in[q * stride];
        } else {
            for (int j = 0; j < p; ++j) run(in + j * stride, stride * p, out + j * m, m, level + 1);
        }
        const Cx* tw = twiddles_[level].data();
        for (int k = 0; k < m; ++k) {
            Cx y[5];
            y[0] = out[k];
            for (int j = 1; j < p; ++j) y[j] = mul(out[j * m + k], tw[(j - 1) * m + k]);
            Cx* o = out + k;
            if (p == 2) {
                o[0] = y[0] + y[1];
                o[m] = y[0] - y[1];
            } else if (p == 4) {
                const Cx a = y[0] + y[2], b = y[0] - y[2], c = y[1] + y[3];
                const Cx d = times_minus_i(y[1] - y[3]);
                o[0] = a + c;
                o[m] = b + d;
                o[2 * m] = a - c;
                o[3 * m] = b - d;
            } else {
                const double c1 = 0.30901699437494745, c2 = -0.8090169943749475;  // cos 2pi/5, cos 4pi/5
                const double s1 = 0.9510565162951535, s2 = 0.5877852522924731;   // sin 2pi/5, sin 4pi/5
                const Cx a1 = y[1] + y[4], b1 = y[1] - y[4], a2 = y[2] + y[3], b2 = y[2] - y[3];
                const Cx t1 = y[0] + c1 * a1 + c2 * a2;
                const Cx t2 = y[0] + c2 * a1 + c1 * a2;
                const Cx u1 = times_minus_i(s1 * b1 + s2 * b2);
                const Cx u2 = times_minus_i(s2 * b1 - s1 * b2);
                o[0] = y[0] + a1 + a2;
                o[m] = t1 + u1;
                o[2 * m] = t2 + u2;
                o[3 * m] = t2 - u2;
                o[4 * m] = t1 - u1;
            }
        }
    }

    int n_;
    std::vector<int> factors_;
    std::vector<std::vector<Cx>> twiddles_;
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

LogMel log_mel_spectrogram(std::span<const float> audio, int n_mels, int threads) {
    const auto& filters = filters_for(n_mels);
    static const Fft fft(kHalf);
    static const std::vector<double> window = [] {
        std::vector<double> w(kNFft);
        for (int n = 0; n < kNFft; ++n) w[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kNFft);
        return w;
    }();
    static const std::vector<Cx> split = [] {  // e^{-2 pi i k / n_fft}, for the real-input unpacking
        std::vector<Cx> s(kHalf + 1);
        for (int k = 0; k <= kHalf; ++k) {
            s[k] = {std::cos(-2.0 * std::numbers::pi * k / kNFft), std::sin(-2.0 * std::numbers::pi * k / kNFft)};
        }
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
    auto sample = [&](std::int64_t i) -> double {
        if (i < 0) i = -i;  // reflection at the start (the edge sample itself is not repeated)
        return i < length ? static_cast<double>(audio[static_cast<std::size_t>(i)]) : 0.0;
    };

    // Log10 mel energies of frames [first, last); returns their largest value.
    auto frames = [&](std::int64_t first, std::int64_t last) {
        Cx packed[kHalf];
        Cx spectrum[kHalf];
        double power[kBins];
        double top = -10.0;  // silent frames of the padding
        for (std::int64_t t = first; t < last; ++t) {
            const std::int64_t base = t * kHopLength - kNFft / 2;
            if (base >= 0 && base + kNFft <= length) {
                const float* x = audio.data() + base;
                for (int n = 0; n < kHalf; ++n) {
                    packed[n] = {x[2 * n] * window[2 * n], x[2 * n + 1] * window[2 * n + 1]};
                }
            } else {
                for (int n = 0; n < kHalf; ++n) {
                    packed[n] = {sample(base + 2 * n) * window[2 * n], sample(base + 2 * n + 1) * window[2 * n + 1]};
                }
            }
            fft.forward(packed, spectrum);
            // The real transform from the packed complex one: even and odd samples' spectra.
            for (int k = 0; k <= kHalf; ++k) {
                const Cx zk = spectrum[k == kHalf ? 0 : k];
                const Cx zc = spectrum[k == 0 ? 0 : kHalf - k];
                const Cx zr{zc.re, -zc.im};
                const Cx even = 0.5 * (zk + zr);
                const Cx odd = times_minus_i(0.5 * (zk - zr));
                const Cx x = even + mul(split[k], odd);
                power[k] = x.re * x.re + x.im * x.im;
            }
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
    const int workers = static_cast<int>(std::clamp<std::int64_t>(
        std::min<std::int64_t>(threads > 0 ? threads : std::max(1u, std::thread::hardware_concurrency()),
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
            pool.emplace_back([&, w, first, last] { tops[w] = frames(first, last); });
        }
        for (auto& th : pool) th.join();
        for (double v : tops) max_log = std::max(max_log, v);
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
