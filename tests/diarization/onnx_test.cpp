// The real ONNX Runtime with generated stand-in models: session creation, its failures, and whole
// channels diarized end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <tuple>

#include "console/printplus.hpp"
#include "diarization/fakes.hpp"
#include "support/process.hpp"
#include "support/threads.hpp"

using namespace diartest;
using veltrosan::diarization::diarization_onnx;
using veltrosan::diarization::diarize_channel;
using veltrosan::diarization::loadmodelonnx;
using veltrosan::diarization::ModelsNotFound;
using veltrosan::testing::run_process;
using veltrosan::testing::TempDir;

namespace {

class Onnx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = std::make_unique<TempDir>();
        auto r = run_process({"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/diarization/make_diarization_models.py",
                              models_->path()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() { models_.reset(); }
    void SetUp() override { veltrosan::printplus(2); }

    static Value group_for(const std::string& set) {
        Value group = default_group();
        group["directory"] = models_->file(set);
        group["providers"] = Value::list({"CPUExecutionProvider"});
        return group;
    }

    static std::unique_ptr<TempDir> models_;
};
std::unique_ptr<TempDir> Onnx::models_;

// Two "speakers": positive and negative constant levels with a little noise, silence between.
std::vector<float> two_speakers(const std::vector<std::tuple<double, double, float>>& parts, double seconds) {
    std::vector<float> w(static_cast<std::size_t>(seconds * 16000), 0.0f);
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (auto [from, to, level] : parts) {
        for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i) {
            w[i] = level + noise(gen);
        }
    }
    return w;
}

}  // namespace

