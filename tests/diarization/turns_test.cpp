// Embeddings, clustering into speakers, voice profiles and final turns, with model sessions that
// answer with hand-made tensors.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

#include "console/printplus.hpp"
#include "diarization/fakes.hpp"

using namespace diartest;
using veltrosan::diarization::diarize_channel;
using veltrosan::diarization::Diarization;

namespace {

Value turn(double start, double end, const char* speaker) {
    return Value::map({{"start", start}, {"end", end}, {"speaker", speaker}});
}

Value profile(std::initializer_list<double> numbers) {
    Value list = Value::list();
    for (double x : numbers) list.push_back(x);
    return list;
}

class Turns : public ::testing::Test {
protected:
    void SetUp() override { veltrosan::printplus(2); }

    Diarization run(std::size_t samples, const Value& group = default_group()) {
        return diarize_channel(std::vector<float>(samples, 0.5f), group, seg, emb);
    }

    FakeSegmentation seg;
    FakeEmbedding emb;
};

const std::vector<float> kE0 = {1, 0, 0, 0};
const std::vector<float> kHalf = {1, 1, 1, 1};  // cosine distance 0.5 from kE0
const std::vector<float> kFar = {0, 1, 0, 0};   // cosine distance 1 from kE0

}  // namespace

TEST_F(Turns, NoPhraseGivesNothing) {
    for (std::size_t samples : {0, 100, 160000, 160001, 400000}) {
        seg = FakeSegmentation();
        auto r = run(samples);
        EXPECT_EQ(r.cronologia_final, Value::list()) << samples;
        EXPECT_EQ(r.banco_perfis_voz, Value::map()) << samples;
        EXPECT_TRUE(emb.inputs.empty());
    }
}

TEST_F(Turns, TwoPhrasesBelowAndAtTheThreshold) {
    Probabilities w;
    w.set(100, 199, 1, 1.0).set(300, 399, 2, 1.0);
    seg.windows = {w};
    emb.embeddings = {kE0, kHalf};
    auto same = run(160001);
    EXPECT_EQ(same.cronologia_final, Value::list({turn(1.7, 3.38, "00"), turn(5.09, 6.76, "00")}));
    EXPECT_EQ(same.banco_perfis_voz, Value::map({{"00", profile({1.0, 0.5, 0.5, 0.5})}}));

    Value group = default_group();
    group["clustering"]["distance_threshold"] = 0.5;
    seg = FakeSegmentation();
    seg.windows = {w};
    emb = FakeEmbedding();
    emb.embeddings = {kE0, kHalf};
    auto apart = run(160001, group);
    EXPECT_EQ(apart.cronologia_final, Value::list({turn(1.7, 3.38, "00"), turn(5.09, 6.76, "01")}));
    EXPECT_EQ(apart.banco_perfis_voz,
              Value::map({{"00", profile({1, 0, 0, 0})}, {"01", profile({1, 1, 1, 1})}}));
    EXPECT_EQ(apart.banco_perfis_voz.as_map().keys(), (std::vector<std::string>{"00", "01"}));
}

TEST_F(Turns, FixedClusterCountIgnoresTheThreshold) {
    Probabilities w;
    w.set(100, 199, 1, 1.0).set(300, 399, 2, 1.0);
    for (const auto& [n, speakers] : std::vector<std::pair<const char*, std::size_t>>{{"1", 1}, {"2", 2}, {"5", 2}}) {
        seg = FakeSegmentation();
        seg.windows = {w};
        emb = FakeEmbedding();
        emb.embeddings = {kE0, kFar};
        Value group = default_group();
        group["clustering"]["n_clusters"] = n;
        EXPECT_EQ(run(160001, group).banco_perfis_voz.size(), speakers) << n;
    }
}

TEST_F(Turns, WeightedWindowFollowsTheMask) {
    Probabilities w;
    w.set(100, 199, 1, 0.9);
    seg.windows = {w};
    emb.embeddings = {kE0};
    run(160001);
    ASSERT_EQ(emb.inputs.size(), 1u);
    const auto& x = emb.inputs[0];
    const float inside = static_cast<float>(0.5 * seen(0.9));
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_EQ(x[159999], 0.0f);
    EXPECT_EQ(x[30000], inside);  // position 0.1875, between mask points 110 and 111
    EXPECT_EQ(x[27211], inside);  // just past mask point 100
    // Between mask points 99 and 100 the weight rises linearly from 0.
    EXPECT_GT(x[27100], 0.0f);
    EXPECT_LT(x[27100], inside);
    EXPECT_NEAR(x[27100], 0.5 * seen(0.9) * (27100.0 / 159999.0 - 99.0 / 588.0) * 588.0, 1e-6);
    EXPECT_EQ(x[26900], 0.0f);  // before mask point 99 (sample 26938.6)
}

