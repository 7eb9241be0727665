/*
 * Tests the array element codec. A typed suite sends each of twelve element types through
 * encode_chunk and decode_chunk, checking the dtype tag, the byte length, empty chunks and
 * unaligned input. Fixed-width tests pin the exact little-endian bytes and show that float bit
 * patterns are kept. Other tests cover the four-gigabyte chunk length limit, the text payload and
 * how its decoder picks a string count, the decoder's errors, lossy UTF-8 repair, and fill_element
 * conversions. samples and ExpectedTag supply inputs and expected tags to the typed suite, and
 * each parameterised suite pairs an input with its expected bytes, strings or message.
 */
#include "tessra/src/array.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using tessra::array::ArrayElement;
using tessra::dtype::Tag;
using tessra::error::Error;
using tessra::timestamp::TimestampNs;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Fixed-width and text round trips, all twelve element types ----

template <class T>
std::vector<T> samples() {
  // Each branch returns edge values for its kind, so one typed test body covers every element
  // type.
  if constexpr (std::is_same_v<T, std::string>) {
    // Has two empty strings, one at the front, so that zero-length ranges in the offset table are
    // exercised. Also has valid multi-byte UTF-8 that lossy decoding must leave as it is, and a
    // 300-byte string.
    return {"", "ab", "", "c", "h\xC3\xA9llo w\xC3\xB6rld", std::string(300, 'x'), "\xF0\x9F\x98\x80"};
  } else if constexpr (std::is_same_v<T, TimestampNs>) {
    return {TimestampNs(0), TimestampNs(-1), TimestampNs(std::numeric_limits<int64_t>::min()),
            TimestampNs(std::numeric_limits<int64_t>::max()), TimestampNs(1700000000123456789)};
  } else if constexpr (std::is_floating_point_v<T>) {
    // Has -0.0, both infinities and the smallest denormal but no NaN; NaN bit patterns are tested
    // separately in FixedWidth.
    return {T(0), T(-0.0), T(1.5), -std::numeric_limits<T>::infinity(),
            std::numeric_limits<T>::infinity(), std::numeric_limits<T>::denorm_min(),
            std::numeric_limits<T>::max()};
  } else {
    // Includes min and max, so signed types get their all-ones and sign-bit-only patterns.
    return {T(0), T(1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0x5A)};
  }
}

template <class T>
struct ExpectedTag;
// Specialises ExpectedTag for one element type to give its expected dtype tag. The macro is
// undefined right after these twelve uses.
#define EXPECTED_TAG(T, t) \
  template <>              \
  struct ExpectedTag<T> {  \
    static constexpr Tag tag = Tag::t; \
  }
EXPECTED_TAG(int8_t, Int8);
EXPECTED_TAG(int16_t, Int16);
EXPECTED_TAG(int32_t, Int32);
EXPECTED_TAG(int64_t, Int64);
EXPECTED_TAG(uint8_t, UInt8);
EXPECTED_TAG(uint16_t, UInt16);
EXPECTED_TAG(uint32_t, UInt32);
EXPECTED_TAG(uint64_t, UInt64);
EXPECTED_TAG(float, Float32);
EXPECTED_TAG(double, Float64);
EXPECTED_TAG(std::string, String);
EXPECTED_TAG(TimestampNs, TimestampNs);
#undef EXPECTED_TAG

template <class T>
class ElementRoundTrip : public ::testing::Test {};

using AllElements = ::testing::Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                                     uint64_t, float, double, std::string, TimestampNs>;
// The suite runs once per type in AllElements, with that type as TypeParam.
TYPED_TEST_SUITE(ElementRoundTrip, AllElements);

TYPED_TEST(ElementRoundTrip, DTypeMatchesElement) {
  EXPECT_EQ(ArrayElement<TypeParam>::dtype().tag(), ExpectedTag<TypeParam>::tag);
  // A single element type is never reported as a list dtype.
  EXPECT_FALSE(ArrayElement<TypeParam>::dtype().is_list());
}

