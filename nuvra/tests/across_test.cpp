// Reads of one array across datasets, as a list and stacked: presence rules,
// list order, regions, element types, first failure, row shapes, many
// datasets behind the semaphore, and calls from a pool worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/meta.hpp"
#include "nuvra/src/schema.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/timestamp.hpp"

namespace os = platform::object_store;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::dataset::DatasetView;
using nuvra::store::Nuvra;
using platform::NdView;
using platform::tracing::CaptureSubscriber;
using platform::tracing::Level;
using platform::tracing::ScopedDefault;
using platform::tracing::Value;
using tessra::timestamp::TimestampNs;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using Names = std::vector<std::string>;
using Shape = std::vector<uint64_t>;

// A distinct value per (dataset, cell) for every element type.
template <class T>
T value(size_t ds, size_t cell) {
  // (ds * 13 + cell) % 100 keeps every value within int8_t and uint8_t; dataset 2, cell 5 gives
  // 31. Strings spell out the pair instead, as "d2c5", and timestamps add v to a fixed base.
  const int64_t v = static_cast<int64_t>((ds * 13 + cell) % 100);
  if constexpr (std::is_same_v<T, std::string>) {
    return "d" + std::to_string(ds) + "c" + std::to_string(cell);
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    return TimestampNs(1'700'000'000'000'000'000 + v);
  } else {
    return static_cast<T>(v);
  }
}

// The vector is the flat data that put hands to write_array in one NdView, so index c is the c-th
// cell of the written shape.
template <class T>
std::vector<T> values(size_t ds, size_t count) {
  std::vector<T> out;
  for (size_t c = 0; c < count; ++c) out.push_back(value<T>(ds, c));
  return out;
}

// An empty shape gives 1, so a rank-zero array holds a single cell.
uint64_t cells(const Shape& shape) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

// Every test starts from a fresh in-memory object store, with Zstd-compressed data and JSON
// metadata.
class AcrossTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failed create stops SetUp before store is set, and the test body does not run.
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
  }

  DatasetView view(const std::string& ds) {
    // open_dataset is dereferenced unchecked because dataset_exists has just confirmed the name.
    if (store->dataset_exists(ds)) return *store->open_dataset(ds);
    auto v = store->create_dataset(ds);
    EXPECT_TRUE(v.has_value()) << v.error().fmt();
    return std::move(*v);
  }

  // Defines `array` in `ds` with `shape` (chunks of 2 per axis) and writes
  // values<T>(tag, ...) over all of it.
  template <class T>
  void put(const std::string& ds, const std::string& array, Shape shape, size_t tag) {
    auto v = view(ds);
    // Chunks of 2 per axis make multi-axis arrays span several chunks. For a rank-zero shape the
    // chunk shape is empty.
    Shape chunk(shape.size(), 2);
    ASSERT_TRUE(v.define_array<T>(array, {}, shape, chunk, std::nullopt));
    auto data = values<T>(tag, cells(shape));
    auto w = v.write_array<T>(array, Shape(shape.size(), 0), NdView<T>{data.data(), shape});
    ASSERT_TRUE(w) << w.error().fmt();
  }

  // Shared so that the cache test can reopen the same objects through Nuvra::open.
  std::shared_ptr<os::InMemory> mem = os::InMemory::create();
  std::optional<Nuvra> store;
};

// ---------------------------------------------------------- element types ----

template <class T>
class AcrossTyped : public AcrossTest {};

using ElementTypes = testing::Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float,
                                    double, std::string, TimestampNs>;
// Each TYPED_TEST runs once for each of the twelve element types listed above.
TYPED_TEST_SUITE(AcrossTyped, ElementTypes);

