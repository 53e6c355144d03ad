// The rule language's side of the database: table references and field values of change-block
// writes, field reads of equations, and the scope that runs change blocks with the database.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "core/numtext.hpp"
#include "db/dbproc.hpp"
#include "db/vector.hpp"

namespace veltrosan::db {
namespace {

// Exit codes: 2 for configuration, 14 for write refusals, 16 for read refusals.
constexpr int kConfigError = 2;
constexpr int kWriteError = 14;
constexpr int kReadError = 16;
constexpr std::string_view kVectorWord = "vector";
constexpr std::string_view kUnsafe = "UNSAFE:";
constexpr std::string_view kEmbeddings = "embeddings";

// Every refusal goes through failexit with the detail text and never returns.
[[noreturn]] void refuse(int code, const std::string& detail) { failexit(code, Value(detail)); }

// Pieces of `text` at every `sep`, empty ones kept; after `max_splits` splits the rest is one piece.
std::vector<std::string> split(std::string_view text, char sep, std::size_t max_splits = std::string::npos) {
    // Example: split("a|b|c|d", '|', 2) gives ["a", "b", "c|d"]. The result always holds at least
    // one piece, even for an empty text, so callers may read front() or [0] without checking.
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = text.find(sep); at != std::string_view::npos && parts.size() < max_splits;
         at = text.find(sep, from)) {
        parts.emplace_back(text.substr(from, at - from));
        from = at + 1;
    }
    parts.emplace_back(text.substr(from));
    return parts;
}

// Names are quoted in statements anyway; taking only plain ones keeps every name a user reads in
// the definitions the very name the database sees.
bool plain_identifier(std::string_view name) {
    // The first character must be a letter or an underscore, and later ones may also be digits:
    // "_x1" passes, while "1x", "a-b" and "" fail.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Null when the definitions are no map or do not name the table.
const Value* definition_of(const Value& dbtables, const std::string& table) {
    return dbtables.is_map() ? dbtables.find(table) : nullptr;
}

const Value* type_text_of(const Value* definition, const std::string& field) {
    return definition != nullptr && definition->is_map() ? definition->find(field) : nullptr;
}

// A type text "<word>", "<word>|primary" or "<word>|primary|<ignored>"; nothing is trimmed.
struct FieldType {
    std::string word;
    bool primary = false;
};

// Example: "vector768|primary" gives word "vector768" with primary set. "int|primaryx" and "int
// |primary" are not primary, and "str | primary" gives the word "str " with a trailing space.
// parts[0] always exists.
FieldType field_type(const std::string& type_text) {
    const std::vector<std::string> parts = split(type_text, '|', 2);
    return {parts[0], parts.size() >= 2 && parts[1] == "primary"};
}

// The condition of a statement from a template. A whole "{equation}" must give a boolean, written
// TRUE or FALSE: any other value would be computed text, possibly call data, pasted into SQL. Any
// other template keeps its text, and each embedded expression's text is bound as a parameter.
Statement condition_of(const std::string& label, const std::string& var, const std::string& text,
                       const rules::EvalData& data, int code) {
    // The label and var only name the condition for valparts and its messages; data.lazy lets the
    // template use the same lazy words as other expressions.
    const rules::TemplateParts parts =
        rules::valparts(label, var, text, data.datastruct, rules::procstackset, data.lazy);
    if (parts.whole) {
        if (!parts.value.is_bool()) {
            refuse(code, label + " with Wrong condition " + parts.value.str() + ", which is not a boolean");
        }
        // Only the literal TRUE or FALSE enters the SQL text here, never the computed value.
        return Statement(parts.value.as_bool() ? "TRUE" : "FALSE");
    }
    // The loop reads texts[i + 1] for each value, so it relies on valparts giving one more text
    // than values. Texts and bound parameters then alternate, starting and ending with text.
    Statement condition(parts.texts.front());
    for (std::size_t i = 0; i < parts.values.size(); ++i) {
        condition.param(Value(parts.values[i])).text(parts.texts[i + 1]);
    }
    return condition;
}

// The table part of a reference split at each ":" outside a bracketed group ("[" up to the first
// "]" after it), into at most three pieces.
std::vector<std::string> reference_pieces(const std::string& text) {
    // Example: "t[UNSAFE:a:b]:x" gives ["t[UNSAFE:a:b]", "x"], because colons inside the brackets
    // are kept. "a:b:c:d" gives ["a", "b", "c:d"]. An unmatched "[" is copied as an ordinary
    // character.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') {
            const std::size_t close = text.find(']', i + 1);
            if (close != std::string::npos) {
                pieces.back().append(text, i, close + 1 - i);
                i = close;
                continue;
            }
        }
        if (text[i] == ':' && pieces.size() < 3) {
            pieces.emplace_back();
        } else {
            pieces.back() += text[i];
        }
    }
    return pieces;
}

