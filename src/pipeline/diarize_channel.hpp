// The diarization step of one output channel: the channel's speaker turns under call-wide speaker
// names, the speakers' voice prints, the console listing of the turns, and the stretches in which two
// of the channel's turns overlap, kept in the call statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "diarization/brenvoll_onnx.hpp"

namespace veltrosan::pipeline {

// Diarizes one channel's 16 kHz samples with the validated DIARIZATION_ONNX group. The pipeline
// passes diarization::diarization_onnx; tests pass scripted turns and profiles.
using ChannelDiarizer = std::function<diarization::Diarization(std::span<const float>, const Value&)>;

// "SPEAKER_" + the channel number with at least two digits + the diarization label:
// (1, "03") -> "SPEAKER_0103", (12, "00") -> "SPEAKER_1200", (100, "01") -> "SPEAKER_10001".
std::string channel_speaker_name(std::int64_t cn, std::string_view label);

// A time or length as the console listings write it: fixed point with exactly two decimals,
// rounded on the exact binary value (2.1 -> "2.10", 0.125 -> "0.12").
std::string two_decimals(double seconds);

// "number, start, end, length" with the three times in two decimals: how the console lines that
// list turns and pieces begin.
std::string listing_head(std::size_t number, double start, double end, double length);

// The channel's overlap records {start, end, duration, speaker1, speaker2}, at most one for every
// pair of turns (A before B in `dziter`), in pair order (1,2), (1,3), ..., (2,3), ...; `duration` is
// the unrounded end minus start. Turns that only touch give none; turns of one speaker do.
Value channel_overlaps(const Value& dziter);

// Diarizes output channel `cn` and returns its turn list `dziter`: one map {speaker, start, end,
// channel} per diarized turn, in the diarizer's order, with float times and the speaker renamed by
// channel_speaker_name. Adds every speaker's voice print to `voiceprint` (name -> list of floats, in
// the diarizer's profile order) and, when the channel has overlapping turns, stores their records
// in data["overlap"] under the channel number's decimal text. Prints the channel's start line and
// done line (level 1), the turn count (level 3) and one detail line per turn (level 4). Nothing is
// caught: a failing diarizer ends the run.
Value diarize_output_channel(std::int64_t cn, std::span<const float> samples,
                             const Value& diarization_onnxconfig, const Value& voiceprint, const Value& data,
                             const ChannelDiarizer& diarize = diarization::diarization_onnx);

}  // namespace veltrosan::pipeline
