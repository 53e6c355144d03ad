// The structure printers of the console module: printr, structmix, printrl and printrls.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/printplus.hpp"
#include "core/unicode.hpp"

namespace veltrosan {
namespace {

// What printrl, printrls and structmix print as a value; null is none of these and is passed over.
bool is_plain_scalar(const Value& v) { return v.is_bool() || v.is_number() || v.is_text(); }
bool is_integer(const Value& v) { return v.is_int(); }
bool is_text(const Value& v) { return v.is_text(); }

// A per-depth setting split into the value of this depth and the setting handed to the next depth.
struct DepthSetting {
    Value here;
    Value next;
};

// `usable` checks one value (the setting itself, or each element of a list form). The whole list is
// checked here, so an element meant for a deeper depth fails before anything is printed.
DepthSetting split_setting(const Value& setting, bool (*usable)(const Value&), std::string_view who,
                           std::string_view name, std::string_view wanted) {
    auto fail = [&](const std::string& got) {
        throw std::invalid_argument(std::string(who) + ": " + std::string(name) + " must be " +
                                    std::string(wanted) + ", got " + got);
    };
    if (!setting.is_list()) {
        if (!usable(setting)) fail(kind_name(setting));
        return {setting, setting};
    }
    const List& items = setting.as_list();
    if (items.empty()) fail("an empty list");
    for (const Value& item : items) {
        if (!usable(item)) fail("a list holding " + kind_name(item));
    }
    if (items.size() == 1) return {items[0], items[0]};
    if (items.size() == 2) return {items[0], items[1]};
    // A new list: the caller's list is never shortened.
    return {items[0], Value(List(items.begin() + 1, items.end()))};
}

DepthSetting split_level(const Value& level, std::string_view who) {
    return split_setting(level, is_integer, who, "level", "an integer or a non-empty list of integers");
}

// Levels are compared with the verbosity only, so clamping a huge level keeps its meaning.
int level_number(const Value& level) {
    return static_cast<int>(std::clamp<std::int64_t>(level.as_int(), INT_MIN, INT_MAX));
}

// A depth budget below zero never runs out.
int next_depth(int deep) { return deep > 0 ? deep - 1 : deep; }

// Runs a walk over a list and then `sweep`, which takes out what the walk printed. Taking each
// element out on its own would shift the rest of the list every time; one sweep keeps the work
// linear. The sweep runs also when the walk fails, so what was printed before stays removed.
// (Removing a map entry is cheap, so maps lose their entries as they are printed.)
template <typename Walk, typename Sweep>
void walk_then_sweep(Walk&& walk, Sweep&& sweep) {
    try {
        walk();
    } catch (...) {
        sweep();
        throw;
    }
    sweep();
}

// The upper-case form of the text is "FALSE". Besides ASCII letters only the long s (U+017F) has an
// upper-case form among those letters.
bool spells_false(std::string_view text) {
    std::u32string chars = unicode::decode(text);
    if (chars.size() != 5) return false;
    for (char32_t& c : chars) {
        if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
        if (c == 0x17F) c = U'S';
    }
    return chars == U"FALSE";
}

std::string key_prefix(const std::string& keylocal, const std::string& key) {
    if (spells_false(keylocal)) return "";
    const std::size_t dot = keylocal.find('.');
    if (dot != std::string::npos && keylocal.find('.', dot + 1) == std::string::npos) {
        return keylocal.substr(0, dot) + key + keylocal.substr(dot + 1);
    }
    return keylocal + key;
}

std::string cell(const std::string& key, const Value& value) { return key + ": " + value.str(); }

void printr_map(Map& map, int ident, int mylevel, const Value& mylevelnx,
                const std::vector<std::string>& elem, bool dopop, int deep) {
    const std::vector<std::string> keys = elem.empty() ? map.keys() : elem;
    for (const std::string& key : keys) {
        const Value* value = map.find(key);
        if (value == nullptr || value->is_container()) continue;
        printld(cell(key, *value));
        if (dopop) map.erase(key);
    }
    if (deep != 0) printfl(ident, mylevel);
    for (const std::string& key : keys) {
        const Value* found = map.find(key);
        if (found == nullptr || !found->is_container()) continue;
        const Value nested = *found;
        if (deep == 0) {
            // Rendering on one line empties what it renders: without dopop it renders a copy, so
            // that the caller keeps the whole structure.
            const Value shown = dopop ? nested : nested.deepcopy();
            printld(key + ": " + structmix(shown, {}, Value::list({"[.]: ", "[[.]]: "})));
        } else {
            printft({key + ": "}, {.ident = ident, .level = mylevel});
            printr(nested, ident + 1, mylevelnx, {}, dopop, next_depth(deep));
        }
        if (dopop) map.erase(key);
    }
    if (deep == 0) printfl(ident, mylevel);
}

void printr_list(List& items, int ident, int mylevel, const Value& mylevelnx, bool dopop, int deep) {
    // Scalars first; with dopop they leave the list, and the nested elements that remain are
    // numbered among themselves below.
    std::size_t visited = 0;
    walk_then_sweep(
        [&] {
            for (; visited < items.size(); ++visited) {
                const Value& item = items[visited];
                if (!item.is_container()) printld(cell(std::to_string(visited), item));
            }
        },
        [&] {
            if (!dopop) return;
            const auto end = items.begin() + static_cast<std::ptrdiff_t>(visited);
            items.erase(std::remove_if(items.begin(), end, [](const Value& v) { return !v.is_container(); }),
                        end);
        });
    if (deep != 0) printfl(ident, mylevel);

    // Nested elements are printed from copies; with dopop each leaves the front of the list.
    std::size_t done = 0;
    walk_then_sweep(
        [&] {
            const std::size_t count = items.size();
            for (std::size_t pos = 0; pos < count; ++pos) {
                if (!items[pos].is_container()) continue;
                const Value copy = items[pos].deepcopy();
                const std::string key = std::to_string(pos);
                if (deep == 0) {
                    printld(key + ": " + structmix(copy, {}, Value::list({"[.]", "[[.]]"})));
                } else {
                    printft({key + ": "}, {.ident = ident, .level = mylevel});
                    printr(copy, ident + 1, mylevelnx, {}, dopop, next_depth(deep));
                }
                if (dopop) ++done;
            }
            if (deep == 0) printfl(ident, mylevel);
        },
        [&] { items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done)); });
}

}  // namespace

