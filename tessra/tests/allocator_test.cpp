/*
 * Tests DeltaAllocator, which packs chunks into blocks, compresses each closed block with a codec,
 * writes it to a file and hands over the file and block table in commit. Threshold cases fix when
 * a block closes and which ChunkLocation {offset, len, block_id} each chunk gets. Read-back,
 * fetch-error and failure tests check that a chunk reads back from the open block, from a closed
 * block or from a written one, and that a failure keeps earlier state. Parallel tests compare
 * pool-compressing allocators with a Parallelism{0, 0} reference fed the same chunks, and use a
 * gated, failing codec to hold blocks in flight. The last group caps the file size to force write
 * errors.
 */
#include "tessra/src/delta/allocator.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/src/concurrency.hpp"

namespace {

using tessra::block::BlockMeta;
using tessra::codec::CodecPtr;
using tessra::delta::allocator::ChunkLocation;
using tessra::delta::allocator::DeltaAllocator;
using tessra::delta::allocator::Parallelism;
using tessra::error::Error;
using tessra::error::Result;

// The bytes depend on both seed and position, so a chunk read from the wrong place or with another
// seed shows up as a mismatch; seed 0 starts 0, 7, 14, and the i >> 5 term shifts the sequence
// every 32 bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 5));
  return v;
}

// Uses create's default Parallelism; make_parallel below passes one explicitly.
DeltaAllocator make(CodecPtr codec, size_t block_size) {
  auto a = DeltaAllocator::create(std::move(codec), block_size);
  EXPECT_TRUE(a.has_value()) << a.error().to_string();
  return std::move(*a);
}

CodecPtr none() { return std::make_shared<tessra::codec::NoCompression>(); }

// ---- block threshold ----

struct ThresholdCase {
  std::string name;
  size_t block_size;
  std::vector<size_t> chunks;
  std::vector<ChunkLocation> locations;
  // Stored lengths equal raw ones here, since these cases use NoCompression.
  std::vector<uint64_t> block_raw_lens;  // blocks written before commit
  // Bytes still in the open block after the last allocate.
  size_t open_len;
};

class Threshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(Threshold, PacksChunksIntoBlocks) {
  const ThresholdCase& c = GetParam();
  DeltaAllocator a = make(none(), c.block_size);
  std::vector<ChunkLocation> locs;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    auto loc = a.allocate(pattern(c.chunks[i], static_cast<uint8_t>(i)));
    ASSERT_TRUE(loc.has_value()) << loc.error().to_string();
    locs.push_back(*loc);
  }
  EXPECT_EQ(locs, c.locations);
  std::vector<uint64_t> raw;
  uint64_t running = 0;
  // Each block's offset must be the sum of the stored lengths before it, and written() that
  // running total; current_block() equals the block count because nothing is in flight with this
  // codec.
  for (size_t i = 0; i < a.blocks().size(); ++i) {
    const BlockMeta& b = a.blocks()[i];
    raw.push_back(b.raw_len);
    EXPECT_EQ(b.block_id, i);
    EXPECT_EQ(b.offset, running);
    EXPECT_EQ(b.stored_len, b.raw_len);  // stored unchanged
    EXPECT_FALSE(b.codec.has_value());
    running += b.stored_len;
  }
  EXPECT_EQ(raw, c.block_raw_lens);
  EXPECT_EQ(a.written(), running);
  EXPECT_EQ(a.current_block(), a.blocks().size());
  EXPECT_EQ(a.open_block().size(), c.open_len);
}

// Worked case long_chunk_whole_in_one_block: 30 bytes stay open, the 250-byte chunk brings the
// block to 280 ≥ 100, so block 0 is written holding both chunks whole, and the 5-byte chunk starts
// block 1 at offset 0. A block closes when its length reaches block_size and never splits a chunk.
// With block_size 0 each chunk with bytes closes its block, but an empty block stays open. In
// many_blocks, 5 + 5 ≥ 8 closes block 0, the next two chunks close block 1, and the 20-byte chunk
// closes block 2.
INSTANTIATE_TEST_SUITE_P(
    Allocator, Threshold,
    ::testing::Values(
        ThresholdCase{"sum_reaches_block_size", 100, {40, 60}, {{0, 40, 0}, {40, 60, 0}}, {100}, 0},
        ThresholdCase{"sum_one_below_stays_open", 100, {40, 59}, {{0, 40, 0}, {40, 59, 0}}, {}, 99},
        ThresholdCase{"long_chunk_whole_in_one_block",
                      100,
                      {30, 250, 5},
                      {{0, 30, 0}, {30, 250, 0}, {0, 5, 1}},
                      {280},
                      5},
        ThresholdCase{"zero_length_chunk_at_end", 100, {10, 0, 0}, {{0, 10, 0}, {10, 0, 0}, {10, 0, 0}}, {}, 10},
        ThresholdCase{"zero_length_after_block_written",
                      10,
                      {10, 0, 3},
                      {{0, 10, 0}, {0, 0, 1}, {0, 3, 1}},
                      {10},
                      3},
        ThresholdCase{"zero_block_size_writes_each_chunk",
                      0,
                      {0, 4, 0, 2},
                      {{0, 0, 0}, {0, 4, 0}, {0, 0, 1}, {0, 2, 1}},
                      {4, 2},
                      0},
        ThresholdCase{"many_blocks", 8, {5, 5, 5, 5, 20}, {{0, 5, 0}, {5, 5, 0}, {0, 5, 1}, {5, 5, 1}, {0, 20, 2}},
                      {10, 10, 20}, 0}),
    [](const auto& info) { return info.param.name; });

// ---- read-back, for each codec ----

