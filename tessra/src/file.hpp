// The handle on one array file: its committed layers, the pending delta, the
// codec and block size of new deltas, the shared block cache and the
// statistics. Catalogue operations (define, delete, list, chunk schemas, raw
// chunk writes) are synchronous and in memory; reads, open, create, flush and
// compaction reach storage and run on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/src/bytes.hpp"
#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/block_hold.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/delta/cache.hpp"
#include "tessra/src/delta/immutable.hpp"
#include "tessra/src/delta/layer_index.hpp"
#include "tessra/src/delta/mutable.hpp"
#include "tessra/src/dtype.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/layout.hpp"
#include "tessra/src/nd_region.hpp"
#include "tessra/src/stats.hpp"
#include "tessra/src/storage.hpp"

namespace tessra::file {

using error::Result;
using ObjectStorePtr = std::shared_ptr<const platform::object_store::ObjectStore>;

inline constexpr uint64_t kDefaultBlockSize = 8388608;
inline constexpr uint64_t kDefaultBlockCacheBytes = 268435456;
inline constexpr uint64_t kDefaultIoCacheBytes = 67108864;

// Where an array file lives: the object store and the base object's path.
// The longest an upload of an array file object may take: temporary upload
// files older than this that no upload of this process writes are leftovers
// of a stopped process, which compaction removes.
inline constexpr std::chrono::seconds kStaleUploadAge = std::chrono::hours(1);

struct StoreDir {
  ObjectStorePtr store;
  std::string path;
};

// Options with which an array file is opened or created.
struct ArrayFileConfig {
  codec::CodecPtr codec = std::make_shared<codec::ZstdCodec>(3);
  uint64_t block_size = kDefaultBlockSize;
  uint64_t block_cache_bytes = kDefaultBlockCacheBytes;
  uint64_t io_cache_bytes = kDefaultIoCacheBytes;
  std::shared_ptr<delta::cache::DeltaCache> shared_cache;
};

// The shared cache if given, else a new one when either capacity is non-zero.
std::shared_ptr<delta::cache::DeltaCache> resolve_cache(const ArrayFileConfig& config);

// Shape, chunk shape, element type and every recorded chunk coordinate of one
// array, each once, oldest layer first.
struct ChunkedSchema {
  std::vector<uint32_t> shape;
  std::vector<uint32_t> chunk_shape;
  dtype::DType dtype;
  std::vector<std::vector<uint32_t>> chunks;

  friend bool operator==(const ChunkedSchema&, const ChunkedSchema&) = default;
};

// One live array as list_arrays reports it.
struct MergedArrayMeta {
  std::string name;
  dtype::DType dtype;
  std::vector<uint32_t> shape;
  std::vector<uint32_t> chunk_shape;
  std::vector<std::string> dim_names;
  std::optional<layout::FillValue> fill_value;

