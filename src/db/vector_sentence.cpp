// Local sentence-transformer models on ONNX Runtime: WordPiece ids in, mean-pooled and unit-length
// sentence vectors out. The model is loaded for every call and nothing is ever downloaded.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/onnx_env.hpp"
#include "db/vector.hpp"
#include "db/vector_tokenizer.hpp"

namespace veltrosan::db {
namespace {

namespace fs = std::filesystem;

// Used only when neither sentence_bert_config.json nor the tokenizer gives a limit; like those
// limits, it counts the special tokens too.
constexpr std::size_t kDefaultMaxLength = 512;

// The model name is one folder inside the collection, never a way out of it.
void check_model_name(const std::string& model) {
    // The two-character std::string makes the search include the NUL byte, which a plain "/\0"
    // literal would cut off at the slash.
    if (model.empty() || model == "." || model == ".." ||
        model.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        throw std::runtime_error("the sentence-transformers model name '" + model +
                                 "' is not one folder name");
    }
}

// The sequence limit the model was trained with, when its folder says it.
std::optional<std::size_t> configured_max_length(const fs::path& folder) {
    std::ifstream in(folder / "sentence_bert_config.json", std::ios::binary);
    if (!in) return std::nullopt;
    // Parsing without exceptions turns a broken file into a discarded value, which is no object,
    // so the limit falls back instead of the call failing.
    const nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_object() && config.contains("max_seq_length") &&
        config["max_seq_length"].is_number_unsigned()) {
        return config["max_seq_length"].get<std::size_t>();
    }
    return std::nullopt;
}

// The name is copied into a std::string before the allocated pointer frees it at the end of the
// statement.
std::string input_name(const Ort::Session& session, std::size_t i) {
    Ort::AllocatorWithDefaultOptions allocator;
    return session.GetInputNameAllocated(i, allocator).get();
}

// The token vectors: "last_hidden_state" or "token_embeddings" when the model has one, else its
// first output.
std::string token_output(const Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
        names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    }
    if (names.empty()) throw std::runtime_error("the sentence model has no output");
    // "last_hidden_state" is preferred when a model has both names.
    for (const char* wanted : {"last_hidden_state", "token_embeddings"}) {
        if (std::find(names.begin(), names.end(), wanted) != names.end()) return wanted;
    }
    return names.front();
}

// Mean of the token vectors whose mask is 1, scaled to unit length; float32 like the model.
Value mean_pool_normalised(const float* tokens, std::size_t seq, std::size_t hidden,
                           const std::vector<std::int64_t>& mask) {
    // Sums are kept in double and only the final value is rounded to float32. For mask {1, 1, 0},
    // only rows 0 and 1 are summed and count is 2.
    std::vector<double> sum(hidden, 0.0);
    double count = 0.0;
    for (std::size_t t = 0; t < seq; ++t) {
        if (mask[t] == 0) continue;
        count += 1.0;
        for (std::size_t d = 0; d < hidden; ++d) sum[d] += tokens[t * hidden + d];
    }
    double norm = 0.0;
    for (double& x : sum) {
        // With an all-zero mask count is 0, the floor avoids a division by zero, and the sums stay
        // 0.
        x /= std::max(count, 1e-9);
        norm += x * x;
    }
    // A zero mean vector gives norm 1e-12 here, so the output is all zeros rather than NaN.
    norm = std::max(std::sqrt(norm), 1e-12);
    Value out = Value::list();
    for (const double x : sum) out.push_back(Value(static_cast<double>(static_cast<float>(x / norm))));
    return out;
}

}  // namespace

