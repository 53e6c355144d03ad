// Leaf count, exact equality, structural difference and merge of Value trees.
#include "tools/consolidate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "consolidate_values.hpp"
#include "support/failexit.hpp"

namespace {

using veltrosan::Value;
using veltrosan::testing::failure_of;
using veltrosan::testing::L;
using veltrosan::testing::M;
using veltrosan::testing::shown;
using veltrosan::tools::comparestruct;
using veltrosan::tools::getidx;
using veltrosan::tools::mixstruct;
using veltrosan::tools::nvars;
using veltrosan::tools::structequal;

// Quiet NaN for the rows where NaN must differ from itself: structequal calls two NaNs unequal,
// and comparestruct reports them as changed at the top level, inside maps and inside lists.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// A record of five integers under the keys a..e.
Value five(int a, int b, int c, int d, int e) {
    // Keys go in a..e order and each record has five leaves, so the near-match rows can change an
    // exact count of them: in the PositionalLists table, three changed fields of five still match
    // an old element and four do not.
    return M({{"a", a}, {"b", b}, {"c", c}, {"d", d}, {"e", e}});
}

// ---- nvars ----

struct CountCase {
    const char* label;
    Value structure;
    std::int64_t leaves;
};

// Without this overload gtest prints the parameter as raw bytes; the label alone names the failing
// row.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class Nvars : public ::testing::TestWithParam<CountCase> {};

// Only leaves are counted. In the mixed row they are 1, the null under x and the text, giving 3;
// the maps and the list holding them add nothing, and neither do empty containers at any depth.
TEST_P(Nvars, CountsLeavesOnly) { EXPECT_EQ(nvars(GetParam().structure), GetParam().leaves); }

INSTANTIATE_TEST_SUITE_P(
    Table, Nvars,
    ::testing::Values(CountCase{"empty map", M({}), 0}, CountCase{"empty list", L({}), 0},
                      CountCase{"map of an empty list", M({{"a", L({})}}), 0},
                      CountCase{"nested empties", L({M({}), L({L({})})}), 0}, CountCase{"null", Value(), 1},
                      CountCase{"false", false, 1}, CountCase{"zero", 0, 1}, CountCase{"empty text", "", 1},
                      CountCase{"mixed", M({{"a", L({1, M({{"x", Value()}})})}, {"b", "text"}}), 3},
                      CountCase{"list of leaves", L({1, 2.5, "x", true, Value()}), 5}));

// ---- structequal ----

struct EqualCase {
    const char* label;
    Value a;
    Value b;
    bool equal;
};

void PrintTo(const EqualCase& c, std::ostream* os) { *os << c.label; }

class StructEqual : public ::testing::TestWithParam<EqualCase> {};

// Each row is checked in both argument orders, so a kind test that looked only at the first
// argument would fail one of the two expectations.
TEST_P(StructEqual, ComparesExactKindsEitherWayRound) {
    const EqualCase& c = GetParam();
    // shown() tags each value with its kind, so a failure prints 1 and 1.0 differently.
    EXPECT_EQ(structequal(c.a, c.b), c.equal) << shown(c.a) << " vs " << shown(c.b);
    EXPECT_EQ(structequal(c.b, c.a), c.equal) << shown(c.b) << " vs " << shown(c.a);
}

// One object passed as both arguments in the shared-list row, so even a value compared with itself
// must report NaN as unequal.
const Value kShared = L({1, kNan});

// Kinds are exact: int against float, bool against int and null against false all differ. Map key
// order is ignored but list order is not, and 0.0 and -0.0 still compare equal as numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, StructEqual,
    ::testing::Values(
        EqualCase{"int and float", 1, 1.0, false}, EqualCase{"bool and int", true, 1, false},
        EqualCase{"false and zero", false, 0, false}, EqualCase{"null and false", Value(), false, false},
        EqualCase{"null and null", Value(), Value(), true},
        EqualCase{"empty list and map", L({}), M({}), false},
        EqualCase{"two empty lists", L({}), L({}), true}, EqualCase{"zero signs", 0.0, -0.0, true},
        EqualCase{"texts", "ação", "ação", true}, EqualCase{"texts differ", "a", "A", false},
        EqualCase{"map key order", M({{"a", 1}, {"b", L({2})}}), M({{"b", L({2})}, {"a", 1}}), true},
        EqualCase{"list order", L({1, 2}), L({2, 1}), false},
        EqualCase{"extra key", M({{"a", 1}}), M({{"a", 1}, {"b", 2}}), false},
        EqualCase{"same keys other value", M({{"a", 1}}), M({{"a", 2}}), false},
        EqualCase{"kind deep inside", L({M({{"a", L({1})}})}), L({M({{"a", L({1.0})}})}), false},
        EqualCase{"longer list", L({1}), L({1, 1}), false}, EqualCase{"nan", kNan, kNan, false},
        EqualCase{"nan in one shared list", kShared, kShared, false},
        EqualCase{"nan in equal maps", M({{"x", kNan}}), M({{"x", kNan}}), false}));