TYPED_TEST(ElementRoundTrip, EncodeThenDecodeGivesTheValues) {
  const std::vector<TypeParam> values = samples<TypeParam>();
  auto enc = ArrayElement<TypeParam>::encode_chunk(values);
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  // Strings are skipped here because a text payload also holds an offset table, so its size is not
  // count times sizeof.
  if constexpr (!std::is_same_v<TypeParam, std::string>) {
    EXPECT_EQ(enc->size(), values.size() * sizeof(TypeParam));
  }
  auto dec = ArrayElement<TypeParam>::decode_chunk(*enc);
  ASSERT_TRUE(dec.has_value()) << dec.error().to_string();
  ASSERT_EQ(dec->size(), values.size());
  // The decoder must allocate exactly the element count and no more.
  EXPECT_EQ(dec->capacity(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if constexpr (std::is_floating_point_v<TypeParam>) {
      using Bits = std::conditional_t<sizeof(TypeParam) == 4, uint32_t, uint64_t>;
      // Values are compared as bits because == treats -0.0 and 0.0 as equal, so a lost sign would
      // go unnoticed.
      EXPECT_EQ(std::bit_cast<Bits>((*dec)[i]), std::bit_cast<Bits>(values[i])) << "element " << i;
    } else {
      EXPECT_EQ((*dec)[i], values[i]) << "element " << i;
    }
  }
}

TYPED_TEST(ElementRoundTrip, EmptyChunk) {
  auto enc = ArrayElement<TypeParam>::encode_chunk(std::span<const TypeParam>());
  ASSERT_TRUE(enc.has_value());
  // An empty text chunk still holds one zero offset (4 bytes), while an empty fixed-width chunk
  // has no bytes at all.
  constexpr size_t kEmptyLen = std::is_same_v<TypeParam, std::string> ? 4 : 0;
  EXPECT_EQ(enc->size(), kEmptyLen);
  auto dec = ArrayElement<TypeParam>::decode_chunk(*enc);
  ASSERT_TRUE(dec.has_value());
  EXPECT_TRUE(dec->empty());
}

TYPED_TEST(ElementRoundTrip, DecodesFromAnUnalignedView) {
  const std::vector<TypeParam> values = samples<TypeParam>();
  auto enc = ArrayElement<TypeParam>::encode_chunk(values);
  ASSERT_TRUE(enc.has_value());
  // The payload is copied three bytes into a filled buffer, so for widths 2, 4 and 8 the view is
  // not aligned to the element. The decoder must read bytes without assuming alignment.
  Bytes shifted(enc->size() + 3, 0xEE);
  std::copy(enc->begin(), enc->end(), shifted.begin() + 3);
  auto dec = ArrayElement<TypeParam>::decode_chunk(std::span<const uint8_t>(shifted).subspan(3));
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->size(), values.size());
}

// ---- Fixed-width byte forms ----

