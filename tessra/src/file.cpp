#include "tessra/src/file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <tuple>
#include <unordered_set>

#include "platform/src/checked.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/pages.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/nd_region.hpp"

namespace tessra::file {

using error::Error;
using error::fail;
using layout::ArrayMeta;
using platform::object_store::ObjectPath;

// ---------------------------------------------------------------- naming ----

namespace {

std::string_view stem_of(std::string_view base) {
  if (base.size() >= 3 && base.substr(base.size() - 3) == ".tq") return base.substr(0, base.size() - 3);
  return base;
}

// An unsigned 32-bit decimal: optional "+", one or more digits, leading zeros allowed.
std::optional<uint32_t> parse_u32(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

Error oom(uint64_t cells) {
  return Error::io(std::make_error_code(std::errc::not_enough_memory),
                   "cannot allocate a region of " + std::to_string(cells) + " cells");
}

}  // namespace

std::string stats_path(std::string_view base) { return std::string(stem_of(base)) + ".stats"; }

std::string sidecar_path(std::string_view base, uint32_t n) {
  return std::string(stem_of(base)) + "." + std::to_string(n) + ".tq";
}

std::optional<uint32_t> sidecar_number(std::string_view base, std::string_view sidecar) {
  if (base.size() < 3 || base.substr(base.size() - 3) != ".tq") return std::nullopt;
  const std::string_view stem = base.substr(0, base.size() - 3);
  if (sidecar.size() < stem.size() + 5 || sidecar.substr(0, stem.size()) != stem || sidecar[stem.size()] != '.' ||
      sidecar.substr(sidecar.size() - 3) != ".tq") {
    return std::nullopt;
  }
  auto n = parse_u32(sidecar.substr(stem.size() + 1, sidecar.size() - stem.size() - 4));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

Result<std::vector<std::pair<uint32_t, std::string>>> discover_sidecars_store(
    const platform::object_store::ObjectStore& store, std::string_view base) {
  if (base.size() < 3 || base.substr(base.size() - 3) != ".tq") {
    return fail(Error::storage("path must end with .tq"));
  }
  ObjectPath prefix;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) {
    auto parsed = ObjectPath::parse(base.substr(0, slash));
    if (!parsed) return fail(storage::storage_error(parsed.error()));
    prefix = std::move(*parsed);
  }
  auto listed = store.list(prefix);
  if (!listed) return fail(storage::storage_error(listed.error()));

  std::vector<std::pair<uint32_t, std::string>> found;
  for (const auto& meta : *listed) {
    const std::string& p = meta.location.as_string();
    if (auto n = sidecar_number(base, p)) found.emplace_back(*n, p);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

Result<void> write_empty_base(const storage::Storage& storage) {
  footer::Footer empty;
  TESSRA_TRY(std::vector<uint8_t> bytes, empty.serialize());
  return storage.write(platform::Bytes(std::move(bytes)));
}

std::shared_ptr<delta::cache::DeltaCache> resolve_cache(const ArrayFileConfig& config) {
  if (config.shared_cache) return config.shared_cache;
  if (config.block_cache_bytes != 0 || config.io_cache_bytes != 0) {
    return delta::cache::DeltaCache::create(config.block_cache_bytes, config.io_cache_bytes);
  }
  return nullptr;
}

// ------------------------------------------------------------- catalogue ----

Result<delta::PendingDelta*> ArrayFile::pending_mut() {
  if (!pending_) {
    TESSRA_TRY(delta::PendingDelta p, delta::PendingDelta::create(codec_, block_size_,
                                                                  static_cast<uint32_t>(layers_.size()), staging_dir()));
    pending_.emplace(std::move(p));
  }
  return &*pending_;
}

std::filesystem::path ArrayFile::staging_dir() const {
  if (!dir_.store) return {};
  auto path = platform::object_store::ObjectPath::parse(dir_.path);
  if (!path) return {};
  return dir_.store->staging_dir(*path).value_or(std::filesystem::path());
}

const ArrayMeta* ArrayFile::resolve_array_meta(std::string_view name) const {
  if (pending_) {
    if (const ArrayMeta* m = pending_->find_array(name)) return m->deleted ? nullptr : m;
  }
  const delta::NameChunks* n = index_.find(name);
  if (!n) return nullptr;
  const ArrayMeta& m = layers_[n->record_layer()].footer().arrays[n->record()];
  return m.deleted ? nullptr : &m;
}

Result<const ArrayMeta*> ArrayFile::get_array(std::string_view name) const {
  const ArrayMeta* m = resolve_array_meta(name);
  if (!m) return fail(Error::array_not_found(std::string(name)));
  return m;
}

template <array::TypedElement T>
Result<void> ArrayFile::define_array(std::string_view name, std::vector<std::string> dim_names,
                                     std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk_shape,
                                     std::optional<layout::FillValue> fill_value) {
  return define_array_dtype(name, array::ArrayElement<T>::dtype(), std::move(dim_names), std::move(shape),
                            std::move(chunk_shape), std::move(fill_value));
}

Result<void> ArrayFile::define_array_dtype(std::string_view name, dtype::DType dtype,
                                           std::vector<std::string> dim_names, std::vector<uint64_t> shape,
                                           std::optional<std::vector<uint64_t>> chunk_shape,
                                           std::optional<layout::FillValue> fill_value) {
  if (resolve_array_meta(name)) return fail(Error::array_already_exists(std::string(name)));

  auto narrow = [](const std::vector<uint64_t>& in, const char* what) -> Result<std::vector<uint32_t>> {
    std::vector<uint32_t> out(in.size());
    for (size_t d = 0; d < in.size(); ++d) {
      if (in[d] > UINT32_MAX) {
        return fail(Error::invalid_footer(std::string(what) + " extent " + std::to_string(in[d]) + " on axis " +
                                          std::to_string(d) + " does not fit 32 bits"));
      }
      out[d] = static_cast<uint32_t>(in[d]);
    }
    return out;
  };
  TESSRA_TRY(std::vector<uint32_t> shape32, narrow(shape, "shape"));
  std::vector<uint32_t> chunk32;
  if (chunk_shape) {
    TESSRA_TRY(chunk32, narrow(*chunk_shape, "chunk"));
    if (chunk32.size() != shape32.size()) {
      return fail(Error::invalid_footer("chunk shape has " + std::to_string(chunk32.size()) +
                                        " axes, the shape has " + std::to_string(shape32.size())));
    }
    for (size_t d = 0; d < chunk32.size(); ++d) {
      if (chunk32[d] == 0 && shape32[d] != 0) {
        return fail(Error::invalid_footer("chunk extent 0 on axis " + std::to_string(d) + " of extent " +
                                          std::to_string(shape32[d])));
      }
    }
  } else {
    chunk32 = shape32;
  }
  if (dim_names.size() != shape32.size()) {
    dim_names.clear();
    for (size_t d = 0; d < shape32.size(); ++d) dim_names.push_back("dim" + std::to_string(d));
  }

  ArrayMeta meta;
  meta.name = std::string(name);
  meta.dtype = std::move(dtype);
  meta.layout.shape = std::move(shape32);
  meta.layout.dim_names = std::move(dim_names);
  meta.layout.chunk_shape = std::move(chunk32);
  meta.fill_value = std::move(fill_value);
  TESSRA_TRY(delta::PendingDelta * p, pending_mut());
  p->upsert_array_meta(std::move(meta));
  return {};
}

Result<void> ArrayFile::delete_array(std::string_view name) {
  const ArrayMeta* current = resolve_array_meta(name);
  if (!current) return fail(Error::array_not_found(std::string(name)));
  ArrayMeta tomb = current->clone();
  TESSRA_TRY(delta::PendingDelta * p, pending_mut());
  tomb.layout.chunks.clear();
  tomb.deleted = true;
  p->upsert_array_meta(std::move(tomb));
  return {};
}

std::vector<MergedArrayMeta> ArrayFile::list_arrays() const {
  std::vector<std::optional<MergedArrayMeta>> slots;
  std::unordered_map<std::string_view, size_t> where;
  auto visit = [&](const ArrayMeta& m) {
    auto it = where.find(m.name);
    if (m.deleted) {
      if (it != where.end()) {
        slots[it->second].reset();
        where.erase(it);
      }
      return;
    }
    MergedArrayMeta merged{m.name, m.dtype, m.layout.shape, m.layout.chunk_shape, m.layout.dim_names, m.fill_value};
    if (it != where.end()) {
      slots[it->second] = std::move(merged);
    } else {
      slots.push_back(std::move(merged));
      where.emplace(m.name, slots.size() - 1);
    }
  };
  for (const auto& layer : layers_) {
    for (const auto& m : layer.footer().arrays) visit(m);
  }
  if (pending_) {
    for (const auto& m : pending_->arrays()) visit(m);
  }
  std::vector<MergedArrayMeta> out;
  out.reserve(where.size());
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

const delta::NameChunks* ArrayFile::layer_chunks(std::string_view name) const {
  if (pending_) {
    const ArrayMeta* m = pending_->find_array(name);
    if (m && (m->deleted || pending_->replaced_tombstone(name))) return nullptr;
  }
  return index_.find(name);
}

std::optional<delta::ChunkRef> ArrayFile::newest_chunk(std::string_view name,
                                                       std::span<const uint32_t> coords) const {
  const delta::NameChunks* n = layer_chunks(name);
  if (!n) return std::nullopt;
  auto slot = n->find(coords);
  if (!slot) return std::nullopt;
  return n->newest(*slot);
}

void ArrayFile::reindex_layers() {
  index_.reset();
  index_.extend(layers_);
}

Result<ChunkedSchema> ArrayFile::get_chunked_schema(std::string_view name) const {
  TESSRA_TRY(const ArrayMeta* current, get_array(name));
  ChunkedSchema schema{current->layout.shape, current->layout.chunk_shape, current->dtype, {}};
  const delta::NameChunks* live = layer_chunks(name);
  if (live) {
    schema.chunks.reserve(live->size());
    for (size_t s = 0; s < live->size(); ++s) {
      const auto c = live->coords(s);
      schema.chunks.emplace_back(c.begin(), c.end());
    }
  }
  const ArrayMeta* m = pending_ ? pending_->find_array(name) : nullptr;
  if (m && !m->deleted) {
    std::unordered_set<std::span<const uint32_t>, delta::detail::CoordsHash, delta::detail::CoordsEq> seen;
    for (const auto& e : m->layout.chunks) {
      if (live && live->find(e.coords)) continue;
      if (seen.insert(e.coords).second) schema.chunks.push_back(e.coords);
    }
  }
  return schema;
}

Result<ArrayFile::ChunkWrite> ArrayFile::start_chunk_write(std::string_view name,
                                                            std::span<const uint32_t> coords) {
  const ArrayMeta* in_pending = pending_ ? pending_->find_array(name) : nullptr;
  const ArrayMeta* current = in_pending;
  if (!in_pending) {
    current = resolve_array_meta(name);
    if (!current) return fail(Error::array_not_found(std::string(name)));
  }
  // A chunk whose coordinates do not have the array's rank could never be read back.
  if (!current->deleted && coords.size() != current->layout.shape.size()) {
    return fail(Error::invalid_footer("chunk coordinates have " + std::to_string(coords.size()) +
                                      " axes, the array has " + std::to_string(current->layout.shape.size())));
  }
  ChunkWrite w{std::nullopt, current->deleted ? std::nullopt : std::optional(current->dtype), current->fill_value};
  if (!in_pending) {
    w.copy = current->clone();
    w.copy->layout.chunks.clear();
  }
  return w;
}

Result<void> ArrayFile::write_chunk_raw(std::string_view name, std::vector<uint32_t> coords,
                                        std::span<const uint8_t> bytes,
                                        std::optional<stats::PartialStats> scanned) {
  TESSRA_TRY(ChunkWrite w, start_chunk_write(name, coords));
  // Scanned now, while the bytes are at hand, so the flush need not read them back.
  std::optional<stats::PartialStats> partial = std::move(scanned);
  if (!partial && w.dtype) partial = stats::compute_chunk_partial(bytes, *w.dtype, w.fill);
  TESSRA_TRY(delta::PendingDelta * p, pending_mut());
  if (w.copy) p->upsert_array_meta(std::move(*w.copy));
  return p->write_raw_chunk(name, std::move(coords), bytes, std::move(partial));
}

Result<void> ArrayFile::write_chunk_filled(std::string_view name, std::vector<uint32_t> coords, size_t len,
                                           const std::function<void(std::span<uint8_t>)>& fill) {
  TESSRA_TRY(ChunkWrite w, start_chunk_write(name, coords));
  TESSRA_TRY(delta::PendingDelta * p, pending_mut());
  if (w.copy) p->upsert_array_meta(std::move(*w.copy));
  return p->write_chunk_with(name, std::move(coords), len,
                             [&](std::span<uint8_t> dst) -> std::optional<stats::PartialStats> {
                               fill(dst);
                               if (!w.dtype) return std::nullopt;
                               return stats::compute_chunk_partial(dst, *w.dtype, w.fill);
                             });
}

const stats::ArrayStats* ArrayFile::array_stats(std::string_view name) const {
  const stats::ArrayStats* s = stats_ ? stats_->find(name) : nullptr;
  if (!s || (s->stamp && s->stamp != record_stamp(name))) return nullptr;
  return s;
}

bool ArrayFile::stats_stale(std::string_view name) const {
  const stats::ArrayStats* s = stats_ ? stats_->find(name) : nullptr;
  return s && s->stamp && s->stamp != record_stamp(name);
}

bool ArrayFile::base_replaced() const {
  if (!dir_.store || layers_.empty()) return false;
  const std::string opened = layers_[0].version();
  if (opened.empty()) return false;
  auto path = ObjectPath::parse(dir_.path);
  if (!path) return false;
  auto now = dir_.store->version_of(*path);
  if (!now) return now.error().is_not_found();
  return *now != opened;
}

bool ArrayFile::pending_replaces(std::string_view name) const {
  if (!pending_) return false;
  const ArrayMeta* m = pending_->find_array(name);
  if (!m) return false;
  if (m->deleted || pending_->replaced_tombstone(name)) return true;
  const delta::NameChunks* n = index_.find(name);
  return !n || layers_[n->record_layer()].footer().arrays[n->record()].deleted;
}

std::optional<uint32_t> ArrayFile::record_stamp(std::string_view name) const {
  const delta::NameChunks* n = index_.find(name);
  if (!n) return std::nullopt;
  const uint32_t layer = n->record_layer();
  return layer == 0 ? layers_[0].footer().delta_id : layer_numbers_[layer];
}

// ------------------------------------------------------------- read path ----

Result<std::optional<platform::Bytes>> ArrayFile::resolve_raw_chunk(std::string_view name,
                                                                    std::span<const uint32_t> coords) const {
  if (pending_) {
    TESSRA_TRY(std::optional<platform::Bytes> bytes, pending_->read_raw_chunk(name, coords));
    if (bytes) return bytes;
  }
  auto ref = newest_chunk(name, coords);
  if (!ref) return std::nullopt;
  TESSRA_TRY(platform::Bytes bytes, layers_[ref->layer].read_entry(ref->record, ref->entry));
  return bytes;
}

namespace {

// Cells of the clipped box of chunk `coords`, over the axes of the chunk shape.
Result<uint64_t> chunk_cell_count(const ArrayMeta& meta, std::span<const uint32_t> coords) {
  const auto& cs = meta.layout.chunk_shape;
  const auto& shape = meta.layout.shape;
  if (shape.size() < cs.size() || coords.size() < cs.size()) {
    return fail(Error::invalid_footer("array " + meta.name + ": chunk shape has " + std::to_string(cs.size()) +
                                      " axes, shape " + std::to_string(shape.size()) + ", coordinates " +
                                      std::to_string(coords.size())));
  }
  uint64_t count = 1;
  for (size_t d = 0; d < cs.size(); ++d) {
    const uint64_t k = cs[d], s = shape[d], ck = uint64_t(coords[d]) * k;
    const uint64_t extent = ck >= s ? 0 : std::min(k, s - ck);
    auto m = platform::checked_mul<uint64_t>(count, extent);
    if (!m) return fail(oom(UINT64_MAX));
    count = *m;
  }
  return count;
}

template <class T>
Result<std::vector<T>> filled_vector(uint64_t count, const T& fill) {
  if (count > std::vector<T>().max_size()) return fail(oom(count));
  try {
    return std::vector<T>(static_cast<size_t>(count), fill);
  } catch (const std::exception&) {
    return fail(oom(count));
  }
}

}  // namespace

template <array::TypedElement T>
Result<std::vector<T>> ArrayFile::read_chunk(std::string_view name, std::span<const uint32_t> coords) const {
  TESSRA_TRY(std::optional<platform::Bytes> bytes, resolve_raw_chunk(name, coords));
  if (bytes) return array::ArrayElement<T>::decode_chunk(bytes->span());
  TESSRA_TRY(const ArrayMeta* meta, get_array(name));
  TESSRA_TRY(uint64_t count, chunk_cell_count(*meta, coords));
  return filled_vector<T>(count, array::fill_element<T>(meta->fill_value));
}

namespace {

// The record must hold elements of T.
template <array::TypedElement T>
Result<void> check_element(const ArrayMeta& meta) {
  const dtype::DType want = array::ArrayElement<T>::dtype();
  if (meta.dtype.tag() != want.tag() || meta.dtype.is_list()) return fail(Error::dtype_mismatch(meta.dtype, want));
  return {};
}

}  // namespace

template <array::TypedElement T>
Result<platform::SharedNdArray<T>> ArrayFile::read_array(std::string_view name, std::vector<uint64_t> start,
                                                         std::vector<uint64_t> shape, std::stop_token stop,
                                                         BlockHold* hold) const {
  if (start.empty() && shape.empty()) return assemble_nd<T>(name, std::nullopt, stop, hold);
  TESSRA_TRY(const ArrayMeta* meta, get_array(name));
  TESSRA_TRY_VOID(check_element<T>(*meta));
  const size_t n = meta->layout.shape.size();
  if (start.size() != n) start.assign(n, 0);
  if (shape.size() != n) shape.assign(meta->layout.shape.begin(), meta->layout.shape.end());
  Region region(n);
  for (size_t d = 0; d < n; ++d) {
    auto end = platform::checked_add<uint64_t>(start[d], shape[d]);
    if (!end) return fail(Error::invalid_footer("offset overflow on axis " + std::to_string(d)));
    region[d] = {start[d], *end};
  }
  return assemble_nd<T>(name, region, stop, hold);
}

namespace {

// The ordering key of a chunk in the chunk schema: where its coordinates first
// appear (the layers as 0 with the index slot, the pending delta as 1 with the
// entry position).
struct Visit {
  size_t layer;
  size_t entry;
  std::vector<uint32_t> coords;
};

// A chunk that meets the region: its place in the visiting order, its box,
// the part of the box inside the region, and where its bytes come from (the
// write buffer, an entry of a layer, or nowhere: the fill).
struct Piece {
  enum class From : uint8_t { Nowhere, Pending, Layer };
  size_t index;
  nd_region::Box box;
  nd_region::Box inter;
  From from = From::Nowhere;
  size_t layer = 0, record = 0, entry = 0;
};

// The bytes of a chunk of `box` (cells in row-major order, `cell` bytes
// each) up to the end of the last cell of `inter`; all of them when that
// does not fit in 64 bits.
uint64_t bytes_through_last_cell(const nd_region::Box& inter, const nd_region::Box& box, uint64_t cell) {
  uint64_t last = 0, stride = 1;
  for (size_t d = box.size(); d-- > 0;) {
    auto step = platform::checked_mul<uint64_t>(inter[d].end - 1 - box[d].start, stride);
    auto sum = step ? platform::checked_add<uint64_t>(last, *step) : std::nullopt;
    auto next = platform::checked_mul<uint64_t>(stride, box[d].end - box[d].start);
    if (!sum || !next) return UINT64_MAX;
    last = *sum;
    stride = *next;
  }
  auto end = platform::checked_add<uint64_t>(last, 1);
  auto bytes = end ? platform::checked_mul<uint64_t>(*end, cell) : std::nullopt;
  return bytes.value_or(UINT64_MAX);
}

// The pieces of one block of one layer, in visiting order. Pieces whose
// entry names a block the layer lacks are alone in a group without a block.
struct BlockGroup {
  const delta::Layer* layer;
  const block::BlockMeta* block;
  uint64_t need = 0;  // bytes of the block up to the last byte wanted
  std::vector<size_t> pieces;
  // Byte offset in the result where the whole decoded block belongs, when its
  // chunks fill the block and one run of the result, in the same order.
  std::optional<uint64_t> direct;
};

// The offset in cells of `inter` inside `outer` (row-major) when the cells of
// `inter` form one run there; none otherwise.
std::optional<uint64_t> run_offset(const nd_region::Box& inter, const nd_region::Box& outer) {
  size_t d = inter.size();
  while (d > 0 && inter[d - 1].start == outer[d - 1].start && inter[d - 1].end == outer[d - 1].end) --d;
  // Axes before the one that is cut (d - 1) must be one cell thick.
  for (size_t k = 0; k + 1 < d; ++k) {
    if (inter[k].end - inter[k].start != 1) return std::nullopt;
  }
  uint64_t offset = 0, stride = 1;
  for (size_t k = inter.size(); k-- > 0;) {
    offset += (inter[k].start - outer[k].start) * stride;
    stride *= outer[k].end - outer[k].start;
  }
  return offset;
}

// The failure of the earliest chunk in visiting order: what a read visiting
// the chunks one by one would have met first.
class FirstFailure {
 public:
  // True when a chunk before `index` failed: `index` needs no work.
  bool before(size_t index) const { return at_.load(std::memory_order_relaxed) < index; }
  void record(size_t index, Error e) {
    std::lock_guard lock(mu_);
    if (index >= at_.load(std::memory_order_relaxed)) return;
    at_.store(index, std::memory_order_relaxed);
    error_.emplace(std::move(e));
  }
  std::optional<Error> take() {
    std::lock_guard lock(mu_);
    return std::move(error_);
  }

 private:
  std::mutex mu_;
  std::atomic<size_t> at_{SIZE_MAX};
  std::optional<Error> error_;
};

}  // namespace

template <array::TypedElement T>
Result<platform::SharedNdArray<T>> ArrayFile::assemble_nd(std::string_view name, const std::optional<Region>& region,
                                                          std::stop_token stop, BlockHold* hold) const {
  TESSRA_TRY(const ArrayMeta* meta, get_array(name));
  TESSRA_TRY_VOID(check_element<T>(*meta));
  const T fill = array::fill_element<T>(meta->fill_value);
  const std::vector<uint64_t> shape(meta->layout.shape.begin(), meta->layout.shape.end());
  const std::vector<uint64_t> chunk(meta->layout.chunk_shape.begin(), meta->layout.chunk_shape.end());
  const size_t r = shape.size();

  nd_region::Box clipped(r);
  if (region && region->size() != r) {
    return fail(Error::invalid_footer("region has " + std::to_string(region->size()) + " axes, the array has " +
                                      std::to_string(r)));
  }
  std::vector<uint64_t> extents(r);
  for (size_t d = 0; d < r; ++d) {
    uint64_t lo = region ? std::min((*region)[d].first, shape[d]) : 0;
    uint64_t hi = region ? std::min((*region)[d].second, shape[d]) : shape[d];
    hi = std::max(hi, lo);
    clipped[d] = {lo, hi};
    extents[d] = hi - lo;
  }
  // Room for the result. Fixed-width cells stay unwritten until the chunks or
  // the fill cover them, each once; others are all given the fill first.
  constexpr bool kFixed = std::is_trivially_copyable_v<T>;
  typename platform::NdArray<T>::Storage cells;
  const auto cell_total = platform::cell_count(extents);
  if (!cell_total || *cell_total > cells.max_size()) return fail(oom(cell_total.value_or(UINT64_MAX)));
  platform::NdArray<T> out;
  if constexpr (kFixed) {
    auto room = platform::NdArray<T>::for_overwrite(extents);
    if (!room) return fail(oom(*cell_total));
    out = std::move(*room);
  } else {
    try {
      cells.reserve(static_cast<size_t>(*cell_total));
    } catch (const std::exception&) {
      return fail(oom(*cell_total));
    }
  }

  // The chunks to visit, in chunk-schema order. When every record involved
  // has plain geometry, only the chunk-grid cells inside the region are looked
  // up (through the chunk index); otherwise the whole schema is walked.
  const delta::NameChunks* live = layer_chunks(name);
  const ArrayMeta* pending_meta = pending_ ? pending_->find_array(name) : nullptr;
  if (pending_meta && pending_meta->deleted) pending_meta = nullptr;
  bool indexed = chunk.size() >= r;
  uint64_t recorded = pending_meta ? pending_meta->layout.chunks.size() : 0;
  for (size_t d = 0; indexed && d < r; ++d) indexed = chunk[d] > 0 || shape[d] == 0;
  if (live) {
    recorded += live->recorded();
    if (!live->all_of_rank(r)) indexed = false;
  }
  std::vector<nd_region::ChunkRange> ranges(r);
  uint64_t grid = 1;
  bool empty_region = false;
  for (size_t d = 0; d < r; ++d) {
    if (clipped[d].start >= clipped[d].end) {
      empty_region = true;
      break;
    }
    if (!indexed) continue;
    const uint64_t k = chunk[d];
    ranges[d] = {static_cast<uint32_t>(clipped[d].start / k),
                 static_cast<uint32_t>((clipped[d].end + k - 1) / k)};
    grid = platform::checked_mul<uint64_t>(grid, ranges[d].hi - ranges[d].lo).value_or(UINT64_MAX);
  }

  std::vector<std::vector<uint32_t>> order;
  if (empty_region && indexed) {
    // Nothing meets an empty region.
  } else if (indexed && grid <= recorded) {
    std::vector<Visit> visits;
    for (auto it = nd_region::iter_nd_coords(ranges); auto c = nd_region::coord_at(it);) {
      std::optional<Visit> v;
      if (live) {
        if (auto s = live->find(*c)) v = Visit{0, *s, {}};
      }
      if (!v && pending_meta) {
        if (auto e = pending_->find_chunk(name, *c)) v = Visit{1, *e, {}};
      }
      if (v) {
        v->coords = std::move(*c);
        visits.push_back(std::move(*v));
      }
    }
    std::sort(visits.begin(), visits.end(),
              [](const Visit& a, const Visit& b) { return std::tie(a.layer, a.entry) < std::tie(b.layer, b.entry); });
    order.reserve(visits.size());
    for (auto& v : visits) order.push_back(std::move(v.coords));
  } else {
    TESSRA_TRY(ChunkedSchema schema, get_chunked_schema(name));
    order = std::move(schema.chunks);
  }

  // The chunks that meet the region and where each is served from, in
  // visiting order; a chunk that fails here ends the list.
  FirstFailure failure;
  std::vector<Piece> pieces;
  for (size_t i = 0; i < order.size(); ++i) {
    if (stop.stop_requested()) {
      failure.record(i, Error::storage("read stopped"));
      break;
    }
    const auto& c = order[i];
    auto box = nd_region::chunk_element_box(r, c, chunk, shape);
    if (!box) {
      failure.record(i, std::move(box).error());
      break;
    }
    nd_region::Box inter = nd_region::intersect_ranges(clipped, *box);
    if (nd_region::box_is_empty(inter)) continue;
    Piece p{i, std::move(*box), std::move(inter)};
    if (auto e = pending_ ? pending_->find_chunk(name, c) : std::nullopt) {
      p.from = Piece::From::Pending;
      p.entry = *e;
    } else {
      if (auto ref = newest_chunk(name, c)) {
        p.from = Piece::From::Layer;
        p.layer = ref->layer;
        p.record = ref->record;
        p.entry = ref->entry;
      }
    }
    pieces.push_back(std::move(p));
  }

  // Layer chunks go by block; the others are served on this thread.
  std::vector<BlockGroup> groups;
  std::vector<size_t> here;
  std::unordered_map<const block::BlockMeta*, size_t> group_of;
  uint64_t block_bytes = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (p.from != Piece::From::Layer) {
      here.push_back(k);
      continue;
    }
    const delta::Layer& layer = layers_[p.layer];
    const block::BlockMeta* b = layer.entry_block(p.record, p.entry);
    size_t g = groups.size();
    if (b && !groups.empty() && groups.back().block == b) {
      g = groups.size() - 1;  // the common case: a block's chunks come together
    } else if (b) {
      auto [it, added] = group_of.try_emplace(b, g);
      g = it->second;
      if (added) block_bytes = platform::checked_add<uint64_t>(block_bytes, b->raw_len).value_or(UINT64_MAX);
    }
    if (g == groups.size()) groups.push_back(BlockGroup{&layer, b, 0, {}, std::nullopt});
    const layout::ChunkEntry& e = layer.footer().arrays[p.record].layout.chunks[p.entry];
    uint64_t used = e.len;
    if constexpr (kFixed) used = std::min(used, bytes_through_last_cell(p.inter, p.box, sizeof(T)));
    groups[g].need = std::max(groups[g].need, uint64_t(e.offset) + used);
    groups[g].pieces.push_back(k);
  }
  // A read of more blocks than half the cache holds decodes them for itself,
  // as does a read with a block hold.
  const bool keep = !hold && (!cache_ || block_bytes <= cache_->block_cache().capacity() / 2);
  // Blocks left out of the cache whose chunks fill them, whole and in the
  // order they have in the result, are decoded straight into the result.
  if (kFixed && (!cache_ || !keep)) {
    for (BlockGroup& g : groups) {
      if (!g.block || g.block->raw_len == 0) continue;
      uint64_t in_block = 0;
      std::optional<uint64_t> first, next;
      for (size_t k : g.pieces) {
        const Piece& p = pieces[k];
        const layout::ChunkEntry& e = g.layer->footer().arrays[p.record].layout.chunks[p.entry];
        bool whole = e.offset == in_block;
        for (size_t d = 0; whole && d < r; ++d) {
          whole = p.inter[d].start == p.box[d].start && p.inter[d].end == p.box[d].end;
        }
        const auto at = whole ? run_offset(p.inter, clipped) : std::nullopt;
        if (!at || (next && *at * sizeof(T) != *next)) {
          first.reset();
          break;
        }
        uint64_t cells = 1;
        for (const auto& range : p.inter) cells *= range.end - range.start;  // inside the result: no wrap
        if (uint64_t(e.len) != cells * sizeof(T)) {
          first.reset();
          break;
        }
        if (!first) first = *at * sizeof(T);
        next = *at * sizeof(T) + e.len;
        in_block += e.len;
      }
      if (first && in_block == g.block->raw_len) g.direct = first;
    }
  }

  // Fixed-width cells whose chunk brings no bytes get the fill, in jobs of
  // about kFillJob bytes. A chunk grid too fine to list has the whole result
  // filled before any chunk is copied, as other elements have.
  auto& pool = platform::ThreadPool::global();
  std::vector<std::vector<nd_region::Box>> fill_jobs;
  bool fill_all = true;
  if constexpr (kFixed) {
    std::vector<std::span<const uint32_t>> covered;
    for (const Piece& p : pieces) {
      if (p.from != Piece::From::Nowhere) covered.push_back(order[p.index]);
    }
    auto gaps = nd_region::uncovered_boxes(clipped, chunk, covered, 4 * uint64_t(pieces.size()) + 4096);
    if (gaps) {
      fill_all = false;
      constexpr uint64_t kFillJob = uint64_t{4} << 20;
      uint64_t job_cells = 0;
      for (auto& b : *gaps) {
        if (fill_jobs.empty() || job_cells >= kFillJob / sizeof(T)) {
          fill_jobs.emplace_back();
          job_cells = 0;
        }
        uint64_t n = 1;
        for (const auto& range : b) n *= range.end - range.start;  // inside the result: no wrap
        job_cells += n;
        fill_jobs.back().push_back(nd_region::offset_ranges(b, clipped));
      }
    }
  }

  // Copies one chunk's bytes into the part of `out` it covers.
  // `len`, when given, is the chunk's length, of which `bytes` may hold only
  // the part up to the last cell wanted.
  auto place = [&](const Piece& p, const platform::Bytes* bytes, std::optional<uint64_t> len = {}) -> Result<void> {
    std::vector<uint64_t> box_ext(r);
    for (size_t d = 0; d < r; ++d) box_ext[d] = p.box[d].end - p.box[d].start;
    const uint64_t cells = platform::cell_count(box_ext).value_or(UINT64_MAX);
    if (!bytes) {
      // Recorded nowhere any more: the cells keep the fill, provided the
      // fill count would shape to the box.
      TESSRA_TRY(uint64_t count, chunk_cell_count(*meta, order[p.index]));
      if (count != cells) {
        return fail(Error::invalid_footer(count < cells ? "ShapeError/OutOfBounds: out of bounds indexing"
                                                        : "ShapeError/IncompatibleShape: incompatible shapes"));
      }
      return {};
    }
    const auto src = nd_region::make_si(nd_region::offset_ranges(p.inter, p.box));
    const auto dst = nd_region::make_si(nd_region::offset_ranges(p.inter, clipped));
    if constexpr (std::is_trivially_copyable_v<T>) {
      const uint64_t n = len.value_or(bytes->size()) / sizeof(T);
      if (n != cells) {
        return fail(Error::invalid_footer(n < cells ? "ShapeError/OutOfBounds: out of bounds indexing"
                                                    : "ShapeError/IncompatibleShape: incompatible shapes"));
      }
      out.assign_region_bytes(dst, bytes->data(), box_ext, src);
    } else {
      TESSRA_TRY(std::vector<T> values, array::ArrayElement<T>::decode_chunk(bytes->span()));
      auto chunk_array = platform::NdArray<T>::from_vec(box_ext, std::move(values));
      if (!chunk_array) return fail(Error::invalid_footer(chunk_array.error()));
      out.assign_region(dst, *chunk_array, src);
    }
    return {};
  };
  // The result, every cell holding the fill; chunks are copied in once it is
  // made (state 1), not at all when it could not be (state 2).
  std::atomic<int> made{0};
  auto make_out = [&] {
    if constexpr (kFixed) {
      if (fill_all) std::fill(out.data().begin(), out.data().end(), fill);
    } else {
      try {
        cells.resize(static_cast<size_t>(*cell_total), fill);
      } catch (const std::exception&) {
        return false;
      }
      out = std::move(*platform::NdArray<T>::from_vec(extents, std::move(cells)));
    }
    return true;
  };
  auto out_made = [&] {
    made.wait(0, std::memory_order_acquire);
    return made.load(std::memory_order_acquire) == 1;
  };
  // Whether piece `index` is still to be served; records a stop.
  auto wanted = [&](size_t index) {
    if (failure.before(index)) return false;
    if (!stop.stop_requested()) return true;
    failure.record(index, Error::storage("read stopped"));
    return false;
  };
  // One block's chunks: the block is decoded (or taken from the cache) once,
  // up to the last byte they need.
  auto serve_group = [&](const BlockGroup& g) {
    std::optional<platform::Bytes> raw;
    bool partial = false;  // a prefix of the block, which is raw_len bytes long
    const size_t lead = pieces[g.pieces.front()].index;
    if (g.direct && !g.layer->block_cached(*g.block) &&
        std::ranges::all_of(g.pieces, [&](size_t k) { return wanted(pieces[k].index); })) {
      auto stored = g.layer->read_stored_block(*g.block);
      if (!stored) return failure.record(lead, std::move(stored).error());
      if (!out_made()) return;
      if constexpr (kFixed) {
        auto* at = reinterpret_cast<uint8_t*>(out.data().data()) + *g.direct;
        // The result's fresh pages are mapped in one call, not faulted in one by one.
        platform::populate_for_write(at, size_t(g.block->raw_len));
        if (codec::decompress_exact_into(g.block->codec, stored->span(), {at, size_t(g.block->raw_len)})) return;
      }
      // Not what the block table says: decoded on its own, it tells how.
      auto decoded = g.layer->decode_stored_block(*g.block, *stored);
      if (!decoded) return failure.record(lead, std::move(decoded).error());
      raw = std::move(*decoded);
    }
    for (size_t k : g.pieces) {
      const Piece& p = pieces[k];
      if (!wanted(p.index)) return;
      const layout::ChunkEntry& e = g.layer->footer().arrays[p.record].layout.chunks[p.entry];
      if (!g.block) return failure.record(p.index, Error::block_out_of_range(e.block_id));
      if (!raw && hold && !g.layer->block_cached(*g.block)) {
        auto held = hold->get(*g.layer, *g.block);
        if (!held) return failure.record(p.index, std::move(held).error());
        raw = std::move(*held);
      }
      if (!raw) {
        auto loaded = g.layer->read_block(*g.block, g.need, keep, &partial);
        if (!loaded) return failure.record(p.index, std::move(loaded).error());
        raw = std::move(*loaded);
      }
      const uint64_t block_len = partial ? g.block->raw_len : raw->size();
      if (uint64_t(e.offset) + uint64_t(e.len) > block_len) {
        return failure.record(p.index, Error::block_out_of_range(e.block_id));
      }
      // Only the cells up to the last one wanted need to be there.
      const platform::Bytes bytes = raw->slice(e.offset, std::min<uint64_t>(e.len, raw->size() - e.offset));
      if (!out_made()) return;
      if (auto placed = place(p, &bytes, e.len); !placed) return failure.record(p.index, std::move(placed).error());
    }
  };
  auto fill_gaps = [&](const std::vector<nd_region::Box>& job) {
    if (!out_made()) return;
    for (const auto& b : job) out.fill_region(nd_region::make_si(b), fill);
  };
  auto serve_here = [&] {
    for (size_t k : here) {
      const Piece& p = pieces[k];
      if (!wanted(p.index)) return;
      std::optional<platform::Bytes> bytes;
      if (p.from == Piece::From::Pending) {
        auto fetched = pending_->read_entry(name, p.entry);
        if (!fetched) return failure.record(p.index, std::move(fetched).error());
        bytes = std::move(*fetched);
      }
      if (auto placed = place(p, bytes ? &*bytes : nullptr); !placed) {
        return failure.record(p.index, std::move(placed).error());
      }
    }
  };

  // Blocks and fill jobs are served side by side on the pool while this
  // thread makes the result; their cells wait for it before they are
  // written. A task no worker has started yet runs on this thread when
  // joined: the caller holds the file's lock, for which every worker may be
  // queued.
  if (groups.size() + fill_jobs.size() >= 2 && pool.size() >= 2 && !pool.on_worker_thread() && !hold) {
    std::exception_ptr thrown;
    std::mutex thrown_mu;
    std::vector<platform::JoinHandle<void>> tasks;
    // Leaving early (a spawn that threw), the tasks learn that no result comes.
    struct WaitAll {
      std::vector<platform::JoinHandle<void>>& tasks;
      std::atomic<int>& made;
      ~WaitAll() {
        int pending = 0;
        if (made.compare_exchange_strong(pending, 2)) made.notify_all();
        for (auto& t : tasks) t.wait();
      }
    } wait_all{tasks, made};
    auto guarded = [&](auto&& work) {
      try {
        work();
      } catch (...) {
        std::lock_guard lock(thrown_mu);
        if (!thrown) thrown = std::current_exception();
      }
    };
    tasks.reserve(groups.size() + fill_jobs.size());
    for (const BlockGroup& g : groups) {
      tasks.push_back(pool.spawn([&, group = &g] { guarded([&] { serve_group(*group); }); }));
    }
    for (const auto& job : fill_jobs) {
      tasks.push_back(pool.spawn([&, job = &job] { guarded([&] { fill_gaps(*job); }); }));
    }
    made.store(make_out() ? 1 : 2, std::memory_order_release);
    made.notify_all();
    if (made.load() == 1) serve_here();
    for (auto& t : tasks) t.wait();
    if (thrown) std::rethrow_exception(thrown);
  } else {
    made.store(make_out() ? 1 : 2);
    if (made.load() == 1) {
      for (const auto& job : fill_jobs) fill_gaps(job);
      for (const BlockGroup& g : groups) serve_group(g);
      serve_here();
    }
  }
  if (made.load() != 1) return fail(oom(*cell_total));
  if (auto e = failure.take()) return fail(std::move(*e));
  try {
    // Built as a non-const object, so that its only holder may move it out.
    return std::make_shared<platform::NdArray<T>>(std::move(out));
  } catch (const std::bad_alloc&) {
    return fail(oom(1));
  }
}

#define TESSRA_FILE_INSTANTIATE(T)                                                                            \
  template Result<void> ArrayFile::define_array<T>(std::string_view, std::vector<std::string>,               \
                                                   std::vector<uint64_t>, std::optional<std::vector<uint64_t>>, \
                                                   std::optional<layout::FillValue>);                         \
  template Result<std::vector<T>> ArrayFile::read_chunk<T>(std::string_view, std::span<const uint32_t>) const; \
  template Result<platform::SharedNdArray<T>> ArrayFile::read_array<T>(std::string_view, std::vector<uint64_t>, \
                                                                      std::vector<uint64_t>, std::stop_token,      \
                                                                      BlockHold*) const;                           \
  template Result<platform::SharedNdArray<T>> ArrayFile::assemble_nd<T>(                                     \
      std::string_view, const std::optional<Region>&, std::stop_token, BlockHold*) const;

TESSRA_FOR_EACH_TYPED_ELEMENT(TESSRA_FILE_INSTANTIATE)

#undef TESSRA_FILE_INSTANTIATE

}  // namespace tessra::file
