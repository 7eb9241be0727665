// The array-file catalogue and its read path: resolution across the pending
// delta and committed layers, fills, regions, and deleted arrays staying dead.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/src/concurrency.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/delta/cache.hpp"
#include "tessra/src/file.hpp"
#include "tessra/src/footer.hpp"
#include "tessra/src/nd_region.hpp"
#include "tessra/tests/object_builder.hpp"

namespace {

using namespace tessra;
using file::ArrayFile;
using layout::FillValue;
using platform::object_store::InMemory;
using platform::object_store::ObjectPath;
using timestamp::TimestampNs;

// Base object path shared by every fixture test; as the naming tests show, its sidecars sit beside
// it as data.N.tq and its statistics as data.stats.
constexpr const char* kBase = "temps/data.tq";

// Default configuration for every handle in this file; tests that probe codecs or caches copy it
// and change one field, so create and reopen always agree on codec and block size.
file::ArrayFileConfig config() {
  file::ArrayFileConfig c;
  c.codec = std::make_shared<codec::ZstdCodec>(3);
  c.block_size = 256;  // several blocks even for small tests
  return c;
}

// Each test gets its own in-memory store, so committed layers never leak between tests.
struct Fixture : ::testing::Test {
  std::shared_ptr<InMemory> store = InMemory::create();

  // A failed create is reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  ArrayFile create() {
    auto f = ArrayFile::create(store, kBase, config());
    EXPECT_TRUE(f.has_value()) << f.error().to_string();
    return std::move(*f);
  }
  // A second handle on the same path sees only what flushes committed, never the first handle's
  // pending delta; tests compare the two to tell pending state from committed state.
  ArrayFile reopen() {
    auto f = ArrayFile::open(store, kBase, config());
    EXPECT_TRUE(f.has_value()) << f.error().to_string();
    return std::move(*f);
  }
};

// Produces the raw chunk bytes that write_chunk_raw takes, in the element type's own chunk
// encoding.
template <class T>
std::vector<uint8_t> encode(const std::vector<T>& v) {
  return *array::ArrayElement<T>::encode_chunk(std::span<const T>(v));
}

// Writes `values` (row-major, extents `ext`) at `start`, merging partial
// chunks with their stored contents, as the store's write path does.
template <class T>
void write_region(ArrayFile& f, const std::string& name, std::vector<uint64_t> start, std::vector<uint64_t> ext,
                  const std::vector<T>& values) {
  // Fails for an unknown array, so a region write to a missing name stops the test here.
  auto schema = f.get_chunked_schema(name);
  ASSERT_TRUE(schema) << schema.error().to_string();
  const size_t r = ext.size();
  std::vector<uint64_t> shape(schema->shape.begin(), schema->shape.end());
  std::vector<uint64_t> chunk(schema->chunk_shape.begin(), schema->chunk_shape.end());
  // End is exclusive per axis: start {0, 3} with extent {2, 1} gives end {2, 4}.
  auto end = nd_region::sum_coords(start, ext);
  // The chunk coordinates the region touches. For shape {3, 4} and chunk {2, 3}, the example above
  // touches only chunk (0, 1).
  auto ranges = nd_region::chunk_index_ranges(r, start, chunk, end, shape);
  ASSERT_TRUE(ranges);
  auto input = *platform::NdArray<T>::from_vec(ext, values);
  // Each touched chunk is rewritten whole, so cells of the chunk outside the region must come from
  // its current contents.
  for (auto it = nd_region::iter_nd_coords(*ranges); auto c = nd_region::coord_at(it);) {
    // The chunk's element box is clipped at the array edge. This keeps bext equal to the element
    // count read_chunk returns: with shape 3 and chunk 2, chunk 1 holds one element.
    auto box = *nd_region::chunk_element_box(r, *c, chunk, shape);
    // A touched chunk can still miss the region on some axis; such chunks are skipped rather than
    // rewritten unchanged.
    auto inter = nd_region::intersect_box(start, box, end);
    if (nd_region::box_is_empty(inter)) continue;
    // A never-written chunk reads as its fill, so merging into it keeps the fill outside the
    // region.
    auto old = f.read_chunk<T>(name, *c);
    ASSERT_TRUE(old) << old.error().to_string();
    std::vector<uint64_t> bext(r);
    for (size_t d = 0; d < r; ++d) bext[d] = box[d].end - box[d].start;
    auto chunk_arr = *platform::NdArray<T>::from_vec(bext, std::move(*old));
    // The intersection is taken relative to the chunk origin on the destination side and relative
    // to the region start on the source side. In the example, chunk (0, 1) covers rows [0, 2) and
    // columns [3, 4), so both sides are rows 0..2 and column 0.
    chunk_arr.assign_region(nd_region::make_si(nd_region::offset_ranges(inter, box)), std::as_const(input),
                            nd_region::make_si(nd_region::local_ranges(inter, start)));
    // The merged chunk goes into the pending delta and replaces any earlier pending write of the
    // same coordinates.
    auto w = f.write_chunk_raw(name, *c, encode(chunk_arr.to_vec()));
    ASSERT_TRUE(w) << w.error().to_string();
  }
}

// Empty start and shape read the whole array. On failure the test gets an empty vector, so the
// comparison that follows fails too.
template <class T>
std::vector<T> read_all(const ArrayFile& f, const std::string& name) {
  auto a = f.read_array<T>(name, {}, {});
  EXPECT_TRUE(a) << a.error().to_string();
  return a ? (*a)->to_vec() : std::vector<T>{};
}

// ---------------------------------------------------------------- naming ----

