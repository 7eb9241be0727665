#include "tessra/src/delta.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < len) {
      return fail(Error::io(std::make_error_code(std::errc::io_error), "early eof"));
    }
  }
  TESSRA_TRY(auto writer, storage.write_multipart());
  TESSRA_TRY_VOID(writer->write_file(fd, 0, len));
  if (!tail.empty()) TESSRA_TRY_VOID(writer->write_chunk(tail));
  return writer->complete();
}

}  // namespace tessra::delta
