// Change assignments: writing one value into the evaluation data along a change path, creating
// missing levels on request, appending to lists, removing entries and stamping new identifiers.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "core/uuid.hpp"
#include "rules/equation.hpp"
#include "rules/equation_words.hpp"

namespace veltrosan::rules {

namespace {

constexpr int kChangeError = 8;

bool holds_uuid(const Value& v) { return v.is_map() && v.as_map().contains("uuid"); }

bool uuid_marker(const Value& v, const char* marker) {
    if (!v.is_map()) return false;
    const Value* id = v.find("uuid");
    return id != nullptr && id->is_text() && id->as_text() == marker;
}

bool listed(const Value& listal, const std::string& name) {
    if (!listal.is_list()) return false;
    for (const Value& item : listal.as_list()) {
        if (item.is_text() && item.as_text() == name) return true;
    }
    return false;
}

// A list position: the key after toint, inside -n .. n-1. toint answers false for a key that is no
// position, so a false key (only a store value can be one) is no position either, while true
// counts as 1.
bool list_position(const Value& key, std::size_t size, std::size_t& index) {
    const Value pos = rules::toint(key);
    std::int64_t p = 0;
    if (pos.is_bool()) {
        if (!pos.as_bool()) return false;
        p = 1;
    } else if (pos.is_int()) {
        p = pos.as_int();
    } else {
        return false;
    }
    const auto n = static_cast<std::int64_t>(size);
    if (p >= n || p < -n) return false;
    index = static_cast<std::size_t>(p < 0 ? p + n : p);
    return true;
}

const void* container_id(const Value& v) {
    if (v.is_list()) return v.list_ptr().get();
    if (v.is_map()) return v.map_ptr().get();
    return nullptr;
}

// Whether `container` is `val` or lies somewhere inside it: storing `val` into it would then put
// the container inside itself, and every later print, copy or result write would never end.
bool reaches(const Value& val, const Value& container) {
    const void* target = container_id(container);
    std::vector<const Value*> pending{&val};
    std::unordered_set<const void*> seen;  // shared parts are walked once
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        const void* id = container_id(*v);
        if (id == nullptr || !seen.insert(id).second) continue;
        if (id == target) return true;
        if (v->is_list()) {
            for (const Value& item : v->as_list()) pending.push_back(&item);
        } else {
            for (const auto& entry : v->as_map()) pending.push_back(&entry.second);
        }
    }
    return false;
}

class ChangeWalk {
public:
    ChangeWalk(const std::string& conf, const std::string& var) : conf_(conf), var_(var) {}

    [[noreturn]] void refuse(const std::string& message) const { failexit(kChangeError, Value(message)); }
    std::string command() const { return "Error, Change command " + conf_ + "." + var_; }
    std::string unrecognized(const std::string& what) const {
        return command() + " has unrecognized " + what + " element!";
    }
    void warn(const std::string& message) const { printft({Value(message)}); }
    void refuse_cycle(const Value& level, const Value& val) const {
        if (reaches(val, level)) refuse(command() + " would put a structure inside itself!");
    }

    // The key a part names: the part itself, or for "[name]" the store entry it points to.
    Value key_of(const std::string& part, std::string& last_plain) const {
        const config::SplitName index = config::getindex(part);
        if (part == "[]" || !index.suffix) {
            last_plain = part;
            return Value(part);
        }
        const std::string inexistent = "Error, " + conf_ + "." + var_ + " " + part + " is inexistent!";
        const Value store = equation();
        const Value* entry = store.find(*index.suffix);
        if (entry == nullptr) refuse(inexistent);
        if (!entry->is_map()) return *entry;
        // A map names, per container, the store entry that holds the key.
        const Value* named = entry->find(last_plain);
        const Value* target = (named != nullptr && named->is_text()) ? store.find(named->as_text()) : nullptr;
        if (target == nullptr) refuse(inexistent);
        return *target;
    }

