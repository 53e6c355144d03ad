// The postfix equation evaluator: words are literals, store reads, data reads, operators and word
// operators applied to one stack, whose final content the caller's reducer turns into the value;
// and the check of an equation's words before there is data to evaluate it with.
#include "rules/equation.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"
#include "rules/equation_words.hpp"

namespace veltrosan::rules {

namespace {

using detail::ascii_upper;
using detail::split_all;

// Evaluates postfix equations over one stack of values, and checks an equation's words before any
// data exists. Evaluator::run splits the operation at every single blank and hands each word in
// turn to word(), which tries operators first, then ".name" store reads, numeric literals, plain
// texts, "$name" data reads and finally dotted word operators; the reducer then turns the
// remaining stack into the result. WordChecker walks the same words tracking only the stack depth.
// Both share WordReader's message prefix, word counter and the refusals a word's text decides
// alone, and every refusal raised in this file ends the run through failexit with code 9.
constexpr int kReadError = 9;

// Booleans count as 0 or 1, so "true 2 +" gives the integer 3 once tonum has read "true" as a
// boolean.
std::int64_t as_integer(const Value& v) { return v.is_bool() ? std::int64_t{v.as_bool()} : v.as_int(); }
bool integer_like(const Value& v) { return v.is_int() || v.is_bool(); }

// True division as correctly rounded as a double allows: integers up to 2^53 convert exactly.
double divide(const Value& b, const Value& t) {
    // Beyond ±2^53 a conversion to double can drop low digits of either operand, so such integer
    // pairs are divided in long double and converted once at the end.
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (integer_like(b) && integer_like(t)) {
        const std::int64_t x = as_integer(b);
        const std::int64_t y = as_integer(t);
        if (x > kExact || x < -kExact || y > kExact || y < -kExact) {
            return static_cast<double>(static_cast<long double>(x) / static_cast<long double>(y));
        }
    }
    // Mixed, float or in-range operands divide as doubles; a zero divisor has already been refused
    // by the "/" branch.
    return b.number() / t.number();
}

// Non-overlapping occurrences, left to right; an empty needle matches between all characters.
std::int64_t count_occurrences(const std::string& text, const std::string& needle) {
    // An empty needle counts every slot between code points: "ab" gives 3.
    if (needle.empty()) return static_cast<std::int64_t>(unicode::length(text)) + 1;
    std::int64_t count = 0;
    // The search resumes after the whole match, so needle "aa" in "aaa" counts 1.
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

// Any character that unicode::digit_value accepts counts as a digit, not only ASCII; an empty text
// gives false.
bool all_digits(const std::string& text) {
    const std::u32string s = unicode::decode(text);
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char32_t c) { return unicode::digit_value(c) >= 0; });
}

// Compared with the upper-cased word; NOT, the only one-operand operator, is handled separately.
bool binary_word(const std::string& op) {
    static const std::vector<std::string> binary = {
        "AND", "OR", ">", "<", ">=", "<=", "==", "!=", "+", "-", "*", "/"};
    return std::find(binary.begin(), binary.end(), op) != binary.end();
}

// What evaluating and checking an equation share: its name and the place of the word in hand for
// the messages, and the refusals that a word's text decides alone.
class WordReader {
protected:
    // Only references to conf and tag are kept, so both strings must outlive the reader;
    // calcequation and checkequation build it as a temporary inside the call.
    WordReader(const std::string& conf, const std::string& tag) : conf_(conf), tag_(tag) {}

    std::string prefix() const { return "Error, " + conf_ + "." + tag_; }

    // word_number_ is 1-based and set by run before each word, giving messages such as "Error,
    // conf.tag with equation word 3 ...".
    [[noreturn]] void fail_operator(const std::string& tail) const {
        failexit(kReadError, Value(prefix() + " with equation word " + std::to_string(word_number_) + tail));
    }
    [[noreturn]] void fail_part(const std::string& part) const {
        failexit(kReadError, Value(prefix() + " with equation part " + part + " not recognized!"));
    }

    // Every operator checks that the stack holds what it pops before it takes anything.
    void need(std::size_t held, std::size_t count, const std::string& name) const {
        if (held < count) fail_operator(" " + name + " without enough values on the stack!");
    }