TEST(Naming, StatsAndSidecarPaths) {
  // Both helpers accept a base path with or without the .tq suffix.
  EXPECT_EQ(file::stats_path("a/data.tq"), "a/data.stats");
  EXPECT_EQ(file::stats_path("a/data"), "a/data.stats");
  EXPECT_EQ(file::sidecar_path("a/data.tq", 12), "a/data.12.tq");
  EXPECT_EQ(file::sidecar_path("a/data", 3), "a/data.3.tq");
}

// Of these objects only four are sidecars. Excluded are number 0, a negative number, one above
// 2^32 - 1, a dotted number, an empty or non-numeric number, the wrong case of the suffix, another
// stem, another directory, the base and the statistics object. "+7" still counts as 7.
TEST(Naming, DiscoveryKeepsOnlyNumberedSidecarsInNumericOrder) {
  auto store = InMemory::create();
  for (const char* p : {"a/data.tq", "a/data.stats", "a/data.10.tq", "a/data.2.tq", "a/data.0.tq", "a/data.+7.tq",
                        "a/data.-7.tq", "a/data.4294967296.tq", "a/data.1.2.tq", "a/datax.3.tq", "a/data.5.tq.bak",
                        "a/data.4294967295.tq", "a/data..tq", "a/data.x.tq", "a/data.1.TQ", "b/data.1.tq"}) {
    ASSERT_TRUE(store->put(*ObjectPath::parse(p), platform::Bytes::copy_from(std::string_view("x"))));
  }
  // Discovery is keyed by the base path and lists the base's directory.
  auto found = file::discover_sidecars_store(*store, "a/data.tq");
  ASSERT_TRUE(found);
  // Order is numeric, not lexicographic: 10 comes after 7.
  std::vector<std::pair<uint32_t, std::string>> want{
      {2, "a/data.2.tq"}, {7, "a/data.+7.tq"}, {10, "a/data.10.tq"}, {4294967295u, "a/data.4294967295.tq"}};
  EXPECT_EQ(*found, want);

  // Unlike stats_path and sidecar_path, discovery refuses a base without the .tq suffix.
  auto bad = file::discover_sidecars_store(*store, "a/data");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "storage error: path must end with .tq");
}

// "01" and "1" both parse as 1 and both are kept rather than one being dropped. Only their numbers
// are checked, not which path comes first.
TEST(Naming, EqualNumbersKeepListingOrder) {
  auto store = InMemory::create();
  for (const char* p : {"a/data.tq", "a/data.01.tq", "a/data.1.tq", "a/data.3.tq"}) {
    ASSERT_TRUE(store->put(*ObjectPath::parse(p), platform::Bytes::copy_from(std::string_view("x"))));
  }
  auto found = *file::discover_sidecars_store(*store, "a/data.tq");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].first, 1u);
  EXPECT_EQ(found[1].first, 1u);
  EXPECT_EQ(found[2], (std::pair<uint32_t, std::string>{3, "a/data.3.tq"}));
}

// ------------------------------------------------------------- catalogue ----

TEST_F(Fixture, DefineRecordsNamesAndChunkShapes) {
  // Three dimension names for a rank-2 shape are not used: the layout falls back to dim0, dim1. A
  // missing chunk shape means one chunk spanning the whole shape.
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<float>("a", {"x", "y", "z"}, {4, 6}, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.define_array<float>("b", {"x", "y"}, {4, 6}, std::vector<uint64_t>{2, 3}, FillValue::Float(1)));
  // Rank zero with one name: the names are dropped entirely.
  ASSERT_TRUE(f.define_array<int8_t>("scalar", {"q"}, {}, std::nullopt, std::nullopt));
  const auto* a = *f.get_array("a");
  EXPECT_EQ(a->layout.dim_names, (std::vector<std::string>{"dim0", "dim1"}));
  EXPECT_EQ(a->layout.chunk_shape, (std::vector<uint32_t>{4, 6}));
  EXPECT_EQ((*f.get_array("b"))->layout.dim_names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE((*f.get_array("scalar"))->layout.dim_names.empty());
  // The pending delta is numbered for the next sidecar: 1 on a fresh file whose only layer is the
  // base.
  EXPECT_EQ(f.pending()->id(), 1u);

  // A live name is refused whatever the element type or shape of the new definition.
  auto again = f.define_array<double>("a", {}, {1}, std::nullopt, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "array already exists: a");
}

// The label becomes the generated test name.
struct BadDefine {
  const char* label;
  std::vector<uint64_t> shape;
  std::optional<std::vector<uint64_t>> chunk;
};

class DefineRefused : public Fixture, public ::testing::WithParamInterface<BadDefine> {};

// Each refusal happens before a pending delta is opened, so a failed define leaves neither a delta
// nor a record for the name.
TEST_P(DefineRefused, LeavesNoPendingDelta) {
  ArrayFile f = create();
  auto r = f.define_array<int32_t>("a", {}, GetParam().shape, GetParam().chunk, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::InvalidFooter) << r.error().to_string();
  EXPECT_FALSE(f.pending().has_value());
  EXPECT_EQ(f.resolve_array_meta("a"), nullptr);
}

// Extents must stay below 2^32, and chunk shapes are stored as 32-bit values. An explicit chunk
// vector must match the rank, even when empty, where nullopt would mean the whole shape. A chunk
// extent of 0 is refused on an axis whose extent is not 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefineRefused,
    ::testing::Values(BadDefine{"ExtentTooLarge", {uint64_t(1) << 32}, std::nullopt},
                      BadDefine{"ChunkTooLarge", {4}, std::vector<uint64_t>{uint64_t(1) << 33}},
                      BadDefine{"ChunkRankShort", {4, 4}, std::vector<uint64_t>{2}},
                      BadDefine{"ChunkRankEmpty", {4}, std::vector<uint64_t>{}},
                      BadDefine{"ZeroChunkOnNonEmptyAxis", {4, 4}, std::vector<uint64_t>{2, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

// Shape {0, 4} with no chunk shape gives chunk {0, 4}. The zero sits on an empty axis, so it is
// accepted and reads back as an empty {0, 4} array.
TEST_F(Fixture, ZeroChunkExtentOnAnEmptyAxisIsAllowed) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {0, 4}, std::nullopt, std::nullopt));
  auto a = f.read_array<int32_t>("a", {}, {});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->shape(), (std::vector<uint64_t>{0, 4}));
}

