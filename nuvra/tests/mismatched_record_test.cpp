// Writes into an array whose record in its array file does not match the
// metadata, on a local directory and on S3 (moto): the record a kill left
// after a redefinition with another shape, and a record whose shape was
// damaged in its sidecar. The write fails with the error the read gives and
// commits nothing; a flush writes no sidecar carrying that record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "nuvra/tests/network_stores.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/object_store/factory.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace os = platform::object_store;
using nuvra::store::Nuvra;
using nuvra::store_testing::dataset;
using nuvra::store_testing::object_names;
using nuvra::store_testing::P;
using nuvra::store_testing::reopen;

const std::vector<uint64_t> kShape = {6, 7};
const std::vector<uint64_t> kChunk = {3, 7};

using nuvra::store_testing::u32_pair;

class MismatchedRecord : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    const std::string& kind = std::get<0>(GetParam());
    if (kind == "Local") {
      std::filesystem::create_directories(dir_.path() / "store");
      auto local = os::LocalFileSystem::open((dir_.path() / "store").native());
      ASSERT_TRUE(local.has_value()) << local.error().to_string();
      store = *local;
      return;
    }
    auto& srv = nuvra::testing::server(kind);
    if (srv.missing()) GTEST_SKIP() << srv.error();
    ASSERT_TRUE(srv.running()) << srv.error();
    const std::string space = nuvra::testing::backends().at(kind).make_space(srv.url());
    ASSERT_FALSE(space.empty());
    auto made = os::make_store("s3", nuvra::testing::store_config(kind, srv.url(), space));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    store = *made;
  }

  std::vector<uint8_t> bytes_of(const std::string& path) {
    auto b = store->get(P(path));
    EXPECT_TRUE(b.has_value()) << path;
    return b ? b->to_vector() : std::vector<uint8_t>();
  }

  // Replaces the object behind the store's back.
  void put_back(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (std::get<0>(GetParam()) == "Local") {
      std::ofstream out(dir_.path() / "store" / path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(out.good());
      return;
    }
    auto put = store->put(P(path), platform::Bytes::copy_from(std::span<const uint8_t>(bytes)));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  }

  static void define(const nuvra::dataset::DatasetView& v, std::vector<uint64_t> shape) {
    auto r = v.define_array<int32_t>("e", {"y", "x"}, std::move(shape), kChunk, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
  }
  static nuvra::error::Result<void> fill(const nuvra::dataset::DatasetView& v, std::vector<uint64_t> shape,
                                         int32_t value) {
    std::vector<int32_t> cells(shape[0] * shape[1], value);
    return v.write_array<int32_t>("e", {0, 0}, platform::NdView<int32_t>{cells.data(), std::move(shape)});
  }
  static std::vector<int32_t> cells(const Nuvra& s, std::string_view ds) {
    auto r = dataset(s, ds).read_array<int32_t>("e", {}, {});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().fmt());
    return r && *r ? (**r)->to_vec() : std::vector<int32_t>{};
  }

  platform::testing::TempDir dir_{"mismatched"};
  std::shared_ptr<const os::ObjectStore> store;
};

// ds1 declares e as Int32 6 x 7 while its record in e's file is 5 x 7 (a
// redefinition whose metadata write never landed) or 6 x 2^30 (damaged).
// ds0 shares the file with a record of its own.
TEST_P(MismatchedRecord, WriteIsRefusedAsTheReadIsAndCommitsNothing) {
  const std::string& state = std::get<1>(GetParam());
  {
    Nuvra s = nuvra::store_testing::create(store);
    define(dataset(s, "ds1"), kShape);
    ASSERT_TRUE(fill(dataset(s, "ds1"), kShape, 5));
    const auto ds0 = dataset(s, "ds0");
    ASSERT_TRUE(ds0.define_array<int32_t>("e", {"x"}, {4}, std::nullopt, std::nullopt));
    ASSERT_TRUE(ds0.write_array<int32_t>("e", {0}, platform::NdView<int32_t>{std::vector<int32_t>(4, 1).data(), {4}}));
    auto f = s.flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  const std::vector<uint8_t> layer = bytes_of("e/data.1.tq");
  std::string in_file;
  if (state == "Redefined") {
    const std::vector<uint8_t> meta = bytes_of("nuvra.json");
    {
      Nuvra h = reopen(store);
      const auto ds1 = dataset(h, "ds1");
      ASSERT_TRUE(ds1.delete_array("e"));
      define(ds1, {5, 7});
      ASSERT_TRUE(fill(ds1, {5, 7}, 8));
      auto f = h.flush();
      ASSERT_TRUE(f.has_value()) << f.error().fmt();
    }
    put_back("nuvra.json", meta);
    in_file = "[5, 7]";
  } else {
    std::vector<uint8_t> b = layer;
    const auto from = u32_pair(6, 7);
    auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    ASSERT_NE(at, b.end());
    ASSERT_EQ(std::search(at + 1, b.end(), from.begin(), from.end()), b.end()) << "shape not unique";
    const auto to = u32_pair(6, 1u << 30);
    std::copy(to.begin(), to.end(), at);
    put_back("e/data.1.tq", b);
    in_file = "[6, 1073741824]";
  }
  ASSERT_FALSE(HasFatalFailure());
  const std::string want = "array format error: invalid footer: record of \"ds1\" does not match the metadata: Int32 " +
                           in_file + " in the array file, Int32 [6, 7] declared";

  Nuvra h = reopen(store);
  auto read = dataset(h, "ds1").read_array<int32_t>("e", {}, {});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().fmt(), want);
  const std::vector<std::string> before = object_names(*store);
  auto written = fill(dataset(h, "ds1"), kShape, 3);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().fmt(), want);
  auto f = h.flush();
  ASSERT_TRUE(f.has_value()) << f.error().fmt();
  EXPECT_EQ(object_names(*store), before);  // no sidecar, no statistics, no metadata

  // A flush of ds0's write into the same file carries only ds0's record.
  ASSERT_TRUE(dataset(h, "ds0").write_array<int32_t>(
      "e", {0}, platform::NdView<int32_t>{std::vector<int32_t>(4, 2).data(), {4}}));
  f = h.flush();
  ASSERT_TRUE(f.has_value()) << f.error().fmt();
  {
    auto again = reopen(store).open_dataset("ds1")->read_array<int32_t>("e", {}, {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().fmt(), want);
  }

  if (state == "Damaged") {
    // The layer put back as it was: ds1 reads its values again.
    put_back("e/data.1.tq", layer);
    ASSERT_FALSE(HasFatalFailure());
  } else {
    // Deleted and defined again, ds1's e starts empty and takes writes.
    Nuvra again = reopen(store);
    const auto ds1 = dataset(again, "ds1");
    ASSERT_TRUE(ds1.delete_array("e"));
    define(ds1, kShape);
    EXPECT_EQ(cells(again, "ds1"), std::vector<int32_t>(42, 0));
    ASSERT_TRUE(fill(ds1, kShape, 5));
    auto g = again.flush();
    ASSERT_TRUE(g.has_value()) << g.error().fmt();
  }
  Nuvra last = reopen(store);
  EXPECT_EQ(cells(last, "ds1"), std::vector<int32_t>(42, 5));
  EXPECT_EQ(cells(last, "ds0"), std::vector<int32_t>(4, 2));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MismatchedRecord,
                         ::testing::Combine(::testing::Values("Local", "S3"),
                                            ::testing::Values("Redefined", "Damaged")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
