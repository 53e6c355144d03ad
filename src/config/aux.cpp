#include "config/aux.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "config/yaml.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "core/files.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"

namespace veltrosan::config {
namespace {

// One bracket pattern: `open`, a run of characters other than `stop` (at least `min_run` of them),
// then `close`. The run is greedy and backtracks, so when `close` differs from `stop` the match
// ends at the last `close` before the next `stop`. Brackets are ASCII, so scanning bytes of UTF-8
// text finds the same matches as scanning characters.
struct BracketPattern {
    char open;
    char stop;
    char close;
    std::size_t min_run;
};

// Leftmost match, then every further non-overlapping match from left to right; the content of the
// first match and the text with all matches removed. Linear in the length of the text.
SplitName split_suffix(std::string_view s, const BracketPattern& p) {
    const std::size_t n = s.size();
    // next_stop[i]: first position >= i holding `stop`, or n.
    std::vector<std::size_t> next_stop(n + 1, n);
    for (std::size_t i = n; i-- > 0;) next_stop[i] = s[i] == p.stop ? i : next_stop[i + 1];
    // last_close[j]: last position < j holding `close`, or n when there is none.
    std::vector<std::size_t> last_close(n + 1, n);
    for (std::size_t j = 1; j <= n; ++j) last_close[j] = s[j - 1] == p.close ? j - 1 : last_close[j - 1];

    SplitName out;
    std::size_t pos = 0;
    std::size_t kept_from = 0;
    while (pos < n) {
        std::size_t open = s.find(p.open, pos);
        if (open == std::string_view::npos) break;
        const std::size_t k = next_stop[open + 1];
        std::size_t end = n;
        if (p.close == p.stop) {
            end = k;
        } else if (last_close[k] != n && last_close[k] > open) {
            end = last_close[k];
        }
        if (end == n || end - open - 1 < p.min_run) {
            pos = open + 1;
            continue;
        }
        if (!out.suffix) out.suffix = std::string(s.substr(open + 1, end - open - 1));
        out.rest.append(s.substr(kept_from, open - kept_from));
        kept_from = end + 1;
        pos = end + 1;
    }
    out.rest.append(s.substr(kept_from));
    return out;
}

// --- loading ----------------------------------------------------------------------------------------

constexpr std::string_view kMarker = "$key:";

[[noreturn]] void cannot_read(const std::string& path, const std::string& reason) {
    failexit(2, Value("Error, YAML file " + path + " cannot be read: " + reason));
}

// Configuration, tag, keys and version files are written by hand: far below this, while the bound
// keeps a wrong file from filling the memory (the loader's own text ceiling is 32 MiB).
constexpr std::size_t kMaxYamlFileBytes = std::size_t{64} << 20;

// The whole file, or nothing when it does not exist; any other failure (a directory, a special
// file, no permission, over 64 MiB, text that is not UTF-8) ends the run.
std::optional<std::string> read_text_file(const std::string& path) {
    files::FileRead file = files::read_regular_file(path, kMaxYamlFileBytes);
    if (file.status == files::FileRead::Status::Missing) return std::nullopt;
    if (file.status == files::FileRead::Status::Failed) cannot_read(path, file.reason);
    if (const std::size_t bad = unicode::invalid_utf8_at(file.bytes); bad != std::string_view::npos) {
        cannot_read(path, "not UTF-8 text (byte " + std::to_string(bad) + ")");
    }
    return std::move(file.bytes);
}

// The named value of a marker text, or nothing when `v` is no marker. An unknown name ends the run.
std::optional<Value> marker_value(const Value& v, const Value& configkeys, const std::string& where) {
    if (!v.is_text() || !std::string_view(v.as_text()).starts_with(kMarker)) return std::nullopt;
    const std::string_view name = std::string_view(v.as_text()).substr(kMarker.size());
    const Value* found = configkeys.is_map() ? configkeys.find(name) : nullptr;
    if (found == nullptr) failexit(2, Value("Error, Config " + where + " with unknown  " + v.as_text()));
    return *found;
}

// Shared containers (YAML aliases) are walked once, so a replacement made through one path is never
// examined again through another, and the walk stays linear in the loaded nodes.
void substitute(const Value& data, const Value& configkeys, std::unordered_set<const void*>& seen) {
    if (data.is_map()) {
        if (!seen.insert(data.map_ptr().get()).second) return;
        for (auto& [key, value] : data.as_map()) {
            if (value.is_container()) substitute(value, configkeys, seen);
            if (auto named = marker_value(value, configkeys, key)) value = std::move(*named);
        }
    } else if (data.is_list()) {
        if (!seen.insert(data.list_ptr().get()).second) return;
        List& items = data.as_list();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].is_container()) substitute(items[i], configkeys, seen);
            if (auto named = marker_value(items[i], configkeys, std::to_string(i)))
                items[i] = std::move(*named);
        }
    }
}

