// Handles that only read: opening, reading data, statistics and attributes,
// reading across datasets and flushing or closing make no write request,
// so the store's objects (and locally its files, hidden ones included) stay
// as they were, a writer's next flush is not mistaken for a race, and a
// store that refuses every write serves a reader fully.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "nuvra/tests/several_handles.hpp"
#include "nuvra/tests/several_handles_actors.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/testing/forwarding_store.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/write_guard_store.hpp"

namespace {

namespace os = platform::object_store;
using nuvra::several::Actor;
using nuvra::several::InProcess;
using nuvra::several::Step;
using nuvra::several::StoreOfKind;
using nuvra::store::Nuvra;
using nuvra::store_testing::dataset;
using nuvra::store_testing::define;
using nuvra::store_testing::P;
using nuvra::store_testing::read;
using nuvra::store_testing::reopen;
using nuvra::store_testing::write;
using platform::testing::WriteGuardStore;

// Every file and directory below `dir` (itself included, hidden names too)
// with its identity, size and times: a replaced, touched, new or removed
// entry, or one made and removed again in a directory, changes it.
std::vector<std::string> local_snapshot(const std::filesystem::path& dir) {
  // One line per entry, so a test compares whole listings and its failure message names each entry
  // that differs.
  std::vector<std::string> out;
  // lstat describes a symbolic link itself rather than its target, and an entry removed between
  // the directory walk and this call is recorded as "gone" instead of failing.
  auto add = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out.push_back("gone " + p.native());
      return;
    }
    // A file replaced through a rename changes its inode, a rewrite changes size or mtime, and a
    // rename or permission change moves ctime; times keep nanoseconds so two changes within one
    // second still differ.
    out.push_back(std::filesystem::relative(p, dir).native() + " ino=" + std::to_string(st.st_ino) +
                  " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                  std::to_string(st.st_mtim.tv_nsec) + " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." +
                  std::to_string(st.st_ctim.tv_nsec));
  };
  // The directory itself is added because an entry made and removed again inside it leaves no
  // entry, only a changed mtime and ctime on the directory.
  add(dir);
  // The recursive iterator also lists names beginning with a dot.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) add(e.path());
  // Sorting makes the result independent of the order in which the file system returns entries.
  std::sort(out.begin(), out.end());
  return out;
}

// Every object of the store with its size and version (ETag, generation).
std::vector<std::string> object_snapshot(const os::ObjectStore& store) {
  std::vector<std::string> out;
  auto all = store.list(os::ObjectPath());
  // A failed listing is a test failure and yields an empty snapshot, which ReaderBesideWriter
  // rejects so that two failed listings cannot compare equal.
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().to_string());
  if (!all) return out;
  for (const auto& o : *all) {
    // A failing version lookup is written into the line rather than stopping the snapshot, so it
    // still shows up in the comparison.
    auto v = store.version_of(o.location);
    out.push_back(o.location.as_string() + " size=" + std::to_string(o.size) +
                  " version=" + (v ? *v : "error " + v.error().to_string()));
  }
  return out;
}

std::vector<std::string> snapshot(const StoreOfKind& s) {
  // A Local store is checked through its files, which also catches hidden files that listing
  // objects may not report; every other kind is checked through its objects.
  return s.spec().kind == "Local" ? local_snapshot(s.dir()) : object_snapshot(*s.store);
}

// ------------------------------------------------ a reader beside a writer

// Actor 1 writes, actor 0 reads (in this process or another).
const std::vector<Step> kWriterMakesTheStore = {
    {1, "open", "ok"},
    {1, "create d1 a 1,2,3,4", "ok"},
    {1, "create d2 a 5,6,7,8", "ok"},
    {1, "define d1 b 3", "ok"},
    {1, "setattr d1 k 1", "ok"},
    {1, "flush", "ok"},
};

// "read d1 b" expects zeros because b was only defined by the writer, never written; the reader
// flushes twice, with a read between, and closes, and none of this may change the snapshot.
const std::vector<Step> kReaderReadsAndCloses = {
    {0, "guard", "ok"},
    {0, "open", "ok"},
    {0, "datasets", "ok d1,d2"},
    {0, "read d1 a", "ok 1,2,3,4"},
    {0, "read d1 b", "ok 0,0,0"},
    {0, "stats d1 a", "ok rows=4 nulls=0 min=1 max=4"},
    {0, "stats d2 a", "ok rows=4 nulls=0 min=5 max=8"},
    {0, "attr d1 k", "ok 1"},
    {0, "across a d1,d2", "ok 1,2,3,4;5,6,7,8"},
    {0, "flush", "ok"},
    {0, "read d2 a", "ok 5,6,7,8"},
    {0, "flush", "ok"},
    {0, "close", "ok"},
    {0, "writes", "ok "},
};