// ---- comparestruct ----

struct CompareCase {
    const char* label;
    Value old;
    Value now;
    bool changed;
    Value difference;  // compared by shown()
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.label; }

class CompareStruct : public ::testing::TestWithParam<CompareCase> {};

// Besides the result, the test proves comparestruct leaves both arguments unchanged, by comparing
// their kind-tagged text before and after the call.
TEST_P(CompareStruct, ReportsTheDifferenceAndLeavesTheArguments) {
    const CompareCase& c = GetParam();
    const std::string old_before = shown(c.old);
    const std::string now_before = shown(c.now);
    // The pair is whether anything changed and the difference, which is the Value false when
    // nothing did.
    const auto [changed, difference] = comparestruct(c.old, c.now);
    EXPECT_EQ(changed, c.changed);
    // Compared as text because several expected differences hold NaN, which structequal would
    // never call equal; shown() also makes kind and key order count.
    EXPECT_EQ(shown(difference), shown(c.difference));
    EXPECT_EQ(shown(c.old), old_before);
    EXPECT_EQ(shown(c.now), now_before);
}

// Records of the uuid and positional examples.
const Value kA = five(1, 2, 3, 4, 5);
// kA, kB and kC differ from one another in all five fields, so none of them is a near match for
// another.
const Value kB = five(11, 12, 13, 14, 15);
const Value kC = five(21, 22, 23, 24, 25);

Value with(const Value& record, const char* key, Value value) {
    // Deep copy first, so setting the key never changes the shared constants kA..kC through a
    // shared map.
    Value copy = record.deepcopy();
    copy.as_map().set(key, std::move(value));
    return copy;
}

// At the top level an unchanged pair gives (false, false). A non-empty value that becomes 0 or the
// text None gives null, but two empty values of different kinds (0 and empty text, an empty list
// and an empty map) count as unchanged. Any other change, including a kind change and NaN against
// NaN, gives the new value.
INSTANTIATE_TEST_SUITE_P(TopLevel, CompareStruct,
                         ::testing::Values(CompareCase{"zero and empty text", 0, "", false, false},
                                           CompareCase{"empty list and map", L({}), M({}), false, false},
                                           CompareCase{"equal maps in other order", M({{"a", 1}, {"b", 2}}),
                                                       M({{"b", 2}, {"a", 1}}), false, false},
                                           CompareCase{"empty list gains", L({}), L({1}), true, L({1})},
                                           CompareCase{"non-empty becomes empty", 5, 0, true, Value()},
                                           CompareCase{"int to float", 1, 1.0, true, 1.0},
                                           CompareCase{"bool to int", true, 1, true, 1},
                                           CompareCase{"text to None", "abc", "None", true, Value()},
                                           CompareCase{"empty text to None", "", "None", true, "None"},
                                           CompareCase{"text changed", "abc", "abd", true, "abd"},
                                           CompareCase{"nan against nan", kNan, kNan, true, kNan}));

