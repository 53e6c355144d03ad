#include "audio/turns.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/dsp.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"

namespace veltrosan::audio {
namespace {

// Number of positions at which `window` consecutive samples all reach `peak` in magnitude: a run of
// L such samples counts L - window + 1 when it is long enough. Equivalent to sliding a window of
// ones over the peak flags and counting full windows, in one pass.
std::int64_t count_distorted_windows(std::span<const float> x, float peak, std::int64_t window) {
    std::int64_t total = 0;
    std::int64_t run = 0;
    for (float s : x) {
        if (std::fabs(s) >= peak) {
            ++run;
            if (run >= window) ++total;
        } else {
            run = 0;
        }
    }
    return total;
}

// Distorted share of the buffer in percent. A window of no samples has nothing to measure.
double distortion_percent(std::span<const float> x, double peak, std::int64_t window) {
    if (x.empty() || window <= 0) return 0.0;
    // The flags compare in the samples' own precision, so a sample equal to the threshold as the
    // buffer can hold it counts as a peak even when the double setting is not a float value.
    std::int64_t num = count_distorted_windows(x, static_cast<float>(peak), window);
    return round_half_even(static_cast<double>(num) / static_cast<double>(x.size()) * 100.0, 3);
}

// q-quantile of the absolute sample values, linear between order statistics. Selection instead of
// a full sort keeps it linear in the turn length.
double abs_quantile(std::span<const float> x, double q) {
    if (x.empty()) return 0.0;
    std::vector<float> v(x.size());
    std::transform(x.begin(), x.end(), v.begin(), [](float s) { return std::fabs(s); });
    const double h = q * static_cast<double>(v.size() - 1);
    const auto k = static_cast<std::size_t>(std::floor(h));
    auto kth = v.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(v.begin(), kth, v.end());
    const double low = *kth;
    if (h == static_cast<double>(k) || k + 1 >= v.size()) return low;
    const double high = *std::min_element(kth + 1, v.end());
    return low + (h - static_cast<double>(k)) * (high - low);
}

std::vector<float> apply_gain(std::span<const float> x, double gain) {
    std::vector<float> out(x.size());
    std::transform(x.begin(), x.end(), out.begin(), [gain](float s) {
        double v = static_cast<double>(s) * gain;
        if (v < -1.0) v = -1.0;
        if (v > 1.0) v = 1.0;
        return static_cast<float>(v);
    });
    return out;
}

}  // namespace

TurnTranscription dotranscription(speech::SpeechModel& whisper, const Value& whispertranscribeconfig2,
                                  std::span<const float> turn_audio, std::span<const float> turn_audio_orig,
                                  const Value& levelnormalizeconfig) {
    const Value& cfg = levelnormalizeconfig;
    TurnTranscription out;

    out.distortion = distortion_percent(turn_audio_orig, cfg.at("distortion_peak").number(),
                                        cfg.at("distortion_samples").as_int());
    out.volume_orig = round_half_even(rms(turn_audio_orig), 3);
    out.volume = round_half_even(rms(turn_audio), 3);

    std::span<const float> audio = turn_audio;
    std::vector<float> gained;
    // A turn without samples has no level to bring anywhere, so it reports no gain either.
    if (cfg.at("dotranscription").as_bool() && !turn_audio.empty()) {
        const double fixed = cfg.at("transcription_gain").number();
        std::optional<double> gain;
        if (fixed > 0.0) {
            gain = fixed;
        } else {
            // Only a peak of 0 leaves the turn alone; a target level of 0 still applies its gain.
            const double npeak = abs_quantile(turn_audio, cfg.at("transcription_quantile").number());
            if (npeak > 0.0) gain = cfg.at("transcription_peak").number() / npeak;
        }
        if (gain) {
            out.gaintranscription = Value(*gain);
            gained = apply_gain(turn_audio, *gain);
            audio = gained;
        }
    }
    out.volumetranscription = round_half_even(rms(audio), 3);

    // A turn without samples has nothing to transcribe; the model is not asked to decode silence of
    // no length.
    if (audio.empty()) return out;

    speech::Transcription result = whisper.transcribe(audio, whispertranscribeconfig2);
    out.info = std::move(result.info);
    if (result.segments.empty()) return out;

    double durtotal = 0.0, nospeech = 0.0, logprob = 0.0, ratio = 0.0;
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const speech::Segment& seg = result.segments[i];
        if (i > 0) out.text += ' ';
        out.text += unicode::strip(seg.text);
        const double d = seg.end - seg.start;
        durtotal += d;
        nospeech += seg.no_speech_prob * d;
        logprob += seg.avg_logprob * d;
        ratio += seg.compression_ratio * d;
    }
    out.durtotal = Value(durtotal);
    out.nospeechprob = Value(nospeech);
    out.logprob = Value(logprob);
    out.compressionratio = Value(ratio);
    return out;
}

}  // namespace veltrosan::audio