// Field values in the order the field map first names them; nested maps and lists add theirs.
void evaluate_fields(const std::string& conf, const Value& stfields, const rules::EvalData& data, Map& out) {
    // Nested containers recurse into the same `out`, so their fields are flattened into one level.
    // List elements are evaluated under the empty name, and a repeated name replaces the earlier
    // value through set.
    auto evaluate = [&](const std::string& name, const Value& expression) {
        if (expression.is_null()) return;
        if (expression.is_container()) {
            evaluate_fields(conf, expression, data, out);
            return;
        }
        out.set(name, rules::valcalculator(conf, name, expression, data.datastruct, rules::procstackset,
                                           data.lazy));
    };
    if (stfields.is_map()) {
        for (const auto& [name, expression] : stfields.as_map()) evaluate(name, expression);
    } else if (stfields.is_list()) {
        for (const Value& expression : stfields.as_list()) evaluate("", expression);
    }
}

Value vector_value(const std::string& conf, const std::string& name, const std::string& word,
                   const Value& value) {
    // "vector768" yields 768 here. If toint does not make an integer from the rest of the word,
    // the write is refused before the value is examined.
    const Value dimension = toint(Value(word.substr(kVectorWord.size())));
    if (!dimension.is_int()) refuse(kWriteError, "Vector Field " + word + " must specify the dimension");
    // A text is sent to dovector for embedding; its result is not checked against the dimension
    // here.
    if (value.is_text()) return dovector(conf, word, value.as_text());
    if (!value.is_list()) {
        refuse(kWriteError, "Field " + name + " should be str or vector and got " + value.str());
    }
    // A negative dimension is refused before the cast, so the unsigned comparison cannot wrap.
    if (dimension.as_int() < 0 || value.size() != static_cast<std::uint64_t>(dimension.as_int())) {
        refuse(kWriteError, "Field " + name + " must have " + dimension.str() + " dimensions and got " +
                                std::to_string(value.size()));
    }
    for (const Value& element : value.as_list()) {
        // Each element must satisfy is_float; whether an integer element does depends on Value.
        if (!element.is_float()) {
            refuse(kWriteError, "Field " + name + " must have float values and got " + kind_name(element));
        }
    }
    return value;
}

// The value a column of type `word` takes, or the run ends with code 14.
Param field_value(const std::string& conf, const std::string& name, const std::string& word,
                  const Value& value) {
    auto wrong = [&](const char* wanted) {
        refuse(kWriteError, conf + " Field " + name + " should be " + wanted + " and got " + value.str());
    };
    // Any word that merely starts with "vector" takes this path, so a word such as "vectorx" is
    // refused for its dimension.
    if (word.starts_with(kVectorWord)) return vector_value(conf, name, word, value);
    if (word == "uuid" || word == "date") {
        if (!value.is_text()) wrong("str");
    } else if (word == "int") {
        if (!value.is_int() && !value.is_bool()) wrong("int");
    } else if (word == "float") {
        if (!value.is_numeric()) wrong("numeric");
    } else if (word == "str") {
        // Numbers are stored as their str() text, so a str column accepts 5 and writes "5".
        if (value.is_numeric()) return Value(value.str());
        if (!value.is_text()) wrong("str");
    } else if (word == "json") {
        if (!value.is_container()) wrong("json");
        // The JsonParam wrapper is what later binds the value as JSON rather than as a plain
        // Value.
        return JsonParam{value};
    } else if (word == "auto") {
        // An auto column yields null, which putdb then leaves out of the statement, so the
        // database fills it.
        return Value();
    }
    // Unknown type words let the evaluated value through unchecked.
    return value;
}

