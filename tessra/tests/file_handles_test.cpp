// Several ArrayFile handles on one store: commits and compactions of one
// handle that another did not see, interleaved by a store hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/testing/hooked_store.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/file.hpp"
#include "tessra/src/footer.hpp"

namespace os = platform::object_store;
using tessra::file::ArrayFile;
using tessra::file::ArrayFileConfig;
using tessra::layout::FillValue;

namespace {

constexpr char kBase[] = "arr/data.tq";
constexpr char kStats[] = "arr/data.stats";

os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

using platform::testing::HookedStore;

enum class StoreKind { Memory, Local };

// 4 x 4 float arrays in 2 x 2 chunks with fill -1, as storage should read
// back: acknowledged commits only, in the order they were acknowledged.
using Snapshot = std::map<std::string, std::vector<float>>;

struct Write {
  std::string name;
  uint32_t y, x;
  float base;
};

void apply(Snapshot& s, const Write& w) {
  auto& cells = s.try_emplace(w.name, std::vector<float>(16, -1)).first->second;
  for (uint32_t i = 0; i < 4; ++i) cells[(w.y * 2 + i / 2) * 4 + w.x * 2 + i % 2] = w.base + float(i);
}

// A handle with the writes it has not committed yet.
struct Handle {
  ArrayFile f;
  std::vector<Write> pending;

  void define(const std::string& name) {
    auto r = f.define_array<float>(name, {"y", "x"}, {4, 4}, std::vector<uint64_t>{2, 2}, FillValue::Float(-1));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void write(Write w) {
    auto bytes = tessra::array::ArrayElement<float>::encode_chunk(
        std::vector<float>{w.base, w.base + 1, w.base + 2, w.base + 3});
    ASSERT_TRUE(bytes);
    auto r = f.write_chunk_raw(w.name, {w.y, w.x}, *bytes);
    ASSERT_TRUE(r) << r.error().to_string();
    pending.push_back(std::move(w));
  }
  // Flushes; on success the writes count as acknowledged in `acked`. A
  // refusal must be a conflict that keeps the writes pending.
  bool flush(Snapshot& acked) {
    auto r = f.flush();
    if (!r) {
      EXPECT_TRUE(r.error().is_conflict()) << r.error().to_string();
      EXPECT_TRUE(f.pending());
      return false;
    }
    for (const Write& w : pending) apply(acked, w);
    pending.clear();
    return true;
  }
};

// Handles on one store of a kind (a local one in `dir`), behind a hook.
class Env {
 public:
  Env(StoreKind kind, const platform::testing::TempDir& dir) {
    if (kind == StoreKind::Memory) {
      inner_ = os::InMemory::create();
    } else {
      auto local = os::LocalFileSystem::open(dir.path());
      EXPECT_TRUE(local);
      if (local) inner_ = *local;
    }
    store_ = std::make_shared<HookedStore>(inner_);
  }
  ArrayFileConfig config() const {
    ArrayFileConfig c;
    c.codec = std::make_shared<tessra::codec::ZstdCodec>(1);
    c.block_size = 40;
    return c;
  }
  Handle create() {
    auto f = ArrayFile::create(store_, kBase, config());
    EXPECT_TRUE(f) << f.error().to_string();
    return Handle{std::move(*f), {}};
  }
  // A new file whose array "a" one flush wrote.
  Handle with_one_commit(Snapshot& acked) {
    Handle h = create();
    h.define("a");
    h.write({"a", 0, 0, 10});
    EXPECT_TRUE(h.flush(acked));
    return h;
  }
  Handle open(ArrayFileConfig c) {
    auto f = ArrayFile::open(store_, kBase, std::move(c));
    EXPECT_TRUE(f) << f.error().to_string();
    return Handle{std::move(*f), {}};
  }
  Handle open() {
    auto f = ArrayFile::open(store_, kBase, config());
    EXPECT_TRUE(f) << f.error().to_string();
    return Handle{std::move(*f), {}};
  }
  // What a fresh open reads.
  Snapshot fresh() {
    Handle h = open();
    Snapshot out;
    for (const auto& m : h.f.list_arrays()) {
      auto r = h.f.read_array<float>(m.name, {}, {});
      EXPECT_TRUE(r) << m.name << ": " << r.error().to_string();
      if (r) out[m.name] = (*r)->to_vec();
    }
    return out;
  }
  bool exists(std::string_view path) const { return inner_->head(P(path)).has_value(); }
  bool empty_delta(std::string_view path) const {
    auto got = inner_->get(P(path));
    if (!got) return false;
    auto f = tessra::footer::Footer::deserialize(got->span());
    return f && f->arrays.empty() && f->blocks.empty();
  }
  std::vector<std::string> objects() const {
    std::vector<std::string> out;
    auto listed = inner_->list(P("arr"));
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& m : *listed) out.push_back(m.location.as_string());
    }
    return out;
  }
  const std::shared_ptr<os::ObjectStore>& inner() const { return inner_; }
  HookedStore& hooks() { return *store_; }

