/*
 * Wraps one libpq connection and runs the program's statements on it. DatabaseManager::connect
 * turns a configuration map into a PGconn, scrubs secrets from any failure message, then sets
 * UTF-8, creates the schema, sets the search path, looks up the vector type's oid and commits.
 * Cursor::execute renders a Statement with $n placeholders, sends each parameter as text, opens a
 * transaction when none is open, and keeps the result; fetchone turns each cell into a Value by
 * the column's type oid. Connection::pending records uncommitted changes, and a FATAL notice sets
 * Connection::ending. get_cursor and commit check for a lost connection first, and a loss with
 * pending changes ends the run with code 16.
 */
#include "db/database.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console/error.hpp"
#include "core/json.hpp"
#include "core/numtext.hpp"

namespace veltrosan::db {

// The open connection and what the manager knows about it.
class Connection {
public:
    // Takes ownership of `pg`, which finish() frees, so copying is deleted to keep it from being
    // freed twice.
    explicit Connection(PGconn* pg) : pg_(pg) {}
    ~Connection() { finish(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* pg() const { return pg_; }
    bool closed() const { return pg_ == nullptr; }
    // Can be called more than once; pending is cleared because closing the connection drops
    // whatever was not committed.
    void finish() {
        if (pg_ != nullptr) PQfinish(pg_);
        pg_ = nullptr;
        pending = false;
    }
    // Reads whatever the server sent while the connection was idle. A server process that ends
    // sends a FATAL message before it closes the socket, so either one shows the connection lost
    // before a statement is sent.
    bool lost() {
        if (closed()) return false;
        // Reads at most twice, stopping as soon as a read fails or the status leaves
        // CONNECTION_OK.
        for (int i = 0; i < 2 && PQstatus(pg_) == CONNECTION_OK; ++i) {
            if (PQconsumeInput(pg_) == 0) break;
        }
        PQisBusy(pg_);  // hands an unsolicited message to the notice receiver
        return ending || PQstatus(pg_) == CONNECTION_BAD;
    }

    // Oid of the vector type, looked up by connect(); 0 until then, which cell_value treats as no
    // vector type.
    Oid vector_oid = 0;
    bool pending = false;  // changes made since the last commit
    bool ending = false;   // the server announced that it ends this session

private:
    PGconn* pg_;
};

namespace {

// Text put in place of every secret in a connection error message.
const std::string kScrambled = "+++++SCRAMBLED+++++";

// Type numbers fixed by PostgreSQL's catalog.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kJson = 114, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700, kJsonb = 3802;

// Deleter so a ResultPtr clears its PGresult on every exit path, including the throwing ones.
struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// Ends the run through failexit with code 16 and the "DB connection error: " prefix; it never
// returns.
[[noreturn]] void connection_error(const std::string& detail) {
    failexit(16, "DB connection error: " + detail);
}

// Removes trailing whitespace, such as the newline that libpq messages end with.
std::string trim_end(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The server's own words for a failed result, else the connection's last message.
std::string error_of(PGconn* pg, const PGresult* r) {
    if (r != nullptr) {
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        if (primary != nullptr && *primary != '\0') return primary;
    }
    return trim_end(PQerrorMessage(pg));
}

// The search resumes after the inserted text, so a replacement that contains `what` cannot loop;
// "pw=pw" with secret "pw" becomes "+++++SCRAMBLED+++++=+++++SCRAMBLED+++++".
void replace_all(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Removes secrets from a connection error. A connection string that libpq cannot parse may be
// quoted piecemeal in its message ("missing "=" after "..."" quotes any word of it, a password
// included), so then every quoted piece longer than one character goes as well.
std::string scrub(std::string message, std::vector<std::string> secrets, bool hide_quoted) {
    // Longest first: the whole connection string is replaced before the password inside it, which
    // could otherwise split it and leave the rest of the string readable.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) replace_all(message, secret, kScrambled);
    if (hide_quoted) {
        std::string out;
        std::size_t pos = 0;
        // Copies the text up to and including each opening quote and then replaces the quoted
        // content. An unmatched final quote and everything after it are kept as they are.
        for (std::size_t open = message.find('"'); open != std::string::npos; open = message.find('"', pos)) {
            const std::size_t close = message.find('"', open + 1);
            if (close == std::string::npos) break;
            out.append(message, pos, open + 1 - pos);
            // Content of zero or one character is kept, so `missing "=" after "secret"` becomes
            // `missing "=" after "+++++SCRAMBLED+++++"`.
            out += close - open - 1 > 1 ? kScrambled : message.substr(open + 1, close - open - 1);
            out += '"';
            pos = close + 1;
        }
        out.append(message, pos);
        message = std::move(out);
    }
    return message;
}

// libpq takes C strings, so a NUL would silently cut the text short; it is refused instead.
void check_sql_text(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) {
        throw std::invalid_argument(std::string(what) + " must not contain a NUL character");
    }
}

// PQescapeIdentifier returns the name in double quotes, with inner quotes doubled. On failure it
// returns null and leaves the reason in the connection's error message; its result must be freed
// with PQfreemem.
std::string quote_identifier(PGconn* pg, const std::string& name) {
    if (name.empty()) throw std::invalid_argument("an SQL identifier must not be empty");
    check_sql_text(name, "an SQL identifier");
    char* quoted = PQescapeIdentifier(pg, name.data(), name.size());
    if (quoted == nullptr) throw std::invalid_argument(trim_end(PQerrorMessage(pg)));
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
}

// Float text that PostgreSQL's float and vector input both read back exactly.
std::string float_text(double x) {
    // PostgreSQL's spellings for the values that format_float is not given.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return format_float(x);
}

// Text form of a parameter as sent; empty for SQL null.
std::optional<std::string> param_text(const Param& param) {
    // A JsonParam is always dumped as JSON, whatever kind its value is.
    if (const auto* wrapped = std::get_if<JsonParam>(&param)) return json::dump(wrapped->value);
    const Value& v = std::get<Value>(param);
    switch (v.kind()) {
        case Value::Kind::Null:
            return std::nullopt;
        case Value::Kind::Bool:
            return v.as_bool() ? "1" : "0";
        case Value::Kind::Int:
            return std::to_string(v.as_int());
        case Value::Kind::Float:
            return float_text(v.as_float());
        case Value::Kind::Text:
            check_sql_text(v.as_text(), "a text parameter");
            return v.as_text();
        // Example: [1, 2.5] gives "[1,2.5]"; an empty list gives "[]". Since out.size() > 1 only
        // after an element has been written, no comma comes before the first one.
        case Value::Kind::List: {
            std::string out = "[";
            for (const Value& item : v.as_list()) {
                if (!item.is_number()) {
                    throw std::invalid_argument(
                        "a list parameter must hold numbers only; other lists go as JSON");
                }
                if (out.size() > 1) out += ',';
                out += item.is_int() ? std::to_string(item.as_int()) : float_text(item.as_float());
            }
            return out + "]";
        }
        case Value::Kind::Map:
            throw std::invalid_argument("a map parameter must go as JSON");
    }
    throw std::logic_error("unknown value kind");
}

// The whole text must be consumed. Empty text, trailing characters or a value beyond int64 give
// nullopt.
std::optional<std::int64_t> int_of(std::string_view text) {
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// from_chars accepts the infinity and NaN spellings in any letter case, so PostgreSQL's Infinity,
// -Infinity and NaN read back as doubles.
double double_of(std::string_view text) {
    double out = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size()) return out;
    throw std::runtime_error("unreadable number from the database: " + std::string(text));
}

// pgvector writes float4 elements; each is read as that float and widened exactly.
Value vector_of(std::string_view text) {
    // "[]" gives an empty list. "[1,2.5]" splits at commas into 1.0 and 2.5, and an empty element
    // such as the first one in "[,1]" throws.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        throw std::runtime_error("unreadable vector from the database");
    }
    Value out = Value::list();
    text = text.substr(1, text.size() - 2);
    while (!text.empty()) {
        const std::size_t comma = std::min(text.find(','), text.size());
        float element = 0.0f;
        const std::string_view item = text.substr(0, comma);
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), element);
        if (ec != std::errc() || end != item.data() + item.size()) {
            throw std::runtime_error("unreadable vector from the database");
        }
        out.push_back(static_cast<double>(element));
        // The min covers the last element, which has no comma after it.
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    return out;
}

// The type oid picks the conversion. For integers and oid, a value that does not fit int64 falls
// back to a double.
Value cell_value(std::string_view text, Oid type, Oid vector_oid) {
    switch (type) {
        case kBool:
            return text == "t";
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
            if (auto i = int_of(text)) return *i;
            return double_of(text);
        case kFloat4:
        case kFloat8:
            return double_of(text);
        // Only text of digits and minus signs is tried as an integer: "42" gives 42; "12.50" gives
        // 12.5; "99999999999999999999" overflows int64 and so becomes a double.
        case kNumeric:
            if (text.find_first_not_of("-0123456789") == std::string_view::npos) {
                if (auto i = int_of(text)) return *i;
            }
            return double_of(text);
        case kJson:
        case kJsonb:
            return json::parse(text);
        default:
            // The check on 0 keeps an unknown type from matching before connect() has set
            // vector_oid.
            if (type == vector_oid && vector_oid != 0) return vector_of(text);
            return std::string(text);
    }
}

// PQresultStatus of a null result is PGRES_FATAL_ERROR, so a result libpq could not create counts
// as a failure too.
bool ok(const PGresult* r) {
    const ExecStatusType status = PQresultStatus(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A failed statement on a connection that went away while holding changes loses them: that must
// never pass as an ordinary statement error.
[[noreturn]] void statement_failed(Connection& c, const PGresult* r) {
    // When the connection is gone and changes were pending, those changes are lost, so the run
    // ends with code 16 instead of throwing.
    if (PQstatus(c.pg()) == CONNECTION_BAD && c.pending) {
        connection_error("connection lost with uncommitted changes");
    }
    throw std::runtime_error(error_of(c.pg(), r));
}

// Notices are not shown; a FATAL one marks the connection as ending.
void notice_receiver(void* arg, const PGresult* r) {
    // The non-localized severity is used so the check does not depend on the server's message
    // language.
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr &&
        (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
        static_cast<Connection*>(arg)->ending = true;
    }
}

}  // namespace

// ---- Statement ----

Statement& Statement::text(std::string_view sql) {
    pieces_.push_back({Piece::Kind::Text, std::string(sql)});
    return *this;
}

Statement& Statement::ident(std::string_view name) {
    pieces_.push_back({Piece::Kind::Identifier, std::string(name)});
    return *this;
}

Statement& Statement::param(Param value) {
    // The placeholder piece and its value are pushed together, which keeps the n-th parameter
    // piece and params_[n-1] in step.
    pieces_.push_back({Piece::Kind::Parameter, {}});
    params_.push_back(std::move(value));
    return *this;
}

Statement& Statement::append(const Statement& other) {
    // The other statement's pieces and params both go after this one's, so its placeholders number
    // on from ours.
    pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
    params_.insert(params_.end(), other.params_.begin(), other.params_.end());
    return *this;
}

// Any identifier or parameter makes the statement non-blank; a statement with no pieces is blank.
bool Statement::blank() const {
    return std::all_of(pieces_.begin(), pieces_.end(), [](const Piece& p) {
        return p.kind == Piece::Kind::Text && p.text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    });
}

const Value& param_value(const Param& param) {
    if (const auto* json = std::get_if<JsonParam>(&param)) return json->value;
    return std::get<Value>(param);
}

std::string param_repr(const Param& param) { return param_value(param).repr(); }

// ---- Cursor ----

Cursor::Cursor(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

namespace {

// The statement text with identifiers quoted and each parameter written by `placeholder`.
template <typename Placeholder>
std::string render(PGconn* pg, const std::vector<Statement::Piece>& pieces, Placeholder placeholder) {
    // Placeholders are numbered from 1 in piece order, matching the order of params_.
    std::string out;
    int number = 0;
    for (const auto& piece : pieces) {
        switch (piece.kind) {
            case Statement::Piece::Kind::Text:
                check_sql_text(piece.text, "SQL text");
                out += piece.text;
                break;
            case Statement::Piece::Kind::Identifier:
                out += quote_identifier(pg, piece.text);
                break;
            case Statement::Piece::Kind::Parameter:
                out += placeholder(++number);
                break;
        }
    }
    return out;
}

PGconn* open_pg(const std::shared_ptr<Connection>& connection) {
    // Also refuses a cursor whose connection connect() or close() has finished since the cursor
    // was made.
    if (!connection || connection->closed()) throw std::logic_error("the database connection is closed");
    return connection->pg();
}

}  // namespace

std::string Cursor::display(const Statement& statement) const {
    return render(open_pg(connection_), statement.pieces(), [](int) { return std::string("%s"); });
}

void Cursor::execute(const Statement& statement) {
    PGconn* pg = open_pg(connection_);
    const std::string sql =
        render(pg, statement.pieces(), [](int n) { return std::string("$").append(std::to_string(n)); });
    // `values` points into `texts`, so `texts` must stay unchanged until PQexecParams returns; a
    // null pointer sends SQL null.
    std::vector<std::optional<std::string>> texts;
    texts.reserve(statement.params().size());
    for (const Param& p : statement.params()) texts.push_back(param_text(p));
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);

    // The old result is dropped first, so after a failure fetchone returns null instead of stale
    // rows.
    result_.reset();
    next_row_ = 0;
    // Outside a transaction a BEGIN comes first, so every statement stays uncommitted until
    // commit().
    if (PQtransactionStatus(pg) == PQTRANS_IDLE) {
        ResultPtr begin(PQexec(pg, "BEGIN"));
        if (!ok(begin.get())) statement_failed(*connection_, begin.get());
    }
    // Null type oids let the server infer each parameter's type; result format 0 asks for text,
    // which cell_value parses.
    ResultPtr r(PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
    if (!ok(r.get())) statement_failed(*connection_, r.get());
    const std::string_view tag = PQcmdStatus(r.get());
    // Every command tag other than SELECT or SHOW counts as a change ("INSERT 0 1", "CREATE
    // SCHEMA", also "SET"), so a loss before commit is treated as losing data.
    if (!tag.starts_with("SELECT") && !tag.starts_with("SHOW")) connection_->pending = true;
    // The PGresult goes into a shared_ptr with PQclear as deleter, so copies of the cursor share
    // the result.
    result_ = std::shared_ptr<void>(r.release(), [](void* p) { PQclear(static_cast<PGresult*>(p)); });
}

Value Cursor::fetchone() {
    auto* r = static_cast<const PGresult*>(result_.get());
    // Returns null when nothing has run or every row has been read; next_row_ only grows until the
    // next execute.
    if (r == nullptr || next_row_ >= PQntuples(r)) return Value();
    const int row = next_row_++;
    Value out = Value::map();
    Map& m = out.as_map();
    const Oid vector_oid = connection_->vector_oid;
    for (int col = 0; col < PQnfields(r); ++col) {
        if (PQgetisnull(r, row, col)) {
            m.set(PQfname(r, col), Value());
        } else {
            const std::string_view text(PQgetvalue(r, row, col),
                                        static_cast<std::size_t>(PQgetlength(r, row, col)));
            m.set(PQfname(r, col), cell_value(text, PQftype(r, col), vector_oid));
        }
    }
    return out;
}

// ---- DatabaseManager ----

DatabaseManager::DatabaseManager() = default;
DatabaseManager::~DatabaseManager() = default;

void DatabaseManager::connect(const Value& configdb) {
    if (!configdb.is_map()) throw std::invalid_argument("the database configuration must be a map");
    // `params` is a copy, and the keys erased below leave configdb_ whole, so a reconnect sees
    // schema and connection_string again.
    Map params = configdb.as_map();
    configdb_ = Value(Map(params));
    const Value schema = params.contains("schema") ? params.at("schema") : Value("veltrosan");
    params.erase("schema");
    const Value conn_string = params.contains("connection_string") ? params.at("connection_string") : Value();
    params.erase("connection_string");

    // Old cursors share the old Connection; once it is finished, their execute throws through
    // open_pg instead of using a freed PGconn.
    if (connection_) connection_->finish();
    connection_.reset();

    // What a message must never show: the connection string and every password.
    std::vector<std::string> secrets;
    bool unparsed = false;
    PGconn* pg = nullptr;
    if (conn_string.is_text() && !conn_string.as_text().empty()) {
        const std::string& cs = conn_string.as_text();
        secrets.push_back(cs);
        char* parse_error = nullptr;
        // PQconninfoParse returns null for a string it cannot parse; libpq's later message may
        // then quote parts of the string, which is why `unparsed` turns on hiding quoted text.
        PQconninfoOption* options = PQconninfoParse(cs.c_str(), &parse_error);
        if (options == nullptr) {
            unparsed = true;
        } else {
            for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
                if (std::string_view(o->keyword) == "password" && o->val != nullptr)
                    secrets.push_back(o->val);
            }
            PQconninfoFree(options);
        }
        PQfreemem(parse_error);
        // The connection is tried even after a parse failure, so the user sees libpq's own
        // explanation.
        pg = PQconnectdb(cs.c_str());
    } else {
        std::vector<std::string> keys, values;
        for (const auto& [key, value] : params) {
            if (value.is_null()) continue;
            keys.push_back(key);
            values.push_back(value.str());
            if (key == "password") secrets.push_back(values.back());
        }
        std::vector<const char*> k, v;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            k.push_back(keys[i].c_str());
            v.push_back(values[i].c_str());
        }
        k.push_back(nullptr);
        v.push_back(nullptr);
        // expand_dbname 0: a dbname value is taken as a name and never read as a connection
        // string.
        pg = PQconnectdbParams(k.data(), v.data(), 0);
    }
    if (pg == nullptr) connection_error("out of memory");
    if (PQstatus(pg) != CONNECTION_OK) {
        // The message is copied before PQfinish, which frees the buffer it lives in.
        std::string message = trim_end(PQerrorMessage(pg));
        PQfinish(pg);
        connection_error(scrub(std::move(message), std::move(secrets), unparsed));
    }
    connection_ = std::make_shared<Connection>(pg);
    // The receiver gets a raw pointer to the Connection, which stays valid for as long as
    // connection_ holds that Connection.
    PQsetNoticeReceiver(pg, notice_receiver, connection_.get());

    try {
        // Texts are UTF-8 throughout the program, whatever the database's own encoding.
        if (PQsetClientEncoding(pg, "UTF8") != 0) throw std::runtime_error(error_of(pg, nullptr));
        if (!schema.is_text()) throw std::invalid_argument("the schema must be a text");
        // These statements open a transaction through execute; the commit below makes the schema
        // and search path stick, and a failure leaves them uncommitted.
        get_cursor().execute(Statement("create schema if not exists ").ident(schema.as_text()));
        get_cursor().execute(
            Statement("set search_path to ").ident(schema.as_text()).text(", veltrosan, public"));
        Cursor cursor = get_cursor();
        cursor.execute(Statement("select to_regtype('vector')::oid as oid"));
        const Value oid = cursor.fetchone()["oid"];
        // to_regtype gives null when no vector type exists, for example when the extension is not
        // installed.
        if (oid.is_null()) throw std::runtime_error("vector type not found in the database");
        connection_->vector_oid = static_cast<Oid>(oid.as_int());
        commit();
    } catch (const std::exception& e) {
        // Closing rolls back, so a schema made above is not kept.
        std::string message = e.what();
        connection_->finish();
        connection_.reset();
        connection_error(scrub(std::move(message), std::move(secrets), false));
    }
}

Cursor DatabaseManager::get_cursor() {
    if (!connection_) throw std::logic_error("no database connection: connect was never called");
    if (connection_->closed()) {
        // Reopening goes back through connect, so a failure there ends the run with code 16.
        connect(configdb_);
    } else if (connection_->lost()) {
        if (connection_->pending) connection_error("connection lost with uncommitted changes");
        connect(configdb_);
    }
    return Cursor(connection_);
}

void DatabaseManager::commit() {
    if (!connection_) throw std::logic_error("no database connection: connect was never called");
    if (connection_->closed()) throw std::logic_error("commit on a closed database connection");
    if (connection_->lost()) {
        if (connection_->pending) connection_error("connection lost with uncommitted changes");
        throw std::logic_error("commit on a lost database connection");
    }
    PGconn* pg = connection_->pg();
    // With no transaction open there is nothing to commit.
    if (PQtransactionStatus(pg) == PQTRANS_IDLE) return;
    ResultPtr r(PQexec(pg, "COMMIT"));
    if (!ok(r.get())) statement_failed(*connection_, r.get());
    // Pending is cleared before the tag is checked: a rolled-back transaction has lost its changes
    // either way.
    connection_->pending = false;
    // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK rather than an
    // error.
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK") {
        throw std::runtime_error("the transaction had failed, so the commit rolled it back");
    }
}

void DatabaseManager::close() {
    // connection_ itself is kept, so get_cursor sees a closed connection and reconnects with
    // configdb_.
    if (connection_) connection_->finish();
}

bool DatabaseManager::connected() const { return connection_ && !connection_->closed(); }

DatabaseManager db;

}  // namespace veltrosan::db
