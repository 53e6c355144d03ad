// Sums the transcribed turns of a call into the call, speaker and language statistics that the rules
// and the result file read: duration-weighted means, trust, counts and the call's main language.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace veltrosan::audio {

// Recomputes the statistics from `dialog` (the list of turn entries). `data` gets its counts, means,
// trust, transcribed duration and language map reassigned and its overlap records rounded in place;
// `speakerdata` is emptied and refilled as the same map object, every speaker with a new uuid. With
// `fixround` the turn entries' figures are rounded to 3 decimals in place as well. Returns the
// language spoken longest (the first of equals), or "" for a dialog without turns. A mean whose
// durations sum to zero is 0.0, and the call figures of an empty dialog stay the integer 0.
std::string calcdialog(const Value& data, const Value& speakerdata, const Value& dialog,
                       bool fixround = false);

// Splits a speaker label such as "SPEAKER_01" into its name and its trailing decimal digits, after
// trimming white space: ("SPEAKER_", "01"). A label that holds a line feed after trimming is
// returned unchanged with an empty number.
std::pair<std::string, std::string> speakersplit(std::string_view speaker);

}  // namespace veltrosan::audio
