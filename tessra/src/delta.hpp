// The delta upload: a committed write buffer's temporary file followed by the
// footer bytes, sent as one new object.
#pragma once

#include <cstdint>
#include <span>

#include "tessra/src/error.hpp"
#include "tessra/src/storage.hpp"

namespace tessra::delta {

// The size of the pieces in which a writer without a file path of its own
// reads and sends the temporary file.
inline constexpr uint64_t kUploadPieceSize = storage::MultipartWriter::kFilePieceSize;

// Uploads the first `len` bytes of the file `fd` (read with positioned reads
// from offset 0; the descriptor's position is not used and stays as it is),
// then `tail`, as the whole content of `storage`'s object. The file goes to
// the writer with MultipartWriter::write_file, so a local store copies it
// inside the kernel. The object is created or replaced only when every step
// succeeds; a file shorter than `len` fails with Io "early eof" before
// anything is sent. The caller keeps and closes `fd`.
error::Result<void> write_file_then_bytes(const storage::Storage& storage, int fd, uint64_t len,
                                          std::span<const uint8_t> tail);

}  // namespace tessra::delta