// ---- The database layer as the rule engine sees it ----

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Any non-null value becomes its str() text, so a primary given as 5 becomes "5".
std::optional<std::string> text_of(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return value.str();
}

// The rule engine hands the condition and the field values back as Values between the calls: the
// condition travels as the list [text, parameter, text, ...], and json columns are known again by
// their type in the definitions.
Value condition_value(const Statement& condition) {
    // An empty condition becomes "" rather than a list, and condition_statement turns that back
    // into an empty Statement. A condition of text "a=", a parameter 5 and text " and b=", a
    // parameter 6 becomes ["a=", 5, " and b=", 6, ""].
    if (condition.pieces().empty()) return Value("");
    Value out = Value::list({""});
    std::size_t next = 0;
    for (const Statement::Piece& piece : condition.pieces()) {
        if (piece.kind == Statement::Piece::Kind::Text) {
            out[out.size() - 1].as_text() += piece.text;
        } else if (piece.kind == Statement::Piece::Kind::Parameter) {
            out.push_back(param_value(condition.params()[next++]));
            out.push_back("");
        } else {
            // Conditions are built only from text and parameters by condition_of, so an identifier
            // piece is treated as a programming error.
            throw std::logic_error("a condition holds no identifiers");
        }
    }
    return out;
}

// Even positions are text and odd positions are parameters, the inverse of condition_value. A
// non-list yields an empty statement, which putdb refuses for UPDATE-UNSAFE.
Statement condition_statement(const Value& condition) {
    Statement out;
    if (!condition.is_list()) return out;
    for (std::size_t i = 0; i < condition.size(); ++i) {
        if (i % 2 == 0) {
            out.text(condition[i].as_text());
        } else {
            out.param(condition[i]);
        }
    }
    return out;
}

// Adapts the rule engine's Value-based database interface to the typed functions here. It keeps
// its own copy of the table definitions so that putdb can tell json columns again after they have
// travelled as plain Values.
class RuleSource final : public rules::DbLayer {
public:
    explicit RuleSource(Value dbtables) : dbtables_(std::move(dbtables)) {}

    TableRef getdbtable(const std::string& conf, const std::string& key,
                        const rules::EvalData& data) override {
        TableReference ref = db::getdbtable(conf, key, data);
        return {Value(ref.table), ref.oper, condition_value(ref.condition), ref.id};
    }

    Fields getdbfields(const std::string& conf, const Value& table, const Value& stfields,
                       const rules::EvalData& data) override {
        const FieldValues values = db::getdbfields(conf, table.str(), stfields, data);
        Value fields = Value::map();
        // param_value drops the JsonParam marker; putdb below restores it from the definitions.
        for (const auto& [name, param] : values.fields) fields.as_map().set(name, param_value(param));
        return {optional_text(values.primary), optional_text(values.primarytype), fields};
    }

    Value putdb(const Value& table, const std::string& oper, const Value& condition, const Value& fields,
                const Value& primary, const Value& primarytype, bool testsql) override {
        const std::string name = table.str();
        const Value* definition = definition_of(dbtables_, name);
        DbFields params;
        if (fields.is_map()) {
            for (const auto& [field, value] : fields.as_map()) {
                const Value* type_text = type_text_of(definition, field);
                // Only a non-null value of a json-typed column is rewrapped; a null one stays a
                // plain null Value, so putdb still leaves that column out.
                const bool json = type_text != nullptr && type_text->is_text() &&
                                  field_type(type_text->as_text()).word == "json" && !value.is_null();
                params.emplace_back(field, json ? Param(JsonParam{value}) : Param(value));
            }
        }
        return db::putdb(name, oper, condition_statement(condition), params, text_of(primary),
                         text_of(primarytype), testsql);
    }

private:
    Value dbtables_;
};

}  // namespace

