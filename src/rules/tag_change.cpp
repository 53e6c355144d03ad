// Change blocks: assignments of computed values, repeated sub-blocks and database row writes.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "rules/equation_words.hpp"
#include "rules/tag.hpp"

namespace veltrosan::rules {

namespace {

constexpr int kChangeError = 8;
constexpr int kRepeatError = 10;
constexpr int kDbError = 14;

// Marks the index of an iteration part that is not the last one as a reference to a store entry:
// "?speaker.[@s].overlap.[k]" walks into the speaker record whose name the store holds under "s".
constexpr char kStoreMark = '@';

[[noreturn]] void repeat_error(const std::string& detail) { failexit(kRepeatError, Value(detail)); }

// The element of `data` that a store value selects: a key of a map, a position of a list.
std::optional<Value> select(const Value& data, const Value& key) {
    if (data.is_map() && key.is_text()) {
        if (const Value* found = data.find(key.as_text())) return *found;
    }
    if (data.is_list() && key.is_int() && key.as_int() >= 0 &&
        key.as_int() < static_cast<std::int64_t>(data.size())) {
        return data[static_cast<std::size_t>(key.as_int())];
    }
    return std::nullopt;
}

bool db_tables_present(const EvalData& data) { return !data.dbtables.is_null(); }

void write_row(const std::string& where, const std::string& key, const Value& stfields, const EvalData& data,
               bool testsql) {
    if (data.db == nullptr)
        throw std::logic_error("change block " + where + ": table definitions without a database layer");
    DbLayer& db = *data.db;
    const DbLayer::TableRef ref = db.getdbtable(where, key, data);
    if (ref.table.is_null() || (ref.table.is_text() && ref.table.as_text().empty())) {
        failexit(kDbError, Value(where + " Unrecognized"));
    }
    const DbLayer::Fields f = db.getdbfields(where, ref.table, stfields, data);
    const Value id =
        db.putdb(ref.table, ref.oper, ref.condition, f.fields, f.primary, f.primarytype, testsql);
    equation().as_map().set(ref.id, id);
}

void value_entry(const std::string& where, const std::string& key, const Value& content, const EvalData& data,
                 const Value& elechange) {
    const Value v = valcalculator(where, key, content, data.datastruct, procstackset, data.lazy);
    printft({Value(key + " <= " + content.str() + " (" + v.str() + ")")}, {.ident = 1, .level = 3});
    if (key.starts_with('$')) atribute(where, data.datastruct, elechange, key, v);
}

// Runs the sub-block once per key of the collection; false when there is nothing to repeat, which
// ends the enclosing block.
bool iterate(const std::string& conf, const std::string& key, const Value& subblock, const EvalData& data,
             const Value& elechange, bool testsql) {
    const std::string where = conf + "." + key;
    const Iteration it = forequation(where, key, data.datastruct);
    if (it.keys.empty()) return false;
    for (const Value& k : it.keys) {
        equation().as_map().set(it.variable, k);
        execchange(where + "." + k.str(), subblock, data, elechange, testsql);
    }
    // A nested iteration over the same variable may have removed it already.
    equation().as_map().erase(it.variable);
    return true;
}

}  // namespace

void execchange(const std::string& conf, const Value& filec, const EvalData& data, const Value& elechange,
                bool testsql) {
    if (filec.is_list()) {
        // Indexes and a handle per element: an assignment may reach the block itself and change it.
        for (std::size_t i = 0; i < filec.size(); ++i) {
            const Value element = filec[i];
            execchange(conf, element, data, elechange, testsql);
        }
        return;
    }
    if (!filec.is_map()) {
        failexit(kChangeError, Value("Error, " + conf + " change block must be a Dict or List!"));
    }
    // The entries as they stand when the block starts, so that assignments into the block itself
    // cannot disturb the walk.
    std::vector<Map::Entry> entries(filec.as_map().begin(), filec.as_map().end());
    for (const auto& [key, value] : entries) {
        const bool block = value.is_container();
        if (block && key.starts_with('?')) {
            if (!iterate(conf, key, value, data, elechange, testsql)) return;
        } else if (block && key.starts_with("$db.") && db_tables_present(data)) {
            write_row(conf + "." + key, key, value, data, testsql);
        } else if (block && key.starts_with('_')) {
            execchange(conf + "." + key, value, data, elechange, testsql);
        } else {
            value_entry(conf + "." + key, key, value, data, elechange);
        }
    }
}

Iteration forequation(const std::string& conf, const std::string& operation, const Value& datastruct) {
    const std::vector<std::string> parts = detail::split_all(operation, '.');
    const std::string& first = parts.front();
    if (!first.starts_with('?')) return {};
    const std::string where = conf + "." + operation;

    const Value* entry = datastruct.find(first.substr(1));
    if (entry == nullptr)
        repeat_error("Error, " + where + " with equation part " + first + " not recognized!");
    if (parts.size() == 1) return {};

    Value current = *entry;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const config::SplitName split = config::getindex(part);
        if (split.suffix && i + 1 == parts.size()) {
            Iteration it{*split.suffix, {}};
            if (current.is_map()) {
                for (const std::string& k : current.as_map().keys()) it.keys.push_back(Value(k));
            } else if (current.is_list()) {
                for (std::size_t p = 0; p < current.size(); ++p)
                    it.keys.push_back(Value(static_cast<std::int64_t>(p)));
            } else {
                repeat_error(where + " with " + part + " not a Dict or List!");
            }
            return it;
        }
        std::optional<Value> next;
        if (split.suffix) {
            const std::string& index = *split.suffix;
            const Value store = equation();
            const Value* key =
                index.starts_with(kStoreMark) ? store.find(std::string_view(index).substr(1)) : nullptr;
            if (key == nullptr) repeat_error(where + " with " + part + " unkown");
            next = select(current, *key);
        } else if (current.is_map()) {
            if (const Value* found = current.find(part)) next = *found;
        }
        if (!next) repeat_error(where + " with " + part + " unkown in " + parts[i - 1] + "!");
        current = *next;
    }
    repeat_error(where + " with " + Value(List(parts.begin(), parts.end())).str() + " must end with [key]!");
}

}  // namespace veltrosan::rules
