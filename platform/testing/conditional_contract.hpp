// The contract of conditional writes and versioned reads, for stores that
// give versions: a TEST_P suite over the store kinds of store_contract.hpp.
// A test file instantiates it with its own kinds:
//
//   INSTANTIATE_TEST_SUITE_P(Mine, ConditionalContract, ::testing::Values(StoreKind{"Mine", make_mine}),
//                            StoreKindName{});
//
// Each competing write is made between the two steps of the one it competes
// with (a multipart upload started and its completion), never by timing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/src/object_store.hpp"
#include "platform/testing/store_contract.hpp"

namespace platform::testing {

namespace contract {

// `r` failed as a refused condition on `path`: the object was there
// (`wanted_absent`) or was not the version named.
template <class T>
void expect_conflict(const os::Result<T>& r, std::string_view path, bool wanted_absent) {
  ASSERT_FALSE(r.has_value()) << "the write went through";
  EXPECT_EQ(r.error().kind(), os::ObjectStoreError::Kind::Conflict) << r.error().to_string();
  EXPECT_EQ(r.error().error_kind(), os::ErrorKind::AlreadyExists);
  const std::string& m = r.error().message();
  EXPECT_TRUE(m.starts_with(wanted_absent ? "object already exists: " : "object changed since it was read: ")) << m;
  EXPECT_TRUE(m.ends_with(path)) << m;
}

}  // namespace contract

class ConditionalContract : public StoreContract {
 protected:
  // The version a conditional write returned; never empty for these stores.
  std::string written(const platform::object_store::Result<std::string>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r) return {};
    EXPECT_FALSE(r->empty());
    return *r;
  }
  std::string version(std::string_view path) {
    auto v = store->version_of(contract::P(path));
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    return v ? *v : std::string();
  }
  // A multipart upload of `data` in one part under `cond`, started; the
  // caller completes it.
  std::unique_ptr<platform::object_store::MultipartUpload> start(std::string_view path, std::string_view data,
                                                                 const platform::object_store::Precondition& cond) {
    auto up = store->put_multipart_if(contract::P(path), cond);
    EXPECT_TRUE(up.has_value()) << up.error().to_string();
    if (!up) return nullptr;
    auto part = (*up)->put_part(0, 0, contract::B(data));
    EXPECT_TRUE(part.has_value()) << part.error().to_string();
    return std::move(*up);
  }
};

namespace contract {

using os::Precondition;

TEST_P(ConditionalContract, CreateOnlyTwice) {
  const std::string v1 = written(store->put_if(P("a/obj"), B("first"), Precondition::absent()));
  expect_conflict(store->put_if(P("a/obj"), B("second"), Precondition::absent()), "a/obj", true);
  EXPECT_EQ(get("a/obj"), "first");
  EXPECT_EQ(version("a/obj"), v1);
}

TEST_P(ConditionalContract, ReplaceOnlyTheVersionNamed) {
  const std::string v1 = written(store->put_if(P("obj"), B("one"), Precondition::absent()));
  const std::string v2 = written(store->put_if(P("obj"), B("two"), Precondition::matches(v1)));
  EXPECT_NE(v2, v1);
  EXPECT_EQ(get("obj"), "two");
  EXPECT_EQ(version("obj"), v2);

  expect_conflict(store->put_if(P("obj"), B("three"), Precondition::matches(v1)), "obj", false);
  EXPECT_EQ(get("obj"), "two");
  EXPECT_EQ(version("obj"), v2);

  // A plain put makes a new version as well.
  put("obj", "plain");
  EXPECT_NE(version("obj"), v2);
  expect_conflict(store->put_if(P("obj"), B("four"), Precondition::matches(v2)), "obj", false);
  EXPECT_EQ(get("obj"), "plain");
}

TEST_P(ConditionalContract, ReplaceWhatIsGoneConflicts) {
  expect_conflict(store->put_if(P("never"), B("x"), Precondition::matches("1")), "never", false);
  expect_conflict(store->put_if(P("never"), B("x"), Precondition::matches("")), "never", false);
  EXPECT_TRUE(store->head(P("never")).error().is_not_found());

  const std::string v1 = written(store->put_if(P("gone"), B("x"), Precondition::none()));
  ASSERT_TRUE(store->delete_object(P("gone")).has_value());
  expect_conflict(store->put_if(P("gone"), B("y"), Precondition::matches(v1)), "gone", false);
  EXPECT_TRUE(store->head(P("gone")).error().is_not_found());
}

// The condition of an upload holds or fails when it completes.
TEST_P(ConditionalContract, MultipartChecksAtCompletion) {
  auto mine = start("m/obj", "mine", Precondition::absent());
  ASSERT_TRUE(mine);
  put("m/obj", "theirs");
  expect_conflict(mine->complete(1, 4), "m/obj", true);
  EXPECT_EQ(get("m/obj"), "theirs");

  const std::string v1 = version("m/obj");
  mine = start("m/obj", "mine", Precondition::matches(v1));
  ASSERT_TRUE(mine);
  const std::string v2 = written(store->put_if(P("m/obj"), B("again"), Precondition::matches(v1)));
  expect_conflict(mine->complete(1, 4), "m/obj", false);
  EXPECT_EQ(get("m/obj"), "again");

  mine = start("m/obj", "mine", Precondition::matches(v2));
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->complete(1, 4).has_value());
  EXPECT_EQ(get("m/obj"), "mine");
  EXPECT_NE(version("m/obj"), v2);
  EXPECT_EQ(mine->version(), version("m/obj")) << "the version the completion made";

