// The program's one PostgreSQL connection (libpq): opening it with its schema and search path, one
// implicit transaction that only commit() makes permanent, and cursors that run statements with
// bound parameters and return rows as ordered maps of Values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace veltrosan::db {

// A map or list sent as its JSON text, for json and jsonb columns.
struct JsonParam {
    Value value;
};

// One statement parameter. A plain Value goes in text form: null as SQL null, a boolean as 1 or 0
// (which boolean, integer, float and numeric columns all read), numbers in decimal, a list of
// numbers in the vector form [1.0,2.5]. A map, or a list holding anything but numbers, must be a
// JsonParam.
using Param = std::variant<Value, JsonParam>;

// A statement put together from SQL text, identifiers and parameters. Only param() adds a
// placeholder, so no text, whatever it holds, can add one or shift the numbering. The text comes
// from this program or, for the conditions of row statements, from the configuration, never from
// data; identifiers are checked and quoted when the statement is rendered on a connection.
class Statement {
public:
    Statement() = default;
    explicit Statement(std::string_view sql) { text(sql); }

    Statement& text(std::string_view sql);
    Statement& ident(std::string_view name);
    Statement& param(Param value);
    Statement& append(const Statement& other);

    // True when the statement holds nothing but blanks.
    bool blank() const;
    const std::vector<Param>& params() const { return params_; }

    struct Piece {
        enum class Kind { Text, Identifier, Parameter } kind;
        std::string text;
    };
    const std::vector<Piece>& pieces() const { return pieces_; }

private:
    std::vector<Piece> pieces_;
    std::vector<Param> params_;
};

// The value a parameter carries, whether it is sent as JSON or not.
const Value& param_value(const Param& param);

// Text form of a parameter as it is shown to a user: the quoted form of its value.
std::string param_repr(const Param& param);

class Connection;

// Runs statements on the connection it came from. Rows are maps from column name to value, in the
// column order of the result, with values read by column type: boolean, integers, floats, numeric
// (an integer when it has no fraction), json and jsonb parsed, vector as a list of floats, null;
// every other type as its text.
class Cursor {
public:
    // Runs the statement in the connection's open transaction, beginning one when none is open. A
    // statement the database refuses throws std::runtime_error; a connection lost while it holds
    // uncommitted changes ends the run with code 16.
    void execute(const Statement& statement);
    // The next row of the last result, or null after the last one.
    Value fetchone();
    // The statement as a user reads it: identifiers quoted, every parameter shown as %s.
    std::string display(const Statement& statement) const;

private:
    friend class DatabaseManager;
    explicit Cursor(std::shared_ptr<Connection> connection);

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<void> result_;  // the last PGresult
    int next_row_ = 0;
};

// Holds the connection. The program uses the one instance `db`; it has no connection until
// connect() is called, and never opens a first one by itself.
class DatabaseManager {
public:
    DatabaseManager();
    ~DatabaseManager();
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    // Opens a new connection from a configuration map: `schema` (default "veltrosan") is created
    // when missing and put first on the search path ("<schema>", veltrosan, public);
    // `connection_string`, when it is a non-empty text, is the libpq connection string and every
    // other key is ignored; otherwise every other key is a libpq keyword with its value as text
    // (null values are left out). Then the vector type is looked up and everything committed. A
    // previous connection is closed first. Any failure ends the run with code 16 ("DB connection
    // error: ..."), with the connection string and the password scrubbed from the message, and
    // leaves nothing committed. The caller's map is not changed.
    void connect(const Value& configdb);

    // A new cursor. A closed connection, or one found lost, is opened again with the configuration
    // of the last connect() first; a lost connection that held uncommitted changes ends the run
    // with code 16 instead. Throws std::logic_error when connect() was never called.
    Cursor get_cursor();

    // Commits the open transaction. Throws std::logic_error without a connection or on a closed
    // one, std::runtime_error when the database refuses the commit (also when an earlier failed
    // statement turned it into a rollback); a connection lost with uncommitted changes ends the
    // run with code 16.
    void commit();

    // Closes the connection, dropping what is not committed; the manager remembers that it had
    // one, so the next get_cursor() opens it again. Does nothing without a connection.
    void close();

    bool connected() const;  // a connection is open (it may still turn out to be lost)

private:
    std::shared_ptr<Connection> connection_;
    Value configdb_;  // shallow copy of the last connect()'s configuration, for reopening
};

// The process-wide connection manager.
extern DatabaseManager db;

}  // namespace veltrosan::db
