// Overlap correction of one output channel's speaker turns before transcription: where two turns of
// the channel overlap by more than `allowed` seconds, the one that began earlier is cut to end
// `apply` seconds into the other, and what it had beyond the other goes on as a further piece; cuts
// and remainders shorter than `segmentmin` are dropped. The pieces of all channels form the call's
// turn list, sorted by start once the last channel is done.
#pragma once

#include <cstdint>

#include "core/value.hpp"

namespace veltrosan::pipeline {

// Corrects the turns `dziter` of output channel `cn` (maps with `start`, `end` and `speaker`, in
// ascending start order, as diarize_output_channel returns them; they are not changed) with the
// validated OVERLAP_CORRECTION group (`dooverlap`, `allowed`, `apply`, `segmentmin`). Returns the
// channel's pieces of positive length {start, end, channel, speaker, cont} turn by turn, each turn's
// pieces in the order they were made; `cont` is false for a turn's first such piece and true for
// the rest. The same maps are
// appended to `turn2`. Times are left as the arithmetic gives them, unrounded. Prints the channel's
// start and done lines (level 2), one line per cut or removal (level 4), the piece count (level 3)
// and one detail line per piece (level 4).
Value overlap_correction(std::int64_t cn, const Value& dziter, const Value& overlapconfig,
                         const Value& turn2);

// Sorts the call's turn list by `start`, keeping the order of equal starts (channel order, then the
// order within the channel).
void sort_turns(const Value& turn2);

}  // namespace veltrosan::pipeline
