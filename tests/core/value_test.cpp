#include "core/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using veltrosan::List;
using veltrosan::Map;
using veltrosan::Value;

TEST(ValueDisplay, ScalarsAndContainers) {
    struct Case {
        Value value;
        std::string display;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {Value(), "None"},
        {Value(true), "True"},
        {Value(false), "False"},
        {Value(-42), "-42"},
        {Value(4.0), "4.0"},
        {Value(-0.0), "-0.0"},
        {Value(1e-05), "1e-05"},
        {Value(0.0001), "0.0001"},
        {Value(1e16), "1e+16"},
        {Value(1e15), "1000000000000000.0"},
        {Value(0.1 + 0.05), "0.15000000000000002"},
        {Value(1.5e300), "1.5e+300"},
        {Value(123456.789), "123456.789"},
        {Value(inf), "inf"},
        {Value(-inf), "-inf"},
        {Value(std::nan("")), "nan"},
        {Value("plain text"), "plain text"},
        {Value::list({"a", "it's"}), "['a', \"it's\"]"},
        {Value::list({"both ' and \"", "tab\there", "back\\slash"}),
         "['both \\' and \"', 'tab\\there', 'back\\\\slash']"},
        {Value::list({"line\nbreak", "\x01", "ä"}), "['line\\nbreak', '\\x01', 'ä']"},
        {Value::map({{"k", 1}}), "{'k': 1}"},
        {Value::map({{"b", Value()}, {"a", Value::list({1.0, true})}}), "{'b': None, 'a': [1.0, True]}"},
        {Value::list(), "[]"},
        {Value::map(), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.str(), c.display) << c.display;
    EXPECT_EQ(Value("x").repr(), "'x'");
}

TEST(ValueTruth, FalseValuesAndTrueValues) {
    for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::list(), Value::map()}) {
        EXPECT_FALSE(v.truthy()) << v.repr();
    }
    for (const Value& v : {Value(true), Value(-1), Value(0.5), Value(" "), Value::list({Value()}),
                           Value::map({{"", Value()}}), Value(std::nan(""))}) {
        EXPECT_TRUE(v.truthy()) << v.repr();
    }
}

TEST(ValueEquality, CrossKind) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(1), Value(true));
    EXPECT_EQ(Value(0.0), Value(false));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_NE(Value(), Value(0));
    EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
    // Exact comparison: 2^53 + 1 differs from the nearest double.
    EXPECT_NE(Value(int64_t{9007199254740993}), Value(9007199254740992.0));
    EXPECT_EQ(Value(int64_t{9007199254740992}), Value(9007199254740992.0));
    EXPECT_NE(Value(std::numeric_limits<int64_t>::max()), Value(9223372036854775808.0));
    EXPECT_EQ(Value::map({{"a", 1}, {"b", 2}}), Value::map({{"b", 2.0}, {"a", 1}}));
    EXPECT_NE(Value::list({1, 2}), Value::list({2, 1}));
    EXPECT_EQ(Value::list({1, Value::list({"x"})}), Value::list({1.0, Value::list({"x"})}));
}

TEST(ValueCompare, ExactIntFloatOrdering) {
    using veltrosan::compare_numbers;
    EXPECT_TRUE(compare_numbers(Value(int64_t{9007199254740993}), Value(9007199254740992.0)) > 0);
    EXPECT_TRUE(compare_numbers(Value(2), Value(2.5)) < 0);
    EXPECT_TRUE(compare_numbers(Value(-3), Value(-2.5)) < 0);
    EXPECT_TRUE(compare_numbers(Value(true), Value(0.5)) > 0);
    EXPECT_TRUE(compare_numbers(Value(1.0), Value(std::nan(""))) == std::partial_ordering::unordered);
}

TEST(ValueSharing, ContainersAreSharedUntilDeepCopy) {
    Value inner = Value::map({{"n", 1}});
    Value outer = Value::map({{"first", inner}, {"second", inner}});
    outer["first"]["n"] = 2;
    EXPECT_EQ(outer["second"]["n"], Value(2));
    EXPECT_EQ(inner["n"], Value(2));
    EXPECT_TRUE(outer["first"].same(outer["second"]));

    Value copy = outer.deepcopy();
    copy["first"]["n"] = 3;
    EXPECT_EQ(inner["n"], Value(2));
    EXPECT_FALSE(copy["first"].same(inner));
    // The copy keeps its own sharing-free structure equal to the original until changed.
    EXPECT_EQ(outer.deepcopy(), outer);

    Value list = Value::list({1});
    Value alias = list;
    alias.push_back(2);
    EXPECT_EQ(list.size(), 2u);
}