    // segments is the word split at '.', and these words reach here only with at least two
    // segments, so "PREFIX.ab" is accepted and "PREFIX.a.b" refused.
    void prefix_parameters(const std::string& name, const std::vector<std::string>& segments) const {
        if (segments.size() > 2) fail_operator(" " + name + " with too many parameters!");
    }
    // The upper-case kind of a TEXT word: IN or DIGIT.
    std::string text_kind(const std::string& w, const std::vector<std::string>& segments) const {
        // segments[1] exists because word operators are reached only with more than one segment.
        const std::string kind = ascii_upper(segments[1]);
        if (kind != "IN" && kind != "DIGIT") fail_part(w);
        return kind;
    }
    // TEXT.DIGIT takes GET as its only parameter.
    void digit_parameters(const std::string& w, const std::vector<std::string>& segments) const {
        // Called only with more than two segments, so segments[2] exists: "TEXT.DIGIT.GET" passes,
        // "TEXT.DIGIT.GET.x" and "TEXT.DIGIT.x" fail.
        if (segments.size() > 3 || ascii_upper(segments[2]) != "GET") {
            fail_operator(" " + w + " with " + segments[2] + " unrecognized!");
        }
    }
    std::int64_t round_places(const std::vector<std::string>& segments) const {
        if (segments.size() > 2) fail_operator(" ROUND with too many parameters!");
        // "ROUND.2" gives 2 and "ROUND.-1" gives -1 (tens); "ROUND.x" or "ROUND.1.5" makes toint
        // return false, which is refused below.
        const Value places = rules::toint(Value(segments[1]));
        if (!places.is_int()) fail_operator(" ROUND requires integer parameter!");
        return places.as_int();
    }

    const std::string& conf_;
    const std::string& tag_;
    std::size_t word_number_ = 0;
};

class Evaluator : WordReader {
public:
    Evaluator(const std::string& conf, const std::string& tag, const Value& datastruct,
              const LazySources& lazy)
        : WordReader(conf, tag), datastruct_(datastruct), lazy_(lazy) {}

    // The reducer receives the final stack bottom first together with the tag.
    Value run(const std::string& operation, const Reducer& procstack) {
        const std::vector<std::string> words = split_all(operation, ' ');
        for (std::size_t i = 0; i < words.size(); ++i) {
            word_number_ = i + 1;
            word(words[i]);
        }
        return procstack(stack_, tag_);
    }

private:
    [[noreturn]] void fail_text_operand(const std::string& word) const {
        failexit(kReadError, Value(prefix() + " with equation " + word + " with operator not string!"));
    }

    void need(std::size_t count, const std::string& name) const {
        WordReader::need(stack_.size(), count, name);
    }
    // Called only after need has confirmed the stack holds enough values.
    Value pop() {
        Value v = stack_.back();
        stack_.pop_back();
        return v;
    }
    void push(Value v) { stack_.push_back(std::move(v)); }

    void word(const std::string& w) {
        const std::string upper = ascii_upper(w);
        // Operators are tried before literals, so a word such as "and" or "+" is never pushed as
        // text.
        if (run_operator(upper)) return;

        if (!w.empty() && w[0] == '.') {
            // The store is fetched again for every ".name" word because putequation replaces the
            // map.
            const Value store = equation();
            const Value* entry = store.find(std::string_view(w).substr(1));
            if (entry == nullptr) fail_part(w);
            push(*entry);
            return;
        }

        // tonum reads true/yes/false/no as booleans and number texts as numbers, e.g. "3.0"
        // becomes the integer 3.
        const Value literal = rules::tonum(Value(w));
        if (literal.is_numeric()) {
            push(literal);
            return;
        }

        const std::vector<std::string> segments = split_all(w, '.');
        const std::string& first = segments.front();
        // A single segment not starting with '$' is pushed as plain text, e.g. "abc", or a bare
        // "PREFIX" with no parameter.
        if (segments.size() == 1 && (first.empty() || first[0] != '$')) {
            push(Value(w));
            return;
        }
        if (!first.empty() && first[0] == '$') {
            read_data(w, segments);
            return;
        }
        // Dotted words reach here only when tonum did not read them as numbers, so "1.5" is a
        // literal while "a.b" is refused as an unknown word operator.
        word_operator(w, segments);
    }

