#include "tessra/src/delta.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tessra::delta {

using error::Error;
using error::fail;
using error::Result;

Result<void> write_file_then_bytes(const storage::Storage& storage, int fd, uint64_t len,
                                   std::span<const uint8_t> tail) {
  TESSRA_TRY(auto writer, storage.write_multipart());
  // One piece buffer, reused: the writer copies what it is handed.
  std::vector<uint8_t> piece;
  if (len > 0) {
    try {
      piece.resize(static_cast<size_t>(std::min(len, kUploadPieceSize)));
    } catch (const std::bad_alloc&) {
      return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
  }
  uint64_t offset = 0;
  while (offset < len) {
    size_t want = static_cast<size_t>(std::min(len - offset, kUploadPieceSize));
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io_from_errno(errno));
      }
      if (n == 0) {
        return fail(Error::io(std::make_error_code(std::errc::io_error), "early eof"));
      }
      got += static_cast<size_t>(n);
    }
    TESSRA_TRY_VOID(writer->write_chunk(std::span<const uint8_t>(piece.data(), want)));
    offset += want;
  }
  if (!tail.empty()) TESSRA_TRY_VOID(writer->write_chunk(tail));
  return writer->complete();
}

}  // namespace tessra::delta
