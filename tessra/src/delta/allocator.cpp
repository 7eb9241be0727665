#include "tessra/src/delta/allocator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>

#include "platform/src/checked.hpp"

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

}  // namespace

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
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

Result<void> TempFile::pwrite_all(uint64_t offset, std::span<const uint8_t> data) const {
  size_t done = 0;
  while (done < data.size()) {
    auto pos = platform::checked_add<uint64_t>(offset, done);
    if (!pos || *pos > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return fail(errno_error(EFBIG));
    size_t n = std::min(data.size() - done, kMaxIo);
    ssize_t w = ::pwrite(fd_, data.data() + done, n, static_cast<off_t>(*pos));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (w == 0)
      return fail(Error::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    done += static_cast<size_t>(w);
  }
  return {};
}

Result<void> TempFile::pread_exact(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    auto pos = platform::checked_add<uint64_t>(offset, done);
    if (!pos || *pos > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return fail(errno_error(EINVAL));
    size_t n = std::min(out.size() - done, kMaxIo);
    ssize_t r = ::pread(fd_, out.data() + done, n, static_cast<off_t>(*pos));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (r == 0)
      return fail(Error::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
    done += static_cast<size_t>(r);
  }
  return {};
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

Result<void> TempFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(errno_error(errno));
  return {};
}

Result<DeltaAllocator> DeltaAllocator::create(codec::CodecPtr codec, size_t block_size) {
  TESSRA_TRY(TempFile file, TempFile::create());
  return DeltaAllocator(std::move(codec), block_size, std::move(file));
}

Result<ChunkLocation> DeltaAllocator::allocate(std::span<const uint8_t> data) {
  const size_t offset = buf_.size();
  const uint32_t block_id = current_block_;
  // A chunk entry holds offset and length as u32, and a block must stay
  // describable as a whole: refuse before anything changes.
  auto end = platform::checked_add<uint64_t>(offset, data.size());
  if (!end || *end > kMaxBlockBytes) {
    return fail(Error::io(std::make_error_code(std::errc::file_too_large),
                          "chunk of " + std::to_string(data.size()) + " bytes at block offset " +
                              std::to_string(offset) + " exceeds the block limit of " +
                              std::to_string(kMaxBlockBytes) + " bytes"));
  }
  try {
    buf_.insert(buf_.end(), data.begin(), data.end());
  } catch (const std::bad_alloc&) {
    return fail(errno_error(ENOMEM));
  } catch (const std::length_error&) {
    return fail(errno_error(ENOMEM));
  }
  if (buf_.size() >= block_size_) TESSRA_TRY_VOID(flush_block());
  return ChunkLocation{offset, data.size(), block_id};
}

Result<void> DeltaAllocator::flush_block() {
  if (buf_.empty()) return {};
  if (current_block_ == std::numeric_limits<uint32_t>::max())
    return fail(Error::io(std::make_error_code(std::errc::file_too_large), "too many blocks in one delta"));
  TESSRA_TRY(platform::Bytes stored, codec_->compress(buf_));
  auto next = platform::checked_add<uint64_t>(written_, stored.size());
  if (!next) return fail(errno_error(EFBIG));
  TESSRA_TRY_VOID(output_file_.pwrite_all(written_, stored.span()));
  try {
    blocks_.push_back(block::BlockMeta{current_block_, written_, stored.size(), buf_.size(), codec_->id()});
  } catch (const std::bad_alloc&) {
    return fail(errno_error(ENOMEM));
  }
  written_ = *next;
  ++current_block_;
  buf_.clear();
  return {};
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

  // Identifiers are dense from 0, so the record of block i is blocks_[i].
  if (location.block_id >= blocks_.size()) return out_of_range();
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
  std::vector<uint8_t>().swap(buf_);
  return out;
}

}  // namespace tessra::delta::allocator
