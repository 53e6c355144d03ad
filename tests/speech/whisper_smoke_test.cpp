// A real Whisper model on generated speech. Runs only where a models directory is named by
// VELTROSAN_TEST_WHISPER (holding whisper/<size>/, the size from VELTROSAN_TEST_WHISPER_SIZE,
// default "tiny") and espeak-ng is installed.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "speech/whisper_model.hpp"
#include "support/process.hpp"

namespace veltrosan::speech {
namespace {

// Tries three fixed directories in order and returns the first executable path; the empty string
// means none was found, and the test then skips.
std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Reads a mono WAV file and brings it to 16 kHz by linear interpolation (enough for a smoke test).
std::vector<float> read_16k(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    // The buffer is interleaved, so it holds frames times channels samples.
    std::vector<float> in(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, in.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(static_cast<std::size_t>(info.frames));
    // Keeps only the first channel of each frame, so the read works on multichannel files too.
    for (sf_count_t i = 0; i < info.frames; ++i) mono[i] = in[static_cast<std::size_t>(i * info.channels)];
    // Input samples per output sample: a 22050 Hz file gives a step of about 1.378.
    const double step = static_cast<double>(info.samplerate) / 16000.0;
    std::vector<float> out;
    // Stopping while pos + 1 is still below the size keeps mono[i + 1] in range. Example: at pos
    // 1.378, i is 1 and frac is 0.378, so the output is 0.622 * mono[1] + 0.378 * mono[2].
    for (double pos = 0.0; pos + 1.0 < static_cast<double>(mono.size()); pos += step) {
        const auto i = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(i);
        out.push_back(static_cast<float>(mono[i] * (1.0 - frac) + mono[i + 1] * frac));
    }
    return out;
}

TEST(WhisperSmoke, TranscribesGeneratedSpeechWithARealModel) {
    const char* root = std::getenv("VELTROSAN_TEST_WHISPER");
    if (root == nullptr || *root == '\0') GTEST_SKIP() << "set VELTROSAN_TEST_WHISPER to a models directory to run";
    const std::string espeak = find_program("espeak-ng");
    if (espeak.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    const char* size_env = std::getenv("VELTROSAN_TEST_WHISPER_SIZE");
    // An unset or empty size falls back to "tiny".
    const std::string size = size_env != nullptr && *size_env != '\0' ? size_env : "tiny";

    testing::TempDir dir;
    // espeak-ng's sound library would otherwise leave a runtime folder under /tmp.
    const auto r = testing::run_process(
        {espeak, "-v", "en", "-s", "140", "-w", dir.file("speech.wav"), "The weather is nice today. Thank you very much."},
        {.cwd = {}, .env = {"PULSE_RUNTIME_PATH=" + dir.path()}});
    // A nonzero exit status from espeak-ng fails the test and prints its stderr.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<float> audio = read_16k(dir.file("speech.wav"));
    // More than 16000 samples means more than one second of speech at 16 kHz.
    ASSERT_GT(audio.size(), 16000u);

    auto model = load_whisper_model(size, Value::map({{"device", "cpu"}, {"compute_type", "int8"}, {"download_root", root}}));
    const Transcription t = model->transcribe(audio, Value::map({{"beam_size", 5}, {"word_timestamps", true}}));
    ASSERT_FALSE(t.segments.empty());
    std::string text;
    for (const Segment& s : t.segments) text += s.text;
    // Lower-casing makes the word checks ignore capitalization.
    const std::string lower = unicode::lower(text);
    EXPECT_NE(lower.find("weather"), std::string::npos) << text;
    EXPECT_NE(lower.find("thank"), std::string::npos) << text;
    // The language check is skipped for sizes whose name contains ".en".
    if (size.find(".en") == std::string::npos) {
        EXPECT_EQ(t.info.language, "en");
    }
    // The last segment must end within the audio; for example, 40000 samples last 2.5 s.
    EXPECT_LE(t.segments.back().end, static_cast<double>(audio.size()) / 16000.0);
}

}  // namespace
}  // namespace veltrosan::speech
