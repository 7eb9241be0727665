/*
 * Checks that Footer serializes to an exact byte archive and reads it back. Golden layouts are
 * built by hand with little-endian helpers; round trips cover every field variant; a table of
 * corrupted inputs maps each to its exact error text. Each archive is followed by a 12-byte
 * trailer holding its length and four magic bytes. The whole-object test shows deserialize finds
 * the archive from the end of a buffer even when block bytes precede it. The corrupt cases edit
 * single fields of the one-block golden bytes at fixed positions, so any change to that layout
 * moves every edit offset below.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/src/checked.hpp"
#include "tessra/src/archive.hpp"
#include "tessra/src/footer.hpp"

using tessra::block::BlockMeta;
using tessra::dtype::DType;
using tessra::dtype::Tag;
using tessra::footer::Footer;
using tessra::layout::ArrayMeta;
using tessra::layout::Attributes;
using tessra::layout::AttributeValue;
using tessra::layout::ChunkEntry;
using tessra::layout::FillValue;

namespace {

using Bytes = std::vector<uint8_t>;

// Every structural failure (bad pointers, counts, tags, UTF-8, archives too short for a root)
// reports this one text, so the corrupt table cannot tell those cases apart by message. Only the
// trailer checks and the version check have texts of their own.
const std::string kSerializationText =
    std::string("serialization error: ") + tessra::archive::kFailureText;

// 27 bytes is longer than the 16-byte inline slot, so the golden stores this name out of line at
// archive position 56. It ends before 83, which leaves byte 83 as padding ahead of the shape
// vector at 84.
const std::string kName27 = "surface_air_temperature_2m_";

template <class T>
void put(Bytes& b, size_t at, T v) {
  // Writes v little-endian at byte offset at; the caller must have sized b so the whole T fits.
  platform::store_le<T>(b.data() + at, v);
}

// Fills a 16-byte inline string slot: the text, then 0xFF in each remaining byte. Callers pass at
// most 16 bytes; an empty string gives sixteen 0xFF bytes, as the empty-footer golden writes by
// hand at 80.
void put_inline(Bytes& b, size_t at, std::string_view s) {
  std::memcpy(b.data() + at, s.data(), s.size());
  std::memset(b.data() + at + s.size(), 0xFF, 16 - s.size());
}

// Appends the 12-byte trailer: the archive length a as a little-endian u64, then the four magic
// bytes. a need not match the real archive size, which the corrupt cases rely on.
void put_trailer(Bytes& b, uint64_t a) {
  size_t at = b.size();
  b.resize(at + 12);
  put<uint64_t>(b, at, a);
  std::memcpy(b.data() + at + 8, "TQMX", 4);
}

// One float32 array of 10 elements in a single 10-element chunk of 40 bytes with a float fill; the
// golden bytes below encode exactly these values, so a change here must be mirrored there.
ArrayMeta one_array() {
  ArrayMeta a;
  a.name = kName27;
  a.dtype = Tag::Float32;
  a.layout.shape = {10};
  a.layout.dim_names = {"dim0"};
  a.layout.chunk_shape = {10};
  a.layout.chunks = {ChunkEntry{{0}, 0, 0, 40}};
  a.fill_value = FillValue::Float(0.0);
  return a;
}

// The one-block, one-array footer.
Footer one_block_footer() {
  Footer f;
  f.blocks = {BlockMeta{0, 0, 30, 40, "zstd"}};
  f.arrays = {one_array()};
  f.delta_id = 1;
  f.base_path = "a/data.tq";
  return f;
}

// Its serialized bytes, laid out field by field from the format tables.
Bytes one_block_golden() {
  // Out-of-line data and child records come first, then the 168-byte array record at 144 and the
  // 96-byte root at 312 (144 + 168 = 312, 312 + 96 = 408). Vector pointers are self-relative: -100
  // stored at 184 targets 184 - 100 = 84, where the shape's single entry 10 sits.
  Bytes b(408, 0);
  // BlockMeta at 0.
  put<uint64_t>(b, 16, 30);
  put<uint64_t>(b, 24, 40);
  // Tag byte of the codec option, which is set here; the corrupt table shows 2 is rejected at this
  // byte.
  b[32] = 1;
  put_inline(b, 40, "zstd");
  std::memcpy(b.data() + 56, kName27.data(), 27);
  put<uint32_t>(b, 84, 10);
  put_inline(b, 88, "dim0");
  put<uint32_t>(b, 104, 10);
  put<uint32_t>(b, 108, 0);
  // ChunkEntry at 112.
  put<int64_t>(b, 112, -4);
  put<uint64_t>(b, 120, 1);
  put<uint32_t>(b, 136, 40);
  // ArrayMeta at 144.
  put<uint64_t>(b, 144, 0x9B);
  put<int64_t>(b, 152, -88);
  // The dtype record sits inside the array record at 160; tag 9 matches the Float32 record byte
  // checked in the nested-list test.
  b[160] = 9;
  // Four (pointer, count 1) pairs: 184 to 84 (shape), 200 to 88 (dim_names), 216 to 104
  // (chunk_shape), 232 to 112 (chunk table).
  put<int64_t>(b, 184, -100);
  put<uint64_t>(b, 192, 1);
  put<int64_t>(b, 200, -112);
  put<uint64_t>(b, 208, 1);
  put<int64_t>(b, 216, -112);
  put<uint64_t>(b, 224, 1);
  put<int64_t>(b, 232, -120);
  put<uint64_t>(b, 240, 1);
  // Fill value: option tag at 248 and variant byte 3 at 256; the 0.0 payload needs no bytes
  // because the buffer starts zeroed.
  b[248] = 1;
  b[256] = 3;
  put<int64_t>(b, 296, -152);
  // Root at 312.
  put<uint32_t>(b, 312, 4);
  put<int64_t>(b, 320, -320);
  put<uint64_t>(b, 328, 1);
  put<int64_t>(b, 336, -192);
  put<uint64_t>(b, 344, 1);
  put<int64_t>(b, 352, -40);
  put<int64_t>(b, 368, -56);
  put<uint32_t>(b, 384, 1);
  put_inline(b, 392, "a/data.tq");
  // The length word equals the archive size, so the archive starts at buffer offset 0.
  put_trailer(b, 408);
  return b;
}

// Fails the current test on a serialization error but returns an empty buffer, so the caller keeps
// running and reports its own mismatch.
Bytes serialize(const Footer& f) {
  auto r = f.serialize();
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : Bytes{};
}

// Maps success to "ok" so success and failure cases compare against one string.
std::string read_error(const Bytes& b) {
  auto r = Footer::deserialize(b);
  if (r) return "ok";
  return r.error().to_string();
}

TEST(FooterGolden, EmptyBaseIs108Bytes) {
  // An empty footer is only the 96-byte root plus the 12-byte trailer. Version 4 sits at 0, and
  // each empty vector's pointer (at 8, 24, 40, 56) targets the root start, e.g. 8 + (-8) = 0.
  Bytes expected(108, 0);
  expected[0] = 4;
  put<int64_t>(expected, 8, -8);
  put<int64_t>(expected, 24, -24);
  put<int64_t>(expected, 40, -40);
  put<int64_t>(expected, 56, -56);
  std::memset(expected.data() + 80, 0xFF, 16);
  put<uint64_t>(expected, 96, 96);
  std::memcpy(expected.data() + 104, "TQMX", 4);

  Footer f;
  EXPECT_EQ(serialize(f), expected);
  auto back = Footer::deserialize(expected);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);
}

TEST(FooterGolden, OneBlockOneArrayIs408ByteArchive) {
  // Every golden offset assumes a 27-byte name.
  ASSERT_EQ(kName27.size(), 27u);
  Bytes golden = one_block_golden();
  EXPECT_EQ(serialize(one_block_footer()), golden);

  // Read back from a whole object: the 30 block bytes precede the archive.
  Bytes object(30 + golden.size(), 0xAB);
  std::memcpy(object.data() + 30, golden.data(), golden.size());
  auto back = Footer::deserialize(object);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, one_block_footer());
}

TEST(FooterGolden, NestedListStoresChildRecordsInnermostFirst) {
  Footer f;
  ArrayMeta a;
  a.name = "x";
  a.dtype = DType::list(DType::fixed_size_list(Tag::Float32, 3));
  f.arrays = {a};
  Bytes b = serialize(f);
  // Float32 record at 0, FixedSizeList record at 24 pointing back at it,
  // then the (empty) shape at 48 and the array record at 48.
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(b[24], 13);
  EXPECT_EQ(platform::load_le<int64_t>(b.data() + 32), -32);
  EXPECT_EQ(platform::load_le<uint32_t>(b.data() + 40), 3u);
  // The array record at 48 embeds the List dtype at 48 + 16 (tag 14). Its child pointer at 72 is
  // stored as target minus field position, 24 - 72 = -48.
  EXPECT_EQ(b[48 + 16], 14);
  EXPECT_EQ(platform::load_le<int64_t>(b.data() + 48 + 24), 24 - (48 + 24));
  auto back = Footer::deserialize(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->arrays[0].dtype, a.dtype);
}

TEST(FooterGolden, NameOf16BytesInlineAnd17OutOfLine) {
  // 16 bytes fill the inline slot exactly; 17 forces out-of-line storage.
  for (size_t len : {16u, 17u}) {
    Footer f;
    ArrayMeta a;
    a.name = std::string(len, 'n');
    f.arrays = {a};
    Bytes b = serialize(f);
    // Bytes ahead of the array record: total minus trailer (12), root (96) and one array record
    // (168). Zero means nothing was stored out of line.
    size_t record = b.size() - 12 - 96 - 168;
    if (len == 16) {
      EXPECT_EQ(record, 0u);
      // Inline: the name fills the first 16 bytes of the array record at 0.
      EXPECT_EQ(std::string(b.begin(), b.begin() + 16), a.name);
    } else {
      EXPECT_EQ(record, 24u);  // 17 text bytes, padded to 8
      EXPECT_EQ(std::string(b.begin(), b.begin() + 17), a.name);
      // Out of line: the 17 text bytes sit at 0, and the slot's pointer -24 counts from the slot
      // start at 24 back to 0.
      EXPECT_EQ(platform::load_le<uint64_t>(b.data() + record), 0x91u);
      EXPECT_EQ(platform::load_le<int64_t>(b.data() + record + 8), -24);
    }
    auto back = Footer::deserialize(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->arrays[0].name, a.name);
  }
}

// ---- round trips ------------------------------------------------------------

void expect_round_trip(const Footer& f) {
  // Archives are 8-aligned once the trailer is excluded. Serializing the decoded footer must give
  // the same bytes, so encoding is deterministic.
  Bytes b = serialize(f);
  EXPECT_EQ((b.size() - 12) % 8, 0u);
  auto back = Footer::deserialize(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(serialize(*back), b);
}

TEST(FooterRoundTrip, EveryFillValueVariant) {
  Footer f;
  // The null option plus each variant; strings of 0, 5 and over 16 bytes reach the empty, inline
  // and out-of-line forms.
  std::vector<std::optional<FillValue>> fills = {
      std::nullopt,
      FillValue::Bool(true),
      FillValue::Bool(false),
      FillValue::Int(-7),
      FillValue::UInt(UINT64_MAX),
      FillValue::Float(-0.5),
      FillValue::String(""),
      FillValue::String("short"),
      FillValue::String("a fill text well over sixteen bytes"),
      FillValue::Timestamp(-1234567890123),
  };
  for (size_t i = 0; i < fills.size(); ++i) {
    ArrayMeta a = one_array();
    a.name = "array_" + std::to_string(i);
    a.fill_value = fills[i];
    f.arrays.push_back(a);
  }
  expect_round_trip(f);
}

TEST(FooterRoundTrip, TombstonesRankZeroAndNestedTypes) {
  Footer f;
  ArrayMeta scalar;
  scalar.name = "rank0";
  scalar.dtype = Tag::Int64;
  // A rank-0 array has no shape entries and one chunk whose coordinate is empty.
  scalar.layout.chunks = {ChunkEntry{{}, 0, 0, 8}};
  f.arrays.push_back(scalar);

  ArrayMeta dead = one_array();
  dead.name = "tombstone with a long enough name";
  // A deleted array keeps its record with no chunks, and the round trip must keep the deleted
  // flag.
  dead.layout.chunks.clear();
  dead.deleted = true;
  f.arrays.push_back(dead);

  ArrayMeta nested = one_array();
  nested.name = "nested";
  nested.dtype = DType::fixed_size_list(DType::list(DType::fixed_size_list(Tag::UInt16, 4)), 2);
  // Extents 0 and 4294967295 reach both ends of the u32 range; dim names cover inline, out-of-line
  // and empty text.
  nested.layout.shape = {5, 0, 4294967295u};
  nested.layout.dim_names = {"a", "a dimension name beyond sixteen", ""};
  nested.layout.chunk_shape = {1, 2, 3};
  nested.layout.chunks = {ChunkEntry{{1, 2, 3}, 7, 8, 9}, ChunkEntry{{4, 5, 6}, 1, 2, 3}};
  f.arrays.push_back(nested);

  // Blocks with no codec, a short codec id and one over 16 bytes.
  f.blocks = {BlockMeta{0, 0, 10, 10, std::nullopt}, BlockMeta{1, 10, 5, 100, "lz4"},
              BlockMeta{2, 15, 3, 3, "a codec id over sixteen bytes"}};
  f.delta_id = 4294967295u;
  f.base_path = "a base path that is stored out of line/data.tq";
  expect_round_trip(f);
}

TEST(FooterRoundTrip, AttributeTablesAndPairs) {
  Footer f;
  // Keys cover empty, inline and out-of-line text; values use each AttributeValue index from 0 to
  // 11, including both string forms.
  f.attribute_keys = {"", "k", "a key longer than sixteen bytes"};
  f.attribute_values = {AttributeValue(std::in_place_index<0>, true),
                        AttributeValue(std::in_place_index<1>, int8_t{-2}),
                        AttributeValue(std::in_place_index<2>, int16_t{-300}),
                        AttributeValue(std::in_place_index<3>, int32_t{-70000}),
                        AttributeValue(std::in_place_index<4>, int64_t{-1} << 40),
                        AttributeValue(std::in_place_index<5>, uint8_t{200}),
                        AttributeValue(std::in_place_index<6>, uint16_t{60000}),
                        AttributeValue(std::in_place_index<7>, uint32_t{4000000000u}),
                        AttributeValue(std::in_place_index<8>, UINT64_MAX),
                        AttributeValue(std::in_place_index<9>, 1.5f),
                        AttributeValue(std::in_place_index<10>, -2.25),
                        AttributeValue(std::in_place_index<11>, std::string("v")),
                        AttributeValue(std::in_place_index<11>, std::string("a value text beyond sixteen"))};
  ArrayMeta a16 = one_array(), a32 = one_array(), a64 = one_array();
  // One pairs vector per index width (variants 0, 1, 2), one width per array; the chosen variant
  // must survive the round trip.
  a16.attributes.pairs.emplace<0>(std::vector<std::pair<uint16_t, uint16_t>>{{1, 2}, {3, 4}, {5, 6}});
  a32.attributes.pairs.emplace<1>(std::vector<std::pair<uint32_t, uint32_t>>{{7, 8}});
  a64.attributes.pairs.emplace<2>(std::vector<std::pair<uint64_t, uint64_t>>{{9, UINT64_MAX}});
  a32.name = "b";
  a64.name = "c";
  f.arrays = {a16, a32, a64};
  expect_round_trip(f);

  // The attribute value layout: each payload at its natural offset.
  Footer g;
  // A lone int16 value: variant index 2 in byte 0, payload at offset 2, its natural alignment,
  // little-endian so 0x02 comes before 0x01.
  g.attribute_values = {AttributeValue(std::in_place_index<2>, int16_t{0x0102})};
  Bytes b = serialize(g);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[2], 0x02);
  EXPECT_EQ(b[3], 0x01);
}

TEST(FooterRoundTrip, DeepListChainNeedsNoStack) {
  DType d = Tag::Int8;
  // 200000 levels alternate FixedSizeList (size i on even i) and List; serialize, deserialize and
  // dtype comparison must all handle this depth.
  for (int i = 0; i < 200000; ++i) d = (i % 2) ? DType::list(std::move(d)) : DType::fixed_size_list(std::move(d), i);
  Footer f;
  ArrayMeta a;
  a.name = "deep";
  a.dtype = d;
  f.arrays = {a};
  Bytes b = serialize(f);
  auto back = Footer::deserialize(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->arrays[0].dtype, d);
}

TEST(FooterWrite, InvalidUtf8NameIsRefused) {
  Footer f;
  ArrayMeta a;
  // Five bytes ending in a sequence that is not valid UTF-8; serialize refuses the footer with the
  // shared serialization text.
  a.name = std::string("bad\xC0\x80", 5);
  f.arrays = {a};
  auto r = f.serialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kSerializationText);
}

// ---- corrupt inputs ---------------------------------------------------------

struct CorruptCase {
  const char* name;
  std::function<Bytes()> make;
  std::string error;
};

// Lets gtest print a case by its name instead of dumping the struct and its std::function.
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

// Applies `edit` to the one-block footer (positions are archive positions).
std::function<Bytes()> edit(std::function<void(Bytes&)> f) {
  // Each call rebuilds the golden bytes, so cases never share edited state.
  return [f] {
    Bytes b = one_block_golden();
    f(b);
    return b;
  };
}

// The one-block footer written with another footer value.
std::function<Bytes()> with(std::function<void(Footer&)> f) {
  // Edits the footer value rather than its bytes, for cases where serialize still succeeds but
  // reading back must fail, such as unsupported versions.
  return [f] {
    Footer footer = one_block_footer();
    f(footer);
    return serialize(footer);
  };
}

// Trailer checks have texts of their own: fewer than 12 bytes, a wrong magic byte, or a length
// word above n - 12 (the golden's 408 raised to 409 or to the maximum).
const std::string kShort = "invalid footer: data too short for trailer";
const std::string kMagic = "invalid footer: invalid magic bytes";
const std::string kSize = "invalid footer: footer_size exceeds available data";

class FooterCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(FooterCorrupt, FailsWithItsText) { EXPECT_EQ(read_error(GetParam().make()), GetParam().error); }

// Pointer cases edit the root. 320 set to 0 targets inside the root, and -328 targets 320 - 328 =
// -8, before the archive. Counts at 328 and 344 are too large: 2 arrays of 168 bytes from 144 run
// past the root at 312. 336 set to -336 aims arrays at 0, the block table; 216 set to -132 aims
// chunk_shape at 84, the shape. 184 set to -101 gives 83, which is not 8-aligned. The remaining
// cases break tags, option bytes, lengths and UTF-8 at the offsets the golden defines.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FooterCorrupt,
    ::testing::Values(
        CorruptCase{"Empty", [] { return Bytes{}; }, kShort},
        CorruptCase{"ElevenBytes", [] { return Bytes(11, 0); }, kShort},
        CorruptCase{"BadMagic", edit([](Bytes& b) { b.back() = 'Y'; }), kMagic},
        CorruptCase{"LowercaseMagic", edit([](Bytes& b) { b[b.size() - 4] = 't'; }), kMagic},
        CorruptCase{"LengthOneTooLarge", edit([](Bytes& b) { put<uint64_t>(b, 408, 409); }), kSize},
        CorruptCase{"LengthMax", edit([](Bytes& b) { put<uint64_t>(b, 408, UINT64_MAX); }), kSize},
        CorruptCase{"ZeroLengthArchive",
                    [] {
                      // Twelve bytes whose trailer claims a 0-byte archive: the trailer checks
                      // pass, but there is no room for a root.
                      Bytes b;
                      put_trailer(b, 0);
                      return b;
                    },
                    kSerializationText},
        CorruptCase{"ArchiveOf95Bytes",
                    [] {
                      // 95 archive bytes is one short of the 96-byte root.
                      Bytes b(95, 0);
                      put_trailer(b, 95);
                      return b;
                    },
                    kSerializationText},
        CorruptCase{"MisalignedRoot",
                    [] {
                      // A zero byte in front shifts everything by one, and the length word, now at
                      // 409, is set to match. The archive then spans from 0 and its root starts at
                      // 409 - 96 = 313, which is not 8-aligned.
                      Bytes b = one_block_golden();
                      b.insert(b.begin(), 0);
                      put<uint64_t>(b, 409, 409);
                      return b;
                    },
                    kSerializationText},
        CorruptCase{"VectorPastRoot", edit([](Bytes& b) { put<int64_t>(b, 320, 0); }), kSerializationText},
        CorruptCase{"VectorBeforeArchive", edit([](Bytes& b) { put<int64_t>(b, 320, -328); }),
                    kSerializationText},
        CorruptCase{"VectorPointerMin", edit([](Bytes& b) { put<int64_t>(b, 320, INT64_MIN); }),
                    kSerializationText},
        CorruptCase{"VectorPointerMax", edit([](Bytes& b) { put<int64_t>(b, 320, INT64_MAX); }),
                    kSerializationText},
        CorruptCase{"CountOverflows", edit([](Bytes& b) { put<uint64_t>(b, 328, uint64_t{1} << 60); }),
                    kSerializationText},
        CorruptCase{"CountMax", edit([](Bytes& b) { put<uint64_t>(b, 328, UINT64_MAX); }),
                    kSerializationText},
        CorruptCase{"CountPastRoot", edit([](Bytes& b) { put<uint64_t>(b, 344, 2); }), kSerializationText},
        CorruptCase{"OverlappingClaims",  // arrays pointing back at the block table
                    edit([](Bytes& b) { put<int64_t>(b, 336, -336); }), kSerializationText},
        CorruptCase{"ReorderedClaims",  // chunk_shape pointing at shape
                    edit([](Bytes& b) { put<int64_t>(b, 216, -132); }), kSerializationText},
        CorruptCase{"MisalignedVector", edit([](Bytes& b) { put<int64_t>(b, 184, -101); }),
                    kSerializationText},
        CorruptCase{"DeletedByteTwo", edit([](Bytes& b) { b[280] = 2; }), kSerializationText},
        CorruptCase{"DTypeTag16", edit([](Bytes& b) { b[160] = 16; }), kSerializationText},
        CorruptCase{"ListChildSelf",  // a List whose child pointer points at itself
                    edit([](Bytes& b) {
                      // Tag 14 at the dtype record 160 with a child pointer of 168 - 8 = 160: the
                      // record names itself as its child rather than an earlier record.
                      b[160] = 14;
                      put<int64_t>(b, 168, -8);
                    }),
                    kSerializationText},
        CorruptCase{"ListChildForward", edit([](Bytes& b) { b[160] = 13; }), kSerializationText},
        CorruptCase{"FillOptionTag2", edit([](Bytes& b) { b[248] = 2; }), kSerializationText},
        CorruptCase{"FillVariant6", edit([](Bytes& b) { b[256] = 6; }), kSerializationText},
        CorruptCase{"FillBoolByte2",
                    edit([](Bytes& b) {
                      b[256] = 0;
                      b[257] = 2;
                    }),
                    kSerializationText},
        CorruptCase{"AttributesTag3", edit([](Bytes& b) { b[288] = 3; }), kSerializationText},
        CorruptCase{"CodecOptionTag2", edit([](Bytes& b) { b[32] = 2; }), kSerializationText},
        CorruptCase{"OutOfLineLength16", edit([](Bytes& b) { put<uint64_t>(b, 144, 0x90); }),
                    kSerializationText},
        CorruptCase{"OutOfLineLengthPastClaim", edit([](Bytes& b) { put<uint64_t>(b, 144, 0x199); }),
                    kSerializationText},
        CorruptCase{"OutOfLineHugeLength",
                    edit([](Bytes& b) { put<uint64_t>(b, 144, 0xFFFFFFFFFFFFFFBFull); }),
                    kSerializationText},
        CorruptCase{"OutOfLineInvalidUtf8", edit([](Bytes& b) { b[60] = 0xC0; }), kSerializationText},
        CorruptCase{"OutOfLineSurrogate",
                    edit([](Bytes& b) {
                      // Overwrites bytes 60 to 62 inside the out-of-line name with the sequence
                      // the case name calls a surrogate, which UTF-8 validation rejects.
                      b[60] = 0xED;
                      b[61] = 0xA0;
                      b[62] = 0x80;
                    }),
                    kSerializationText},
        CorruptCase{"InlineBadLeadByte", edit([](Bytes& b) { b[88] = 0xC0; }), kSerializationText},
        CorruptCase{"InlineTruncatedSequence", edit([](Bytes& b) { b[91] = 0xE2; }), kSerializationText},
        CorruptCase{"InlineByteFE", edit([](Bytes& b) { b[392] = 0xFE; }), kSerializationText},
        CorruptCase{"Version3", with([](Footer& f) { f.version = 3; }),
                    "invalid footer: unsupported footer version 3, expected 4"},
        CorruptCase{"VersionMax", with([](Footer& f) { f.version = UINT32_MAX; }),
                    "invalid footer: unsupported footer version 4294967295, expected 4"},
        CorruptCase{"CorruptAndVersion3",
                    [] {
                      // A structural error (deleted byte 280 set to 2) combined with version 3
                      // yields the structural text, so structure is checked before the version.
                      Footer f = one_block_footer();
                      f.version = 3;
                      Bytes b = serialize(f);
                      b[280] = 2;
                      return b;
                    },
                    kSerializationText}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return std::string(info.param.name); });

TEST(FooterRead, BoundaryLengthWords) {
  // Twelve bytes whose length word is 0 pass the trailer tests, then fail validation.
  Bytes twelve;
  put_trailer(twelve, 0);
  EXPECT_EQ(read_error(twelve), kSerializationText);
  // A length word equal to n - 12 passes the size test.
  EXPECT_EQ(read_error(one_block_golden()), "ok");
}

TEST(FooterRead, UnvalidatedBytesAreIgnored) {
  // Padding, bytes after an inline string's first 0xFF, the none payload and
  // the size word of a non-list dtype are not examined.
  Bytes b = one_block_golden();
  b[83] = 0x77;           // padding before shape
  // base_path's 9 bytes fill 392 to 400 and its first 0xFF is at 401, so 403 lies after it.
  b[403] = 0x01;          // after base_path's first 0xFF
  // 176 is the dtype record at 160 plus 16.
  b[176] = 5;             // dtype size word of Float32
  EXPECT_EQ(read_error(b), "ok");
}

}  // namespace
