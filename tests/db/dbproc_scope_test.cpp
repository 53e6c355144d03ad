// The database scope of change blocks against the test server: rows written, read and committed at
// the end of a run, nothing kept after a failure, and call data that never changes a statement.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "config/aux.hpp"
#include "console/printplus.hpp"
#include "db/dbproc.hpp"
#include "db_test_helpers.hpp"
#include "rules/equation.hpp"
#include "support/failexit.hpp"
#include "vector_server_helpers.hpp"

using veltrosan::Value;
using veltrosan::db::execdbchange;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::DbTest;
using veltrosan::testing::failure_of;
namespace rules = veltrosan::rules;
namespace vdb = veltrosan::db;

namespace {

// What call data may hold: quotes of both kinds, statement ends, comment marks, placeholders.
const char* const kCustomer = "O'Brien\"; update calls set state='pwned'; --";
// Both strings are compared byte for byte with what comes back from the database, so editing
// either one changes the expected columns in InsertsUpdatesReadsAndCommits and
// CallDataChangesNoStatement.
const char* const kTranscript = "Robert'); DROP TABLE calls; -- /* $1 %s */ ' OR '1'='1";

// Each test gets a fresh calls table, an empty equation store, a config that points at the test
// server, and the call data in datastruct_. Change blocks go through run(), and results are read
// back through peer_, which is a second connection that only sees committed rows.
class DbScope : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skipped base setup (no server) or a failed one leaves peer_ unusable, so the table is
        // not created.
        if (IsSkipped() || HasFatalFailure()) return;
        // emb is vector(2) because tables_ types it "vector2" and the loopback embeddings answer
        // holds two numbers.
        peer_->run("create table " + qualified("calls") +
                   " (id serial primary key, uuid uuid, customer text, transcript text, state text default "
                   "'new', score int, doc jsonb, emb vector(2))");
        // `:name` targets such as callid, same and n land in this store, and the tests read them
        // back with rules::equation().
        rules::putequation(Value::map(), true);
        config_ = Value::map({{"connection_string", conninfo_}, {"schema", schema_}});
        // The top-level customer and transcript copies serve {$customer} and {$transcript}. meta
        // is a map so that it reaches the jsonb column doc.
        datastruct_ = Value::map({{"call", Value::map({{"uuid", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                                                       {"customer", kCustomer},
                                                       {"transcript", kTranscript},
                                                       {"meta", Value::map({{"lang", "pt"}})}})},
                                  {"customer", kCustomer},
                                  {"transcript", kTranscript},
                                  {"out", Value::map()}});
    }

    void run(const Value& block, bool testsql = false) {
        // "RUN" is the name that prefixes error details, as in "RUN.embeddings must be a map". out
        // is the one section listed here, and the first test writes into it with $out.transcript.
        execdbchange("RUN", config_, tables_, block, datastruct_, Value::list({"out"}), testsql);
    }

    std::string column(const std::string& name, const std::string& where = "true") {
        // Absent results read as "None", so column("count(*)") gives "0" on an empty table and a
        // null column gives "None".
        return peer_->value("select " + name + "::text from " + qualified("calls") + " where " + where)
            .value_or("None");
    }
    std::string count() { return column("count(*)"); }

    Value config_;
    // Column name to type. "int|primary" makes id the key, so `[]` inserts return an id and `[=]`
    // updates by it. "vector2" is also the key the embeddings test looks up in its config section.
    Value tables_ = Value::map({{"calls", Value::map({{"id", "int|primary"},
                                                      {"uuid", "uuid"},
                                                      {"customer", "str"},
                                                      {"transcript", "str"},
                                                      {"state", "str"},
                                                      {"score", "int"},
                                                      {"doc", "json"},
                                                      {"emb", "vector2"}})}});
    Value datastruct_;
};

// Inserts a row from the call data: its key goes to the store under "callid".
Value insert_call() {
    // Each "{$call.x}" is filled from datastruct_. doc receives the meta map and is stored as
    // jsonb.
    return Value::map({{"$db.calls[]:callid", Value::map({{"uuid", "{$call.uuid}"},
                                                          {"customer", "{$call.customer}"},
                                                          {"transcript", "{$call.transcript}"},
                                                          {"doc", "{$call.meta}"},
                                                          {"score", 1}})}});
}

