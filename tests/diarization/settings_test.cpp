// The DIARIZATION_ONNX settings group: defaults, conversions and the values that end the run.
#include <gtest/gtest.h>

#include "console/printplus.hpp"
#include "diarization/fakes.hpp"
#include "support/failexit.hpp"

using namespace diartest;
using veltrosan::diarization::getmodeldiarization_onnx;

namespace {

// Puts a settings group under the DIARIZATION_ONNX key, so each test hands
// getmodeldiarization_onnx a whole configuration with that one group in it.
Value config_with(Value group) { return Value::map({{"DIARIZATION_ONNX", std::move(group)}}); }

// The detail text of the code-7 exit, or "" when the group validates.
std::string rejection(const Value& group) {
    // failure_of runs the call and gives back nothing when it returns normally; only a call that
    // ends the run yields a failure with a code and a detail text.
    const auto failure = veltrosan::testing::failure_of([&] { getmodeldiarization_onnx(config_with(group)); });
    if (!failure) return "";
    // A wrong exit code is reported here, but the detail is still returned so the caller's text
    // comparison runs as well.
    EXPECT_EQ(failure->code, 7);
    return failure->detail;
}

}  // namespace

TEST(DiarizationSettings, DefaultsInSchemaOrder) {
    // The expected keys in schema order: comparing against keys() checks the order as well as the
    // set.
    const std::vector<std::string> keys = {"directory", "segmentation", "embedding", "window_step",
                                           "min_voice_probability", "min_duration", "silence_phrase_break",
                                           "min_alone_voice_embedding", "min_voice_windows", "min_final_duration",
                                           "providers", "clustering"};
    // No group, a null (empty) group and an empty map all give the defaults.
    for (const Value& config : {Value::map(), config_with(Value()), config_with(Value::map())}) {
        // Three configs: no DIARIZATION_ONNX key at all, the key holding a null Value, and the key
        // holding an empty map; each must come out identical to default_group().
        const Value group = getmodeldiarization_onnx(config);
        EXPECT_EQ(group.as_map().keys(), keys);
        EXPECT_EQ(group, default_group());
        EXPECT_EQ(group["clustering"].as_map().keys(),
                  (std::vector<std::string>{"n_clusters", "metric", "linkage", "distance_threshold"}));
        // Checks the kind as well as the value: the default step must be held as a float.
        EXPECT_TRUE(group["window_step"].is_float());
        EXPECT_TRUE(group["clustering"]["n_clusters"].is_null());
    }
}

TEST(DiarizationSettings, NestedDefaultsAndConversions) {
    // Each entry tests one conversion: the text "0.25" becomes a float, the integers 0 and 1
    // become floats, the number 1 inside providers becomes the text "1", and the keys "unknown"
    // and "RESET" must be dropped from the result.
    Value partial = Value::map({{"clustering", Value::map({{"metric", "cosine"}, {"distance_threshold", 1}})},
                                {"window_step", "0.25"},
                                {"min_voice_probability", 0},
                                {"min_voice_windows", 1},
                                {"providers", Value::list({1, "CPUExecutionProvider"})},
                                {"unknown", 3},
                                {"RESET", false}});
    const Value group = getmodeldiarization_onnx(config_with(partial));
    EXPECT_EQ(group["window_step"], Value(0.25));
    EXPECT_TRUE(group["window_step"].is_float());
    EXPECT_EQ(group["min_voice_probability"], Value(0.0));
    EXPECT_EQ(group["min_voice_windows"], Value(1.0));
    EXPECT_EQ(group["providers"], Value::list({"1", "CPUExecutionProvider"}));
    EXPECT_FALSE(group.contains("unknown"));
    EXPECT_FALSE(group.contains("RESET"));
    // Inside clustering the given keys are converted (distance_threshold 1 becomes 1.0) and the
    // missing ones take their defaults.
    EXPECT_EQ(group["clustering"], Value::map({{"n_clusters", Value()},
                                               {"metric", "cosine"},
                                               {"linkage", "average"},
                                               {"distance_threshold", 1.0}}));
    // A null sub-group takes its defaults; a number for n_clusters arrives as text.
    Value counted = Value::map({{"clustering", Value::map({{"n_clusters", 3}})}});
    // The integer 3 for n_clusters comes back as the string "3", not as a number.
    EXPECT_EQ(getmodeldiarization_onnx(config_with(counted))["clustering"]["n_clusters"], Value("3"));
    EXPECT_EQ(getmodeldiarization_onnx(config_with(Value::map({{"clustering", Value()}})))["clustering"],
              default_group()["clustering"]);
}

