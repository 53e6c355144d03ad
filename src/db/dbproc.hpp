// The rule language's database: table references and field values of change-block writes, the row
// statement they make on the shared connection (printed instead in test mode), field reads of
// equations, and the scope that runs change blocks with the database and commits their work.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "db/database.hpp"
#include "rules/tag.hpp"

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

// ---- Table definitions ----
//
// The table definitions map table name -> field name -> type text: a type word ("vector<N>",
// "uuid", "int", "float", "str", "json", "date", "auto" or any other word), optionally followed by
// "|primary" to mark the primary-key column. Only names that are plain identifiers (ASCII letters,
// digits and underscores, not starting with a digit) are ever used; null definitions define no
// table.

// A change-block key "$db.<table>[<op>]:<id>" read against the definitions in `data.dbtables`.
struct TableReference {
    std::string table;
    std::string oper;     // INSERT ([]), INSERT-NOT-EXIST ([+]), INSERT-UPDATE ([*]), UPDATE ([=]) or
                          // UPDATE-UNSAFE ([UNSAFE:<condition template>])
    Statement condition;  // the evaluated condition of UPDATE-UNSAFE; empty otherwise
    std::string id;       // the store entry that receives the write's result; empty when none
};

// Reads a table reference. A further "." part and a third ":" piece are ignored. Only
// UPDATE-UNSAFE evaluates anything: its template goes through valparts (stored under `key`); a
// whole "{equation}" must give a boolean and becomes TRUE or FALSE, any other template keeps its
// text with each embedded expression's text bound as a parameter. Refusals end the run with code
// 14: "<conf> with unrecognized <key>", "<conf> with <key> without [] for Table", "<conf> with
// unknown table <table>", "<conf>.<table>.<op> not recognized as condition", and for a table name
// that is no plain identifier or a whole condition that is no boolean.
TableReference getdbtable(const std::string& conf, const std::string& key, const rules::EvalData& data);

// The prepared values of one table write.
struct FieldValues {
    std::optional<std::string> primary;      // the last column marked "|primary", if any
    std::optional<std::string> primarytype;  // its type word
    DbFields fields;                         // in the order `stfields` first names them
};

// Evaluates the field map `stfields` (a map field -> expression, or a list of
// expressions under the empty name; a nested map or list adds its fields, a null expression none)
// with valcalculator and procstackset, then checks and converts every value by its field's type
// word: vector<N> takes a text (embedded by dovector with the type word) or a list of N floats,
// uuid and date a text, int an integer or boolean, float any number or boolean, str a text or a
// number or boolean (written as text), json a map or list (bound as JSON), auto anything (left
// out); other words take anything. The first refusal ends the run with code 14.
FieldValues getdbfields(const std::string& conf, const std::string& table, const Value& stfields,
                        const rules::EvalData& data);

// The field read behind an equation word "$<name>.<table>.<field>[<condition>]" (one "." before
// the bracket is allowed): the column of the first row that the condition selects, or null. "_"
// in the condition stands for a blank. The condition is evaluated as getdbtable evaluates an
// UPDATE-UNSAFE one, labelled "<conf>.<tag>" and stored under `name`. Refusals end the run with
// code 16: "<conf> with <word> must have 3 parameters", "<conf>.<tag> with Wrong condition None",
// "... with unexistent Table <table>", "... with unexistent Field <field> in Table <table>", and
// for names that are no plain identifiers, a whole condition that is no boolean or an empty
// condition. A statement the database refuses throws.
Value getdbval(const std::string& conf, const std::string& tag, const std::string& name,
               const rules::EvalData& data, const std::string& pc);

// ---- The database scope of change blocks ----

// Runs the change block `filec` (or a list of blocks) with the database: connects the shared
// manager with `config` (connect's keys; its "embeddings" section, if any, must be a map (code 2)
// and is registered with setvector under "<conf>.embeddings", not passed on), then executes the
// block against `datastruct` with the database source in place: "$db." entries write rows of the
// tables in `dbtables` and "$db.<table>.<field>[...]" words read them. When every block has
// finished, the writes are committed and the connection closed; a run that ends before (a failure
// exit, an exception) commits nothing. Neither `config` nor its embeddings section is changed.
void execdbchange(const std::string& conf, const Value& config, const Value& dbtables, const Value& filec,
                  const Value& datastruct, const Value& elechange, bool testsql = false);

}  // namespace veltrosan::db