// --- type codes -------------------------------------------------------------------------------

enum class Conv { Int, Float, Text, TextOrNull, Bool };

struct TypeCode {
    std::string_view code;
    std::string_view description;
    Conv conv;
    bool array;
    bool lower_bound;  // value must be 0 or more
    bool upper_bound;  // value must be 1 or less
};

constexpr std::array<TypeCode, 14> kTypeCodes = {{
    {"int", "Integer", Conv::Int, false, false, false},
    {"pos", "Positive Integer", Conv::Int, false, true, false},
    {"pos01", "Positive Integer between [0,1]", Conv::Int, false, true, true},
    {"str", "String", Conv::Text, false, false, false},
    {"strnone", "String or Null", Conv::TextOrNull, false, false, false},
    {"bool", "Boolean", Conv::Bool, false, false, false},
    {"arrint", "Array of Integers", Conv::Int, true, false, false},
    {"arrpos", "Array of Positive Integers", Conv::Int, true, true, false},
    {"arrpos01", "Array of Positive Integers between [0,1]", Conv::Int, true, true, true},
    {"arrfloat01", "Array of Positive Floats between [0,1]", Conv::Float, true, true, true},
    {"arrstr", "Array of Strings", Conv::Text, true, false, false},
    {"float", "Float", Conv::Float, false, false, false},
    {"floatpos", "Positive Float", Conv::Float, false, true, false},
    {"float01", "Positive Float between [0,1]", Conv::Float, false, true, true},
}};

const TypeCode* find_type_code(std::string_view typer) {
    for (const auto& t : kTypeCodes) {
        if (t.code == typer) return &t;
    }
    return nullptr;
}

std::optional<std::int64_t> to_integer(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Int:
            return v.as_int();
        case Value::Kind::Bool:
            return v.as_bool() ? 1 : 0;
        case Value::Kind::Float: {
            const double t = std::trunc(v.as_float());
            // NaN fails both comparisons; the infinities and wholes beyond 64 bits fail one.
            if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
            return static_cast<std::int64_t>(t);
        }
        case Value::Kind::Text:
            return parse_integer_text(v.as_text());
        default:
            return std::nullopt;
    }
}

std::optional<double> to_float(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Float:
            return v.as_float();
        case Value::Kind::Int:
            return static_cast<double>(v.as_int());
        case Value::Kind::Bool:
            return v.as_bool() ? 1.0 : 0.0;
        case Value::Kind::Text:
            return parse_float_text(v.as_text());
        default:
            return std::nullopt;
    }
}