  friend bool operator==(const MergedArrayMeta&, const MergedArrayMeta&) = default;
};

// "a/data.tq" -> "a/data.stats".
std::string stats_path(std::string_view base);
// ("a/data.tq", 3) -> "a/data.3.tq".
std::string sidecar_path(std::string_view base, uint32_t n);
// The number of `sidecar` when it is a delta sidecar beside `base`
// ("a/data.tq", "a/data.7.tq" -> 7); none otherwise.
std::optional<uint32_t> sidecar_number(std::string_view base, std::string_view sidecar);
// The delta sidecars that lie beside `base`, as (number, path), ascending.
Result<std::vector<std::pair<uint32_t, std::string>>> discover_sidecars_store(
    const platform::object_store::ObjectStore& store, std::string_view base);
// Writes the serialized empty footer as the whole object.
Result<void> write_empty_base(const storage::Storage& storage);
// Whether `stats` can describe an array of record `meta`: one row per cell of
// its shape, and no more nulls than rows.
bool stats_fit(const stats::ArrayStats& stats, const layout::ArrayMeta& meta);

// An n-dimensional region: (start, end) per axis, end exclusive.
using Region = std::vector<std::pair<uint64_t, uint64_t>>;

class ArrayFile {
 public:
  // Opens the base object, every delta sidecar beside it numbered above the
  // number the base records (those at or below it are older than the base
  // and left for the next compaction to delete) in ascending number, and
  // the statistics sidecar when it can be read.
  // When a sidecar it listed is gone before it is read, or the base is
  // replaced while it is read (another handle compacted the file), the open
  // starts over, up to kOpenAttempts times in all; then it fails with a
  // conflict that says to reopen the store.
  static Result<ArrayFile> open(ObjectStorePtr store, std::string path, ArrayFileConfig config);
  static constexpr int kOpenAttempts = 3;
  // Writes an empty base object at `path` and opens it as the only layer; a
  // conflict error, with nothing written, when an object is there already.
  static Result<ArrayFile> create(ObjectStorePtr store, std::string path, ArrayFileConfig config);
  // The file `create` would make, held in memory only: nothing is written to
  // `store`, and no cache is used. Refuses, as create does, a path whose
  // base is missing with delta sidecars beside it.
  static Result<ArrayFile> empty(ObjectStorePtr store, std::string path, ArrayFileConfig config);

  ArrayFile(ArrayFile&&) noexcept = default;
  ArrayFile& operator=(ArrayFile&&) noexcept = default;

  // ---- catalogue ----

  // The pending delta, created (numbered by the layer count) when absent.
  Result<delta::PendingDelta*> pending_mut();
  // Where the store keeps this file's objects locally, for write buffers
  // whose file can become an object; empty when it does not.
  std::filesystem::path staging_dir() const;
  // Drops the pending delta and its write buffer; nothing reaches storage.
  void discard_pending() { pending_.reset(); }
  // The current record of `name`: pending delta first, then layers newest
  // first; a tombstone there means none.
  const layout::ArrayMeta* resolve_array_meta(std::string_view name) const;
  Result<const layout::ArrayMeta*> get_array(std::string_view name) const;
  // Defines a new array of element type T. Extents must fit 32 bits; a chunk
  // shape must have the shape's rank and no zero extent on a non-empty axis.
  template <array::TypedElement T>
  Result<void> define_array(std::string_view name, std::vector<std::string> dim_names,
                            std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                            std::optional<layout::FillValue> fill_value);
  Result<void> define_array_dtype(std::string_view name, dtype::DType dtype, std::vector<std::string> dim_names,
                                  std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                                  std::optional<layout::FillValue> fill_value);
  // Records a tombstone for `name` in the pending delta.
  Result<void> delete_array(std::string_view name);
  std::vector<MergedArrayMeta> list_arrays() const;
  Result<ChunkedSchema> get_chunked_schema(std::string_view name) const;
  // Stores one encoded chunk in the pending delta with its statistics:
  // `scanned` when given (those of `bytes` under the current record's element
  // type and fill), else computed here.
  Result<void> write_chunk_raw(std::string_view name, std::vector<uint32_t> coords,
                               std::span<const uint8_t> bytes,
                               std::optional<stats::PartialStats> scanned = std::nullopt);
  // As write_chunk_raw for an encoded chunk of `len` bytes that `fill` writes
  // straight into the write buffer (all of the span it is given); the
  // statistics are computed there.
  Result<void> write_chunk_filled(std::string_view name, std::vector<uint32_t> coords, size_t len,
                                  const std::function<void(std::span<uint8_t>)>& fill);
  // The statistics last read or written for `name`, or null; null as well
  // when they are stamped with another state than the committed one this
  // handle reads (stats_stale).
  const stats::ArrayStats* array_stats(std::string_view name) const;
  // Whether the statistics held for `name` are stamped with another state
  // than record_stamp(name): the next commit or compaction recomputes them.
  bool stats_stale(std::string_view name) const;
  // Whether another handle compacted or replaced the base since this handle
  // opened it: its version now (one request) differs, or it is gone. False
  // when that cannot be told (a store that gives no versions, a file not
  // stored, a failed request).
  bool base_replaced() const;
  // Whether the pending delta replaces the committed record of `name`: it
  // deletes the name, or defines it over a tombstone or over no live record.
  // Statistics, computed at commit, describe the committed record only.
  bool pending_replaces(std::string_view name) const;
  // The number of the newest layer holding a record of `name` (the number the
  // base records for the base); none without such a record.
  std::optional<uint32_t> record_stamp(std::string_view name) const;

