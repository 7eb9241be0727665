/*
 * Tests the metadata codec. StoreMeta records are encoded to JSON and MessagePack and compared
 * with exact output. Every format and codec pair must round-trip through encode, compress,
 * decompress and decode, and table-driven reader cases pin each accepted input form and each error
 * message. Helpers build records of growing size and raw MessagePack bytes, with mp() writing
 * short strings as fixstr. The last part drives one EncodeCache through a fixed sequence of edits
 * on one record; after each edit it must give the same bytes, or the same error, as encoding the
 * whole record afresh.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "nuvra/src/meta.hpp"

namespace {

using nuvra::config::Codec;
using nuvra::error::Error;
using nuvra::meta::DatasetMeta;
using nuvra::meta::EncodeCache;
using nuvra::meta::MetaFormat;
using nuvra::meta::StoreMeta;
using nuvra::schema::ArraySchema;
using nuvra::schema::Attr;
using tessra::dtype::DType;
using tessra::dtype::Tag;

// The span borrows the string's bytes, so the string must outlive it. The reader tests keep their
// input in the case itself.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// MessagePack bytes from raw byte values and short strings (fixstr).
struct Item {
  std::variant<int, std::string> v;
  Item(int b) : v(b) {}                   // NOLINT
  Item(const char* s) : v(std::string(s)) {}  // NOLINT
};
// An integer goes in as one byte, keeping its low 8 bits. A string goes in as a fixstr: its length
// ORed into 0xa0, then its bytes, so "type" yields 0xa4 and four bytes. A length of 32 or more
// would overlap the marker bits, so only shorter strings fit.
std::vector<uint8_t> mp(std::initializer_list<Item> items) {
  std::vector<uint8_t> out;
  for (const auto& it : items) {
    if (const int* b = std::get_if<int>(&it.v)) {
      out.push_back(static_cast<uint8_t>(*b));
    } else {
      const auto& s = std::get<std::string>(it.v);
      out.push_back(static_cast<uint8_t>(0xa0 | s.size()));
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

// Version 1 and defaults otherwise. The default codec encodes as "Zstd", as the expected JSON
// below shows.
StoreMeta empty_store() {
  StoreMeta m;
  m.version = 1;
  return m;
}

// A store holding every element type, nested list types, every attribute
// kind and the ends of the timestamp range.
StoreMeta rich_store() {
  StoreMeta m;
  m.version = 7;
  m.codec = Codec::Lz4;
  DatasetMeta d1;
  const Tag plain[] = {Tag::Bool,   Tag::Int8,    Tag::Int16,   Tag::Int32,  Tag::Int64,
                       Tag::UInt8,  Tag::UInt16,  Tag::UInt32,  Tag::UInt64, Tag::Float32,
                       Tag::Float64, Tag::String, Tag::Binary, Tag::TimestampNs};
  int k = 0;
  // Fourteen arrays, arr0 to arr13. Array k has second-axis length k, so arr0 has an empty axis.
  for (Tag t : plain) {
    ArraySchema s;
    s.dtype = DType(t);
    s.shape = {10, static_cast<uint64_t>(k)};
    s.chunk_shape = {5, 1};
    s.dimension_names = {"time", "x"};
    // k % 3 cycles through the three codec values 0 to 2.
    s.codec = static_cast<Codec>(k % 3);
    d1.arrays.insert_or_assign("arr" + std::to_string(k++), std::move(s));
  }
  ArraySchema nested;
  nested.dtype = DType::list(DType::fixed_size_list(DType::list(DType(Tag::String)), 4));
  // The largest u64 shape with an empty chunk shape: the lengths of a schema's lists need not
  // agree.
  nested.shape = {std::numeric_limits<uint64_t>::max()};
  nested.chunk_shape = {};
  // Tab, quote, non-ASCII bytes and control characters exercise the JSON escapes checked in
  // JsonEscapesAndFloatForms.
  nested.dimension_names = {"tab\there", "quote\"q", "\xC3\xA9t\xC3\xA9", "ctl\x01\x1f"};
  nested.codec = Codec::Uncompressed;
  d1.arrays.insert_or_assign("nested", nested);
  d1.attributes.insert_or_assign("flag", Attr::boolean(true));
  // Both ends of the signed 64-bit nanosecond range must survive encoding as timestamps.
  d1.attributes.insert_or_assign("ts_max", Attr::timestamp(tessra::timestamp::TimestampNs(INT64_MAX)));
  d1.attributes.insert_or_assign("ts_min", Attr::timestamp(tessra::timestamp::TimestampNs(INT64_MIN)));
  d1.attributes.insert_or_assign("ts", Attr::timestamp(tessra::timestamp::TimestampNs(1500000000)));
  d1.attributes.insert_or_assign("text", Attr::string("hello \"world\"\n"));
  // INT64_MAX nanoseconds ends at 23:47:16.854775807 on that day. This text is one nanosecond
  // later, so it must stay a string on reading, as AttributeKindsAfterReading shows.
  d1.attributes.insert_or_assign("near_ts", Attr::string("2262-04-11T23:47:16.854775808Z"));
  d1.attributes.insert_or_assign("i_min", Attr::integer(INT64_MIN));
  d1.attributes.insert_or_assign("i_max", Attr::integer(INT64_MAX));
  d1.attributes.insert_or_assign("i_neg", Attr::integer(-33));
  d1.attributes.insert_or_assign("one", Attr::integer(1));
  // 1.0 stays a float and 1 stays an integer; JSON writes them as "1.0" and "1".
  d1.attributes.insert_or_assign("f_one", Attr::floating(1.0));
  d1.attributes.insert_or_assign("f_small", Attr::floating(-2.5e-300));
  d1.attributes.insert_or_assign("f_big", Attr::floating(1.7976931348623157e308));
  // Datasets are inserted as zeta, alpha, mid, not in sorted order. The JSON tests below show that
  // the output keeps insertion order.
  m.datasets.insert_or_assign("zeta", d1);
  m.datasets.insert_or_assign("alpha", DatasetMeta{});
  DatasetMeta d3;
  // clone() copies the schema, so mid gets its own arr0.
  d3.arrays.insert_or_assign("arr0", d1.arrays.find("arr0")->clone());
  m.datasets.insert_or_assign("mid", d3);
  return m;
}

// Pins the whole text: a two-space indent, ": " after keys, an empty map as {} on one line, and no
// newline after the closing brace.
TEST(MetaEncodeTest, EmptyStoreJsonIs55Bytes) {
  auto e = nuvra::meta::encode(empty_store(), MetaFormat::Json);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(text_of(*e), "{\n  \"version\": 1,\n  \"codec\": \"Zstd\",\n  \"datasets\": {}\n}");
  EXPECT_EQ(e->size(), 55u);
}

// The bytes are compared whole, so key order, key spelling and the default codec name are pinned
// together.
TEST(MetaEncodeTest, EmptyStoreMsgPackIs31Bytes) {
  auto e = nuvra::meta::encode(empty_store(), MetaFormat::MsgPack);
  ASSERT_TRUE(e.has_value());
  const std::vector<uint8_t> expected = {0x83, 0xA7, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x01, 0xA5,
                                         0x63, 0x6F, 0x64, 0x65, 0x63, 0xA4, 0x5A, 0x73, 0x74, 0x64, 0xA8,
                                         0x64, 0x61, 0x74, 0x61, 0x73, 0x65, 0x74, 0x73, 0x80};
  EXPECT_EQ(*e, expected);
}

// One dataset "d" with one array "a" of length 3 in a single chunk. The array's codec keeps its
// default, which the JSON below shows as "Zstd".
StoreMeta one_array_store(DType dt) {
  StoreMeta m = empty_store();
  DatasetMeta d;
  ArraySchema s;
  s.dtype = std::move(dt);
  s.shape = {3};
  s.chunk_shape = {3};
  s.dimension_names = {"x"};
  d.arrays.insert_or_assign("a", s);
  m.datasets.insert_or_assign("d", d);
  return m;
}

TEST(MetaEncodeTest, MsgPackElementTypeExample) {
  // {"type": "fixed_size_list", "args": {"child": {"type": "float32"}, "size": 3}}
  const auto expected_dtype = mp({0x82, "type", "fixed_size_list", "args", 0x82, "child", 0x81, "type", "float32",
                                  "size", 0x03});
  auto e = nuvra::meta::encode(one_array_store(DType::fixed_size_list(DType(Tag::Float32), 3)), MetaFormat::MsgPack);
  ASSERT_TRUE(e.has_value());
  // The key is searched for as its fixstr bytes, and the bytes right after it must be exactly the
  // expected dtype encoding.
  auto key = mp({"dtype"});
  auto at = std::search(e->begin(), e->end(), key.begin(), key.end());
  ASSERT_NE(at, e->end());
  std::vector<uint8_t> got(at + static_cast<long>(key.size()), at + static_cast<long>(key.size() + expected_dtype.size()));
  EXPECT_EQ(got, expected_dtype);
}

// Lists, like maps, put each element on its own line, one level deeper.
TEST(MetaEncodeTest, JsonLayoutIndentsEachLevel) {
  auto e = nuvra::meta::encode(one_array_store(DType::fixed_size_list(DType(Tag::Float32), 3)), MetaFormat::Json);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(text_of(*e),
            "{\n"
            "  \"version\": 1,\n"
            "  \"codec\": \"Zstd\",\n"
            "  \"datasets\": {\n"
            "    \"d\": {\n"
            "      \"arrays\": {\n"
            "        \"a\": {\n"
            "          \"dtype\": {\n"
            "            \"type\": \"fixed_size_list\",\n"
            "            \"args\": {\n"
            "              \"child\": {\n"
            "                \"type\": \"float32\"\n"
            "              },\n"
            "              \"size\": 3\n"
            "            }\n"
            "          },\n"
            "          \"shape\": [\n"
            "            3\n"
            "          ],\n"
            "          \"chunk_shape\": [\n"
            "            3\n"
            "          ],\n"
            "          \"dimension_names\": [\n"
            "            \"x\"\n"
            "          ],\n"
            "          \"codec\": \"Zstd\"\n"
            "        }\n"
            "      },\n"
            "      \"attributes\": {}\n"
            "    }\n"
            "  }\n"
            "}");
}

// Two datasets: the separator between entries, an empty map inside an entry
// and the closing lines after the last entry.
StoreMeta two_dataset_store() {
  StoreMeta m = empty_store();
  // Lz4 here, so the codec line differs from the default.
  m.codec = Codec::Lz4;
  DatasetMeta b;
  b.attributes.insert_or_assign("n", Attr::integer(1));
  b.attributes.insert_or_assign("s", Attr::string("x"));
  m.datasets.insert_or_assign("b", b);
  // "a" is added after "b" and comes second in both outputs, so entries keep insertion order and
  // are not sorted.
  m.datasets.insert_or_assign("a", DatasetMeta{});
  return m;
}

TEST(MetaEncodeTest, JsonOfTwoDatasets) {
  auto e = nuvra::meta::encode(two_dataset_store(), MetaFormat::Json);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(text_of(*e),
            "{\n"
            "  \"version\": 1,\n"
            "  \"codec\": \"Lz4\",\n"
            "  \"datasets\": {\n"
            "    \"b\": {\n"
            "      \"arrays\": {},\n"
            "      \"attributes\": {\n"
            "        \"n\": 1,\n"
            "        \"s\": \"x\"\n"
            "      }\n"
            "    },\n"
            "    \"a\": {\n"
            "      \"arrays\": {},\n"
            "      \"attributes\": {}\n"
            "    }\n"
            "  }\n"
            "}");
}

// The same record as in the JSON test, now in MessagePack: keys as fixstr strings, in the same
// order.
TEST(MetaEncodeTest, MsgPackOfTwoDatasets) {
  auto e = nuvra::meta::encode(two_dataset_store(), MetaFormat::MsgPack);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, mp({0x83, "version", 0x01, "codec", "Lz4", "datasets", 0x82,                          //
                    "b", 0x82, "arrays", 0x80, "attributes", 0x82, "n", 0x01, "s", "x",  //
                    "a", 0x82, "arrays", 0x80, "attributes", 0x80}));
}

TEST(MetaEncodeTest, JsonEscapesAndFloatForms) {
  StoreMeta m = rich_store();
  auto e = nuvra::meta::encode(m, MetaFormat::Json);
  ASSERT_TRUE(e.has_value());
  const std::string t = text_of(*e);
  EXPECT_NE(t.find("\"tab\\there\""), std::string::npos);
  EXPECT_NE(t.find("\"quote\\\"q\""), std::string::npos);
  EXPECT_NE(t.find("\"\xC3\xA9t\xC3\xA9\""), std::string::npos);
  EXPECT_NE(t.find("\"ctl\\u0001\\u001f\""), std::string::npos);
  EXPECT_NE(t.find("\"f_one\": 1.0,"), std::string::npos);
  EXPECT_NE(t.find("\"one\": 1,"), std::string::npos);
  // 1500000000 ns is 1.5 s after the epoch, written as UTC text with three fraction digits.
  EXPECT_NE(t.find("\"ts\": \"1970-01-01T00:00:01.500Z\""), std::string::npos);
  // INT64_MIN is written in full, not as a float.
  EXPECT_NE(t.find("\"i_min\": -9223372036854775808,"), std::string::npos);
  // The largest finite double, written in a form that reads back to the same value.
  EXPECT_NE(t.find("\"f_big\": 1.7976931348623157e308"), std::string::npos);
}

// JSON has no form for NaN or either infinity. The JSON encode fails with a Meta error that names
// the attribute and the dataset, while MessagePack keeps the value.
TEST(MetaEncodeTest, NonFiniteFloatHasNoJsonForm) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    StoreMeta m = empty_store();
    DatasetMeta d;
    d.attributes.insert_or_assign("bad", Attr::floating(v));
    m.datasets.insert_or_assign("d", d);
    const StoreMeta before = m;
    auto e = nuvra::meta::encode(m, MetaFormat::Json);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), Error::Kind::Meta);
    EXPECT_NE(e.error().fmt().find("attribute 'bad' of dataset 'd'"), std::string::npos) << e.error().fmt();
    // Nothing in memory changed; MessagePack keeps the value.
    EXPECT_EQ(m.datasets.size(), 1u);
    auto p = nuvra::meta::encode(m, MetaFormat::MsgPack);
    ASSERT_TRUE(p.has_value());
    auto back = nuvra::meta::decode(*p, MetaFormat::MsgPack);
    ASSERT_TRUE(back.has_value());
    const double got = back->datasets.find("d")->attributes.find("bad")->as_float();
    // NaN never equals itself, so it is checked with isnan.
    EXPECT_TRUE(std::isnan(v) ? std::isnan(got) : got == v);
  }
}

// -0.0 keeps its float kind and its sign in both formats. By contrast, the JSON text -0 reads as
// integer 0, as AttributeKindsAfterReading shows.
TEST(MetaEncodeTest, NegativeZeroFloatStaysAFloat) {
  StoreMeta m = empty_store();
  DatasetMeta d;
  d.attributes.insert_or_assign("z", Attr::floating(-0.0));
  m.datasets.insert_or_assign("d", d);
  auto json = nuvra::meta::encode(m, MetaFormat::Json);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(std::string(json->begin(), json->end()).find("\"z\": -0.0"), std::string::npos);
  for (MetaFormat f : {MetaFormat::Json, MetaFormat::MsgPack}) {
    auto back = nuvra::meta::decode(*nuvra::meta::encode(m, f), f);
    ASSERT_TRUE(back.has_value()) << back.error().fmt();
    const Attr& z = *back->datasets.find("d")->attributes.find("z");
    ASSERT_EQ(z.kind(), Attr::Kind::Float);
    EXPECT_TRUE(std::signbit(z.as_float()));
  }
}

// A label, and a function that puts one string that is not valid UTF-8 into an otherwise valid
// record.
struct TextCase {
  const char* label;
  void (*plant)(StoreMeta&);
};

class NonUtf8Text : public ::testing::TestWithParam<TextCase> {};

// Neither writer produces a file that its reader would refuse.
TEST_P(NonUtf8Text, IsRefusedByBothWriters) {
  StoreMeta m = empty_store();
  GetParam().plant(m);
  auto json = nuvra::meta::encode(m, MetaFormat::Json);
  // The two writers fail with different kinds: Meta with a UTF-8 message for JSON, MetaEncode for
  // MessagePack.
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().kind(), Error::Kind::Meta);
  EXPECT_NE(json.error().fmt().find("is not valid UTF-8"), std::string::npos) << json.error().fmt();
  auto pack = nuvra::meta::encode(m, MetaFormat::MsgPack);
  ASSERT_FALSE(pack.has_value());
  EXPECT_EQ(pack.error().kind(), Error::Kind::MetaEncode);
}

// Five places a string can sit: dataset name, array name, dimension name, attribute key and
// attribute string value.
INSTANTIATE_TEST_SUITE_P(
    Places, NonUtf8Text,
    ::testing::Values(
        TextCase{"dataset", [](StoreMeta& m) { m.datasets.insert_or_assign("d\xff", DatasetMeta{}); }},
        TextCase{"array",
                 [](StoreMeta& m) {
                   DatasetMeta d;
                   d.arrays.insert_or_assign("a\xc3", ArraySchema{Tag::Int8, {1}, {1}, {"x"}, Codec::Zstd});
                   m.datasets.insert_or_assign("d", d);
                 }},
        TextCase{"dimension",
                 [](StoreMeta& m) {
                   DatasetMeta d;
                   d.arrays.insert_or_assign("a", ArraySchema{Tag::Int8, {1}, {1}, {"\xed\xa0\x80"}, Codec::Zstd});
                   m.datasets.insert_or_assign("d", d);
                 }},
        TextCase{"key",
                 [](StoreMeta& m) {
                   DatasetMeta d;
                   d.attributes.insert_or_assign("k\x80", Attr::integer(1));
                   m.datasets.insert_or_assign("d", d);
                 }},
        TextCase{"string", [](StoreMeta& m) {
                   DatasetMeta d;
                   d.attributes.insert_or_assign("k", Attr::string("\xc0\xaf"));
                   m.datasets.insert_or_assign("d", d);
                 }}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.label); });

struct PairCase {
  MetaFormat format;
  Codec compression;
};

class RoundTripTest : public ::testing::TestWithParam<PairCase> {};

// Both the empty record and the rich one must come back as equal bytes after decompression and as
// an equal record after decoding.
TEST_P(RoundTripTest, GivesBackAnEqualTree) {
  const auto [format, compression] = GetParam();
  for (const StoreMeta& m : {empty_store(), rich_store()}) {
    auto enc = nuvra::meta::encode(m, format);
    ASSERT_TRUE(enc.has_value()) << enc.error().fmt();
    // Compression wraps the encoded bytes for the given codec, and decompression must give those
    // encoded bytes back exactly.
    auto framed = nuvra::meta::compress(*enc, compression);
    ASSERT_TRUE(framed.has_value()) << framed.error().fmt();
    auto raw = nuvra::meta::decompress(framed->span(), compression);
    ASSERT_TRUE(raw.has_value()) << raw.error().fmt();
    EXPECT_EQ(raw->to_vector(), *enc);
    auto back = nuvra::meta::decode(raw->span(), format);
    ASSERT_TRUE(back.has_value()) << back.error().fmt();
    EXPECT_EQ(*back, m);
  }
}

// Every format with every codec; the cache tests reuse this list.
const PairCase kAllPairs[] = {{MetaFormat::Json, Codec::Uncompressed},    {MetaFormat::Json, Codec::Zstd},
                               {MetaFormat::Json, Codec::Lz4},             {MetaFormat::MsgPack, Codec::Uncompressed},
                               {MetaFormat::MsgPack, Codec::Zstd},         {MetaFormat::MsgPack, Codec::Lz4}};

// The test name joins the format name and the codec name.
std::string pair_name(const ::testing::TestParamInfo<PairCase>& info) {
  return std::string(nuvra::config::meta_format_name(info.param.format)) +
         std::string(nuvra::config::codec_name(info.param.compression));
}

INSTANTIATE_TEST_SUITE_P(AllPairs, RoundTripTest, ::testing::ValuesIn(kAllPairs), pair_name);

// Attribute kinds follow the text's form. A string in timestamp form becomes a timestamp when it
// is in range. A number with neither fraction nor exponent becomes an integer, and one beyond the
// signed 64-bit range becomes a float.
TEST(MetaDecodeTest, AttributeKindsAfterReading) {
  const std::string doc = R"({"version": 1, "datasets": {"d": {"attributes": {
      "ts": "2024-01-01T00:00:00Z", "late": "2262-04-11T23:47:16.854775808Z", "s": "hello",
      "f": 1.0, "i": 1, "big": 18446744073709551615, "neg0": -0, "e": 1e2, "b": false}}}})";
  auto m = nuvra::meta::decode(span_of(doc), MetaFormat::Json);
  ASSERT_TRUE(m.has_value()) << m.error().fmt();
  const auto& a = m->datasets.find("d")->attributes;
  // 1704067200 seconds after the epoch is 2024-01-01T00:00:00Z; times 10^9 gives nanoseconds.
  EXPECT_EQ(*a.find("ts"), Attr::timestamp(tessra::timestamp::TimestampNs(1704067200000000000)));
  EXPECT_EQ(*a.find("late"), Attr::string("2262-04-11T23:47:16.854775808Z"));
  EXPECT_EQ(*a.find("s"), Attr::string("hello"));
  EXPECT_EQ(*a.find("f"), Attr::floating(1.0));
  EXPECT_EQ(*a.find("i"), Attr::integer(1));
  // 18446744073709551615 is above INT64_MAX, so it reads as a float.
  EXPECT_EQ(*a.find("big"), Attr::floating(18446744073709551615.0));
  EXPECT_EQ(*a.find("neg0"), Attr::integer(0));  // no fraction, no exponent
  EXPECT_EQ(*a.find("e"), Attr::floating(100.0));
  EXPECT_EQ(*a.find("b"), Attr::boolean(false));
}

// A repeated dataset key keeps the position of its first appearance and the value of its last.
// This gives two datasets, with "a" first and v = 2.
TEST(MetaDecodeTest, RepeatedDatasetNameKeepsFirstPositionAndLastValue) {
  const std::string doc =
      R"({"version": 1, "datasets": {"a": {"attributes": {"v": 1}}, "b": {}, "a": {"attributes": {"v": 2}}}})";
  auto m = nuvra::meta::decode(span_of(doc), MetaFormat::Json);
  ASSERT_TRUE(m.has_value()) << m.error().fmt();
  ASSERT_EQ(m->datasets.size(), 2u);
  EXPECT_EQ(m->datasets.at_index(0).first, "a");
  EXPECT_EQ(*m->datasets.at_index(0).second.attributes.find("v"), Attr::integer(2));
}

// The dtype in sequence form ["string", null] reads as plain String. Shape, chunk shape and names
// of lengths 3, 1 and 0 are kept as given, and both writers reproduce the same record.
TEST(MetaDecodeTest, SchemaSequencesOfDifferentLengthsRoundTrip) {
  const std::string doc = R"({"version": 1, "datasets": {"d": {"arrays": {"a": {"dtype": ["string", null],
      "shape": [1, 2, 3], "chunk_shape": [1], "dimension_names": [], "codec": "Lz4"}}}}})";
  auto m = nuvra::meta::decode(span_of(doc), MetaFormat::Json);
  ASSERT_TRUE(m.has_value()) << m.error().fmt();
  const ArraySchema& s = *m->datasets.find("d")->arrays.find("a");
  EXPECT_EQ(s.dtype, DType(Tag::String));
  EXPECT_EQ(s.shape, (std::vector<uint64_t>{1, 2, 3}));
  for (MetaFormat f : {MetaFormat::Json, MetaFormat::MsgPack}) {
    auto again = nuvra::meta::decode(*nuvra::meta::encode(*m, f), f);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *m);
  }
}

// ---------------------------------------------------------------- JSON reader

struct JsonCase {
  // Also used as the gtest name of the case.
  const char* name;
  std::string input;
  // Empty: the input reads. Otherwise the reader's message; with `exact` the
  // whole text including the position, else the text before " at line ".
  std::string message;
  bool exact = true;
};

// A one-array store with the given dtype text spliced in and every list empty.
std::string store_with_dtype(const std::string& dtype) {
  return R"({"version":1,"datasets":{"d":{"arrays":{"a":{"dtype":)" + dtype +
         R"(,"shape":[],"chunk_shape":[],"dimension_names":[],"codec":"Zstd"}}}}})";
}

// An array schema in the sequence form.
const std::string kBoolArray = R"([["bool",null],[],[],[],"Zstd"])";

// A store whose dataset "d" has one attribute "x" with the given JSON value.
std::string store_with_attr(const std::string& value) {
  return R"({"version":1,"datasets":{"d":{"attributes":{"x":)" + value + "}}}}";
}

// levels opening brackets, then as many closing ones: 2 gives "[[]]".
std::string nested_arrays(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// The accepted dtype names, in the order the reader lists them in its unknown-variant message.
const char* kDTypeNames =
    "one of `bool`, `int8`, `int16`, `int32`, `int64`, `u_int8`, `u_int16`, `u_int32`, `u_int64`, `float32`, "
    "`float64`, `string`, `binary`, `timestamp_nanoseconds`, `fixed_size_list`, `list`";

// Positions count lines from 1 and columns as the characters read so far on the line, so "{}"
// fails at column 2, after its closing brace. The outer object counts as one level of depth. 126
// nested arrays make 127 levels and read; 127 make 128 and fail at column 5 + 127 = 132, just
// after the last '['.
std::vector<JsonCase> json_cases() {
  return {
      {"minimal", R"({"version":1,"datasets":{}})", ""},
      {"no_codec_is_zstd", R"({"datasets":{},"version":3})", ""},
      {"missing_version", "{}", "missing field `version` at line 1 column 2"},
      {"missing_version_and_datasets", R"({"codec":"Lz4"})", "missing field `version` at line 1 column 15"},
      {"missing_datasets", R"({"version":1})", "missing field `datasets` at line 1 column 13"},
      {"duplicate_version", R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {"unknown_keys_skipped", R"({"extra":[1,{"a":null}],"version":1,"datasets":{"d":{"x":[1,{"a":null}]}}})", ""},
      {"malformed_skipped_value", R"({"extra":[1,{"a":nul}],"version":1,"datasets":{}})",
       "expected ident at line 1 column 21"},
      {"record_as_sequence", R"([1,"Lz4",{}])", ""},
      {"sequence_of_one", "[1]", "invalid length 2, expected struct StoreMeta with 3 elements at line 1 column 3"},
      {"sequence_of_two", R"([1,"Lz4"])",
       "invalid length 2, expected struct StoreMeta with 3 elements at line 1 column 9"},
      {"empty_sequence", "[]", "invalid length 0, expected struct StoreMeta with 3 elements at line 1 column 2"},
      {"sequence_too_long", R"([1,"Lz4",{},0])", "trailing characters at line 1 column 13"},
      {"sequence_trailing_comma", R"([1,"Lz4",{},])", "trailing comma at line 1 column 13"},
      {"sequence_unclosed", R"([1,"Lz4",{})", "EOF while parsing a list at line 1 column 11"},
      {"dataset_as_empty_object_and_array", R"({"version":1,"datasets":{"a":{},"b":[]}})", ""},
      {"dataset_as_number", R"({"version":1,"datasets":{"a":5}})",
       "invalid type: integer `5`, expected struct DatasetMeta at line 1 column 30"},
      {"schema_without_codec",
       R"({"version":1,"datasets":{"d":{"arrays":{"a":{"dtype":{"type":"int8"},"shape":[],"chunk_shape":[],"dimension_names":[]}}}}})",
       "missing field `codec`", false},
      {"schema_sequence_of_four",
       R"({"version":1,"datasets":{"d":{"arrays":{"a":[{"type":"int8"},[],[],[]]}}}})",
       "invalid length 4, expected struct ArraySchema with 5 elements", false},
      {"schema_as_sequence", R"({"version":1,"datasets":{"d":{"arrays":{"a":[{"type":"int8"},[2],[1],["x"],"Lz4"]}}}})",
       ""},
      {"codec_lower_case", R"({"version":1,"datasets":{},"codec":"zstd"})",
       "unknown variant `zstd`, expected one of `Zstd`, `Lz4`, `Uncompressed` at line 1 column 41"},
      {"codec_as_unit_map", R"({"version":1,"datasets":{},"codec":{"Uncompressed":null}})", ""},
      {"codec_map_value_not_null", R"({"version":1,"datasets":{},"codec":{"Lz4":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 43"},
      {"codec_map_two_entries", R"({"version":1,"datasets":{},"codec":{"Lz4":null,"Zstd":null}})",
       "expected value at line 1 column 46"},
      {"codec_as_number", R"({"version":1,"datasets":{},"codec":1})", "expected value at line 1 column 36"},
      {"codec_null", R"({"version":1,"datasets":{},"codec":null})", "expected value at line 1 column 36"},
      {"datasets_null", R"({"version":1,"datasets":null})",
       "invalid type: unit value, expected a map at line 1 column 28"},
      {"version_null", R"({"version":null})", "invalid type: unit value, expected u32 at line 1 column 15"},
      {"version_negative", R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"version_too_large", R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"version_float", R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {"version_string", R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {"shape_element_negative", store_with_dtype(R"({"type":"int8"})").replace(
                                     store_with_dtype(R"({"type":"int8"})").find(R"("shape":[])"), 10, R"("shape":[-2])"),
       "invalid value: integer `-2`, expected u64", false},
      {"trailing_whitespace", "{\"version\":1,\"datasets\":{}}\n  \t\r\n", ""},
      {"trailing_characters", R"({"version":1,"datasets":{}} x)", "trailing characters at line 1 column 29"},
      {"empty_input", "", "EOF while parsing a value at line 1 column 0"},
      {"unclosed_object", "{\n  \"version\": 1,\n", "EOF while parsing a value at line 3 column 0"},
      {"position_on_second_line", "{\n  \"version\": 1,\n  \"datasets\": nul\n}",
       "expected ident at line 4 column 0"},
      {"missing_colon", R"({"version" 1})", "expected `:` at line 1 column 12"},
      {"missing_comma", R"({"version":1 "datasets":{}})", "expected `,` or `}` at line 1 column 14"},
      {"object_trailing_comma", R"({"version":1,})", "trailing comma at line 1 column 14"},
      {"key_not_string", R"({version:1})", "key must be a string at line 1 column 2"},
      {"invalid_escape", R"({"versio\q":1})", "invalid escape at line 1 column 10"},
      {"lone_surrogate", R"({"\udc00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      {"control_character", "{\"a\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"unterminated_string", R"({"vers)", "EOF while parsing a string at line 1 column 6"},
      {"invalid_number", R"({"version":01})", "invalid number at line 1 column 13"},
      {"number_out_of_range", R"({"x":1e999,"version":1,"datasets":{}})", "number out of range at line 1 column 10"},
      {"escaped_key_matches_field", R"({"vers\u0069on":1,"datasets":{}})", ""},
      {"depth_127_reads", R"({"x":)" + nested_arrays(126) + R"(,"version":1,"datasets":{}})", ""},
      {"depth_128_fails", R"({"x":)" + nested_arrays(127) + R"(,"version":1,"datasets":{}})",
       "recursion limit exceeded at line 1 column 132"},
      // Element types.
      {"dtype_args_null", store_with_dtype(R"({"type":"int8","args":null})"), ""},
      {"dtype_sequence_form", store_with_dtype(R"(["int8",null])"), ""},
      {"dtype_other_key_first", store_with_dtype(R"({"note":1,"type":"int8"})"), ""},
      {"dtype_args_first", store_with_dtype(R"({"args":{"child":{"type":"string"}},"type":"list"})"), ""},
      {"dtype_name_as_unit_map", store_with_dtype(R"({"type":{"int8":null}})"), ""},
      {"dtype_list_without_args", store_with_dtype(R"({"type":"list"})"), "missing field `args`", false},
      {"dtype_without_type", store_with_dtype(R"({"args":null})"), "missing field `type`", false},
      {"dtype_empty_map", store_with_dtype("{}"), "missing field `type`", false},
      {"dtype_type_twice", store_with_dtype(R"({"type":"int8","type":"int8"})"), "duplicate field `type`", false},
      {"dtype_args_twice", store_with_dtype(R"({"args":null,"args":null})"), "duplicate field `args`", false},
      {"dtype_empty_sequence", store_with_dtype("[]"),
       "invalid length 0, expected adjacently tagged enum DTypeRepr", false},
      {"dtype_sequence_of_one", store_with_dtype(R"(["int8"])"),
       "invalid length 1, expected adjacently tagged enum DTypeRepr", false},
      {"dtype_as_string", store_with_dtype(R"("int8")"),
       "invalid type: string \"int8\", expected adjacently tagged enum DTypeRepr", false},
      {"dtype_plain_args_not_null", store_with_dtype(R"({"type":"int8","args":5})"),
       "invalid type: integer `5`, expected unit variant DTypeRepr::Int8", false},
      {"dtype_unknown_name", store_with_dtype(R"({"type":"uint8"})"),
       std::string("unknown variant `uint8`, expected ") + kDTypeNames, false},
      {"dtype_variant_name_refused", store_with_dtype(R"({"type":"Int8"})"),
       std::string("unknown variant `Int8`, expected ") + kDTypeNames, false},
      {"dtype_fixed_list_without_size",
       store_with_dtype(R"({"type":"fixed_size_list","args":{"child":{"type":"float32"}}})"),
       "missing field `size`", false},
      {"dtype_fixed_list_without_child", store_with_dtype(R"({"type":"fixed_size_list","args":{}})"),
       "missing field `child`", false},
      {"dtype_size_negative",
       store_with_dtype(R"({"type":"fixed_size_list","args":{"child":{"type":"float32"},"size":-1}})"),
       "invalid value: integer `-1`, expected u32", false},
      {"dtype_size_too_large",
       store_with_dtype(R"({"type":"fixed_size_list","args":{"child":{"type":"float32"},"size":4294967296}})"),
       "invalid value: integer `4294967296`, expected u32", false},
      {"dtype_args_as_sequence", store_with_dtype(R"({"type":"fixed_size_list","args":[{"type":"float32"},3]})"),
       "invalid type: sequence, expected struct variant DTypeRepr::FixedSizeList", false},
      {"dtype_args_first_not_map", store_with_dtype(R"({"args":[1],"type":"list"})"),
       "invalid type: sequence, expected struct variant DTypeRepr::List", false},
      {"dtype_list_size_ignored", store_with_dtype(R"({"type":"list","args":{"size":3,"child":{"type":"bool"}}})"),
       ""},
      // Attribute values.
      {"attr_null", store_with_attr("null"), "data did not match any variant of untagged enum Attr", false},
      {"attr_sequence", store_with_attr("[1]"), "data did not match any variant of untagged enum Attr", false},
      // Any name the file lists reads, but for array names that cannot be
      // the directory of an array file.
      {"dataset_name_leading_underscore", R"({"version":1,"datasets":{"_d":{}}})", ""},
      {"dataset_names_of_any_text", R"({"version":1,"datasets":{"":{},"..":{},"a/b":{},"x\u0000y":{}}})", ""},
      {"array_names_leading_underscore_and_dot",
       R"({"version":1,"datasets":{"_d":{"arrays":{"_a":)" + kBoolArray + R"(,".x":)" + kBoolArray + "}}}}",
       ""},
      {"array_name_dot_dot", R"({"version":1,"datasets":{"d":{"arrays":{"..":)" + kBoolArray + "}}}}",
       "array name '..' of dataset 'd' cannot name a directory of the store: it is a relative directory name"},
      {"array_name_dot", R"({"version":1,"datasets":{"d":{"arrays":{".":)" + kBoolArray + "}}}}",
       "array name '.' of dataset 'd' cannot name a directory of the store: it is a relative directory name"},
      {"array_name_empty", R"({"version":1,"datasets":{"_d":{"arrays":{"":)" + kBoolArray + "}}}}",
       "array name '' of dataset '_d' cannot name a directory of the store: it is empty"},
      {"array_name_slash", R"({"version":1,"datasets":{"d":{"arrays":{"a/b":)" + kBoolArray + "}}}}",
       "array name 'a/b' of dataset 'd' cannot name a directory of the store: it holds '/'"},
      {"array_name_nul", R"({"version":1,"datasets":{"d":{"arrays":{"a\u0000b":)" + kBoolArray + "}}}}",
       "array name 'a" + std::string(1, '\0') + "b' of dataset 'd' cannot name a directory of the store: it holds a NUL byte"},
  };
}

class JsonReaderTest : public ::testing::TestWithParam<JsonCase> {};

// An empty message means the input must read. Otherwise the error must be of kind Meta, with the
// prefix "metadata error: ".
TEST_P(JsonReaderTest, ReadsOrFailsWithTheMessage) {
  const JsonCase& c = GetParam();
  auto r = nuvra::meta::decode(span_of(c.input), MetaFormat::Json);
  if (c.message.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().fmt();
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Meta);
  const std::string prefix = "metadata error: ";
  if (c.exact) {
    EXPECT_EQ(r.error().fmt(), prefix + c.message);
  } else {
    EXPECT_EQ(r.error().fmt().rfind(prefix + c.message + " at line 1 column ", 0), 0u) << r.error().fmt();
  }
}

// Case names become test names, so each must be a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Cases, JsonReaderTest, ::testing::ValuesIn(json_cases()),
                         [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

TEST(JsonReaderValuesTest, FormsGiveTheExpectedRecords) {
  // value() throws when decoding fails, so each form must read for this test to pass.
  auto codec_of = [](const std::string& doc) {
    return nuvra::meta::decode(span_of(doc), MetaFormat::Json).value().codec;
  };
  // With no codec field the codec is Zstd. The sequence form takes the codec as its second
  // element, and a map with one null value names the variant.
  EXPECT_EQ(codec_of(R"({"version":1,"datasets":{}})"), Codec::Zstd);
  EXPECT_EQ(codec_of(R"([1,"Lz4",{}])"), Codec::Lz4);
  EXPECT_EQ(codec_of(R"({"version":1,"datasets":{},"codec":{"Uncompressed":null}})"), Codec::Uncompressed);
  auto dtype_of = [](const std::string& dt) {
    auto m = nuvra::meta::decode(span_of(store_with_dtype(dt)), MetaFormat::Json);
    return m.value().datasets.find("d")->arrays.find("a")->dtype;
  };
  // The sequence form, args before type, and nested list types all give the same values as the
  // plain map forms.
  EXPECT_EQ(dtype_of(R"(["int8",null])"), DType(Tag::Int8));
  EXPECT_EQ(dtype_of(R"({"args":{"child":{"type":"string"}},"type":"list"})"), DType::list(DType(Tag::String)));
  EXPECT_EQ(dtype_of(R"({"type":"timestamp_nanoseconds"})"), DType(Tag::TimestampNs));
  EXPECT_EQ(dtype_of(R"({"type":"list","args":{"child":{"type":"fixed_size_list","args":{"child":{"type":"int64"},"size":4}}}})"),
            DType::list(DType::fixed_size_list(DType(Tag::Int64), 4)));
  // In the map form, field order does not matter.
  auto m = nuvra::meta::decode(span_of(R"({"datasets":{},"version":3})"), MetaFormat::Json).value();
  EXPECT_EQ(m.version, 3u);
  EXPECT_EQ(m.codec, Codec::Zstd);
}

// ---------------------------------------------------------------- MessagePack reader

struct MsgPackCase {
  const char* name;
  std::vector<uint8_t> input;
  std::string message;  // empty: the input reads
};

// levels - 1 copies of 0x91 followed by one 0x90, levels bytes in all; levels must be at least 1.
std::vector<uint8_t> nested_mp_arrays(int levels) {
  std::vector<uint8_t> v(static_cast<size_t>(levels) - 1, 0x91);
  v.push_back(0x90);
  return v;
}

// The value goes under the unknown key "x", ahead of version and datasets, so the reader must skip
// it whole before reaching the known fields.
std::vector<uint8_t> store_with_unknown(const std::vector<uint8_t>& value) {
  auto v = mp({0x83, "x"});
  v.insert(v.end(), value.begin(), value.end());
  auto rest = mp({"version", 0x01, "datasets", 0x80});
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

// A store with dataset "d" holding array "a", with the dtype bytes spliced in; the other fields
// are empty lists and codec "Zstd".
std::vector<uint8_t> store_with_mp_dtype(const std::vector<uint8_t>& dtype) {
  auto v = mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0x81, "arrays", 0x81, "a", 0x85, "dtype"});
  v.insert(v.end(), dtype.begin(), dtype.end());
  auto rest = mp({"shape", 0x90, "chunk_shape", 0x90, "dimension_names", 0x90, "codec", "Zstd"});
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

// The codec value is the last item of the input, after version and datasets.
std::vector<uint8_t> with_codec(std::initializer_list<Item> codec) {
  auto v = mp({0x83, "version", 0x01, "datasets", 0x80, "codec"});
  auto c = mp(codec);
  v.insert(v.end(), c.begin(), c.end());
  return v;
}

// Unlike in the JSON reader, trailing bytes are ignored and messages carry no position. Depth
// counts the store map as a level, so 1022 nested arrays make 1023 levels and read, while 1023
// make 1024 and fail.
std::vector<MsgPackCase> msgpack_cases() {
  return {
      {"empty_store", mp({0x83, "version", 0x01, "codec", "Zstd", "datasets", 0x80}), ""},
      {"integer_keys", {0x82, 0x00, 0x01, 0x02, 0x80}, ""},
      {"unknown_integer_key_skipped", {0x83, 0x00, 0x01, 0x07, 0x91, 0xc0, 0x02, 0x80}, ""},
      {"bin_keys", {0x82, 0xc4, 0x07, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0x02, 0x80}, ""},
      {"trailing_bytes_ignored", mp({0x82, "version", 0x01, "datasets", 0x80, 0xc1, 0xff}), ""},
      {"empty_input", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"missing_version", mp({0x81, "datasets", 0x80}), "missing field `version`"},
      {"missing_datasets", mp({0x81, "version", 0x01}), "missing field `datasets`"},
      {"duplicate_version", mp({0x83, "version", 0x01, "version", 0x02, "datasets", 0x80}),
       "duplicate field `version`"},
      {"record_as_array", mp({0x93, 0x01, "Lz4", 0x80}), ""},
      {"array_of_one", {0x91, 0x01}, "invalid length 2, expected struct StoreMeta with 3 elements"},
      {"array_of_two", mp({0x92, 0x01, "Lz4"}), "invalid length 2, expected struct StoreMeta with 3 elements"},
      {"empty_array", {0x90}, "invalid length 0, expected struct StoreMeta with 3 elements"},
      {"array_too_long", mp({0x94, 0x01, "Lz4", 0x80, 0x00}), "array had incorrect length, expected 3"},
      {"dataset_array_too_long", mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0x93, 0x80, 0x80, 0x80}),
       "array had incorrect length, expected 2"},
      {"schema_array_of_four", mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0x91, 0x81, "a", 0x94, 0x81, "type",
                                   "int8", 0x90, 0x90, 0x90}),
       "invalid length 4, expected struct ArraySchema with 5 elements"},
      {"codec_index", with_codec({0x01}), ""},
      {"codec_index_too_large", with_codec({0x03}), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"codec_nil", with_codec({0xc0}), "invalid type: unit value, expected variant identifier"},
      {"codec_lower_case", with_codec({"zstd"}),
       "unknown variant `zstd`, expected one of `Zstd`, `Lz4`, `Uncompressed`"},
      {"codec_bin_name", with_codec({0xc4, 0x03, 'L', 'z', '4'}), ""},
      {"codec_unit_map", with_codec({0x81, "Lz4", 0xc0}), ""},
      {"codec_index_map", with_codec({0x81, 0x02, 0xc0}), ""},
      {"codec_map_value_not_nil", with_codec({0x81, "Lz4", 0x01}), "wrong msgpack marker FixPos(1)"},
      {"codec_map_two_entries", with_codec({0x82, "Lz4", 0xc0, "Zstd", 0xc0}), "array had incorrect length, expected 2"},
      {"codec_signed_index", with_codec({0xd0, 0x01}), "invalid type: integer `1`, expected variant identifier"},
      {"key_of_wrong_kind", {0x81, 0xc0, 0x01}, "invalid type: unit value, expected field identifier"},
      {"version_negative", mp({0x82, "version", 0xff, "datasets", 0x80}), "invalid value: integer `-1`, expected u32"},
      {"version_too_large", mp({0x82, "version", 0xcf, 0, 0, 0, 1, 0, 0, 0, 0, "datasets", 0x80}),
       "invalid value: integer `4294967296`, expected u32"},
      {"version_nil", mp({0x82, "version", 0xc0, "datasets", 0x80}), "invalid type: unit value, expected u32"},
      {"datasets_nil", mp({0x82, "version", 0x01, "datasets", 0xc0}), "invalid type: unit value, expected a map"},
      {"store_as_string", mp({"hi"}), "invalid type: string \"hi\", expected struct StoreMeta"},
      {"reserved_marker", {0x81, 0xc1}, "wrong msgpack marker Reserved"},
      {"truncated_number", mp({0x82, "version", 0xcd, 0x01}), "IO error while reading data: failed to fill whole buffer"},
      {"truncated_string", {0x82, 0xa7, 'v', 'e'}, "IO error while reading data: unexpected end of file"},
      {"huge_string_length", {0x81, 0xdb, 0xff, 0xff, 0xff, 0xff, 'x'},
       "IO error while reading data: unexpected end of file"},
      {"huge_map_count", {0xdf, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01},
       "IO error while reading marker: failed to fill whole buffer"},
      {"bin_as_empty_dataset", mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0xc4, 0x00}), ""},
      {"bin_as_store", {0xc4, 0x02, 0x01, 0x05}, "invalid type: integer `5`, expected enum Codec"},
      {"bin_as_short_store", {0xc4, 0x01, 0x01}, "invalid length 2, expected struct StoreMeta with 3 elements"},
      {"name_invalid_utf8_string", mp({0x82, "version", 0x01, "datasets", 0x81, 0xa1, 0xff, 0x80}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"name_invalid_utf8_bin", mp({0x82, "version", 0x01, "datasets", 0x81, 0xc4, 0x01, 0xff, 0x80}),
       "invalid value: byte array, expected a string"},
      {"name_as_bin", mp({0x82, "version", 0x01, "datasets", 0x81, 0xc4, 0x01, 'd', 0x80}), ""},
      {"depth_1023_reads", store_with_unknown(nested_mp_arrays(1022)), ""},
      {"depth_1024_fails", store_with_unknown(nested_mp_arrays(1023)), "depth limit exceeded"},
      {"dtype_index_13", store_with_mp_dtype({0x81, 0xa4, 't', 'y', 'p', 'e', 0x0d}), ""},
      {"dtype_index_16", store_with_mp_dtype({0x81, 0xa4, 't', 'y', 'p', 'e', 0x10}),
       "invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {"dtype_array_too_long", store_with_mp_dtype(mp({0x93, "int8", 0xc0, 0xc0})),
       "array had incorrect length, expected 2"},
      {"dtype_args_first", store_with_mp_dtype(mp({0x82, "args", 0x81, "child", 0x81, "type", "bool", "type", "list"})),
       ""},
      {"dtype_size_as_map_value", store_with_mp_dtype(mp({0x82, "type", "fixed_size_list", "args", 0x82, "child", 0x81,
                                                         "type", "int8", "size", 0xcd, 0x01, 0x00})),
       ""},
      {"dtype_bin", store_with_mp_dtype({0xc4, 0x02, 0x01, 0x00}),
       "invalid type: integer `0`, expected unit variant DTypeRepr::Int8"},
      {"attr_nil", mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0x81, "attributes", 0x81, "a", 0xc0}),
       "data did not match any variant of untagged enum Attr"},
      {"attr_invalid_utf8_bin", mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0x81, "attributes", 0x81, "a", 0xc4,
                                    0x01, 0xff}),
       "data did not match any variant of untagged enum Attr"},
      {"invalid_array_name", mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0x81, "arrays", 0x81, "a/b", 0x85,
                                 "dtype", 0x81, "type", "bool", "shape", 0x90, "chunk_shape", 0x90, "dimension_names",
                                 0x90, "codec", "Zstd"}),
       "array name 'a/b' of dataset 'd' cannot name a directory of the store: it holds '/'"},
  };
}

class MsgPackReaderTest : public ::testing::TestWithParam<MsgPackCase> {};

// MessagePack failures are of kind MetaDecode, and the whole message is compared.
TEST_P(MsgPackReaderTest, ReadsOrFailsWithTheMessage) {
  const MsgPackCase& c = GetParam();
  auto r = nuvra::meta::decode(c.input, MetaFormat::MsgPack);
  if (c.message.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().fmt();
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::MetaDecode);
  EXPECT_EQ(r.error().fmt(), "metadata decode error: " + c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, MsgPackReaderTest, ::testing::ValuesIn(msgpack_cases()),
                         [](const ::testing::TestParamInfo<MsgPackCase>& info) { return info.param.name; });

TEST(MsgPackReaderValuesTest, FormsGiveTheExpectedRecords) {
  // Integer keys name fields by position. With no codec entry, the codec is Zstd.
  auto m = nuvra::meta::decode(std::vector<uint8_t>{0x82, 0x00, 0x01, 0x02, 0x80}, MetaFormat::MsgPack).value();
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.codec, Codec::Zstd);
  EXPECT_TRUE(m.datasets.empty());
  EXPECT_EQ(nuvra::meta::decode(with_codec({0x01}), MetaFormat::MsgPack).value().codec, Codec::Lz4);
  // The dtype given as an index, and the fixed-size list size written as a wider integer, both
  // read back as shown.
  auto dt = nuvra::meta::decode(store_with_mp_dtype({0x81, 0xa4, 't', 'y', 'p', 'e', 0x0d}), MetaFormat::MsgPack);
  EXPECT_EQ(dt.value().datasets.find("d")->arrays.find("a")->dtype, DType(Tag::TimestampNs));
  auto fsl = nuvra::meta::decode(
      store_with_mp_dtype(mp({0x82, "type", "fixed_size_list", "args", 0x82, "child", 0x81, "type", "int8", "size",
                              0xcd, 0x01, 0x00})),
      MetaFormat::MsgPack);
  EXPECT_EQ(fsl.value().datasets.find("d")->arrays.find("a")->dtype, DType::fixed_size_list(DType(Tag::Int8), 256));
  // An integer above the signed range only reads as a float.
  auto big = nuvra::meta::decode(mp({0x82, "version", 0x01, "datasets", 0x81, "d", 0x81, "attributes", 0x81, "a",
                                     0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
                                 MetaFormat::MsgPack);
  EXPECT_EQ(*big.value().datasets.find("d")->attributes.find("a"), Attr::floating(18446744073709551615.0));
}

// ---------------------------------------------------------------- encoding cache
// Encoding through an EncodeCache gives the bytes (or the error) of encoding
// the whole record, whatever changed since the cache last saw it.

ArraySchema schema(Tag t, std::vector<std::string> dims) {
  ArraySchema s;
  s.dtype = DType(t);
  s.shape = std::vector<uint64_t>(dims.size(), 4);
  s.chunk_shape = std::vector<uint64_t>(dims.size(), 2);
  s.dimension_names = std::move(dims);
  return s;
}

// Three datasets in the unsorted order zeta, alpha, mid, each with the same two arrays and two
// attributes, one of them a string that needs JSON escapes.
StoreMeta cache_start() {
  StoreMeta m;
  m.version = 1;
  for (const char* name : {"zeta", "alpha", "mid"}) {
    DatasetMeta d;
    d.arrays.insert_or_assign("temp", schema(Tag::Float32, {"time", "x"}));
    d.arrays.insert_or_assign("time", schema(Tag::TimestampNs, {"time"}));
    d.attributes.insert_or_assign("one", Attr::integer(1));
    d.attributes.insert_or_assign("text", Attr::string("line\n\"quoted\""));
    m.datasets.insert_or_assign(name, std::move(d));
  }
  return m;
}

// find() is dereferenced without a check, so callers name only datasets present at that step.
DatasetMeta& dataset(StoreMeta& m, const char* name) { return *m.datasets.find(name); }

void set_attr(StoreMeta& m, const char* ds, const char* key, Attr a) {
  dataset(m, ds).attributes.insert_or_assign(key, std::move(a));
}

// ORs a payload into the low bits of the quiet NaN, so 1 and 2 give two NaNs with different bit
// patterns.
double nan_with_payload(uint64_t payload) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()) | payload);
}

struct Step {
  const char* label;
  void (*edit)(StoreMeta&);
};

// Applied one after the other to the same record.
const Step kSteps[] = {
    {"unchanged", [](StoreMeta&) {}},
    {"dataset added at the end",
     [](StoreMeta& m) {
       // The steps run in order on one record, so later steps depend on this one: the float steps
       // that follow write attribute "f" into "omega". Two of them swap in values that compare
       // equal as doubles, 0.0 for -0.0 and float 1.0 for integer 1, while the encoded bytes
       // differ.
       DatasetMeta d;
       d.arrays.insert_or_assign("list", ArraySchema{DType::list(DType(Tag::String)), {3}, {3}, {"x"}, Codec::Lz4});
       m.datasets.insert_or_assign("omega", std::move(d));
     }},
    {"float attribute zero", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(0.0)); }},
    {"float attribute negative zero", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(-0.0)); }},
    {"integer attribute becomes a float", [](StoreMeta& m) { set_attr(m, "zeta", "one", Attr::floating(1.0)); }},
    {"shape changed", [](StoreMeta& m) { dataset(m, "alpha").arrays.find("temp")->shape[0] = 5; }},
    {"dimension name changed", [](StoreMeta& m) { dataset(m, "mid").arrays.find("temp")->dimension_names[1] = "y"; }},
    {"codec of an array changed", [](StoreMeta& m) { dataset(m, "mid").arrays.find("time")->codec = Codec::Lz4; }},
    {"element type changed", [](StoreMeta& m) { dataset(m, "zeta").arrays.find("temp")->dtype = DType(Tag::Float64); }},
    {"array removed", [](StoreMeta& m) { dataset(m, "zeta").arrays.erase("time"); }},
    {"dataset removed from the middle", [](StoreMeta& m) { m.datasets.erase("alpha"); }},
    {"removed name added again at the end", [](StoreMeta& m) { m.datasets.insert_or_assign("alpha", DatasetMeta{}); }},
    {"unchanged dataset moved to the end",
     [](StoreMeta& m) {
       // An equal copy is erased and inserted again, so only the dataset's position changes, to
       // the end.
       DatasetMeta d = dataset(m, "zeta");
       m.datasets.erase("zeta");
       m.datasets.insert_or_assign("zeta", std::move(d));
     }},
    {"version and codec", [](StoreMeta& m) {
       // Only top-level fields change; no dataset does.
       m.version = 9;
       m.codec = Codec::Uncompressed;
     }},
    {"non-finite float", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(nan_with_payload(1))); }},
    {"another NaN", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(nan_with_payload(2))); }},
    {"finite again", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(2.5)); }},
    {"NaN before a name that is not UTF-8",
     [](StoreMeta& m) {
       // An infinity and a name that is not UTF-8 at once: JSON encoding must fail with the same
       // error through the cache as without it.
       set_attr(m, "zeta", "bad", Attr::floating(std::numeric_limits<double>::infinity()));
       m.datasets.insert_or_assign("late\xff", DatasetMeta{});
     }},
    {"name that is not UTF-8 removed", [](StoreMeta& m) { m.datasets.erase("late\xff"); }},
    {"NaN removed", [](StoreMeta& m) { dataset(m, "zeta").attributes.erase("bad"); }},
    {"every dataset removed", [](StoreMeta& m) { m.datasets.clear(); }},
    {"datasets again", [](StoreMeta& m) { m = cache_start(); }},
};

using Bytes = nuvra::error::Result<std::vector<uint8_t>>;

// The file's bytes made through the cache, and made from the whole record.
Bytes through(EncodeCache& cache, const StoreMeta& m, MetaFormat f, Codec c) {
  // Errors are moved out unchanged, so their kind and text can be compared with those of a full
  // encode.
  auto r = cache.file_bytes(m, f, c);
  if (!r) return std::unexpected(std::move(r).error());
  return r->to_vector();
}
// A fresh encode and compress of the whole record, with no cache; an error from either step is
// passed on.
Bytes whole(const StoreMeta& m, MetaFormat f, Codec c) {
  auto e = nuvra::meta::encode(m, f);
  if (!e) return e;
  auto framed = nuvra::meta::compress(std::move(*e), c);
  if (!framed) return std::unexpected(std::move(framed).error());
  return framed->to_vector();
}

// Either both succeed with the same bytes, or both fail with the same error kind and text.
void expect_same(const Bytes& cached, const Bytes& full, const char* label) {
  ASSERT_EQ(cached.has_value(), full.has_value()) << label;
  if (full) {
    EXPECT_EQ(*cached, *full) << label;
  } else {
    EXPECT_EQ(cached.error().kind(), full.error().kind()) << label;
    EXPECT_EQ(cached.error().fmt(), full.error().fmt()) << label;
  }
}

class MetaEncodeCacheTest : public ::testing::TestWithParam<PairCase> {};

// Edits accumulate on m, and each step is followed by two calls: the first sees the change, the
// second sees a record the cache has just encoded.
TEST_P(MetaEncodeCacheTest, GivesTheBytesOfTheWholeRecordAfterEachChange) {
  const auto [format, compression] = GetParam();
  EncodeCache cache;
  StoreMeta m = cache_start();
  for (const Step& step : kSteps) {
    step.edit(m);
    // Twice: once after the change, once with everything kept.
    for (int round = 0; round < 2; ++round) {
      expect_same(through(cache, m, format, compression), whole(m, format, compression), step.label);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPairs, MetaEncodeCacheTest, ::testing::ValuesIn(kAllPairs), pair_name);

// One cache serves five format and codec pairs in turn at every step, so output kept for one pair
// must never come back for another.
TEST(MetaEncodeCacheSwitchTest, OneCacheAlternatingFormatsAndCompressions) {
  EncodeCache cache;
  StoreMeta m = cache_start();
  const PairCase pairs[] = {{MetaFormat::Json, Codec::Zstd},
                        {MetaFormat::Json, Codec::Uncompressed},
                        {MetaFormat::MsgPack, Codec::Zstd},
                        {MetaFormat::MsgPack, Codec::Lz4},
                        {MetaFormat::Json, Codec::Lz4}};
  for (const Step& step : kSteps) {
    step.edit(m);
    for (const auto& [f, c] : pairs) expect_same(through(cache, m, f, c), whole(m, f, c), step.label);
  }
}

// encode with a cache pointer must give what encode without one gives, on the first call and on a
// repeat.
TEST(MetaEncodeCacheSwitchTest, EncodeThroughACacheGivesTheEncodedBytes) {
  EncodeCache cache;
  StoreMeta m = cache_start();
  for (MetaFormat f : {MetaFormat::Json, MetaFormat::MsgPack}) {
    for (int round = 0; round < 2; ++round) {
      expect_same(nuvra::meta::encode(m, f, &cache), nuvra::meta::encode(m, f), "encode");
    }
  }
}

}  // namespace
