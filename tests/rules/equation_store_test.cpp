/*
 * Tests the global equation store and the helpers around it. putequation merges or resets the
 * store. The stack reducers procstacktag, procstackset and procstackmulti turn an evaluation stack
 * into one value and store it under a name. toint and tonum convert values, and procdefa handles
 * ":num" defaults. Each store test begins with putequation(..., true) because the store survives
 * between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "rules/equation.hpp"
#include "support/failexit.hpp"

using veltrosan::List;
using veltrosan::Value;
namespace rules = veltrosan::rules;
using veltrosan::testing::failure_of;

namespace {

// Same kind and equal (so that 2 and 2.0, or 1 and true, are told apart).
::testing::AssertionResult same_value(const Value& got, const Value& want) {
    if (got.kind() == want.kind() && got == want) return ::testing::AssertionSuccess();
    // NaN never equals itself, so two float NaNs are accepted here for the "nan" conversion case.
    if (got.is_float() && want.is_float() && std::isnan(got.as_float()) && std::isnan(want.as_float())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << got.repr() << " (" << veltrosan::kind_name(got) << "), want " << want.repr() << " ("
           << veltrosan::kind_name(want) << ")";
}

}  // namespace

TEST(EquationStore, PutequationMergesInPlaceAndResets) {
    rules::putequation(Value::map({{"a", 1}, {"b", 2}}), true);
    Value before = rules::equation();
    // A merge replaces a's value in its old position and appends c after b.
    rules::putequation(Value::map({{"c", 3}, {"a", "x"}}));
    Value store = rules::equation();
    EXPECT_EQ(store.as_map().keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(same_value(store.at("a"), Value("x")));
    // The store is a new map: an earlier handle keeps the old content.
    EXPECT_FALSE(before.same(store));
    EXPECT_TRUE(same_value(before.at("a"), Value(1)));

    // A reset keeps exactly the given keys, in the given order.
    rules::putequation(Value::map({{"z", 0}, {"y", 1}}), true);
    EXPECT_EQ(rules::equation().as_map().keys(), (std::vector<std::string>{"z", "y"}));
}

TEST(EquationStore, ValuesAreSharedNotCopied) {
    Value shared = Value::list({1});
    rules::putequation(Value::map({{"l", shared}}), true);
    // Growing the list after putting it in the store is visible through the store.
    shared.push_back(Value(2));
    EXPECT_EQ(rules::equation().at("l").size(), 2u);
    // A one-element stack hands back that element itself, and the same object is stored under t.
    Value got = rules::procstacktag(List{shared}, "t");
    EXPECT_TRUE(got.same(shared));
    EXPECT_TRUE(rules::equation().at("t").same(shared));
}

// Expected results of the three reducers for one stack.
struct ReducerCase {
    const char* name;
    List stack;
    Value tag_result;
    Value set_result;
    Value multi_result;
};

class Reducers : public ::testing::TestWithParam<ReducerCase> {};

TEST_P(Reducers, ValueKindAndStoreEffect) {
    const auto& c = GetParam();
    // Each reducer starts from t = "old" so that the store effect of each can be told apart.
    rules::putequation(Value::map({{"t", "old"}}), true);
    EXPECT_TRUE(same_value(rules::procstacktag(c.stack, "t"), c.tag_result));
    EXPECT_TRUE(same_value(rules::equation().at("t"), c.tag_result));

    rules::putequation(Value::map({{"t", "old"}}), true);
    EXPECT_TRUE(same_value(rules::procstackset(c.stack, "t"), c.set_result));
    // An empty stack leaves the entry alone; otherwise the result is stored.
    EXPECT_TRUE(same_value(rules::equation().at("t"), c.stack.empty() ? Value("old") : c.set_result));

    rules::putequation(Value::map({{"t", "old"}}), true);
    EXPECT_TRUE(same_value(rules::procstackmulti(c.stack, "t"), c.multi_result));
    EXPECT_TRUE(same_value(rules::equation().at("t"), c.multi_result));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reducers,
    ::testing::Values(ReducerCase{"empty", {}, false, "", ""}, ReducerCase{"int", {42}, 42, 42, "42"},
                      ReducerCase{"bool", {true}, true, true, "True"},
                      ReducerCase{"text_true", {"TRUE"}, "TRUE", "TRUE", "TRUE"},
                      ReducerCase{"float", {2.0}, 2.0, 2.0, "2.0"},
                      ReducerCase{"marker_true_on_top", {42, true}, "42", "42True", "42True"},
                      ReducerCase{"text_true_on_top", {42, "true"}, "42", "42true", "42true"},
                      ReducerCase{"false_on_top", {42, false}, false, "42False", "42False"},
                      ReducerCase{"text_false_on_top", {42, "False"}, false, "42False", "42False"},
                      ReducerCase{"no_marker", {42, 7}, "427", "427", "427"},
                      ReducerCase{"marker_at_bottom", {true, 42}, "True42", "42", "True42"},
                      ReducerCase{"false_at_bottom", {"FALSE", 42}, "FALSE42", false, "FALSE42"},
                      ReducerCase{"padded_marker", {"a", "b", "TRUE "}, "abTRUE ", "abTRUE ", "abTRUE "},
                      ReducerCase{"null", {Value(), "x"}, "Nonex", "Nonex", "x"},
                      ReducerCase{"mixed", {2, "a", 3.5}, "2a3.5", "2a3.5", "2a3.5"},
                      ReducerCase{"one_with_marker", {1, "TRUE"}, "1", "1TRUE", "1TRUE"},
                      ReducerCase{"integer_one_is_no_marker", {5, 1}, "51", "51", "51"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EquationStore, ReducerOverwritesPutEntry) {
    rules::putequation(Value::map({{"x", 1}, {"y", 2}}), true);
    // The reducer replaces x in place, keeping the key order x, y.
    rules::procstacktag(List{Value("v")}, "x");
    EXPECT_EQ(rules::equation().as_map().keys(), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(same_value(rules::equation().at("x"), Value("v")));
}

struct ConversionCase {
    Value in;
    Value want_int;
    Value want_num;
};

class Conversions : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversions, TointAndTonum) {
    const auto& c = GetParam();
    EXPECT_TRUE(same_value(rules::toint(c.in), c.want_int)) << "toint of " << c.in.repr();
    EXPECT_TRUE(same_value(rules::tonum(c.in), c.want_num)) << "tonum of " << c.in.repr();
}

// Both trim spaces around numbers, Unicode ones too, and accept single underscores between digits,
// exponents and a trailing dot; "1__0" and "0x10" are not numbers. toint gives an integer only for
// whole values and false otherwise. tonum gives an integer for whole values, a float for the rest,
// and a bool for unpadded true, yes, no and false in any case. Other text comes back unchanged.
// Booleans pass through, null, lists and maps give null, and -0.0 becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversions,
    ::testing::Values(
        ConversionCase{"7", 7, 7}, ConversionCase{" 7 ", 7, 7}, ConversionCase{"+7", 7, 7},
        ConversionCase{"007", 7, 7}, ConversionCase{"1_000", 1000, 1000}, ConversionCase{"7.0", 7, 7},
        ConversionCase{"7.", 7, 7}, ConversionCase{"1e3", 1000, 1000}, ConversionCase{"7.5", false, 7.5},
        ConversionCase{"7.25", false, 7.25}, ConversionCase{"1e-3", false, 0.001},
        ConversionCase{"inf", false, INFINITY}, ConversionCase{"-inf", false, -INFINITY},
        ConversionCase{"nan", false, NAN}, ConversionCase{"abc", false, "abc"},
        ConversionCase{"0x10", false, "0x10"}, ConversionCase{"", false, ""},
        ConversionCase{"true", false, true}, ConversionCase{"TRUE", false, true},
        ConversionCase{"Yes", false, true}, ConversionCase{"no", false, false},
        ConversionCase{"False", false, false}, ConversionCase{"\ttrue", false, "\ttrue"},
        ConversionCase{" abc ", false, " abc "}, ConversionCase{"\u0663\u0660", 30, 30},
        ConversionCase{"\u3000 12\u2029", 12, 12}, ConversionCase{"1e400", false, INFINITY},
        ConversionCase{"1__0", false, "1__0"}, ConversionCase{"infinity", false, INFINITY},
        ConversionCase{7, 7, 7}, ConversionCase{true, true, true}, ConversionCase{false, false, false},
        ConversionCase{7.0, 7, 7}, ConversionCase{-0.0, 0, 0}, ConversionCase{7.5, false, 7.5},
        ConversionCase{7.25, false, 7.25}, ConversionCase{Value(), Value(), Value()},
        ConversionCase{Value::list({1}), Value(), Value()}, ConversionCase{Value::map(), Value(), Value()}));

TEST(Procdefa, DefaultsAndMissingDefault) {
    // Only a lowercase ":num" suffix after a single value is converted, like tonum: "5:num" gives
    // 5, "yes:num" gives true and ":num" gives empty text. "5:NUM", "a:b:num" and values without
    // the suffix come back unchanged.
    const std::vector<std::pair<Value, Value>> cases = {
        {"5:num", 5},       {"2.5:num", 2.5},       {"yes:num", true}, {"x:num", "x"}, {":num", ""},
        {"5:NUM", "5:NUM"}, {"a:b:num", "a:b:num"}, {"5", "5"},        {"", ""},
    };
    for (const auto& [defa, want] : cases) {
        EXPECT_TRUE(same_value(rules::procdefa(defa, 9, Value("unused")), want)) << defa.repr();
    }
    // A null default fails with code 9 and the third argument as the detail.
    auto f = failure_of([] { rules::procdefa(Value(), 9, Value("Error, no default")); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 9);
    EXPECT_EQ(f->detail, "Error, no default");
}
