// The delta upload: a committed write buffer's temporary file followed by the
// footer bytes, sent as one new object.
#pragma once

#include <cstdint>
#include <span>

#include "tessra/src/error.hpp"
#include "tessra/src/storage.hpp"

namespace tessra::delta {

// The size of the pieces in which the temporary file is read and sent.
inline constexpr uint64_t kUploadPieceSize = 1048576;

// Uploads the first `len` bytes of the file `fd` (read with positioned reads
// from offset 0; the descriptor's position is not used and stays as it is),
// then `tail`, as the whole content of `storage`'s object. The object is
// created or replaced only when every step succeeds; a file shorter than `len`
// fails with Io "early eof". The caller keeps and closes `fd`.
error::Result<void> write_file_then_bytes(const storage::Storage& storage, int fd, uint64_t len,
                                          std::span<const uint8_t> tail);

}  // namespace tessra::delta
