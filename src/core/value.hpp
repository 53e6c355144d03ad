// The dynamic value tree that carries configuration, call records, rule data and results.
// Lists and maps are shared by reference like a scripting language's containers: copying a Value
// copies the handle, and deepcopy() is the one way to get an independent structure.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace veltrosan {

class Value;
class Map;
using List = std::vector<Value>;

// Insertion-ordered map from text keys to values with O(1) look-up. Replacing a value keeps its
// position, new keys go to the end, removing keeps the order of the rest. Removal only marks the
// slot, so it costs O(1) like a look-up; the slots are compacted once enough of them are dead.
class Map {
public:
    using Entry = std::pair<std::string, Value>;

private:
    struct Slot;

public:
    // Walks the live entries in insertion order.
    template <typename SlotT, typename EntryT>
    class Iter {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = EntryT*;
        using reference = EntryT&;

        Iter() = default;
        Iter(SlotT* pos, SlotT* end) : pos_(pos), end_(end) { skip_dead(); }
        reference operator*() const { return pos_->entry; }
        pointer operator->() const { return &pos_->entry; }
        Iter& operator++() {
            ++pos_;
            skip_dead();
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iter& other) const { return pos_ == other.pos_; }

    private:
        void skip_dead() {
            while (pos_ != end_ && !pos_->live) ++pos_;
        }
        SlotT* pos_ = nullptr;
        SlotT* end_ = nullptr;
    };
    using iterator = Iter<Slot, Entry>;
    using const_iterator = Iter<const Slot, const Entry>;

    Map() = default;
    Map(std::initializer_list<Entry> entries);

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    bool contains(std::string_view key) const;

    Value* find(std::string_view key);
    const Value* find(std::string_view key) const;
    // Throws std::out_of_range when the key is missing.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    // Inserts null at the end when the key is missing.
    Value& operator[](std::string_view key);
    // Replaces in place or appends.
    void set(std::string_view key, Value value);
    bool erase(std::string_view key);
    void clear();

    std::vector<std::string> keys() const;

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Drops the dead slots.
    void compact();

    std::vector<Slot> slots_;
    std::size_t live_ = 0;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // key -> slot
};

class Value {
public:
    enum class Kind { Null, Bool, Int, Float, Text, List, Map };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(int i) : data_(static_cast<std::int64_t>(i)) {}
    Value(long i) : data_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : data_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : data_(static_cast<std::int64_t>(i)) {}
    Value(double d) : data_(d) {}
    Value(float f) : data_(static_cast<double>(f)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    // Wraps an existing list or map as a new shared container (the content is moved in).
    Value(List l) : data_(std::make_shared<List>(std::move(l))) {}
    Value(Map m) : data_(std::make_shared<Map>(std::move(m))) {}
    // Another handle to a shared container.
    explicit Value(std::shared_ptr<List> l) : data_(std::move(l)) {}
    explicit Value(std::shared_ptr<Map> m) : data_(std::move(m)) {}

    // New empty or filled containers.
    static Value list(std::initializer_list<Value> items = {});
    static Value map(std::initializer_list<Map::Entry> entries = {});

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_float() const { return kind() == Kind::Float; }
    // Integer or float, not boolean.
    bool is_number() const { return is_int() || is_float(); }
    // Boolean, integer or float: what arithmetic accepts.
    bool is_numeric() const { return is_bool() || is_number(); }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_container() const { return is_list() || is_map(); }

    // Checked accessors: a wrong kind throws std::logic_error.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_float() const;
    const std::string& as_text() const;
    std::string& as_text();
    // Containers are shared: mutation through a const handle is allowed, as in a scripting language.
    List& as_list() const;
    Map& as_map() const;
    const std::shared_ptr<List>& list_ptr() const;
    const std::shared_ptr<Map>& map_ptr() const;

    // A boolean, integer or float read as a double (true is 1.0).
    double number() const;

    // Map access: operator[] inserts null when missing; at() throws std::out_of_range.
    Value& operator[](std::string_view key) const;
    Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    Value& at(std::string_view key) const;
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const;
    // List access by position (throws std::out_of_range).
    Value& operator[](std::size_t pos) const;
    Value& operator[](int pos) const { return (*this)[static_cast<std::size_t>(pos)]; }
    void push_back(Value v) const;
    // Number of elements of a list or entries of a map; characters are not counted here.
    std::size_t size() const;

    // An independent copy of every nested list and map.
    Value deepcopy() const;
    // Same container object (for lists and maps), or equal scalars.
    bool same(const Value& other) const;

    // Null, false, 0, 0.0 and empty texts, lists and maps are false.
    bool truthy() const;
    // Display text: None, True, 4.0, 1e-05, ['a', "it's"], {'k': 1}; a text is itself.
    std::string str() const;
    // Quoted form, as inside a list: texts quoted and escaped, everything else as str().
    std::string repr() const;

    // Equality across kinds the way a scripting language compares: 1 == 1.0 == true; maps
    // compare whatever their key order; NaN equals nothing.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>,
                 std::shared_ptr<Map>>
        data_;
};

struct Map::Slot {
    Entry entry;
    bool live = true;
};

inline Map::iterator Map::begin() { return {slots_.data(), slots_.data() + slots_.size()}; }
inline Map::iterator Map::end() { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }
inline Map::const_iterator Map::begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
inline Map::const_iterator Map::end() const {
    return {slots_.data() + slots_.size(), slots_.data() + slots_.size()};
}

// Exact three-way comparison of two numeric values (booleans count as 0 and 1); an integer and a
// float are compared without rounding the integer. Unordered when a NaN is involved.
std::partial_ordering compare_numbers(const Value& a, const Value& b);

// Name of a value's kind for messages: "NoneType", "bool", "int", "float", "str", "list", "dict".
std::string kind_name(const Value& v);

}  // namespace veltrosan
