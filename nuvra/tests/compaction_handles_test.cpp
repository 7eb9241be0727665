// Handles that outlive another handle's compaction or deletion, in one
// process and in two: a stale handle's flush is a conflict and writes
// nothing, every acknowledged commit is what a fresh handle reads, and a
// long-lived reader gets its own old values or the error that the file was
// compacted, never another dataset's values. Also the state a kill leaves
// between an array file's commit and the metadata write: the dataset's
// array can be defined again and reads only the fill, and an array deleted
// or redefined beside another dataset's write of the same name reads as
// before or can be deleted and defined again. And a flush held between a
// compaction's new base and its statistics write: a fresh handle's
// statistics are those of the data it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "nuvra/tests/several_handles.hpp"
#include "nuvra/tests/several_handles_actors.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/testing/forwarding_store.hpp"

namespace {

namespace os = platform::object_store;
using nuvra::several::Actor;
using nuvra::several::failure;
using nuvra::several::HookedStore;
using nuvra::several::InProcess;
using nuvra::several::matches;
using nuvra::several::Step;
using nuvra::several::StoreOfKind;
using nuvra::store::Nuvra;
using nuvra::store_testing::dataset;
using nuvra::store_testing::define;
using nuvra::store_testing::P;
using nuvra::store_testing::read;
using nuvra::store_testing::reopen;
using nuvra::store_testing::write;

// ---------------------------------------------------------------- the table

// n copies of v: datasets of such values differ only in the constant, so
// their blocks compress to the same length.
std::string constant(int v, int n = 16) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v);
  return out;
}

const std::string kConflict = "conflict *";
// What a stale reader may get instead of its own old values.
const std::string kCompacted = "conflict *was compacted or replaced by another handle since this handle opened "
                               "it; reopen the store*";
const std::string kCompactedFiles = "ok a/data.stats,a/data.tq";

struct Row {
  std::string name;
  std::vector<Step> steps;
};

