#include "config/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/numtext.hpp"
#include "core/unicode.hpp"

namespace veltrosan::config {
namespace {

// A nesting depth far beyond any configuration, low enough that recursive walks over the tree
// (copies, printing, release) stay well inside the stack. An alias counts with the depth of the
// node it stands for.
constexpr std::size_t kMaxDepth = 1000;
// Aliases share nodes, so a small file can describe a huge tree ("billion laughs"); every later
// walk (a deep copy, printing) visits the expanded tree, so its size is bounded here: in nodes, and
// in the text a copy holds or a print writes.
constexpr std::uint64_t kMaxExpandedNodes = 1000000;
constexpr std::uint64_t kMaxExpandedText = 32 << 20;
// The structure printers indent every level by four blanks, which a print writes for every node.
constexpr std::uint64_t kIndentPerLevel = 4;

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// Thrown inside this unit only; load_yaml turns it into the error text.
struct ParseError {
    std::string message;
    std::optional<WideInteger> wide_integer = std::nullopt;
};

// An integer scalar beyond the 64-bit integers; the scalar's reader adds the text and where it stands.
struct IntegerOutOfRange {};

std::string where(const yaml_mark_t& m) {
    return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

[[noreturn]] void fail(const std::string& problem, const yaml_mark_t& m) {
    throw ParseError{problem + " at " + where(m)};
}

// --- plain scalar resolution (YAML 1.1) ------------------------------------------------------------

bool is_dec(char c) { return c >= '0' && c <= '9'; }

int digit_of(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Digits of `base` and underscores only, with at least one digit.
bool digit_run(std::string_view s, int base) {
    bool any = false;
    for (char c : s) {
        if (c == '_') continue;
        if (digit_of(c) >= base) return false;
        any = true;
    }
    return any;
}

// One or more ":" groups of one or two sexagesimal digits ("[0-5]?[0-9]") filling `s` exactly.
bool sexagesimal_tail(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != ':') return false;
        ++i;
        std::size_t start = i;
        while (i < s.size() && is_dec(s[i]) && i - start < 2) ++i;
        const std::size_t len = i - start;
        if (len == 0 || (len == 2 && s[start] > '5')) return false;
    }
    return true;
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_') out.push_back(c);
    }
    return out;
}

// Accumulates digits of one base, failing on a value beyond 64 bits (as an error: a silent wrap or a
// rounded float would change the configuration).
unsigned __int128 accumulate(std::string_view digits, int base, unsigned __int128 start) {
    unsigned __int128 v = start;
    for (char c : digits) {
        if (c == '_') continue;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit_of(c));
        if (v > (static_cast<unsigned __int128>(1) << 64)) throw IntegerOutOfRange{};
    }
    return v;
}

std::optional<Value> resolve_int(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    if (s == "0") {
        v = 0;
    } else if (s.starts_with("0b") || s.starts_with("0x") || s.starts_with("0o")) {
        const int base = s[1] == 'b' ? 2 : s[1] == 'x' ? 16 : 8;
        if (!digit_run(s.substr(2), base)) return std::nullopt;
        v = accumulate(s.substr(2), base, 0);
    } else if (s[0] == '0') {
        // The leading zero counts as a digit: "0_" is zero, as "0[0-7_]+" reads it.
        if (!digit_run(s, 8)) return std::nullopt;
        v = accumulate(s.substr(1), 8, 0);
    } else if (s[0] >= '1' && s[0] <= '9') {
        const std::size_t colon = s.find(':');
        const std::string_view head = s.substr(0, colon);
        if (!digit_run(head, 10)) return std::nullopt;
        if (colon == std::string_view::npos) {
            v = accumulate(head, 10, 0);
        } else {
            if (!sexagesimal_tail(s.substr(colon))) return std::nullopt;
            v = accumulate(head, 10, 0);
            std::size_t i = colon;
            while (i < s.size()) {
                std::size_t next = s.find(':', i + 1);
                std::string_view part = s.substr(i + 1, next == std::string_view::npos ? next : next - i - 1);
                v = v * 60 + accumulate(part, 10, 0);
                if (v > (static_cast<unsigned __int128>(1) << 64)) throw IntegerOutOfRange{};
                i = next == std::string_view::npos ? s.size() : next;
            }
        }
    } else {
        return std::nullopt;
    }
    const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    if (v > limit + (negative ? 1 : 0)) throw IntegerOutOfRange{};
    if (negative) return Value(static_cast<std::int64_t>(-static_cast<__int128>(v)));
    return Value(static_cast<std::int64_t>(v));
}

// "[0-9_]*" from `i`; returns the position after the run.
std::size_t skip_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && (is_dec(s[i]) || s[i] == '_')) ++i;
    return i;
}

