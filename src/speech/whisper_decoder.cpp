#include "speech/whisper_decoder.hpp"

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/cpus.hpp"
#include "core/onnx_env.hpp"

namespace veltrosan::speech {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr float kNegInfF = -std::numeric_limits<float>::infinity();

std::string metadata_text(const Ort::ModelMetadata& meta, const char* key) {
    Ort::AllocatorWithDefaultOptions alloc;
    auto value = meta.LookupCustomMetadataMapAllocated(key, alloc);
    return value ? std::string(value.get()) : std::string();
}

std::int64_t parse_int(const std::string& text, const std::string& key, const std::string& path) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error("the encoder " + path + " has a malformed metadata value '" + key + "'");
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) {
        const auto b = item.find_first_not_of(" \t");
        const auto e = item.find_last_not_of(" \t");
        if (b != std::string::npos) items.push_back(item.substr(b, e - b + 1));
    }
    return items;
}

WhisperConfig read_config(const Ort::Session& encoder, const std::string& path) {
    const Ort::ModelMetadata meta = encoder.GetModelMetadata();
    auto required = [&](const char* key) {
        const std::string text = metadata_text(meta, key);
        if (text.empty()) {
            throw std::runtime_error("the encoder " + path + " lacks the Whisper metadata '" + key + "'");
        }
        return parse_int(text, key, path);
    };
    auto optional = [&](const char* key, std::int64_t fallback) {
        const std::string text = metadata_text(meta, key);
        return text.empty() ? fallback : parse_int(text, key, path);
    };
    auto int_list = [&](const char* key) {
        std::vector<std::int64_t> out;
        for (const auto& item : split_list(metadata_text(meta, key))) out.push_back(parse_int(item, key, path));
        return out;
    };
    WhisperConfig c;
    c.n_mels = static_cast<int>(required("n_mels"));
    c.n_text_layer = static_cast<int>(required("n_text_layer"));
    c.n_text_ctx = static_cast<int>(required("n_text_ctx"));
    c.n_text_state = static_cast<int>(required("n_text_state"));
    c.n_vocab = static_cast<int>(required("n_vocab"));
    c.sot = required("sot");
    c.eot = required("eot");
    c.sot_prev = required("sot_prev");
    c.no_timestamps = required("no_timestamps");
    c.timestamp_begin = c.no_timestamps + 1;
    c.sot_lm = optional("sot_lm", -1);
    c.no_speech = optional("no_speech", -1);
    c.translate = optional("translate", -1);
    c.transcribe = optional("transcribe", -1);
    c.multilingual = optional("is_multilingual", 0) != 0;
    c.language_tokens = int_list("all_language_tokens");
    c.language_codes = split_list(metadata_text(meta, "all_language_codes"));
    c.non_speech_tokens = int_list("non_speech_tokens");
    if (c.n_mels != 80 && c.n_mels != 128) {
        throw std::runtime_error("the encoder " + path + " wants " + std::to_string(c.n_mels) + " mel bins");
    }
    if (c.n_text_layer <= 0 || c.n_text_state <= 0 || c.n_text_ctx < 16 || c.n_vocab <= c.timestamp_begin) {
        throw std::runtime_error("the encoder " + path + " has implausible Whisper dimensions");
    }
    if (c.language_tokens.size() != c.language_codes.size()) {
        throw std::runtime_error("the encoder " + path + " lists " + std::to_string(c.language_tokens.size()) +
                                 " language tokens but " + std::to_string(c.language_codes.size()) + " codes");
    }
    if (c.multilingual && (c.language_tokens.empty() || c.transcribe < 0 || c.translate < 0)) {
        throw std::runtime_error("the multilingual encoder " + path + " lacks its language or task tokens");
    }
    auto in_vocab = [&](std::int64_t id) { return id >= 0 && id < c.n_vocab; };
    for (std::int64_t id : {c.sot, c.eot, c.sot_prev, c.no_timestamps}) {
        if (!in_vocab(id)) throw std::runtime_error("the encoder " + path + " names a special token outside the vocabulary");
    }
    for (std::int64_t id : c.language_tokens) {
        if (!in_vocab(id)) throw std::runtime_error("the encoder " + path + " names a language token outside the vocabulary");
    }
    return c;
}

