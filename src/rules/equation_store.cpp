// The equation store, the final-stack reducers and the rule language's lenient conversions.
#include <string>

#include "console/error.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"
#include "rules/equation.hpp"
#include "rules/equation_words.hpp"

namespace veltrosan::rules {

namespace {

// The store lives behind this one handle; putequation swaps in a new map, so nobody may cache it.
Value& store_handle() {
    // Function-local static, created on first use and shared by every function below.
    static Value store = Value::map();
    return store;
}

// A marker is the boolean itself or its text in any ASCII letter case, such as "True" or "FALSE".
bool is_marker(const Value& v, bool which) {
    if (v.is_bool()) return v.as_bool() == which;
    return v.is_text() && detail::ascii_upper(v.as_text()) == (which ? "TRUE" : "FALSE");
}

// Concatenates each element's text form with no separator; skip_null drops null elements instead
// of printing them.
std::string joined(List::const_iterator first, List::const_iterator last, bool skip_null) {
    std::string out;
    for (auto it = first; it != last; ++it) {
        if (skip_null && it->is_null()) continue;
        out += it->str();
    }
    return out;
}

// Records the result in the store under tag, so later paths can read it by name.
Value store_result(const std::string& tag, Value value) {
    store_handle().as_map().set(tag, value);
    return value;
}

}  // namespace

Value equation() { return store_handle(); }

// The store is rebuilt as a new map: with reset false old entries stay and new ones overwrite
// equal keys; with reset true only newequation remains, and a newequation that is no map then
// leaves the store empty.
void putequation(const Value& newequation, bool reset) {
    Map next;
    if (!reset) {
        for (const auto& [k, v] : store_handle().as_map()) next.set(k, v);
    }
    if (newequation.is_map()) {
        for (const auto& [k, v] : newequation.as_map()) next.set(k, v);
    }
    store_handle() = Value(std::move(next));
}

// The last element may be a marker: ["a","b",true] stores "ab" and [x,false] stores false; an
// empty stack stores false, and a single element, even a marker, is stored as it is.
Value procstacktag(const List& stack, const std::string& tag) {
    if (stack.empty()) return store_result(tag, Value(false));
    if (stack.size() == 1) return store_result(tag, stack.front());
    if (is_marker(stack.back(), true))
        return store_result(tag, Value(joined(stack.begin(), stack.end() - 1, false)));
    if (is_marker(stack.back(), false)) return store_result(tag, Value(false));
    return store_result(tag, Value(joined(stack.begin(), stack.end(), false)));
}

// As procstacktag, but the marker is the first element, and an empty stack yields "" without
// touching the store.
Value procstackset(const List& stack, const std::string& tag) {
    if (stack.empty()) return Value("");
    if (stack.size() == 1) return store_result(tag, stack.front());
    if (is_marker(stack.front(), true))
        return store_result(tag, Value(joined(stack.begin() + 1, stack.end(), false)));
    if (is_marker(stack.front(), false)) return store_result(tag, Value(false));
    return store_result(tag, Value(joined(stack.begin(), stack.end(), false)));
}

// Always stored, an empty stack as "".
Value procstackmulti(const List& stack, const std::string& tag) {
    return store_result(tag, Value(joined(stack.begin(), stack.end(), true)));
}

// The number grammar is the one of the configuration helpers, so integer conversion is shared.
Value toint(const Value& val) { return veltrosan::toint(val); }

// Unlike the configuration helper, a text that is no number comes back exactly as written.
Value tonum(const Value& val) {
    if (!val.is_text()) return veltrosan::tonum(val);
    const std::string& text = val.as_text();
    const std::string lowered = unicode::lower(text);
    // "yes" and "no" in any case count as booleans; integer text is tried before float text.
    if (lowered == "true" || lowered == "yes") return Value(true);
    if (lowered == "false" || lowered == "no") return Value(false);
    if (auto i = parse_integer_text(text)) return Value(*i);
    if (auto f = parse_float_text(text)) return veltrosan::tonum(Value(*f));
    return val;
}

Value procdefa(const Value& defa, int errorcode, const Value& errortext) {
    if (defa.is_null()) failexit(errorcode, errortext);
    if (!defa.is_text()) return defa;
    const std::string& text = defa.as_text();
    // Only a default ending in ":num" after its first colon is converted: "0:num" gives 0, while
    // "a:b:num" is returned whole as text.
    const auto colon = text.find(':');
    if (colon != std::string::npos && text.compare(colon + 1, std::string::npos, "num") == 0) {
        return rules::tonum(Value(text.substr(0, colon)));
    }
    return defa;
}

}  // namespace veltrosan::rules