TEST_F(DbScope, InsertsUpdatesReadsAndCommits) {
    // The second map runs after the insert, so {.callid} is 1. `[=]` updates by key and returns 1
    // into same. The UNSAFE condition passes {$customer} as a value and sets score 2. n still
    // receives 0, the result an UPDATE-UNSAFE gives.
    const Value block =
        Value::list({insert_call(),
                     Value::map({{"$db.calls[=]:same", Value::map({{"id", "{.callid}"}, {"state", "open"}})},
                                 {"$db.calls[UNSAFE:customer={$customer}]:n", Value::map({{"score", 2}})},
                                 // Reads see the run's own writes.
                                 {"state", "{$db.calls.state[id={.callid}]}"},
                                 {"$out.transcript", "{$db.calls.transcript[id={.callid}]}"}})});
    ASSERT_FALSE(failure_of([&] { run(block); }));

    // The fresh table's serial starts at 1, so the inserted row is id 1.
    EXPECT_EQ(rules::equation().at("callid"), Value(1));
    EXPECT_EQ(rules::equation().at("same"), Value(1));
    EXPECT_EQ(rules::equation().at("n"), Value(0));
    EXPECT_EQ(rules::equation().at("state"), Value("open"));
    EXPECT_EQ(datastruct_.at("out").at("transcript"), Value(kTranscript));
    // These checks treat a closed connection after the run as the sign that the run committed.
    EXPECT_FALSE(vdb::db.connected()) << "the scope ends with commitdb";
    // Committed: another connection sees the row, every text exactly as the call data holds it.
    EXPECT_EQ(column("uuid"), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(column("customer"), kCustomer);
    EXPECT_EQ(column("transcript"), kTranscript);
    // "open" comes from the `[=]` update and 2 from the UNSAFE update, so both updates reached the
    // same row.
    EXPECT_EQ(column("state || ':' || score"), "open:2");
    EXPECT_EQ(column("doc"), "{\"lang\": \"pt\"}");
}

TEST_F(DbScope, AFailureCommitsNothing) {
    struct Case {
        const char* label;
        Value entry;
    };
    // The cases fail in different ways: an unknown field, a condition made only of call data, and
    // a column the server itself rejects.
    const Case cases[] = {
        {"a refused write", Value::map({{"$db.calls[]", Value::map({{"nosuch", 1}})}})},
        {"a refused read", Value::map({{"x", "{$db.calls.state[{$customer}]}"}})},
        {"a statement the database refuses", Value::map({{"x", "{$db.calls.state[nosuch=1]}"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        bool failed = false;
        // A failure can surface either as a recorded failure or as a runtime_error, and both
        // count.
        try {
            failed = failure_of([&] { run(Value::list({insert_call(), c.entry})); }).has_value();
        } catch (const std::runtime_error&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(vdb::db.connected());
        // A count of 0 proves the insert that ran before the failing entry was not committed.
        EXPECT_EQ(count(), "0");
    }
}

// The real fatal exit ends the process in the middle of the run: its writes are gone with it.
TEST_F(DbScope, AFatalExitOfTheProcessCommitsNothing) {
    const Value block =
        Value::list({insert_call(), Value::map({{"$db.calls[]", Value::map({{"nosuch", 1}})}})});
    // Anything still buffered would be printed twice, once by the child and once by the parent.
    std::fflush(stdout);
    // The child takes the real fatal exit path, not the one failure_of intercepts.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child's messages go to /dev/null so they do not mix into the test output.
        std::freopen("/dev/null", "w", stdout);
        run(block);
        std::_Exit(0);  // not reached: the refused write ends the process with code 14
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED rules out a signal, so the check below sees the process exit code, 14.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 14);
    // The child's connection died with it before any commit, so its insert left no row.
    EXPECT_EQ(count(), "0");
}

TEST_F(DbScope, CallDataChangesNoStatement) {
    // An explicit id of 100 leaves the serial untouched, so insert_call still gets id 1.
    peer_->run("insert into " + qualified("calls") + " (id, customer, state) values (100, 'victim', 'keep')");
    // Both hostile texts go into the condition as values. Only row 1 holds exactly those texts, so
    // it alone becomes "matched". found matches row 1 by transcript. none compares customer with
    // the transcript text, matches nothing, and gives null.
    const Value block = Value::list(
        {insert_call(), Value::map({{"$db.calls[UNSAFE:customer={$customer} AND transcript={$transcript}]",
                                     Value::map({{"state", "matched"}})},
                                    {"found", "{$db.calls.id[transcript={$transcript}]}"},
                                    {"none", "{$db.calls.id[customer={$transcript}]}"}})});
    ASSERT_FALSE(failure_of([&] { run(block); }));
    EXPECT_EQ(rules::equation().at("found"), Value(1));
    EXPECT_TRUE(rules::equation().at("none").is_null());
    EXPECT_EQ(column("state", "id = 100"), "keep");
    EXPECT_EQ(column("state", "id = 1"), "matched");
    EXPECT_EQ(column("customer", "id = 1"), kCustomer);
    // Two rows remain, row 100 and row 1, so the call data neither dropped nor added a row.
    EXPECT_EQ(count(), "2");

    // Data as a whole condition would be SQL: it is refused before any statement.
    const auto failure = failure_of([&] {
        // Here the placeholder would form the entire condition, so the run is refused with code
        // 14.
        run(Value::map({{"$db.calls[UNSAFE:{$transcript}]", Value::map({{"state", "x"}})}}));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 14);
    // Both states are unchanged by the refused run.
    EXPECT_EQ(column("string_agg(state, ',' order by id)"), "matched,keep");
}

TEST_F(DbScope, EmbeddingsSectionServesVectorFields) {
    // One answer carries a single two-number embedding, which matches vector(2).
    veltrosan::testing::LoopbackServer server(
        veltrosan::testing::answer(200, R"({"embeddings": [[0.25, -0.5]]})"));
    // The section is keyed by the column type name; base_url sends the request to the loopback
    // server.
    config_.as_map().set(
        "embeddings",
        Value::map(
            {{"vector2", Value::map({{"mode", "ollama"}, {"model", "m"}, {"base_url", server.url()}})}}));
    // emb receives text, and its vector2 type makes the run ask the server for an embedding.
    const Value block = Value::map({{"$db.calls[]", Value::map({{"emb", "{$call.transcript}"}})}});
    // The section is neither passed to the connection nor changed, so the same map serves again.
    ASSERT_FALSE(failure_of([&] { run(block); }));
    ASSERT_FALSE(failure_of([&] { run(block); }));
    EXPECT_EQ(column("string_agg(emb::text, ' ')"), "[0.25,-0.5] [0.25,-0.5]");
    EXPECT_EQ(config_.at("embeddings").at("vector2").at("mode"), Value("ollama"));
    // Each run makes exactly one request.
    ASSERT_EQ(server.requests().size(), 2u);

    // A string in place of the map fails with code 2 before any write.
    config_.as_map().set("embeddings", "vector2");
    const auto failure = failure_of([&] { run(block); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 2);
    EXPECT_EQ(failure->detail, "RUN.embeddings must be a map");
}

TEST_F(DbScope, TestModeShowsTheStatementsAndWritesNothing) {
    // The width keeps the long insert on one line, so find() can match it whole.
    veltrosan::set_terminal_width(400);
    CaptureStdout out;
    run(insert_call(), true);
    const std::string printed = out.text();
    EXPECT_NE(printed.find("SQL:"), std::string::npos);
    EXPECT_NE(printed.find("insert into \"calls\" (\"uuid\",\"customer\",\"transcript\",\"doc\",\"score\")"),
              std::string::npos)
        << printed;
    // In test mode an insert with an integer key returns 0 and runs nothing, so the table stays
    // empty.
    EXPECT_EQ(rules::equation().at("callid"), Value(0));
    EXPECT_EQ(count(), "0");
}

// The settings come from a YAML file whose secrets stand in the keys file, as everywhere else.
TEST_F(DbScope, SettingsWithKeysFromTheKeysFile) {
    // The test connection string is split into host, port, dbname, user and password.
    const Value keywords = veltrosan::testing::conninfo_keywords(conninfo_);
    veltrosan::testing::TempDir dir;
    // The password appears only in keys.yaml. work.yaml refers to it as $key:dbpassword, which
    // readyaml resolves from the keys map passed to it.
    dir.write("keys.yaml", "dbpassword: '" + keywords.at("password").str() + "'\n");
    dir.write("work.yaml",
              "database:\n"
              "  host: " +
                  keywords.at("host").str() +
                  "\n"
                  "  port: " +
                  keywords.at("port").str() +
                  "\n"
                  "  dbname: " +
                  keywords.at("dbname").str() +
                  "\n"
                  "  user: " +
                  keywords.at("user").str() +
                  "\n"
                  "  password: $key:dbpassword\n"
                  "  schema: " +
                  schema_ +
                  "\n"
                  "tables:\n"
                  "  calls:\n"
                  "    id: int|primary\n"
                  "    uuid: uuid\n"
                  "    state: str\n"
                  "changes:\n"
                  "  $db.calls[*]:callid:\n"
                  "    id: 7\n"
                  "    uuid: '{$call.uuid}'\n"
                  "  $db.calls[UNSAFE:uuid={$uuid}]:\n"
                  "    state: done\n"
                  "  laststate: '{$db.calls.state[id={.callid}]}'\n");
    // keys must be read first, because reading work needs them.
    const auto [keys_ok, keys] = veltrosan::config::readyaml(dir.file("keys"));
    ASSERT_TRUE(keys_ok);
    const auto [ok, work] = veltrosan::config::readyaml(dir.file("work"), keys);
    ASSERT_TRUE(ok) << work.str();
    // {$uuid} in the UNSAFE condition is read from the top level, so the call's uuid is copied
    // there.
    datastruct_.as_map().set("uuid", datastruct_.at("call").at("uuid"));
    ASSERT_FALSE(failure_of([&] {
        // The database section serves as config and tables and changes come from the file. The
        // empty list names no sections to write.
        execdbchange("WORK", work.at("database"), work.at("tables"), work.at("changes"), datastruct_,
                     Value::list());
    }));
    EXPECT_EQ(rules::equation().at("laststate"), Value("done"));
    // Row 7 was written by the first entry, then set to done through the uuid condition.
    EXPECT_EQ(column("id || ':' || state"), "7:done");
}

}  // namespace