// The converted scalar, or null when the value is bad for the code.
Value convert_scalar(const Value& v, const TypeCode& t) {
    switch (t.conv) {
        case Conv::Int: {
            auto i = to_integer(v);
            if (!i || (t.lower_bound && *i < 0) || (t.upper_bound && *i > 1)) return Value();
            return Value(*i);
        }
        case Conv::Float: {
            auto f = to_float(v);
            // Every float setting is a finite amount (a gain, a share, a time, a threshold): an
            // infinity or NaN would only fail late, deep in the work on the audio.
            if (!f || !std::isfinite(*f)) return Value();
            if ((t.lower_bound && *f < 0.0) || (t.upper_bound && *f > 1.0)) return Value();
            return Value(*f);
        }
        case Conv::Text:
            if (v.is_null()) return Value();
            return v.is_text() ? v : Value(v.str());
        case Conv::TextOrNull:
            // Reached only for values that are not null and no container.
            return v.is_text() ? v : Value(v.str());
        case Conv::Bool:
            return v.is_bool() ? v : Value();
    }
    return Value();
}

[[noreturn]] void failexitvar(const TypeCode& t, const std::string& origin) {
    failexit(7, Value("Error, value " + origin + " must be a " + std::string(t.description)));
}

// --- group validation -----------------------------------------------------------------------------

[[noreturn]] void fail_not_a_map(const std::string& origin) {
    failexit(7, Value("Error, value " + origin + " must be a Map"));
}

// The user's (nested) group under `key`: a map, or a new empty map when absent or null.
Value user_map(const Value& holder, std::string_view key, const std::string& origin) {
    const Value* v = holder.find(key);
    if (v == nullptr || v->is_null()) return Value::map();
    if (!v->is_map()) fail_not_a_map(origin);
    return *v;
}

std::string typer_of(const Value& entry) {
    const Value* t = entry.find("typer");
    return t != nullptr && t->is_text() ? t->as_text() : std::string();
}

bool is_typed_entry(const Value& entry) {
    const Value* t = entry.find("typer");
    return t != nullptr && !t->is_null();
}

void check_typed_entry(const Value& result, const std::string& key, const Value& entry, const Value& user,
                       const std::string& origin) {
    const Value* optional = entry.find("optional");
    const Value* given = user.find(key);
    if (optional != nullptr && optional->truthy() && given == nullptr) return;
    Value value;
    if (given != nullptr) {
        value = *given;
    } else if (const Value* def = entry.find("default")) {
        value = *def;
    }
    result.as_map().set(key, checkvar(value, typer_of(entry), origin));
}

// Copies the user's keys the schema did not fill: a non-null value goes where the result has no
// value or null; a map merges its non-null entries into the result's map under that key. A
// validated value that is no map is never addressed as one.
void copy_unknown(const Value& result, const Value& user) {
    Map& out = result.as_map();
    for (const auto& [key, value] : user.as_map()) {
        Value* have = out.find(key);
        if (value.is_map()) {
            if (have == nullptr || have->is_null()) {
                out.set(key, Value::map());
                have = out.find(key);
            }
            if (!have->is_map()) continue;
            Map& inner = have->as_map();
            for (const auto& [k2, v2] : value.as_map()) {
                const Value* h2 = inner.find(k2);
                if ((h2 == nullptr || h2->is_null()) && !v2.is_null()) inner.set(k2, v2);
            }
        } else if ((have == nullptr || have->is_null()) && !value.is_null()) {
            out.set(key, value);
        }
    }
}

std::string take_mode(const Value& defa) {
    std::string mode = "add";
    if (const Value* m = defa.find("instruction31")) {
        if (m->is_text()) mode = m->as_text();
        defa.as_map().erase("instruction31");
    }
    return mode;
}

// --- masking -----------------------------------------------------------------------------------------

constexpr std::string_view kMask = "+++++SCRAMBLED+++++";

bool is_secret_key(std::string_view key) {
    const std::string lowered = unicode::lower(key);
    return lowered.find("token") != std::string::npos || lowered.find("password") != std::string::npos;
}