// Inside maps only changed keys appear: a key gone from the new map gets null and a new key gets
// its value. The difference keeps the old map's key order, with new keys after it. Unlike the top
// level, a scalar changed to 0 or None keeps that value here, while a list that became empty still
// gives null. A map whose only change is a reordered uuid list reports no change at all.
INSTANTIATE_TEST_SUITE_P(
    Maps, CompareStruct,
    ::testing::Values(
        CompareCase{"gone and new keys", M({{"a", 1}, {"b", 2}}), M({{"a", 1}, {"c", 3}}), true,
                    M({{"b", Value()}, {"c", 3}})},
        CompareCase{"empty list to empty map", M({{"k", L({})}}), M({{"k", M({})}}), true, M({{"k", M({})}})},
        CompareCase{"list emptied", M({{"k", L({1})}}), M({{"k", L({})}}), true, M({{"k", Value()}})},
        CompareCase{"scalar to zero", M({{"k", 5}}), M({{"k", 0}}), true, M({{"k", 0}})},
        CompareCase{"scalar to None", M({{"k", "x"}}), M({{"k", "None"}}), true, M({{"k", "None"}})},
        CompareCase{"nested change keeps old key order",
                    M({{"a", M({{"x", 1}, {"y", 2}})}, {"b", 1}, {"c", 1}}),
                    M({{"c", 2}, {"b", 1}, {"a", M({{"x", 1}, {"y", 3}})}}), true,
                    M({{"a", M({{"y", 3}})}, {"c", 2}})},
        CompareCase{"two nulls", M({{"a", Value()}, {"b", 1}}), M({{"a", Value()}, {"b", 2}}), true,
                    M({{"b", 2}})},
        CompareCase{"nan value", M({{"x", kNan}}), M({{"x", kNan}}), true, M({{"x", kNan}})},
        CompareCase{"only a uuid list reordered",
                    M({{"d", L({M({{"uuid", "u1"}}), M({{"uuid", "u2"}})})}, {"e", 1.5}}),
                    M({{"d", L({M({{"uuid", "u2"}}), M({{"uuid", "u1"}})})}, {"e", 1.5}}), false, false}));

// Lists of uuid records are matched by uuid, not by position. A changed record gives its changed
// keys followed by its uuid, an unmatched old record gives its uuid plus uuiddelete true, and an
// unmatched new element is added whole, even when it is not a record (5 and the map without uuid
// in the last row). Numeric uuids 2 and 2.0 match, with the difference carrying the old uuid 2.
// Each old record is matched once, so the second old u1 is deleted.
INSTANTIATE_TEST_SUITE_P(
    UuidLists, CompareStruct,
    ::testing::Values(
        CompareCase{"change, delete and add",
                    L({M({{"uuid", "u1"}, {"x", 1}}), M({{"uuid", "u2"}, {"x", 5}})}),
                    L({M({{"uuid", "u1"}, {"x", 2}}), M({{"uuid", "u3"}, {"x", 7}})}), true,
                    L({M({{"x", 2}, {"uuid", "u1"}}), M({{"uuid", "u2"}, {"uuiddelete", true}}),
                       M({{"uuid", "u3"}, {"x", 7}})})},
        CompareCase{"reordered records", L({M({{"uuid", "u1"}, {"x", 1}}), M({{"uuid", "u2"}, {"x", 2}})}),
                    L({M({{"uuid", "u2"}, {"x", 2}}), M({{"uuid", "u1"}, {"x", 1}})}), false, false},
        CompareCase{"numeric uuids match by value", L({M({{"uuid", 2}, {"x", 1}})}),
                    L({M({{"uuid", 2.0}, {"x", 3}})}), true, L({M({{"uuid", 2}, {"x", 3}})})},
        CompareCase{"a new record matches one old record only",
                    L({M({{"uuid", "u1"}, {"x", 1}}), M({{"uuid", "u1"}, {"x", 2}})}),
                    L({M({{"uuid", "u1"}, {"x", 1}})}), true, L({M({{"uuid", "u1"}, {"uuiddelete", true}})})},
        CompareCase{"new elements that are no records are added", L({M({{"uuid", "u1"}})}),
                    L({5, M({{"uuid", "u1"}}), M({{"x", 1}})}), true, L({5, M({{"x", 1}})})}));

