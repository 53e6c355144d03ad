/*
 * Tests checkconfig2, which takes a config map, a group name and a schema map, and returns a
 * success flag with the group filled from defaults and checked entry by entry through the schema's
 * type codes. The schema's "instruction31" entry picks the mode. "strict" keeps only schema keys.
 * In the key-order test, "add", "total", an unknown mode and no mode all keep the user's other
 * keys after the schema keys. A RESET key in the group is removed. A falsy RESET has no effect. A
 * truthy one outside strict returns the group as written. Bad values end the process with code 7,
 * and a top level that is no map ends it with code 2.
 */
#include <string>
#include <vector>

#include "config/aux.hpp"
#include "config_test_helpers.hpp"
#include "console/printplus.hpp"

using veltrosan::Map;
using veltrosan::Value;
using veltrosan::config::checkconfig2;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::fatal_lines;
using veltrosan::testing::typed;

namespace {

// One schema entry: the type code under "typer", a default only when given, and "optional" set
// only when true.
Value typed_entry(const char* typer, std::optional<Value> def = std::nullopt, bool optional = false) {
    Value e = Value::map({{"typer", typer}});
    if (def) e["default"] = *def;
    if (optional) e["optional"] = true;
    return e;
}

// A schema like the diarization's: a text, an optional integer, a list and a nested group.
Value schema(const char* mode) {
    // beam and method are optional, so they are left out when the user lacks them even though beam
    // has a default of 5.
    Value s = Value::map({
        {"model", typed_entry("str", Value("base"))},
        {"beam", typed_entry("int", Value(5), true)},
        {"channels", typed_entry("arrint", Value::list({0, 1}))},
        {"clustering", Value::map({{"threshold", typed_entry("float", Value(0.7))},
                                   {"method", typed_entry("str", Value("average"), true)}})},
    });
    // A null mode leaves the mode key out of the schema.
    if (mode != nullptr) s["instruction31"] = mode;
    return s;
}

// Keys in the map's order, so the tests can check where schema keys and user keys end up.
std::vector<std::string> keys(const Value& m) { return m.as_map().keys(); }

class CheckConfig2 : public ::testing::Test {
protected:
    // The threadsafe style runs each death test in a freshly started copy of the test binary.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void SetUp() override { veltrosan::printplus(2); }
};

TEST_F(CheckConfig2, MissingOrNullGroupTakesDefaults) {
    // An empty config, a null group and a null config all give the same defaults: model, channels
    // and the required threshold, without the optional beam and method.
    for (const Value& config : {Value::map(), Value::map({{"DIARIZATION", Value()}}), Value()}) {
        auto [ok, g] = checkconfig2(config, "DIARIZATION", schema("strict"));
        EXPECT_TRUE(ok);
        EXPECT_EQ(g.repr(), "{'model': 'base', 'channels': [0, 1], 'clustering': {'threshold': 0.7}}");
    }
}

TEST_F(CheckConfig2, SchemaKeysFirstThenUsersOtherKeys) {
    // Texts are converted ("7" becomes int 7, "0.5" becomes 0.5) and null entries vanish (drop_me,
    // gone, a, b, n). A map whose entries were all null stays as an empty map. Inside clustering
    // the schema key threshold comes before the user's mine.
    Value user = Value::map({
        {"extra", "x"},
        {"drop_me", Value()},
        {"clustering", Value::map({{"mine", 1}, {"threshold", "0.5"}, {"gone", Value()}})},
        {"beam", "7"},
        {"opts", Value::map({{"a", Value()}, {"b", Value()}})},
        {"more", Value::map({{"k", 1}, {"n", Value()}})},
    });
    for (const char* mode : {"add", "total", "whatever", static_cast<const char*>(nullptr)}) {
        // A fresh copy for each mode, because checkconfig2 changes the config it is given.
        Value config = Value::map({{"G", user.deepcopy()}});
        auto [ok, g] = checkconfig2(config, "G", schema(mode));
        EXPECT_TRUE(ok);
        EXPECT_EQ(keys(g), (std::vector<std::string>{"model", "beam", "channels", "clustering", "extra", "opts",
                                                     "more"}));
        EXPECT_EQ(typed(g["beam"]), "int:7");
        EXPECT_EQ(g["clustering"].repr(), "{'threshold': 0.5, 'mine': 1}");
        EXPECT_EQ(g["opts"].repr(), "{}");
        EXPECT_EQ(g["more"].repr(), "{'k': 1}");
    }
}

TEST_F(CheckConfig2, StrictDropsUnknownKeysSilently) {
    // Under strict the unknown keys x and other are dropped at both levels without any output.
    Value config = Value::map({{"DIARIZATION", Value::map({{"clustering", Value::map({{"threshold", 0.2}, {"x", 1}})},
                                                          {"other", 3}})}});
    CaptureStdout cap;
    auto [ok, g] = checkconfig2(config, "DIARIZATION", schema("strict"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(g.repr(), "{'model': 'base', 'channels': [0, 1], 'clustering': {'threshold': 0.2}}");
    EXPECT_EQ(cap.text(), "");
}

TEST_F(CheckConfig2, ConsumesModeAndReset) {
    Value defa = schema("strict");
    Value config = Value::map({{"G", Value::map({{"RESET", 0}, {"unknown", 1}})}});
    // The call removes the mode from the schema map and RESET from the user group, changing both
    // arguments in place.
    auto first = checkconfig2(config, "G", defa);
    EXPECT_FALSE(defa.contains("instruction31"));
    EXPECT_FALSE(config["G"].contains("RESET"));
    EXPECT_FALSE(first.second.contains("unknown"));
    // The same schema map again has no mode left, so it runs as "add".
    auto second = checkconfig2(config, "G", defa);
    EXPECT_TRUE(second.second.contains("unknown"));
}

TEST_F(CheckConfig2, FalsyResetIsRemovedWithoutEffect) {
    for (const char* mode : {"strict", "add", "total"}) {
        // false, 0 and the empty text all count as a falsy RESET.
        for (const Value& reset : {Value(false), Value(0), Value("")}) {
            Value config = Value::map({{"G", Value::map({{"RESET", reset}, {"beam", "3"}})}});
            CaptureStdout cap;
            auto [ok, g] = checkconfig2(config, "G", schema(mode));
            EXPECT_TRUE(ok);
            EXPECT_FALSE(g.contains("RESET"));
            EXPECT_EQ(typed(g["beam"]), "int:3");
            EXPECT_EQ(cap.text(), "");
        }
    }
}

TEST_F(CheckConfig2, TruthyResetInStrictWarnsOnceAndValidates) {
    // Under strict a truthy RESET is only warned about, and the group is still checked: 2.0
    // becomes int 2 and the unknown keys stay out.
    Value config = Value::map({{"DIARIZATION", Value::map({{"RESET", true}, {"beam", 2.0}})}});
    CaptureStdout cap;
    auto [ok, g] = checkconfig2(config, "DIARIZATION", schema("strict"));
    EXPECT_EQ(cap.text(), "        Warning, RESET ignored, not allowed in DIARIZATION!\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(keys(g), (std::vector<std::string>{"model", "beam", "channels", "clustering"}));
    EXPECT_EQ(typed(g["beam"]), "int:2");
}

TEST_F(CheckConfig2, TruthyResetTakesGroupAsWritten) {
    for (const char* mode : {"add", "total"}) {
        // With a truthy RESET the group comes back without RESET, but with the unconverted beam
        // and the null x; the flag is true for add and false for total.
        Value user = Value::map({{"beam", "not a number"}, {"RESET", "yes"}, {"x", Value()}});
        Value config = Value::map({{"G", user}});
        CaptureStdout cap;
        auto [ok, g] = checkconfig2(config, "G", schema(mode));
        EXPECT_EQ(ok, std::string(mode) == "add") << mode;
        EXPECT_EQ(g.repr(), "{'beam': 'not a number', 'x': None}");
        EXPECT_EQ(cap.text(), "");
    }
}

TEST_F(CheckConfig2, UserValuesAreCheckedNotDefaulted) {
    // A null given by the user is checked as null: strnone takes it, int refuses it.
    Value s = Value::map({{"name", typed_entry("strnone", Value("dflt"), true)}});
    // An optional strnone entry with default "dflt" keeps the user's null rather than taking the
    // default.
    auto [ok, g] = checkconfig2(Value::map({{"G", Value::map({{"name", Value()}})}}), "G", s);
    EXPECT_EQ(g.repr(), "{'name': None}");
    // The detail names the bad entry by its dotted path from the group down, such as
    // G.clustering.threshold.
    EXPECT_FATAL(checkconfig2(Value::map({{"G", Value::map({{"beam", Value()}})}}), "G", schema("add")), 7,
                 fatal_lines(7, "Error, value G.beam must be a Integer"));
    EXPECT_FATAL(checkconfig2(Value::map({{"G", Value::map({{"clustering", Value::map({{"threshold", "x"}})}})}}),
                              "G", schema("add")),
                 7, fatal_lines(7, "Error, value G.clustering.threshold must be a Float"));
    // A required entry without default that the user lacks is checked as null.
    Value required = Value::map({{"path", typed_entry("str")}});
    // An empty config with a required entry that has no default fails as a null value under the
    // group name.
    EXPECT_FATAL(checkconfig2(Value::map(), "SIGNATURE", required), 7,
                 fatal_lines(7, "Error, value SIGNATURE.path must be a String"));
}

TEST_F(CheckConfig2, SchemaExampleWithNestedGroup) {
    // The mode may stand anywhere in the schema map. The int 1 given for the optional float
    // threshold becomes 1.0, and the unknown zzz is dropped.
    Value s = Value::map({{"instruction31", "strict"},
                          {"model", typed_entry("str", Value("pyannote"))},
                          {"clustering", Value::map({{"threshold", typed_entry("float", std::nullopt, true)}})}});
    Value config =
        Value::map({{"DIARIZATION", Value::map({{"clustering", Value::map({{"threshold", 1}})}, {"zzz", 1}})}});
    auto [ok, g] = checkconfig2(config, "DIARIZATION", s);
    EXPECT_TRUE(ok);
    EXPECT_EQ(g.repr(), "{'model': 'pyannote', 'clustering': {'threshold': 1.0}}");
}

TEST_F(CheckConfig2, ShapesThatAreNoMaps) {
    // A list at the top level ends with code 2 and names its kind; a group or nested group that is
    // not a map ends with code 7.
    EXPECT_FATAL(checkconfig2(Value::list({1}), "G", schema("add")), 2,
                 fatal_lines(2, "Error, Config top level must be a map of groups, not list"));
    EXPECT_FATAL(checkconfig2(Value::map({{"G", "text"}}), "G", schema("add")), 7,
                 fatal_lines(7, "Error, value G must be a Map"));
    EXPECT_FATAL(checkconfig2(Value::map({{"G", Value::map({{"clustering", Value::list({})}})}}), "G",
                              schema("add")),
                 7, fatal_lines(7, "Error, value G.clustering must be a Map"));
}

TEST_F(CheckConfig2, UserMapUnderValidatedTextStaysText) {
    // A user map under a str entry is kept as its quoted text form, not as a map.
    Value config = Value::map({{"G", Value::map({{"model", Value::map({{"a", 1}})}})}});
    auto [ok, g] = checkconfig2(config, "G", schema("add"));
    EXPECT_EQ(typed(g["model"]), "str:\"{'a': 1}\"");
}

}  // namespace
