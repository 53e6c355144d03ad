/*
 * Tests putdb against the test server through the program's own connection vdb::db, one operation
 * name, value kind or refusal per test. The PutDb fixture creates a keyed table t, seeds it with
 * rows 7 and 8, creates a keyless table log, and then connects. rows() reads through that same
 * connection, so it sees uncommitted writes that peer_ only sees after commitdb. Test-mode cases
 * compare the exact printed statement and its parameter tuple. Refusals are checked as failures
 * with code 14 and a fixed detail text.
 */
#include "db/dbproc.hpp"

#include <functional>
#include <optional>
#include <string>

#include "console/printplus.hpp"
#include "db_test_helpers.hpp"
#include "support/failexit.hpp"

using veltrosan::Value;
using veltrosan::db::commitdb;
using veltrosan::db::Cursor;
using veltrosan::db::DbFields;
using veltrosan::db::JsonParam;
using veltrosan::db::putdb;
using veltrosan::db::Statement;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::DbTest;
using veltrosan::testing::failure_of;
namespace vdb = veltrosan::db;

namespace {

// The key name and key type passed to putdb. kNone serves tables without a key, such as log.
const std::optional<std::string> kId = "id";
const std::optional<std::string> kInt = "int";
const std::optional<std::string> kNone;

// Table t: id serial primary key; the other columns take every kind of value. `log` has no key.
class PutDb : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // Without a server, or after a failed base setup, peer_ cannot be used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The 'dflt' default shows in rows() whenever an insert leaves note out.
        peer_->run("create table " + qualified("t") +
                   " (id serial primary key, name text, note text default 'dflt', score int, ratio float8, "
                   "flag bool, doc jsonb, emb vector(3))");
        peer_->run("create table " + qualified("log") + " (msg text default 'none')");
        // Explicit ids do not advance t_id_seq, so the first insert made by putdb gets id 1.
        peer_->run("insert into " + qualified("t") +
                   " (id, name, score) values (7, 'seven', 70), (8, 'eight', 80)");
        // The program's connection opens only after the tables exist.
        connect_db();
    }

    // Rows of t as the program's connection sees them, "id:name:note:score" joined by blanks.
    std::string rows(const std::string& table = "t") {
        // Using vdb::db's cursor shows uncommitted writes. After commitdb it reopens the
        // connection.
        Cursor cursor = vdb::db.get_cursor();
        // ident() quotes the table name, and text() appends raw SQL.
        cursor.execute(Statement("select * from ").ident(table).text(" order by 1"));
        std::string out;
        // fetchone() returns null once the rows are exhausted.
        for (Value row = cursor.fetchone(); !row.is_null(); row = cursor.fetchone()) {
            if (!out.empty()) out += " ";
            if (table == "t") {
                out += row["id"].str() + ":" + row["name"].str() + ":" + row["note"].str() + ":" +
                       row["score"].str();
            } else {
                out += row["msg"].str();
            }
        }
        return out;
    }
};

// Raw condition text with no parameters.
Statement condition(const std::string& text) { return Statement(text); }

// What `body` prints on standard output.
std::string printed_by(const std::function<void()>& body) {
    CaptureStdout out;
    body();
    return out.text();
}