// Deleting a name defined only in the pending delta marks its record in place rather than erasing
// it. The record count stays 2, while resolution and listing skip it.
TEST_F(Fixture, DeleteOfAPendingNameLeavesATombstoneInPlace) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.define_array<int32_t>("b", {}, {2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.delete_array("a"));
  EXPECT_EQ(f.resolve_array_meta("a"), nullptr);
  ASSERT_EQ(f.pending()->arrays().size(), 2u);
  EXPECT_TRUE(f.pending()->arrays()[0].deleted);
  ASSERT_EQ(f.list_arrays().size(), 1u);
  EXPECT_EQ(f.list_arrays()[0].name, "b");

  // A name that does not resolve is refused with this message.
  auto missing = f.delete_array("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "array not found: zzz");
}

// Each failing call, the read-only schema lookup included, must not open a pending delta, or the
// next flush would commit an empty sidecar.
TEST_F(Fixture, FailedOperationsCreateNoPendingDelta) {
  ArrayFile f = create();
  EXPECT_FALSE(f.delete_array("x"));
  EXPECT_FALSE(f.write_chunk_raw("x", {0}, {}));
  EXPECT_FALSE(f.get_chunked_schema("x"));
  EXPECT_FALSE(f.pending().has_value());
}

// The redefined "b" lists after the surviving names, not at its old position.
TEST_F(Fixture, ListOrderAcrossTombstonesAndRedefinitions) {
  ArrayFile f = create();
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(f.define_array<int32_t>(n, {}, {2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.flush());
  ASSERT_TRUE(f.delete_array("b"));
  ASSERT_TRUE(f.flush());
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& m : f.list_arrays()) out.push_back(m.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(f.define_array<int32_t>("b", {}, {3}, std::nullopt, std::nullopt));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "b"}));
  // A live record only in a committed layer still blocks a definition.
  EXPECT_FALSE(f.define_array<int32_t>("a", {}, {2}, std::nullopt, std::nullopt));
}

// After two flushes the layers are the base and sidecars 1 and 2, so a reopened handle's first
// change is numbered 3.
TEST_F(Fixture, PendingNumberFollowsTheLayers) {
  ArrayFile f = create();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.define_array<int32_t>("a" + std::to_string(i), {}, {2}, std::nullopt, std::nullopt));
    ASSERT_TRUE(f.flush());
  }
  ArrayFile g = reopen();
  ASSERT_EQ(g.layers().size(), 3u);
  ASSERT_TRUE(g.define_array<int32_t>("c", {}, {2}, std::nullopt, std::nullopt));
  EXPECT_EQ(g.pending()->id(), 3u);
}

// Writing to an array that lives only in a committed layer copies its record into the pending
// delta, fill value included.
TEST_F(Fixture, ChunkWriteToACommittedArrayCopiesItsRecord) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {8}, std::vector<uint64_t>{2}, FillValue::Int(-1)));
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, encode<int32_t>({1, 2})));
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({3, 4})));
  ASSERT_TRUE(f.flush());
  ASSERT_TRUE(f.write_chunk_raw("a", {3}, encode<int32_t>({5, 6})));
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, encode<int32_t>({7, 8})));
  // The pending copy holds only the chunks written since the flush (3 and 1), while the schema
  // merges them over the committed list: {1}, {0}, then the new {3}.
  const auto& pend = *f.pending()->find_array("a");
  EXPECT_EQ(pend.fill_value, FillValue::Int(-1));
  EXPECT_EQ(pend.layout.chunks.size(), 2u);
  auto schema = *f.get_chunked_schema("a");
  EXPECT_EQ(schema.chunks, (std::vector<std::vector<uint32_t>>{{1}, {0}, {3}}));
  // Chunk 0 is committed {3, 4}, chunk 1 is the pending rewrite {7, 8}, chunk 2 was never written
  // and reads as the fill -1, and chunk 3 is pending {5, 6}.
  EXPECT_EQ(read_all<int32_t>(f, "a"), (std::vector<int32_t>{3, 4, 7, 8, -1, -1, 5, 6}));

  // Coordinates of the wrong rank are refused on write.
  auto wrong_rank = f.write_chunk_raw("a", {0, 0}, encode<int32_t>({1, 2}));
  EXPECT_FALSE(wrong_rank);
}

// ------------------------------------------------------------ resolution ----

TEST_F(Fixture, PendingOverLayersAndNewerOverOlder) {
  // Resulting stack: sidecar 1 holds both chunks as {1, 1}, sidecar 2 rewrites chunk 0 as {2, 2},
  // and the pending delta rewrites chunk 0 as {3, 3}.
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({1, 1})));
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, encode<int32_t>({1, 1})));
  ASSERT_TRUE(f.flush());
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({2, 2})));
  ASSERT_TRUE(f.flush());
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({3, 3})));
  // This handle reads through its own pending delta; the reopened one below stops at sidecar 2.
  EXPECT_EQ(read_all<int32_t>(f, "a"), (std::vector<int32_t>{3, 3, 1, 1}));
  EXPECT_EQ(f.read_chunk<int32_t>("a", std::vector<uint32_t>{0}).value(), (std::vector<int32_t>{3, 3}));
  ArrayFile g = reopen();
  EXPECT_EQ(read_all<int32_t>(g, "a"), (std::vector<int32_t>{2, 2, 1, 1}));
  // Coordinates recorded nowhere, or of another rank, are no chunk.
  EXPECT_FALSE(g.resolve_raw_chunk("a", std::vector<uint32_t>{7})->has_value());
  EXPECT_FALSE(g.resolve_raw_chunk("a", std::vector<uint32_t>{0, 0})->has_value());
  // An unknown array also resolves to no chunk rather than an error, unlike read_array.
  EXPECT_FALSE(g.resolve_raw_chunk("nobody", std::vector<uint32_t>{0})->has_value());
}

