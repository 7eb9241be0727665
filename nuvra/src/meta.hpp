// The store metadata records and the metadata file: its six names, encodings
// (pretty JSON, MessagePack) and framings (zstd, LZ4 block, none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nuvra/src/config.hpp"
#include "nuvra/src/error.hpp"
#include "nuvra/src/ordered_map.hpp"
#include "nuvra/src/schema.hpp"
#include "platform/src/bytes.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/staged_write.hpp"

namespace nuvra::meta {

using config::MetaFormat;
using error::Result;

struct DatasetMeta {
  OrderedMap<schema::ArraySchema> arrays;
  OrderedMap<schema::Attr> attributes;

  DatasetMeta clone() const { return *this; }
  friend bool operator==(const DatasetMeta&, const DatasetMeta&) = default;
};

struct StoreMeta {
  uint32_t version = 0;
  config::Codec codec = config::Codec::Zstd;
  SharedOrderedMap<DatasetMeta> datasets;

  StoreMeta clone() const { return *this; }
  // A clone whose datasets are found by position cheaply, by name slowly
  // (until one is added): for records that are encoded and compared.
  StoreMeta record_copy() const { return StoreMeta{version, codec, datasets.unindexed_copy()}; }
  friend bool operator==(const StoreMeta&, const StoreMeta&) = default;
};

// Whether two records encode to the same bytes: equal, with float
// attributes compared bit for bit (a NaN equals itself), and datasets that
// both share not compared at all.
bool same_record(const StoreMeta& a, const StoreMeta& b);

// The metadata file name of a format and compression, e.g. "nuvra.json.zst".
std::string_view file_name(MetaFormat format, config::Codec compression);

struct MetaFileKind {
  std::string_view name;
  MetaFormat format;
  config::Codec compression;
};
// The six names in the priority order used when opening.
extern const MetaFileKind kMetaFilesByPriority[6];

// Meta when `text` (what it is, e.g. "attribute key") is not valid UTF-8:
// metadata holds text only.
Result<void> check_text(std::string_view what, std::string_view text);

// What one encoding leaves for the next: the encoded entry of every dataset
// of the record last encoded through it, with the dataset record it was
// written from (shared with the metadata, see SharedOrderedMap), and the last
// bytes made. An encoding reuses the entries of
// the datasets that are still the same and writes the others, so that its
// cost follows what changed (and the copying of bytes); an encoding of an
// unchanged record costs a comparison. Encodings through one cache take turns.
class EncodeCache {
 public:
  EncodeCache();
  ~EncodeCache();
  EncodeCache(const EncodeCache&) = delete;
  EncodeCache& operator=(const EncodeCache&) = delete;

  // The bytes of the metadata file of `meta`: `encode`, then `compress`
  // (with their errors). When neither the record nor the format and
  // compression changed since the last call, the same bytes again, not a
  // copy. May throw std::bad_alloc.
  Result<platform::Bytes> file_bytes(const StoreMeta& meta, MetaFormat format, config::Codec compression);
  // file_bytes, or nothing at once when another encoding is using the cache.
  std::optional<Result<platform::Bytes>> try_file_bytes(const StoreMeta& meta, MetaFormat format,
                                                        config::Codec compression);

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<DatasetMeta> source;  // what `bytes` were written from
    std::vector<uint8_t> bytes;
  };
  // In the order of the datasets of the last record.
  using Entries = std::vector<Entry>;
  // The last framing, and the encoded bytes it was made from.
  struct Framed {
    platform::Bytes source;
    config::Codec compression;
    platform::Bytes bytes;
  };

  Result<platform::Bytes> encode_locked(const StoreMeta& meta, MetaFormat format);
  Result<platform::Bytes> file_bytes_locked(const StoreMeta& meta, MetaFormat format, config::Codec compression);

  std::mutex mu_;
  MetaFormat format_ = MetaFormat::Json;
  uint32_t version_ = 0;
  config::Codec codec_ = config::Codec::Zstd;
  Entries entries_;
  std::optional<platform::Bytes> last_;  // the encoding of the last record
  // What last_ lies in. Only this cache writes into it, and only while no
  // Bytes of it is held elsewhere.
  std::shared_ptr<std::vector<uint8_t>> buffer_;
  std::optional<Framed> framed_;
};

// Encodes the record: Meta (JSON writer) or MetaEncode (MessagePack writer),
// also when a name, dimension name, attribute key or string is not UTF-8.
// With a cache the bytes are the same, made from what the cache kept.
Result<std::vector<uint8_t>> encode(const StoreMeta& meta, MetaFormat format, EncodeCache* cache = nullptr);
// Frames encoded bytes; Uncompressed hands the same buffer back. Fails with Io.
Result<platform::Bytes> compress(std::vector<uint8_t> bytes, config::Codec compression);
// Undoes the framing into a new buffer: Io (zstd) or MetaLz4.
Result<platform::Bytes> decompress(std::span<const uint8_t> bytes, config::Codec compression);
// Decodes the record: Meta (JSON reader, with position) or MetaDecode (MessagePack).
// Names must be UTF-8, and array names must be able to name a directory
// (path_segment_fault); the rest of the name rule binds new names only.
Result<StoreMeta> decode(std::span<const uint8_t> bytes, MetaFormat format);

// The version of the metadata file that a handle last read or wrote: none
// when there was no file, "" when the store gives no versions.
using FileVersion = std::optional<std::string>;

// The object path of the metadata file of (format, compression).
platform::object_store::ObjectPath meta_path(MetaFormat format, config::Codec compression);

// Encodes (through `cache` when given), frames and puts the metadata under
// the name of (format, compression). With `staged` holding exactly those
// bytes, the staged file is named instead.
Result<void> save_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                       MetaFormat format, config::Codec compression, tessra::storage::StagedWrite* staged = nullptr,
                       EncodeCache* cache = nullptr);
// save_meta, only when `condition` holds for the file now stored (a refusal
// is the store's conflict error, and nothing is written); the version of the
// file written ("" when the store gives none).
Result<std::string> save_meta_if(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                 MetaFormat format, config::Codec compression,
                                 const platform::object_store::Precondition& condition,
                                 tessra::storage::StagedWrite* staged = nullptr, EncodeCache* cache = nullptr);
// Where the metadata file of (format, compression) can be staged; nothing
// when the store keeps no local files.
std::optional<std::filesystem::path> staging_dir(const platform::object_store::ObjectStore& store, MetaFormat format,
                                                 config::Codec compression);
// Starts writing and syncing what save_meta would put for `meta` into a
// nameless file beside it; nothing when the store keeps no local files.
tessra::storage::StagedWrite stage_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                        MetaFormat format, config::Codec compression, EncodeCache* cache = nullptr);

// Deletes the metadata files of the five other names (absent ones are no
// error); ObjectStore on the first failure.
Result<void> remove_other_meta_files(const platform::object_store::ObjectStore& store, MetaFormat format,
                                     config::Codec compression);

struct LoadedMeta {
  StoreMeta meta;
  MetaFormat format = MetaFormat::Json;
  config::Codec compression = config::Codec::Uncompressed;
  // The version of the file read; none when there was none.
  FileVersion version;
};

// Finds the metadata file directly under the root (first of the six names by
// priority; a WARN event "nuvra::meta" when several exist), reads and decodes
// it. No file: version 0, Zstd, no datasets, Json, Uncompressed.
Result<LoadedMeta> load_meta(const platform::object_store::ObjectStore& store);

}  // namespace nuvra::meta
