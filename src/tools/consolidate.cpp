/*
 * Computes and applies differences between nested Value trees of maps, lists and leaves.
 * comparestruct walks two trees through compare and returns whether they differ along with the
 * difference. In a map difference a null marks a removed key. In a list difference an element
 * carries its "uuid" ("uuiddelete" when the old record is gone) or, for lists without uuids, an
 * "idxo" naming an old position. mixstruct hands a base and such a difference to merge, which
 * reads those markers back. EntryIndex serves the look-ups by entry on both sides, and nvars' leaf
 * counts decide when a new element is near enough to an old one.
 */
#include "tools/consolidate.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/error.hpp"

namespace veltrosan::tools {

namespace {

// Passed to failexit with code 4 when a uuid list holds a record without "uuid", or when a
// compared list starts with null.
constexpr const char* kWrongFormat = "Error, Wrong BVX format!";

// Null is not counted as scalar; the callers handle a null before they ask.
bool is_scalar(const Value& v) { return v.is_bool() || v.is_number() || v.is_text(); }

// Two leaves of one exact kind.
bool leaf_equal(const Value& a, const Value& b) {
    // The caller ensures both share a kind, so only a's kind is switched on; containers fall to
    // false, as structequal handles them itself.
    switch (a.kind()) {
        case Value::Kind::Null:
            return true;
        case Value::Kind::Bool:
            return a.as_bool() == b.as_bool();
        case Value::Kind::Int:
            return a.as_int() == b.as_int();
        case Value::Kind::Float:
            return a.as_float() == b.as_float();
        case Value::Kind::Text:
            return a.as_text() == b.as_text();
        default:
            return false;
    }
}

// The entry `par` of a list element, or nothing when the element is no map holding it.
const Value* entry_of(const Value& element, std::string_view par) {
    // A list element that is no map never has an entry, so it never matches a key.
    return element.is_map() ? element.find(par) : nullptr;
}

// Finds list elements by the value of one entry as getidx does, without rescanning the whole list
// for every look-up: text values (the usual uuids) through a hash, other values by a scan of the
// elements whose entry is not text. Elements can be taken, after which they no longer match. The
// list must stay unchanged while the index is used.
class EntryIndex {
public:
    // The text keys are string_views into the list's own texts, which is why the list must outlive
    // the index unchanged. Elements without the entry are left out and can never be found.
    EntryIndex(const List& items, std::string_view par) : items_(items), par_(par), taken_(items.size()) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Value* entry = entry_of(items[i], par);
            if (entry == nullptr) continue;
            if (entry->is_text()) {
                texts_[entry->as_text()].positions.push_back(i);
            } else {
                others_.push_back(i);
            }
        }
    }

    // First position not taken whose entry equals `key`.
    std::optional<std::size_t> find(const Value& key) {
        if (key.is_text()) {
            const auto it = texts_.find(key.as_text());
            if (it == texts_.end()) return std::nullopt;
            Positions& same = it->second;
            while (same.head < same.positions.size() && taken_[same.positions[same.head]]) ++same.head;
            if (same.head == same.positions.size()) return std::nullopt;
            return same.positions[same.head];
        }
        // A non-text key is checked only against the non-text entries, one by one in list order.
        for (const std::size_t i : others_) {
            if (!taken_[i] && *entry_of(items_[i], par_) == key) return i;
        }
        return std::nullopt;
    }

    void take(std::size_t pos) { taken_[pos] = true; }
    bool taken(std::size_t pos) const { return taken_[pos]; }

private:
    struct Positions {
        std::vector<std::size_t> positions;
        std::size_t head = 0;  // positions before it are all taken
    };
    const List& items_;
    std::string par_;
    std::vector<bool> taken_;
    std::unordered_map<std::string_view, Positions> texts_;
    std::vector<std::size_t> others_;
};

// ---- merge ----

Value merge(const Value& base, const Value& diff);

