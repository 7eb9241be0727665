// Reads of array files whose records were changed behind the store's back:
// a record whose shape or element type differs from the metadata is refused
// before the region is allocated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"
#include "nuvra/tests/store_testing.hpp"

namespace os = platform::object_store;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::store::Nuvra;
using platform::NdView;

namespace {

using Names = std::vector<std::string>;

using nuvra::store_testing::u32_pair;

struct Tamper : testing::Test {
  std::shared_ptr<os::InMemory> mem = os::InMemory::create();
  const os::ObjectPath layer = *os::ObjectPath::parse("a/data.1.tq");

  // A 10 x 10 Float64 array in "ds" (chunks 5 x 5), flushed as layer 1.
  void SetUp() override {
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s);
    auto v = s->create_dataset("ds");
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->define_array<double>("a", {"y", "x"}, {10, 10}, std::vector<uint64_t>{5, 5}, std::nullopt));
    std::vector<double> data(100, 1.5);
    ASSERT_TRUE(v->write_array<double>("a", {0, 0}, NdView<double>{data.data(), {10, 10}}));
    ASSERT_TRUE(s->flush());
  }

  // Replaces the one occurrence of `from` in the layer's bytes by `to`.
  void patch(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to) {
    auto bytes = mem->get(layer);
    ASSERT_TRUE(bytes);
    std::vector<uint8_t> b(bytes->data(), bytes->data() + bytes->size());
    auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    ASSERT_NE(at, b.end());
    ASSERT_EQ(std::search(at + 1, b.end(), from.begin(), from.end()), b.end()) << "pattern not unique";
    std::copy(to.begin(), to.end(), at);
    ASSERT_TRUE(mem->put(layer, platform::Bytes(std::move(b))));
  }

  Nuvra reopen() { return *Nuvra::open(mem, os::ObjectPath()); }
};

// Four changed bytes make the recorded shape 10 x 2^30 (80 GiB of Float64):
// every read refuses the record before allocating anything.
TEST_F(Tamper, ChangedShapeIsAFormatErrorBeforeAllocation) {
  patch(u32_pair(10, 10), u32_pair(10, 1u << 30));
  Nuvra store = reopen();
  const std::string want =
      "array format error: invalid footer: record of \"ds\" does not match the metadata: Float64 [10, 1073741824] "
      "in the array file, Float64 [10, 10] declared";
  auto whole = store.open_dataset("ds")->read_array<double>("a", {}, {});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().fmt(), want);
  auto region = store.open_dataset("ds")->read_array<double>("a", {0, 0}, {1, 1});
  ASSERT_FALSE(region);
  EXPECT_EQ(region.error().fmt(), want);
  auto list = store.read_array_across<double>("a", Names{"ds"}, {}, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().fmt(), want);
  auto stacked = store.read_array_across_stacked<double>("a", Names{"ds", "ds"}, {}, {});
  ASSERT_FALSE(stacked);
  EXPECT_EQ(stacked.error().fmt(), want);
}

// The element type counts too: metadata that declares Int64 over a file that
// records Float64 is refused, not decoded as Int64.
TEST_F(Tamper, ChangedElementTypeIsAFormatError) {
  Nuvra store = reopen();
  store.meta()->with([](nuvra::meta::StoreMeta& m) {
    m.datasets.find("ds")->arrays.find("a")->dtype = tessra::dtype::Tag::Int64;
  });
  auto r = store.open_dataset("ds")->read_array<int64_t>("a", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(),
            "array format error: invalid footer: record of \"ds\" does not match the metadata: Float64 [10, 10] "
            "in the array file, Int64 [10, 10] declared");
}

}  // namespace