TYPED_TEST(AcrossTyped, ListAndStackedHoldEachDatasetInListOrder) {
  using T = TypeParam;
  for (size_t d = 0; d < 3; ++d) this->template put<T>("ds" + std::to_string(d), "a", {3, 5}, d);
  // ds2 is listed twice to show that a repeated name gives its own entry; tags mirrors names
  // position by position.
  const Names names{"ds2", "ds0", "ds1", "ds2"};

  auto list = this->store->template read_array_across<T>("a", names, {}, {});
  ASSERT_TRUE(list) << list.error().fmt();
  ASSERT_EQ(list->size(), 4u);
  const size_t tags[] = {2, 0, 1, 2};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE((*list)[i].has_value());
    EXPECT_EQ((*(*list)[i])->shape(), (Shape{3, 5}));
    EXPECT_EQ((*(*list)[i])->data(), values<T>(tags[i], 15)) << i;
  }

  // The stacked form adds a leading axis of names.size() and lays the rows out in list order,
  // giving 4 × 15 cells.
  auto stacked = this->store->template read_array_across_stacked<T>("a", names, {}, {});
  ASSERT_TRUE(stacked) << stacked.error().fmt();
  EXPECT_EQ(stacked->shape(), (Shape{4, 3, 5}));
  std::vector<T> want;
  for (size_t t : tags) {
    auto row = values<T>(t, 15);
    want.insert(want.end(), row.begin(), row.end());
  }
  EXPECT_EQ(stacked->data(), want);
}

// -------------------------------------------------------------- list form ----

TEST_F(AcrossTest, ListEmptyOrUndeclaredIsArrayNotFoundAndOpensNothing) {
  put<float>("other", "a", {4}, 0);
  view("plain");
  auto before = store->cache()->size();
  // The three lists are empty, only nonexistent, and existing datasets that do not declare "b"
  // (one of them repeated). Each gives the same error.
  for (const Names& names : {Names{}, Names{"nope"}, Names{"plain", "nope", "plain"}}) {
    auto r = store->read_array_across<float>("b", names, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "array not found: b");
  }
  // Neither a cache entry for "b" nor any change in cache size, so no array file was opened.
  EXPECT_EQ(store->cache()->find("b"), nullptr);
  EXPECT_EQ(store->cache()->size(), before);
  // Another dataset declaring it does not help when it is not listed.
  auto r = store->read_array_across<float>("a", Names{"plain", "nope"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array not found: a");
}

// Missing datasets and datasets without the array both give nullopt in their slot. The list keeps
// one slot per name, duplicates included.
TEST_F(AcrossTest, ListEntriesOnlyWhereDeclared) {
  put<int32_t>("d0", "a", {4}, 0);
  put<int32_t>("d1", "a", {4}, 1);
  view("plain");
  auto r = store->read_array_across<int32_t>("a", Names{"missing", "d1", "plain", "d0", "d1"}, {}, {});
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_FALSE((*r)[0]);
  EXPECT_FALSE((*r)[2]);
  ASSERT_TRUE((*r)[1] && (*r)[3] && (*r)[4]);
  EXPECT_EQ((*(*r)[1])->data(), values<int32_t>(1, 4));
  EXPECT_EQ((*(*r)[3])->data(), values<int32_t>(0, 4));
  EXPECT_EQ((*(*r)[4])->data(), values<int32_t>(1, 4));
}

TEST_F(AcrossTest, ListRegionsClipPerDataset) {
  put<uint16_t>("small", "a", {2, 3}, 0);
  put<uint16_t>("big", "a", {5, 6}, 1);
  // Whole arrays keep each dataset's own shape.
  auto whole = store->read_array_across<uint16_t>("a", Names{"small", "big"}, {}, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*(*whole)[0])->shape(), (Shape{2, 3}));
  EXPECT_EQ((*(*whole)[1])->shape(), (Shape{5, 6}));

  // A region past the small one's extent gives it a zero-length axis.
  auto r = store->read_array_across<uint16_t>("a", Names{"small", "big"}, {3, 1}, {2, 2});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ((*(*r)[0])->shape(), (Shape{0, 2}));
  EXPECT_EQ((*(*r)[1])->shape(), (Shape{2, 2}));
  auto big = values<uint16_t>(1, 30);
  EXPECT_THAT((*(*r)[1])->data(), ElementsAre(big[19], big[20], big[25], big[26]));
}

TEST_F(AcrossTest, ListFailuresAreFormatErrors) {
  put<int16_t>("i16", "a", {4}, 0);
  put<double>("f64", "a", {4}, 1);
  // "f64" succeeds at index 0, but the Int16 array in "i16" fails the whole call.
  auto r = store->read_array_across<double>("a", Names{"f64", "i16", "f64"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array format error: dtype mismatch: expected Int16, got Float64");

  // Declared in the metadata but absent from the file: the dataset is named.
  store->meta()->with([](nuvra::meta::StoreMeta& m) {
    auto schema = *m.datasets.find("f64")->arrays.find("a");
    m.datasets.insert_or_assign("ghost", nuvra::meta::DatasetMeta{});
    m.datasets.find("ghost")->arrays.insert_or_assign("a", schema);
  });
  auto g = store->read_array_across<double>("a", Names{"f64", "ghost"}, {}, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().fmt(), "array format error: array not found: ghost");

  // A region end past 2^64 - 1 is refused, not read to the end of the axis.
  auto o = store->read_array_across<double>("a", Names{"f64"}, {UINT64_MAX}, {2});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().fmt(), "array format error: invalid footer: offset overflow on axis 0");
}

TEST_F(AcrossTest, SpanCarriesArgumentsEvenForEmptyList) {
  // Captures Info-level spans for the "nuvra::store" target while scoped is alive.
  auto sub = std::make_shared<CaptureSubscriber>(Level::Info, "nuvra::store");
  ScopedDefault scoped(sub);
  (void)store->read_array_across<float>("a", Names{}, {1, 2}, {3});
  (void)store->read_array_across_stacked<float>("a", Names{}, {}, {});
  auto spans = sub->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].message, "read_array_across");
  ASSERT_EQ(spans[0].fields.size(), 4u);
  EXPECT_EQ(spans[0].fields[0], (std::pair<std::string, Value>("start", std::string("[1, 2]"))));
  EXPECT_EQ(spans[0].fields[1], (std::pair<std::string, Value>("shape", std::string("[3]"))));
  EXPECT_EQ(spans[0].fields[2], (std::pair<std::string, Value>("array", std::string("a"))));
  // n is the number of names, recorded here as 0; start and shape are recorded as formatted text.
  EXPECT_EQ(spans[0].fields[3], (std::pair<std::string, Value>("n", uint64_t{0})));
  EXPECT_EQ(spans[1].message, "read_array_across_stacked");
}