// Adds a sidecar whose record for `name` points at a block that its table
// lacks.
void put_broken_sidecar(InMemory& store, const std::string& path, const layout::ArrayMeta& like) {
  // A footer holding one record and an empty block table, so the chunk it lists can only fail to
  // resolve.
  footer::Footer f;
  // A clone of the live record keeps its name, type and shape, so the sidecar shadows the
  // committed array.
  layout::ArrayMeta m = like.clone();
  m.layout.chunks = {layout::ChunkEntry{{0}, 9, 0, 8}};
  f.arrays.push_back(std::move(m));
  f.delta_id = 2;
  ASSERT_TRUE(store.put(*ObjectPath::parse(path), platform::Bytes(*f.serialize())));
}

// Sidecar 1 holds a readable chunk 0. The broken newer sidecar must still surface its error
// instead of the older value.
TEST_F(Fixture, AnErrorInANewerLayerNeverFallsBackToAnOlderOne) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({1, 1})));
  ASSERT_TRUE(f.flush());
  put_broken_sidecar(*store, "temps/data.2.tq", **f.get_array("a"));
  ArrayFile g = reopen();
  ASSERT_EQ(g.layers().size(), 3u);
  auto r = g.read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "block out of range: 9");
}

// With a cache, the codec error is wrapped as a cache-load failure. With both cache sizes 0 there
// is no cache and the bare codec error comes through.
TEST_F(Fixture, BadBlocksThroughTheCacheAndWithout) {
  // A block whose codec identifier is unknown.
  auto store2 = InMemory::create();
  // Eight bytes stand for two int32 values; they are never decoded because the codec lookup fails
  // first.
  const std::vector<uint8_t> zeros(8, 0);
  const platform::Bytes obj = test_support::ObjectBuilder()
                                  .array("a", dtype::Tag::Int32, {2}, {2})
                                  .chunk({0}, 0, 0, 8)
                                  .block(0, zeros, 8, "brotli")
                                  .build();
  ASSERT_TRUE(store2->put(*ObjectPath::parse(kBase), obj));

  auto with_cache = ArrayFile::open(store2, kBase, config());
  ASSERT_TRUE(with_cache);
  auto r1 = with_cache->read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(),
            "storage error: cache load failed: codec error: unknown codec: brotli");

  auto cfg = config();
  cfg.block_cache_bytes = 0;
  cfg.io_cache_bytes = 0;
  auto without = ArrayFile::open(store2, kBase, cfg);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->cache(), nullptr);
  auto r2 = without->read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "codec error: unknown codec: brotli");
}

// Six raw blocks of one chunk each; blocks 2 and 4 are damaged. Blocks are
// loaded ahead in parallel, yet the first damaged chunk in order is reported,
// and reads that avoid the damage see every value.
TEST_F(Fixture, ParallelBlockLoadsKeepTheOrderOfErrors) {
  test_support::ObjectBuilder obj;
  obj.array("a", dtype::Tag::Int32, {12}, {2});
  // Block b holds {2b, 2b+1} and serves chunk 5 - b. So chunk 4 reads {2, 3} from block 1, and
  // chunk 5 reads {0, 1} from block 0.
  for (uint32_t b = 0; b < 6; ++b) {
    const auto bytes = encode<int32_t>({int32_t(2 * b), int32_t(2 * b + 1)});
    std::optional<std::string> codec;
    if (b == 2) codec = "brotli";
    // Block 4 is stored under another id, so chunk 1, which still names block 4, finds no such
    // block in the table.
    obj.block(b == 4 ? 99u : b, bytes, bytes.size(), codec);
    obj.chunk({5 - b}, b, 0, 8);  // listed last block first
  }
  ASSERT_TRUE(store->put(*ObjectPath::parse(kBase), obj.build()));
  // Through the cache, and with a cache too small to keep the blocks.
  for (uint64_t cache_bytes : {file::kDefaultBlockCacheBytes, uint64_t{16}}) {
  auto cfg = config();
  cfg.block_cache_bytes = cache_bytes;
  auto opened = ArrayFile::open(store, kBase, cfg);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ArrayFile& f = *opened;
  // Repeated reads must report the same first error, whatever earlier rounds loaded or kept.
  for (int round = 0; round < 3; ++round) {
    auto all = f.read_array<int32_t>("a", {}, {});
    ASSERT_FALSE(all);
    // Chunk order is 5, 4, 3, 2, ...: chunk 3 (block 2, unknown codec) comes
    // before chunk 1 (block 4, missing from the table).
    EXPECT_EQ(all.error().to_string(), "storage error: cache load failed: codec error: unknown codec: brotli");
  }
  // Elements 8..11 are chunks 4 and 5, served by the undamaged blocks 1 and 0.
  auto tail_part = f.read_array<int32_t>("a", {8}, {4});
  ASSERT_TRUE(tail_part) << tail_part.error().to_string();
  EXPECT_EQ((*tail_part)->data(), (std::vector<int32_t>{2, 3, 0, 1}));
  // Elements 0..3 include chunk 1, whose block 4 is missing; the error names the id the chunk
  // asked for.
  auto head = f.read_array<int32_t>("a", {0}, {4});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().to_string(), "block out of range: 4");
  }
}

