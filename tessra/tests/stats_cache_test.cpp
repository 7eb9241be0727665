// Flush statistics built from chunk partials kept between flushes, checked
// against a recomputation from every stored chunk over random histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <ostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/file.hpp"

namespace os = platform::object_store;
using tessra::file::ArrayFile;
using tessra::file::ArrayFileConfig;
using tessra::layout::FillValue;
using tessra::stats::ArrayStats;
using tessra::stats::StatsFile;

namespace {

constexpr char kBase[] = "arr/data.tq";
constexpr char kStats[] = "arr/data.stats";

struct Env {
  std::shared_ptr<os::ObjectStore> store = os::InMemory::create();
  std::shared_ptr<tessra::delta::cache::DeltaCache> cache = tessra::delta::cache::DeltaCache::create(1 << 20, 1 << 20);

  ArrayFileConfig config() const {
    ArrayFileConfig c;
    c.codec = std::make_shared<tessra::codec::ZstdCodec>(1);
    c.block_size = 48;  // a few chunks per block
    c.shared_cache = cache;
    return c;
  }
  ArrayFile create() {
    auto f = ArrayFile::create(store, kBase, config());
    EXPECT_TRUE(f) << f.error().to_string();
    return std::move(*f);
  }
  ArrayFile open() {
    auto f = ArrayFile::open(store, kBase, config());
    EXPECT_TRUE(f) << f.error().to_string();
    return std::move(*f);
  }
  std::vector<uint8_t> sidecar() const {
    auto b = store->get(*os::ObjectPath::parse(kStats));
    if (!b) return {};
    return std::vector<uint8_t>(b->data(), b->data() + b->size());
  }
};

// The statistics of `name` the plain way: every chunk of the schema read
// through resolve_raw_chunk and scanned, in schema order, stamped with the
// newest layer holding its record.
ArrayStats reference_stats(const ArrayFile& f, const std::string& name) {
  auto schema = f.get_chunked_schema(name);
  EXPECT_TRUE(schema);
  const auto* meta = f.resolve_array_meta(name);
  ArrayStats s;
  s.name = name;
  uint64_t written = 0;
  for (const auto& c : schema->chunks) {
    auto bytes = f.resolve_raw_chunk(name, c);
    EXPECT_TRUE(bytes);
    if (!*bytes) continue;
    auto p = tessra::stats::compute_chunk_partial((*bytes)->span(), schema->dtype, meta->fill_value);
    const uint64_t non_null = p.row_count - std::min(p.null_count, p.row_count);
    written = UINT64_MAX - written < non_null ? UINT64_MAX : written + non_null;
    tessra::stats::merge_partial(s, std::move(p));
  }
  uint64_t rows = 1;
  for (uint32_t e : schema->shape) rows *= e;
  s.row_count = rows;
  s.stamp = f.record_stamp(name);
  s.null_count = rows - std::min(rows, written);
  return s;
}

// One element type: how to define it and how to make random chunks of it,
// with values that meet the edge cases of its order (NaNs of both signs and
// several payloads, -0.0 and +0.0, the fill itself).
struct TypeCase {
  std::string label;
  tessra::dtype::DType dtype;
  std::vector<std::optional<FillValue>> fills;
  std::function<std::vector<uint8_t>(std::mt19937&, size_t)> chunk;
};

void PrintTo(const TypeCase& tc, std::ostream* os) { *os << tc.label; }

template <class T>
std::vector<uint8_t> encode(const std::vector<T>& v) {
  auto b = tessra::array::ArrayElement<T>::encode_chunk(v);
  EXPECT_TRUE(b);
  return *b;
}

template <class F, class U>
std::function<std::vector<uint8_t>(std::mt19937&, size_t)> float_chunks() {
  return [](std::mt19937& rng, size_t n) {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    const std::vector<F> pool{nan, -nan, std::bit_cast<F>(std::bit_cast<U>(nan) | 1), -0.0, 0.0, -1, 2,
                              std::numeric_limits<F>::infinity(), -std::numeric_limits<F>::infinity(), 5};
    std::vector<F> v(n);
    for (auto& x : v) x = pool[rng() % pool.size()];
    return encode(v);
  };
}

std::vector<TypeCase> type_cases() {
  using tessra::dtype::DType;
  using tessra::dtype::Tag;
  std::vector<TypeCase> out;
  out.push_back({"float32", DType(Tag::Float32),
                 {std::nullopt, FillValue::Float(-1), FillValue::Float(std::nan("")), FillValue::Float(-0.0)},
                 float_chunks<float, uint32_t>()});
  out.push_back({"float64", DType(Tag::Float64), {std::nullopt, FillValue::Float(0.0), FillValue::Float(std::nan(""))},
                 float_chunks<double, uint64_t>()});
  out.push_back({"int16", DType(Tag::Int16), {std::nullopt, FillValue::Int(3)}, [](std::mt19937& rng, size_t n) {
                   std::vector<int16_t> v(n);
                   for (auto& x : v) x = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
                   return encode(v);
                 }});
  out.push_back({"uint64", DType(Tag::UInt64), {std::nullopt, FillValue::UInt(7)}, [](std::mt19937& rng, size_t n) {
                   std::vector<uint64_t> v(n);
                   for (auto& x : v) x = rng() % 3 == 0 ? UINT64_MAX - rng() % 3 : rng() % 9;
                   return encode(v);
                 }});
  out.push_back({"string", DType(Tag::String), {std::nullopt, FillValue::String(""), FillValue::String("b")},
                 [](std::mt19937& rng, size_t n) {
                   std::vector<std::string> v(n);
                   for (auto& x : v) x = std::string(rng() % 3, static_cast<char>('a' + rng() % 3));
                   return encode(v);
                 }});
  return out;
}

class FlushStatsProperty : public testing::TestWithParam<TypeCase> {};

// Random define / write / flush / delete / redefine / compact / reopen
// histories: after every flush the handle's statistics and the sidecar bytes
// are those of a recomputation over every chunk, upserted as flush does.
TEST_P(FlushStatsProperty, MatchesRecomputation) {
  const TypeCase& tc = GetParam();
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Env env;
    ArrayFile f = env.create();
    StatsFile expected;
    const std::vector<std::string> names{"a", "b"};
    auto live = [&](const std::string& n) { return f.resolve_array_meta(n) != nullptr; };
    auto define = [&](const std::string& n) {
      auto r = f.define_array_dtype(n, tc.dtype, {}, {6, 5}, std::vector<uint64_t>{2, 2},
                                    tc.fills[rng() % tc.fills.size()]);
      ASSERT_TRUE(r) << r.error().to_string();
    };
    auto check = [&](const char* after) {
      SCOPED_TRACE(after);
      ASSERT_TRUE(f.stats());
      EXPECT_EQ(*f.stats(), expected);
      EXPECT_EQ(env.sidecar(), *f.stats()->serialize());
    };
    auto flush = [&] {
      std::vector<std::string> touched;
      if (f.pending()) {
        for (const auto& m : f.pending()->arrays()) {
          if (!m.deleted) touched.push_back(m.name);
        }
      }
      auto r = f.flush();
      ASSERT_TRUE(r) << r.error().to_string();
      for (const auto& n : touched) {
        if (live(n)) expected.upsert(reference_stats(f, n));
      }
      check("flush");
    };

    for (const auto& n : names) define(n);
    for (int step = 0; step < 80; ++step) {
      const std::string& n = names[rng() % names.size()];
      const uint32_t op = rng() % 20;
      if (op < 10) {
        if (!live(n)) define(n);
        // Edge chunks hold fewer cells than their box; some hold more.
        const size_t count = 1 + rng() % 5;
        auto r = f.write_chunk_raw(n, {uint32_t(rng() % 3), uint32_t(rng() % 3)}, tc.chunk(rng, count));
        ASSERT_TRUE(r) << r.error().to_string();
      } else if (op < 15) {
        flush();
      } else if (op < 16) {
        if (live(n)) {
          ASSERT_TRUE(f.delete_array(n));
        }
      } else if (op < 17) {
        // Redefined in the same delta: the old chunks are gone.
        if (live(n)) {
          ASSERT_TRUE(f.delete_array(n));
        }
        define(n);
      } else if (op < 18) {
        auto r = f.compact();
        ASSERT_TRUE(r) << r.error().to_string();
        expected = f.stats() ? *f.stats() : StatsFile{};
        // Compaction keeps computing from scratch; the pending delta is not in it.
        if (!f.pending()) {
          for (const auto& a : expected.arrays) EXPECT_EQ(a, reference_stats(f, a.name));
        }
      } else if (op < 19) {
        flush();
        f = env.open();
        expected = f.stats() ? *f.stats() : StatsFile{};
      } else {
        // Every chunk of `n` rewritten: nothing cached may survive.
        if (!live(n)) define(n);
        for (uint32_t y = 0; y < 3; ++y) {
          for (uint32_t x = 0; x < 3; ++x) ASSERT_TRUE(f.write_chunk_raw(n, {y, x}, tc.chunk(rng, 4)));
        }
      }
      if (HasFatalFailure()) return;
    }
    flush();
  }
}

