// The contract every ObjectStore implementation passes: a TEST_P suite over
// store kinds. A test file instantiates it with its own kinds:
//
//   INSTANTIATE_TEST_SUITE_P(Mine, StoreContract, ::testing::Values(StoreKind{"Mine", make_mine}),
//                            StoreKindName{});
//
// `make` returns a fresh, empty store for one test, or sets `skip` to say why
// the kind cannot run here (a server not installed), or returns nothing after
// reporting a failure (a server that would not start): the test then fails
// without running.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/src/object_store.hpp"

namespace platform::testing {

namespace contract {
namespace os = platform::object_store;
using os::ObjectPath;
using platform::Bytes;

inline ObjectPath P(std::string_view s) {
  auto p = ObjectPath::parse(s);
  EXPECT_TRUE(p.has_value()) << s;
  return p ? *p : ObjectPath();
}

inline Bytes B(std::string_view s) { return Bytes::copy_from(s); }

inline std::span<const uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::string> locations(const std::vector<os::ObjectMeta>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.location.as_string());
  return out;
}

inline std::vector<std::string> strings(const std::vector<ObjectPath>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.as_string());
  return out;
}
}  // namespace contract

// One store for one test; anything it holds (a directory, a bucket) goes
// with it.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual std::shared_ptr<platform::object_store::ObjectStore> store() = 0;
  // Debris a finished test must not leave (temporary files, open uploads).
  virtual std::vector<std::string> leftovers() { return {}; }
};

// A store made before the test, for kinds with nothing else to check.
class FixedStoreUnderTest final : public StoreUnderTest {
 public:
  explicit FixedStoreUnderTest(std::shared_ptr<platform::object_store::ObjectStore> s) : store_(std::move(s)) {}
  std::shared_ptr<platform::object_store::ObjectStore> store() override { return store_; }

 private:
  std::shared_ptr<platform::object_store::ObjectStore> store_;
};

struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<StoreUnderTest>(std::string& skip)> make;
};

struct StoreKindName {
  std::string operator()(const ::testing::TestParamInfo<StoreKind>& info) const { return info.param.name; }
};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    std::string skip;
    under_ = GetParam().make(skip);
    if (!under_) {
      // A skip after a non-fatal failure does not stop the test body.
      if (HasFailure()) FAIL() << GetParam().name << ": no store to test";
      if (skip.empty()) FAIL() << GetParam().name << ": no store and no reason given";
      GTEST_SKIP() << skip;
    }
    store = under_->store();
    ASSERT_TRUE(store);
  }
  void TearDown() override {
    if (under_) {
      EXPECT_TRUE(under_->leftovers().empty());
    }
  }

  void put(std::string_view path, std::string_view data) {
    auto r = store->put(contract::P(path), contract::B(data));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().to_string();
  }
  std::string get(std::string_view path) {
    auto r = store->get(contract::P(path));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? std::string(r->view()) : std::string();
  }

  std::unique_ptr<StoreUnderTest> under_;
  std::shared_ptr<platform::object_store::ObjectStore> store;
};