// Other lists are matched element by element. An exact match to old index i shrinks to {idxo: i},
// and exact matches are settled before near matches. A near match adds idxo to the whole new
// element. An old element can be matched exactly more than once but chosen for a near match only
// once, and ties go to the earliest old element. An element that is not a map, such as the inner
// list in the last row, is given whole without idxo.
INSTANTIATE_TEST_SUITE_P(
    PositionalLists, CompareStruct,
    ::testing::Values(
        CompareCase{"swapped", L({M({{"n", 1}}), M({{"n", 2}})}), L({M({{"n", 2}}), M({{"n", 1}})}), true,
                    L({M({{"idxo", 1}}), M({{"idxo", 0}})})},
        CompareCase{"near matches", L({kA, kB, kC}),
                    L({with(kB, "c", 99), with(kA, "e", 99), with(kC, "a", 99)}), true,
                    L({with(with(kB, "c", 99), "idxo", 1), with(with(kA, "e", 99), "idxo", 0),
                       with(with(kC, "a", 99), "idxo", 2)})},
        CompareCase{"four of five changed is no near match", L({kA}), L({five(1, 92, 93, 94, 95)}), true,
                    L({five(1, 92, 93, 94, 95)})},
        CompareCase{"three of five changed is a near match", L({kA}), L({five(1, 2, 93, 94, 95)}), true,
                    L({with(five(1, 2, 93, 94, 95), "idxo", 0)})},
        CompareCase{"exact matches come first", L({kA, kB}), L({kC, kA}), true, L({M({{"idxo", 0}}), kC})},
        CompareCase{"an old element matched twice leaves once", L({kA, kB}), L({kA, kA, with(kB, "a", 0)}),
                    true, L({M({{"idxo", 0}}), M({{"idxo", 0}}), with(with(kB, "a", 0), "idxo", 1)})},
        CompareCase{"a chosen old element is not chosen again", L({kA, kB}),
                    L({with(kA, "e", 0), with(kA, "d", 0)}), true,
                    L({with(with(kA, "e", 0), "idxo", 0), with(kA, "d", 0)})},
        CompareCase{"equal differences keep the first candidate", L({kA, kA}), L({with(kA, "a", 0)}), true,
                    L({with(with(kA, "a", 0), "idxo", 0)})},
        CompareCase{"existing idxo is overwritten in place", L({kA, kB}),
                    L({M({{"idxo", 7}, {"a", 11}, {"b", 12}, {"c", 13}, {"d", 14}, {"e", 0}})}), true,
                    L({M({{"idxo", 1}, {"a", 11}, {"b", 12}, {"c", 13}, {"d", 14}, {"e", 0}})})},
        CompareCase{"list of lists", L({L({1}), L({2})}), L({L({2}), L({3})}), true,
                    L({M({{"idxo", 1}}), L({3})})},
        CompareCase{
            "wrapped uuid list near match stays a list",
            M({{"dialog", L({L({M({{"uuid", "t1"}, {"text", "a"}}), M({{"uuid", "t2"}, {"text", "b"}})})})}}),
            M({{"dialog", L({L({M({{"uuid", "t1"}, {"text", "A"}}), M({{"uuid", "t2"}, {"text", "b"}})})})}}),
            true,
            M({{"dialog",
                L({L({M({{"uuid", "t1"}, {"text", "A"}}), M({{"uuid", "t2"}, {"text", "b"}})})})}})}));

// A list of scalars is not diffed element by element: any change of value, length or kind, or a
// NaN in it, returns the whole new list.
INSTANTIATE_TEST_SUITE_P(ScalarLists, CompareStruct,
                         ::testing::Values(CompareCase{"value", L({1, 2, 3}), L({1, 2, 4}), true,
                                                       L({1, 2, 4})},
                                           CompareCase{"longer", L({1, 2}), L({1, 2, 3}), true, L({1, 2, 3})},
                                           CompareCase{"shorter", L({1, 2, 3}), L({1, 2}), true, L({1, 2})},
                                           CompareCase{"kind", L({1, 2}), L({1, 2.0}), true, L({1, 2.0})},
                                           CompareCase{"nan", L({kNan}), L({kNan}), true, L({kNan})}));

