/*
 * Checks the structure printers printr, structmix, printrl and printrls on Value maps and lists,
 * both for what they print and for what they leave in the structure afterwards, since with dopop
 * they remove each printed entry, nested containers included. The printed helper resets width and
 * verbosity, discards cells still pending from an earlier test, and captures stdout; run_cases
 * compares the output and then the display text left in the value. Level arguments are an integer
 * or a non-empty list of integers, one entry per depth with the last serving deeper ones, and are
 * checked before anything prints.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/printplus.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using veltrosan::testing::CaptureStdout;

namespace {

// Runs `body` at a fixed width and verbosity, with no cells pending, and returns what it printed.
std::string printed(int verbose, const std::function<void()>& body, int width = 80) {
    set_terminal_width(width);
    // With verbosity at INT_MIN, level 0 is above it, so the printfl below discards pending cells
    // instead of writing them; only then is the real verbosity set.
    printplus(INT_MIN);
    printfl(0, 0);  // discards cells left pending by earlier tests
    printplus(verbose);
    CaptureStdout cap;
    body();
    return cap.text();
}

// A cell padded to its column width, as the column listing writes it.
std::string pad(std::string cell, std::size_t width) {
    // Only short cells grow; a cell at or above the width is returned unchanged.
    if (cell.size() < width) cell.resize(width, ' ');
    return cell;
}

// The example record: name Ana, n 3, tags [x, y], sub {k: 1}.
Value example_map() {
    return Value::map(
        {{"name", "Ana"}, {"n", 3}, {"tags", Value::list({"x", "y"})}, {"sub", Value::map({{"k", 1}})}});
}

// make builds a fresh value for each run, call prints it, and left is compared after printing
// because the printers change the structure in place.
struct Case {
    const char* name;
    std::function<Value()> make;
    std::function<void(const Value&)> call;
    int verbose;
    std::string out;
    std::string left;  // display text of the structure afterwards
    int width = 80;
};

// A maker of fresh copies of one map, for the tables.
std::function<Value()> map(std::initializer_list<Map::Entry> entries) {
    // Each call returns a deep copy of the captured map, so a printer that empties its argument
    // never touches the template.
    return [v = Value::map(entries)] { return v.deepcopy(); };
}

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        Value v = c.make();
        std::string out = printed(
            c.verbose, [&] { c.call(v); }, c.width);
        EXPECT_EQ(out, c.out) << c.name;
        // The value is checked after capture ends, so the assertion sees what printing removed
        // from it.
        EXPECT_EQ(v.str(), c.left) << c.name;
    }
}

}  // namespace

// ---- printr ----

TEST(Printr, WorkedExamplePrintsDepthByDepthAndEmptiesTheMap) {
    Value map = example_map();
    // tags and sub are handles to the nested containers, taken before printing so the checks below
    // can show those containers were emptied too.
    Value tags = map["tags"];
    Value sub = map["sub"];
    std::string out = printed(2, [&] { printr(map, 0, 1); });
    // Trace: the scalars name and n form cells padded to ten, one more than "name: Ana"; each
    // nested container then gets a heading line and its own listing at ident 1, with list
    // positions used as keys.
    EXPECT_EQ(out,
              "name: Ana n: 3      \n"
              "tags:\n"
              "    0: x 1: y \n"
              "sub:\n"
              "    k: 1 \n");
    EXPECT_EQ(map.str(), "{}");
    // Nested structures are printed in place, so they are emptied too.
    EXPECT_EQ(tags.str(), "[]");
    EXPECT_EQ(sub.str(), "{}");
}

TEST(Printr, WorkedExampleOnOneLineWithNoDepthBudget) {
    Value map = example_map();
    Value tags = map["tags"];
    // Arguments are ident 0, level 1, no elem, dopop true and deep 0; at deep 0 nested containers
    // are rendered inline with bracketed keys, and every cell is padded to 20, one more than
    // "tags: [0]: x [1]: y".
    std::string out = printed(2, [&] { printr(map, 0, 1, {}, true, 0); });
    EXPECT_EQ(out, pad("name: Ana", 20) + pad("n: 3", 20) + pad("tags: [0]: x [1]: y", 20) +
                       pad("sub: [k]: 1", 20) + "\n");
    EXPECT_EQ(map.str(), "{}");
    EXPECT_EQ(tags.str(), "[]");
}

TEST(Printr, NothingToPrintLeavesTheValueAlone) {
    // Null, false, zero, empty text and empty containers print nothing and return before the level
    // is checked, so the empty level list below raises nothing.
    for (Value v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::map(), Value::list()}) {
        // An unusable level is never looked at for a value that prints nothing.
        std::string out = printed(4, [&] { printr(v, 0, Value::list()); });
        EXPECT_EQ(out, "") << v.repr();
    }
}

TEST(Printr, EdgeCases) {
    const std::vector<Case> cases = {
        {"top-level true", [] { return Value(true); }, [](const Value& v) { printr(v, 0, 1); }, 4, "True\n",
         "True"},
        {"top-level text is wrapped and indented", [] { return Value("alpha beta gamma delta epsilon"); },
         [](const Value& v) { printr(v, 1, 1); }, 4, "    alpha beta gamma\n    delta epsilon\n",
         "alpha beta gamma delta epsilon", 20},
        // The blank after "c:" is dropped by the wrapping while the padding counts it.
        {"null, zero and empty text get cells", map({{"a", nullptr}, {"b", 0}, {"c", ""}}),
         [](const Value& v) { printr(v, 0, 1); }, 4, "a: None b: 0    c:     \n", "{}"},
        {"only nested structures: no listing before the first heading",
         map({{"x", Value::map({{"p", 1}})}, {"y", Value::list({2})}}),
         [](const Value& v) { printr(v, 0, 1); }, 4, "x:\n    p: 1 \ny:\n    0: 2 \n", "{}"},
        {"nested empty structures print their headings only",
         map({{"e", Value::map()}, {"l", Value::list()}}), [](const Value& v) { printr(v, 0, 1); }, 4,
         "e:\nl:\n", "{}"},
        {"elem twice without dopop prints twice", map({{"a", 1}, {"b", 2}}),
         [](const Value& v) {
             // elem sets the order; the missing "zz" is skipped, and without dopop "a" is still
             // there when it comes again, so it prints twice.
             printr(v, 0, 1, {"a", "zz", "a"}, false);
         },
         4, "a: 1 a: 1 \n", "{'a': 1, 'b': 2}"},
        {"elem twice with dopop prints once", map({{"a", 1}, {"b", 2}}),
         [](const Value& v) {
             // With dopop the first print removes "a", so its repeat finds nothing; "b" is not in
             // elem and stays in the map.
             printr(v, 0, 1, {"a", "zz", "a"});
         },
         4, "a: 1 \n", "{'b': 2}"},
        {"level list: deeper depths at the later levels",
         map({{"a", 1},
              {"s", Value::map({{"b", 2}, {"t", Value::map({{"c", 3}, {"u", Value::map({{"d", 4}})}})}})}}),
         [](const Value& v) {
             // Trace at verbosity 2: depth 0 has level 2 and shows "a: 1" and the heading "s:";
             // depth 1 has level 5 and hides "b: 2" and the heading "t:"; depth 2 and deeper use
             // the last entry 1, so "c: 3", "u:" and "d: 4" print at their indents.
             printr(v, 0, Value::list({2, 5, 1}));
         },
         2, "a: 1 \ns:\n        c: 3 \n        u:\n            d: 4 \n", "{}"},
        {"deep 1 renders the second depth on one line",
         map({{"a", 1},
              {"s", Value::map({{"b", 2},
                                {"t", Value::map({{"c", 3}})},
                                {"l", Value::list({4, Value::map({{"d", 5}})})}})}}),
         [](const Value& v) { printr(v, 0, 1, {}, true, 1); }, 4,
         "a: 1 \ns:\n    " + pad("b: 2", 25) + pad("t: [c]: 3", 25) + pad("l: [0]: 4 [1]: [[d]]: 5", 25) +
             "\n",
         "{}"},
        // Without dopop the caller's structure is kept whole, nested containers included.
        {"deep 0 without dopop keeps everything",
         map({{"a", 1}, {"t", Value::map({{"c", 3}})}, {"l", Value::list({4})}}),
         [](const Value& v) { printr(v, 0, 1, {}, false, 0); }, 4, "a: 1      t: [c]: 3 l: [0]: 4 \n",
         "{'a': 1, 't': {'c': 3}, 'l': [4]}"},
        {"list at deep 0 with dopop numbers nested elements anew",
         [] {
             // The scalar 7 is printed and removed first, so the nested list then sits at position
             // 0; its elements render inline as "[0]8 [1]9", in cells padded to 13.
             return Value::list({7, Value::list({8, 9})});
         },
         [](const Value& v) { printr(v, 0, 1, {}, true, 0); }, 4, "0: 7         0: [0]8 [1]9 \n", "[]"},
        {"list at deep 0 without dopop keeps positions",
         [] {
             // Without dopop nothing is removed, so the nested list keeps its position 1 and the
             // list stays whole.
             return Value::list({7, Value::list({8, 9})});
         },
         [](const Value& v) { printr(v, 0, 1, {}, false, 0); }, 4, "0: 7         1: [0]8 [1]9 \n",
         "[7, [8, 9]]"},
        {"list with dopop: scalars, then nested elements numbered among themselves",
         [] {
             // Scalars print first under their original positions 0 and 2 and are removed; the
             // nested elements are then numbered 0 and 1 among themselves under headings.
             return Value::list({1, Value::list({2}), 3, Value::map({{"a", 4}})});
         },
         [](const Value& v) { printr(v, 0, 1); }, 4, "0: 1 2: 3 \n0:\n    0: 2 \n1:\n    a: 4 \n", "[]"},
        {"list without dopop",
         [] {
             // Without dopop the nested list keeps position 1 in its heading.
             return Value::list({1, Value::list({2}), 3});
         },
         [](const Value& v) { printr(v, 0, 1, {}, false); }, 4, "0: 1 2: 3 \n1:\n    0: 2 \n", "[1, [2], 3]"},
        {"level above the verbosity: silent, emptied all the same", example_map,
         [](const Value& v) { printr(v, 0, 3); }, 2, "", "{}"},
    };
    // Each case's value is made fresh, printed at its own verbosity and width, then checked for
    // output and for what remains.
    run_cases(cases);
}

TEST(Printr, CallerLevelListAndListElementsAreKept) {
    Value level = Value::list({1, 3});
    Value inner = Value::list({2});
    Value list = Value::list({1, inner});
    // Verbosity 2 with level [1, 3]: depth 0 shows "0: 1" and the heading "0:", while depth 1 at
    // level 3 hides "0: 2".
    std::string out = printed(2, [&] { printr(list, 0, level); });
    EXPECT_EQ(out, "0: 1 \n0:\n");
    EXPECT_EQ(list.str(), "[]");
    EXPECT_EQ(level.str(), "[1, 3]");
    // Nested elements of a list are printed from copies.
    EXPECT_EQ(inner.str(), "[2]");
}

TEST(Printr, UnusableLevelFailsBeforePrinting) {
    // Rejected levels: an empty list, text, a boolean, a float, and lists holding a non-integer or
    // a nested list.
    for (Value level : {Value::list(), Value("1"), Value(true), Value(1.0), Value::list({1, "x"}),
                        Value::list({1, Value::list({2})})}) {
        Value map = example_map();
        std::string out = printed(4, [&] {
            try {
                printr(map, 0, level);
                ADD_FAILURE() << "no failure for " << level.repr();
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(
                              "printr: level must be an integer or a non-empty list of integers"),
                          std::string::npos);
            }
        });
        // The level is checked before anything is printed or removed, so the output is empty and
        // the map equals a fresh example.
        EXPECT_EQ(out, "") << level.repr();
        EXPECT_EQ(map.str(), example_map().str());
    }
}

TEST(Printr, UnusableLevelEndsTheRunAsUnexpectedFailure) {
    // The driver ends with status 1 and reports the exception type and message on stderr, with
    // nothing on stdout.
    auto r =
        veltrosan::testing::run_process({veltrosan::testing::driver_path("printers_driver"), "empty-level"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "printers_driver: unexpected failure: std::invalid_argument: printr: level must be an integer or a non-empty list of "
              "integers, "
              "got an empty list\n");
}

// ---- structmix ----

TEST(Structmix, WorkedExamples) {
    Value inner = Value::map({{"c", 2}});
    Value map = Value::map({{"a", 1}, {"b", inner}});
    Value keyp = Value::list({"[.]: ", "[[.]]: "});
    // The first keyp entry serves depth 0 and the second depth 1; the point in a prefix is
    // replaced by the key, so "[.]: " becomes "[a]: ", and pieces are joined by a blank.
    EXPECT_EQ(structmix(map, {}, keyp), "[a]: 1 [b]: [[c]]: 2");
    EXPECT_EQ(map.str(), "{}");
    EXPECT_EQ(inner.str(), "{}");
    // keyp is read but never consumed, unlike the map it renders.
    EXPECT_EQ(keyp.str(), "['[.]: ', '[[.]]: ']");

    Value list = Value::list({5, 6});
    // List positions take the place of keys in the prefix.
    EXPECT_EQ(structmix(list, {}, "[.]"), "[0]5 [1]6");
    EXPECT_EQ(list.str(), "[]");
    // A prefix of "false" leaves keys out entirely, giving only the values.
    EXPECT_EQ(structmix(Value::list({5, 6}), {}, "false"), "5 6");
}

TEST(Structmix, Renderings) {
    struct R {
        const char* name;
        Value obj;
        std::vector<std::string> elem;
        Value keyp;
        Value sep;
        std::string want;
        std::string left;
    };
    auto m = [](std::initializer_list<Map::Entry> e) { return Value::map(e); };
    // An empty list is unusable as keyp or sep, but scalars and empty containers return before the
    // settings are read, so those cases raise nothing.
    const Value bad = Value::list();
    const std::vector<R> cases = {
        {"zero", 0, {}, bad, bad, "0", "0"},
        {"false", false, {}, bad, bad, "False", "False"},
        {"float", 4.0, {}, bad, bad, "4.0", "4.0"},
        {"empty text", "", {}, bad, bad, "", ""},
        {"null", Value(), {}, bad, bad, "", "None"},
        {"empty map with unusable settings", Value::map(), {}, bad, 7, "", "{}"},
        {"empty list with unusable settings", Value::list(), {}, 7, bad, "", "[]"},
        {"null and empty values yield their prefix",
         m({{"a", nullptr}, {"b", Value::map()}, {"c", Value::list()}}),
         {},
         "<.>",
         ",",
         "<a>,<b>,<c>",
         "{}"},
        {"false prefix in any case keeps empty renderings in place",
         m({{"a", 1}, {"b", nullptr}, {"c", 2}}),
         {},
         "FaLsE",
         "|",
         "1||2",
         "{}"},
        {"false prefix with a long s", Value::list({1, 2}), {}, "fal\u017fe", " ", "1 2", "[]"},
        {"prefix without a point", m({{"a", 1}}), {}, "k=", " ", "k=a1", "{}"},
        {"prefix with two points is used whole", m({{"x", 1}}), {}, "a.b.", " ", "a.b.x1", "{}"},
        {"prefix of a lone point is the key", m({{"x", 1}}), {}, ".", " ", "x1", "{}"},
        {"elem picks and orders keys, missing and repeated ones",
         m({{"a", 1}, {"b", 2}, {"c", 3}}),
         {"c", "zz", "a", "c"},
         "",
         " ",
         "c3 a1",
         "{'b': 2}"},
        {"list of four with nested values is emptied",
         Value::list({1, Value::list({2}), Value::map({{"k", 3}}), "t"}),
         {"ignored"},
         "[.]",
         " ",
         "[0]1 [1][0]2 [2][k]3 [3]t",
         "[]"},
        {"one-element lists serve every depth",
         Value::list({Value::list({Value::list({1, 2})})}),
         {},
         Value::list({"<.>"}),
         Value::list({"/"}),
         "<0><0><0>1/<1>2",
         "[]"},
        {"three-element lists: the last serves depth 2 and deeper",
         m({{"x", m({{"y", m({{"z", m({{"w", 1}, {"v", 2}})}})}, {"q", 3}})}}),
         {},
         Value::list({"0.", "1.", "2."}),
         Value::list({"|", "/", "+"}),
         "0x1y2z2w1+2v2/1q3",
         "{}"},
    };
    for (const auto& c : cases) {
        // The settings' text is recorded first so the checks below prove structmix leaves keyp and
        // sep unchanged.
        const std::string keyp_before = c.keyp.str();
        const std::string sep_before = c.sep.str();
        EXPECT_EQ(structmix(c.obj, c.elem, c.keyp, c.sep), c.want) << c.name;
        EXPECT_EQ(c.obj.str(), c.left) << c.name;
        EXPECT_EQ(c.keyp.str(), keyp_before) << c.name;
        EXPECT_EQ(c.sep.str(), sep_before) << c.name;
    }
}

TEST(Structmix, NestedStructuresAreEmptied) {
    Value inner_list = Value::list({1, 2});
    Value inner_map = Value::map({{"k", inner_list}});
    Value top = Value::list({inner_map});
    // The single prefix "[.]" serves every depth, and a blank separates the inner list's elements.
    EXPECT_EQ(structmix(top, {}, "[.]"), "[0][k][0]1 [1]2");
    EXPECT_EQ(inner_map.str(), "{}");
    EXPECT_EQ(inner_list.str(), "[]");
}

TEST(Structmix, UnusableKeypOrSepFails) {
    struct B {
        Value keyp;
        Value sep;
        std::string message;
    };
    // The message names what was given: its type, an empty list, or the type a list wrongly holds.
    const std::vector<B> cases = {
        {Value::list(), " ",
         "structmix: keyp must be a text or a non-empty list of texts, got an empty list"},
        {1, " ", "structmix: keyp must be a text or a non-empty list of texts, got int"},
        {false, " ", "structmix: keyp must be a text or a non-empty list of texts, got bool"},
        {"[.]", Value::list({" ", 2}),
         "structmix: sep must be a text or a non-empty list of texts, got a list holding int"},
        {"[.]", Value(), "structmix: sep must be a text or a non-empty list of texts, got NoneType"},
    };
    for (const auto& c : cases) {
        Value map = Value::map({{"a", 1}});
        try {
            structmix(map, {}, c.keyp, c.sep);
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The settings are checked before any entry is removed, so a failing call leaves the map
        // whole.
        EXPECT_EQ(map.str(), "{'a': 1}");
    }
}

TEST(Structmix, KeepsInsertionOrder) {
    Value map = Value::map({{"zeta", 1}, {"alpha", 2}, {"mid", 3}});
    // Keys come in insertion order, not sorted, and a prefix of a lone point is just the key.
    EXPECT_EQ(structmix(map, {}, "."), "zeta1 alpha2 mid3");
}

// ---- printrl ----

TEST(Printrl, WorkedExample) {
    Value tags = Value::list({"x", "y"});
    Value record = Value::map({{"calls", 3},
                               {"name", "beta"},
                               {"tags", tags},
                               {"extra", Value::map({{"k", 1}})},
                               {"note", nullptr}});
    Value level = Value::list({1, 3});
    std::string out = printed(2, [&] {
        // Trace: cells come first in elem order, "calls: 3" then "name: beta", and the heading
        // "tags:" follows; at depth 1 level 3 is above verbosity 2, so the tags themselves are
        // hidden but still removed. The null note and the missing key print nothing, and unlisted
        // entries stay.
        printrl(record, {"calls", "tags", "name", "note", "missing"}, 1, level);
    });
    EXPECT_EQ(out, "    " + pad("calls: 3", 12) + pad("name: beta", 12) + "\n    tags:\n");
    EXPECT_EQ(record.str(), "{'extra': {'k': 1}, 'note': None}");
    EXPECT_EQ(tags.str(), "[]");
    // The caller's level list is left as given.
    EXPECT_EQ(level.str(), "[1, 3]");
}

TEST(Printrl, EdgeCases) {
    // Queues a cell before the call and flushes it after, showing whether the printer under test
    // wrote the pending cells itself and at which indent.
    auto pending_then = [](std::function<void(const Value&)> call) {
        return [call](const Value& v) {
            printld("pending");
            call(v);
            printfl(0, 1);
        };
    };
    // An empty record, null or a list prints nothing, so the pending cell is written by the
    // trailing printfl at ident 0; an empty key list instead flushes it at the record's ident 1.
    const std::vector<Case> cases = {
        {"empty record: pending cells stay pending", [] { return Value::map(); },
         pending_then([](const Value& v) { printrl(v, {"a"}, 1, 1); }), 4, "pending \n", "{}"},
        {"null", [] { return Value(); }, pending_then([](const Value& v) { printrl(v, {"a"}, 1, 1); }), 4,
         "pending \n", "None"},
        {"a list", [] { return Value::list({1}); },
         pending_then([](const Value& v) { printrl(v, {"0"}, 1, 1); }), 4, "pending \n", "[1]"},
        {"empty key list prints the pending cells", map({{"a", 1}}),
         pending_then([](const Value& v) { printrl(v, {}, 1, 1); }), 4, "    pending \n", "{'a': 1}"},
        {"key listed twice, booleans, floats, null", map({{"flag", true}, {"ratio", 0.5}, {"note", nullptr}}),
         [](const Value& v) {
             // "flag" is removed after its first print, so the repeat adds nothing; the null note
             // prints nothing and stays; cells are padded to 11.
             printrl(v, {"flag", "flag", "ratio", "note"}, 0, 1);
         },
         4, pad("flag: True", 11) + pad("ratio: 0.5", 11) + "\n", "{'note': None}"},
        {"integer level serves the nested printer", map({{"a", 1}, {"s", Value::map({{"b", 2}})}}),
         [](const Value& v) {
             // An integer level serves both the record and the nested printer.
             printrl(v, {"a", "s"}, 0, 2);
         },
         2, "a: 1 \ns:\n    b: 2 \n", "{}"},
        {"level list of three hands the rest down",
         map({{"s", Value::map({{"a", 1}, {"t", Value::map({{"b", 2}})}})}}),
         [](const Value& v) {
             // The first entry 1 serves the record and shows the heading "s:"; the rest [3, 4] go
             // to the nested printer, so "a: 1" and "t:" show at verbosity 3 while "b: 2" at level
             // 4 does not.
             printrl(v, {"s"}, 0, Value::list({1, 3, 4}));
         },
         3, "s:\n    a: 1 \n    t:\n", "{}"},
        {"level list of one serves the nested printer", map({{"s", Value::map({{"a", 1}})}}),
         [](const Value& v) { printrl(v, {"s"}, 0, Value::list({2})); }, 2, "s:\n    a: 1 \n", "{}"},
        {"hidden record level, shown nested level", map({{"a", 1}, {"s", Value::map({{"b", 2}})}}),
         [](const Value& v) {
             // Level 3 hides the record's own line and the heading "s:", while the nested map at
             // level 1 still prints at indent four.
             printrl(v, {"a", "s"}, 0, Value::list({3, 1}));
         },
         2, "    b: 2 \n", "{}"},
    };
    run_cases(cases);
}

TEST(Printrl, UnusableLevelFails) {
    Value record = Value::map({{"a", 1}});
    // Both unusable levels raise before anything is removed from the record.
    EXPECT_THROW(printrl(record, {"a"}, 0, Value::list()), std::invalid_argument);
    EXPECT_THROW(printrl(record, {"a"}, 0, "2"), std::invalid_argument);
    EXPECT_EQ(record.str(), "{'a': 1}");
}

// ---- printrls ----

TEST(Printrls, WorkedExample) {
    auto make = [] {
        return Value::map({{"id", 7},
                           {"name", "beta"},
                           {"sub", Value::map({{"x", 1.5}})},
                           {"items", Value::list({1, "b", Value::map({{"z", nullptr}})})}});
    };
    const std::vector<std::string> elem = {"id", "name", "sub", "items"};
    Value map = make();
    Value sub = map["sub"];
    Value items = map["items"];
    // The separator after the last piece is dropped by the wrapping.
    std::string out = printed(4, [&] { printrls(map, elem, 0, 1, false, "> "); });
    // Each structure prints as its own wrapped line with the prefix, pieces joined by two blanks;
    // the nested map loses its heading, and the null inside the last list element prints nothing.
    // Scalar list elements stay while the nested map element is removed.
    EXPECT_EQ(out, "> id: 7  name: beta\n> x: 1.5\n> 0: 1  1: b\n");
    EXPECT_EQ(map.str(), "{}");
    EXPECT_EQ(sub.str(), "{}");
    EXPECT_EQ(items.str(), "[1, 'b']");

    Value again = make();
    out = printed(4, [&] { printrls(again, elem, 0, 1, true, "> "); });
    // nokey drops list positions but keeps map keys.
    EXPECT_EQ(out, "> id: 7  name: beta\n> x: 1.5\n> 1  b\n");
}

TEST(Printrls, EdgeCases) {
    const std::vector<Case> cases = {
        {"null", [] { return Value(); }, [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "", "None"},
        {"empty map", [] { return Value::map(); }, [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "",
         "{}"},
        {"empty list", [] { return Value::list(); }, [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "",
         "[]"},
        {"scalar", [] { return Value(5); }, [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "", "5"},
        {"map with only nested values", map({{"a", Value::map({{"x", 1}})}, {"b", Value::list({2})}}),
         [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "x: 1\n0: 2\n", "{}"},
        {"map of only null", map({{"z", nullptr}}), [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "",
         "{'z': None}"},
        {"nokey leaves map keys", map({{"a", 1}}), [](const Value& v) { printrls(v, {}, 0, 1, true); }, 4,
         "a: 1\n", "{}"},
        {"positions count null elements",
         [] {
             // The null element prints nothing but still counts, so 5 shows as position 1; scalar
             // elements stay in the list.
             return Value::list({nullptr, 5});
         },
         [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "1: 5\n", "[None, 5]"},
        {"neighbouring maps are all printed and removed",
         [] {
             // Each neighbouring map prints on its own line and is removed; elem does not apply to
             // list elements.
             return Value::list({Value::map({{"a", 1}}), Value::map({{"b", 2}}), Value::map({{"c", 3}})});
         },
         [](const Value& v) { printrls(v, {"ignored"}, 0, 1); }, 4, "a: 1\nb: 2\nc: 3\n", "[]"},
        {"missing and repeated keys", map({{"a", 1}, {"b", 2}}),
         [](const Value& v) {
             // The separator follows the last piece too, and the wrapping drops its trailing
             // blank, leaving "a: 1,".
             printrls(v, {"a", "zz", "a"}, 0, 1, false, "", ", ");
         },
         4, "a: 1,\n", "{'b': 2}"},
        {"empty key list visits keys in map order", map({{"b", 1}, {"a", Value::map({{"c", 2}})}, {"d", 3}}),
         [](const Value& v) { printrls(v, {}, 0, 1, false, "", ";"); }, 4, "b: 1;d: 3;\nc: 2;\n", "{}"},
        {"only an empty text with nokey and no separator: no line", [] { return Value::list({""}); },
         [](const Value& v) { printrls(v, {}, 0, 1, true, "- ", ""); }, 4, "", "['']"},
        {"level above the verbosity removes all the same",
         map({{"a", 1}, {"s", Value::map({{"b", 2}})}, {"l", Value::list({3, Value::map({{"c", 4}})})}}),
         [](const Value& v) { printrls(v, {}, 0, 3); }, 2, "", "{}"},
        {"empty nested parts print nothing and go",
         map({{"e", Value::map()}, {"f", Value::list()}, {"g", 1}}),
         [](const Value& v) { printrls(v, {}, 0, 1); }, 4, "g: 1\n", "{}"},
        {"every line has the same prefix and indent, wrapped",
         map({{"alpha", 1}, {"s", Value::map({{"beta", 22}, {"gamma", 333}})}}),
         [](const Value& v) { printrls(v, {}, 1, 1, false, "# "); }, 4,
         "    # alpha: 1\n    # beta: 22  gamma:\n    333\n", "{}", 24},
    };
    // The last case runs at width 24 with ident 1, so the prefix repeats on each structure's line
    // and the wrapped continuation gets only the indent.
    run_cases(cases);
}

TEST(Printrls, LevelAboveVerbosityKeepsScalarListElements) {
    Value list = Value::list({3, Value::map({{"c", 4}}), 5});
    // Level 3 is above verbosity 2, so nothing prints, yet the nested map is removed while the
    // scalars 3 and 5 stay.
    std::string out = printed(2, [&] { printrls(list, {}, 0, 3); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(list.str(), "[3, 5]");
}
