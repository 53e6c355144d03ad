// Configuration services and small value helpers: loading YAML files with "$key:" substitution,
// validating configuration groups against typed schemas with defaults, and the helpers that split
// bracketed name suffixes, mask secrets, merge lists and number output names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace veltrosan::config {

// Reads "<file><ext>" (plain concatenation, relative to the working directory) as one YAML
// document. Returns (true, document), or (false, message) for a missing file ("Error, YAML file
// <path> not found!") or a rejected document ("Error, YAML file syntax: <problem, line, column>").
// A file that exists but cannot be read (no permission, a directory, a FIFO or other special file,
// over 64 MiB, text that is not UTF-8) ends the run with code 2; so does an integer value beyond
// 64 bits, with "Error, YAML file <path> line <L>, column <C>: the integer <as written> does not
// fit in 64 bits (-9223372036854775808 to 9223372036854775807)!", where a `secret` file (keys.yaml)
// says "an integer (not shown: the file holds secrets)" instead. When `configkeys` is given,
// "$key:" markers are replaced from it (readyamlaux); a null or empty keys document makes every
// marker an unknown name.
std::pair<bool, Value> readyaml(const std::string& file,
                                const std::optional<Value>& configkeys = std::nullopt,
                                const std::string& ext = ".yaml", bool secret = false);

// Replaces in place, depth first, every text value in the maps and lists of `data` that starts with
// "$key:" by the `configkeys` entry named by the rest of the text (the value itself, any kind). A
// replacement is not examined again. An unknown name ends the run with code 2 and the detail
// "Error, Config <key or index> with unknown  <text>".
void readyamlaux(const Value& data, const Value& configkeys);

// Checks one configuration value against a type code ("int", "pos", "pos01", "str", "strnone",
// "bool", "arrint", "arrpos", "arrpos01", "arrfloat01", "arrstr", "float", "floatpos", "float01")
// and returns it converted to the code's kind (array codes build a new list); the float codes take
// finite numbers only, never an infinity or NaN (nor a text naming one). A bad value ends the
// run with code 7 and the detail "Error, value <origin> must be a <description>", or gives null when
// `fail` is false. A code outside the table gives null without any check.
Value checkvar(const Value& value, std::string_view typer, const std::string& origin, bool fail = true);

// Validates the group `group` of the loaded main configuration `config` against the schema `defa`
// (typed entries {typer, default, optional}, nested groups of typed entries one level deep, and the
// mode "instruction31": "strict", "add" or "total"). Returns (ok, validated group): schema keys
// first in schema order, then in non-strict modes the user's other non-null keys. A truthy "RESET"
// in an "add" or "total" group hands back the user's group as written (ok false for "total").
// Consumes the schema's "instruction31" and the group's "RESET": pass a fresh schema every call.
// A null `config` counts as an empty map; any other `config` that is no map ends the run with
// code 2, a group or nested group that is no map (nor null) with code 7.
std::pair<bool, Value> checkconfig2(const Value& config, const std::string& group, const Value& defa);

// The flat form of checkconfig2: `file_config` holds the groups by name, every schema entry of
// `defa` is a typed entry, and an optional key that is absent or null in the group is left out.
std::pair<bool, Value> checkconfig(const Value& file_config, const std::string& group, const Value& defa);

// The group `group` of `ozmiraar` itself (a new empty map when absent). A missing or empty group
// ends the run with code 2 unless `optional`.
Value checksmconfig(const Value& ozmiraar, const std::string& group, bool optional = false);

// A name split from its bracketed suffix: the name with every such suffix removed, and the content
// of the first suffix (empty when the brackets are empty), or nothing when the name has none.
struct SplitName {
    std::string rest;
    std::optional<std::string> suffix;
    friend bool operator==(const SplitName&, const SplitName&) = default;
};

// Index suffix in square brackets: "turns[3]" -> ("turns", "3"); "a[1][2]" -> ("a", "1").
SplitName getindex(std::string_view origstr);
// Parameter suffix in parentheses, reaching to the last ")" before the next "]":
// "max(x(1))" -> ("max", "x(1)").
SplitName getpar(std::string_view origstr);
// Operation suffix in braces: "sum{avg}" -> ("sum", "avg"); a trailing "{}" gives an empty suffix.
SplitName getoper(std::string_view origstr);

// Masks secrets before a configuration group is written out: every value, at any depth of maps and
// lists of maps, whose key contains "token" or "password" in any letter case becomes
// "+++++SCRAMBLED+++++". Changes the group in place.
void scramble(const Value& vardict);

// Appends to the list `arr1` each element of the list `arr2` that `arr1` does not yet hold (value
// equality), in `arr2`'s order.
void arrunique(const Value& arr1, const Value& arr2);

// Numbered output name: "call_3.BVX" with 7 gives "call_7.bvx" (a numeric last part is replaced),
// "call_x.bvx" gives "call_x_7.bvx", and a name without the extension gets "_7" appended.
std::string deffile(const std::string& filename, std::int64_t procnb);

}  // namespace veltrosan::config