TEST_F(PutDb, EachStatementShapeWritesAndReturns) {
    struct Case {
        const char* label;
        const char* oper;
        DbFields fields;
        Statement condition;
        const char* result;  // repr
        const char* after;   // rows of t
    };
    // Examples from the cases: a null note is left out, so the default 'dflt' appears.
    // insert-not-exist on id 7 returns None and writes nothing. UPDATE-UNSAFE returns 0 even when
    // a row changed. In the percent case 'e%s%' and '$1' stay literal in the SQL, so only score=70
    // matches, and row 7 gets note '%s'.
    const Case cases[] = {
        {"insert, a null field is no column",
         "INSERT",
         {{"name", "x"}, {"note", Value()}, {"score", 3}},
         {},
         "1",
         "1:x:dflt:3 7:seven:dflt:70 8:eight:dflt:80"},
        {"insert-not-exist, row exists",
         "INSERT-NOT-EXIST",
         {{"id", 7}, {"name", "x"}},
         {},
         "None",
         "7:seven:dflt:70 8:eight:dflt:80"},
        {"insert-not-exist, no row",
         "INSERT-NOT-EXIST",
         {{"id", 9}, {"name", "x"}},
         {},
         "9",
         "7:seven:dflt:70 8:eight:dflt:80 9:x:dflt:None"},
        {"insert-update, row exists",
         "INSERT-UPDATE",
         {{"id", 7}, {"name", "x"}},
         {},
         "7",
         "7:x:dflt:70 8:eight:dflt:80"},
        {"insert-update, no row",
         "INSERT-UPDATE",
         {{"id", 9}, {"name", "x"}},
         {},
         "9",
         "7:seven:dflt:70 8:eight:dflt:80 9:x:dflt:None"},
        {"update by key",
         "UPDATE",
         {{"id", 8}, {"name", "x"}, {"note", Value()}},
         {},
         "8",
         "7:seven:dflt:70 8:x:dflt:80"},
        {"update by condition",
         "UPDATE-UNSAFE",
         {{"name", "x"}, {"score", 3}},
         condition("id>7"),
         "0",
         "7:seven:dflt:70 8:x:dflt:3"},
        {"update by condition with a parameter",
         "UPDATE-UNSAFE",
         {{"score", 1}},
         Statement("name=").param("seven"),
         "0",
         "7:seven:dflt:1 8:eight:dflt:80"},
        {"percent signs and $1 in the condition stay literal",
         "UPDATE-UNSAFE",
         {{"note", "%s"}},
         Statement("name like 'e%s%' or note = '$1' or score=").param(70),
         "0",
         "7:seven:%s:70 8:eight:dflt:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The arguments are table, operation, condition, fields, key name and key type, with test
        // mode off by default.
        const Value result = putdb("t", c.oper, c.condition, c.fields, kId, kInt);
        EXPECT_EQ(result.repr(), c.result);
        EXPECT_EQ(rows(), c.after);
        connect_db();  // drops what the case wrote
        // The sequence is reset with is_called false, so the next nextval gives 1 and every insert
        // case can expect id 1.
        vdb::db.get_cursor().execute(Statement("select setval('t_id_seq', 1, false)"));
        vdb::db.commit();
    }
}

TEST_F(PutDb, TestModePrintsTheStatementAndWritesNothing) {
    veltrosan::set_terminal_width(200);
    struct Case {
        const char* label;
        const char* oper;
        DbFields fields;
        Statement condition;
        std::optional<std::string> primary, primarytype;
        const char* result;
        const char* printed;
    };
    // In test mode an insert returns 0 for an integer key and 'test' for a uuid or text key, while
    // an update by key returns the key. insert-update on existing row 7 prints an update, so
    // existence is still checked. Condition parameters come after the field values in the tuple.
    const Case cases[] = {
        {"insert with an integer key",
         "INSERT",
         {{"name", "x"}, {"note", Value()}, {"score", 3}},
         {},
         kId,
         kInt,
         "0",
         "insert into \"t\" (\"name\",\"score\") values (%s,%s) returning \"id\", ('x', 3)"},
        {"insert with a uuid key",
         "INSERT",
         {{"name", "x"}},
         {},
         kId,
         "uuid",
         "'test'",
         "insert into \"t\" (\"name\") values (%s) returning \"id\", ('x')"},
        {"insert with a text key",
         "INSERT",
         {{"name", "x"}},
         {},
         kId,
         "str",
         "'test'",
         "insert into \"t\" (\"name\") values (%s) returning \"id\", ('x')"},
        {"update by key sets the key too",
         "UPDATE",
         {{"id", 7}, {"name", "x"}},
         {},
         kId,
         kInt,
         "7",
         "update \"t\" set \"id\"=%s, \"name\"=%s where \"id\"=%s, (7, 'x', 7)"},
        {"insert-update of an existing row",
         "INSERT-UPDATE",
         {{"id", 7}, {"name", "x"}},
         {},
         kId,
         kInt,
         "7",
         "update \"t\" set \"id\"=%s, \"name\"=%s where \"id\"=%s, (7, 'x', 7)"},
        {"insert-not-exist of a new row",
         "INSERT-NOT-EXIST",
         {{"id", 9}, {"name", "x"}},
         {},
         kId,
         kInt,
         "0",
         "insert into \"t\" (\"id\",\"name\") values (%s,%s) returning \"id\", (9, 'x')"},
        {"update by condition",
         "UPDATE-UNSAFE",
         {{"name", "x"}, {"score", 3}},
         condition("id>5"),
         kId,
         kInt,
         "0",
         "update \"t\" set \"name\"=%s,\"score\"=%s where id>5, ('x', 3)"},
        {"condition parameters follow the fields",
         "UPDATE-UNSAFE",
         {{"name", "x"}, {"score", 3}},
         Statement("name=").param("y"),
         kId,
         kInt,
         "0",
         "update \"t\" set \"name\"=%s,\"score\"=%s where name=%s, ('x', 3, 'y')"},
        {"json, vector and boolean values",
         "INSERT",
         {{"doc", JsonParam{Value::map({{"a", 1}})}}, {"emb", Value::list({1.0, 2.0, 3.0})}, {"flag", true}},
         {},
         kId,
         kInt,
         "0",
         "insert into \"t\" (\"doc\",\"emb\",\"flag\") values (%s,%s,%s) returning \"id\", "
         "({'a': 1}, [1.0, 2.0, 3.0], True)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Value result;
        const std::string printed = printed_by(
            [&] { result = putdb("t", c.oper, c.condition, c.fields, c.primary, c.primarytype, true); });
        EXPECT_EQ(result.repr(), c.result);
        EXPECT_EQ(printed, std::string("SQL:\n    ") + c.printed + "\n");  // wrapping drops the end blank
    }
    veltrosan::printplus(0);  // level 0 shows at the lowest verbosity too
    EXPECT_NE(printed_by([] {
                  putdb("t", "INSERT", {}, {{"name", "x"}}, kId, kInt, true);
              }).find("SQL:"),
              std::string::npos);
    veltrosan::printplus(4);
    EXPECT_EQ(rows(), "7:seven:dflt:70 8:eight:dflt:80");
    // A nextval of 1 proves that no printed insert consumed the sequence.
    EXPECT_EQ(peer_->value("select nextval('" + schema_ + ".t_id_seq')"), "1") << "no insert ran";
}

// For an existing row the existence check alone decides the result: nothing is printed and null is
// returned.
TEST_F(PutDb, TestModeStillAsksWhetherTheRowExists) {
    Value result = 0;
    EXPECT_EQ(printed_by([&] {
                  result = putdb("t", "INSERT-NOT-EXIST", {}, {{"id", 7}, {"name", "x"}}, kId, kInt, true);
              }),
              "");
    EXPECT_TRUE(result.is_null());
}

// peer_ keeps seeing the old count and score until commitdb, while putdb's own connection already
// holds the changes.
TEST_F(PutDb, RowsStayInvisibleToOthersUntilCommitdb) {
    const std::string count = "select count(*) from " + qualified("t");
    EXPECT_EQ(putdb("t", "INSERT", {}, {{"name", "new"}}, kId, kInt).repr(), "1");
    EXPECT_EQ(putdb("t", "UPDATE", {}, {{"id", 7}, {"score", 0}}, kId, kInt).repr(), "7");
    EXPECT_EQ(peer_->value(count), "2");
    EXPECT_EQ(peer_->value("select score from " + qualified("t") + " where id = 7"), "70");
    commitdb();
    EXPECT_EQ(peer_->value(count), "3");
    EXPECT_EQ(peer_->value("select score from " + qualified("t") + " where id = 7"), "0");
    EXPECT_FALSE(vdb::db.connected()) << "commitdb closes the connection";
    EXPECT_EQ(rows(), "1:new:dflt:None 7:seven:dflt:0 8:eight:dflt:80") << "the next cursor reopens it";
}

// JsonParam marks doc for the jsonb column, and the plain list is written to the vector column.
// jsonb hands the keys back as a, b instead of the order they were written in.
TEST_F(PutDb, VectorAndJsonValuesRoundTrip) {
    const Value doc = Value::map({{"b", Value::list({true, Value(), "x"})}, {"a", 1.5}});
    const Value id = putdb("t", "INSERT", {},
                           {{"emb", Value::list({0.5, -1.25, 3.0})}, {"doc", JsonParam{doc}}}, kId, kInt);
    Cursor cursor = vdb::db.get_cursor();
    cursor.execute(Statement("select emb, doc from t where id = ").param(id));
    EXPECT_EQ(cursor.fetchone().repr(),
              "{'emb': [0.5, -1.25, 3.0], 'doc': {'a': 1.5, 'b': [True, None, 'x']}}");
}

// true becomes 1 in an int column and false becomes 0.0 in a float column, while the bool column
// keeps True.
TEST_F(PutDb, BooleansReachIntegerAndFloatColumnsAsOneAndZero) {
    const Value id = putdb("t", "INSERT", {}, {{"score", true}, {"ratio", false}, {"flag", true}}, kId, kInt);
    Cursor cursor = vdb::db.get_cursor();
    cursor.execute(Statement("select score, ratio, flag from t where id = ").param(id));
    EXPECT_EQ(cursor.fetchone().repr(), "{'score': 1, 'ratio': 0.0, 'flag': True}");
}

TEST_F(PutDb, InsertWithoutValuesTakesTheColumnDefaults) {
    // An insert whose fields are all null, or that has no fields at all, writes a row of defaults
    // and still returns the next id: 1, then 2.
    EXPECT_EQ(putdb("t", "INSERT", {}, {{"name", Value()}}, kId, kInt).repr(), "1");
    EXPECT_EQ(putdb("t", "INSERT", {}, {}, kId, kInt).repr(), "2");
    EXPECT_EQ(rows(), "1:None:dflt:None 2:None:dflt:None 7:seven:dflt:70 8:eight:dflt:80");
}

TEST_F(PutDb, InsertIntoATableWithoutKeyReturnsZero) {
    // Without a key name nothing can be returned, so the result is 0. The insert with no fields
    // takes msg's default 'none'.
    EXPECT_EQ(putdb("log", "INSERT", {}, {{"msg", "hello"}}, kNone, kNone).repr(), "0");
    EXPECT_EQ(putdb("log", "INSERT", {}, {}, kNone, kNone).repr(), "0");
    EXPECT_EQ(rows("log"), "hello none");
}

TEST_F(PutDb, NamesWithCapitalsAndQuotesAreQuoted) {
    // Capitals, a space and embedded quotes only work if every name is quoted.
    peer_->run("create table " + qualified("Odd \"Table\"") +
               " (\"Key\" serial primary key, \"Se lect\" text)");
    const std::optional<std::string> key = "Key";
    EXPECT_EQ(putdb("Odd \"Table\"", "INSERT", {}, {{"Se lect", "v"}}, key, kInt).repr(), "1");
    // Key 1 exists by now, so insert-update rewrites its text to "w".
    EXPECT_EQ(putdb("Odd \"Table\"", "INSERT-UPDATE", {}, {{"Key", 1}, {"Se lect", "w"}}, key, kInt).repr(),
              "1");
    commitdb();
    EXPECT_EQ(peer_->value("select \"Se lect\" from " + qualified("Odd \"Table\"")), "w");
}

TEST_F(PutDb, WritesThatNeedAKeyOrAConditionAreRefused) {
    struct Case {
        const char* label;
        const char* oper;
        DbFields fields;
        Statement condition;
        std::optional<std::string> primary;
        const char* detail;
    };
    // A null key is refused just like a missing one. Only INSERT and UPDATE-UNSAFE work without a
    // key.
    const std::string no_key = "Table t without given primary key can only INSERT or UPDATE-UNSAFE!";
    const Case cases[] = {
        {"update without the key", "UPDATE", {{"name", "x"}}, {}, kId, no_key.c_str()},
        {"update with a null key", "UPDATE", {{"id", Value()}, {"name", "x"}}, {}, kId, no_key.c_str()},
        {"insert-update with a null key",
         "INSERT-UPDATE",
         {{"id", Value()}, {"name", "x"}},
         {},
         kId,
         no_key.c_str()},
        {"insert-not-exist with a null key",
         "INSERT-NOT-EXIST",
         {{"id", Value()}, {"name", "x"}},
         {},
         kId,
         no_key.c_str()},
        {"insert-update on a table without key", "INSERT-UPDATE", {{"name", "x"}}, {}, kNone, no_key.c_str()},
        {"update by an empty condition",
         "UPDATE-UNSAFE",
         {{"name", "x"}},
         {},
         kId,
         "Table t UPDATE-UNSAFE without condition would update every row!"},
        {"update by a blank condition",
         "UPDATE-UNSAFE",
         {{"name", "x"}},
         condition("  "),
         kId,
         "Table t UPDATE-UNSAFE without condition would update every row!"},
        {"update by condition with nothing to set",
         "UPDATE-UNSAFE",
         {{"name", Value()}},
         condition("id=7"),
         kId,
         "Table t UPDATE-UNSAFE without fields to set!"},
    };
    // Test mode refuses with the same code and detail, so the checks run before anything is
    // printed.
    for (const bool testsql : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (testsql ? " (test mode)" : ""));
            const auto failure =
                failure_of([&] { putdb("t", c.oper, c.condition, c.fields, c.primary, kInt, testsql); });
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->code, 14);
            EXPECT_EQ(failure->detail, c.detail);
        }
    }
    // No refused call changed t.
    EXPECT_EQ(rows(), "7:seven:dflt:70 8:eight:dflt:80");
}

TEST_F(PutDb, AnUnknownOperationWritesNothing) {
    // An operation name putdb does not know returns null and raises no failure.
    EXPECT_TRUE(putdb("t", "DELETE", {}, {{"id", 7}}, kId, kInt).is_null());
    EXPECT_EQ(rows(), "7:seven:dflt:70 8:eight:dflt:80");
}

}  // namespace
