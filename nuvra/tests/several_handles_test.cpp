// Several handles on one store, in one process and in two: a flush never
// destroys what another handle committed. A reader's flush after a writer's
// leaves the writer's metadata (with a warning); the second of two writers
// of one array file, or of the metadata, gets an error and writes nothing
// over the first; a compaction against a writer deletes nothing. Each
// scenario runs on a local store, in memory and on every network kind, and a
// stress test runs two writing processes against one local store.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nuvra/tests/network_stores.hpp"
#include "nuvra/tests/several_handles.hpp"
#include "nuvra/tests/several_handles_actors.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tessra/src/file.hpp"

namespace {

namespace os = platform::object_store;
using nuvra::several::Actor;
using nuvra::several::ChildProcess;
using nuvra::several::HookedStore;
using nuvra::several::InProcess;
using nuvra::several::Step;
using nuvra::several::StoreOfKind;
using nuvra::several::StoreSpec;
using nuvra::store::Nuvra;

// --------------------------------------------------------------- scenarios

struct Scenario {
  std::string name;
  // The conflict it shows is one of the metadata file, which only a store
  // that versions its objects lets a handle see.
  bool needs_versions;
  // The conflict it shows is refused by the server's own check of a
  // create-only write.
  bool needs_server_conditions;
  std::vector<Step> steps;
};

const std::string kSidecarTaken = "conflict array format error: storage error: a/data.2.tq was committed by another "
                                  "writer since this handle read the array file; reopen the store and apply the "
                                  "change again";
const std::string kStoreChanged = "conflict object store error: the store was changed by another writer since this "
                                  "handle read it*";
// A second writer of the file is refused at the metadata check where the
// first writer's flush gave the metadata file a new version, else at its
// sidecar name (S3 keeps the version of a file written again unchanged).
const std::string kSecondWriter = kStoreChanged + " | " + kSidecarTaken;

// Every scenario starts from a store with dataset "old": a = 1,2,3,4 (in
// a/data.1.tq).
const std::vector<Scenario>& scenarios() {
  static const auto* s = new std::vector<Scenario>{
      {"ReaderCloseAfterWriterFlush",
       true,
       false,
       {{0, "open", "ok"},
        {0, "read old a", "ok 1,2,3,4"},
        {1, "open", "ok"},
        {1, "create from_B b 7,8,9", "ok"},
        {1, "flush", "ok"},
        // The reader changed nothing: it writes no metadata over the writer's.
        {0, "flush", "ok warned"},
        {0, "close", "ok"},
        {2, "open", "ok"},
        {2, "datasets", "ok old,from_B"},
        {2, "read from_B b", "ok 7,8,9"},
        {2, "read old a", "ok 1,2,3,4"}}},
      {"TwoWritersOfOneArrayName",
       false,
       true,
       {{0, "open", "ok"},
        {1, "open", "ok"},
        {0, "write old a 5,6,7,8", "ok"},
        {1, "write old a 9,9,9,9", "ok"},
        {0, "flush", "ok"},
        {1, "flush", kSecondWriter},
        // Stays so: the delta stays pending, and the object stays the first's.
        {1, "flush", kSecondWriter},
        {2, "open", "ok"},
        {2, "read old a", "ok 5,6,7,8"},
        {1, "open", "ok"},
        {1, "write old a 9,9,9,9", "ok"},
        {1, "flush", "ok"},
        {2, "open", "ok"},
        {2, "read old a", "ok 9,9,9,9"}}},
      {"TwoWritersOfDifferentArrayNames",
       true,
       false,
       {{0, "open", "ok"},
        {1, "open", "ok"},
        {0, "create from_A x 1,2", "ok"},
        {1, "create from_B y 3,4", "ok"},
        {0, "flush", "ok"},
        {1, "flush", kStoreChanged},
        // The failing flush wrote nothing at all (the empty base is the
        // definition's).
        {2, "list y", "ok y/data.tq"},
        {2, "open", "ok"},
        {2, "datasets", "ok old,from_A"},
        {2, "read from_A x", "ok 1,2"},
        {1, "open", "ok"},
        {1, "create from_B y 3,4", "ok"},
        {1, "flush", "ok"},
        {2, "open", "ok"},
        {2, "datasets", "ok old,from_A,from_B"},
        {2, "read from_A x", "ok 1,2"},
        {2, "read from_B y", "ok 3,4"}}},
      {"CompactionAgainstWriter",
       false,
       false,
       {{0, "open", "ok"},
        {0, "read old a", "ok 1,2,3,4"},
        {1, "open", "ok"},
        {1, "write old a 5,6,7,8", "ok"},
        {1, "flush", "ok"},
        {0, "compact", kStoreChanged + " | conflict array format error: storage error: a/data.tq was changed by "
                       "another writer since this handle read it (a/data.2.tq is new); reopen the store and compact "
                       "again"},
        {2, "list a", "ok a/data.1.tq,a/data.2.tq,a/data.stats,a/data.tq"},
        {2, "open", "ok"},
        {2, "read old a", "ok 5,6,7,8"},
        {0, "open", "ok"},
        {0, "compact", "ok"},
        {2, "list a", "ok a/data.stats,a/data.tq"},
        {2, "open", "ok"},
        {2, "read old a", "ok 5,6,7,8"}}},
  };
  return *s;
}

const auto kKinds = ::testing::Values("Local", "Memory", "S3", "Gcs", "GcsConditional", "Azure", "WebDav");

class SeveralHandles
    : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

TEST_P(SeveralHandles, EveryAcknowledgedFlushSurvivesAndTheLosingSideGetsTheError) {
  const auto& [kind, processes, name] = GetParam();
  const Scenario* scenario = nullptr;
  for (const auto& s : scenarios()) {
    if (s.name == name) scenario = &s;
  }
  ASSERT_NE(scenario, nullptr);
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  if (processes == "TwoProcesses" && s.in_memory()) GTEST_SKIP() << "an in-memory store lives in one process";
  if (scenario->needs_server_conditions && !s.ignores_conditions.empty()) {
    GTEST_SKIP() << s.ignores_conditions << ": a second writer's create-only write is not refused";
  }

  InProcess setup(s.store);
  for (const char* line : {"open", "create old a 1,2,3,4", "flush"}) ASSERT_EQ(setup.step(line), "ok") << line;
  if (scenario->needs_versions) {
    auto v = s.store->version_of(nuvra::store_testing::P("nuvra.json"));
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    if (v->empty()) {
      GTEST_SKIP() << kind << " gives no versions of objects: a change of the metadata file by another handle "
                   << "cannot be seen, and this row cannot run";
    }
  }

  std::unique_ptr<Actor> owned[3];
  for (int i = 0; i < 2; ++i) {
    if (processes == "TwoProcesses") {
      owned[i] = std::make_unique<ChildProcess>(s.spec());
    } else {
      owned[i] = std::make_unique<InProcess>(s.store);
    }
  }
  owned[2] = std::make_unique<InProcess>(s.store);
  Actor* const actors[3] = {owned[0].get(), owned[1].get(), owned[2].get()};
  nuvra::several::run_steps(actors, scenario->steps);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SeveralHandles,
                         ::testing::Combine(kKinds, ::testing::Values("OneProcess", "TwoProcesses"),
                                            ::testing::Values("ReaderCloseAfterWriterFlush",
                                                              "TwoWritersOfOneArrayName",
                                                              "TwoWritersOfDifferentArrayNames",
                                                              "CompactionAgainstWriter")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" +
                                  std::get<2>(info.param);
                         });

// ------------------------------------------------ clashes inside one flush

using nuvra::store_testing::dataset;
using nuvra::store_testing::define;
using nuvra::store_testing::read;
using nuvra::store_testing::reopen;
using nuvra::store_testing::write;

// A writer with metadata changes passes the check at the start of its flush;
// another writer's flush then runs to its end before the first writes its
// metadata (while the first commits its array file): the first's final
// write is refused and the other's metadata stays.
TEST(MetadataClash, BetweenTheCheckAndTheWriteIsCaughtByTheConditionalWrite) {
  auto store = std::make_shared<HookedStore>(os::InMemory::create());
  {
    Nuvra s = reopen(store);
    define(dataset(s, "old"), "a", 2);
    ASSERT_TRUE(s.flush());
  }
  Nuvra first = reopen(store);
  Nuvra second = reopen(store);
  const auto x = dataset(first, "from_A");
  define(x, "x", 2);
  write(x, "x", {1, 2});
  const auto y = dataset(second, "from_B");
  define(y, "y", 2);
  write(y, "y", {3, 4});
  bool ran = false;
  store->before_write("x/data.1.tq", [&] {
    ran = true;
    auto f = second.flush();
    EXPECT_TRUE(f.has_value()) << f.error().fmt();
  });
  auto f = first.flush();
  ASSERT_TRUE(ran);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().is_conflict()) << f.error().fmt();
  EXPECT_EQ(f.error().kind(), nuvra::error::Error::Kind::ObjectStore);
  EXPECT_EQ(f.error().fmt(),
            "object store error: the store was changed by another writer since this handle read it (nuvra.json is "
            "another version); reopen it and apply the change again");
  Nuvra after = reopen(store);
  EXPECT_EQ(after.list_datasets(), (std::vector<std::string>{"old", "from_B"}));
  EXPECT_EQ(read(*after.open_dataset("from_B"), "y"), (std::vector<int32_t>{3, 4}));
}

