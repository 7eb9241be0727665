// What a handle knows of the metadata file in storage: the (dataset, array)
// pairs it declares follow every record written, whatever changed between
// two writes, and a write of unknown outcome adds its pairs to those before.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>

#include "nuvra/src/dataset.hpp"

namespace {

using nuvra::dataset::SharedMeta;
using nuvra::meta::DatasetMeta;
using nuvra::meta::StoreMeta;
using Pairs = std::set<std::pair<std::string, std::string>>;

Pairs pairs_of(const StoreMeta& m) {
  Pairs out;
  for (const auto& [ds, meta] : m.datasets) {
    for (const auto& [array, _] : meta.arrays) out.emplace(ds, array);
  }
  return out;
}

void expect_declares(const SharedMeta& shared, const Pairs& expected, int step) {
  for (int d = 0; d < 12; ++d) {
    for (int a = 0; a < 4; ++a) {
      const std::string ds = "d" + std::to_string(d), array = "a" + std::to_string(a);
      EXPECT_EQ(shared.stored_declares(ds, array), expected.contains({ds, array})) << "step " << step << " " << ds
                                                                                  << "/" << array;
    }
  }
}

TEST(StoredDeclarations, FollowEveryRecordWritten) {
  std::mt19937 rng(7);
  StoreMeta m;
  SharedMeta shared(m.clone());
  Pairs maybe;  // added by writes of unknown outcome since the last known one
  for (int step = 0; step < 300; ++step) {
    // A few changes: datasets added, deleted (moving the later ones), arrays
    // declared and dropped, records left as they are.
    for (int c = std::uniform_int_distribution<int>(0, 3)(rng); c > 0; --c) {
      const std::string ds = "d" + std::to_string(rng() % 12);
      const std::string array = "a" + std::to_string(rng() % 4);
      switch (rng() % 4) {
        case 0:
          if (!m.datasets.contains(ds)) m.datasets.insert_or_assign(ds, DatasetMeta{});
          break;
        case 1: m.datasets.erase(ds); break;
        case 2:
          if (DatasetMeta* d = m.datasets.find(ds)) d->arrays.insert_or_assign(array, {});
          break;
        default:
          if (DatasetMeta* d = m.datasets.find(ds)) d->arrays.erase(array);
      }
    }
    if (rng() % 8 == 0) {
      shared.stored_maybe_written(m);
      for (const auto& p : pairs_of(m)) maybe.insert(p);
      Pairs expected = maybe;
      expect_declares(shared, expected, step);
      continue;
    }
    shared.stored_written(m);
    maybe = pairs_of(m);
    expect_declares(shared, maybe, step);
    EXPECT_FALSE(shared.differs_from_stored(m));
  }
}

}  // namespace
