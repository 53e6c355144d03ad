// Speaker diarization of one channel with two ONNX models: the DIARIZATION_ONNX settings group, the
// model sessions, the voiced phrases of the local speakers of every 10-second window, their voice
// embeddings, the clustering of those into speakers and the final speaker turns.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cpus.hpp"
#include "core/value.hpp"

namespace veltrosan::diarization {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 160000;  // 10 s
inline constexpr std::size_t kWindowFrames = 589;      // segmentation frames per window
inline constexpr std::size_t kClasses = 7;             // none, 3 speakers alone, 3 pairs
// Seconds per segmentation frame: the double nearest to 10 / 589.
inline constexpr double resolucao_frame = 0.01697792869269949;

// One float32 tensor as a model gives it back.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// What the diarization needs of a model: the name of its first input and a run that feeds one
// float32 tensor under that name and returns every output. A session handed to the diarization
// together with a job queue that has worker threads must allow runs from several threads at once.
class ModelSession {
public:
    virtual ~ModelSession() = default;
    virtual const std::string& input_name() const = 0;
    virtual std::vector<Tensor> run(std::span<const float> data, const std::vector<std::int64_t>& shape) = 0;
};

// An ONNX Runtime inference session over a model file; runs may come from several threads at once.
class OnnxSession final : public ModelSession {
public:
    OnnxSession(const std::string& path, const Ort::SessionOptions& options);
    const std::string& input_name() const override { return input_name_; }
    std::vector<Tensor> run(std::span<const float> data, const std::vector<std::int64_t>& shape) override;
    // Throws std::runtime_error naming `what` unless the first input is float32 with `shape`
    // (a dynamic axis matches any length).
    void require_input(const std::vector<std::int64_t>& shape, const std::string& what) const;

private:
    Ort::Session session_;
    std::string input_name_;
    std::vector<std::string> output_names_;
};

struct ModelSessions {
    OnnxSession segmentation;
    OnnxSession embedding;
};

// The models directory does not exist.
class ModelsNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Validates the DIARIZATION_ONNX group of the whole configuration and returns it with every key
// present, in schema order. A rejected value, or a setting the analysis cannot work with (a window
// step below one sample, a negative minimum duration, a cluster count that is no positive integer,
// a metric other than cosine or a linkage other than average), ends the run with code 7.
Value getmodeldiarization_onnx(const Value& config);

// Opens the segmentation and the embedding sessions named by the validated group, with all graph
// optimisations and the configured providers (an unavailable one is skipped with a warning, the CPU
// being the fallback). Each run of a session works on the thread that calls it, without runtime
// threads of its own: the diarization runs windows and phrases side by side instead. Throws
// ModelsNotFound when the models directory is missing; ONNX Runtime's own failures pass through.
ModelSessions loadmodelonnx(const Value& confmodels);

// A voiced phrase of one local speaker inside one window.
struct VoicePhrase {
    std::span<const float> trecho_10s;  // the whole window, valid during the receiver call only
    double segundos_inicio_real;        // start in the channel, seconds
    double segundos_fim_real;           // time of the phrase's last frame, seconds
    std::vector<double> mascara_embedding;  // 589 frame weights, 0.0 outside the phrase
};
using PhraseReceiver = std::function<void(const VoicePhrase&)>;

// Runs the segmentation over the 10-second windows of `waveform` (16 kHz mono) and hands every phrase
// to `receiver`, on the calling thread, in window, local-speaker and time order. Returns, per global
// frame, how many windows cover it. A channel shorter than one window is analysed as one zero-padded
// window. With `jobs`, windows ahead of the one being cut are segmented on its workers.
std::vector<double> voicephrases_onnx(std::span<const float> waveform, const Value& confmodels,
                                      ModelSession& sessao_seg, const PhraseReceiver& receiver,
                                      JobQueue* jobs = nullptr);

struct Diarization {
    Value cronologia_final;  // list of {start, end, speaker} maps sorted by start
    Value banco_perfis_voz;  // map label text -> mean embedding (list of numbers)
};

// The diarization of one channel with sessions already open. With `jobs`, the segmentation windows
// and the phrases' embeddings run on its workers; the result is the same as without.
Diarization diarize_channel(std::span<const float> waveform, const Value& confmodels,
                            ModelSession& sessao_seg, ModelSession& sessao_emb, JobQueue* jobs = nullptr);

// Opens the sessions for this channel, diarizes it on as many workers as the process may use CPUs,
// and releases them.
Diarization diarization_onnx(std::span<const float> waveform, const Value& confmodels);

}  // namespace veltrosan::diarization
