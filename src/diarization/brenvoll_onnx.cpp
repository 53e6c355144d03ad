#include "diarization/brenvoll_onnx.hpp"

#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <utility>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "core/memory.hpp"
#include "core/numtext.hpp"
#include "core/onnx_env.hpp"
#include "diarization/clustering.hpp"

namespace veltrosan::diarization {

namespace {

constexpr const char* kGroup = "DIARIZATION_ONNX";
constexpr double kWindowSeconds = 10.0;
constexpr std::size_t kLocalSpeakers = 3;
constexpr const char* kCpuProvider = "CPUExecutionProvider";
constexpr const char* kCudaProvider = "CUDAExecutionProvider";

// The settings the stages read, checked beyond their type codes: values that would make the window
// loop spin forever or the phrase cutting meaningless end the run like any rejected setting.
struct Settings {
    std::int64_t step_samples;
    double min_voice_probability;
    double min_duration;
    double silence_phrase_break;
    double min_alone_voice_embedding;
    double min_voice_windows;
    double min_final_duration;
    ClusteringOptions clustering;
};

[[noreturn]] void reject(const std::string& key, const std::string& description) {
    failexit(7, Value("Error, value " + std::string(kGroup) + "." + key + " must be a " + description));
}

double number_setting(const Value& group, const std::string& key) {
    const Value* v = group.find(key);
    if (v == nullptr || !v->is_numeric()) reject(key, "Float");
    return v->number();
}

std::string text_setting(const Value& group, const std::string& key) {
    const Value* v = group.find(key);
    if (v == nullptr || v->is_null()) reject(key, "String");
    return v->is_text() ? v->as_text() : v->str();
}

Settings read_settings(const Value& confmodels) {
    Settings s{};
    const double step = number_setting(confmodels, "window_step") * kSampleRate;
    // At least one sample per step, or the window sequence never advances (NaN fails here too).
    if (!(step >= 1.0)) reject("window_step", "Float of at least 1/16000 (one sample)");
    constexpr double kLargestStep = 4611686018427387904.0;  // 2^62: any larger step gives one window
    s.step_samples = step >= kLargestStep ? static_cast<std::int64_t>(kLargestStep) : static_cast<std::int64_t>(step);
    s.min_voice_probability = number_setting(confmodels, "min_voice_probability");
    s.min_duration = number_setting(confmodels, "min_duration");
    if (!(s.min_duration >= 0.0)) reject("min_duration", "Float of at least 0");
    s.silence_phrase_break = number_setting(confmodels, "silence_phrase_break");
    s.min_alone_voice_embedding = number_setting(confmodels, "min_alone_voice_embedding");
    s.min_voice_windows = number_setting(confmodels, "min_voice_windows");
    s.min_final_duration = number_setting(confmodels, "min_final_duration");

    const Value* clustering = confmodels.find("clustering");
    if (clustering == nullptr || !clustering->is_map()) reject("clustering", "Map");
    const Value* n = clustering->find("n_clusters");
    if (n != nullptr && !n->is_null()) {
        const Value count = toint(*n);
        if (!count.is_int() || count.as_int() < 1) reject("clustering.n_clusters", "Positive Integer or Null");
        s.clustering.n_clusters = static_cast<std::size_t>(count.as_int());
    }
    if (text_setting(*clustering, "metric") != "cosine") reject("clustering.metric", "String among: cosine");
    if (text_setting(*clustering, "linkage") != "average") reject("clustering.linkage", "String among: average");
    s.clustering.distance_threshold = number_setting(*clustering, "distance_threshold");
    return s;
}

Value typed(const char* typer, Value def) { return Value::map({{"typer", typer}, {"default", std::move(def)}}); }

// Built anew on every call: validation consumes the schema's mode entry.
Value diarization_schema() {
    return Value::map({
        {"instruction31", "strict"},
        {"directory", typed("str", "/var/opt/veltrosan/models")},
        {"segmentation", typed("str", "diarization/segmentation/model.onnx")},
        {"embedding", typed("str", "diarization/embedding/model.onnx")},
        {"window_step", typed("float", 0.5)},
        {"min_voice_probability", typed("float01", 0.5)},
        {"min_duration", typed("float", 0.17)},
        {"silence_phrase_break", typed("float", 1.5)},
        {"min_alone_voice_embedding", typed("float01", 0.2)},
        {"min_voice_windows", typed("float01", 0.5)},
        {"min_final_duration", typed("float", 0.3)},
        {"providers", typed("arrstr", Value::list({kCudaProvider, kCpuProvider}))},
        {"clustering", Value::map({{"n_clusters", typed("strnone", Value())},
                                   {"metric", typed("str", "cosine")},
                                   {"linkage", typed("str", "average")},
                                   {"distance_threshold", typed("float", 0.58)}})},
    });
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Joins a directory and a location the way the configured paths are meant: an absolute location
// stands alone.
std::string join_path(const std::string& dir, const std::string& location) {
    if (!location.empty() && location.front() == '/') return location;
    if (!dir.empty() && dir.back() == '/') return dir + location;
    return dir + "/" + location;
}

// Registers the configured providers in their order. The CPU always runs what no other provider
// takes, so it needs no registration; and as it takes every node it is offered, the providers listed
// after it would never run anything and are not loaded. A provider this ONNX Runtime cannot load is
// skipped with a warning instead of failing the run.
void add_providers(Ort::SessionOptions& options, const Value& providers) {
    if (!providers.is_list()) reject("providers", "Array of Strings");
    const std::vector<std::string> available = Ort::GetAvailableProviders();
    for (const Value& item : providers.as_list()) {
        const std::string name = item.str();
        if (name == kCpuProvider) break;
        std::string problem;
        if (std::find(available.begin(), available.end(), name) == available.end()) {
            problem = "not available";
        } else if (name == kCudaProvider) {
            try {
                Ort::CUDAProviderOptions cuda;
                options.AppendExecutionProvider_CUDA_V2(*cuda);
            } catch (const Ort::Exception& e) {
                problem = std::string("cannot be loaded (") + e.what() + ")";
            }
        } else {
            problem = "not supported";
        }
        if (!problem.empty()) {
            printft({Value("Warning, " + name + " " + problem + ", using the CPU!")},
                    {.ident = 2, .level = 1});
        }
    }
}

// The segmentation output as 589 x 7 class probabilities (axes of length 1 ignored).
std::vector<double> class_probabilities(const std::vector<Tensor>& outputs) {
    if (outputs.empty()) throw std::runtime_error("segmentation model gave no output");
    const Tensor& out = outputs.front();
    std::vector<std::int64_t> squeezed;
    for (auto d : out.shape) {
        if (d != 1) squeezed.push_back(d);
    }
    const std::vector<std::int64_t> expected = {static_cast<std::int64_t>(kWindowFrames),
                                                static_cast<std::int64_t>(kClasses)};
    if (squeezed != expected || out.data.size() != kWindowFrames * kClasses) {
        throw std::runtime_error("segmentation model gave an output of shape " + shape_text(out.shape) +
                                 ", expected 589 frames x 7 classes");
    }
    std::vector<double> p(out.data.size());
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::exp(static_cast<double>(out.data[i]));
    return p;
}

// Cuts one window's voiced frames of local speaker k into phrases and hands them over.
void speaker_phrases(std::size_t k, const std::vector<double>& p, const std::vector<double>& tracks, double t0,
                     std::span<const float> window, const Settings& s, double silence_break, double shortest,
                     const PhraseReceiver& receiver) {
    const double thr = s.min_voice_probability;
    auto track = [&](std::size_t speaker, std::size_t f) { return tracks[f * kLocalSpeakers + speaker]; };
    std::vector<std::size_t> active;
    for (std::size_t f = 0; f < kWindowFrames; ++f) {
        if (track(k, f) > thr) active.push_back(f);
    }
    if (static_cast<double>(active.size()) <= shortest) return;

    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // first and last frame of each run
    std::size_t first = active.front();
    std::size_t last = first;
    for (std::size_t i = 1; i < active.size(); ++i) {
        const std::size_t a = active[i - 1];
        const std::size_t b = active[i];
        const double gap = static_cast<double>(b - a);
        bool split = gap > silence_break;
        if (!split && b - a > 1) {
            // A short hole is filled unless another local speaker talks in it.
            for (std::size_t f = a + 1; f < b && !split; ++f) {
                for (std::size_t other = 0; other < kLocalSpeakers; ++other) {
                    if (other != k && track(other, f) > thr) split = true;
                }
            }
        }
        if (split) {
            blocks.emplace_back(first, last);
            first = b;
        }
        last = b;
    }
    blocks.emplace_back(first, last);

    for (const auto& [fi, ff] : blocks) {
        if (static_cast<double>(ff - fi + 1) < shortest) continue;
        VoicePhrase phrase{window, t0 + (static_cast<double>(fi) / 589.0) * 10.0,
                           t0 + (static_cast<double>(ff) / 589.0) * 10.0, std::vector<double>(kWindowFrames, 0.0)};
        double peak = 0.0;
        for (std::size_t f = fi; f <= ff; ++f) {
            phrase.mascara_embedding[f] = p[f * kClasses + k + 1];
            peak = std::max(peak, phrase.mascara_embedding[f]);
        }
        // Without enough solo speech the overlapped voice is the best weight there is.
        if (peak < s.min_alone_voice_embedding) {
            for (std::size_t f = fi; f <= ff; ++f) phrase.mascara_embedding[f] = track(k, f);
        }
        receiver(phrase);
    }
}

std::string label_text(int label) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", label);
    return buf;
}

std::size_t frame_index(double seconds) {
    const double f = std::trunc(seconds / resolucao_frame);
    return f <= 0.0 ? 0 : static_cast<std::size_t>(f);
}

// Where each sample of a window falls on the 589-point mask: the mask point at or before it and the
// distance from that point, fixed for every phrase.
struct MaskGrid {
    std::vector<double> offset;
    std::vector<double> width;              // distance from each mask point to the next
    std::vector<std::size_t> first_sample;  // per mask point (and one past the last): its first sample
};

const MaskGrid& mask_grid() {
    static const MaskGrid grid = [] {
        MaskGrid g;
        constexpr std::size_t last = kWindowFrames - 1;
        std::vector<double> xp(kWindowFrames);
        for (std::size_t m = 0; m < kWindowFrames; ++m) xp[m] = static_cast<double>(m) / static_cast<double>(last);
        g.width.resize(last);
        for (std::size_t m = 0; m < last; ++m) g.width[m] = xp[m + 1] - xp[m];
        std::vector<std::uint16_t> point(kWindowSamples);
        g.offset.resize(kWindowSamples);
        g.first_sample.assign(kWindowFrames + 1, kWindowSamples);
        std::size_t m = 0;
        for (std::size_t j = 0; j < kWindowSamples; ++j) {
            const double x = static_cast<double>(j) / static_cast<double>(kWindowSamples - 1);
            while (m < last && xp[m + 1] <= x) ++m;
            point[j] = static_cast<std::uint16_t>(m);
            g.offset[j] = x - xp[m];
        }
        for (std::size_t j = kWindowSamples; j-- > 0;) g.first_sample[point[j]] = j;
        for (std::size_t p = kWindowFrames; p-- > 0;)
            g.first_sample[p] = std::min(g.first_sample[p], g.first_sample[p + 1]);
        return g;
    }();
    return grid;
}

// The window's samples times the phrase's mask interpolated onto them, in doubles, as float32. Only
// the samples between the mask points around its non-zero entries are interpolated: everywhere else
// both neighbouring mask points are 0.0, so the weight is exactly 0.0.
void weigh(std::span<const float> window, const std::vector<double>& mask, std::vector<float>& out) {
    const MaskGrid& grid = mask_grid();
    out.resize(kWindowSamples);
    // Mask points first..last and the samples from..to that lie between them.
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t from = 0;
    std::size_t to = 0;
    const auto nonzero = [](double v) { return v != 0.0; };
    const auto lead = std::find_if(mask.begin(), mask.end(), nonzero);
    if (lead != mask.end()) {
        const auto f0 = static_cast<std::size_t>(lead - mask.begin());
        last = static_cast<std::size_t>(std::find_if(mask.rbegin(), mask.rend(), nonzero).base() -
                                        mask.begin()) -
               1;
        first = f0 == 0 ? 0 : f0 - 1;
        from = grid.first_sample[first];
        to = grid.first_sample[last + 1];
    }
    std::array<double, kWindowFrames - 1> slope{};
    for (std::size_t m = first; m <= last && m + 1 < kWindowFrames; ++m)
        slope[m] = (mask[m + 1] - mask[m]) / grid.width[m];
    for (std::size_t j = 0; j < from; ++j) out[j] = static_cast<float>(static_cast<double>(window[j]) * 0.0);
    // The samples of one mask point lie together, so each point's stretch is one plain loop that the
    // compiler can vectorise.
    for (std::size_t m = first; m <= last && from < to; ++m) {
        const std::size_t begin = std::max(grid.first_sample[m], from);
        const std::size_t end = std::min(grid.first_sample[m + 1], to);
        const double base = mask[m];
        if (m + 1 < kWindowFrames) {
            const double rise = slope[m];
            for (std::size_t j = begin; j < end; ++j)
                out[j] = static_cast<float>(static_cast<double>(window[j]) * (rise * grid.offset[j] + base));
        } else {
            for (std::size_t j = begin; j < end; ++j) out[j] = static_cast<float>(static_cast<double>(window[j]) * base);
        }
    }
    for (std::size_t j = to; j < kWindowSamples; ++j)
        out[j] = static_cast<float>(static_cast<double>(window[j]) * 0.0);
}

// On the way out of a failed step, waits for the jobs still behind the futures, so that none
// outlives the samples, settings and sessions it reads.
template <typename T>
class FinishOnFailure {
public:
    explicit FinishOnFailure(std::deque<std::future<T>>& jobs) : jobs_(jobs) {}
    ~FinishOnFailure() {
        for (auto& job : jobs_) {
            if (job.valid()) job.wait();
        }
    }
    FinishOnFailure(const FinishOnFailure&) = delete;
    FinishOnFailure& operator=(const FinishOnFailure&) = delete;

private:
    std::deque<std::future<T>>& jobs_;
};

}  // namespace

OnnxSession::OnnxSession(const std::string& path, const Ort::SessionOptions& options)
    : session_(onnx_env(), path.c_str(), options) {
    Ort::AllocatorWithDefaultOptions allocator;
    if (session_.GetInputCount() == 0) throw std::runtime_error("model " + path + " has no input");
    input_name_ = session_.GetInputNameAllocated(0, allocator).get();
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
        output_names_.emplace_back(session_.GetOutputNameAllocated(i, allocator).get());
    }
}

