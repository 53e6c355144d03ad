/*
 * Tests `rules::calcequation`, which evaluates space-separated postfix words against a data map,
 * the equation store and optional lazy sources, and then passes the final stack and the tag to a
 * reducer. It also tests `rules::checkequation`, which judges the same words knowing only the
 * names of the data and the store. One table of equations drives two parameterized tests. The
 * first checks the stack handed to the reducer, or a failure with code 9 and exact detail. The
 * second checks that `checkequation` refuses no equation that evaluates, and that it refuses a
 * failing equation with the evaluation's own message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rules/equation.hpp"
#include "support/failexit.hpp"

using veltrosan::List;
using veltrosan::Value;
namespace rules = veltrosan::rules;
using veltrosan::testing::Failure;
using veltrosan::testing::ThrowOnFailexit;

namespace {

// NaN never equals itself, so two NaNs count as the same here. The kinds must match as well, so 2
// and 2.0 differ, which is stricter than the equation's own ==, where "1 1.0 ==" is true.
bool same_value(const Value& got, const Value& want) {
    if (got.is_float() && want.is_float() && std::isnan(got.as_float())) return std::isnan(want.as_float());
    return got.kind() == want.kind() && got == want;
}

// Prints each stack value with its kind, since the kind is part of what the table expects.
std::string show(const List& stack) {
    std::string out;
    for (const auto& v : stack) out += v.repr() + ":" + veltrosan::kind_name(v) + " ";
    return out;
}

// The text entries feed TEXT.DIGIT: " 42 " is all digits once spaces are trimmed, "4 2" has a gap,
// " 7 apples" starts with 7, and " \t" trims to empty.
Value datastruct() {
    return Value::map({
        {"call", Value::map({{"language", "en"}})},
        {"dialog", Value::list({Value::map({{"text", "hi"}, {"duration", 1}}),
                                Value::map({{"text", "yo"}, {"duration", 2.5}})})},
        {"l1", Value::list({1})},
        {"l2", Value::list({2})},
        {"m1", Value::map({{"a", 1}})},
        {"m2", Value::map({{"a", 2}, {"b", 3}})},
        {"nul", Value()},
        {"s42", " 42 "},
        {"s4_2", "4 2"},
        {"apples", " 7 apples"},
        {"blank", " \t"},
    });
}

struct EvalCase {
    std::string equation;
    // The entries are compared by kind too, so 5 means an integer and 5.0 means a float.
    List stack;          // expected final stack, bottom first
    std::string detail;  // expected failure detail; empty when the equation succeeds
};

// Gives Google Test the equation text to print for a parameter, in place of the struct's raw
// bytes.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << "\"" << c.equation << "\""; }

class Calcequation : public ::testing::TestWithParam<EvalCase> {};

TEST_P(Calcequation, StackOrFailure) {
    const auto& c = GetParam();
    // Store keys are read as ".5", ".a.b" and ".x". A key may contain a dot, as in "a.b".
    rules::putequation(Value::map({{"5", "five"}, {"a.b", 12}, {"x", 2.5}}), true);
    const Value data = datastruct();
    List seen;
    bool reduced = false;
    ThrowOnFailexit hook;
    std::optional<Failure> failure;
    try {
        // Warnings printed during evaluation are captured and thrown away.
        veltrosan::testing::CaptureStdout quiet;
        rules::calcequation("TAG_DIALOG", "$short", c.equation, data,
                            [&](const List& stack, const std::string& tag) {
                                EXPECT_EQ(tag, "$short");
                                reduced = true;
                                seen = stack;
                                return Value("reduced");
                            });
    } catch (const Failure& f) {
        failure = f;
    }
    if (failure) {
        // A failure ends the run before the reducer is reached.
        EXPECT_FALSE(reduced);
        EXPECT_EQ(failure->code, 9);
        EXPECT_EQ(failure->detail, c.detail) << "equation: " << c.equation;
        return;
    }
    ASSERT_TRUE(c.detail.empty()) << "expected failure for: " << c.equation;
    ASSERT_EQ(seen.size(), c.stack.size()) << c.equation << " gave " << show(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(same_value(seen[i], c.stack[i])) << c.equation << " gave " << show(seen);
    }
}

// Judged by its words alone, against the names of the data and the store it is evaluated with, an
// equation that evaluates is never refused, and a refused one fails its evaluation with the same
// message; but for a TEXT.DIGIT word with a parameter other than GET, which the words alone refuse
// for that parameter, and evaluation only after it has looked at the operand.
TEST_P(Calcequation, TheWordsAloneRefuseOnlyWhatEvaluationRefuses) {
    const auto& c = GetParam();
    const std::vector<std::string> data_names = datastruct().as_map().keys();
    // `checkequation` receives names only, so nothing here can depend on the values in the data or
    // the store.
    const auto failure = veltrosan::testing::failure_of([&] {
        rules::checkequation("TAG_DIALOG", "$short", c.equation, data_names, {"5", "a.b", "x"});
    });
    // An accepted equation proves nothing here; only refusals are compared with the table.
    if (!failure) return;
    EXPECT_EQ(failure->code, 9);
    ASSERT_FALSE(c.detail.empty()) << c.equation
                                   << " evaluates, but its words were refused: " << failure->detail;
    // `checkequation` refuses a TEXT.DIGIT parameter other than GET before any operand exists.
    // Evaluation checks the operand first, so "5 TEXT.DIGIT.SUM" fails there with "operator not
    // string".
    if (failure->detail != c.detail) {
        EXPECT_NE(c.equation.find("TEXT.DIGIT."), std::string::npos) << c.equation;
        EXPECT_NE(failure->detail.find(" unrecognized!"), std::string::npos) << failure->detail;
    }
}

// Prefix of most failure details. Only the "outside None length" case from reading past a list
// lacks the leading "Error, ".
const std::string kE = "Error, TAG_DIALOG.$short";

// Words are split on single spaces, so a doubled space makes an empty word that pushes "" and
// counts in word numbers. A number word with a whole value becomes an integer ("5.", "1e3",
// "7.0"), while / always gives a float. The first of two lists comes last in their sum, and the
// first map's key wins on +. ROUND rounds halves to even and gives false for inf. TEXT.IN counts
// each dotted parameter without overlap: "banana" has three a and one b, so 4.
INSTANTIATE_TEST_SUITE_P(
    Table, Calcequation,
    ::testing::Values(
        // Words and literals
        EvalCase{"", {""}, ""}, EvalCase{"a  b", {"a", "", "b"}, ""},
        EvalCase{"a  AND", {}, kE + " with equation word 3 AND without both boolean parameters!"},
        EvalCase{" 1", {"", 1}, ""}, EvalCase{"5. 1e3 7.0", {5, 1000, 7}, ""},
        EvalCase{"2.5 1e-3 inf nan", {2.5, 0.001, INFINITY, NAN}, ""},
        EvalCase{"true Yes FALSE no", {true, true, false, false}, ""}, EvalCase{"0x10", {"0x10"}, ""},
        EvalCase{"None null", {"None", "null"}, ""}, EvalCase{"'' ''", {"", ""}, ""},
        EvalCase{"ROUND TEXT", {"ROUND", "TEXT"}, ""}, EvalCase{"a\tb", {"a\tb"}, ""},
        // Store and data reads
        EvalCase{".5", {"five"}, ""}, EvalCase{".a.b .x", {12, 2.5}, ""},
        EvalCase{".missing", {}, kE + " with equation part .missing not recognized!"},
        EvalCase{"a.b", {}, kE + " with equation part a not recognized!"},
        EvalCase{"$.x", {}, kE + " with equation part $ not recognized!"},
        EvalCase{"$", {}, kE + " with equation part $ not recognized!"},
        EvalCase{"$nosuch.x", {}, kE + " with equation part $nosuch not recognized!"},
        EvalCase{"$call.language $dialog.-1.duration $nul", {"en", 2.5, Value()}, ""},
        EvalCase{"$dialog.duration:SUM", {3.5}, ""},
        EvalCase{"$dialog.5", {}, "TAG_DIALOG.$short with equation part $dialog.5 5 outside None length"},
        // Arithmetic and kinds
        EvalCase{"3 2 -", {1}, ""}, EvalCase{"7 2 /", {3.5}, ""}, EvalCase{"4 2 /", {2.0}, ""},
        EvalCase{"10 3 /", {10.0 / 3}, ""}, EvalCase{"2 true +", {3}, ""}, EvalCase{"3 2 *", {6}, ""},
        EvalCase{"3 2.5 *", {7.5}, ""}, EvalCase{"true true *", {1}, ""}, EvalCase{"2 0.5 -", {1.5}, ""},
        EvalCase{"1 2 3 + *", {5}, ""},
        EvalCase{"x 2 -", {}, kE + " with equation word 3 - without both numeric parameters!"},
        EvalCase{"x 2 *", {}, kE + " with equation word 3 * without both numeric parameters!"},
        EvalCase{"x 2 /", {}, kE + " with equation word 3 / without both numeric parameters!"},
        // Comparisons
        EvalCase{"true 1 ==", {true}, ""}, EvalCase{"1 1.0 ==", {true}, ""}, EvalCase{"a a ==", {true}, ""},
        EvalCase{"a A ==", {false}, ""}, EvalCase{"a A !=", {true}, ""}, EvalCase{"2 1 !=", {true}, ""},
        EvalCase{"9007199254740993 9007199254740992.0 ==", {false}, ""},
        EvalCase{"3 2 > 3 2 < 2 2 >= 2 2.5 <=", {true, false, true, true}, ""},
        EvalCase{"nan nan == nan nan != nan 1 <", {false, true, false}, ""},
        EvalCase{"1 x ==", {}, kE + " with equation word 3 == with incompatible parameters!"},
        EvalCase{"1 x !=", {}, kE + " with equation word 3 != with incompatible parameters!"},
        EvalCase{"$nul $nul ==", {}, kE + " with equation word 3 == with incompatible parameters!"},
        EvalCase{"x 1 >", {}, kE + " with equation word 3 > without both numeric parameters!"},
        EvalCase{"x 1 <", {}, kE + " with equation word 3 < without both numeric parameters!"},
        EvalCase{"x 1 >=", {}, kE + " with equation word 3 >= without both numeric parameters!"},
        EvalCase{"x 1 <=", {}, kE + " with equation word 3 <= without both numeric parameters!"},
        // Logic
        EvalCase{"true 5 AND", {5}, ""}, EvalCase{"5 true and", {5}, ""},
        EvalCase{"false 5 AND", {Value()}, ""}, EvalCase{"true false AND", {false}, ""},
        EvalCase{"true false Or", {true}, ""}, EvalCase{"false not", {true}, ""},
        EvalCase{"5 6 AND", {}, kE + " with equation word 3 AND without both boolean parameters!"},
        EvalCase{"1 true OR", {}, kE + " with equation word 3 OR without both boolean parameters!"},
        EvalCase{"1 NOT", {}, kE + " with equation word 2 NOT without boolean parameter!"},
        // + on texts, nulls, lists and maps
        EvalCase{"ab cd +", {"abcd"}, ""}, EvalCase{"$nul 5 +", {5}, ""}, EvalCase{"x $nul +", {"x"}, ""},
        EvalCase{"$nul $nul +", {Value()}, ""}, EvalCase{"$l1 $l2 +", {Value::list({2, 1})}, ""},
        EvalCase{"$l1 $l1 + $l1", {Value::list({1, 1}), Value::list({1})}, ""},
        EvalCase{"$m1 $m2 +", {Value::map({{"a", 1}, {"b", 3}})}, ""},
        EvalCase{"$l1 5 +", {}, kE + " with equation word 3 + without compatible parameters!"},
        EvalCase{"x 5 +", {}, kE + " with equation word 3 + without compatible parameters!"},
        // PREFIX, POSTFIX, ROUND
        EvalCase{"7 PREFIX.id-", {"id-7"}, ""}, EvalCase{"2.5 POSTFIX.%", {"2.5%"}, ""},
        EvalCase{"7 PREFIX.", {"7"}, ""}, EvalCase{"$nul postfix.x", {"Nonex"}, ""},
        EvalCase{"PREFIX.a.b", {}, kE + " with equation word 1 PREFIX with too many parameters!"},
        EvalCase{"1 POSTFIX.a.b", {}, kE + " with equation word 2 POSTFIX with too many parameters!"},
        EvalCase{"2.5 ROUND.0", {2}, ""}, EvalCase{"3.5 ROUND.0", {4}, ""},
        EvalCase{"2.25 ROUND.1", {2.2}, ""}, EvalCase{"2.675 round.2", {2.67}, ""},
        EvalCase{"15 ROUND.-1", {20}, ""}, EvalCase{"7 ROUND.2", {7}, ""}, EvalCase{"true ROUND.2", {1}, ""},
        EvalCase{"2.5 ROUND.2e0", {2.5}, ""}, EvalCase{"inf ROUND.0", {false}, ""},
        EvalCase{"1.5 ROUND.-400", {0.0}, ""},
        EvalCase{"2.5 ROUND.x", {}, kE + " with equation word 2 ROUND requires integer parameter!"},
        EvalCase{"2.5 ROUND.2.5", {}, kE + " with equation word 2 ROUND with too many parameters!"},
        EvalCase{"x ROUND.1", {}, kE + " with equation word 2 ROUND requires numeric operator!"},
        // TEXT
        EvalCase{"banana TEXT.IN.a.b", {4}, ""}, EvalCase{"banana TEXT.IN.an", {2}, ""},
        EvalCase{"banana TEXT.IN.A", {0}, ""}, EvalCase{"banana TEXT.IN", {0}, ""},
        EvalCase{"aaaa text.in.aa", {2}, ""}, EvalCase{"añb TEXT.IN.", {4}, ""},
        EvalCase{"5 TEXT.IN.a", {}, kE + " with equation TEXT.IN.a with operator not string!"},
        EvalCase{"42 TEXT.DIGIT", {}, kE + " with equation TEXT.DIGIT with operator not string!"},
        EvalCase{"$s42 TEXT.DIGIT $s4_2 TEXT.DIGIT", {true, false}, ""},
        EvalCase{"x7 TEXT.DIGIT.GET", {false}, ""}, EvalCase{"$apples TEXT.DIGIT.get", {7}, ""},
        EvalCase{"x TEXT.DIGIT.SUM", {}, kE + " with equation word 2 TEXT.DIGIT.SUM with SUM unrecognized!"},
        EvalCase{
            "x TEXT.DIGIT.GET.x", {}, kE + " with equation word 2 TEXT.DIGIT.GET.x with GET unrecognized!"},
        EvalCase{"5 TEXT.DIGIT.SUM", {}, kE + " with equation TEXT.DIGIT.SUM with operator not string!"},
        EvalCase{"x TEXT.FOO", {}, kE + " with equation part TEXT.FOO not recognized!"},
        // Faults that end the run in order: too few values, zero divisor, empty digit text, overflow
        EvalCase{"+", {}, kE + " with equation word 1 + without enough values on the stack!"},
        EvalCase{"1 AND", {}, kE + " with equation word 2 AND without enough values on the stack!"},
        EvalCase{"NOT", {}, kE + " with equation word 1 NOT without enough values on the stack!"},
        EvalCase{"PREFIX.x", {}, kE + " with equation word 1 PREFIX without enough values on the stack!"},
        EvalCase{"ROUND.1", {}, kE + " with equation word 1 ROUND without enough values on the stack!"},
        EvalCase{"TEXT.IN.a", {}, kE + " with equation word 1 TEXT without enough values on the stack!"},
        EvalCase{"5 0 /", {}, kE + " with equation word 3 / with zero divisor!"},
        EvalCase{"5 0.0 /", {}, kE + " with equation word 3 / with zero divisor!"},
        EvalCase{"5 false /", {}, kE + " with equation word 3 / with zero divisor!"},
        EvalCase{"$blank TEXT.DIGIT.GET", {}, kE + " with equation TEXT.DIGIT.GET with empty string!"},
        EvalCase{
            "9223372036854775807 1 +", {}, kE + " with equation word 3 + result outside the integer range!"},
        EvalCase{
            "-9223372036854775807 2 -", {}, kE + " with equation word 3 - result outside the integer range!"},
        EvalCase{
            "4611686018427387904 2 *", {}, kE + " with equation word 3 * result outside the integer range!"},
        EvalCase{"9223372036854775807 ROUND.-1",
                 {},
                 kE + " with equation word 2 ROUND result outside the integer range!"},
        EvalCase{"6000000000000000000 ROUND.-19",
                 {},
                 kE + " with equation word 2 ROUND result outside the integer range!"},
        EvalCase{"-6000000000000000000 ROUND.-19",
                 {},
                 kE + " with equation word 2 ROUND result outside the integer range!"},
        EvalCase{"5000000000000000000 ROUND.-19 -6000000000000000000 ROUND.-20", {0, 0}, ""},
        EvalCase{"9223372036854775807 1 -", {INT64_C(9223372036854775806)}, ""}));

}  // namespace

// `procstacktag` joins "3 4 TRUE" into "34", and `calcequation` keeps the result in the store
// under the tag "t".
TEST(CalcequationReducer, ResultIsTheReducersAndIsStored) {
    rules::putequation(Value::map(), true);
    const Value data = datastruct();
    EXPECT_EQ(rules::calcequation("C", "t", "3 4 TRUE", data, rules::procstacktag), Value("34"));
    EXPECT_EQ(rules::equation().at("t"), Value("34"));
    // A later equation reads the earlier result from the store.
    Value v = rules::calcequation("C", "u", ".t .t +", data, rules::procstacktag);
    EXPECT_EQ(v, Value("3434"));
    // A one-value stack hands out the data's own list.
    Value l = rules::calcequation("C", "w", "$l1", data, rules::procstacktag);
    // The list is handed out by identity, not as a copy, so `same()` holds.
    EXPECT_TRUE(l.same(data.at("l1")));
}

// "db" is no key of the data, so the lazy source named by the root answers. It receives the
// configuration, the tag, the root name, the data (here 1 entry) and the whole word. Its 40 plus 2
// is then joined by `procstackmulti` into "42".
TEST(CalcequationReducer, LazySourceIsCalledWithTheWholeWord) {
    const Value data = Value::map({{"plain", 1}});
    std::vector<std::string> calls;
    rules::LazySources lazy = {{"db", [&](const std::string& conf, const std::string& tag,
                                          const std::string& name, const Value& ds, const std::string& word) {
                                    calls.push_back(conf + "|" + tag + "|" + name + "|" + word + "|" +
                                                    std::to_string(ds.size()));
                                    return Value(40);
                                }}};
    Value v = rules::calcequation("C", "t", "$db.any.path 2 +", data, rules::procstackmulti, lazy);
    EXPECT_EQ(v, Value("42"));
    EXPECT_EQ(calls, (std::vector<std::string>{"C|t|db|$db.any.path|1"}));
}

// What the words decide alone is refused before any data exists, with the evaluation's message.
TEST(Checkequation, RefusesWhatTheWordsDecide) {
    // Only these names are known, so "$nope", ".mine" and ".a" are refused, while ".a.b" and ".my"
    // are accepted.
    const std::vector<std::string> data_names = {"call", "dialog"};
    const std::vector<std::string> store_names = {"my", "a.b"};
    const std::string e = "Error, WHISPER_REDO.condition";
    // Each word is taken to leave one value. In "1 2 + 3 * - " the "-" at word 6 finds just one
    // value, and the trailing space adds a seventh, empty word.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"((( $nope.x", e + " with equation part $nope not recognized!"},
        {"$call.x $", e + " with equation part $ not recognized!"},
        {".mine", e + " with equation part .mine not recognized!"},
        {".a", e + " with equation part .a not recognized!"},
        {"1 2 FOO.bar", e + " with equation part FOO not recognized!"},
        {"x TEXT.FOO", e + " with equation part TEXT.FOO not recognized!"},
        {"x TEXT.DIGIT.SUM", e + " with equation word 2 TEXT.DIGIT.SUM with SUM unrecognized!"},
        {"1 PREFIX.a.b", e + " with equation word 2 PREFIX with too many parameters!"},
        {"1 ROUND.x", e + " with equation word 2 ROUND requires integer parameter!"},
        {"1 ROUND.1.2", e + " with equation word 2 ROUND with too many parameters!"},
        // Every word leaves one value, whatever it reads, so the depth at each word is known.
        {"$dialog.x 1 == AND", e + " with equation word 4 AND without enough values on the stack!"},
        {"1 2 + 3 * - ", e + " with equation word 6 - without enough values on the stack!"},
        {"NOT", e + " with equation word 1 NOT without enough values on the stack!"},
        {"ROUND.1", e + " with equation word 1 ROUND without enough values on the stack!"},
        {"x TEXT.IN.a TEXT.DIGIT POSTFIX.s PREFIX.p OR",
         e + " with equation word 6 OR without enough values on the stack!"},
    };
    for (const auto& [equation, detail] : refused) {
        const auto failure = veltrosan::testing::failure_of(
            [&] { rules::checkequation("WHISPER_REDO", "condition", equation, data_names, store_names); });
        ASSERT_TRUE(failure) << equation;
        EXPECT_EQ(failure->code, 9) << equation;
        EXPECT_EQ(failure->detail, detail) << equation;
    }
    // What depends on the data is left to the evaluation; so are the kinds of the values.
    for (const std::string equation :
         {"$call.no.such.path", "$dialog.[my].x 1 ==", ".a.b .my AND NOT", "x 1 -", "'' TEXT.DIGIT.GET", "",
          "a  b", "1.5 ROUND.0 PREFIX. POSTFIX.x TEXT.IN"}) {
        EXPECT_FALSE(veltrosan::testing::failure_of([&] {
            rules::checkequation("WHISPER_REDO", "condition", equation, data_names, store_names);
        })) << equation;
    }
}
