/*
 * Tests valcalculator, which turns one settings value into a result, stores it in the equation
 * store under the variable's name and returns it. Text is trimmed and braced expressions inside it
 * are filled with their results. A text that is one braced expression as a whole keeps its
 * result's type, and non-text values pass through, with maps and lists deep-copied. Equations read
 * the record from datastruct, the store seeded through putequation, and any lazy sources passed
 * in.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "rules/equation.hpp"
#include "rules/tag.hpp"
#include "rules/tag_helpers.hpp"

using veltrosan::Value;
namespace rules = veltrosan::rules;
using veltrosan::testing::run_captured;

namespace {

Value datastruct() {
    return Value::map(
        {{"call", Value::map({{"turns", 12}, {"none", Value()}, {"pad", "y  "}, {"rate", 0.5}})}});
}

// Equality alone is cross-kind, so 12 would match 12.0 or true. Comparing kinds too pins the exact
// result type.
bool same_kind_and_value(const Value& a, const Value& b) { return a.kind() == b.kind() && a == b; }

struct TemplateCase {
    std::string name;
    Value content;
    Value expected;  // returned and stored under the variable
};

void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

class Valcalculator : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(Valcalculator, ResultIsReturnedAndStored) {
    const auto& c = GetParam();
    // Seeds the store so that .v reads "s" before the first expression runs.
    rules::putequation(Value::map({{"v", "s"}}), true);
    const Value data = datastruct();
    Value got;
    const auto outcome =
        run_captured([&] { got = rules::valcalculator("CB.v", "v", c.content, data, rules::procstackset); });
    ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
    EXPECT_TRUE(same_kind_and_value(got, c.expected)) << got.repr() << " " << veltrosan::kind_name(got);
    EXPECT_TRUE(same_kind_and_value(rules::equation().at("v"), c.expected));
}

// With v at "s", ".v POSTFIX.1" gives "s1" and stores it, so a second copy gives "s11" and both
// identical expressions show that later result; distinct expressions show s1, then s12. In mixed
// text an expression is filled only when its braces are single, non-empty and hold no line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Valcalculator,
    ::testing::Values(TemplateCase{"PlainTextIsTrimmed", "  plain text \t", "plain text"},
                      TemplateCase{"EmbeddedExpression", "Total {2 3 +} s", "Total 5 s"},
                      TemplateCase{"WholeValueKeepsItsType", " {$call.turns} ", 12},
                      TemplateCase{"WholeValueFloat", "{$call.rate}", 0.5},
                      TemplateCase{"WholeValueWithMarkerJoins", "{TRUE 2 3}", "23"},
                      TemplateCase{"DoubledBraces", "a {{2 3 +}} b", "a {{2 3 +}} b"},
                      // Alone, doubled braces are a whole value whose equation keeps the inner pair.
                      TemplateCase{"DoubledBracesAlone", "{{x}}", "{x}"},
                      TemplateCase{"ClosingBraceDoubled", "a {2 3 +}} b", "a {2 3 +}} b"},
                      TemplateCase{"OpeningBraceDoubled", "a {{2 3 +} b", "a {{2 3 +} b"},
                      TemplateCase{"OnlyTheInnerPairIsAnExpression", "a{b{1 2 +}d}e", "a{b3d}e"},
                      TemplateCase{"EmptyPairIsNone", "a {} b", "a {} b"},
                      TemplateCase{"LineEndInsideBracesIsNone", "x {1\n2 +} y", "x {1\n2 +} y"},
                      TemplateCase{"CarriageReturnDoesNotStopAnExpression", "x {a\rb} y", "x a\rb y"},
                      TemplateCase{"WholeValueMaySpanLineEnds", "{x\ny}", "x\ny"},
                      // First and last brace make one equation of everything between them.
                      TemplateCase{"TwoExpressionsAtBothEndsAreOneEquation", "{1} plus {2}", "1}plus{2"},
                      TemplateCase{"RepeatedExpressionShowsTheLaterResult",
                                   "go {.v POSTFIX.1} and {.v POSTFIX.1}.", "go s11 and s11."},
                      TemplateCase{"EachExpressionReadsThePreviousResult",
                                   "go {.v POSTFIX.1} then {.v POSTFIX.2}.", "go s1 then s12."},
                      TemplateCase{"NullContributesNothing", "a{$call.none}b", "ab"},
                      TemplateCase{"FilledTextIsTrimmed", "x {$call.pad}", "x y"},
                      TemplateCase{"EmptyText", "", ""}, TemplateCase{"WhiteSpaceOnly", " \t\n", ""},
                      TemplateCase{"Integer", 7, 7}, TemplateCase{"Float", 2.5, 2.5},
                      TemplateCase{"Boolean", false, false}, TemplateCase{"Null", Value(), Value()}),
    [](const auto& info) { return info.param.name; });

TEST(ValcalculatorCopies, MapsAndListsAreDeepCopiesHeldByTheStore) {
    const Value config = Value::map({{"a", Value::list({"{1 2 +}"})}});
    const Value data = datastruct();
    const Value first = rules::valcalculator("CB", "m", config, data, rules::procstackset);
    // The result is not the same object as config, though it is equal to it.
    EXPECT_FALSE(first.same(config));
    EXPECT_EQ(first, config);  // texts inside are not filled in
    // The store holds the very map that was returned.
    EXPECT_TRUE(rules::equation().at("m").same(first));

    // Growing the returned list leaves config and a later result at one item, so each call copies
    // afresh.
    first.at("a").push_back(4);
    EXPECT_EQ(config.at("a").size(), 1u);
    const Value second = rules::valcalculator("CB", "m", config, data, rules::procstackset);
    EXPECT_EQ(second.at("a").size(), 1u);
    EXPECT_EQ(first.at("a").size(), 2u);
}

TEST(ValcalculatorSources, LazySourcesServeTheEquations) {
    std::vector<std::string> words;
    // Words starting with $db go to this callback, along with the settings name, the variable and
    // the whole word. It answers 40 to any of them.
    const rules::LazySources lazy = {{"db", [&](const std::string& conf, const std::string& tag,
                                                const std::string&, const Value&, const std::string& word) {
                                          words.push_back(conf + "|" + tag + "|" + word);
                                          return Value(40);
                                      }}};
    const Value data = datastruct();
    // 40 plus 2 gives 42 as a whole value, and embedded in text the same word gives "n=40". Each
    // use calls the source once.
    EXPECT_EQ(rules::valcalculator("CB.n", "n", "{$db.t.f[x] 2 +}", data, rules::procstackset, lazy),
              Value(42));
    EXPECT_EQ(rules::valcalculator("CB.n", "n", "n={$db.t.f[x]}", data, rules::procstackset, lazy),
              Value("n=40"));
    EXPECT_EQ(words, (std::vector<std::string>{"CB.n|n|$db.t.f[x]", "CB.n|n|$db.t.f[x]"}));
}

TEST(ValcalculatorFailures, EquationFailuresCarryTheSettingsName) {
    const Value data = datastruct();
    for (const char* content : {"{$nothing}", "a {$nothing} b"}) {
        const auto outcome = run_captured(
            [&] { rules::valcalculator("CB.x", "x", Value(content), data, rules::procstackset); });
        ASSERT_TRUE(outcome.failure) << content;
        EXPECT_EQ(outcome.failure->code, 9);
        // The detail joins the settings name and the variable with a dot and then names the
        // unknown word, whether the expression is the whole value or embedded in text.
        EXPECT_EQ(outcome.failure->detail, "Error, CB.x.x with equation part $nothing not recognized!");
    }
}

}  // namespace
