// Short builders and a kind-aware text form for the result tools' tests.
#pragma once

#include <initializer_list>
#include <string>

#include "core/value.hpp"

namespace veltrosan::testing {

inline Value L(std::initializer_list<Value> items) { return Value::list(items); }
inline Value M(std::initializer_list<Map::Entry> entries) { return Value::map(entries); }

// Kind and quoted form, so that 1, 1.0 and True are told apart at every depth and map order shows.
inline std::string shown(const Value& v) { return kind_name(v) + ":" + v.repr(); }

}  // namespace veltrosan::testing