void use_process_arena(Ort::SessionOptions& so) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        constexpr int kSameAsRequested = 1;
        const Ort::ArenaCfg arena(0, kSameAsRequested, -1, -1);
        const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        onnx_env().CreateAndRegisterAllocator(cpu, arena);
    });
    so.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
}

std::vector<std::string> names_of(const Ort::Session& session, bool inputs) {
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<std::string> names;
    const std::size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (std::size_t i = 0; i < n; ++i) {
        names.emplace_back(inputs ? session.GetInputNameAllocated(i, alloc).get()
                                  : session.GetOutputNameAllocated(i, alloc).get());
    }
    return names;
}

void require_names(const std::vector<std::string>& have, std::initializer_list<const char*> want,
                   const std::string& what) {
    for (const char* name : want) {
        if (std::find(have.begin(), have.end(), name) == have.end()) {
            throw std::runtime_error(what + " has no input or output '" + name + "'");
        }
    }
}

// Log-softmax of a row (in place); entries at -inf stay there. Returns false when every entry is -inf.
bool log_softmax(std::vector<double>& x) {
    double top = kNegInf;
    for (double v : x) top = std::max(top, v);
    if (top == kNegInf) return false;
    double sum = 0.0;
    for (double v : x) sum += std::exp(v - top);
    const double lse = top + std::log(sum);
    for (double& v : x) v -= lse;
    return true;
}


}  // namespace

struct WhisperEngine::Impl {
    Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Session encoder{nullptr};
    std::optional<DecoderSession> decoder;
    // The encoder's output frames per window, once a window has shown them.
    std::atomic<std::int64_t> encoded_frames{0};
    std::mutex spare_guard;
    std::vector<std::unique_ptr<DecoderBuffers>> spare;  // buffers given back, ready for the next lease
};

struct PromptState {
    PromptState(DecoderSession& session, DecoderBuffers& buffers, const EncodedWindow& window)
        : rows(session, buffers, buffers.prompt, window, 1) {}
    DecoderRows rows;
    std::int64_t length = 0;
    std::vector<float> last_logits;
};

WhisperEngine::WhisperEngine(const std::string& encoder_path, const std::string& decoder_path,
                             const EngineOptions& options)
    : impl_(std::make_unique<Impl>()) {
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Left to itself the runtime sizes its pool from the machine and pins the threads to processors,
    // outside any affinity mask the process was given, and lets them spin while idle. The pool gets
    // the threads it is given (by default one per CPU the process may use), unpinned, and idle
    // threads block.
    so.SetIntraOpNumThreads(options.run_threads > 0 ? options.run_threads : static_cast<int>(allowed_cpus()));
    so.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    // Both sessions take their working memory from one arena of the process that grows by what a
    // run asks for, not by doubling, and no run keeps a planned block for its whole length: several
    // transcriptions run side by side, and a 5-row decoder step would otherwise leave its peak,
    // and more, held for the rest of the call.
    use_process_arena(so);
    so.DisableMemPattern();
    if (options.cuda) {
        OrtCUDAProviderOptions cuda{};
        cuda.device_id = options.device_index;
        so.AppendExecutionProvider_CUDA(cuda);
    }
    try {
        impl_->encoder = Ort::Session(onnx_env(), encoder_path.c_str(), so);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error("cannot load the Whisper encoder " + encoder_path + ": " + e.what());
    }
    Ort::Session decoder{nullptr};
    try {
        decoder = Ort::Session(onnx_env(), decoder_path.c_str(), so);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error("cannot load the Whisper decoder " + decoder_path + ": " + e.what());
    }
    config_ = read_config(impl_->encoder, encoder_path);

    require_names(names_of(impl_->encoder, true), {"mel"}, "the encoder " + encoder_path);
    require_names(names_of(impl_->encoder, false), {"n_layer_cross_k", "n_layer_cross_v"}, "the encoder " + encoder_path);
    require_names(names_of(decoder, true),
                  {"tokens", "in_n_layer_self_k_cache", "in_n_layer_self_v_cache", "n_layer_cross_k",
                   "n_layer_cross_v", "offset"},
                  "the decoder " + decoder_path);

    const auto mel_shape = impl_->encoder.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    if (mel_shape.size() != 3 || (mel_shape[1] > 0 && mel_shape[1] != config_.n_mels)) {
        throw std::runtime_error("the encoder " + encoder_path + " does not take [batch, n_mels, frames] features");
    }
    // Files with a fixed frame count get windows padded to it; the others get full 30 s windows.
    input_frames_ = mel_shape[2] > 0 ? std::min<std::int64_t>(mel_shape[2], 3000) : 3000;
    const auto logits_shape = decoder.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    if (logits_shape.size() != 3 || (logits_shape[2] > 0 && logits_shape[2] != config_.n_vocab)) {
        throw std::runtime_error("the decoder " + decoder_path + " does not give logits of n_vocab entries");
    }
    impl_->decoder.emplace(std::move(decoder), decoder_path,
                           DecoderDims{config_.n_text_layer, config_.n_text_ctx, config_.n_text_state, config_.n_vocab});
}

