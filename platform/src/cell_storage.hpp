// Storage for the cells of an n-dimensional array.
//
// Fixed-width elements live in a vector whose allocator leaves them
// uninitialised when constructed without a value, so that a resize hands out
// memory for its owner to write in full (first touched by whoever writes it);
// large buffers ask the kernel for huge pages. Other elements use a plain
// vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform {

template <class T>
class CellAllocator {
 public:
  using value_type = T;

  CellAllocator() = default;
  template <class U>
  CellAllocator(const CellAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::allocator_traits<CellAllocator>::max_size(*this)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    void* p;
    if (bytes < kHuge) {
      p = ::operator new(bytes, std::align_val_t{alignof(T)});
    } else {
      p = ::operator new(bytes, std::align_val_t{kHugePage});
#if defined(MADV_HUGEPAGE)
      ::madvise(p, (bytes + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint: failure is harmless
#endif
    }
#if !defined(NDEBUG)
    std::memset(p, 0xA5, bytes);  // a cell its owner forgot to write shows up in tests
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    ::operator delete(p, std::align_val_t{bytes < kHuge ? alignof(T) : kHugePage});
  }

  // Without a value, the element is left for the owner to write.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) != 0 || !std::is_trivially_copyable_v<U> || !std::is_trivially_destructible_v<U>) {
      std::construct_at(p, std::forward<Args>(args)...);
    }
  }

  friend bool operator==(const CellAllocator&, const CellAllocator&) { return true; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kHuge = size_t{8} << 20;
};

// Fixed-width cells; compare equal to a plain vector of the same values.
template <class T>
class FixedCells : public std::vector<T, CellAllocator<T>> {
 public:
  using std::vector<T, CellAllocator<T>>::vector;

  friend bool operator==(const FixedCells& a, const FixedCells& b) { return std::ranges::equal(a, b); }
  friend bool operator==(const FixedCells& a, const std::vector<T>& b) { return std::ranges::equal(a, b); }
};

// The cell vector of element type T.
template <class T>
using CellVector = std::conditional_t<std::is_trivially_copyable_v<T>, FixedCells<T>, std::vector<T>>;

}  // namespace platform
