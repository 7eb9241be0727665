/*
 * Exercises the per-dataset view of a Nuvra store: each test builds a store over an in-memory
 * object store, creates datasets, defines arrays through a view, then checks metadata, region
 * reads, deletion, statistics, tracing output and locking. Datasets that define the same array
 * name share one array file, and inside it each dataset's logical array is a record keyed by the
 * dataset name. The fixture's file and put helpers reach that file directly, so tests can write
 * chunks or remove records without going through the view's metadata. Statistics exist only after
 * a store flush, and many tests reopen the store from the same object store to see what the flush
 * left behind. Parameterized suites cover bad names, read regions, non-UTF-8 text, replaced arrays
 * and a read paused while another caller redefines its array.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nuvra/src/array.hpp"
#include "nuvra/src/dataset.hpp"
#include "nuvra/src/meta.hpp"
#include "nuvra/src/store.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/tracing.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/timestamp.hpp"

namespace os = platform::object_store;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::dataset::DatasetView;
using nuvra::error::Error;
using nuvra::schema::Attr;
using nuvra::store::Nuvra;
using platform::tracing::CaptureSubscriber;
using platform::tracing::Level;
using platform::tracing::ScopedDefault;
using tessra::layout::FillValue;
using tessra::stats::StatValue;
using tessra::timestamp::TimestampNs;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Parses a path and dereferences the result unchecked, so callers pass only literal paths known to
// parse.
os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

// Treats any failed head request as "absent", so a true result means the object could be described
// by the store.
bool exists(const os::ObjectStore& store, std::string_view path) { return store.head(P(path)).has_value(); }

// Holds one in-memory object store and a Nuvra handle over its root; tests use mem directly to
// list, read or overwrite objects beneath the store.
class ViewTest : public testing::Test {
 protected:
  // Every test starts from an empty object store and a new handle.
  void SetUp() override { reopen_fresh(); }

  // Replaces both the object store and the handle, so a test that loops over cases can restart
  // each one from nothing; the Zstd argument is the codec that later array definitions record (see
  // DefineRecordsSchemaAndFileRecord).
  void reopen_fresh() {
    mem = os::InMemory::create();
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    // The handle lives in an optional because it cannot be built until SetUp runs, and a later
    // reopen_fresh must replace it.
    store.emplace(std::move(*s));
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from functions
  // returning void.
  DatasetView create(std::string_view ds) {
    auto v = store->create_dataset(ds);
    EXPECT_TRUE(v.has_value());
    return std::move(*v);
  }

  // Gets the array file for a name from the store's cache, opening it on first use and waiting on
  // the result with get(); the key is the array name alone, so every dataset using that name gets
  // the same lock. On failure it records a failed expectation and returns nullptr.
  nuvra::array::FileLockPtr file(const std::string& array) {
    auto lock = store->cache()->get_or_insert(store->store(), array, Codec::Zstd)->get();
    EXPECT_TRUE(lock.has_value()) << (lock ? "" : lock.error().fmt());
    return lock ? *lock : nullptr;
  }

  // Stores one encoded chunk of the dataset's logical array directly.
  template <class T>
  void put(const std::string& ds, const std::string& array, std::vector<uint32_t> coords, std::vector<T> values) {
    // Encodes the values as one chunk and writes it raw into the dataset's record at the given
    // chunk coordinates, bypassing the view's write path; tests use it to lay out exact chunks,
    // including short edge chunks and chunks of the wrong length.
    auto bytes = tessra::array::ArrayElement<T>::encode_chunk(std::span<const T>(values));
    ASSERT_TRUE(bytes.has_value());
    // write() takes exclusive access to the shared file for this one call.
    auto r = file(array)->write()->write_chunk_raw(ds, std::move(coords), *bytes);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  // Kept as a concrete in-memory store so tests can inspect and replace objects that the Nuvra
  // handle wrote.
  std::shared_ptr<os::InMemory> mem;
  // Reset by every reopen_fresh; all fixture helpers dereference it.
  std::optional<Nuvra> store;
};

// Flattens a read result into a vector; a failed-to-find array (nullopt) and a null array both
// give an empty vector, so "nothing read" compares equal to an empty expectation.
template <class T>
std::vector<T> cells(const std::optional<platform::SharedNdArray<T>>& a) {
  return a && *a ? (*a)->to_vec() : std::vector<T>{};
}

// ------------------------------------------------------------ accessors ----

TEST_F(ViewTest, AccessorsOfEmptyAndDeletedDatasets) {
  // A view outlives its dataset: after delete_dataset every accessor answers empty or absent
  // rather than failing.
  auto v = create("ds");
  EXPECT_THAT(v.list_arrays(), IsEmpty());
  EXPECT_EQ(v.meta(), nuvra::meta::DatasetMeta{});
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  v.set_attribute("k", Attr::integer(1));
  // Deleting the dataset takes the array and the attribute defined above with it.
  ASSERT_TRUE(store->delete_dataset("ds"));
  EXPECT_THAT(v.list_arrays(), IsEmpty());
  EXPECT_EQ(v.meta(), nuvra::meta::DatasetMeta{});
  EXPECT_FALSE(v.array_meta("a"));
  EXPECT_FALSE(v.array_codec("a"));
  EXPECT_FALSE(v.get_attribute("k"));
}

TEST_F(ViewTest, ArrayOrderAfterDeleteAndRedefine) {
  // list_arrays keeps definition order, not sorted order: with b, a, c defined, deleting and
  // redefining a moves it to the end, giving b, c, a.
  auto v = create("ds");
  for (const char* n : {"b", "a", "c"}) ASSERT_TRUE(v.define_array<int32_t>(n, {"x"}, {4}, std::nullopt, std::nullopt));
  ASSERT_TRUE(v.delete_array("a"));
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  EXPECT_THAT(v.list_arrays(), ElementsAre("b", "c", "a"));
}

TEST_F(ViewTest, AttributesKeepFirstSetOrderAndAnyKey) {
  // Setting an existing key replaces its value in place, so k keeps its first position with value
  // 3; keys are not checked as names, so an empty key and one holding a slash are both stored.
  auto v = create("ds");
  v.set_attribute("k", Attr::integer(1));
  v.set_attribute("z", Attr::integer(2));
  v.set_attribute("k", Attr::integer(3));
  v.set_attribute("", Attr::string("empty"));
  v.set_attribute("a/b", Attr::boolean(true));
  EXPECT_EQ(v.get_attribute("k"), Attr::integer(3));
  EXPECT_EQ(v.get_attribute(""), Attr::string("empty"));
  EXPECT_EQ(v.get_attribute("a/b"), Attr::boolean(true));
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.meta().attributes) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("k", "z", "", "a/b"));
  EXPECT_FALSE(v.get_attribute("missing"));
}

TEST_F(ViewTest, SetAttributeRecreatesDeletedDatasetLast) {
  // set_attribute on a view whose dataset was deleted recreates the dataset, listed after "other"
  // because it is new, holding only this attribute and none of the earlier arrays.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  create("other");
  ASSERT_TRUE(store->delete_dataset("ds"));
  v.set_attribute("k", Attr::floating(1.5));
  EXPECT_THAT(store->list_datasets(), ElementsAre("other", "ds"));
  EXPECT_THAT(v.list_arrays(), IsEmpty());
  EXPECT_EQ(v.meta().attributes.size(), 1u);
}

// A NaN or infinity has no JSON number: refused when set, so that later
// flushes still succeed; MessagePack stores it.
TEST(NonFiniteAttribute, RefusedByJsonStoresKeptByMsgPackStores) {
  // Each format and value pair gets its own in-memory store, so a refused value cannot affect the
  // next case.
  for (MetaFormat format : {MetaFormat::Json, MetaFormat::MsgPack}) {
    for (double f : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
      SCOPED_TRACE(std::string(nuvra::config::meta_format_name(format)) + " " + std::to_string(f));
      auto mem = os::InMemory::create();
      auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, format, Codec::Uncompressed);
      ASSERT_TRUE(s.has_value());
      auto v = s->create_dataset("ds");
      ASSERT_TRUE(v.has_value());
      // A finite attribute beside the bad one shows that the flush and reopen keep ordinary values
      // in both formats.
      ASSERT_TRUE(v->set_attribute("ok", Attr::floating(2.5)));
      auto set = v->set_attribute("bad", Attr::floating(f));
      const bool json = format == MetaFormat::Json;
      // JSON refuses the value when it is set; MessagePack accepts it.
      EXPECT_EQ(set.has_value(), !json);
      if (json) {
        EXPECT_THAT(set.error().fmt(), HasSubstr("non-finite float"));
      }
      // The flush must succeed in both formats, which for JSON shows the refused value never
      // entered the metadata.
      ASSERT_TRUE(s->flush().has_value());
      auto again = Nuvra::open(mem, os::ObjectPath());
      ASSERT_TRUE(again.has_value());
      auto w = again->open_dataset("ds");
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(w->get_attribute("ok"), Attr::floating(2.5));
      auto bad = w->get_attribute("bad");
      EXPECT_EQ(bad.has_value(), !json);
      if (bad) {
        // NaN is checked with isnan because NaN never compares equal to itself.
        EXPECT_TRUE(std::isnan(f) ? std::isnan(bad->as_float()) : bad->as_float() == f);
      }
    }
  }
}

TEST_F(ViewTest, ReturnedValuesAreCopies) {
  // Both returned values are taken before the schema and attribute change, so they must still show
  // shape 4 and "one" afterwards; arrays of another dataset are not visible through this view.
  auto v = create("ds");
  auto w = create("other");
  ASSERT_TRUE(w.define_array<float>("only_other", {"x"}, {4}, std::nullopt, std::nullopt));
  EXPECT_FALSE(v.array_meta("only_other"));
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  v.set_attribute("s", Attr::string("one"));
  auto schema = v.array_meta("a");
  auto attr = v.get_attribute("s");
  v.set_attribute("s", Attr::string("two"));
  ASSERT_TRUE(v.delete_array("a"));
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->shape, std::vector<uint64_t>{4});
  EXPECT_EQ(attr, Attr::string("one"));
}

// ----------------------------------------------------------- definition ----

struct BadName {
  const char* label;
  const char* name;
};

class InvalidArrayName : public ViewTest, public testing::WithParamInterface<BadName> {};

// An invalid name is refused with InvalidName before any file is opened: the cache stays empty and
// nothing is listed.
TEST_P(InvalidArrayName, RefusedBeforeAnythingIsMade) {
  auto v = create("ds");
  auto r = v.define_array<float>(GetParam().name, {"x"}, {4}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidName);
  EXPECT_EQ(r.error().fmt(), std::string("invalid name '") + GetParam().name +
                                 "': must be non-empty, no '/', no '..', no leading '_'");
  // Zero cached files shows the refusal came before the array file was looked up.
  EXPECT_EQ(store->cache()->size(), 0u);
  EXPECT_THAT(v.list_arrays(), IsEmpty());
}

// Labels serve as test name suffixes because the bad names themselves (empty, slash, dots) are not
// valid gtest names.
INSTANTIATE_TEST_SUITE_P(Names, InvalidArrayName,
                         testing::Values(BadName{"empty", ""}, BadName{"underscore", "_x"},
                                         BadName{"slash", "a/b"}, BadName{"dot", "."}, BadName{"dotdot", ".."}),
                         [](const testing::TestParamInfo<BadName>& i) { return std::string(i.param.label); });

TEST_F(ViewTest, DefineRecordsSchemaAndFileRecord) {
  // Without a chunk shape the chunk shape equals the shape, 6 by 4. The metadata keeps the
  // caller's single dimension name for this rank-2 array as given, while the file record below
  // carries its own generated names.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<double>("a", {"only_one"}, {6, 4}, std::nullopt, FillValue::Float(1.5)));
  auto schema = v.array_meta("a");
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->dtype, tessra::dtype::DType(tessra::dtype::Tag::Float64));
  EXPECT_EQ(schema->shape, (std::vector<uint64_t>{6, 4}));
  EXPECT_EQ(schema->chunk_shape, (std::vector<uint64_t>{6, 4}));
  EXPECT_THAT(schema->dimension_names, ElementsAre("only_one"));
  EXPECT_EQ(schema->codec, Codec::Zstd);
  EXPECT_EQ(v.array_codec("a"), Codec::Zstd);
  // The file keys the logical array by the dataset and generates names.
  auto rec = file("a")->read()->get_array("ds");
  // The record is looked up by dataset name "ds", not by array name.
  ASSERT_TRUE(rec.has_value());
  EXPECT_THAT((*rec)->layout.dim_names, ElementsAre("dim0", "dim1"));
  EXPECT_EQ((*rec)->layout.chunk_shape, (std::vector<uint32_t>{6, 4}));
  // Written to storage at once: only the empty array file.
  EXPECT_TRUE(exists(*mem, "a/data.tq"));
}

TEST_F(ViewTest, DefineTwiceFailsWithArrayName) {
  // A second definition fails naming the array and leaves the first one intact: shape 4 in the
  // metadata and Float32 in the file.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  auto r = v.define_array<int8_t>("a", {"x"}, {8}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array already exists: a");
  EXPECT_EQ(v.array_meta("a")->shape, std::vector<uint64_t>{4});
  EXPECT_EQ(file("a")->read()->get_array("ds").value()->dtype.tag(), tessra::dtype::Tag::Float32);
}

TEST_F(ViewTest, FileRecordWithoutSchemaFailsWithDatasetName) {
  // The file already holds a record for "ds" that the metadata does not declare: definition fails
  // with a Format error from the file, whose message names the record key, the dataset, and the
  // metadata gains nothing.
  auto v = create("ds");
  ASSERT_TRUE(file("a")->write()->define_array<float>("ds", {}, {4}, std::nullopt, std::nullopt));
  auto r = v.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Format);
  EXPECT_EQ(r.error().fmt(), "array format error: array already exists: ds");
  EXPECT_FALSE(v.array_meta("a"));
}

TEST_F(ViewTest, FailedFileDefineKeepsEmptyFileAndMetadata) {
  auto v = create("ds");
  // Extents must fit the file's 32-bit records.
  auto r = v.define_array<float>("big", {"x"}, {uint64_t{1} << 32}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Format);
  EXPECT_FALSE(v.array_meta("big"));
  EXPECT_TRUE(exists(*mem, "big/data.tq"));
  // A chunk shape of another rank cannot be used later: refused now.
  auto c = v.define_array<float>("c", {"x"}, {4, 4}, std::vector<uint64_t>{2}, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Error::Kind::Format);
  auto z = v.define_array<float>("z", {"x"}, {4}, std::vector<uint64_t>{0}, std::nullopt);
  ASSERT_FALSE(z);
  EXPECT_THAT(v.list_arrays(), IsEmpty());
}

TEST_F(ViewTest, DefineOnDeletedDatasetRecreatesIt) {
  // Defining an array on a view of a deleted dataset recreates the dataset after "other", with the
  // array but without the attribute set before the deletion.
  auto v = create("ds");
  v.set_attribute("k", Attr::integer(1));
  create("other");
  ASSERT_TRUE(store->delete_dataset("ds"));
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  EXPECT_THAT(store->list_datasets(), ElementsAre("other", "ds"));
  EXPECT_THAT(v.list_arrays(), ElementsAre("a"));
  EXPECT_TRUE(v.meta().attributes.empty());
}

TEST_F(ViewTest, SameNameInTwoDatasetsSharesOneFile) {
  // Two datasets define "a" with different types and ranks, yet the cache holds one file; each
  // record keeps its own fill, so d1 reads four 1s and d2's 2 by 2 array reads four 7s.
  auto v = create("d1");
  auto w = create("d2");
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::nullopt, FillValue::Float(1)));
  ASSERT_TRUE(w.define_array<int64_t>("a", {"x", "y"}, {2, 2}, std::nullopt, FillValue::Int(7)));
  EXPECT_EQ(store->cache()->size(), 1u);
  EXPECT_THAT(cells(*v.read_array<float>("a", {}, {})), ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(cells(*w.read_array<int64_t>("a", {}, {})), ElementsAre(7, 7, 7, 7));
  EXPECT_EQ(*w.array_fill_value("a"), FillValue::Int(7));
}

TEST_F(ViewTest, DefineSpanAndEvent) {
  // Definition opens one "define_array" span whose fields come in a fixed order with values
  // formatted as text: dims as a quoted list, chunk_shape as "None" when not given, then dataset
  // and dtype. Its one event reports the chunk shape actually used, 4 by 4.
  auto sub = std::make_shared<CaptureSubscriber>(Level::Trace, "nuvra::dataset");
  ScopedDefault guard(sub);
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<float>("a", {"x", "y"}, {4, 4}, std::nullopt, std::nullopt));
  auto spans = sub->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].message, "define_array");
  using V = platform::tracing::Value;
  EXPECT_THAT(spans[0].fields,
              ElementsAre(std::pair<std::string, V>{"array", V(std::string("a"))},
                          std::pair<std::string, V>{"dims", V(std::string("[\"x\", \"y\"]"))},
                          std::pair<std::string, V>{"shape", V(std::string("[4, 4]"))},
                          std::pair<std::string, V>{"chunk_shape", V(std::string("None"))},
                          std::pair<std::string, V>{"dataset", V(std::string("ds"))},
                          std::pair<std::string, V>{"dtype", V(std::string("Float32"))}));
  auto events = sub->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "defined array");
  EXPECT_THAT(events[0].spans, ElementsAre("define_array"));
  EXPECT_THAT(events[0].fields, ElementsAre(std::pair<std::string, V>{"shape", V(std::string("[4, 4]"))},
                                            std::pair<std::string, V>{"chunk_shape", V(std::string("[4, 4]"))}));
  ASSERT_TRUE(v.define_array<float>("b", {}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  // fields[3] is chunk_shape in the order above; a given chunk shape is formatted as "Some([2])".
  EXPECT_EQ(std::get<std::string>(sub->spans()[1].fields[3].second), "Some([2])");
}

// ---------------------------------------------------------------- reads ----

template <class T>
T val(int i) {
  // Timestamps are offset from a fixed nanosecond base so each index gives a distinct instant;
  // other types just convert the index.
  if constexpr (std::is_same_v<T, TimestampNs>) {
    return TimestampNs(int64_t{1'700'000'000'000'000'000} + i);
  } else {
    return static_cast<T>(i);
  }
}

template <class T>
FillValue fill_of(int i) {
  if constexpr (std::is_floating_point_v<T>) return FillValue::Float(i);
  else if constexpr (std::is_same_v<T, TimestampNs> || std::is_signed_v<T>) return FillValue::Int(i);
  else return FillValue::UInt(i);
}

// Typed fixture: every test in the suite runs once for each type in ElementTypes.
template <class T>
class TypedRead : public ViewTest {};

using ElementTypes = testing::Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float,
                                    double, TimestampNs>;
// Names each typed instance after the formatted dtype instead of gtest's numeric index.
class TypeNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return tessra::array::ArrayElement<T>::dtype().fmt();
  }
};
TYPED_TEST_SUITE(TypedRead, ElementTypes, TypeNames);

TYPED_TEST(TypedRead, WrittenCellsAndConvertedFill) {
  using T = TypeParam;
  auto v = this->create("ds");
  // 4x4 in 2x2 chunks; chunk (0, 1) written, the rest never.
  ASSERT_TRUE(v.template define_array<T>("a", {"r", "c"}, {4, 4}, std::vector<uint64_t>{2, 2}, fill_of<T>(9)));
  this->template put<T>("ds", "a", {0, 1}, {val<T>(1), val<T>(2), val<T>(3), val<T>(4)});
  auto all = v.template read_array<T>("a", {}, {});
  ASSERT_TRUE(all.has_value()) << all.error().fmt();
  ASSERT_TRUE(*all);
  EXPECT_THAT((**all)->shape(), ElementsAre(4, 4));
  // The expected fill goes through fill_element because 9 must be converted to each element type
  // the same way the read converts it.
  const T f = tessra::array::fill_element<T>(fill_of<T>(9));
  EXPECT_THAT(cells(*all), ElementsAre(f, f, val<T>(1), val<T>(2), f, f, val<T>(3), val<T>(4), f, f, f, f, f, f, f, f));
  // A region half inside the written chunk, reaching past the end.
  auto part = v.template read_array<T>("a", {1, 1}, {5, 2});
  ASSERT_TRUE(part.has_value());
  EXPECT_THAT((**part)->shape(), ElementsAre(3, 2));
  EXPECT_THAT(cells(*part), ElementsAre(f, val<T>(3), f, f, f, f));
}

TYPED_TEST(TypedRead, NoFillRecordedReadsZero) {
  using T = TypeParam;
  auto v = this->create("ds");
  ASSERT_TRUE(v.template define_array<T>("a", {"x"}, {3}, std::nullopt, std::nullopt));
  EXPECT_THAT(cells(*v.template read_array<T>("a", {}, {})), ElementsAre(T{}, T{}, T{}));
}

TEST_F(ViewTest, FillConversions) {
  // Fills are converted to the element type: -2.7 truncates toward zero to -2, NaN into uint8
  // gives 0, true gives 1, 65537 into int16 wraps to 65537 - 65536 = 1, and a timestamp keeps -5.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("f", {"x"}, {2}, std::nullopt, FillValue::Float(-2.7)));
  ASSERT_TRUE(v.define_array<uint8_t>("n", {"x"}, {2}, std::nullopt, FillValue::Float(std::nan(""))));
  ASSERT_TRUE(v.define_array<uint8_t>("b", {"x"}, {2}, std::nullopt, FillValue::Bool(true)));
  ASSERT_TRUE(v.define_array<int16_t>("w", {"x"}, {2}, std::nullopt, FillValue::Int(65537)));
  ASSERT_TRUE(v.define_array<TimestampNs>("t", {"x"}, {2}, std::nullopt, FillValue::Timestamp(-5)));
  EXPECT_THAT(cells(*v.read_array<int32_t>("f", {}, {})), ElementsAre(-2, -2));
  EXPECT_THAT(cells(*v.read_array<uint8_t>("n", {}, {})), ElementsAre(0, 0));
  EXPECT_THAT(cells(*v.read_array<uint8_t>("b", {}, {})), ElementsAre(1, 1));
  EXPECT_THAT(cells(*v.read_array<int16_t>("w", {}, {})), ElementsAre(1, 1));
  EXPECT_THAT(cells(*v.read_array<TimestampNs>("t", {}, {})), ElementsAre(TimestampNs(-5), TimestampNs(-5)));
}

// want lists the expected cells; the array stores each index as its own value, so a region's cells
// are its indices.
struct RegionCase {
  const char* label;
  std::vector<uint64_t> start, shape;
  std::vector<int32_t> want;  // values are their own indices
};

class RegionRead : public ViewTest, public testing::WithParamInterface<RegionCase> {};

TEST_P(RegionRead, ClipsAndReplacesWrongLengths) {
  // Ten cells in chunks of 4: chunks 0 and 1 are full and chunk 2 is the 2-cell edge holding 8 and
  // 9. An empty start means zeros and an empty shape means up to the end; a start or shape whose
  // length differs from the rank is treated the same way; regions past the end are clipped, and a
  // start at or beyond 10 gives no cells.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {10}, std::vector<uint64_t>{4}, std::nullopt));
  put<int32_t>("ds", "a", {0}, {0, 1, 2, 3});
  put<int32_t>("ds", "a", {1}, {4, 5, 6, 7});
  put<int32_t>("ds", "a", {2}, {8, 9});
  auto r = v.read_array<int32_t>("a", GetParam().start, GetParam().shape);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  ASSERT_TRUE(*r);
  EXPECT_THAT((**r)->shape(), ElementsAre(GetParam().want.size()));
  EXPECT_EQ(cells(*r), GetParam().want);
}

// In max_shape the end is 4 + (UINT64_MAX - 4) = UINT64_MAX, which still fits in 64 bits, so the
// region clips to cells 4 to 9.
INSTANTIATE_TEST_SUITE_P(
    Regions, RegionRead,
    testing::Values(RegionCase{"whole", {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                    RegionCase{"start_only", {2}, {}, {2, 3, 4, 5, 6, 7, 8, 9}},
                    RegionCase{"shape_only", {}, {3}, {0, 1, 2}},
                    RegionCase{"inner", {3}, {3}, {3, 4, 5}},
                    RegionCase{"past_end", {8}, {5}, {8, 9}},
                    RegionCase{"start_at_end", {10}, {2}, {}},
                    RegionCase{"start_beyond", {12}, {1}, {}},
                    RegionCase{"wrong_start_len", {1, 1}, {3}, {0, 1, 2}},
                    RegionCase{"wrong_shape_len", {7}, {1, 1}, {7, 8, 9}},
                    RegionCase{"max_shape", {4}, {UINT64_MAX - 4}, {4, 5, 6, 7, 8, 9}}),
    [](const testing::TestParamInfo<RegionCase>& i) { return std::string(i.param.label); });

TEST_F(ViewTest, RegionEndPastU64IsAnError) {
  // Start 5 plus extent UINT64_MAX overflows 64 bits, which is reported as a Format error naming
  // the axis instead of being clipped.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {10}, std::nullopt, std::nullopt));
  auto r = v.read_array<int32_t>("a", {5}, {UINT64_MAX});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Format);
  EXPECT_EQ(r.error().fmt(), "array format error: invalid footer: offset overflow on axis 0");
  // A start replaced by zeros cannot overflow.
  EXPECT_TRUE(v.read_array<int32_t>("a", {}, {UINT64_MAX}).has_value());
}

TEST_F(ViewTest, RankZeroArrayHoldsOneValue) {
  // An empty shape defines a rank-0 array of exactly one cell, read back with an empty shape.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<double>("s", {}, {}, std::nullopt, FillValue::Float(2.5)));
  auto r = v.read_array<double>("s", {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_TRUE((**r)->shape().empty());
  EXPECT_THAT(cells(*r), ElementsAre(2.5));
}

TEST_F(ViewTest, UndeclaredArrayReadsNothingWithoutTouchingStorage) {
  // An array this dataset does not declare reads as no result, not an error, even when another
  // dataset declares it or the name is invalid; no file is opened or created, and each read emits
  // one Debug event inside its read_array span.
  auto v = create("ds");
  auto w = create("other");
  ASSERT_TRUE(w.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  const size_t before = store->cache()->size();
  auto sub = std::make_shared<CaptureSubscriber>(Level::Trace, "nuvra::dataset");
  ScopedDefault guard(sub);
  for (const char* name : {"a", "never", "_bad/name"}) {
    auto r = v.read_array<float>(name, {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(store->cache()->size(), before);
  EXPECT_FALSE(exists(*mem, "never/data.tq"));
  auto events = sub->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "array not present in dataset");
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_THAT(events[0].spans, ElementsAre("read_array"));
  // Nor after the dataset is gone.
  ASSERT_TRUE(store->delete_dataset("other"));
  EXPECT_FALSE(*w.read_array<float>("a", {}, {}));
  EXPECT_EQ(w.array_stats("a").value(), std::nullopt);
  EXPECT_EQ(w.array_fill_value("a").value(), std::nullopt);
}

TEST_F(ViewTest, ReadSpanAndTraceEvent) {
  // A region read opens one "read_array" span with array, start, shape and dataset in that order,
  // and emits one Trace-level event.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  auto sub = std::make_shared<CaptureSubscriber>(Level::Trace, "nuvra::dataset");
  ScopedDefault guard(sub);
  ASSERT_TRUE(v.read_array<float>("a", {1}, {2}));
  auto spans = sub->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].message, "read_array");
  using V = platform::tracing::Value;
  EXPECT_THAT(spans[0].fields, ElementsAre(std::pair<std::string, V>{"array", V(std::string("a"))},
                                           std::pair<std::string, V>{"start", V(std::string("[1]"))},
                                           std::pair<std::string, V>{"shape", V(std::string("[2]"))},
                                           std::pair<std::string, V>{"dataset", V(std::string("ds"))}));
  auto events = sub->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "reading array");
  EXPECT_EQ(events[0].level, Level::Trace);
}

// Sees every event but no span, as when INFO is off for the target.
class NoSpans : public CaptureSubscriber {
 public:
  NoSpans() : CaptureSubscriber(Level::Trace, "nuvra::dataset") {}
  platform::tracing::Interest register_callsite(const platform::tracing::Metadata& m) override {
    if (m.kind == platform::tracing::Kind::Span) return platform::tracing::Interest::Never;
    return CaptureSubscriber::register_callsite(m);
  }
};

TEST_F(ViewTest, SameResultsAndEventsWithoutSpans) {
  // Disabling spans changes neither results nor events: define, read and delete still emit their
  // events in that order.
  auto v = create("ds");
  auto sub = std::make_shared<NoSpans>();
  ScopedDefault guard(sub);
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {2}, std::nullopt, FillValue::Float(3)));
  EXPECT_THAT(cells(*v.read_array<float>("a", {}, {})), ElementsAre(3, 3));
  ASSERT_TRUE(v.delete_array("a"));
  EXPECT_TRUE(sub->spans().empty());
  std::vector<std::string> messages;
  for (const auto& e : sub->events()) messages.push_back(e.message);
  EXPECT_THAT(messages, ElementsAre("defined array", "reading array", "deleted array"));
}

TEST_F(ViewTest, ReadErrorsNameTheDataset) {
  // A read with another element type fails with the declared type first and the requested one
  // second.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int64_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  auto mismatch = v.read_array<float>("a", {}, {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().fmt(), "array format error: dtype mismatch: expected Int64, got Float32");
  // Deleted in the file behind the metadata's back.
  ASSERT_TRUE(file("a")->write()->delete_array("ds"));
  auto gone = v.read_array<int64_t>("a", {0}, {1});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().fmt(), "array format error: array not found: ds");
  auto gone_whole = v.read_array<int64_t>("a", {}, {});
  ASSERT_FALSE(gone_whole);
  EXPECT_EQ(gone_whole.error().fmt(), "array format error: array not found: ds");
}

TEST_F(ViewTest, DeclaredArrayWithoutFileReadsAsEmptyAndOnlyAChangeCreatesIt) {
  // Declares an array in the metadata directly, with no file behind it; reads, the fill query and
  // a cross-dataset read fail with "not found", statistics answer none, and none of them creates
  // the file.
  auto v = create("ds");
  // with runs the closure on the store's metadata in place.
  store->meta()->with([](nuvra::meta::StoreMeta& m) {
    m.datasets.find("ds")->arrays.insert_or_assign(
        "lost", nuvra::schema::ArraySchema{tessra::dtype::Tag::Int32, {4}, {4}, {"x"}, Codec::Lz4});
  });
  auto r = v.read_array<int32_t>("lost", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array format error: array not found: ds");
  EXPECT_EQ(v.array_fill_value("lost").error().fmt(), "array format error: array not found: ds");
  EXPECT_EQ(v.array_stats("lost").value(), std::nullopt);
  const std::vector<std::string> names = {"ds"};
  EXPECT_EQ(store->read_array_across<int32_t>("lost", names, {}, {}).error().fmt(),
            "array format error: array not found: ds");
  EXPECT_FALSE(exists(*mem, "lost/data.tq"));
  // Nothing to tombstone: the declaration goes, and the name can be defined.
  ASSERT_TRUE(v.delete_array("lost"));
  EXPECT_THAT(v.list_arrays(), IsEmpty());
  ASSERT_TRUE(v.define_array<int32_t>("lost", {"x"}, {2}, std::nullopt, std::nullopt));
  EXPECT_THAT(cells(*v.read_array<int32_t>("lost", {}, {})), ElementsAre(0, 0));
}

// ---------------------------------------------------------- string reads ----

TEST_F(ViewTest, StringReadsFillWithEmptyStrings) {
  // A 3 by 4 array in 2 by 2 chunks: chunk (0, 0) holds rows 0 to 1, columns 0 to 1, and chunk (1,
  // 1) is an edge chunk covering only row 2, columns 2 to 3. Unwritten cells read as empty strings
  // even though the recorded fill stays "zz".
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<std::string>("s", {"r", "c"}, {3, 4}, std::vector<uint64_t>{2, 2},
                                          FillValue::String("zz")));
  put<std::string>("ds", "s", {0, 0}, {"a", "bb", "", "dddd"});
  put<std::string>("ds", "s", {1, 1}, {"x", "y"});  // edge chunk: 1 x 2 cells
  auto all = v.read_array<std::string>("s", {}, {});
  ASSERT_TRUE(all.has_value()) << all.error().fmt();
  EXPECT_THAT((**all)->shape(), ElementsAre(3, 4));
  EXPECT_THAT(cells(*all), ElementsAre("a", "bb", "", "", "", "dddd", "", "", "", "", "x", "y"));
  // Start (1, 1), shape (9, 2) clips to rows 1 to 2, columns 1 to 2: dddd, empty, empty, x.
  auto part = v.read_array<std::string>("s", {1, 1}, {9, 2});
  ASSERT_TRUE(part.has_value());
  EXPECT_THAT((**part)->shape(), ElementsAre(2, 2));
  EXPECT_THAT(cells(*part), ElementsAre("dddd", "", "", "x"));
  // A start row equal to the extent 3 keeps the other axis whole, giving shape 0 by 4.
  auto empty = v.read_array<std::string>("s", {3, 0}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT((**empty)->shape(), ElementsAre(0, 4));
  EXPECT_EQ(*v.array_fill_value("s"), FillValue::String("zz"));
}

TEST_F(ViewTest, StringChunkCountMismatchAndWrongType) {
  // A 2-cell chunk written with three strings fails with "incompatible shapes", and one written
  // with a single string fails with "out of bounds indexing"; each read touches only its own
  // chunk.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<std::string>("s", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  put<std::string>("ds", "s", {0}, {"a", "b", "c"});
  put<std::string>("ds", "s", {1}, {"d"});
  auto more = v.read_array<std::string>("s", {0}, {2});
  ASSERT_FALSE(more);
  EXPECT_THAT(more.error().fmt(), testing::StartsWith("array format error: invalid footer: "));
  EXPECT_THAT(more.error().fmt(), testing::EndsWith("incompatible shapes"));
  auto fewer = v.read_array<std::string>("s", {2}, {2});
  ASSERT_FALSE(fewer);
  EXPECT_THAT(fewer.error().fmt(), testing::EndsWith("out of bounds indexing"));

  ASSERT_TRUE(v.define_array<int32_t>("i", {"x"}, {4}, std::nullopt, std::nullopt));
  auto wrong = v.read_array<std::string>("i", {}, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().fmt(), "array format error: dtype mismatch: expected Int32, got String");
}

TEST_F(ViewTest, StringRankZero) {
  // A rank-0 string array has one chunk at empty coordinates holding one string.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<std::string>("s", {}, {}, std::nullopt, std::nullopt));
  put<std::string>("ds", "s", {}, {"only"});
  auto r = v.read_array<std::string>("s", {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_THAT(cells(*r), ElementsAre("only"));
}

// ------------------------------------------------------------- deletion ----

TEST_F(ViewTest, DeleteKeepsOrderAndOtherDatasets) {
  // Deleting b in d1 leaves d2's record in the shared file readable both before and after the
  // flush; a second delete fails with ArrayNotFound naming the array, not the dataset.
  auto v = create("d1");
  auto w = create("d2");
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(v.define_array<int32_t>(n, {"x"}, {2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(w.define_array<int32_t>("b", {"x"}, {2}, std::nullopt, std::nullopt));
  put<int32_t>("d2", "b", {0}, {5, 6});
  ASSERT_TRUE(v.delete_array("b"));
  EXPECT_THAT(v.list_arrays(), ElementsAre("a", "c"));
  EXPECT_FALSE(*v.read_array<int32_t>("b", {}, {}));
  EXPECT_THAT(cells(*w.read_array<int32_t>("b", {}, {})), ElementsAre(5, 6));
  ASSERT_TRUE(store->flush());
  EXPECT_THAT(cells(*w.read_array<int32_t>("b", {}, {})), ElementsAre(5, 6));
  auto again = v.delete_array("b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::ArrayNotFound);
  EXPECT_EQ(again.error().fmt(), "array not found: b");
}

TEST_F(ViewTest, DeleteUndeclaredTouchesNothing) {
  // A delete for an array that only d2 declares fails without opening anything, so the cache still
  // holds only d2's file; the same error comes once d1 itself is deleted.
  auto v = create("d1");
  auto w = create("d2");
  ASSERT_TRUE(w.define_array<int32_t>("shared", {"x"}, {2}, std::nullopt, std::nullopt));
  auto r = v.delete_array("shared");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "array not found: shared");
  EXPECT_EQ(v.delete_array("nowhere").error().fmt(), "array not found: nowhere");
  EXPECT_EQ(store->cache()->size(), 1u);
  ASSERT_TRUE(store->delete_dataset("d1"));
  EXPECT_EQ(v.delete_array("x").error().fmt(), "array not found: x");
}

// The file lacks the record the metadata declares (a deletion committed
// without its metadata): deleting the array, or the dataset, succeeds with
// nothing to tombstone, and the name can be defined again.
TEST_F(ViewTest, DeleteOfRecordTheFileLacksSucceeds) {
  // Runs once deleting the array and once deleting the whole dataset, each on a fresh store; in
  // both the file's record was removed beforehand, yet the delete succeeds.
  for (const bool whole_dataset : {false, true}) {
    SCOPED_TRACE(whole_dataset ? "delete_dataset" : "delete_array");
    reopen_fresh();
    auto v = create("ds");
    ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
    ASSERT_TRUE(file("a")->write()->delete_array("ds"));
    if (whole_dataset) {
      auto r = store->delete_dataset("ds");
      ASSERT_TRUE(r) << r.error().fmt();
      // The dataset was deleted, so a new view is made before redefining the array.
      v = create("ds");
    } else {
      auto r = v.delete_array("a");
      ASSERT_TRUE(r) << r.error().fmt();
    }
    EXPECT_THAT(v.list_arrays(), IsEmpty());
    // The redefined array must read fill 5, not any trace of the old record, both before and after
    // the flush.
    ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, FillValue::Int(5)));
    EXPECT_THAT(cells(*v.read_array<int32_t>("a", {}, {})), ElementsAre(5, 5));
    ASSERT_TRUE(store->flush());
    EXPECT_THAT(cells(*v.read_array<int32_t>("a", {}, {})), ElementsAre(5, 5));
  }
}

TEST_F(ViewTest, RedefinedArrayStartsEmpty) {
  // The old chunks were flushed; redefining before the next flush must not show them, so every
  // cell reads the new fill -1 both before and after that flush.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  put<int32_t>("ds", "a", {0}, {1, 2});
  put<int32_t>("ds", "a", {1}, {3, 4});
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(v.delete_array("a"));
  // Before any flush: the tombstone is still pending.
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {4}, std::vector<uint64_t>{2}, FillValue::Int(-1)));
  EXPECT_THAT(cells(*v.read_array<int32_t>("a", {}, {})), ElementsAre(-1, -1, -1, -1));
  ASSERT_TRUE(store->flush());
  EXPECT_THAT(cells(*v.read_array<int32_t>("a", {}, {})), ElementsAre(-1, -1, -1, -1));
}

TEST_F(ViewTest, DeleteFlushReopenThenDefineAgain) {
  // The deletion is flushed and the store reopened; define succeeding afterwards shows the record
  // left the array file as well as the metadata.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  put<int32_t>("ds", "a", {0}, {1, 2});
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(v.delete_array("a"));
  ASSERT_TRUE(store->flush());
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  auto v2 = back->open_dataset("ds");
  ASSERT_TRUE(v2.has_value());
  EXPECT_THAT(v2->list_arrays(), IsEmpty());
  // The deletion reached the array file too, so the name is free again.
  ASSERT_TRUE(v2->define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  EXPECT_THAT(cells(*v2->read_array<int32_t>("a", {}, {})), ElementsAre(0, 0));
}

TEST_F(ViewTest, DeleteSpanAndOneEvent) {
  // A successful and a failing delete each open a span with two fields, but only the success emits
  // the Debug "deleted array" event.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  auto sub = std::make_shared<CaptureSubscriber>(Level::Trace, "nuvra::dataset");
  ScopedDefault guard(sub);
  ASSERT_TRUE(v.delete_array("a"));
  ASSERT_FALSE(v.delete_array("a"));
  auto spans = sub->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].message, "delete_array");
  EXPECT_EQ(spans[0].fields.size(), 2u);
  auto events = sub->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "deleted array");
  EXPECT_EQ(events[0].level, Level::Debug);
}

// ------------------------------------------------- text that is not UTF-8 ----

struct BadTextCase {
  // kind is the error kind the entry point must return.
  const char* label;
  Error::Kind kind;
  // Tries to bring the text in through the view of dataset "d".
  nuvra::error::Result<void> (*enter)(const Nuvra&, const DatasetView&);
};

class NonUtf8Entry : public ViewTest, public testing::WithParamInterface<BadTextCase> {};

// Refused where it enters, before anything changes: the handle's other
// writes still flush and the store reopens.
TEST_P(NonUtf8Entry, IsRefusedAndTheStoreStillFlushesAndReopens) {
  // Before the refused call the store has a flushed-to-be array with data and an attribute; the
  // metadata snapshot taken here must be unchanged after the refusal.
  auto d = create("d");
  ASSERT_TRUE(d.define_array<int32_t>("v", {"x"}, {4}, std::vector<uint64_t>{2}, std::nullopt));
  const std::vector<int32_t> vals{1, 2, 3, 4};
  ASSERT_TRUE(d.write_array<int32_t>("v", {0}, platform::NdView<int32_t>{vals.data(), {4}}));
  ASSERT_TRUE(d.set_attribute("note", Attr::string("kept")));
  const auto meta_before = store->meta()->snapshot();

  auto r = GetParam().enter(*store, d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), GetParam().kind) << r.error().fmt();
  EXPECT_EQ(store->meta()->snapshot(), meta_before);

  // A later write and flush on the same handle must still succeed, and the reopened store must
  // show exactly the earlier data with cells 2 and 3 overwritten: 1, 2, 9, 9.
  const std::vector<int32_t> more{9, 9};
  ASSERT_TRUE(d.write_array<int32_t>("v", {2}, platform::NdView<int32_t>{more.data(), {2}}));
  auto flushed = store->flush();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().fmt();
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value()) << back.error().fmt();
  EXPECT_THAT(back->list_datasets(), ElementsAre("d"));
  auto view = back->open_dataset("d");
  ASSERT_TRUE(view.has_value());
  EXPECT_THAT(view->list_arrays(), ElementsAre("v"));
  EXPECT_EQ(cells(*view->read_array<int32_t>("v", {}, {})), (std::vector<int32_t>{1, 2, 9, 9}));
  EXPECT_EQ(view->get_attribute("note"), Attr::string("kept"));
  // No array file was made for a refused array name.
  auto objects = mem->list(os::ObjectPath());
  ASSERT_TRUE(objects.has_value());
  for (const auto& o : *objects) {
    EXPECT_THAT(o.location.as_string(), testing::AnyOf(testing::StartsWith("v/"), testing::Eq("nuvra.json")));
  }
}

// Dataset and array names are refused as InvalidName; dimension names, string fills and attribute
// keys and values are refused as Meta. Each carries bytes that are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, NonUtf8Entry,
    testing::Values(
        BadTextCase{"dataset_name", Error::Kind::InvalidName,
                    [](const Nuvra& s, const DatasetView&) -> nuvra::error::Result<void> {
                      auto v = s.create_dataset("e\xff");
                      if (!v) return nuvra::error::fail(v.error());
                      return {};
                    }},
        BadTextCase{"dataset_name_with_nul", Error::Kind::InvalidName,
                    [](const Nuvra& s, const DatasetView&) -> nuvra::error::Result<void> {
                      // The explicit length keeps the embedded NUL and the byte after it in the
                      // name.
                      auto v = s.create_dataset(std::string_view("e\0f", 3));
                      if (!v) return nuvra::error::fail(v.error());
                      return {};
                    }},
        BadTextCase{"array_name", Error::Kind::InvalidName,
                    [](const Nuvra&, const DatasetView& d) {
                      return d.define_array<int32_t>("w\xc3", {"x"}, {4}, std::nullopt, std::nullopt);
                    }},
        BadTextCase{"dimension_name", Error::Kind::Meta,
                    [](const Nuvra&, const DatasetView& d) {
                      return d.define_array<int32_t>("w", {"x\x80"}, {4}, std::nullopt, std::nullopt);
                    }},
        BadTextCase{"string_fill", Error::Kind::Meta,
                    [](const Nuvra&, const DatasetView& d) {
                      return d.define_array<std::string>("w", {"x"}, {4}, std::nullopt, FillValue::String("\xed\xa0\x80"));
                    }},
        BadTextCase{"attribute_key", Error::Kind::Meta,
                    [](const Nuvra&, const DatasetView& d) { return d.set_attribute("k\xfe", Attr::integer(1)); }},
        BadTextCase{"string_attribute", Error::Kind::Meta,
                    [](const Nuvra&, const DatasetView& d) { return d.set_attribute("k", Attr::string("\xc0\xaf")); }}),
    [](const testing::TestParamInfo<BadTextCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------- statistics, fill values ----

TEST_F(ViewTest, StatsAfterFlush) {
  // Array f has fill 0 and n has none; before a flush no statistics exist.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("f", {"r", "c"}, {4, 4}, std::vector<uint64_t>{2, 2}, FillValue::Int(0)));
  ASSERT_TRUE(v.define_array<int32_t>("n", {"r", "c"}, {4, 4}, std::vector<uint64_t>{2, 2}, std::nullopt));
  put<int32_t>("ds", "f", {1, 0}, {5, 0, -3, 8});
  put<int32_t>("ds", "n", {0, 0}, {1, 2, 3, 4});
  EXPECT_EQ(v.array_stats("f").value(), std::nullopt);
  ASSERT_TRUE(store->flush());

  // f has 16 cells; the 12 unwritten ones plus the written 0, equal to the fill, give 13 nulls,
  // and min and max come from -3 and 8. The record is named after its key, the dataset.
  auto f = v.array_stats("f").value();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "ds");
  EXPECT_EQ(f->row_count, 16u);
  EXPECT_EQ(f->null_count, 13u);
  EXPECT_EQ(f->min, StatValue::Int(-3));
  EXPECT_EQ(f->max, StatValue::Int(8));
  // Without a fill only the 12 unwritten cells count as nulls.
  auto n = v.array_stats("n").value();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->null_count, 12u);

  // Read back from the statistics sidecar by a new handle.
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->open_dataset("ds")->array_stats("f").value(), f);
}

// Flush and compaction agree: every live array of the committed delta gets a
// record, written or not; one defined again after a deletion gets fresh
// ones, not its predecessor's.
TEST_F(ViewTest, StatsOfArraysWithoutChunks) {
  // After a flush an unwritten 4 by 4 array gets a record with no min or max and 16 nulls of 16
  // rows, and compaction keeps it; in stats_of_ds order the last two numbers are nulls then rows.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("e", {"r", "c"}, {4, 4}, std::nullopt, std::nullopt));
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  put<int32_t>("ds", "a", {0}, {1, 2});
  EXPECT_EQ(v.array_stats("e").value(), std::nullopt);
  ASSERT_TRUE(store->flush());
  const tessra::stats::ArrayStats empty{"ds", std::nullopt, std::nullopt, 16, 16};
  EXPECT_EQ(v.array_stats("e").value(), empty);
  ASSERT_TRUE(store->compact());
  EXPECT_EQ(v.array_stats("e").value(), empty);
  auto before = v.array_stats("a").value();
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->min);
  ASSERT_TRUE(v.delete_array("a"));
  // Redefining a after deletion drops its old statistics; the flush gives the new array's: no min
  // or max, 2 nulls of 2 rows.
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  // The predecessor's statistics are not the new array's: none until the flush.
  EXPECT_EQ(v.array_stats("a").value(), std::nullopt);
  ASSERT_TRUE(store->flush());
  const tessra::stats::ArrayStats fresh{"ds", std::nullopt, std::nullopt, 2, 2};
  EXPECT_EQ(v.array_stats("a").value(), fresh);
}

TEST_F(ViewTest, StatsAndFillPerDataset) {
  // Each dataset's record has its own fill and statistics: in d1 the written 1 equals the fill and
  // counts as the one null, in d2 without fill nothing is null and the minimum is 1.
  auto v = create("d1");
  auto w = create("d2");
  ASSERT_TRUE(v.define_array<float>("a", {"x"}, {2}, std::nullopt, FillValue::Float(1)));
  ASSERT_TRUE(w.define_array<float>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  put<float>("d1", "a", {0}, {4, 1});
  put<float>("d2", "a", {0}, {4, 1});
  EXPECT_EQ(v.array_fill_value("a").value(), FillValue::Float(1));
  EXPECT_EQ(w.array_fill_value("a").value(), std::nullopt);
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(v.array_stats("a").value()->name, "d1");
  EXPECT_EQ(v.array_stats("a").value()->null_count, 1u);
  EXPECT_EQ(w.array_stats("a").value()->name, "d2");
  EXPECT_EQ(w.array_stats("a").value()->null_count, 0u);
  EXPECT_EQ(w.array_stats("a").value()->min, StatValue::Float(1));
}

TEST_F(ViewTest, StatsOfARecordBeingDeletedAreWithheld) {
  // Once the file's record is removed behind the metadata, statistics are withheld and the fill
  // query fails naming the dataset.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  put<int32_t>("ds", "a", {0}, {1, 2});
  ASSERT_TRUE(store->flush());
  ASSERT_TRUE(v.array_stats("a").value());
  ASSERT_TRUE(file("a")->write()->delete_array("ds"));  // a racing deletion
  EXPECT_EQ(v.array_stats("a").value(), std::nullopt);
  EXPECT_EQ(v.array_fill_value("a").error().fmt(), "array format error: array not found: ds");
}

TEST_F(ViewTest, UnopenableFileAndRecovery) {
  // Head requests are made to fail, so defining "a" fails with an ObjectStore error; once faults
  // are cleared the same definition succeeds.
  auto faulty = std::make_shared<os::FaultInjectingStore>(os::InMemory::create());
  auto s = Nuvra::create(faulty, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  auto v = s->create_dataset("ds");
  ASSERT_TRUE(v.has_value());
  faulty->fail_from(os::Operation::Head, 1);
  auto d = v->define_array<float>("a", {"x"}, {2}, std::nullopt, std::nullopt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), Error::Kind::ObjectStore);
  EXPECT_THAT(d.error().fmt(), testing::StartsWith("object store error: "));
  faulty->clear_faults();
  ASSERT_TRUE(v->define_array<float>("a", {"x"}, {2}, std::nullopt, FillValue::Float(2)));

  // A second handle on the same storage, whose first open of "a" fails.
  auto other = Nuvra::open(faulty, os::ObjectPath());
  ASSERT_TRUE(other.has_value());
  // The second handle's metadata is wiped and "ds" recreated, then the declaration of "a" is
  // copied from the first handle, so this handle opens the file for "a" only now, with faults
  // active.
  other->meta()->with([](nuvra::meta::StoreMeta& m) { m = nuvra::meta::StoreMeta{}; });
  auto w = other->create_dataset("ds");
  ASSERT_TRUE(w.has_value());
  other->meta()->with([&](nuvra::meta::StoreMeta& m) {
    m.datasets.find("ds")->arrays.insert_or_assign("a", *v->array_meta("a"));
  });
  faulty->fail_from(os::Operation::Head, 1);
  EXPECT_EQ(w->array_stats("a").value(), std::nullopt);
  // Repeated twice to show that a failed open is not kept: each attempt surfaces the ObjectStore
  // error again.
  for (int i = 0; i < 2; ++i) {
    auto f = w->array_fill_value("a");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), Error::Kind::ObjectStore);
    EXPECT_EQ(w->read_array<float>("a", {}, {}).error().kind(), Error::Kind::ObjectStore);
    EXPECT_EQ(w->delete_array("a").error().kind(), Error::Kind::ObjectStore);
  }
  faulty->clear_faults();
  // The record is only pending in the first handle: the file is empty here.
  EXPECT_EQ(w->array_fill_value("a").error().fmt(), "array format error: array not found: ds");
  EXPECT_EQ(v->array_fill_value("a").value(), FillValue::Float(2));
}

// Statistics that contradict the array's shape (a damaged statistics
// sidecar) are not handed out: WARN, then none, until a flush of the file
// recomputes every array's statistics.
TEST_F(ViewTest, StatsThatDoNotFitTheShapeAreWithheld) {
  // Two datasets share a's statistics object; after the first flush every record's row count is
  // rewritten to 6 while the shape is 4.
  auto v = create("d1");
  auto w = create("d2");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  ASSERT_TRUE(w.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  put<int32_t>("d1", "a", {0}, {1, 2, 3, 4});
  put<int32_t>("d2", "a", {0}, {5, 6, 7, 8});
  ASSERT_TRUE(store->flush());
  const auto good = v.array_stats("a").value();
  ASSERT_TRUE(good);
  auto stored = tessra::stats::StatsFile::deserialize(mem->get(P("a/data.stats"))->span());
  ASSERT_TRUE(stored);
  for (auto& s : stored->arrays) s.row_count = 6;  // another shape's
  ASSERT_TRUE(mem->put(P("a/data.stats"), platform::Bytes(*stored->serialize())));

  // A new handle reads the damaged statistics from storage: one WARN event from the dataset
  // target, and none returned.
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  auto v2 = back->open_dataset("d1");
  auto w2 = back->open_dataset("d2");
  {
    auto capture = std::make_shared<CaptureSubscriber>(Level::Warn);
    ScopedDefault guard(capture);
    EXPECT_EQ(v2->array_stats("a").value(), std::nullopt);
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "nuvra::dataset");
    EXPECT_THAT(events[0].message, HasSubstr("statistics do not fit"));
  }
  // A flush that writes only the other dataset's array mends both.
  ASSERT_TRUE(w2->write_array<int32_t>("a", {0}, platform::NdView<int32_t>{std::vector<int32_t>{9}.data(), {1}}));
  ASSERT_TRUE(back->flush());
  EXPECT_EQ(v2->array_stats("a").value(), good);
  EXPECT_EQ(w2->array_stats("a").value()->max, StatValue::Int(9));
}

// Statistics describe the last flush. A pending deletion and definition
// replaces the record they describe: none, with a WARN, until the flush
// computes the new array's; writes alone leave those of the last flush.
}  // namespace
namespace tessra::stats {
// gtest prints ArrayStats through this in failure messages; min and max show only whether they are
// present, and a missing stamp prints as 0. It must sit in tessra::stats for argument-dependent
// lookup to find it.
void PrintTo(const ArrayStats& s, std::ostream* os) {
  *os << s.name << " rows " << s.row_count << " nulls " << s.null_count << " min " << s.min.has_value() << " max "
      << s.max.has_value() << " stamp " << s.stamp.value_or(0);
}
}  // namespace tessra::stats
namespace {

// Builds the expected statistics of dataset "ds" in the order name, min, max, nulls, rows.
tessra::stats::ArrayStats stats_of_ds(std::optional<StatValue> min, std::optional<StatValue> max, uint64_t nulls,
                                      uint64_t rows) {
  return {"ds", std::move(min), std::move(max), nulls, rows};
}

// change runs after the first flush; withheld says whether statistics must be absent, with a WARN,
// before the next flush; flushed is what that flush must give, both on this handle and on a
// reopened one.
struct ReplacedCase {
  const char* label;
  std::function<void(const Nuvra&, const DatasetView&)> change;
  bool withheld;
  tessra::stats::ArrayStats flushed;
};

class StatsOfReplacedArray : public ViewTest, public testing::WithParamInterface<ReplacedCase> {};

TEST_P(StatsOfReplacedArray, AreWithheldUntilTheFlush) {
  // The baseline writes 1 to 4 and flushes, giving min 1, max 4, no nulls, 4 rows.
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
  std::vector<int32_t> values = {1, 2, 3, 4};
  ASSERT_TRUE(v.write_array<int32_t>("a", {0}, platform::NdView<int32_t>{values.data(), {4}}));
  ASSERT_TRUE(store->flush());
  const auto last = v.array_stats("a").value();
  ASSERT_EQ(last, stats_of_ds(StatValue::Int(1), StatValue::Int(4), 0, 4));

  GetParam().change(*store, v);
  {
    auto capture = std::make_shared<CaptureSubscriber>(Level::Warn);
    ScopedDefault guard(capture);
    const auto got = v.array_stats("a").value();
    const auto events = capture->events();
    // When withheld, exactly one WARN from the dataset target; otherwise the last flush's
    // statistics come back unchanged and silently.
    if (GetParam().withheld) {
      EXPECT_EQ(got, std::nullopt);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, "nuvra::dataset");
      EXPECT_THAT(events[0].message, HasSubstr("statistics describe another state of the array than the one read"));
    } else {
      EXPECT_EQ(got, last);
      EXPECT_THAT(events, IsEmpty());
    }
  }
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(v.array_stats("a").value(), GetParam().flushed);
  EXPECT_EQ(Nuvra::open(mem, os::ObjectPath())->open_dataset("ds")->array_stats("a").value(), GetParam().flushed);
}

// AnotherType writes 0.5 at cell 0 of a 6-cell array in one chunk, so the other five cells read 0:
// min 0, max 0.5, no nulls. The recreated dataset's 7 at cell 1 gives chunk 0, 7, 0, 0. WriteOnly
// changes cell 0 to 9, giving 9, 2, 3, 4, min 2, max 9, and keeps the old statistics until the
// flush.
INSTANTIATE_TEST_SUITE_P(
    Changes, StatsOfReplacedArray,
    testing::Values(
        ReplacedCase{"DeleteAndDefineTheSame",
                     [](const Nuvra&, const DatasetView& v) {
                       ASSERT_TRUE(v.delete_array("a"));
                       ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
                     },
                     true, stats_of_ds(std::nullopt, std::nullopt, 4, 4)},
        ReplacedCase{"DeleteAndDefineAnother",
                     [](const Nuvra&, const DatasetView& v) {
                       ASSERT_TRUE(v.delete_array("a"));
                       ASSERT_TRUE(v.define_array<double>("a", {"x"}, {6}, std::nullopt, std::nullopt));
                       std::vector<double> half = {0.5};
                       ASSERT_TRUE(v.write_array<double>("a", {0}, platform::NdView<double>{half.data(), {1}}));
                     },
                     true, stats_of_ds(StatValue::Float(0), StatValue::Float(0.5), 0, 6)},
        ReplacedCase{"DeleteDatasetCreateAndDefine",
                     [](const Nuvra& s, const DatasetView& v) {
                       ASSERT_TRUE(s.delete_dataset("ds"));
                       ASSERT_TRUE(s.create_dataset("ds"));
                       ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {4}, std::nullopt, std::nullopt));
                       std::vector<int32_t> seven = {7};
                       ASSERT_TRUE(v.write_array<int32_t>("a", {1}, platform::NdView<int32_t>{seven.data(), {1}}));
                     },
                     true, stats_of_ds(StatValue::Int(0), StatValue::Int(7), 0, 4)},
        ReplacedCase{"WriteOnly",
                     [](const Nuvra&, const DatasetView& v) {
                       std::vector<int32_t> nine = {9};
                       ASSERT_TRUE(v.write_array<int32_t>("a", {0}, platform::NdView<int32_t>{nine.data(), {1}}));
                     },
                     false, stats_of_ds(StatValue::Int(2), StatValue::Int(9), 0, 4)}),
    [](const testing::TestParamInfo<ReplacedCase>& i) { return std::string(i.param.label); });

// Holds the first "reading array" event, which a read emits after copying
// the array's schema and before taking its file, until released.
class PauseBeforeTheFile : public platform::tracing::Subscriber {
 public:
  // Takes every level and every callsite so the Trace-level event reaches on_event.
  Level max_level() const override { return Level::Trace; }
  platform::tracing::Interest register_callsite(const platform::tracing::Metadata&) override {
    return platform::tracing::Interest::Always;
  }
  void on_event(const platform::tracing::Event& e) override {
    if (e.message != "reading array" || armed_.exchange(false) == false) return;
    // Signals the main thread that the read has stopped, then waits until it is released.
    reached.count_down();
    go.wait();
  }

  // Each latch counts down once: reached by the paused reader, go by the main thread.
  std::latch reached{1};
  std::latch go{1};

 private:
  std::atomic<bool> armed_{true};
};

// What the other caller does to the array while the read waits, and what the
// read must give: the new array's data or type error, or nothing at all;
// never a record that "does not match the metadata".
struct RedefineCase {
  // change runs after the array is deleted; cells is the expected result when error is null and
  // nothing is false.
  const char* name;
  void (*change)(DatasetView& v);
  std::vector<int32_t> cells;  // the read's cells when it succeeds
  const char* error;           // else its error
  bool nothing = false;        // or no result (the array is gone)
};

class ReadRacingRedefinition : public ViewTest, public testing::WithParamInterface<RedefineCase> {};

TEST_P(ReadRacingRedefinition, GivesTheNewArrayOrTheTypeError) {
  // Array a of 2 int32 cells with fill 1 is flushed; a reader thread is held after it copies a's
  // schema while the main thread deletes a and applies the change, then is released.
  const RedefineCase& c = GetParam();
  auto v = create("ds");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, FillValue::Int(1)));
  ASSERT_TRUE(store->flush());
  auto pause = std::make_shared<PauseBeforeTheFile>();
  ScopedDefault guard(pause);
  // The optional is filled on the reader thread and read only after join, which orders the two.
  std::optional<nuvra::error::Result<std::optional<platform::SharedNdArray<int32_t>>>> got;
  std::thread reader([&] { got.emplace(v.read_array<int32_t>("a", {}, {})); });
  pause->reached.wait();
  ASSERT_TRUE(v.delete_array("a"));
  c.change(v);
  pause->go.count_down();
  reader.join();
  ASSERT_TRUE(got);
  if (c.error) {
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().fmt(), c.error);
  } else {
    ASSERT_TRUE(*got) << got->error().fmt();
    EXPECT_EQ(!**got, c.nothing);
    EXPECT_EQ(cells(**got), c.cells);
  }
}

// AnotherType: the int32 read fails against the new Float64 declaration. AnotherShape: the read
// gives the new 3-cell array's fill 7, 7, 7. Deleted: the read gives no result.
INSTANTIATE_TEST_SUITE_P(
    Changes, ReadRacingRedefinition,
    testing::Values(
        RedefineCase{"AnotherType",
                     [](DatasetView& v) {
                       ASSERT_TRUE(v.define_array<double>("a", {"x"}, {2}, std::nullopt, std::nullopt));
                     },
                     {}, "array format error: dtype mismatch: expected Float64, got Int32"},
        RedefineCase{"AnotherShape",
                     [](DatasetView& v) {
                       ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {3}, std::nullopt, FillValue::Int(7)));
                     },
                     {7, 7, 7}, nullptr},
        RedefineCase{"Deleted", [](DatasetView&) {}, {}, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- locks ----

// Waits (bounded) until `n` callers queue on the lock.
bool wait_queued(const platform::RwLock& lock, size_t n) {
  for (int i = 0; i < 5000; ++i) {
    if (lock.waiting() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ViewTest, ReadInOtherDatasetWaitsForExclusiveHolder) {
  // d1 holds exclusive access to the shared file, so d2's read of its own record waits for it;
  // once released, it reads fill 3, 3.
  auto v = create("d1");
  auto w = create("d2");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  ASSERT_TRUE(w.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, FillValue::Int(3)));
  auto lock = file("a");
  std::atomic<bool> done{false};
  std::vector<int32_t> got;
  // Held in an optional so the access can be released with reset while the reader waits.
  std::optional<nuvra::array::FileLock::WriteAccess> held(lock->write());
  std::thread reader([&] {
    got = cells(*w.read_array<int32_t>("a", {}, {}));
    done = true;
  });
  EXPECT_TRUE(wait_queued(lock->lock(), 1));
  EXPECT_FALSE(done);
  held.reset();
  reader.join();
  EXPECT_THAT(got, ElementsAre(3, 3));
}

TEST_F(ViewTest, DefineAndDeleteWaitForReaders) {
  // With shared access held, the fill and statistics queries proceed, while definition in d2
  // queues on the lock and its metadata does not show the array until the definition gets the
  // file; deletion waits the same way and the array stays listed until it completes.
  auto v = create("d1");
  auto w = create("d2");
  ASSERT_TRUE(v.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
  auto lock = file("a");
  std::optional<nuvra::array::FileLock::ReadAccess> held(lock->read());
  // Queries share the lock with the reader.
  EXPECT_EQ(v.array_fill_value("a").value(), std::nullopt);
  EXPECT_EQ(v.array_stats("a").value(), std::nullopt);
  std::atomic<bool> defined{false};
  std::thread definer([&] {
    EXPECT_TRUE(w.define_array<int32_t>("a", {"x"}, {2}, std::nullopt, std::nullopt));
    defined = true;
  });
  EXPECT_TRUE(wait_queued(lock->lock(), 1));
  EXPECT_FALSE(defined);
  EXPECT_FALSE(w.array_meta("a"));  // the metadata waits for the file
  held.reset();
  definer.join();
  EXPECT_TRUE(w.array_meta("a"));

  held.emplace(lock->read());
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    EXPECT_TRUE(v.delete_array("a"));
    deleted = true;
  });
  EXPECT_TRUE(wait_queued(lock->lock(), 1));
  EXPECT_FALSE(deleted);
  EXPECT_THAT(v.list_arrays(), ElementsAre("a"));
  held.reset();
  deleter.join();
  EXPECT_THAT(v.list_arrays(), IsEmpty());
}

}  // namespace
