// OrderedMap against a plain vector of pairs, across the size at which it
// starts and stops keeping an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nuvra/src/ordered_map.hpp"

namespace {

using Reference = std::vector<std::pair<std::string, int>>;

void expect_matches(const nuvra::OrderedMap<int>& m, const Reference& ref, const std::string& when) {
  ASSERT_EQ(m.size(), ref.size()) << when;
  for (size_t i = 0; i < ref.size(); ++i) {
    EXPECT_EQ(m.at_index(i), ref[i]) << when << " at " << i;
    const int* v = m.find(ref[i].first);
    ASSERT_NE(v, nullptr) << when << " " << ref[i].first;
    EXPECT_EQ(*v, ref[i].second) << when;
  }
  for (int k = 0; k < 40; ++k) {
    const std::string key = "k" + std::to_string(k);
    const bool in_ref = std::ranges::any_of(ref, [&](const auto& e) { return e.first == key; });
    EXPECT_EQ(m.contains(key), in_ref) << when << " " << key;
  }
}

class OrderedMapTest : public ::testing::TestWithParam<bool> {};

// With the parameter, every other change is made to an unindexed copy of
// the map (the copy a flush writes from).
TEST_P(OrderedMapTest, GrowsAndShrinksThroughTheIndexedSize) {
  nuvra::OrderedMap<int> m;
  Reference ref;
  int changes = 0;
  auto maybe_unindex = [&] {
    if (GetParam() && changes++ % 2 == 1) m = m.unindexed_copy();
  };
  auto insert = [&](int k, int v) {
    maybe_unindex();
    const std::string key = "k" + std::to_string(k);
    auto it = std::ranges::find_if(ref, [&](const auto& e) { return e.first == key; });
    const bool fresh = it == ref.end();
    if (fresh) {
      ref.emplace_back(key, v);
    } else {
      it->second = v;
    }
    EXPECT_EQ(m.insert_or_assign(key, v), fresh) << key;
  };
  auto erase = [&](int k) {
    maybe_unindex();
    const std::string key = "k" + std::to_string(k);
    auto it = std::ranges::find_if(ref, [&](const auto& e) { return e.first == key; });
    const bool present = it != ref.end();
    if (present) ref.erase(it);
    EXPECT_EQ(m.erase(key), present) << key;
  };

  for (int k = 0; k < 30; ++k) {
    insert(k, k);
    expect_matches(m, ref, "insert " + std::to_string(k));
  }
  for (int k : {3, 0, 3, 29, 17}) insert(k, 100 + k);  // replaced in place
  expect_matches(m, ref, "replace");
  // Down from 30 entries to 2, from the front, the back and the middle.
  for (int k : {0, 29, 15, 1, 28, 14, 2, 27, 13, 3, 26, 12, 4, 25, 11, 5, 24, 10, 6, 23, 9, 7, 22, 8, 21, 20, 40, 19}) {
    erase(k);
    expect_matches(m, ref, "erase " + std::to_string(k));
  }
  for (int k = 30; k < 40; ++k) {
    insert(k, k);
    expect_matches(m, ref, "insert again " + std::to_string(k));
  }
  const nuvra::OrderedMap<int> copy = m;
  expect_matches(copy, ref, "copy");
  EXPECT_TRUE(copy == m);
  m.clear();
  ref.clear();
  expect_matches(m, ref, "clear");
  insert(5, 5);
  expect_matches(m, ref, "after clear");
}

INSTANTIATE_TEST_SUITE_P(Indexes, OrderedMapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnindexedCopies" : "Kept"; });

}  // namespace

namespace {

using Shared = nuvra::SharedOrderedMap<std::vector<int>>;

Shared shared_of(int n) {
  Shared m;
  for (int k = 0; k < n; ++k) m.insert_or_assign("k" + std::to_string(k), {k});
  return m;
}

}  // namespace

// A copy shares every value until one side changes it; the change stays on
// that side, at a new value object, and the copy compares equal again once
// the values are equal again.
TEST(SharedOrderedMapTest, ACopyChangesOnlyItsOwnValue) {
  for (int n : {3, 20}) {
    const Shared original = shared_of(n);
    Shared copy = original;
    for (int k = 0; k < n; ++k) EXPECT_EQ(copy.shared_at(k), original.shared_at(k));
    EXPECT_TRUE(copy == original);

    copy.find("k1")->push_back(7);
    EXPECT_EQ(*original.find("k1"), std::vector<int>{1}) << n;
    EXPECT_EQ(*copy.find("k1"), (std::vector<int>{1, 7}));
    EXPECT_NE(copy.shared_at(1), original.shared_at(1));
    EXPECT_EQ(copy.shared_at(2), original.shared_at(2));
    EXPECT_FALSE(copy == original);

    copy.find("k1")->pop_back();
    EXPECT_TRUE(copy == original) << "equal values in separate objects";

    // A value no copy shares is changed where it is.
    Shared alone = shared_of(n);
    const auto* before = alone.shared_at(0).get();
    alone.find("k0")->push_back(1);
    EXPECT_EQ(alone.shared_at(0).get(), before);

    copy.erase("k0");
    copy.insert_or_assign("k0", {0});
    EXPECT_FALSE(copy == original) << "same entries, another order";
    EXPECT_EQ(original.size(), static_cast<size_t>(n));
    std::vector<std::string> keys;
    for (const auto& [key, value] : copy) keys.push_back(key);
    EXPECT_EQ(keys.back(), "k0");
  }
}
