#include "platform/src/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <new>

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

bool ByteBuffer::allocate(size_t capacity) {
  buf_.reset();
  capacity_ = 0;
  // The non-throwing form: a failed allocation is null here, also under
  // AddressSanitizer (whose throwing form aborts instead).
  buf_.reset(new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]);
  if (!buf_) return false;
  capacity_ = capacity;
  return true;
}

Bytes ByteBuffer::freeze(size_t len) && {
  len = std::min(len, capacity_);
  const uint8_t* data = buf_.get();
  std::shared_ptr<const void> owner(buf_.release(), [](const void* p) {
    delete[] static_cast<const uint8_t*>(p);
  });
  capacity_ = 0;
  return Bytes(std::move(owner), data, len);
}

bool operator==(const Bytes& a, const Bytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace platform