// Optional "[eE][-+][0-9]+" at `i` reaching the end of `s`.
bool exponent_to_end(std::string_view s, std::size_t i) {
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    if (i + 1 >= s.size() || (s[i + 1] != '-' && s[i + 1] != '+')) return false;
    i += 2;
    const std::size_t start = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    return i > start && i == s.size();
}

double decimal_value(std::string_view text) {
    auto d = parse_float_text(without_underscores(text));
    // The grammar checked above is narrower than the float text grammar, so this always reads.
    return d.value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<Value> resolve_float(std::string_view s) {
    bool signed_ = false;
    double sign = 1.0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        signed_ = true;
        sign = s[0] == '-' ? -1.0 : 1.0;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    if (s == ".inf" || s == ".Inf" || s == ".INF")
        return Value(sign * std::numeric_limits<double>::infinity());
    if (!signed_ && (s == ".nan" || s == ".NaN" || s == ".NAN")) {
        return Value(std::numeric_limits<double>::quiet_NaN());
    }
    if (s[0] == '.') {
        // ".5", ".5e-3": no sign allowed before the point in this form.
        if (signed_ || s.size() < 2 || !is_dec(s[1])) return std::nullopt;
        if (!exponent_to_end(s, skip_digits(s, 1))) return std::nullopt;
        return Value(decimal_value(s));
    }
    if (!is_dec(s[0])) return std::nullopt;
    std::size_t i = skip_digits(s, 1);
    if (i < s.size() && s[i] == '.') {
        if (!exponent_to_end(s, skip_digits(s, i + 1))) return std::nullopt;
        return Value(sign * decimal_value(s));
    }
    // Sexagesimal float: "1:30.5".
    const std::size_t point = s.find('.', i);
    if (point == std::string_view::npos || i >= s.size() || s[i] != ':') return std::nullopt;
    if (!sexagesimal_tail(s.substr(i, point - i))) return std::nullopt;
    if (skip_digits(s, point + 1) != s.size()) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        std::size_t colon = s.find(':', from);
        parts.push_back(s.substr(from, colon == std::string_view::npos ? colon : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    double value = 0.0;
    double base = 1.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        value += decimal_value(*it) * base;
        base *= 60.0;
    }
    return Value(sign * value);
}

std::optional<Value> resolve_bool(std::string_view s) {
    static const std::string_view yes[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static const std::string_view no[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (auto w : yes) {
        if (s == w) return Value(true);
    }
    for (auto w : no) {
        if (s == w) return Value(false);
    }
    return std::nullopt;
}

bool is_null_text(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Value resolve_plain(std::string_view s) {
    if (is_null_text(s)) return Value();
    if (auto b = resolve_bool(s)) return *b;
    if (auto f = resolve_float(s)) return *f;
    if (auto i = resolve_int(s)) return *i;
    return Value(s);
}

// A scalar with an explicit tag: the core scalar tags are read by their own rules; everything else
// would construct something this program has no use for and is refused.
Value resolve_tagged(std::string_view tag, std::string_view s, const yaml_mark_t& mark) {
    if (tag == "!") return Value(s);
    if (!tag.starts_with(kCoreTag)) fail("unsupported tag", mark);
    const std::string_view name = tag.substr(kCoreTag.size());
    if (name == "str" || name == "timestamp") return Value(s);
    if (name != "null" && name != "bool" && name != "int" && name != "float") fail("unsupported tag", mark);
    // An explicit tag asks for the kind whatever the plain-scalar rules say: "!!float 1e-3" is the
    // usual way to write a number in exponent form without a point, so any float text reads.
    std::optional<Value> v;
    if (name == "null") v = Value();
    if (name == "bool") v = resolve_bool(unicode::lower(s));
    if (name == "int") v = resolve_int(s);
    if (name == "float") {
        v = resolve_float(s);
        if (!v) {
            if (auto d = parse_float_text(without_underscores(s))) v = Value(*d);
        }
        if (!v) {
            if (auto i = resolve_int(s)) v = Value(static_cast<double>(i->as_int()));
        }
    }
    if (!v) fail("value does not fit its tag !!" + std::string(name), mark);
    return *v;
}

// --- composer --------------------------------------------------------------------------------------

class Event {
public:
    Event() = default;
    ~Event() {
        if (live_) yaml_event_delete(&event_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t* get() { return &event_; }
    void set_live() { live_ = true; }
    const yaml_event_t& operator*() const { return event_; }

private:
    yaml_event_t event_{};
    bool live_ = false;
};

class Parser {
public:
    explicit Parser(std::string_view text) {
        if (!yaml_parser_initialize(&parser_)) throw ParseError{"cannot start the YAML parser"};
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void next(Event& ev) {
        if (!yaml_parser_parse(&parser_, ev.get())) throw ParseError{describe()};
        ev.set_live();
    }

private:
    // The parser's own problem and context with their positions; it never quotes the input.
    std::string describe() const {
        std::string problem = parser_.problem != nullptr ? parser_.problem : "unknown problem";
        if (parser_.error == YAML_READER_ERROR) {
            return problem + " at byte " + std::to_string(parser_.problem_offset);
        }
        std::string out;
        if (parser_.context != nullptr) {
            out = std::string(parser_.context) + " at " + where(parser_.context_mark) + ": ";
        }
        return out + problem + " at " + where(parser_.problem_mark);
    }

    yaml_parser_t parser_{};
};

// What a node amounts to once every alias in it is expanded.
struct Weight {
    std::uint64_t nodes = 0;
    std::uint64_t text = 0;       // bytes of scalar and key texts
    std::uint64_t depth_sum = 0;  // the depths of its nodes below it, summed
    std::uint64_t height = 0;     // containers nested in it, itself included; 0 for a scalar

    static Weight scalar(std::size_t text_bytes) { return {1, text_bytes, 0, 0}; }
    static Weight container() { return {1, 0, 0, 1}; }

    void add_child(const Weight& c) {
        nodes += c.nodes;
        text += c.text;
        depth_sum += c.depth_sum + c.nodes;
        height = std::max(height, c.height + 1);
    }
    // The text a print of the node writes when it stands `depth` containers deep.
    std::uint64_t printed(std::uint64_t depth) const {
        return text + kIndentPerLevel * (depth_sum + nodes * depth);
    }
};

struct Anchor {
    Value value;
    Weight weight;
    std::optional<std::string> scalar_text;  // source text of an anchored scalar, for use as a key
    bool too_wide = false;                   // a scalar integer beyond 64 bits, usable as a key only
    bool done = false;
};

struct Frame {
    bool is_map = false;
    std::string anchor;
    yaml_mark_t mark{};
    Weight weight = Weight::container();
    List items;                                          // sequence elements
    std::vector<std::pair<std::string, Value>> entries;  // own map entries in document order
    std::vector<Value> merges;                           // values of "<<" keys
    std::optional<std::string> key;                      // key waiting for its value
    bool key_is_merge = false;
};

class Composer {
public:
    explicit Composer(std::string_view text) : parser_(text) {}

    Value compose() {
        Event start;
        parser_.next(start);  // stream start
        Event doc;
        parser_.next(doc);
        if ((*doc).type == YAML_STREAM_END_EVENT) return Value();
        Value root = compose_document();
        Event after;
        parser_.next(after);
        if ((*after).type != YAML_STREAM_END_EVENT) {
            fail("expected a single document in the stream, but found another document", (*after).start_mark);
        }
        return root;
    }

private:
    Value compose_document() {
        std::optional<Value> root;
        while (true) {
            Event ev;
            parser_.next(ev);
            const yaml_event_t& e = *ev;
            switch (e.type) {
                case YAML_DOCUMENT_END_EVENT:
                    return root.value_or(Value());
                case YAML_SCALAR_EVENT: {
                    std::string text(reinterpret_cast<const char*>(e.data.scalar.value),
                                     e.data.scalar.length);
                    const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
                    Value v;
                    bool too_wide = false;
                    try {
                        if (tag != nullptr) {
                            v = resolve_tagged(tag, text, e.start_mark);
                        } else if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
                            v = resolve_plain(text);
                        } else {
                            v = Value(text);
                        }
                    } catch (const IntegerOutOfRange&) {
                        // A key is the text it was written as, whatever it would read as.
                        if (!at_key()) fail_too_wide(text, e.start_mark);
                        too_wide = true;
                        v = Value(text);
                    }
                    const bool plain_untagged =
                        tag == nullptr && e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                    if (e.data.scalar.anchor != nullptr) {
                        std::string name = reinterpret_cast<const char*>(e.data.scalar.anchor);
                        begin_anchor(name, e.start_mark);
                        Anchor& a = anchors_[name];
                        a.value = v;
                        a.weight = Weight::scalar(text.size());
                        a.scalar_text = text;
                        a.too_wide = too_wide;
                        a.done = true;
                    }
                    add(v, Weight::scalar(text.size()), text, plain_untagged && text == "<<", e.start_mark,
                        root);
                    break;
                }
                case YAML_ALIAS_EVENT: {
                    std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
                    auto it = anchors_.find(name);
                    if (it == anchors_.end()) fail("found undefined alias", e.start_mark);
                    if (!it->second.done) fail("found recursive alias", e.start_mark);
                    const Anchor& a = it->second;
                    if (a.too_wide && !at_key()) fail_too_wide(*a.scalar_text, e.start_mark);
                    add(a.value, a.weight, a.scalar_text, false, e.start_mark, root);
                    break;
                }
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: {
                    const bool is_map = e.type == YAML_MAPPING_START_EVENT;
                    const auto* tag = reinterpret_cast<const char*>(is_map ? e.data.mapping_start.tag
                                                                           : e.data.sequence_start.tag);
                    if (tag != nullptr && std::string_view(tag) != "!" &&
                        std::string_view(tag) != std::string(kCoreTag) + (is_map ? "map" : "seq")) {
                        fail("unsupported tag", e.start_mark);
                    }
                    if (stack_.size() >= kMaxDepth) fail("nesting deeper than 1000 levels", e.start_mark);
                    if (!stack_.empty() && stack_.back().is_map && !stack_.back().key) {
                        fail("found unhashable key", e.start_mark);
                    }
                    Frame f;
                    f.is_map = is_map;
                    f.mark = e.start_mark;
                    const auto* anchor = is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
                    if (anchor != nullptr) {
                        f.anchor = reinterpret_cast<const char*>(anchor);
                        begin_anchor(f.anchor, e.start_mark);
                    }
                    stack_.push_back(std::move(f));
                    break;
                }
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: {
                    Frame f = std::move(stack_.back());
                    stack_.pop_back();
                    Value v = f.is_map ? build_map(f) : Value(std::move(f.items));
                    if (!f.anchor.empty()) {
                        Anchor& a = anchors_[f.anchor];
                        a.value = v;
                        a.weight = f.weight;
                        a.done = true;
                    }
                    add(v, f.weight, std::nullopt, false, f.mark, root);
                    break;
                }
                default:
                    fail("unexpected event", e.start_mark);
            }
        }
    }

    // Whether the node being read is the key of a map entry.
    bool at_key() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().key; }

    [[noreturn]] static void fail_too_wide(const std::string& text, const yaml_mark_t& mark) {
        throw ParseError{"integer out of range at " + where(mark),
                         WideInteger{text, mark.line + 1, mark.column + 1}};
    }

    void begin_anchor(const std::string& name, const yaml_mark_t& mark) {
        if (anchors_.contains(name)) fail("found duplicate anchor", mark);
        anchors_[name] = Anchor{};
    }

    // Places a finished node into the open container (or as the document root). A node in key
    // position must be a scalar and becomes the text it was written as. The open container's
    // expanded size and the node's depth in it are checked here, where aliases add what they stand for.
    void add(const Value& v, const Weight& weight, const std::optional<std::string>& text, bool merge_key,
             const yaml_mark_t& mark, std::optional<Value>& root) {
        if (stack_.empty()) {
            root = v;
            return;
        }
        if (stack_.size() + weight.height > kMaxDepth) fail("nesting deeper than 1000 levels", mark);
        Frame& f = stack_.back();
        f.weight.add_child(weight);
        if (f.weight.nodes > kMaxExpandedNodes) fail("document expands to more than 1000000 nodes", mark);
        if (f.weight.printed(stack_.size() - 1) > kMaxExpandedText) {
            fail("document expands to more than " + std::to_string(kMaxExpandedText) + " bytes of text",
                 mark);
        }
        if (!f.is_map) {
            f.items.push_back(v);
            return;
        }
        if (!f.key) {
            if (!text) fail("found unhashable key", mark);
            f.key = *text;
            f.key_is_merge = merge_key;
            return;
        }
        if (f.key_is_merge) {
            f.merges.push_back(v);
        } else {
            f.entries.emplace_back(std::move(*f.key), v);
        }
        f.key.reset();
        f.key_is_merge = false;
    }

    // Merged maps come first (for a list of maps, the later map's keys first, and an earlier map's
    // value wins), then the map's own entries; a repeated key keeps its first position and takes
    // the last value.
    Value build_map(Frame& f) {
        Map out;
        for (const Value& m : f.merges) {
            if (m.is_map()) {
                for (const auto& [k, v] : m.as_map()) out.set(k, v);
            } else if (m.is_list()) {
                const List& maps = m.as_list();
                for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
                    if (!it->is_map()) fail("expected a mapping for merging", f.mark);
                    for (const auto& [k, v] : it->as_map()) out.set(k, v);
                }
            } else {
                fail("expected a mapping or list of mappings for merging", f.mark);
            }
        }
        for (auto& [k, v] : f.entries) out.set(k, std::move(v));
        return Value(std::move(out));
    }

    Parser parser_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, Anchor> anchors_;
};

}  // namespace

YamlDocument load_yaml(std::string_view text) {
    YamlDocument doc;
    try {
        Composer composer(text);
        doc.value = composer.compose();
        doc.ok = true;
    } catch (const ParseError& e) {
        doc.error = e.message;
        doc.wide_integer = e.wide_integer;
    }
    return doc;
}

}  // namespace veltrosan::config