// Datasets "old" (a = 1,2,3,4) and "keep" (a = 9,9,9,9), each in a
// sidecar of its own.
std::vector<Step> two_datasets() {
  return {{2, "open", "ok"},
          {2, "create old a 1,2,3,4", "ok"},
          {2, "flush", "ok"},
          {2, "create keep a 9,9,9,9", "ok"},
          {2, "flush", "ok"},
          {2, "close", "ok"}};
}

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Actor 0 is the stale handle (or the long-lived reader), actor 1 the
// handle that compacts or deletes, actor 2 a fresh checker. Each stale
// handle reads first, so that it holds the array file as it was.
const std::vector<Row>& rows() {
  static const auto* r = new std::vector<Row>{
      {"CompactionThenStaleFlush",
       then(two_datasets(),
            {{0, "open", "ok"},
             {0, "read old a", "ok 1,2,3,4"},
             {1, "open", "ok"},
             {1, "write old a 5,6,7,8", "ok"},
             {1, "flush", "ok"},
             {1, "compact", "ok"},
             {2, "list a", kCompactedFiles},
             {0, "write old a 111,111,111,111", "ok"},
             {0, "flush", kConflict},
             // The stale flush left nothing behind.
             {2, "list a", kCompactedFiles},
             {2, "open", "ok"},
             {2, "read old a", "ok 5,6,7,8"},
             {2, "read keep a", "ok 9,9,9,9"},
             {1, "write old a 222,222,222,222", "ok"},
             {1, "flush", "ok"},
             {2, "open", "ok"},
             {2, "read old a", "ok 222,222,222,222"},
             {2, "read keep a", "ok 9,9,9,9"}})},
      {"StaleFlushThenCompactorsFlush",
       then(two_datasets(),
            {{0, "open", "ok"},
             {0, "read old a", "ok 1,2,3,4"},
             {1, "open", "ok"},
             {1, "compact", "ok"},
             {0, "write old a 111,111,111,111", "ok"},
             {0, "flush", kConflict},
             {2, "list a", kCompactedFiles},
             {2, "open", "ok"},
             {2, "read old a", "ok 1,2,3,4"},
             // The compacting handle's next sidecar is free again.
             {1, "write old a 222,222,222,222", "ok"},
             {1, "flush", "ok"},
             {2, "open", "ok"},
             {2, "read old a", "ok 222,222,222,222"},
             {2, "read keep a", "ok 9,9,9,9"},
             // Reopened, the stale handle applies its change again.
             {0, "open", "ok"},
             {0, "write old a 333,333,333,333", "ok"},
             {0, "flush", "ok"},
             {2, "open", "ok"},
             {2, "read old a", "ok 333,333,333,333"}})},
      {"ReaderAcrossCompactionAndTwoFlushes",
       // p and q in a compacted base, r and s in sidecars after it.
       {{2, "open", "ok"},
        {2, "create p a " + constant(11), "ok"},
        {2, "create q a " + constant(22), "ok"},
        {2, "flush", "ok"},
        {2, "compact", "ok"},
        {2, "create r a " + constant(33), "ok"},
        {2, "flush", "ok"},
        {2, "create s a " + constant(44), "ok"},
        {2, "flush", "ok"},
        {0, "open", "ok"},
        {0, "read p a", "ok " + constant(11)},
        {1, "open", "ok"},
        {1, "write q a " + constant(55), "ok"},
        {1, "flush", "ok"},
        {1, "compact", "ok"},
        {1, "create t a " + constant(66), "ok"},
        {1, "flush", "ok"},
        {1, "write r a " + constant(77), "ok"},
        {1, "flush", "ok"},
        {0, "read p a", "ok " + constant(11) + " | " + kCompacted},
        {0, "read q a", "ok " + constant(22) + " | " + kCompacted},
        {0, "read r a", "ok " + constant(33) + " | " + kCompacted},
        {0, "read s a", "ok " + constant(44) + " | " + kCompacted},
        {0, "read t a", "missing"},
        // Asked again, the answers stay of the same kind.
        {0, "read q a", "ok " + constant(22) + " | " + kCompacted},
        {0, "read r a", "ok " + constant(33) + " | " + kCompacted},
        {2, "open", "ok"},
        {2, "read p a", "ok " + constant(11)},
        {2, "read q a", "ok " + constant(55)},
        {2, "read r a", "ok " + constant(77)},
        {2, "read s a", "ok " + constant(44)},
        {2, "read t a", "ok " + constant(66)},
        {0, "open", "ok"},
        {0, "read q a", "ok " + constant(55)},
        {0, "read r a", "ok " + constant(77)}}},
      {"StaleWriteIntoDeletedAndCompacted",
       then(two_datasets(),
            {{0, "open", "ok"},
             {0, "read old a", "ok 1,2,3,4"},
             {1, "open", "ok"},
             {1, "delete old", "ok"},
             {1, "flush", "ok"},
             {1, "compact", "ok"},
             {0, "write old a 111,111,111,111", "ok"},
             {0, "flush", kConflict},
             {2, "open", "ok"},
             {2, "datasets", "ok keep"},
             {2, "read old a", "missing"},
             {2, "read keep a", "ok 9,9,9,9"},
             // The name is free: created again, its array holds the fill.
             {2, "define old a 4", "ok"},
             {2, "read old a", "ok 0,0,0,0"},
             {2, "flush", "ok"},
             {2, "open", "ok"},
             {2, "read old a", "ok 0,0,0,0"},
             {2, "write old a 7,7,7,7", "ok"},
             {2, "flush", "ok"},
             {2, "open", "ok"},
             {2, "read old a", "ok 7,7,7,7"},
             {2, "read keep a", "ok 9,9,9,9"}})},
      {"StaleWriteIntoDeletedAndCreatedAgain",
       then(two_datasets(),
            {{0, "open", "ok"},
             {0, "read old a", "ok 1,2,3,4"},
             {1, "open", "ok"},
             {1, "delete old", "ok"},
             {1, "flush", "ok"},
             {1, "create old a 7,7,7,7", "ok"},
             {1, "flush", "ok"},
             {0, "write old a 111,111,111,111", "ok"},
             {0, "flush", kConflict},
             {2, "open", "ok"},
             {2, "read old a", "ok 7,7,7,7"},
             {2, "read keep a", "ok 9,9,9,9"},
             {1, "write old a 8,8,8,8", "ok"},
             {1, "flush", "ok"},
             {2, "open", "ok"},
             {2, "read old a", "ok 8,8,8,8"}})},
      {"StaleWriteIntoDeletedCreatedAgainAndCompacted",
       then(two_datasets(),
            {{0, "open", "ok"},
             {0, "read old a", "ok 1,2,3,4"},
             {1, "open", "ok"},
             {1, "delete old", "ok"},
             {1, "create old a 7,7,7,7", "ok"},
             {1, "flush", "ok"},
             {1, "compact", "ok"},
             {0, "write old a 111,111,111,111", "ok"},
             {0, "flush", kConflict},
             {2, "list a", kCompactedFiles},
             {2, "open", "ok"},
             {2, "read old a", "ok 7,7,7,7"},
             {2, "read keep a", "ok 9,9,9,9"}})},
  };
  return *r;
}

class CompactionHandles
    : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

TEST_P(CompactionHandles, StaleHandlesConflictAndFreshHandlesReadEveryAcknowledgedCommit) {
  const auto& [kind, processes, name] = GetParam();
  const Row* row = nullptr;
  for (const auto& r : rows()) {
    if (r.name == name) row = &r;
  }
  ASSERT_NE(row, nullptr);
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  if (processes == "TwoProcesses" && s.in_memory()) GTEST_SKIP() << "an in-memory store lives in one process";
  ASSERT_TRUE(s.ignores_conditions.empty()) << kind << ": " << s.ignores_conditions;

  std::unique_ptr<Actor> owned[3];
  for (int i = 0; i < 2; ++i) {
    owned[i] = s.actor(processes);
  }
  owned[2] = std::make_unique<InProcess>(s.store);
  Actor* const actors[3] = {owned[0].get(), owned[1].get(), owned[2].get()};
  nuvra::several::run_steps(actors, row->steps);
}

