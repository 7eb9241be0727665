#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "platform/src/object_store.hpp"
#include "platform/testing/forwarding_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/file.hpp"

namespace os = platform::object_store;
namespace fs = std::filesystem;
using tessra::error::Error;
using tessra::file::ArrayFile;
using tessra::file::ArrayFileConfig;
using tessra::layout::FillValue;
using tessra::stats::ArrayStats;
using tessra::stats::StatValue;

namespace {

constexpr char kBase[] = "arr/data.tq";

os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

using platform::testing::TempDir;

// A store behind a fault-injecting wrapper, and one block cache shared by
// every handle opened on it (so stale cache entries would show).
struct Env {
  explicit Env(std::shared_ptr<os::ObjectStore> inner_store = os::InMemory::create(),
               tessra::codec::CodecPtr codec_ = std::make_shared<tessra::codec::ZstdCodec>(1))
      : inner(std::move(inner_store)), store(std::make_shared<os::FaultInjectingStore>(inner)),
        codec(std::move(codec_)) {}

  ArrayFileConfig config() const {
    ArrayFileConfig c;
    c.codec = codec;
    c.block_size = 40;  // a few chunks per block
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
  bool exists(std::string_view path) const { return inner->head(P(path)).has_value(); }
  std::vector<uint8_t> bytes(std::string_view path) const {
    auto b = inner->get(P(path));
    if (!b) return {};
    return std::vector<uint8_t>(b->data(), b->data() + b->size());
  }
  void put(std::string_view path, std::string_view content) const {
    ASSERT_TRUE(inner->put(P(path), platform::Bytes::copy_from(content)));
  }
  void remove(std::string_view path) const { ASSERT_TRUE(inner->delete_object(P(path))); }
  std::vector<std::string> objects() const {
    std::vector<std::string> out;
    auto listed = inner->list(P("arr"));
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& m : *listed) out.push_back(m.location.as_string());
    return out;
  }

  std::shared_ptr<os::ObjectStore> inner;
  std::shared_ptr<os::FaultInjectingStore> store;
  std::shared_ptr<tessra::delta::cache::DeltaCache> cache = tessra::delta::cache::DeltaCache::create(1 << 20, 1 << 20);
  tessra::codec::CodecPtr codec;
};

// A 4 x 4 float array in 2 x 2 chunks with fill -1.
void define(ArrayFile& f, const std::string& name) {
  auto r = f.define_array<float>(name, {"y", "x"}, {4, 4}, std::vector<uint64_t>{2, 2}, FillValue::Float(-1));
  ASSERT_TRUE(r) << r.error().to_string();
}

void write(ArrayFile& f, const std::string& name, std::vector<uint32_t> coords, std::vector<float> values) {
  auto bytes = tessra::array::ArrayElement<float>::encode_chunk(values);
  ASSERT_TRUE(bytes);
  auto r = f.write_chunk_raw(name, std::move(coords), *bytes);
  ASSERT_TRUE(r) << r.error().to_string();
}

void write(ArrayFile& f, const std::string& name, std::vector<uint32_t> coords, float base) {
  write(f, name, std::move(coords), std::vector<float>{base, base + 1, base + 2, base + 3});
}

void flush(ArrayFile& f) {
  auto r = f.flush();
  ASSERT_TRUE(r) << r.error().to_string();
}

// Every live array of a handle, read whole.
using Snapshot = std::map<std::string, std::vector<float>>;

Snapshot snapshot(const ArrayFile& f) {
  Snapshot out;
  for (const auto& m : f.list_arrays()) {
    auto r = f.read_array<float>(m.name, {}, {});
    EXPECT_TRUE(r) << m.name << ": " << r.error().to_string();
    if (r) out[m.name] = (*r)->to_vec();
  }
  return out;
}

std::string show(const Snapshot& s) {
  std::string out;
  for (const auto& [k, v] : s) {
    out += k + ":";
    for (float x : v) out += " " + std::to_string(static_cast<int>(x));
    out += "\n";
  }
  return out;
}

// On a fresh handle, the statistics of every live array are those of its
// data, or none (stale ones, which the next commit recomputes).
void expect_stats_of_data(Env& env, bool allow_none) {
  const ArrayFile g = env.open();
  for (const auto& m : g.list_arrays()) {
    SCOPED_TRACE("statistics of " + m.name);
    const std::vector<std::string> names{m.name};
    auto recomputed = g.compute_stats_for(names);
    ASSERT_TRUE(recomputed) << recomputed.error().to_string();
    const ArrayStats* stored = g.array_stats(m.name);
    if (!stored && allow_none) {
      EXPECT_TRUE(g.stats_stale(m.name) || g.stats_recompute_due());
      continue;
    }
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, *recomputed->find(m.name));
  }
}

// ------------------------------------------------------------ round trip ----

enum class StoreKind { Memory, Local };

class RoundTrip : public testing::TestWithParam<StoreKind> {
 protected:
  std::shared_ptr<os::ObjectStore> make_store() {
    if (GetParam() == StoreKind::Memory) return os::InMemory::create();
    auto local = os::LocalFileSystem::open(dir_.path());
    EXPECT_TRUE(local);
    return *local;
  }
  TempDir dir_;
};

