// Reads larger than the block cache: blocks whose chunks land in one run of
// the result are decoded straight into it. Every configuration gives the
// values and errors a read through the cache gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/file.hpp"
#include "tessra/tests/object_builder.hpp"

namespace {

using namespace tessra;
using file::ArrayFile;
using platform::object_store::InMemory;
using platform::object_store::ObjectPath;

constexpr const char* kBase = "grid/values.tq";

// How blocks are served: through a cache that keeps them, past a cache too
// small for them, without any cache, and held by the reader past a cache
// that could keep them.
enum class Serve { Kept, PastTheCache, NoCache, Held };

file::ArrayFileConfig config(Serve serve, uint64_t block_size) {
  file::ArrayFileConfig c;
  c.codec = std::make_shared<codec::ZstdCodec>(3);
  c.block_size = block_size;
  if (serve == Serve::PastTheCache) c.block_cache_bytes = 16;
  if (serve == Serve::NoCache) {
    c.block_cache_bytes = 0;
    c.io_cache_bytes = 0;
  }
  return c;
}

std::string serve_name(Serve s) {
  switch (s) {
    case Serve::Kept: return "Kept";
    case Serve::PastTheCache: return "PastTheCache";
    case Serve::NoCache: return "NoCache";
    case Serve::Held: return "Held";
  }
  return "";
}

template <class T>
std::vector<uint8_t> encode(const std::vector<T>& v) {
  return *array::ArrayElement<T>::encode_chunk(std::span<const T>(v));
}

// A region read as `serve` says: with `hold` when the blocks are held.
template <class T>
auto read(const ArrayFile& f, Serve serve, file::BlockHold& hold, std::vector<uint64_t> start,
          std::vector<uint64_t> extent) {
  return f.read_array<T>("a", std::move(start), std::move(extent), {}, serve == Serve::Held ? &hold : nullptr);
}

struct WholeReadCase {
  const char* label;
  std::vector<uint64_t> shape, chunk;
  uint64_t block_size;
  std::vector<uint64_t> start, extent;  // the region read; empty: all
  bool rewrite_chunk_one;               // chunk (1, 0, 0) pending with new values after the flush
};

// Value of cell (z, y, x), and of the rewritten chunk's cells.
float cell(uint64_t z, uint64_t y, uint64_t x, bool rewritten) {
  return float(z * 10000 + y * 100 + x) + (rewritten ? 0.5f : 0.0f);
}

class WholeRead : public ::testing::TestWithParam<std::tuple<WholeReadCase, Serve>> {};

TEST_P(WholeRead, GivesTheValuesOfEveryChunk) {
  const auto& [c, serve] = GetParam();
  auto store = InMemory::create();
  auto chunk_values = [&](uint64_t cz, bool rewritten) {
    std::vector<float> v;
    const uint64_t z_end = std::min(c.shape[0], (cz + 1) * c.chunk[0]);
    for (uint64_t z = cz * c.chunk[0]; z < z_end; ++z)
      for (uint64_t y = 0; y < c.shape[1]; ++y)
        for (uint64_t x = 0; x < c.shape[2]; ++x) v.push_back(cell(z, y, x, rewritten));
    return v;
  };
  const uint64_t chunks = (c.shape[0] + c.chunk[0] - 1) / c.chunk[0];
  {
    auto f = ArrayFile::create(store, kBase, config(serve, c.block_size));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->define_array<float>("a", {}, c.shape, c.chunk, std::nullopt));
    for (uint64_t cz = 0; cz < chunks; ++cz) {
      ASSERT_TRUE(f->write_chunk_raw("a", {uint32_t(cz), 0, 0}, encode(chunk_values(cz, false))));
    }
    ASSERT_TRUE(f->flush());
  }
  auto f = ArrayFile::open(store, kBase, config(serve, c.block_size));
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_LT(f->layers().back().footer().blocks.size(), chunks);  // blocks hold several chunks
  if (c.rewrite_chunk_one) {
    ASSERT_TRUE(f->write_chunk_raw("a", {1, 0, 0}, encode(chunk_values(1, true))));
  }

