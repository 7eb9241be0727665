// Statistics sidecar reader: any input either decodes or fails with an error;
// whatever decodes serializes and decodes back to the same value. The same
// bytes are also given to the chunk statistics as a chunk of every element type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tessra/src/stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessra;
  std::span<const uint8_t> in(data, size);

  auto file = stats::StatsFile::deserialize(in);
  if (file) {
    auto bytes = file->serialize();
    if (!bytes) std::abort();
    auto back = stats::StatsFile::deserialize(*bytes);
    if (!back || !(*back == *file)) std::abort();
  }

  if (size > 0) {
    // First byte: element type and fill kind; the rest is the chunk.
    auto tag = dtype::tag_from_u8(data[0] & 0x0F);
    if (tag && !dtype::is_list_tag(*tag)) {
      std::optional<layout::FillValue> fill;
      switch (data[0] >> 4) {
        case 1: fill = layout::FillValue::Int(0); break;
        case 2: fill = layout::FillValue::UInt(0xFF); break;
        case 3: fill = layout::FillValue::Float(0.0); break;
        case 4: fill = layout::FillValue::String(""); break;
        case 5: fill = layout::FillValue::Bool(true); break;
        case 6: fill = layout::FillValue::Timestamp(0); break;
        default: break;
      }
      stats::PartialStats p = stats::compute_chunk_partial(in.subspan(1), *tag, fill);
      if (p.null_count > p.row_count) std::abort();
      if (p.min.has_value() != p.max.has_value()) std::abort();
      if (p.min && stats::compare(*p.min, *p.max) > 0) std::abort();
      stats::ArrayStats acc;
      stats::merge_partial(acc, p);
      stats::merge_partial(acc, std::move(p));
    }
  }
  return 0;
}
