/*
 * Tests load_yaml, which parses text into one Value. Its result carries ok, value and error, and
 * wide_integer when an integer does not fit 64 bits. Plain scalars resolve by YAML 1.1 rules, map
 * keys stay the text they were written as, aliases share their anchored node, and merge keys are
 * honoured. It refuses extra documents, unsupported tags, recursive or undefined aliases, and
 * documents whose aliases expand past node, depth or text limits. Error texts give line and column
 * but never quote the input.
 */
#include "config/yaml.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config_test_helpers.hpp"

using veltrosan::Value;
using veltrosan::config::load_yaml;
using veltrosan::testing::typed;

namespace {

// A failed load records the error and still returns the value, so the caller's checks run.
Value load_ok(const std::string& text) {
    auto doc = load_yaml(text);
    EXPECT_TRUE(doc.ok) << doc.error;
    return doc.value;
}

// On an unexpected success, the parsed value is printed to show what was accepted.
std::string load_error(const std::string& text) {
    auto doc = load_yaml(text);
    EXPECT_FALSE(doc.ok) << doc.value.repr();
    return doc.error;
}

struct ScalarCase {
    const char* text;
    const char* expected;  // kind and quoted form
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class PlainScalar : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(PlainScalar, ResolvesLikeYaml11) {
    const auto& c = GetParam();
    // Each text becomes a map value, since plain resolution applies to values and keys stay text.
    EXPECT_EQ(typed(load_ok(std::string("k: ") + c.text)["k"]), c.expected);
}

// Sexagesimal parts must be below 60: "1:30" is 1*60+30 = 90, "190:20:30" is 190*3600+20*60+30 =
// 685230, and "1:60" stays text. A leading 0 means octal, so "08" is text. A float needs a dot and
// a signed exponent, hence "1e3" and "1.0e3" stay text. Only lower, capitalised or upper spellings
// count, as "yEs" shows. A tag decides the type: "!!float 010" is decimal ten, and "!!float" takes
// a value too wide for an integer.
INSTANTIATE_TEST_SUITE_P(
    Table, PlainScalar,
    ::testing::Values(
        ScalarCase{"", "NoneType:None"}, ScalarCase{"~", "NoneType:None"},
        ScalarCase{"null", "NoneType:None"}, ScalarCase{"NULL", "NoneType:None"},
        ScalarCase{"nUll", "str:'nUll'"}, ScalarCase{"yes", "bool:True"}, ScalarCase{"Yes", "bool:True"},
        ScalarCase{"YES", "bool:True"}, ScalarCase{"yEs", "str:'yEs'"}, ScalarCase{"No", "bool:False"},
        ScalarCase{"on", "bool:True"}, ScalarCase{"OFF", "bool:False"}, ScalarCase{"True", "bool:True"},
        ScalarCase{"false", "bool:False"}, ScalarCase{"y", "str:'y'"}, ScalarCase{"0", "int:0"},
        ScalarCase{"-0", "int:0"}, ScalarCase{"+12", "int:12"}, ScalarCase{"-12", "int:-12"},
        ScalarCase{"1_000", "int:1000"}, ScalarCase{"007", "int:7"}, ScalarCase{"08", "str:'08'"},
        ScalarCase{"0_", "int:0"}, ScalarCase{"-0__", "int:0"}, ScalarCase{"0_7", "int:7"},
        ScalarCase{"0o17", "int:15"}, ScalarCase{"0x1F", "int:31"}, ScalarCase{"-0x_1f", "int:-31"},
        ScalarCase{"0b101", "int:5"}, ScalarCase{"0b", "str:'0b'"}, ScalarCase{"0b_", "str:'0b_'"},
        ScalarCase{"1:30", "int:90"}, ScalarCase{"-1:30", "int:-90"}, ScalarCase{"190:20:30", "int:685230"},
        ScalarCase{"1:60", "str:'1:60'"}, ScalarCase{"9223372036854775807", "int:9223372036854775807"},
        ScalarCase{"-9223372036854775808", "int:-9223372036854775808"}, ScalarCase{"1.5", "float:1.5"},
        ScalarCase{".5", "float:0.5"}, ScalarCase{"-.5", "str:'-.5'"}, ScalarCase{"1.", "float:1.0"},
        ScalarCase{"1e3", "str:'1e3'"}, ScalarCase{"1.0e3", "str:'1.0e3'"},
        ScalarCase{"1.0e+3", "float:1000.0"}, ScalarCase{"1.5e-3", "float:0.0015"},
        ScalarCase{"1_0.5_0", "float:10.5"}, ScalarCase{".inf", "float:inf"},
        ScalarCase{"-.Inf", "float:-inf"}, ScalarCase{".NaN", "float:nan"},
        ScalarCase{"-.nan", "str:'-.nan'"}, ScalarCase{"1:30.5", "float:90.5"},
        ScalarCase{"3.14.15", "str:'3.14.15'"}, ScalarCase{"2001-12-14", "str:'2001-12-14'"},
        ScalarCase{"2001-12-14 21:59:43.10 -5", "str:'2001-12-14 21:59:43.10 -5'"},
        ScalarCase{"'yes'", "str:'yes'"}, ScalarCase{"\"12\"", "str:'12'"}, ScalarCase{"'~'", "str:'~'"},
        ScalarCase{"!!str 12", "str:'12'"}, ScalarCase{"!!float 3", "float:3.0"},
        ScalarCase{"!!int '7'", "int:7"},
        ScalarCase{"!!float 1e-3", "float:0.001"}, ScalarCase{"!!float -1_0E1", "float:-100.0"},
        ScalarCase{"!!float inf", "float:inf"},
        ScalarCase{"!!float 010", "float:10.0"}, ScalarCase{"!!float 1:30", "float:90.0"},
        ScalarCase{"!!float 99999999999999999999", "float:1e+20"}, ScalarCase{"!!bool oFF", "bool:False"},
        ScalarCase{"!!null x", "NoneType:None"}, ScalarCase{"|\n  12\n", "str:'12\\n'"}));

TEST(YamlDocument, EmptyStreamsAreNull) {
    // No document, a comment alone, a bare "---" and an explicit null all load as null.
    for (const char* text : {"", "# only a comment\n", "---\n", "--- ~\n"}) {
        EXPECT_TRUE(load_ok(text).is_null()) << text;
    }
    EXPECT_EQ(typed(load_ok("--- 5\n")), "int:5");
}

TEST(YamlDocument, MapsKeepOrderAndRepeatedKeysTakeTheLastValue) {
    // A repeated key keeps its first position but takes the last value, so b is 3 and comes first.
    Value v = load_ok("b: 1\na: 2\nb: 3\nc: [1, {x: y}]\n");
    EXPECT_EQ(v.repr(), "{'b': 3, 'a': 2, 'c': [1, {'x': 'y'}]}");
}

TEST(YamlDocument, KeysAreTheTextsWrittenInTheFile) {
    // Keys are not resolved: "1", "true", "~", "1.5" and "0x10" stay text. '1' and "1" are one
    // key, so g replaces a at the first position. A list key, or an alias of a map, is refused.
    Value v = load_ok("1: a\ntrue: b\n~: c\n'q': d\n1.5: e\n0x10: f\n\"1\": g\n");
    EXPECT_EQ(v.repr(), "{'1': 'g', 'true': 'b', '~': 'c', 'q': 'd', '1.5': 'e', '0x10': 'f'}");
    EXPECT_NE(load_error("? [1, 2]\n: x\n").find("found unhashable key"), std::string::npos);
    EXPECT_NE(load_error("base: &b {a: 1}\n*b : x\n").find("found unhashable key"), std::string::npos);
}

TEST(YamlDocument, AliasesShareTheAnchoredNode) {
    // The alias of a scalar used as a key gives the anchored text "seven".
    Value v = load_ok("a: &x {n: 1}\nb: *x\nc: &s seven\n*s : 7\n");
    EXPECT_TRUE(v["a"].same(v["b"]));
    // A change through one path shows through the other, since both hold the same node.
    v["a"]["n"] = 2;
    EXPECT_EQ(v["b"]["n"].repr(), "2");
    EXPECT_EQ(typed(v["seven"]), "int:7");
}

TEST(YamlDocument, MergeKeysPutMergedEntriesFirst) {
    Value v = load_ok(
        "a: &a {p: 1, q: 1}\n"
        "b: &b {q: 2, r: 2}\n"
        "c:\n  <<: [*a, *b]\n  s: 3\n  p: 0\n"
        "d:\n  <<: *a\n  q: 9\n"
        "e: {'<<': 1}\n");
    // Merged maps are applied from last to first, so *a wins q over *b. Keys keep the position
    // where they first appear: q and r come from *b, then p from *a. The map's own keys then
    // override values, p becoming 0, and new ones such as s are appended.
    EXPECT_EQ(v["c"].repr(), "{'q': 1, 'r': 2, 'p': 0, 's': 3}");
    EXPECT_EQ(v["d"].repr(), "{'p': 1, 'q': 9}");
    // A quoted "<<" is an ordinary key. An unquoted one whose value is not a map or a list of maps
    // is an error that mentions merging.
    EXPECT_EQ(v["e"].repr(), "{'<<': 1}");
    EXPECT_NE(load_error("a: {<<: 1}\n").find("merging"), std::string::npos);
}

TEST(YamlDocument, RefusedDocuments) {
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"a: 1\n---\nb: 2\n",
         "expected a single document in the stream, but found another document at line 2"},
        {"a: [1, 2\n", "while parsing a flow sequence at line 1, column 4"},
        {"&a [*a]\n", "found recursive alias"},
        {"k: *nope\n", "found undefined alias"},
        {"a: &x 1\nb: &x 2\n", "found duplicate anchor at line 2, column 4"},
        {"x: !!binary aGVsbG8=\n", "unsupported tag"},
        {"x: !!python/object:os.system ls\n", "unsupported tag"},
        {"x: !custom {a: 1}\n", "unsupported tag"},
        {"x: !!int abc\n", "value does not fit its tag !!int"},
        {"x: !!float 1e\n", "value does not fit its tag !!float"},
        {"x: !!bool 1\n", "value does not fit its tag !!bool"},
        {"x: 99999999999999999999\n", "integer out of range at line 1, column 4"},
        {"x: \"\\x01\x01\"\n", "control characters are not allowed"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(load_error(c.text).find(c.problem), std::string::npos)
            << c.text << " gave " << load_error(c.text);
    }
}

// No Value holds an integer beyond 64 bits: as a value it is refused with the scalar as written and
// where it stands (an alias where the alias stands), so that the reader can name it; as a map key it
// is the text it was written as, as every key is.
TEST(YamlDocument, IntegersBeyondSixtyFourBits) {
    const struct {
        const char* text;
        const char* written;
        std::size_t line;
        std::size_t column;
    } refused[] = {
        {"x: 99999999999999999999\n", "99999999999999999999", 1, 4},
        {"a:\n  - 1\n  - -9223372036854775809\n", "-9223372036854775809", 3, 5},
        {"m: {a: 1, b: 0x1_0000_0000_0000_0000}\n", "0x1_0000_0000_0000_0000", 1, 14},
        {"t: !!int 18446744073709551616\n", "18446744073709551616", 1, 4},
        {"t: !!float 0x10000000000000000\n", "0x10000000000000000", 1, 4},
        {"s: 153722867280912931:00\n", "153722867280912931:00", 1, 4},
        {"a: &w 99999999999999999999\n", "99999999999999999999", 1, 4},
        {"&k 99999999999999999999: 1\nb: *k\n", "99999999999999999999", 2, 4},
    };
    for (const auto& c : refused) {
        // The scalar is reported as written, with sign and underscores, and with its 1-based line
        // and column. "x: " puts the value at column 4. For "s: ", 153722867280912931*60 is
        // 9223372036854775860, 53 past the largest signed 64-bit value. As an anchored key the
        // wide value is only text, and it fails where *k uses it as a value.
        const auto doc = load_yaml(c.text);
        EXPECT_FALSE(doc.ok) << c.text;
        EXPECT_EQ(doc.error, "integer out of range at line " + std::to_string(c.line) + ", column " +
                                 std::to_string(c.column))
            << c.text;
        ASSERT_TRUE(doc.wide_integer.has_value()) << c.text;
        EXPECT_EQ(doc.wide_integer->text, c.written) << c.text;
        EXPECT_EQ(doc.wide_integer->line, c.line) << c.text;
        EXPECT_EQ(doc.wide_integer->column, c.column) << c.text;
    }
    // A syntax error does not set wide_integer.
    EXPECT_FALSE(load_yaml("a: [1, 2\n").wide_integer.has_value());

    // As map keys, wide integers of either sign are kept as their text.
    EXPECT_EQ(load_ok("99999999999999999999: a\nb: {-18446744073709551616: c}\n").repr(),
              "{'99999999999999999999': 'a', 'b': {'-18446744073709551616': 'c'}}");
    EXPECT_EQ(load_ok("&k 99999999999999999999: 1\n*k : 2\n").repr(), "{'99999999999999999999': 2}");
    EXPECT_EQ(load_ok("- {18446744073709551616: x}\n").repr(), "[{'18446744073709551616': 'x'}]");
}

TEST(YamlDocument, AliasBombIsAnErrorNotAnAllocation) {
    // Each of b to j holds ten aliases of the previous anchor. a stands for 10 scalars and j for
    // 10^10, so counting must stop at 1000000 nodes before anything is built.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    const std::string names = "abcdefghij";
    for (std::size_t i = 1; i < names.size(); ++i) {
        bomb += std::string(1, names[i]) + ": &" + names[i] + " [";
        for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", " : "") + "*" + names[i - 1];
        bomb += "]\n";
    }
    EXPECT_NE(load_error(bomb).find("more than 1000000 nodes"), std::string::npos);
    // Aliases that stay small are fine.
    EXPECT_TRUE(load_yaml("a: &a [1, 2]\nb: [*a, *a, *a]\n").ok);
}

