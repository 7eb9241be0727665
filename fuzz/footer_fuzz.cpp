// Footer::deserialize must survive any input; a footer it accepts must write
// back to bytes that read back to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessra/src/footer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto footer = tessra::footer::Footer::deserialize(std::span<const uint8_t>(data, size));
  if (!footer) return 0;
  auto bytes = footer->serialize();
  if (!bytes) std::abort();  // everything decoded is writable
  auto again = tessra::footer::Footer::deserialize(*bytes);
  if (!again) std::abort();
  auto bytes_again = again->serialize();
  if (!bytes_again || *bytes_again != *bytes) std::abort();
  return 0;
}
