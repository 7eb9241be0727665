// Region reads that need only the start of a block: the block is decoded as
// far as the last cell wanted, kept, and decoded on by later reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/delta/cache.hpp"
#include "tessra/src/file.hpp"

namespace {

using namespace tessra;
using file::ArrayFile;
using platform::object_store::InMemory;
using platform::object_store::ObjectPath;

constexpr const char* kBase = "temps/data.tq";
// One block of four chunks of 256 × 256 floats, stacked along axis 0.
constexpr uint64_t kSide = 256;
constexpr uint64_t kRows = 4 * kSide;

struct Region {
  uint64_t row, col, rows, cols;
};

file::ArrayFileConfig config(const std::string& codec_name) {
  file::ArrayFileConfig c;
  c.block_size = 2 << 20;
  c.codec = std::make_shared<codec::ZstdCodec>(3);
  if (codec_name == "none") c.codec = std::make_shared<codec::NoCompression>();
  if (codec_name == "lz4") c.codec = std::make_shared<codec::Lz4Codec>();
  return c;
}

std::vector<float> field() {
  std::vector<float> v(kRows * kSide);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(float(i) * 0.001f) + float(i % 7) / 64.0f;
  return v;
}

std::vector<uint8_t> encode(std::span<const float> v) { return *array::ArrayElement<float>::encode_chunk(v); }

std::shared_ptr<InMemory> make_store(const std::string& codec_name, const std::vector<float>& values) {
  auto store = InMemory::create();
  auto f = ArrayFile::create(store, kBase, config(codec_name));
  EXPECT_TRUE(f);
  EXPECT_TRUE(f->define_array<float>("a", {}, {kRows, kSide}, std::vector<uint64_t>{kSide, kSide}, std::nullopt));
  for (uint32_t c = 0; c < 4; ++c) {
    std::span<const float> part(values.data() + c * kSide * kSide, kSide * kSide);
    EXPECT_TRUE(f->write_chunk_raw("a", {c, 0}, encode(part)));
  }
  EXPECT_TRUE(f->flush());
  return store;
}

std::vector<float> expected(const std::vector<float>& values, const Region& r) {
  std::vector<float> out;
  for (uint64_t y = r.row; y < r.row + r.rows; ++y) {
    for (uint64_t x = r.col; x < r.col + r.cols; ++x) out.push_back(values[y * kSide + x]);
  }
  return out;
}

// Bitwise, so that NaN compares too.
template <class Cells>
void expect_same(const Cells& got, const std::vector<float>& want) {
  const std::vector<float> v(got.begin(), got.end());
  ASSERT_EQ(v.size(), want.size());
  EXPECT_EQ(std::memcmp(v.data(), want.data(), v.size() * sizeof(float)), 0);
}

struct SequenceCase {
  std::string name;
  std::vector<Region> reads;
};

// (codec, with or without the slab cache, reads in order): every read sees
// the values, the cache stays within its capacity, and a zstd block stays a
// prefix until a read needs its last cell.
class PrefixSequence : public ::testing::TestWithParam<std::tuple<std::string, bool, SequenceCase>> {};

TEST_P(PrefixSequence, LaterReadsContinueTheKeptPrefix) {
  const auto& [codec_name, slabs, c] = GetParam();
  const auto values = field();
  auto store = make_store(codec_name, values);
  auto cfg = config(codec_name);
  if (!slabs) cfg.io_cache_bytes = 0;
  auto f = ArrayFile::open(store, kBase, cfg);
  ASSERT_TRUE(f);
  const delta::Layer& layer = f->layers().back();
  ASSERT_EQ(layer.footer().blocks.size(), 1u);
  auto& cache = f->cache()->block_cache();
  const uint32_t id = layer.footer().blocks[0].block_id;
  bool reached_end = false;
  for (const Region& r : c.reads) {
    auto got = f->read_array<float>("a", {r.row, r.col}, {r.rows, r.cols});
    ASSERT_TRUE(got) << got.error().to_string();
    expect_same((*got)->data(), expected(values, r));
    EXPECT_LE(cache.weighted_size(), cache.capacity());
    const bool at_end = r.row + r.rows == kRows && r.col + r.cols == kSide;
    reached_end = reached_end || at_end;
    if (codec_name == "zstd" && !at_end) {
      EXPECT_FALSE(cache.contains(delta::cache::CacheKeyView{layer.path(), id}));
    }
  }
  auto all = f->read_array<float>("a", {}, {});
  ASSERT_TRUE(all) << all.error().to_string();
  expect_same((*all)->data(), values);
  // A prefix decoded to the end serves the whole read: the block is not held twice.
  if (codec_name == "zstd" && reached_end) {
    EXPECT_FALSE(cache.contains(delta::cache::CacheKeyView{layer.path(), id}));
  }
}

std::vector<SequenceCase> sequences() {
  return {
      {"FirstChunkHeadThenTail", {{0, 0, 4, 4}, {250, 250, 6, 6}}},
      {"FirstChunkLastCellAlone", {{255, 255, 1, 1}, {0, 0, 1, 1}}},
      {"MiddleChunkAfterFirst", {{3, 5, 2, 60}, {300, 10, 64, 64}, {600, 0, 20, 256}}},
      {"LastChunkAfterMiddle", {{520, 30, 8, 8}, {900, 100, 64, 64}, {1023, 255, 1, 1}}},
      {"ShorterAfterLonger", {{700, 7, 3, 3}, {1, 1, 2, 2}, {701, 7, 3, 3}}},
      {"AcrossChunks", {{250, 3, 10, 5}, {510, 0, 260, 256}}},
  };
}

INSTANTIATE_TEST_SUITE_P(Codecs, PrefixSequence,
                         ::testing::Combine(::testing::Values("none", "lz4", "zstd"), ::testing::Bool(),
                                            ::testing::ValuesIn(sequences())),
                         [](const auto& info) {
                           return std::get<0>(info.param) + (std::get<1>(info.param) ? "_slabs_" : "_direct_") +
                                  std::get<2>(info.param).name;
                         });

// Readers of one block wanting different lengths of it at once: each sees
// its values, whichever extends the kept prefix.
TEST(PrefixConcurrency, ReadersExtendingOneBlockAtOnceSeeTheirValues) {
  const auto values = field();
  auto store = make_store("zstd", values);
  const std::vector<Region> regions = {{1, 1, 2, 2},     {200, 10, 64, 64}, {300, 0, 1, 256}, {511, 255, 1, 1},
                                       {640, 64, 8, 8},  {700, 3, 64, 64},  {900, 9, 9, 9},   {1000, 200, 20, 50}};
  for (int round = 0; round < 8; ++round) {
    auto f = ArrayFile::open(store, kBase, config("zstd"));
    ASSERT_TRUE(f);
    std::vector<std::vector<float>> got(regions.size());
    std::vector<std::string> errors(regions.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < regions.size(); ++t) {
      threads.emplace_back([&, t] {
        // Each thread walks the regions from its own starting point.
        for (size_t k = 0; k < regions.size(); ++k) {
          const Region& r = regions[(t + k) % regions.size()];
          auto read = f->read_array<float>("a", {r.row, r.col}, {r.rows, r.cols});
          if (!read) {
            errors[t] = read.error().to_string();
            return;
          }
          if ((*read)->data() != expected(values, r)) {
            errors[t] = "wrong values for region at row " + std::to_string(r.row);
            return;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    auto& cache = f->cache()->block_cache();
    EXPECT_EQ(cache.entry_count(), 1u);
    EXPECT_LE(cache.weighted_size(), cache.capacity());
  }
}

// Damage after the part of a zstd block already decoded: reads before it
// keep their values, a read reaching it gets what it gets on a handle that
// kept nothing of the block.
TEST(PrefixDamage, AReadReachingDamageAfterAKeptPrefixFailsAsOnAFreshHandle) {
  const auto values = field();
  auto store = make_store("zstd", values);
  block::BlockMeta meta;
  std::string layer_path;
  {
    auto f = ArrayFile::open(store, kBase, config("zstd"));
    ASSERT_TRUE(f);
    meta = f->layers().back().footer().blocks[0];
    layer_path = std::string(f->layers().back().path());
  }
  const auto path = *ObjectPath::parse(layer_path);
  auto obj = store->get(path);
  ASSERT_TRUE(obj);
  for (uint64_t cut_at : {meta.stored_len / 2, meta.stored_len - 1}) {
    std::vector<uint8_t> bytes = obj->to_vector();
    // Block headers and contents from the cut on read as garbage.
    for (uint64_t i = meta.offset + cut_at; i < meta.offset + meta.stored_len; ++i) bytes[i] = 0xFF;
    auto& damaged = store;
    ASSERT_TRUE(damaged->put(path, platform::Bytes(std::move(bytes))));

    auto cached = ArrayFile::open(damaged, kBase, config("zstd"));
    ASSERT_TRUE(cached);
    const Region head{0, 0, 2, 2};
    auto first = cached->read_array<float>("a", {head.row, head.col}, {head.rows, head.cols});
    ASSERT_TRUE(first) << first.error().to_string();
    expect_same((*first)->data(), expected(values, head));
    for (const Region& r : {Region{1000, 0, 24, 256}, Region{0, 0, 1, 1}, Region{1000, 0, 24, 256}}) {
      auto fresh = ArrayFile::open(damaged, kBase, config("zstd"));
      ASSERT_TRUE(fresh);
      auto want = fresh->read_array<float>("a", {r.row, r.col}, {r.rows, r.cols});
      auto got = cached->read_array<float>("a", {r.row, r.col}, {r.rows, r.cols});
      // The end of the block lies past the damage.
      if (r.row == 1000) { EXPECT_FALSE(want); }
      ASSERT_EQ(bool(got), bool(want));
      if (want) {
        expect_same((*got)->data(), std::vector<float>((*want)->data().begin(), (*want)->data().end()));
      } else {
        EXPECT_EQ(got.error().to_string(), want.error().to_string());
      }
    }
  }
}

}  // namespace