// Every kind whose server refuses a write whose condition fails.
INSTANTIATE_TEST_SUITE_P(Kinds, CompactionHandles,
                         ::testing::Combine(::testing::Values("Local", "Memory", "S3", "GcsConditional", "Azure"),
                                            ::testing::Values("OneProcess", "TwoProcesses"),
                                            ::testing::Values("CompactionThenStaleFlush",
                                                              "StaleFlushThenCompactorsFlush",
                                                              "ReaderAcrossCompactionAndTwoFlushes",
                                                              "StaleWriteIntoDeletedAndCompacted",
                                                              "StaleWriteIntoDeletedAndCreatedAgain",
                                                              "StaleWriteIntoDeletedCreatedAgainAndCompacted")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

// ------------------------------------------- stale handles' reads say so

const std::string kDeletedOld =
    "conflict array format error: storage error: dataset 'old' was deleted or re-created by another handle since "
    "this handle read the store's metadata (array 'a' has no record of it in a/data.tq); reopen the store";
const std::string kRecreatedOld =
    "conflict array format error: storage error: dataset 'old' was re-created by another handle since this handle "
    "read the store's metadata (array 'a' is Int32 [7] in a/data.tq, Int32 [4] declared); reopen the store";
const std::string kReplacedBase = "conflict array format error: storage error: a/data.tq was compacted or replaced "
                                  "by another handle since this handle opened it; reopen the store";

// Datasets "old" (a = 1,2,3,4) and "keep" (a = 9,9,9,9) in one sidecar.
std::vector<Step> old_and_keep() {
  return {{2, "open", "ok"},
          {2, "create old a 1,2,3,4", "ok"},
          {2, "create keep a 9,9,9,9", "ok"},
          {2, "flush", "ok"},
          {2, "close", "ok"}};
}

// Actor 0 read the metadata before actor 1 changed the store, and opens the
// array file only after: each of its reads of what changed is a conflict
// that says what happened and to reopen; the rest reads as before.
const std::vector<Row>& stale_rows() {
  static const auto* r = new std::vector<Row>{
      {"DatasetDeleted",
       then(old_and_keep(),
            {{0, "open", "ok"},
             {1, "open", "ok"},
             {1, "delete old", "ok"},
             {1, "flush", "ok"},
             {0, "read old a", kDeletedOld},
             {0, "stats old a", kDeletedOld},
             {0, "read keep a", "ok 9,9,9,9"},
             {0, "stats keep a", "ok rows=4 nulls=0 min=9 max=9"},
             {0, "open", "ok"},
             {0, "read old a", "missing"}})},
      {"DatasetRecreatedWithAnotherShape",
       then(old_and_keep(),
            {{0, "open", "ok"},
             {1, "open", "ok"},
             {1, "delete old", "ok"},
             {1, "create old a 1,2,3,4,5,6,7", "ok"},
             {1, "flush", "ok"},
             {0, "read old a", kRecreatedOld},
             {0, "stats old a", kRecreatedOld},
             {0, "read keep a", "ok 9,9,9,9"},
             {0, "open", "ok"},
             {0, "read old a", "ok 1,2,3,4,5,6,7"},
             {0, "stats old a", "ok rows=7 nulls=0 min=1 max=7"}})},
      // "keep" opens the compacted base, "big" fills its next 10 MiB and
      // "small" lies after it. Actor 0 reads keep (the base's length is
      // cached with its first bytes); once another handle deletes big and
      // compacts, the base is a few hundred bytes and small's block lies
      // past its end.
      {"ReadPastTheEndOfASmallerBase",
       {{2, "open", "ok"},
        {2, "create keep a 9,9,9,9", "ok"},
        {2, "fill big a 2621440", "ok"},
        {2, "create small a 1,2,3,4", "ok"},
        {2, "flush", "ok"},
        {2, "compact", "ok"},
        {2, "list a", kCompactedFiles},
        {0, "open", "ok"},
        {0, "read keep a", "ok 9,9,9,9"},
        {1, "open", "ok"},
        {1, "delete big", "ok"},
        {1, "flush", "ok"},
        {1, "compact", "ok"},
        {0, "read small a", kReplacedBase},
        {0, "read small a", kReplacedBase},
        {0, "read keep a", "ok 9,9,9,9 | " + kReplacedBase},
        {2, "open", "ok"},
        {2, "read small a", "ok 1,2,3,4"},
        {0, "open", "ok"},
        {0, "read small a", "ok 1,2,3,4"}}},
  };
  return *r;
}

class StaleHandles : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

TEST_P(StaleHandles, ReadsOfWhatAnotherHandleChangedAreConflictsThatSayToReopen) {
  const auto& [kind, processes, name] = GetParam();
  const Row* row = nullptr;
  for (const auto& r : stale_rows()) {
    if (r.name == name) row = &r;
  }
  ASSERT_NE(row, nullptr);
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  std::unique_ptr<Actor> owned[3];
  for (int i = 0; i < 2; ++i) {
    owned[i] = s.actor(processes);
  }
  owned[2] = std::make_unique<InProcess>(s.store);
  Actor* const actors[3] = {owned[0].get(), owned[1].get(), owned[2].get()};
  nuvra::several::run_steps(actors, row->steps);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StaleHandles,
                         ::testing::Combine(::testing::Values("Local", "S3"),
                                            ::testing::Values("OneProcess", "TwoProcesses"),
                                            ::testing::Values("DatasetDeleted", "DatasetRecreatedWithAnotherShape",
                                                              "ReadPastTheEndOfASmallerBase")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

class OpenAgainstCompaction : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

// A handle's first open of an array file lists sidecars 1 and 2; before it
// reads sidecar 2, another handle (here or in another process) compacts the
// file, which deletes both. The open starts over on the new base and the
// read gives the values, not "object not found".
TEST_P(OpenAgainstCompaction, ASidecarDeletedAfterTheListingStartsTheOpenOver) {
  const auto& [kind, processes] = GetParam();
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  InProcess setup(s.store);
  for (const char* line : {"open", "create old a 1,2,3,4", "flush", "create keep a 9,9,9,9", "flush"}) {
    ASSERT_EQ(setup.step(line), "ok") << line;
  }
  ASSERT_EQ(setup.step("list a"), "ok a/data.1.tq,a/data.2.tq,a/data.stats,a/data.tq");
  std::unique_ptr<Actor> compactor = s.actor(processes);
  auto hooked = std::make_shared<HookedStore>(s.store);
  Nuvra stale = reopen(hooked);
  bool compacted = false;
  hooked->before_read("a/data.2.tq", [&] {
    EXPECT_EQ(compactor->step("open"), "ok");
    EXPECT_EQ(compactor->step("compact"), "ok");
    compacted = true;
  });
  auto got = dataset(stale, "keep").read_array<int32_t>("a", {}, {});
  ASSERT_TRUE(compacted);
  ASSERT_TRUE(got.has_value()) << got.error().fmt();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((**got)->to_vec(), (std::vector<int32_t>{9, 9, 9, 9}));
  EXPECT_EQ(read(dataset(stale, "old"), "a"), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(setup.step("list a"), "ok " + kCompactedFiles.substr(3));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenAgainstCompaction,
                         ::testing::Combine(::testing::Values("Local", "S3"),
                                            ::testing::Values("OneProcess", "TwoProcesses")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });


// ------------------------------------------ a fresh reader beside a compaction

// Notes each listing of "a" and each read (get, ranged get, head, their
// versioned forms, version requests) of an object of "a/", and runs `hook`
// once, before call number `at`.
class ReadPausingStore final : public platform::testing::ForwardingStore {
 public:
  ReadPausingStore(std::shared_ptr<const os::ObjectStore> inner, int at, std::function<void()> hook)
      : ForwardingStore(std::move(inner)), at_(at), hook_(std::move(hook)) {}

  std::vector<std::string> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  os::Result<std::vector<os::ObjectMeta>> list(const os::ObjectPath& p) const override {
    if (p.as_string() == "a") note(p, "list");
    return ForwardingStore::list(p);
  }
  os::Result<platform::Bytes> get(const os::ObjectPath& p) const override {
    note(p, "get");
    return ForwardingStore::get(p);
  }
  os::Result<os::VersionedBytes> get_versioned(const os::ObjectPath& p) const override {
    note(p, "get");
    return ForwardingStore::get_versioned(p);
  }
  os::Result<platform::Bytes> get_range(const os::ObjectPath& p, uint64_t start, uint64_t end) const override {
    note(p, "range " + std::to_string(start) + ".." + std::to_string(end));
    return ForwardingStore::get_range(p, start, end);
  }
  os::Result<os::ObjectMeta> head(const os::ObjectPath& p) const override {
    note(p, "head");
    return ForwardingStore::head(p);
  }
  os::Result<std::string> version_of(const os::ObjectPath& p) const override {
    note(p, "version");
    return ForwardingStore::version_of(p);
  }

 private:
  void note(const os::ObjectPath& p, const std::string& kind) const {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (!p.as_string().starts_with("a/") && p.as_string() != "a") return;
      if (static_cast<int>(reads_.size()) == at_) hook = std::move(hook_);
      reads_.push_back(p.as_string() + " " + kind);
    }
    if (hook) hook();
  }

  const int at_;
  mutable std::mutex mu_;
  mutable std::function<void()> hook_;
  mutable std::vector<std::string> reads_;
};

// What a fresh reader may answer beside a compaction besides its values.
const std::string kReopen = "conflict *was compacted or replaced by another handle*; reopen the store";

struct ReaderRow {
  std::string name;
  std::string step;
  // Every answer the step may give when nothing is removed under it.
  std::vector<std::string> answers;
};

// "base" lies in the compacted base, "old" and "keep" in a sidecar each;
// "over" in the base, rewritten in the first sidecar. Each row's step reads
// a sidecar's record.
const std::vector<ReaderRow>& reader_rows() {
  static const auto* r = new std::vector<ReaderRow>{
      {"ReadFromTheFirstSidecar", "read old a", {"ok 5,6,7,8"}},
      {"ReadFromTheSecondSidecar", "read keep a", {"ok 9,9,9,9"}},
      {"StatisticsOfASidecarsArray", "stats keep a", {"ok rows=4 nulls=0 min=9 max=9"}},
      {"StatisticsOfTheBasesArray", "stats base a", {"ok rows=4 nulls=0 min=1 max=4"}},
      {"ReadAcrossDatasets", "across a base,old,keep,over", {}},
  };
  return *r;
}

class ReaderBesideCompaction : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

// A fresh handle reads while another handle (here or in another process)
// compacts the array file, which deletes its sidecars and replaces its base:
// the compaction runs at the reader's listing of the array's directory or at
// one of its later reads of the base, a sidecar or the statistics, one
// pause point per run. The reader gets its
// values or the conflict that says to reopen, never a missing object; once
// reopened, it reads its values.
TEST_P(ReaderBesideCompaction, GetsItsValuesOrTheReopenConflict) {
  const auto& [kind, processes, name] = GetParam();
  const ReaderRow* row = nullptr;
  for (const auto& r : reader_rows()) {
    if (r.name == name) row = &r;
  }
  ASSERT_NE(row, nullptr);
  std::vector<std::string> answers = row->answers;
  if (answers.empty()) answers = {"ok 1,2,3,4;5,6,7,8;9,9,9,9;2,2,2,2"};
  auto fresh_store = [&](StoreOfKind& s) {
    s.make(kind);
    if (!s.skip.empty()) return false;
    InProcess setup(s.store);
    for (const char* line : {"open", "create base a 1,2,3,4", "create over a 1,1,1,1", "flush", "compact",
                             "create old a 5,6,7,8", "write over a 2,2,2,2", "flush", "create keep a 9,9,9,9",
                             "flush"}) {
      EXPECT_EQ(setup.step(line), "ok") << line;
    }
    return true;
  };
  // The reads of an undisturbed run name the pause points.
  std::vector<std::string> points;
  {
    StoreOfKind s;
    if (!fresh_store(s)) GTEST_SKIP() << kind << ": " << s.skip;
    if (processes == "TwoProcesses" && s.in_memory()) GTEST_SKIP() << "an in-memory store lives in one process";
    auto probe = std::make_shared<ReadPausingStore>(s.store, -1, nullptr);
    InProcess reader(probe);
    ASSERT_EQ(reader.step("open"), "ok");
    ASSERT_TRUE(matches(reader.step(row->step), answers[0]));
    points = probe->reads();
  }
  ASSERT_FALSE(points.empty());
  for (size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE("compaction before read " + std::to_string(k) + ": " + points[k]);
    StoreOfKind s;
    ASSERT_TRUE(fresh_store(s)) << s.skip;
    std::unique_ptr<Actor> compactor = s.actor(processes);
    bool compacted = false;
    auto paused = std::make_shared<ReadPausingStore>(s.store, static_cast<int>(k), [&] {
      EXPECT_EQ(compactor->step("open"), "ok");
      EXPECT_EQ(compactor->step("compact"), "ok");
      compacted = true;
    });
    InProcess reader(paused);
    ASSERT_EQ(reader.step("open"), "ok");
    const std::string got = reader.step(row->step);
    EXPECT_TRUE(compacted);
    bool fits = matches(got, kReopen);
    for (const auto& a : answers) fits = fits || matches(got, a);
    EXPECT_TRUE(fits) << got;
    InProcess again(s.store);
    ASSERT_EQ(again.step("open"), "ok");
    EXPECT_TRUE(matches(again.step(row->step), answers[0]));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReaderBesideCompaction,
                         ::testing::Combine(::testing::Values("Local", "S3"),
                                            ::testing::Values("OneProcess", "TwoProcesses"),
                                            ::testing::Values("ReadFromTheFirstSidecar",
                                                              "ReadFromTheSecondSidecar", "StatisticsOfASidecarsArray",
                                                              "StatisticsOfTheBasesArray", "ReadAcrossDatasets")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });
// ------------------------------- killed between an array commit and the metadata

std::vector<uint8_t> bytes_of(const os::ObjectStore& store, const std::string& path) {
  auto b = store.get(P(path));
  EXPECT_TRUE(b.has_value()) << path;
  return b ? b->to_vector() : std::vector<uint8_t>();
}

class KilledBeforeMetadata : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

// A flush of D's array a committed the array file, and the metadata file
// is then put back as it was before that flush (as a kill before the
// metadata write leaves it): the array file holds a live record of D under
// a that the metadata does not declare. D (absent, or present without a)
// takes a again: the definition succeeds, reads only the fill, and new
// writes read back; the other dataset of the file keeps its values.
TEST_P(KilledBeforeMetadata, TheArrayCanBeDefinedAgainAndReadsOnlyTheFill) {
  const auto& [kind, dataset_was_there] = GetParam();
  StoreOfKind s;
  s.make(kind);
  ASSERT_TRUE(s.skip.empty()) << s.skip;
  {
    auto created = Nuvra::create(s.store, os::ObjectPath(), nuvra::config::Codec::Zstd,
                                 nuvra::config::MetaFormat::Json, nuvra::config::Codec::Uncompressed);
    ASSERT_TRUE(created.has_value()) << created.error().fmt();
    const auto keep = dataset(*created, "keep");
    define(keep, "a");
    write(keep, "a", {9, 9, 9, 9});
    if (dataset_was_there) {
      const auto d = dataset(*created, "D");
      define(d, "b");
      write(d, "b", {5, 5, 5, 5});
    }
    ASSERT_TRUE(created->flush());
  }
  const std::vector<uint8_t> before = bytes_of(*s.store, "nuvra.json");
  ASSERT_FALSE(before.empty());
  {
    Nuvra h = reopen(s.store);
    const auto d = dataset(h, "D");
    define(d, "a");
    write(d, "a", {1, 2, 3, 4});
    auto f = h.flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  if (s.in_memory()) {
    auto put = s.store->put(P("nuvra.json"), platform::Bytes::copy_from(std::span<const uint8_t>(before)));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  } else {
    std::ofstream out(s.dir() / "nuvra.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
    ASSERT_TRUE(out.good());
  }

  {
    Nuvra fresh = reopen(s.store);
    const std::vector<std::string> listed =
        dataset_was_there ? std::vector<std::string>{"keep", "D"} : std::vector<std::string>{"keep"};
    EXPECT_EQ(fresh.list_datasets(), listed);
    // The state a kill leaves: the array file holds D under a, undeclared.
    ASSERT_TRUE(nuvra::store_testing::live_in_file(fresh, "a", "D"));
    const auto d = dataset(fresh, "D");
    auto defined = d.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt);
    ASSERT_TRUE(defined.has_value()) << defined.error().fmt();
    EXPECT_EQ(read(d, "a"), (std::vector<int32_t>{0, 0, 0, 0}));
    auto f = fresh.flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  {
    Nuvra again = reopen(s.store);
    const auto d = dataset(again, "D");
    EXPECT_EQ(read(d, "a"), (std::vector<int32_t>{0, 0, 0, 0}));
    write(d, "a", {6, 7, 8, 9});
    EXPECT_EQ(read(d, "a"), (std::vector<int32_t>{6, 7, 8, 9}));
    auto f = again.flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  Nuvra last = reopen(s.store);
  EXPECT_EQ(read(dataset(last, "D"), "a"), (std::vector<int32_t>{6, 7, 8, 9}));
  EXPECT_EQ(read(dataset(last, "keep"), "a"), (std::vector<int32_t>{9, 9, 9, 9}));
  if (dataset_was_there) {
    EXPECT_EQ(read(dataset(last, "D"), "b"), (std::vector<int32_t>{5, 5, 5, 5}));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledBeforeMetadata,
                         ::testing::Combine(::testing::Values("Local", "Memory"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) ? "_DatasetWithoutTheArray" : "_NoDataset");
                         });

// ------------------ killed at the metadata write beside a deletion of the name

// Passes every call on until the first write of the metadata file, which
// fails, as does every write after it: a process killed just before it
// writes the metadata.
class KilledAtMetadata final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  os::Result<void> put(const os::ObjectPath& p, platform::Bytes data) const override {
    if (auto r = alive(p); !r) return r;
    return ForwardingStore::put(p, std::move(data));
  }
  os::Result<std::string> put_if(const os::ObjectPath& p, platform::Bytes data,
                                 const os::Precondition& cond) const override {
    if (auto r = alive(p); !r) return std::unexpected(r.error());
    return ForwardingStore::put_if(p, std::move(data), cond);
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart(const os::ObjectPath& p) const override {
    if (auto r = alive(p); !r) return std::unexpected(r.error());
    return ForwardingStore::put_multipart(p);
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart_if(const os::ObjectPath& p,
                                                                   const os::Precondition& cond) const override {
    if (auto r = alive(p); !r) return std::unexpected(r.error());
    return ForwardingStore::put_multipart_if(p, cond);
  }
  os::Result<void> delete_object(const os::ObjectPath& p) const override {
    if (auto r = alive(p); !r) return r;
    return ForwardingStore::delete_object(p);
  }
  bool killed() const { return dead_; }

 private:
  os::Result<void> alive(const os::ObjectPath& p) const {
    if (p.as_string() == "nuvra.json") dead_ = true;
    if (dead_) return std::unexpected(os::ObjectStoreError::other("killed before " + p.as_string()));
    return {};
  }
  mutable std::atomic<bool> dead_{false};
};

void put_back(const StoreOfKind& s, const std::string& path, const std::vector<uint8_t>& bytes) {
  if (s.spec().kind == "Local") {
    std::ofstream out(s.dir() / path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
    return;
  }
  auto put = s.store->put(P(path), platform::Bytes::copy_from(std::span<const uint8_t>(bytes)));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
}

// (store kind, what ds1 does to its array e, how ds1's e is taken back)
class KilledBesideDeletion : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

// Datasets ds0 (e = 1,2,3,4), ds1 (e = 5,6,7,8) and ds2 (e = 7,7,7,7)
// share the array file e. A flush in which ds1 deletes e ("Deleted"), or
// deletes it and defines it again with length 6 while ds2 deletes e
// ("Redefined"), and ds0 writes e, is killed at its metadata write.
// "LeftDeleted" is the state older writers left: ds1's deletion committed,
// the metadata still declaring it (put back here). Afterwards ds0's e reads
// as before or after that flush, a deleted e as before, and ds1's
// redefined e fails (the file holds the new record); either way ds1's e can
// be deleted, alone or with ds1, and defined again.
TEST_P(KilledBesideDeletion, EveryDeclaredArrayReadsAsBeforeOrAfterAndCanBeDefinedAgain) {
  const auto& [kind, row, recovery] = GetParam();
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  {
    Nuvra h = nuvra::store_testing::create(s.store);
    define(dataset(h, "ds0"), "e");
    write(dataset(h, "ds0"), "e", {1, 2, 3, 4});
    define(dataset(h, "ds1"), "e");
    write(dataset(h, "ds1"), "e", {5, 6, 7, 8});
    define(dataset(h, "ds2"), "e");
    write(dataset(h, "ds2"), "e", {7, 7, 7, 7});
    auto f = h.flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  if (row == "LeftDeleted") {
    const std::vector<uint8_t> before = bytes_of(*s.store, "nuvra.json");
    {
      Nuvra h = reopen(s.store);
      auto deleted = dataset(h, "ds1").delete_array("e");
      ASSERT_TRUE(deleted.has_value()) << deleted.error().fmt();
      auto f = h.flush();
      ASSERT_TRUE(f.has_value()) << f.error().fmt();
    }
    put_back(s, "nuvra.json", before);
    ASSERT_FALSE(HasFatalFailure());
  } else {
    auto killed = std::make_shared<KilledAtMetadata>(s.store);
    Nuvra h = reopen(killed);
    const auto ds1 = dataset(h, "ds1");
    auto deleted = ds1.delete_array("e");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().fmt();
    if (row == "Redefined") {
      define(ds1, "e", 6);
      write(ds1, "e", {1, 2, 3, 4, 5, 6});
      auto other = dataset(h, "ds2").delete_array("e");
      ASSERT_TRUE(other.has_value()) << other.error().fmt();
    }
    write(dataset(h, "ds0"), "e", {9, 9, 9, 9});
    EXPECT_FALSE(h.flush().has_value());
    ASSERT_TRUE(killed->killed());
  }

  const std::vector<int32_t> ds0_shows =
      row == "LeftDeleted" ? std::vector<int32_t>{1, 2, 3, 4} : std::vector<int32_t>{9, 9, 9, 9};
  Nuvra fresh = reopen(s.store);
  EXPECT_EQ(read(dataset(fresh, "ds0"), "e"), ds0_shows);
  EXPECT_EQ(read(dataset(fresh, "ds2"), "e"), (std::vector<int32_t>{7, 7, 7, 7}));
  {
    auto got = dataset(fresh, "ds1").read_array<int32_t>("e", {}, {});
    if (row == "Deleted") {
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((**got)->to_vec(), (std::vector<int32_t>{5, 6, 7, 8}));
    } else {
      ASSERT_FALSE(got.has_value());
      if (row == "Redefined") {
        EXPECT_NE(got.error().fmt().find("does not match the metadata"), std::string::npos) << got.error().fmt();
      }
    }
  }
  if (recovery == "DeleteArray") {
    auto r = dataset(fresh, "ds1").delete_array("e");
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
  } else {
    auto r = fresh.delete_dataset("ds1");
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
  }
  {
    const auto ds1 = dataset(fresh, "ds1");
    define(ds1, "e");
    EXPECT_EQ(read(ds1, "e"), (std::vector<int32_t>{0, 0, 0, 0}));
    write(ds1, "e", {3, 3, 3, 3});
    auto f = fresh.flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
    auto c = fresh.compact();
    ASSERT_TRUE(c.has_value()) << c.error().fmt();
  }
  Nuvra last = reopen(s.store);
  EXPECT_EQ(read(dataset(last, "ds1"), "e"), (std::vector<int32_t>{3, 3, 3, 3}));
  EXPECT_EQ(read(dataset(last, "ds0"), "e"), ds0_shows);
  EXPECT_EQ(read(dataset(last, "ds2"), "e"), (std::vector<int32_t>{7, 7, 7, 7}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledBesideDeletion,
                         ::testing::Combine(::testing::Values("Local", "S3"),
                                            ::testing::Values("Deleted", "Redefined", "LeftDeleted"),
                                            ::testing::Values("DeleteArray", "DeleteDataset")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });


// --------------------- statistics of a flush beside a compaction's statistics

// The statistics step's answer for the values a read step gave, or the
// read's answer when it read none.
std::string stats_of(const std::string& read_answer) {
  if (!read_answer.starts_with("ok ")) return read_answer;
  const std::vector<int32_t> v = nuvra::several::values(read_answer.substr(3));
  if (v.empty()) return "error nothing read";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return "ok rows=" + std::to_string(v.size()) + " nulls=0 min=" + std::to_string(*lo) +
         " max=" + std::to_string(*hi);
}

// A fresh handle reads `wanted` (dataset, values) and the statistics of
// each are those of its values: the statistics of an older state never
// show, and those of the acknowledged flushes are there.
void expect_stats_of_data(const std::shared_ptr<const os::ObjectStore>& store,
                          const std::vector<std::pair<std::string, std::string>>& wanted) {
  InProcess fresh(store);
  ASSERT_EQ(fresh.step("open"), "ok");
  for (const auto& [ds, vals] : wanted) {
    SCOPED_TRACE(ds);
    const std::string got = fresh.step("read " + ds + " a");
    EXPECT_EQ(got, "ok " + vals);
    EXPECT_EQ(fresh.step("stats " + ds + " a"), stats_of(got));
  }
}

struct StatsRow {
  std::string name;
  // The other handle's writes of "old" at the compactor's pause, each
  // followed by a flush, and those after the compaction.
  std::vector<std::string> at_pause;
  std::vector<std::string> after;
};

const std::vector<StatsRow>& stats_rows() {
  static const auto* r = new std::vector<StatsRow>{
      {"OneFlushAtThePause", {"-5,100,7,8"}, {}},
      {"TwoFlushesAtThePause", {"-5,100,7,8", "300,2,-40,8"}, {}},
      {"FlushesAtThePauseAndAfter", {"-5,100,7,8"}, {"300,2,-40,8"}},
  };
  return *r;
}

class StatsBesideCompaction : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

// Datasets "old" and "keep" share the array file a. A handle compacts the
// store and is held after its new base of a, before its statistics write
// of a; there another handle (here or in another process) opens the store
// and writes "old" with new bounds, and flushes. Whatever either outcome, a
// fresh handle reads every acknowledged flush, with the statistics of the
// values it reads, also after a later flush and a later compaction.
TEST_P(StatsBesideCompaction, AFreshHandlesStatisticsAreThoseOfTheData) {
  const auto& [kind, processes, name] = GetParam();
  const StatsRow* row = nullptr;
  for (const auto& r : stats_rows()) {
    if (r.name == name) row = &r;
  }
  ASSERT_NE(row, nullptr);
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  {
    InProcess setup(s.store);
    for (const auto& st : two_datasets()) ASSERT_EQ(setup.step(st.line), st.expect) << st.line;
    ASSERT_EQ(setup.step("list a"), "ok a/data.1.tq,a/data.2.tq,a/data.stats,a/data.tq");
  }
  std::unique_ptr<Actor> other = s.actor(processes);
  std::string old_values = "1,2,3,4";
  std::string outcomes;
  // Writes and flushes "old"; an acknowledged flush is what "old" reads.
  auto write_and_flush = [&](const std::string& vals) {
    EXPECT_EQ(other->step("write old a " + vals), "ok");
    const std::string flushed = other->step("flush");
    EXPECT_TRUE(matches(flushed, "ok | conflict *")) << flushed;
    outcomes += (outcomes.empty() ? "" : ",") + flushed.substr(0, flushed.find(' '));
    if (flushed == "ok") old_values = vals;
  };

  const std::vector<uint8_t> base_before = bytes_of(*s.store, "a/data.tq");
  auto hooked = std::make_shared<HookedStore>(s.store);
  Nuvra compactor = reopen(hooked);
  bool paused = false;
  hooked->before_write("a/data.stats", [&] {
    paused = true;
    // The compactor's new base is in place.
    EXPECT_NE(bytes_of(*s.store, "a/data.tq"), base_before);
    EXPECT_EQ(other->step("open"), "ok");
    for (const auto& vals : row->at_pause) write_and_flush(vals);
  });
  auto compacted = compactor.compact();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(compacted.has_value() || compacted.error().is_conflict()) << compacted.error().fmt();
  const std::string compaction = compacted ? "ok" : failure(compacted.error());
  RecordProperty("compaction", compaction);
  RecordProperty("flushes_at_pause", outcomes);
  SCOPED_TRACE("compaction: " + compaction + "; flushes at the pause: " + outcomes);

  expect_stats_of_data(s.store, {{"old", old_values}, {"keep", "9,9,9,9"}});
  if (!row->after.empty()) {
    for (const auto& vals : row->after) write_and_flush(vals);
    expect_stats_of_data(s.store, {{"old", old_values}, {"keep", "9,9,9,9"}});
  }
  {
    Nuvra last = reopen(s.store);
    auto c = last.compact();
    ASSERT_TRUE(c.has_value()) << c.error().fmt();
  }
  expect_stats_of_data(s.store, {{"old", old_values}, {"keep", "9,9,9,9"}});
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatsBesideCompaction,
                         ::testing::Combine(::testing::Values("Local", "S3"),
                                            ::testing::Values("OneProcess", "TwoProcesses"),
                                            ::testing::Values("OneFlushAtThePause", "TwoFlushesAtThePause",
                                                              "FlushesAtThePauseAndAfter")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

}  // namespace
