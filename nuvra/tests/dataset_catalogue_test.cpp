// Array definitions and deletions of datasets under faults: I/O errors,
// damaged array files, another element type and rank on redefinition,
// racing definitions, and the texts of object-store errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/src/dataset.hpp"
#include "nuvra/src/store.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/object_store.hpp"
#include "platform/testing/temp_dir.hpp"

using nuvra::error::Error;
using nuvra::meta::StoreMeta;
using tessra::layout::FillValue;
using tessra::stats::StatValue;
using testing::ElementsAre;
using testing::StartsWith;

namespace fs = std::filesystem;
using namespace nuvra::store_testing;

namespace {

// While alive, the process cannot open another file descriptor (EMFILE):
// the temporary file of a new pending delta cannot be made. Pool workers are
// made idle first: one dropping a finished task meanwhile would run the
// sanitizers' type check, which needs a descriptor.
class NoNewFiles {
 public:
  NoNewFiles() {
    quiesce_pool();
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit r = saved_;
    r.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ~NoNewFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoNewFiles(const NoNewFiles&) = delete;
  NoNewFiles& operator=(const NoNewFiles&) = delete;

 private:
  // Every worker takes one task of a barrier, so none still holds an earlier one.
  static void quiesce_pool() {
    auto& pool = platform::ThreadPool::global();
    const size_t n = pool.size();
    std::atomic<size_t> arrived{0};
    std::vector<platform::JoinHandle<void>> barrier;
    for (size_t w = 0; w < n; ++w) {
      barrier.push_back(pool.spawn([&] {
        ++arrived;
        while (arrived.load() < n) std::this_thread::yield();
      }));
    }
    while (arrived.load() < n) std::this_thread::yield();
    for (auto& b : barrier) b.join();
  }

 private:
  rlimit saved_{};
};

StoreMeta meta_of(const Nuvra& s) { return s.meta()->snapshot(); }

// ------------------------------------------------------------ I/O errors ----

TEST(DefineAndDelete, IoErrorLeavesMetadataAndFileUnchanged) {
  auto mem = os::InMemory::create();
  Nuvra s = create(mem);
  DatasetView d = dataset(s, "d");
  DatasetView e = dataset(s, "e");
  define(d, "a");
  write(d, "a", {1, 2, 3, 4});
  ASSERT_TRUE(s.flush());  // the file is open and has no pending delta
  const StoreMeta before = meta_of(s);
  std::optional<nuvra::error::Result<void>> defined, deleted;
  {
    NoNewFiles guard;
    defined = e.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt);
    deleted = d.delete_array("a");
  }
  // Checked once files can be opened again (the sanitizers' runtime needs them).
  ASSERT_FALSE(*defined);
  ASSERT_FALSE(*deleted);
  for (const Error& err : {defined->error(), deleted->error()}) {
    EXPECT_EQ(err.kind(), Error::Kind::Format);
    EXPECT_THAT(err.fmt(), StartsWith("array format error: I/O error: "));
  }
  EXPECT_EQ(meta_of(s), before);
  EXPECT_FALSE(live_in_file(s, "a", "e"));
  EXPECT_EQ(read(d, "a"), (std::vector<int32_t>{1, 2, 3, 4}));
  // Nothing half-done is left behind: both work once files can be made.
  define(e, "a");
  ASSERT_TRUE(d.delete_array("a"));
  ASSERT_TRUE(s.flush());
  Nuvra back = reopen(mem);
  EXPECT_THAT(dataset(back, "e").list_arrays(), ElementsAre("a"));
  EXPECT_FALSE(live_in_file(back, "a", "d"));
}

// --------------------------------------------------------- redefinition ----

TEST(Redefinition, AnotherElementTypeAndRank) {
  auto mem = os::InMemory::create();
  Nuvra s = create(mem);
  DatasetView d = dataset(s, "d");
  ASSERT_TRUE(d.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  write(d, "a", {1, 2, 3, 4});
  ASSERT_TRUE(s.flush());
  const auto old_stats = d.array_stats("a");
  ASSERT_TRUE(old_stats && *old_stats);

  ASSERT_TRUE(d.delete_array("a"));
  ASSERT_TRUE(d.define_array<double>("a", {"r", "c"}, {2, 3}, std::vector<uint64_t>{1, 3}, FillValue::Float(0.5)));
  auto fill = d.read_array<double>("a", {}, {});
  ASSERT_TRUE(fill && *fill);
  EXPECT_EQ((**fill)->data(), std::vector<double>(6, 0.5));
  EXPECT_EQ((**fill)->shape(), (std::vector<uint64_t>{2, 3}));
  auto as_int = d.read_array<int32_t>("a", {}, {});
  ASSERT_FALSE(as_int);
  EXPECT_EQ(as_int.error().fmt(), "array format error: dtype mismatch: expected Float64, got Int32");
  const std::vector<double> row = {1, 2, 3};
  ASSERT_TRUE(d.write_array<double>("a", {1, 0}, platform::NdView<double>{row.data(), {1, 3}}));
  // The old statistics do not fit the new shape: none until the next flush.
  EXPECT_EQ(d.array_stats("a").value(), std::nullopt);

  ASSERT_TRUE(s.flush());
  const tessra::stats::ArrayStats fresh{"d", StatValue::Float(1), StatValue::Float(3), 3, 6};
  EXPECT_EQ(d.array_stats("a").value(), fresh);
  for (int round = 0; round < 2; ++round) {
    Nuvra back = reopen(mem);
    DatasetView b = dataset(back, "d");
    auto schema = b.array_meta("a");
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->dtype, tessra::dtype::DType(tessra::dtype::Tag::Float64));
    EXPECT_EQ(schema->shape, (std::vector<uint64_t>{2, 3}));
    auto got = b.read_array<double>("a", {}, {});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)->data(), (std::vector<double>{0.5, 0.5, 0.5, 1, 2, 3}));
    EXPECT_EQ(b.array_stats("a").value(), fresh);
    ASSERT_TRUE(back.compact());
  }
}

