/*
 * Turns Value trees into JSON text and back. dump and canonical share one Writer: the result
 * layout indents by four spaces and writes NaN and Infinity as bare words, while the canonical
 * layout drops all whitespace, orders map keys by UTF-16 code units, prints floats as ECMAScript
 * does and refuses integers a double cannot hold. parse first rewrites the bare non-finite words
 * to null, remembering which null stood for which float, then lets nlohmann's SAX parser feed
 * ValueBuilder, which keeps open containers on its own stack. While writing, the set of open
 * containers catches a list or map that contains itself.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/numtext.hpp"
#include "core/unicode.hpp"

namespace veltrosan::json {
namespace {

// The largest integer a double holds exactly: canonical JSON numbers are doubles.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;
// Far deeper than any result, and shallow enough that the recursive walks over a tree that was
// read (printing, copying, comparing) stay within the stack.
constexpr std::size_t kMaxDepth = 1000;

// Appends `text` quoted, escaping only what JSON requires: the quotation mark, the backslash and
// the characters below U+0020 (the short forms where JSON has one, \u00xx otherwise).
void append_string(std::string& out, std::string_view text) {
    // The whole text is checked before anything is appended, so a refused text adds no opening
    // quote to out.
    if (unicode::invalid_utf8_at(text) != std::string_view::npos) {
        throw std::invalid_argument("a text that is not valid UTF-8 cannot be written as JSON");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Everything else, including each byte of a multi-byte UTF-8 sequence, is copied in runs;
        // copied marks where the pending run starts.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(copied, i - copied));
        copied = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.substr(copied));
    out += '"';
}

void append_integer(std::string& out, std::int64_t i) {
    // 24 bytes hold the longest 64-bit integer, -9223372036854775808, which is 20 characters.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
}

// Marks a list or map as being written for as long as it lives: a container met again inside
// itself would never end.
class OpenContainer {
public:
    // The identity is the pointer that map_ptr() or list_ptr() yields, not the address of the
    // Value being written.
    OpenContainer(std::unordered_set<const void*>& open, const Value& container)
        : open_(open),
          id_(container.is_map() ? static_cast<const void*>(container.map_ptr().get())
                                 : container.list_ptr().get()) {
        if (!open_.insert(id_).second) {
            throw std::invalid_argument("a list or map that holds itself cannot be written as JSON");
        }
    }
    // Erased on every exit, exceptions included, so the set holds only the containers from the
    // root down to the current one; a container met twice side by side is not refused.
    ~OpenContainer() { open_.erase(id_); }
    OpenContainer(const OpenContainer&) = delete;
    OpenContainer& operator=(const OpenContainer&) = delete;

private:
    std::unordered_set<const void*>& open_;
    const void* id_;
};

// ECMAScript's Number::toString: the shortest round-trip digits, positional while the decimal
// point falls within 21 places left or 6 places right of the digits, exponent form otherwise.
void append_ecmascript_number(std::string& out, double x) {
    if (!std::isfinite(x)) throw std::invalid_argument("NaN and infinities have no canonical JSON form");
    // Zero and negative zero both print as 0.
    if (x == 0.0) {  // also -0
        out += '0';
        return;
    }
    char buf[32];
    // Without a precision to_chars gives the shortest digits that read back to x: 123.456 becomes
    // "1.23456e+02", so digits is "123456" and exponent 2.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits(1, sci[0]);
    if (epos > 1) digits += sci.substr(2, epos - 2);
    std::size_t exp_start = epos + 1;
    // from_chars takes no leading '+', so it is stepped over.
    if (sci[exp_start] == '+') ++exp_start;
    int exponent = 0;
    std::from_chars(sci.data() + exp_start, sci.data() + sci.size(), exponent);

    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // position of the decimal point relative to the first digit
    // With k digits and the point n places after the first digit: 1e20 gives k=1, n=21 and prints
    // 1 with 20 zeros; 123.456 gives k=6, n=3 and takes the next branch, 123.456; 1e21 gives n=22
    // and falls to the exponent form, 1e+21.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += n - 1 < 0 ? "e-" : "e+";
        append_integer(out, std::abs(n - 1));
    }
}

std::u16string utf16_units(std::string_view text) {
    std::u16string units;
    // The byte count bounds the units: no UTF-8 sequence yields more UTF-16 units than it has
    // bytes.
    units.reserve(text.size());
    for (const char32_t cp : unicode::decode(text)) {
        if (cp < 0x10000) {
            units += static_cast<char16_t>(cp);
        } else {
            // Code points above U+FFFF become a surrogate pair: U+1F600 gives 0xD83D then 0xDE00.
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return units;
}

// Map members in the canonical order: by the UTF-16 code units of their keys.
std::vector<const Map::Entry*> canonical_order(const Map& map) {
    struct Member {
        std::u16string order;
        const Map::Entry* entry;
    };
    std::vector<Member> members;
    members.reserve(map.size());
    for (const Map::Entry& entry : map) members.push_back({utf16_units(entry.first), &entry});
    // UTF-16 order differs from code point order: U+1F600, starting with 0xD83D, sorts before
    // U+FF01 although its code point is larger.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.order < b.order; });
    std::vector<const Map::Entry*> sorted;
    sorted.reserve(members.size());
    for (const Member& m : members) sorted.push_back(m.entry);
    return sorted;
}

enum class Layout { Result, Canonical };

// One writer for both layouts: the canonical one is the result layout without line breaks and
// indent, with sorted map members and ECMAScript numbers.
class Writer {
public:
    explicit Writer(Layout layout) : canonical_(layout == Layout::Canonical) {}

    std::string take() { return std::move(out_); }

    void write(const Value& v, std::size_t depth) {
        switch (v.kind()) {
            case Value::Kind::Null:
                out_ += "null";
                break;
            case Value::Kind::Bool:
                out_ += v.as_bool() ? "true" : "false";
                break;
            case Value::Kind::Int:
                write_integer(v.as_int());
                break;
            case Value::Kind::Float:
                write_float(v.as_float());
                break;
            case Value::Kind::Text:
                append_string(out_, v.as_text());
                break;
            case Value::Kind::List:
                // A list passes itself as the members; each item is written one level deeper.
                write_block(v, "[]", v.as_list(), depth, [&](const Value& item) { write(item, depth + 1); });
                break;
            case Value::Kind::Map:
                write_map(v, depth);
                break;
        }
    }

private:
    void write_integer(std::int64_t i) {
        // kMaxSafeInteger is 9007199254740991; 2^53 = 9007199254740992 is refused here, while the
        // result layout writes any 64-bit integer.
        if (canonical_ && (i > kMaxSafeInteger || i < -kMaxSafeInteger)) {
            throw std::invalid_argument("the integer " + std::to_string(i) +
                                        " is beyond the range canonical JSON keeps exactly");
        }
        append_integer(out_, i);
    }

    // Only the result layout writes bare NaN, Infinity and -Infinity, which parse reads back; the
    // canonical layout throws for them in append_ecmascript_number.
    void write_float(double x) {
        if (canonical_) {
            append_ecmascript_number(out_, x);
        } else if (std::isnan(x)) {
            out_ += "NaN";
        } else if (std::isinf(x)) {
            out_ += x > 0 ? "Infinity" : "-Infinity";
        } else {
            out_ += format_float(x);
        }
    }

    void write_map(const Value& v, std::size_t depth) {
        const auto write_member = [&](const Map::Entry& entry) {
            append_string(out_, entry.first);
            out_ += canonical_ ? ":" : ": ";
            write(entry.second, depth + 1);
        };
        if (canonical_) {
            write_block(v, "{}", canonical_order(v.as_map()), depth,
                        [&](const Map::Entry* entry) { write_member(*entry); });
        } else {
            write_block(v, "{}", v.as_map(), depth, write_member);
        }
    }

    // The members of a container between its brackets; in the result layout each on a line of
    // its own.
    template <typename Members, typename WriteMember>
    void write_block(const Value& v, std::string_view brackets, const Members& members, std::size_t depth,
                     WriteMember write_member) {
        // An empty container is written bare, with no line break and no cycle check, since it
        // cannot hold itself.
        if (members.empty()) {
            out_ += brackets;
            return;
        }
        const OpenContainer guard(open_, v);
        out_ += brackets[0];
        bool first = true;
        for (const auto& member : members) {
            if (!first) out_ += ',';
            first = false;
            // Each member starts its own line one level in: dump of {"a":[1]} gives five lines: {,
            // then "a": [ indented 4 spaces, 1 indented 8, ] indented 4, and }.
            line_start(depth + 1);
            write_member(member);
        }
        line_start(depth);
        out_ += brackets[1];
    }

    void line_start(std::size_t depth) {
        if (canonical_) return;
        out_ += '\n';
        out_.append(depth * 4, ' ');
    }

    const bool canonical_;
    std::string out_;
    std::unordered_set<const void*> open_;  // the containers being written
};

// The parser underneath knows no NaN or Infinity literals. Where the text holds them, they are
// read as null, and the document's null literals are listed in order with the float each one
// stands for (none for a real null).
struct NonFiniteLiterals {
    std::string text;
    // One entry per null literal of the rewritten text, in text order: the float it replaces, or
    // empty for a null that was already there.
    std::vector<std::optional<double>> nulls;
};

std::optional<NonFiniteLiterals> replace_nonfinite_literals(std::string_view text) {
    struct Literal {
        std::size_t pos;
        std::size_t length;
        std::optional<double> value;
    };
    static constexpr std::pair<std::string_view, double> kNonFinite[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"Infinity", std::numeric_limits<double>::infinity()},
        {"-Infinity", -std::numeric_limits<double>::infinity()},
    };
    std::vector<Literal> literals;
    bool any_nonfinite = false;
    std::size_t i = 0;
    while (i < text.size()) {
        // Strings are skipped so that a key or text such as "NaN" is not rewritten; an escape
        // takes two bytes, so an escaped quote does not end the string.
        if (text[i] == '"') {  // skip the string, escapes included
            ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        const std::string_view rest = text.substr(i);
        // Real nulls are listed too, so the index of each entry matches the count of null events
        // ValueBuilder sees, which come in text order.
        if (rest.starts_with("null")) {
            literals.push_back({i, 4, std::nullopt});
            i += 4;
            continue;
        }
        bool matched = false;
        for (const auto& [word, value] : kNonFinite) {
            // A leading minus is matched as part of -Infinity: [-Infinity, null] becomes [null,
            // null] with the list {-inf, empty}.
            if (rest.starts_with(word)) {
                literals.push_back({i, word.size(), value});
                any_nonfinite = matched = true;
                i += word.size();
                break;
            }
        }
        if (!matched) ++i;
    }
    // Without any non-finite word no copy is made and parse uses the text as given.
    if (!any_nonfinite) return std::nullopt;

    NonFiniteLiterals result;
    // Each literal grows by at most one byte (NaN to null), so this reserve is enough.
    result.text.reserve(text.size() + literals.size());
    std::size_t copied = 0;
    for (const Literal& lit : literals) {
        result.text.append(text.substr(copied, lit.pos - copied));
        result.text += "null";
        copied = lit.pos + lit.length;
        result.nulls.push_back(lit.value);
    }
    result.text.append(text.substr(copied));
    return result;
}

// Builds the Value tree from the parser's events, with an explicit stack so that the depth of the
// document never reaches the call stack.
class ValueBuilder {
public:
    using Json = nlohmann::json;

    ValueBuilder(const std::vector<std::optional<double>>* nulls, RepeatedKeys repeated)
        : nulls_(nulls), refuse_repeated_(repeated == RepeatedKeys::Refuse) {}

    bool null() {
        const std::size_t index = nulls_seen_++;
        // A null beyond the list, or listed as empty, was a null in the text.
        if (nulls_ != nullptr && index < nulls_->size() && (*nulls_)[index])
            return add(Value(*(*nulls_)[index]));
        return add(Value());
    }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(Json::number_integer_t i) { return add(Value(static_cast<std::int64_t>(i))); }
    bool number_unsigned(Json::number_unsigned_t u) {
        // Values above the int64 maximum are refused, not wrapped.
        if (u > static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("integer out of range: " + std::to_string(u));
        }
        return add(Value(static_cast<std::int64_t>(u)));
    }
    bool number_float(Json::number_float_t x, const Json::string_t& text) {
        // An integer too long for 64 bits reaches here as a float; it is refused rather than rounded.
        if (text.find_first_of(".eE") == std::string::npos) return fail("integer out of range: " + text);
        return add(Value(static_cast<double>(x)));
    }
    bool string(Json::string_t& s) { return add(Value(std::move(s))); }
    bool binary(Json::binary_t&) { return fail("binary values are no JSON text"); }
    bool start_object(std::size_t) { return open(Value::map()); }
    bool key(Json::string_t& k) {
        Open& top = stack_.back();
        // With RepeatedKeys::Refuse a second use of a key stops the parse; otherwise the key is
        // taken and its value goes to set again.
        if (refuse_repeated_ && top.container.as_map().contains(k)) {
            return fail("JSON object with the key " + dump(Value(k)) + " twice");
        }
        top.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::list()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(std::string("JSON syntax: ") + e.what());
    }

    const std::string& error() const { return error_; }
    Value take() { return std::move(root_); }

private:
    struct Open {
        Value container;
        std::string key;
    };

    // A value outside any container becomes the root; inside a map it goes under the key the last
    // key() event stored.
    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (Open& top = stack_.back(); top.container.is_map()) {
            top.container.as_map().set(top.key, std::move(v));
        } else {
            top.container.as_list().push_back(std::move(v));
        }
        return true;
    }
    bool open(Value container) {
        // At most 1000 containers are open at once, so deeper text fails here instead of growing
        // the tree past what the recursive writers walk.
        if (stack_.size() >= kMaxDepth) return fail("JSON nesting deeper than 1000 levels");
        // The container is added to its parent before it is filled; the builder relies on that
        // entry and the stacked copy being the same list or map, so later members appear in the
        // tree.
        add(container);
        stack_.push_back({std::move(container), {}});
        return true;
    }
    bool close() {
        // sax_parse reports an end only after its matching start, so the stack is not empty here.
        stack_.pop_back();
        return true;
    }
    bool fail(std::string message) {
        // Returning false makes sax_parse stop at once; the message is what parse throws.
        error_ = std::move(message);
        return false;
    }

    const std::vector<std::optional<double>>* nulls_;
    bool refuse_repeated_;
    std::size_t nulls_seen_ = 0;
    std::vector<Open> stack_;
    Value root_;
    std::string error_;
};

}  // namespace

std::string dump(const Value& value) {
    Writer writer(Layout::Result);
    writer.write(value, 0);
    return writer.take();
}

std::string canonical(const Value& value) {
    Writer writer(Layout::Canonical);
    writer.write(value, 0);
    return writer.take();
}

Value parse(std::string_view text, RepeatedKeys repeated) {
    // When the text had non-finite words, replaced owns the rewritten text that input views, so it
    // must outlive the parse.
    const std::optional<NonFiniteLiterals> replaced = replace_nonfinite_literals(text);
    const std::string_view input = replaced ? std::string_view(replaced->text) : text;
    ValueBuilder builder(replaced ? &replaced->nulls : nullptr, repeated);
    if (!nlohmann::json::sax_parse(input.begin(), input.end(), &builder))
        throw std::runtime_error(builder.error());
    return builder.take();
}

}  // namespace veltrosan::json
