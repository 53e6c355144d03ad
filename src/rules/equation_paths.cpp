// Data paths: the walk of getvar through the evaluation data by member names, positions, store
// indexes, "$keys"/"$key" and defaults, and the parts that compute a value from a whole container
// (projections, rankings by a field, sums, averages and joins).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"
#include "rules/equation.hpp"
#include "rules/equation_words.hpp"

namespace veltrosan::rules {

namespace {

using detail::ascii_upper;
using detail::split_all;

// Exit code given to failexit and procdefa for every failure raised while reading a path in this
// file.
constexpr int kReadError = 9;

// Total of numbers the way the rule language adds them: exact integers (booleans as 0 and 1) until
// the first float, then floats with Neumaier's compensation and integers added as they are.
class Summer {
public:
    // False when an integer total leaves the 64-bit range.
    bool add(const Value& x) {
        // Integer phase: a boolean or integer is added exactly, and the overflow builtin reports
        // whether the 64-bit total wrapped; every caller in this file exits on a false answer, so
        // a wrapped total is never read.
        if (!floating_) {
            if (!x.is_float()) {
                return !__builtin_add_overflow(total_, x.is_bool() ? std::int64_t{x.as_bool()} : x.as_int(),
                                               &total_);
            }
            // The first float switches to the compensated sum for good, seeded with the integer
            // total so far plus that float: adding 2, 3 and then 1.5 seeds it with 6.5, and a
            // later integer 1 gives 7.5 as a float.
            floating_ = true;
            sum_.reset(static_cast<double>(total_) + x.as_float());
            return true;
        }
        if (x.is_float()) {
            sum_.add(x.as_float());
        } else {
            // After the switch, integers and booleans go in by their numeric value through
            // add_plain rather than the float path.
            sum_.add_plain(x.number());
        }
        return true;
    }
    // The result stays an integer only when no float was ever added.
    Value result() const { return floating_ ? Value(sum_.value()) : Value(total_); }

private:
    bool floating_ = false;
    std::int64_t total_ = 0;
    CompensatedSum sum_;
};

// Field value × weight, keeping integers exact; empty on integer overflow.
std::optional<Value> multiply(const Value& a, const Value& b) {
    // Any float operand makes the product a plain double, e.g. 2.5 × 2 gives 5.0; only two
    // integers or booleans take the exact path below.
    if (a.is_float() || b.is_float()) return Value(a.number() * b.number());
    const std::int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
    const std::int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
    std::int64_t r = 0;
    // An integer product outside 64 bits yields no value, which aggregate turns into its range
    // error.
    if (__builtin_mul_overflow(x, y, &r)) return std::nullopt;
    return Value(r);
}

// A container "contains" a name: a map has it as a key, a list holds a text equal to it.
bool contains_name(const Value& c, const std::string& name) {
    if (c.is_map()) return c.as_map().contains(name);
    // A non-map is taken to be a list here, so callers must pass a container.
    for (const Value& item : c.as_list()) {
        if (item.is_text() && item.as_text() == name) return true;
    }
    return false;
}

// NaN compares unordered with every number, so it would leave the ranking sort without a
// consistent order; a NaN field makes the field set unorderable instead.
bool orderable_number(const Value& v) {
    return v.is_numeric() && !(v.is_float() && std::isnan(v.as_float()));
}

// Where the walk goes after one part: on to an element, or to the end of the path with a value.
struct Step {
    // True when value is the final result of the whole path and the walk stops.
    bool done = false;
    Value value;  // the element to walk into, or the final value
    Value name;   // the element's name
};

Step finish(Value v) { return Step{true, std::move(v), Value()}; }
Step into(Value element, Value name) { return Step{false, std::move(element), std::move(name)}; }

class PathWalk {
public:
    // ref_ joins every part with dots, e.g. {"items","price:SUM"} gives "items.price:SUM", and is
    // used only in error messages.
    PathWalk(const std::string& conf, const std::string& tag, const std::vector<std::string>& pcdet)
        : conf_(conf), tag_(tag), pcdet_(pcdet) {
        for (std::size_t i = 0; i < pcdet.size(); ++i) ref_ += (i ? "." : "") + pcdet[i];
    }