void OnnxSession::require_input(const std::vector<std::int64_t>& shape, const std::string& what) const {
    const auto info = session_.GetInputTypeInfo(0);
    bool ok = info.GetONNXType() == ONNX_TYPE_TENSOR;
    std::vector<std::int64_t> got;
    if (ok) {
        const auto tensor = info.GetTensorTypeAndShapeInfo();
        got = tensor.GetShape();
        ok = tensor.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && got.size() == shape.size();
        for (std::size_t i = 0; ok && i < got.size(); ++i) ok = got[i] < 0 || got[i] == shape[i];
    }
    if (!ok) {
        throw std::runtime_error(what + " model: the first input must be float32 " + shape_text(shape) +
                                 ", the model declares " + (got.empty() ? std::string("another kind") : shape_text(got)));
    }
}

std::vector<Tensor> OnnxSession::run(std::span<const float> data, const std::vector<std::int64_t>& shape) {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // ONNX Runtime only reads an input tensor, so the caller's samples are used in place.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data.data()), data.size(),
                                                        shape.data(), shape.size());
    const char* input_names[] = {input_name_.c_str()};
    std::vector<const char*> output_names;
    for (const auto& name : output_names_) output_names.push_back(name.c_str());
    auto values = session_.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names.data(),
                               output_names.size());
    std::vector<Tensor> outputs;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i].IsTensor()) throw std::runtime_error("model output " + output_names_[i] + " is no tensor");
        const auto info = values[i].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            throw std::runtime_error("model output " + output_names_[i] + " is not float32");
        }
        const float* p = values[i].GetTensorData<float>();
        outputs.push_back({info.GetShape(), std::vector<float>(p, p + info.GetElementCount())});
    }
    return outputs;
}

