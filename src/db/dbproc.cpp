/*
 * Builds and runs the one-row write behind a change-block table entry. putdb checks whether a
 * primary-key value was given and turns INSERT-NOT-EXIST and INSERT-UPDATE into INSERT or UPDATE
 * by selecting on that key. It then builds the statement from the non-null fields, quoting names
 * with ident and binding values with param. In test mode the statement is printed and a
 * placeholder result is returned; otherwise it runs on a cursor of its own. commitdb commits and
 * then closes the shared connection.
 */
#include "db/dbproc.hpp"

#include "console/error.hpp"
#include "console/printplus.hpp"

namespace veltrosan::db {
namespace {

// True only for a Value alternative holding null; a JsonParam never counts as null, so a json
// column is never dropped by this test.
bool is_null(const Param& p) {
    const Value* v = std::get_if<Value>(&p);
    return v != nullptr && v->is_null();
}

const Param* find_field(const DbFields& fields, const std::string& name) {
    for (const auto& [field, value] : fields) {
        if (field == name) return &value;
    }
    return nullptr;
}

// "insert into t (a,b) values ($1,$2) returning id"; without values the column defaults.
Statement insert_statement(const std::string& table, const DbFields& written,
                           const std::optional<std::string>& primary) {
    Statement st("insert into ");
    st.ident(table);
    if (written.empty()) {
        st.text(" default values");
    } else {
        st.text(" (");
        // Columns and parameters come out in the same index order, with a comma before every entry
        // but the first, so two fields give "(a,b)" and two matching parameters.
        for (std::size_t i = 0; i < written.size(); ++i) st.text(i ? "," : "").ident(written[i].first);
        st.text(") values (");
        for (std::size_t i = 0; i < written.size(); ++i) st.text(i ? "," : "").param(written[i].second);
        st.text(")");
    }
    // With no primary column there is no returning clause, which is why putdb then answers 0
    // instead of fetching a row.
    if (primary) st.text(" returning ").ident(*primary);
    return st;
}

// "update t set a=$1, b=$2" (by primary key) or "update t set a=$1,b=$2" (by condition).
Statement update_statement(const std::string& table, const DbFields& written, const char* separator) {
    Statement st("update ");
    st.ident(table).text(" set ");
    for (std::size_t i = 0; i < written.size(); ++i) {
        st.text(i ? separator : "").ident(written[i].first).text("=").param(written[i].second);
    }
    return st;
}

void print_statement(Cursor& cursor, const Statement& st) {
    std::string line = cursor.display(st) + ", (";
    for (std::size_t i = 0; i < st.params().size(); ++i) {
        if (i) line += ", ";
        line += param_repr(st.params()[i]);
    }
    printft({Value("SQL: ")}, {.ident = 0, .level = 0});
    printft({Value(line + ")")}, {.ident = 1, .level = 0});
}

}  // namespace

Value putdb(const std::string& table, const std::string& oper, const Statement& condition,
            const DbFields& fields, const std::optional<std::string>& primary,
            const std::optional<std::string>& primarytype, bool testsql) {
    const Param* given = primary ? find_field(fields, *primary) : nullptr;
    if (given != nullptr && is_null(*given)) given = nullptr;
    // Without a key only INSERT and UPDATE-UNSAFE go on; every other oper, unknown ones included,
    // ends the run here, since the other three select or update by the key.
    if (given == nullptr && oper != "INSERT" && oper != "UPDATE-UNSAFE") {
        failexit(14, "Table " + table + " without given primary key can only INSERT or UPDATE-UNSAFE!");
    }

    Cursor cursor = db.get_cursor();
    std::string oper2 = oper;
    // The existence select runs even in test mode, and no first row means no match; e.g.
    // INSERT-UPDATE with key 7 and an existing row 7 becomes UPDATE ... where <primary>=7.
    if (oper == "INSERT-NOT-EXIST" || oper == "INSERT-UPDATE") {
        Statement exists("select ");
        exists.ident(*primary).text(" from ").ident(table).text(" where ").ident(*primary).text("=").param(
            *given);
        cursor.execute(exists);
        if (cursor.fetchone().is_null()) {
            oper2 = "INSERT";
        } else if (oper == "INSERT-NOT-EXIST") {
            return Value();
        } else {
            oper2 = "UPDATE";
        }
    }

    // Null fields are left out, the key too when null, so their columns keep their defaults or
    // current values.
    DbFields written;
    for (const auto& field : fields) {
        if (!is_null(field.second)) written.push_back(field);
    }
    // An empty primarytype compares unequal to both words, so a keyless table counts as one with a
    // numeric key.
    const bool text_key = primarytype == "str" || primarytype == "uuid";
    Statement st;
    Value result;
    Value test_result;
    if (oper2 == "INSERT") {
        st = insert_statement(table, written, primary);
        test_result = primary && text_key ? Value("test") : Value(0);
    } else if (oper2 == "UPDATE" || oper2 == "UPDATE-UNSAFE") {
        const bool by_key = oper2 == "UPDATE";
        if (!by_key && condition.blank()) {
            failexit(14, "Table " + table + " UPDATE-UNSAFE without condition would update every row!");
        }
        if (written.empty()) failexit(14, "Table " + table + " " + oper2 + " without fields to set!");
        st = update_statement(table, written, by_key ? ", " : ",");
        st.text(" where ");
        if (by_key) {
            st.ident(*primary).text("=").param(*given);
            result = test_result = param_value(*given);
        } else {
            st.append(condition);
            result = 0;
            // UPDATE-UNSAFE answers 0 when it runs, but "test" in test mode when the key is text.
            test_result = text_key ? Value("test") : Value(0);
        }
    } else {
        return Value();
    }

    if (testsql) {
        print_statement(cursor, st);
        return test_result;
    }
    // The write runs on a fresh cursor, not the one that ran the existence select.
    Cursor run = db.get_cursor();
    run.execute(st);
    if (oper2 == "INSERT") return primary ? run.fetchone()[*primary] : Value(0);
    return result;
}

void commitdb() {
    db.commit();
    db.close();
}

}  // namespace veltrosan::db
