#include "audio/audioio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/fft.hpp"

namespace veltrosan::audio {
namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw std::runtime_error("cannot read audio file " + path + ": " + reason);
}

Sndfile open(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    Sndfile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) fail(path, sf_strerror(nullptr));
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return file;
}

bool finite(float s) { return (std::bit_cast<std::uint32_t>(s) & 0x7f800000u) != 0x7f800000u; }

// Reads the rest of `file` a block of interleaved frames at a time; take(block, first frame,
// frames) receives each block whose samples are all finite numbers. Returns the frames read.
template <typename Take>
std::int64_t read_blocks(const std::string& path, SNDFILE* file, std::size_t channels, Take&& take) {
    // Blocks of a fixed sample count, so that a file of many channels needs no larger buffer.
    const std::size_t block_frames = std::max<std::size_t>(1, (std::size_t{1} << 17) / channels);
    std::vector<float> block(block_frames * channels);
    std::int64_t done = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file, block.data(), static_cast<sf_count_t>(block_frames));
        if (got <= 0) break;
        const auto count = static_cast<std::size_t>(got);
        const std::span<const float> samples(block.data(), count * channels);
        bool all_finite = true;
        for (float s : samples) all_finite &= finite(s);
        if (!all_finite) {
            const auto at = static_cast<std::size_t>(
                std::find_if_not(samples.begin(), samples.end(), finite) - samples.begin());
            const std::int64_t frame = done + static_cast<std::int64_t>(at / channels);
            throw std::runtime_error("audio file " + path + " holds a sample that is not a finite number " +
                                     "(NaN or infinite) in channel " + std::to_string(at % channels) +
                                     " at frame " + std::to_string(frame));
        }
        take(samples, static_cast<std::size_t>(done), count);
        done += got;
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) fail(path, sf_strerror(file));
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
    SF_INFO info;
    const Sndfile file = open(path_, info);
    sample_rate_ = info.samplerate;
    channels_ = static_cast<std::size_t>(info.channels);
    const auto count_only = [](std::span<const float>, std::size_t, std::size_t) {};
    frames_ = read_blocks(path_, file.get(), channels_, count_only);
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
    SF_INFO info;
    const Sndfile file = open(path_, info);
    const auto changed = [this] { fail(path_, "it changed while it was read"); };
    if (info.samplerate != sample_rate_ || static_cast<std::size_t>(info.channels) != channels_) changed();
    const auto frames = static_cast<std::size_t>(frames_);
    const auto keep = [&](std::span<const float> block, std::size_t at, std::size_t got) {
        if (got > frames - at) changed();
        for (std::size_t c = 0; c < count; ++c) {
            float* dst = out[c].data() + at;
            const float* src = block.data() + first + c;
            for (std::size_t f = 0; f < got; ++f) dst[f] = src[f * channels_];
        }
    };
    const std::int64_t read = read_blocks(path_, file.get(), channels_, keep);
    if (read != frames_) changed();
    return out;
}

}  // namespace veltrosan::audio
