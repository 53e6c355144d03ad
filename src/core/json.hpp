// JSON for Value trees: the result-file layout, the canonical form that signatures cover
// (RFC 8785), and a reader that keeps integers apart from floats and maps in document order.
#pragma once

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace veltrosan::json {

// The result-file layout: four blanks of indent per level, one member or element per line, ": "
// between key and value, "{}" and "[]" for empty containers, map keys in insertion order, text as
// raw UTF-8 with only '"', '\' and the control characters below U+0020 escaped, floats in the
// shortest round-trip form ("0.15000000000000002", "1e-05", "1000000000000000.0") and NaN,
// Infinity, -Infinity; no line end after the last brace. Throws std::invalid_argument for a text
// that is not valid UTF-8 and for a container that holds itself.
std::string dump(const Value& value);

// RFC 8785 canonical form: no white space, map members sorted by the UTF-16 code units of their
// keys, numbers as ECMAScript writes them (2.0 -> 2, 1e21 -> 1e+21, 1e-7, -0 -> 0), raw UTF-8 with
// only the escapes JSON requires. Throws std::invalid_argument for NaN and infinities, integers
// beyond +-(2^53 - 1), invalid UTF-8 and a container that holds itself.
std::string canonical(const Value& value);

// What parse makes of a key met twice in one object.
enum class RepeatedKeys {
    KeepLast,  // the key keeps its first position and takes its last value
    Refuse,    // malformed text: readers differ on which value counts, so a signed file that holds
               // one could show one reader a value other than the one that was verified
};

// Reads one JSON document. Integers stay integers and numbers with a point or an exponent floats;
// map members keep their document order; the literals NaN, Infinity and -Infinity that dump writes
// are read back as floats. Throws std::runtime_error for malformed text (a repeated key included,
// when refused), integers beyond 64 bits and nesting deeper than 1000 levels.
Value parse(std::string_view text, RepeatedKeys repeated = RepeatedKeys::KeepLast);

}  // namespace veltrosan::json
