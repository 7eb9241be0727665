// The pending delta of an array file: the records changed since its last
// commit, their chunk entries, and the write buffer holding the chunks' bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/src/bytes.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/delta/allocator.hpp"
#include "tessra/src/delta/delta_fwd.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/layout.hpp"
#include "tessra/src/stats.hpp"

namespace tessra::storage {
class Storage;
}
namespace tessra::delta::cache {
class DeltaCache;
}

namespace tessra::delta {

namespace detail {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct CoordsHash {
  using is_transparent = void;
  size_t operator()(std::span<const uint32_t> c) const;
  size_t operator()(const std::vector<uint32_t>& c) const { return (*this)(std::span<const uint32_t>(c)); }
};

struct CoordsEq {
  using is_transparent = void;
  bool operator()(std::span<const uint32_t> a, std::span<const uint32_t> b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Chunk coordinates -> position of their entry in the record's chunk list.
using CoordsIndex = std::unordered_map<std::vector<uint32_t>, size_t, CoordsHash, CoordsEq>;

}  // namespace detail

using DeltaAllocator = allocator::DeltaAllocator;

template <>
class Delta<DeltaMutable> {
 public:
  // What the commit of a pending delta takes over.
  struct Parts {
    // Insertion order, tombstones included; a tombstone that a later
    // definition replaced comes just before that definition.
    std::vector<layout::ArrayMeta> arrays;
    DeltaAllocator allocator;
    std::vector<std::string> attribute_keys;
    std::vector<layout::AttributeValue> attribute_values;
    uint32_t id = 0;
  };

  // An empty pending delta with a new write buffer, whose temporary file is
  // made in `dir` when given (see DeltaAllocator::create); fails (Io) only
  // when that file cannot be made.
  static error::Result<Delta> create(codec::CodecPtr codec, size_t block_size, uint32_t id,
                                     std::filesystem::path dir = {});

  Delta(Delta&&) noexcept = default;
  Delta& operator=(Delta&&) noexcept = default;

  // Stores `meta` under its name; a present name keeps its position.
  void upsert_array_meta(layout::ArrayMeta meta);

  // Appends the chunk's bytes to the write buffer, then records (or replaces)
  // the entry at `coords` of the named record. ArrayNotFound when the record is
  // absent; the bytes then stay in the buffer, unreferenced. `partial`, when
  // given, holds the statistics of `data` under the record's element type and
  // fill; it is kept for the new entry (see written_partial).
  error::Result<void> write_raw_chunk(std::string_view name, std::vector<uint32_t> coords,
                                      std::span<const uint8_t> data,
                                      std::optional<stats::PartialStats> partial = std::nullopt);
  // As write_raw_chunk for a chunk of `len` bytes that `fill` writes where
  // they lie in the write buffer; `fill` returns their statistics, if any.
  template <class Fill>
  error::Result<void> write_chunk_with(std::string_view name, std::vector<uint32_t> coords, size_t len,
                                      Fill&& fill) {
    std::optional<stats::PartialStats> partial;
    TESSRA_TRY(allocator::ChunkLocation loc,
               allocator_.allocate_with(len, [&](std::span<uint8_t> dst) { partial = fill(dst); }));
    return record_chunk(name, std::move(coords), loc, std::move(partial));
  }
  // The statistics kept for the bytes behind entry `e` of `name`, when they
  // were computed for element type `dtype` and fill `fill`; else null.
  const stats::PartialStats* written_partial(std::string_view name, const layout::ChunkEntry& e,
                                             const dtype::DType& dtype,
                                             const std::optional<layout::FillValue>& fill) const;

  // What a group of chunk writes into one record is undone to: whether the
  // record existed, how many entries it had, and the former location of every
  // entry the group replaced. Bytes appended meanwhile stay, unreferenced.
  struct Savepoint {
    std::string name;
    bool had_record = false;
    size_t entries = 0;
    std::vector<std::pair<size_t, layout::ChunkEntry>> replaced;
  };
  Savepoint savepoint(std::string_view name) const;
  // Notes, before the chunk at `coords` is written, the entry it replaces.
  void note_write(Savepoint& sp, std::span<const uint32_t> coords) const;
  // Restores the record of `sp.name` (or its absence) as it was when the
  // savepoint was taken; the writes in between must all have been noted.
  void rollback(const Savepoint& sp);

