/*
 * Implements the ordered Map and the Value accessors, display, equality and numeric comparison.
 * Map keeps entries in slots_ in insertion order, and index_ holds each key's slot position; erase
 * only marks a slot dead, so compact() must rewrite every surviving position in index_. Value's
 * checked accessors throw std::logic_error through wrong_kind. str() and repr() both go through
 * append_display, which recurses through containers and quotes every nested text. operator== sends
 * every numeric pair to compare_numbers, which compares an int64 with a double exactly.
 */
#include "core/value.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/numtext.hpp"
#include "core/unicode.hpp"

namespace veltrosan {

// ---- Map ----

Map::Map(std::initializer_list<Entry> entries) {
    // A key repeated in the list keeps its first position and takes the later value.
    for (const auto& e : entries) set(e.first, e.second);
}

bool Map::contains(std::string_view key) const { return index_.find(key) != index_.end(); }

Value* Map::find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second].entry.second;
}

const Value* Map::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second].entry.second;
}

Value& Map::at(std::string_view key) {
    Value* v = find(key);
    if (!v) throw std::out_of_range("missing key '" + std::string(key) + "'");
    return *v;
}

const Value& Map::at(std::string_view key) const {
    const Value* v = find(key);
    if (!v) throw std::out_of_range("missing key '" + std::string(key) + "'");
    return *v;
}

Value& Map::operator[](std::string_view key) {
    if (Value* v = find(key)) return *v;
    // The new key's position is the slot count before the push. A returned reference lasts only
    // until the next insertion or compaction moves the vector.
    index_.emplace(std::string(key), slots_.size());
    slots_.push_back(Slot{Entry(std::string(key), Value()), true});
    ++live_;
    return slots_.back().entry.second;
}

void Map::set(std::string_view key, Value value) { (*this)[key] = std::move(value); }

bool Map::erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    Slot& slot = slots_[it->second];
    index_.erase(it);
    slot.live = false;
    slot.entry = Entry();  // release the value now, as a removal would
    // The decrement comes before the threshold test, so this slot counts as dead: with 2 live
    // entries and 11 dead slots, 11 > 10 triggers compaction.
    --live_;
    // Keep dead slots from outnumbering live ones, so iteration stays linear in the size.
    if (slots_.size() - live_ > live_ + 8) compact();
    return true;
}

void Map::clear() {
    slots_.clear();
    index_.clear();
    live_ = 0;
}

std::vector<std::string> Map::keys() const {
    std::vector<std::string> out;
    out.reserve(live_);
    for (const auto& e : *this) out.push_back(e.first);
    return out;
}

void Map::compact() {
    // Nothing is dead, so no position would change.
    if (slots_.size() == live_) return;
    std::size_t to = 0;
    for (std::size_t from = 0; from < slots_.size(); ++from) {
        if (!slots_[from].live) continue;
        // to never passes from, so a live slot is always moved before its place is reused.
        if (to != from) slots_[to] = std::move(slots_[from]);
        // Every survivor may have shifted, so each key's index entry is rewritten, moved or not.
        index_[slots_[to].entry.first] = to;
        ++to;
    }
    // Drops the tail, which now holds only dead or moved-from slots.
    slots_.resize(to);
}

// ---- Value ----

