/*
 * Does geometry on N-dimensional boxes of half-open ranges. It maps element ranges to chunk index
 * ranges, enumerates chunk coordinates, finds a chunk's element box, intersects and shifts boxes,
 * and lists the parts of a region that no given chunk covers. Arithmetic saturates instead of
 * wrapping, so oversized inputs clamp to the type's maximum rather than producing small wrong
 * values. Functions that take n reject any list shorter than n with an invalid_footer error. Most
 * others quietly work on the shortest rank among their inputs.
 */
#include "tessra/src/nd_region.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/src/checked.hpp"

namespace tessra::nd_region {

using error::Error;
using error::Result;
using error::fail;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A sum or product that overflows becomes the uint64_t maximum; sat_sub floors at 0 instead of
// wrapping.
uint64_t sat_add(uint64_t a, uint64_t b) { return platform::checked_add(a, b).value_or(kMax); }
uint64_t sat_mul(uint64_t a, uint64_t b) { return platform::checked_mul(a, b).value_or(kMax); }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint32_t to_u32_sat(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

// Rounds up, so ceil_div(10, 4) is 3; callers must pass k > 0.
uint64_t ceil_div(uint64_t a, uint64_t k) { return a / k + (a % k != 0 ? 1 : 0); }

// Lists longer than n are accepted; only a short one yields an error naming the list, its length
// and n.
std::optional<Error> short_list(const char* what, size_t len, size_t n) {
  if (len >= n) return std::nullopt;
  return Error::invalid_footer(std::string(what) + " has " + std::to_string(len) +
                               " entries, fewer than the " + std::to_string(n) + " axes");
}

}  // namespace

bool box_is_empty(const Box& box) {
  // A zero-rank box has no empty axis and so is not reported as empty.
  return std::any_of(box.begin(), box.end(), [](const Range& r) { return r.empty(); });
}

std::vector<uint64_t> sum_coords(std::span<const uint64_t> start, std::span<const uint64_t> extents) {
  const size_t n = std::min(start.size(), extents.size());
  std::vector<uint64_t> end(n);
  for (size_t d = 0; d < n; ++d) end[d] = sat_add(start[d], extents[d]);
  return end;
}

Result<std::vector<ChunkRange>> chunk_index_ranges(size_t n, std::span<const uint64_t> start,
                                                   std::span<const uint64_t> chunk_shape,
                                                   std::span<const uint64_t> end,
                                                   std::span<const uint64_t> shape) {
  // All four lists are checked before any indexing, and the first short one in this order is the
  // one reported.
  for (auto e : {short_list("start", start.size(), n), short_list("chunk shape", chunk_shape.size(), n),
                 short_list("end", end.size(), n), short_list("array shape", shape.size(), n)}) {
    if (e) return fail(std::move(*e));
  }
  std::vector<ChunkRange> out(n);
  for (size_t d = 0; d < n; ++d) {
    const uint64_t k = chunk_shape[d];
    // This check comes before the divisions below, which would otherwise divide by zero.
    if (k == 0) {
      return fail(Error::invalid_footer("chunk shape has extent 0 on axis " + std::to_string(d)));
    }
    out[d].lo = to_u32_sat(start[d] / k);
    // hi is exclusive and capped at the array's chunk count. For example, start 5, end 13, chunk 4
    // and shape 10 give lo 1 and hi min(4, 3) = 3, which means chunks 1 and 2.
    out[d].hi = to_u32_sat(std::min(ceil_div(end[d], k), ceil_div(shape[d], k)));
  }
  return out;
}

NdCoordIter::NdCoordIter(std::span<const ChunkRange> ranges) : lo_(ranges.size()), extent_(ranges.size()) {
  for (size_t d = 0; d < ranges.size(); ++d) {
    lo_[d] = ranges[d].lo;
    // A range whose hi lies below its lo counts as empty.
    extent_[d] = ranges[d].hi > ranges[d].lo ? ranges[d].hi - ranges[d].lo : 0;
    // Any empty axis makes total_ zero, so next() yields nothing; a product too large saturates.
    total_ = sat_mul(total_, extent_[d]);
  }
}

std::optional<std::vector<uint32_t>> NdCoordIter::next() {
  if (index_ >= total_) return std::nullopt;
  uint64_t k = index_++;
  const size_t n = extent_.size();
  std::vector<uint32_t> coord(n);
  // Decodes the flat index row-major, last axis fastest: for ranges [1,3) and [0,2) the order is
  // [1,0], [1,1], [2,0], [2,1]. Every extent is nonzero whenever index_ < total_, so the modulo is
  // defined.
  for (size_t d = n; d-- > 0;) {
    coord[d] = lo_[d] + static_cast<uint32_t>(k % extent_[d]);
    k /= extent_[d];
  }
  return coord;
}

NdCoordIter iter_nd_coords(std::span<const ChunkRange> ranges) { return NdCoordIter(ranges); }

std::optional<std::vector<uint32_t>> coord_at(NdCoordIter& it) { return it.next(); }

Result<Box> chunk_element_box(size_t n, std::span<const uint32_t> coord,
                              std::span<const uint64_t> chunk_shape, std::span<const uint64_t> shape) {
  for (auto e : {short_list("chunk coordinate", coord.size(), n),
                 short_list("chunk shape", chunk_shape.size(), n),
                 short_list("array shape", shape.size(), n)}) {
    if (e) return fail(std::move(*e));
  }
  Box box(n);
  for (size_t d = 0; d < n; ++d) {
    // Coordinate 2 with chunk 4 and shape 10 gives [8, 10). A coordinate past the last chunk
    // yields an end below its start, as coordinate 3 gives [12, 10).
    const uint64_t first = sat_mul(coord[d], chunk_shape[d]);
    box[d] = Range{first, std::min(sat_add(first, chunk_shape[d]), shape[d])};
  }
  return box;
}

Box intersect_ranges(const Box& a, const Box& b) {
  const size_t n = std::min(a.size(), b.size());
  Box out(n);
  for (size_t d = 0; d < n; ++d) {
    // Disjoint inputs give an end at or below the start on that axis.
    out[d] = Range{std::max(a[d].start, b[d].start), std::min(a[d].end, b[d].end)};
  }
  return out;
}

Box intersect_box(std::span<const uint64_t> start, const Box& box, std::span<const uint64_t> end) {
  const size_t n = std::min({start.size(), box.size(), end.size()});
  Box out(n);
  for (size_t d = 0; d < n; ++d) {
    out[d] = Range{std::max(box[d].start, start[d]), std::min(box[d].end, end[d])};
  }
  return out;
}

Box offset_ranges(const Box& box, const Box& reference) {
  const size_t n = std::min(box.size(), reference.size());
  Box out(n);
  for (size_t d = 0; d < n; ++d) {
    const uint64_t o = reference[d].start;
    // Shifts the box into reference's frame; any part before reference's start clamps to 0.
    out[d] = Range{sat_sub(box[d].start, o), sat_sub(box[d].end, o)};
  }
  return out;
}

Box local_ranges(const Box& box, std::span<const uint64_t> origin) {
  const size_t n = std::min(box.size(), origin.size());
  Box out(n);
  for (size_t d = 0; d < n; ++d) {
    out[d] = Range{sat_sub(box[d].start, origin[d]), sat_sub(box[d].end, origin[d])};
  }
  return out;
}

std::optional<std::vector<Box>> uncovered_boxes(const Box& region, std::span<const uint64_t> chunk,
                                                std::span<const std::span<const uint32_t>> covered,
                                                uint64_t max_cells) {
  const size_t n = region.size();
  // nullopt means the grid could not be built: the chunk list is too short, a chunk extent is
  // zero, or there are more grid cells than max_cells.
  if (chunk.size() < n) return std::nullopt;
  std::vector<uint64_t> lo(n), count(n);
  uint64_t cells = 1;
  for (size_t d = 0; d < n; ++d) {
    if (chunk[d] == 0) return std::nullopt;
    // A region that is empty on any axis has nothing uncovered.
    if (region[d].start >= region[d].end) return std::vector<Box>{};
    lo[d] = region[d].start / chunk[d];
    // Counts the grid cells the region touches on this axis: region [5, 13) with chunk 4 gives lo
    // 1 and count 3, which are cells 1, 2 and 3.
    count[d] = (region[d].end - 1) / chunk[d] + 1 - lo[d];
    cells = sat_mul(cells, count[d]);
    // Checked per axis, so the hit bitmap below never holds more than max_cells entries.
    if (cells > max_cells) return std::nullopt;
  }
  // Row-major index of each covered grid cell inside the region.
  std::vector<bool> hit(static_cast<size_t>(cells), false);
  for (std::span<const uint32_t> c : covered) {
    // Covered coordinates of lower rank, or outside the region's grid, are ignored.
    if (c.size() < n) continue;
    uint64_t at = 0;
    bool inside = true;
    for (size_t d = 0; d < n && inside; ++d) {
      inside = c[d] >= lo[d] && c[d] - lo[d] < count[d];
      at = at * count[d] + (c[d] - lo[d]);
    }
    if (inside) hit[static_cast<size_t>(at)] = true;
  }
  std::vector<Box> out;
  std::vector<uint64_t> g(n, 0);
  // g is the grid offset of cell at. It advances like an odometer with the last axis fastest,
  // matching the row-major index computed above.
  for (uint64_t at = 0; at < cells; ++at) {
    if (!hit[static_cast<size_t>(at)]) {
      Box b(n);
      for (size_t d = 0; d < n; ++d) {
        const uint64_t first = (lo[d] + g[d]) * chunk[d];  // below region.end: no wrap
        // Each box is its cell clipped to the region: with region [5, 13) and chunk 4, cell 1
        // gives [5, 8) and cell 3 gives [12, 13).
        b[d] = Range{std::max(first, region[d].start), first + std::min(chunk[d], region[d].end - first)};
      }
      out.push_back(std::move(b));
    }
    for (size_t d = n; d-- > 0;) {
      if (++g[d] < count[d]) break;
      g[d] = 0;
    }
  }
  return out;
}

std::vector<SliceSpec> make_si(const Box& box) {
  std::vector<SliceSpec> out(box.size());
  // Every slice covers its range with step 1.
  for (size_t d = 0; d < box.size(); ++d) out[d] = SliceSpec{box[d].start, box[d].end, 1};
  return out;
}

}  // namespace tessra::nd_region
