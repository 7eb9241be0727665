// A compaction beside a writer never loses an acknowledged flush: a writer
// stopped at each storage call between its first array-file commit and its
// metadata write, while another handle compacts (itself stopped at each of
// its writes, when the writer goes on); the writer's metadata upload held
// on S3 while a whole compaction runs; and a bounded random run of two
// writers and a compacting process. Each flush that returned success reads
// back from fresh handles, also after a later compaction; the side that
// loses a clash gets a conflict.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nuvra/tests/compaction_writers.hpp"
#include "nuvra/tests/several_handles.hpp"
#include "nuvra/tests/several_handles_actors.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/testing/change_hook_store.hpp"
#include "platform/testing/network.hpp"

extern char** environ;

namespace {

namespace os = platform::object_store;
using nuvra::several::Actor;
using nuvra::several::ChildProcess;
using nuvra::several::StoreOfKind;
using nuvra::store::Nuvra;
using nuvra::store_testing::dataset;
using nuvra::store_testing::define;
using nuvra::store_testing::reopen;
using nuvra::store_testing::write;
using StorePtr = std::shared_ptr<const os::ObjectStore>;

class InProcess final : public Actor {
 public:
  explicit InProcess(StorePtr store) : driver_(std::move(store)) {}
  std::string step(const std::string& line) override { return driver_.step(line); }

 private:
  nuvra::race::Driver driver_;
};

std::unique_ptr<Actor> actor_of(const StoreOfKind& s, const std::string& processes) {
  if (processes == "TwoProcesses") return std::make_unique<ChildProcess>(s.spec(), std::chrono::seconds(30));
  return std::make_unique<InProcess>(s.store);
}

// What a fresh handle reads of DS/ARRAY: "ok V,V,...", "missing" or the failure.
std::string read_fresh(const StorePtr& store, const std::string& ds, const std::string& array) {
  auto h = Nuvra::open(store, os::ObjectPath());
  if (!h) return nuvra::several::failure(h.error());
  return nuvra::race::Driver::read(*h, ds, array);
}

bool refused(const std::string& answer) { return answer.starts_with("conflict "); }

// Once armed, runs `hook(k)` before the k-th (from 0) of these calls: the
// first write or deletion, and each write of the metadata file.
class PausingCompactorStore final : public platform::testing::ChangeHookStore {
 public:
  using ChangeHookStore::ChangeHookStore;

  std::function<void(int)> hook;
  std::atomic<bool> armed{false};