// The reader opens again only after the writer's two flushes, so the writer's writes are checked
// to succeed after a reader has flushed and closed.
const std::vector<Step> kWriterChangesTheStore = {
    {1, "setattr d1 k 2", "ok"},
    {1, "flush", "ok"},
    {1, "write d2 a 9,9,9,9", "ok"},
    {1, "flush", "ok"},
    {0, "open", "ok"},
    {0, "attr d1 k", "ok 2"},
    {0, "read d2 a", "ok 9,9,9,9"},
};

class ReaderBesideWriter : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(ReaderBesideWriter, TheReaderChangesNoObjectAndTheWritersNextFlushSucceeds) {
  // Each parameter pair is the store kind and whether the reader runs in this process or another.
  const auto& [kind, processes] = GetParam();
  StoreOfKind s;
  s.make(kind);
  if (!s.skip.empty()) GTEST_SKIP() << kind << ": " << s.skip;
  // A kind that ignores write conditions fails here instead of passing, since its writer could not
  // run into a conflict in the first place.
  ASSERT_TRUE(s.ignores_conditions.empty()) << kind << ": " << s.ignores_conditions;

  // Only the reader may live in another process; the writer and checker share s.store in this one.
  std::unique_ptr<Actor> reader = s.actor(processes);
  InProcess writer(s.store);
  InProcess checker(s.store);
  // The array index is the actor number used by each Step: 0 reader, 1 writer, 2 checker.
  Actor* const actors[3] = {reader.get(), &writer, &checker};

  nuvra::several::run_steps(actors, kWriterMakesTheStore);
  // The snapshot is taken after the writer's flush, so whatever the reader does is compared with a
  // fully written store.
  const std::vector<std::string> before = snapshot(s);
  // An empty snapshot would make the comparison below pass trivially.
  ASSERT_FALSE(before.empty());
  nuvra::several::run_steps(actors, kReaderReadsAndCloses);
  EXPECT_EQ(snapshot(s), before);
  nuvra::several::run_steps(actors, kWriterChangesTheStore);
}