    // Each step moves the current name into prekey and the step's name into key, so messages and
    // "$key" see the element just entered; a path that ends without a finishing step yields the
    // last element reached, and a pt already past the end returns data unchanged.
    Value run(Value prekey, Value key, Value data, std::size_t pt) {
        while (pt < pcdet_.size()) {
            Step step = apply(prekey, key, data, pt);
            if (step.done) return step.value;
            prekey = key;
            key = step.name;
            data = step.value;
            ++pt;
        }
        return data;
    }

private:
    std::string head_a() const { return "Error, " + head_b(); }
    std::string head_b() const { return conf_ + "." + tag_ + " with equation part " + ref_; }
    std::string head_c() const { return "Error, " + conf_ + "." + tag_ + " with equation " + ref_; }

    // Marked noreturn, so callers place it where a step would otherwise have to be returned.
    [[noreturn]] static void exit_with(const std::string& message) { failexit(kReadError, Value(message)); }
    // procdefa exits when no default was written; otherwise the default, turned into a number for
    // a "value:num" default, becomes the final value of the path.
    static Step default_or_exit(const Value& defa, const std::string& message) {
        return finish(procdefa(defa, kReadError, Value(message)));
    }

    // Forms are tried in a fixed order: a "[name]" store index, a parameter list, "$keys", "$key",
    // then name:operator:default, so a part matching an earlier form never reaches the later ones.
    Step apply(const Value& prekey, const Value& key, const Value& data, std::size_t pt) {
        const std::string& sub = pcdet_[pt];
        if (!data.is_container()) exit_with(head_a() + " unrecognized!");

        const config::SplitName indexed = config::getindex(sub);
        if (indexed.suffix) return store_index(key, data, sub, indexed.rest, *indexed.suffix);

        const config::SplitName params = config::getpar(sub);
        if (params.suffix) return finish(projection(data, *params.suffix));

        if (sub == "$keys") {
            // A list has no keys to list; reading them is refused like any other unreadable part.
            if (!data.is_map()) exit_with(head_a() + " unrecognized!");
            Value keys = Value::list();
            for (const auto& entry : data.as_map()) keys.push_back(Value(entry.first));
            return finish(keys);
        }
        // Gives the name under which the current container was reached, such as its map key or
        // list position.
        if (sub == "$key") return finish(key);

        // name:operator:default, split at the first two colons only.
        std::string par0 = sub;
        std::string par1;
        Value defa;
        // For "price:SUM:0" this gives par0 "price", par1 "SUM" and default "0"; "price:2" has no
        // default, and a default may itself contain colons because only the first two split.
        if (const auto c1 = sub.find(':'); c1 != std::string::npos) {
            par0 = sub.substr(0, c1);
            const auto c2 = sub.find(':', c1 + 1);
            if (c2 == std::string::npos) {
                par1 = sub.substr(c1 + 1);
            } else {
                par1 = sub.substr(c1 + 1, c2 - c1 - 1);
                defa = Value(sub.substr(c2 + 1));
            }
        }

        // An empty container holds nothing to select, rank or aggregate, so every later branch may
        // assume at least one element.
        if (data.size() == 0) return default_or_exit(defa, head_a() + " " + prekey.str() + " empty!");

        // An integer operator selects by rank, e.g. "price:-1" picks the element with the largest
        // price; any other operator text is an aggregate such as SUM or JOIN.
        if (par1.empty()) return member(prekey, data, par0, defa);
        const Value par1int = rules::toint(Value(par1));
        if (par1int.is_int()) return ranking(prekey, data, par0, par1, par1int.as_int(), defa);
        return aggregate(prekey, data, par0, par1, defa, pt);
    }

    Step member(const Value& prekey, const Value& data, const std::string& par0, const Value& defa) {
        if (data.is_map()) {
            if (const Value* found = data.find(par0)) return into(*found, Value(par0));
            return default_or_exit(defa, head_b() + " " + par0 + " unrecognized in " + prekey.str() + "!");
        }
        // Negative positions count from the end: in a list of 3, "-1" reaches index 2 and "3"
        // falls outside, giving the default or an exit; the element is named by its integer
        // position.
        const Value pos = rules::toint(Value(par0));
        if (!pos.is_int()) exit_with(head_a() + " " + par0 + " should be integer in " + prekey.str() + "!");
        const auto n = static_cast<std::int64_t>(data.size());
        const std::int64_t p = pos.as_int();
        if (p < -n || p >= n)
            return default_or_exit(defa, head_b() + " " + par0 + " outside " + prekey.str() + " length");
        return into(data.as_list()[static_cast<std::size_t>(p < 0 ? p + n : p)], pos);
    }

