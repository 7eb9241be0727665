/*
 * Tests the object store layer: ObjectPath parsing and helpers, the shared StoreContract suite on
 * local, in-memory and prefixed local stores, local-only behaviour, fault injection, publishing a
 * caller's file, and BufWriter uploads fed from a file descriptor. Local stores live in a TempDir,
 * and most tests end by asking temp_files for leftover upload files, to show that a failed or
 * finished write left nothing half-written. FaultInjectingStore wraps a real store, counts calls
 * per Operation and fails chosen calls. Tests then compare what the wrapper reported with the
 * inner store, which they read directly.
 */
#include "platform/testing/temp_dir.hpp"
#include "platform/src/object_store.hpp"
#include "platform/testing/store_contract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace os = platform::object_store;
namespace fs = std::filesystem;
using os::ObjectPath;
using platform::Bytes;

namespace {

// Records a test failure when parsing refuses the text, then returns the root path so the test can
// go on.
ObjectPath P(std::string_view s) {
  auto p = ObjectPath::parse(s);
  EXPECT_TRUE(p.has_value()) << s;
  return p ? *p : ObjectPath();
}

Bytes B(std::string_view s) { return Bytes::copy_from(s); }

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Listings are reduced to strings in the store's own order, so whole results compare with one
// EXPECT_EQ.
std::vector<std::string> locations(const std::vector<os::ObjectMeta>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.location.as_string());
  return out;
}

std::vector<std::string> strings(const std::vector<ObjectPath>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.as_string());
  return out;
}

// A fresh directory removed at the end of the test.
using platform::testing::TempDir;

// Every temporary upload file left anywhere below `dir`.
std::vector<std::string> temp_files(const fs::path& dir) {
  // Matches only on the file name's prefix, so a temp file in any subdirectory counts. The
  // directory must exist, because the throwing iterator constructor is used.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().native().starts_with(os::LocalFileSystem::kTempPrefix)) {
      out.push_back(e.path().native());
    }
  }
  return out;
}

// ---------------------------------------------------------------- paths

struct PathCase {
  // Used as the gtest instance name, so each must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::string text;
  bool ok;
  std::string normal;  // the parsed form when ok
};

class PathParse : public ::testing::TestWithParam<PathCase> {};

// A refused path must carry the InvalidPath kind and a text starting "invalid object path"; the
// ASSERT message shows either the parsed form or the error.
TEST_P(PathParse, ParsesOrRefuses) {
  const auto& c = GetParam();
  auto p = ObjectPath::parse(c.text);
  ASSERT_EQ(p.has_value(), c.ok) << (p ? p->as_string() : p.error().to_string());
  if (c.ok) {
    EXPECT_EQ(p->as_string(), c.normal);
  } else {
    EXPECT_EQ(p.error().kind(), os::ObjectStoreError::Kind::InvalidPath);
    EXPECT_TRUE(p.error().to_string().starts_with("invalid object path")) << p.error().to_string();
  }
}

// One slash is stripped at each end, and "" or "/" is the root. "a//" and "//a" still hold an
// empty segment and are refused, as are "." and ".." segments and a NUL byte. Names that merely
// contain dots are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, PathParse,
    ::testing::Values(PathCase{"single", "a", true, "a"},
                      PathCase{"nested", "a/b/c.tq", true, "a/b/c.tq"},
                      PathCase{"leading_trailing_slash", "/a/b/", true, "a/b"},
                      PathCase{"root_empty", "", true, ""},
                      PathCase{"root_slash", "/", true, ""},
                      PathCase{"three_dots", "a/.../b", true, "a/.../b"},
                      PathCase{"hidden_name", ".hidden/x", true, ".hidden/x"},
                      PathCase{"space_and_utf8", "a b/\xc3\xa9", true, "a b/\xc3\xa9"},
                      PathCase{"empty_middle", "a//b", false, ""},
                      PathCase{"empty_after_strip", "a//", false, ""},
                      PathCase{"double_leading", "//a", false, ""},
                      PathCase{"dot", ".", false, ""},
                      PathCase{"dotdot", "..", false, ""},
                      PathCase{"dot_middle", "a/./b", false, ""},
                      PathCase{"dotdot_middle", "a/../b", false, ""},
                      PathCase{"dotdot_escape", "../etc/passwd", false, ""},
                      PathCase{"nul", std::string("a\0b", 3), false, ""}),
    [](const auto& info) { return info.param.name; });

