/*
 * Tests of the wire text forms used by the schema. Nanosecond timestamps must serialize to an
 * exact UTC text and read back to the same count, accept zone offsets, and refuse malformed or
 * out-of-range text. Stored dtype variant numbers, their names and their tags must map to one
 * another both ways. Floats have a JSON text form and a plain decimal form for messages.
 */
#include "nuvra/src/schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "nuvra/src/wire.hpp"

namespace {

namespace ts = nuvra::schema::timestamp_ns_wire;
namespace dw = nuvra::schema::dtype_wire;
using tessra::dtype::Tag;

// One nanosecond count and the exact text serialize must give for it; deserialize must turn that
// text back into the same count.
struct TimestampCase {
  int64_t ns;
  const char* text;
};

class TimestampTextTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampTextTest, WritesAndReadsBack) {
  const auto& c = GetParam();
  EXPECT_EQ(ts::serialize(c.ns), c.text);
  auto back = ts::deserialize(c.text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c.ns);
}

// The fraction is cut to 3, 6 or 9 digits: 1500000000 gives ".500" and 1000 gives ".000001".
// Negative counts go back from the epoch, so -1 gives 23:59:59.999999999 on the day before. The
// last two cases are the int64 ends.
INSTANTIATE_TEST_SUITE_P(
    Texts, TimestampTextTest,
    ::testing::Values(TimestampCase{0, "1970-01-01T00:00:00Z"}, TimestampCase{1, "1970-01-01T00:00:00.000000001Z"},
                      TimestampCase{1000, "1970-01-01T00:00:00.000001Z"},
                      TimestampCase{1000000, "1970-01-01T00:00:00.001Z"},
                      TimestampCase{1500000000, "1970-01-01T00:00:01.500Z"},
                      TimestampCase{-1, "1969-12-31T23:59:59.999999999Z"},
                      TimestampCase{-1500000000, "1969-12-31T23:59:58.500Z"},
                      TimestampCase{1704067200000000000, "2024-01-01T00:00:00Z"},
                      TimestampCase{951782400000000000, "2000-02-29T00:00:00Z"},
                      TimestampCase{std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
                      TimestampCase{std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(TimestampReadTest, OffsetsAndRange) {
  EXPECT_EQ(ts::deserialize("2024-01-01T01:00:00+01:00").value(), 1704067200000000000);
  EXPECT_EQ(ts::deserialize("2023-12-31T19:30:00-04:30").value(), 1704067200000000000);
  // A short fraction is scaled up to nanoseconds, so ".5" reads as 500000000.
  EXPECT_EQ(ts::deserialize("1970-01-01T00:00:00.5Z").value(), 500000000);
  // Past either end of the signed 64-bit range.
  auto over = ts::deserialize("2262-04-11T23:47:16.854775808Z");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "timestamp out of nanosecond range (1677-09-21 .. 2262-04-11)");
  // One nanosecond below the int64 minimum is refused too, matching the refusal just past the
  // maximum.
  EXPECT_FALSE(ts::deserialize("1677-09-21T00:12:43.145224191Z").has_value());
  // An offset that brings an out-of-range local time back into range.
  EXPECT_EQ(ts::deserialize("2262-04-12T00:47:16.854775807+01:00").value(), std::numeric_limits<int64_t>::max());
  // Each text must fail: no time, month 13, Feb 29 of 2023, hour 24, no zone, trailing text, an
  // empty fraction, a one-digit offset hour.
  for (const char* bad : {"hello", "2024-01-01", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00Zx",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+1:00"})
    EXPECT_FALSE(ts::deserialize(bad).has_value()) << bad;
}

TEST(DTypeNamesTest, VariantsMapToTags) {
  EXPECT_EQ(dw::tag_of_variant(13), Tag::TimestampNs);
  EXPECT_EQ(dw::tag_of_variant(14), Tag::FixedSizeList);
  EXPECT_EQ(dw::tag_of_variant(15), Tag::List);
  // Every variant below kVariantCount must round-trip through its tag and its stored name.
  for (size_t v = 0; v < dw::kVariantCount; ++v) {
    EXPECT_EQ(dw::variant_of_tag(dw::tag_of_variant(v)), v);
    EXPECT_EQ(dw::variant_from_name(dw::kStoredNames[v]), v);
  }
  EXPECT_EQ(dw::kStoredNames[5], "u_int8");
  EXPECT_EQ(dw::kStoredNames[13], "timestamp_nanoseconds");
  // Name lookup needs the exact stored spelling: "uint8" and a capitalised name are refused.
  EXPECT_FALSE(dw::variant_from_name("uint8").has_value());
  EXPECT_FALSE(dw::variant_from_name("Int8").has_value());
}

TEST(FloatTextTest, JsonFormsAndMessageForms) {
  using nuvra::wire::json_float;
  EXPECT_EQ(json_float(1.0), "1.0");
  EXPECT_EQ(json_float(-0.0), "-0.0");
  EXPECT_EQ(json_float(0.1), "0.1");
  EXPECT_EQ(json_float(1e20), "1e20");
  EXPECT_EQ(json_float(1.5e-7), "1.5e-7");
  EXPECT_EQ(json_float(123456.789), "123456.789");
  // Whole values keep ".0", and 1e16 turns to exponent form while 1e15 is written out in full.
  EXPECT_EQ(json_float(1e16), "1e16");
  EXPECT_EQ(json_float(1e15), "1000000000000000.0");
  EXPECT_EQ(json_float(0.0001), "0.0001");
  EXPECT_EQ(json_float(5e-324), "5e-324");
  // The message form never uses an exponent, so 1e-7 is written as 0.0000001.
  EXPECT_EQ(nuvra::wire::unexpected_float(1.5), "floating point `1.5`");
  EXPECT_EQ(nuvra::wire::unexpected_float(1000.0), "floating point `1000.0`");
  EXPECT_EQ(nuvra::wire::unexpected_float(1e-7), "floating point `0.0000001`");
}

}  // namespace