TEST_P(RoundTrip, CreateFlushReopen) {
  Env env(make_store());
  {
    ArrayFile f = env.create();
    EXPECT_EQ(f.layers().size(), 1u);
    EXPECT_FALSE(f.stats());
    EXPECT_FALSE(f.pending());
    EXPECT_TRUE(f.flush());  // nothing pending: nothing written
    EXPECT_EQ(env.objects(), std::vector<std::string>{kBase});

    define(f, "a");
    write(f, "a", {0, 0}, std::vector<float>{1, 2, 3, -1});
    flush(f);
    EXPECT_TRUE(env.exists("arr/data.1.tq"));
    EXPECT_TRUE(env.exists("arr/data.stats"));
    EXPECT_FALSE(f.pending());
    ASSERT_EQ(f.layers().size(), 2u);
    EXPECT_EQ(f.layers()[1].footer().delta_id, 1u);
    EXPECT_EQ(f.layers()[1].footer().base_path, kBase);

    write(f, "a", {1, 1}, 5);
    define(f, "b");
    write(f, "b", {0, 1}, 10);
    flush(f);
    EXPECT_TRUE(env.exists("arr/data.2.tq"));
    ASSERT_EQ(f.layers().size(), 3u);

    // Row count covers the whole shape; unwritten cells and fill cells are null.
    const ArrayStats* a = f.array_stats("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->row_count, 16u);
    EXPECT_EQ(a->null_count, 16u - 7u);
    EXPECT_EQ(a->min, StatValue::Float(1));
    EXPECT_EQ(a->max, StatValue::Float(8));
    const ArrayStats* b = f.array_stats("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->null_count, 12u);
  }
  const ArrayFile f = env.open();
  EXPECT_EQ(f.layers().size(), 3u);
  Snapshot s = snapshot(f);
  std::vector<float> a(16, -1);
  a[0] = 1, a[1] = 2, a[4] = 3;
  a[10] = 5, a[11] = 6, a[14] = 7, a[15] = 8;
  EXPECT_EQ(s["a"], a);
  ASSERT_TRUE(f.stats());
  EXPECT_EQ(f.stats()->arrays.size(), 2u);
  EXPECT_EQ(f.array_stats("a")->null_count, 9u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RoundTrip, testing::Values(StoreKind::Memory, StoreKind::Local),
                         [](const auto& info) { return info.param == StoreKind::Memory ? "InMemory" : "Local"; });

// ------------------------------------------------------------- numbering ----

TEST(Numbering, NextSidecarFollowsTheHighestFound) {
  Env env;
  {
    ArrayFile f = env.create();
    define(f, "a");
    for (int i = 0; i < 3; ++i) {
      write(f, "a", {0, 0}, float(i));
      flush(f);
    }
  }
  {
    ArrayFile f = env.open();
    EXPECT_EQ(f.layers().size(), 4u);
    write(f, "a", {0, 1}, 9);
    flush(f);
    EXPECT_TRUE(env.exists("arr/data.4.tq"));
    EXPECT_EQ(f.layers().back().footer().delta_id, 4u);
  }
  // A gap: sidecar 2 vanished. The next commit must not overwrite sidecar 4.
  env.remove("arr/data.2.tq");
  const std::vector<uint8_t> four = env.bytes("arr/data.4.tq");
  ArrayFile f = env.open();
  EXPECT_EQ(f.layers().size(), 4u);
  write(f, "a", {1, 0}, 20);
  flush(f);
  EXPECT_EQ(env.bytes("arr/data.4.tq"), four);
  EXPECT_TRUE(env.exists("arr/data.5.tq"));
  EXPECT_EQ(snapshot(env.open()), snapshot(f));
}

// ---------------------------------------------------------- statistics ----

// Arrays "a" (values from 1) and "b" (values from 100), written and flushed
// by a handle closed again.
void flush_two_arrays(Env& env) {
  ArrayFile f = env.create();
  define(f, "a");
  define(f, "b");
  write(f, "a", {0, 0}, 1);
  write(f, "b", {0, 0}, 100);
  flush(f);
}

// A statistics sidecar that cannot be trusted is damaged: the next commit
// recomputes every array, not only those of its delta.
struct DamageCase {
  const char* name;
  void (*damage)(Env& env);
};

// The stored statistics with `edit` applied to the entry of "b".
void rewrite_b(Env& env, void (*edit)(ArrayStats&)) {
  auto stored = tessra::stats::StatsFile::deserialize(env.bytes("arr/data.stats"));
  ASSERT_TRUE(stored);
  for (ArrayStats& s : stored->arrays) {
    if (s.name == "b") edit(s);
  }
  auto bytes = stored->serialize();
  ASSERT_TRUE(bytes);
  env.put("arr/data.stats", std::string(bytes->begin(), bytes->end()));
}

class DamagedSidecar : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedSidecar, NextCommitRecomputesEveryArray) {
  Env env;
  flush_two_arrays(env);
  const ArrayStats b = *env.open().array_stats("b");
  GetParam().damage(env);
  ArrayFile f = env.open();
  EXPECT_TRUE(f.stats_recompute_due());
  write(f, "a", {1, 1}, 50);
  flush(f);
  EXPECT_FALSE(f.stats_recompute_due());
  ASSERT_NE(f.array_stats("b"), nullptr);
  EXPECT_EQ(*f.array_stats("b"), b);
  EXPECT_EQ(f.array_stats("a")->max, StatValue::Float(53));
  const ArrayFile g = env.open();
  EXPECT_EQ(g.stats(), f.stats());
  EXPECT_FALSE(g.stats_recompute_due());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedSidecar,
    testing::Values(
        DamageCase{"Unreadable", [](Env& env) { env.put("arr/data.stats", "not a statistics sidecar at all"); }},
        DamageCase{"MissingBesideLayers", [](Env& env) { env.remove("arr/data.stats"); }},
        DamageCase{"RowCountOffTheShape", [](Env& env) { rewrite_b(env, [](ArrayStats& s) { s.row_count = 15; }); }},
        DamageCase{"MoreNullsThanRows", [](Env& env) { rewrite_b(env, [](ArrayStats& s) { s.null_count = 17; }); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that never committed an array has no statistics sidecar, and that
// is no damage; nor are statistics of a deleted array, whatever they hold.
TEST(Statistics, SoundWithoutSidecarOrWithEntriesOfDeletedArrays) {
  Env env;
  { ArrayFile f = env.create(); }
  EXPECT_FALSE(env.open().stats_recompute_due());
  env.remove(kBase);  // create makes a base only where there is none
  flush_two_arrays(env);
  {
    ArrayFile f = env.open();
    EXPECT_FALSE(f.stats_recompute_due());
    ASSERT_TRUE(f.delete_array("b"));
    flush(f);
  }
  rewrite_b(env, [](ArrayStats& s) { s.row_count = 3; });
  EXPECT_FALSE(env.open().stats_recompute_due());
}

// A stored chunk that cannot be read fails the flush whose statistics need
// it, once: the delta is committed all the same, the next flush has nothing
// left to commit for the file, and a later commit recomputes every array.
TEST(Statistics, UnreadableStoredChunkFailsOneFlushOnly) {
  Env env;
  flush_two_arrays(env);
  std::vector<uint8_t> one = env.bytes("arr/data.1.tq");
  for (size_t i = 0; i < 8; ++i) one[i] = 0;  // the first block's frame
  env.put("arr/data.1.tq", std::string(one.begin(), one.end()));
  env.cache->invalidate_path("arr/data.1.tq");
  ArrayFile f = env.open();
  write(f, "a", {1, 1}, 50);
  ASSERT_FALSE(f.flush());
  EXPECT_FALSE(f.pending());
  EXPECT_TRUE(env.exists("arr/data.2.tq"));
  flush(f);
  EXPECT_FALSE(env.exists("arr/data.3.tq"));
  write(f, "b", {1, 1}, 200);
  EXPECT_FALSE(f.flush());  // "a" is recomputed as well, and still fails
  EXPECT_FALSE(f.pending());
  flush(f);
  const ArrayFile g = env.open();
  EXPECT_EQ(g.layers().size(), 4u);
  auto b = g.read_array<float>("b", {2, 2}, {2, 2});
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ((*b)->to_vec(), (std::vector<float>{200, 201, 202, 203}));
}

TEST(Statistics, CountsSaturate) {
  Env env;
  ArrayFile f = env.create();
  // 2^32 - 1 cubed cells overflows 64 bits: the row count saturates.
  const uint64_t big = UINT32_MAX;
  ASSERT_TRUE(f.define_array<float>("big", {}, {big, big, big}, std::vector<uint64_t>{1, 1, 1}, std::nullopt));
  write(f, "big", {0, 0, 0}, std::vector<float>{7});
  // A chunk holding more elements than the array has cells: no null wraps.
  ASSERT_TRUE(f.define_array<float>("small", {}, {2}, std::vector<uint64_t>{2}, std::nullopt));
  write(f, "small", {0}, std::vector<float>{1, 2, 3, 4});
  const std::vector<std::string> names{"big", "small"};
  auto s = f.compute_stats_for(names);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->find("big")->row_count, UINT64_MAX);
  EXPECT_EQ(s->find("big")->null_count, UINT64_MAX - 1);
  EXPECT_EQ(s->find("small")->row_count, 2u);
  EXPECT_EQ(s->find("small")->null_count, 0u);
}

// ------------------------------------------------ missing base, create ----

TEST(MissingBase, SidecarsWithoutBaseAreRefused) {
  Env env;
  {
    ArrayFile f = env.create();
    define(f, "a");
    write(f, "a", {0, 0}, 1);
    flush(f);
  }
  env.remove(kBase);
  auto opened = ArrayFile::open(env.store, kBase, env.config());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Error::Kind::Storage);
  EXPECT_NE(opened.error().text().find("missing"), std::string::npos) << opened.error().text();
  auto created = ArrayFile::create(env.store, kBase, env.config());
  ASSERT_FALSE(created);
  EXPECT_FALSE(env.exists(kBase));
  EXPECT_TRUE(env.exists("arr/data.1.tq"));
}

TEST(MissingBase, NothingThereOpensAsErrorAndCreates) {
  Env env;
  auto opened = ArrayFile::open(env.store, kBase, env.config());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Error::Kind::Storage);
  ArrayFile f = env.create();
  EXPECT_EQ(f.layers().size(), 1u);
}

// ------------------------------------------------------------ compaction ----

// A compacted base (holding blocks) plus sidecars holding overwrites, a
// deletion, a deletion followed by a new definition, and an array deleted for
// good.
ArrayFile build_history(Env& env) {
  ArrayFile f = env.create();
  define(f, "a");
  define(f, "b");
  define(f, "c");
  write(f, "a", {0, 0}, 1);
  write(f, "a", {0, 1}, 10);
  write(f, "b", {1, 1}, 20);
  write(f, "c", {0, 0}, 30);
  define(f, "e");
  write(f, "e", {0, 0}, 15);  // never touched again: read from the base
  flush(f);
  EXPECT_TRUE(f.compact());
  EXPECT_EQ(f.layers()[0].footer().blocks.size(), 2u);
  write(f, "a", {0, 0}, 40);
  EXPECT_TRUE(f.delete_array("b"));
  flush(f);
  define(f, "b");
  write(f, "b", {1, 0}, 50);
  write(f, "a", {1, 1}, 60);
  flush(f);
  EXPECT_TRUE(f.delete_array("c"));
  write(f, "a", {0, 1}, 70);
  flush(f);
  return f;
}

TEST(Compaction, ReadsStayTheSameAndSidecarsGo) {
  Env env(os::InMemory::create(), std::make_shared<tessra::codec::NoCompression>());
  ArrayFile f = build_history(env);
  const Snapshot before = snapshot(f);  // warms the shared cache
  EXPECT_EQ(before.count("c"), 0u);
  ASSERT_TRUE(f.compact());
  EXPECT_EQ(f.layers().size(), 1u);
  EXPECT_EQ(env.objects(), (std::vector<std::string>{"arr/data.stats", kBase}));
  EXPECT_EQ(snapshot(f), before);
  const ArrayFile reopened = env.open();
  EXPECT_EQ(snapshot(reopened), before) << show(snapshot(reopened));
  // Deleted arrays leave nothing behind: no record, no statistics.
  const auto& arrays = reopened.layers()[0].footer().arrays;
  ASSERT_EQ(arrays.size(), 3u);
  EXPECT_EQ(arrays[0].name, "a");
  EXPECT_EQ(arrays[1].name, "e");
  EXPECT_EQ(arrays[2].name, "b");
  EXPECT_EQ(arrays[2].layout.chunks.size(), 1u);  // nothing of the deleted b
  EXPECT_EQ(reopened.array_stats("c"), nullptr);
  EXPECT_EQ(reopened.stats(), f.stats());
  EXPECT_EQ(f.array_stats("b")->null_count, 12u);

  // The base records the highest sidecar number (4) and numbering goes on
  // above it; the cache must not serve the old data.1.tq.
  EXPECT_EQ(reopened.layers()[0].footer().delta_id, 4u);
  write(f, "b", {0, 0}, 80);
  flush(f);
  EXPECT_TRUE(env.exists("arr/data.5.tq"));
  EXPECT_EQ(snapshot(env.open()), snapshot(f));
}

TEST(Compaction, PendingDeltaIsKeptAndCommittedAfterwards) {
  Env env;
  ArrayFile f = build_history(env);
  const Snapshot committed = snapshot(f);
  write(f, "a", {0, 0}, 90);   // overwrites a committed chunk
  write(f, "a", {1, 0}, 95);   // a chunk only the pending delta records
  define(f, "d");
  write(f, "d", {0, 0}, 100);
  ASSERT_TRUE(f.delete_array("b"));
  const Snapshot view = snapshot(f);

  ASSERT_TRUE(f.compact());
  EXPECT_TRUE(f.pending());
  EXPECT_EQ(snapshot(f), view);
  // The new base holds the committed state only.
  EXPECT_EQ(snapshot(env.open()), committed);

  flush(f);
  EXPECT_TRUE(env.exists("arr/data.5.tq"));
  EXPECT_EQ(snapshot(f), view);
  const ArrayFile reopened = env.open();
  EXPECT_EQ(snapshot(reopened), view);
  EXPECT_EQ(reopened.array_stats("d")->max, StatValue::Float(103));
}

// ---------------------------------------------- writes before tombstones ----

// A delta that writes, defines, redefines (c: tombstone and definition) and
// deletes (b): flush_live commits all but b's tombstone, which stays pending
// alone and is committed by the next flush. When the sidecar's upload fails,
// every record stays pending as it was; when the statistics' write fails
// after it, the tombstone stays pending all the same.
enum class Failing { Nothing, Sidecar, Statistics };

class FlushLive : public testing::TestWithParam<Failing> {};

TEST_P(FlushLive, CommitsAllButTheTombstones) {
  const Failing failing = GetParam();
  Env env;
  ArrayFile f = env.create();
  for (const char* name : {"a", "b", "c"}) {
    define(f, name);
    write(f, name, {0, 0}, 10);
  }
  flush(f);
  const Snapshot committed = snapshot(f);
  write(f, "a", {0, 0}, 50);
  ASSERT_TRUE(f.delete_array("b"));
  ASSERT_TRUE(f.delete_array("c"));
  define(f, "c");
  write(f, "c", {1, 1}, 70);
  define(f, "d");
  write(f, "d", {0, 1}, 80);
  const Snapshot view = snapshot(f);
  Snapshot landed = view;
  landed["b"] = committed.at("b");

  if (failing == Failing::Sidecar) {
    env.store->reset_counts();
    env.store->fail_on(os::Operation::Put, 1);
    ASSERT_FALSE(f.flush_live());
    EXPECT_EQ(snapshot(f), view);
    EXPECT_EQ(snapshot(env.open()), committed);
    ASSERT_TRUE(f.pending());
    EXPECT_EQ(f.pending()->arrays().size(), 4u);
  }
  if (failing == Failing::Statistics) {
    env.store->reset_counts();
    env.store->fail_on(os::Operation::Put, 2);  // the sidecar is put first, the statistics second
    ASSERT_FALSE(f.flush_live());
  } else {
    auto live = f.flush_live();
    ASSERT_TRUE(live) << live.error().to_string();
  }
  EXPECT_EQ(snapshot(f), view);
  ASSERT_TRUE(f.pending());
  ASSERT_EQ(f.pending()->arrays().size(), 1u);
  EXPECT_EQ(f.pending()->arrays()[0].name, "b");
  EXPECT_TRUE(f.pending()->arrays()[0].deleted);
  EXPECT_EQ(snapshot(env.open()), landed);
  // Only tombstones: nothing to do.
  ASSERT_TRUE(f.flush_live());
  EXPECT_EQ(snapshot(env.open()), landed);

  flush(f);
  EXPECT_FALSE(f.pending());
  const ArrayFile reopened = env.open();
  EXPECT_EQ(snapshot(reopened), view);
  EXPECT_EQ(reopened.array_stats("d")->max, StatValue::Float(83));
}

INSTANTIATE_TEST_SUITE_P(Failures, FlushLive,
                         testing::Values(Failing::Nothing, Failing::Sidecar, Failing::Statistics),
                         [](const auto& info) {
                           switch (info.param) {
                             case Failing::Nothing: return std::string("Nothing");
                             case Failing::Sidecar: return std::string("Sidecar");
                             default: return std::string("Statistics");
                           }
                         });

// ------------------------------------------------------- fault injection ----

enum class Phase { Flush, Compact };

// A handle with committed history and a pending delta; for Compact more
// history, so that there are sidecars to delete.
ArrayFile setup(Env& env, Phase phase) {
  ArrayFile f = phase == Phase::Compact ? build_history(env) : env.create();
  if (phase == Phase::Flush) {
    define(f, "a");
    define(f, "b");
    write(f, "a", {0, 0}, 1);
    write(f, "a", {1, 1}, 5);  // read back from storage by the statistics
    write(f, "b", {1, 1}, 2);
    flush(f);
  }
  write(f, "a", {0, 0}, 200);
  write(f, "a", {1, 0}, 210);
  define(f, "z");
  write(f, "z", {1, 1}, 220);
  EXPECT_TRUE(f.delete_array("b"));
  return f;
}

// Empties the shared cache of the handle's objects, so that the operation's
// chunk reads reach storage, and restarts the call counts.
void cold_start(Env& env, const ArrayFile& f) {
  for (const auto& layer : f.layers()) env.cache->invalidate_path(layer.path());
  env.store->reset_counts();
}

tessra::error::Result<void> run(ArrayFile& f, Phase phase) { return phase == Phase::Flush ? f.flush() : f.compact(); }

// A store of the given kind; a local one lives in `dir`, emptied first.
std::shared_ptr<os::ObjectStore> store_of(StoreKind kind, const TempDir& dir) {
  if (kind == StoreKind::Memory) return os::InMemory::create();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path(), ec);
  auto local = os::LocalFileSystem::open(dir.path());
  EXPECT_TRUE(local);
  return *local;
}

// Every file below `dir` that is not an object (a leftover upload).
std::vector<std::string> stray_files(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().filename().native().starts_with(os::LocalFileSystem::kTempPrefix)) out.push_back(e.path().native());
  }
  return out;
}