 private:
  void before_change(const os::ObjectPath& p) const override {
    if (!armed) return;
    if (writes_++ > 0 && p.as_string() != "nuvra.json") return;
    const int k = calls_++;
    if (hook) hook(k);
  }
  mutable std::atomic<int> writes_{0};
  mutable std::atomic<int> calls_{0};
};

// ----------------------------------------------------------- the scenarios

const std::vector<int32_t> kWritten = {5, 6, 7, 8};
const std::string kWrittenText = "ok 5,6,7,8";

struct Scenario {
  // Makes the store (flushed by a handle of its own).
  std::function<void(const StorePtr&)> setup;
  // The writer's steps before its stopped flush, each answered "ok".
  std::vector<std::string> before;
  // What the stopped flush writes.
  std::string ds, array;
  // Reads that hold whatever happened: {DS, ARRAY, answer}.
  std::vector<std::tuple<std::string, std::string, std::string>> kept;
  // Whether a handle of this process deletes a/x, the last user of x, and
  // flushes just before the writer opens the store (and stays open).
  bool deleter = false;
};

// A declared array in a base and two sidecars, so that every compaction
// rewrites a file.
void base_store(const StorePtr& store) {
  Nuvra h = nuvra::store_testing::create(store);
  const auto keep = dataset(h, "keep");
  define(keep, "k");
  write(keep, "k", {1, 1, 1, 1});
  ASSERT_TRUE(h.flush());
  write(keep, "k", {2, 2, 2, 2});
  ASSERT_TRUE(h.flush());
  write(keep, "k", {3, 3, 3, 3});
  ASSERT_TRUE(h.flush());
}

const std::map<std::string, Scenario>& scenarios() {
  static const auto* all = new std::map<std::string, Scenario>{
      // A new dataset defines a name no dataset used before.
      {"NewName",
       {[](const StorePtr& s) { base_store(s); },
        {"open", "put w fresh 5,6,7,8"},
        "w",
        "fresh",
        {{"keep", "k", "ok 3,3,3,3"}}}},
      // A name whose last user was deleted (and flushed) before.
      {"DeletedName",
       {[](const StorePtr& s) {
          base_store(s);
          Nuvra h = reopen(s);
          const auto old = dataset(h, "old");
          define(old, "gone");
          write(old, "gone", {4, 4, 4, 4});
          ASSERT_TRUE(h.flush());
          ASSERT_TRUE(h.delete_dataset("old"));
          ASSERT_TRUE(h.flush());
        },
        {"open", "put w gone 5,6,7,8"},
        "w",
        "gone",
        {{"keep", "k", "ok 3,3,3,3"}, {"old", "gone", "missing"}}}},
      // A name another dataset declares.
      {"NameInUse",
       {[](const StorePtr& s) {
          base_store(s);
          Nuvra h = reopen(s);
          const auto keep = dataset(h, "keep");
          define(keep, "shared");
          write(keep, "shared", {9, 9, 9, 9});
          ASSERT_TRUE(h.flush());
        },
        {"open", "put w shared 5,6,7,8"},
        "w",
        "shared",
        {{"keep", "k", "ok 3,3,3,3"}, {"keep", "shared", "ok 9,9,9,9"}}}},
      // The writer deletes its array, flushes, and defines it again.
      {"DefineAgainAfterDelete",
       {[](const StorePtr& s) {
          base_store(s);
          Nuvra h = reopen(s);
          const auto w = dataset(h, "w");
          define(w, "again");
          write(w, "again", {4, 4, 4, 4});
          ASSERT_TRUE(h.flush());
        },
        {"open", "drop w again", "flush", "put w again 5,6,7,8"},
        "w",
        "again",
        {{"keep", "k", "ok 3,3,3,3"}}}},
      // Dataset a deletes x, its last user, in a handle that stays open,
      // while the writer defines x in another dataset.
      {"DeleteOfLastUserBesideDefine",
       {[](const StorePtr& s) {
          base_store(s);
          Nuvra h = reopen(s);
          const auto a = dataset(h, "a");
          define(a, "x");
          write(a, "x", {4, 4, 4, 4});
          define(a, "y");
          write(a, "y", {3, 3, 3, 3});
          ASSERT_TRUE(h.flush());
        },
        {"open", "put b x 5,6,7,8"},
        "b",
        "x",
        {{"keep", "k", "ok 3,3,3,3"}, {"a", "x", "missing"}, {"a", "y", "ok 3,3,3,3"}},
        true}},
  };
  return *all;
}

// Empty when the flush's answer `flushed` and the compaction's `compacted`
// are each a success or a conflict, an acknowledged flush reads back from a
// fresh handle before and after a later compaction, and the reads of the
// scenario hold; else what went wrong.
std::string check_outcome(const StorePtr& store, const Scenario& sc, const std::string& flushed,
                          const std::string& compacted) {
  std::string failure;
  auto fail = [&](const std::string& what) {
    if (failure.empty()) failure = what;
  };
  if (flushed != "ok" && !refused(flushed)) fail("the flush neither succeeded nor was refused: " + flushed);
  if (compacted != "ok" && !refused(compacted)) fail("the compaction neither succeeded nor was refused: " + compacted);
  auto check_reads = [&](const std::string& when) {
    if (flushed == "ok") {
      const std::string got = read_fresh(store, sc.ds, sc.array);
      if (got != kWrittenText) {
        fail("flush acknowledged, compaction " + compacted + "; " + sc.ds + "/" + sc.array + " " + when + ": " + got);
      }
    }
    for (const auto& [ds, array, want] : sc.kept) {
      const std::string got = read_fresh(store, ds, array);
      if (got != want) fail(ds + "/" + array + " " + when + ": " + got + ", wanted " + want);
    }
  };
  check_reads("afterwards");
  {
    auto later = Nuvra::open(store, os::ObjectPath());
    auto again = later ? later->compact() : nuvra::error::Result<void>(std::unexpected(later.error()));
    if (!again) fail("a later compaction: " + again.error().fmt());
  }
  check_reads("after a later compaction");
  return failure;
}

// ------------------------------------------------ the deterministic rows

class CompactionBesideWriter : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

// One interleaving: the writer stops at call `at` of its flush; a handle
// compacts and, at its write `resume` (or after it ends), the writer goes
// on. Empty when every acknowledged flush reads back, else what went wrong.
// `reached` tells whether the writer stopped and the compactor reached `resume`.
struct Outcome {
  bool writer_stopped = false;
  bool compactor_reached = false;
  std::string failure;
};

Outcome run_once(const std::string& name, const std::string& kind, const std::string& processes, int at,
                 int resume) {
  const Scenario& sc = scenarios().at(name);
  Outcome out;
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) {
    out.failure = "store: " + s.skip;
    return out;
  }
  sc.setup(s.store);
  if (::testing::Test::HasFatalFailure()) {
    out.failure = "setup failed";
    return out;
  }
  auto fail = [&](const std::string& what) {
    if (out.failure.empty()) out.failure = what;
  };
  std::unique_ptr<Actor> writer = actor_of(s, processes);
  std::optional<Nuvra> deleter;
  if (sc.deleter) {
    deleter.emplace(reopen(s.store));
    auto v = deleter->open_dataset("a");
    if (!v || !v->delete_array("x") || !deleter->flush()) fail("the deletion of a/x failed");
  }
  for (const std::string& step : sc.before) {
    const std::string answer = writer->step(step);
    if (answer != "ok") fail(step + ": " + answer);
  }
  if (!out.failure.empty()) return out;