void printr(const Value& obj1, int ident, const Value& level, const std::vector<std::string>& elem,
            bool dopop, int deep) {
    if (!obj1.truthy()) return;
    const auto [here, next] = split_level(level, "printr");
    const int mylevel = level_number(here);
    if (obj1.is_map()) {
        printr_map(obj1.as_map(), ident, mylevel, next, elem, dopop, deep);
    } else if (obj1.is_list()) {
        printr_list(obj1.as_list(), ident, mylevel, next, dopop, deep);
    } else {
        printft({obj1}, {.ident = ident, .level = mylevel});
    }
}

std::string structmix(const Value& obj1, const std::vector<std::string>& elem, const Value& keyp,
                      const Value& sep) {
    if (is_plain_scalar(obj1)) return obj1.str();
    if (!obj1.is_container() || obj1.size() == 0) return "";
    const char* wanted = "a text or a non-empty list of texts";
    const auto [keylocal, keynext] = split_setting(keyp, is_text, "structmix", "keyp", wanted);
    const auto [seplocal, sepnext] = split_setting(sep, is_text, "structmix", "sep", wanted);
    const std::string& prefix_form = keylocal.as_text();

    std::vector<std::string> parts;
    if (obj1.is_map()) {
        Map& map = obj1.as_map();
        const std::vector<std::string> keys = elem.empty() ? map.keys() : elem;
        for (const std::string& key : keys) {
            const Value* found = map.find(key);
            if (found == nullptr) continue;
            const Value value = *found;
            parts.push_back(key_prefix(prefix_form, key) + structmix(value, {}, keynext, sepnext));
            map.erase(key);
        }
    } else {
        List& items = obj1.as_list();
        std::size_t done = 0;
        walk_then_sweep(
            [&] {
                for (; done < items.size(); ++done) {
                    const Value item = items[done];
                    parts.push_back(key_prefix(prefix_form, std::to_string(done)) +
                                    structmix(item, {}, keynext, sepnext));
                }
            },
            [&] { items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(done)); });
    }

    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += seplocal.as_text();
        joined += parts[i];
    }
    return joined;
}

void printrl(const Value& obj1, const std::vector<std::string>& elem, int ident, const Value& level) {
    if (!obj1.is_map() || obj1.size() == 0) return;
    const auto [here, next] = split_level(level, "printrl");
    const int mylevel = level_number(here);
    Map& map = obj1.as_map();
    for (const std::string& key : elem) {
        const Value* value = map.find(key);
        if (value == nullptr || !is_plain_scalar(*value)) continue;
        printld(cell(key, *value));
        map.erase(key);
    }
    printfl(ident, mylevel);
    for (const std::string& key : elem) {
        const Value* found = map.find(key);
        if (found == nullptr || !found->is_container()) continue;
        const Value nested = *found;
        printft({key + ":"}, {.ident = ident, .level = mylevel});
        printr(nested, ident + 1, next);
        map.erase(key);
    }
}

void printrls(const Value& obj1, const std::vector<std::string>& elem, int ident, int level, bool nokey,
              std::string_view tx, std::string_view sep) {
    if (!obj1.truthy() || !obj1.is_container()) return;
    const PrintOptions options{.ident = ident, .level = level};
    std::string line(tx);
    auto print_line = [&] {
        if (line != tx) printft({line}, options);
    };

    if (obj1.is_map()) {
        Map& map = obj1.as_map();
        const std::vector<std::string> keys = elem.empty() ? map.keys() : elem;
        for (const std::string& key : keys) {
            const Value* value = map.find(key);
            if (value == nullptr || !is_plain_scalar(*value)) continue;
            line += cell(key, *value);
            line += sep;
            map.erase(key);
        }
        print_line();
        for (const std::string& key : keys) {
            const Value* found = map.find(key);
            if (found == nullptr || !found->is_container()) continue;
            const Value nested = *found;
            printrls(nested, {}, ident, level, nokey, tx, sep);
            map.erase(key);
        }
        return;
    }

    List& items = obj1.as_list();
    for (std::size_t pos = 0; pos < items.size(); ++pos) {
        if (!is_plain_scalar(items[pos])) continue;
        line += nokey ? items[pos].str() : cell(std::to_string(pos), items[pos]);
        line += sep;
    }
    print_line();
    // Every nested element is printed, neighbours included; they leave the list together afterwards.
    std::size_t visited = 0;
    walk_then_sweep(
        [&] {
            for (; visited < items.size(); ++visited) {
                if (!items[visited].is_container()) continue;
                const Value nested = items[visited];
                printrls(nested, {}, ident, level, nokey, tx, sep);
            }
        },
        [&] {
            const auto end = items.begin() + static_cast<std::ptrdiff_t>(visited);
            items.erase(std::remove_if(items.begin(), end, [](const Value& v) { return v.is_container(); }),
                        end);
        });
}

}  // namespace veltrosan