class ReadBack : public ::testing::TestWithParam<std::string> {
 protected:
  CodecPtr codec() const {
    // Any other parameter falls back to no compression, which the "none" case relies on.
    if (GetParam() == "lz4") return std::make_shared<tessra::codec::Lz4Codec>();
    if (GetParam() == "zstd") return std::make_shared<tessra::codec::ZstdCodec>(3);
    return none();
  }
};

TEST_P(ReadBack, SameBytesBeforeAndAfterBlockWritten) {
  DeltaAllocator a = make(codec(), 1000);
  std::vector<std::vector<uint8_t>> chunks = {pattern(300, 1), pattern(0, 2), pattern(450, 3), pattern(10, 4)};
  std::vector<ChunkLocation> locs;
  // The last chunk is held back until block 0 has been written.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    auto loc = a.allocate(chunks[i]);
    ASSERT_TRUE(loc.has_value());
    locs.push_back(*loc);
    auto open = a.fetch(*loc);
    ASSERT_TRUE(open.has_value()) << open.error().to_string();
    EXPECT_EQ(open->to_vector(), chunks[i]);
  }
  // 300 + 0 + 450 = 750 bytes are below 1000, so everything so far is still in the open block.
  ASSERT_TRUE(a.blocks().empty());
  // 750 + 300 bytes reach the threshold: block 0 is written.
  auto big = pattern(300, 9);
  ASSERT_TRUE(a.allocate(big).has_value());
  ASSERT_EQ(a.blocks().size(), 1u);
  EXPECT_EQ(a.blocks()[0].codec, codec()->id());
  EXPECT_EQ(a.blocks()[0].raw_len, 1050u);
  for (size_t i = 0; i < locs.size(); ++i) {
    auto written = a.fetch(locs[i]);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(written->to_vector(), chunks[i]);
  }
  auto last = a.allocate(chunks[3]);
  ASSERT_TRUE(last.has_value());
  // The 10-byte chunk starts block 1 at offset 0, since the 300-byte chunk closed block 0.
  EXPECT_EQ(*last, (ChunkLocation{0, 10, 1}));
  EXPECT_EQ(a.fetch(*last)->to_vector(), chunks[3]);

  // The committed file holds exactly the written blocks.
  uint64_t before = a.written();
  auto committed = std::move(a).commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  ASSERT_EQ(committed->blocks.size(), 2u);
  EXPECT_EQ(committed->length, committed->blocks[0].stored_len + committed->blocks[1].stored_len);
  // commit also writes the open block holding the 10-byte chunk, so the file ends up longer than
  // what had been written before.
  EXPECT_GT(committed->length, before);
  // The buffer is 16 bytes longer than length, so reading to the end shows that the file holds no
  // more than length bytes.
  std::vector<uint8_t> file(committed->length + 16);
  size_t got = 0;
  for (;;) {
    auto n = committed->file.read_some(std::span<uint8_t>(file).subspan(got));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got += *n;
  }
  ASSERT_EQ(got, committed->length);
  const BlockMeta& b1 = committed->blocks[1];
  // Block 1 is decoded straight from the file at its recorded offset and lengths, without going
  // through fetch.
  auto raw = tessra::codec::decompress_by_id(
      b1.codec, std::span<const uint8_t>(file).subspan(b1.offset, b1.stored_len), b1.raw_len);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->to_vector(), chunks[3]);
}

INSTANTIATE_TEST_SUITE_P(Allocator, ReadBack, ::testing::Values("none", "lz4", "zstd"),
                         [](const auto& info) { return info.param; });

// ---- commit ----

TEST(AllocatorCommit, EmptyBufferHandsOverEmptyFile) {
  DeltaAllocator a = make(std::make_shared<tessra::codec::ZstdCodec>(3), 64);
  auto c = std::move(a).commit();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->blocks.empty());
  EXPECT_EQ(c->length, 0u);
  uint8_t byte;
  // A one-byte read returning 0 shows that the handed-over file is empty.
  auto n = c->file.read_some(std::span<uint8_t>(&byte, 1));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(AllocatorCommit, AfterFillingAllocateAddsNoBlock) {
  DeltaAllocator a = make(none(), 16);
  ASSERT_TRUE(a.allocate(pattern(16, 0)).has_value());
  auto c = std::move(a).commit();
  ASSERT_TRUE(c.has_value());
  // The 16-byte chunk already closed block 0 in allocate; commit finds an empty open block and
  // adds no block for it.
  ASSERT_EQ(c->blocks.size(), 1u);
  EXPECT_EQ(c->length, 16u);
}

TEST(AllocatorCommit, WritesOpenBlockLast) {
  DeltaAllocator a = make(none(), 16);
  ASSERT_TRUE(a.allocate(pattern(20, 0)).has_value());
  ASSERT_TRUE(a.allocate(pattern(3, 0)).has_value());
  auto c = std::move(a).commit();
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->blocks.size(), 2u);
  // The 20-byte chunk passed the 16-byte threshold and closed block 0 alone; the 3 open bytes
  // become block 1 at offset 20.
  EXPECT_EQ(c->blocks[1], (BlockMeta{1, 20, 3, 3, std::nullopt}));
  EXPECT_EQ(c->length, 23u);
}