// Every call resolves the folder, builds a new session, tokenizes, pads, runs the model once and
// pools the result, so a model's files are read again each time.
Value embed_sentence_transformer(const std::string& models_directory, const std::string& model,
                                 const std::string& text) {
    check_model_name(model);
    const fs::path folder = fs::path(models_directory) / "sentence-transformers" / model;
    if (!fs::is_directory(folder)) {
        throw std::runtime_error("sentence-transformers/" + model + " not found: no folder " +
                                 folder.string() + " (models are never downloaded)");
    }
    fs::path onnx = folder / "model.onnx";
    // Exports that keep the graph in an onnx subfolder are found there when the folder holds no
    // model.onnx of its own.
    if (!fs::exists(onnx)) onnx = folder / "onnx" / "model.onnx";
    if (!fs::exists(onnx)) throw std::runtime_error("no model.onnx in " + folder.string());
    const WordPiece tokenizer = WordPiece::load(folder);

    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::Session session(onnx_env(), onnx.c_str(), options);

    // A model exported with a fixed sequence length gets its ids padded to it.
    std::size_t max_length =
        configured_max_length(folder).value_or(tokenizer.settings().max_length.value_or(kDefaultMaxLength));
    // The limit comes from sentence_bert_config.json, else the tokenizer's own limit, else 512; a
    // fixed input length then caps it. For example, a config of 256 and a fixed length of 128 give
    // 128.
    std::optional<std::size_t> fixed_length;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
        names.push_back(input_name(session, i));
        const Ort::TypeInfo type = session.GetInputTypeInfo(i);  // owns what info points into
        const auto info = type.GetTensorTypeAndShapeInfo();
        const auto shape = info.GetShape();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || shape.size() != 2) {
            throw std::runtime_error("sentence model input " + names.back() +
                                     " is not int64 [batch, tokens]");
        }
        // ONNX Runtime reports a dynamic dimension as -1, so only a fixed token axis is recorded.
        // When several inputs declare one, the last one read wins.
        if (shape[1] > 0) fixed_length = static_cast<std::size_t>(shape[1]);
    }
    if (fixed_length) max_length = std::min(max_length, *fixed_length);

    const std::vector<std::int64_t> ids = tokenizer.encode(text, max_length);
    const std::size_t seq = fixed_length.value_or(ids.size());
    // encode keeps the special tokens even when max_length is smaller than their count, so a fixed
    // length of 1 with [CLS] and [SEP] still gives 2 ids and ends here.
    if (ids.size() > seq) {
        throw std::runtime_error("the sentence model's fixed length " + std::to_string(seq) +
                                 " leaves no room for the special tokens");
    }
    // Positions after the real ids get pad_id and mask 0, so pooling skips them. Every position
    // has token type 0, since there is a single segment.
    std::vector<std::int64_t> input_ids(seq, tokenizer.settings().pad_id);
    std::vector<std::int64_t> mask(seq, 0);
    std::copy(ids.begin(), ids.end(), input_ids.begin());
    std::fill_n(mask.begin(), ids.size(), 1);
    std::vector<std::int64_t> types(seq, 0);

    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(seq)};
    std::vector<Ort::Value> inputs;
    std::vector<const char*> input_names;
    for (const std::string& name : names) {
        // Each tensor wraps its vector's buffer in place, so the three vectors must stay alive and
        // unresized until Run returns. All inputs share the [1, seq] shape.
        std::vector<std::int64_t>* data = name == "input_ids"        ? &input_ids
                                          : name == "attention_mask" ? &mask
                                          : name == "token_type_ids" ? &types
                                                                     : nullptr;
        if (data == nullptr) {
            throw std::runtime_error("sentence model input " + name +
                                     " is none of input_ids, attention_mask, token_type_ids");
        }
        inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, data->data(), data->size(),
                                                                shape.data(), shape.size()));
        // The pointer reaches into names, which outlives the Run call.
        input_names.push_back(name.c_str());
    }
    const std::string output = token_output(session);
    const char* output_names[] = {output.c_str()};
    // Only the token output is requested; any other outputs the model has are not fetched.
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                               output_names, 1);
    const auto info = outputs.front().GetTensorTypeAndShapeInfo();
    const auto out_shape = info.GetShape();
    // The token axis must equal seq, so each mask entry lines up with one row of token vectors
    // during pooling.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || out_shape.size() != 3 ||
        out_shape[0] != 1 || out_shape[1] != static_cast<std::int64_t>(seq) || out_shape[2] <= 0) {
        throw std::runtime_error("sentence model output " + output +
                                 " is not float32 [1, tokens, dimension]");
    }
    return mean_pool_normalised(outputs.front().GetTensorData<float>(), seq,
                                static_cast<std::size_t>(out_shape[2]), mask);
}

}  // namespace veltrosan::db
