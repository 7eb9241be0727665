// The store metadata records and the metadata file: its six names, encodings
// (pretty JSON, MessagePack) and framings (zstd, LZ4 block, none).
#pragma once

#include <cstdint>
#include <functional>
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
  OrderedMap<DatasetMeta> datasets;

  StoreMeta clone() const { return *this; }
  friend bool operator==(const StoreMeta&, const StoreMeta&) = default;
};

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

// Encodes the record: Meta (JSON writer) or MetaEncode (MessagePack writer),
// also when a name, dimension name, attribute key or string is not UTF-8.
Result<std::vector<uint8_t>> encode(const StoreMeta& meta, MetaFormat format);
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

// Encodes, frames and puts the metadata under the name of (format, compression).
// With `staged` holding exactly those bytes, the staged file is named instead.
Result<void> save_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                       MetaFormat format, config::Codec compression, tessra::storage::StagedWrite* staged = nullptr);
// save_meta, only when `condition` holds for the file now stored (a refusal
// is the store's conflict error, and nothing is written); the version of the
// file written ("" when the store gives none).
Result<std::string> save_meta_if(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                 MetaFormat format, config::Codec compression,
                                 const platform::object_store::Precondition& condition,
                                 tessra::storage::StagedWrite* staged = nullptr);
// Starts writing and syncing what save_meta would put for `meta` into a
// nameless file beside it; nothing when the store keeps no local files.
tessra::storage::StagedWrite stage_meta(const platform::object_store::ObjectStore& store, const StoreMeta& meta,
                                        MetaFormat format, config::Codec compression);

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
