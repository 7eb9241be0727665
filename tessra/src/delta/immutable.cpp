/*
 * Gives read-only access to one committed object of an array file. `read_footer` finds the footer
 * through the trailer at the end of the object, and `open` decodes it once and builds the lookup
 * tables that every other method relies on: a name index, a per-record chunk rank, a per-record
 * chunk order sorted by coordinates, and a block order sorted by block number. Lookups run binary
 * searches over those orders and never change them. Reads then go either through the shared cache,
 * which is checked against the claim taken at open, or straight to storage followed by a codec
 * decode.
 */
#include "tessra/src/delta/immutable.hpp"

#include <algorithm>
#include <cstring>

#include "platform/src/checked.hpp"
#include "tessra/src/codec.hpp"

namespace tessra::footer {

using error::Error;
using error::fail;

// The trailer is the object's last 12 bytes: an 8-byte little-endian footer length followed by 4
// magic bytes. With size 1000 and length 100, one read covers bytes 888 to 1000, so `deserialize`
// receives the footer and the trailer together.
error::Result<Footer> read_footer(const storage::Storage& storage) {
  constexpr uint64_t kTrailer = 12;
  TESSRA_TRY(uint64_t size, storage.size());
  if (size < kTrailer) return fail(Error::invalid_footer("file too short for trailer"));
  TESSRA_TRY(platform::Bytes trailer, storage.read_range(size - kTrailer, size));
  if (trailer.size() != kTrailer || std::memcmp(trailer.data() + 8, kFooterMagic, 4) != 0) {
    return fail(Error::invalid_footer("invalid magic bytes"));
  }
  uint64_t footer_len = platform::load_le<uint64_t>(trailer.data());
  // This keeps `size - kTrailer - footer_len` from going below zero. With size 50 and length 40,
  // the limit is 38, so the call fails.
  if (footer_len > size - kTrailer) {
    return fail(Error::invalid_footer("footer_size exceeds available data"));
  }
  TESSRA_TRY(platform::Bytes tail, storage.read_range(size - kTrailer - footer_len, size));
  auto footer = Footer::deserialize(tail.span());
  // Deserialization errors are tagged with the object's name before they are returned.
  if (!footer) return fail(storage::name_object(std::move(footer).error(), storage));
  return footer;
}

}  // namespace tessra::footer

namespace tessra::delta {

using error::Error;
using error::fail;
using error::Result;

namespace {

// The comparison is lexicographic, so a shorter prefix sorts first: {1} comes before {1,0}.
bool coords_less(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Result<Delta<DeltaImmutable>> Delta<DeltaImmutable>::open(std::shared_ptr<const storage::Storage> storage,
                                                          std::shared_ptr<const std::string> path,
                                                          std::shared_ptr<cache::DeltaCache> cache) {
  TESSRA_TRY(footer::Footer f, footer::read_footer(*storage));
  Delta d;
  d.footer_ = std::move(f);
  const auto& arrays = d.footer_.arrays;
  const auto& blocks = d.footer_.blocks;
  // Record and block counts must fit in 32 bits, because the order tables hold positions as
  // `uint32_t`.
  if (arrays.size() > UINT32_MAX || blocks.size() > UINT32_MAX) {
    return fail(Error::invalid_footer("too many records"));
  }
  d.index_.reserve(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    // When a name appears more than once, the later record wins the position and `cuts_older`
    // keeps any deletion flag seen so far. For example, records [A deleted, A] give position 1 and
    // `cuts_older` true.
    auto [it, inserted] = d.index_.try_emplace(arrays[i].name, Indexed{i, arrays[i].deleted});
    if (!inserted) {
      it->second.position = i;
      it->second.cuts_older = it->second.cuts_older || arrays[i].deleted;
    }
  }

  // Only the record a name resolves to is ever searched for chunks.
  d.chunk_order_.resize(arrays.size());
  // Records hidden by a later record of the same name keep rank -1 and an empty chunk order.
  d.ranks_.assign(arrays.size(), -1);
  for (const auto& [name, indexed] : d.index_) {
    const size_t pos = indexed.position;
    const auto& chunks = arrays[pos].layout.chunks;
    if (!chunks.empty()) {
      // The rank stays set only if every chunk has the same number of axes. Chunks {0,0} and {1}
      // give -1.
      int64_t rank = static_cast<int64_t>(chunks[0].coords.size());
      for (const auto& c : chunks) {
        if (static_cast<int64_t>(c.coords.size()) != rank) {
          rank = -1;
          break;
        }
      }
      d.ranks_[pos] = rank;
    }
    // Entry positions are stored as `uint32_t`, so a record with more entries is rejected.
    if (chunks.size() > UINT32_MAX) return fail(Error::invalid_footer("too many chunk entries"));
    auto& order = d.chunk_order_[pos];
    order.resize(chunks.size());
    for (uint32_t e = 0; e < order.size(); ++e) order[e] = e;
    // A stable sort keeps duplicate coordinates in footer order, so `lower_bound` lands on the
    // first of them.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return coords_less(chunks[a].coords, chunks[b].coords);
    });
  }
  d.block_order_.resize(blocks.size());
  for (uint32_t b = 0; b < d.block_order_.size(); ++b) d.block_order_[b] = b;
  // The block order is also stable, so for a repeated `block_id` the lowest position comes first.
  std::stable_sort(d.block_order_.begin(), d.block_order_.end(),
                   [&](uint32_t a, uint32_t b) { return blocks[a].block_id < blocks[b].block_id; });

