#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrosan::json {
namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ResultLayout, GoldenDocument) {
    const Value doc = Value::map({
        {"uuid", "c0ffee00"},
        {"tool", "veltrosan"},
        {"empty_map", Value::map()},
        {"empty_list", Value::list()},
        {"numbers", Value::list({0, -42, std::numeric_limits<std::int64_t>::max(), 0.1 + 0.05, 1e-05, 1e15,
                                 1e16, 4.0, -0.0, kNan, kInf, -kInf})},
        {"flags", Value::map({{"yes", true}, {"no", false}, {"none", nullptr}})},
        {"text", "ç ã \"q\" \\ / \x01\x1f\x7f \n\r\t\b\f €😀"},
        {"nested", Value::list({Value::map(
                       {{"inner", Value::list({Value::list(),
                                               Value::map({{"k", Value::list({1, Value::map()})}})})}})})},
        {"chave ç", "x"},
    });
    const std::string want =
        "{\n"
        "    \"uuid\": \"c0ffee00\",\n"
        "    \"tool\": \"veltrosan\",\n"
        "    \"empty_map\": {},\n"
        "    \"empty_list\": [],\n"
        "    \"numbers\": [\n"
        "        0,\n"
        "        -42,\n"
        "        9223372036854775807,\n"
        "        0.15000000000000002,\n"
        "        1e-05,\n"
        "        1000000000000000.0,\n"
        "        1e+16,\n"
        "        4.0,\n"
        "        -0.0,\n"
        "        NaN,\n"
        "        Infinity,\n"
        "        -Infinity\n"
        "    ],\n"
        "    \"flags\": {\n"
        "        \"yes\": true,\n"
        "        \"no\": false,\n"
        "        \"none\": null\n"
        "    },\n"
        "    \"text\": \"ç ã \\\"q\\\" \\\\ / \\u0001\\u001f\x7f \\n\\r\\t\\b\\f €😀\",\n"
        "    \"nested\": [\n"
        "        {\n"
        "            \"inner\": [\n"
        "                [],\n"
        "                {\n"
        "                    \"k\": [\n"
        "                        1,\n"
        "                        {}\n"
        "                    ]\n"
        "                }\n"
        "            ]\n"
        "        }\n"
        "    ],\n"
        "    \"chave ç\": \"x\"\n"
        "}";
    EXPECT_EQ(dump(doc), want);
}

TEST(ResultLayout, ScalarsAtTheTopAndUnwritableValues) {
    EXPECT_EQ(dump(Value()), "null");
    EXPECT_EQ(dump(Value("a\"b")), "\"a\\\"b\"");
    EXPECT_EQ(dump(Value::map()), "{}");
    EXPECT_EQ(dump(Value(0.001)), "0.001");

    EXPECT_THROW(dump(Value("\xC3")), std::invalid_argument);              // cut UTF-8
    EXPECT_THROW(dump(Value::map({{"\xFF", 1}})), std::invalid_argument);  // in a key too
    const Value loop = Value::list({1});
    loop.push_back(Value::map({{"back", loop}}));
    EXPECT_THROW(dump(loop), std::invalid_argument);
    EXPECT_THROW(canonical(loop), std::invalid_argument);
    // One container twice, side by side, is no loop.
    const Value shared = Value::list({1});
    EXPECT_EQ(canonical(Value::list({shared, shared})), "[[1],[1]]");
}