  // ---- read path ----

  // The stored bytes of one chunk: the pending delta first, then the layers
  // newest first, never past the newest tombstone of the name.
  Result<std::optional<platform::Bytes>> resolve_raw_chunk(std::string_view name,
                                                           std::span<const uint32_t> coords) const;
  // One chunk's elements, or the fill of its clipped box when never written.
  template <array::TypedElement T>
  Result<std::vector<T>> read_chunk(std::string_view name, std::span<const uint32_t> coords) const;
  // A region (start and shape per axis; empty lists mean none given) of one
  // array, clipped to the array, cells never written holding the fill. A
  // start + shape past 2^64 - 1 fails ("offset overflow on axis {}"). When
  // `stop` is requested the read ends before its next chunk with an error.
  // With `hold`, blocks the cache lacks are decoded into it, not added to the
  // cache, and its block serves the next read that needs it (the read's
  // blocks are then served one after another on this thread).
  template <array::TypedElement T>
  Result<platform::SharedNdArray<T>> read_array(std::string_view name, std::vector<uint64_t> start,
                                                std::vector<uint64_t> shape, std::stop_token stop = {},
                                                BlockHold* hold = nullptr) const;
  // Writes `data` at `offset` into the array `name` (file_write.cpp): every
  // chunk the region touches is encoded whole and stored in the pending delta
  // in row-major chunk order, and the blocks it filled are written. All or
  // nothing: on failure the pending delta's records and chunk entries are as
  // before the call (bytes already buffered stay, unreferenced).
  template <array::TypedElement T>
  Result<void> write_array(std::string_view name, std::vector<uint64_t> offset, const platform::NdView<T>& data);
  template <array::TypedElement T>
  Result<platform::SharedNdArray<T>> assemble_nd(std::string_view name, const std::optional<Region>& region,
                                                 std::stop_token stop = {}, BlockHold* hold = nullptr) const;

  // ---- commit and compaction ----

  // Commits the pending delta as the next sidecar, then recomputes and
  // rewrites the statistics of its arrays: only chunks whose statistics the
  // handle does not keep from an earlier flush or compaction are read, in
  // parallel. Nothing to do without one. The sidecar is written only where
  // there is none: a name taken by another writer is a conflict error naming
  // it, and the delta stays pending (the next flush tries the same name).
  // When, once the sidecar is in place, another handle has replaced the base
  // or committed a sidecar above it that this handle does not know, the
  // sidecar is deleted again and the flush is a conflict error with the
  // delta pending. The statistics sidecar is replaced only over the version
  // this handle read or wrote; when another handle replaced it, this
  // handle's entries are put into the current one (a conflict error after a
  // few refusals).
  Result<void> flush();
  // As flush, for the records of the pending delta that define or write:
  // those that delete a name (see PendingDelta::take_tombstones) stay
  // pending, alone, for a later flush. Nothing to do when the delta only
  // deletes. On failure every record is pending as before, unless the
  // commit landed (as with flush).
  Result<void> flush_live();
  // Rewrites the live arrays into a new base object and removes the sidecars,
  // only while the file's objects are those this handle read (no sidecar it
  // does not know, none of its layers gone, the base the version it checked
  // where the store gives versions): otherwise a conflict error, with nothing
  // replaced or deleted. The new base records the highest sidecar number the
  // handle knows of, and numbering goes on above it (it starts again at 1,
  // the base recording none, only once the numbers are used up and no
  // sidecar is left).
  // Records for which `keep` is false (when given) are left out of the new
  // base, with their statistics.
  Result<void> compact(const std::function<bool(std::string_view)>& keep = {});
  // Whether compact(keep) would change nothing: the base alone, with no
  // sidecar beside it in storage (one listing), every record in it kept and
  // its statistics current. The pending delta is not looked at.
  Result<bool> is_compact(const std::function<bool(std::string_view)>& keep = {}) const;
  // Removes what uploads stopped by a killed process left in the directory
  // of the base object (older than kStaleUploadAge).
  void remove_stale_uploads() const;
  // Uploads the pending delta as sidecar `sidecar` and opens it as the newest
  // layer; returns the names of the delta's live (not deleted) arrays.
  Result<std::vector<std::string>> commit_pending(std::shared_ptr<const storage::Storage> storage,
                                                  std::shared_ptr<const std::string> sidecar,
                                                  std::string base_path);
  // Statistics of the named arrays recomputed from all their stored chunks,
  // on top of the current in-memory statistics.
  Result<stats::StatsFile> compute_stats_for(std::span<const std::string> names) const;
  // Chunks whose statistics flushes of this handle computed from their bytes
  // (the others came from partials kept since an earlier flush).
  uint64_t partials_scanned() const { return partials_scanned_; }
  // Statistics files written ahead of their delta and published by flush.
  uint64_t stats_staged() const { return stats_staged_; }