TEST(DiarizationSettings, RejectedValuesEndWithCodeSeven) {
    struct Case {
        Value group;
        std::string detail;
    };
    // Each expected detail is this prefix followed by the key's dotted path, as in
    // "clustering.metric", and the rule it breaks.
    const std::string e = "Error, value DIARIZATION_ONNX.";
    // Type checks come first, then the range checks. For example, 0.00006 lies just under 1/16000
    // = 0.0000625, the smallest step accepted, which appears among the passing edges below.
    const std::vector<Case> cases = {
        {Value::map({{"window_step", Value()}}), e + "window_step must be a Float"},
        {Value::map({{"directory", Value()}}), e + "directory must be a String"},
        {Value::map({{"min_voice_probability", -0.1}}), e + "min_voice_probability must be a Positive Float between [0,1]"},
        {Value::map({{"min_voice_windows", 1.5}}), e + "min_voice_windows must be a Positive Float between [0,1]"},
        {Value::map({{"providers", "CPUExecutionProvider"}}), e + "providers must be a Array of Strings"},
        {Value::map({{"providers", Value::list({Value()})}}), e + "providers must be a Array of Strings"},
        {Value::map({{"clustering", Value::map({{"distance_threshold", "far"}})}}),
         e + "clustering.distance_threshold must be a Float"},
        {Value::map({{"clustering", Value::map({{"n_clusters", Value::list()}})}}),
         e + "clustering.n_clusters must be a String or Null"},
        // Settings the analysis cannot work with.
        {Value::map({{"window_step", 0.00006}}), e + "window_step must be a Float of at least 1/16000 (one sample)"},
        // NaN is no number a setting takes: the type check refuses it first.
        {Value::map({{"window_step", "nan"}}), e + "window_step must be a Float"},
        {Value::map({{"min_duration", -0.01}}), e + "min_duration must be a Float of at least 0"},
        {Value::map({{"clustering", Value::map({{"n_clusters", "0"}})}}),
         e + "clustering.n_clusters must be a Positive Integer or Null"},
        {Value::map({{"clustering", Value::map({{"n_clusters", "two"}})}}),
         e + "clustering.n_clusters must be a Positive Integer or Null"},
        {Value::map({{"clustering", Value::map({{"n_clusters", 2.5}})}}),
         e + "clustering.n_clusters must be a Positive Integer or Null"},
        {Value::map({{"clustering", Value::map({{"metric", "euclidean"}})}}),
         e + "clustering.metric must be a String among: cosine"},
        {Value::map({{"clustering", Value::map({{"linkage", "ward"}})}}),
         e + "clustering.linkage must be a String among: average"},
    };
    // Prints the group's repr on a mismatch so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(rejection(c.group), c.detail) << c.group.repr();
    // The edges that pass.
    for (const Value& ok : {Value::map({{"window_step", 0.0000625}}), Value::map({{"min_duration", 0}}),
                            Value::map({{"min_voice_probability", 1}}),
                            Value::map({{"clustering", Value::map({{"n_clusters", "2.0"}})}})}) {
        // The edges that validate: window_step of exactly one sample (0.0000625 s), min_duration
        // 0, min_voice_probability 1 at the closed top of [0,1], and n_clusters "2.0", taken as a
        // positive integer despite its decimal point.
        EXPECT_EQ(rejection(ok), "") << ok.repr();
    }
}

// Two calls in a row must behave alike: each warns about RESET and drops it, and the unknown key
// stays dropped the second time as well.
TEST(DiarizationSettings, ResetWarnsAndFreshSchemaEveryCall) {
    // Print level 2 is enough for the RESET warning to reach stdout.
    veltrosan::printplus(2);
    veltrosan::set_terminal_width(80);
    veltrosan::testing::CaptureStdout cap;
    for (int call = 0; call < 2; ++call) {
        // The group carries RESET set to true plus one unknown key; neither may survive into the
        // result.
        const Value group = getmodeldiarization_onnx(config_with(Value::map({{"RESET", true}, {"extra", 1}})));
        // Still strict on the second call: the unknown key is dropped again.
        EXPECT_FALSE(group.contains("extra")) << call;
        EXPECT_EQ(group, default_group());
    }
    // One warning per call, so exactly two identical lines, compared down to the leading spaces.
    EXPECT_EQ(cap.text(), "        Warning, RESET ignored, not allowed in DIARIZATION_ONNX!\n"
                          "        Warning, RESET ignored, not allowed in DIARIZATION_ONNX!\n");
}