// Four kinds times two process modes give eight cases, named e.g. "S3_TwoProcesses".
INSTANTIATE_TEST_SUITE_P(Kinds, ReaderBesideWriter,
                         ::testing::Combine(::testing::Values("Local", "S3", "GcsConditional", "Azure"),
                                            ::testing::Values("OneProcess", "TwoProcesses")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// ------------------------------------------------ a store refusing writes

// A store with data, attributes and statistics, and the array "c" declared
// by d1 whose objects are all gone (or an empty directory).
void make_store(const std::shared_ptr<const os::ObjectStore>& store) {
  Nuvra w = nuvra::store_testing::create(store);
  const auto d1 = dataset(w, "d1");
  define(d1, "a");
  write(d1, "a", {1, 2, 3, 4});
  // Array c is written and flushed like the others so that the metadata declares it; its objects
  // are removed below.
  define(d1, "c");
  write(d1, "c", {7, 7, 7, 7});
  ASSERT_TRUE(d1.set_attribute("k", nuvra::schema::Attr::integer(1)));
  const auto d2 = dataset(w, "d2");
  define(d2, "a");
  write(d2, "a", {5, 6, 7, 8});
  auto f = w.flush();
  ASSERT_TRUE(f.has_value()) << f.error().fmt();
  // Listing c must find objects, or the deletions would leave nothing missing to test.
  auto c = store->list(P("c"));
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->empty());
  for (const auto& o : *c) ASSERT_TRUE(store->delete_object(o.location));
}

class ReaderOfRefusingStore : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(ReaderOfRefusingStore, OpensReadsAndClosesWithoutAnyWrite) {
  const auto& [kind, with_data] = GetParam();
  StoreOfKind s;
  s.make(kind);
  // Local and Memory are expected never to be skipped.
  ASSERT_TRUE(s.skip.empty()) << s.skip;
  if (with_data) {
    ASSERT_NO_FATAL_FAILURE(make_store(s.store));
  }
  const std::vector<std::string> before = s.in_memory() ? object_snapshot(*s.store) : local_snapshot(s.dir());

  // Every request passing through this guard is listed by writes(), which the test expects to be
  // empty.
  auto guard = std::make_shared<WriteGuardStore>(s.store, true);
  {
    auto opened = Nuvra::open(guard, os::ObjectPath());
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    const Nuvra& r = *opened;
    if (with_data) {
      EXPECT_EQ(r.list_datasets(), (std::vector<std::string>{"d1", "d2"}));
      const auto d1 = dataset(r, "d1");
      EXPECT_EQ(read(d1, "a"), (std::vector<int32_t>{1, 2, 3, 4}));
      // value() gives the result of a successful call; the optional inside is then checked for
      // presence before use.
      auto st = d1.array_stats("a").value();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->row_count, 4u);
      ASSERT_TRUE(d1.get_attribute("k").has_value());
      EXPECT_EQ(d1.get_attribute("k")->as_int(), 1);
      const std::vector<std::string> names = {"d1", "d2"};
      auto across = r.read_array_across<int32_t>("a", names, {}, {});
      ASSERT_TRUE(across.has_value()) << across.error().fmt();
      // Index 1 is the entry for d2, the second name given.
      EXPECT_EQ((*(*across)[1])->to_vec(), (std::vector<int32_t>{5, 6, 7, 8}));
      // The declared array whose file is gone: an error or nothing, never
      // a file made for it.
      EXPECT_FALSE(d1.read_array<int32_t>("c", {}, {}).has_value());
      auto stats_c = d1.array_stats("c");
      // An error and an empty result are both accepted for stats of the missing array.
      EXPECT_TRUE(!stats_c || !*stats_c);
      EXPECT_FALSE(d1.array_fill_value("c").has_value());
      // One name lacking the array makes the whole read across fail.
      EXPECT_FALSE(r.read_array_across<int32_t>("c", names, {}, {}).has_value());
    } else {
      // With no store created, opening still succeeds with no datasets and must not create any
      // metadata.
      EXPECT_TRUE(r.list_datasets().empty());
    }
    auto f = r.flush();
    EXPECT_TRUE(f.has_value()) << f.error().fmt();
    // A second flush right after the first must also write nothing.
    f = r.flush();
    EXPECT_TRUE(f.has_value()) << f.error().fmt();
    EXPECT_FALSE(r.has_unflushed_changes());
  }
  EXPECT_EQ(guard->writes(), std::vector<std::string>());
  // The snapshot is taken from the unguarded store, so it sees the objects or files themselves.
  EXPECT_EQ(s.in_memory() ? object_snapshot(*s.store) : local_snapshot(s.dir()), before);
}

// Two kinds times with or without data give four cases, e.g. "Local_NoStore".
INSTANTIATE_TEST_SUITE_P(Kinds, ReaderOfRefusingStore,
                         ::testing::Combine(::testing::Values("Local", "Memory"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param) + (std::get<1>(info.param) ? "_StoreWithData" : "_NoStore");
                         });

// A handle whose changes all came back to what it read writes nothing
// either; a change after that is written as usual.
TEST(Readers, ChangesUndoneBeforeTheFlushWriteNothing) {
  StoreOfKind s;
  s.make("Memory");
  ASSERT_NO_FATAL_FAILURE(make_store(s.store));
  // With false the guard lets writes through while still recording them.
  auto guard = std::make_shared<WriteGuardStore>(s.store, false);
  Nuvra h = reopen(guard);
  const auto d1 = dataset(h, "d1");
  ASSERT_TRUE(d1.set_attribute("k", nuvra::schema::Attr::integer(5)));
  // 1 is the value make_store gave k, so the two sets cancel out.
  ASSERT_TRUE(d1.set_attribute("k", nuvra::schema::Attr::integer(1)));
  // The handle still reports changes; only the flush finds the net result equals what was read.
  EXPECT_TRUE(h.has_unflushed_changes());
  ASSERT_TRUE(h.flush());
  EXPECT_EQ(guard->writes(), std::vector<std::string>());
  EXPECT_FALSE(h.has_unflushed_changes());

  // A real change after the empty flush must be written as usual.
  ASSERT_TRUE(d1.set_attribute("k", nuvra::schema::Attr::integer(2)));
  ASSERT_TRUE(h.flush());
  const auto writes = guard->writes();
  // The metadata is written with a conditional put.
  EXPECT_NE(std::find(writes.begin(), writes.end(), "put_if nuvra.json"), writes.end());
  // Reopening on the unguarded store confirms the value was stored, not just recorded as a
  // request.
  EXPECT_EQ(dataset(reopen(s.store), "d1").get_attribute("k")->as_int(), 2);
}