    void read_data(const std::string& w, const std::vector<std::string>& segments) {
        const std::string name = segments.front().substr(1);
        // A lazy source wins over a data entry of the same name and receives the whole word, so it
        // resolves any path itself.
        if (auto source = lazy_.find(name); source != lazy_.end()) {
            push(source->second(conf_, tag_, name, datastruct_, w));
            return;
        }
        // When datastruct is not a map, every "$name" word is refused.
        const Value* entry = datastruct_.is_map() ? datastruct_.find(name) : nullptr;
        if (entry == nullptr) fail_part(segments.front());
        if (segments.size() == 1) {
            push(*entry);
            return;
        }
        // getvar resolves the path from part index 1, with no enclosing container.
        push(getvar(conf_, tag_, Value(), Value(name), *entry, segments, 1));
    }

    bool run_operator(const std::string& op) {
        if (op == "''") {
            push(Value(""));
            return true;
        }
        if (op == "NOT") {
            need(1, op);
            const Value v = pop();
            if (!v.is_bool()) fail_operator(" NOT without boolean parameter!");
            push(Value(!v.as_bool()));
            return true;
        }
        if (!binary_word(op)) return false;
        need(2, op);
        // t is the top value and b the one below, so "5 3 -" gives 2 and "6 3 /" gives 2.0.
        const Value t = pop();
        const Value b = pop();
        push(binary_operator(op, b, t));
        return true;
    }

    Value binary_operator(const std::string& op, const Value& b, const Value& t) {
        if (op == "AND") {
            if (b.is_bool() && t.is_bool()) return Value(b.as_bool() && t.as_bool());
            // One boolean guards the other value: the value passes when the guard is true.
            if (b.is_bool()) return b.as_bool() ? t : Value();
            if (t.is_bool()) return t.as_bool() ? b : Value();
            fail_operator(" AND without both boolean parameters!");
        }
        if (op == "OR") {
            if (!b.is_bool() || !t.is_bool()) fail_operator(" OR without both boolean parameters!");
            return Value(b.as_bool() || t.as_bool());
        }
        if (op == "==" || op == "!=") {
            bool equal = false;
            if (b.is_text() && t.is_text()) {
                equal = b.as_text() == t.as_text();
            } else if (b.is_numeric() && t.is_numeric()) {
                // Numbers compare by value through compare_numbers, so "2 2.5 ==" is false; a text
                // against a number is refused.
                equal = compare_numbers(b, t) == std::partial_ordering::equivalent;
            } else {
                fail_operator(" " + op + " with incompatible parameters!");
            }
            return Value(op == "==" ? equal : !equal);
        }
        // Addition is handled before the numeric check because it also joins texts, maps and lists
        // and absorbs nulls.
        if (op == "+") return add(b, t);
        if (!b.is_numeric() || !t.is_numeric()) fail_operator(" " + op + " without both numeric parameters!");
        if (op == ">" || op == "<" || op == ">=" || op == "<=") {
            const auto order = compare_numbers(b, t);
            // An unordered comparison, as with NaN, makes all four comparison operators false.
            if (op == ">") return Value(order == std::partial_ordering::greater);
            if (op == "<") return Value(order == std::partial_ordering::less);
            if (op == ">=")
                return Value(order == std::partial_ordering::greater ||
                             order == std::partial_ordering::equivalent);
            return Value(order == std::partial_ordering::less || order == std::partial_ordering::equivalent);
        }
        if (op == "/") {
            // The test uses number(), so 0, 0.0 and a false boolean are all refused as divisors.
            if (t.number() == 0.0) fail_operator(" / with zero divisor!");
            return Value(divide(b, t));
        }
        if (integer_like(b) && integer_like(t)) {
            std::int64_t r = 0;
            // Integer subtraction and multiplication refuse results outside int64 rather than
            // wrapping; any float operand sends them to double arithmetic instead.
            const bool overflow = op == "-" ? __builtin_sub_overflow(as_integer(b), as_integer(t), &r)
                                            : __builtin_mul_overflow(as_integer(b), as_integer(t), &r);
            if (overflow) fail_operator(" " + op + " result outside the integer range!");
            return Value(r);
        }
        return Value(op == "-" ? b.number() - t.number() : b.number() * t.number());
    }

