/*
 * Tests checkvar, which converts one value to the kind named by a type code or refuses it. Each
 * table row runs through the soft form, whose false fourth argument makes it return null on a bad
 * value. It also runs through the default form, which ends the process with code 7 and a message
 * naming the dotted key and the code's description. Other tests show that every number code
 * refuses infinities and NaN, whether written in YAML or as text. Unknown codes return null
 * without printing anything. The array codes return a new list.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/aux.hpp"
#include "config/yaml.hpp"
#include "config_test_helpers.hpp"

using veltrosan::Value;
using veltrosan::config::checkvar;
using veltrosan::testing::fatal_lines;
using veltrosan::testing::typed;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One table row: a label for the test name, the input, the code, the expected kind-and-text result
// or an empty string for a refusal, and the description the fatal message must contain.
struct CheckCase {
    const char* label;
    Value value;
    const char* typer;
    // Kind and quoted form of the result; empty for a bad value.
    std::string expected;
    const char* description = "";
};

// Lets googletest name a row by its code and label in failure output.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.typer << " " << c.label; }

class CheckVar : public ::testing::TestWithParam<CheckCase> {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(CheckVar, ConvertsOrRejects) {
    const CheckCase& c = GetParam();
    // Copied before the calls so the last check can show that neither call changed its argument.
    const Value before = c.value.deepcopy();
    const Value soft = checkvar(c.value, c.typer, "GROUP.key", false);
    if (c.expected.empty()) {
        EXPECT_TRUE(soft.is_null()) << typed(soft);
        // The default form must exit with 7 and a message ending in "must be a " plus the row's
        // description.
        EXPECT_FATAL(checkvar(c.value, c.typer, "GROUP.key"), 7,
                     fatal_lines(7, std::string("Error, value GROUP.key must be a ") + c.description));
    } else {
        EXPECT_EQ(typed(soft), c.expected);
        EXPECT_EQ(typed(checkvar(c.value, c.typer, "GROUP.key")), c.expected);
    }
    EXPECT_EQ(typed(c.value), typed(before)) << "the checked value must stay as it was";
}

Value L(std::initializer_list<Value> items) { return Value::list(items); }

INSTANTIATE_TEST_SUITE_P(
    Table, CheckVar,
    ::testing::Values(
        CheckCase{"true", true, "int", "int:1"}, CheckCase{"2.9", 2.9, "int", "int:2"},
        CheckCase{"-2.9", -2.9, "int", "int:-2"}, CheckCase{"blanks", " 42 ", "int", "int:42"},
        CheckCase{"underscore", "1_000", "int", "int:1000"},
        CheckCase{"text float", "12.0", "int", "", "Integer"}, CheckCase{"nan", kNan, "int", "", "Integer"},
        CheckCase{"inf", kInf, "int", "", "Integer"}, CheckCase{"null", Value(), "int", "", "Integer"},
        CheckCase{"list", L({1}), "int", "", "Integer"},
        CheckCase{"map", Value::map({{"a", 1}}), "int", "", "Integer"},
        CheckCase{"huge float", 1e30, "int", "", "Integer"}, CheckCase{"zero", 0, "pos", "int:0"},
        CheckCase{"false", false, "pos", "int:0"}, CheckCase{"-1", -1, "pos", "", "Positive Integer"},
        CheckCase{"-0.5", -0.5, "pos", "int:0"}, CheckCase{"zero", 0, "pos01", "int:0"},
        CheckCase{"one", 1, "pos01", "int:1"}, CheckCase{"true", true, "pos01", "int:1"},
        CheckCase{"0.7", 0.7, "pos01", "int:0"}, CheckCase{"1.9", 1.9, "pos01", "int:1"},
        CheckCase{"two", 2, "pos01", "", "Positive Integer between [0,1]"},
        CheckCase{"-1", -1, "pos01", "", "Positive Integer between [0,1]"},
        CheckCase{"5", 5, "float", "float:5.0"}, CheckCase{"true", true, "float", "float:1.0"},
        CheckCase{"1e3", "1e3", "float", "float:1000.0"}, CheckCase{"inf text", "inf", "float", "", "Float"},
        CheckCase{"null", Value(), "float", "", "Float"}, CheckCase{"word", "abc", "float", "", "Float"},
        CheckCase{"zero", 0, "floatpos", "float:0.0"},
        CheckCase{"-0.1", -0.1, "floatpos", "", "Positive Float"},
        CheckCase{"inf", kInf, "floatpos", "", "Positive Float"},
        CheckCase{"nan", kNan, "floatpos", "", "Positive Float"},
        CheckCase{"zero", 0, "float01", "float:0.0"}, CheckCase{"one", 1, "float01", "float:1.0"},
        CheckCase{"1.0001", 1.0001, "float01", "", "Positive Float between [0,1]"},
        CheckCase{"inf", kInf, "float01", "", "Positive Float between [0,1]"},
        CheckCase{"nan", kNan, "float01", "", "Positive Float between [0,1]"},
        CheckCase{"nan text", "nan", "float01", "", "Positive Float between [0,1]"},
        CheckCase{"12", 12, "str", "str:'12'"}, CheckCase{"true", true, "str", "str:'True'"},
        CheckCase{"list", L({1, 2}), "str", "str:'[1, 2]'"}, CheckCase{"null", Value(), "str", "", "String"},
        CheckCase{"null", Value(), "strnone", "NoneType:None"}, CheckCase{"12", 12, "strnone", "str:'12'"},
        CheckCase{"text", "x", "strnone", "str:'x'"},
        CheckCase{"list", L({}), "strnone", "", "String or Null"},
        CheckCase{"map", Value::map(), "strnone", "", "String or Null"},
        CheckCase{"true", true, "bool", "bool:True"}, CheckCase{"false", false, "bool", "bool:False"},
        CheckCase{"1", 1, "bool", "", "Boolean"}, CheckCase{"0", 0, "bool", "", "Boolean"},
        CheckCase{"text", "true", "bool", "", "Boolean"}, CheckCase{"null", Value(), "bool", "", "Boolean"},
        CheckCase{"empty", L({}), "arrint", "list:[]"},
        CheckCase{"mixed", L({1, "2", true}), "arrint", "list:[1, 2, 1]"},
        CheckCase{"scalar", 5, "arrint", "", "Array of Integers"},
        CheckCase{"null element", L({1, Value()}), "arrint", "", "Array of Integers"},
        CheckCase{"negative", L({0, -1}), "arrpos", "", "Array of Positive Integers"},
        CheckCase{"bits", L({0, 1, 1}), "arrpos01", "list:[0, 1, 1]"},
        CheckCase{"two", L({0, 2}), "arrpos01", "", "Array of Positive Integers between [0,1]"},
        CheckCase{"ok", L({0, 0.5}), "arrfloat01", "list:[0.0, 0.5]"},
        CheckCase{"two", L({0.5, 2}), "arrfloat01", "", "Array of Positive Floats between [0,1]"},
        CheckCase{"nan", L({kNan}), "arrfloat01", "", "Array of Positive Floats between [0,1]"},
        CheckCase{"null", Value(), "arrfloat01", "", "Array of Positive Floats between [0,1]"},
        CheckCase{"mixed", L({1, "a"}), "arrstr", "list:['1', 'a']"},
        CheckCase{"null element", L({Value()}), "arrstr", "", "Array of Strings"}));

// Every number code wants a finite number: an infinity or NaN, written in YAML or as a text, is
// refused rather than reaching the audio work.
TEST(CheckVarCodes, NumberCodesRefuseInfinityAndNan) {
    // Set here as well because this test is not part of the CheckVar fixture.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* code;
        const char* description;
    } codes[] = {{"int", "Integer"},
                 {"pos", "Positive Integer"},
                 {"pos01", "Positive Integer between [0,1]"},
                 {"float", "Float"},
                 {"floatpos", "Positive Float"},
                 {"float01", "Positive Float between [0,1]"},
                 {"arrint", "Array of Integers"},
                 {"arrpos", "Array of Positive Integers"},
                 {"arrpos01", "Array of Positive Integers between [0,1]"},
                 {"arrfloat01", "Array of Positive Floats between [0,1]"}};
    // YAML scalars as a user writes them, and texts that the float conversion reads.
    const char* written[] = {".inf", "-.inf", ".nan", ".NaN", "'inf'", "'-Infinity'", "'nan'", "1e999"};
    for (const auto& c : codes) {
        // For array codes the bad number is wrapped as the second element after a valid 0, so the
        // whole list must be refused for one bad element.
        const bool array = std::string_view(c.code).starts_with("arr");
        for (const char* w : written) {
            SCOPED_TRACE(std::string(c.code) + " " + w);
            const std::string scalar = w;
            // "1e999" lies beyond the largest double, so it is refused like the infinities.
            const auto doc = veltrosan::config::load_yaml("v: " + (array ? "[0, " + scalar + "]" : scalar));
            ASSERT_TRUE(doc.ok) << doc.error;
            const Value v = doc.value.at("v");
            EXPECT_TRUE(checkvar(v, c.code, "LEVEL_NORMALIZE.pre_gain", false).is_null()) << typed(v);
        }
        // The fatal path is checked once per code, with .inf alone or inside a list.
        const Value inf = veltrosan::config::load_yaml(array ? "[.inf]" : ".inf").value;
        EXPECT_FATAL(
            checkvar(inf, c.code, "LEVEL_NORMALIZE.pre_gain"), 7,
            fatal_lines(7, std::string("Error, value LEVEL_NORMALIZE.pre_gain must be a ") + c.description));
    }
    // The largest finite numbers still pass where their bounds allow.
    const double largest = std::numeric_limits<double>::max();
    // The largest double passes floatpos and its negative passes float, so the finiteness check
    // does not cut off large finite values.
    EXPECT_EQ(typed(checkvar(Value(largest), "floatpos", "A.b")), "float:1.7976931348623157e+308");
    EXPECT_EQ(typed(checkvar(Value(-largest), "float", "A.b")), "float:-1.7976931348623157e+308");
}

TEST(CheckVarCodes, UnknownCodeGivesNullWithoutCheck) {
    veltrosan::testing::CaptureStdout cap;
    // Codes are matched exactly: "Int", "integer", "" and "arr" are all unknown and give null in
    // both forms, even for a usable value, without printing anything.
    for (const char* code : {"Int", "integer", "", "arr"}) {
        EXPECT_TRUE(checkvar(Value("x"), code, "A.b").is_null()) << code;
        EXPECT_TRUE(checkvar(Value(), code, "A.b", false).is_null()) << code;
    }
    EXPECT_EQ(cap.text(), "");
}

TEST(CheckVarCodes, ArrayCodesBuildANewList) {
    Value in = Value::list({1, 2});
    Value out = checkvar(in, "arrint", "A.b");
    // The result is a different list, so pushing onto it leaves the input with its two elements.
    EXPECT_FALSE(out.same(in));
    out.push_back(3);
    EXPECT_EQ(in.size(), 2u);
}

TEST(CheckVarCodes, PipelineOriginInDetail) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The key passed in is echoed verbatim into the message, whichever group it names.
    EXPECT_FATAL(checkvar(Value(-1), "floatpos", "WHISPER_MODEL.cpu_threads"), 7,
                 fatal_lines(7, "Error, value WHISPER_MODEL.cpu_threads must be a Positive Float"));
}

}  // namespace
