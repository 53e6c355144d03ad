// Field reads of equations ($db.table.field[condition]): the code-16 refusals, which come before any
// database access, and reads against the test server, where values from the data are parameters.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "db/dbproc.hpp"
#include "db_test_helpers.hpp"
#include "rules/equation.hpp"
#include "support/failexit.hpp"

using veltrosan::Value;
using veltrosan::db::getdbval;
using veltrosan::testing::DbTest;
using veltrosan::testing::failure_of;
namespace rules = veltrosan::rules;

namespace {

rules::EvalData read_data() {
    rules::EvalData data;
    data.datastruct = Value::map({{"yes", true},
                                  {"no", false},
                                  {"word", "seven"},
                                  {"evil", "'x' OR 'a'='a'"},
                                  {"name", "O'Brien\"; drop table calls; --"}});
    data.dbtables = Value::map({{"calls", Value::map({{"id", "int|primary"},
                                                      {"text", "str"},
                                                      {"customer", "str"},
                                                      {"score", "int"},
                                                      {"doc", "json"}})}});
    return data;
}

std::string outcome_of_read(const rules::EvalData& data, const std::string& word) {
    Value got;
    if (auto f = failure_of([&] { got = getdbval("CB", "eq", "db", data, word); })) {
        return "fail " + std::to_string(f->code) + ": " + f->detail;
    }
    return got.repr();
}

TEST(DbReadRefusals, CheckedBeforeTheDatabase) {
    const rules::EvalData data = read_data();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$db.calls[id=1]", "fail 16: CB with $db.calls must have 3 parameters"},
        {"$db.calls.text.extra[id=1]", "fail 16: CB with $db.calls.text.extra must have 3 parameters"},
        {"$db.calls.text..[id=1]", "fail 16: CB with $db.calls.text. must have 3 parameters"},
        // The condition is tested before the table and the field.
        {"$db.calls.text", "fail 16: CB.eq with Wrong condition None"},
        {"$db.nosuch.text", "fail 16: CB.eq with Wrong condition None"},
        {"$db.nosuch.text[id=1]", "fail 16: CB.eq with unexistent Table nosuch"},
        {"$db.calls.nosuch[id=1]", "fail 16: CB.eq with unexistent Field nosuch in Table calls"},
        // Nothing after WHERE is never sent.
        {"$db.calls.text[]", "fail 16: CB.eq with empty condition"},
        {"$db.calls.text[___]", "fail 16: CB.eq with empty condition"},
        // Computed text never becomes SQL: a whole expression must be a boolean.
        {"$db.calls.text[{$name}]",
         "fail 16: CB.eq with Wrong condition O'Brien\"; drop table calls; --, which is not a boolean"},
        {"$db.calls.text[_{1}_]", "fail 16: CB.eq with Wrong condition 1, which is not a boolean"},
        // Once its underscores are blanks this begins and ends with a brace: one whole expression.
        {"$db.calls.text[{.a}_=_{.b}]", "fail 9: Error, CB.eq.db with equation part .a} not recognized!"},
    };
    for (const auto& [word, expected] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(outcome_of_read(data, word), expected);
    }
}

TEST(DbReadRefusals, NamesMustBeDefinedPlainIdentifiers) {
    rules::EvalData data = read_data();
    data.dbtables = Value::map(
        {{"t", Value::map({{"a-b", "str"}, {"ok", "str"}})}, {"t;x", Value::map({{"ok", "str"}})}});
    EXPECT_EQ(outcome_of_read(data, "$db.t.a-b[x=1]"),
              "fail 16: CB.eq with Table t or Field a-b that is no plain identifier");
    EXPECT_EQ(outcome_of_read(data, "$db.t;x.ok[x=1]"),
              "fail 16: CB.eq with Table t;x or Field ok that is no plain identifier");
    data.dbtables = Value();
    EXPECT_EQ(outcome_of_read(data, "$db.calls.text[id=1]"), "fail 16: CB.eq with unexistent Table calls");
}

class DbRead : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        peer_->run("create table " + qualified("calls") +
                   " (id int primary key, text text, customer text, score int, doc jsonb)");
        peer_->run("insert into " + qualified("calls") +
                   " values (1, 'one', 'O''Brien\"; drop table calls; --', 10, '{\"a\": [1, 2.5]}'),"
                   " (2, 'two', 'x', 20, null), (3, 'three', 'y', 30, null)");
        connect_db();
        rules::putequation(Value::map({{"n", 2}}), true);
    }
    rules::EvalData data_ = read_data();
};

TEST_F(DbRead, ReadsTheFirstRowOrNull) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$db.calls.text[id=1]", "'one'"},
        {"$db.calls.text.[id=1]", "'one'"},
        {"$db.calls.text[id=1][id=2]", "'one'"},
        {"$db.calls.score[id=1]", "10"},
        {"$db.calls.doc[id=1]", "{'a': [1, 2.5]}"},
        {"$db.calls.doc[id=2]", "None"},
        {"$db.calls.text[id=99]", "None"},
        // Underscores are blanks, so the condition may go on with an order.
        {"$db.calls.text[id>0_ORDER_BY_id_DESC]", "'three'"},
        // Embedded expressions are parameters, compared with whatever the column holds.
        {"$db.calls.text[id={.n}]", "'two'"},
        {"$db.calls.text[id>{.n}_OR_text={$word}]", "'three'"},
        {"$db.calls.score[customer={$name}]", "10"},
        {"$db.calls.text[customer={$evil}]", "None"},
        // A whole boolean condition selects every row or none.
        {"$db.calls.text[{$no}]", "None"},
        {"$db.calls.text[{$yes}_]", "'one'"},
    };
    for (const auto& [word, expected] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(outcome_of_read(data_, word), expected);
    }
}

TEST_F(DbRead, TheFilledConditionIsStoredUnderTheSourceName) {
    ASSERT_EQ(outcome_of_read(data_, "$db.calls.text[_id={.n}_AND_text<>'x'_]"), "'two'");
    EXPECT_EQ(rules::equation().at("db"), Value("id=2 AND text<>'x'"));
}

// An underscore never reaches the statement, so a column named with one cannot be read; the
// database refuses the statement, which ends the run as an unexpected failure.
TEST_F(DbRead, UnderscoresInTheConditionAreBlanks) {
    peer_->run("alter table " + qualified("calls") + " add column call_id int");
    EXPECT_THROW(getdbval("CB", "eq", "db", data_, "$db.calls.text[call_id=1]"), std::runtime_error);
}

}  // namespace