TEST(MapOrder, InsertionOrderReplaceAndErase) {
    Map m;
    m.set("z", 1);
    m.set("a", 2);
    m.set("m", 3);
    m.set("a", 20);  // replacing keeps the position
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_TRUE(m.erase("z"));
    EXPECT_FALSE(m.erase("z"));
    m.set("z", 4);  // a new key goes to the end
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "m", "z"}));
    EXPECT_EQ(m.at("a"), Value(20));
    EXPECT_EQ(m.at("m"), Value(3));
    EXPECT_THROW(m.at("nope"), std::out_of_range);
}

TEST(MapOrder, ManyRemovalsKeepOrderAndLookUp) {
    auto key = [](int i) {
        std::string k = "k";
        k += std::to_string(i);
        return k;
    };
    Map m;
    for (int i = 0; i < 100; ++i) m.set(key(i), i);
    for (int i = 0; i < 100; ++i) {
        if (i % 3 != 0) {
            EXPECT_TRUE(m.erase(key(i)));
        }
    }
    ASSERT_EQ(m.size(), 34u);
    std::vector<std::string> want;
    for (int i = 0; i < 100; i += 3) want.push_back(key(i));
    EXPECT_EQ(m.keys(), want);
    EXPECT_EQ(m.at("k99"), Value(99));
    EXPECT_FALSE(m.contains("k1"));
    m.set("k1", 1);  // a removed key comes back at the end
    EXPECT_EQ(m.keys().back(), "k1");
    std::size_t walked = 0;
    for (const auto& [key, value] : m) walked += key.empty() ? 0 : 1;
    EXPECT_EQ(walked, m.size());
    EXPECT_EQ(Value(m), Value(m).deepcopy());
}

TEST(ValueKinds, IntAndFloatStayApart) {
    EXPECT_TRUE(Value(4).is_int());
    EXPECT_TRUE(Value(4.0).is_float());
    EXPECT_EQ(Value(4).str(), "4");
    EXPECT_EQ(Value(4.0).str(), "4.0");
    EXPECT_THROW(Value(4).as_float(), std::logic_error);
    EXPECT_EQ(veltrosan::kind_name(Value::map()), "dict");
}

#include <regex>

#include "core/uuid.hpp"

TEST(Uuid, VersionFourCanonicalAndFresh) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string a = veltrosan::uuid4();
    std::string b = veltrosan::uuid4();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

#include "core/unicode.hpp"

TEST(Utf8, IllFormedSequencesAreReplacedAsUnitsOrByteByByte) {
    namespace u = veltrosan::unicode;
    struct Case {
        std::string in;
        std::string replaced;  // one U+FFFD per ill-formed subsequence
        std::string per_byte;  // one U+FFFD per byte of it
        std::size_t bad_at;
    };
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"plain ä", "plain ä", "plain ä", std::string::npos},
        {"a\xE2\x82z", "a" + r + "z", "a" + r + r + "z", 1},    // a cut-short sequence is one unit
        {"\xF0\x9F\x98", r, r + r + r, 0},                      // cut short at the end
        {"\xC0\xAF", r + r, r + r, 0},                          // overlong lead bytes are never valid
        {"\xE0\x80\xAF", r + r + r, r + r + r, 0},              // an overlong three-byte form
        {"\xED\xA0\x80", r + r + r, r + r + r, 0},              // surrogates are refused byte by byte
        {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r, 0},  // above U+10FFFF
        {"ok\xFF", "ok" + r, "ok" + r, 2},
        {"Jos\xE9", "Jos" + r, "Jos" + r, 3},         // a Latin-1 letter
        {"L\x9Bx", "L" + r + "x", "L" + r + "x", 1},  // a lone continuation byte
        {"\xFF\xFEx", r + r + "x", r + r + "x", 0},
        {"\xC2\x9B", "\xC2\x9B", "\xC2\x9B", std::string::npos},  // U+009B is well-formed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::replace_invalid_utf8(c.in), c.replaced) << c.in;
        EXPECT_EQ(u::replace_invalid_bytes(c.in), c.per_byte) << c.in;
        EXPECT_EQ(u::invalid_utf8_at(c.in), c.bad_at) << c.in;
        EXPECT_EQ(u::encode(u::decode(c.in)), c.replaced) << c.in;
    }
}
