#include "tools/version.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "core/numtext.hpp"

namespace veltrosan::tools {
namespace {

constexpr std::string_view kSuffix = ".yaml";

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Names of the working directory's entries "<stru>_<anything>.yaml", in listing order. The prefix is
// matched literally, so wildcard characters in it stand for themselves.
std::vector<std::string> version_files(const std::string& stru) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir("."));
    if (!dir)
        throw std::runtime_error(std::string("cannot list the working directory: ") + std::strerror(errno));
    const std::string prefix = stru + "_";
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw std::runtime_error(std::string("cannot list the working directory: ") +
                                         std::strerror(errno));
            }
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name.size() >= prefix.size() + kSuffix.size() && name.starts_with(prefix) &&
            name.ends_with(kSuffix)) {
            names.emplace_back(name);
        }
    }
}

// The document of one version file; a file that cannot be loaded ends the run with code 2, its
// loader message appended when `with_reason`.
Value read_version_file(const std::string& file, const Value& configkeys, bool with_reason) {
    const std::optional<Value> keys = configkeys.truthy() ? std::optional<Value>(configkeys) : std::nullopt;
    auto [ok, structure] = config::readyaml(file, keys, "");
    if (!ok) {
        std::string detail = "Error, Reading YAML File " + file + "!";
        if (with_reason) detail.append(" ").append(structure.str());
        failexit(2, Value(detail));
    }
    return structure;
}

// An empty list or empty text at the top of a file holds no groups and is no fault.
bool holds_no_groups(const Value& structure) {
    return (structure.is_list() && structure.as_list().empty()) ||
           (structure.is_text() && structure.as_text().empty());
}

// Levels between a group key and its definitions: name; name, version; name, version, role.
int definition_depth(std::string_view group) {
    std::string upper(group);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (upper == "MODEL") return 1;
    if (upper == "ACTION") return 2;
    return 3;
}

std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& part : path) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

// Sets the definition at `path`, creating the registry levels above it. A non-empty definition
// already there is a duplicate; an empty one gives way in place.
void register_definition(const Value& verar, const std::vector<std::string>& path, const Value& definition) {
    Value level = verar;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Value& below = level.as_map()[path[i]];
        if (below.is_null()) below = Value::map();
        level = below;
    }
    if (const Value* old = level.find(path.back()); old != nullptr && old->truthy()) {
        failexit(11, Value("Error, Duplicate Version " + joined(path) + "!"));
    }
    level.as_map().set(path.back(), definition);
}

// Descends `depth` map levels below `path` and registers what stands there; anything that is not a
// map where one is expected is passed over with everything under it.
void walk_definitions(const Value& verar, std::vector<std::string>& path, const Value& value, int depth) {
    if (depth == 0) {
        register_definition(verar, path, value);
        return;
    }
    if (!value.is_map()) return;
    for (const auto& [key, below] : value.as_map()) {
        path.push_back(key);
        walk_definitions(verar, path, below, depth - 1);
        path.pop_back();
    }
}

[[noreturn]] void malformed(const std::string& path) { failexit(2, Value("Version " + path + " malformed")); }

// The module's version level: an integer of 2 or more, or the walk at `conf` cannot go on.
std::int64_t version_level(const std::string& conf, const Value& mymodule) {
    const Value* vernum = mymodule.is_map() ? mymodule.find("vernum") : nullptr;
    const Value level = vernum != nullptr ? toint(*vernum) : Value();
    if (!level.is_int() || level.as_int() < 2) malformed(conf);
    return level.as_int();
}

// A version key or request split at its first ":"; `more` tells that a second ":" follows.
struct Colons {
    std::string_view head;
    std::optional<std::string_view> tail;
    bool more = false;
};

Colons split_colons(std::string_view text) {
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos) return {text, std::nullopt, false};
    const std::string_view tail = text.substr(first + 1);
    return {text.substr(0, first), tail, tail.find(':') != std::string_view::npos};
}

// The version keys under one name: a map's keys or a list's elements, as text.
std::vector<std::string> version_keys(const std::string& name, const Value& versions) {
    std::vector<std::string> keys;
    if (versions.is_map()) {
        keys = versions.as_map().keys();
    } else if (versions.is_list()) {
        for (const Value& v : versions.as_list()) {
            if (v.is_container())
                throw std::invalid_argument("version list of " + name + " holds a container");
            keys.push_back(v.str());
        }
    } else {
        throw std::invalid_argument("versions of " + name + " are neither a map nor a list");
    }
    return keys;
}

}  // namespace

