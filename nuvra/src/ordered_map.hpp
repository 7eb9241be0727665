// An insertion-ordered map from owned text to a value: entries in a vector,
// with a hash index from key to position.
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
    index_.reserve(n);
  }

  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

  V* find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  // Inserts at the end, or replaces the value of an existing key in place.
  // Returns true when the key is new.
  bool insert_or_assign(std::string key, V value) {
    auto it = index_.find(std::string_view(key));
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return false;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
  }

  // Removes a key, keeping the order of the other entries.
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    size_t pos = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (size_t i = pos; i < entries_.size(); ++i) index_.find(std::string_view(entries_[i].first))->second = i;
    return true;
  }

  void clear() {
    entries_.clear();
    index_.clear();
  }

  // Equal when the entries are equal in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

}  // namespace nuvra
