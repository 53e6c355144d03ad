// Reading audio files through libsndfile: every frame as float32 at the library's normalised scale
// (full scale 1.0), each channel kept as a column of its own so that later stages work per channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrosan::audio {

struct AudioFile {
    int sample_rate = 0;
    std::vector<std::vector<float>> columns;  // one per channel, in the file's channel order

    std::size_t channels() const { return columns.size(); }
    std::int64_t frames() const { return columns.empty() ? 0 : static_cast<std::int64_t>(columns[0].size()); }
};

// Reads the whole file. A file that libsndfile cannot open or decode throws std::runtime_error
// naming the file and carrying libsndfile's reason.
AudioFile readaudio(const std::string& path);

}  // namespace veltrosan::audio