// ---------------------------------------------------- racing definitions ----

// Several threads define one array of one dataset at once: exactly one
// succeeds, whichever check (metadata or array file) stops the others.
TEST(RacingDefinitions, ExactlyOneSucceeds) {
  constexpr int kThreads = 8;
  auto mem = os::InMemory::create();
  Nuvra s = create(mem);
  DatasetView d = dataset(s, "d");
  for (int round = 0; round < 20; ++round) {
    const std::string array = "a" + std::to_string(round);
    std::latch go(kThreads);
    std::vector<std::optional<nuvra::error::Result<void>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = d.define_array<int32_t>(array, {"x"}, {uint64_t(i + 1)}, std::nullopt, std::nullopt);
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& r : results) {
      if (*r) {
        ++ok;
        continue;
      }
      EXPECT_THAT(r->error().fmt(), testing::AnyOf("array already exists: " + array,
                                                   "array format error: array already exists: d"));
    }
    EXPECT_EQ(ok, 1) << array;
    // The schema and the file record are the winner's.
    auto schema = d.array_meta(array);
    ASSERT_TRUE(schema);
    auto lock = s.cache()->get_or_insert(s.store(), array, Codec::Zstd)->get();
    ASSERT_TRUE(lock);
    auto file = (*lock)->read();
    const auto& shape = file->resolve_array_meta("d")->layout.shape;
    EXPECT_EQ(std::vector<uint64_t>(shape.begin(), shape.end()), schema->shape);
  }
}

