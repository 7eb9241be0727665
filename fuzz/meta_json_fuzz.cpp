// Reads arbitrary bytes as a JSON metadata file; a record that reads must
// write and read back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nuvra/src/meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvra::meta::MetaFormat;
  auto m = nuvra::meta::decode(std::span<const uint8_t>(data, size), MetaFormat::Json);
  if (!m) return 0;
  for (MetaFormat f : {MetaFormat::Json, MetaFormat::MsgPack}) {
    auto enc = nuvra::meta::encode(*m, f);
    if (!enc) std::abort();
    auto back = nuvra::meta::decode(*enc, f);
    if (!back || !(*back == *m)) std::abort();
  }
  return 0;
}
