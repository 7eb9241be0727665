// Region writes: a block of caller data split along the chunk grid, every
// touched chunk encoded whole (partially covered ones merged with their stored
// contents or fill) and stored in the pending delta in row-major order; all or
// nothing.
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/src/cell_storage.hpp"
#include "platform/src/checked.hpp"
#include "platform/src/concurrency.hpp"
#include "tessra/src/file.hpp"
#include "tessra/src/nd_region.hpp"

namespace tessra::nd_region {

using error::Error;
using error::Result;
using error::fail;

// Fixed-width payloads are the elements' in-memory bytes.
static_assert(std::endian::native == std::endian::little);

namespace {

// An encoded chunk waiting to be stored: a partly covered one, or one of
// text cells.
using Payload = platform::FixedCells<uint8_t>;

// Payload length of `count` elements of T when only the count is known, so
// that a chunk that could never be recorded is refused before its cells are
// allocated. Strings hold at least one 4-byte offset each.
template <class T>
Result<uint64_t> min_payload_len(uint64_t count) {
  if constexpr (std::is_trivially_copyable_v<T>) {
    return array::fixed_chunk_len(count, sizeof(T));
  } else {
    return array::text_chunk_len(count, 0);
  }
}

// The payload of the fully covered chunk of text cells whose cells are `src`
// of the data (fixed-width cells are gathered straight into the write buffer).
template <class T>
Result<Payload> encode_covered(const platform::NdView<T>& data, std::span<const SliceSpec> src, uint64_t count) {
  TESSRA_TRY_VOID(min_payload_len<T>(count));
  try {
    std::vector<T> cells;
    cells.reserve(static_cast<size_t>(count));
    data.gather_region(src, cells);
    TESSRA_TRY(std::vector<uint8_t> bytes, array::ArrayElement<T>::encode_chunk(cells));
    return Payload(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return fail(array::out_of_memory());
  } catch (const std::length_error&) {
    return fail(array::out_of_memory());
  }
}

// The payload of a partially covered chunk: its current cells with the
// overlap replaced by the data's cells.
template <class T>
Result<Payload> encode_merged(const file::ArrayFile& file, std::string_view name, std::span<const uint32_t> coords,
                              const Box& box, const Box& overlap, const platform::NdView<T>& data,
                              std::span<const SliceSpec> src, uint64_t count) {
  TESSRA_TRY_VOID(min_payload_len<T>(count));
  TESSRA_TRY(std::vector<T> cells, file.read_chunk<T>(name, coords));
  std::vector<uint64_t> box_ext(box.size());
  for (size_t d = 0; d < box.size(); ++d) box_ext[d] = box[d].end - box[d].start;
  auto chunk = platform::NdArray<T>::from_vec(std::move(box_ext), std::move(cells));
  if (!chunk) return fail(Error::invalid_footer(chunk.error()));
  try {
    chunk->assign_region(make_si(offset_ranges(overlap, box)), data, src);
    TESSRA_TRY(std::vector<uint8_t> bytes, array::ArrayElement<T>::encode_chunk(chunk->data()));
    return Payload(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return fail(array::out_of_memory());
  }
}

// Undoes the chunk writes of one region write unless `finish` succeeds: the
// pending delta's record of the array is restored, and a pending delta or a
// record that the write created goes again.
class WriteUndo {
 public:
  WriteUndo(file::ArrayFile& file, std::string_view name) : file_(file), had_pending_(file.pending().has_value()) {
    if (had_pending_) {
      sp_ = file.pending()->savepoint(name);
      first_block_ = file.pending()->allocator().current_block();
    }
  }
  WriteUndo(const WriteUndo&) = delete;
  WriteUndo& operator=(const WriteUndo&) = delete;
  ~WriteUndo() {
    if (done_ || !stored_) return;
    if (!had_pending_) {
      file_.discard_pending();
    } else if (file_.pending()) {
      auto p = file_.pending_mut();
      if (p) (*p)->rollback(sp_);
    }
  }

  // Called before the chunk at `coords` is stored.
  Result<void> note(std::span<const uint32_t> coords) {
    stored_ = true;
    try {
      if (had_pending_ && file_.pending()) file_.pending()->note_write(sp_, coords);
    } catch (const std::bad_alloc&) {
      return fail(array::out_of_memory());
    }
    return {};
  }

  // Writes the blocks this write closed (and, as blocks go in order, any
  // left unwritten before them); on success the writes stay. A write that
  // closed no block leaves older unwritten blocks to later writes.
  Result<void> finish() {
    if (stored_ && file_.pending() && file_.pending()->allocator().current_block() != first_block_) {
      TESSRA_TRY(delta::PendingDelta * p, file_.pending_mut());
      TESSRA_TRY_VOID(p->drain_blocks());
    }
    done_ = true;
    return {};
  }

 private:
  file::ArrayFile& file_;
  const bool had_pending_;
  delta::PendingDelta::Savepoint sp_;
  uint32_t first_block_ = 0;  // the open block when the write began
  bool stored_ = false;
  bool done_ = false;
};

// An encoded chunk waiting to be stored while the pool computes its
// statistics. The task touches only this object's payload and copies, and
// takes no lock: it may be joined under the caller's locks (a task no worker
// has started runs on the joining thread).
class ScannedChunk {
 public:
  ScannedChunk(std::vector<uint32_t> coords, Payload payload, dtype::DType dtype,
               std::optional<layout::FillValue> fill)
      : coords_(std::move(coords)), payload_(std::move(payload)), dtype_(std::move(dtype)), fill_(std::move(fill)) {
    auto& pool = platform::ThreadPool::global();
    if (pool.size() < 2 || pool.on_worker_thread()) return;  // scanned when stored
    scan_ = pool.spawn([this]() -> std::optional<stats::PartialStats> {
      try {
        return stats::compute_chunk_partial(payload_, dtype_, fill_);
      } catch (...) {
        return std::nullopt;  // scanned again when stored
      }
    });
  }
  ScannedChunk(const ScannedChunk&) = delete;
  ScannedChunk& operator=(const ScannedChunk&) = delete;
  ~ScannedChunk() {
    if (scan_.valid()) scan_.wait();
  }

  Result<void> store(file::ArrayFile& file, std::string_view name, WriteUndo& undo) {
    std::optional<stats::PartialStats> partial;
    if (scan_.valid()) partial = scan_.join();
    TESSRA_TRY_VOID(undo.note(coords_));
    return file.write_chunk_raw(name, std::move(coords_), payload_, std::move(partial));
  }

 private:
  std::vector<uint32_t> coords_;
  Payload payload_;
  dtype::DType dtype_;
  std::optional<layout::FillValue> fill_;
  platform::JoinHandle<std::optional<stats::PartialStats>> scan_;
};

}  // namespace

template <array::TypedElement T>
Result<void> write_nd(file::ArrayFile& file, std::string_view name, std::span<const uint64_t> offset,
                      const platform::NdView<T>& data) {
  using Elem = array::ArrayElement<T>;

  // The current record decides shape, chunk shape and element type (the
  // chunk list of the chunk schema is not needed here).
  std::vector<uint64_t> shape, chunk;
  std::optional<dtype::DType> dtype;
  std::optional<layout::FillValue> fill;
  {
    TESSRA_TRY(const layout::ArrayMeta* meta, file.get_array(name));
    if (meta->dtype.tag() != Elem::tag) return fail(Error::dtype_mismatch(meta->dtype, Elem::dtype()));
    shape.assign(meta->layout.shape.begin(), meta->layout.shape.end());
    chunk.assign(meta->layout.chunk_shape.begin(), meta->layout.chunk_shape.end());
    dtype = meta->dtype;
    fill = meta->fill_value;
  }
  const size_t ndim = shape.size();
  if (offset.size() != ndim || data.ndim() != ndim) {
    return fail(Error::invalid_footer("'" + std::string(name) + "' has " + std::to_string(ndim) +
                                      " dimensions but offset has " + std::to_string(offset.size()) +
                                      " and data has " + std::to_string(data.ndim())));
  }
  bool empty = false;
  for (size_t d = 0; d < ndim; ++d) {
    auto end = platform::checked_add<uint64_t>(offset[d], data.shape[d]);
    if (!end) return fail(Error::invalid_footer("offset overflow on axis " + std::to_string(d)));
    if (*end > shape[d]) {
      return fail(Error::invalid_footer("write region [" + std::to_string(offset[d]) + ", " + std::to_string(*end) +
                                        ") exceeds array size " + std::to_string(shape[d]) + " on axis " +
                                        std::to_string(d)));
    }
    empty = empty || data.shape[d] == 0;
  }
  // A chunk shape without an entry per axis cannot cut the region.
  if (chunk.size() < ndim) {
    return fail(Error::invalid_footer("'" + std::string(name) + "' has a chunk shape of " +
                                      std::to_string(chunk.size()) + " axes for " + std::to_string(ndim) +
                                      " dimensions"));
  }
  // An empty region records no chunk.
  if (empty) return {};
  for (size_t d = 0; d < ndim; ++d) {
    if (chunk[d] == 0) {
      return fail(Error::invalid_footer("'" + std::string(name) + "' has chunk extent 0 on axis " +
                                        std::to_string(d)));
    }
  }

  const std::vector<uint64_t> end = sum_coords(offset, data.shape);
  TESSRA_TRY(std::vector<ChunkRange> ranges, chunk_index_ranges(ndim, offset, chunk, end, shape));

  // A covered chunk of fixed-width cells is gathered into the write buffer
  // and scanned there. Other chunks are encoded and stored one at a time,
  // each stored once the next is encoded while the pool computes its
  // statistics, so a write holds two payloads beside the write buffer. A
  // failure anywhere undoes the chunks stored.
  WriteUndo undo(file, name);
  std::optional<ScannedChunk> staged;
  for (auto it = iter_nd_coords(ranges); auto c = coord_at(it);) {
    TESSRA_TRY(Box box, chunk_element_box(ndim, *c, chunk, shape));
    Box overlap = intersect_box(offset, box, end);
    if (box_is_empty(overlap)) continue;
    const std::vector<SliceSpec> src = make_si(local_ranges(overlap, offset));
    uint64_t count = 1;
    for (const Range& r : box) count = platform::checked_mul<uint64_t>(count, r.end - r.start).value_or(UINT64_MAX);
    Payload payload;
    if (overlap != box) {
      TESSRA_TRY(payload, encode_merged(file, name, *c, box, overlap, data, src, count));
    } else if constexpr (std::is_trivially_copyable_v<T>) {
      // Gathered once, straight into the write buffer, and scanned there.
      if (staged) TESSRA_TRY_VOID(staged->store(file, name, undo));
      staged.reset();
      TESSRA_TRY(uint64_t len, min_payload_len<T>(count));
      if (len > SIZE_MAX) return fail(array::out_of_memory());
      TESSRA_TRY_VOID(undo.note(*c));
      try {
        const auto gather = [&](std::span<uint8_t> dst) { data.gather_region_bytes(src, dst.data()); };
        TESSRA_TRY_VOID(file.write_chunk_filled(name, std::move(*c), static_cast<size_t>(len), gather));
      } catch (const std::bad_alloc&) {
        return fail(array::out_of_memory());
      }
      continue;
    } else {
      TESSRA_TRY(payload, encode_covered(data, src, count));
    }
    if (staged) TESSRA_TRY_VOID(staged->store(file, name, undo));
    staged.reset();
    staged.emplace(std::move(*c), std::move(payload), *dtype, fill);
  }
  if (staged) TESSRA_TRY_VOID(staged->store(file, name, undo));
  staged.reset();
  // The blocks this write filled are written before it succeeds, so that
  // their failure is this write's.
  TESSRA_TRY_VOID(undo.finish());
  return {};
}

}  // namespace tessra::nd_region

namespace tessra::file {

template <array::TypedElement T>
Result<void> ArrayFile::write_array(std::string_view name, std::vector<uint64_t> offset,
                                    const platform::NdView<T>& data) {
  return nd_region::write_nd<T>(*this, name, offset, data);
}

}  // namespace tessra::file

namespace tessra {

#define TESSRA_FILE_WRITE_INSTANTIATE(T)                                                                      \
  template error::Result<void> nd_region::write_nd<T>(file::ArrayFile&, std::string_view,                    \
                                                      std::span<const uint64_t>, const platform::NdView<T>&); \
  template error::Result<void> file::ArrayFile::write_array<T>(std::string_view, std::vector<uint64_t>,      \
                                                               const platform::NdView<T>&);

TESSRA_FOR_EACH_TYPED_ELEMENT(TESSRA_FILE_WRITE_INSTANTIATE)

#undef TESSRA_FILE_WRITE_INSTANTIATE

}  // namespace tessra
