#include "platform/src/bytes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace platform {

Bytes::Bytes(std::vector<uint8_t>&& v) {
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(v));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

Bytes Bytes::copy_from(std::span<const uint8_t> s) {
  return Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

Bytes Bytes::copy_from(std::string_view s) {
  return Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

Bytes Bytes::slice(size_t offset, size_t len) const {
  offset = std::min(offset, size_);
  len = std::min(len, size_ - offset);
  return Bytes(owner_, data_ + offset, len);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Freed large buffers by size, newest last. Sanitizer builds keep none, so
// that a use after free is still caught.
class Recycler {
 public:
  static Recycler& get() {
    // Never destroyed: Bytes owned by other static objects may be freed after
    // static destruction has begun.
    static Recycler* r = new Recycler();
    return *r;
  }

  // The bytes allocated for a buffer of `capacity`: in the kept range,
  // rounded up to the next eighth of its power of two (at most 1/8 more), so
  // that buffers of nearly the same length (the stored blocks of an object)
  // are reused for one another.
  static size_t allocation(size_t capacity) {
    const size_t n = capacity == 0 ? 1 : capacity;
    if (n < ByteBuffer::kRecycleMin || n > ByteBuffer::kRecycleMax) return n;
    // Never past kRecycleMax, a power of two.
    static_assert(std::has_single_bit(ByteBuffer::kRecycleMax));
    const size_t step = std::bit_floor(n) / 8;
    return (n + step - 1) / step * step;
  }

  uint8_t* take(size_t size) {
    if (!enabled(size)) return nullptr;
    std::lock_guard lock(mu_);
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].size == size) {
        uint8_t* p = free_[i].data;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        held_ -= size;
        return p;
      }
    }
    return nullptr;
  }

  void give(uint8_t* p, size_t size) {
    // Buffers making room, freed once the lock is let go: at most
    // kRecycleMax / kRecycleMin of them for one buffer given.
    std::array<uint8_t*, ByteBuffer::kRecycleMax / ByteBuffer::kRecycleMin + 1> out{};
    size_t n = 0;
    if (enabled(size)) {
      std::lock_guard lock(mu_);
      while (held_ + size > ByteBuffer::kRecycleHeld && !free_.empty() && n < out.size()) {
        out[n++] = free_.front().data;
        held_ -= free_.front().size;
        free_.erase(free_.begin());
      }
      if (held_ + size <= ByteBuffer::kRecycleHeld) {
        try {
          free_.push_back({p, size});
          held_ += size;
          p = nullptr;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    for (size_t i = 0; i < n; ++i) delete[] out[i];
    delete[] p;
  }

  size_t held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  static bool enabled(size_t size) {
    return !kAddressSanitizer && size >= ByteBuffer::kRecycleMin && size <= ByteBuffer::kRecycleMax;
  }

  struct Buffer {
    uint8_t* data;
    size_t size;
  };
  std::mutex mu_;
  std::vector<Buffer> free_;
  size_t held_ = 0;
};

}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    release();
    buf_ = o.buf_;
    capacity_ = o.capacity_;
    o.buf_ = nullptr;
    o.capacity_ = 0;
  }
  return *this;
}

void ByteBuffer::release() {
  if (buf_) Recycler::get().give(buf_, Recycler::allocation(capacity_));
  buf_ = nullptr;
  capacity_ = 0;
}

bool ByteBuffer::allocate(size_t capacity) {
  release();
  const size_t size = Recycler::allocation(capacity);
  buf_ = Recycler::get().take(size);
  // The non-throwing form: a failed allocation is null here, also under
  // AddressSanitizer (whose throwing form aborts instead).
  if (!buf_) buf_ = new (std::nothrow) uint8_t[size];
  if (!buf_) return false;
  capacity_ = capacity;
  return true;
}

Bytes ByteBuffer::freeze(size_t len) && {
  len = std::min(len, capacity_);
  const size_t size = Recycler::allocation(capacity_);
  uint8_t* data = std::exchange(buf_, nullptr);
  capacity_ = 0;
  // Should the owner not be made, the deleter has run.
  std::shared_ptr<const void> owner(data, [size](const void* p) {
    Recycler::get().give(const_cast<uint8_t*>(static_cast<const uint8_t*>(p)), size);
  });
  return Bytes(std::move(owner), data, len);
}

size_t ByteBuffer::recycled_bytes() { return Recycler::get().held(); }

bool operator==(const Bytes& a, const Bytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace platform