 private:
  std::shared_ptr<os::ObjectStore> inner_;
  std::shared_ptr<HookedStore> store_;
};

std::string kind_name(StoreKind k) { return k == StoreKind::Memory ? "Memory" : "Local"; }

// ------------------------------------------------- a stale handle's commit ----

enum class Stale {
  WithLayers,  // h0 read sidecars that h1's compaction deletes
  Overtaken,   // h0 read no sidecar; h1 committed past h0's next number
};

class StaleCommit : public testing::TestWithParam<std::tuple<StoreKind, Stale>> {
 protected:
  platform::testing::TempDir dir_;
};

// h1 compacts; h0, opened before, then flushes: h0 is refused (or orders
// above the compaction), a fresh open reads exactly the acknowledged commits,
// and h1's next flush is the newest layer.
TEST_P(StaleCommit, AfterCompactionNeverOrdersBelow) {
  const auto [kind, stale] = GetParam();
  Env env(kind, dir_);
  Snapshot acked;
  Handle h = env.create();
  h.define("a");
  h.write({"a", 0, 0, 10});
  ASSERT_TRUE(h.flush(acked));
  if (stale == Stale::WithLayers) {
    h.write({"a", 0, 1, 20});
    ASSERT_TRUE(h.flush(acked));
  } else {
    ASSERT_TRUE(h.f.compact());
  }
  Handle h0 = env.open();
  Handle h1 = env.open();
  if (stale == Stale::Overtaken) {
    h1.write({"a", 1, 0, 30});
    ASSERT_TRUE(h1.flush(acked));
    h1.write({"a", 1, 1, 40});
    ASSERT_TRUE(h1.flush(acked));
  }
  ASSERT_TRUE(h1.f.compact());
  if (stale == Stale::Overtaken) {
    h1.write({"a", 1, 0, 50});
    ASSERT_TRUE(h1.flush(acked));
  }

  h0.write({"a", 0, 0, 60});
  const std::vector<std::string> before = env.objects();
  if (!h0.flush(acked)) {
    // A refused commit is taken back: an empty delta stays under its number,
    // so that the number is not taken again.
    for (const std::string& o : env.objects()) {
      if (std::ranges::find(before, o) == before.end()) {
        EXPECT_TRUE(env.empty_delta(o)) << o;
      }
    }
  }
  EXPECT_EQ(env.fresh(), acked);

  h1.write({"a", 0, 0, 70});
  ASSERT_TRUE(h1.flush(acked));
  EXPECT_EQ(env.fresh(), acked);
  EXPECT_EQ(acked["a"][0], 70);
}

