// What a compaction may touch: nothing where the store has no metadata file,
// nothing of the root that does not read as the store's own, and nothing at
// all when every array file is compact already.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "nuvra/tests/several_handles_actors.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/src/tracing.hpp"
#include "platform/testing/change_hook_store.hpp"

namespace {

namespace os = platform::object_store;
using nuvra::several::StoreOfKind;
using nuvra::store::Nuvra;
using nuvra::store_testing::dataset;
using nuvra::store_testing::define;
using nuvra::store_testing::P;
using nuvra::store_testing::read;
using nuvra::store_testing::reopen;
using nuvra::store_testing::write;
using platform::tracing::CaptureSubscriber;
using platform::tracing::Level;
using platform::tracing::ScopedDefault;
using StorePtr = std::shared_ptr<const os::ObjectStore>;

// Records the path of every call that writes or deletes an object.
class CountingStore final : public platform::testing::ChangeHookStore {
 public:
  using ChangeHookStore::ChangeHookStore;

  std::vector<std::string> changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    changes_.clear();
  }

 private:
  void before_change(const os::ObjectPath& p) const override {
    std::lock_guard lock(mu_);
    changes_.push_back(p.as_string());
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> changes_;
};

platform::Bytes bytes_of(std::string_view s) {
  return platform::Bytes::copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Every object of the store with its size and version.
std::map<std::string, std::pair<uint64_t, std::string>> objects(const os::ObjectStore& store) {
  std::map<std::string, std::pair<uint64_t, std::string>> out;
  auto listed = store.list(os::ObjectPath());
  EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
  if (!listed) return out;
  for (const auto& o : *listed) {
    auto v = store.version_of(o.location);
    out[o.location.as_string()] = {o.size, v ? *v : std::string("?")};
  }
  return out;
}

const std::vector<int32_t> kKeepA = {9, 8, 7, 6};
const std::vector<int32_t> kB = {5, 6, 7, 8};

// Datasets "keep" (a) and "d" (b, in a base and two sidecars), flushed.
void make_store(const StorePtr& store) {
  auto created = Nuvra::create(store, os::ObjectPath(), nuvra::config::Codec::Zstd,
                               nuvra::config::MetaFormat::Json, nuvra::config::Codec::Uncompressed);
  ASSERT_TRUE(created.has_value()) << created.error().fmt();
  const auto keep = dataset(*created, "keep");
  define(keep, "a");
  write(keep, "a", kKeepA);
  const auto d = dataset(*created, "d");
  define(d, "b");
  write(d, "b", {1, 2, 3, 4});
  ASSERT_TRUE(created->flush());
  write(d, "b", kB);
  ASSERT_TRUE(created->flush());
}

void expect_store_reads(const StorePtr& store) {
  Nuvra h = reopen(store);
  EXPECT_EQ(read(dataset(h, "keep"), "a"), kKeepA);
  EXPECT_EQ(read(dataset(h, "d"), "b"), kB);
}

std::string kind_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// ------------------------------------------------ no metadata file

class NoMetadataFile : public ::testing::TestWithParam<std::string> {};

// The metadata file moved away: a handle opened there sees an empty store,
// and its compaction rewrites, removes and writes nothing; with the file put
// back, the store reads as before.
TEST_P(NoMetadataFile, CompactionTouchesNothing) {
  StoreOfKind s;
  s.make(GetParam());
  if (!s.skip.empty()) GTEST_SKIP() << GetParam() << ": " << s.skip;
  make_store(s.store);
  ASSERT_FALSE(HasFatalFailure());
  auto meta = s.store->get(P("nuvra.json"));
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE(s.store->delete_object(P("nuvra.json")));
  const auto before = objects(*s.store);

  Nuvra h = reopen(s.store);
  EXPECT_TRUE(h.list_datasets().empty());
  auto c = h.compact();
  ASSERT_TRUE(c.has_value()) << c.error().fmt();
  EXPECT_EQ(objects(*s.store), before);

  ASSERT_TRUE(s.store->put(P("nuvra.json"), std::move(*meta)));
  expect_store_reads(s.store);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoMetadataFile, ::testing::Values("Local", "S3"), kind_name);

// ------------------------------------------------ objects not the store's

struct Foreign {
  std::string name;
  std::vector<std::pair<std::string, std::string>> objects;  // path, content
  bool kept;                                                 // left in place by compaction
};

void PrintTo(const Foreign& f, std::ostream* os) { *os << f.name; }

class NotTheStores : public ::testing::TestWithParam<std::tuple<std::string, Foreign>> {};

// Objects of the root's array form that do not read as the store's are left
// as they are, with a WARN naming them, and the compaction goes on; a
// statistics object left alone is removed only when it reads as one.
TEST_P(NotTheStores, CompactionLeavesThemAndGoesOn) {
  const auto& [kind, foreign] = GetParam();
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  make_store(s.store);
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [path, content] : foreign.objects) {
    std::string bytes = content;
    if (content == "<stats>") {
      auto real = s.store->get(P("b/data.stats"));
      ASSERT_TRUE(real.has_value());
      bytes.assign(reinterpret_cast<const char*>(real->data()), real->size());
    }
    ASSERT_TRUE(s.store->put(P(path), bytes_of(bytes)));
  }

  auto capture = std::make_shared<CaptureSubscriber>(Level::Warn, "nuvra");
  {
    ScopedDefault scoped(capture);
    Nuvra h = reopen(s.store);
    auto c = h.compact();
    ASSERT_TRUE(c.has_value()) << c.error().fmt();
  }
  for (const auto& [path, content] : foreign.objects) {
    auto now = s.store->get(P(path));
    EXPECT_EQ(now.has_value(), foreign.kept) << path;
    if (now && content != "<stats>") {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(now->data()), now->size()), content) << path;
    }
  }
  if (foreign.kept) {
    const std::string dir = foreign.objects.front().first.substr(0, foreign.objects.front().first.find('/'));
    bool named = false;
    for (const auto& e : capture->events()) named = named || e.message.find(dir + "/") != std::string::npos;
    EXPECT_TRUE(named) << "no WARN names " << dir;
  }
  expect_store_reads(s.store);
  Nuvra again = reopen(s.store);
  auto c = again.compact();
  EXPECT_TRUE(c.has_value()) << c.error().fmt();
}