// ------------------------------------------------------- partial blocks ----

// One block of four 256 KiB chunks, read one chunk at a time: (codec, chunk).
// Through the cache, a zstd block is decoded only up to the chunk read and
// kept as a prefix, the whole block is kept once a read needs its end; other
// codecs keep the whole block. Without a cache the values are the same.
class PartialBlock : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(PartialBlock, ReadsTheChunkFromAsMuchOfTheBlockAsItNeeds) {
  const auto& [codec_name, chunk] = GetParam();
  constexpr uint64_t kChunk = 65536;
  auto cfg = config();
  cfg.block_size = 2 << 20;
  // "zstd" keeps the zstd codec of config().
  if (codec_name == "none") cfg.codec = std::make_shared<codec::NoCompression>();
  if (codec_name == "lz4") cfg.codec = std::make_shared<codec::Lz4Codec>();
  auto store = InMemory::create();
  std::vector<float> values(4 * kChunk);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(float(i) * 0.001f) + float(i % 7);
  {
    auto f = ArrayFile::create(store, kBase, cfg);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->define_array<float>("a", {}, {4 * kChunk}, std::vector<uint64_t>{kChunk}, std::nullopt));
    for (uint32_t c = 0; c < 4; ++c) {
      std::vector<float> part(values.begin() + c * kChunk, values.begin() + (c + 1) * kChunk);
      ASSERT_TRUE(f->write_chunk_raw("a", {c}, encode(part)));
    }
    ASSERT_TRUE(f->flush());
  }
  const std::vector<float> want(values.begin() + chunk * kChunk, values.begin() + (chunk + 1) * kChunk);

  // A read without any cache gives the reference values for the cached reads below.
  auto without_cfg = cfg;
  without_cfg.block_cache_bytes = 0;
  without_cfg.io_cache_bytes = 0;
  auto without = ArrayFile::open(store, kBase, without_cfg);
  ASSERT_TRUE(without);
  auto plain = without->read_array<float>("a", {chunk * kChunk}, {kChunk});
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ((*plain)->data(), want);

  auto f = ArrayFile::open(store, kBase, cfg);
  ASSERT_TRUE(f);
  // The last layer is the sidecar the single flush wrote, holding the one block.
  const delta::Layer& layer = f->layers().back();
  ASSERT_EQ(layer.footer().blocks.size(), 1u);
  const uint32_t id = layer.footer().blocks[0].block_id;
  auto& cache = f->cache()->block_cache();
  // The second round must reuse what the first kept, and the entry count stays 1, so a prefix and
  // a whole block of the same block are never both held.
  for (int round = 0; round < 2; ++round) {
    auto got = f->read_array<float>("a", {chunk * kChunk}, {kChunk});
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ((*got)->data(), want);
    EXPECT_EQ(cache.entry_count(), 1u);
    // A prefix entry counts in entry_count but does not satisfy contains for the whole block. Zstd
    // at chunk 0 or 1 keeps only a prefix; chunk 3 needs the block's end.
    const bool whole = codec_name != "zstd" || chunk == 3;
    EXPECT_EQ(cache.contains(delta::cache::CacheKeyView{layer.path(), id}), whole);
  }
  // A whole-array read needs the end of the block, so afterwards the whole block is held for every
  // codec.
  auto all = f->read_array<float>("a", {}, {});
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ((*all)->data(), values);
  EXPECT_TRUE(cache.contains(delta::cache::CacheKeyView{layer.path(), id}));
}

INSTANTIATE_TEST_SUITE_P(CodecsAndChunks, PartialBlock,
                         ::testing::Combine(::testing::Values("none", "lz4", "zstd"), ::testing::Values(0, 1, 3)),
                         [](const auto& info) {
                           // Test names read like zstd_chunk3.
                           return std::get<0>(info.param) + "_chunk" + std::to_string(std::get<1>(info.param));
                         });

// A read of more blocks than half the cache holds leaves the cache as it was.
TEST_F(Fixture, LargeReadsLeaveTheCacheAlone) {
  auto cfg = config();
  cfg.block_size = 64;  // two chunks a block
  cfg.block_cache_bytes = 256;
  {
    auto f = ArrayFile::create(store, kBase, cfg);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->define_array<int32_t>("a", {}, {64}, std::vector<uint64_t>{8}, std::nullopt));
    std::vector<int32_t> v(64);
    for (int32_t i = 0; i < 64; ++i) v[size_t(i)] = i * 3;
    // The 64 elements span eight chunks of 8, written into at least four blocks.
    write_region<int32_t>(*f, "a", {0}, {64}, v);
    ASSERT_TRUE(f->flush());
  }
  auto f = ArrayFile::open(store, kBase, cfg);
  ASSERT_TRUE(f);
  ASSERT_GE(f->layers().back().footer().blocks.size(), 4u);
  auto& cache = f->cache()->block_cache();
  // Elements 8..15 are chunk 1, so this read loads a single block into the cache.
  auto one = f->read_array<int32_t>("a", {8}, {8});
  ASSERT_TRUE(one);
  const size_t kept = cache.entry_count();
  EXPECT_GE(kept, 1u);
  auto all = f->read_array<int32_t>("a", {}, {});
  ASSERT_TRUE(all) << all.error().to_string();
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ((*all)->data()[size_t(i)], i * 3);
  // The whole read touched every block yet returned correct values and left the entry count where
  // the single-chunk read put it.
  EXPECT_EQ(cache.entry_count(), kept);
}

