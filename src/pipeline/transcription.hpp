// The transcription loop of a call: every turn piece, in start order, cut out of the two working
// buffers, given its prompt (the fixed glossary/style/language part, or the speaker's last words when
// it continues a turn), transcribed, and turned into a dialog entry with its levels, language,
// duration-weighted scores, word count and the stretches it shares with other speakers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/turns.hpp"
#include "core/value.hpp"
#include "pipeline/audio_stages.hpp"
#include "speech/speech_model.hpp"

namespace veltrosan::pipeline {

// What every transcription of one call uses, in the loop and in the redo.
struct TranscriptionContext {
    speech::SpeechModel& whisper;
    const Channels& waveform2;  // after level pre-normalisation: what the model hears
    const Channels& waveform;   // before it: the reference for levels and distortion
    // The options of every transcription (a shared map): initial_prompt, and in the redo language,
    // are rewritten in it before each call.
    Value whispertranscribeconfig2;
    Value levelnormalizeconfig;  // the validated LEVEL_NORMALIZE group
};

// The rows of a piece from `start` to `end` seconds in a buffer of `rows` rows: each time times
// 16000 in double precision, truncated toward zero (2.01 s -> 32159), the end capped at `rows`. An
// empty or inverted range gives first == last.
std::pair<std::size_t, std::size_t> piece_rows(double start, double end, std::size_t rows);

// Cuts the piece out of column `channel` of both buffers and transcribes it with the options as
// they stand. A piece without samples is not handed to the model (no segment comes back).
audio::TurnTranscription transcribe_piece(TranscriptionContext& ctx, double start, double end,
                                          std::int64_t channel);
// The same with options of its own; may run from several threads at once when the model allows it.
audio::TurnTranscription transcribe_piece(const TranscriptionContext& ctx, const Value& options, double start,
                                          double end, std::int64_t channel);

// The figures a transcribed piece adds to its dialog entry, from the segment sums of a
// transcription whose total segment duration is above 0.
struct PieceFigures {
    double nospeechprob;
    double logprob;
    double comratio;
    double trust;  // e^logprob * 100, rounded to 2 decimals half to even
    std::int64_t wordnumber;
};
PieceFigures piece_figures(const audio::TurnTranscription& t);

// What a dialog entry keeps of its piece: identity, times, speaker, shared stretches and prompt.
struct PieceIdentity {
    Value uuid;
    Value channel;
    Value start;
    Value end;
    Value speaker;
    Value overlap;         // list of {start, end, duration, speaker}
    Value initial_prompt;  // the prompt used, the empty text for none
};

// The dialog entry of a transcription whose total segment duration is above 0, in the entry's key
// order: 21 keys, or, for a redo's rewrite (`forcelanguage` given), 22 keys with `initial_prompt`
// before `wordnumber` and `forcelanguage` before `text`.
Value dialog_entry(const PieceIdentity& piece, const audio::TurnTranscription& t,
                   const std::optional<std::string>& forcelanguage = std::nullopt);

// Parts of `text` split at every single blank: "" counts 1, "a  b" counts 3.
std::int64_t wordnumber(const std::string& text);

// Gives the transcription options the prompt of one piece: whatever stood there before goes, and
// an empty prompt leaves the option out.
void set_initial_prompt(Map& options, const std::string& prompt);
// A copy of the transcription options as every transcription of the call gets them but for its
// prompt: without initial_prompt, which each piece replaces with its own whatever the configuration
// holds there. What can be judged of them before the work.
Value options_without_prompt(const Value& whispertranscribeconfig2);

// The continuation part of a prompt: the last `count` white-space separated words of `text` joined
// by single blanks (all of them when there are fewer).
std::string last_words(const std::string& text, std::int64_t count);

// The progress counter of a transcription pass at level 3: "\r    <number> of <count>", no line end.
void print_progress(std::size_t number, std::size_t count);

// Transcribes every piece of `turn2` ({start, end, channel, speaker, cont}, in list order) and
// returns the new dialog: one 21-key entry per piece that gave a segment of positive total duration
// and, when `excludenotext`, non-empty text. Pieces run side by side on as many threads as the model
// allows, with the results and console lines of a run one piece after another.
// `whisperpromptconfig` is the validated WHISPER_PROMPT group, `overlapconfig` the validated
// OVERLAP_CORRECTION group (its `finalallowed`), `data` the call statistics whose `overlap` map gives
// each piece's shared stretches. Prints the stage lines and the "\r    k of N" progress at level 3.
// The model's failures pass through.
Value transcribe_turns(TranscriptionContext& ctx, const Value& turn2, const Value& whisperpromptconfig,
                       bool excludenotext, const Value& overlapconfig, const Value& data);

// The stretches longer than `finalallowed` seconds in which the piece (start, end, speaker) overlaps
// another speaker of its channel, from the channel's list in data["overlap"]: a list of
// {start, end, duration, speaker} with the other speaker's name, in the order found.
Value turn_overlaps(const Value& piece, const Value& data, double finalallowed);

}  // namespace veltrosan::pipeline