class FaultTable : public testing::TestWithParam<std::tuple<Phase, StoreKind>> {
 protected:
  TempDir dir_;
};

// Fails each storage call that the operation makes, one at a time: the
// handle reports the error and keeps every acknowledged change, storage
// reads back as before or after, and a later attempt completes the work.
// A local store takes the write buffer's file as the new object.
TEST_P(FaultTable, EveryStorageCallMayFail) {
  const auto [phase, kind] = GetParam();
  std::vector<std::pair<os::Operation, uint64_t>> calls;
  Snapshot before, view, after;
  {
    Env env(store_of(kind, dir_));
    ArrayFile f = setup(env, phase);
    before = snapshot(env.open());
    view = snapshot(f);
    cold_start(env, f);
    ASSERT_TRUE(run(f, phase));
    for (size_t i = 0; i < os::kOperationCount; ++i) {
      const auto op = static_cast<os::Operation>(i);
      if (uint64_t n = env.store->calls(op)) calls.emplace_back(op, n);
    }
    after = snapshot(env.open());
  }
  ASSERT_FALSE(calls.empty());
  size_t cases = 0;
  for (const auto& [op, count] : calls) {
    for (uint64_t nth = 1; nth <= count; ++nth, ++cases) {
      SCOPED_TRACE(std::string(os::operation_name(op)) + " call " + std::to_string(nth));
      Env env(store_of(kind, dir_));
      ArrayFile f = setup(env, phase);
      const size_t layers = f.layers().size();
      cold_start(env, f);
      env.store->fail_on(op, nth);
      auto r = run(f, phase);
      env.store->clear_faults();
      // A failed deletion of a superseded sidecar does not fail compaction.
      if (phase == Phase::Compact && op == os::Operation::Delete) {
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("injected fault"), std::string::npos) << r.error().to_string();
      }
      // A flush fails before its delta is a layer, which then stays pending,
      // or after (writing the statistics), when the commit stands.
      if (phase == Phase::Flush) {
        EXPECT_NE(f.pending().has_value(), f.layers().size() > layers) << f.layers().size();
      }
      EXPECT_EQ(snapshot(f), view);
      // A flush that committed but did not write its statistics leaves them
      // to the next commit, which has nothing left to do here.
      const bool stats_left = phase == Phase::Flush && !f.pending();

      const Snapshot reread = snapshot(env.open());
      EXPECT_TRUE(reread == before || reread == after) << show(reread);
      expect_stats_of_data(env, true);

      if (phase == Phase::Compact) {
        ASSERT_TRUE(f.compact());
      }
      ASSERT_TRUE(f.flush());
      EXPECT_FALSE(f.pending());
      EXPECT_EQ(snapshot(f), view);
      const ArrayFile g = env.open();
      EXPECT_EQ(snapshot(g), view) << show(snapshot(g));
      EXPECT_EQ(g.stats(), f.stats());
      expect_stats_of_data(env, stats_left);
      if (phase == Phase::Compact) {
        EXPECT_EQ(env.objects(), (std::vector<std::string>{"arr/data.5.tq", "arr/data.stats", kBase}));
      }
      if (kind == StoreKind::Local) {
        EXPECT_EQ(stray_files(dir_), std::vector<std::string>{});
      }
    }
  }
  EXPECT_GE(cases, 5u);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultTable,
                         testing::Combine(testing::Values(Phase::Flush, Phase::Compact),
                                          testing::Values(StoreKind::Memory, StoreKind::Local)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Phase::Flush ? "Flush" : "Compact") +
                                  (std::get<1>(info.param) == StoreKind::Memory ? "InMemory" : "Local");
                         });

