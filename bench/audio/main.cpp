// Loading plus resampling to 16000 Hz of whole recordings, as the audio stage does it.
// Usage: bench_audio make DIR      writes the benchmark recordings (16-bit WAV) into DIR
//        bench_audio run FILE      reads FILE, resamples every column and prints
//                                  "frames channels rows wall_s cpu_s peak_mb"
// bench/audio/run_bench.py runs it side by side with SciPy's signal.resample on the same files.
#include <sndfile.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "audio/audioio.hpp"
#include "audio/resample.hpp"

namespace {

// A call-like signal: two tones and noise, different per channel, written a block at a time.
bool make_file(const std::string& path, std::int64_t frames, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    const std::int64_t block = 1 << 16;
    std::vector<short> buf(static_cast<std::size_t>(block * channels));
    for (std::int64_t start = 0; start < frames; start += block) {
        const std::int64_t count = std::min(block, frames - start);
        for (std::int64_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(start + i) / rate;
            for (int c = 0; c < channels; ++c) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                const double noise = static_cast<double>(state >> 40) / 16777216.0 - 0.5;
                const double v = 0.3 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) +
                                 0.1 * std::sin(2 * M_PI * 3100.0 * t) + 0.05 * noise;
                buf[static_cast<std::size_t>(i * channels + c)] = static_cast<short>(std::lround(v * 32767.0));
            }
        }
        sf_writef_short(f, buf.data(), count);
    }
    sf_close(f);
    return true;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "make") == 0) {
        const std::string dir = argv[2];
        // Ten minutes at 44.1 kHz (a smooth length), the largest prime below it, a length with a
        // medium prime factor like most recordings (26460004 = 4 * 173 * 38237), one hour of stereo.
        const bool ok = make_file(dir + "/mono_10min.wav", 26460000, 1, 44100) &&
                        make_file(dir + "/mono_10min_prime.wav", 26459999, 1, 44100) &&
                        make_file(dir + "/mono_10min_typical.wav", 26460004, 1, 44100) &&
                        make_file(dir + "/stereo_1h.wav", 158760000, 2, 44100);
        return ok ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "run") == 0) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        // One channel read and resampled before the next, as the audio stage does it.
        const veltrosan::audio::AudioReader reader(argv[2]);
        const std::int64_t frames = reader.frames();
        const auto rows =
            static_cast<std::size_t>(static_cast<double>(frames) * (16000.0 / reader.sample_rate()));
        std::vector<std::vector<float>> columns;
        for (std::size_t c = 0; c < reader.channels(); ++c) {
            columns.push_back(veltrosan::audio::resample(reader.column(c), rows));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        std::printf("%lld %zu %zu %.2f %.2f %.0f\n", static_cast<long long>(frames), columns.size(), rows,
                    wall, cpu_seconds() - c0, peak_mb());
        return 0;
    }
    std::fprintf(stderr, "usage: bench_audio make DIR | bench_audio run FILE\n");
    return 2;
}
