// Reading audio files: FLAC (also behind an ID3v2 tag, and in Ogg) through libFLAC, Ogg Vorbis
// through libvorbisfile, Ogg Opus through libopus (at the rate it was made from where libopus
// decodes at it, else at 48000 Hz), MPEG audio (MP3) through libmpg123, every other format through
// libsndfile; every frame as float32 at full scale 1.0, each channel kept as a column of its own so
// that later stages work per channel.
// A channel can be read alone, so that a caller that transforms and shrinks each column before
// asking for the next never holds more than one column at the file's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrosan::audio {

class AudioReader {
public:
    // Opens `path` and decodes it once to count its frames, so that the columns are sized by what
    // the file holds rather than by what its header announces (a damaged header may announce
    // hours). FLAC, Ogg and MPEG audio, known by their first bytes, are decoded to the end of their
    // stream whatever their header, page positions or info frame say. Throws a Refusal
    // (console/error.hpp) naming the file when it cannot be opened or decoded, holds Ogg audio
    // streams side by side, or its sample rate is below 1000 Hz; when its stream breaks and frames
    // follow the break (lost sync, a damaged frame, FLAC frames missing or repeated, a gap between
    // pages, a chained link of another channel count, rate or codec, MPEG frames of another rate or
    // channel count), with the frames before the break and the bytes after them; and when a sample
    // is NaN or infinite: such a sample would spread over the whole channel in resampling and reach
    // every later figure.
    explicit AudioReader(std::string path);

    int sample_rate() const { return sample_rate_; }
    std::size_t channels() const { return channels_; }
    std::int64_t frames() const { return frames_; }
    // The frame count the file's header announces, when it gives one; a file cut short announces
    // more than frames(), a damaged header anything.
    std::optional<std::int64_t> announced_frames() const { return announced_frames_; }
    // What the first pass found wrong with the file that does not stop it being read, each the
    // end of a sentence that begins with the file's name ("ends without ..."); empty for a sound
    // file.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Channel `channel` (below channels()) whole, from a pass of its own over the file.
    std::vector<float> column(std::size_t channel) const;
    // Every channel, in the file's order, from one pass.
    std::vector<std::vector<float>> columns() const;
    // Both throw a Refusal naming the file when a pass cannot decode it or finds another
    // shape or frame count than the first (the file changed meanwhile), and std::bad_alloc when
    // the columns do not fit in memory.

private:
    // Channels first .. first + count - 1, from one pass.
    std::vector<std::vector<float>> read_channels(std::size_t first, std::size_t count) const;

    std::string path_;
    int sample_rate_ = 0;
    std::size_t channels_ = 0;
    std::int64_t frames_ = 0;
    std::optional<std::int64_t> announced_frames_;
    std::vector<std::string> warnings_;
};

}  // namespace veltrosan::audio
