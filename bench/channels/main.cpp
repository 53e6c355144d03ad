// Time of the channel correlation and the crosstalk attenuation per hour of two-channel 16 kHz
// audio, beside the time of one plain copy of the same audio (the memory-bound floor).
// Usage: bench_channels [hours]   (default 1; best of three runs each)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "audio/channels.hpp"
#include "console/printplus.hpp"

namespace {

using Channels = std::vector<std::vector<float>>;

// A two-party call: the parties take turns of 3 s talk and 2 s of near silence, and in every
// other turn channel 0 leaks into channel 1 at 5 % of its level.
Channels make_call(std::size_t samples) {
    Channels call(2, std::vector<float>(samples));
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(state >> 40) / 16777216.0f * 2.0f - 1.0f;
    };
    const std::size_t turn = 5 * 16000;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t t = i / turn;
        const bool talking = i % turn < 3 * 16000;
        const float floor0 = 0.00001f * uniform();
        const float floor1 = 0.00001f * uniform();
        const float voice = 0.3f * uniform();
        if (t % 2 == 0) {
            call[0][i] = talking ? voice : floor0;
            call[1][i] = (t % 4 == 0 && talking) ? 0.05f * voice + floor1 : floor1;
        } else {
            call[0][i] = floor0;
            call[1][i] = talking ? voice : floor1;
        }
    }
    return call;
}

struct Timing {
    double cpu = 1e300;
    double wall = 1e300;
};

Timing best_of_three(const std::function<void()>& work) {
    Timing best;
    for (int run = 0; run < 3; ++run) {
        const std::clock_t c0 = std::clock();
        const auto w0 = std::chrono::steady_clock::now();
        work();
        const auto w1 = std::chrono::steady_clock::now();
        const std::clock_t c1 = std::clock();
        best.cpu = std::min(best.cpu, static_cast<double>(c1 - c0) / CLOCKS_PER_SEC);
        best.wall = std::min(best.wall, std::chrono::duration<double>(w1 - w0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(hours > 0.0)) {
        std::fprintf(stderr, "usage: bench_channels [hours > 0]\n");
        return 2;
    }
    const auto samples = static_cast<std::size_t>(hours * 3600.0 * 16000.0);
    const Channels call = make_call(samples);
    std::printf("audio: %.2f h, 2 channels, 16000 Hz, %zu samples per channel\n", hours, samples);

    // Read back from the copy, so that it is made.
    volatile float sink = 0.0f;
    const Timing copy = best_of_three([&] {
        const Channels again = call;
        sink = again[1][samples / 2];
    });
    veltrosan::List records;
    const Timing correlation = best_of_three(
        [&] { records = veltrosan::audio::dochannelcorrelation(call, 16000, 5.0, 0.65, 0.0001, 0.15); });
    veltrosan::console_flush();
    veltrosan::audio::CrosstalkResult cleaned;
    const Timing crosstalk = best_of_three(
        [&] { cleaned = veltrosan::audio::crosstalkremover(call, 100, 0.0001, 0.15, 0.65, 16000); });

    auto report = [&](const char* name, const Timing& t) {
        std::printf("%-22s %7.3f s CPU, %7.3f s wall per hour of audio (%5.1f x one copy)\n", name,
                    t.cpu / hours, t.wall / hours, t.cpu / copy.cpu);
    };
    report("copy of the audio", copy);
    report("dochannelcorrelation", correlation);
    report("crosstalkremover", crosstalk);
    std::printf("record: %s\n", records.empty() ? "none" : records[0].str().c_str());
    std::printf("attenuated windows:");
    for (const auto& c : cleaned.workdone)
        std::printf(" channel %zu: %lld", c.channel, static_cast<long long>(c.count));
    std::printf("\n");
    return 0;
}
