// How the channels of a call relate: the windowed correlation of every channel pair, which decides
// the channel grouping, and the soft attenuation of quiet, correlated leaks of one channel into
// another (crosstalk). A call's audio is one float32 buffer per channel, all of the same length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/value.hpp"

namespace veltrosan::audio {

// Correlation records {c1, c2, correlation, crosstalk}, one per channel pair a < b in the order
// (0, 1), (0, 2), ..., (1, 2), ...; writes "Xi= a, Yi= b" for every pair to standard output at any
// verbosity. `correlation` is the mean of the per-window Pearson magnitudes (0.0 for a window with
// one silent channel or judged as crosstalk), `crosstalk` the share of active windows judged as
// crosstalk; both rounded to 3 decimals. A pair without active windows gets 0.0 and the integer 0,
// and so does every pair when the window is shorter than one sample.
// Throws std::invalid_argument when the channels differ in length.
List dochannelcorrelation(const std::vector<std::vector<float>>& waveform, int sample_rate,
                          double windowssize, double pearsoncorrelationlimit, double silencelimit,
                          double crosstalklimit);

// Number of attenuated (window, source channel) detections of one receiving channel.
struct CrosstalkCount {
    std::size_t channel = 0;
    std::int64_t count = 0;
    friend bool operator==(const CrosstalkCount&, const CrosstalkCount&) = default;
};

struct CrosstalkResult {
    std::vector<std::vector<float>> samples;  // the input times the gain mask, same shape
    std::vector<CrosstalkCount> workdone;     // channels in the order of their first attenuation
};

// Scans half-overlapping windows of `crosstalkwindow` milliseconds and, where a sounding source
// channel leaks into another channel quietly (level ratio below `crosstalklimit`) and with an
// absolute correlation above `pearsoncorrelationlimit`, lowers the receiving channel's gain along
// an inverted Hann profile (down to 0.01 at the window centre). The input is left unchanged.
// A window of fewer than two samples skips the attenuation with a warning and returns an
// unchanged copy with no counts.
// Throws std::invalid_argument when the channels differ in length.
CrosstalkResult crosstalkremover(const std::vector<std::vector<float>>& waveform,
                                 std::int64_t crosstalkwindow, double silencelimit, double crosstalklimit,
                                 double pearsoncorrelationlimit, int samplerate);

}  // namespace veltrosan::audio