TEST(Canonical, Numbers) {
    struct Case {
        Value number;
        std::string text;
    };
    const std::vector<Case> cases = {
        // The examples of RFC 8785.
        {333333333.33333329, "333333333.3333333"},
        {1E30, "1e+30"},
        {4.50, "4.5"},
        {2e-3, "0.002"},
        {0.000000000000000000000000001, "1e-27"},
        // Where ECMAScript switches between positional and exponent form.
        {2.0, "2"},
        {-0.0, "0"},
        {0.0, "0"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.5e21, "1.5e+21"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {1.25e-7, "1.25e-7"},
        {-1.5, "-1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9007199254740992.0, "9007199254740992"},
        // Integers, up to the largest a double holds exactly.
        {0, "0"},
        {-17, "-17"},
        {9007199254740991LL, "9007199254740991"},
        {-9007199254740991LL, "-9007199254740991"},
        {true, "true"},
        {nullptr, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical(c.number), c.text) << c.text;

    for (const Value& bad : {Value(kNan), Value(kInf), Value(-kInf), Value(9007199254740992LL),
                             Value(-9007199254740992LL), Value(std::numeric_limits<std::int64_t>::min())}) {
        EXPECT_THROW(canonical(Value::list({bad})), std::invalid_argument) << dump(bad);
    }
}

TEST(Canonical, Strings) {
    struct Case {
        std::string text;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x0f\x1f", 4), "\"\\u0000\\u0001\\u000f\\u001f\""},
        // Nothing else is escaped: the solidus, DEL, C1 controls, line separators, non-ASCII.
        {"/\x7f\xC2\x80\xE2\x80\xA8 ç€😀", "\"/\x7f\xC2\x80\xE2\x80\xA8 ç€😀\""},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical(Value(c.text)), c.json) << c.json;
    EXPECT_THROW(canonical(Value("\xED\xA0\x80")), std::invalid_argument);  // an encoded surrogate
}

TEST(Canonical, KeysSortByUtf16CodeUnits) {
    // The RFC's sorting example: U+1F600 is a surrogate pair (D83D DE00) and so sorts before
    // U+FB33, although its code point is larger.
    const Value m = Value::map({
        {"\u20ac", "Euro Sign"},
        {"\r", "Carriage Return"},
        {"\ufb33", "Hebrew Letter Dalet With Dagesh"},
        {"1", "One"},
        {"\U0001F600", "Emoji: Grinning Face"},
        {"\u0080", "Control"},
        {"\u00f6", "Latin Small Letter O With Diaeresis"},
        {"", "Empty"},
        {"\ue000", "Private Use"},
        {"\U00010000", "Linear B"},
    });
    EXPECT_EQ(canonical(m),
              "{\"\":\"Empty\",\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\u0080\":\"Control\","
              "\"\u00f6\":\"Latin Small Letter O With Diaeresis\",\"\u20ac\":\"Euro Sign\","
              "\"\U00010000\":\"Linear B\",\"\U0001F600\":\"Emoji: Grinning Face\","
              "\"\ue000\":\"Private Use\",\"\ufb33\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(Canonical, NestedStructures) {
    // The RFC's example document, read from its JSON text.
    const Value doc = parse(R"({
        "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
        "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
        "literals": [null, true, false]
    })");
    EXPECT_EQ(canonical(doc),
              "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
              "\"string\":\"€$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");

    // Maps inside lists inside maps are sorted at every level; list order stays; empty
    // containers and insertion order do not matter.
    const Value a =
        Value::map({{"b", Value::list({Value::map({{"y", 1}, {"x", Value::map()}}), Value::list()})},
                    {"a", Value::map({{"d", 2.5}, {"c", "t"}})}});
    const Value b =
        Value::map({{"a", Value::map({{"c", "t"}, {"d", 2.5}})},
                    {"b", Value::list({Value::map({{"x", Value::map()}, {"y", 1.0}}), Value::list()})}});
    EXPECT_EQ(canonical(a), "{\"a\":{\"c\":\"t\",\"d\":2.5},\"b\":[{\"x\":{},\"y\":1},[]]}");
    EXPECT_EQ(canonical(a), canonical(b));
}

TEST(Reader, KeepsKindsAndOrder) {
    const Value v = parse(R"( {"z": 1, "a": 1.0, "m": 1e2, "n": -0, "s": "\u00e7\ud83d\ude00",
                              "l": [true, false, null, {}, []], "z": 2} )");
    ASSERT_TRUE(v.is_map());
    EXPECT_EQ(v.as_map().keys(), (std::vector<std::string>{"z", "a", "m", "n", "s", "l"}));
    EXPECT_TRUE(v["z"].is_int());
    EXPECT_EQ(v["z"].as_int(), 2);  // a repeated key: its first place, its last value
    EXPECT_TRUE(v["a"].is_float());
    EXPECT_TRUE(v["m"].is_float());
    EXPECT_TRUE(v["n"].is_int());
    EXPECT_EQ(v["s"].as_text(), "ç😀");
    EXPECT_EQ(dump(v["l"]), "[\n    true,\n    false,\n    null,\n    {},\n    []\n]");

    struct Case {
        const char* text;
        std::string dumped;
    };
    const std::vector<Case> numbers = {
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"5e-400", "0.0"},
    };
    for (const Case& c : numbers) EXPECT_EQ(dump(parse(c.text)), c.dumped) << c.text;
}