  // ---- state ----
  const std::vector<delta::Layer>& layers() const { return layers_; }
  const std::optional<delta::PendingDelta>& pending() const { return pending_; }
  const codec::CodecPtr& codec() const { return codec_; }
  uint64_t block_size() const { return block_size_; }
  const std::shared_ptr<delta::cache::DeltaCache>& cache() const { return cache_; }
  const StoreDir& dir() const { return dir_; }
  const std::optional<stats::StatsFile>& stats() const { return stats_; }
  // Whether the next commit recomputes the statistics of every live array.
  bool stats_recompute_due() const { return recompute_all_stats_; }

 private:
  // What storing a chunk of `name` needs: a copy of the record to put in the
  // pending delta when it is not there yet, and the element type and fill its
  // statistics use (no type for a tombstone: no statistics).
  struct ChunkWrite {
    std::optional<layout::ArrayMeta> copy;
    std::optional<dtype::DType> dtype;
    std::optional<layout::FillValue> fill;
  };
  Result<ChunkWrite> start_chunk_write(std::string_view name, std::span<const uint32_t> coords);
  ArrayFile() = default;

  // The layers' chunks of `name` (those above its newest tombstone), or null
  // when there are none or the pending record deletes the name or replaced a
  // tombstone.
  const delta::NameChunks* layer_chunks(std::string_view name) const;
  // The entry resolve_raw_chunk reads from the layers for a chunk the pending
  // delta does not hold: the first with `coords` in the newest live layer.
  std::optional<delta::ChunkRef> newest_chunk(std::string_view name, std::span<const uint32_t> coords) const;
  // Rebuilds the chunk index after the layers changed other than on top.
  void reindex_layers();
  // Whether the statistics read at opening can be trusted: present unless no
  // array was ever committed, and each fitting its array's record and
  // stamped with the state it describes (or not stamped at all).
  bool stats_sound() const;