// ----------------------------------------------------------- stacked form ----

TEST_F(AcrossTest, StackedEmptyOrUndeclaredNamesTheFirstMissingDataset) {
  put<float>("d0", "a", {4}, 0);
  view("plain");
  // With no names there is no first dataset to name, so the message carries the array alone.
  auto e = store->read_array_across_stacked<float>("a", Names{}, {}, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().fmt(), "array not found: a");

  // The first listed dataset without the array is named, whether it does not exist ("nope") or
  // does not declare it ("plain").
  auto r = store->read_array_across_stacked<float>("a", Names{"d0", "nope", "plain"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array not found: a (in dataset nope)");
  r = store->read_array_across_stacked<float>("a", Names{"d0", "plain", "nope"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array not found: a (in dataset plain)");
}

TEST_F(AcrossTest, StackedSingleDatasetAndRegion) {
  put<int64_t>("d0", "a", {4, 5}, 0);
  put<int64_t>("d1", "a", {4, 5}, 1);
  // A single dataset still gets a leading axis of 1.
  auto one = store->read_array_across_stacked<int64_t>("a", Names{"d1"}, {}, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->shape(), (Shape{1, 4, 5}));
  EXPECT_EQ(one->data(), values<int64_t>(1, 20));

  // Rows 1..2, with columns 3..11 clipped to 3..4 of a 4 × 5 array, give cells 8, 9, 13 and 14 per
  // dataset.
  auto r = store->read_array_across_stacked<int64_t>("a", Names{"d0", "d1"}, {1, 3}, {2, 9});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->shape(), (Shape{2, 2, 2}));
  auto a = values<int64_t>(0, 20), b = values<int64_t>(1, 20);
  EXPECT_THAT(r->data(), ElementsAre(a[8], a[9], a[13], a[14], b[8], b[9], b[13], b[14]));
}

TEST_F(AcrossTest, StackedRegionBeyondEveryExtentIsEmpty) {
  put<float>("d0", "a", {4, 5}, 0);
  put<float>("d1", "a", {4, 5}, 1);
  // Start row 7 is past the 4 rows, so axis 0 is 0, and the 9 columns clip to 5: {3, 0, 5} with no
  // data.
  auto r = store->read_array_across_stacked<float>("a", Names{"d0", "d1", "d0"}, {7, 0}, {1, 9});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->shape(), (Shape{3, 0, 5}));
  EXPECT_TRUE(r->data().empty());
}

TEST_F(AcrossTest, StackedRowsOfRankZero) {
  // Rank-zero arrays hold one cell each, so the stacked result is one value per listed dataset, in
  // list order.
  for (size_t d = 0; d < 3; ++d) put<uint32_t>("d" + std::to_string(d), "s", {}, d);
  auto r = store->read_array_across_stacked<uint32_t>("s", Names{"d2", "d0", "d1"}, {}, {});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->shape(), (Shape{3}));
  EXPECT_THAT(r->data(), ElementsAre(value<uint32_t>(2, 0), value<uint32_t>(0, 0), value<uint32_t>(1, 0)));
}

// first is the shape of "d0" and "d2", and later the shape of "d1".
struct RowCase {
  const char* name;
  Shape first;
  Shape later;
};

class StackedRowShape : public AcrossTest, public testing::WithParamInterface<RowCase> {};

// Rows must all have dataset 0's shape: another shape with the same cell
// count would be silently reinterpreted, another count would overrun.
TEST_P(StackedRowShape, DifferentRowShapeIsRefused) {
  put<int32_t>("d0", "a", GetParam().first, 0);
  put<int32_t>("d1", "a", GetParam().later, 1);
  put<int32_t>("d2", "a", GetParam().first, 2);
  // The last list puts "d1" first, so its shape becomes the reference and "d0" is the mismatch;
  // any order with mixed shapes fails.
  for (const Names& names : {Names{"d0", "d1"}, Names{"d0", "d2", "d1", "d2"}, Names{"d1", "d0"}}) {
    auto r = store->read_array_across_stacked<int32_t>("a", names, {}, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().fmt(), StartsWith("array format error: storage error: stacked output shape mismatch: "));
  }
}

// Transposed and Flattened keep 12 cells in a new shape, while FewerCells and MoreCells change the
// count. Each case is named after its name field.
INSTANTIATE_TEST_SUITE_P(Shapes, StackedRowShape,
                         testing::Values(RowCase{"Transposed", {4, 3}, {3, 4}}, RowCase{"Flattened", {3, 4}, {12}},
                                         RowCase{"FewerCells", {4, 3}, {4, 2}},
                                         RowCase{"MoreCells", {4, 3}, {5, 3}}),
                         [](const testing::TestParamInfo<RowCase>& i) { return std::string(i.param.name); });

TEST_F(AcrossTest, StackedClippedRegionOfDifferentExtentIsRefused) {
  put<int32_t>("d0", "a", {6}, 0);
  put<int32_t>("d1", "a", {3}, 1);
  // A region of 0..2 fits both the 6-cell and the 3-cell array, so the rows agree at 3 cells.
  auto ok = store->read_array_across_stacked<int32_t>("a", Names{"d0", "d1"}, {0}, {3});
  ASSERT_TRUE(ok) << ok.error().fmt();
  EXPECT_EQ(ok->shape(), (Shape{2, 3}));
  // From index 2, "d0" yields 3 cells but "d1" only 1, so "d1" is reported.
  auto r = store->read_array_across_stacked<int32_t>("a", Names{"d0", "d1"}, {2}, {3});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().fmt(), HasSubstr("stacked output shape mismatch: dataset \"d1\""));
}

