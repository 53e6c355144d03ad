// Shared pieces of the database tests: the test server named by VELTROSAN_TEST_PG (test.sh starts
// a throwaway one), a second plain connection that prepares tables and looks at what the program's
// connection left behind, and a fixture that gives every test a schema of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"

typedef struct pg_conn PGconn;

namespace veltrosan::testing {

// A second connection in autocommit mode; statement errors fail by exception.
class SqlSession {
public:
    explicit SqlSession(const std::string& conninfo);
    ~SqlSession();
    SqlSession(const SqlSession&) = delete;
    SqlSession& operator=(const SqlSession&) = delete;

    void run(const std::string& sql, const std::vector<std::string>& params = {});
    // First column of the first row; empty for no row or null.
    std::optional<std::string> value(const std::string& sql, const std::vector<std::string>& params = {});

private:
    PGconn* pg_;
};

// A name written as a quoted SQL identifier.
std::string sql_identifier(const std::string& name);

// The connection info of the test database, or empty when there is none.
std::string test_conninfo();
std::string novector_conninfo();
// Keyword form of a connection info: one map entry per keyword, the port as an integer.
Value conninfo_keywords(const std::string& conninfo);
// Ends the server process behind the program's connection and waits until it is gone.
void kill_backend(SqlSession& peer, std::int64_t pid);

// Skips the test when there is no test database, and fails it in CI. Each test gets a schema of its
// own (dropped afterwards, with the program's connection closed first), so tests run in parallel.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Connects the shared manager with the test's own schema.
    void connect_db();
    // A table of the test's schema as written in SQL.
    std::string qualified(const std::string& table) const;

    std::string conninfo_;
    std::string schema_;
    std::optional<SqlSession> peer_;
};

bool in_ci();
std::string no_database_message(const char* variable);

}  // namespace veltrosan::testing

// Skips the current test (from a test body or SetUp) when `conninfo` is empty; in CI fails it.
#define REQUIRE_DATABASE(conninfo, variable)                                                              \
    if ((conninfo).empty()) {                                                                             \
        if (::veltrosan::testing::in_ci()) FAIL() << ::veltrosan::testing::no_database_message(variable); \
        GTEST_SKIP() << ::veltrosan::testing::no_database_message(variable);                              \
    }
