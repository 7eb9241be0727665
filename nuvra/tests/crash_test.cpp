// Kills a writing, flushing child process at random moments and checks after
// each kill that the store opens, reads without error, and that every array
// holds the whole pattern of one flush: the last acknowledged one or the one
// that was interrupted. Arrays that the writer deletes, or deletes and
// defines again with another shape, beside other datasets' writes of the
// same name show as before or after the interrupted flush too (absent where
// that flush or the last one deleted them), except that an array redefined
// by an interrupted flush whose metadata was not written fails to read; and
// every declared array can then be deleted and defined again.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/src/store.hpp"
#include "nuvra/tests/crash_pattern.hpp"
#include "platform/testing/temp_dir.hpp"

extern char** environ;

namespace {

using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::schema::Attr;
using nuvra::store::Nuvra;

// How long the test keeps killing writers; NUVRA_CRASH_TEST_SECONDS overrides.
constexpr int kDefaultSeconds = 30;
// A kill lands this long after the writer starts (it opens the store first).
constexpr int kMaxKillDelayMs = 250;

int test_seconds() {
  const char* env = std::getenv("NUVRA_CRASH_TEST_SECONDS");
  const int v = env ? std::atoi(env) : 0;
  return v > 0 ? v : kDefaultSeconds;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The flush numbers the writer printed, complete lines only.
std::vector<int64_t> acks_in(const std::string& text) {
  std::vector<int64_t> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(std::stoll(text.substr(start, nl - start)));
  }
  return out;
}

// Every array the test watches: the targets, then the toggled and the
// redefined array.
constexpr size_t kWatched = crash::kTargets.size() + 2;
// What a watched array shows besides a flush number.
constexpr int64_t kUnreadable = -1;
constexpr int64_t kAbsent = -2;    // the dataset does not declare it
constexpr int64_t kMismatch = -3;  // its record is not the declared one

crash::Target watched(size_t t) {
  if (t == crash::kToggledAt) return crash::kToggled;
  if (t == crash::kRedefinedAt) return crash::kRedefined;
  return crash::kTargets[t];
}

std::vector<uint64_t> shape_at(size_t t, int64_t k) {
  return t == crash::kRedefinedAt ? crash::redefined_shape(k) : crash::kShape;
}

// What watched array t shows once flush k is written.
int64_t state_after(size_t t, int64_t k) {
  if (t == crash::kToggledAt && !crash::toggled_present(k)) return kAbsent;
  return k;
}

void write_first_flush(const std::string& dir) {
  auto s = Nuvra::create_path(dir, Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  for (const char* ds : {"d", "e", crash::kToggled.dataset, crash::kRedefined.dataset}) {
    ASSERT_TRUE(s->create_dataset(ds).has_value());
  }
  for (size_t t = 0; t < kWatched; ++t) {
    auto v = s->open_dataset(watched(t).dataset);
    ASSERT_TRUE(v.has_value());
    const std::vector<uint64_t> shape = shape_at(t, 0);
    auto defined = v->define_array<int64_t>(watched(t).array, {"y", "x"}, shape, crash::kChunk, std::nullopt);
    ASSERT_TRUE(defined.has_value()) << defined.error().fmt();
    const std::vector<int64_t> cells = crash::pattern(0, t, shape[0] * shape[1]);
    auto w = v->write_array<int64_t>(watched(t).array, {0, 0}, platform::NdView<int64_t>{cells.data(), shape});
    ASSERT_TRUE(w.has_value()) << w.error().fmt();
  }
  ASSERT_TRUE(s->open_dataset("d")->set_attribute(crash::kFlushAttr, Attr::integer(0)));
  auto f = s->flush();
  ASSERT_TRUE(f.has_value()) << f.error().fmt();
}

// What a reopened store shows: the flush number of each watched array's
// cells (or kAbsent, kMismatch, kUnreadable) and of the metadata (its
// "flush" attribute; -1 where unreadable).
struct Shown {
  std::vector<int64_t> arrays;
  int64_t meta = -1;
};

Shown reopen_and_read(const std::string& dir) {
  Shown out;
  out.arrays.assign(kWatched, kUnreadable);
  auto s = Nuvra::open_path(dir);
  EXPECT_TRUE(s.has_value()) << s.error().fmt();
  if (!s) return out;
  for (size_t t = 0; t < kWatched; ++t) {
    auto v = s->open_dataset(watched(t).dataset);
    EXPECT_TRUE(v.has_value());
    if (!v) continue;
    if (t == 0) {
      const auto attr = v->get_attribute(crash::kFlushAttr);
      EXPECT_TRUE(attr.has_value() && attr->kind() == Attr::Kind::Int);
      if (attr && attr->kind() == Attr::Kind::Int) out.meta = attr->as_int();
    }
    auto read = v->read_array<int64_t>(watched(t).array, {}, {});
    if (!read && t == crash::kRedefinedAt &&
        read.error().fmt().find("does not match the metadata") != std::string::npos) {
      out.arrays[t] = kMismatch;
      continue;
    }
    EXPECT_TRUE(read.has_value()) << watched(t).dataset << "/" << watched(t).array << ": " << read.error().fmt();
    if (!read) continue;
    if (!read->has_value()) {
      EXPECT_EQ(t, crash::kToggledAt) << watched(t).dataset << "/" << watched(t).array << " is not declared";
      out.arrays[t] = kAbsent;
      continue;
    }
    const int64_t k = crash::flush_of((**read)->to_vec(), t);
    if (k >= 0 && (**read)->shape() == shape_at(t, k)) out.arrays[t] = k;
  }
  return out;
}

// On a copy of the store: every declared watched array is deleted (g's with
// its dataset) and defined again, written, flushed and read back.
void delete_and_define_again(const std::string& dir, const std::string& copy) {
  namespace fs = std::filesystem;
  fs::remove_all(copy);
  // Objects are replaced by renames, never written in place: the copy
  // shares their files.
  fs::copy(dir, copy, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  const std::vector<uint64_t> shape{4, 4};
  auto cells = [](size_t t) { return std::vector<int64_t>(16, -static_cast<int64_t>(t) - 1); };
  std::vector<bool> declared(kWatched, false);
  {
    auto s = Nuvra::open_path(copy);
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    for (size_t t = 0; t < kWatched; ++t) {
      const crash::Target w = watched(t);
      SCOPED_TRACE(std::string(w.dataset) + "/" + w.array);
      auto v = s->open_dataset(w.dataset);
      ASSERT_TRUE(v.has_value());
      declared[t] = v->array_meta(w.array).has_value();
      if (!declared[t]) continue;
      if (t == crash::kRedefinedAt) {
        auto d = s->delete_dataset(w.dataset);
        ASSERT_TRUE(d.has_value()) << d.error().fmt();
        auto c = s->create_dataset(w.dataset);
        ASSERT_TRUE(c.has_value()) << c.error().fmt();
        v = std::move(c);
      } else {
        auto d = v->delete_array(w.array);
        ASSERT_TRUE(d.has_value()) << d.error().fmt();
      }
      auto defined = v->define_array<int64_t>(w.array, {"y", "x"}, shape, std::nullopt, std::nullopt);
      ASSERT_TRUE(defined.has_value()) << defined.error().fmt();
      const std::vector<int64_t> c = cells(t);
      auto wr = v->write_array<int64_t>(w.array, {0, 0}, platform::NdView<int64_t>{c.data(), shape});
      ASSERT_TRUE(wr.has_value()) << wr.error().fmt();
    }
    auto f = s->flush();
    ASSERT_TRUE(f.has_value()) << f.error().fmt();
  }
  auto s = Nuvra::open_path(copy);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  for (size_t t = 0; t < kWatched; ++t) {
    if (!declared[t]) continue;
    auto v = s->open_dataset(watched(t).dataset);
    ASSERT_TRUE(v.has_value());
    auto read = v->read_array<int64_t>(watched(t).array, {}, {});
    ASSERT_TRUE(read.has_value() && read->has_value()) << watched(t).dataset << "/" << watched(t).array;
    EXPECT_EQ((**read)->to_vec(), cells(t)) << watched(t).dataset << "/" << watched(t).array;
  }
}

TEST(CrashTest, KilledWriterLeavesEveryArrayAtOneOfItsFlushes) {
  platform::testing::TempDir tmp("nuvra-crash");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = (tmp.path() / "store").native();
  write_first_flush(dir);
  ASSERT_FALSE(HasFatalFailure());

  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Widened while no writer has completed a flush: on a loaded machine a
  // writer may need longer than that to open the store and flush once.
  int max_delay_ms = kMaxKillDelayMs;

  const std::string acks_path = (tmp.path() / "acks").native();
  const std::string err_path = (tmp.path() / "stderr").native();
  const std::string parent = std::to_string(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(test_seconds());
  const std::string copy = (tmp.path() / "copy").native();
  // What the store showed after the last kill; flush 0 was written above.
  std::vector<int64_t> before(kWatched, 0);
  int64_t meta_before = 0;
  int64_t next = 1;  // the first flush number of the next writer
  int64_t acknowledged = 0;
  int rounds = 0, interrupted_seen = 0, mismatches_seen = 0;
  while (std::chrono::steady_clock::now() < deadline && !HasFailure()) {
    const std::string first = std::to_string(next);
    std::ofstream(acks_path, std::ios::trunc).close();  // no acknowledgements of an earlier writer
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, acks_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args{const_cast<char*>(NUVRA_CRASH_CHILD), const_cast<char*>(dir.c_str()),
                            const_cast<char*>(first.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, NUVRA_CRASH_CHILD, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "cannot start " << NUVRA_CRASH_CHILD;

    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_delay_ms)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped on its own: " << read_file(err_path);

    // The writer acknowledged flushes next, next + 1, ...; the one after the
    // last acknowledged one may have been under way at the kill.
    const std::vector<int64_t> acks = acks_in(read_file(acks_path));
    for (size_t i = 0; i < acks.size(); ++i) ASSERT_EQ(acks[i], next + static_cast<int64_t>(i));
    const int64_t interrupted = next + static_cast<int64_t>(acks.size());
    SCOPED_TRACE("round " + std::to_string(rounds) + ": " + std::to_string(acks.size()) +
                 " flushes acknowledged, flush " + std::to_string(interrupted) + " interrupted");

    const Shown shown = reopen_and_read(dir);
    ASSERT_FALSE(HasFailure());
    for (size_t t = 0; t < kWatched; ++t) {
      const int64_t completed = acks.empty() ? before[t] : state_after(t, acks.back());
      const int64_t after = state_after(t, interrupted);
      // Only a redefinition whose metadata was not written leaves a record
      // that is not the declared one.
      const bool mismatch = shown.arrays[t] == kMismatch && shown.meta != interrupted;
      EXPECT_TRUE(shown.arrays[t] == completed || shown.arrays[t] == after || mismatch)
          << watched(t).dataset << "/" << watched(t).array << " shows " << shown.arrays[t] << ", expected "
          << completed << " or " << after;
      // The metadata file is written after every array file of its flush.
      if (shown.meta == interrupted) {
        EXPECT_EQ(shown.arrays[t], after);
      }
      if (shown.arrays[t] == interrupted) ++interrupted_seen;
      if (mismatch) ++mismatches_seen;
    }
    const int64_t meta_completed = acks.empty() ? meta_before : acks.back();
    EXPECT_TRUE(shown.meta == meta_completed || shown.meta == interrupted) << "metadata shows flush " << shown.meta;
    delete_and_define_again(dir, copy);
    ASSERT_FALSE(HasFailure());
    before = shown.arrays;
    meta_before = shown.meta;
    if (!acks.empty()) acknowledged = acks.back();
    if (acknowledged == 0) max_delay_ms = std::min(2 * max_delay_ms, 8 * kMaxKillDelayMs);
    next = interrupted + 1;
    ++rounds;
  }
  RecordProperty("rounds", rounds);
  RecordProperty("last_acknowledged", static_cast<int>(acknowledged));
  RecordProperty("arrays_seen_at_an_interrupted_flush", interrupted_seen);
  // Kills between an array file's commit and the metadata write.
  RecordProperty("redefinitions_seen_without_their_metadata", mismatches_seen);
  EXPECT_GE(rounds, 3);
  EXPECT_GT(acknowledged, 0) << "no writer completed a flush";
}

}  // namespace
