#include "audio/audioio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "audio/fft.hpp"

namespace veltrosan::audio {
namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

[[noreturn]] void fail(const std::string& path, const char* reason) {
    throw std::runtime_error("cannot read audio file " + path + ": " + reason);
}

}  // namespace

AudioFile readaudio(const std::string& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) fail(path, sf_strerror(nullptr));
    sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

    AudioFile audio;
    audio.sample_rate = info.samplerate;
    const auto channels = static_cast<std::size_t>(info.channels);
    audio.columns.resize(channels);
    // The announced frame count sizes the columns; a file that ends early keeps what it held, and
    // one that holds more grows them.
    std::size_t frames = static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0));
    for (auto& column : audio.columns) {
        column.reserve(frames);
        advise_huge_pages(column.data(), frames * sizeof(float));
        column.resize(frames);
    }

    // Interleaved frames are read a block at a time and spread over the columns, so that the file
    // is never held twice.
    constexpr sf_count_t kBlockFrames = 1 << 16;
    std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * channels);
    std::size_t done = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
        if (got <= 0) break;
        const auto count = static_cast<std::size_t>(got);
        if (done + count > frames) {
            frames = done + count;
            for (auto& column : audio.columns) column.resize(frames);
        }
        for (std::size_t c = 0; c < channels; ++c) {
            float* dst = audio.columns[c].data() + done;
            for (std::size_t f = 0; f < count; ++f) dst[f] = block[f * channels + c];
        }
        done += count;
    }
    for (auto& column : audio.columns) column.resize(done);
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) fail(path, sf_strerror(file.get()));
    return audio;
}

}  // namespace veltrosan::audio