    Step store_index(const Value& key, const Value& data, const std::string& sub, const std::string& rest,
                     const std::string& name) {
        const std::string not_recognized = head_c() + " " + sub + " not recognized!";
        // The store entry is either the position itself or, as a map, a table from the current
        // container's name to the store entry that holds the position.
        const Value store = equation();
        const Value* entry = store.find(name);
        if (entry == nullptr) exit_with(not_recognized);
        Value position = *entry;
        if (position.is_map()) {
            // A map names, per container, the store entry that holds the position.
            const Value* named = key.is_text() ? position.find(key.as_text()) : nullptr;
            const Value* target =
                (named != nullptr && named->is_text()) ? store.find(named->as_text()) : nullptr;
            if (target == nullptr) exit_with(not_recognized);
            position = *target;
        }

        // Text beside the bracket: an integer offset added to a list position, optionally followed
        // by ":default"; an offset that is no integer counts as 0.
        std::string offset_text = rest;
        Value defa;
        if (const auto colon = rest.find(':'); colon != std::string::npos) {
            offset_text = rest.substr(0, colon);
            defa = Value(rest.substr(colon + 1));
        }
        const Value offset_value = rules::toint(Value(offset_text));
        const std::int64_t offset = offset_value.is_int() ? offset_value.as_int() : 0;

        if (data.is_list()) {
            if (!position.is_int()) exit_with(not_recognized);
            std::int64_t p = 0;
            const auto n = static_cast<std::int64_t>(data.size());
            // Store position 2 with offset 1 reaches index 3; a sum that overflows or leaves
            // 0..n-1 counts as out of range, and unlike member there is no counting from the end.
            if (__builtin_add_overflow(position.as_int(), offset, &p) || p < 0 || p >= n) {
                return default_or_exit(defa, head_c() + " " + sub + " out of range!");
            }
            return into(data.as_list()[static_cast<std::size_t>(p)], Value(p));
        }
        // In a map the position must be a text key; offset and default play no part here, and a
        // missing key always exits.
        const Value* element = position.is_text() ? data.find(position.as_text()) : nullptr;
        if (element == nullptr) exit_with(not_recognized);
        return into(*element, position);
    }

    static Value projection(const Value& data, const std::string& params) {
        // Comma-separated pieces with whitespace stripped: a map keeps the named members that
        // exist, a list keeps the elements at integer pieces passing the range test, negatives
        // counting from the end, so for list [a,b,c] the pieces "0, 2, x" give [a,c].
        std::vector<std::string> pieces = split_all(params, ',');
        for (auto& piece : pieces) piece = unicode::strip(piece);
        if (data.is_map()) {
            Value out = Value::map();
            for (const auto& piece : pieces) {
                if (const Value* found = data.find(piece)) out.as_map().set(piece, *found);
            }
            return out;
        }
        Value out = Value::list();
        const List& items = data.as_list();
        const auto n = static_cast<std::int64_t>(items.size());
        for (const auto& piece : pieces) {
            const Value pos = rules::toint(Value(piece));
            if (!pos.is_int()) continue;
            const std::int64_t p = pos.as_int();
            if (p > -n && p < n) out.push_back(items[static_cast<std::size_t>(p < 0 ? p + n : p)]);
        }
        return out;
    }

    // The elements of a map or list with the names they are reached under.
    static std::vector<std::pair<Value, Value>> elements(const Value& data) {
        // List elements are named by their integer position 0, 1, 2 and so on, which becomes the
        // step's name after a ranking.
        std::vector<std::pair<Value, Value>> out;
        out.reserve(data.size());
        if (data.is_map()) {
            for (const auto& [k, v] : data.as_map()) out.emplace_back(Value(k), v);
        } else {
            std::int64_t i = 0;
            for (const Value& v : data.as_list()) out.emplace_back(Value(i++), v);
        }
        return out;
    }