// starts_with compares whole segments, so "a/bc" does not start with "a/b". The root is a prefix
// of every path and is the identity for join. strip_prefix returns nullopt when the argument is
// not a segment prefix.
TEST(ObjectPathTest, Helpers) {
  auto p = P("a/b/c");
  EXPECT_EQ(p.segments(), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(p.filename(), "c");
  EXPECT_EQ(p.parent(), P("a/b"));
  EXPECT_EQ(P("a").parent(), ObjectPath());
  EXPECT_EQ(P("a").join(P("b/c")), p);
  EXPECT_EQ(ObjectPath().join(p), p);
  EXPECT_EQ(p.join(ObjectPath()), p);
  EXPECT_TRUE(p.starts_with(P("a/b")));
  EXPECT_TRUE(p.starts_with(ObjectPath()));
  EXPECT_TRUE(p.starts_with(p));
  EXPECT_FALSE(P("a/bc").starts_with(P("a/b")));
  EXPECT_EQ(p.strip_prefix(P("a")), P("b/c"));
  EXPECT_EQ(p.strip_prefix(p), ObjectPath());
  EXPECT_EQ(P("a/bc").strip_prefix(P("a/b")), std::nullopt);
  EXPECT_TRUE(ObjectPath().segments().empty());
}

// ---------------------------------------------------------------- every store

struct LocalKind final : platform::testing::StoreUnderTest {
  // Each kind owns its TempDir, so the store's files live as long as this object and go with it.
  TempDir dir;
  std::shared_ptr<os::ObjectStore> store() override {
    auto s = os::LocalFileSystem::open(dir.path());
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  // Stray upload files under the store's directory are reported as leftovers.
  std::vector<std::string> leftovers() override { return temp_files(dir.path()); }
};

// Overrides only store(); each call makes a separate, empty in-memory store.
struct MemoryKind final : platform::testing::StoreUnderTest {
  std::shared_ptr<os::ObjectStore> store() override { return os::InMemory::create(); }
};

// A local store seen through a prefix wrapper, with an object outside the
// prefix that must stay invisible.
struct PrefixedLocalKind final : platform::testing::StoreUnderTest {
  TempDir dir;
  std::shared_ptr<os::ObjectStore> store() override {
    auto inner = os::LocalFileSystem::open(dir.path());
    EXPECT_TRUE(inner.has_value());
    EXPECT_TRUE((*inner)->put(P("outside"), B("x")).has_value());
    // "pre/fixbad" shares the prefix's characters but not its last segment, so it must stay
    // invisible too.
    EXPECT_TRUE((*inner)->put(P("pre/fixbad"), B("x")).has_value());
    return std::make_shared<os::PrefixStore>(*inner, P("pre/fix"));
  }
  std::vector<std::string> leftovers() override { return temp_files(dir.path()); }
};

// The factory ignores the skip-reason argument and always returns a fresh K, so these kinds are
// never skipped.
template <class K>
platform::testing::StoreKind kind(std::string name) {
  return {std::move(name), [](std::string&) { return std::make_unique<K>(); }};
}

using platform::testing::StoreContract;
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         ::testing::Values(kind<LocalKind>("Local"), kind<MemoryKind>("InMemory"),
                                           kind<PrefixedLocalKind>("PrefixedLocal")),
                         platform::testing::StoreKindName{});

// ---------------------------------------------------------------- local only

TEST(LocalFileSystemTest, RootMustExist) {
  TempDir dir;
  // A missing root is NotFound; a root that is a regular file fails with some other error.
  auto missing = os::LocalFileSystem::open(dir.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  std::ofstream(dir.path() / "file") << "x";
  auto file = os::LocalFileSystem::open(dir.path() / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(file.error().is_not_found());
  // The root is canonical.
  fs::create_directory(dir.path() / "sub");
  // "sub/../sub" resolves to the same directory, and root() reports its canonical form.
  auto s = os::LocalFileSystem::open(dir.path() / "sub" / ".." / "sub");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->root(), fs::canonical(dir.path() / "sub"));
}

TEST(LocalFileSystemTest, ObjectsAreFilesAndTempFilesStayHidden) {
  TempDir dir;
  auto store = *os::LocalFileSystem::open(dir.path());
  ASSERT_TRUE(store->put(P("arr/data.tq"), B("abc")).has_value());
  // Objects are plain files under the root, at their path.
  std::ifstream f(dir.path() / "arr" / "data.tq");
  std::string content;
  // Reading one whitespace-free word is enough for "abc".
  f >> content;
  EXPECT_EQ(content, "abc");

  // Stray temporary files (say, of a crashed process) are never listed.
  std::string tmp = std::string(os::LocalFileSystem::kTempPrefix) + "123";
  std::ofstream(dir.path() / tmp) << "junk";
  std::ofstream(dir.path() / "arr" / tmp) << "junk";
  // Empty directories yield neither objects nor common prefixes, so "arr" is the only prefix
  // listed.
  fs::create_directories(dir.path() / "emptydir" / "deeper");
  EXPECT_EQ(locations(*store->list(ObjectPath())), (std::vector<std::string>{"arr/data.tq"}));
  auto top = store->list_with_delimiter(ObjectPath());
  EXPECT_TRUE(top->objects.empty());
  EXPECT_EQ(strings(top->common_prefixes), (std::vector<std::string>{"arr"}));
  EXPECT_EQ(locations(store->list_with_delimiter(P("arr"))->objects),
            (std::vector<std::string>{"arr/data.tq"}));
  // And cannot be named.
  auto reserved = store->get(P(tmp));
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().kind(), os::ObjectStoreError::Kind::InvalidPath);
  EXPECT_FALSE(store->put(P("arr/" + tmp), B("x")).has_value());
}

// Putting "d" over a directory fails with Io, and putting "d/x/y" under the file "d/x" fails too.
// Neither may leave an upload file or change the listing.
TEST(LocalFileSystemTest, PutOverADirectoryFailsCleanly) {
  TempDir dir;
  auto store = *os::LocalFileSystem::open(dir.path());
  ASSERT_TRUE(store->put(P("d/x"), B("1")).has_value());
  auto r = store->put(P("d"), B("2"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), os::ObjectStoreError::Kind::Io);
  // A file in the way of a parent directory.
  EXPECT_FALSE(store->put(P("d/x/y"), B("3")).has_value());
  EXPECT_TRUE(temp_files(dir.path()).empty());
  EXPECT_EQ(locations(*store->list(ObjectPath())), (std::vector<std::string>{"d/x"}));
}

// ---------------------------------------------------------------- faults

class FaultTest : public ::testing::TestWithParam<os::Operation> {
 protected:
  // The object is written through the local store before the wrapper exists, so the wrapper's
  // counts start at zero.
  void SetUp() override {
    local = *os::LocalFileSystem::open(dir.path());
    ASSERT_TRUE(local->put(P("a/obj"), B("original")).has_value());
    faulty = std::make_shared<os::FaultInjectingStore>(local);
  }
  TempDir dir;
  std::shared_ptr<os::LocalFileSystem> local;
  std::shared_ptr<os::FaultInjectingStore> faulty;
};

// Runs one use of `op` through `store`; returns the first error it met.
std::optional<os::ObjectStoreError> exercise(os::Operation op,
                                             const std::shared_ptr<os::ObjectStore>& store) {
  using O = os::Operation;
  // Turns any result with an error into that error or nullopt, so each operation's result type may
  // differ.
  auto first_error = [](auto&& r) -> std::optional<os::ObjectStoreError> {
    if (r) return std::nullopt;
    return r.error();
  };
  switch (op) {
    case O::Get: return first_error(store->get(P("a/obj")));
    case O::GetRange: return first_error(store->get_range(P("a/obj"), 0, 3));
    case O::Head: return first_error(store->head(P("a/obj")));
    case O::Put: return first_error(store->put(P("a/obj"), B("replaced")));
    case O::Delete: return first_error(store->delete_object(P("a/obj")));
    case O::List: return first_error(store->list(P("a")));
    case O::ListWithDelimiter: return first_error(store->list_with_delimiter(P("a")));
    // The four multipart operations share one BufWriter run. A failed write returns at once;
    // otherwise AbortMultipart calls abort and the others call complete.
    case O::PutMultipart:
    case O::PutPart:
    case O::CompleteMultipart:
    case O::AbortMultipart: {
      os::BufWriter w(store, P("a/obj"), 4, 2);
      auto r = w.write(S("replaced-by-parts"));
      if (!r) return r.error();
      if (op == O::AbortMultipart) return first_error(w.abort());
      return first_error(w.complete());
    }
  }
  // Values not handled by the switch report no error.
  return std::nullopt;
}

TEST_P(FaultTest, InjectedErrorSurfacesAndLeavesNoPartialObject) {
  os::Operation op = GetParam();
  // Only the first call of this operation is made to fail.
  faulty->fail_on(op, 1);
  auto e = exercise(op, faulty);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind(), os::ObjectStoreError::Kind::Injected);
  EXPECT_EQ(e->to_string(), "injected fault: " + std::string(os::operation_name(op)) + " call 1");
  EXPECT_FALSE(e->is_not_found());
  // Other parts may already be on their way when the first one fails.
  if (op == os::Operation::PutPart) {
    EXPECT_GE(faulty->calls(op), 1u);
  } else {
    EXPECT_EQ(faulty->calls(op), 1u);
  }
  // The stored object is untouched and no temporary file is left.
  EXPECT_EQ(local->get(P("a/obj"))->view(), "original");
  EXPECT_EQ(locations(*local->list(ObjectPath())), (std::vector<std::string>{"a/obj"}));
  EXPECT_TRUE(temp_files(dir.path()).empty());
  // Without the fault the same use works.
  faulty->clear_faults();
  EXPECT_FALSE(exercise(op, faulty).has_value());
}