Value getmodeldiarization_onnx(const Value& config) {
    Value group = config::checkconfig2(config, kGroup, diarization_schema()).second;
    // Settings that would stall or void the analysis end the run now, before any audio is read.
    read_settings(group);
    return group;
}

ModelSessions loadmodelonnx(const Value& confmodels) {
    const std::string directory = text_setting(confmodels, "directory");
    std::error_code ec;
    if (!std::filesystem::exists(directory, ec)) {
        throw ModelsNotFound("Erro: Modelos ONNX não encontrados em " + directory + "!");
    }
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // The runtime's default pools would start a spinning worker per processor for every session,
    // pinned to processors outside any affinity mask the process was given. The diarization runs
    // windows and phrases side by side on the CPUs it may use, so each run keeps to its own thread.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    add_providers(options, confmodels.at("providers"));
    ModelSessions sessions{OnnxSession(join_path(directory, text_setting(confmodels, "segmentation")), options),
                           OnnxSession(join_path(directory, text_setting(confmodels, "embedding")), options)};
    sessions.segmentation.require_input({1, 1, static_cast<std::int64_t>(kWindowSamples)}, "segmentation");
    sessions.embedding.require_input({1, static_cast<std::int64_t>(kWindowSamples)}, "embedding");
    return sessions;
}