// ------------------------------------------------- deleted arrays stay dead ----

class DeleteThenDefine : public Fixture, public ::testing::WithParamInterface<int> {};

// 0: delete and define committed separately; 1: delete and define in one
// pending delta over committed data; 2: everything in one pending delta.
TEST_P(DeleteThenDefine, OldChunksNeverReturn) {
  // In every mode chunk 0 is written {7, 7} under the first definition and must never be readable
  // under the second.
  const int mode = GetParam();
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({7, 7})));
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, encode<int32_t>({8, 8})));
  // In mode 2 the first definition and its chunks never leave the pending delta.
  if (mode != 2) {
    ASSERT_TRUE(f.flush());
  }
  ASSERT_TRUE(f.delete_array("a"));
  if (mode == 0) {
    ASSERT_TRUE(f.flush());
  }
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {4}, std::vector<uint64_t>{2}, FillValue::Int(-5)));
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, encode<int32_t>({9, 9})));

  // Chunk 0 of the new definition must read as its own fill -5, be absent from the schema and
  // resolve to nothing, whichever layer still holds the old {7, 7}.
  auto check = [](const ArrayFile& h) {
    EXPECT_EQ(read_all<int32_t>(h, "a"), (std::vector<int32_t>{-5, -5, 9, 9}));
    EXPECT_EQ(h.get_chunked_schema("a")->chunks, (std::vector<std::vector<uint32_t>>{{1}}));
    EXPECT_FALSE(h.resolve_raw_chunk("a", std::vector<uint32_t>{0})->has_value());
    EXPECT_EQ(h.read_chunk<int32_t>("a", std::vector<uint32_t>{0}).value(), (std::vector<int32_t>{-5, -5}));
  };
  check(f);
  // Checked on the pending state, after flushing it, and on a handle that reads only committed
  // layers.
  ASSERT_TRUE(f.flush());
  check(f);
  check(reopen());
}

INSTANTIATE_TEST_SUITE_P(Modes, DeleteThenDefine, ::testing::Values(0, 1, 2));

TEST_F(Fixture, ADeletedArrayResolvesNoChunks) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({1, 2})));
  ASSERT_TRUE(f.flush());
  // The pending tombstone hides the committed record, so the array is not found although sidecar 1
  // still holds it.
  ASSERT_TRUE(f.delete_array("a"));
  EXPECT_FALSE(f.resolve_raw_chunk("a", std::vector<uint32_t>{0})->has_value());
  auto r = f.read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "array not found: a");
}

// ---------------------------------------------------------------- regions ----

struct RegionCase {
  const char* label;
  std::vector<uint64_t> start, shape;
  std::vector<uint64_t> want_shape;
  std::vector<int32_t> want;
};

class ReadRegion : public Fixture, public ::testing::WithParamInterface<RegionCase> {};

// A 3 x 4 array of 10 * row + column, chunks 2 x 3, fill -1, chunk (1, 1) never written.
TEST_P(ReadRegion, ClipsAndFills) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {3, 4}, std::vector<uint64_t>{2, 3}, FillValue::Int(-1)));
  std::vector<int32_t> all;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) all.push_back(10 * i + j);
  // Rows 0..2 and columns 0..2 fill chunks (0, 0) and (1, 0). The write below fills chunk (0, 1),
  // so cell (2, 3), in chunk (1, 1), keeps the fill -1.
  write_region<int32_t>(f, "a", {0, 0}, {3, 3}, {0, 1, 2, 10, 11, 12, 20, 21, 22});
  write_region<int32_t>(f, "a", {0, 3}, {2, 1}, {3, 13});
  auto r = f.read_array<int32_t>("a", GetParam().start, GetParam().shape);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->shape(), GetParam().want_shape);
  EXPECT_EQ((*r)->data(), GetParam().want);
}

// An empty or wrong-length start counts as zeros. An empty or wrong-length shape reads to the end
// of each axis. Ends past the shape are clipped, and a start past the end gives extent 0 on that
// axis. In LargestEnd, 2 + (2^64 - 3) is exactly 2^64 - 1, so it does not overflow and clips to
// {1, 1}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRegion,
    ::testing::Values(
        RegionCase{"Whole", {}, {}, {3, 4}, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, -1}},
        RegionCase{"StartOnly", {1, 2}, {}, {2, 2}, {12, 13, 22, -1}},
        RegionCase{"ShapeOnly", {}, {2, 2}, {2, 2}, {0, 1, 10, 11}},
        RegionCase{"WrongStartLengthIsZeros", {1}, {1, 2}, {1, 2}, {0, 1}},
        RegionCase{"WrongShapeLengthIsWholeShape", {2, 1}, {5}, {1, 3}, {21, 22, -1}},
        RegionCase{"BeyondTheEndIsClipped", {1, 1}, {10, 10}, {2, 3}, {11, 12, 13, 21, 22, -1}},
        RegionCase{"StartPastTheEnd", {0, 9}, {2, 2}, {2, 0}, {}},
        RegionCase{"LargestEnd", {2, 3}, {UINT64_MAX - 2, UINT64_MAX - 3}, {1, 1}, {-1}}),
    [](const auto& info) { return std::string(info.param.label); });