  std::string flushed = writer->step("flushpause " + std::to_string(at));
  if (flushed != "paused") {
    out.failure = flushed.starts_with("done ") ? "" : "flushpause: " + flushed;
    return out;
  }
  out.writer_stopped = true;

  // A fresh handle compacts while the writer is stopped.
  auto compacting = std::make_shared<PausingCompactorStore>(s.store);
  std::string went_on;
  compacting->hook = [&](int k) {
    if (k == resume && went_on.empty()) {
      out.compactor_reached = true;
      went_on = writer->step("continue");
    }
  };
  Nuvra compactor = reopen(compacting);
  compacting->armed = true;
  auto compacted = compactor.compact();
  compacting->armed = false;
  if (went_on.empty()) went_on = writer->step("continue");

  const std::string c = compacted ? "ok" : nuvra::several::failure(compacted.error());
  writer.reset();
  out.failure = check_outcome(s.store, sc, went_on, c);
  return out;
}

TEST_P(CompactionBesideWriter, AcknowledgedFlushesReadBack) {
  const auto& [name, kind, processes] = GetParam();
  {
    StoreOfKind probe;
    probe.make(kind);
    if (!probe.skip.empty()) GTEST_SKIP() << kind << ": " << probe.skip;
  }
  int runs = 0, failed = 0;
  std::string first;
  // Every call of the writer's flush from its first array commit to its
  // metadata write; the writer goes on before the compaction's first write,
  // before each of its metadata writes, or after it.
  for (int at = 0; at < 40; ++at) {
    bool stopped = false;
    for (int resume = 0; resume < 100; ++resume) {
      const Outcome o = run_once(name, kind, processes, at, resume);
      ASSERT_FALSE(HasFatalFailure());
      if (!o.writer_stopped && o.failure.empty()) break;
      ++runs;
      stopped = true;
      if (!o.failure.empty()) {
        ++failed;
        if (first.empty()) {
          first = "writer stopped at call " + std::to_string(at) + ", going on at compaction write " +
                  (o.compactor_reached ? std::to_string(resume) : std::string("(after it)")) + ": " + o.failure;
        }
      }
      if (!o.compactor_reached) break;
    }
    if (!stopped) break;
  }
  RecordProperty("interleavings", runs);
  RecordProperty("failed", failed);
  EXPECT_GT(runs, 0);
  EXPECT_EQ(failed, 0) << failed << " of " << runs << " interleavings lost or broke something; first: " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CompactionBesideWriter,
    ::testing::Combine(::testing::Values("NewName", "DeletedName", "NameInUse", "DefineAgainAfterDelete",
                                         "DeleteOfLastUserBesideDefine"),
                       ::testing::Values("Local", "S3"), ::testing::Values("OneProcess", "TwoProcesses")),
    [](const auto& info) {
      return std::get<0>(info.param) + "_" + std::get<1>(info.param) + "_" + std::get<2>(info.param);
    });