// Passes every call through, but answers the put_file or the deletion of
// the armed path with a failure after it was done: a call that went through
// while its answer was lost (a failed sync of the directory, a dropped
// connection).
class LostAnswerStore final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  void arm(std::string path) { armed_ = std::move(path); }

  os::Result<void> delete_object(const os::ObjectPath& p) const override {
    auto r = inner().delete_object(p);
    if (!r || !take(p)) return r;
    return std::unexpected(os::ObjectStoreError::other("deletion answer lost"));
  }
  std::string describe() const override { return "LostAnswerStore"; }
  std::optional<std::filesystem::path> staging_dir(const os::ObjectPath& p) const override {
    return inner().staging_dir(p);
  }
  os::Result<bool> put_file(const os::ObjectPath& p, int fd, uint64_t len, bool synced) const override {
    auto r = inner().put_file(p, fd, len, synced);
    if (!r || !*r || !take(p)) return r;
    return std::unexpected(os::ObjectStoreError::other("publish answer lost"));
  }
  os::Result<std::optional<std::string>> put_file_if(const os::ObjectPath& p, int fd, uint64_t len, bool synced,
                                                     const os::Precondition& cond) const override {
    auto r = inner().put_file_if(p, fd, len, synced, cond);
    if (!r || !*r || !take(p)) return r;
    return std::unexpected(os::ObjectStoreError::other("publish answer lost"));
  }

 private:
  bool take(const os::ObjectPath& p) const {
    if (armed_.empty() || p.as_string() != armed_) return false;
    armed_.clear();
    return true;
  }

  mutable std::string armed_;
};

