#include "tessra/src/delta/allocator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/src/checked.hpp"
#include "platform/src/concurrency.hpp"
#include "platform/src/pages.hpp"

namespace tessra::delta::allocator {

namespace {

using error::Error;
using error::fail;

Error errno_error(int err) { return Error::io_from_errno(err); }

std::string temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec || p.empty()) return "/tmp";
  return p.string();
}

// Largest single read or write handed to the kernel (Linux caps at ~2 GiB).
constexpr size_t kMaxIo = size_t{1} << 30;

// Upper bound of the automatic number of closed blocks in flight: the raw
// blocks held in memory are at most this many plus the open one.
constexpr size_t kMaxAutoInFlight = 16;
// Memory reserved up front for the next block at most.
constexpr size_t kMaxReserve = size_t{64} << 20;
// Written blocks go to the disk in runs of this many bytes.
constexpr uint64_t kWritebackRun = uint64_t{32} << 20;

}  // namespace

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    in_store_ = o.in_store_;
    o.fd_ = -1;
  }
  return *this;
}

TempFile TempFile::dup() const { return TempFile(::fcntl(fd_, F_DUPFD_CLOEXEC, 0), in_store_); }

void TempFile::start_writeback(uint64_t offset, uint64_t len) const {
  if (!in_store_ || len == 0 || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return;
  // Errors surface at the final sync; this only starts the I/O early.
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<TempFile> TempFile::create() {
  const std::string dir = temp_dir();
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return TempFile(fd);
#endif
  // No O_TMPFILE support here: a named file, unlinked at once.
  std::string tmpl = dir + "/tessra-delta-XXXXXX";
  int fd2 = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd2 < 0) return fail(errno_error(errno));
  if (::unlink(tmpl.c_str()) != 0) {
    int err = errno;
    ::close(fd2);
    return fail(errno_error(err));
  }
  return TempFile(fd2);
}

Result<TempFile> TempFile::create_in(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  if (!dir.empty()) {
    // Mode as for the store's own files: the file may become an object.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(fd, true);
  }
#endif
  return create();
}

namespace {

// Moves `size` bytes at file offset `offset` with `io(done, n, pos)` (pread or
// pwrite at `done` bytes in), at most `most` bytes a call, retrying interrupted
// calls. A position past off_t fails with `too_far`; a call that moves nothing
// fails with `short_text`.
template <class Io>
Result<void> positioned_io(uint64_t offset, size_t size, size_t most, int too_far, const char* short_text, Io&& io) {
  size_t done = 0;
  while (done < size) {
    auto pos = platform::checked_add<uint64_t>(offset, done);
    if (!pos || *pos > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return fail(errno_error(too_far));
    size_t n = std::min(size - done, most);
    ssize_t r = io(done, n, static_cast<off_t>(*pos));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (r == 0) return fail(Error::io(std::make_error_code(std::errc::io_error), short_text));
    done += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Result<void> TempFile::pwrite_all(uint64_t offset, std::span<const uint8_t> data) const {
  return positioned_io(offset, data.size(), platform::kMaxFileWrite, EFBIG, "failed to write whole buffer",
                       [&](size_t done, size_t n, off_t pos) { return ::pwrite(fd_, data.data() + done, n, pos); });
}

Result<void> TempFile::pread_exact(uint64_t offset, std::span<uint8_t> out) const {
  return positioned_io(offset, out.size(), kMaxIo, EINVAL, "failed to fill whole buffer",
                       [&](size_t done, size_t n, off_t pos) { return ::pread(fd_, out.data() + done, n, pos); });
}

Result<size_t> TempFile::read_some(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  for (;;) {
    ssize_t r = ::read(fd_, out.data(), std::min(out.size(), kMaxIo));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    return static_cast<size_t>(r);
  }
}

Result<void> TempFile::truncate(uint64_t len) const {
  if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return fail(errno_error(EFBIG));
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return fail(errno_error(errno));
  }
  return {};
}

Result<void> TempFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(errno_error(errno));
  return {};
}

// ---------------------------------------------------------------- jobs ----

struct DeltaAllocator::Job {
  enum State : uint8_t { Queued, Running, Done };

  Job(uint32_t id, codec::CodecPtr c) : block_id(id), codec(std::move(c)) {}

  // Whoever moves the job out of Queued runs it (or, on destruction, drops it).
  bool try_claim() {
    uint8_t expected = Queued;
    return state.compare_exchange_strong(expected, Running, std::memory_order_acq_rel);
  }
  void run() {
    if (try_claim()) run_claimed();
  }
  void run_claimed() {
    Result<platform::Bytes> r;
    try {
      r = codec->compress(raw);
    } catch (const std::bad_alloc&) {
      r = fail(errno_error(ENOMEM));
    } catch (...) {
      r = fail(Error::codec("compression failed"));
    }
    std::lock_guard lock(mu);
    stored = std::move(r);
    state.store(Done, std::memory_order_release);
    cv.notify_all();
  }
  bool done() const { return state.load(std::memory_order_acquire) == Done; }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done(); });
  }
  // Compresses here if no worker has started yet, else waits for the worker.
  void finish() {
    if (try_claim())
      run_claimed();
    else
      wait();
  }

  const uint32_t block_id;
  // The closed block; fetch serves its chunks from here. Left alone until the
  // job is dropped or its memory is taken for the next block.
  RawBlock raw;
  codec::CodecPtr codec;
  std::atomic<uint8_t> state{Queued};
  std::mutex mu;
  std::condition_variable cv;
  Result<platform::Bytes> stored;  // valid once Done
};