// ---------------------------------------- S3: the metadata upload held

class HeldMetadataUpload : public ::testing::TestWithParam<std::string> {};

// The writer's flush goes through the fault proxy, which holds its upload of
// nuvra.json while another handle runs a whole compaction, then lets it go.
TEST_P(HeldMetadataUpload, AcknowledgedFlushReadsBack) {
  const Scenario& sc = scenarios().at(GetParam());
  StoreOfKind s;
  s.make("S3");
  if (!s.skip.empty()) GTEST_SKIP() << "S3: " << s.skip;
  platform::testing::FaultProxy proxy(nuvra::testing::server("S3").url());
  ASSERT_TRUE(proxy.running()) << proxy.error();
  sc.setup(s.store);
  ASSERT_FALSE(HasFatalFailure());
  auto spec = s.spec();
  spec.settings["endpoint"] = proxy.url();
  spec.settings["timeout"] = "20s";
  auto proxied = nuvra::several::open_store(spec);
  ASSERT_TRUE(proxied.has_value()) << proxied.error().to_string();

  std::optional<Nuvra> deleter;
  if (sc.deleter) {
    deleter.emplace(reopen(s.store));
    auto v = deleter->open_dataset("a");
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->delete_array("x"));
    ASSERT_TRUE(deleter->flush());
  }
  InProcess writer(*proxied);
  for (const std::string& step : sc.before) ASSERT_EQ(writer.step(step), "ok") << step;

  proxy.hold("PUT", "/nuvra.json", "15");
  std::atomic<bool> done{false};
  std::string flushed;
  std::thread flusher([&] {
    flushed = writer.step("flush");
    done = true;
  });
  // Until the upload is held (or the flush ended without it).
  while (proxy.stat("held") == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool held = proxy.stat("held") == 1;
  Nuvra compactor = reopen(s.store);
  auto compacted = compactor.compact();
  proxy.release();
  flusher.join();
  EXPECT_TRUE(held) << "the metadata upload was not held; the flush gave " << flushed;
  const std::string c = compacted ? "ok" : nuvra::several::failure(compacted.error());
  const std::string failure = check_outcome(s.store, sc, flushed, c);
  EXPECT_EQ(failure, "") << "flush: " << flushed << ", compaction: " << c;
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldMetadataUpload,
                         ::testing::Values("NewName", "DeletedName", "NameInUse", "DefineAgainAfterDelete",
                                           "DeleteOfLastUserBesideDefine"),
                         [](const auto& info) { return info.param; });

// --------------------------------------------------------- a random run

// How long each random run lasts; NUVRA_RACE_TEST_SECONDS overrides.
constexpr int kRandomSeconds = 8;
// Flushes per writer at most.
constexpr int kRandomOps = 400;

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RandomRun : public ::testing::TestWithParam<std::string> {};

