// The delta upload: a committed write buffer's temporary file followed by the
// footer bytes, sent as one new object.
#pragma once

#include <cstdint>
#include <span>

#include "tessra/src/delta/allocator.hpp"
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

// Makes the written blocks of `alloc` (drained: after flush_block) followed
// by `tail` the whole content of `storage`'s object. Where the storage keeps
// local files, `tail` is written after the blocks and the file itself becomes
// the object (the allocator then copies its blocks to a new file before it
// writes again); otherwise the bytes are uploaded as write_file_then_bytes
// does. A failure changes neither the object nor what the allocator holds.
error::Result<void> store_blocks_then_bytes(const storage::Storage& storage, allocator::DeltaAllocator& alloc,
                                            std::span<const uint8_t> tail);

// The same for the file of a committed allocator, `len` bytes of blocks.
error::Result<void> store_blocks_then_bytes(const storage::Storage& storage, allocator::TempFile& file, uint64_t len,
                                            std::span<const uint8_t> tail);

}  // namespace tessra::delta
