/*
 * Tests rules::execchange, which runs a change block under the conf "CB" against the EvalData
 * fixture. Value entries go into the equation store, and "$" keys assign into datastruct only when
 * their top key is listed in elechange_. "?path.[var]" keys repeat a sub-block once per key, "_"
 * keys with block values nest, and "$db" keys can go through a DbLayer. SetUp clears the store and
 * rebuilds the data before each test, and run() captures printed output together with any failure,
 * so tests can check traces, store entries, data and failure codes. FakeDb answers database calls
 * from fixed values and records each call as one string, in order.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "console/printplus.hpp"
#include "rules/equation.hpp"
#include "rules/tag.hpp"
#include "rules/tag_helpers.hpp"

using veltrosan::Value;
namespace rules = veltrosan::rules;
using veltrosan::testing::Outcome;
using veltrosan::testing::run_captured;

namespace {

// Stands in for the database layer: answers from a script and records what it was asked.
class FakeDb : public rules::DbLayer {
public:
    // Table name handed back by getdbtable; the code-14 test sets it to "" and to null so that the
    // table lookup comes back empty.
    Value table = "calls";
    std::vector<std::string> calls;

    // Logs the conf, the key and the dbtables text, so a test can check that the layer got the
    // conf path, the raw key and the table definitions. It returns the scripted table with
    // operation "INSERT-UPDATE", an empty condition and "callid"; the write test expects the store
    // entry callid to end up holding putdb's 7.
    TableRef getdbtable(const std::string& conf, const std::string& key,
                        const rules::EvalData& data) override {
        calls.push_back("getdbtable " + conf + " " + key + " " + data.dbtables.str());
        return {table, "INSERT-UPDATE", "", "callid"};
    }
    // Ignores the evaluation data and reports primary key "id" of type "int" with the same two
    // fields, whatever fields the block supplied.
    Fields getdbfields(const std::string& conf, const Value& t, const Value& stfields,
                       const rules::EvalData&) override {
        calls.push_back("getdbfields " + conf + " " + t.str() + " " + stfields.str());
        return {"id", "int", Value::map({{"id", 7}, {"state", "done"}})};
    }
    Value putdb(const Value& t, const std::string& oper, const Value& condition, const Value& fields,
                const Value& primary, const Value& primarytype, bool testsql) override {
        // The condition is quoted so that an empty one still shows as '' in the log; testsql is
        // written as "test" or "run".
        calls.push_back("putdb " + t.str() + " " + oper + " '" + condition.str() + "' " + fields.str() + " " +
                        primary.str() + " " + primarytype.str() + " " + (testsql ? "test" : "run"));
        return Value(7);
    }
};

class ChangeTest : public ::testing::Test {
protected:
    // Print level 2 keeps entry traces out of the output; level 3 is used where a test checks
    // them.
    void SetUp() override {
        veltrosan::printplus(2);
        // Resetting (second argument true) clears every entry left by an earlier test, since the
        // store is global.
        rules::putequation(Value::map(), true);
        // call.empty and none are the empty containers for iterations with nothing to repeat.
        // speaker.A and speaker.B carry different overlap maps so that store references can choose
        // between them. out.log collects what sub-blocks append.
        data_.datastruct = Value::map({
            {"call",
             Value::map({{"a", 2}, {"overlap", Value::map({{"x", 1}, {"y", 2}})}, {"empty", Value::map()}})},
            {"speaker", Value::map({{"A", Value::map({{"overlap", Value::map({{"o1", 1}})}})},
                                    {"B", Value::map({{"overlap", Value::map({{"o2", 2}, {"o3", 3}})}})}})},
            {"dialog", Value::list({Value::map({{"text", "a"}}), Value::map({{"text", "b"}}),
                                    Value::map({{"text", "c"}})})},
            {"none", Value::list()},
            {"out", Value::map({{"log", Value::list()}})},
        });
    }
    // Restores the level a test may have raised.
    void TearDown() override { veltrosan::printplus(2); }

    Outcome run(const Value& block, bool testsql = false) {
        // testsql is forwarded unchanged; FakeDb::putdb shows it as "test" or "run".
        return run_captured([&] { rules::execchange("CB", block, data_, elechange_, testsql); });
    }
    std::string log() const { return data_.datastruct.at("out").at("log").str(); }
    // Tells whether the global store has an entry of this name; used to check that iteration
    // variables are removed.
    bool stored(const std::string& name) const { return rules::equation().contains(name); }

    rules::EvalData data_;
    // Top-level data keys the block may assign into; "$" paths under any other key fail with code
    // 8.
    Value elechange_ = Value::list({"out", "call"});
};

TEST_F(ChangeTest, ValueEntriesStorePrintAndAssign) {
    veltrosan::printplus(3);
    // Entries run in map order, so total sees a=2 and b=3 and gets 5, and $call.total then reads
    // the stored total.
    const Value block = Value::map({{"a", 2}, {"b", 3}, {"total", "{.a .b +}"}, {"$call.total", "{.total}"}});
    const Outcome outcome = run(block);
    ASSERT_FALSE(outcome.failure) << outcome.out;
    // At level 3 each entry prints as four spaces, the key, "<=", the source, and the value in
    // brackets.
    EXPECT_EQ(outcome.out,
              "    a <= 2 (2)\n"
              "    b <= 3 (3)\n"
              "    total <= {.a .b +} (5)\n"
              "    $call.total <= {.total} (5)\n");
    EXPECT_EQ(rules::equation().at("total"), Value(5));
    EXPECT_EQ(data_.datastruct.at("call").at("total"), Value(5));

    veltrosan::printplus(2);
    // With call no longer modifiable, the run stops at $call.total. At level 2 nothing is printed,
    // and the detail names the conf, the key and the refused top key.
    elechange_ = Value::list({"out"});
    const Outcome refused = run(block);
    EXPECT_EQ(refused.out.find("<="), std::string::npos);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->code, 8);
    EXPECT_EQ(refused.failure->detail, "Error, CB.$call.total.call can not be modified!");
}

TEST_F(ChangeTest, ListBlocksRunInOrderAndGroupsNest) {
    // The first list element sets n to 1, the group _g raises it to 2, and the nested list appends
    // {.n}, giving [2]. The elements run in list order, and neither kind of nesting hides earlier
    // store entries.
    const Value block =
        Value::list({Value::map({{"n", 1}}), Value::map({{"_g", Value::map({{"n", "{.n 1 +}"}})}}),
                     Value::list({Value::map({{"$out.log.[]", "{.n}"}})})});
    ASSERT_FALSE(run(block).failure);
    EXPECT_EQ(log(), "[2]");
}

TEST_F(ChangeTest, BlocksAppendedToARunningListRunToo) {
    // datastruct.cfg is the same list as the running block, so appending through $cfg.[] adds a
    // second element. The run then reaches that element and stores n = 2 + 3 = 5.
    const Value block = Value::list({Value::map({{"$cfg.[]", Value::map({{"n", "{2 3 +}"}})}})});
    data_.datastruct.as_map().set("cfg", block);
    elechange_ = Value::list({"cfg"});
    ASSERT_FALSE(run(block).failure);
    EXPECT_EQ(block.size(), 2u);
    EXPECT_EQ(rules::equation().at("n"), Value(5));
}

TEST_F(ChangeTest, ConfGrowsWithGroupsAndIterationsButNotWithListElements) {
    const auto detail_of = [&](const Value& block) {
        const Outcome outcome = run(block);
        EXPECT_TRUE(outcome.failure);
        return outcome.failure ? outcome.failure->detail : "";
    };
    // Each case fails on its first pass, so the conf in the detail shows how far it had grown.
    // List nesting adds nothing to "CB.", a group adds "_g.", and an iteration adds its path and
    // the current key: x for the first map key, 0 for the first list position.
    const Value bad = Value::map({{"?missing.[j]", Value::map()}});
    const std::string tail = "?missing.[j].?missing.[j] with equation part ?missing not recognized!";
    EXPECT_EQ(detail_of(Value::list({Value::list({bad})})), "Error, CB." + tail);
    EXPECT_EQ(detail_of(Value::map({{"_g", bad}})), "Error, CB._g." + tail);
    EXPECT_EQ(detail_of(Value::map({{"?call.overlap.[k]", bad}})), "Error, CB.?call.overlap.[k].x." + tail);
    EXPECT_EQ(detail_of(Value::map({{"?dialog.[k]", bad}})), "Error, CB.?dialog.[k].0." + tail);
}

// One iteration path with the log its sub-block should leave; name becomes the test name suffix.
struct IterationCase {
    std::string name;
    std::string path;
    std::string log;  // what the sub-block appended, one element per iteration
};

// Lets gtest print a case by its path in failure messages.
void PrintTo(const IterationCase& c, std::ostream* os) { *os << c.path; }

class Iteration : public ChangeTest, public ::testing::WithParamInterface<IterationCase> {};

TEST_P(Iteration, SubBlockRunsOncePerKeyAndTheVariableGoes) {
    const auto& c = GetParam();
    // Store entries read by [@i] and [@who]: i=1 picks dialog[1] and who="B" picks speaker.B.
    rules::putequation(Value::map({{"i", 1}, {"who", "B"}}));
    // The sub-block appends the current key on each pass; "after" follows the iteration to show
    // that the block goes on once the iteration ends.
    const Value block = Value::map({{c.path, Value::map({{"$out.log.[]", "{.k}"}})}, {"after", 1}});
    const Outcome outcome = run(block);
    ASSERT_FALSE(outcome.failure) << outcome.out;
    EXPECT_EQ(log(), c.log);
    // The loop variable k is removed from the store after the iteration, while after, set later,
    // is kept.
    EXPECT_FALSE(stored("k"));
    EXPECT_TRUE(stored("after"));
}

// Under "?speaker.[@who].overlap.[k]" the @who entry is read from the store and selects B, whose
// overlap keys are o2 and o3. "?dialog.at[@i]x.[k]" shows that text around a store reference is
// ignored as well.
INSTANTIATE_TEST_SUITE_P(
    Paths, Iteration,
    ::testing::Values(IterationCase{"MapKeys", "?call.overlap.[k]", "['x', 'y']"},
                      IterationCase{"ListPositions", "?dialog.[k]", "[0, 1, 2]"},
                      // Text before the brackets plays no part: these iterate over the call entry.
                      IterationCase{"TextBeforeBrackets", "?call.overlap[k]", "['a', 'overlap', 'empty']"},
                      IterationCase{"StoreReferenceIntoAMap", "?speaker.[@who].overlap.[k]", "['o2', 'o3']"},
                      IterationCase{"StoreReferenceIntoAList", "?dialog.[@i].[k]", "['text']"},
                      IterationCase{"TextAroundAStoreReference", "?dialog.at[@i]x.[k]", "['text']"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChangeTest, NothingToRepeatEndsOnlyTheCurrentBlock) {
    // Each path yields nothing to repeat: an empty map, an empty list, and a path without
    // brackets.
    for (const char* path : {"?call.empty.[k]", "?none.[k]", "?speaker"}) {
        rules::putequation(Value::map(), true);
        // first runs, the iteration finds nothing, and after is then skipped. The group ends
        // there, but the outer map still runs next and the following list element still runs last.
        const Value inner =
            Value::map({{"first", 1}, {path, Value::map({{"$out.log.[]", "x"}})}, {"after", 1}});
        const Value block =
            Value::list({Value::map({{"_g", inner}, {"next", 1}}), Value::map({{"last", 1}})});
        ASSERT_FALSE(run(block).failure) << path;
        EXPECT_EQ(log(), "[]") << path;
        EXPECT_TRUE(stored("first") && stored("next") && stored("last")) << path;
        EXPECT_FALSE(stored("after")) << path;
    }
}

TEST_F(ChangeTest, NestedIterationsCanReuseAVariable) {
    // The outer iteration over speaker keys puts s in the store for the inner path [@s], and the
    // inner block appends s+k as text: Ao1, Bo2, Bo3. The second entry reuses k: the inner loop
    // over dialog runs once for x and once for y, so 0, 1, 2 appears twice. Neither variable
    // survives.
    const Value block = Value::map(
        {{"?speaker.[s]",
          Value::map({{"?speaker.[@s].overlap.[k]", Value::map({{"$out.log.[]", "{.s .k +}"}})}})},
         {"?call.overlap.[k]", Value::map({{"?dialog.[k]", Value::map({{"$out.log.[]", "{.k}"}})}})}});
    const Outcome outcome = run(block);
    ASSERT_FALSE(outcome.failure) << outcome.out;
    EXPECT_EQ(log(), "['Ao1', 'Bo2', 'Bo3', 0, 1, 2, 0, 1, 2]");
    EXPECT_FALSE(stored("s"));
    EXPECT_FALSE(stored("k"));
}

TEST_F(ChangeTest, AssignmentsAreSeenByLaterIterations) {
    // The ^z entry adds key z to call.overlap before the iteration runs, so the iteration lists z
    // after x and y.
    const Value block =
        Value::map({{"$call.overlap.^z", 3}, {"?call.overlap.[k]", Value::map({{"$out.log.[]", "{.k}"}})}});
    ASSERT_FALSE(run(block).failure);
    EXPECT_EQ(log(), "['x', 'y', 'z']");
}

struct PathFailure {
    std::string path;
    std::string detail;
};

// nobody names a speaker that does not exist, and far is beyond dialog's three positions. Each
// path is refused with code 10, and only the unknown top name "?missing" gets the "Error, "
// prefix.
TEST_F(ChangeTest, IterationPathFailuresEndWithCode10) {
    rules::putequation(Value::map({{"nobody", "C"}, {"far", 9}}));
    const std::string c = "CB.";
    const std::vector<PathFailure> cases = {
        {"?call.overlap", c + "?call.overlap.?call.overlap with ['?call', 'overlap'] must end with [key]!"},
        {"?call.nothing", c + "?call.nothing.?call.nothing with nothing unkown in ?call!"},
        {"?call.overlap.x.y.[k]", c + "?call.overlap.x.y.[k].?call.overlap.x.y.[k] with y unkown in x!"},
        {"?missing.[k]",
         "Error, " + c + "?missing.[k].?missing.[k] with equation part ?missing not recognized!"},
        {"?call.a.[k]", c + "?call.a.[k].?call.a.[k] with [k] not a Dict or List!"},
        // A store reference needs its mark and an existing store entry...
        {"?speaker.[who].[k]", c + "?speaker.[who].[k].?speaker.[who].[k] with [who] unkown"},
        {"?speaker.[@who].[k]", c + "?speaker.[@who].[k].?speaker.[@who].[k] with [@who] unkown"},
        // ...whose value selects an element of the data.
        {"?speaker.[@nobody].[k]",
         c + "?speaker.[@nobody].[k].?speaker.[@nobody].[k] with [@nobody] unkown in ?speaker!"},
        {"?dialog.[@far].[k]", c + "?dialog.[@far].[k].?dialog.[@far].[k] with [@far] unkown in ?dialog!"},
    };
    for (const auto& f : cases) {
        const Outcome outcome = run(Value::map({{f.path, Value::map()}}));
        ASSERT_TRUE(outcome.failure) << f.path;
        EXPECT_EQ(outcome.failure->code, 10) << f.path;
        EXPECT_EQ(outcome.failure->detail, f.detail);
    }
}

TEST_F(ChangeTest, ForequationAnswersWithoutIterating) {
    // forequation only computes the variable and the keys. A path without brackets gives no
    // variable and no keys, and one without the leading "?" gives no keys. Empty brackets give no
    // variable but still list the keys A and B.
    const rules::Iteration none = rules::forequation("CB", "?speaker", data_.datastruct);
    EXPECT_EQ(none.variable, "");
    EXPECT_TRUE(none.keys.empty());
    const rules::Iteration not_a_path = rules::forequation("CB", "speaker.[k]", data_.datastruct);
    EXPECT_TRUE(not_a_path.keys.empty());
    const rules::Iteration speakers = rules::forequation("CB", "?speaker.[]", data_.datastruct);
    EXPECT_EQ(speakers.variable, "");
    EXPECT_EQ(Value(speakers.keys).str(), "['A', 'B']");
}

TEST_F(ChangeTest, EntriesWhoseValueIsNoBlockAreValueEntries) {
    // Values that are not blocks make each key a plain store entry under its full name: text stays
    // text and "{2 3 +}" is evaluated to 5. The printed store keeps insertion order.
    const Value block = Value::map({{"?call.overlap.[k]", "text"}, {"_g", 5}, {"_h", "{2 3 +}"}});
    ASSERT_FALSE(run(block).failure);
    EXPECT_EQ(rules::equation().str(), "{'?call.overlap.[k]': 'text', '_g': 5, '_h': 5}");
}

TEST_F(ChangeTest, BlockThatIsNoMapOrListIsRefused) {
    // A non-block anywhere in the top list, here the trailing 5, fails the run with code 8 and the
    // same detail as a non-block top value.
    for (const Value& block : {Value("text"), Value::list({Value::map({{"n", 1}}), 5})}) {
        const Outcome outcome = run(block);
        ASSERT_TRUE(outcome.failure) << block.repr();
        EXPECT_EQ(outcome.failure->code, 8);
        EXPECT_EQ(outcome.failure->detail, "Error, CB change block must be a Dict or List!");
    }
}

TEST_F(ChangeTest, DatabaseKeysWithoutTableDefinitionsAreValueEntries) {
    FakeDb db;
    // dbtables is left as the fixture has it, so the $db key is handled as a value entry and the
    // layer is never called.
    data_.db = &db;
    const Value fields = Value::map({{"state", "{.n}"}});
    const Outcome outcome = run(Value::map({{"$db.calls[]", fields}}));
    EXPECT_TRUE(db.calls.empty());
    // The value entry keeps a copy of the fields and tries to assign them into the data.
    EXPECT_EQ(rules::equation().at("$db.calls[]"), fields);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code, 8);
    // The assignment fails because db is not in elechange_.
    EXPECT_EQ(outcome.failure->detail, "Error, CB.$db.calls[].db can not be modified!");
}

TEST_F(ChangeTest, DatabaseKeysWriteRowsThroughTheLayer) {
    FakeDb db;
    data_.db = &db;
    // With table definitions present, the block goes to the layer in order: getdbtable, then
    // getdbfields with the block's fields, then putdb with what both returned.
    data_.dbtables = Value::map({{"calls", Value::map({{"id", "int|primary"}, {"state", "str"}})}});
    const Value fields = Value::map({{"id", 7}, {"state", "done"}});
    // testsql=true shows in putdb's log as "test".
    const Outcome outcome = run(Value::map({{"$db.calls[*]:callid", fields}}), true);
    ASSERT_FALSE(outcome.failure) << outcome.out;
    EXPECT_EQ(db.calls, (std::vector<std::string>{
                            "getdbtable CB.$db.calls[*]:callid $db.calls[*]:callid " + data_.dbtables.str(),
                            "getdbfields CB.$db.calls[*]:callid calls {'id': 7, 'state': 'done'}",
                            "putdb calls INSERT-UPDATE '' {'id': 7, 'state': 'done'} id int test"}));
    EXPECT_EQ(rules::equation().at("callid"), Value(7));
    // A database key whose value is no block stays a value entry, with its assignment.
    const Outcome text = run(Value::map({{"$db.calls[]", "text"}}));
    EXPECT_EQ(rules::equation().at("$db.calls[]"), Value("text"));
    ASSERT_TRUE(text.failure);
    EXPECT_EQ(text.failure->detail, "Error, CB.$db.calls[].db can not be modified!");
    EXPECT_EQ(db.calls.size(), 3u);
}

TEST_F(ChangeTest, DatabaseKeyNamingNoTableEndsWithCode14) {
    FakeDb db;
    data_.db = &db;
    // An empty definitions map still sends the key to getdbtable, unlike the value-entry test.
    // When the returned table is empty text or null, the run stops with code 14 after that single
    // call.
    data_.dbtables = Value::map();
    for (const Value& table : {Value(""), Value()}) {
        db.table = table;
        db.calls.clear();
        const Outcome outcome = run(Value::map({{"$db.nosuch[]", Value::map()}}));
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->code, 14);
        EXPECT_EQ(outcome.failure->detail, "CB.$db.nosuch[] Unrecognized");
        EXPECT_EQ(db.calls.size(), 1u);
    }
}

}  // namespace
