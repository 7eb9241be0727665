/*
 * Keeps the pending records in arrays_, with names_ mapping each name to its position.
 * chunk_index_ and replaced_tombstone_ run parallel to arrays_, so every insertion, erasure or
 * compaction must touch all three and then renumber names_. A chunk write goes first to the
 * allocator, then record_chunk adds or replaces the entry. savepoint, note_write and rollback undo
 * a group of such writes. take_tombstones, footer_records and into_parts hand the records out in
 * the order a committed footer lists them.
 */
#include "tessra/src/delta/mutable.hpp"

#include <limits>

namespace tessra::delta {

namespace detail {

size_t CoordsHash::operator()(std::span<const uint32_t> c) const {
  // FNV-1a over the axis values, mixed with the axis count.
  uint64_t h = 0xcbf29ce484222325ull ^ c.size();
  for (uint32_t v : c) {
    h ^= v;
    h *= 0x100000001b3ull;
  }
  // Folds the upper 32 bits into the lower ones, so the full hash still counts where size_t is 32
  // bits wide.
  return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace detail

namespace {

detail::CoordsIndex index_chunks(const std::vector<layout::ChunkEntry>& chunks) {
  detail::CoordsIndex index;
  index.reserve(chunks.size());
  // The first entry of equal coordinates is the one a lookup finds.
  for (size_t i = 0; i < chunks.size(); ++i) index.try_emplace(chunks[i].coords, i);
  return index;
}

}  // namespace

error::Result<Delta<DeltaMutable>> Delta<DeltaMutable>::create(codec::CodecPtr codec, size_t block_size,
                                                               uint32_t id, std::filesystem::path dir) {
  TESSRA_TRY(DeltaAllocator alloc, DeltaAllocator::create(std::move(codec), block_size, {}, std::move(dir)));
  return Delta(std::move(alloc), id);
}

void Delta<DeltaMutable>::upsert_array_meta(layout::ArrayMeta meta) {
  auto index = index_chunks(meta.layout.chunks);
  if (auto it = names_.find(std::string_view(meta.name)); it != names_.end()) {
    const size_t pos = it->second;
    // A live record replacing a pending tombstone keeps it, so the commit can
    // record the deletion before the new definition.
    if (meta.deleted) {
      // A new deletion supersedes any held tombstone. For delete, define, delete, the saved
      // tombstone is dropped and only the final deletion record remains.
      replaced_tombstone_[pos].reset();
    } else if (arrays_[pos].deleted) {
      // Only the first definition after a deletion saves it. For delete, define, define, the
      // second define sees deleted false and the saved tombstone stays.
      replaced_tombstone_[pos] = std::move(arrays_[pos]);
    }
    arrays_[pos] = std::move(meta);
    chunk_index_[pos] = std::move(index);
    return;
  }
  // The key is copied before meta is moved into arrays_.
  std::string key = meta.name;
  arrays_.push_back(std::move(meta));
  chunk_index_.push_back(std::move(index));
  replaced_tombstone_.emplace_back();
  names_.emplace(std::move(key), arrays_.size() - 1);
}

std::optional<size_t> Delta<DeltaMutable>::find_chunk(std::string_view name,
                                                       std::span<const uint32_t> coords) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  const auto& index = chunk_index_[it->second];
  auto found = index.find(coords);
  if (found == index.end()) return std::nullopt;
  return found->second;
}

const layout::ArrayMeta* Delta<DeltaMutable>::replaced_tombstone(std::string_view name) const {
  auto it = names_.find(name);
  if (it == names_.end() || !replaced_tombstone_[it->second]) return nullptr;
  return &*replaced_tombstone_[it->second];
}

error::Result<void> Delta<DeltaMutable>::write_raw_chunk(std::string_view name, std::vector<uint32_t> coords,
                                                         std::span<const uint8_t> data,
                                                         std::optional<stats::PartialStats> partial) {
  TESSRA_TRY(allocator::ChunkLocation loc, allocator_.allocate(data));
  return record_chunk(name, std::move(coords), loc, std::move(partial));
}

error::Result<void> Delta<DeltaMutable>::record_chunk(std::string_view name, std::vector<uint32_t> coords,
                                                      const allocator::ChunkLocation& loc,
                                                      std::optional<stats::PartialStats> partial) {
  auto it = names_.find(name);
  if (it == names_.end()) return error::fail(error::Error::array_not_found(std::string(name)));
  // The write buffer never hands out a location beyond 32 bits.
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  // The check runs before anything changes, so a failure leaves the record and partials untouched.
  if (loc.offset > kMax || loc.len > kMax) return error::fail(error::Error::block_out_of_range(loc.block_id));

  layout::ArrayMeta& meta = arrays_[it->second];
  if (partial) {
    // Partials stay valid only under the dtype and fill they were computed for. If the record's
    // dtype or fill changed since, the earlier partials are dropped.
    auto [w, added] = written_partials_.try_emplace(std::string(name), WrittenPartials{meta.dtype, meta.fill_value, {}});
    if (!added && (!(w->second.dtype == meta.dtype) || !stats::same_fill(w->second.fill, meta.fill_value))) {
      w->second = WrittenPartials{meta.dtype, meta.fill_value, {}};
    }
    // Keyed by place rather than by coordinates, so a rolled-back or replaced entry that points at
    // these bytes again still finds its statistics.
    w->second.by_place.insert_or_assign(
        std::tuple{loc.block_id, static_cast<uint32_t>(loc.offset), static_cast<uint32_t>(loc.len)},
        std::move(*partial));
  }
  detail::CoordsIndex& index = chunk_index_[it->second];
  auto& chunks = meta.layout.chunks;
  // For coordinates already present, the entry is rewritten in place and the index stays as it is.
  // Otherwise the entry is appended and the index points at the new last position.
  if (auto found = index.find(std::span<const uint32_t>(coords)); found != index.end()) {
    layout::ChunkEntry& e = chunks[found->second];
    e.block_id = loc.block_id;
    e.offset = static_cast<uint32_t>(loc.offset);
    e.len = static_cast<uint32_t>(loc.len);
    return {};
  }
  chunks.push_back(layout::ChunkEntry{coords, loc.block_id, static_cast<uint32_t>(loc.offset),
                                      static_cast<uint32_t>(loc.len)});
  index.emplace(std::move(coords), chunks.size() - 1);
  return {};
}

const stats::PartialStats* Delta<DeltaMutable>::written_partial(std::string_view name, const layout::ChunkEntry& e,
                                                                const dtype::DType& dtype,
                                                                const std::optional<layout::FillValue>& fill) const {
  auto it = written_partials_.find(name);
  if (it == written_partials_.end()) return nullptr;
  const WrittenPartials& w = it->second;
  // A mismatch gives null rather than statistics computed under another element type or fill.
  if (!(w.dtype == dtype) || !stats::same_fill(w.fill, fill)) return nullptr;
  auto found = w.by_place.find(std::tuple{e.block_id, e.offset, e.len});
  return found == w.by_place.end() ? nullptr : &found->second;
}

Delta<DeltaMutable>::Savepoint Delta<DeltaMutable>::savepoint(std::string_view name) const {
  Savepoint sp;
  sp.name = std::string(name);
  if (const layout::ArrayMeta* m = find_array(name)) {
    sp.had_record = true;
    // entries marks the boundary: positions at or past it were appended after the savepoint and
    // are popped on rollback.
    sp.entries = m->layout.chunks.size();
  }
  return sp;
}

void Delta<DeltaMutable>::note_write(Savepoint& sp, std::span<const uint32_t> coords) const {
  if (!sp.had_record) return;  // the whole record goes on rollback
  auto it = names_.find(std::string_view(sp.name));
  if (it == names_.end()) return;
  const auto& index = chunk_index_[it->second];
  auto found = index.find(coords);
  // Entries appended after the savepoint are dropped whole on rollback.
  if (found == index.end() || found->second >= sp.entries) return;
  // Keeps a copy of the entry as it is before the write. Coordinates written twice in one group
  // are noted twice.
  sp.replaced.emplace_back(found->second, arrays_[it->second].layout.chunks[found->second]);
}

void Delta<DeltaMutable>::rollback(const Savepoint& sp) {
  auto it = names_.find(std::string_view(sp.name));
  if (it == names_.end()) return;
  const size_t pos = it->second;
  if (!sp.had_record) {
    // Made by the undone writes (a copy forward, never over a tombstone).
    names_.erase(it);
    // Erasing shifts every later position down by one, which the loop below mirrors in names_.
    arrays_.erase(arrays_.begin() + static_cast<ptrdiff_t>(pos));
    chunk_index_.erase(chunk_index_.begin() + static_cast<ptrdiff_t>(pos));
    replaced_tombstone_.erase(replaced_tombstone_.begin() + static_cast<ptrdiff_t>(pos));
    for (auto& [key, p] : names_) {
      if (p > pos) --p;
    }
    return;
  }
  auto& chunks = arrays_[pos].layout.chunks;
  detail::CoordsIndex& index = chunk_index_[pos];
  // Pops the appended entries and their index keys. Positions below sp.entries keep their index
  // keys unchanged.
  while (chunks.size() > sp.entries) {
    index.erase(chunks.back().coords);
    chunks.pop_back();
  }
  // Reverse order leaves the oldest note last. If position 2 was noted first with location A and
  // then with B, B is applied and then A, restoring A.
  for (auto r = sp.replaced.rbegin(); r != sp.replaced.rend(); ++r) chunks[r->first] = r->second;
}

error::Result<std::optional<platform::Bytes>> Delta<DeltaMutable>::read_raw_chunk(
    std::string_view name, std::span<const uint32_t> coords) const {
  auto it = names_.find(name);
  if (it == names_.end()) return std::optional<platform::Bytes>();
  const detail::CoordsIndex& index = chunk_index_[it->second];
  auto found = index.find(coords);
  if (found == index.end()) return std::optional<platform::Bytes>();
  const layout::ChunkEntry& e = arrays_[it->second].layout.chunks[found->second];
  TESSRA_TRY(platform::Bytes bytes, allocator_.fetch(allocator::ChunkLocation{e.offset, e.len, e.block_id}));
  return std::optional<platform::Bytes>(std::move(bytes));
}

error::Result<platform::Bytes> Delta<DeltaMutable>::read_entry(std::string_view name, size_t entry) const {
  // Precondition: name is recorded and entry is in range, as find_chunk gives it on the same
  // state.
  const layout::ChunkEntry& e = arrays_[names_.find(name)->second].layout.chunks[entry];
  return allocator_.fetch(allocator::ChunkLocation{e.offset, e.len, e.block_id});
}

const layout::ArrayMeta* Delta<DeltaMutable>::find_array(std::string_view name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &arrays_[it->second];
}

std::vector<layout::ArrayMeta> Delta<DeltaMutable>::take_tombstones() {
  std::vector<layout::ArrayMeta> taken;
  size_t kept = 0;
  for (size_t i = 0; i < arrays_.size(); ++i) {
    // A record that is a deletion is taken with its chunks cleared, and its written partials are
    // dropped. The remaining records are compacted in order.
    if (arrays_[i].deleted) {
      written_partials_.erase(arrays_[i].name);
      taken.push_back(std::move(arrays_[i]));
      taken.back().layout.chunks.clear();
      continue;
    }
    if (kept != i) {
      arrays_[kept] = std::move(arrays_[i]);
      chunk_index_[kept] = std::move(chunk_index_[i]);
      replaced_tombstone_[kept] = std::move(replaced_tombstone_[i]);
    }
    ++kept;
  }
  if (taken.empty()) return taken;
  const auto at = static_cast<ptrdiff_t>(kept);
  arrays_.erase(arrays_.begin() + at, arrays_.end());
  chunk_index_.erase(chunk_index_.begin() + at, chunk_index_.end());
  replaced_tombstone_.erase(replaced_tombstone_.begin() + at, replaced_tombstone_.end());
  // Positions changed during compaction, so names_ is rebuilt from scratch.
  names_.clear();
  for (size_t i = 0; i < arrays_.size(); ++i) names_.emplace(arrays_[i].name, i);
  return taken;
}

std::vector<layout::ArrayMeta> Delta<DeltaMutable>::footer_records() const {
  std::vector<layout::ArrayMeta> records;
  records.reserve(arrays_.size());
  for (size_t i = 0; i < arrays_.size(); ++i) {
    // Copies the records, leaving the delta intact; into_parts moves them out instead.
    if (replaced_tombstone_[i]) records.push_back(*replaced_tombstone_[i]);
    records.push_back(arrays_[i]);
  }
  return records;
}

Delta<DeltaMutable>::Parts Delta<DeltaMutable>::into_parts() && {
  std::vector<layout::ArrayMeta> records;
  records.reserve(arrays_.size());
  for (size_t i = 0; i < arrays_.size(); ++i) {
    // The replaced tombstone goes first; a layer's name index takes the last
    // record of a name, so readers find the new definition.
    if (replaced_tombstone_[i]) records.push_back(std::move(*replaced_tombstone_[i]));
    records.push_back(std::move(arrays_[i]));
  }
  // Leaves the containers empty after their contents are moved into Parts.
  names_.clear();
  chunk_index_.clear();
  replaced_tombstone_.clear();
  written_partials_.clear();
  arrays_.clear();
  return Parts{std::move(records), std::move(allocator_), std::move(attribute_keys_),
               std::move(attribute_values_), id_};
}

}  // namespace tessra::delta
