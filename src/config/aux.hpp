// Configuration services and small value helpers: loading YAML files with "$key:" substitution,
// validating configuration groups against typed schemas with defaults, and the helpers that split
// bracketed name suffixes, mask secrets, merge lists and number output names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace veltrosan::config {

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

}  // namespace veltrosan::config
