// Mapping fresh memory ahead of a bulk write, and the size of file writes.
#pragma once

#include <cstddef>

namespace platform {

// Maps the whole pages inside [p, p + n) for writing in one call, where the
// kernel supports it: a page fault per page costs about as much as the write
// itself. Best effort: false when nothing was done (the pages then fault in
// as they are written).
bool populate_for_write(void* p, size_t n) noexcept;

// Largest single write to a file: one write of several MiB makes the page
// cache take large folios, which cost several times more to fill than the
// same bytes written 1 MiB at a time.
inline constexpr size_t kMaxFileWrite = size_t{1} << 20;

}  // namespace platform