  // Writes every closed block of the write buffer; the open block stays.
  error::Result<void> drain_blocks() { return allocator_.drain(); }

  // The chunk's bytes as written into this delta, or none when it records no
  // entry for them. A chunk that cannot be read back is an error.
  error::Result<std::optional<platform::Bytes>> read_raw_chunk(std::string_view name,
                                                               std::span<const uint32_t> coords) const;
  // The same for an entry that find_chunk gave.
  error::Result<platform::Bytes> read_entry(std::string_view name, size_t entry) const;

  // The tombstone that the live record of `name` replaced in this delta (a
  // delete followed by a new definition), or null. Chunks recorded before
  // that tombstone do not belong to the new array.
  const layout::ArrayMeta* replaced_tombstone(std::string_view name) const;

  // Position, in the record's chunk list, of the entry at `coords`.
  std::optional<size_t> find_chunk(std::string_view name, std::span<const uint32_t> coords) const;

  // The record of `name`, or null.
  const layout::ArrayMeta* find_array(std::string_view name) const;
  // The records in order of first insertion.
  const std::vector<layout::ArrayMeta>& arrays() const { return arrays_; }
  const DeltaAllocator& allocator() const { return allocator_; }
  const std::vector<std::string>& attribute_keys() const { return attribute_keys_; }
  const std::vector<layout::AttributeValue>& attribute_values() const { return attribute_values_; }
  uint32_t id() const { return id_; }

  // Removes the records that delete a name (not a tombstone that a later
  // definition replaced) and returns them, in order, without chunk entries;
  // the other records, their chunks and the write buffer stay.
  std::vector<layout::ArrayMeta> take_tombstones();

  // Consumes the pending delta for its commit.
  Parts into_parts() &&;

  // The records as a committed footer lists them: insertion order, a
  // replaced tombstone just before the definition that replaced it.
  std::vector<layout::ArrayMeta> footer_records() const;

  // Closes the open block, uploads the written blocks followed by the footer
  // (numbered by this delta's id, naming `base_path`) as the whole object of
  // `storage`, and opens that object as a layer keyed by `path`. Consumes
  // nothing: after a failure the delta is whole and can be committed again.
  error::Result<Delta<DeltaImmutable>> commit(std::shared_ptr<const storage::Storage> storage,
                                              std::shared_ptr<const std::string> path, std::string base_path,
                                              std::shared_ptr<cache::DeltaCache> cache);

 private:
  // Records (or replaces) the entry at `coords` for a chunk just allocated.
  error::Result<void> record_chunk(std::string_view name, std::vector<uint32_t> coords,
                                   const allocator::ChunkLocation& loc, std::optional<stats::PartialStats> partial);
  Delta(DeltaAllocator alloc, uint32_t id) : allocator_(std::move(alloc)), id_(id) {}

  std::vector<layout::ArrayMeta> arrays_;
  std::unordered_map<std::string, size_t, detail::StringHash, std::equal_to<>> names_;
  std::vector<detail::CoordsIndex> chunk_index_;  // parallel to arrays_
  std::vector<std::optional<layout::ArrayMeta>> replaced_tombstone_;  // parallel to arrays_
  // Statistics of chunks as written, by name and by where their bytes lie in
  // the write buffer (block, offset, length): a place names the same bytes
  // for the life of the buffer, whatever entries are undone or replaced.
  struct WrittenPartials {
    dtype::DType dtype;
    std::optional<layout::FillValue> fill;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, stats::PartialStats> by_place;
  };
  std::unordered_map<std::string, WrittenPartials, detail::StringHash, std::equal_to<>> written_partials_;
  DeltaAllocator allocator_;
  std::vector<std::string> attribute_keys_;
  std::vector<layout::AttributeValue> attribute_values_;
  uint32_t id_ = 0;
};

using PendingDelta = Delta<DeltaMutable>;

}  // namespace tessra::delta