// Two handles find no array file of a name; the second to write its empty
// base finds the first's (with a committed delta) and opens it instead.
TEST(EmptyBase, MadeMeanwhileByAnotherHandleIsOpenedNotReplaced) {
  auto store = std::make_shared<HookedStore>(os::InMemory::create());
  Nuvra first = reopen(store);
  Nuvra second = reopen(store);
  const auto d1 = dataset(first, "d1");
  const auto d2 = dataset(second, "d2");
  store->before_write("a/data.tq", [&] {
    // The second's probe found nothing; the first makes and fills the file.
    define(d1, "a", 2);
    write(d1, "a", {1, 2});
    ASSERT_TRUE(first.flush());
  });
  define(d2, "a", 2);
  write(d2, "a", {3, 4});
  EXPECT_EQ(read(d2, "a"), (std::vector<int32_t>{3, 4}));
  auto lock = second.cache()->find("a")->opened();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->read()->layers().size(), 2u) << "the first's base and sidecar";
  EXPECT_TRUE((*lock)->read()->resolve_array_meta("d1"));
}

// -------------------------------------- a handle with nothing of its own

class UnchangedHandle : public ::testing::TestWithParam<bool> {};

// A handle whose metadata holds a NaN attribute changed nothing when the
// record is what it read (a NaN equals itself there, though not as a
// double), also after setting the same value again: it leaves the other
// writer's metadata as that one wrote it.
TEST_P(UnchangedHandle, WithANanAttributeLeavesAnotherWritersMetadata) {
  using nuvra::schema::Attr;
  auto store = std::make_shared<HookedStore>(os::InMemory::create());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  {
    auto s = Nuvra::create(store, os::ObjectPath(), nuvra::config::Codec::Zstd, nuvra::config::MetaFormat::MsgPack,
                           nuvra::config::Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(dataset(*s, "d").set_attribute("missing", Attr::floating(nan)));
    ASSERT_TRUE(s->flush());
  }
  Nuvra reader = reopen(store);
  Nuvra writer = reopen(store);
  dataset(writer, "new");
  ASSERT_TRUE(writer.flush());
  if (GetParam()) { ASSERT_TRUE(dataset(reader, "d").set_attribute("missing", Attr::floating(nan))); }
  auto f = reader.flush();
  EXPECT_TRUE(f.has_value()) << f.error().fmt();
  EXPECT_EQ(reopen(store).list_datasets(), (std::vector<std::string>{"d", "new"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnchangedHandle, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NanSetAgain" : "Untouched"; });

// --------------------------------------------- the loser's delta stays pending

class LosingDelta : public ::testing::TestWithParam<std::string> {};

// The second of two handles of one array file to commit finds its sidecar's
// name taken: the error names the object, nothing is replaced, and its
// delta stays pending, its write buffer's file not given away as an object,
// so that it can be committed later (here once the name is free again).
TEST_P(LosingDelta, StaysPendingAndCommittableWhenItsSidecarNameIsTaken) {
  StoreOfKind s;
  s.make(GetParam());
  const std::string base = "arr/data.tq";
  tessra::file::ArrayFileConfig config;
  auto made = tessra::file::ArrayFile::create(s.store, base, config);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  auto open = [&] {
    auto f = tessra::file::ArrayFile::open(s.store, base, config);
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  };
  auto put = [](tessra::file::ArrayFile& f, const std::string& name, int32_t value) {
    if (!f.resolve_array_meta(name)) {
      ASSERT_TRUE(f.define_array<int32_t>(name, {"x"}, {2}, std::nullopt, std::nullopt));
    }
    const std::vector<int32_t> v = {value, value};
    ASSERT_TRUE(f.write_array<int32_t>(name, {0}, platform::NdView<int32_t>{v.data(), {2}}));
  };
  tessra::file::ArrayFile first = open();
  tessra::file::ArrayFile second = open();
  put(first, "one", 1);
  put(second, "two", 2);
  ASSERT_TRUE(first.flush());
  auto one = s.store->get(nuvra::store_testing::P("arr/data.1.tq"));
  ASSERT_TRUE(one);

  auto lost = second.flush();
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().is_conflict());
  EXPECT_EQ(lost.error().to_string(),
            "storage error: arr/data.1.tq was committed by another writer since this handle read the array file; "
            "reopen the store and apply the change again");
  EXPECT_EQ(s.store->get(nuvra::store_testing::P("arr/data.1.tq"))->to_vector(), one->to_vector());
  ASSERT_TRUE(second.pending().has_value());
  EXPECT_FALSE(second.pending()->allocator().published());
  EXPECT_EQ(second.layers().size(), 1u);
  put(second, "two", 3);

  ASSERT_TRUE(s.store->delete_object(nuvra::store_testing::P("arr/data.1.tq")));
  auto again = second.flush();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  tessra::file::ArrayFile fresh = open();
  auto two = fresh.read_array<int32_t>("two", {0}, {2});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)->to_vec(), (std::vector<int32_t>{3, 3}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LosingDelta, ::testing::Values("Local", "Memory"));

// ------------------------------------------------------------------ stress

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Two processes create datasets and flush in a loop with small random
// pauses, on one local store; each acknowledges a dataset only after its
// flush returned success and retries a conflict after reopening. A watchdog
// kills them if they hang. Afterwards every acknowledged dataset is there
// with its data.
TEST(Stress, TwoWritingProcessesLoseNoAcknowledgedFlush) {
  constexpr int kFlushesEach = 15;
  constexpr auto kWatchdog = std::chrono::seconds(45);
  StoreOfKind s;
  s.make("Local");
  ASSERT_TRUE(s.skip.empty()) << s.skip;
  if (!s.store->atomic_conditions()) GTEST_SKIP() << "the local store checks conditions apart from its writes";
  {
    auto created = Nuvra::create(s.store, os::ObjectPath(), nuvra::config::Codec::Zstd,
                                 nuvra::config::MetaFormat::Json, nuvra::config::Codec::Uncompressed);
    ASSERT_TRUE(created.has_value()) << created.error().fmt();
  }
  platform::testing::TempDir logs("stress-logs");
  std::vector<pid_t> pids;
  std::vector<std::string> log_paths;
  for (int id = 0; id < 2; ++id) {
    log_paths.push_back((logs.path() / ("acks" + std::to_string(id))).native());
    std::vector<std::string> args = {NUVRA_SEVERAL_CHILD, "stress", std::to_string(id), std::to_string(kFlushesEach),
                                     log_paths.back()};
    for (auto& a : s.spec().args()) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  std::vector<int> statuses(pids.size(), -1);
  size_t running = pids.size();
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (statuses[i] != -1) continue;
      int status = 0;
      if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        statuses[i] = status;
        --running;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (statuses[i] != -1) continue;
    ::kill(pids[i], SIGKILL);
    ::waitpid(pids[i], nullptr, 0);
    ADD_FAILURE() << "writer " << i << " hung: killed by the watchdog";
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (statuses[i] == -1) continue;
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << "writer " << i << " failed";
  }

  Nuvra after = reopen(s.store);
  size_t acknowledged = 0;
  for (int id = 0; id < 2; ++id) {
    for (const std::string& name : lines_of(log_paths[id])) {
      ++acknowledged;
      SCOPED_TRACE(name);
      auto v = after.open_dataset(name);
      ASSERT_TRUE(v.has_value()) << "acknowledged dataset lost";
      // c{id}_{k}_{attempt}
      const size_t a = name.find('_'), b = name.rfind('_');
      const int32_t k = std::stoi(name.substr(a + 1, b - a - 1));
      const int32_t attempt = std::stoi(name.substr(b + 1));
      EXPECT_EQ(read(*v, "v"), (std::vector<int32_t>{id, k, attempt, 7}));
      EXPECT_EQ(read(*v, "own" + std::to_string(id)), (std::vector<int32_t>{k, id}));
    }
  }
  RecordProperty("acknowledged", static_cast<int>(acknowledged));
  EXPECT_EQ(acknowledged, 2u * kFlushesEach);
}

}  // namespace
