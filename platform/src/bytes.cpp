#include "platform/src/bytes.hpp"

#include <algorithm>
#include <cstring>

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

bool operator==(const Bytes& a, const Bytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

}  // namespace platform
