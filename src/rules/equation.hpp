// The rule language's core: the process-wide equation store and the reducers that turn an
// evaluation's final stack into its value, the lenient conversions the language reads words with,
// data paths into the evaluation data (getvar), the postfix evaluator and change assignments.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace veltrosan::rules {

// ---- Equation store ----

// The current store map. putequation replaces the map, so readers call this at every use and never
// keep the handle across a putequation.
Value equation();
// Puts the entries of `newequation` (a map) into the store, after emptying it when `reset` is true;
// clashing keys keep their place and take the new value. The store becomes a new map.
void putequation(const Value& newequation, bool reset = false);

// ---- Reducers: final stack (bottom first) -> the equation's value, stored under `tag` ----

using Reducer = std::function<Value(const List& stack, const std::string& tag)>;

// TRUE/FALSE marker on top of the stack; an empty stack gives false.
Value procstacktag(const List& stack, const std::string& tag);
// TRUE/FALSE marker at the bottom; an empty stack gives the empty text and stores nothing.
Value procstackset(const List& stack, const std::string& tag);
// Joined text forms, nulls contributing nothing.
Value procstackmulti(const List& stack, const std::string& tag);

// ---- Lenient conversions ----

// Integer text or whole float text -> integer; integers and booleans unchanged; whole floats ->
// integer; other texts and floats -> false; null, lists and maps -> null.
Value toint(const Value& val);
// true/yes/false/no (any case, untrimmed) -> boolean; number texts -> integer or float (whole
// values as integers); any other text comes back unchanged; null, lists and maps -> null.
Value tonum(const Value& val);
// A path default: null ends the run with failexit(errorcode, errortext); "x:num" gives tonum(x);
// any other text is returned as it is.
Value procdefa(const Value& defa, int errorcode, const Value& errortext);

// ---- Data paths ----

// Resolves the parts pcdet[pt..] of a data reference against `data`, the value reached under the
// name `key` inside a container reached under `prekey`. Returns the selected value itself (not a
// copy), a default, or a derived value (projection, aggregate). Failures end the run with code 9.
Value getvar(const std::string& conf, const std::string& tag, const Value& prekey, const Value& key,
             const Value& data, const std::vector<std::string>& pcdet, std::size_t pt);

// ---- Evaluator ----

// A data entry computed only when an equation reads it; called with (conf, tag, name,
// datastruct, the whole word) and its result is pushed.
using LazySource =
    std::function<Value(const std::string& conf, const std::string& tag, const std::string& name,
                        const Value& datastruct, const std::string& word)>;
using LazySources = std::map<std::string, LazySource>;

// Evaluates the postfix equation `operation` (words split at every single blank) over a stack and
// returns what `procstack` makes of the final stack. `datastruct` maps names to the data that
// "$name.path" words read; `lazy` holds the names whose data is computed on reading. A refused word
// ends the run with code 9.
Value calcequation(const std::string& conf, const std::string& tag, const std::string& operation,
                   const Value& datastruct, const Reducer& procstack, const LazySources& lazy = {});

// Judges the equation `operation` from its words alone, before there is data to evaluate it with:
// ends the run with code 9 and calcequation's own message for a word calcequation refuses whatever
// the values: an unknown word operator or TEXT kind, parameters PREFIX, POSTFIX, ROUND or TEXT.DIGIT
// cannot take, an operator without enough values on the stack, a "$name" whose name is not in
// `data_names` (the names of the data and of the lazy sources), a ".name" not in `store_names`.
// A TEXT.DIGIT word with a parameter other than GET gets the message calcequation gives it for a text
// operand. What a value or a data path beyond its name holds is judged when the equation is evaluated.
void checkequation(const std::string& conf, const std::string& tag, const std::string& operation,
                   const std::vector<std::string>& data_names, const std::vector<std::string>& store_names);

// ---- Change assignments ----

// Writes `val` into `basest` at the change path `var` ("$root.key.key..."), creating levels marked
// with "^" (map) or "^^" (list), appending at "[]", taking keys from the store for "[name]" parts and
// removing the entry when `val` is null. Only roots listed in `listal` may change. A refused change
// ends the run with code 8; a change that changes nothing prints a warning.
void atribute(const std::string& conf, const Value& basest, const Value& listal, const std::string& var,
              const Value& val);

}  // namespace veltrosan::rules
