/*
 * Checks the log-mel features against a reference and pins down how they behave. The reference
 * comes from the Python generator script's "logmel" command, which is fed the same samples as raw
 * floats. The tests cover several things: the frame count, the values to within 1e-4, and that
 * splitting the work across threads gives results equal to the last bit. They also check that one
 * permitted CPU keeps the work on the calling thread, that silence sits at a fixed floor, and that
 * copy_mel_window pads with zeros and refuses out-of-range windows.
 */
#include "speech/whisper_features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

#include "speech/whisper_helpers.hpp"
#include "support/cputime.hpp"
#include "support/process.hpp"
#include "support/threads.hpp"

namespace veltrosan::speech {
namespace {

// A deterministic mix of a chirp, a tone burst and noise.
std::vector<float> test_signal(std::size_t n, double loudness) {
    std::vector<float> x(n);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // A linear congruential step; the unsigned 32-bit arithmetic wraps, so the sequence is the
        // same on every run.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits over 2^24 give a value in [0, 1). Shifting and scaling turns this into
        // noise within ±0.01.
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        const double t = static_cast<double>(i) / kSampleRate;
        const double chirp = 0.3 * std::sin(2.0 * std::numbers::pi * (200.0 + 1500.0 * t) * t);
        // The 3000 Hz burst is on for 4000 samples, off for the next 4000, and so on.
        const double burst = (i / 4000) % 2 == 0 ? 0.2 * std::sin(2.0 * std::numbers::pi * 3000.0 * t) : 0.0;
        x[i] = static_cast<float>(loudness * (chirp + burst + noise));
    }
    return x;
}

std::vector<float> reference(const std::vector<float>& audio, int n_mels) {
    testing::TempDir dir;
    {
        std::ofstream out(dir.file("audio.f32"), std::ios::binary);
        // Writes the samples as raw 4-byte floats with no header, the form the script reads back.
        out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * 4));
    }
    testing::run_model_generator({"logmel", dir.file("audio.f32"), std::to_string(n_mels), dir.file("mel.f32")});
    // Opening at the end makes tellg the file's size in bytes; a quarter of that is the float
    // count.
    std::ifstream in(dir.file("mel.f32"), std::ios::binary | std::ios::ate);
    std::vector<float> mel(static_cast<std::size_t>(in.tellg()) / 4);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(mel.data()), static_cast<std::streamsize>(mel.size() * 4));
    return mel;
}

TEST(WhisperFeatures, MatchTheNumpyReference) {
    struct Case {
        std::string name;
        std::vector<float> audio;
        int n_mels;
    };
    std::vector<float> loud_then_quiet = test_signal(16000, 1.0);
    const auto quiet = test_signal(8000, 1e-4);
    loud_then_quiet.insert(loud_then_quiet.end(), quiet.begin(), quiet.end());
    const std::vector<Case> cases = {
        {"mixed 80", test_signal(21937, 1.0), 80},
        {"mixed 128", test_signal(21937, 1.0), 128},
        {"shorter than the window", test_signal(250, 1.0), 80},
        {"loud then quiet", loud_then_quiet, 80},
        {"silence", std::vector<float>(4000, 0.0f), 80},
        {"less than a frame", test_signal(150, 1.0), 80},
    };
    for (const Case& c : cases) {
        const LogMel mel = log_mel_spectrogram(c.audio, c.n_mels);
        EXPECT_EQ(mel.n_mels, c.n_mels);
        // Partial frames are dropped: 250 samples give 1 frame at the 160-sample hop implied
        // below, and 150 samples give none.
        EXPECT_EQ(mel.n_frames, static_cast<std::int64_t>(c.audio.size()) / kHopLength) << c.name;
        const std::vector<float> want = reference(c.audio, c.n_mels);
        ASSERT_EQ(mel.values.size(), want.size()) << c.name;
        double worst = 0.0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // The largest absolute difference over every value is what must stay under the
            // tolerance.
            worst = std::max(worst, std::abs(static_cast<double>(mel.values[i]) - want[i]));
        }
        EXPECT_LT(worst, 1e-4) << c.name;
    }
}

TEST(WhisperFeatures, ThreadsSplitTheWorkWithoutChangingIt) {
    // Two minutes and a bit: enough frames for several threads, with a loud part in the last share
    // so that the floor comes from another thread than most frames.
    std::vector<float> audio = test_signal(16000 * 125, 0.01);
    // The last 16000 samples are scaled by 50, raising that stretch from 0.01 to 0.5.
    for (std::size_t i = audio.size() - 16000; i < audio.size(); ++i) audio[i] *= 50.0f;
    const LogMel one = log_mel_spectrogram(audio, 80, 1);
    const LogMel four = log_mel_spectrogram(audio, 80, 4);
    ASSERT_EQ(one.n_frames, four.n_frames);
    // This compares exactly rather than within a tolerance, so the thread split must not change
    // any value.
    EXPECT_TRUE(one.values == four.values);
}

TEST(WhisperFeatures, ThreadsKeepToTheCpusTheProcessMayUse) {
    const std::vector<float> audio = test_signal(16000 * 125, 0.3);  // frames enough for two threads
    testing::ConfineToCpus one(1);
    const testing::CpuSeconds spent =
        testing::thread_and_process_cpu_seconds([&] { log_mel_spectrogram(audio, 80); });
    // One CPU: the calling thread does the work; a thread of its own would have done its share.
    EXPECT_GT(spent.thread, 0.9 * spent.process) << spent.thread << " s of " << spent.process << " s";
}

TEST(WhisperFeatures, SilenceSitsAtTheFloor) {
    // 1600 samples at a 160-sample hop give 10 frames.
    const LogMel mel = log_mel_spectrogram(std::vector<float>(1600, 0.0f), 80);
    ASSERT_EQ(mel.n_frames, 10);
    for (float v : mel.values) EXPECT_FLOAT_EQ(v, -1.5f);  // (log10(1e-10) + 4) / 4
    EXPECT_THROW(log_mel_spectrogram(std::vector<float>(1600, 0.0f), 64), std::invalid_argument);
}

TEST(WhisperFeatures, WindowsArePaddedWithZeros) {
    const LogMel mel = log_mel_spectrogram(test_signal(16000, 1.0), 80);
    std::vector<float> window(80 * 120, 7.0f);
    // The window starts filled with 7, so the zeros after the 40 copied frames must have been
    // written by the call.
    copy_mel_window(mel, 50, 40, 120, window.data());
    for (int m : {0, 41, 79}) {
        for (int t = 0; t < 40; ++t) EXPECT_EQ(window[m * 120 + t], mel.at(m, 50 + t));
        for (int t = 40; t < 120; ++t) EXPECT_EQ(window[m * 120 + t], 0.0f);
    }
    // Frames 90 to 109 run past the 100 frames that 16000 samples give.
    EXPECT_THROW(copy_mel_window(mel, 90, 20, 120, window.data()), std::out_of_range);
    // 130 frames exceed both the 120-column window and the 100 frames available.
    EXPECT_THROW(copy_mel_window(mel, 0, 130, 120, window.data()), std::out_of_range);
}

}  // namespace
}  // namespace veltrosan::speech
