#include "nuvra/src/record_check.hpp"

#include <algorithm>
#include <string>

#include "platform/src/text.hpp"

namespace nuvra::record_check {

tessra::error::Result<void> record_matches(const tessra::file::ArrayFile& file, std::string_view dataset,
                                           const schema::ArraySchema& schema) {
  const tessra::layout::ArrayMeta* rec = file.resolve_array_meta(dataset);
  if (!rec) return {};
  const auto& shape = rec->layout.shape;
  const bool same_shape = std::equal(shape.begin(), shape.end(), schema.shape.begin(), schema.shape.end(),
                                     [](uint32_t a, uint64_t b) { return uint64_t{a} == b; });
  if (rec->dtype == schema.dtype && same_shape) return {};
  const std::vector<uint64_t> recorded(shape.begin(), shape.end());
  return tessra::error::fail(tessra::error::Error::invalid_footer(
      "record of " + platform::debug_quote(dataset) + " does not match the metadata: " + rec->dtype.fmt() + " " +
      platform::debug_list(recorded) + " in the array file, " + schema.dtype.fmt() + " " +
      platform::debug_list(schema.shape) + " declared"));
}

}  // namespace nuvra::record_check
