/*
 * Stores the first bytes of a local file followed by a tail as one storage object. When the
 * storage has a staging directory, the tail is appended to the file and the file is offered for
 * publishing in place; if that is declined, the bytes are sent as a multipart upload instead. One
 * overload takes a delta allocator's file, the other a temporary file.
 */
#include "tessra/src/delta.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/src/checked.hpp"

namespace tessra::delta {

using error::Error;
using error::fail;
using error::Result;

Result<void> write_file_then_bytes(const storage::Storage& storage, int fd, uint64_t len,
                                   std::span<const uint8_t> tail) {
  // A file too short fails before anything is sent.
  if (len > 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::io_from_errno(errno));
    // Only a regular file's st_size is checked, so other descriptors pass straight to the upload.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < len) {
      return fail(Error::io(std::make_error_code(std::errc::io_error), "early eof"));
    }
  }
  TESSRA_TRY(auto writer, storage.write_multipart());
  TESSRA_TRY_VOID(writer->write_file(fd, 0, len));
  if (!tail.empty()) TESSRA_TRY_VOID(writer->write_chunk(tail));
  return writer->complete();
}

Result<void> store_blocks_then_bytes(const storage::Storage& storage, allocator::DeltaAllocator& alloc,
                                     std::span<const uint8_t> tail) {
  if (storage.staging_dir()) {
    TESSRA_TRY_VOID(alloc.finish_file(tail));
    // The published length is the allocator's written bytes plus the tail; an overflowing sum
    // fails with EFBIG.
    auto len = platform::checked_add<uint64_t>(alloc.written(), tail.size());
    if (!len) return fail(Error::io_from_errno(EFBIG));
    auto published = storage.publish_file(alloc.file_descriptor(), *len, false);
    if (!published) {
      // The file may have been named all the same (a lost answer): it is
      // never written again in place. A refused condition named nothing.
      if (!published.error().is_conflict()) alloc.file_published();
      return std::unexpected(std::move(published).error());
    }
    // False means the storage declined to publish, so control falls through to the multipart
    // upload.
    if (*published) {
      alloc.file_published();
      return {};
    }
  }
  return write_file_then_bytes(storage, alloc.file_descriptor(), alloc.written(), tail);
}

Result<void> store_blocks_then_bytes(const storage::Storage& storage, allocator::TempFile& file, uint64_t len,
                                     std::span<const uint8_t> tail) {
  if (storage.staging_dir()) {
    auto end = platform::checked_add<uint64_t>(len, tail.size());
    if (!end) return fail(Error::io_from_errno(EFBIG));
    // The tail goes at offset `len`, and the truncate then drops any bytes past `len` plus the
    // tail size.
    TESSRA_TRY_VOID(file.pwrite_all(len, tail));
    TESSRA_TRY_VOID(file.truncate(*end));
    TESSRA_TRY(bool published, storage.publish_file(file.fd(), *end, false));
    if (published) return {};
  }
  return write_file_then_bytes(storage, file.fd(), len, tail);
}

}  // namespace tessra::delta