    Step ranking(const Value& prekey, const Value& data, const std::string& par0, const std::string& par1,
                 std::int64_t position, const Value& defa) {
        // items is never empty here because apply already handled empty containers; first only
        // feeds error messages.
        const bool is_map = data.is_map();
        const auto items = elements(data);
        const std::string first = is_map ? items.front().first.as_text() : std::string();
        const std::string pre = prekey.str();

        // Every element is checked as the first one is, so that the field can be read from each.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Value& e = items[i].second;
            const std::string where = is_map ? items[i].first.as_text() : pre + "." + std::to_string(i);
            if (!e.is_container()) {
                return default_or_exit(defa, is_map ? head_b() + " " + where + " must be Dict or List!"
                                                    : head_b() + " " + where + " not a Dict or List!");
            }
            // A list element passes the container test above but fails here, since the field can
            // only be read from a map.
            if (!e.is_map() || !e.as_map().contains(par0)) {
                return default_or_exit(defa,
                                       is_map ? head_b() + " " + par0 + " unrecognized in " + where + "!"
                                              : head_b() + " " + par0 + " does not exist in " + where + "!");
            }
        }

        std::vector<Value> fields;
        fields.reserve(items.size());
        for (const auto& item : items) fields.push_back(item.second.at(par0));
        // Fields must be all orderable numbers or all texts; a mix such as 3 and "a" has no order
        // and gives the default or an exit.
        const bool numbers = std::all_of(fields.begin(), fields.end(), orderable_number);
        const bool texts =
            std::all_of(fields.begin(), fields.end(), [](const Value& v) { return v.is_text(); });
        if (!numbers && !texts)
            return default_or_exit(defa, head_b() + " " + par0 + " values can not be ordered!");

        const auto n = static_cast<std::int64_t>(items.size());
        if (position >= n || position < -n) {
            return default_or_exit(
                defa, is_map ? head_b() + " " + std::to_string(position) + " out of " + first + " size!"
                             : head_b() + " " + par1 + " out od " + pre + ".0 size!");
        }

        std::vector<std::size_t> order(items.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Ascending order with stable ties, so position 0 is the smallest field, -1 the largest,
        // and equal fields keep container order; fields 5, 2, 9 give order 1, 0, 2, and position 1
        // picks the element with 5.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (numbers) return compare_numbers(fields[a], fields[b]) < 0;
            return fields[a].as_text() < fields[b].as_text();  // UTF-8 byte order is code point order
        });
        const auto& chosen = items[order[static_cast<std::size_t>(position < 0 ? position + n : position)]];
        // The walk continues into the chosen element itself, named by its key or position.
        return into(chosen.second, chosen.first);
    }