TEST_F(AcrossTest, StackedFailureOfDatasetZeroDecides) {
  put<int16_t>("i16", "a", {4}, 0);
  put<double>("f64", "a", {4}, 1);
  store->meta()->with([](nuvra::meta::StoreMeta& m) {
    auto schema = *m.datasets.find("f64")->arrays.find("a");
    m.datasets.insert_or_assign("ghost", nuvra::meta::DatasetMeta{});
    m.datasets.find("ghost")->arrays.insert_or_assign("a", schema);
  });
  Names names{"i16"};
  // Twenty later datasets that fail in their own ways ("ghost" has no data) still do not change
  // the outcome: the error is the one from "i16" at position 0.
  for (int i = 0; i < 20; ++i) names.push_back(i % 2 ? "ghost" : "f64");
  auto r = store->read_array_across_stacked<double>("a", names, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array format error: dtype mismatch: expected Int16, got Float64");

  // A later failure ends the call as well.
  auto g = store->read_array_across_stacked<double>("a", Names{"f64", "f64", "ghost", "f64"}, {}, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().fmt(), "array format error: array not found: ghost");
}

// ------------------------------------------------- more than the cache ----

// Datasets that together hold more than half the block cache are read with
// each task holding its blocks outside the cache: the values are the same in
// list and stacked form, and the cache gains no block. A read of small
// regions of the same datasets goes through the cache.
TEST_F(AcrossTest, ReadsLargerThanTheCacheHoldTheirBlocks) {
  constexpr uint64_t kSide = 512;  // 1 MiB of float32 a dataset, one chunk
  // Each plane is 512 × 512 float32, exactly 1 MiB in one chunk, so the datasets total half the
  // block cache plus 4 MiB.
  const size_t count = nuvra::store::kBlockCacheBytes / 2 / (kSide * kSide * sizeof(float)) + 4;
  auto plane = [&](size_t d) {
    std::vector<float> v(kSide * kSide);
    // Values depend on the dataset and on c % 7, so a row read from the wrong dataset or offset
    // shows up.
    for (size_t c = 0; c < v.size(); ++c) v[c] = float(d) + float(c % 7);
    return v;
  };
  Names names;
  for (size_t d = 0; d < count; ++d) {
    names.push_back("ds" + std::to_string(d));
    auto v = view(names.back());
    ASSERT_TRUE(v.define_array<float>("x", {}, {kSide, kSide}, Shape{kSide, kSide}, std::nullopt));
    const auto data = plane(d);
    ASSERT_TRUE(v.write_array<float>("x", {0, 0}, NdView<float>{data.data(), {kSide, kSide}}));
  }
  // Flushing and reopening leaves the reopened store with a cold cache, so only the reads below
  // can fill it.
  ASSERT_TRUE(store->flush());
  auto reopened = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(reopened) << reopened.error().fmt();
  const auto& blocks = reopened->cache()->block_cache()->block_cache();

  auto list = reopened->read_array_across<float>("x", names, {}, {});
  ASSERT_TRUE(list) << list.error().fmt();
  ASSERT_EQ(list->size(), count);
  for (size_t d = 0; d < count; ++d) {
    ASSERT_TRUE((*list)[d]);
    ASSERT_TRUE((*(*list)[d])->data() == plane(d)) << d;
  }
  // Dropping the arrays releases the blocks the tasks held; an empty block cache shows that none
  // of them were inserted into it.
  list->clear();
  EXPECT_EQ(blocks.entry_count(), 0u);

  auto stacked = reopened->read_array_across_stacked<float>("x", names, {}, {});
  ASSERT_TRUE(stacked) << stacked.error().fmt();
  ASSERT_EQ(stacked->shape(), (Shape{count, kSide, kSide}));
  // Only the first, middle and last rows are compared, to keep the check short over many
  // megabytes.
  for (size_t d : {size_t{0}, count / 2, count - 1}) {
    const auto want = plane(d);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), stacked->data().begin() + d * kSide * kSide)) << d;
  }
  EXPECT_EQ(blocks.entry_count(), 0u);

  auto small = reopened->read_array_across<float>("x", names, {3, 5}, {1, 4});
  ASSERT_TRUE(small) << small.error().fmt();
  for (size_t d = 0; d < count; ++d) {
    const auto want = plane(d);
    // Row 3, columns 5..8 sit at flat offsets 3*512+5 up to 3*512+9 of each plane.
    EXPECT_EQ((*(*small)[d])->to_vec(), (std::vector<float>(want.begin() + 3 * kSide + 5, want.begin() + 3 * kSide + 9)));
  }
  // Small reads do go through the cache, so it now has entries.
  EXPECT_GT(blocks.entry_count(), 0u);
}