INSTANTIATE_TEST_SUITE_P(Stores, StaleCommit,
                         testing::Combine(testing::Values(StoreKind::Memory, StoreKind::Local),
                                          testing::Values(Stale::WithLayers, Stale::Overtaken)),
                         [](const auto& info) {
                           return kind_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Stale::WithLayers ? "WithLayers" : "Overtaken");
                         });

// ------------------------------------------- a commit during a compaction ----

// Where h0's flush runs while h1 compacts (h0 read sidecars 1 and 2, and
// commits data.3.tq).
enum class During {
  BeforeBase,   // h0 commits between h1's listing and its new base
  BeforeStats,  // h0 commits after h1's new base, before its statistics
  BeforeSidecar,  // h1 compacts between h0's start and its sidecar landing
};

class CommitDuringCompaction : public testing::TestWithParam<std::tuple<StoreKind, During>> {
 protected:
  platform::testing::TempDir dir_;
};

// No commit is ordered before an older one, and whatever is acknowledged
// is read by a fresh open; afterwards both handles go on committing.
TEST_P(CommitDuringCompaction, NoCommitOrderedBeforeAnOlderOne) {
  const auto [kind, during] = GetParam();
  Env env(kind, dir_);
  Snapshot acked;
  Handle h = env.create();
  h.define("a");
  h.write({"a", 0, 0, 10});
  ASSERT_TRUE(h.flush(acked));
  h.write({"a", 0, 1, 20});
  ASSERT_TRUE(h.flush(acked));
  Handle h0 = env.open();
  Handle h1 = env.open();
  h0.write({"a", 0, 0, 30});

  bool h0_acked = false;
  tessra::error::Result<void> compacted;
  if (during == During::BeforeSidecar) {
    env.hooks().before_write("arr/data.3.tq", [&] { compacted = h1.f.compact(); });
    h0_acked = h0.flush(acked);
  } else {
    env.hooks().before_write(during == During::BeforeBase ? kBase : kStats, [&] { h0_acked = h0.flush(acked); });
    compacted = h1.f.compact();
  }
  EXPECT_FALSE(env.hooks().armed());
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  // h0 committed before h1's new base was in place and saw it unchanged.
  if (during == During::BeforeBase) {
    EXPECT_TRUE(h0_acked);
  }
  EXPECT_EQ(env.fresh(), acked);

  // A newer commit of either handle (reopened after a refusal) is on top.
  auto commit = [&](Handle& handle, Write w) {
    handle.write(w);
    if (handle.flush(acked)) return;
    handle = env.open();
    handle.write(w);
    ASSERT_TRUE(handle.flush(acked));
  };
  commit(h1, {"a", 0, 0, 40});
  EXPECT_EQ(env.fresh(), acked);
  if (!h0_acked) h0 = env.open();
  commit(h0, {"a", 0, 0, 50});
  EXPECT_EQ(env.fresh(), acked);
  EXPECT_EQ(acked["a"][0], 50);
  // A fresh handle compacts all of it.
  Handle g = env.open();
  ASSERT_TRUE(g.f.compact());
  EXPECT_EQ(env.fresh(), acked);
}

INSTANTIATE_TEST_SUITE_P(Stores, CommitDuringCompaction,
                         testing::Combine(testing::Values(StoreKind::Memory, StoreKind::Local),
                                          testing::Values(During::BeforeBase, During::BeforeStats,
                                                          During::BeforeSidecar)),
                         [](const auto& info) {
                           const During d = std::get<1>(info.param);
                           return kind_name(std::get<0>(info.param)) +
                                  (d == During::BeforeBase    ? "BeforeBase"
                                   : d == During::BeforeStats ? "BeforeStats"
                                                              : "BeforeSidecar");
                         });

// ------------------------------------------------------------- numbering ----

class OneStore : public testing::TestWithParam<StoreKind> {
 protected:
  platform::testing::TempDir dir_;
};