// Two writer processes define, write and delete arrays of four shared names
// in datasets of their own; a third compacts in a loop. Every acknowledged
// flush reads back from fresh handles right after it, for a few at random
// later, and at the end before and after a last compaction.
TEST_P(RandomRun, NoAcknowledgedWriteIsLost) {
  const std::string kind = GetParam();
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  base_store(s.store);
  ASSERT_FALSE(HasFatalFailure());
  const char* env_seed = std::getenv("NUVRA_RACE_SEED");
  const uint32_t seed = env_seed ? static_cast<uint32_t>(std::stoul(env_seed)) : std::random_device{}();
  const char* env_seconds = std::getenv("NUVRA_RACE_TEST_SECONDS");
  const int seconds = env_seconds && std::atoi(env_seconds) > 0 ? std::atoi(env_seconds) : kRandomSeconds;
  std::printf("random run on %s: seed %u (NUVRA_RACE_SEED), %d s\n", kind.c_str(), seed, seconds);
  RecordProperty("seed", std::to_string(seed));

  platform::testing::TempDir logs("race-logs");
  const std::string child = NUVRA_RACE_CHILD;
  std::vector<pid_t> pids;
  std::vector<std::string> writer_logs;
  for (int id = 0; id < 2; ++id) {
    writer_logs.push_back((logs.path() / ("writer" + std::to_string(id))).native());
    std::vector<std::string> args = {child, "writer", std::to_string(id), std::to_string(seed + id),
                                     std::to_string(seconds), std::to_string(kRandomOps), writer_logs.back()};
    for (const auto& a : s.spec().args()) args.push_back(a);
    pids.push_back(spawn(args));
  }
  const std::string compactor_log = (logs.path() / "compactor").native();
  {
    std::vector<std::string> args = {child, "compactor", std::to_string(seconds), compactor_log};
    for (const auto& a : s.spec().args()) args.push_back(a);
    pids.push_back(spawn(args));
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 90);
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0) << "could not start " << child;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "a child process did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  // The last state of each array the writers touched: acknowledged values,
  // "-" (deleted), or unknown after a refusal.
  std::map<std::pair<std::string, std::string>, std::string> last;
  int acked = 0, refusals = 0;
  std::set<std::string> lost_on_the_way;  // an array state found unreadable, once each
  std::vector<std::string> examples;
  for (const auto& log : writer_logs) {
    for (const std::string& line : lines_of(log)) {
      std::stringstream in(line);
      std::string tag, ds, array, state;
      in >> tag >> ds >> array >> state;
      if (tag == "A") {
        ++acked;
        last[{ds, array}] = state;
      } else if (tag == "?") {
        ++refusals;
        last[{ds, array}] = "?";
      } else if (tag == "L") {
        if (lost_on_the_way.insert(ds + "/" + array + " " + state).second && examples.size() < 5) {
          examples.push_back(line);
        }
      } else if (tag == "E") {
        ADD_FAILURE() << "writer: " << line;
      }
    }
  }
  int compactions = 0, compactions_refused = 0;
  for (const std::string& line : lines_of(compactor_log)) {
    if (line == "C ok") {
      ++compactions;
    } else if (line == "C conflict") {
      ++compactions_refused;
    } else {
      ADD_FAILURE() << "compactor: " << line;
    }
  }
  int lost_at_end = 0, checked = 0;
  auto check_all = [&](const std::string& when) {
    for (const auto& [key, state] : last) {
      if (state == "?") continue;
      ++checked;
      const std::string want = state == "-" ? "missing" : "ok " + state;
      const std::string got = read_fresh(s.store, key.first, key.second);
      if (got != want) {
        ++lost_at_end;
        if (examples.size() < 10) examples.push_back(when + ": " + key.first + "/" + key.second + " " + got + ", wanted " + want);
      }
    }
  };
  check_all("at the end");
  {
    Nuvra h = reopen(s.store);
    auto c = h.compact();
    EXPECT_TRUE(c.has_value()) << c.error().fmt();
  }
  check_all("after a last compaction");
  EXPECT_EQ(read_fresh(s.store, "keep", "k"), "ok 3,3,3,3");
  std::string shown;
  for (const auto& e : examples) shown += "\n  " + e;
  std::printf("%d acknowledged array states, %d refused, %d compactions (%d refused), %d checked at the end\n", acked,
              refusals, compactions, compactions_refused, checked);
  EXPECT_GT(acked, 0);
  EXPECT_EQ(lost_on_the_way.size() + lost_at_end, 0u)
      << lost_on_the_way.size() << " acknowledged writes unreadable after their flush, " << lost_at_end
      << " at the end (seed " << seed << ")" << shown;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RandomRun, ::testing::Values("Local", "S3"),
                         [](const auto& info) { return info.param; });

}  // namespace
