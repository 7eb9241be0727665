// Mapping fresh memory ahead of a bulk write.
#pragma once

#include <cstddef>

namespace platform {

// Maps the whole pages inside [p, p + n) for writing in one call, where the
// kernel supports it: a page fault per page costs about as much as the write
// itself. Best effort: false when nothing was done (the pages then fault in
// as they are written).
bool populate_for_write(void* p, size_t n) noexcept;

}  // namespace platform
