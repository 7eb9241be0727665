#include "platform/testing/temp_dir.hpp"
#include "platform/src/object_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace os = platform::object_store;
namespace fs = std::filesystem;
using os::ObjectPath;
using platform::Bytes;

namespace {

ObjectPath P(std::string_view s) {
  auto p = ObjectPath::parse(s);
  EXPECT_TRUE(p.has_value()) << s;
  return p ? *p : ObjectPath();
}

Bytes B(std::string_view s) { return Bytes::copy_from(s); }

std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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
  std::string name;
  std::string text;
  bool ok;
  std::string normal;  // the parsed form when ok
};

class PathParse : public ::testing::TestWithParam<PathCase> {};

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

struct LocalFactory {
  TempDir dir;
  std::shared_ptr<os::ObjectStore> make() {
    auto s = os::LocalFileSystem::open(dir.path());
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  std::vector<std::string> leftovers() { return temp_files(dir.path()); }
};

struct MemoryFactory {
  std::shared_ptr<os::ObjectStore> make() { return os::InMemory::create(); }
  std::vector<std::string> leftovers() { return {}; }
};

// A local store seen through a prefix wrapper, with an object outside the
// prefix that must stay invisible.
struct PrefixedLocalFactory {
  TempDir dir;
  std::shared_ptr<os::ObjectStore> make() {
    auto inner = os::LocalFileSystem::open(dir.path());
    EXPECT_TRUE(inner.has_value());
    EXPECT_TRUE((*inner)->put(P("outside"), B("x")).has_value());
    EXPECT_TRUE((*inner)->put(P("pre/fixbad"), B("x")).has_value());
    return std::make_shared<os::PrefixStore>(*inner, P("pre/fix"));
  }
  std::vector<std::string> leftovers() { return temp_files(dir.path()); }
};

template <class F>
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = factory.make(); }
  void TearDown() override { EXPECT_TRUE(factory.leftovers().empty()); }

  void put(std::string_view path, std::string_view data) {
    ASSERT_TRUE(store->put(P(path), B(data)).has_value()) << path;
  }
  std::string get(std::string_view path) {
    auto r = store->get(P(path));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? std::string(r->view()) : std::string();
  }

  F factory;
  std::shared_ptr<os::ObjectStore> store;
};

struct StoreNames {
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, LocalFactory>) return "Local";
    if (std::is_same_v<T, MemoryFactory>) return "InMemory";
    return "PrefixedLocal";
  }
};

using StoreTypes = ::testing::Types<LocalFactory, MemoryFactory, PrefixedLocalFactory>;
TYPED_TEST_SUITE(StoreTest, StoreTypes, StoreNames);

TYPED_TEST(StoreTest, PutGetHeadOverwrite) {
  this->put("a/b/c.tq", "hello world");
  EXPECT_EQ(this->get("a/b/c.tq"), "hello world");
  auto h = this->store->head(P("a/b/c.tq"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size, 11u);
  EXPECT_EQ(h->location, P("a/b/c.tq"));
  this->put("a/b/c.tq", "bye");
  EXPECT_EQ(this->get("a/b/c.tq"), "bye");
  this->put("empty", "");
  EXPECT_EQ(this->get("empty"), "");
  EXPECT_EQ(this->store->head(P("empty"))->size, 0u);
}

TYPED_TEST(StoreTest, GetRange) {
  this->put("obj", "0123456789");
  auto r = this->store->get_range(P("obj"), 2, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->view(), "234");
  EXPECT_EQ(this->store->get_range(P("obj"), 0, 10)->view(), "0123456789");
  EXPECT_EQ(this->store->get_range(P("obj"), 10, 10)->size(), 0u);
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{5, 11}, {11, 12}, {6, 5}, {0, UINT64_MAX}}) {
    auto bad = this->store->get_range(P("obj"), s, e);
    ASSERT_FALSE(bad.has_value()) << s << ".." << e;
    EXPECT_EQ(bad.error().kind(), os::ObjectStoreError::Kind::InvalidRange);
  }
  auto missing = this->store->get_range(P("nope"), 0, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TYPED_TEST(StoreTest, NotFoundIsDistinct) {
  for (auto path : {"missing", "a/missing", "obj/below"}) {
    auto h = this->store->head(P(path));
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().is_not_found()) << h.error().to_string();
    EXPECT_TRUE(h.error().to_string().starts_with("object not found: ")) << h.error().to_string();
    EXPECT_TRUE(h.error().to_string().ends_with(path)) << h.error().to_string();
    EXPECT_TRUE(this->store->get(P(path)).error().is_not_found());
  }
  this->put("dir/x", "1");
  // A "directory" is no object.
  EXPECT_TRUE(this->store->head(P("dir")).error().is_not_found());
  // Naming no object at all is a different error.
  auto root = this->store->head(ObjectPath());
  ASSERT_FALSE(root.has_value());
  EXPECT_FALSE(root.error().is_not_found());
  EXPECT_FALSE(this->store->put(ObjectPath(), B("x")).has_value());
}

