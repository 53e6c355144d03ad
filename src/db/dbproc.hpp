// Table writes of the rule language's change blocks: one row statement built from a table, an
// operation and prepared field values, run on the shared connection or printed in test mode, and
// the commit that ends the database work.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "db/database.hpp"

namespace veltrosan::db {

// Field values of one table write, in the order the statement lists the columns. A null value
// leaves its column out of the statement. Names come from the table definitions only.
using DbFields = std::vector<std::pair<std::string, Param>>;

// Writes one row of `table` and returns the primary-key value of the row written.
//   oper: "INSERT", "INSERT-NOT-EXIST" (nothing written and null returned when a row with the given
//     primary-key value exists), "INSERT-UPDATE" (an update when it exists), "UPDATE" (by the
//     given primary-key value) or "UPDATE-UNSAFE" (the rows the condition selects; returns 0).
//     Another text writes nothing and returns null.
//   condition: for "UPDATE-UNSAFE" only. Its text is written after " where " as it stands, so it
//     must come from the configuration and never from data; each value computed for it is a
//     param(). An empty condition is refused (code 14), so no write ever updates every row.
//   primary, primarytype: the table's primary-key column and its type word, both empty when the
//     table has none. A null primary-key value counts as not given.
//   testsql: prints "SQL: " and the statement with its parameters (at every verbosity) instead of
//     running it, and returns "test" (a "str" or "uuid" key) or 0 for a new row; the existence
//     query of "INSERT-NOT-EXIST" and "INSERT-UPDATE" still runs.
// Table and column names are quoted; every value is a bound parameter. An INSERT without values
// inserts the column defaults; one into a table without a primary key returns 0. Refusals end the
// run with code 14; database errors throw.
Value putdb(const std::string& table, const std::string& oper, const Statement& condition,
            const DbFields& fields, const std::optional<std::string>& primary,
            const std::optional<std::string>& primarytype, bool testsql = false);

// Commits what the writes left in the shared connection's transaction, then closes the connection.
void commitdb();

}  // namespace veltrosan::db