TEST(AllocatorCommit, ZeroLengthChunkInAnEmptyOpenBlockGetsItsBlock) {
  // Alone, and after a block that the previous chunk filled: the location
  // names the open block, which commit writes with one unreferenced byte.
  for (size_t before : {size_t{0}, size_t{16}}) {
    DeltaAllocator a = make(none(), 16);
    if (before) { ASSERT_TRUE(a.allocate(pattern(before, 0)).has_value()); }
    auto loc = a.allocate({});
    ASSERT_TRUE(loc.has_value());
    // With 16 bytes first, that chunk fills and writes block 0, so the empty chunk lands in block
    // 1.
    const uint32_t id = before ? 1 : 0;
    EXPECT_EQ(*loc, (ChunkLocation{0, 0, id}));
    EXPECT_EQ(a.blocks().size(), id);  // nothing written by the empty chunk itself
    auto c = std::move(a).commit();
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->blocks.size(), id + 1u);
    EXPECT_EQ(c->blocks.back(), (BlockMeta{id, before, 1, 1, std::nullopt}));
    EXPECT_EQ(c->length, before + 1);
  }
  // Followed by bytes, the block needs no padding.
  DeltaAllocator b = make(none(), 16);
  ASSERT_TRUE(b.allocate({}).has_value());
  ASSERT_TRUE(b.allocate(pattern(3, 0)).has_value());
  auto c = std::move(b).commit();
  ASSERT_TRUE(c.has_value());
  // The empty chunk shares block 0 with the 3 bytes after it, so the file is just those 3 bytes.
  EXPECT_EQ(c->length, 3u);
}

// ---- fetch errors ----

struct BadLocation {
  std::string name;
  ChunkLocation loc;
};

class FetchOutOfRange : public ::testing::TestWithParam<BadLocation> {};

TEST_P(FetchOutOfRange, IsBlockOutOfRange) {
  for (const std::string codec : {"none", "zstd"}) {
    DeltaAllocator a = make(codec == "none" ? none() : std::make_shared<tessra::codec::ZstdCodec>(3), 10);
    // 12 ≥ 10 closes block 0 at 12 bytes, and block 1 stays open with 4, so each bad location is
    // tried against both a written block and an open one.
    ASSERT_TRUE(a.allocate(pattern(12, 0)).has_value());  // block 0, 12 bytes
    ASSERT_TRUE(a.allocate(pattern(4, 0)).has_value());   // open block 1, 4 bytes
    auto r = a.fetch(GetParam().loc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::block_out_of_range(GetParam().loc.block_id));
    EXPECT_EQ(r.error().to_string(), "block out of range: " + std::to_string(GetParam().loc.block_id));
  }
}

