// One speaker turn from samples to text: how much of it is clipped, its levels before and after the
// pipeline's level correction, the gain that brings it to the transcription level, and the speech
// model's segments summed into duration-weighted quality scores.
#pragma once

#include <span>
#include <string>

#include "core/value.hpp"
#include "speech/speech_model.hpp"

namespace veltrosan::audio {

struct TurnTranscription {
    // Segment texts, each stripped, joined by single blanks (empty segments leave double blanks).
    std::string text;
    // Summed segment durations and the sums of each score times its segment's duration: the integer
    // 0 when no segment came back, otherwise doubles. The caller divides by `durtotal`.
    Value durtotal{0};
    Value nospeechprob{0};
    Value logprob{0};
    Value compressionratio{0};
    // RMS levels rounded to 3 decimals: of the uncorrected audio, of the corrected audio as received,
    // and of what the speech model was given.
    double volume_orig = 0.0;
    double volume = 0.0;
    // The integer 1 when no gain was applied, otherwise the gain as an unrounded double.
    Value gaintranscription{1};
    double volumetranscription = 0.0;
    speech::TranscriptionInfo info;
    // Percentage of the turn covered by runs of clipped samples, rounded to 3 decimals.
    double distortion = 0.0;
};

// Measures and transcribes one turn. `turn_audio` is the level-corrected channel audio of the turn,
// `turn_audio_orig` the same span before correction; neither is written. Every entry of
// `whispertranscribeconfig2` goes to the model as a named option, unchanged. `levelnormalizeconfig`
// is the validated level-normalisation group. A turn without samples is not handed to the model.
// Failures of the model propagate unchanged.
TurnTranscription dotranscription(speech::SpeechModel& whisper, const Value& whispertranscribeconfig2,
                                  std::span<const float> turn_audio, std::span<const float> turn_audio_orig,
                                  const Value& levelnormalizeconfig);

}  // namespace veltrosan::audio