// Keeps base keys in base order, then appends keys only the diff has. Example: base {a:1, b:{c:2}}
// with diff {a:null, b:{c:3}, d:4} gives {b:{c:3}, d:4}.
Value merge_maps(const Value& base, const Value& diff) {
    const Map& old = base.as_map();
    const Map& change = diff.as_map();
    Map out;
    for (const auto& [key, value] : old) {
        const Value* given = change.find(key);
        if (given == nullptr) {
            out.set(key, value.deepcopy());
        } else if (given->is_null()) {
            continue;
        } else if (value.kind() != given->kind() || is_scalar(value)) {
            out.set(key, given->deepcopy());
        } else {
            out.set(key, merge(value, *given));
        }
    }
    for (const auto& [key, value] : change) {
        if (!old.contains(key)) out.set(key, value.deepcopy());
    }
    return Value(std::move(out));
}

// A diff that is no list leaves the base list as it was, copied.
Value merge_by_uuid(const List& base, const Value& diff) {
    List out;
    if (!diff.is_list()) {
        out.reserve(base.size());
        for (const Value& element : base) out.push_back(element.deepcopy());
        return Value(std::move(out));
    }
    const List& change = diff.as_list();
    EntryIndex in_change(change, "uuid");
    EntryIndex in_base(base, "uuid");
    for (const Value& element : base) {
        const Value* id = entry_of(element, "uuid");
        // find does not take, so base elements sharing one uuid all merge with the same change
        // element.
        const std::optional<std::size_t> match = id != nullptr ? in_change.find(*id) : std::nullopt;
        if (!match) {
            out.push_back(element.deepcopy());
        } else if (!change[*match].contains("uuiddelete")) {
            out.push_back(merge(element, change[*match]));
        }
    }
    for (const Value& element : change) {
        const Value* id = entry_of(element, "uuid");
        // A change element whose uuid no base element has is a new record and is appended after
        // the base elements.
        if (id == nullptr || !in_base.find(*id)) out.push_back(element.deepcopy());
    }
    return Value(std::move(out));
}

const Value& base_element(const List& base, const Value& idxo) {
    // Throws std::out_of_range for an idxo that is no integer or lies outside 0 .. size-1.
    if (!idxo.is_int() || idxo.as_int() < 0 || static_cast<std::uint64_t>(idxo.as_int()) >= base.size()) {
        throw std::out_of_range("mixstruct: idxo " + idxo.repr() + " names no element of a base list of " +
                                std::to_string(base.size()));
    }
    return base[static_cast<std::size_t>(idxo.as_int())];
}

// The result has exactly one element per diff element, in diff order. An element with "idxo"
// becomes a copy of that base element, and its other entries are not applied.
Value merge_by_position(const List& base, const List& change) {
    List out;
    out.reserve(change.size());
    for (const Value& element : change) {
        const Value* idxo = entry_of(element, "idxo");
        out.push_back((idxo != nullptr ? base_element(base, *idxo) : element).deepcopy());
    }
    return Value(std::move(out));
}

// The base's kind picks the rule. A base list that is empty takes the diff as it stands. One whose
// first element holds "uuid" is keyed by uuid.
Value merge(const Value& base, const Value& diff) {
    if (base.is_map()) {
        return diff.is_map() ? merge_maps(base, diff) : diff.deepcopy();
    }
    if (!base.is_list()) return diff.deepcopy();
    const List& items = base.as_list();
    if (items.empty()) return diff.deepcopy();
    if (entry_of(items.front(), "uuid") != nullptr) return merge_by_uuid(items, diff);
    return diff.is_list() ? merge_by_position(items, diff.as_list()) : diff.deepcopy();
}

// ---- comparison ----

// Works on the arguments without changing them; the difference it returns may share parts with
// them, and comparestruct copies it once at the end.
using Difference = std::pair<bool, Value>;

// The false in the second place stands where an unchanged comparison would otherwise leave no
// value.
Difference unchanged() { return {false, Value(false)}; }

Difference compare(const Value& old, const Value& now);