INSTANTIATE_TEST_SUITE_P(Types, FlushStatsProperty, testing::ValuesIn(type_cases()),
                         [](const auto& info) { return info.param.label; });

void write_chunk(ArrayFile& f, std::vector<uint32_t> coords, float v) {
  auto bytes = tessra::array::ArrayElement<float>::encode_chunk(std::vector<float>{v, v + 1, v + 2, v + 3});
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(f.write_chunk_raw("a", std::move(coords), *bytes));
}

// Chunks written through the handle are scanned when written, so their
// flush reads none back; those of earlier flushes come from the kept
// partials, or from those compaction computed for the new base. A reopened
// handle starts with none and reads the chunks it did not write.
TEST(FlushStatsCache, ScansOnlyChunksItDoesNotKnow) {
  Env env;
  ArrayFile f = env.create();
  ASSERT_TRUE(f.define_array<float>("a", {}, {8, 8}, std::vector<uint64_t>{2, 2}, FillValue::Float(-1)));
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) write_chunk(f, {y, x}, float(y * 4 + x));
  }
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(f.partials_scanned(), 0u);

  write_chunk(f, {1, 2}, 100);
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(f.array_stats("a")->max, tessra::stats::StatValue::Float(103));

  // A region write (one whole chunk, one merged with its stored cells).
  const std::vector<float> cells{-7, -1, 200, 5, 6, 7};
  ASSERT_TRUE(f.write_array<float>("a", {4, 3}, platform::NdView<float>{cells.data(), {2, 3}}));
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(*f.array_stats("a"), reference_stats(f, "a"));

  // A flush that only defines another array scans nothing of "a".
  ASSERT_TRUE(f.define_array<float>("b", {}, {2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(f.flush());

  ASSERT_TRUE(f.compact());
  write_chunk(f, {0, 0}, -50);
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(f.partials_scanned(), 0u);
  EXPECT_EQ(f.array_stats("a")->min, tessra::stats::StatValue::Float(-50));
  EXPECT_EQ(*f.array_stats("a"), reference_stats(f, "a"));

  ArrayFile g = env.open();
  write_chunk(g, {3, 3}, 7);
  ASSERT_TRUE(g.flush());
  EXPECT_EQ(g.partials_scanned(), 15u);
  EXPECT_EQ(*g.array_stats("a"), reference_stats(g, "a"));
}

}  // namespace

namespace {

// The block a flush closed last is in the cache under the new layer, with the
// bytes a read of the layer gives.
TEST(FlushBlockCache, KeepsTheLastBlockOfTheNewLayer) {
  Env env;
  ArrayFile f = env.create();
  ASSERT_TRUE(f.define_array<float>("a", {}, {8, 8}, std::vector<uint64_t>{2, 2}, std::nullopt));
  for (uint32_t x = 0; x < 4; ++x) write_chunk(f, {0, x}, float(x));
  ASSERT_TRUE(f.flush());
  const auto& layer = f.layers().back();
  const auto& last = layer.footer().blocks.back();
  const tessra::delta::cache::CacheKeyView key{layer.path(), last.block_id};
  ASSERT_TRUE(f.cache()->block_cache().contains(key));
  auto cached = f.cache()->block_cache().get(key);
  ASSERT_TRUE(cached);
  f.cache()->invalidate_path(layer.path());
  auto read = layer.read_block(last, last.raw_len, false);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(std::ranges::equal(cached->span(), read->span()));
  auto chunk = f.read_chunk<float>("a", std::vector<uint32_t>{0, 3});
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, (std::vector<float>{3, 4, 5, 6}));
}

}  // namespace