TableReference getdbtable(const std::string& conf, const std::string& key, const rules::EvalData& data) {
    // Example: "$db.users[+]:u1" splits into ["$db", "users[+]:u1"], whose pieces are ["users[+]",
    // "u1"]. A third dotted part is accepted but never read.
    const std::vector<std::string> parts = split(key, '.');
    if (parts.front() != "$db" || parts.size() < 2 || parts.size() > 3) {
        refuse(kWriteError, conf + " with unrecognized " + key);
    }
    const std::vector<std::string> pieces = reference_pieces(parts[1]);
    const config::SplitName name = config::getindex(pieces[0]);
    if (!name.suffix) refuse(kWriteError, conf + " with " + key + " without [] for Table");

    // The id is the second piece or empty; a third piece is ignored.
    TableReference ref{name.rest, "", Statement(), pieces.size() > 1 ? pieces[1] : ""};
    // The table must be defined before its name is checked, so an undefined non-identifier is
    // reported as an unknown table.
    if (definition_of(data.dbtables, ref.table) == nullptr) {
        refuse(kWriteError, conf + " with unknown table " + ref.table);
    }
    if (!plain_identifier(ref.table)) {
        refuse(kWriteError, conf + " with table name " + ref.table + " that is no plain identifier");
    }
    const std::string& op = *name.suffix;
    if (op.empty()) {
        ref.oper = "INSERT";
    } else if (op == "+") {
        ref.oper = "INSERT-NOT-EXIST";
    } else if (op == "*") {
        ref.oper = "INSERT-UPDATE";
    } else if (op == "=") {
        ref.oper = "UPDATE";
    } else if (op.starts_with(kUnsafe)) {
        ref.oper = "UPDATE-UNSAFE";
        // The condition is evaluated now, when the reference is read, not when the write runs.
        ref.condition = condition_of(conf, key, op.substr(kUnsafe.size()), data, kWriteError);
    } else {
        refuse(kWriteError, conf + "." + ref.table + "." + op + " not recognized as condition");
    }
    return ref;
}

FieldValues getdbfields(const std::string& conf, const std::string& table, const Value& stfields,
                        const rules::EvalData& data) {
    // Every expression is evaluated before the first check.
    Map evaluated;
    evaluate_fields(conf, stfields, data, evaluated);

    FieldValues out;
    const Value* definition = definition_of(data.dbtables, table);
    if (definition != nullptr && definition->is_map()) {
        // When several columns carry "|primary", the last one in definition order wins. Columns
        // whose type is no text are skipped here and refused later only if they are written.
        for (const auto& [field, type_text] : definition->as_map()) {
            if (!type_text.is_text()) continue;
            const FieldType type = field_type(type_text.as_text());
            if (type.primary) {
                out.primary = field;
                out.primarytype = type.word;
            }
        }
    }
    auto check_name = [&](const std::string& field) {
        if (!plain_identifier(field)) {
            refuse(kWriteError,
                   conf + " with field name " + field + " that is no plain identifier in " + table);
        }
    };
    // The primary name is checked even when the write does not set it, because putdb may still
    // quote it in a returning or where clause.
    if (out.primary) check_name(*out.primary);

    // Every evaluated field must be defined for the table, have a plain name and a text type
    // before its value is converted.
    for (const auto& [field, value] : evaluated) {
        const Value* type_text = type_text_of(definition, field);
        if (type_text == nullptr) refuse(kWriteError, conf + " with unknown field " + field + " in " + table);
        check_name(field);
        if (!type_text->is_text()) {
            refuse(kWriteError, conf + " Field " + field + " has the type " + type_text->str() +
                                    ", which is no type text");
        }
        out.fields.emplace_back(field,
                                field_value(conf, field, field_type(type_text->as_text()).word, value));
    }
    return out;
}

