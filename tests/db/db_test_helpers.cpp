/*
 * Implements the database test helpers directly over libpq. SqlSession owns one autocommit PGconn
 * that serves as the peer; kill_backend uses it to terminate the program's server process and wait
 * until it is gone. DbTest reads the connection info from the environment, gives each test a
 * schema named from the process id and a counter, creates it in SetUp and drops it in TearDown
 * after closing the shared manager.
 */
#include "db_test_helpers.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "db/database.hpp"

namespace veltrosan::testing {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as empty, which REQUIRE_DATABASE treats as no database.
    return v ? v : "";
}

}  // namespace

std::string sql_identifier(const std::string& name) {
    std::string out = "\"";
    // Each double quote is doubled inside the surrounding quotes, so we"ird becomes "we""ird".
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

SqlSession::SqlSession(const std::string& conninfo) : pg_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(pg_) != CONNECTION_OK) {
        std::string message = PQerrorMessage(pg_);
        // The destructor never runs when a constructor throws, so the connection is freed here.
        PQfinish(pg_);
        throw std::runtime_error("test connection failed: " + message);
    }
    // Server notices, such as those from drop schema cascade, are discarded instead of printed by
    // libpq's default handler.
    PQsetNoticeProcessor(
        pg_, [](void*, const char*) {}, nullptr);
}

SqlSession::~SqlSession() { PQfinish(pg_); }

void SqlSession::run(const std::string& sql, const std::vector<std::string>& params) { value(sql, params); }

std::optional<std::string> SqlSession::value(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // Every parameter is sent as text with no declared type, which is why callers cast, as in
    // $1::int.
    PGresult* r = PQexecParams(pg_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::string message = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error("test statement failed: " + sql + ": " + message);
    }
    std::optional<std::string> out;
    // No row, no column or a null first field all give an empty optional.
    if (PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    return out;
}

std::string test_conninfo() { return env("VELTROSAN_TEST_PG"); }
std::string novector_conninfo() { return env("VELTROSAN_TEST_PG_NOVECTOR"); }

Value conninfo_keywords(const std::string& conninfo) {
    // Returns null when the string cannot be parsed.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr) throw std::runtime_error("unreadable test connection info");
    Value out = Value::map();
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // Keywords with no value are skipped, so only what the string set ends up in the map.
        if (o->val == nullptr) continue;
        const std::string key = o->keyword;
        // The port becomes an integer, so the keyword case also covers a numeric port.
        out[key] = key == "port" ? Value(std::stoi(o->val)) : Value(o->val);
    }
    PQconninfoFree(options);
    return out;
}

void kill_backend(SqlSession& peer, std::int64_t pid) {
    const std::string p = std::to_string(pid);
    peer.run("select pg_terminate_backend($1::int)", {p});
    // A process that ends does so in milliseconds, but a busy machine may keep it waiting: only one
    // that never ends reaches the limit, which fails the test instead of hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Polls every 10 ms until the process no longer shows in pg_stat_activity.
    while (peer.value("select count(*) from pg_stat_activity where pid = $1::int", {p}) != "0") {
        if (std::chrono::steady_clock::now() > limit)
            throw std::runtime_error("the server process did not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool in_ci() {
    const std::string ci = env("CI");
    // CI unset, empty, "false" or "0" counts as not running in CI.
    return !ci.empty() && ci != "false" && ci != "0";
}

std::string no_database_message(const char* variable) {
    return std::string("no test database: ") + variable +
           " is not set (scripts/test.sh starts a throwaway PostgreSQL server and sets it)";
}

void DbTest::SetUp() {
    conninfo_ = test_conninfo();
    REQUIRE_DATABASE(conninfo_, "VELTROSAN_TEST_PG");
    static int counter = 0;
    // A static counter plus the process id keeps names apart across tests and across parallel test
    // processes, for example vt_4242_3 for the third test of process 4242.
    schema_ = "vt_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    // Emplaced only after the skip check, so a skipped test has no peer and TearDown skips the
    // drop.
    peer_.emplace(conninfo_);
    peer_->run("create schema " + sql_identifier(schema_));
}

void DbTest::TearDown() {
    // Closed first so the program's connection holds nothing in the schema while cascade drops it
    // with every table the test made.
    db::db.close();
    if (peer_) peer_->run("drop schema if exists " + sql_identifier(schema_) + " cascade");
}

void DbTest::connect_db() {
    db::db.connect(Value::map({{"connection_string", conninfo_}, {"schema", schema_}}));
}

std::string DbTest::qualified(const std::string& table) const {
    return sql_identifier(schema_) + "." + sql_identifier(table);
}

}  // namespace veltrosan::testing