// An end past 2^64 - 1 fails on the first such axis, after the record and
// element-type checks; it is never read to the end of the axis.
TEST_F(Fixture, RegionEndOverflowFails) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {3, 4}, std::nullopt, std::nullopt));
  struct Case {
    std::vector<uint64_t> start, shape;
    const char* want;
  };
  // Axis 0: 2 + (2^64 - 1) overflows. Axis 1: 3 + (2^64 - 3) is 2^64, so the first axis fits and
  // the second fails. With an empty shape the extent is the axis length, and 2^64 - 1 + 3
  // overflows on axis 0.
  for (const Case& c : {Case{{2, 3}, {UINT64_MAX, UINT64_MAX}, "invalid footer: offset overflow on axis 0"},
                        Case{{0, 3}, {1, UINT64_MAX - 2}, "invalid footer: offset overflow on axis 1"},
                        Case{{UINT64_MAX, 0}, {}, "invalid footer: offset overflow on axis 0"}}) {
    auto r = f.read_array<int32_t>("a", c.start, c.shape);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  // The element type is checked before the region, so the type error wins even though the shape
  // overflows.
  EXPECT_EQ(f.read_array<float>("a", {1, 1}, {UINT64_MAX, 1}).error().to_string(),
            "dtype mismatch: expected Int32, got Float32");
  EXPECT_EQ(f.read_array<int32_t>("b", {1, 1}, {UINT64_MAX, 1}).error().to_string(), "array not found: b");
  // A start replaced by zeros cannot overflow.
  EXPECT_TRUE(f.read_array<int32_t>("a", {1}, {UINT64_MAX, 1}));
}

// A read whose stop is requested ends before its next chunk.
TEST_F(Fixture, StoppedReadEndsBeforeItsNextChunk) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  write_region<int32_t>(f, "a", {0}, {4}, {1, 2, 3, 4});
  // The first read uses the token before any stop is requested and returns every value.
  std::stop_source stop;
  auto running = f.read_array<int32_t>("a", {}, {}, stop.get_token());
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)->data(), (std::vector<int32_t>{1, 2, 3, 4}));
  stop.request_stop();
  // Once stop is requested, the read fails before any chunk is read.
  auto stopped = f.read_array<int32_t>("a", {0}, {4}, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "storage error: read stopped");
}

TEST_F(Fixture, RankZeroAndTypeErrors) {
  ArrayFile f = create();
  // Shape {} holds one element, which reads as the fill until the chunk at the empty coordinate
  // list is written.
  ASSERT_TRUE(f.define_array<double>("s", {}, {}, std::nullopt, FillValue::Float(2.5)));
  auto s = f.read_array<double>("s", {}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->data(), (std::vector<double>{2.5}));
  ASSERT_TRUE(f.write_chunk_raw("s", {}, encode<double>({4.0})));
  EXPECT_EQ(read_all<double>(f, "s"), (std::vector<double>{4.0}));

  auto wrong = f.read_array<float>("s", {}, {});
  ASSERT_FALSE(wrong);
  // The message names the stored type first and the requested type second.
  EXPECT_EQ(wrong.error().to_string(), "dtype mismatch: expected Float64, got Float32");
  ASSERT_TRUE(f.define_array<int32_t>("e", {}, {0}, std::nullopt, std::nullopt));
  // The element type is checked even for an empty array.
  EXPECT_FALSE(f.read_array<int64_t>("e", {0}, {0}));
  auto missing = f.read_array<int32_t>("nobody", {1}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "array not found: nobody");
}

// Chunk 0 covers two elements, but write_chunk_raw accepts any element count; the mismatch only
// shows on read.
TEST_F(Fixture, ChunkWhoseSizeDoesNotFitItsBox) {
  ArrayFile f = create();
  ASSERT_TRUE(f.define_array<int32_t>("a", {}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({1})));
  auto few = f.read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(few);
  EXPECT_NE(few.error().to_string().find("out of bounds indexing"), std::string::npos);
  // This write replaces the one-element chunk, so the read below fails only for the excess.
  ASSERT_TRUE(f.write_chunk_raw("a", {0}, encode<int32_t>({1, 2, 3})));
  auto many = f.read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().to_string().find("incompatible shapes"), std::string::npos);
  // A region that does not meet the bad chunk reads fine.
  EXPECT_TRUE(f.read_array<int32_t>("a", {2}, {2}));
}