TEST(Reader, NonFiniteLiteralsThatTheWriterWrites) {
    const Value v =
        parse(R"([NaN, null, "NaN", Infinity, {"k": null, "Infinity": -Infinity}, "a\"NaN", null])");
    EXPECT_EQ(dump(v),
              dump(Value::list({kNan, nullptr, "NaN", kInf, Value::map({{"k", nullptr}, {"Infinity", -kInf}}),
                                "a\"NaN", nullptr})));
    EXPECT_TRUE(std::isnan(v[0].as_float()));
}

TEST(Reader, RoundTripOfTheResultLayout) {
    const Value doc = Value::map({
        {"process", Value::list({Value::map({{"created", Value::list({"uuid", "main[0]"})}, {"n", 3}})})},
        {"call",
         Value::map({{"trust", 87.5}, {"gain", 1.0}, {"big", 1e300}, {"tiny", 1e-05}, {"nan", kNan}})},
        {"text", "ç\x01\x7f\"\\"},
        {"empty", Value::map()},
    });
    const std::string text = dump(doc);
    EXPECT_EQ(dump(parse(text)), text);
}

TEST(Reader, Refusals) {
    for (const char* bad : {
             "",           // nothing
             "{\"a\": 1",  // cut
             "[1] [2]",    // two documents
             "{'a': 1}",   // not JSON quotes
             "[1,]",       // trailing comma
             "[nan]", "[-NaN]", "[+Infinity]", "[NaNx]",
             "9223372036854775808",  // beyond 64 bits
             "-9223372036854775809", "[18446744073709551616]",
             "1e400",     // beyond a double
             "\"\xC3\"",  // invalid UTF-8
         }) {
        EXPECT_THROW(parse(bad), std::runtime_error) << bad;
    }
    EXPECT_NO_THROW(parse(std::string(1000, '[') + std::string(1000, ']')));
    EXPECT_THROW(parse(std::string(1001, '[') + std::string(1001, ']')), std::runtime_error);
    EXPECT_THROW(parse(std::string(100000, '[')), std::runtime_error);
}

// Where refused, a key met twice in any one object is malformed text; the same key in two
// objects is not, and the default reading keeps the last value as it always did.
TEST(Reader, RepeatedKeysRefusedWhereAsked) {
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", ""},
        {R"({"text": "EVIL", "uuid": "u", "text": "signed"})", R"(JSON object with the key "text" twice)"},
        {R"({"dialog": [{"start": 0.0, "text": "x", "end": 1.5, "text": "y"}]})",
         R"(JSON object with the key "text" twice)"},
        {R"({"k": {}, "k": {}})", R"(JSON object with the key "k" twice)"},
        {R"({"a": 1, "a": 2})", R"(JSON object with the key "a" twice)"},  // the same key escaped
        {R"({"": 1, "": 2})", R"(JSON object with the key "" twice)"},
        {R"({"a\nb": 1, "a\u000ab": 2})", R"(JSON object with the key "a\nb" twice)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_NO_THROW(parse(c.text));
        if (c.error.empty()) {
            EXPECT_EQ(dump(parse(c.text, RepeatedKeys::Refuse)), dump(parse(c.text)));
            continue;
        }
        try {
            parse(c.text, RepeatedKeys::Refuse);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

}  // namespace
}  // namespace veltrosan::json