// One array defined by as many datasets at once: all succeed.
TEST(RacingDefinitions, OneArrayInManyDatasets) {
  constexpr int kThreads = 8;
  auto mem = os::InMemory::create();
  Nuvra s = create(mem);
  std::vector<DatasetView> views;
  for (int i = 0; i < kThreads; ++i) views.push_back(dataset(s, "d" + std::to_string(i)));
  std::latch go(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      if (views[i].define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  ASSERT_TRUE(s.flush());
  Nuvra back = reopen(mem);
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(live_in_file(back, "a", "d" + std::to_string(i))) << i;
}

// ------------------------------------------------- a damaged array file ----

struct DamageCase {
  const char* op;
  // Runs the operation on a handle whose file of "a" is damaged; true when it
  // went through. Each checks its own failure.
  std::function<bool(const Nuvra&)> run;
};

// Which object is damaged: the base or the sidecar that holds the data.
enum class Damaged { Base, Sidecar };

class DamagedArrayFile : public testing::TestWithParam<std::tuple<DamageCase, Damaged>> {};

bool failed_with_format(const nuvra::error::Result<void>& r) {
  if (r) return true;
  EXPECT_EQ(r.error().kind(), Error::Kind::Format) << r.error().fmt();
  EXPECT_THAT(r.error().fmt(), StartsWith("array format error: "));
  return false;
}

template <class T>
bool failed_with_format(const nuvra::error::Result<T>& r) {
  return failed_with_format(r ? nuvra::error::Result<void>() : std::unexpected(r.error()));
}

// Every operation that needs the file reports a format error (array_stats
// reports nothing), changes nothing, and works once the object is repaired.
TEST_P(DamagedArrayFile, EveryOperationFailsCleanlyAndRecovers) {
  const auto& [op, damaged] = GetParam();
  auto mem = os::InMemory::create();
  {
    Nuvra s = create(mem);
    DatasetView d = dataset(s, "d");
    dataset(s, "e");
    define(d, "a");
    define(d, "b");
    define(d, "c");
    write(d, "a", {1, 2, 3, 4});
    ASSERT_TRUE(s.flush());
  }
  const os::ObjectPath object = P(damaged == Damaged::Base ? "a/data.tq" : "a/data.1.tq");
  const platform::Bytes good = mem->get(object).value();
  ASSERT_TRUE(mem->put(object, good.slice(0, 5)));
  const platform::Bytes meta_before = mem->get(P("nuvra.json")).value();

  Nuvra s = reopen(mem);
  const StoreMeta before = meta_of(s);
  EXPECT_FALSE(op.run(s)) << op.op;
  EXPECT_EQ(mem->get(P("nuvra.json")).value().to_vector(), meta_before.to_vector());
  if (std::string_view(op.op) != "delete_dataset") {
    EXPECT_EQ(meta_of(s), before) << op.op;
    EXPECT_EQ(read(dataset(s, "d"), "b"), (std::vector<int32_t>{0, 0, 0, 0}));  // other files stay usable
  }

  ASSERT_TRUE(mem->put(object, good));
  EXPECT_TRUE(op.run(s)) << op.op;
}

const DamageCase kDamageCases[] = {
    {"read_array", [](const Nuvra& s) { return failed_with_format(dataset(s, "d").read_array<int32_t>("a", {}, {})); }},
    {"write_array",
     [](const Nuvra& s) {
       const std::vector<int32_t> v = {5};
       return failed_with_format(dataset(s, "d").write_array<int32_t>("a", {0}, platform::NdView<int32_t>{v.data(), {1}}));
     }},
    {"define_array",
     [](const Nuvra& s) {
       return failed_with_format(dataset(s, "e").define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
     }},
    {"delete_array", [](const Nuvra& s) { return failed_with_format(dataset(s, "d").delete_array("a")); }},
    {"array_fill_value", [](const Nuvra& s) { return failed_with_format(dataset(s, "d").array_fill_value("a")); }},
    {"array_stats", [](const Nuvra& s) { auto r = dataset(s, "d").array_stats("a");
       return r.has_value() && r->has_value(); }},
    {"flush",
     [](const Nuvra& s) {
       // With something to commit: every declared file is opened.
       const std::vector<int32_t> v = {5};
       EXPECT_TRUE(dataset(s, "d").write_array<int32_t>("c", {0}, platform::NdView<int32_t>{v.data(), {1}}));
       return failed_with_format(s.flush());
     }},
    {"compact", [](const Nuvra& s) { return failed_with_format(s.compact()); }},
    {"delete_dataset",
     [](const Nuvra& s) {
       // Once failed, the deletion is finished by the flush after the repair.
       if (!s.dataset_exists("d")) return failed_with_format(s.flush()) && !live_in_file(s, "a", "d");
       return failed_with_format(s.delete_dataset("d"));
     }},
    {"read_array_across",
     [](const Nuvra& s) {
       const std::vector<std::string> names = {"d"};
       return failed_with_format(s.read_array_across<int32_t>("a", names, {}, {}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Operations, DamagedArrayFile,
                         testing::Combine(testing::ValuesIn(kDamageCases),
                                          testing::Values(Damaged::Base, Damaged::Sidecar)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).op) +
                                  (std::get<1>(info.param) == Damaged::Base ? "_base" : "_sidecar");
                         });

// -------------------------------------------------- object-store errors ----

// An error of the object-store client reaches the caller as the whole text
// "object store error: " followed by the client's message.
TEST(ObjectStoreErrors, CarryTheClientsWholeMessage) {
  platform::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto missing = dir.path() / "missing";
  auto opened = Nuvra::open_path(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), Error::Kind::ObjectStore);
  EXPECT_EQ(opened.error().fmt(), "object store error: object not found: " + missing.native());

  // The probe of an array file meets a symbolic link that points at itself.
  auto s = Nuvra::create_path(dir.path(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(s);
  fs::create_symlink("a", dir.path() / "a");
  auto defined = dataset(*s, "d").define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt);
  ASSERT_FALSE(defined);
  EXPECT_EQ(defined.error().kind(), Error::Kind::ObjectStore);
  EXPECT_EQ(defined.error().fmt(), "object store error: I/O error (stat " +
                                       (fs::canonical(dir.path()) / "a" / "data.tq").native() +
                                       "): Too many levels of symbolic links");
}

}  // namespace
