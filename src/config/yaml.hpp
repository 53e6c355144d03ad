// The YAML reader under the configuration loader: one document of UTF-8 text composed into a Value
// the way a safe YAML 1.1 loader does (plain scalars resolved to null, booleans, integers and
// floats; maps keep document order with text keys; aliases share their anchored node).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace veltrosan::config {

// An integer of a well-formed document that no Value holds (beyond the 64-bit integers): the
// scalar as written, and where it starts (line and column from 1).
struct WideInteger {
    std::string text;
    std::size_t line = 0;
    std::size_t column = 0;
};

struct YamlDocument {
    bool ok = false;
    Value value;        // the document (null for an empty stream) when ok
    std::string error;  // problem, line and column when not ok; never a copy of the offending text
    // Set, beside `error`, when what was refused is an integer value beyond 64 bits.
    std::optional<WideInteger> wide_integer;
};

// Loads exactly one document. A second document, a tag that would construct anything but a plain
// value, a recursive alias, nesting deeper than 1000 levels (an alias counting with the depth of
// its node) or a document whose aliases would expand to more than 1000000 nodes or to more than
// 32 MiB of text (texts, keys and the indentation a print of the tree writes) are reported as errors;
// so is an integer value beyond the 64-bit integers, while such a key stays the text it is written as.
YamlDocument load_yaml(std::string_view text);

}  // namespace veltrosan::config
