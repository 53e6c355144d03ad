// The Whisper encoder and decoder sessions on ONNX Runtime and the decoding of one 30-second
// window: prompt pass, language detection, greedy, beam and sampled decoding under Whisper's logit
// rules (suppressed tokens, blank start, paired and monotonic timestamps).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "speech/decoder_buffers.hpp"

namespace veltrosan::speech {

// What the encoder's metadata says about the model.
struct WhisperConfig {
    int n_mels = 80;
    int n_text_layer = 0;
    int n_text_ctx = 448;
    int n_text_state = 0;
    int n_vocab = 0;
    std::int64_t sot = 0;
    std::int64_t eot = 0;
    std::int64_t sot_prev = 0;
    std::int64_t sot_lm = -1;
    std::int64_t no_timestamps = 0;
    std::int64_t no_speech = -1;
    std::int64_t translate = -1;
    std::int64_t transcribe = -1;
    std::int64_t timestamp_begin = 0;  // the first timestamp token, right after no_timestamps
    bool multilingual = false;
    std::vector<std::int64_t> language_tokens;
    std::vector<std::string> language_codes;
    std::vector<std::int64_t> non_speech_tokens;
};

struct EngineOptions {
    bool cuda = false;
    int device_index = 0;
    // Threads of each session's pool, the calling thread's included; runs side by side share them.
    // 0: one per CPU the process may use.
    int run_threads = 0;
};

class WhisperEngine {
public:
    // Opens both sessions and reads the metadata; throws std::runtime_error on a file or format fault.
    // The sessions may run from several threads at once, each decoding with buffers of its own.
    WhisperEngine(const std::string& encoder_path, const std::string& decoder_path, const EngineOptions& options);
    ~WhisperEngine();
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    const WhisperConfig& config() const { return config_; }
    // Frames the encoder takes per window.
    std::int64_t input_frames() const { return input_frames_; }

    // One thread's decoding buffers, lent by the engine: the buffers of an earlier lease when one
    // was given back, so their memory is allocated once per model, not per window or turn.
    class Lease {
    public:
        Lease(WhisperEngine& engine, std::unique_ptr<DecoderBuffers> buffers);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        DecoderBuffers& operator*() { return *buffers_; }

    private:
        WhisperEngine& engine_;
        std::unique_ptr<DecoderBuffers> buffers_;
    };
    Lease lend_buffers();

    // `mel` is [n_mels][input_frames()]; the window's keys and values stay in `buffers`.
    EncodedWindow encode(const std::vector<float>& mel, DecoderBuffers& buffers);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    WhisperConfig config_;
    std::int64_t input_frames_ = 3000;
};

// The transcription options' reader keeps them in the ranges decoding can hold: 1 to 16 hypotheses,
// a patience above 0 and at most 448, a first timestamp index from 0 to 1500.
struct DecodeOptions {
    int beam_size = 1;
    int best_of = 1;
    double patience = 1.0;
    double length_penalty = 1.0;  // the score is the sum of log-probabilities over length^penalty
    double temperature = 0.0;
    bool suppress_blank = true;
    std::vector<std::int64_t> suppress_tokens;  // already expanded (no -1)
    std::vector<std::int64_t> blank_tokens;     // the tokens of " ", suppressed at the first step
    bool without_timestamps = false;
    std::optional<int> max_initial_timestamp_index;  // in timestamp steps of 0.02 s
    std::optional<int> max_new_tokens;
};

// The decoder's state after the prompt of a window: kept so that every attempt of the window (each
// temperature) starts from it without running the prompt again.
struct PromptState;

struct DecodeResult {
    std::vector<std::int64_t> tokens;  // generated tokens without the end token
    double sum_logprob = 0.0;          // including the end token when one was generated
};

class WindowDecoder {
public:
    // Runs the prompt through the decoder once, with the buffers that hold the window.
    WindowDecoder(WhisperEngine& engine, DecoderBuffers& buffers, const EncodedWindow& window,
                  const std::vector<std::int64_t>& prompt);
    ~WindowDecoder();
    WindowDecoder(const WindowDecoder&) = delete;
    WindowDecoder& operator=(const WindowDecoder&) = delete;

    // Probability of the no-speech token at the start-of-transcript position (0 when the model has
    // none or the prompt holds no start of transcript).
    double no_speech_prob() const { return no_speech_prob_; }
    DecodeResult decode(const DecodeOptions& options, std::mt19937_64& rng);

private:
    WhisperEngine& engine_;
    DecoderBuffers& buffers_;
    EncodedWindow window_;
    std::unique_ptr<PromptState> prompt_;
    double no_speech_prob_ = 0.0;
};

// Language of a window: the start-of-transcript token alone, softmax over the language tokens.
// Returns the index into config().language_tokens and its probability.
std::pair<std::size_t, double> detect_language(WhisperEngine& engine, DecoderBuffers& buffers,
                                               const EncodedWindow& window);

}  // namespace veltrosan::speech