Value getdbval(const std::string& conf, const std::string& tag, const std::string& name,
               const rules::EvalData& data, const std::string& pc) {
    const config::SplitName word = config::getindex(pc);
    std::string com = word.rest;
    // A trailing "." before the bracket is dropped, so "$db.t.f.[...]" reads the same as
    // "$db.t.f[...]". The first dotted part is not checked.
    if (com.ends_with('.')) com.pop_back();
    const std::vector<std::string> comdet = split(com, '.');
    if (comdet.size() != 3) refuse(kReadError, conf + " with " + com + " must have 3 parameters");

    const std::string where = conf + "." + tag;
    const std::string& table = comdet[1];
    const std::string& field = comdet[2];
    if (!word.suffix) refuse(kReadError, where + " with Wrong condition None");
    const Value* definition = definition_of(data.dbtables, table);
    if (definition == nullptr) refuse(kReadError, where + " with unexistent Table " + table);
    if (type_text_of(definition, field) == nullptr) {
        refuse(kReadError, where + " with unexistent Field " + field + " in Table " + table);
    }
    if (!plain_identifier(table) || !plain_identifier(field)) {
        refuse(kReadError,
               where + " with Table " + table + " or Field " + field + " that is no plain identifier");
    }

    std::string text = *word.suffix;
    // Every underscore becomes a space before evaluation, so "a_=_{x}" is read as "a = {x}".
    for (char& c : text) {
        if (c == '_') c = ' ';
    }
    const Statement condition = condition_of(where, name, text, data, kReadError);
    // An empty condition would leave "WHERE " with nothing after it.
    if (condition.blank()) refuse(kReadError, where + " with empty condition");

    Statement select("SELECT ");
    select.ident(field).text(" FROM ").ident(table).text(" WHERE ").append(condition);
    Cursor cursor = db.get_cursor();
    cursor.execute(select);
    // Only the first row is fetched, even when the condition matches several.
    const Value row = cursor.fetchone();
    // The one column of the row, whatever name the database gives it.
    return row.is_null() ? Value() : row.as_map().begin()->second;
}

void execdbchange(const std::string& conf, const Value& config, const Value& dbtables, const Value& filec,
                  const Value& datastruct, const Value& elechange, bool testsql) {
    // A non-map configuration throws instead of ending the run with a code.
    if (!config.is_map()) throw std::invalid_argument("the database configuration must be a map");
    // The copy keeps the caller's config unchanged while "embeddings" is removed, so connect never
    // sees that section.
    Value configdb = Value(Map(config.as_map()));
    const Value embeddings = configdb.contains(kEmbeddings) ? configdb.at(kEmbeddings) : Value();
    // Erasing the key from the copy keeps connect's keys separate from the embedding settings; a
    // missing key leaves the copy as it was.
    configdb.as_map().erase(kEmbeddings);
    if (!embeddings.is_null() && !embeddings.is_map()) {
        refuse(kConfigError, conf + "." + std::string(kEmbeddings) + " must be a map");
    }

    // The connection is opened before the embeddings are registered.
    db.connect(configdb);
    // setvector takes the "mode" keys out of the section it registers: give it a copy.
    setvector(conf + "." + std::string(kEmbeddings), embeddings.deepcopy());

    // The definitions serve two readers: RuleSource keeps its own copy for json columns, and
    // data.dbtables feeds getdbtable, getdbfields and getdbval.
    RuleSource source(dbtables);
    rules::EvalData data;
    data.datastruct = datastruct;
    data.dbtables = dbtables;
    data.db = &source;
    // The lambda captures `data` by reference, which holds because `data` outlives execchange, the
    // only call that may run it.
    data.lazy["db"] = [&data](const std::string& c, const std::string& tag, const std::string& name,
                              const Value&,
                              const std::string& word) { return getdbval(c, tag, name, data, word); };
    try {
        rules::execchange(conf, filec, data, elechange, testsql);
        // The commit is reached only after every block has returned without throwing.
        commitdb();
    } catch (...) {
        db.close();  // drops the open transaction: nothing of an unfinished run is kept
        throw;
    }
}

}  // namespace veltrosan::db
