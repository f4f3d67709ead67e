// Dynamic values: the run settings map, per-file facts that are not tables,
// and anything else that arrives as a literal or as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kv {

// A small insertion-ordered map. Settings and fact maps are short (tens of
// entries), so a vector with linear lookup beats a tree and keeps the order
// in which entries were written, which several outputs depend on.
template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    template <class Key>
    iterator find(const Key& key) {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == key) return it;
        return items_.end();
    }
    template <class Key>
    const_iterator find(const Key& key) const {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == key) return it;
        return items_.end();
    }
    template <class Key>
    bool contains(const Key& key) const {
        return find(key) != end();
    }

    template <class Key>
    V* get(const Key& key) {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }
    template <class Key>
    const V* get(const Key& key) const {
        auto it = find(key);
        return it == end() ? nullptr : &it->second;
    }

    // Replaces the value of an existing key in place (keeping its position),
    // or appends a new entry.
    V& set(K key, V value) {
        auto it = find(key);
        if (it != end()) {
            it->second = std::move(value);
            return it->second;
        }
        items_.emplace_back(std::move(key), std::move(value));
        return items_.back().second;
    }

    template <class Key>
    bool erase(const Key& key) {
        auto it = find(key);
        if (it == end()) return false;
        items_.erase(it);
        return true;
    }

    // Defined as a friend so that maps of a still incomplete value type
    // (Value holds maps of Values) compile with every standard library.
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

private:
    std::vector<value_type> items_;
};

class Value;
// Keys of a value map: texts (settings, JSON) or whole numbers (segment
// numbers of damper positions and fixed pressures).
using MapKey = std::variant<std::int64_t, std::string>;
using List = std::vector<Value>;
using Map = OrderedMap<MapKey, Value>;

// A dynamically typed value: none, flag, whole number, real, text, list or map.
class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(std::int64_t i) : v_(i) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Map m) : v_(std::move(m)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_map() const { return std::holds_alternative<Map>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_real() const { return std::get<double>(v_); }
    // A whole number or a real as a real.
    double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_real(); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    List& as_list() { return std::get<List>(v_); }
    const Map& as_map() const { return std::get<Map>(v_); }
    Map& as_map() { return std::get<Map>(v_); }

    const Storage& storage() const { return v_; }
    bool operator==(const Value&) const = default;

    // A short readable rendering (Python-literal-like), for messages and tests.
    std::string repr() const;

private:
    Storage v_;
};

// Run settings: text keys to values.
using Settings = OrderedMap<std::string, Value>;

// The text form of a map key: the number's digits or the text itself.
std::string key_text(const MapKey& key);

}  // namespace kv