TEST(FixedWidth, LittleEndianTwosComplement) {
  // Little-endian two's complement, e.g. 0x01020304 becomes 04 03 02 01 and -2 becomes FE FF FF
  // FF.
  EXPECT_EQ(*ArrayElement<int32_t>::encode_chunk(std::vector<int32_t>{0x01020304, -2}),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(*ArrayElement<int16_t>::encode_chunk(std::vector<int16_t>{-56}), (Bytes{0xC8, 0xFF}));
  EXPECT_EQ(*ArrayElement<uint64_t>::encode_chunk(std::vector<uint64_t>{0x0102030405060708ULL}),
            (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(*ArrayElement<TimestampNs>::encode_chunk(std::vector<TimestampNs>{TimestampNs(-1)}),
            Bytes(8, 0xFF));
  // 1.0f is IEEE 754 0x3F800000, stored low byte first.
  EXPECT_EQ(*ArrayElement<float>::encode_chunk(std::vector<float>{1.0f}), (Bytes{0, 0, 0x80, 0x3F}));
}

TEST(FixedWidth, TrailingBytesAreIgnored) {
  const Bytes seven{0x01, 0x00, 0x00, 0x80, 0xAA, 0xBB, 0xCC};
  auto dec = ArrayElement<int32_t>::decode_chunk(seven);
  ASSERT_TRUE(dec.has_value());
  ASSERT_EQ(dec->size(), 1u);
  // Seven bytes give one int32 from the first four; the last three bytes are dropped without an
  // error.
  EXPECT_EQ((*dec)[0], static_cast<int32_t>(0x80000001u));

  // Fewer bytes than one element give an empty result, not an error.
  auto short_u64 = ArrayElement<uint64_t>::decode_chunk(Bytes(7, 0xFF));
  ASSERT_TRUE(short_u64.has_value());
  EXPECT_TRUE(short_u64->empty());
}

TEST(FixedWidth, FloatBitPatternsSurvive) {
  // The values are a signalling NaN with a payload, a negative quiet NaN with a payload, -0.0 and
  // +infinity. Their exact bits must come back unchanged.
  const std::vector<uint64_t> f64_bits{0x7FF0000000000123ULL, 0xFFF8000000000001ULL,
                                       0x8000000000000000ULL, 0x7FF0000000000000ULL};
  std::vector<double> f64;
  for (uint64_t b : f64_bits) f64.push_back(std::bit_cast<double>(b));
  auto dec64 = ArrayElement<double>::decode_chunk(*ArrayElement<double>::encode_chunk(f64));
  ASSERT_TRUE(dec64.has_value());
  for (size_t i = 0; i < f64_bits.size(); ++i) EXPECT_EQ(std::bit_cast<uint64_t>((*dec64)[i]), f64_bits[i]);

  const std::vector<uint32_t> f32_bits{0x7F800001u, 0x80000000u, 0xFFC00123u};
  std::vector<float> f32;
  for (uint32_t b : f32_bits) f32.push_back(std::bit_cast<float>(b));
  auto dec32 = ArrayElement<float>::decode_chunk(*ArrayElement<float>::encode_chunk(f32));
  ASSERT_TRUE(dec32.has_value());
  for (size_t i = 0; i < f32_bits.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>((*dec32)[i]), f32_bits[i]);
}

// One row of the limit table: the inputs to a length function and whether it must accept them.
struct LimitCase {
  const char* name;
  uint64_t count;
  uint64_t size;  // element width, or total text bytes
  bool text;
  bool ok;
};

class ChunkLengthLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ChunkLengthLimit, RefusesPayloadsOfFourGigabytesOrMore) {
  const LimitCase& c = GetParam();
  // For text, the length is 4 × (count + 1) offset bytes plus the data bytes; for fixed width it
  // is count × width.
  auto len = c.text ? tessra::array::text_chunk_len(c.count, c.size)
                    : tessra::array::fixed_chunk_len(c.count, c.size);
  EXPECT_EQ(len.has_value(), c.ok);
  if (len) {
    EXPECT_EQ(*len, c.text ? 4 * (c.count + 1) + c.size : c.count * c.size);
    // Any length a length function returns must also pass check_chunk_len.
    EXPECT_TRUE(tessra::array::check_chunk_len(*len).has_value());
  } else {
    EXPECT_EQ(len.error().kind(), Error::Kind::InvalidFooter);
  }
}

// Limit is 0xFFFFFFFF bytes. FixedWideTooLong gives 2^29 × 8 = 2^32, which is refused, while (2^29
// − 1) × 8 fits. FixedProductWraps gives 2^62 × 8, which wraps to 0 in 64 bits, so the wrap must
// be caught. TextLargestHeader gives 4 × (2^30 − 1) + 3 = 2^32 − 1, which fits. TextHugeData gives
// 8 + UINT64_MAX, which wraps to 7 and must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Limits, ChunkLengthLimit,
    ::testing::Values(LimitCase{"FixedJustFits", 0xFFFFFFFFull, 1, false, true},
                      LimitCase{"FixedTooLong", 0x100000000ull, 1, false, false},
                      LimitCase{"FixedWideTooLong", 1ull << 29, 8, false, false},
                      LimitCase{"FixedWideFits", (1ull << 29) - 1, 8, false, true},
                      LimitCase{"FixedProductWraps", 1ull << 62, 8, false, false},
                      LimitCase{"TextJustFits", 3, 0xFFFFFFFFull - 16, true, true},
                      LimitCase{"TextReachesLimit", 3, 0x100000000ull - 16, true, false},
                      LimitCase{"TextHeaderAloneTooLong", 1ull << 30, 0, true, false},
                      LimitCase{"TextLargestHeader", (1ull << 30) - 2, 3, true, true},
                      LimitCase{"TextHugeData", 1, UINT64_MAX, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkLength, CheckHelper) {
  EXPECT_TRUE(tessra::array::check_chunk_len(0xFFFFFFFFull).has_value());
  auto too_big = tessra::array::check_chunk_len(0x100000000ull);
  ASSERT_FALSE(too_big.has_value());
  // The message gives both byte counts in decimal.
  EXPECT_EQ(too_big.error().to_string(),
            "invalid footer: chunk payload of 4294967296 bytes exceeds the chunk length limit of "
            "4294967295 bytes");
}

// ---- Text encoding ----

struct EncodeCase {
  const char* name;
  std::vector<std::string> strings;
  Bytes payload;
};

class TextEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TextEncode, PayloadBytesAndBack) {
  const EncodeCase& c = GetParam();
  // encode_offsets gives the text payload: little-endian 32-bit offsets into the data, one more
  // than the strings, then the bytes of all strings joined together.
  auto enc = tessra::array::encode_offsets(c.strings);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, c.payload);
  auto dec = ArrayElement<std::string>::decode_chunk(c.payload);
  ASSERT_TRUE(dec.has_value()) << dec.error().to_string();
  EXPECT_EQ(*dec, c.strings);
}

// WorkedExample has offsets 0, 2, 2, 3 (the empty string repeats 2), then the data bytes "abc"
// starting at byte 16.
INSTANTIATE_TEST_SUITE_P(
    Payloads, TextEncode,
    ::testing::Values(
        EncodeCase{"WorkedExample",
                   {"ab", "", "c"},
                   {0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62, 0x63}},
        EncodeCase{"OneEmptyString", {""}, Bytes(8, 0)},
        EncodeCase{"NoStrings", {}, Bytes(4, 0)},
        EncodeCase{"TwoEmptyStrings", {"", ""}, Bytes(12, 0)},
        EncodeCase{"MultiByte", {"\xC3\xA9", "z"}, {0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xC3, 0xA9, 'z'}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Text decoding ----

struct DecodeCase {
  const char* name;
  Bytes payload;
  std::vector<std::string> strings;
};

class TextDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TextDecode, Strings) {
  auto dec = ArrayElement<std::string>::decode_chunk(GetParam().payload);
  ASSERT_TRUE(dec.has_value()) << dec.error().to_string();
  EXPECT_EQ(*dec, GetParam().strings);
}

// The count rule picks the first k where offset k + 4 × (k + 1) equals the payload length, and k
// becomes the count. If no k matches, the count is length / 4 − 1. FourZeroBytes matches at k = 0,
// giving no strings. SevenBytes gives 7 / 4 − 1 = 0. NonZeroFirstOffset matches at k = 1 (2 + 8 =
// 10), so string 0 covers data bytes 1..2, which is "q".
INSTANTIATE_TEST_SUITE_P(
    Payloads, TextDecode,
    ::testing::Values(
        DecodeCase{"Empty", {}, {}},
        DecodeCase{"ThreeBytes", {1, 2, 3}, {}},
        DecodeCase{"FourZeroBytes", Bytes(4, 0), {}},
        DecodeCase{"SevenBytes", {0, 0, 0, 0, 3, 0, 0}, {}},
        // No k matches: offset 1 + 8 = 9 is not 10, so the count is 10 / 4 - 1 = 1;
        // data starts at byte 8 and the trailing "y" is covered by no string.
        DecodeCase{"CountRuleWithoutMatch", {0, 0, 0, 0, 1, 0, 0, 0, 'x', 'y'}, {"x"}},
        // The first matching k decides even though later offsets would match too.
        DecodeCase{"FirstMatchingCountWins",
                   {0, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 'd'},
                   {std::string("\x04\0\0\0abcd", 8)}},
        DecodeCase{"NonZeroFirstOffset", {1, 0, 0, 0, 2, 0, 0, 0, 'p', 'q'}, {"q"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  Bytes payload;
  const char* message;
};

class TextDecodeError : public ::testing::TestWithParam<BadCase> {};

// Each bad case must be refused as InvalidFooter, with a message that names the string index, its
// absolute byte range and the payload length.
TEST_P(TextDecodeError, FailsWithInvalidFooter) {
  auto dec = ArrayElement<std::string>::decode_chunk(GetParam().payload);
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(dec.error().kind(), Error::Kind::InvalidFooter);
  EXPECT_EQ(dec.error().to_string(), GetParam().message);
}

// In DecreasingOffsets, k = 3 matches (3 + 16 = 19), so data starts at 16. String 0 covers 16..18,
// but string 1 covers 18..17. In HugeOffset nothing matches, so there is one string starting at 8.
// Its end is 8 + 0xFFFFFFFF, computed without 32-bit wrap, and is reported as 4294967303.
INSTANTIATE_TEST_SUITE_P(
    Payloads, TextDecodeError,
    ::testing::Values(
        // Count rule finds nothing (n = 2); string 0 ends past the 12-byte payload.
        // "ab", "c" with the last offset bumped from 3 to 4: no count matches, so
        // n = 15 / 4 - 1 = 2 and string 1 ends one byte past the payload.
        BadCase{"LastOffsetPastEnd",
                {0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c'},
                "invalid footer: string 1 has byte range 14..16, past the end of the 15-byte payload"},
        BadCase{"FirstStringPastEnd",
                {0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0},
                "invalid footer: string 0 has byte range 12..17, past the end of the 12-byte payload"},
        BadCase{"DecreasingOffsets",
                {0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'},
                "invalid footer: string 1 has byte range 18..17, which runs backwards"},
        BadCase{"HugeOffset",
                {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'},
                "invalid footer: string 0 has byte range 8..4294967303, past the end of the 10-byte payload"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Lossy UTF-8 decoding ----

struct Utf8Case {
  const char* name;
  std::string input;
  std::string expected;
};

#define FFFD_ "\xEF\xBF\xBD"  // U+FFFD

class Utf8Lossy : public ::testing::TestWithParam<Utf8Case> {};

// One replacement character is expected for each maximal ill-formed subpart, e.g. a truncated E2
// 82 gives one, but an overlong C0 80 gives two, since C0 can never start a sequence.
TEST_P(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  const Utf8Case& c = GetParam();
  // The input sits between two valid strings, so a repair must stay inside its own byte range and
  // must not use up its neighbours' bytes.
  auto enc = tessra::array::encode_offsets(std::vector<std::string>{"ok", c.input, "end"});
  ASSERT_TRUE(enc.has_value());
  auto dec = ArrayElement<std::string>::decode_chunk(*enc);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, (std::vector<std::string>{"ok", c.expected, "end"}));
}

// A lead byte followed by another lead byte (LeadThenLead) gives one replacement, and the second
// lead starts a valid sequence. MaxCodePoint and LastBmpBeforeSurrogates are the highest valid
// values just below each rejected range.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(
        Utf8Case{"AsciiThenFF", "a\xFF", "a" FFFD_},
        Utf8Case{"ValidMixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        Utf8Case{"Truncated3Byte", "\xE2\x82", FFFD_},
        Utf8Case{"Truncated3ByteThenAscii", "\xE2\x82x", FFFD_ "x"},
        Utf8Case{"Truncated4Byte", "\xF0\x9F\x98", FFFD_},
        Utf8Case{"OverlongC0", "\xC0\x80", FFFD_ FFFD_},
        Utf8Case{"OverlongE0", "\xE0\x80\x80", FFFD_ FFFD_ FFFD_},
        Utf8Case{"OverlongF0", "\xF0\x80\x80\x80", FFFD_ FFFD_ FFFD_ FFFD_},
        Utf8Case{"Surrogate", "\xED\xA0\x80", FFFD_ FFFD_ FFFD_},
        Utf8Case{"AboveMaxCodePoint", "\xF4\x90\x80\x80", FFFD_ FFFD_ FFFD_ FFFD_},
        Utf8Case{"F5Lead", "\xF5\x80", FFFD_ FFFD_},
        Utf8Case{"LoneContinuations", "\x80\xBF", FFFD_ FFFD_},
        Utf8Case{"LeadThenLead", "\xC3\xC3\xA9", FFFD_ "\xC3\xA9"},
        Utf8Case{"MaxCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"LastBmpBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        // Unicode's recommended-practice example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        Utf8Case{"UnicodeExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" FFFD_ FFFD_ FFFD_ "b" FFFD_ "c" FFFD_ FFFD_ "d"},
        Utf8Case{"ErrorAfterLongAsciiRun", "0123456789abcdef\xFFghijklmnopqrstuv\xE2\x82",
                 "0123456789abcdef" FFFD_ "ghijklmnopqrstuv" FFFD_},
        Utf8Case{"NulIsValid", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

#undef FFFD_

}  // namespace

// Fill elements of never-written chunks, by element type and recorded fill.
namespace {

using tessra::array::fill_element;
using tessra::layout::FillValue;
using tessra::timestamp::TimestampNs;

// With no recorded fill, each type gets its zero: 0, +0.0 (the sign bit clear), an empty string,
// or TimestampNs(0).
TEST(FillElement, ConversionTable) {
  std::optional<FillValue> none;
  EXPECT_EQ(fill_element<int32_t>(none), 0);
  EXPECT_EQ(fill_element<double>(none), 0.0);
  EXPECT_FALSE(std::signbit(fill_element<float>(none)));
  EXPECT_EQ(fill_element<std::string>(none), "");
  EXPECT_EQ(fill_element<TimestampNs>(none), TimestampNs(0));

  // Float fills are truncated toward zero and clamped to the target range: 300.0 gives 255 or 127,
  // -1.5 gives 0 unsigned or -1 signed, and 2^64 gives UINT64_MAX.
  EXPECT_EQ(fill_element<uint8_t>(FillValue::Float(300.0)), 255);
  EXPECT_EQ(fill_element<int8_t>(FillValue::Float(300.0)), 127);
  EXPECT_EQ(fill_element<uint8_t>(FillValue::Float(-1.5)), 0);
  EXPECT_EQ(fill_element<int8_t>(FillValue::Float(-1.5)), -1);
  EXPECT_EQ(fill_element<int64_t>(FillValue::Float(1e300)), INT64_MAX);
  EXPECT_EQ(fill_element<int64_t>(FillValue::Float(-1e300)), INT64_MIN);
  EXPECT_EQ(fill_element<uint64_t>(FillValue::Float(1.8446744073709552e19)), UINT64_MAX);
  // NaN of either sign becomes 0 for integer targets but stays NaN for float.
  for (double nan : {std::nan(""), -std::nan("")}) {
    EXPECT_EQ(fill_element<int32_t>(FillValue::Float(nan)), 0);
    EXPECT_EQ(fill_element<uint16_t>(FillValue::Float(nan)), 0);
    EXPECT_TRUE(std::isnan(fill_element<float>(FillValue::Float(nan))));
  }

  // Integer fills of another signedness wrap: Int(-1) becomes 65535 as uint16, and UInt(2^63)
  // becomes INT64_MIN.
  EXPECT_EQ(fill_element<uint16_t>(FillValue::Int(-1)), 65535);
  EXPECT_EQ(fill_element<float>(FillValue::Int(-1)), -1.0f);
  EXPECT_EQ(fill_element<int64_t>(FillValue::UInt(uint64_t(1) << 63)), INT64_MIN);
  EXPECT_EQ(fill_element<uint32_t>(FillValue::Bool(true)), 1u);
  EXPECT_EQ(fill_element<int32_t>(FillValue::Bool(true)), 0);
  EXPECT_EQ(fill_element<int64_t>(FillValue::UInt(5)), 5);
  // A timestamp element takes a Timestamp or Int fill; a UInt fill gives 0, just as a Timestamp
  // fill gives 0 for int64. A String fill gives the zero value for every element type shown,
  // including string.
  EXPECT_EQ(fill_element<TimestampNs>(FillValue::UInt(5)), TimestampNs(0));
  EXPECT_EQ(fill_element<TimestampNs>(FillValue::Timestamp(5)), TimestampNs(5));
  EXPECT_EQ(fill_element<TimestampNs>(FillValue::Int(-7)), TimestampNs(-7));
  EXPECT_EQ(fill_element<int64_t>(FillValue::Timestamp(5)), 0);
  EXPECT_EQ(fill_element<std::string>(FillValue::String("x")), "");
  EXPECT_EQ(fill_element<int32_t>(FillValue::String("7")), 0);

  // Float to 32 bits rounds to nearest; past the largest float it overflows.
  EXPECT_EQ(fill_element<float>(FillValue::Float(0.1)), 0.1f);
  // 1e39 is past the largest float, so narrowing overflows to infinity, while 3.4028235e38 rounds
  // to FLT_MAX.
  EXPECT_EQ(fill_element<float>(FillValue::Float(1e39)), std::numeric_limits<float>::infinity());
  EXPECT_EQ(fill_element<float>(FillValue::Float(-1e39)), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(fill_element<float>(FillValue::Float(3.4028235e38)), std::numeric_limits<float>::max());
  // A -0.0 fill keeps its sign: == cannot tell it from 0.0, so signbit checks it.
  EXPECT_EQ(fill_element<double>(FillValue::Float(-0.0)), 0.0);
  EXPECT_TRUE(std::signbit(fill_element<double>(FillValue::Float(-0.0))));
}

}  // namespace