WhisperEngine::~WhisperEngine() = default;

WhisperEngine::Lease::Lease(WhisperEngine& engine, std::unique_ptr<DecoderBuffers> buffers)
    : engine_(engine), buffers_(std::move(buffers)) {}

WhisperEngine::Lease::~Lease() {
    const std::lock_guard<std::mutex> lock(engine_.impl_->spare_guard);
    engine_.impl_->spare.push_back(std::move(buffers_));
}

WhisperEngine::Lease WhisperEngine::lend_buffers() {
    std::unique_ptr<DecoderBuffers> buffers;
    {
        const std::lock_guard<std::mutex> lock(impl_->spare_guard);
        if (!impl_->spare.empty()) {
            buffers = std::move(impl_->spare.back());
            impl_->spare.pop_back();
        }
    }
    if (!buffers) buffers = std::make_unique<DecoderBuffers>(*impl_->decoder);
    return Lease(*this, std::move(buffers));
}

EncodedWindow WhisperEngine::encode(const std::vector<float>& mel, DecoderBuffers& buffers) {
    const std::array<std::int64_t, 3> shape{1, config_.n_mels, input_frames_};
    if (mel.size() != static_cast<std::size_t>(config_.n_mels * input_frames_)) {
        throw std::logic_error("mel window of the wrong size");
    }
    Ort::Value input = Ort::Value::CreateTensor(impl_->cpu, const_cast<float*>(mel.data()), mel.size(),
                                                shape.data(), shape.size());
    const char* in_names[] = {"mel"};
    const char* out_names[] = {"n_layer_cross_k", "n_layer_cross_v"};
    const auto window_size = [this](std::int64_t frames) {
        return static_cast<std::size_t>(config_.n_text_layer) * static_cast<std::size_t>(frames) *
               static_cast<std::size_t>(config_.n_text_state);
    };
    // The outputs go straight into the kept buffers. Until a window has confirmed the frame count,
    // it is taken to be Whisper's (the encoder halves the mel frames), and an encoder that gives
    // another count is run once more with outputs of its own making.
    const std::int64_t known = impl_->encoded_frames.load();
    const std::int64_t frames = known > 0 ? known : (input_frames_ + 1) / 2;
    const std::array<std::int64_t, 4> out_shape{config_.n_text_layer, 1, frames, config_.n_text_state};
    const std::size_t count = window_size(frames);
    std::array<Ort::Value, 2> bound{
        Ort::Value::CreateTensor(impl_->cpu, buffers.cross_k.reserve(count), count, out_shape.data(), 4),
        Ort::Value::CreateTensor(impl_->cpu, buffers.cross_v.reserve(count), count, out_shape.data(), 4)};
    EncodedWindow w;
    try {
        impl_->encoder.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, bound.data(), 2);
        w.frames = frames;
    } catch (const Ort::Exception&) {
        if (known > 0) throw;
        auto outputs = impl_->encoder.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 2);
        const auto k_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        const auto v_shape = outputs[1].GetTensorTypeAndShapeInfo().GetShape();
        if (k_shape.size() != 4 || k_shape != v_shape || k_shape[0] != config_.n_text_layer || k_shape[1] != 1 ||
            k_shape[3] != config_.n_text_state || k_shape[2] <= 0) {
            throw std::runtime_error("the encoder gave cross-attention tensors of an unexpected shape");
        }
        w.frames = k_shape[2];
        const std::size_t made = window_size(w.frames);
        std::copy_n(outputs[0].GetTensorData<float>(), made, buffers.cross_k.reserve(made));
        std::copy_n(outputs[1].GetTensorData<float>(), made, buffers.cross_v.reserve(made));
    }
    impl_->encoded_frames.store(w.frames);
    w.cross_k = buffers.cross_k.data();
    w.cross_v = buffers.cross_v.data();
    return w;
}