// A sidecar named although its publish reported a failure is an object like
// any other: the delta stays pending, and the writes that follow go to a
// file of their own, never into the stored sidecar.
TEST(LocalStoreObjects, LostPublishAnswerLeavesTheNamedSidecarAlone) {
  TempDir dir;
  auto lossy = std::make_shared<LostAnswerStore>(store_of(StoreKind::Local, dir));
  Env env(lossy);
  ArrayFile f = env.create();
  define(f, "a");
  write(f, "a", {0, 0}, 1);
  const Snapshot first = snapshot(f);
  lossy->arm("arr/data.1.tq");
  ASSERT_FALSE(f.flush());
  EXPECT_TRUE(f.pending());
  const std::vector<uint8_t> one = env.bytes("arr/data.1.tq");
  ASSERT_FALSE(one.empty());
  // Enough chunks to close blocks into the write buffer's file.
  for (float v = 10; v < 90; v += 10) write(f, "a", {uint32_t(v) / 20 % 2, uint32_t(v) / 10 % 2}, v);
  EXPECT_EQ(env.bytes("arr/data.1.tq"), one);
  // A handle opened now, as after a crash, reads the named sidecar.
  EXPECT_EQ(snapshot(env.open()), first);
  flush(f);
  EXPECT_EQ(env.bytes("arr/data.1.tq"), one);
  EXPECT_EQ(snapshot(env.open()), snapshot(f));
  EXPECT_EQ(stray_files(dir), std::vector<std::string>{});
}

