// The speech-to-text model as the pipeline sees it: a handle that transcribes a mono 16 kHz float32
// buffer with named options into segments and the detected language.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace veltrosan::speech {

struct Segment {
    std::string text;
    double start = 0.0;  // seconds
    double end = 0.0;
    double no_speech_prob = 0.0;
    double avg_logprob = 0.0;
    double compression_ratio = 0.0;
};

struct TranscriptionInfo {
    std::string language;
    double language_probability = 0.0;
};

struct Transcription {
    std::vector<Segment> segments;
    TranscriptionInfo info;
};

class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    // `options` is a map of named options (beam_size, word_timestamps, prepend_punctuations,
    // append_punctuations, initial_prompt, language, ...). An option the model does not know throws
    // std::invalid_argument, which ends the run as an unexpected failure.
    virtual Transcription transcribe(std::span<const float> audio, const Value& options) = 0;
    // Throws what transcribe() would throw for `options` before it hears any audio, so that a caller
    // can refuse them before the work they would waste. A model that judges its options only as it
    // transcribes accepts them all here.
    virtual void check_options(const Value& options) const { static_cast<void>(options); }
    // How many transcriptions may run side by side, each called from a thread of its own; 1 when
    // the model must be called from one thread at a time.
    virtual std::size_t workers() const { return 1; }
};

}  // namespace veltrosan::speech
