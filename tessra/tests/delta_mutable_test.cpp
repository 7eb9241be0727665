/*
 * Exercises the pending delta that gathers array records and chunk bytes before a commit. Each
 * test builds a delta with a codec, a block size and the id 3, defines records, and writes raw
 * chunks through `write_raw_chunk`. It then checks the chunk entries, what `read_raw_chunk`
 * returns, and how many bytes sit in the allocator's open and closed blocks. Further tests cover
 * replacing records by name, handing the parts over through `into_parts`, and undoing writes from
 * a savepoint.
 */
#include "tessra/src/delta/mutable.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tessra::delta::Delta;
using tessra::delta::DeltaMutable;
using tessra::error::Error;
using tessra::layout::ArrayMeta;
using tessra::layout::ChunkEntry;
using Coords = std::vector<uint32_t>;

// Byte n is seed * 31 + n, wrapped to 8 bits. Different seeds give different contents, so an
// equality check tells which version of a chunk was read back.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i);
  return v;
}

// A 10 x 10 array in 5 x 5 chunks with no chunk entries yet; `deleted` makes it a tombstone.
ArrayMeta record(std::string name, bool deleted = false) {
  ArrayMeta m;
  m.name = std::move(name);
  m.layout.shape = {10, 10};
  m.layout.chunk_shape = {5, 5};
  m.deleted = deleted;
  return m;
}

class PendingDelta : public ::testing::Test {
 protected:
  void SetUp() override { delta_ = make(std::make_shared<tessra::codec::ZstdCodec>(3), 64); }

  // Every delta gets the id 3, which StartsEmpty and IntoPartsHandsOverRecordsAndBuffer check.
  static std::unique_ptr<Delta<DeltaMutable>> make(tessra::codec::CodecPtr codec, size_t block_size) {
    auto d = Delta<DeltaMutable>::create(std::move(codec), block_size, 3);
    EXPECT_TRUE(d.has_value());
    return std::make_unique<Delta<DeltaMutable>>(std::move(*d));
  }

  // Folds the two layers of the result into one. An error fails the test and yields nullopt, and a
  // chunk the delta does not hold also yields nullopt.
  std::optional<std::vector<uint8_t>> read(const std::string& name, const Coords& c) {
    auto r = delta_->read_raw_chunk(name, c);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !*r) return std::nullopt;
    return (*r)->to_vector();
  }

  std::unique_ptr<Delta<DeltaMutable>> delta_;
};

TEST_F(PendingDelta, StartsEmpty) {
  EXPECT_TRUE(delta_->arrays().empty());
  EXPECT_TRUE(delta_->attribute_keys().empty());
  EXPECT_TRUE(delta_->attribute_values().empty());
  EXPECT_EQ(delta_->id(), 3u);
  EXPECT_TRUE(delta_->allocator().blocks().empty());
  EXPECT_TRUE(delta_->allocator().open_block().empty());
  EXPECT_EQ(read("a", {0}), std::nullopt);
}

// Writes of 10, 10 and 7 bytes land at offsets 0, 10 and 20 of the open block, 27 bytes in all,
// which stays under the block size of 64. The rewrite of (0, 0) keeps its entry at index 0 but
// points it at offset 20 with length 7.
TEST_F(PendingDelta, RewriteReplacesEntryInPlace) {
  delta_->upsert_array_meta(record("a"));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 0}, bytes(10, 1)).has_value());
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 1}, bytes(10, 2)).has_value());
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 0}, bytes(7, 3)).has_value());
  const auto& chunks = delta_->find_array("a")->layout.chunks;
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (ChunkEntry{{0, 0}, 0, 20, 7}));
  EXPECT_EQ(chunks[1], (ChunkEntry{{0, 1}, 0, 10, 10}));
  EXPECT_EQ(read("a", {0, 0}), bytes(7, 3));
  EXPECT_EQ(delta_->allocator().open_block().size(), 27u);  // both versions kept
}