// A superseded sidecar whose deletion went through although it reported a
// failure is no layer of the handle any more: reads and flushes go on from
// the new base, and a later compaction removes every leftover.
TEST(Compaction, LostDeletionAnswerLeavesNoLayerWithoutItsObject) {
  auto lossy = std::make_shared<LostAnswerStore>(os::InMemory::create());
  Env env(lossy);
  ArrayFile f = build_history(env);
  const Snapshot before = snapshot(f);
  lossy->arm("arr/data.1.tq");  // holds the newest a (0, 0)
  ASSERT_TRUE(f.compact());
  EXPECT_FALSE(env.exists("arr/data.1.tq"));
  EXPECT_EQ(snapshot(f), before);
  write(f, "a", {0, 0}, 300);
  flush(f);
  EXPECT_EQ(snapshot(env.open()), snapshot(f));
  ASSERT_TRUE(f.compact());
  EXPECT_EQ(env.objects(), (std::vector<std::string>{"arr/data.stats", kBase}));
  EXPECT_EQ(snapshot(env.open()), snapshot(f));
}

class StoreKinds : public testing::TestWithParam<StoreKind> {
 protected:
  TempDir dir_;
};

// The objects of a flush and a compaction are the same bytes whether the
// write buffer's file becomes the object (local store) or is uploaded.
TEST(LocalStoreObjects, SameBytesAsUploaded) {
  TempDir dir;
  std::map<std::string, std::vector<uint8_t>> by_kind[2];
  for (StoreKind kind : {StoreKind::Memory, StoreKind::Local}) {
    Env env(store_of(kind, dir));
    ArrayFile f = build_history(env);
    auto& out = by_kind[kind == StoreKind::Local];
    for (const std::string& name : env.objects()) out[name] = env.bytes(name);
    write(f, "a", {0, 0}, 7);
    ASSERT_TRUE(f.compact());
    for (const std::string& name : env.objects()) out["compacted " + name] = env.bytes(name);
  }
  EXPECT_EQ(by_kind[0], by_kind[1]);
  EXPECT_GE(by_kind[1].size(), 4u);
  EXPECT_EQ(stray_files(dir), std::vector<std::string>{});
}