// -------------------------------------------------------- many datasets ----

class AcrossConcurrency : public AcrossTest {
 protected:
  // More datasets than the pool has workers (and so than permits).
  void SetUp() override {
    AcrossTest::SetUp();
    // Three times the parallelism plus five is more datasets than the pool has workers.
    count = 3 * platform::available_parallelism() + 5;
    for (size_t d = 0; d < count; ++d) {
      names.push_back("ds" + std::to_string(d));
      put<double>(names.back(), "a", {6, 4}, d);
    }
    // One dataset declaring another element type for the failure case.
    put<float>("f32", "a", {6, 4}, 999);
    ASSERT_TRUE(store->flush());
  }

  void check_list(const nuvra::error::Result<std::vector<std::optional<platform::SharedNdArray<double>>>>& r) {
    ASSERT_TRUE(r) << r.error().fmt();
    ASSERT_EQ(r->size(), count);
    for (size_t d = 0; d < count; ++d) {
      ASSERT_TRUE((*r)[d]);
      // Dataset d holds values<double>(d, 24) for its 6 × 4 cells.
      EXPECT_EQ((*(*r)[d])->data(), values<double>(d, 24)) << d;
    }
  }
  void check_stacked(const nuvra::error::Result<platform::NdArray<double>>& r) {
    ASSERT_TRUE(r) << r.error().fmt();
    ASSERT_EQ(r->shape(), (Shape{count, 6, 4}));
    for (size_t d = 0; d < count; ++d) {
      // Row d occupies flat cells [d*24, (d+1)*24).
      std::vector<double> row(r->data().begin() + d * 24, r->data().begin() + (d + 1) * 24);
      EXPECT_EQ(row, values<double>(d, 24)) << d;
    }
  }

