// Conditional writes of the local and in-memory stores and of the wrappers
// that pass them on: the contract over every kind, then what only the local
// store does (files named without copying, the directory's lock file, other
// processes). fsync and rename are replaced in this test program so that a
// competing write can be made at an exact step of the write under test, and
// renameat2 so that a file system without no-replace renames can be played.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/object_store.hpp"
#include "platform/testing/conditional_contract.hpp"
#include "platform/testing/forwarding_store.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

// Run once, by the next fsync of a regular file or the next rename, when armed.
std::function<void()> before_fsync;
std::atomic<bool> fsync_armed{false};
std::function<void()> before_rename;
std::atomic<bool> rename_armed{false};
std::atomic<bool> no_replace_refused{false};

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (fsync_armed.load() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync_armed.exchange(false)) {
    before_fsync();
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  if (rename_armed.exchange(false)) before_rename();
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if ((flags & RENAME_NOREPLACE) != 0 && no_replace_refused.load()) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace {

namespace fs = std::filesystem;
namespace os = platform::object_store;
using os::ObjectPath;
using os::Precondition;
using platform::testing::TempDir;
using platform::testing::contract::B;
using platform::testing::contract::expect_conflict;
using platform::testing::contract::P;

// Every temporary file and lock file left below `dir`.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().native().starts_with(os::LocalFileSystem::kTempPrefix)) out.push_back(e.path().native());
  }
  return out;
}