DeltaAllocator::Queue::~Queue() {
  for (auto& job : jobs) {
    if (job->try_claim()) {
      // Never started: the pool task will find it claimed and do nothing.
      // Its bytes stay while fetched views or the task hold the job.
      job->codec.reset();
    } else {
      job->wait();
    }
  }
}

// ------------------------------------------------------------ allocator ----

Result<DeltaAllocator> DeltaAllocator::create(codec::CodecPtr codec, size_t block_size, Parallelism parallel,
                                              std::filesystem::path dir) {
  TESSRA_TRY(TempFile file, TempFile::create_in(dir));
  size_t in_flight = parallel.max_in_flight;
  if (in_flight == Parallelism::kAuto)
    // Twice the workers: the caller stalls now and then (landing a block,
    // waiting for the oldest one) and the workers keep compressing meanwhile.
    in_flight = std::clamp<size_t>(2 * platform::ThreadPool::global().size(), 1, kMaxAutoInFlight);
  return DeltaAllocator(std::move(codec), block_size, std::move(file), in_flight, parallel.min_block, std::move(dir));
}

Result<void> DeltaAllocator::own_file() {
  if (!published_) return {};
  TESSRA_TRY(TempFile file, TempFile::create_in(dir_));
  // The written blocks, copied inside the kernel where it can.
  off_t in = 0, out = 0;
  uint64_t left = written_;
  while (left > 0) {
    ssize_t n = ::copy_file_range(output_file_.fd(), &in, file.fd(), &out, std::min<uint64_t>(left, kMaxIo), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<uint64_t>(n);
  }
  if (left > 0) {
    std::vector<uint8_t> piece;
    try {
      piece.resize(std::min<uint64_t>(left, size_t{1} << 20));
    } catch (const std::bad_alloc&) {
      return fail(errno_error(ENOMEM));
    }
    while (left > 0) {
      const size_t n = std::min<uint64_t>(left, piece.size());
      TESSRA_TRY_VOID(output_file_.pread_exact(static_cast<uint64_t>(in), std::span<uint8_t>(piece.data(), n)));
      TESSRA_TRY_VOID(file.pwrite_all(static_cast<uint64_t>(in), std::span<const uint8_t>(piece.data(), n)));
      in += static_cast<off_t>(n);
      left -= n;
    }
  }
  output_file_ = std::move(file);
  published_ = false;
  // Nothing of the new file is on its way to the disk yet.
  writeback_from_ = 0;
  return {};
}

Result<void> DeltaAllocator::finish_file(std::span<const uint8_t> tail) {
  TESSRA_TRY_VOID(own_file());
  auto end = platform::checked_add<uint64_t>(written_, tail.size());
  if (!end) return fail(errno_error(EFBIG));
  TESSRA_TRY_VOID(output_file_.pwrite_all(written_, tail));
  return output_file_.truncate(*end);
}

Result<ChunkLocation> DeltaAllocator::allocate(std::span<const uint8_t> data) {
  return allocate_with(data.size(), [&](std::span<uint8_t> dst) {
    if (!data.empty()) std::memcpy(dst.data(), data.data(), data.size());
  });
}

Result<std::span<uint8_t>> DeltaAllocator::open_room(size_t len) {
  const size_t offset = buf_.size();
  // A chunk entry holds offset and length as u32, and a block must stay
  // describable as a whole: refuse before anything changes.
  auto end = platform::checked_add<uint64_t>(offset, len);
  if (!end || *end > kMaxBlockBytes) {
    return fail(Error::io(std::make_error_code(std::errc::file_too_large),
                          "chunk of " + std::to_string(len) + " bytes at block offset " + std::to_string(offset) +
                              " exceeds the block limit of " + std::to_string(kMaxBlockBytes) + " bytes"));
  }
  try {
    buf_.resize(static_cast<size_t>(*end));
  } catch (const std::bad_alloc&) {
    return fail(errno_error(ENOMEM));
  } catch (const std::length_error&) {
    return fail(errno_error(ENOMEM));
  }
  return std::span<uint8_t>(buf_.data() + offset, len);
}

Result<ChunkLocation> DeltaAllocator::place(size_t len) {
  const size_t offset = buf_.size() - len;
  const uint32_t block_id = current_block_;
  // A zero-length chunk in an empty open block names that block, so the
  // block must be written even if nothing follows (close_block pads it).
  if (buf_.empty()) open_referenced_ = true;
  if (!buf_.empty() && buf_.size() >= block_size_) TESSRA_TRY_VOID(close_block());
  return ChunkLocation{offset, len, block_id};
}

Result<void> DeltaAllocator::make_room(uint64_t stored_len) {
  if (!platform::checked_add<uint64_t>(written_, stored_len)) return fail(errno_error(EFBIG));
  try {
    blocks_.reserve(blocks_.size() + 1);
  } catch (const std::bad_alloc&) {
    return fail(errno_error(ENOMEM));
  }
  return own_file();
}

void DeltaAllocator::record_block(uint32_t block_id, uint64_t stored_len, uint64_t raw_len,
                                  const codec::CompressionCodec& codec) {
  blocks_.push_back(block::BlockMeta{block_id, written_, stored_len, raw_len, codec.id()});
  written_ += stored_len;
  // The disk write of the recorded blocks starts in large runs: each start
  // makes the file's writeback take its extent lock, for which the next
  // block's write then waits.
  const uint64_t settled = written_ & ~(kWritebackRun - 1);
  if (settled > writeback_from_) {
    output_file_.start_writeback(writeback_from_, settled - writeback_from_);
    writeback_from_ = settled;
  }
}

Result<void> DeltaAllocator::append_block(uint32_t block_id, const platform::Bytes& stored, uint64_t raw_len,
                                          const codec::CompressionCodec& codec) {
  TESSRA_TRY_VOID(make_room(stored.size()));
  TESSRA_TRY_VOID(output_file_.pwrite_all(written_, stored.span()));
  record_block(block_id, stored.size(), raw_len, codec);
  return {};
}

bool DeltaAllocator::start_landing(const platform::Bytes& stored) {
  if (max_in_flight_ == 0) return false;
  try {
    auto& pool = platform::ThreadPool::global();
    if (pool.on_worker_thread()) return false;
    // The task writes through its own descriptor of the file, so it may
    // outlive the allocator's.
    TempFile file = output_file_.dup();
    if (!file.valid()) return false;
    landing_->task = pool.spawn([file = std::move(file), at = written_, stored]() -> Result<void> {
      try {
        TESSRA_TRY_VOID(file.pwrite_all(at, stored.span()));
        return {};
      } catch (const std::bad_alloc&) {
        return fail(errno_error(ENOMEM));
      }
    });
    return true;
  } catch (...) {
    // No task to be had: written on this thread.
    return false;
  }
}

Result<void> DeltaAllocator::write_open_block(bool parallel) {
  TESSRA_TRY(platform::Bytes stored, parallel ? codec_->compress_parallel(buf_) : codec_->compress(buf_));
  TESSRA_TRY_VOID(append_block(current_block_, stored, buf_.size(), *codec_));
  ++current_block_;
  buf_.clear();
  return {};
}

Result<void> DeltaAllocator::close_block(bool last) {
  if (buf_.empty() && !open_referenced_) return {};
  if (current_block_ == std::numeric_limits<uint32_t>::max())
    return fail(Error::io(std::make_error_code(std::errc::file_too_large), "too many blocks in one delta"));
  if (buf_.empty()) {
    // Only zero-length chunks name this block: one unreferenced byte makes it
    // a block like any other.
    try {
      buf_.push_back(0);
    } catch (const std::bad_alloc&) {
      return fail(errno_error(ENOMEM));
    }
  }
  open_referenced_ = false;
  // A pool worker never waits on queued pool work: it compresses here.
  const bool here = max_in_flight_ == 0 || buf_.size() < min_parallel_block_ ||
                    platform::ThreadPool::global().on_worker_thread();
  // Nothing queued ahead: compress and write at once; on failure the open
  // block keeps its bytes and nothing has changed.
  if (here && queue_->jobs.empty()) return write_open_block(false);
  // The last block, alone in line: the caller would only wait for it, so the
  // pool's workers compress it together.
  if (last && queue_->jobs.empty()) return write_open_block(true);

  std::shared_ptr<Job> job;
  try {
    queue_->jobs.emplace_back();
  } catch (const std::bad_alloc&) {
    return fail(errno_error(ENOMEM));
  }
  try {
    job = std::make_shared<Job>(current_block_, codec_);
  } catch (const std::bad_alloc&) {
    queue_->jobs.pop_back();
    return fail(errno_error(ENOMEM));
  }
  job->raw = std::move(buf_);
  queue_->jobs.back() = job;
  ++current_block_;
  // The next block will most likely fill up too: reuse the memory of a
  // written block, else take it at once.
  buf_ = std::move(spare_);
  spare_ = {};
  buf_.clear();
  if (buf_.capacity() == 0) {
    try {
      buf_.reserve(std::min<size_t>(std::max(block_size_, job->raw.size()), kMaxReserve));
    } catch (const std::bad_alloc&) {
    }
  }

  bool queued = false;
  if (!here) {
    try {
      platform::ThreadPool::global().spawn([job] { job->run(); });
      queued = true;
    } catch (...) {
      // No task to be had: compress here.
    }
  }
  if (!queued) job->run();

  while (queue_->jobs.size() > max_in_flight_) TESSRA_TRY_VOID(write_oldest(true));
  return write_finished();
}

Result<void> DeltaAllocator::write_oldest(bool wait, bool* done) {
  if (done) *done = false;
  Job& job = *queue_->jobs.front();
  if (landing_->task.valid()) {
    if (!wait && !landing_->task.is_finished()) return {};
    Result<void> landed = landing_->task.join();
    // A failed write leaves the block queued with its compressed bytes; the
    // next attempt writes it from the same offset.
    if (!landed) return fail(std::move(landed).error());
    record_block(job.block_id, job.stored->size(), job.raw.size(), *job.codec);
  } else {
    if (!job.done()) {
      if (!wait) return {};
      job.finish();
    }
    if (!job.stored) {
      // Reported now; the block stays first in line and is compressed again by
      // the next call that drains it.
      Error e = job.stored.error();
      job.stored = platform::Bytes();
      job.state.store(Job::Queued, std::memory_order_release);
      return fail(std::move(e));
    }
    // The block lands in the file on the pool while the caller goes on; a
    // later call records it.
    TESSRA_TRY_VOID(make_room(job.stored->size()));
    if (start_landing(*job.stored)) return {};
    TESSRA_TRY_VOID(append_block(job.block_id, *job.stored, job.raw.size(), *job.codec));
  }
  if (done) *done = true;
  std::shared_ptr<Job> gone = std::move(queue_->jobs.front());
  queue_->jobs.pop_front();
  gone->stored = platform::Bytes();
  // Nobody else holds the job any more (no pool task, no fetched view): its
  // memory serves the next block.
  if (gone.use_count() == 1 && spare_.capacity() == 0) {
    std::atomic_thread_fence(std::memory_order_acquire);
    spare_ = std::move(gone->raw);
  }
  return {};
}

Result<void> DeltaAllocator::write_finished() {
  bool done = true;
  while (done && !queue_->jobs.empty()) TESSRA_TRY_VOID(write_oldest(false, &done));
  return {};
}

Result<void> DeltaAllocator::drain() {
  while (!queue_->jobs.empty()) TESSRA_TRY_VOID(write_oldest(true));
  return {};
}

Result<void> DeltaAllocator::flush_block() {
  TESSRA_TRY_VOID(close_block(true));
  return drain();
}

Result<platform::Bytes> DeltaAllocator::fetch(const ChunkLocation& location) const {
  const auto out_of_range = [&] { return fail(Error::block_out_of_range(location.block_id)); };
  auto end = platform::checked_add<uint64_t>(location.offset, location.len);
  if (!end) return out_of_range();

  if (location.block_id == current_block_) {
    if (*end > buf_.size()) return out_of_range();
    platform::ByteBuffer out;
    if (!out.allocate(location.len)) return fail(errno_error(ENOMEM));
    if (location.len != 0) std::memcpy(out.data(), buf_.data() + location.offset, location.len);
    return std::move(out).freeze(location.len);
  }

  // Identifiers are dense from 0, so the record of block i is blocks_[i], and
  // the closed blocks not yet written follow in the queue.
  if (location.block_id >= blocks_.size()) {
    const size_t i = location.block_id - blocks_.size();
    if (!queue_ || i >= queue_->jobs.size()) return out_of_range();
    const std::shared_ptr<Job>& job = queue_->jobs[i];
    if (*end > job->raw.size()) return out_of_range();
    // A view that keeps the job, and so its bytes, alive.
    return platform::Bytes(std::shared_ptr<const void>(job, job->raw.data()), job->raw.data() + location.offset,
                           location.len);
  }
  const block::BlockMeta& block = blocks_[location.block_id];

  if (!block.codec) {
    // Stored raw: the block's bytes are its stored bytes, so read only the chunk.
    if (*end > block.stored_len) return out_of_range();
    platform::ByteBuffer out;
    if (!out.allocate(location.len)) return fail(errno_error(ENOMEM));
    TESSRA_TRY_VOID(output_file_.pread_exact(block.offset + location.offset,
                                             std::span<uint8_t>(out.data(), location.len)));
    return std::move(out).freeze(location.len);
  }

  platform::Bytes raw;
  if (last_) {
    std::lock_guard lock(last_->mu);
    if (last_->block_id == location.block_id) raw = last_->raw;
  }
  if (raw.empty()) {
    platform::ByteBuffer stored;
    if (!stored.allocate(block.stored_len)) return fail(errno_error(ENOMEM));
    TESSRA_TRY_VOID(output_file_.pread_exact(block.offset, std::span<uint8_t>(stored.data(), block.stored_len)));
    TESSRA_TRY(raw, codec::decompress_by_id(block.codec, std::span<const uint8_t>(stored.data(), block.stored_len),
                                            block.raw_len));
    if (last_) {
      std::lock_guard lock(last_->mu);
      last_->block_id = location.block_id;
      last_->raw = raw;
    }
  }
  if (*end > raw.size()) return out_of_range();
  return raw.slice(location.offset, location.len);
}

Result<Committed> DeltaAllocator::commit() && {
  TESSRA_TRY_VOID(flush_block());
  TESSRA_TRY_VOID(output_file_.rewind());
  Committed out{std::move(blocks_), std::move(output_file_), written_};
  codec_.reset();
  RawBlock().swap(buf_);
  RawBlock().swap(spare_);
  return out;
}

}  // namespace tessra::delta::allocator