// Coordinates match only as whole vectors, so (1, 2) and (1, 2, 0) are separate keys and neither
// shadows the other.
TEST_F(PendingDelta, CoordinatesOfDifferentRankAreDifferentEntries) {
  delta_->upsert_array_meta(record("a"));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {1, 2}, bytes(4, 1)).has_value());
  EXPECT_EQ(read("a", {1, 2, 0}), std::nullopt);
  EXPECT_EQ(read("a", {1}), std::nullopt);
  ASSERT_TRUE(delta_->write_raw_chunk("a", {1, 2, 0}, bytes(4, 2)).has_value());
  EXPECT_EQ(delta_->find_array("a")->layout.chunks.size(), 2u);
  EXPECT_EQ(read("a", {1, 2}), bytes(4, 1));
  EXPECT_EQ(read("a", {1, 2, 0}), bytes(4, 2));
}

// The bytes are appended before the record lookup fails, so the 5 bytes remain in the open block
// while no record is created.
TEST_F(PendingDelta, WriteWithoutRecordFailsButKeepsBytes) {
  auto r = delta_->write_raw_chunk("missing", {0}, bytes(5, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "array not found: missing");
  EXPECT_EQ(delta_->allocator().open_block().size(), 5u);
  EXPECT_TRUE(delta_->arrays().empty());
}

// Upserting a known name replaces the record where it stands, and the replacement brings its own
// empty chunk list.
TEST_F(PendingDelta, UpsertKeepsFirstPositionAndReplacesEntries) {
  delta_->upsert_array_meta(record("x"));
  delta_->upsert_array_meta(record("y"));
  ASSERT_TRUE(delta_->write_raw_chunk("x", {0, 0}, bytes(3, 1)).has_value());
  delta_->upsert_array_meta(record("x", /*deleted=*/true));
  ASSERT_EQ(delta_->arrays().size(), 2u);
  EXPECT_EQ(delta_->arrays()[0].name, "x");
  EXPECT_TRUE(delta_->arrays()[0].deleted);
  EXPECT_EQ(delta_->arrays()[1].name, "y");
  EXPECT_EQ(read("x", {0, 0}), std::nullopt);  // a tombstone answers none
  // Defined again: the old entry is gone, a new write starts a fresh list.
  delta_->upsert_array_meta(record("x"));
  ASSERT_TRUE(delta_->write_raw_chunk("x", {0, 0}, bytes(2, 9)).has_value());
  EXPECT_EQ(delta_->find_array("x")->layout.chunks.size(), 1u);
  EXPECT_EQ(read("x", {0, 0}), bytes(2, 9));
}

// The first 40 bytes fit the 64-byte block. The second 40 would make 80, so a block is closed, and
// both chunks must still read back across that boundary.
TEST_F(PendingDelta, ReadBackAcrossBlockWrite) {
  delta_->upsert_array_meta(record("a"));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 0}, bytes(40, 1)).has_value());
  EXPECT_EQ(read("a", {0, 0}), bytes(40, 1));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 1}, bytes(40, 2)).has_value());
  ASSERT_EQ(delta_->allocator().blocks().size(), 1u);
  EXPECT_EQ(read("a", {0, 0}), bytes(40, 1));
  EXPECT_EQ(read("a", {0, 1}), bytes(40, 2));
}

// The first pass writes a 25 x 20 grid. The second pass rewrites it in reverse with lengths i %
// 13, so every 13th chunk is zero bytes long and must read back as an empty vector, not as none.
// The entries must stay in first-write order, not rewrite order.
TEST_F(PendingDelta, ManyRewritesKeepFirstWriteOrder) {
  delta_ = make(std::make_shared<tessra::codec::Lz4Codec>(), 4096);
  delta_->upsert_array_meta(record("a"));
  constexpr uint32_t n = 500;
  for (uint32_t i = 0; i < n; ++i)
    ASSERT_TRUE(delta_->write_raw_chunk("a", {i / 20, i % 20}, bytes(9, 1)).has_value());
  for (uint32_t i = n; i-- > 0;)
    ASSERT_TRUE(delta_->write_raw_chunk("a", {i / 20, i % 20}, bytes(i % 13, static_cast<uint8_t>(i))).has_value());
  const auto& chunks = delta_->find_array("a")->layout.chunks;
  ASSERT_EQ(chunks.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(chunks[i].coords, (Coords{i / 20, i % 20}));
    ASSERT_EQ(read("a", {i / 20, i % 20}), bytes(i % 13, static_cast<uint8_t>(i)));
  }
}

