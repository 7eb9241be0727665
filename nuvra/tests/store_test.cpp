/*
 * Exercises the Nuvra store end to end over local directories and in-memory object stores. It
 * covers creating and opening stores, the dataset lifecycle, the per-array file handles shared
 * through a cache, flush and compaction when storage calls fail, the trace events these operations
 * emit, and stored array files that are renamed, truncated or missing sidecars. The helpers near
 * the top go below the dataset layer. declare records a schema in the metadata and defines the
 * array in its file, put_chunk and chunk_value write and read whole raw chunks through the cached
 * file lock, and with_message and field pick apart captured trace records. Most tests change a
 * store, flush it, then open a second handle over the same storage and compare what that handle
 * sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "nuvra/src/array.hpp"
#include "nuvra/src/dataset.hpp"
#include "nuvra/src/meta.hpp"
#include "nuvra/src/store.hpp"
#include "nuvra/tests/store_testing.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/tracing.hpp"

namespace os = platform::object_store;
namespace fs = std::filesystem;
using nuvra::config::Codec;
using nuvra::config::MetaFormat;
using nuvra::error::Error;
using nuvra::meta::StoreMeta;
using nuvra::schema::ArraySchema;
using nuvra::schema::Attr;
using nuvra::store::Nuvra;
using platform::tracing::CaptureSubscriber;
using platform::tracing::ScopedDefault;
using testing::ElementsAre;

namespace {

// Parses a fixed path literal and dereferences the parse result directly, so every call site
// passes a string it expects to parse.
os::ObjectPath P(std::string_view s) { return *os::ObjectPath::parse(s); }

using platform::testing::TempDir;

using Coords = std::vector<uint32_t>;

// Returns the cached lock for the array's file. The handle comes from the store's cache and get()
// opens or creates the file. The codec applies only when this call inserts the handle, because an
// existing handle keeps the codec of its first insert, as ConcurrentFirstUseProbesAndCreatesOnce
// checks. On failure it records a non-fatal expectation and returns nullptr, so callers can test
// the pointer before using it.
nuvra::array::FileLockPtr file_of(const Nuvra& s, const std::string& array, Codec codec = Codec::Zstd) {
  auto lock = s.cache()->get_or_insert(s.store(), array, codec)->get();
  EXPECT_TRUE(lock.has_value()) << (lock ? "" : lock.error().fmt());
  return lock ? *lock : nullptr;
}

// Declares a float32 array in the metadata and defines it in the array file
// (dataset operations do both; they are not part of this library yet).
void declare(const Nuvra& s, const std::string& ds, const std::string& array, std::vector<uint64_t> shape,
             std::vector<uint64_t> chunk, Codec codec = Codec::Zstd) {
  // The ASSERT inside the callback returns only from the lambda, so a missing dataset fails the
  // test but declare still goes on to the file step.
  s.meta()->with([&](StoreMeta& m) {
    auto* d = m.datasets.find(ds);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> dims;
    // Dimension names are generated from the rank, for example shape {4, 4} gives {"d0", "d1"}.
    for (size_t i = 0; i < shape.size(); ++i) dims.push_back("d" + std::to_string(i));
    // insert_or_assign replaces any earlier schema of the same array name in this dataset, so
    // declaring again overwrites the old one.
    d->arrays.insert_or_assign(array, ArraySchema{tessra::dtype::Tag::Float32, shape, chunk, dims, codec});
  });
  // The file is shared by every dataset that declares an array of this name, so "temp" in d1 and
  // d2 live in one file.
  auto lock = file_of(s, array, codec);
  ASSERT_TRUE(lock);
  // The array is defined in the file under the dataset name, with an empty dimension list and no
  // fill value passed.
  auto r = lock->write()->define_array<float>(ds, {}, shape, chunk, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// Writes a chunk whose cells all hold `v`.
void put_chunk(const Nuvra& s, const std::string& ds, const std::string& array, Coords c, size_t cells, float v) {
  // Builds `cells` copies of v and copies their bytes in native order, so 4 cells give 16 bytes.
  std::vector<float> vals(cells, v);
  std::vector<uint8_t> bytes(cells * sizeof(float));
  std::memcpy(bytes.data(), vals.data(), bytes.size());
  auto lock = file_of(s, array);
  ASSERT_TRUE(lock);
  // The coordinates are chunk indices, not cell indices. For example {1, 1} in a {4, 4} array with
  // {2, 2} chunks is the last 2×2 block.
  auto r = lock->write()->write_chunk_raw(ds, std::move(c), bytes);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// The value of a stored chunk whose cells are all equal; none when no chunk
// is recorded (or the array is deleted).
std::optional<float> chunk_value(const Nuvra& s, const std::string& ds, const std::string& array, Coords c) {
  // A missing lock has already been reported by file_of, so this only returns none.
  auto lock = file_of(s, array);
  if (!lock) return std::nullopt;
  // An error resolving the chunk fails the test, while a success holding a null payload means no
  // chunk is recorded and yields none.
  auto bytes = lock->read()->resolve_raw_chunk(ds, c);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().to_string());
  if (!bytes || !*bytes) return std::nullopt;
  const auto span = (*bytes)->span();
  // The payload must be a whole number of floats. 16 bytes give 4 values, and the check below
  // requires all of them to equal the first.
  EXPECT_EQ(span.size() % sizeof(float), 0u);
  std::vector<float> vals(span.size() / sizeof(float));
  std::memcpy(vals.data(), span.data(), vals.size() * sizeof(float));
  EXPECT_FALSE(vals.empty());
  if (vals.empty()) return std::nullopt;
  EXPECT_TRUE(std::all_of(vals.begin(), vals.end(), [&](float f) { return f == vals[0]; }));
  return vals[0];
}

// True only when the array's file still resolves metadata for dataset ds. A deleted dataset's
// arrays stop resolving once they are tombstoned, even before a flush.
bool live_in_file(const Nuvra& s, const std::string& array, const std::string& ds) {
  auto lock = file_of(s, array);
  return lock && lock->read()->resolve_array_meta(ds) != nullptr;
}

using nuvra::store_testing::object_names;

// Keeps every captured record whose message matches exactly, in capture order, so callers can
// count how many times an event fired.
std::vector<CaptureSubscriber::Record> with_message(const CaptureSubscriber& c, std::string_view message) {
  std::vector<CaptureSubscriber::Record> out;
  for (auto& e : c.events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

// Returns the value of the first field with this name, or none when the record lacks it.
std::optional<platform::tracing::Value> field(const CaptureSubscriber::Record& r, std::string_view name) {
  for (const auto& [k, v] : r.fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------- reopen round trip

struct FormParam {
  // Serialization of the metadata file, which with the compression below selects the metadata file
  // name.
  MetaFormat format;
  // Compression of the metadata file only. The store's chunk codec is set separately, to Lz4, in
  // the round trip.
  Codec compression;
  bool local;  // a local directory via create_path; else in memory under a prefix
};

// Parameterized over every metadata format, metadata compression and location (see all_forms).
class RoundTrip : public testing::TestWithParam<FormParam> {};

// Builds two datasets with attributes of every kind and three arrays, flushes, and checks that a
// reopened handle sees identical metadata and chunk values.
TEST_P(RoundTrip, ReopenAfterFlushGivesSameMetadataAndData) {
  const FormParam p = GetParam();
  TempDir tmp;
  std::shared_ptr<os::InMemory> mem = os::InMemory::create();
  const fs::path dir = tmp.path() / "nested" / "store";
  // make and reopen target the same directory or the same prefix in the same in-memory store, so
  // reopen reads what make and the flush wrote.
  auto make = [&]() -> nuvra::error::Result<Nuvra> {
    if (p.local) return Nuvra::create_path(dir, Codec::Lz4, p.format, p.compression);
    return Nuvra::create(mem, P("pre/fix"), Codec::Lz4, p.format, p.compression);
  };
  auto reopen = [&]() -> nuvra::error::Result<Nuvra> {
    if (p.local) return Nuvra::open_path(dir);
    return Nuvra::open(mem, P("pre/fix"));
  };

  auto created = make();
  ASSERT_TRUE(created.has_value()) << created.error().fmt();
  const Nuvra& s = *created;
  // create_dataset only changes metadata in memory, and the flush below is what stores it.
  ASSERT_TRUE(s.create_dataset("d1").has_value());
  ASSERT_TRUE(s.create_dataset("d2").has_value());
  // find("d1") is dereferenced directly because d1 was created just above.
  s.meta()->with([](StoreMeta& m) {
    auto& attrs = m.datasets.find("d1")->attributes;
    attrs.insert_or_assign("units", Attr::string("K"));
    attrs.insert_or_assign("n", Attr::integer(-3));
    attrs.insert_or_assign("scale", Attr::floating(1.5));
    attrs.insert_or_assign("ok", Attr::boolean(true));
    attrs.insert_or_assign("t", Attr::timestamp(tessra::timestamp::TimestampNs(1500000000)));
  });
  declare(s, "d1", "temp", {4, 4}, {2, 2});
  declare(s, "d2", "temp", {4, 4}, {2, 2});
  // wind is uncompressed while temp uses the default Zstd, so one store holds files with different
  // codecs.
  declare(s, "d2", "wind", {6}, {4}, Codec::Uncompressed);
  put_chunk(s, "d1", "temp", {0, 0}, 4, 1.5f);
  put_chunk(s, "d1", "temp", {1, 1}, 4, 2.5f);
  put_chunk(s, "d2", "temp", {0, 1}, 4, -7.f);
  // The last chunk of wind is short, because shape 6 with chunk 4 leaves 6 - 4 = 2 cells in chunk
  // {1}.
  put_chunk(s, "d2", "wind", {1}, 2, 9.f);
  ASSERT_TRUE(s.flush().has_value());

  // The expected metadata name depends on both the format and the compression of the metadata.
  const std::string meta_name(nuvra::meta::file_name(p.format, p.compression));
  if (p.local) {
    EXPECT_TRUE(fs::exists(dir / meta_name));
    // Each array name gets its own directory holding a base file "data.tq", shared by all datasets
    // declaring that name.
    EXPECT_TRUE(fs::exists(dir / "temp" / "data.tq"));
    EXPECT_TRUE(fs::exists(dir / "wind" / "data.tq"));
  } else {
    EXPECT_TRUE(mem->head(P("pre/fix/" + meta_name)).has_value());
    EXPECT_TRUE(mem->head(P("pre/fix/temp/data.tq")).has_value());
    // With a prefix, nothing is written at the root of the in-memory store.
    EXPECT_FALSE(mem->head(P(meta_name)).has_value());
  }

  auto back = reopen();
  ASSERT_TRUE(back.has_value()) << back.error().fmt();
  // Equal snapshots mean every attribute, including the timestamp, and every schema survived
  // serialization.
  EXPECT_EQ(back->meta()->snapshot(), s.meta()->snapshot());
  EXPECT_EQ(back->meta_format(), p.format);
  EXPECT_EQ(back->meta_compression(), p.compression);
  // The chunk codec is stored too, independently of the metadata compression.
  EXPECT_EQ(back->codec(), Codec::Lz4);
  EXPECT_THAT(back->list_datasets(), ElementsAre("d1", "d2"));
  // list_arrays names each array once even though two datasets declare "temp".
  EXPECT_THAT(back->list_arrays(), ElementsAre("temp", "wind"));
  EXPECT_EQ(chunk_value(*back, "d1", "temp", {0, 0}), 1.5f);
  EXPECT_EQ(chunk_value(*back, "d1", "temp", {1, 1}), 2.5f);
  // Chunk {0, 1} of d1/temp was never written, so it reads as none rather than a fill value.
  EXPECT_EQ(chunk_value(*back, "d1", "temp", {0, 1}), std::nullopt);
  EXPECT_EQ(chunk_value(*back, "d2", "temp", {0, 1}), -7.f);
  EXPECT_EQ(chunk_value(*back, "d2", "wind", {1}), 9.f);
  // A full read of an array with unwritten chunks still succeeds.
  auto full = file_of(*back, "temp")->read()->read_array<float>("d1", {}, {});
  ASSERT_TRUE(full.has_value());
}

// Builds names such as "json_zst_local" or "msgpack_plain_prefixed". The three fields make each of
// the twelve names unique, as gtest requires.
std::string form_name(const testing::TestParamInfo<FormParam>& info) {
  const FormParam& p = info.param;
  std::string n = p.format == MetaFormat::Json ? "json" : "msgpack";
  // Any codec other than Zstd or Lz4 maps to "_plain", which here is only Uncompressed.
  n += p.compression == Codec::Zstd ? "_zst" : p.compression == Codec::Lz4 ? "_lz4" : "_plain";
  n += p.local ? "_local" : "_prefixed";
  return n;
}

// 2 formats × 3 codecs × 2 locations give 12 parameter sets.
std::vector<FormParam> all_forms() {
  std::vector<FormParam> out;
  for (MetaFormat f : {MetaFormat::Json, MetaFormat::MsgPack}) {
    for (Codec c : {Codec::Uncompressed, Codec::Zstd, Codec::Lz4}) {
      for (bool local : {true, false}) out.push_back({f, c, local});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(AllForms, RoundTrip, testing::ValuesIn(all_forms()), form_name);

// ------------------------------------------------------------ open and create

TEST(StoreOpen, DirectoryWithoutMetadataIsAnEmptyStoreAndWritesNothing) {
  TempDir tmp;
  auto capture = std::make_shared<CaptureSubscriber>();
  ScopedDefault scoped(capture);
  // Opening a directory with no metadata file gives an empty store with Zstd chunks, Json
  // uncompressed metadata and version 0.
  auto s = Nuvra::open_path(tmp.path());
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  EXPECT_TRUE(s->list_datasets().empty());
  EXPECT_EQ(s->codec(), Codec::Zstd);
  EXPECT_EQ(s->meta_format(), MetaFormat::Json);
  EXPECT_EQ(s->meta_compression(), Codec::Uncompressed);
  EXPECT_EQ(s->meta()->snapshot().version, 0u);
  // Opening alone writes nothing to the directory.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  auto opened = with_message(*capture, "opened nuvra store");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(field(opened[0], "datasets"), platform::tracing::Value(uint64_t{0}));
  EXPECT_EQ(field(opened[0], "meta_format"), platform::tracing::Value(std::string("Json")));
  // The open event carries the dataset count and format, and is emitted inside the "open" span
  // only.
  EXPECT_THAT(opened[0].spans, ElementsAre("open"));

  // With nothing to commit, a flush writes nothing at all.
  ASSERT_TRUE(s->flush().has_value());
  // Neither the "flushing array files" event nor any object appears when nothing changed.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(with_message(*capture, "flushing array files").empty());
  EXPECT_EQ(with_message(*capture, "nothing to flush").size(), 1u);

  // A new dataset is something: the metadata is written.
  ASSERT_TRUE(s->create_dataset("d").has_value());
  ASSERT_TRUE(s->flush().has_value());
  // The first flush with a change writes only the metadata, named for Json without compression,
  // and touches zero array files.
  EXPECT_THAT(object_names(**os::LocalFileSystem::open(tmp.path())), ElementsAre("nuvra.json"));
  auto flushing = with_message(*capture, "flushing array files");
  ASSERT_EQ(flushing.size(), 1u);
  EXPECT_EQ(field(flushing[0], "files"), platform::tracing::Value(uint64_t{0}));
  auto flushed = with_message(*capture, "flushed nuvra store");
  ASSERT_EQ(flushed.size(), 1u);
  // The flushed event counts the one dataset that now exists.
  EXPECT_EQ(field(flushed[0], "datasets"), platform::tracing::Value(uint64_t{1}));
}

TEST(StoreOpen, MissingDirectoryFailsAndCreatePathMakesParents) {
  TempDir tmp;
  // Opening a missing directory fails as an ObjectStore error and does not create the directory.
  auto missing = Nuvra::open_path(tmp.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::ObjectStore);
  EXPECT_FALSE(fs::exists(tmp.path() / "nope"));

  // create_path makes the missing parents "a" and "b" and writes the metadata at once, so the
  // version is already 1.
  auto created = Nuvra::create_path(tmp.path() / "a" / "b", Codec::Zstd, MetaFormat::MsgPack, Codec::Zstd);
  ASSERT_TRUE(created.has_value()) << created.error().fmt();
  // MsgPack with Zstd compression gives the name "nuvra.msgpack.zst".
  EXPECT_TRUE(fs::exists(tmp.path() / "a" / "b" / "nuvra.msgpack.zst"));
  EXPECT_EQ(created->meta()->snapshot().version, 1u);
  // Over an existing directory as well.
  EXPECT_TRUE(Nuvra::create_path(tmp.path() / "a" / "b", Codec::Zstd, MetaFormat::Json, Codec::Uncompressed));
}

TEST(StoreOpen, CreateRemovesTheOtherMetadataFilesAndNothingElse) {
  auto mem = os::InMemory::create();
  // The first store leaves "nuvra.json" plus the array files of x after its flush.
  auto first = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->create_dataset("old").has_value());
  declare(*first, "old", "x", {2}, {2});
  put_chunk(*first, "old", "x", {0}, 2, 1.f);
  ASSERT_TRUE(first->flush().has_value());
  // Of these names only "nuvra.json.zst" is an exact metadata name. The others differ in case, lie
  // in a subdirectory or carry an extra suffix, and must survive the second create.
  for (const char* other : {"nuvra.json.zst", "Nuvra.json", "sub/nuvra.json", "nuvra.json.bak"}) {
    ASSERT_TRUE(mem->put(P(other), platform::Bytes::copy_from(std::string_view("{}"))));
  }

  auto capture = std::make_shared<CaptureSubscriber>();
  {
    ScopedDefault scoped(capture);
    // The second create switches to MsgPack uncompressed, so it writes "nuvra.msgpack" and removes
    // both Json metadata files.
    auto created = Nuvra::create(mem, os::ObjectPath(), Codec::Lz4, MetaFormat::MsgPack, Codec::Uncompressed);
    ASSERT_TRUE(created.has_value()) << created.error().fmt();
    ASSERT_TRUE(created->create_dataset("new").has_value());
    ASSERT_TRUE(created->flush().has_value());
  }
  auto event = with_message(*capture, "created nuvra store");
  ASSERT_EQ(event.size(), 1u);
  // The creation event is at Info level, under target "nuvra::store", with no fields and inside
  // the "create" span.
  EXPECT_EQ(event[0].level, platform::tracing::Level::Info);
  EXPECT_EQ(event[0].target, "nuvra::store");
  EXPECT_TRUE(event[0].fields.empty());
  EXPECT_THAT(event[0].spans, ElementsAre("create"));
  // Only the other metadata names went; array files and look-alikes stay.
  EXPECT_THAT(object_names(*mem), ElementsAre("Nuvra.json", "nuvra.json.bak", "nuvra.msgpack", "sub/nuvra.json",
                                              "x/data.1.tq", "x/data.stats", "x/data.tq"));

  auto reopen_capture = std::make_shared<CaptureSubscriber>();
  ScopedDefault scoped(reopen_capture);
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  // Only the new store's dataset is listed, and the old array files are not taken as datasets.
  EXPECT_THAT(back->list_datasets(), ElementsAre("new"));
  EXPECT_EQ(back->meta_format(), MetaFormat::MsgPack);
  EXPECT_EQ(back->codec(), Codec::Lz4);
  // The leftover look-alike files raise no warning when the store is opened again.
  for (const auto& e : reopen_capture->events()) EXPECT_NE(e.level, platform::tracing::Level::Warn) << e.message;
}

TEST(StoreOpen, CreateFailsWhenAnOtherMetadataFileCannotBeRemoved) {
  auto mem = os::InMemory::create();
  ASSERT_TRUE(mem->put(P("nuvra.json"), platform::Bytes::copy_from(std::string_view("{}"))));
  // The wrapper forwards to mem and can fail chosen calls. Here the first Delete fails, which is
  // the removal of the old "nuvra.json".
  auto faulty = std::make_shared<os::FaultInjectingStore>(mem);
  faulty->fail_on(os::Operation::Delete, 1);
  auto capture = std::make_shared<CaptureSubscriber>();
  ScopedDefault scoped(capture);
  auto created = Nuvra::create(faulty, os::ObjectPath(), Codec::Zstd, MetaFormat::MsgPack, Codec::Zstd);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), Error::Kind::ObjectStore);
  EXPECT_THAT(created.error().fmt(), testing::HasSubstr("injected fault"));
  // The failed create emits no creation event.
  EXPECT_TRUE(with_message(*capture, "created nuvra store").empty());
  // Once the fault is gone, creating again completes the store.
  faulty->clear_faults();
  // With the fault cleared, creating again removes "nuvra.json" and leaves only the new metadata
  // file.
  ASSERT_TRUE(Nuvra::create(faulty, os::ObjectPath(), Codec::Zstd, MetaFormat::MsgPack, Codec::Zstd));
  EXPECT_THAT(object_names(*mem), ElementsAre("nuvra.msgpack.zst"));
}

TEST(StoreOpen, MetadataNameThatDiffersOnlyInCaseIsNoMetadataFile) {
  auto mem = os::InMemory::create();
  auto old = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(old->create_dataset("d").has_value());
  ASSERT_TRUE(old->flush().has_value());
  // The valid metadata is copied under a name differing only in case, and the original is removed.
  const auto bytes = mem->get(P("nuvra.json"));
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(mem->put(P("Nuvra.json"), *bytes));
  ASSERT_TRUE(mem->delete_object(P("nuvra.json")));

  auto s = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  EXPECT_TRUE(s->list_datasets().empty());
  // The look-alike is not read, so the store opens empty at version 0.
  EXPECT_EQ(s->meta()->snapshot().version, 0u);
  ASSERT_TRUE(s->create_dataset("e").has_value());
  ASSERT_TRUE(s->flush().has_value());
  // The flush writes "nuvra.json"; the look-alike keeps its contents.
  EXPECT_EQ(mem->get(P("Nuvra.json"))->view(), bytes->view());
  // The reopened store lists only "e", taken from the newly written "nuvra.json".
  EXPECT_THAT(Nuvra::open(mem, os::ObjectPath())->list_datasets(), ElementsAre("e"));
}

TEST(StoreQueries, ListArraysSortsByBytesAndArrayDtypeTakesFirstDataset) {
  auto s = Nuvra::create(os::InMemory::create(), os::ObjectPath(), Codec::Zstd, MetaFormat::Json,
                         Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->create_dataset("x").has_value());
  ASSERT_TRUE(s->create_dataset("y").has_value());
  s->meta()->with([](StoreMeta& m) {
    // Schemas are inserted directly into the metadata, so no array files exist. Only metadata
    // queries are checked here.
    m.datasets.find("x")->arrays.insert_or_assign("b", ArraySchema{tessra::dtype::Tag::Float32, {1}, {1}, {}, {}});
    m.datasets.find("y")->arrays.insert_or_assign("b", ArraySchema{tessra::dtype::Tag::Int64, {1}, {1}, {}, {}});
    m.datasets.find("y")->arrays.insert_or_assign("Z", ArraySchema{tessra::dtype::Tag::Int64, {1}, {1}, {}, {}});
  });
  // Sorting is by bytes, so "Z" (0x5A) comes before "b" (0x62).
  EXPECT_THAT(s->list_arrays(), ElementsAre("Z", "b"));
  // "b" is a Float32 array in x and an Int64 array in y. The dtype comes from x, the first dataset
  // listed.
  EXPECT_EQ(s->array_dtype("b")->tag(), tessra::dtype::Tag::Float32);
  EXPECT_FALSE(s->array_dtype("nope").has_value());
  EXPECT_TRUE(s->dataset_exists("x"));
  // Dataset names are compared case-sensitively.
  EXPECT_FALSE(s->dataset_exists("X"));
}

// -------------------------------------------------------------------- datasets

class InvalidDatasetName : public testing::TestWithParam<std::string> {};

// Each refused name fails with InvalidName and leaves the dataset list empty.
TEST_P(InvalidDatasetName, IsRefusedAndChangesNothing) {
  auto s = Nuvra::create(os::InMemory::create(), os::ObjectPath(), Codec::Zstd, MetaFormat::Json,
                         Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  auto r = s->create_dataset(GetParam());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidName);
  EXPECT_TRUE(s->list_datasets().empty());
}

// The empty name, a leading underscore, a slash and the dot names are refused. The names are
// numbered because these strings cannot be test names.
INSTANTIATE_TEST_SUITE_P(Names, InvalidDatasetName, testing::Values("", "_d", "a/b", "..", "."),
                         [](const testing::TestParamInfo<std::string>& i) {
                           return "case" + std::to_string(i.index);
                         });

TEST(Datasets, CreateOpenDeleteAndTheirErrors) {
  auto mem = os::InMemory::create();
  auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Lz4, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  const auto before = object_names(*mem);
  auto capture = std::make_shared<CaptureSubscriber>();
  ScopedDefault scoped(capture);

  auto d = s->create_dataset("d");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name(), "d");
  EXPECT_EQ(d->codec(), Codec::Lz4);
  // The dataset view shares the store's metadata and cache objects, so its changes are seen by the
  // store.
  EXPECT_EQ(d->store_meta(), s->meta());
  EXPECT_EQ(d->cache(), s->cache());
  auto created = with_message(*capture, "created dataset");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0].spans, ElementsAre("create_dataset"));

  auto again = s->create_dataset("d");
  ASSERT_FALSE(again.has_value());
  // Creating a name twice fails with a message that includes the name.
  EXPECT_EQ(again.error().fmt(), "dataset already exists: d");
  // Only the names ".." and "." themselves are refused, so a name containing ".." is accepted.
  EXPECT_TRUE(s->create_dataset("a..b").has_value());
  ASSERT_TRUE(s->create_dataset("e").has_value());
  // Datasets are listed in creation order, not sorted, because "a..b" would sort before "d".
  EXPECT_THAT(s->list_datasets(), ElementsAre("d", "a..b", "e"));
  // Creating datasets changes only the in-memory metadata, and storage is unchanged until a flush.
  EXPECT_EQ(object_names(*mem), before);  // nothing reaches storage

  auto missing = s->open_dataset("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().fmt(), "dataset not found: missing");
  // The empty name is reported as not found rather than as an invalid name.
  auto empty = s->open_dataset("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Error::Kind::DatasetNotFound);
  auto opened = s->open_dataset("a..b");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->name(), "a..b");

  ASSERT_TRUE(s->delete_dataset("a..b").has_value());
  EXPECT_THAT(s->list_datasets(), ElementsAre("d", "e"));
  // A view opened earlier keeps its name after its dataset is deleted.
  EXPECT_EQ(opened->name(), "a..b");  // the view outlives its dataset
  auto gone = s->delete_dataset("a..b");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), Error::Kind::DatasetNotFound);
  auto deleting = with_message(*capture, "deleting dataset");
  ASSERT_EQ(deleting.size(), 1u);
  // Only the successful delete emits the event, and "a..b" declared no arrays.
  EXPECT_EQ(field(deleting[0], "arrays"), platform::tracing::Value(uint64_t{0}));
}

TEST(Datasets, DeleteTombstonesEachArrayFileInDefinitionOrder) {
  auto s = Nuvra::create(os::InMemory::create(), os::ObjectPath(), Codec::Zstd, MetaFormat::Json,
                         Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->create_dataset("d").has_value());
  // The arrays are declared in the order c, a, b and live in three separate files.
  for (const char* a : {"c", "a", "b"}) declare(*s, "d", a, {2}, {2});
  auto capture = std::make_shared<CaptureSubscriber>();
  ScopedDefault scoped(capture);
  ASSERT_TRUE(s->delete_dataset("d").has_value());
  auto deleting = with_message(*capture, "deleting dataset");
  ASSERT_EQ(deleting.size(), 1u);
  // The deletion event counts the three arrays declared by d.
  EXPECT_EQ(field(deleting[0], "arrays"), platform::tracing::Value(uint64_t{3}));
  for (const char* a : {"a", "b", "c"}) {
    EXPECT_FALSE(live_in_file(*s, a, "d")) << a;
    // Each file now holds an uncommitted tombstone, so its pending delta is present until a flush.
    EXPECT_TRUE(file_of(*s, a)->read()->pending().has_value());
  }
}

TEST(Datasets, DeleteStopsAtFirstFileThatCannotBeOpened) {
  auto mem = os::InMemory::create();
  {
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->create_dataset("d").has_value());
    for (const char* a : {"a", "b", "c"}) declare(*s, "d", a, {2}, {2});
    ASSERT_TRUE(s->flush().has_value());
  }
  // The metadata and the files of a, b and c were flushed. Here b's base file is overwritten with
  // three bytes that do not form an array file.
  ASSERT_TRUE(mem->put(P("b/data.tq"), platform::Bytes(std::vector<uint8_t>{1, 2, 3})).has_value());
  auto s = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(s.has_value());
  // The delete fails as a Format error when it reaches b's file.
  auto r = s->delete_dataset("d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Format);
  // The dataset is already gone from the metadata. a was tombstoned before the failure and c,
  // after it, is still live.
  EXPECT_FALSE(s->dataset_exists("d"));
  EXPECT_FALSE(live_in_file(*s, "a", "d"));
  EXPECT_TRUE(live_in_file(*s, "c", "d"));
  // A second delete finds no dataset to delete.
  EXPECT_EQ(s->delete_dataset("d").error().kind(), Error::Kind::DatasetNotFound);
}

TEST(Datasets, DeletedArrayStaysDeletedAfterFlushAndReopen) {
  auto mem = os::InMemory::create();
  {
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->create_dataset("keep").has_value());
    ASSERT_TRUE(s->create_dataset("gone").has_value());
    declare(*s, "keep", "shared", {2}, {2});
    declare(*s, "gone", "shared", {2}, {2});
    declare(*s, "gone", "own", {2}, {2});  // declared by "gone" alone
    put_chunk(*s, "keep", "shared", {0}, 2, 1.f);
    put_chunk(*s, "gone", "shared", {0}, 2, 2.f);
    put_chunk(*s, "gone", "own", {0}, 2, 3.f);
    ASSERT_TRUE(s->flush().has_value());
    // The first flush stored all three chunks. This delete then tombstones "gone" in both files,
    // and the second flush commits it.
    ASSERT_TRUE(s->delete_dataset("gone").has_value());
    ASSERT_TRUE(s->flush().has_value());
  }
  auto s = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(s.has_value());
  EXPECT_THAT(s->list_datasets(), ElementsAre("keep"));
  // The shared file keeps the chunk of "keep" while the deleted dataset's entry is gone.
  EXPECT_EQ(chunk_value(*s, "keep", "shared", {0}), 1.f);
  EXPECT_FALSE(live_in_file(*s, "shared", "gone"));
  EXPECT_FALSE(live_in_file(*s, "own", "gone"));
  // The file of "own" lists no arrays after the tombstone is committed.
  EXPECT_TRUE(file_of(*s, "own")->read()->list_arrays().empty());
  // A new dataset of the same name can define the array again.
  ASSERT_TRUE(s->create_dataset("gone").has_value());
  declare(*s, "gone", "own", {2}, {2});
  // The redefined array starts empty, so the old chunk (0)=3 does not reappear.
  EXPECT_EQ(chunk_value(*s, "gone", "own", {0}), std::nullopt);

  // Compaction then drops the deleted chunks from storage altogether.
  ASSERT_TRUE(s->flush().has_value());
  ASSERT_TRUE(s->compact().has_value());
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(chunk_value(*back, "gone", "own", {0}), std::nullopt);
  // After compaction no layered sidecar such as "x/data.1.tq" remains in storage.
  for (const auto& n : object_names(*mem)) EXPECT_THAT(n, testing::Not(testing::MatchesRegex(".*\\.[0-9]+\\.tq")));
}

TEST(Datasets, UndeclaredFileCommittedByLaterFlushAndCompaction) {
  // The metadata is written, then committing the tombstone fails: storage
  // lists no "gone" any more, and compaction may commit and compact the file.
  auto mem = os::InMemory::create();
  auto faulty = std::make_shared<os::FaultInjectingStore>(mem);
  auto s = Nuvra::create(faulty, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->create_dataset("gone").has_value());
  declare(*s, "gone", "own", {2}, {2});
  put_chunk(*s, "gone", "own", {0}, 2, 3.f);
  ASSERT_TRUE(s->flush().has_value());
  ASSERT_TRUE(s->delete_dataset("gone").has_value());
  // The counts restart so the numbering of the next Put calls starts at the flush.
  faulty->reset_counts();
  // fail_from fails this Put and every later one, so the metadata lands but the tombstone commit
  // does not.
  faulty->fail_from(os::Operation::Put, 2);  // the metadata is put 1
  auto r = s->flush();
  ASSERT_FALSE(r.has_value());
  // Storage already lists no dataset while the file still holds "gone" live.
  EXPECT_TRUE(Nuvra::open(mem, os::ObjectPath())->list_datasets().empty());
  EXPECT_TRUE(live_in_file(*Nuvra::open(mem, os::ObjectPath()), "own", "gone"));
  faulty->clear_faults();
  // Compaction sees that no stored dataset declares "own", so it commits the tombstone and removes
  // the file.
  ASSERT_TRUE(s->compact().has_value());
  // No dataset declares "own" any more: its file is removed.
  EXPECT_THAT(object_names(*mem), ElementsAre("nuvra.json"));
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->list_datasets().empty());
  EXPECT_FALSE(live_in_file(*back, "own", "gone"));
}

TEST(Datasets, CompactionLeavesTombstonesPendingWhileStoredMetadataListsTheDataset) {
  auto mem = os::InMemory::create();
  auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->create_dataset("gone").has_value());
  declare(*s, "gone", "own", {2}, {2});
  put_chunk(*s, "gone", "own", {0}, 2, 3.f);
  ASSERT_TRUE(s->flush().has_value());
  ASSERT_TRUE(s->delete_dataset("gone").has_value());
  // Compaction runs before any flush, while the stored metadata still lists "gone".
  ASSERT_TRUE(s->compact().has_value());
  // Storage still lists "gone" (no flush since): its data must still be there.
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  // Compaction kept the pending tombstone back, so the stored data still matches the stored
  // metadata.
  EXPECT_THAT(back->list_datasets(), ElementsAre("gone"));
  EXPECT_EQ(chunk_value(*back, "gone", "own", {0}), 3.f);
  ASSERT_TRUE(s->flush().has_value());
  // The next flush commits metadata and tombstone together.
  EXPECT_FALSE(live_in_file(*Nuvra::open(mem, os::ObjectPath()), "own", "gone"));
}

// ---------------------------------------------------------------- array handles

struct HandleEnv {
  // Backing store that the tests inspect directly.
  std::shared_ptr<os::InMemory> mem = os::InMemory::create();
  // Forwards to mem and counts calls, so tests can inject faults and check how many Puts or Heads
  // ran.
  std::shared_ptr<os::FaultInjectingStore> faulty = std::make_shared<os::FaultInjectingStore>(mem);
  std::shared_ptr<CaptureSubscriber> capture = std::make_shared<CaptureSubscriber>();
  // A fresh cache. The ConcurrentFirstUse test relies on a second call giving a separate cache.
  nuvra::dataset::ArrayCachePtr cache = nuvra::store::default_cache();
};

TEST(ArrayHandle, ConcurrentFirstUseProbesAndCreatesOnce) {
  HandleEnv env;
  ScopedDefault scoped(env.capture);
  // The first insert uses Zstd, and the threads below ask for Lz4.
  auto handle = env.cache->get_or_insert(env.faulty, "x", Codec::Zstd);
  constexpr int kThreads = 8;
  std::vector<nuvra::array::FileLockPtr> got(kThreads);
  // Holds all eight threads until each arrives, so their first use of the handle overlaps.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread calls get_or_insert on the same name, so all of them go through the single
      // handle inserted above.
      auto r = env.cache->get_or_insert(env.faulty, "x", Codec::Lz4)->get();
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  ASSERT_TRUE(got[0]);
  // Only one thread probes and creates the file, so there is one creation event and exactly one
  // Put.
  EXPECT_EQ(with_message(*env.capture, "creating new array file").size(), 1u);
  EXPECT_EQ(env.faulty->calls(os::Operation::Put), 1u);
  // The handle keeps the codec of its first insert, despite the threads asking for Lz4.
  EXPECT_EQ(handle->codec(), Codec::Zstd);  // the first insert's codec stays
  EXPECT_EQ(env.cache->size(), 1u);
  EXPECT_TRUE(env.mem->head(P("x/data.tq")).has_value());

  // A second handle set opens the existing file.
  auto other = nuvra::store::default_cache()->get_or_insert(env.faulty, "x", Codec::Zstd);
  ASSERT_TRUE(other->get().has_value());
  auto opening = with_message(*env.capture, "opening existing array file");
  ASSERT_EQ(opening.size(), 1u);
  // The opening event names the array and the codec as strings.
  EXPECT_EQ(field(opening[0], "codec"), platform::tracing::Value(std::string("Zstd")));
  EXPECT_EQ(field(opening[0], "array"), platform::tracing::Value(std::string("x")));
}

TEST(ArrayHandle, FailedProbeGoesToItsCallerAndTheNextCallerRetries) {
  HandleEnv env;
  // Only the first Head fails, and later probes go through.
  env.faulty->fail_on(os::Operation::Head, 1);
  auto handle = env.cache->get_or_insert(env.faulty, "x", Codec::Zstd);
  constexpr int kThreads = 6;
  // std::optional gives each thread an empty slot to fill, since a Result cannot be
  // default-constructed.
  std::vector<std::optional<nuvra::error::Result<nuvra::array::FileLockPtr>>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = handle->get();
    });
  }
  for (auto& t : threads) t.join();
  int errors = 0;
  nuvra::array::FileLockPtr lock;
  for (auto& g : got) {
    // A failed result must carry the injected ObjectStore error.
    if (!*g) {
      ++errors;
      EXPECT_EQ(g->error().kind(), Error::Kind::ObjectStore);
      EXPECT_THAT(g->error().fmt(), testing::HasSubstr("injected fault"));
    } else {
      // Every success must share the one lock opened after the retry.
      if (!lock) lock = **g;
      EXPECT_EQ(**g, lock);
    }
  }
  // Exactly one caller, whichever made the failing probe, gets the error.
  EXPECT_EQ(errors, 1);
  // The handle records the opened file after the retry succeeds.
  EXPECT_TRUE(handle->opened().has_value());
}

TEST(ArrayHandle, ProbeErrorCreatesNothingAndFormatErrorsAreRetried) {
  HandleEnv env;
  // Every Head from the first on fails, so the handle can never decide whether the file exists.
  env.faulty->fail_from(os::Operation::Head, 1);
  auto handle = env.cache->get_or_insert(env.faulty, "x", Codec::Zstd);
  EXPECT_EQ(handle->get().error().kind(), Error::Kind::ObjectStore);
  // A failed probe never falls back to creating a file.
  EXPECT_EQ(env.faulty->calls(os::Operation::Put), 0u);
  env.faulty->clear_faults();

  // An object that is not an array file fails every time, then opens once fixed.
  ASSERT_TRUE(env.mem->put(P("y/data.tq"), platform::Bytes(std::vector<uint8_t>{1, 2})).has_value());
  auto y = env.cache->get_or_insert(env.faulty, "y", Codec::Zstd);
  EXPECT_EQ(y->get().error().kind(), Error::Kind::Format);
  // The Format error is not cached, so each get() reads the object again and fails again.
  EXPECT_EQ(y->get().error().kind(), Error::Kind::Format);
  ASSERT_TRUE(env.mem->delete_object(P("y/data.tq")).has_value());
  // Once the bad object is gone the probe finds nothing, and the handle creates a new file.
  EXPECT_TRUE(y->get().has_value());
  // The first handle also retries now that Heads succeed.
  EXPECT_TRUE(handle->get().has_value());
}

TEST(ArrayHandle, MissingBaseWithSidecarsIsAnErrorNotANewFile) {
  HandleEnv env;
  {
    auto s = Nuvra::create(env.mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->create_dataset("d").has_value());
    declare(*s, "d", "x", {2}, {2});
    put_chunk(*s, "d", "x", {0}, 2, 5.f);
    ASSERT_TRUE(s->flush().has_value());
  }
  // After the flush the chunk is stored in the sidecar "x/data.1.tq".
  ASSERT_TRUE(env.mem->head(P("x/data.1.tq")).has_value());
  // Removing the base while its sidecar remains must not count as a missing file.
  ASSERT_TRUE(env.mem->delete_object(P("x/data.tq")).has_value());
  auto handle = env.cache->get_or_insert(env.faulty, "x", Codec::Zstd);
  for (int i = 0; i < 2; ++i) {
    auto r = handle->get();
    ASSERT_FALSE(r.has_value());
    // Each attempt fails as a Format error instead of creating a base over the sidecar.
    EXPECT_EQ(r.error().kind(), Error::Kind::Format);
  }
  // Both failed attempts left storage as it was.
  EXPECT_FALSE(env.mem->head(P("x/data.tq")).has_value());
  EXPECT_TRUE(env.mem->head(P("x/data.1.tq")).has_value());
}

// ------------------------------------------------------------ fault injection

enum class StoreOp { Flush, Compact };

struct FaultParam {
  // Which store operation runs, flush or compact.
  StoreOp op;
  // Which kind of object-store call is failed.
  os::Operation fault;
};

// 2200000 floats × 4 bytes = 8,800,000 bytes in a single chunk, since the chunk equals the shape.
constexpr uint32_t kBig = 2200000;  // floats: an 8.8 MB chunk, uploaded in parts

// Acknowledged state: datasets a (x, big) and b (x, y), flushed twice.
//   a/big (0)=7 (stored raw, large enough for multipart uploads).
//   a/x: (0,0)=4 (1,1)=1, (0,1)=1, (1,0)=1; b/x (0,0)=2; b/y (0)=3.
// Flush scenario, after: a/x (1,1)=5, b deleted, c (z: (0)=6) created.
// Compaction scenario: a/x (1,1)=5 pending, nothing else changed.
// Both: a/big (0)=8 pending.
struct Scenario {
  // Backing store read by check_reopened through a fresh handle.
  std::shared_ptr<os::InMemory> mem = os::InMemory::create();
  // Wraps mem so faults and call counts apply only to the store built here.
  std::shared_ptr<os::FaultInjectingStore> faulty = std::make_shared<os::FaultInjectingStore>(mem);
  // Optional because the store exists only after build creates it.
  std::optional<Nuvra> store;

  // Builds the acknowledged state, then adds the pending changes for op without committing them.
  void build(StoreOp op) {
    auto s = Nuvra::create(faulty, P("s"), Codec::Zstd, MetaFormat::Json, Codec::Zstd);
    ASSERT_TRUE(s.has_value());
    store.emplace(std::move(*s));
    const Nuvra& n = *store;
    ASSERT_TRUE(n.create_dataset("a").has_value());
    ASSERT_TRUE(n.create_dataset("b").has_value());
    declare(n, "a", "x", {4, 4}, {2, 2});
    declare(n, "b", "x", {4, 4}, {2, 2});
    declare(n, "b", "y", {2}, {2});
    // Uncompressed, so the chunk stays at its full 8.8 MB size when uploaded.
    declare(n, "a", "big", {kBig}, {kBig}, Codec::Uncompressed);
    put_chunk(n, "a", "big", {0}, kBig, 7.f);
    for (Coords c : {Coords{0, 0}, Coords{0, 1}, Coords{1, 0}, Coords{1, 1}}) put_chunk(n, "a", "x", c, 4, 1.f);
    put_chunk(n, "b", "x", {0, 0}, 4, 2.f);
    put_chunk(n, "b", "y", {0}, 2, 3.f);
    ASSERT_TRUE(n.flush().has_value());
    // The second flush rewrites (0,0) as 4, so a/x spans two layers.
    put_chunk(n, "a", "x", {0, 0}, 4, 4.f);
    ASSERT_TRUE(n.flush().has_value());

    put_chunk(n, "a", "x", {1, 1}, 4, 5.f);
    put_chunk(n, "a", "big", {0}, kBig, 8.f);
    // Only the flush scenario deletes b and creates c, because compaction must not commit such
    // changes.
    if (op == StoreOp::Flush) {
      ASSERT_TRUE(n.delete_dataset("b").has_value());
      ASSERT_TRUE(n.create_dataset("c").has_value());
      declare(n, "c", "z", {3}, {3});
      put_chunk(n, "c", "z", {0}, 3, 6.f);
    }
    // Resets the counts so only the calls made by run are counted or failed.
    faulty->reset_counts();
  }

  // Runs the operation on the scenario's own store, whose pending state persists across the retry
  // below.
  nuvra::error::Result<void> run(StoreOp op) const { return op == StoreOp::Flush ? store->flush() : store->compact(); }
};

// What a fresh handle sees in storage. `done`: the operation is known to be
// complete (true), known not to have reached the metadata or the data
// (false), or either (none).
void check_reopened(const Scenario& sc, StoreOp op, std::optional<bool> done) {
  // A new handle over mem shares no cache with the scenario's store, so it reads only what storage
  // holds.
  auto s = Nuvra::open(sc.mem, P("s"));
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  const auto names = s->list_datasets();
  // Only a stored flush lists exactly a and c.
  const bool new_meta = names == std::vector<std::string>{"a", "c"};
  const auto x11 = chunk_value(*s, "a", "x", {1, 1});
  const auto big = chunk_value(*s, "a", "big", {0});
  if (op == StoreOp::Compact) {
    // Compaction changes no content and never commits the pending delta.
    EXPECT_THAT(names, ElementsAre("a", "b"));
    // Compaction leaves (1,1) at the acknowledged 1 and big at 7, because it does not commit
    // pending writes.
    EXPECT_EQ(x11, 1.f);
    EXPECT_EQ(big, 7.f);
  } else {
    // Under a flush big may or may not have landed. When done is known, it decides which value is
    // expected.
    EXPECT_TRUE(big == 7.f || big == 8.f);
    if (done) {
      EXPECT_EQ(big, *done ? 8.f : 7.f);
    }
    EXPECT_TRUE(new_meta || names == (std::vector<std::string>{"a", "b"}));
    if (done) {
      // A complete flush means new metadata and (1,1)=5, and an incomplete one means the old
      // metadata and (1,1)=1.
      EXPECT_EQ(new_meta, *done);
      EXPECT_EQ(x11, *done ? 5.f : 1.f);
    }
    // Written data is committed before the metadata that may name it.
    if (new_meta) {
      EXPECT_EQ(x11, 5.f);
      EXPECT_EQ(big, 8.f);
    }
    EXPECT_TRUE(x11 == 1.f || x11 == 5.f);
  }
  // Nothing acknowledged is lost.
  EXPECT_EQ(chunk_value(*s, "a", "x", {0, 0}), 4.f);
  EXPECT_EQ(chunk_value(*s, "a", "x", {0, 1}), 1.f);
  EXPECT_EQ(chunk_value(*s, "a", "x", {1, 0}), 1.f);
  if (s->dataset_exists("b")) {
    // A listed dataset keeps its data. Its tombstone in "y" (a delta of
    // deletions only) waits for the metadata; in "x" it shares one delta with
    // a's write, which must precede the metadata, so there it may be ahead.
    EXPECT_EQ(chunk_value(*s, "b", "y", {0}), 3.f);
    const auto bx = chunk_value(*s, "b", "x", {0, 0});
    // If a's write in x has not landed, the shared delta holding b's tombstone has not landed
    // either, so b/x still reads 2.
    if (x11 == 1.f) {
      EXPECT_EQ(bx, 2.f);
    }
    EXPECT_TRUE(bx == 2.f || bx == std::nullopt);
  }
  if (s->dataset_exists("c")) {
    // If c is listed, its chunk must have been committed before the metadata.
    EXPECT_EQ(chunk_value(*s, "c", "z", {0}), 6.f);
  }
  if (done && *done && op == StoreOp::Flush) {
    // After a complete flush, b no longer resolves in either of its files.
    EXPECT_FALSE(live_in_file(*s, "x", "b"));
    EXPECT_FALSE(live_in_file(*s, "y", "b"));
  }
}

class FaultTable : public testing::TestWithParam<FaultParam> {};

// For each call of the chosen kind, the test fails that call, checks storage, then checks that a
// later flush (and compaction) completes the work.
TEST_P(FaultTable, FailureAtEachCallIsReportedLosesNothingAndALaterFlushSucceeds) {
  const FaultParam p = GetParam();
  uint64_t calls = 0;
  {
    // The dry run succeeds and counts how many calls of the kind the operation makes. That count
    // bounds the loop below.
    Scenario dry;
    dry.build(p.op);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(dry.run(p.op).has_value());
    calls = dry.faulty->calls(p.fault);
    // The count is recorded as a test property so it shows in the test output.
    RecordProperty("calls", static_cast<int>(calls));
    check_reopened(dry, p.op, true);
  }
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n) + " of " + std::string(os::operation_name(p.fault)));
    Scenario sc;
    sc.build(p.op);
    ASSERT_FALSE(HasFatalFailure());
    // fail_on fails only the n-th call, so calls before and after it go through.
    sc.faulty->fail_on(p.fault, n);
    auto r = sc.run(p.op);
    // A reported success is allowed only when a compaction loses a sidecar deletion, which leaves
    // no data missing.
    if (r) {
      // Only a failed sidecar deletion of compaction may pass unreported.
      EXPECT_EQ(p.op, StoreOp::Compact);
      EXPECT_EQ(p.fault, os::Operation::Delete);
    } else {
      EXPECT_THAT(r.error().fmt(), testing::HasSubstr("injected fault"));
    }
    sc.faulty->clear_faults();
    // A success means the operation completed, while a failure may or may not have reached
    // storage, so done is left unknown.
    check_reopened(sc, p.op, r ? std::optional<bool>(true) : std::nullopt);
    // The handle carries on: a flush commits everything still pending.
    auto again = sc.store->flush();
    ASSERT_TRUE(again.has_value()) << again.error().fmt();
    if (p.op == StoreOp::Flush) {
      check_reopened(sc, StoreOp::Flush, true);
    } else {
      // After a compaction scenario the retry flush commits (1,1)=5 and big=8, while b stays
      // listed.
      auto s = Nuvra::open(sc.mem, P("s"));
      ASSERT_TRUE(s.has_value());
      EXPECT_THAT(s->list_datasets(), ElementsAre("a", "b"));
      EXPECT_EQ(chunk_value(*s, "a", "x", {1, 1}), 5.f);
      EXPECT_EQ(chunk_value(*s, "a", "big", {0}), 8.f);
      EXPECT_EQ(chunk_value(*s, "b", "x", {0, 0}), 2.f);
      // A second compaction after the flush keeps every value, layered or not.
      ASSERT_TRUE(sc.store->compact().has_value());
      auto c = Nuvra::open(sc.mem, P("s"));
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(chunk_value(*c, "a", "x", {1, 1}), 5.f);
      EXPECT_EQ(chunk_value(*c, "a", "x", {0, 0}), 4.f);
      EXPECT_EQ(chunk_value(*c, "b", "y", {0}), 3.f);
      EXPECT_EQ(chunk_value(*c, "a", "big", {0}), 8.f);
    }
  }
}

// Pairs each store operation with every object-store call kind, giving 2 × kOperationCount cases.
std::vector<FaultParam> fault_table() {
  std::vector<FaultParam> out;
  for (StoreOp op : {StoreOp::Flush, StoreOp::Compact}) {
    for (size_t i = 0; i < os::kOperationCount; ++i) out.push_back({op, static_cast<os::Operation>(i)});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultTable, testing::ValuesIn(fault_table()),
                         [](const testing::TestParamInfo<FaultParam>& i) {
                           // The test name is "Flush_" or "Compact_" followed by the operation's
                           // name.
                           return std::string(i.param.op == StoreOp::Flush ? "Flush_" : "Compact_") +
                                  std::string(os::operation_name(i.param.fault));
                         });

// ------------------------------------------------------------------ events

TEST(StoreEvents, FlushAndCompactCountArrayNamesOnce) {
  auto s = Nuvra::create(os::InMemory::create(), os::ObjectPath(), Codec::Zstd, MetaFormat::Json,
                         Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->create_dataset("p").has_value());
  ASSERT_TRUE(s->create_dataset("q").has_value());
  // Both datasets declare x, so both live in one file.
  declare(*s, "p", "x", {2}, {2});
  declare(*s, "q", "x", {2}, {2});
  auto capture = std::make_shared<CaptureSubscriber>();
  ScopedDefault scoped(capture);
  // The flush counts one file and two datasets, so a name shared by two datasets is counted once.
  ASSERT_TRUE(s->flush().has_value());
  ASSERT_TRUE(s->compact().has_value());
  auto flushed = with_message(*capture, "flushed nuvra store");
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(field(flushed[0], "files"), platform::tracing::Value(uint64_t{1}));
  EXPECT_EQ(field(flushed[0], "datasets"), platform::tracing::Value(uint64_t{2}));
  EXPECT_THAT(flushed[0].spans, ElementsAre("flush"));
  auto compacting = with_message(*capture, "compacting array files");
  ASSERT_EQ(compacting.size(), 1u);
  // The compaction start event is at Debug level, while the completion is reported separately as
  // "compacted nuvra store".
  EXPECT_EQ(compacting[0].level, platform::tracing::Level::Debug);
  EXPECT_EQ(compacting[0].target, "nuvra::store");
  EXPECT_EQ(field(compacting[0], "files"), platform::tracing::Value(uint64_t{1}));
  EXPECT_THAT(compacting[0].spans, ElementsAre("compact"));
  auto compacted = with_message(*capture, "compacted nuvra store");
  ASSERT_EQ(compacted.size(), 1u);
  EXPECT_EQ(field(compacted[0], "files"), platform::tracing::Value(uint64_t{1}));
  EXPECT_THAT(compacted[0].spans, ElementsAre("compact"));
}

// ------------------------------------------------- array files in storage

TEST(StoredFiles, SidecarWithPlusSignIsLayerTwo) {
  auto mem = os::InMemory::create();
  {
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->create_dataset("d").has_value());
    declare(*s, "d", "x", {4}, {2});
    put_chunk(*s, "d", "x", {0}, 2, 1.f);
    ASSERT_TRUE(s->flush().has_value());
    put_chunk(*s, "d", "x", {0}, 2, 2.f);
    ASSERT_TRUE(s->flush().has_value());
  }
  // The second flush stored its layer as "x/data.2.tq".
  auto second = mem->get(P("x/data.2.tq"));
  ASSERT_TRUE(second.has_value());
  // The layer is renamed with a plus sign before the number, and the original is removed.
  ASSERT_TRUE(mem->put(P("x/data.+2.tq"), *second));
  ASSERT_TRUE(mem->delete_object(P("x/data.2.tq")));

  auto s = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(s.has_value());
  // The renamed file is still read as layer 2, so its value 2 wins over layer 1's value.
  EXPECT_EQ(chunk_value(*s, "d", "x", {0}), 2.f);  // stacked above data.1.tq
  put_chunk(*s, "d", "x", {1}, 2, 3.f);
  ASSERT_TRUE(s->flush().has_value());
  // The next flush writes layer 3, after the renamed layer 2.
  EXPECT_TRUE(mem->head(P("x/data.3.tq")).has_value());
  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(chunk_value(*back, "d", "x", {0}), 2.f);
  EXPECT_EQ(chunk_value(*back, "d", "x", {1}), 3.f);
}

TEST(StoredFiles, BaseTooShortForTrailerFailsEveryUseAndLeavesOtherFilesAlone) {
  auto mem = os::InMemory::create();
  {
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->create_dataset("d").has_value());
    declare(*s, "d", "x", {2}, {2});
    declare(*s, "d", "y", {2}, {2});
    put_chunk(*s, "d", "y", {0}, 2, 4.f);
    ASSERT_TRUE(s->flush().has_value());
  }
  // Five bytes are too short for the trailer, so the base of x is damaged while y is intact.
  ASSERT_TRUE(mem->put(P("x/data.tq"), platform::Bytes::copy_from(std::string_view("short"))));
  const std::string want = "array format error: invalid footer: file too short for trailer";

  auto s = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(s.has_value());
  auto d = s->open_dataset("d");
  ASSERT_TRUE(d.has_value());
  // Reading the damaged array fails with a Format error and the message below.
  auto read = d->read_array<float>("x", {}, {});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), Error::Kind::Format);
  EXPECT_EQ(read.error().fmt(), want);
  // Nothing to commit: no array file is opened.
  ASSERT_TRUE(s->flush().has_value());
  // After an attribute change the flush does open the array files and reports the same damage.
  // Compaction reports it too.
  ASSERT_TRUE(d->set_attribute("k", nuvra::schema::Attr::integer(1)));
  auto flushed = s->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().fmt(), want);
  auto compacted = s->compact();
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().fmt(), want);
  // Nothing replaced the damaged object, and the other file still reads.
  EXPECT_EQ(mem->get(P("x/data.tq"))->view(), "short");
  EXPECT_EQ(chunk_value(*s, "d", "y", {0}), 4.f);
}

// Parameter true damages the stats sidecar and false deletes it.
class StatsSidecarLost : public testing::TestWithParam<bool> {};

// Neither a damaged nor a missing statistics sidecar fails the open. Either
// may have held any array (a file with committed arrays always has one), so
// the next flush, which writes only dataset "a", recomputes all live arrays.
TEST_P(StatsSidecarLost, NextFlushOfOneDatasetRebuildsWhatItMust) {
  const bool damaged = GetParam();
  auto mem = os::InMemory::create();
  {
    auto s = Nuvra::create(mem, os::ObjectPath(), Codec::Zstd, MetaFormat::Json, Codec::Uncompressed);
    ASSERT_TRUE(s.has_value());
    for (const char* ds : {"a", "b"}) {
      ASSERT_TRUE(s->create_dataset(ds).has_value());
      declare(*s, ds, "x", {4}, {2});
      put_chunk(*s, ds, "x", {0}, 2, 5.f);
    }
    ASSERT_TRUE(s->flush().has_value());
    // After the flush the sidecar holds statistics for both datasets.
    ASSERT_NE(file_of(*s, "x")->read()->array_stats("b"), nullptr);
  }
  if (damaged) {
    auto bytes = mem->get(P("x/data.stats"));
    ASSERT_TRUE(bytes.has_value());
    std::vector<uint8_t> v = bytes->to_vector();
    v.back() ^= 0xFF;  // the magic
    // The flipped last byte is written back under the same name.
    ASSERT_TRUE(mem->put(P("x/data.stats"), platform::Bytes(std::move(v))));
  } else {
    ASSERT_TRUE(mem->delete_object(P("x/data.stats")));
  }

  auto s = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  // Opening succeeds, but no statistics are loaded for a.
  EXPECT_EQ(file_of(*s, "x")->read()->array_stats("a"), nullptr);
  EXPECT_EQ(chunk_value(*s, "b", "x", {0}), 5.f);  // the data is untouched
  // Only dataset a gets a new chunk before the next flush.
  put_chunk(*s, "a", "x", {1}, 2, 7.f);
  auto flushed = s->flush();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().fmt();

  auto back = Nuvra::open(mem, os::ObjectPath());
  ASSERT_TRUE(back.has_value());
  auto file = file_of(*back, "x");
  const tessra::stats::ArrayStats* a = file->read()->array_stats("a");
  ASSERT_NE(a, nullptr);
  // The row count equals the shape of 4 cells, and both chunks of a are now written.
  EXPECT_EQ(a->row_count, 4u);
  EXPECT_EQ(a->null_count, 0u);
  const tessra::stats::ArrayStats* b = file->read()->array_stats("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->row_count, 4u);
  EXPECT_EQ(b->null_count, 2u);  // chunk 1 never written
  // Rebuilding the statistics does not change b's data.
  EXPECT_EQ(chunk_value(*back, "b", "x", {0}), 5.f);
  EXPECT_EQ(chunk_value(*back, "a", "x", {1}), 7.f);
}

INSTANTIATE_TEST_SUITE_P(Sidecar, StatsSidecarLost, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Damaged" : "Missing"; });

}  // namespace

// ------------------------------------------------------------ unflushed changes

struct UnflushedCase {
  // Used as the test name suffix.
  const char* name;
  // Whether act must leave the store with unflushed changes.
  bool changes;
  // Runs against a store that has just been flushed.
  void (*act)(const Nuvra& s);
};

// Each case applies one action after a flush and checks whether the store reports unflushed
// changes.
class UnflushedChanges : public testing::TestWithParam<UnflushedCase> {};

TEST_P(UnflushedChanges, AreReportedUntilTheNextFlush) {
  auto s = Nuvra::create(os::InMemory::create(), os::ObjectPath(), Codec::Zstd, MetaFormat::Json,
                         Codec::Uncompressed);
  ASSERT_TRUE(s.has_value());
  auto v = s->create_dataset("d");
  ASSERT_TRUE(v.has_value());
  // Defining an array through the dataset view counts as an unflushed change, which the flush then
  // clears.
  ASSERT_TRUE(v->define_array<float>("a", {"i"}, {2}, std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(s->has_unflushed_changes());
  ASSERT_TRUE(s->flush().has_value());
  EXPECT_FALSE(s->has_unflushed_changes());

  GetParam().act(*s);
  // The report must match the case before the next flush, and after that flush it must be false in
  // every case.
  EXPECT_EQ(s->has_unflushed_changes(), GetParam().changes);
  ASSERT_TRUE(s->flush().has_value());
  EXPECT_FALSE(s->has_unflushed_changes());
}

// Seven cases: actions that only read, or that are refused, leave nothing to flush, while
// attributes, writes, new datasets and deletions do.
INSTANTIATE_TEST_SUITE_P(
    Store, UnflushedChanges,
    testing::Values(
        UnflushedCase{"Nothing", false, [](const Nuvra&) {}},
        UnflushedCase{"Reads", false,
                      [](const Nuvra& s) {
                        auto v = s.open_dataset("d");
                        ASSERT_TRUE(v.has_value());
                        // The full read of a defined array with no written chunks succeeds and
                        // marks nothing.
                        ASSERT_TRUE(v->read_array<float>("a", {}, {}).has_value());
                        (void)s.list_arrays();
                      }},
        UnflushedCase{"RefusedCreateAndDelete", false,
                      [](const Nuvra& s) {
                        // Creating the existing "d" and deleting a missing dataset both fail and
                        // mark nothing.
                        EXPECT_FALSE(s.create_dataset("d").has_value());
                        EXPECT_FALSE(s.delete_dataset("nope").has_value());
                      }},
        UnflushedCase{"Attribute", true,
                      [](const Nuvra& s) {
                        // The attribute goes through a dataset view opened inline.
                        ASSERT_TRUE(s.open_dataset("d")->set_attribute("k", Attr::integer(1)).has_value());
                      }},
        UnflushedCase{"Write", true,
                      [](const Nuvra& s) {
                        std::vector<float> data{1, 2};
                        // The two values cover the whole array, starting at index 0.
                        auto r = s.open_dataset("d")->write_array<float>("a", {0},
                                                                         platform::NdView<float>{data.data(), {2}});
                        ASSERT_TRUE(r.has_value());
                      }},
        UnflushedCase{"NewDataset", true, [](const Nuvra& s) { ASSERT_TRUE(s.create_dataset("e").has_value()); }},
        UnflushedCase{"DeleteDataset", true, [](const Nuvra& s) { ASSERT_TRUE(s.delete_dataset("d").has_value()); }}),
    [](const testing::TestParamInfo<UnflushedCase>& info) { return std::string(info.param.name); });