TYPED_TEST(StoreTest, Delete) {
  this->put("a/x", "1");
  ASSERT_TRUE(this->store->delete_object(P("a/x")).has_value());
  EXPECT_TRUE(this->store->head(P("a/x")).error().is_not_found());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(this->store->delete_object(P("a/x")).has_value());
  EXPECT_TRUE(this->store->delete_object(P("never/was")).has_value());
}

TYPED_TEST(StoreTest, ListingsAreSortedAndRelative) {
  for (auto p : {"b/d/e", "bc", "a", "b/c", "b/d/f/g"}) this->put(p, p);

  auto all = this->store->list(ObjectPath());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(locations(*all), (std::vector<std::string>{"a", "b/c", "b/d/e", "b/d/f/g", "bc"}));
  EXPECT_EQ((*all)[1].size, 3u);

  // A prefix matches whole segments: "b" does not take in "bc".
  EXPECT_EQ(locations(*this->store->list(P("b"))),
            (std::vector<std::string>{"b/c", "b/d/e", "b/d/f/g"}));
  EXPECT_EQ(locations(*this->store->list(P("b/d/f"))), (std::vector<std::string>{"b/d/f/g"}));
  EXPECT_TRUE(this->store->list(P("zzz"))->empty());
  EXPECT_TRUE(this->store->list(P("a"))->empty());

  auto top = this->store->list_with_delimiter(ObjectPath());
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(locations(top->objects), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(strings(top->common_prefixes), (std::vector<std::string>{"b"}));

  auto b = this->store->list_with_delimiter(P("b"));
  EXPECT_EQ(locations(b->objects), (std::vector<std::string>{"b/c"}));
  EXPECT_EQ(strings(b->common_prefixes), (std::vector<std::string>{"b/d"}));

  auto none = this->store->list_with_delimiter(P("zzz"));
  EXPECT_TRUE(none->objects.empty() && none->common_prefixes.empty());
}

TYPED_TEST(StoreTest, MultipartInSmallParts) {
  // Capacity 4 with 3 parts in flight: many parts, uploaded concurrently.
  std::string expect;
  {
    os::BufWriter w(this->store, P("m/obj"), 4, 3);
    for (std::string_view piece : {"ab", "cdefghij", "", "k", "lmnopqrstuvwxyz0123456789"}) {
      auto n = w.write(S(piece));
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, piece.size());
      expect += piece;
    }
    // Nothing visible before completion.
    EXPECT_TRUE(this->store->head(P("m/obj")).error().is_not_found());
    ASSERT_TRUE(w.complete().has_value());
    EXPECT_FALSE(w.write(S("more")).has_value());
    EXPECT_FALSE(w.complete().has_value());
  }
  EXPECT_EQ(this->get("m/obj"), expect);
}

TYPED_TEST(StoreTest, MultipartSmallAndEmptyAndOverwrite) {
  {
    os::BufWriter w(this->store, P("small"));
    ASSERT_TRUE(w.write(S("tiny")).has_value());
    ASSERT_TRUE(w.complete().has_value());
  }
  EXPECT_EQ(this->get("small"), "tiny");
  {
    os::BufWriter w(this->store, P("small"), 2, 1);
    ASSERT_TRUE(w.write(S("replaced")).has_value());
    ASSERT_TRUE(w.complete().has_value());
  }
  EXPECT_EQ(this->get("small"), "replaced");
  {
    os::BufWriter w(this->store, P("empty"));
    ASSERT_TRUE(w.complete().has_value());
  }
  EXPECT_EQ(this->get("empty"), "");
}