// Block 7 does not exist. 2 + 3 runs past the open block's 4 bytes. 10 + 3 and 13 + 0 run past
// written block 0's 12 bytes. Offset 1 with length SIZE_MAX has an end that wraps around size_t
// and must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Allocator, FetchOutOfRange,
    ::testing::Values(BadLocation{"unknown_block", {0, 1, 7}},
                      BadLocation{"past_open_block", {2, 3, 1}},
                      BadLocation{"past_written_block", {10, 3, 0}},
                      BadLocation{"offset_past_written_block", {13, 0, 0}},
                      BadLocation{"wrapping_range", {1, SIZE_MAX, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(AllocatorFetch, RangeEndingAtBlockEndSucceeds) {
  DeltaAllocator a = make(std::make_shared<tessra::codec::Lz4Codec>(), 10);
  auto data = pattern(12, 5);
  ASSERT_TRUE(a.allocate(data).has_value());
  // 4 + 8 = 12 ends exactly at block 0's end, and offset 12 with length 0 is an empty read at that
  // end; both succeed.
  auto r = a.fetch({4, 8, 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_vector(), std::vector<uint8_t>(data.begin() + 4, data.end()));
  auto empty = a.fetch({12, 0, 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A codec whose behaviour the tests choose.
class FakeCodec final : public tessra::codec::CompressionCodec {
 public:
  // Fail refuses every compression. Truncate stores only the first half of the block, and
  // decompress returns the stored bytes as they are, so a fetch sees a block shorter than its raw
  // length.
  enum class Mode { Fail, Truncate };
  FakeCodec(Mode mode, std::optional<std::string> id) : mode_(mode), id_(std::move(id)) {}
  std::optional<std::string> id() const override { return id_; }
  Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override {
    if (mode_ == Mode::Fail) return tessra::error::fail(Error::codec("no space"));
    return platform::Bytes::copy_from(raw.first(raw.size() / 2));
  }
  Result<platform::Bytes> decompress(std::span<const uint8_t> s, uint64_t) const override {
    return platform::Bytes::copy_from(s);
  }

 private:
  Mode mode_;
  std::optional<std::string> id_;
};

TEST(AllocatorFailure, CompressionFailureChangesNothing) {
  DeltaAllocator a = make(std::make_shared<FakeCodec>(FakeCodec::Mode::Fail, "zstd"), 8);
  auto first = a.allocate(pattern(5, 0));
  ASSERT_TRUE(first.has_value());
  // The first 5 bytes stay open (5 < 8); this chunk brings the block to 10, closes it, and its
  // compression fails.
  auto r = a.allocate(pattern(5, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "codec error: no space");
  EXPECT_TRUE(a.blocks().empty());
  EXPECT_EQ(a.written(), 0u);
  EXPECT_EQ(a.current_block(), 0u);
  EXPECT_EQ(a.open_block().size(), 10u);  // the chunk stays, unreferenced
  EXPECT_EQ(a.fetch(*first)->to_vector(), pattern(5, 0));
  // The failed block is still pending, so commit fails too and hands over no file.
  EXPECT_FALSE(std::move(a).commit().has_value());
}

TEST(AllocatorFailure, UndecodableBlockIsCodecError) {
  // Blocks labelled "zstd" that are not zstd frames, and an unknown label.
  for (auto [id, text] : {std::pair<std::string, std::string>{"zstd", "codec error: "},
                          {"bogus", "codec error: unknown codec: bogus"}}) {
    DeltaAllocator a = make(std::make_shared<FakeCodec>(FakeCodec::Mode::Truncate, id), 8);
    auto loc = a.allocate(pattern(10, 0));
    ASSERT_TRUE(loc.has_value());
    auto r = a.fetch(*loc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Codec);
    EXPECT_TRUE(r.error().to_string().starts_with(text)) << r.error().to_string();
  }
}

TEST(AllocatorFailure, RawBlockShorterThanRangeIsOutOfRange) {
  // Stored "raw" but only half the bytes: the chunk lies past the block's end.
  DeltaAllocator a = make(std::make_shared<FakeCodec>(FakeCodec::Mode::Truncate, std::nullopt), 8);
  auto loc = a.allocate(pattern(10, 0));
  ASSERT_TRUE(loc.has_value());
  auto r = a.fetch(*loc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::block_out_of_range(0));
  // A range inside the 5 stored bytes still reads, so the range is checked against what
  // decompression returned.
  auto head = a.fetch({0, 5, 0});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->to_vector(), pattern(5, 0));
}

// ---- chunks the format cannot describe ----

class HugeChunk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 4 GiB private anonymous read-only mapping with no reservation gives a span longer than a
    // block may be without committing memory; the test is skipped when the address space cannot
    // hold it.
    map_ = ::mmap(nullptr, kLen, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map_ == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  }
  void TearDown() override {
    if (map_ != MAP_FAILED) ::munmap(map_, kLen);
  }
  std::span<const uint8_t> huge(size_t len) const { return {static_cast<const uint8_t*>(map_), len}; }

  static constexpr size_t kLen = size_t{1} << 32;
  void* map_ = MAP_FAILED;
};

TEST_F(HugeChunk, RefusedBeforeAnythingChanges) {
  DeltaAllocator a = make(none(), 8388608);
  auto first = a.allocate(pattern(10, 0));
  ASSERT_TRUE(first.has_value());
  for (size_t len : {kLen, kLen - 10}) {  // the chunk alone; the block it would make
    // kLen - 10 plus the 10 open bytes would make a block of exactly 2^32 bytes, so the limit
    // applies to the block as well as to the chunk.
    auto r = a.allocate(huge(len));
    ASSERT_FALSE(r.has_value());
    // The chunk is refused as Io, and the open block, the block table and the block counter are
    // left as they were.
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_EQ(a.open_block().size(), 10u);
    EXPECT_TRUE(a.blocks().empty());
    EXPECT_EQ(a.current_block(), 0u);
  }
  EXPECT_EQ(a.fetch(*first)->to_vector(), pattern(10, 0));
}

// ---- compression on the thread pool ----

CodecPtr codec_named(const std::string& name) {
  if (name == "lz4") return std::make_shared<tessra::codec::Lz4Codec>();
  if (name == "zstd") return std::make_shared<tessra::codec::ZstdCodec>(3);
  return none();
}

DeltaAllocator make_parallel(CodecPtr codec, size_t block_size, Parallelism p) {
  auto a = DeltaAllocator::create(std::move(codec), block_size, p);
  EXPECT_TRUE(a.has_value()) << a.error().to_string();
  return std::move(*a);
}

// The reference configuration that every parallel run is compared with.
constexpr Parallelism kSequential{0, 0};

// The whole committed file.
std::vector<uint8_t> file_bytes(tessra::delta::allocator::Committed& c) {
  // Starts one byte past length and doubles when full, so a file longer than length is read whole
  // and shows up as a mismatch instead of being cut off.
  std::vector<uint8_t> out(c.length + 1);
  size_t got = 0;
  for (;;) {
    auto n = c.file.read_some(std::span<uint8_t>(out).subspan(got));
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) break;
    got += *n;
    if (got == out.size()) out.resize(out.size() * 2);
  }
  out.resize(got);
  return out;
}

// Commits `a` and expects the blocks and file of a sequential buffer fed `data`.
void expect_as_sequential(DeltaAllocator a, CodecPtr codec, size_t block_size,
                          const std::vector<std::vector<uint8_t>>& data) {
  // The reference is fed the same chunks in the same order, so block tables and file bytes must
  // match byte for byte.
  DeltaAllocator ref = make_parallel(std::move(codec), block_size, kSequential);
  for (const auto& d : data) ASSERT_TRUE(ref.allocate(d).has_value());
  auto want = std::move(ref).commit();
  auto got = std::move(a).commit();
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(got->blocks, want->blocks);
  EXPECT_EQ(file_bytes(*got), file_bytes(*want));
}

// A compressible chunk whose first byte is `seed`.
std::vector<uint8_t> chunk_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Runs of 64 equal bytes cycling through five values: seed 3 gives 64 threes, 64 fours and so on
  // up to 64 sevens, then threes again, so lz4 and zstd really shrink these blocks.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + (i / 64) % 5);
  return v;
}

struct Workload {
  std::string name;
  size_t block_size;
  std::vector<size_t> chunks;
  size_t flush_every = 0;  // flush_block after every n-th chunk
};

std::vector<size_t> lengths(size_t count, size_t step, size_t mod) {
  std::vector<size_t> v(count);
  // i * step mod mod gives varied sizes: step 37 and mod 300 give 0, 37, 74, ..., 296, 33, and
  // because 37 and 300 share no factor a zero recurs every 300 entries.
  for (size_t i = 0; i < count; ++i) v[i] = (i * step) % mod;
  return v;
}

std::vector<size_t> repeated(std::vector<size_t> pattern, size_t times) {
  std::vector<size_t> v;
  for (size_t t = 0; t < times; ++t) v.insert(v.end(), pattern.begin(), pattern.end());
  return v;
}

struct ParallelCase {
  std::string name;
  Parallelism parallel;
};

class SameAsSequential
    : public ::testing::TestWithParam<std::tuple<Workload, std::string, ParallelCase>> {};

TEST_P(SameAsSequential, FileTableAndChunksMatch) {
  const auto& [work, codec_name, pc] = GetParam();
  DeltaAllocator ref = make_parallel(codec_named(codec_name), work.block_size, kSequential);
  DeltaAllocator par = make_parallel(codec_named(codec_name), work.block_size, pc.parallel);
  std::vector<std::vector<uint8_t>> data;
  std::vector<ChunkLocation> locs;
  for (size_t i = 0; i < work.chunks.size(); ++i) {
    data.push_back(chunk_bytes(work.chunks[i], static_cast<uint8_t>(i)));
    auto want = ref.allocate(data.back());
    auto got = par.allocate(data.back());
    ASSERT_TRUE(want.has_value() && got.has_value()) << i;
    // The location and current_block must match the reference after every allocate, so parallel
    // compression never changes how chunks are packed.
    ASSERT_EQ(*got, *want) << i;
    ASSERT_EQ(par.current_block(), ref.current_block());
    locs.push_back(*got);
    // Read back wherever the chunk is now: open, in flight or written.
    auto back = par.fetch(*got);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_EQ(back->to_vector(), data.back()) << i;
    // After a flush the in-flight queue is empty, and the block tables and written byte counts
    // must already agree.
    if (work.flush_every != 0 && (i + 1) % work.flush_every == 0) {
      ASSERT_TRUE(ref.flush_block().has_value());
      ASSERT_TRUE(par.flush_block().has_value());
      EXPECT_EQ(par.in_flight(), 0u);
      ASSERT_EQ(par.blocks(), ref.blocks());
      ASSERT_EQ(par.written(), ref.written());
    }
  }
  // Every earlier chunk, from any kind of block.
  for (size_t i = 0; i < locs.size(); i += 7) {
    auto back = par.fetch(locs[i]);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_EQ(back->to_vector(), data[i]) << i;
  }
  // drain finishes the closed blocks without closing the open one, so the open blocks of the two
  // allocators must still have the same size.
  ASSERT_TRUE(par.drain().has_value());
  EXPECT_EQ(par.in_flight(), 0u);
  EXPECT_EQ(par.blocks(), ref.blocks());
  EXPECT_EQ(par.open_block().size(), ref.open_block().size());

  auto want = std::move(ref).commit();
  auto got = std::move(par).commit();
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(got->blocks, want->blocks);
  EXPECT_EQ(got->length, want->length);
  EXPECT_EQ(file_bytes(*got), file_bytes(*want));
}

// Five workloads by three codecs by four parallelism settings. In exact_fill every fourth 256-byte
// chunk closes a 1024-byte block. large_chunks and big_blocks mix chunks bigger than half a block
// with tiny and empty ones.
INSTANTIATE_TEST_SUITE_P(
    Allocator, SameAsSequential,
    ::testing::Combine(
        ::testing::Values(Workload{"many_small", 4096, lengths(1500, 37, 300)},
                          Workload{"large_chunks", 4096, repeated({10000, 3, 9000, 0, 20000, 1}, 8)},
                          Workload{"exact_fill", 1024, repeated({256}, 64)},
                          Workload{"with_flushes", 4096, lengths(1200, 53, 700), 97},
                          Workload{"big_blocks", 100000, repeated({30000, 45000, 7}, 20)}),
        ::testing::Values("none", "lz4", "zstd"),
        ::testing::Values(ParallelCase{"auto", {Parallelism::kAuto, 0}}, ParallelCase{"one", {1, 0}},
                          ParallelCase{"three", {3, 0}}, ParallelCase{"defaults", {}})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param) + "_" + std::get<2>(info.param).name;
    });

// Forwards to zstd. Compressions can be held at a gate; blocks whose first
// byte is `fail_marker` are refused while `fails_left` is positive.
class HookCodec final : public tessra::codec::CompressionCodec {
 public:
  std::optional<std::string> id() const override { return inner_.id(); }
  Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override {
    // calls counts compressions before the gate, so a test can wait until a given number are held
    // there; running counts those past it.
    ++calls;
    // Records a compression that began after the test marked the codec destroyed.
    if (destroyed) misuse = true;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
    }
    ++running;
    Result<platform::Bytes> r;
    // fetch_sub returns the old count, so fails_left = 1 refuses exactly one block that starts
    // with fail_marker.
    if (!raw.empty() && raw[0] == fail_marker && fails_left.fetch_sub(1) > 0)
      r = tessra::error::fail(Error::codec("block refused"));
    else
      r = inner_.compress(raw);
    --running;
    return r;
  }
  // The pool-wide path is counted separately, so a test can tell which path a block took; the work
  // done is the same.
  Result<platform::Bytes> compress_parallel(std::span<const uint8_t> raw) const override {
    ++parallel_calls;
    return compress(raw);
  }
  Result<platform::Bytes> decompress(std::span<const uint8_t> s, uint64_t n) const override {
    return inner_.decompress(s, n);
  }
  void close_gate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  int fail_marker = -1;
  mutable std::atomic<int> fails_left{0};
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> parallel_calls{0};
  mutable std::atomic<int> running{0};
  std::atomic<bool> destroyed{false};
  mutable std::atomic<bool> misuse{false};

 private:
  tessra::codec::ZstdCodec inner_{3};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = true;
};

constexpr size_t kBlock = 4096;

TEST(AllocatorInFlight, FetchServesClosedBlocksBeforeTheyAreWritten) {
  auto codec = std::make_shared<HookCodec>();
  codec->close_gate();
  DeltaAllocator a = make_parallel(codec, kBlock, {4, 0});
  std::vector<std::vector<uint8_t>> data;
  std::vector<ChunkLocation> locs;
  // Three closed blocks (two chunks each), then one chunk in the open block.
  for (size_t i = 0; i < 7; ++i) {
    // Lengths alternate 2048 and 2049, so each odd chunk brings its block to 4097 ≥ 4096 and
    // closes it: chunks 0–1, 2–3 and 4–5 make blocks 0–2, and chunk 6 stays open.
    data.push_back(chunk_bytes(kBlock / 2 + (i % 2), static_cast<uint8_t>(i)));
    auto loc = a.allocate(data.back());
    ASSERT_TRUE(loc.has_value());
    locs.push_back(*loc);
  }
  // With the gate closed no compression finishes, so all three closed blocks are in flight and
  // nothing has been written.
  EXPECT_EQ(a.current_block(), 3u);
  EXPECT_EQ(a.in_flight(), 3u);
  EXPECT_TRUE(a.blocks().empty());
  EXPECT_EQ(a.written(), 0u);
  for (size_t i = 0; i < locs.size(); ++i) {
    auto r = a.fetch(locs[i]);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->to_vector(), data[i]);
  }
  // Ranges past an in-flight block's end are refused like any other.
  EXPECT_EQ(a.fetch({kBlock / 2, kBlock, 1}).error(), Error::block_out_of_range(1));
  // Block 4 lies past the open block 3.
  EXPECT_EQ(a.fetch({0, 1, 4}).error(), Error::block_out_of_range(4));

  codec->open_gate();
  // With the gate open, flush_block writes the three waiting blocks and closes the open one,
  // giving four blocks laid out back to back.
  ASSERT_TRUE(a.flush_block().has_value());
  EXPECT_EQ(a.in_flight(), 0u);
  ASSERT_EQ(a.blocks().size(), 4u);
  uint64_t running = 0;
  for (size_t i = 0; i < a.blocks().size(); ++i) {
    EXPECT_EQ(a.blocks()[i].block_id, i);
    EXPECT_EQ(a.blocks()[i].offset, running);
    running += a.blocks()[i].stored_len;
  }
  EXPECT_EQ(a.written(), running);
  for (size_t i = 0; i < locs.size(); ++i) EXPECT_EQ(a.fetch(locs[i])->to_vector(), data[i]);
}

// Blocks of one chunk each; block i starts with byte i.
struct Failing : public ::testing::Test {
  void SetUp() override {
    // Each chunk is a whole block, so every allocate closes one, and only block 2 starts with the
    // marker.
    codec->fail_marker = 2;
    for (size_t i = 0; i < 8; ++i) data.push_back(chunk_bytes(kBlock, static_cast<uint8_t>(i)));
  }
  // Allocates every chunk; returns the index of the first failing call.
  size_t allocate_all(DeltaAllocator& a) {
    size_t first_failure = SIZE_MAX;
    for (size_t i = 0; i < data.size(); ++i) {
      auto loc = a.allocate(data[i]);
      if (!loc) {
        EXPECT_EQ(loc.error(), Error::codec("block refused"));
        if (first_failure == SIZE_MAX) first_failure = i;
      }
    }
    return first_failure;
  }

  std::shared_ptr<HookCodec> codec = std::make_shared<HookCodec>();
  std::vector<std::vector<uint8_t>> data;
};

TEST_F(Failing, OneFailureIsReportedLaterAndRetried) {
  codec->fails_left = 1;
  DeltaAllocator a = make_parallel(codec, kBlock, {2, 0});
  const size_t first_failure = allocate_all(a);
  // Block 2 closes in the third allocate; its failure shows when it is
  // drained, here or later. Either way, the retry then succeeds.
  if (first_failure == SIZE_MAX) {
    auto r = a.flush_block();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::codec("block refused"));
  } else {
    EXPECT_GE(first_failure, 2u);
  }
  // fails_left has reached 0, so the retried block 2 compresses and the flush writes everything.
  ASSERT_TRUE(a.flush_block().has_value());

  // Matching a sequential zstd run shows that the retry kept the block order and offsets.
  expect_as_sequential(std::move(a), codec_named("zstd"), kBlock, data);
}

