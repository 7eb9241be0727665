// An insertion-ordered map from owned text to a value: entries in a vector,
// with a hash index from key to position once there are more than a few.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
    if (entries_.size() > kLinear) {
      if (index_.size() + 1 == entries_.size()) {
        index_.emplace(entries_.back().first, entries_.size() - 1);
      } else {
        rebuild_index(0);
      }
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
    } else if (!index_.empty()) {
      rebuild_index(pos);
    }
    return true;
  }

  // A copy of the entries without the index: cheaper to make, for a map
  // that is read in order. Lookups in it search; the first insertion
  // indexes it again.
  OrderedMap unindexed_copy() const {
    OrderedMap out;
    out.entries_ = entries_;
    return out;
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
  // index every key (all of them, or none in an unindexed copy).
  static constexpr size_t kLinear = 8;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t position(std::string_view key) const {
    if (entries_.size() <= kLinear || index_.empty()) {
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


// An OrderedMap whose values are shared between copies: a copy of the map
// copies keys and pointers, and a value is copied only when changed through
// a map that shares it. Two maps holding the same value object are equal
// there without comparing it, so that comparing a record with an earlier
// copy of itself costs what changed.
template <class V>
class SharedOrderedMap {
  using Inner = OrderedMap<std::shared_ptr<V>>;

 public:
  using Entry = std::pair<const std::string&, const V&>;

  class const_iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = Entry;
    const_iterator() = default;
    explicit const_iterator(typename Inner::const_iterator it) : it_(it) {}
    Entry operator*() const { return {it_->first, *it_->second}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }

   private:
    typename Inner::const_iterator it_;
  };

  SharedOrderedMap() = default;
  // Takes the values of an ordinary map.
  explicit SharedOrderedMap(OrderedMap<V>&& plain) {
    inner_.reserve(plain.size());
    for (auto& [key, value] : plain) inner_.insert_or_assign(key, std::make_shared<V>(std::move(value)));
  }

  size_t size() const { return inner_.size(); }
  bool empty() const { return inner_.empty(); }
  const_iterator begin() const { return const_iterator(inner_.begin()); }
  const_iterator end() const { return const_iterator(inner_.end()); }
  Entry at_index(size_t i) const {
    const auto& e = inner_.at_index(i);
    return {e.first, *e.second};
  }
  // The shared value at position i, for identity checks.
  const std::shared_ptr<V>& shared_at(size_t i) const { return inner_.at_index(i).second; }
  void reserve(size_t n) { inner_.reserve(n); }
  bool contains(std::string_view key) const { return inner_.contains(key); }

  const V* find(std::string_view key) const {
    const std::shared_ptr<V>* p = inner_.find(key);
    return p ? p->get() : nullptr;
  }
  // The value to change: first made this map's own when another copy
  // shares it. Only this map reaches an unshared value, so the count cannot
  // grow from one meanwhile.
  V* find(std::string_view key) {
    std::shared_ptr<V>* p = inner_.find(key);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<V>(std::as_const(**p));
    return p->get();
  }

  bool insert_or_assign(std::string key, V value) {
    return inner_.insert_or_assign(std::move(key), std::make_shared<V>(std::move(value)));
  }
  bool erase(std::string_view key) { return inner_.erase(key); }
  void clear() { inner_.clear(); }
  // A copy sharing every value, without the index (see OrderedMap).
  SharedOrderedMap unindexed_copy() const {
    SharedOrderedMap out;
    out.inner_ = inner_.unindexed_copy();
    return out;
  }

  // Equal when the entries are equal in the same order; a value shared by
  // both is not compared.
  friend bool operator==(const SharedOrderedMap& a, const SharedOrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto& [ka, va] = a.inner_.at_index(i);
      const auto& [kb, vb] = b.inner_.at_index(i);
      if (ka != kb || (va != vb && !(*va == *vb))) return false;
    }
    return true;
  }

 private:
  Inner inner_;
};

}  // namespace nuvra