struct MalformedCase {
    const char* label;
    Value old;
    Value now;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

class CompareMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(CompareMalformed, EndsWithWrongFormat) {
    // failure_of runs the call and yields the code and detail of the fatal failure it ends with,
    // so the outcome is checked without ending the test process.
    const auto failure = failure_of([&] { comparestruct(GetParam().old, GetParam().now); });
    ASSERT_TRUE(failure.has_value());
    // Code 4 with this exact detail is the malformed-structure failure that every row must end
    // with.
    EXPECT_EQ(failure->code, 4);
    EXPECT_EQ(failure->detail, "Error, Wrong BVX format!");
}

// A list whose first element is null ends with code 4. So does a list that starts as a uuid list
// but holds a later element that lacks a uuid or is not a map. The check is also reached deep
// inside maps, and while a list of lists is weighed for a near match.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareMalformed,
    ::testing::Values(MalformedCase{"null first", L({Value(), 1}), L({1})},
                      MalformedCase{"later record without uuid", L({M({{"uuid", "u1"}}), M({{"x", 1}})}),
                                    L({M({{"uuid", "u1"}})})},
                      MalformedCase{"later element no map", L({M({{"uuid", "u1"}}), "u2"}),
                                    L({M({{"uuid", "u3"}})})},
                      MalformedCase{"deep inside a map", M({{"a", M({{"b", L({Value()})}})}}),
                                    M({{"a", M({{"b", L({1})}})}})},
                      MalformedCase{"inside a near step", L({L({Value(), 1})}), L({L({2})})}));

// Changes made to a difference must not reach the arguments. The list under a and the map under b
// come from now, and in the second half the whole new list is returned because the old list was
// empty.
TEST(CompareStructResult, SharesNothingWithTheArguments) {
    const Value old = M({{"a", L({1})}});
    const Value now = M({{"a", L({2})}, {"b", M({{"x", 1}})}});
    const std::string now_before = shown(now);
    auto [changed, difference] = comparestruct(old, now);
    ASSERT_TRUE(changed);
    // difference["a"] is the whole new list [2], since a changed scalar list is given whole.
    difference["a"].push_back(3);
    difference["b"]["x"] = 2;
    EXPECT_EQ(shown(now), now_before);

    const Value grown = L({5});
    auto [grew, whole] = comparestruct(L({}), grown);
    ASSERT_TRUE(grew);
    whole.push_back(6);
    // Must still be the one-element list after the push onto the returned one.
    EXPECT_EQ(shown(grown), "list:[5]");
}

// ---- getidx ----

struct FindCase {
    const char* label;
    Value structure;
    Value key;
    std::int64_t position;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.label; }

class GetIdx : public ::testing::TestWithParam<FindCase> {};

TEST_P(GetIdx, FindsTheFirstMatchingElement) {
    // getidx returns the index of the first element that is a map whose value under the given key
    // (here always k) equals the key value, or -1.
    EXPECT_EQ(getidx(GetParam().structure, "k", GetParam().key), GetParam().position);
}

// Numbers match by value (2.0 finds int 2) and maps match regardless of key order, but text 1 does
// not find number 1 and NaN finds nothing. A structure that is not a list gives -1, and elements
// that are not maps or lack the key are skipped, so the last row finds index 4.
INSTANTIATE_TEST_SUITE_P(
    Table, GetIdx,
    ::testing::Values(FindCase{"map", M({{"k", 1}}), 1, -1}, FindCase{"text", "k", "k", -1},
                      FindCase{"empty list", L({}), 1, -1},
                      FindCase{"two matches", L({M({{"k", 0}}), M({{"k", 1}}), M({{"k", 1}})}), 1, 1},
                      FindCase{"float finds int", L({M({{"k", 1}}), M({{"k", 2}})}), 2.0, 1},
                      FindCase{"no match", L({M({{"k", 1}})}), "1", -1},
                      FindCase{"nan", L({M({{"k", kNan}})}), kNan, -1},
                      FindCase{"map values", L({M({{"k", M({{"a", 1}, {"b", 2}})}})}),
                               M({{"b", 2}, {"a", 1}}), 0},
                      FindCase{"elements without the key are passed over",
                               L({5, "k", L({}), M({{"j", 2}}), M({{"k", 2}})}), 2, 4}));

// ---- mixstruct ----

struct MergeCase {
    const char* label;
    Value base;
    Value difference;
    Value merged;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.label; }

class MixStruct : public ::testing::TestWithParam<MergeCase> {};

// The merged result must equal the expected one in kind-tagged text, and neither argument may
// change.
TEST_P(MixStruct, MergesWithoutChangingTheArguments) {
    const MergeCase& c = GetParam();
    const std::string base_before = shown(c.base);
    const std::string difference_before = shown(c.difference);
    EXPECT_EQ(shown(mixstruct(c.base, c.difference)), shown(c.merged));
    EXPECT_EQ(shown(c.base), base_before);
    EXPECT_EQ(shown(c.difference), difference_before);
}

