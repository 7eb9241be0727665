// An insertion-ordered map from owned text to a value: entries in a vector,
// with a hash index from key to position once there are more than a few.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvra {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using iterator = typename std::vector<Entry>::iterator;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& at_index(size_t i) const { return entries_[i]; }

  void reserve(size_t n) {
    entries_.reserve(n);
    if (n > kLinear) index_.reserve(n);
  }

  bool contains(std::string_view key) const { return position(key) != kNone; }

  V* find(std::string_view key) {
    const size_t pos = position(key);
    return pos == kNone ? nullptr : &entries_[pos].second;
  }
  const V* find(std::string_view key) const {
    const size_t pos = position(key);
    return pos == kNone ? nullptr : &entries_[pos].second;
  }

  // Inserts at the end, or replaces the value of an existing key in place.
  // Returns true when the key is new.
  bool insert_or_assign(std::string key, V value) {
    if (const size_t pos = position(key); pos != kNone) {
      entries_[pos].second = std::move(value);
      return false;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (entries_.size() == kLinear + 1) {
      rebuild_index(0);
    } else if (entries_.size() > kLinear + 1) {
      index_.emplace(entries_.back().first, entries_.size() - 1);
    }
    return true;
  }

  // Removes a key, keeping the order of the other entries.
  bool erase(std::string_view key) {
    const size_t pos = position(key);
    if (pos == kNone) return false;
    if (!index_.empty()) index_.erase(index_.find(key));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    if (entries_.size() <= kLinear) {
      index_.clear();
    } else {
      rebuild_index(pos);
    }
    return true;
  }

  void clear() {
    entries_.clear();
    index_.clear();
  }

  // Equal when the entries are equal in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  // Small maps (the arrays and attributes of a dataset) are searched in
  // order and keep no index, which makes them cheap to copy; larger ones
  // index every key.
  static constexpr size_t kLinear = 8;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t position(std::string_view key) const {
    if (entries_.size() <= kLinear) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) return i;
      }
      return kNone;
    }
    auto it = index_.find(key);
    return it == index_.end() ? kNone : it->second;
  }
  // Indexes the entries from `from` on at their positions.
  void rebuild_index(size_t from) {
    for (size_t i = from; i < entries_.size(); ++i) index_.insert_or_assign(entries_[i].first, i);
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

}  // namespace nuvra