// The new base records the highest sidecar number; a sidecar at or below it
// that lands later is not read and is removed by the next compaction, and
// numbering continues above it.
TEST_P(OneStore, NumberingRisesAcrossCompaction) {
  Env env(GetParam(), dir_);
  Snapshot acked;
  Handle h = env.with_one_commit(acked);
  ASSERT_FALSE(HasFailure());
  auto old = env.inner()->get(P("arr/data.1.tq"));
  ASSERT_TRUE(old);
  h.write({"a", 0, 0, 20});
  ASSERT_TRUE(h.flush(acked));
  ASSERT_TRUE(h.f.compact());
  EXPECT_EQ(env.open().f.layers()[0].footer().delta_id, 2u);
  EXPECT_EQ(env.objects(), (std::vector<std::string>{kStats, kBase}));

  // An older commit landing late (as a stale handle's would) is not read.
  ASSERT_TRUE(env.inner()->put(P("arr/data.1.tq"), *old));
  EXPECT_EQ(env.fresh(), acked);
  EXPECT_EQ(env.open().f.layers().size(), 1u);

  h.write({"a", 1, 1, 30});
  ASSERT_TRUE(h.flush(acked));
  EXPECT_TRUE(env.exists("arr/data.3.tq"));
  EXPECT_EQ(env.fresh(), acked);

  // The handle did not see data.1.tq land; its compaction removes it.
  ASSERT_TRUE(h.f.compact());
  EXPECT_EQ(env.objects(), (std::vector<std::string>{kStats, kBase}));
  EXPECT_EQ(env.open().f.layers()[0].footer().delta_id, 3u);
  EXPECT_EQ(env.fresh(), acked);
  h.write({"a", 1, 0, 40});
  ASSERT_TRUE(h.flush(acked));
  EXPECT_TRUE(env.exists("arr/data.4.tq"));
  EXPECT_EQ(env.fresh(), acked);
}

// A stale handle's commit is read by a compacting handle, then withdrawn;
// a fresh handle commits next. The compaction must not take that commit
// for the withdrawn one under the same number: fold the one and delete the
// other.
TEST_P(OneStore, AWithdrawnCommitsNumberIsNotTakenAgain) {
  Env env(GetParam(), dir_);
  Snapshot acked;
  Handle h = env.with_one_commit(acked);
  ASSERT_FALSE(HasFailure());
  Handle stale = env.open();
  ASSERT_TRUE(h.f.compact());

  // stale's commit lands as data.2.tq over a base it did not read; the
  // compacting handle opens the file, and reads it into its cache, before
  // stale finds that out.
  std::optional<Handle> compacting;
  env.hooks().before_read("arr/data.2.tq", [&] {
    ArrayFileConfig cached = env.config();
    cached.block_cache_bytes = 1 << 20;
    compacting.emplace(env.open(std::move(cached)));
    EXPECT_TRUE(compacting->f.read_array<float>("a", {}, {}));
  });
  stale.write({"a", 0, 0, 20});
  EXPECT_FALSE(stale.flush(acked));
  ASSERT_TRUE(compacting);
  ASSERT_EQ(compacting->f.layers().size(), 2u);

  Handle fresh = env.open();
  fresh.write({"a", 1, 1, 30});
  ASSERT_TRUE(fresh.flush(acked));
  EXPECT_EQ(env.fresh(), acked);

  auto compacted = compacting->f.compact();
  if (!compacted) {
    EXPECT_TRUE(compacted.error().is_conflict()) << compacted.error().to_string();
  }
  EXPECT_EQ(env.fresh(), acked);
  Handle g = env.open();
  ASSERT_TRUE(g.f.compact());
  EXPECT_EQ(env.fresh(), acked);
}

