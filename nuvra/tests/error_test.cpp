/*
 * Tests the store's error type and its name rule. Each variant's formatted message and its variant
 * index are pinned. Errors from the array format layer and from the object store client convert
 * into the store's error and keep their own text. validate_name is run over accepted and refused
 * names, malformed UTF-8 and an embedded NUL among them, and each refusal must have kind
 * InvalidName and carry the name exactly as given.
 */
#include "nuvra/src/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

using nuvra::error::Error;

TEST(ErrorTest, MessagesOfEveryVariant) {
  EXPECT_EQ(Error::dataset_not_found("d1").fmt(), "dataset not found: d1");
  EXPECT_EQ(Error::dataset_exists("d1").fmt(), "dataset already exists: d1");
  EXPECT_EQ(Error::array_not_found("temp").fmt(), "array not found: temp");
  EXPECT_EQ(Error::array_exists("temp").fmt(), "array already exists: temp");
  EXPECT_EQ(Error::store_not_found().fmt(), "store not found at path");
  // "store not found at path" is exactly 23 characters, so nothing may follow the text.
  EXPECT_EQ(Error::store_not_found().fmt().size(), 23u);
  EXPECT_EQ(Error::invalid_name("a/b").fmt(),
            "invalid name 'a/b': must be non-empty, no '/', no '..', no leading '_'");
  // Only the context text appears; the error code's own message is not part of the output.
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::io_error), "incomplete frame").fmt(),
            "I/O error: incomplete frame");
  EXPECT_EQ(Error::meta("x").fmt(), "metadata error: x");
  EXPECT_EQ(Error::meta_encode("x").fmt(), "metadata encode error: x");
  EXPECT_EQ(Error::meta_decode("x").fmt(), "metadata decode error: x");
  EXPECT_EQ(Error::meta_lz4("x").fmt(), "metadata lz4 decompress error: x");
  EXPECT_EQ(Error::object_store("x").fmt(), "object store error: x");
}

// Variant positions are pinned. A variant inserted earlier would shift the indices checked here.
TEST(ErrorTest, VariantIndicesFollowTheFixedOrder) {
  EXPECT_EQ(Error::dataset_not_found("").index(), 0u);
  EXPECT_EQ(Error::store_not_found().index(), 4u);
  EXPECT_EQ(Error::invalid_name("").index(), 5u);
  // A format-layer error converts to the store's error at index 6, between invalid_name and the
  // metadata variants.
  EXPECT_EQ(Error(tessra::error::Error::codec("x")).index(), 6u);
  EXPECT_EQ(Error::meta_lz4("").index(), 11u);
  EXPECT_EQ(Error::object_store("").index(), 12u);
}

TEST(ErrorTest, FormatErrorIsWrappedWhole) {
  // The conversion is implicit. format_error() then gives back the inner error with its own kind.
  Error e = tessra::error::Error::array_not_found("ds1");
  EXPECT_EQ(e.kind(), Error::Kind::Format);
  EXPECT_EQ(e.fmt(), "array format error: array not found: ds1");
  ASSERT_TRUE(e.format_error().has_value());
  EXPECT_EQ(e.format_error()->kind(), tessra::error::Error::Kind::ArrayNotFound);
  // The store's own variant is told apart by the prefix.
  EXPECT_EQ(Error::array_not_found("temp").fmt(), "array not found: temp");
}

TEST(ErrorTest, ObjectStoreErrorKeepsTheClientText) {
  auto client = platform::object_store::ObjectStoreError::not_found("a/b");
  // This conversion is implicit too; the message is the prefix followed by the client's message,
  // unchanged.
  Error e = client;
  EXPECT_EQ(e.kind(), Error::Kind::ObjectStore);
  EXPECT_EQ(e.fmt(), "object store error: " + client.message());
}

struct NameCase {
  const char* name;
  bool valid;
};

class NameRuleTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRuleTest, FollowsTheRule) {
  const auto& c = GetParam();
  auto r = nuvra::validate_name(c.name);
  EXPECT_EQ(r.has_value(), c.valid) << c.name;
  if (!c.valid) {
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidName);
    EXPECT_EQ(r.error().text(), c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameRuleTest,
    ::testing::Values(NameCase{"a..b", true}, NameCase{".x", true}, NameCase{"x.", true}, NameCase{"...", true},
                      NameCase{"x_", true}, NameCase{" ", true}, NameCase{"\xC3\xA9", true},
                      NameCase{"tab\there", true}, NameCase{"", false}, NameCase{"_x", false}, NameCase{"_", false},
                      NameCase{"a/b", false}, NameCase{"/", false}, NameCase{"x/", false}, NameCase{".", false},
                      NameCase{"..", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      // Test names come from the index, because several names hold characters that gtest does not
      // allow in a test name.
      return std::string(info.param.valid ? "valid_" : "invalid_") + std::to_string(info.index);
    });

TEST(NameRuleTest, NulAndInvalidUtf8AreRefused) {
  using namespace std::string_literals;
  // Bare continuation byte, truncated sequence, overlong '/', surrogate, past U+10FFFF, NUL.
  for (const std::string& name : {"a\x80"s, "\xC3"s, "\xC0\xAF"s, "\xED\xA0\x80"s, "\xF4\x90\x80\x80"s, "a\0b"s}) {
    auto r = nuvra::validate_name(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidName);
    EXPECT_EQ(r.error().text(), name);
  }
  EXPECT_TRUE(nuvra::validate_name("\xF0\x9F\x98\x80"));  // U+1F600
}

TEST(NameRuleTest, EmptyNameMessage) {
  // The empty name shows as two quotes with nothing between them.
  EXPECT_EQ(nuvra::validate_name("").error().fmt(),
            "invalid name '': must be non-empty, no '/', no '..', no leading '_'");
}

}  // namespace