    Value add(const Value& b, const Value& t) {
        if (b.is_numeric() && t.is_numeric()) {
            if (integer_like(b) && integer_like(t)) {
                std::int64_t r = 0;
                if (__builtin_add_overflow(as_integer(b), as_integer(t), &r)) {
                    fail_operator(" + result outside the integer range!");
                }
                return Value(r);
            }
            return Value(b.number() + t.number());
        }
        if (b.is_text() && t.is_text()) return Value(b.as_text() + t.as_text());
        const bool b_scalar = b.is_numeric() || b.is_text();
        const bool t_scalar = t.is_numeric() || t.is_text();
        // A null next to a text or number gives the other operand, so a null followed by "a" and
        // "+" gives "a".
        if (b.is_null() && t_scalar) return t;
        if (b_scalar && t.is_null()) return b;
        if (b.is_null() && t.is_null()) return Value();
        if (b.is_map() && t.is_map()) {
            // The right operand's entries come first; the left operand's values win.
            Map merged;
            // Example: b = {x:1} and t = {x:2, y:3} merge to x:1, y:3.
            for (const auto& [k, v] : t.as_map()) merged.set(k, v);
            for (const auto& [k, v] : b.as_map()) merged.set(k, v);
            return Value(std::move(merged));
        }
        if (b.is_list() && t.is_list()) {
            // The right operand's items come first: b = [1] and t = [2] join to [2, 1].
            List joined = t.as_list();
            const List& left = b.as_list();
            joined.insert(joined.end(), left.begin(), left.end());
            return Value(std::move(joined));
        }
        fail_operator(" + without compatible parameters!");
    }

    void word_operator(const std::string& w, const std::vector<std::string>& segments) {
        const std::string name = ascii_upper(segments.front());
        if (name == "TEXT") {
            text_operator(w, segments);
        } else if (name == "PREFIX" || name == "POSTFIX") {
            prefix_parameters(name, segments);
            need(1, name);
            // Any value is taken in its text form, so "c" under PREFIX.ab gives "abc" and under
            // POSTFIX.ab gives "cab".
            const std::string text = pop().str();
            push(Value(name == "PREFIX" ? segments[1] + text : text + segments[1]));
        } else if (name == "ROUND") {
            round_operator(segments);
        } else {
            fail_part(segments.front());
        }
    }

    void text_operator(const std::string& w, const std::vector<std::string>& segments) {
        const std::string kind = text_kind(w, segments);
        need(1, "TEXT");
        const Value operand = pop();
        if (!operand.is_text()) fail_text_operand(w);
        const std::string& text = operand.as_text();
        if (kind == "IN") {
            std::int64_t total = 0;
            // The counts of all needles add up: "banana" with TEXT.IN.a.n gives 3 + 2 = 5; a
            // needle can hold neither '.' nor a blank, since the word is split at both.
            for (std::size_t i = 2; i < segments.size(); ++i) total += count_occurrences(text, segments[i]);
            push(Value(total));
            return;
        }
        const std::string trimmed = unicode::strip(text);
        if (segments.size() == 2) {
            // TEXT.DIGIT without a parameter pushes whether the trimmed text consists only of
            // digits.
            push(Value(all_digits(trimmed)));
            return;
        }
        digit_parameters(w, segments);
        if (trimmed.empty()) fail_text_operand_empty(w);
        // TEXT.DIGIT.GET converts the first code point of the trimmed text with toint: " 7x" gives
        // 7, and a non-digit first character gives false.
        const std::u32string first(1, unicode::decode(trimmed).front());
        push(rules::toint(Value(unicode::encode(first))));
    }

    [[noreturn]] void fail_text_operand_empty(const std::string& word) const {
        failexit(kReadError, Value(prefix() + " with equation " + word + " with empty string!"));
    }

    void round_operator(const std::vector<std::string>& segments) {
        const std::int64_t places = round_places(segments);
        need(1, "ROUND");
        const Value v = pop();
        if (!v.is_numeric()) fail_operator(" ROUND requires numeric operator!");
        // Beyond these bounds rounding no longer changes a double or leaves only zero.
        const int n = static_cast<int>(std::clamp<std::int64_t>(places, -1000, 1000));
        Value rounded;
        if (v.is_float()) {
            rounded = Value(round_half_even(v.as_float(), n));
        } else {
            const std::int64_t x = as_integer(v);
            // Rounding an integer to negative places can exceed int64, which comes back as an
            // empty result and is refused.
            const auto r = round_half_even(x, n);
            if (!r) fail_operator(" ROUND result outside the integer range!");
            rounded = Value(*r);
        }
        // With zero places the result becomes an integer: 2.5 under ROUND.0 rounds half to even to
        // 2.0 and is pushed as 2.
        push(n == 0 ? rules::toint(rounded) : rounded);
    }