  std::vector<uint64_t> lo = c.start.empty() ? std::vector<uint64_t>(3, 0) : c.start;
  std::vector<uint64_t> ext = c.extent.empty() ? c.shape : c.extent;
  std::vector<float> want;
  for (uint64_t z = lo[0]; z < lo[0] + ext[0]; ++z)
    for (uint64_t y = lo[1]; y < lo[1] + ext[1]; ++y)
      for (uint64_t x = lo[2]; x < lo[2] + ext[2]; ++x)
        want.push_back(cell(z, y, x, c.rewrite_chunk_one && z / c.chunk[0] == 1));
  file::BlockHold hold;
  for (int round = 0; round < 2; ++round) {
    auto got = read<float>(*f, serve, hold, c.start, c.extent);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ((*got)->shape(), ext);
    EXPECT_EQ((*got)->data(), want);
  }
  if (serve == Serve::PastTheCache || serve == Serve::Held) {
    EXPECT_EQ(f->cache()->block_cache().entry_count(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeRead,
    ::testing::Combine(
        ::testing::Values(
            // Two chunks a block, each block one run of the result.
            WholeReadCase{"WholeBlocks", {8, 6, 8}, {1, 6, 8}, 384, {}, {}, false},
            // The last chunk is cut by the array's end and alone in its block.
            WholeReadCase{"EdgeChunk", {5, 5, 7}, {2, 5, 7}, 560, {}, {}, false},
            // The region cuts the chunks of the first and last blocks along axis 0.
            WholeReadCase{"PartlyContiguous", {12, 6, 8}, {2, 6, 8}, 768, {1, 0, 0}, {10, 6, 8}, false},
            // Inner axes cut: no chunk is one run of the result.
            WholeReadCase{"InnerAxesCut", {8, 6, 8}, {1, 6, 8}, 384, {0, 1, 2}, {8, 4, 5}, false},
            // A pending chunk replaces one of a block's two.
            WholeReadCase{"PendingChunkMixedIn", {8, 6, 8}, {1, 6, 8}, 384, {}, {}, true}),
        ::testing::Values(Serve::Kept, Serve::PastTheCache, Serve::NoCache, Serve::Held)),
    [](const auto& info) { return std::string(std::get<0>(info.param).label) + "_" + serve_name(std::get<1>(info.param)); });

// ------------------------------------------------------------ held blocks ----

// Plane z of a {6, 6, 8} float array: every cell `base` + z.
std::vector<float> plane(uint64_t z, float base) { return std::vector<float>(48, base + float(z)); }

// Regions read with one hold decode each block once and add nothing to the
// cache; a block of another layer, or of a base that compaction replaced, is
// never served from the hold.
TEST(BlockHold, DecodesEachBlockOnceAndOnlyForItsOwnLayer) {
  auto store = InMemory::create();
  auto f = ArrayFile::create(store, kBase, config(Serve::Kept, 384));  // two planes a block
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->define_array<float>("a", {}, {6, 6, 8}, std::vector<uint64_t>{1, 6, 8}, std::nullopt));
  for (uint32_t z = 0; z < 6; ++z) ASSERT_TRUE(f->write_chunk_raw("a", {z, 0, 0}, encode(plane(z, 0))));
  ASSERT_TRUE(f->flush());

  file::BlockHold hold;
  auto read_plane = [&](uint64_t z) {
    auto got = f->read_array<float>("a", {z, 0, 0}, {1, 6, 8}, {}, &hold);
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? (*got)->to_vec() : std::vector<float>{};
  };
  EXPECT_EQ(read_plane(0), plane(0, 0));
  EXPECT_EQ(read_plane(1), plane(1, 0));
  EXPECT_EQ(hold.decodes(), 1u);
  EXPECT_EQ(read_plane(2), plane(2, 0));
  EXPECT_EQ(hold.decodes(), 2u);
  EXPECT_EQ(f->cache()->block_cache().entry_count(), 0u);

  // Plane 3 rewritten in a new layer: its block number there is the one the
  // hold has of the base.
  ASSERT_TRUE(f->write_chunk_raw("a", {3, 0, 0}, encode(plane(3, 100))));
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(read_plane(3), plane(3, 100));
  EXPECT_EQ(read_plane(2), plane(2, 0));

  // Compaction writes a new base under the same name.
  EXPECT_EQ(read_plane(0), plane(0, 0));
  ASSERT_TRUE(f->write_chunk_raw("a", {0, 0, 0}, encode(plane(0, 200))));
  ASSERT_TRUE(f->flush());
  ASSERT_TRUE(f->compact());
  EXPECT_EQ(read_plane(0), plane(0, 200));
  EXPECT_EQ(read_plane(3), plane(3, 100));
}

// An object replaced under the same name, block for block the same but for
// its values, opened afresh: the hold's block of the old one is not served.
TEST(BlockHold, KnowsALayerByMoreThanItsName) {
  auto object = [](int32_t first) {
    const std::vector<uint8_t> raw = encode<int32_t>({first, first + 1, first + 2, first + 3});
    return test_support::ObjectBuilder()
        .array("a", dtype::Tag::Int32, {4}, {2})
        .block(0, raw, raw.size(), std::nullopt)
        .chunk({0}, 0, 0, 8)
        .chunk({1}, 0, 8, 8)
        .build();
  };
  auto store = InMemory::create();
  file::BlockHold hold;
  // Puts the object, opens it afresh and reads chunk 0 with the hold.
  auto first_chunk = [&](int32_t first) {
    EXPECT_TRUE(store->put(*ObjectPath::parse(kBase), object(first)));
    auto f = ArrayFile::open(store, kBase, config(Serve::Kept, 256));
    EXPECT_TRUE(f);
    if (!f) return std::vector<int32_t>{};
    auto got = f->read_array<int32_t>("a", {0}, {2}, {}, &hold);
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? (*got)->to_vec() : std::vector<int32_t>{};
  };
  EXPECT_EQ(first_chunk(1), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(first_chunk(5), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(hold.decodes(), 2u);
}

// ------------------------------------------------------------ damaged blocks ----

// Int32 {10}, chunks {2}: block 0 holds chunks 0 and 1, block 1 chunks 2 and
// 3 (and 4 when listed), chunk 4 otherwise never written. Block 1 is damaged
// as the case says.
struct Damage {
  const char* label;
  int flip_byte;        // a byte of the stored frame flipped, or -1
  int64_t raw_len_off;  // added to block 1's recorded raw length
  bool lists_chunk_four;  // at offset 16, past the frame's content
};

class DamagedBlock : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedBlock, FailsAsThroughTheCacheAndGivesNoArray) {
  const Damage& d = GetParam();
  auto store = InMemory::create();
  test_support::ObjectBuilder obj;
  obj.array("a", dtype::Tag::Int32, {10}, {2});
  codec::ZstdCodec zstd(3);
  for (uint32_t b = 0; b < 2; ++b) {
    const std::vector<int32_t> values{int32_t(4 * b), int32_t(4 * b + 1), int32_t(4 * b + 2), int32_t(4 * b + 3)};
    const auto raw = encode(values);
    auto packed = zstd.compress(raw);
    ASSERT_TRUE(packed);
    std::vector<uint8_t> stored(packed->data(), packed->data() + packed->size());
    uint64_t raw_len = raw.size();
    if (b == 1) {
      if (d.flip_byte >= 0) stored[size_t(d.flip_byte) % stored.size()] ^= 0xFF;
      raw_len = uint64_t(int64_t(raw_len) + d.raw_len_off);
    }
    obj.block(b, stored, raw_len, "zstd").chunk({2 * b}, b, 0, 8).chunk({2 * b + 1}, b, 8, 8);
    if (b == 1 && d.lists_chunk_four) obj.chunk({4}, b, 16, 8);
  }
  ASSERT_TRUE(store->put(*ObjectPath::parse(kBase), obj.build()));

  auto kept = ArrayFile::open(store, kBase, config(Serve::Kept, 256));
  ASSERT_TRUE(kept);
  auto want = kept->read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(want);
  const std::string prefix = "storage error: cache load failed: ";
  for (Serve serve : {Serve::PastTheCache, Serve::NoCache, Serve::Held}) {
    auto f = ArrayFile::open(store, kBase, config(serve, 256));
    ASSERT_TRUE(f);
    file::BlockHold hold;
    auto got = read<int32_t>(*f, serve, hold, {}, {});
    ASSERT_FALSE(got) << serve_name(serve);
    std::string text = want.error().to_string();
    if (serve == Serve::NoCache && text.starts_with(prefix)) text = text.substr(prefix.size());
    EXPECT_EQ(got.error().to_string(), text) << serve_name(serve);
    // The undamaged block alone reads.
    auto head = read<int32_t>(*f, serve, hold, {0}, {4});
    ASSERT_TRUE(head) << head.error().to_string();
    EXPECT_EQ((*head)->data(), (std::vector<int32_t>{0, 1, 2, 3}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedBlock,
                         ::testing::Values(Damage{"FlippedMagic", 0, 0, false}, Damage{"FlippedHeader", 4, 0, false},
                                           Damage{"FrameShorterThanItsChunks", -1, 8, true},
                                           Damage{"RawLengthTooShort", -1, -4, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
