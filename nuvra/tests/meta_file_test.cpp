/*
 * Tests how metadata files are named, saved, found and decoded over object stores. Save and load
 * round-trip each format and compression pair. When several metadata files exist, the
 * higher-priority one loads with a single warning naming them all; with none, loading yields a
 * default record. Empty or corrupt files, injected store faults, staged saves on a local
 * directory, and entries under metadata names that are not regular files each get a specific error
 * or outcome. The last tests drive the zstd, lz4 and uncompressed framings directly through
 * compress and decompress.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "nuvra/src/meta.hpp"
#include "platform/src/checked.hpp"
#include "platform/src/object_store.hpp"
#include "platform/src/tracing.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using nuvra::config::Codec;
using nuvra::error::Error;
using nuvra::meta::DatasetMeta;
using nuvra::meta::MetaFormat;
using nuvra::meta::StoreMeta;
using platform::Bytes;
using platform::object_store::FaultInjectingStore;
using platform::object_store::InMemory;
using platform::object_store::ObjectPath;
using platform::object_store::Operation;
namespace tracing = platform::tracing;

// Assumes the literal parses; value() is taken without checking.
ObjectPath path(std::string_view p) { return ObjectPath::parse(p).value(); }

// Version 1 and one empty dataset whose name identifies which saved record a load returned.
StoreMeta store_named(const std::string& dataset) {
  StoreMeta m;
  m.version = 1;
  m.datasets.insert_or_assign(dataset, DatasetMeta{});
  return m;
}

// Lists from the root; a failed listing gives an empty vector, which then fails the size and
// content checks that use it.
std::vector<std::string> object_names(const InMemory& store) {
  std::vector<std::string> out;
  auto listing = store.list(ObjectPath());
  if (!listing) return out;
  for (const auto& o : *listing) out.push_back(o.location.as_string());
  return out;
}

class MetaFileTest : public ::testing::Test {
 protected:
  // ASSERT here only leaves this helper, so a failed put marks the test failed but lets the test
  // body go on.
  void put(std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(store_->put(path(name), Bytes::copy_from(bytes)).has_value());
  }
  void put(std::string_view name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(store_->put(path(name), Bytes::copy_from(bytes)).has_value());
  }
  // Expects the load to fail; if it succeeded, store_not_found is returned so the caller's kind
  // and text checks fail instead of reading error() of a value.
  Error load_error() {
    auto r = nuvra::meta::load_meta(*store_);
    EXPECT_FALSE(r.has_value());
    return r ? Error::store_not_found() : r.error();
  }

  // A fresh in-memory store per test; ZeroLengthFiles swaps in new ones so that each case holds a
  // single file.
  std::shared_ptr<InMemory> store_ = InMemory::create();
};

TEST_F(MetaFileTest, FileNamesOfTheSixPairs) {
  // The pattern is nuvra, then .json or .msgpack, then .zst or .lz4, with no suffix when
  // uncompressed.
  EXPECT_EQ(nuvra::meta::file_name(MetaFormat::Json, Codec::Zstd), "nuvra.json.zst");
  EXPECT_EQ(nuvra::meta::file_name(MetaFormat::Json, Codec::Lz4), "nuvra.json.lz4");
  EXPECT_EQ(nuvra::meta::file_name(MetaFormat::Json, Codec::Uncompressed), "nuvra.json");
  EXPECT_EQ(nuvra::meta::file_name(MetaFormat::MsgPack, Codec::Zstd), "nuvra.msgpack.zst");
  EXPECT_EQ(nuvra::meta::file_name(MetaFormat::MsgPack, Codec::Lz4), "nuvra.msgpack.lz4");
  EXPECT_EQ(nuvra::meta::file_name(MetaFormat::MsgPack, Codec::Uncompressed), "nuvra.msgpack");
}

TEST_F(MetaFileTest, SaveThenLoadEveryPair) {
  // Each priority entry gets its own store, so exactly one object exists and the load must report
  // that entry's format and compression back.
  for (const auto& kind : nuvra::meta::kMetaFilesByPriority) {
    auto store = InMemory::create();
    const StoreMeta m = store_named(std::string("ds_") + std::string(kind.name));
    ASSERT_TRUE(nuvra::meta::save_meta(*store, m, kind.format, kind.compression).has_value());
    EXPECT_EQ(object_names(*store), std::vector<std::string>{std::string(kind.name)});
    auto loaded = nuvra::meta::load_meta(*store);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().fmt();
    EXPECT_EQ(loaded->meta, m);
    EXPECT_EQ(loaded->format, kind.format);
    EXPECT_EQ(loaded->compression, kind.compression);
  }
}

TEST_F(MetaFileTest, NoMetadataFileGivesTheEmptyStore) {
  // Only exact metadata names at the root count: a case variant, a name under a prefix and an
  // unrelated name are all ignored.
  put("NUVRA.json", "{}");
  put("sub/nuvra.json", "{}");
  put("other.json", "{}");
  auto loaded = nuvra::meta::load_meta(*store_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->meta, StoreMeta{});
  // The default record has version 0 and codec Zstd, and an empty store is reported as
  // uncompressed JSON.
  EXPECT_EQ(loaded->meta.version, 0u);
  EXPECT_EQ(loaded->meta.codec, Codec::Zstd);
  EXPECT_EQ(loaded->format, MetaFormat::Json);
  EXPECT_EQ(loaded->compression, Codec::Uncompressed);
  // Loading wrote nothing: the three objects put above are still all that exists.
  EXPECT_EQ(object_names(*store_).size(), 3u);
}

TEST_F(MetaFileTest, SeveralFilesWarnAndLoadByPriority) {
  ASSERT_TRUE(nuvra::meta::save_meta(*store_, store_named("from_json"), MetaFormat::Json, Codec::Uncompressed));
  ASSERT_TRUE(nuvra::meta::save_meta(*store_, store_named("from_msgpack"), MetaFormat::MsgPack, Codec::Zstd));
  // Installed after both saves, so only events raised by load_meta are captured.
  auto capture = std::make_shared<tracing::CaptureSubscriber>();
  tracing::ScopedDefault guard(capture);
  auto loaded = nuvra::meta::load_meta(*store_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->meta.datasets.contains("from_json"));
  EXPECT_EQ(loaded->format, MetaFormat::Json);
  EXPECT_EQ(loaded->compression, Codec::Uncompressed);
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tracing::Level::Warn);
  EXPECT_EQ(events[0].target, "nuvra::meta");
  // The warning lists both file names found and names nuvra.json as the one loaded, with no
  // structured fields.
  EXPECT_EQ(events[0].message,
            "multiple metadata files present ([\"nuvra.json\", \"nuvra.msgpack.zst\"]); loading nuvra.json by "
            "priority order");
  EXPECT_TRUE(events[0].fields.empty());
}

TEST_F(MetaFileTest, SingleFileLoadsWithoutWarning) {
  ASSERT_TRUE(nuvra::meta::save_meta(*store_, store_named("d"), MetaFormat::MsgPack, Codec::Lz4));
  auto capture = std::make_shared<tracing::CaptureSubscriber>();
  tracing::ScopedDefault guard(capture);
  auto loaded = nuvra::meta::load_meta(*store_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->format, MetaFormat::MsgPack);
  EXPECT_EQ(loaded->compression, Codec::Lz4);
  // A single metadata file raises no event at all.
  EXPECT_TRUE(capture->events().empty());
}

TEST_F(MetaFileTest, SaveReplacesOnlyItsOwnName) {
  // Bytes that are not valid msgpack under another metadata name; they must survive both saves,
  // and the second save must replace the first one's JSON.
  put("nuvra.msgpack", "old");
  ASSERT_TRUE(nuvra::meta::save_meta(*store_, store_named("a"), MetaFormat::Json, Codec::Uncompressed));
  ASSERT_TRUE(nuvra::meta::save_meta(*store_, store_named("b"), MetaFormat::Json, Codec::Uncompressed));
  EXPECT_EQ(store_->get(path("nuvra.msgpack")).value().view(), "old");
  // Loading b also shows that nuvra.json outranks the nuvra.msgpack file beside it.
  EXPECT_TRUE(nuvra::meta::load_meta(*store_).value().meta.datasets.contains("b"));
}

TEST_F(MetaFileTest, ZeroLengthFiles) {
  // An empty JSON file fails at parse time with a Meta error, while the same empty bytes under
  // .zst fail earlier, as an incomplete frame.
  put("nuvra.json", "");
  Error e = load_error();
  EXPECT_EQ(e.kind(), Error::Kind::Meta);
  EXPECT_EQ(e.fmt(), "metadata error: EOF while parsing a value at line 1 column 0");

  // A new store, so nuvra.json is gone and only the zstd file can be found.
  store_ = InMemory::create();
  put("nuvra.json.zst", "");
  e = load_error();
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(e.fmt(), "I/O error: incomplete frame");

  // Empty input, and a little-endian length prefix of 5 with no block after it: both run out of
  // bytes in the lz4 reader.
  for (std::string_view bytes : {std::string_view(""), std::string_view("\x05\x00\x00\x00", 4)}) {
    store_ = InMemory::create();
    put("nuvra.json.lz4", bytes);
    e = load_error();
    EXPECT_EQ(e.kind(), Error::Kind::MetaLz4);
    EXPECT_EQ(e.fmt(), "metadata lz4 decompress error: expected another byte, found none");
  }
}

TEST_F(MetaFileTest, ObjectStoreFailuresAreReported) {
  ASSERT_TRUE(nuvra::meta::save_meta(*store_, store_named("d"), MetaFormat::Json, Codec::Uncompressed));
  auto faulty = std::make_shared<FaultInjectingStore>(store_);
  // One operation fails at a time: a failed listing and a failed read each surface as an
  // ObjectStore error whose text starts with the injected message.
  for (Operation op : {Operation::ListWithDelimiter, Operation::Get}) {
    faulty->clear_faults();
    faulty->reset_counts();
    faulty->fail_on(op, 1);
    auto r = nuvra::meta::load_meta(*faulty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::ObjectStore);
    // rfind from position 0 is a prefix test.
    EXPECT_EQ(r.error().fmt().rfind("object store error: injected fault", 0), 0u) << r.error().fmt();
  }
  faulty->clear_faults();
  faulty->fail_on(Operation::Put, 1);
  auto w = nuvra::meta::save_meta(*faulty, store_named("x"), MetaFormat::Json, Codec::Uncompressed);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), Error::Kind::ObjectStore);
  // Read through store_, not the faulty wrapper, to show that the failed put left the earlier
  // record d in place.
  EXPECT_TRUE(nuvra::meta::load_meta(*store_).value().meta.datasets.contains("d"));
}

// A metadata file staged ahead on a local store: named when the metadata is
// still what was staged, else the new bytes are written; either way the
// directory holds the metadata file alone, and a failed save keeps the old one.
// Through an encoding cache, the unchanged metadata gives the staged bytes
// themselves back.
struct StagedCase {
  // Compression of the staged and saved file; the format is always JSON.
  Codec codec;
  // Whether stage_meta and save_meta get an EncodeCache or a null pointer.
  bool cached;
};

class StagedMetaTest : public ::testing::TestWithParam<StagedCase> {};

TEST_P(StagedMetaTest, NamedWhenUnchangedElseWritten) {
  platform::testing::TempDir dir;
  auto local = platform::object_store::LocalFileSystem::open(dir.path()).value();
  const auto [codec, cached] = GetParam();
  nuvra::meta::EncodeCache cache_storage;
  nuvra::meta::EncodeCache* cache = cached ? &cache_storage : nullptr;
  // A record named old is put in place first, so every later save replaces an existing file.
  ASSERT_TRUE(nuvra::meta::save_meta(*local, store_named("old"), MetaFormat::Json, codec, nullptr, cache));
  // Staged as a each time: the first two saves match what was staged, the second after the cache
  // has already seen a; the third saves b, so fresh bytes must be written instead.
  for (const char* last : {"a", "a", "b"}) {
    auto staged = nuvra::meta::stage_meta(*local, store_named("a"), MetaFormat::Json, codec, cache);
    ASSERT_TRUE(nuvra::meta::save_meta(*local, store_named(last), MetaFormat::Json, codec, &staged, cache));
    const auto datasets = nuvra::meta::load_meta(*local).value().meta.datasets;
    EXPECT_EQ(datasets.size(), 1u);
    EXPECT_TRUE(datasets.contains(last)) << last;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
    // Checks the raw directory, not the store listing, so no staged leftovers or other files may
    // remain beside the metadata file.
    EXPECT_EQ(files, std::vector<std::string>{std::string(nuvra::meta::file_name(MetaFormat::Json, codec))});
  }
  auto faulty = std::make_shared<FaultInjectingStore>(local);
  // Both staging and saving go through the faulty wrapper with Put set to fail.
  faulty->fail_on(Operation::Put, 1);
  auto staged = nuvra::meta::stage_meta(*faulty, store_named("x"), MetaFormat::Json, codec, cache);
  auto w = nuvra::meta::save_meta(*faulty, store_named("x"), MetaFormat::Json, codec, &staged, cache);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), Error::Kind::ObjectStore);
  // The record from the last successful save, b, is still what loads, and the directory still
  // holds one entry.
  EXPECT_TRUE(nuvra::meta::load_meta(*local).value().meta.datasets.contains("b"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Codecs, StagedMetaTest,
                         ::testing::Values(StagedCase{Codec::Uncompressed, false}, StagedCase{Codec::Zstd, false},
                                           StagedCase{Codec::Uncompressed, true}, StagedCase{Codec::Zstd, true}),
                         [](const ::testing::TestParamInfo<StagedCase>& i) {
                           // Test names are the codec name followed by Cached or Whole.
                           return std::string(nuvra::config::codec_name(i.param.codec)) +
                                  (i.param.cached ? "Cached" : "Whole");
                         });

// An entry of a local store under a metadata name that is no regular file
// is not listed, but it is where the metadata would be: opening fails and
// names it, instead of giving an empty store whose first flush writes new
// metadata over the old. Names of lower priority than a listed file, and
// names that are not metadata names, are not looked at.
struct UnlistedEntryCase {
  // Suffix of the generated test name.
  const char* name;
  // Makes the entries in the store's directory.
  void (*make)(const std::filesystem::path& dir);
  // Empty: the store opens; else a text the error holds besides the name.
  const char* error;
};

// Creates missing parent directories first; a failed open ends only this helper, through the fatal
// check.
void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Owner read and write only; mkfifo returns 0 on success.
void make_fifo(const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }

class UnlistedMetaEntryTest : public ::testing::TestWithParam<UnlistedEntryCase> {};

TEST_P(UnlistedMetaEntryTest, FailsTheOpenNamingTheEntry) {
  const UnlistedEntryCase& c = GetParam();
  platform::testing::TempDir root;
  // The store lives in a subdirectory so the same entries can also be reached from root through
  // the prefix store.
  const std::filesystem::path dir = root.path() / "store";
  std::filesystem::create_directory(dir);
  c.make(dir);
  // The store's directory itself, and the same through a prefix.
  auto local = platform::object_store::LocalFileSystem::open(dir).value();
  auto prefixed = std::make_shared<platform::object_store::PrefixStore>(
      platform::object_store::LocalFileSystem::open(root.path()).value(), path("store"));
  for (const platform::object_store::ObjectStore* store :
       {static_cast<const platform::object_store::ObjectStore*>(local.get()),
        static_cast<const platform::object_store::ObjectStore*>(prefixed.get())}) {
    auto r = nuvra::meta::load_meta(*store);
    // An empty expected text means this layout must load without error.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().fmt();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::ObjectStore);
    const std::string text = r.error().fmt();
    // Both the file name and the kind of entry found there must appear in the message.
    EXPECT_NE(text.find("metadata file nuvra.json of "), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

// A pipe, a directory whether empty or not, a dangling link and a link to a device all fail under
// nuvra.json; a link to a regular file loads through it.
INSTANTIATE_TEST_SUITE_P(
    Entries, UnlistedMetaEntryTest,
    ::testing::Values(
        UnlistedEntryCase{"NamedPipe", [](const std::filesystem::path& d) { make_fifo(d / "nuvra.json"); },
                          "is a named pipe"},
        UnlistedEntryCase{"EmptyDirectory",
                          [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "nuvra.json"); },
                          "is a directory"},
        UnlistedEntryCase{"DirectoryHoldingObjects",
                          [](const std::filesystem::path& d) { write_file(d / "nuvra.json" / "x", "{}"); },
                          "is a directory"},
        UnlistedEntryCase{"DanglingLink",
                          [](const std::filesystem::path& d) {
                            // gone.json is never created, so the link points at nothing.
                            std::filesystem::create_symlink(d / "gone.json", d / "nuvra.json");
                          },
                          "is a symbolic link to nothing"},
        UnlistedEntryCase{"LinkToDevice",
                          [](const std::filesystem::path& d) {
                            std::filesystem::create_symlink("/dev/null", d / "nuvra.json");
                          },
                          "is a symbolic link to a character device"},
        UnlistedEntryCase{"AheadOfAListedFile",
                          [](const std::filesystem::path& d) {
                            // The pipe sits under the higher-priority name, so it fails the load
                            // even though a listed msgpack file exists.
                            make_fifo(d / "nuvra.json");
                            write_file(d / "nuvra.msgpack", "x");
                          },
                          "is a named pipe"},
        UnlistedEntryCase{"BehindAListedFile",
                          [](const std::filesystem::path& d) {
                            // A valid JSON record under the higher-priority name loads, so the
                            // pipe behind it is never looked at.
                            write_file(d / "nuvra.json", R"({"version":1,"datasets":{}})");
                            make_fifo(d / "nuvra.msgpack");
                          },
                          ""},
        UnlistedEntryCase{"NotAMetadataName",
                          [](const std::filesystem::path& d) {
                            // Neither a case variant nor a name with an extra suffix is a metadata
                            // name, so both are ignored and the store opens.
                            make_fifo(d / "NUVRA.json");
                            std::filesystem::create_directory(d / "nuvra.json.bak");
                          },
                          ""},
        UnlistedEntryCase{"LinkToAFile",
                          [](const std::filesystem::path& d) {
                            write_file(d / "meta" / "real.json", R"({"version":1,"datasets":{}})");
                            // A link that resolves to a regular file is read as the metadata file
                            // itself.
                            std::filesystem::create_symlink(d / "meta" / "real.json", d / "nuvra.json");
                          },
                          ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- framings

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Two zstd frames made separately and joined back to back decode to their texts joined, which then
// parses as one JSON record.
TEST(ZstdFramingTest, ConcatenatedFramesDecodeToTheirConcatenation) {
  auto a = nuvra::meta::compress(bytes_of("{\"version\": 1,"), Codec::Zstd).value();
  auto b = nuvra::meta::compress(bytes_of(" \"datasets\": {}}"), Codec::Zstd).value();
  std::vector<uint8_t> both = a.to_vector();
  both.insert(both.end(), b.begin(), b.end());
  auto raw = nuvra::meta::decompress(both, Codec::Zstd);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->view(), "{\"version\": 1, \"datasets\": {}}");
  auto m = nuvra::meta::decode(raw->span(), MetaFormat::Json);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->version, 1u);
}

TEST(ZstdFramingTest, TruncatedAndCorruptInput) {
  std::string text(5000, 'x');
  // Every seventh byte becomes a letter chosen by i % 26, so the text varies but still compresses.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto framed = nuvra::meta::compress(bytes_of(text), Codec::Zstd).value().to_vector();
  // A frame written by the streaming compressor at the default level.
  EXPECT_EQ(platform::load_le<uint32_t>(framed.data()), 0xFD2FB528u);
  // Cuts at 1, 4, half and one short of the end: each of these prefixes, all shorter than the
  // frame, reports an incomplete frame.
  for (size_t cut : {size_t{1}, size_t{4}, framed.size() / 2, framed.size() - 1}) {
    std::vector<uint8_t> part(framed.begin(), framed.begin() + static_cast<long>(cut));
    auto r = nuvra::meta::decompress(part, Codec::Zstd);
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_EQ(r.error().fmt(), "I/O error: incomplete frame") << cut;
  }
  // Bytes that were never a zstd frame fail at the frame header instead.
  auto bad = nuvra::meta::decompress(bytes_of("not zstd at all"), Codec::Zstd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
  EXPECT_EQ(bad.error().fmt(), "I/O error: Unknown frame descriptor");
}

struct Lz4Case {
  const char* name;
  std::vector<uint8_t> input;
  std::string result;  // decoded text, or the message after the prefix
  // Whether decoding must succeed; it selects how result is read.
  bool ok;
};

class Lz4FramingTest : public ::testing::TestWithParam<Lz4Case> {};

TEST_P(Lz4FramingTest, DecodesOrFails) {
  const Lz4Case& c = GetParam();
  // The input is a 4-byte little-endian decoded length followed by one lz4 block.
  auto r = nuvra::meta::decompress(c.input, Codec::Lz4);
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->view(), c.result);
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::MetaLz4);
  EXPECT_EQ(r.error().fmt(), "metadata lz4 decompress error: " + c.result);
}

// A token's high nibble counts literals and its low nibble plus 4 gives the match length. In
// overlapping_match, 0x24 copies ab, then a match of 4 + 4 = 8 bytes at offset 2 repeats ab into
// ababababab, and token 0x20 adds xy, 12 bytes in all. A stated length above the decoded size is
// accepted, one below it is an error. 0xF0 asks for an extra length byte, 0x10 needs a two-byte
// offset after its literal, and 0x50 promises five literals where only two follow.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Lz4FramingTest,
    ::testing::Values(
        Lz4Case{"literals", {6, 0, 0, 0, 0x60, 'a', 'b', 'c', 'd', 'e', 'f'}, "abcdef", true},
        Lz4Case{"stated_length_larger", {100, 0, 0, 0, 0x60, 'a', 'b', 'c', 'd', 'e', 'f'}, "abcdef", true},
        Lz4Case{"overlapping_match", {12, 0, 0, 0, 0x24, 'a', 'b', 2, 0, 0x20, 'x', 'y'}, "abababababxy", true},
        Lz4Case{"stated_length_smaller",
                {3, 0, 0, 0, 0x60, 'a', 'b', 'c', 'd', 'e', 'f'},
                "provided output is too small for the decompressed data, actual 3, expected 6",
                false},
        Lz4Case{"short_prefix", {1, 0}, "expected another byte, found none", false},
        Lz4Case{"missing_length_byte", {20, 0, 0, 0, 0xF0}, "expected another byte, found none", false},
        Lz4Case{"missing_offset_byte", {20, 0, 0, 0, 0x10, 'a', 1}, "expected another byte, found none", false},
        Lz4Case{"literal_out_of_bounds", {5, 0, 0, 0, 0x50, 'a', 'b'}, "literal is out of bounds of the input", false},
        Lz4Case{"zero_offset", {20, 0, 0, 0, 0x10, 'a', 0, 0}, "0 is not a valid match offset", false},
        Lz4Case{"offset_before_start",
                {20, 0, 0, 0, 0x10, 'a', 2, 0},
                "the offset to copy is not contained in the decompressed buffer",
                false}),
    [](const ::testing::TestParamInfo<Lz4Case>& info) { return info.param.name; });

// 1000 repeated bytes: the prefix holds the decoded length 1000, and the single block keeps the
// total under 100 bytes.
TEST(Lz4FramingTest, WritesLengthThenOneBlock) {
  std::string text(1000, 'z');
  auto framed = nuvra::meta::compress(bytes_of(text), Codec::Lz4).value();
  ASSERT_GT(framed.size(), 4u);
  EXPECT_EQ(platform::load_le<uint32_t>(framed.data()), 1000u);
  EXPECT_LT(framed.size(), 100u);
  EXPECT_EQ(nuvra::meta::decompress(framed.span(), Codec::Lz4).value().view(), text);
}

TEST(UncompressedFramingTest, HandsTheBytesBack) {
  // Uncompressed framing adds no prefix, so the bytes come back exactly as given.
  auto framed = nuvra::meta::compress(bytes_of("abc"), Codec::Uncompressed).value();
  EXPECT_EQ(framed.view(), "abc");
  EXPECT_EQ(nuvra::meta::decompress(framed.span(), Codec::Uncompressed).value().view(), "abc");
}

}  // namespace
