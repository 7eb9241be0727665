// The write buffer of a delta: packs encoded chunks into blocks, compresses each
// full block into an anonymous temporary file and keeps the block table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/src/bytes.hpp"
#include "tessra/src/block.hpp"
#include "tessra/src/codec.hpp"
#include "tessra/src/error.hpp"

namespace tessra::delta::allocator {

using error::Result;

// The largest chunk length, offset inside a block, and raw block length that a
// chunk entry (u32 fields) and an LZ4 block prefix can describe.
inline constexpr uint64_t kMaxBlockBytes = 0xFFFFFFFFull;

// An anonymous read-write file that vanishes when closed. Move-only.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(int fd) : fd_(fd) {}
  TempFile(TempFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // A new nameless file in the system's temporary directory.
  static Result<TempFile> create();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes all of `data` at `offset`; retries interrupted and partial writes.
  Result<void> pwrite_all(uint64_t offset, std::span<const uint8_t> data) const;
  // Reads exactly `out.size()` bytes at `offset`; a file ending early is an
  // Io error. Does not move the file position.
  Result<void> pread_exact(uint64_t offset, std::span<uint8_t> out) const;
  // Reads up to `out.size()` bytes at the file position, advancing it; 0 at
  // the end of the file. Retries interrupted reads.
  Result<size_t> read_some(std::span<uint8_t> out);
  // Moves the file position to byte 0.
  Result<void> rewind();

 private:
  int fd_ = -1;
};

// Where an allocated chunk lies: inside the raw (decompressed) block `block_id`.
struct ChunkLocation {
  size_t offset = 0;
  size_t len = 0;
  uint32_t block_id = 0;

  friend bool operator==(const ChunkLocation&, const ChunkLocation&) = default;
};

// What `commit` hands over: the block table, the temporary file positioned at
// byte 0, and the number of its bytes that belong to the object.
struct Committed {
  std::vector<block::BlockMeta> blocks;
  TempFile file;
  uint64_t length = 0;
};

class DeltaAllocator {
 public:
  // An empty write buffer over a new anonymous temporary file.
  static Result<DeltaAllocator> create(codec::CodecPtr codec, size_t block_size);

  DeltaAllocator(DeltaAllocator&&) noexcept = default;
  DeltaAllocator& operator=(DeltaAllocator&&) noexcept = default;

  // Appends one encoded chunk; writes the open block once it reaches
  // `block_size`. A chunk that would make the open block reach 2^32 bytes is
  // refused (Io) before anything changes.
  Result<ChunkLocation> allocate(std::span<const uint8_t> data);
  // Compresses and writes the open block if it holds any byte.
  Result<void> flush_block();
  // The chunk's bytes, from the open block (a copy) or a written block (a
  // view of the decompressed block).
  Result<platform::Bytes> fetch(const ChunkLocation& location) const;
  // Writes the open block and hands over the file and block table.
  Result<Committed> commit() &&;

  const std::vector<block::BlockMeta>& blocks() const { return blocks_; }
  uint64_t written() const { return written_; }
  uint32_t current_block() const { return current_block_; }
  size_t block_size() const { return block_size_; }
  // Raw bytes of the open block.
  std::span<const uint8_t> open_block() const { return buf_; }
  // The temporary file holding the written blocks in [0, written()).
  int file_descriptor() const { return output_file_.fd(); }
  const codec::CodecPtr& codec() const { return codec_; }

 private:
  DeltaAllocator(codec::CodecPtr codec, size_t block_size, TempFile file)
      : codec_(std::move(codec)), block_size_(block_size), output_file_(std::move(file)) {}

  // The last written block decompressed by `fetch`: chunks of one block are
  // usually read one after another.
  struct LastBlock {
    std::mutex mu;
    uint32_t block_id = UINT32_MAX;
    platform::Bytes raw;
  };

  std::vector<uint8_t> buf_;
  std::vector<block::BlockMeta> blocks_;
  std::unique_ptr<LastBlock> last_ = std::make_unique<LastBlock>();
  codec::CodecPtr codec_;
  size_t block_size_ = 0;
  uint64_t written_ = 0;
  TempFile output_file_;
  uint32_t current_block_ = 0;
};

}  // namespace tessra::delta::allocator