void mask_secrets(const Value& v, std::unordered_set<const void*>& seen) {
    if (v.is_map()) {
        if (!seen.insert(v.map_ptr().get()).second) return;
        for (auto& [key, value] : v.as_map()) {
            if (is_secret_key(key)) {
                value = Value(kMask);
            } else if (value.is_container()) {
                mask_secrets(value, seen);
            }
        }
    } else if (v.is_list()) {
        if (!seen.insert(v.list_ptr().get()).second) return;
        for (const Value& item : v.as_list()) {
            if (item.is_container()) mask_secrets(item, seen);
        }
    }
}

// Removes "RESET" from the user's group. True when a truthy RESET takes the group as written; in a
// strict group it is only a warning.
bool take_reset(const Value& user, const std::string& mode, const std::string& group) {
    const Value* reset = user.find("RESET");
    if (reset == nullptr) return false;
    const bool truthy = reset->truthy();
    user.as_map().erase("RESET");
    if (!truthy) return false;
    if (mode != "strict") return true;
    printft({Value("Warning, RESET ignored, not allowed in " + group + "!")}, {.ident = 2, .level = 1});
    return false;
}

}  // namespace

std::pair<bool, Value> readyaml(const std::string& file, const std::optional<Value>& configkeys,
                                const std::string& ext, bool secret) {
    const std::string path = file + ext;
    std::optional<std::string> text = read_text_file(path);
    if (!text) return {false, Value("Error, YAML file " + path + " not found!")};
    YamlDocument doc = load_yaml(*text);
    // Well-formed YAML that holds a number this program cannot: not a syntax error, and not a file
    // that is missing, so it says which number.
    if (const std::optional<WideInteger>& wide = doc.wide_integer) {
        failexit(2, Value("Error, YAML file " + path + " line " + std::to_string(wide->line) + ", column " +
                          std::to_string(wide->column) + ": " +
                          (secret ? "an integer (not shown: the file holds secrets)"
                                  : "the integer " + wide->text) +
                          " does not fit in 64 bits (-9223372036854775808 to 9223372036854775807)!"));
    }
    if (!doc.ok) return {false, Value("Error, YAML file syntax: " + doc.error)};
    if (configkeys) readyamlaux(doc.value, *configkeys);
    return {true, doc.value};
}

void readyamlaux(const Value& data, const Value& configkeys) {
    std::unordered_set<const void*> seen;
    substitute(data, configkeys, seen);
}

Value checkvar(const Value& value, std::string_view typer, const std::string& origin, bool fail) {
    const TypeCode* t = find_type_code(typer);
    if (t == nullptr) return Value();
    Value out;
    bool bad = false;
    if (t->array) {
        if (!value.is_list()) {
            bad = true;
        } else {
            out = Value::list();
            for (const Value& element : value.as_list()) {
                Value converted = convert_scalar(element, *t);
                if (converted.is_null()) {
                    bad = true;
                    break;
                }
                out.push_back(std::move(converted));
            }
        }
    } else if (t->conv == Conv::TextOrNull) {
        if (value.is_container()) {
            bad = true;
        } else if (!value.is_null()) {
            out = convert_scalar(value, *t);
        }
    } else {
        out = convert_scalar(value, *t);
        bad = out.is_null();
    }
    if (!bad) return out;
    if (fail) failexitvar(*t, origin);
    return Value();
}

std::pair<bool, Value> checkconfig2(const Value& config, const std::string& group, const Value& defa) {
    if (!config.is_null() && !config.is_map()) {
        failexit(2, Value("Error, Config top level must be a map of groups, not " + kind_name(config)));
    }
    Value user = config.is_map() ? user_map(config, group, group) : Value::map();
    const std::string mode = take_mode(defa);

    if (take_reset(user, mode, group)) return {mode != "total", user};

    Value result = Value::map();
    for (const auto& [key, entry] : defa.as_map()) {
        if (!entry.is_map()) throw std::logic_error("schema entry " + group + "." + key + " is no map");
        const std::string origin = group + "." + key;
        if (is_typed_entry(entry)) {
            check_typed_entry(result, key, entry, user, origin);
            continue;
        }
        Value nested_user = user_map(user, key, origin);
        Value nested = Value::map();
        result.as_map().set(key, nested);
        for (const auto& [k2, e2] : entry.as_map()) {
            if (!e2.is_map()) throw std::logic_error("schema entry " + origin + "." + k2 + " is no map");
            check_typed_entry(nested, k2, e2, nested_user, origin + "." + k2);
        }
    }
    if (mode != "strict") copy_unknown(result, user);
    return {true, result};
}