  // The footer read pinned the object's version: the cache must not serve
  // blocks of another object that had the path before.
  if (cache) d.claim_ = cache->open_version(*path, storage->pinned_version().value_or(std::string()));
  d.storage_ = std::move(storage);
  d.path_ = std::move(path);
  d.cache_ = std::move(cache);
  return d;
}

std::optional<size_t> Delta<DeltaImmutable>::position(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second.position;
}

bool Delta<DeltaImmutable>::cuts_older(std::string_view name) const {
  auto it = index_.find(name);
  return it != index_.end() && it->second.cuts_older;
}

std::optional<size_t> Delta<DeltaImmutable>::uniform_rank(size_t record) const {
  // Precondition: `record` must be less than `footer().arrays.size()`. Entries are not
  // bounds-checked.
  if (ranks_[record] < 0) return std::nullopt;
  return static_cast<size_t>(ranks_[record]);
}

const layout::ArrayMeta* Delta<DeltaImmutable>::find_array(std::string_view name) const {
  auto pos = position(name);
  return pos ? &footer_.arrays[*pos] : nullptr;
}

std::optional<size_t> Delta<DeltaImmutable>::find_chunk(size_t record, std::span<const uint32_t> coords) const {
  const auto& chunks = footer_.arrays[record].layout.chunks;
  const auto& order = chunk_order_[record];
  // This searches the sorted positions for the first entry whose coordinates are not less than
  // `coords`. The match still has to be confirmed for equality.
  auto it = std::lower_bound(order.begin(), order.end(), coords, [&](uint32_t e, std::span<const uint32_t> c) {
    return coords_less(chunks[e].coords, c);
  });
  if (it == order.end()) return std::nullopt;
  const auto& found = chunks[*it].coords;
  // Comparing both ranges means coordinates of different lengths never match.
  if (!std::equal(found.begin(), found.end(), coords.begin(), coords.end())) return std::nullopt;
  return *it;
}

std::optional<size_t> Delta<DeltaImmutable>::find_block(uint32_t block_id) const {
  const auto& blocks = footer_.blocks;
  auto it = std::lower_bound(block_order_.begin(), block_order_.end(), block_id,
                             [&](uint32_t b, uint32_t id) { return blocks[b].block_id < id; });
  if (it == block_order_.end() || blocks[*it].block_id != block_id) return std::nullopt;
  return *it;
}

Result<std::optional<platform::Bytes>> Delta<DeltaImmutable>::read_raw_chunk(
    std::string_view name, std::span<const uint32_t> coords) const {
  auto pos = position(name);
  if (!pos) return std::nullopt;
  const auto& meta = footer_.arrays[*pos];
  // A tombstone or an empty chunk list yields none rather than an error.
  if (meta.deleted || meta.layout.chunks.empty()) return std::nullopt;
  auto entry = find_chunk(*pos, coords);
  if (!entry) return std::nullopt;
  TESSRA_TRY(platform::Bytes bytes, read_entry(*pos, *entry));
  return bytes;
}

Result<platform::Bytes> Delta<DeltaImmutable>::read_entry(size_t record, size_t entry) const {
  const layout::ChunkEntry& e = footer_.arrays[record].layout.chunks[entry];
  const block::BlockMeta* block = entry_block(record, entry);
  if (!block) return fail(Error::block_out_of_range(e.block_id));
  // The end offset is computed in 64 bits, so offset plus length cannot wrap.
  uint64_t chunk_end = uint64_t(e.offset) + uint64_t(e.len);
  // Whole blocks: callers of single entries tend to read their neighbours next.
  TESSRA_TRY(platform::Bytes raw, read_block(*block, block->raw_len, true));
  // An entry that reaches past the decoded block is reported as out of range.
  if (chunk_end > raw.size()) return fail(Error::block_out_of_range(e.block_id));
  return raw.slice(e.offset, e.len);
}

const block::BlockMeta* Delta<DeltaImmutable>::entry_block(size_t record, size_t entry) const {
  auto block_pos = find_block(footer_.arrays[record].layout.chunks[entry].block_id);
  return block_pos ? &footer_.blocks[*block_pos] : nullptr;
}

Result<platform::Bytes> Delta<DeltaImmutable>::read_block(const block::BlockMeta& block, uint64_t need, bool keep,
                                                          bool* prefix) const {
  // The flag is reset so that callers see true only when a partial decode actually set it.
  if (prefix) *prefix = false;
  if (cache_) {
    auto loaded = cache_->read_block(*path_, block, *storage_, need, keep, prefix);
    if (!loaded) return fail(cache::cache_load_failed(loaded.error()));
    // Checked after the read: what a layer over a newer object loaded
    // meanwhile is never taken for this one's.
    if (!claim_.valid()) return fail(storage::replaced_error(*path_));
    return std::move(*loaded);
  }
  // `checked_add` rejects a block whose offset plus stored length overflows.
  auto end = platform::checked_add<uint64_t>(block.offset, block.stored_len);
  if (!end) return fail(Error::block_out_of_range(block.block_id));
  TESSRA_TRY(platform::Bytes stored, storage_->read_range(block.offset, *end));
  // When fewer bytes are needed than the block holds, only a prefix is decoded, and the codec
  // reports through `prefix` whether the result is partial.
  if (need < block.raw_len) {
    return codec::decompress_prefix_by_id(block.codec, stored.span(), block.raw_len, need, prefix);
  }
  return codec::decompress_by_id(block.codec, stored.span(), block.raw_len);
}

bool Delta<DeltaImmutable>::block_cached(const block::BlockMeta& block) const {
  // This returns false when there is no cache or the claim no longer holds, so entries another
  // object left under the path are ignored.
  return cache_ && claim_.valid() && cache_->block_cache().contains(cache::CacheKeyView{*path_, block.block_id});
}

Result<platform::Bytes> Delta<DeltaImmutable>::read_stored_block(const block::BlockMeta& block) const {
  if (cache_) {
    auto stored = cache_->read_stored(*path_, block, *storage_);
    if (!stored) return fail(cache::cache_load_failed(stored.error()));
    // As in `read_block`, the claim is checked after the fetch.
    if (!claim_.valid()) return fail(storage::replaced_error(*path_));
    return std::move(*stored);
  }
  auto end = platform::checked_add<uint64_t>(block.offset, block.stored_len);
  if (!end) return fail(Error::block_out_of_range(block.block_id));
  return storage_->read_range(block.offset, *end);
}

Result<platform::Bytes> Delta<DeltaImmutable>::decode_stored_block(const block::BlockMeta& block,
                                                                   const platform::Bytes& stored) const {
  if (cache_) {
    auto decoded = cache_->decode_stored(block, stored);
    if (!decoded) return fail(cache::cache_load_failed(decoded.error()));
    return std::move(*decoded);
  }
  // Without a cache, the whole block is decoded to its full `raw_len`.
  return codec::decompress_by_id(block.codec, stored.span(), block.raw_len);
}

}  // namespace tessra::delta