// The result holds only changed keys. Example: old {a:1, b:2}, now {a:1, b:3, c:4} gives {b:3,
// c:4}, and old {a:1} with now {} has no key a, so a maps to null.
Difference compare_maps(const Value& old, const Value& now) {
    const Map& before = old.as_map();
    const Map& after = now.as_map();
    Map diff;
    for (const auto& [key, value] : before) {
        const Value* given = after.find(key);
        if (given == nullptr) {
            diff.set(key, Value());
        } else if (value.kind() != given->kind()) {
            diff.set(key, *given);
        } else if (is_scalar(value)) {
            if (!leaf_equal(value, *given)) diff.set(key, *given);
        } else if (auto [changed, inner] = compare(value, *given); changed) {
            diff.set(key, inner);
        }
    }
    for (const auto& [key, value] : after) {
        if (!before.contains(key)) diff.set(key, value);
    }
    if (diff.empty()) return unchanged();
    return {true, Value(std::move(diff))};
}

// Old records are visited in order. Each takes the first untaken new element with its uuid, so two
// old records with one uuid pair with two new elements in turn.
Difference compare_uuid_lists(const List& old, const List& now) {
    List diff;
    EntryIndex remaining(now, "uuid");
    for (const Value& record : old) {
        const Value* id = entry_of(record, "uuid");
        if (id == nullptr) failexit(4, kWrongFormat);
        const std::optional<std::size_t> match = remaining.find(*id);
        if (!match) {
            diff.push_back(Value::map({{"uuid", *id}, {"uuiddelete", true}}));
            continue;
        }
        remaining.take(*match);
        auto [changed, inner] = compare(record, now[*match]);
        if (changed) {
            // The uuid is added back because compare_maps drops equal entries, and merge_by_uuid
            // needs it to find the record.
            inner.as_map().set("uuid", *id);
            diff.push_back(inner);
        }
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
        // New elements no old record took are appended whole, after the old records' entries.
        if (!remaining.taken(i)) diff.push_back(now[i]);
    }
    if (diff.empty()) return unchanged();
    return {true, Value(std::move(diff))};
}

// A near match must leave fewer than four fifths of the new element's leaves in its difference;
// compared in integers so that the bound is exact.
bool close_enough(std::int64_t difference_leaves, const Value& element) {
    // Example: an element of 10 leaves accepts a difference of 7 leaves (35 < 40) but not one of 8
    // (40 < 40 fails).
    return 5 * difference_leaves < 4 * nvars(element);
}

// Reports a change without checking, as compare only calls it for lists that structequal found
// different.
Difference compare_positional_lists(const List& old, const List& now) {
    // Exact step: every new element equal to an old one names the first such old element. An old
    // element may be named by several new ones; it leaves the candidates once.
    std::vector<bool> old_matched(old.size());
    std::vector<bool> new_matched(now.size());
    List diff;
    for (std::size_t n = 0; n < now.size(); ++n) {
        for (std::size_t o = 0; o < old.size(); ++o) {
            if (structequal(old[o], now[n])) {
                diff.push_back(Value::map({{"idxo", static_cast<std::int64_t>(o)}}));
                old_matched[o] = true;
                new_matched[n] = true;
                break;
            }
        }
    }
    // Near step: each remaining new element takes the remaining old element whose difference has the
    // fewest leaves (the first among equals), when that difference is small enough. Only a map can
    // carry "idxo"; an old element that a list would have taken stays free for later elements.
    std::vector<bool> available(old.size());
    for (std::size_t o = 0; o < old.size(); ++o) available[o] = !old_matched[o];
    for (std::size_t n = 0; n < now.size(); ++n) {
        if (new_matched[n]) continue;
        // The starting bound caps the leaf count, so a difference with more leaves is never
        // chosen.
        std::int64_t best = 1000000;
        std::optional<std::size_t> chosen;
        for (std::size_t o = 0; o < old.size(); ++o) {
            if (!available[o]) continue;
            auto [changed, inner] = compare(old[o], now[n]);
            // An unchanged result, such as two different empty containers, gives no difference to
            // count and is not a candidate.
            if (!changed) continue;
            const std::int64_t leaves = nvars(inner);
            if (leaves < best) {
                best = leaves;
                chosen = o;
            }
        }
        // A match that fails any of these tests leaves the new element as it is, and its old
        // candidate stays available.
        if (chosen && now[n].is_map() && close_enough(best, now[n])) {
            Map marked = now[n].as_map();
            marked.set("idxo", static_cast<std::int64_t>(*chosen));
            diff.push_back(Value(std::move(marked)));
            available[*chosen] = false;
        } else {
            diff.push_back(now[n]);
        }
    }
    return {true, Value(std::move(diff))};
}

