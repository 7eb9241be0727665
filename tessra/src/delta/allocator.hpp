// The write buffer of a delta: packs encoded chunks into blocks, compresses each
// full block into an anonymous temporary file and keeps the block table.
// Full blocks are compressed on the process-wide thread pool while the caller
// goes on packing, and written there one at a time; they are still written in
// block order, so the file and the table are the same as with compression on
// the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/src/bytes.hpp"
#include "platform/src/cell_storage.hpp"
#include "platform/src/concurrency.hpp"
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
  explicit TempFile(int fd, bool in_store = false) : fd_(fd), in_store_(in_store) {}
  TempFile(TempFile&& o) noexcept : fd_(o.fd_), in_store_(o.in_store_) { o.fd_ = -1; }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // A new nameless file in the system's temporary directory.
  static Result<TempFile> create();
  // A new nameless file in `dir` that can be given a name later (O_TMPFILE);
  // else one in the system's temporary directory.
  static Result<TempFile> create_in(const std::filesystem::path& dir);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // True for a file made in the store's own directory: its bytes will be
  // made durable in place.
  bool in_store() const { return in_store_; }
  // A second descriptor of the same file; invalid when none can be had.
  TempFile dup() const;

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
  // Cuts or extends the file to `len` bytes.
  Result<void> truncate(uint64_t len) const;
  // For a file in the store: starts writing bytes already written to the
  // disk, so that the final sync has less left to do. Best effort.
  void start_writeback(uint64_t offset, uint64_t len) const;

 private:
  int fd_ = -1;
  bool in_store_ = false;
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

// How many closed blocks may be compressed on the thread pool at once.
struct Parallelism {
  static constexpr size_t kAuto = SIZE_MAX;
  // Closed blocks kept unwritten at most (their raw bytes stay in memory).
  // kAuto: twice the pool's size, between 1 and 16. 0: compress and write each block
  // on the calling thread when it closes.
  size_t max_in_flight = kAuto;
  // Blocks with fewer raw bytes are compressed on the calling thread: handing
  // them to the pool costs more than it saves.
  size_t min_block = 65536;
};

class DeltaAllocator {
 public:
  // An empty write buffer over a new anonymous temporary file, made in `dir`
  // when given (where the object will be stored, so that the file can become
  // it), else in the system's temporary directory.
  static Result<DeltaAllocator> create(codec::CodecPtr codec, size_t block_size, Parallelism parallel = {},
                                       std::filesystem::path dir = {});

  DeltaAllocator(DeltaAllocator&&) noexcept = default;
  DeltaAllocator& operator=(DeltaAllocator&&) noexcept = default;

  // Appends one encoded chunk; closes the open block once it reaches
  // `block_size` and hands it to the pool for compression, first writing the
  // oldest closed blocks while too many are unwritten. A chunk that would make
  // the open block reach 2^32 bytes is refused (Io) before anything changes.
  // The failure of an earlier closed block (compression or file write) is
  // reported here when it is drained; the block stays queued and is tried
  // again by the next call that drains.
  Result<ChunkLocation> allocate(std::span<const uint8_t> data);
  // As allocate, for a chunk of `len` bytes that `fill` writes where it will
  // lie in the open block (every byte of the span it is given), once the
  // checks passed. Whatever `fill` throws is passed on, the block unchanged.
  template <class Fill>
  Result<ChunkLocation> allocate_with(size_t len, Fill&& fill) {
    TESSRA_TRY(std::span<uint8_t> dst, open_room(len));
    try {
      fill(dst);
    } catch (...) {
      buf_.resize(buf_.size() - len);
      throw;
    }
    return place(len);
  }
  // Closes the open block if it holds any byte or a location names it, then
  // writes every closed block: afterwards blocks() and written() describe
  // the whole file.
  Result<void> flush_block();
  // Writes every closed block; the open block stays open.
  Result<void> drain();
  // The chunk's bytes, from the open block (a copy), a closed block not yet
  // written (a view of its raw bytes) or a written block (a view of the
  // decompressed block).
  Result<platform::Bytes> fetch(const ChunkLocation& location) const;
  // Writes the open block and every closed block and hands over the file and
  // block table.
  Result<Committed> commit() &&;
  // Writes `tail` after the written blocks and cuts the file there, so that
  // the file is a whole object; call after flush_block. Later blocks are
  // written over the tail.
  Result<void> finish_file(std::span<const uint8_t> tail);
  // The file has become a stored object: it is read from, never written
  // again. The next write first moves the written blocks to a new file.
  void file_published() { published_ = true; }
  // Whether the file has become a stored object (file_published).
  bool published() const { return published_; }