TYPED_TEST(StoreTest, MultipartDefaultBufferLarge) {
  // Larger than two default buffers: two full parts and a tail part.
  std::vector<uint8_t> data(2 * os::BufWriter::kDefaultCapacity + 12345);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  {
    os::BufWriter w(this->store, P("big"));
    std::span<const uint8_t> rest(data);
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 1048576 + 3);
      ASSERT_TRUE(w.write(rest.first(n)).has_value());
      rest = rest.subspan(n);
    }
    ASSERT_TRUE(w.complete().has_value());
  }
  auto got = this->store->get(P("big"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got->begin(), got->end()));
}

TYPED_TEST(StoreTest, AbortedOrAbandonedUploadLeavesNothing) {
  this->put("keep", "old");
  {
    os::BufWriter w(this->store, P("keep"), 4, 2);
    ASSERT_TRUE(w.write(S("0123456789abcdef")).has_value());
    ASSERT_TRUE(w.abort().has_value());
    EXPECT_FALSE(w.write(S("x")).has_value());
    EXPECT_FALSE(w.complete().has_value());
  }
  {
    // Writer destroyed mid-upload, as in a crash of the uploading task.
    os::BufWriter w(this->store, P("keep"), 4, 2);
    ASSERT_TRUE(w.write(S("0123456789abcdef")).has_value());
  }
  {
    os::BufWriter w(this->store, P("fresh/obj"), 4, 2);
    ASSERT_TRUE(w.write(S("0123456789")).has_value());
  }
  EXPECT_EQ(this->get("keep"), "old");
  EXPECT_TRUE(this->store->head(P("fresh/obj")).error().is_not_found());
  EXPECT_EQ(locations(*this->store->list(ObjectPath())), (std::vector<std::string>{"keep"}));
}

// ---------------------------------------------------------------- local only

TEST(LocalFileSystemTest, RootMustExist) {
  TempDir dir;
  auto missing = os::LocalFileSystem::open(dir.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  std::ofstream(dir.path() / "file") << "x";
  auto file = os::LocalFileSystem::open(dir.path() / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(file.error().is_not_found());
  // The root is canonical.
  fs::create_directory(dir.path() / "sub");
  auto s = os::LocalFileSystem::open(dir.path() / "sub" / ".." / "sub");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->root(), fs::canonical(dir.path() / "sub"));
}

TEST(LocalFileSystemTest, ObjectsAreFilesAndTempFilesStayHidden) {
  TempDir dir;
  auto store = *os::LocalFileSystem::open(dir.path());
  ASSERT_TRUE(store->put(P("arr/data.tq"), B("abc")).has_value());
  std::ifstream f(dir.path() / "arr" / "data.tq");
  std::string content;
  f >> content;
  EXPECT_EQ(content, "abc");

  // Stray temporary files (say, of a crashed process) are never listed.
  std::string tmp = std::string(os::LocalFileSystem::kTempPrefix) + "123";
  std::ofstream(dir.path() / tmp) << "junk";
  std::ofstream(dir.path() / "arr" / tmp) << "junk";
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
  return std::nullopt;
}

TEST_P(FaultTest, InjectedErrorSurfacesAndLeavesNoPartialObject) {
  os::Operation op = GetParam();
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

INSTANTIATE_TEST_SUITE_P(
    EveryOperation, FaultTest,
    ::testing::Values(os::Operation::Get, os::Operation::GetRange, os::Operation::Head,
                      os::Operation::Put, os::Operation::PutMultipart, os::Operation::PutPart,
                      os::Operation::CompleteMultipart, os::Operation::AbortMultipart,
                      os::Operation::Delete, os::Operation::List,
                      os::Operation::ListWithDelimiter),
    [](const auto& info) { return std::string(os::operation_name(info.param)); });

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
  os::BufWriter w(faulty, P("obj"), 4, 1);
  auto r = w.write(S("0123456789abcdefghij"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "injected fault: put_part call 3");
  // The writer stays failed with the same error.
  EXPECT_EQ(w.complete().error().to_string(), "injected fault: put_part call 3");
  EXPECT_TRUE(local->head(P("obj")).error().is_not_found());
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

}  // namespace