TEST_F(Onnx, MissingDirectoryEndsTheRunWithItsText) {
    Value group = group_for("known");
    group["directory"] = models_->file("absent") + "/";
    try {
        loadmodelonnx(group);
        FAIL() << "no failure";
    } catch (const ModelsNotFound& e) {
        EXPECT_EQ(std::string(e.what()), "Erro: Modelos ONNX não encontrados em " + models_->file("absent") + "/!");
    }
    auto r = run_process({veltrosan::testing::driver_path("diarization_driver"), "no/such/models"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brenvoll: unexpected failure: veltrosan::diarization::ModelsNotFound: Erro: Modelos ONNX não encontrados em no/such/models!\n");
    // The same program runs through with a real directory.
    auto ok = run_process({veltrosan::testing::driver_path("diarization_driver"), models_->file("known")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "0\n");
}

TEST_F(Onnx, SessionFailuresPassThrough) {
    // A plain file passes the existence test; opening the models under it then fails.
    Value file_dir = group_for("known");
    file_dir["directory"] = models_->file("known/diarization/embedding/model.onnx");
    EXPECT_THROW(loadmodelonnx(file_dir), Ort::Exception);
    // An absolute location is used as it stands.
    Value absolute = group_for("known");
    absolute["directory"] = models_->path();
    absolute["segmentation"] = models_->file("known/diarization/segmentation/model.onnx");
    absolute["embedding"] = models_->file("known/diarization/embedding/model.onnx");
    auto sessions = loadmodelonnx(absolute);
    EXPECT_EQ(sessions.segmentation.input_name(), "x");
    // A model whose input has the wrong shape is refused by name.
    Value swapped = group_for("known");
    swapped["segmentation"] = "diarization/embedding/model.onnx";
    try {
        loadmodelonnx(swapped);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "segmentation model: the first input must be float32 [1, 1, 160000], the model declares [1, 160000]");
    }
    // A segmentation that gives 588 frames fails at its first window.
    EXPECT_THROW(diarization_onnx(std::vector<float>(170000, 0.1f), group_for("badshape")), std::runtime_error);
}

TEST_F(Onnx, UnavailableProviderFallsBackToTheCpuWithAWarning) {
    Value group = group_for("known");
    group["providers"] = Value::list({"CUDAExecutionProvider", "CPUExecutionProvider"});
    veltrosan::set_terminal_width(80);
    std::string printed;
    {
        veltrosan::testing::CaptureStdout cap;
        diarization_onnx(std::vector<float>(170000, 0.0f), group);
        printed = cap.text();
    }
    const auto available = Ort::GetAvailableProviders();
    if (std::find(available.begin(), available.end(), "CUDAExecutionProvider") == available.end()) {
        EXPECT_EQ(printed, "        Warning, CUDAExecutionProvider not available, using the CPU!\n");
    }
}

TEST_F(Onnx, ProvidersAfterTheCpuAreNeverTried) {
    // The CPU runs every node it is offered, so a provider listed after it would get nothing: the
    // user who puts the CPU first asks for the CPU, and the later entries are not even loaded.
    Value group = group_for("known");
    group["providers"] = Value::list({"CPUExecutionProvider", "CUDAExecutionProvider", "NoSuchProvider"});
    veltrosan::set_terminal_width(80);
    std::string printed;
    {
        veltrosan::testing::CaptureStdout cap;
        diarization_onnx(std::vector<float>(170000, 0.0f), group);
        printed = cap.text();
    }
    EXPECT_EQ(printed, "");
}

TEST_F(Onnx, KnownAnswerModelsGiveTheExpectedTurns) {
    const auto wave = two_speakers({{0.0, 5.0, 0.5f}, {7.0, 14.0, -0.5f}, {16.0, 25.0, 0.5f}}, 30.0);
    const auto r = diarization_onnx(wave, group_for("known"));
    const auto& turns = r.cronologia_final.as_list();
    ASSERT_EQ(turns.size(), 3u) << r.cronologia_final.repr();
    const std::vector<std::tuple<double, double, std::string>> expected = {
        {0.0, 5.0, "00"}, {7.0, 14.0, "01"}, {16.0, 25.0, "00"}};
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_NEAR(turns[i]["start"].as_float(), std::get<0>(expected[i]), 0.1) << i;
        EXPECT_NEAR(turns[i]["end"].as_float(), std::get<1>(expected[i]), 0.1) << i;
        EXPECT_EQ(turns[i]["speaker"].str(), std::get<2>(expected[i])) << i;
    }
    // Profiles: the positive speaker has no negative mass and the other way round.
    const Value& profiles = r.banco_perfis_voz;
    ASSERT_EQ(profiles.as_map().keys(), (std::vector<std::string>{"00", "01"}));
    EXPECT_GT(profiles["00"][0].as_float(), 0.0);
    EXPECT_EQ(profiles["00"][1].as_float(), 0.0);
    EXPECT_EQ(profiles["01"][0].as_float(), 0.0);
    EXPECT_GT(profiles["01"][1].as_float(), 0.0);
}

TEST_F(Onnx, ShortCallIsDiarized) {
    const auto wave = two_speakers({{0.5, 3.0, -0.5f}, {4.0, 7.5, 0.5f}}, 8.0);
    const auto r = diarization_onnx(wave, group_for("known"));
    const auto& turns = r.cronologia_final.as_list();
    ASSERT_EQ(turns.size(), 2u) << r.cronologia_final.repr();
    // Label 00 goes to the window's local speaker 0, the positive level, which talks second.
    EXPECT_NEAR(turns[0]["start"].as_float(), 0.5, 0.1);
    EXPECT_NEAR(turns[0]["end"].as_float(), 3.0, 0.1);
    EXPECT_EQ(turns[0]["speaker"].str(), "01");
    EXPECT_NEAR(turns[1]["start"].as_float(), 4.0, 0.1);
    EXPECT_NEAR(turns[1]["end"].as_float(), 7.5, 0.1);
    EXPECT_EQ(turns[1]["speaker"].str(), "00");
}

TEST_F(Onnx, RandomWeightModelsRunThrough) {
    std::mt19937 gen(3);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> wave(16000 * 14);
    for (auto& x : wave) x = noise(gen);
    const auto r = diarization_onnx(wave, group_for("random"));
    for (const auto& [label, numbers] : r.banco_perfis_voz.as_map()) EXPECT_EQ(numbers.size(), 32u) << label;
    for (const Value& t : r.cronologia_final.as_list()) {
        EXPECT_TRUE(r.banco_perfis_voz.contains(t["speaker"].as_text()));
        EXPECT_LT(t["start"].as_float(), t["end"].as_float());
    }
}

namespace {

// Passes runs on to a session and counts them, or fails one of them; runs may come from several
// threads.
class Counted final : public veltrosan::diarization::ModelSession {
public:
    explicit Counted(veltrosan::diarization::ModelSession& inner) : inner_(inner) {}
    const std::string& input_name() const override { return inner_.input_name(); }
    std::vector<veltrosan::diarization::Tensor> run(std::span<const float> data,
                                                    const std::vector<std::int64_t>& shape) override {
        if (++runs == fail_at) throw std::runtime_error("run " + std::to_string(fail_at) + " failed");
        return inner_.run(data, shape);
    }
    std::atomic<int> runs{0};
    int fail_at = 0;  // the run that throws instead, counting from 1 (0: none)

private:
    veltrosan::diarization::ModelSession& inner_;
};

}  // namespace

TEST_F(Onnx, SessionsRunOnTheCallingThreadOnly) {
    // The runtime's own pools would start threads when the sessions open, pinned to processors of
    // their choosing; runs stay on the thread that asks for them. (The runtime's environment, made
    // once per process, keeps a thread of its own: it is made first.)
    loadmodelonnx(group_for("random"));
    const std::size_t before = veltrosan::testing::thread_cpu_lists().size();
    auto sessions = loadmodelonnx(group_for("random"));
    sessions.embedding.run(std::vector<float>(160000, 0.1f), {1, 160000});
    EXPECT_EQ(veltrosan::testing::thread_cpu_lists().size(), before);
}

TEST_F(Onnx, AFailedRunEndsTheDiarizationWithItsErrorWhileOthersAreUnderWay) {
    const auto wave = two_speakers({{0.0, 5.0, 0.5f}, {6.0, 12.0, -0.5f}, {13.0, 29.0, 0.5f}}, 30.0);
    auto sessions = loadmodelonnx(group_for("known"));
    for (const bool segmentation_fails : {true, false}) {
        Counted segmentation(sessions.segmentation);
        Counted embedding(sessions.embedding);
        (segmentation_fails ? segmentation : embedding).fail_at = 5;
        veltrosan::JobQueue jobs(4);
        try {
            diarize_channel(wave, group_for("known"), segmentation, embedding, &jobs);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "run 5 failed");
        }
    }
}

