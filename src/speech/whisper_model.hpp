// The Whisper speech model on ONNX Runtime: loading by size name from the local models folder (nothing
// is ever downloaded), the engine's capability queries, and transcription of a recording in 30-second
// windows with prompts, timestamps, temperature fallback and silence skipping.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "speech/speech_model.hpp"

namespace veltrosan::speech {

// Where model folders live unless the `download_root` option names another place: the same models
// directory as the diarization models. A size X lives in <models>/whisper/X/ as X-encoder.onnx,
// X-decoder.onnx (optionally X-encoder.int8.onnx, X-decoder.int8.onnx) and X-tokens.txt.
inline constexpr const char* kDefaultModelsDirectory = "/var/opt/veltrosan/models";

// Compute types usable on "cpu" or "cuda"; empty for "cuda" when no CUDA device can be used.
// Throws std::invalid_argument for any other device name.
std::vector<std::string> get_supported_compute_types(const std::string& device);
// Number of CUDA devices ONNX Runtime can use here (0 without the CUDA execution provider).
int get_cuda_device_count();

// Loads the model of a size name ("tiny", "small", "large-v3", ...) with the named options `device`
// ("cpu", "cuda", "auto"), `device_index`, `compute_type`, `cpu_threads` (0 or less, down to -2^31:
// one per CPU the process may use), `download_root` (the models directory) and `local_files_only`. An
// unknown size or option, a bad value, missing files or an unusable device throw std::invalid_argument
// or std::runtime_error with a message naming the cause.
std::unique_ptr<SpeechModel> load_whisper_model(const std::string& size, const Value& options);

// The options of a transcription, read as transcribe() reads them before it looks at the model or the
// audio: throws the std::invalid_argument that transcribe() would throw for any of them, so that a
// caller can refuse a bad one before work it would waste. What only a loaded model can judge (whether
// it knows the language code, whether it translates) is left to its check_options() and transcribe().
void check_transcription_options(const Value& options);
// The model's options that hold numbers (cpu_threads, num_workers, device_index), checked as
// load_whisper_model() checks them: throws the std::invalid_argument it would throw for one of them
// and leaves every other option to it.
void check_model_numbers(const Value& options);

}  // namespace veltrosan::speech
