// Windows, voice activity and phrase cutting, driven by a segmentation that answers with hand-made
// probabilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "console/printplus.hpp"
#include "diarization/fakes.hpp"
#include "support/process.hpp"

using namespace diartest;
using veltrosan::diarization::VoicePhrase;
using veltrosan::diarization::voicephrases_onnx;

namespace {

struct Found {
    double start;
    double end;
    std::vector<double> mask;
    float window_first_sample;
};

class Phrases : public ::testing::Test {
protected:
    void SetUp() override { veltrosan::printplus(2); }

    // A channel whose samples count up from 0, so a window's first sample is its start.
    static std::vector<float> ramp(std::size_t n) {
        std::vector<float> w(n);
        std::iota(w.begin(), w.end(), 0.0f);
        return w;
    }

    std::vector<Found> cut(const std::vector<float>& waveform, const Value& group = default_group()) {
        std::vector<Found> found;
        grelha = voicephrases_onnx(waveform, group, seg, [&](const VoicePhrase& p) {
            EXPECT_EQ(p.trecho_10s.size(), 160000u);
            EXPECT_EQ(p.mascara_embedding.size(), 589u);
            found.push_back({p.segundos_inicio_real, p.segundos_fim_real, p.mascara_embedding, p.trecho_10s[0]});
        });
        return found;
    }

    // One window with only local speaker 0 talking alone (prob 0.9) in the given frame runs.
    std::vector<Found> speaker0(const std::vector<std::pair<std::size_t, std::size_t>>& runs,
                                const Value& group = default_group()) {
        Probabilities w;
        for (auto [a, b] : runs) w.set(a, b, 1, 0.9);
        seg = FakeSegmentation();
        seg.windows = {w};
        return cut(std::vector<float>(160001, 0.1f), group);
    }

    FakeSegmentation seg;
    std::vector<double> grelha;
};

double frame_time(std::size_t f) { return (static_cast<double>(f) / 589.0) * 10.0; }

}  // namespace

TEST_F(Phrases, WindowCountsAtTheBoundaries) {
    struct Case {
        std::size_t samples;
        std::vector<float> starts;
    };
    // Whole windows only, step 8000; a channel shorter than a window is padded into one.
    for (const Case& c : {Case{0, {}}, Case{100, {0}}, Case{160000, {0}}, Case{160001, {0}}, Case{168000, {0}},
                          Case{168001, {0, 8000}}, Case{200000, {0, 8000, 16000, 24000, 32000}}}) {
        seg = FakeSegmentation();
        cut(ramp(c.samples));
        EXPECT_EQ(seg.first_samples, c.starts) << c.samples << " samples";
        const double duration = static_cast<double>(c.samples) / 16000.0;
        EXPECT_EQ(grelha.size(), static_cast<std::size_t>(std::trunc(duration / dz::resolucao_frame)) + 1);
    }
}

TEST_F(Phrases, ShortChannelIsPaddedWithSilence) {
    seg.keep_inputs = true;
    cut(std::vector<float>(100, 0.25f));
    ASSERT_EQ(seg.inputs.size(), 1u);
    EXPECT_EQ(seg.inputs[0][99], 0.25f);
    EXPECT_EQ(seg.inputs[0][100], 0.0f);
    EXPECT_EQ(seg.inputs[0][159999], 0.0f);
    // The one window covers every frame of the short channel.
    EXPECT_EQ(grelha, std::vector<double>(1, 1.0));
}

TEST_F(Phrases, CoverageCountsWindowsPerFrame) {
    cut(ramp(168001));
    ASSERT_EQ(grelha.size(), 619u);
    // Window 0 covers frames 0..588, window 1 (0.5 s) frames 29..617; the last frame is never covered.
    EXPECT_EQ(grelha[0], 1.0);
    EXPECT_EQ(grelha[28], 1.0);
    EXPECT_EQ(grelha[29], 2.0);
    EXPECT_EQ(grelha[588], 2.0);
    EXPECT_EQ(grelha[589], 1.0);
    EXPECT_EQ(grelha[617], 1.0);
    EXPECT_EQ(grelha[618], 0.0);
}

TEST_F(Phrases, ActiveFrameCountAndBlockLength) {
    // 10 active frames are too few, 11 make a phrase.
    EXPECT_TRUE(speaker0({{200, 209}}).empty());
    auto one = speaker0({{200, 210}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].start, frame_time(200));
    EXPECT_EQ(one[0].end, frame_time(210));
    // Beside a long run, a separate block of exactly 10 frames is kept and one of 9 dropped.
    EXPECT_EQ(speaker0({{100, 119}, {300, 309}}).size(), 2u);
    EXPECT_EQ(speaker0({{100, 119}, {300, 308}}).size(), 1u);
}