TEST_F(Onnx, WindowsAndPhrasesSideBySideGiveTheSequentialResult) {
    // Speech-like levels with pauses over 40 s: the random models find phrases in most windows, each
    // with its own embedding, so any phrase taken out of order shows in the labels, turns or profiles.
    std::mt19937 gen(8);
    std::uniform_real_distribution<double> length(0.5, 4.0);
    std::vector<std::tuple<double, double, float>> parts;
    float level = 0.6f;
    for (double t = 0.0; t < 39.0; t += length(gen)) {
        parts.emplace_back(t, std::min(39.0, t + length(gen)), level);
        level = -level * 0.8f;
        if (std::abs(level) < 0.2f) level *= 4.0f;
    }
    const auto wave = two_speakers(parts, 40.0);
    Value group = group_for("random");
    group["min_voice_probability"] = 0.3;
    auto sessions = loadmodelonnx(group);
    const auto diarize = [&](veltrosan::JobQueue* jobs, int& phrases) {
        Counted embedding(sessions.embedding);
        auto r = diarize_channel(wave, group, sessions.segmentation, embedding, jobs);
        phrases = embedding.runs;
        return r;
    };
    int sequential_phrases = 0;
    const auto sequential = diarize(nullptr, sequential_phrases);
    ASSERT_GT(sequential_phrases, 40);
    ASSERT_GT(sequential.banco_perfis_voz.size(), 1u);
    for (std::size_t threads : {1, 3, 8}) {
        veltrosan::JobQueue jobs(threads);
        int phrases = 0;
        const auto side_by_side = diarize(&jobs, phrases);
        EXPECT_EQ(phrases, sequential_phrases) << threads;
        EXPECT_EQ(side_by_side.cronologia_final, sequential.cronologia_final) << threads;
        EXPECT_EQ(side_by_side.banco_perfis_voz, sequential.banco_perfis_voz) << threads;
    }
}
