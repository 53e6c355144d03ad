// The per-call audio stages before diarization: loading and resampling the file to 16000 Hz with
// the `origin` record and a fresh `data` record, grouping correlated channels into output
// channels, the crosstalk removal stage, and the level pre-normalisation of one output channel.
// Buffers hold one float32 column per channel, all of one length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace veltrosan::pipeline {

using Channels = std::vector<std::vector<float>>;

inline constexpr int kWorkingRate = 16000;

// The call-statistics record `data` as a call starts it: a new deep copy of the fixed template
// (channel, turns, volumeorig, gaincorr, volumecorr, durationtranscription, language, mainlanguage,
// nospeechprob, logprob, comratio, trust, wordnumber, overlap).
Value new_data_record();

struct LoadedAudio {
    Channels waveform;         // one column per input channel, at 16000 Hz
    int sample_rate = 0;       // 16000
    std::int64_t numchannels = 0;
    Value data;                // from the template, with channel.innumber
    Value origin;              // {filein, type, numchannelsorig, samplerateorig, volumeorig, durationorig}
};

// Reads `infile`, makes `data` and `origin`, resamples every column to 16000 Hz when the file has
// another rate, reading and resampling one channel before the next, and records each column's
// level in origin.volumeorig; origin.filein is `infile` as text, each byte of it that is not part
// of valid UTF-8 as U+FFFD. Prints "Loading Audio File..", a "Warning, " line when the file
// decodes to another frame count than its header announces (a file cut short), one for each of
// the reader's warnings (a stream without its end, a checksum that does not match), the channel line,
// the resampling line and "..Done". A file that cannot be read, one whose stream breaks off, one
// holding a NaN or infinite sample, a file without frames and one that resamples to no rows throw
// std::runtime_error naming the file, before any record is made; so does a file too long for the
// memory, after the channel lines.
LoadedAudio loadaudio(const std::string& infile);

// Channel grouping by correlation (with the crosstalk stage inside its gate): when the buffer has
// more than one column and `multiplechannel` (the validated MULTIPLE_CHANNEL group) has
// docheck_correlation true, groups the channels whose correlation reaches pearsoncorrelation_mix,
// adds outnumber and out to data.channel, prints the grouping lines and replaces `waveform` by the
// output channels: a one-channel group's column unchanged, a larger group's per-sample float32
// mean. Then runs crosstalkstage when docrosstalk_correction is true. Otherwise it changes nothing
// and prints nothing.
void groupchannels(Channels& waveform, int sample_rate, const Value& multiplechannel, const Value& data);

// The crosstalk removal stage alone: replaces `waveform` by crosstalkremover's cleaned buffer and
// reports the corrected seconds per channel (0.05 s per counted window). groupchannels calls it
// inside its gate.
void crosstalkstage(Channels& waveform, int sample_rate, const Value& multiplechannel);

// Level pre-normalisation of output channel `cn`: writes data.volumeorig[cn] (level of
// waveform[cn]), chooses the gain from `levelnormalize` (the validated LEVEL_NORMALIZE group:
// dopre, pre_gain, pre_quantile, pre_points, pre_change, pre_peak), writes the gained and clipped
// samples into waveform2[cn], and records data.gaincorr[cn] and data.volumecorr[cn], all rounded
// to 3 decimals. `waveform2` starts as a full copy of `waveform` made once per call.
void prenormalize(const Channels& waveform, Channels& waveform2, std::size_t cn, const Value& levelnormalize,
                  const Value& data);

}  // namespace veltrosan::pipeline