// Aliases stand for their whole node: its depth, its nodes and its text count wherever it is used.
TEST(YamlDocument, AliasesCountWithEverythingTheyStandFor) {
    // Wraps inner in levels nested flow lists.
    auto nested = [](int levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    // Builds a flow list of count aliases of one anchor.
    auto aliases = [](const std::string& name, int count) {
        std::string out = "[";
        for (int i = 0; i < count; ++i) out += (i ? ", *" : "*") + name;
        return out + "]";
    };
    // 26 chained anchors, each wrapping the previous alias in 995 lists: 52 KB, 26,000 levels.
    std::string chain = "a0: &a0 " + nested(995, "x") + "\n";
    for (int i = 1; i < 26; ++i) {
        const std::string name = std::string("a").append(std::to_string(i));
        const std::string previous = std::string("*a").append(std::to_string(i - 1));
        chain += name + ": &" + name + " " + nested(995, previous) + "\n";
    }
    // One 64 KB text aliased 8,000 times: 97 KB for 500 MB of text.
    const std::string long_text =
        "s: &s " + std::string(64 * 1024, 'x') + "\nl: " + aliases("s", 8000) + "\n";
    // Lists of 400-byte texts aliased twice over: 21 KB for 500,000 texts, 200 MB in all.
    std::string texts = "a: &a [";
    for (int i = 0; i < 50; ++i) texts += (i ? ", " : "") + std::string(400, 'y');
    texts += "]\nb: &b " + aliases("a", 100) + "\nc: " + aliases("b", 100) + "\n";
    // A list of 1,000 aliases of one letter 990 lists deep, aliased 400 times: 400,000 letters, but
    // every one of them printed behind almost 4,000 blanks of indentation.
    std::string leaves = "[&t z";
    for (int i = 1; i < 1000; ++i) leaves += ", *t";
    const std::string indented = "a: &a " + nested(989, leaves + "]") + "\nb: " + aliases("a", 400) + "\n";
    const struct {
        const std::string& text;
        const char* problem;
    } refused[] = {
        {chain, "nesting deeper than 1000 levels at line 2"},
        {long_text, "document expands to more than 33554432 bytes of text"},
        {texts, "document expands to more than 33554432 bytes of text"},
        {indented, "document expands to more than 33554432 bytes of text"},
    };
    for (const auto& c : refused) {
        const auto doc = load_yaml(c.text);  // never shown: the point is that it would be huge
        EXPECT_FALSE(doc.ok);
        EXPECT_NE(doc.error.find(c.problem), std::string::npos) << doc.error;
    }
    // An alias of a deep node fits where the node itself would fit.
    EXPECT_TRUE(load_yaml("a: &a " + nested(999, "x") + "\nb: *a\n").ok);
    EXPECT_NE(load_error("a: &a " + nested(999, "x") + "\nb: [*a]\n").find("nesting deeper"),
              std::string::npos);
    // 1000 aliases of 1000 bytes make 1000000 bytes, under the text limit.
    EXPECT_TRUE(load_yaml("s: &s " + std::string(1000, 'x') + "\nl: " + aliases("s", 1000) + "\n").ok);
}

TEST(YamlDocument, DeepNestingIsRefused) {
    // 5000 nested lists fail with a depth error rather than exhausting the stack, while 200 load
    // normally.
    EXPECT_NE(load_error(std::string(5000, '[') + std::string(5000, ']')).find("nesting deeper"),
              std::string::npos);
    EXPECT_TRUE(load_yaml(std::string(200, '[') + std::string(200, ']')).ok);
}

TEST(YamlDocument, ErrorsNeverQuoteTheInput) {
    const std::string secret = "hf_SECRET_TOKEN_123";
    for (const std::string& text :
         {"token: [" + secret + "\n", "token: \"" + secret + "\n", "token: " + secret + "\n  bad: indent\n",
          "token: !!int " + secret + "\n"}) {
        const std::string err = load_error(text);
        EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
        EXPECT_NE(err.find("line "), std::string::npos) << err;
    }
}

}  // namespace