// A uuid record with one text field t, used by the uuid-list merge rows.
Value rec(const char* uuid, const char* t) { return M({{"uuid", uuid}, {"t", t}}); }

// When the base is a leaf, null or an empty list, or its kind differs from the difference, the
// difference replaces it. A uuid list base is the exception: it is kept unchanged when the
// difference is not a list.
INSTANTIATE_TEST_SUITE_P(
    Leaves, MixStruct,
    ::testing::Values(MergeCase{"int by text", 5, "x", "x"},
                      MergeCase{"null by map", Value(), M({{"a", 1}}), M({{"a", 1}})},
                      MergeCase{"empty list by anything", L({}), M({{"a", 1}}), M({{"a", 1}})},
                      MergeCase{"map by list", M({{"a", 1}}), L({1}), L({1})},
                      MergeCase{"positional list by map", L({1, 2}), M({{"a", 1}}), M({{"a", 1}})},
                      MergeCase{"uuid list by no list", L({rec("u1", "a")}), 5, L({rec("u1", "a")})}));

// Maps merge key by key in base order, with new keys appended and nested maps merged recursively.
// A null removes a key the base has, but a null for a key the base lacks is stored. Any kind
// change, even int to float or bool to int, takes the difference's value, and a scalar list is
// replaced whole.
INSTANTIATE_TEST_SUITE_P(
    Maps, MixStruct,
    ::testing::Values(
        MergeCase{"null removes", M({{"a", 1}, {"b", 2}}), M({{"b", Value()}}), M({{"a", 1}})},
        MergeCase{"new null is kept", M({{"a", 1}}), M({{"c", Value()}}), M({{"a", 1}, {"c", Value()}})},
        MergeCase{"nested order", M({{"a", 1}, {"b", M({{"x", 1}, {"y", 2}})}}),
                  M({{"c", 4}, {"b", M({{"y", 3}})}}),
                  M({{"a", 1}, {"b", M({{"x", 1}, {"y", 3}})}, {"c", 4}})},
        MergeCase{"int by float", M({{"a", 1}}), M({{"a", 1.0}}), M({{"a", 1.0}})},
        MergeCase{"bool by int", M({{"a", true}}), M({{"a", 1}}), M({{"a", 1}})},
        MergeCase{"map by list", M({{"a", M({{"x", 1}})}}), M({{"a", L({1})}}), M({{"a", L({1})}})},
        MergeCase{"scalar list replaced", M({{"a", L({1, 2})}}), M({{"a", L({3})}}), M({{"a", L({3})}})}));

// Merging walks the base in order, and each uuid record is updated from the first difference
// record with an equal uuid. So both base u1 records end as A, and 1 matches 1.0. A matched record
// carrying uuiddelete is removed whether the flag is true or false. Base elements with no match or
// no uuid keep their places; difference elements whose uuid the base lacks, or that have none, are
// appended in their order.
INSTANTIATE_TEST_SUITE_P(
    UuidLists, MixStruct,
    ::testing::Values(
        MergeCase{"delete, update and add", L({rec("u1", "a"), rec("u2", "b")}),
                  L({M({{"uuid", "u2"}, {"uuiddelete", true}}), rec("u3", "c"), rec("u1", "A")}),
                  L({rec("u1", "A"), rec("u3", "c")})},
        MergeCase{"unmatched base stays in place", L({rec("u1", "a"), rec("u2", "b"), rec("u3", "c")}),
                  L({rec("u2", "B")}), L({rec("u1", "a"), rec("u2", "B"), rec("u3", "c")})},
        MergeCase{"uuiddelete false removes too", L({rec("u1", "a"), rec("u2", "b")}),
                  L({M({{"uuid", "u1"}, {"uuiddelete", false}})}), L({rec("u2", "b")})},
        MergeCase{"uuiddelete of an unknown record is added", L({rec("u1", "a")}),
                  L({M({{"uuid", "u9"}, {"uuiddelete", true}})}),
                  L({rec("u1", "a"), M({{"uuid", "u9"}, {"uuiddelete", true}})})},
        MergeCase{"first of shared uuids matches", L({rec("u1", "a"), rec("u1", "b")}),
                  L({rec("u1", "A"), rec("u1", "B")}), L({rec("u1", "A"), rec("u1", "A")})},
        MergeCase{"numeric uuids match by value", L({M({{"uuid", 1}, {"t", "a"}})}),
                  L({M({{"uuid", 1.0}, {"t", "b"}})}), L({M({{"uuid", 1.0}, {"t", "b"}})})},
        MergeCase{"elements without uuid never match", L({rec("u1", "a"), 7, M({{"t", "b"}})}),
                  L({5, rec("u1", "A"), M({{"t", "c"}})}),
                  L({rec("u1", "A"), 7, M({{"t", "b"}}), 5, M({{"t", "c"}})})}));