TEST_F(Fixture, NeverWrittenChunksOfText) {
  ArrayFile f = create();
  // Never-written chunks of text read as empty strings, not as the fill "zz".
  ASSERT_TRUE(f.define_array<std::string>("t", {}, {3}, std::vector<uint64_t>{2}, FillValue::String("zz")));
  EXPECT_EQ(read_all<std::string>(f, "t"), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(f.read_chunk<std::string>("t", std::vector<uint32_t>{1}).value(), (std::vector<std::string>{""}));
  // Shape 3 with chunk 2 has chunks 0 and 1, so coordinate 2 lies past the edge and yields no
  // elements.
  EXPECT_TRUE(f.read_chunk<std::string>("t", std::vector<uint32_t>{2}).value().empty());
}

// ---------------------------------------------------------- property test ----

// Random region writes over several committed layers and a pending delta,
// checked against a dense reference over random clipped regions.
template <class T>
T value_for(std::mt19937_64& rng) {
  // Values depend only on the generator, so a seed replays the same writes and queries. Strings
  // are 0 to 4 random lowercase letters.
  if constexpr (std::is_same_v<T, std::string>) {
    std::string s(rng() % 5, 'a');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    return TimestampNs(static_cast<int64_t>(rng()));
  } else {
    // Numeric values are rng() % 1000 - 300 converted to T.
    return static_cast<T>(rng() % 1000) - static_cast<T>(300);
  }
}

// How reads run: pool workers (1: one chunk after another) and block cache
// bytes (0: none; small: reads decode blocks for themselves).
struct ReadSetup {
  // Threads in the pool the reads run on.
  size_t workers;
  // Block cache size; 0 also turns the I/O cache off.
  uint64_t cache_bytes;
};

// How much of the array the writes cover: dense (most chunks, several
// times) or sparse (a few small regions: most cells keep the fill).
struct Coverage {
  // Number of region writes.
  int writes;
  // Upper bound on each write's extent per axis.
  uint64_t max_extent;
};

template <class T>
void run_property_with(uint64_t seed, std::optional<FillValue> fill, uint64_t cache_bytes, Coverage coverage);

template <class T>
void run_property(uint64_t seed, std::optional<FillValue> fill) {
  // One worker against four at the default cache size, then four workers with a 512-byte cache and
  // with no cache at all.
  for (ReadSetup setup : {ReadSetup{1, file::kDefaultBlockCacheBytes}, ReadSetup{4, file::kDefaultBlockCacheBytes},
                          ReadSetup{4, 512}, ReadSetup{4, 0}}) {
    // Dense: 12 writes of up to 9 per axis. Sparse: 3 writes of up to 2 per axis.
    for (Coverage coverage : {Coverage{12, 9}, Coverage{3, 2}}) {
      SCOPED_TRACE("workers " + std::to_string(setup.workers) + ", cache " + std::to_string(setup.cache_bytes) +
                   ", writes " + std::to_string(coverage.writes));
      // Each combination gets its own pool of setup.workers threads, built and torn down within
      // the loop body.
      platform::ThreadPool pool(setup.workers);
      platform::ScopedGlobalPool scoped(pool, setup.workers);
      run_property_with<T>(seed, fill, setup.cache_bytes, coverage);
    }
  }
}

template <class T>
void run_property_with(uint64_t seed, std::optional<FillValue> fill, uint64_t cache_bytes, Coverage coverage) {
  auto store = InMemory::create();
  auto cfg = config();
  cfg.block_cache_bytes = cache_bytes;
  // The I/O cache keeps its default unless the block cache is off.
  cfg.io_cache_bytes = cache_bytes == 0 ? 0 : cfg.io_cache_bytes;
  auto made = ArrayFile::create(store, kBase, cfg);
  ASSERT_TRUE(made);
  ArrayFile f = std::move(*made);
  std::mt19937_64 rng(seed);
  // Chunks 3 x 4 x 2 over 7 x 9 x 5 give a 3 x 3 x 3 grid whose last chunk on each axis is clipped
  // to 1.
  const std::vector<uint64_t> shape{7, 9, 5};
  const std::vector<uint64_t> chunk{3, 4, 2};
  ASSERT_TRUE(f.define_array<T>("v", {}, shape, chunk, fill));
  // The row-major reference starts as what a never-written cell reads as for this fill.
  std::vector<T> ref(7 * 9 * 5, array::fill_element<T>(fill));
  EXPECT_EQ(read_all<T>(f, "v"), ref);  // nothing written: the fill only

  for (int step = 0; step < coverage.writes; ++step) {
    std::vector<uint64_t> start(3), ext(3);
    for (size_t d = 0; d < 3; ++d) {
      start[d] = rng() % shape[d];
      // Writes never cross the array end: with shape 7, start 5 and bound 9, the extent is 1 or 2.
      ext[d] = 1 + rng() % std::min(shape[d] - start[d], coverage.max_extent);
    }
    std::vector<T> vals(ext[0] * ext[1] * ext[2]);
    for (auto& v : vals) v = value_for<T>(rng);
    write_region<T>(f, "v", start, ext, vals);
    // The reference applies the same values in the same row-major order as the written region.
    size_t k = 0;
    for (uint64_t i = 0; i < ext[0]; ++i)
      for (uint64_t j = 0; j < ext[1]; ++j)
        for (uint64_t l = 0; l < ext[2]; ++l)
          ref[((start[0] + i) * 9 + start[1] + j) * 5 + start[2] + l] = vals[k++];
    // Dense: 2 - 0 flushes after steps 2, 6 and 10, leaving step 11 pending. Sparse: 2 - 1 flushes
    // after step 1, leaving step 2 pending.
    if (step % 4 == 2 - (coverage.writes < 4)) {
      ASSERT_TRUE(f.flush());
    }
  }
  ASSERT_TRUE(f.pending().has_value());  // the last writes stay pending

  for (int q = 0; q < 40; ++q) {
    std::vector<uint64_t> start(3), ext(3);
    for (size_t d = 0; d < 3; ++d) {
      // Queries may start up to two past the end and have zero extents or run past the end, so
      // clipping and empty results are exercised.
      start[d] = rng() % (shape[d] + 2);
      ext[d] = rng() % (shape[d] + 3);
    }
    auto got = f.read_array<T>("v", start, ext);
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<T> want;
    // The expected values are clipped at the shape the same way, so a start past the end expects
    // nothing.
    for (uint64_t i = start[0]; i < std::min(start[0] + ext[0], shape[0]); ++i)
      for (uint64_t j = start[1]; j < std::min(start[1] + ext[1], shape[1]); ++j)
        for (uint64_t l = start[2]; l < std::min(start[2] + ext[2], shape[2]); ++l)
          want.push_back(ref[(i * 9 + j) * 5 + l]);
    EXPECT_EQ((*got)->data(), want) << "query " << q;
  }
}

// Each element type runs with its own seed and fill; Float64 has no fill.
TEST(ReadProperty, Int32) { run_property<int32_t>(1, FillValue::Int(-9)); }
TEST(ReadProperty, Float64) { run_property<double>(2, std::nullopt); }
TEST(ReadProperty, UInt8) { run_property<uint8_t>(3, FillValue::Float(300.0)); }
TEST(ReadProperty, Strings) { run_property<std::string>(4, FillValue::String("x")); }
TEST(ReadProperty, Timestamps) { run_property<TimestampNs>(5, FillValue::Timestamp(42)); }

}  // namespace