const std::string kJpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotTheStores,
    ::testing::Combine(::testing::Values("Memory", "Local"),
                       ::testing::Values(Foreign{"EmptyBase", {{"photos/data.tq", ""}}, true},
                                         Foreign{"JpegBase", {{"photos/data.tq", kJpeg}}, true},
                                         Foreign{"JunkSidecar", {{"x/data.tq", ""}, {"x/data.3.tq", "junk"}}, true},
                                         Foreign{"TextStats", {{"notes/data.stats", "my notes"}}, true},
                                         Foreign{"LoneStats", {{"z/data.stats", "<stats>"}}, false})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// A junk sidecar beside the base of an array name no dataset declares: that
// file does not read, so it is left whole.
TEST(NotTheStores, JunkSidecarBesideAnUndeclaredFileLeavesItWhole) {
  StoreOfKind s;
  s.make("Memory");
  make_store(s.store);
  ASSERT_FALSE(HasFatalFailure());
  {
    Nuvra h = reopen(s.store);
    ASSERT_TRUE(h.delete_dataset("d"));
    ASSERT_TRUE(h.flush());
  }
  ASSERT_TRUE(s.store->put(P("b/data.3.tq"), bytes_of("junk")));
  const auto before = objects(*s.store);
  Nuvra h = reopen(s.store);
  auto c = h.compact();
  ASSERT_TRUE(c.has_value()) << c.error().fmt();
  for (const auto& [path, state] : before) {
    if (path.starts_with("b/")) {
      EXPECT_EQ(objects(*s.store).count(path), 1u) << path;
    }
  }
  EXPECT_EQ(read(dataset(reopen(s.store), "keep"), "a"), kKeepA);
}

// ------------------------------------------------ already compact

class AlreadyCompact : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

// A compaction of a store whose every file is compact already writes and
// deletes nothing: no array file, no statistics, no metadata file.
TEST_P(AlreadyCompact, CompactionWritesNothing) {
  const auto& [kind, who] = GetParam();
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  auto counting = std::make_shared<CountingStore>(s.store);
  make_store(counting);
  ASSERT_FALSE(HasFatalFailure());
  Nuvra first = reopen(counting);
  auto c = first.compact();
  ASSERT_TRUE(c.has_value()) << c.error().fmt();
  EXPECT_FALSE(counting->changes().empty());
  const auto before = objects(*s.store);

  counting->reset();
  if (who == "SameHandle") {
    c = first.compact();
  } else {
    Nuvra later = reopen(counting);
    c = later.compact();
  }
  ASSERT_TRUE(c.has_value()) << c.error().fmt();
  EXPECT_EQ(counting->changes(), std::vector<std::string>{});
  EXPECT_EQ(objects(*s.store), before);
  expect_store_reads(s.store);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AlreadyCompact,
                         ::testing::Combine(::testing::Values("Local", "S3"),
                                            ::testing::Values("SameHandle", "LaterHandle")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