    Value inner(const Value& level, const Value& key, const Value& creation) const {
        if (level.is_map()) {
            if (!key.is_text()) refuse(unrecognized(key.str()));
            Map& map = level.as_map();
            if (!map.contains(key.as_text())) {
                if (creation.is_null()) refuse(unrecognized(key.as_text()));
                map.set(key.as_text(), creation);
            }
            return map.at(key.as_text());
        }
        std::size_t index = 0;
        if (!list_position(key, level.size(), index)) refuse(unrecognized(rules::toint(key).str()));
        return level.as_list()[index];
    }

    void last(const Value& level, const Value& key, const std::string& part, const Value& val) const {
        if (level.is_map()) {
            // Map keys are texts: any other key from the store is simply absent, which a removal
            // only warns about, while storing under it is refused.
            if (!key.is_text() && !val.is_null()) refuse(unrecognized(key.str()));
            Map& map = level.as_map();
            const Value* stored = key.is_text() ? map.find(key.as_text()) : nullptr;
            if (val.is_null()) {
                if (stored == nullptr) {
                    warn("Warning, Change command " + conf_ + "." + var_ + " has unexistent " + part +
                         " element!");
                } else {
                    map.erase(key.as_text());
                }
                return;
            }
            if (stored != nullptr && stored->kind() == val.kind() && *stored == val) {
                warn("Warning, Change command " + conf_ + "." + var_ + " makes no change!");
                return;
            }
            refuse_cycle(level, val);
            map.set(key.as_text(), val);
            return;
        }
        List& list = level.as_list();
        const bool uuid_list = !list.empty() && holds_uuid(list.front());
        if (key.is_text() && key.as_text() == "[]") {
            if (uuid_list && !holds_uuid(val)) refuse(command() + " requires UUID Struct!");
            refuse_cycle(level, val);
            list.push_back(val);
            return;
        }
        std::size_t index = 0;
        if (!list_position(key, list.size(), index)) refuse(unrecognized(part));
        if (val.is_null()) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        }
        if (uuid_marker(val, "copy")) {
            // The replacement keeps the identifier of the element it replaces, which must have one.
            if (!holds_uuid(list[index])) refuse(command() + " requires UUID Struct!");
            val.at("uuid") = list[index].at("uuid");
        }
        if (uuid_list && !holds_uuid(val)) refuse(command() + " requires UUID Struct!");
        refuse_cycle(level, val);
        list[index] = val;
    }

private:
    const std::string& conf_;
    const std::string& var_;
};

}  // namespace

void atribute(const std::string& conf, const Value& basest, const Value& listal, const std::string& var,
              const Value& val) {
    std::vector<std::string> parts = detail::split_all(var, '.');
    if (parts.front().empty() || parts.front()[0] != '$') return;
    parts.front().erase(0, 1);
    if (!listed(listal, parts.front()))
        failexit(kChangeError, Value("Error, " + conf + "." + parts.front() + " can not be modified!"));

    if (uuid_marker(val, "genuuid4")) val.at("uuid") = Value(uuid4());

    const ChangeWalk walk(conf, var);
    Value level = basest;
    std::string last_plain;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part = parts[i];
        if (level.is_container()) {
            // An empty part names nothing that could be created or changed.
            if (part.empty()) walk.refuse(walk.unrecognized(part));
            Value creation;
            if (part.starts_with("^^")) {
                creation = Value::list();
                part.erase(0, 2);
            } else if (part.starts_with("^")) {
                creation = Value::map();
                part.erase(0, 1);
            }
            const Value key = walk.key_of(part, last_plain);
            if (i + 1 < parts.size()) {
                level = walk.inner(level, key, creation);
            } else {
                walk.last(level, key, part, val);
            }
        }
        if (level.is_numeric() || level.is_text()) walk.refuse(walk.command() + " has too many elements!");
    }
}

}  // namespace veltrosan::rules
