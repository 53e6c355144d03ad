// Shared fixtures of the speech tests: the tiny generated models and simple test signals.
#pragma once

#include <string>
#include <vector>

namespace veltrosan::testing {

// The folder holding whisper/<size>/ for every generated test model; made once per test program.
const std::string& whisper_models_root();
// Runs the generator script with the given arguments; fails the test on a non-zero exit.
void run_model_generator(const std::vector<std::string>& args);

// A 440 Hz sine of the given amplitude, or silence when amplitude is 0.
std::vector<float> tone(double seconds, double amplitude);

}  // namespace veltrosan::testing