namespace {

// The loops over a row of logits below run once or twice per vocabulary entry and generated token.
// They are written with vector types, so that they compile to vector code whatever the compiler's
// cost model, and built three times, for AVX-512, for AVX2 and for the baseline processor, the
// choice being made once when the program loads. Each vector lane does what a scalar loop over its
// elements would, in the same order, so all three give the same results to the last bit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELTROSAN_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELTROSAN_VECTOR_CLONES
#endif

constexpr std::size_t kFloatLanes = 16;
using Floats = float __attribute__((vector_size(kFloatLanes * sizeof(float))));
using Ints = std::int32_t __attribute__((vector_size(kFloatLanes * sizeof(std::int32_t))));
using Doubles = double __attribute__((vector_size(kFloatLanes / 2 * sizeof(double))));
// Vectors read from any float address.
using UnalignedFloats =
    float __attribute__((vector_size(kFloatLanes * sizeof(float)), may_alias, aligned(alignof(float))));

inline const UnalignedFloats& floats_at(const float* p) {
    return *reinterpret_cast<const UnalignedFloats*>(p);
}

// The largest value of a float range; NaNs are passed over.
VELTROSAN_VECTOR_CLONES float max_of(const float* p, std::size_t n) {
    // Two vectors of lanes, so the comparisons do not form one long dependent chain.
    Floats lane[2];
    for (auto& l : lane) l = Floats{} + kNegInfF;
    std::size_t i = 0;
    for (; i + 2 * kFloatLanes <= n; i += 2 * kFloatLanes) {
        for (std::size_t k = 0; k < 2; ++k) {
            const Floats v = floats_at(p + i + k * kFloatLanes);
            lane[k] = lane[k] < v ? v : lane[k];
        }
    }
    float top = kNegInfF;
    for (; i < n; ++i) top = top < p[i] ? p[i] : top;
    for (const Floats& l : lane) {
        for (std::size_t k = 0; k < kFloatLanes; ++k) top = top < l[k] ? l[k] : top;
    }
    return top;
}

// The first position holding `value` in a float range (n when none does). Blocks of eight vectors
// are compared at once; the block that holds the value is then read element by element.
VELTROSAN_VECTOR_CLONES std::size_t first_of(const float* p, std::size_t n, float value) {
    constexpr std::size_t kVectors = 8;
    std::size_t i = 0;
    for (; i + kVectors * kFloatLanes <= n; i += kVectors * kFloatLanes) {
        Ints hit = floats_at(p + i) == value;
        for (std::size_t k = 1; k < kVectors; ++k) hit |= floats_at(p + i + k * kFloatLanes) == value;
        // Folded in halves until every lane holds the OR of all.
        hit |= __builtin_shufflevector(hit, hit, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
        hit |= __builtin_shufflevector(hit, hit, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
        hit |= __builtin_shufflevector(hit, hit, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
        hit |= __builtin_shufflevector(hit, hit, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
        if (hit[0] != 0) break;
    }
    while (i < n && !(p[i] == value)) ++i;
    return i;
}

// e^f for |f| <= ln 2 / 2: its Taylor polynomial of degree 6, Horner's way, for a float or, element
// by element, a vector of floats.
template <typename T>
inline void exp_polynomial(const T& f, T& q) {
    q = T{} + 1.0f / 720.0f;
    q = q * f + 1.0f / 120.0f;
    q = q * f + 1.0f / 24.0f;
    q = q * f + 1.0f / 6.0f;
    q = q * f + 0.5f;
    q = q * f + 1.0f;
    q = q * f + 1.0f;
}

// e^x for x <= 0 in float, within about 2e-7 relative; arguments below -87 give e^-87, which no
// sum of a vocabulary's terms can notice next to the largest term, 1. The scalar and the vector
// forms do the same operations.
inline float exp_nonpositive(float x) {
    x = x < -87.0f ? -87.0f : x;
    const float t = x * 1.44269504088896341f;  // x / ln 2
    const int n = static_cast<int>(t - 0.5f);  // t rounded to an integer (t <= 0)
    const float f = (t - static_cast<float>(n)) * 0.693147180559945309f;  // |f| <= ln 2 / 2
    float q;
    exp_polynomial(f, q);
    const std::uint32_t bits = static_cast<std::uint32_t>(n + 127) << 23;  // 2^n
    return q * std::bit_cast<float>(bits);
}

inline void exp_nonpositive(Floats& x) {
    x = x < -87.0f ? Floats{} - 87.0f : x;
    const Floats t = x * 1.44269504088896341f;
    const Ints n = __builtin_convertvector(t - 0.5f, Ints);
    const Floats f = (t - __builtin_convertvector(n, Floats)) * 0.693147180559945309f;
    Floats q;
    exp_polynomial(f, q);
    x = q * __builtin_bit_cast(Floats, (n + 127) << 23);
}

// Sum in double of e^(x - top) over a float range: sixteen lanes, each taking every sixteenth term,
// are added pairwise at the end, the last terms one by one. Independent lanes keep the additions
// from waiting on one another, and eight vectors per step give the exponentials work to overlap.
VELTROSAN_VECTOR_CLONES double sum_exp(const float* p, std::size_t n, float top) {
    constexpr std::size_t kVectors = 8;
    Doubles low{};
    Doubles high{};
    auto add = [&](const Floats& e) {
        low += Doubles{e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]};
        high += Doubles{e[8], e[9], e[10], e[11], e[12], e[13], e[14], e[15]};
    };
    std::size_t i = 0;
    for (; i + kVectors * kFloatLanes <= n; i += kVectors * kFloatLanes) {
        Floats e[kVectors];
        for (std::size_t k = 0; k < kVectors; ++k) e[k] = floats_at(p + i + k * kFloatLanes) - top;
        for (Floats& v : e) exp_nonpositive(v);
        for (const Floats& v : e) add(v);
    }
    for (; i + kFloatLanes <= n; i += kFloatLanes) {
        Floats e = floats_at(p + i) - top;
        exp_nonpositive(e);
        add(e);
    }
    const Doubles lanes = low + high;
    double sum =
        ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    for (; i < n; ++i) sum += exp_nonpositive(p[i] - top);
    return sum;
}

// Log of the sum of e^x over a float range whose largest value is `top` (-inf marks forbidden
// entries), summed in double.
double logsumexp(const float* p, std::size_t n, float top) {
    if (top == kNegInfF) return kNegInf;
    return static_cast<double>(top) + std::log(sum_exp(p, n, top));
}

// The k allowed tokens of largest logit, best first, the lower id first among equals; one pass.
std::vector<std::int64_t> top_tokens(const std::vector<float>& x, std::size_t k) {
    std::vector<std::int64_t> best;
    best.reserve(k + 1);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float v = x[i];
        if (v == kNegInfF || (best.size() == k && !(v > x[best.back()]))) continue;
        auto at = best.end();
        while (at != best.begin() && x[*(at - 1)] < v) --at;
        best.insert(at, static_cast<std::int64_t>(i));
        if (best.size() > k) best.pop_back();
    }
    return best;
}

// Whisper's rules on one row of logits given the tokens generated so far. Leaves the filtered
// logits in x and their largest value in top, and returns their log-normaliser (log-probabilities
// are x - normaliser), or nothing when every token is forbidden. The row stays in float, as the
// model gave it, so a step costs one pass of exponentials over the vocabulary.
std::optional<double> filter_row(const WhisperConfig& c, const DecodeOptions& o, const float* logits,
                                 const std::vector<std::int64_t>& generated, std::vector<float>& x,
                                 float& top) {
    const std::int64_t vocab = c.n_vocab;
    x.assign(logits, logits + vocab);
    auto suppress = [&](std::int64_t id) {
        if (id >= 0 && id < vocab) x[static_cast<std::size_t>(id)] = kNegInfF;
    };
    auto suppress_range = [&](std::int64_t from, std::int64_t to) {
        from = std::max<std::int64_t>(from, 0);
        to = std::min(to, vocab);
        if (from < to) std::fill(x.begin() + from, x.begin() + to, kNegInfF);
    };
    if (o.suppress_blank && generated.empty()) {
        for (std::int64_t id : o.blank_tokens) suppress(id);
        suppress(c.eot);
    }
    for (std::int64_t id : o.suppress_tokens) suppress(id);

    std::optional<float> largest;  // the largest value, when already known
    // Without timestamps the prompt asks for text alone; the timestamp tokens keep their share of
    // the distribution, so the text's log-probabilities are not inflated, and only the rules that
    // pair and order timestamps are left out.
    if (!o.without_timestamps) {
        const std::int64_t tb = c.timestamp_begin;
        suppress(c.no_timestamps);
        const std::size_t n = generated.size();
        const bool last_ts = n >= 1 && generated[n - 1] >= tb;
        const bool penultimate_ts = n < 2 || generated[n - 2] >= tb;
        if (last_ts) {
            if (penultimate_ts) {
                suppress_range(tb, vocab);  // a pair is complete: text must follow
            } else {
                suppress_range(0, c.eot);  // a segment just ended: a timestamp or the end
            }
        }
        std::int64_t last_timestamp = -1;
        for (std::int64_t t : generated) {
            if (t >= tb) last_timestamp = t;
        }
        if (last_timestamp >= 0) {
            // Timestamps never decrease, and a segment has a non-zero length.
            const std::int64_t bound = (last_ts && !penultimate_ts) ? last_timestamp : last_timestamp + 1;
            suppress_range(tb, bound);
        }
        if (generated.empty()) {
            suppress_range(0, tb);
            if (o.max_initial_timestamp_index) suppress_range(tb + *o.max_initial_timestamp_index + 1, vocab);
        }
        // Both sides share the normaliser of the log-softmax, so raw logits compare the same way.
        const std::size_t timestamps = static_cast<std::size_t>(vocab - tb);
        const float ts_top = max_of(x.data() + tb, timestamps);
        const double ts_mass = logsumexp(x.data() + tb, timestamps, ts_top);
        const float best_text = max_of(x.data(), static_cast<std::size_t>(tb));
        if (ts_mass > best_text) {
            suppress_range(0, tb);
            largest = ts_top;
        } else {
            largest = best_text < ts_top ? ts_top : best_text;
        }
    }
    top = largest ? *largest : max_of(x.data(), static_cast<std::size_t>(vocab));
    const double lse = logsumexp(x.data(), static_cast<std::size_t>(vocab), top);
    if (std::isnan(lse)) throw std::runtime_error("the Whisper decoder gave logits that are not numbers");
    if (lse == kNegInf) return std::nullopt;
    return lse;
}

double length_score(double sum_logprob, std::size_t length, double penalty) {
    const double len = static_cast<double>(std::max<std::size_t>(length, 1));
    return sum_logprob / (penalty == 1.0 ? len : std::pow(len, penalty));
}

}  // namespace

WindowDecoder::WindowDecoder(WhisperEngine& engine, DecoderBuffers& buffers, const EncodedWindow& window,
                             const std::vector<std::int64_t>& prompt)
    : engine_(engine), buffers_(buffers), window_(window) {
    const WhisperConfig& c = engine.config();
    if (prompt.empty() || static_cast<int>(prompt.size()) >= c.n_text_ctx) {
        throw std::logic_error("decoder prompt of an impossible length");
    }
    prompt_ = std::make_unique<PromptState>(*engine.impl().decoder, buffers, window);
    const int n = static_cast<int>(prompt.size());
    const float* logits = prompt_->rows.run(prompt, n, 0);
    prompt_->length = n;
    const std::size_t vocab = static_cast<std::size_t>(c.n_vocab);
    prompt_->last_logits.assign(logits + (n - 1) * vocab, logits + n * vocab);
    const auto sot_at = std::find(prompt.begin(), prompt.end(), c.sot);
    if (c.no_speech >= 0 && sot_at != prompt.end()) {
        const std::size_t row = static_cast<std::size_t>(sot_at - prompt.begin());
        std::vector<double> x(logits + row * vocab, logits + (row + 1) * vocab);
        if (log_softmax(x)) no_speech_prob_ = std::exp(x[static_cast<std::size_t>(c.no_speech)]);
    }
}

WindowDecoder::~WindowDecoder() = default;

DecodeResult WindowDecoder::decode(const DecodeOptions& o, std::mt19937_64& rng) {
    const WhisperConfig& c = engine_.config();
    const bool beam = o.temperature == 0.0 && o.beam_size > 1;
    const bool sampling = o.temperature > 0.0;
    const int rows = beam ? o.beam_size : (sampling ? std::max(1, o.best_of) : 1);
    const std::int64_t start = prompt_->length;
    std::int64_t limit = c.n_text_ctx - start;  // every generated token can still be fed back
    if (o.max_new_tokens) limit = std::min<std::int64_t>(limit, *o.max_new_tokens);
    const std::size_t vocab = static_cast<std::size_t>(c.n_vocab);

    DecoderRows state(*engine_.impl().decoder, buffers_, buffers_.rows, window_, rows);
    state.fill_from(prompt_->rows, start);

    std::vector<std::vector<std::int64_t>> seqs(static_cast<std::size_t>(rows));
    std::vector<double> sums(static_cast<std::size_t>(rows), 0.0);
    std::vector<bool> done(static_cast<std::size_t>(rows), false);
    struct Finished {
        std::vector<std::int64_t> tokens;
        double sum;
    };
    std::vector<Finished> finished;
    const std::size_t max_candidates =
        static_cast<std::size_t>(std::max(1.0, std::round(o.beam_size * o.patience)));

    const float* logits = prompt_->last_logits.data();  // [rows][vocab] after the first step
    bool shared_first = true;                            // every row still sees the prompt's logits
    int alive = rows;                                    // beam hypotheses still growing
    std::vector<float> x;
    float top = 0.0f;  // the largest value of x
    std::vector<std::int64_t> next(static_cast<std::size_t>(rows));
    for (std::int64_t step = 0; step < limit; ++step) {
        auto row_logits = [&](int r) { return logits + (shared_first ? 0 : r * vocab); };
        if (beam) {
            struct Candidate {
                double score;
                int source;
                std::int64_t token;
            };
            std::vector<Candidate> candidates;
            const int sources = shared_first ? 1 : alive;
            for (int r = 0; r < sources; ++r) {
                const auto lse = filter_row(c, o, row_logits(r), seqs[r], x, top);
                if (!lse) continue;
                for (std::int64_t token : top_tokens(x, static_cast<std::size_t>(rows) + 1)) {
                    candidates.push_back({sums[r] + (x[token] - *lse), r, token});
                }
            }
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
            std::vector<Finished> fresh;
            std::vector<Candidate> live;
            for (const Candidate& cand : candidates) {
                if (cand.token == c.eot) {
                    fresh.push_back({seqs[cand.source], cand.score});
                } else {
                    live.push_back(cand);
                    if (static_cast<int>(live.size()) == rows) break;
                }
            }
            for (auto& f : fresh) {
                if (finished.size() >= max_candidates) break;
                finished.push_back(std::move(f));
            }
            if (finished.size() >= max_candidates || live.empty()) {
                alive = 0;
                break;
            }
            // Rows beyond the live hypotheses idle on the end token until they are needed again.
            alive = static_cast<int>(live.size());
            std::vector<std::vector<std::int64_t>> new_seqs(static_cast<std::size_t>(rows));
            std::vector<int> source(static_cast<std::size_t>(rows), 0);
            for (int r = 0; r < rows; ++r) {
                if (r < alive) {
                    new_seqs[r] = seqs[live[r].source];
                    new_seqs[r].push_back(live[r].token);
                    sums[r] = live[r].score;
                    source[r] = live[r].source;
                    next[r] = live[r].token;
                } else {
                    sums[r] = kNegInf;
                    source[r] = r;
                    next[r] = c.eot;
                }
            }
            seqs = std::move(new_seqs);
            state.reorder(source, start + step);
        } else {
            bool all_done = true;
            for (int r = 0; r < rows; ++r) {
                if (done[r]) {
                    next[r] = c.eot;
                    continue;
                }
                std::int64_t token = c.eot;
                double logprob = 0.0;
                if (const auto lse = filter_row(c, o, row_logits(r), seqs[r], x, top)) {
                    if (sampling) {
                        // Sample from the filtered logits at the temperature; score with the plain ones.
                        // The logits are taken from their largest before they are divided, so that
                        // the largest weighs 1 and no temperature, however small, overflows a weight.
                        std::vector<double> weights(vocab);
                        double total = 0.0;
                        for (std::size_t i = 0; i < vocab; ++i) {
                            weights[i] =
                                x[i] == kNegInfF ? 0.0 : std::exp((double{x[i]} - top) / o.temperature);
                            total += weights[i];
                        }
                        double u = std::uniform_real_distribution<double>(0.0, total)(rng);
                        token = static_cast<std::int64_t>(vocab) - 1;
                        for (std::size_t i = 0; i < vocab; ++i) {
                            if (weights[i] > 0.0 && u < weights[i]) {
                                token = static_cast<std::int64_t>(i);
                                break;
                            }
                            u -= weights[i];
                        }
                        while (x[static_cast<std::size_t>(token)] == kNegInfF && token > 0) --token;
                    } else {
                        // The first token holding the largest value.
                        token = static_cast<std::int64_t>(first_of(x.data(), x.size(), top));
                    }
                    logprob = x[static_cast<std::size_t>(token)] - *lse;
                }
                sums[r] += logprob;
                if (token == c.eot) {
                    done[r] = true;
                } else {
                    seqs[r].push_back(token);
                    all_done = false;
                }
                next[r] = token;
            }
            if (all_done) break;
        }
        if (step + 1 >= limit) break;
        logits = state.run(next, 1, start + step);  // read before the next run overwrites it
        shared_first = false;
    }

    DecodeResult best;
    double best_score = kNegInf;
    bool have = false;
    auto consider = [&](const std::vector<std::int64_t>& tokens, double sum) {
        const double score = length_score(sum, tokens.size(), o.length_penalty);
        if (!have || score > best_score) {
            best = {tokens, sum};
            best_score = score;
            have = true;
        }
    };
    if (beam) {
        // Unfinished beams count when too few hypotheses ended, best first.
        if (finished.size() < static_cast<std::size_t>(rows)) {
            std::vector<int> order(static_cast<std::size_t>(rows));
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sums[a] > sums[b]; });
            for (int r : order) {
                if (r >= alive) continue;
                finished.push_back({seqs[r], sums[r]});
                if (finished.size() >= static_cast<std::size_t>(rows)) break;
            }
        }
        for (const auto& f : finished) consider(f.tokens, f.sum);
    } else {
        for (int r = 0; r < rows; ++r) consider(seqs[r], sums[r]);
    }
    return best;
}

std::pair<std::size_t, double> detect_language(WhisperEngine& engine, DecoderBuffers& buffers,
                                               const EncodedWindow& window) {
    const WhisperConfig& c = engine.config();
    if (c.language_tokens.empty()) throw std::logic_error("the model has no language tokens");
    DecoderRows state(*engine.impl().decoder, buffers, buffers.prompt, window, 1);
    const float* logits = state.run({c.sot}, 1, 0);
    std::vector<double> x;
    x.reserve(c.language_tokens.size());
    for (std::int64_t id : c.language_tokens) x.push_back(logits[static_cast<std::size_t>(id)]);
    log_softmax(x);
    const std::size_t best = static_cast<std::size_t>(std::max_element(x.begin(), x.end()) - x.begin());
    return {best, std::exp(x[best])};
}

}  // namespace veltrosan::speech