TEST_F(Turns, WeightedWindowIsTheMaskInterpolatedOntoEverySample) {
    // Phrases touching the first and the last frame and one in the middle, over samples of both signs:
    // each weighted window equals, bit for bit and with the sign of every zero, the samples times the
    // mask interpolated at every sample position j / 159999 between mask points m / 588.
    std::vector<float> wave(160001);
    std::mt19937 gen(9);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (float& x : wave) x = noise(gen);
    struct Run {
        std::size_t first, last, cls;
        double prob;
    };
    const std::vector<Run> runs = {{0, 20, 1, 0.9}, {300, 330, 2, 0.7}, {560, 588, 3, 0.8}};
    Probabilities w;
    for (const Run& r : runs) w.set(r.first, r.last, r.cls, r.prob);
    seg.windows = {w};
    emb.embeddings = {kE0, kE0, kE0};
    diarize_channel(wave, default_group(), seg, emb);
    ASSERT_EQ(emb.inputs.size(), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::vector<double> mask(589, 0.0);
        for (std::size_t f = runs[i].first; f <= runs[i].last; ++f) mask[f] = seen(runs[i].prob);
        std::size_t m = 0;
        std::size_t differ = 0;
        for (std::size_t j = 0; j < 160000; ++j) {
            const double x = static_cast<double>(j) / 159999.0;
            while (m < 588 && static_cast<double>(m + 1) / 588.0 <= x) ++m;
            const double xm = static_cast<double>(m) / 588.0;
            const double weight =
                m < 588
                    ? (mask[m + 1] - mask[m]) / (static_cast<double>(m + 1) / 588.0 - xm) * (x - xm) + mask[m]
                    : mask[m];
            const float expected = static_cast<float>(static_cast<double>(wave[j]) * weight);
            if (std::bit_cast<std::uint32_t>(expected) != std::bit_cast<std::uint32_t>(emb.inputs[i][j]))
                ++differ;
        }
        EXPECT_EQ(differ, 0u) << "phrase " << i;
    }
}

TEST_F(Turns, ShareAtTheThresholdOpensATurn) {
    // Two windows; the phrase is seen by the first only, where both cover it: share 0.5.
    Probabilities w;
    w.set(200, 299, 1, 1.0);
    seg.windows = {w};
    emb.embeddings = {kE0};
    EXPECT_EQ(run(168001).cronologia_final, Value::list({turn(3.4, 5.08, "00")}));
    Value group = default_group();
    group["min_voice_windows"] = std::nextafter(0.5, 1.0);
    seg = FakeSegmentation();
    seg.windows = {w};
    emb = FakeEmbedding();
    emb.embeddings = {kE0};
    auto r = run(168001, group);
    EXPECT_EQ(r.cronologia_final, Value::list());
    EXPECT_EQ(r.banco_perfis_voz.size(), 1u);  // a label keeps its profile without any turn
}

TEST_F(Turns, ShortestFinalTurn) {
    // Votes over 18 frames (0.3056 s) make a turn, over 17 frames (0.2886 s) none.
    for (const auto& [last, turns] : std::vector<std::pair<std::size_t, Value>>{
             {318, Value::list({turn(5.09, 5.4, "00")})}, {317, Value::list()}}) {
        Probabilities w;
        w.set(300, last, 1, 1.0);
        seg = FakeSegmentation();
        seg.windows = {w};
        emb = FakeEmbedding();
        emb.embeddings = {kE0};
        EXPECT_EQ(run(160001).cronologia_final, turns) << last;
    }
}

TEST_F(Turns, ZeroShareThresholdNeverClosesATurn) {
    Probabilities w;
    w.set(100, 199, 1, 1.0);
    seg.windows = {w};
    emb.embeddings = {kE0};
    Value group = default_group();
    group["min_voice_windows"] = 0.0;
    auto r = run(160001, group);
    EXPECT_EQ(r.cronologia_final, Value::list());
    EXPECT_EQ(r.banco_perfis_voz, Value::map({{"00", profile({1, 0, 0, 0})}}));
}

TEST_F(Turns, SortedByStartWithLowerLabelFirstOnTies) {
    // Label 0 belongs to the first phrase handed over (local speaker 0), which starts later.
    Probabilities w;
    w.set(300, 399, 1, 1.0).set(100, 199, 2, 1.0).set(100, 199, 3, 1.0);
    seg.windows = {w};
    emb.embeddings = {kE0, kFar, {0, 0, 1, 0}};
    EXPECT_EQ(run(160001).cronologia_final,
              Value::list({turn(1.7, 3.38, "01"), turn(1.7, 3.38, "02"), turn(5.09, 6.76, "00")}));
}

TEST_F(Turns, ShortCallSpeakingToItsEndKeepsItsTurn) {
    // A 5-second call is one padded window that covers every frame; the turn ends with the call.
    Probabilities w;
    w.set(100, 588, 1, 1.0);
    seg.windows = {w};
    emb.embeddings = {kE0};
    EXPECT_EQ(run(80000).cronologia_final, Value::list({turn(1.7, 5.0, "00")}));
}

TEST_F(Turns, EmbeddingsMustKeepOneLength) {
    Probabilities w;
    w.set(100, 199, 1, 1.0).set(300, 399, 2, 1.0);
    seg.windows = {w};
    emb.embeddings = {kE0, {1, 0}};
    EXPECT_THROW(run(160001), std::runtime_error);
}
