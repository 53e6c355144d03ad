/*
 * Holds helpers the speech tests share. run_model_generator runs the Python generator script and
 * fails the test on a non-zero exit. whisper_models_root uses it to build the test models once
 * into a temporary folder that it keeps for later calls. tone makes a 440 Hz sine sampled at 16
 * kHz.
 */
#include "speech/whisper_helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "support/process.hpp"

namespace veltrosan::testing {

void run_model_generator(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/speech/make_whisper_models.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    // ASSERT_EQ returns only from this helper, so callers carry on after a failure unless they
    // check.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

const std::string& whisper_models_root() {
    // Being static, the folder and the models in it last until the program ends, and later calls
    // reuse them.
    static std::unique_ptr<TempDir> dir;
    if (!dir) {
        dir = std::make_unique<TempDir>();
        run_model_generator({"models", dir->path()});
    }
    return dir->path();
}

std::vector<float> tone(double seconds, double amplitude) {
    // 16000 samples per second, truncated: 0.6 s gives 9600 samples.
    const auto n = static_cast<std::size_t>(seconds * 16000.0);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
    }
    return out;
}

}  // namespace veltrosan::testing