// Each listed Operation must honour an injected fault; operation_name supplies the instance names.
INSTANTIATE_TEST_SUITE_P(
    EveryOperation, FaultTest,
    ::testing::Values(os::Operation::Get, os::Operation::GetRange, os::Operation::Head,
                      os::Operation::Put, os::Operation::PutMultipart, os::Operation::PutPart,
                      os::Operation::CompleteMultipart, os::Operation::AbortMultipart,
                      os::Operation::Delete, os::Operation::List,
                      os::Operation::ListWithDelimiter),
    [](const auto& info) { return std::string(os::operation_name(info.param)); });

// fail_on(op, n) fails only the n-th call of that operation. Get calls 1, 2 and 4 succeed and call
// 3 fails. Failed calls still count, and head and put keep their own counts.
TEST(FaultInjectingStoreTest, CountsEachOperationOnItsOwn) {
  auto mem = os::InMemory::create();
  os::FaultInjectingStore store(mem);
  ASSERT_TRUE(store.put(P("x"), B("1")).has_value());
  store.fail_on(os::Operation::Get, 3);
  EXPECT_TRUE(store.head(P("x")).has_value());
  EXPECT_TRUE(store.get(P("x")).has_value());
  EXPECT_TRUE(store.get(P("x")).has_value());
  auto third = store.get(P("x"));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().to_string(), "injected fault: get call 3");
  EXPECT_TRUE(store.get(P("x")).has_value());
  EXPECT_EQ(store.calls(os::Operation::Get), 4u);
  EXPECT_EQ(store.calls(os::Operation::Head), 1u);
  EXPECT_EQ(store.calls(os::Operation::Put), 1u);

  store.reset_counts();
  // After reset_counts, fail_from(Head, 2) fails head call 2 and every later one, here calls 2 and
  // 3.
  store.fail_from(os::Operation::Head, 2);
  EXPECT_TRUE(store.head(P("x")).has_value());
  EXPECT_FALSE(store.head(P("x")).has_value());
  EXPECT_FALSE(store.head(P("x")).has_value());
}