// A compaction that removes an emptied file puts its base back when a
// commit lands beside it: an open that found the base missing while it was
// away reads it once it is back.
TEST_P(OneStore, AnOpenBesideABaseRemovedAndPutBackReadsIt) {
  Env env(GetParam(), dir_);
  Snapshot acked;
  Handle h = env.with_one_commit(acked);
  ASSERT_FALSE(HasFailure());
  auto held = env.inner()->get(P(kBase));
  ASSERT_TRUE(held);
  env.hooks().before_read(kBase, [&] {
    ASSERT_TRUE(env.inner()->delete_object(P(kBase)));
    env.hooks().before_read(kBase, [&] { ASSERT_TRUE(env.inner()->put(P(kBase), *held)); });
  });
  EXPECT_EQ(env.fresh(), acked);
}

// With the numbers used up, compaction records none and numbering starts
// again at 1, but only once no sidecar is left.
TEST_P(OneStore, ExhaustedNumbersStartAgainOnlyWithNoSidecarLeft) {
  Env env(GetParam(), dir_);
  Snapshot acked;
  Handle h = env.with_one_commit(acked);
  ASSERT_FALSE(HasFailure());
  auto one = env.inner()->get(P("arr/data.1.tq"));
  ASSERT_TRUE(one);
  // A copy of the newest delta reads the same as it.
  ASSERT_TRUE(env.inner()->put(P("arr/data.4294967295.tq"), *one));

  for (bool another_lands : {true, false}) {
    SCOPED_TRACE(another_lands ? "a sidecar lands during compaction" : "none left");
    Handle g = env.open();
    g.write({"a", 1, 1, 20});
    auto full = g.f.flush();
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().to_string().find("no delta sidecar number left"), std::string::npos)
        << full.error().to_string();
    if (another_lands) {
      env.hooks().before_write(kStats, [&] { ASSERT_TRUE(env.inner()->put(P("arr/data.7.tq"), *one)); });
    }
    ASSERT_TRUE(g.f.compact());
    EXPECT_EQ(env.open().f.layers()[0].footer().delta_id, 0u);
    EXPECT_EQ(env.fresh(), acked);
    if (another_lands) {
      EXPECT_FALSE(g.f.flush());
      EXPECT_EQ(env.objects(), (std::vector<std::string>{"arr/data.7.tq", kStats, kBase}));
      // Numbering goes on above the sidecar left; one reaching the end again
      // makes the next compaction start over.
      ASSERT_TRUE(env.inner()->put(P("arr/data.4294967295.tq"), *one));
      continue;
    }
    EXPECT_EQ(env.objects(), (std::vector<std::string>{kStats, kBase}));
    ASSERT_TRUE(g.flush(acked));
    EXPECT_TRUE(env.exists("arr/data.1.tq"));
    EXPECT_EQ(env.fresh(), acked);
  }
}

// ------------------------------------------------------------ statistics ----

// Two handles commit different arrays with their statistics writes
// interleaved: the statistics of both survive, equal to recomputed ones.
TEST_P(OneStore, StatisticsOfRacingCommitsSurvive) {
  Env env(GetParam(), dir_);
  Snapshot acked;
  Handle h = env.create();
  h.define("a");
  h.define("b");
  h.write({"a", 0, 0, 1});
  h.write({"b", 0, 0, 2});
  ASSERT_TRUE(h.flush(acked));
  Handle h0 = env.open();
  h0.write({"a", 1, 1, 100});
  // Between h0's sidecar and its statistics, h1 opens (with the statistics
  // h0 read), commits b and writes its statistics.
  bool h1_acked = false;
  env.hooks().before_write(kStats, [&] {
    Handle h1 = env.open();
    h1.write({"b", 1, 0, -50});
    h1_acked = h1.flush(acked);
  });
  ASSERT_TRUE(h0.flush(acked));
  EXPECT_TRUE(h1_acked);
  EXPECT_FALSE(env.hooks().armed());
  EXPECT_EQ(env.fresh(), acked);

  Handle g = env.open();
  const std::vector<std::string> names{"a", "b"};
  auto recomputed = g.f.compute_stats_for(names);
  ASSERT_TRUE(recomputed) << recomputed.error().to_string();
  ASSERT_TRUE(g.f.stats());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto* stored = g.f.array_stats(name);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, *recomputed->find(name));
  }
  EXPECT_EQ(g.f.array_stats("a")->max, tessra::stats::StatValue::Float(103));
  EXPECT_EQ(g.f.array_stats("b")->min, tessra::stats::StatValue::Float(-50));
  EXPECT_FALSE(g.f.stats_recompute_due());
}