TEST_F(Phrases, SilenceGapThreshold) {
    // A gap of 88 frames (from the last active frame to the next) is bridged, 89 splits.
    auto joined = speaker0({{100, 149}, {237, 260}});
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].start, frame_time(100));
    EXPECT_EQ(joined[0].end, frame_time(260));
    // The bridged hole keeps a zero mask.
    EXPECT_EQ(joined[0].mask[150], 0.0);
    EXPECT_EQ(joined[0].mask[149], seen(0.9));
    auto split = speaker0({{100, 149}, {238, 260}});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].end, frame_time(149));
    EXPECT_EQ(split[1].start, frame_time(238));
}

TEST_F(Phrases, AnotherSpeakerInTheHole) {
    // Speaker 1 in the hole at exactly the threshold does not split; just above it does.
    for (double q : {0.5, 0.50001}) {
        Probabilities w;
        w.set(100, 129, 1, 0.9).set(140, 169, 1, 0.9).set(130, 139, 2, q);
        seg = FakeSegmentation();
        seg.windows = {w};
        Value group = default_group();
        group["min_voice_probability"] = seen(0.5);
        auto found = cut(std::vector<float>(160001, 0.1f), group);
        EXPECT_EQ(found.size(), q == 0.5 ? 1u : 2u) << q;
    }
}

TEST_F(Phrases, FrameAtTheThresholdIsNotActive) {
    Value group = default_group();
    group["min_voice_probability"] = seen(0.7);
    Probabilities w;
    w.set(100, 110, 1, 0.7);  // 11 frames, none strictly above the threshold
    seg.windows = {w};
    EXPECT_TRUE(cut(std::vector<float>(160001, 0.1f), group).empty());
    w.set(111, 111, 1, 0.8);
    seg = FakeSegmentation();
    seg.windows = {w};
    group["min_duration"] = 0.0;
    auto single = cut(std::vector<float>(160001, 0.1f), group);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].start, single[0].end);
}

TEST_F(Phrases, MaskFallsBackToOverlappedVoice) {
    // Speaker 0 talks only together with speaker 1 (class 4), so its solo mask is all zero.
    Probabilities w;
    w.set(100, 199, 4, 0.9);
    seg.windows = {w};
    auto found = cut(std::vector<float>(160001, 0.1f));
    ASSERT_EQ(found.size(), 2u);  // speaker 0, then speaker 1
    for (const auto& ph : found) {
        EXPECT_EQ(ph.mask[99], 0.0);
        EXPECT_EQ(ph.mask[100], seen(0.9));
        EXPECT_EQ(ph.mask[199], seen(0.9));
        EXPECT_EQ(ph.mask[200], 0.0);
    }
    // A zero minimum never replaces the solo mask.
    Value group = default_group();
    group["min_alone_voice_embedding"] = 0.0;
    seg = FakeSegmentation();
    seg.windows = {w};
    found = cut(std::vector<float>(160001, 0.1f), group);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(*std::max_element(found[0].mask.begin(), found[0].mask.end()), 0.0);
}

TEST_F(Phrases, OrderByWindowSpeakerAndTime) {
    Probabilities first;
    first.set(300, 350, 2, 0.9).set(100, 150, 1, 0.9).set(400, 450, 1, 0.9).set(10, 60, 3, 0.9);
    Probabilities second;
    second.set(0, 50, 1, 0.9);
    seg.windows = {first, second};
    auto found = cut(ramp(168001));
    ASSERT_EQ(found.size(), 5u);
    const std::vector<double> starts = {frame_time(100), frame_time(400), frame_time(300), frame_time(10),
                                        0.5 + frame_time(0)};
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].start, starts[i]) << i;
    EXPECT_EQ(found[4].window_first_sample, 8000.0f);
}

TEST_F(Phrases, ProgressLinesAtLevelThree) {
    Value group = default_group();
    group["window_step"] = 0.25;
    veltrosan::printplus(3);
    {
        veltrosan::testing::CaptureStdout cap;
        EXPECT_TRUE(cut(std::vector<float>(176001, 0.0f), group).empty());
        EXPECT_EQ(cap.text(), "\r    0.0 of 11.0\r    0.2 of 11.0\r    0.5 of 11.0\r    0.8 of 11.0\r    1.0 of 11.0");
    }
    veltrosan::printplus(2);
    veltrosan::testing::CaptureStdout quiet;
    cut(std::vector<float>(176001, 0.0f), group);
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(Phrases, SegmentationOfTheWrongShapeFailsClearly) {
    seg.output_shape = {1, 588, 7};
    try {
        cut(std::vector<float>(160001, 0.0f));
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("[1, 588, 7]"), std::string::npos) << e.what();
    }
    // Axes of length 1 around the frames and classes do not matter.
    seg = FakeSegmentation();
    seg.output_shape = {589, 1, 7};
    EXPECT_NO_THROW(cut(std::vector<float>(160001, 0.0f)));
}