TEST_F(Failing, LastingFailureKeepsEarlierBlocksAndEveryChunk) {
  codec->fails_left = 1000000;
  DeltaAllocator a = make_parallel(codec, kBlock, {2, 0});
  const size_t first_failure = allocate_all(a);
  EXPECT_GE(first_failure, 2u);
  EXPECT_LT(first_failure, data.size());  // at most two blocks wait behind it
  // Each flush retries block 2 and fails again, and no block behind it is written ahead of it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = a.flush_block();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::codec("block refused"));
  }
  // Blocks 0 and 1 are written; the rest wait, nothing is lost.
  ASSERT_EQ(a.blocks().size(), 2u);
  EXPECT_EQ(a.written(), a.blocks()[0].stored_len + a.blocks()[1].stored_len);
  // All eight blocks are closed; six of them wait in flight from the refused block on.
  EXPECT_EQ(a.current_block(), data.size());
  EXPECT_EQ(a.in_flight(), data.size() - 2);
  for (size_t i = 0; i < data.size(); ++i) {
    // Every chunk is a whole block at offset 0, so block i holds chunk i whether it is written or
    // still in flight.
    auto r = a.fetch({0, kBlock, static_cast<uint32_t>(i)});
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().to_string();
    EXPECT_EQ(r->to_vector(), data[i]);
  }
  auto c = std::move(a).commit();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), Error::codec("block refused"));
}

