#include "core/numtext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using veltrosan::Value;

TEST(Rounding, HalfEvenOnExactBinaryValue) {
    struct Case {
        double x;
        int nd;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0.0625, 3, "0.062"}, {2.675, 2, "2.67"},  {-0.0001, 3, "-0.0"}, {15.0, -1, "20.0"},
        {25.0, -1, "20.0"},   {0.5, 0, "0.0"},     {1.5, 0, "2.0"},      {2.5, 0, "2.0"},
        {1.005, 2, "1.0"},    {14.999, -1, "10.0"}, {-35.0, -1, "-40.0"}, {1234.5678, 2, "1234.57"},
        {0.125, 2, "0.12"},   {0.375, 2, "0.38"},  {5.0, -1, "0.0"},     {149.0, -2, "100.0"},
        // Hundreds of integer digits: the whole exact expansion must be read.
        {1e300, -5, "1e+300"}, {-1.7976931348623157e308, -300, "-1.79769313e+308"},
        {1.2345e150, -148, "1.23e+150"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value(veltrosan::round_half_even(c.x, c.nd)).str(), c.want) << c.x << " at " << c.nd;
    }
    EXPECT_EQ(veltrosan::round_half_even(int64_t{15}, -1), 20);
    EXPECT_EQ(veltrosan::round_half_even(int64_t{25}, -1), 20);
    EXPECT_EQ(veltrosan::round_half_even(int64_t{-15}, -1), -20);
    EXPECT_EQ(veltrosan::round_half_even(int64_t{7}, 2), 7);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(veltrosan::round_half_even(kMax, -19), std::nullopt);                  // 10^19 does not fit
    EXPECT_EQ(veltrosan::round_half_even(int64_t{5'000'000'000'000'000'000}, -19), 0);  // a half rounds to even 0
    EXPECT_EQ(veltrosan::round_half_even(kMax, -18), 9'000'000'000'000'000'000);
    EXPECT_EQ(veltrosan::round_half_even(int64_t{-9'000'000'000'000'000'000}, -18), -9'000'000'000'000'000'000);
    EXPECT_EQ(veltrosan::round_half_even(kMax, -25), 0);
    EXPECT_THROW(veltrosan::round_value(Value(kMax), -19), std::overflow_error);
    EXPECT_TRUE(veltrosan::round_value(Value(15), -1).is_int());
    EXPECT_TRUE(veltrosan::round_value(Value(15.0), -1).is_float());
}

TEST(NumberText, FloatFormatting) {
    EXPECT_EQ(veltrosan::format_float(0.1), "0.1");
    EXPECT_EQ(veltrosan::format_float(1e22), "1e+22");
    EXPECT_EQ(veltrosan::format_float(-2.5e-7), "-2.5e-07");
    EXPECT_EQ(veltrosan::format_float(123.0), "123.0");
    EXPECT_EQ(veltrosan::format_float(5e-324), "5e-324");
}

TEST(Toint, Table) {
    struct Case {
        Value in;
        Value want;
    };
    const std::vector<Case> cases = {
        {"42", 42},         {" -7 ", -7},     {"007", 7},        {"1_000", 1000},     {"1e3", 1000},
        {"3.0", 3},         {"2.5", false},   {"abc", false},    {"inf", false},      {"", false},
        {4.0, 4},           {4.5, false},     {true, true},      {false, false},      {"0", 0},
        {Value(), Value()}, {"1__0", false},  {"_1", false},     {"1_", false},       {"+5", 5},
        {"١٢", 12},          {"\u2003 8\u3000", 8}, {"99999999999999999999", false}, {std::nan(""), false},
        {"-0", 0},          {"12 3", false},
    };
    for (const auto& c : cases) {
        Value got = veltrosan::toint(c.in);
        EXPECT_EQ(got.kind(), c.want.kind()) << c.in.repr();
        EXPECT_EQ(got, c.want) << c.in.repr();
    }
    EXPECT_TRUE(veltrosan::toint(Value::list()).is_null());
    EXPECT_TRUE(veltrosan::toint(Value::map()).is_null());
}

TEST(Tonum, Table) {
    struct Case {
        Value in;
        Value want;
    };
    const std::vector<Case> cases = {
        {"Yes", true},     {"TRUE", true},   {"yes", true},     {"NO", false},     {"False", false},
        {" yes", "yes"},   {"12", 12},       {"12.0", 12},      {"12.5", 12.5},    {"  hello  ", "hello"},
        {"   ", ""},       {2.0, 2},         {2.5, 2.5},        {Value(), Value()}, {"1e400", INFINITY},
        {"-inf", -INFINITY}, {".5", 0.5},    {"5.", 5},         {"1_0.2_5", 10.25}, {"1._5", "1._5"},
    };
    for (const auto& c : cases) {
        Value got = veltrosan::tonum(c.in);
        EXPECT_EQ(got.kind(), c.want.kind()) << c.in.repr();
        EXPECT_EQ(got, c.want) << c.in.repr();
    }
    Value nan = veltrosan::tonum("nan");
    ASSERT_TRUE(nan.is_float());
    EXPECT_TRUE(std::isnan(nan.as_float()));
}

TEST(CompensatedSum, KeepsSmallTermsAndInfinity) {
    veltrosan::CompensatedSum s;
    for (double v : {1e16, 1.0, -1e16}) s.add(v);
    EXPECT_EQ(s.value(), 1.0);
    veltrosan::CompensatedSum inf;
    for (double v : {1.0, static_cast<double>(INFINITY), 2.0}) inf.add(v);
    EXPECT_EQ(inf.value(), INFINITY);
}
