// Reads arbitrary bytes as a MessagePack metadata file (and through the two
// compressed framings); a record that reads must write and read back to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nuvra/src/meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvra::config::Codec;
  using nuvra::meta::MetaFormat;
  const std::span<const uint8_t> in(data, size);
  for (Codec c : {Codec::Lz4, Codec::Zstd}) {
    auto raw = nuvra::meta::decompress(in, c);
    if (raw) (void)nuvra::meta::decode(raw->span(), MetaFormat::MsgPack);
  }
  auto m = nuvra::meta::decode(in, MetaFormat::MsgPack);
  if (!m) return 0;
  auto enc = nuvra::meta::encode(*m, MetaFormat::MsgPack);
  if (!enc) std::abort();
  auto back = nuvra::meta::decode(*enc, MetaFormat::MsgPack);
  if (!back) std::abort();
  auto again = nuvra::meta::encode(*back, MetaFormat::MsgPack);
  if (!again || *again != *enc) std::abort();
  return 0;
}
