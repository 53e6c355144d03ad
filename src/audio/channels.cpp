#include "audio/channels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "audio/dsp.hpp"
#include "console/printplus.hpp"
#include "core/numtext.hpp"

namespace veltrosan::audio {

namespace {

// Level ratios divide by the louder level plus this much, so that two silent windows still give
// a defined ratio.
constexpr double kLevelFloor = 0.000001;

// Marks a channel that has no entry in the attenuation counts yet.
constexpr std::size_t kNotCounted = std::numeric_limits<std::size_t>::max();

// Number of samples per channel; every channel must have it.
std::size_t common_length(const std::vector<std::vector<float>>& waveform) {
    if (waveform.empty()) return 0;
    const std::size_t n = waveform.front().size();
    for (const auto& channel : waveform) {
        if (channel.size() != n) throw std::invalid_argument("audio channels differ in length");
    }
    return n;
}

// Window length in samples from a length in samples given as a double: truncated toward zero,
// 0 when below one sample (or not a number), and capped at `cap` so that a huge setting cannot
// overflow the conversion; a window longer than the audio behaves like one as long as the audio.
std::size_t window_samples(double length, std::size_t cap) {
    if (!(length >= 1.0)) return 0;
    if (length >= static_cast<double>(cap)) return cap;
    return static_cast<std::size_t>(length);
}

// Compensated sum, so that the mean of many window values does not drift with their number.
double compensated_sum(const std::vector<double>& values) {
    CompensatedSum sum;
    for (double v : values) sum.add(v);
    return sum.value();
}

Value correlation_record(std::size_t a, std::size_t b, Value correlation, Value crosstalk) {
    return Value::map({{"c1", static_cast<std::int64_t>(a)},
                       {"c2", static_cast<std::int64_t>(b)},
                       {"correlation", std::move(correlation)},
                       {"crosstalk", std::move(crosstalk)}});
}

}  // namespace

List dochannelcorrelation(const std::vector<std::vector<float>>& waveform, int sample_rate,
                          double windowssize, double pearsoncorrelationlimit, double silencelimit,
                          double crosstalklimit) {
    const std::size_t total = common_length(waveform);
    const std::size_t channels = waveform.size();
    List records;
    if (channels < 2) return records;

    // A window below one sample examines nothing: every pair then reads as having no active window.
    const std::size_t window =
        window_samples(windowssize * static_cast<double>(sample_rate), std::max<std::size_t>(total, 1));
    const auto min_samples = static_cast<long long>(sample_rate);

    std::vector<double> values;
    for (std::size_t a = 0; a + 1 < channels; ++a) {
        for (std::size_t b = a + 1; b < channels; ++b) {
            console_write("Xi= " + std::to_string(a) + ", Yi= " + std::to_string(b) + "\n");
            values.clear();
            std::int64_t active = 0;
            std::int64_t crosstalk = 0;
            for (std::size_t s = 0; window > 0 && s < total; s += window) {
                const std::size_t n = std::min(window, total - s);
                // Less than a second of samples says too little; only the last window can be short.
                if (static_cast<long long>(n) < min_samples) continue;
                const std::span<const float> x(waveform[a].data() + s, n);
                const std::span<const float> y(waveform[b].data() + s, n);
                const WindowMoments mx = window_moments(x);
                const WindowMoments my = window_moments(y);
                const double sx = mx.sample_std();
                const double sy = my.sample_std();
                if (sx < silencelimit && sy < silencelimit) continue;
                ++active;
                if (sx < silencelimit || sy < silencelimit) {
                    values.push_back(0.0);
                    continue;
                }
                const auto r =
                    abs_pearson(sum_centred_products(x, mx.mean, y, my.mean), mx.sum_sq_dev, my.sum_sq_dev);
                if (!r) {
                    values.push_back(0.0);
                    continue;
                }
                const double rx = mx.rms();
                const double ry = my.rms();
                const double volume = std::min(rx, ry) / (std::max(rx, ry) + kLevelFloor);
                if (*r > pearsoncorrelationlimit && volume < crosstalklimit) {
                    // A faint copy of the other channel: it counts as crosstalk, not as correlation.
                    values.push_back(0.0);
                    ++crosstalk;
                } else {
                    values.push_back(*r);
                }
            }
            if (active == 0) {
                records.push_back(correlation_record(a, b, 0.0, 0));
                continue;
            }
            const double mean = compensated_sum(values) / static_cast<double>(values.size());
            const double share = static_cast<double>(crosstalk) / static_cast<double>(active);
            records.push_back(correlation_record(a, b, round_half_even(mean, 3), round_half_even(share, 3)));
        }
    }
    return records;
}

CrosstalkResult crosstalkremover(const std::vector<std::vector<float>>& waveform,
                                 std::int64_t crosstalkwindow, double silencelimit, double crosstalklimit,
                                 double pearsoncorrelationlimit, int samplerate) {
    const std::size_t total = common_length(waveform);
    const std::size_t channels = waveform.size();

    // Milliseconds to seconds first, then samples, in double: 1001 ms at 16000 Hz gives 16015.
    const double length = static_cast<double>(crosstalkwindow) / 1000.0 * static_cast<double>(samplerate);
    if (!(length >= 2.0)) {
        // Half a window is the step between windows; without a step the scan cannot advance.
        printft({"Warning, crosstalk_window of " + std::to_string(crosstalkwindow) + " ms at " +
                 std::to_string(samplerate) +
                 " Hz gives fewer than 2 samples per window, crosstalk removal skipped!"});
        return {waveform, {}};
    }
    const std::size_t window = window_samples(length, std::max<std::size_t>(total, 2));
    const std::size_t step = window / 2;
    if (channels < 2 || total <= window) return {waveform, {}};

    // Inverted Hann profile: 1.0 at both window ends, 0.01 at the centre. Computed in float32 from
    // the float32 window, as the gains are.
    const std::vector<float> hann = hann_window(window);
    std::vector<float> profile(window);
    for (std::size_t k = 0; k < window; ++k) profile[k] = 1.0f - 0.99f * hann[k];

    // Gain masks are made on a channel's first attenuation; a channel without one keeps gain 1.0.
    std::vector<std::vector<float>> gains(channels);
    std::vector<CrosstalkCount> workdone;
    std::vector<std::size_t> position(channels, kNotCounted);
    std::vector<WindowMoments> moments(channels);

    // The window that would end exactly at the last sample is not taken, nor any shorter one.
    for (std::size_t i = 0; i + window < total; i += step) {
        for (std::size_t c = 0; c < channels; ++c) {
            moments[c] = window_moments(std::span<const float>(waveform[c].data() + i, window));
        }
        for (std::size_t c1 = 0; c1 < channels; ++c1) {
            const WindowMoments& mx = moments[c1];
            // Only a sounding source can leak; the receiving side may be silent.
            if (mx.sample_std() < silencelimit) continue;
            for (std::size_t c2 = 0; c2 < channels; ++c2) {
                if (c2 == c1) continue;
                const WindowMoments& my = moments[c2];
                const double volumeperc = my.rms() / (mx.rms() + kLevelFloor);
                if (!(volumeperc < crosstalklimit)) continue;
                const std::span<const float> x(waveform[c1].data() + i, window);
                const std::span<const float> y(waveform[c2].data() + i, window);
                const auto r =
                    abs_pearson(sum_centred_products(x, mx.mean, y, my.mean), mx.sum_sq_dev, my.sum_sq_dev);
                if (!r || !(*r > pearsoncorrelationlimit)) continue;

                std::vector<float>& gain = gains[c2];
                if (gain.empty()) gain.assign(total, 1.0f);
                for (std::size_t k = 0; k < window; ++k) gain[i + k] = std::min(gain[i + k], profile[k]);
                if (position[c2] == kNotCounted) {
                    position[c2] = workdone.size();
                    workdone.push_back({c2, 0});
                }
                ++workdone[position[c2]].count;
            }
        }
    }

    CrosstalkResult result;
    result.samples.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        std::vector<float>& gain = gains[c];
        if (gain.empty()) {
            result.samples.push_back(waveform[c]);
            continue;
        }
        const std::vector<float>& in = waveform[c];
        for (std::size_t k = 0; k < total; ++k) gain[k] = in[k] * gain[k];
        result.samples.push_back(std::move(gain));
    }
    result.workdone = std::move(workdone);
    return result;
}

}  // namespace veltrosan::audio
