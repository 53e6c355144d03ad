// Small fixtures for the transcription loop and the redo: validated-looking groups, turn pieces,
// two working buffers whose samples tell where a cut came from, and scripted transcriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "pipeline/transcription.hpp"
#include "speech/speech_model.hpp"

namespace transcriptiontest {

using veltrosan::Value;

// LEVEL_NORMALIZE with the transcription gain off, so the model hears the samples as cut.
inline Value level_config() {
    return Value::map({{"dopre", true},
                       {"dotranscription", false},
                       {"transcription_gain", 0.0},
                       {"transcription_quantile", 0.99},
                       {"transcription_peak", 0.9},
                       {"distortion_peak", 0.98},
                       {"distortion_samples", 10}});
}

inline Value prompt_config(std::int64_t continue_words = 15, bool contexclude = true) {
    return Value::map({{"continue", continue_words}, {"contexclude", contexclude}});
}

inline Value overlap_config(double finalallowed = 0.2) {
    return Value::map({{"dooverlap", true},
                       {"allowed", 0.2},
                       {"apply", 0.1},
                       {"segmentmin", 0.5},
                       {"finalallowed", finalallowed}});
}

inline Value transcribe_options() { return Value::map({{"beam_size", 5}}); }

inline Value piece(double start, double end, std::int64_t channel, const std::string& speaker,
                   bool cont = false) {
    return Value::map(
        {{"start", start}, {"end", end}, {"channel", channel}, {"speaker", speaker}, {"cont", cont}});
}

// Two channels of `seconds` at 16 kHz. In the buffer the model hears, every sample of column c is
// its own row number plus c * 1e6 (exact in float32 up to a few seconds), so the first sample the
// model gets names the cut. The reference buffer is constant per channel (0.25 and 0.5), so an
// entry's `volumeorig` names the column it was measured on.
struct Buffers {
    veltrosan::pipeline::Channels heard;
    veltrosan::pipeline::Channels reference;

    explicit Buffers(double seconds) {
        const auto rows = static_cast<std::size_t>(seconds * 16000);
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<float> column(rows);
            for (std::size_t i = 0; i < rows; ++i) column[i] = static_cast<float>(i + c * 1000000);
            heard.push_back(std::move(column));
            reference.emplace_back(rows, c == 0 ? 0.25f : 0.5f);
        }
    }
};

// The keys of a dialog entry in their order, as the loop makes it and as a redo rewrites it.
inline const std::vector<std::string> kFirstPassKeys = {"uuid",
                                                        "channel",
                                                        "start",
                                                        "end",
                                                        "volumeorig",
                                                        "volumecorr",
                                                        "gaintranscription",
                                                        "volumetranscription",
                                                        "duration",
                                                        "language",
                                                        "langprob",
                                                        "nospeechprob",
                                                        "logprob",
                                                        "comratio",
                                                        "trust",
                                                        "distortion",
                                                        "speaker",
                                                        "wordnumber",
                                                        "overlap",
                                                        "initial_prompt",
                                                        "text"};
inline const std::vector<std::string> kRewrittenKeys = {"uuid",
                                                        "channel",
                                                        "start",
                                                        "end",
                                                        "volumeorig",
                                                        "volumecorr",
                                                        "gaintranscription",
                                                        "volumetranscription",
                                                        "duration",
                                                        "language",
                                                        "langprob",
                                                        "nospeechprob",
                                                        "logprob",
                                                        "comratio",
                                                        "trust",
                                                        "distortion",
                                                        "speaker",
                                                        "initial_prompt",
                                                        "wordnumber",
                                                        "overlap",
                                                        "forcelanguage",
                                                        "text"};

inline veltrosan::speech::Segment segment(const std::string& text, double start = 0.0, double end = 1.0) {
    return {text, start, end, 0.1, -0.5, 1.5};
}

inline veltrosan::speech::Transcription said(const std::string& text, const std::string& language = "en",
                                             double probability = 0.75) {
    return {{segment(text)}, {language, probability}};
}

}  // namespace transcriptiontest