namespace contract {

TEST_P(StoreContract, PutGetHeadOverwrite) {
  put("a/b/c.tq", "hello world");
  EXPECT_EQ(get("a/b/c.tq"), "hello world");
  auto h = store->head(P("a/b/c.tq"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size, 11u);
  EXPECT_EQ(h->location, P("a/b/c.tq"));
  put("a/b/c.tq", "bye");
  EXPECT_EQ(get("a/b/c.tq"), "bye");
  put("empty", "");
  EXPECT_EQ(get("empty"), "");
  EXPECT_EQ(store->head(P("empty"))->size, 0u);
}

TEST_P(StoreContract, GetRange) {
  put("obj", "0123456789");
  auto r = store->get_range(P("obj"), 2, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->view(), "234");
  EXPECT_EQ(store->get_range(P("obj"), 0, 10)->view(), "0123456789");
  EXPECT_EQ(store->get_range(P("obj"), 10, 10)->size(), 0u);
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{5, 11}, {11, 12}, {6, 5}, {0, UINT64_MAX}}) {
    auto bad = store->get_range(P("obj"), s, e);
    ASSERT_FALSE(bad.has_value()) << s << ".." << e;
    EXPECT_EQ(bad.error().kind(), os::ObjectStoreError::Kind::InvalidRange);
  }
  auto missing = store->get_range(P("nope"), 0, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_P(StoreContract, NotFoundIsDistinct) {
  for (auto path : {"missing", "a/missing", "obj/below"}) {
    auto h = store->head(P(path));
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().is_not_found()) << h.error().to_string();
    EXPECT_TRUE(h.error().to_string().starts_with("object not found: ")) << h.error().to_string();
    EXPECT_TRUE(h.error().to_string().ends_with(path)) << h.error().to_string();
    EXPECT_TRUE(store->get(P(path)).error().is_not_found());
  }
  put("dir/x", "1");
  // A "directory" is no object.
  EXPECT_TRUE(store->head(P("dir")).error().is_not_found());
  // Naming no object at all is a different error.
  auto root = store->head(ObjectPath());
  ASSERT_FALSE(root.has_value());
  EXPECT_FALSE(root.error().is_not_found());
  EXPECT_FALSE(store->put(ObjectPath(), B("x")).has_value());
}

TEST_P(StoreContract, Delete) {
  put("a/x", "1");
  ASSERT_TRUE(store->delete_object(P("a/x")).has_value());
  EXPECT_TRUE(store->head(P("a/x")).error().is_not_found());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(store->delete_object(P("a/x")).has_value());
  EXPECT_TRUE(store->delete_object(P("never/was")).has_value());
}

TEST_P(StoreContract, ListingsAreSortedAndRelative) {
  for (auto p : {"b/d/e", "bc", "a", "b/c", "b/d/f/g"}) put(p, p);

  auto all = store->list(ObjectPath());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(locations(*all), (std::vector<std::string>{"a", "b/c", "b/d/e", "b/d/f/g", "bc"}));
  EXPECT_EQ((*all)[1].size, 3u);

  // A prefix matches whole segments: "b" does not take in "bc".
  EXPECT_EQ(locations(*store->list(P("b"))),
            (std::vector<std::string>{"b/c", "b/d/e", "b/d/f/g"}));
  EXPECT_EQ(locations(*store->list(P("b/d/f"))), (std::vector<std::string>{"b/d/f/g"}));
  EXPECT_TRUE(store->list(P("zzz"))->empty());
  EXPECT_TRUE(store->list(P("a"))->empty());

  auto top = store->list_with_delimiter(ObjectPath());
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(locations(top->objects), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(strings(top->common_prefixes), (std::vector<std::string>{"b"}));

  auto b = store->list_with_delimiter(P("b"));
  EXPECT_EQ(locations(b->objects), (std::vector<std::string>{"b/c"}));
  EXPECT_EQ(strings(b->common_prefixes), (std::vector<std::string>{"b/d"}));

  auto none = store->list_with_delimiter(P("zzz"));
  EXPECT_TRUE(none->objects.empty() && none->common_prefixes.empty());
}

TEST_P(StoreContract, MultipartInSmallParts) {
  // Capacity 4 with 3 parts in flight: many parts, uploaded concurrently.
  std::string expect;
  {
    os::BufWriter w(store, P("m/obj"), 4, 3);
    for (std::string_view piece : {"ab", "cdefghij", "", "k", "lmnopqrstuvwxyz0123456789"}) {
      auto n = w.write(S(piece));
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, piece.size());
      expect += piece;
    }
    // Nothing visible before completion.
    EXPECT_TRUE(store->head(P("m/obj")).error().is_not_found());
    ASSERT_TRUE(w.complete().has_value());
    EXPECT_FALSE(w.write(S("more")).has_value());
    EXPECT_FALSE(w.complete().has_value());
  }
  EXPECT_EQ(get("m/obj"), expect);
}

TEST_P(StoreContract, MultipartSmallAndEmptyAndOverwrite) {
  {
    os::BufWriter w(store, P("small"));
    ASSERT_TRUE(w.write(S("tiny")).has_value());
    ASSERT_TRUE(w.complete().has_value());
  }
  EXPECT_EQ(get("small"), "tiny");
  {
    os::BufWriter w(store, P("small"), 2, 1);
    ASSERT_TRUE(w.write(S("replaced")).has_value());
    ASSERT_TRUE(w.complete().has_value());
  }
  EXPECT_EQ(get("small"), "replaced");
  {
    os::BufWriter w(store, P("empty"));
    ASSERT_TRUE(w.complete().has_value());
  }
  EXPECT_EQ(get("empty"), "");
}

TEST_P(StoreContract, MultipartDefaultBufferLarge) {
  // Larger than two default buffers: two full parts and a tail part.
  std::vector<uint8_t> data(2 * os::BufWriter::kDefaultCapacity + 12345);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  {
    os::BufWriter w(store, P("big"));
    std::span<const uint8_t> rest(data);
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 1048576 + 3);
      ASSERT_TRUE(w.write(rest.first(n)).has_value());
      rest = rest.subspan(n);
    }
    ASSERT_TRUE(w.complete().has_value());
  }
  auto got = store->get(P("big"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got->begin(), got->end()));
}

TEST_P(StoreContract, AbortedOrAbandonedUploadLeavesNothing) {
  put("keep", "old");
  {
    os::BufWriter w(store, P("keep"), 4, 2);
    ASSERT_TRUE(w.write(S("0123456789abcdef")).has_value());
    ASSERT_TRUE(w.abort().has_value());
    EXPECT_FALSE(w.write(S("x")).has_value());
    EXPECT_FALSE(w.complete().has_value());
  }
  {
    // Writer destroyed mid-upload, as in a crash of the uploading task.
    os::BufWriter w(store, P("keep"), 4, 2);
    ASSERT_TRUE(w.write(S("0123456789abcdef")).has_value());
  }
  {
    os::BufWriter w(store, P("fresh/obj"), 4, 2);
    ASSERT_TRUE(w.write(S("0123456789")).has_value());
  }
  EXPECT_EQ(get("keep"), "old");
  EXPECT_TRUE(store->head(P("fresh/obj")).error().is_not_found());
  EXPECT_EQ(locations(*store->list(ObjectPath())), (std::vector<std::string>{"keep"}));
}

TEST_P(StoreContract, OddNamesStayInsideTheRoot) {
  // Names a careless URL or file-path encoding would turn into other places.
  std::vector<std::string> names = {"sp ace/x", "q?x=1", "h#frag", "pct%2e%2e/x", "plus+and&amp;",
                                    "\xc3\xbc/\xc3\xb1", "..x/.y", "a/...", "back\\slash", "~t!l*d'e(s)"};
  for (const auto& n : names) put(n, n);
  for (const auto& n : names) EXPECT_EQ(get(n), n);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  auto all = store->list(ObjectPath());
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(locations(*all), sorted);
  auto pct = store->list(P("pct%2e%2e"));
  ASSERT_TRUE(pct.has_value());
  EXPECT_EQ(locations(*pct), (std::vector<std::string>{"pct%2e%2e/x"}));
  // Paths that would climb out of the root never become paths.
  for (auto bad : {"../x", "a/../../x", "a/./b", "/../x", "a/.."}) {
    EXPECT_FALSE(ObjectPath::parse(bad).has_value()) << bad;
  }
}

}  // namespace contract
}  // namespace platform::testing