// On a fresh handle, the statistics of every live array are those of its data.
void expect_stats_of_data(Env& env) {
  Handle g = env.open();
  for (const auto& m : g.f.list_arrays()) {
    SCOPED_TRACE("statistics of " + m.name);
    const std::vector<std::string> names{m.name};
    auto recomputed = g.f.compute_stats_for(names);
    ASSERT_TRUE(recomputed) << recomputed.error().to_string();
    const auto* stored = g.f.array_stats(m.name);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, *recomputed->find(m.name));
  }
}

// h1 compacts and is held between its new base and its statistics write,
// while a handle opened on the new base commits to "a" and writes its
// statistics: h1's statistics, written after, never replace those of that
// commit. A later commit of that handle and a new compaction keep them right.
TEST_P(OneStore, CompactionNeverPutsBackStatisticsOfAnOlderState) {
  Env env(GetParam(), dir_);
  Snapshot acked;
  Handle h = env.create();
  h.define("a");
  h.define("b");
  h.write({"a", 0, 0, 1});
  h.write({"b", 0, 0, 2});
  ASSERT_TRUE(h.flush(acked));
  h.write({"a", 1, 1, 5});
  ASSERT_TRUE(h.flush(acked));
  Handle h1 = env.open();
  std::optional<Handle> h2;
  bool h2_acked = false;
  env.hooks().before_write(kStats, [&] {
    h2.emplace(env.open());
    h2->write({"a", 0, 1, 500});
    h2_acked = h2->flush(acked);
    expect_stats_of_data(env);
  });
  auto compacted = h1.f.compact();
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  EXPECT_FALSE(env.hooks().armed());
  ASSERT_TRUE(h2_acked);
  EXPECT_EQ(env.fresh(), acked);
  expect_stats_of_data(env);
  EXPECT_EQ(env.open().f.array_stats("a")->max, tessra::stats::StatValue::Float(503));

  h2->write({"b", 1, 1, -7});
  ASSERT_TRUE(h2->flush(acked));
  EXPECT_EQ(env.fresh(), acked);
  expect_stats_of_data(env);
  Handle g = env.open();
  ASSERT_TRUE(g.f.compact());
  EXPECT_EQ(env.fresh(), acked);
  expect_stats_of_data(env);
}

// ------------------------------------------------------- compact(keep) ----

TEST_P(OneStore, CompactLeavesOutRecordsKeepRefuses) {
  Env env(GetParam(), dir_);
  Snapshot acked;
  Handle h = env.create();
  for (const char* name : {"a", "b", "c"}) {
    h.define(name);
    h.write({name, 0, 0, 5});
  }
  ASSERT_TRUE(h.flush(acked));
  ASSERT_TRUE(h.f.compact([](std::string_view name) { return name != "b"; }));
  acked.erase("b");
  EXPECT_EQ(env.fresh(), acked);
  Handle g = env.open();
  const auto& records = g.f.layers()[0].footer().arrays;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "a");
  EXPECT_EQ(records[1].name, "c");
  EXPECT_EQ(g.f.array_stats("b"), nullptr);
  EXPECT_NE(g.f.array_stats("c"), nullptr);
  EXPECT_EQ(g.f.stats(), h.f.stats());
}

INSTANTIATE_TEST_SUITE_P(Stores, OneStore, testing::Values(StoreKind::Memory, StoreKind::Local),
                         [](const auto& info) { return kind_name(info.param); });

}  // namespace
