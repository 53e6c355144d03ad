// Test doubles for the diarization: model sessions that answer with hand-made tensors, the settings
// group with its defaults.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "diarization/brenvoll_onnx.hpp"

namespace diartest {

using veltrosan::Value;
namespace dz = veltrosan::diarization;

// Class probabilities of one window, 589 frames x 7 classes; every frame starts as "nobody".
struct Probabilities {
    std::vector<double> p = std::vector<double>(dz::kWindowFrames * dz::kClasses, 0.0);
    Probabilities() {
        for (std::size_t f = 0; f < dz::kWindowFrames; ++f) p[f * dz::kClasses] = 1.0;
    }
    // Frames first..last (inclusive) get probability `prob` for `cls`, the rest going to "nobody".
    Probabilities& set(std::size_t first, std::size_t last, std::size_t cls, double prob) {
        for (std::size_t f = first; f <= last; ++f) {
            p[f * dz::kClasses + cls] = prob;
            double other = 0.0;
            for (std::size_t c = 1; c < dz::kClasses; ++c) other += p[f * dz::kClasses + c];
            p[f * dz::kClasses] = std::max(0.0, 1.0 - other);
        }
        return *this;
    }
    std::vector<float> logs() const {
        std::vector<float> out(p.size());
        for (std::size_t i = 0; i < p.size(); ++i) {
            out[i] = p[i] > 0.0 ? static_cast<float>(std::log(p[i])) : -std::numeric_limits<float>::infinity();
        }
        return out;
    }
};

// The probability the diarization reads back from log(prob) stored as float32.
inline double seen(double prob) { return std::exp(static_cast<double>(static_cast<float>(std::log(prob)))); }

// A segmentation that answers window n with windows(n), or silence past the end of the list.
class FakeSegmentation : public dz::ModelSession {
public:
    std::vector<Probabilities> windows;
    std::vector<std::int64_t> output_shape = {1, 589, 7};
    std::vector<float> first_samples;  // the first sample of every window it was given
    std::vector<std::vector<float>> inputs;
    bool keep_inputs = false;

    const std::string& input_name() const override { return name_; }
    std::vector<dz::Tensor> run(std::span<const float> data, const std::vector<std::int64_t>& shape) override {
        EXPECT_EQ(shape, (std::vector<std::int64_t>{1, 1, 160000}));
        EXPECT_EQ(data.size(), 160000u);
        first_samples.push_back(data[0]);
        if (keep_inputs) inputs.emplace_back(data.begin(), data.end());
        const std::size_t n = first_samples.size() - 1;
        std::vector<float> logs = n < windows.size() ? windows[n].logs() : Probabilities().logs();
        logs.resize(static_cast<std::size_t>(output_shape[0] * output_shape[1] * output_shape[2]), 0.0f);
        return {{output_shape, logs}};
    }

private:
    std::string name_ = "waveform";
};

// An embedding model that gives embeddings[n] for the n-th phrase and keeps what it was given.
class FakeEmbedding : public dz::ModelSession {
public:
    std::vector<std::vector<float>> embeddings;
    std::vector<std::vector<float>> inputs;

    const std::string& input_name() const override { return name_; }
    std::vector<dz::Tensor> run(std::span<const float> data, const std::vector<std::int64_t>& shape) override {
        EXPECT_EQ(shape, (std::vector<std::int64_t>{1, 160000}));
        inputs.emplace_back(data.begin(), data.end());
        const auto& e = embeddings.at(inputs.size() - 1);
        return {{{1, static_cast<std::int64_t>(e.size())}, e}};
    }

private:
    std::string name_ = "x";
};

// The validated group as it is with every default.
inline Value default_group() {
    return Value::map({
        {"directory", "/var/opt/veltrosan/models"},
        {"segmentation", "diarization/segmentation/model.onnx"},
        {"embedding", "diarization/embedding/model.onnx"},
        {"window_step", 0.5},
        {"min_voice_probability", 0.5},
        {"min_duration", 0.17},
        {"silence_phrase_break", 1.5},
        {"min_alone_voice_embedding", 0.2},
        {"min_voice_windows", 0.5},
        {"min_final_duration", 0.3},
        {"providers", Value::list({"CUDAExecutionProvider", "CPUExecutionProvider"})},
        {"clustering", Value::map({{"n_clusters", Value()},
                                   {"metric", "cosine"},
                                   {"linkage", "average"},
                                   {"distance_threshold", 0.58}})},
    });
}

}  // namespace diartest
