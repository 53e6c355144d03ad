/*
 * Builds the exact text of a fatal exit for a code and detail, and a kind-prefixed form that tells
 * values apart when they print alike.
 */
#include <string>

#include "config_test_helpers.hpp"
#include "console/error.hpp"

namespace veltrosan::testing {

std::string fatal_lines(int code, const std::string& detail) {
    return "Error " + std::to_string(code) + ": " + error_text(code) + "\nDetails:  " + detail + "\n";
}

std::string typed(const Value& v) { return kind_name(v) + ":" + v.repr(); }

}  // namespace veltrosan::testing