  std::vector<delta::Layer> layers_;
  // Chunk entries of all layers by name and coordinates; extended with every
  // layer put on top (under the same exclusive access as layers_).
  delta::LayerIndex index_;
  std::optional<delta::PendingDelta> pending_;
  codec::CodecPtr codec_;
  uint64_t block_size_ = kDefaultBlockSize;
  std::shared_ptr<delta::cache::DeltaCache> cache_;
  StoreDir dir_;
  std::optional<stats::StatsFile> stats_;
  // The sidecar number each layer was opened from (0 for the base), parallel
  // to layers_.
  std::vector<uint32_t> layer_numbers_;
  // One above every sidecar number seen in storage, recorded by the base or
  // written since; the next commit never reuses a number below it.
  uint32_t next_sidecar_ = 1;
  // Set when the statistics sidecar is damaged (it cannot be read, is missing
  // beside committed arrays, or holds statistics that do not fit their
  // array's record), or a commit could not compute or store its statistics:
  // the next commit recomputes every live array, not only those of its delta.
  bool recompute_all_stats_ = false;
  // Sidecar numbers uploaded (or attempted) that are not layers: an object
  // may exist under each. Compaction deletes them with the layers' sidecars.
  std::vector<uint32_t> orphan_sidecars_;
  // Sidecars (number, path) a compaction superseded but could not be sure
  // it removed; no longer layers. The next compaction deletes them.
  std::vector<std::pair<uint32_t, std::string>> leftover_sidecars_;
  // The statistics sidecar this handle read or wrote last, as the condition
  // of its next replacement: absent when there was none, none when its
  // version is unknown.
  platform::object_store::Precondition stats_condition_ = platform::object_store::Precondition::absent();
  // Chunk statistics of committed chunks, kept for the next flush.
  stats::PartialCache partials_;
  uint64_t partials_scanned_ = 0;
  uint64_t stats_staged_ = 0;

  // compute_stats_for, taking the partials of committed chunks from `cache`
  // when given and leaving there those of the chunks now in use; counts the
  // chunks scanned into `scanned`.
  Result<stats::StatsFile> stats_for(std::span<const std::string> names, stats::PartialCache* cache,
                                     uint64_t* scanned) const;
  // What the statistics of `name` are made from: its chunk schema and its
  // current record; none for a name without both (it keeps its old entry).
  struct StatsSubject {
    ChunkedSchema schema;
    const layout::ArrayMeta* meta;
  };
  std::optional<StatsSubject> stats_subject(std::string_view name) const;
  // The statistics stats_for would give, from the partials already known
  // (the pending delta's and the cached ones) alone, stamped `stamp`; none
  // when a chunk would have to be read.
  std::optional<stats::StatsFile> stats_from_kept(std::span<const std::string> names, uint32_t stamp) const;
  // Stamps the entries read from a file without stamps with the state this
  // handle opened, and marks stale ones for recomputation.
  void check_stamps();

  // Uploads the pending delta as sidecar `number` and appends it as the
  // newest layer, keeping the pending delta in place; the caller drops it
  // once it has taken the chunk statistics it kept.
  Result<std::vector<std::string>> commit_pending_as(std::shared_ptr<const storage::Storage> storage,
                                                     std::shared_ptr<const std::string> sidecar,
                                                     std::string base_path, uint32_t number);
  // Puts the statistics the pending delta kept for its chunks into the
  // handle's partials, under the entries of `layer`, committed from it.
  void adopt_written_partials(size_t layer);
  // Notes that an object may exist under sidecar `number` from now on.
  void reserve_sidecar(uint32_t number);
  // After sidecar `number` was committed as the newest layer: a conflict
  // error when another handle compacted the file or committed a sidecar
  // above it that this handle does not know; `*base_gone` is set when the
  // base was found missing.
  Result<void> check_commit_order(uint32_t number, bool* base_gone) const;
  // Takes the newest layer (sidecar `number`) back: replaces its object by
  // an empty delta (deletes it on a store without versions, or when
  // `base_gone`) and drops the layer; the delta stays pending.
  void withdraw_commit(uint32_t number, bool base_gone);
  // flush, going past at most `skips` numbers taken by withdrawn commits.
  static constexpr int kWithdrawnSkips = 8;
  Result<void> flush_above_withdrawn(int skips);
  // Writes `file` (serialized as `bytes`, or the staged file `staged` holding
  // them) as the statistics sidecar, only over the version this handle read
  // or wrote; when another handle replaced it, its current content with
  // this handle's entries of `names` put in is written instead, a few times
  // at most. Returns what was stored.
  Result<stats::StatsFile> store_stats(stats::StatsFile file, platform::Bytes bytes,
                                       std::optional<delta::allocator::TempFile> staged,
                                       std::span<const std::string> names);
};

}  // namespace tessra::file