// A positional difference element {idxo: i} stands for base element i, and any keys beside idxo
// are ignored. Elements without idxo are taken as they are, so the result has the difference's
// length.
INSTANTIATE_TEST_SUITE_P(
    PositionalLists, MixStruct,
    ::testing::Values(MergeCase{"idxo and new", L({M({{"n", 1}}), M({{"n", 2}})}),
                                L({M({{"idxo", 1}}), M({{"n", 3}})}), L({M({{"n", 2}}), M({{"n", 3}})})},
                      MergeCase{"idxo hides other keys", L({M({{"n", 1}}), M({{"n", 2}})}),
                                L({M({{"idxo", 0}, {"n", 9}})}), L({M({{"n", 1}})})},
                      MergeCase{"leaves replaced", L({1, 2, 3}), L({4}), L({4})},
                      MergeCase{"list of lists", L({L({1}), L({2})}), L({M({{"idxo", 1}}), L({3})}),
                                L({L({2}), L({3})})}));

TEST(MixStructIdxo, ThatNamesNoBaseElementIsRefused) {
    const Value base = L({M({{"n", 1}}), M({{"n", 2}})});
    // Out-of-range indexes throw std::out_of_range rather than picking an element, and so does any
    // idxo that is not an integer, including 1.0, true, text and null.
    for (const Value& idxo : {Value(2), Value(-1), Value(1.0), Value(true), Value("0"), Value()}) {
        EXPECT_THROW(mixstruct(base, L({M({{"idxo", idxo}})})), std::out_of_range) << shown(idxo);
    }
}

TEST(MixStructResult, SharesNothingWithTheArguments) {
    const Value base = M({{"keep", L({1})}, {"list", L({M({{"n", L({1})}})})}});
    const Value difference = M({{"new", M({{"x", 1}})}, {"list", L({M({{"idxo", 0}})})}});
    const std::string base_before = shown(base);
    const std::string difference_before = shown(difference);
    const Value merged = mixstruct(base, difference);
    // The merged value takes content from three sources: a base key kept as is, a new key from the
    // difference and a base element picked by idxo. Changing each afterwards must leave both
    // arguments as they were.
    merged["keep"].push_back(2);
    merged["new"]["x"] = 2;
    merged["list"][0]["n"].push_back(2);
    EXPECT_EQ(shown(base), base_before);
    EXPECT_EQ(shown(difference), difference_before);
}

// A difference merged back into its old structure gives the new one where the two operations agree:
// maps and uuid lists.
TEST(CompareThenMerge, RebuildsMapsAndUuidLists) {
    // The old map has a changed, a removed and a kept key, the new one adds a list key, and the
    // dialog updates t1, deletes t2, keeps t3 and adds t4. This covers every kind of map and
    // uuid-list difference that mixstruct reverses.
    const Value old = M({{"call", M({{"turns", 3}, {"language", "pt"}, {"gone", 1}})},
                         {"dialog", L({rec("t1", "a"), rec("t2", "b"), rec("t3", "c")})}});
    const Value now = M({{"call", M({{"turns", 4}, {"language", "pt"}, {"tags", L({"x"})}})},
                         {"dialog", L({rec("t1", "A"), rec("t3", "c"), rec("t4", "d")})}});
    const auto [changed, difference] = comparestruct(old, now);
    ASSERT_TRUE(changed);
    // Exact equality of the rebuilt value with now; on failure the merged value is printed in
    // kind-tagged form.
    EXPECT_TRUE(structequal(mixstruct(old, difference), now)) << shown(mixstruct(old, difference));
}

}  // namespace