namespace {

[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw std::logic_error(std::string("expected ") + wanted + ", got " + kind_name(v));
}

void append_quoted(std::string& out, const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const bool has_double = text.find('"') != std::string::npos;
    // Single quotes unless the text has a single quote and no double one: it's becomes "it's" with
    // no escape, while a text with both kinds uses single quotes and escapes the single ones.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out.push_back(quote);
    // Works on decoded code points, so escapes apply per character and printable non-ASCII passes
    // through whole.
    for (char32_t cp : unicode::decode(text)) {
        switch (cp) {
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            default: break;
        }
        if (cp == static_cast<char32_t>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
            continue;
        }
        // Control characters, whitespace other than the plain space, and a few invisible format
        // characters are escaped, so the display shows them.
        const bool unprintable = cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD ||
                                 (cp != U' ' && unicode::is_space(cp)) || (cp >= 0x200B && cp <= 0x200F) ||
                                 (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
        if (unprintable) {
            char buf[12];
            if (cp < 0x100) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            }
            out += buf;
            continue;
        }
        unicode::append_utf8(out, cp);
    }
    out.push_back(quote);
}

// Declared ahead because containers and elements call each other recursively.
void append_display(std::string& out, const Value& v, bool quoted);

void append_container(std::string& out, const Value& v) {
    if (v.is_list()) {
        out.push_back('[');
        bool first = true;
        for (const Value& item : v.as_list()) {
            if (!first) out += ", ";
            first = false;
            // Elements are always quoted, so a text inside a list shows its quotes even in str().
            append_display(out, item, true);
        }
        out.push_back(']');
        return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        // Map keys are texts and are always shown quoted.
        append_quoted(out, key);
        out += ": ";
        append_display(out, item, true);
    }
    out.push_back('}');
}

void append_display(std::string& out, const Value& v, bool quoted) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "None"; return;
        case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
        case Value::Kind::Int: out += std::to_string(v.as_int()); return;
        case Value::Kind::Float: out += format_float(v.as_float()); return;
        case Value::Kind::Text:
            // Only the outermost text can be unquoted; nested ones reach here with quoted set.
            if (quoted) {
                append_quoted(out, v.as_text());
            } else {
                out += v.as_text();
            }
            return;
        case Value::Kind::List:
        case Value::Kind::Map: append_container(out, v); return;
    }
}

}  // namespace

Value Value::list(std::initializer_list<Value> items) { return Value(List(items)); }

Value Value::map(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }

bool Value::as_bool() const {
    if (!is_bool()) wrong_kind(*this, "bool");
    return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
    if (!is_int()) wrong_kind(*this, "int");
    return std::get<std::int64_t>(data_);
}

double Value::as_float() const {
    if (!is_float()) wrong_kind(*this, "float");
    return std::get<double>(data_);
}

const std::string& Value::as_text() const {
    if (!is_text()) wrong_kind(*this, "str");
    return std::get<std::string>(data_);
}

std::string& Value::as_text() {
    if (!is_text()) wrong_kind(*this, "str");
    return std::get<std::string>(data_);
}

// Goes through list_ptr, so a wrong kind throws the same logic_error as the scalar accessors.
List& Value::as_list() const { return *list_ptr(); }

Map& Value::as_map() const { return *map_ptr(); }

const std::shared_ptr<List>& Value::list_ptr() const {
    if (!is_list()) wrong_kind(*this, "list");
    return std::get<std::shared_ptr<List>>(data_);
}

const std::shared_ptr<Map>& Value::map_ptr() const {
    if (!is_map()) wrong_kind(*this, "dict");
    return std::get<std::shared_ptr<Map>>(data_);
}

double Value::number() const {
    switch (kind()) {
        case Kind::Bool: return as_bool() ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(as_int());
        case Kind::Float: return as_float();
        // wrong_kind never returns, so no value is needed after the switch.
        default: wrong_kind(*this, "number");
    }
}

// Inserts null for a missing key on a map; a non-map throws rather than becoming a map.
Value& Value::operator[](std::string_view key) const { return as_map()[key]; }

Value& Value::at(std::string_view key) const { return as_map().at(key); }

// Unlike at(), a non-map is no error here: find gives nullptr and contains gives false.
const Value* Value::find(std::string_view key) const { return is_map() ? as_map().find(key) : nullptr; }

bool Value::contains(std::string_view key) const { return is_map() && as_map().contains(key); }

// vector::at checks the bounds and throws std::out_of_range.
Value& Value::operator[](std::size_t pos) const { return as_list().at(pos); }

void Value::push_back(Value v) const { as_list().push_back(std::move(v)); }

std::size_t Value::size() const {
    if (is_list()) return as_list().size();
    if (is_map()) return as_map().size();
    // Texts and scalars throw; only lists and maps have a size here.
    wrong_kind(*this, "list or dict");
}

Value Value::deepcopy() const {
    if (is_list()) {
        List copy;
        copy.reserve(as_list().size());
        for (const Value& item : as_list()) copy.push_back(item.deepcopy());
        return Value(std::move(copy));
    }
    if (is_map()) {
        Map copy;
        for (const auto& [key, item] : as_map()) copy.set(key, item.deepcopy());
        return Value(std::move(copy));
    }
    // Scalars hold no shared state, so a plain copy is already independent.
    return *this;
}

