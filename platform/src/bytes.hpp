// Shared, immutable byte strings: cheap to copy as handles, sliced without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector without copying its contents.
  explicit Bytes(std::vector<uint8_t>&& v);
  // Shares an owner that keeps [data, data + size) alive.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  static Bytes copy_from(std::span<const uint8_t> s);
  static Bytes copy_from(std::string_view s);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // A view of [offset, offset + len) sharing the same owner. The caller checks
  // the bounds; out-of-range requests are clamped to the buffer.
  Bytes slice(size_t offset, size_t len) const;

  // What keeps the bytes alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A writable buffer allocated once without zero-filling, then frozen into
// Bytes without copying. Allocation failure is reported, never thrown.
// Buffers of kRecycleMin to kRecycleMax bytes (the reads of the slab cache,
// among others) are taken from, and given back to, a small process-wide set
// of freed buffers of the same size class (the length rounded up to an
// eighth of its power of two): the pages of a fresh allocation each fault on
// first write, which costs about as much as filling them from the page cache.
class ByteBuffer {
 public:
  static constexpr size_t kRecycleMin = size_t{256} << 10;
  static constexpr size_t kRecycleMax = size_t{4} << 20;
  // At most this many bytes of freed buffers are kept.
  static constexpr size_t kRecycleHeld = size_t{32} << 20;

  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& o) noexcept : buf_(o.buf_), capacity_(o.capacity_) {
    o.buf_ = nullptr;
    o.capacity_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Allocates `capacity` bytes; returns false when the memory cannot be had.
  bool allocate(size_t capacity);
  uint8_t* data() { return buf_; }
  size_t capacity() const { return capacity_; }
  // Hands the first `len` bytes (at most the capacity) over as Bytes.
  Bytes freeze(size_t len) &&;

  // Bytes of freed buffers kept for reuse now.
  static size_t recycled_bytes();

 private:
  void release();
  uint8_t* buf_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace platform
