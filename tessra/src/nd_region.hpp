// Integer geometry of regions, chunk boxes and the chunk grid.
//
// On an axis of extent s and chunk extent k, chunk c covers [c*k, min(c*k + k, s)).
// All position arithmetic is unsigned 64-bit and never wraps: products and sums
// saturate, differences stop at 0. Layouts are row-major (last axis fastest).
// Operations that cannot fail work on the axes that all their arguments have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/src/ndarray.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/error.hpp"

namespace tessra::file {
class ArrayFile;
}

namespace tessra::nd_region {

// Half-open range of positions [start, end); empty when start >= end.
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;

  bool empty() const { return start >= end; }
  friend bool operator==(const Range&, const Range&) = default;
};

// One range per axis, axis 0 first.
using Box = std::vector<Range>;

// Half-open range of chunk indices [lo, hi) along one axis.
struct ChunkRange {
  uint32_t lo = 0;
  uint32_t hi = 0;

  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// A per-axis slice: positions start to end (exclusive), step 1.
// The n-dimensional array library's per-axis slice.
using SliceSpec = platform::SliceSpec;

// True when some axis of the box is empty (a zero-axis box is not empty).
bool box_is_empty(const Box& box);

// end[d] = start[d] + extent[d] (saturating), over the axes both lists have.
std::vector<uint64_t> sum_coords(std::span<const uint64_t> start, std::span<const uint64_t> extents);

// Chunk indices touched on each of the first n axes:
// [start / k, min(ceil(end / k), ceil(s / k))). Fails with InvalidFooter when a
// list holds fewer than n entries or a chunk extent is 0.
error::Result<std::vector<ChunkRange>> chunk_index_ranges(size_t n, std::span<const uint64_t> start,
                                                          std::span<const uint64_t> chunk_shape,
                                                          std::span<const uint64_t> end,
                                                          std::span<const uint64_t> shape);

// Iterator over every chunk coordinate of a box of chunk-index ranges, last
// axis fastest. A zero-axis box yields one empty coordinate; a box with an empty
// axis yields nothing.
class NdCoordIter {
 public:
  explicit NdCoordIter(std::span<const ChunkRange> ranges);

  // The next coordinate, or nothing at the end.
  std::optional<std::vector<uint32_t>> next();
  // Number of coordinates in total (saturated at 2^64 - 1).
  uint64_t total() const { return total_; }

 private:
  std::vector<uint32_t> lo_;
  std::vector<uint32_t> extent_;
  uint64_t index_ = 0;
  uint64_t total_ = 1;
};

NdCoordIter iter_nd_coords(std::span<const ChunkRange> ranges);
// One step of the iterator.
std::optional<std::vector<uint32_t>> coord_at(NdCoordIter& it);

// The element box of chunk `coord` on the first n axes:
// [c*k, min(c*k + k, s)). Fails with InvalidFooter when a list holds fewer
// than n entries.
error::Result<Box> chunk_element_box(size_t n, std::span<const uint32_t> coord,
                                     std::span<const uint64_t> chunk_shape,
                                     std::span<const uint64_t> shape);

// Overlap of two boxes: [max of starts, min of ends) per axis.
Box intersect_ranges(const Box& a, const Box& b);
// Overlap of the region [start, end) with a box.
Box intersect_box(std::span<const uint64_t> start, const Box& box, std::span<const uint64_t> end);
// The box translated to the origin at the reference box's starts.
Box offset_ranges(const Box& box, const Box& reference);
// The box translated to the origin at `origin`.
Box local_ranges(const Box& box, std::span<const uint64_t> origin);

// The chunk boxes of the grid of chunk shape `chunk` (one extent > 0 per axis
// of `region`) that meet `region` and whose coordinate is none of `covered`,
// clipped to `region`, in row-major grid order. Nothing when the grid over
// `region` has more than `max_cells` cells.
std::optional<std::vector<Box>> uncovered_boxes(const Box& region, std::span<const uint64_t> chunk,
                                                std::span<const std::span<const uint32_t>> covered,
                                                uint64_t max_cells);

// One step-1 slice per axis of the box.
std::vector<SliceSpec> make_si(const Box& box);

// Writes `data` at `offset` into the array `name` of `file`: checks element
// type, rank and bounds, encodes every chunk the region touches (partially
// covered ones merged with their stored contents or fill), then stores them
// in the pending delta in row-major chunk order. Nothing is stored when a
// failure comes before the first chunk write. Defined in file_write.cpp.
template <array::TypedElement T>
error::Result<void> write_nd(file::ArrayFile& file, std::string_view name, std::span<const uint64_t> offset,
                             const platform::NdView<T>& data);

}  // namespace tessra::nd_region
