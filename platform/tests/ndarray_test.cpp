/*
 * Checks NdArray's region copy against a plain cell-by-cell reference, then covers construction
 * edge cases. The parameterized suite fills a source with 1, 2, 3, … and a destination with -1. It
 * copies one region with assign_region and with naive_assign on a copy, and requires both data
 * vectors to match. Other tests cover rank zero, from_vec length mismatches, cell counts that
 * cannot fit, string cells, and copying from bytes at an odd address.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>

#include "platform/src/ndarray.hpp"

using platform::NdArray;
using platform::SliceSpec;

namespace {

// Reference copy, cell by cell, to check the run-merging copy against.
template <class T>
void naive_assign(NdArray<T>& dst, const std::vector<SliceSpec>& dr, const NdArray<T>& src,
                  const std::vector<SliceSpec>& sr) {
  // Visits every cell of the destination region in row-major order. k counts cells and is split
  // into per-dimension indices from the last dimension inward, so the last index varies fastest.
  size_t r = dst.ndim();
  std::vector<uint64_t> idx(r, 0);
  auto ds = dst.strides(), ss = src.strides();
  uint64_t total = 1;
  // A zero extent in any dimension makes total 0 and nothing is copied. With rank 0 the product
  // stays 1, so the single cell at offset 0 is copied.
  for (size_t d = 0; d < r; ++d) total *= dr[d].end - dr[d].start;
  for (uint64_t k = 0; k < total; ++k) {
    uint64_t rem = k, doff = 0, soff = 0;
    // Mixed-radix decode: with extents {2, 3} and k = 4, d=1 gives i = 4 % 3 = 1 and rem = 1, then
    // d=0 gives i = 1.
    for (size_t d = r; d-- > 0;) {
      uint64_t e = dr[d].end - dr[d].start;
      uint64_t i = rem % e;
      rem /= e;
      // The same index is added to each region's own start, so dr and sr must have equal extents;
      // only dr's extents are read.
      doff += (dr[d].start + i) * ds[d];
      soff += (sr[d].start + i) * ss[d];
    }
    dst.data()[doff] = src.data()[soff];
  }
}

// Both array shapes and a half-open [start, end) region in each; the two regions need matching
// extents per dimension.
struct RegionCase {
  std::vector<uint64_t> dst_shape, src_shape;
  std::vector<SliceSpec> dst_region, src_region;
};

class NdAssign : public ::testing::TestWithParam<RegionCase> {};

TEST_P(NdAssign, MatchesCellByCellCopy) {
  const auto& c = GetParam();
  auto src = *NdArray<int>::filled(c.src_shape, 0);
  // Distinct values make any cell landing in the wrong place show up in the comparison.
  std::iota(src.data().begin(), src.data().end(), 1);
  auto fast = *NdArray<int>::filled(c.dst_shape, -1);
  // slow is copied before either write, so both start from the same -1 fill.
  auto slow = fast;
  fast.assign_region(c.dst_region, src, c.src_region);
  naive_assign(slow, c.dst_region, src, c.src_region);
  EXPECT_EQ(fast.data(), slow.data());
}

// The last case has a zero extent, so neither copy may change anything.
INSTANTIATE_TEST_SUITE_P(
    Regions, NdAssign,
    ::testing::Values(
        RegionCase{{10}, {4}, {{2, 5}}, {{1, 4}}},
        RegionCase{{4, 5}, {4, 5}, {{0, 4}, {0, 5}}, {{0, 4}, {0, 5}}},            // whole: one run
        RegionCase{{6, 5}, {3, 5}, {{2, 5}, {0, 5}}, {{0, 3}, {0, 5}}},            // whole rows merge
        RegionCase{{6, 7}, {3, 4}, {{1, 3}, {2, 5}}, {{1, 3}, {0, 3}}},
        RegionCase{{3, 4, 5}, {2, 4, 5}, {{1, 3}, {0, 4}, {0, 5}}, {{0, 2}, {0, 4}, {0, 5}}},
        RegionCase{{3, 4, 5}, {3, 3, 3}, {{0, 2}, {1, 3}, {2, 5}}, {{1, 3}, {0, 2}, {0, 3}}},
        RegionCase{{2, 3}, {2, 3}, {{0, 0}, {0, 3}}, {{0, 0}, {0, 3}}}),          // empty
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A shape with no dimensions still holds one cell, and empty region lists copy that one cell.
TEST(NdArray, RankZeroHasOneCell) {
  auto a = *NdArray<double>::filled({}, 2.5);
  EXPECT_EQ(a.size(), 1u);
  auto b = *NdArray<double>::from_vec({}, {7.0});
  a.assign_region({}, b, {});
  EXPECT_EQ(a.data()[0], 7.0);
}

// Too few values and too many values fail with different texts; only a phrase inside each text is
// checked.
TEST(NdArray, FromVecShapeErrors) {
  auto few = NdArray<int>::from_vec({2, 2}, {1, 2, 3});
  ASSERT_FALSE(few);
  EXPECT_NE(few.error().find("out of bounds indexing"), std::string::npos);
  auto many = NdArray<int>::from_vec({2, 2}, {1, 2, 3, 4, 5});
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().find("incompatible shapes"), std::string::npos);
}

// 2^40 × 2^40 = 2^80 cells cannot be counted in 64 bits, and 2^61 ints would take 2^63 bytes;
// filled must return an error for each.
TEST(NdArray, ImpossibleSizesAreErrors) {
  EXPECT_FALSE(NdArray<int>::filled({uint64_t(1) << 40, uint64_t(1) << 40}, 0));
  EXPECT_FALSE(NdArray<int>::filled({uint64_t(1) << 61}, 0));
}

// Only the result is checked: cells 1 and 2 get the two source strings and cell 0 keeps its empty
// string.
TEST(NdArray, StringsAreMovedOutOfAnOwnedSource) {
  auto src = *NdArray<std::string>::from_vec({2}, {"alpha", "beta"});
  auto dst = *NdArray<std::string>::filled({3}, "");
  std::vector<SliceSpec> d{{1, 3, 1}}, s{{0, 2, 1}};
  dst.assign_region(d, src, s);
  EXPECT_EQ(dst.data(), (std::vector<std::string>{"", "alpha", "beta"}));
}

}  // namespace

namespace {

TEST(NdArray, AssignFromUnalignedBytes) {
  std::vector<float> vals(12);
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = float(i) + 0.5f;
  std::vector<uint8_t> raw(1 + vals.size() * 4);
  // raw holds the same floats as vals, starting one byte in.
  std::memcpy(raw.data() + 1, vals.data(), vals.size() * 4);  // odd address
  auto src = *NdArray<float>::from_vec({3, 4}, vals);
  auto a = *NdArray<float>::filled({5, 5}, -1.f);
  auto b = a;
  // Both regions are 2 × 3: destination rows 1–2, columns 2–4, taken from source rows 1–2, columns
  // 0–2.
  std::vector<SliceSpec> d{{1, 3, 1}, {2, 5, 1}}, s{{1, 3, 1}, {0, 3, 1}};
  a.assign_region(d, src, s);
  std::vector<uint64_t> shape{3, 4};
  // The byte source at raw.data() + 1 is not float-aligned, yet it must give the same cells as the
  // typed copy.
  b.assign_region_bytes(d, raw.data() + 1, shape, s);
  EXPECT_EQ(a.data(), b.data());
  // Destination (1, 2), offset 1*5+2 in the 5-wide array, receives source (1, 0), which is vals[4]
  // = 4.5.
  EXPECT_EQ(b.data()[1 * 5 + 2], 4.5f);
}

}  // namespace
