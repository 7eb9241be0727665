// Flush, compaction and deletion against the store's operations: races with
// the metadata write, unfinished dataset deletions, the handle's own view of
// the stored metadata, leftovers of stopped uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"
#include "platform/testing/forwarding_store.hpp"
#include "platform/src/tracing.hpp"
#include "platform/testing/temp_dir.hpp"
#include "nuvra/tests/store_testing.hpp"

namespace fs = std::filesystem;
using platform::tracing::CaptureSubscriber;
using platform::tracing::Level;
using platform::tracing::ScopedDefault;
using testing::ElementsAre;
using testing::IsEmpty;

using namespace nuvra::store_testing;

namespace {

// ----------------------------------------- definitions racing the metadata ----

// A deletion-only delta is committed after the metadata file. An array
// defined (and written) in its file while that file is written must not reach
// storage under metadata that does not name it: it waits for the next flush,
// which commits it before the metadata that does.
class DefinitionDuringMetadataWrite : public testing::TestWithParam<bool> {};

TEST_P(DefinitionDuringMetadataWrite, WaitsForTheNextFlush) {
  const bool declared_elsewhere = GetParam();  // "a" stays declared by d2
  auto mem = os::InMemory::create();
  auto gated = std::make_shared<GatedStore>(mem);
  Nuvra s = create(gated);
  DatasetView d1 = dataset(s, "d1");
  define(d1, "a");
  write(d1, "a", {1, 2, 3, 4});
  if (declared_elsewhere) {
    define(dataset(s, "d2"), "a");
    write(dataset(s, "d2"), "a", {9, 9, 9, 9});
  }
  ASSERT_TRUE(s.flush());
  ASSERT_TRUE(d1.delete_array("a"));

  gated->gate_put("nuvra.json");
  std::optional<nuvra::error::Result<void>> flushed;
  std::thread flusher([&] { flushed = s.flush(); });
  gated->wait_reached();
  DatasetView d3 = dataset(s, "d3");
  define(d3, "a");
  write(d3, "a", {5, 6, 7, 8});
  gated->release();
  flusher.join();
  ASSERT_TRUE(*flushed) << flushed->error().fmt();

  {
    // Storage as that flush left it: no record of "d3" without its schema.
    Nuvra back = reopen(mem);
    EXPECT_FALSE(back.dataset_exists("d3"));
    EXPECT_FALSE(live_in_file(back, "a", "d3"));
    define(dataset(back, "d3"), "a");
  }
  ASSERT_TRUE(s.flush());
  Nuvra back = reopen(mem);
  EXPECT_EQ(read(dataset(back, "d3"), "a"), (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_THAT(dataset(back, "d1").list_arrays(), IsEmpty());
  EXPECT_FALSE(live_in_file(back, "a", "d1"));
  if (declared_elsewhere) { EXPECT_EQ(read(dataset(back, "d2"), "a"), (std::vector<int32_t>{9, 9, 9, 9})); }
}

INSTANTIATE_TEST_SUITE_P(DeclaredOrNot, DefinitionDuringMetadataWrite, testing::Bool());

// A deletion made while the metadata is written (the file is tombstoned, the
// copy of the metadata still lists the array) is not committed under that
// metadata: storage keeps the data the stored metadata names.
TEST(DeletionDuringMetadataWrite, WaitsForTheNextFlush) {
  auto mem = os::InMemory::create();
  auto gated = std::make_shared<GatedStore>(mem);
  Nuvra s = create(gated);
  DatasetView d1 = dataset(s, "d1");
  DatasetView d2 = dataset(s, "d2");
  define(d1, "a");
  define(d2, "a");
  write(d1, "a", {1, 2, 3, 4});
  ASSERT_TRUE(s.flush());
  ASSERT_TRUE(d2.delete_array("a"));  // a deletion-only delta, after the metadata

  gated->gate_put("nuvra.json");
  std::optional<nuvra::error::Result<void>> flushed;
  std::thread flusher([&] { flushed = s.flush(); });
  gated->wait_reached();
  ASSERT_TRUE(s.delete_dataset("d1"));
  gated->release();
  flusher.join();
  ASSERT_TRUE(*flushed);
  {
    Nuvra back = reopen(mem);
    EXPECT_THAT(back.list_datasets(), ElementsAre("d1", "d2"));
    EXPECT_EQ(read(dataset(back, "d1"), "a"), (std::vector<int32_t>{1, 2, 3, 4}));
  }
  ASSERT_TRUE(s.flush());
  Nuvra back = reopen(mem);
  EXPECT_THAT(back.list_datasets(), ElementsAre("d2"));
  EXPECT_FALSE(live_in_file(back, "a", "d1"));
  EXPECT_FALSE(live_in_file(back, "a", "d2"));
}

// Two flushes at once write the metadata file one after the other: the one
// whose copy is older never writes last, so storage keeps what the later
// flush named.
TEST(ConcurrentFlushes, StorageKeepsTheNewerMetadata) {
  auto mem = os::InMemory::create();
  auto gated = std::make_shared<GatedStore>(mem);
  Nuvra s = create(gated);
  define(dataset(s, "d1"), "a");
  write(dataset(s, "d1"), "a", {1, 2, 3, 4});

  gated->gate_put("nuvra.json");
  std::optional<nuvra::error::Result<void>> first, second;
  std::thread f1([&] { first = s.flush(); });
  gated->wait_reached();  // its copy names d1 alone
  DatasetView d2 = dataset(s, "d2");
  define(d2, "b");
  write(d2, "b", {5, 6, 7, 8});
  std::atomic<bool> second_done{false};
  std::thread f2([&] {
    second = s.flush();
    second_done = true;
  });
  // Out of order, the second flush would write past the held one and return.
  while (!second_done && s.meta()->waiting_saves() == 0) std::this_thread::yield();
  gated->release();
  f1.join();
  f2.join();
  ASSERT_TRUE(*first) << first->error().fmt();
  ASSERT_TRUE(*second) << second->error().fmt();

  Nuvra back = reopen(mem);
  EXPECT_THAT(back.list_datasets(), ElementsAre("d1", "d2"));
  EXPECT_EQ(read(dataset(back, "d2"), "b"), (std::vector<int32_t>{5, 6, 7, 8}));
}

// ------------------------------------------------ unfinished deletions ----

struct DeletionCase {
  int failing;     // index of the array file that cannot be reached
  bool by_define;  // completed by new definitions (else by a flush)
};

class UnfinishedDeletion : public testing::TestWithParam<DeletionCase> {};

TEST_P(UnfinishedDeletion, IsCompletedAndFreesTheName) {
  const auto [failing, by_define] = GetParam();
  const std::vector<std::string> arrays = {"a", "b", "c"};
  auto mem = os::InMemory::create();
  {
    Nuvra s = create(mem);
    DatasetView d = dataset(s, "d");
    for (const auto& a : arrays) {
      define(d, a);
      write(d, a, {1, 2, 3, 4});
    }
    ASSERT_TRUE(s.flush());
  }
  auto gated = std::make_shared<GatedStore>(mem);
  Nuvra s = reopen(gated);
  gated->close_prefix(arrays[failing] + "/");
  auto r = s.delete_dataset("d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "object store error: closed: " + arrays[failing] + "/data.tq");
  EXPECT_FALSE(s.dataset_exists("d"));
  gated->open_all();

  if (by_define) {
    DatasetView d = dataset(s, "d");
    for (const auto& a : arrays) define(d, a);
    for (const auto& a : arrays) EXPECT_EQ(read(d, a), (std::vector<int32_t>{0, 0, 0, 0})) << a;
    ASSERT_TRUE(s.flush());
  } else {
    ASSERT_TRUE(s.flush());
    for (const auto& a : arrays) EXPECT_FALSE(live_in_file(s, a, "d")) << a;
    DatasetView d = dataset(s, "d");
    for (const auto& a : arrays) define(d, a);
    ASSERT_TRUE(s.flush());
  }
  // Nothing of the deleted dataset shows, nor survives compaction.
  for (int round = 0; round < 2; ++round) {
    Nuvra back = reopen(mem);
    DatasetView d = dataset(back, "d");
    for (const auto& a : arrays) {
      EXPECT_EQ(read(d, a), (std::vector<int32_t>{0, 0, 0, 0})) << a;
      auto stats = d.array_stats(a).value();
      ASSERT_TRUE(stats) << a;
      EXPECT_EQ(stats->null_count, 4u) << a;
    }
    ASSERT_TRUE(s.compact());
  }
  for (const auto& n : object_names(*mem)) EXPECT_THAT(n, testing::Not(testing::MatchesRegex(".*\\.[0-9]+\\.tq")));
}

INSTANTIATE_TEST_SUITE_P(EachFile, UnfinishedDeletion,
                         testing::Values(DeletionCase{0, false}, DeletionCase{1, false}, DeletionCase{2, false},
                                         DeletionCase{0, true}, DeletionCase{1, true}, DeletionCase{2, true}),
                         [](const auto& info) {
                           return "file" + std::to_string(info.param.failing) +
                                  (info.param.by_define ? "_byDefine" : "_byFlush");
                         });

// A deletion that fails again at the flush stays unfinished; the flush still
// writes everything else and reports it.
TEST(UnfinishedDeletionFlush, FailingAgainIsReportedAfterTheRestIsWritten) {
  auto mem = os::InMemory::create();
  auto gated = std::make_shared<GatedStore>(mem);
  Nuvra s = create(gated);
  define(dataset(s, "d"), "a");
  ASSERT_TRUE(s.flush());
  Nuvra h = reopen(gated);
  gated->close_prefix("a/");
  ASSERT_FALSE(h.delete_dataset("d"));
  define(dataset(h, "other"), "b");
  write(dataset(h, "other"), "b", {7, 7, 7, 7});
  auto r = h.flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "object store error: closed: a/data.tq");
  EXPECT_EQ(read(dataset(reopen(mem), "other"), "b"), (std::vector<int32_t>{7, 7, 7, 7}));
  gated->open_all();
  ASSERT_TRUE(h.flush());
  EXPECT_FALSE(live_in_file(reopen(mem), "a", "d"));
}

// ---------------------------------------- compaction and the stored file ----

// Which undeclared files compaction commits and compacts is decided from what
// this handle read and wrote, never by reading the metadata file again: a
// damaged or ambiguous one in storage changes nothing.
TEST(CompactionOfUndeclaredFiles, IgnoresTheMetadataFileInStorage) {
  auto mem = os::InMemory::create();
  auto gated = std::make_shared<GatedStore>(mem);
  Nuvra s = create(gated);
  DatasetView gone = dataset(s, "gone");
  define(gone, "own");
  write(gone, "own", {3, 3, 3, 3});
  define(dataset(s, "keep"), "k");
  ASSERT_TRUE(s.flush());
  ASSERT_TRUE(s.delete_dataset("gone"));
  gated->close_prefix("own/");  // the metadata is written, the tombstone not
  ASSERT_FALSE(s.flush());
  gated->open_all();

  ASSERT_TRUE(mem->put(P("nuvra.json"), platform::Bytes(std::vector<uint8_t>{'{', 'x'})));
  ASSERT_TRUE(mem->put(P("nuvra.msgpack"), platform::Bytes(std::vector<uint8_t>{0x80})));
  auto capture = std::make_shared<CaptureSubscriber>(Level::Trace, "");
  ScopedDefault scoped(capture);
  auto r = s.compact();
  ASSERT_TRUE(r) << r.error().fmt();
  std::vector<std::string> messages;
  for (const auto& e : capture->events()) {
    EXPECT_GT(e.level, Level::Warn) << e.message;  // no WARN or ERROR
    messages.push_back(e.message);
  }
  EXPECT_THAT(messages, ElementsAre("compacting array files", "compacting undeclared array files",
                                    "compacted nuvra store"));
  // No dataset declares "own": its file is removed.
  EXPECT_THAT(object_names(*mem), ElementsAre("k/data.stats", "k/data.tq", "nuvra.json", "nuvra.msgpack"));
  EXPECT_FALSE(live_in_file(s, "own", "gone"));
}

// Passes every call through; the next write of an armed path (a put or a
// multipart upload, conditional or not) is done in the inner store and then reported as failed,
// as when the answer to a completion is lost.
class LostCompletionStore final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  void arm(std::string path) { armed_ = std::move(path); }

  os::Result<void> put(const os::ObjectPath& p, platform::Bytes data) const override {
    auto r = inner().put(p, std::move(data));
    if (!r || !take(p)) return r;
    return std::unexpected(os::ObjectStoreError::other("completion answer lost"));
  }
  os::Result<std::string> put_if(const os::ObjectPath& p, platform::Bytes data,
                                 const os::Precondition& cond) const override {
    auto r = inner().put_if(p, std::move(data), cond);
    if (!r || !take(p)) return r;
    return std::unexpected(os::ObjectStoreError::other("completion answer lost"));
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart(const os::ObjectPath& p) const override {
    return lose(inner().put_multipart(p), p);
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart_if(const os::ObjectPath& p,
                                                                     const os::Precondition& cond) const override {
    return lose(inner().put_multipart_if(p, cond), p);
  }
  std::string describe() const override { return "LostCompletionStore"; }

 private:
  class Lost final : public os::MultipartUpload {
   public:
    explicit Lost(std::unique_ptr<os::MultipartUpload> inner) : inner_(std::move(inner)) {}
    os::Result<void> put_part(uint64_t i, uint64_t off, platform::Bytes data) override {
      return inner_->put_part(i, off, std::move(data));
    }
    os::Result<void> complete(uint64_t parts, uint64_t total) override {
      if (auto r = inner_->complete(parts, total); !r) return r;
      return std::unexpected(os::ObjectStoreError::other("completion answer lost"));
    }
    os::Result<void> abort() override { return inner_->abort(); }

   private:
    std::unique_ptr<os::MultipartUpload> inner_;
  };

  bool take(const os::ObjectPath& p) const {
    if (armed_.empty() || p.as_string() != armed_) return false;
    armed_.clear();
    return true;
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> lose(os::Result<std::unique_ptr<os::MultipartUpload>> up,
                                                        const os::ObjectPath& p) const {
    if (!up || !take(p)) return up;
    return std::unique_ptr<os::MultipartUpload>(std::make_unique<Lost>(std::move(*up)));
  }

  mutable std::string armed_;
};

// A compaction whose new base reached storage although its upload reported a
// failure leaves the handle reading the base that storage holds, not the
// replaced one at offsets of the new object.
TEST(CompactionWithLostCompletion, ReadsFollowTheBaseInStorage) {
  auto mem = os::InMemory::create();
  auto lossy = std::make_shared<LostCompletionStore>(mem);
  Nuvra s = create(lossy);
  DatasetView d1 = dataset(s, "d1");
  DatasetView d2 = dataset(s, "d2");
  std::vector<int32_t> v1(256), v2(256);
  for (int32_t i = 0; i < 256; ++i) {
    v1[i] = i * 7919 + 13;
    v2[i] = i * 104729 - 5;
  }
  define(d1, "a", 256);
  define(d2, "a", 256);
  write(d1, "a", v1);
  write(d2, "a", v2);
  ASSERT_TRUE(s.flush());
  ASSERT_TRUE(s.compact());  // the base holds both arrays
  ASSERT_TRUE(d1.delete_array("a"));
  ASSERT_TRUE(s.flush());

  lossy->arm("a/data.tq");
  ASSERT_FALSE(s.compact());  // storage holds a new base with d2 alone
  EXPECT_EQ(read(d2, "a"), v2);
  EXPECT_EQ(read(dataset(reopen(mem), "d2"), "a"), v2);
}

// ----------------------------------------------------- upload leftovers ----

void age(const fs::path& p, std::chrono::seconds by) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

// Compaction of an array file removes the temporary files that stopped
// uploads left beside it once they are older than the longest upload, and
// keeps fresh ones, those of running uploads and those of other directories.
class StaleUploads : public testing::TestWithParam<std::string> {};

TEST_P(StaleUploads, CompactionRemovesAgedLeftoversOnly) {
  platform::testing::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  auto local = os::LocalFileSystem::open(tmp.path());
  ASSERT_TRUE(local.has_value());
  const std::string prefix = GetParam();  // the store's place in the directory
  const fs::path root = prefix.empty() ? tmp.path() : tmp.path() / prefix;
  auto s = Nuvra::create(*local, prefix.empty() ? os::ObjectPath() : P(prefix), Codec::Zstd, MetaFormat::Json,
                         Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  DatasetView d = dataset(*s, "d");
  define(d, "a");
  write(d, "a", {1, 2, 3, 4});
  ASSERT_TRUE(s->flush());

  const fs::path a = root / "a";
  const std::string foreign = std::string(os::LocalFileSystem::kTempPrefix) + "1.00000000deadbeef.";
  auto make = [&](const fs::path& p, std::chrono::seconds old) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("partial", f);
    std::fclose(f);
    age(p, old);
  };
  make(a / (foreign + "0"), std::chrono::hours(2));
  make(a / (foreign + "1"), std::chrono::minutes(59));
  // The store's root holds what a metadata write stopped by a kill left.
  make(root / (foreign + "2"), std::chrono::hours(2));
  make(root / (foreign + "3"), std::chrono::minutes(59));

  // A running upload of this process, idle for two hours.
  const std::string extra = prefix.empty() ? "a/extra" : prefix + "/a/extra";
  auto upload = (*local)->put_multipart(P(extra));
  ASSERT_TRUE(upload.has_value());
  std::optional<fs::path> running;
  for (const auto& e : fs::directory_iterator(a)) {
    const std::string name = e.path().filename();
    if (name.starts_with(os::LocalFileSystem::kTempPrefix) && !name.starts_with(foreign)) running = e.path();
  }
  ASSERT_TRUE(running);
  age(*running, std::chrono::hours(2));

  ASSERT_TRUE(s->compact());
  EXPECT_FALSE(fs::exists(a / (foreign + "0")));
  EXPECT_TRUE(fs::exists(a / (foreign + "1")));
  EXPECT_FALSE(fs::exists(root / (foreign + "2")));
  EXPECT_TRUE(fs::exists(root / (foreign + "3")));
  EXPECT_TRUE(fs::exists(*running));
  ASSERT_TRUE((*upload)->put_part(0, 0, platform::Bytes(std::vector<uint8_t>{1, 2, 3})));
  ASSERT_TRUE((*upload)->complete(1, 3));
  EXPECT_EQ((*local)->get(P(extra))->size(), 3u);
  EXPECT_EQ(read(d, "a"), (std::vector<int32_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(RootOrPrefix, StaleUploads, testing::Values("", "sub"));

}  // namespace