// Containers match only as one object, so two equal lists are not the same. Scalars must also
// share a kind: 1 and 1.0 are equal but not the same.
bool Value::same(const Value& other) const {
    if (is_list() && other.is_list()) return list_ptr() == other.list_ptr();
    if (is_map() && other.is_map()) return map_ptr() == other.map_ptr();
    if (is_container() || other.is_container()) return false;
    // NaN is not the same as itself, because == reports it unordered.
    return kind() == other.kind() && *this == other;
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return as_bool();
        case Kind::Int: return as_int() != 0;
        case Kind::Float: return as_float() != 0.0;
        case Kind::Text: return !as_text().empty();
        case Kind::List: return !as_list().empty();
        case Kind::Map: return !as_map().empty();
    }
    return false;
}

std::string Value::str() const {
    // A text comes back unquoted and unescaped, the one case where str() and repr() differ at top
    // level.
    if (is_text()) return as_text();
    std::string out;
    append_display(out, *this, false);
    return out;
}

std::string Value::repr() const {
    std::string out;
    append_display(out, *this, true);
    return out;
}

bool operator==(const Value& a, const Value& b) {
    // Runs before the kind check, so true == 1 == 1.0 across kinds.
    if (a.is_numeric() && b.is_numeric()) return compare_numbers(a, b) == std::partial_ordering::equivalent;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Null: return true;
        case Value::Kind::Text: return a.as_text() == b.as_text();
        case Value::Kind::List: {
            // Identity shortcut: one shared object is equal without walking it.
            if (a.list_ptr() == b.list_ptr()) return true;
            const List& x = a.as_list();
            const List& y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x[i] == y[i])) return false;
            }
            return true;
        }
        case Value::Kind::Map: {
            if (a.map_ptr() == b.map_ptr()) return true;
            const Map& x = a.as_map();
            const Map& y = b.as_map();
            // Equal sizes plus every key of x found in y with an equal value suffice, since keys
            // are unique; order is ignored.
            if (x.size() != y.size()) return false;
            for (const auto& [key, item] : x) {
                const Value* other = y.find(key);
                if (!other || !(item == *other)) return false;
            }
            return true;
        }
        // Bool, Int and Float never reach here because the numeric branch took them.
        default: return false;
    }
}

namespace {

// Booleans count as 0 and 1; any non-int input throws through as_int.
std::int64_t int_of(const Value& v) { return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(); }

// Exact comparison of an int64 with a double.
std::partial_ordering compare_int_float(std::int64_t i, double d) {
    if (std::isnan(d)) return std::partial_ordering::unordered;
    // 2^63 is exact as a double: d >= 2^63 is above every int64, and d < -2^63 is below all of
    // them, while -2^63 itself converts safely.
    constexpr double two63 = 9223372036854775808.0;
    if (d >= two63) return std::partial_ordering::less;
    if (d < -two63) return std::partial_ordering::greater;
    // Whole parts first, then the fraction: i=-3, d=-3.5 gives t=-3, equal whole parts, and d < t,
    // so i is greater.
    double t = std::trunc(d);
    auto ti = static_cast<std::int64_t>(t);
    if (i != ti) return i < ti ? std::partial_ordering::less : std::partial_ordering::greater;
    if (d > t) return std::partial_ordering::less;
    if (d < t) return std::partial_ordering::greater;
    return std::partial_ordering::equivalent;
}

}  // namespace

std::partial_ordering compare_numbers(const Value& a, const Value& b) {
    if (!a.is_numeric() || !b.is_numeric()) throw std::logic_error("compare_numbers needs numbers");
    // Two floats use the built-in ordering, which is unordered for NaN.
    if (a.is_float() && b.is_float()) return a.as_float() <=> b.as_float();
    if (a.is_float()) {
        auto r = compare_int_float(int_of(b), a.as_float());
        // compare_int_float puts the integer first, so its result is reversed when the float is a.
        if (r == std::partial_ordering::less) return std::partial_ordering::greater;
        if (r == std::partial_ordering::greater) return std::partial_ordering::less;
        return r;
    }
    if (b.is_float()) return compare_int_float(int_of(a), b.as_float());
    // Integers and booleans compare as int64 with no rounding.
    return int_of(a) <=> int_of(b);
}

std::string kind_name(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "NoneType";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Int: return "int";
        case Value::Kind::Float: return "float";
        case Value::Kind::Text: return "str";
        case Value::Kind::List: return "list";
        case Value::Kind::Map: return "dict";
    }
    // Reached only for a kind outside the enum.
    return "?";
}

}  // namespace veltrosan
