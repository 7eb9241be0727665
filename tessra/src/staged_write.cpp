/*
 * Stages an object's bytes ahead of time: start spawns a pool task that creates a nameless file in
 * the directory, writes the bytes at offset 0 and syncs it, and keeps the bytes to compare later.
 * take joins the task and returns the file only if the task succeeded and the caller's bytes
 * match. publish passes that file to storage.publish_file. The destructor and move assignment join
 * any pending task first.
 */
#include "tessra/src/staged_write.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tessra::storage {

using error::Error;
using error::Result;

StagedWrite& StagedWrite::operator=(StagedWrite&& o) noexcept {
  // Joins this object's own task before it is replaced, so that task is never left running.
  wait();
  bytes_ = std::move(o.bytes_);
  task_ = std::move(o.task_);
  return *this;
}

StagedWrite StagedWrite::start(platform::Bytes bytes, std::optional<std::filesystem::path> dir) {
  StagedWrite out;
  auto& pool = platform::ThreadPool::global();
  // Returns an empty stage, so take gives none and publish gives false.
  if (!dir || pool.size() < 2 || pool.on_worker_thread()) return out;
  try {
    out.bytes_ = std::move(bytes);
    out.task_ = pool.spawn([bytes = out.bytes_, dir = std::move(*dir)]() -> Result<delta::allocator::TempFile> {
      TESSRA_TRY(delta::allocator::TempFile file, delta::allocator::TempFile::create_in(dir));
      TESSRA_TRY_VOID(file.pwrite_all(0, bytes.span()));
      if (::fsync(file.fd()) != 0) return error::fail(Error::io_from_errno(errno));
      return file;
    });
  } catch (...) {
    return StagedWrite();  // nothing staged: the caller writes as usual
  }
  return out;
}

std::optional<delta::allocator::TempFile> StagedWrite::take(std::span<const uint8_t> bytes) {
  if (!task_.valid()) return std::nullopt;
  std::optional<Result<delta::allocator::TempFile>> file;
  try {
    file.emplace(task_.join());
  } catch (...) {
    return std::nullopt;
  }
  // The same buffer needs no comparing.
  const bool same = bytes_.size() == bytes.size() &&
                    (bytes_.data() == bytes.data() || std::ranges::equal(bytes_.span(), bytes));
  // A failed task or different bytes drops the staged file.
  if (!*file || !same) return std::nullopt;
  return std::move(**file);
}

Result<bool> StagedWrite::publish(const Storage& storage, std::span<const uint8_t> bytes) {
  std::optional<delta::allocator::TempFile> file = take(bytes);
  if (!file) return false;
  return storage.publish_file(file->fd(), bytes.size(), true);
}

void StagedWrite::wait() {
  if (!task_.valid()) return;
  try {
    (void)task_.join();
  } catch (...) {
  }
}

}  // namespace tessra::storage