  size_t count = 0;
  Names names;
};

TEST_F(AcrossConcurrency, ResultsFollowListOrder) {
  check_list(store->read_array_across<double>("a", names, {}, {}));
  check_stacked(store->read_array_across_stacked<double>("a", names, {}, {}));
}

TEST_F(AcrossConcurrency, OneBadDatasetFailsTheWholeCall) {
  // "f32" is inserted second, in the middle, and at the end (at == count appends), and every call
  // fails with its message.
  for (size_t at : {size_t{1}, count / 2, count}) {
    Names bad = names;
    bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(at), "f32");
    auto l = store->read_array_across<double>("a", bad, {}, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().fmt(), "array format error: dtype mismatch: expected Float32, got Float64");
    auto s = store->read_array_across_stacked<double>("a", bad, {}, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().fmt(), "array format error: dtype mismatch: expected Float32, got Float64");
  }
  // The abandoned reads let go of the file's lock: a writer gets through.
  auto v = *store->open_dataset(names[0]);
  std::vector<double> data = values<double>(0, 24);
  ASSERT_TRUE(v.write_array<double>("a", {0, 0}, NdView<double>{data.data(), {6, 4}}));
  check_list(store->read_array_across<double>("a", names, {}, {}));
}

// A call waits behind a writer holding the file and completes after it.
TEST_F(AcrossConcurrency, WaitsForAWriterThenReads) {
  // Every dataset's array "a" is read from this one file, so holding its write access blocks every
  // reader.
  auto file = store->cache()->find("a")->opened();
  ASSERT_TRUE(file);
  std::optional<platform::RwLocked<tessra::file::ArrayFile>::WriteAccess> w((*file)->write());
  std::optional<nuvra::error::Result<platform::NdArray<double>>> got;
  std::thread reader([&] { got.emplace(store->read_array_across_stacked<double>("a", names, {}, {})); });
  while ((*file)->lock().waiting() == 0) std::this_thread::yield();
  w.reset();
  reader.join();
  check_stacked(*got);
}

TEST_F(AcrossConcurrency, ConcurrentCallsAndAWriter) {
  std::vector<std::thread> readers;
  // Atomic because all four reader threads may count failures at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        if (t % 2) {
          auto r = store->read_array_across_stacked<double>("a", names, {}, {});
          if (!r || r->shape() != Shape{count, 6, 4}) ++failures;
        } else {
          auto r = store->read_array_across<double>("a", names, {}, {});
          if (!r || r->size() != count) ++failures;
        }
      }
    });
  }
  // A writer of another dataset in the same file runs between the reads.
  auto v = *store->open_dataset("f32");
  std::vector<float> data(24, 1.0f);
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(v.write_array<float>("a", {0, 0}, NdView<float>{data.data(), {6, 4}}));
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Called from pool workers, the reads run inline: every worker may be
// inside a call at once without waiting for pool work behind it.
TEST_F(AcrossConcurrency, FromEveryPoolWorkerAtOnce) {
  auto& pool = platform::ThreadPool::global();
  using ListResult = nuvra::error::Result<std::vector<std::optional<platform::SharedNdArray<double>>>>;
  std::vector<platform::JoinHandle<std::pair<ListResult, nuvra::error::Result<platform::NdArray<double>>>>> jobs;
  // Two more jobs than workers, so every worker can be inside a call while jobs are still queued;
  // each job makes both kinds of call.
  for (size_t w = 0; w < pool.size() + 2; ++w) {
    jobs.push_back(pool.spawn([this] {
      return std::make_pair(store->read_array_across<double>("a", names, {}, {}),
                            store->read_array_across_stacked<double>("a", names, {}, {}));
    }));
  }
  for (auto& j : jobs) {
    auto [list, stacked] = j.join();
    check_list(list);
    check_stacked(stacked);
  }
}

}  // namespace