  mine = start("m/new", "fresh", Precondition::absent());
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->complete(1, 5).has_value());
  EXPECT_EQ(get("m/new"), "fresh");
}

TEST_P(ConditionalContract, VersionedReadNamesWhatWasRead) {
  put("obj", "x");
  auto one = store->get_versioned(P("obj"));
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(one->data.view(), "x");
  EXPECT_FALSE(one->version.empty());
  EXPECT_EQ(one->version, version("obj"));

  put("obj", "y");
  auto two = store->get_versioned(P("obj"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->data.view(), "y");
  EXPECT_NE(two->version, one->version);
  EXPECT_EQ(two->version, version("obj"));
  written(store->put_if(P("obj"), B("z"), Precondition::matches(two->version)));

  EXPECT_TRUE(store->get_versioned(P("none")).error().is_not_found());
  EXPECT_TRUE(store->version_of(P("none")).error().is_not_found());
}

// Ranged reads and heads name the version version_of gives, from the same
// answer, and a rewrite changes it.
TEST_P(ConditionalContract, RangedReadAndHeadNameTheVersion) {
  put("r/obj", "0123456789");
  const std::string v1 = version("r/obj");
  auto part = store->get_range_versioned(P("r/obj"), 2, 6);
  ASSERT_TRUE(part.has_value()) << part.error().to_string();
  EXPECT_EQ(part->data.view(), "2345");
  EXPECT_FALSE(part->version.empty());
  EXPECT_EQ(part->version, v1);
  auto meta = store->head_versioned(P("r/obj"));
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->meta.size, 10u);
  EXPECT_EQ(meta->meta.location, P("r/obj"));
  EXPECT_EQ(meta->version, v1);

  // Same length, other bytes: still another version.
  put("r/obj", "abcdefghij");
  const std::string v2 = version("r/obj");
  EXPECT_NE(v2, v1);
  auto again = store->get_range_versioned(P("r/obj"), 2, 6);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->data.view(), "cdef");
  EXPECT_EQ(again->version, v2);
  EXPECT_EQ(store->head_versioned(P("r/obj")).value().version, v2);

  EXPECT_EQ(store->get_range_versioned(P("r/obj"), 4, 11).error().kind(), os::ObjectStoreError::Kind::InvalidRange);
  EXPECT_TRUE(store->get_range_versioned(P("r/none"), 0, 1).error().is_not_found());
  EXPECT_TRUE(store->head_versioned(P("r/none")).error().is_not_found());
}

}  // namespace contract

}  // namespace platform::testing
