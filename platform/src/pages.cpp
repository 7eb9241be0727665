/*
 * Maps the whole pages inside a buffer for writing with one madvise call; partial pages at either
 * end are left to fault in when written.
 */
#include "platform/src/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it
#endif

namespace platform {

bool populate_for_write(void* p, size_t n) noexcept {
  static const uintptr_t page = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<uintptr_t>(s) : uintptr_t{4096};
  }();
  // With 4096-byte pages, p = 0x1001 and n = 0x3000 give begin 0x2000 and end 0x4000, so two
  // pages.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (p == nullptr || end <= begin) return false;
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

}  // namespace platform