// By default twice as many closed blocks are in flight as the pool has
// workers, at most 16: their raw bytes are what a write holds beyond its input.
class AllocatorDefaultInFlight : public ::testing::TestWithParam<std::pair<size_t, size_t>> {};

TEST_P(AllocatorDefaultInFlight, FollowsThePoolUpToSixteen) {
  // Pairs are (workers, expected cap): 1 gives 2, 3 gives 6, 8 gives 16, and 24 is held to 16.
  const auto [workers, cap] = GetParam();
  platform::ThreadPool pool(workers);
  platform::ScopedGlobalPool scoped(pool, workers);
  auto codec = std::make_shared<HookCodec>();
  codec->close_gate();
  DeltaAllocator a = make(codec, 65536);
  // Every compression waits at the gate: the queue fills to its cap.
  size_t most = 0;
  for (size_t i = 0; i < cap; ++i) {
    // Each 65536-byte chunk fills its block, so every allocate closes one block for the queue.
    ASSERT_TRUE(a.allocate(chunk_bytes(65536, static_cast<uint8_t>(i))).has_value());
    most = std::max(most, a.in_flight());
  }
  EXPECT_EQ(most, cap);
  codec->open_gate();
  // With the gate open the queue keeps draining, but its length must still never pass the cap.
  for (size_t i = cap; i < cap + 8; ++i) {
    ASSERT_TRUE(a.allocate(chunk_bytes(65536, static_cast<uint8_t>(i))).has_value());
    most = std::max(most, a.in_flight());
  }
  EXPECT_EQ(most, cap);
  ASSERT_TRUE(a.drain().has_value());
  // cap + 8 one-block chunks make cap + 8 written blocks.
  EXPECT_EQ(a.blocks().size(), cap + 8);
}