    const Value& datastruct_;
    const LazySources& lazy_;
    List stack_;
};

// Walks the words as Evaluator does, with the number of values on the stack in place of the
// values: every word leaves one value where it found its operands, whatever they hold, so the
// depth at each word and every refusal that the words' text decides are known before any data.
class WordChecker : WordReader {
public:
    WordChecker(const std::string& conf, const std::string& tag, const std::vector<std::string>& data_names,
                const std::vector<std::string>& store_names)
        : WordReader(conf, tag), data_names_(data_names), store_names_(store_names) {}

    void run(const std::string& operation) {
        const std::vector<std::string> words = split_all(operation, ' ');
        for (std::size_t i = 0; i < words.size(); ++i) {
            word_number_ = i + 1;
            word(words[i]);
        }
    }

private:
    static bool listed(const std::vector<std::string>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // An operator of `count` operands: they give way to its one result.
    void apply(std::size_t count, const std::string& name) {
        // need runs first, so depth_ cannot go below zero: a depth of 3 becomes 2 after a binary
        // operator.
        need(depth_, count, name);
        depth_ -= count - 1;
    }

    void word(const std::string& w) {
        const std::string upper = ascii_upper(w);
        // NOT and the binary words are matched before anything else, as in Evaluator; "''" falls
        // through to the plain-text case and adds one level.
        if (upper == "NOT") return apply(1, upper);
        if (binary_word(upper)) return apply(2, upper);
        if (!w.empty() && w[0] == '.') {
            // Store reads are checked by name alone; for "$name" only the first segment is
            // checked, and what the path beyond it selects is judged at evaluation.
            if (!listed(store_names_, std::string_view(w).substr(1))) fail_part(w);
        } else if (!rules::tonum(Value(w)).is_numeric()) {
            const std::vector<std::string> segments = split_all(w, '.');
            const std::string& first = segments.front();
            if (!first.empty() && first[0] == '$') {
                if (!listed(data_names_, std::string_view(first).substr(1))) fail_part(first);
            } else if (segments.size() > 1) {
                return word_operator(w, segments);
            }
        }
        ++depth_;  // a text, a number or a value read
    }

    void word_operator(const std::string& w, const std::vector<std::string>& segments) {
        const std::string name = ascii_upper(segments.front());
        if (name == "TEXT") {
            const std::string kind = text_kind(w, segments);
            apply(1, name);
            // The evaluator looks at the operand first, but refuses the word whatever it holds.
            if (kind == "DIGIT" && segments.size() > 2) digit_parameters(w, segments);
        } else if (name == "PREFIX" || name == "POSTFIX") {
            prefix_parameters(name, segments);
            apply(1, name);
        } else if (name == "ROUND") {
            // Only the places parameter is judged; whether the value is numeric is known only at
            // evaluation.
            round_places(segments);
            apply(1, name);
        } else {
            fail_part(segments.front());
        }
    }

    const std::vector<std::string>& data_names_;
    const std::vector<std::string>& store_names_;
    std::size_t depth_ = 0;
};

}  // namespace

Value calcequation(const std::string& conf, const std::string& tag, const std::string& operation,
                   const Value& datastruct, const Reducer& procstack, const LazySources& lazy) {
    // A fresh Evaluator per call starts with an empty stack, so no state carries over between
    // equations.
    return Evaluator(conf, tag, datastruct, lazy).run(operation, procstack);
}

void checkequation(const std::string& conf, const std::string& tag, const std::string& operation,
                   const std::vector<std::string>& data_names, const std::vector<std::string>& store_names) {
    // The final depth is not judged here, since the reducer accepts a stack of any size, even an
    // empty one.
    WordChecker(conf, tag, data_names, store_names).run(operation);
}

}  // namespace veltrosan::rules
