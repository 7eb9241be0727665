// The LZ4 block decoder must survive any stored bytes. A block it accepts never
// decodes to more than its length prefix, and the decoded bytes compress and
// decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/src/checked.hpp"
#include "tessra/src/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> stored(data, size);
  auto raw = tessra::codec::decompress_by_id("lz4", stored, size);
  if (!raw) {
    if (raw.error().kind() != tessra::error::Error::Kind::Codec) std::abort();
    return 0;
  }
  if (size < 4 || raw->size() > platform::load_le<uint32_t>(data)) std::abort();
  const tessra::codec::Lz4Codec codec;
  auto again = codec.compress(raw->span());
  if (!again) std::abort();
  auto back = tessra::codec::decompress_by_id("lz4", again->span(), raw->size());
  if (!back || !(*back == *raw)) std::abort();
  return 0;
}
