// One committed object of an array file, opened read-only: its decoded footer,
// an index from record name to footer position, and indexes that find a
// record's chunk entry by coordinates and a block by number without scanning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/src/bytes.hpp"
#include "tessra/src/delta/cache.hpp"
#include "tessra/src/delta/delta_fwd.hpp"
#include "tessra/src/error.hpp"
#include "tessra/src/footer.hpp"
#include "tessra/src/layout.hpp"
#include "tessra/src/storage.hpp"

namespace tessra::delta {

template <>
class Delta<DeltaImmutable> {
 public:
  // Reads the object's trailer and footer through `storage` and builds the
  // indexes. `path` keys the layer's blocks in `cache`.
  static error::Result<Delta> open(std::shared_ptr<const storage::Storage> storage,
                                   std::shared_ptr<const std::string> path,
                                   std::shared_ptr<cache::DeltaCache> cache);

  Delta(Delta&&) noexcept = default;
  Delta& operator=(Delta&&) noexcept = default;

  const footer::Footer& footer() const { return footer_; }
  const std::string& path() const { return *path_; }
  const std::shared_ptr<const std::string>& shared_path() const { return path_; }
  const std::shared_ptr<const storage::Storage>& storage() const { return storage_; }
  const std::shared_ptr<cache::DeltaCache>& cache() const { return cache_; }
  // The version of the object the layer was opened from ("" when the store
  // gives none).
  std::string version() const { return storage_ ? storage_->pinned_version().value_or(std::string()) : std::string(); }

  // Position in footer().arrays of the last record named `name`.
  std::optional<size_t> position(std::string_view name) const;
  // The record the name index gives for `name`, or null.
  const layout::ArrayMeta* find_array(std::string_view name) const;
  // True when this layer records a deletion of `name`: its indexed record is
  // a tombstone, or an earlier record of the name is (a delete followed by a
  // new definition in one delta). Chunks of older layers then belong to a
  // deleted array.
  bool cuts_older(std::string_view name) const;
  // The number of axes shared by every chunk coordinate of the record at
  // `record`, or none when they differ (or there are no chunks).
  std::optional<size_t> uniform_rank(size_t record) const;

  // Position, in the record's chunk list, of the first entry with exactly
  // these coordinates.
  std::optional<size_t> find_chunk(size_t record, std::span<const uint32_t> coords) const;
  // Position in the block table of the first block numbered `block_id`.
  std::optional<size_t> find_block(uint32_t block_id) const;

  // The stored bytes of the chunk at `coords` of the array `name`, taken out
  // of its decompressed block; none when this layer records no such chunk.
  error::Result<std::optional<platform::Bytes>> read_raw_chunk(std::string_view name,
                                                               std::span<const uint32_t> coords) const;
  // The same for an entry already found: record position and entry position.
  error::Result<platform::Bytes> read_entry(size_t record, size_t entry) const;
  // The block holding an entry, or null when the block table has none.
  const block::BlockMeta* entry_block(size_t record, size_t entry) const;
  // The decompressed bytes of `block`, at least its first `need` when it has
  // that many (see DeltaCache::read_block; `keep` as there), with the errors
  // read_entry gives for them.
  error::Result<platform::Bytes> read_block(const block::BlockMeta& block, uint64_t need, bool keep,
                                            bool* prefix = nullptr) const;
  // True when the cache holds the whole decoded block.
  bool block_cached(const block::BlockMeta& block) const;
  // The block's stored bytes, fetched past the caches, and their decoding:
  // together what read_block(block, block.raw_len, false) gives for a block
  // the cache lacks, errors included.
  error::Result<platform::Bytes> read_stored_block(const block::BlockMeta& block) const;
  error::Result<platform::Bytes> decode_stored_block(const block::BlockMeta& block,
                                                     const platform::Bytes& stored) const;

 private:
  Delta() = default;

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  footer::Footer footer_;
  struct Indexed {
    size_t position;
    bool cuts_older;
  };
  std::unordered_map<std::string, Indexed, NameHash, std::equal_to<>> index_;
  // Per record: the common coordinate rank, -1 when mixed or no chunks.
  std::vector<int64_t> ranks_;
  // Per indexed record: its entry positions sorted by (coords, position).
  std::vector<std::vector<uint32_t>> chunk_order_;
  // Block positions sorted by (block_id, position).
  std::vector<uint32_t> block_order_;
  std::shared_ptr<const storage::Storage> storage_;
  std::shared_ptr<const std::string> path_;
  std::shared_ptr<cache::DeltaCache> cache_;
  // Whether the cache's entries of the path are still of this layer's object.
  cache::DeltaCache::Claim claim_;
};

using Layer = Delta<DeltaImmutable>;

}  // namespace tessra::delta

namespace tessra::footer {

// Reads the footer at the end of the object behind `storage`: size, the
// 12-byte trailer, then archive and trailer in one range read.
error::Result<Footer> read_footer(const storage::Storage& storage);

}  // namespace tessra::footer