INSTANTIATE_TEST_SUITE_P(Pools, AllocatorDefaultInFlight,
                         ::testing::Values(std::pair<size_t, size_t>{1, 2}, std::pair<size_t, size_t>{3, 6},
                                           std::pair<size_t, size_t>{8, 16}, std::pair<size_t, size_t>{24, 16}));

// A chunk written in place: the span is the chunk's place in the open block;
// a fill that throws leaves the block as it was.
TEST(AllocatorAllocateWith, FillsInPlaceAndUndoesAThrow) {
  DeltaAllocator a = make(none(), 64);
  ASSERT_TRUE(a.allocate(chunk_bytes(10, 1)).has_value());
  auto loc = a.allocate_with(20, [](std::span<uint8_t> dst) {
    ASSERT_EQ(dst.size(), 20u);
    std::fill(dst.begin(), dst.end(), uint8_t{7});
  });
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->offset, 10u);
  EXPECT_EQ(loc->len, 20u);
  // After the throw the open block is back at 10 + 20 = 30 bytes and not 60.
  EXPECT_THROW((void)a.allocate_with(30, [](std::span<uint8_t>) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(a.open_block().size(), 30u);
  auto back = a.fetch(*loc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_vector(), std::vector<uint8_t>(20, 7));
  // Refused before the fill runs: a chunk past the block limit.
  bool ran = false;
  // 2^32 bytes is refused up front, as in HugeChunk, without calling the fill.
  EXPECT_FALSE(a.allocate_with(size_t{1} << 32, [&](std::span<uint8_t>) { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

// The last block of a flush, alone in line, is compressed by the pool's
// workers together; one closed behind others waits its turn as a job.
TEST(AllocatorInFlight, LastBlockAloneIsCompressedInParallel) {
  platform::ThreadPool pool(4);
  platform::ScopedGlobalPool scoped(pool, 4);
  {
    auto codec = std::make_shared<HookCodec>();
    DeltaAllocator a = make(codec, size_t{8} << 20);
    // A 600 KiB chunk in an 8 MiB block stays open; flushing closes it alone in line, so it goes
    // through compress_parallel once.
    ASSERT_TRUE(a.allocate(chunk_bytes(size_t{600} << 10, 1)).has_value());
    ASSERT_TRUE(a.flush_block().has_value());
    EXPECT_EQ(codec->parallel_calls.load(), 1);
    EXPECT_EQ(a.blocks().size(), 1u);
  }
  {
    auto codec = std::make_shared<HookCodec>();
    codec->close_gate();
    DeltaAllocator a = make(codec, 65536);
    // Closes block 0, held at the gate; the next chunk stays open.
    ASSERT_TRUE(a.allocate(chunk_bytes(65536, 1)).has_value());
    ASSERT_TRUE(a.allocate(chunk_bytes(1000, 2)).has_value());
    // Opened once both blocks are at the gate.
    std::thread opener([&] {
      while (codec->calls.load() < 2) std::this_thread::yield();
      codec->open_gate();
    });
    // The flush closes block 1 behind the held block 0; the opener waits until both compressions
    // are at the gate, and neither takes the parallel path.
    ASSERT_TRUE(a.flush_block().has_value());
    opener.join();
    EXPECT_EQ(codec->parallel_calls.load(), 0);
    EXPECT_EQ(a.blocks().size(), 2u);
  }
}

TEST(AllocatorInFlight, DestroyedWithBlocksInFlight) {
  auto codec = std::make_shared<HookCodec>();
  codec->close_gate();
  {
    DeltaAllocator a = make_parallel(codec, kBlock, {8, 0});
    for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(a.allocate(chunk_bytes(kBlock, static_cast<uint8_t>(i))).has_value());
    EXPECT_EQ(a.in_flight(), 8u);
    // Moved twice while in flight: the queue travels with it.
    DeltaAllocator b = std::move(a);
    DeltaAllocator c = make_parallel(codec, kBlock, {8, 0});
    c = std::move(b);
    EXPECT_EQ(c.in_flight(), 8u);
    // Let the waiting compressions finish while the allocator goes away.
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      codec->open_gate();
    });
    { DeltaAllocator gone = std::move(c); }
    opener.join();
    codec->destroyed = true;
    EXPECT_EQ(codec->running.load(), 0);
  }
  // Whatever the pool still holds of it must not compress any more.
  auto& pool = platform::ThreadPool::global();
  std::vector<platform::JoinHandle<void>> flush;
  // Queues 4 × pool size empty jobs and joins them all, so any job left from the allocator has run
  // before misuse is checked.
  for (size_t i = 0; i < 4 * pool.size(); ++i) flush.push_back(pool.spawn([] {}));
  for (auto& h : flush) h.join();
  EXPECT_FALSE(codec->misuse.load());
}

TEST(AllocatorInFlight, MovedWhileInFlightKeepsWriting) {
  DeltaAllocator ref = make_parallel(codec_named("lz4"), kBlock, kSequential);
  DeltaAllocator a = make_parallel(codec_named("lz4"), kBlock, {3, 0});
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < 40; ++i) {
    data.push_back(chunk_bytes(1500 + 13 * i, static_cast<uint8_t>(i)));
    ASSERT_TRUE(ref.allocate(data.back()).has_value());
    auto loc = a.allocate(data.back());
    ASSERT_TRUE(loc.has_value());
    // Every tenth chunk the allocator is moved out and back, possibly with blocks in flight; fetch
    // and the committed file must be unaffected.
    if (i % 10 == 9) {
      DeltaAllocator moved = std::move(a);
      a = std::move(moved);
    }
    EXPECT_EQ(a.fetch(*loc)->to_vector(), data.back());
  }
  auto want = std::move(ref).commit();
  auto got = std::move(a).commit();
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(got->blocks, want->blocks);
  EXPECT_EQ(file_bytes(*got), file_bytes(*want));
}

TEST(AllocatorInFlight, OnPoolWorkerCompressesInline) {
  // Every pool worker busy with an allocator: none may wait on queued work.
  auto& pool = platform::ThreadPool::global();
  auto run = [] {
    DeltaAllocator a = make_parallel(codec_named("zstd"), kBlock, {4, 0});
    for (size_t i = 0; i < 50; ++i) {
      if (!a.allocate(chunk_bytes(3000, static_cast<uint8_t>(i)))) return false;
      // On a pool worker the allocator must compress inline, so nothing is ever left in flight.
      if (a.in_flight() != 0) return false;
    }
    auto c = std::move(a).commit();
    return c.has_value() && c->blocks.size() == 25;  // two chunks a block
  };
  std::vector<platform::JoinHandle<bool>> tasks;
  for (size_t i = 0; i < 2 * pool.size(); ++i) tasks.push_back(pool.spawn(run));
  // Let the workers run them all: join would run one not yet started here.
  for (auto& t : tasks)
    while (!t.is_finished()) std::this_thread::yield();
  for (auto& t : tasks) EXPECT_TRUE(t.join());
}

// ---- file write failures ----

// While alive, writes past `limit` bytes of any file fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // SIGXFSZ is ignored so that a write over the limit returns EFBIG instead of ending the
    // process; the old limit and handler come back on destruction.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

class FileWriteFailure : public ::testing::TestWithParam<ParallelCase> {};

// A closed block whose write fails stays queued and is written again from
// the same offset by a later drain: nothing is lost and the file and table are those
// of a write that never failed.
TEST_P(FileWriteFailure, IsReportedAndRetriedFromTheSameOffset) {
  std::vector<std::vector<uint8_t>> data;
  for (size_t i = 0; i < 8; ++i) data.push_back(chunk_bytes(kBlock, static_cast<uint8_t>(i)));
  DeltaAllocator a = make_parallel(none(), kBlock, GetParam().parallel);
  {
    // Blocks are stored raw: the fourth one crosses the limit.
    FileSizeLimit limit(3 * kBlock + kBlock / 2);
    // The failure may surface from an allocate, as Io, or only at the flush below.
    for (const auto& d : data) {
      auto loc = a.allocate(d);
      if (!loc) {
        EXPECT_EQ(loc.error().kind(), Error::Kind::Io) << loc.error().to_string();
      }
    }
    auto r = a.flush_block();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Io) << r.error().to_string();
    // Three raw 4096-byte blocks fit under the 14336-byte limit; the fourth would end at 16384 and
    // fails, leaving 12288 bytes written.
    EXPECT_EQ(a.blocks().size(), 3u);
    EXPECT_EQ(a.written(), 3 * kBlock);
  }
  // Every chunk still reads back.
  for (size_t i = 0; i < data.size(); ++i) {
    auto got = a.fetch(ChunkLocation{0, kBlock, static_cast<uint32_t>(i)});
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->to_vector(), data[i]);
  }
  // With the limit lifted, the flush writes the remaining blocks starting at offset 12288.
  ASSERT_TRUE(a.flush_block().has_value());

  expect_as_sequential(std::move(a), none(), kBlock, data);
}

INSTANTIATE_TEST_SUITE_P(Parallelism, FileWriteFailure,
                         ::testing::Values(ParallelCase{"two", {2, 0}}, ParallelCase{"auto", {Parallelism::kAuto, 0}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
