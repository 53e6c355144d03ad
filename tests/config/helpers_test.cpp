/*
 * Checks five configuration helpers by building Value maps and lists in place and comparing their
 * repr() text, so key order is part of every expectation. checkconfig merges a user group into a
 * schema under the mode stored in the schema's "instruction31" entry. checksmconfig fetches a
 * required group. scramble masks secret-looking keys, arrunique appends without repeats, and
 * deffile rewrites the number at the end of a file name. Fatal paths are checked through
 * EXPECT_FATAL with an exit code.
 */
#include <string>

#include "config/aux.hpp"
#include "config_test_helpers.hpp"
#include "console/printplus.hpp"

using veltrosan::Value;
using veltrosan::config::arrunique;
using veltrosan::config::checkconfig;
using veltrosan::config::checksmconfig;
using veltrosan::config::deffile;
using veltrosan::config::scramble;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::fatal_lines;
using veltrosan::testing::typed;

namespace {

class Helpers : public ::testing::Test {
protected:
    // Set once for the whole suite, before any death test runs, so gtest re-runs the test binary
    // for each death test instead of forking the current process.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Every test starts from printplus(2); the warning captured in CheckconfigReset is expected
    // under this setting.
    void SetUp() override { veltrosan::printplus(2); }
};

// The schema's keys come out in this order, before any user-only keys. A null mode leaves
// "instruction31" out, and the first case below expects that to act like "add". The typer "Pos" is
// the code the strict case calls unknown. With size typed "pos", the text "4" is expected back as
// the integer 4.
Value flat_schema(const char* mode) {
    Value s = Value::map({{"size", Value::map({{"typer", "pos"}, {"default", 3}})},
                          {"name", Value::map({{"typer", "strnone"}, {"optional", true}})},
                          {"rate", Value::map({{"typer", "float"}, {"default", 0.5}, {"optional", 0}})},
                          {"odd", Value::map({{"typer", "Pos"}, {"default", 1}})}});
    if (mode != nullptr) s["instruction31"] = mode;
    return s;
}

TEST_F(Helpers, CheckconfigModes) {
    // "extra" and "none" are not in the schema, "name" is optional and null, and "size" is given
    // as text. The first four modes keep "extra" after the schema keys, but "none", being null, is
    // dropped.
    Value user =
        Value::map({{"extra", 1}, {"name", Value()}, {"odd", "mine"}, {"none", Value()}, {"size", "4"}});
    const struct {
        const char* mode;
        const char* expected;
    } cases[] = {
        {nullptr, "{'size': 4, 'rate': 0.5, 'odd': 'mine', 'extra': 1}"},
        {"add", "{'size': 4, 'rate': 0.5, 'odd': 'mine', 'extra': 1}"},
        {"total", "{'size': 4, 'rate': 0.5, 'odd': 'mine', 'extra': 1}"},
        {"other", "{'size': 4, 'rate': 0.5, 'odd': 'mine', 'extra': 1}"},
        // An optional key written as null is left out; the unknown code gives null and, in strict
        // mode, nothing replaces it.
        {"strict", "{'size': 4, 'rate': 0.5, 'odd': None}"},
    };
    for (const auto& c : cases) {
        // A deep copy per case keeps every mode working on the same untouched user map, since
        // checkconfig can hand back the very group it was given.
        Value config = Value::map({{"G", user.deepcopy()}});
        auto [ok, g] = checkconfig(config, "G", flat_schema(c.mode));
        EXPECT_TRUE(ok);
        EXPECT_EQ(g.repr(), c.expected) << (c.mode ? c.mode : "(none)");
    }
    // A missing group is built from defaults alone: size 3 and rate 0.5. "name" has no default and
    // is optional, so it is absent, and "odd" is None even in "add".
    auto [ok, g] = checkconfig(Value::map(), "G", flat_schema("add"));
    EXPECT_EQ(g.repr(), "{'size': 3, 'rate': 0.5, 'odd': None}");
}

TEST_F(Helpers, CheckconfigReset) {
    // With a truthy RESET, "add" and "total" return the user group itself with RESET removed and
    // nothing checked. That is why "x" survives a "pos" typer. Only "add" reports ok.
    for (const char* mode : {"add", "total"}) {
        Value config = Value::map({{"G", Value::map({{"RESET", true}, {"size", "x"}})}});
        auto [ok, g] = checkconfig(config, "G", flat_schema(mode));
        EXPECT_EQ(ok, std::string(mode) == "add");
        EXPECT_EQ(g.repr(), "{'size': 'x'}");
        EXPECT_TRUE(g.same(config["G"]));
    }
    Value config = Value::map({{"G", Value::map({{"RESET", 1}, {"size", 2}})}});
    // Captures stdout for the strict call only. Strict ignores RESET with a warning, then checks
    // the group normally, so size 2 is kept and the defaults are filled.
    CaptureStdout cap;
    auto [ok, g] = checkconfig(config, "G", flat_schema("strict"));
    EXPECT_EQ(cap.text(), "        Warning, RESET ignored, not allowed in G!\n");
    EXPECT_EQ(g.repr(), "{'size': 2, 'rate': 0.5, 'odd': None}");
}

TEST_F(Helpers, CheckconfigBadValue) {
    // -1 fails the "pos" check, which ends the run with code 7 rather than returning false.
    EXPECT_FATAL(checkconfig(Value::map({{"G", Value::map({{"size", -1}})}}), "G", flat_schema("add")), 7,
                 fatal_lines(7, "Error, value G.size must be a Positive Integer"));
}

TEST_F(Helpers, Checksmconfig) {
    // Without the third argument, an empty, null or absent group is fatal with code 2. With true,
    // a present group comes back as the same object, null included, and an absent one gives a new
    // empty map.
    Value groups = Value::map({{"full", Value::map({{"a", 1}})}, {"empty", Value::map()}, {"null", Value()}});
    EXPECT_TRUE(checksmconfig(groups, "full").same(groups["full"]));
    EXPECT_TRUE(checksmconfig(groups, "full", true).same(groups["full"]));
    EXPECT_TRUE(checksmconfig(groups, "empty", true).same(groups["empty"]));
    EXPECT_TRUE(checksmconfig(groups, "null", true).is_null());
    EXPECT_EQ(checksmconfig(groups, "missing", true).repr(), "{}");
    for (const char* name : {"empty", "null", "missing"}) {
        EXPECT_FATAL(checksmconfig(groups, name), 2,
                     fatal_lines(2, std::string("Error, ozmira_config misses/empty ") + name + " element!"));
    }
}

TEST_F(Helpers, ScrambleMasksSecretsAtEveryDepth) {
    Value group = Value::map({
        {"hp_token", "abc"},
        {"privatekey_password", Value::map({{"x", 1}})},
        {"tokenizer", 5},
        {"HP_TOKEN", "upper"},
        {"Api_Password", Value()},
        {"model", "large"},
        {"options", Value::map({{"password", "p"}, {"depth", Value::map({{"MyToken", "t"}, {"keep", 1}})}})},
        {"servers", Value::list({Value::map({{"host", "h"}, {"db_password", "s"}}), "token", 3})},
    });
    // Keys are matched case-insensitively on containing "token" or "password", as "tokenizer" and
    // "Api_Password" show. The value is replaced whatever its type: map, integer or null. Nested
    // maps and maps inside lists are walked, but list items that are plain strings, like "token",
    // and non-matching values such as "large" are left alone.
    scramble(group);
    const std::string m = "'+++++SCRAMBLED+++++'";
    EXPECT_EQ(group.repr(),
              "{'hp_token': " + m + ", 'privatekey_password': " + m + ", 'tokenizer': " + m +
                  ", 'HP_TOKEN': " + m + ", 'Api_Password': " + m +
                  ", 'model': 'large', 'options': {'password': " + m + ", 'depth': {'MyToken': " + m +
                  ", 'keep': 1}}, 'servers': [{'host': 'h', 'db_password': " + m + "}, 'token', 3]}");
    Value empty = Value::map();
    // An empty map is a no-op.
    scramble(empty);
    EXPECT_EQ(empty.repr(), "{}");
}

TEST_F(Helpers, Arrunique) {
    // Each case appends to arr1, in order, every item of arr2 not already present, with repeats
    // inside arr2 collapsed. Matching is case-sensitive, and 1.0 and true both equal 1. [2.0]
    // equals [2], while the bare 2 differs from [2] and is appended.
    const struct {
        Value arr1;
        Value arr2;
        const char* expected;
    } cases[] = {
        {Value::list({"a", "b"}), Value::list({"b", "c", "c"}), "['a', 'b', 'c']"},
        {Value::list({"a"}), Value::list({}), "['a']"},
        {Value::list({}), Value::list({"x", "x"}), "['x']"},
        {Value::list({"a"}), Value::list({"A"}), "['a', 'A']"},
        {Value::list({1, Value::list({2})}), Value::list({1.0, true, Value::list({2.0}), 2}), "[1, [2], 2]"},
    };
    for (const auto& c : cases) {
        arrunique(c.arr1, c.arr2);
        EXPECT_EQ(c.arr1.repr(), c.expected);
    }
    Value same = Value::list({"a", "b"});
    // Passing one list as both arguments leaves it as it was, since each of its items is already
    // present.
    arrunique(same, same);
    EXPECT_EQ(same.repr(), "['a', 'b']");
}

TEST_F(Helpers, Deffile) {
    // A trailing "_N" is replaced, and otherwise "_7" is appended. A trailing ".bvx" in any case
    // is split off first and written back lowercase. A suffix counts as a number when it reads as
    // a whole number, so "2.0" and " 4 " are replaced but "2.5", "x" and "" are not.
    // "call_3.bvx.json" does not end in ".bvx", so the whole name is the stem and gets "_7".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"call_3.BVX", "call_7.bvx"},
        {"call.bvx", "call_7.bvx"},
        {"call_x.bvx", "call_x_7.bvx"},
        {"a_b_12.Bvx", "a_b_7.bvx"},
        {"call_0.bvx", "call_7.bvx"},
        {"call_2.0.bvx", "call_7.bvx"},
        {"call_2.5.bvx", "call_2.5_7.bvx"},
        {"call_.bvx", "call__7.bvx"},
        {"out/base", "out/base_7"},
        {"ab", "ab_7"},
        {".bvx", "_7.bvx"},
        {"x_ 4 .bvx", "x_7.bvx"},
        {"call_3.bvx.json", "call_3.bvx.json_7"},
    };
    for (const auto& c : cases) EXPECT_EQ(deffile(c.in, 7), c.out) << c.in;
    // A negative number is written as given: "run_1.bvx" with -2 gives "run_-2.bvx".
    EXPECT_EQ(deffile("run_1.bvx", -2), "run_-2.bvx");
}

}  // namespace
