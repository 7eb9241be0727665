/*
 * Tests the statistics pipeline end to end. compute_chunk_partial scans a chunk's raw bytes into a
 * PartialStats (min, max, null count, row count) for a given dtype and optional fill, and
 * merge_partial folds such partials into an ArrayStats. StatsFile turns a list of ArrayStats into
 * a sidecar image, made of an archive with a 12-byte trailer and an optional stamp block before
 * it, and parses that image back. read_stats_file fetches the same image through a Storage, and
 * the test counts its calls. Small helpers build little-endian payloads, offset tables and patched
 * copies of serialized images, and the parameterized cases share them.
 */
#include "tessra/src/stats.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tessra/src/archive.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/footer.hpp"
#include "tessra/src/storage.hpp"

using tessra::dtype::DType;
using tessra::dtype::Tag;
using tessra::error::Error;
using tessra::layout::FillValue;
using tessra::stats::ArrayStats;
using tessra::stats::compute_chunk_partial;
using tessra::stats::merge_partial;
using tessra::stats::PartialStats;
using tessra::stats::StatsFile;
using tessra::stats::StatValue;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies each value's object bytes back to back in host order, so the "little-endian" payloads the
// cases expect assume a little-endian host.
template <class T>
Bytes le(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  size_t i = 0;
  // The post-increment places value i at byte sizeof(T) * i. For example, le<int16_t>({5, -1})
  // yields 05 00 FF FF.
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

// Offset-table payload of `entries`.
Bytes table(std::initializer_list<std::string_view> entries) {
  // Layout: a u32 offset 0, then each entry's cumulative end offset, then the entries' bytes
  // concatenated. For example, table({"abc", "ab", "b"}) gives offsets 0, 3, 5, 6 followed by
  // "abcabb", 22 bytes in all.
  Bytes out;
  uint32_t off = 0;
  auto put = [&](uint32_t v) {
    // Writes the offset byte by byte, low byte first, so this table is little-endian on any host,
    // unlike le().
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  put(0);
  // off keeps a running sum, so each written offset is the end of its entry within the data
  // region.
  for (auto e : entries) put(off += static_cast<uint32_t>(e.size()));
  for (auto e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Raw offsets followed by raw data, for malformed tables.
Bytes raw_table(std::initializer_list<uint32_t> offsets, std::string_view data) {
  // Offsets are written exactly as given, with no leading 0 added and no check, so cases can build
  // decreasing offsets or offsets past the data.
  Bytes out = le<uint32_t>(offsets);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Argument order follows PartialStats' aggregate field order: min, max, null count, row count.
PartialStats partial(std::optional<StatValue> min, std::optional<StatValue> max, uint64_t nulls,
                     uint64_t rows) {
  return PartialStats{std::move(min), std::move(max), nulls, rows};
}

// Sets all exponent bits and keeps only the 52 mantissa bits of payload. For example, payload
// 0x1234 gives 0x7FF0000000001234, a NaN whose quiet bit is clear. A payload of 0 would produce
// infinity instead of a NaN.
double nan_with_payload(uint64_t payload, bool negative) {
  uint64_t bits = 0x7FF0000000000000ull | (payload & 0x000FFFFFFFFFFFFFull) |
                  (negative ? 0x8000000000000000ull : 0);
  return std::bit_cast<double>(bits);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
const double kQNaN = std::numeric_limits<double>::quiet_NaN();
const float kQNaNF = std::numeric_limits<float>::quiet_NaN();

// ---- Chunk statistics ----

struct ChunkCase {
  std::string name;
  DType dtype;
  Bytes bytes;
  std::optional<FillValue> fill;
  // A value-initialized {} here means no min, no max and zero counts. That is what the scan must
  // return for empty input, list dtypes and offset tables it cannot use.
  PartialStats expected;
};

class ChunkPartial : public ::testing::TestWithParam<ChunkCase> {};

// Compares the whole PartialStats at once, so counts and both extremes must all match.
TEST_P(ChunkPartial, Computes) {
  const ChunkCase& c = GetParam();
  PartialStats got = compute_chunk_partial(c.bytes, c.dtype, c.fill);
  EXPECT_EQ(got, c.expected);
}

std::vector<ChunkCase> chunk_cases() {
  using SV = StatValue;
  // The two NaNs differ in payload and sign. Float64NanFillAnyPayload expects both to count as
  // null against a quiet-NaN fill, so a NaN fill matches any NaN bits. Float64NansAtTheEnds
  // expects the negative NaN as min and the positive one as max, below -inf and above +inf.
  const double nan_a = nan_with_payload(0x1234, false);
  // The integer cases expect fills converted to the element type before comparing. Int(-1) becomes
  // 255 for UInt8, UInt(2^32 + 7) keeps its low bits (7) for UInt32, Float(2.7) truncates to 2,
  // Float(1e9) saturates to 127 for Int8, and Bool(true) counts as 1 for UInt8 and Bool. In the
  // Int32 and UInt16 cases a string fill, and for Int32 a Bool fill, count as 0.
  const double nan_b = nan_with_payload(0x1, true);
  // Trailing bytes short of a whole element are dropped from the row count, e.g. five Int16 bytes
  // give two rows. String order is bytewise unsigned, so "\xC3\xA9" sorts above "z". An
  // empty-string fill nulls empty entries, while an Int fill nulls no string entry.
  return {
      {"EmptyInt32", Tag::Int32, {}, FillValue::Int(0), {}},
      {"EmptyString", Tag::String, {}, std::nullopt, {}},
      {"ListHasNoStats", DType::list(Tag::Int8), Bytes{1, 2, 3}, std::nullopt, {}},
      {"FixedSizeListHasNoStats", DType::fixed_size_list(Tag::Int8, 2), Bytes{1, 2},
       FillValue::Int(1), {}},
      // Ordering of each integer family.
      {"Int8Signed", Tag::Int8, Bytes{0xC8, 0x03}, std::nullopt,
       partial(SV::Int(-56), SV::Int(3), 0, 2)},
      {"UInt8Unsigned", Tag::UInt8, Bytes{0xC8, 0x03}, std::nullopt,
       partial(SV::UInt(3), SV::UInt(200), 0, 2)},
      {"Int16TrailingByteIgnored", Tag::Int16, Bytes{0x05, 0x00, 0xFF, 0xFF, 0x7F}, std::nullopt,
       partial(SV::Int(-1), SV::Int(5), 0, 2)},
      {"Int32Extremes", Tag::Int32,
       le<int32_t>({-5, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 7}),
       std::nullopt,
       partial(SV::Int(std::numeric_limits<int32_t>::min()),
               SV::Int(std::numeric_limits<int32_t>::max()), 0, 4)},
      {"Int64TrailingPartialElement", Tag::Int64,
       [] {
         // Two whole Int64 elements followed by seven stray bytes, one short of an element. The
         // stray bytes are ignored and row_count stays 2.
         Bytes b = le<int64_t>({-9, 4});
         b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7});
         return b;
       }(),
       std::nullopt, partial(SV::Int(-9), SV::Int(4), 0, 2)},
      {"UInt64AboveSignedRange", Tag::UInt64, le<uint64_t>({1, (1ull << 63) + 5, 0}), std::nullopt,
       partial(SV::UInt(0), SV::UInt((1ull << 63) + 5), 0, 3)},
      {"UInt16Unsigned", Tag::UInt16, le<uint16_t>({0xFFFF, 2}), std::nullopt,
       partial(SV::UInt(2), SV::UInt(0xFFFF), 0, 2)},
      // Null detection against integer fill values.
      {"UInt8FillMinusOne", Tag::UInt8, Bytes{255, 1, 255, 2}, FillValue::Int(-1),
       partial(SV::UInt(1), SV::UInt(2), 2, 4)},
      {"UInt32FillLowBits", Tag::UInt32, le<uint32_t>({7, 8, 7}), FillValue::UInt((1ull << 32) + 7),
       partial(SV::UInt(8), SV::UInt(8), 2, 3)},
      {"Int16FillUInt", Tag::Int16, le<int16_t>({-1, 3}), FillValue::UInt(0xFFFF),
       partial(SV::Int(3), SV::Int(3), 1, 2)},
      // A fill of another kind counts as the value reads give unwritten cells.
      {"Int32FloatFillTruncates", Tag::Int32, le<int32_t>({2, 3, 2}), FillValue::Float(2.7),
       partial(SV::Int(3), SV::Int(3), 2, 3)},
      {"Int8FloatFillSaturates", Tag::Int8, Bytes{0x7F, 0x80}, FillValue::Float(1e9),
       partial(SV::Int(-128), SV::Int(-128), 1, 2)},
      {"Int32BoolFillIsZero", Tag::Int32, le<int32_t>({0, 1}), FillValue::Bool(true),
       partial(SV::Int(1), SV::Int(1), 1, 2)},
      {"UInt8BoolFill", Tag::UInt8, Bytes{1, 0, 1}, FillValue::Bool(true),
       partial(SV::UInt(0), SV::UInt(0), 2, 3)},
      {"UInt16StringFillIsZero", Tag::UInt16, le<uint16_t>({0, 9}), FillValue::String("x"),
       partial(SV::UInt(9), SV::UInt(9), 1, 2)},
      {"Int32NoFill", Tag::Int32, le<int32_t>({0, 0}), std::nullopt,
       partial(SV::Int(0), SV::Int(0), 0, 2)},
      {"Int32AllNull", Tag::Int32, le<int32_t>({5, 5, 5}), FillValue::Int(5),
       partial(std::nullopt, std::nullopt, 3, 3)},
      // Bool: one byte per element, unsigned; other fills convert as for UInt8.
      {"BoolFillFalse", Tag::Bool, Bytes{1, 0, 1}, FillValue::Bool(false),
       partial(SV::UInt(1), SV::UInt(1), 1, 3)},
      {"BoolIntFill", Tag::Bool, Bytes{1, 0}, FillValue::Int(0),
       partial(SV::UInt(1), SV::UInt(1), 1, 2)},
      // Timestamps.
      {"TimestampFillTimestamp", Tag::TimestampNs, le<int64_t>({5, -3, 9}), FillValue::Timestamp(5),
       partial(SV::Timestamp(-3), SV::Timestamp(9), 1, 3)},
      {"TimestampFillInt", Tag::TimestampNs, le<int64_t>({5, -3}), FillValue::Int(-3),
       partial(SV::Timestamp(5), SV::Timestamp(5), 1, 2)},
      {"TimestampUIntFillIsZero", Tag::TimestampNs, le<int64_t>({5, 0}), FillValue::UInt(5),
       partial(SV::Timestamp(5), SV::Timestamp(5), 1, 2)},
      // Floats: total order, NaN and signed zeros.
      {"Float64NanFillAnyPayload", Tag::Float64, le<double>({nan_a, nan_b, 1.0, 2.0}),
       FillValue::Float(kQNaN), partial(SV::Float(1.0), SV::Float(2.0), 2, 4)},
      {"Float64ZeroFillTakesNegativeZero", Tag::Float64, le<double>({-0.0, 0.0, 3.5}),
       FillValue::Float(0.0), partial(SV::Float(3.5), SV::Float(3.5), 2, 3)},
      {"Float64NanIsNotEqualToNumberFill", Tag::Float64, le<double>({nan_a, 1.0}),
       FillValue::Float(1.0), partial(SV::Float(nan_a), SV::Float(nan_a), 1, 2)},
      {"Float64SignedZeroOrder", Tag::Float64, le<double>({0.0, -0.0}), std::nullopt,
       partial(SV::Float(-0.0), SV::Float(0.0), 0, 2)},
      {"Float64NansAtTheEnds", Tag::Float64, le<double>({1.0, -kInf, nan_a, nan_b, kInf}),
       std::nullopt, partial(SV::Float(nan_b), SV::Float(nan_a), 0, 5)},
      {"Float32NanBecomesMax", Tag::Float32, le<float>({1.0f, kQNaNF, -2.5f}), std::nullopt,
       partial(SV::Float(-2.5), SV::Float(static_cast<double>(kQNaNF)), 0, 3)},
      {"Float32FillRoundedToSingle", Tag::Float32, le<float>({0.1f, 0.2f, 0.1f}),
       FillValue::Float(0.1),
       partial(SV::Float(static_cast<double>(0.2f)), SV::Float(static_cast<double>(0.2f)), 2, 3)},
      {"Float32FillBeyondRangeRoundsToInf", Tag::Float32, le<float>({kInfF, 1.0f}),
       FillValue::Float(1e300), partial(SV::Float(1.0), SV::Float(1.0), 1, 2)},
      {"Float32FillJustAboveMaxRoundsToMax", Tag::Float32,
       le<float>({std::numeric_limits<float>::max(), 1.0f}),
       FillValue::Float(static_cast<double>(std::numeric_limits<float>::max()) * (1 + 0x1p-30)),
       partial(SV::Float(1.0), SV::Float(1.0), 1, 2)},
      {"Float32SignalingNanKeepsPayload", Tag::Float32,
       le<uint32_t>({0xFFBFFFF4u, 0xFFFFAEBEu, 0x7F800001u}), std::nullopt,
       partial(SV::Float(std::bit_cast<double>(0xFFFFF5D7C0000000ull)),
               SV::Float(std::bit_cast<double>(0x7FF0000020000000ull)), 0, 3)},
      {"Float32IntFill", Tag::Float32, le<float>({0.0f, -3.0f}), FillValue::Int(-3),
       partial(SV::Float(0.0), SV::Float(0.0), 1, 2)},
      {"Float32TrailingBytes", Tag::Float32,
       [] {
         // One float (3.0f) plus a single stray byte; the expected partial has one row.
         Bytes b = le<float>({3.0f});
         b.push_back(0x40);
         return b;
       }(),
       std::nullopt, partial(SV::Float(3.0), SV::Float(3.0), 0, 1)},
      // Strings and binaries: bytewise order, null by bytes.
      {"StringOrder", Tag::String, table({"abc", "ab", "b"}), std::nullopt,
       partial(SV::Bytes("ab"), SV::Bytes("b"), 0, 3)},
      {"StringHighBytesAreLarge", Tag::String, table({"\xC3\xA9", "z"}), std::nullopt,
       partial(SV::Bytes("z"), SV::Bytes("\xC3\xA9"), 0, 2)},
      {"StringEmptyFillNullsEmptyEntries", Tag::String, table({"", "x", ""}), FillValue::String(""),
       partial(SV::Bytes("x"), SV::Bytes("x"), 2, 3)},
      {"StringFillByBytes", Tag::String, table({"ab", "abc", "ab"}), FillValue::String("ab"),
       partial(SV::Bytes("abc"), SV::Bytes("abc"), 2, 3)},
      {"StringIntFillCountsNothing", Tag::String, table({""}), FillValue::Int(0),
       partial(SV::Bytes(""), SV::Bytes(""), 0, 1)},
      {"StringNoEntries", Tag::String, table({}), std::nullopt, {}},
      {"StringSevenBytes", Tag::String, Bytes{0, 0, 0, 0, 1, 0, 0}, std::nullopt, {}},
      {"StringAllNull", Tag::String, table({"n", "n"}), FillValue::String("n"),
       partial(std::nullopt, std::nullopt, 2, 2)},
      {"BinarySameLayout", Tag::Binary, table({std::string_view("\x00\x01", 2), "\xFF"}),
       std::nullopt,
       partial(SV::Bytes(std::string_view("\x00\x01", 2)), SV::Bytes("\xFF"), 0, 2)},
      // Malformed offset tables are never read outside the chunk.
      {"StringDecreasingOffsets", Tag::String, raw_table({0, 5, 3}, "abc"), std::nullopt, {}},
      {"StringOffsetPastEnd", Tag::String, raw_table({0, 100}, ""), std::nullopt, {}},
      {"StringOffsetNearU32Max", Tag::String, raw_table({0, 0xFFFFFFFF, 0xFFFFFFF0}, "xy"),
       std::nullopt, {}},
      {"StringFirstOffsetPastEnd", Tag::String, raw_table({50, 2}, "ab"), std::nullopt, {}},
      {"StringNoCountMatchesReadsWholeTable", Tag::String,
       [] {
         // Nine bytes: offsets 0 and 0, then 'z'. The expected partial still reports one empty
         // entry, so an unmatched count does not discard the entry those two offsets describe.
         Bytes b = raw_table({0, 0}, "");
         b.push_back('z');
         return b;
       }(),
       std::nullopt, partial(SV::Bytes(""), SV::Bytes(""), 0, 1)},
  };
}

// The name generator uses each case's name as the test suffix, so names must be unique and contain
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkPartial, ::testing::ValuesIn(chunk_cases()),
                         [](const auto& info) { return info.param.name; });

// Cells that reads fill in for chunks never written are null, whatever the
// kind of the fill: a chunk of them counts as all null for every element type
// with reads (text aside: its reads give empty strings).
template <class T>
void expect_fill_cells_null(const FillValue& fill, const std::string& what) {
  using tessra::array::ArrayElement;
  // Takes the cell value the array module gives unwritten cells for this fill, and encodes three
  // of them as a chunk. This ties the scan's fill conversion to the conversion reads use.
  const T cell = tessra::array::fill_element<T>(fill);
  auto bytes = ArrayElement<T>::encode_chunk(std::vector<T>{cell, cell, cell});
  // ASSERT_TRUE in a void helper returns only from the helper, so the caller's loop goes on with
  // the next type.
  ASSERT_TRUE(bytes);
  const PartialStats got = compute_chunk_partial(*bytes, ArrayElement<T>::dtype(), fill);
  EXPECT_EQ(got.null_count, 3u) << ArrayElement<T>::dtype().fmt() << " with fill " << what;
  EXPECT_FALSE(got.min) << ArrayElement<T>::dtype().fmt() << " with fill " << what;
}

// Ten fills of every kind across eleven element types, 110 checks in all. Float(-1e300) and
// Int(300) exercise out-of-range conversion into narrow types.
TEST(ChunkPartial, CellsReadAsTheFillAreNull) {
  const std::vector<std::pair<FillValue, std::string>> fills = {
      {FillValue::Bool(true), "Bool(true)"},         {FillValue::Bool(false), "Bool(false)"},
      {FillValue::Int(-1), "Int(-1)"},               {FillValue::Int(300), "Int(300)"},
      {FillValue::UInt((1ull << 40) + 7), "UInt(2^40 + 7)"},
      {FillValue::Float(2.7), "Float(2.7)"},         {FillValue::Float(-1e300), "Float(-1e300)"},
      {FillValue::Float(kQNaN), "Float(NaN)"},       {FillValue::String("x"), "String(x)"},
      {FillValue::Timestamp(-5), "Timestamp(-5)"},
  };
  for (const auto& [fill, what] : fills) {
    expect_fill_cells_null<int8_t>(fill, what);
    expect_fill_cells_null<int16_t>(fill, what);
    expect_fill_cells_null<int32_t>(fill, what);
    expect_fill_cells_null<int64_t>(fill, what);
    expect_fill_cells_null<uint8_t>(fill, what);
    expect_fill_cells_null<uint16_t>(fill, what);
    expect_fill_cells_null<uint32_t>(fill, what);
    expect_fill_cells_null<uint64_t>(fill, what);
    expect_fill_cells_null<float>(fill, what);
    expect_fill_cells_null<double>(fill, what);
    expect_fill_cells_null<tessra::timestamp::TimestampNs>(fill, what);
  }
}

TEST(ChunkPartial, StringCountIsFirstMatchingOffset) {
  // Every entry of a well-formed table is found, even when data bytes look
  // like offsets.
  Bytes b = table({"\x10\x00\x00\x00", "q"});
  // The table is offsets 0, 4, 5 and then five data bytes, the first four of which would read as
  // offset 16. Reading the first two offsets as a count leaves 9 data bytes, but offset[1] is 4,
  // so no match. Reading three leaves 5 bytes, and offset[2] is 5, so two rows.
  PartialStats p = compute_chunk_partial(b, Tag::String, std::nullopt);
  EXPECT_EQ(p.row_count, 2u);
  EXPECT_EQ(p.max, StatValue::Bytes("q"));
}

TEST(ChunkPartial, ReadsAtAnyAlignment) {
  Bytes b(1, 0);
  Bytes v = le<int64_t>({3, -4});
  b.insert(b.end(), v.begin(), v.end());
  // subspan(1) starts the Int64 data one byte past the vector's start, so the scan must not assume
  // aligned elements.
  PartialStats p =
      compute_chunk_partial(std::span<const uint8_t>(b).subspan(1), Tag::Int64, std::nullopt);
  EXPECT_EQ(p, partial(StatValue::Int(-4), StatValue::Int(3), 0, 2));
}

// Long inputs take the lane-parallel scan; pieces shorter than a lane group
// take the element-by-element one. Both must agree, whatever the positions of
// the extremes, the special values and the nulls (runs of nulls longer than
// a lane's count can hold included).
struct LongScanCase {
  std::string name;
  DType dtype;
  std::optional<FillValue> fill;
  // Element size in bytes. put() copies the low width bytes of a u64, assuming a little-endian
  // host.
  size_t width;
  std::vector<uint64_t> specials;  // bit patterns scattered over the input
  uint64_t null_bits;              // the fill's bit pattern, written in runs
};

void PrintTo(const LongScanCase& c, std::ostream* os) { *os << c.name; }

class LongScan : public ::testing::TestWithParam<LongScanCase> {};

TEST_P(LongScan, MatchesShortPieces) {
  const LongScanCase& c = GetParam();
  // n is 6109, which leaves a 13-element tail past the last multiple of 16, so the long scan's
  // remainder path is exercised too.
  const size_t n = 16 * 127 * 3 + 13;
  Bytes b(n * c.width);
  // xorshift64 with a fixed seed, so positions and values repeat from run to run.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  auto put = [&](size_t i, uint64_t v) { std::memcpy(b.data() + i * c.width, &v, c.width); };
  // The shift clears the top three bits. For 8-byte elements this keeps the sign and the top
  // exponent bit clear, so random doubles are never NaN or infinite. Narrower widths keep only low
  // bytes, which can hold any pattern.
  for (size_t i = 0; i < n; ++i) put(i, next() >> 3);
  // Specials land at pseudo-random positions and may overwrite each other or, further down, be
  // overwritten by nulls.
  for (uint64_t v : c.specials) put(next() % n, v);
  if (c.fill) {
    // A run of 4800 consecutive nulls at indices 100 to 4899.
    for (size_t i = 100; i < 100 + 16 * 300; ++i) put(i, c.null_bits);  // > 255 per lane
    for (size_t i = 0; i < 64; ++i) put(next() % n, c.null_bits);
  }
  PartialStats whole = compute_chunk_partial(b, c.dtype, c.fill);
  // An empty accumulator: no extremes and zero counts. Its name plays no part in the comparison
  // below.
  ArrayStats pieces{"a", {}, {}, 0, 0};
  // Pieces of 7 elements; the last one holds 6109 - 7 * 872 = 5 elements. Each piece is merged
  // through the ArrayStats and PartialStats overload.
  for (size_t at = 0; at < n; at += 7) {
    const size_t len = std::min<size_t>(7, n - at) * c.width;
    merge_partial(pieces, compute_chunk_partial(std::span<const uint8_t>(b).subspan(at * c.width, len), c.dtype, c.fill));
  }
  EXPECT_EQ(whole, partial(pieces.min, pieces.max, pieces.null_count, pieces.row_count));
  EXPECT_EQ(whole.row_count, n);

  // All nulls: no extremes.
  if (c.fill) {
    // Overwriting every element with the fill's bits must give no extremes with null count and row
    // count both equal to n.
    for (size_t i = 0; i < n; ++i) put(i, c.null_bits);
    EXPECT_EQ(compute_chunk_partial(b, c.dtype, c.fill), partial(std::nullopt, std::nullopt, n, n));
  }
}

std::vector<LongScanCase> long_scan_cases() {
  const uint64_t f32_nan = std::bit_cast<uint32_t>(kQNaNF);
  const uint64_t f32_neg_nan = 0xFFC00001u;
  const uint64_t f32_max_nan = 0x7FFFFFFFu;
  const uint64_t f32_inf = std::bit_cast<uint32_t>(kInfF);
  const uint64_t f32_neg_inf = std::bit_cast<uint32_t>(-kInfF);
  const uint64_t f32_neg_zero = 0x80000000u;
  const uint64_t f64_neg_nan = std::bit_cast<uint64_t>(nan_with_payload(7, true));
  const uint64_t f64_inf = std::bit_cast<uint64_t>(kInf);
  // null_bits must be the fill as stored in width bytes. For example, Int(-128) becomes 0x80 and
  // Int(-1) becomes all ones. In Float32ValueFill the 0.0 fill also nulls the scattered -0.0, as
  // the chunk cases expect.
  return {
      {"Int8Fill", Tag::Int8, FillValue::Int(-128), 1, {0x7F, 0x81}, 0x80},
      {"UInt8NoFill", Tag::UInt8, std::nullopt, 1, {0, 0xFF}, 0},
      {"Int16Fill", Tag::Int16, FillValue::Int(0), 2, {0x8000, 0x7FFF, 1}, 0},
      {"UInt32Fill", Tag::UInt32, FillValue::Int(7), 4, {0xFFFFFFFFu, 0}, 7},
      {"Int64Fill", Tag::Int64, FillValue::Int(-1), 8, {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull}, ~0ull},
      {"UInt64NoFill", Tag::UInt64, std::nullopt, 8, {~0ull, 0}, 0},
      {"TimestampFill", Tag::TimestampNs, FillValue::Int(0), 8, {0x8000000000000001ull}, 0},
      {"Float32NaNFill", Tag::Float32, FillValue::Float(kQNaN), 4,
       {f32_inf, f32_neg_inf, f32_neg_zero, f32_neg_nan, f32_max_nan}, f32_nan},
      {"Float32ValueFill", Tag::Float32, FillValue::Float(0.0), 4,
       {f32_nan, f32_neg_nan, f32_max_nan, f32_neg_zero, f32_inf}, 0},
      {"Float32NoFill", Tag::Float32, std::nullopt, 4, {f32_neg_nan, f32_max_nan, f32_neg_inf}, 0},
      {"Float64NaNFill", Tag::Float64, FillValue::Float(kQNaN), 8, {f64_inf, f64_neg_nan},
       std::bit_cast<uint64_t>(kQNaN)},
      {"Float64NoFill", Tag::Float64, std::nullopt, 8, {f64_neg_nan, f64_inf, 0x8000000000000000ull}, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, LongScan, ::testing::ValuesIn(long_scan_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- merge_partial ----

struct MergeCase {
  std::string name;
  std::optional<StatValue> stats_min, stats_max;
  std::optional<StatValue> part_min, part_max;
  std::optional<StatValue> want_min, want_max;
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, KeepsExtremes) {
  const MergeCase& c = GetParam();
  // Starting counts 1 and 2 plus the partial's 3 and 4 must give 4 and 6, with the name left
  // untouched.
  ArrayStats s{"a", c.stats_min, c.stats_max, 1, 2};
  merge_partial(s, c.part_min, c.part_max, 3, 4);
  EXPECT_EQ(s.min, c.want_min);
  EXPECT_EQ(s.max, c.want_max);
  EXPECT_EQ(s.null_count, 4u);
  EXPECT_EQ(s.row_count, 6u);
  EXPECT_EQ(s.name, "a");
}

std::vector<MergeCase> merge_cases() {
  using SV = StatValue;
  // Absent sides take the other side's value. Floats follow the same total order as the scan, with
  // -0.0 below 0.0 and NaNs at the ends. Bytes compare unsigned, with a prefix below the longer
  // string. A partial whose variant differs from the stored one leaves the stored extremes
  // unchanged.
  const double neg_nan = nan_with_payload(7, true);
  return {
      {"IntoEmptyTakesPartial", {}, {}, SV::Int(3), SV::Int(9), SV::Int(3), SV::Int(9)},
      {"AbsentPartialKeepsStats", SV::Int(3), SV::Int(9), {}, {}, SV::Int(3), SV::Int(9)},
      {"BothAbsent", {}, {}, {}, {}, {}, {}},
      {"SmallerMinLargerMax", SV::Int(3), SV::Int(9), SV::Int(-1), SV::Int(10), SV::Int(-1),
       SV::Int(10)},
      {"InsideKeepsStats", SV::Int(-1), SV::Int(10), SV::Int(3), SV::Int(9), SV::Int(-1),
       SV::Int(10)},
      {"UIntUnsignedOrder", SV::UInt(1), SV::UInt(2), SV::UInt(1ull << 63), SV::UInt(~0ull),
       SV::UInt(1), SV::UInt(~0ull)},
      {"TimestampSigned", SV::Timestamp(0), SV::Timestamp(0), SV::Timestamp(-5), SV::Timestamp(-5),
       SV::Timestamp(-5), SV::Timestamp(0)},
      {"FloatNegativeZeroBelowZero", SV::Float(0.0), SV::Float(-0.0), SV::Float(-0.0),
       SV::Float(0.0), SV::Float(-0.0), SV::Float(0.0)},
      {"FloatNaNsAtTheEnds", SV::Float(-kInf), SV::Float(kInf), SV::Float(neg_nan),
       SV::Float(kQNaN), SV::Float(neg_nan), SV::Float(kQNaN)},
      {"BytesPrefixIsSmaller", SV::Bytes("ab"), SV::Bytes("ab"), SV::Bytes("a"), SV::Bytes("abc"),
       SV::Bytes("a"), SV::Bytes("abc")},
      {"BytesUnsigned", SV::Bytes("z"), SV::Bytes("z"), SV::Bytes("\xFF"), SV::Bytes("\xFF"),
       SV::Bytes("z"), SV::Bytes("\xFF")},
      {"MismatchedVariantDropped", SV::Int(3), SV::Int(9), SV::UInt(0), SV::UInt(100), SV::Int(3),
       SV::Int(9)},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, Merge, ::testing::ValuesIn(merge_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MergeCounts, Saturate) {
  // Adding 10 to max - 1, and max to 5, must saturate at the u64 maximum rather than wrap.
  ArrayStats s{"a", {}, {}, std::numeric_limits<uint64_t>::max() - 1, 5};
  merge_partial(s, std::nullopt, std::nullopt, 10, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.null_count, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.row_count, std::numeric_limits<uint64_t>::max());
}

TEST(MergeCounts, FoldsChunksLikeFlush) {
  DType t = Tag::Int16;
  std::optional<FillValue> fill = FillValue::Int(0);
  // With fill 0: the first chunk is all null (3 nulls, no extremes), the second adds 1 null and
  // extremes -2 and 4, the empty one adds nothing, and the last adds 1 and 7. Totals: 4 nulls, 8
  // rows, min -2, max 7.
  ArrayStats s{"temps", {}, {}, 0, 0};
  for (const Bytes& chunk :
       {le<int16_t>({0, 0, 0}), le<int16_t>({4, 0, -2}), Bytes{}, le<int16_t>({7, 1})}) {
    merge_partial(s, compute_chunk_partial(chunk, t, fill));
  }
  EXPECT_EQ(s, (ArrayStats{"temps", StatValue::Int(-2), StatValue::Int(7), 4, 8}));
}

// ---- Statistics sidecar ----

Bytes u64le(uint64_t v) { return le<uint64_t>({v}); }

// std::copy does no bounds check, so at + v.size() must not exceed b.size().
void put_at(Bytes& b, size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + at); }

// Takes b by value and returns the changed copy, so a shared base image stays intact for other
// cases.
Bytes patched(Bytes b, size_t at, Bytes v) {
  put_at(b, at, v);
  return b;
}

// Appends the 12-byte trailer: the archive length as a u64, then "ARST".
Bytes with_trailer(Bytes archive) {
  Bytes len = u64le(archive.size());
  archive.insert(archive.end(), len.begin(), len.end());
  archive.insert(archive.end(), {'A', 'R', 'S', 'T'});
  return archive;
}

Bytes serialize(const StatsFile& f) {
  // gtest only evaluates the streamed message on failure, so r.error() is read only when r holds
  // an error. On failure this returns empty bytes, letting callers continue.
  auto r = f.serialize();
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : Bytes{};
}

TEST(StatsSidecar, EmptyFileGolden) {
  // An empty file is 16 zero bytes, followed by the length word 16 at offset 16 and the magic at
  // 24.
  Bytes want(16, 0);
  want = with_trailer(want);
  ASSERT_EQ(want.size(), 28u);
  EXPECT_EQ(serialize(StatsFile{}), want);
  auto back = StatsFile::deserialize(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->arrays.empty());
}

TEST(StatsSidecar, OneNumericEntryGolden) {
  StatsFile f;
  f.arrays.push_back({"temp", StatValue::Int(-5), StatValue::Float(2.5), 3, 10});
  // One 96-byte record at 0 and the root at 96, 112 bytes before the trailer. The name "temp" is
  // inline in the first 16 bytes, and its unused bytes are 0xFF. Each optional value has a
  // presence byte, a variant tag 8 bytes later and the value 8 bytes after that. Here Int is tag 0
  // and Float is tag 2.
  Bytes want(112, 0);
  const char name[] = "temp";
  std::memcpy(want.data(), name, 4);
  std::memset(want.data() + 4, 0xFF, 12);
  want[16] = 1;  // min: some, Int
  want[24] = 0;
  put_at(want, 32, le<int64_t>({-5}));
  want[48] = 1;  // max: some, Float
  want[56] = 2;
  put_at(want, 64, le<double>({2.5}));
  put_at(want, 80, u64le(3));
  put_at(want, 88, u64le(10));
  // The root, followed by the entry count 1 at 104.
  put_at(want, 96, Bytes{0xA0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  put_at(want, 104, u64le(1));
  want = with_trailer(want);
  EXPECT_EQ(serialize(f), want);
  auto back = StatsFile::deserialize(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

TEST(StatsSidecar, ByteStringEntryGolden) {
  StatsFile f;
  f.arrays.push_back({"s", StatValue::Bytes("abc"), StatValue::Bytes("xyz"), 0, 2});
  // The six data bytes, padded to 8, come first, so the record starts at 8 and the root at 104. A
  // bytes value stores an offset relative to its own field plus a length. The min word at 40 holds
  // -40, reaching "abc" at 0; the max word at 72 holds -69, reaching "xyz" at 3.
  Bytes want(120, 0);
  std::memcpy(want.data(), "abcxyz", 6);
  want[8] = 's';
  std::memset(want.data() + 9, 0xFF, 15);
  want[24] = 1;
  want[32] = 3;
  put_at(want, 40, le<int64_t>({-40}));
  put_at(want, 48, u64le(3));
  want[56] = 1;
  want[64] = 3;
  put_at(want, 72, le<int64_t>({-69}));
  put_at(want, 80, u64le(3));
  put_at(want, 96, u64le(2));  // row_count
  put_at(want, 104, le<int64_t>({-96}));
  put_at(want, 112, u64le(1));
  want = with_trailer(want);
  EXPECT_EQ(serialize(f), want);
  auto back = StatsFile::deserialize(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

// Stamps lie before the archive: one u64 per entry (2^64 - 1 for none), the
// block's length and "ARSN"; the archive and its trailer are those of the
// same entries unstamped, so a reader that knows no stamps reads them alike.
TEST(StatsSidecar, StampsGolden) {
  StatsFile f;
  // The stamp block holds stamp 7, then ~0 for the unstamped entry, then the block length 16 (two
  // 8-byte stamps) and "ARSN". The serialized plain file follows unchanged.
  f.arrays.push_back({"temp", StatValue::Int(-5), StatValue::Float(2.5), 3, 10, 7});
  f.arrays.push_back({"s", {}, {}, 0, 0});
  StatsFile plain = f;
  for (ArrayStats& a : plain.arrays) a.stamp.reset();
  Bytes want = u64le(7);
  for (Bytes part : {u64le(~0ull), u64le(16), Bytes{'A', 'R', 'S', 'N'}, serialize(plain)}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(serialize(f), want);
  auto back = StatsFile::deserialize(want);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, f);
  // Without the magic the block is bytes before the archive like any others:
  // the archive alone, as a reader without stamps takes it.
  auto archive_only = StatsFile::deserialize(patched(want, 27, Bytes{'X'}));
  ASSERT_TRUE(archive_only.has_value());
  EXPECT_EQ(*archive_only, plain);
}

TEST(StatsSidecar, ReadsStampsOfEveryWidth) {
  StatsFile f;
  // Stamps 0 and 2^32 - 1 are accepted, while a stamp of 2^32 is rejected among the corrupt cases;
  // the third entry has no stamp.
  f.arrays.push_back({"a", {}, {}, 0, 1, 0});
  f.arrays.push_back({"b", {}, {}, 0, 1, std::numeric_limits<uint32_t>::max()});
  f.arrays.push_back({"c", {}, {}, 0, 1});
  Bytes got = serialize(f);
  auto back = StatsFile::deserialize(got);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, f);
  // Bytes before the stamps are ignored as well.
  Bytes shifted(5, 0x55);
  shifted.insert(shifted.end(), got.begin(), got.end());
  auto back2 = StatsFile::deserialize(shifted);
  ASSERT_TRUE(back2.has_value());
  EXPECT_EQ(*back2, f);
}

TEST(StatsSidecar, LongNameThenBytesInFieldOrder) {
  const std::string name = "a-name-of-twenty-ch";  // 19 bytes: out of line
  StatsFile f;
  f.arrays.push_back({name, StatValue::Bytes(""), std::nullopt, 1, 1});
  f.arrays.push_back({"b", StatValue::Timestamp(-7), StatValue::Bytes("zz"), 0, 0});
  Bytes got = serialize(f);
  // name (19) at 0, empty min bytes at 19, "zz" at 19; records from 24.
  ASSERT_EQ(got.size(), 24u + 2 * 96 + 16 + 12);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 19), name);
  EXPECT_EQ(got[19], 'z');
  EXPECT_EQ(got[20], 'z');
  EXPECT_EQ(got[24], 0x80 | 19);                            // out-of-line length word
  // For the out-of-line name, the offset word sits 8 bytes into the field but counts from the
  // field's start (24), so -24 reaches 0. The bytes offsets further down count from their own
  // word.
  EXPECT_EQ(platform::load_le<int64_t>(&got[32]), -24);     // name at 0, base: the field
  EXPECT_EQ(platform::load_le<int64_t>(&got[24 + 32]), 19 - (24 + 32));  // empty min bytes
  EXPECT_EQ(platform::load_le<int64_t>(&got[120 + 64]), 19 - (120 + 64));  // "zz"
  auto back = StatsFile::deserialize(got);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

TEST(StatsSidecar, RoundTripsEveryVariant) {
  StatsFile f;
  // Covers the extremes of each numeric variant, a negative NaN with a payload, -0.0, a 300-byte
  // value, an empty name and a repeated name. Equality after the round trip requires exact order
  // and bits.
  f.arrays.push_back({"i", StatValue::Int(std::numeric_limits<int64_t>::min()),
                      StatValue::Int(std::numeric_limits<int64_t>::max()), 0, 0});
  f.arrays.push_back({"u", StatValue::UInt(0), StatValue::UInt(~0ull), ~0ull, ~0ull});
  f.arrays.push_back(
      {"f", StatValue::Float(nan_with_payload(0xABC, true)), StatValue::Float(-0.0), 5, 6});
  f.arrays.push_back({"t", StatValue::Timestamp(-1), std::nullopt, 7, 8});
  f.arrays.push_back({"", std::nullopt, StatValue::Bytes(std::string(300, '\xEE')), 9, 10});
  f.arrays.push_back({"a", {}, {}, 0, 0});
  f.arrays.push_back({"a", {}, {}, 1, 1});  // duplicate names are kept
  Bytes got = serialize(f);
  auto back = StatsFile::deserialize(got);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, f);
  // Bytes before the archive are ignored, at any alignment.
  Bytes shifted(3, 0x55);
  shifted.insert(shifted.end(), got.begin(), got.end());
  auto back2 = StatsFile::deserialize(shifted);
  ASSERT_TRUE(back2.has_value());
  EXPECT_EQ(*back2, f);
}

TEST(StatsSidecar, NameThatIsNotUtf8CannotBeWritten) {
  StatsFile f;
  // "\xFF\xFE" is not valid UTF-8, so serialize must fail with the archive module's generic
  // failure and produce no bytes.
  f.arrays.push_back({"\xFF\xFE", {}, {}, 0, 0});
  auto r = f.serialize();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tessra::archive::failure());
}

TEST(StatsSidecar, Upsert) {
  StatsFile f;
  // Upserting an existing name replaces the whole entry in place, keeping its position without
  // adding counts, so b's row count becomes 20, not 22. A new name is appended at the end.
  f.upsert({"a", StatValue::Int(1), StatValue::Int(2), 0, 1});
  f.upsert({"b", {}, {}, 0, 2});
  f.upsert({"c", {}, {}, 0, 3});
  f.upsert({"b", StatValue::UInt(5), StatValue::UInt(6), 4, 20});
  ASSERT_EQ(f.arrays.size(), 3u);
  EXPECT_EQ(f.arrays[0].name, "a");
  EXPECT_EQ(f.arrays[1], (ArrayStats{"b", StatValue::UInt(5), StatValue::UInt(6), 4, 20}));
  EXPECT_EQ(f.arrays[2].name, "c");
  f.upsert({"d", {}, {}, 0, 0});
  ASSERT_EQ(f.arrays.size(), 4u);
  EXPECT_EQ(f.arrays[3].name, "d");
  ASSERT_NE(f.find("b"), nullptr);
  EXPECT_EQ(f.find("b")->row_count, 20u);
  EXPECT_EQ(f.find("zz"), nullptr);
}

// ---- Corrupt sidecars ----

struct CorruptCase {
  std::string name;
  Bytes bytes;
  Error want;
};

class CorruptSidecar : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptSidecar, Fails) {
  auto r = StatsFile::deserialize(GetParam().bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), GetParam().want.to_string());
}

Bytes one_entry(const ArrayStats& a) {
  StatsFile f;
  f.arrays.push_back(a);
  return serialize(f);
}

std::vector<CorruptCase> corrupt_cases() {
  // too_short covers input under the 12-byte trailer. magic covers a wrong trailer tag, and
  // exceeds covers a length word larger than the bytes before the trailer. Anything wrong inside
  // the archive gives the archive's generic failure, and a bad stamp block gives its own error.
  const Error bad = tessra::archive::failure();
  const Error too_short = Error::invalid_footer("stats data too short");
  const Error magic = Error::invalid_footer("invalid stats magic");
  const Error exceeds = Error::invalid_footer("stats size exceeds data");
  const Bytes empty = serialize(StatsFile{});
  const Bytes numeric = one_entry({"n", StatValue::Int(1), StatValue::Int(2), 0, 1});
  const Bytes bytes_entry = one_entry({"s", StatValue::Bytes("abc"), StatValue::Bytes("xyz"), 0, 2});
  auto footer = tessra::footer::Footer{}.serialize();
  const Error stamps = Error::invalid_footer("invalid stats stamps");
  // One entry stamped 3: the stamp at 0, the block's length at 8, "ARSN" at 16.
  const Bytes stamped = [] {
    StatsFile f;
    f.arrays.push_back({"n", StatValue::Int(1), StatValue::Int(2), 0, 1, 3});
    return serialize(f);
  }();
  return {
      {"StampsLengthOffTheEntries", patched(stamped, 8, u64le(16)), stamps},
      {"StampsLengthHuge", patched(stamped, 8, u64le(~0ull)), stamps},
      {"StampAboveThirtyTwoBits", patched(stamped, 0, u64le(1ull << 32)), stamps},
      {"StampsOfNoEntry", [&] {
         // A stamp block claiming 16 bytes with no stamps before it, in front of an archive with
         // no entries.
         Bytes b = u64le(16);
         b.insert(b.end(), {'A', 'R', 'S', 'N'});
         b.insert(b.end(), empty.begin(), empty.end());
         return b;
       }(), stamps},
      {"Empty", {}, too_short},
      {"ElevenBytes", Bytes(11, 0), too_short},
      {"TrailerOnlyLengthZero", with_trailer({}), bad},  // no room for the root
      {"FooterReadAsStats", footer ? *footer : Bytes{'T', 'Q', 'M', 'X'}, magic},
      {"LowercaseMagic", patched(empty, 24, Bytes{'a', 'r', 's', 't'}), magic},
      {"LengthOneTooLarge", patched(empty, 16, u64le(17)), exceeds},
      {"LengthHuge", patched(empty, 16, u64le(~0ull)), exceeds},
      {"LengthNotMultipleOfEight", patched(numeric, 112, u64le(108)), bad},
      {"LengthShorterThanRoot", patched(empty, 16, u64le(8)), bad},
      {"RootPointsPastItself", patched(numeric, 96, le<int64_t>({8})), bad},
      {"RootCountTooLarge", patched(numeric, 104, u64le(2)), bad},
      {"RootCountOverflows", patched(numeric, 104, u64le(1ull << 60)), bad},
      {"MinOptionTagTwo", patched(numeric, 16, Bytes{2}), bad},
      {"MaxOptionTagTwo", patched(numeric, 48, Bytes{2}), bad},
      {"MinVariantTagFive", patched(numeric, 24, Bytes{5}), bad},
      {"MaxVariantTagFive", patched(numeric, 56, Bytes{5}), bad},
      {"BytesCountTwoToThe63", patched(bytes_entry, 48, u64le(1ull << 63)), bad},
      {"BytesCountPastRecords", patched(bytes_entry, 48, u64le(9)), bad},
      {"BytesOverlapEarlierClaim", patched(bytes_entry, 72, le<int64_t>({-72})), bad},
      {"BytesReordered", patched(patched(bytes_entry, 40, le<int64_t>({-37})), 72,
                                 le<int64_t>({-72})), bad},
      {"NameOutOfLineTooShort",
       patched(numeric, 0, Bytes{0x80 | 16, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF}),
       bad},
      {"NameInvalidUtf8", patched(numeric, 0, Bytes{0xC0, 0xAF}), bad},
      {"TruncatedArchive", [&] {
         // Dropping the first 8 bytes leaves 104 bytes before the trailer, which still claims 112,
         // so the error is exceeds and not an archive failure.
         Bytes b(numeric.begin() + 8, numeric.end());
         return b;
       }(), exceeds},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, CorruptSidecar, ::testing::ValuesIn(corrupt_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(StatsSidecar, LengthWordEqualToAvailableBytesPasses) {
  Bytes b = serialize(StatsFile{});
  // Length 16 with exactly 16 bytes before the trailer.
  ASSERT_EQ(platform::load_le<uint64_t>(&b[16]), b.size() - 12);
  EXPECT_TRUE(StatsFile::deserialize(b).has_value());
}

// ---- read_stats_file ----

// An in-memory object that counts the calls made on it.
class MemStorage final : public tessra::storage::Storage {
 public:
  explicit MemStorage(Bytes data) : data_(std::move(data)) {}
  std::optional<Error> size_error;
  bool short_reads = false;
  // Counts size() and read_range() calls. It is mutable because both are const overrides.
  mutable int calls = 0;

  tessra::error::Result<platform::Bytes> read_range(uint64_t start, uint64_t end) const override {
    ++calls;
    if (start > end || end > data_.size()) return tessra::error::fail(Error::storage("range"));
    // Returns one byte less than asked for any non-empty range, to test how the reader handles
    // short reads.
    if (short_reads && end > start) --end;
    return platform::Bytes::copy_from(std::span<const uint8_t>(data_).subspan(start, end - start));
  }
  tessra::error::Result<void> write(platform::Bytes) const override {
    return tessra::error::fail(Error::storage("read only"));
  }
  tessra::error::Result<uint64_t> size() const override {
    ++calls;
    if (size_error) return tessra::error::fail(*size_error);
    return data_.size();
  }
  tessra::error::Result<std::unique_ptr<tessra::storage::MultipartWriter>> write_multipart()
      const override {
    return tessra::error::fail(Error::storage("read only"));
  }

 private:
  Bytes data_;
};

TEST(ReadStatsFile, ReadsWithThreeCalls) {
  StatsFile f;
  f.arrays.push_back({"x", StatValue::Bytes("lo"), StatValue::Bytes("hi"), 1, 4});
  // The five prefix bytes lie before the archive, and the call count shows only the needed ranges
  // are fetched.
  Bytes b(5, 0x42);  // bytes before the archive are never fetched
  Bytes s = serialize(f);
  b.insert(b.end(), s.begin(), s.end());
  MemStorage st(b);
  auto r = tessra::stats::read_stats_file(st);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, f);
  // As the failure cases show, these are one size query, one trailer read and one archive read.
  EXPECT_EQ(st.calls, 3);
}

TEST(ReadStatsFile, ReadsTheStampsBeforeTheArchive) {
  StatsFile f;
  f.arrays.push_back({"x", StatValue::Bytes("lo"), StatValue::Bytes("hi"), 1, 4, 12});
  MemStorage st(serialize(f));
  auto r = tessra::stats::read_stats_file(st);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, f);
  // The stamp block costs one more range read.
  EXPECT_EQ(st.calls, 4);
}

struct ReadCase {
  std::string name;
  Bytes bytes;
  Error want;
  int calls;
};

class ReadStatsFileFails : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadStatsFileFails, Fails) {
  MemStorage st(GetParam().bytes);
  auto r = tessra::stats::read_stats_file(st);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), GetParam().want.to_string());
  EXPECT_EQ(st.calls, GetParam().calls);
}

std::vector<ReadCase> read_cases() {
  const Bytes empty = serialize(StatsFile{});
  auto footer = tessra::footer::Footer{}.serialize();
  return {
      {"ElevenBytes", Bytes(11, 0), Error::invalid_footer("stats file too short"), 1},
      {"Footer", footer ? *footer : Bytes(20, 0), Error::invalid_footer("invalid stats magic"), 2},
      {"LengthTooLarge", patched(empty, 16, u64le(17)),
       Error::invalid_footer("stats size exceeds data"), 2},
      {"CorruptArchive", patched(empty, 8, u64le(1)), tessra::archive::failure(), 3},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadStatsFileFails, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ReadStatsFile, ShortTrailerReadIsBadMagic) {
  MemStorage st(serialize(StatsFile{}));
  // The trailer comes back one byte short, so the magic check fails before any archive read.
  st.short_reads = true;
  auto r = tessra::stats::read_stats_file(st);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid footer: invalid stats magic");
}

TEST(ReadStatsFile, StorageErrorPassesUnchanged) {
  MemStorage st(serialize(StatsFile{}));
  st.size_error = Error::storage("Object at location x not found");
  auto r = tessra::stats::read_stats_file(st);
  ASSERT_FALSE(r.has_value());
  // An error from size() must reach the caller as the same Error, not rewrapped.
  EXPECT_EQ(r.error(), *st.size_error);
}

}  // namespace
