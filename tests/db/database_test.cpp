/*
 * Exercises the shared database manager against the test server: how a connection config is read,
 * which schema lands on the search path, how connection errors are worded, what happens when the
 * server process is killed, and how rows and parameters cross into and out of SQL. Most tests use
 * the DbTest fixture, which gives each test its own schema plus a second plain session, peer_,
 * that prepares tables and inspects what the program's connection left behind. The manager is one
 * global, so each test connects it itself and the fixture closes it afterwards. first_value reads
 * single values through it.
 */
#include "db/database.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "db_test_helpers.hpp"
#include "support/failexit.hpp"

using veltrosan::Value;
using veltrosan::db::Cursor;
using veltrosan::db::DatabaseManager;
using veltrosan::db::JsonParam;
using veltrosan::db::Statement;
using veltrosan::testing::conninfo_keywords;
using veltrosan::testing::DbTest;
using veltrosan::testing::failure_of;
using veltrosan::testing::kill_backend;
using veltrosan::testing::novector_conninfo;
using veltrosan::testing::sql_identifier;
using veltrosan::testing::SqlSession;
namespace vdb = veltrosan::db;

namespace {

// First column of the first row a statement gives on the shared connection.
Value first_value(const std::string& sql) {
    // Taken from the global manager; the close-then-cursor test shows this also reopens a
    // connection that was closed, with its earlier config.
    Cursor cursor = vdb::db.get_cursor();
    cursor.execute(Statement(sql));
    Value row = cursor.fetchone();
    // A fetched row is a map from column name to value, or null when no row came back; the null is
    // handed on instead of reading an empty map. For a one-column select such as pg_backend_pid(),
    // begin() is that column.
    return row.is_null() ? row : row.as_map().begin()->second;
}

// Server process id of the manager's current connection; a different value after a close or kill
// proves a new connection was opened.
std::int64_t backend_pid() { return first_value("select pg_backend_pid()").as_int(); }

class Connect : public DbTest {};

TEST_F(Connect, ConnectionStringOrKeywordsOpenTheSameDatabase) {
    struct Case {
        const char* label;
        Value config;
    };
    // One map entry per keyword of the test connection string, so these cases reach the same
    // server without any connection_string.
    Value keywords = conninfo_keywords(conninfo_);
    // Port 1 and a missing dbname would fail if they were used, so a successful connect proves the
    // connection_string wins and the other keys are ignored.
    Value with_junk = Value::map({{"connection_string", conninfo_}, {"port", 1}, {"dbname", "nosuch"}});
    // Each variant is a deep copy so that its edit does not reach the keywords map or the other
    // cases.
    Value empty_string = keywords.deepcopy();
    empty_string["connection_string"] = "";
    Value null_string = keywords.deepcopy();
    null_string["connection_string"] = Value();
    Value with_null_key = keywords.deepcopy();
    with_null_key["sslmode"] = Value();  // a null value is left out, not sent as "None"
    const Case cases[] = {
        {"string with other keys, which are ignored", with_junk},
        {"keywords, the port an integer", keywords},
        {"empty string, so keywords", empty_string},
        {"null string, so keywords", null_string},
        {"a null keyword value is left out", with_null_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Adding the schema to this copy keeps the case table unchanged between iterations.
        Value config = c.config;
        config["schema"] = schema_;
        // Snapshot of the map handed to connect, compared afterwards to prove connect neither adds
        // nor removes keys.
        const std::string before = config.repr();
        vdb::db.connect(config);
        // The given schema comes first, then veltrosan, then public.
        EXPECT_EQ(first_value("show search_path").str(), schema_ + ", veltrosan, public");
        EXPECT_EQ(first_value("select current_database()").str(), "veltrosan_test");
        EXPECT_EQ(config.repr(), before) << "the caller's map must keep its keys";
    }
}

TEST_F(Connect, WithoutSchemaUsesVeltrosanTwiceOnThePath) {
    vdb::db.connect(Value::map({{"connection_string", conninfo_}}));
    EXPECT_EQ(first_value("show search_path").str(), "veltrosan, veltrosan, public");
    // Through the peer session: the veltrosan schema exists exactly once even though it is named
    // twice on the path.
    EXPECT_EQ(peer_->value("select count(*) from pg_namespace where nspname = 'veltrosan'"), "1");
}

TEST_F(Connect, SchemaNamesKeepTheirLettersBlanksAndQuotes) {
    // One name has capitals and blanks, the other a double quote; both must reach the catalog
    // letter for letter, so the manager has to quote them as identifiers.
    for (const std::string& name : {schema_ + " Mixed Case", schema_ + "_we\"ird"}) {
        SCOPED_TRACE(name);
        vdb::db.connect(Value::map({{"connection_string", conninfo_}, {"schema", name}}));
        Cursor cursor = vdb::db.get_cursor();
        cursor.execute(Statement("create table made_here (x int)"));
        // Committed so the peer session, on its own connection, can see the new table.
        vdb::db.commit();
        // The catalog lookup takes the schema name as a parameter, so the comparison is against
        // the exact text, not a folded or unquoted form.
        EXPECT_EQ(
            peer_->value("select count(*) from pg_class c join pg_namespace n on n.oid = c.relnamespace "
                         "where c.relname = 'made_here' and n.nspname = $1",
                         {name}),
            "1");
        EXPECT_EQ(first_value("select (current_schemas(false))[1]").str(), name);
        // Closed before the drop so the program's connection holds nothing in the schema;
        // sql_identifier doubles the embedded quote.
        vdb::db.close();
        peer_->run("drop schema " + sql_identifier(name) + " cascade");
    }
}

TEST_F(Connect, DatabaseWithoutVectorEndsWithCode16AndKeepsNoSchema) {
    const std::string novector = novector_conninfo();
    // Skips, or fails in CI, when the second server is not configured.
    REQUIRE_DATABASE(novector, "VELTROSAN_TEST_PG_NOVECTOR");
    // failure_of catches the program's exit and reports its code and detail instead of ending the
    // test run.
    const auto failure = failure_of([&] {
        vdb::db.connect(Value::map({{"connection_string", novector}, {"schema", schema_ + "_left"}}));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 16);
    EXPECT_EQ(failure->detail, "DB connection error: vector type not found in the database");
    // A fresh session on that server shows the schema the failed connect named was not left
    // behind.
    SqlSession other(novector);
    EXPECT_EQ(other.value("select count(*) from pg_namespace where nspname = $1", {schema_ + "_left"}), "0");
}

TEST_F(Connect, ErrorsNeverShowThePasswordOrTheConnectionString) {
    Value wrong_password = conninfo_keywords(conninfo_);
    wrong_password["password"] = "Wr0ngPassw0rd";
    struct Case {
        const char* label;
        Value config;
        const char* secret;
        const char* kept;  // part of the library's message that must survive
    };
    // Each case pairs a secret that must not appear with a piece of the library's wording that
    // must survive the scrubbing.
    const Case cases[] = {
        {"password with a blank, unquoted",
         Value::map({{"connection_string", "host=127.0.0.1 password=Sup3r Secr3t"}}), "Secr3t",
         "in connection info string"},
        {"unparsable address quoting the whole string",
         Value::map({{"connection_string", "postgresql://someone:Sup3rSecr3t@[::1"}}), "Sup3rSecr3t", "IPv6"},
        {"refused port", Value::map({{"connection_string", "host=127.0.0.1 port=1 password=Sup3rSecr3t"}}),
         "Sup3rSecr3t", "Connection refused"},
        {"bad option value", Value::map({{"host", "127.0.0.1"}, {"port", "x1"}, {"password", "Sup3rSecr3t"}}),
         "Sup3rSecr3t", "port"},
        {"wrong password", wrong_password, "Wr0ngPassw0rd", "password authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto failure = failure_of([&] { vdb::db.connect(c.config); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, 16);
        EXPECT_TRUE(failure->detail.starts_with("DB connection error: ")) << failure->detail;
        EXPECT_EQ(failure->detail.find(c.secret), std::string::npos) << failure->detail;
        EXPECT_NE(failure->detail.find(c.kept), std::string::npos) << failure->detail;
        // Beyond the secret alone, the whole connection string must not be echoed; keyword configs
        // have none to check.
        if (c.config.contains("connection_string")) {
            EXPECT_EQ(failure->detail.find(c.config["connection_string"].as_text()), std::string::npos);
        }
    }
}

TEST_F(Connect, CloseThenCursorReopensWithTheSameSchema) {
    // Connects, closes twice, and then backend_pid's get_cursor must open a new server process
    // with the same schema.
    connect_db();
    const std::int64_t first = backend_pid();
    vdb::db.close();
    vdb::db.close();  // a second close does nothing
    EXPECT_NE(backend_pid(), first);
    EXPECT_EQ(first_value("show search_path").str(), schema_ + ", veltrosan, public");
}

// A manager that never connected has no config to reopen with, so cursor and commit both throw
// logic_error.
TEST(Manager, NeverConnectedOrClosedRefusesCursorAndCommit) {
    DatabaseManager fresh;
    fresh.close();  // nothing to close
    EXPECT_THROW(fresh.get_cursor(), std::logic_error);
    EXPECT_THROW(fresh.commit(), std::logic_error);
}

// Unlike get_cursor after a close, commit never reopens a connection.
TEST_F(Connect, CommitOnAClosedConnectionFails) {
    connect_db();
    vdb::db.close();
    EXPECT_THROW(vdb::db.commit(), std::logic_error);
}

class Lost : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skipped or failed base SetUp may leave peer_ empty, so nothing further is run.
        if (IsSkipped() || HasFatalFailure()) return;
        // Created by the peer in the test's schema, which the program's connection then finds
        // through its search path as plain t.
        peer_->run("create table " + qualified("t") + " (x int)");
        connect_db();
    }
};

TEST_F(Lost, WithUncommittedChangesEndsWithCode16) {
    // Three ways of noticing the lost server; each must end with code 16 and the same message.
    for (const char* noticed_by : {"next cursor", "commit", "next statement"}) {
        SCOPED_TRACE(noticed_by);
        // Reconnects each round, since the previous round's connection was killed.
        connect_db();
        Cursor cursor = vdb::db.get_cursor();
        cursor.execute(Statement("insert into t values (1)"));
        // Killed while the first insert is still uncommitted, so the lost work cannot be silently
        // dropped.
        kill_backend(*peer_, backend_pid());
        // The steps run in order inside one lambda and the first one that notices the loss ends
        // it; for "next statement" only the second insert is reached.
        const auto failure = failure_of([&] {
            if (noticed_by == std::string("next cursor")) vdb::db.get_cursor();
            if (noticed_by == std::string("commit")) vdb::db.commit();
            cursor.execute(Statement("insert into t values (2)"));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, 16);
        EXPECT_EQ(failure->detail, "DB connection error: connection lost with uncommitted changes");
    }
}

TEST_F(Lost, WithNothingPendingReopensQuietly) {
    // A plain read leaves nothing uncommitted, so the kill below must be survived quietly on the
    // next cursor.
    EXPECT_EQ(first_value("select count(*) from t").as_int(), 0);
    const std::int64_t first = backend_pid();
    kill_backend(*peer_, first);
    EXPECT_NE(backend_pid(), first);
    EXPECT_EQ(first_value("show search_path").str(), schema_ + ", veltrosan, public");
}

// After a statement error the manager must make commit throw rather than report success.
TEST_F(Lost, StatementErrorBeforeCommitIsNeverASilentRollback) {
    Cursor cursor = vdb::db.get_cursor();
    cursor.execute(Statement("insert into t values (1)"));
    EXPECT_THROW(cursor.execute(Statement("insert into t values ('not a number')")), std::runtime_error);
    EXPECT_THROW(vdb::db.commit(), std::runtime_error);
    // Zero rows proves the first insert was rolled back, not committed.
    EXPECT_EQ(peer_->value("select count(*) from " + qualified("t")), "0");
}

class Rows : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        connect_db();
    }
};

TEST_F(Rows, ValuesComeBackByColumnTypeInColumnOrder) {
    Cursor cursor = vdb::db.get_cursor();
    cursor.execute(Statement(
        "select true as b, 2::int2 as i2, 3 as i4, 9223372036854775807 as i8, 1.5::float4 as f4, "
        "0.1::float8 as f8, 'NaN'::float8 as fnan, 3::numeric as n_whole, 3.25::numeric as n_frac, "
        "'{\"z\": 1, \"a\": [true, null, 2.5, \"x\"]}'::json as js, '{\"z\": 1, \"a\": {}}'::jsonb as jb, "
        "'[1, 2.5, -3]'::vector as v, '[0.1]'::vector as v_inexact, null::int as nothing, 'text' as t, "
        "'2024-01-15'::date as d"));
    const Value row = cursor.fetchone();
    ASSERT_TRUE(row.is_map());
    // NaN never compares equal, so it is checked on its own and removed before the text comparison
    // of the rest.
    EXPECT_TRUE(std::isnan(row["fnan"].as_float()));
    row.as_map().erase("fnan");
    // json keeps the key order it was written in, while jsonb comes back as the server stores it,
    // with a before z; the float4 vector value 0.1 is widened to double, a whole numeric comes
    // back as an integer and the date as text.
    EXPECT_EQ(row.repr(),
              "{'b': True, 'i2': 2, 'i4': 3, 'i8': 9223372036854775807, 'f4': 1.5, 'f8': 0.1, 'n_whole': 3, "
              "'n_frac': 3.25, 'js': {'z': 1, 'a': [True, None, 2.5, 'x']}, 'jb': {'a': {}, 'z': 1}, "
              "'v': [1.0, 2.5, -3.0], 'v_inexact': [0.10000000149011612], 'nothing': None, 't': 'text', "
              "'d': '2024-01-15'}");
    // The statement yields one row, so the second fetch is null.
    EXPECT_TRUE(cursor.fetchone().is_null());
}

TEST_F(Rows, ParametersAreBoundNeverWrittenIntoTheText) {
    vdb::db.get_cursor().execute(
        Statement("create table p (b bool, i int, f float8, t text, v vector(2), j jsonb)"));
    // Would close a quoted literal and drop the table if it were spliced into the SQL text.
    const std::string hostile = "x'); drop table p; --";
    Statement insert("insert into p values (");
    insert.param(true)
        .text(",")
        .param(7)
        .text(",")
        .param(0.25)
        .text(",")
        .param(hostile)
        .text(",")
        .param(Value::list({1.5, 2}))
        .text(",")
        .param(JsonParam{Value::map({{"k", hostile}})})
        .text(")");
    Cursor cursor = vdb::db.get_cursor();
    // display shows a %s placeholder for each parameter, never the values themselves.
    EXPECT_EQ(cursor.display(insert), "insert into p values (%s,%s,%s,%s,%s,%s)");
    cursor.execute(insert);
    cursor.execute(Statement("select * from p"));
    // Both hostile texts come back verbatim and the select itself succeeds, so table p was never
    // dropped.
    EXPECT_EQ(cursor.fetchone().repr(),
              "{'b': True, 'i': 7, 'f': 0.25, 't': \"x'); drop table p; --\", 'v': [1.5, 2.0], "
              "'j': {'k': \"x'); drop table p; --\"}}");
}

TEST_F(Rows, TextThatCouldCutAStatementShortIsRefused) {
    Cursor cursor = vdb::db.get_cursor();
    const std::string nul("a\0b", 3);
    // A text parameter or identifier holding a NUL byte, an empty identifier, and a map or a list
    // of texts as plain parameters are each refused with invalid_argument.
    EXPECT_THROW(cursor.execute(Statement("select ").param(nul)), std::invalid_argument);
    EXPECT_THROW(cursor.execute(Statement("select 1 as ").ident(nul)), std::invalid_argument);
    EXPECT_THROW(cursor.execute(Statement("select 1 as ").ident("")), std::invalid_argument);
    EXPECT_THROW(cursor.execute(Statement("select ").param(Value::map({{"a", 1}}))), std::invalid_argument);
    EXPECT_THROW(cursor.execute(Statement("select ").param(Value::list({"a"}))), std::invalid_argument);
}

}  // namespace
