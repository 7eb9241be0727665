/*
 * Tests the n-dimensional chunk-grid helpers. chunk_element_box turns a chunk coordinate into the
 * half-open element box it covers, clipped to the array shape; chunk_index_ranges turns an element
 * region into per-axis chunk-index ranges. iter_nd_coords and coord_at walk those ranges in
 * row-major order, and the intersect, offset and local helpers translate overlaps into chunk and
 * input positions. Table cases cover clipping, empty and zero-axis boxes and u64 saturation.
 * RegionCover chains the helpers as a write path would and checks that every region cell lands in
 * exactly one chunk.
 */
#include "tessra/src/nd_region.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using tessra::error::Error;
using namespace tessra::nd_region;

namespace {

using U64s = std::vector<uint64_t>;
using U32s = std::vector<uint32_t>;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// ---- chunk_element_box ----

struct BoxCase {
  const char* name;
  U32s coord;
  U64s chunk;
  U64s shape;
  // Per-axis half-open [start, end) ranges; empty is the expected box_is_empty result.
  Box box;
  bool empty;
};

class ChunkElementBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(ChunkElementBox, Box) {
  const BoxCase& c = GetParam();
  // The axis count comes from shape, so longer coord and chunk lists are ignored.
  auto box = chunk_element_box(c.shape.size(), c.coord, c.chunk, c.shape);
  ASSERT_TRUE(box.has_value()) << box.error().to_string();
  EXPECT_EQ(*box, c.box);
  EXPECT_EQ(box_is_empty(*box), c.empty);
}

// ClippedEdge: 2 * 4 = 8, with end min(12, 10) = 10. PastTheEnd: start 12 beyond the clipped end
// 10 gives the backward box [12, 10), which counts as empty. ZeroChunkExtent: start and end are
// both 0. ZeroAxes: a box with no axes is not treated as empty. MaxIndexMaxExtent: (2^32 - 1)^2
// still fits in 64 bits and lies past the shape.
INSTANTIATE_TEST_SUITE_P(
    Boxes, ChunkElementBox,
    ::testing::Values(
        BoxCase{"First", {0}, {4}, {10}, {{0, 4}}, false},
        BoxCase{"ClippedEdge", {2}, {4}, {10}, {{8, 10}}, false},
        BoxCase{"PastTheEnd", {3}, {4}, {10}, {{12, 10}}, true},
        BoxCase{"TwoAxes", {1, 2}, {4, 3}, {10, 7}, {{4, 8}, {6, 7}}, false},
        BoxCase{"ZeroChunkExtent", {5}, {0}, {10}, {{0, 0}}, true},
        BoxCase{"ZeroAxes", {}, {}, {}, {}, false},
        BoxCase{"ExtraEntriesIgnored", {1, 9}, {4, 4}, {10}, {{4, 8}}, false},
        BoxCase{"MaxIndexMaxExtent", {0xFFFFFFFFu}, {0xFFFFFFFFull}, {0xFFFFFFFFull},
                {{0xFFFFFFFFull * 0xFFFFFFFFull, 0xFFFFFFFFull}}, true},
        // c * k overflows 64 bits: the start saturates instead of wrapping to a
        // position inside the array.
        BoxCase{"ProductSaturates", {0xFFFFFFFFu}, {1ull << 40}, {100}, {{kMaxU64, 100}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- chunk_index_ranges ----

struct IndexCase {
  const char* name;
  U64s start;
  U64s end;
  U64s chunk;
  U64s shape;
  // Expected half-open chunk-index ranges, one per axis.
  std::vector<ChunkRange> ranges;
};

class ChunkIndexRanges : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ChunkIndexRanges, Ranges) {
  const IndexCase& c = GetParam();
  // Arguments go in the order n, start, chunk, end, shape, unlike the struct's field order.
  auto r = chunk_index_ranges(c.shape.size(), c.start, c.chunk, c.end, c.shape);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, c.ranges);
}

// Start divides down and end rounds up: Spanning 3..9 with chunk 4 gives 3 / 4 = 0 and ceil(9 / 4)
// = 3. An empty region inside a chunk (5..5) still yields chunk 1, while one on a boundary (4..4)
// yields none. EndClippedToGrid gives 3 as for end 10, not 25. MaxExtent reaches 2^32 - 1 as an
// exclusive end.
INSTANTIATE_TEST_SUITE_P(
    Regions, ChunkIndexRanges,
    ::testing::Values(IndexCase{"Spanning", {3}, {9}, {4}, {10}, {{0, 3}}},
                      IndexCase{"Aligned", {4}, {8}, {4}, {10}, {{1, 2}}},
                      IndexCase{"EmptyInsideChunk", {5}, {5}, {4}, {10}, {{1, 2}}},
                      IndexCase{"EmptyOnBoundary", {4}, {4}, {4}, {10}, {{1, 1}}},
                      IndexCase{"WholeArray", {0}, {10}, {4}, {10}, {{0, 3}}},
                      IndexCase{"EndClippedToGrid", {0}, {100}, {4}, {10}, {{0, 3}}},
                      IndexCase{"TwoAxes", {1, 0}, {10, 7}, {4, 3}, {10, 7}, {{0, 3}, {0, 3}}},
                      IndexCase{"ZeroAxes", {}, {}, {}, {}, {}},
                      IndexCase{"MaxExtent", {0}, {0xFFFFFFFFull}, {1}, {0xFFFFFFFFull}, {{0, 0xFFFFFFFFu}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  // n is passed separately so lists shorter than it can be tested.
  size_t n;
  U64s start;
  U64s chunk;
  U64s end;
  U64s shape;
  const char* message;
};

class ChunkIndexRangesError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ChunkIndexRangesError, InvalidFooter) {
  const ErrorCase& c = GetParam();
  auto r = chunk_index_ranges(c.n, c.start, c.chunk, c.end, c.shape);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidFooter);
  EXPECT_EQ(r.error().to_string(), c.message);
}

// Each list is checked against n, and the message names the list and both counts.
INSTANTIATE_TEST_SUITE_P(
    Lists, ChunkIndexRangesError,
    ::testing::Values(
        ErrorCase{"ShortStart", 2, {0}, {4, 4}, {8, 8}, {8, 8},
                  "invalid footer: start has 1 entries, fewer than the 2 axes"},
        ErrorCase{"ShortChunkShape", 2, {0, 0}, {4}, {8, 8}, {8, 8},
                  "invalid footer: chunk shape has 1 entries, fewer than the 2 axes"},
        ErrorCase{"ShortEnd", 3, {0, 0, 0}, {4, 4, 4}, {}, {8, 8, 8},
                  "invalid footer: end has 0 entries, fewer than the 3 axes"},
        ErrorCase{"ShortShape", 2, {0, 0}, {4, 4}, {8, 8}, {8},
                  "invalid footer: array shape has 1 entries, fewer than the 2 axes"},
        // An axis of extent 0 whose chunk extent is 0: no division by zero.
        ErrorCase{"ZeroChunkExtent", 2, {0, 0}, {4, 0}, {8, 0}, {8, 0},
                  "invalid footer: chunk shape has extent 0 on axis 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call makes exactly one list shorter than n, so the message names that list.
TEST(ChunkElementBoxError, ShortLists) {
  const U32s coord{1, 2};
  const U64s chunk{4, 4};
  const U64s shape{8, 8};
  auto short_coord = chunk_element_box(3, coord, U64s{4, 4, 4}, U64s{8, 8, 8});
  ASSERT_FALSE(short_coord.has_value());
  EXPECT_EQ(short_coord.error().to_string(),
            "invalid footer: chunk coordinate has 2 entries, fewer than the 3 axes");
  auto short_chunk = chunk_element_box(2, coord, U64s{4}, shape);
  ASSERT_FALSE(short_chunk.has_value());
  EXPECT_EQ(short_chunk.error().to_string(),
            "invalid footer: chunk shape has 1 entries, fewer than the 2 axes");
  auto short_shape = chunk_element_box(2, coord, chunk, U64s{});
  ASSERT_FALSE(short_shape.has_value());
  EXPECT_EQ(short_shape.error().kind(), Error::Kind::InvalidFooter);
  EXPECT_EQ(short_shape.error().to_string(),
            "invalid footer: array shape has 0 entries, fewer than the 2 axes");
}

// ---- iteration ----

struct IterCase {
  const char* name;
  std::vector<ChunkRange> ranges;
  // Coordinates in the expected order; the last axis varies fastest.
  std::vector<U32s> coords;
};

class IterNdCoords : public ::testing::TestWithParam<IterCase> {};

TEST_P(IterNdCoords, RowMajorOrder) {
  const IterCase& c = GetParam();
  NdCoordIter it = iter_nd_coords(c.ranges);
  // total() is known before walking and must equal the number of coordinates yielded.
  EXPECT_EQ(it.total(), c.coords.size());
  std::vector<U32s> got;
  while (auto coord = coord_at(it)) got.push_back(std::move(*coord));
  EXPECT_EQ(got, c.coords);
  EXPECT_FALSE(coord_at(it).has_value()) << "stays at the end";
}

// ZeroAxes yields one empty coordinate. An empty or backward axis yields none, so total is 0.
// TopOfIndexSpace yields 0xFFFFFFFE alone, without the end wrapping.
INSTANTIATE_TEST_SUITE_P(
    Boxes, IterNdCoords,
    ::testing::Values(
        IterCase{"TwoByThree", {{0, 2}, {0, 3}}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
        IterCase{"Offset", {{1, 3}, {5, 6}}, {{1, 5}, {2, 5}}},
        IterCase{"ThreeAxes", {{0, 2}, {3, 4}, {7, 9}},
                 {{0, 3, 7}, {0, 3, 8}, {1, 3, 7}, {1, 3, 8}}},
        IterCase{"ZeroAxes", {}, {{}}},
        IterCase{"EmptyAxis", {{0, 2}, {4, 4}}, {}},
        IterCase{"BackwardsAxis", {{3, 1}, {0, 2}}, {}},
        IterCase{"TopOfIndexSpace", {{0xFFFFFFFEu, 0xFFFFFFFFu}}, {{0xFFFFFFFEu}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IterNdCoords, HugeGridIsNotWalkedToCount) {
  // Three axes of 2^32 - 1 chunks: the product overflows 64 bits, so total saturates at the u64
  // maximum. Iteration still starts at the origin, stepping the last axis first.
  const std::vector<ChunkRange> ranges{{0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}};
  NdCoordIter it = iter_nd_coords(ranges);
  EXPECT_EQ(it.total(), kMaxU64);
  EXPECT_EQ(*coord_at(it), (U32s{0, 0, 0}));
  EXPECT_EQ(*coord_at(it), (U32s{0, 0, 1}));
}

// ---- overlaps and local views ----

TEST(Overlap, RegionAndChunkBox) {
  const Box region{{2, 7}};
  const Box chunk{{4, 8}};
  // Region [2, 7) meets chunk [4, 8) at [4, 7); intersect_box gets the same result from separate
  // start and end lists.
  const Box overlap = intersect_ranges(region, chunk);
  EXPECT_EQ(overlap, (Box{{4, 7}}));
  EXPECT_EQ(intersect_box(U64s{2}, chunk, U64s{7}), overlap);
  // offset_ranges subtracts the second box's start: [4 - 4, 7 - 4) = [0, 3) in the chunk and [2,
  // 5) in the region. local_ranges subtracts an origin list and gives the same [2, 5).
  EXPECT_EQ(offset_ranges(overlap, chunk), (Box{{0, 3}}));
  EXPECT_EQ(offset_ranges(overlap, region), (Box{{2, 5}}));
  EXPECT_EQ(local_ranges(overlap, U64s{2}), (Box{{2, 5}}));
}

TEST(Overlap, DisjointAndPastTheEnd) {
  // Axis 1 ([0, 4) against [4, 8)) has no overlap, so the whole box is empty.
  EXPECT_TRUE(box_is_empty(intersect_ranges(Box{{0, 4}, {0, 4}}, Box{{2, 6}, {4, 8}})));
  // A chunk box lying past the array's end ([12, 10)) never overlaps.
  EXPECT_TRUE(box_is_empty(intersect_ranges(Box{{0, 10}}, Box{{12, 10}})));
  // Region [5, 9) misses chunk [0, 4).
  EXPECT_TRUE(box_is_empty(intersect_box(U64s{5}, Box{{0, 4}}, U64s{9})));
  EXPECT_FALSE(box_is_empty(Box{}));
}

TEST(Overlap, TranslationNeverWraps) {
  // Callers only translate non-empty overlaps at or after the origin; anything
  // else stops at 0 rather than wrapping to a huge position.
  EXPECT_EQ(local_ranges(Box{{1, 3}}, U64s{5}), (Box{{0, 0}}));
  EXPECT_EQ(offset_ranges(Box{{1, 6}}, Box{{5, 9}}), (Box{{0, 1}}));
}

TEST(SumCoords, EndsAndSaturation) {
  // Element-wise sum: two empty lists give an empty list, and (max - 1) + 5 clamps to max.
  EXPECT_EQ(sum_coords(U64s{1, 2, 3}, U64s{4, 0, 5}), (U64s{5, 2, 8}));
  EXPECT_EQ(sum_coords(U64s{}, U64s{}), U64s{});
  EXPECT_EQ(sum_coords(U64s{kMaxU64 - 1}, U64s{5}), (U64s{kMaxU64}));
}

TEST(MakeSi, UnitStepSlices) {
  // Each axis becomes a step-1 slice with the same bounds.
  EXPECT_EQ(make_si(Box{{4, 7}, {0, 3}}), (std::vector<SliceSpec>{{4, 7, 1}, {0, 3, 1}}));
  EXPECT_TRUE(make_si(Box{}).empty());
}

// ---- the write path's composition: every cell of a region lands in exactly
// one chunk, and the local views stay inside the chunk and the input ----

struct CoverCase {
  const char* name;
  U64s shape;
  U64s chunk;
  U64s start;
  // extent is the region size per axis; the test derives end as start + extent.
  U64s extent;
};

class RegionCover : public ::testing::TestWithParam<CoverCase> {};

TEST_P(RegionCover, ChunksPartitionTheRegion) {
  const CoverCase& c = GetParam();
  const size_t n = c.shape.size();
  const U64s end = sum_coords(c.start, c.extent);
  // Chunks whose index range touches the region; each one is clipped and intersected below.
  auto ranges = chunk_index_ranges(n, c.start, c.chunk, end, c.shape);
  ASSERT_TRUE(ranges.has_value());
  uint64_t region_cells = 1;
  for (uint64_t e : c.extent) region_cells *= e;

  uint64_t covered = 0;
  // One counter per region cell, row-major in input coordinates.
  std::vector<uint64_t> hits(region_cells, 0);
  NdCoordIter it = iter_nd_coords(*ranges);
  while (auto coord = coord_at(it)) {
    auto box = chunk_element_box(n, *coord, c.chunk, c.shape);
    ASSERT_TRUE(box.has_value());
    const Box overlap = intersect_box(c.start, *box, end);
    // Chunks listed by the ranges but outside the region add nothing.
    if (box_is_empty(overlap)) continue;
    const Box in_chunk = offset_ranges(overlap, *box);
    const Box in_input = local_ranges(overlap, c.start);
    uint64_t cells = 1;
    for (size_t d = 0; d < n; ++d) {
      // The chunk-local view stays inside the chunk's clipped extent and the input view inside the
      // region, with equal lengths on every axis, so a copy between them lines up.
      ASSERT_LE(in_chunk[d].end, (*box)[d].end - (*box)[d].start);
      ASSERT_LE(in_input[d].end, c.extent[d]);
      ASSERT_EQ(in_chunk[d].end - in_chunk[d].start, in_input[d].end - in_input[d].start);
      cells *= overlap[d].end - overlap[d].start;
    }
    covered += cells;
    // Mark the input cells (2-D at most in this table).
    if (n == 2) {
      for (uint64_t i = in_input[0].start; i < in_input[0].end; ++i)
        for (uint64_t j = in_input[1].start; j < in_input[1].end; ++j) ++hits[i * c.extent[1] + j];
    } else if (n == 1) {
      for (uint64_t i = in_input[0].start; i < in_input[0].end; ++i) ++hits[i];
    }
  }
  // Counts must add up and every cell must be hit once: OneAxis, region [3, 9) over chunks of 4,
  // splits into 1 + 4 + 1 = 6.
  EXPECT_EQ(covered, region_cells);
  for (uint64_t h : hits) EXPECT_EQ(h, 1u);
}

// In ChunkLargerThanArray each axis has a single chunk, [0, 5) after clipping.
INSTANTIATE_TEST_SUITE_P(
    Regions, RegionCover,
    ::testing::Values(CoverCase{"OneAxis", {10}, {4}, {3}, {6}},
                      CoverCase{"OneAxisToTheEnd", {10}, {4}, {0}, {10}},
                      CoverCase{"TwoAxes", {10, 7}, {4, 3}, {1, 2}, {8, 4}},
                      CoverCase{"TwoAxesWhole", {10, 7}, {4, 3}, {0, 0}, {10, 7}},
                      CoverCase{"ChunkLargerThanArray", {5, 5}, {8, 8}, {1, 1}, {3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