// A failed write of the statistics fails the flush once: the sidecar stored
// before it stays a layer and the delta is done (a later flush does not store
// it again), and the next commit recomputes every array's statistics.
TEST_P(StoreKinds, StatisticsWriteFailureCommitsTheDeltaOnce) {
  Env env(store_of(GetParam(), dir_));
  ArrayFile f = env.create();
  define(f, "a");
  define(f, "b");
  write(f, "a", {0, 0}, 1);
  write(f, "b", {0, 0}, 100);
  env.store->reset_counts();
  env.store->fail_on(os::Operation::Put, 2);  // the sidecar is put first, the statistics second
  ASSERT_FALSE(f.flush());
  EXPECT_FALSE(f.pending());
  EXPECT_EQ(f.layers().size(), 2u);
  EXPECT_FALSE(env.exists("arr/data.stats"));
  const std::vector<uint8_t> one = env.bytes("arr/data.1.tq");
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(snapshot(env.open()), snapshot(f));
  flush(f);  // nothing left to commit
  EXPECT_FALSE(env.exists("arr/data.2.tq"));
  write(f, "a", {1, 1}, 9);
  flush(f);
  EXPECT_EQ(env.bytes("arr/data.1.tq"), one);
  ASSERT_EQ(f.layers().size(), 3u);
  EXPECT_EQ(f.layers()[2].footer().arrays.size(), 1u);  // "a" alone
  EXPECT_EQ(f.array_stats("a")->max, StatValue::Float(12));
  ASSERT_NE(f.array_stats("b"), nullptr);
  EXPECT_EQ(f.array_stats("b")->max, StatValue::Float(103));
  const ArrayFile g = env.open();
  EXPECT_EQ(snapshot(g), snapshot(f));
  EXPECT_EQ(g.stats(), f.stats());
  if (GetParam() == StoreKind::Local) {
    EXPECT_EQ(stray_files(dir_), std::vector<std::string>{});
  }
}

// A kill between a commit and its statistics write leaves the statistics of
// the commit before: put back, they read as none (never the older minimum and
// maximum), on every reopen, until the next commit recomputes them.
TEST_P(StoreKinds, StatisticsOfAnEarlierCommitReadAsNone) {
  Env env(store_of(GetParam(), dir_));
  {
    ArrayFile f = env.create();
    define(f, "a");
    define(f, "b");
    write(f, "a", {0, 0}, 1);
    write(f, "b", {0, 0}, 100);
    flush(f);
  }
  const std::vector<uint8_t> earlier = env.bytes("arr/data.stats");
  {
    ArrayFile f = env.open();
    write(f, "a", {1, 1}, 50);
    flush(f);
    EXPECT_EQ(f.array_stats("a")->max, StatValue::Float(53));
  }
  env.put("arr/data.stats", std::string(earlier.begin(), earlier.end()));
  for (int reopen = 0; reopen < 2; ++reopen) {
    const ArrayFile g = env.open();
    EXPECT_EQ(g.array_stats("a"), nullptr);
    EXPECT_TRUE(g.stats_stale("a"));
    EXPECT_TRUE(g.stats_recompute_due());
    // "b" was not changed since: its statistics stand.
    ASSERT_NE(g.array_stats("b"), nullptr);
    EXPECT_EQ(g.array_stats("b")->max, StatValue::Float(103));
  }
  // The next commit of the file, of another array, rewrites them.
  ArrayFile f = env.open();
  write(f, "b", {1, 1}, 200);
  flush(f);
  ASSERT_NE(f.array_stats("a"), nullptr);
  EXPECT_EQ(f.array_stats("a")->max, StatValue::Float(53));
  expect_stats_of_data(env, false);
  EXPECT_EQ(env.open().array_stats("a")->max, StatValue::Float(53));
}