  // The written blocks. Closed blocks still queued for compression are not
  // listed until drained (flush_block, drain, commit); current_block() counts
  // them.
  const std::vector<block::BlockMeta>& blocks() const { return blocks_; }
  // Bytes of the file taken by the written blocks.
  uint64_t written() const { return written_; }
  // Closed blocks not yet written.
  size_t in_flight() const { return queue_ ? queue_->jobs.size() : 0; }
  uint32_t current_block() const { return current_block_; }
  size_t block_size() const { return block_size_; }
  // Raw bytes of the open block.
  std::span<const uint8_t> open_block() const { return buf_; }
  // The temporary file holding the written blocks in [0, written()).
  int file_descriptor() const { return output_file_.fd(); }
  const codec::CodecPtr& codec() const { return codec_; }

 private:
  DeltaAllocator(codec::CodecPtr codec, size_t block_size, TempFile file, size_t max_in_flight, size_t min_block,
                 std::filesystem::path dir)
      : codec_(std::move(codec)),
        block_size_(block_size),
        output_file_(std::move(file)),
        dir_(std::move(dir)),
        max_in_flight_(max_in_flight),
        min_parallel_block_(min_block) {}

  // A file this allocator may write: after file_published, a new one with a
  // copy of the written blocks.
  Result<void> own_file();

  // The compression of one closed block. Shared between the allocator and
  // the pool task, which touches nothing else.
  struct Job;
  // Closed blocks not yet written, oldest first. Destroying it cancels the
  // compressions not yet started and waits for the running ones.
  struct Queue {
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue();
    std::deque<std::shared_ptr<Job>> jobs;
  };

  // Compresses and writes the open block on this thread (nothing queued).
  // Writes one stored block at the end of the temporary file and records it
  // in the block table; nothing is recorded when the write fails.
  Result<void> append_block(uint32_t block_id, const platform::Bytes& stored, uint64_t raw_len,
                            const codec::CompressionCodec& codec);
  // Checks and reserves what recording a block of `stored_len` bytes at the
  // end of the file takes, and makes the file writable.
  Result<void> make_room(uint64_t stored_len);
  // Records a block written at the end of the file (after make_room).
  void record_block(uint32_t block_id, uint64_t stored_len, uint64_t raw_len, const codec::CompressionCodec& codec);
  // Starts writing `stored` at the end of the file on the pool; false when it
  // is to be written on this thread.
  bool start_landing(const platform::Bytes& stored);
  // Grows the open block by `len` bytes for a chunk, after the checks.
  Result<std::span<uint8_t>> open_room(size_t len);
  // Records the chunk of `len` bytes that ends the open block.
  Result<ChunkLocation> place(size_t len);
  // `parallel`: through the codec's compress_parallel.
  Result<void> write_open_block(bool parallel);
  // Closes the open block: written at once, or queued for compression.
  // `last`: nothing follows before the caller waits for every block.
  Result<void> close_block(bool last = false);
  // Moves the oldest closed block on: starts its write once compressed, or
  // records it once written. With `wait` it waits for the compression or the
  // write under way; `*done` tells whether the block left the queue.
  Result<void> write_oldest(bool wait, bool* done = nullptr);
  // Moves on the closed blocks whose compression or write has finished,
  // oldest first.
  Result<void> write_finished();

  // The last written block decompressed by `fetch`: chunks of one block are
  // usually read one after another.
  struct LastBlock {
    std::mutex mu;
    uint32_t block_id = UINT32_MAX;
    platform::Bytes raw;
  };

  // Grown without clearing: each chunk's bytes are written once, in place.
  using RawBlock = platform::FixedCells<uint8_t>;
  RawBlock buf_;
  RawBlock spare_;  // memory of a written block, for the next one
  std::vector<block::BlockMeta> blocks_;
  std::unique_ptr<LastBlock> last_ = std::make_unique<LastBlock>();
  std::unique_ptr<Queue> queue_ = std::make_unique<Queue>();
  // The write of the oldest closed block, under way on the pool.
  struct Landing {
    platform::JoinHandle<Result<void>> task;
  };
  std::unique_ptr<Landing> landing_ = std::make_unique<Landing>();
  codec::CodecPtr codec_;
  size_t block_size_ = 0;
  uint64_t written_ = 0;
  uint64_t writeback_from_ = 0;  // disk writes of output_file_ started below this offset
  TempFile output_file_;
  std::filesystem::path dir_;  // where the file is made; empty: the system's
  bool published_ = false;
  uint32_t current_block_ = 0;
  // A location in the open block was handed out (a zero-length chunk may
  // name it while it holds no byte).
  bool open_referenced_ = false;
  size_t max_in_flight_ = 0;
  size_t min_parallel_block_ = 0;
};

}  // namespace tessra::delta::allocator
