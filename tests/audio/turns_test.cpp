#include "audio/turns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/fake_speech_helpers.hpp"
#include "core/numtext.hpp"

namespace {

using veltrosan::Value;
using veltrosan::audio::dotranscription;
using veltrosan::speech::Segment;
using veltrosan::speech::Transcription;
using veltrosan::testing::FakeSpeechModel;

Value level_config() {
    return Value::map({{"dopre", true},
                       {"dotranscription", true},
                       {"transcription_gain", 0.0},
                       {"transcription_quantile", 0.99},
                       {"transcription_peak", 0.9},
                       {"distortion_peak", 0.98},
                       {"distortion_samples", 10}});
}

Value transcribe_options() {
    return Value::map({{"word_timestamps", true},
                       {"prepend_punctuations", "\"'\u00bf([{-"},
                       {"append_punctuations", "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}-"},
                       {"beam_size", 5}});
}

Transcription one_segment() { return {{{" hello", 0.0, 1.0, 0.1, -0.2, 1.3}}, {"en", 0.9}}; }

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST(Dotranscription, OptionsReachTheModelExactlyAndUnchanged) {
    Value with_prompt = transcribe_options();
    with_prompt.as_map().set("initial_prompt", "Good morning.");
    Value redo = transcribe_options();
    redo.as_map().set("language", "de");
    redo.as_map().set("initial_prompt", "Guten Tag.");
    redo.as_map().set("temperature", 0.0);  // further group keys pass through as well

    const std::vector<float> audio = {0.1f, -0.2f, 0.3f};
    for (const Value& options : {transcribe_options(), with_prompt, redo}) {
        const Value before = options.deepcopy();
        FakeSpeechModel model({one_segment()});
        dotranscription(model, options, audio, audio, level_config());
        ASSERT_EQ(model.calls().size(), 1u);
        const Value& got = model.calls()[0].options;
        EXPECT_EQ(got, before);
        EXPECT_EQ(got.as_map().keys(), before.as_map().keys());
        EXPECT_EQ(options, before);
    }
    // Without a prompt the model sees no initial_prompt at all, not an empty one.
    FakeSpeechModel model({one_segment()});
    dotranscription(model, transcribe_options(), audio, audio, level_config());
    EXPECT_FALSE(model.calls()[0].options.contains("initial_prompt"));
}

TEST(Dotranscription, ModelFailurePropagates) {
    FakeSpeechModel model({one_segment()});
    model.accept_only({"word_timestamps", "prepend_punctuations", "append_punctuations", "beam_size"});
    const std::vector<float> audio = {0.1f, 0.2f};
    EXPECT_NO_THROW(dotranscription(model, transcribe_options(), audio, audio, level_config()));
    Value options = transcribe_options();
    options.as_map().set("no_such_option", 1);
    EXPECT_THROW(dotranscription(model, options, audio, audio, level_config()), std::invalid_argument);
}

TEST(Dotranscription, GainAndClipping) {
    struct Case {
        const char* name;
        bool flag;
        double fixed_gain;
        double quantile;
        std::vector<float> audio;
        Value want_gain;  // integer 1 when no gain applies
        std::vector<float> want_audio;
    };
    const std::vector<float> speech = {0.1f, -0.2f, 0.5f, -0.6f, 0.4f};
    const std::vector<Case> cases = {
        {"flag false ignores fixed gain", false, 2.5, 0.99, speech, Value(1), speech},
        {"flag false ignores measured gain", false, 0.0, 0.99, speech, Value(1), speech},
        {"fixed gain clips beyond 0.4",
         true,
         2.5,
         0.99,
         speech,
         Value(2.5),
         {0.25f, -0.5f, 1.0f, -1.0f, 1.0f}},
        {"silent turn", true, 0.0, 0.99, constant(8, 0.0f), Value(1), constant(8, 0.0f)},
        {"quantile 0 on a zero sample", true, 0.0, 0.0, {0.0f, 0.7f, -1.5f}, Value(1), {0.0f, 0.7f, -1.5f}},
        {"quantile 1 takes the largest",
         true,
         0.0,
         1.0,
         {0.1f, -0.45f, 0.2f},
         Value(2.0),
         {0.2f, -0.9f, 0.4f}},
        {"quantile 0 takes the smallest",
         true,
         0.0,
         0.0,
         {-0.3f, 0.45f, 0.6f},
         Value(3.0),
         {-0.9f, 1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Value cfg = level_config();
        cfg.as_map().set("dotranscription", c.flag);
        cfg.as_map().set("transcription_gain", c.fixed_gain);
        cfg.as_map().set("transcription_quantile", c.quantile);
        FakeSpeechModel model({one_segment()});
        const auto r = dotranscription(model, transcribe_options(), c.audio, c.audio, cfg);
        EXPECT_EQ(r.gaintranscription.kind(), c.want_gain.kind());
        if (c.want_gain.is_int()) {
            EXPECT_EQ(r.gaintranscription.as_int(), 1);
            EXPECT_EQ(r.volumetranscription, r.volume);
        } else {
            EXPECT_NEAR(r.gaintranscription.as_float(), c.want_gain.as_float(), 1e-6);
        }
        ASSERT_EQ(model.calls().size(), 1u);
        EXPECT_THAT(model.calls()[0].audio, testing::Pointwise(testing::FloatNear(1e-6f), c.want_audio));
    }
}

TEST(Dotranscription, MeasuredGainTowardsAZeroPeakSettingIsStillApplied) {
    // A measured peak above 0 always yields a gain, even the gain 0.0 that a target level of 0 asks for.
    Value cfg = level_config();
    cfg.as_map().set("transcription_peak", 0.0);
    const std::vector<float> audio = {0.1f, -0.2f, 0.5f};
    FakeSpeechModel model({one_segment()});
    const auto r = dotranscription(model, transcribe_options(), audio, audio, cfg);
    ASSERT_TRUE(r.gaintranscription.is_float()) << r.gaintranscription.repr();
    EXPECT_EQ(r.gaintranscription.as_float(), 0.0);
    EXPECT_EQ(r.volumetranscription, 0.0);
    EXPECT_GT(r.volume, 0.0);
    ASSERT_EQ(model.calls().size(), 1u);
    EXPECT_THAT(model.calls()[0].audio, testing::Each(0.0f));
}

TEST(Dotranscription, MeasuredGainInterpolatesBetweenOrderStatistics) {
    // Absolute values sorted: 0.1 0.2 0.3 0.4 0.5; q = 0.6 puts the peak 40 % of the way from 0.3 to 0.4.
    const std::vector<float> audio = {0.5f, -0.1f, 0.3f, -0.4f, 0.2f};
    struct Case {
        double q;
        double npeak;
    };
    for (const Case c : {Case{0.5, 0.3}, Case{0.75, 0.4}, Case{0.6, 0.34}, Case{0.1, 0.14}}) {
        Value cfg = level_config();
        cfg.as_map().set("transcription_quantile", c.q);
        FakeSpeechModel model;
        const auto r = dotranscription(model, transcribe_options(), audio, audio, cfg);
        ASSERT_TRUE(r.gaintranscription.is_float()) << c.q;
        EXPECT_NEAR(r.gaintranscription.as_float(), 0.9 / c.npeak, 1e-6) << c.q;
    }
}

TEST(Dotranscription, QuietTurnGetsUnboundedGainAndClips) {
    std::vector<float> audio = constant(99, 0.001f);
    audio.push_back(0.05f);
    FakeSpeechModel model({one_segment()});
    const auto r = dotranscription(model, transcribe_options(), audio, audio, level_config());
    // The 0.99 quantile lies between the last quiet sample and the loud one.
    const double npeak = 0.001f + 0.01 * (static_cast<double>(0.05f) - 0.001f);
    EXPECT_NEAR(r.gaintranscription.as_float(), 0.9 / npeak, 1e-3);
    EXPECT_GT(r.gaintranscription.as_float(), 600.0);
    EXPECT_EQ(model.calls()[0].audio.back(), 1.0f);
    EXPECT_EQ(r.volume, 0.005);
    const double quiet = 0.001f * r.gaintranscription.as_float();
    EXPECT_EQ(r.volumetranscription,
              veltrosan::round_half_even(std::sqrt((99 * quiet * quiet + 1.0) / 100.0), 3));
}

TEST(Dotranscription, DistortionCountsFullWindowsOfPeaks) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t run_start;
        std::size_t run_length;
        float peak_value;
        double distortion_peak;
        int window;
        double want;
    };
    const std::vector<Case> cases = {
        {"run of 10", 16000, 8000, 10, 0.99f, 0.98, 10, 0.006},
        {"run of 14", 16000, 8000, 14, -1.0f, 0.98, 10, 0.031},
        {"run of 9", 16000, 8000, 9, 1.0f, 0.98, 10, 0.0},
        {"run at the start", 16000, 0, 10, 1.0f, 0.98, 10, 0.006},
        {"run at the end", 16000, 15990, 10, 1.0f, 0.98, 10, 0.006},
        {"whole turn", 20, 0, 20, 1.0f, 0.98, 10, 55.0},
        {"value equal to the threshold", 16000, 100, 10, 0.9f, 0.9, 10, 0.006},
        {"value just under the threshold", 16000, 100, 10, 0.8999f, 0.9, 10, 0.0},
        {"window of one", 16000, 100, 8, 0.98f, 0.98, 1, 0.05},
        {"shorter than the window", 5, 0, 5, 1.0f, 0.98, 10, 0.0},
        {"window of zero", 100, 0, 100, 1.0f, 0.98, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> orig = constant(c.length, 0.1f);
        for (std::size_t i = 0; i < c.run_length; ++i) orig[c.run_start + i] = c.peak_value;
        // The corrected audio is clean: the distortion is measured on the uncorrected samples.
        const std::vector<float> corrected = constant(c.length, 0.1f);
        Value cfg = level_config();
        cfg.as_map().set("distortion_peak", c.distortion_peak);
        cfg.as_map().set("distortion_samples", c.window);
        FakeSpeechModel model;
        const auto r = dotranscription(model, transcribe_options(), corrected, orig, cfg);
        EXPECT_EQ(r.distortion, c.want);
    }
}

TEST(Dotranscription, LevelsOfBothBuffers) {
    const std::vector<float> orig = {0.5f, -0.5f, 0.5f, -0.5f};
    const std::vector<float> corrected = {0.25f, -0.25f, 0.0625f, 0.0f};
    Value cfg = level_config();
    cfg.as_map().set("dotranscription", false);
    FakeSpeechModel model;
    const auto r = dotranscription(model, transcribe_options(), corrected, orig, cfg);
    EXPECT_EQ(r.volume_orig, 0.5);
    // sqrt((0.0625 + 0.0625 + 0.00390625) / 4) = 0.1795...
    EXPECT_EQ(r.volume, 0.18);
    EXPECT_EQ(r.volumetranscription, 0.18);
}

TEST(Dotranscription, SegmentsSummedAndJoined) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::string text;
        Value durtotal, nospeech, logprob, ratio;
    };
    const std::vector<Case> cases = {
        {"no segment", {}, "", Value(0), Value(0), Value(0), Value(0)},
        {"weighted sums",
         {{"one", 0.0, 1.0, 0.2, -0.5, 1.5}, {"two", 1.0, 4.0, 0.5, -0.25, 2.0}},
         "one two",
         Value(4.0),
         Value(1.7),
         Value(-1.25),
         Value(7.5)},
        {"stripped texts keep empty pieces",
         {{" hello", 0.0, 1.0, 0.0, 0.0, 1.0},
          {"  ", 1.0, 2.0, 0.0, 0.0, 1.0},
          {"world ", 2.0, 3.0, 0.0, 0.0, 1.0}},
         "hello  world",
         Value(3.0),
         Value(0.0),
         Value(0.0),
         Value(3.0)},
        {"unicode white space",
         {{"\u3000hi\u00a0\n", 0.5, 1.0, 0.5, -1.0, 2.0}},
         "hi",
         Value(0.5),
         Value(0.25),
         Value(-0.5),
         Value(1.0)},
        {"empty first text",
         {{"", 0.0, 1.0, 0.0, 0.0, 0.0}, {"x", 1.0, 2.0, 0.0, 0.0, 0.0}},
         " x",
         Value(2.0),
         Value(0.0),
         Value(0.0),
         Value(0.0)},
        {"zero-duration segment",
         {{"late", 3.0, 3.0, 0.9, -3.0, 9.0}},
         "late",
         Value(0.0),
         Value(0.0),
         Value(0.0),
         Value(0.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpeechModel model({{c.segments, {"fr", 0.75}}});
        const std::vector<float> audio = {0.1f, 0.2f};
        const auto r = dotranscription(model, transcribe_options(), audio, audio, level_config());
        EXPECT_EQ(r.text, c.text);
        for (auto [got, want] : {std::pair{r.durtotal, c.durtotal}, std::pair{r.nospeechprob, c.nospeech},
                                 std::pair{r.logprob, c.logprob}, std::pair{r.compressionratio, c.ratio}}) {
            EXPECT_EQ(got.kind(), want.kind());
            EXPECT_DOUBLE_EQ(got.number(), want.number());
        }
        EXPECT_EQ(r.info.language, "fr");
        EXPECT_EQ(r.info.language_probability, 0.75);
    }
}

TEST(Dotranscription, TurnWithoutSamplesIsNotTranscribed) {
    Value fixed_gain = level_config();
    fixed_gain.as_map().set("transcription_gain", 2.5);
    for (const Value& cfg : {level_config(), fixed_gain}) {
        SCOPED_TRACE(cfg.str());
        FakeSpeechModel model({one_segment()});
        const std::vector<float> none;
        const auto r = dotranscription(model, transcribe_options(), none, none, cfg);
        EXPECT_TRUE(model.calls().empty());
        EXPECT_EQ(r.text, "");
        for (const Value& sum : {r.durtotal, r.nospeechprob, r.logprob, r.compressionratio}) {
            EXPECT_TRUE(sum.is_int());
            EXPECT_EQ(sum.as_int(), 0);
        }
        EXPECT_TRUE(r.gaintranscription.is_int());
        EXPECT_EQ(r.gaintranscription.as_int(), 1);
        EXPECT_EQ(r.volume_orig, 0.0);
        EXPECT_EQ(r.volume, 0.0);
        EXPECT_EQ(r.volumetranscription, 0.0);
        EXPECT_EQ(r.distortion, 0.0);
    }
}

TEST(Dotranscription, OptionsDoNotChangeTheMeasures) {
    std::vector<float> orig(1600);
    for (std::size_t i = 0; i < orig.size(); ++i) orig[i] = (i % 50 < 12) ? 0.99f : 0.05f * (i % 7);
    std::vector<float> corrected(orig.size());
    for (std::size_t i = 0; i < orig.size(); ++i) corrected[i] = orig[i] * 0.5f;
    Value other = transcribe_options();
    other.as_map().set("language", "it");
    other.as_map().set("initial_prompt", "Pronto.");
    other.as_map().set("beam_size", 1);

    FakeSpeechModel model({one_segment()});
    const auto a = dotranscription(model, transcribe_options(), corrected, orig, level_config());
    const auto b = dotranscription(model, other, corrected, orig, level_config());
    EXPECT_EQ(a.volume_orig, b.volume_orig);
    EXPECT_EQ(a.volume, b.volume);
    EXPECT_EQ(a.volumetranscription, b.volumetranscription);
    EXPECT_EQ(a.gaintranscription, b.gaintranscription);
    EXPECT_EQ(a.distortion, b.distortion);
    EXPECT_GT(a.distortion, 0.0);
    EXPECT_EQ(model.calls()[0].audio, model.calls()[1].audio);
}

}  // namespace
