// Whisper's input features: the log-mel spectrogram of 16 kHz mono audio (400-point periodic Hann
// window, hop 160, Slaney mel filters, log10 with a floor 8 below the maximum, scaled to (x + 4) / 4),
// and the 30-second windows the encoder reads, padded with zeros.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace veltrosan::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr int kNFft = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kWindowFrames = 3000;  // 30 s of frames

// Log-mel values of every frame of the audio, one row of `n_frames` values per mel bin.
struct LogMel {
    int n_mels = 0;
    std::int64_t n_frames = 0;
    std::vector<float> values;  // [n_mels][n_frames]

    float at(int mel, std::int64_t frame) const { return values[static_cast<std::size_t>(mel * n_frames + frame)]; }
};

// The features of `audio` as the model was trained on them: the audio is followed by 30 s of
// silence, so the frames at the end of the content and the maximum that sets the floor are those of
// the padded signal. Returns floor(samples / 160) frames. `n_mels` is 80 or 128. Long audio is
// shared among `threads` threads (0: one per CPU the process may use).
LogMel log_mel_spectrogram(std::span<const float> audio, int n_mels, int threads = 0);

// Copies frames [start, start + count) of every mel row into `out` ([n_mels][width]) and fills the
// rest of each row with zeros. Requires count <= width and start + count <= n_frames.
void copy_mel_window(const LogMel& mel, std::int64_t start, std::int64_t count, std::int64_t width,
                     float* out);

}  // namespace veltrosan::speech