std::shared_ptr<os::LocalFileSystem> open_local(const fs::path& root) {
  auto s = os::LocalFileSystem::open(root);
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// ---------------------------------------------------------------- every kind

// A local store, optionally seen through a wrapper.
struct LocalKind final : platform::testing::StoreUnderTest {
  explicit LocalKind(std::function<std::shared_ptr<os::ObjectStore>(std::shared_ptr<os::ObjectStore>)> wrap)
      : wrap(std::move(wrap)) {}
  TempDir dir;
  std::function<std::shared_ptr<os::ObjectStore>(std::shared_ptr<os::ObjectStore>)> wrap;
  std::shared_ptr<os::ObjectStore> store() override { return wrap(open_local(dir.path())); }
  // The lock file too: it goes when its holder lets go.
  std::vector<std::string> leftovers() override { return temp_files(dir.path()); }
};

platform::testing::StoreKind local_kind(
    std::string name, std::function<std::shared_ptr<os::ObjectStore>(std::shared_ptr<os::ObjectStore>)> wrap) {
  return {std::move(name), [wrap](std::string&) { return std::make_unique<LocalKind>(wrap); }};
}

std::shared_ptr<os::ObjectStore> as_is(std::shared_ptr<os::ObjectStore> s) { return s; }
std::shared_ptr<os::ObjectStore> prefixed(std::shared_ptr<os::ObjectStore> s) {
  return std::make_shared<os::PrefixStore>(std::move(s), P("pre/fix"));
}
std::shared_ptr<os::ObjectStore> faulty(std::shared_ptr<os::ObjectStore> s) {
  return std::make_shared<os::FaultInjectingStore>(std::move(s));
}
std::shared_ptr<os::ObjectStore> forwarded(std::shared_ptr<os::ObjectStore> s) {
  return std::make_shared<platform::testing::ForwardingStore>(std::move(s));
}

const platform::testing::StoreKind kKinds[] = {
    local_kind("Local", as_is),
    {"InMemory",
     [](std::string&) { return std::make_unique<platform::testing::FixedStoreUnderTest>(os::InMemory::create()); }},
    local_kind("PrefixedLocal", prefixed),
    local_kind("FaultyLocal", faulty),
    local_kind("ForwardedLocal", forwarded),
};

using platform::testing::ConditionalContract;
// The plain store contract runs in object_store_test.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreContract);
INSTANTIATE_TEST_SUITE_P(Stores, ConditionalContract, ::testing::ValuesIn(kKinds), platform::testing::StoreKindName{});

class ConditionsAreAtomic : public ::testing::TestWithParam<platform::testing::StoreKind> {};

TEST_P(ConditionsAreAtomic, Said) {
  std::string skip;
  auto under = GetParam().make(skip);
  ASSERT_TRUE(under) << skip;
  EXPECT_TRUE(under->store()->atomic_conditions());
}

INSTANTIATE_TEST_SUITE_P(Stores, ConditionsAreAtomic, ::testing::ValuesIn(kKinds), platform::testing::StoreKindName{});

// ---------------------------------------------------------------- counted faults

struct CountCase {
  std::string name;
  os::Operation op;
  std::function<bool(const os::ObjectStore&)> call;  // true when it succeeded
};

class FaultCounts : public ::testing::TestWithParam<CountCase> {};

// Each conditional call is counted, and fails, as its plain operation,
// without reaching the store.
TEST_P(FaultCounts, AsThePlainOperation) {
  auto mem = os::InMemory::create();
  ASSERT_TRUE(mem->put(P("obj"), B("old")).has_value());
  os::FaultInjectingStore store(mem);
  store.fail_on(GetParam().op, 1);
  EXPECT_FALSE(GetParam().call(store));
  EXPECT_EQ(store.calls(GetParam().op), 1u);
  EXPECT_EQ(mem->get(P("obj"))->view(), "old");
  EXPECT_TRUE(GetParam().call(store));
  EXPECT_EQ(store.calls(GetParam().op), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultCounts,
    ::testing::Values(
        CountCase{"put_if", os::Operation::Put,
                  [](const os::ObjectStore& s) { return s.put_if(P("obj"), B("new"), Precondition::none()).has_value(); }},
        CountCase{"put_file_if", os::Operation::Put,
                  [](const os::ObjectStore& s) {
                    return s.put_file_if(P("obj"), -1, 0, true, Precondition::none()).has_value();
                  }},
        CountCase{"put_multipart_if", os::Operation::PutMultipart,
                  [](const os::ObjectStore& s) {
                    auto up = s.put_multipart_if(P("obj"), Precondition::none());
                    return up.has_value() && (*up)->complete(0, 0).has_value();
                  }},
        CountCase{"version_of", os::Operation::Head,
                  [](const os::ObjectStore& s) { return s.version_of(P("obj")).has_value(); }},
        CountCase{"get_versioned", os::Operation::Get,
                  [](const os::ObjectStore& s) { return s.get_versioned(P("obj")).has_value(); }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- files as objects

// An unnamed file holding `data` in `dir`, or (`unnamed` false) a named one.
int file_with(const fs::path& dir, std::string_view data, bool unnamed = true) {
  int fd = unnamed ? ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)
                   : ::open((dir / "named").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  return fd;
}

enum class Cond { Absent, Current, Stale, AnyVersion };
enum class Outcome { Named, Conflict, Declined };

struct PutFileIfCase {
  std::string name;
  bool exists;  // an object is there before
  Cond cond;
  Outcome outcome;
  bool unnamed = true;
};

class LocalPutFileIf : public ::testing::TestWithParam<PutFileIfCase> {};

// The file becomes the object only when the condition holds; otherwise
// nothing changes and nothing is left behind.
TEST_P(LocalPutFileIf, NamesTheFileOnlyWhenTheConditionHolds) {
  const PutFileIfCase& c = GetParam();
  TempDir dir;
  auto local = open_local(dir.path());
  auto store = std::make_shared<os::PrefixStore>(local, P("pre"));
  std::string stale;
  if (c.exists) {
    stale = store->put_if(P("a/obj"), B("older"), Precondition::none()).value();
    ASSERT_TRUE(store->put(P("a/obj"), B("old")).has_value());
  } else {
    fs::create_directories(dir.path() / "pre" / "a");
  }
  Precondition cond;
  switch (c.cond) {
    case Cond::Absent: cond = Precondition::absent(); break;
    case Cond::Current: cond = Precondition::matches(store->version_of(P("a/obj")).value()); break;
    case Cond::Stale: cond = Precondition::matches(stale); break;
    case Cond::AnyVersion: cond = Precondition::matches(""); break;
  }
  const std::string data = "new content";
  const int fd = file_with(*store->staging_dir(P("a/obj")), data, c.unnamed);
  auto r = store->put_file_if(P("a/obj"), fd, data.size(), false, cond);
  ::close(fd);
  switch (c.outcome) {
    case Outcome::Named:
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, store->version_of(P("a/obj")).value());
      EXPECT_EQ(store->get(P("a/obj"))->view(), data);
      break;
    case Outcome::Conflict:
      expect_conflict(r, "pre/a/obj", c.cond == Cond::Absent);
      break;
    case Outcome::Declined:
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
      break;
  }
  if (c.outcome != Outcome::Named) {
    if (c.exists) {
      EXPECT_EQ(store->get(P("a/obj"))->view(), "old");
    } else {
      EXPECT_TRUE(store->head(P("a/obj")).error().is_not_found());
    }
  }
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalPutFileIf,
                         ::testing::Values(PutFileIfCase{"AbsentAndFree", false, Cond::Absent, Outcome::Named},
                                           PutFileIfCase{"AbsentButTaken", true, Cond::Absent, Outcome::Conflict},
                                           PutFileIfCase{"CurrentVersion", true, Cond::Current, Outcome::Named},
                                           PutFileIfCase{"StaleVersion", true, Cond::Stale, Outcome::Conflict},
                                           PutFileIfCase{"UnknownVersion", true, Cond::AnyVersion, Outcome::Named},
                                           PutFileIfCase{"VersionButGone", false, Cond::AnyVersion, Outcome::Conflict},
                                           PutFileIfCase{"NamedFile", false, Cond::Absent, Outcome::Declined, false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- other processes

// Another process with a store of its own on the same directory: it writes
// `data` at `path` under `cond` when told, and answers 'W' (written), 'C'
// (conflict) or 'E' (another error).
class Competitor {
 public:
  Competitor(const fs::path& root, ObjectPath path, Precondition cond, std::string data) {
    EXPECT_EQ(::pipe(go_), 0);
    EXPECT_EQ(::pipe(done_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      fsync_armed = false;
      no_replace_refused = false;
      rename_armed = false;
      char c = 0;
      char answer = 'E';
      if (::read(go_[0], &c, 1) == 1) {
        auto store = os::LocalFileSystem::open(root);
        auto r = store ? (*store)->put_if(path, B(data), cond) : std::unexpected(store.error());
        answer = r ? 'W' : r.error().kind() == os::ObjectStoreError::Kind::Conflict ? 'C' : 'E';
      }
      (void)!::write(done_[1], &answer, 1);
      ::_exit(0);
    }
    ::close(go_[0]);
    ::close(done_[1]);
  }
  ~Competitor() {
    ::close(go_[1]);
    ::close(done_[0]);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  char write() {
    char c = 0;
    EXPECT_EQ(::write(go_[1], "g", 1), 1);
    EXPECT_EQ(::read(done_[0], &c, 1), 1);
    return c;
  }

 private:
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

enum class Write { Put, Multipart, PutFile };

struct RaceCase {
  std::string name;
  Write write;
  bool absent;  // create-only, else replace the version both read
  bool by_link = false;  // no-replace renames refused: create-only links
};

class LocalRace : public ::testing::TestWithParam<RaceCase> {};

// Two processes write one name under the same condition; the other one
// writes after this one staged its bytes and before it names them. Exactly
// one wins: the other's object stays, this write is a Conflict.
TEST_P(LocalRace, ExactlyOneWins) {
  const RaceCase& c = GetParam();
  TempDir dir;
  auto store = open_local(dir.path());
  const ObjectPath path = P("d/obj");
  Precondition cond = Precondition::absent();
  if (c.absent) {
    fs::create_directories(dir.path() / "d");
  } else {
    cond = Precondition::matches(store->put_if(path, B("first"), Precondition::none()).value());
  }
  Competitor other(dir.path(), path, cond, "theirs");
  before_fsync = [&] { EXPECT_EQ(other.write(), 'W'); };
  fsync_armed = true;
  no_replace_refused = c.by_link;

  const std::string mine = "mine";
  os::Result<void> r;
  switch (c.write) {
    case Write::Put: {
      auto w = store->put_if(path, B(mine), cond);
      if (!w) r = std::unexpected(w.error());
      break;
    }
    case Write::Multipart: {
      auto up = store->put_multipart_if(path, cond);
      ASSERT_TRUE(up.has_value());
      ASSERT_TRUE((*up)->put_part(0, 0, B(mine)).has_value());
      r = (*up)->complete(1, mine.size());
      break;
    }
    case Write::PutFile: {
      const int fd = file_with(dir.path() / "d", mine);
      auto w = store->put_file_if(path, fd, mine.size(), false, cond);
      ::close(fd);
      if (!w) {
        r = std::unexpected(w.error());
      } else {
        EXPECT_TRUE(w->has_value());
      }
      break;
    }
  }
  no_replace_refused = false;
  EXPECT_FALSE(fsync_armed.load()) << "the competing write was not made";
  expect_conflict(r, "d/obj", c.absent);
  EXPECT_EQ(store->get(path)->view(), "theirs");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Writes, LocalRace,
                         ::testing::Values(RaceCase{"PutCreate", Write::Put, true},
                                           RaceCase{"PutReplace", Write::Put, false},
                                           RaceCase{"PutCreateByLink", Write::Put, true, true},
                                           RaceCase{"MultipartCreate", Write::Multipart, true},
                                           RaceCase{"MultipartCreateByLink", Write::Multipart, true, true},
                                           RaceCase{"MultipartReplace", Write::Multipart, false},
                                           RaceCase{"PutFileCreate", Write::PutFile, true},
                                           RaceCase{"PutFileReplace", Write::PutFile, false}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- the lock file

// True when some flock waits for the file with inode `ino`.
bool flock_waiter_on(ino_t ino) {
  std::ifstream in("/proc/locks");
  const std::string tail = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(tail) != std::string::npos) return true;
  }
  return false;
}

// A write of `data` at "meta" replacing `version`, on a thread of its own.
class WriteOnAThread {
 public:
  WriteOnAThread(std::shared_ptr<os::LocalFileSystem> store, std::string data, std::string version)
      : thread_([this, store, data, version] {
          result = store->put_if(P("meta"), B(data), Precondition::matches(version));
          done_ = true;
        }) {}
  ~WriteOnAThread() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until some flock waits for the file with inode `ino` or the write
  // ended; true when a waiter showed.
  bool waits_on(ino_t ino) const {
    while (!done_.load()) {
      if (flock_waiter_on(ino)) return true;
      std::this_thread::yield();
    }
    return false;
  }

  os::Result<std::string> result = std::string();

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

ino_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Two handles of one process replace the same version at once: the second
// checks only after the first renamed, while the first holds the lock.
TEST(LocalLock, HandlesOfOneProcessExcludeEachOther) {
  TempDir dir;
  auto a = open_local(dir.path());
  auto b = open_local(dir.path());
  const std::string v0 = a->put_if(P("meta"), B("zero"), Precondition::none()).value();
  const fs::path lock = dir.path() / os::LocalFileSystem::kLockName;

  std::optional<WriteOnAThread> write_b;
  before_rename = [&] {
    // A holds the lock and is about to rename.
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    write_b.emplace(b, "from b", v0);
    EXPECT_TRUE(write_b->waits_on(st.st_ino)) << "the second handle did not wait for the lock";
  };
  rename_armed = true;
  auto a_result = a->put_if(P("meta"), B("from a"), Precondition::matches(v0));
  ASSERT_TRUE(write_b.has_value());
  write_b->join();

  ASSERT_TRUE(a_result.has_value()) << a_result.error().to_string();
  expect_conflict(write_b->result, "meta", false);
  EXPECT_EQ(a->get(P("meta"))->view(), "from a");
  EXPECT_EQ(a->version_of(P("meta")).value(), *a_result);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A writer that waited on the lock file its holder removed when letting go
// waits for the lock of the file now in place, not to share it with its holder.
TEST(LocalLock, ATakerOfARemovedLockFileTakesTheNewOne) {
  TempDir dir;
  auto b = open_local(dir.path());
  auto c = open_local(dir.path());
  const std::string v0 = b->put_if(P("meta"), B("zero"), Precondition::none()).value();
  const fs::path lock = dir.path() / os::LocalFileSystem::kLockName;
  // Holders played by hand, as the store holds and lets go.
  const int first = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(first, LOCK_EX), 0);

  WriteOnAThread write_b(b, "from b", v0);
  EXPECT_TRUE(write_b.waits_on(inode_of(first)));
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  const int second = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(::flock(second, LOCK_EX), 0);
  ::close(first);
  EXPECT_TRUE(write_b.waits_on(inode_of(second))) << "the removed file's lock was taken";
  // The object changes while the second holder holds the lock.
  ASSERT_TRUE(c->put(P("meta"), B("from c")).has_value());
  ::unlink(lock.c_str());
  ::close(second);
  write_b.join();

  expect_conflict(write_b.result, "meta", false);
  EXPECT_EQ(c->get(P("meta"))->view(), "from c");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A failed condition lets go of the lock: another handle's write proceeds.
TEST(LocalLock, ReleasedAfterAFailedCondition) {
  TempDir dir;
  auto a = open_local(dir.path());
  auto b = open_local(dir.path());
  const std::string v0 = a->put_if(P("meta"), B("zero"), Precondition::none()).value();
  const std::string v1 = a->put_if(P("meta"), B("one"), Precondition::matches(v0)).value();
  expect_conflict(a->put_if(P("meta"), B("stale"), Precondition::matches(v0)), "meta", false);

  // Checked without waiting, so a lock still held fails here rather than hangs below.
  const fs::path lock = dir.path() / os::LocalFileSystem::kLockName;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
    ::close(fd);
  }
  EXPECT_FALSE(fs::exists(lock));
  ASSERT_TRUE(b->put_if(P("meta"), B("two"), Precondition::matches(v1)).has_value());
  EXPECT_EQ(a->get(P("meta"))->view(), "two");
}

// A lock file left by a process that died holding it is no upload to clean
// away, no object, and is taken by the next conditional write.
TEST(LocalLock, LeftByADeadProcessIsKeptHiddenAndReused) {
  TempDir dir;
  auto store = open_local(dir.path());
  const std::string v0 = store->put_if(P("a/meta"), B("zero"), Precondition::none()).value();
  const fs::path lock = dir.path() / "a" / os::LocalFileSystem::kLockName;
  { std::ofstream(lock.native()) << ""; }
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(lock, old);

  EXPECT_EQ(store->remove_stale_uploads(P("a"), std::chrono::seconds(0)).value(), 0u);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(store->list(ObjectPath())->size(), 1u);
  EXPECT_EQ(store->head(P("a/.nuvra-tmp.lock")).error().kind(), os::ObjectStoreError::Kind::InvalidPath);

  ASSERT_TRUE(store->put_if(P("a/meta"), B("one"), Precondition::matches(v0)).has_value());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(store->get(P("a/meta"))->view(), "one");
}

}  // namespace