SplitName getindex(std::string_view origstr) { return split_suffix(origstr, {'[', ']', ']', 0}); }

SplitName getpar(std::string_view origstr) { return split_suffix(origstr, {'(', ']', ')', 0}); }

SplitName getoper(std::string_view origstr) {
    if (origstr.ends_with("{}")) {
        return {std::string(origstr.substr(0, origstr.size() - 2)), std::string()};
    }
    return split_suffix(origstr, {'{', '}', '}', 1});
}

std::pair<bool, Value> checkconfig(const Value& file_config, const std::string& group, const Value& defa) {
    Value user = file_config.is_map() ? user_map(file_config, group, group) : Value::map();
    const std::string mode = take_mode(defa);

    if (take_reset(user, mode, group)) return {mode != "total", user};

    Value result = Value::map();
    Map& out = result.as_map();
    for (const auto& [key, entry] : defa.as_map()) {
        if (!entry.is_map()) throw std::logic_error("schema entry " + group + "." + key + " is no map");
        const Value* given = user.find(key);
        const Value* optional = entry.find("optional");
        if (optional != nullptr && optional->truthy() && (given == nullptr || given->is_null())) continue;
        Value value;
        if (given != nullptr) {
            value = *given;
        } else if (const Value* def = entry.find("default")) {
            value = *def;
        }
        out.set(key, checkvar(value, typer_of(entry), group + "." + key));
    }
    if (mode != "strict") {
        for (const auto& [key, value] : user.as_map()) {
            const Value* have = out.find(key);
            if ((have == nullptr || have->is_null()) && !value.is_null()) out.set(key, value);
        }
    }
    return {true, result};
}

Value checksmconfig(const Value& ozmiraar, const std::string& group, bool optional) {
    const Value* found = ozmiraar.is_map() ? ozmiraar.find(group) : nullptr;
    Value group2 = found != nullptr ? *found : Value::map();
    if (!group2.truthy() && !optional) {
        failexit(2, Value("Error, ozmira_config misses/empty " + group + " element!"));
    }
    return group2;
}

void scramble(const Value& vardict) {
    std::unordered_set<const void*> seen;
    mask_secrets(vardict, seen);
}

void arrunique(const Value& arr1, const Value& arr2) {
    List& target = arr1.as_list();
    const List& source = arr2.as_list();
    // Indexes, not iterators: arr1 grows while arr2 is read, and both may be the same list.
    const std::size_t n = source.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Value item = source[i];
        bool present = false;
        for (const Value& have : target) {
            if (have == item) {
                present = true;
                break;
            }
        }
        if (!present) target.push_back(item);
    }
}

std::string deffile(const std::string& filename, std::int64_t procnb) {
    std::string number = "_";
    number += std::to_string(procnb);
    if (filename.size() < 4 || unicode::lower(filename.substr(filename.size() - 4)) != ".bvx") {
        return filename + number;
    }
    const std::string stem = filename.substr(0, filename.size() - 4);
    const std::size_t underscore = stem.rfind('_');
    if (underscore == std::string::npos) return stem + number + ".bvx";
    const Value tail = toint(Value(stem.substr(underscore + 1)));
    // Compared with false itself: a tail of 0 is a number.
    if (tail.is_bool() && !tail.as_bool()) return stem + number + ".bvx";
    return stem.substr(0, underscore) + number + ".bvx";
}

}  // namespace veltrosan::config
