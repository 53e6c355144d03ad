#include "audio/audioio.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/decoder.hpp"
#include "audio/fft.hpp"
#include "console/error.hpp"

namespace veltrosan::audio {
namespace {

using decoding::Decoder;
using decoding::open_decoder;
using decoding::fail;
using decoding::Pass;

bool finite(float s) { return (std::bit_cast<std::uint32_t>(s) & 0x7f800000u) != 0x7f800000u; }

// Reads the rest of `decoder` a block of interleaved frames at a time; take(block, first frame,
// frames) receives each block whose samples are all finite numbers. Returns the frames read.
template <typename Take>
std::int64_t read_blocks(const std::string& path, Decoder& decoder, Take&& take) {
    const std::size_t channels = decoder.channels;
    // Blocks of a fixed sample count, so that a file of many channels needs no larger buffer.
    const std::size_t block_frames = std::max<std::size_t>(1, (std::size_t{1} << 17) / channels);
    std::vector<float> block(block_frames * channels);
    std::int64_t done = 0;
    for (;;) {
        const std::size_t count = decoder.read(block);
        if (count == 0) break;
        const std::span<const float> samples(block.data(), count * channels);
        bool all_finite = true;
        for (float s : samples) all_finite &= finite(s);
        if (!all_finite) {
            const auto at = static_cast<std::size_t>(
                std::find_if_not(samples.begin(), samples.end(), finite) - samples.begin());
            const std::int64_t frame = done + static_cast<std::int64_t>(at / channels);
            throw Refusal("audio file " + path + " holds a sample that is not a finite number " +
                                     "(NaN or infinite) in channel " + std::to_string(at % channels) +
                                     " at frame " + std::to_string(frame));
        }
        take(samples, static_cast<std::size_t>(done), count);
        done += static_cast<std::int64_t>(count);
    }
    return done;
}

// A column of `frames` samples, advised for huge pages before its first touch.
std::vector<float> new_column(std::int64_t frames) {
    const auto n = static_cast<std::size_t>(frames);
    std::vector<float> column;
    column.reserve(n);
    advise_huge_pages(column.data(), n * sizeof(float));
    column.resize(n);
    return column;
}

}  // namespace

AudioReader::AudioReader(std::string path) : path_(std::move(path)) {
    const std::unique_ptr<Decoder> decoder = open_decoder(path_, Pass::first);
    if (const std::optional<std::string> refusal = decoding::rate_refusal(decoder->rate)) {
        fail(path_, *refusal);
    }
    sample_rate_ = decoder->rate;
    channels_ = decoder->channels;
    announced_frames_ = decoder->announced;
    const auto count_only = [](std::span<const float>, std::size_t, std::size_t) {};
    frames_ = read_blocks(path_, *decoder, count_only);
    warnings_ = std::move(decoder->warnings);
}

std::vector<float> AudioReader::column(std::size_t channel) const {
    if (channel >= channels_) {
        throw std::out_of_range("no channel " + std::to_string(channel) + " in " + path_);
    }
    return std::move(read_channels(channel, 1)[0]);
}

std::vector<std::vector<float>> AudioReader::columns() const { return read_channels(0, channels_); }

std::vector<std::vector<float>> AudioReader::read_channels(std::size_t first, std::size_t count) const {
    std::vector<std::vector<float>> out;
    out.reserve(count);
    for (std::size_t c = 0; c < count; ++c) out.push_back(new_column(frames_));

    // Each pass opens the file afresh rather than seeking back, so that every pass decodes
    // exactly as the first did, whatever seeking means in the file's format.
    const std::unique_ptr<Decoder> decoder = open_decoder(path_, Pass::again);
    const auto changed = [this] { fail(path_, "it changed while it was read"); };
    if (decoder->rate != sample_rate_ || decoder->channels != channels_) changed();
    const auto frames = static_cast<std::size_t>(frames_);
    const auto keep = [&](std::span<const float> block, std::size_t at, std::size_t got) {
        if (got > frames - at) changed();
        for (std::size_t c = 0; c < count; ++c) {
            float* dst = out[c].data() + at;
            const float* src = block.data() + first + c;
            for (std::size_t f = 0; f < got; ++f) dst[f] = src[f * channels_];
        }
    };
    const std::int64_t read = read_blocks(path_, *decoder, keep);
    if (read != frames_) changed();
    return out;
}

}  // namespace veltrosan::audio
