// Test support: writes generated audio as a file through libsndfile.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrosan::testing {

// Writes columns (one per channel, equal lengths) at `rate` in `format` (SF_FORMAT_WAV |
// SF_FORMAT_PCM_16 by default). 16-bit samples are stored as round(v * 32768) limited to the
// 16-bit range, so that a value k / 32768 reads back exactly as libsndfile scales it.
inline void write_wav(const std::string& path, const std::vector<std::vector<float>>& columns, int rate,
                      int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(columns.size());
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    const bool pcm16 = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (pcm16) sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    const std::size_t frames = columns.empty() ? 0 : columns[0].size();
    std::vector<float> interleaved(frames * columns.size());
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const float v = columns[c][i];
            interleaved[i * columns.size() + c] =
                pcm16 ? std::clamp(std::round(v * 32768.0f), -32768.0f, 32767.0f) : v;
        }
    }
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

// The samples of `columns` (values on the 16-bit grid) interleaved as 16-bit integers, as an
// encoder of integer samples takes them.
template <typename Int>
std::vector<Int> interleaved_pcm16(const std::vector<std::vector<float>>& columns) {
    const std::size_t channels = columns.size(), frames = columns.empty() ? 0 : columns[0].size();
    std::vector<Int> interleaved(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            interleaved[i * channels + c] =
                static_cast<Int>(std::clamp(std::lround(columns[c][i] * 32768.0f), -32768L, 32767L));
        }
    }
    return interleaved;
}

// `seconds` at 16 kHz in two channels, a tone in noise of `noise` peak to peak on each, on the
// 16-bit grid; `seed` picks the noise.
inline std::vector<std::vector<float>> tone_in_noise(int seconds, double noise, std::uint64_t seed) {
    std::vector<std::vector<float>> call(2, std::vector<float>(static_cast<std::size_t>(seconds) * 16000));
    std::uint64_t state = seed;
    for (std::size_t c = 0; c < call.size(); ++c) {
        for (std::size_t i = 0; i < call[c].size(); ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double n = static_cast<double>(state >> 40) / 16777216.0 - 0.5;
            const double v = 0.3 * std::sin(0.03 * static_cast<double>(i * (c + 1))) + noise * n;
            call[c][i] = static_cast<float>(std::round(v * 32768.0) / 32768.0);
        }
    }
    return call;
}

// Overwrites the total sample count of a FLAC file's STREAMINFO block (36 bits, 0 for unknown), as
// a damaged or streamed file announces it. libsndfile writes STREAMINFO as the first block.
inline void announce_flac_frames(const std::string& path, std::uint64_t frames) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    char head[26];
    if (!f.read(head, sizeof head) || std::string(head, 4) != "fLaC" || (head[4] & 0x7f) != 0) {
        throw std::runtime_error(path + " does not start with a FLAC STREAMINFO block");
    }
    // Bytes 18 to 25: the low 4 bits of byte 21 and bytes 22 to 25 hold the count, big-endian.
    head[21] = static_cast<char>((static_cast<unsigned char>(head[21]) & 0xf0) | ((frames >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i) head[22 + i] = static_cast<char>((frames >> (24 - 8 * i)) & 0xff);
    f.seekp(21);
    f.write(head + 21, 5);
    if (!f) throw std::runtime_error("cannot patch " + path);
}

}  // namespace veltrosan::testing
