/*
 * Table tests for getindex, getpar and getoper, which split a name into the text outside a bracket
 * pair and the text inside it. They use square, round and curly brackets in that order. Each
 * returns a SplitName of rest and suffix: nullopt means no pair matched and the rest is the input
 * unchanged, while "" means an empty pair.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/aux.hpp"

using veltrosan::config::getindex;
using veltrosan::config::getoper;
using veltrosan::config::getpar;
using veltrosan::config::SplitName;

namespace {

struct SplitCase {
    const char* input;
    const char* rest;
    std::optional<std::string> suffix;
};

// Makes gtest name each parameter by its input text in test output.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class GetIndex : public ::testing::TestWithParam<SplitCase> {};
class GetPar : public ::testing::TestWithParam<SplitCase> {};
class GetOper : public ::testing::TestWithParam<SplitCase> {};

TEST_P(GetIndex, Splits) {
    const auto& c = GetParam();
    EXPECT_EQ(getindex(c.input), (SplitName{c.rest, c.suffix}));
}
TEST_P(GetPar, Splits) {
    const auto& c = GetParam();
    EXPECT_EQ(getpar(c.input), (SplitName{c.rest, c.suffix}));
}
TEST_P(GetOper, Splits) {
    const auto& c = GetParam();
    EXPECT_EQ(getoper(c.input), (SplitName{c.rest, c.suffix}));
}

// Every pair of square brackets is cut out of the rest, but the suffix is the first one's content.
// A pair runs from a "[" to the next "]", so "a[[1]b]" yields "[1" and leaves "ab]". An unclosed
// "a[1" is no match.
INSTANTIATE_TEST_SUITE_P(Cases, GetIndex,
                         ::testing::Values(SplitCase{"turns[3]", "turns", "3"}, SplitCase{"a[1][2]", "a", "1"},
                                           SplitCase{"a[]", "a", ""}, SplitCase{"x[1]y", "xy", "1"},
                                           SplitCase{"name", "name", std::nullopt},
                                           SplitCase{"a[1", "a[1", std::nullopt},
                                           SplitCase{"a[[1]b]", "ab]", "[1"},
                                           SplitCase{"[x]", "", "x"},
                                           SplitCase{"é[ü]ß", "éß", "ü"}));

// The content runs to the last ")" that comes before any "]". So "f(a)(b)" gives "a)(b", and
// "max(x(1))" keeps the inner parentheses. A "(" whose run meets "]" before a ")" is skipped,
// which is why "g(a(]h(b)" only matches "(b)".
INSTANTIATE_TEST_SUITE_P(Cases, GetPar,
                         ::testing::Values(SplitCase{"f(x)", "f", "x"}, SplitCase{"f()", "f", ""},
                                           SplitCase{"f(a)(b)", "f", "a)(b"},
                                           SplitCase{"max(x(1))", "max", "x(1)"},
                                           SplitCase{"p(a]b)", "p(a]b)", std::nullopt},
                                           // The run stops at "]": the match ends at the last ")"
                                           // before it, and a second match follows after it.
                                           SplitCase{"f(a)b)]g(c)", "f]g", "a)b"},
                                           SplitCase{"((((", "((((", std::nullopt},
                                           SplitCase{"(a]x)", "(a]x)", std::nullopt},
                                           SplitCase{"g(a(]h(b)", "g(a(]h", "b"}));

// "a{}b" shows that a pair followed by other text is not taken. "a{}{b}" splits off only the last
// pair. "{{x}" keeps the extra "{" in the suffix.
INSTANTIATE_TEST_SUITE_P(Cases, GetOper,
                         ::testing::Values(SplitCase{"sum{}", "sum", ""}, SplitCase{"sum{avg}", "sum", "avg"},
                                           SplitCase{"a{}b", "a{}b", std::nullopt},
                                           SplitCase{"{x}{y}", "", "x"}, SplitCase{"x{", "x{", std::nullopt},
                                           SplitCase{"{{x}", "", "{x"},
                                           SplitCase{"a{}{b}", "a{}", "b"}));

}  // namespace
