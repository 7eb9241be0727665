// Encoding through an EncodeCache gives the bytes (or the error) of encoding
// the whole record, whatever changed since the cache last saw it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nuvra/src/meta.hpp"

namespace {

using nuvra::config::Codec;
using nuvra::meta::DatasetMeta;
using nuvra::meta::EncodeCache;
using nuvra::meta::MetaFormat;
using nuvra::meta::StoreMeta;
using nuvra::schema::ArraySchema;
using nuvra::schema::Attr;
using tessra::dtype::DType;
using tessra::dtype::Tag;

// Every dimension gets length 4 and chunk length 2, one per name, so {"time", "x"} gives shape {4,
// 4} and chunk_shape {2, 2}; dims is moved only after its size has been read.
ArraySchema schema(Tag t, std::vector<std::string> dims) {
  ArraySchema s;
  s.dtype = DType(t);
  s.shape = std::vector<uint64_t>(dims.size(), 4);
  s.chunk_shape = std::vector<uint64_t>(dims.size(), 2);
  s.dimension_names = std::move(dims);
  return s;
}

// Version 1 and three datasets, inserted as zeta, alpha, mid so that insertion order and
// alphabetical order differ; each holds two arrays and two attributes, one a string with a newline
// and quotes that JSON must escape.
StoreMeta start() {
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

// Dereferences the find result without checking it, so the name must already be present in m.
DatasetMeta& dataset(StoreMeta& m, const char* name) { return *m.datasets.find(name); }

// Adds the attribute to an existing dataset, or replaces the one with the same key.
void set_attr(StoreMeta& m, const char* ds, const char* key, Attr a) {
  dataset(m, ds).attributes.insert_or_assign(key, std::move(a));
}

// ORs payload into the low mantissa bits of a quiet NaN, so payload 1 and payload 2 give two NaNs
// with different bit patterns that are both still NaN.
double nan_with_payload(uint64_t payload) {
  return std::bit_cast<double>(std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()) | payload);
}

// One edit to the shared record; label is streamed into every failing check of that step.
struct Step {
  const char* label;
  void (*edit)(StoreMeta&);
};

// Applied one after the other to the same record.
const Step kSteps[] = {
    {"unchanged", [](StoreMeta&) {}},
    {"dataset added at the end",
     [](StoreMeta& m) {
       DatasetMeta d;
       // A list-of-strings element type with an Lz4 codec, so the cache also meets a nested type
       // and a non-default array codec.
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
       // Copy, erase and reinsert: the content of zeta stays the same while its place among the
       // datasets changes, so bytes kept for it must land where the whole encoding puts it.
       DatasetMeta d = dataset(m, "zeta");
       m.datasets.erase("zeta");
       m.datasets.insert_or_assign("zeta", std::move(d));
     }},
    {"version and codec", [](StoreMeta& m) {
       // Only store-level fields change in this step; no dataset is touched.
       m.version = 9;
       m.codec = Codec::Uncompressed;
     }},
    {"non-finite float", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(nan_with_payload(1))); }},
    {"another NaN", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(nan_with_payload(2))); }},
    {"finite again", [](StoreMeta& m) { set_attr(m, "omega", "f", Attr::floating(2.5)); }},
    {"NaN before a name that is not UTF-8",
     [](StoreMeta& m) {
       // Infinity and a name holding byte 0xff, which is not valid UTF-8; whether a format refuses
       // them or not, the cached result must match the whole one, error kind and text included.
       set_attr(m, "zeta", "bad", Attr::floating(std::numeric_limits<double>::infinity()));
       m.datasets.insert_or_assign("late\xff", DatasetMeta{});
     }},
    {"name that is not UTF-8 removed", [](StoreMeta& m) { m.datasets.erase("late\xff"); }},
    {"NaN removed", [](StoreMeta& m) { dataset(m, "zeta").attributes.erase("bad"); }},
    {"every dataset removed", [](StoreMeta& m) { m.datasets.clear(); }},
    {"datasets again", [](StoreMeta& m) { m = start(); }},
};

using Bytes = nuvra::error::Result<std::vector<uint8_t>>;