TEST(FaultInjectingStoreTest, PartFailureMidUploadAbortsIt) {
  TempDir dir;
  auto local = *os::LocalFileSystem::open(dir.path());
  auto faulty = std::make_shared<os::FaultInjectingStore>(local);
  faulty->fail_on(os::Operation::PutPart, 3);
  // The 20 bytes span several parts, and the third part fails while write is still running. The
  // error comes back from write itself.
  os::BufWriter w(faulty, P("obj"), 4, 1);
  auto r = w.write(S("0123456789abcdefghij"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "injected fault: put_part call 3");
  // The writer stays failed with the same error.
  EXPECT_EQ(w.complete().error().to_string(), "injected fault: put_part call 3");
  // The upload is aborted, so neither an object nor a temp file remains.
  EXPECT_TRUE(local->head(P("obj")).error().is_not_found());
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

}  // namespace

namespace {

// ------------------------------------------------------------ files as objects

// A file holding `data`: unnamed (O_TMPFILE) in `dir`, or named `dir`/named.
int file_with(const fs::path& dir, std::string_view data, bool unnamed) {
  // O_TMPFILE opens an unnamed file in dir that vanishes on close unless linked; otherwise the
  // file "named" is created in dir. The data goes in at offset 0.
  int fd = unnamed ? ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666)
                   : ::open((dir / "named").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  return fd;
}

struct PutFileCase {
  std::string name;
  bool unnamed;
  int64_t len_change;  // the length given against the file's
  // Whether put_file is expected to return true, meaning the file became the object.
  bool published;
  bool synced = false;  // synced by the caller before
};

class LocalPutFile : public ::testing::TestWithParam<PutFileCase> {};

// Only an unnamed file of exactly the given length becomes the object, in
// place of the old one; otherwise nothing changes and the caller uploads.
TEST_P(LocalPutFile, NamesTheFileOrDeclines) {
  const PutFileCase& c = GetParam();
  TempDir dir;
  auto local = *os::LocalFileSystem::open(dir.path());
  auto store = std::make_shared<os::PrefixStore>(local, P("pre"));
  ASSERT_TRUE(store->put(P("a/obj"), B("old")).has_value());
  // staging_dir tells the caller where to make its file. Through the prefix store it is the local
  // root's "pre/a", the directory the object lives in.
  const auto staging = store->staging_dir(P("a/obj"));
  ASSERT_TRUE(staging.has_value());
  EXPECT_EQ(*staging, local->root() / "pre" / "a");
  const std::string data = "new content";
  const int fd = file_with(*staging, data, c.unnamed);
  if (c.synced) { ASSERT_EQ(::fsync(fd), 0); }
  // A length off by one either way, or a named file, makes put_file return false and keeps the old
  // object. The call itself still succeeds.
  auto r = store->put_file(P("a/obj"), fd, data.size() + c.len_change, c.synced);
  ::close(fd);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, c.published);
  EXPECT_EQ(store->get(P("a/obj"))->view(), c.published ? data : "old");
  // Whether published or declined, no upload file may remain.
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalPutFile,
                         ::testing::Values(PutFileCase{"Unnamed", true, 0, true},
                                           PutFileCase{"UnnamedSynced", true, 0, true, true},
                                           PutFileCase{"ShorterLength", true, -1, false},
                                           PutFileCase{"LongerLength", true, 1, false},
                                           PutFileCase{"NamedFile", false, 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST(LocalPutFileTest, InjectedFailureChangesNothingAndRetryPublishes) {
  TempDir dir;
  auto local = *os::LocalFileSystem::open(dir.path());
  auto faulty = std::make_shared<os::FaultInjectingStore>(local);
  ASSERT_TRUE(faulty->put(P("obj"), B("old")).has_value());
  // A local store behind the wrapper offers a staging directory; an in-memory store offers none.
  EXPECT_TRUE(faulty->staging_dir(P("obj")).has_value());
  EXPECT_FALSE(os::InMemory::create()->staging_dir(P("obj")).has_value());
  const int fd = file_with(dir.path(), "fresh", true);
  // Put call 1 was the seeding put above, so call 2 is put_file's own publish: put_file counts as
  // a put.
  faulty->fail_on(os::Operation::Put, 2);
  auto r = faulty->put_file(P("obj"), fd, 5, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "injected fault: put call 2");
  EXPECT_EQ(local->get(P("obj"))->view(), "old");
  // The failed attempt left the descriptor usable, so the same unnamed file publishes on retry.
  auto again = faulty->put_file(P("obj"), fd, 5, false);
  ::close(fd);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(local->get(P("obj"))->view(), "fresh");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// ------------------------------------------------------------ writer from a file

struct WriteFileCase {
  std::string name;
  bool local;
  size_t buffered;  // bytes written before the file
  // Bytes taken from the file by write_file.
  size_t from_file;
  // Passed to BufWriter as its last argument.
  size_t in_flight;
};

class BufWriterFile : public ::testing::TestWithParam<WriteFileCase> {};

// A file handed over with write_file makes the same object, in the same
// parts, as its bytes handed over with write.
TEST_P(BufWriterFile, SameObjectAndPartsAsWrite) {
  const WriteFileCase& c = GetParam();
  TempDir dir;
  std::shared_ptr<os::ObjectStore> inner;
  if (c.local) {
    inner = *os::LocalFileSystem::open(dir.path());
  } else {
    inner = os::InMemory::create();
  }
  auto faulty = std::make_shared<os::FaultInjectingStore>(inner);
  // head, then body, then a 3-byte tail, all random bytes from a fixed seed so every run is the
  // same.
  std::string content(c.buffered + c.from_file + 3, '\0');
  std::mt19937 rng(7);
  for (char& ch : content) ch = static_cast<char>(rng());
  const std::string_view head = std::string_view(content).substr(0, c.buffered);
  const std::string_view body = std::string_view(content).substr(c.buffered, c.from_file);
  const std::string_view tail = std::string_view(content).substr(c.buffered + c.from_file);
  // The file's bytes lie 2 bytes in.
  const int fd = file_with(dir.path(), "xx" + std::string(body), true);

  auto upload = [&](const char* name, bool by_file) {
    // Counts are reset before each upload, so what is read after the first upload describes that
    // upload alone.
    faulty->reset_counts();
    os::BufWriter w(faulty, P(name), 8, c.in_flight);
    ASSERT_TRUE(w.write(S(head)).has_value());
    if (by_file) {
      ASSERT_TRUE(w.write_file(fd, 2, body.size()).has_value());
    } else {
      ASSERT_TRUE(w.write(S(body)).has_value());
    }
    ASSERT_TRUE(w.write(S(tail)).has_value());
    ASSERT_TRUE(w.complete().has_value());
  };
  upload("by_bytes", false);
  const uint64_t parts = faulty->calls(os::Operation::PutPart);
  const uint64_t puts = faulty->calls(os::Operation::Put);
  upload("by_file", true);
  ::close(fd);
  // Equal put_part and put counts show write_file cuts the object into the same requests as write.
  EXPECT_EQ(faulty->calls(os::Operation::PutPart), parts);
  EXPECT_EQ(faulty->calls(os::Operation::Put), puts);
  EXPECT_EQ(inner->get(P("by_file"))->view(), content);
  EXPECT_EQ(inner->get(P("by_bytes"))->view(), content);
  if (c.local) {
    EXPECT_TRUE(temp_files(dir.path()).empty());
  }
}

// Cases cover a file smaller than a part, whole parts, a file after buffered bytes, and one part
// in flight, on both local and in-memory stores.
INSTANTIATE_TEST_SUITE_P(Cases, BufWriterFile,
                         ::testing::Values(WriteFileCase{"LocalSmall", true, 0, 4, 3},
                                           WriteFileCase{"LocalWholeParts", true, 0, 40, 3},
                                           WriteFileCase{"LocalAfterBufferedBytes", true, 5, 29, 3},
                                           WriteFileCase{"LocalOnePartInFlight", true, 3, 21, 1},
                                           WriteFileCase{"MemoryWholeParts", false, 0, 40, 3},
                                           WriteFileCase{"MemoryAfterBufferedBytes", false, 5, 29, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(BufWriterFileTest, ShortFileOrFailedPartLeavesNoObject) {
  TempDir dir;
  auto local = *os::LocalFileSystem::open(dir.path());
  auto faulty = std::make_shared<os::FaultInjectingStore>(local);
  const int fd = file_with(dir.path(), std::string(20, 'a'), true);
  {
    // The file ends before the bytes asked for.
    os::BufWriter w(faulty, P("short"), 8, 3);
    // 30 bytes are asked of a 20-byte file.
    auto r = w.write_file(fd, 0, 30);
    // The error may come from write_file or only from complete; either is accepted.
    if (r) r = w.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), os::ObjectStoreError::Kind::Io);
  }
  {
    // A part taken from the file fails.
    faulty->reset_counts();
    faulty->fail_on(os::Operation::PutPart, 2);
    os::BufWriter w(faulty, P("failed"), 8, 3);
    auto r = w.write_file(fd, 0, 20);
    if (r) r = w.complete();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "injected fault: put_part call 2");
  }
  ::close(fd);
  // Neither writer left an object or a temp file.
  EXPECT_TRUE(local->head(P("short")).error().is_not_found());
  EXPECT_TRUE(local->head(P("failed")).error().is_not_found());
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// Each constructor fixes an ErrorKind and a text, and is_not_found and is_retryable must agree
// with that kind. error_kind() is coarser than kind(): an injected fault is Other here, though
// kind() reports Injected. Errno codes map by value: permission denied, file exists and timed out
// get their own kinds, and other codes become Other.
TEST(ObjectStoreErrorTest, EveryErrorCarriesAKindBesideItsText) {
  struct Case {
    os::ObjectStoreError e;
    os::ErrorKind kind;
    std::string text;
  } cases[] = {
      {os::ObjectStoreError::not_found("a/b"), os::ErrorKind::NotFound, "object not found: a/b"},
      {os::ObjectStoreError::invalid_path("a//b", "empty segment"), os::ErrorKind::Invalid,
       "invalid object path \"a//b\": empty segment"},
      {os::ObjectStoreError::invalid_range("r"), os::ErrorKind::Invalid, "r"},
      {os::ObjectStoreError::io("open", "/x", std::make_error_code(std::errc::permission_denied)),
       os::ErrorKind::PermissionDenied, "I/O error (open /x): Permission denied"},
      {os::ObjectStoreError::io("create", "/x", std::make_error_code(std::errc::file_exists)),
       os::ErrorKind::AlreadyExists, "I/O error (create /x): File exists"},
      {os::ObjectStoreError::io("read", "/x", std::make_error_code(std::errc::timed_out)), os::ErrorKind::Retryable,
       "I/O error (read /x): Connection timed out"},
      {os::ObjectStoreError::io("read", "/x", std::make_error_code(std::errc::io_error)), os::ErrorKind::Other,
       "I/O error (read /x): Input/output error"},
      {os::ObjectStoreError::injected("injected fault: get call 1"), os::ErrorKind::Other,
       "injected fault: get call 1"},
      {os::ObjectStoreError::network(os::ErrorKind::Retryable, "get a: HTTP 503", 503), os::ErrorKind::Retryable,
       "get a: HTTP 503"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.error_kind(), c.kind) << c.text;
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.is_not_found(), c.kind == os::ErrorKind::NotFound);
    EXPECT_EQ(c.e.is_retryable(), c.kind == os::ErrorKind::Retryable);
  }
  // The network error keeps its HTTP status; the not-found error has none.
  EXPECT_EQ(cases[8].e.http_status(), 503);
  EXPECT_EQ(cases[0].e.http_status(), std::nullopt);
  // Listed kinds of a real store: a missing object and a refused path.
  auto mem = os::InMemory::create();
  EXPECT_EQ(mem->get(P("nope")).error().error_kind(), os::ErrorKind::NotFound);
  EXPECT_EQ(mem->put(ObjectPath(), B("x")).error().error_kind(), os::ErrorKind::Invalid);
}

}  // namespace