std::vector<double> voicephrases_onnx(std::span<const float> waveform, const Value& confmodels,
                                      ModelSession& sessao_seg, const PhraseReceiver& receiver,
                                      JobQueue* jobs) {
    const Settings s = read_settings(confmodels);
    const auto total = static_cast<std::int64_t>(waveform.size());
    const double duration = static_cast<double>(total) / kSampleRate;
    const std::size_t frames = frame_index(duration) + 1;
    std::vector<double> grelha_contagem(frames, 0.0);
    const double silence_break = std::trunc((s.silence_phrase_break * 589) / 10);
    const double shortest = std::trunc((s.min_duration * 589) / 10);
    const std::string duration_text = " of " + format_float(round_half_even(duration, 1));
    const std::vector<std::int64_t> shape = {1, 1, static_cast<std::int64_t>(kWindowSamples)};
    std::vector<double> tracks(kWindowFrames * kLocalSpeakers);

    // The window starts; a short call still deserves its turns, so it is analysed as one window
    // padded with silence.
    const auto length = static_cast<std::int64_t>(kWindowSamples);
    std::vector<std::int64_t> starts;
    std::vector<float> padded;
    if (total > 0 && total <= length) {
        padded.assign(kWindowSamples, 0.0f);
        std::copy(waveform.begin(), waveform.end(), padded.begin());
        starts.push_back(0);
    } else {
        for (std::int64_t start = 0; start < total - length; start += s.step_samples) starts.push_back(start);
    }
    auto samples = [&](std::size_t i) -> std::span<const float> {
        if (!padded.empty()) return padded;
        return waveform.subspan(static_cast<std::size_t>(starts[i]), kWindowSamples);
    };

    // Windows are segmented ahead on the queue's workers and cut into phrases here, in order.
    JobQueue here(0);
    JobQueue& queue = jobs != nullptr ? *jobs : here;
    const std::size_t lookahead = 2 * queue.threads() + 1;
    std::deque<std::future<std::vector<double>>> ahead;
    const FinishOnFailure finish(ahead);
    std::size_t submitted = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        for (; submitted < starts.size() && submitted < i + lookahead; ++submitted) {
            ahead.push_back(queue.submit([&sessao_seg, &shape, window = samples(submitted)] {
                return class_probabilities(sessao_seg.run(window, shape));
            }));
        }
        const std::span<const float> trecho_10s = samples(i);
        const double t0 = static_cast<double>(starts[i]) / kSampleRate;
        printvb({Value("\r    " + format_float(round_half_even(t0, 1)) + duration_text)}, {.level = 3, .end = ""});
        const std::size_t fe = std::min(frame_index(t0 + kWindowSeconds), frames);
        for (std::size_t f = frame_index(t0); f < fe; ++f) grelha_contagem[f] += 1.0;

        const std::vector<double> p = ahead.front().get();
        ahead.pop_front();
        for (std::size_t f = 0; f < kWindowFrames; ++f) {
            const double* c = &p[f * kClasses];
            tracks[f * kLocalSpeakers + 0] = c[1] + c[4] + c[5];
            tracks[f * kLocalSpeakers + 1] = c[2] + c[4] + c[6];
            tracks[f * kLocalSpeakers + 2] = c[3] + c[5] + c[6];
        }
        for (std::size_t k = 0; k < kLocalSpeakers; ++k) {
            speaker_phrases(k, p, tracks, t0, trecho_10s, s, silence_break, shortest, receiver);
        }
    }
    return grelha_contagem;
}