// ------------------------------------------------ requests of a reader's close

class CountingStore final : public platform::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Mutable and atomic because every override is const and calls may come from several threads.
  mutable std::atomic<uint64_t> calls{0};

  // Each override forwards first and counts the call whether it succeeded or failed.
  os::Result<platform::Bytes> get(const os::ObjectPath& p) const override { return count(ForwardingStore::get(p)); }
  os::Result<platform::Bytes> get_range(const os::ObjectPath& p, uint64_t s, uint64_t e) const override {
    return count(ForwardingStore::get_range(p, s, e));
  }
  os::Result<os::ObjectMeta> head(const os::ObjectPath& p) const override { return count(ForwardingStore::head(p)); }
  os::Result<void> put(const os::ObjectPath& p, platform::Bytes d) const override {
    return count(ForwardingStore::put(p, std::move(d)));
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart(const os::ObjectPath& p) const override {
    return count(ForwardingStore::put_multipart(p));
  }
  os::Result<void> delete_object(const os::ObjectPath& p) const override {
    return count(ForwardingStore::delete_object(p));
  }
  os::Result<std::vector<os::ObjectMeta>> list(const os::ObjectPath& p) const override {
    return count(ForwardingStore::list(p));
  }
  os::Result<os::ListResult> list_with_delimiter(const os::ObjectPath& p) const override {
    return count(ForwardingStore::list_with_delimiter(p));
  }
  os::Result<std::string> version_of(const os::ObjectPath& p) const override {
    return count(ForwardingStore::version_of(p));
  }
  os::Result<os::VersionedBytes> get_versioned(const os::ObjectPath& p) const override {
    return count(ForwardingStore::get_versioned(p));
  }
  os::Result<std::string> put_if(const os::ObjectPath& p, platform::Bytes d,
                                 const os::Precondition& c) const override {
    return count(ForwardingStore::put_if(p, std::move(d), c));
  }
  os::Result<std::unique_ptr<os::MultipartUpload>> put_multipart_if(const os::ObjectPath& p,
                                                                     const os::Precondition& c) const override {
    return count(ForwardingStore::put_multipart_if(p, c));
  }

 private:
  template <class R>
  R count(R r) const {
    // The counter rises after the forwarded call has returned, and the result is passed on
    // unchanged.
    calls.fetch_add(1);
    return r;
  }
};

// A reader of a store of many datasets, each of its own array, that read
// some of them: its flush asks the metadata file's version and nothing else.
TEST(Readers, AReadersFlushMakesOneRequestWhateverTheStoresSize) {
  StoreOfKind s;
  s.make("Memory");
  {
    Nuvra w = nuvra::store_testing::create(s.store);
    // 200 datasets reuse 50 array names (a0 to a49), so many datasets share an array name.
    for (int i = 0; i < 200; ++i) {
      const auto d = dataset(w, "d" + std::to_string(i));
      define(d, "a" + std::to_string(i % 50));
      // Dataset i holds four copies of i, so d7's a7 reads back as 7s.
      write(d, "a" + std::to_string(i % 50), {i, i, i, i});
    }
    ASSERT_TRUE(w.flush());
  }
  // The counter wraps the store only after the writer is done, so creation costs are not counted.
  auto counting = std::make_shared<CountingStore>(s.store);
  Nuvra r = reopen(counting);
  EXPECT_EQ(read(dataset(r, "d7"), "a7"), (std::vector<int32_t>{7, 7, 7, 7}));
  // The baseline is taken after opening and reading, so only the flush's requests are measured.
  const uint64_t before = counting->calls.load();
  ASSERT_TRUE(r.flush());
  // Exactly one request, however many datasets the store holds.
  EXPECT_EQ(counting->calls.load() - before, 1u);
}

}  // namespace