// The file's bytes made through the cache, and made from the whole record.
Bytes through(EncodeCache& cache, const StoreMeta& m, MetaFormat f, Codec c) {
  // Errors from the cache are passed on unchanged; a success is copied out as a plain byte vector
  // so it can be compared.
  auto r = cache.file_bytes(m, f, c);
  if (!r) return std::unexpected(std::move(r).error());
  return r->to_vector();
}
Bytes whole(const StoreMeta& m, MetaFormat f, Codec c) {
  // Encodes and then frames without any cache; an encode error is returned as is, before
  // compression is tried.
  auto e = nuvra::meta::encode(m, f);
  if (!e) return e;
  auto framed = nuvra::meta::compress(std::move(*e), c);
  if (!framed) return std::unexpected(std::move(framed).error());
  return framed->to_vector();
}

void expect_same(const Bytes& cached, const Bytes& full, const char* label) {
  // A fatal check, so a mismatch stops before dereferencing a missing value or reading the error
  // of a success.
  ASSERT_EQ(cached.has_value(), full.has_value()) << label;
  if (full) {
    EXPECT_EQ(*cached, *full) << label;
  } else {
    // Errors are compared by kind and by formatted text rather than as whole objects.
    EXPECT_EQ(cached.error().kind(), full.error().kind()) << label;
    EXPECT_EQ(cached.error().fmt(), full.error().fmt()) << label;
  }
}

struct Pair {
  MetaFormat format;
  Codec compression;
};

class MetaEncodeCacheTest : public ::testing::TestWithParam<Pair> {};

TEST_P(MetaEncodeCacheTest, GivesTheBytesOfTheWholeRecordAfterEachChange) {
  const auto [format, compression] = GetParam();
  // One cache lives through every step, so whatever it kept from earlier steps meets each later
  // edit.
  EncodeCache cache;
  StoreMeta m = start();
  for (const Step& step : kSteps) {
    step.edit(m);
    // Twice: once after the change, once with everything kept.
    for (int round = 0; round < 2; ++round) {
      // The second round asks again with nothing changed since the first, so a reused result is
      // checked too.
      expect_same(through(cache, m, format, compression), whole(m, format, compression), step.label);
    }
  }
}

// All six format and compression pairs; each test name joins the format name and the codec name.
INSTANTIATE_TEST_SUITE_P(Pairs, MetaEncodeCacheTest,
                         ::testing::Values(Pair{MetaFormat::Json, Codec::Uncompressed},
                                           Pair{MetaFormat::Json, Codec::Zstd}, Pair{MetaFormat::Json, Codec::Lz4},
                                           Pair{MetaFormat::MsgPack, Codec::Uncompressed},
                                           Pair{MetaFormat::MsgPack, Codec::Zstd},
                                           Pair{MetaFormat::MsgPack, Codec::Lz4}),
                         [](const ::testing::TestParamInfo<Pair>& i) {
                           return std::string(nuvra::config::meta_format_name(i.param.format)) +
                                  std::string(nuvra::config::codec_name(i.param.compression));
                         });

// A single cache is asked for five different pairs in turn after each edit, so the test fails if
// bytes kept for one pair come back for another.
TEST(MetaEncodeCacheSwitchTest, OneCacheAlternatingFormatsAndCompressions) {
  EncodeCache cache;
  StoreMeta m = start();
  const Pair pairs[] = {{MetaFormat::Json, Codec::Zstd},
                        {MetaFormat::Json, Codec::Uncompressed},
                        {MetaFormat::MsgPack, Codec::Zstd},
                        {MetaFormat::MsgPack, Codec::Lz4},
                        {MetaFormat::Json, Codec::Lz4}};
  for (const Step& step : kSteps) {
    step.edit(m);
    for (const auto& [f, c] : pairs) expect_same(through(cache, m, f, c), whole(m, f, c), step.label);
  }
}

// encode with a cache pointer must match encode without one; the same cache serves both formats,
// and each format is asked twice.
TEST(MetaEncodeCacheSwitchTest, EncodeThroughACacheGivesTheEncodedBytes) {
  EncodeCache cache;
  StoreMeta m = start();
  for (MetaFormat f : {MetaFormat::Json, MetaFormat::MsgPack}) {
    for (int round = 0; round < 2; ++round) {
      expect_same(nuvra::meta::encode(m, f, &cache), nuvra::meta::encode(m, f), "encode");
    }
  }
}

}  // namespace