Value getverco(const std::string& /*verco*/, const std::string& stru, const Value& configkeys) {
    Value verar = Value::map();
    for (const std::string& file : version_files(stru)) {
        const Value structure = read_version_file(file, configkeys, false);
        if (holds_no_groups(structure)) continue;
        if (!structure.is_map()) throw std::runtime_error("version file " + file + " holds no map of groups");
        std::vector<std::string> path;
        for (const auto& [typ, group] : structure.as_map()) {
            path.assign({typ});
            walk_definitions(verar, path, group, definition_depth(typ));
        }
    }
    return verar;
}

Value getverco2(const std::string& stru, const std::string& verco, const Value& modules,
                const Value& configkeys) {
    if (!modules.is_map()) throw std::invalid_argument("module descriptions must be a map");
    const std::string ver = verco.substr(0, verco.find(':'));
    Value varar = Value::map();
    for (const std::string& file : version_files(stru)) {
        const Value structure = read_version_file(file, configkeys, true);
        if (holds_no_groups(structure)) continue;
        if (!structure.is_map()) malformed(file);
        for (const auto& [typ, group] : structure.as_map()) {
            const Value* mymodule = modules.find(typ);
            if (mymodule == nullptr || group.is_null()) continue;
            Value& entry = varar.as_map()[typ];
            if (entry.is_null()) entry = Value::map();
            getvercoaux(file + "." + typ, Value(entry), group, ver, *mymodule, 2);
        }
    }
    return varar;
}

void getvercoaux(const std::string& conf, const Value& varar, const Value& structure, const std::string& ver,
                 const Value& mymodule, std::int64_t num) {
    const std::int64_t vernum = version_level(conf, mymodule);
    if (!structure.is_map()) malformed(conf);
    const Value* main = mymodule.find("main");
    const bool main_keyed = main != nullptr && main->truthy() && num + 1 == vernum;
    Map& registry = varar.as_map();
    for (const auto& [ele, value] : structure.as_map()) {
        if (main_keyed && ele != ver) continue;
        if (num == vernum) {
            if (registry.contains(ele)) failexit(2, Value("Version " + conf + "." + ele + " duplicated"));
            registry.set(ele, value);
        } else if (!value.is_null()) {
            Value& below = registry[ele];
            if (below.is_null()) below = Value::map();
            getvercoaux(conf + "." + ele, Value(below), value, ver, mymodule, num + 1);
        }
    }
}

std::pair<Value, Value> getversion(const Value& base, const std::string& version) {
    const Colons request = split_colons(version);
    if (request.more) {
        failexit(11, Value("Error, " + std::string(request.head) + " with " + std::string(*request.tail) +
                           " in wrong format!"));
    }
    if (!base.is_map()) throw std::invalid_argument("version resolution needs a map of names");
    const std::string versionname(request.head);
    const std::string versionversion = request.tail ? std::string(*request.tail) : std::string("stable");
    const Value* versions = base.find(versionname);
    if (versions == nullptr) return {Value(false), Value(false)};
    const std::vector<std::string> keys = version_keys(versionname, *versions);

    if (tonum(Value(versionversion)).is_text()) {
        // By tag: the strictly greatest number among the keys "<number>:<tag>".
        Value vsnummax(0);
        std::string vschoose;
        for (const std::string& vs : keys) {
            const Colons key = split_colons(vs);
            if (!key.tail || key.more) continue;
            const Value vsnum = tonum(Value(key.head));
            if (vsnum.is_text()) {
                failexit(11,
                         Value("Error, " + versionname + " with " + versionversion + " in wrong format!"));
            }
            if (*key.tail == versionversion &&
                compare_numbers(vsnum, vsnummax) == std::partial_ordering::greater) {
                vsnummax = vsnum;
                vschoose = vs;
            }
        }
        return {Value(versionname), Value(vschoose)};
    }
    // By number: the first key whose number part is written exactly as requested.
    for (const std::string& vs : keys) {
        const Colons key = split_colons(vs);
        if (!key.more && key.head == versionversion) return {Value(versionname), Value(vs)};
    }
    return {Value(false), Value(false)};
}

}  // namespace veltrosan::tools