// Statistics written without stamps (by earlier versions) are read and used
// as before, and written back stamped by the next commit.
TEST_P(StoreKinds, UnstampedStatisticsAreUsedAndStampedByTheNextCommit) {
  Env env(store_of(GetParam(), dir_));
  flush_two_arrays(env);
  auto stored = tessra::stats::StatsFile::deserialize(env.bytes("arr/data.stats"));
  ASSERT_TRUE(stored);
  for (ArrayStats& s : stored->arrays) s.stamp.reset();
  auto bytes = stored->serialize();
  ASSERT_TRUE(bytes);
  env.put("arr/data.stats", std::string(bytes->begin(), bytes->end()));
  {
    const ArrayFile g = env.open();
    EXPECT_FALSE(g.stats_recompute_due());
    ASSERT_NE(g.array_stats("b"), nullptr);
    EXPECT_EQ(g.array_stats("b")->max, StatValue::Float(103));
  }
  ArrayFile f = env.open();
  write(f, "a", {1, 1}, 50);
  flush(f);
  auto again = tessra::stats::StatsFile::deserialize(env.bytes("arr/data.stats"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("a")->stamp, std::optional<uint32_t>(2));
  EXPECT_EQ(again->find("b")->stamp, std::optional<uint32_t>(1));
  expect_stats_of_data(env, false);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreKinds, testing::Values(StoreKind::Memory, StoreKind::Local),
                         [](const auto& info) { return info.param == StoreKind::Memory ? "InMemory" : "Local"; });

// Appends whose statistics follow from known partials have their statistics
// file written ahead and named after the delta. A failed delta or statistics
// write leaves the stored statistics as they were and no file behind; the
// next flush stores them.
class StagedStatistics : public testing::TestWithParam<uint64_t> {
 protected:
  TempDir dir_;
};

TEST_P(StagedStatistics, AreNamedOnlyAfterTheDelta) {
  const uint64_t failing_put = GetParam();  // 0: none; 1: the sidecar; 2: the statistics
  Env env(store_of(StoreKind::Local, dir_));
  ArrayFile f = env.create();
  auto defined = f.define_array<float>("a", {"t", "x"}, {4, 4}, std::vector<uint64_t>{1, 4}, FillValue::Float(-1));
  ASSERT_TRUE(defined) << defined.error().to_string();
  auto append = [&](uint64_t t, float v) {
    std::vector<float> row{v, v + 1, v - 1, -1};
    auto r = f.write_array<float>("a", {t, 0}, platform::NdView<float>{row.data(), {1, 4}});
    ASSERT_TRUE(r) << r.error().to_string();
  };
  append(0, 1);
  flush(f);
  append(1, 5);
  flush(f);
  const std::vector<uint8_t> stored = env.bytes("arr/data.stats");
  const uint64_t staged = f.stats_staged();

  append(2, 9);
  env.store->reset_counts();
  env.store->fail_on(os::Operation::Put, failing_put);
  auto r = f.flush();
  env.store->clear_faults();
  EXPECT_EQ(r.has_value(), failing_put == 0);
  EXPECT_EQ(stray_files(dir_), std::vector<std::string>{});
  if (failing_put != 0) {
    EXPECT_EQ(env.bytes("arr/data.stats"), stored);
    EXPECT_EQ(env.exists("arr/data.3.tq"), failing_put == 2);
    // A failed sidecar leaves the delta pending; a failed statistics write
    // leaves it committed, and the next commit recomputes the statistics.
    EXPECT_EQ(f.pending().has_value(), failing_put == 1);
    if (failing_put == 2) append(3, 20);
    flush(f);
  }
  if (failing_put == 2) {
    EXPECT_EQ(f.stats_staged(), staged);
    EXPECT_EQ(f.array_stats("a")->max, StatValue::Float(21));
    EXPECT_EQ(f.array_stats("a")->null_count, 16u - 12u);
  } else {
    EXPECT_EQ(f.stats_staged(), staged + 1);
    EXPECT_EQ(f.array_stats("a")->max, StatValue::Float(10));
    EXPECT_EQ(f.array_stats("a")->null_count, 16u - 9u);
  }
  const auto fresh = f.compute_stats_for(std::vector<std::string>{"a"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, *f.stats());
  EXPECT_EQ(env.bytes("arr/data.stats"), *f.stats()->serialize());
  const ArrayFile g = env.open();
  EXPECT_EQ(g.stats(), f.stats());
  EXPECT_EQ(snapshot(g), snapshot(f));
  EXPECT_EQ(stray_files(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FailingPut, StagedStatistics, testing::Values(0u, 1u, 2u));

TEST(FaultTable, ReopenFailureLeavesNoReusedNumber) {
  Env env;
  ArrayFile f = env.create();
  define(f, "a");
  write(f, "a", {0, 0}, 1);
  env.store->reset_counts();
  // The reopen of the uploaded sidecar: its trailer is the first ranged read
  // (heads come before it: a sidecar is written only where there is none).
  env.store->fail_on(os::Operation::GetRange, 1);
  ASSERT_FALSE(f.flush());
  EXPECT_TRUE(env.exists("arr/data.1.tq"));
  EXPECT_EQ(f.layers().size(), 1u);
  write(f, "a", {1, 1}, 5);
  const std::vector<uint8_t> one = env.bytes("arr/data.1.tq");
  flush(f);
  EXPECT_EQ(env.bytes("arr/data.1.tq"), one);
  EXPECT_TRUE(env.exists("arr/data.2.tq"));
  EXPECT_EQ(snapshot(env.open()), snapshot(f));
  // Compaction removes the orphaned sidecar as well.
  ASSERT_TRUE(f.compact());
  EXPECT_EQ(env.objects(), (std::vector<std::string>{"arr/data.stats", kBase}));
}

}  // namespace

namespace {

// An empty file held in memory: nothing reaches the store or its shared
// cache, and a base missing beside sidecars is refused as create refuses it.
TEST(EmptyInMemory, WritesNothingAndRefusesOrphanedSidecars) {
  Env env;
  auto f = ArrayFile::empty(env.store, kBase, env.config());
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_TRUE(f->list_arrays().empty());
  EXPECT_FALSE(f->get_array("a").has_value());
  EXPECT_EQ(f->cache(), nullptr);
  EXPECT_TRUE(env.objects().empty());

  {
    ArrayFile made = env.create();
    define(made, "a");
    flush(made);
  }
  env.remove(kBase);
  auto refused = ArrayFile::empty(env.store, kBase, env.config());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("delta sidecars lie beside it"), std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(env.exists(kBase));
}

}  // namespace
