// Region writes into an array file: checks and their order, the chunk walk,
// full and partial chunks, element types, and random writes against a dense
// reference.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/concurrency.hpp"
#include "platform/src/ndarray.hpp"
#include "platform/src/object_store.hpp"
#include "tessra/src/array.hpp"
#include "tessra/src/file.hpp"
#include "tessra/src/nd_region.hpp"

namespace {

using namespace tessra;
using file::ArrayFile;
using layout::FillValue;
using platform::NdView;
using platform::object_store::InMemory;
using timestamp::TimestampNs;
using Coords = std::vector<uint32_t>;

// Object-store key at which every test creates and reopens its file; each test has its own
// in-memory store, so the same key never collides.
constexpr const char* kBase = "a/data.tq";
// Largest offset value; the overflow cases add extents to it so that offset plus extent cannot be
// represented.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Config shared by create and reopen, so a reopened file decompresses with the same codec it was
// written with.
file::ArrayFileConfig config() {
  file::ArrayFileConfig c;
  c.codec = std::make_shared<codec::ZstdCodec>(3);
  c.block_size = 200;  // several blocks even for small tests
  return c;
}

// The view points at v's storage rather than owning it, so v must outlive every use of the view;
// shape should multiply out to v.size().
template <class T>
NdView<T> view(const std::vector<T>& v, std::vector<uint64_t> shape) {
  return NdView<T>{v.data(), std::move(shape)};
}

// Consecutive values starting at first; for example iota(4, 5) is {5, 6, 7, 8}.
std::vector<int32_t> iota(size_t n, int32_t first = 0) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Members are initialised in declaration order, so store exists before make() creates the file in
// it; each test starts from a fresh store.
struct WriteFixture : ::testing::Test {
  std::shared_ptr<InMemory> store = InMemory::create();
  ArrayFile f = make();

  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  ArrayFile make() {
    auto r = ArrayFile::create(store, kBase, config());
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
  // Opens what was committed at kBase; tests assign the result to f after a flush so that only
  // committed data survives.
  ArrayFile reopen() {
    auto r = ArrayFile::open(store, kBase, config());
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
  // Defines `name` and commits the definition, so that no delta is pending.
  template <class T>
  void define(const std::string& name, std::vector<uint64_t> shape, std::optional<std::vector<uint64_t>> chunk,
              std::optional<FillValue> fill = std::nullopt) {
    // Every axis gets the same dimension name "x", one per entry of shape.
    auto d = f.define_array<T>(name, std::vector<std::string>(shape.size(), "x"), shape, chunk, fill);
    ASSERT_TRUE(d) << d.error().to_string();
    auto fl = f.flush();
    ASSERT_TRUE(fl) << fl.error().to_string();
    // With no delta pending after define, later checks of f.pending() see only what the test
    // itself wrote.
    ASSERT_FALSE(f.pending());
  }
  template <class T>
  std::vector<T> read_all(const std::string& name) {
    // Empty offset and extents read the whole array; the tests compare the result with row-major
    // vectors, and a failed read yields an empty vector after recording the failure.
    auto a = f.read_array<T>(name, {}, {});
    EXPECT_TRUE(a) << a.error().to_string();
    return a ? (*a)->to_vec() : std::vector<T>{};
  }
  // Chunk coordinates recorded in the pending delta for name, in the order the delta holds them;
  // empty when there is no delta or the array has no entry there.
  std::vector<Coords> pending_chunks(const std::string& name) {
    std::vector<Coords> out;
    if (!f.pending()) return out;
    if (const auto* m = f.pending()->find_array(name)) {
      for (const auto& e : m->layout.chunks) out.push_back(e.coords);
    }
    return out;
  }
  // Stored payload bytes of one chunk; both the result and the value inside it must be set,
  // otherwise the failure is recorded and an empty vector returned.
  std::vector<uint8_t> raw(const std::string& name, const Coords& c) {
    auto b = f.resolve_raw_chunk(name, c);
    EXPECT_TRUE(b && *b);
    if (!b || !*b) return {};
    return std::vector<uint8_t>((*b)->data(), (*b)->data() + (*b)->size());
  }
};

// ------------------------------------------------------------ the walk ----

TEST_F(WriteFixture, WorkedExampleVisitsChunksInRowMajorOrder) {
  // A 10x10 array with 4x4 chunks has a 3x3 chunk grid; rows 0..7 and columns 0..5 touch chunk
  // rows 0 and 1 and chunk columns 0 and 1 only.
  define<int32_t>("a", {10, 10}, std::vector<uint64_t>{4, 4}, FillValue::Int(-1));
  // 48 = 8 * 6 values, running from 100 to 147.
  const auto data = iota(48, 100);
  ASSERT_TRUE(f.write_array<int32_t>("a", {0, 0}, view(data, {8, 6})));
  // Four chunks, in row-major order over the grid; chunk row 2 (array rows 8 and 9) is never
  // touched.
  EXPECT_EQ(pending_chunks("a"), (std::vector<Coords>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  // Edge chunks keep the fill outside the region; every payload is a whole chunk box.
  std::vector<int32_t> want(100, -1);
  // Cell (r, c) sits at r*10+c in the 10-wide array and at r*6+c in the 6-wide input.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 6; ++c) want[r * 10 + c] = data[r * 6 + c];
  EXPECT_EQ(read_all<int32_t>("a"), want);
  // Chunk (0,1) spans columns 4..7 but the region covers only 4 and 5; its payload is still the
  // whole 4x4 box, 16 cells of 4 bytes.
  EXPECT_EQ(raw("a", {0, 1}).size(), 16u * 4);
}

TEST_F(WriteFixture, PartialWriteKeepsEarlierCells) {
  // Chunks are [0,4), [4,8) and [8,10), with fill 7.
  define<int32_t>("a", {10}, std::vector<uint64_t>{4}, FillValue::Int(7));
  ASSERT_TRUE(f.write_array<int32_t>("a", {1}, view(std::vector<int32_t>{1, 2}, {2})));
  // The flush commits chunk 0, so the next write has to merge with committed data rather than with
  // the delta.
  ASSERT_TRUE(f.flush());
  // Cells 2..4: cell 2 replaces the 2 already there, cell 1 keeps its 1, and cell 4 opens chunk 1
  // over the fill.
  ASSERT_TRUE(f.write_array<int32_t>("a", {2}, view(std::vector<int32_t>{30, 40, 50}, {3})));
  EXPECT_EQ(read_all<int32_t>("a"), (std::vector<int32_t>{7, 1, 30, 40, 50, 7, 7, 7, 7, 7}));
  // A later write of the same chunk replaces it in the pending delta.
  ASSERT_TRUE(f.write_array<int32_t>("a", {0}, view(std::vector<int32_t>{9, 9, 9, 9}, {4})));
  // Chunk 0 appears once: the new entry replaces the old one and keeps its place ahead of chunk 1.
  EXPECT_EQ(pending_chunks("a"), (std::vector<Coords>{{0}, {1}}));
  // Cell 4 still reads 50, because chunk 1 was not part of the last write.
  EXPECT_EQ(read_all<int32_t>("a"), (std::vector<int32_t>{9, 9, 9, 9, 50, 7, 7, 7, 7, 7}));
}

TEST_F(WriteFixture, ClippedEdgeChunkIsFullyCovered) {
  // Without a fill; the last chunk is clipped to cells 8 and 9, a box of 2 cells or 8 bytes.
  define<int32_t>("a", {10}, std::vector<uint64_t>{4});
  // A stored edge chunk that does not fit its box would fail a read-merge;
  // a full cover never reads it.
  ASSERT_TRUE(f.write_chunk_raw("a", {2}, std::vector<uint8_t>(4, 0)));
  // The region [8,10) covers the whole clipped box, so the stored 4 bytes are replaced without
  // being read.
  ASSERT_TRUE(f.write_array<int32_t>("a", {8}, view(std::vector<int32_t>{5, 6}, {2})));
  // 2 cells * 4 bytes: the payload matches the clipped box, not the 4-cell chunk shape.
  EXPECT_EQ(raw("a", {2}).size(), 8u);
  auto all = read_all<int32_t>("a");
  EXPECT_EQ(std::vector<int32_t>(all.begin() + 8, all.end()), (std::vector<int32_t>{5, 6}));
}

TEST_F(WriteFixture, FullCoverCopiesRunsOfTheInput) {
  // Inner axis cut by the chunk grid: the runs of each chunk are not contiguous in the input.
  define<int16_t>("a", {3, 5, 7}, std::vector<uint64_t>{2, 5, 3});
  std::vector<int16_t> data(3 * 5 * 7);
  std::iota(data.begin(), data.end(), int16_t(0));
  // The whole array in one write, so every chunk is fully covered and no chunk is merged with
  // existing data.
  ASSERT_TRUE(f.write_array<int16_t>("a", {0, 0, 0}, view(data, {3, 5, 7})));
  EXPECT_EQ(read_all<int16_t>("a"), data);
}

// -------------------------------------------------------------- errors ----

struct ErrorCase {
  // Names the instantiation and is what PrintTo shows.
  const char* label;
  // Offset of the attempted write, one entry per axis.
  std::vector<uint64_t> offset;
  // Extents of the data view; their product is the number of cells generated.
  std::vector<uint64_t> extents;
  // Exact text expected from error().to_string().
  std::string message;
};

// Lets gtest print a failing case by its label instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

// Combines the fixture with a parameter, so each ErrorCase runs on a fresh file.
class WriteErrors : public WriteFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(WriteErrors, RefusedBeforeAnythingIsStored) {
  // Every case writes to the same 10x10 int32 array with 4x4 chunks.
  const ErrorCase& c = GetParam();
  define<int32_t>("a", {10, 10}, std::vector<uint64_t>{4, 4});
  // Product of the extents; any zero extent makes it 0 and leaves data empty.
  uint64_t n = 1;
  for (uint64_t e : c.extents) n *= e;
  const std::vector<int32_t> data(n, 1);
  // The view always matches data, so only the offset, rank and bounds checks can refuse the write.
  auto r = f.write_array<int32_t>("a", c.offset, view(data, c.extents));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), c.message);
  EXPECT_FALSE(f.pending());  // no delta created
}

// The rank check runs before the bounds checks, and its message gives both the offset rank and the
// data rank. Axes are checked in order, and on each axis overflow comes before bounds: in
// OverflowAfterBoundsNotReported axis 0 fails first at 9+2 = 11 > 10, so axis 1's overflow is
// never reported, while kMax-1+2 overflows on axis 1 itself. An empty region at offset 11 is still
// refused, whereas offset 10 with zero extent is accepted further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteErrors,
    ::testing::Values(
        ErrorCase{"OffsetRank", {0}, {2, 2}, "invalid footer: 'a' has 2 dimensions but offset has 1 and data has 2"},
        ErrorCase{"DataRank", {0, 0}, {4}, "invalid footer: 'a' has 2 dimensions but offset has 2 and data has 1"},
        ErrorCase{"BeyondAxis0", {0, 0}, {12, 1}, "invalid footer: write region [0, 12) exceeds array size 10 on axis 0"},
        ErrorCase{"BeyondAxis1", {0, 5}, {2, 6}, "invalid footer: write region [5, 11) exceeds array size 10 on axis 1"},
        ErrorCase{"Overflow", {kMax, 0}, {1, 1}, "invalid footer: offset overflow on axis 0"},
        ErrorCase{"OverflowAfterBoundsNotReported", {9, kMax}, {2, 1},
                  "invalid footer: write region [9, 11) exceeds array size 10 on axis 0"},
        ErrorCase{"OverflowBeforeBoundsOnItsAxis", {0, kMax - 1}, {1, 2}, "invalid footer: offset overflow on axis 1"},
        ErrorCase{"EmptyRegionPastTheEnd", {11, 0}, {0, 3},
                  "invalid footer: write region [11, 11) exceeds array size 10 on axis 0"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(WriteFixture, ArrayNotFound) {
  // No chunk shape is given, so the array takes the default chunk shape.
  define<int32_t>("a", {4}, std::nullopt);
  // An unknown name is refused before anything else about the write is looked at.
  auto r = f.write_array<int32_t>("zz", {0}, view(std::vector<int32_t>{1}, {1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "array not found: zz");
  // After delete_array, writes to the deleted name give the same error as a name that never
  // existed.
  ASSERT_TRUE(f.delete_array("a"));
  auto d = f.write_array<int32_t>("a", {0}, view(std::vector<int32_t>{1}, {1}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "array not found: a");
}

TEST_F(WriteFixture, ElementTypeIsCheckedFirst) {
  // Three arrays whose element types differ, two of them (Int64 and TimestampNs) with the same
  // width.
  define<double>("f64", {4}, std::nullopt);
  define<int64_t>("i64", {4}, std::nullopt);
  define<TimestampNs>("ts", {4}, std::nullopt);
  // Wrong rank as well: the element type is reported.
  auto a = f.write_array<float>("f64", {0, 0}, view(std::vector<float>{1}, {1, 1}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "dtype mismatch: expected Float64, got Float32");
  // TimestampNs and Int64 share a width but are refused in both directions, so a match needs the
  // exact type.
  auto b = f.write_array<TimestampNs>("i64", {0}, view(std::vector<TimestampNs>{TimestampNs(1)}, {1}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "dtype mismatch: expected Int64, got TimestampNs");
  auto c = f.write_array<int64_t>("ts", {0}, view(std::vector<int64_t>{1}, {1}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "dtype mismatch: expected TimestampNs, got Int64");
  // None of the refused writes created a delta.
  EXPECT_FALSE(f.pending());
}

TEST_F(WriteFixture, StoredChunkThatDoesNotFitItsBoxFailsAPartialWrite) {
  // Chunks [0,4) and [4,8).
  define<int32_t>("a", {8}, std::vector<uint64_t>{4});
  // Chunk 0 is written whole and is pending before the malformed chunk 1 goes in.
  ASSERT_TRUE(f.write_array<int32_t>("a", {0}, view(iota(4), {4})));
  // 12 bytes = 3 int32 cells.
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, std::vector<uint8_t>(3 * 4, 0)));  // 3 cells for a box of 4
  const auto before = pending_chunks("a");
  const auto bytes_before = raw("a", {0});
  // Cells 3 and 4 cover both chunks partly: chunk 0 is merged first, then the merge of chunk 1
  // indexes past its 3 stored cells.
  auto r = f.write_array<int32_t>("a", {3}, view(std::vector<int32_t>{1, 2}, {2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid footer: ShapeError/OutOfBounds: out of bounds indexing");
  // Chunk 0 was merged before the failure but not stored.
  EXPECT_EQ(pending_chunks("a"), before);
  EXPECT_EQ(raw("a", {0}), bytes_before);

  // Five cells for a 4-cell box; merging a single cell into it is refused as an incompatible shape
  // rather than out of bounds.
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, std::vector<uint8_t>(5 * 4, 0)));
  auto more = f.write_array<int32_t>("a", {5}, view(std::vector<int32_t>{1}, {1}));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().to_string(), "invalid footer: ShapeError/IncompatibleShape: incompatible shapes");
}

TEST_F(WriteFixture, ChunkTooLargeToRecordIsRefusedBeforeAllocation) {
  // A chunk of 2^31 int32 cells would need an 8 GiB payload.
  define<int32_t>("a", {uint64_t(1) << 31}, std::nullopt);
  auto r = f.write_array<int32_t>("a", {5}, view(std::vector<int32_t>{1}, {1}));
  ASSERT_FALSE(r);
  // Only the prefix is checked, not the rest of the message.
  EXPECT_TRUE(r.error().to_string().starts_with("invalid footer: ")) << r.error().to_string();
  // Refused before a delta was created.
  EXPECT_FALSE(f.pending());
}

TEST_F(WriteFixture, MalformedChunkShapesNeverDivideByZero) {
  // A zero-length axis with the default chunk shape: every region is empty.
  define<float>("z", {0, 5}, std::nullopt);
  // The data is empty, so the write succeeds and no delta is created.
  ASSERT_TRUE(f.write_array<float>("z", {0, 0}, view(std::vector<float>{}, {0, 5})));
  EXPECT_FALSE(f.pending());

  // Records that define_array refuses, as an older or damaged file may hold them.
  auto forge = [&](const std::string& name, std::vector<uint32_t> chunk) {
    layout::ArrayMeta m;
    m.name = name;
    m.dtype = dtype::DType(dtype::Tag::Float32);
    m.layout.shape = {6, 6};
    m.layout.dim_names = {"x", "y"};
    m.layout.chunk_shape = std::move(chunk);
    // The ASSERT inside the lambda returns only from the lambda, not from the test.
    auto p = f.pending_mut();
    ASSERT_TRUE(p);
    (*p)->upsert_array_meta(std::move(m));
  };
  // A chunk extent of 0 on axis 1, and a chunk shape with fewer axes than the array has.
  forge("zero", {3, 0});
  forge("short", {3});
  const std::vector<float> one{1};
  auto a = f.write_array<float>("zero", {0, 0}, view(one, {1, 1}));
  ASSERT_FALSE(a);
  // The zero extent is reported by axis instead of being used in chunk-index arithmetic.
  EXPECT_EQ(a.error().to_string(), "invalid footer: 'zero' has chunk extent 0 on axis 1");
  auto b = f.write_array<float>("short", {0, 0}, view(one, {1, 1}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "invalid footer: 'short' has a chunk shape of 1 axes for 2 dimensions");
  // Neither refused write left chunk entries for its array.
  EXPECT_TRUE(pending_chunks("zero").empty());
  EXPECT_TRUE(pending_chunks("short").empty());
}

// --------------------------------------------------------- edge shapes ----

TEST_F(WriteFixture, EmptyRegionsStoreNothing) {
  // 10x10 with 4x4 chunks; each write below has a zero extent on some axis, so it holds no cells.
  define<int32_t>("a", {10, 10}, std::vector<uint64_t>{4, 4});
  const std::vector<int32_t> none;
  ASSERT_TRUE(f.write_array<int32_t>("a", {5, 2}, view(none, {0, 3})));
  // Offset 10 plus extent 0 ends exactly at the size and is accepted; offset 11 in the error cases
  // is not.
  ASSERT_TRUE(f.write_array<int32_t>("a", {10, 10}, view(none, {0, 0})));  // at the very end
  ASSERT_TRUE(f.write_array<int32_t>("a", {4, 0}, view(none, {3, 0})));
  // Empty writes create no delta at all.
  EXPECT_FALSE(f.pending());
}

TEST_F(WriteFixture, RankZeroWritesOneChunk) {
  // Rank 0: an empty shape holds one cell, with fill 2.5.
  define<double>("s", {}, std::nullopt, FillValue::Float(2.5));
  ASSERT_TRUE(f.write_array<double>("s", {}, view(std::vector<double>{4.0}, {})));
  // The one chunk of a scalar has empty coordinates.
  EXPECT_EQ(pending_chunks("s"), (std::vector<Coords>{Coords{}}));
  // The written 4.0 replaces the fill.
  EXPECT_EQ(read_all<double>("s"), (std::vector<double>{4.0}));
}

// -------------------------------------------------------- element types ----

TEST_F(WriteFixture, StringsMergeIntoEmptyStringsWhateverTheFill) {
  // The chunk box 2x3 equals the array, so both writes below land in the same single chunk.
  define<std::string>("s", {2, 3}, std::vector<uint64_t>{2, 3}, FillValue::String("zz"));
  // Fills cells (0,1) and (0,2), row-major positions 1 and 2; the fill "zz" does not appear in the
  // cells left untouched.
  ASSERT_TRUE(f.write_array<std::string>("s", {0, 1}, view(std::vector<std::string>{"héllo", ""}, {1, 2})));
  EXPECT_EQ(read_all<std::string>("s"), (std::vector<std::string>{"", "héllo", "", "", "", ""}));
  // Earlier strings stay byte for byte in the uncovered cells.
  ASSERT_TRUE(f.flush());
  // Merges into the committed chunk: row 0 keeps "héllo" and "", and cells (1,1) and (1,2) take
  // "a" and "bc".
  ASSERT_TRUE(f.write_array<std::string>("s", {1, 0}, view(std::vector<std::string>{"a", "bc"}, {1, 2})));
  EXPECT_EQ(read_all<std::string>("s"), (std::vector<std::string>{"", "héllo", "", "a", "bc", ""}));
}

TEST_F(WriteFixture, AllEmptyStringsAreZeroOffsets) {
  define<std::string>("s", {3}, std::nullopt);
  // Three empty strings written as one full chunk.
  ASSERT_TRUE(f.write_array<std::string>("s", {0}, view(std::vector<std::string>(3), {3})));
  // The stored payload is 16 zero bytes for three empty strings.
  EXPECT_EQ(raw("s", {0}), std::vector<uint8_t>(16, 0));
}

struct TsFillCase {
  // Names the case for PrintTo and the test name.
  const char* label;
  // Fill passed to define, or none.
  std::optional<FillValue> fill;
  // Number read back in the never-written cells.
  int64_t want;
};

void PrintTo(const TsFillCase& c, std::ostream* os) { *os << c.label; }

class TimestampFill : public WriteFixture, public ::testing::WithParamInterface<TsFillCase> {};

TEST_P(TimestampFill, NeverWrittenCellsHoldTheFillNumber) {
  define<TimestampNs>("t", {4}, std::nullopt, GetParam().fill);
  // Only cell 1 is written; cells 0, 2 and 3 come from the fill.
  ASSERT_TRUE(f.write_array<TimestampNs>("t", {1}, view(std::vector<TimestampNs>{TimestampNs(-3)}, {1})));
  const int64_t w = GetParam().want;
  EXPECT_EQ(read_all<TimestampNs>("t"),
            (std::vector<TimestampNs>{TimestampNs(w), TimestampNs(-3), TimestampNs(w), TimestampNs(w)}));
}

// Timestamp and signed integer fills show up in the unwritten cells; unsigned, float and missing
// fills all read back as 0.
INSTANTIATE_TEST_SUITE_P(Fills, TimestampFill,
                         ::testing::Values(TsFillCase{"Timestamp", FillValue::Timestamp(5), 5},
                                           TsFillCase{"SignedInt", FillValue::Int(-7), -7},
                                           TsFillCase{"UnsignedInt", FillValue::UInt(3), 0},
                                           TsFillCase{"Float", FillValue::Float(2.0), 0},
                                           TsFillCase{"None", std::nullopt, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// Types of the same width receive identical payload bytes for identical bit patterns.
TEST_F(WriteFixture, SameWidthSameBitsSamePayload) {
  define<int64_t>("i64", {3}, std::nullopt);
  define<TimestampNs>("ts", {3}, std::nullopt);
  define<int32_t>("i32", {3}, std::nullopt);
  define<uint32_t>("u32", {3}, std::nullopt);
  define<float>("f32", {3}, std::nullopt);
  // 1LL << 40 needs more than 32 bits, so the upper half of an 8-byte cell is also compared.
  ASSERT_TRUE(f.write_array<int64_t>("i64", {0}, view(std::vector<int64_t>{-1, 0, 1LL << 40}, {3})));
  ASSERT_TRUE(f.write_array<TimestampNs>(
      "ts", {0}, view(std::vector<TimestampNs>{TimestampNs(-1), TimestampNs(0), TimestampNs(1LL << 40)}, {3})));
  EXPECT_EQ(raw("i64", {0}), raw("ts", {0}));
  // -0.0 and NaN check that float bits are stored as given, not normalised.
  const std::vector<float> fl{1.5f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<uint32_t> bits;
  // bit_cast gives the exact 32-bit pattern of each float.
  for (float x : fl) bits.push_back(std::bit_cast<uint32_t>(x));
  // Converts each uint32 pattern to int32; in C++20 this conversion is modular, so the bits are
  // unchanged.
  std::vector<int32_t> sbits(bits.begin(), bits.end());
  ASSERT_TRUE(f.write_array<float>("f32", {0}, view(fl, {3})));
  ASSERT_TRUE(f.write_array<uint32_t>("u32", {0}, view(bits, {3})));
  ASSERT_TRUE(f.write_array<int32_t>("i32", {0}, view(sbits, {3})));
  EXPECT_EQ(raw("f32", {0}), raw("u32", {0}));
  EXPECT_EQ(raw("f32", {0}), raw("i32", {0}));
  // 3 cells of 4 bytes.
  EXPECT_EQ(raw("f32", {0}).size(), 12u);
}

// ------------------------------------------------------ failed writes ----

// Zstd, but refuses to compress a block whose first int32 equals `marker`
// while `fails` is positive.
class RefusingCodec final : public codec::CompressionCodec {
 public:
  // Takes its id and decompress from the wrapped zstd codec, so only compress can differ.
  std::optional<std::string> id() const override { return inner_.id(); }
  // Reads the block's first four bytes as an int32 in host byte order. fetch_sub returns the value
  // before the decrement, so with fails = 1 the first matching block is refused and any later
  // match passes while fails goes negative; blocks shorter than 4 bytes are never refused.
  error::Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override {
    int32_t first = 0;
    if (raw.size() >= 4) std::memcpy(&first, raw.data(), 4);
    if (raw.size() >= 4 && first == marker.load() && fails.fetch_sub(1) > 0) {
      return error::fail(error::Error::codec("block refused"));
    }
    return inner_.compress(raw);
  }
  error::Result<platform::Bytes> decompress(std::span<const uint8_t> s, uint64_t n) const override {
    return inner_.decompress(s, n);
  }

  // Atomic because compress may run on pool threads; INT32_MIN is the value before a test sets
  // one.
  std::atomic<int32_t> marker{INT32_MIN};
  // Mutable so that the const compress can count down.
  mutable std::atomic<int> fails{0};

 private:
  // Zstd at level 3 does the real work.
  codec::ZstdCodec inner_{3};
};

// What the failing write meets: its array's old data pending, committed,
// committed and reopened, committed with another array pending, or
// committed with some of its own chunks pending.
enum class Before { Pending, Flushed, Reopened, OtherPending, MixedPending };

struct FailCase {
  // Names the case for PrintTo and the test name.
  const char* label;
  // State of the file when the failing write starts.
  Before before;
  // Values 0, 2 and 4 select the first, a middle or the last chunk of [1,10).
  size_t fail_at;  // index of the refused chunk among the write's five
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

// Not built on WriteFixture: the file is created inside the test with the refusing codec, and is
// held in an optional so that create and reopen can emplace a new one.
class FailedWrite : public ::testing::TestWithParam<FailCase> {
 protected:
  // One chunk per block: chunk k of a write is compressed by its own store.
  static constexpr uint64_t kChunk = 2;
  file::ArrayFileConfig cfg() {
    file::ArrayFileConfig c;
    c.codec = codec;
    // 8 bytes is exactly one chunk of two int32 cells.
    c.block_size = kChunk * sizeof(int32_t);
    return c;
  }
  // One codec object, so a reopened file shares its marker and counter.
  std::shared_ptr<RefusingCodec> codec = std::make_shared<RefusingCodec>();
  std::shared_ptr<InMemory> store = InMemory::create();
  std::optional<ArrayFile> f;

  // Whole int32 array; empty when the read fails, after recording the failure.
  std::vector<int32_t> read(const std::string& name) {
    auto a = f->read_array<int32_t>(name, {}, {});
    EXPECT_TRUE(a) << a.error().to_string();
    return a ? (*a)->to_vec() : std::vector<int32_t>{};
  }
  // Full chunk entries, not just coordinates, so any change to an entry is caught by equality.
  std::vector<layout::ChunkEntry> pending_entries(const std::string& name) {
    if (!f->pending()) return {};
    const auto* m = f->pending()->find_array(name);
    return m ? m->layout.chunks : std::vector<layout::ChunkEntry>{};
  }
  // ASSERT here returns only from reopen; a failure leaves f unchanged.
  void reopen() {
    auto r = ArrayFile::open(store, kBase, cfg());
    ASSERT_TRUE(r) << r.error().to_string();
    f.emplace(std::move(*r));
  }
};

TEST_P(FailedWrite, LeavesOnlyTheOldData) {
  const FailCase& c = GetParam();
  auto made = ArrayFile::create(store, kBase, cfg());
  ASSERT_TRUE(made);
  f.emplace(std::move(*made));
  // Array a has 10 cells in chunks of 2, so five chunks, with fill -1.
  ASSERT_TRUE(f->define_array<int32_t>("a", {"x"}, {10}, std::vector<uint64_t>{kChunk}, FillValue::Int(-1)));
  // Array b has 4 cells in two chunks and no fill.
  ASSERT_TRUE(f->define_array<int32_t>("b", {"x"}, {4}, std::vector<uint64_t>{kChunk}, std::nullopt));
  // Old contents of a: 1 to 10.
  const std::vector<int32_t> old = iota(10, 1);
  ASSERT_TRUE(f->write_array<int32_t>("a", {0}, view(old, {10})));
  std::vector<int32_t> want_a = old;
  // Every case except Pending commits the old data first.
  if (c.before != Before::Pending) {
    ASSERT_TRUE(f->flush());
    if (c.before == Before::Reopened) reopen();
  }
  // Chunk 0 of b becomes pending alongside the committed a.
  if (c.before == Before::OtherPending) {
    ASSERT_TRUE(f->write_array<int32_t>("b", {0}, view(std::vector<int32_t>{7, 7}, {2})));
  }
  if (c.before == Before::MixedPending) {
    // Chunk 2 and a part of chunk 4 pending, before the failing write.
    ASSERT_TRUE(f->write_array<int32_t>("a", {4}, view(std::vector<int32_t>{50, 60}, {2})));
    // Cell 9 covers only part of chunk 4 ([8,10)).
    ASSERT_TRUE(f->write_array<int32_t>("a", {9}, view(std::vector<int32_t>{90}, {1})));
    want_a[4] = 50, want_a[5] = 60, want_a[9] = 90;
  }
  // Snapshots taken just before the failing write, to compare with afterwards.
  const bool had_pending = f->pending().has_value();
  const auto entries_before = pending_entries("a");
  const auto b_before = read("b");

  // [1, 10): chunks 0 to 4, the first one partly covered.
  std::vector<int32_t> data(9);
  // Input values 1000 to 1008, for cells 1 to 9.
  for (size_t i = 0; i < data.size(); ++i) data[i] = 1000 + static_cast<int32_t>(i);
  // Chunk k's block starts with its first cell.
  codec->marker = c.fail_at == 0 ? want_a[0] : 1000 + static_cast<int32_t>(2 * c.fail_at - 1);
  // Exactly one refusal, so the retry below goes through.
  codec->fails = 1;
  auto r = f->write_array<int32_t>("a", {1}, view(data, {9}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "codec error: block refused");
  // 0 means the marked block was compressed exactly once during the failed write; a second
  // compression would have left -1.
  EXPECT_EQ(codec->fails.load(), 0);

  // The failure must not create a delta or drop one that existed.
  EXPECT_EQ(f->pending().has_value(), had_pending);
  EXPECT_EQ(pending_entries("a"), entries_before);
  EXPECT_EQ(read("a"), want_a);
  EXPECT_EQ(read("b"), b_before);
  // Committing after the failure must store only the old data, and a reopen must read the same.
  ASSERT_TRUE(f->flush());
  EXPECT_EQ(read("a"), want_a);
  reopen();
  EXPECT_EQ(read("a"), want_a);
  EXPECT_EQ(read("b"), b_before);

  // The same write then goes through whole.
  ASSERT_TRUE(f->write_array<int32_t>("a", {1}, view(data, {9})));
  ASSERT_TRUE(f->flush());
  reopen();
  // Cell 0 is outside the region and keeps its old value; cells 1 to 9 hold data.
  std::vector<int32_t> want_new{want_a[0]};
  want_new.insert(want_new.end(), data.begin(), data.end());
  EXPECT_EQ(read("a"), want_new);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedWrite,
    ::testing::Values(FailCase{"PendingFirst", Before::Pending, 0}, FailCase{"PendingMiddle", Before::Pending, 2},
                      FailCase{"PendingLast", Before::Pending, 4}, FailCase{"FlushedFirst", Before::Flushed, 0},
                      FailCase{"FlushedMiddle", Before::Flushed, 2}, FailCase{"FlushedLast", Before::Flushed, 4},
                      FailCase{"ReopenedFirst", Before::Reopened, 0}, FailCase{"ReopenedMiddle", Before::Reopened, 2},
                      FailCase{"ReopenedLast", Before::Reopened, 4},
                      FailCase{"OtherPendingMiddle", Before::OtherPending, 2},
                      FailCase{"OtherPendingLast", Before::OtherPending, 4},
                      FailCase{"MixedPendingFirst", Before::MixedPending, 0},
                      FailCase{"MixedPendingMiddle", Before::MixedPending, 2},
                      FailCase{"MixedPendingLast", Before::MixedPending, 4}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(WriteFixture, FailedMergeUndoesTheChunksStoredBeforeIt) {
  // Chunks [0,4) and [4,8).
  define<int32_t>("a", {8}, std::vector<uint64_t>{4});
  ASSERT_TRUE(f.flush());
  // Chunk 1 holds 3 cells for a box of 4: the merge of the second chunk fails
  // after the first was stored.
  ASSERT_TRUE(f.write_chunk_raw("a", {1}, std::vector<uint8_t>(3 * 4, 0)));
  ASSERT_TRUE(f.flush());
  ASSERT_FALSE(f.pending());
  // [0,6) covers chunk 0 fully, which is stored first, then partly covers chunk 1, whose merge
  // fails.
  auto r = f.write_array<int32_t>("a", {0}, view(iota(6), {6}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid footer: ShapeError/OutOfBounds: out of bounds indexing");
  // Chunk 0, stored earlier in the same write, is undone, and no delta remains.
  EXPECT_FALSE(f.pending());
}

// Blocks large enough to be compressed on the thread pool.
TEST(PoolBlocks, GoesToTheWriteThatFilledTheBlock) {
  // A 64 KiB block size is one block per chunk of a and b.
  constexpr uint64_t kCells = 16384;  // 64 KiB of int32: one block per chunk
  auto codec = std::make_shared<RefusingCodec>();
  file::ArrayFileConfig cfg;
  cfg.codec = codec;
  cfg.block_size = kCells * sizeof(int32_t);
  auto store = InMemory::create();
  auto made = ArrayFile::create(store, kBase, cfg);
  ASSERT_TRUE(made);
  ArrayFile f = std::move(*made);
  // Arrays a and b each have four chunks of kCells cells.
  ASSERT_TRUE(f.define_array<int32_t>("a", {"x"}, {4 * kCells}, std::vector<uint64_t>{kCells}, std::nullopt));
  ASSERT_TRUE(f.define_array<int32_t>("b", {"x"}, {4 * kCells}, std::vector<uint64_t>{kCells}, std::nullopt));
  // Array c is 32 bytes in all, far below a block.
  ASSERT_TRUE(f.define_array<int32_t>("c", {"x"}, {8}, std::vector<uint64_t>{4}, std::nullopt));
  ASSERT_TRUE(f.flush());

  const std::vector<int32_t> a_data = iota(4 * kCells, 0);
  // a_data starts at 0, so the first cell of chunk 2 is 2 * kCells.
  codec->marker = static_cast<int32_t>(2 * kCells);  // the third chunk of `a`
  // A large count, so that every compression of the marked block is refused.
  codec->fails = 1000;
  auto a = f.write_array<int32_t>("a", {0}, view(a_data, {4 * kCells}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "codec error: block refused");
  // A write that fills no block does not meet the refused one.
  ASSERT_TRUE(f.write_array<int32_t>("c", {0}, view(iota(4, 5), {4})));
  codec->fails = 0;

  const std::vector<int32_t> b_data = iota(4 * kCells, 7);
  // Arrives after the refusal; it must not receive the error produced for a.
  auto b = f.write_array<int32_t>("b", {0}, view(b_data, {4 * kCells}));
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_TRUE(f.flush());
  auto reopened = ArrayFile::open(store, kBase, cfg);
  ASSERT_TRUE(reopened);
  auto ra = reopened->read_array<int32_t>("a", {}, {});
  auto rb = reopened->read_array<int32_t>("b", {}, {});
  ASSERT_TRUE(ra && rb);
  // Without a fill, a reads back as zeros: the failed write left none of its chunks.
  EXPECT_EQ((*ra)->data(), std::vector<int32_t>(4 * kCells, 0));
  EXPECT_EQ((*rb)->data(), b_data);
  auto rc = reopened->read_array<int32_t>("c", {}, {});
  ASSERT_TRUE(rc);
  // The tail of c was never written and reads back as 0.
  EXPECT_EQ((*rc)->data(), (std::vector<int32_t>{5, 6, 7, 8, 0, 0, 0, 0}));
}

// The blocks a write fills go to the pool, and the write waits for them; with
// every worker busy until the write returns, it must compress them itself.
TEST(PoolBlocks, WriteNeverWaitsOnQueuedPoolWork) {
  constexpr uint64_t kCells = 16384;
  file::ArrayFileConfig cfg;
  // No codec is set here, so the config's default codec is used.
  cfg.block_size = kCells * sizeof(int32_t);
  auto made = ArrayFile::create(InMemory::create(), kBase, cfg);
  ASSERT_TRUE(made);
  ArrayFile f = std::move(*made);
  // Eight chunks of one block each.
  ASSERT_TRUE(f.define_array<int32_t>("a", {"x"}, {8 * kCells}, std::vector<uint64_t>{kCells}, std::nullopt));

  auto& pool = platform::ThreadPool::global();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<size_t> busy{0};
  std::vector<platform::JoinHandle<void>> blockers;
  // One blocker per worker, each parked on the condition variable until release is set.
  for (size_t i = 0; i < pool.size(); ++i) {
    blockers.push_back(pool.spawn([&] {
      ++busy;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
  }
  while (busy.load() < pool.size()) std::this_thread::yield();

  const std::vector<int32_t> data = iota(8 * kCells, 3);
  std::promise<bool> wrote;
  auto result = wrote.get_future();
  // Runs the write on its own thread, so that the test times out instead of hanging, and reports
  // the result through the promise.
  std::thread writer([&] { wrote.set_value(f.write_array<int32_t>("a", {0}, view(data, {8 * kCells})).has_value()); });
  // Waits at most 60 seconds for the write.
  const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    // The blockers are released whatever the outcome, so the joins below can finish.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  writer.join();
  for (auto& b : blockers) b.join();
  // Checked only after every thread is joined, so a failure leaves no thread running.
  ASSERT_TRUE(finished) << "the write waited on queued pool work";
  EXPECT_TRUE(result.get());
  // No block allocation is still in flight once the write has returned.
  EXPECT_EQ(f.pending()->allocator().in_flight(), 0u);
  auto back = f.read_array<int32_t>("a", {}, {});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->data(), data);
}

// ---------------------------------------------------- zero-length chunks ----

class EmptyChunk : public WriteFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(EmptyChunk, NamesABlockThatIsCommitted) {
  // An axis of length 0: its one chunk has an empty box and an empty payload.
  define<int32_t>("e", {0, 3}, std::nullopt);
  // One chunk of 100 int32 cells in array a.
  define<int32_t>("a", {100}, std::vector<uint64_t>{100});
  // Bytes before it in the delta: none, or exactly one full block.
  const size_t before = GetParam();
  // 200 bytes of 1s in a's chunk; the full writes below cover that chunk whole and never read
  // these bytes.
  if (before) { ASSERT_TRUE(f.write_chunk_raw("a", {0}, std::vector<uint8_t>(before, 1))); }
  // An empty payload for the single chunk of e.
  ASSERT_TRUE(f.write_chunk_raw("e", {0, 0}, {}));
  ASSERT_TRUE(f.pending());
  const auto* rec = f.pending()->find_array("e");
  ASSERT_NE(rec, nullptr);
  // The empty chunk names the allocator's current block, which the next flush commits.
  EXPECT_EQ(rec->layout.chunks.at(0).block_id, f.pending()->allocator().current_block());

  auto flushed = f.flush();
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_TRUE(raw("e", {0, 0}).empty());
  // Two rounds of reopen, write and commit: e's reference to its block must keep resolving after
  // later commits.
  for (int i = 0; i < 2; ++i) {
    f = reopen();
    EXPECT_TRUE(raw("e", {0, 0}).empty());
    ASSERT_TRUE(f.write_array<int32_t>("a", {0}, view(iota(100), {100})));
    auto again = f.flush();
    ASSERT_TRUE(again) << again.error().to_string();
  }
  // The last full write of a wins.
  EXPECT_EQ(read_all<int32_t>("a"), iota(100));
}

INSTANTIATE_TEST_SUITE_P(Before, EmptyChunk, ::testing::Values(size_t{0}, size_t{200}),
                         [](const auto& info) { return info.param ? "AfterAFullBlock" : "Alone"; });

// --------------------------------------------------------- random writes ----

template <class T>
T make_value(std::mt19937& rng);
template <>
int32_t make_value<int32_t>(std::mt19937& rng) {
  // Any 32-bit value, negative ones included.
  return static_cast<int32_t>(rng());
}
template <>
std::string make_value<std::string>(std::mt19937& rng) {
  // 0 to 4 copies of one lowercase letter.
  return std::string(rng() % 5, static_cast<char>('a' + rng() % 26));
}

// Random shapes, chunk shapes and writes, checked after every write against a
// dense reference, then after flush and reopen.
template <class T>
void random_writes(WriteFixture& fx, uint32_t seed, const T& fill_cell, std::optional<FillValue> fill) {
  // A fixed seed makes each run repeatable, and the messages below report it.
  std::mt19937 rng(seed);
  // Rank 1 to 3; each axis has length 1 to 9, and each chunk extent is 1 up to that length.
  const size_t r = 1 + rng() % 3;
  std::vector<uint64_t> shape(r), chunk(r);
  for (size_t d = 0; d < r; ++d) {
    shape[d] = 1 + rng() % 9;
    chunk[d] = 1 + rng() % shape[d];
  }
  // The name is unique per seed, so all calls share one file without clashing.
  const std::string name = "p" + std::to_string(seed);
  auto def = fx.f.define_array<T>(name, std::vector<std::string>(r, "x"), shape, chunk, fill);
  ASSERT_TRUE(def) << def.error().to_string();
  // The reference starts as the cell every unwritten element should read back as.
  auto ref = *platform::NdArray<T>::filled(shape, fill_cell);
  for (int w = 0; w < 12; ++w) {
    std::vector<uint64_t> off(r), ext(r);
    uint64_t n = 1;
    for (size_t d = 0; d < r; ++d) {
      // The offset lies in [0, shape] and the extent in [0, shape - offset], so every region is in
      // bounds and may be empty.
      off[d] = rng() % (shape[d] + 1);
      ext[d] = rng() % (shape[d] - off[d] + 1);
      n *= ext[d];
    }
    std::vector<T> data(n);
    for (auto& x : data) x = make_value<T>(rng);
    auto res = fx.f.write_array<T>(name, off, view(data, ext));
    ASSERT_TRUE(res) << res.error().to_string();
    std::vector<platform::SliceSpec> dst(r), src(r);
    for (size_t d = 0; d < r; ++d) {
      dst[d] = {off[d], off[d] + ext[d], 1};
      src[d] = {0, ext[d], 1};
    }
    // Empty writes change nothing, so the reference is updated only when the write has cells.
    if (n) ref.assign_region(dst, view(data, ext), src);
    ASSERT_EQ(fx.template read_all<T>(name), ref.data()) << "seed " << seed << " write " << w;
    // A commit midway, so that later writes merge with committed chunks as well as pending ones.
    if (w == 6) {
      ASSERT_TRUE(fx.f.flush());
    }
  }
  ASSERT_TRUE(fx.f.flush());
  // Reopening proves the final state was committed, not just held in the delta.
  fx.f = fx.reopen();
  EXPECT_EQ(fx.template read_all<T>(name), ref.data()) << "seed " << seed << " after reopen";
}

TEST_F(WriteFixture, RandomWritesMatchADenseReference) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // Signed int fill -5 is both the stored fill and the expected cell.
    random_writes<int32_t>(*this, seed, -5, FillValue::Int(-5));
    // The string fill "x" is given, yet unwritten strings read back empty; seed + 1000 keeps these
    // names apart from the int32 ones.
    random_writes<std::string>(*this, seed + 1000, std::string(), FillValue::String("x"));
  }
}

}  // namespace
