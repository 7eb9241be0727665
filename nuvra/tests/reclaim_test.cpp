// Compaction removes the array files that no metadata declares any more: no
// object of the name is left and the other datasets read as before; a
// handle or process that defines the name while the file is removed is
// either acknowledged and read back, or refused; and a compaction stopped
// at any storage call leaves a store that opens and reads, where the name
// can be defined again and shows only the fill.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "nuvra/tests/several_handles.hpp"
#include "nuvra/tests/several_handles_actors.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/testing/change_hook_store.hpp"
#include "platform/testing/hooked_store.hpp"
#include "tessra/src/footer.hpp"

namespace {

namespace os = platform::object_store;
using nuvra::several::Actor;
using nuvra::several::InProcess;
using nuvra::several::StoreOfKind;
using nuvra::store::Nuvra;
using nuvra::store_testing::dataset;
using nuvra::store_testing::define;
using nuvra::store_testing::P;
using nuvra::store_testing::read;
using nuvra::store_testing::reopen;
using nuvra::store_testing::write;
using StorePtr = std::shared_ptr<const os::ObjectStore>;

const std::vector<int32_t> kKeepA = {9, 8, 7, 6};
const std::vector<int32_t> kKeepC = {1, 1, 2, 3};
const std::vector<int32_t> kDA = {4, 4, 4, 4};

// The objects below `dir`.
std::vector<std::string> objects_in(const os::ObjectStore& store, const std::string& dir) {
  auto listed = store.list(P(dir));
  EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::string> out;
  if (listed) {
    for (const auto& o : *listed) out.push_back(o.location.as_string());
  }
  return out;
}

// Whether the array file objects in `dir` hold no record: none at all, or
// an empty base and the empty deltas that withdrawn commits leave.
bool holds_no_record(const os::ObjectStore& store, const std::string& dir) {
  for (const std::string& o : objects_in(store, dir)) {
    if (o.ends_with(".stats")) continue;
    auto got = store.get(P(o));
    if (!got) return false;
    auto f = tessra::footer::Footer::deserialize(got->span());
    if (!f || !f->arrays.empty()) return false;
  }
  return true;
}

// Datasets "keep" (arrays a, c) and "d" (a, and b in a base and two
// sidecars), flushed.
void make_store(const StorePtr& store) {
  auto created = Nuvra::create(store, os::ObjectPath(), nuvra::config::Codec::Zstd,
                               nuvra::config::MetaFormat::Json, nuvra::config::Codec::Uncompressed);
  ASSERT_TRUE(created.has_value()) << created.error().fmt();
  const auto keep = dataset(*created, "keep");
  define(keep, "a");
  write(keep, "a", kKeepA);
  define(keep, "c");
  write(keep, "c", kKeepC);
  const auto d = dataset(*created, "d");
  define(d, "a");
  write(d, "a", kDA);
  define(d, "b");
  write(d, "b", {1, 2, 3, 4});
  ASSERT_TRUE(created->flush());
  write(d, "b", {5, 6, 7, 8});
  ASSERT_TRUE(created->flush());
  ASSERT_EQ(objects_in(*store, "b"), (std::vector<std::string>{"b/data.1.tq", "b/data.2.tq", "b/data.stats",
                                                               "b/data.tq"}));
}

// make_store, then "d" deleted by another handle and flushed: b is declared
// by no dataset.
void make_store_without_d(const StorePtr& store) {
  make_store(store);
  if (::testing::Test::HasFatalFailure()) return;
  Nuvra h = reopen(store);
  ASSERT_TRUE(h.delete_dataset("d"));
  ASSERT_TRUE(h.flush());
}

// The other datasets read as they were written.
void expect_others_unchanged(const StorePtr& store, bool d_kept) {
  Nuvra h = reopen(store);
  EXPECT_EQ(read(dataset(h, "keep"), "a"), kKeepA);
  EXPECT_EQ(read(dataset(h, "keep"), "c"), kKeepC);
  if (d_kept) {
    EXPECT_EQ(read(dataset(h, "d"), "a"), kDA);
  }
  EXPECT_FALSE(objects_in(*store, "a").empty());
  EXPECT_FALSE(objects_in(*store, "c").empty());
}

// ------------------------------------------------ deleted as the last user

class LastUserDeleted : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

TEST_P(LastUserDeleted, CompactionLeavesNoObjectOfTheName) {
  const auto& [kind, how, who] = GetParam();
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  make_store(s.store);
  ASSERT_FALSE(HasFatalFailure());
  {
    Nuvra h = reopen(s.store);
    if (how == "Dataset") {
      ASSERT_TRUE(h.delete_dataset("d"));
    } else {
      auto removed = dataset(h, "d").delete_array("b");
      ASSERT_TRUE(removed.has_value()) << removed.error().fmt();
    }
    ASSERT_TRUE(h.flush());
    if (who == "SameHandle") {
      auto c = h.compact();
      ASSERT_TRUE(c.has_value()) << c.error().fmt();
      // The name can be taken again in the same handle: a new file.
      const auto n = dataset(h, "n");
      define(n, "b");
      EXPECT_EQ(read(n, "b"), (std::vector<int32_t>{0, 0, 0, 0}));
      ASSERT_TRUE(h.delete_dataset("n"));
      ASSERT_TRUE(h.flush());
      c = h.compact();
      ASSERT_TRUE(c.has_value()) << c.error().fmt();
    }
  }
  if (who == "LaterHandle") {
    Nuvra later = reopen(s.store);
    auto c = later.compact();
    ASSERT_TRUE(c.has_value()) << c.error().fmt();
  }
  EXPECT_EQ(objects_in(*s.store, "b"), std::vector<std::string>{});
  expect_others_unchanged(s.store, how == "Array");
  // Compacting again finds nothing more to remove, and the name is free.
  Nuvra again = reopen(s.store);
  ASSERT_TRUE(again.compact());
  const auto n = dataset(again, "n");
  define(n, "b");
  EXPECT_EQ(read(n, "b"), (std::vector<int32_t>{0, 0, 0, 0}));
  ASSERT_TRUE(again.flush());
  EXPECT_EQ(read(dataset(reopen(s.store), "n"), "b"), (std::vector<int32_t>{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LastUserDeleted,
                         ::testing::Combine(::testing::Values("Local", "S3"), ::testing::Values("Dataset", "Array"),
                                            ::testing::Values("SameHandle", "LaterHandle")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

// A declared array's file is not touched, nor is an object of another form
// in an undeclared directory.
TEST(Reclaim, LeavesDeclaredFilesAndOtherObjects) {
  StoreOfKind s;
  s.make("Memory");
  make_store(s.store);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(s.store->put(P("b/notes.txt"), platform::Bytes::copy_from(std::span<const uint8_t>())));
  ASSERT_TRUE(s.store->put(P("x/data.tq.part"), platform::Bytes::copy_from(std::span<const uint8_t>())));
  Nuvra h = reopen(s.store);
  ASSERT_TRUE(h.delete_dataset("d"));
  ASSERT_TRUE(h.flush());
  ASSERT_TRUE(h.compact());
  EXPECT_EQ(objects_in(*s.store, "b"), std::vector<std::string>{"b/notes.txt"});
  EXPECT_EQ(objects_in(*s.store, "x"), std::vector<std::string>{"x/data.tq.part"});
  expect_others_unchanged(s.store, false);
}

// ------------------------------------- another writer during the removal

// Runs `hook(k)` before the k-th call (from 0) that writes or deletes an
// object of "b/" or the metadata file, once armed.
class PausingStore final : public platform::testing::ChangeHookStore {
 public:
  using ChangeHookStore::ChangeHookStore;

  std::function<void(int)> hook;
  std::atomic<bool> armed{false};
  int calls() const { return calls_; }

 private:
  void before_change(const os::ObjectPath& p) const override {
    const std::string& s = p.as_string();
    if (!armed || !(s.starts_with("b/") || s == "nuvra.json")) return;
    const int k = calls_++;
    if (hook) hook(k);
  }
  mutable int calls_ = 0;
};

struct Interleaving {
  int define_at;  // -1: before the compaction starts
  int flush_at;   // the compaction's call count: after it ends
};

class WriterDuringRemoval : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

// The compactor pauses before each of its writes and deletes; another
// handle defines b (and writes it) at one pause and flushes at the same or
// a later one. Every acknowledged flush reads back in a fresh handle, a
// refused one is a conflict and leaves no record of b behind when the
// compaction succeeded, and a last deletion and compaction remove b.
TEST_P(WriterDuringRemoval, AcknowledgedFlushesReadBackAndNothingIsLeft) {
  const auto& [kind, processes] = GetParam();
  StoreOfKind probe;
  probe.make(kind);
  if (!probe.skip.empty()) GTEST_SKIP() << kind << ": " << probe.skip;
  if (processes == "TwoProcesses" && probe.in_memory()) GTEST_SKIP() << "an in-memory store lives in one process";

  // The pausing calls of an undisturbed compaction.
  int total = 0;
  {
    StoreOfKind t;
    t.make(kind);
    make_store_without_d(t.store);
    ASSERT_FALSE(HasFatalFailure());
    auto counting = std::make_shared<PausingStore>(t.store);
    Nuvra c = reopen(counting);
    counting->armed = true;
    ASSERT_TRUE(c.compact());
    total = counting->calls();
    EXPECT_EQ(objects_in(*t.store, "b"), std::vector<std::string>{});
  }
  // A metadata write; two sidecars, the statistics and the base deleted.
  ASSERT_GE(total, 5);
  std::vector<Interleaving> runs;
  // Every pair of pauses on the local kinds; on a network store (slower)
  // the handle opened before the compaction, flushing at each pause.
  const bool every_pair = kind == "Local" || kind == "Memory";
  for (int i = -1; i <= total; ++i) {
    for (int j = std::max(i, 0); j <= total; ++j) {
      if (every_pair || i == -1) runs.push_back({i, j});
    }
  }
  for (const Interleaving& at : runs) {
    SCOPED_TRACE("define at " + std::to_string(at.define_at) + ", flush at " + std::to_string(at.flush_at));
    StoreOfKind s;
    s.make(kind);
    ASSERT_TRUE(s.skip.empty()) << s.skip;
    make_store_without_d(s.store);
    ASSERT_FALSE(HasFatalFailure());
    std::unique_ptr<Actor> other = s.actor(processes);
    std::string defined, flushed;
    auto define_step = [&] {
      defined = other->step("open");
      if (defined == "ok") defined = other->step("define n b 4");
      if (defined == "ok") defined = other->step("write n b 7,7,7,7");
    };
    auto flush_step = [&] { flushed = other->step("flush"); };
    if (at.define_at < 0) define_step();

    auto paused = std::make_shared<PausingStore>(s.store);
    paused->hook = [&](int k) {
      if (k == at.define_at) define_step();
      if (k == at.flush_at) flush_step();
    };
    Nuvra compactor = reopen(paused);
    paused->armed = true;
    auto compacted = compactor.compact();
    paused->armed = false;
    // Steps at pauses this compaction did not reach come after it.
    if (defined.empty()) define_step();
    if (flushed.empty()) flush_step();

    ASSERT_EQ(defined, "ok");
    EXPECT_TRUE(flushed == "ok" || flushed.starts_with("conflict ")) << flushed;
    EXPECT_TRUE(compacted.has_value() || compacted.error().is_conflict()) << compacted.error().fmt();
    Nuvra fresh = reopen(s.store);
    if (flushed == "ok") {
      EXPECT_EQ(fresh.list_datasets(), (std::vector<std::string>{"keep", "n"}));
      EXPECT_EQ(read(dataset(fresh, "n"), "b"), (std::vector<int32_t>{7, 7, 7, 7}));
    } else {
      EXPECT_EQ(fresh.list_datasets(), (std::vector<std::string>{"keep"}));
      // The withdrawn commit's empty delta may stay until the next
      // compaction, and the emptied file beside it.
      if (compacted) {
        EXPECT_TRUE(holds_no_record(*s.store, "b"));
      }
    }
    expect_others_unchanged(s.store, false);
    // Whatever happened, the name is reclaimed once its last user goes.
    if (fresh.dataset_exists("n")) {
      ASSERT_TRUE(fresh.delete_dataset("n"));
    }
    ASSERT_TRUE(fresh.flush());
    auto last = fresh.compact();
    ASSERT_TRUE(last.has_value()) << last.error().fmt();
    EXPECT_EQ(objects_in(*s.store, "b"), std::vector<std::string>{});
    if (HasFailure()) break;
  }
}

// Another process on the local store; on S3 (slow to set up per run) the
// one-process row shows the store's own versions at work.
INSTANTIATE_TEST_SUITE_P(Kinds, WriterDuringRemoval,
                         ::testing::Values(std::tuple<std::string, std::string>{"Local", "OneProcess"},
                                           std::tuple<std::string, std::string>{"Local", "TwoProcesses"},
                                           std::tuple<std::string, std::string>{"Memory", "OneProcess"},
                                           std::tuple<std::string, std::string>{"S3", "OneProcess"}),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// ------------------------------------------- removed while it is opened

class RemovedWhileOpened : public ::testing::TestWithParam<std::string> {};

// Another handle's compaction removes b's emptied file after a handle saw
// the file and before it read it: the define makes the file anew (its
// flush is then refused, as after any compaction), and defined again in a
// reopened handle it reads back.
TEST_P(RemovedWhileOpened, DefineMakesTheFileAnew) {
  StoreOfKind s;
  s.make(GetParam());
  if (!s.skip.empty()) GTEST_SKIP() << GetParam() << ": " << s.skip;
  make_store_without_d(s.store);
  ASSERT_FALSE(HasFatalFailure());
  auto hooked = std::make_shared<platform::testing::HookedStore>(s.store);
  Nuvra writer = reopen(hooked);
  // The first read of the base is the handle's look for the file; the
  // second, its open.
  hooked->before_read("b/data.tq", [&] {
    hooked->before_read("b/data.tq", [&] {
      Nuvra compactor = reopen(s.store);
      ASSERT_TRUE(compactor.compact());
      EXPECT_EQ(objects_in(*s.store, "b"), std::vector<std::string>{});
    });
  });
  auto v = dataset(writer, "n");
  define(v, "b");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(hooked->armed());
  auto flushed = writer.flush();
  if (!flushed) {
    EXPECT_TRUE(flushed.error().is_conflict()) << flushed.error().fmt();
  }

  Nuvra again = reopen(s.store);
  auto w = dataset(again, "n");
  define(w, "b");
  write(w, "b", {5, 6, 7, 8});
  ASSERT_TRUE(again.flush());
  EXPECT_EQ(read(dataset(reopen(s.store), "n"), "b"), (std::vector<int32_t>{5, 6, 7, 8}));
  expect_others_unchanged(s.store, false);
}

// b's file was removed; a commit of a stale handle lands beside the removed
// base and is taken back while another handle defines b: the define, first
// refused by the sidecar, makes the file once it is gone.
TEST_P(RemovedWhileOpened, DefineBesideACommitTakenBackMakesTheFile) {
  StoreOfKind s;
  s.make(GetParam());
  if (!s.skip.empty()) GTEST_SKIP() << GetParam() << ": " << s.skip;
  make_store_without_d(s.store);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(reopen(s.store).compact());
  ASSERT_EQ(objects_in(*s.store, "b"), std::vector<std::string>{});
  ASSERT_TRUE(s.store->put(P("b/data.4.tq"), platform::Bytes::copy_from("a commit being taken back")));
  auto hooked = std::make_shared<platform::testing::HookedStore>(s.store);
  Nuvra writer = reopen(hooked);
  hooked->before_read("b/data.tq", [&] {
    hooked->before_read("b/data.tq", [&] { ASSERT_TRUE(s.store->delete_object(P("b/data.4.tq"))); });
  });
  auto v = dataset(writer, "n");
  define(v, "b");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(hooked->armed());
  write(v, "b", {1, 2, 3, 4});
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read(dataset(reopen(s.store), "n"), "b"), (std::vector<int32_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemovedWhileOpened, ::testing::Values("Local", "Memory"),
                         [](const auto& info) { return info.param; });

// ------------------------------------------------- killed during removal

// A store that stops at the n-th call (from 0) while armed: that call and
// every later one fail, as for a killed process.
class DyingStore final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  std::atomic<int64_t> die_at{-1};  // never
  mutable std::atomic<int64_t> calls{0};

  os::Result<platform::Bytes> get(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return ForwardingStore::get(p);
  }
  os::Result<platform::Bytes> get_range(const os::ObjectPath& p, uint64_t a, uint64_t b) const override {
    if (dead()) return killed();
    return ForwardingStore::get_range(p, a, b);
  }
  os::Result<os::ObjectMeta> head(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return ForwardingStore::head(p);
  }
  os::Result<void> put(const os::ObjectPath& p, platform::Bytes data) const override {
    if (dead()) return killed();
    return ForwardingStore::put(p, std::move(data));
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return wrap(ForwardingStore::put_multipart(p));
  }
  os::Result<void> delete_object(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return ForwardingStore::delete_object(p);
  }
  os::Result<std::vector<os::ObjectMeta>> list(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return ForwardingStore::list(p);
  }
  os::Result<os::ListResult> list_with_delimiter(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return ForwardingStore::list_with_delimiter(p);
  }
  os::Result<std::string> version_of(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return ForwardingStore::version_of(p);
  }
  os::Result<os::VersionedBytes> get_versioned(const os::ObjectPath& p) const override {
    if (dead()) return killed();
    return ForwardingStore::get_versioned(p);
  }
  os::Result<std::string> put_if(const os::ObjectPath& p, platform::Bytes data,
                                 const os::Precondition& cond) const override {
    if (dead()) return killed();
    return ForwardingStore::put_if(p, std::move(data), cond);
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart_if(const os::ObjectPath& p,
                                                                    const os::Precondition& cond) const override {
    if (dead()) return killed();
    return wrap(ForwardingStore::put_multipart_if(p, cond));
  }

  bool dead() const { return die_at >= 0 && calls++ >= die_at; }

 private:
  static std::unexpected<os::ObjectStoreError> killed() {
    return std::unexpected(os::ObjectStoreError::injected("killed"));
  }
  // Parts and completions of an upload are calls too.
  class Upload final : public os::MultipartUpload {
   public:
    Upload(const DyingStore& store, std::unique_ptr<os::MultipartUpload> inner)
        : store_(store), inner_(std::move(inner)) {}
    os::Result<void> put_part(uint64_t index, uint64_t offset, platform::Bytes data) override {
      if (store_.dead()) return killed();
      return inner_->put_part(index, offset, std::move(data));
    }
    os::Result<void> complete(uint64_t parts, uint64_t size) override {
      if (store_.dead()) return killed();
      return inner_->complete(parts, size);
    }
    os::Result<void> abort() override { return inner_->abort(); }
    std::string version() const override { return inner_->version(); }

   private:
    const DyingStore& store_;
    std::unique_ptr<os::MultipartUpload> inner_;
  };
  os::Result<std::unique_ptr<os::MultipartUpload>> wrap(os::Result<std::unique_ptr<os::MultipartUpload>> r) const {
    if (!r) return r;
    return std::unique_ptr<os::MultipartUpload>(std::make_unique<Upload>(*this, std::move(*r)));
  }
};

// A copy of every object of `from` in a new in-memory store.
StorePtr copy_of(const os::ObjectStore& from) {
  auto to = os::InMemory::create();
  auto all = from.list(os::ObjectPath());
  EXPECT_TRUE(all.has_value());
  if (all) {
    for (const auto& o : *all) {
      auto bytes = from.get(o.location);
      EXPECT_TRUE(bytes.has_value());
      if (bytes) {
        EXPECT_TRUE(to->put(o.location, std::move(*bytes)));
      }
    }
  }
  return to;
}

class KilledDuringRemoval : public ::testing::TestWithParam<std::string> {};

// The compaction stops at each of its storage calls in turn. Afterwards the
// store opens and reads every declared array; b can be defined again and
// shows only the fill; and a later compaction leaves no object of b.
TEST_P(KilledDuringRemoval, StoreOpensReadsAndTheNameCanBeDefinedAgain) {
  const std::string kind = GetParam();
  bool completed = false;
  int64_t n = 0;
  for (; !completed && n < 400 && !HasFailure(); ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    StoreOfKind s;
    s.make(kind);
    ASSERT_TRUE(s.skip.empty()) << s.skip;
    make_store_without_d(s.store);
    ASSERT_FALSE(HasFatalFailure());
    auto dying = std::make_shared<DyingStore>(s.store);
    {
      Nuvra h = reopen(dying);
      dying->die_at = n;
      completed = h.compact().has_value();
    }
    if (completed) {
      EXPECT_LE(dying->calls.load(), n);
    }

    const StorePtr copy = copy_of(*s.store);
    expect_others_unchanged(s.store, false);
    {
      Nuvra again = reopen(s.store);
      EXPECT_EQ(again.list_datasets(), std::vector<std::string>{"keep"});
      const auto d = dataset(again, "d");
      define(d, "b");
      EXPECT_EQ(read(d, "b"), (std::vector<int32_t>{0, 0, 0, 0}));
      auto f = again.flush();
      ASSERT_TRUE(f.has_value()) << f.error().fmt();
    }
    {
      Nuvra later = reopen(s.store);
      const auto d = dataset(later, "d");
      EXPECT_EQ(read(d, "b"), (std::vector<int32_t>{0, 0, 0, 0}));
      write(d, "b", {3, 3, 3, 3});
      ASSERT_TRUE(later.flush());
      EXPECT_EQ(read(dataset(reopen(s.store), "d"), "b"), (std::vector<int32_t>{3, 3, 3, 3}));
    }
    // On the state the kill left, a whole compaction finishes the removal.
    Nuvra finisher = reopen(copy);
    auto c = finisher.compact();
    ASSERT_TRUE(c.has_value()) << c.error().fmt();
    EXPECT_EQ(objects_in(*copy, "b"), std::vector<std::string>{});
    expect_others_unchanged(copy, false);
  }
  EXPECT_TRUE(completed) << "the compaction never completed";
  EXPECT_GT(n, 10);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledDuringRemoval, ::testing::Values("Local", "Memory"),
                         [](const auto& info) { return info.param; });

}  // namespace
