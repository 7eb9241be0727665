// Storage for the cells of an n-dimensional array.
//
// Fixed-width elements live in a vector whose allocator leaves them
// uninitialised when constructed without a value, so that a resize hands out
// memory for its owner to write in full (first touched by whoever writes
// it). Other elements use a plain vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

template <class T>
class CellAllocator {
 public:
  using value_type = T;

  CellAllocator() = default;
  template <class U>
  CellAllocator(const CellAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
#if !defined(NDEBUG)
    std::memset(static_cast<void*>(p), 0xA5, n * sizeof(T));  // a cell its owner forgot to write shows up in tests
#endif
    return p;
  }

  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

  // Without a value, the element is left for the owner to write.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) != 0 || !std::is_trivially_copyable_v<U> || !std::is_trivially_destructible_v<U>) {
      std::construct_at(p, std::forward<Args>(args)...);
    }
  }

  friend bool operator==(const CellAllocator&, const CellAllocator&) { return true; }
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