Diarization diarize_channel(std::span<const float> waveform, const Value& confmodels,
                            ModelSession& sessao_seg, ModelSession& sessao_emb, JobQueue* jobs) {
    const Settings s = read_settings(confmodels);
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(kWindowSamples)};
    std::vector<float> embeddings_lista;
    std::size_t dim = 0;
    std::vector<std::pair<double, double>> segmentos_lista;

    // Each phrase's weighted window goes to a job of its own; the embeddings are taken back in
    // phrase order, with a bounded number in flight.
    JobQueue here(0);
    JobQueue& queue = jobs != nullptr ? *jobs : here;
    const std::size_t in_flight = 2 * queue.threads() + 1;
    std::deque<std::future<std::vector<float>>> pending;
    const FinishOnFailure finish(pending);
    auto take_oldest = [&] {
        const std::vector<float> embedding = pending.front().get();
        pending.pop_front();
        if (dim == 0) dim = embedding.size();
        if (embedding.size() != dim) {
            throw std::runtime_error("embedding model gave " + std::to_string(embedding.size()) +
                                     " numbers after " + std::to_string(dim));
        }
        embeddings_lista.insert(embeddings_lista.end(), embedding.begin(), embedding.end());
    };
    const std::vector<double> grelha_contagem = voicephrases_onnx(
        waveform, confmodels, sessao_seg,
        [&](const VoicePhrase& phrase) {
            std::vector<float> trecho_puro_biometria;
            weigh(phrase.trecho_10s, phrase.mascara_embedding, trecho_puro_biometria);
            pending.push_back(queue.submit([&sessao_emb, &shape, input = std::move(trecho_puro_biometria)] {
                auto outputs = sessao_emb.run(input, shape);
                if (outputs.empty() || outputs.front().data.empty()) {
                    throw std::runtime_error("embedding model gave an empty output");
                }
                return std::move(outputs.front().data);
            }));
            segmentos_lista.emplace_back(phrase.segundos_inicio_real, phrase.segundos_fim_real);
            while (pending.size() >= in_flight) take_oldest();
        },
        jobs);
    while (!pending.empty()) take_oldest();

    Diarization result{Value::list(), Value::map()};
    if (segmentos_lista.empty()) return result;

    const std::vector<int> labels = agglomerative_cluster(embeddings_lista, dim, s.clustering);
    const std::size_t speakers = static_cast<std::size_t>(*std::max_element(labels.begin(), labels.end())) + 1;

    // Profiles: per-label means, kept in the model's float32 like the embeddings they come from.
    std::vector<double> sums(speakers * dim, 0.0);
    std::vector<std::size_t> members(speakers, 0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto k = static_cast<std::size_t>(labels[i]);
        ++members[k];
        for (std::size_t d = 0; d < dim; ++d) sums[k * dim + d] += embeddings_lista[i * dim + d];
    }
    Map& profiles = result.banco_perfis_voz.as_map();
    for (std::size_t k = 0; k < speakers; ++k) {
        List mean;
        mean.reserve(dim);
        for (std::size_t d = 0; d < dim; ++d) {
            mean.emplace_back(static_cast<float>(sums[k * dim + d] / static_cast<double>(members[k])));
        }
        profiles.set(label_text(static_cast<int>(k)), Value(std::move(mean)));
    }

    const std::size_t frames = grelha_contagem.size();
    std::vector<double> grelha_votos(frames * speakers, 0.0);
    for (std::size_t i = 0; i < segmentos_lista.size(); ++i) {
        const auto k = static_cast<std::size_t>(labels[i]);
        const std::size_t fe = std::min(frame_index(segmentos_lista[i].second), frames);
        for (std::size_t f = frame_index(segmentos_lista[i].first); f < fe; ++f) grelha_votos[f * speakers + k] += 1.0;
    }

    const double duration = static_cast<double>(waveform.size()) / kSampleRate;
    List& turns = result.cronologia_final.as_list();
    auto add_turn = [&](double start, double end, std::size_t k) {
        if (end - start >= s.min_final_duration) {
            turns.push_back(Value::map({{"start", round_half_even(start, 2)},
                                        {"end", round_half_even(end, 2)},
                                        {"speaker", label_text(static_cast<int>(k))}}));
        }
    };
    for (std::size_t k = 0; k < speakers; ++k) {
        bool em_fala = false;
        double frase_start_seg = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
            const double count = grelha_contagem[f];
            const double share = count > 0.0 ? grelha_votos[f * speakers + k] / count : 0.0;
            const double time = static_cast<double>(f) * resolucao_frame;
            if (share >= s.min_voice_windows && !em_fala) {
                em_fala = true;
                frase_start_seg = time;
            } else if (share < s.min_voice_windows && em_fala) {
                em_fala = false;
                add_turn(frase_start_seg, time, k);
            }
        }
        // Only a call padded to one window can be covered up to its last frame; a turn still held
        // there ends with the call. A zero threshold holds every frame and gives no turn at all.
        if (em_fala && s.min_voice_windows > 0.0) add_turn(frase_start_seg, duration, k);
    }
    std::stable_sort(turns.begin(), turns.end(),
                     [](const Value& a, const Value& b) { return a.at("start").as_float() < b.at("start").as_float(); });
    return result;
}

Diarization diarization_onnx(std::span<const float> waveform, const Value& confmodels) {
    Diarization result;
    {
        ModelSessions sessions = loadmodelonnx(confmodels);
        // One CPU: everything runs on this thread. The queue ends before the sessions its jobs use.
        const std::size_t cpus = allowed_cpus();
        JobQueue jobs(cpus > 1 ? cpus : 0);
        result = diarize_channel(waveform, confmodels, sessions.segmentation, sessions.embedding, &jobs);
    }
    // The models and the worker threads are gone, but the memory their runs freed stays in the
    // threads' heaps (a tenth of a gigabyte for ten minutes of a call) unless it is given back
    // before the next stage takes memory of its own.
    release_free_memory();
    return result;
}

}  // namespace veltrosan::diarization