// With a block size of 4 the 8-byte chunk overflows the open block, so the read goes through a
// stored block labelled with the codec's id. An id the reader cannot resolve must surface as an
// error rather than as a missing chunk.
TEST_F(PendingDelta, UnreadableChunkIsErrorNotNone) {
  // A codec that labels its blocks with an identifier nobody knows.
  struct Bogus final : tessra::codec::CompressionCodec {
    std::optional<std::string> id() const override { return "bogus"; }
    tessra::error::Result<platform::Bytes> compress(std::span<const uint8_t> raw) const override {
      return platform::Bytes::copy_from(raw);
    }
    tessra::error::Result<platform::Bytes> decompress(std::span<const uint8_t> s, uint64_t) const override {
      return platform::Bytes::copy_from(s);
    }
  };
  delta_ = make(std::make_shared<Bogus>(), 4);
  delta_->upsert_array_meta(record("a"));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 0}, bytes(8, 1)).has_value());
  auto r = delta_->read_raw_chunk("a", Coords{0, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "codec error: unknown codec: bogus");
}

// `into_parts` consumes the delta. Records keep their insertion order ("b" before "a"), and
// committing the handed-over allocator turns the 5 pending bytes into one block.
TEST_F(PendingDelta, IntoPartsHandsOverRecordsAndBuffer) {
  delta_->upsert_array_meta(record("b"));
  delta_->upsert_array_meta(record("a"));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 0}, bytes(5, 1)).has_value());
  auto parts = std::move(*delta_).into_parts();
  ASSERT_EQ(parts.arrays.size(), 2u);
  EXPECT_EQ(parts.arrays[0].name, "b");
  EXPECT_EQ(parts.id, 3u);
  auto committed = std::move(parts.allocator).commit();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->blocks.size(), 1u);
}

// The savepoint covers the array "a" only. `note_write` must precede each write so that the
// rollback knows the entry it replaces: (0, 1) gets its old entry back, while (1, 1) and (1, 0)
// had none and are removed.
TEST_F(PendingDelta, RollbackRestoresEntriesOrDropsTheRecord) {
  delta_->upsert_array_meta(record("a"));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 0}, bytes(5, 1)));
  ASSERT_TRUE(delta_->write_raw_chunk("a", {0, 1}, bytes(5, 2)));
  const std::vector<ChunkEntry> before = delta_->find_array("a")->layout.chunks;

  auto sp = delta_->savepoint("a");
  for (const Coords& c : {Coords{0, 1}, Coords{1, 1}, Coords{1, 0}}) {
    delta_->note_write(sp, c);
    ASSERT_TRUE(delta_->write_raw_chunk("a", c, bytes(7, 9)));
  }
  delta_->rollback(sp);
  EXPECT_EQ(delta_->find_array("a")->layout.chunks, before);
  EXPECT_EQ(read("a", {0, 1}), bytes(5, 2));
  EXPECT_EQ(read("a", {1, 1}), std::nullopt);
  // The index follows: a coordinate dropped by the rollback is new again.
  ASSERT_TRUE(delta_->write_raw_chunk("a", {1, 1}, bytes(3, 4)));
  EXPECT_EQ(read("a", {1, 1}), bytes(3, 4));

  // A record that the undone writes brought in goes; the others keep their
  // names and chunks.
  auto sp_b = delta_->savepoint("b");
  // "b" is not defined when its savepoint is taken, so the rollback removes its record. "c",
  // though defined afterwards, belongs to no savepoint and stays.
  EXPECT_FALSE(sp_b.had_record);
  delta_->upsert_array_meta(record("b"));
  ASSERT_TRUE(delta_->write_raw_chunk("b", {0, 0}, bytes(2, 5)));
  delta_->upsert_array_meta(record("c"));
  ASSERT_TRUE(delta_->write_raw_chunk("c", {0, 0}, bytes(2, 6)));
  delta_->rollback(sp_b);
  EXPECT_EQ(delta_->find_array("b"), nullptr);
  ASSERT_EQ(delta_->arrays().size(), 2u);
  EXPECT_EQ(delta_->arrays()[1].name, "c");
  EXPECT_EQ(read("c", {0, 0}), bytes(2, 6));
  EXPECT_EQ(read("a", {0, 0}), bytes(5, 1));
}

}  // namespace