    Step aggregate(const Value& prekey, const Value& data, const std::string& par0, const std::string& par1,
                   const Value& defa, std::size_t pt) {
        const bool is_map = data.is_map();
        // Operators match case-insensitively, so "sum" and "Sum" both act as SUM.
        const std::string op = ascii_upper(par1);
        const std::string not_possible = head_a() + " " + par1 + " not possible with dict or list values!";
        const std::string mixed = head_a() + " " + par1 + " not possible with mixed value kinds!";
        const std::string for_numbers =
            head_a() + " " + par1 +
            (is_map ? " unrecognized for numerical values!" : " unrecognized for numeric values!");
        const std::string for_texts = head_a() + " " + par1 + " unrecognized for string values!";

        // A map aggregate must be the last part; a list aggregate's text or number result can be
        // walked further only to be refused as no container.
        if (is_map && pt + 1 < pcdet_.size()) exit_with(head_a() + " must finish with " + par1);

        const auto items = elements(data);
        std::vector<Value> values;
        std::vector<Value> weights;
        bool numeric = false;

        if (!par0.empty()) {
            const std::string not_record = is_map ? head_a() + " " + par0 + " must be Dict or List!"
                                                  : head_a() + " " + par0 + " unrecognized!";
            const std::string lacks = is_map
                                          ? head_a() + " " + par0 + " unrecognized in " + prekey.str() + "!"
                                          : head_a() + " " + par0 + " unrecognized!";
            // The first record decides whether par0 is present and whether it is numeric or text,
            // and so which operators are allowed: numbers allow SUM, AVG and WAVG, texts only
            // JOIN.
            const Value& first = items.front().second;
            if (!first.is_container()) {
                if (is_map) return default_or_exit(defa, not_record);
                exit_with(not_record);
            }
            if (!contains_name(first, par0)) return default_or_exit(defa, lacks);
            // A field can only be read from a map.
            if (!first.is_map()) exit_with(not_possible);
            const Value& v = first.at(par0);
            if (v.is_numeric()) {
                numeric = true;
                if (op != "SUM" && op != "AVG" && op != "WAVG") exit_with(for_numbers);
            } else if (v.is_text()) {
                if (op != "JOIN") exit_with(for_texts);
            } else {
                exit_with(not_possible);
            }
            for (const auto& item : items) {
                const Value& rec = item.second;
                if (!rec.is_map()) {
                    if (is_map) return default_or_exit(defa, not_record);
                    exit_with(not_record);
                }
                const Value* field = rec.find(par0);
                // A record without the field counts as 0 or an empty text; a field of the other
                // kind than the first record's exits as mixed.
                Value f = field ? *field : (numeric ? Value(0) : Value(""));
                if (numeric ? !f.is_numeric() : !f.is_text()) exit_with(mixed);
                values.push_back(std::move(f));
                if (op == "WAVG") {
                    // WAVG weighs each value by the record's "duration" field, 0 when absent.
                    const Value* w = rec.find("duration");
                    Value weight = w ? *w : Value(0);
                    if (!weight.is_numeric()) exit_with(mixed);
                    weights.push_back(std::move(weight));
                }
            }
        } else {
            // Without a field name the elements themselves are aggregated, and WAVG is not
            // accepted.
            for (const auto& item : items) values.push_back(item.second);
            if (std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_numeric(); })) {
                numeric = true;
                if (op != "SUM" && op != "AVG") exit_with(for_numbers);
            } else if (std::all_of(values.begin(), values.end(),
                                   [](const Value& v) { return v.is_text(); })) {
                if (op != "JOIN") exit_with(for_texts);
            } else {
                exit_with(not_possible);
            }
        }

        if (!numeric) {
            std::string joined;
            // Texts are joined with single spaces, e.g. "a" and "b" give "a b".
            for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? " " : "") + values[i].as_text();
            return into(Value(joined), Value(par1));
        }

        const std::string overflow = head_a() + " " + par1 + " exceeds the integer range!";
        // Values 10 and 20 with durations 1 and 3 give (10 + 60) / 4 = 17.5; the result is always
        // a float, and a zero weight total gives the default or an exit instead of a division.
        if (op == "WAVG") {
            Summer weight_sum;
            Summer product_sum;
            for (const Value& w : weights) {
                if (!weight_sum.add(w)) exit_with(overflow);
            }
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto product = multiply(values[i], weights[i]);
                if (!product || !product_sum.add(*product)) exit_with(overflow);
            }
            const double total_weight = weight_sum.result().number();
            if (total_weight == 0.0) {
                return default_or_exit(defa, head_a() + " " + par1 + " with weights adding up to zero!");
            }
            return into(Value(product_sum.result().number() / total_weight), Value(par1));
        }
        Summer sum;
        for (const Value& v : values) {
            if (!sum.add(v)) exit_with(overflow);
        }
        // SUM keeps an integer when all values were integers or booleans; AVG always divides as a
        // double, so 1 and 2 average to 1.5.
        if (op == "SUM") return into(sum.result(), Value(par1));
        return into(Value(sum.result().number() / static_cast<double>(values.size())), Value(par1));
    }

    const std::string& conf_;
    const std::string& tag_;
    const std::vector<std::string>& pcdet_;
    std::string ref_;
};

}  // namespace

// Walks pcdet from part pt onward, starting in data, which was reached under key inside prekey.
Value getvar(const std::string& conf, const std::string& tag, const Value& prekey, const Value& key,
             const Value& data, const std::vector<std::string>& pcdet, std::size_t pt) {
    return PathWalk(conf, tag, pcdet).run(prekey, key, data, pt);
}

}  // namespace veltrosan::rules