Difference compare_lists(const Value& old, const Value& now) {
    const Value& first = old.as_list().front();
    if (entry_of(first, "uuid") != nullptr) return compare_uuid_lists(old.as_list(), now.as_list());
    if (first.is_container()) return compare_positional_lists(old.as_list(), now.as_list());
    if (first.is_null()) failexit(4, kWrongFormat);
    // A list of scalars is not matched element by element; the new list replaces the old one
    // whole.
    return {true, now};
}

// Emptiness is tested before kind: an empty old yields the whole new value, and an empty new
// yields null, which merge_maps reads as removal.
Difference compare(const Value& old, const Value& now) {
    const bool old_empty = !old.truthy();
    const bool now_empty = !now.truthy();
    if (old_empty && now_empty) return unchanged();
    if (old_empty) return {true, now};
    if (now_empty) return {true, Value()};
    if (old.kind() != now.kind()) return {true, now};
    if (structequal(old, now)) return unchanged();
    if (old.is_map()) return compare_maps(old, now);
    if (old.is_list()) return compare_lists(old, now);
    // The text "None" is treated like an empty value and also becomes null.
    if (now.is_text() && now.as_text() == "None") return {true, Value()};
    return {true, now};
}

}  // namespace

// Counts leaves, so an empty map or list counts 0. Example: {a:1, b:[2, 3]} gives 3.
std::int64_t nvars(const Value& structure) {
    if (structure.is_map()) {
        std::int64_t count = 0;
        for (const auto& [key, value] : structure.as_map()) count += nvars(value);
        return count;
    }
    if (structure.is_list()) {
        std::int64_t count = 0;
        for (const Value& element : structure.as_list()) count += nvars(element);
        return count;
    }
    return 1;
}

// Kinds must match exactly, so Int 1 and Float 1.0 differ. Maps are compared by key sets checked
// both ways, independent of order; lists are compared position by position.
bool structequal(const Value& st1, const Value& st2) {
    if (st1.kind() != st2.kind()) return false;
    if (st1.is_map()) {
        const Map& a = st1.as_map();
        const Map& b = st2.as_map();
        for (const auto& [key, value] : a) {
            const Value* other = b.find(key);
            if (other == nullptr || !structequal(value, *other)) return false;
        }
        for (const auto& [key, value] : b) {
            if (!a.contains(key)) return false;
        }
        return true;
    }
    if (st1.is_list()) {
        const List& a = st1.as_list();
        const List& b = st2.as_list();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!structequal(a[i], b[i])) return false;
        }
        return true;
    }
    return leaf_equal(st1, st2);
}

// The single deepcopy here keeps the returned difference from sharing parts with either argument.
std::pair<bool, Value> comparestruct(const Value& struct1, const Value& struct2) {
    auto [changed, difference] = compare(struct1, struct2);
    if (!changed) return unchanged();
    return {true, difference.deepcopy()};
}

// Gives the first index whose element is a map with an entry equal to key, or -1 when there is
// none or the structure is no list.
std::int64_t getidx(const Value& structure, std::string_view par, const Value& key) {
    if (!structure.is_list()) return -1;
    const List& items = structure.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value* entry = entry_of(items[i], par);
        if (entry != nullptr && *entry == key) return static_cast<std::int64_t>(i);
    }
    return -1;
}

Value mixstruct(const Value& struct1, const Value& struct2) { return merge(struct1, struct2); }

}  // namespace veltrosan::tools
