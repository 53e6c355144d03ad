/*
 * Tests rules::getvar reading "$" paths from a fixture data tree. The paths cover plain and
 * negative indexes, "$key" and "$keys", defaults after ":" or "::", store references in brackets
 * with offsets, rankings by a field ("v:0"), aggregates (SUM, AVG, WAVG, JOIN) and projections in
 * parentheses. read() splits a word on dots, looks up the top name in the fixture and passes the
 * remaining parts from index 1. Successful reads are compared by kind and value. Refusals are
 * caught through failure_of and must carry code 9 and the exact detail, built from the kA, kB and
 * kC prefixes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "rules/equation.hpp"
#include "support/failexit.hpp"

using veltrosan::Value;
namespace rules = veltrosan::rules;
using veltrosan::testing::failure_of;

namespace {

::testing::AssertionResult same_value(const Value& got, const Value& want) {
    // Kind is compared first so that 2 and 2.0, or 1 and true, are told apart.
    if (got.kind() == want.kind() && got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got.repr() << " (" << veltrosan::kind_name(got) << "), want " << want.repr() << " ("
           << veltrosan::kind_name(want) << ")";
}

// Splits on every dot and keeps empty parts: "$ints.:SUM" gives "$ints" and ":SUM", and a word
// with no dot gives one part.
std::vector<std::string> split_dots(const std::string& word) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t pos; (pos = word.find('.', start)) != std::string::npos; start = pos + 1) {
        out.push_back(word.substr(start, pos - start));
    }
    out.push_back(word.substr(start));
    return out;
}

// A call of three turns by two speakers, plus small containers for rankings and aggregates.
Value fixture() {
    // d2 has no logprob, so a weighted average over dialog meets a record without the field;
    // dialogspk reuses d0 and d2 only.
    Value d0 = Value::map(
        {{"speaker", "ana"}, {"text", "hello there"}, {"duration", 1.5}, {"logprob", 10}, {"n", 1}});
    Value d1 = Value::map({{"speaker", "bob"}, {"text", "yes"}, {"duration", 2}, {"logprob", 20}, {"n", 2}});
    Value d2 = Value::map({{"speaker", "ana"}, {"text", "bye"}, {"duration", 0.25}, {"n", 3}});
    // m differs from r only by the key "3", which lets "$m.3" read a map key that looks like an
    // index. cancel and big check compensated float and exact integer sums. The last five entries
    // exist for failures: mixed v kinds, a bare 7 among records, a sum past INT64_MAX, and weights
    // adding up to zero.
    return Value::map({
        {"call", Value::map({{"language", "en"}, {"trust", 0.9}, {"mainlanguage", "en"}})},
        {"speaker", Value::map({{"ana", Value::map({{"duration", 1.75}, {"words", 3}})},
                                {"bob", Value::map({{"duration", 2}, {"words", 1}})}})},
        {"dialog", Value::list({d0, d1, d2})},
        {"dialogspk", Value::list({d0, d2})},
        {"m", Value::map({{"a", Value::map({{"v", 5}})},
                          {"b", Value::map({{"v", 9}})},
                          {"c", Value::map({{"v", 5}})},
                          {"3", "three"}})},
        {"r",
         Value::map(
             {{"a", Value::map({{"v", 5}})}, {"b", Value::map({{"v", 9}})}, {"c", Value::map({{"v", 5}})}})},
        {"recs",
         Value::list({Value::map({{"v", 10}, {"duration", 1}}), Value::map({{"v", 20}, {"duration", 3}})})},
        {"partial",
         Value::list({Value::map({{"v", 10}, {"duration", 1}}), Value::map({{"v", 20}, {"duration", 3}}),
                      Value::map({{"v", 100}}), Value::map({{"duration", 4}})})},
        {"words", Value::list({Value::map({{"w", "a"}}), Value::map({{"w", "b"}}), Value::map({{"x", 1}})})},
        {"ints", Value::list({1, 2, 3})},
        {"own", Value::map({{"p", 1}, {"q", true}, {"r", 2.5}})},
        {"mixed", Value::map({{"p", 1}, {"q", "x"}})},
        {"cancel", Value::list({1e16, 1.0, -1e16})},
        {"big", Value::list({INT64_MAX - 1, 1})},
        {"texts", Value::list({"x", "y"})},
        {"empty", Value::list()},
        {"zeroweights", Value::list({Value::map({{"v", 1}, {"duration", 0}}), Value::map({{"v", 2}})})},
        {"unordered", Value::list({Value::map({{"v", 1}}), Value::map({{"v", "x"}})})},
        {"kinds", Value::list({Value::map({{"v", 1}}), Value::map({{"v", "x"}})})},
        {"notrecs", Value::list({Value::map({{"v", 1}}), 7})},
        {"overflow", Value::list({Value::map({{"v", INT64_MAX}}), Value::map({{"v", 1}})})},
    });
}

// A word to read and the value it must give.
struct ReadCase {
    std::string word;
    Value want;
};

class DataPaths : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = fixture();
        // Entries read by bracket references. my maps each data name to the entry to use, so
        // "[my]" under dialog reads mydialog (2). zero, mine (no dialog entry) and half (not an
        // integer) drive the failure cases.
        rules::putequation(Value::map({{"myspeaker", "ana"},
                                       {"mydialog", 2},
                                       {"mydialogspk", 1},
                                       {"my", Value::map({{"speaker", "myspeaker"},
                                                          {"dialog", "mydialog"},
                                                          {"dialogspk", "mydialogspk"}})},
                                       {"zero", 0},
                                       {"mine", Value::map({{"speaker", "myspeaker"}})},
                                       {"half", 1.5}}),
                           true);
    }

    Value read(const std::string& word) const {
        const auto parts = split_dots(word);
        const std::string name = parts[0].substr(1);
        // "TAG_CALL" and "t" form the "TAG_CALL.t" prefix seen in every detail; the name is passed
        // without its "$".
        return rules::getvar("TAG_CALL", "t", Value(), Value(name), data_.at(name), parts, 1);
    }

    // Reads a path that must succeed; a refusal is reported as a test failure.
    void expect_reads(const std::vector<ReadCase>& table) const;

    Value data_;
};

// Three detail prefixes: with "Error, " and "equation part", the same without "Error, ", and with
// "Error, " and "equation" only.
const std::string kA = "Error, TAG_CALL.t with equation part ";
const std::string kB = "TAG_CALL.t with equation part ";
const std::string kC = "Error, TAG_CALL.t with equation ";

void DataPaths::expect_reads(const std::vector<ReadCase>& table) const {
    // While the hook lives, a failexit throws Failure instead of ending the run, so a refused read
    // becomes one failed case and the table goes on.
    veltrosan::testing::ThrowOnFailexit hook;
    for (const auto& c : table) {
        try {
            EXPECT_TRUE(same_value(read(c.word), c.want)) << c.word;
        } catch (const veltrosan::testing::Failure& f) {
            ADD_FAILURE() << c.word << " failed: " << f.detail;
        }
    }
}

struct FailCase {
    std::string word;
    std::string detail;
};

}  // namespace

TEST_F(DataPaths, NavigationIndexesAndDefaults) {
    // $key reports the key as written, so -1 stays -1. "::none" returns the default and skips the
    // rest of the path, and "3::7:num" turns the default into the number 7. "foo(language).trust"
    // ignores the text before the brackets and returns the projection, not trust. "[my]-1" adds
    // the offset to the referenced index: 1-1=0. "[mydialog]+1:none" gives 3, which is out of
    // range, so the default applies. Text after a bracket, as in "[mydialog]x", is ignored.
    const std::vector<ReadCase> table = {
        {"$call.$key", "call"},
        {"$dialog.2.$key", 2},
        {"$dialog.-1.$key", -1},
        {"$speaker.$keys", Value::list({"ana", "bob"})},
        {"$dialog.0.text", "hello there"},
        {"$dialog.-1.text", "bye"},
        {"$dialog.-3.text", "hello there"},
        {"$dialog.3::none.text", "none"},
        {"$dialog.3::7:num", 7},
        {"$m.3", "three"},
        {"$call.missing::x.language", "x"},
        {"$call.(language,trust)", Value::map({{"language", "en"}, {"trust", 0.9}})},
        {"$call.foo(language).trust", Value::map({{"language", "en"}})},
        {"$dialog.[my].text", "bye"},
        {"$speaker.[my].duration", 1.75},
        {"$dialogspk.[my]-1.text", "hello there"},
        {"$dialog.[mydialog]-2.text", "hello there"},
        {"$dialog.[mydialog]+1:none.text", "none"},
        {"$dialog.[mydialog]x.$key", 2},
        {"$speaker.[myspeaker].words", 3},
        {"$empty.0::none", "none"},
        {"$dialog", data_.at("dialog")},
    };
    expect_reads(table);
    // The walk hands out the record itself, not a copy.
    EXPECT_TRUE(read("$dialog.0").same(data_.at("dialog")[0]));
}

TEST_F(DataPaths, NavigationFailures) {
    // Plain indexes count from the end, but bracket offsets do not: [zero]-1 is -1 and out of
    // range, just as [mydialog]+1 is 3. A store reference must hold an integer for lists or a
    // known key for maps, so mine, nosuch, half, and mydialog under speaker are not recognized.
    // $keys works on maps only.
    const std::vector<FailCase> table = {
        {"$dialog.3.text", kB + "$dialog.3.text 3 outside None length"},
        {"$dialog.-4.text", kB + "$dialog.-4.text -4 outside None length"},
        {"$dialog.first", kA + "$dialog.first first should be integer in None!"},
        {"$dialog.1.x", kB + "$dialog.1.x x unrecognized in dialog!"},
        {"$call.mainlanguage.x", kA + "$call.mainlanguage.x unrecognized!"},
        {"$dialog.[mydialog]+1", kC + "$dialog.[mydialog]+1 [mydialog]+1 out of range!"},
        {"$dialog.[zero]-1", kC + "$dialog.[zero]-1 [zero]-1 out of range!"},
        {"$dialog.[mine]", kC + "$dialog.[mine] [mine] not recognized!"},
        {"$dialog.[nosuch]", kC + "$dialog.[nosuch] [nosuch] not recognized!"},
        {"$dialog.[half]", kC + "$dialog.[half] [half] not recognized!"},
        {"$speaker.[mydialog]", kC + "$speaker.[mydialog] [mydialog] not recognized!"},
        {"$empty.0", kA + "$empty.0 None empty!"},
        {"$dialog.$keys", kA + "$dialog.$keys unrecognized!"},
    };
    for (const auto& c : table) {
        auto f = failure_of([&] { read(c.word); });
        ASSERT_TRUE(f) << c.word;
        EXPECT_EQ(f->code, 9) << c.word;
        EXPECT_EQ(f->detail, c.detail) << c.word;
    }
}

TEST_F(DataPaths, RankingsAggregatesAndProjections) {
    // Rankings sort records by the field in rising order and keep map order among ties, so r by v
    // gives a (5), c (5), b (9). Dialog durations 1.5, 2 and 0.25 rank d2, d0, d1, so rank -1 is
    // key 1 and rank 0 is "bye". Aggregate names ignore case. Durations sum to the float 3.75,
    // while n sums to the integer 6 and averages to 2.0. An empty field before ":" aggregates the
    // elements themselves; true counts as 1 in own, giving 4.5.
    const std::vector<ReadCase> table = {
        {"$r.v:0.$key", "a"},
        {"$r.v:1.$key", "c"},
        {"$r.v:2.$key", "b"},
        {"$r.v:-1.$key", "b"},
        {"$r.v:-3.$key", "a"},
        {"$r.v:1.v", 5},
        {"$r.v:3:none", "none"},
        {"$dialog.duration:-1.$key", 1},
        {"$dialog.duration:0.text", "bye"},
        {"$dialog.text:-1.$key", 1},  // "yes" sorts after "hello there" and "bye"
        {"$dialog.duration:SUM", 3.75},
        {"$dialog.n:SUM", 6},
        {"$dialog.n:sum", 6},
        {"$dialog.n:Sum", 6},
        {"$dialog.n:AVG", 2.0},
        {"$ints.:SUM", 6},
        {"$ints.:avg", 2.0},
        {"$recs.v:WAVG", 17.5},
        {"$partial.v:WAVG", 8.75},
        {"$words.w:JOIN", "a b "},
        {"$texts.:JOIN", "x y"},
        {"$own.:SUM", 4.5},
        {"$cancel.:SUM", 1.0},
        {"$big.:SUM", INT64_MAX},
        {"$speaker.duration:SUM", 3.75},
        {"$speaker.words:AVG", 2.0},
        {"$dialog.(0,-1,5)", Value::list({data_.at("dialog")[0], data_.at("dialog")[2]})},
        {"$dialog.(-3)", Value::list()},
        {"$dialog.( 1 , x,,1)", Value::list({data_.at("dialog")[1], data_.at("dialog")[1]})},
        {"$call.(trust,language,trust)", Value::map({{"trust", 0.9}, {"language", "en"}})},
        {"$empty.(0)", Value::list()},
        {"$dialog.logprob:WAVG:none", 55.0 / 3.75},
        {"$zeroweights.v:WAVG:0:num", 0},
    };
    // WAVG weights v by duration: recs gives (10·1+20·3)/4 = 17.5. In partial, the record with v
    // but no duration adds nothing, and the one with only duration 4 adds to the weights: 70/8 =
    // 8.75. In dialog, d2 lacks logprob but its 0.25 still counts: 55/3.75. JOIN uses an empty
    // piece for a record without w, giving "a b ". Projections drop out-of-range and non-integer
    // items, and "(-3)" yields nothing although -1 is taken. Lists keep duplicates.
    expect_reads(table);
    // On a map a repeated key keeps its first position, and key order follows the brackets, not
    // the data.
    EXPECT_EQ(read("$call.(trust,language,trust)").as_map().keys(),
              (std::vector<std::string>{"trust", "language"}));
}

TEST_F(DataPaths, RankingAndAggregateFailures) {
    // Ranking positions beyond the size fail in both directions, and SUM or MAX must end the path.
    // MAX is no known aggregate, SUM needs numbers and JOIN needs text. Zero total weight, values
    // that cannot be ordered, mixed kinds and integer overflow each have their own detail.
    const std::vector<FailCase> table = {
        {"$r.v:3", kB + "$r.v:3 3 out of a size!"},
        {"$r.v:-4", kB + "$r.v:-4 -4 out of a size!"},
        {"$r.w:0", kB + "$r.w:0 w unrecognized in a!"},
        {"$call.v:0", kB + "$call.v:0 language must be Dict or List!"},
        {"$dialog.duration:3", kB + "$dialog.duration:3 3 out od None.0 size!"},
        {"$dialog.duration:+4", kB + "$dialog.duration:+4 +4 out od None.0 size!"},
        {"$dialog.w:0", kB + "$dialog.w:0 w does not exist in None.0!"},
        {"$ints.v:0", kB + "$ints.v:0 None.0 not a Dict or List!"},
        {"$dialog.n:MAX", kA + "$dialog.n:MAX MAX unrecognized for numeric values!"},
        {"$dialog.n:MAX:0", kA + "$dialog.n:MAX:0 MAX unrecognized for numeric values!"},
        {"$speaker.words:MAX:0", kA + "$speaker.words:MAX:0 MAX unrecognized for numerical values!"},
        {"$dialog.text:SUM", kA + "$dialog.text:SUM SUM unrecognized for string values!"},
        {"$ints.:JOIN", kA + "$ints.:JOIN JOIN unrecognized for numeric values!"},
        {"$own.:WAVG", kA + "$own.:WAVG WAVG unrecognized for numerical values!"},
        {"$speaker.words:SUM.x", kA + "$speaker.words:SUM.x must finish with SUM"},
        {"$speaker.words:MAX.x", kA + "$speaker.words:MAX.x must finish with MAX"},
        {"$speaker.w:SUM", kA + "$speaker.w:SUM w unrecognized in None!"},
        {"$call.v:SUM", kA + "$call.v:SUM v must be Dict or List!"},
        {"$ints.v:SUM", kA + "$ints.v:SUM v unrecognized!"},
        {"$ints.v:SUM:0", kA + "$ints.v:SUM:0 v unrecognized!"},
        {"$dialog.w:SUM", kA + "$dialog.w:SUM w unrecognized!"},
        {"$mixed.:SUM", kA + "$mixed.:SUM SUM not possible with dict or list values!"},
        {"$dialog.n:SUM.x", kA + "$dialog.n:SUM.x unrecognized!"},
        {"$empty.v:SUM", kA + "$empty.v:SUM None empty!"},
        // Containers that cannot be added or ordered end the run with a clear detail.
        {"$zeroweights.v:WAVG", kA + "$zeroweights.v:WAVG WAVG with weights adding up to zero!"},
        {"$unordered.v:0", kB + "$unordered.v:0 v values can not be ordered!"},
        {"$kinds.v:SUM", kA + "$kinds.v:SUM SUM not possible with mixed value kinds!"},
        {"$notrecs.v:SUM", kA + "$notrecs.v:SUM v unrecognized!"},
        {"$notrecs.v:0", kB + "$notrecs.v:0 None.1 not a Dict or List!"},
        {"$overflow.v:SUM", kA + "$overflow.v:SUM SUM exceeds the integer range!"},
    };
    for (const auto& c : table) {
        auto f = failure_of([&] { read(c.word); });
        ASSERT_TRUE(f) << c.word;
        EXPECT_EQ(f->code, 9) << c.word;
        EXPECT_EQ(f->detail, c.detail) << c.word;
    }
    // A default rescues a ranking whose values cannot be ordered.
    EXPECT_TRUE(same_value(read("$unordered.v:0:none"), Value("none")));
}

// Sums through the ":SUM" step without the fixture; c, t and l only shape failure details.
TEST(Summation, CompensatedAndIntegerExact) {
    auto sum = [](Value list) {
        return rules::getvar("c", "t", Value(), Value("l"), list, {"$l", ":SUM"}, 1);
    };
    // A plain float sum of 1e16, 1.0 and -1e16 gives 0; compensation keeps the 1.0, and ten 0.1
    // values reach exactly 1.0.
    EXPECT_TRUE(same_value(sum(Value::list({1e16, 1.0, -1e16})), Value(1.0)));
    EXPECT_TRUE(same_value(sum(Value::list({0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1})), Value(1.0)));
    // Integers stay exact beyond 2^53, where a float total would lose the last unit.
    EXPECT_TRUE(
        same_value(sum(Value::list({INT64_C(9007199254740993), 1, true})), Value(INT64_C(9007199254740995))));
    // The integer phase ends at the first float; later integers are added without compensation.
    EXPECT_TRUE(same_value(sum(Value::list({1, 2, 0.5, 3})), Value(6.5)));
    // Booleans alone sum to the integer 1, not to a bool.
    EXPECT_TRUE(same_value(sum(Value::list({true, false})), Value(1)));
    // Infinities of opposite sign give NaN rather than a failure.
    EXPECT_TRUE(std::isnan(sum(Value::list({INFINITY, -INFINITY})).as_float()));
}
